// Material state of the shell without a device: views and signatures at
// adoption, new materials, UDIM tile names, and a live-link materials slice
// moved into the scene (texture identity and remapping, growth that never
// shrinks, empty graphs, forced transparency).

#include <gtest/gtest.h>

#include <memory>

#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/signature.h"
#include "shell_fixture.h"

namespace {

using test::App_State;

// The ids are built from the library and node name at compile time, and the helpers below compare
// them with each node's type_id.
constexpr nodes::Node_Type_Id OPEN_PBR = nodes::node_type_id("lumarek", "open_pbr_surface");
constexpr nodes::Node_Type_Id IMAGE_TEXTURE = nodes::node_type_id("lumarek", "image_texture");

// Each test builds its own App_State on the heap, so nothing carries over between tests. The
// allocator is set first because the view sync and all the later teardown use it, and the scene
// must be in place before the sync gives its materials their views.
struct Cpu_Materials {
    std::unique_ptr<App_State> app = std::make_unique<App_State>();
    Cpu_Materials() {
        app->allocator = std::pmr::get_default_resource();
        logging::set_config_for_tests(logging::Log_Config{});
        app->scene = shell_test::two_quad_scene();
        app->scene_loaded = true;
        test::_sync_scene_material_graph_uis(app.get(), app->allocator);
    }
    // The package scene is destroyed in every test, including those that never fill it. All
    // teardown happens here, while the App_State that the unique_ptr owns still exists.
    ~Cpu_Materials() {
        test::app_destroy_material_views(app.get());
        lmk::destroy_scene(&app->live_link_scene, app->allocator);
        gpu_scene::destroy_scene(&app->scene, app->allocator);
    }
};

// Returns the first match, or INVALID_NODE when the graph has no node of that type. With several
// nodes of one type, the caller has to keep the handles itself, as the image nodes below do.
nodes::Node_Handle find_node(const nodes::Node_Graph& g, nodes::Node_Type_Id type) {
    for (const nodes::Node& n : g.nodes)
        if (n.type_id == type) return n.handle;
    return nodes::INVALID_NODE;
}

// The reference points into the graph's own socket storage, so a write through it edits the graph.
// Use it at once, before anything adds sockets. The check is an EXPECT because gtest's ASSERT
// macros need a function that returns void.
nodes::Socket_Value& input_value(nodes::Node_Graph* g, nodes::Node_Type_Id type, std::string_view id) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(g, find_node(*g, type), false, id);
    EXPECT_NE(s, nodes::INVALID_SOCKET) << id;
    return g->sockets[s].value;
}

// The default surface graph, as a package material would bring it.
nodes::Node_Graph default_graph() {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    // Filling the default graph needs a view to go with it. This one serves only that call and is
    // destroyed before the graph is returned.
    ui_nodes::Graph_UI_Context scratch = ui_nodes::graph_ui_context_create(nullptr);
    test::_populate_default_openpbr_graph(&g, &scratch);
    ui_nodes::graph_ui_context_destroy(&scratch);
    return g;
}

TEST(Material_Views, AdoptionGivesEveryMaterialAViewAndEmptyGraphsTheDefaultSurface) {
    Cpu_Materials t;
    App_State& app = *t.app;
    ASSERT_EQ(app.material_graph_uis.size(), 3u);
    ASSERT_EQ(app.material_lobe_signatures.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const nodes::Node_Graph& g = app.scene.materials[i].graph;
        EXPECT_EQ(g.nodes.size(), 2u);
        EXPECT_EQ(g.links.size(), 1u);
        EXPECT_TRUE(app.material_graph_uis[i].nodes[find_node(g, OPEN_PBR)].show_preview);
        // The stored signature must equal one computed afresh from the graph as it now stands,
        // default surface included.
        EXPECT_EQ(app.material_lobe_signatures[i], material_ir::material_compute_lobe_signature(&g));
    }
    // Instance 0 has no binding: its mesh's first submesh decides.
    EXPECT_EQ(app.editor_material_index, 0);
    EXPECT_EQ(app.editor_submesh_index, -1);

    // The scene held three materials, so the new one takes index 3. Its name, its function name
    // and the editor's selection all follow from that index.
    test::_create_new_scene_material(&app, app.allocator);
    ASSERT_EQ(app.scene.materials.size(), 4u);
    EXPECT_EQ(app.scene.materials[3].name, "Material_3");
    EXPECT_EQ(app.editor_material_index, 3);
    EXPECT_EQ(app.material_graph_uis.size(), 4u);
    EXPECT_EQ(app.scene.material_functions.back().name, "evaluate_material_3");
}

