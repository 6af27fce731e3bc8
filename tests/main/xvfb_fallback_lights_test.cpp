// The fallback lights of an unlit stage in the window, driven by real X
// input. A light ball (albedo 0.8) on a large ground, with no light: the
// viewport shows it bright but not clipped. On the viewport camera (C), an
// environment mode chosen in the Render Settings tab removes the fallback
// lights and their surround, and an orbit drag after it brings none back
// (they used to return at the first camera move, on top of the sky); Scene
// Default brings them back, placed for the camera of the moment, and they
// follow the next orbit again. An orbit past a pebble near the camera keeps
// the ball at one level. Each grab is kept (LMK_TEST_OUTPUT_DIR) for a
// look.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ir_scene/gpu/fallback_lights.h"
#include "support/test_sandbox.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;

// A ball of radius 1 and albedo 0.8 on a 2,000 x 2,000 ground, seen from 8
// units away a little above it; no light.
constexpr const char* BALL_ON_GROUND = R"(#usda 1.0
(
    upAxis = "Y"
)
def Sphere "Ball"
{
    double radius = 1
    color3f[] primvars:displayColor = [(0.8, 0.8, 0.8)]
    double3 xformOp:translate = (0, 1, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
def Mesh "Ground"
{
    point3f[] points = [(-1000, 0, 1000), (1000, 0, 1000), (1000, 0, -1000), (-1000, 0, -1000)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)]
}
def Camera "Cam"
{
    double3 xformOp:translate = (0, 1.6, 8)
    float3 xformOp:rotateXYZ = (-4.3, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ"]
}
)";

enum class Step { Lit, Free_Camera, Open_Modes, Pick_Colour, Orbit_Under_Colour, Open_Modes_Again, Pick_Default, Orbit_Again, Done };

struct Seen {
    Step step = Step::Lit;
    int phase = 0;
    int32_t at = 0;
    double clipped = -1;         // share of the viewport's pixels with a channel at 255, fallback-lit
    double ball = 0;             // the ball's mean luma in the middle of the viewport, fallback-lit
    size_t lights_lit = 0;       // fallback lights before the mode is chosen
    size_t lights_colour = 99;   // ... with Constant Color chosen
    size_t lights_orbited = 99;  // ... after an orbit under it
    size_t lights_default = 0;   // ... with Scene Default chosen again
    bool default_for_camera = false;  // placed for the camera the viewport looks through then
    bool moved_with_orbit = false;    // and placed again after the next orbit
    std::vector<float> default_key;   // where the key light stands (or shines from) under Scene Default
    bool orbit_moved[2] = {false, false};  // each orbit turned the view
    maths::Mat4 before_orbit{};
    std::string stuck;
};

// The fallback lights the scene holds: those beside the camera, and those
// at infinity that camera rays do not see.
size_t fallback_lights(const test::App_State* app) {
    size_t n = app->scene.lights.size();
    for (const Infinite_Light& l : app->scene.infinite_lights)
        n += (l.flags & INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA) != 0 ? 1 : 0;
    return n;
}

// Where the key stands (beside the camera) or the way it shines from (at infinity).
std::vector<float> key_position(const test::App_State* app) {
    float m[16];
    if (!app->scene.lights.empty()) {
        std::memcpy(m, (const void*)&app->scene.lights[0].transform, sizeof m);
        return {m[12], m[13], m[14]};
    }
    for (const Infinite_Light& l : app->scene.infinite_lights)
        if (l.type == InfiniteLightType::Distant_Sun && (l.flags & INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA) != 0) {
            std::memcpy(m, (const void*)&l.transform, sizeof m);
            return {m[8], m[9], m[10]};
        }
    return {};
}

// The mean luma of the grab's square of half side `half` (a share of the
// viewport's height) at `dy` (the same) below the viewport's middle.
double luma_at(const test::App_State* app, const Grab& grab, float dy, float half) {
    const float* c = app->viewport_canvas_rect;
    const float cx = c[0] + c[2] / 2, cy = c[1] + c[3] / 2 + dy * c[3], h = half * c[3];
    double sum = 0;
    int n = 0;
    for (uint32_t y = uint32_t(cy - h); y < uint32_t(cy + h) && y < grab.height; ++y)
        for (uint32_t x = uint32_t(cx - h); x < uint32_t(cx + h) && x < grab.width; ++x, ++n) sum += luma(grab.at(x, y));
    return n ? sum / n : 0;
}

// Clicks the entry `label` of the environment Mode dropdown once it is open.
bool pick_mode(test::App_State* app, Window_Run& run, const char* label) {
    const ui::UI_Box* mode = box_labelled(app, "EnvLightModeDrop");
    for (const ui::UI_Box& b : app->ui.boxes)
        if (mode && b.text == label && b.rect[2] > 0 && b.rect[1] > mode->rect[1] + 4) {
            run.click(b.rect[0] + b.rect[2] / 2, b.rect[1] + b.rect[3] / 2);
            return true;
        }
    return false;
}

bool open_modes(test::App_State* app, Window_Run& run) {
    const ui::UI_Box* mode = box_labelled(app, "EnvLightModeDrop");
    if (!mode) return false;
    run.click(mode->rect[0] + mode->rect[2] / 2, mode->rect[1] + mode->rect[3] / 2);
    return true;
}

// A sideways drag with the left button over the viewport, 15 points a
// frame; true once released and the image has settled after it, with
// `orbit_moved[which]` saying whether the view turned.
bool orbit(test::App_State* app, int32_t frame, Window_Run& run, Seen* s, int which, bool settled) {
    const float* c = app->viewport_canvas_rect;
    const float x = c[0] + c[2] / 2 - 100, y = c[1] + c[3] / 2;
    if (s->phase == 0) run.pointer.move(x, y), s->before_orbit = test::app_active_camera(app)->transform;
    else if (s->phase == 1) run.pointer.button(true);
    else if (s->phase < 14) run.pointer.move(x + 15 * float(s->phase - 1), y);
    else if (s->phase == 14) run.pointer.button(false), s->at = frame;
    else if (!settled) return false;
    else {
        s->orbit_moved[which] =
            std::memcmp(&s->before_orbit, &test::app_active_camera(app)->transform, sizeof s->before_orbit) != 0;
        return true;
    }
    ++s->phase;
    return false;
}

void step(test::App_State* app, int32_t frame, Window_Run& run, Seen* s) {
    if (frame > 2800) {
        s->stuck = "stopped at step " + std::to_string(int(s->step));
        return test::app_request_quit(app);
    }
    auto settled = [&] { return app->viewport_target.sample_count >= 4 && frame >= s->at + 6; };
    auto next = [&](Step to) { s->step = to, s->phase = 0, s->at = frame; };
    switch (s->step) {
        case Step::Lit: {
            if (!settled()) return;
            run.take_grab();
            if (run.grab.width == 0) return;
            save_grab(run.grab, lmk_test::output_file("xvfb_fallback_lights_lit.png"));
            const float* c = app->viewport_canvas_rect;
            int64_t clipped = 0, n = 0;
            for (uint32_t y = uint32_t(c[1]) + 2; y + 2 < uint32_t(c[1] + c[3]) && y < run.grab.height; ++y)
                for (uint32_t x = uint32_t(c[0]) + 2; x + 2 < uint32_t(c[0] + c[2]) && x < run.grab.width; ++x, ++n) {
                    const uint8_t* p = run.grab.at(x, y);
                    clipped += (p[0] == 255 || p[1] == 255 || p[2] == 255) ? 1 : 0;
                }
            s->clipped = n ? double(clipped) / double(n) : -1;
            s->ball = luma_at(app, run.grab, 0, 0.05f);
            s->lights_lit = fallback_lights(app);
            // C, with the pointer over the viewport: the viewport's own
            // camera, which a drag orbits.
            run.pointer.move(c[0] + c[2] / 2, c[1] + c[3] / 2);
            run.pointer.key(XK_c, true);
            run.pointer.key(XK_c, false);
            return next(Step::Free_Camera);
        }
        case Step::Free_Camera:
            if (app->free_camera && settled()) next(Step::Open_Modes);
            return;
        case Step::Open_Modes:
            if (open_modes(app, run)) next(Step::Pick_Colour);
            return;
        case Step::Pick_Colour:
            if (s->phase == 0 && pick_mode(app, run, "Constant Color")) s->phase = 1;
            if (app->environment.mode != 2 || !settled()) return;
            s->lights_colour = fallback_lights(app);
            return next(Step::Orbit_Under_Colour);
        case Step::Orbit_Under_Colour:
            if (!orbit(app, frame, run, s, 0, settled())) return;
            s->lights_orbited = fallback_lights(app);
            run.take_grab();
            save_grab(run.grab, lmk_test::output_file("xvfb_fallback_lights_constant_colour_orbited.png"));
            return next(Step::Open_Modes_Again);
        case Step::Open_Modes_Again:
            if (open_modes(app, run)) next(Step::Pick_Default);
            return;
        case Step::Pick_Default:
            if (s->phase == 0 && pick_mode(app, run, "Scene Default")) s->phase = 1;
            if (app->environment.mode != 0 || s->phase == 0 || !settled()) return;
            s->lights_default = fallback_lights(app);
            s->default_for_camera = app->scene.fallback_lights &&
                                    gpu_scene::fallback_lights_same_camera(app->fallback_lights_camera,
                                                                          *test::app_active_camera(app));
            s->default_key = key_position(app);
            run.take_grab();
            save_grab(run.grab, lmk_test::output_file("xvfb_fallback_lights_scene_default.png"));
            return next(Step::Orbit_Again);
        case Step::Orbit_Again:
            if (!orbit(app, frame, run, s, 1, settled())) return;
            s->moved_with_orbit = !s->default_key.empty() && key_position(app) != s->default_key &&
                                  gpu_scene::fallback_lights_same_camera(app->fallback_lights_camera,
                                                                        *test::app_active_camera(app));
            s->step = Step::Done;
            return test::app_request_quit(app);
        case Step::Done: return;
    }
}

// Runs the program in a 1280 x 720 window on the stage `text`, written as
// `name` into a fresh folder `dir`, with `step` before every frame; returns
// its exit code and what it printed.
int run_stage(const char* dir, const char* name, const std::string& text,
              std::function<void(test::App_State*, int32_t, Window_Run&)> step, std::string* out) {
    const fs::path stage = lmk_test::fresh_dir(dir) / name;
    std::ofstream(stage) << text;
    Window_Run r;
    r.step = std::move(step);
    return run_in_window(&r, "1280x720", stage.string(), false, out);
}

TEST(FallbackLightsWindow, AnEnvironmentModeKeepsThemAwayUntilSceneDefaultBringsThemBack) {
    NEED_XVFB();
    Seen seen;
    std::string out;
    const int code = run_stage("fallback_window", "ball_on_ground.usda", BALL_ON_GROUND,
                               [&](test::App_State* app, int32_t frame, Window_Run& run) { step(app, frame, run, &seen); },
                               &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_EQ(seen.step, Step::Done) << seen.stuck << "\n" << out;
    std::printf("  fallback-lit viewport: %.2f %% of its pixels clipped, the ball's middle at luma %.0f\n",
                100 * seen.clipped, seen.ball);
    // A key and a fill at infinity and their surround.
    EXPECT_EQ(seen.lights_lit, 3u);
    EXPECT_GT(seen.ball, 110) << "the ball shows dim";
    EXPECT_LT(seen.clipped, 0.02) << "the ball and the ground show clipped in the window";
    EXPECT_EQ(seen.lights_colour, 0u) << "Constant Color keeps the fallback lights";
    EXPECT_TRUE(seen.orbit_moved[0]) << "the first orbit did not turn the view";
    EXPECT_TRUE(seen.orbit_moved[1]) << "the second orbit did not turn the view";
    EXPECT_EQ(seen.lights_orbited, 0u) << "an orbit under Constant Color brought the fallback lights back";
    EXPECT_EQ(seen.lights_default, 3u) << "Scene Default did not bring the fallback lights back";
    EXPECT_TRUE(seen.default_for_camera) << "Scene Default placed them for another camera";
    EXPECT_TRUE(seen.moved_with_orbit) << "the fallback lights no longer follow the camera";
}

// A ball of radius 1 and albedo 0.8 at the origin, 8 units before the
// camera, and four pebbles of radius 0.1 on a ring of radius 5.3 about it,
// 15 degrees either side of the camera and of the point opposite it (the
// scene's middle stays the ball's). No light.
std::string ball_and_pebbles() {
    std::string s = "#usda 1.0\n(\n    upAxis = \"Y\"\n)\n"
                    "def Sphere \"Ball\"\n{\n    double radius = 1\n"
                    "    color3f[] primvars:displayColor = [(0.8, 0.8, 0.8)]\n}\n";
    int n = 0;
    for (double degrees : {15.0, -15.0, 165.0, 195.0}) {
        const double a = degrees * 3.14159265358979 / 180.0;
        char pebble[512];
        std::snprintf(pebble, sizeof pebble,
                      "def Sphere \"Pebble%d\"\n{\n    double radius = 0.1\n"
                      "    color3f[] primvars:displayColor = [(0.8, 0.8, 0.8)]\n"
                      "    double3 xformOp:translate = (%.6f, 0, %.6f)\n"
                      "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n",
                      n++, 5.3 * std::sin(a), 5.3 * std::cos(a));
        s += pebble;
    }
    s += "def Camera \"Cam\"\n{\n    double3 xformOp:translate = (0, 0, 8)\n"
         "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
    return s;
}

struct Orbit_Seen {
    int step = -1;  // -1: before the orbit; then its steps
    int phase = 0;
    int32_t at = 0;
    std::vector<double> levels;  // the ball's mean luma after each step
    int pebble_in_middle = -1;   // a step after which a pebble covered the view's middle
    maths::Mat4 first{}, last{};
    std::string stuck;
};

// Before the orbit: C (the viewport's own camera, which a drag orbits), F
// (it frames the whole scene and orbits about its middle, the ball's) and
// the wheel, which brings the camera in to 7 units from the ball, within 1.7
// of the pebbles before it. Then 20 drags of 6 points (0.03 radians each: a
// pebble crosses the view by less than its own width at each), each grabbed
// once its image has settled. The ball's level is read above and below the
// pebbles' path across the view.
void orbit_step(test::App_State* app, int32_t frame, Window_Run& run, Orbit_Seen* s) {
    if (frame > 2900) {
        s->stuck = "stopped at step " + std::to_string(s->step) + " phase " + std::to_string(s->phase);
        return test::app_request_quit(app);
    }
    const float* c = app->viewport_canvas_rect;
    const bool settled = app->viewport_target.sample_count >= 4 && frame >= s->at + 6;
    if (s->step < 0) {
        if (s->phase == 0) {
            if (!settled || c[2] <= 0) return;
            run.pointer.move(c[0] + c[2] / 2, c[1] + c[3] / 2);
            run.pointer.tap(XK_c);
            s->phase = 1, s->at = frame;
            return;
        }
        if (s->phase == 1) {
            if (!app->free_camera || !settled) return;
            run.pointer.tap(XK_f);
            s->phase = 2, s->at = frame;
            return;
        }
        if (s->phase == 2) {
            // One notch at a time, each taken in before the next.
            if (frame < s->at + 3) return;
            const float d = app->viewport_camera.orbit_distance;
            if (d > 7.3f || d < 6.7f) {
                run.pointer.wheel(d > 7.3f);
                s->at = frame;
                return;
            }
            s->phase = 3, s->at = frame;
            return;
        }
        if (!settled) return;
        s->first = test::app_active_camera(app)->transform;
        s->step = 0, s->phase = 0;
        return;
    }
    const float x = c[0] + c[2] / 2 - 40, y = c[1] + c[3] / 2;
    if (s->phase == 0) run.pointer.move(x, y);
    else if (s->phase == 1) run.pointer.button(true);
    else if (s->phase < 5) run.pointer.move(x + 2 * float(s->phase - 1), y);
    else if (s->phase == 5) run.pointer.button(false), s->at = frame;
    else if (!settled) return;
    else {
        run.take_grab();
        if (run.grab.width == 0) return;
        s->levels.push_back(0.5 * (luma_at(app, run.grab, -0.3f, 0.05f) + luma_at(app, run.grab, 0.3f, 0.05f)));
        // Whether the view's middle ray now passes through a pebble.
        if (s->pebble_in_middle < 0) {
            const auto& m = test::app_active_camera(app)->transform.m;
            for (double degrees : {15.0, -15.0, 165.0, 195.0}) {
                const double a = degrees * 3.14159265358979 / 180.0;
                const double p[3] = {5.3 * std::sin(a), 0, 5.3 * std::cos(a)};
                double to[3], len = 0, along = 0;
                for (int k = 0; k < 3; ++k) to[k] = p[k] - m[3][k], len += to[k] * to[k];
                len = std::sqrt(len);
                for (int k = 0; k < 3; ++k) along += to[k] / len * -m[2][k];
                // The middle ray passes within the pebble's radius.
                if (len * std::sqrt(std::max(0.0, 1.0 - along * along)) < 0.1 && along > 0) s->pebble_in_middle = s->step;
            }
        }
        save_grab(run.grab, lmk_test::output_file("xvfb_fallback_lights_orbit_" + std::to_string(s->step) + ".png"));
        s->phase = 0;
        if (++s->step == 20) {
            s->last = test::app_active_camera(app)->transform;
            return test::app_request_quit(app);
        }
        return;
    }
    ++s->phase;
}

// The ball's level at every step of an orbit that passes a pebble near the
// camera across the view's middle stays within 0.7 to 1.4 of its median.
// (The lights used to be aimed at what the view's middle ray met: the
// pebble took them, and the ball behind it fell dark.)
TEST(FallbackLightsWindow, AnOrbitPastASmallNearObjectKeepsTheSubjectAtOneLevel) {
    NEED_XVFB();
    Orbit_Seen seen;
    std::string out;
    const int code = run_stage(
        "fallback_window_orbit", "ball_and_pebbles.usda", ball_and_pebbles(),
        [&](test::App_State* app, int32_t frame, Window_Run& run) { orbit_step(app, frame, run, &seen); }, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_EQ(seen.levels.size(), 20u) << seen.stuck << "\n" << out;
    EXPECT_NE(std::memcmp(&seen.first, &seen.last, sizeof seen.first), 0) << "the orbit did not turn the view";
    EXPECT_GE(seen.pebble_in_middle, 0) << "no step put a pebble on the view's middle ray";
    std::vector<double> sorted = seen.levels;
    std::sort(sorted.begin(), sorted.end());
    const double median = 0.5 * (sorted[9] + sorted[10]);
    std::printf("  the ball's level at each step (median %.1f; a pebble in the middle after step %d):", median,
                seen.pebble_in_middle);
    for (double l : seen.levels) std::printf(" %.2f", l / median);
    std::printf("\n");
    ASSERT_GT(median, 60) << "the ball shows dim";
    for (size_t i = 0; i < seen.levels.size(); ++i) {
        EXPECT_GT(seen.levels[i], 0.7 * median) << "step " << i;
        EXPECT_LT(seen.levels[i], 1.4 * median) << "step " << i;
    }
}

}  // namespace
