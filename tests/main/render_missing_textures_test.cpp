// What the program shows where a texture file cannot be read, through its
// headless run: what the scene's own format says stands in. A UsdUVTexture
// gives its `inputs:fallback` ((0, 0, 0, 1) when not authored), a MaterialX
// image its `default` (0 when not given), a scene package's image leaves the
// input it feeds at its own value, and a dome or environment light shines its
// plain colour. Each is compared with the same scene written with that value
// in place of the texture, and the log (and, for a package, the notice over
// the viewport) says what stands in, naming the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "headless_render.h"
#include "texture_documents.h"
#include "lmk_pack/pack_writer.h"
#include "support/test_sandbox.h"

namespace {

using headless_render::Linear_Image;
using headless_render::Rgb;
using headless_render::Run_Words;

constexpr int WIDTH = 64, HEIGHT = 48, SPP = 16;

// The two images show the same: the mean colour of the middle third (the
// subject) and of the whole frame agree channel by channel within the noise
// of a few dozen samples.
void expect_same_image(const Linear_Image& a, const Linear_Image& reference) {
    const auto compare = [](const char* where, Rgb x, Rgb y) {
        std::printf("    %s: %.3f %.3f %.3f against %.3f %.3f %.3f\n", where, x.r, x.g, x.b, y.r, y.g, y.b);
        const double pairs[3][2] = {{x.r, y.r}, {x.g, y.g}, {x.b, y.b}};
        for (const auto& p : pairs) EXPECT_NEAR(p[0], p[1], 0.05 * std::max(p[0], p[1]) + 0.01) << where;
    };
    compare("middle", headless_render::mean_rgb(a, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3),
            headless_render::mean_rgb(reference, WIDTH / 2, HEIGHT / 2, WIDTH / 3, HEIGHT / 3));
    compare("frame", headless_render::mean_rgb(a, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT),
            headless_render::mean_rgb(reference, WIDTH / 2, HEIGHT / 2, WIDTH, HEIGHT));
}

// Renders the scene text `with` (whose texture file is missing) and
// `reference` as files of `extension` in `dir`; expects the same image and a
// log line naming the missing file with `said`. A reference that several
// cases share is rendered once.
void expect_as_reference(const std::filesystem::path& dir, const std::string& name, const std::string& extension,
                         const std::string& with, const std::string& reference, const std::string& said) {
    static std::map<std::string, Linear_Image> references;
    const std::string a = (dir / (name + extension)).string(), b = (dir / (name + "_reference" + extension)).string();
    std::ofstream(a) << with;
    Linear_Image image;
    Run_Words words;
    ASSERT_TRUE(headless_render::render(a, WIDTH, HEIGHT, SPP, &image, &words));
    auto found = references.find(reference);
    if (found == references.end()) {
        std::ofstream(b) << reference;
        Linear_Image expected;
        ASSERT_TRUE(headless_render::render(b, WIDTH, HEIGHT, SPP, &expected));
        found = references.emplace(reference, std::move(expected)).first;
    }
    expect_same_image(image, found->second);
    EXPECT_NE(words.log.find(said), std::string::npos) << said << "\n" << words.log;
}

// ---------------------------------------------------------------------------
// USD.

// A ball of radius 1 under a white dome, seen from 6 units away, whose
// preview surface takes `input` (of USD type `type`) from the output `output`
// of a UsdUVTexture reading a file that does not exist, with `fallback` as
// its authored fallback (none when empty); or, when `value` is given, the
// same ball with `input` set to `value` and no texture.
std::string usd_ball(const std::string& type, const std::string& input, const std::string& output,
                     const std::string& fallback, const std::string& value = "") {
    return texture_documents::usda_textured_ball(
        type, input, output, "./no_such_image.png",
        fallback.empty() ? std::string() : "        float4 inputs:fallback = " + fallback + "\n", value);
}

// A UsdUVTexture whose file cannot be read gives its authored fallback, or
// USD's own (0, 0, 0, 1) without one, on the colour, the emission and the
// opacity it feeds (it used to read opaque white: a white ball, a glowing
// one, an opaque one).
TEST(MissingTextures, AUsdTextureThatCannotBeReadGivesItsFallback) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_usd_textures");
    const struct {
        const char* name;
        const char* type;
        const char* input;
        const char* output;
        const char* fallback;  // authored on the texture; empty: none
        const char* value;     // what the reference sets the input to
    } cases[] = {
        {"colour_fallback_red", "color3f", "diffuseColor", "rgb", "(1, 0, 0, 1)", "(1, 0, 0)"},
        {"colour_no_fallback", "color3f", "diffuseColor", "rgb", "", "(0, 0, 0)"},
        {"emission_fallback_black", "color3f", "emissiveColor", "rgb", "(0, 0, 0, 1)", "(0, 0, 0)"},
        {"emission_no_fallback", "color3f", "emissiveColor", "rgb", "", "(0, 0, 0)"},
        {"emission_fallback_green", "color3f", "emissiveColor", "rgb", "(0, 1, 0, 1)", "(0, 1, 0)"},
        {"opacity_no_fallback", "float", "opacity", "a", "", "1"},
        {"opacity_fallback_clear", "float", "opacity", "a", "(1, 1, 1, 0)", "0"},
        {"opacity_from_red_no_fallback", "float", "opacity", "r", "", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        const std::string fallback = *c.fallback ? c.fallback : "(0, 0, 0, 1)";
        expect_as_reference(dir, c.name, ".usda", usd_ball(c.type, c.input, c.output, c.fallback),
                            usd_ball(c.type, c.input, c.output, "", c.value),
                            "could not be loaded from " + (dir / "no_such_image.png").string() +
                                ": it does not exist; its fallback " + fallback + " stands in\n");
    }
}

// ---------------------------------------------------------------------------
// MaterialX.

// A MaterialX document whose surface takes its base colour from an image of
// `type` reading a file that does not exist, with `default` as the image's
// default (none when empty); or, when `value` is given, the base colour set
// to `value` and no image.
std::string materialx(const std::string& type, const std::string& default_value, const std::string& value = "") {
    std::string s = "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n";
    if (value.empty()) {
        s += "  <image name=\"colour_map\" type=\"" + type +
             "\"><input name=\"file\" type=\"filename\" value=\"no_such_image.png\"/>";
        if (!default_value.empty())
            s += "<input name=\"default\" type=\"" + type + "\" value=\"" + default_value + "\"/>";
        s += "</image>\n";
    }
    s += "  <open_pbr_surface name=\"S\" type=\"surfaceshader\">\n";
    s += value.empty() ? "    <input name=\"base_color\" type=\"color3\" nodename=\"colour_map\"/>\n"
                       : "    <input name=\"base_color\" type=\"color3\" value=\"" + value + "\"/>\n";
    return s + R"(  </open_pbr_surface>
  <surfacematerial name="M" type="material"><input name="surfaceshader" type="surfaceshader" nodename="S"/></surfacematerial>
</materialx>
)";
}

