// What the program shows where a scene leaves something out, through its
// headless run on USD and MaterialX files written here: a stage without
// lights is lit on the side its camera sees, whichever way the camera looks
// and wherever it focuses; a normal map whose image is missing leaves the
// surface as it is without one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "headless_render.h"
#include "image/png_writer.h"
#include "lmk_pack/pack_writer.h"
#include "main/main_internal.h"
#include "main/shell.h"
#include "maths/maths.h"
#include "scripted_run.h"
#include "sdl_events.h"
#include "support/test_sandbox.h"

namespace {

using headless_render::Linear_Image;

constexpr int WIDTH = 64, HEIGHT = 48;

// Reads a WIDTH x HEIGHT OpenEXR image the program wrote; `output` is what
// it printed meanwhile.
bool read_exr(const std::string& exr, Linear_Image* out, const std::string& output) {
    return headless_render::read_exr(exr, WIDTH, HEIGHT, out, output);
}

// Renders `scene` headless at WIDTH x HEIGHT with `spp` samples into an
// OpenEXR file and reads it back; `step` acts before every frame, as the user
// would. `log` receives what the run printed.
bool render(const std::string& scene, int spp, Linear_Image* out,
            std::function<void(test::App_State*, int)> step = [](test::App_State*, int) {},
            std::string* log = nullptr) {
    return headless_render::render_stepped(scene, WIDTH, HEIGHT, spp, out, std::move(step), log);
}

double luminance(const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// Mean luminance of the w x h pixels about (cx, cy), and the share of them
// darker than `black`.
struct Reading {
    double mean = 0;
    double black_share = 0;
};
Reading read_box(const Linear_Image& img, int cx, int cy, int w, int h, double black) {
    Reading r;
    int n = 0;
    for (int y = cy - h / 2; y < cy - h / 2 + h; ++y)
        for (int x = cx - w / 2; x < cx - w / 2 + w; ++x, ++n) {
            const double l = luminance(img.at(x, y));
            r.mean += l;
            r.black_share += l < black ? 1.0 : 0.0;
        }
    r.mean /= n;
    r.black_share /= n;
    return r;
}

// ---------------------------------------------------------------------------
// Fallback lights.

// A camera of a test stage: placed and turned as given, focused at `focus`
// (nothing when empty).
struct View {
    std::string name, translate, rotate, focus;
};

// A grey ball of radius `radius` at the origin seen by `views` (the one
// named `bound` bound, none when empty); lit by a white dome of intensity 1
// when `dome`, else by nothing the stage holds. `meta` adds to the layer's
// metadata.
std::string ball_stage(const std::string& radius, const std::vector<View>& views, const std::string& bound, bool dome,
                       const std::string& meta = "") {
    std::string s = "#usda 1.0\n(\n    upAxis = \"Y\"\n" + meta;
    if (!bound.empty())
        s += "    customLayerData = { dictionary cameraSettings = { token boundCamera = \"/" + bound + "\" } }\n";
    s += ")\ndef Sphere \"Ball\" { double radius = " + radius +
         "\n    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)] }\n";
    for (const View& v : views) {
        s += "def Camera \"" + v.name + "\"\n{\n";
        if (!v.focus.empty()) s += "    float focusDistance = " + v.focus + "\n";
        s += "    double3 xformOp:translate = " + v.translate + "\n    float3 xformOp:rotateXYZ = " + v.rotate +
             "\n    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\"]\n}\n";
    }
    if (dome) s += "def DomeLight \"Dome\" { float inputs:intensity = 1 }\n";
    return s;
}

// A grey ball of radius 1 at the origin, seen from 6 units away by a camera
// placed and turned as given, focused at `focus` (nothing when empty).
std::string unlit_ball(const std::string& translate, const std::string& rotate, const std::string& focus, bool dome) {
    return ball_stage("1", {{"Cam", translate, rotate, focus}}, "", dome);
}

// The middle third of the frame (where only the ball is seen) under the
// fallback lights against the same view under the dome: the same order of
// brightness, and no black in it. A ball lit from behind, or by lights far
// short of it, shows black here.
void expect_lit_like_the_dome(const Linear_Image& fallback_image, const Linear_Image& dome_image, const char* name) {
    const Reading domed = read_box(dome_image, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3, 0.0);
    ASSERT_GT(domed.mean, 0.2) << "the dome lights the ball";
    const Reading fallback =
        read_box(fallback_image, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3, 0.05 * domed.mean);
    std::printf("  %s: %.3f of the dome's %.3f, %.1f %% black\n", name, fallback.mean, domed.mean,
                100.0 * fallback.black_share);
    EXPECT_GT(fallback.mean, domed.mean / 3.0);
    EXPECT_LT(fallback.mean, domed.mean * 10.0);
    EXPECT_LT(fallback.black_share, 0.02);
}

// A stage without lights is lit on the side its camera sees, in every
// direction the camera looks and at a focus distance far past the ball or
// not given at all (the lights used to be placed in world axes at the focus
// distance, which put them behind the ball for a camera looking along +Z or
// focused far away). The middle of the ball is compared with the same view
// under a white dome: the same order of brightness, and no black in it.
TEST(RenderFallbacks, AStageWithoutLightsIsLitOnTheSideItsCameraSees) {
    const std::filesystem::path dir = lmk_test::fresh_dir("unlit_views");
    const struct {
        const char* name;
        const char* translate;
        const char* rotate;
        const char* focus;
    } views[] = {
        {"looking along -Z", "(0, 0, 6)", "(0, 0, 0)", "6"},
        {"looking along +Z", "(0, 0, -6)", "(0, 180, 0)", "6"},
        {"looking along +X", "(-6, 0, 0)", "(0, -90, 0)", "6"},
        {"looking along -X", "(6, 0, 0)", "(0, 90, 0)", "6"},
        {"looking down", "(0, 6, 0)", "(-90, 0, 0)", "6"},
        {"looking along -Z, focused at 100", "(0, 0, 6)", "(0, 0, 0)", "100"},
        {"looking along +Z, focused at 100", "(0, 0, -6)", "(0, 180, 0)", "100"},
        {"looking along -Z, focused at 1e6", "(0, 0, 6)", "(0, 0, 0)", "1e6"},
        {"looking down, focused at 1e6", "(0, 6, 0)", "(-90, 0, 0)", "1e6"},
        {"looking along +X, focus distance not given (10)", "(-6, 0, 0)", "(0, -90, 0)", ""},
    };
    int n = 0;
    for (const auto& v : views) {
        SCOPED_TRACE(v.name);
        const std::string lit = (dir / ("view" + std::to_string(n) + ".usda")).string();
        const std::string reference = (dir / ("view" + std::to_string(n++) + "_dome.usda")).string();
        std::ofstream(lit) << unlit_ball(v.translate, v.rotate, v.focus, false);
        std::ofstream(reference) << unlit_ball(v.translate, v.rotate, v.focus, true);
        Linear_Image a, b;
        ASSERT_TRUE(render(lit, 16, &a));
        ASSERT_TRUE(render(reference, 16, &b));
        expect_lit_like_the_dome(a, b, v.name);
    }
}

// A subject in view is lit whatever its distance, its units and the focus
// distance its camera gives: the camera's focus distance is not where the
// subject is. (A camera without one focuses at 10, and the lights used to
// stand about 10 units ahead: a subject 100 units away came out nearly
// black, one 1,000 units away, or a centimetre stage's, all black; so did a
// focus distance of a hundredth of the subject's.) Each view is the same
// picture at another scale, against the same view under a dome.
TEST(RenderFallbacks, AnUnlitSubjectIsLitWhateverItsDistanceUnitsAndFocus) {
    const std::filesystem::path dir = lmk_test::fresh_dir("unlit_distances");
    const struct {
        const char* name;
        const char* radius;  // a sixth of the distance, as in the views above
        View view;
        const char* meta;
    } cases[] = {
        {"10 units away along -Z, no focus", "1.6667", {"Cam", "(0, 0, 10)", "(0, 0, 0)", ""}, ""},
        {"100 units away along +X, no focus", "16.667", {"Cam", "(-100, 0, 0)", "(0, -90, 0)", ""}, ""},
        {"1,000 units away looking down, no focus", "166.67", {"Cam", "(0, 1000, 0)", "(-90, 0, 0)", ""}, ""},
        {"centimetre stage, 1,500 units away along +Z, no focus", "250",
         {"Cam", "(0, 0, -1500)", "(0, 180, 0)", ""}, "    metersPerUnit = 0.01\n"},
        {"100 units away, focused at 1", "16.667", {"Cam", "(0, 0, 100)", "(0, 0, 0)", "1"}, ""},
        {"centimetre stage, 1,500 units away, focused at 15", "250", {"Cam", "(0, 0, 1500)", "(0, 0, 0)", "15"},
         "    metersPerUnit = 0.01\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lit = (dir / ("stage" + std::to_string(n) + ".usda")).string();
        const std::string reference = (dir / ("stage" + std::to_string(n++) + "_dome.usda")).string();
        std::ofstream(lit) << ball_stage(c.radius, {c.view}, "", false, c.meta);
        std::ofstream(reference) << ball_stage(c.radius, {c.view}, "", true, c.meta);
        Linear_Image a, b;
        std::string log;
        ASSERT_TRUE(render(lit, 16, &a, [](test::App_State*, int) {}, &log));
        ASSERT_TRUE(render(reference, 16, &b));
        expect_lit_like_the_dome(a, b, c.name);
        // Said once, with where the lights were aimed.
        const size_t said = log.find("The scene has no light: fallback lights stand in, placed for camera 'Cam'");
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_EQ(said, log.rfind("The scene has no light")) << log;
    }
}

// Two cameras on either side of the ball: "Front" (the first) looks along
// -Z, "Back" along +Z; neither gives a focus distance.
const std::vector<View> FRONT_AND_BACK = {{"Front", "(0, 0, 6)", "(0, 0, 0)", ""},
                                          {"Back", "(0, 0, -6)", "(0, 180, 0)", ""}};

// The fallback lights stand for the camera the image is seen through: the
// bound one when it is not the first (the lights used to be placed for the
// first camera, and lit the bound view's ball from behind), and the one the
// user turns to in the window (C steps to the next scene camera).
TEST(RenderFallbacks, TheFallbackLightsStandForTheCameraTheImageIsSeenThrough) {
    const std::filesystem::path dir = lmk_test::fresh_dir("unlit_cameras");
    const std::string bound = (dir / "bound_back.usda").string();
    const std::string unbound = (dir / "first_front.usda").string();
    const std::string reference = (dir / "bound_back_dome.usda").string();
    std::ofstream(bound) << ball_stage("1", FRONT_AND_BACK, "Back", false);
    std::ofstream(unbound) << ball_stage("1", FRONT_AND_BACK, "", false);
    std::ofstream(reference) << ball_stage("1", FRONT_AND_BACK, "Back", true);
    Linear_Image domed;
    ASSERT_TRUE(render(reference, 16, &domed));
    {
        SCOPED_TRACE("bound camera not the first");
        Linear_Image a;
        std::string log;
        ASSERT_TRUE(render(bound, 16, &a, [](test::App_State*, int) {}, &log));
        expect_lit_like_the_dome(a, domed, "bound camera 'Back', the second");
        EXPECT_NE(log.find("placed for camera 'Back'"), std::string::npos) << log;
    }
    {
        SCOPED_TRACE("camera switched in the window");
        Linear_Image a;
        bool switched = false;
        ASSERT_TRUE(render(unbound, 16, &a, [&switched](test::App_State* app, int frame) {
            if (frame == 0) sdl_events::push_key(app, SDL_SCANCODE_C);
            switched = !app->free_camera && app->active_scene_camera == 1;
        }));
        ASSERT_TRUE(switched) << "C turned the view to the second camera";
        expect_lit_like_the_dome(a, domed, "switched from 'Front' to 'Back' in the window");
    }
    {
        SCOPED_TRACE("final render through the other camera");
        // The viewport looks through "Front"; the final render's dialog
        // chooses "Back" (its cameras count from 1 after the viewport's).
        const std::string exr = (dir / "final.exr").string();
        int started = -1;
        bool completed = false;
        const scripted_run::Run_Result r = scripted_run::run_scripted(
            {{"LUMAREK_FRAME_LIMIT", "100000"},
             {"LUMAREK_VIEWPORT_WIDTH", std::to_string(WIDTH)},
             {"LUMAREK_VIEWPORT_HEIGHT", std::to_string(HEIGHT)}},
            unbound, [&](test::App_State* app, int frame) {
                test::Modal_Render_State& mr = app->modal_render;
                if (started < 0 && app->scene_gpu_loaded && app->viewport_target.sample_count > 0) {
                    test::_modal_render_open_dialog(app);
                    mr.resolution_choice = 4;
                    mr.custom_width = WIDTH;
                    mr.custom_height = HEIGHT;
                    mr.target_spp = 16;
                    mr.output_format = 1;
                    mr.camera_choice = 2;
                    EXPECT_TRUE(test::modal_render_set_path(&mr, exr, false));
                    test::_modal_render_start(app);
                    started = frame;
                } else if (started >= 0 && !mr.rendering) {
                    completed = mr.completed;
                    test::app_request_quit(app);
                } else if (frame > 20000) {
                    test::app_request_quit(app);
                }
            });
        EXPECT_EQ(r.code, 0) << r.output;
        ASSERT_TRUE(completed) << r.output;
        Linear_Image a;
        ASSERT_TRUE(read_exr(exr, &a, r.output));
        expect_lit_like_the_dome(a, domed, "final render through 'Back', the viewport on 'Front'");
    }
}

// The bundled scene package written to `to` with its light and world light
// taken out; with a white world of strength 1 instead when `world`.
void unlit_package(const std::filesystem::path& to, bool world) {
    lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
    desc.lights.clear();
    desc.world_color = {1, 1, 1};
    desc.world_strength = world ? 1.0f : 0.0f;
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(desc), to.string()));
}

// A scene package with no light and no world light gets the same fallback
// lights as a stage, placed for the camera the viewport looks through (it
// used to get one dim light 150 units above a point far down the view, and
// rendered black), against the same package under a white world.
TEST(RenderFallbacks, APackageWithNoLightIsLitLikeAStage) {
    const std::filesystem::path dir = lmk_test::fresh_dir("unlit_package");
    ASSERT_NO_FATAL_FAILURE(unlit_package(dir / "unlit.lmk", false));
    ASSERT_NO_FATAL_FAILURE(unlit_package(dir / "world.lmk", true));
    Linear_Image a, b;
    std::string log;
    ASSERT_TRUE(render((dir / "unlit.lmk").string(), 16, &a, [](test::App_State*, int) {}, &log));
    ASSERT_TRUE(render((dir / "world.lmk").string(), 16, &b));
    // The whole frame: the objects stand on a ground that fills its lower half.
    const Reading world = read_box(b, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT, 0.0);
    const Reading fallback = read_box(a, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT, 0.05 * world.mean);
    std::printf("  package: %.3f of the white world's %.3f, %.1f %% black\n", fallback.mean, world.mean,
                100.0 * fallback.black_share);
    EXPECT_GT(fallback.mean, world.mean / 3.0);
    EXPECT_LT(fallback.mean, world.mean * 10.0);
    // (The key light casts shadows behind the objects that the world's light
    // from every side does not.)
    EXPECT_LT(fallback.black_share, 0.05);
    const size_t said = log.find("The scene has no light: fallback lights stand in, placed for camera 'Studio_Camera'");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(said, log.rfind("The scene has no light")) << log;
}

// ---------------------------------------------------------------------------
// The fallback lights' level and aim, on the scenes a user opens.

// A scene made of balls and quads, modelled Y-up in metres and written as a
// USD stage (Y-up or Z-up, scaled to its units) or as a scene package (Z-up).
struct Shape_Ball {
    maths::Vec3 centre;
    float radius;
    float albedo;
    bool mirror = false;  // a polished metal of that colour (roughness 0)
};
struct Shape_Quad {
    maths::Vec3 corner[4];  // counter-clockwise seen from the side that faces the camera
    float albedo;
};
struct Shape_Wire {
    maths::Vec3 from, to;  // a straight cable, a centimetre thick
};
struct Shapes {
    std::vector<Shape_Ball> balls;
    std::vector<Shape_Quad> quads;
    std::vector<Shape_Wire> wires;  // (a stage's curves: a package holds none)
    maths::Vec3 eye, target;
    float focus = 0;  // none when 0
};

// The camera's frame (right, up, back) looking from `eye` at `target` with
// the model's +Y up.
struct Look {
    maths::Vec3 right, up, back;
};
Look look(const Shapes& s) {
    const maths::Vec3 back = maths::normalize(s.eye - s.target);
    const maths::Vec3 right = maths::normalize(maths::cross(maths::Vec3{0, 1, 0}, back));
    return {right, maths::cross(back, right), back};
}

// How a stage carries the model: its up axis and how many of its units make a metre.
struct Stage_Units {
    char up = 'Y';
    float per_metre = 1;
};
maths::Vec3 to_stage(maths::Vec3 v, char up, float scale) {
    if (up == 'Z') v = {v.x, -v.z, v.y};
    return v * scale;
}
std::string usd_vec(maths::Vec3 v) {
    char b[128];
    std::snprintf(b, sizeof b, "(%.9g, %.9g, %.9g)", double(v.x), double(v.y), double(v.z));
    return b;
}

std::string usd_stage(const Shapes& s, Stage_Units u, bool dome) {
    const float k = u.per_metre;
    std::string t = std::string("#usda 1.0\n(\n    upAxis = \"") + u.up + "\"\n";
    if (k != 1) t += "    metersPerUnit = " + std::to_string(1.0 / k) + "\n";
    t += ")\n";
    int n = 0;
    for (const Shape_Ball& b : s.balls) {
        char a[64];
        std::snprintf(a, sizeof a, "%.3g", double(b.albedo));
        const std::string name = "Ball" + std::to_string(n++);
        t += "def Sphere \"" + name + "\"\n{\n    double radius = " + std::to_string(b.radius * k) +
             "\n    color3f[] primvars:displayColor = [(" + a + ", " + a + ", " + a + ")]\n" +
             "    double3 xformOp:translate = " + usd_vec(to_stage(b.centre, u.up, k)) +
             "\n    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
        if (b.mirror)
            t += "    rel material:binding = </" + name + "/Mirror>\n    def Material \"Mirror\"\n    {\n" +
                 "        token outputs:surface.connect = </" + name + "/Mirror/Surface.outputs:surface>\n" +
                 "        def Shader \"Surface\"\n        {\n            uniform token info:id = \"UsdPreviewSurface\"\n" +
                 "            color3f inputs:diffuseColor = (" + a + ", " + a + ", " + a + ")\n" +
                 "            float inputs:metallic = 1\n            float inputs:roughness = 0\n" +
                 "            token outputs:surface\n        }\n    }\n";
        t += "}\n";
    }
    n = 0;
    for (const Shape_Quad& q : s.quads) {
        char a[64];
        std::snprintf(a, sizeof a, "%.3g", double(q.albedo));
        t += "def Mesh \"Quad" + std::to_string(n++) + "\"\n{\n    point3f[] points = [";
        for (int c = 0; c < 4; ++c) t += (c ? ", " : "") + usd_vec(to_stage(q.corner[c], u.up, k));
        t += std::string("]\n    int[] faceVertexCounts = [4]\n    int[] faceVertexIndices = [0, 1, 2, 3]\n") +
             "    uniform bool doubleSided = 1\n    color3f[] primvars:displayColor = [(" + a + ", " + a + ", " + a +
             ")]\n}\n";
    }
    n = 0;
    for (const Shape_Wire& w : s.wires)
        t += "def BasisCurves \"Wire" + std::to_string(n++) +
             "\"\n{\n    uniform token type = \"linear\"\n    int[] curveVertexCounts = [2]\n    point3f[] points = [" +
             usd_vec(to_stage(w.from, u.up, k)) + ", " + usd_vec(to_stage(w.to, u.up, k)) +
             "]\n    float[] widths = [" + std::to_string(0.01 * k) + "]\n    uniform token widths:interpolation = \"constant\"\n}\n";
    const Look l = look(s);
    const maths::Vec3 r = to_stage(l.right, u.up, 1), up = to_stage(l.up, u.up, 1), b = to_stage(l.back, u.up, 1),
                      e = to_stage(s.eye, u.up, k);
    auto row = [](maths::Vec3 v, double w) {
        char x[160];
        std::snprintf(x, sizeof x, "(%.9g, %.9g, %.9g, %g)", double(v.x), double(v.y), double(v.z), w);
        return std::string(x);
    };
    t += "def Camera \"Cam\"\n{\n    matrix4d xformOp:transform = (" + row(r, 0) + ", " + row(up, 0) + ", " + row(b, 0) +
         ", " + row(e, 1) + ")\n    uniform token[] xformOpOrder = [\"xformOp:transform\"]\n" +
         "    float2 clippingRange = (" + std::to_string(0.01 * k) + ", " + std::to_string(100000.0 * k) + ")\n";
    if (s.focus > 0) t += "    float focusDistance = " + std::to_string(s.focus * k) + "\n";
    t += "}\n";
    if (dome) t += "def DomeLight \"Dome\" { float inputs:intensity = 1 }\n";
    return t;
}

// The same scene as a package (Z-up, metres), under a white world of
// strength 1 when `dome`.
void write_shapes_package(const Shapes& s, bool dome, const std::filesystem::path& to) {
    lmk_pack::Package_Desc p;
    p.world_color = {1, 1, 1};
    p.world_strength = dome ? 1.0f : 0.0f;
    const Look l = look(s);
    lmk_pack::Camera_Desc cam;
    cam.name = "Cam";
    auto arr = [](maths::Vec3 v) { return std::array<float, 3>{v.x, v.y, v.z}; };
    cam.position = arr(to_stage(s.eye, 'Z', 1));
    cam.forward = arr(to_stage(l.back * -1.0f, 'Z', 1));
    cam.up = arr(to_stage(l.up, 'Z', 1));
    cam.right = arr(to_stage(l.right, 'Z', 1));
    cam.focal_length = 50;
    cam.focus_distance = s.focus;
    cam.near_clip = 0.01f;
    cam.far_clip = 100000;
    p.cameras.push_back(cam);
    auto material = [&](float albedo, bool mirror = false) {
        nodes::Pbr_Surface_Preset m;
        m.base_color[0] = m.base_color[1] = m.base_color[2] = albedo;
        if (mirror) m.metalness = 1, m.roughness = 0;
        const uint32_t id = uint32_t(p.materials.size());
        p.materials.push_back({id, "Albedo_" + std::to_string(id), 0, lmk_pack::pbr_material_graph(m, {})});
        return id;
    };
    auto place = [&](lmk_pack::Geometry_Desc g, maths::Vec3 at) {
        const uint32_t i = uint32_t(p.geometries.size());
        g.prototype_index = i;
        g.id = 100 + i;
        g.name = "Shape_" + std::to_string(i);
        lmk_pack::geometry_compute_bounds(&g);
        p.geometries.push_back(std::move(g));
        lmk_pack::Instance_Desc inst;
        inst.id = 1000 + i;
        inst.prototype_id = 100 + i;
        inst.prototype_index = i;
        inst.name = "Shape_" + std::to_string(i) + "_Instance";
        const maths::Vec3 t = to_stage(at, 'Z', 1);
        inst.transform[12] = t.x, inst.transform[13] = t.y, inst.transform[14] = t.z;
        p.instances.push_back(inst);
    };
    for (const Shape_Ball& b : s.balls) {
        lmk_pack::Geometry_Desc g = lmk_pack::uv_sphere_geometry(b.radius, 48, 24);
        g.material_index = material(b.albedo, b.mirror);
        place(std::move(g), b.centre);
    }
    for (const Shape_Quad& q : s.quads) {
        lmk_pack::Geometry_Desc g;
        const maths::Vec3 n = maths::normalize(maths::cross(q.corner[1] - q.corner[0], q.corner[2] - q.corner[0]));
        for (int c = 0; c < 4; ++c) {
            g.positions.push_back(arr(to_stage(q.corner[c], 'Z', 1)));
            g.normals.push_back(arr(to_stage(n, 'Z', 1)));
            g.uv_sets[0].push_back({float(c == 1 || c == 2), float(c >= 2)});
        }
        g.indices = {0, 1, 2, 0, 2, 3};
        g.submeshes.push_back({0, 6, 0});
        g.material_index = material(q.albedo);
        place(std::move(g), {0, 0, 0});
    }
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(p), to.string()));
}

