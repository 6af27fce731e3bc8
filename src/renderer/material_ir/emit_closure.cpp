// Closure lowering: the closure part of a graph is flattened at compile time
// into lobe descriptions, an emission and an opacity. Mix and add nodes cost
// nothing at run time beyond the weight expressions they leave in each lobe.

#include <cmath>
#include <cstdio>

#include "common/assert.h"
#include "common/format.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/material_ir_internal.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/signature.h"
#include "logging/logger.h"

namespace material_ir {

namespace {

using nodes::Node_Graph;
using nodes::Node_Handle;
using nodes::Socket_Handle;

// The walk stops entering nodes once this many lobes exist; the function
// assembly merges them down to the payload's four.
constexpr size_t MAX_COLLECTED_LOBES = 8;

// These ids are compared at the end of `collect_lobes_from_node`: the two output nodes and the
// constant colour may be reached by the walk without a warning, although they add nothing to the
// surface.
constexpr nodes::Node_Type_Id SURFACE_OUTPUT_TYPE_ID = nodes::node_type_id("lumarek", "surface_output");
constexpr nodes::Node_Type_Id MATERIAL_OUTPUT_TYPE_ID = nodes::node_type_id("blender", "material_output");
constexpr nodes::Node_Type_Id CONSTANT_COLOR_TYPE_ID = nodes::node_type_id("core", "constant_color");

// An empty weight stands for full weight. Writing it as "1.0f" lets the emitters paste it into
// products without a special case, and the cut-out test in `emit_closure_dielectric_transmission`
// accepts both spellings. `ctx` must not be null.
std::string _weight(const Emit_Context* ctx) { return ctx->weight.empty() ? std::string("1.0f") : ctx->weight; }

// Leaves ask this before they resolve any input, so a lobe that cannot be stored costs no
// expression work. It also covers the null checks that `_weight` and `_layer_weight` leave out.
bool _can_append(const Emit_Context* ctx) {
    return ctx != nullptr && ctx->lobes != nullptr && ctx->lobes->size() < MAX_COLLECTED_LOBES;
}

// One input fills both components, so the lobe is isotropic: a roughness of 0.3 gives (0.3, 0.3).
std::string _roughness(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    const std::string r = resolve_float_expr(g, n, "roughness", ctx);
    return common::format("float2(%s, %s)", r, r);
}

// Without a link the shading normal is used, and whatever vector the socket stores is ignored.
std::string _normal(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    if (is_socket_linked(g, n, "normal")) return resolve_vector_expr(g, n, "normal", ctx);
    return "ctx.normal";
}

// The compile-time ior of a lobe: in (0.01, 3.0], else 1.5 (NaN too).
float _ior_constant(float ior) { return (ior > 0.01f && ior <= 3.0f) ? ior : 1.5f; }

// `sample_weight` must be copied before `weight` is moved, or it would receive an emptied string.
// Both start out as the same expression.
Lobe_Desc _lobe(Lobe_Type type, std::string weight) {
    Lobe_Desc lobe;
    lobe.type = type;
    lobe.sample_weight = weight;
    lobe.weight = std::move(weight);
    return lobe;
}

// A lobe of a leaf closure with the fields every leaf reads alike: colour,
// roughness and normal.
Lobe_Desc _leaf_lobe(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, Lobe_Type type, std::string weight) {
    Lobe_Desc lobe = _lobe(type, std::move(weight));
    lobe.color = resolve_color_expr(g, n, "color", ctx);
    lobe.roughness = _roughness(ctx, g, n);
    lobe.normal = _normal(ctx, g, n);
    return lobe;
}

// The "ior" input as the lobe's constant and run-time ior.
void _read_ior(Lobe_Desc* lobe, Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    lobe->ior = _ior_constant(resolve_float_input(g, n, "ior"));
    lobe->ior_expr = resolve_float_expr(g, n, "ior", ctx);
}

// The weight of a layer closure (coat, fuzz, thin film), or empty when the
// layer is folded away (only without uniforms).
std::string _layer_weight(Emit_Context* ctx, const Node_Graph* g, Node_Handle n) {
    // Folding reads the weight at compile time: a static 0.0005 drops the layer and 0.01 keeps it.
    // With uniforms the value may change without new text, so even a zero weight leaves its lobe
    // in place.
    if (!ctx->use_uniforms) {
        const Static_Float w = eval_static_float_input(g, n, "weight");
        if (w.ok && w.value <= 0.001f) return {};
    }
    return common::format("((%s) * (%s))", _weight(ctx), resolve_float_expr(g, n, "weight", ctx));
}

// The source node of a closure input: its first touching link must end at the
// input and resolve past reroutes; INVALID_NODE otherwise.
Node_Handle _closure_source(const Node_Graph* g, Node_Handle n, std::string_view id) {
    // A missing socket and an unlinked one both come back as INVALID_NODE, so callers have a
    // single case to test.
    const Socket_Handle s = nodes::socket_find_by_identifier(g, n, false, id);
    if (s == nodes::INVALID_SOCKET) return nodes::INVALID_NODE;
    const nodes::Link_Result connected = nodes::socket_get_connected_link(g, s);
    if (!connected.ok || connected.link.to_socket != s) return nodes::INVALID_NODE;
    const nodes::Link_Result resolved = nodes::graph_resolve_reroute_link(g, connected.link);
    if (!resolved.ok) return nodes::INVALID_NODE;
    return resolved.link.from_node;
}

// The first contribution is stored as it is; later ones multiply. Two nested cut-outs of 0.5 each
// give 0.25. An empty opacity means that nothing has been cut out so far, and a null `emission`
// makes the call a no-op.
void _multiply_opacity(Emission_Desc* emission, const std::string& contribution) {
    if (emission == nullptr) return;
    if (emission->opacity.empty()) {
        emission->opacity = contribution;
    } else {
        emission->opacity = common::format("clamp((%s) * (%s), 0.0f, 1.0f)", emission->opacity, contribution);
    }
}

// Walks below `node` with the context's weight replaced by `weight`.
void _walk(Emit_Context* ctx, const Node_Graph* g, Node_Handle node, const std::string& weight) {
    collect_lobes_from_node(ctx, g, node, weight, ctx->lobes, ctx->emission);
}

}  // namespace

// This is the single entry to the closure walk. It follows reroutes, looks up the node's emitter
// and runs it with the given targets and weight placed in the context. Mix and add emitters call
// back into it through `_walk`, so the recursion goes down one branch before the next, and lobes
// are appended in that order.
void collect_lobes_from_node(Emit_Context* ctx, const Node_Graph* graph, Node_Handle node, std::string_view weight,
                             std::vector<Lobe_Desc>* lobes, Emission_Desc* emission) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx != nullptr && ctx->registry != nullptr, "Emit context registry is nil");
    // Reroute chains are followed here; the graph holds no cycles, so the
    // chain ends within the node count.
    for (size_t hops = 0; hops <= graph->nodes.size(); ++hops) {
        if (node == nodes::INVALID_NODE) return;
        // A full list ends the walk for any kind of node, emission included, so closures reached
        // earlier take precedence. A null `lobes` passes this test, which allows a walk without a
        // lobe list.
        if (lobes != nullptr && lobes->size() >= MAX_COLLECTED_LOBES) return;
        LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
        const nodes::Node& n = graph->nodes[node];
        // A zero type or an invalid handle marks an array slot that holds no usable node, so it is
        // skipped without a warning.
        if (n.type_id == 0 || n.handle == nodes::INVALID_NODE) return;
        if (n.type_id == nodes::REROUTE_TYPE_ID) {
            // A reroute keeps its closure on its first input; the lookup by name covers a node
            // whose input list is empty. The loop then goes on from the source node with the same
            // weight.
            Socket_Handle in = n.inputs.empty() ? nodes::socket_find_by_identifier(graph, node, false, "input")
                                                : n.inputs[0];
            if (in == nodes::INVALID_SOCKET) return;
            const nodes::Link_Result connected = nodes::socket_get_connected_link(graph, in);
            if (!connected.ok || connected.link.to_socket != in) return;
            const nodes::Link_Result resolved = nodes::graph_resolve_reroute_link(graph, connected.link);
            if (!resolved.ok) return;
            node = resolved.link.from_node;
            continue;
        }
        const Material_Node_Entry* entry = registry_find_closure_entry(ctx->registry, n.type_id);
        if (entry != nullptr) {
            // The emitter may re-enter this function for its children, which overwrites these
            // three fields. Saving and restoring them gives a mix or add node its own state back
            // between its two branches.
            std::vector<Lobe_Desc>* saved_lobes = ctx->lobes;
            Emission_Desc* saved_emission = ctx->emission;
            // This move empties the context's weight before `weight` is copied further down, so a
            // caller must not pass a view of `ctx->weight` itself. The mix and add emitters pass
            // separate strings for that reason.
            std::string saved_weight = std::move(ctx->weight);
            ctx->lobes = lobes;
            ctx->emission = emission;
            ctx->weight = std::string(weight);
            // The returned text is dropped: a closure emitter delivers its result through the
            // lobes and the emission set in the context.
            entry->emit(ctx, graph, node, "closure");
            ctx->lobes = saved_lobes;
            ctx->emission = saved_emission;
            ctx->weight = std::move(saved_weight);
            return;
        }
        // The types listed here end the walk silently. Anything else without a closure entry is
        // reported, and its branch adds no lobe.
        if (n.type_id != SURFACE_OUTPUT_TYPE_ID && n.type_id != MATERIAL_OUTPUT_TYPE_ID &&
            n.type_id != nodes::CONSTANT_FLOAT_TYPE_ID && n.type_id != CONSTANT_COLOR_TYPE_ID) {
            // Named as the node editor shows it: its number and its kind.
            logging::warn(logging::Category::Material,
                          "Node %d (%s) of material %d is not a recognized closure: it is left out of the surface",
                          node, _node_kind_text(n.type_id), ctx->material_index);
        }
        return;
    }
}

