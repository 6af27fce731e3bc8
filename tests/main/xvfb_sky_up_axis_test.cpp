// The window's own skies and maps stand on the scene's ground. An outside-
// shaped stage (no light; a Y-up one in centimetres, a Z-up one in metres)
// holds a grey board on the ground and a camera looking level along the
// ground, tipped a little down onto the board. In the Render Settings'
// Procedural Sky and Environment Map (the shipped map) modes the sky's
// colour changes with height alone (its bands lie level across the view) and
// the sky is bluer above than near the horizon; with the sun 40 degrees up,
// the board's top is lit alike at every azimuth (the sun is above the ground
// all round), and more the higher the sun stands. Each grab is kept
// (LMK_TEST_OUTPUT_DIR) for a look.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "renderer/renderer.h"
#include "support/test_sandbox.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;

struct V3 {
    double x, y, z;
};

// A vector written in the ground frame (Z up) as a stage of `up` writes it:
// a Y-up stage's up is the frame's Z, its +Z the frame's -Y. `w`, when
// given, is a fourth lane (a row of a matrix); a scale keeps its signs.
std::string on_stage(char up, V3 v, const char* w = nullptr, bool scale = false) {
    std::ostringstream s;
    s << "(" << v.x << ", " << (up == 'Y' ? v.z : v.y) << ", " << (up == 'Y' ? (scale ? v.y : -v.y) : v.z);
    if (w) s << ", " << w;
    s << ")";
    return s.str();
}

// The board: 4 x 4 x 0.1 units on the ground at the origin. The camera: 6
// units off along -X, 1.5 above the ground, looking along +X tipped 10
// degrees down. `unit` is how many stage units make one.
constexpr double TOP = 0.1, HALF = 2.0, PITCH = 10.0;
std::string board_stage(char up, double unit) {
    const double c = std::cos(PITCH * M_PI / 180), s = std::sin(PITCH * M_PI / 180);
    std::ostringstream o;
    o << "#usda 1.0\n(\n    upAxis = \"" << up << "\"\n    metersPerUnit = " << 1 / unit
      << "\n    defaultPrim = \"World\"\n)\n\ndef Xform \"World\"\n{\n"
      << "    def Cube \"Board\"\n    {\n        double size = 2\n"
      << "        rel material:binding = </World/Matte>\n"
      << "        double3 xformOp:translate = " << on_stage(up, {0, 0, TOP / 2 * unit}) << "\n"
      << "        float3 xformOp:scale = " << on_stage(up, {HALF * unit, HALF * unit, TOP / 2 * unit}, nullptr, true) << "\n"
      << "        uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n    }\n"
      // Dark, smooth (a rough diffuse lobe throws light back towards the sun) and
      // without a gloss, so that the sun's light reads the same from
      // every side and stays below white.
      << "    def Material \"Matte\"\n    {\n        token outputs:surface.connect = </World/Matte/S.outputs:surface>\n"
      << "        def Shader \"S\"\n        {\n            uniform token info:id = \"UsdPreviewSurface\"\n"
      << "            color3f inputs:diffuseColor = (0.12, 0.12, 0.12)\n            float inputs:roughness = 0\n"
      << "            int inputs:useSpecularWorkflow = 1\n            color3f inputs:specularColor = (0, 0, 0)\n"
      << "            token outputs:surface\n        }\n    }\n"
      // A USD camera looks along its -Z with +Y up: its rows are its right,
      // its up, its back and its place.
      << "    def Camera \"Level\"\n    {\n        float focalLength = 24\n        float horizontalAperture = 36\n"
      << "        float verticalAperture = 20.25\n        float2 clippingRange = (" << 0.05 * unit << ", "
      << 1000 * unit << ")\n        matrix4d xformOp:transform = (" << on_stage(up, {0, -1, 0}, "0") << ", "
      << on_stage(up, {s, 0, c}, "0") << ", " << on_stage(up, {-c, 0, s}, "0") << ", "
      << on_stage(up, {-6 * unit, 0, 1.5 * unit}, "1") << ")\n"
      << "        uniform token[] xformOpOrder = [\"xformOp:transform\"]\n    }\n}\n";
    return o.str();
}

// The settings of one grab.
struct Shot {
    std::string name;
    int mode;  // 1 Environment Map, 3 Procedural Sky
    float elevation = 40, azimuth = 45;
};

// What one grab shows.
struct Seen {
    std::string name;
    double board = 0;           // mean luma of the board's top
    double horizon_deg = 0;     // the slope of the sky's colour bands, degrees from level
    int columns = 0;            // columns whose band was found
    double top_blue = 0;        // blue less red, high in the sky
    double low_blue = 0;        // blue less red, just above the board
};

