// What a file's values give, through the program's headless run, each
// against the same scene written with the value the format gives in its
// place: a finite light whose intensity is 0 or below gives no light (USD and
// scene packages, every kind, alone or beside another light, which it leaves
// without speckles), and a scene whose only lights give none is lit by the
// fallback lights; a UsdUVTexture's scale and bias apply to every output, for
// a texel read and for its fallback.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "headless_render.h"
#include "texture_documents.h"
#include "image/png_writer.h"
#include "lmk_pack/pack_writer.h"
#include "support/test_sandbox.h"

namespace {

using headless_render::Linear_Image;
using headless_render::Rgb;
using headless_render::Run_Words;

constexpr int WIDTH = 64, HEIGHT = 48;

// How many times `text` occurs in `log`.
int count_of(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// A pixel's luminance as an 8-bit sRGB level.
int level(const float* p) {
    const double l = std::clamp(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2], 0.0, 1.0);
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return int(std::lround(e * 255.0));
}

// How the image compares with the reference: the mean colour of the middle
// third and of the whole frame, and the pixels brighter than the
// reference's by more than 30 levels (a light shone where the sampling
// expects none shows as such speckles).
struct Comparison {
    Rgb middle, frame, middle_reference, frame_reference;
    int speckles = 0;
};
Comparison compare(const Linear_Image& a, const Linear_Image& reference) {
    Comparison c;
    c.middle = headless_render::mean_rgb(a, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3);
    c.frame = headless_render::mean_rgb(a, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT);
    c.middle_reference = headless_render::mean_rgb(reference, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3);
    c.frame_reference = headless_render::mean_rgb(reference, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) c.speckles += level(a.at(x, y)) > level(reference.at(x, y)) + 30 ? 1 : 0;
    return c;
}

// The two images show the same: means agree channel by channel within the
// noise of the samples taken, and no pixel stands out.
void expect_same_image(const Linear_Image& a, const Linear_Image& reference) {
    const Comparison c = compare(a, reference);
    const auto near = [](const char* where, Rgb x, Rgb y) {
        std::printf("    %s: %.4f %.4f %.4f against %.4f %.4f %.4f\n", where, x.r, x.g, x.b, y.r, y.g, y.b);
        const double pairs[3][2] = {{x.r, y.r}, {x.g, y.g}, {x.b, y.b}};
        for (const auto& p : pairs) EXPECT_NEAR(p[0], p[1], 0.05 * std::max(p[0], p[1]) + 0.005) << where;
    };
    near("middle", c.middle, c.middle_reference);
    near("frame", c.frame, c.frame_reference);
    std::printf("    speckles: %d\n", c.speckles);
    EXPECT_LE(c.speckles, 2);
}

// Renders `text` written as `name` + `extension` in `dir`, with what the run
// said in `words`.
bool render_text(const std::filesystem::path& dir, const std::string& name, const std::string& extension,
                 const std::string& text, int spp, Linear_Image* image, Run_Words* words = nullptr) {
    const std::string path = (dir / (name + extension)).string();
    std::ofstream(path) << text;
    return headless_render::render(path, WIDTH, HEIGHT, spp, image, words);
}

// ---------------------------------------------------------------------------
// Lights that give no light.

// The light kinds and values every road is tried with.
constexpr float NO_LIGHT_VALUES[] = {0.0f, -1.0f, -30.0f};
constexpr int LIGHT_SPP = 64;

// What the log says of a light of intensity `value` left out: a negative
// value is named, once; 0 (an exporter's light that is off) is not.
void expect_named(const std::string& log, float value) {
    char said[96];
    std::snprintf(said, sizeof said, "intensity %g: the light gives no light", double(value));
    EXPECT_EQ(count_of(log, said), value < 0 ? 1 : 0) << said << "\n" << log;
}

// A grey ball on a grey floor seen from 7 units away (USD, Y up), lit by
// `lights` (USD prims), the camera's exposure `exposure` stops.
std::string usd_stage(const std::string& lights, int exposure = 0) {
    return R"(#usda 1.0
(
    upAxis = "Y"
)
def Mesh "Floor"
{
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    point3f[] points = [(-6, -1, 6), (6, -1, 6), (6, -1, -6), (-6, -1, -6)]
    normal3f[] normals = [(0, 1, 0), (0, 1, 0), (0, 1, 0), (0, 1, 0)] (interpolation = "vertex")
    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)]
}
def Sphere "Ball"
{
    double radius = 1
    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)]
}
def Camera "Cam"
{
    float focusDistance = 7
    float exposure = )" + std::to_string(exposure) + R"(
    double3 xformOp:translate = (0, 0.5, 7)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)" + lights;
}

