// Input resolution: unlinked, uniform, literal and linked inputs, variable
// binding, conversions and the unhandled-node fallback.

#include <cmath>
#include <limits>

#include "material_ir_test_util.h"
#include "renderer/material_ir/material_ir_internal.h"
#include "support/log_capture.h"

namespace {

using namespace mir_test;
using nodes::Node_Handle;
using nodes::Node_Graph;

// Builds small node graphs and compares, as exact text, the shader expressions that the input
// resolvers return for them. A resolver takes a graph, a node, an input identifier and an emit
// context; it returns an expression and may append variable declarations to the lines of the
// Compilation, so the tests check both. The order of calls on one Compilation matters, since the
// first read of a linked output declares its variable and later reads reuse it. Node handles and
// uniform slots follow the order in which nodes are added, so moving an add call changes the
// expected texts. Some tests call the compile-time readers instead, which return numbers rather
// than text.
const char* const UNI = "((device const Material_Uniforms*)ctx.uniforms_addr)";

// Each case runs twice. With uniforms, an input that owns a slot becomes a read guarded by the
// uniforms address, with the stored value as the other branch; without them only the stored value
// is written. For value1 of the math node that is scalar_read(1, "-2.000f") against plain
// "-2.000f". Inputs without a slot give the same text both times.
TEST(MaterialIR_Resolve, UnlinkedInputsTable) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle tex = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);  // uv (context), texture_index -> ints[0]
    value(g, tex, "texture_index") = nodes::socket_value_int(7);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);  // factor scalars[0], a vectors[0], b vectors[1]
    value(g, mix, "a") = nodes::socket_value_floats(0.25f, 0.5f, 1.0f);
    const Node_Handle m = math(g, 0, -2.0f, 0.125f);  // value1 scalars[1], value2 scalars[2]
    const Node_Handle noise = add(g, nodes::BLENDER_TEX_NOISE_SCHEMA);
    const Node_Handle mapping = add(g, nodes::BLENDER_MAPPING_SCHEMA);

    struct Case {
        const char* what;
        // The cases call five resolvers with different signatures, so each one is wrapped to take
        // only the context.
        std::function<std::string(material_ir::Emit_Context*)> resolve;
        std::string with_uniforms;
        std::string without_uniforms;
    };
    // A name that matches no input gives a fixed default per type: 0.0f for a float, white for a
    // colour, 0 for an int, false for a bool and the context UV for a vector. Bool inputs share
    // the ints array with Int inputs, which is why clamp_factor reads ints[2] and compares it with
    // 0. A stored float read as a colour fills only the first component, so -2 becomes (-2, 0, 0).
    const Case cases[] = {
        {"float with slot", [&](auto* c) { return material_ir::resolve_float_expr(&g, m, "value1", c); },
         scalar_read(1, "-2.000f"), "-2.000f"},
        {"second operand", [&](auto* c) { return material_ir::resolve_float_expr(&g, m, "value2", c); },
         scalar_read(2, "0.125f"), "0.125f"},
        {"fac finds factor", [&](auto* c) { return material_ir::resolve_float_expr(&g, mix, "fac", c); },
         scalar_read(0, "1.000f"), "1.000f"},
        {"missing float", [&](auto* c) { return material_ir::resolve_float_expr(&g, mix, "amount", c); }, "0.0f",
         "0.0f"},
        {"colour with slot", [&](auto* c) { return material_ir::resolve_color_expr(&g, mix, "a", c); },
         vector_read(0, "float3(0.250f, 0.500f, 1.000f)"), "float3(0.250f, 0.500f, 1.000f)"},
        {"missing colour", [&](auto* c) { return material_ir::resolve_color_expr(&g, mix, "zz", c); },
         "float3(1.0f, 1.0f, 1.0f)", "float3(1.0f, 1.0f, 1.0f)"},
        {"int with slot", [&](auto* c) { return material_ir::emit_ctx_resolve_int(c, tex, "texture_index"); },
         int_read(0, 7), "7"},
        {"missing int", [&](auto* c) { return material_ir::emit_ctx_resolve_int(c, tex, "nothing"); }, "0", "0"},
        {"bool with slot", [&](auto* c) { return material_ir::resolve_bool_expr(&g, mix, "clamp_factor", c); },
         std::string("((ctx.uniforms_addr != 0) ? (") + UNI + "->ints[2] != 0) : true)", "true"},
        {"missing bool", [&](auto* c) { return material_ir::resolve_bool_expr(&g, mix, "x", c); }, "false", "false"},
        {"context uv", [&](auto* c) { return material_ir::resolve_vector_expr(&g, tex, "uv", c); },
         "float3(ctx.uv, 0.0f)", "float3(ctx.uv, 0.0f)"},
        {"uv finds vector", [&](auto* c) { return material_ir::resolve_vector_expr(&g, noise, "uv", c); },
         "float3(ctx.uv, 0.0f)", "float3(ctx.uv, 0.0f)"},
        {"missing vector", [&](auto* c) { return material_ir::resolve_vector_expr(&g, m, "vector", c); },
         "float3(ctx.uv, 0.0f)", "float3(ctx.uv, 0.0f)"},
        {"vector3 with slot", [&](auto* c) { return material_ir::resolve_vector_expr(&g, mapping, "scale", c); },
         vector_read(material_ir::material_uniform_find_socket_slot(&g, in(g, mapping, "scale")).slot,
                     "float3(1.000f, 1.000f, 1.000f)"),
         "float3(1.000f, 1.000f, 1.000f)"},
        // A Float input read as a colour owns a scalar slot, not a vector one:
        // the colour form must not index the vector array with it.
        {"colour of a float input", [&](auto* c) { return material_ir::resolve_color_expr(&g, m, "value1", c); },
         "float3(-2.000f, 0.000f, 0.000f)", "float3(-2.000f, 0.000f, 0.000f)"},
        // A bool reads the first stored byte (-2.0f is 0xC0000000: byte 0 is 0).
        {"bool of a float input", [&](auto* c) { return material_ir::resolve_bool_expr(&g, m, "value1", c); },
         "false", "false"},
    };
    for (const Case& k : cases) {
        // A fresh Compilation per case keeps lines declared by one case from hiding in, or leaking
        // into, the check of another.
        Compilation with(g, true);
        EXPECT_EQ(k.resolve(&with.ctx), k.with_uniforms) << k.what;
        Compilation without(g, false);
        EXPECT_EQ(k.resolve(&without.ctx), k.without_uniforms) << k.what;
        // An unlinked input is always written in place in these cases; a declared variable would
        // mean that an emitter ran.
        EXPECT_TRUE(with.lines.empty()) << k.what;
    }

    // A Vector2 input without a slot: the context UV only while it holds (0, 0).
    Compilation c(g);
    // With x at 0.25 the pair is no longer (0, 0), so the stored value wins over the context UV.
    // The third component is appended as the fixed text 0.0f, which is why it has one decimal
    // while the stored ones have three.
    value(g, tex, "uv") = nodes::socket_value_floats(0.25f, 0.0f);
    EXPECT_EQ(material_ir::resolve_vector_expr(&g, tex, "uv", &c.ctx), "float3(0.250f, 0.000f, 0.0f)");
}