// Where each sampled pixel of the canvas looks: the board's top (away from
// its edges), the sky (nothing), or anything else.
enum class Hit : uint8_t { Other, Top, Sky };
constexpr uint32_t STEP = 4;

struct Layout {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the canvas, clear of the window's frame
    std::vector<Hit> hits;                     // per sampled pixel, row by row
    uint32_t columns() const { return (x1 - x0 + STEP - 1) / STEP; }
    Hit at(uint32_t x, uint32_t y) const { return hits[size_t((y - y0) / STEP) * columns() + (x - x0) / STEP]; }
};

Layout lay_out(const test::App_State* app, const Grab& g, char up, double unit) {
    Layout l;
    const float* c = app->viewport_canvas_rect;
    const test::Viewport_Overlays& o = app->viewport_overlays;
    l.x0 = uint32_t(std::max(c[0], 0.0f)), l.y0 = uint32_t(std::max(c[1], 0.0f));
    l.x1 = std::min(uint32_t(c[0] + c[2]), g.width), l.y1 = std::min(uint32_t(c[1] + c[3]), g.height);
    const uint32_t w = app->viewport_target.width, h = app->viewport_target.height;
    for (uint32_t y = l.y0; y < l.y1; y += STEP)
        for (uint32_t x = l.x0; x < l.x1; x += STEP) {
            Hit hit = Hit::Other;
            if (!in_rect(o.top_controls, x, y) && !in_rect(o.gizmo, x, y) && !in_rect(o.badge, x, y)) {
                const renderer::Pick_Result p = renderer::pick_scene_object(
                    app->scene, test::app_active_camera(app), w, h, (x + 0.5f - c[0]) / c[2], (y + 0.5f - c[1]) / c[3]);
                // The hit in the ground frame.
                const double px = p.position[0] / unit, py = (up == 'Y' ? -p.position[2] : p.position[1]) / unit,
                             pz = (up == 'Y' ? p.position[1] : p.position[2]) / unit;
                if (!p.hit) hit = Hit::Sky;
                else if (std::fabs(pz - TOP) < 0.01 && std::fabs(px) < HALF - 0.3 && std::fabs(py) < HALF - 0.3)
                    hit = Hit::Top;
            }
            l.hits.push_back(hit);
        }
    return l;
}

int blueness(const uint8_t* p) { return int(p[2]) - int(p[0]); }

Seen look(const Layout& l, const Grab& g, const std::string& name) {
    Seen s;
    s.name = name;
    double board = 0;
    int board_n = 0;
    for (uint32_t y = l.y0; y < l.y1; y += STEP)
        for (uint32_t x = l.x0; x < l.x1; x += STEP)
            if (l.at(x, y) == Hit::Top) board += luma(g.at(x, y)), ++board_n;
    s.board = board_n ? board / board_n : -1;
    // Each column of sky: its blueness from the top down to the board (or
    // the canvas's foot); the row where it first falls below the middle of
    // its highest and lowest fifths marks one of the sky's colour bands.
    std::vector<double> xs, rows;
    double top_sum = 0, low_sum = 0;
    int top_n = 0, low_n = 0;
    for (uint32_t x = l.x0; x < l.x1; x += STEP) {
        std::vector<std::pair<uint32_t, int>> column;
        for (uint32_t y = l.y0; y < l.y1; y += STEP) {
            if (l.at(x, y) == Hit::Sky) column.push_back({y, blueness(g.at(x, y))});
            else if (l.at(x, y) != Hit::Other) break;
        }
        if (column.size() < 20) continue;
        const size_t fifth = column.size() / 5;
        double high = 0, low = 0;
        for (size_t k = 0; k < fifth; ++k) high += column[k].second, low += column[column.size() - 1 - k].second;
        high /= double(fifth), low /= double(fifth);
        top_sum += high, low_sum += low, ++top_n, ++low_n;
        if (std::fabs(high - low) < 6) continue;  // no band to follow
        const double middle = (high + low) / 2;
        for (const auto& [y, b] : column)
            if ((high > low) ? b < middle : b > middle) {
                xs.push_back(x), rows.push_back(y);
                break;
            }
    }
    s.top_blue = top_n ? top_sum / top_n : 0;
    s.low_blue = low_n ? low_sum / low_n : 0;
    s.columns = int(xs.size());
    if (xs.size() >= 2) {
        double mx = 0, my = 0;
        for (size_t k = 0; k < xs.size(); ++k) mx += xs[k], my += rows[k];
        mx /= double(xs.size()), my /= double(xs.size());
        double sxy = 0, sxx = 0;
        for (size_t k = 0; k < xs.size(); ++k) sxy += (xs[k] - mx) * (rows[k] - my), sxx += (xs[k] - mx) * (xs[k] - mx);
        s.horizon_deg = sxx > 0 ? std::atan(sxy / sxx) * 180 / M_PI : 90;
    } else {
        s.horizon_deg = 90;
    }
    return s;
}

