// Emitters of the constants, the shared add and multiply nodes, the math
// node, image textures and the context readers.

#include "common/format.h"
#include "nodes/graph.h"
#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/scene_attributes.h"

namespace material_ir {

namespace {

// Presence alone is tested, not whether the input is linked: the `false` picks the input side,
// where the constant emitters below pass `true` for outputs.
bool _has_input(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(graph, node, false, id) != nodes::INVALID_SOCKET;
}

// The first present input of `ids` through the float resolver, else `fallback`.
std::string _first_float_operand(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                 std::initializer_list<std::string_view> ids, const char* fallback) {
    // The order of `ids` is the priority, and an input that exists but has no link still wins. A
    // node with both "value1" and "in1" is read through "value1".
    for (std::string_view id : ids) {
        if (_has_input(graph, node, id)) return resolve_float_expr(graph, node, id, ctx);
    }
    return fallback;
}

// The shared add and multiply accept three naming schemes for their operands. Each operand gets
// its own parentheses, so an operand text such as x + y times z comes out as ((x + y) * (z)) and
// keeps its grouping.
std::string _shared_binary(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                           std::string_view output, const char* op, const char* fallback) {
    const std::string a = _first_float_operand(ctx, graph, node, {"a", "value1", "in1"}, fallback);
    const std::string b = _first_float_operand(ctx, graph, node, {"b", "value2", "in2"}, fallback);
    // Both operands went through the float resolver, so a colour output is one scalar spread over
    // three channels. The float3 constructor supplies the outer parentheses here.
    if (output == "color") return common::format("float3((%s) %s (%s))", a, op, b);
    return common::format("((%s) %s (%s))", a, op, b);
}

}  // namespace

std::string emit_shared_add(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                            std::string_view output) {
    // Zero is neutral for addition, so a node with one operand missing passes the other through
    // unchanged.
    return _shared_binary(ctx, graph, node, output, "+", "0.0f");
}

std::string emit_shared_mul(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                            std::string_view output) {
    // One is neutral for multiplication; with 0.0f here a missing operand would turn the product
    // black.
    return _shared_binary(ctx, graph, node, output, "*", "1.0f");
}

// A constant node has no input to resolve: its value is stored on its own output socket, and that
// socket is also the key for the uniform slot.
std::string emit_core_constant_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                     std::string_view) {
    const nodes::Socket_Handle out = nodes::socket_find_by_identifier(graph, node, true, "value");
    if (out == nodes::INVALID_SOCKET) return "0.0f";
    const float stored = nodes::socket_get(graph, out).value.f32[0];
    // A slot of zero or more makes the text read the uniform array, with the stored value handed
    // along. A negative slot means the number is baked in as a literal, so a new value then needs
    // new text.
    const int32_t slot = context_uniform_slot(ctx, graph, out, Uniform_Array::Scalars);
    if (slot >= 0) return uniform_scalar_text(slot, stored);
    return f32_literal(stored);
}

// Works like the float constant, but takes a slot in the vector array and uses three stored
// floats. Without a "color" output the result is white, not the zero of the float case.
std::string emit_core_constant_color(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                     std::string_view) {
    const nodes::Socket_Handle out = nodes::socket_find_by_identifier(graph, node, true, "color");
    if (out == nodes::INVALID_SOCKET) return "float3(1.0f, 1.0f, 1.0f)";
    const float* v = nodes::socket_get(graph, out).value.f32;
    const int32_t slot = context_uniform_slot(ctx, graph, out, Uniform_Array::Vectors);
    if (slot >= 0) return uniform_float3_text(slot, v);
    return "float3(" + f32_literal(v[0]) + ", " + f32_literal(v[1]) + ", " + f32_literal(v[2]) + ")";
}

// The two operands stay run-time expressions, while the operation and the clamp switch are read
// now and written as literals. Changing either of those changes the shader text, even when
// uniforms are in use.
std::string emit_core_math(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                           std::string_view) {
    const std::string a = resolve_float_expr(graph, node, "value1", ctx);
    const std::string b = resolve_float_expr(graph, node, "value2", ctx);
    const int32_t op = resolve_int_input(graph, node, "operation");
    const bool clamp = resolve_bool_input(graph, node, "use_clamp");
    return common::format("node_math(%s, %s, %d, %s)", a, b, op, clamp ? "true" : "false");
}

