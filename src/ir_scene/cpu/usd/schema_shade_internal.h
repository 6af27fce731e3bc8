#pragma once
// Shading networks of a composed stage: the lowering of a USD Material (its
// Shader, NodeGraph and Material prims connected through "inputs:" and
// "outputs:" attributes) into one material node graph, the registration of the
// textures it names, and the material cache of a stage conversion.
//
// The pieces, in the order a material is built:
//   - the read side: shader identifiers, the walk from a connection target to
//     the shader output that really produces a value, input values seen
//     through interface connections, value conversions (schema_shade.cpp);
//   - the input binders and socket setters: the only place where an upstream
//     node is linked to its consumer (schema_shade_bind.cpp);
//   - the upstream lowering of textures, coordinate transforms, primvar
//     readers and MaterialX utility nodes, cached per shader output
//     (schema_shade_upstream.cpp);
//   - texture registration with UDIM and package members (schema_shade_texture.cpp);
//   - the surface shaders: UsdPreviewSurface and the MDL-style parameter scan
//     (schema_shade_surface.cpp), MaterialX closure trees (schema_shade_closure.cpp);
//   - the material builder with its cache (scene_bridge_material.cpp).
//
// Shading networks are file data. Lowering never fails a material: an input
// that cannot be linked or resolved keeps its default, a texture that cannot be
// registered is skipped, an unknown identifier produces no upstream node. A
// link that would close a cycle in the graph (a network that loops back into
// itself) is skipped with one warning naming the two prims. Only broken
// preconditions (no stage, no graph, a handle out of range) stop the program.
//
// Memory: the context, its maps and lists are scratch of one material build
// (the caller's temporary allocator); what outlives the conversion (texture
// names, paths and embedded bytes, material names, the graph) comes from the
// scene allocator. Everything here runs on the calling thread and takes no
// lock of its own.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usdz_archive.h"
#include "ir_scene/gpu/types.h"
#include "nodes/types.h"