// A quad from its middle and two half sides.
Shape_Quad quad(maths::Vec3 middle, maths::Vec3 a, maths::Vec3 b, float albedo) {
    return {{middle - a - b, middle + a - b, middle + a + b, middle - a + b}, albedo};
}

// A light ball (albedo 0.8) 8 units ahead of a camera that looks across a
// 2,000 x 2,000 ground.
Shapes ball_on_ground() {
    Shapes s;
    s.balls.push_back({{0, 1, 0}, 1, 0.8f});
    s.quads.push_back(quad({0, 0, 0}, {0, 0, 1000}, {1000, 0, 0}, 0.5f));
    s.eye = {0, 1.6f, 8};
    s.target = {0, 1, 0};
    return s;
}

// A box room (or corridor when its ends are left open) about the origin,
// floor at 0, walls facing in; a light ball on its floor `ahead` units before
// a camera standing at eye height near one end.
Shapes interior(float width, float height, float length, bool ends, float ahead) {
    Shapes s;
    const float w = width / 2, l = length / 2;
    s.quads.push_back(quad({0, 0, 0}, {0, 0, l}, {w, 0, 0}, 0.6f));                // floor
    s.quads.push_back(quad({0, height, 0}, {w, 0, 0}, {0, 0, l}, 0.6f));           // ceiling
    s.quads.push_back(quad({-w, height / 2, 0}, {0, height / 2, 0}, {0, 0, l}, 0.6f));  // walls
    s.quads.push_back(quad({w, height / 2, 0}, {0, 0, l}, {0, height / 2, 0}, 0.6f));
    if (ends) {
        s.quads.push_back(quad({0, height / 2, -l}, {w, 0, 0}, {0, height / 2, 0}, 0.6f));
        s.quads.push_back(quad({0, height / 2, l}, {0, height / 2, 0}, {w, 0, 0}, 0.6f));
    }
    const float z = std::min(l - 0.5f, ahead + 0.5f);
    s.eye = {0, 1.6f, z};
    s.balls.push_back({{0, 0.5f, z - ahead}, 0.5f, 0.8f});
    s.target = {0, 0.5f, z - ahead};
    return s;
}