// A MaterialX image whose file cannot be read gives its `default`, or 0 in
// every channel without one (it used to read white).
TEST(MissingTextures, AMaterialXImageThatCannotBeReadGivesItsDefault) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_materialx_images");
    const struct {
        const char* name;
        const char* type;
        const char* default_value;
        const char* value;
        const char* stands_in;
    } cases[] = {
        {"colour_default_red", "color3", "1, 0, 0", "1, 0, 0", "(1, 0, 0)"},
        {"colour_no_default", "color3", "", "0, 0, 0", "(0, 0, 0)"},
        {"grey_default", "float", "0.25", "0.25, 0.25, 0.25", "(0.25, 0.25, 0.25)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        expect_as_reference(dir, c.name, ".mtlx", materialx(c.type, c.default_value), materialx(c.type, "", c.value),
                            "could not be loaded from " + (dir / "no_such_image.png").string() +
                                ": it does not exist; its fallback " + c.stands_in + " stands in\n");
    }
}

// ---------------------------------------------------------------------------
// Lights.

// A grey ball lit only by a coloured dome whose texture file is missing
// (none when `file` is empty).
std::string domed_ball(const std::string& file) {
    std::string s = R"(#usda 1.0
(
    upAxis = "Y"
)
def Sphere "Ball"
{
    double radius = 1
    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)]
}
def Camera "Cam"
{
    float focusDistance = 6
    double3 xformOp:translate = (0, 0, 6)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
def DomeLight "Dome"
{
    float inputs:intensity = 1
    color3f inputs:color = (1, 0.8, 0.6)
)";
    if (!file.empty()) s += "    asset inputs:texture:file = @" + file + "@\n";
    return s + "}\n";
}

// A dome whose texture cannot be read shines its plain colour, as an area
// light with a missing image does (it used to light nothing: a black image).
TEST(MissingTextures, ADomeWhoseTextureCannotBeReadShinesItsColour) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_dome_texture");
    expect_as_reference(dir, "dome", ".usda", domed_ball("./no_such_sky.exr"), domed_ball(""),
                        "could not be loaded from " + (dir / "no_such_sky.exr").string() +
                            ": it does not exist; the light shines its plain colour\n");
}

// ---------------------------------------------------------------------------
// Scene packages.

// A package holding a ball of `material` seen from 5 units away, lit only by
// an environment light of one colour whose image is `sky` (none when empty).
lmk_pack::Package_Desc package(const nodes::Pbr_Surface_Preset& material, const std::string& sky) {
    lmk_pack::Package_Desc p;
    lmk_pack::Camera_Desc camera;
    camera.position = {0, 0, 5};
    camera.forward = {0, 0, -1};
    camera.up = {0, 1, 0};
    camera.right = {1, 0, 0};
    camera.focal_length = 50;
    p.cameras.push_back(camera);
    lmk_pack::Light_Desc light;
    light.file_type = 6;  // environment
    light.color = {1, 0.8f, 0.6f};
    light.texture_path = sky;
    p.lights.push_back(light);
    lmk_pack::Geometry_Desc ball = lmk_pack::uv_sphere_geometry(1, 32, 16);
    ball.id = 100;
    lmk_pack::geometry_compute_bounds(&ball);
    p.geometries.push_back(std::move(ball));
    p.materials.push_back({0, "Ball", 0, lmk_pack::pbr_material_graph(material, {})});
    lmk_pack::Instance_Desc instance;
    instance.id = 200;
    instance.prototype_id = 100;
    instance.name = "Ball";
    instance.material_index = 0;
    p.instances.push_back(instance);
    return p;
}

