// Composition of a stage: layer stacks with their sublayers and relocations,
// the prim index of each prim (sites and nodes), prim metadata, instancing key
// and child order, and the population of prims and properties.
//
// Sections:
//   [LAYER STACKS]   sublayer walk, relocation validation and closure
//   [PRIM INDEX]     sites derived from the parent, site expansion, local nodes
//   [PRIM METADATA]  resolved fields, flags, instancing key, child order, name order
//   [POPULATION]     prims (explicit stack, mask, co-recursion check), properties,
//                    target and connection paths

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "common/assert.h"
#include "common/hash.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace usd {

namespace {

// The decoded value of a field of a spec; false when absent or undecodable.
bool _spec_field(Sdf_Layer* layer, const Sdf_Spec& spec, Token_Id field, Sdf_Value* out) {
    auto [rep, has] = sdf_spec_get_field_rep(layer, spec, field);
    if (!has) return false;
    // A field that is present but can't be decoded counts as absent, so a caller falls back to a
    // weaker opinion or a default. The output is written only on success; after a failed call it
    // still holds whatever the previous call left there.
    auto [value, ok] = sdf_layer_unpack_value_rep(layer, rep);
    if (!ok) return false;
    *out = value;
    return true;
}

bool _spec_field(Sdf_Layer* layer, const Sdf_Spec& spec, Well_Known_Token field, Sdf_Value* out) {
    return _spec_field(layer, spec, token_id(field), out);
}

// Index of the layer's spec at `path` in its spec array.
std::pair<uint32_t, bool> _spec_index(Sdf_Layer* layer, Path_Id path) {
    // Path 0 stands for no path, and a layer may have no index at all. The position found is also
    // checked against the spec count, so callers can index the spec array with it directly.
    if (path == 0 || layer == nullptr || layer->spec_index == nullptr) return {0, false};
    auto it = layer->spec_index->find(path);
    if (it == layer->spec_index->end() || it->second >= layer->specs.count) return {0, false};
    return {it->second, true};
}

// Copies a working vector into memory of the given allocator. Results are built in temp memory and
// pass through here to the stage allocator before the temp scope ends; storing the vector's own
// data pointer in a record would leave it dangling.
template <typename T>
Slice<T> _clone(const std::pmr::vector<T>& v, std::pmr::memory_resource* allocator) {
    return slice_clone(v.data(), v.size(), allocator);
}

// Relocation sources and targets are accepted only without variant selections, so a site path has
// to lose its selections before it can be compared with them.
Path_Id _strip(Usd_Stage* stage, Path_Id path) {
    return sdf_path_strip_all_variant_selections(stage->path_table, stage->token_pool, path);
}

}  // namespace

// ===========================================================================
// [LAYER STACKS]

