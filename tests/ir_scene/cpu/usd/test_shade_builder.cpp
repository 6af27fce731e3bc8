// Material building from composed stages: the material cache and its key,
// display-colour materials, surface-shader choice, UsdPreviewSurface, the
// OpenPBR and standard-surface tables and MDL-style parameter scans.

#include "shade_test_fixture.h"

namespace {

using namespace usd_test;

using Builder = Shade_Fixture;

// With an empty material path, build falls back to a plain material made from the display colour.
// The result is an index into scene.materials, so equal indices mean one shared material. The
// colour decides the sharing, and the prim name plays no part in it, which is why MeshB gets the
// material named MeshA.
TEST_F(Builder, DisplayColourMaterialsAreSharedByColourAndNamedAfterTheFirstPrim) {
    stage_from("def Xform \"X\" {}\n");
    const uint32_t red = build("", -1, true, {1, 0, 0}, "MeshA");
    EXPECT_EQ(build("", -1, true, {1, 0, 0}, "MeshB"), red);
    const uint32_t grey = build("", -1, false, {0, 0, 0}, "Plain");
    EXPECT_NE(grey, red);
    // The false flag says that no colour was given, so the 0.3 passed here is ignored just as the
    // zeros were above.
    EXPECT_EQ(build("", -1, false, {0.3f, 0.3f, 0.3f}, ""), grey) << "unused colour means grey";
    // An explicit 0.8 lands on the same entry, so the flag is not part of the key, only the
    // resulting colour is.
    EXPECT_EQ(build("", -1, true, {0.8f, 0.8f, 0.8f}, "Other"), grey) << "same bits as the grey default";
    const uint32_t unnamed = build("", -1, true, {0, 1, 0}, "");
    // Names are read after all the repeated requests, so a later caller that renamed a shared
    // material would be noticed.
    EXPECT_EQ(scene.materials[red].name, "MeshA");
    EXPECT_EQ(scene.materials[grey].name, "Plain");
    EXPECT_EQ(scene.materials[unnamed].name, "Default_Material");
    // A binding to a path without a prim falls back the same way.
    EXPECT_EQ(build("/Nowhere", -1, true, {1, 0, 0}), red);
    const nodes::Node_Graph& g = graph(red);
    EXPECT_TRUE(near3(rgb(g, surface(red), "base_color"), {1, 0, 0}));
    EXPECT_FLOAT_EQ(f(g, surface(red), "specular_roughness"), 0.5f);
    EXPECT_TRUE(scene.materials[red].texture_indices.empty());
}

// Three prims reference one asset. A and B add nothing of their own and must get one build, while
// C overrides the colour of the shader below its material. The override sits on S and not on M, so
// the sharing test has to look at the whole material subtree.
TEST_F(Builder, ReferencedMaterialsShareOneBuildUntilALocalOverride) {
    write("asset.usda",
          "(\n    defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\"\n{\n" +
              material_with("UsdPreviewSurface", "        color3f inputs:diffuseColor = (0.1, 0.2, 0.3)") + "}\n");
    stage_from(
        "def Xform \"A\" (\n    references = @./asset.usda@\n)\n{\n}\n"
        "def Xform \"B\" (\n    references = @./asset.usda@\n)\n{\n}\n"
        "def Xform \"C\" (\n    references = @./asset.usda@\n)\n{\n"
        "    over \"M\"\n    {\n        over \"S\"\n        {\n"
        "            color3f inputs:diffuseColor = (1, 0, 0)\n        }\n    }\n}\n");
    const uint32_t a = build("/A/M");
    EXPECT_EQ(build("/B/M"), a) << "unchanged copies of one referenced material share one build";
    const uint32_t c = build("/C/M");
    EXPECT_NE(c, a) << "a local opinion gives its own material";
    // Three materials were asked for and two exist, which also shows that the shared build left no
    // spare entry behind.
    EXPECT_EQ(scene.materials.size(), 2u);
    EXPECT_TRUE(near3(rgb(graph(a), surface(a), "base_color"), {0.1f, 0.2f, 0.3f}));
    EXPECT_TRUE(near3(rgb(graph(c), surface(c), "base_color"), {1, 0, 0}));
    // An overridden material uses its own path id as key, so it shares with no other prim.
    EXPECT_EQ(usd::_bridge_compute_material_dedup_key(&stage, path("/C/M")), uint64_t(path("/C/M")));
}

// The tile number replaces <UDIM> in the file name and is appended to the material name. A tile of
// -1 means that none was chosen: the name stays plain and the file of tile 1001 is used. Tiles
// 1001 and -1 thus read the same image yet remain two materials.
TEST_F(Builder, UdimTilesBuildSeparateNamedMaterials) {
    stage_from(material_with("UsdPreviewSurface",
                             "        color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>",
                             "    def Shader \"T\"\n    {\n        uniform token info:id = \"UsdUVTexture\"\n"
                             "        asset inputs:file = @tex.<UDIM>.png@\n        float3 outputs:rgb\n    }\n"));
    struct Case {
        int32_t tile;
        const char* name;
        const char* file;
    };
    const Case cases[] = {{1001, "M_1001", "tex.1001.png"}, {1002, "M_1002", "tex.1002.png"}, {-1, "M", "tex.1001.png"}};
    for (const Case& c : cases) {
        const uint32_t m = build("/M", c.tile);
        EXPECT_EQ(scene.materials[m].name, c.name);
        ASSERT_EQ(scene.materials[m].texture_indices.size(), 1u);
        EXPECT_EQ(file_name(std::string(scene.textures[scene.materials[m].texture_indices[0]].path)), c.file);
    }
    // Tile 1002 was the second build in an empty scene, so its index is 1. Asking again must
    // return that index and leave the count at three.
    EXPECT_EQ(build("/M", 1002), 1u) << "cached per tile";
    EXPECT_EQ(scene.materials.size(), 3u);
    EXPECT_TRUE(usd::usd_material_uses_udim_textures(&stage, path("/M"), std::pmr::get_default_resource()));
}

TEST_F(Builder, SurfaceShaderChoice) {
    // Through a NodeGraph output; by identifier without outputs; gltf_pbr read
    // by the UsdPreviewSurface names; an MDL material without any shader.
    stage_from(
        "def Material \"ViaGraph\"\n{\n    token outputs:surface.connect = </ViaGraph/NG.outputs:out>\n"
        "    def NodeGraph \"NG\"\n    {\n        token outputs:out.connect = </ViaGraph/NG/P.outputs:surface>\n"
        "        def Shader \"P\"\n        {\n            uniform token info:id = \"UsdPreviewSurface\"\n"
        "            color3f inputs:diffuseColor = (0.5, 0.25, 0.125)\n            token outputs:surface\n"
        "        }\n    }\n}\n"
        "def Material \"NoOutputs\"\n{\n    def Shader \"First\"\n    {\n        uniform token info:id = \"ND_image_color3\"\n    }\n"
        "    def Shader \"Pbr\"\n    {\n        uniform token info:id = \"ND_open_pbr_surface_surfaceshader\"\n"
        "        float inputs:base_metalness = 0.75\n    }\n}\n"
        "def Material \"Gltf\"\n{\n    token outputs:surface.connect = </Gltf/S.outputs:surface>\n"
        "    def Shader \"S\"\n    {\n        uniform token info:id = \"gltf_pbr\"\n"
        "        color3f inputs:diffuseColor = (0, 1, 0)\n        color3f inputs:base_color = (1, 0, 0)\n"
        "        token outputs:surface\n    }\n}\n"
        "def Material \"Empty\"\n{\n    color3f inputs:diffuse_color_constant = (0.2, 0.4, 0.6)\n}\n");
    // The search follows the surface output to the NodeGraph's output and from there to shader P
    // inside it. Stopping at the NodeGraph would lose the authored colour.
    const uint32_t via = build("/ViaGraph");
    EXPECT_TRUE(near3(rgb(graph(via), surface(via), "base_color"), {0.5f, 0.25f, 0.125f}));
    // Nothing is connected here, so the shader is found by its identifier. First comes earlier but
    // is an image node, so it must be passed over for Pbr and must not appear in the finished
    // graph.
    const uint32_t pbr = build("/NoOutputs");
    EXPECT_FLOAT_EQ(f(graph(pbr), surface(pbr), "base_metalness"), 0.75f);
    EXPECT_FLOAT_EQ(f(graph(pbr), surface(pbr), "specular_roughness"), 0.3f) << "OpenPBR default";
    EXPECT_TRUE(of_type(graph(pbr), "lumarek:image_texture").empty()) << "unused nodes are pruned";
    // Both colour names are authored with different values. Green shows that diffuseColor was read
    // and that the red base_color was ignored.
    const uint32_t gltf = build("/Gltf");
    EXPECT_TRUE(near3(rgb(graph(gltf), surface(gltf), "base_color"), {0, 1, 0}));
    EXPECT_FLOAT_EQ(f(graph(gltf), surface(gltf), "base_roughness"), 0.5f);
    // With no shader below it, the material's own inputs are read, here by the MDL name
    // diffuse_color_constant.
    const uint32_t empty = build("/Empty");
    EXPECT_TRUE(near3(rgb(graph(empty), surface(empty), "base_color"), {0.2f, 0.4f, 0.6f}));
    EXPECT_EQ(scene.materials[empty].name, "Empty");
}

// A constant opacity below 1 is taken as see-through matter: 0.4 gives a transmission of 1 - 0.4 =
// 0.6, and the geometric opacity goes back to 1. Either an ior of 1 or an opacity threshold turns
// this off, and then 0.4 stays as opacity with no transmission. A row without an ior follows the
// default of 1.5, so the conversion applies. For emission the cut-off lies between 0.00005 and
// 0.001.
TEST_F(Builder, UsdPreviewSurfaceDefaultsAndRules) {
    struct Case {
        const char* name;
        const char* inputs;
        float opacity, transmission;
        // These are the expected material flags, which must agree with the values: has_opacity
        // goes with transparent and has_transmission with transmissive. No row sets both.
        bool has_opacity, has_transmission, has_emission;
    };
    const Case cases[] = {
        {"no inputs", "", 1, 0, false, false, false},
        {"emission below threshold", "        color3f inputs:emissiveColor = (0, 0, 0.00005)", 1, 0, false, false, false},
        {"emission", "        color3f inputs:emissiveColor = (0, 0, 0.001)", 1, 0, false, false, true},
        {"constant opacity becomes transmission", "        float inputs:opacity = 0.4", 1, 0.6f, false, true, false},
        {"opacity with ior 1", "        float inputs:opacity = 0.4\n        float inputs:ior = 1.0", 0.4f, 0, true, false,
         false},
        {"opacity with threshold",
         "        float inputs:opacity = 0.4\n        float inputs:opacityThreshold = 0.5", 0.4f, 0, true, false,
         false},
    };
    std::string body;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Every case becomes its own material, M0 to M5, in a single stage, so the index links a
        // row to its path.
        body += material_with("UsdPreviewSurface", cases[i].inputs, "", "M" + std::to_string(i));
    }
    stage_from(body);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const uint32_t m = build("/M" + std::to_string(i));
        const nodes::Node_Graph& g = graph(m);
        const nodes::Node_Handle s = surface(m);
        EXPECT_FLOAT_EQ(f(g, s, "geometry_opacity"), c.opacity);
        // The weight is derived from the opacity, so a small rounding error is allowed.
        EXPECT_NEAR(f(g, s, "transmission_weight"), c.transmission, 1e-6f);
        EXPECT_EQ(scene.materials[m].transparent, c.has_opacity);
        EXPECT_EQ(scene.materials[m].transmissive, c.has_transmission);
        EXPECT_EQ(scene.materials[m].emissive, c.has_emission);
        // The luminance does not scale with the colour: the emission row has a colour of only
        // 0.001 and still expects 1.
        EXPECT_FLOAT_EQ(f(g, s, "emission_luminance"), c.has_emission ? 1.0f : 0.0f);
        // The first row authors no inputs, so what it shows are the defaults.
        if (i == 0) {
            EXPECT_TRUE(near3(rgb(g, s, "base_color"), {0.18f, 0.18f, 0.18f}));
            EXPECT_FLOAT_EQ(f(g, s, "specular_roughness"), 0.5f);
            EXPECT_FLOAT_EQ(f(g, s, "base_roughness"), 0.5f);
            EXPECT_FLOAT_EQ(f(g, s, "specular_ior"), 1.5f);
            EXPECT_FLOAT_EQ(f(g, s, "coat_roughness"), 0.01f);
        }
    }
}

