// Composition arcs of one site: variant sets, inherits, specializes,
// references and payloads, and the list composition that reads them.
//
// Lists are composed over the layers of a site's layer stack from the weakest
// to the strongest, each stronger opinion applied on top of the result so far.
// References and payloads also remember which layer authored each item; an
// item takes the time offset of the strongest layer that authored it. That
// attribution is a hash lookup by (asset path, prim path) followed by the
// tolerant equality test on the few items that share the key.
//
// Every problem becomes a composition error on the stage and skips the one
// item; composition of the prim goes on.
//
// Sections:
//   - list composition
//   - variants
//   - inherits and specializes
//   - references and payloads

#include <unordered_map>
#include <unordered_set>

#include "common/memory.h"
#include "ir_scene/cpu/usd/pcp_expand_internal.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace usd {

// A null layer reads as "no opinion": the empty pair has false in `second`, so callers can pass a
// layer stack entry's layer without testing it first.
static std::pair<Sdf_Value, bool> _field(Sdf_Layer* layer, Path_Id path, Well_Known_Token field) {
    if (layer == nullptr) return {};
    return sdf_layer_get_field_value(layer, path, token_id(field));
}

// ---------------------------------------------------------------------------
// List composition.

// Composes a list of ids over a site's layers, weakest first: a list
// operation with the tag `list_tag`, or an array with `array_tag` taken as an
// explicit list. False when no layer has an opinion.
static bool _compose_id_list_op(const Pcp_Site& site, Token_Id field, Sdf_Value_Tag list_tag, Sdf_Value_Tag array_tag,
                                std::pmr::memory_resource* allocator, List_Op<uint32_t>* result) {
    // An inert site contributes no opinions of its own, so it reads as having no list at all
    // rather than an empty one.
    if (site.inert || site.layer_stack == nullptr) return false;
    bool found = false;
    Slice<Pcp_Layer_Stack_Entry> layers = site.layer_stack->layers;
    // Entry 0 is the strongest layer, so the index counts down to visit the weakest first. The
    // decrement sits inside the test because `i` is unsigned: with three layers the body sees 2,
    // 1, 0, and with none it doesn't run.
    for (uint64_t i = layers.count; i-- > 0;) {
        if (layers[i].layer == nullptr) continue;
        auto [v, ok] = sdf_layer_get_field_value(layers[i].layer, site.path, field);
        if (!ok) continue;
        List_Op<uint32_t> op;
        // `v` holds a tagged value, so the tag is checked before the matching member is read. The
        // caller's expected tag is tested too, which keeps a token list from being taken for a
        // path list although both end up as 32-bit ids.
        if (v.tag == list_tag && list_tag == Sdf_Value_Tag::Path_List_Op && v.path_list_op != nullptr) {
            op = *v.path_list_op;
        } else if (v.tag == list_tag && list_tag == Sdf_Value_Tag::Token_List_Op && v.token_list_op != nullptr) {
            op = *v.token_list_op;
        } else if (v.tag == array_tag && array_tag == Sdf_Value_Tag::Path_Array) {
            op.is_explicit = true;
            op.explicit_items = v.path_array;
        } else if (v.tag == array_tag && array_tag == Sdf_Value_Tag::Token_Array) {
            op.is_explicit = true;
            op.explicit_items = v.token_array;
        } else {
            // An opinion of another type is passed over without setting `found`, so it neither
            // replaces weaker opinions nor makes the field count as authored.
            continue;
        }
        *result = found ? list_op_combine(op, *result, allocator) : op;
        // The weakest usable opinion was stored as it stands; from here on each stronger one is
        // combined over it, with the stronger operation as the first argument.
        found = true;
    }
    return found;
}

Slice<Path_Id> _pcp_compose_site_path_list_op(const Pcp_Site& site, Token_Id field,
                                              std::pmr::memory_resource* allocator) {
    // `Path_Id` and `uint32_t` are the same type, which is what lets this list be filled through
    // the `List_Op<uint32_t>` pointer. Turning ids into distinct types would break this call and
    // the variant set names call alike.
    List_Op<Path_Id> result;
    if (!_compose_id_list_op(site, field, Sdf_Value_Tag::Path_List_Op, Sdf_Value_Tag::Path_Array, allocator, &result))
        return {};
    return list_op_ordered_elements(result, allocator);
}