namespace {

// One open layer of the sublayer walk. The offset and scale are already composed from the root
// down to this layer, and `next` is the sublayer to visit when the walk returns here. `offsets`
// runs parallel to `sublayers` but may be shorter.
struct _Sublayer_Frame {
    Sdf_Layer* layer = nullptr;
    double offset = 0.0;
    double scale = 1.0;
    Slice<Token_Id> sublayers;
    Slice<Layer_Offset> offsets;
    uint64_t next = 0;
};

_Sublayer_Frame _sublayer_frame(Sdf_Layer* layer, double offset, double scale) {
    _Sublayer_Frame f;
    f.layer = layer;
    f.offset = offset;
    f.scale = scale;
    auto [spec, found] = sdf_layer_get_spec(layer, PATH_ABSOLUTE_ROOT);
    // A layer without a root spec, or without a usable sublayer list, gives a frame with zero
    // sublayers, which the walk pops on its next turn.
    if (!found) return f;
    Sdf_Value v;
    if (_spec_field(layer, spec, Well_Known_Token::Sub_Layers, &v) && v.tag == Sdf_Value_Tag::Token_Array &&
        v.token_array.count > 0) {
        f.sublayers = v.token_array;
        if (_spec_field(layer, spec, Well_Known_Token::Sub_Layer_Offsets, &v) &&
            v.tag == Sdf_Value_Tag::Layer_Offset_Array)
            f.offsets = v.layer_offset_array;
    }
    return f;
}

// Appends the root and, depth first, its sublayers. The walk keeps its own
// stack of open layers; the layers on it are the current path from the root
// (a layer met again on that path is a cycle and is cut).
void _pcp_collect_sublayers(Usd_Stage* stage, Sdf_Layer* root, std::pmr::vector<Pcp_Layer_Stack_Entry>* out) {
    // This memory belongs to the temp scope that pcp_build_layer_stack holds open around the call.
    std::pmr::memory_resource* temp = common::temp_allocator();
    std::pmr::vector<_Sublayer_Frame> frames(temp);
    std::pmr::unordered_set<Sdf_Layer*> visiting(temp);
    frames.reserve(8);
    // The root comes first with the identity offset. Each sublayer is appended before its own
    // sublayers are visited, so the list runs from strongest to weakest: a root with sublayers A
    // and B, where A has C, gives root, A, C, B.
    out->push_back({root, 0.0, 1.0});
    visiting.insert(root);
    frames.push_back(_sublayer_frame(root, 0.0, 1.0));

    while (!frames.empty()) {
        _Sublayer_Frame& top = frames.back();
        if (top.next >= top.sublayers.count) {
            // Leaving the layer takes it off the current path. Another branch may then include it
            // again and gets a second entry with its own offset; only a layer that includes
            // itself, directly or through others, is cut.
            visiting.erase(top.layer);
            frames.pop_back();
            continue;
        }
        // The position advances before any of the early exits below, so a sublayer that is skipped
        // or fails isn't tried again. `top` must not be used after the push at the end of the
        // body, which can move the frames.
        uint64_t k = top.next++;
        Sdf_Layer* layer = top.layer;
        const double offset = top.offset;
        const double scale = top.scale;
        std::string_view asset = token_to_string(stage->token_pool, top.sublayers[k]);
        if (asset.empty()) continue;

        double sub_offset = 0.0;
        double sub_scale = 1.0;
        if (k < top.offsets.count) {
            // A scale that is zero, negative or not a number voids the whole offset entry. The
            // sublayer still joins the stack, with offset 0 and scale 1 relative to its parent.
            if (top.offsets[k].scale > 0.0) {
                sub_offset = top.offsets[k].offset;
                sub_scale = top.offsets[k].scale;
            } else {
                _stage_record_error(stage, Usd_Stage_Error_Kind::Sublayer_Offset_Scale, PATH_ABSOLUTE_ROOT,
                                    PATH_ABSOLUTE_ROOT, layer->identifier, USD_MSG_SUBLAYER_OFFSET_SCALE, "sublayer",
                                    asset);
            }
        }
        // A stack that would exceed its cap leaves the rest out, as if those
        // sublayers could not be read.
        if (out->size() >= PCP_LAYER_STACK_MAX_ENTRIES) {
            _stage_record_error(stage, Usd_Stage_Error_Kind::Sublayer_Unreadable, PATH_ABSOLUTE_ROOT,
                                PATH_ABSOLUTE_ROOT, layer->identifier, asset, "sublayer", asset);
            continue;
        }
        // The cap is tested before this call, so sublayers beyond it are reported without being
        // opened. The including layer is passed along with the asset name.
        auto [sub, opened] = layer_registry_get_or_open(&stage->registry, layer, asset);
        if (!opened || sub == nullptr) {
            _stage_record_unreadable(stage, Usd_Stage_Error_Kind::Sublayer_Unreadable, PATH_ABSOLUTE_ROOT,
                                     PATH_ABSOLUTE_ROOT, layer, "sublayer", asset);
            continue;
        }
        if (visiting.count(sub) != 0) {
            _stage_record_error(stage, Usd_Stage_Error_Kind::Sublayer_Cycle, PATH_ABSOLUTE_ROOT, PATH_ABSOLUTE_ROOT,
                                sub->identifier, USD_MSG_SUBLAYER_CYCLE, "sublayer", asset);
            continue;
        }
        // A product and a sum, in that order (never fused).
        const double moved = scale * sub_offset;
        // Maps a time of the sublayer through its parent to the root. With a parent at offset 10
        // and scale 2 and a sublayer at offset 5 and scale 3, time t becomes 2 * (3t + 5) + 10, so
        // the composed offset is 20 and the scale 6.
        const double composed_offset = offset + moved;
        const double composed_scale = scale * sub_scale;
        out->push_back({sub, composed_offset, composed_scale});
        visiting.insert(sub);
        frames.push_back(_sublayer_frame(sub, composed_offset, composed_scale));
    }
}

// Working state shared by the checks of one layer stack. Both maps hold positions in `accepted`;
// since pairs are accepted strongest first, a lower position means a stronger pair.
struct _Relocate_Check {
    Usd_Stage* stage;
    std::pmr::vector<Relocate>* accepted;
    std::pmr::unordered_map<Path_Id, uint32_t>* by_source;
    std::pmr::unordered_map<Path_Id, uint32_t>* by_target;
};

// Either appends the pair to the accepted list, drops it silently as a repeat, or records one
// error and drops it. `spec_path` is where the pair was authored and serves only the error report.
void _pcp_check_relocate(_Relocate_Check& c, Sdf_Layer* layer, Path_Id spec_path, Relocate pair) {
    Usd_Stage* stage = c.stage;
    Sdf_Path_Table* table = stage->path_table;
    auto fail = [&](Path_Id site, std::string_view message) {
        _stage_record_error(stage, Usd_Stage_Error_Kind::Relocate_Invalid, spec_path, site, layer->identifier,
                            message, "relocate");
    };
    const Path_Id source = pair.source_path;
    const Path_Id target = pair.target_path;
    Sdf_Path_Node s = sdf_path_get_node(table, source);
    if (source == 0 || s.kind != Sdf_Path_Node_Kind::Prim) return fail(source, USD_MSG_RELOCATE_SOURCE_NOT_PRIM);
    // A source needs a depth of at least 2 while a target needs only 1, so a prim can be moved to
    // the top level but not away from it.
    if (s.depth < 2 || (s.flags & SDF_PATH_FLAG_VARIANT_SELECTION) != 0)
        return fail(source, USD_MSG_RELOCATE_SOURCE_ROOT);
    // A target of 0 means the source is removed and appears nowhere else, so there is no target to
    // check. Such pairs also stay out of the target map, which lets several sources be removed
    // without conflicting.
    if (target != 0) {
        Sdf_Path_Node t = sdf_path_get_node(table, target);
        if (t.kind != Sdf_Path_Node_Kind::Prim) return fail(target, USD_MSG_RELOCATE_TARGET_NOT_PRIM);
        if (t.depth < 1 || (t.flags & SDF_PATH_FLAG_VARIANT_SELECTION) != 0)
            return fail(target, USD_MSG_RELOCATE_TARGET_INVALID);
        // Neither path may contain the other. Moving /A/B to /A/B/C would place the prim below
        // itself, and moving it to /A would put it over its own parent.
        if (target == source || sdf_path_has_prefix(table, source, target) ||
            sdf_path_has_prefix(table, target, source))
            return fail(source, USD_MSG_RELOCATE_TARGET_NESTED);
    }
    // The first accepted pair that shares the source or the target decides.
    auto a = c.by_source->find(source);
    auto b = target != 0 ? c.by_target->find(target) : c.by_target->end();
    // With /A/X to /A/Y accepted at 0 and /A/P to /A/Q at 1, a new pair /A/P to /A/Y matches
    // position 1 by source and 0 by target. The lower position decides, so a target conflict is
    // reported.
    bool has_a = a != c.by_source->end();
    bool has_b = b != c.by_target->end();
    if (has_a && (!has_b || a->second <= b->second)) {
        // The same source with the same target is a harmless repeat, for instance from a weaker
        // layer, and isn't an error.
        if ((*c.accepted)[a->second].target_path == target) return;
        return fail(source, USD_MSG_RELOCATE_CONFLICT_SOURCE);
    }
    if (has_b) return fail(target, USD_MSG_RELOCATE_CONFLICT_TARGET);
    uint32_t index = static_cast<uint32_t>(c.accepted->size());
    c.accepted->push_back(pair);
    c.by_source->emplace(source, index);
    if (target != 0) c.by_target->emplace(target, index);
}

// Reads, validates and accepts the relocations of the stack's layers,
// strongest first, so the strongest opinion for a source is the one kept.
void _pcp_collect_and_validate_layer_stack_relocates(Usd_Stage* stage,
                                                     const std::pmr::vector<Pcp_Layer_Stack_Entry>& layers,
                                                     std::pmr::vector<Relocate>* accepted) {
    std::pmr::memory_resource* temp = common::temp_allocator();
    std::pmr::unordered_map<Path_Id, uint32_t> by_source(temp);
    std::pmr::unordered_map<Path_Id, uint32_t> by_target(temp);
    // A layer reached along several sublayer paths holds the same pairs each
    // time; its specs are scanned once.
    std::pmr::unordered_set<Sdf_Layer*> scanned(temp);
    _Relocate_Check check{stage, accepted, &by_source, &by_target};
    for (const Pcp_Layer_Stack_Entry& entry : layers) {
        Sdf_Layer* layer = entry.layer;
        if (!scanned.insert(layer).second) continue;
        // Relocations can be authored on any prim, not only on the layer's root, so every spec is
        // looked at.
        for (uint64_t i = 0; i < layer->specs.count; ++i) {
            const Sdf_Spec& spec = layer->specs[i];
            Sdf_Value v;
            bool found = false;
            // On the root spec the layer-wide field is preferred, and the per-prim field is read
            // only when the first is absent or can't be decoded.
            if (spec.path == PATH_ABSOLUTE_ROOT)
                found = _spec_field(layer, spec, Well_Known_Token::Layer_Relocates, &v) ||
                        _spec_field(layer, spec, Well_Known_Token::Relocates, &v);
            else
                found = _spec_field(layer, spec, Well_Known_Token::Relocates, &v);
            if (!found || v.tag != Sdf_Value_Tag::Relocate_Array || v.relocate_array.count == 0) continue;
            for (const Relocate& pair : v.relocate_array) _pcp_check_relocate(check, layer, spec.path, pair);
        }
    }
}

// Relocations plus the entries that state a relocation authored in already
// relocated namespace in terms of the namespace before relocation: for every
// entry i with a target and every other entry j whose source lies at or under
// that target, in (i, j) order and visiting derived entries too, the source of
// j moved back from i's target to i's source, unless some entry has that source
// already. Entries are indexed by every ancestor of their source, so each i
// visits only the entries below its target.
std::pmr::vector<Relocate> _pcp_close_relocation_map(Usd_Stage* stage, const std::pmr::vector<Relocate>& relocates) {
    std::pmr::memory_resource* temp = common::temp_allocator();
    // The authored pairs come first and in order; derived entries are appended behind them.
    // Positions therefore stay valid while the map grows.
    std::pmr::vector<Relocate> map(relocates.begin(), relocates.end(), temp);
    std::pmr::unordered_set<Path_Id> sources(temp);
    std::pmr::unordered_map<Path_Id, std::pmr::vector<uint32_t>> below(temp);
    // Files entry j under its source and each ancestor of it below the root. A source /A/C/D is
    // filed under /A/C/D, /A/C and /A, so one lookup of a target finds the entries at or under it.
    auto index_entry = [&](uint32_t j) {
        for (Path_Id a = map[j].source_path; a != 0 && a != PATH_ABSOLUTE_ROOT;
             a = sdf_path_get_parent(stage->path_table, a))
            below[a].push_back(j);  // the map hands its allocator to the lists
    };
    // All authored sources are registered before anything is derived, so a derived entry can't
    // take the place of an authored one.
    for (uint32_t j = 0; j < map.size(); ++j) {
        sources.insert(map[j].source_path);
        index_entry(j);
    }
    // Example: entry 0 moves /A/B to /A/C and entry 1 moves /A/C/D to /A/E. For i = 0 the list of
    // /A/C holds entry 1; its source moved back is /A/B/D, so /A/B/D to /A/E is added. The size is
    // read again on each turn because derived entries are visited as well.
    for (size_t i = 0; i < map.size(); ++i) {
        // A copy, as is `rj` below: appending to the map can reallocate it and would invalidate a
        // reference.
        const Relocate ri = map[i];
        if (ri.target_path == 0) continue;
        auto it = below.find(ri.target_path);
        if (it == below.end()) continue;
        // Element references survive rehashing; the list may grow meanwhile.
        std::pmr::vector<uint32_t>* list = &it->second;
        // The size is read again here too, because a derived source that lies under the same
        // target is appended to this very list.
        for (size_t k = 0; k < list->size(); ++k) {
            const uint32_t j = (*list)[k];
            if (j == i) continue;
            const Relocate rj = map[j];
            auto [p, ok] = sdf_path_replace_prefix(stage->path_table, stage->token_pool, rj.source_path,
                                                   ri.target_path, ri.source_path);
            // The first entry for a source stays. This keeps sources unique in the map, which the
            // index from source to position in pcp_build_layer_stack relies on.
            if (!ok || sources.count(p) != 0) continue;
            map.push_back({p, rj.target_path});
            sources.insert(p);
            index_entry(uint32_t(map.size() - 1));
        }
    }
    return map;
}

}  // namespace

