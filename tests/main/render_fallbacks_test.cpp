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
#include <functional>
#include <string>
#include <vector>

#include "headless_render.h"
#include "image/png_writer.h"
#include "lmk_pack/pack_writer.h"
#include "main/main_internal.h"
#include "main/shell.h"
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
// brightness, and no black in it. The two fallback lights give the side
// they light about five times what a dome of intensity 1 gives it; a ball
// lit from behind, or by lights far short of it, shows black here.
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
        const size_t said = log.find("The scene has no light: two fallback lights stand in, placed for camera 'Cam'");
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
    const size_t said = log.find("The scene has no light: two fallback lights stand in, placed for camera 'Studio_Camera'");
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(said, log.rfind("The scene has no light")) << log;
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
