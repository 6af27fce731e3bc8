// Format registry, content detection, reading dispatch, package readers, and
// the identifier parsers (format arguments, package paths).

#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <cstring>

#include "common/assert.h"
#include "common/format.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/usda_reader.h"

namespace usd {

// Picks a reader for layer data and runs it. sdf_layer_read_from_bytes moves format arguments from
// the identifier onto the layer, asks sdf_detect_format for a registry row and calls that row's
// reader, with text as the fallback. A zip package takes one more step: the archive is opened into
// the layer, its root member is found, and sdf_layer_read_package_member detects and reads that
// member in turn. The readers share the layer's format, has_archive and read_failure, so the layer
// must be initialised first. The identifier parsers at the end serve both detection and reading.
static const std::string_view _USDZ_EXTENSIONS[] = {".usdz"};
static const std::string_view _USDC_EXTENSIONS[] = {".usdc", ".usd"};
static const std::string_view _USDA_EXTENSIONS[] = {".usda", ".usd"};
static const std::string_view _MTLX_EXTENSIONS[] = {".mtlx"};

// The initialisers are positional: after the probe come the byte reader, file opener, value
// unpacker, time sample evaluator, dependency collector and destroy hook. A member inserted
// mid-struct shifts every row. The extension counts are written by hand and must match the arrays
// above.
const Sdf_Format_Info SDF_FORMAT_REGISTRY[SDF_FORMAT_COUNT] = {
    {Sdf_Format_Kind::Usdz, "usdz", {_USDZ_EXTENSIONS, 1}, _probe_usdz, _read_usdz_from_bytes, _open_usdz_from_file,
     nullptr, nullptr, nullptr, nullptr},
    {Sdf_Format_Kind::Usdc, "usdc", {_USDC_EXTENSIONS, 2}, _probe_usdc, crate_read_layer_from_bytes, nullptr,
     crate_unpack_value_rep, nullptr, nullptr, nullptr},
    {Sdf_Format_Kind::Usda, "usda", {_USDA_EXTENSIONS, 2}, _probe_usda, usda_read_layer_from_bytes, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {Sdf_Format_Kind::Mtlx, "mtlx", {_MTLX_EXTENSIONS, 1}, _probe_mtlx, mtlx_read_layer_from_bytes, nullptr, nullptr,
     nullptr, mtlx_collect_layer_deps, nullptr},
};

static const Sdf_Format_Info* _row(Sdf_Format_Kind kind) {
    for (const Sdf_Format_Info& row : SDF_FORMAT_REGISTRY)
        if (row.kind == kind) return &row;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Content tests.

static std::string_view _as_text(Byte_Slice bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

static bool _ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Indexes four bytes once the size test passes, so min_size must be at least 4.
static bool _is_zip(std::string_view t, size_t min_size) {
    return t.size() >= min_size && t[0] == 'P' && t[1] == 'K' && t[2] == 3 && t[3] == 4;
}
static bool _is_crate(std::string_view t) { return t.size() >= 8 && t.substr(0, 8) == "PXR-USDC"; }

// The text after a byte-order mark and leading white space.
static std::string_view _skip_bom_and_space(std::string_view t) {
    // The casts matter where char is signed: byte 0xEF would otherwise compare as a negative
    // number and the mark would never match.
    if (t.size() >= 3 && uint8_t(t[0]) == 0xEF && uint8_t(t[1]) == 0xBB && uint8_t(t[2]) == 0xBF) t.remove_prefix(3);
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return t.substr(i);
}

static bool _is_usda_text(std::string_view rest) { return rest.size() >= 5 && rest.substr(0, 5) == "#usda"; }

static bool _is_mtlx_text(std::string_view rest) {
    if (rest.size() >= 10 && rest.substr(0, 10) == "<materialx") return true;
    // An XML declaration or a leading comment proves only that this is XML, so the root tag must
    // also appear. The search covers 4096 bytes, which bounds the cost on large files; a tag
    // starting after offset 4086 does not fit in the window and is not found.
    bool xml = (rest.size() >= 5 && rest.substr(0, 5) == "<?xml") || (rest.size() >= 4 && rest.substr(0, 4) == "<!--");
    return xml && rest.substr(0, 4096).find("<materialx") != std::string_view::npos;
}

bool _probe_usdz(Byte_Slice bytes, std::string_view identifier) {
    // 30 bytes is the fixed part of a zip local file header, so this asks for more than the bare
    // four-byte signature that sdf_detect_format accepts.
    return _is_zip(_as_text(bytes), 30) || ends_with_ignore_case(identifier, ".usdz");
}
bool _probe_usdc(Byte_Slice bytes, std::string_view identifier) {
    return _is_crate(_as_text(bytes)) || _ends_with(identifier, ".usdc");
}
bool _probe_usda(Byte_Slice bytes, std::string_view identifier) {
    return _is_usda_text(_skip_bom_and_space(_as_text(bytes))) || _ends_with(identifier, ".usda");
}
bool _probe_mtlx(Byte_Slice bytes, std::string_view identifier) {
    return _ends_with(identifier, ".mtlx") || _is_mtlx_text(_skip_bom_and_space(_as_text(bytes)));
}

// Arguments follow the extension, so they must go before any suffix test:
// "a.usda:SDF_FORMAT_ARGS:x=1" becomes "a.usda".
static std::string_view _cut_format_args(std::string_view identifier) {
    size_t at = identifier.find(SDF_FORMAT_ARGS_MARKER);
    return at == std::string_view::npos ? identifier : identifier.substr(0, at);
}

std::pair<const Sdf_Format_Info*, bool> sdf_detect_format(Byte_Slice bytes, std::string_view identifier) {
    std::string_view cut = _cut_format_args(identifier);

    std::string_view t = _as_text(bytes);
    // The two binary signatures must sit at byte 0, so they are tested on the raw bytes; only the
    // text forms may follow a byte-order mark or white space.
    if (_is_zip(t, 4)) return {_row(Sdf_Format_Kind::Usdz), true};
    if (_is_crate(t)) return {_row(Sdf_Format_Kind::Usdc), true};
    std::string_view rest = _skip_bom_and_space(t);
    if (_is_usda_text(rest)) return {_row(Sdf_Format_Kind::Usda), true};
    if (_is_mtlx_text(rest)) return {_row(Sdf_Format_Kind::Mtlx), true};

    std::string_view name = cut;
    // The member's name decides, not the package's: "pkg.usdz[a.usda]" is matched as "a.usda" and
    // gives the text row. With an empty member, "pkg.usdz[]", the whole text stays the name and
    // matches no extension.
    auto [outer, inner, is_package] = sdf_split_package_path(cut);
    (void)outer;
    if (is_package && !inner.empty()) {
        size_t at = inner.find(SDF_FORMAT_ARGS_MARKER);
        if (at == 0) return {nullptr, false};
        name = at == std::string_view::npos ? inner : inner.substr(0, at);
    }
    if (name.empty()) return {nullptr, false};
    for (const Sdf_Format_Info& row : SDF_FORMAT_REGISTRY)
        for (std::string_view ext : row.extensions)
            if (ends_with_ignore_case(name, ext)) return {&row, true};
    return {nullptr, false};
}

// ---------------------------------------------------------------------------
// Reading.

// Reads a text layer; a failure keeps the reader's first error as the reason.
static bool _read_text(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    Usda_Read_Error error;
    if (usda_read_layer_from_bytes_with_error(layer, bytes, identifier, &error)) return true;
    // A reason already on the layer is kept. A line of 0 or less means the error has no position,
    // so the message then stands without the "line N:" prefix.
    if (layer->read_failure.empty())
        layer->read_failure = error.line > 0 ? common::format("line %d: %s", error.line, error.message)
                                             : std::string(error.message);
    return false;
}

bool sdf_layer_read_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(layer->token_pool != nullptr, "Sdf_Layer token_pool is nil (call sdf_layer_init first)");
    LMK_ASSERT(layer->path_table != nullptr, "Sdf_Layer path_table is nil (call sdf_layer_init first)");

    size_t marker = identifier.find(SDF_FORMAT_ARGS_MARKER);
    if (marker != std::string_view::npos) {
        // Arguments already on the layer win over those in the identifier. The parsed ones are
        // copied into the layer's allocator, so they do not depend on the caller's string.
        if (layer->format_args.empty())
            layer->format_args =
                sdf_parse_format_args(identifier.substr(marker + SDF_FORMAT_ARGS_MARKER.size()), layer->allocator);
        identifier = identifier.substr(0, marker);
    }
    auto [row, found] = sdf_detect_format(bytes, identifier);
    if (found && row->kind != Sdf_Format_Kind::Usda && row->read_from_bytes) {
        // Set before the reader runs, so it holds after a failed read too; sdf_layer_destroy finds
        // the registry row by this kind.
        layer->format = row->kind;
        return row->read_from_bytes(layer, bytes, identifier);
    }
    // Text is read here, so that its first error (line and cause) is kept.
    layer->format = Sdf_Format_Kind::Usda;
    return _read_text(layer, bytes, identifier);
}

bool sdf_layer_read_package_member(Sdf_Layer* layer, const Usdz_Entry& member, std::string_view identifier) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    bool ok;
    // Detection uses the member's own name, while the reader is given the caller's identifier,
    // which for a root layer is that of the package.
    auto [row, found] = sdf_detect_format(member.data, member.name);
    if (found && row->kind != Sdf_Format_Kind::Usdz && row->kind != Sdf_Format_Kind::Usda && row->read_from_bytes) {
        layer->format = row->kind;
        ok = row->read_from_bytes(layer, member.data, identifier);
    } else {
        // Text keeps its first error (line and cause); a package inside a
        // package is not opened as a root layer.
        layer->format = Sdf_Format_Kind::Usda;
        ok = _read_text(layer, member.data, identifier);
    }
    if (!ok) {
        // The prefix is built in a separate string because the reader's reason, still in
        // read_failure, has to be appended before it is replaced.
        std::string reason = common::format("package member %q (data from byte %d of the package): ", member.name,
                                            member.data_offset);
        reason += layer->read_failure.empty() ? std::string("it cannot be read") : layer->read_failure;
        layer->read_failure = std::move(reason);
    }
    return ok;
}

// Reads the root layer member of the layer's open package.
static bool _read_package_root(Sdf_Layer* layer, std::string_view identifier) {
    auto [root, has_root] = usdz_get_root_layer_entry(&layer->archive);
    if (!has_root) {
        // An archive with no entries reports an empty name, since entry 0 may be asked for only
        // when the count is not zero.
        if (layer->read_failure.empty())
            layer->read_failure = common::format(
                "the package's first member %q is not a stored USD layer (.usd, .usda or .usdc)",
                usdz_entry_count(&layer->archive) ? usdz_entry_at(&layer->archive, 0).name : std::string_view{});
        return false;
    }
    return sdf_layer_read_package_member(layer, root, identifier);
}

bool _read_usdz_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (layer->has_archive) return false;  // a layer is read once
    layer->format = Sdf_Format_Kind::Usdz;
    if (!usdz_open_from_bytes(&layer->archive, bytes, layer->allocator, &layer->read_failure)) return false;
    // Set once the open has succeeded and before the root member is read: if that read fails,
    // sdf_layer_destroy still closes the archive, and after a failed open it does not try to.
    layer->has_archive = true;
    return _read_package_root(layer, identifier);
}

bool _open_usdz_from_file(Sdf_Layer* layer, std::string_view path) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (layer->has_archive) return false;
    layer->format = Sdf_Format_Kind::Usdz;
    if (!usdz_open_from_file(&layer->archive, path, layer->allocator, &layer->read_failure)) return false;
    layer->has_archive = true;
    // The file path doubles as the identifier handed to the member's reader.
    return _read_package_root(layer, path);
}

