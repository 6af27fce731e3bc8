// The free camera meets an outside stage at the stage's own scale. A glowing
// board with a piece on it, 0.6 units across (a tabletop asset in metres, Y
// up) or 3,000 (a stage in centimetres, Z up), seen through the stage's own
// camera (which gives no focus distance, as most files) or, without one,
// through the camera the program frames it with. In a real window: C takes
// the free camera, orbit drags of 90 and 180 degrees keep the board in view
// (it turns about what the camera looked at), pans that take the board out
// of view and F with nothing selected bring it back whole, and the fly keys
// held for a set time move the eye by a bounded share of the board, and the
// wheel still sets their speed. A final
// render whose target memory cannot hold says so in the Render Image dialog
// and over the viewport. The ground grid shows about the board at either
// scale. Each grab is kept (LMK_TEST_OUTPUT_DIR) for a look.

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/address_space.h"
#include "support/test_sandbox.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;

// A point or a scale in the Z-up frame, as a stage of `up` writes it.
std::string in_stage(char up, double x, double y, double z, bool scale = false) {
    std::ostringstream s;
    s << "(" << x << ", " << (up == 'Y' ? z : y) << ", " << (up == 'Y' ? (scale ? y : -y) : z) << ")";
    return s.str();
}

// The board (size x size, a twenty-fifth as thick) on the ground at the
// origin, a piece standing on it off-centre, both glowing, no light; with
// `camera`, a wide lens 1.8 sizes away and 28 degrees above the board,
// looking at its middle, with a clipping range but no focus distance.
std::string board_stage(char up, double size, bool camera) {
    std::ostringstream s;
    s << "#usda 1.0\n(\n    upAxis = \"" << up << "\"\n    metersPerUnit = " << (size > 100 ? 0.01 : 1.0)
      << "\n    defaultPrim = \"World\"\n)\n\ndef Xform \"World\"\n{\n";
    auto glowing = [&](const char* name, const char* colour) {
        s << "    def Material \"" << name << "\"\n    {\n        token outputs:surface.connect = </World/" << name
          << "/S.outputs:surface>\n        def Shader \"S\"\n        {\n            uniform token info:id = "
             "\"UsdPreviewSurface\"\n            color3f inputs:diffuseColor = (0, 0, 0)\n            color3f "
             "inputs:emissiveColor = "
          << colour << "\n            token outputs:surface\n        }\n    }\n";
    };
    auto cube = [&](const char* name, const std::string& at, const std::string& scale, const char* material) {
        s << "    def Cube \"" << name << "\"\n    {\n        double size = 2\n        double3 xformOp:translate = " << at
          << "\n        float3 xformOp:scale = " << scale
          << "\n        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n        rel "
             "material:binding = </World/"
          << material << ">\n    }\n";
    };
    cube("Board", in_stage(up, 0, 0, 0.02 * size), in_stage(up, 0.5 * size, 0.5 * size, 0.02 * size, true), "White");
    cube("Piece", in_stage(up, 0.2 * size, -0.1 * size, 0.19 * size), in_stage(up, 0.05 * size, 0.05 * size, 0.15 * size, true),
         "Magenta");
    glowing("White", "(6, 6, 6)");
    glowing("Magenta", "(3, 0, 3)");
    if (camera) {
        // USD cameras look along -Z with +Y up: a Y-up stage's turns 28
        // degrees down about X; a Z-up stage's first turns to look along +Y.
        s << "    def Camera \"Cam\"\n    {\n        float focalLength = 24\n        float horizontalAperture = 36\n"
             "        float verticalAperture = 24\n        float2 clippingRange = ("
          << 0.01 * size << ", " << 100 * size << ")\n        double3 xformOp:translate = "
          << in_stage(up, 0, -1.6 * size, 0.85 * size) << "\n        float xformOp:rotateX = " << (up == 'Y' ? -28 : 62)
          << "\n        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateX\"]\n    }\n";
    }
    s << "}\n";
    return s.str();
}