// What a render shows against the same view under a white dome of intensity
// 1 (or a white world of strength 1).
struct Seen_Level {
    double clipped = 0;  // share of the frame with a channel above 1: white in the window and a PNG
    double face = 0;     // mean luminance of the subject's middle
    double dome_face = 0;
    double black = 0;    // share of what the view covers that shows (nearly) black
    double white = 0;    // ... and that shows (nearly) white
};
Seen_Level judge_level(const Linear_Image& lit, const Linear_Image& domed, int subject_x, int subject_w, int subject_h) {
    Seen_Level s;
    int covered = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const float* p = lit.at(x, y);
            s.clipped += std::fmax(p[0], std::fmax(p[1], p[2])) > 1.0f ? 1 : 0;
            // The dome itself shows at exactly 1; what the view covers is darker.
            if (luminance(domed.at(x, y)) > 0.97) continue;
            ++covered;
            s.black += luminance(p) < 0.01 ? 1 : 0;
            s.white += luminance(p) > 0.95 ? 1 : 0;
        }
    s.clipped /= WIDTH * HEIGHT;
    s.black /= std::max(covered, 1);
    s.white /= std::max(covered, 1);
    s.face = read_box(lit, subject_x, HEIGHT / 2, subject_w, subject_h, 0).mean;
    s.dome_face = read_box(domed, subject_x, HEIGHT / 2, subject_w, subject_h, 0).mean;
    return s;
}

