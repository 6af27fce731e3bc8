// Map functions: paths from an arc target's namespace into the stage's, and
// the relocations of a layer stack applied to one path.
//
// A map holds one pair per arc plus the relocations of one layer stack. A
// lookup in a small map is a scan with one prefix test per pair; composing
// two large maps (a layer stack with many relocations) looks each path's
// ancestors up in a table instead, so it costs about one step per pair.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace usd {

namespace {

void _check_pools(Sdf_Path_Table* table, Token_Pool* pool) {
    LMK_ASSERT(table != nullptr, "Sdf_Path_Table pointer is nil");
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
}

uint16_t _depth(Sdf_Path_Table* table, Path_Id path) { return sdf_path_get_node(table, path).depth; }

// The path a pair matches on: its source going forward, its target going
// back (a blocked pair, with no target, maps nothing back).
Path_Id _key(const Pcp_Path_Pair& pair, bool backward) {
    if (!backward) return pair.source;
    return pair.source == 0 ? 0 : pair.target;
}

// The first pair of a map for each path it matches on.
using Pair_Index = std::unordered_map<Path_Id, const Pcp_Path_Pair*>;

// From this many pairs on, composing indexes a map instead of scanning it.
constexpr uint64_t INDEX_FROM_PAIRS = 16;

Pair_Index _index(const Pcp_Map_Function* map, bool backward) {
    Pair_Index index;
    index.reserve(map->pairs.count);
    for (const Pcp_Path_Pair& pair : map->pairs)
        if (Path_Id k = _key(pair, backward); k != 0) index.emplace(k, &pair);
    return index;
}

// The pair whose key is the deepest prefix of p (the earlier one among equal
// keys), or none. With an index, p's ancestors are looked up from p up: the
// first found is the deepest.
const Pcp_Path_Pair* _deepest_pair(Sdf_Path_Table* table, const Pcp_Map_Function* map, Path_Id p, bool backward,
                                   const Pair_Index* index) {
    if (index != nullptr) {
        bool root_seen = false;
        for (Path_Id a = p; a != 0; a = sdf_path_get_parent(table, a)) {
            if (auto it = index->find(a); it != index->end()) return it->second;
            root_seen = root_seen || a == PATH_ABSOLUTE_ROOT;
        }
        // The absolute root is a prefix of every absolute path.
        if (!root_seen && p != 0 && (sdf_path_get_node(table, p).flags & SDF_PATH_FLAG_ABSOLUTE) != 0)
            if (auto it = index->find(PATH_ABSOLUTE_ROOT); it != index->end()) return it->second;
        return nullptr;
    }
    const Pcp_Path_Pair* chosen = nullptr;
    uint16_t chosen_depth = 0;
    for (const Pcp_Path_Pair& pair : map->pairs) {
        const Path_Id k = _key(pair, backward);
        if (k == 0 || !sdf_path_has_prefix(table, p, k)) continue;
        uint16_t d = _depth(table, k);
        if (chosen == nullptr || d > chosen_depth) {
            chosen = &pair;
            chosen_depth = d;
        }
    }
    return chosen;
}

std::pair<Path_Id, bool> _source_to_target(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* map,
                                           Path_Id path, const Pair_Index* index) {
    Path_Id p = sdf_path_strip_all_variant_selections(table, pool, path);
    if (const Pcp_Path_Pair* chosen = _deepest_pair(table, map, p, false, index)) {
        if (chosen->target == 0) return {0, false};
        return sdf_path_replace_prefix(table, pool, p, chosen->source, chosen->target);
    }
    if (map->has_root_identity) return {p, true};
    return {0, false};
}

std::pair<Path_Id, bool> _target_to_source(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* map,
                                           Path_Id path, const Pair_Index* index) {
    if (path == 0) return {0, false};
    Path_Id p = sdf_path_strip_all_variant_selections(table, pool, path);
    if (const Pcp_Path_Pair* chosen = _deepest_pair(table, map, p, true, index))
        return sdf_path_replace_prefix(table, pool, p, chosen->target, chosen->source);
    if (map->has_root_identity) return {p, true};
    return {0, false};
}

}  // namespace

std::pair<Path_Id, bool> pcp_map_source_to_target(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path) {
    _check_pools(table, pool);
    return _source_to_target(table, pool, map, path, nullptr);
}

std::pair<Path_Id, bool> pcp_map_target_to_source(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path) {
    _check_pools(table, pool);
    return _target_to_source(table, pool, map, path, nullptr);
}