// The USD light of kind `kind` above the ball at `intensity`, its intensity
// a radiance or (with `normalize`) its power.
std::string usd_light(const std::string& kind, float intensity, bool normalize) {
    std::string type = kind, shape;
    if (kind == "SphereLight") shape = "    float inputs:radius = 0.3\n";
    if (kind == "RectLight") shape = "    float inputs:width = 1\n    float inputs:height = 1\n";
    if (kind == "DiskLight") shape = "    float inputs:radius = 0.5\n";
    if (kind == "CylinderLight") shape = "    float inputs:radius = 0.2\n    float inputs:length = 1\n";
    if (kind == "Spot") {
        type = "SphereLight";
        shape = "    float inputs:radius = 0.1\n    float inputs:shaping:cone:angle = 40\n";
    }
    char value[64];
    std::snprintf(value, sizeof value, "%g", double(intensity));
    return "def " + type + " \"Test\"\n{\n" + shape + "    float inputs:intensity = " + value +
           "\n    bool inputs:normalize = " + (normalize ? "1" : "0") +
           "\n    double3 xformOp:translate = (1.5, 3, 1)\n    float3 xformOp:rotateXYZ = (-90, 0, 0)\n"
           "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\"]\n}\n";
}

// The light the others stand beside: dim (its power about 0.01), seen
// through KEY_EXPOSURE stops, so that a light the light tree weighs at
// nothing is still drawn now and then.
const char* USD_KEY = R"(def SphereLight "Key"
{
    float inputs:radius = 0.5
    float inputs:intensity = 0.001
    double3 xformOp:translate = (-2, 4, 3)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)";
constexpr int KEY_EXPOSURE = 14;

// A USD sphere, rect, disk, cylinder or spot light at 0, -1 or -30, its
// intensity a radiance or its power, gives no light: alone the stage is
// unlit (the fallback lights stand in, said once), beside another light it
// changes nothing (it shone at power 1, and beside another light as sparse
// bright speckles).
TEST(LightValues, AUsdLightAtZeroOrBelowGivesNoLight) {
    const std::filesystem::path dir = lmk_test::fresh_dir("usd_lights_giving_none");
    Linear_Image unlit, keyed;
    Run_Words unlit_words;
    ASSERT_TRUE(render_text(dir, "unlit", ".usda", usd_stage(""), LIGHT_SPP, &unlit, &unlit_words));
    ASSERT_TRUE(render_text(dir, "keyed", ".usda", usd_stage(USD_KEY, KEY_EXPOSURE), LIGHT_SPP, &keyed));
    const std::string fallback_note = "fallback lights stand in";
    ASSERT_EQ(count_of(unlit_words.log, fallback_note), 1) << unlit_words.log;
    int n = 0;
    for (const char* kind : {"SphereLight", "RectLight", "DiskLight", "CylinderLight", "Spot"})
        for (float value : NO_LIGHT_VALUES)
            for (bool beside : {false, true}) {
                // Normalize on and off, by turns.
                const bool normalize = (n++ / 2) % 2 == 1;
                const std::string name = std::string(kind) + "_" + std::to_string(int(value)) +
                                         (normalize ? "_normalized" : "") + (beside ? "_beside" : "_alone");
                SCOPED_TRACE(name);
                std::printf("  %s\n", name.c_str());
                Linear_Image image;
                Run_Words words;
                const std::string lights = usd_light(kind, value, normalize) + (beside ? USD_KEY : "");
                ASSERT_TRUE(render_text(dir, name, ".usda", usd_stage(lights, beside ? KEY_EXPOSURE : 0), LIGHT_SPP,
                                        &image, &words));
                expect_same_image(image, beside ? keyed : unlit);
                expect_named(words.log, value);
                EXPECT_EQ(count_of(words.log, fallback_note), beside ? 0 : 1) << words.log;
            }
}

