// A scene's up stays up in the window. A stage whose up axis is Y (most
// outside USD assets) and one whose up axis is Z each hold a glowing pole
// standing on the ground along the stage's up axis, a glowing cap on its top
// and a camera looking at it. Through the stage's camera, then the viewport
// camera (C), then after an orbit drag and a fly move up (E), the pole stands
// upright in the image (taller than wide, its cap above it), the ground grid
// lies on the stage's ground (below the horizon, never across the sky, its
// second axis the stage's own) and the fly key's up moves along the stage's
// up axis. The corpus's up-axis stages (bars along X, Y and Z, framed by the
// program's own camera) take the same walk: the bar along the stage's up axis
// stands upright throughout. Each grab is kept (LMK_TEST_OUTPUT_DIR) for a
// look.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/corpus.h"
#include "support/test_sandbox.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;

// A point or scale written in the Z-up frame, as the stage of `up` writes it
// (a Y-up stage's +Y is the frame's +Z, its +Z the frame's -Y).
std::string stage_vec(char up, float x, float y, float z, bool scale = false) {
    std::ostringstream s;
    if (up == 'Y') s << "(" << x << ", " << z << ", " << (scale ? y : -y) << ")";
    else s << "(" << x << ", " << y << ", " << z << ")";
    return s.str();
}

// The pole (0.3 x 0.3 x 6 units) on the ground at the origin, a cap on it, and
// a wide-angle camera 15 units away, 4 above the ground, looking at it 12
// degrees down and focused on it (the viewport camera orbits the point in
// focus).
std::string pole_stage(char up) {
    auto glowing = [](const char* name, const char* colour) {
        return std::string("    def Material \"") + name + "\"\n    {\n        token outputs:surface.connect = </World/" +
               name + "/S.outputs:surface>\n        def Shader \"S\"\n        {\n            uniform token info:id = "
               "\"UsdPreviewSurface\"\n            color3f inputs:diffuseColor = (0, 0, 0)\n            color3f "
               "inputs:emissiveColor = " + colour + "\n            token outputs:surface\n        }\n    }\n";
    };
    auto cube = [&](const char* name, const std::string& at, const std::string& scale, const char* material) {
        return std::string("    def Cube \"") + name + "\"\n    {\n        double size = 2\n        double3 "
               "xformOp:translate = " + at + "\n        float3 xformOp:scale = " + scale +
               "\n        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n        rel "
               "material:binding = </World/" + material + ">\n    }\n";
    };
    std::string s = std::string("#usda 1.0\n(\n    upAxis = \"") + up + "\"\n    defaultPrim = \"World\"\n)\n\n"
                    "def Xform \"World\"\n{\n";
    s += cube("Pole", stage_vec(up, 0, 0, 3), stage_vec(up, 0.15f, 0.15f, 3, true), "White");
    s += cube("Cap", stage_vec(up, 0, 0, 6.3f), stage_vec(up, 0.3f, 0.3f, 0.3f, true), "Magenta");
    s += glowing("White", "(8, 8, 8)");
    s += glowing("Magenta", "(2, 0, 2)");
    // A USD camera looks along its -Z with +Y up: a Y-up stage's camera turns
    // 12 degrees down about X; a Z-up stage's first turns to look along +Y.
    s += "    def Camera \"Cam\"\n    {\n        float focalLength = 24\n        float horizontalAperture = 36\n"
         "        float verticalAperture = 24\n        float focusDistance = 15.5\n        double3 xformOp:translate = " + stage_vec(up, 0, -15, 4) +
         "\n        float xformOp:rotateX = " + (up == 'Y' ? "-12" : "78") +
         "\n        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateX\"]\n    }\n}\n";
    return s;
}

// What one grab of the viewport shows, clear of the viewport's own overlays.
struct Seen_View {
    std::string name;
    int white = 0, cap = 0;
    uint32_t x0 = ~0u, y0 = ~0u, x1 = 0, y1 = 0;  // the white pole's box
    double pole_y = 0, cap_y = 0;                 // mean rows
    Grid_Pixels sky, ground;                      // grid pixels in the top fifth and below the middle
    float camera_up = 0;                          // the view's up vector along the stage's up axis
    uint32_t width() const { return x1 >= x0 ? x1 - x0 + 1 : 0; }
    uint32_t height() const { return y1 >= y0 ? y1 - y0 + 1 : 0; }
};

