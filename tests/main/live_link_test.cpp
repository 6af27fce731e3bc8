// The live link end to end: the program runs on a copy of the sample package
// while the test, between frames, rewrites its files as an exporter would: a
// colour, a half-written slice, an added node, a light, the manifest. The log
// shows the cheapest update for each, in order, and the saved image shows the
// new colour. A slice that does not parse is read once (twice when it was
// caught fresh), reported once in the log and in the menu bar, and the
// recompile line says what the renderer did.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/memory.h"
#include "image/image_load.h"
#include "image/png_writer.h"
#include "lmk_pack/pack_writer.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/scene.h"
#include "rhi/fence.h"
#include "queue_blocker.h"
#include "scripted_run.h"
#include "sdl_events.h"
#include "support/address_space.h"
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
    int step = 0;
    std::string written;  // the file the last step wrote
};

void write_slice(Link_Script* s, const char* name, const Bytes& bytes) {
    ASSERT_TRUE(write_file(s->dir + "/" + name, bytes)) << name;
    s->written = name;
}

// Whether the link has dealt with the file the last step wrote: taken it in
// (or, `rejected`, refused it) and holds nothing still to take.
bool file_dealt_with(const test::App_State* app, const std::string& dir, const std::string& written,
                     bool rejected = false) {
    if (app->live_link_reload || app->live_link_waiting != 0 || app->live_link_compile) return false;
    int f = 0;
    while (f < lmk::WATCH_FILE_COUNT && written != lmk::WATCH_FILE_NAMES[f]) ++f;
    lmk::File_Stamp now;
    if (f == lmk::WATCH_FILE_COUNT || !lmk::stat_file_stamp(dir + "/" + written, &now, nullptr)) return false;
    const lmk::Package_Watcher& w = app->live_link_watcher;
    return (rejected ? w.failed[f] : w.stamps[f]) == now;
}

bool dealt_with(const test::App_State* app, const Link_Script& s, bool rejected = false) {
    return file_dealt_with(app, s.dir, s.written, rejected);
}

