// The texts the compiler writes: whole functions, closure lowering, the
// layered surface's lobe choice, lobe merging, ramps and curves, and the log
// dump.

#include "material_ir_test_util.h"

#include "logging/types.h"
#include "support/log_capture.h"

namespace {

using namespace mir_test;
using material_ir::Lobe_Desc;
using material_ir::Lobe_Type;
using nodes::Node_Graph;
using nodes::Node_Handle;

// `index` becomes the number in the function's name, so emit(g, 3) writes evaluate_material_3. The
// result is copied into a string of its own.
std::string emit(const Node_Graph& g, int index = 0) {
    return std::string(material_ir::emit_msl_material(&g, index, nullptr, nullptr, {}));
}

// Lobes and emission collected below `root` as the assembly collects them.
struct Collected {
    // The walk starts with the weight text "1.0f", which is why the weights expected below begin
    // with "((1.0f) * ". It runs in the constructor, so values have to be set on the graph before
    // a Collected is made.
    Compilation c;
    Collected(const Node_Graph& g, Node_Handle root) : c(g) {
        material_ir::collect_lobes_from_node(&c.ctx, &g, root, "1.0f", &c.lobes, &c.emission);
    }
    std::vector<Lobe_Type> types() const {
        std::vector<Lobe_Type> t;
        for (const Lobe_Desc& l : c.lobes) t.push_back(l.type);
        return t;
    }
};

// Closure nodes do not share one output name: a diffuse has "bsdf", an add has "closure". Chains
// that mix node kinds therefore ask for the name here.
std::string_view first_output(const Node_Graph& g, Node_Handle n) {
    return nodes::socket_get(&g, g.nodes[n].outputs[0]).identifier;
}

// The full text for a material that yields no lobes: a single grey diffuse lobe of weight 1. The
// number 3 is part of the text, so it can only be compared with emit(g, 3). A shadow query writes
// the opacity and leaves before the lobe count is set; the lobe block itself is skipped for
// weights of 0.001 or less, or once four lobes are stored.
const std::string DEFAULT_FUNCTION =
    "// ============================================================================\n"
    "// JIT Generated Material [[visible]] Function: evaluate_material_3\n"
    "// ============================================================================\n"
    "\n"
    "[[visible]] void evaluate_material_3(\n"
    "    thread const ShadingContext& ctx,\n"
    "    thread MaterialPayload& payload,\n"
    "    ResourceDescriptorHeap_t ResourceDescriptorHeap\n"
    ") {\n"
    "    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }\n"
    "    payload.lobe_count = 0;\n"
    "    payload.flags = 0;\n"
    "    payload.opacity = 1.0f;\n"
    "    payload.emission = float4(0.0f);\n"
    "\n"
    "    // Lobe 0\n"
    "    float lobe_0_weight = (1.0f);\n"
    "    if (lobe_0_weight > 0.001f && payload.lobe_count < 4) {\n"
    "        uint idx = payload.lobe_count++;\n"
    "        payload.lobes[idx].type = Lobe_Type::Diffuse_EON;\n"
    "        payload.lobes[idx].spectral_weight = uplift_rgb_to_spectrum(float3(0.8f, 0.8f, 0.8f), ctx.wavelengths) * "
    "(lobe_0_weight);\n"
    "        payload.lobes[idx].normal = ctx.normal;\n"
    "        payload.lobes[idx].roughness = float2(0.0f, 0.0f);\n"
    "        payload.lobes[idx].ior = 1.000f;\n"
    "        payload.lobes[idx].sample_weight = (lobe_0_weight);\n"
    "        payload.lobes[idx].extra_data = float4(0.000f, 0.000f, 0.000f, 0.000f);\n"
    "        payload.lobes[idx].flags = 0;\n"
    "        payload.lobes[idx].reserved[0] = 0;\n"
    "        payload.lobes[idx].reserved[1] = 0;\n"
    "    }\n"
    "\n"
    "}\n";

TEST(MaterialIR_Assembly, GraphsWithoutLobesGetTheGreyDiffuseFunction) {
    // A lone output; an output whose surface ends in a dead reroute; a texture
    // linked where a closure belongs (warned, no lobe); no output at all.
    Node_Graph lone = nodes::graph_create(nullptr);
    add(lone, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    EXPECT_EQ(emit(lone, 3), DEFAULT_FUNCTION);

    Node_Graph dead = nodes::graph_create(nullptr);
    const Node_Handle dead_out = add(dead, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    // r1 has no input link, so following the surface through r2 and r1 ends at nothing.
    const Node_Handle r1 = add(dead, nodes::CORE_REROUTE_SCHEMA);
    const Node_Handle r2 = reroute(dead, r1, "output");
    nodes::link_create(&dead, r2, out_(dead, r2), dead_out, in(dead, dead_out, "surface"));
    EXPECT_EQ(emit(dead, 3), DEFAULT_FUNCTION);

    Node_Graph tex = nodes::graph_create(nullptr);
    const Node_Handle o = add(tex, nodes::BLENDER_MATERIAL_OUTPUT_SCHEMA);
    const Node_Handle t = add(tex, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    nodes::link_create(&tex, t, out(tex, t, "color"), o, in(tex, o, "surface"));
    // The capture is set up before emit runs so that the warning lands in it. The whole log is
    // compared, so a repeated or additional warning fails as well.
    lmk_test::Log_Capture log;
    const std::string text = emit(tex, 3);
    const std::string err = log.text();
    EXPECT_EQ(text, DEFAULT_FUNCTION);
    EXPECT_EQ(err, common::format("[WARN ] [MATERIAL] Node %d (lumarek:image_texture) of material 3 is not a "
                                  "recognized closure: it is left out of the surface\n",
                                  t));

    // A node of a kind no catalogue entry has (a package written by a newer
    // program, say) is named by its number alone, never by its type id.
    Node_Graph foreign = nodes::graph_create(nullptr);
    const Node_Handle fo = add(foreign, nodes::BLENDER_MATERIAL_OUTPUT_SCHEMA);
    // The node comes without a schema and so without sockets; its closure output has to be added
    // by hand before it can be linked.
    const Node_Handle f = nodes::node_create(&foreign, nodes::node_type_id("elsewhere", "glow"));
    const nodes::Socket_Handle fs =
        nodes::node_add_output(&foreign, f, nodes::Socket_Type::Closure, "bsdf", nodes::socket_value_float(0));
    nodes::link_create(&foreign, f, fs, fo, in(foreign, fo, "surface"));
    lmk_test::Log_Capture foreign_log;
    EXPECT_EQ(emit(foreign, 3), DEFAULT_FUNCTION);
    EXPECT_EQ(foreign_log.text(),
              common::format("[WARN ] [MATERIAL] Node %d (a kind this program does not know) of material 3 is not a "
                             "recognized closure: it is left out of the surface\n",
                             f));

    // The diffuse node is there, but without an output node nothing leads to it. Had it been used,
    // its colour would show up as a uniform read and not as the default's plain float3(0.8f, 0.8f,
    // 0.8f).
    Node_Graph none = nodes::graph_create(nullptr);
    add(none, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    EXPECT_EQ(emit(none, 3), DEFAULT_FUNCTION);
}

TEST(MaterialIR_Assembly, FirstOutputNodeDecidesEvenWhenUnlinked) {
    Node_Graph g = nodes::graph_create(nullptr);
    add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle second = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle coat = add(g, nodes::CORE_CLOSURE_COAT_SCHEMA);
    link(g, coat, "closure", second, "surface");
    // The coat hangs on the second output, so getting the default text shows that there is no
    // search for a later output that is linked.
    EXPECT_EQ(emit(g, 3), DEFAULT_FUNCTION);
}

TEST(MaterialIR_Assembly, TexturedDiffuseWritesIntermediateLinesAndUniformReads) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle out = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle diffuse = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    const Node_Handle tex = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    value(g, tex, "texture_index") = nodes::socket_value_int(7);
    link(g, diffuse, "bsdf", out, "surface");
    link(g, tex, "color", diffuse, "color");
    // Names in the text use node handles: the output is 0, the diffuse 1 and the texture 2, hence
    // node_2_tex. The 2 passed here is the material's number and matches only by coincidence.
    const std::string text = emit(g, 2);
    // The index stays a run-time value: ints[0] when there is a uniform block, else 7. A negative
    // index gives white without touching the table, and the clamp keeps the rest within 0 to 1023.
    const std::string tex_line = "    float4 node_2_tex = (((" + int_read(0, 7) +
                                 ") < 0) ? float4(1.0f) : sample_scene_texture(uint(clamp(" + int_read(0, 7) +
                                 ", 0, 1023)), (float3(ctx.uv, 0.0f)).xy, ctx.textures_buffer_addr, "
                                 "ResourceDescriptorHeap));\n";
    // The shadow return comes ahead of the node lines, so a shadow query on this opaque material
    // does not sample the texture. The node lines in turn precede the lobes that use node_2_color.
    EXPECT_NE(text.find("    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }\n"
                        "    // --- SSA Intermediate Node Evaluations ---\n" +
                        tex_line + "    float3 node_2_color = node_2_tex.rgb;\n\n    payload.lobe_count = 0;\n"),
              std::string::npos)
        << text;
    // Where the image is not bound the diffuse colour keeps its own value.
    const std::string bound = "((" + int_read(0, 7) + ") >= 0 && scene_texture_bound(uint(clamp(" + int_read(0, 7) +
                              ", 0, 1023)), ctx.textures_buffer_addr))";
    // The colour kept for an unbound image is a literal here, unlike the colour of an unlinked
    // diffuse, which is read from the uniform vectors.
    EXPECT_NE(text.find("uplift_rgb_to_spectrum(((" + bound +
                        ") ? node_2_color : float3(0.800f, 0.800f, 0.800f)), ctx.wavelengths) * (lobe_0_weight);\n"),
              std::string::npos)
        << text;
    // The roughness reads the diffuse node's slot (scalars[0]).
    EXPECT_NE(text.find("payload.lobes[idx].roughness = float2(" + scalar_read(0, "0.000f") + ", " +
                        scalar_read(0, "0.000f") + ");\n"),
              std::string::npos);
    // Byte-identical for equal graphs.
    EXPECT_EQ(text, emit(g, 2));
}

TEST(MaterialIR_Assembly, TextureIndexBelowZeroNeverReadsTheTextureTable) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle tex = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    const Node_Handle bump = add(g, nodes::BLENDER_BUMP_SCHEMA);
    const Node_Handle gamma = add(g, nodes::BLENDER_GAMMA_SCHEMA);
    value(g, tex, "texture_index") = nodes::socket_value_int(-1);
    link(g, tex, "color", gamma, "color");
    link(g, tex, "alpha", bump, "height");
    // Literal form: -1 reads white and leaves the input its own value, 5000
    // is clamped to the table.
    Compilation literal(g, false);
    // With literals the sign of the index is known while compiling, so the linked input falls back
    // to gamma's own colour with no test in the text. The texture's line is still emitted, as
    // plain white.
    EXPECT_EQ(material_ir::resolve_color_expr(&g, gamma, "color", &literal.ctx), "float3(1.000f, 1.000f, 1.000f)");
    EXPECT_EQ(literal.lines[0], "    float4 node_0_tex = float4(1.0f);\n");
    // The same reasoning for the bump: a height texture with a literal index of -1 leaves no call
    // at all, just the unchanged normal.
    EXPECT_EQ(material_ir::emit_blender_bump(&literal.ctx, &g, bump, "normal"), "ctx.normal");
    value(g, tex, "texture_index") = nodes::socket_value_int(5000);
    // A new Compilation starts with empty lines and caches, so lines[0] is the text for 5000 and
    // not the one already emitted for -1.
    Compilation big(g, false);
    material_ir::resolve_color_expr(&g, gamma, "color", &big.ctx);
    EXPECT_EQ(big.lines[0],
              "    float4 node_0_tex = sample_scene_texture(1023, (float3(ctx.uv, 0.0f)).xy, ctx.textures_buffer_addr, "
              "ResourceDescriptorHeap);\n");
    EXPECT_NE(material_ir::emit_blender_bump(&big.ctx, &g, bump, "normal").find("apply_texture_bump_map(ctx, 1023, "),
              std::string::npos);
    // Run-time form: the bump keeps its normal for a negative index.
    Compilation rt(g);
    // With uniforms the stored 5000 is written unclamped as the fallback and the clamp moves into
    // the generated text, where it yields 1023. The sign test has to be there too, because the
    // uniform block may hold a different index than the graph did.
    EXPECT_EQ(material_ir::emit_blender_bump(&rt.ctx, &g, bump, "normal"),
              "(((" + int_read(0, 5000) + ") < 0) ? (ctx.normal) : apply_texture_bump_map(ctx, uint(clamp(" +
                  int_read(0, 5000) + ", 0, 1023)), (float3(ctx.uv, 0.0f)).xy, " + scalar_read(0, "1.000f") + ", " +
                  scalar_read(1, "0.100f") + ", ctx.normal, ctx.textures_buffer_addr, ResourceDescriptorHeap))");
    EXPECT_TRUE(rt.lines.empty()) << "the texture node itself is not emitted";
}

TEST(MaterialIR_Assembly, OpacityComesBeforeTheShadowReturnAndEmission) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle out = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle pbr = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    value(g, pbr, "geometry_opacity") = nodes::socket_value_float(0.5f);
    link(g, pbr, "surface", out, "surface");
    const std::string text = emit(g);
    // An opacity other than a constant 1 rules out the one-line shadow return. A shadow query
    // needs the computed opacity, so that is written first, then comes a bare return, and emission
    // follows because the query has no use for it.
    EXPECT_EQ(text.find("{ payload.opacity = 1.0f; return; }"), std::string::npos);
    const size_t opacity = text.find("    payload.opacity = clamp(");
    const size_t ret = text.find("    if ((ctx.flags & 2u) != 0u) return;\n");
    const size_t emission = text.find("    payload.emission = uplift_rgb_to_spectrum(");
    ASSERT_NE(opacity, std::string::npos);
    EXPECT_LT(opacity, ret);
    EXPECT_LT(ret, emission);
}

TEST(MaterialIR_Closures, MixOfTwoDiffusesWeightsBothSides) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle mix = add(g, nodes::CORE_CLOSURE_MIX_SCHEMA);
    const Node_Handle a = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    const Node_Handle b = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    link(g, a, "bsdf", mix, "closure_a");
    link(g, b, "bsdf", mix, "closure_b");
    Collected c(g, mix);
    ASSERT_EQ(c.c.lobes.size(), 2u);
    // The mix is node 0, so its factor takes scalars[0]. Side A gets 1 - f and side B gets f, with
    // f clamped to 0..1; at the default 0.5 each side has half of the incoming weight.
    const std::string f = scalar_read(0, "0.500f");
    EXPECT_EQ(c.c.lobes[0].weight, "((1.0f) * (1.0f - clamp(" + f + ", 0.0f, 1.0f)))");
    EXPECT_EQ(c.c.lobes[1].weight, "((1.0f) * clamp(" + f + ", 0.0f, 1.0f))");
    EXPECT_EQ(c.c.lobes[0].sample_weight, c.c.lobes[0].weight);
    EXPECT_EQ(c.c.lobes[0].color, vector_read(0, "float3(0.800f, 0.800f, 0.800f)"));
}

TEST(MaterialIR_Closures, ClearDielectricsBecomeOpacity) {
    struct Case {
        const char* name;
        bool dielectric_first;  // the clear dielectric on the mix's A side
        bool through_add;       // add(dielectric, diffuse) instead of a mix
        const char* opacity;    // %s: the factor's uniform read
    };
    // A dielectric with ior 1 and roughness 0 neither bends nor scatters light, so it is expressed
    // as a hole in the surface and not as a lobe. The opacity is the other side's share: with the
    // clear side on A, which has weight 1 - f, it is f, and with it on B it is 1 - f. The diffuse
    // then keeps the full weight "1.0f", as scaling it too would count the factor twice. An add
    // has no factor, and its opacity is 0.
    const Case cases[] = {
        {"mix, dielectric on A", true, false, "clamp(%s, 0.0f, 1.0f)"},
        {"mix, dielectric on B", false, false, "(1.0f - clamp(%s, 0.0f, 1.0f))"},
        {"add", true, true, "0.0f"},
    };
    for (const Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle top = add(g, k.through_add ? nodes::CORE_CLOSURE_ADD_SCHEMA : nodes::CORE_CLOSURE_MIX_SCHEMA);
        const Node_Handle clear = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
        value(g, clear, "ior") = nodes::socket_value_float(1.0f);
        value(g, clear, "roughness") = nodes::socket_value_float(0.0f);
        const Node_Handle diffuse = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        link(g, k.dielectric_first ? clear : diffuse, "bsdf", top, "closure_a");
        link(g, k.dielectric_first ? diffuse : clear, "bsdf", top, "closure_b");
        Collected c(g, top);
        ASSERT_EQ(c.types(), std::vector<Lobe_Type>{Lobe_Type::Diffuse_EON}) << k.name;
        EXPECT_EQ(c.c.lobes[0].weight, "1.0f") << k.name;
        // The add case has no %s in its text, so it is taken as it stands; the mix cases get the
        // read of the mix's factor filled in.
        const std::string expected = k.through_add ? std::string(k.opacity) : common::format(k.opacity, scalar_read(0, "0.500f"));
        EXPECT_EQ(c.c.emission.opacity, expected) << k.name;
    }
    // A lone clear dielectric: no lobe, fully cut out.
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle clear = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
    value(g, clear, "ior") = nodes::socket_value_float(1.0f);
    value(g, clear, "roughness") = nodes::socket_value_float(0.0f);
    Collected c(g, clear);
    // No lobes remain here, but the opacity of 0 still records that the surface is cut out, which
    // sets this apart from a graph with nothing in it.
    EXPECT_TRUE(c.c.lobes.empty());
    EXPECT_EQ(c.c.emission.opacity, "0.0f");
}

TEST(MaterialIR_Closures, LeafLobesCarryTheirConstantsAndExpressions) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle glass = add(g, nodes::CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA);
    value(g, glass, "ior") = nodes::socket_value_float(7.0f);  // out of range: 1.5
    const Node_Handle film = add(g, nodes::CORE_CLOSURE_THIN_FILM_SCHEMA);
    const Node_Handle metal = add(g, nodes::CORE_CLOSURE_CONDUCTOR_SCHEMA);
    value(g, metal, "f82_tint") = nodes::socket_value_floats(0.25f, 0.5f, 0.75f);
    {
        Collected c(g, glass);
        ASSERT_EQ(c.c.lobes.size(), 1u);
        const Lobe_Desc& l = c.c.lobes[0];
        EXPECT_EQ(l.type, Lobe_Type::Microfacet_Transmission);
        // An ior of 7 is replaced by 1.5, not pulled to the nearest end of the accepted range.
        EXPECT_FLOAT_EQ(l.ior, 1.5f);
        // The constant and the text are separate answers: `flags` follows the values stored in the
        // graph, while `flags_expr` lets the uniform block turn dispersion on later without
        // compiling again.
        EXPECT_EQ(l.flags, 0) << "static dispersion 0";
        EXPECT_NE(l.flags_expr.find("uint8_t((("), std::string::npos) << "run time still decides";
        EXPECT_FLOAT_EQ(l.extra_data[1], 20.0f);
    }
    {
        Collected c(g, film);
        const Lobe_Desc& l = c.c.lobes[0];
        EXPECT_EQ(l.type, Lobe_Type::Thin_Film);
        EXPECT_EQ(l.color, "float3(1.0f, 1.0f, 1.0f)");
        EXPECT_EQ(l.roughness, "float2(0.05f, 0.05f)");
        EXPECT_FLOAT_EQ(l.extra_data[0], 500.0f);
        EXPECT_FLOAT_EQ(l.extra_data[1], 1.4f);
        EXPECT_FLOAT_EQ(l.extra_data[2], 1.5f);
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // prefix shows the incoming weight multiplied by a further factor that the thin film
        // brings itself.
        EXPECT_EQ(l.weight.rfind("((1.0f) * (", 0), 0u);
    }
    {
        Collected c(g, metal);
        const Lobe_Desc& l = c.c.lobes[0];
        EXPECT_EQ(l.type, Lobe_Type::Conductor_F82);
        // Slot 2 holds the third component of the tint, 0.75. The constant is kept next to a
        // float4 expression that carries the run-time values.
        EXPECT_FLOAT_EQ(l.extra_data[2], 0.75f);
        EXPECT_EQ(l.extra_data_expr.rfind("float4(", 0), 0u);
    }
}

