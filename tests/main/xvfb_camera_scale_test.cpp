// The free camera meets an outside stage at the stage's own scale. A glowing
// board with a piece on it, 0.6 units across (a tabletop asset in metres, Y
// up) or 3,000 (a stage in centimetres, Z up), seen through the stage's own
// camera (which gives no focus distance, as most files) or, without one,
// in the viewport camera, framed as the program frames it. In a real window:
// C takes the free camera, orbit drags of 90 and 180 degrees keep the board
// in view (it turns about what the camera looked at), pans that take the
// board out of view and F with nothing selected bring it back whole, the fly
// keys move the eye at a bounded share of the board a second, and the wheel
// still sets their speed. A stage or package without a camera turns at the
// first sideways drag. The ground grid shows about the board at either
// scale, and about a ball on a wide ground at a spacing that follows the
// distance looked at as the view zooms. A final render whose target memory
// cannot hold says so in the Render Image dialog and over the viewport. Each
// grab is kept (LMK_TEST_OUTPUT_DIR) for a look.

#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>

#include "lmk_pack/pack_writer.h"
#include "maths/maths.h"
#include "renderer/renderer.h"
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

// A fly key held while the eye moves for a number of frames: how fast it
// went, frame by frame, in units per second of the program's own clock (a
// measure that does not hang on how long the key was held or how slow the
// machine's frames were), and which way.
struct Flight {
    const char* key_name;
    KeySym key;
    int moving_frames = 0;
    double slowest = INFINITY, fastest = 0;  // units per second, over the frames it moved
    float speed = 0;                         // the fly speed when it was pressed
    float moved[3] = {};                     // the whole move
    float along = 0;                         // cosine between the move and the way the key goes
};