// The board and piece in a grab of the viewport, clear of its overlays.
struct Seen {
    std::string name;
    int pixels = 0, piece = 0;
    double x = 0, y = 0;  // their middle, as a share of the canvas (0.5 the middle)
    int grid = 0;         // pixels of the ground grid's lines in a band clear of the overlays
    std::string describe() const {
        std::ostringstream s;
        s << name << ": " << pixels << " px of the board (" << piece << " of the piece), middle at (" << x << ", " << y
          << ") of the canvas, " << grid << " px of the grid";
        return s.str();
    }
};

Seen look(const test::App_State* app, const Grab& g, std::string name) {
    Seen v;
    v.name = std::move(name);
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    double sx = 0, sy = 0;
    for (uint32_t y = uint32_t(std::max(c[1], 0.0f)); y < std::min(uint32_t(c[1] + c[3]), g.height); ++y)
        for (uint32_t x = uint32_t(std::max(c[0], 0.0f)); x < std::min(uint32_t(c[0] + c[2]), g.width); ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const uint8_t* p = g.at(x, y);
            const bool white = std::min({p[0], p[1], p[2]}) > 200;
            const bool magenta = p[0] > 120 && p[2] > 120 && p[1] + 60 < std::min(p[0], p[2]);
            if (!white && !magenta) continue;
            ++v.pixels, v.piece += magenta;
            sx += x, sy += y;
        }
    if (v.pixels) v.x = (sx / v.pixels - c[0]) / c[2], v.y = (sy / v.pixels - c[1]) / c[3];
    // (The top controls and the gizmo sit in the top fifth, the badge at the bottom.)
    const Grid_Pixels g_px = grid_pixels(g, uint32_t(c[0] + 0.05f * c[2]), uint32_t(c[1] + 0.2f * c[3]),
                                         uint32_t(c[0] + 0.95f * c[2]), uint32_t(c[1] + 0.85f * c[3]));
    v.grid = g_px.grey + g_px.red + g_px.green + g_px.blue;
    return v;
}

// The steps a user takes; each waits for a settled image before the next.
enum class Step { Stage_Camera, Free_Camera, Orbit_90, Orbit_180, Pan_Away, Frame_Scene, Fly, Done };
constexpr const char* STEP_NAMES[] = {"stage camera", "C",           "orbit 90 degrees", "orbit 180 degrees",
                                      "panned away",  "F (nothing selected)", "fly"};

// A fly key held for a set time (by the wall clock) and how far the eye went.
struct Flight {
    const char* key_name;
    KeySym key;
    double held_seconds = 0;
    float moved = 0;
};

struct Walk {
    std::string label;
    Step step = Step::Stage_Camera;
    int phase = 0;
    int32_t at = 0;
    std::vector<Seen> views;
    Flight flights[2] = {{"W", XK_w}, {"E", XK_e}};
    int flight = 0;
    float fly_from[3] = {};
    std::chrono::steady_clock::time_point pressed;
    float fly_speed = 0, orbit_distance_after_c = 0;
    float speed_before_wheel = 0, speed_after_wheel = 0;
};

// Drags with `button` from (x0, y0) by (dx, dy) in 20 moves, one a frame;
// true when done. `phase` counts the frames.
bool drag(Window_Run& run, int* phase, unsigned button, float x0, float y0, float dx, float dy) {
    constexpr int MOVES = 20;
    if (*phase == 0) {
        run.pointer.move(x0, y0);
    } else if (*phase == 1) {
        XTestFakeButtonEvent(run.pointer.d, button, True, CurrentTime);
        XFlush(run.pointer.d);
    } else if (*phase <= MOVES + 1) {
        const float k = float(*phase - 1) / MOVES;
        run.pointer.move(x0 + dx * k, y0 + dy * k);
    } else {
        XTestFakeButtonEvent(run.pointer.d, button, False, CurrentTime);
        XFlush(run.pointer.d);
        return true;
    }
    ++*phase;
    return false;
}

