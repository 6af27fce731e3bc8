// MaterialX closure networks: BSDF and EDF shader prims become the core
// closure nodes, layering, mixing and adding become closure add and mix
// nodes. Non-closure inputs go through the input binders, so textures and
// maths feeding a BSDF are lowered like any other upstream shader.

#include <cmath>

#include "common/assert.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace usd {

namespace {

using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;
using nodes::Node_Handle;
using nodes::Socket_Handle;


// Turns a network of connected closure shaders into nodes of the context's material graph, working
// recursively from the outermost shader. Each shader is dispatched on its identifier, its closure
// inputs are followed and lowered first where it combines them, and the node and output socket are
// handed back for the consumer to link. A depth counter in the context bounds the recursion, and
// flags there record transmission and emission. Weights are folded into a colour socket after that
// socket has been bound, so the binding order matters. Closures are not cached: one reached
// through two connections is lowered twice into separate nodes.
Socket_Handle _in(nodes::Node_Graph* g, Node_Handle n, std::string_view id) {
    return nodes::socket_find_by_identifier(g, n, false, id);
}
Socket_Handle _out(nodes::Node_Graph* g, Node_Handle n, std::string_view id) {
    return nodes::socket_find_by_identifier(g, n, true, id);
}

// A result can be ok and still carry no node: that is the empty closure, a shader that was
// recognised but contributes nothing. Combining code tests with this function, so it treats an
// empty closure and a failed one alike as an absent input.
bool _valid(const Shade_Closure_Result& r) { return r.ok && r.node != INVALID_NODE && r.socket != INVALID_SOCKET; }

// Wraps a fresh node and its named output. If the node has no output of that name the result is
// the failed one, so callers need no socket check of their own.
Shade_Closure_Result _closure_out(Shade_Context* ctx, Node_Handle n, std::string_view output) {
    Socket_Handle s = _out(ctx->graph, n, output);
    if (s == INVALID_SOCKET) return {};
    return {n, s, true};
}

// Links a closure into an input of a combining node; a link that would close
// a cycle is skipped with a warning.
void _link_closure(Shade_Context* ctx, const Shade_Closure_Result& from, Node_Handle to, std::string_view input,
                   Path_Id shader) {
    _shade_link_checked(ctx, from.node, from.socket, to, _in(ctx->graph, to, input), shader, shader);
}

// Argument order is kept in the graph: `a` feeds closure_a and `b` feeds closure_b. Layering code
// passes the base as `b`, and the passthrough search looks at closure_b first. A link skipped for
// a cycle leaves that input unlinked, but the add node is still returned.
Shade_Closure_Result _add(Shade_Context* ctx, const Shade_Closure_Result& a, const Shade_Closure_Result& b,
                          Path_Id shader) {
    Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::CORE_CLOSURE_ADD_SCHEMA);
    _link_closure(ctx, a, n, "closure_a", shader);
    _link_closure(ctx, b, n, "closure_b", shader);
    return _closure_out(ctx, n, "closure");
}

// Two closure inputs combined by addition; one valid input passes through.
Shade_Closure_Result _add_inputs(Shade_Context* ctx, Path_Id shader, std::string_view a_name, std::string_view b_name,
                                 std::pmr::memory_resource* allocator) {
    Shade_Closure_Result a = _shade_eval_connected_closure(ctx, shader, a_name, allocator);
    Shade_Closure_Result b = _shade_eval_connected_closure(ctx, shader, b_name, allocator);
    if (_valid(a) && _valid(b)) return _add(ctx, a, b, shader);
    if (_valid(a)) return a;
    if (_valid(b)) return b;
    return {};
}

// The new closure node layered over "inputs:base" when that lowers.
Shade_Closure_Result _layer_over_base(Shade_Context* ctx, Path_Id shader, Node_Handle n,
                                      std::pmr::memory_resource* allocator) {
    // The top's output is looked up before the base is lowered, and it is returned alone when no
    // base is connected or the base yields nothing. Layering here is a plain sum of top and base.
    Shade_Closure_Result top = _closure_out(ctx, n, "closure");
    Shade_Closure_Result base = _shade_eval_connected_closure(ctx, shader, "inputs:base", allocator);
    if (_valid(base) && top.ok) return _add(ctx, top, base, shader);
    return top;
}

