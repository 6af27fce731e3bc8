// The live link end to end: the program runs on a copy of the sample package
// while the test, between frames, rewrites its files as an exporter would: a
// colour, a half-written slice, an added node, a light, the manifest. The log
// shows the cheapest update for each, in order, and the saved image shows the
// new colour.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/image_load.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/scene.h"

namespace {

using namespace lmk_pack;

// The base colour of the first OpenPBR node of a material section.
void set_base_color(Graph_Desc* g, float r, float gr, float b) {
    for (Node_Entry& n : g->nodes) {
        if (g->strings[n.type] != "lumarek:open_pbr_surface") continue;
        for (Socket_Entry& s : n.inputs)
            if (s.identifier == "base_color") s = socket_floats("base_color", s.type, r, gr, b);
        return;
    }
    ADD_FAILURE() << "no OpenPBR node";
}

// Appends an unconnected constant node, as an artist would drop one in.
void add_constant_node(Graph_Desc* g) {
    nodes::Node_Graph scratch = nodes::graph_create(nullptr);
    nodes::node_instantiate(&scratch, nodes::schema_find_by_type_id(nodes::node_type_id("core", "constant_float")));
    Graph_Desc one = graph_from_node_graph(scratch);
    nodes::graph_destroy(&scratch);
    Node_Entry e = one.nodes.at(0);
    g->strings.push_back(one.strings.at(e.type));
    e.type = uint32_t(g->strings.size() - 1);
    e.id = 100000;
    g->nodes.push_back(e);
}

struct Link_Script {
    std::string dir;
    Package_Desc desc = simple_scene();
    size_t nodes_before = 0;
    bool truncated_left_old_materials = false;
    bool truncated_seen = false;
};

void write_slice(const Link_Script& s, const char* name, const Bytes& bytes) {
    ASSERT_TRUE(write_file(s.dir + "/" + name, bytes)) << name;
}

// Between frames: frame 2 recolours the backdrop, frame 4 writes the next
// version cut short, frame 6 writes it whole (a node added), frame 8 changes
// the key light, frame 10 rewrites the manifest.
void script(test::App_State* app, int32_t frame, void* user) {
    auto* s = static_cast<Link_Script*>(user);
    Graph_Desc& backdrop = s->desc.materials[0].graph;
    switch (frame) {
        case 2:
            set_base_color(&backdrop, 0.05f, 0.6f, 0.05f);
            write_slice(*s, "materials.lmk", write_materials_slice(s->desc));
            break;
        case 4: {
            s->nodes_before = app->scene.materials[0].graph.nodes.size();
            add_constant_node(&backdrop);
            Bytes whole = write_materials_slice(s->desc);
            whole.resize(whole.size() * 2 / 3);
            write_slice(*s, "materials.lmk", whole);
            break;
        }
        case 5:
        case 6:
            if (frame == 5) {
                s->truncated_seen = true;
                s->truncated_left_old_materials = app->scene.materials[0].graph.nodes.size() == s->nodes_before;
                break;
            }
            write_slice(*s, "materials.lmk", write_materials_slice(s->desc));
            break;
        case 8:
            s->desc.lights[0].intensity = 120.0f;
            write_slice(*s, "lights.lmk", write_lights_slice(s->desc));
            break;
        case 10:
            write_slice(*s, "scene.lmk", write_manifest(s->desc));
            break;
        default: break;
    }
}

TEST(Live_Link, SlicesReachTheRunningSceneByTheCheapestRoad) {
    Link_Script s;
    s.dir = make_temp_dir("lmk_live_link");
    std::filesystem::copy(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", s.dir,
                          std::filesystem::copy_options::recursive);
    // Kept beside the build for a look after the run.
    const std::string out_png = std::string(LMK_BINARY_DIR) + "/live_link_final.png";
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "60", 1);
    setenv("LUMAREK_SPP", "6", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "64", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "36", 1);
    setenv("LUMAREK_OUTPUT_PATH", out_png.c_str(), 1);
    char program[] = "lumarek";
    char* argv[] = {program, s.dir.data(), nullptr};
    test::Run_Hooks hooks;
    hooks.before_frame = script;
    hooks.user_data = &s;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code =
        test::run(2, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (const char* v : {"LUMAREK_FRAME_LIMIT", "LUMAREK_SPP", "LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT",
                          "LUMAREK_OUTPUT_PATH"})
        unsetenv(v);
    EXPECT_EQ(code, test::EXIT_OK) << out;

    // One line per change, in order, and nothing for the half-written slice.
    size_t at = out.find("Live Link Watcher active for package");
    ASSERT_NE(at, std::string::npos) << out;
    for (const char* line : {"[Live Link] Materials synchronized via GPU uniform buffer (1 updated, 0 MSL recompiles)",
                             "[Live Link] Materials synchronized (1/5 MSL shaders recompiled)",
                             "[Live Link] Lights synchronized (1 finite, 1 infinite)",
                             "[Live Link] Package manifest modified, reloading full LMK package...",
                             "Live Link Watcher active for package"}) {
        size_t next = out.find(line, at + 1);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    size_t syncs = 0;
    for (size_t p = out.find("Materials synchronized"); p != std::string::npos;
         p = out.find("Materials synchronized", p + 1))
        ++syncs;
    EXPECT_EQ(syncs, 2u) << out;
    EXPECT_TRUE(s.truncated_seen);
    EXPECT_TRUE(s.truncated_left_old_materials) << "a half-written slice must not replace the materials";

    // The reloaded package renders the green backdrop.
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(out_png, &img, std::pmr::get_default_resource())) << out;
    double sum[3] = {};
    for (size_t p = 0; p < size_t(img.width * img.height); ++p)
        for (int c = 0; c < 3; ++c) sum[c] += img.pixels[p * 4 + c];
    image::image_free(&img);
    EXPECT_GT(sum[1], 1.4 * sum[0]) << "green backdrop expected (r " << sum[0] << ", g " << sum[1] << ")";
    EXPECT_GT(sum[1], 1.4 * sum[2]);
    remove_tree(s.dir);
}

}  // namespace