// Reads one layer's opinion of "references" or "payload" as a list operation.
static bool _item_list_op(const Sdf_Value& v, List_Op<Reference>* out) {
    if (v.tag != Sdf_Value_Tag::Reference_List_Op || v.reference_list_op == nullptr) return false;
    *out = *v.reference_list_op;
    return true;
}
// `_compose_item_list` picks between the two overloads by its item type. Unlike references, a
// payload field may hold either a list operation or one bare payload, so this overload accepts
// both tags.
static bool _item_list_op(const Sdf_Value& v, List_Op<Payload>* out) {
    if (v.tag == Sdf_Value_Tag::Payload_List_Op && v.payload_list_op != nullptr) {
        *out = *v.payload_list_op;
        return true;
    }
    if (v.tag == Sdf_Value_Tag::Payload) {
        // A single payload is an explicit list of one; it points into the
        // value, which lives in the layer's decoded store.
        out->is_explicit = true;
        // The slice borrows the payload instead of copying it, so `v` has to live as long as `out`
        // and whatever is combined from it. The cast is there because the slice takes a non-const
        // pointer.
        out->explicit_items = {const_cast<Payload*>(&v.payload), 1};
        return true;
    }
    return false;
}

// Works in two passes. The layer loop combines the operations and records who authored which item;
// the second part orders the combined list and looks up each result among the records. `T` must be
// constructible from asset path, prim path and layer offset, in that order.
template <typename T>
static Pcp_Authored_Items _compose_item_list(const Pcp_Site& site, Well_Known_Token field,
                                             std::pmr::memory_resource* allocator) {
    Pcp_Authored_Items out(allocator);
    if (site.inert || site.layer_stack == nullptr) return out;
    Pcp_Authored_Items recorded(allocator);
    List_Op<T> result;
    bool found = false;
    Slice<Pcp_Layer_Stack_Entry> layers = site.layer_stack->layers;
    for (uint64_t i = layers.count; i-- > 0;) {
        const Pcp_Layer_Stack_Entry& e = layers[i];
        auto [v, ok] = _field(e.layer, site.path, field);
        if (!ok) continue;
        List_Op<T> op;
        // A single payload value must outlive the loop: keep a copy.
        if (v.tag == Sdf_Value_Tag::Payload) {
            // `v` belongs to this loop iteration, while `op` would keep a pointer into it and
            // `result` may carry that pointer past the loop. The copy comes from `allocator`, so
            // its storage lasts as long as that allocator's memory.
            auto* keep = static_cast<Sdf_Value*>(allocator->allocate(sizeof(Sdf_Value), alignof(Sdf_Value)));
            *keep = v;
            if (!_item_list_op(*keep, &op)) continue;
        } else if (!_item_list_op(v, &op)) {
            continue;
        }
        // These four lists are the ones that bring items in. They are recorded before combining
        // because the combined list no longer tells which layer an item came from. Since layers
        // are visited weakest first, later records are stronger, and the attribution below relies
        // on that.
        for (Slice<T> items : {op.explicit_items, op.prepended_items, op.appended_items, op.added_items})
            _record_authored_items(&recorded, items, e.layer, e.offset, e.scale);
        result = found ? list_op_combine(op, result, allocator) : op;
        found = true;
    }
    if (!found) return out;
    Slice<T> items = list_op_ordered_elements(result, allocator);

    // Attribution: the strongest recorded equal item. Items with the same
    // asset and prim chain back through `previous`, newest first.
    std::pmr::unordered_map<uint64_t, uint32_t> newest(allocator);
    // UINT32_MAX marks the end of a chain, as it can't be a valid record index here.
    std::pmr::vector<uint32_t> previous(recorded.size(), UINT32_MAX, allocator);
    for (uint32_t k = 0; k < recorded.size(); ++k) {
        // Both ids are 32 bits wide, so the packed key is exact: asset 3 and prim 7 give 3 * 2^32
        // + 7 = 12884901895, and no other pair shares it. The layer offset stays out of the key
        // because it is compared with a tolerance, which a hash can't express.
        uint64_t key = uint64_t(recorded[k].asset_path) << 32 | recorded[k].prim_path;
        auto [it, inserted] = newest.try_emplace(key, k);
        // If records 0, 2 and 5 share a key, `newest` ends at 5, `previous[5]` is 2, `previous[2]`
        // is 0 and `previous[0]` stays UINT32_MAX, so a walk visits 5, 2, 0.
        if (!inserted) {
            previous[k] = it->second;
            it->second = k;
        }
    }
    Sdf_Layer* root = site.layer_stack->root_layer;
    for (const T& item : items) {
        // The starting values apply when no record matches: the item then counts as authored in
        // the stack's root layer, with an identity time offset.
        Pcp_Authored_Item a{item.asset_path, item.prim_path, item.layer_offset, root, 0.0, 1.0};
        auto it = newest.find(uint64_t(item.asset_path) << 32 | item.prim_path);
        for (uint32_t k = it == newest.end() ? UINT32_MAX : it->second; k != UINT32_MAX; k = previous[k]) {
            const Pcp_Authored_Item& r = recorded[k];
            // The record is rebuilt as a `T` so that the same equality test as for list items
            // decides the match, including its tolerance on offsets.
            T as_item{r.asset_path, r.prim_path, r.layer_offset};
            if (list_op_item_equal(as_item, item)) {
                a.layer = r.layer;
                a.layer_offset_in_stack = r.layer_offset_in_stack;
                a.layer_scale_in_stack = r.layer_scale_in_stack;
                // The walk goes from strongest to weakest, so the first match is the strongest
                // author and the search must stop here; going on would hand the item to a weaker
                // layer.
                break;
            }
        }
        out.push_back(a);
    }
    return out;
}

