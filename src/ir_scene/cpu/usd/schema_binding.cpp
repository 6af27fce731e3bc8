// Material binding resolution.
//
// For one purpose at a time ("full", then "preview", then the all-purpose
// binding) the chain of the prim and its ancestors is walked from the farthest
// ancestor down to the prim: at each level the collection bindings of that
// purpose are tried first (in property order), then the direct binding. A
// match replaces the candidate of farther levels, so the nearest binding wins,
// unless a match is marked "strongerThanDescendants", which ends the walk. A
// purpose that finds a material anywhere on the chain decides; only when no
// level binds the purpose does the next purpose get its walk.

#include "ir_scene/cpu/usd/schema_binding.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <atomic>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "logging/logger.h"

namespace usd {

namespace {

struct Binding_Query {
    Usd_Stage* stage;
    Path_Id prim;  // the prim asked about (collection membership is tested for it)
};

// The composed relationship `name` of `prim`, or null. Nothing is interned.
const Usd_Property_Record* _find_relationship(Usd_Stage* stage, Path_Id prim, std::string_view name) {
    auto [token, known] = token_find(stage->token_pool, name);
    if (!known) return nullptr;
    auto [property_path, found] = sdf_path_find_property(stage->path_table, prim, token);
    if (!found) return nullptr;
    auto [record, exists] = usd_stage_get_property_by_id(stage, property_path);
    return exists ? record : nullptr;
}

bool _is_active_prim(Usd_Stage* stage, Path_Id path) {
    if (path <= PATH_ABSOLUTE_ROOT) return false;
    auto [record, found] = usd_stage_get_prim_by_id(stage, path);
    return found && record->active;
}

// Whether some target of relationship `name` on `prim` is "/" (when `root_counts`),
// the queried prim or one of its ancestors.
bool _targets_cover(const Binding_Query& q, Path_Id prim, std::string_view name, bool root_counts) {
    const Usd_Property_Record* rel = _find_relationship(q.stage, prim, name);
    if (!rel) return false;
    for (Path_Id target : rel->target_paths) {
        if (target == PATH_ABSOLUTE_ROOT && root_counts) return true;
        if (target > PATH_ABSOLUTE_ROOT && sdf_path_has_prefix(q.stage->path_table, q.prim, target)) return true;
    }
    return false;
}

// Whether the collection named `collection` ("collection:<name>") on
// `collection_prim` holds the queried prim.
bool _collection_includes(const Binding_Query& q, Path_Id collection_prim, std::string_view collection) {
    std::string name(collection);
    const size_t base = name.size();
    name += ":excludes";
    if (_targets_cover(q, collection_prim, name, false)) return false;
    name.resize(base);
    name += ":includeRoot";
    if (_geom_resolve_bool(q.stage, collection_prim, name).first) return true;
    name.resize(base);
    name += ":includes";
    return _targets_cover(q, collection_prim, name, true);
}

// The material of the first collection binding of purpose `purpose` on `level`
// that covers the queried prim, or 0. `out_rel` receives its relationship.
Path_Id _match_collection_binding(const Binding_Query& q, const Usd_Prim_Record& level, std::string_view purpose,
                                  const Usd_Property_Record** out_rel) {
    std::string prefix = "material:binding:collection:";
    if (!purpose.empty()) {
        prefix += purpose;
        prefix += ':';
    }
    for (Token_Id name_token : level.property_names) {
        std::string_view name = token_to_string(q.stage->token_pool, name_token);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view binding_name = name.substr(prefix.size());
        if (purpose.empty() && (binding_name.starts_with("full:") || binding_name.starts_with("preview:"))) continue;
        auto [property_path, found] = sdf_path_find_property(q.stage->path_table, level.path, name_token);
        if (!found) continue;
        auto [rel, exists] = usd_stage_get_property_by_id(q.stage, property_path);
        if (!exists || rel->target_paths.empty()) continue;

        Path_Id material = 0;
        Path_Id collection_prim = 0;
        std::string collection;
        if (rel->target_paths.count == 1) {
            // One target: the material, with the collection of that name on the level prim.
            material = rel->target_paths[0];
            collection_prim = level.path;
            collection = "collection:";
            collection += binding_name;
        } else {
            Path_Id collection_path = rel->target_paths[0];
            material = rel->target_paths[1];
            if (collection_path == PATH_EMPTY) continue;
            Sdf_Path_Node node = sdf_path_get_node(q.stage->path_table, collection_path);
            collection_prim = node.prim_path;
            collection = token_to_string(q.stage->token_pool, node.name);
            if (!collection.starts_with("collection:")) collection.insert(0, "collection:");
        }
        if (!_is_active_prim(q.stage, material)) continue;
        if (!_collection_includes(q, collection_prim, collection)) continue;
        *out_rel = rel;
        return material;
    }
    return 0;
}

// The material of the direct binding of purpose `purpose` on `level`, or 0.
Path_Id _match_direct_binding(const Binding_Query& q, Path_Id level, std::string_view purpose,
                              const Usd_Property_Record** out_rel) {
    std::string name = "material:binding";
    if (!purpose.empty()) {
        name += ':';
        name += purpose;
    }
    const Usd_Property_Record* rel = _find_relationship(q.stage, level, name);
    if (!rel || rel->target_paths.empty()) return 0;
    Path_Id material = rel->target_paths[0];
    if (!_is_active_prim(q.stage, material)) return 0;
    *out_rel = rel;
    return material;
}

bool _is_stronger_than_descendants(Usd_Stage* stage, const Usd_Property_Record* rel) {
    auto [field, known] = token_find(stage->token_pool, "bindMaterialAs");
    if (!known) return false;
    auto [value, ok] = usd_resolve_property_metadata_by_id(stage, rel->path, field, stage->allocator);
    return ok && value.tag == Sdf_Value_Tag::Token &&
           token_to_string(stage->token_pool, value.token) == "strongerThanDescendants";
}

}  // namespace

std::pair<Path_Id, bool> usd_resolve_material_binding(Usd_Stage* stage, Path_Id prim, common::Src_Loc) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    if (prim <= PATH_ABSOLUTE_ROOT) return {0, false};