float _sq(float x) { return x * x; }

void _bind_r_n(Shade_Context* ctx, Path_Id shader, Node_Handle n, std::pmr::memory_resource* allocator) {
    _shade_bind_mtlx_roughness_input(ctx, shader, n, allocator);
    _shade_bind_normal_input(ctx, shader, "inputs:normal", n, allocator);
}

// One branch per shader family, tested in order by exact identifier. The result is a node with its
// socket, the `empty` closure for a known shader that adds nothing, or a failed result for an
// unknown identifier. Nested closures come back in through _shade_eval_connected_closure, which
// keeps the depth count.
Shade_Closure_Result _lower(Shade_Context* ctx, Path_Id shader, std::string_view id,
                            std::pmr::memory_resource* allocator) {
    nodes::Node_Graph* g = ctx->graph;
    auto is = [&](std::initializer_list<std::string_view> ids) {
        for (std::string_view s : ids)
            if (s == id) return true;
        return false;
    };
    // The three floats are the default colour for an input that gives no value. The input is bound
    // with expect_srgb set, so a texture feeding it is requested as colour rather than as data.
    auto C = [&](Node_Handle n, std::string_view input, std::string_view socket, float r, float gg, float b) {
        const float d[3] = {r, gg, b};
        return _shade_bind_color_input(ctx, shader, input, n, socket, true, d, allocator);
    };
    auto F = [&](Node_Handle n, std::string_view input, std::string_view socket, float d) {
        return _shade_bind_float_input_with_status(ctx, shader, input, n, socket, d, allocator);
    };
    // Must run after "color" has been bound, because it multiplies whatever link or constant that
    // socket holds at that moment. A later bind would put the unweighted colour back.
    auto W = [&](Node_Handle n) { _shade_apply_closure_weight_to_color(ctx, shader, n, allocator); };
    // Branches that use this test it before creating a node, so a closure with no weight leaves
    // nothing behind in the graph.
    auto zero = [&]() { return _shade_is_zero_weight_closure(ctx, shader, allocator); };
    const Shade_Closure_Result empty = {INVALID_NODE, INVALID_SOCKET, true};

    if (is({"surface", "ND_surface"})) {
        Shade_Closure_Result b = _shade_eval_connected_closure(ctx, shader, "inputs:bsdf", allocator);
        Shade_Closure_Result e = _shade_eval_connected_closure(ctx, shader, "inputs:edf", allocator);
        if (_valid(b) && _valid(e)) return _add(ctx, b, e, shader);
        if (_valid(b)) return b;
        if (_valid(e)) return e;
        return {};
    }
    if (is({"layer", "ND_layer_bsdf"})) {
        Shade_Closure_Result t = _shade_eval_connected_closure(ctx, shader, "inputs:top", allocator);
        Shade_Closure_Result s = _shade_eval_connected_closure(ctx, shader, "inputs:base", allocator);
        if (_valid(t) && _valid(s)) {
            // Tried before adding: if the top holds a mix with one free side, the base fills that
            // side and the top is returned unchanged as the whole layer. This edits the mix in
            // place, which affects no other consumer because every connection lowers its own
            // closure nodes.
            if (_shade_try_wire_layer_passthrough(g, t.node, s.node, s.socket, 0, allocator)) return t;
            return _add(ctx, t, s, shader);
        }
        if (_valid(t)) return t;
        if (_valid(s)) return s;
        return {};
    }
    if (is({"ND_mix_bsdf", "ND_mix_edf"})) {
        Shade_Closure_Result bg = _shade_eval_connected_closure(ctx, shader, "inputs:bg", allocator);
        Shade_Closure_Result fg = _shade_eval_connected_closure(ctx, shader, "inputs:fg", allocator);
        // Nothing to mix, so no node is made. With a single valid side the mix node is still built
        // and its other input stays unlinked: the factor keeps scaling the present side, and a
        // surrounding layer can later put its base in the gap.
        if (!_valid(bg) && !_valid(fg)) return empty;
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_MIX_SCHEMA);
        if (_valid(bg)) _link_closure(ctx, bg, n, "closure_a", shader);
        if (_valid(fg)) _link_closure(ctx, fg, n, "closure_b", shader);
        F(n, "inputs:mix", "factor", 0.5f);
        return _closure_out(ctx, n, "closure");
    }
    if (is({"ND_add_bsdf", "ND_add_edf"})) return _add_inputs(ctx, shader, "inputs:in1", "inputs:in2", allocator);
    // Three diffuse families share one diffuse node. Colour, roughness, normal and weight are the
    // inputs read here.
    if (is({"ND_oren_nayar_diffuse_bsdf", "oren_nayar_diffuse_bsdf", "ND_burley_diffuse_bsdf", "burley_diffuse_bsdf",
            "ND_subsurface_bsdf", "subsurface_bsdf"})) {
        if (zero()) return empty;
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        C(n, "inputs:color", "color", 0.18f, 0.18f, 0.18f);
        F(n, "inputs:roughness", "roughness", 0.0f);
        _shade_bind_normal_input(ctx, shader, "inputs:normal", n, allocator);
        W(n);
        return _closure_out(ctx, n, "bsdf");
    }
    if (is({"ND_dielectric_bsdf", "dielectric_bsdf"})) {
        if (zero()) return empty;
        std::string_view mode = "R";
        Sdf_Value v;
        // When the input has no value, `mode` keeps "R" and the reflection node further down is
        // built.
        if (_shade_resolve_shader_input_value(ctx->stage, shader, "inputs:scatter_mode", ctx->time, &v, nullptr,
                                              allocator))
            mode = v.tag == Sdf_Value_Tag::Token ? token_to_string(ctx->stage->token_pool, v.token) : "";
        if (mode == "T" || mode == "RT") {
            // Recorded on the context, not in the result, so the material's lowering learns of
            // transmission however deep in the closure tree it sits.
            ctx->has_transmission = true;
            Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
            C(n, "inputs:tint", "color", 1, 1, 1);
            F(n, "inputs:ior", "ior", 1.5f);
            _bind_r_n(ctx, shader, n, allocator);
            return _closure_out(ctx, n, "bsdf");
        }
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_MICROFACET_GGX_SCHEMA);
        C(n, "inputs:tint", "color", 1, 1, 1);
        F(n, "inputs:ior", "ior", 1.5f);
        _bind_r_n(ctx, shader, n, allocator);
        W(n);
        return _closure_out(ctx, n, "bsdf");
    }
    if (is({"ND_conductor_bsdf", "conductor_bsdf"})) {
        if (zero()) return empty;
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
        bool artistic = false;
        // Looks through the "ior" connection for an artistic IOR shader. Its outputs are bound as
        // colours below, while a plain complex index has to be turned into a reflectance first.
        if (Path_Id target = _shade_first_connection(ctx->stage, shader, "inputs:ior")) {
            Shade_Connection_Target t = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
            if (t.shader_prim != 0) {
                std::string_view up = _shade_get_shader_id(ctx->stage, t.shader_prim, ctx->time, allocator);
                artistic = up == "ND_artistic_ior" || up == "artistic_ior";
            }
        }
        if (artistic) {
            C(n, "inputs:ior", "color", 0.9f, 0.9f, 0.9f);
            C(n, "inputs:extinction", "f82_tint", 1, 1, 1);
        } else {
            float eta[3] = {0.183f, 0.421f, 1.373f};
            // Holds squared extinction, unlike `eta`, which holds the index itself. An authored
            // extinction is therefore squared on its way in.
            float k2[3] = {11.723776f, 5.503716f, 3.1329f};
            Sdf_Value v;
            float c[3];
            // Index and extinction are replaced independently: if just one of them resolves to a
            // 3-vector, the other keeps its default. `c` is read only after a successful
            // conversion.
            if (_shade_resolve_shader_input_value(ctx->stage, shader, "inputs:ior", ctx->time, &v, nullptr,
                                                  allocator) &&
                _shade_val_to_vec3f(v, c))
                for (int i = 0; i < 3; ++i) eta[i] = c[i];
            if (_shade_resolve_shader_input_value(ctx->stage, shader, "inputs:extinction", ctx->time, &v, nullptr,
                                                  allocator) &&
                _shade_val_to_vec3f(v, c))
                for (int i = 0; i < 3; ++i) k2[i] = _sq(c[i]);
            float color[3];
            for (int i = 0; i < 3; ++i) {
                // Reflectance at normal incidence, ((n-1)² + k²) / ((n+1)² + k²) per channel. For
                // the default red channel this is (0.667 + 11.724) / (1.399 + 11.724), about
                // 0.944; green and blue give about 0.776 and 0.373. The denominator nears zero
                // only for an index close to -1 with almost no extinction, and then 1 is used
                // instead of dividing.
                float d = _sq(eta[i] + 1.0f) + k2[i];
                color[i] = d > 0.0001f ? (_sq(eta[i] - 1.0f) + k2[i]) / d : 1.0f;
            }
            _shade_set_socket_rgb(g, n, "color", color, allocator);
        }
        _bind_r_n(ctx, shader, n, allocator);
        // Comes after both ways of filling "color", so the weight scales the artistic colour and
        // the computed reflectance alike.
        W(n);
        return _closure_out(ctx, n, "bsdf");
    }
    if (is({"ND_generalized_schlick_bsdf", "generalized_schlick_bsdf"})) {
        if (zero()) return empty;
        Shade_Closure_Result s = _shade_eval_connected_closure(ctx, shader, "inputs:base", allocator);
        // With a usable base this shader acts as a coat summed with it. The weight then goes to
        // the coat's own "weight" socket, so it is not multiplied into the colour as well.
        if (_valid(s)) {
            Node_Handle coat = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_COAT_SCHEMA);
            F(coat, "inputs:weight", "weight", 1.0f);
            C(coat, "inputs:color0", "color", 1, 1, 1);
            _bind_r_n(ctx, shader, coat, allocator);
            return _add(ctx, _closure_out(ctx, coat, "closure"), s, shader);
        }
        Sdf_Value v;
        // The connection is tested as well as the value, since an input fed by a shader output may
        // have no constant to resolve. Either one selects the node with an edge tint; otherwise
        // "color0" alone drives a microfacet node.
        const bool has_color90 = _shade_resolve_shader_input_value(ctx->stage, shader, "inputs:color90", ctx->time,
                                                                   &v, nullptr, allocator) ||
                                 _shade_first_connection(ctx->stage, shader, "inputs:color90") != 0;
        Node_Handle n;
        if (has_color90) {
            n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
            C(n, "inputs:color0", "color", 1, 1, 1);
            C(n, "inputs:color90", "f82_tint", 1, 1, 1);
        } else {
            n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_MICROFACET_GGX_SCHEMA);
            C(n, "inputs:color0", "color", 1, 1, 1);
        }
        _bind_r_n(ctx, shader, n, allocator);
        W(n);
        return _closure_out(ctx, n, "bsdf");
    }
    if (is({"ND_sheen_bsdf", "sheen_bsdf"})) {
        // There is no early exit for a zero weight: it is bound to the node's own socket, and the
        // base underneath is still lowered and added.
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_FUZZ_SCHEMA);
        F(n, "inputs:weight", "weight", 1.0f);
        C(n, "inputs:color", "color", 1, 1, 1);
        F(n, "inputs:roughness", "roughness", 0.3f);
        _shade_bind_normal_input(ctx, shader, "inputs:normal", n, allocator);
        return _layer_over_base(ctx, shader, n, allocator);
    }
    if (is({"ND_thin_film_bsdf", "thin_film_bsdf"})) {
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_THIN_FILM_SCHEMA);
        F(n, "inputs:thickness", "thickness", 500.0f);
        F(n, "inputs:ior", "ior", 1.5f);
        return _layer_over_base(ctx, shader, n, allocator);
    }
    if (is({"ND_uniform_edf", "uniform_edf", "ND_generalized_schlick_edf", "generalized_schlick_edf"})) {
        // Set as soon as an emissive shader is lowered, whether or not the caller ends up linking
        // the result.
        ctx->has_emission = true;
        Node_Handle n = nodes::node_instantiate(g, &nodes::CORE_CLOSURE_EMISSION_SCHEMA);
        C(n, "inputs:color", "color", 1, 1, 1);
        return _closure_out(ctx, n, "closure");
    }
    // An unknown identifier fails with ok false, unlike `empty`; combining branches simply carry
    // on with their other input.
    return {};
}

}  // namespace