// Returns the one layer stack of this root layer, building it on first use. Later calls return the
// same pointer, so stacks can be compared by address, as the instancing and co-recursion checks
// do. Errors in sublayers and relocations are recorded by the first call only, because a cache hit
// returns before the walk.
Pcp_Layer_Stack* pcp_build_layer_stack(Usd_Stage* stage, Sdf_Layer* root_layer) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(root_layer != nullptr, "Sdf_Layer pointer is nil");
    auto hit = stage->layer_stack_cache.find(root_layer);
    if (hit != stage->layer_stack_cache.end()) return hit->second;

    // The working lists and maps live in this scope and end with the function. Whatever the stack
    // keeps is cloned into the stage allocator or created there.
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    std::pmr::vector<Pcp_Layer_Stack_Entry> layers(temp);
    layers.reserve(8);
    _pcp_collect_sublayers(stage, root_layer, &layers);
    std::pmr::vector<Relocate> relocates(temp);
    relocates.reserve(8);
    _pcp_collect_and_validate_layer_stack_relocates(stage, layers, &relocates);

    std::pmr::polymorphic_allocator<> a(stage->allocator);
    auto* stack = a.new_object<Pcp_Layer_Stack>();
    stack->root_layer = root_layer;
    stack->layers = _clone(layers, stage->allocator);
    // Without relocations the related fields keep their defaults, and child composition skips the
    // stack as soon as it sees the empty list.
    if (!relocates.empty()) {
        stack->relocates = _clone(relocates, stage->allocator);
        // Both forms are kept. `relocates` holds the accepted pairs and drives the edits to child
        // names; `relocation_map` adds the derived entries and has the index by source.
        stack->relocation_map = _clone(_pcp_close_relocation_map(stage, relocates), stage->allocator);
        auto* index = a.new_object<std::pmr::unordered_map<Path_Id, uint32_t>>();
        index->reserve(stack->relocation_map.count);
        for (uint32_t k = 0; k < stack->relocation_map.count; ++k)
            index->emplace(stack->relocation_map[k].source_path, k);
        stack->relocation_index = index;

        // Lists the pairs that affect the children of each parent. /A/B to /C/D is filed under /A,
        // which loses a child, and under /C, which gains one. The values are positions in
        // `relocates`, not in the closed map.
        std::pmr::unordered_map<Path_Id, std::pmr::vector<uint32_t>> by_parent(temp);
        for (uint32_t k = 0; k < stack->relocates.count; ++k) {
            const Relocate& r = stack->relocates[k];
            Path_Id source_parent = sdf_path_get_parent(stage->path_table, r.source_path);
            by_parent[source_parent].push_back(k);
            if (r.target_path == 0) continue;
            Path_Id target_parent = sdf_path_get_parent(stage->path_table, r.target_path);
            // A rename under one parent, such as /A/B to /A/E, is filed once; a second entry would
            // make child composition apply it twice.
            if (target_parent != source_parent) by_parent[target_parent].push_back(k);
        }
        auto* parents = a.new_object<std::pmr::unordered_map<Path_Id, Slice<uint32_t>>>();
        parents->reserve(by_parent.size());
        for (auto& [parent, list] : by_parent) parents->emplace(parent, _clone(list, stage->allocator));
        stack->relocates_by_parent = parents;
    }
    stage->layer_stack_cache.emplace(root_layer, stack);
    return stack;
}

// ===========================================================================
// [PRIM INDEX]

// Building the index and expanding arcs: pcp_prim_index.cpp and pcp_arcs.cpp.