// Between frames, each step once the link has dealt with the one before (the
// slices are read beside the frames): the backdrop recoloured, the next
// version cut short, then whole (a node added), the key light changed, the
// manifest written again as it was.
void script(test::App_State* app, int32_t frame, void* user) {
    auto* s = static_cast<Link_Script*>(user);
    Graph_Desc& backdrop = s->desc.materials[0].graph;
    // Every step dealt with (a material compiles beside the frames, so their
    // count depends on the machine): the run ends once the image has its samples.
    if (s->step >= 6 && app->viewport_target.sample_count >= 6) test::app_request_quit(app);
    if (frame < 2 || (s->step > 0 && !dealt_with(app, *s, s->step == 2))) return;
    switch (s->step++) {
        case 0:
            set_base_color(&backdrop, 0.05f, 0.6f, 0.05f);
            write_slice(s, "materials.lmk", write_materials_slice(s->desc));
            break;
        case 1: {
            s->nodes_before = app->scene.materials[0].graph.nodes.size();
            add_constant_node(&backdrop);
            Bytes whole = write_materials_slice(s->desc);
            whole.resize(whole.size() * 2 / 3);
            write_slice(s, "materials.lmk", whole);
            break;
        }
        case 2:
            s->truncated_seen = true;
            s->truncated_left_old_materials = app->scene.materials[0].graph.nodes.size() == s->nodes_before;
            write_slice(s, "materials.lmk", write_materials_slice(s->desc));
            break;
        case 3:
            s->desc.lights[0].intensity = 120.0f;
            write_slice(s, "lights.lmk", write_lights_slice(s->desc));
            break;
        case 4: write_slice(s, "scene.lmk", write_manifest(s->desc)); break;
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
    setenv("LUMAREK_FRAME_LIMIT", "20000", 1);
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
    for (const char* line : {"[Live Link] Materials synchronized via GPU uniform buffer (1 updated, 0 shaders recompiled)",
                             "[Live Link] Materials synchronized (1/5 material shaders recompiled)",
                             "[Live Link] Lights synchronized (1 finite, 1 infinite)",
                             "[Live Link] Package manifest modified, reading the package beside the frames...",
                             "[Live Link] The manifest was written again with nothing changed: the scene is kept as "
                             "it is"}) {
        size_t next = out.find(line, at + 1);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    size_t syncs = 0;
    for (size_t p = out.find("Materials synchronized"); p != std::string::npos;
         p = out.find("Materials synchronized", p + 1))
        ++syncs;
    EXPECT_EQ(syncs, 2u) << out;
    EXPECT_GE(s.step, 6) << "the run ended before the link dealt with every step\n" << out;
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
    // The whole version is read beside the frames: done once the link took it in.
    if (s->fixed_frame >= 0 && frame > s->fixed_frame + 1 && s->synced_frame < 0 &&
        file_dealt_with(app, s->dir, "materials.lmk")) {
        s->synced_frame = frame;
        s->message_cleared = app->live_link_message.empty();
        test::app_request_quit(app);
    }
    // Nothing reported and taken in within a minute: give up (the checks below fail).
    if (now - s->damaged_ns > 60'000'000'000) test::app_request_quit(app);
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

// ---------------------------------------------------------------------------
// Slices against the samples that read the scene.

using queue_blocker::Queue_Blocker;
using scripted_run::Run_Result;
using scripted_run::run_scripted;

// A copy of the sample package in a folder of its own, removed at the end.
struct Package_Copy {
    std::string dir;
    Package_Desc desc = simple_scene();
    explicit Package_Copy(const char* prefix) : dir(make_temp_dir(prefix)) {
        std::filesystem::copy(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", dir,
                              std::filesystem::copy_options::recursive);
    }
    ~Package_Copy() { remove_tree(dir); }
    // The exporter writes the backdrop's base colour.
    void write_backdrop(float r, float g, float b) {
        set_base_color(&desc.materials[0].graph, r, g, b);
        write_slice_file("materials.lmk", write_materials_slice(desc));
    }
    void write_slice_file(const char* name, const Bytes& bytes) {
        ASSERT_TRUE(write_file(dir + "/" + name, bytes)) << name;
    }
};

// The backdrop's base colour as the running scene holds it (green).
float scene_backdrop_green(const test::App_State* app) {
    const nodes::Node_Graph& g = app->scene.materials.at(0).graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_color");
        if (s != nodes::INVALID_SOCKET) return g.sockets[s].value.f32[1];
    }
    return -1;
}

uint64_t shown_image_hash(const rhi::_Texture& t) {
    if (!t.texture) return 0;
    const rhi::Texture_Object* o = t.texture;
    uint64_t h = 1469598103934665603ull;
    for (uint32_t y = 0; y < o->view.height; ++y) {
        const uint8_t* row = o->view.data + uint64_t(y) * o->view.row_pitch;
        for (uint64_t i = 0; i < uint64_t(o->view.width) * o->bytes_per_pixel; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}
// A package records nothing of the program that wrote it (this one is written
// by the test): the camera line names the package the camera came from.
TEST(Live_Link, TheCameraLineNamesThePackageItCameFrom) {
    Package_Copy pkg("lmk_live_link_camera");
    ASSERT_FALSE(pkg.desc.cameras.empty());
    pkg.desc.cameras[0].focal_length = 35;
    bool taken = false;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "600"}, {"LUMAREK_VIEWPORT_WIDTH", "32"}, {"LUMAREK_VIEWPORT_HEIGHT", "18"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            if (frame == 2) pkg.write_slice_file("camera.lmk", write_camera_slice(pkg.desc));
            taken = frame > 2 && !app->scene.cameras.empty() && app->scene.cameras[0].focal_length == 35;
            if (taken) test::app_request_quit(app);
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(taken) << r.output;
    EXPECT_EQ(count_of(r.output, "[Live Link] Camera synchronized from package: " + pkg.dir + "\n"), 1u) << r.output;
    EXPECT_EQ(r.output.find("Blender"), std::string::npos) << r.output;
}


// An exporter that writes faster than the viewport samples (here the render
// queue holds the sample back). Three versions of the materials, one a frame,
// while a sample that refines the shown image is in flight: no frame waits
// for that sample, which is stopped (it renders a scene about to change), and
// the three are taken in once, in the newest version, between two samples.
// Then one version while the first sample of an image is in flight: that
// sample runs to its end and its image shows before the version goes in, so
// a stream of writes still shows an image a sample.
TEST(Live_Link, SlicesWaitForNoSampleAndABurstGoesInOnceInItsNewestVersion) {
    Package_Copy pkg("lmk_live_link_burst");
    Queue_Blocker refining, first;
    struct {
        int blocked = -1, held = -1, applied = -1, first_blocked = -1, first_held = -1, first_applied = -1;
        uint64_t wait_at_block = 0, held_wait = 0, first_wait = 0, image_at_write = 0;
        bool held_through_burst = true, taken_while_held = false, first_stopped = false, first_shown = false;
        float green_before = -1, green_at_apply = -1;
    } s;
    const float GREENS[3] = {0.2f, 0.5f, 0.8f};
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "3000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            renderer::Render_Target& t = app->viewport_target;
            if (frame > 2500) {
                ADD_FAILURE() << "the run did not get through its steps";
                test::app_request_quit(app);
                return;
            }
            // The burst.
            if (s.blocked < 0) {
                if (t.sample_count < 2 || renderer::renderer_specialization_pending(app->renderer)) return;
                s.wait_at_block = t.in_flight ? t.wait_value : t.fence_counter;
                s.green_before = scene_backdrop_green(app);
                refining.commit(app);
                s.blocked = frame;
                return;
            }
            if (s.held < 0) {
                // A sample queued behind the held work (it refines: samples
                // were counted).
                if (!(t.in_flight && t.wait_value > s.wait_at_block)) return;
                s.held = frame;
                s.held_wait = t.wait_value;
            }
            if (s.applied < 0) {
                const int k = frame - s.held;
                if (k <= 3) s.held_through_burst &= t.in_flight && t.wait_value == s.held_wait;
                const bool changed = scene_backdrop_green(app) != s.green_before;
                if (k < 3) {
                    s.taken_while_held |= changed;
                    pkg.write_backdrop(0.05f, GREENS[k], 0.05f);
                } else if (k == 3) {
                    s.taken_while_held |= changed;
                    refining.go = true;
                } else if (changed) {
                    s.applied = frame;
                    s.green_at_apply = scene_backdrop_green(app);
                }
                return;
            }
            // The first image of a scene.
            if (s.first_blocked < 0) {
                // The image shown has more than one sample: the first sample
                // after the reset gives another.
                if (t.sample_count < 2) return;
                renderer::render_target_wait_idle(&t);
                first.commit(app);
                test::app_reset_viewport_accumulation(app);
                s.first_blocked = frame;
                return;
            }
            if (s.first_held < 0) {
                if (!(t.in_flight && t.sample_count == 0)) {
                    ADD_FAILURE() << "no first sample was queued behind the held work";
                    test::app_request_quit(app);
                    return;
                }
                s.first_wait = t.wait_value;
                s.image_at_write = shown_image_hash(app->viewport_display);
                pkg.write_backdrop(0.05f, 0.35f, 0.05f);
                s.first_held = frame;
                return;
            }
            if (frame == s.first_held + 2) first.go = true;
            if (s.first_applied < 0 && std::fabs(scene_backdrop_green(app) - 0.35f) < 1e-3f) {
                s.first_applied = frame;
                s.first_stopped = rhi::fence_signaled_value(&t.stop_fence) >= s.first_wait;
                s.first_shown = shown_image_hash(app->viewport_display) != s.image_at_write;
                test::app_request_quit(app);
            }
        });
    refining.go = first.go = true;
    rhi::destroy_cmd_pool(&refining.pool);
    rhi::destroy_cmd_pool(&first.pool);
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(s.held, 0) << "no sample was held";
    EXPECT_TRUE(s.held_through_burst) << "a frame of the burst waited for the running sample";
    EXPECT_FALSE(s.taken_while_held) << "the scene changed while a sample read it";
    ASSERT_GE(s.applied, 0) << r.output;
    EXPECT_FLOAT_EQ(s.green_at_apply, 0.8f) << "the newest version goes in";
    const size_t burst_end = r.output.find("Materials synchronized");
    ASSERT_NE(burst_end, std::string::npos) << r.output;
    EXPECT_EQ(count_of(r.output, "[Live Link] Materials synchronized"), 2u) << "the burst once, the next version once\n"
                                                                            << r.output;
    ASSERT_GE(s.first_applied, 0) << r.output;
    EXPECT_FALSE(s.first_stopped) << "the first sample of an image was stopped";
    EXPECT_TRUE(s.first_shown) << "the first sample's image did not show before the next version went in";
}

// ---------------------------------------------------------------------------
// A final render keeps its scene.

using sdl_events::push_drop;
using sdl_events::push_key;
using sdl_events::push_mouse;

// What a case does while the final render runs (at its second and fourth
// sample), and what the program does once the render has ended.
struct Render_Case {
    const char* name;
    void (*at_second)(test::App_State* app, Package_Copy* pkg);
    void (*at_fourth)(test::App_State* app, Package_Copy* pkg);
    const char* waiting;  // the dialog's list while the render runs
    const char* after;    // a log line of the change, after the saved image's
    bool resets_view;     // the viewport's view goes back to its start meanwhile
};

struct Render_Run {
    Run_Result run;
    std::string waiting, waiting_label;
    bool completed = false;
    size_t nodes_before = 0, nodes_during = 0;
    float yaw_before = 0, yaw_during = 0;
};

// The live nodes of the material the node editor shows.
size_t editor_nodes(const test::App_State* app) {
    size_t n = 0;
    for (const nodes::Node& node : app->scene.materials.at(size_t(app->editor_material_index)).graph.nodes)
        n += node.type_id != 0;
    return n;
}

// The program on a copy of the sample package with the node editor below the
// viewport: once it has settled, the viewport camera is turned away from its
// start, the node editor's surface node selected, and a final render of 8
// samples at 32 x 18 started into `path`; `c` (null: nothing) acts while it
// runs. The run ends once the render has ended and nothing waits any more.
// `before_start`, when given, is called each frame once the program has
// settled until it returns true; then the render starts.
Render_Run final_render_run(const Render_Case* c, const std::string& path,
                            bool (*before_start)(test::App_State* app) = nullptr) {
    Package_Copy pkg("lmk_final_render_keeps");
    Render_Run out;
    int started = -1, ended = -1, second = -1, fourth = -1;
    out.run = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "3000"},
         {"LUMAREK_VIEWPORT_WIDTH", "64"},
         {"LUMAREK_VIEWPORT_HEIGHT", "36"},
         {"LUMAREK_SPLIT_NODE_EDITOR", "1"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            test::Modal_Render_State& mr = app->modal_render;
            if (frame > 2500) {
                ADD_FAILURE() << "the run did not get through its steps";
                test::app_request_quit(app);
                return;
            }
            if (started < 0) {
                if (app->viewport_target.sample_count < 2 || renderer::renderer_specialization_pending(app->renderer))
                    return;
                if (before_start && !before_start(app)) return;
                app->viewport_camera.orbit_yaw += 0.4f;
                test::viewport_camera_update_gpu_transform(&app->viewport_camera);
                ui_nodes::Graph_UI_Context& view = app->material_graph_uis.at(size_t(app->editor_material_index));
                const nodes::Node_Graph& g = app->scene.materials.at(size_t(app->editor_material_index)).graph;
                for (const nodes::Node& n : g.nodes)
                    if (n.type_id == nodes::node_type_id("lumarek", "open_pbr_surface")) view.nodes.at(n.handle).selected = true;
                // The pointer rests on the node editor's canvas, left of the
                // dialog.
                const ui_nodes::Canvas_Rect& cr = view.canvas_rect;
                push_mouse(app, cr.min[0] + 20, cr.max[1] - 20, -1);
                test::_modal_render_open_dialog(app);
                mr.resolution_choice = 4;
                mr.custom_width = 32;
                mr.custom_height = 18;
                mr.target_spp = 8;
                mr.output_format = 0;
                EXPECT_TRUE(test::modal_render_set_path(&mr, path, false));
                test::_modal_render_start(app);
                EXPECT_TRUE(mr.rendering);
                out.nodes_before = editor_nodes(app);
                out.yaw_before = app->viewport_camera.orbit_yaw;
                started = frame;
                return;
            }
            if (mr.rendering) {
                const uint32_t n = mr.target.sample_count;
                if (c && second < 0 && n >= 2) {
                    c->at_second(app, &pkg);
                    second = frame;
                } else if (c && fourth < 0 && n >= 4) {
                    if (c->at_fourth) c->at_fourth(app, &pkg);
                    fourth = frame;
                }
                if (second >= 0 && frame > second + 1) {
                    out.waiting = test::modal_render_waiting_text(app);
                    for (const ui::UI_Box& b : app->ui.boxes)
                        if (b.text == "Waiting until this render ends:") out.waiting_label = b.text;
                    out.nodes_during = editor_nodes(app);
                    out.yaw_during = app->viewport_camera.orbit_yaw;
                }
                return;
            }
            if (ended < 0) {
                out.completed = mr.completed;
                ended = frame;
            }
            if (frame > ended + 3 && app->live_link_waiting == 0 && !app->waiting_scene.waiting)
                test::app_request_quit(app);
        });
    return out;
}

std::vector<uint8_t> png_pixels(const std::string& path) {
    image::Image img;
    if (!image::load_image_from_file_into(path, &img, std::pmr::get_default_resource())) return {};
    std::vector<uint8_t> px(img.pixels, img.pixels + size_t(img.width) * size_t(img.height) * 4);
    image::image_free(&img);
    return px;
}

// Every road that changes the scene, taken while a final render runs: the
// live link's slices and its manifest, a scene dropped on the window, a new
// empty scene (Ctrl+N), a key that deletes the selected node in the node
// editor under the pointer, and the key that resets the view the render looks
// through. The change waits for the render's end and the dialog lists it; the
// saved image is the one the same render gives when nothing happens, and the
// change is made once the render has ended.
TEST(Final_Render, KeepsItsSceneAndTheChangesWaitForItsEnd) {
    static const Render_Case CASES[] = {
        {"slices",
         [](test::App_State*, Package_Copy* p) {
             p->write_backdrop(0.05f, 0.9f, 0.05f);
             p->desc.lights[0].intensity *= 4;
             p->write_slice_file("lights.lmk", write_lights_slice(p->desc));
         },
         [](test::App_State*, Package_Copy* p) { p->write_slice_file("camera.lmk", write_camera_slice(p->desc)); },
         "camera.lmk, lights.lmk, materials.lmk (live link)", "[Live Link] Materials synchronized", false},
        {"manifest",
         [](test::App_State*, Package_Copy* p) { p->write_backdrop(0.05f, 0.9f, 0.05f); },
         [](test::App_State*, Package_Copy* p) { p->write_slice_file("scene.lmk", write_manifest(p->desc)); },
         "scene.lmk, materials.lmk (live link)",
         "[Live Link] Package manifest modified, reading the package beside the frames...",
         false},
        {"dropped scene",
         [](test::App_State* app, Package_Copy*) {
             push_drop(app, std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk");
         },
         nullptr, "Simple.lmk (dropped)", "Load LMK Scene (" LMK_SOURCE_DIR "/resources/Simple.lmk)", false},
        {"keys",
         [](test::App_State* app, Package_Copy*) {
             push_key(app, SDL_SCANCODE_X);
             push_key(app, SDL_SCANCODE_R);
         },
         [](test::App_State* app, Package_Copy*) { push_key(app, SDL_SCANCODE_N, KMOD_LCTRL); },
         "a new empty scene", "Loading Empty Scene...", true},
    };
    const std::string dir = make_temp_dir("lmk_final_render_keeps_out");
    const Render_Run reference = final_render_run(nullptr, dir + "/reference.png");
    ASSERT_EQ(reference.run.code, 0) << reference.run.output;
    ASSERT_TRUE(reference.completed) << reference.run.output;
    const std::vector<uint8_t> expected = png_pixels(dir + "/reference.png");
    ASSERT_EQ(expected.size(), 32u * 18u * 4u) << reference.run.output;
    for (const Render_Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + std::string(c.name) + ".png";
        const Render_Run r = final_render_run(&c, path);
        ASSERT_EQ(r.run.code, 0) << r.run.output;
        EXPECT_TRUE(r.completed) << r.run.output;
        const size_t saved = r.run.output.find("[Modal Render] Saved PNG to: " + path + " (32x18, 8 samples)");
        ASSERT_NE(saved, std::string::npos) << r.run.output;
        EXPECT_TRUE(png_pixels(path) == expected) << "the saved image is not the unchanged scene's";
        EXPECT_EQ(r.waiting, c.waiting);
        EXPECT_EQ(r.waiting_label, "Waiting until this render ends:") << "the dialog does not say what waits";
        EXPECT_EQ(r.nodes_during, r.nodes_before) << "a node was deleted during the render";
        // The viewport follows the reset key; the render keeps its camera.
        EXPECT_EQ(r.yaw_during != r.yaw_before, c.resets_view);
        const size_t change = r.run.output.find(c.after);
        EXPECT_NE(change, std::string::npos) << r.run.output;
        EXPECT_GT(change, saved) << "the change was made before the render ended";
    }
    remove_tree(dir);
}

// The backdrop made green as a value edit of the node editor reports it.
void edit_backdrop_green(test::App_State* app) {
    nodes::Node_Graph& g = app->scene.materials.at(0).graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_color");
        if (s != nodes::INVALID_SOCKET) g.sockets[s].value.f32[0] = 0.05f, g.sockets[s].value.f32[1] = 0.9f;
    }
    test::app_material_values_changed(app, 0);
}

// A value edited just before the render starts, while the viewport's sample
// it waits for still runs, is in the whole render: the saved image is the one
// the same edit gives when it was made between samples.
TEST(Final_Render, AValueEditedJustBeforeTheStartIsInAllOfIt) {
    const std::string dir = make_temp_dir("lmk_final_render_edit_out");
    const Render_Run idle = final_render_run(nullptr, dir + "/idle.png", [](test::App_State* app) {
        renderer::render_target_wait_idle(&app->viewport_target);
        edit_backdrop_green(app);
        return app->pending_value_edits.empty();
    });
    const Render_Run waiting = final_render_run(nullptr, dir + "/waiting.png", [](test::App_State* app) {
        if (!app->viewport_target.in_flight) return false;
        edit_backdrop_green(app);
        return !app->pending_value_edits.empty();
    });
    for (const Render_Run* r : {&idle, &waiting}) {
        ASSERT_EQ(r->run.code, 0) << r->run.output;
        ASSERT_TRUE(r->completed) << r->run.output;
    }
    const std::vector<uint8_t> expected = png_pixels(dir + "/idle.png");
    ASSERT_EQ(expected.size(), 32u * 18u * 4u);
    EXPECT_TRUE(png_pixels(dir + "/waiting.png") == expected) << "the edit reached the render part way through";
    remove_tree(dir);
}

// ---------------------------------------------------------------------------
// A manifest burst after a final render.

// A final render is started and cancelled (its dialog stays open); its bar
// is then empty under "Ready to Render". Then the exporter writes the package
// three times over (materials, then the manifest), one version a frame, while
// a sample that refines the shown image is held in flight. No frame waits for
// that sample: the package is read beside the frames, and taken in once, in
// its newest version, after the held sample has ended. The image shown stays
// up through the reads and the adoption until the reloaded scene's first
// sample replaces it.
TEST(Live_Link, AManifestBurstIsReadBesideTheFramesAndTakenInOnceKeepingTheImage) {
    Package_Copy pkg("lmk_live_link_manifest_burst");
    Queue_Blocker refining;
    const float GREENS[3] = {0.2f, 0.5f, 0.8f};
    struct {
        int stage = 0, held = -1, adopted = -1;
        uint64_t wait_at_block = 0, held_wait = 0, image_before = 0;
        float cancelled_fraction = -1, green_before = -1, green_at_adoption = -1;
        std::string cancelled_text;
        bool held_through_burst = true, image_kept_while_read = true, image_kept_at_adoption = false;
        bool replaced_by_first_sample = false;
    } s;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "3000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            renderer::Render_Target& t = app->viewport_target;
            test::Modal_Render_State& mr = app->modal_render;
            if (frame > 2500) {
                ADD_FAILURE() << "the run did not get through its steps (stage " << s.stage << ")";
                test::app_request_quit(app);
                return;
            }
            const bool settled = t.sample_count >= 2 && !renderer::renderer_specialization_pending(app->renderer);
            const auto image_kept = [&] {
                return app->viewport_image_current && shown_image_hash(app->viewport_display) == s.image_before;
            };
            switch (s.stage) {
                case 0:  // a final render of many samples
                    if (!settled) return;
                    test::_modal_render_open_dialog(app);
                    mr.resolution_choice = 4;
                    mr.custom_width = 32;
                    mr.custom_height = 18;
                    mr.target_spp = 1000;
                    EXPECT_TRUE(test::modal_render_set_path(&mr, lmk_test::output_file("cancelled.png"), false));
                    test::_modal_render_start(app);
                    s.stage = 1;
                    return;
                case 1:  // cancelled part way
                    if (!mr.rendering || mr.target.sample_count < 2) return;
                    test::_modal_render_cancel(app);
                    s.stage = 2;
                    return;
                case 2:  // the viewport refines again once the render has stopped: its queue is held
                    if (mr.rendering || mr.stopping) return;
                    if (s.cancelled_text.empty())
                        s.cancelled_text = test::modal_render_progress_text(app, &s.cancelled_fraction);
                    if (!settled || !app->viewport_image_current) return;
                    s.wait_at_block = t.in_flight ? t.wait_value : t.fence_counter;
                    s.green_before = scene_backdrop_green(app);
                    refining.commit(app);
                    s.stage = 3;
                    return;
                case 3:  // a refining sample queued behind the held work
                    if (!(t.in_flight && t.wait_value > s.wait_at_block)) return;
                    s.held = frame;
                    s.held_wait = t.wait_value;
                    s.image_before = shown_image_hash(app->viewport_display);
                    s.stage = 4;
                    [[fallthrough]];
                case 4: {  // the burst
                    const int k = frame - s.held;
                    s.held_through_burst &= t.in_flight && t.wait_value == s.held_wait;
                    s.image_kept_while_read &= image_kept();
                    if (k < 3) {
                        set_base_color(&pkg.desc.materials[0].graph, 0.05f, GREENS[k], 0.05f);
                        pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                        pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    } else if (rhi::fence_signaled_value(&t.stop_fence) >= s.held_wait) {
                        // The newest version has been read (on a thread of
                        // its own, which may take many frames): the held
                        // sample is stopped, and may end.
                        refining.go = true;
                        s.stage = 5;
                    }
                    return;
                }
                case 5:  // taken in
                    if (scene_backdrop_green(app) == s.green_before) {
                        s.image_kept_while_read &= image_kept();
                        return;
                    }
                    s.adopted = frame;
                    s.green_at_adoption = scene_backdrop_green(app);
                    s.image_kept_at_adoption = image_kept();
                    s.stage = 6;
                    return;
                case 6:  // until the reloaded scene's first image
                    if (t.sample_count < 1) {
                        s.image_kept_at_adoption &= image_kept();
                        return;
                    }
                    s.replaced_by_first_sample = shown_image_hash(app->viewport_display) != s.image_before;
                    test::app_request_quit(app);
                    return;
                default: return;
            }
        });
    refining.go = true;
    rhi::destroy_cmd_pool(&refining.pool);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(s.cancelled_text, "Ready to Render");
    EXPECT_EQ(s.cancelled_fraction, 0.0f) << "the cancelled render's bar keeps its fill";
    ASSERT_GE(s.held, 0) << r.output;
    EXPECT_TRUE(s.held_through_burst) << "a frame of the burst waited for the running sample";
    EXPECT_TRUE(s.image_kept_while_read) << "the image shown went while the package was read";
    ASSERT_GE(s.adopted, 0) << r.output;
    EXPECT_FLOAT_EQ(s.green_at_adoption, GREENS[2]) << "the newest version goes in";
    EXPECT_TRUE(s.image_kept_at_adoption) << "the image shown went when the reload was adopted";
    EXPECT_TRUE(s.replaced_by_first_sample);
    const size_t burst = r.output.find("[Modal Render] Cancelled by user");
    ASSERT_NE(burst, std::string::npos) << r.output;
    // Only the materials changed: the package is not read whole.
    EXPECT_EQ(count_of(r.output.substr(burst), "Live Link Watcher active for package"), 0u) << r.output;
    EXPECT_EQ(count_of(r.output.substr(burst), "[Live Link] The package's geometry is unchanged"), 1u)
        << "the burst is taken in once\n"
        << r.output;
}