    // The prim and its nearest ancestors, nearest first.
    Path_Id chain[USD_BINDING_MAX_CHAIN];
    uint32_t depth = 0;
    Path_Id p = prim;
    for (; p > PATH_ABSOLUTE_ROOT && depth < USD_BINDING_MAX_CHAIN; p = sdf_path_get_node(stage->path_table, p).parent)
        chain[depth++] = p;
    if (p > PATH_ABSOLUTE_ROOT) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            logging::warn(logging::Category::USD,
                          "Material bindings of %s: only its %u nearest ancestors are searched; deeper ones are "
                          "ignored (reported once)",
                          sdf_path_to_string(stage->path_table, stage->token_pool, prim), USD_BINDING_MAX_CHAIN - 1);
    }

    // Records of the chain, farthest first; missing prims are skipped.
    const Usd_Prim_Record* levels[USD_BINDING_MAX_CHAIN];
    uint32_t level_count = 0;
    for (uint32_t i = depth; i-- > 0;) {
        auto [record, found] = usd_stage_get_prim_by_id(stage, chain[i]);
        if (found) levels[level_count++] = record;
    }

    const Binding_Query q{stage, prim};
    static constexpr std::string_view PURPOSES[] = {"full", "preview", ""};
    for (std::string_view purpose : PURPOSES) {
        Path_Id candidate = 0;
        for (uint32_t i = 0; i < level_count; ++i) {
            const Usd_Property_Record* rel = nullptr;
            Path_Id material = _match_collection_binding(q, *levels[i], purpose, &rel);
            if (material == 0) material = _match_direct_binding(q, levels[i]->path, purpose, &rel);
            if (material == 0) continue;
            candidate = material;
            if (_is_stronger_than_descendants(stage, rel)) break;
        }
        if (candidate != 0) return {candidate, true};
    }
    return {0, false};
}

}  // namespace usd
