// The free camera turns about the middle of what the view's middle meets. In
// a real window: a glowing ball seen from above through the stage's own
// camera (a stage in metres and one in centimetres), C takes the free camera
// and a drag of half a turn shows the ball's other side, whole and in the
// middle of the canvas; in the bundled sample package (a cube in the view's
// middle, a backdrop close behind it), R and half a turn leave the camera in
// front of the backdrop, looking at the objects. Each grab is kept
// (LMK_TEST_OUTPUT_DIR) for a look.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/test_sandbox.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;

// A glowing white ball of radius `size` resting on the origin, no light, and
// a camera 6 sizes from its middle, looking down at it from 50 degrees above.
std::string ball_stage(double size) {
    std::ostringstream s;
    const double pitch = 50.0 * 3.14159265358979 / 180.0, d = 6.0 * size;
    s << "#usda 1.0\n(\n    upAxis = \"Z\"\n    metersPerUnit = " << (size > 10 ? 0.01 : 1.0)
      << "\n    defaultPrim = \"World\"\n)\n\ndef Xform \"World\"\n{\n"
      << "    def Material \"Glow\"\n    {\n        token outputs:surface.connect = </World/Glow/S.outputs:surface>\n"
         "        def Shader \"S\"\n        {\n            uniform token info:id = \"UsdPreviewSurface\"\n"
         "            color3f inputs:diffuseColor = (0, 0, 0)\n            color3f inputs:emissiveColor = (6, 6, 6)\n"
         "            token outputs:surface\n        }\n    }\n"
      << "    def Sphere \"Ball\"\n    {\n        double radius = " << size
      << "\n        double3 xformOp:translate = (0, 0, " << size
      << ")\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n        rel material:binding = </World/Glow>\n"
         "    }\n"
      // USD cameras look along -Z: turned about X by 90 - 50 degrees they look
      // along +Y, 50 degrees down.
      << "    def Camera \"Cam\"\n    {\n        float focalLength = 35\n        float horizontalAperture = 36\n"
         "        float verticalAperture = 24\n        float2 clippingRange = ("
      << 0.01 * size << ", " << 1000 * size << ")\n        double3 xformOp:translate = (0, " << -d * std::cos(pitch)
      << ", " << size + d * std::sin(pitch) << ")\n        float xformOp:rotateX = 40\n"
      << "        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateX\"]\n    }\n}\n";
    return s.str();
}

struct Seen {
    std::string name;
    int pixels = 0;                 // of the ball (white) or of the objects (coloured)
    double x = 0, y = 0;            // their middle, as a share of the canvas
    double x0 = 1, y0 = 1, x1 = 0, y1 = 0;  // their extent, as shares of the canvas
    int objects = 0;                // the sample's objects met by rays through a grid of the canvas
    int object_points = 0, points = 0;
    std::string describe() const {
        std::ostringstream s;
        s << name << ": " << pixels << " px, middle at (" << x << ", " << y << "), from (" << x0 << ", " << y0
          << ") to (" << x1 << ", " << y1 << ")";
        if (points) s << "; " << objects << " objects on " << object_points << " of " << points << " grid points";
        return s.str();
    }
};

// The subject's pixels in the canvas, clear of its overlays: white for the
// ball, strongly coloured for the sample's objects (gold, red, teal).
Seen look(const test::App_State* app, const Grab& g, std::string name, bool coloured) {
    Seen v;
    v.name = std::move(name);
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    double sx = 0, sy = 0;
    const uint32_t cx0 = uint32_t(std::max(c[0], 0.0f)), cy0 = uint32_t(std::max(c[1], 0.0f));
    const uint32_t cx1 = std::min(uint32_t(c[0] + c[2]), g.width), cy1 = std::min(uint32_t(c[1] + c[3]), g.height);
    for (uint32_t y = cy0; y < cy1; ++y)
        for (uint32_t x = cx0; x < cx1; ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const uint8_t* p = g.at(x, y);
            const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
            if (coloured ? hi - lo < 70 : lo < 200) continue;
            ++v.pixels;
            sx += x, sy += y;
            const double fx = (x + 0.5 - c[0]) / c[2], fy = (y + 0.5 - c[1]) / c[3];
            v.x0 = std::min(v.x0, fx), v.x1 = std::max(v.x1, fx), v.y0 = std::min(v.y0, fy), v.y1 = std::max(v.y1, fy);
        }
    if (v.pixels) v.x = (sx / v.pixels - c[0]) / c[2], v.y = (sy / v.pixels - c[1]) / c[3];
    if (coloured) {
        // What the active camera's rays meet through a grid of the canvas:
        // the objects, not the backdrop (instance 0).
        std::set<int64_t> met;
        for (int j = 0; j < 27; ++j)
            for (int i = 0; i < 48; ++i) {
                const renderer::Pick_Result p = renderer::pick_scene_object(
                    app->scene, test::app_active_camera(app), app->viewport_target.width, app->viewport_target.height,
                    (float(i) + 0.5f) / 48.0f, (float(j) + 0.5f) / 27.0f);
                ++v.points;
                if (p.hit && p.instance_index > 0) met.insert(p.instance_index), ++v.object_points;
            }
        v.objects = int(met.size());
    }
    return v;
}

enum class Step { Start, Free_Camera, Half_Turn, Done };

struct Walk {
    std::string label;
    bool coloured = false;
    Step step = Step::Start;
    int phase = 0;
    int32_t at = 0;
    std::vector<Seen> views;
};

