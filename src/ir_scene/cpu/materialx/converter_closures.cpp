// Lowering of MaterialX closures (BSDFs, EDFs, layer, mix, add, surface) onto
// the catalogue's lobe nodes. The lobes carry no weight input, so a weight is
// folded into the lobe colour; a few structural patterns (a layer over a
// transmissive base, weights written as products with 0.08 or 0.04, telling
// node names) are recognised and simplified.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "ir_scene/cpu/materialx/converter.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace materialx {

using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;
using nodes::Node_Handle;
using nodes::Node_Schema;
using nodes::Socket_Handle;

namespace {

// Carries what lowering one MaterialX node needs, so the helpers below can pass a single const
// reference. It owns none of its pointers. def starts out null in convert_closure_node and must be
// set before a helper runs, because bind and resolve both hand it on.
struct Closure_Lowering {
    Mtlx_Convert_Context* ctx;
    Mtlx_Node* node;
    Mtlx_Nodegraph* graph;
    const Mtlx_Static_Nodedef* def;

    // Instantiates a graph node and, unless memo is false, records it as the result for the
    // MaterialX node. The entry is made before any input is bound, so it is already there while
    // upstream nodes are being lowered. Pass false for an inner node that is not what the
    // MaterialX node stands for.
    Node_Handle create(const Node_Schema* schema, bool memo = true) const {
        Node_Handle h = nodes::node_instantiate(ctx->graph, schema);
        if (memo) mtlx_memo_set(ctx, node, h);
        return h;
    }
    bool bind(Node_Handle h, std::string_view socket, std::string_view input, Mtlx_Expected_Type t) const {
        return bind_input(ctx, h, socket, node, input, def, graph, t);
    }
    bool resolve(std::string_view input, Mtlx_Resolved_Input* r) const {
        return mtlx_resolve(ctx, graph, node, input, def, r);
    }
    // The result is marked ok whatever the socket lookup gives, so ok alone does not prove that
    // the socket exists; mtlx_result_valid checks both handles as well.
    Mtlx_Convert_Result out(Node_Handle h, std::string_view name) const {
        return {h, mtlx_output_socket(ctx, h, name), true};
    }
};

// Plain, case-sensitive substring search: "clearcoat" contains "coat", "Coat" does not.
bool _name_has(const Mtlx_Node* n, std::string_view word) { return n->name.find(word) != std::string_view::npos; }

// Accepts the bare category or the same text behind "ND_", and nothing longer: "ND_sheen_bsdf"
// matches "sheen_bsdf", but a further suffix makes the sizes differ. The size test runs first,
// which keeps substr(3) within range.
bool _is(std::string_view c, std::string_view bare) {
    return c == bare || (c.size() == bare.size() + 3 && c.substr(0, 3) == "ND_" && c.substr(3) == bare);
}

// Unconnected weight of at most 0.0001: the closure contributes nothing.
bool _zero_weight(const Closure_Lowering& L) {
    Mtlx_Resolved_Input w;
    // A connected weight does not count as zero, since its value is not a constant here, and
    // neither does a weight without any value. In both cases the lobe is built.
    return L.resolve("weight", &w) && !w.is_connected && w.has_value && mtlx_resolved_float(w) <= 0.0001f;
}

// Folds the closure's weight into the lobe's colour. `ggx_form` selects the
// threshold of the generalised Schlick GGX form.
void _weight_into_colour(const Closure_Lowering& L, Node_Handle lobe, bool ggx_form) {
    // Call this after the lobe's colour has been bound: it reads the colour socket's current link
    // or value and changes it in place, so a later bind would work on an already weighted colour.
    Mtlx_Resolved_Input w;
    if (!L.resolve("weight", &w)) return;
    Socket_Handle colour = mtlx_input_socket(L.ctx, lobe, "color");
    if (colour == INVALID_SOCKET) return;
    nodes::Node_Graph* g = L.ctx->graph;
    // A linked weight cannot be multiplied in now, so a multiply node is placed in front of the
    // colour socket: in1 takes what fed the colour, in2 takes the weight.
    if (mtlx_resolved_linked(w)) {
        Node_Handle mul = nodes::node_instantiate(g, &nodes::MTLX_MULTIPLY_COLOR3_SCHEMA);
        mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, w), mul, "in2");
        nodes::Link_Result feed = nodes::socket_get_connected_link(g, colour);
        if (feed.ok) {
            // The old link is taken off first, then its source is reconnected to in1; the colour
            // socket is thereby free for the product.
            nodes::link_destroy(g, feed.link.handle);
            mtlx_link(L.ctx, feed.link.from_node, feed.link.from_socket, mul, mtlx_input_socket(L.ctx, mul, "in1"));
        } else {
            // With no link on the colour, its constant moves into in1 so that the product still
            // starts from the bound colour.
            nodes::Socket_Value v = nodes::socket_get(g, colour).value;
            mtlx_set_input_floats(L.ctx, mul, "in1", v.f32[0], v.f32[1], v.f32[2]);
        }
        mtlx_link(L.ctx, mul, mtlx_output_socket(L.ctx, mul, "out"), lobe, colour);
        return;
    }
    if (!w.has_value) return;
    float s = mtlx_resolved_float(w);
    // The GGX form scales only for weights below 0.999, so 1.5 or 0.9995 leaves its colour alone.
    // The other form scales for anything further than 0.00001 from 1, so both of those values take
    // effect there.
    bool scale = ggx_form ? s < 0.999f : std::fabs(s - 1.0f) > 0.00001f;
    if (!scale) return;
    // Taken by reference so that the loop writes into the graph itself. An unlinked colour of 0.8,
    // 0.4, 0.2 with a weight of 0.5 ends as 0.4, 0.2, 0.1.
    nodes::Socket_Value& v = nodes::socket_get(g, colour).value;
    for (int i = 0; i < 3; ++i) v.f32[i] *= s;
}

