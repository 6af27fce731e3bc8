// Emitters of the value nodes beyond the basic ones: MaterialX operators,
// colour mixing and separation, procedural textures, ramps, curves, bump and
// normal maps, mapping and the attribute and object readers.

#include <algorithm>
#include <vector>

#include "common/format.h"
#include "nodes/graph.h"
#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/scene_attributes.h"
#include "renderer/material_ir/uniforms.h"

namespace material_ir {

// Builds shader expressions, as strings, for nodes that yield a number, colour or vector. An
// emitter resolves its inputs to texts and wraps them in an operator or a shader call; the simple
// operators share the OPERATORS table and one routine that fills in its formats. With uniforms in
// use, many settings become run-time reads or tests in the text, while without them those settings
// are read from the graph and fixed at once. Noise, wave and ramp calls are handed to
// emit_node_ssa_var, and their outputs are fields of the variable it names. Input texts are often
// pasted more than once, so most formats wrap them in parentheses.
const char* const BLEND_MODE_FUNCS[BLEND_MODE_COUNT] = {
    "blend_color_mix",         "blend_color_darken",     "blend_color_multiply",   "blend_color_burn",
    "blend_color_lighten",     "blend_color_screen",     "blend_color_dodge",      "blend_color_add",
    "blend_color_overlay",     "blend_color_soft_light", "blend_color_linear_light", "blend_color_difference",
    "blend_color_exclusion",   "blend_color_subtract",   "blend_color_divide",     "blend_color_hue",
    "blend_color_saturation",  "blend_color_color",      "blend_color_value",
};

namespace {

using nodes::Node_Graph;
using nodes::Node_Handle;
using nodes::Socket_Handle;

// Shader text, not a C++ pointer. The address may be 0 at run time, so the ramp and curve code
// below puts a test of ctx.uniforms_addr before each read and gives the literal value otherwise.
constexpr const char* UNIFORMS = "((device const Material_Uniforms*)ctx.uniforms_addr)";
// Both the bump and the normal map emitters use this id to recognise an input that comes from a
// texture.
constexpr nodes::Node_Type_Id IMAGE_TEXTURE_TYPE_ID = nodes::node_type_id("lumarek", "image_texture");

// Tells whether the socket exists, not whether it is linked. A socket that is present but unlinked
// still goes through the resolver; the fallback text is for nodes that lack the socket altogether.
bool _has(const Node_Graph* graph, Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(graph, node, false, id) != nodes::INVALID_SOCKET;
}

// The input through a resolver when the node has it, else the fallback text.
std::string _c(Emit_Context* ctx, const Node_Graph* graph, Node_Handle node, std::string_view id, const char* fb) {
    return _has(graph, node, id) ? resolve_color_expr(graph, node, id, ctx) : std::string(fb);
}
std::string _f(Emit_Context* ctx, const Node_Graph* graph, Node_Handle node, std::string_view id, const char* fb) {
    return _has(graph, node, id) ? resolve_float_expr(graph, node, id, ctx) : std::string(fb);
}
std::string _v(Emit_Context* ctx, const Node_Graph* graph, Node_Handle node, std::string_view id, const char* fb) {
    return _has(graph, node, id) ? resolve_vector_expr(graph, node, id, ctx) : std::string(fb);
}

// A null context counts as having no uniforms, so the emitters then fix the graph's values in the
// text.
bool _uniforms(const Emit_Context* ctx) { return ctx != nullptr && ctx->use_uniforms; }

}  // namespace

// ---------------------------------------------------------------------------
// Texture index convention. A scene texture index below 0 means "no texture"
// (an importer found no file, or a preset slot is empty). Such an index never
// reaches the texture table: the read gives the fallback at once, and a bump
// or normal map from it leaves the normal as it is. Valid indices are clamped
// to the table's 0..1023 range.

std::string texture_sample_text(std::string_view index, std::string_view uv, std::string_view fallback) {
    // The index text is pasted twice, once for the sign test and once inside the clamp. The
    // fallback is left out of the sampling call when it is WHITE_TEXEL, but the branch for a
    // negative index spells it out in either case.
    return common::format(
        "(((%s) < 0) ? %s : sample_scene_texture(uint(clamp(%s, 0, 1023)), (%s).xy, "
        "ctx.textures_buffer_addr, ResourceDescriptorHeap%s%s))",
        index, fallback, index, uv, fallback == WHITE_TEXEL ? "" : ", ", fallback == WHITE_TEXEL ? "" : fallback);
}

// The same convention for an index known now, so the choice is made here and no run-time branch is
// written. Index -1 gives the bare fallback, and 2000 is sampled as 1023.
std::string texture_sample_literal(int32_t index, std::string_view uv, std::string_view fallback) {
    if (index < 0) return std::string(fallback);
    return common::format("sample_scene_texture(%d, (%s).xy, ctx.textures_buffer_addr, ResourceDescriptorHeap%s%s)",
                          index > 1023 ? 1023 : index, uv, fallback == WHITE_TEXEL ? "" : ", ",
                          fallback == WHITE_TEXEL ? "" : fallback);
}

// Gives a boolean shader expression telling whether the image node's texture can be read. For a
// known negative index the answer is exactly "false", a spelling emit_blender_normal_map compares
// against, so it must not change on its own.
std::string image_bound_text(Emit_Context* ctx, const Node_Graph* g, Node_Handle t) {
    if (!_uniforms(ctx)) {
        const int32_t index = resolve_int_input(g, t, "texture_index");
        if (index < 0) return "false";
        return common::format("scene_texture_bound(%d, ctx.textures_buffer_addr)", index > 1023 ? 1023 : index);
    }
    const std::string index = emit_ctx_resolve_int(ctx, t, "texture_index");
    // The sign test comes first, and && stops there, so a negative index is not looked up as
    // texture 0 after the clamp.
    return common::format("((%s) >= 0 && scene_texture_bound(uint(clamp(%s, 0, 1023)), ctx.textures_buffer_addr))",
                          index, index);
}

// ---------------------------------------------------------------------------
// MaterialX operators. Most are one format over their inputs; each input is
// looked for first and replaced by its fallback when the node lacks it.

namespace {

// Selects which of _c, _f and _v resolves the operand, and so the shape of the text it yields.
enum class Operand_Kind : uint8_t { Color, Float, Vector };

// A null id marks an unused entry. The fallback must be shader text of the type that kind stands
// for, since it is pasted in the same place.
struct Operand {
    Operand_Kind kind;
    const char* id;
    const char* fallback;
};

// Resolving and pasting are kept apart, so an input used several times is resolved once. The mix
// rows list fg, bg, mix but have order {1, 0, 2}, giving mix(bg, fg, mix): an amount of 0 shows
// the background. Nine order entries are what the remap formats need.
struct Operator_Form {
    const char* format;         // "%s" directives only
    Operand operands[5];        // resolved in this order; unused entries have no id
    uint8_t order[9];           // the operand filling each "%s" of the format
};

constexpr Operand_Kind C = Operand_Kind::Color;
constexpr Operand_Kind F = Operand_Kind::Float;

// Computes outlow + (in - inlow) / (inhigh - inlow) * (outhigh - outlow). Mapping 0.5 from 0..2 to
// 10..20 gives 10 + 0.25 * 10 = 12.5. An input range of exactly 0 is replaced by 1e-6 to avoid
// dividing by zero.
constexpr const char* REMAP_FLOAT =
    "((%s) + (((%s) - (%s)) / (((%s) - (%s)) == 0.0f ? 1e-6f : ((%s) - (%s)))) * ((%s) - (%s)))";
// The same formula per channel. select takes its second value where the condition holds, so only
// channels with a range narrower than 1e-6 get the substitute divisor.
constexpr const char* REMAP_COLOR =
    "((%s) + (((%s) - (%s)) / select((%s) - (%s), float3(1e-6f), abs((%s) - (%s)) < 1e-6f)) * ((%s) - (%s)))";
constexpr const char* CONTRAST = "((((%s) - (%s)) * (%s)) + (%s))";

// Each value is a row number in OPERATORS, so both lists must keep the same order, and a new
// operator goes into the same position in both. The compiler does not check this. The two remap
// entries end in _OP because REMAP_FLOAT is already the name of a format.
enum Operator : uint8_t {
    ADD_COLOR3, MULTIPLY_COLOR3, SUBTRACT_COLOR3, DIVIDE_COLOR3, POWER_COLOR3, LN_COLOR3, EXP_COLOR3, MIX_COLOR3,
    MIX_FLOAT, INVERT_COLOR3, INVERT_FLOAT, REMAP_FLOAT_OP, REMAP_COLOR3_OP, CONTRAST_FLOAT, CONTRAST_COLOR3,
    CLAMP_FLOAT, CLAMP_COLOR3, COMBINE3_COLOR3, DOTPRODUCT_VECTOR3, NORMALIZE_VECTOR3, CONVERT_FLOAT_COLOR3,
};

// Most fallbacks make a missing operand harmless: add 0, multiply by 1, raise to the power 1. The
// lower bounds inside the division, power and logarithm rows keep a zero divisor, a negative base
// and the logarithm of 0 out of the shader.
constexpr Operator_Form OPERATORS[] = {
    {"((%s) + (%s))", {{C, "in1", "float3(0.0f)"}, {C, "in2", "float3(0.0f)"}}, {0, 1}},
    {"((%s) * (%s))", {{C, "in1", "float3(0.0f)"}, {C, "in2", "float3(1.0f)"}}, {0, 1}},
    {"((%s) - (%s))", {{C, "in1", "float3(0.0f)"}, {C, "in2", "float3(0.0f)"}}, {0, 1}},
    {"((%s) / max(%s, float3(1e-6f)))", {{C, "in1", "float3(1.0f)"}, {C, "in2", "float3(1.0f)"}}, {0, 1}},
    {"pow(max(%s, float3(0.0f)), %s)", {{C, "in1", "float3(1.0f)"}, {C, "in2", "float3(1.0f)"}}, {0, 1}},
    {"log(max(%s, float3(1e-6f)))", {{C, "in", "float3(1.0f)"}}, {0}},
    {"exp(%s)", {{C, "in", "float3(0.0f)"}}, {0}},
    {"mix(%s, %s, %s)", {{C, "fg", "float3(0.0f)"}, {C, "bg", "float3(0.0f)"}, {F, "mix", "0.5f"}}, {1, 0, 2}},
    {"mix(%s, %s, %s)", {{F, "fg", "0.0f"}, {F, "bg", "0.0f"}, {F, "mix", "0.5f"}}, {1, 0, 2}},
    {"((%s) - (%s))", {{C, "in", "float3(0.0f)"}, {C, "amount", "float3(1.0f)"}}, {1, 0}},
    {"((%s) - (%s))", {{F, "in", "0.0f"}, {F, "amount", "1.0f"}}, {1, 0}},
    {REMAP_FLOAT,
     {{F, "in", "0.0f"}, {F, "inlow", "0.0f"}, {F, "inhigh", "1.0f"}, {F, "outlow", "0.0f"}, {F, "outhigh", "1.0f"}},
     {3, 0, 1, 2, 1, 2, 1, 4, 3}},
    {REMAP_COLOR,
     {{C, "in", "float3(0.0f)"}, {C, "inlow", "float3(0.0f)"}, {C, "inhigh", "float3(1.0f)"},
      {C, "outlow", "float3(0.0f)"}, {C, "outhigh", "float3(1.0f)"}},
     {3, 0, 1, 2, 1, 2, 1, 4, 3}},
    {CONTRAST, {{F, "in", "0.0f"}, {F, "amount", "1.0f"}, {F, "pivot", "0.5f"}}, {0, 2, 1, 2}},
    {CONTRAST, {{C, "in", "float3(0.0f)"}, {C, "amount", "float3(1.0f)"}, {C, "pivot", "float3(0.5f)"}}, {0, 2, 1, 2}},
    {"clamp(%s, %s, %s)", {{F, "in", "0.0f"}, {F, "low", "0.0f"}, {F, "high", "1.0f"}}, {0, 1, 2}},
    {"clamp(%s, %s, %s)", {{C, "in", "float3(0.0f)"}, {C, "low", "float3(0.0f)"}, {C, "high", "float3(1.0f)"}},
     {0, 1, 2}},
    {"float3(%s, %s, %s)", {{F, "in1", "0.0f"}, {F, "in2", "0.0f"}, {F, "in3", "0.0f"}}, {0, 1, 2}},
    {"dot(%s, %s)",
     {{Operand_Kind::Vector, "in1", "float3(0.0f, 0.0f, 1.0f)"}, {Operand_Kind::Vector, "in2", "float3(0.0f, 0.0f, 1.0f)"}},
     {0, 1}},
    {"normalize(%s)", {{Operand_Kind::Vector, "in", "ctx.normal"}}, {0}},
    {"float3(%s)", {{F, "in", "0.0f"}}, {0}},
};

// The return after the switch is reached only by a value outside the enum.
std::string _operand(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, const Operand& o) {
    switch (o.kind) {
        case Operand_Kind::Color: return _c(ctx, g, n, o.id, o.fallback);
        case Operand_Kind::Float: return _f(ctx, g, n, o.id, o.fallback);
        case Operand_Kind::Vector: return _v(ctx, g, n, o.id, o.fallback);
    }
    return o.fallback;
}

// Copies the format and replaces each "%s" by the operand named at that place in order. For the
// colour invert, texts holds {in, amount}, order is {1, 0} and "((%s) - (%s))" becomes "((amount)
// - (in))". The number of directives must match the order entries meant for the row, because next
// is not checked.
std::string _operator_text(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, Operator op) {
    const Operator_Form& form = OPERATORS[op];
    std::string texts[5];
    // Stops at the first entry without an id, so operands have to be listed without gaps.
    for (int i = 0; i < 5 && form.operands[i].id != nullptr; ++i) texts[i] = _operand(ctx, g, n, form.operands[i]);
    std::string out;
    size_t next = 0;
    for (const char* p = form.format; *p != 0; ++p) {
        // Reading p[1] is fine on the last character, as it is then the terminating zero.
        if (p[0] == '%' && p[1] == 's') {
            out += texts[form.order[next++]];
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

// The output name is ignored: each of these nodes has one result.
#define LMK_MTLX_OPERATOR_EMITTER(name, op) \
    std::string name(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) { \
        return _operator_text(ctx, g, n, op); \
    }
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_add_color3, ADD_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_multiply_color3, MULTIPLY_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_subtract_color3, SUBTRACT_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_divide_color3, DIVIDE_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_power_color3, POWER_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_ln_color3, LN_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_exp_color3, EXP_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_mix_color3, MIX_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_mix_float, MIX_FLOAT)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_invert_color3, INVERT_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_invert_float, INVERT_FLOAT)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_remap_float, REMAP_FLOAT_OP)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_remap_color3, REMAP_COLOR3_OP)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_contrast_float, CONTRAST_FLOAT)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_contrast_color3, CONTRAST_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_clamp_float, CLAMP_FLOAT)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_clamp_color3, CLAMP_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_combine3_color3, COMBINE3_COLOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_dotproduct_vector3, DOTPRODUCT_VECTOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_normalize_vector3, NORMALIZE_VECTOR3)
LMK_MTLX_OPERATOR_EMITTER(emit_mtlx_convert_float_color3, CONVERT_FLOAT_COLOR3)
#undef LMK_MTLX_OPERATOR_EMITTER