// ---------------------------------------------------------------------------
// A reload that cannot read everything keeps what it had.

// Ends a run that has not got through its steps by frame 5500 (true then).
bool out_of_frames(test::App_State* app, int frame, int stage) {
    if (frame <= 5500) return false;
    ADD_FAILURE() << "the run did not get through its steps (stage " << stage << ")";
    test::app_request_quit(app);
    return true;
}

// Whether the link has taken in the manifest as it is now and the reload it
// asked for has been dealt with (adopted or refused). A refused reload may
// be over within the frame that started it.
bool reload_over(const test::App_State* app) {
    lmk::File_Stamp now;
    const std::string manifest = std::string(app->live_link_watcher.directory) + "/scene.lmk";
    return lmk::stat_file_stamp(manifest, &now, nullptr) && app->live_link_watcher.stamps[lmk::WATCH_MANIFEST] == now &&
           !app->live_link_reload && !(app->live_link_waiting & lmk::CHANGE_MANIFEST);
}

// What the program shows of the light the package's lights slice places.
struct Light_Seen {
    size_t finite = 0;
    float intensity = -1;
};
Light_Seen light_seen(const test::App_State* app) {
    Light_Seen l;
    l.finite = app->scene.lights.size();
    if (!app->scene.lights.empty()) l.intensity = app->scene.lights[0].intensity;
    return l;
}

