// The Shader Node Editor tab in a real X11 window on a private Xvfb server:
// an object picked in the viewport shows its material's graph below it, and a
// colour edited in that graph reaches the viewport.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "platform/xvfb_server.h"
#include "renderer/scene.h"
#include "xvfb_grab.h"
#include "support/test_sandbox.h"

namespace {

// Runs the program in this process while a per-frame hook clicks an object, grabs the window,
// edits the picked material's graph, grabs again and asks to quit. Tab_Run carries the state
// between frames: the hook chooses its next stage from the frame numbers and grab widths set
// there, so the pick precedes the first grab and the edit the second. The test judges the grabs
// after run returns.
struct Tab_Run {
    Display* d = nullptr;
    Window w = 0;
    Grab tab, before, after;
    float viewport[4] = {};  // canvas rectangle when grabbed
    std::string material_label;
    int picked_frame = -1, edited_frame = -1;
    bool picked_has_view = false;
    size_t graph_nodes = 0;
};

// Looks the window up until it is found, then keeps it for later calls. On failure g keeps its
// zero width, which step and the test read as no grab yet.
bool grab_now(Tab_Run* r, Grab* g) {
    XSync(r->d, False);
    if (!r->w) r->w = find_window(r->d, DefaultRootWindow(r->d), "Lumarek");
    return r->w && grab(r->d, r->w, g);
}

// Pixels whose green clearly leads red and blue, inside a rectangle.
int green_in(const Grab& g, const float rect[4]) {
    int n = 0;
    // rect is x, y, width, height. The origin is clamped before the cast, as converting a negative
    // float to unsigned is undefined; the grab's size bounds the far edges.
    for (uint32_t y = uint32_t(std::max(rect[1], 0.0f)); y < uint32_t(rect[1] + rect[3]) && y < g.height; ++y)
        for (uint32_t x = uint32_t(std::max(rect[0], 0.0f)); x < uint32_t(rect[0] + rect[2]) && x < g.width; ++x) {
            const uint8_t* p = g.at(x, y);
            // (20, 120, 30) counts; (90, 120, 30) does not, as 120 is not above 90 + 40.
            n += p[1] > 60 && p[1] > p[0] + 40 && p[1] > p[2] + 40;
        }
    return n;
}

void step(test::App_State* app, int32_t frame, void* user) {
    auto* r = static_cast<Tab_Run*>(user);
    const float* c = app->viewport_canvas_rect;
    if (frame == 10 && c[2] > 0) {
        // A click at the middle of the viewport: the red lacquer cube.
        test::_handle_viewport_object_pick(app, nullptr, false, c[0] + c[2] * 0.5f, c[1] + c[3] * 0.45f);
        r->picked_frame = frame;
    }
    // A pick at frame 10 is grabbed at frame 16 at the earliest, later if fewer than 4 samples are
    // in.
    if (r->picked_frame >= 0 && r->tab.width == 0 && frame >= r->picked_frame + 6 &&
        app->viewport_target.sample_count >= 4) {
        const int32_t m = app->editor_material_index;
        r->material_label = std::string(app->scene.materials[size_t(m)].name);
        r->picked_has_view = size_t(m) < app->material_graph_uis.size();
        r->graph_nodes = app->scene.materials[size_t(m)].graph.nodes.size();
        std::copy(c, c + 4, r->viewport);
        grab_now(r, &r->tab);
        r->before = r->tab;
        // The edit the colour swatch makes, reported as the editor reports it.
        nodes::Node_Graph& g = app->scene.materials[size_t(m)].graph;
        for (const nodes::Node& n : g.nodes) {
            if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
            nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_color");
            if (s == nodes::INVALID_SOCKET) continue;
            g.sockets[s].value.f32[0] = 0.02f;
            g.sockets[s].value.f32[1] = 0.8f;
            g.sockets[s].value.f32[2] = 0.02f;
        }
        // The socket values were written directly, so this flag and the call after it announce the
        // change for material m.
        app->material_graph_uis[size_t(m)].changes.values_changed = true;
        test::app_material_values_changed(app, m);
        r->edited_frame = frame;
    }
    // The sample count was already 4 or more when the edit was made, so it cannot alone show a new
    // picture; four frames must pass too.
    if (r->edited_frame >= 0 && r->after.width == 0 && frame >= r->edited_frame + 4 &&
        app->viewport_target.sample_count >= 4) {
        grab_now(r, &r->after);
        test::app_request_quit(app);
    }
}

TEST(ShellWindow, NodeEditorTabShowsThePickedMaterialAndItsColourReachesTheViewport) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb, "1280x800x24"));
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "160", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "90", 1);
    setenv("LUMAREK_FRAME_LIMIT", "600", 1);
    setenv("LUMAREK_SPLIT_NODE_EDITOR", "1", 1);

    Tab_Run r;
    r.d = XOpenDisplay(server.display.c_str());
    ASSERT_NE(r.d, nullptr);
    test::Run_Hooks hooks;
    hooks.user_data = &r;
    hooks.before_frame = step;
    std::string a0 = "lumarek", a1 = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    testing::internal::CaptureStdout();
    const int code =
        test::run(2, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    const std::string out = testing::internal::GetCapturedStdout();
    // step uses this connection throughout the run, so it is closed only now.
    XCloseDisplay(r.d);
    for (const char* v : {"LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT", "LUMAREK_FRAME_LIMIT",
                          "LUMAREK_SPLIT_NODE_EDITOR", "DISPLAY"})
        unsetenv(v);
    EXPECT_EQ(code, 0) << out;

    // An empty grab stops the test here; its zero height would make t.height - 4 wrap below.
    ASSERT_GT(r.tab.width, 0u) << out;
    save_grab(r.tab, lmk_test::output_file("xvfb_node_editor_tab.png"));
    EXPECT_EQ(r.material_label, "Red_Lacquer") << out;
    EXPECT_TRUE(r.picked_has_view);
    EXPECT_GE(r.graph_nodes, 2u);
    // The lower pane (the node editor, below the viewport) holds node cards.
    const Grab& t = r.tab;
    // In a 1280x800 grab this covers x 0 to 959 and y 533 to 795.
    EXPECT_GT(bright_pixels(t, 0, t.width * 3 / 4, t.height * 2 / 3, t.height - 4), 400);

    ASSERT_GT(r.after.width, 0u) << out;
    save_grab(r.after, lmk_test::output_file("xvfb_node_editor_edited.png"));
    // Both counts use the rectangle saved with the first grab, and green already there is
    // discounted: 5 pixels before need at least 26 after.
    EXPECT_GT(green_in(r.after, r.viewport), green_in(r.before, r.viewport) + 20)
        << "the green cube shows in the viewport";
}

}  // namespace