std::string emit_mtlx_extract_color3(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string in = _c(ctx, g, n, "in", "float3(0.0f)");
    const std::string index = emit_ctx_resolve_int(ctx, n, "index");
    // The index may come from a run-time value, so the clamp in the shader keeps the subscript
    // within the three channels.
    return common::format("((%s)[clamp(%s, 0, 2)])", in, index);
}
// Accepts colour and axis spellings alike, so "outg" and "outy" both pick the second channel. Any
// unlisted name gives the first.
std::string emit_mtlx_separate3_color3(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string in = _c(ctx, g, n, "in", "float3(0.0f)");
    if (out == "outg" || out == "outy" || out == "g" || out == "y") return common::format("((%s).g)", in);
    if (out == "outb" || out == "outz" || out == "b" || out == "z") return common::format("((%s).b)", in);
    return common::format("((%s).r)", in);
}
// Colour to colour needs no conversion, so the input text passes through.
std::string emit_mtlx_convert_color3(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    return _c(ctx, g, n, "in", "float3(0.0f)");
}
// Passes the two artist colours on as they are: "extinction" gives the edge colour and any other
// output name gives the reflectivity.
std::string emit_mtlx_artistic_ior(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    if (out == "extinction") return _c(ctx, g, n, "edge_color", "float3(1.0f)");
    return _c(ctx, g, n, "reflectivity", "float3(0.9f)");
}
std::string emit_mtlx_place2d_vector2(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string T = _v(ctx, g, n, "texcoord", "float3(ctx.uv, 0.0f)");
    const std::string P = _v(ctx, g, n, "pivot", "float3(0.0f)");
    const std::string S = _v(ctx, g, n, "scale", "float3(1.0f, 1.0f, 0.0f)");
    const std::string R = _f(ctx, g, n, "rotate", "0.0f");
    const std::string O = _v(ctx, g, n, "offset", "float3(0.0f)");
    // q = (flip(T) - P - O) / S, rotated by R degrees, plus P, flipped back.
    const std::string q = common::format(
        "((float2((%s).x, 1.0f - (%s).y) - (%s).xy - (%s).xy) / select((%s).xy, float2(1.0f), abs((%s).xy) < 1e-6f))",
        T, T, P, O, S, S);
    // 0.0174532925 is pi / 180, turning degrees into radians. With no rotation the q of (0.125,
    // 0.125) comes out as (0.125, 0.875) after the flip back. q is pasted four times, so a long
    // coordinate text grows accordingly.
    return common::format(
        "float3(((%s.x * cos((%s) * 0.0174532925f) + %s.y * sin((%s) * 0.0174532925f)) + (%s).x), 1.0f - "
        "(((-%s.x * sin((%s) * 0.0174532925f) + %s.y * cos((%s) * 0.0174532925f)) + (%s).y)), 0.0f)",
        q, R, q, R, P, q, R, q, R, P);
}

