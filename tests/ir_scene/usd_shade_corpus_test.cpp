// Shading networks of the shared USD corpus: every Material of the test
// assets lowers, its graph dump shows the nodes and links a reading of the
// file gives, and every material compiles with the run-time compiler.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "support/corpus.h"

namespace {

// Three USD files are lowered once for the whole suite, and the tests then only read the result
// through the global corpus pointer. For each material, lowering records its graph as sorted text
// and appends its generated shader function to one source string, which is compiled as a single
// library at the end of the suite's setup. The topology tests compare the recorded text with
// expected links, and the last test looks up each function in the library. When the assets are
// absent the pointer stays null.
std::string assets_dir() { return lmk_test::corpus_path("usd/test_assets/"); }

// A text copy of what one material lowered to. It holds no references to the stage or the graph,
// so it outlives the stage, which is destroyed after each file.
struct Lowered {
    std::string file;
    std::string material;  // prim path
    std::string dump;      // topology dump of the graph
    std::vector<std::string> links;
    std::vector<std::string> types;
    // Textures of the material: "path from_file bytes".
    std::vector<std::string> textures;
};

// State shared by the suite. The material at index i in materials is the one whose shader function
// carries number i, because both are appended in the same loop step.
struct Corpus {
    std::vector<Lowered> materials;
    std::vector<gpu_scene::Scene> scenes;
    std::string source;
    rhi::Device* device = nullptr;
    rhi::Shader_Library library{};
    std::string error;
    // Number given to the next emitted function, and after setup the count of all of them.
    size_t function_count = 0;
};
Corpus* corpus = nullptr;

// Gives "namespace:name", such as "core:mix_color", or "?" when no schema is registered for the
// type id, so an unknown node shows up as a text mismatch instead of a crash.
std::string type_name(const nodes::Node_Graph& g, nodes::Node_Handle n) {
    const nodes::Node_Schema* s = nodes::schema_find_by_type_id(g.nodes[n].type_id);
    return s ? std::string(s->namespace_) + ":" + std::string(s->name) : "?";
}

// A failed ASSERT here leaves only this function, so the suite setup still goes on to the next
// file.
void lower_file(const std::string& file) {
    usd::Usd_Stage stage;
    ASSERT_TRUE(usd::usd_stage_open(&stage, assets_dir() + file)) << file;
    gpu_scene::Scene scene;
    usd::Shade_Texture_Map textures(std::pmr::get_default_resource());
    usd::Bridge_Material_Cache cache(std::pmr::get_default_resource());
    std::vector<usd::Path_Id> materials;
    for (const usd::Usd_Prim_Record& r : stage.prims)
        if (usd::token_to_string(stage.token_pool, r.type_name) == "Material") materials.push_back(r.path);
    EXPECT_FALSE(materials.empty()) << file;
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    for (usd::Path_Id m : materials) {
        const uint32_t index = usd::_bridge_get_or_compile_material(&stage, m, -1, false, "", grey, &scene.textures,
                                                                    &scene.materials, &textures, &cache,
                                                                    std::pmr::get_default_resource());
        // This refers into scene.materials, which the next compile call may grow, so it is taken
        // anew for each material and not kept.
        const nodes::Node_Graph& g = scene.materials[index].graph;
        Lowered l;
        l.file = file;
        l.material = std::string(usd::sdf_path_to_string(stage.path_table, stage.token_pool, m));
        nodes::node_graph_dump(&g, l.dump, logging::Verbosity::Topology);
        for (const nodes::Node& n : g.nodes)
            if (n.handle != nodes::INVALID_NODE) l.types.push_back(type_name(g, n.handle));
        // Links name node types, not single nodes: two image textures fed by coordinates give the
        // same line twice. Such repeats are kept, so the tests also check how many there are.
        for (const nodes::Node_Link& k : g.links)
            l.links.push_back(type_name(g, k.from_node) + "." + std::string(g.sockets[k.from_socket].identifier) +
                              " -> " + type_name(g, k.to_node) + "." + std::string(g.sockets[k.to_socket].identifier));
        for (uint32_t t : scene.materials[index].texture_indices) {
            const gpu_scene::Scene_Texture& tex = scene.textures[t];
            l.textures.push_back(std::string(tex.path) + " " + std::to_string(tex.from_file) + " " +
                                 std::to_string(tex.data.size()));
        }
        // Sorting makes the comparison independent of the order in which lowering created nodes
        // and links; expected lists must therefore be in sorted order as well.
        std::sort(l.types.begin(), l.types.end());
        std::sort(l.links.begin(), l.links.end());
        // The counter advances across files, so function names stay unique in the one source that
        // is compiled.
        corpus->source += material_ir::emit_msl_material(&scene.materials[index].graph,
                                                         int32_t(corpus->function_count++), nullptr, nullptr, {});
        corpus->materials.push_back(std::move(l));
    }
    corpus->scenes.push_back(std::move(scene));
    // By now the prim paths have been copied into strings, so nothing recorded needs the stage's
    // path table or token pool.
    usd::usd_stage_destroy(&stage);
}

class UsdShadeCorpus : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!lmk_test::corpus_present()) return;
        corpus = new Corpus;
        // The library text goes first and the generated functions are appended to it, making one
        // compilable source.
        corpus->source = renderer::material_library_text();
        testing::internal::CaptureStdout();
        for (const char* file : {"TextureCoordinateTest/TextureCoordinateTest.usda",
                                 "NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usda",
                                 "RoughnessTest/RoughnessTest.usdz"})
            lower_file(file);
        // What lowering printed is dropped. This capture must end before the next begins, since
        // googletest allows one stdout capture at a time.
        testing::internal::GetCapturedStdout();
        corpus->device = new rhi::Device;
        // Without a device the library stays empty and only the compile test fails, reporting this
        // text; the topology tests need no device.
        if (!rhi::create_device(corpus->device)) {
            corpus->error = "no device";
            return;
        }
        testing::internal::CaptureStdout();
        const rhi::Shader_Error e = rhi::create_shader_library(corpus->device, corpus->source, &corpus->library);
        // The compiler's printed messages become the failure text, with a generic one if it
        // printed nothing.
        corpus->error = testing::internal::GetCapturedStdout();
        if (e != rhi::Shader_Error::None && corpus->error.empty()) corpus->error = "compile failed";
    }
    static void TearDownTestSuite() {
        if (corpus == nullptr) return;
        // The library and the compiler are released before the device they were created with.
        rhi::destroy_shader_library(&corpus->library);
        if (corpus->device != nullptr) {
            rhi::destroy_shader_compiler(corpus->device);
            rhi::destroy_device(corpus->device);
            delete corpus->device;
        }
        for (gpu_scene::Scene& s : corpus->scenes) gpu_scene::destroy_scene(&s, nullptr);
        delete corpus;
        corpus = nullptr;
    }
    // Runs before each test body. The bodies dereference corpus, which is null when the assets are
    // absent.
    void SetUp() override { LMK_NEED_CORPUS(); }

    // Searches the materials of all files by full prim path. An unknown path records a failure and
    // returns an empty entry, so the caller's comparisons still run; that entry is static because
    // callers keep the reference.
    static const Lowered& find(const std::string& material) {
        for (const Lowered& l : corpus->materials)
            if (l.material == material) return l;
        static const Lowered none;
        ADD_FAILURE() << "no material " << material;
        return none;
    }
};