// The exporter writes three times while the viewport refines its image:
//  1. a manifest cut short (60 bytes of 128): the reload fails. The scene,
//     its image and its sample count stay; one line says the scene was kept.
//  2. the lights slice cut short with a brighter key light, then a good
//     manifest: the package is reloaded and keeps the last good lights slice
//     (the key light stays as it was); one line says so, and the menu bar
//     names the slice. The reloaded scene's samples go on.
//  3. the lights slice whole: the brighter key light goes in and the menu
//     bar's message goes.
TEST(Live_Link, AFailedOrPartialReloadKeepsTheImageAndTheLastGoodSlices) {
    Package_Copy pkg("lmk_live_link_kept");
    struct {
        int stage = 0, stage_frame = 0;
        uint32_t samples_at_write = 0, lowest_after_write = 0, samples_after_failure = 0;
        size_t instances_before = 0, instances_after_failure = 0;
        Light_Seen light_before, light_after_failure, light_after_reload, light_after_rewrite;
        uint32_t samples_at_adoption = 0, samples_after_reload = 0;
        std::string message_after_reload, message_after_rewrite;
        bool manifest_reloaded = false;
    } s;
    const float BRIGHTER = 400.0f;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "6000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            const renderer::Render_Target& t = app->viewport_target;
            if (out_of_frames(app, frame, s.stage)) return;
            const bool settled = t.sample_count >= 3 && !renderer::renderer_specialization_pending(app->renderer);
            switch (s.stage) {
                case 0: {  // 1. a manifest cut short
                    if (!settled) return;
                    s.light_before = light_seen(app);
                    s.instances_before = app->scene.instances.size();
                    Bytes cut = write_manifest(pkg.desc);
                    cut.resize(60);
                    pkg.write_slice_file("scene.lmk", cut);
                    s.samples_at_write = s.lowest_after_write = t.sample_count;
                    s.stage = 1;
                    return;
                }
                case 1:
                    s.lowest_after_write = std::min(s.lowest_after_write, t.sample_count);
                    if (!reload_over(app)) return;
                    // Two samples more after the refused reload.
                    if (t.sample_count < s.samples_at_write + 2) return;
                    s.samples_after_failure = t.sample_count;
                    s.light_after_failure = light_seen(app);
                    s.instances_after_failure = app->scene.instances.size();
                    s.stage = 2;
                    return;
                case 2: {  // 2. the lights slice cut short, then a good manifest
                    if (!settled) return;
                    pkg.desc.lights[0].intensity = BRIGHTER;
                    Bytes cut = write_lights_slice(pkg.desc);
                    cut.resize(cut.size() - 20);
                    pkg.write_slice_file("lights.lmk", cut);
                    pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    s.stage = 3;
                    return;
                }
                case 3:
                    if (!reload_over(app)) return;
                    s.manifest_reloaded = true;
                    s.light_after_reload = light_seen(app);
                    s.samples_at_adoption = t.sample_count;
                    s.message_after_reload = app->live_link_message;
                    s.stage = 4;
                    return;
                case 4:  // the reloaded scene's samples go on
                    if (t.sample_count < s.samples_at_adoption + 3) return;
                    s.samples_after_reload = t.sample_count;
                    pkg.write_slice_file("lights.lmk", write_lights_slice(pkg.desc));
                    s.stage = 5;
                    s.stage_frame = frame;
                    return;
                case 5:  // 3. the lights slice whole
                    if (light_seen(app).intensity == s.light_after_reload.intensity && frame < s.stage_frame + 400)
                        return;
                    s.light_after_rewrite = light_seen(app);
                    s.message_after_rewrite = app->live_link_message;
                    test::app_request_quit(app);
                    s.stage = 6;
                    return;
                default: return;
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 6) << r.output;
    std::printf("[ figures ] failed manifest: %u samples at the write, lowest %u after it, %u two samples on\n",
                s.samples_at_write, s.lowest_after_write, s.samples_after_failure);
    std::printf("[ figures ] key light: %zu finite, intensity %g before; %zu, %g after the partial reload; "
                "%zu, %g after the rewrite; samples %u at adoption, %u later\n",
                s.light_before.finite, s.light_before.intensity, s.light_after_reload.finite,
                s.light_after_reload.intensity, s.light_after_rewrite.finite, s.light_after_rewrite.intensity,
                s.samples_at_adoption, s.samples_after_reload);

    // 1. The refused manifest: the image and the scene stay.
    EXPECT_GE(s.lowest_after_write, s.samples_at_write) << "the image restarted for a manifest that did not load";
    EXPECT_EQ(s.instances_after_failure, s.instances_before);
    EXPECT_EQ(s.light_after_failure.finite, s.light_before.finite);
    EXPECT_EQ(s.light_after_failure.intensity, s.light_before.intensity);
    EXPECT_EQ(count_of(r.output, "[Live Link] The package could not be reloaded (its manifest scene.lmk is too short "
                                 "(60 bytes of 128)): the scene is kept"),
              1u)
        << r.output;

    // 2. The partial reload keeps the last good light and says so once.
    EXPECT_TRUE(s.manifest_reloaded);
    EXPECT_EQ(s.light_after_reload.finite, s.light_before.finite) << "the half-written slice's light went missing";
    EXPECT_EQ(s.light_after_reload.intensity, s.light_before.intensity)
        << "the reload did not keep the last good lights slice";
    EXPECT_GT(s.samples_after_reload, s.samples_at_adoption);
    EXPECT_EQ(count_of(r.output, "lights.lmk"), 1u) << "the kept slice is said once\n" << r.output;
    EXPECT_EQ(count_of(r.output, "[Live Link] The package was reloaded keeping the last good lights.lmk (it ends "
                                 "before the records it declares)"),
              1u)
        << r.output;
    EXPECT_EQ(s.message_after_reload,
              "Live Link: lights.lmk could not be read (it ends before the records it declares)");

    // 3. The rewrite goes in.
    EXPECT_EQ(s.light_after_rewrite.finite, s.light_before.finite);
    EXPECT_GT(s.light_after_rewrite.intensity, s.light_before.intensity) << "the good rewrite was not applied";
    EXPECT_EQ(s.message_after_rewrite, "");
}

// One slice of the package as the running scene shows it: a value the
// exporter changes, and the slice that carries it.
struct Slice_Probe {
    const char* file;
    void (*change)(Package_Desc* desc);
    Bytes (*write)(const Package_Desc& desc);
    float (*seen)(const test::App_State* app);
};
const Slice_Probe SLICE_PROBES[] = {
    {"camera.lmk", [](Package_Desc* d) { d->cameras[0].position[0] += 1.5f; }, write_camera_slice,
     [](const test::App_State* app) { return app->scene.cameras.at(0).transform.m[3][0]; }},
    {"lights.lmk", [](Package_Desc* d) { d->lights[0].intensity *= 3; }, write_lights_slice,
     [](const test::App_State* app) { return app->scene.lights.empty() ? -1.0f : app->scene.lights[0].intensity; }},
    {"instances.lmk", [](Package_Desc* d) { d->instances[1].transform[13] += 0.75f; }, write_instances_slice,
     [](const test::App_State* app) {
         return app->scene.instances.size() < 2 ? -1.0f : app->scene.instances[1].transform.m[3][1];
     }},
    {"materials.lmk", [](Package_Desc* d) { set_base_color(&d->materials[0].graph, 0.05f, 0.9f, 0.05f); },
     write_materials_slice, scene_backdrop_green},
};

// Every slice cut short at once, then a good manifest: the reload keeps the
// last good version of each (the running scene shows the values it had and
// the backdrop keeps its material), names them in one line, and renders on.
// The slices written whole afterwards go in.
TEST(Live_Link, AReloadKeepsTheLastGoodVersionOfEverySliceItCannotRead) {
    Package_Copy pkg("lmk_live_link_kept_all");
    constexpr size_t N = std::size(SLICE_PROBES);
    struct {
        int stage = 0, stage_frame = 0;
        float before[N] = {}, kept[N] = {}, rewritten[N] = {};
        uint32_t samples_at_adoption = 0, samples_later = 0;
    } s;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "6000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            const renderer::Render_Target& t = app->viewport_target;
            if (out_of_frames(app, frame, s.stage)) return;
            const auto seen = [&](float* out) {
                for (size_t i = 0; i < N; ++i) out[i] = SLICE_PROBES[i].seen(app);
            };
            switch (s.stage) {
                case 0:
                    if (t.sample_count < 3 || renderer::renderer_specialization_pending(app->renderer)) return;
                    seen(s.before);
                    for (const Slice_Probe& p : SLICE_PROBES) {
                        p.change(&pkg.desc);
                        Bytes cut = p.write(pkg.desc);
                        cut.resize(64 + (cut.size() - 64) / 2);  // the header, half of the rest
                        pkg.write_slice_file(p.file, cut);
                    }
                    pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    s.stage = 1;
                    return;
                case 1:
                    if (!reload_over(app)) return;
                    seen(s.kept);
                    s.samples_at_adoption = t.sample_count;
                    s.stage = 2;
                    return;
                case 2:
                    if (t.sample_count < s.samples_at_adoption + 3) return;
                    s.samples_later = t.sample_count;
                    for (const Slice_Probe& p : SLICE_PROBES) pkg.write_slice_file(p.file, p.write(pkg.desc));
                    s.stage = 3;
                    s.stage_frame = frame;
                    return;
                case 3: {
                    seen(s.rewritten);
                    bool all = true;
                    for (size_t i = 0; i < N; ++i) all &= s.rewritten[i] != s.kept[i];
                    if (!all && frame < s.stage_frame + 400) return;
                    test::app_request_quit(app);
                    s.stage = 4;
                    return;
                }
                default: return;
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 4) << r.output;
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(SLICE_PROBES[i].file);
        EXPECT_EQ(s.kept[i], s.before[i]) << "the reload did not keep the last good version";
        EXPECT_NE(s.rewritten[i], s.before[i]) << "the version written whole afterwards did not go in";
    }
    EXPECT_GT(s.samples_later, s.samples_at_adoption);
    EXPECT_EQ(count_of(r.output,
                       "[Live Link] The package was reloaded keeping the last good camera.lmk (it ends before the "
                       "records it declares), lights.lmk (it ends before the records it declares), instances.lmk (it "
                       "ends before the records it declares), materials.lmk (it ends before the records it declares); "
                       "it is read again when it changes"),
              1u)
        << r.output;
}