TEST(MaterialIR_Resolve, LiteralsAreNumericText) {
    struct Case {
        float v;
        const char* text;
    };
    // Finite values are written with three decimals, so 0.2126 rounds to 0.213 and 1e-4 is lost to
    // 0.000. NaN and the infinities have no numeric spelling and come out as macro names in
    // parentheses.
    const Case cases[] = {
        {0.5f, "0.500f"},
        {-2.0f, "-2.000f"},
        {0.2126f, "0.213f"},
        {1e-4f, "0.000f"},
        {std::numeric_limits<float>::quiet_NaN(), "(NAN)"},
        {std::numeric_limits<float>::infinity(), "(INFINITY)"},
        {-std::numeric_limits<float>::infinity(), "(-INFINITY)"},
    };
    for (const Case& k : cases) EXPECT_EQ(material_ir::f32_literal(k.v), k.text) << k.v;
    // Only the suffix is checked, as the digits of so large a float are long; it must still end as
    // a float literal.
    EXPECT_EQ(material_ir::f32_literal(3.0e38f).back(), 'f');
    EXPECT_EQ(material_ir::sanitize_identifier("base-color"), "base_color");
    // An empty identifier still needs some text to form a variable name, hence the fixed word.
    EXPECT_EQ(material_ir::sanitize_identifier(""), "out");
    // Replacement goes byte by byte: the space, the semicolon, the newline, the brace and both
    // bytes of the UTF-8 letter each become one underscore, so five of them follow the b.
    EXPECT_EQ(material_ir::sanitize_identifier("a b;\n}\xC3\xA9"), "a_b_____");
}