std::string emit_lumarek_image_texture(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                       std::string_view output) {
    // An image node without a coordinate input samples at the mesh uv, with z filled by 0 because
    // the sampler text takes three components. "uv" takes precedence over "vector" when both
    // exist.
    std::string uv = "float3(ctx.uv, 0.0f)";
    if (_has_input(graph, node, "uv")) {
        uv = resolve_vector_expr(graph, node, "uv", ctx);
    } else if (_has_input(graph, node, "vector")) {
        uv = resolve_vector_expr(graph, node, "vector", ctx);
    }
    // Where the texture cannot be read the node gives the fallback its file
    // authored ("fallback", with "fallback_alpha" where the format has an
    // alpha; opaque otherwise). A node without one reads white there, and
    // every input it feeds keeps its own value instead (resolve.cpp).
    std::string fallback(WHITE_TEXEL);
    if (_has_input(graph, node, "fallback"))
        fallback = common::format("float4(%s, %s)", resolve_color_expr(graph, node, "fallback", ctx),
                                  _has_input(graph, node, "fallback_alpha")
                                      ? resolve_float_expr(graph, node, "fallback_alpha", ctx)
                                      : std::string("1.0f"));
    // With uniforms the texture index is itself resolved through the context; otherwise, and also
    // for a null context, it is the integer stored in the graph.
    const std::string call =
        (ctx != nullptr && ctx->use_uniforms)
            ? texture_sample_text(emit_ctx_resolve_int(ctx, node, "texture_index"), uv, fallback)
            : texture_sample_literal(resolve_int_input(graph, node, "texture_index"), uv, fallback);
    // The sample is bound to a float4 variable and both outputs are swizzles of it, so colour and
    // alpha come from the same call text.
    const std::string var = emit_node_ssa_var(ctx, node, "float4", "tex", call);
    if (output == "alpha") return var + ".a";
    return var + ".rgb";
}

// The output name alone decides the text; the graph is not consulted. The "ctx." inside the
// strings belongs to the generated shader, not to the unused C++ parameter. An unknown name gives
// the mesh uv.
std::string emit_blender_tex_coord(Emit_Context*, const nodes::Node_Graph*, nodes::Node_Handle,
                                   std::string_view output) {
    if (output == "generated" || output == "object") return "ctx.position";
    if (output == "normal") return "ctx.normal";
    // `reflect` expects a direction that travels towards the surface, while wo points away from
    // it, hence the minus sign.
    if (output == "reflection") return "reflect(-ctx.wo, ctx.normal)";
    return "float3(ctx.uv, 0.0f)";
}

// The texts name fields of the shader's own context. The C++ context serves just the "pointiness"
// lookup and may be null, in which case that lookup gets no attributes and an empty mesh list.
std::string emit_blender_geometry(Emit_Context* ctx, const nodes::Node_Graph*, nodes::Node_Handle,
                                  std::string_view output) {
    if (output == "position") return "ctx.position";
    if (output == "normal") return "ctx.normal";
    if (output == "tangent") return "float3(ctx.tangent.xyz)";
    if (output == "true_normal") return "ctx.geom_normal";
    if (output == "incoming") return "(-ctx.wo)";
    if (output == "parametric") return "float3(ctx.barycentrics, 0.0f)";
    // The kernel sets bit 0 of the flags on back-facing hits; the normals are
    // already turned towards wo, so no dot product can tell.
    if (output == "backfacing") return "(((ctx.flags & 1u) != 0u) ? 1.0f : 0.0f)";
    if (output == "pointiness") {
        const Attribute_Slot slot =
            resolve_attribute_slot("Pointiness", ctx != nullptr ? ctx->attributes : nullptr,
                                   ctx != nullptr ? ctx->meshes : std::span<const gpu_scene::Mesh>{});
        // The 0.5f inside the call matches the plain 0.5f returned when the scene has no such
        // attribute, so both routes share one neutral value.
        if (slot.present) return common::format("sample_mesh_attribute_float(ctx, %u, 0.5f)", slot.id);
        return "0.5f";
    }
    if (output == "random_per_island") return "0.0f";
    // An output name not listed above reads as a zero vector, so the generated expression still
    // has a value.
    return "float3(0.0f)";
}

}  // namespace material_ir
