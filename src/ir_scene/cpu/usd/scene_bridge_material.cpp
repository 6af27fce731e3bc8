// Material building for the stage conversion: a bound Material prim (or its
// absence) becomes the index of a material in the scene being built. One
// material is built per distinct key: materials that come unchanged from the
// same referenced file share one graph across all their copies, any local
// opinion keeps a material apart, and unbound prims share one material per
// display colour.

#include <bit>
#include <cstdio>

#include "common/assert.h"
#include "common/hash.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace usd {

namespace {

bool _contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A path without a prim record counts as no shader; the test of `found` comes first so that
// `record` is not read in that case.
bool _is_shader(Usd_Stage* stage, Path_Id prim) {
    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    return found && token_to_string(stage->token_pool, record->type_name) == "Shader";
}

// The surface shader a material's outputs lead to, else the best Shader prim
// below it; 0 for none.
Path_Id _find_surface_shader(Usd_Stage* stage, Path_Id material, std::pmr::memory_resource* scratch) {
    // The order is a priority: the first output whose connection ends at a shader wins. An output
    // that is unconnected, or whose connection leads to no shader, falls through to the next name,
    // so a broken "outputs:mtlx:surface" still lets "outputs:surface" decide.
    static constexpr std::string_view OUTPUTS[] = {"outputs:mtlx:surface", "outputs:surface", "outputs:mdl:surface",
                                                   "outputs:ri:surface", "outputs:glslfx:surface"};
    for (std::string_view name : OUTPUTS) {
        Path_Id target = _shade_first_connection(stage, material, name);
        if (target == 0) continue;
        Shade_Connection_Target found = _shade_follow_connection_to_shader(stage, target, 0, scratch);
        if (found.shader_prim != 0) return found.shader_prim;
    }
    // Used when no output led to a shader. Ids are matched by substring, so
    // "ND_standard_surface_surfaceshader" counts as "standard_surface". The order of this list has
    // no effect: the first prim in subtree order that matches any entry, or has a closure id, is
    // returned.
    static constexpr std::string_view KNOWN[] = {"open_pbr_surface", "standard_surface", "gltf_pbr",
                                                 "UsdPreviewSurface", "OmniPBR", "OmniGlass", "SimPBR"};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Path_Id first = 0;
    Slice<Path_Id> prims = usd_collect_subtree_prim_ids(stage, material, scratch);
    for (Path_Id prim : prims) {
        if (prim == material || !_is_shader(stage, prim)) continue;
        std::string_view id = _shade_get_shader_id(stage, prim, nan, scratch);
        for (std::string_view k : KNOWN)
            if (_contains(id, k)) return prim;
        if (_shade_is_closure_shader_id(id)) return prim;
        // Last resort: a Shader prim with an unrecognised id is kept but does not end the search,
        // since a later prim may still match. Without any Shader prim `first` stays 0, and the
        // caller fills the surface from the whole subtree.
        if (first == 0) first = prim;
    }
    return first;
}

// Looks the node up by type rather than by a remembered handle, because a handle taken before
// lowering may no longer name the output node. Slots with an invalid handle are skipped.
nodes::Node_Handle _find_output_node(const nodes::Node_Graph& graph) {
    for (const nodes::Node& n : graph.nodes)
        if (n.handle != nodes::INVALID_NODE && n.type_id == nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA.type_id)
            return n.handle;
    return nodes::INVALID_NODE;
}

// Destroys every node that does not feed the output node.
void _shade_prune_unreachable_nodes(nodes::Node_Graph* graph, nodes::Node_Handle output,
                                    std::pmr::memory_resource* scratch) {
    // Without an output node nothing would count as reachable and the whole graph would be
    // destroyed, so it is left as it is.
    if (output == nodes::INVALID_NODE) return;
    std::pmr::vector<uint8_t> visited(graph->nodes.size(), 0, scratch);
    // Incoming links per node, so the walk costs the graph's size once.
    std::pmr::vector<std::pmr::vector<nodes::Node_Handle>> sources(graph->nodes.size(), scratch);
    // Node handles double as indices into `graph->nodes`, here and in `visited`, so each link must
    // name a slot inside that array.
    for (const nodes::Node_Link& l : graph->links) sources[l.to_node].push_back(l.from_node);
    std::pmr::vector<nodes::Node_Handle> stack(scratch);
    stack.push_back(output);
    // Nodes are marked when pushed, not when popped. Each one enters the stack at most once, so a
    // node feeding several inputs is expanded once and a cycle of links cannot loop forever.
    visited[output] = 1;
    while (!stack.empty()) {
        nodes::Node_Handle n = stack.back();
        stack.pop_back();
        for (nodes::Node_Handle from : sources[n])
            if (!visited[from]) {
                visited[from] = 1;
                stack.push_back(from);
            }
    }
    // For links A -> B -> output and C -> D, the walk marks output, B and A, and this loop
    // destroys C and D. It relies on node_destroy leaving the other nodes at their indices, since
    // `visited` was filled by the old positions.
    for (size_t i = 0; i < graph->nodes.size(); ++i)
        if (!visited[i] && graph->nodes[i].handle != nodes::INVALID_NODE)
            nodes::node_destroy(graph, nodes::Node_Handle(i));
}

uint32_t _display_color_material(const float display_color[3], bool use_display_color,
                                 std::string_view fallback_name, std::pmr::vector<gpu_scene::Material>* materials,
                                 Bridge_Material_Cache* cache, std::pmr::memory_resource* scene_allocator) {
    // `display_color` is read only when `use_display_color` is set. Otherwise the grey stands in,
    // so a prim without a colour shares its material with one whose colour is exactly 0.8, 0.8,
    // 0.8.
    float color[3] = {0.8f, 0.8f, 0.8f};
    if (use_display_color)
        for (int i = 0; i < 3; ++i) color[i] = display_color[i];
    _Bridge_Material_Key key;
    key.dedup_hash = 0;
    key.udim_tile = -1;
    // Colours are compared by their bits, not by value: 0.0 and -0.0 give two materials, and a NaN
    // still matches the same NaN. The fallback name is not in the key, so the first prim to ask
    // for a colour names the material for all later ones.
    for (int i = 0; i < 3; ++i) key.color_bits[i] = std::bit_cast<uint32_t>(color[i]);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    const uint32_t index = uint32_t(materials->size());
    materials->push_back(usd_build_display_color_material(fallback_name.empty() ? "Default_Material" : fallback_name,
                                                          index, color, scene_allocator));
    cache->emplace(key, index);
    return index;
}

}  // namespace