// A package (Z up) of a grey ball on a grey floor seen from 7 units away,
// lit by `lights`, the camera's exposure `exposure` stops.
lmk_pack::Package_Desc package(const std::vector<lmk_pack::Light_Desc>& lights, int exposure = 0) {
    lmk_pack::Package_Desc p;
    p.camera_exposure = float(exposure);
    lmk_pack::Camera_Desc camera;
    camera.position = {0, -7, 0.5f};
    camera.forward = {0, 1, 0};
    camera.up = {0, 0, 1};
    camera.right = {1, 0, 0};
    camera.focal_length = 50;
    p.cameras.push_back(camera);
    p.lights = lights;
    nodes::Pbr_Surface_Preset grey;
    grey.base_color[0] = grey.base_color[1] = grey.base_color[2] = 0.5f;
    lmk_pack::Geometry_Desc ball = lmk_pack::uv_sphere_geometry(1, 32, 16);
    lmk_pack::Geometry_Desc floor;
    floor.positions = {{-6, -6, -1}, {6, -6, -1}, {6, 6, -1}, {-6, 6, -1}};
    floor.normals.assign(4, {0, 0, 1});
    floor.uv_sets[0] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    floor.indices = {0, 1, 2, 0, 2, 3};
    uint32_t i = 0;
    for (lmk_pack::Geometry_Desc* g : {&ball, &floor}) {
        g->prototype_index = i;
        g->id = 100 + i;
        lmk_pack::geometry_compute_bounds(g);
        p.geometries.push_back(std::move(*g));
        lmk_pack::Instance_Desc instance;
        instance.id = 200 + i;
        instance.prototype_id = 100 + i;
        instance.prototype_index = i;
        instance.name = i == 0 ? "Ball" : "Floor";
        instance.material_index = 0;
        p.instances.push_back(instance);
        ++i;
    }
    p.materials.push_back({0, "Grey", 0, lmk_pack::pbr_material_graph(grey, {})});
    return p;
}

// The package light of file type `type` above the ball at `intensity`,
// shining down.
lmk_pack::Light_Desc package_light(uint16_t type, float intensity) {
    lmk_pack::Light_Desc l;
    l.id = 2;
    l.name = "Test";
    l.file_type = type;
    l.position = {1.5f, -1, 3};
    l.x_axis = {1, 0, 0};
    l.y_axis = {0, -1, 0};  // local Z (X x Y) points down
    l.size_a = type == 1 ? 0.3f : 1.0f;
    l.size_b = 1.0f;  // a rectangle's height, a spot's cone in radians
    l.intensity = intensity;
    return l;
}

lmk_pack::Light_Desc package_key() {
    lmk_pack::Light_Desc l;
    l.name = "Key";
    l.file_type = 1;
    l.position = {-2, -3, 4};
    l.size_a = 0.5f;
    l.intensity = 0.01f;  // dim, as the USD key
    return l;
}

bool render_package(const std::filesystem::path& dir, const std::string& name, const lmk_pack::Package_Desc& p,
                    int spp, Linear_Image* image, Run_Words* words = nullptr) {
    const std::string path = (dir / (name + ".lmk")).string();
    if (!lmk_pack::write_package_files(lmk_pack::build_package(p), path)) {
        ADD_FAILURE() << "could not write " << path;
        return false;
    }
    return headless_render::render(path, WIDTH, HEIGHT, spp, image, words);
}

// A package's point, rectangle, spot and disk light at 0, -1 or -30 gives no
// light, whatever its exposure (it shone at power 1, and beside another
// light as sparse bright speckles; the format's page said it stayed on).
TEST(LightValues, APackageLightAtZeroOrBelowGivesNoLight) {
    const std::filesystem::path dir = lmk_test::fresh_dir("package_lights_giving_none");
    Linear_Image unlit, keyed;
    ASSERT_TRUE(render_package(dir, "unlit", package({}), LIGHT_SPP, &unlit));
    ASSERT_TRUE(render_package(dir, "keyed", package({package_key()}, KEY_EXPOSURE), LIGHT_SPP, &keyed));
    const std::string fallback_note = "fallback lights stand in";
    int n = 0;
    for (auto [kind, type] : {std::pair{"point", 1}, {"rect", 2}, {"spot", 3}, {"disk", 4}})
        for (float value : NO_LIGHT_VALUES)
            for (bool beside : {false, true}) {
                lmk_pack::Light_Desc light = package_light(uint16_t(type), value);
                light.exposure = (n++ / 2) % 2 == 1 ? 4.0f : 0.0f;  // with and without exposure, by turns
                const std::string name = std::string(kind) + "_" + std::to_string(int(value)) +
                                         (light.exposure != 0 ? "_exposed" : "") + (beside ? "_beside" : "_alone");
                SCOPED_TRACE(name);
                std::printf("  %s\n", name.c_str());
                std::vector<lmk_pack::Light_Desc> lights = {light};
                if (beside) lights.push_back(package_key());
                Linear_Image image;
                Run_Words words;
                ASSERT_TRUE(render_package(dir, name, package(lights, beside ? KEY_EXPOSURE : 0), LIGHT_SPP, &image,
                                           &words));
                expect_same_image(image, beside ? keyed : unlit);
                expect_named(words.log, value);
                EXPECT_EQ(count_of(words.log, fallback_note), beside ? 0 : 1) << words.log;
            }
}