// A package names what it gives: an environment light whose image is missing
// is said by the image's file (it was a made-up "EnvTexture_0") and shines
// its plain colour; an image of a material that is missing leaves the input
// it feeds at the value the package gives it (the format says nothing else).
TEST(MissingTextures, APackageWhoseTexturesAreMissingNamesTheirFilesAndKeepsItsOwnValues) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_package_textures");
    nodes::Pbr_Surface_Preset red;
    red.base_color[0] = 0.8f, red.base_color[1] = 0.05f, red.base_color[2] = 0.05f;
    nodes::Pbr_Surface_Preset red_textured = red;
    red_textured.base_color_texture = 0;
    nodes::Pbr_Surface_Preset lit = red;
    lit.emission_texture = 0;
    lit.emission_luminance = 4;
    // Roughness 0.5 and metalness 0 (the preset's own) behind a separate
    // colour node (they read as 0.8 and 0.8, that node's own default).
    nodes::Pbr_Surface_Preset packed = red;
    packed.metallic_roughness_texture = 0;
    const struct {
        const char* name;
        nodes::Pbr_Surface_Preset material;
        const char* sky;
        const char* notice;  // what the notice over the viewport says
    } cases[] = {
        {"environment", red, "no_such_sky.exr",
         "1 texture could not be loaded: no_such_sky.exr (it does not exist; the light shines its plain colour)"},
        {"base_colour", red_textured, "",
         "1 texture could not be loaded: no_such_map.png (it does not exist; the inputs it feeds keep their own "
         "values)"},
        {"emission", lit, "",
         "1 texture could not be loaded: no_such_map.png (it does not exist; the inputs it feeds keep their own "
         "values)"},
        {"packed_roughness_metalness", packed, "",
         "1 texture could not be loaded: no_such_map.png (it does not exist; its fallback (1, 0.5, 0) stands in)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        lmk_pack::Package_Desc with = package(c.material, c.sky);
        if (c.material.base_color_texture >= 0 || c.material.emission_texture >= 0 ||
            c.material.metallic_roughness_texture >= 0)
            with.textures.push_back(lmk_pack::Texture_Desc{.usage = 1, .kind = 1, .path = "no_such_map.png"});
        const std::string a = (dir / (std::string(c.name) + ".lmk")).string();
        const std::string b = (dir / (std::string(c.name) + "_reference.lmk")).string();
        ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(with), a));
        ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(package(red, "")), b));
        Linear_Image image, expected;
        Run_Words words;
        ASSERT_TRUE(headless_render::render(a, WIDTH, HEIGHT, SPP, &image, &words));
        ASSERT_TRUE(headless_render::render(b, WIDTH, HEIGHT, SPP, &expected));
        expect_same_image(image, expected);
        EXPECT_EQ(words.texture_notice, c.notice) << words.log;
    }
}

// A red ball under a white dome, of an OmniPBR material of roughness 0.3 and
// metalness 0 whose packed occlusion-roughness-metal image is `orm` (none
// when empty).
std::string omni_pbr_ball(const std::string& orm) {
    std::string s = texture_documents::usda_ball_under_dome() + R"(def Material "Mat"
{
    token outputs:mdl:surface.connect = </Mat/Surface.outputs:out>
    def Shader "Surface"
    {
        uniform asset info:mdl:sourceAsset = @OmniPBR.mdl@
        uniform token info:mdl:sourceAsset:subIdentifier = "OmniPBR"
        color3f inputs:diffuse_color_constant = (0.8, 0.05, 0.05)
        float inputs:reflection_roughness_constant = 0.3
        float inputs:metallic_constant = 0
)";
    if (!orm.empty()) s += "        asset inputs:ORM_texture = @" + orm + "@\n";
    return s + "        token outputs:out\n    }\n}\n";
}

// An OmniPBR material whose packed image cannot be read keeps its roughness
// and metalness constants, as its definition gives them (the image reads
// through a separate colour node, whose own 0.8 grey gave roughness 0.8 and
// metalness 0.8), and the log says what stands in.
TEST(MissingTextures, AnOmniPbrPackedImageThatCannotBeReadGivesItsConstants) {
    const std::filesystem::path dir = lmk_test::fresh_dir("missing_omni_pbr_orm");
    expect_as_reference(dir, "orm", ".usda", omni_pbr_ball("./no_such_orm.png"), omni_pbr_ball(""),
                        "could not be loaded from " + (dir / "no_such_orm.png").string() +
                            ": it does not exist; its fallback (1, 0.3, 0) stands in\n");
}

}  // namespace