void _pcp_append_local_nodes_and_selections(Usd_Stage* stage, const Pcp_Site& site, Pcp_Node_List* out_nodes,
                                            Pcp_Selection_List* selections) {
    (void)stage;
    // Emits one node per layer that has a spec at the site's path, in stack order, so the nodes of
    // a site run from strongest to weakest. Layers without such a spec leave no trace.
    for (const Pcp_Layer_Stack_Entry& entry : site.layer_stack->layers) {
        auto [index, found] = _spec_index(entry.layer, site.path);
        if (!found) continue;
        Pcp_Node node;
        node.layer = entry.layer;
        node.layer_stack = site.layer_stack;
        node.path = site.path;
        node.spec_index = index;
        node.arc = site.arc;
        node.map = site.map;
        const double moved = site.scale * entry.offset;
        // The layer's offset is nested inside the site's. A site at offset 4 and scale 0.5 with a
        // layer at offset 10 and scale 2 gives 4 + 0.5 * 10 = 9 and a scale of 1.
        node.offset = site.offset + moved;
        node.scale = site.scale * entry.scale;
        node.origin_depth = site.origin_depth;
        node.strength = site.strength;
        node.implied = site.implied;
        out_nodes->push_back(node);
    }
    // Second pass over the same layers, for variant selections. The first selection for a set
    // wins: entries already in the list on entry are kept, then the strongest layer decides.
    for (const Pcp_Layer_Stack_Entry& entry : site.layer_stack->layers) {
        auto [index, found] = _spec_index(entry.layer, site.path);
        if (!found) continue;
        Sdf_Value v;
        if (!_spec_field(entry.layer, entry.layer->specs[index], Well_Known_Token::Variant_Selection, &v) ||
            v.tag != Sdf_Value_Tag::Variant_Selection_Array)
            continue;
        for (const Variant_Selection_Entry& e : v.variant_selection_array) {
            // An entry with no set or no selection is passed over and doesn't block the set, so a
            // weaker layer can still choose.
            if (e.variant_set == 0 || e.variant_selection == 0) continue;
            bool known = std::any_of(selections->begin(), selections->end(),
                                     [&](const Variant_Selection_Entry& s) { return s.variant_set == e.variant_set; });
            if (!known) selections->push_back(e);
        }
    }
}

// ===========================================================================
// [PRIM METADATA]

namespace {

// Names in list order with a position map, so membership, replacement and
// removal are hash lookups. Removed names leave a 0 behind.
struct _Name_List {
    // Every listed name has its position in `at`, and every position recorded there holds that
    // name. Each method below has to keep the two in step.
    std::pmr::vector<Token_Id> names;
    std::pmr::unordered_map<Token_Id, size_t> at;

    explicit _Name_List(std::pmr::memory_resource* a) : names(a), at(a) {}
    bool has(Token_Id name) const { return at.count(name) != 0; }
    void append(Token_Id name) {
        // A repeated name keeps its first position, so merging several lists adds only the names
        // that are new.
        if (name == 0 || has(name)) return;
        at.emplace(name, names.size());
        names.push_back(name);
    }
    void remove(Token_Id name) {
        auto it = at.find(name);
        if (it == at.end()) return;
        // The slot is blanked rather than erased, since closing the gap would shift later names
        // and make their recorded positions wrong. Readers of `names` have to skip 0.
        names[it->second] = 0;
        at.erase(it);
    }
    // Replaces `from` in place by `to`; false when `from` is not listed.
    bool replace(Token_Id from, Token_Id to) {
        auto it = at.find(from);
        if (it == at.end()) return false;
        size_t pos = it->second;
        at.erase(it);
        // Tested after `from` has been taken out, so replacing a name by itself just puts it back.
        // If `to` is already listed elsewhere it keeps that place, and the slot of `from` becomes
        // a hole.
        if (has(to)) {
            names[pos] = 0;
            return true;
        }
        names[pos] = to;
        at.emplace(to, pos);
        return true;
    }
    void reorder(Slice<Token_Id> order) {
        if (order.empty()) return;
        // Holes have to go first: the reorder below treats 0 like any other name and would carry
        // it along. Afterwards all positions have changed, so the map is rebuilt from scratch.
        std::erase(names, Token_Id(0));
        _pcp_apply_reorder_in_place(&names, order);
        at.clear();
        for (size_t i = 0; i < names.size(); ++i) at.emplace(names[i], i);
    }
};

// The spec index is used without a check, so callers have to validate it first. A missing field,
// or one of another type, reads as an empty list.
Slice<Token_Id> _token_array(Sdf_Layer* layer, uint32_t spec_index, Well_Known_Token field) {
    Sdf_Value v;
    if (!_spec_field(layer, layer->specs[spec_index], field, &v) || v.tag != Sdf_Value_Tag::Token_Array) return {};
    return v.token_array;
}

// Compares by text, because the candidates are given as strings and not as tokens. Token 0,
// meaning nothing was authored, matches none of them.
bool _is_one_of(Token_Pool* pool, Token_Id token, std::initializer_list<std::string_view> texts) {
    if (token == 0) return false;
    std::string_view t = token_to_string(pool, token);
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view x) { return x == t; });
}

// Exact opposite of _is_arc_site further down. A local site of some other layer stack isn't
// root-local, since it was reached through an arc.
bool _is_root_local(const Usd_Stage* stage, const Pcp_Site& site) {
    return site.arc == Pcp_Arc_Type::Local && site.layer_stack == stage->root_layer_stack;
}

}  // namespace

void _pcp_apply_reorder_in_place(std::pmr::vector<Token_Id>* names, Slice<Token_Id> order) {
    // Names found in the order come first, in that order, and the rest follow in their old
    // sequence. For a, b, c, d and the order d, x, b the result is d, b, a, c; x isn't present and
    // is ignored.
    if (names->size() < 2 || order.empty()) return;
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    std::pmr::unordered_set<Token_Id> present(names->begin(), names->end(), names->size(), temp);
    std::pmr::unordered_set<Token_Id> placed(temp);
    std::pmr::vector<Token_Id> out(temp);
    out.reserve(names->size());
    for (Token_Id name : order)
        if (present.count(name) != 0 && placed.insert(name).second) out.push_back(name);
    for (Token_Id name : *names)
        if (placed.count(name) == 0) out.push_back(name);
    // The result is no longer than the input, so it fits the vector's present capacity and nothing
    // is allocated for the caller's vector while the nested temp scope is open.
    names->assign(out.begin(), out.end());
}