struct Walk {
    std::string label;
    Step step = Step::Stage_Camera;
    int phase = 0;
    int32_t at = 0;
    std::vector<Seen> views;
    Flight flights[2] = {{"W", XK_w}, {"E", XK_e}};
    int flight = 0;
    float fly_from[3] = {}, fly_way[3] = {}, last_position[3] = {};
    int64_t last_frame_time = 0;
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
            const test::Viewport_Camera& cam = app->viewport_camera;
            // The move of the frame since the last call, over the time that
            // frame integrated.
            auto measure = [&] {
                const float* p = cam.fps_position;
                const double step = std::hypot(p[0] - w->last_position[0], p[1] - w->last_position[1],
                                               p[2] - w->last_position[2]);
                const double dt = test::frame_dt(w->last_frame_time, app->last_frame_time);
                if (step > 0 && app->last_frame_time != w->last_frame_time) {
                    ++f.moving_frames;
                    f.slowest = std::min(f.slowest, step / dt);
                    f.fastest = std::max(f.fastest, step / dt);
                }
                std::copy_n(p, 3, w->last_position);
                w->last_frame_time = app->last_frame_time;
            };
            if (w->phase == 0) {
                if (cam.mode != test::Viewport_Camera_Mode::FPS) return;
                w->fly_speed = f.speed = cam.fps_speed;
                std::copy_n(cam.fps_position, 3, w->fly_from);
                std::copy_n(cam.fps_position, 3, w->last_position);
                w->last_frame_time = app->last_frame_time;
                // W goes where the eye looks, E up the scene's up axis.
                const maths::Vec3 way = f.key == XK_w ? test::viewport_camera_direction(&cam, cam.fps_yaw, cam.fps_pitch)
                                        : app->scene.up_axis == gpu_scene::Up_Axis::Y ? maths::Vec3{0, 1, 0}
                                                       : maths::Vec3{0, 0, 1};
                maths::store3(w->fly_way, way);
                run.pointer.key(f.key, true);
                w->phase = 1, w->at = frame;
            } else if (w->phase == 1) {
                // Released once the eye moved over six frames (or none came).
                measure();
                if (f.moving_frames < 6 && frame < w->at + 200) return;
                run.pointer.key(f.key, false);
                w->phase = 2, w->at = frame;
            } else if (w->phase == 2) {
                // (The release has arrived once the eye stays put.)
                measure();
                if (frame < w->at + 3) return;
                const float* p = cam.fps_position;
                for (int a = 0; a < 3; ++a) f.moved[a] = p[a] - w->fly_from[a];
                const float length = std::hypot(f.moved[0], f.moved[1], f.moved[2]);
                if (length > 0)
                    f.along = (f.moved[0] * w->fly_way[0] + f.moved[1] * w->fly_way[1] + f.moved[2] * w->fly_way[2]) /
                              length;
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
            all += std::string(f.key_name) + " moved the eye over " + std::to_string(f.moving_frames) +
                   " frames at " + std::to_string(f.slowest / k.size) + " to " + std::to_string(f.fastest / k.size) +
                   " board sizes a second (fly speed " + std::to_string(f.speed / k.size) + "), " +
                   std::to_string(f.along) + " along its way\n";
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
        // about the middle of the canvas. (Where it stands after the flights
        // hangs on how long the keys were held: their pace is checked below.)
        for (int i : {1, 2, 3, 5}) {
            const Seen& v = w.views[size_t(i)];
            SCOPED_TRACE(v.name);
            EXPECT_GT(v.pixels, seen_first.pixels / 4) << all;
            EXPECT_GT(v.piece, 20) << all;
            EXPECT_NEAR(v.x, 0.5, 0.2) << all;
            EXPECT_NEAR(v.y, 0.5, 0.25) << all;
        }
        // The pans took it (mostly) out of view, so F did the bringing back.
        EXPECT_LT(w.views[4].pixels, w.views[5].pixels / 3) << all;
        // The fly keys move the eye their way at the fly speed, a second of
        // the program's clock at a time, and that speed is the scene's pace:
        // no more than half the board's size a second.
        for (const Flight& f : w.flights) {
            SCOPED_TRACE(f.key_name);
            EXPECT_GE(f.moving_frames, 6) << all;
            EXPECT_GT(f.speed, 0.0f) << all;
            EXPECT_LE(f.speed, 0.5 * k.size * (1 + 1e-6)) << all;  // (a float of it)
            EXPECT_NEAR(f.slowest, f.speed, 0.01 * f.speed) << all;
            EXPECT_NEAR(f.fastest, f.speed, 0.01 * f.speed) << all;
            EXPECT_GT(f.along, 0.999f) << all;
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

// Left drags and wheel notches of the tests below, on the canvas's middle.
float canvas_mid(const test::App_State* app, int axis) {
    return app->viewport_canvas_rect[axis] + app->viewport_canvas_rect[axis + 2] / 2;
}

// The share of the canvas's pixels (clear of the overlays) that two grabs
// show differently, by more than a faint change.
double canvas_change(const test::App_State* app, const Grab& a, const Grab& b) {
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    size_t changed = 0, all = 0;
    for (uint32_t y = uint32_t(std::max(c[1], 0.0f)); y < uint32_t(c[1] + c[3]) && y < a.height && y < b.height; ++y)
        for (uint32_t x = uint32_t(std::max(c[0], 0.0f)); x < uint32_t(c[0] + c[2]) && x < a.width && x < b.width; ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const uint8_t *p = a.at(x, y), *q = b.at(x, y);
            ++all;
            changed += std::abs(int(p[0]) - int(q[0])) + std::abs(int(p[1]) - int(q[1])) + std::abs(int(p[2]) - int(q[2])) > 60;
        }
    return all ? double(changed) / double(all) : 0.0;
}

// A stage or package without a camera of its own opens in the viewport
// camera, framed as the program frames it: there is no camera of the file's
// to keep, so the first sideways drag turns the view, about the subject, and
// no note says a scene camera holds it still.
struct Cameraless_Case {
    const char* label;
    bool package;
};
class CameralessWindow : public testing::TestWithParam<Cameraless_Case> {};

TEST_P(CameralessWindow, TheFirstSidewaysDragTurnsTheView) {
    NEED_XVFB();
    const Cameraless_Case& k = GetParam();
    const fs::path dir = lmk_test::fresh_dir(std::string("cameraless_") + k.label);
    fs::path scene = dir / "stage.usda";
    if (k.package) {
        lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
        desc.cameras.clear();
        ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(desc), dir.string()));
        scene = dir;
    } else {
        std::ofstream(scene) << board_stage('Y', 0.6, false);
    }
    struct State {
        int phase = 0;
        int32_t at = 0;
        bool free = false;
        size_t offered = 99;
        float yaw_before = 0, yaw_after = 0;
        double changed = 0;
        Grab before, after;
        Seen seen_before, seen_after;
        std::string said;
    } s;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        for (const test::Placed_Notice& n : app->placed_notices)
            for (const std::string& l : n.lines)
                if (l.starts_with("A drag")) s.said = l;
        if (s.phase == 0) {
            if (frame < 8 || !settled_grab(app, frame, s.at, run)) return;
            s.before = run.grab;
            s.seen_before = look(app, run.grab, "before the drag");
            s.free = app->free_camera;
            s.offered = app->scene_cameras.size();
            s.yaw_before = app->viewport_camera.orbit_yaw;
            s.phase = 1;
        } else if (s.phase < 100) {
            // 200 points to the right: a turn of a radian (0.005 a point).
            int p = s.phase - 1;
            const bool done = drag(run, &p, 1, canvas_mid(app, 0) - 100, canvas_mid(app, 1), 200, 0);
            s.phase = done ? 100 : 1 + p;
            if (done) s.at = frame;
        } else if (settled_grab(app, frame, s.at, run)) {
            s.after = run.grab;
            s.seen_after = look(app, run.grab, "after the drag");
            s.yaw_after = app->viewport_camera.orbit_yaw;
            s.changed = canvas_change(app, s.before, s.after);
            test::app_request_quit(app);
        }
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", scene.string(), false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_GT(s.after.width, 0u) << "stuck at phase " << s.phase << "\n" << out;
    save_grab(s.before, lmk_test::output_file(std::string("xvfb_cameraless_") + k.label + "_before.png"));
    save_grab(s.after, lmk_test::output_file(std::string("xvfb_cameraless_") + k.label + "_after_drag.png"));
    const std::string seen = s.seen_before.describe() + "\n" + s.seen_after.describe() + "\nturned " +
                             std::to_string(s.yaw_after - s.yaw_before) + " radians, " +
                             std::to_string(100 * s.changed) + " % of the canvas changed";
    std::printf("%s: %s\n", k.label, seen.c_str());
    // The viewport camera from the start, with no made camera offered.
    EXPECT_TRUE(s.free);
    EXPECT_EQ(s.offered, 0u);
    // The drag turned the view by about what it asks (the first points of a
    // drag only tell it from a click) and said nothing of scene cameras.
    EXPECT_NEAR(std::fabs(s.yaw_after - s.yaw_before), 1.0, 0.2) << seen;
    EXPECT_GT(s.changed, 0.02) << seen;
    EXPECT_EQ(s.said, "");
    // The board turned about its middle: still in view, near the middle.
    if (!k.package) {
        ASSERT_GT(s.seen_before.pixels, 2000) << seen;
        EXPECT_GT(s.seen_after.pixels, s.seen_before.pixels / 4) << seen;
        EXPECT_NEAR(s.seen_after.x, 0.5, 0.2) << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, CameralessWindow,
                         testing::Values(Cameraless_Case{"stage_Y_up", false}, Cameraless_Case{"package", true}),
                         [](const testing::TestParamInfo<Cameraless_Case>& i) { return std::string(i.param.label); });

// A glowing ball of radius 1 on a black ground 2,000 units across (with no
// sheen of the ball on it; a hair
// below the grid's plane y = 0, so the grid is not hidden behind it), no
// light, seen through the stage's own camera 20 units from the ball's middle
// and 28 degrees above the ground, with no focus distance.
std::string ball_on_wide_ground_stage() {
    return R"(#usda 1.0
(
    upAxis = "Y"
    defaultPrim = "World"
)
def Xform "World"
{
    def Material "Black"
    {
        token outputs:surface.connect = </World/Black/S.outputs:surface>
        def Shader "S"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (0, 0, 0)
            int inputs:useSpecularWorkflow = 1
            color3f inputs:specularColor = (0, 0, 0)
            token outputs:surface
        }
    }
    def Material "Glow"
    {
        token outputs:surface.connect = </World/Glow/S.outputs:surface>
        def Shader "S"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (0, 0, 0)
            color3f inputs:emissiveColor = (6, 6, 6)
            token outputs:surface
        }
    }
    def Mesh "Ground"
    {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points = [(-1000, -0.01, -1000), (-1000, -0.01, 1000), (1000, -0.01, 1000), (1000, -0.01, -1000)]
        rel material:binding = </World/Black>
    }
    def Sphere "Ball"
    {
        double radius = 1
        double3 xformOp:translate = (0, 1, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
        rel material:binding = </World/Glow>
    }
    def Camera "Cam"
    {
        float focalLength = 35
        float horizontalAperture = 36
        float verticalAperture = 24
        double3 xformOp:translate = (0, 10.3893, 17.6590)
        float xformOp:rotateX = -28
        uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateX"]
    }
}
)";
}