// The first file sets specularColor without the workflow switch, so the colour stays white. The
// second turns the switch on and gets the red. It also connects opacity to a texture, which leaves
// no single number to turn into transmission, so the texture's alpha drives the geometric opacity
// instead.
TEST_F(Builder, SpecularColourNeedsTheSpecularWorkflowAndTexturedOpacityStaysGeometric) {
    const std::string tex = "    def Shader \"T\"\n    {\n        uniform token info:id = \"UsdUVTexture\"\n"
                            "        asset inputs:file = @a.png@\n        float outputs:a\n    }\n";
    write("off.usda", material_with("UsdPreviewSurface", "        color3f inputs:specularColor = (1, 0, 0)"));
    write("on.usda", material_with("UsdPreviewSurface",
                                   "        color3f inputs:specularColor = (1, 0, 0)\n"
                                   "        int inputs:useSpecularWorkflow = 1\n"
                                   "        float inputs:opacity.connect = </M/T.outputs:a>",
                                   tex));
    ASSERT_TRUE(open("off.usda"));
    uint32_t m = build("/M");
    EXPECT_TRUE(near3(rgb(graph(m), surface(m), "specular_color"), {1, 1, 1}));
    // Both files define /M, so everything built from the first has to go before the second is
    // opened. Cached indices point into the scene being destroyed, and an entry left in place
    // could answer the next build.
    usd::usd_stage_destroy(&stage);
    gpu_scene::destroy_scene(&scene, nullptr);
    cache.clear();
    textures.clear();
    ASSERT_TRUE(open("on.usda"));
    m = build("/M");
    EXPECT_TRUE(near3(rgb(graph(m), surface(m), "specular_color"), {1, 0, 0}));
    EXPECT_EQ(source_of(graph(m), surface(m), "geometry_opacity"), "lumarek:image_texture.alpha");
    EXPECT_TRUE(scene.materials[m].transparent);
    EXPECT_FALSE(scene.materials[m].transmissive);
}