// ---------------------------------------------------------------------------
// Leaf closures.

std::string emit_closure_diffuse(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    // A full list is not an error: the leaf returns the same text as on success and simply adds no
    // lobe.
    if (!_can_append(ctx)) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Diffuse_EON, _weight(ctx));
    lobe.ior = 1.0f;
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

// Reads the shared leaf fields, then the ior twice: as a checked constant and as an expression. A
// stored ior of 1.45 stays, while 4.0 lies above the limit and makes the constant 1.5.
std::string emit_closure_microfacet_ggx(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (!_can_append(ctx)) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Microfacet_Reflection, _weight(ctx));
    _read_ior(&lobe, ctx, g, n);
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_conductor(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (!_can_append(ctx)) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Conductor_F82, _weight(ctx));
    // The constant ior is fixed at zero and no "ior" input is read; the metal's tint travels in
    // the extra data instead.
    lobe.ior = 0.0f;
    // The tint is stored both as plain numbers and as an expression. The two must keep the same
    // layout, red, green, blue and then zero, when either is changed.
    const Rgb tint = resolve_rgb_input(g, n, "f82_tint");
    lobe.extra_data[0] = tint.r;
    lobe.extra_data[1] = tint.g;
    lobe.extra_data[2] = tint.b;
    lobe.extra_data_expr = common::format("float4(%s, 0.0f)", resolve_color_expr(g, n, "f82_tint", ctx));
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_dielectric_transmission(Emit_Context* ctx, const Node_Graph* g, Node_Handle n,
                                                 std::string_view) {
    if (ctx == nullptr) return "closure";
    // This test comes before `_can_append` because a cut-out needs no room in the lobe list. The
    // opacity drops to zero just for a full weight; under a partial weight it is left alone. A mix
    // with exactly one clear side never walks that side and works out the opacity itself.
    if (_is_transparent_bsdf_node(g, n)) {
        // A clear dielectric lets light through untouched: a cut-out, no lobe.
        if (ctx->emission != nullptr && (ctx->weight.empty() || ctx->weight == "1.0f")) ctx->emission->opacity = "0.0f";
        return "closure";
    }
    if (!_can_append(ctx)) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Microfacet_Transmission, _weight(ctx));
    _read_ior(&lobe, ctx, g, n);
    // Dispersion goes into the extra data as scale, then abbe number, in both the constant and the
    // expression form.
    const float scale = resolve_float_input(g, n, "dispersion_scale");
    lobe.extra_data[0] = scale;
    lobe.extra_data[1] = resolve_float_input(g, n, "dispersion_abbe");
    const std::string scale_expr = resolve_float_expr(g, n, "dispersion_scale", ctx);
    const std::string abbe_expr = resolve_float_expr(g, n, "dispersion_abbe", ctx);
    lobe.extra_data_expr = common::format("float4(%s, %s, 0.0f, 0.0f)", scale_expr, abbe_expr);
    // A linked scale has no dependable compile-time value, so the link alone sets the flag. The
    // expression below decides again at run time: a linked scale that evaluates to 0 gives a
    // run-time flag of 0.
    lobe.flags = (scale > 0.0f || is_socket_linked(g, n, "dispersion_scale")) ? 1 : 0;
    lobe.flags_expr = common::format("uint8_t(((%s) > 0.0f) ? %d : 0)", scale_expr, 1);
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_coat(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (!_can_append(ctx)) return "closure";
    // Must follow the `_can_append` test, since `_layer_weight` uses the context unchecked. With a
    // parent weight of 0.5 and a coat weight of 0.4 the lobe's product is 0.2.
    std::string weight = _layer_weight(ctx, g, n);
    if (weight.empty()) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Coat, std::move(weight));
    _read_ior(&lobe, ctx, g, n);
    // The first extra slot carries the darkening, the same place that the coat of
    // `emit_open_pbr_surface` uses.
    lobe.extra_data[0] = resolve_float_input(g, n, "darkening");
    lobe.extra_data_expr =
        common::format("float4(%s, 0.0f, 0.0f, 0.0f)", resolve_float_expr(g, n, "darkening", ctx));
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_fuzz(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (!_can_append(ctx)) return "closure";
    std::string weight = _layer_weight(ctx, g, n);
    // An empty weight is the signal that the layer was folded away, so it must not be read as full
    // weight the way `_weight` does.
    if (weight.empty()) return "closure";
    Lobe_Desc lobe = _leaf_lobe(ctx, g, n, Lobe_Type::Fuzz_LTC, std::move(weight));
    lobe.ior = 1.0f;
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_thin_film(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (!_can_append(ctx)) return "closure";
    std::string weight = _layer_weight(ctx, g, n);
    if (weight.empty()) return "closure";
    // Built from `_lobe`, not `_leaf_lobe`, because colour, roughness and normal are fixed here
    // and not read from the node.
    Lobe_Desc lobe = _lobe(Lobe_Type::Thin_Film, std::move(weight));
    lobe.color = "float3(1.0f, 1.0f, 1.0f)";
    lobe.roughness = "float2(0.05f, 0.05f)";
    const float film_ior = resolve_float_input(g, n, "ior");
    // Values up to 0.01, and NaN, become 1.4. There is no upper limit, unlike in `_ior_constant`,
    // so a film ior of 3.5 is kept.
    lobe.ior = film_ior > 0.01f ? film_ior : 1.4f;
    const std::string thickness_expr = resolve_float_expr(g, n, "thickness", ctx);
    lobe.ior_expr = resolve_float_expr(g, n, "ior", ctx);
    lobe.extra_data[0] = resolve_float_input(g, n, "thickness");
    lobe.extra_data[1] = lobe.ior;
    // This slot is where `emit_open_pbr_surface` puts the ior of the surface below the film. A
    // standalone film has no such surface, so 1.5 is used in both the constant and the expression.
    lobe.extra_data[2] = 1.5f;
    lobe.extra_data_expr = common::format("float4(%s, %s, 1.5f, 0.0f)", thickness_expr, lobe.ior_expr);
    lobe.normal = "ctx.normal";
    ctx->lobes->push_back(std::move(lobe));
    return "closure";
}

std::string emit_closure_emission(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    // Emission takes no place in the lobe list, so `_can_append` is not asked; a target to write
    // to is enough.
    if (ctx == nullptr || ctx->emission == nullptr) return "closure";
    std::string color = resolve_color_expr(g, n, "color", ctx);
    const std::string luminance = resolve_float_expr(g, n, "luminance", ctx);
    // Colour and strength are assigned, not accumulated: of several emission closures in one
    // graph, the one walked last stands. The weight goes into the strength and leaves the colour
    // as authored.
    ctx->emission->color = std::move(color);
    ctx->emission->strength = common::format("((%s) * (%s))", _weight(ctx), luminance);
    return "closure";
}

// ---------------------------------------------------------------------------
// Mix and add.

std::string emit_closure_add(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (ctx == nullptr) return "closure";
    // The copy gives both branches the same full weight and stays valid while the nested walk
    // moves the context's own string away.
    const std::string w = ctx->weight;
    // Branch a is walked to its end before b, which fixes the lobe order and decides which lobes
    // fit when the list fills up. An unlinked side is skipped.
    for (std::string_view id : {"closure_a", "closure_b"}) {
        const Node_Handle src = _closure_source(g, n, id);
        if (src != nodes::INVALID_NODE) _walk(ctx, g, src, w);
    }
    return "closure";
}

// Factor 0 gives closure a and factor 1 gives closure b. Three routes exist, tested in this order:
// a cut-out when exactly one side is clear, a single branch when the factor is static at either
// end, and otherwise both branches with complementary weights.
std::string emit_closure_mix(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (ctx == nullptr || ctx->lobes == nullptr) return "closure";
    const std::string w = _weight(ctx);
    const std::string factor = resolve_float_expr(g, n, "factor", ctx);
    const Static_Float f = eval_static_float_input(g, n, "factor");
    // With uniforms the factor may change after compilation, so its present value must not remove
    // a branch or be baked into the weights.
    const bool folded = f.ok && !ctx->use_uniforms;
    const Node_Handle a = _closure_source(g, n, "closure_a");
    const Node_Handle b = _closure_source(g, n, "closure_b");

    if (a != nodes::INVALID_NODE && b != nodes::INVALID_NODE) {
        const bool ta = _is_transparent_bsdf_node(g, a);
        const bool tb = _is_transparent_bsdf_node(g, b);
        // Two clear sides or two ordinary ones fall through to the plain mix. With a factor of
        // 0.3, a clear a gives opacity 0.3, the share of b; a clear b gives 0.7, the share of a.
        if (ta != tb) {
            // One side is a clear pass-through: the factor becomes a cut-out
            // opacity and the other side keeps the full weight.
            const std::string contribution = ta ? common::format("clamp(%s, 0.0f, 1.0f)", factor)
                                                : common::format("(1.0f - clamp(%s, 0.0f, 1.0f))", factor);
            // The opacity is written before the other side is walked, so a cut-out or surface
            // opacity found further down multiplies onto it.
            _multiply_opacity(ctx->emission, contribution);
            _walk(ctx, g, ta ? b : a, w);
            return "closure";
        }
    }
    // The surviving side takes the whole weight `w`, not 0.999 of it, which keeps the weight text
    // short and leaves a "1.0f" recognisable as full weight.
    if (folded && f.value <= 0.001f) {
        if (a != nodes::INVALID_NODE) _walk(ctx, g, a, w);
        return "closure";
    }
    if (folded && f.value >= 0.999f) {
        if (b != nodes::INVALID_NODE) _walk(ctx, g, b, w);
        return "closure";
    }
    // A static factor of 0.25 gives a weight of 0.75 times `w` here and 0.25 times `w` below. If
    // one side is unlinked, its share is not passed to the other, so the result is dimmer. The
    // run-time form clamps the factor so that neither weight turns negative.
    if (a != nodes::INVALID_NODE) {
        const std::string wa = folded ? common::format("((%s) * %s)", w, f32_literal(1.0f - f.value))
                                      : common::format("((%s) * (1.0f - clamp(%s, 0.0f, 1.0f)))", w, factor);
        _walk(ctx, g, a, wa);
    }
    if (b != nodes::INVALID_NODE) {
        const std::string wb = folded ? common::format("((%s) * %s)", w, f32_literal(f.value))
                                      : common::format("((%s) * clamp(%s, 0.0f, 1.0f))", w, factor);
        _walk(ctx, g, b, wb);
    }
    return "closure";
}

// ---------------------------------------------------------------------------
// The layered OpenPBR surface: up to seven lobes in the order fuzz, coat, thin
// film, metal, specular, transmission, diffuse, plus emission and opacity.
// Which lobes exist is decided here; how much each counts is left to run time.

namespace {

// Short-hands that bind the context, graph and node for the many reads below. `stored` gives the
// compile-time number, while `f` and `c` give the expression texts for a float and a colour.
struct Pbr_Reader {
    Emit_Context* ctx;
    const Node_Graph* g;
    Node_Handle n;

    bool linked(std::string_view id) const { return is_socket_linked(g, n, id); }
    float stored(std::string_view id) const { return resolve_float_input(g, n, id); }
    // A link counts as active whatever number the socket stores, because the linked value may
    // differ at run time. Without a link, 0.001 and below counts as off.
    bool active(std::string_view id) const { return linked(id) || stored(id) > 0.001f; }
    std::string f(std::string_view id) const { return resolve_float_expr(g, n, id, ctx); }
    std::string c(std::string_view id) const { return resolve_color_expr(g, n, id, ctx); }
};

}  // namespace

// First decides which lobes exist, then resolves the shared inputs once, writes emission and
// opacity, and finally appends the lobes in priority order. The parent weight is part of the
// emission strength and of each lobe weight, but not of the opacity.
std::string emit_open_pbr_surface(Emit_Context* ctx, const Node_Graph* g, Node_Handle n, std::string_view) {
    if (ctx == nullptr || ctx->lobes == nullptr) return "surface";
    const Pbr_Reader r{ctx, g, n};
    const bool uniforms = ctx->use_uniforms;
    // The limit applies to the whole list, including lobes that other closures added before this
    // node. With seven active lobes, an empty list and no uniforms, just fuzz, coat, thin film and
    // metal are kept.
    const size_t cap = uniforms ? MAX_COLLECTED_LOBES : 4;

    const bool base_active = r.active("base_weight");
    // An unlinked transmission of 1.0 leaves nothing for specular and diffuse, so both are
    // dropped; at 0.6 they stay and share the rest.
    const bool not_all_transmission = r.linked("transmission_weight") || r.stored("transmission_weight") < 0.999f;
    // With uniforms the emission is written even at zero luminance, so that it can be turned up
    // later without new shader text.
    const bool has_emission = ctx->emission != nullptr && (uniforms || r.active("emission_luminance"));
    const bool has_opacity =
        ctx->emission != nullptr && (r.linked("geometry_opacity") || r.stored("geometry_opacity") < 0.999f);
    const bool fuzz = r.active("fuzz_weight");
    const bool coat = r.active("coat_weight");
    const bool film = r.active("thin_film_weight");
    // Metal scales with the base weight as well, so a base of zero removes it together with the
    // diffuse lobe.
    const bool metal = r.active("base_metalness") && base_active;
    const bool transmission = r.active("transmission_weight");
    const bool specular = not_all_transmission && r.active("specular_weight");
    const bool diffuse = not_all_transmission && base_active;

    const std::string w = _weight(ctx);
    // Each shared input is resolved here if at least one of the lobes named in its condition
    // exists; otherwise a literal stands in, which keeps unused expressions out of the shader.
    const std::string B = (metal || diffuse) ? r.c("base_color") : "float3(0.8f, 0.8f, 0.8f)";
    const std::string M = (metal || specular || transmission || diffuse) ? r.f("base_metalness") : "0.0f";
    const std::string T = (transmission || specular || diffuse) ? r.f("transmission_weight") : "0.0f";
    const std::string R = (metal || specular || transmission) ? r.f("specular_roughness") : "0.3f";
    const float I = _ior_constant(r.stored("specular_ior"));
    // Left empty when neither specular nor transmission exists. The thin film tests for that and
    // writes the constant `I` as a literal instead.
    const std::string I_expr = (specular || transmission) ? r.f("specular_ior") : std::string();
    const std::string N = r.linked("normal") ? resolve_vector_expr(g, n, "normal", ctx) : "ctx.normal";
    const std::string R2 = common::format("float2(%s, %s)", R, R);

    if (has_emission) {
        std::string color = r.c("emission_color");
        const std::string luminance = r.f("emission_luminance");
        ctx->emission->color = std::move(color);
        ctx->emission->strength = common::format("((%s) * (%s))", w, luminance);
    }
    if (has_opacity) {
        const std::string O = r.f("geometry_opacity");
        // An enclosing mix may already have left a cut-out here, so the surface opacity multiplies
        // it: 0.5 from the mix and 0.8 here give 0.4.
        if (ctx->emission->opacity.empty()) {
            ctx->emission->opacity = common::format("clamp(%s, 0.0f, 1.0f)", O);
        } else {
            ctx->emission->opacity =
                common::format("clamp((%s) * clamp(%s, 0.0f, 1.0f), 0.0f, 1.0f)", ctx->emission->opacity, O);
        }
    }

    // Sets the shared normal in one place; the blocks below leave that field alone and must append
    // through this helper.
    auto push = [&](Lobe_Desc&& lobe) {
        lobe.normal = N;
        ctx->lobes->push_back(std::move(lobe));
    };
    // Asked anew before each block, since each push uses up a place. The order of the blocks is
    // therefore their priority, and moving one changes which lobes are lost at the limit.
    auto room = [&] { return ctx->lobes->size() < cap; };

    if (fuzz && room()) {
        Lobe_Desc lobe = _lobe(Lobe_Type::Fuzz_LTC, common::format("((%s) * (%s))", w, r.f("fuzz_weight")));
        lobe.color = r.c("fuzz_color");
        const std::string fr = r.f("fuzz_roughness");
        lobe.roughness = common::format("float2(%s, %s)", fr, fr);
        lobe.ior = 1.0f;
        push(std::move(lobe));
    }
    if (coat && room()) {
        Lobe_Desc lobe = _lobe(Lobe_Type::Coat, common::format("((%s) * (%s))", w, r.f("coat_weight")));
        lobe.color = r.c("coat_color");
        const std::string cr = r.f("coat_roughness");
        lobe.roughness = common::format("float2(%s, %s)", cr, cr);
        lobe.ior = _ior_constant(r.stored("coat_ior"));
        lobe.ior_expr = r.f("coat_ior");
        lobe.extra_data[0] = r.stored("coat_darkening");
        lobe.extra_data_expr = common::format("float4(%s, 0.0f, 0.0f, 0.0f)", r.f("coat_darkening"));
        push(std::move(lobe));
    }
    if (film && room()) {
        // The film shares the specular roughness held in `R2`; its own inputs give weight,
        // thickness and ior.
        Lobe_Desc lobe = _lobe(Lobe_Type::Thin_Film, common::format("((%s) * (%s))", w, r.f("thin_film_weight")));
        lobe.color = "float3(1.0f, 1.0f, 1.0f)";
        lobe.roughness = R2;
        const float film_ior = r.stored("thin_film_ior");
        lobe.ior = film_ior > 0.01f ? film_ior : 1.4f;
        lobe.ior_expr = r.f("thin_film_ior");
        lobe.extra_data[0] = r.stored("thin_film_thickness");
        lobe.extra_data[1] = lobe.ior;
        // The ior of the surface under the film, in the same slot that the standalone film fills
        // with 1.5.
        lobe.extra_data[2] = I;
        lobe.extra_data_expr = common::format("float4(%s, %s, %s, 0.0f)", r.f("thin_film_thickness"), lobe.ior_expr,
                                              I_expr.empty() ? f32_literal(I) : I_expr);
        push(std::move(lobe));
    }
    // The weight is parent times metalness times base weight: 1 with 0.25 and 0.8 gives 0.2. The
    // remaining 0.75 of the metalness split goes to the specular, transmission and diffuse lobes.
    if (metal && room()) {
        Lobe_Desc lobe =
            _lobe(Lobe_Type::Conductor_F82, common::format("((%s) * (%s) * (%s))", w, M, r.f("base_weight")));
        lobe.color = B;
        lobe.roughness = R2;
        lobe.ior = 0.0f;
        const Rgb tint = resolve_rgb_input(g, n, "specular_color");
        lobe.extra_data[0] = tint.r;
        lobe.extra_data[1] = tint.g;
        lobe.extra_data[2] = tint.b;
        lobe.extra_data_expr = common::format("float4(%s, 0.0f)", r.c("specular_color"));
        push(std::move(lobe));
    }
    // The specular weight acts in the lobe weight as an on or off switch at 0.001, and its amount
    // travels in the first extra slot. With metalness 0.25 and transmission 0.5 the lobe weight is
    // 0.75 * 0.5 = 0.375, whether the specular weight is 0.2 or 1.
    if (specular && room()) {
        const std::string sw = r.f("specular_weight");
        Lobe_Desc lobe = _lobe(Lobe_Type::Microfacet_Reflection,
                               common::format("((%s) * (1.0f - (%s)) * (1.0f - (%s)) * (((%s) > 0.001f) ? 1.0f : 0.0f))",
                                              w, M, T, sw));
        lobe.color = r.c("specular_color");
        lobe.roughness = R2;
        lobe.ior = I;
        lobe.ior_expr = I_expr;
        lobe.extra_data[0] = r.stored("specular_weight");
        lobe.extra_data[3] = 1.0f;
        lobe.extra_data_expr = common::format("float4(%s, 0.0f, 0.0f, 1.0f)", sw);
        push(std::move(lobe));
    }
    // Takes the non-metal share times the transmission: 0.75 * 0.5 = 0.375 for the same numbers.
    // Base weight plays no part here.
    if (transmission && room()) {
        Lobe_Desc lobe =
            _lobe(Lobe_Type::Microfacet_Transmission, common::format("((%s) * (1.0f - (%s)) * (%s))", w, M, T));
        lobe.color = r.c("transmission_color");
        lobe.roughness = R2;
        lobe.ior = I;
        lobe.ior_expr = I_expr;
        const float scale = r.stored("transmission_dispersion_scale");
        lobe.extra_data[0] = scale;
        lobe.extra_data[1] = r.stored("transmission_dispersion_abbe");
        // The specular weight sits in the third slot because dispersion scale and abbe number hold
        // the first two; in the reflection lobe it is in the first.
        lobe.extra_data[2] = r.stored("specular_weight");
        lobe.extra_data[3] = 1.0f;
        const std::string scale_expr = r.f("transmission_dispersion_scale");
        lobe.extra_data_expr = common::format("float4(%s, %s, %s, 1.0f)", scale_expr,
                                              r.f("transmission_dispersion_abbe"), r.f("specular_weight"));
        // Bit 1 marks dispersion and bit 2 a thin-walled surface, so a scale of 0.5 on a thin wall
        // gives 3. The expression form must use the same bits, since it describes the same flags
        // at run time.
        lobe.flags = uint8_t(((scale > 0.0f || r.linked("transmission_dispersion_scale")) ? 1 : 0) |
                             (resolve_bool_input(g, n, "geometry_thin_walled") ? 2 : 0));
        lobe.flags_expr = common::format("uint8_t((((%s) > 0.0f) ? %d : 0) | ((%s) ? %d : 0))", scale_expr, 1,
                                         resolve_bool_expr(g, n, "geometry_thin_walled", ctx), 2);
        push(std::move(lobe));
    }
    // Diffuse gets what metal and transmission leave, scaled by the base weight: 0.75 * 0.5 * 0.8
    // = 0.3. It comes last, so it is the first to go when the list is full.
    if (diffuse && room()) {
        Lobe_Desc lobe = _lobe(Lobe_Type::Diffuse_EON, common::format("((%s) * (1.0f - (%s)) * (1.0f - (%s)) * (%s))",
                                                                      w, M, T, r.f("base_weight")));
        // With uniforms both colours and the weight stay in the text, so subsurface can be raised
        // from zero without a new shader; the clamp keeps the blend between the two colours.
        // Without uniforms an inactive weight leaves just the base colour.
        if (uniforms) {
            lobe.color = common::format("mix(%s, %s, clamp(%s, 0.0f, 1.0f))", B, r.c("subsurface_color"),
                                        r.f("subsurface_weight"));
        } else if (r.active("subsurface_weight")) {
            lobe.color = common::format("mix(%s, %s, %s)", B, r.c("subsurface_color"),
                                        f32_literal(r.stored("subsurface_weight")));
        } else {
            lobe.color = B;
        }
        const std::string br = r.f("base_roughness");
        lobe.roughness = common::format("float2(%s, %s)", br, br);
        lobe.ior = 1.0f;
        push(std::move(lobe));
    }
    return "surface";
}

}  // namespace material_ir