// Orders names as a person would: digit runs by numeric value, letters without regard to case, and
// an underscore ahead of letters and digits. Case and leading zeros count only as a last
// tie-break, so two different names don't compare as equal and the order of a sorted list is fully
// determined.
bool pcp_name_less(std::string_view A, std::string_view B) {
    if (A == B) return false;
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto alpha = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    size_t p = 0;
    while (p < A.size() && p < B.size() && A[p] == B[p]) ++p;
    // The common prefix is skipped. From here each name has its own position, because runs such as
    // 007 and 7 are equal in value but differ in length.
    size_t i = p;
    size_t j = p;
    while (i < A.size() && j < B.size()) {
        const unsigned char a = static_cast<unsigned char>(A[i]);
        const unsigned char b = static_cast<unsigned char>(B[j]);
        if (a < 0x80 && b < 0x80 && ((a ^ b) & ~0x20u) != 0 && a >= 0x40 && b >= 0x40) {
            // Folds case and puts the underscore first with one computation: '_' gives 4, 'A' and
            // 'a' both give 6, and 'b' gives 7.
            return (a + 5) % 32 < (b + 5) % 32;
        }
        if (digit(a) && digit(b)) {
            // The prefix may have ended inside a number, so each run is widened backwards as well
            // as forwards. For a12 and a13 the names differ at the last digit, yet 12 and 13 are
            // compared whole.
            size_t sa = i, ea = i, sb = j, eb = j;
            while (sa > 0 && digit(static_cast<unsigned char>(A[sa - 1]))) --sa;
            while (ea < A.size() && digit(static_cast<unsigned char>(A[ea]))) ++ea;
            while (sb > 0 && digit(static_cast<unsigned char>(B[sb - 1]))) --sb;
            while (eb < B.size() && digit(static_cast<unsigned char>(B[eb]))) ++eb;
            while (sa < ea && A[sa] == '0') ++sa;
            while (sb < eb && B[sb] == '0') ++sb;
            // With leading zeros removed, the longer run is the larger number. For a2 and a10 the
            // lengths are 1 and 2, so a2 comes first. This works for runs of any length, as
            // nothing is converted to an integer.
            if (ea - sa != eb - sb) return ea - sa < eb - sb;
            for (size_t k = 0; k < ea - sa; ++k)
                if (A[sa + k] != B[sb + k]) return A[sa + k] < B[sb + k];
            i = ea;
            j = eb;
        } else if (digit(a) != digit(b)) {
            // At the very start no preceding character can show whether a number is in progress,
            // so the underscore goes first and the rest is decided by byte value.
            if (i == 0) {
                if (a == '_') return true;
                if (b == '_') return false;
                return a < b;
            }
            // If the shared part ends in a digit, the name whose next character is also a digit
            // has the larger number. In a1b and a12 the values are 1 and 12, so a1b comes first.
            if (digit(static_cast<unsigned char>(A[i - 1]))) return digit(b);
            if (a == '_') return true;
            if (b == '_') return false;
            // Outside a number a digit precedes anything but an underscore, so a1 comes before ab.
            return digit(a);
        } else if (alpha(a) && alpha(b) && (a | 0x20) == (b | 0x20)) {
            ++i;
            ++j;
        } else {
            if (a == '_') return true;
            if (b == '_') return false;
            return a < b;
        }
        while (i < A.size() && j < B.size() && A[i] == B[j]) {
            ++i;
            ++j;
        }
    }
    // One name ran out while everything so far was equivalent. The shorter one comes first, even
    // if case differs: ab precedes ABc.
    if (i < A.size()) return false;
    if (j < B.size()) return true;
    // Same but for case or leading zeros: the first differing byte decides.
    if (p < B.size() && B[p] == '0') return true;
    // Fewer leading zeros come first: a7 precedes a007, because the first differing byte of the
    // latter is a zero.
    if (p < A.size() && A[p] == '0') return false;
    // Only case can still differ here, and upper case has the lower byte value, so Ab precedes aB.
    unsigned char a = p < A.size() ? static_cast<unsigned char>(A[p]) : 0;
    unsigned char b = p < B.size() ? static_cast<unsigned char>(B[p]) : 0;
    return a < b;
}

void _pcp_compute_ordered_prim_children(Usd_Stage* stage, Usd_Prim_Record* record) {
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    Sdf_Path_Table* table = stage->path_table;
    // Accumulates names from the weakest site to the strongest. A weaker site thus sets the
    // initial positions, and stronger sites add names and have the last word on order.
    _Name_List list(temp);
    std::pmr::vector<Token_Id> removed(temp);
    std::pmr::unordered_set<Token_Id> removed_set(temp);
    std::pmr::vector<Token_Id> moved_in(temp);

    for (uint64_t s = record->sites.count; s-- > 0;) {
        const Pcp_Site& site = record->sites[s];
        // An instance takes no children from its own local opinions. The instancing key leaves out
        // the same sites, so two prims with equal keys don't differ in children because of them.
        if (record->is_instance && _is_root_local(stage, site)) continue;
        Pcp_Layer_Stack* stack = site.layer_stack;
        if (stack == nullptr) continue;
        // An inert site adds no names of its own, but the relocations of its layer stack still
        // apply to the names gathered so far.
        if (!site.inert) {
            for (uint64_t l = stack->layers.count; l-- > 0;) {
                Sdf_Layer* layer = stack->layers[l].layer;
                auto [index, found] = _spec_index(layer, site.path);
                if (!found) continue;
                for (Token_Id name : _token_array(layer, index, Well_Known_Token::Prim_Children)) list.append(name);
                // Applied right after this layer's names. With a, b from a weaker layer, then c, a
                // with the order c from a stronger one, the list goes from a, b, c to c, a, b.
                list.reorder(_token_array(layer, index, Well_Known_Token::Prim_Order));
            }
        }
        if (stack->relocates.empty()) continue;
        // The relocations are filed by parent path without variant selections, so the site path is
        // brought to that form for the lookup.
        Path_Id p = _strip(stage, site.path);
        moved_in.clear();
        // Only the entries with a source or target among p's children act here.
        Slice<uint32_t> entries;
        std::pmr::vector<uint32_t> all(temp);
        if (stack->relocates_by_parent != nullptr) {
            auto it = stack->relocates_by_parent->find(p);
            if (it != stack->relocates_by_parent->end()) entries = it->second;
        } else {
            for (uint32_t k = 0; k < stack->relocates.count; ++k) all.push_back(k);
            entries = {all.data(), all.size()};
        }
        for (uint32_t entry : entries) {
            const Relocate& r = stack->relocates[entry];
            Sdf_Path_Node source = sdf_path_get_node(table, r.source_path);
            Path_Id target_parent = r.target_path != 0 ? sdf_path_get_node(table, r.target_path).parent : 0;
            Token_Id target_name = r.target_path != 0 ? sdf_path_get_name_token(table, r.target_path) : 0;
            if (source.parent == p) {
                Token_Id name = sdf_path_get_name_token(table, r.source_path);
                // Remembered across all sites. A name relocated away at one site is left out of
                // the final list even if another site lists it, and it is also reported in
                // `removed_children`.
                if (removed_set.insert(name).second) removed.push_back(name);
                if (target_parent == p && target_name != 0) {
                    // A rename under the same parent keeps the child's place in the list. If the
                    // old name isn't listed, there is no place to take over and the new name is
                    // treated like an arrival.
                    if (!list.replace(name, target_name)) moved_in.push_back(target_name);
                } else {
                    list.remove(name);
                }
            } else if (target_parent == p && target_name != 0) {
                moved_in.push_back(target_name);
            }
        }
        // Insertion sort: a name moves in front only when strictly less.
        for (size_t k = 1; k < moved_in.size(); ++k) {
            Token_Id x = moved_in[k];
            std::string_view xs = token_to_string(stage->token_pool, x);
            size_t m = k;
            while (m > 0 && pcp_name_less(xs, token_to_string(stage->token_pool, moved_in[m - 1]))) {
                moved_in[m] = moved_in[m - 1];
                --m;
            }
            moved_in[m] = x;
        }
        // A name that is already listed stays where it is.
        for (Token_Id name : moved_in) list.append(name);
    }

    std::pmr::vector<Token_Id> children(temp);
    std::pmr::unordered_set<Token_Id> seen(temp);
    children.reserve(list.names.size());
    // The last pass drops the holes and the names that were relocated away.
    for (Token_Id name : list.names)
        if (name != 0 && removed_set.count(name) == 0 && seen.insert(name).second) children.push_back(name);
    record->children = _clone(children, stage->allocator);
    record->removed_children = _clone(removed, stage->allocator);
}