// Two shader types with different input names end up on the same surface inputs: thin_walled and
// geometry_thin_walled both set geometry_thin_walled. Inputs that are not authored show the
// defaults of the shader type they came from.
TEST_F(Builder, UberShaderTables) {
    stage_from(
        material_with("ND_open_pbr_surface_surfaceshader",
                      "        float inputs:geometry_opacity = 0.5\n        float inputs:transmission_weight = 0.0005\n"
                      "        float inputs:thin_film_thickness = 0.5\n        bool inputs:geometry_thin_walled = 1") +
        "def Material \"Std\"\n{\n    token outputs:surface.connect = </Std/S.outputs:surface>\n"
        "    def Shader \"S\"\n    {\n        uniform token info:id = \"ND_standard_surface_surfaceshader\"\n"
        "        int inputs:thin_walled = 1\n        float inputs:transmission = 0.5\n"
        "        color3f inputs:base_color = (0.1, 0.2, 0.3)\n        token outputs:surface\n    }\n}\n");
    const uint32_t o = build("/M");
    const nodes::Node_Graph& g = graph(o);
    const nodes::Node_Handle s = surface(o);
    EXPECT_TRUE(scene.materials[o].transparent);
    EXPECT_FALSE(scene.materials[o].transmissive) << "0.0005 is below the threshold";
    // The input of 0.5 is multiplied by 1000 on the way, giving 500.
    EXPECT_FLOAT_EQ(f(g, s, "thin_film_thickness"), 500.0f) << "micrometres become nanometres";
    EXPECT_FLOAT_EQ(f(g, s, "coat_ior"), 1.6f);
    EXPECT_FLOAT_EQ(f(g, s, "specular_roughness"), 0.3f);
    EXPECT_TRUE(nodes::socket_value_get_bool(input(g, s, "geometry_thin_walled").value));

    const uint32_t st = build("/Std");
    const nodes::Node_Graph& h = graph(st);
    const nodes::Node_Handle t = surface(st);
    EXPECT_TRUE(nodes::socket_value_get_bool(input(h, t, "geometry_thin_walled").value)) << "an int counts";
    EXPECT_TRUE(scene.materials[st].transmissive);
    EXPECT_FALSE(scene.materials[st].transparent) << "standard surface has no opacity row";
    // The default differs by shader type: 0.2 here against 0.3 for OpenPBR above, and likewise a
    // coat_ior of 1.5 against 1.6. One shared set of defaults would break one half of this test.
    EXPECT_FLOAT_EQ(f(h, t, "specular_roughness"), 0.2f);
    EXPECT_FLOAT_EQ(f(h, t, "coat_ior"), 1.5f);
    EXPECT_FLOAT_EQ(f(h, t, "fuzz_roughness"), 0.3f);
    EXPECT_TRUE(near3(rgb(h, t, "base_color"), {0.1f, 0.2f, 0.3f}));
}