// ---------------------------------------------------------------------------
// Identifier syntax.

static std::string_view _copy_text(std::string_view s, std::pmr::memory_resource* allocator) {
    if (s.empty()) return {};
    // The copy has no terminating zero and is not freed here; it lives as long as the allocator's
    // memory, which for a layer is its arena.
    char* p = static_cast<char*>(allocator->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return std::string_view(p, s.size());
}

Slice<Sdf_Format_Arg> sdf_parse_format_args(std::string_view text, std::pmr::memory_resource* allocator) {
    if (text.empty()) return {};
    std::vector<Sdf_Format_Arg> args;
    size_t start = 0;
    // The bound includes text.size(), so a trailing "&" yields one last empty piece, which is
    // skipped. The last piece sets amp to the size, and start then passes it and ends the loop.
    while (start <= text.size()) {
        size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        size_t eq = piece.find('=');
        // A piece needs a non-empty key: "a=1&&=2&b" keeps only (a, 1). The value may be empty, as
        // in "a=", and may itself hold "=", since the split is at the first one: "k=x=y" gives (k,
        // "x=y"). Repeated keys are all kept, in order.
        if (!piece.empty() && eq != std::string_view::npos && eq != 0)
            args.push_back({_copy_text(piece.substr(0, eq), allocator), _copy_text(piece.substr(eq + 1), allocator)});
        start = amp + 1;
    }
    return slice_clone(args.data(), args.size(), allocator);
}

std::tuple<std::string_view, std::string_view, bool> sdf_split_package_path(std::string_view path) {
    if (path.size() <= 1) return {path, {}, false};
    for (size_t at = path.find("::"); at != std::string_view::npos; at = path.find("::", at + 1)) {
        // "::/" does not separate a member, so the search moves on: "a::/x::y" splits at the
        // second "::" into "a::/x" and "y". A "::" at the very end does split, with an empty inner
        // part.
        if (at + 2 < path.size() && path[at + 2] == '/') continue;
        return {path.substr(0, at), path.substr(at + 2), true};
    }
    if (path.back() == ']' && path.size() != 2) {
        // The first "[" pairs with the final "]", so nesting stays in the inner part:
        // "a.usdz[b.usdz[c.usd]]" gives "a.usdz" and "b.usdz[c.usd]". A bracket at position 0
        // leaves no outer path, so "[a]" is an ordinary path.
        size_t open = path.find('[');
        if (open != std::string_view::npos && open != 0)
            return {path.substr(0, open), path.substr(open + 1, path.size() - open - 2), true};
    }
    return {path, {}, false};
}

}  // namespace usd