// ---------------------------------------------------------------------------
// Colour nodes.

std::string emit_core_mix_color(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string a = resolve_color_expr(g, n, "a", ctx);
    const std::string b = resolve_color_expr(g, n, "b", ctx);
    const std::string factor = resolve_float_expr(g, n, "factor", ctx);
    // Read while the text is built, even with uniforms in use, because it picks the name of the
    // function to call. Changing the blend type therefore changes the text.
    const int32_t blend = resolve_int_input(g, n, "blend_type");
    // The position in BLEND_MODE_FUNCS is the blend_type number, so that array must not be
    // reordered; 2 gives blend_color_multiply. Out-of-range numbers fall back to the plain mix.
    const char* func = (blend >= 0 && blend < BLEND_MODE_COUNT) ? BLEND_MODE_FUNCS[blend] : BLEND_MODE_FUNCS[0];
    // Here both clamp switches are known, so a clamp is written only where it is wanted.
    if (!_uniforms(ctx)) {
        std::string f = factor;
        if (resolve_bool_input(g, n, "clamp_factor")) f = common::format("clamp(%s, 0.0f, 1.0f)", factor);
        std::string m = common::format("%s(float4(%s, 1.0f), float4(%s, 1.0f), %s).rgb", func, a, b, f);
        if (resolve_bool_input(g, n, "clamp_result")) m = common::format("clamp(%s, 0.0f, 1.0f)", m);
        return m;
    }
    const std::string clamp_factor = resolve_bool_expr(g, n, "clamp_factor", ctx);
    const std::string clamp_result = resolve_bool_expr(g, n, "clamp_result", ctx);
    const std::string f = common::format("((%s) ? clamp(%s, 0.0f, 1.0f) : (%s))", clamp_factor, factor, factor);
    const std::string m = common::format("%s(float4(%s, 1.0f), float4(%s, 1.0f), %s).rgb", func, a, b, f);
    // Both switches are run-time choices in this form, so each doubles what it wraps: the factor
    // text ends up in the result four times and the two colours twice each.
    return common::format("((%s) ? clamp(%s, 0.0f, 1.0f) : (%s))", clamp_result, m, m);
}