void _pcp_resolve_prim_metadata(Usd_Stage* stage, Usd_Prim_Record* record, const Usd_Prim_Record* parent) {
    Token_Pool* pool = stage->token_pool;
    // The pseudo-root has no opinions to resolve. Its fixed values let the rules for defined,
    // abstract and model start from a known state at the top-level prims.
    if (record->path == PATH_ABSOLUTE_ROOT) {
        record->specifier = Specifier::Def;
        record->active = true;
        record->defined = true;
        record->abstract = false;
        record->is_model = true;
    } else {
        bool have_specifier = false;
        bool have_inherited_specifier = false;
        Specifier inherited = Specifier::Over;
        bool have_type = false, have_kind = false, have_active = false, have_instanceable = false;
        bool instanceable = false;
        record->specifier = Specifier::Over;
        // The nodes are read in strength order, and for each field the first usable opinion wins.
        // Each field has its own flag, so the type may come from one layer and the kind from
        // another.
        for (const Pcp_Node& node : record->nodes) {
            Sdf_Layer* layer = node.layer;
            if (layer == nullptr || node.spec_index >= layer->specs.count) continue;
            const Sdf_Spec& spec = layer->specs[node.spec_index];
            Sdf_Value v;
            // An `over` only adds opinions and says nothing about whether the prim is defined, so
            // the search goes on to weaker nodes until a `def` or `class` is found.
            if (!have_specifier && _spec_field(layer, spec, Well_Known_Token::Specifier, &v) &&
                v.tag == Sdf_Value_Tag::Specifier && v.specifier != Specifier::Over) {
                // A specifier that comes through an inherit arc is held back and used only if no
                // other node has one. Otherwise a prim that inherits from a class and references a
                // `def` would turn into a class, and so abstract, whenever the inherit is the
                // stronger arc.
                if (node.arc != Pcp_Arc_Type::Inherit) {
                    record->specifier = v.specifier;
                    have_specifier = true;
                } else if (!have_inherited_specifier) {
                    inherited = v.specifier;
                    have_inherited_specifier = true;
                }
            }
            if (!have_type && _spec_field(layer, spec, Well_Known_Token::Type_Name, &v) &&
                v.tag == Sdf_Value_Tag::Token && v.token != 0) {
                record->type_name = v.token;
                have_type = true;
            }
            if (!have_kind && _spec_field(layer, spec, Well_Known_Token::Kind, &v) && v.tag == Sdf_Value_Tag::Token &&
                v.token != 0) {
                record->kind = v.token;
                have_kind = true;
            }
            if (!have_active && _spec_field(layer, spec, Well_Known_Token::Active, &v) &&
                v.tag == Sdf_Value_Tag::Bool) {
                record->active = v.b;
                have_active = true;
            }
            if (!have_instanceable && _spec_field(layer, spec, Well_Known_Token::Instanceable, &v) &&
                v.tag == Sdf_Value_Tag::Bool) {
                instanceable = v.b;
                have_instanceable = true;
            }
        }
        if (!have_specifier && have_inherited_specifier) record->specifier = inherited;

        // A parent without a record counts as "/" for defined and abstract,
        // and prevents the model flag.
        const bool parent_is_root = parent == nullptr || parent->path == PATH_ABSOLUTE_ROOT;
        const bool def_or_class = record->specifier == Specifier::Def || record->specifier == Specifier::Class;
        record->has_arcs = std::any_of(record->sites.begin(), record->sites.end(),
                                       [](const Pcp_Site& s) { return s.arc != Pcp_Arc_Type::Local; });
        // Defined needs an unbroken chain: one `over` ancestor makes everything below it
        // undefined. Abstract works the other way, as one class ancestor is enough. Both read the
        // parent's resolved flags, so the parent has to be resolved first.
        record->defined = (parent_is_root || parent->defined) && def_or_class;
        record->abstract = (parent != nullptr && parent->abstract) || record->specifier == Specifier::Class;
        const bool model_kind = _is_one_of(pool, record->kind, {"group", "assembly", "component"});
        // Models form a connected tree from the root, and a component ends it. Under an assembly
        // /W a component /W/Car is a model, but a component /W/Car/Wheel isn't, because its parent
        // is a component.
        record->is_model =
            parent != nullptr && model_kind &&
            (parent->path == PATH_ABSOLUTE_ROOT ||
             (parent->is_model && _is_one_of(pool, parent->kind, {"group", "assembly"})));
        // Without an arc a prim has no composed source to share, so the instanceable flag alone
        // has no effect.
        record->is_instance = instanceable && record->has_arcs;
    }

    if (record->is_instance) {
        uint64_t h = common::FNV1A64_OFFSET;
        for (const Pcp_Site& s : record->sites) {
            // The local site carries the prim's own path, which would make every key different and
            // prevent all sharing.
            if (_is_root_local(stage, s)) continue;
            // The layer enters the hash by address, so a key is meaningful only within the running
            // process and must not be stored or compared across runs.
            h = common::fnv1a64_step(h, reinterpret_cast<uintptr_t>(s.layer_stack->root_layer));
            h = common::fnv1a64_step(h, uint64_t(s.path));
            h = common::fnv1a64_step(h, uint64_t(uint8_t(s.arc)));
            // Offsets are hashed by their bits: prims that reference the same asset with different
            // time offsets get different keys.
            h = common::fnv1a64_step(h, std::bit_cast<uint64_t>(s.offset));
            h = common::fnv1a64_step(h, std::bit_cast<uint64_t>(s.scale));
        }
        // Selections are part of the key, since the same sites with another variant compose to
        // different content. They are hashed in list order, so that order has to be repeatable.
        for (const Variant_Selection_Entry& e : record->variant_selections) {
            h = common::fnv1a64_step(h, uint64_t(e.variant_set));
            h = common::fnv1a64_step(h, uint64_t(e.variant_selection));
        }
        record->instance_key = h;
        // The first prim with a key becomes the prototype, and emplace leaves an existing entry
        // alone. If /A and then /B have the same key, both get /A as prototype and only /A is
        // added to the list.
        auto [it, inserted] = stage->instance_prototypes.emplace(h, record->path);
        if (inserted) stage->prototypes.push_back(record->path);
        record->prototype = it->second;
    }

    // Has to come last, because child composition reads `is_instance` to decide whether local
    // sites count.
    _pcp_compute_ordered_prim_children(stage, record);
}

// ===========================================================================
// [POPULATION]

namespace {

// Compares the layer stack by address, which works because the stage caches one stack per root
// layer.
struct _Site_Key {
    Pcp_Layer_Stack* layer_stack;
    Path_Id path;
    bool operator==(const _Site_Key&) const = default;
};
struct _Site_Key_Hash {
    size_t operator()(const _Site_Key& k) const noexcept {
        uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(k.layer_stack)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (uint64_t(k.path) * 0xC2B2AE3D27D4EB4Full));
    }
};
using _Site_Counts = std::pmr::unordered_map<_Site_Key, uint32_t, _Site_Key_Hash>;