// Serves three categories. Both diffuse ones bind colour, roughness and normal and then fold in
// the weight; the subsurface one is approximated by a diffuse lobe that takes only the colour.
Mtlx_Convert_Result _diffuse(const Closure_Lowering& L, bool subsurface) {
    if (!subsurface && _zero_weight(L)) return MTLX_HANDLED_NOTHING;
    Node_Handle n = L.create(&nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    L.bind(n, "color", "color", MTLX_EXPECT_COLOR);
    if (!subsurface) {
        L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
        L.bind(n, "normal", "normal", MTLX_EXPECT_VECTOR3);
        // Comes after the colour bind above, whose result it multiplies.
        _weight_into_colour(L, n, false);
    }
    return L.out(n, "bsdf");
}

// Reads the mode against the dielectric definition whatever the node's category is, because _layer
// also asks about nodes other than the one being lowered. A missing or empty mode counts as
// reflection only, "R".
std::string_view _scatter_mode(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph) {
    Mtlx_Resolved_Input r;
    if (mtlx_resolve(ctx, graph, node, "scatter_mode", &STATIC_DIELECTRIC_BSDF_DEF, &r) && r.has_value) {
        std::string_view text = mtlx_payload_string(r.payload, r.value_kind);
        if (!text.empty()) return text;
    }
    return "R";
}

bool _transmissive_mode(std::string_view mode) { return mode == "T" || mode == "RT"; }

Mtlx_Convert_Result _dielectric(const Closure_Lowering& L) {
    if (_zero_weight(L)) return MTLX_HANDLED_NOTHING;
    // The mode has to be known before the node is created, since it decides the schema: "T" and
    // "RT" both give the transmission lobe, everything else the reflecting GGX lobe.
    bool transmission = _transmissive_mode(_scatter_mode(L.ctx, L.node, L.graph));
    Node_Handle n = L.create(transmission ? &nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA
                                          : &nodes::CORE_CLOSURE_MICROFACET_GGX_SCHEMA);
    // The input is looked for as "tint" first; "color" is tried only when that bind reports
    // failure.
    if (!L.bind(n, "color", "tint", MTLX_EXPECT_COLOR)) L.bind(n, "color", "color", MTLX_EXPECT_COLOR);
    L.bind(n, "ior", "ior", MTLX_EXPECT_FLOAT);
    L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
    L.bind(n, "normal", "normal", MTLX_EXPECT_VECTOR3);
    // Only the reflecting lobe has its colour scaled. For a transmissive one the weight matters
    // solely through the zero test at the top.
    if (!transmission) _weight_into_colour(L, n, false);
    return L.out(n, "bsdf");
}

// The conductor node takes a colour rather than optical constants, so ior and extinction are
// either passed on as colours, when they come from an artistic_ior node, or turned into a
// reflectance here.
Mtlx_Convert_Result _conductor(const Closure_Lowering& L) {
    if (_zero_weight(L)) return MTLX_HANDLED_NOTHING;
    Node_Handle n = L.create(&nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
    Mtlx_Resolved_Input ior, ext;
    bool has_ior = L.resolve("ior", &ior);
    bool has_ext = L.resolve("extinction", &ext);
    // The inputs then carry links that are bound straight to the colour and the f82_tint, and no
    // reflectance is worked out.
    if (has_ior && mtlx_resolved_linked(ior) &&
        _is(ior.upstream_node->category, "artistic_ior")) {
        L.bind(n, "color", "ior", MTLX_EXPECT_COLOR);
        L.bind(n, "f82_tint", "extinction", MTLX_EXPECT_COLOR);
    } else {
        // Starting constants, kept for whichever input has no unconnected value. The second array
        // already holds extinction squared, as the formula wants it. Left as they are, the two
        // give a colour of about 0.944, 0.776, 0.373.
        float eta[3] = {0.183f, 0.421f, 1.373f};
        float k2[3] = {11.723776f, 5.503716f, 3.1329f};
        if (has_ior && ior.has_value && !ior.is_connected) {
            // A single number applies to all three channels; otherwise the payload is read as one
            // number per channel.
            if (ior.value_kind == Mtlx_Value_Kind::Float || ior.value_kind == Mtlx_Value_Kind::Integer)
                eta[0] = eta[1] = eta[2] = mtlx_resolved_float(ior);
            else
                for (int i = 0; i < 3; ++i) eta[i] = ior.payload.f[i];
        }
        if (has_ext && ext.has_value && !ext.is_connected) {
            for (int i = 0; i < 3; ++i) {
                float k = (ext.value_kind == Mtlx_Value_Kind::Float || ext.value_kind == Mtlx_Value_Kind::Integer)
                              ? mtlx_resolved_float(ext)
                              : ext.payload.f[i];
                // Squared on the way in, to match the form of the starting constants.
                k2[i] = k * k;
            }
        }
        float rgb[3];
        for (int i = 0; i < 3; ++i) {
            // Fresnel reflectance of a conductor at normal incidence, ((n-1)^2 + k^2) / ((n+1)^2 +
            // k^2), per channel. For red with the starting constants: (0.667 + 11.724) / (1.399 +
            // 11.724) = 0.944. The denominator comes near zero only for an index near -1 with
            // almost no extinction, and the channel is then set to 1 instead of dividing.
            float den = (eta[i] + 1) * (eta[i] + 1) + k2[i];
            rgb[i] = den > 0.0001f ? ((eta[i] - 1) * (eta[i] - 1) + k2[i]) / den : 1.0f;
        }
        mtlx_set_input_floats(L.ctx, n, "color", rgb[0], rgb[1], rgb[2]);
    }
    L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
    L.bind(n, "normal", "normal", MTLX_EXPECT_VECTOR3);
    return L.out(n, "bsdf");
}

// Recognises a weight written as "something times factor". Only in2 is compared, so a product with
// its operands swapped is not recognised. The tolerance of 0.0001 keeps 0.04 and 0.08 well apart.
bool _is_multiply_by(Mtlx_Convert_Context* ctx, const Mtlx_Resolved_Input& w, float factor) {
    if (!mtlx_resolved_linked(w)) return false;
    Mtlx_Node* m = w.upstream_node;
    if (m->category != "multiply" && m->category != "ND_multiply_float") return false;
    Mtlx_Resolved_Input in2;
    // The multiply node is resolved in the graph it lives in, which need not be the graph of the
    // closure it feeds.
    return mtlx_resolve(ctx, w.upstream_nodegraph, m, "in2", &STATIC_MULTIPLY_FLOAT_DEF, &in2) && in2.has_value &&
           std::fabs(mtlx_resolved_float(in2) - factor) <= 0.0001f;
}

// One category stands for three different lobes, so the form is chosen first and each form then
// binds its own sockets. The callers see only the resulting closure output.
Mtlx_Convert_Result _generalized_schlick(const Closure_Lowering& L) {
    Mtlx_Resolved_Input color0, weight, base;
    bool has_color0 = L.resolve("color0", &color0);
    bool has_weight = L.resolve("weight", &weight);
    bool has_base = L.resolve("base", &base) && mtlx_resolved_linked(base);
    enum { Conductor, Ggx, Coat } form = Ggx;
    // The order decides: a linked base or "coat" in the name wins over the other names, and names
    // win over colour. Without a telling name, a constant color0 with three exactly equal
    // channels, such as 0.04, 0.04, 0.04, gives GGX and a tinted one, such as 1.0, 0.7, 0.3, a
    // conductor. A linked color0 stays GGX.
    if (has_base || _name_has(L.node, "coat")) form = Coat;
    else if (_name_has(L.node, "metallic") || _name_has(L.node, "conductor")) form = Conductor;
    else if (_name_has(L.node, "dielectric")) form = Ggx;
    else if (has_color0 && color0.has_value && !color0.is_connected)
        form = (color0.payload.f[0] == color0.payload.f[1] && color0.payload.f[1] == color0.payload.f[2]) ? Ggx
                                                                                                          : Conductor;
    if (form == Conductor) {
        Node_Handle n = L.create(&nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
        L.bind(n, "color", "color0", MTLX_EXPECT_COLOR);
        L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
        L.bind(n, "f82_tint", "color90", MTLX_EXPECT_COLOR);
        return L.out(n, "bsdf");
    }
    if (form == Ggx) {
        Node_Handle n = L.create(&nodes::CORE_CLOSURE_MICROFACET_GGX_SCHEMA);
        L.bind(n, "color", "color0", MTLX_EXPECT_COLOR);
        // When the pattern matches, the weight goes into the index of refraction and is not
        // multiplied into the colour too, which would count it twice.
        if (has_weight && _is_multiply_by(L.ctx, weight, 0.08f)) {
            // A weight written as reflectance x 0.08 is the specular level of
            // a dielectric: it becomes the index of refraction.
            Mtlx_Resolved_Input in1;
            if (mtlx_resolve(L.ctx, weight.upstream_nodegraph, weight.upstream_node, "in1", &STATIC_MULTIPLY_FLOAT_DEF,
                             &in1) &&
                in1.has_value && !in1.is_connected) {
                // Inverts F0 = ((n-1)/(n+1))^2. An in1 of 0.5 gives F0 = 0.04, s = 0.2 and an
                // index of 1.2 / 0.8 = 1.5. The clamp keeps the square root real and s below 1, so
                // the division stays finite.
                float s = std::sqrt(std::clamp(0.08f * mtlx_resolved_float(in1), 0.0f, 0.99f));
                mtlx_set_input_floats(L.ctx, n, "ior", (1 + s) / std::max(1 - s, 0.001f));
            }
        } else {
            _weight_into_colour(L, n, true);
        }
        L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
        return L.out(n, "bsdf");
    }
    Node_Handle coat = L.create(&nodes::CORE_CLOSURE_COAT_SCHEMA);
    // Unlike the diffuse and GGX lobes, the coat has a weight socket, so the weight is set or
    // linked there and the colour is left unscaled.
    Socket_Handle coat_weight = mtlx_input_socket(L.ctx, coat, "weight");
    if (has_weight && coat_weight != INVALID_SOCKET) {
        if (!weight.is_connected) {
            if (weight.has_value) mtlx_set_input_floats(L.ctx, coat, "weight", mtlx_resolved_float(weight));
        } else if (_is_multiply_by(L.ctx, weight, 0.04f)) {
            Mtlx_Resolved_Input in1;
            bool r = mtlx_resolve(L.ctx, weight.upstream_nodegraph, weight.upstream_node, "in1",
                                  &STATIC_MULTIPLY_FLOAT_DEF, &in1);
            if (r && mtlx_resolved_linked(in1))
                mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, in1), coat, "weight");
            else if (r && in1.has_value)
                mtlx_set_input_floats(L.ctx, coat, "weight", mtlx_resolved_float(in1));
            else
                mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, weight), coat, "weight");
        } else if (mtlx_resolved_linked(weight)) {
            mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, weight), coat, "weight");
        }
    }
    L.bind(coat, "roughness", "roughness", MTLX_EXPECT_FLOAT);
    L.bind(coat, "color", "color0", MTLX_EXPECT_COLOR);
    Mtlx_Convert_Result coat_out = L.out(coat, "closure");
    // The base is summed with the coat through an add node. A base that could not be lowered
    // leaves the coat as the whole result.
    if (has_base) {
        Mtlx_Convert_Result b = mtlx_lower_resolved(L.ctx, base);
        if (b.ok) {
            Node_Handle add = L.create(&nodes::CORE_CLOSURE_ADD_SCHEMA, false);
            mtlx_link_input(L.ctx, coat_out, add, "closure_a");
            mtlx_link_input(L.ctx, b, add, "closure_b");
            return L.out(add, "closure");
        }
    }
    return coat_out;
}