// The spacing of the grid's fine lines about the ball's foot (the origin), as
// a grab shows them. Each pixel of the canvas whose ray (through the camera
// looked through) meets the ground within `reach` of the foot is taken to the
// ground. Of the powers of ten, the spacing is the one whose multiples the
// grey line pixels lie on better than the ground's pixels at large do (a
// coarser one finds only the major lines there, a finer one lines too wide
// for it, one coarser than the reach holds every point alike). Also the
// number of line pixels taken.
double grid_spacing_seen(const test::App_State* app, const Grab& g, double reach, int* taken) {
    const gpu_scene::Camera* camera = test::app_active_camera(app);
    const uint32_t w = app->viewport_target.width, h = app->viewport_target.height;
    const float4x4 block = renderer::compute_camera_push_constants(camera, w, h);
    const maths::Vec3 eye = {block[0][0], block[0][1], block[0][2]};
    const maths::Vec3 forward = maths::normalize(maths::Vec3{block[1][0], block[1][1], block[1][2]} - eye);
    const maths::Vec3 right = maths::normalize(maths::cross(forward, {block[2][0], block[2][1], block[2][2]}));
    const maths::Vec3 up = maths::cross(right, forward);
    const float scale = block[2][3];
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    struct Point {
        double x, z;
        bool line;
    };
    std::vector<Point> points;
    for (uint32_t y = uint32_t(std::max(c[1], 0.0f)); y < uint32_t(c[1] + c[3]) && y < g.height; ++y)
        for (uint32_t x = uint32_t(std::max(c[0], 0.0f)); x < uint32_t(c[0] + c[2]) && x < g.width; ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const float u = (float(x) + 0.5f - c[0]) / c[2], v = (float(y) + 0.5f - c[1]) / c[3];
            const maths::Vec3 d = forward * scale + right * ((2 * u - 1) * float(w) / float(h)) + up * (1 - 2 * v);
            if (!(d.y < 0)) continue;
            const double t = -double(eye.y) / double(d.y);
            const double gx = eye.x + d.x * t, gz = eye.z + d.z * t;
            if (std::hypot(gx, gz) > reach) continue;
            const uint8_t* p = g.at(x, y);
            const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
            points.push_back({gx, gz, hi - lo < 24 && luma(p) > 20 && luma(p) < 150});
        }
    *taken = int(std::count_if(points.begin(), points.end(), [](const Point& p) { return p.line; }));
    double best = 0, best_contrast = -2;
    for (int power = -3; power <= 4; ++power) {
        const double s = std::pow(10.0, power);
        double on_lines = 0, at_large = 0;
        for (const Point& p : points) {
            const double near = std::max(std::cos(2 * std::numbers::pi * p.x / s), std::cos(2 * std::numbers::pi * p.z / s));
            (p.line ? on_lines : at_large) += near;
        }
        const double contrast = on_lines / std::max(*taken, 1) - at_large / std::max<size_t>(points.size() - *taken, 1);
        if (contrast > best_contrast) best_contrast = contrast, best = s;
    }
    return best;
}