// Sites that composition arcs brought in: every site that is not the local
// site of the root layer stack.
bool _is_arc_site(const Usd_Stage* stage, const Pcp_Site& s) {
    return s.arc != Pcp_Arc_Type::Local || s.layer_stack != stage->root_layer_stack;
}

bool _in_mask(Usd_Stage* stage, Path_Id path) {
    // An empty mask admits everything. Otherwise a path passes if it lies under a mask entry or
    // above one; the ancestors are needed for the walk to get down to the entry. The mask /A/B
    // admits /A, /A/B and /A/B/C, but not /A/D.
    if (stage->population_mask.empty() || path == PATH_ABSOLUTE_ROOT) return true;
    for (Path_Id m : stage->population_mask)
        if (sdf_path_has_prefix(stage->path_table, path, m) || sdf_path_has_prefix(stage->path_table, m, path))
            return true;
    return false;
}

// Refers to the record by index, since the stage's prim array grows during the walk and pointers
// into it wouldn't last.
struct _Walk_Frame {
    uint32_t record;
    uint64_t next_child;
    bool counted;  // its arc sites are in the ancestor set
};

}  // namespace

// Depth-first pre-order over composed child names with an explicit stack, so a
// hierarchy as deep as the path table allows costs heap, not call stack. The
// frames on the stack are the ancestors of the prim being composed; the arc
// sites of those ancestors are kept in a counted set, so the co-recursion test
// of a new prim is one lookup per arc site of its own.
void _stage_compose_and_populate_subtree(Usd_Stage* stage, Path_Id path, Path_Id parent_path) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    std::pmr::vector<_Walk_Frame> frames(temp);
    _Site_Counts ancestor_sites(temp);

    // Composes prim p under parent q and returns the index of its record, or -1 if p lies outside
    // the mask or already has a record. The caller doesn't descend in either of those cases.
    auto compose_one = [&](Path_Id p, Path_Id q) -> int64_t {
        if (!_in_mask(stage, p)) return -1;
        if (stage->prim_index.count(p) != 0) return -1;
        Usd_Prim_Record record = _pcp_build_prim_index(stage, p, q);
        // Example: /A references /B, and /B/C references /B again. Composing /A/C brings in the
        // site /B, which is already in the set because of /A, and going on would nest C inside C
        // without end.
        if (p != PATH_ABSOLUTE_ROOT && !ancestor_sites.empty()) {
            for (const Pcp_Site& s : record.sites) {
                if (!_is_arc_site(stage, s) || ancestor_sites.count({s.layer_stack, s.path}) == 0) continue;
                _stage_record_error(stage, Usd_Stage_Error_Kind::Arc_Cycle, p, s.path,
                                    s.layer_stack->root_layer->identifier, USD_MSG_CO_RECURSIVE_CYCLE,
                                    pcp_arc_word(s.arc));
                // The prim itself is kept with its other data. Only its children are dropped,
                // which stops the descent; one error per prim is enough, so the search ends here.
                record.children = {};
                break;
            }
        }
        uint32_t index = static_cast<uint32_t>(stage->prims.size());
        stage->prims.push_back(record);
        stage->prim_index.emplace(p, index);
        return index;
    };
    auto push_frame = [&](uint32_t index) {
        const Usd_Prim_Record& r = stage->prims[index];
        bool counted = r.path != PATH_ABSOLUTE_ROOT && r.has_arcs;
        if (r.path != PATH_ABSOLUTE_ROOT)
            for (const Pcp_Site& s : r.sites)
                if (_is_arc_site(stage, s)) {
                    // A count, not a flag, because several open ancestors can hold the same site.
                    // It must stay in the set until the last of them is popped.
                    ++ancestor_sites[{s.layer_stack, s.path}];
                    counted = true;
                }
        frames.push_back({index, 0, counted});
    };
    auto pop_frame = [&]() {
        const _Walk_Frame f = frames.back();
        frames.pop_back();
        if (!f.counted) return;
        // Undoes push_frame by walking the same sites, so the sites of a record must not change
        // while its frame is open.
        for (const Pcp_Site& s : stage->prims[f.record].sites) {
            if (!_is_arc_site(stage, s)) continue;
            auto it = ancestor_sites.find({s.layer_stack, s.path});
            // An entry that drops to zero has to be erased, because the co-recursion test only
            // asks whether the key is present.
            if (it != ancestor_sites.end() && --it->second == 0) ancestor_sites.erase(it);
        }
    };

    int64_t first = compose_one(path, parent_path);
    if (first < 0) return;
    // An inactive prim gets a record but its children aren't composed. The root is entered in any
    // case.
    if (stage->prims[first].active || path == PATH_ABSOLUTE_ROOT) push_frame(uint32_t(first));
    while (!frames.empty()) {
        _Walk_Frame& top = frames.back();
        const Usd_Prim_Record& current = stage->prims[top.record];
        if (top.next_child >= current.children.count) {
            pop_frame();
            continue;
        }
        // The name and the path are copied out before the next prim is composed. That call can
        // grow the prim array and the push after it can grow the stack, so neither `current` nor
        // `top` may be used beyond it.
        Token_Id name = current.children[top.next_child++];
        Path_Id current_path = current.path;
        auto [child, ok] = sdf_path_append_child(stage->path_table, stage->token_pool, current_path, name);
        if (!ok) continue;
        int64_t index = compose_one(child, current_path);
        if (index < 0) continue;
        if (stage->prims[index].active) push_frame(uint32_t(index));
    }
}

Slice<Path_Id> _pcp_map_path_slice(Usd_Stage* stage, Path_Id prim_path, const Usd_Property_Node& node,
                                   Slice<Path_Id> paths) {
    // Takes each path through three steps: the relocations of the layer stack it was authored in,
    // the map of the arc that brought the node in, and the relocations of the root stack. The
    // order matters, since each step expects the namespace the previous one produced.
    if (paths.empty()) return {};
    std::pmr::memory_resource* temp = common::temp_allocator();
    // Sized for the case that every path survives; dropped paths just leave the tail unused. The
    // memory is temporary, and the caller clones the final result.
    auto* out = static_cast<Path_Id*>(temp->allocate(sizeof(Path_Id) * paths.count, alignof(Path_Id)));
    uint64_t n = 0;
    for (Path_Id authored : paths) {
        Path_Id relocated = _pcp_apply_layer_stack_relocates(stage, node.layer_stack, authored);
        // A path whose prim was relocated to nowhere is dropped without an error, unlike one that
        // the arc's map can't express.
        if (relocated == 0) continue;
        auto [mapped, ok] = pcp_map_source_to_target(stage->path_table, stage->token_pool, &node.map, relocated);
        if (!ok || mapped == 0) {
            _stage_record_error(stage, Usd_Stage_Error_Kind::Target_Out_Of_Scope, prim_path, authored,
                                node.layer->identifier, USD_MSG_TARGET_OUT_OF_SCOPE);
            continue;
        }
        Path_Id final_path = _pcp_apply_layer_stack_relocates(stage, stage->root_layer_stack, mapped);
        if (final_path != 0) out[n++] = final_path;
    }
    return {out, n};
}