// A reload still reading the package when the user opens another scene is
// stopped and joined first, so the two reads never run together. When that
// scene opens the live link ends with the package it followed, and nothing
// of the reload comes in; when it does not open, the package shown is read
// again and taken in, green as the manifest last written.
TEST(Live_Link, AReloadStillReadingStopsForASceneTheUserOpens) {
    const std::string other_dir = make_temp_dir("lmk_live_link_other");
    const std::string opens = other_dir + "/opens.usda", fails = other_dir + "/fails.usda";
    std::ofstream(opens) << R"(#usda 1.0
def Mesh "Quad" {
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)";
    std::ofstream(fails) << "#usda 1.0\ndef Mesh \"Quad\" {\n    int[] faceVertexCounts = [3\n";
    for (const bool scene_opens : {true, false}) {
        SCOPED_TRACE(scene_opens ? "the scene opens" : "the scene does not open");
        Package_Copy pkg(scene_opens ? "lmk_live_link_stop_opens" : "lmk_live_link_stop_fails");
        struct {
            int stage = 0, after = -1;
            bool opened = false, reload_gone = false, link_active = false;
            float green = -1;
        } s;
        const Run_Result r = run_scripted(
            {{"LUMAREK_FRAME_LIMIT", "2000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
            pkg.dir, [&](test::App_State* app, int frame) {
                if (frame > 1500) {
                    ADD_FAILURE() << "the run did not get through its steps (stage " << s.stage << ")";
                    test::app_request_quit(app);
                    return;
                }
                switch (s.stage) {
                    case 0:  // the exporter writes a new version, manifest last
                        if (app->viewport_target.sample_count < 1) return;
                        set_base_color(&pkg.desc.materials[0].graph, 0.05f, 0.7f, 0.05f);
                        pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                        pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                        s.stage = 1;
                        [[fallthrough]];
                    case 1:  // its reload has begun: the user opens a scene
                        // (Polled here, so that a read that ends at once is
                        // not taken in by a frame before it is seen.)
                        if (!app->live_link_reload) test::app_poll_live_link(app);
                        if (!app->live_link_reload) return;
                        s.opened = test::app_load_scene_from_path(app, scene_opens ? opens : fails, app->allocator,
                                                                  test::Scene_Road::Open_Dialog);
                        s.reload_gone = !app->live_link_reload;
                        s.after = frame;
                        s.stage = 2;
                        return;
                    case 2:  // what comes in after it
                        if (!scene_opens && scene_backdrop_green(app) != 0.7f && frame < s.after + 1000) return;
                        if (scene_opens && frame < s.after + 30) return;
                        s.link_active = app->live_link_active;
                        if (!scene_opens) s.green = scene_backdrop_green(app);
                        test::app_request_quit(app);
                        return;
                    default: return;
                }
            });
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_EQ(s.stage, 2) << r.output;
        EXPECT_EQ(s.opened, scene_opens);
        EXPECT_TRUE(s.reload_gone) << "the reload was still there after the scene's read";
        EXPECT_EQ(s.link_active, !scene_opens);
        if (!scene_opens) EXPECT_FLOAT_EQ(s.green, 0.7f) << "the package was read again and taken in";
        // Only the materials changed: the package shown is not read whole again.
        EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, "[Live Link] The package's geometry is unchanged"), scene_opens ? 0u : 1u)
            << r.output;
    }
    remove_tree(other_dir);
}

// ---------------------------------------------------------------------------
// Embedded textures and memory.

// Runs the program on `pkg` at 64 x 36 for at most 6000 frames (ending it,
// failed, at `*stage` past that); `step` gets each frame and whether the
// viewport has settled (two samples, no kernel still being specialised).
Run_Result run_settling(const Package_Copy& pkg, const int* stage,
                        const std::function<void(test::App_State*, bool settled)>& step) {
    return run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "6000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir, [&](test::App_State* app, int frame) {
            if (out_of_frames(app, frame, *stage)) return;
            step(app, app->viewport_target.sample_count >= 2 &&
                          !renderer::renderer_specialization_pending(app->renderer));
        });
}

// The device texture of the scene's image with these bytes (empty without one).
const rhi::_Texture* device_texture_of(const test::App_State* app, const Bytes& bytes) {
    for (size_t j = 0; j < app->scene.textures.size() && j < app->scene_gpu.textures.size(); ++j)
        if (Bytes(app->scene.textures[j].data.begin(), app->scene.textures[j].data.end()) == bytes)
            return app->scene_gpu.textures[j].texture ? &app->scene_gpu.textures[j] : nullptr;
    return nullptr;
}

Bytes texture_pixels(const rhi::_Texture& t) {
    const Lmk_Texture_View& v = t.texture->view;
    const size_t row = size_t(v.width) * t.texture->bytes_per_pixel;
    Bytes px(row * v.height);
    for (uint32_t y = 0; y < v.height; ++y) std::memcpy(&px[row * y], v.data + uint64_t(y) * v.row_pitch, row);
    return px;
}

// A PNG of `w` x `h` pixels of noise (stored, not compressed: its bytes are
// about w * h * 4, as a photograph's would be).
Bytes noise_png(int w, int h, uint32_t seed) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : rgba) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    image::Byte_Buffer out{};
    EXPECT_TRUE(image::encode_png_to_memory(w, h, rgba, &out));
    Bytes bytes(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return bytes;
}

// The sample package with `count` embedded images, written before the run.
void write_textured_package(Package_Copy* pkg, int count) {
    for (int i = 0; i < count; ++i)
        pkg->desc.textures.push_back(Texture_Desc{.usage = 1, .kind = 0, .path = "", .data = noise_png(64, 64, i + 1)});
    pkg->write_slice_file("materials.lmk", write_materials_slice(pkg->desc));
    pkg->write_slice_file("scene.lmk", write_manifest(pkg->desc));
}

// Whether the scene holds each of these images in a texture whose bytes are
// the very block a texture of the live link's package holds (one copy of each
// image in the program). A rewrite taken in slice by slice adds a texture for
// a changed image; the one it replaced stays the scene's.
bool textures_held_once(const test::App_State* app, const std::vector<Texture_Desc>& images, std::string* why) {
    const auto& scene = app->scene.textures;
    const auto& pkg = app->live_link_scene.textures;
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string name = " texture " + std::to_string(i);
        size_t j = 0;
        while (j < scene.size() && Bytes(scene[j].data.begin(), scene[j].data.end()) != images[i].data) ++j;
        if (j == scene.size()) {
            *why += name + " is not in the scene;";
            continue;
        }
        bool shared = false;
        for (const lmk::Lmk_Texture& p : pkg) shared |= scene[j].data.shares(p.data);
        if (!shared) *why += name + " is held twice;";
        if (scene[j].data.holders() != 2)
            *why += name + " has " + std::to_string(scene[j].data.holders()) + " holders;";
    }
    return why->empty();
}