TEST_F(UsdShadeCorpus, TextureCoordinateTestMaterials) {
    const std::string root = "/Asset/Materials/UsdPreviewSurface/Materials/";
    EXPECT_EQ(find(root + "BackPlaneMat").links,
              (std::vector<std::string>{"lumarek:open_pbr_surface.surface -> lumarek:surface_output.surface"}));
    EXPECT_EQ(find(root + "BackPlaneMat").types,
              (std::vector<std::string>{"lumarek:open_pbr_surface", "lumarek:surface_output"}));
    // A texture read through "st0" coordinates, scaled per channel into the base colour.
    const std::vector<std::string> textured = {
        "blender:tex_coord.uv -> lumarek:image_texture.uv",
        "core:mix_color.result -> lumarek:open_pbr_surface.base_color",
        "lumarek:image_texture.color -> core:mix_color.a",
        "lumarek:open_pbr_surface.surface -> lumarek:surface_output.surface",
    };
    for (const char* m : {"BottomLeftMat", "BottomRightMat", "TopLeftMat", "TopRightMat"}) {
        const Lowered& l = find(root + m);
        EXPECT_EQ(l.links, textured) << m << "\n" << l.dump;
        for (const char* text : {"lumarek:image_texture", "\"srgb_rec709_scene\"", "blender:tex_coord", "core:mix_color"})
            EXPECT_NE(l.dump.find(text), std::string::npos) << m << " " << text << "\n" << l.dump;
    }
    // Matches the dump's own number formatting, so a change in how floats are printed breaks this
    // as well as a change in the value.
    EXPECT_NE(find(root + "BottomLeftMat").dump.find("rgb(0, 0.16000001, 0.8)"), std::string::npos)
        << find(root + "BottomLeftMat").dump;
}