Slice<Path_Id> _pcp_resolve_property_mapped_paths(Usd_Stage* stage, Path_Id prim_path,
                                                  Slice<Usd_Property_Node> spec_nodes, Token_Id field) {
    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    List_Op<Path_Id> result;
    bool have = false;
    // Goes from the weakest node to the strongest, so each stronger list edit is applied on top of
    // the result so far.
    for (uint64_t k = spec_nodes.count; k-- > 0;) {
        const Usd_Property_Node& node = spec_nodes[k];
        Sdf_Layer* layer = node.layer;
        if (layer == nullptr || node.spec_index >= layer->specs.count) continue;
        Sdf_Value v;
        if (!_spec_field(layer, layer->specs[node.spec_index], field, &v)) continue;
        List_Op<Path_Id> authored;
        if (v.tag == Sdf_Value_Tag::Path_List_Op && v.path_list_op != nullptr) {
            authored = *v.path_list_op;
        } else if (v.tag == Sdf_Value_Tag::Path_Array) {
            // A plain path array is treated as an explicit list, which replaces weaker opinions
            // instead of editing them.
            authored.is_explicit = true;
            authored.explicit_items = v.path_array;
        } else {
            continue;
        }
        List_Op<Path_Id> mapped;
        // Every list is mapped to stage namespace before combining. An edit then matches across
        // arcs: a delete of /W/Car/Mat in the root layer removes a target authored as /Car/Mat in
        // an asset referenced at /W/Car.
        mapped.is_explicit = authored.is_explicit;
        mapped.explicit_items = _pcp_map_path_slice(stage, prim_path, node, authored.explicit_items);
        mapped.prepended_items = _pcp_map_path_slice(stage, prim_path, node, authored.prepended_items);
        mapped.appended_items = _pcp_map_path_slice(stage, prim_path, node, authored.appended_items);
        mapped.deleted_items = _pcp_map_path_slice(stage, prim_path, node, authored.deleted_items);
        mapped.added_items = _pcp_map_path_slice(stage, prim_path, node, authored.added_items);
        mapped.ordered_items = _pcp_map_path_slice(stage, prim_path, node, authored.ordered_items);
        if (!have) {
            result = mapped;
            have = true;
        } else {
            result = list_op_combine(mapped, result, temp);
        }
    }
    if (!have) return {};
    Slice<Path_Id> elements = list_op_ordered_elements(result, temp);
    // Everything so far lives in the temp scope of this call, so the final list is copied to the
    // stage.
    return slice_clone(elements.data, elements.count, stage->allocator);
}

void _stage_populate_prim_properties(Usd_Stage* stage, uint32_t prim_record_index) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (prim_record_index >= stage->prims.size()) return;
    // This reference stays valid to the end, because the function appends to the stage's
    // properties but not to its prims.
    Usd_Prim_Record& record = stage->prims[prim_record_index];
    if (record.path == PATH_ABSOLUTE_ROOT || !record.active) return;

    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    _Name_List list(temp);
    Slice<Token_Id> order;
    // Runs from strongest to weakest, the reverse of child composition: names from the strongest
    // layer come first and weaker layers add theirs behind.
    for (const Pcp_Node& node : record.nodes) {
        Sdf_Layer* layer = node.layer;
        if (layer == nullptr || node.spec_index >= layer->specs.count) continue;
        for (Token_Id name : _token_array(layer, node.spec_index, Well_Known_Token::Property_Children))
            list.append(name);
        // Only the strongest order that isn't empty is kept, and it is applied once after all
        // names are known, so it can also move names from weaker layers.
        if (order.empty()) order = _token_array(layer, node.spec_index, Well_Known_Token::Property_Order);
    }
    if (!list.names.empty() && !order.empty()) list.reorder(order);

    std::pmr::vector<Token_Id> names(temp);
    std::pmr::vector<Usd_Property_Node> spec_nodes(temp);
    for (Token_Id name : list.names) {
        if (name == 0) continue;
        auto [property_path, ok] = sdf_path_append_property(stage->path_table, stage->token_pool, record.path, name);
        if (!ok) continue;
        spec_nodes.clear();
        Usd_Property_Record property;
        property.path = property_path;
        property.name = name;
        bool has_targets = false;
        bool has_connections = false;
        for (const Pcp_Node& node : record.nodes) {
            // The property may have a different path in each node's namespace. This only looks the
            // path up; one that was never interned has no id and so can't be in any spec index.
            auto [node_property, interned] = sdf_path_find_property(stage->path_table, node.path, name);
            if (!interned) continue;
            auto [index, found] = _spec_index(node.layer, node_property);
            if (!found) continue;
            const Sdf_Spec& spec = node.layer->specs[index];
            Usd_Property_Node pn;
            pn.layer = node.layer;
            pn.layer_stack = node.layer_stack;
            pn.path = node_property;
            pn.spec_index = index;
            pn.spec_type = spec.spec_type;
            pn.map = node.map;
            pn.offset = node.offset;
            pn.scale = node.scale;
            spec_nodes.push_back(pn);
            Sdf_Value v;
            if (property.type_name == 0 && _spec_field(node.layer, spec, Well_Known_Token::Type_Name, &v) &&
                v.tag == Sdf_Value_Tag::Token && v.token != 0)
                property.type_name = v.token;
            // There is no guard as for the type name, so each node overwrites the last and the
            // weakest authored variability is the one that stays.
            if (_spec_field(node.layer, spec, Well_Known_Token::Variability, &v) &&
                v.tag == Sdf_Value_Tag::Variability)
                property.variability = v.variability;
            // One true opinion is enough; a false one in another layer doesn't clear it.
            if (_spec_field(node.layer, spec, Well_Known_Token::Custom, &v) && v.tag == Sdf_Value_Tag::Bool && v.b)
                property.custom = true;
            // Only presence is tested here, without decoding. The costly mapping of paths below
            // then runs just for properties that have such a field.
            has_targets = has_targets ||
                          sdf_spec_get_field_rep(node.layer, spec, token_id(Well_Known_Token::Target_Paths)).second;
            has_connections =
                has_connections ||
                sdf_spec_get_field_rep(node.layer, spec, token_id(Well_Known_Token::Connection_Paths)).second;
        }
        // A name can be listed as a property child although no node has a spec for it. It then
        // gets no record and is left out of the prim's property names.
        if (spec_nodes.empty()) continue;
        property.spec_type = spec_nodes.front().spec_type;
        // Cloned before the targets are resolved, because the working vector is reused for the
        // next property while the record needs a lasting list.
        property.spec_nodes = _clone(spec_nodes, stage->allocator);
        if (has_targets)
            property.target_paths = _pcp_resolve_property_mapped_paths(
                stage, record.path, property.spec_nodes, token_id(Well_Known_Token::Target_Paths));
        if (has_connections)
            property.connection_paths = _pcp_resolve_property_mapped_paths(
                stage, record.path, property.spec_nodes, token_id(Well_Known_Token::Connection_Paths));
        uint32_t index = static_cast<uint32_t>(stage->properties.size());
        stage->properties.push_back(property);
        stage->property_index.emplace(property_path, index);
        names.push_back(name);
    }
    record.property_names = _clone(names, stage->allocator);
}

}  // namespace usd
