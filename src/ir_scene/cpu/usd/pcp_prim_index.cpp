// Prim index: the sites and nodes of one prim, strongest first.
//
// Child sites are derived from the parent's composed sites (each prim costs
// the arcs it authors, not a recomposition of its ancestors). Each candidate
// is then expanded in the order local, inherits, relocates, variants,
// references, payloads, variants again, specializes; the arc procedures live
// in pcp_arcs.cpp. Sites found through implied inherits and specializes are
// spliced in after the entries of their layer stack and strength (in the
// stage's layer stack: ahead of the sites its internal references reach,
// see _splice_limits). A final
// stable sort by strength moves specializes (and what they reach) behind
// everything else.
//
// Sections:
//   - helpers
//   - relocation source sites
//   - expanding one site, splicing an implied site
//   - arbitrary prims in any layer stack
//   - building the index

#include <algorithm>

#include "common/memory.h"
#include "ir_scene/cpu/usd/pcp_expand_internal.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace usd {

// ---------------------------------------------------------------------------
// Helpers.

bool _pcp_paths_related(Sdf_Path_Table* table, Path_Id a, Path_Id b) {
    return sdf_path_has_prefix(table, a, b) || sdf_path_has_prefix(table, b, a);
}

bool _pcp_layer_stack_has_spec(const Pcp_Layer_Stack* layer_stack, Path_Id path) {
    for (const Pcp_Layer_Stack_Entry& e : layer_stack->layers)
        if (e.layer != nullptr && e.layer->spec_index != nullptr && e.layer->spec_index->count(path) != 0)
            return true;
    return false;
}

bool _pcp_is_relocation_source(const Pcp_Layer_Stack* layer_stack, Path_Id path) {
    // The relocation map starts with the accepted relocations: it covers both.
    if (layer_stack->relocation_index != nullptr) return layer_stack->relocation_index->count(path) != 0;
    for (const Relocate& r : layer_stack->relocation_map)
        if (r.source_path == path) return true;
    return false;
}

void _pcp_relocates_targeting(Usd_Stage* stage, const Pcp_Layer_Stack* layer_stack, Path_Id path,
                              std::pmr::vector<Relocate>* out) {
    if (layer_stack->relocates.empty()) return;
    if (layer_stack->relocates_by_parent != nullptr) {
        auto it = layer_stack->relocates_by_parent->find(sdf_path_get_parent(stage->path_table, path));
        if (it == layer_stack->relocates_by_parent->end()) return;
        for (uint32_t i : it->second)
            if (layer_stack->relocates[i].target_path == path) out->push_back(layer_stack->relocates[i]);
        return;
    }
    for (const Relocate& r : layer_stack->relocates)
        if (r.target_path == path) out->push_back(r);
}

// ---------------------------------------------------------------------------
// Relocation source sites: the opinions authored at a relocation source reach
// its target through the sites of the source's parent.

void _pcp_append_relocation_source_sites(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id source,
                                         Path_Id target, const Pcp_Map_Function* map, uint16_t origin_depth,
                                         uint16_t strength, double offset, double scale,
                                         Pcp_Expansion_Stack* expansion_stack, Pcp_Site_List* out) {
    Sdf_Path_Table* table = stage->path_table;
    Token_Pool* pool = stage->token_pool;
    Sdf_Path_Node node = sdf_path_get_node(table, source);
    Path_Id parent = node.parent;
    Token_Id name = sdf_path_get_name_token(table, source);
    if (parent == 0 || name == 0) return;

    Pcp_Site_List parent_sites = _pcp_compose_arbitrary_prim_in_layer_stack(
        stage, layer_stack, parent, map, origin_depth, strength, expansion_stack, offset, scale);
    for (const Pcp_Site& s : parent_sites) {
        auto child = sdf_path_append_child(table, pool, s.path, name);
        if (!child.second) continue;
        Pcp_Map_Function m = _pcp_make_layer_stack_map(stage, s.layer_stack, _pcp_strip(stage, child.first), target,
                                                       s.map.has_root_identity, s.offset, s.scale);
        Pcp_Site site = pcp_make_site(s.layer_stack, child.first, Pcp_Arc_Type::Relocate,
                                      pcp_map_compose(table, pool, &s.map, &m, stage->allocator), s.offset, s.scale,
                                      origin_depth, s.strength, s.implied);
        // Nothing authored directly at the source location in its own layer
        // stack takes part: only what the parent's arcs bring there.
        site.inert = s.layer_stack == layer_stack && s.path == parent && s.arc == Pcp_Arc_Type::Local;
        out->push_back(site);
    }
}

