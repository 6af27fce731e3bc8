// Lobe signature (what decides recompilation) and transparency.

#include <cmath>

#include "material_ir_test_util.h"
#include "renderer/material_ir/material_ir_internal.h"

namespace {

using namespace mir_test;
using nodes::Node_Graph;
using nodes::Node_Handle;

// surface_output <- closure_add(open_pbr, diffuse); a math node feeds the
// diffuse roughness.
struct Scene_Graph {
    // The handles below index into this graph, so every Scene_Graph carries its own and an edit to
    // one instance can't reach another.
    Node_Graph g = nodes::graph_create(nullptr);
    Node_Handle output, add_node, pbr, diffuse, m;
    // Nodes are created before the links because a link names its sockets through existing
    // handles. The math node reaches the surface only through the diffuse roughness, which lets
    // the tests edit a node that is upstream of a lobe without being one.
    Scene_Graph() {
        output = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
        add_node = add(g, nodes::CORE_CLOSURE_ADD_SCHEMA);
        pbr = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
        diffuse = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        m = math(g, 6, 0.25f, 0.5f);
        link(g, add_node, "closure", output, "surface");
        link(g, pbr, out_id(pbr), add_node, "closure_a");
        link(g, diffuse, "bsdf", add_node, "closure_b");
        link(g, m, "value", diffuse, "roughness");
    }
    // Returns the identifier of the node's first output, so the link above need not spell it out.
    // The node must have at least one output, since index 0 is read directly.
    std::string_view out_id(Node_Handle n) { return nodes::socket_get(&g, g.nodes[n].outputs[0]).identifier; }
};

// An empty graph gives a fixed nonzero start value and a null graph gives 0, so a caller can tell
// the two apart.
TEST(MaterialIR_Signature, EmptyAndNullGraphs) {
    Node_Graph g = nodes::graph_create(nullptr);
    EXPECT_EQ(material_ir::material_compute_lobe_signature(&g), 0x811c9dc5u);
    EXPECT_EQ(material_ir::material_compute_lobe_signature(nullptr), 0u);
    // Dead and reroute nodes leave no trace.
    math(g, 0, 1, 2);
    // Handle 0 is the math node from the line above, the first node created in this graph.
    nodes::node_destroy(&g, 0);
    add(g, nodes::CORE_REROUTE_SCHEMA);
    EXPECT_EQ(material_ir::material_compute_lobe_signature(&g), 0x811c9dc5u);
}

// Each case takes the signature before and after one edit. Edits that alter which lobes or code
// are needed must change it, while edits to values that travel in the uniform block must not. The
// weights show the border: fuzz 0 -> 0.5 switches a lobe on and changes the signature, but 0.5 ->
// 0.7 leaves the lobe on and does not.
TEST(MaterialIR_Signature, ChangeTable) {
    struct Case {
        const char* what;
        std::function<void(Scene_Graph&)> setup;  // applied before the first signature
        std::function<void(Scene_Graph&)> edit;
        bool changes;
    };
    // The table's lambdas capture this helper by reference, so it has to be declared before the
    // table and live as long as it.
    auto set_f = [](Scene_Graph& s, Node_Handle n, const char* id, float v) {
        value(s.g, n, id) = nodes::socket_value_float(v);
    };
    const Case cases[] = {
        {"base colour", nullptr,
         [](Scene_Graph& s) { value(s.g, s.pbr, "base_color") = nodes::socket_value_floats(1, 0, 0); }, false},
        {"diffuse colour", nullptr,
         [](Scene_Graph& s) { value(s.g, s.diffuse, "color") = nodes::socket_value_floats(0, 1, 0); }, false},
        {"fuzz weight 0 -> 0.5", nullptr, [&](Scene_Graph& s) { set_f(s, s.pbr, "fuzz_weight", 0.5f); }, true},
        {"fuzz weight 0.5 -> 0.7", [&](Scene_Graph& s) { set_f(s, s.pbr, "fuzz_weight", 0.5f); },
         [&](Scene_Graph& s) { set_f(s, s.pbr, "fuzz_weight", 0.7f); }, false},
        {"transmission 0 -> 1", nullptr, [&](Scene_Graph& s) { set_f(s, s.pbr, "transmission_weight", 1.0f); },
         true},
        {"transmission 0.5 -> 0.6", [&](Scene_Graph& s) { set_f(s, s.pbr, "transmission_weight", 0.5f); },
         [&](Scene_Graph& s) { set_f(s, s.pbr, "transmission_weight", 0.6f); }, false},
        {"opacity 1 -> 0.5", nullptr, [&](Scene_Graph& s) { set_f(s, s.pbr, "geometry_opacity", 0.5f); }, true},
        {"specular roughness", nullptr, [&](Scene_Graph& s) { set_f(s, s.pbr, "specular_roughness", 0.9f); },
         false},
        {"math operation", nullptr,
         [](Scene_Graph& s) { value(s.g, s.m, "operation") = nodes::socket_value_int(0); }, true},
        {"math clamp", nullptr, [](Scene_Graph& s) { value(s.g, s.m, "use_clamp") = nodes::socket_value_bool(true); },
         true},
        {"math operands", nullptr,
         [&](Scene_Graph& s) {
             // Operation 6 gives value2 no uniform slot, as MathOperandsByOperation checks, yet
             // editing it must leave the signature alone too. Only operands that would own a slot
             // but find the array full count, as the last signature test shows.
             set_f(s, s.m, "value1", 9.0f);
             set_f(s, s.m, "value2", 7.0f);
         },
         false},
        {"output value of a node", nullptr,
         [](Scene_Graph& s) { out_value(s.g, s.m, "value") = nodes::socket_value_float(3); }, false},
        {"link moved to another output of the source",
         [](Scene_Graph& s) {
             // The link from the colour output is made in setup, so both signatures see the
             // texture node and differ only by which of its outputs feeds value1.
             const Node_Handle tex = add(s.g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
             link(s.g, tex, "color", s.m, "value1");
         },
         [](Scene_Graph& s) {
             // Setup appended the texture last, so it has the highest handle. This holds only
             // while setup adds nothing after it.
             const Node_Handle tex = (Node_Handle)s.g.nodes.size() - 1;
             link(s.g, tex, "alpha", s.m, "value1");
         },
         true},
        {"reroute inserted into a link", nullptr,
         [](Scene_Graph& s) { link(s.g, reroute(s.g, s.m, "value"), "output", s.diffuse, "roughness"); }, false},
        {"string value", nullptr,
         [](Scene_Graph& s) {
             const Node_Handle a = add(s.g, nodes::LUMAREK_ATTRIBUTE_SCHEMA);
             value(s.g, a, "attribute_name") = nodes::socket_value_string("Other");
         },
         true},
    };
    for (const Case& k : cases) {
        // A fresh graph per case keeps one edit from leaking into the next comparison.
        Scene_Graph s;
        // A null entry in the table becomes an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (k.setup) k.setup(s);
        const uint32_t before = material_ir::material_compute_lobe_signature(&s.g);
        k.edit(s);
        const uint32_t after = material_ir::material_compute_lobe_signature(&s.g);
        // Comparing with the expected flag catches both a needed recompilation that is missed and
        // a needless one.
        EXPECT_EQ(before != after, k.changes) << k.what;
    }
    // Equal graphs give equal signatures.
    Scene_Graph a, b;
    // The two graphs are separate objects, so a signature that mixed in addresses or other
    // per-instance state would fail here.
    EXPECT_EQ(material_ir::material_compute_lobe_signature(&a.g), material_ir::material_compute_lobe_signature(&b.g));
}

TEST(MaterialIR_Signature, ValuesWithoutASlotDecideRecompilation) {
    // 128 math nodes fill the scalar array; later Float inputs are compiled in
    // as literals, so editing one of them must change the signature.
    Node_Graph g = nodes::graph_create(nullptr);
    // Operation 6 claims one scalar per node, for value1, so these nodes take scalars[0] to
    // scalars[127].
    for (int i = 0; i < 128; i++) math(g, 6, 1, 0);
    const Node_Handle late = math(g, 6, 1, 0);
    // A constant node keeps its value in an output socket, so this covers outputs that come too
    // late as well as inputs.
    const Node_Handle late_const = add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA);
    const uint32_t s0 = material_ir::material_compute_lobe_signature(&g);
    value(g, 0, "value1") = nodes::socket_value_float(2);  // owns scalars[0]
    const uint32_t s1 = material_ir::material_compute_lobe_signature(&g);
    EXPECT_EQ(s0, s1);
    value(g, late, "value1") = nodes::socket_value_float(2);
    const uint32_t s2 = material_ir::material_compute_lobe_signature(&g);
    EXPECT_NE(s1, s2);
    // Compared with s2, not s0, so that only this edit can account for the difference.
    out_value(g, late_const, "value") = nodes::socket_value_float(5);
    EXPECT_NE(s2, material_ir::material_compute_lobe_signature(&g));
}

TEST(MaterialIR_Transparency, Dielectric) {
    struct Case {
        float ior, roughness;
        bool link_roughness;
        bool transparent;
    };
    const Case cases[] = {
        {1.004f, 0.005f, false, true},  {1.006f, 0.005f, false, false}, {0.996f, 0.0f, false, true},
        {1.0f, 0.006f, false, false},   {1.0f, 0.0f, true, false},      {NAN, 0.0f, false, false},
        {1.0f, NAN, false, false},
    };
    for (const Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle d = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
        value(g, d, "ior") = nodes::socket_value_float(k.ior);
        value(g, d, "roughness") = nodes::socket_value_float(k.roughness);
        // The stored roughness stays 0.0 in the linked case, so the link alone is what makes the
        // node count as not clear.
        if (k.link_roughness) link(g, add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA), "value", d, "roughness");
        // The dielectric is the only closure in the graph, so the node check and the whole-graph
        // check must agree.
        EXPECT_EQ(material_ir::_is_transparent_bsdf_node(&g, d), k.transparent) << k.ior << " " << k.roughness;
        EXPECT_EQ(material_ir::material_has_transparency(&g), k.transparent) << k.ior << " " << k.roughness;
    }
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle m = math(g, 0, 1, 0);
    EXPECT_FALSE(material_ir::_is_transparent_bsdf_node(&g, m));
    EXPECT_FALSE(material_ir::_is_transparent_bsdf_node(&g, nodes::INVALID_NODE));
    EXPECT_FALSE(material_ir::_is_transparent_bsdf_node(nullptr, 0));
    EXPECT_FALSE(material_ir::material_has_transparency(nullptr));