// Any output name other than the green and blue spellings gives red.
std::string emit_core_separate_color(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string c = resolve_color_expr(g, n, "color", ctx);
    if (out == "green" || out == "g") return common::format("(%s).g", c);
    if (out == "blue" || out == "b") return common::format("(%s).b", c);
    return common::format("(%s).r", c);
}

namespace {

// The image-texture nodes whose colour reaches `input`, through any nodes in
// between (their texture coordinates are not followed).
std::vector<Node_Handle> _images_upstream(const Node_Graph* g, Socket_Handle input) {
    // Walks backward with an explicit stack of sockets. Nodes already seen are skipped, so a node
    // reached by two paths is reported once and a loop in the graph cannot keep the walk going.
    std::vector<Node_Handle> images, seen;
    std::vector<Socket_Handle> open = {input};
    while (!open.empty()) {
        const nodes::Link_Result link = resolve_input_link(g, open.back());
        open.pop_back();
        if (!link.ok || std::find(seen.begin(), seen.end(), link.link.from_node) != seen.end()) continue;
        const Node_Handle from = link.link.from_node;
        seen.push_back(from);
        const nodes::Node& node = nodes::node_get(g, from);
        // An image ends its branch; not pushing its inputs is what keeps the texture coordinates
        // out of the search.
        if (node.type_id == IMAGE_TEXTURE_TYPE_ID) {
            images.push_back(from);
            continue;
        }
        // All inputs of a node in between are followed, so an image that drives only a mix factor
        // is found as well.
        open.insert(open.end(), node.inputs.begin(), node.inputs.end());
    }
    return images;
}

}  // namespace

