// Input binders: every USD shader input that maps onto a socket goes through
// one of these. A connected input whose upstream shader lowers is linked;
// anything else gets its resolved value, or the caller's default, written into
// the socket. The binders decide the colour-space and normal-map requests that
// travel upstream.

#include <cmath>

#include "common/assert.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace usd {

namespace {

// An empty id fails for every non-empty prefix, so a shader without an id falls into the general
// case of the binders below.
bool _starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The `false` selects the input side of the node. A name that the node lacks gives
// `INVALID_SOCKET`, on which the binders return before they lower anything upstream.
nodes::Socket_Handle _input_socket(Shade_Context* ctx, nodes::Node_Handle node, std::string_view socket) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    return nodes::socket_find_by_identifier(ctx->graph, node, false, socket);
}

// The upstream output that feeds a connected input, lowered with the given
// requests; not ok when the input is not connected or nothing lowers.
struct Upstream_Of_Input {
    // Set as soon as a shader is found, even if its lowering then fails, so `result.ok` is the
    // field to test.
    Path_Id shader = 0;
    Shade_Upstream_Result result;
};
// Goes from the raw connection target to the shader behind it and then lowers that shader's
// output. Both requests are passed on unchanged, and the early returns leave `result` in its
// default state.
Upstream_Of_Input _lower_connected_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                                         bool expect_srgb, bool is_normal_map, std::pmr::memory_resource* allocator) {
    Upstream_Of_Input out;
    Path_Id target = _shade_first_connection(ctx->stage, shader_prim, input_name);
    if (target == 0) return out;
    Shade_Connection_Target found = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
    if (found.shader_prim == 0) return out;
    out.shader = found.shader_prim;
    out.result = _shade_eval_upstream_shader(ctx, found.shader_prim, found.output, expect_srgb, is_normal_map,
                                             allocator);
    return out;
}

// Step 2 of the value binders: link a lowered upstream output to the socket.
bool _try_link_upstream(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name, nodes::Node_Handle node,
                        nodes::Socket_Handle socket, bool expect_srgb, std::pmr::memory_resource* allocator) {
    Upstream_Of_Input up = _lower_connected_input(ctx, shader_prim, input_name, expect_srgb, false, allocator);
    // False covers an unconnected input, an upstream shader that does not lower and a link refused
    // because of a cycle. The callers handle all three alike, by writing a value.
    if (!up.result.ok) return false;
    return _shade_link_checked(ctx, up.result.node, up.result.socket, node, socket, up.shader, shader_prim);
}

}  // namespace

// Returns whether the socket was linked and which colour applies otherwise. When linked, or when
// the node lacks the socket, `value` is just the default, so check `linked` before relying on it.
Shade_Bind_Result _shade_bind_color_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                                          nodes::Node_Handle node, std::string_view socket, bool expect_srgb,
                                          const float default_color[3], std::pmr::memory_resource* allocator) {
    Shade_Bind_Result r;
    for (int i = 0; i < 3; ++i) r.value[i] = default_color[i];
    nodes::Socket_Handle s = _input_socket(ctx, node, socket);
    if (s == nodes::INVALID_SOCKET) return r;
    if (_try_link_upstream(ctx, shader_prim, input_name, node, s, expect_srgb, allocator)) {
        r.linked = true;
        return r;
    }
    Sdf_Value v;
    // Converted into a temporary because a failed conversion zeroes its output, which would wipe
    // the default already in `r.value`.
    float c[3];
    if (_shade_resolve_shader_input_value(ctx->stage, shader_prim, input_name, ctx->time, &v, nullptr, allocator) &&
        _shade_val_to_vec3f(v, c))
        for (int i = 0; i < 3; ++i) r.value[i] = c[i];
    nodes::Node_Socket& ns = nodes::socket_get(ctx->graph, s);
    for (int i = 0; i < 3; ++i) ns.value.f32[i] = r.value[i];
    return r;
}