TEST_F(UsdShadeCorpus, NormalsTextureBiasAndScaleMaterials) {
    const std::vector<std::string> normal_mapped = {
        "blender:normal_map.normal -> lumarek:open_pbr_surface.normal",
        "blender:tex_coord.uv -> lumarek:image_texture.uv",
        "lumarek:image_texture.color -> blender:normal_map.color",
        "lumarek:open_pbr_surface.surface -> lumarek:surface_output.surface",
    };
    // The two cubes whose maps store another convention (their scale and
    // bias say which) have the colour re-encoded before the normal-map node.
    const std::vector<std::string> re_encoded = {
        "blender:normal_map.normal -> lumarek:open_pbr_surface.normal",
        "blender:tex_coord.uv -> lumarek:image_texture.uv",
        "core:mix_color.result -> blender:normal_map.color",
        "core:mix_color.result -> core:mix_color.a",
        "lumarek:image_texture.color -> core:mix_color.a",
        "lumarek:open_pbr_surface.surface -> lumarek:surface_output.surface",
    };
    for (const char* m : {"RNormals", "RNormalsReversedX0BiasZ", "RNormalsReversedY"}) {
        const Lowered& l = find(std::string("/NormalsTextureBiasAndScale/Looks/") + m);
        // The string_view makes this compare text; comparing the two char pointers would compare
        // addresses. In the re-encoded graphs two mix nodes are chained, hence a link from
        // mix_color to mix_color.
        EXPECT_EQ(l.links, std::string_view(m) == "RNormals" ? normal_mapped : re_encoded) << m << "\n" << l.dump;
        EXPECT_NE(l.dump.find("\"lin_rec709_scene\""), std::string::npos) << "raw normal maps read linear\n" << l.dump;
    }
}

TEST_F(UsdShadeCorpus, RoughnessTestMaterials) {
    // Six materials share a base-colour texture and an opacity texture read
    // through its alpha; three author the roughness as a constant, three read
    // it from one channel of a packed texture (red 0, green 0.33, blue 0.66).
    const std::vector<std::string> shared = {
        "blender:tex_coord.uv -> lumarek:image_texture.uv",
        "lumarek:image_texture.alpha -> lumarek:open_pbr_surface.geometry_opacity",
        "lumarek:image_texture.color -> lumarek:open_pbr_surface.base_color",
        "lumarek:open_pbr_surface.surface -> lumarek:surface_output.surface",
    };
    // Takes the shared links by value, so the original stays as it is for the next case, and sorts
    // the merged list to match the recorded order. Repeats are kept: four shared links plus one
    // make five for a constant roughness, plus five make nine for a textured one.
    auto with = [](std::vector<std::string> links, std::vector<std::string> more) {
        links.insert(links.end(), more.begin(), more.end());
        std::sort(links.begin(), links.end());
        return links;
    };
    // Exactly one of constant and channel is set in each case.
    struct Case {
        const char* material;
        const char* constant;  // nullptr: from the texture
        const char* channel;
    };
    // The line break ends each pattern so that "= 0" cannot match the start of "= 0.33".
    const Case cases[] = {{"Const000", "'specular_roughness' = 0\n", nullptr},
                          {"Const033", "'specular_roughness' = 0.33\n", nullptr},
                          {"Const066", "'specular_roughness' = 0.66\n", nullptr},
                          {"Tex000", nullptr, "red"},
                          {"Tex033", nullptr, "green"},
                          {"Tex066", nullptr, "blue"}};
    for (const Case& c : cases) {
        const Lowered& l = find(std::string("/Roughness/Materials/") + c.material);
        if (c.constant != nullptr) {
            // The added coordinate link is the second texture's: base colour and opacity are read
            // by separate image nodes. A packed roughness texture brings a third.
            EXPECT_EQ(l.links, with(shared, {"blender:tex_coord.uv -> lumarek:image_texture.uv"})) << l.dump;
            EXPECT_NE(l.dump.find(c.constant), std::string::npos) << l.dump;
            continue;
        }
        // The textures are members of the package, registered with their bytes.
        EXPECT_FALSE(l.textures.empty()) << c.material;
        // Each entry reads like "RoughnessTest.usdz[a.png] 0 512": the member in brackets, then
        // from_file as 0, then the byte count, which is taken from after the last space.
        for (const std::string& t : l.textures) {
            EXPECT_NE(t.find("RoughnessTest.usdz["), std::string::npos) << t;
            EXPECT_NE(t.find("] 0 "), std::string::npos) << "embedded: " << t;
            EXPECT_GT(std::stoull(t.substr(t.rfind(' ') + 1)), 0u) << "with the member's bytes: " << t;
        }
        // One channel output drives both the base and the specular roughness, so it appears in two
        // links.
        const std::string channel = std::string("core:separate_color.") + c.channel;
        EXPECT_EQ(l.links, with(shared, {"blender:tex_coord.uv -> lumarek:image_texture.uv",
                                         "blender:tex_coord.uv -> lumarek:image_texture.uv",
                                         "lumarek:image_texture.color -> core:separate_color.color",
                                         channel + " -> lumarek:open_pbr_surface.base_roughness",
                                         channel + " -> lumarek:open_pbr_surface.specular_roughness"}))
            << l.dump;
    }
}

TEST_F(UsdShadeCorpus, EveryMaterialCompiles) {
    // All functions share one library, so a single material that fails to compile leaves nothing
    // to look up; the stored error says why.
    ASSERT_NE(corpus->library.library, nullptr) << corpus->error;
    for (size_t i = 0; i < corpus->function_count; ++i)
        EXPECT_NE(rhi::library_object_symbol(corpus->library.library, common::format("evaluate_material_%u", unsigned(i))),
                  nullptr)
            << corpus->materials[i].material;
}

}  // namespace