// An exporter streams a package with embedded images: each image is held
// once in the running program (the scene and the package the link keeps
// share it), a reload keeps the last good version without copying a byte of
// them, and a rewrite that replaces one image brings in that one alone. When
// the rewritten materials cannot be read, the reload keeps the last good
// materials: the same images, still held once, and the same graphs.
TEST(Live_Link, EmbeddedImagesAreHeldOnceAtRestThroughARewriteAndAPartialReload) {
    Package_Copy pkg("lmk_live_link_images");
    write_textured_package(&pkg, 3);
    struct {
        int stage = 0;
        std::string at_rest, after_rewrite, after_partial;
        bool kept_shares = false, kept_graphs_copied = true, partial_same_blocks = false;
        float green_before = -1, green_after_partial = -1;
        std::vector<const uint8_t*> blocks;
    } s;
    const Run_Result r = run_settling(pkg, &s.stage, [&](test::App_State* app, bool settled) {
            switch (s.stage) {
                case 0: {  // at rest; then the exporter replaces the second image
                    if (!settled) return;
                    if (!textures_held_once(app, pkg.desc.textures, &s.at_rest)) s.at_rest += " (at rest)";
                    pkg.desc.textures[1].data = noise_png(64, 64, 99);
                    pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                    pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    test::app_poll_live_link(app);
                    if (const test::Live_Link_Reload* reload = app->live_link_reload.get()) {
                        // The last good version it keeps: the scene's own images, no graph copied.
                        s.kept_shares = reload->kept.textures.size() >= 3;
                        for (size_t i = 0; i < reload->kept.textures.size() && i < app->scene.textures.size(); ++i)
                            s.kept_shares &= reload->kept.textures[i].kind != 0 ||
                                             reload->kept.textures[i].data.shares(app->scene.textures[i].data);
                        s.kept_graphs_copied = false;
                        for (const lmk::Lmk_Material& m : reload->kept.materials)
                            s.kept_graphs_copied |= !m.graph.nodes.empty();
                    }
                    s.stage = 1;
                    return;
                }
                case 1:  // the rewrite is in; then the materials come cut short with a good manifest
                    if (!reload_over(app) || !settled) return;
                    textures_held_once(app, pkg.desc.textures, &s.after_rewrite);
                    s.green_before = scene_backdrop_green(app);
                    s.blocks.clear();
                    for (const gpu_scene::Scene_Texture& tex : app->scene.textures) s.blocks.push_back(tex.data.data());
                    {
                        Package_Desc next = pkg.desc;
                        next.textures[2].data = noise_png(64, 64, 7);
                        set_base_color(&next.materials[0].graph, 0.05f, 0.9f, 0.05f);
                        Bytes cut = write_materials_slice(next);
                        cut.resize(64 + (cut.size() - 64) / 2);
                        pkg.write_slice_file("materials.lmk", cut);
                        pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    }
                    s.stage = 2;
                    return;
                case 2:
                    if (!reload_over(app) || !settled) return;
                    textures_held_once(app, pkg.desc.textures, &s.after_partial);
                    s.green_after_partial = scene_backdrop_green(app);
                    s.partial_same_blocks = app->scene.textures.size() == s.blocks.size();
                    for (size_t i = 0; s.partial_same_blocks && i < s.blocks.size(); ++i)
                        s.partial_same_blocks = app->scene.textures[i].data.data() == s.blocks[i];
                    test::app_request_quit(app);
                    s.stage = 3;
                    return;
                default: return;
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 3) << r.output;
    EXPECT_EQ(s.at_rest, "");
    EXPECT_TRUE(s.kept_shares) << "the reload copied the images it keeps";
    EXPECT_FALSE(s.kept_graphs_copied) << "the reload copied the graphs before any slice failed";
    EXPECT_EQ(s.after_rewrite, "");
    EXPECT_EQ(s.after_partial, "");
    EXPECT_TRUE(s.partial_same_blocks) << "the partial reload copied the images it kept";
    EXPECT_EQ(s.green_after_partial, s.green_before) << "the partial reload did not keep the last good materials";
    EXPECT_EQ(count_of(r.output, "[Live Link] The package was reloaded keeping the last good materials.lmk"), 1u)
        << r.output;
    // The rewrite changed the materials alone: only they were read.
    EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 2u) << r.output;
    EXPECT_EQ(count_of(r.output, "[Live Link] The package's geometry is unchanged"), 1u) << r.output;
}

// A constant node (add_constant_node) linked into the surface's coat weight:
// the material's function changes.
void link_constant_to_coat(Graph_Desc* g) {
    add_constant_node(g);
    const Node_Entry constant = g->nodes.back();
    for (const Node_Entry& n : g->nodes)
        if (g->strings.at(n.type) == "lumarek:open_pbr_surface")
            g->links.push_back(Link_Entry{.from_node = constant.id,
                                          .from_socket = constant.outputs.at(0).identifier,
                                          .to_node = n.id,
                                          .to_socket = "coat_weight"});
}

// A structural change of a material compiles beside the frames: the image
// goes on refining the version shown while it compiles, and the new program
// goes in between two samples, the image starting again with it.
TEST(Live_Link, AStructuralMaterialChangeCompilesWhileTheImageRefines) {
    Package_Copy pkg("lmk_live_link_structure");
    struct {
        int stage = 0;
        uint32_t at_start = 0, while_compiling = 0;
        bool restarted = false;
    } s;
    const Run_Result r = run_settling(pkg, &s.stage, [&](test::App_State* app, bool settled) {
        const renderer::Render_Target& t = app->viewport_target;
        switch (s.stage) {
            case 0:  // at rest: the exporter adds a node to the backdrop's material
                if (!settled) return;
                link_constant_to_coat(&pkg.desc.materials[0].graph);
                pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                s.stage = 1;
                return;
            case 1:  // compiling
                if (!app->live_link_compile) return;
                s.at_start = t.sample_count;
                s.stage = 2;
                return;
            case 2:
                if (app->live_link_compile) {
                    if (t.sample_count > s.at_start) s.while_compiling = t.sample_count - s.at_start;
                    return;
                }
                s.restarted = t.sample_count <= 1;
                test::app_request_quit(app);
                s.stage = 3;
                return;
            default: return;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 3) << r.output;
    EXPECT_GE(s.while_compiling, 2u) << "the image stopped refining while the material compiled";
    EXPECT_TRUE(s.restarted) << "the image did not start again with the new program";
    EXPECT_EQ(count_of(r.output, "[Live Link] Materials synchronized (1/5 material shaders recompiled)"), 1u)
        << r.output;
}

// An embedded image a materials slice changes is decoded and put on the
// device by the thread that reads the slice, beside the frames: the frame
// that takes the slice in adds that very texture, whose pixels are the new
// image's, and the image it replaced stays the scene's.
TEST(Live_Link, AChangedImageIsLoadedByTheSlicesReaderAndTakenInAsItIs) {
    Package_Copy pkg("lmk_live_link_image_read");
    write_textured_package(&pkg, 2);
    const Bytes replacement = noise_png(64, 64, 77);
    struct {
        int stage = 0;
        const rhi::Texture_Object* loaded = nullptr;
        size_t loaded_count = 0;
        bool taken_as_loaded = false, pixels_right = false, old_kept = false;
    } s;
    const Run_Result r = run_settling(pkg, &s.stage, [&](test::App_State* app, bool settled) {
        switch (s.stage) {
            case 0:  // at rest: the exporter replaces the second image, the slice alone
                if (!settled) return;
                pkg.desc.textures[1].data = replacement;
                pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                s.stage = 1;
                return;
            case 1: {  // the slice's reader: what it loaded before the frame takes the slice
                test::Live_Link_Reload* reload = app->live_link_reload.get();
                if (!reload || !reload->slices_only) return;
                while (!reload->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                s.loaded_count = reload->images_loaded.size();
                if (s.loaded_count == 1) s.loaded = reload->images_loaded[0].loaded.texture.texture;
                s.stage = 2;
                return;
            }
            case 2: {  // taken in
                const rhi::_Texture* t = device_texture_of(app, replacement);
                if (!t) return;
                s.taken_as_loaded = t->texture == s.loaded;
                image::Image img;
                if (image::load_image_from_memory_into(replacement, &img, std::pmr::get_default_resource())) {
                    s.pixels_right = texture_pixels(*t) == Bytes(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
                    image::image_free(&img);
                }
                s.old_kept = device_texture_of(app, noise_png(64, 64, 2)) != nullptr;
                test::app_request_quit(app);
                s.stage = 3;
                return;
            }
            default: return;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 3) << r.output;
    EXPECT_EQ(s.loaded_count, 1u) << "the reader did not load the changed image alone";
    EXPECT_TRUE(s.taken_as_loaded) << "the image was loaded again when the slice went in";
    EXPECT_TRUE(s.pixels_right);
    EXPECT_TRUE(s.old_kept) << "the replaced image left the scene";
    EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 1u) << "the package was read whole";
}

// A manifest the exporter writes again while the rest of the package keeps
// its files' stamps is not read whole: a manifest alone changes nothing (the
// image goes on refining; the images, materials and their programs stay), a
// manifest with a new backdrop colour takes in the materials alone, its
// unchanged images shared with the scene's and no program compiled.
struct Manifest_Rewrite {
    const char* name;
    void (*write)(Package_Copy* pkg);
    bool restarts;      // the image starts again from its first sample
    float green_after;  // the backdrop's green once taken in (-1: as before)
    const char* said;   // the line the link says it with
};

const Manifest_Rewrite MANIFEST_REWRITES[] = {
    {"the manifest alone", [](Package_Copy*) {}, false, -1,
     "[Live Link] The manifest was written again with nothing changed: the scene is kept as it is"},
    {"the manifest and a new backdrop colour", [](Package_Copy* pkg) { pkg->write_backdrop(0.05f, 0.8f, 0.05f); },
     true, 0.8f, "[Live Link] The package's geometry is unchanged: only its changed slices are taken in"},
};

TEST(Live_Link, AManifestRewrittenOverTheSameGeometryReadsOnlyWhatChanged) {
    for (const Manifest_Rewrite& c : MANIFEST_REWRITES) {
        SCOPED_TRACE(c.name);
        Package_Copy pkg("lmk_live_link_manifest_only");
        write_textured_package(&pkg, 3);
        struct {
            int stage = 0;
            uint32_t samples_at_write = 0, lowest_after = 0;
            float green_before = -1, green_after = -1;
            std::vector<const uint8_t*> blocks_before, blocks_after;
            size_t log_at_write = 0;
        } s;
        const Run_Result r = run_settling(pkg, &s.stage, [&](test::App_State* app, bool settled) {
            const renderer::Render_Target& t = app->viewport_target;
            switch (s.stage) {
                case 0:
                    if (!settled) return;
                    s.green_before = scene_backdrop_green(app);
                    for (const gpu_scene::Scene_Texture& tex : app->scene.textures)
                        s.blocks_before.push_back(tex.data.data());
                    c.write(&pkg);
                    pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                    s.samples_at_write = s.lowest_after = t.sample_count;
                    logging::info(logging::Category::LMK, "-- the exporter wrote --");
                    s.stage = 1;
                    return;
                case 1:
                    s.lowest_after = std::min(s.lowest_after, t.sample_count);
                    if (!reload_over(app) || app->live_link_waiting != 0 || !settled ||
                        (!c.restarts && t.sample_count < s.samples_at_write + 2))
                        return;
                    s.green_after = scene_backdrop_green(app);
                    for (const gpu_scene::Scene_Texture& tex : app->scene.textures)
                        s.blocks_after.push_back(tex.data.data());
                    test::app_request_quit(app);
                    s.stage = 2;
                    return;
                default: return;
            }
        });
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_EQ(s.stage, 2) << r.output;
        const size_t wrote = r.output.find("-- the exporter wrote --");
        ASSERT_NE(wrote, std::string::npos) << r.output;
        const std::string after = r.output.substr(wrote);
        EXPECT_EQ(s.lowest_after < s.samples_at_write, c.restarts) << "lowest sample count " << s.lowest_after;
        EXPECT_FLOAT_EQ(s.green_after, c.green_after < 0 ? s.green_before : c.green_after);
        EXPECT_EQ(s.blocks_after, s.blocks_before) << "an image was taken in again";
        EXPECT_EQ(count_of(after, c.said), 1u) << after;
        EXPECT_EQ(count_of(after, "Live Link Watcher active for package"), 0u) << "the package was read whole\n" << after;
        EXPECT_EQ(count_of(after, "uploaded texture"), 0u) << after;
        EXPECT_EQ(count_of(after, "material shaders recompiled"), 0u) << after;
        EXPECT_EQ(count_of(after, "Lights synchronized"), 0u) << after;
        EXPECT_EQ(count_of(after, "Materials synchronized via GPU uniform buffer"), c.restarts ? 1u : 0u) << after;
    }
}

// A version whose geometry changed is made ready beside the frames: the
// tests hold its upload on the thread that makes it.

// The scene upload the program runs with, able to hold the next one made off
// the main thread until a frame of the test opens it.
struct Upload_Gate {
    std::atomic<bool> hold{false}, open{false}, returned{false};
    std::atomic<int> held{0};     // uploads that waited
    std::atomic<int> on_main{0};  // uploads made on the main thread once the frames ran
    std::atomic<bool> frames_seen{false};
    std::atomic<renderer::Render_Error> result{renderer::Render_Error::None};
    std::thread::id main;
};
Upload_Gate g_gate;

renderer::Render_Error gated_upload(renderer::Renderer* r, rhi::Queue* queue, gpu_scene::Scene* scene,
                                    std::pmr::memory_resource* allocator,
                                    const material_ir::Scene_Attribute_Registry* registry, renderer::Scene_GPU* out) {
    if (g_gate.frames_seen && std::this_thread::get_id() == g_gate.main) g_gate.on_main++;
    if (!g_gate.frames_seen || std::this_thread::get_id() == g_gate.main || !g_gate.hold.exchange(false))
        return renderer::scene_gpu_upload(r, queue, scene, allocator, registry, out);
    g_gate.held++;
    // Opened by a frame of the program's own main thread.
    while (!g_gate.open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_gate.result = renderer::scene_gpu_upload(r, queue, scene, allocator, registry, out);
    g_gate.returned = true;
    return g_gate.result;
}

// Runs the program on `pkg` with the gated upload until `step` quits.
Run_Result run_gated(const Package_Copy& pkg, const int* stage,
                     const std::function<void(test::App_State*, bool settled)>& step) {
    g_gate.hold = g_gate.open = g_gate.returned = g_gate.frames_seen = false;
    g_gate.result = renderer::Render_Error::None;
    g_gate.held = g_gate.on_main = 0;
    const test::Scene_Upload_Procs upload{gated_upload, renderer::scene_gpu_destroy};
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "6000"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        pkg.dir,
        [&](test::App_State* app, int frame) {
            if (!g_gate.frames_seen) {
                g_gate.main = std::this_thread::get_id();
                g_gate.frames_seen = true;
            }
            if (out_of_frames(app, frame, *stage)) {
                g_gate.open = true;
                return;
            }
            step(app, app->viewport_target.sample_count >= 2 &&
                          !renderer::renderer_specialization_pending(app->renderer));
        },
        nullptr, &upload);
    g_gate.open = true;
    return r;
}

// The sphere's radius as the running scene holds it (-1 without one).
float sphere_radius(const test::App_State* app) {
    for (const gpu_scene::Mesh& m : app->scene.meshes)
        if (std::string_view(m.name).find("Sphere") != std::string_view::npos) {
            float r = 0;
            for (const auto& p : m.positions) r = std::max(r, std::fabs(p[1]));
            return r;
        }
    return -1;
}

// The exporter writes the sphere's points scaled by `scale` (of the sample
// package's), then the manifest.
void write_sphere(Package_Copy* pkg, float scale) {
    lmk_pack::Geometry_Desc g = pkg->desc.geometries.at(1);
    for (auto& p : g.positions)
        for (float& v : p) v *= scale;
    lmk_pack::geometry_compute_bounds(&g);
    pkg->write_slice_file("geometry/mesh_1.geom", write_geometry(g));
    pkg->write_slice_file("scene.lmk", write_manifest(pkg->desc));
}

bool near(float a, float b) { return std::fabs(a - b) <= 1e-3f * std::max(1.0f, std::fabs(b)); }

// A reload that cannot be made for want of memory: the address space is
// limited to what the program holds and `spare_kib` more while the link
// starts the reload (and, with `wait_for_read`, until its read has ended),
// threads asking for large stacks meanwhile; or, with `made_ready`, while
// the upload of the scene the reload makes ready beside the frames runs (it
// is held until then, and the frame that lowers the limit waits for it). The
// limit is the whole process's: it is lowered only between two samples, with
// no kernel being specialised, so that nothing but the reload asks for memory
// under it.
struct Reload_Short_Of_Memory {
    const char* name;
    rlim_t spare_kib;
    bool wait_for_read;
    bool made_ready;
    // What the exporter does besides writing the manifest, and its undoing.
    void (*write)(Package_Copy* pkg);
    void (*undo)(Package_Copy* pkg);
    // How the log and the viewport say it, for the package in `dir`.
    std::string (*said)(const std::string& dir);
    std::string (*shown)(const std::string& dir);
};

// While it lives, a thread started without attributes (as std::thread starts
// them) asks for a stack of 64 MiB: larger than any stack the C library keeps
// from ended threads for reuse, so its start must map a new one.
struct Large_Thread_Stacks {
    size_t old_size = 0;
    Large_Thread_Stacks() {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_getstacksize(&attr, &old_size);
        pthread_attr_setstacksize(&attr, size_t(64) << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~Large_Thread_Stacks() {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_setstacksize(&attr, old_size);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    Large_Thread_Stacks(const Large_Thread_Stacks&) = delete;
    Large_Thread_Stacks& operator=(const Large_Thread_Stacks&) = delete;
};

// The geometry file the manifest lists, as large as this (a sparse file: no
// disk is used).
constexpr uintmax_t HUGE_GEOMETRY = uintmax_t(4) << 30;
const std::string GEOMETRY_FILE = "/geometry/mesh_0.geom";

std::string read_short_words(const std::string& dir) {
    return "ut of memory while loading " + std::filesystem::path(dir).filename().string() + ": the file " + dir +
           GEOMETRY_FILE + " could not be read";
}

const Reload_Short_Of_Memory RELOADS_SHORT_OF_MEMORY[] = {
    {"its reader thread cannot start", 1024, false, false, [](Package_Copy*) {}, [](Package_Copy*) {},
     [](const std::string&) -> std::string {
         return "[Live Link] The package could not be reloaded (out of memory: a thread to read the package could not "
                "be started): the scene is kept; the manifest is read again when it changes";
     },
     [](const std::string&) -> std::string {
         return "Live Link: the package could not be reloaded (out of memory: a thread to read the package could not "
                "be started): the scene is kept";
     }},
    {"its read runs out of memory", 192 * 1024, true, false,
     [](Package_Copy* pkg) { std::filesystem::resize_file(pkg->dir + GEOMETRY_FILE, HUGE_GEOMETRY); },
     [](Package_Copy* pkg) {
         std::filesystem::copy_file(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk" + GEOMETRY_FILE,
                                    pkg->dir + GEOMETRY_FILE, std::filesystem::copy_options::overwrite_existing);
     },
     read_short_words, read_short_words},
    {"the scene it makes ready runs out of memory", 256, false, true, [](Package_Copy* pkg) { write_sphere(pkg, 1.6f); },
     [](Package_Copy* pkg) { write_sphere(pkg, 1.0f); },
     [](const std::string&) -> std::string { return "[Live Link] The package could not be reloaded (out of memory: "; },
     [](const std::string&) -> std::string { return "Live Link: the package could not be reloaded (out of memory: "; }},
};

// The exporter writes a new version that cannot be read or made ready for
// want of memory: the reload is skipped and said once (in the log and over
// the viewport), and the scene, its image and its samples stay; the run goes
// on. The next version, with the memory back, goes in.
TEST(Live_Link, AReloadThatCannotBeMadeForWantOfMemoryIsSkippedSaidOnceAndTheSceneStays) {
    for (const Reload_Short_Of_Memory& c : RELOADS_SHORT_OF_MEMORY) {
        SCOPED_TRACE(c.name);
        Package_Copy pkg("lmk_live_link_short");
        struct {
            int stage = 0;
            uint32_t samples_at_write = 0, lowest_after = 0;
            float green_before = -1, green_after_refusal = -1, green_at_end = -1;
            float radius_before = -1, radius_after_refusal = -1;
            size_t instances_before = 0, instances_after = 0;
            std::string notice;
            bool link_active = false;
        } s;
        const Run_Result r = run_gated(pkg, &s.stage, [&](test::App_State* app, bool settled) {
                const renderer::Render_Target& t = app->viewport_target;
                // The device has ended the last sample: the render threads
                // are idle until this frame starts the next.
                const bool idle = !(t.in_flight && rhi::fence_signaled_value(&t.fence) < t.wait_value);
                switch (s.stage) {
                    case 0: {
                        if (!settled || !idle) return;
                        s.green_before = scene_backdrop_green(app);
                        s.radius_before = sphere_radius(app);
                        s.instances_before = app->scene.instances.size();
                        g_gate.hold = c.made_ready;
                        c.write(&pkg);
                        pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                        s.samples_at_write = s.lowest_after = t.sample_count;
                        s.stage = c.made_ready ? 3 : 1;
                        if (c.made_ready) return;
                        {
                            const Large_Thread_Stacks stacks;
                            lmk_test::Address_Space_Limit limit(c.spare_kib);
                            test::app_poll_live_link(app);
                            if (c.wait_for_read)
                                while (app->live_link_reload &&
                                       !app->live_link_reload->done.load(std::memory_order_acquire))
                                    std::this_thread::yield();
                        }
                        return;
                    }
                    case 3:  // the read scene's upload is held: it runs under the limit
                        s.lowest_after = std::min(s.lowest_after, t.sample_count);
                        if (g_gate.held == 0 || !idle) return;
                        {
                            lmk_test::Address_Space_Limit limit(c.spare_kib);
                            g_gate.open = true;
                            while (!g_gate.returned) std::this_thread::yield();
                        }
                        s.stage = 1;
                        return;
                    case 1:
                        s.lowest_after = std::min(s.lowest_after, t.sample_count);
                        if (!reload_over(app) || t.sample_count < s.samples_at_write + 2) return;
                        s.green_after_refusal = scene_backdrop_green(app);
                        s.radius_after_refusal = sphere_radius(app);
                        s.instances_after = app->scene.instances.size();
                        s.notice = std::string(app->scene_error);
                        s.link_active = app->live_link_active;
                        // The memory is back: the exporter writes again.
                        c.undo(&pkg);
                        pkg.write_backdrop(0.05f, 0.6f, 0.05f);
                        pkg.write_slice_file("scene.lmk", write_manifest(pkg.desc));
                        s.stage = 2;
                        return;
                    case 2:
                        if (!reload_over(app) || !settled) return;
                        s.green_at_end = scene_backdrop_green(app);
                        test::app_request_quit(app);
                        s.stage = 4;
                        return;
                    default: return;
                }
            });
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_EQ(s.stage, 4) << r.output;
        if (c.made_ready) {
            EXPECT_EQ(g_gate.held.load(), 1);
            EXPECT_NE(g_gate.result.load(), renderer::Render_Error::None) << "the upload did not run out of memory";
        }
        EXPECT_GE(s.lowest_after, s.samples_at_write) << "the image restarted for a reload that was skipped";
        EXPECT_EQ(s.green_after_refusal, s.green_before);
        EXPECT_EQ(s.radius_after_refusal, s.radius_before);
        EXPECT_EQ(s.instances_after, s.instances_before);
        EXPECT_TRUE(s.link_active);
        EXPECT_NE(s.notice.find(c.shown(pkg.dir)), std::string::npos) << s.notice;
        EXPECT_EQ(count_of(r.output, c.said(pkg.dir)), 1u) << r.output;
        EXPECT_FLOAT_EQ(s.green_at_end, 0.6f) << "the next version did not go in";
    }
}

// The sphere made larger: the new version is made ready on another thread
// (its upload held there by the test) while the frames go on and the old
// version keeps refining its image; then the render queue is held with a
// refining sample in flight, so that the image shown stays as it is, and the
// upload let go: the new version goes in within a frame, and the image shown
// stays the old version's until the new one's first sample replaces it.
// Checked on what every frame shows.
TEST(Live_Link, AGeometryChangeIsMadeReadyBesideTheFramesAndTheOldImageStaysUntilTheNewFirstSample) {
    Package_Copy pkg("lmk_live_link_beside");
    Queue_Blocker refining;
    struct {
        int stage = 0;
        float old_radius = -1, new_radius = -1;
        uint32_t samples_at_hold = 0, samples_while_held = 0;
        uint64_t wait_at_block = 0, old_image = 0;
        bool new_scene_while_held = false, image_went_while_held = false, old_image_at_swap = false;
        bool old_image_until_swap = true, old_image_until_first_sample = true, replaced_by_first_sample = false;
    } s;
    const Run_Result r = run_gated(pkg, &s.stage, [&](test::App_State* app, bool settled) {
        const renderer::Render_Target& t = app->viewport_target;
        const uint64_t shown = shown_image_hash(app->viewport_display);
        const bool old_scene = near(sphere_radius(app), s.old_radius);
        switch (s.stage) {
            case 0:  // at rest; the exporter writes a larger sphere
                if (!settled) return;
                s.old_radius = sphere_radius(app);
                s.new_radius = s.old_radius * 1.6f;
                g_gate.hold = true;
                write_sphere(&pkg, 1.6f);
                s.stage = 1;
                return;
            case 1:  // read, and made ready as far as the held upload
                s.new_scene_while_held |= !old_scene;
                if (g_gate.held == 0) return;
                s.samples_at_hold = t.sample_count;
                s.stage = 2;
                return;
            case 2:  // held: the old version keeps refining
                s.new_scene_while_held |= !old_scene;
                s.image_went_while_held |= !app->viewport_image_current;
                if (t.sample_count < s.samples_at_hold + 3) return;
                s.samples_while_held = t.sample_count - s.samples_at_hold;
                s.wait_at_block = t.in_flight ? t.wait_value : t.fence_counter;
                refining.commit(app);
                s.stage = 3;
                return;
            case 3:  // a refining sample queued behind the held work: the image shown stays
                s.new_scene_while_held |= !old_scene;
                if (!(t.in_flight && t.wait_value > s.wait_at_block)) return;
                s.old_image = shown;
                g_gate.open = true;
                s.stage = 4;
                return;
            case 4:  // made ready: the held sample may end
                s.old_image_until_swap &= shown == s.old_image;
                if (!old_scene || !app->live_link_reload || !app->live_link_reload->done) return;
                refining.go = true;
                s.stage = 5;
                return;
            case 5:  // until the swap
                if (old_scene) {
                    s.old_image_until_swap &= shown == s.old_image;
                    return;
                }
                s.old_image_at_swap = app->viewport_image_current && shown == s.old_image;
                s.stage = 6;
                [[fallthrough]];
            case 6:  // the old image stays until the new version's first sample
                if (t.sample_count < 1) {
                    s.old_image_until_first_sample &= shown == s.old_image;
                    return;
                }
                s.replaced_by_first_sample =
                    app->viewport_image_current && shown != s.old_image && near(sphere_radius(app), s.new_radius);
                test::app_request_quit(app);
                s.stage = 7;
                return;
            default: return;
        }
    });
    refining.go = true;
    rhi::destroy_cmd_pool(&refining.pool);
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 7) << r.output;
    EXPECT_EQ(g_gate.held.load(), 1);
    EXPECT_EQ(g_gate.on_main.load(), 0) << "the new version was put on the device on the main thread";
    EXPECT_FALSE(s.new_scene_while_held) << "the new version went in before it was made ready";
    EXPECT_FALSE(s.image_went_while_held);
    EXPECT_GE(s.samples_while_held, 3u) << "the old version stopped refining while the new one was made ready";
    EXPECT_TRUE(s.old_image_until_swap) << "the image shown changed while its sample was held";
    EXPECT_TRUE(s.old_image_at_swap) << "the image shown went at the swap";
    EXPECT_TRUE(s.old_image_until_first_sample) << "the image shown changed before the new version's first sample";
    EXPECT_TRUE(s.replaced_by_first_sample);
    EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 2u) << r.output;
}

// A version whose geometry changed, made ready beside the frames, shows the
// embedded images it keeps from the very pixels the running version holds on
// the device (they are not decoded or put on the device again), and decodes
// the image it changed. The pixels it shares stay after the old version is
// released (a heap freed with it faults under AddressSanitizer).
TEST(Live_Link, AReloadShowsTheImagesItKeepsFromThePixelsTheRunningVersionHolds) {
    Package_Copy pkg("lmk_live_link_lent");
    write_textured_package(&pkg, 2);
    const Bytes kept = pkg.desc.textures[0].data, changed = pkg.desc.textures[1].data;
    const Bytes replacement = noise_png(64, 64, 9);
    struct {
        int stage = 0;
        float old_radius = -1;
        const uint8_t* kept_at = nullptr;
        const uint8_t* changed_at = nullptr;
        Bytes kept_pixels;
        bool kept_in_place = false, replacement_decoded = false, old_changed_gone = false, shared_heap = false;
        bool kept_intact = false;
    } s;
    const Run_Result r = run_gated(pkg, &s.stage, [&](test::App_State* app, bool settled) {
        switch (s.stage) {
            case 0: {  // at rest: one image changes with the geometry, the other stays
                if (!settled) return;
                const rhi::_Texture* a = device_texture_of(app, kept);
                const rhi::_Texture* b = device_texture_of(app, changed);
                if (!a || !b) return;
                s.kept_at = a->texture->view.data;
                s.changed_at = b->texture->view.data;
                s.kept_pixels = texture_pixels(*a);
                s.old_radius = sphere_radius(app);
                pkg.desc.textures[1].data = replacement;
                const std::string lock = pkg.dir + "/export.lock";
                ASSERT_TRUE(write_file(lock, {}));
                pkg.write_slice_file("materials.lmk", write_materials_slice(pkg.desc));
                write_sphere(&pkg, 1.3f);
                std::remove(lock.c_str());
                s.stage = 1;
                return;
            }
            case 1: {  // the new version in
                if (near(sphere_radius(app), s.old_radius) || app->live_link_reload) return;
                const rhi::_Texture* a = device_texture_of(app, kept);
                const rhi::_Texture* b = device_texture_of(app, replacement);
                s.kept_in_place = a && a->texture->view.data == s.kept_at;
                s.replacement_decoded = b && b->texture->view.data != s.changed_at;
                s.old_changed_gone = device_texture_of(app, changed) == nullptr;
                s.shared_heap = !app->scene_gpu.shared_texture_heaps.empty();
                s.stage = 2;
                return;
            }
            case 2:  // the old version released: the shared pixels stay
                test::app_join_retired_scenes(app, true);
                if (const rhi::_Texture* a = device_texture_of(app, kept)) s.kept_intact = texture_pixels(*a) == s.kept_pixels;
                test::app_request_quit(app);
                s.stage = 3;
                return;
            default: return;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 3) << r.output;
    EXPECT_TRUE(s.kept_in_place) << "an image the version kept was put on the device again";
    EXPECT_TRUE(s.shared_heap);
    EXPECT_TRUE(s.replacement_decoded) << "the changed image is not shown";
    EXPECT_TRUE(s.old_changed_gone);
    EXPECT_TRUE(s.kept_intact) << "the shared pixels changed when the old version went";
    EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 2u) << r.output;
}

// A version written while the one before it is being made ready: the newest
// wins. The earlier one is dropped, and no frame shows it.
TEST(Live_Link, AVersionWrittenWhileTheOneBeforeIsMadeReadyWinsAndTheOtherNeverShows) {
    Package_Copy pkg("lmk_live_link_newest");
    struct {
        int stage = 0;
        float old_radius = -1;
        bool dropped_shown = false, other_shown = false;
        float final_radius = -1;
    } s;
    const Run_Result r = run_gated(pkg, &s.stage, [&](test::App_State* app, bool settled) {
        const float radius = sphere_radius(app);
        if (s.stage > 0) {
            s.dropped_shown |= near(radius, s.old_radius * 1.6f);
            s.other_shown |= !near(radius, s.old_radius) && !near(radius, s.old_radius * 0.6f);
        }
        switch (s.stage) {
            case 0:
                if (!settled) return;
                s.old_radius = radius;
                g_gate.hold = true;
                write_sphere(&pkg, 1.6f);
                s.stage = 1;
                return;
            case 1:  // the first version is being made ready: the next one lands
                if (g_gate.held == 0) return;
                write_sphere(&pkg, 0.6f);
                s.stage = 2;
                return;
            case 2: {  // the link has seen the newer manifest
                lmk::File_Stamp now;
                if (!lmk::stat_file_stamp(pkg.dir + "/scene.lmk", &now, nullptr) ||
                    !(app->live_link_watcher.stamps[lmk::WATCH_MANIFEST] == now))
                    return;
                g_gate.open = true;
                s.stage = 3;
                return;
            }
            case 3:
                if (!reload_over(app) || !near(radius, s.old_radius * 0.6f) || !settled) return;
                s.final_radius = radius;
                test::app_request_quit(app);
                s.stage = 4;
                return;
            default: return;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.stage, 4) << r.output;
    EXPECT_FALSE(s.dropped_shown) << "the outdated version went in";
    EXPECT_FALSE(s.other_shown) << "a frame showed a scene of neither version";
    EXPECT_FLOAT_EQ(s.final_radius, s.old_radius * 0.6f);
    EXPECT_EQ(count_of(r.output, "Live Link Watcher active for package"), 2u) << "the outdated version went in\n"
                                                                              << r.output;
}