TEST(Material_Views, UdimTileNames) {
    // A tile name needs some text, an underscore and four digits. The range is probed at both
    // ends: 1001 and 1999 pass, 0999 and 2000 fail. The other failures lack the underscore, lack
    // the text before it, or have a letter among the digits.
    const std::pair<const char*, bool> cases[] = {{"Wood_1001", true}, {"Wood_1999", true}, {"W_1002", true},
                                                  {"Wood_0999", false}, {"Wood1001", false}, {"Wood_2000", false},
                                                  {"_1001", false},     {"Wood_10a1", false}};
    for (auto [name, tile] : cases) EXPECT_EQ(test::is_udim_tile_name(name), tile) << name;
}

// Kind 1 carries a path and kind 0 carries bytes. In the cases below, usage 7 and 1 count as
// colour and 0 does not.
lmk::Lmk_Texture path_texture(const char* path, uint32_t usage) {
    return lmk::Lmk_Texture{.kind = 1, .path = std::pmr::string(path), .usage = usage};
}
lmk::Lmk_Texture embedded_texture(std::initializer_list<uint8_t> bytes, uint32_t usage) {
    return lmk::Lmk_Texture{.kind = 0, .data = std::pmr::vector<uint8_t>(bytes), .usage = usage};
}
// An empty path marks the texture as embedded: path[0] is then the terminating zero, so from_file
// becomes 0.
gpu_scene::Scene_Texture scene_texture(const char* path, std::initializer_list<uint8_t> bytes, uint32_t color) {
    gpu_scene::Scene_Texture t;
    t.from_file = path[0] ? 1 : 0;
    t.path = path;
    t.data = std::pmr::vector<uint8_t>(bytes);
    t.is_color = color;
    return t;
}

