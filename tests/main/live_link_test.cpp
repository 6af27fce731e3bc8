// The live link end to end: the program runs on a copy of the sample package
// while the test, between frames, rewrites its files as an exporter would: a
// colour, a half-written slice, an added node, a light, the manifest. The log
// shows the cheapest update for each, in order, and the saved image shows the
// new colour. A slice that does not parse is read once (twice when it was
// caught fresh), reported once in the log and in the menu bar, and the
// recompile line says what the renderer did.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include "image/image_load.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/scene.h"
#include "support/test_sandbox.h"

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
    const std::string out_png = lmk_test::process_file("live_link_final.png");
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

// Appends an unconnected node of `type` (namespace, name).
void add_loose_node(Graph_Desc* g, const char* ns, const char* name, uint32_t id) {
    nodes::Node_Graph scratch = nodes::graph_create(nullptr);
    nodes::node_instantiate(&scratch, nodes::schema_find_by_type_id(nodes::node_type_id(ns, name)));
    Graph_Desc one = graph_from_node_graph(scratch);
    nodes::graph_destroy(&scratch);
    Node_Entry e = one.nodes.at(0);
    g->strings.push_back(one.strings.at(e.type));
    e.type = uint32_t(g->strings.size() - 1);
    e.id = id;
    g->nodes.push_back(e);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct Damage_Script {
    std::string dir;
    Package_Desc desc = simple_scene();
    int damaged_frame = -1, reported_frame = -1, fixed_frame = -1, synced_frame = -1;
    int64_t damaged_ns = 0, reported_ns = 0;
    int reads_after_report = 0;  // frames whose poll would read the slice again
    std::string message;
    bool message_drawn = false;
    bool message_cleared = false;
    size_t nodes_before = 0;
};

// Frame 2 writes a materials slice whose body ends early (a valid header; a
// node added to the backdrop, so the whole version is a structural change).
// It is caught fresh: read at once, again once settled, then reported. Five
// frames after the report the exporter writes it whole.
void damage_script(test::App_State* app, int32_t frame, void* user) {
    auto* s = static_cast<Damage_Script*>(user);
    const int64_t now = lmk::wall_clock_ns();
    if (frame == 2) {
        s->nodes_before = app->scene.materials[0].graph.nodes.size();
        add_loose_node(&s->desc.materials[0].graph, "core", "reroute", 100001);
        Bytes cut = write_materials_slice(s->desc);
        cut.resize(cut.size() - 5);
        ASSERT_TRUE(write_file(s->dir + "/materials.lmk", cut));
        s->damaged_frame = frame;
        s->damaged_ns = now;
        return;
    }
    if (s->damaged_frame < 0) return;
    if (s->reported_frame < 0 && !app->live_link_message.empty()) {
        s->reported_frame = frame;
        s->reported_ns = now;
        s->message = app->live_link_message;
    }
    if (s->reported_frame >= 0 && s->fixed_frame < 0) {
        // The menu bar of the frame just drawn shows the message.
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.text.find(s->message) != std::string::npos) s->message_drawn = true;
        if (lmk::poll_package_watcher(app->live_link_watcher, now).changes & lmk::CHANGE_MATERIALS)
            s->reads_after_report++;
        if (frame == s->reported_frame + 5) {
            ASSERT_TRUE(write_file(s->dir + "/materials.lmk", write_materials_slice(s->desc)));
            s->fixed_frame = frame;
        }
        return;
    }
    if (s->fixed_frame >= 0 && frame > s->fixed_frame + 1 && s->synced_frame < 0) {
        s->synced_frame = frame;
        s->message_cleared = app->live_link_message.empty();
        test::app_request_quit(app);
    }
    // Nothing reported within 5 s: give up (the checks below fail).
    if (now - s->damaged_ns > 5'000'000'000) test::app_request_quit(app);
}

TEST(Live_Link, ADamagedSliceIsReadOnceReportedOnceAndTheRecompileLineAgreesWithTheRenderer) {
    Damage_Script s;
    s.dir = make_temp_dir("lmk_live_link_damaged");
    std::filesystem::copy(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", s.dir,
                          std::filesystem::copy_options::recursive);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "100000", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "32", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "18", 1);
    char program[] = "lumarek";
    char* argv[] = {program, s.dir.data(), nullptr};
    test::Run_Hooks hooks;
    hooks.before_frame = damage_script;
    hooks.user_data = &s;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code =
        test::run(2, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (const char* v : {"LUMAREK_FRAME_LIMIT", "LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT"}) unsetenv(v);
    EXPECT_EQ(code, test::EXIT_OK) << out;

    // Reported once, after the slice had been left alone for the settle time,
    // in the log and in the menu bar, naming the file and the reason.
    ASSERT_GE(s.reported_frame, 0) << out;
    EXPECT_GE(s.reported_ns - s.damaged_ns, lmk::SLICE_SETTLE_NS);
    EXPECT_EQ(count_of(out, "[Live Link] materials.lmk could not be read: it ends before the records it declares"), 1u)
        << out;
    EXPECT_EQ(s.message, "Live Link: materials.lmk could not be read (it ends before the records it declares)");
    EXPECT_TRUE(s.message_drawn);
    EXPECT_EQ(s.reads_after_report, 0) << "a damaged slice must not be read again every frame";

    // The whole version is taken in and the message goes.
    ASSERT_GE(s.synced_frame, 0) << out;
    EXPECT_TRUE(s.message_cleared);
    // The recompile line tells what the renderer's reload did: no count of
    // recompiled shaders the renderer did not compile.
    const size_t scope = out.find("<--- [Live Material Reload]", out.find("[Live Link] materials.lmk could not be read"));
    ASSERT_NE(scope, std::string::npos) << out;
    const size_t line_end = out.find('\n', out.find("materials recompiled", scope));
    const std::string renderer_line = out.substr(scope, line_end - scope);
    const size_t link = out.find("[Live Link] Materials synchronized (", scope);
    ASSERT_NE(link, std::string::npos) << out;
    const std::string link_line = out.substr(link, out.find('\n', link) - link);
    int r_done = -1, r_total = -1, l_done = -2, l_total = -2;
    const size_t counts = renderer_line.rfind(' ', renderer_line.find(" materials recompiled") - 1) + 1;
    ASSERT_EQ(std::sscanf(renderer_line.c_str() + counts, "%d/%d", &r_done, &r_total), 2) << renderer_line;
    ASSERT_EQ(std::sscanf(link_line.c_str(), "[Live Link] Materials synchronized (%d/%d", &l_done, &l_total), 2)
        << link_line;
    EXPECT_EQ(l_done, r_done) << renderer_line << "\n" << link_line;
    EXPECT_EQ(l_total, r_total) << renderer_line << "\n" << link_line;
    remove_tree(s.dir);
}

}  // namespace