// Writes `img` as a PNG the way the window shows it with the default view
// settings (linear, clipped at 1, display gamma 2.2), for a look by eye.
void save_view(const Linear_Image& img, const std::string& name) {
    std::vector<uint8_t> rgba(size_t(img.width) * size_t(img.height) * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? 255
                             : uint8_t(std::lround(255.0 * std::pow(std::clamp(double(img.rgba[i]), 0.0, 1.0), 1 / 2.2)));
    image::Byte_Buffer png;
    if (!image::encode_png_to_memory(img.width, img.height, rgba, &png)) return;
    std::ofstream(lmk_test::output_file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data), std::streamsize(png.size));
    image::byte_buffer_free(&png);
}

// An unlit scene is shown as a screen shows it: a light subject (albedo 0.8)
// facing the camera is bright but not clipped in the window and a PNG
// (linear view, clipped at 1), about as a white dome of intensity 1 shows it,
// in every framing: before a ground, a deep row of balls or a far wall, off
// the image's middle, behind a pebble on the middle ray (the lights used to
// be aimed at what the middle ray met, and fell off from there: a pebble
// took them, a far wall left the subject a dark cut-out), among cables whose
// bounds hold the camera (they were taken as a box around it: the camera
// was judged inside and the frame came out black). A polished metal ball
// mirrors a surround, not black. Inside a corridor or a closed room the
// lights stand with the camera and light the walls without clipping them.
TEST(RenderFallbacks, AnUnlitSceneIsShownAtALevelAScreenShowsAimedAtItsSubject) {
    const std::filesystem::path dir = lmk_test::fresh_dir("unlit_levels");
    Shapes alone;
    alone.balls.push_back({{0, 0, 0}, 1, 0.8f});
    alone.eye = {0, 0, 6};
    alone.target = {0, 0, 0};
    Shapes row = ball_on_ground();
    for (int i = 1; i <= 62; ++i) row.balls.push_back({{2.5f, 1, -16.0f * float(i)}, 1, 0.8f});
    Shapes corridor = interior(6, 3, 100, false, 8);
    Shapes corridor_focus = corridor;
    corridor_focus.focus = 8;
    Shapes room = interior(10, 3, 10, true, 6);
    // A pebble of 3 % of the ball's radius 1.2 units before the camera, on
    // the middle ray, the ball 8 units off.
    Shapes pebble;
    pebble.balls = {{{0, 0, 0}, 1, 0.8f}, {{0, 0, 6.8f}, 0.03f, 0.8f}};
    pebble.eye = {0, 0, 8};
    pebble.target = {0, 0, 0};
    Shapes dark_pebble = pebble;
    dark_pebble.balls[0].albedo = 0.05f;
    // A ball off the middle, 60 units before a wall.
    Shapes off_middle;
    off_middle.balls.push_back({{-1, 0, 0}, 0.5f, 0.8f});
    off_middle.quads.push_back(quad({0, 0, -60}, {300, 0, 0}, {0, 300, 0}, 0.6f));
    off_middle.eye = {0, 0, 8};
    off_middle.target = {0, 0, 0};
    // Cables across the scene whose bounds hold the camera.
    Shapes wired = alone;
    wired.wires = {{{-40, -3, 30}, {40, 3.5f, -30}}, {{-40, 6, -30}, {40, -6, 30}}};
    // A polished metal ball.
    Shapes mirror = alone;
    mirror.balls[0].albedo = 0.9f;
    mirror.balls[0].mirror = true;
    const struct Case {
        const char* name;
        Shapes shapes;
        bool package;
        Stage_Units units;
        int subject;    // the subject's size in the frame's middle, pixels
        bool inside;    // (almost) no dome light reaches the view
        double black;   // the most of the covered view that may show black
        double clipped; // the most of the frame that may show clipped
        double least = 0.6;       // the least of the dome's level the subject may show
        double subject_tan = 0;   // where the subject is: its tangent right of the middle
    } cases[] = {
        {"a light ball alone", alone, false, {}, 12, false, 0.05, 0.01},
        {"a light ball alone, Z-up centimetres", alone, false, {'Z', 100}, 12, false, 0.05, 0.01},
        {"a light ball on a large ground", ball_on_ground(), false, {}, 6, false, 0.15, 0.01},
        {"a light ball on a large ground, Z-up centimetres", ball_on_ground(), false, {'Z', 100}, 6, false, 0.15, 0.01},
        {"a light ball before a deep row", row, false, {}, 6, false, 0.15, 0.01},
        // The corridor's far end, 50 units off, falls dark.
        {"inside a corridor", corridor, false, {}, 4, true, 0.3, 0.01},
        {"inside a corridor, focused at the ball", corridor_focus, false, {}, 4, true, 0.3, 0.01},
        {"inside a closed room", room, false, {}, 6, true, 0.02, 0.02},
        {"package: a light ball alone", alone, true, {}, 12, false, 0.05, 0.01},
        {"package: a light ball on a large ground", ball_on_ground(), true, {}, 6, false, 0.15, 0.01},
        // The package's surfaces pass more light on from bounce to bounce
        // than the stage's: its closed room comes out brighter.
        {"package: inside a closed room", room, true, {}, 6, true, 0.02, 0.2},
        {"a pebble on the middle ray before a light ball", pebble, false, {}, 12, false, 0.05, 0.01},
        // (Its side away from the lights, at albedo 0.05 under the surround
        // alone, is just below the black line.)
        {"a pebble on the middle ray before a dark ball", dark_pebble, false, {}, 12, false, 0.1, 0.01},
        {"a light ball off the middle before a far wall", off_middle, false, {}, 4, false, 0.05, 0.01, 0.6, -0.125},
        {"cables whose bounds hold the camera", wired, false, {}, 12, false, 0.05, 0.01},
        {"cables whose bounds hold the camera, Z-up centimetres", wired, false, {'Z', 100}, 12, false, 0.05, 0.01},
        // A mirror shows a surround a seventh of the dome's, and the lights'
        // disks white as it would show the sun.
        {"a polished metal ball alone", mirror, false, {}, 12, false, 0.02, 0.1, 0.1},
        {"package: a pebble on the middle ray before a light ball", pebble, true, {}, 12, false, 0.05, 0.01},
        {"package: a pebble on the middle ray before a dark ball", dark_pebble, true, {}, 12, false, 0.1, 0.01},
        {"package: a light ball off the middle before a far wall", off_middle, true, {}, 4, false, 0.05, 0.01, 0.6,
         -0.125},
        {"package: a polished metal ball alone", mirror, true, {}, 12, false, 0.02, 0.1, 0.1},
    };
    std::printf("  %-50s %8s %12s %8s %8s\n", "case", "clipped", "face (dome)", "black", "white");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = (dir / ("case" + std::to_string(n++))).string();
        std::string lit, reference;
        if (c.package) {
            lit = stem + ".lmk", reference = stem + "_dome.lmk";
            ASSERT_NO_FATAL_FAILURE(write_shapes_package(c.shapes, false, lit));
            ASSERT_NO_FATAL_FAILURE(write_shapes_package(
                c.shapes, false, lmk_test::output_file("unlit_level_" + std::to_string(n - 1) + ".lmk")));
            ASSERT_NO_FATAL_FAILURE(write_shapes_package(c.shapes, true, reference));
        } else {
            lit = stem + ".usda", reference = stem + "_dome.usda";
            std::ofstream(lit) << usd_stage(c.shapes, c.units, false);
            std::ofstream(lmk_test::output_file("unlit_level_" + std::to_string(n - 1) + ".usda"))
                << usd_stage(c.shapes, c.units, false);
            std::ofstream(reference) << usd_stage(c.shapes, c.units, true);
        }
        Linear_Image a, b;
        ASSERT_TRUE(render(lit, 16, &a));
        ASSERT_TRUE(render(reference, 16, &b));
        // The lens: a stage's camera has USD's 50 mm over 20.955 mm, a
        // package's 50 mm over 36 mm.
        const double half_view = c.package ? 0.36 : 0.20955;
        const int x = int(std::lround(WIDTH / 2.0 * (1.0 + c.subject_tan / half_view)));
        const Seen_Level s = judge_level(a, b, x, c.subject, c.subject);
        save_view(a, "unlit_level_" + std::to_string(n - 1) + ".png");
        save_view(b, "unlit_level_" + std::to_string(n - 1) + "_dome.png");
        std::printf("  %-50s %7.1f%% %5.3f (%5.3f) %7.1f%% %7.1f%%\n", c.name, 100 * s.clipped, s.face, s.dome_face,
                    100 * s.black, 100 * s.white);
        EXPECT_LT(s.clipped, c.clipped) << "the window and a PNG show white where the render holds more";
        EXPECT_LT(s.white, c.clipped);
        if (!c.shapes.balls[0].mirror) EXPECT_LT(s.face, 0.95) << "the subject's face is clipped";
        EXPECT_LT(s.black, c.black);
        if (c.inside) {
            EXPECT_GT(s.face, 0.25) << "the subject reads";
        } else {
            EXPECT_GT(s.face, c.least * s.dome_face);
            if (!c.shapes.balls[0].mirror) EXPECT_LT(s.face, 1.6 * s.dome_face);
        }
    }
}

