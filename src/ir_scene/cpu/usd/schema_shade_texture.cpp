// Texture registration: an image path named by a shader becomes an index in
// the scene's texture array. UDIM and UVTILE markers are replaced for the tile
// a material is built for, package members become embedded textures, other
// paths are resolved against the layer that authored them, and textures are
// shared across all materials of one conversion per (path, colour space).
// Images are decoded later, when the scene is uploaded.

#include <filesystem>
#include <limits>
#include <span>
#include <vector>
#include <system_error>

#include "common/assert.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace usd {

namespace {

// Detection and substitution both depend on this list: a spelling added here also needs its own
// replace call in _shade_substitute_udim_markers, or it would be detected but left in the path.
constexpr std::string_view TILE_MARKERS[] = {"<UDIM>", "%UDIM", "<UVTILE>", "<uvtile>", "%UVTILE"};

bool _has_tile_marker(std::string_view path) {
    for (std::string_view m : TILE_MARKERS)
        if (path.find(m) != std::string_view::npos) return true;
    return false;
}

// The search resumes after the inserted text, so a replacement that contains the marker cannot be
// matched again. The marker must not be empty, as an empty one is found at every position and the
// loop would not end.
void _replace_all(std::pmr::string* text, std::string_view what, std::string_view with) {
    size_t at = 0;
    while ((at = text->find(what, at)) != std::pmr::string::npos) {
        text->replace(at, what.size(), with);
        at += with.size();
    }
}

// Keeps each scene texture index at most once per material, in order of first use, even when
// several inputs share an image.
void _add_material_texture(Shade_Context* ctx, uint32_t index) {
    for (uint32_t i : ctx->material_textures)
        if (i == index) return;
    ctx->material_textures.push_back(index);
}

// Appended to lookup keys so that one image used both as colour and as data gets two entries, each
// with its own is_color value.
std::string_view _space_suffix(bool srgb) { return srgb ? "|srgb" : "|linear"; }

std::string_view _base_name(std::string_view path) {
    if (path.empty()) return ".";
    size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool _file_exists(const std::pmr::string& path) {
    std::error_code ec;
    // The error-code overload turns a failed query into false instead of an exception. A directory
    // also counts as not existing.
    return std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec);
}

// A member of an open package with non-empty bytes.
bool _find_member(const Sdf_Layer* layer, std::string_view name, Usdz_Entry* out) {
    if (layer == nullptr || !layer->has_archive || layer->archive.entries == nullptr) return false;
    auto [entry, found] = usdz_find_entry(&layer->archive, name);
    if (!found || entry.data.empty()) return false;
    *out = entry;
    // The output is written only on success, so a failed lookup leaves the caller's entry as it
    // was and the next package can be tried with it.
    return true;
}

}  // namespace

std::pmr::string _shade_substitute_udim_markers(std::string_view path, int32_t tile,
                                                std::pmr::memory_resource* allocator) {
    std::pmr::string out(path, allocator);
    if (!_has_tile_marker(path)) return out;
    // Anything below 1002, including an unset 0, means the first tile, which keeps the subtraction
    // below from going negative.
    const int32_t t = tile < 1002 ? 1001 : tile;
    char number[16];
    std::snprintf(number, sizeof number, "%d", t);
    _replace_all(&out, "<UDIM>", number);
    _replace_all(&out, "%UDIM", number);
    if (out.find("<UVTILE>") != std::pmr::string::npos || out.find("<uvtile>") != std::pmr::string::npos ||
        out.find("%UVTILE") != std::pmr::string::npos) {
        char uv[32];
        // Tiles run ten to a row, and both numbers count from 1. Tile 1001 gives u1_v1; tile 1023
        // has offset 22, so 22 % 10 + 1 = 3 and 22 / 10 + 1 = 3, giving u3_v3.
        std::snprintf(uv, sizeof uv, "u%d_v%d", (t - 1001) % 10 + 1, (t - 1001) / 10 + 1);
        _replace_all(&out, "<UVTILE>", uv);
        _replace_all(&out, "<uvtile>", uv);
        _replace_all(&out, "%UVTILE", uv);
    }
    return out;
}