// A normal map whose colour comes from a texture that is not loaded leaves
// the shading normal as it is, as a bump does, whatever fallback its image
// gives: no fallback colour is a tilt the surface was meant to have (white
// would be the map's steepest).
std::string emit_blender_normal_map(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    std::string bound;
    const Socket_Handle input = nodes::socket_find_by_identifier(g, n, false, "color");
    if (input != nodes::INVALID_SOCKET)
        for (Node_Handle t : _images_upstream(g, input)) {
            const std::string b = image_bound_text(ctx, g, t);
            // One image known to be missing settles the answer, and returning here avoids
            // resolving the colour and strength for nothing.
            if (b == "false") return "float3(ctx.normal)";
            // Tests are joined with &&: with two images upstream, both must be loaded or the
            // shading normal stays.
            bound += (bound.empty() ? "" : " && ") + b;
        }
    const std::string color = resolve_color_expr(g, n, "color", ctx);
    const std::string strength = resolve_float_expr(g, n, "strength", ctx);
    const std::string mapped = common::format("apply_normal_map(ctx, %s, %s)", color, strength);
    // No image upstream means there is nothing to test, so the map is applied unconditionally.
    if (bound.empty()) return mapped;
    return common::format("((%s) ? %s : float3(ctx.normal))", bound, mapped);
}

std::string emit_blender_gamma(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string color = resolve_color_expr(g, n, "color", ctx);
    const std::string gamma = resolve_float_expr(g, n, "gamma", ctx);
    // The shader function takes a float4, so the colour gets an alpha of 1 that .rgb drops again.
    return common::format("node_gamma(float4(%s, 1.0f), %s).rgb", color, gamma);
}

namespace {
// Shared by the invert and hue nodes. The socket may be called "factor" or "fac"; with neither,
// 1.0 is used as the factor.
std::string _invert_factor(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    if (_has(g, n, "factor")) return resolve_float_expr(g, n, "factor", ctx);
    if (_has(g, n, "fac")) return resolve_float_expr(g, n, "fac", ctx);
    return "1.0f";
}
}  // namespace

std::string emit_blender_invert(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string factor = _invert_factor(ctx, g, n);
    const std::string color = resolve_color_expr(g, n, "color", ctx);
    return common::format("node_invert(float4(%s, 1.0f), %s).rgb", color, factor);
}

std::string emit_blender_hue_saturation(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string hue = resolve_float_expr(g, n, "hue", ctx);
    const std::string saturation = resolve_float_expr(g, n, "saturation", ctx);
    const std::string value = resolve_float_expr(g, n, "value", ctx);
    const std::string factor = _invert_factor(ctx, g, n);
    const std::string color = resolve_color_expr(g, n, "color", ctx);
    // The shader function wants the factor after the value and the colour last, which is not the
    // order in which the other colour calls take them.
    return common::format("node_hue_value(%s, %s, %s, %s, float4(%s, 1.0f)).rgb", hue, saturation, value, factor,
                          color);
}