TEST(MaterialIR_Resolve, LinkedImageTextureBindsVariablesOnce) {
    Node_Graph g = nodes::graph_create(nullptr);
    // These push the texture node to handle 4, so the expected names show that the number in
    // node_4_color is the handle and not a running count of variables.
    for (int i = 0; i < 4; i++) add(g, nodes::CORE_REROUTE_SCHEMA);  // unconnected: handles 0..3, no slots
    const Node_Handle tex = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    ASSERT_EQ(tex, 4u);
    value(g, tex, "texture_index") = nodes::socket_value_int(7);
    const Node_Handle m1 = math(g, 2, 0.5f, 0.5f);
    const Node_Handle m2 = math(g, 2, 0.5f, 0.5f);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    // One colour output feeds three inputs of two types and the alpha output feeds a fourth, so
    // the test can tell a shared variable from one made per reader.
    link(g, tex, "color", m1, "value1");
    link(g, tex, "color", m2, "value1");
    link(g, tex, "color", mix, "a");
    link(g, tex, "alpha", mix, "factor");

    Compilation c(g);
    // The image gives no fallback of its own: where it is not bound each
    // input keeps its own value.
    const std::string bound = "((" + int_read(0, 7) + ") >= 0 && scene_texture_bound(uint(clamp(" + int_read(0, 7) +
                              ", 0, 1023)), ctx.textures_buffer_addr))";
    // The choice between image and own value is made at run time, in each reading expression and
    // not in the shared variable, because every input has a different fallback.
    const auto or_own = [&](const std::string& linked, const std::string& own) {
        return "((" + bound + ") ? " + linked + " : " + own + ")";
    };
    // A colour read by a Float input is reduced to its luminance; only the linked branch is
    // converted, since the input's own 0.500f is already a float.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m1, "value1", &c.ctx),
              or_own("rgb_to_luminance((node_4_color).rgb)", "0.500f"));
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m2, "value1", &c.ctx),
              or_own("rgb_to_luminance((node_4_color).rgb)", "0.500f"));
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx),
              or_own("node_4_color", "float3(0.500f, 0.500f, 0.500f)"));
    // The factor input is a Float read as a colour. The linked alpha is spread over three
    // components, while the stored 1.0 fills only the first, giving (1, 0, 0), as for an unlinked
    // float.
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "factor", &c.ctx),
              or_own("float3(node_4_alpha)", "float3(1.000f, 0.000f, 0.000f)"));
    // Four resolves leave three lines: one sample, one colour and one alpha. A fourth line would
    // mean that the texture is sampled or unpacked again. The assertion stops the test here,
    // because the checks below index the lines.
    ASSERT_EQ(c.lines.size(), 3u);
    // A negative index means "no texture" and never reaches the texture table.
    EXPECT_EQ(c.lines[0], "    float4 node_4_tex = (((" + int_read(0, 7) +
                              ") < 0) ? float4(1.0f) : sample_scene_texture(uint(clamp(" + int_read(0, 7) +
                              ", 0, 1023)), (float3(ctx.uv, 0.0f)).xy, ctx.textures_buffer_addr, "
                              "ResourceDescriptorHeap));\n");
    EXPECT_EQ(c.lines[1], "    float3 node_4_color = node_4_tex.rgb;\n");
    EXPECT_EQ(c.lines[2], "    float node_4_alpha = node_4_tex.a;\n");
}