// Looks up "package[member]" plus the colour space and returns the existing index on a hit;
// otherwise it copies the bytes into a new scene texture. Either way the index is noted for the
// current material.
int32_t _shade_register_embedded_usdz_texture(Shade_Context* ctx, std::string_view package_path,
                                              const Usdz_Entry& entry, bool srgb,
                                              std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->stage != nullptr, "Usd_Stage pointer is nil");
    std::pmr::string key(allocator);
    key.append(package_path).append("[").append(entry.name).append("]");
    gpu_scene::Scene_Texture tex;
    // Taken before the colour space suffix is added, so the stored path stays a plain package path
    // while the lookup key goes on to carry the suffix.
    tex.path = std::pmr::string(key, ctx->scene_allocator);
    key.append(_space_suffix(srgb));
    auto it = ctx->texture_map->find(std::string_view(key));
    if (it != ctx->texture_map->end()) {
        _add_material_texture(ctx, it->second);
        return int32_t(it->second);
    }
    tex.name = std::pmr::string(_base_name(entry.name), ctx->scene_allocator);
    tex.from_file = 0;
    // The bytes are copied into the scene's allocator, so the texture does not depend on the
    // archive's memory.
    tex.data = std::pmr::vector<uint8_t>(entry.data.begin(), entry.data.end(), ctx->scene_allocator);
    tex.tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(ctx->scene_allocator);
    tex.is_color = srgb ? 1u : 0u;
    // The index is the size before the push, so it names the element about to be added. Materials
    // and the map hold these numbers, so entries must not be removed or reordered later.
    const uint32_t index = uint32_t(ctx->scene_textures->size());
    ctx->scene_textures->push_back(std::move(tex));
    // The key was built in the caller's allocator, so the map gets its own copy in its own
    // allocator.
    ctx->texture_map->emplace(std::pmr::string(key, ctx->texture_map->get_allocator()), index);
    _add_material_texture(ctx, index);
    return int32_t(index);
}

