/*
 * Turns asset paths into identifiers and identifiers into loaded layers, so that layers which
 * refer to the same file share one Sdf_Layer. A request is resolved against the layer that names
 * it, looked up in the registry, then checked against the remembered failures, and after that
 * read. Reading happens without the registry lock, so two threads may read the same file at once;
 * the first to publish wins and the other's copy is destroyed. The lock guards the identifier map,
 * the layer list and the failure map. Key bytes come from the registry's allocator and belong to
 * whichever map accepted them.
 */
#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include "common/assert.h"
#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usda_reader.h"
#include "logging/logger.h"

namespace usd {

namespace {

using Text = std::pmr::string;

// The copy has no terminating zero. Its size and alignment of 1 are what callers must pass back to
// deallocate; empty text allocates nothing and gives a null view.
std::string_view _copy(std::string_view s, std::pmr::memory_resource* a) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(a->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
}

// Cuts at the first marker. The two parts joined again give `id` back, which is how the resolver
// restores the arguments on its answer.
std::pair<std::string_view, std::string_view> _cut_args(std::string_view id) {
    size_t at = id.find(SDF_FORMAT_ARGS_MARKER);
    if (at == std::string_view::npos) return {id, {}};
    return {id.substr(0, at), id.substr(at)};  // the second part keeps its marker
}

// A path with an embedded zero is refused because stat would stop at that byte and look at a
// different, shorter path. Symbolic links are followed, so a link to a regular file counts and a
// directory does not.
bool _is_regular_file(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    std::string p(path);
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "a" and "b" give "a/b", "/" and "b" give "/b", and an empty directory adds no slash. A rooted
// `path` is not recognised here; callers that care check first.
Text _join(std::string_view dir, std::string_view path, std::pmr::memory_resource* a) {
    Text out(dir, a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += path;
    return out;
}

std::string _read_failure_text(const Sdf_Layer* layer, const Usda_Read_Error* text_error);

// Matches the exact text, so "a/./b" does not find "a/b". The layer can be used after the lock is
// released because registered layers stay until the registry is destroyed.
Sdf_Layer* _find(Layer_Registry* r, std::string_view key) {
    std::shared_lock lock(r->lock);
    auto it = r->by_identifier->find(key);
    return it == r->by_identifier->end() ? nullptr : it->second;
}

bool _is_registered(Layer_Registry* r, std::string_view key) { return _find(r, key) != nullptr; }

// An entry stays for the registry's lifetime, so a later request for the same key fails at once
// instead of reading the file again.
bool _has_failed(Layer_Registry* r, std::string_view key) {
    std::shared_lock lock(r->lock);
    return r->failed->count(key) != 0;
}

// The file a layer identifier is read from: the package for a member.
std::string_view _file_of(std::string_view key) {
    // Format arguments are not part of the name on disk and have to go before the file is checked.
    std::string_view path = _cut_args(key).first;
    auto [outer, member, is_package] = sdf_split_package_path(path);
    return is_package ? outer : path;
}

// Stored as the reason of a memory failure; layer_registry_open_problem returns it unchanged.
constexpr std::string_view LAYER_OUT_OF_MEMORY = "out of memory while it was read";

// Names the layer as what memory kept from being made (no allocation). The
// whole path is given (up to PATH_MAX): a long one is cut in the middle where
// the name is kept, so that its file name stays.
void _note_unmade_layer(std::string_view key) {
    // The buffer is on the stack because memory has just run out. The 64 extra bytes hold the
    // fixed words, and the precision is needed because `key` is not zero-terminated.
    char text[PATH_MAX + 64];
    std::snprintf(text, sizeof text, "the layer %.*s could not be read", int(std::min<size_t>(key.size(), PATH_MAX)),
                  key.data());
    common::note_unmade(text);
}

// Remembers that `key` (allocated from the registry) could not be read and,
// when `name` and its content is what failed, names it in the log; false when
// it was known already (the caller then releases `key`). A file that cannot
// be read at all is left to the one who asked for it to say, in the file
// check's words.
// A layer whose read ran out of memory (`memory`) is not named here: the
// scene it belongs to is refused for it, and says so once, naming the first
// such layer. False too for such a read ahead of need, which is not kept.
bool _note_failure(Layer_Registry* r, std::string_view key, const Sdf_Layer* layer,
                   const Usda_Read_Error* text_error, bool name, bool memory) {
    // A read ahead of need that memory kept out is not remembered: the layer
    // is read again when it is needed.
    if (memory && common::allocation_failures_tentative()) return false;
    Layer_Failure failure;
    if (memory) {
        _note_unmade_layer(key);
        failure.why = LAYER_OUT_OF_MEMORY;
        failure.memory = true;
    } else {
        // The file check comes first: a missing or unreadable file explains the failure better
        // than what a reader made of it. The reader's own text is taken when the file check finds
        // nothing wrong.
        failure.why = common::file_problem(_file_of(key));
        failure.file = !failure.why.empty();
        if (!failure.file) failure.why = _read_failure_text(layer, text_error);
    }
    // Later tells layer_registry_open_problem that the log already holds the reason, so the
    // message can point back to it.
    failure.named = name && !failure.file && !failure.memory;
    // `failure` is moved into the map, and the log lines are written after the lock is released,
    // so they need their own copy.
    const Layer_Failure said = failure;
    {
        std::unique_lock lock(r->lock);
        // When two threads fail on the same key, one emplace succeeds and that thread alone logs.
        // Success also hands the key's bytes to the map; on false they are still the caller's.
        if (!r->failed->emplace(key, std::move(failure)).second) return false;
    }
    if (!said.named) return true;
    if (said.why.empty())
        logging::warn(logging::Category::USD, "Layer %q could not be read", key);
    else
        logging::warn(logging::Category::USD, "Layer %q could not be read: %s", key, said.why);
    return true;
}

// Returns null, with the failure counted, when memory is short. The layer is not yet registered,
// so the caller must publish it or free it.
Sdf_Layer* _new_layer(Layer_Registry* r) {
    void* mem = nullptr;
    try {
        mem = r->allocator->allocate(sizeof(Sdf_Layer), alignof(Sdf_Layer));
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return nullptr;
    }
    Sdf_Layer* layer = new (mem) Sdf_Layer();
    // Only memory (its arena's address space) keeps a layer from being made.
    if (!sdf_layer_init(layer, r->token_pool, r->path_table, r->allocator)) {
        common::note_allocation_failure();
        layer->~Sdf_Layer();
        r->allocator->deallocate(mem, sizeof(Sdf_Layer), alignof(Sdf_Layer));
        return nullptr;
    }
    return layer;
}

// Takes the layer apart in the reverse order of _new_layer. It does not touch the maps, so it
// suits a layer that was not published, or the teardown of the whole registry.
void _free_layer(Layer_Registry* r, Sdf_Layer* layer) {
    sdf_layer_destroy(layer);
    layer->~Sdf_Layer();
    r->allocator->deallocate(layer, sizeof(Sdf_Layer), alignof(Sdf_Layer));
}

// Registers a read layer under `key`, or destroys it when another thread
// registered the key meanwhile.
Sdf_Layer* _publish(Layer_Registry* r, std::string_view key, Sdf_Layer* layer) {
    // Done while this thread still holds the layer alone; after the emplace below other threads
    // can find it.
    sdf_layer_mark_finished(layer);
    std::unique_lock lock(r->lock);
    auto it = r->by_identifier->find(key);
    if (it != r->by_identifier->end()) {
        Sdf_Layer* winner = it->second;
        // The losing layer is freed outside the lock so that other lookups need not wait for it.
        // The caller notices the different pointer and releases its own key.
        lock.unlock();
        _free_layer(r, layer);
        r->duplicates_destroyed.fetch_add(1, std::memory_order_relaxed);
        return winner;
    }
    // The identifier is set before the lock is released, so a thread that finds the layer sees it
    // filled in. From the emplace on, the map owns the key's bytes.
    layer->identifier = key;
    r->by_identifier->emplace(key, layer);
    r->layers->push_back(layer);
    return layer;
}

// Why the layer could not be read: the text reader's line and message, or
// what the binary and package readers recorded on the layer ("" when none
// said).
std::string _read_failure_text(const Sdf_Layer* layer, const Usda_Read_Error* text_error) {
    // A line above 0 means that the text reader reported an error. Otherwise `layer` is read and
    // must not be null; the one caller without a layer reports a memory failure and does not get
    // here.
    if (text_error != nullptr && text_error->line > 0)
        return common::format("line %d: %s", text_error->line, text_error->message);
    return layer->read_failure;
}

// Reads bytes as a layer; text layers keep their first error for the log.
bool _read_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view key, Usda_Read_Error* text_error) {
    // Bytes of an unrecognised format go to the text reader too, so their failure comes with a
    // line and a message. The other formats receive the whole key, arguments included.
    auto [path, args] = _cut_args(key);
    auto [row, found] = sdf_detect_format(bytes, path);
    if (found && row->kind != Sdf_Format_Kind::Usda) return sdf_layer_read_from_bytes(layer, bytes, key);
    // _open_file may have parsed the arguments already; they are parsed here for layers that come
    // straight from bytes.
    if (!args.empty() && layer->format_args.empty())
        layer->format_args = sdf_parse_format_args(args.substr(SDF_FORMAT_ARGS_MARKER.size()), layer->allocator);
    layer->format = Sdf_Format_Kind::Usda;
    return usda_read_layer_from_bytes_with_error(layer, bytes, path, text_error);
}

// Opens a plain file (or a package member named after cleaning) into `layer`.
bool _open_file(Sdf_Layer* layer, std::string_view key, Usda_Read_Error* text_error) {
    // There are three routes: a package member, a format that opens its own file, and a mapped
    // file read as bytes. On false the reason is in `text_error` or in the layer's read_failure,
    // where _note_failure looks for it.
    auto [path, args] = _cut_args(key);
    if (!args.empty())
        layer->format_args = sdf_parse_format_args(args.substr(SDF_FORMAT_ARGS_MARKER.size()), layer->allocator);
    auto [outer, member, is_package] = sdf_split_package_path(path);
    if (is_package && !member.empty()) {
        layer->has_archive = true;
        if (!usdz_open_from_file(&layer->archive, outer, layer->allocator, &layer->read_failure)) return false;
        auto [entry, found] = usdz_find_entry(&layer->archive, member);
        if (!found) {
            layer->read_failure = common::format("the package holds no stored member %q", member);
            return false;
        }
        return sdf_layer_read_package_member(layer, entry, key);
    }
    // No bytes are loaded yet, so the format is judged by the path alone. Formats without an
    // opener of their own fall through to the mapping, and _read_bytes detects again with the
    // content at hand.
    auto [row, found] = sdf_detect_format({}, path);
    if (found && row->open_from_file != nullptr) {
        layer->format = row->kind;
        return row->open_from_file(layer, path);
    }
    // The mapping is stored in the layer, so the bytes stay available to values that are decoded
    // after the read.
    if (!mapped_file_open(path, layer->allocator, &layer->source)) {
        // The file is checked after the failed mapping and may look fine by then; the fixed
        // sentence keeps the reason from being empty.
        layer->read_failure = common::file_problem(path);
        if (layer->read_failure.empty()) layer->read_failure = "the file cannot be opened";
        return false;
    }
    return _read_bytes(layer, layer->source.data, key, text_error);
}

}  // namespace

// Works on the text alone and does not ask the file system, so symbolic links are not considered.
// "a/./b//../c" becomes "a/c", "/../x" becomes "/x", "../x" stays as it is, and an empty path
// becomes ".".
std::pmr::string _layer_path_clean(std::string_view path, std::pmr::memory_resource* allocator) {
    bool rooted = !path.empty() && path[0] == '/';
    std::pmr::vector<std::string_view> parts(allocator);
    size_t at = 0;
    // The last part ends at path.size(), which sets `at` one past it and ends the loop. A trailing
    // slash gives one more, empty part, which is skipped.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the part before it unless that is itself a kept "..". With nothing to
            // remove it is dropped in a rooted path and kept in a relative one: "a/../../b"
            // becomes "../b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::pmr::string out(allocator);
    if (rooted) out += '/';
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

// "a/b.usd" gives "a", "b.usd" gives "." and "/b.usd" gives "/". The result may point into `path`,
// which must outlive it.
std::string_view _layer_path_dir(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The container pointers must be null on entry: if memory runs out, the half-built registry goes
// to layer_registry_destroy, which deletes those that are not null.
bool layer_registry_init(Layer_Registry* registry, Token_Pool* token_pool, Sdf_Path_Table* path_table,
                         std::pmr::memory_resource* allocator) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    try {
        std::pmr::polymorphic_allocator<> a(allocator);
        registry->token_pool = token_pool;
        registry->path_table = path_table;
        // Set before the first container is made, because the cleanup on failure frees through it.
        registry->allocator = allocator;
        // new_object hands the allocator on to the container, so its nodes come from the same
        // memory as the container itself.
        registry->by_identifier = a.new_object<std::pmr::unordered_map<std::string_view, Sdf_Layer*>>();
        registry->by_identifier->reserve(32);
        registry->layers = a.new_object<std::pmr::vector<Sdf_Layer*>>();
        registry->layers->reserve(32);
        registry->failed = a.new_object<std::pmr::unordered_map<std::string_view, Layer_Failure>>();
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        layer_registry_destroy(registry);
        return false;
    }
    return true;
}

// Takes no lock, so no other thread may still be using the registry or its layers. Layers go
// first, then the maps with the key bytes they own.
void layer_registry_destroy(Layer_Registry* registry) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    std::pmr::polymorphic_allocator<> a(registry->allocator);
    if (registry->layers != nullptr) {
        for (Sdf_Layer* layer : *registry->layers)
            if (layer != nullptr) _free_layer(registry, layer);
        a.delete_object(registry->layers);
    }
    if (registry->by_identifier != nullptr) {
        // The map stores views and does not free what they point to. The bytes came from _copy
        // with this size and alignment.
        for (auto& [key, layer] : *registry->by_identifier)
            registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
        a.delete_object(registry->by_identifier);
    }
    if (registry->failed != nullptr) {
        for (const auto& [key, failure] : *registry->failed)
            registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
        a.delete_object(registry->failed);
    }
    registry->failed = nullptr;
    registry->token_pool = nullptr;
    registry->path_table = nullptr;
    registry->by_identifier = nullptr;
    registry->layers = nullptr;
    registry->allocator = nullptr;
    registry->duplicates_destroyed = 0;
}

namespace {

// The resolution proper: its scratch text lives in a temporary scope that
// ends with it, so the answer leaves as a plain string.
std::pair<std::string, bool> _resolve(Layer_Registry* registry, Sdf_Layer* anchor, std::string_view asset_path) {
    // Looks in the registry, then in the anchor's package, then on disk, and last for the same
    // name with a sibling extension. On false the text may still hold the path that was tried,
    // which layer_registry_open_problem uses for its message.
    if (asset_path.empty()) return {{}, false};
    if (asset_path.find('\0') != std::string_view::npos) return {{}, false};
    common::Temp_Scope scratch;
    std::pmr::memory_resource* temp = common::temp_allocator();
    auto answer = [&](std::string_view text, bool ok) { return std::pair{std::string(text), ok}; };

    // The arguments are set aside here and put back on the answer, so that neither the slash
    // rewrite nor the path cleaning alters them.
    auto [raw_path, args] = _cut_args(asset_path);
    Text path(raw_path, temp);
    for (char& c : path)
        if (c == '\\') c = '/';

    auto [outer, member, is_package] = sdf_split_package_path(path);
    if (is_package) {
        // The package is resolved like any other file and the member is kept as written. From
        // "/s/main.usda", "kit.usdz::a.usda" becomes "/s/kit.usdz::a.usda" if that package is
        // found. True does not mean that the member exists.
        auto [resolved_outer, ok] = _resolve(registry, anchor, outer);
        if (!ok) return {{}, false};
        Text out(resolved_outer, temp);
        out += "::";
        out += member;
        out += args;
        return answer(out, true);
    }

    std::string_view anchor_id = anchor != nullptr ? _cut_args(anchor->identifier).first : std::string_view();
    auto [anchor_outer, anchor_member, anchor_in_package] = sdf_split_package_path(anchor_id);
    // An anchor inside a package keeps the path inside it. From "/s/kit.usdz::geo/a.usda",
    // "../tex/b.usda" joins to "geo/../tex/b.usda" and gives "/s/kit.usdz::tex/b.usda". A rooted
    // path starts at the top of the package. Whether the member exists is found out when it is
    // opened.
    if (anchor != nullptr && anchor_in_package) {
        std::string_view dir = anchor_member.empty() ? std::string_view(".") : _layer_path_dir(anchor_member);
        bool absolute = !path.empty() && path[0] == '/';
        Text joined = absolute || dir.empty() || dir == "." ? Text(path, temp) : _join(dir, path, temp);
        Text cleaned = _layer_path_clean(joined, temp);
        std::string_view inner = cleaned;
        if (inner.substr(0, 2) == "./") inner.remove_prefix(2);
        if (!inner.empty() && inner[0] == '/') inner.remove_prefix(1);
        Text out(anchor_outer, temp);
        out += "::";
        out += inner;
        out += args;
        return answer(out, true);
    }

    bool anchored = false;
    Text joined(path, temp);
    // A relative path starts at the anchor's directory: "/s/main.usda" with "../b.usda" gives
    // "/s/../b.usda", cleaned to "/b.usda". An anchor in "." leaves the path as written.
    if (anchor != nullptr && !anchor->identifier.empty() && (path.empty() || path[0] != '/')) {
        std::string_view dir = anchor_id.empty() ? std::string_view(".") : _layer_path_dir(anchor_id);
        if (!dir.empty() && dir != ".") {
            joined = _join(dir, path, temp);
            anchored = true;
        }
    }
    Text cleaned = _layer_path_clean(joined, temp);
    Text candidate(cleaned, temp);
    candidate += args;

    // The registry is asked before the disk because a layer registered from bytes need not have a
    // file. If the path is registered without arguments, the answer still carries them and so
    // names a separate layer.
    if (_is_registered(registry, candidate)) return answer(candidate, true);
    if (_is_registered(registry, cleaned)) return answer(candidate, true);
    // The unanchored spelling names another layer; it never shadows a file
    // that exists where the anchored path points.
    if (anchored && _is_registered(registry, path) && !_is_regular_file(cleaned)) return answer(path, true);

    // Reached when the anchor is the package itself, since anchors that are members were answered
    // above. The path is tried as written, then from the root layer's directory: with root
    // "scene/main.usda", "b.usda" is also tried as "scene/b.usda". A member found here wins over a
    // file on disk.
    if (anchor != nullptr && anchor->has_archive && anchor->archive.entries != nullptr) {
        auto [entry, found] = usdz_find_entry(&anchor->archive, path);
        if (!found) {
            auto [root, has_root] = usdz_get_root_layer_entry(&anchor->archive);
            std::string_view root_dir = has_root ? _layer_path_dir(root.name) : std::string_view();
            if (has_root && !root_dir.empty() && root_dir != ".") {
                Text inside = _layer_path_clean(_join(root_dir, path, temp), temp);
                std::tie(entry, found) = usdz_find_entry(&anchor->archive, inside);
            }
        }
        if (found) {
            Text out(_cut_args(anchor->identifier).first, temp);
            out += "::";
            out += entry.name;
            out += args;
            return answer(out, true);
        }
    }

    if (_is_regular_file(cleaned)) return answer(candidate, true);

    std::string_view c = cleaned;
    size_t dot = c.rfind('.');
    static constexpr std::string_view EXTENSIONS[] = {".usd", ".usda", ".usdc"};
    // The dot must belong to the last part of the path: in "/s.v2/file" a slash follows it, so
    // there is no extension to swap.
    if (dot != std::string_view::npos && dot != 0 && c.find('/', dot) == std::string_view::npos) {
        std::string_view ext = c.substr(dot);
        bool known = false;
        for (std::string_view e : EXTENSIONS) known = known || e == ext;
        if (known) {
            for (std::string_view e : EXTENSIONS) {
                // The other two extensions are tried in the listed order, so a missing "a.usda" is
                // looked for as "a.usd" and then as "a.usdc".
                if (e == ext) continue;
                Text alternative(c.substr(0, dot), temp);
                alternative += e;
                if (_is_registered(registry, alternative) || _is_regular_file(alternative))
                    return answer(alternative, true);
            }
        }
    }
    return answer(candidate, false);
}

}  // namespace

std::pair<std::string_view, bool> layer_registry_resolve_asset_path(Layer_Registry* registry, Sdf_Layer* anchor,
                                                                    std::string_view asset_path,
                                                                    std::pmr::memory_resource* allocator) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    auto [text, ok] = _resolve(registry, anchor, asset_path);
    // The text is copied even when `ok` is false, so the caller can still see which path was
    // tried.
    return {_copy(text, allocator), ok};
}

// Meant to be asked after an open has failed. The file check speaks first, then the remembered
// failure, and a general sentence is used when neither has an answer.
std::string layer_registry_open_problem(Layer_Registry* registry, Sdf_Layer* anchor, std::string_view asset_path) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    auto [resolved, ok] = _resolve(registry, anchor, asset_path);
    if (resolved.empty()) return "its asset path names no file";
    common::Temp_Scope scratch;
    std::string_view path = _cut_args(resolved).first;
    auto [outer, member, is_package] = sdf_split_package_path(path);
    const std::string_view file = is_package ? outer : path;
    std::string problem = common::file_problem(file);
    if (!problem.empty()) return problem;
    {
        std::shared_lock lock(registry->lock);
        auto it = registry->failed->find(_layer_path_clean(path, common::temp_allocator()));
        if (it != registry->failed->end()) {
            const Layer_Failure& f = it->second;
            // These reasons are not in the warning log, so they are given in full. A failure that
            // was logged by name is referred to instead of repeated.
            if (f.file || f.memory) return f.why;
            if (f.named) return "its content cannot be read (named above)";
            return f.why.empty() ? std::string("its content cannot be read") : "its content cannot be read (" + f.why + ")";
        }
    }
    // A member that is missing from an opened package leaves no entry in the failure map, so it is
    // reported here.
    if (is_package) return common::format("the package holds no readable member %q", member);
    return ok ? "its content cannot be read" : "it cannot be found";
}