TEST(MaterialIR_Resolve, ConstantColourThroughReroutes) {
    Node_Graph g = nodes::graph_create(nullptr);
    // These take vector slots 0 to 2, so the slot expected below is 3 and a resolver that always
    // read slot 0 would fail.
    for (int i = 0; i < 3; i++) add(g, nodes::CORE_CONSTANT_COLOR_SCHEMA);  // vectors 0..2
    const Node_Handle col = add(g, nodes::CORE_CONSTANT_COLOR_SCHEMA);      // vectors[3]
    // A constant node keeps its value on its output socket, not on an input, and that socket is
    // what owns the uniform slot.
    out_value(g, col, "color") = nodes::socket_value_floats(1, 0, 0);
    // Two reroutes in a row show that the resolver walks the whole chain back to the constant and
    // not just one step.
    const Node_Handle r1 = reroute(g, col, "color");
    const Node_Handle r2 = reroute(g, r1, "output");
    const Node_Handle m = add(g, nodes::CORE_MATH_SCHEMA);
    link(g, r2, "output", m, "value1");

    Compilation c(g);
    // The colour may change at run time through its slot, so the luminance call stays in the text
    // around the slot read.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m, "value1", &c.ctx),
              "rgb_to_luminance(" + vector_read(3, "float3(1.000f, 0.000f, 0.000f)") + ")");
    Compilation literal(g, false);
    // Without uniforms the value is fixed, so the luminance is worked out at compile time: red (1,
    // 0, 0) gives 0.2126, written as 0.213f.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m, "value1", &literal.ctx), "0.213f");
    // The colour resolver asks the constant's emitter, which reads the same slot; no variable.
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    link(g, r2, "output", mix, "a");
    // The graph has grown since c was built, so a new Compilation is made. The mix node comes
    // after the constants and leaves the red one at slot 3.
    Compilation c2(g);
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c2.ctx),
              vector_read(3, "float3(1.000f, 0.000f, 0.000f)"));
    EXPECT_TRUE(c2.lines.empty());

    // With the vector array exhausted before it, the constant owns no slot.
    Node_Graph big = nodes::graph_create(nullptr);
    // 128 constants use up the vector array, so the next one is the first to get no slot.
    for (int i = 0; i < 128; i++) add(big, nodes::CORE_CONSTANT_COLOR_SCHEMA);
    const Node_Handle late = add(big, nodes::CORE_CONSTANT_COLOR_SCHEMA);
    out_value(big, late, "color") = nodes::socket_value_floats(1, 0, 0);
    const Node_Handle rr = reroute(big, late, "color");
    const Node_Handle m2 = add(big, nodes::CORE_MATH_SCHEMA);
    link(big, rr, "output", m2, "value1");
    Compilation c3(big);
    // Uniforms are on here, yet the text is the folded literal: a constant without a slot must not
    // read a slot that belongs to another node.
    EXPECT_EQ(material_ir::resolve_float_expr(&big, m2, "value1", &c3.ctx), "0.213f");
}

// An output whose text is a plain context field or a literal is used directly, while one that
// needs a computation gets a variable, so several readers do not repeat the work.
TEST(MaterialIR_Resolve, TrivialTextsGetNoVariable) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle tc = add(g, nodes::BLENDER_TEX_COORD_SCHEMA);
    const Node_Handle geo = add(g, nodes::BLENDER_GEOMETRY_SCHEMA);
    const Node_Handle mapping = add(g, nodes::BLENDER_MAPPING_SCHEMA);
    const Node_Handle m = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    link(g, tc, "normal", mapping, "vector");
    link(g, geo, "pointiness", m, "value1");
    link(g, tc, "reflection", mix, "a");
    Compilation c(g);
    EXPECT_EQ(material_ir::resolve_vector_expr(&g, mapping, "vector", &c.ctx), "ctx.normal");
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m, "value1", &c.ctx), "0.5f");  // no attribute registry
    // This check has to come before the reflection is resolved, as that call adds the first line.
    EXPECT_TRUE(c.lines.empty());
    // The reflection is a function call, not a plain field, so it is bound to a name made from the
    // handle of the texture coordinate node, 0, and the output identifier.
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx), "node_0_reflection");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "    float3 node_0_reflection = reflect(-ctx.wo, ctx.normal);\n");
}