// Returns -1 only for an empty path; any other path gets an index, even if nothing can be found
// under it. The order matters: tile markers go first because neither archives nor the disk know
// them, then package members, then files.
int32_t _shade_register_texture(Shade_Context* ctx, Sdf_Layer* source_layer, std::string_view path, bool srgb,
                                std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->stage != nullptr, "Usd_Stage pointer is nil");
    if (path.empty()) return -1;
    Usd_Stage* stage = ctx->stage;
    Sdf_Layer* source = source_layer != nullptr ? source_layer : stage->root_layer;

    // Tile markers.
    std::pmr::string p = _shade_substitute_udim_markers(path, ctx->udim_tile, allocator);

    // A member of the authoring layer's own package.
    Usdz_Entry entry;
    if (source != nullptr && source->has_archive && _find_member(source, p, &entry)) {
        // The layer may itself sit inside a package, so only the outer part of its identifier is
        // used to name the package in the key.
        auto [outer, member, split] = sdf_split_package_path(source->identifier);
        (void)member;
        (void)split;
        return _shade_register_embedded_usdz_texture(ctx, outer, entry, srgb, allocator);
    }

    // Relative paths resolve against the authoring layer. A file that does not
    // exist still gets the anchored spelling, so that it is reported under the
    // name a user can look for.
    if (source != nullptr && !source->identifier.empty() && !p.empty() && p[0] != '/') {
        // `p` may live in the temporary arena itself, so it is not grown inside the scope.
        std::string resolved_path;
        {
            common::Temp_Scope temp;
            // The result is copied into an ordinary heap string because the scope's memory is gone
            // once the block ends.
            resolved_path = layer_registry_resolve_asset_path(&stage->registry, source, p, temp.allocator()).first;
        }
        // When nothing resolves, the path stays as authored, after tile substitution.
        if (!resolved_path.empty()) p.assign(resolved_path);
    }

    // Package paths.
    auto [outer, member, is_package] = sdf_split_package_path(p);
    if (is_package && !member.empty()) {
        std::pmr::string package(outer, allocator);
        std::pmr::string member_name(member, allocator);
        bool found = _find_member(source, member_name, &entry);
        if (!found && stage->root_layer != nullptr && stage->root_layer->identifier == package)
            found = _find_member(stage->root_layer, member_name, &entry);
        if (!found) {
            // Opening through the registry is the last resort, after the layers already at hand
            // have been searched.
            auto [layer, opened] = layer_registry_get_or_open(&stage->registry, nullptr, package);
            if (opened) found = _find_member(layer, member_name, &entry);
        }
        // If no package supplies the member, control falls through and the bracketed spelling is
        // registered below as a file path.
        if (found) return _shade_register_embedded_usdz_texture(ctx, package, entry, srgb, allocator);
    }

    // A file path.
    std::pmr::string final_path = _layer_path_clean(p, allocator);
    // A missing "wood.dds" is replaced by "wood.png" when that file exists; if neither exists, the
    // .dds name is kept. Doing this before the key is built lets a direct reference to the .png
    // share the same entry.
    if (final_path.size() >= 4 && final_path.compare(final_path.size() - 4, 4, ".dds") == 0 &&
        !_file_exists(final_path)) {
        std::pmr::string png(final_path, allocator);
        png.replace(png.size() - 4, 4, ".png");
        if (_file_exists(png)) final_path = png;
    }

    std::pmr::string key(final_path, allocator);
    key.append(_space_suffix(srgb));
    auto it = ctx->texture_map->find(std::string_view(key));
    if (it != ctx->texture_map->end()) {
        _add_material_texture(ctx, it->second);
        return int32_t(it->second);
    }
    // A missing or unreadable file is named once, with its reason, by the
    // upload that reads every scene's textures.
    gpu_scene::Scene_Texture tex;
    tex.name = std::pmr::string(_base_name(final_path), ctx->scene_allocator);
    // Marks an entry whose bytes are still to be read from its path, which is why the data below
    // stays empty; embedded textures store 0 and carry their bytes.
    tex.from_file = 1;
    tex.path = std::pmr::string(final_path, ctx->scene_allocator);
    tex.data = std::pmr::vector<uint8_t>(ctx->scene_allocator);
    tex.tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(ctx->scene_allocator);
    tex.is_color = srgb ? 1u : 0u;
    const uint32_t index = uint32_t(ctx->scene_textures->size());
    ctx->scene_textures->push_back(std::move(tex));
    ctx->texture_map->emplace(std::pmr::string(key, ctx->texture_map->get_allocator()), index);
    _add_material_texture(ctx, index);
    return int32_t(index);
}

// Walks the material's subtree and stops at the first token or asset path that contains a tile
// marker. Only the raw text is examined; no texture is registered and no file is touched.
bool usd_material_uses_udim_textures(Usd_Stage* stage, Path_Id material, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // The walk's lists and values are scratch of this call.
    if (material == 0) return false;
    common::Temp_Scope temp;
    // Replaces the parameter, so nothing from the walk is left in the caller's allocator.
    allocator = temp.allocator();
    // USD represents the default time as a quiet NaN, so the lookup asks for untimed values and
    // not those of a particular frame.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Slice<Path_Id> prims = usd_collect_subtree_prim_ids(stage, material, allocator);
    for (Path_Id prim : prims) {
        auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
        if (!found) continue;
        for (Token_Id name : record->property_names) {
            Usd_Resolved_Value r = usd_resolve_attribute_with_layer_by_id(stage, prim, name, nan, false, nullptr,
                                                                          allocator);
            if (!r.ok || r.source == Usd_Value_Source::Blocked) continue;
            std::string_view text;
            if (r.value.tag == Sdf_Value_Tag::Token) text = token_to_string(stage->token_pool, r.value.token);
            else if (r.value.tag == Sdf_Value_Tag::Asset_Path)
                text = token_to_string(stage->token_pool, r.value.asset_path.token);
            // Text is empty for values of any other type, and an empty text contains no marker, so
            // no separate type check is needed.
            if (_has_tile_marker(text)) return true;
        }
    }
    return false;
}

}  // namespace usd