// Drags with the left button from (x0, y) by dx in 20 moves, one a frame;
// true when done.
bool drag(Window_Run& run, int* phase, float x0, float y, float dx) {
    constexpr int MOVES = 20;
    if (*phase == 0) {
        run.pointer.move(x0, y);
    } else if (*phase == 1) {
        run.pointer.button(true);
    } else if (*phase <= MOVES + 1) {
        run.pointer.move(x0 + dx * float(*phase - 1) / MOVES, y);
    } else {
        run.pointer.button(false);
        return true;
    }
    ++*phase;
    return false;
}

void walk_step(test::App_State* app, int32_t frame, Window_Run& run, Walk* w) {
    const float* c = app->viewport_canvas_rect;
    const float mid_x = c[0] + c[2] / 2, mid_y = c[1] + c[3] / 2;
    auto settled = [&] { return settled_grab(app, frame, w->at, run); };
    const char* names[] = {"start", "C or R", "half a turn"};
    auto record = [&] {
        w->views.push_back(look(app, run.grab, names[int(w->step)], w->coloured));
        save_grab(run.grab, lmk_test::output_file("xvfb_pivot_" + w->label + "_" + std::to_string(int(w->step) + 1) +
                                                  ".png"));
    };
    auto next = [&](Step s) { w->step = s, w->at = frame, w->phase = 0; };
    // An orbit drag turns 0.005 radians a point.
    const float half_turn = 3.14159265f / 0.005f;
    switch (w->step) {
        case Step::Start:
            if (frame < 8 || !settled()) return;
            record();
            run.pointer.move(mid_x, mid_y);
            // The stage opens through its own camera: C takes the free one.
            // The package opens in the free camera: R brings it home.
            run.pointer.tap(app->free_camera ? XK_r : XK_c);
            return next(Step::Free_Camera);
        case Step::Free_Camera:
            if (!app->free_camera || frame < w->at + 3 || !settled()) return;
            record();
            return next(Step::Half_Turn);
        case Step::Half_Turn:
            if (w->phase < 100) {
                if (drag(run, &w->phase, mid_x - half_turn / 2, mid_y, half_turn)) w->phase = 100, w->at = frame;
            } else if (settled()) {
                record();
                next(Step::Done);
                test::app_request_quit(app);
            }
            return;
        case Step::Done: return;
    }
}

Walk walk_through(const std::string& label, const std::string& scene, bool coloured, std::string* out) {
    Walk w;
    w.label = label;
    w.coloured = coloured;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) { walk_step(app, frame, run, &w); };
    const int code = run_in_window(&r, "1280x720", scene, false, out);
    EXPECT_EQ(code, 0) << *out;
    return w;
}

std::string described(const Walk& w) {
    std::string all;
    for (const Seen& v : w.views) all += v.describe() + "\n";
    return all;
}

struct Ball_Case {
    const char* label;
    double size;
};

class PivotWindow : public testing::TestWithParam<Ball_Case> {};

// Half a turn after C shows the ball's other side, whole, about the middle
// of the canvas, at the size it had.
TEST_P(PivotWindow, HalfATurnAfterCKeepsARoundSubjectWholeInTheMiddle) {
    NEED_XVFB();
    const Ball_Case& k = GetParam();
    const fs::path dir = lmk_test::fresh_dir(std::string("pivot_") + k.label);
    const fs::path stage = dir / "stage.usda";
    std::ofstream(stage) << ball_stage(k.size);
    std::string out;
    const Walk w = walk_through(k.label, stage.string(), false, &out);
    ASSERT_EQ(w.step, Step::Done) << "stuck at phase " << w.phase << "\n" << out;
    const std::string all = described(w);
    std::printf("%s:\n%s", k.label, all.c_str());
    ASSERT_EQ(w.views.size(), 3u) << all;
    const Seen &before = w.views[1], &after = w.views[2];
    ASSERT_GT(before.pixels, 1500) << all;
    EXPECT_NEAR(before.x, 0.5, 0.05) << all;
    EXPECT_NEAR(before.y, 0.5, 0.05) << all;
    // Whole: clear of the canvas's edges; as large as before; in the middle.
    EXPECT_GT(after.x0, 0.02) << all;
    EXPECT_LT(after.x1, 0.98) << all;
    EXPECT_GT(after.y0, 0.02) << all;
    EXPECT_LT(after.y1, 0.98) << all;
    EXPECT_GT(after.pixels, before.pixels * 2 / 3) << all;
    EXPECT_LT(after.pixels, before.pixels * 3 / 2) << all;
    EXPECT_NEAR(after.x, 0.5, 0.15) << all;
    EXPECT_NEAR(after.y, 0.5, 0.15) << all;
}

INSTANTIATE_TEST_SUITE_P(Stages, PivotWindow,
                         testing::Values(Ball_Case{"ball_1m", 1.0}, Ball_Case{"ball_50cm_in_centimetres", 50.0}),
                         [](const testing::TestParamInfo<Ball_Case>& i) { return std::string(i.param.label); });

// The sample package: its cube in the view's middle, a backdrop close
// behind it. Half a turn after R leaves the camera in front of the
// backdrop, its rays meeting the objects (not the backdrop's back) and the
// frame showing their colours.
TEST(PivotWindowSample, HalfATurnInTheSamplePackageShowsTheObjects) {
    NEED_XVFB();
    std::string out;
    const Walk w = walk_through("sample", std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", true, &out);
    ASSERT_EQ(w.step, Step::Done) << "stuck at phase " << w.phase << "\n" << out;
    const std::string all = described(w);
    std::printf("sample:\n%s", all.c_str());
    ASSERT_EQ(w.views.size(), 3u) << all;
    const Seen &before = w.views[1], &after = w.views[2];
    ASSERT_EQ(before.objects, 4) << all;
    EXPECT_GE(after.objects, 3) << all;
    EXPECT_GT(after.object_points, before.object_points / 3) << all;
    EXPECT_GT(after.pixels, before.pixels / 3) << all;
}

}  // namespace