// (A walk that gets stuck ends at the run's frame limit.)
void walk_step(test::App_State* app, int32_t frame, Window_Run& run, Walk* w) {
    const float* c = app->viewport_canvas_rect;
    const float mid_x = c[0] + c[2] / 2, mid_y = c[1] + c[3] / 2;
    auto settled = [&] { return settled_grab(app, frame, w->at, run); };
    auto record = [&] {
        w->views.push_back(look(app, run.grab, STEP_NAMES[int(w->step)]));
        save_grab(run.grab, lmk_test::output_file("xvfb_camera_scale_" + w->label + "_" +
                                                  std::to_string(int(w->step) + 1) + ".png"));
    };
    auto next = [&](Step s) { w->step = s, w->at = frame, w->phase = 0; };
    // An orbit drag of 90 degrees: 0.005 radians a point.
    const float quarter_turn = 0.5f * 3.14159265f / 0.005f;
    switch (w->step) {
        case Step::Stage_Camera:
            if (frame < 8 || !settled()) return;
            record();
            run.pointer.move(mid_x, mid_y);
            run.pointer.tap(XK_c);
            return next(Step::Free_Camera);
        case Step::Free_Camera:
            if (!app->free_camera || !settled()) return;
            record();
            w->orbit_distance_after_c = app->viewport_camera.orbit_distance;
            return next(Step::Orbit_90);
        case Step::Orbit_90:
        case Step::Orbit_180:
            if (w->phase < 100) {
                if (drag(run, &w->phase, 1, mid_x - quarter_turn / 2, mid_y, quarter_turn, 0)) w->phase = 100, w->at = frame;
            } else if (settled()) {
                record();
                next(w->step == Step::Orbit_90 ? Step::Orbit_180 : Step::Pan_Away);
            }
            return;
        case Step::Pan_Away:
            // Two right-button pans towards the lower right, each by most of
            // the canvas: the board leaves the view.
            if (w->phase < 100) {
                if (drag(run, &w->phase, 3, c[0] + 0.1f * c[2], c[1] + 0.15f * c[3], 0.8f * c[2], 0.7f * c[3]))
                    w->phase = 100;
            } else if (w->phase < 200) {
                int p = w->phase - 100;
                if (drag(run, &p, 3, c[0] + 0.1f * c[2], c[1] + 0.15f * c[3], 0.8f * c[2], 0.7f * c[3]))
                    w->phase = 200, w->at = frame;
                else
                    w->phase = 100 + p;
            } else if (settled()) {
                record();
                run.pointer.move(mid_x, mid_y);
                run.pointer.tap(XK_f);
                next(Step::Frame_Scene);
            }
            return;
        case Step::Frame_Scene:
            if (frame < w->at + 3 || !settled()) return;
            record();
            run.pointer.tap(XK_Tab);
            return next(Step::Fly);
        case Step::Fly: {
            Flight& f = w->flights[w->flight];
            if (w->phase == 0) {
                if (app->viewport_camera.mode != test::Viewport_Camera_Mode::FPS) return;
                w->fly_speed = app->viewport_camera.fps_speed;
                std::copy_n(app->viewport_camera.fps_position, 3, w->fly_from);
                run.pointer.key(f.key, true);
                w->pressed = std::chrono::steady_clock::now();
                w->phase = 1, w->at = frame;
            } else if (w->phase == 1) {
                // Held for half a second, and until a frame has seen it held
                // (a slow frame can take longer than that).
                if (std::chrono::steady_clock::now() - w->pressed < std::chrono::milliseconds(500)) return;
                const float* p = app->viewport_camera.fps_position;
                const bool moved = p[0] != w->fly_from[0] || p[1] != w->fly_from[1] || p[2] != w->fly_from[2];
                if (!moved && frame < w->at + 100) return;
                run.pointer.key(f.key, false);
                f.held_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - w->pressed).count();
                w->phase = 2, w->at = frame;
            } else if (w->phase == 2 && frame >= w->at + 3) {
                // (The release has arrived once the eye stays put.)
                const float* p = app->viewport_camera.fps_position;
                f.moved = std::hypot(p[0] - w->fly_from[0], p[1] - w->fly_from[1], p[2] - w->fly_from[2]);
                w->phase = ++w->flight < 2 ? 0 : 3;
                w->at = frame;
            } else if (w->phase == 3) {
                // A notch of the wheel down still slows the flight.
                w->speed_before_wheel = app->viewport_camera.fps_speed;
                run.pointer.wheel(false);
                w->phase = 4, w->at = frame;
            } else if (w->phase == 4) {
                if (app->viewport_camera.fps_speed == w->speed_before_wheel && frame < w->at + 30) return;
                w->speed_after_wheel = app->viewport_camera.fps_speed;
                w->phase = 5, w->at = frame;
            } else if (w->phase == 5 && settled()) {
                record();
                next(Step::Done);
                test::app_request_quit(app);
            }
            return;
        }
        case Step::Done: return;
    }
}

