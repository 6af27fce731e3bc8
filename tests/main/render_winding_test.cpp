// A floor written without normals renders the same whichever way its
// triangles are wound, through the program's headless run on USD stages and
// scene packages written here: under every kind of light (point, sphere,
// rectangle, disk, spot, sun, dome or environment, emissive geometry), grey
// and glossy, one- and two-sided, with a normal map, and on USD with the
// winding given by `orientation = "leftHanded"`. An opaque surface has no
// inside: both sides are shaded alike.

#include <gtest/gtest.h>

#include <array>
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
#include "support/test_sandbox.h"

namespace {

using headless_render::Linear_Image;

constexpr int WIDTH = 64, HEIGHT = 48;

double luminance(const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// The mean luminance of the floor (the lower half of the frame, which it
// fills) and the standard error of that mean, judged from the differences of
// horizontally neighbouring pixels (whose expected values are all but equal
// on the floor; what the picture itself varies only adds to the estimate).
struct Floor_Reading {
    double mean = 0;
    double error = 0;
};
Floor_Reading read_floor(const Linear_Image& img) {
    Floor_Reading r;
    double squares = 0;
    int n = 0, pairs = 0;
    for (int y = HEIGHT / 2; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x, ++n) {
            const double l = luminance(img.at(x, y));
            r.mean += l;
            if (x % 2 == 1) {
                const double d = l - luminance(img.at(x - 1, y));
                squares += d * d, ++pairs;
            }
        }
    r.mean /= n;
    r.error = std::sqrt(squares / (2.0 * pairs) / n);
    return r;
}

// A 4 x 4 PNG of one colour.
bool write_png(const std::string& path, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba(4 * 4 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = 255;
    return image::write_png_rgba(path, 4, 4, rgba);
}

// A tangent-space normal map tilting the normal a good way along +v (and a
// little along +u): a bitangent turned with the winding tilts it the other
// way, towards or away from the light.
constexpr uint8_t TILT[3] = {140, 170, 235};

// What the floor is made of.
struct Floor {
    const char* name;
    float roughness;
    bool two_sided;   // USD doubleSided; a thin-walled surface on packages
    bool normal_map;  // tilted by the map TILT
    bool normals;     // normals written (up), so that only the texture coordinates' turn follows the winding
};
constexpr Floor FLOORS[] = {
    {"grey", 0.5f, false, false, false},
    {"glossy", 0.15f, false, false, false},
    {"glossy two-sided", 0.15f, true, false, false},
    {"normal-mapped", 0.3f, false, true, false},
    {"normal-mapped, normals written", 0.3f, false, true, true},
};

// One light of each kind, on each road.
struct Light_Case {
    const char* name;
    std::string usd;               // the prims, above the floor (y up)
    lmk_pack::Light_Desc package;  // the light above the floor (z up); an emissive panel when `panel`
    bool panel;
    int spp;  // enough for a standard error well under 1 % of the floor's mean
};

// A light's placement on the USD stage: at (0, 2.5, 0.5), turned to face down.
const char* const USD_ABOVE =
    "    double3 xformOp:translate = (0, 2.5, 0.5)\n"
    "    float3 xformOp:rotateXYZ = (-90, 0, 0)\n"
    "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\"]\n";

lmk_pack::Light_Desc package_light(uint16_t type, float intensity, float size_a = 0, float size_b = 0) {
    lmk_pack::Light_Desc l;
    l.file_type = type;
    l.position = {0, -0.5f, 2.5f};
    l.x_axis = {1, 0, 0};
    l.y_axis = {0, -1, 0};  // z = x * y points down
    l.size_a = size_a;
    l.size_b = size_b;
    l.intensity = intensity;
    return l;
}

std::vector<Light_Case> light_cases() {
    lmk_pack::Light_Desc sun = package_light(0, 3, 0.01f);
    sun.position = {0.3f, 0.5f, 0.8f};  // towards the sun: behind the floor, so that its glint faces the camera
    lmk_pack::Light_Desc environment = package_light(6, 1);
    return {
        {"point", std::string("def SphereLight \"L\" {\n    float inputs:intensity = 40\n    float inputs:radius = 0\n") +
                      USD_ABOVE + "}\n",
         package_light(1, 300), false, 16},
        {"sphere", std::string("def SphereLight \"L\" {\n    float inputs:intensity = 40\n    float inputs:radius = 0.3\n") +
                       USD_ABOVE + "}\n",
         package_light(1, 300, 0.3f), false, 32},
        {"rect", std::string("def RectLight \"L\" {\n    float inputs:intensity = 40\n    float inputs:width = 1\n"
                             "    float inputs:height = 1\n") +
                     USD_ABOVE + "}\n",
         package_light(2, 300, 1, 1), false, 32},
        {"disk", std::string("def DiskLight \"L\" {\n    float inputs:intensity = 40\n    float inputs:radius = 0.5\n") +
                     USD_ABOVE + "}\n",
         package_light(4, 300, 1, 1), false, 32},
        {"spot", std::string("def SphereLight \"L\" (\n    prepend apiSchemas = [\"ShapingAPI\"]\n) {\n"
                             "    float inputs:intensity = 40\n    float inputs:radius = 0\n"
                             "    float inputs:shaping:cone:angle = 70\n") +
                     USD_ABOVE + "}\n",
         package_light(3, 300, 0, 2.4f), false, 16},
        {"sun", "def DistantLight \"L\" {\n    float inputs:intensity = 3\n    float inputs:angle = 0.5\n"
                "    bool inputs:normalize = 1\n"
                "    float3 xformOp:rotateXYZ = (-50, 20, 0)\n    uniform token[] xformOpOrder = [\"xformOp:rotateXYZ\"]\n}\n",
         sun, false, 32},
        {"dome", "def DomeLight \"L\" {\n    float inputs:intensity = 1\n}\n", environment, false, 64},
        {"emissive panel",
         "def Mesh \"Panel\" {\n    int[] faceVertexCounts = [4]\n    int[] faceVertexIndices = [0, 3, 2, 1]\n"
         "    point3f[] points = [(-1, 2.5, -0.5), (-1, 2.5, 1.5), (1, 2.5, 1.5), (1, 2.5, -0.5)]\n"
         "    rel material:binding = </Glow>\n}\n"
         "def Material \"Glow\" {\n    token outputs:surface.connect = </Glow/S.outputs:surface>\n"
         "    def Shader \"S\" {\n        uniform token info:id = \"UsdPreviewSurface\"\n"
         "        color3f inputs:diffuseColor = (0, 0, 0)\n        color3f inputs:emissiveColor = (4, 4, 4)\n"
         "        token outputs:surface\n    }\n}\n",
         {}, true, 128},
    };
}

// ---------------------------------------------------------------------------
// USD.

// How the floor's four corners are written: counter-clockwise seen from
// above (its flat normal up), clockwise, or counter-clockwise under a
// left-handed orientation (which makes the normal point down).
enum class Winding { Counter_Clockwise, Clockwise, Left_Handed };

std::string usd_stage(const Floor& floor, const Light_Case& light, Winding winding) {
    std::string s = "#usda 1.0\n(\n    upAxis = \"Y\"\n    metersPerUnit = 1\n)\n";
    s += "def Camera \"Cam\" {\n    float focalLength = 35\n    float focusDistance = 4\n"
         "    double3 xformOp:translate = (0, 1.6, 3.2)\n    float3 xformOp:rotateXYZ = (-30, 0, 0)\n"
         "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\"]\n}\n";
    s += "def Mesh \"Floor\" {\n    int[] faceVertexCounts = [4]\n";
    s += winding == Winding::Clockwise ? "    int[] faceVertexIndices = [0, 3, 2, 1]\n"
                                       : "    int[] faceVertexIndices = [0, 1, 2, 3]\n";
    if (winding == Winding::Left_Handed) s += "    uniform token orientation = \"leftHanded\"\n";
    if (floor.two_sided) s += "    uniform bool doubleSided = 1\n";
    if (floor.normals)
        s += "    normal3f[] normals = [(0, 1, 0), (0, 1, 0), (0, 1, 0), (0, 1, 0)] (\n        interpolation = \"vertex\"\n    )\n";
    s += "    point3f[] points = [(-6, 0, -6), (-6, 0, 6), (6, 0, 6), (6, 0, -6)]\n"
         "    texCoord2f[] primvars:st = [(0, 6), (0, 0), (6, 0), (6, 6)] (\n        interpolation = \"vertex\"\n    )\n"
         "    rel material:binding = </Ground>\n}\n";
    s += "def Material \"Ground\" {\n    token outputs:surface.connect = </Ground/S.outputs:surface>\n"
         "    def Shader \"S\" {\n        uniform token info:id = \"UsdPreviewSurface\"\n"
         "        color3f inputs:diffuseColor = (0.5, 0.5, 0.5)\n        float inputs:roughness = " +
         std::to_string(floor.roughness) + "\n";
    if (floor.normal_map)
        s += "        normal3f inputs:normal.connect = </Ground/Tilt.outputs:rgb>\n        token outputs:surface\n    }\n"
             "    def Shader \"Tilt\" {\n        uniform token info:id = \"UsdUVTexture\"\n"
             "        asset inputs:file = @./tilt.png@\n        float4 inputs:scale = (2, 2, 2, 1)\n"
             "        float4 inputs:bias = (-1, -1, -1, 0)\n        float3 outputs:rgb\n    }\n}\n";
    else
        s += "        token outputs:surface\n    }\n}\n";
    return s + light.usd;
}

// ---------------------------------------------------------------------------
// Packages.

// The floor, 12 x 12 in z = 0, its corners counter-clockwise seen from above
// (its flat normal up) or clockwise; texture coordinates, and normals (up)
// only when `normals`.
lmk_pack::Geometry_Desc package_floor(bool clockwise, bool normals) {
    lmk_pack::Geometry_Desc g;
    g.id = 100;
    g.name = "Floor";
    g.positions = {{-6, -6, 0}, {6, -6, 0}, {6, 6, 0}, {-6, 6, 0}};
    g.uv_sets[0] = {{0, 0}, {6, 0}, {6, 6}, {0, 6}};
    if (normals) g.normals.assign(4, {0, 0, 1});
    g.indices = clockwise ? std::vector<uint32_t>{0, 3, 2, 0, 2, 1} : std::vector<uint32_t>{0, 1, 2, 0, 2, 3};
    lmk_pack::geometry_compute_bounds(&g);
    return g;
}

lmk_pack::Package_Desc package_scene(const Floor& floor, const Light_Case& light, bool clockwise) {
    lmk_pack::Package_Desc p;
    lmk_pack::Camera_Desc camera;
    camera.position = {0, -3.2f, 1.6f};
    camera.forward = {0, 0.8660254f, -0.5f};
    camera.up = {0, 0.5f, 0.8660254f};
    camera.right = {1, 0, 0};
    camera.focal_length = 35;
    camera.focus_distance = 4;
    p.cameras.push_back(camera);

    nodes::Pbr_Surface_Preset ground;
    ground.base_color[0] = ground.base_color[1] = ground.base_color[2] = 0.5f;
    ground.roughness = floor.roughness;
    ground.thin_walled = floor.two_sided;
    if (floor.normal_map) {
        ground.normal_texture = 0;
        p.textures.push_back(lmk_pack::Texture_Desc{.usage = 0, .kind = 1, .path = "tilt.png"});
    }
    p.geometries.push_back(package_floor(clockwise, floor.normals));
    p.materials.push_back({0, "Ground", 0, lmk_pack::pbr_material_graph(ground, {})});
    p.instances.push_back({.id = 200, .prototype_id = 100, .name = "Floor", .material_index = 0});

    if (!light.panel) {
        p.lights.push_back(light.package);
        return p;
    }
    // A 2 x 2 glowing panel at z = 2.5 facing down (its normals written).
    lmk_pack::Geometry_Desc panel;
    panel.id = 101;
    panel.prototype_index = 1;
    panel.name = "Panel";
    panel.positions = {{-1, -1.5f, 2.5f}, {1, -1.5f, 2.5f}, {1, 0.5f, 2.5f}, {-1, 0.5f, 2.5f}};
    panel.normals.assign(4, {0, 0, -1});
    panel.indices = {0, 2, 1, 0, 3, 2};
    lmk_pack::geometry_compute_bounds(&panel);
    p.geometries.push_back(std::move(panel));
    nodes::Pbr_Surface_Preset glow;
    glow.base_color[0] = glow.base_color[1] = glow.base_color[2] = 0;
    glow.emission_color[0] = glow.emission_color[1] = glow.emission_color[2] = 1;
    glow.emission_luminance = 4;
    p.materials.push_back({1, "Glow", 0, lmk_pack::pbr_material_graph(glow, {})});
    p.instances.push_back({.id = 201, .prototype_id = 101, .name = "Panel", .prototype_index = 1, .material_index = 1});
    return p;
}

// ---------------------------------------------------------------------------

// The floor written one way against the floor written the other: the same
// light, within the noise, and a noise small enough for that to mean
// something.
void expect_same_floor(const Linear_Image& reference, const Linear_Image& other, const std::string& what) {
    const Floor_Reading a = read_floor(reference), b = read_floor(other);
    const double ratio = b.mean / a.mean;
    const double noise = std::sqrt(a.error * a.error / (a.mean * a.mean) + b.error * b.error / (b.mean * b.mean));
    std::printf("  %-44s %8.4f %8.4f  ratio %.4f  noise %.2f %%\n", what.c_str(), a.mean, b.mean, ratio,
                100.0 * noise);
    EXPECT_GT(a.mean, 0.02) << what << ": the light reaches the floor";
    EXPECT_LT(noise, 0.02) << what;
    EXPECT_NEAR(ratio, 1.0, std::fmax(3.0 * noise, 0.01)) << what;
}

// Each kind of light, on each road.
class RenderWinding : public testing::TestWithParam<size_t> {
protected:
    // Calls `compare` for every floor with the light of this case, a stem
    // for its files in a fresh folder (which holds the normal map) and the
    // case's name.
    void each_floor(const char* road,
                    const std::function<void(const Floor&, const Light_Case&, const std::string&, const std::string&)>&
                        compare) const {
        const Light_Case light = light_cases()[GetParam()];
        const std::filesystem::path dir = lmk_test::fresh_dir(road);
        ASSERT_TRUE(write_png((dir / "tilt.png").string(), TILT[0], TILT[1], TILT[2]));
        std::printf("  %-44s %8s %8s\n", road, "ccw", "other");
        int n = 0;
        for (const Floor& floor : FLOORS) {
            const std::string name = std::string(light.name) + ", " + floor.name;
            SCOPED_TRACE(name);
            compare(floor, light, (dir / ("floor" + std::to_string(n++))).string(), name);
            if (HasFatalFailure()) return;
        }
    }
};

// On USD: a floor whose quad is written clockwise, or counter-clockwise with
// orientation = "leftHanded" (both turn its flat normal down), renders as the
// counter-clockwise one. (An opaque floor seen from the back of its flat
// normal took the Fresnel of light leaving glass: a dome gave the clockwise
// floor 2.2 times the light when grey and 2.8 times when glossy; a normal
// map's bitangent turned over with the winding.)
TEST_P(RenderWinding, AUsdFloorWithoutNormalsRendersTheSameWoundEitherWay) {
    each_floor("usd", [](const Floor& floor, const Light_Case& light, const std::string& stem, const std::string& name) {
        const struct {
            Winding winding;
            const char* suffix;
        } others[] = {{Winding::Clockwise, "clockwise"}, {Winding::Left_Handed, "leftHanded"}};
        std::ofstream(stem + "_ccw.usda") << usd_stage(floor, light, Winding::Counter_Clockwise);
        Linear_Image ccw;
        ASSERT_TRUE(headless_render::render(stem + "_ccw.usda", WIDTH, HEIGHT, light.spp, &ccw));
        for (const auto& other : others) {
            // The left-handed floor only where the clockwise one differs in its material alone.
            if (other.winding == Winding::Left_Handed && (floor.normal_map || floor.two_sided)) continue;
            const std::string file = stem + "_" + other.suffix + ".usda";
            std::ofstream(file) << usd_stage(floor, light, other.winding);
            Linear_Image image;
            ASSERT_TRUE(headless_render::render(file, WIDTH, HEIGHT, light.spp, &image));
            expect_same_floor(ccw, image, name + ", " + other.suffix);
        }
    });
}

// On packages: a floor whose triangles are written clockwise renders as the
// counter-clockwise one. (A sun gave the clockwise grey floor 3.9 times the
// light, a rectangle light 8 % more; a normal map turned over with the
// winding even with normals written.)
TEST_P(RenderWinding, APackageFloorWithoutNormalsRendersTheSameWoundEitherWay) {
    each_floor("package", [](const Floor& floor, const Light_Case& light, const std::string& stem,
                             const std::string& name) {
        Linear_Image ccw, cw;
        for (const bool clockwise : {false, true}) {
            const std::string folder = stem + (clockwise ? "_cw.lmk" : "_ccw.lmk");
            ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(package_scene(floor, light, clockwise)),
                                                      folder));
            std::filesystem::copy_file(std::filesystem::path(stem).parent_path() / "tilt.png", folder + "/tilt.png");
            ASSERT_TRUE(headless_render::render(folder, WIDTH, HEIGHT, light.spp, clockwise ? &cw : &ccw));
        }
        expect_same_floor(ccw, cw, name);
    });
}

INSTANTIATE_TEST_SUITE_P(EachLight, RenderWinding, testing::Range(size_t(0), light_cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name = light_cases()[info.param].name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

}  // namespace