Pcp_Authored_Items _pcp_compose_site_reference_list_op(const Pcp_Site& site,
                                                       std::pmr::memory_resource* allocator) {
    return _compose_item_list<Reference>(site, Well_Known_Token::References, allocator);
}

Pcp_Authored_Items _pcp_compose_site_payload_list_op(const Pcp_Site& site,
                                                     std::pmr::memory_resource* allocator) {
    return _compose_item_list<Payload>(site, Well_Known_Token::Payload, allocator);
}

// ---------------------------------------------------------------------------
// Variants.

void _pcp_process_site_variants(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                                const Pcp_Site_List* other_stack_sites, Pcp_Expand_Out out) {
    if (site.inert || site.layer_stack == nullptr) return;
    Usd_Stage* stage = ctx.stage;
    std::pmr::memory_resource* temp = common::temp_allocator();
    Slice<Pcp_Layer_Stack_Entry> layers = site.layer_stack->layers;

    List_Op<Token_Id> names_op;
    bool found = _compose_id_list_op(site, token_id(Well_Known_Token::Variant_Set_Names), Sdf_Value_Tag::Token_List_Op,
                                     Sdf_Value_Tag::Token_Array, temp, &names_op);
    std::pmr::vector<Token_Id> names(temp);
    // `listed` removes duplicates while `names` keeps the order. Sets named by the composed list
    // come first, and that order is also the order in which the variants are expanded below.
    std::pmr::unordered_set<Token_Id> listed(temp);
    if (found)
        for (Token_Id n : list_op_ordered_elements(names_op, temp))
            if (listed.insert(n).second) names.push_back(n);
    // Sets that have variant children but don't appear in the composed names are still picked up.
    // They go after the listed ones, strongest layer first, and a set already seen keeps its
    // earlier place.
    for (const Pcp_Layer_Stack_Entry& e : layers) {
        auto [v, ok] = _field(e.layer, site.path, Well_Known_Token::Variant_Set_Children);
        if (!ok || v.tag != Sdf_Value_Tag::Token_Array) continue;
        for (Token_Id n : v.token_array)
            if (listed.insert(n).second) names.push_back(n);
    }

    for (Token_Id set : names) {
        // Token 0 means "no selection". The first entry for this set with a non-zero selection
        // wins, and entries with an empty one are passed over, so a later entry can still supply
        // the choice.
        Token_Id selection = 0;
        for (size_t k = 0; k < ctx.selections->size() && selection == 0; ++k) {
            const Variant_Selection_Entry& s = (*ctx.selections)[k];
            if (s.variant_set == set && s.variant_selection != 0) selection = s.variant_selection;
        }
        if (selection == 0) continue;  // no fallback selections
        // For site /A, set "color" and selection "red" this forms /A{color=red}. A selection that
        // no layer of the stack has a spec for is skipped without an error.
        auto vpath = sdf_path_append_variant_selection(stage->path_table, stage->token_pool, site.path, set, selection);
        if (!vpath.second || !_pcp_layer_stack_has_spec(site.layer_stack, vpath.first)) continue;
        // The variant site starts as a copy, so it keeps the layer stack, map, time offset and
        // strength of the site. Just the path and arc change, and `inert` is cleared so that its
        // opinions are read.
        Pcp_Site v = site;
        v.path = vpath.first;
        v.arc = Pcp_Arc_Type::Variant;
        v.inert = false;
        _pcp_expand_site(ctx, v, other_stack_sites, out);
    }
}