// ---------------------------------------------------------------------------
// Coordinates and procedural textures.

std::string emit_blender_mapping(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string vector = resolve_vector_expr(g, n, "vector", ctx);
    const std::string location = resolve_vector_expr(g, n, "location", ctx);
    const std::string rotation = resolve_vector_expr(g, n, "rotation", ctx);
    const std::string scale = resolve_vector_expr(g, n, "scale", ctx);
    // With the type known, only one of the two functions is written.
    if (!_uniforms(ctx)) {
        const char* func = resolve_int_input(g, n, "vector_type") == 1 ? "mapping_texture" : "mapping_point";
        return common::format("%s(%s, %s, %s, %s)", func, vector, location, rotation, scale);
    }
    const std::string type = emit_ctx_resolve_int(ctx, n, "vector_type");
    // The type is tested at run time, so both calls are written with all four inputs. Type 1
    // selects mapping_texture and any other value mapping_point.
    return common::format("((%s == 1) ? mapping_texture(%s, %s, %s, %s) : mapping_point(%s, %s, %s, %s))", type,
                          vector, location, rotation, scale, vector, location, rotation, scale);
}

std::string emit_blender_tex_noise(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string vector = resolve_vector_expr(g, n, "vector", ctx);
    const std::string scale = resolve_float_expr(g, n, "scale", ctx);
    const std::string detail = resolve_float_expr(g, n, "detail", ctx);
    const std::string roughness = resolve_float_expr(g, n, "roughness", ctx);
    const std::string lacunarity = resolve_float_expr(g, n, "lacunarity", ctx);
    const std::string distortion = resolve_float_expr(g, n, "distortion", ctx);
    const std::string normalize = resolve_bool_expr(g, n, "normalize", ctx);
    const std::string call = common::format("noise_texture(%s, %s, %s, %s, %s, %s, %s)", normalize, vector, scale,
                                            detail, roughness, lacunarity, distortion);
    // The call yields a struct with a colour and a factor, so it goes into a variable and the
    // output name only picks the field. The type text must match what noise_texture returns.
    const std::string var = emit_node_ssa_var(ctx, n, "NoiseTextureResult", "noise", call);
    if (out == "color") return var + ".color.rgb";
    // Every output name other than "color" reads the factor.
    return var + ".factor";
}

std::string emit_blender_tex_wave(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string vector = resolve_vector_expr(g, n, "vector", ctx);
    const std::string scale = resolve_float_expr(g, n, "scale", ctx);
    const std::string distortion = resolve_float_expr(g, n, "distortion", ctx);
    const std::string detail = resolve_float_expr(g, n, "detail", ctx);
    const std::string detail_scale = resolve_float_expr(g, n, "detail_scale", ctx);
    const std::string detail_roughness = resolve_float_expr(g, n, "detail_roughness", ctx);
    const std::string phase_offset = resolve_float_expr(g, n, "phase_offset", ctx);
    // Type and profile are passed as arguments to the shader function, so unlike the blend type of
    // the mix node they do not decide which function is called.
    const std::string wave_type = emit_ctx_resolve_int(ctx, n, "wave_type");
    const std::string wave_profile = emit_ctx_resolve_int(ctx, n, "wave_profile");
    const std::string call =
        common::format("wave_texture(%s, %s, %s, %s, %s, %s, %s, %s, %s)", vector, scale, distortion, detail,
                       detail_scale, detail_roughness, phase_offset, wave_type, wave_profile);
    const std::string var = emit_node_ssa_var(ctx, n, "WaveTextureResult", "wave", call);
    if (out == "color") return var + ".color.rgb";
    return var + ".factor";
}

// ---------------------------------------------------------------------------
// Ramps and curves. Stops and points are compiled into array literals; their
// values read the uniform block, their counts are compiled in.