// The conversion depends on the type of the source output: a Float is spread over three components
// for a colour or a vector, and a Vector read as a float goes through vector_to_value rather than
// the luminance used for colours.
TEST(MaterialIR_Resolve, LinkedConversionsBySourceType) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle m = math(g, 0, 1.0f, 2.0f);  // Float output "value": node_0_value
    const Node_Handle tc = add(g, nodes::BLENDER_TEX_COORD_SCHEMA);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    const Node_Handle m2 = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle noise = add(g, nodes::BLENDER_TEX_NOISE_SCHEMA);
    link(g, m, "value", mix, "a");
    link(g, tc, "generated", m2, "value1");
    link(g, m, "value", noise, "vector");
    Compilation c(g);
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx), "float3(node_0_value)");
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m2, "value1", &c.ctx), "vector_to_value((ctx.position).xyz)");
    EXPECT_EQ(material_ir::resolve_vector_expr(&g, noise, "vector", &c.ctx), "float3(node_0_value)");
    // The math output is read twice, as a colour and as a vector, but declared once as a float;
    // each reader adds its own conversion around the shared name. The position text is trivial and
    // adds no line.
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "    float node_0_value = node_math(" + scalar_read(0, "1.000f") + ", " +
                              scalar_read(1, "2.000f") + ", 0, false);\n");

    // Bool and int readers take the value stored on the source output; no emitter runs.
    Node_Graph h = nodes::graph_create(nullptr);
    // This type has an emitter, but the node is given only outputs of the test's own making, so a
    // run of that emitter would show up as a line below.
    const Node_Handle src = nodes::node_create(&h, nodes::node_type_id("core", "math"));
    const nodes::Socket_Handle b_out =
        nodes::node_add_output(&h, src, nodes::Socket_Type::Boolean, "flag", nodes::socket_value_bool(true));
    const nodes::Socket_Handle i_out =
        nodes::node_add_output(&h, src, nodes::Socket_Type::Int, "count", nodes::socket_value_int(-3));
    const Node_Handle dst = add(h, nodes::CORE_MIX_COLOR_SCHEMA);
    const Node_Handle tex = add(h, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    nodes::link_create(&h, src, b_out, dst, in(h, dst, "clamp_factor"));
    nodes::link_create(&h, src, i_out, tex, in(h, tex, "texture_index"));
    Compilation ch(h);
    EXPECT_EQ(material_ir::resolve_bool_expr(&h, dst, "clamp_factor", &ch.ctx), "true");
    // The mix and texture inputs are linked, so the text holds the source's stored value and not a
    // uniform read, although uniforms are on.
    EXPECT_EQ(material_ir::emit_ctx_resolve_int(&ch.ctx, tex, "texture_index"), "-3");
    // The compile-time readers must agree with the text forms above; otherwise a decision taken
    // while compiling could differ from what the shader does.
    EXPECT_EQ(material_ir::resolve_int_input(&h, tex, "texture_index"), -3);
    EXPECT_TRUE(material_ir::resolve_bool_input(&h, dst, "clamp_factor"));
    EXPECT_TRUE(ch.lines.empty());
}