namespace usd {

// ---------------------------------------------------------------------------
// Named limits.

// Hops of one connection walk (interface connections and pass-through shader
// inputs) before it gives up.
inline constexpr int64_t SHADE_MAX_CONNECTION_HOPS = 16;
// Properties examined when an input's value is looked up through interface
// connections.
inline constexpr int SHADE_MAX_INTERFACE_VALUE_HOPS = 8;
// Nested upstream lowerings, and nested closure lowerings, deeper than this fail.
inline constexpr int64_t SHADE_MAX_UPSTREAM_DEPTH = 24;
inline constexpr int64_t SHADE_MAX_CLOSURE_DEPTH = 24;
// Initial capacities of a context's containers.
inline constexpr size_t SHADE_PRIM_NODE_CAPACITY = 16;
inline constexpr size_t SHADE_UPSTREAM_CACHE_CAPACITY = 64;
inline constexpr size_t SHADE_MATERIAL_TEXTURE_CAPACITY = 8;

// ---------------------------------------------------------------------------
// Shared per conversion: the texture map.

struct Shade_String_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Texture key -> index in the scene's texture array. A file texture's key is
// its final path followed by "|srgb" or "|linear", so one file used as colour
// and as data is read twice, each time in its own colour space; a package
// member's key is "package[member]" followed by the same suffix. Lookups take
// a string_view.
using Shade_Texture_Map = std::pmr::unordered_map<std::pmr::string, uint32_t, Shade_String_Hash, std::equal_to<>>;
// The conversion owns one of each; the bridge calls the texture map by this name.
using Bridge_Texture_Map = Shade_Texture_Map;

// ---------------------------------------------------------------------------
// The lowering context.

// Key of one lowered upstream shader output.
struct Shade_Upstream_Key {
    Path_Id shader_prim_id = 0;
    Token_Id output_tok = 0;
    bool expect_srgb = false;
    bool is_normal_map = false;
    bool operator==(const Shade_Upstream_Key&) const = default;
};
struct Shade_Upstream_Key_Hash {
    size_t operator()(const Shade_Upstream_Key& k) const noexcept {
        uint64_t h = common::FNV1A64_OFFSET;
        h = common::fnv1a64_step(h, k.shader_prim_id);
        h = common::fnv1a64_step(h, k.output_tok);
        h = common::fnv1a64_step(h, uint64_t(k.expect_srgb) | uint64_t(k.is_normal_map) << 1);
        return size_t(h);
    }
};

// The state of one material's lowering. Created by the material builder (or a
// test) with `shade_context_init`; the graph and the scene lists belong to the
// caller.
struct Shade_Context {
    Usd_Stage* stage = nullptr;
    Path_Id material = 0;
    int32_t udim_tile = -1;  // below 1002 (and -1): tile 1001
    double time = 0.0;       // NaN: default values
    std::pmr::vector<gpu_scene::Scene_Texture>* scene_textures = nullptr;
    Shade_Texture_Map* texture_map = nullptr;
    std::pmr::memory_resource* scene_allocator = nullptr;
    nodes::Node_Graph* graph = nullptr;
    nodes::Node_Handle surface_node = nodes::INVALID_NODE;
    // One node per shader prim for the kinds shared between outputs (image
    // texture, mapping, separate, artistic IOR).
    std::pmr::unordered_map<Path_Id, nodes::Node_Handle> prim_nodes;
    // Image texture nodes, one per (texture prim, colour space): key prim << 1
    // | sRGB. A texture read as colour and as data gets one node for each.
    std::pmr::unordered_map<uint64_t, nodes::Node_Handle> image_nodes;
    // Lowered upstream outputs: node in the low 32 bits, socket in the high 32.
    std::pmr::unordered_map<Shade_Upstream_Key, uint64_t, Shade_Upstream_Key_Hash> upstream_cache;
    std::pmr::vector<uint32_t> material_textures;  // each index once, first-use order
    int64_t closure_depth = 0;
    int64_t depth = 0;
    bool has_opacity = false;
    bool has_transmission = false;
    bool has_emission = false;
    // Links from file data that were skipped because they would close a cycle.
    uint32_t skipped_cycle_links = 0;
    // A network that recurses past the depth limits is reported once per material.
    bool depth_warned = false;
    bool closure_depth_warned = false;
};

// Fills a fresh context: time NaN, no surface node, empty maps and lists with
// their initial capacities on `scratch`.
void shade_context_init(Shade_Context* ctx, Usd_Stage* stage, Path_Id material, int32_t udim_tile,
                        std::pmr::vector<gpu_scene::Scene_Texture>* scene_textures, Shade_Texture_Map* texture_map,
                        std::pmr::memory_resource* scene_allocator, nodes::Node_Graph* graph,
                        std::pmr::memory_resource* scratch);

// Links an output of one node to an input of another unless the link would
// close a cycle; then the link is skipped with one warning naming the prims
// (`from_prim`, `to_prim`; 0 when unknown). True when linked.
bool _shade_link_checked(Shade_Context* ctx, nodes::Node_Handle from_node, nodes::Socket_Handle from_socket,
                         nodes::Node_Handle to_node, nodes::Socket_Handle to_socket, Path_Id from_prim,
                         Path_Id to_prim);

// The text of a prim path for messages ("<unknown>" for 0).
std::string_view _shade_prim_text(Usd_Stage* stage, Path_Id prim);

// ---------------------------------------------------------------------------
// Identifiers, connections and values.

std::string_view _shade_get_shader_id(Usd_Stage* stage, Path_Id shader_prim, double time,
                                      std::pmr::memory_resource* allocator);
bool _shade_is_closure_shader_id(std::string_view id);

struct Shade_Connection_Target {
    Path_Id shader_prim = 0;  // 0: the walk found no shader
    Token_Id output = 0;
};
Shade_Connection_Target _shade_follow_connection_to_shader(Usd_Stage* stage, Path_Id target, int64_t depth,
                                                           std::pmr::memory_resource* allocator);

// The value an input holds, looking through connections to interface inputs.
// On false `out_value` is zeroed and `out_layer` null.
bool _shade_resolve_shader_input_value(Usd_Stage* stage, Path_Id shader_prim, std::string_view input_name,
                                       double time, Sdf_Value* out_value, Sdf_Layer** out_layer,
                                       std::pmr::memory_resource* allocator);

std::pair<float, bool> _shade_val_to_f32(const Sdf_Value& value);
bool _shade_val_to_vec3f(const Sdf_Value& value, float out[3]);
// A 2-vector of f32, f64 or half; false for anything else.
bool _shade_val_to_vec2f(const Sdf_Value& value, float out[2]);
std::pair<float, bool> _shade_eval_float_attr(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                                              std::pmr::memory_resource* allocator);
bool _shade_eval_vec4f_attr(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name, float out[4],
                            std::pmr::memory_resource* allocator);

// The first connection target of (prim, input); 0 when the input is not
// connected (or its name was never interned).
Path_Id _shade_first_connection(Usd_Stage* stage, Path_Id prim, std::string_view input_name);

// ---------------------------------------------------------------------------
// Input binders and setters.

struct Shade_Bind_Result {
    bool linked = false;
    float value[3] = {0, 0, 0};  // floats use value[0]
};

Shade_Bind_Result _shade_bind_color_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                                          nodes::Node_Handle node, std::string_view socket, bool expect_srgb,
                                          const float default_color[3], std::pmr::memory_resource* allocator);