// ---------------------------------------------------------------------------
// Normal maps from missing images.

// A 4 x 4 PNG of one colour.
bool write_png(const std::string& path, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba(4 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = 255;
    image::Byte_Buffer png;
    if (!image::encode_png_to_memory(4, 4, rgba, &png)) return false;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data), std::streamsize(png.size));
    image::byte_buffer_free(&png);
    return true;
}

// A MaterialX document whose surface takes its normal from `normal` (node
// text naming the file `file`; no normal at all when empty).
std::string materialx_ball(const std::string& normal) {
    return std::string(R"(<?xml version="1.0"?>
<materialx version="1.39">
)") + normal + R"(
  <open_pbr_surface name="S" type="surfaceshader">
    <input name="base_color" type="color3" value="0.8, 0.8, 0.8"/>
)" + (normal.empty() ? "" : R"(    <input name="geometry_normal" type="vector3" nodename="nmap"/>
)") + R"(  </open_pbr_surface>
  <surfacematerial name="M" type="material"><input name="surfaceshader" type="surfaceshader" nodename="S"/></surfacematerial>
</materialx>
)";
}

std::string materialx_normalmap(const std::string& file) {
    return R"(  <image name="nmap_image" type="vector3"><input name="file" type="filename" value=")" + file +
           R"("/></image>
  <normalmap name="nmap" type="vector3"><input name="in" type="vector3" nodename="nmap_image"/></normalmap>)";
}