TEST_F(Builder, MdlStyleMaterials) {
    // This writes a material that has no info:id. It can be recognised only by its MDL source
    // asset and subIdentifier, and it is connected through outputs:mdl:surface instead of
    // outputs:surface.
    auto mdl = [](const std::string& name, const std::string& id, const std::string& inputs) {
        return "def Material \"" + name + "\"\n{\n    token outputs:mdl:surface.connect = </" + name +
               "/S.outputs:out>\n    def Shader \"S\"\n    {\n        uniform asset info:mdl:sourceAsset = @" + id +
               ".mdl@\n        uniform token info:mdl:sourceAsset:subIdentifier = \"" + id + "\"\n" + inputs +
               "\n        token outputs:out\n    }\n}\n";
    };
    stage_from(mdl("Clear_Glass", "OmniGlass", "") + mdl("LowIor", "OmniGlass", "        float inputs:glass_ior = 1.005") +
               mdl("Orm", "OmniPBR",
                   "        bool inputs:enable_ORM_texture = 0\n        asset inputs:ORM_texture = @orm.png@") +
               mdl("IntensityFirst", "OmniPBR",
                   "        float inputs:emissive_intensity = 0\n        color3f inputs:emissive_color = (1, 0, 0)") +
               mdl("IntensityLast", "OmniPBR",
                   "        color3f inputs:emissive_color = (1, 0, 0)\n        float inputs:emissive_intensity = 0") +
               mdl("BadIor", "OmniPBR", "        float inputs:glass_ior = 0.9\n        float inputs:ior = 1.0"));
    // No inputs are authored, so full transmission, the low roughness of 0.01 and the white
    // colours all follow from the OmniGlass identifier.
    const uint32_t glass = build("/Clear_Glass");
    nodes::Node_Handle s = surface(glass);
    EXPECT_FLOAT_EQ(f(graph(glass), s, "transmission_weight"), 1.0f);
    EXPECT_FLOAT_EQ(f(graph(glass), s, "specular_roughness"), 0.01f);
    EXPECT_TRUE(near3(rgb(graph(glass), s, "base_color"), {1, 1, 1}));
    EXPECT_TRUE(near3(rgb(graph(glass), s, "transmission_color"), {1, 1, 1}));
    EXPECT_FLOAT_EQ(f(graph(glass), s, "specular_ior"), 1.5f);
    EXPECT_TRUE(scene.materials[glass].transmissive);
    // A glass_ior of 1.005 is too close to 1 to be used, and 1.52 takes its place. That is not the
    // 1.5 expected above when the input is absent, so the two cases must stay apart.
    const uint32_t low = build("/LowIor");
    EXPECT_FLOAT_EQ(f(graph(low), surface(low), "specular_ior"), 1.52f);
    // The texture is authored but its enable switch is 0, so no image node may be made for it.
    const uint32_t orm = build("/Orm");
    EXPECT_TRUE(of_type(graph(orm), "lumarek:image_texture").empty());
    // Inputs are taken in the order in which they are authored. Here the zero intensity comes
    // first and the colour after it turns emission on with luminance 1. In IntensityLast the zero
    // comes after the colour and switches emission off again. Sorting the inputs would make the
    // two materials alike and break one of these checks.
    const uint32_t first = build("/IntensityFirst");
    EXPECT_FLOAT_EQ(f(graph(first), surface(first), "emission_luminance"), 1.0f);
    EXPECT_TRUE(scene.materials[first].emissive);
    const uint32_t last = build("/IntensityLast");
    EXPECT_FALSE(scene.materials[last].emissive) << "luminance 0 met after the colour";
    // Neither 0.9 nor 1.0 is above 1, so both inputs are passed over and the default of 1.5
    // remains.
    const uint32_t bad = build("/BadIor");
    EXPECT_FLOAT_EQ(f(graph(bad), surface(bad), "specular_ior"), 1.5f);
}

}  // namespace