TEST(MaterialIR_Closures, NinthLeafIsDroppedAndLaterEmissionReplacesEarlier) {
    Node_Graph g = nodes::graph_create(nullptr);
    // A left-leaning chain of adds: add(add(...(d0, d1)..., d8), emission)
    Node_Handle top = add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    // With the first diffuse there are nine leaves, numbered 0 to 8. Odd ones are diffuse and even
    // ones from 2 on are fuzz, so leaf 7 is diffuse and leaf 8 is fuzz. Eight are kept, and the
    // type of the last one tells whether leaf 8 was dropped or had replaced leaf 7.
    for (int i = 1; i < 9; ++i) {
        const Node_Handle a = add(g, nodes::CORE_CLOSURE_ADD_SCHEMA);
        const Node_Handle leaf = add(g, i % 2 ? nodes::CORE_CLOSURE_DIFFUSE_SCHEMA : nodes::CORE_CLOSURE_FUZZ_SCHEMA);
        // `top` is a diffuse in the first round and an add from then on, so the name of its output
        // changes.
        link(g, top, first_output(g, top), a, "closure_a");
        link(g, leaf, first_output(g, leaf), a, "closure_b");
        top = a;
    }
    Collected nine(g, top);
    EXPECT_EQ(nine.c.lobes.size(), 8u);
    EXPECT_EQ(nine.c.lobes.back().type, Lobe_Type::Diffuse_EON) << "leaf 7 is the last kept";

    Node_Graph e = nodes::graph_create(nullptr);
    const Node_Handle sum = add(e, nodes::CORE_CLOSURE_ADD_SCHEMA);
    const Node_Handle e1 = add(e, nodes::CORE_CLOSURE_EMISSION_SCHEMA);
    const Node_Handle e2 = add(e, nodes::CORE_CLOSURE_EMISSION_SCHEMA);
    value(e, e2, "color") = nodes::socket_value_floats(0, 1, 0);
    link(e, e1, "closure", sum, "closure_a");
    link(e, e2, "closure", sum, "closure_b");
    Collected c(e, sum);
    // Slot 1 belongs to e2, as e1 has taken slot 0 of both the vectors and the scalars. Colour and
    // strength both come from e2 alone, so two emissions are not summed.
    EXPECT_EQ(c.c.emission.color, vector_read(1, "float3(0.000f, 1.000f, 0.000f)"));
    EXPECT_EQ(c.c.emission.strength, "((1.0f) * (" + scalar_read(1, "1.000f") + "))");
}