std::string materialx_gltf_normalmap(const std::string& file) {
    return R"(  <gltf_normalmap name="nmap" type="vector3"><input name="file" type="filename" value=")" + file +
           R"("/></gltf_normalmap>)";
}

// A USD ball under the fallback lights whose UsdPreviewSurface takes its
// normal from a UsdUVTexture reading `file` with the usual scale 2 and bias
// -1 (no normal at all when `file` is empty).
std::string usd_ball(const std::string& file) {
    std::string s = R"(#usda 1.0
(
    upAxis = "Y"
)
def Sphere "Ball"
{
    double radius = 1
    rel material:binding = </Mat>
}
def Material "Mat"
{
    token outputs:surface.connect = </Mat/Surface.outputs:surface>
    def Shader "Surface"
    {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor = (0.8, 0.8, 0.8)
        float inputs:roughness = 0.4
)";
    if (!file.empty())
        s += R"(        normal3f inputs:normal.connect = </Mat/Normals.outputs:rgb>
        token outputs:surface
    }
    def Shader "Normals"
    {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @)" + file + R"(@
        float4 inputs:scale = (2, 2, 2, 1)
        float4 inputs:bias = (-1, -1, -1, 0)
        float3 outputs:rgb
    }
}
)";
    else
        s += "        token outputs:surface\n    }\n}\n";
    return s;
}