struct Stage_Case {
    const char* label;
    char up;
    double size;
    bool camera;
};

// Each stage is a test of its own (a walk takes a while under the sanitizers).
class CameraScaleWindow : public testing::TestWithParam<Stage_Case> {};

TEST_P(CameraScaleWindow, TheFreeCameraTurnsAboutTheSubjectFramesTheSceneAndFliesAtItsPace) {
    NEED_XVFB();
    {
        const Stage_Case& k = GetParam();
        const fs::path dir = lmk_test::fresh_dir(std::string("camera_scale_") + k.label);
        const fs::path stage = dir / "stage.usda";
        std::ofstream(stage) << board_stage(k.up, k.size, k.camera);
        Walk w;
        w.label = k.label;
        Window_Run r;
        r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) { walk_step(app, frame, run, &w); };
        std::string out;
        const int code = run_in_window(&r, "1280x720", stage.string(), false, &out);
        EXPECT_EQ(code, 0) << out;
        ASSERT_EQ(w.step, Step::Done) << "stuck at phase " << w.phase << "\n" << out;
        std::string all;
        for (const Seen& v : w.views) all += v.describe() + "\n";
        for (const Flight& f : w.flights)
            all += std::string(f.key_name) + " held " + std::to_string(f.held_seconds) + " s moved the eye " +
                   std::to_string(f.moved) + " (" + std::to_string(f.moved / k.size / f.held_seconds) +
                   " board sizes a second held)\n";
        all += "fly speed " + std::to_string(w.fly_speed) + " (a notch of the wheel down: " +
               std::to_string(w.speed_before_wheel) + " to " + std::to_string(w.speed_after_wheel) +
               "), orbit distance after C " + std::to_string(w.orbit_distance_after_c) + "\n";
        std::printf("%s:\n%s", k.label, all.c_str());
        ASSERT_EQ(w.views.size(), 7u) << all;
        const Seen& seen_first = w.views[0];
        ASSERT_GT(seen_first.pixels, 2000) << all;
        // The ground grid shows about the board at either scale.
        EXPECT_GT(seen_first.grid, 5000) << all;
        // Through C, both orbits and after F, the board stays whole in view,
        // about the middle of the canvas.
        for (int i : {1, 2, 3, 5, 6}) {
            const Seen& v = w.views[size_t(i)];
            SCOPED_TRACE(v.name);
            EXPECT_GT(v.pixels, seen_first.pixels / 4) << all;
            EXPECT_GT(v.piece, 20) << all;
            EXPECT_NEAR(v.x, 0.5, 0.2) << all;
            EXPECT_NEAR(v.y, 0.5, 0.25) << all;
        }
        // The pans took it (mostly) out of view, so F did the bringing back.
        EXPECT_LT(w.views[4].pixels, w.views[5].pixels / 3) << all;
        // The fly keys: half a second held moves the eye, by no more than
        // half the board's size a second held.
        for (const Flight& f : w.flights) {
            SCOPED_TRACE(f.key_name);
            EXPECT_GT(f.moved, 1e-3 * k.size) << all;
            EXPECT_LE(f.moved, 0.5 * k.size * f.held_seconds * 1.05) << all;
        }
        EXPECT_LT(w.speed_after_wheel, w.speed_before_wheel) << all;
        EXPECT_GT(w.speed_after_wheel, 0.5f * w.speed_before_wheel) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, CameraScaleWindow,
                         testing::Values(Stage_Case{"board_Y_0_6_own_camera", 'Y', 0.6, true},
                                         Stage_Case{"stage_Z_3000cm_own_camera", 'Z', 3000, true},
                                         Stage_Case{"board_Y_0_6_framed", 'Y', 0.6, false},
                                         Stage_Case{"stage_Z_3000cm_framed", 'Z', 3000, false}),
                         [](const testing::TestParamInfo<Stage_Case>& i) { return std::string(i.param.label); });