// The layered surface's lobes for one setting of its inputs.
struct Pbr_Case {
    const char* name;
    std::function<void(Node_Graph&, Node_Handle)> setup;
    std::vector<Lobe_Type> lobes;
    bool opacity;
};

TEST(MaterialIR_OpenPbr, PresenceOfLobesFollowsTheLayerWeights) {
    using L = Lobe_Type;
    // `id` is captured as a pointer and the function runs later, so the text must outlive the
    // table; the string literals used here do.
    auto set = [](const char* id, float v) {
        return [id, v](Node_Graph& g, Node_Handle n) { value(g, n, id) = nodes::socket_value_float(v); };
    };
    // A link makes the input's value unknown while compiling, so lobes that a constant would rule
    // out have to stay.
    auto linked = [](const char* id) {
        return [id](Node_Graph& g, Node_Handle n) {
            const Node_Handle k = add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA);
            link(g, k, "value", n, id);
        };
    };
    // A lobe is left out when the stored weights already rule it out. Transmission at a constant 1
    // removes reflection and diffuse, but linked it keeps all three, since the run-time weight may
    // take any value. Metalness 0.5 adds the conductor beside the others. With base weight 0 and
    // metalness 1 both the conductor and the diffuse go, and reflection alone is left. The order
    // within each list is the order in which the lobes are written, from fuzz down to diffuse.
    const Pbr_Case cases[] = {
        {"defaults", [](Node_Graph&, Node_Handle) {}, {L::Microfacet_Reflection, L::Diffuse_EON}, false},
        {"transmission 1", set("transmission_weight", 1.0f), {L::Microfacet_Transmission}, false},
        {"transmission linked", linked("transmission_weight"),
         {L::Microfacet_Reflection, L::Microfacet_Transmission, L::Diffuse_EON}, false},
        {"metalness 0.5", set("base_metalness", 0.5f), {L::Conductor_F82, L::Microfacet_Reflection, L::Diffuse_EON}, false},
        {"base weight 0, metal 1",
         [](Node_Graph& g, Node_Handle n) {
             value(g, n, "base_weight") = nodes::socket_value_float(0.0f);
             value(g, n, "base_metalness") = nodes::socket_value_float(1.0f);
         },
         {L::Microfacet_Reflection}, false},
        {"opacity 0.5", set("geometry_opacity", 0.5f), {L::Microfacet_Reflection, L::Diffuse_EON}, true},
        {"opacity linked", linked("geometry_opacity"), {L::Microfacet_Reflection, L::Diffuse_EON}, true},
        {"all layers",
         [](Node_Graph& g, Node_Handle n) {
             for (const char* id : {"fuzz_weight", "coat_weight", "thin_film_weight", "base_metalness"})
                 value(g, n, id) = nodes::socket_value_float(0.5f);
             value(g, n, "transmission_weight") = nodes::socket_value_float(0.5f);
         },
         {L::Fuzz_LTC, L::Coat, L::Thin_Film, L::Conductor_F82, L::Microfacet_Reflection, L::Microfacet_Transmission,
          L::Diffuse_EON},
         false},
    };
    for (const Pbr_Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle pbr = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
        k.setup(g, pbr);
        Collected c(g, pbr);
        EXPECT_EQ(c.types(), k.lobes) << k.name;
        // An empty opacity text means the surface is opaque. A constant 0.5 and a linked input
        // both produce a text.
        EXPECT_EQ(!c.c.emission.opacity.empty(), k.opacity) << k.name;
        // The emission strength is written for each setting here, the defaults included, so
        // whether a surface glows is left to run time.
        EXPECT_EQ(c.c.emission.strength.rfind("((1.0f) * (", 0), 0u) << k.name;
    }
}