// MaterialX mix yields bg at 0 and fg at 1, so bg goes to closure_a and fg to closure_b; _layer
// fills the slots the same way when it builds a mix itself.
Mtlx_Convert_Result _mix_or_add(const Closure_Lowering& L, bool mix) {
    Node_Handle n = L.create(mix ? &nodes::CORE_CLOSURE_MIX_SCHEMA : &nodes::CORE_CLOSURE_ADD_SCHEMA);
    // An input that is not linked leaves its slot empty. A mix with just one slot filled is what
    // _mtlx_try_wire_layer_passthrough looks for later.
    auto slot = [&](std::string_view input, std::string_view socket) {
        Mtlx_Resolved_Input r;
        if (L.resolve(input, &r) && mtlx_resolved_linked(r) && mtlx_input_socket(L.ctx, n, socket) != INVALID_SOCKET)
            mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, r), n, socket);
    };
    slot(mix ? "bg" : "in1", "closure_a");
    slot(mix ? "fg" : "in2", "closure_b");
    if (mix) {
        Mtlx_Resolved_Input f;
        if (L.resolve("mix", &f) && mtlx_input_socket(L.ctx, n, "factor") != INVALID_SOCKET) {
            if (mtlx_resolved_linked(f)) mtlx_link_input(L.ctx, mtlx_lower_resolved(L.ctx, f), n, "factor");
            else if (f.has_value) mtlx_set_input_floats(L.ctx, n, "factor", mtlx_resolved_float(f));
        }
    }
    return L.out(n, "closure");
}