namespace {

// A layer that could not even be made (no memory for its record or its
// arena): remembered as a read that ran out of memory, when memory for that
// is left.
std::pair<Sdf_Layer*, bool> _refused_for_memory(Layer_Registry* registry, std::string_view cleaned) {
    // Passing a null layer is allowed because `memory` is true, which keeps _note_failure from
    // asking the layer for its reason.
    try {
        std::string_view key = _copy(cleaned, registry->allocator);
        if (!_note_failure(registry, key, nullptr, nullptr, false, true))
            registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
    } catch (const std::bad_alloc&) {
        // Not even the record could be stored. The failure is counted and noted, but the key is
        // not remembered, so a later request tries the read again.
        common::note_allocation_failure();
        _note_unmade_layer(cleaned);
    }
    return {nullptr, false};
}

// If the identifier is already registered, that layer is returned and `bytes` is not read. The
// bytes of a binary layer must outlive it; for package members they belong to the package's layer.
std::pair<Sdf_Layer*, bool> _register_from_bytes(Layer_Registry* registry, std::string_view identifier,
                                                 Byte_Slice bytes, bool name_failure) {
    common::Temp_Scope scratch;
    Text cleaned = _layer_path_clean(identifier, common::temp_allocator());
    if (Sdf_Layer* found = _find(registry, cleaned)) return {found, true};
    if (_has_failed(registry, cleaned)) return {nullptr, false};
    // Readers report just success or failure. A count that has moved by the end of a failed read
    // marks the failure as one of memory.
    const uint64_t failures_before = common::allocation_failures();
    Sdf_Layer* layer = _new_layer(registry);
    if (layer == nullptr) return _refused_for_memory(registry, cleaned);
    // The key ends up with one owner: the identifier map after a publish, the failure map after a
    // noted failure. In the remaining cases it is released below.
    std::string_view key = _copy(cleaned, registry->allocator);
    Usda_Read_Error text_error;
    if (!_read_bytes(layer, bytes, key, &text_error)) {
        // The failure is noted before the layer is freed because the reason may be stored on the
        // layer.
        if (!_note_failure(registry, key, layer, &text_error, name_failure,
                           common::allocation_failures() != failures_before))
            registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
        _free_layer(registry, layer);
        return {nullptr, false};
    }
    Sdf_Layer* published = _publish(registry, key, layer);
    // A different pointer means that another thread registered the key first. `layer` is already
    // freed then, and just its address is compared.
    if (published != layer) registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
    return {published, true};
}

std::pair<Sdf_Layer*, bool> _get_or_open(Layer_Registry* registry, Sdf_Layer* anchor, std::string_view asset_path,
                                         bool name_failure) {
    common::Temp_Scope scratch;
    std::pmr::memory_resource* temp = common::temp_allocator();
    auto [resolved, ok] = layer_registry_resolve_asset_path(registry, anchor, asset_path, temp);
    if (!ok) return {nullptr, false};
    if (Sdf_Layer* found = _find(registry, resolved)) return {found, true};

    auto [outer, member, is_package] = sdf_split_package_path(_cut_args(resolved).first);
    if (is_package) {
        // If the anchor is the package in question, its open archive serves the member without
        // another lookup.
        if (anchor != nullptr && anchor->has_archive && _cut_args(anchor->identifier).first == outer) {
            auto [entry, found] = usdz_find_entry(&anchor->archive, member);
            if (found) return _register_from_bytes(registry, resolved, entry.data, name_failure);
        }
        // The package is opened as a layer of its own and stays registered, so its archive is
        // there for later members. No anchor is passed because `outer` is already resolved.
        auto [package, opened] = _get_or_open(registry, nullptr, outer, name_failure);
        if (opened && package->has_archive) {
            auto [entry, found] = usdz_find_entry(&package->archive, member);
            if (found) return _register_from_bytes(registry, resolved, entry.data, name_failure);
        }
        return {nullptr, false};
    }

    Text cleaned = _layer_path_clean(resolved, temp);
    LMK_ASSERT(!cleaned.empty(), "file_path is empty");
    // Checked before a layer is made, so a file known to be unreadable costs no memory and no
    // second read.
    if (_has_failed(registry, cleaned)) return {nullptr, false};
    const uint64_t failures_before = common::allocation_failures();
    Sdf_Layer* layer = _new_layer(registry);
    if (layer == nullptr) return _refused_for_memory(registry, cleaned);
    std::string_view key = _copy(cleaned, registry->allocator);
    Usda_Read_Error text_error;
    // The read runs without the registry lock, so other threads can look up and open layers
    // meanwhile.
    if (!_open_file(layer, key, &text_error)) {
        if (!_note_failure(registry, key, layer, &text_error, name_failure,
                           common::allocation_failures() != failures_before))
            registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
        _free_layer(registry, layer);
        return {nullptr, false};
    }
    Sdf_Layer* published = _publish(registry, key, layer);
    if (published != layer) registry->allocator->deallocate(const_cast<char*>(key.data()), key.size(), 1);
    return {published, true};
}

}  // namespace

std::pair<Sdf_Layer*, bool> layer_registry_register_from_bytes(Layer_Registry* registry, std::string_view identifier,
                                                               Byte_Slice bytes) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    LMK_ASSERT(!identifier.empty(), "Layer identifier must not be empty");
    return _register_from_bytes(registry, identifier, bytes, true);
}

std::pair<Sdf_Layer*, bool> layer_registry_get_or_open(Layer_Registry* registry, Sdf_Layer* anchor,
                                                       std::string_view asset_path) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    return _get_or_open(registry, anchor, asset_path, true);
}

// A root that cannot be read is not named in the log. The failure is remembered as unnamed, so
// layer_registry_open_problem gives the caller the full reason.
std::pair<Sdf_Layer*, bool> layer_registry_open_root(Layer_Registry* registry, std::string_view file_path) {
    LMK_ASSERT(registry != nullptr, "Layer_Registry pointer is nil");
    return _get_or_open(registry, nullptr, file_path, false);
}

}  // namespace usd