TEST(MaterialIR_OpenPbr, WeightsFlagsAndTheLobeCap) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle pbr = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    value(g, pbr, "base_metalness") = nodes::socket_value_float(0.5f);
    value(g, pbr, "transmission_weight") = nodes::socket_value_float(0.5f);
    value(g, pbr, "geometry_thin_walled") = nodes::socket_value_bool(true);
    Collected c(g, pbr);
    // Fatal because the checks below index up to lobe 3. The order is conductor, reflection,
    // transmission, diffuse.
    ASSERT_EQ(c.c.lobes.size(), 4u);
    // Resolves the metalness text apart from the collected lobes. Slots follow from the graph, so
    // a second Compilation gives the same text, which can then be searched for in the weights.
    Compilation fresh(g);
    const std::string M = material_ir::resolve_float_expr(&g, pbr, "base_metalness", &fresh.ctx);
    EXPECT_NE(c.c.lobes[1].weight.find("(1.0f - (" + M + "))"), std::string::npos) << "specular";
    EXPECT_NE(c.c.lobes[3].weight.find("(1.0f - (" + M + "))"), std::string::npos) << "diffuse";
    const Lobe_Desc& t = c.c.lobes[2];
    EXPECT_EQ(t.type, Lobe_Type::Microfacet_Transmission);
    // Thin-walled alone gives the value 2. The run-time text below chooses between 2 and 0 for the
    // same property.
    EXPECT_EQ(t.flags, 2) << "thin-walled, no static dispersion";
    EXPECT_NE(t.flags_expr.find(" ? 2 : 0))"), std::string::npos);
    EXPECT_FLOAT_EQ(t.extra_data[3], 1.0f);
    EXPECT_NE(c.c.lobes[3].color.find("mix("), std::string::npos) << "subsurface mixed in at run time";

    // Six lobes already present: fuzz and coat fit, diffuse does not.
    Node_Graph h = nodes::graph_create(nullptr);
    // One diffuse here and five more in the loop make the six lobes that are collected first,
    // through closure_a of the final add.
    Node_Handle top = add(h, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    for (int i = 1; i < 6; ++i) {
        const Node_Handle a = add(h, nodes::CORE_CLOSURE_ADD_SCHEMA);
        const Node_Handle leaf = add(h, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
        link(h, top, first_output(h, top), a, "closure_a");
        link(h, leaf, "bsdf", a, "closure_b");
        top = a;
    }
    const Node_Handle sum = add(h, nodes::CORE_CLOSURE_ADD_SCHEMA);
    const Node_Handle p = add(h, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    value(h, p, "fuzz_weight") = nodes::socket_value_float(1.0f);
    value(h, p, "coat_weight") = nodes::socket_value_float(1.0f);
    value(h, p, "specular_weight") = nodes::socket_value_float(0.0f);
    link(h, top, "closure", sum, "closure_a");
    link(h, p, "surface", sum, "closure_b");
    Collected d(h, sum);
    // Six plus fuzz and coat reaches the limit of eight. It is the same limit that drops the ninth
    // leaf in the closure test, met here partway through the lobes of a single node, so the ones
    // already added from that node stay.
    ASSERT_EQ(d.c.lobes.size(), 8u);
    EXPECT_EQ(d.c.lobes[6].type, Lobe_Type::Fuzz_LTC);
    EXPECT_EQ(d.c.lobes[7].type, Lobe_Type::Coat);
}

// The defaults matter to the merge tests: "ctx.normal" is the plain shading normal that yields to
// the other lobe's, and the weight and sample weight start out as the same text.
Lobe_Desc lobe(Lobe_Type type, std::string weight, std::string roughness = "float2(0.5f, 0.5f)") {
    Lobe_Desc l;
    l.type = type;
    l.weight = weight;
    l.sample_weight = weight;
    l.color = "float3(1.0f)";
    l.roughness = roughness;
    l.normal = "ctx.normal";
    return l;
}

TEST(MaterialIR_Merge, MoreThanFourLobesMergeByType) {
    using L = Lobe_Type;
    struct Case {
        const char* name;
        std::vector<L> in;
        std::vector<L> out;
        const char* first_weight;  // of lobe 0 after merging
    };
    // Merging starts above four lobes and joins two of equal type at a time. Six diffuse lobes
    // need two merges, and both go into lobe 0, hence the nested sum of w0, w1 and w2. With three
    // conductors and two coats the coats are joined, although a pair of conductors comes earlier
    // in the list; conductors are joined when there is nothing else, as in the case of five. Seven
    // different types have no pair, so all seven stay even though that is more than four.
    const Case cases[] = {
        {"five diffuse", {L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON},
         {L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON}, "((w0) + (w1))"},
        {"six diffuse",
         {L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON},
         {L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON, L::Diffuse_EON}, "((((w0) + (w1))) + (w2))"},
        {"three conductors, two coats",
         {L::Conductor_F82, L::Coat, L::Conductor_F82, L::Coat, L::Conductor_F82},
         {L::Conductor_F82, L::Coat, L::Conductor_F82, L::Conductor_F82}, "w0"},
        {"five conductors",
         {L::Conductor_F82, L::Conductor_F82, L::Conductor_F82, L::Conductor_F82, L::Conductor_F82},
         {L::Conductor_F82, L::Conductor_F82, L::Conductor_F82, L::Conductor_F82}, "((w0) + (w1))"},
        {"seven types",
         {L::Fuzz_LTC, L::Coat, L::Thin_Film, L::Conductor_F82, L::Microfacet_Reflection, L::Microfacet_Transmission,
          L::Diffuse_EON},
         {L::Fuzz_LTC, L::Coat, L::Thin_Film, L::Conductor_F82, L::Microfacet_Reflection, L::Microfacet_Transmission,
          L::Diffuse_EON},
         "w0"},
    };
    for (const Case& k : cases) {
        std::vector<Lobe_Desc> lobes;
        // The weight texts carry the input position, so the result shows which lobes were joined
        // and in what order.
        for (size_t i = 0; i < k.in.size(); ++i) lobes.push_back(lobe(k.in[i], "w" + std::to_string(i)));
        material_ir::merge_lobes(&lobes);
        std::vector<L> types;
        for (const Lobe_Desc& l : lobes) types.push_back(l.type);
        EXPECT_EQ(types, k.out) << k.name;
        EXPECT_EQ(lobes[0].weight, k.first_weight) << k.name;
        EXPECT_EQ(lobes[0].sample_weight, lobes[0].weight) << k.name;
    }
    // Five diffuse: lobes 2, 3 and 4 follow unchanged.
    std::vector<Lobe_Desc> five;
    for (int i = 0; i < 5; ++i) five.push_back(lobe(L::Diffuse_EON, "w" + std::to_string(i)));
    material_ir::merge_lobes(&five);
    EXPECT_EQ(five[1].weight, "w2");
    EXPECT_EQ(five[3].weight, "w4");
}

TEST(MaterialIR_Merge, MergedTextsBlendByTheSecondLobesShare) {
    // The second lobe's share of the total weight: for a = 1 and b = 3 it is 3 / 4 = 0.75, so the
    // merged colour leans towards the second lobe. With both weights at 0 the 1e-5 floor avoids a
    // division by zero and the share is 0, which keeps the first lobe's colour.
    const std::string t = "clamp((b) / max(((a) + (b)), 1e-5f), 0.0f, 1.0f)";
    struct Case {
        Lobe_Type type;
        const char* roughness;  // expected merged roughness
    };
    // Reflection and conductor lobes keep both roughness values side by side, the first lobe's in
    // x and the second's in y. A coat blends the two by the same share as the colour.
    const Case cases[] = {
        {Lobe_Type::Microfacet_Reflection, "float2((ra).x, (rb).x)"},
        {Lobe_Type::Conductor_F82, "float2((ra).x, (rb).x)"},
        {Lobe_Type::Coat, "mix(ra, rb, clamp((b) / max(((a) + (b)), 1e-5f), 0.0f, 1.0f))"},
    };
    for (const Case& k : cases) {
        std::vector<Lobe_Desc> lobes;
        // Five lobes are one more than the limit, so exactly one merge happens. The first two are
        // then replaced by lobes with texts of their own, so that each part of the result can be
        // traced to its source.
        for (int i = 0; i < 5; ++i) lobes.push_back(lobe(k.type, "x", "r"));
        lobes[0] = lobe(k.type, "a", "ra");
        lobes[1] = lobe(k.type, "b", "rb");
        lobes[1].color = "c1";
        lobes[1].normal = "n1";
        // Only the second lobe has an expression for its extra data, so there is nothing to blend
        // it with and it is taken over whole.
        lobes[1].extra_data_expr = "e1";
        material_ir::merge_lobes(&lobes);
        EXPECT_EQ(lobes[0].roughness, k.roughness);
        EXPECT_EQ(lobes[0].color, "mix(float3(1.0f), c1, " + t + ")");
        EXPECT_EQ(lobes[0].normal, "n1") << "the shading normal gives way";
        EXPECT_EQ(lobes[0].extra_data_expr, "e1");
    }
}

TEST(MaterialIR_Assembly, SampleWeightOwnTextIsWrittenAsItStands) {
    // Seven lobes of seven types: all written, numbered in order.
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle out = add(g, nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle pbr = add(g, nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    for (const char* id : {"fuzz_weight", "coat_weight", "thin_film_weight", "base_metalness", "transmission_weight"})
        value(g, pbr, id) = nodes::socket_value_float(0.5f);
    link(g, pbr, "surface", out, "surface");
    const std::string text = emit(g);
    // Numbering starts at 0, so seven lobes end at 6. The payload has room for four, but the
    // blocks are all written out: which four are stored is settled at run time, by the weight test
    // and the count test at the head of a block.
    EXPECT_NE(text.find("    // Lobe 6\n"), std::string::npos);
    EXPECT_EQ(text.find("    // Lobe 7\n"), std::string::npos);
    // The sample weight has the same text as the weight, so the variable already declared for the
    // weight is used again and the long expression is not repeated.
    EXPECT_NE(text.find("payload.lobes[idx].sample_weight = (lobe_6_weight);"), std::string::npos);
    EXPECT_NE(text.find("payload.lobes[idx].ior = clamp("), std::string::npos);
}

TEST(MaterialIR_Values, BlendRampAndCurveChoicesAreCompiledIn) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
    // 40 is past the known blend modes and falls back to the plain mix. The mode picks the
    // function's name while compiling, so it follows the value stored in the graph even though
    // this Compilation reads other inputs from uniforms.
    value(g, mix, "blend_type") = nodes::socket_value_int(40);
    Compilation c(g);
    const std::string m = material_ir::emit_core_mix_color(&c.ctx, &g, mix, "result");
    EXPECT_NE(m.find("blend_color_mix(float4("), std::string::npos);
    value(g, mix, "blend_type") = nodes::socket_value_int(8);
    EXPECT_NE(material_ir::emit_core_mix_color(&c.ctx, &g, mix, "result").find("blend_color_overlay("),
              std::string::npos);
    EXPECT_STREQ(material_ir::BLEND_MODE_FUNCS[18], "blend_color_value");

    // Ramps: a stop count of 40 keeps the 32 stops the editor allows; without
    // a count, the existing stops; without stops, two black ones at 0.
    struct Ramp_Case {
        int stop_count;  // -1: input removed
        int elements;    // pos_/col_ pairs present
        int expected;
    };
    // The rows in turn: 40 is cut to 32; 12 is used as it is; a count of 0 is treated like no
    // count, so the three stops present decide; and with neither count nor stops the ramp gets
    // two.
    const Ramp_Case ramps[] = {{40, 32, 32}, {12, 12, 12}, {0, 3, 3}, {-1, 0, 2}};
    for (const Ramp_Case& k : ramps) {
        Node_Graph r = nodes::graph_create(nullptr);
        const Node_Handle n = nodes::node_create(&r, nodes::node_type_id("blender", "color_ramp"));
        nodes::node_add_input(&r, n, nodes::Socket_Type::Float, "fac", nodes::socket_value_float(0.5f));
        if (k.stop_count >= 0)
            nodes::node_add_input(&r, n, nodes::Socket_Type::Int, "stop_count", nodes::socket_value_int(k.stop_count));
        for (int i = 0; i < k.elements; ++i) {
            // The formatted name is a temporary, so its text is first copied into storage owned by
            // the graph, where it lives as long as the socket that uses it.
            nodes::node_add_input(&r, n, nodes::Socket_Type::Float, nodes::graph_alloc_string(&r, common::format("pos_%d", i)),
                                  nodes::socket_value_float(float(i) / 40.0f));
            nodes::node_add_input(&r, n, nodes::Socket_Type::Color_RGB,
                                  nodes::graph_alloc_string(&r, common::format("col_%d", i)),
                                  nodes::socket_value_floats(1, 0, 0));
        }
        Compilation rc(r, false);
        const std::string call = material_ir::resolve_color_ramp_call(&rc.ctx, &r, n);
        // The number of stops is the last argument of the call. It has to agree with the length of
        // the list in front of it, which the loop below checks by counting "float4(", written once
        // for each stop.
        EXPECT_TRUE(call.ends_with(common::format(", %d)", k.expected))) << call;
        size_t stops = 0;
        for (size_t p = call.find("float4("); p != std::string::npos; p = call.find("float4(", p + 1)) ++stops;
        EXPECT_EQ(stops, size_t(k.expected));
        if (k.elements == 0) EXPECT_NE(call.find("float4(0.000f, 0.000f, 0.000f, 1.000f)"), std::string::npos);
    }

    // Curves: counts below 3 become 2, above 16 become 16; missing points
    // lie on the diagonal.
    Node_Graph cv = nodes::graph_create(nullptr);
    const Node_Handle curve = nodes::node_create(&cv, nodes::node_type_id("blender", "rgb_curve"));
    nodes::node_add_input(&cv, curve, nodes::Socket_Type::Int, "r_count", nodes::socket_value_int(1));
    nodes::node_add_input(&cv, curve, nodes::Socket_Type::Int, "g_count", nodes::socket_value_int(3));
    nodes::node_add_input(&cv, curve, nodes::Socket_Type::Vector2, "g_pt_0", nodes::socket_value_floats(0.0f, 0.25f));
    nodes::node_add_input(&cv, curve, nodes::Socket_Type::Int, "b_count", nodes::socket_value_int(20));
    Compilation cc(cv, false);
    const std::string call = material_ir::resolve_rgb_curve_call(&cc.ctx, &cv, curve);
    // The four counts in order: red asks for 1 and gets 2, green keeps 3, blue asks for 20 and
    // gets 16, and the last curve has no count input and gets 2.
    EXPECT_NE(call.find(", 2, 3, 16, 2, "), std::string::npos) << call;
    // Point 0 is the one stored above, (0, 0.25). Points 1 and 2 are missing and are placed at i /
    // (count - 1) on both axes, which gives 1/2 and 2/2.
    EXPECT_NE(call.find("((float2[]){float2(0.000f, 0.250f), float2(0.500f, 0.500f), float2(1.000f, 1.000f)})"),
              std::string::npos)
        << "missing points lie on the diagonal";
}

TEST(MaterialIR_Values, ContextReadersAndOutputsByName) {
    Node_Graph g = nodes::graph_create(nullptr);
    const Node_Handle geo = add(g, nodes::BLENDER_GEOMETRY_SCHEMA);
    const Node_Handle sep = add(g, nodes::MTLX_SEPARATE3_COLOR3_SCHEMA);
    const Node_Handle ior = add(g, nodes::MTLX_ARTISTIC_IOR_SCHEMA);
    const Node_Handle attr = add(g, nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    Compilation c(g);
    struct Case {
        material_ir::Node_Emit_Proc emit;
        Node_Handle node;
        const char* output;
        std::string expected;
    };
    // All rows share one graph, so slots run on across nodes: the separate node's input is
    // vectors[0], and the two inputs of the artistic ior node are vectors[1] and vectors[2]. The
    // separate node accepts "outy" as well as "x" as output names, for green and red. The
    // attribute outputs are constants, and pointiness is a fixed 0.5.
    const Case cases[] = {
        {material_ir::emit_blender_geometry, geo, "tangent", "float3(ctx.tangent.xyz)"},
        {material_ir::emit_blender_geometry, geo, "backfacing", "(((ctx.flags & 1u) != 0u) ? 1.0f : 0.0f)"},
        {material_ir::emit_blender_geometry, geo, "pointiness", "0.5f"},
        {material_ir::emit_mtlx_separate3_color3, sep, "outy", "((" + vector_read(0, "float3(0.000f, 0.000f, 0.000f)") + ").g)"},
        {material_ir::emit_mtlx_separate3_color3, sep, "x", "((" + vector_read(0, "float3(0.000f, 0.000f, 0.000f)") + ").r)"},
        {material_ir::emit_mtlx_artistic_ior, ior, "ior", vector_read(1, "float3(0.900f, 0.900f, 0.900f)")},
        {material_ir::emit_mtlx_artistic_ior, ior, "extinction", vector_read(2, "float3(1.000f, 1.000f, 1.000f)")},
        {material_ir::emit_lumarek_attribute, attr, "alpha", "1.0f"},
        {material_ir::emit_lumarek_attribute, attr, "color", "float3(0.0f)"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.emit(&c.ctx, &g, k.node, k.output), k.expected) << k.output;
}

TEST(MaterialIR_Dump, ThreeFormsByVerbosity) {
    // Holds one lobe type assignment and two texture calls, which are the "1 active lobes" and "2
    // texture lookups" expected below: the numbers are counted in the text itself. The \r\n is
    // there to show that the longest form passes the text on unchanged.
    const std::string text = "a\r\n    payload.lobes[idx].type = X;\nsample_scene_texture(\nsample_scene_texture(";
    EXPECT_EQ(material_ir::msl_shader_dump_text(2, "Wood", "evaluate_material_2", text, logging::Verbosity::Milestone),
              common::format("[Material shader: Material 2 (Wood) - evaluate_material_2 | %u bytes]\n", text.size()));
    EXPECT_EQ(material_ir::msl_shader_dump_text(2, "Wood", "evaluate_material_2", text, logging::Verbosity::Overview),
              common::format("[Material shader: Material 2 (Wood) - evaluate_material_2 | %u bytes | 1 active lobes | 2 "
                             "texture lookups]\n",
                             text.size()));
    // The longest form frames the title and the text with bars of 80 characters, and adds a line
    // break after the text whether or not it ends in one.
    const std::string bar(80, '=');
    EXPECT_EQ(material_ir::msl_shader_dump_text(2, "Wood", "evaluate_material_2", text, logging::Verbosity::Topology),
              bar + "\n=== Material 2 (Wood) - evaluate_material_2 ===\n" + bar + "\n" + text + "\n" + bar + "\n");
}

}  // namespace

namespace {

TEST(MaterialIR_Values, OutputsTheCatalogueDoesNotListReadAsTheirStoredValue) {
    // Hand-made outputs on a math node, of types and names its emitter does
    // not write: each reader gets text of its own kind.
    struct Case {
        nodes::Socket_Type type;
        const char* id;
        nodes::Socket_Value value;
        const char* as_color;
        const char* as_float;
    };
    // A four-component value loses its last component for a colour reader and goes through
    // vector_to_value for a float reader. Booleans and ints are converted to float, and a colour
    // becomes its luminance. Strings and the type number 14 have no numeric reading and give zero;
    // the stored 5 of the latter is ignored, and the quote inside the string does not reach the
    // generated text.
    const Case cases[] = {
        {nodes::Socket_Type::Vector4, "value", nodes::socket_value_floats(1, 2, 3, 4),
         "float3((float4(1.000f, 2.000f, 3.000f, 4.000f)).xyz)", "vector_to_value((float4(1.000f, 2.000f, 3.000f, 4.000f)).xyz)"},
        {nodes::Socket_Type::String, "color", nodes::socket_value_string("x\"y"), "float3(0.0f)", "0.0f"},
        {nodes::Socket_Type(14), "odd", nodes::socket_value_float(5), "float3(0.0f)", "0.0f"},
        {nodes::Socket_Type::Boolean, "flag", nodes::socket_value_bool(true), "float3(float(true))", "float(true)"},
        {nodes::Socket_Type::Int, "count", nodes::socket_value_int(3), "float3(float(3))", "float(3)"},
        {nodes::Socket_Type::Color_RGB, "extra", nodes::socket_value_floats(0.5f, 0.25f, 0), "float3(0.500f, 0.250f, 0.000f)",
         "rgb_to_luminance((float3(0.500f, 0.250f, 0.000f)).rgb)"},
    };
    for (const Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle m = add(g, nodes::CORE_MATH_SCHEMA);
        const nodes::Socket_Handle o = nodes::node_add_output(&g, m, k.type, k.id, k.value);
        const Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);
        const Node_Handle user = add(g, nodes::CORE_MATH_SCHEMA);
        // The same output feeds a colour input and a float input, so one case covers both
        // conversions.
        nodes::link_create(&g, m, o, mix, in(g, mix, "a"));
        nodes::link_create(&g, m, o, user, in(g, user, "value1"));
        Compilation c(g);
        lmk_test::Log_Capture log;
        EXPECT_EQ(material_ir::resolve_color_expr(&g, mix, "a", &c.ctx), k.as_color) << k.id;
        EXPECT_EQ(material_ir::resolve_float_expr(&g, user, "value1", &c.ctx), k.as_float) << k.id;
        EXPECT_NE(log.text().find("is unhandled"), std::string::npos) << k.id;
        // The stored value is written into the reader's expression directly, so the math node gets
        // no line of its own.
        EXPECT_TRUE(c.lines.empty()) << k.id;
    }
}

}  // namespace

namespace {

TEST(MaterialIR_Values, MaterialXOperatorsPlaceTheirInputs) {
    // Literal form (no uniforms), inputs numbered by their value.
    struct Case {
        // A reference, not a copy: the schemas in the table are global objects that outlive it.
        const nodes::Node_Schema& schema;
        std::vector<const char*> inputs;  // set to 1, 2, 3, ... in this order
        std::string expected;
    };
    // Distinct numbers make swapped operands visible. With fg = 1, bg = 2 and mix = 3 the text is
    // mix(2, 1, 3), since MSL's mix returns its first argument at 0 and the background belongs
    // there. Invert is amount - in, 2 - 1 = 1. Contrast is (1 - 3) * 2 + 3 = -1. Remap is 4 + (1 -
    // 2) / (3 - 2) * (5 - 4) = 3, and its divisor becomes 1e-6 when inlow equals inhigh.
    const Case cases[] = {
        {nodes::MTLX_MIX_FLOAT_SCHEMA, {"fg", "bg", "mix"}, "mix(2.000f, 1.000f, 3.000f)"},
        {nodes::MTLX_INVERT_FLOAT_SCHEMA, {"in", "amount"}, "((2.000f) - (1.000f))"},
        {nodes::MTLX_CONTRAST_FLOAT_SCHEMA, {"in", "amount", "pivot"}, "((((1.000f) - (3.000f)) * (2.000f)) + (3.000f))"},
        {nodes::MTLX_REMAP_FLOAT_SCHEMA,
         {"in", "inlow", "inhigh", "outlow", "outhigh"},
         "((4.000f) + (((1.000f) - (2.000f)) / (((3.000f) - (2.000f)) == 0.0f ? 1e-6f : ((3.000f) - (2.000f)))) * "
         "((5.000f) - (4.000f)))"},
        {nodes::MTLX_CLAMP_FLOAT_SCHEMA, {"in", "low", "high"}, "clamp(1.000f, 2.000f, 3.000f)"},
    };
    for (const Case& k : cases) {
        Node_Graph g = nodes::graph_create(nullptr);
        const Node_Handle n = add(g, k.schema);
        for (size_t i = 0; i < k.inputs.size(); ++i) value(g, n, k.inputs[i]) = nodes::socket_value_float(float(i + 1));
        Compilation c(g, false);
        // Finding the emitter through the registry checks that the schema's type id is registered,
        // besides checking the text. The assertion is fatal because the entry is dereferenced
        // next.
        const material_ir::Material_Node_Entry* e = material_ir::registry_find_value_entry(&c.registry, k.schema.type_id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->emit(&c.ctx, &g, n, "out"), k.expected) << k.schema.name;
    }
    // A node without the inputs takes the fallbacks.
    Node_Graph g = nodes::graph_create(nullptr);
    // Created by type id, the node has no sockets, so each input falls back: the input and both
    // lows to 0, both highs to 1. That maps 0..1 onto itself. The colour form guards its divisor
    // component by component with select and treats ranges below 1e-6 as empty, where the float
    // form tests for exactly 0.
    const Node_Handle bare = nodes::node_create(&g, nodes::node_type_id("mtlx", "ND_remap_color3"));
    Compilation c(g, false);
    EXPECT_EQ(material_ir::emit_mtlx_remap_color3(&c.ctx, &g, bare, "out"),
              "((float3(0.0f)) + (((float3(0.0f)) - (float3(0.0f))) / select((float3(1.0f)) - (float3(0.0f)), "
              "float3(1e-6f), abs((float3(1.0f)) - (float3(0.0f))) < 1e-6f)) * ((float3(1.0f)) - (float3(0.0f))))");
}

}  // namespace