// ---------------------------------------------------------------------------
// Expanding one site.

static bool _on_expansion_stack(const Pcp_Expansion_Stack* stack, const Pcp_Layer_Stack* ls, Path_Id path) {
    for (const Pcp_Expansion_Entry& e : *stack)
        if (e.layer_stack == ls && e.path == path) return true;
    return false;
}

void _pcp_expand_site(const Pcp_Expand_Context& ctx, const Pcp_Site& site_in, const Pcp_Site_List* other_stack_sites,
                      Pcp_Expand_Out out) {
    if (site_in.layer_stack == nullptr || site_in.path == 0) return;
    const Pcp_Site site = site_in;  // the caller's reference may point into a list that grows below
    Usd_Stage* stage = ctx.stage;
    Sdf_Path_Table* table = stage->path_table;

    std::string_view cut;
    if (site.arc != Pcp_Arc_Type::Local && site.arc != Pcp_Arc_Type::Variant &&
        site.layer_stack == stage->root_layer_stack && ctx.prim_path != PATH_ABSOLUTE_ROOT &&
        _pcp_paths_related(table, _pcp_strip(stage, site.path), ctx.prim_path))
        cut = USD_MSG_ARC_CYCLE;
    else if (_on_expansion_stack(ctx.expansion_stack, site.layer_stack, site.path))
        cut = USD_MSG_ARC_CYCLE;
    else if (ctx.expansion_stack->size() >= PCP_MAX_EXPANSION_DEPTH)
        cut = USD_MSG_ARC_CHAIN_TOO_DEEP;  // recorded as a cycle: the chain is cut in the same way
    if (!cut.empty()) {
        _stage_record_error(stage, Usd_Stage_Error_Kind::Arc_Cycle, ctx.prim_path, site.path,
                            _pcp_root_identifier(site.layer_stack), cut, pcp_arc_word(site.arc));
        return;
    }

    ctx.expansion_stack->push_back({site.layer_stack, site.path});
    if (!out.seen->insert(pcp_site_key(site)).second) {
        ctx.expansion_stack->pop_back();
        return;
    }
    out.sites->push_back(site);

    if (!site.inert) _pcp_append_local_nodes_and_selections(stage, site, out.nodes, ctx.selections);

    std::pmr::memory_resource* temp = common::temp_allocator();
    Slice<Path_Id> inherits = _pcp_compose_site_path_list_op(site, token_id(Well_Known_Token::Inherit_Paths), temp);
    if (!inherits.empty()) _pcp_process_inherits_or_specializes(ctx, site, other_stack_sites, inherits, false, out);

    if (!(sdf_path_get_node(table, site.path).flags & SDF_PATH_FLAG_VARIANT_SELECTION)) {
        std::pmr::vector<Relocate> targeting(temp);
        _pcp_relocates_targeting(stage, site.layer_stack, site.path, &targeting);
        for (const Relocate& r : targeting) {
            Pcp_Site_List sources(temp);
            _pcp_append_relocation_source_sites(stage, site.layer_stack, r.source_path, r.target_path, &site.map,
                                                site.origin_depth, site.strength, site.offset, site.scale,
                                                ctx.expansion_stack, &sources);
            for (const Pcp_Site& s : sources) _pcp_expand_site(ctx, s, other_stack_sites, out);
        }
    }

    _pcp_process_site_variants(ctx, site, other_stack_sites, out);

    Pcp_Authored_Items refs = _pcp_compose_site_reference_list_op(site, temp);
    if (!refs.empty()) _pcp_process_references(ctx, site, other_stack_sites, refs, Pcp_Arc_Type::Reference, out);

    if (stage->load_payloads && !site.inert) {
        Pcp_Authored_Items payloads = _pcp_compose_site_payload_list_op(site, temp);
        if (!payloads.empty())
            _pcp_process_references(ctx, site, other_stack_sites, payloads, Pcp_Arc_Type::Payload, out);
    }

    _pcp_process_site_variants(ctx, site, other_stack_sites, out);

    Slice<Path_Id> specializes = _pcp_compose_site_path_list_op(site, token_id(Well_Known_Token::Specializes), temp);
    if (!specializes.empty())
        _pcp_process_inherits_or_specializes(ctx, site, other_stack_sites, specializes, true, out);

    ctx.expansion_stack->pop_back();
}