Seen_View look(const test::App_State* app, const Grab& g, char up, std::string name) {
    Seen_View v;
    v.name = std::move(name);
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    const uint32_t cx0 = uint32_t(std::max(c[0], 0.0f)), cy0 = uint32_t(std::max(c[1], 0.0f));
    const uint32_t cx1 = std::min(uint32_t(c[0] + c[2]), g.width), cy1 = std::min(uint32_t(c[1] + c[3]), g.height);
    double pole_rows = 0, cap_rows = 0;
    for (uint32_t y = cy0; y < cy1; ++y)
        for (uint32_t x = cx0; x < cx1; ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const uint8_t* p = g.at(x, y);
            if (std::min({p[0], p[1], p[2]}) > 200) {
                ++v.white, pole_rows += y;
                v.x0 = std::min(v.x0, x), v.x1 = std::max(v.x1, x), v.y0 = std::min(v.y0, y), v.y1 = std::max(v.y1, y);
            } else if (p[0] > 120 && p[2] > 120 && p[1] + 60 < std::min(p[0], p[2])) {
                ++v.cap, cap_rows += y;
            }
        }
    if (v.white) v.pole_y = pole_rows / v.white;
    if (v.cap) v.cap_y = cap_rows / v.cap;
    // Bands clear of the overlays (the top controls and the gizmo sit in the
    // top right corner, the badge in the bottom left one): the sky and, from
    // just above the pole's foot down, the ground.
    const uint32_t h = cy1 - cy0, w = cx1 - cx0;
    // The sky band leaves out the pole's columns (its edges are grey).
    const uint32_t sx0 = cx0 + w / 10, sx1 = cx0 + w * 7 / 10, sy0 = cy0 + h / 20, sy1 = cy0 + h / 5;
    const uint32_t gap0 = v.white ? std::clamp(v.x0, sx0 + 10, sx1) - 10 : sx1;
    const uint32_t gap1 = v.white ? std::clamp(v.x1 + 11, sx0, sx1) : sx1;
    const Grid_Pixels left = grid_pixels(g, sx0, sy0, gap0, sy1), right = grid_pixels(g, gap1, sy0, sx1, sy1);
    v.sky = {left.red + right.red, left.green + right.green, left.blue + right.blue, left.grey + right.grey};
    v.ground = grid_pixels(g, cx0 + w / 10, cy0 + h * 9 / 20, cx1 - w / 10, cy1 - h / 12);
    const auto& m = test::app_active_camera(app)->transform.m;  // m[column][row]
    v.camera_up = up == 'Y' ? m[1][1] : m[1][2];
    return v;
}

std::string describe(const Seen_View& v) {
    std::ostringstream s;
    s << v.name << ": pole " << v.width() << " x " << v.height() << " px (" << v.white << " px) at row " << v.pole_y
      << ", cap " << v.cap << " px at row " << v.cap_y << "; grid in the sky " << v.sky.grey << " grey, "
      << v.sky.red << " red, " << v.sky.green << " green, " << v.sky.blue << " blue; on the ground " << v.ground.grey
      << " grey, " << v.ground.red << " red, " << v.ground.green << " green, " << v.ground.blue
      << " blue; the view's up along the stage's " << v.camera_up;
    return s.str();
}

// The steps a user takes, one at a time; each waits for what it must.
enum class Step { Stage_Camera, Viewport_Camera, Orbit, Fly, Done };

// What a grab shows, by the scene's own measure.
using Judge = std::function<Seen_View(const test::App_State*, const Grab&, std::string name)>;

struct Walk {
    std::string label;  // for the grabs' file names
    Judge judge;
    char up = 'Y';
    Step step = Step::Stage_Camera;
    int phase = 0;
    int32_t at = 0;
    uint32_t samples_at_change = 0;
    std::vector<Seen_View> views;
    bool free_after_c = false;
    float fly_from[3] = {}, fly_to[3] = {};
    float speed = 0;
    std::string stuck;
};