Pcp_Map_Function pcp_map_compose(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* outer,
                                 const Pcp_Map_Function* inner, std::pmr::memory_resource* allocator) {
    _check_pools(table, pool);
    Pcp_Map_Function r;
    r.has_root_identity = outer->has_root_identity && inner->has_root_identity;
    r.offset = outer->offset + outer->scale * inner->offset;
    r.scale = outer->scale * inner->scale;
    if (outer->pairs.empty() && inner->pairs.empty()) return r;

    uint64_t capacity = outer->pairs.count + inner->pairs.count;
    auto* pairs = static_cast<Pcp_Path_Pair*>(allocator->allocate(sizeof(Pcp_Path_Pair) * capacity,
                                                                   alignof(Pcp_Path_Pair)));
    const bool large = outer->pairs.count >= INDEX_FROM_PAIRS || inner->pairs.count >= INDEX_FROM_PAIRS;
    const Pair_Index outer_sources = large ? _index(outer, false) : Pair_Index{};
    const Pair_Index inner_targets = large ? _index(inner, true) : Pair_Index{};
    std::unordered_set<Path_Id> sources;  // of the pairs so far, when large
    uint64_t n = 0;
    auto add = [&](Path_Id source, Path_Id target) {
        pairs[n++] = {source, target};
        if (large) sources.insert(source);
    };
    for (const Pcp_Path_Pair& pair : inner->pairs) {
        if (pair.target == 0) {
            add(pair.source, 0);
            continue;
        }
        auto [mapped, ok] = _source_to_target(table, pool, outer, pair.target, large ? &outer_sources : nullptr);
        if (ok) add(pair.source, mapped);
    }
    for (const Pcp_Path_Pair& pair : outer->pairs) {
        auto [mapped, ok] = _target_to_source(table, pool, inner, pair.source, large ? &inner_targets : nullptr);
        if (!ok) continue;
        const Path_Id u = mapped;
        const bool present = large ? sources.count(u) != 0
                                   : std::any_of(pairs, pairs + n, [&](const Pcp_Path_Pair& q) { return q.source == u; });
        if (!present) add(u, pair.target);
    }
    r.pairs = {pairs, n};
    return r;
}

Pcp_Map_Function _pcp_make_layer_stack_map(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id source,
                                           Path_Id target, bool has_root_identity, double offset, double scale) {
    Sdf_Path_Table* table = stage->path_table;
    Token_Pool* pool = stage->token_pool;
    _check_pools(table, pool);
    Slice<Relocate> relocations = layer_stack != nullptr ? layer_stack->relocation_map : Slice<Relocate>{};
    uint64_t capacity = relocations.count + 2;
    auto* pairs = static_cast<Pcp_Path_Pair*>(
        stage->allocator->allocate(sizeof(Pcp_Path_Pair) * capacity, alignof(Pcp_Path_Pair)));
    uint64_t n = 0;
    if (source == PATH_ABSOLUTE_ROOT && target == PATH_ABSOLUTE_ROOT) {
        for (const Relocate& r : relocations) pairs[n++] = {r.source_path, r.target_path};
    } else {
        Path_Id s = sdf_path_strip_all_variant_selections(table, pool, source);
        Path_Id t = sdf_path_strip_all_variant_selections(table, pool, target);
        pairs[n++] = {s, t};
        for (const Relocate& r : relocations) {
            if (!sdf_path_has_prefix(table, r.source_path, s)) continue;
            auto [e, ok] = sdf_path_replace_prefix(table, pool, r.source_path, s, t);
            if (!ok) continue;
            Path_Id rt = r.target_path;
            if (rt != 0 && sdf_path_has_prefix(table, rt, s)) {
                auto [moved, moved_ok] = sdf_path_replace_prefix(table, pool, rt, s, t);
                if (moved_ok) rt = moved;
            }
            // Room: one pair per relocation plus one more per moved source
            // can exceed the first estimate; grow in that case.
            if (n + 2 > capacity) {
                uint64_t grown = capacity * 2 + 2;
                auto* more = static_cast<Pcp_Path_Pair*>(
                    stage->allocator->allocate(sizeof(Pcp_Path_Pair) * grown, alignof(Pcp_Path_Pair)));
                std::copy(pairs, pairs + n, more);
                pairs = more;
                capacity = grown;
            }
            pairs[n++] = {r.source_path, rt};
            if (e != r.source_path) pairs[n++] = {e, rt};
        }
    }
    Pcp_Map_Function m;
    m.pairs = {n ? pairs : nullptr, n};
    m.has_root_identity = has_root_identity;
    m.offset = offset;
    m.scale = scale;
    return m;
}

Path_Id _pcp_apply_layer_stack_relocates(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id path) {
    if (layer_stack == nullptr || layer_stack->relocation_map.empty() || path == 0) return path;
    Sdf_Path_Table* table = stage->path_table;
    const Relocate* chosen = nullptr;
    if (layer_stack->relocation_index != nullptr) {
        // Sources are unique: the deepest one is the first ancestor found.
        for (Path_Id a = path; a != 0 && chosen == nullptr; a = sdf_path_get_parent(table, a)) {
            auto it = layer_stack->relocation_index->find(a);
            if (it != layer_stack->relocation_index->end()) chosen = &layer_stack->relocation_map[it->second];
        }
    }
    uint16_t chosen_depth = 0;
    for (const Relocate& r : layer_stack->relocation_index != nullptr ? Slice<Relocate>{} : layer_stack->relocation_map) {
        if (!sdf_path_has_prefix(table, path, r.source_path)) continue;
        uint16_t d = _depth(table, r.source_path);
        if (chosen == nullptr || d > chosen_depth) {
            chosen = &r;
            chosen_depth = d;
        }
    }
    if (chosen == nullptr) return path;
    if (chosen->target_path == 0) return 0;
    auto [moved, ok] = sdf_path_replace_prefix(table, stage->token_pool, path, chosen->source_path,
                                               chosen->target_path);
    return ok ? moved : path;
}

}  // namespace usd