Shade_Closure_Result _shade_lower_closure_shader(Shade_Context* ctx, Path_Id shader_prim,
                                                 std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    // The test precedes the increment, so depths 0 to 24 pass: 25 nested closures are lowered and
    // the 26th is refused, which is why the message prints the limit plus one. The flag keeps a
    // looping network to one warning per context.
    if (ctx->closure_depth > SHADE_MAX_CLOSURE_DEPTH) {
        if (!ctx->closure_depth_warned) {
            ctx->closure_depth_warned = true;
            logging::warn(logging::Category::USD,
                          "Closure network of %s nests deeper than %d closures at %s (a loop?); the deepest closure "
                          "is left out",
                          _shade_prim_text(ctx->stage, ctx->material), int(SHADE_MAX_CLOSURE_DEPTH) + 1,
                          _shade_prim_text(ctx->stage, shader_prim));
        }
        return {};
    }
    // The increment and decrement must stay paired around the recursive call. A return added
    // between them would leave the count raised and make later sibling closures fail too early.
    ++ctx->closure_depth;
    std::string_view id = _shade_get_shader_id(ctx->stage, shader_prim, ctx->time, allocator);
    Shade_Closure_Result r = _lower(ctx, shader_prim, id, allocator);
    --ctx->closure_depth;
    return r;
}