// ---------------------------------------------------------------------------
// Inherits and specializes.

void _pcp_process_inherits_or_specializes(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                                          const Pcp_Site_List* other_stack_sites, Slice<Path_Id> paths,
                                          bool is_specializes, Pcp_Expand_Out out) {
    Usd_Stage* stage = ctx.stage;
    Sdf_Path_Table* table = stage->path_table;
    Token_Pool* pool = stage->token_pool;
    Pcp_Layer_Stack* root = stage->root_layer_stack;
    const Pcp_Arc_Type arc = is_specializes ? Pcp_Arc_Type::Specialize : Pcp_Arc_Type::Inherit;
    // Specializes get a strength value one higher than inherits from the same site: from a site at
    // 2, an inherit stays at 2 and a specialize gets 3. The cast undoes the promotion to int.
    const uint16_t strength = static_cast<uint16_t>(site.strength + (is_specializes ? 1 : 0));
    const Path_Id p = _pcp_strip(stage, site.path);
    // The caller's list may grow while arcs expand: work on copies.
    Pcp_Site_List others(common::temp_allocator());
    if (other_stack_sites != nullptr) others.assign(other_stack_sites->begin(), other_stack_sites->end());

    for (Path_Id ip : paths) {
        if (ip == 0) continue;
        // A class must be named by a plain prim path. A path with a variant selection is reported
        // and dropped before any implied arc is built from it.
        if (sdf_path_get_node(table, ip).flags & SDF_PATH_FLAG_VARIANT_SELECTION) {
            _stage_record_error(stage,
                                is_specializes ? Usd_Stage_Error_Kind::Specialize_Variant_Path
                                               : Usd_Stage_Error_Kind::Inherit_Variant_Path,
                                ctx.prim_path, ip, _pcp_root_identifier(site.layer_stack), USD_MSG_INHERIT_VARIANT_PATH,
                                pcp_arc_word(arc));
            continue;
        }
        // Relocates come before the cycle test, so the test sees the path that will really be
        // composed. A result of 0 drops the arc without an error.
        Path_Id r = _pcp_apply_layer_stack_relocates(stage, site.layer_stack, ip);
        if (r == 0) continue;
        // A class related by path to the site's own prim would pull that prim back into its own
        // composition. The skip happens before the implied arcs, so they are dropped as well.
        if (_pcp_paths_related(table, r, p)) {
            _stage_record_error(stage, Usd_Stage_Error_Kind::Arc_Cycle, ctx.prim_path, r,
                                _pcp_root_identifier(site.layer_stack), USD_MSG_INHERIT_ANCESTOR, pcp_arc_word(arc));
            continue;
        }
        const bool r_is_root_prim = sdf_path_get_node(table, r).depth < 2;

        // The implied arc in the root layer stack: a class authored inside an
        // arc also answers to the same class path of the stage.
        if (root != nullptr) {
            // The site's map carries the class path into the stage's namespace: with /Car mapped
            // to /World/Car, /Car/Rig becomes /World/Car/Rig. If the map doesn't cover the path, a
            // root prim such as /Class keeps its name, while a nested one yields 0 and gets no
            // implied arc here.
            auto mapped = pcp_map_source_to_target(table, pool, &site.map, r);
            Path_Id g = mapped.second ? mapped.first : (sdf_path_get_node(table, r).depth == 1 ? r : 0);
            g = _pcp_apply_layer_stack_relocates(stage, root, g);
            // The same path in the same layer stack would only repeat the arc added at the end of
            // the loop, so it is left out. Classes related to the prim being composed are left out
            // too, here without an error.
            if (g != 0 && (g != r || site.layer_stack != root) && !_pcp_paths_related(table, g, ctx.prim_path)) {
                Pcp_Map_Function m = _pcp_make_layer_stack_map(stage, root, g, ctx.prim_path, true, 0.0, 1.0);
                _pcp_splice_upstream_site(ctx, pcp_make_site(root, g, arc, m, 0.0, 1.0, site.origin_depth, strength, true),
                                          out);
            }
        }

        // Implied arcs in the other layer stacks the prim reaches.
        for (const Pcp_Site& s : others) {
            // The root stack was dealt with just above, and the site's own stack gets the arc
            // itself below; taking either here would add the class twice.
            if (s.layer_stack == root || s.layer_stack == site.layer_stack || s.layer_stack == nullptr) continue;
            Path_Id x = 0;
            // The class path travels up through this site's map and down through the other's. If
            // /Car and /Asset both map to /World/Car, /Car/Rig goes to /World/Car/Rig and then to
            // /Asset/Rig. When either step fails, just a root prim may fall back to its unchanged
            // path.
            auto there = pcp_map_source_to_target(table, pool, &site.map, r);
            if (there.second) {
                auto back = pcp_map_target_to_source(table, pool, &s.map, there.first);
                if (back.second) x = back.first;
            }
            if (x == 0) {
                if (sdf_path_get_node(table, r).depth != 1) continue;
                x = r;
            }
            Path_Id y = _pcp_apply_layer_stack_relocates(stage, s.layer_stack, x);
            if (y == 0 || _pcp_paths_related(table, y, _pcp_strip(stage, s.path))) continue;
            // `inner` takes the class onto the other site's path, and composing it under that
            // site's map takes it on to the stage prim, so opinions found there land on the prim
            // being composed.
            Pcp_Map_Function inner = _pcp_make_layer_stack_map(stage, s.layer_stack, y, s.path, true, s.offset, s.scale);
            Pcp_Map_Function m = pcp_map_compose(table, pool, &s.map, &inner, stage->allocator);
            Pcp_Site_List found = _pcp_compose_arbitrary_prim_in_layer_stack(
                stage, s.layer_stack, y, &m, site.origin_depth, strength, ctx.expansion_stack, s.offset, s.scale,
                ctx.selections);
            for (Pcp_Site& f : found) {
                // The sites come back from composing the class prim on its own, so they are
                // relabelled with the arc that led to them and marked implied before being spliced
                // in.
                f.arc = arc;
                f.implied = true;
                _pcp_splice_upstream_site(ctx, f, out);
            }
        }

        // The arc itself, in the site's own layer stack.
        Pcp_Map_Function inner = _pcp_make_layer_stack_map(stage, site.layer_stack, r, p, true, site.offset, site.scale);
        // Maps compose from the outside in. With class /Class, site /Car and a site map of /Car to
        // /World/Car, /Class/Wheel goes to /Car/Wheel and then to /World/Car/Wheel.
        Pcp_Map_Function m = pcp_map_compose(table, pool, &site.map, &inner, stage->allocator);
        // A root prim has no parent prim whose arcs could add to it, so one site is enough. A
        // nested class may get opinions through arcs on its ancestors and has to be composed as a
        // prim of its own first.
        if (r_is_root_prim) {
            Pcp_Site a = pcp_make_site(site.layer_stack, r, arc, m, site.offset, site.scale, site.origin_depth,
                                       strength, site.implied);
            _pcp_expand_site(ctx, a, &others, out);
        } else {
            Pcp_Site_List found = _pcp_compose_arbitrary_prim_in_layer_stack(
                stage, site.layer_stack, r, &m, site.origin_depth, strength, ctx.expansion_stack, site.offset,
                site.scale, ctx.selections);
            for (Pcp_Site& f : found) {
                f.arc = arc;
                _pcp_expand_site(ctx, f, &others, out);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// References and payloads.

void _pcp_process_references(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                             const Pcp_Site_List* other_stack_sites, const Pcp_Authored_Items& items,
                             Pcp_Arc_Type arc, Pcp_Expand_Out out) {
    Usd_Stage* stage = ctx.stage;
    Sdf_Path_Table* table = stage->path_table;
    Token_Pool* pool = stage->token_pool;
    const bool is_payload = arc == Pcp_Arc_Type::Payload;
    const Usd_Stage_Error_Kind unreadable =
        is_payload ? Usd_Stage_Error_Kind::Payload_Unreadable : Usd_Stage_Error_Kind::Reference_Unreadable;
    const Usd_Stage_Error_Kind target_error =
        is_payload ? Usd_Stage_Error_Kind::Payload_Target : Usd_Stage_Error_Kind::Reference_Target;
    const Path_Id p = _pcp_strip(stage, site.path);

    Pcp_Site_List others(common::temp_allocator());
    if (other_stack_sites != nullptr) others.assign(other_stack_sites->begin(), other_stack_sites->end());
    // Unlike the inherits code, this adds the site itself. The target often lies in another layer
    // stack, and a class inherited there must be able to imply the same class back in this site's
    // stack.
    others.push_back(site);

    for (const Pcp_Authored_Item& item : items) {
        std::string_view authoring_id = item.layer ? item.layer->identifier : std::string_view{};
        const std::string_view written =
            item.asset_path != 0 ? token_to_string(pool, item.asset_path) : std::string_view{};
        auto record = [&](Usd_Stage_Error_Kind kind, Path_Id at, std::string_view layer_id, std::string_view message) {
            _stage_record_error(stage, kind, ctx.prim_path, at, layer_id, message, pcp_arc_word(arc), written);
        };
        double ro = item.layer_offset.offset;
        double rs = item.layer_offset.scale;
        // Written as a negated test so that NaN is rejected along with zero and negative scales.
        // The error costs the item just its time offset: the arc is still composed, with offset 0
        // and scale 1.
        if (!(rs > 0.0)) {
            record(Usd_Stage_Error_Kind::Arc_Offset_Scale, site.path, authoring_id, USD_MSG_ARC_OFFSET_SCALE);
            ro = 0.0;
            rs = 1.0;
        }

        // Target layer stack.
        Pcp_Layer_Stack* target_stack = site.layer_stack;
        // An empty asset path is an internal arc, whose target is looked up in the site's own
        // layer stack and needs no layer to be opened.
        const bool internal = item.asset_path == 0;
        if (!internal) {
            std::string_view asset = token_to_string(pool, item.asset_path);
            // The authoring layer goes with the asset path, not the root layer of the stack, which
            // is why each item carries the layer it was attributed to.
            auto [layer, opened] = layer_registry_get_or_open(&stage->registry, item.layer, asset);
            if (!opened || layer == nullptr) {
                _stage_record_unreadable(stage, unreadable, ctx.prim_path, site.path, item.layer, pcp_arc_word(arc),
                                         written);
                continue;
            }
            target_stack = pcp_build_layer_stack(stage, layer);
            if (target_stack == nullptr) {
                record(unreadable, site.path, authoring_id, asset);
                continue;
            }
        }
        std::string_view target_root_id = _pcp_root_identifier(target_stack);

        // Target prim: as authored, or the target layer's default prim.
        Path_Id target = item.prim_path;
        if (target == 0) {
            // The default prim is read from the root layer of the target stack alone; its
            // sublayers are not consulted.
            auto [v, ok] = _field(target_stack->root_layer, PATH_ABSOLUTE_ROOT, Well_Known_Token::Default_Prim);
            if (!ok) {
                record(target_error, site.path, target_root_id, USD_MSG_NO_DEFAULT_PRIM);
                continue;
            }
            // A default prim of another type, or an empty token, drops the item without an error,
            // whereas a missing field was reported above.
            if (v.tag != Sdf_Value_Tag::Token || v.token == 0) continue;
            std::string_view text = token_to_string(pool, v.token);
            std::pair<Path_Id, bool> parsed{0, false};
            // Two spellings are accepted: an absolute path such as /A/B, or a bare name such as A,
            // which becomes /A. Text like A/B fits neither, leaves `parsed` false and is reported.
            if (text.starts_with("/"))
                parsed = sdf_path_parse(table, pool, text);
            else if (sdf_is_valid_identifier(text))
                parsed = sdf_path_append_child(table, pool, PATH_ABSOLUTE_ROOT, v.token);
            if (!parsed.second || parsed.first == 0) {
                record(target_error, site.path, target_root_id, USD_MSG_INVALID_TARGET_PRIM);
                continue;
            }
            target = parsed.first;
        }
        Sdf_Path_Node target_node = sdf_path_get_node(table, target);
        if (target_node.kind != Sdf_Path_Node_Kind::Prim) {
            record(target_error, site.path, target_root_id, USD_MSG_INVALID_TARGET_PRIM);
            continue;
        }
        if (_pcp_is_relocation_source(target_stack, target)) {
            record(Usd_Stage_Error_Kind::Arc_To_Relocation_Source, target, target_root_id,
                   USD_MSG_ARC_TO_RELOCATION_SOURCE);
            continue;
        }
        // Paths are compared only within one layer stack, since the same path in another stack
        // names a different prim. In one stack, /Car referencing /Car/Body would contain itself.
        if (target_stack == site.layer_stack && _pcp_paths_related(table, target, p)) {
            record(Usd_Stage_Error_Kind::Arc_Cycle, target, target_root_id, USD_MSG_ARC_CYCLE_SAME_STACK);
            continue;
        }

        // Time: the authoring layer's place in its stack, then the item's own
        // offset, all under the site's.
        const double ls_scale = item.layer_scale_in_stack * site.scale;
        const double scale = rs * ls_scale;
        const double offset = site.offset + item.layer_offset_in_stack * site.scale + ro * ls_scale;

        Pcp_Map_Function inner = _pcp_make_layer_stack_map(stage, target_stack, target, p, internal, ro, rs);
        Pcp_Map_Function map = pcp_map_compose(table, pool, &site.map, &inner, stage->allocator);

        // A target below a root prim may exist only through an arc on an ancestor, for example
        // /A/B where B comes from a reference on /A. It is therefore composed in full, and the
        // plain spec test for root prims further down doesn't apply.
        if (target_node.depth >= 2) {
            Pcp_Site_List found = _pcp_compose_arbitrary_prim_in_layer_stack(
                stage, target_stack, target, &map, site.origin_depth, site.strength, ctx.expansion_stack, offset,
                scale, ctx.selections);
            // Composing a non-root prim always yields the sites of its
            // ancestors; it resolved only when one of them holds a spec.
            bool any_spec = false;
            for (const Pcp_Site& f : found)
                if (!f.inert && _pcp_layer_stack_has_spec(f.layer_stack, f.path)) {
                    any_spec = true;
                    break;
                }
            if (!any_spec) {
                record(target_error, target, target_root_id, USD_MSG_UNRESOLVED_SUBROOT_PRIM);
                continue;
            }
            // Expansion waits until the whole list has passed the spec check, so a target that
            // doesn't resolve adds no sites to the prim.
            for (Pcp_Site& f : found) {
                f.arc = arc;
                _pcp_expand_site(ctx, f, &others, out);
            }
            continue;
        }

        if (!_pcp_layer_stack_has_spec(target_stack, target)) {
            record(target_error, target, target_root_id, USD_MSG_UNRESOLVED_PRIM);
            continue;
        }
        // Strength, origin depth and the implied flag pass on from the site unchanged, so an arc
        // found inside an implied class stays implied.
        Pcp_Site t = pcp_make_site(target_stack, target, arc, map, offset, scale, site.origin_depth, site.strength,
                                   site.implied);
        _pcp_expand_site(ctx, t, &others, out);
    }
}

}  // namespace usd