// Just after the last entry of the site's layer stack and strength below
// `limit`; the front when there is none.
template <typename T>
static size_t _splice_point(const std::pmr::vector<T>& list, const Pcp_Site& site, size_t limit) {
    for (size_t i = limit; i-- > 0;)
        if (list[i].layer_stack == site.layer_stack && list[i].strength == site.strength) return i + 1;
    return 0;
}

static bool _is_reference_arc(Pcp_Arc_Type arc) {
    return arc == Pcp_Arc_Type::Reference || arc == Pcp_Arc_Type::Payload;
}

// Where a site implied into the stage's own layer stack may go at the latest:
// before the first site of that stack reached through a reference or payload.
// An internal reference keeps the referenced sites in the stage's layer stack;
// a class implied at the referencing prim answers there as an inherit, and an
// inherit is stronger than the reference that brought the class in (as it is
// when the reference leads into another layer stack, whose sites never share
// the stage's). Returns the limits in the site list and in the node list.
static std::pair<size_t, size_t> _splice_limits(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                                                const Pcp_Site_List& sites, const Pcp_Node_List& nodes) {
    if (site.layer_stack != ctx.stage->root_layer_stack) return {sites.size(), nodes.size()};
    size_t first = sites.size();
    for (size_t i = 0; i < sites.size() && first == sites.size(); ++i)
        if (sites[i].layer_stack == site.layer_stack && _is_reference_arc(sites[i].arc)) first = i;
    if (first == sites.size()) return {sites.size(), nodes.size()};
    // Nodes follow their sites: the node limit is the first node of a site
    // at or after the limit.
    Pcp_Site_Set later(common::temp_allocator());
    for (size_t i = first; i < sites.size(); ++i)
        if (!sites[i].inert) later.insert(pcp_site_key(sites[i]));
    for (size_t i = 0; i < nodes.size(); ++i)
        if (later.count({nodes[i].layer_stack, nodes[i].path, false}) != 0) return {first, i};
    return {first, nodes.size()};
}

void _pcp_splice_upstream_site(const Pcp_Expand_Context& ctx, const Pcp_Site& site, Pcp_Expand_Out out) {
    if (out.seen->count(pcp_site_key(site)) != 0) return;
    std::pmr::memory_resource* temp = common::temp_allocator();
    Pcp_Site_List new_sites(temp);
    Pcp_Node_List new_nodes(temp);
    Pcp_Site_Set new_seen(temp);
    new_sites.reserve(4);
    new_nodes.reserve(4);
    _pcp_expand_site(ctx, site, nullptr, {&new_sites, &new_nodes, &new_seen});

    Pcp_Site_List& sites = *out.sites;
    Pcp_Node_List& nodes = *out.nodes;
    const auto [site_limit, node_limit] = _splice_limits(ctx, site, sites, nodes);
    size_t at = _splice_point(sites, site, site_limit);
    size_t node_at = _splice_point(nodes, site, node_limit);
    // Sites the prim already holds are not repeated, and neither are their
    // specs: a spec takes part in a prim index once.
    Pcp_Site_Set skipped(temp);
    for (const Pcp_Site& s : new_sites) {
        if (!out.seen->insert(pcp_site_key(s)).second) {
            skipped.insert(pcp_site_key(s));
            continue;
        }
        sites.insert(sites.begin() + static_cast<ptrdiff_t>(at), s);
        ++at;
    }

    for (const Pcp_Node& n : new_nodes) {
        if (!skipped.empty() && skipped.count({n.layer_stack, n.path, false}) != 0) continue;
        nodes.insert(nodes.begin() + static_cast<ptrdiff_t>(node_at), n);
        ++node_at;
    }
}