// Only the first connection of the input is followed. An unconnected input, or a walk that ends at
// no shader, gives a failed result, which callers read as an absent closure. The target's output
// name is not used, as a closure shader lowers to a single result.
Shade_Closure_Result _shade_eval_connected_closure(Shade_Context* ctx, Path_Id shader_prim,
                                                   std::string_view input_name, std::pmr::memory_resource* allocator) {
    Path_Id target = _shade_first_connection(ctx->stage, shader_prim, input_name);
    if (target == 0) return {};
    Shade_Connection_Target found = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
    if (found.shader_prim == 0) return {};
    return _shade_lower_closure_shader(ctx, found.shader_prim, allocator);
}

bool _shade_is_zero_weight_closure(Shade_Context* ctx, Path_Id shader_prim, std::pmr::memory_resource* allocator) {
    // A connected weight may come from a texture or other maths, so it is never judged zero here.
    // An unreadable weight also counts as non-zero, while a negative constant counts as zero.
    if (_shade_first_connection(ctx->stage, shader_prim, "inputs:weight") != 0) return false;
    auto [w, ok] = _shade_eval_float_attr(ctx, shader_prim, "inputs:weight", allocator);
    return ok && w <= 0.0001f;
}

// Folds "inputs:weight" into the node's "color" input, and does nothing for a node without one. A
// weight from a shader goes through a multiply node; a constant uses a multiply node only if the
// colour is linked, and otherwise scales the stored colour directly.
void _shade_apply_closure_weight_to_color(Shade_Context* ctx, Path_Id shader_prim, nodes::Node_Handle closure_node,
                                          std::pmr::memory_resource* allocator) {
    nodes::Node_Graph* g = ctx->graph;
    Socket_Handle color = _in(g, closure_node, "color");
    if (color == INVALID_SOCKET) return;
    // Moves whatever feeds "color" into the multiply node's "in1".
    auto reroute_color_into = [&](Node_Handle mul) {
        nodes::Link_Result existing = nodes::socket_get_connected_link(g, color);
        Socket_Handle in1 = _in(g, mul, "in1");
        if (existing.ok) {
            // The link is copied first because its source node and socket are still needed after
            // it is destroyed. The old link is removed before the product is connected, leaving
            // the multiply node as the feed of "color".
            nodes::Node_Link l = existing.link;
            nodes::link_destroy(g, l.handle);
            nodes::link_create(g, l.from_node, l.from_socket, mul, in1);
        } else {
            // An unlinked colour is a constant, so its value moves to "in1" and the product still
            // starts from it.
            nodes::socket_get(g, in1).value = nodes::socket_get(g, color).value;
        }
        nodes::link_create(g, mul, _out(g, mul, "out"), closure_node, color);
    };
    if (Path_Id target = _shade_first_connection(ctx->stage, shader_prim, "inputs:weight")) {
        Shade_Connection_Target t = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
        if (t.shader_prim != 0) {
            // The two false flags request the weight as plain data: neither sRGB colour nor a
            // normal map.
            Shade_Upstream_Result up = _shade_eval_upstream_shader(ctx, t.shader_prim, t.output, false, false, allocator);
            if (up.ok) {
                Node_Handle mul = nodes::node_instantiate(g, &nodes::MTLX_MULTIPLY_COLOR3_SCHEMA);
                // The weight is linked before the colour is touched. If that link would close a
                // cycle, the function returns with the colour's original feed intact and the
                // weight unapplied.
                if (!_shade_link_checked(ctx, up.node, up.socket, mul, _in(g, mul, "in2"), t.shader_prim,
                                         shader_prim))
                    return;
                reroute_color_into(mul);
                return;
            }
        }
    }
    // Also reached when the weight is connected but no upstream node came of it, for example when
    // the connection leads to an interface value. A weight within 0.0001 of 1 changes nothing and
    // adds no node.
    auto [w, ok] = _shade_eval_float_attr(ctx, shader_prim, "inputs:weight", allocator);
    if (!ok || std::fabs(w - 1.0f) <= 0.0001f) return;
    if (nodes::socket_get_connected_link(g, color).ok) {
        Node_Handle mul = nodes::node_instantiate(g, &nodes::MTLX_MULTIPLY_COLOR3_SCHEMA);
        const float ww[3] = {w, w, w};
        _shade_set_socket_rgb(g, mul, "in2", ww, allocator);
        reroute_color_into(mul);
        return;
    }
    nodes::Node_Socket& s = nodes::socket_get(g, color);
    // With no link on the socket its constant can be scaled in place: a weight of 0.5 turns 0.18
    // into 0.09 per channel.
    for (int i = 0; i < 3; ++i) s.value.f32[i] *= w;
}