// Builds a separate material on each call; sharing by colour happens in _display_color_material.
// The caller must append the result at position `index`, as nothing here touches the scene's list.
gpu_scene::Material usd_build_display_color_material(std::string_view name, uint32_t index, const float color[3],
                                                     std::pmr::memory_resource* allocator) {
    nodes::Pbr_Surface_Preset preset;
    preset.name = name;
    for (int i = 0; i < 3; ++i) preset.base_color[i] = color[i];
    preset.roughness = 0.5f;
    preset.metalness = 0.0f;
    gpu_scene::Material m;
    m.name = std::pmr::string(name, allocator);
    m.index = index;
    m.graph = nodes::build_pbr_surface_preset_graph(preset, allocator);
    m.source_text = std::pmr::string(allocator);
    m.texture_indices = std::pmr::vector<uint32_t>(allocator);
    return m;
}

// Hashes the layer and path of each non-local node in the subtree, in walk order. If /A/Mat and
// /B/Mat both reference the same prim of one file, their nodes agree and so do their keys. One
// local spec anywhere below /B/Mat makes the function return that material's own path id instead.
// The layer enters by address, so a key means something only within this process while the layers
// stay loaded.
uint64_t _bridge_compute_material_dedup_key(Usd_Stage* stage, Path_Id material) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    common::Temp_Scope temp;
    Slice<Path_Id> prims = usd_collect_subtree_prim_ids(stage, material, temp.allocator());
    if (prims.empty()) return material;
    uint64_t h = common::FNV1A64_OFFSET;
    uint64_t n = 0;
    for (Path_Id prim : prims) {
        auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
        if (!found) continue;
        for (const Pcp_Node& node : record->nodes) {
            // Only local nodes of the root layer stack can hold opinions that set one copy apart.
            // Nodes brought in by other arcs are hashed whether or not they carry a spec.
            if (node.arc != Pcp_Arc_Type::Local || node.layer_stack != stage->root_layer_stack) {
                h = common::fnv1a64_step(common::fnv1a64_step(h, uint64_t(reinterpret_cast<uintptr_t>(node.layer))),
                                         node.path);
                ++n;
                continue;
            }
            LMK_ASSERT(node.layer != nullptr, "Sdf_Layer pointer is nil");
            auto [spec, has_spec] = sdf_layer_get_spec(node.layer, node.path);
            if (has_spec && spec.spec_type != Spec_Type::Invalid) return material;
        }
    }
    // With nothing hashed, `h` is still the FNV start value, which unrelated materials would then
    // share; the path id keeps them apart.
    return n > 0 ? h : material;
}