// A scene whose lights are all at 0 (finite and at infinity) is unlit: the
// fallback lights stand in, said once, as for a scene with no light (it was
// left near black).
TEST(LightValues, ASceneWhoseLightsAreAllAtZeroIsUnlit) {
    const std::filesystem::path dir = lmk_test::fresh_dir("scenes_lit_by_none");
    const std::string fallback_note = "fallback lights stand in";
    {
        SCOPED_TRACE("usd");
        std::printf("  usd\n");
        Linear_Image unlit, image;
        Run_Words words;
        ASSERT_TRUE(render_text(dir, "unlit", ".usda", usd_stage(""), LIGHT_SPP, &unlit));
        const std::string lights = usd_light("SphereLight", 0, false) + usd_light("RectLight", 0, true) +
                                   R"(def DomeLight "Dome" { float inputs:intensity = 0 }
def DistantLight "Sun" { float inputs:intensity = 0 }
)";
        // The four prims need their own names.
        std::string named = lights;
        for (const char* name : {"A", "B"}) named.replace(named.find("\"Test\""), 6, std::string("\"") + name + "\"");
        ASSERT_TRUE(render_text(dir, "all_at_zero", ".usda", usd_stage(named), LIGHT_SPP, &image, &words));
        expect_same_image(image, unlit);
        EXPECT_EQ(count_of(words.log, fallback_note), 1) << words.log;
    }
    {
        SCOPED_TRACE("package");
        std::printf("  package\n");
        Linear_Image unlit, image;
        Run_Words words;
        ASSERT_TRUE(render_package(dir, "unlit", package({}), LIGHT_SPP, &unlit));
        std::vector<lmk_pack::Light_Desc> lights;
        for (uint16_t type : {0, 1, 2, 6}) {
            lights.push_back(package_light(type, 0));
            lights.back().id = 10 + type;
            lights.back().name = "Light_" + std::to_string(type);
        }
        ASSERT_TRUE(render_package(dir, "all_at_zero", package(lights), LIGHT_SPP, &image, &words));
        expect_same_image(image, unlit);
        EXPECT_EQ(count_of(words.log, fallback_note), 1) << words.log;
    }
}

// ---------------------------------------------------------------------------
// A UsdUVTexture's scale and bias.

constexpr int TEXTURE_SPP = 16;

// A ball of radius 1 under a white dome whose preview surface takes `input`
// (of USD type `type`) from the output `output` of a UsdUVTexture reading
// `file` (raw) with `extra` authored on it; or, when `value` is given, the
// same ball with `input` set to `value` and no texture.
//
// (An opacity read from a texture renders apart from the same constant
// opacity; the opacity's references are the texture's own fallback at the
// value, without scale or bias.)
std::string textured_ball(const std::string& type, const std::string& input, const std::string& output,
                          const std::string& file, const std::string& extra, const std::string& value = "") {
    return texture_documents::usda_textured_ball(type, input, output, file,
                                                 "        token inputs:sourceColorSpace = \"raw\"\n" + extra, value);
}

// A case of a UsdUVTexture's output: the texture it reads ("texel": the
// one-texel image; "fallback": a missing file with a fallback of (0.2, 0.4,
// 0.6, 0.8); "": a missing file without one), its scale and bias (none when
// empty) and the value the format gives the input it feeds.
struct Texture_Case {
    const char* name;
    const char* output;
    const char* file;
    const char* scale;
    const char* bias;
    const char* value;
};