TEST(MaterialIR_Resolve, VariableNamesAreSanitisedAndUnique) {
    Node_Graph g = nodes::graph_create(nullptr);
    // Seven reroutes put the next node at handle 7, the number expected in the names below.
    for (int i = 0; i < 7; i++) add(g, nodes::CORE_REROUTE_SCHEMA);
    // A node type without a schema has the outputs its graph gives it.
    const Node_Handle m = nodes::node_create(&g, nodes::node_type_id("blender", "math_add"));
    ASSERT_EQ(m, 7u);
    // Outputs whose identifiers sanitise to one text, and one named like the
    // image emitter's node variable.
    const nodes::Socket_Handle o1 =
        nodes::node_add_output(&g, m, nodes::Socket_Type::Float, "base-color", nodes::socket_value_float(0));
    // Both the hyphen of the first output and the dot of this one turn into an underscore, so both
    // would be named node_7_base_color.
    const nodes::Socket_Handle o2 =
        nodes::node_add_output(&g, m, nodes::Socket_Type::Float, "base.color", nodes::socket_value_float(0));
    const Node_Handle a = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle b = add(g, nodes::CORE_MATH_SCHEMA);
    nodes::link_create(&g, m, o1, a, in(g, a, "value1"));
    nodes::link_create(&g, m, o2, b, in(g, b, "value1"));
    Compilation c(g);
    // The output resolved first keeps the plain name; swapping these two calls would swap the
    // names.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, a, "value1", &c.ctx), "node_7_base_color");
    const std::string second = material_ir::resolve_float_expr(&g, b, "value1", &c.ctx);
    EXPECT_NE(second, "node_7_base_color");
    // Searching backwards from position 0 is a test for a prefix. Only the prefix is fixed, so the
    // form of the suffix may change as long as the name stays unique.
    EXPECT_EQ(second.rfind("node_7_base_color_", 0), 0u) << second;

    Node_Graph t = nodes::graph_create(nullptr);
    const Node_Handle tex = nodes::node_create(&t, nodes::node_type_id("mtlx", "ND_image_color3"));
    nodes::node_add_input(&t, tex, nodes::Socket_Type::Int, "texture_index", nodes::socket_value_int(0));
    nodes::node_add_output(&t, tex, nodes::Socket_Type::Color_RGB, "color", nodes::socket_value_floats(1, 1, 1));
    // The image emitter holds its sample in a variable named after the node number and tex, so an
    // output with this identifier would ask for the very same name, node_0_tex.
    const nodes::Socket_Handle evil =
        nodes::node_add_output(&t, tex, nodes::Socket_Type::Color_RGB, "tex", nodes::socket_value_floats(1, 1, 1));
    const Node_Handle mix = add(t, nodes::CORE_MIX_COLOR_SCHEMA);
    link(t, tex, "color", mix, "a");
    nodes::link_create(&t, tex, evil, mix, in(t, mix, "b"));
    Compilation ct(t);
    EXPECT_EQ(material_ir::resolve_color_expr(&t, mix, "a", &ct.ctx), "node_0_color");
    const std::string b_text = material_ir::resolve_color_expr(&t, mix, "b", &ct.ctx);
    EXPECT_NE(b_text, "node_0_tex");
    // Every declared name is declared once.
    std::set<std::string> declared;
    for (const std::string& line : ct.lines) {
        // A line is four spaces, a type, a space, a name and " = ". Searching from column 4 skips
        // the indent: for a float3 line the space is at column 10 and the name starts at 11.
        const size_t sp = line.find(' ', 4);
        const std::string name = line.substr(sp + 1, line.find(" = ") - sp - 1);
        // Inserting a name that is already in the set reports false, so a second declaration fails
        // the test and prints its line.
        EXPECT_TRUE(declared.insert(name).second) << line;
    }
}

TEST(MaterialIR_Resolve, UnhandledSourceWarnsOnceAndUsesStoredValue) {
    Node_Graph g = nodes::graph_create(nullptr);
    // Group output nodes have no entry in the default registry, so this source can be linked but
    // never emitted.
    const Node_Handle grp = nodes::node_create(&g, nodes::GROUP_OUTPUT_TYPE_ID);
    const nodes::Socket_Handle o =
        nodes::node_add_output(&g, grp, nodes::Socket_Type::Float, "result", nodes::socket_value_float(0.25f));
    const nodes::Socket_Handle oc =
        nodes::node_add_output(&g, grp, nodes::Socket_Type::Color_RGB, "tint", nodes::socket_value_floats(1, 0.5f, 0));
    const Node_Handle a = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle b = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    nodes::link_create(&g, grp, o, a, in(g, a, "value1"));
    // The same output feeds a second input, so a warning issued per read instead of per socket
    // would appear twice in the log.
    nodes::link_create(&g, grp, o, b, in(g, b, "value1"));
    nodes::link_create(&g, grp, oc, mix, in(g, mix, "a"));
    Compilation c(g);
    lmk_test::Log_Capture log;
    // The 0.25 comes from the source output, not from the math input, whose own default is 0.5. It
    // is a literal even with uniforms on.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, a, "value1", &c.ctx), "0.250f");
    EXPECT_EQ(material_ir::resolve_float_expr(&g, b, "value1", &c.ctx), "0.250f");
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx), "float3(1.000f, 0.500f, 0.000f)");
    const std::string err = log.text();
    // Once per source socket, naming the node by its number and kind (as the
    // node editor shows it), never by an internal type id.
    EXPECT_EQ(err, common::format("[WARN ] [MATERIAL] Node %d (core:group_output) of material 0 is unhandled: its "
                                  "output 'result' reads as its stored value\n"
                                  "[WARN ] [MATERIAL] Node %d (core:group_output) of material 0 is unhandled: its "
                                  "output 'tint' reads as its stored value\n",
                                  grp, grp));
    EXPECT_TRUE(c.lines.empty());
}