// Why a closure input of a surface could not be lowered, after the attempt.
std::string _unlowered_reason(const Closure_Lowering& L, const Mtlx_Resolved_Input& r) {
    // Both tests read context state that the lowering attempt leaves behind, so this is called
    // once the attempt is over. The input must be linked, because upstream_node is dereferenced
    // without a check.
    if (L.ctx->depth >= MTLX_MAX_LOWERING_DEPTH)
        return common::format("it is nested deeper than %d lowering levels", MTLX_MAX_LOWERING_DEPTH);
    if (L.ctx->unresolved_named.count(std::string(r.upstream_node->category)) != 0)
        return "no implementation of its category was found";
    return "lowering it gave no closure";
}

// A surface is one closure, or the sum of its two. What it cannot lower is
// said here, naming the input and its node: the surface itself is a
// category the converter knows, and is handled (left empty when nothing of
// it lowered), so that it is never reported as an unknown category.
Mtlx_Convert_Result _surface(const Closure_Lowering& L) {
    Mtlx_Resolved_Input b, e;
    bool has_b = L.resolve("bsdf", &b) && mtlx_resolved_linked(b);
    bool has_e = L.resolve("edf", &e) && mtlx_resolved_linked(e);
    if (!has_b && !has_e) {
        logging::warn(logging::Category::Material,
                      "MaterialX surface '%s' has neither its bsdf nor its edf input connected: the surface is left "
                      "empty",
                      L.node->name);
        return MTLX_HANDLED_NOTHING;
    }
    // An unconnected input gets a result with ok false, the same as a failed one. That is why the
    // warnings further down test has_b and has_e first.
    Mtlx_Convert_Result rb = has_b ? mtlx_lower_resolved(L.ctx, b) : MTLX_NOT_HANDLED;
    Mtlx_Convert_Result re = has_e ? mtlx_lower_resolved(L.ctx, e) : MTLX_NOT_HANDLED;
    bool vb = rb.ok && rb.node != INVALID_NODE;
    bool ve = re.ok && re.node != INVALID_NODE;
    // A closure that lowered to nothing on purpose (a weight of 0) is no fault.
    auto say_unlowered = [&](const char* input, const Mtlx_Resolved_Input& r, const char* other, bool other_kept) {
        logging::warn(logging::Category::Material,
                      "MaterialX surface '%s': its %s input (node '%s', category '%s') could not be lowered: %s; %s",
                      L.node->name, input, r.upstream_node->name, r.upstream_node->category, _unlowered_reason(L, r),
                      other_kept ? common::format("the surface keeps its %s alone", other)
                                 : std::string("the surface is left empty"));
    };
    // Both inputs are lowered before either warning is written, because each message also says
    // whether the other closure was kept.
    if (has_b && !rb.ok) say_unlowered("bsdf", b, "edf", ve);
    if (has_e && !re.ok) say_unlowered("edf", e, "bsdf", vb);
    if (vb && ve) {
        Node_Handle add = L.create(&nodes::CORE_CLOSURE_ADD_SCHEMA);
        mtlx_link_input(L.ctx, rb, add, "closure_a");
        mtlx_link_input(L.ctx, re, add, "closure_b");
        return L.out(add, "closure");
    }
    // A lone closure is returned as it is, with no add node around it.
    if (vb) return rb;
    if (ve) return re;
    return MTLX_HANDLED_NOTHING;
}

