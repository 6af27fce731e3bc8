#pragma once
// Input resolution for the material compiler.
//
// Emitters never look at links or socket values themselves: they name one of
// their node's inputs and ask a resolver for it.
//   - Run-time resolvers return the shading-language text of the input's
//     value of a fixed kind (float, float3 colour or vector, bool, int). A
//     linked input is followed past reroutes to its source output, whose
//     emitter is asked once per compilation; a non-trivial result is bound to
//     a variable line. An unlinked input reads its uniform slot, with the
//     stored value as fallback, or is written as its stored value.
//   - Compile-time readers return the value stored on an input (following
//     constant nodes), and a folder evaluates simple float networks on the
//     CPU exactly as the shading library's node functions would.
//
// Scene text reaches the generated text only as a sanitised identifier
// ([A-Za-z0-9_]) or as a numeric literal.

#include <cstdint>
#include <string>
#include <string_view>

#include "nodes/graph.h"
#include "nodes/types.h"
#include "renderer/material_ir/registry.h"
#include "renderer/material_ir/uniforms.h"

namespace material_ir {

// ---------------------------------------------------------------------------
// Text helpers shared by the emitters.

// An f32 as a shading-language literal with three decimals: 0.5 -> "0.500f".
// Non-finite values become the library's NAN / INFINITY constants.
std::string f32_literal(float value);
// Appends "%ff" of value.
void append_f32_literal(std::string& out, float value);
// `text` with every byte that is not an ASCII letter, digit or '_' replaced
// by '_'; "out" for an empty text.
std::string sanitize_identifier(std::string_view text);
// Whether a text stands for itself without a variable (constants and context reads).
bool is_trivial_text(std::string_view text);
// Luminance of a linear RGB colour, computed in f32.
float rgb_luminance(float r, float g, float b);
// The uniform slot that the text of `socket` reads in this compilation, or
// -1: only when the context uses uniforms, the socket owns a slot, and that
// slot lies in `form_array` (the array the reading text addresses).
int32_t context_uniform_slot(const Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Socket_Handle socket,
                             Uniform_Array form_array);
// "((ctx.uniforms_addr != 0) ? <block>->scalars[slot] : <fallback>)" and the
// float3 form of a vector slot with an RGB fallback.
std::string uniform_scalar_text(int32_t slot, float fallback);
std::string uniform_float3_text(int32_t slot, const float* fallback_rgb);

// ---------------------------------------------------------------------------
// Run-time resolvers.

std::string resolve_float_expr(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                               Emit_Context* ctx);
std::string resolve_color_expr(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                               Emit_Context* ctx);
std::string resolve_vector_expr(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                                Emit_Context* ctx);
std::string resolve_bool_expr(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier,
                              Emit_Context* ctx);
std::string emit_ctx_resolve_int(Emit_Context* ctx, nodes::Node_Handle node, std::string_view identifier);

struct Linked_Text {
    std::string text;
    nodes::Socket_Handle source_socket = nodes::INVALID_SOCKET;
};
// Binds `expression` to the node's variable "node_<handle>_<suffix>" once per
// compilation and returns the variable's name.
std::string emit_node_ssa_var(Emit_Context* ctx, nodes::Node_Handle node, std::string_view declared_type,
                              std::string_view suffix, std::string_view expression);

// ---------------------------------------------------------------------------
// Compile-time readers.

float resolve_float_input(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);
int32_t resolve_int_input(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);
bool resolve_bool_input(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);
struct Rgb {
    float r = 0, g = 0, b = 0;
};
Rgb resolve_rgb_input(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);
bool is_socket_linked(const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view identifier);

struct Static_Float {
    float value = 0;
    bool ok = false;
};
// CPU evaluation of a float input through constant networks (constants,
// invert and math nodes); {0, false} when the value is not known at compile time.
Static_Float eval_static_float_input(const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                     std::string_view identifier);
// One core:math operation folded on the CPU with the results the shading
// library's node_math gives; {0, false} for an operation outside 0..38.
Static_Float fold_math_operation(float a, float b, int32_t op, bool clamp_result);

// The source of an input: the link arriving at it resolved past reroutes.
// ok is false when the input is unlinked or the link ends in a dead end.
nodes::Link_Result resolve_input_link(const nodes::Node_Graph* graph, nodes::Socket_Handle input);

}  // namespace material_ir