// The ground grid about a ball on a wide ground: its fine lines stand about
// a tenth of the distance looked at apart, through the stage's camera and
// after C and a zoom out with the wheel (the scene's size, 2,000 units, would
// give lines a hundred units apart and only the axes about the ball).
TEST(CameraScaleGrid, TheGridAboutABallOnAWideGroundFollowsTheDistanceLookedAt) {
    NEED_XVFB();
    const fs::path dir = lmk_test::fresh_dir("camera_scale_grid");
    const fs::path stage = dir / "stage.usda";
    std::ofstream(stage) << ball_on_wide_ground_stage();
    struct View {
        double distance = 0, spacing = 0;
        int taken = 0;
        bool free = false;
    };
    struct State {
        int phase = 0;
        int32_t at = 0;
        View views[2];
    } s;
    Window_Run r;
    r.viewport = "480x270";
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        auto record = [&](View* v, const char* name) {
            const auto& m = test::app_active_camera(app)->transform.m;
            v->distance = std::hypot(m[3][0], m[3][1] - 1.0f, m[3][2]);  // to the ball's middle
            v->free = app->free_camera;
            v->spacing = grid_spacing_seen(app, run.grab, 0.75 * v->distance, &v->taken);
            save_grab(run.grab, lmk_test::output_file(std::string("xvfb_grid_about_a_ball_") + name + ".png"));
        };
        if (s.phase == 0) {
            if (frame < 8 || !settled_grab(app, frame, s.at, run)) return;
            record(&s.views[0], "stage_camera");
            run.pointer.move(canvas_mid(app, 0), canvas_mid(app, 1));
            run.pointer.tap(XK_c);
            s.phase = 1, s.at = frame;
        } else if (s.phase == 1) {
            if (!app->free_camera) return;
            s.phase = 2, s.at = frame;
        } else if (s.phase < 10) {
            // Forty notches of the wheel down (away), five a frame.
            for (int n = 0; n < 5; ++n) run.pointer.wheel(false);
            ++s.phase, s.at = frame;
        } else if (settled_grab(app, frame, s.at, run)) {
            record(&s.views[1], "zoomed_out");
            test::app_request_quit(app);
        }
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", stage.string(), false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_EQ(s.phase, 10) << out;
    std::string seen;
    for (const View& v : s.views)
        seen += "camera " + std::to_string(v.distance) + " from the ball: fine lines " + std::to_string(v.spacing) +
                " apart (" + std::to_string(v.taken) + " line pixels taken)\n";
    std::printf("%s", seen.c_str());
    EXPECT_FALSE(s.views[0].free) << "not through the stage's camera";
    EXPECT_TRUE(s.views[1].free);
    EXPECT_GT(s.views[1].distance, 5 * s.views[0].distance) << seen;
    for (const View& v : s.views) {
        // Lines about the ball, a tenth of the distance apart to within the
        // power of ten nearest it.
        EXPECT_GT(v.taken, 500) << seen;
        EXPECT_GT(v.spacing, 0.1 * v.distance / 3.3) << seen;
        EXPECT_LT(v.spacing, 0.1 * v.distance * 3.3) << seen;
    }
    EXPECT_NEAR(s.views[1].spacing, 10 * s.views[0].spacing, 1e-6 * s.views[1].spacing) << seen;
}

// A final render whose render target the memory cannot hold: Start Render
// under a low address-space limit. The dialog says so in the headless road's
// words with what helps (its bar no longer offers the render as ready), the
// viewport says so too, and the window goes on.
TEST(CameraScaleRender, AFinalRenderRefusedForMemoryIsSaidInTheDialog) {
    NEED_XVFB();
    const fs::path dir = lmk_test::fresh_dir("camera_scale_render_memory");
    const fs::path stage = dir / "stage.usda";
    std::ofstream(stage) << board_stage('Y', 0.6, true);
    struct State {
        int phase = 0;
        int32_t at = 0;
        std::optional<lmk_test::Address_Space_Limit> limit;
        std::string refusal, status, notices, progress;
        bool ready_shown = true;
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
            float fraction = 0;
            s.progress = test::modal_render_progress_text(app, &fraction);
            s.ready_shown = box_labelled(app, "Ready to Render") != nullptr;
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
    // Above the red sentence the bar does not offer the render as ready.
    EXPECT_EQ(s.progress, "Not Rendered");
    EXPECT_FALSE(s.ready_shown) << s.status;
    EXPECT_NE(s.notices.find("Out of memory: the final 3840x2160"), std::string::npos) << s.notices;
}

}  // namespace