void _pcp_expand_site_livrps(Usd_Stage* stage, Path_Id prim_path, const Pcp_Site& site,
                             const Pcp_Site_List* other_stack_sites, Pcp_Site_List* out_sites,
                             Pcp_Node_List* out_nodes, Pcp_Selection_List* selections,
                             Pcp_Expansion_Stack* expansion_stack) {
    Pcp_Site_Set seen(common::temp_allocator());
    for (const Pcp_Site& s : *out_sites) seen.insert(pcp_site_key(s));
    Pcp_Expand_Context ctx{stage, prim_path, selections, expansion_stack};
    _pcp_expand_site(ctx, site, other_stack_sites, {out_sites, out_nodes, &seen});
}

void _pcp_expand_site_into_upstream_layer_stack(Usd_Stage* stage, Path_Id prim_path, const Pcp_Site& site,
                                                Pcp_Site_List* out_sites, Pcp_Node_List* out_nodes,
                                                Pcp_Selection_List* selections,
                                                Pcp_Expansion_Stack* expansion_stack) {
    Pcp_Site_Set seen(common::temp_allocator());
    for (const Pcp_Site& s : *out_sites) seen.insert(pcp_site_key(s));
    Pcp_Expand_Context ctx{stage, prim_path, selections, expansion_stack};
    _pcp_splice_upstream_site(ctx, site, {out_sites, out_nodes, &seen});
}

// ---------------------------------------------------------------------------
// Candidate sites of a prim from its parent's sites, and the final sort.

static bool _any_strength(const Pcp_Site_List& sites) {
    for (const Pcp_Site& s : sites)
        if (s.strength != 0) return true;
    return false;
}

static void _sort_by_strength(Pcp_Site_List* sites, Pcp_Node_List* nodes) {
    if (_any_strength(*sites))
        std::stable_sort(sites->begin(), sites->end(),
                         [](const Pcp_Site& a, const Pcp_Site& b) { return a.strength < b.strength; });
    bool any = false;
    for (const Pcp_Node& n : *nodes) any = any || n.strength != 0;
    if (any)
        std::stable_sort(nodes->begin(), nodes->end(),
                         [](const Pcp_Node& a, const Pcp_Node& b) { return a.strength < b.strength; });
}

// One child site per parent site; `keep_inert` keeps the parent's inert flag
// (arbitrary prims), otherwise every child site contributes its own specs.
static void _derive_child_sites(Usd_Stage* stage, const Pcp_Site* parent_sites, size_t parent_count, Token_Id name,
                                const Pcp_Site* skip_local, bool keep_inert, Pcp_Site_List* out) {
    for (size_t i = 0; i < parent_count; ++i) {
        const Pcp_Site& ps = parent_sites[i];
        if (skip_local != nullptr && ps.layer_stack == skip_local->layer_stack && ps.path == skip_local->path &&
            ps.arc == Pcp_Arc_Type::Local)
            continue;
        auto child = sdf_path_append_child(stage->path_table, stage->token_pool, ps.path, name);
        if (!child.second) continue;
        if (_pcp_is_relocation_source(ps.layer_stack, _pcp_strip(stage, child.first))) continue;
        Pcp_Site c = ps;
        c.path = child.first;
        c.inert = keep_inert ? ps.inert : false;
        out->push_back(c);
    }
}

// Expands each candidate in order; the other-stack sites of a candidate are
// the earlier candidates of another layer stack.
static void _expand_candidates(const Pcp_Expand_Context& ctx, const Pcp_Site_List& candidates, Pcp_Expand_Out out) {
    Pcp_Site_List others(common::temp_allocator());
    for (size_t i = 0; i < candidates.size(); ++i) {
        others.clear();
        for (size_t j = 0; j < i; ++j)
            if (candidates[j].layer_stack != candidates[i].layer_stack) others.push_back(candidates[j]);
        _pcp_expand_site(ctx, candidates[i], &others, out);
    }
}

// ---------------------------------------------------------------------------
// Arbitrary prims: the sites of any prim path in any layer stack, mapped into
// the caller's namespace.