Shade_Bind_Result _shade_bind_float_input_with_status(Shade_Context* ctx, Path_Id shader_prim,
                                                      std::string_view input_name, nodes::Node_Handle node,
                                                      std::string_view socket, float default_value,
                                                      std::pmr::memory_resource* allocator);
void _shade_bind_vector_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                              nodes::Node_Handle node, std::string_view socket, std::pmr::memory_resource* allocator);
void _shade_bind_normal_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                              nodes::Node_Handle node, std::pmr::memory_resource* allocator);
void _shade_bind_mtlx_roughness_input(Shade_Context* ctx, Path_Id shader_prim, nodes::Node_Handle node,
                                      std::pmr::memory_resource* allocator);

void _shade_set_socket_float(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, float v,
                             std::pmr::memory_resource* allocator);
void _shade_set_socket_int(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, int32_t v,
                           std::pmr::memory_resource* allocator);
void _shade_set_socket_enum(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, int32_t v,
                            std::pmr::memory_resource* allocator);
void _shade_set_socket_rgb(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket,
                           const float v[3], std::pmr::memory_resource* allocator);
void _shade_set_socket_string(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket,
                              std::string_view v, std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Upstream lowering.

struct Shade_Upstream_Result {
    nodes::Node_Handle node = nodes::INVALID_NODE;
    nodes::Socket_Handle socket = nodes::INVALID_SOCKET;
    bool ok = false;
};

Shade_Upstream_Result _shade_eval_upstream_shader(Shade_Context* ctx, Path_Id shader_prim, Token_Id output,
                                                  bool expect_srgb, bool is_normal_map,
                                                  std::pmr::memory_resource* allocator);
Shade_Upstream_Result _shade_eval_upstream_shader_uncached(Shade_Context* ctx, Path_Id shader_prim, Token_Id output,
                                                           bool expect_srgb, bool is_normal_map,
                                                           std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Textures.

// The scene texture index of an image path (-1 for an empty path). UDIM and
// UVTILE markers are replaced for the context's tile; package members become
// embedded textures; other paths are resolved against `source_layer` (the
// root layer when null) and cleaned. The index is added to the material's
// texture list.
int32_t _shade_register_texture(Shade_Context* ctx, Sdf_Layer* source_layer, std::string_view path, bool srgb,
                                std::pmr::memory_resource* allocator);
int32_t _shade_register_embedded_usdz_texture(Shade_Context* ctx, std::string_view package_path,
                                              const Usdz_Entry& entry, bool srgb,
                                              std::pmr::memory_resource* allocator);
// The path with every UDIM and UVTILE marker replaced for `tile` (below 1002:
// 1001); unchanged when it holds none.
std::pmr::string _shade_substitute_udim_markers(std::string_view path, int32_t tile,
                                                std::pmr::memory_resource* allocator);
bool usd_material_uses_udim_textures(Usd_Stage* stage, Path_Id material, std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Surface shaders.

void _shade_lower_usd_preview_surface(Shade_Context* ctx, Path_Id shader_prim, std::pmr::memory_resource* allocator);
void _shade_populate_from_material_subtree(Shade_Context* ctx, Path_Id material, std::pmr::memory_resource* allocator);
// The OpenPBR (`standard_surface` false) or standard-surface table onto the
// context's surface node.
void _shade_lower_uber_shader(Shade_Context* ctx, Path_Id shader_prim, bool standard_surface,
                              std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// MaterialX closures.

struct Shade_Closure_Result {
    nodes::Node_Handle node = nodes::INVALID_NODE;
    nodes::Socket_Handle socket = nodes::INVALID_SOCKET;
    bool ok = false;  // with INVALID_NODE: the empty closure
};

Shade_Closure_Result _shade_lower_closure_shader(Shade_Context* ctx, Path_Id shader_prim,
                                                 std::pmr::memory_resource* allocator);
Shade_Closure_Result _shade_eval_connected_closure(Shade_Context* ctx, Path_Id shader_prim,
                                                   std::string_view input_name, std::pmr::memory_resource* allocator);
bool _shade_is_zero_weight_closure(Shade_Context* ctx, Path_Id shader_prim, std::pmr::memory_resource* allocator);
void _shade_apply_closure_weight_to_color(Shade_Context* ctx, Path_Id shader_prim, nodes::Node_Handle closure_node,
                                          std::pmr::memory_resource* allocator);
bool _shade_try_wire_layer_passthrough(nodes::Node_Graph* graph, nodes::Node_Handle top, nodes::Node_Handle base,
                                       nodes::Socket_Handle base_socket, int depth,
                                       std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Material building and the material cache (one per stage conversion).

struct _Bridge_Material_Key {
    uint64_t dedup_hash = 0;      // 0 for a display-colour material
    int32_t udim_tile = -1;       // -1 for none; always -1 for a display-colour material
    uint32_t color_bits[3] = {};  // display-colour bit patterns; 0 otherwise
    bool operator==(const _Bridge_Material_Key&) const = default;
};
struct _Bridge_Material_Key_Hash {
    size_t operator()(const _Bridge_Material_Key& k) const noexcept {
        uint64_t h = common::FNV1A64_OFFSET;
        h = common::fnv1a64_step(h, k.dedup_hash);
        h = common::fnv1a64_step(h, uint32_t(k.udim_tile));
        for (uint32_t c : k.color_bits) h = common::fnv1a64_step(h, c);
        return size_t(h);
    }
};
using Bridge_Material_Cache = std::pmr::unordered_map<_Bridge_Material_Key, uint32_t, _Bridge_Material_Key_Hash>;

// The index of the material to use for a prim bound to `material` (0: no
// binding) built for `udim_tile` (-1: none). Without a usable material the
// prim gets the display-colour material of `display_color` (when
// `use_display_color`) or of grey 0.8, named `fallback_name` (or
// "Default_Material"). Never fails.
uint32_t _bridge_get_or_compile_material(Usd_Stage* stage, Path_Id material, int32_t udim_tile,
                                         bool use_display_color, std::string_view fallback_name,
                                         const float display_color[3],
                                         std::pmr::vector<gpu_scene::Scene_Texture>* scene_textures,
                                         std::pmr::vector<gpu_scene::Material>* scene_materials,
                                         Shade_Texture_Map* texture_map, Bridge_Material_Cache* material_cache,
                                         std::pmr::memory_resource* scene_allocator);
uint64_t _bridge_compute_material_dedup_key(Usd_Stage* stage, Path_Id material);
gpu_scene::Material usd_build_display_color_material(std::string_view name, uint32_t index, const float color[3],
                                                     std::pmr::memory_resource* allocator);

}  // namespace usd