// A link that leads only to an unconnected reroute carries nothing, so the text form, the link
// query and both compile-time readers must all treat the input as unlinked and use its stored
// 0.75.
TEST(MaterialIR_Resolve, DeadEndRerouteLeavesTheInputUnlinked) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle r = add(g, nodes::CORE_REROUTE_SCHEMA);  // nothing arrives
    const Node_Handle m = math(g, 0, 0.75f, 0.0f);
    link(g, r, "output", m, "value1");
    Compilation c(g);
    // Its link count keeps it out of the block, so the stored value is written.
    EXPECT_EQ(material_ir::resolve_float_expr(&g, m, "value1", &c.ctx), "0.750f");
    // The answer is false although a link exists, because the query looks for a real source behind
    // the reroute. An identifier that matches no input also gives false.
    EXPECT_FALSE(material_ir::is_socket_linked(&g, m, "value1"));
    EXPECT_FALSE(material_ir::is_socket_linked(&g, m, "nothing"));
    EXPECT_FLOAT_EQ(material_ir::resolve_float_input(&g, m, "value1"), 0.75f);
    const material_ir::Static_Float s = material_ir::eval_static_float_input(&g, m, "value1");
    // The ok flag says whether the value is known while compiling, so it has to be checked before
    // the value is used.
    EXPECT_TRUE(s.ok);
    EXPECT_FLOAT_EQ(s.value, 0.75f);
}

// Handles follow the order of creation: the constant is 0, the sum 1 and the product 2, which
// gives the names expected below.
TEST(MaterialIR_Resolve, ConstantAndArithmeticEmitters) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle cf = add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA);  // output owns scalars[0]
    out_value(g, cf, "value") = nodes::socket_value_float(0.75f);
    // An add node of a builder's own type: operands "a" and "in2", output "color".
    const Node_Handle sum = nodes::node_create(&g, nodes::node_type_id("blender", "math_add"));
    // This input is linked, so it takes no scalar slot and its stored 1 does not appear in the
    // text; that is why the next operand gets slot 1, right after the constant's slot 0.
    nodes::node_add_input(&g, sum, nodes::Socket_Type::Float, "a", nodes::socket_value_float(1));
    nodes::node_add_input(&g, sum, nodes::Socket_Type::Float, "in2", nodes::socket_value_float(2));  // scalars[1]
    const nodes::Socket_Handle sum_out =
        nodes::node_add_output(&g, sum, nodes::Socket_Type::Color_RGB, "color", nodes::socket_value_floats(0, 0, 0));
    // The product gets no inputs at all, so both operands fall back to 1.0f, the neutral value of
    // a multiplication.
    const Node_Handle prod = nodes::node_create(&g, nodes::node_type_id("mtlx", "ND_multiply_float"));
    nodes::node_add_output(&g, prod, nodes::Socket_Type::Float, "out", nodes::socket_value_float(0));
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    link(g, cf, "value", sum, "a");
    nodes::link_create(&g, sum, sum_out, mix, in(g, mix, "a"));
    link(g, prod, "out", mix, "factor");

    Compilation c(g);
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx), "node_1_color");
    EXPECT_EQ(material_ir::resolve_float_expr(&g, mix, "factor", &c.ctx), "node_2_out");
    ASSERT_EQ(c.lines.size(), 2u);
    // The constant is read in place and gets no variable of its own. The sum is a float, but its
    // output is declared as a colour, so the whole sum is widened to float3.
    EXPECT_EQ(c.lines[0], "    float3 node_1_color = float3((" + scalar_read(0, "0.750f") + ") + (" +
                              scalar_read(1, "2.000f") + "));\n");
    EXPECT_EQ(c.lines[1], "    float node_2_out = ((1.0f) * (1.0f));\n");

    Compilation literal(g, false);
    EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &literal.ctx), "node_1_color");
    // Without uniforms the operands turn into literals but are not folded: the text keeps 0.750f
    // and 2.000f instead of 2.750f.
    EXPECT_EQ(literal.lines[0], "    float3 node_1_color = float3((0.750f) + (2.000f));\n");
}

