#pragma once
// Arc expansion internals shared by the prim index and the arc procedures.
//
// Expanding a prim's sites appends to two output lists (sites and nodes) and
// asks, for every new site, whether the same (layer stack, path, inert) site
// was already expanded for this prim. That question is a hash lookup in the
// set kept beside the output lists (`Pcp_Expand_Out::seen`); the set is never
// iterated, so node order depends only on the arcs as authored.
//
// Recursion: every arc that reaches a new site recurses into its expansion,
// and each level pushes one entry on the expansion stack. The stack's size is
// the recursion depth; past PCP_MAX_EXPANSION_DEPTH the site is dropped with
// a composition-cycle error, so that long arc chains cannot exhaust the
// thread's stack.

#include <cstdint>
#include <memory_resource>
#include <unordered_set>

#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd {

// Deepest nesting of site expansions (arcs reached through arcs) in one prim
// index, including the ancestors composed for arcs that target non-root prims.
inline constexpr uint32_t PCP_MAX_EXPANSION_DEPTH = 64;
// Ancestors composed for a non-root target: deeper paths start lower.
inline constexpr uint32_t PCP_MAX_ARBITRARY_ANCESTORS = 32;

struct Pcp_Site_Key {
    const Pcp_Layer_Stack* layer_stack = nullptr;
    Path_Id path = 0;
    bool inert = false;
    bool operator==(const Pcp_Site_Key&) const = default;
};
struct Pcp_Site_Key_Hash {
    size_t operator()(const Pcp_Site_Key& k) const noexcept {
        uint64_t h = reinterpret_cast<uintptr_t>(k.layer_stack) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.path) << 1 | uint64_t(k.inert)) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};
using Pcp_Site_Set = std::pmr::unordered_set<Pcp_Site_Key, Pcp_Site_Key_Hash>;

// The identity map with a time offset and scale.
inline Pcp_Map_Function pcp_map_identity(double offset = 0.0, double scale = 1.0) {
    Pcp_Map_Function m;
    m.has_root_identity = true;
    m.offset = offset;
    m.scale = scale;
    return m;
}

// A site that contributes its own specs and arcs (not inert).
inline Pcp_Site pcp_make_site(Pcp_Layer_Stack* layer_stack, Path_Id path, Pcp_Arc_Type arc, const Pcp_Map_Function& map,
                              double offset, double scale, uint16_t origin_depth, uint16_t strength, bool implied) {
    Pcp_Site s;
    s.layer_stack = layer_stack;
    s.path = path;
    s.arc = arc;
    s.map = map;
    s.offset = offset;
    s.scale = scale;
    s.origin_depth = origin_depth;
    s.strength = strength;
    s.implied = implied;
    return s;
}

inline Pcp_Site_Key pcp_site_key(const Pcp_Site& s) { return {s.layer_stack, s.path, s.inert}; }

// Output of one expansion: the lists and the keys of the sites they hold.
struct Pcp_Expand_Out {
    Pcp_Site_List* sites = nullptr;
    Pcp_Node_List* nodes = nullptr;
    Pcp_Site_Set* seen = nullptr;
};

// What stays the same over the expansion of one prim (or of one arbitrary
// prim composed for it).
struct Pcp_Expand_Context {
    Usd_Stage* stage = nullptr;
    Path_Id prim_path = 0;
    Pcp_Selection_List* selections = nullptr;
    Pcp_Expansion_Stack* expansion_stack = nullptr;
};

void _pcp_expand_site(const Pcp_Expand_Context& ctx, const Pcp_Site& site, const Pcp_Site_List* other_stack_sites,
                      Pcp_Expand_Out out);
void _pcp_splice_upstream_site(const Pcp_Expand_Context& ctx, const Pcp_Site& site, Pcp_Expand_Out out);

// One reference or payload as authored, with the layer that authored it.
struct Pcp_Authored_Item {
    Token_Id asset_path = 0;
    Path_Id prim_path = 0;
    Layer_Offset layer_offset;
    Sdf_Layer* layer = nullptr;
    double layer_offset_in_stack = 0.0;
    double layer_scale_in_stack = 1.0;
};
using Pcp_Authored_Items = std::pmr::vector<Pcp_Authored_Item>;

// List composition over the layers of a site's stack (empty for inert sites).
Slice<Path_Id> _pcp_compose_site_path_list_op(const Pcp_Site& site, Token_Id field,
                                              std::pmr::memory_resource* allocator);
Pcp_Authored_Items _pcp_compose_site_reference_list_op(const Pcp_Site& site,
                                                       std::pmr::memory_resource* allocator);
Pcp_Authored_Items _pcp_compose_site_payload_list_op(const Pcp_Site& site,
                                                     std::pmr::memory_resource* allocator);
template <typename T>
void _record_authored_items(Pcp_Authored_Items* out, Slice<T> items, Sdf_Layer* layer, double layer_offset,
                            double layer_scale) {
    for (const T& item : items)
        out->push_back({item.asset_path, item.prim_path, item.layer_offset, layer, layer_offset, layer_scale});
}
inline void _record_authored_refs(Pcp_Authored_Items* out, Slice<Reference> items, Sdf_Layer* layer,
                                  double layer_offset, double layer_scale) {
    _record_authored_items(out, items, layer, layer_offset, layer_scale);
}
inline void _record_authored_payloads(Pcp_Authored_Items* out, Slice<Payload> items, Sdf_Layer* layer,
                                      double layer_offset, double layer_scale) {
    _record_authored_items(out, items, layer, layer_offset, layer_scale);
}

void _pcp_process_site_variants(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                                const Pcp_Site_List* other_stack_sites, Pcp_Expand_Out out);
void _pcp_process_inherits_or_specializes(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                                          const Pcp_Site_List* other_stack_sites, Slice<Path_Id> paths,
                                          bool is_specializes, Pcp_Expand_Out out);
void _pcp_process_references(const Pcp_Expand_Context& ctx, const Pcp_Site& site,
                             const Pcp_Site_List* other_stack_sites, const Pcp_Authored_Items& items,
                             Pcp_Arc_Type arc, Pcp_Expand_Out out);

// Composition helpers.
inline Path_Id _pcp_strip(Usd_Stage* stage, Path_Id path) {
    return sdf_path_strip_all_variant_selections(stage->path_table, stage->token_pool, path);
}
// Identifier of a layer stack's root layer (errors name it).
inline std::string_view _pcp_root_identifier(const Pcp_Layer_Stack* layer_stack) {
    return layer_stack && layer_stack->root_layer ? layer_stack->root_layer->identifier : std::string_view{};
}
bool _pcp_paths_related(Sdf_Path_Table* table, Path_Id a, Path_Id b);  // equal, ancestor or descendant
bool _pcp_layer_stack_has_spec(const Pcp_Layer_Stack* layer_stack, Path_Id path);
bool _pcp_is_relocation_source(const Pcp_Layer_Stack* layer_stack, Path_Id path);
// The accepted relocations whose target is `path`, in the order met.
void _pcp_relocates_targeting(Usd_Stage* stage, const Pcp_Layer_Stack* layer_stack, Path_Id path,
                              std::pmr::vector<Relocate>* out);

}  // namespace usd
