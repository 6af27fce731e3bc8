// Shading networks below the surface: identifiers, connection walks and
// interface values, value conversions, input binders, upstream lowering of
// textures, transforms, primvar readers and MaterialX nodes, texture
// registration, closure trees, and networks that loop back into themselves.

#include <cstring>
#include <filesystem>
#include <fstream>

#include "shade_test_fixture.h"

namespace {

using namespace usd_test;

using Network = Shade_Fixture;

// Time passed to the read-side queries below. USD uses NaN to stand for the default time, so these
// lookups ask for the plain authored value and not for a time sample.
const double NAN_TIME = std::numeric_limits<double>::quiet_NaN();

// Writes one Shader prim as usda text, indented to sit inside a material. The body is pasted in as
// it is, right after info:id: its lines need line breaks between them but none after the last,
// since the closing brace brings its own. An empty body is fine and leaves a blank line.
std::string shader(const std::string& name, const std::string& id, const std::string& body) {
    return "    def Shader \"" + name + "\"\n    {\n        uniform token info:id = \"" + id + "\"\n" + body +
           "\n    }\n";
}

// ---------------------------------------------------------------------------
// Read side.

TEST_F(Network, IdentifiersConnectionsAndInterfaceValues) {
    // User holds one input for each kind of connection: straight to a shader output, through the
    // material's interface, to an input of another shader, into a two-input loop, and two that
    // have both a value of their own and a connection. The first three shaders each offer more
    // than one source for an identifier, or an unusable one.
    stage_from(
        "def Material \"M\"\n{\n"
        "    color3f inputs:tint = (0.25, 0.5, 0.75)\n"
        "    color3f inputs:fromTex.connect = </M/Tex.outputs:rgb>\n"
        "    float inputs:loopA.connect = </M.inputs:loopB>\n"
        "    float inputs:loopB.connect = </M.inputs:loopA>\n"
        "    def Shader \"Both\"\n    {\n        uniform token info:id = \"ND_mix_bsdf\"\n"
        "        uniform token info:mdl:sourceAsset:subIdentifier = \"OmniPBR\"\n    }\n"
        "    def Shader \"Blocked\"\n    {\n        uniform token info:id = None\n"
        "        uniform token info:mdl:sourceAsset:subIdentifier = \"OmniGlass\"\n    }\n"
        "    def Shader \"Number\"\n    {\n        uniform float info:id = 3\n"
        "        uniform asset info:mdl:sourceAsset = @Foo.mdl@\n    }\n"
        "    def Shader \"Tex\"\n    {\n        uniform token info:id = \"UsdUVTexture\"\n        float3 outputs:rgb\n    }\n"
        "    def Shader \"User\"\n    {\n        uniform token info:id = \"UsdPreviewSurface\"\n"
        "        color3f inputs:a.connect = </M/Tex.outputs:rgb>\n"
        "        color3f inputs:b.connect = </M.inputs:fromTex>\n"
        "        color3f inputs:c.connect = </M/Tex.inputs:x>\n"
        "        float inputs:d.connect = </M.inputs:loopA>\n"
        "        color3f inputs:e = (1, 1, 1)\n        color3f inputs:e.connect = </M.inputs:tint>\n"
        "        color3f inputs:f = (0, 1, 0)\n        color3f inputs:f.connect = </M/Tex.outputs:rgb>\n"
        "    }\n}\n");
    std::pmr::memory_resource* a = std::pmr::get_default_resource();
    struct Id_Case {
        const char* prim;
        const char* id;
    };
    // An authored info:id wins over the MDL sub-identifier. If it is blocked with None the
    // sub-identifier is used, and if it has the wrong type (a float here) the search goes on to
    // the source asset's path. A prim with none of these, such as the material itself, gives an
    // empty string and not an error.
    for (const Id_Case& c : {Id_Case{"/M/Both", "ND_mix_bsdf"}, Id_Case{"/M/Blocked", "OmniGlass"},
                             Id_Case{"/M/Number", "Foo.mdl"}, Id_Case{"/M", ""}})
        EXPECT_EQ(std::string(usd::_shade_get_shader_id(&stage, path(c.prim), NAN_TIME, a)), c.id) << c.prim;
    // Short names and names with the ND_ prefix are both accepted, but not for every closure:
    // "ND_mix_bsdf" counts and "mix_bsdf" does not.
    for (const char* id : {"layer", "surface", "ND_mix_bsdf", "uniform_edf"})
        EXPECT_TRUE(usd::_shade_is_closure_shader_id(id)) << id;
    // The match covers the whole name and its case, so "Surface" and "ND_surface_x" fail although
    // "surface" passes. The empty identifier of a prim without one is no closure either.
    for (const char* id : {"mix_bsdf", "add_bsdf", "Surface", "ND_surface_x", ""})
        EXPECT_FALSE(usd::_shade_is_closure_shader_id(id)) << id;

    struct Follow_Case {
        const char* input;
        const char* shader;  // "" for none
        const char* output;
    };
    // b reaches the texture in two steps, through the material's fromTex. c names an input that
    // Tex does not author, yet the walk still stops at Tex and returns the bare name x. d enters
    // loopA and loopB, which point at each other, so the walk has to give up and return no shader.
    const Follow_Case follows[] = {
        {"inputs:a", "/M/Tex", "rgb"}, {"inputs:b", "/M/Tex", "rgb"}, {"inputs:c", "/M/Tex", "x"}, {"inputs:d", "", ""},
    };
    for (const Follow_Case& c : follows) {
        // Path id 0 means no connection. Even the looping input d has a first target, so this must
        // hold for all four cases; only the walk that follows may come back empty.
        usd::Path_Id target = usd::_shade_first_connection(&stage, path("/M/User"), c.input);
        ASSERT_NE(target, 0u) << c.input;
        usd::Shade_Connection_Target t = usd::_shade_follow_connection_to_shader(&stage, target, 0, a);
        // Prim id 0 is turned into "" before the comparison, so that no text is asked for an id
        // that names nothing.
        EXPECT_EQ(t.shader_prim == 0 ? "" : text(t.shader_prim), c.shader) << c.input;
        if (t.shader_prim != 0) EXPECT_EQ(tok(t.output), c.output) << c.input;
    }

    // The value and layer are reused by all the lookups below, so each check has to follow its own
    // call before the next one overwrites them.
    usd::Sdf_Value v;
    usd::Sdf_Layer* layer = nullptr;
    float c3[3];
    // e has its own value (1, 1, 1) and a connection to the material's tint. The connection is
    // followed first, so (0.25, 0.5, 0.75) comes back.
    ASSERT_TRUE(usd::_shade_resolve_shader_input_value(&stage, path("/M/User"), "inputs:e", NAN_TIME, &v, &layer, a));
    ASSERT_TRUE(usd::_shade_val_to_vec3f(v, c3));
    EXPECT_TRUE(near3({c3[0], c3[1], c3[2]}, {0.25f, 0.5f, 0.75f})) << "the interface value wins";
    EXPECT_NE(layer, nullptr);
    // f is connected to a texture output, which holds nothing to read, so the lookup falls back to
    // the value (0, 1, 0) authored beside the connection.
    ASSERT_TRUE(usd::_shade_resolve_shader_input_value(&stage, path("/M/User"), "inputs:f", NAN_TIME, &v, &layer, a));
    ASSERT_TRUE(usd::_shade_val_to_vec3f(v, c3));
    EXPECT_TRUE(near3({c3[0], c3[1], c3[2]}, {0, 1, 0})) << "a shader output carries no value";
    // No input on the loop has a value, so the lookup must end in failure and not keep circling.
    EXPECT_FALSE(usd::_shade_resolve_shader_input_value(&stage, path("/M/User"), "inputs:d", NAN_TIME, &v, &layer, a));
    // This name occurs nowhere in the stage text. Asking for it must fail like any other absent
    // input.
    EXPECT_FALSE(usd::_shade_resolve_shader_input_value(&stage, path("/M/User"), "inputs:neverInterned", NAN_TIME, &v,
                                                        &layer, a));
    // The layer was set by the first successful lookup, so null here shows that failed lookups do
    // not leave an earlier result behind for a caller to use.
    EXPECT_EQ(layer, nullptr);
}

TEST_F(Network, ValueConversions) {
    // Builds a half from a float's bits, for values that are normal numbers in both formats; zero
    // is not among them, because its exponent field of 0 cannot be rebased.
    auto half = [](float x) {
        // Halves of the values used here are exact: 0.5, 0.25, 1, 2.
        uint32_t bits;
        // Copies the bits because reading a float through an integer pointer is undefined in C++.
        std::memcpy(&bits, &x, 4);
        // The sign moves from bit 31 to bit 15, the exponent changes its bias from 127 to 15 by
        // losing 112, and the top ten mantissa bits are kept. For 0.5 the exponent field 126
        // becomes 14, which gives 0x3800.
        return usd::Half{uint16_t(((bits >> 16) & 0x8000) | ((((bits >> 23) & 0xff) - 112) << 10) |
                                  ((bits >> 13) & 0x3ff))};
    };
    // The expected numbers f and c are compared even where f_ok or c_ok is false, so they also
    // state what a failed conversion must leave in its result.
    struct Case {
        usd::Sdf_Value v;
        bool f_ok;
        float f;
        bool c_ok;
        std::array<float, 3> c;
    };
    // A pair read as a scalar gives its mean, (0.2 + 0.6) / 2 = 0.4, and read as a colour repeats
    // its first component as the third. Single numbers convert to a scalar but are not spread into
    // a colour, a triple of halves converts only to a colour, and a bool converts to neither.
    const Case cases[] = {
        {usd::sdf_value_vec2f({{0.2f, 0.6f}}), true, 0.4f, true, {0.2f, 0.6f, 0.2f}},
        {usd::sdf_value_vec2d({{1.0, 2.0}}), true, 1.5f, true, {1, 2, 1}},
        {usd::sdf_value_i32(3), true, 3, false, {0, 0, 0}},
        {usd::sdf_value_f16(half(0.5f)), true, 0.5f, false, {0, 0, 0}},
        {usd::sdf_value_vec3h({{half(0.5f), half(0.25f), half(1)}}), false, 0, true, {0.5f, 0.25f, 1}},
        {usd::sdf_value_b(true), false, 0, false, {0, 0, 0}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto [fv, fok] = usd::_shade_val_to_f32(cases[i].v);
        EXPECT_EQ(fok, cases[i].f_ok) << i;
        EXPECT_NEAR(fv, cases[i].f, 1e-6f) << i;
        // Left uninitialised on purpose of the check below: for the rows that fail, the conversion
        // itself must have written the three zeros.
        float c[3];
        EXPECT_EQ(usd::_shade_val_to_vec3f(cases[i].v, c), cases[i].c_ok) << i;
        EXPECT_TRUE(near3({c[0], c[1], c[2]}, cases[i].c)) << i;
    }
}

// ---------------------------------------------------------------------------
// Binders and upstream lowering.

TEST_F(Network, TexturesSharedPerColourSpaceWithScaleBiasAndNormalMaps) {
    // T feeds colour, alpha, single-channel and normal inputs at once, so one shader prim is
    // lowered in both colour spaces. Raw names the same file in a second prim, which must share
    // the registered texture but not the image node.
    stage_from(material_with(
        "UsdPreviewSurface",
        "        color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>\n"
        "        float inputs:opacity.connect = </M/T.outputs:a>\n"
        "        float inputs:metallic.connect = </M/T.outputs:r>\n"
        "        normal3f inputs:normal.connect = </M/T.outputs:rgb>\n"
        "        float inputs:clearcoat.connect = </M/Raw.outputs:g>",
        shader("T", "UsdUVTexture",
               "        asset inputs:file = @albedo.png@\n        float4 inputs:scale = (2, 2, 2, 1)\n"
               "        float4 inputs:bias = (-1, -1, -1, 0)") +
            shader("Raw", "UsdUVTexture",
                   "        asset inputs:file = @albedo.png@\n        token inputs:sourceColorSpace = \"raw\"\n"
                   "        float4 inputs:scale = (1.00005, 1, 1, 1)")));
    // The capture has to enclose the build, since the log is checked below for the name of the
    // file, which does not exist.
    testing::internal::CaptureStdout();
    const uint32_t m = build("/M");
    const std::string log = testing::internal::GetCapturedStdout();
    const nodes::Node_Graph& g = graph(m);
    const nodes::Node_Handle s = surface(m);
    // One file read as colour (sRGB) and as data (linear): two textures.
    ASSERT_EQ(scene.textures.size(), 2u);
    // The colour copy comes first and the linear one second. The index list checked below relies
    // on this order, and lists each texture once although two image nodes use the linear one.
    EXPECT_EQ(scene.textures[0].is_color, 1u);
    EXPECT_EQ(scene.textures[1].is_color, 0u);
    EXPECT_EQ(scene.textures[0].path, scene.textures[1].path);
    EXPECT_EQ(scene.materials[m].texture_indices, (std::pmr::vector<uint32_t>{0, 1}));
    EXPECT_EQ(log.find("albedo.png"), std::string::npos) << "the missing file is named by the upload, not here";

    // rgb as colour: scaled by a multiply mix, then biased by an add mix;
    // alpha from the same node (its scale 1 and bias 0 insert nothing).
    EXPECT_EQ(source_of(g, s, "base_color"), "core:mix_color.result");
    // The chain is walked from the surface back towards the image, so the last operation is met
    // first: the bias, then the scale, then the image. Together they compute 2 c - 1, which takes
    // a stored 0.5 to 0.
    const nodes::Node_Handle biased = source_node(g, s, "base_color");
    EXPECT_EQ(input(g, biased, "blend_type").value.i32[0], 7);
    EXPECT_TRUE(near3(rgb(g, biased, "b"), {-1, -1, -1}));
    const nodes::Node_Handle mix = source_node(g, biased, "a");
    EXPECT_EQ(input(g, mix, "blend_type").value.i32[0], 2);
    EXPECT_TRUE(near3(rgb(g, mix, "b"), {2, 2, 2}));
    const nodes::Node_Handle srgb_image = source_node(g, mix, "a");
    EXPECT_EQ(source_of(g, s, "geometry_opacity"), "lumarek:image_texture.alpha");
    EXPECT_EQ(nodes::socket_value_get_string(input(g, srgb_image, "colorspace").value), "srgb_rec709_scene");
    // r as data: its own linear node, then multiply by 2 and add -1.
    EXPECT_EQ(source_of(g, s, "base_metalness"), "core:add_float.result");
    // A single channel is handled with float nodes and not colour mixes: the image's colour is
    // separated, then multiplied by 2, then -1 is added. Again the walk meets these in reverse.
    const nodes::Node_Handle add = source_node(g, s, "base_metalness");
    EXPECT_FLOAT_EQ(f(g, add, "b"), -1.0f);
    const nodes::Node_Handle mul = source_node(g, add, "a");
    EXPECT_FLOAT_EQ(f(g, mul, "b"), 2.0f);
    const nodes::Node_Handle sep = source_node(g, mul, "a");
    const nodes::Node_Handle linear_image = source_node(g, sep, "color");
    // The same prim T gives a separate image node for each colour space, because the colour space
    // is a setting of the node. Sharing one would decode either the colour or the data wrongly.
    EXPECT_NE(linear_image, srgb_image);
    EXPECT_EQ(nodes::socket_value_get_string(input(g, linear_image, "colorspace").value), "lin_rec709_scene");
    // The normal map reads the linear node without scale, through one normal-map node.
    EXPECT_EQ(source_of(g, s, "normal"), "blender:normal_map.normal");
    // This is the very node that feeds the metalness, so within one colour space a shader's image
    // node is reused. T's scale of 2 and bias of -1 are what the normal-map node already applies,
    // so neither appears on this path.
    EXPECT_EQ(source_node(g, source_node(g, s, "normal"), "color"), linear_image);
    // "raw" is linear even for a colour; a scale within 0.0001 inserts nothing.
    EXPECT_EQ(source_of(g, s, "coat_weight"), "core:separate_color.green");
    // T read as sRGB, T read as linear, and Raw.
    EXPECT_EQ(of_type(g, "lumarek:image_texture").size(), 3u);
    // The one multiply belongs to the metalness. Had Raw's scale of 1.00005 not been taken as 1,
    // the coat weight would have brought a second.
    EXPECT_EQ(of_type(g, "core:multiply_float").size(), 1u);
}

// A normal map whose texture's scale and bias decode its colour otherwise
// than the usual 2 c - 1 (x flipped with z stored in 0 to 1, y flipped) is
// re-encoded before the normal-map node, so that every convention gives the
// same normal; the usual decoding, authored or not, inserts nothing.
TEST_F(Network, NormalMapsKeepTheirTexturesScaleAndBias) {
    // mul and add are the scale and shift expected in front of the normal-map node; they are read
    // only when re_encoded is set, so the other rows leave them empty.
    struct Case {
        const char* what;
        const char* authored;
        bool re_encoded;
        float mul[3], add[3];
    };
    // The normal-map node computes 2 c - 1 itself, so a scale s and bias b need c multiplied by s
    // / 2 and shifted by (b + 1) / 2. In the flipped row, x has s = -2 and b = 1, giving -1 and 1,
    // and z has s = 1 and b = 0, giving 0.5 and 0.5. The usual scale with no bias authored is
    // still taken as the usual decoding.
    const Case cases[] = {
        {"nothing authored", "", false, {}, {}},
        {"the usual pair", "float4 inputs:scale = (2, 2, 2, 2)\n float4 inputs:bias = (-1, -1, -1, -1)", false, {}, {}},
        {"the usual scale alone", "float4 inputs:scale = (2, 2, 2, 1)", false, {}, {}},
        {"x flipped, z in 0 to 1", "float4 inputs:scale = (-2, 2, 1, 2)\n float4 inputs:bias = (1, -1, 0, -1)", true,
         {-1, 1, 0.5f}, {1, 0, 0.5f}},
        {"y flipped", "float4 inputs:scale = (2, -2, 2, 2)\n float4 inputs:bias = (-1, 1, -1, -1)", true,
         {1, -1, 1}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a material at the same path /M with the same texture file, so the
        // stage, the scene and both lookup tables are emptied first. Otherwise results of one case
        // could reach the next.
        usd::usd_stage_destroy(&stage);
        gpu_scene::destroy_scene(&scene, nullptr);
        cache.clear();
        textures.clear();
        stage_from(material_with("UsdPreviewSurface", "        normal3f inputs:normal.connect = </M/T.outputs:rgb>",
                                 shader("T", "UsdUVTexture",
                                        std::string("        asset inputs:file = @n.png@\n        ") + c.authored)));
        const uint32_t m = build("/M");
        const nodes::Node_Graph& g = graph(m);
        const nodes::Node_Handle map = source_node(g, surface(m), "normal");
        ASSERT_EQ(source_of(g, surface(m), "normal"), "blender:normal_map.normal");
        // With the usual decoding the image must feed the normal-map node directly, with no mix in
        // between, and there is nothing further to compare.
        if (!c.re_encoded) {
            EXPECT_EQ(source_of(g, map, "color"), "lumarek:image_texture.color");
            continue;
        }
        ASSERT_EQ(source_of(g, map, "color"), "core:mix_color.result");
        // From the normal-map node back: first the shift (blend type 7), then the multiply (blend
        // type 2), then the image. The order matters, because shifting before multiplying would
        // scale the shift too.
        const nodes::Node_Handle shifted = source_node(g, map, "color");
        EXPECT_EQ(input(g, shifted, "blend_type").value.i32[0], 7);
        EXPECT_TRUE(near3(rgb(g, shifted, "b"), {c.add[0], c.add[1], c.add[2]}));
        ASSERT_EQ(source_of(g, shifted, "a"), "core:mix_color.result");
        const nodes::Node_Handle scaled = source_node(g, shifted, "a");
        EXPECT_EQ(input(g, scaled, "blend_type").value.i32[0], 2);
        EXPECT_TRUE(near3(rgb(g, scaled, "b"), {c.mul[0], c.mul[1], c.mul[2]}));
        EXPECT_EQ(source_of(g, scaled, "a"), "lumarek:image_texture.color");
    }
}

// Two textures take their coordinates through different kinds of 2D transform with the same
// numbers, 90 degrees and a scale of 2, so the differences between the two conventions show up
// side by side. The remaining inputs cover maths nodes that are and are not supported, and a
// primvar read as a float.
TEST_F(Network, TransformsReadersAndMaterialXNodes) {
    stage_from(material_with(
        "UsdPreviewSurface",
        "        color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>\n"
        "        color3f inputs:emissiveColor.connect = </M/P.outputs:rgb>\n"
        "        float inputs:metallic.connect = </M/Max.outputs:out>\n"
        "        float inputs:roughness.connect = </M/Add.outputs:out>\n"
        "        float inputs:clearcoat.connect = </M/Sin.outputs:out>\n"
        "        float inputs:clearcoatRoughness.connect = </M/Reader.outputs:result>",
        shader("T", "UsdUVTexture",
               "        asset inputs:file = @a.png@\n        float2 inputs:st.connect = </M/X.outputs:result>") +
            shader("X", "UsdTransform2d",
                   "        float2 inputs:in.connect = </M/St.outputs:result>\n        float inputs:rotation = 90\n"
                   "        float2 inputs:scale = (2, 2)") +
            shader("St", "UsdPrimvarReader_float2", "        string inputs:varname = \"st\"") +
            shader("P", "ND_image_color3",
                   "        asset inputs:file = @b.png@\n        float2 inputs:texcoord.connect = </M/Place.outputs:out>") +
            shader("Place", "ND_place2d_vector2", "        float inputs:rotate = 90\n        float2 inputs:scale = (2, 2)") +
            shader("Max", "ND_max_color3", "") +
            shader("Add", "ND_add_float", "        float inputs:in1 = 0.25\n        float inputs:in2 = 0.5") +
            shader("Sin", "ND_sin_color3", "") +
            shader("Reader", "UsdPrimvarReader_float", "        string inputs:varname = \"mask\"")));
    const uint32_t m = build("/M");
    const nodes::Node_Graph& g = graph(m);
    const nodes::Node_Handle s = surface(m);
    auto mappings = of_type(g, "blender:mapping");
    ASSERT_EQ(mappings.size(), 2u);
    // The two mapping nodes may come in either order. They are told apart by the sign of their
    // rotation, as the same 90 degrees turns one way for UsdTransform2d and the other way for
    // ND_place2d.
    for (nodes::Node_Handle map : mappings) {
        const std::array<float, 3> rot = rgb(g, map, "rotation");
        if (rot[2] < 0) {  // UsdTransform2d
            EXPECT_NEAR(rot[2], -1.5707963f, 1e-6f);
            // UsdTransform2d multiplies by its scale, so the 2 is kept. The y location is 1 - 2 =
            // -1.
            EXPECT_TRUE(near3(rgb(g, map, "scale"), {2, 2, 1}));
            EXPECT_TRUE(near3(rgb(g, map, "location"), {0, -1, 0}));
            EXPECT_EQ(source_of(g, map, "vector"), "blender:tex_coord.uv");
        } else {  // ND_place2d
            EXPECT_NEAR(rot[2], 1.5707963f, 1e-6f);
            // ND_place2d divides by its scale, so 2 becomes 0.5 in the mapping. The y location is
            // 1 - 0.5 = 0.5, the same rule as for the other transform.
            EXPECT_TRUE(near3(rgb(g, map, "scale"), {0.5f, 0.5f, 1}));
            EXPECT_TRUE(near3(rgb(g, map, "location"), {0, 0.5f, 0}));
        }
    }
    EXPECT_EQ(source_of(g, s, "base_color"), "lumarek:image_texture.color");
    EXPECT_EQ(source_of(g, source_node(g, s, "base_color"), "uv"), "blender:mapping.vector");
    EXPECT_EQ(source_of(g, s, "base_metalness"), "") << "ND_max_color3 has no row";
    // An unsupported node leaves the socket unlinked with the value 0, and the rest of the
    // material is still built.
    EXPECT_FLOAT_EQ(f(g, s, "base_metalness"), 0.0f);
    EXPECT_EQ(source_of(g, s, "coat_weight"), "") << "ND_sin_color3 has no row";
    EXPECT_EQ(source_of(g, s, "specular_roughness"), "core:math.value");
    // ND_add_float becomes the general maths node with operation 0, its in1 and in2 carried over
    // as constants in the same order.
    const nodes::Node_Handle math = source_node(g, s, "specular_roughness");
    EXPECT_EQ(input(g, math, "operation").value.i32[0], 0);
    EXPECT_FLOAT_EQ(f(g, math, "value1"), 0.25f);
    EXPECT_FLOAT_EQ(f(g, math, "value2"), 0.5f);
    EXPECT_EQ(source_of(g, s, "coat_roughness"), "lumarek:attribute.fac");
    // The primvar's name must travel into the attribute node as a string; it is what the node uses
    // to find its data.
    EXPECT_EQ(nodes::socket_value_get_string(input(g, source_node(g, s, "coat_roughness"), "attribute_name").value),
              "mask");
}

// Follows a roughness along three routes into a closure: as a plain number, from a roughness node,
// and from a constant node. The texture in M also carries its own tiling and offset, with no
// coordinate node connected.
TEST_F(Network, MaterialXTilingAndRoughness) {
    stage_from(
        "def Material \"M\"\n{\n    token outputs:surface.connect = </M/Surf.outputs:out>\n" +
        shader("Surf", "ND_surface", "        token inputs:bsdf.connect = </M/Mix.outputs:out>") +
        shader("Mix", "ND_mix_bsdf",
               "        token inputs:bg.connect = </M/Ggx.outputs:out>\n        token inputs:fg.connect = </M/Aniso.outputs:out>\n"
               "        float inputs:mix = 0.5") +
        shader("Ggx", "ND_dielectric_bsdf",
               "        float inputs:roughness = 0.25\n        color3f inputs:tint.connect = </M/Img.outputs:out>") +
        shader("Img", "ND_image_color3",
               "        asset inputs:file = @t.png@\n        float2 inputs:uvtiling = (2, 3)\n        float2 inputs:uvoffset = (0.5, 0.25)") +
        shader("Aniso", "ND_conductor_bsdf", "        float inputs:roughness.connect = </M/R.outputs:out>") +
        shader("R", "ND_roughness_anisotropy", "        float inputs:roughness.connect = </M/C.outputs:out>") +
        shader("C", "ND_constant_float", "        float inputs:value = 0.09") + "}\n" +
        "def Material \"N\"\n{\n    token outputs:surface.connect = </N/D.outputs:out>\n" +
        shader("D", "ND_diffuse_bsdf_unused", "") + "}\n" +
        "def Material \"Q\"\n{\n    token outputs:surface.connect = </Q/G.outputs:out>\n" +
        shader("G", "dielectric_bsdf", "        float inputs:roughness.connect = </Q/K.outputs:out>") +
        shader("K", "ND_constant_float", "        float inputs:value = 0.09") +
        shader("Miss", "dielectric_bsdf", "") + "}\n");
    const uint32_t m = build("/M");
    const nodes::Node_Graph& g = graph(m);
    const nodes::Node_Handle ggx = one(g, "core:closure_microfacet_ggx");
    // The roughness of a MaterialX closure is already squared, while the socket takes the
    // unsquared one, hence the root.
    EXPECT_FLOAT_EQ(f(g, ggx, "roughness"), 0.5f) << "0.25 square-rooted";
    const nodes::Node_Handle map = one(g, "blender:mapping");
    EXPECT_TRUE(near3(rgb(g, map, "scale"), {2, 3, 1}));
    // The offset is subtracted in x, giving -0.5. In y the mapping gives 3 v + 0.25 - 2, which
    // equals 1 - (3 (1 - v) - 0.25), the same tiling with v counted from the opposite edge. At v =
    // 1 both come to 1.25.
    EXPECT_TRUE(near3(rgb(g, map, "location"), {-0.5f, 0.25f + (1 - 3), 0}));
    // Img has no coordinates connected, so the mapping made for its tiling starts from the default
    // UV set.
    EXPECT_EQ(source_of(g, map, "vector"), "blender:tex_coord.uv");
    const nodes::Node_Handle conductor = one(g, "core:closure_conductor");
    // ND_roughness_anisotropy squares the roughness it is given, and the closure's root undoes
    // that. The two cancel, so the 0.09 is passed on as it stands; taking the root here would
    // wrongly give 0.3.
    EXPECT_FLOAT_EQ(f(g, conductor, "roughness"), 0.09f) << "a roughness node passes through unchanged";
    EXPECT_EQ(source_of(g, one(g, "lumarek:surface_output"), "surface"), "core:closure_mix.closure");
    // A float constant feeding a plain roughness is square-rooted into the socket.
    const uint32_t q = build("/Q");
    // Here the same 0.09 comes from a constant with no roughness node between, so the root is due:
    // 0.3 times 0.3 is 0.09.
    EXPECT_FLOAT_EQ(f(graph(q), one(graph(q), "core:closure_microfacet_ggx"), "roughness"), 0.3f);
    // An identifier that is no closure is read by the UsdPreviewSurface names.
    const uint32_t n = build("/N");
    EXPECT_EQ(source_of(graph(n), one(graph(n), "lumarek:surface_output"), "surface"),
              "lumarek:open_pbr_surface.surface");
}

// ---------------------------------------------------------------------------
// Textures.

TEST_F(Network, TextureRegistrationPaths) {
    // The images hold a single letter, because registering only needs the files to be there. The
    // layer in sub refers to ../shared.png and the root layer to ./shared.png, which are the same
    // file only if each path is resolved against the layer that authored it.
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "foo.png") << "x";
    std::ofstream(dir / "shared.png") << "x";
    write("sub/inner.usda", "def Shader \"T\"\n{\n    uniform token info:id = \"UsdUVTexture\"\n"
                            "    asset inputs:file = @../shared.png@\n    float3 outputs:rgb\n}\n");
    stage_from(
        material_with("UsdPreviewSurface", "        color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>",
                      "    def \"T\" (\n        references = @./sub/inner.usda@</T>\n    )\n    {\n    }\n") +
        material_with("UsdPreviewSurface", "        color3f inputs:diffuseColor.connect = </N/T.outputs:rgb>",
                      shader("T", "UsdUVTexture", "        asset inputs:file = @./shared.png@"), "N"));
    const uint32_t m = build("/M");
    const uint32_t n = build("/N");
    ASSERT_EQ(scene.textures.size(), 1u) << "one file, one colour space: one texture";
    EXPECT_EQ(scene.materials[m].texture_indices, scene.materials[n].texture_indices);
    // The stored path is the resolved one, without the "../" or "./" of the authored forms, which
    // is what lets the two materials be recognised as using one file.
    EXPECT_EQ(std::string(scene.textures[0].path), (dir / "shared.png").string());
    EXPECT_EQ(scene.textures[0].name, "shared.png");
    EXPECT_EQ(scene.textures[0].from_file, 1);

    usd::Shade_Context ctx;
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    // A second context on the scene's own texture list and lookup table, so the calls below add to
    // what the two builds registered. It is set to tile 1012, and its list of the material's
    // textures starts afresh.
    usd::shade_context_init(&ctx, &stage, path("/M"), 1012, &scene.textures, &textures,
                            std::pmr::get_default_resource(), &g, std::pmr::get_default_resource());
    std::pmr::memory_resource* a = std::pmr::get_default_resource();
    struct Case {
        int32_t tile;
        const char* in;
        const char* out;
    };
    // Tile 1012 is 1001 + 11, and with ten tiles to a row that is one step in u and one in v;
    // counted from 1 this gives u2_v2. Tile -1 means none was chosen and falls back to 1001.
    // Markers may be bracketed or start with a percent sign, two kinds may stand in one name, and
    // a name without markers is unchanged.
    const Case cases[] = {
        {1012, "tex.<UDIM>.png", "tex.1012.png"},  {-1, "tex.<UDIM>.png", "tex.1001.png"},
        {1001, "tex.%UDIM.png", "tex.1001.png"},   {1012, "tex_<UVTILE>.png", "tex_u2_v2.png"},
        {1001, "tex_<uvtile>.png", "tex_u1_v1.png"}, {1012, "<UDIM>_%UVTILE.png", "1012_u2_v2.png"},
        {1012, "plain.png", "plain.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(usd::_shade_substitute_udim_markers(c.in, c.tile, a)), c.out) << c.in;
    const size_t before = scene.textures.size();
    // An empty path registers nothing and returns -1 in place of an index, so the count taken just
    // above must not grow from it.
    EXPECT_EQ(usd::_shade_register_texture(&ctx, nullptr, "", true, a), -1);
    // There is no foo.dds in the folder but there is a foo.png, so the PNG of the same name stands
    // in for it.
    int32_t dds = usd::_shade_register_texture(&ctx, nullptr, "foo.dds", true, a);
    EXPECT_EQ(file_name(std::string(scene.textures[size_t(dds)].path)), "foo.png");
    // Neither bar.dds nor bar.png exists. The texture is still registered, under the name that was
    // asked for, so the later upload has a name to report.
    int32_t missing = usd::_shade_register_texture(&ctx, nullptr, "bar.dds", true, a);
    EXPECT_EQ(file_name(std::string(scene.textures[size_t(missing)].path)), "bar.dds");
    EXPECT_EQ(scene.textures.size(), before + 2);
    // The material's list holds the new indices in the order of the calls, with no entry for the
    // empty path.
    EXPECT_EQ(ctx.material_textures, (std::pmr::vector<uint32_t>{uint32_t(dds), uint32_t(missing)}));
    // The texture of /M has a plain name with no tile marker, so the answer is no. Prim 0 names
    // nothing and must give the same answer, not an error.
    EXPECT_FALSE(usd::usd_material_uses_udim_textures(&stage, path("/M"), a));
    EXPECT_FALSE(usd::usd_material_uses_udim_textures(&stage, 0, a));

    // Registering says nothing of missing or undecodable files: the upload,
    // which reads every texture, names each once with its reason.
    std::ofstream(dir / "broken.png") << "not an image";
    // Each file is registered both as colour and as data, so neither the first sight of a bad file
    // nor a second one in the other colour space may print.
    for (const char* file : {"gone.png", "broken.png"}) {
        testing::internal::CaptureStdout();
        usd::_shade_register_texture(&ctx, nullptr, file, true, a);
        usd::_shade_register_texture(&ctx, nullptr, file, false, a);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << file;
    }
}

// ---------------------------------------------------------------------------
// Closures.

TEST_F(Network, ClosureRows) {
    // Builds a material whose surface is the shader called Top. Connections in the shader text are
    // absolute paths, so each one has to repeat the name given here.
    auto closure_material = [](const std::string& name, const std::string& shaders) {
        return "def Material \"" + name + "\"\n{\n    token outputs:surface.connect = </" + name +
               "/Top.outputs:out>\n" + shaders + "}\n";
    };
    stage_from(
        closure_material("EdfOnly", shader("Top", "surface", "        token inputs:edf.connect = </EdfOnly/E.outputs:out>") +
                                        shader("E", "uniform_edf", "        color3f inputs:color = (1, 0.5, 0)")) +
        closure_material("Nothing", shader("Top", "surface", "")) +
        closure_material("Transmit", shader("Top", "dielectric_bsdf", "        token inputs:scatter_mode = \"RT\"")) +
        closure_material("Metal", shader("Top", "conductor_bsdf", "")) +
        closure_material("ZeroDiffuse", shader("Top", "ND_mix_bsdf",
                                               "        token inputs:fg.connect = </ZeroDiffuse/D.outputs:out>") +
                                            shader("D", "oren_nayar_diffuse_bsdf", "        float inputs:weight = 0")) +
        closure_material("Weighted", shader("Top", "oren_nayar_diffuse_bsdf",
                                            "        float inputs:weight = 0.5\n        color3f inputs:color = (0.8, 0.4, 0.2)")) +
        closure_material("WeightedTex",
                         shader("Top", "oren_nayar_diffuse_bsdf",
                                "        float inputs:weight = 0.5\n        color3f inputs:color.connect = </WeightedTex/T.outputs:out>") +
                             shader("T", "ND_image_color3", "        asset inputs:file = @w.png@")) +
        closure_material("LayerMix",
                         shader("Top", "layer",
                                "        token inputs:top.connect = </LayerMix/Mix.outputs:out>\n"
                                "        token inputs:base.connect = </LayerMix/Base.outputs:out>") +
                             shader("Mix", "ND_mix_bsdf", "        token inputs:bg.connect = </LayerMix/Ggx.outputs:out>") +
                             shader("Ggx", "dielectric_bsdf", "") + shader("Base", "burley_diffuse_bsdf", "")) +
        closure_material("LayerPlain",
                         shader("Top", "ND_layer_bsdf",
                                "        token inputs:top.connect = </LayerPlain/Ggx.outputs:out>\n"
                                "        token inputs:base.connect = </LayerPlain/Base.outputs:out>") +
                             shader("Ggx", "dielectric_bsdf", "") + shader("Base", "burley_diffuse_bsdf", "")));
    auto out_source = [&](uint32_t m) { return source_of(graph(m), one(graph(m), "lumarek:surface_output"), "surface"); };

    const uint32_t edf = build("/EdfOnly");
    EXPECT_EQ(out_source(edf), "core:closure_emission.closure");
    // The flag follows from the closures found in the network, as this material has no emissive
    // input in the UsdPreviewSurface sense.
    EXPECT_TRUE(scene.materials[edf].emissive);
    EXPECT_EQ(out_source(build("/Nothing")), "lumarek:open_pbr_surface.surface") << "a failed surface";
    const uint32_t t = build("/Transmit");
    // The scatter mode "RT", for reflection and transmission, picks a different closure than the
    // default and also marks the material as transmissive.
    EXPECT_EQ(out_source(t), "core:closure_dielectric_transmission.bsdf");
    EXPECT_TRUE(scene.materials[t].transmissive);
    const uint32_t metal = build("/Metal");
    // Reflectance of a metal seen head-on, ((n - 1)^2 + k^2) / ((n + 1)^2 + k^2), with n = 0.183
    // and k^2 = 11.723776 for red: 12.391 / 13.123 = 0.944. Top authors no optical constants, so
    // this tests the defaults.
    const float red = ((0.183f - 1) * (0.183f - 1) + 11.723776f) / ((0.183f + 1) * (0.183f + 1) + 11.723776f);
    EXPECT_NEAR(rgb(graph(metal), one(graph(metal), "core:closure_conductor"), "color")[0], red, 1e-5f);
    // Checks the expected value itself, so that a slip in the formula above cannot pass unnoticed.
    EXPECT_NEAR(red, 0.944f, 0.001f);
    const uint32_t zero = build("/ZeroDiffuse");
    // A weight of 0 drops the diffuse closure entirely. It was the only thing connected to the
    // mix, which then has two empty sides and yields no closure.
    EXPECT_TRUE(of_type(graph(zero), "core:closure_diffuse").empty());
    EXPECT_EQ(out_source(zero), "lumarek:open_pbr_surface.surface") << "a mix of two empty closures is empty";
    const uint32_t w = build("/Weighted");
    // With weight and colour both constant, the product is computed while building: 0.5 times
    // (0.8, 0.4, 0.2).
    EXPECT_TRUE(near3(rgb(graph(w), one(graph(w), "core:closure_diffuse"), "color"), {0.4f, 0.2f, 0.1f}));
    EXPECT_TRUE(of_type(graph(w), "mtlx:ND_multiply_color3").empty());
    const uint32_t wt = build("/WeightedTex");
    // A textured colour is unknown while building, so here the weight has to become a multiply
    // node, with 0.5 repeated in all three channels.
    const nodes::Node_Handle mul = one(graph(wt), "mtlx:ND_multiply_color3");
    EXPECT_TRUE(near3(rgb(graph(wt), mul, "in2"), {0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(source_of(graph(wt), mul, "in1"), "lumarek:image_texture.color");
    const uint32_t lm = build("/LayerMix");
    EXPECT_EQ(out_source(lm), "core:closure_mix.closure");
    // The mix on top has only its bg connected. The layer's base is put into the empty fg side, so
    // the result is a mix of the two and no add is needed. LayerPlain below, whose top is not a
    // mix, adds top and base.
    EXPECT_EQ(source_of(graph(lm), one(graph(lm), "core:closure_mix"), "closure_b"), "core:closure_diffuse.bsdf");
    EXPECT_TRUE(of_type(graph(lm), "core:closure_add").empty());
    EXPECT_EQ(out_source(build("/LayerPlain")), "core:closure_add.closure");
}

// ---------------------------------------------------------------------------
// Networks that loop.

TEST_F(Network, LoopingNetworksKeepRunningWithOneWarningEach) {
    stage_from(
        // A texture whose coordinates come from a transform fed by the same texture.
        material_with("UsdPreviewSurface", "        float inputs:roughness.connect = </TexLoop/T.outputs:r>",
                      shader("T", "UsdUVTexture",
                             "        asset inputs:file = @loop.png@\n        token inputs:sourceColorSpace = \"raw\"\n"
                             "        float2 inputs:st.connect = </TexLoop/X.outputs:result>") +
                          shader("X", "UsdTransform2d", "        float2 inputs:in.connect = </TexLoop/T.outputs:rgb>"),
                      "TexLoop") +
        // Maths feeding itself.
        material_with("UsdPreviewSurface", "        float inputs:metallic.connect = </MathLoop/A.outputs:out>",
                      shader("A", "ND_add_float", "        float inputs:in1.connect = </MathLoop/B.outputs:out>") +
                          shader("B", "ND_multiply_float", "        float inputs:in1.connect = </MathLoop/A.outputs:out>"),
                      "MathLoop") +
        // A layer whose top is the layer itself: a closure reached again and again.
        "def Material \"ClosureLoop\"\n{\n    token outputs:surface.connect = </ClosureLoop/L.outputs:out>\n" +
        shader("L", "ND_layer_bsdf",
               "        token inputs:top.connect = </ClosureLoop/L.outputs:out>\n"
               "        token inputs:base.connect = </ClosureLoop/D.outputs:out>") +
        shader("D", "burley_diffuse_bsdf", "") + "}\n");
    struct Case {
        const char* material;
        const char* warning;
    };
    // The two texts show two ways of stopping. The texture's image node is reused, so the link
    // back to it is seen as a cycle. Maths and closures make new nodes on each turn, so only the
    // depth limit ends them.
    const Case cases[] = {{"/TexLoop", "would close a cycle"}, {"/MathLoop", "nests deeper than"},
                          {"/ClosureLoop", "nests deeper than"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.material);
        testing::internal::CaptureStdout();
        // The materials are built in the order of the cases, and the checks after the loop rely on
        // it when they use graphs 0, 1 and 2.
        const uint32_t m = build(c.material);
        const std::string log = testing::internal::GetCapturedStdout();
        size_t count = 0;
        // Counts every place where the text occurs in the captured output, since a warning
        // repeated on each turn of the loop would be as wrong as a missing one.
        for (size_t at = log.find(c.warning); at != std::string::npos; at = log.find(c.warning, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << log;
        EXPECT_NE(log.find(c.material), std::string::npos) << "the warning names the material";
        // Giving up on a loop must still leave a finished material with a surface output.
        EXPECT_NE(one(graph(m), "lumarek:surface_output"), nodes::INVALID_NODE);
    }
    // The texture loop keeps one image node; the link that would feed its own
    // colour back into its coordinates is left out (and the transform with it).
    const nodes::Node_Graph& g = graph(0);
    EXPECT_EQ(source_of(g, one(g, "lumarek:image_texture"), "uv"), "");
    EXPECT_TRUE(of_type(g, "blender:mapping").empty());
    // The maths loop unrolls to the depth limit; the outermost requests succeed.
    EXPECT_EQ(source_of(graph(1), surface(1), "base_metalness"), "core:math.value");
    // Two shaders give 25 nodes, one for each level of nesting, as only in1 of each shader is
    // connected and the chain never branches. A change to the depth limit changes this count and
    // the one for the closure loop below.
    EXPECT_EQ(of_type(graph(1), "core:math").size(), 25u);
    // The closure loop nests layers to the depth limit: the innermost layer
    // (the 25th) finds neither its top nor its base, each layer above it adds
    // one diffuse base.
    EXPECT_EQ(of_type(graph(2), "core:closure_diffuse").size(), 24u);
}

}  // namespace