// Searches `top` for a mix with exactly one linked closure input and links `base` into the free
// one. True means the base is now part of `top` and must not be added again; false leaves the
// graph unchanged, so the caller can fall back to a sum. Depths 0 to 4 are examined.
bool _shade_try_wire_layer_passthrough(nodes::Node_Graph* graph, nodes::Node_Handle top, nodes::Node_Handle base,
                                       nodes::Socket_Handle base_socket, int depth,
                                       std::pmr::memory_resource* allocator) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    if (top == INVALID_NODE || depth >= 5) return false;
    const nodes::Node_Type_Id type = nodes::node_get(graph, top).type_id;
    if (type == nodes::CORE_CLOSURE_ADD_SCHEMA.type_id) {
        // Depth first, with closure_b before closure_a, so the base side of an earlier layer sum
        // is searched before its top. The first success ends the search, so the base is wired in
        // only once.
        for (std::string_view input : {std::string_view("closure_b"), std::string_view("closure_a")}) {
            nodes::Link_Result l = nodes::socket_get_connected_link(graph, _in(graph, top, input));
            if (l.ok && _shade_try_wire_layer_passthrough(graph, l.link.from_node, base, base_socket, depth + 1,
                                                          allocator))
                return true;
        }
        return false;
    }
    if (type == nodes::CORE_CLOSURE_MIX_SCHEMA.type_id) {
        Socket_Handle a = _in(graph, top, "closure_a");
        Socket_Handle b = _in(graph, top, "closure_b");
        const bool has_a = nodes::socket_get_connected_link(graph, a).ok;
        const bool has_b = nodes::socket_get_connected_link(graph, b).ok;
        // Equal flags mean there is either no free side or no closure on either side, and neither
        // case is a mix waiting for its base.
        if (has_a == has_b) return false;
        // The base is wired in only where the graph stays free of cycles.
        if (!nodes::link_can_connect(graph, base, top)) return false;
        // The free input is the one opposite the linked one. A mix built from a foreground alone
        // has closure_b linked, so the base goes into closure_a and takes the background's place.
        nodes::link_create(graph, base, base_socket, top, has_a ? b : a);
        return true;
    }
    // Any other node type is a closure with no open slot, which ends this path of the search.
    return false;
}

}  // namespace usd