std::string resolve_color_ramp_call(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    const std::string factor = resolve_float_expr(g, n, "factor", ctx);
    const char* func = "color_ramp_rgb_linear";
    // Interpolation chooses the function name, so it is fixed in the text; 0 and unknown values
    // stay linear.
    switch (resolve_int_input(g, n, "interpolation")) {
        case 1: func = "color_ramp_rgb_constant"; break;
        case 2: func = "color_ramp_rgb_ease"; break;
        case 3: func = "color_ramp_rgb_cardinal"; break;
        case 4: func = "color_ramp_rgb_bspline"; break;
        default: break;
    }
    int32_t count = resolve_int_input(g, n, "stop_count");
    // Without a usable stop_count the stops are counted from their sockets: pos_0, pos_1 and pos_2
    // with no pos_3 give 3. The count ends at the first gap. A node lacking even pos_0 gets two
    // stops filled with the defaults below.
    if (count <= 0) {
        if (!_has(g, n, "pos_0")) {
            count = 2;
        } else {
            count = 0;
            while (count < COLOR_RAMP_MAX_STOPS && _has(g, n, common::format("pos_%d", count))) ++count;
        }
    }
    // Applies to a stored stop_count too, so the array literals never exceed the limit.
    if (count > COLOR_RAMP_MAX_STOPS) count = COLOR_RAMP_MAX_STOPS;

    std::string colors = "((float4[]){";
    std::string positions = "((float[]){";
    for (int32_t i = 0; i < count; ++i) {
        const std::string pos_id = common::format("pos_%d", i);
        const std::string col_id = common::format("col_%d", i);
        const Socket_Handle pos = nodes::socket_find_by_identifier(g, n, false, pos_id);
        const Socket_Handle col = nodes::socket_find_by_identifier(g, n, false, col_id);
        // A stop without its position socket sits at 0, and one without its colour socket is
        // opaque black, so both arrays have exactly count entries.
        std::string p = f32_literal(pos != nodes::INVALID_SOCKET ? resolve_float_input(g, n, pos_id) : 0.0f);
        std::string k = "float4(0.000f, 0.000f, 0.000f, 1.000f)";
        if (col != nodes::INVALID_SOCKET) {
            const nodes::Node_Socket& s = nodes::socket_get(g, col);
            // An RGB socket carries no alpha of its own, so 1 is used instead of the fourth stored
            // number.
            const float w = s.type == nodes::Socket_Type::Color_RGB ? 1.0f : s.value.f32[3];
            k = "float4(" + f32_literal(s.value.f32[0]) + ", " + f32_literal(s.value.f32[1]) + ", " +
                f32_literal(s.value.f32[2]) + ", " + f32_literal(w) + ")";
            const int32_t slot = context_uniform_slot(ctx, g, col, Uniform_Array::Vectors);
            // The literal built above stays in the text as the other branch, for a run without a
            // uniform block. A negative slot means the value has no place in the block, and the
            // literal stands alone.
            if (slot >= 0) k = common::format("((ctx.uniforms_addr != 0) ? float4(%s->vectors[%d]) : %s)", UNIFORMS, slot, k);
        }
        if (pos != nodes::INVALID_SOCKET) {
            const int32_t slot = context_uniform_slot(ctx, g, pos, Uniform_Array::Scalars);
            if (slot >= 0) p = common::format("((ctx.uniforms_addr != 0) ? %s->scalars[%d] : %s)", UNIFORMS, slot, p);
        }
        if (i > 0) {
            colors += ", ";
            positions += ", ";
        }
        colors += k;
        positions += p;
    }
    colors += "})";
    positions += "})";
    // The count is passed separately because the shader function receives the arrays as pointers,
    // which carry no length.
    return common::format("%s(%s, %s, %s, %d)", func, factor, colors, positions, count);
}

std::string emit_blender_color_ramp(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string var = emit_node_ssa_var(ctx, n, "ColorRampResult", "ramp", resolve_color_ramp_call(ctx, g, n));
    if (out == "alpha") return var + ".alpha";
    return var + ".color.rgb";
}

std::string resolve_rgb_curve_call(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    const std::string factor = resolve_float_expr(g, n, "factor", ctx);
    const std::string color = resolve_color_expr(g, n, "color", ctx);
    std::string lists[4];
    int32_t counts[4];
    // Prefixes of the socket names: "r_count" holds the number of points of the first curve and
    // "r_pt_0" its first point.
    const char* channels[4] = {"r", "g", "b", "c"};
    for (int c = 0; c < 4; ++c) {
        int32_t count = resolve_int_input(g, n, common::format("%s_count", channels[c]));
        // At least two points are needed, also because the default below divides by count - 1. A
        // missing count socket or a stored 0 or 1 ends up as 2.
        if (count < 3) count = 2;
        if (count > RGB_CURVE_MAX_POINTS) count = RGB_CURVE_MAX_POINTS;
        counts[c] = count;
        std::string list = "((float2[]){";
        for (int32_t j = 0; j < count; ++j) {
            const Socket_Handle s =
                nodes::socket_find_by_identifier(g, n, false, common::format("%s_pt_%d", channels[c], j));
            std::string pt;
            if (s == nodes::INVALID_SOCKET) {
                // Missing points lie on the diagonal, spread evenly: with three points they are 0,
                // 0.5 and 1. A curve with no point sockets therefore maps each value to itself.
                const float t = float(j) / float(count - 1);
                pt = "float2(" + f32_literal(t) + ", " + f32_literal(t) + ")";
            } else {
                const float* v = nodes::socket_get(g, s).value.f32;
                pt = "float2(" + f32_literal(v[0]) + ", " + f32_literal(v[1]) + ")";
                const int32_t slot = context_uniform_slot(ctx, g, s, Uniform_Array::Vectors);
                if (slot >= 0) {
                    // Only x and y of the four-component slot are used, matching the literal on
                    // the other branch.
                    pt = common::format("((ctx.uniforms_addr != 0) ? float2(%s->vectors[%d].xy) : %s)", UNIFORMS, slot, pt);
                }
            }
            if (j > 0) list += ", ";
            list += pt;
        }
        list += "})";
        lists[c] = std::move(list);
    }
    return common::format("(rgb_curve(float4(%s, 1.0f), %s, %s, %s, %s, %d, %d, %d, %d, %s)).rgb", color, lists[0],
                          lists[1], lists[2], lists[3], counts[0], counts[1], counts[2], counts[3], factor);
}