    // The dielectric's clear state is part of the signature.
    const Node_Handle d = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
    // The default ior and roughness must not already count as clear, or the two edits below would
    // leave the state as it was.
    const uint32_t opaque = material_ir::material_compute_lobe_signature(&g);
    value(g, d, "ior") = nodes::socket_value_float(1.0f);
    value(g, d, "roughness") = nodes::socket_value_float(0.0f);
    EXPECT_NE(opaque, material_ir::material_compute_lobe_signature(&g));
}

TEST(MaterialIR_Transparency, OpenPbrOpacity) {
    struct Case {
        float opacity;
        bool linked;
        bool transparent;
    };
    // The limit is exclusive: 0.998 is transparent and 0.999 is already opaque. A linked opacity
    // is transparent whatever value is stored, here 1.0, which is the reverse of the dielectric,
    // where a link rules transparency out.
    const Case cases[] = {{0.998f, false, true}, {0.999f, false, false}, {1.0f, true, true}};
    for (const Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle p = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
        value(g, p, "geometry_opacity") = nodes::socket_value_float(k.opacity);
        if (k.linked) link(g, add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA), "value", p, "geometry_opacity");
        EXPECT_EQ(material_ir::material_has_transparency(&g), k.transparent) << k.opacity;
    }
}

}  // namespace