// A final render whose render target the memory cannot hold: Start Render
// under a low address-space limit. The dialog says so in the headless road's
// words with what helps, the viewport says so too, and the window goes on.
TEST(CameraScaleRender, AFinalRenderRefusedForMemoryIsSaidInTheDialog) {
    NEED_XVFB();
    const fs::path dir = lmk_test::fresh_dir("camera_scale_render_memory");
    const fs::path stage = dir / "stage.usda";
    std::ofstream(stage) << board_stage('Y', 0.6, true);
    struct State {
        int phase = 0;
        int32_t at = 0;
        std::optional<lmk_test::Address_Space_Limit> limit;
        std::string refusal, status, notices;
    } s;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        test::Modal_Render_State& mr = app->modal_render;
        if (frame > 1500) return test::app_request_quit(app);
        if (s.phase == 0) {
            if (frame < 8 || app->viewport_target.sample_count < 1) return;
            test::_modal_render_open_dialog(app);
            mr.resolution_choice = 3;  // 4K UHD
            s.phase = 1, s.at = frame;
        } else if (s.phase == 1) {
            if (frame < s.at + 3) return;
            const ui::UI_Box* start = box_labelled(app, "Start Render");
            if (!start) return;
            // A little more than the window holds now: no room for a 3840 x
            // 2160 target and its buffers.
            s.limit.emplace(160 * 1024);
            run.click(start->rect[0] + start->rect[2] / 2, start->rect[1] + start->rect[3] / 2);
            s.phase = 2, s.at = frame;
        } else if (s.phase == 2) {
            if (run.clicking() || mr.start_refusal.empty()) {
                if (frame > s.at + 200) s.phase = 3;
                return;
            }
            s.limit.reset();
            s.phase = 3, s.at = frame;
        } else if (frame >= s.at + 4) {
            s.limit.reset();
            s.refusal = mr.start_refusal;
            test::Modal_Status_Kind kind;
            s.status = test::modal_render_status_text(app, &kind);
            for (const ui::UI_Box& b : app->ui.boxes)
                if (!b.label.empty()) s.status += "\n" + std::string(b.label);
            for (const test::Placed_Notice& n : app->placed_notices)
                for (const std::string& l : n.lines) s.notices += l + " ";
            run.take_grab();
            save_grab(run.grab, lmk_test::output_file("xvfb_camera_scale_render_memory.png"));
            test::app_request_quit(app);
        }
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", stage.string(), false, &out);
    EXPECT_EQ(code, 0) << out;
    const std::string words =
        "Out of memory: the final 3840x2160 render target could not be made, so nothing was rendered. A smaller "
        "resolution needs less memory";
    EXPECT_EQ(s.refusal, words) << out;
    EXPECT_NE(s.status.find("Out of memory: the final 3840x2160"), std::string::npos) << s.status;
    EXPECT_NE(s.notices.find("Out of memory: the final 3840x2160"), std::string::npos) << s.notices;
}

}  // namespace