// These readers return numbers while compiling, so they can follow a link only to a constant; for
// other sources they give the value stored on the input.
TEST(MaterialIR_Resolve, CompileTimeReaders) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle cf = add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA);
    out_value(g, cf, "value") = nodes::socket_value_float(0.3f);
    const Node_Handle cc = add(g, nodes::CORE_CONSTANT_COLOR_SCHEMA);
    out_value(g, cc, "color") = nodes::socket_value_floats(0.0f, 1.0f, 0.0f);
    const Node_Handle d = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
    // The links cross types on purpose: a float constant feeds a colour input and a colour
    // constant feeds a float input, so both conversions run.
    link(g, cf, "value", d, "color");
    link(g, cc, "color", d, "roughness");
    const Node_Handle m = add(g, nodes::CORE_MATH_SCHEMA);
    const Node_Handle noise = add(g, nodes::BLENDER_TEX_NOISE_SCHEMA);
    // Noise has no value known at compile time, so reading value1 below gives that input's own
    // default of 0.5.
    link(g, noise, "fac", m, "value1");

    const material_ir::Rgb rgb = material_ir::resolve_rgb_input(&g, d, "color");
    // The single 0.3 is spread over the components, so red and blue are equal.
    EXPECT_FLOAT_EQ(rgb.r, 0.3f);
    EXPECT_FLOAT_EQ(rgb.b, 0.3f);
    // Pure green (0, 1, 0) reduces to the green luminance weight, 0.7152, the same weighting as in
    // the text form.
    EXPECT_FLOAT_EQ(material_ir::resolve_float_input(&g, d, "roughness"), 0.7152f);
    EXPECT_FLOAT_EQ(material_ir::resolve_float_input(&g, d, "ior"), 1.5f);
    // Any other source: the input's own stored value.
    EXPECT_FLOAT_EQ(material_ir::resolve_float_input(&g, m, "value1"), 0.5f);
    const material_ir::Rgb missing = material_ir::resolve_rgb_input(&g, m, "nothing");
    // A missing colour is white here as well, matching the default that the text resolver writes.
    EXPECT_FLOAT_EQ(missing.g, 1.0f);
    // Identifiers match without regard to case, so the upper-case spelling finds the linked input.
    EXPECT_TRUE(material_ir::is_socket_linked(&g, d, "ROUGHNESS"));

    const nodes::Node_Schema* mix_schema = &nodes::CORE_MIX_COLOR_SCHEMA;
    // The sockets are built by hand with only an identifier, so the answers below rest on that
    // name and the schema passed along.
    nodes::Node_Socket uv;
    uv.identifier = "uv";
    nodes::Node_Socket factor;
    factor.identifier = "factor";
    EXPECT_TRUE(material_ir::_is_context_diamond_socket(nullptr, &uv));
    EXPECT_TRUE(material_ir::_is_context_diamond_socket(mix_schema, &uv));  // no description: by name
    EXPECT_FALSE(material_ir::_is_context_diamond_socket(mix_schema, &factor));
    // A null socket is answered with false and not dereferenced.
    EXPECT_FALSE(material_ir::_is_context_diamond_socket(mix_schema, nullptr));
    nodes::Node_Socket tc;
    tc.identifier = "texcoord";
    // The name uv is enough by itself, even with no schema, but texcoord counts only when the
    // schema marks it: the same socket gives true with this schema and false with a null one.
    EXPECT_TRUE(material_ir::_is_context_diamond_socket(&nodes::MTLX_PLACE2D_VECTOR2_SCHEMA, &tc));
    EXPECT_FALSE(material_ir::_is_context_diamond_socket(nullptr, &tc));
}

}  // namespace