// The frame hook: waits for a settled image (two samples since the last
// change), looks at it and takes the next step.
void walk_step(test::App_State* app, int32_t frame, Window_Run& run, Walk* w) {
    if (frame > 2900) {
        w->stuck = "the walk ended at step " + std::to_string(int(w->step)) + ", phase " + std::to_string(w->phase);
        return test::app_request_quit(app);
    }
    const float* c = app->viewport_canvas_rect;
    const float mid_x = c[0] + c[2] / 2, mid_y = c[1] + c[3] / 2;
    auto settled = [&] { return settled_grab(app, frame, w->at, run); };
    auto changed = [&] { w->at = frame, w->phase = 0; };
    static constexpr const char* NAMES[] = {"stage camera", "viewport camera", "after an orbit drag",
                                            "after a fly move up"};
    auto record = [&] {
        w->views.push_back(w->judge(app, run.grab, NAMES[int(w->step)]));
        save_grab(run.grab, lmk_test::output_file("xvfb_up_axis_" + w->label + "_" +
                                                  std::to_string(int(w->step) + 1) + ".png"));
    };
    switch (w->step) {
        case Step::Stage_Camera:
            if (frame < 8 || !settled()) return;
            record();
            // C, with the pointer over the viewport.
            run.pointer.move(mid_x, mid_y);
            run.pointer.key(XK_c, true);
            run.pointer.key(XK_c, false);
            w->step = Step::Viewport_Camera;
            return changed();
        case Step::Viewport_Camera:
            if (!app->free_camera || !settled()) return;
            w->free_after_c = true;
            record();
            w->step = Step::Orbit;
            return changed();
        case Step::Orbit:
            // A sideways drag with the left button, 15 points a frame.
            if (w->phase == 0) {
                run.pointer.move(mid_x - 100, mid_y);
                w->phase = 1;
            } else if (w->phase == 1) {
                run.pointer.button(true);
                w->phase = 2;
            } else if (w->phase < 14) {
                run.pointer.move(mid_x - 100 + 15 * float(w->phase - 1), mid_y);
                ++w->phase;
            } else if (w->phase == 14) {
                run.pointer.button(false);
                w->phase = 15, w->at = frame;
            } else if (settled()) {
                record();
                w->step = Step::Fly;
                changed();
            }
            return;
        case Step::Fly:
            // Tab for fly mode; the wheel slows the flight to a crawl (a
            // notch down takes a tenth off the speed); E held until the eye
            // has moved.
            if (w->phase == 0) {
                run.pointer.key(XK_Tab, true);
                run.pointer.key(XK_Tab, false);
                w->phase = 1;
            } else if (w->phase == 1) {
                if (app->viewport_camera.mode != test::Viewport_Camera_Mode::FPS) return;
                if (app->viewport_camera.fps_speed > 1.0f) {
                    for (int k = 0; k < 3; ++k) run.pointer.wheel(false);
                    return;
                }
                w->speed = app->viewport_camera.fps_speed;
                std::copy_n(app->viewport_camera.fps_position, 3, w->fly_from);
                run.pointer.key(XK_e, true);
                w->phase = 2;
            } else if (w->phase == 2) {
                const float* p = app->viewport_camera.fps_position;
                const float moved = std::max({std::fabs(p[0] - w->fly_from[0]), std::fabs(p[1] - w->fly_from[1]),
                                              std::fabs(p[2] - w->fly_from[2])});
                if (moved < 0.05f) return;
                run.pointer.key(XK_e, false);
                w->phase = 3, w->at = frame;
            } else if (w->phase == 3) {
                // The key's release has arrived once the eye stays put.
                if (frame < w->at + 3) return;
                std::copy_n(app->viewport_camera.fps_position, 3, w->fly_to);
                w->phase = 4, w->at = frame;
            } else if (settled()) {
                record();
                w->step = Step::Done;
                test::app_request_quit(app);
            }
            return;
        case Step::Done: return;
    }
}

// Opens `stage` in a 1280 x 720 window and takes the walk; the fly key's up
// must have moved the eye along the stage's up axis alone.
Walk walk_through(const std::string& stage, char up, const std::string& label, Judge judge) {
    Walk w;
    w.up = up, w.label = label, w.judge = std::move(judge);
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) { walk_step(app, frame, run, &w); };
    std::string out;
    const int code = run_in_window(&r, "1280x720", stage, false, &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(w.step, Step::Done) << w.stuck << "\n" << out;
    EXPECT_TRUE(w.free_after_c) << "C left the stage's camera on";
    if (w.step != Step::Done) return w;
    const int u = up == 'Y' ? 1 : 2;
    EXPECT_GT(w.fly_to[u] - w.fly_from[u], 0.04f) << "speed " << w.speed;
    for (int a = 0; a < 3; ++a)
        if (a != u) EXPECT_NEAR(w.fly_to[a], w.fly_from[a], 1e-4f) << "the fly key's up moved along axis " << a;
    return w;
}

struct Up_Case {
    char up;
    // The ground grid's second axis: green Y on a Z-up ground, blue Z on a
    // Y-up one.
    int Grid_Pixels::*ground_axis;
    int Grid_Pixels::*other_axis;
};