// A socket that does not exist counts as not linked.
bool _slot_linked(nodes::Node_Graph* g, Node_Handle node, std::string_view slot) {
    Socket_Handle s = nodes::socket_find_by_identifier(g, node, false, slot);
    return s != INVALID_SOCKET && nodes::socket_get_connected_link(g, s).ok;
}

// Fills an empty closure slot of a closure mix at or below `node` with the
// base, so that a top lowered to a one-sided mix lets the base show through.
bool _mtlx_try_wire_layer_passthrough(Mtlx_Convert_Context* ctx, Node_Handle node, Node_Handle from_node,
                                      Socket_Handle from_socket, int depth) {
    // _layer starts at depth 0, so nodes at depths 0 to 4 are examined and the search stops below
    // that.
    if (node == INVALID_NODE || depth > 4) return false;
    nodes::Node_Graph* g = ctx->graph;
    nodes::Node_Type_Id type = nodes::node_get(g, node).type_id;
    if (type == nodes::CORE_CLOSURE_ADD_SCHEMA.type_id) {
        // An add is only passed through: its inputs are searched, closure_b first, and the first
        // branch that accepts the base ends the search, so the base is wired in once.
        for (std::string_view slot : {"closure_b", "closure_a"}) {
            Socket_Handle s = nodes::socket_find_by_identifier(g, node, false, slot);
            if (s == INVALID_SOCKET) continue;
            nodes::Link_Result l = nodes::socket_get_connected_link(g, s);
            if (l.ok && _mtlx_try_wire_layer_passthrough(ctx, l.link.from_node, from_node, from_socket, depth + 1))
                return true;
        }
        return false;
    }
    if (type == nodes::CORE_CLOSURE_MIX_SCHEMA.type_id) {
        bool a = _slot_linked(g, node, "closure_a");
        bool b = _slot_linked(g, node, "closure_b");
        // Exactly one slot must be filled. With two there is no room for the base, and with none
        // there is no top closure to show it beside.
        if (a == b) return false;
        // The link is refused when it would close a cycle; the false result then sends _layer on
        // to its plain add.
        return mtlx_link(ctx, from_node, from_socket, node, mtlx_input_socket(ctx, node, a ? "closure_b" : "closure_a"));
    }
    return false;
}