std::string describe(const Seen& s) {
    char text[256];
    std::snprintf(text, sizeof text, "%-22s board top %6.1f  sky bands %+6.1f deg over %3d columns  blue-red high %+6.1f low %+6.1f",
                  s.name.c_str(), s.board, s.horizon_deg, s.columns, s.top_blue, s.low_blue);
    return text;
}

// Opens the stage, takes each shot in turn (its settings applied as the
// Render Settings tab applies them) once sixteen samples have settled, and
// looks at it.
std::vector<Seen> take_shots(const std::string& stage, char up, double unit, const std::vector<Shot>& shots,
                             std::string* out) {
    std::vector<Seen> seen;
    Layout layout;
    size_t next = 0;
    int32_t at = -1, ready = -1;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        // The window draws while the scene's materials compile, which takes
        // long on a busy machine: the run's frames are counted from the
        // first sample.
        if (ready < 0) app->options.frame_limit = 30000;
        if (!app->scene_loaded || app->viewport_target.sample_count < 1 || frame < 8) return;
        if (ready < 0) ready = frame, app->options.frame_limit = frame + 3000;
        if (frame > ready + 2900) return test::app_request_quit(app);
        if (at < 0 || (frame >= at + 4 && app->viewport_target.sample_count >= 16)) {
            if (at >= 0) {
                run.take_grab();
                if (!run.grab.width) return;
                if (layout.hits.empty()) layout = lay_out(app, run.grab, up, unit);
                seen.push_back(look(layout, run.grab, shots[next].name));
                save_grab(run.grab, lmk_test::output_file("xvfb_sky_" + std::string(1, up) + "_" + shots[next].name +
                                                          ".png"));
                if (++next == shots.size()) return test::app_request_quit(app);
            }
            app->render_settings.overlays.show_ground_grid = false;
            test::Environment_Lighting_Settings& env = app->environment;
            env.mode = shots[next].mode;
            env.sun_elevation = shots[next].elevation;
            env.sun_azimuth = shots[next].azimuth;
            test::_apply_environment_lighting(app, app->allocator);
            at = frame;
        }
    };
    const int code = run_in_window(&r, "1280x720", stage, false, out);
    EXPECT_EQ(code, 0) << *out;
    return seen;
}

TEST(SkyUpAxisWindow, SkiesMapsAndTheSunStandOnTheStagesGround) {
    NEED_XVFB();
    const float AZIMUTHS[] = {0, 45, 90, 135, 180, 225, 270, 315};
    std::vector<Shot> shots = {{"sky", 3}, {"map", 1}};
    for (const float a : AZIMUTHS) shots.push_back({"sun_az" + std::to_string(int(a)), 3, 40, a});
    shots.push_back({"sun_el15_az225", 3, 15, 225});
    shots.push_back({"sun_el75_az225", 3, 75, 225});
    for (const auto& [up, unit] : {std::pair{'Y', 100.0}, std::pair{'Z', 1.0}}) {
        SCOPED_TRACE(std::string("up axis ") + up);
        const fs::path stage = lmk_test::fresh_dir(std::string("sky_up_") + up) / "board.usda";
        std::ofstream(stage) << board_stage(up, unit);
        std::string out;
        const std::vector<Seen> seen = take_shots(stage.string(), up, unit, shots, &out);
        ASSERT_EQ(seen.size(), shots.size()) << out;
        std::string all;
        for (const Seen& s : seen) all += describe(s) + "\n";
        std::printf("up axis %c\n%s", up, all.c_str());
        // The sky and the map: their bands level across the view, bluer above.
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(seen[k].name);
            EXPECT_GT(seen[k].columns, 100) << all;
            EXPECT_LT(std::fabs(seen[k].horizon_deg), 3) << all;
            EXPECT_GT(seen[k].top_blue, seen[k].low_blue + 10) << all;
        }
        // The sun 40 degrees above the ground all round: the board's top lit
        // alike at every azimuth.
        double mean = 0;
        for (size_t k = 2; k < 2 + std::size(AZIMUTHS); ++k) mean += seen[k].board;
        mean /= double(std::size(AZIMUTHS));
        EXPECT_GT(mean, 40) << all;
        for (size_t k = 2; k < 2 + std::size(AZIMUTHS); ++k) EXPECT_NEAR(seen[k].board, mean, 0.06 * mean) << seen[k].name << "\n" << all;
        // Higher up, more light on it.
        const double low = seen[shots.size() - 2].board, high = seen[shots.size() - 1].board;
        const double middle = seen[2 + 5].board;  // azimuth 225, 40 degrees up
        EXPECT_LT(low, middle - 5) << all;
        EXPECT_LT(middle, high - 5) << all;
    }
}

}  // namespace