// Whether `stronger` names, for a set that `chosen` also selects, another
// variant: the first entry per set counts in both lists.
static bool _selections_overrule(Slice<Variant_Selection_Entry> chosen, const Pcp_Selection_List* stronger) {
    if (stronger == nullptr) return false;
    for (size_t i = 0; i < stronger->size(); ++i) {
        const Variant_Selection_Entry& s = (*stronger)[i];
        bool first = true;
        for (size_t j = 0; j < i && first; ++j) first = (*stronger)[j].variant_set != s.variant_set;
        if (!first) continue;
        for (const Variant_Selection_Entry& c : chosen)
            if (c.variant_set == s.variant_set) {
                if (c.variant_selection != s.variant_selection) return true;
                break;
            }
    }
    return false;
}

Pcp_Site_List _pcp_compose_arbitrary_prim_in_layer_stack(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack,
                                                         Path_Id path, const Pcp_Map_Function* map,
                                                         uint16_t origin_depth, uint16_t strength,
                                                         Pcp_Expansion_Stack* expansion_stack, double offset,
                                                         double scale, const Pcp_Selection_List* selections_in) {
    std::pmr::memory_resource* temp = common::temp_allocator();
    Sdf_Path_Table* table = stage->path_table;
    Token_Pool* pool = stage->token_pool;
    Pcp_Site_List result(temp);
    if (layer_stack == nullptr || path == 0) return result;

    auto finish = [&](Pcp_Site& s, uint16_t add_strength) {
        s.map = pcp_map_compose(table, pool, map, &s.map, stage->allocator);
        s.offset = offset + scale * s.offset;
        s.scale = scale * s.scale;
        s.origin_depth = origin_depth;
        s.strength = static_cast<uint16_t>(s.strength + add_strength);
    };

    // A prim of the stage's own layer stack that is already composed lends
    // its sites, unless it chose a variant that the caller's stronger
    // selections overrule: then it is composed again under them.
    if (layer_stack == stage->root_layer_stack) {
        auto [record, found] = usd_stage_get_prim_by_id(stage, path);
        if (found && !_selections_overrule(record->variant_selections, selections_in)) {
            for (const Pcp_Site& s : record->sites) {
                Pcp_Site c = s;
                finish(c, strength);
                result.push_back(c);
            }
            return result;
        }
    }

    // Ancestors without variant selections, P first, at most the limit.
    Path_Id p = _pcp_strip(stage, path);
    if (p == 0 || p == PATH_ABSOLUTE_ROOT) return result;
    std::pmr::vector<Path_Id> levels(temp);
    for (Path_Id a = p; a != 0 && a != PATH_ABSOLUTE_ROOT && levels.size() < PCP_MAX_ARBITRARY_ANCESTORS;
         a = sdf_path_get_parent(table, a))
        levels.push_back(a);

    Pcp_Expansion_Stack stack(temp);
    stack.reserve(expansion_stack->size() + 16);
    stack.assign(expansion_stack->begin(), expansion_stack->end());

    Pcp_Site_List sites(temp);
    Pcp_Node_List nodes(temp);
    Pcp_Site_Set seen(temp);
    Pcp_Selection_List selections(temp);

    // The caller's selections come first at the composed path's own level.
    auto seed = [&](size_t level) {
        selections.clear();
        if (level == 0 && selections_in != nullptr) selections.assign(selections_in->begin(), selections_in->end());
    };
    seed(levels.size() - 1);
    Pcp_Site top = pcp_make_site(
        layer_stack, levels.back(), Pcp_Arc_Type::Local,
        _pcp_make_layer_stack_map(stage, layer_stack, PATH_ABSOLUTE_ROOT, PATH_ABSOLUTE_ROOT, true, 0.0, 1.0), 0.0, 1.0,
        origin_depth, strength, false);
    _pcp_expand_site({stage, top.path, &selections, &stack}, top, nullptr, {&sites, &nodes, &seen});
    _sort_by_strength(&sites, &nodes);

    Pcp_Site_List candidates(temp);
    Pcp_Map_Function identity = pcp_map_identity();
    for (size_t k = levels.size() - 1; k-- > 0;) {
        Path_Id level = levels[k];
        candidates.clear();
        _derive_child_sites(stage, sites.data(), sites.size(), sdf_path_get_name_token(table, level), nullptr, true,
                            &candidates);
        std::pmr::vector<Relocate> targeting(temp);
        _pcp_relocates_targeting(stage, layer_stack, level, &targeting);
        for (const Relocate& r : targeting)
            _pcp_append_relocation_source_sites(stage, layer_stack, r.source_path, r.target_path, &identity,
                                                origin_depth, strength, 0.0, 1.0, &stack, &candidates);
        sites.clear();
        nodes.clear();
        seen.clear();
        seed(k);
        _expand_candidates({stage, level, &selections, &stack}, candidates, {&sites, &nodes, &seen});
        _sort_by_strength(&sites, &nodes);
    }

    // The strengths above already start at the given strength.
    for (Pcp_Site& s : sites) {
        finish(s, 0);
        result.push_back(s);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Building the index.

Usd_Prim_Record _pcp_build_prim_index(Usd_Stage* stage, Path_Id prim_path, Path_Id parent_path) {
    Sdf_Path_Table* table = stage->path_table;
    Usd_Prim_Record record;
    record.path = prim_path;
    record.parent = parent_path;
    record.name = prim_path == PATH_ABSOLUTE_ROOT ? 0 : sdf_path_get_name_token(table, prim_path);

    const Usd_Prim_Record* parent = nullptr;
    {
        common::Temp_Scope scope;
        std::pmr::memory_resource* temp = scope.allocator();
        Pcp_Site_List sites(temp);
        Pcp_Node_List nodes(temp);
        Pcp_Selection_List selections(temp);
        Pcp_Expansion_Stack stack(temp);
        Pcp_Site_Set seen(temp);
        sites.reserve(8);
        nodes.reserve(8);
        selections.reserve(4);
        stack.reserve(16);
        Pcp_Layer_Stack* root = stage->root_layer_stack;

        if (prim_path == PATH_ABSOLUTE_ROOT) {
            if (root != nullptr) {
                Pcp_Site site = pcp_make_site(
                    root, PATH_ABSOLUTE_ROOT, Pcp_Arc_Type::Local,
                    _pcp_make_layer_stack_map(stage, root, PATH_ABSOLUTE_ROOT, PATH_ABSOLUTE_ROOT, true, 0.0, 1.0), 0.0,
                    1.0, 0, 0, false);
                sites.push_back(site);
                Pcp_Selection_List unused(temp);
                _pcp_append_local_nodes_and_selections(stage, site, &nodes, &unused);
            }
        } else {
            auto [parent_record, found] = usd_stage_get_prim_by_id(stage, parent_path);
            if (found && root != nullptr) {
                parent = parent_record;
                Pcp_Site_List candidates(temp);
                Pcp_Site local_of_parent;
                local_of_parent.layer_stack = root;
                local_of_parent.path = parent_path;
                _derive_child_sites(stage, parent->sites.data, parent->sites.count, record.name,
                                    parent->is_instance ? &local_of_parent : nullptr, false, &candidates);
                Pcp_Map_Function identity = pcp_map_identity();
                uint16_t depth = sdf_path_get_node(table, prim_path).depth;
                std::pmr::vector<Relocate> targeting(temp);
                _pcp_relocates_targeting(stage, root, prim_path, &targeting);
                for (const Relocate& r : targeting)
                    _pcp_append_relocation_source_sites(stage, root, r.source_path, r.target_path, &identity, depth, 0,
                                                        0.0, 1.0, &stack, &candidates);
                _expand_candidates({stage, prim_path, &selections, &stack}, candidates, {&sites, &nodes, &seen});
                _sort_by_strength(&sites, &nodes);
            }
        }

        record.sites = slice_clone(sites.data(), sites.size(), stage->allocator);
        record.nodes = slice_clone(nodes.data(), nodes.size(), stage->allocator);
        record.variant_selections = slice_clone(selections.data(), selections.size(), stage->allocator);
    }
    if (parent == nullptr && prim_path != PATH_ABSOLUTE_ROOT) {
        auto [parent_record, found] = usd_stage_get_prim_by_id(stage, parent_path);
        if (found) parent = parent_record;
    }
    _pcp_resolve_prim_metadata(stage, &record, parent);  // also orders the children
    return record;
}

}  // namespace usd