// Follows the same steps as the colour binder for a single number. Only `value[0]` is set here,
// and it holds the default when the input is linked.
Shade_Bind_Result _shade_bind_float_input_with_status(Shade_Context* ctx, Path_Id shader_prim,
                                                      std::string_view input_name, nodes::Node_Handle node,
                                                      std::string_view socket, float default_value,
                                                      std::pmr::memory_resource* allocator) {
    Shade_Bind_Result r;
    r.value[0] = default_value;
    nodes::Socket_Handle s = _input_socket(ctx, node, socket);
    if (s == nodes::INVALID_SOCKET) return r;
    if (_try_link_upstream(ctx, shader_prim, input_name, node, s, false, allocator)) {
        r.linked = true;
        return r;
    }
    // A two-component input is averaged on the way, so (0.2, 0.4) is written as 0.3.
    auto [value, ok] = _shade_eval_float_attr(ctx, shader_prim, input_name, allocator);
    if (ok) r.value[0] = value;
    nodes::socket_get(ctx->graph, s).value.f32[0] = r.value[0];
    return r;
}

// Works like the colour binder but reports nothing back. An input with neither a link nor a usable
// value gets (0, 0, 1), overwriting whatever the socket held before.
void _shade_bind_vector_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                              nodes::Node_Handle node, std::string_view socket, std::pmr::memory_resource* allocator) {
    nodes::Socket_Handle s = _input_socket(ctx, node, socket);
    if (s == nodes::INVALID_SOCKET) return;
    if (_try_link_upstream(ctx, shader_prim, input_name, node, s, false, allocator)) return;
    float c[3] = {0.0f, 0.0f, 1.0f};
    Sdf_Value v;
    float got[3];
    if (_shade_resolve_shader_input_value(ctx->stage, shader_prim, input_name, ctx->time, &v, nullptr, allocator) &&
        _shade_val_to_vec3f(v, got))
        for (int i = 0; i < 3; ++i) c[i] = got[i];
    nodes::Node_Socket& ns = nodes::socket_get(ctx->graph, s);
    for (int i = 0; i < 3; ++i) ns.value.f32[i] = c[i];
}

// Binds connections only: a constant authored on the input is not read, and without a lowered
// upstream shader the socket stays as it was.
void _shade_bind_normal_input(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                              nodes::Node_Handle node, std::pmr::memory_resource* allocator) {
    nodes::Socket_Handle s = _input_socket(ctx, node, "normal");
    if (s == nodes::INVALID_SOCKET) return;
    // The one binder that sets the normal-map request. It also asks for no sRGB, since the data
    // are directions and not colours.
    Upstream_Of_Input up = _lower_connected_input(ctx, shader_prim, input_name, false, true, allocator);
    if (!up.result.ok) return;
    std::string_view id = _shade_get_shader_id(ctx->stage, up.shader, ctx->time, allocator);
    // Upstream shaders whose id starts with one of these are taken to deliver a finished normal
    // and are linked directly. Anything else, such as "ND_image_vector3", is taken as encoded
    // normal-map colour and goes through a Normal Map node.
    static constexpr std::string_view NORMAL_SOURCES[] = {"ND_normalmap", "ND_normalize", "ND_mix_", "ND_add_",
                                                          "ND_normal_"};
    for (std::string_view prefix : NORMAL_SOURCES)
        if (_starts_with(id, prefix)) {
            _shade_link_checked(ctx, up.result.node, up.result.socket, node, s, up.shader, shader_prim);
            // Returns even if the link was refused, so a finished normal is never decoded a second
            // time by the node below.
            return;
        }
    nodes::Node_Handle map = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_NORMAL_MAP_SCHEMA);
    nodes::Socket_Handle color_in = nodes::socket_find_by_identifier(ctx->graph, map, false, "color");
    nodes::Socket_Handle normal_out = nodes::socket_find_by_identifier(ctx->graph, map, true, "normal");
    // The normal socket is connected only once the map node has its colour input; otherwise the
    // shader would use the normal of a map without a source.
    if (!_shade_link_checked(ctx, up.result.node, up.result.socket, map, color_in, up.shader, shader_prim)) return;
    nodes::link_create(ctx->graph, map, normal_out, node, s);
}