TEST(UpAxisWindow, ThePoleStaysUprightAndTheGridOnTheGroundThroughEveryCamera) {
    NEED_XVFB();
    for (const Up_Case& k : {Up_Case{'Y', &Grid_Pixels::blue, &Grid_Pixels::green},
                             Up_Case{'Z', &Grid_Pixels::green, &Grid_Pixels::blue}}) {
        SCOPED_TRACE(std::string("up axis ") + k.up);
        const fs::path dir = lmk_test::fresh_dir(std::string("up_axis_") + k.up);
        const fs::path stage = dir / "pole.usda";
        std::ofstream(stage) << pole_stage(k.up);
        const Walk w = walk_through(stage.string(), k.up, std::string("pole_") + k.up,
                                    [up = k.up](const test::App_State* app, const Grab& g, std::string name) {
                                        return look(app, g, up, std::move(name));
                                    });
        ASSERT_EQ(w.step, Step::Done);
        std::string all;
        for (const Seen_View& v : w.views) all += describe(v) + "\n";
        for (const Seen_View& v : w.views) {
            SCOPED_TRACE(v.name);
            // Upright: a tall box, the cap above the pole's middle.
            EXPECT_GT(v.white, 300) << all;
            EXPECT_GT(v.height(), 3 * v.width()) << all;
            EXPECT_GT(v.cap, 20) << all;
            EXPECT_LT(v.cap_y, v.pole_y - 0.25 * v.height()) << all;
            EXPECT_GT(v.camera_up, 0.9f) << all;
            // The grid on the ground: none of it in the sky, its lines and
            // the stage's own second axis below the horizon.
            EXPECT_LT(v.sky.grey + v.sky.red + v.sky.green + v.sky.blue, 20) << all;
            EXPECT_GT(v.ground.grey, 1000) << all;
            EXPECT_GT(v.ground.*k.ground_axis, 40) << all;
            EXPECT_LT(v.ground.*k.other_axis, 10) << all;
        }
        std::printf("%s", all.c_str());
    }
}

// The corpus's up-axis stages: three bars along +X (red), +Y (green) and +Z
// (blue) from the origin, no camera of their own (the program frames them).
// The bar along the stage's up axis stands upright through the framing
// camera, the viewport camera, an orbit drag and a fly move.
Seen_View look_at_up_bar(const test::App_State* app, const Grab& g, char up, std::string name) {
    Seen_View v;
    v.name = std::move(name);
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    const int k = up == 'Y' ? 1 : 2;  // the bar's colour channel
    for (uint32_t y = uint32_t(std::max(c[1], 0.0f)); y < std::min(uint32_t(c[1] + c[3]), g.height); ++y)
        for (uint32_t x = uint32_t(std::max(c[0], 0.0f)); x < std::min(uint32_t(c[0] + c[2]), g.width); ++x) {
            if (in_rect(o.top_controls, x, y) || in_rect(o.gizmo, x, y) || in_rect(o.badge, x, y)) continue;
            const uint8_t* p = g.at(x, y);
            const int other = k == 1 ? std::max(p[0], p[2]) : std::max(p[0], p[1]);
            if (p[k] > 60 && p[k] > other + 40) {
                ++v.white;
                v.x0 = std::min(v.x0, x), v.x1 = std::max(v.x1, x), v.y0 = std::min(v.y0, y), v.y1 = std::max(v.y1, y);
            }
        }
    const auto& m = test::app_active_camera(app)->transform.m;
    v.camera_up = up == 'Y' ? m[1][1] : m[1][2];
    return v;
}

TEST(UpAxisWindow, TheCorpusUpAxisStagesStandOnTheirUpBar) {
    NEED_XVFB();
    LMK_NEED_CORPUS();
    for (const char up : {'Y', 'Z'}) {
        SCOPED_TRACE(std::string("up axis ") + up);
        const std::string stage =
            lmk_test::corpus_path(std::string("usd/test_assets/foundation/stage_configuration/upAxis/upAxis_") + up +
                                  ".usda");
        const Walk w = walk_through(stage, up, std::string("corpus_") + up,
                                    [up](const test::App_State* app, const Grab& g, std::string name) {
                                        return look_at_up_bar(app, g, up, std::move(name));
                                    });
        ASSERT_EQ(w.step, Step::Done);
        for (const Seen_View& v : w.views) {
            SCOPED_TRACE(v.name);
            EXPECT_GT(v.white, 200) << v.width() << " x " << v.height();
            EXPECT_GT(v.height(), 2 * v.width()) << v.white << " px";
            EXPECT_GT(v.camera_up, 0.5f);
            std::printf("%s %c: up bar %u x %u px (%d px), the view's up along the stage's %g\n", v.name.c_str(), up,
                        v.width(), v.height(), v.white, v.camera_up);
        }
    }
}

}  // namespace