// Returns an index into `scene_materials`, appending a material only on a cache miss. The display
// colour matters only when there is no material or it has no prim record; a material that is found
// ignores it.
uint32_t _bridge_get_or_compile_material(Usd_Stage* stage, Path_Id material, int32_t udim_tile,
                                         bool use_display_color, std::string_view fallback_name,
                                         const float display_color[3],
                                         std::pmr::vector<gpu_scene::Scene_Texture>* scene_textures,
                                         std::pmr::vector<gpu_scene::Material>* scene_materials,
                                         Shade_Texture_Map* texture_map, Bridge_Material_Cache* material_cache,
                                         std::pmr::memory_resource* scene_allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (material == 0)
        return _display_color_material(display_color, use_display_color, fallback_name, scene_materials,
                                       material_cache, scene_allocator);
    _Bridge_Material_Key key;
    key.dedup_hash = _bridge_compute_material_dedup_key(stage, material);
    // The tile is part of the key, so one material used with tiles 1001 and 1002 becomes two
    // entries, each with its own graph.
    key.udim_tile = udim_tile;
    if (auto it = material_cache->find(key); it != material_cache->end()) return it->second;
    auto [record, found] = usd_stage_get_prim_by_id(stage, material);
    if (!found)
        return _display_color_material(display_color, use_display_color, fallback_name, scene_materials,
                                       material_cache, scene_allocator);

    common::Temp_Scope temp;
    std::pmr::memory_resource* scratch = temp.allocator();
    // Taken before the append at the end, so nothing in between may add to `scene_materials`, or
    // `index` would name the wrong entry.
    const uint32_t index = uint32_t(scene_materials->size());
    std::string_view prim_name = token_to_string(stage->token_pool, record->name);
    std::pmr::string name(prim_name, scratch);
    // Tile 1002 turns "Wood" into "Wood_1002"; values up to 1000, such as -1, leave the name
    // alone.
    if (udim_tile > 1000) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%d", udim_tile);
        name += suffix;
    }

    const Path_Id shader = _find_surface_shader(stage, material, scratch);

    nodes::Node_Graph graph = nodes::graph_create(scene_allocator);
    Shade_Context ctx;
    // The context keeps working on this local graph through its address, so the graph may be moved
    // into the material only after all lowering is done.
    shade_context_init(&ctx, stage, material, udim_tile, scene_textures, texture_map, scene_allocator, &graph,
                       scratch);
    const nodes::Node_Handle output = nodes::node_instantiate(&graph, &nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const nodes::Socket_Handle surface_in = nodes::socket_find_by_identifier(&graph, output, false, "surface");
    auto add_open_pbr = [&]() {
        nodes::Node_Handle n = nodes::node_instantiate(&graph, &nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
        nodes::link_create(&graph, n, nodes::socket_find_by_identifier(&graph, n, true, "surface"), output,
                           surface_in);
        // The lowering functions get the surface node through the context, so this lambda has to
        // run before they are called.
        ctx.surface_node = n;
    };

    if (shader == 0) {
        add_open_pbr();
        _shade_populate_from_material_subtree(&ctx, material, scratch);
    } else {
        std::string_view id = _shade_get_shader_id(stage, shader, ctx.time, scratch);
        if (_shade_is_closure_shader_id(id)) {
            Shade_Closure_Result closure = _shade_lower_closure_shader(&ctx, shader, scratch);
            // A closure that cannot be lowered still yields a usable material: a plain OpenPBR
            // surface takes its place, and any unlinked nodes the attempt left behind go in the
            // pruning below.
            if (closure.ok && closure.node != nodes::INVALID_NODE && closure.socket != nodes::INVALID_SOCKET)
                nodes::link_create(&graph, closure.node, closure.socket, output, surface_in);
            else
                add_open_pbr();
        } else {
            add_open_pbr();
            // Substring tests again, the first match deciding. The flag passed to
            // _shade_lower_uber_shader tells standard_surface from open_pbr_surface. An id that
            // matches none of the tests, even an empty one, is read as a preview surface.
            if (_contains(id, "open_pbr_surface")) _shade_lower_uber_shader(&ctx, shader, false, scratch);
            else if (_contains(id, "standard_surface")) _shade_lower_uber_shader(&ctx, shader, true, scratch);
            else if (_contains(id, "OmniGlass") || _contains(id, "OmniPBR") || _contains(id, "SimPBR"))
                _shade_populate_from_material_subtree(&ctx, material, scratch);
            else
                _shade_lower_usd_preview_surface(&ctx, shader, scratch);
        }
    }

    // The MDL-style path replaces the graph, and with it the output node.
    _shade_prune_unreachable_nodes(&graph, _find_output_node(graph), scratch);

    gpu_scene::Material m;
    m.name = std::pmr::string(name, scene_allocator);
    m.index = index;
    m.graph = std::move(graph);
    m.source_text = std::pmr::string(scene_allocator);
    m.texture_indices =
        std::pmr::vector<uint32_t>(ctx.material_textures.begin(), ctx.material_textures.end(), scene_allocator);
    // The flags and the texture list come from the context, not the graph, so they are complete
    // only after lowering, and pruning does not change them.
    m.transparent = ctx.has_opacity;
    m.transmissive = ctx.has_transmission;
    m.emissive = ctx.has_emission;
    scene_materials->push_back(std::move(m));
    material_cache->emplace(key, index);
    return index;
}

}  // namespace usd