// Takes the incoming roughness as a squared value and writes its square root, so 0.25 becomes 0.5.
// The exception is an upstream roughness node, whose result is used unchanged. If the upstream
// cannot be linked, the authored value is used.
void _shade_bind_mtlx_roughness_input(Shade_Context* ctx, Path_Id shader_prim, nodes::Node_Handle node,
                                      std::pmr::memory_resource* allocator) {
    nodes::Socket_Handle s = _input_socket(ctx, node, "roughness");
    if (s == nodes::INVALID_SOCKET) return;
    Upstream_Of_Input up = _lower_connected_input(ctx, shader_prim, "inputs:roughness", false, false, allocator);
    if (up.result.ok) {
        std::string_view id = _shade_get_shader_id(ctx->stage, up.shader, ctx->time, allocator);
        bool roughness_node =
            _starts_with(id, "ND_roughness_") || id == "roughness_anisotropy" || id == "roughness_dual";
        const nodes::Node& n = nodes::node_get(ctx->graph, up.result.node);
        // A constant upstream is folded: its number is copied into the socket and no link is made.
        // A constant 0.25 is stored as 0.5, or as 0.25 when it comes from a roughness node.
        if (n.type_id == nodes::CONSTANT_FLOAT_TYPE_ID) {
            float v = nodes::socket_get(ctx->graph, up.result.socket).value.f32[0];
            // The clamp keeps a negative input from turning into NaN under the square root.
            nodes::socket_get(ctx->graph, s).value.f32[0] = roughness_node ? v : std::sqrt(std::max(v, 0.0f));
            return;
        }
        if (roughness_node) {
            // A refused link does not return here but falls through to the authored value at the
            // end.
            if (_shade_link_checked(ctx, up.result.node, up.result.socket, node, s, up.shader, shader_prim)) return;
        } else {
            // A value known only at shading time cannot be converted now, so a math node that
            // takes the root is placed between the upstream output and the socket.
            nodes::Node_Handle sq = nodes::node_instantiate(ctx->graph, &nodes::CORE_MATH_SCHEMA);
            _shade_set_socket_enum(ctx->graph, sq, "operation", 6, allocator);  // Square_Root
            nodes::Socket_Handle in = nodes::socket_find_by_identifier(ctx->graph, sq, false, "value1");
            nodes::Socket_Handle out = nodes::socket_find_by_identifier(ctx->graph, sq, true, "value");
            if (_shade_link_checked(ctx, up.result.node, up.result.socket, sq, in, up.shader, shader_prim)) {
                nodes::link_create(ctx->graph, sq, out, node, s);
                return;
            }
        }
    }
    // An authored 0.09 is written as 0.3, and a pair (0.04, 0.14) is first averaged to 0.09 and
    // gives the same. The fallback 0.05 is written as it is, without a root.
    auto [v, ok] = _shade_eval_float_attr(ctx, shader_prim, "inputs:roughness", allocator);
    nodes::socket_get(ctx->graph, s).value.f32[0] = ok ? std::sqrt(std::max(v, 0.0f)) : 0.05f;
}

// ---------------------------------------------------------------------------
// Setters.

static nodes::Node_Socket* _setter_socket(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket) {
    // Null means that the node has no input of this name. The setters then do nothing and report
    // nothing, so a misspelt socket name goes unnoticed.
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(graph, node, false, socket);
    return s == nodes::INVALID_SOCKET ? nullptr : &nodes::socket_get(graph, s);
}

// Writes only the stored value and leaves links alone. The memory resource is unused, as in the
// other setters.
void _shade_set_socket_float(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, float v,
                             std::pmr::memory_resource*) {
    if (nodes::Node_Socket* s = _setter_socket(graph, node, socket)) s->value.f32[0] = v;
}
void _shade_set_socket_int(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, int32_t v,
                           std::pmr::memory_resource*) {
    if (nodes::Node_Socket* s = _setter_socket(graph, node, socket)) s->value.i32[0] = v;
}
// Stored in the same integer slot as a plain int. The number is not checked against the enum, so
// the caller must pass a valid one.
void _shade_set_socket_enum(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket, int32_t v,
                            std::pmr::memory_resource*) {
    if (nodes::Node_Socket* s = _setter_socket(graph, node, socket)) s->value.i32[0] = v;
}
// Changes the first three components only; a fourth one keeps its value.
void _shade_set_socket_rgb(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket,
                           const float v[3], std::pmr::memory_resource*) {
    if (nodes::Node_Socket* s = _setter_socket(graph, node, socket))
        for (int i = 0; i < 3; ++i) s->value.f32[i] = v[i];
}
void _shade_set_socket_string(nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view socket,
                              std::string_view v, std::pmr::memory_resource*) {
    // Replaces the whole socket value, not just one component as the numeric setters do. Non-empty
    // text gets its storage from the graph, not from the passed resource, and empty text needs
    // none.
    if (nodes::Node_Socket* s = _setter_socket(graph, node, socket))
        s->value = nodes::socket_value_string(v.empty() ? std::string_view() : nodes::graph_alloc_string(graph, v));
}

}  // namespace usd