// Renders each case against the same ball with its value (rgb feeds the
// colour, set to the value; r, g, b and a feed the opacity, whose reference
// is the texture's own fallback at the value without scale or bias).
void expect_texture_cases(const std::string& folder, std::span<const Texture_Case> cases) {
    const std::filesystem::path dir = lmk_test::fresh_dir(folder);
    // One texel of (0.4, 0.6, 0.2, 0.8), stored raw (102, 153, 51, 204 of 255).
    const std::vector<uint8_t> texel = {102, 153, 51, 204};
    ASSERT_TRUE(image::write_png_rgba((dir / "texel.png").string(), 1, 1, texel));
    const char* missing = "./no_such_image.png";
    const char* fallback = "        float4 inputs:fallback = (0.2, 0.4, 0.6, 0.8)\n";
    std::map<std::string, Linear_Image> references;
    for (const Texture_Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        const bool colour = std::string(c.output) == "rgb";
        const std::string type = colour ? "color3f" : "float", input = colour ? "diffuseColor" : "opacity";
        const bool read = std::string(c.file) == "texel";
        std::string extra = std::string(c.file) == "fallback" ? fallback : "";
        if (*c.scale) extra += std::string("        float4 inputs:scale = ") + c.scale + "\n";
        if (*c.bias) extra += std::string("        float4 inputs:bias = ") + c.bias + "\n";
        Linear_Image image;
        Run_Words words;
        ASSERT_TRUE(render_text(dir, c.name, ".usda",
                                textured_ball(type, input, c.output, read ? "./texel.png" : missing, extra),
                                TEXTURE_SPP, &image, &words));
        const std::string reference =
            colour ? textured_ball(type, input, "", "", "", c.value)
                   : textured_ball(type, input, c.output, missing,
                                   std::string("        float4 inputs:fallback = (") + c.value + ", " + c.value +
                                       ", " + c.value + ", " + c.value + ")\n");
        auto found = references.find(reference);
        if (found == references.end()) {
            Linear_Image expected;
            ASSERT_TRUE(render_text(dir, std::string(c.name) + "_reference", ".usda", reference, TEXTURE_SPP,
                                    &expected));
            found = references.emplace(reference, std::move(expected)).first;
        }
        expect_same_image(image, found->second);
        if (!read) EXPECT_NE(words.log.find("no_such_image.png"), std::string::npos) << words.log;
    }
}

// A UsdUVTexture's rgb gives value x scale + bias, channel by channel, for a
// texel read and for the fallback of a file that cannot be read (the bias
// was dropped: a missing file biased to green rendered black).
TEST(TextureValues, AUsdTexturesColourIsScaledAndBiased) {
    const Texture_Case cases[] = {
        // 0.4, 0.6, 0.2 read, 0.2, 0.4, 0.6 (or 0, 0, 0 without a fallback) missing.
        {"rgb_read_bias", "rgb", "texel", "", "(0.2, 0, 0, 0)", "(0.6, 0.6, 0.2)"},
        {"rgb_read_scale_bias", "rgb", "texel", "(1, 0.5, 2, 1)", "(0.2, 0, 0.1, 0)", "(0.6, 0.3, 0.5)"},
        {"rgb_missing_bias", "rgb", "", "", "(0, 0.5, 0, 0)", "(0, 0.5, 0)"},
        {"rgb_missing_fallback_scale_bias", "rgb", "fallback", "(2, 1, 0.5, 1)", "(0, 0.1, 0, 0)",
         "(0.4, 0.5, 0.3)"},
    };
    expect_texture_cases("usd_texture_colour_scale_bias", cases);
}

// Its r, g, b and a do the same with their own channel (the alpha took
// neither scale nor bias).
TEST(TextureValues, AUsdTexturesChannelsAreScaledAndBiased) {
    const Texture_Case cases[] = {
        {"r_read", "r", "texel", "(0.5, 1, 1, 1)", "(0.1, 0, 0, 0)", "0.3"},
        {"g_read", "g", "texel", "(1, 0.5, 1, 1)", "(0, 0.2, 0, 0)", "0.5"},
        {"b_read", "b", "texel", "(1, 1, 2, 1)", "(0, 0, 0.1, 0)", "0.5"},
        {"a_read", "a", "texel", "(1, 1, 1, 0.5)", "(0, 0, 0, -0.1)", "0.3"},
        {"r_missing", "r", "fallback", "(2, 1, 1, 1)", "(0.1, 0, 0, 0)", "0.5"},
        {"g_missing", "g", "fallback", "", "(0, 0.25, 0, 0)", "0.65"},
        {"b_missing", "b", "fallback", "(1, 1, 0.5, 1)", "", "0.3"},
        {"a_missing", "a", "fallback", "(1, 1, 1, 0.5)", "(0, 0, 0, 0.1)", "0.5"},
        {"a_missing_no_fallback", "a", "", "(1, 1, 1, 0.5)", "(0, 0, 0, -0.2)", "0.3"},
    };
    expect_texture_cases("usd_texture_channel_scale_bias", cases);
}

}  // namespace
