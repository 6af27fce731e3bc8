#include "ir_scene/cpu/usd/pcp_map.h"

#include "common/assert.h"

namespace usd {

static void _check_pools(Sdf_Path_Table* table, Token_Pool* pool) {
    LMK_ASSERT(table != nullptr, "Sdf_Path_Table pointer is nil");
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
}

static uint16_t _depth(Sdf_Path_Table* table, Path_Id path) { return sdf_path_get_node(table, path).depth; }

std::pair<Path_Id, bool> pcp_map_source_to_target(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path) {
    _check_pools(table, pool);
    if (path == 0) return {0, false};
    Path_Id p = sdf_path_strip_all_variant_selections(table, pool, path);
    if (p == 0) return {0, false};

    const Pcp_Path_Pair* best = nullptr;
    int best_depth = -1;
    for (const Pcp_Path_Pair& pair : map->pairs) {
        if (pair.source == 0 || !sdf_path_has_prefix(table, p, pair.source)) continue;
        int d = _depth(table, pair.source);
        if (d > best_depth) {
            best = &pair;
            best_depth = d;
        }
    }
    if (best == nullptr) {
        if (map->has_root_identity) return {p, true};
        return {0, false};
    }
    if (best->target == 0) return {0, false};
    return sdf_path_replace_prefix(table, pool, p, best->source, best->target);
}

std::pair<Path_Id, bool> pcp_map_target_to_source(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path) {
    _check_pools(table, pool);
    if (path == 0) return {0, false};
    Path_Id p = sdf_path_strip_all_variant_selections(table, pool, path);
    if (p == 0) return {0, false};

    const Pcp_Path_Pair* best = nullptr;
    int best_depth = -1;
    for (const Pcp_Path_Pair& pair : map->pairs) {
        if (pair.source == 0 || pair.target == 0 || !sdf_path_has_prefix(table, p, pair.target)) continue;
        int d = _depth(table, pair.target);
        if (d > best_depth) {
            best = &pair;
            best_depth = d;
        }
    }
    if (best == nullptr) {
        if (map->has_root_identity) return {p, true};
        return {0, false};
    }
    return sdf_path_replace_prefix(table, pool, p, best->target, best->source);
}

Pcp_Map_Function pcp_map_compose(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* outer,
                                 const Pcp_Map_Function* inner, std::pmr::memory_resource* allocator) {
    _check_pools(table, pool);
    Pcp_Map_Function r;
    r.has_root_identity = outer->has_root_identity && inner->has_root_identity;
    r.offset = outer->offset + outer->scale * inner->offset;
    r.scale = outer->scale * inner->scale;
    if (outer->pairs.empty() && inner->pairs.empty()) return r;

    uint64_t cap = outer->pairs.count + inner->pairs.count;
    auto* out = static_cast<Pcp_Path_Pair*>(allocator->allocate(sizeof(Pcp_Path_Pair) * cap, alignof(Pcp_Path_Pair)));
    uint64_t n = 0;
    for (const Pcp_Path_Pair& pair : inner->pairs) {
        if (pair.target == 0) {
            out[n++] = {pair.source, 0};
            continue;
        }
        auto mapped = pcp_map_source_to_target(table, pool, outer, pair.target);
        if (mapped.second) out[n++] = {pair.source, mapped.first};
    }
    for (const Pcp_Path_Pair& pair : outer->pairs) {
        auto back = pcp_map_target_to_source(table, pool, inner, pair.source);
        if (!back.second) continue;
        bool taken = false;
        for (uint64_t k = 0; k < n && !taken; ++k) taken = out[k].source == back.first;
        if (!taken) out[n++] = {back.first, pair.target};
    }
    r.pairs = {out, n};
    return r;
}

Pcp_Map_Function _pcp_make_relocation_map_function(Sdf_Path_Table* table, Token_Pool* pool,
                                                   Slice<Relocate> relocation_map, Path_Id source,
                                                   Path_Id target, bool has_root_identity, double offset,
                                                   double scale, std::pmr::memory_resource* allocator) {
    _check_pools(table, pool);
    Pcp_Map_Function m;
    m.has_root_identity = has_root_identity;
    m.offset = offset;
    m.scale = scale;

    uint64_t cap = relocation_map.count + 2;
    auto* out = static_cast<Pcp_Path_Pair*>(allocator->allocate(sizeof(Pcp_Path_Pair) * cap, alignof(Pcp_Path_Pair)));
    uint64_t n = 0;
    if (source == PATH_ABSOLUTE_ROOT && target == PATH_ABSOLUTE_ROOT) {
        for (const Relocate& r : relocation_map) out[n++] = {r.source_path, r.target_path};
        m.pairs = {out, n};
        return m;
    }

    Path_Id s = sdf_path_strip_all_variant_selections(table, pool, source);
    Path_Id t = sdf_path_strip_all_variant_selections(table, pool, target);
    out[n++] = {s, t};
    for (const Relocate& r : relocation_map) {
        if (n + 2 > cap) break;  // cannot happen: at most two pairs per relocation
        if (!sdf_path_has_prefix(table, r.source_path, s)) continue;
        auto e = sdf_path_replace_prefix(table, pool, r.source_path, s, t);
        if (!e.second) continue;
        Path_Id rt = r.target_path;
        if (rt != 0 && sdf_path_has_prefix(table, rt, s)) {
            auto moved = sdf_path_replace_prefix(table, pool, rt, s, t);
            if (moved.second) rt = moved.first;
        }
        out[n++] = {r.source_path, rt};
        if (e.first != r.source_path) out[n++] = {e.first, rt};
    }
    m.pairs = {out, n};
    return m;
}

Path_Id _pcp_apply_relocation_map(Sdf_Path_Table* table, Token_Pool* pool, Slice<Relocate> relocation_map,
                                  Path_Id path) {
    _check_pools(table, pool);
    if (relocation_map.empty() || path == 0) return path;
    const Relocate* best = nullptr;
    int best_depth = -1;
    for (const Relocate& r : relocation_map) {
        if (r.source_path == 0 || !sdf_path_has_prefix(table, path, r.source_path)) continue;
        int d = _depth(table, r.source_path);
        if (d > best_depth) {
            best = &r;
            best_depth = d;
        }
    }
    if (best == nullptr) return path;
    if (best->target_path == 0) return 0;
    auto moved = sdf_path_replace_prefix(table, pool, path, best->source_path, best->target_path);
    return moved.second ? moved.first : path;
}

}  // namespace usd