std::string emit_blender_rgb_curve(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    return resolve_rgb_curve_call(ctx, g, n);
}

std::string emit_blender_bump(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    const std::string strength = resolve_float_expr(g, n, "strength", ctx);
    const std::string distance = resolve_float_expr(g, n, "distance", ctx);
    // A bump can build on another normal; without that socket it starts from the shading normal.
    const std::string normal = _has(g, n, "normal") ? resolve_vector_expr(g, n, "normal", ctx) : "ctx.normal";
    const Socket_Handle height = nodes::socket_find_by_identifier(g, n, false, "height");
    if (height != nodes::INVALID_SOCKET) {
        const nodes::Link_Result link = resolve_input_link(g, height);
        // Only an image linked to the height, with no other value node between, takes this path.
        // Anything in between makes the height an ordinary expression, handled at the end of the
        // function.
        if (link.ok && nodes::node_get(g, link.link.from_node).type_id == IMAGE_TEXTURE_TYPE_ID) {
            // The texture is sampled by the bump call itself, one texel apart.
            const Node_Handle t = link.link.from_node;
            std::string uv = "float3(ctx.uv, 0.0f)";
            // Coordinates come from the image node itself, not from the bump node: first "uv",
            // then "vector", else the mesh coordinates.
            if (_has(g, t, "uv")) {
                uv = resolve_vector_expr(g, t, "uv", ctx);
            } else if (_has(g, t, "vector")) {
                uv = resolve_vector_expr(g, t, "vector", ctx);
            }
            if (!_uniforms(ctx)) {
                const int32_t index = resolve_int_input(g, t, "texture_index");
                // The index is known to name no texture, so the result is the incoming normal and
                // no call is written.
                if (index < 0) return normal;
                return common::format(
                    "apply_texture_bump_map(ctx, %d, (%s).xy, %s, %s, %s, ctx.textures_buffer_addr, "
                    "ResourceDescriptorHeap)",
                    index > 1023 ? 1023 : index, uv, strength, distance, normal);
            }
            const std::string index = emit_ctx_resolve_int(ctx, t, "texture_index");
            // The same choice made at run time. The normal text appears twice, as the result for a
            // negative index and as an argument of the bump call.
            return common::format(
                "(((%s) < 0) ? (%s) : apply_texture_bump_map(ctx, uint(clamp(%s, 0, 1023)), (%s).xy, %s, %s, %s, "
                "ctx.textures_buffer_addr, ResourceDescriptorHeap))",
                index, normal, index, uv, strength, distance, normal);
        }
    }
    // The height is a single expression here, with no texture to sample at neighbouring texels.
    const std::string h = resolve_float_expr(g, n, "height", ctx);
    return common::format("apply_bump_map(ctx, %s, %s, %s, %s)", strength, distance, h, normal);
}

// ---------------------------------------------------------------------------
// Scene readers.

std::string emit_blender_object_info(Emit_Context*, const Node_Graph*, Node_Handle, std::string_view out) {
    if (out == "color") return "float3(1.0f)";
    if (out == "alpha") return "1.0f";
    if (out == "object_index") return "float(ctx.instance_id)";
    if (out == "material_index") return "0.0f";
    if (out == "location") return "ctx.position";
    // A pseudo-random number in 0..1 that depends on the instance id alone, so all points of an
    // instance agree. Adding 1 keeps instance 0 from giving sin(0) and thus 0.
    if (out == "random") return "fract(sin(float(ctx.instance_id + 1) * 12.9898f) * 43758.5453f)";
    return "0.0f";
}

std::string emit_lumarek_attribute(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view out) {
    const std::string_view name = nodes::node_attribute_get_name(g, n);
    // The name is looked up while the text is built and only the slot number reaches the shader,
    // so the text depends on the registry and meshes as well as on the graph. A null context is
    // looked up with no registry and no meshes.
    const Attribute_Slot slot = resolve_attribute_slot(name, ctx != nullptr ? ctx->attributes : nullptr,
                                                       ctx != nullptr ? ctx->meshes : std::span<const gpu_scene::Mesh>{});
    // An attribute that is not present reads as opaque black: alpha 1, factor 0 and a zero colour
    // or vector, with no sampling call.
    if (!slot.present) {
        if (out == "alpha") return "1.0f";
        if (out == "fac") return "0.0f";
        return "float3(0.0f)";
    }
    if (out == "fac") return common::format("sample_mesh_attribute_float(ctx, %u)", slot.id);
    if (out == "alpha") return common::format("sample_mesh_attribute_float4(ctx, %u).a", slot.id);
    if (out == "vector") return common::format("sample_mesh_attribute_float3(ctx, %u)", slot.id);
    // Any output name not handled above is treated as the colour.
    return common::format("sample_mesh_attribute_float4(ctx, %u).rgb", slot.id);
}

}  // namespace material_ir