// A name containing "transmission" is enough, whatever the category or mode; otherwise the node
// must be a dielectric in mode "T" or "RT". The input must be linked.
bool _is_transmissive_dielectric(Mtlx_Convert_Context* ctx, const Mtlx_Resolved_Input& r) {
    Mtlx_Node* n = r.upstream_node;
    bool named = _name_has(n, "transmission");
    if (!_is(n->category, "dielectric_bsdf") && !named) return false;
    return named || _transmissive_mode(_scatter_mode(ctx, n, r.upstream_nodegraph));
}

// Tries the special shapes first and the general one last: a layer without a base is its top, a
// transmissive base stands alone, and a mix with a transmissive fg is rebuilt. A special case
// whose lowering fails falls through to the general path at the end.
Mtlx_Convert_Result _layer(const Closure_Lowering& L) {
    Mtlx_Convert_Context* ctx = L.ctx;
    Mtlx_Resolved_Input top, base;
    bool top_resolved = L.resolve("top", &top);
    bool top_present = top_resolved && mtlx_resolved_linked(top);
    bool has_base = L.resolve("base", &base) && mtlx_resolved_linked(base);
    auto found = [](const Mtlx_Convert_Result& r) { return r.ok && r.node != INVALID_NODE; };
    if (!has_base) {
        if (!top_present) return MTLX_NOT_HANDLED;
        Mtlx_Convert_Result r = mtlx_lower_resolved(ctx, top);
        return found(r) ? r : MTLX_NOT_HANDLED;
    }
    Mtlx_Node* b = base.upstream_node;
    // Over a transmissive dielectric the top is dropped and the base becomes the whole layer. The
    // layer gets no node of its own, so its memo entry is pointed at the base's node.
    if (_is(b->category, "dielectric_bsdf") && _transmissive_mode(_scatter_mode(ctx, b, base.upstream_nodegraph))) {
        Mtlx_Convert_Result r = mtlx_lower_resolved(ctx, base);
        if (found(r)) {
            mtlx_memo_set(ctx, L.node, r.node);
            return r;
        }
    }
    if (b->category == "mix" || b->category == "ND_mix_bsdf" || _name_has(b, "transmission")) {
        Mtlx_Resolved_Input fg, bg, m;
        bool has_fg = mtlx_resolve(ctx, base.upstream_nodegraph, b, "fg", &STATIC_MIX_BSDF_DEF, &fg) &&
                      mtlx_resolved_linked(fg);
        bool has_bg = mtlx_resolve(ctx, base.upstream_nodegraph, b, "bg", &STATIC_MIX_BSDF_DEF, &bg) &&
                      mtlx_resolved_linked(bg);
        bool has_m = mtlx_resolve(ctx, base.upstream_nodegraph, b, "mix", &STATIC_MIX_BSDF_DEF, &m);
        if (has_fg && _is_transmissive_dielectric(ctx, fg)) {
            // Only an unconnected factor can be judged now. From 0.999 up the base is all
            // transmission and is used without the top; at 0.001 or below there is practically
            // none and the general path takes over.
            bool valued = has_m && m.has_value && !m.is_connected;
            float mv = valued ? mtlx_resolved_float(m) : 0.0f;
            if (valued && mv >= 0.999f) {
                Mtlx_Convert_Result r = mtlx_lower_resolved(ctx, base);
                if (found(r)) {
                    mtlx_memo_set(ctx, L.node, r.node);
                    return r;
                }
            } else if ((!valued || mv > 0.001f) && top_present && has_bg) {
                // Rewrites top over mix(bg, fg) as mix(top + bg, fg), so the top covers only the
                // part that does not transmit. With a factor of 0.25 the intended balance is 0.75
                // of top plus bg and 0.25 of fg. A linked or absent factor is rebuilt this way
                // too.
                Mtlx_Convert_Result rt = mtlx_lower_resolved(ctx, top);
                Mtlx_Convert_Result rbg = mtlx_lower_resolved(ctx, bg);
                Mtlx_Convert_Result rfg = mtlx_lower_resolved(ctx, fg);
                // All three closures are lowered before a node is created, so a failure leaves no
                // half-connected add or mix in the graph.
                if (rt.ok && rbg.ok && rfg.ok) {
                    // Not recorded in the memo: the mix created next is what the layer stands for.
                    Node_Handle add = L.create(&nodes::CORE_CLOSURE_ADD_SCHEMA, false);
                    mtlx_link_input(ctx, rt, add, "closure_a");
                    mtlx_link_input(ctx, rbg, add, "closure_b");
                    Node_Handle mix = L.create(&nodes::CORE_CLOSURE_MIX_SCHEMA);
                    mtlx_link_input(ctx, L.out(add, "closure"), mix, "closure_a");
                    mtlx_link_input(ctx, rfg, mix, "closure_b");
                    if (has_m) {
                        if (mtlx_resolved_linked(m)) mtlx_link_input(ctx, mtlx_lower_resolved(ctx, m), mix, "factor");
                        else if (m.has_value) mtlx_set_input_floats(ctx, mix, "factor", mtlx_resolved_float(m));
                    }
                    return L.out(mix, "closure");
                }
            }
        }
    }
    Mtlx_Convert_Result rt = top_present ? mtlx_lower_resolved(ctx, top) : MTLX_NOT_HANDLED;
    Mtlx_Convert_Result rb = mtlx_lower_resolved(ctx, base);
    bool ft = found(rt), fb = found(rb);
    if (ft && fb) {
        // A top that is a one-sided mix takes the base into its empty slot, and the top's node
        // then represents the layer. Otherwise the two are simply summed.
        if (_mtlx_try_wire_layer_passthrough(ctx, rt.node, rb.node, rb.socket, 0)) {
            mtlx_memo_set(ctx, L.node, rt.node);
            return rt;
        }
        Node_Handle add = L.create(&nodes::CORE_CLOSURE_ADD_SCHEMA);
        mtlx_link_input(ctx, rt, add, "closure_a");
        mtlx_link_input(ctx, rb, add, "closure_b");
        return L.out(add, "closure");
    }
    // With only one side lowered, that side passes through unwrapped.
    if (fb) return rb;
    if (ft) return rt;
    return MTLX_NOT_HANDLED;
}

}  // namespace