TEST(Live_Link_Materials, TexturesMapByIdentityAndMaterialsMoveIn) {
    Cpu_Materials t;
    App_State& app = *t.app;
    // These must land at indices 0 to 2, so the test relies on the fixture scene having no
    // textures of its own.
    app.scene.textures.push_back(scene_texture("/a.png", {}, 1));
    app.scene.textures.push_back(scene_texture("", {1, 2, 3}, 0));
    app.scene.textures.push_back(scene_texture("/b.png", {}, 0));

    lmk::Lmk_Scene& pkg = app.live_link_scene;
    pkg.textures.push_back(path_texture("/a.png", 7));        // same path, colour: scene 0
    pkg.textures.push_back(embedded_texture({1, 2, 3}, 0));   // same bytes: scene 1
    // This is the entry whose index changes: package 2 becomes scene 3, because three scene
    // textures already exist. The graph reference to 2 below depends on it.
    pkg.textures.push_back(embedded_texture({9, 9, 9}, 0));   // same length, new image: appended as 3
    pkg.textures.push_back(path_texture("", 1));              // no source: itself
    pkg.textures.push_back(path_texture("/b.png", 1));        // path of 2 but colour: appended as 4

    // Material 0: the colour changed. 1: unchanged, forced transparent.
    // 2: three image nodes. 3 (new): no nodes.
    std::pmr::vector<lmk::Lmk_Material> mats;
    for (int i = 0; i < 4; ++i) mats.push_back(lmk::Lmk_Material{.name = std::pmr::string("M")});
    mats[0].graph = default_graph();
    input_value(&mats[0].graph, OPEN_PBR, "base_color").f32[1] = 0.123f;
    mats[1].graph = default_graph();
    mats[1].flags = 1;
    mats[2].graph = default_graph();
    // One valid reference, one negative, and one past the package's five textures.
    const int32_t refs[3] = {2, -1, 9};
    nodes::Node_Handle images[3];
    for (int k = 0; k < 3; ++k) {
        // The handles are kept because they must still find the same nodes once the graph has
        // moved into the scene.
        images[k] = nodes::node_instantiate(&mats[2].graph, nodes::schema_find_by_type_id(IMAGE_TEXTURE));
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&mats[2].graph, images[k], false, "texture_index");
        mats[2].graph.sockets[s].value.i32[0] = refs[k];
    }
    mats[3].graph = nodes::graph_create(nullptr);
    pkg.materials = std::move(mats);
    // Taken before the sync. Material 1 arrives with the same graph and only its transparency
    // forced, which must leave the signature alone.
    const uint32_t signature_1 = app.material_lobe_signatures[1];

    test::_sync_live_link_materials(&app);

    ASSERT_EQ(app.scene.textures.size(), 5u);
    EXPECT_EQ(app.scene.textures[3].data, (common::Shared_Bytes{9, 9, 9}));
    // Without a path, the name comes from the scene index; the texture appended from a path is
    // named after its file instead.
    EXPECT_EQ(app.scene.textures[3].name, "Texture_3");
    EXPECT_EQ(app.scene.textures[4].path, "/b.png");
    EXPECT_EQ(app.scene.textures[4].is_color, 1u);
    EXPECT_EQ(app.scene.textures[4].name, "b.png");
    const nodes::Node_Graph& g2 = app.scene.materials[2].graph;
    const int32_t expected[3] = {3, -1, 9};  // 2 remapped; out-of-range references left alone
    for (int k = 0; k < 3; ++k) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g2, images[k], false, "texture_index");
        EXPECT_EQ(g2.sockets[s].value.i32[0], expected[k]) << k;
    }

    ASSERT_EQ(app.scene.materials.size(), 4u);
    // Views, signatures and functions run parallel to the materials, so all of them must grow from
    // three to four.
    EXPECT_EQ(app.material_graph_uis.size(), 4u);
    EXPECT_EQ(app.material_lobe_signatures.size(), 4u);
    ASSERT_EQ(app.scene.material_functions.size(), 4u);
    EXPECT_EQ(app.scene.material_functions[3].name, "evaluate_material_3");
    EXPECT_EQ(app.scene.material_functions[3].entry, "evaluate_material_3");
    EXPECT_EQ(app.scene.materials[3].graph.nodes.size(), 2u) << "an empty graph arrives as the default surface";
    EXPECT_FLOAT_EQ(input_value(&app.scene.materials[0].graph, OPEN_PBR, "base_color").f32[1], 0.123f);
    EXPECT_TRUE(app.scene.materials[1].transparent);
    EXPECT_EQ(app.material_lobe_signatures[1], signature_1);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(app.material_lobe_signatures[i], material_ir::material_compute_lobe_signature(&app.scene.materials[i].graph));
    EXPECT_TRUE(app.pending_changes & renderer::SETTINGS_SPECIALIZE) << "forced transparency flips the flag";
    EXPECT_TRUE(app.pending_changes & renderer::SETTINGS_RESET_ACCUM);
    for (const lmk::Lmk_Material& m : pkg.materials) EXPECT_TRUE(m.graph.nodes.empty()) << "graphs moved out";

    // A package with fewer materials leaves the others in place.
    std::pmr::vector<lmk::Lmk_Material> one;
    one.push_back(lmk::Lmk_Material{.name = std::pmr::string("Only"), .graph = default_graph()});
    // The new list replaces all four entries, so the second sync sees a single material, for slot
    // 0.
    pkg.materials = std::move(one);
    test::_sync_live_link_materials(&app);
    EXPECT_EQ(app.scene.materials.size(), 4u);
    EXPECT_EQ(app.scene.materials[0].name, "Only");
    // Five nodes are the two of the default surface plus the three image nodes, so material 2 kept
    // its graph from the first sync.
    EXPECT_EQ(app.scene.materials[2].graph.nodes.size(), 5u);
}

}  // namespace