// The largest difference between the mean luminances of matching 8 x 8
// blocks of two images, over the brighter of the two block means (blocks
// darker than `floor` in both are left out).
double largest_block_difference(const Linear_Image& a, const Linear_Image& b, double floor) {
    double worst = 0;
    for (int by = 0; by < HEIGHT; by += 8)
        for (int bx = 0; bx < WIDTH; bx += 8) {
            const double ma = read_box(a, bx + 4, by + 4, 8, 8, 0).mean;
            const double mb = read_box(b, bx + 4, by + 4, 8, 8, 0).mean;
            if (std::fmax(ma, mb) < floor) continue;
            worst = std::fmax(worst, std::fabs(ma - mb) / std::fmax(ma, mb));
        }
    return worst;
}

// A normal map whose image is missing, on each road that turns a texture
// into a shading normal, leaves the surface as the same surface without a
// normal map shows it (the missing image used to read as white, the
// steepest tilt, and put a black crescent over a third of the ball). A
// present image that tilts the normal still changes the surface, so the
// guard does not simply leave normal maps out.
TEST(RenderFallbacks, ANormalMapWhoseImageIsMissingLeavesTheSurfaceAsItIs) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_normal_maps");
    ASSERT_TRUE(write_png((dir / "tilted.png").string(), 255, 255, 255));
    const struct {
        const char* name;
        const char* extension;
        std::string with_map;       // the document with the normal map
        std::string plain;          // the same surface without one
        bool same;                  // whether the two must show the same
    } cases[] = {
        {"MaterialX normalmap, missing image", ".mtlx", materialx_ball(materialx_normalmap("no_such_normals.png")),
         materialx_ball(""), true},
        {"MaterialX glTF normal map, missing image", ".mtlx",
         materialx_ball(materialx_gltf_normalmap("no_such_normals.png")), materialx_ball(""), true},
        {"USD preview surface normal, missing file", ".usda", usd_ball("./no_such_normals.png"), usd_ball(""), true},
        {"MaterialX normalmap, tilting image", ".mtlx", materialx_ball(materialx_normalmap("tilted.png")),
         materialx_ball(""), false},
        {"USD preview surface normal, tilting image", ".usda", usd_ball("./tilted.png"), usd_ball(""), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string with_map = (dir / ("case" + std::to_string(n) + c.extension)).string();
        const std::string plain = (dir / ("plain" + std::to_string(n++) + c.extension)).string();
        std::ofstream(with_map) << c.with_map;
        std::ofstream(plain) << c.plain;
        Linear_Image a, b;
        ASSERT_TRUE(render(with_map, 32, &a));
        ASSERT_TRUE(render(plain, 32, &b));
        const Reading ra = read_box(a, WIDTH / 2, HEIGHT / 2, WIDTH / 2, HEIGHT / 2, 0.05);
        const Reading rb = read_box(b, WIDTH / 2, HEIGHT / 2, WIDTH / 2, HEIGHT / 2, 0.05);
        const double worst = largest_block_difference(a, b, 0.05 * rb.mean);
        std::printf("  %s: middle %.3f (%.1f %% black) against %.3f (%.1f %% black), blocks differ by %.0f %% at most\n",
                    c.name, ra.mean, 100 * ra.black_share, rb.mean, 100 * rb.black_share, 100 * worst);
        if (c.same) {
            EXPECT_NEAR(ra.mean, rb.mean, 0.03 * rb.mean);
            EXPECT_LT(ra.black_share, rb.black_share + 0.01);
            EXPECT_LT(worst, 0.15);
        } else {
            EXPECT_GT(worst, 0.3) << "a present map that tilts the normal shows";
        }
    }
}

}  // namespace