// Matches the category, sets the definition belonging to it and hands over to a helper, or binds
// the sockets here for the simple lobes. Each branch sets def before its first bind, since inputs
// are resolved against it.
Mtlx_Convert_Result convert_closure_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph) {
    std::string_view c = node->category;
    Closure_Lowering L{ctx, node, nodegraph, nullptr};
    if (_is(c, "oren_nayar_diffuse_bsdf")) {
        L.def = &STATIC_DIFFUSE_BSDF_DEF;
        return _diffuse(L, false);
    }
    if (_is(c, "burley_diffuse_bsdf")) {
        L.def = &STATIC_BURLEY_DIFFUSE_BSDF_DEF;
        return _diffuse(L, false);
    }
    if (_is(c, "subsurface_bsdf")) {
        L.def = &STATIC_SUBSURFACE_BSDF_DEF;
        return _diffuse(L, true);
    }
    if (_is(c, "dielectric_bsdf")) {
        L.def = &STATIC_DIELECTRIC_BSDF_DEF;
        return _dielectric(L);
    }
    if (_is(c, "conductor_bsdf")) {
        L.def = &STATIC_CONDUCTOR_BSDF_DEF;
        return _conductor(L);
    }
    if (_is(c, "generalized_schlick_bsdf")) {
        L.def = &STATIC_GENERALIZED_SCHLICK_BSDF_DEF;
        return _generalized_schlick(L);
    }
    if (_is(c, "sheen_bsdf")) {
        L.def = &STATIC_SHEEN_BSDF_DEF;
        Node_Handle n = L.create(&nodes::CORE_CLOSURE_FUZZ_SCHEMA);
        // The fuzz node has its own weight socket, so the weight is bound like any other input and
        // no colour is scaled.
        L.bind(n, "weight", "weight", MTLX_EXPECT_FLOAT);
        L.bind(n, "color", "color", MTLX_EXPECT_COLOR);
        L.bind(n, "roughness", "roughness", MTLX_EXPECT_FLOAT);
        return L.out(n, "closure");
    }
    if (_is(c, "thin_film_bsdf")) {
        L.def = &STATIC_THIN_FILM_BSDF_DEF;
        Node_Handle n = L.create(&nodes::CORE_CLOSURE_THIN_FILM_SCHEMA);
        L.bind(n, "thickness", "thickness", MTLX_EXPECT_FLOAT);
        L.bind(n, "ior", "ior", MTLX_EXPECT_FLOAT);
        return L.out(n, "closure");
    }
    if (_is(c, "uniform_edf") || _is(c, "generalized_schlick_edf")) {
        // The two emission categories name their colour differently, hence the separate
        // definitions and the second bind to "color0" when "color" gives nothing.
        L.def = _is(c, "uniform_edf") ? &STATIC_UNIFORM_EDF_DEF : &STATIC_GENERALIZED_SCHLICK_EDF_DEF;
        Node_Handle n = L.create(&nodes::CORE_CLOSURE_EMISSION_SCHEMA);
        if (!L.bind(n, "color", "color", MTLX_EXPECT_COLOR)) L.bind(n, "color", "color0", MTLX_EXPECT_COLOR);
        return L.out(n, "closure");
    }
    // mix and add are also ordinary maths categories for numbers and colours. Only nodes typed
    // BSDF or EDF are closures; the rest end at MTLX_NOT_HANDLED below. The prefixed names already
    // carry the type and need no such test.
    bool closure_typed = node->type == "BSDF" || node->type == "EDF";
    if ((c == "mix" && closure_typed) || c == "ND_mix_bsdf" || c == "ND_mix_edf") {
        // Also used for the EDF variant, which has the same bg, fg and mix inputs.
        L.def = &STATIC_MIX_BSDF_DEF;
        return _mix_or_add(L, true);
    }
    if ((c == "add" && closure_typed) || c == "ND_add_bsdf" || c == "ND_add_edf") {
        L.def = &STATIC_ADD_BSDF_DEF;
        return _mix_or_add(L, false);
    }
    if (_is(c, "surface")) {
        L.def = &STATIC_SURFACE_DEF;
        return _surface(L);
    }
    if (c == "layer" || c == "ND_layer_bsdf") {
        L.def = &STATIC_LAYER_BSDF_DEF;
        return _layer(L);
    }
    return MTLX_NOT_HANDLED;
}

}  // namespace materialx
