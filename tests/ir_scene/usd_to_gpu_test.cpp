// USD stage -> GPU scene: the walk (instances, shared references, point
// instancers, visibility, purposes), meshes and instances with their
// materials, lights, cameras, curves, the generated camera and fallback
// lights, the read time, determinism over thread counts, and the corpus.

#include "ir_scene/usd_to_gpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ir_scene/cpu/usd/schema_lux_internal.h"
#include "logging/logger.h"
#include "ir_scene/cpu/usd/stage_test_fixture.h"
#include "ir_scene/cpu/usd/test_usdz_builder.h"
#include "support/corpus.h"
#include "support/log_capture.h"
#include "support/address_space.h"
#include "support/unprivileged.h"

namespace {

using F3 = std::array<float, 3>;

std::array<float, 16> _matrix(const float4x4& m) {
    std::array<float, 16> out;
    std::memcpy(out.data(), &m, 64);
    return out;
}
F3 _column(const maths::Mat4& m, int c) { return {m.m[c][0], m.m[c][1], m.m[c][2]}; }
F3 _column4(const float4x4& m, int c) {
    const std::array<float, 16> a = _matrix(m);
    return {a[size_t(4 * c)], a[size_t(4 * c + 1)], a[size_t(4 * c + 2)]};
}

// Captures what the log prints (both streams) while it lives.
struct Log_Capture {
    Log_Capture() {
        logging::Log_Config config;
        config.options = 0;
        logging::set_config_for_tests(config);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    std::string take() {
        std::string text = testing::internal::GetCapturedStdout();
        text += testing::internal::GetCapturedStderr();
        logging::set_config_for_tests(logging::Log_Config{});
        return text;
    }
};

#define EXPECT_F3_NEAR(a, b, eps)            \
    do {                                     \
        const F3 _a = (a), _b = (b);         \
        for (int _i = 0; _i < 3; ++_i)       \
            EXPECT_NEAR(_a[_i], _b[_i], eps) << "component " << _i; \
    } while (0)

struct Bridge_Fixture : usd_test::Stage_Fixture {
    gpu_scene::Scene scene;
    std::string log;  // what the conversion logged

    void TearDown() override {
        gpu_scene::destroy_scene(&scene, nullptr);
        Stage_Fixture::TearDown();
    }
    // Writes `body` as main.usda (plus any extra layers written before), opens
    // it and converts it.
    void convert(const std::string& body, uint32_t threads = 8) {
        write("main.usda", body);
        ASSERT_TRUE(open("main.usda"));
        Log_Capture capture;
        usd::Bridge_Options options;
        options.max_threads = threads;
        usd::usd_convert_stage_to_gpu_scene(&stage, std::pmr::get_default_resource(), &scene, options);
        log = capture.take();
    }
    std::vector<std::string> instance_names() {
        std::vector<std::string> out;
        for (const auto& i : scene.instances) out.emplace_back(i.name);
        return out;
    }
    const gpu_scene::Instance* instance(std::string_view name) {
        for (const auto& i : scene.instances)
            if (i.name == name) return &i;
        return nullptr;
    }
    F3 instance_position(std::string_view name) {
        const gpu_scene::Instance* i = instance(name);
        return i ? _column(i->transform, 3) : F3{NAN, NAN, NAN};
    }
};

constexpr const char* CUBE_MESH = R"(
    point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
)";

std::string _mesh(const std::string& name, const std::string& extra = "") {
    return "def Mesh \"" + name + "\" {" + CUBE_MESH + extra + "}\n";
}

// ---------------------------------------------------------------------------
// What every converted scene has.

TEST_F(Bridge_Fixture, EmptyStageGetsDefaultMaterialFramingCameraAndFallbackLights) {
    convert("");
    EXPECT_TRUE(scene.meshes.empty());
    EXPECT_TRUE(scene.instances.empty());
    ASSERT_EQ(scene.materials.size(), 1u);
    EXPECT_EQ(scene.materials[0].name, "Default_Material");
    ASSERT_EQ(scene.material_functions.size(), 1u);
    EXPECT_EQ(scene.material_functions[0].name, "evaluate_material_0");
    EXPECT_EQ(scene.material_functions[0].entry, "evaluate_material_0");
    ASSERT_EQ(scene.cameras.size(), 1u);
    const gpu_scene::Camera& c = scene.cameras[0];
    EXPECT_EQ(c.name, "Default_Framing_Camera");
    // Extent 10 at the origin, seen from (0.7, 0.9, 0.8) x 16.
    EXPECT_F3_NEAR(_column(c.transform, 3), (F3{11.2f, 14.4f, 12.8f}), 1e-4f);
    EXPECT_NEAR(c.focus_distance, 16.0f, 1e-5f);
    EXPECT_NEAR(c.near_clip, 0.1f, 1e-6f);
    EXPECT_NEAR(c.far_clip, 1000.0f, 1e-3f);
    // A key and a fill at infinity, giving a surface that faces them an
    // irradiance of 2.3 and 0.8, with soft shadows (disks of 0.35 and 0.7
    // radians), and a surround of radiance 0.15 under them; none of them is
    // seen by camera rays.
    EXPECT_TRUE(scene.lights.empty());
    ASSERT_EQ(scene.infinite_lights.size(), 3u);
    EXPECT_TRUE(scene.fallback_lights);
    const struct {
        InfiniteLightType type;
        float intensity, disk;
    } expected[3] = {{InfiniteLightType::Distant_Sun, 2.3f, 0.35f},
                     {InfiniteLightType::Distant_Sun, 0.8f, 0.7f},
                     {InfiniteLightType::Solid_Ambient, 0.15f, 0.0f}};
    for (int k = 0; k < 3; ++k) {
        const Infinite_Light& l = scene.infinite_lights[size_t(k)];
        EXPECT_EQ(l.type, expected[k].type) << k;
        EXPECT_FLOAT_EQ(l.intensity, expected[k].intensity) << k;
        EXPECT_FLOAT_EQ(l.angular_diameter, expected[k].disk) << k;
        EXPECT_FLOAT_EQ(l.exposure, 0.0f);
        EXPECT_EQ(l.texture_index, -1);
        EXPECT_EQ(l.flags, INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA) << k;
    }
    EXPECT_EQ(scene.active_camera, 0u);
}

TEST_F(Bridge_Fixture, FallbackLightsLightTheSideTheCameraSeesAtEveryScale) {
    // A box of edge s at the origin, seen by the framing camera. At every
    // scale the key and the fill shine on the camera's side of the box.
    // (Aiming a small scene's lights 250 units down the view would light it
    // from behind.)
    for (float s : {0.05f, 2.0f, 6.0f, 40.0f, 3000.0f}) {
        SCOPED_TRACE(s);
        const float h = s / 2;
        char points[256];
        std::snprintf(points, sizeof points, "(%g,%g,%g), (%g,%g,%g), (%g,%g,%g), (%g,%g,%g)", -h, -h, h, h, -h, h, h,
                      h, -h, -h, h, -h);
        convert(std::string("def Mesh \"Box\" { point3f[] points = [") + points +
                "] int[] faceVertexCounts = [4] int[] faceVertexIndices = [0, 1, 2, 3] }\n");
        ASSERT_EQ(scene.cameras.size(), 1u);
        EXPECT_TRUE(scene.lights.empty());
        ASSERT_EQ(scene.infinite_lights.size(), 3u);
        const F3 eye = _column(scene.cameras[0].transform, 3);
        const float eye_len = std::sqrt(eye[0] * eye[0] + eye[1] * eye[1] + eye[2] * eye[2]);
        for (int k = 0; k < 2; ++k) {
            const F3 d = _column4(scene.infinite_lights[size_t(k)].transform, 2);
            const float facing = (d[0] * eye[0] + d[1] * eye[1] + d[2] * eye[2]) / eye_len;
            EXPECT_GT(facing, 0.3f) << "light from " << d[0] << " " << d[1] << " " << d[2];
        }
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Bridge_Fixture, FallbackLightsTurnWithTheCameraWhicheverWayItLooks) {
    // A cube of edge 2 at the origin seen from 6 units away. The key and the
    // fill shine from fixed directions in the camera's own frame (right, up,
    // back), the key above the view axis whatever the stage's up axis; the
    // focus distance plays no part (it used to aim them, and a focus far
    // past the cube or short of it moved them).
    struct Case {
        const char* name;
        const char* up_axis;
        const char* translate;
        const char* rotate;
        const char* focus;  // "" for none
    };
    const Case cases[] = {
        {"-Z", "Y", "(0, 0, 6)", "(0, 0, 0)", "6"},
        {"+Z", "Y", "(0, 0, -6)", "(0, 180, 0)", "6"},
        {"+X", "Y", "(-6, 0, 0)", "(0, -90, 0)", "6"},
        {"down", "Y", "(0, 6, 0)", "(-90, 0, 0)", "6"},
        {"-Z, focus 100", "Y", "(0, 0, 6)", "(0, 0, 0)", "100"},
        {"+Z, focus 1e30", "Y", "(0, 0, -6)", "(0, 180, 0)", "1e30"},
        {"+X, no focus", "Y", "(-6, 0, 0)", "(0, -90, 0)", ""},
        {"-Z, focus 2", "Y", "(0, 0, 6)", "(0, 0, 0)", "2"},
        {"Z-up, +Y", "Z", "(0, -6, 0)", "(90, 0, 0)", "6"},
        {"Z-up, -Y, focus 100", "Z", "(0, 6, 0)", "(90, 0, 180)", "100"},
    };
    auto unit = [](F3 v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return F3{v[0] / l, v[1] / l, v[2] / l};
    };
    const F3 towards[2] = {unit({-0.5f, 0.5f, 0.7f}), unit({0.7f, 0.1f, 0.7f})};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        convert(std::string("#usda 1.0\n(\n    upAxis = \"") + k.up_axis + "\"\n)\ndef Cube \"Box\" {}\n" +
                "def Camera \"Cam\" {\n" + (k.focus[0] ? std::string("    float focusDistance = ") + k.focus + "\n" : "") +
                "    double3 xformOp:translate = " + k.translate + "\n    float3 xformOp:rotateXYZ = " + k.rotate +
                "\n    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\"]\n}\n");
        ASSERT_EQ(scene.infinite_lights.size(), 3u);
        const maths::Mat4& cam = scene.cameras[0].transform;
        const F3 right = _column(cam, 0), up = _column(cam, 1), back = _column(cam, 2);
        for (int i = 0; i < 2; ++i) {
            const F3 d = _column4(scene.infinite_lights[size_t(i)].transform, 2);
            auto dot = [&](const F3& axis) { return d[0] * axis[0] + d[1] * axis[1] + d[2] * axis[2]; };
            SCOPED_TRACE(i == 0 ? "key" : "fill");
            EXPECT_F3_NEAR((F3{dot(right), dot(up), dot(back)}), towards[i], 1e-4f);
        }
        if (std::string(k.name) == "-Z")
            EXPECT_F3_NEAR(_column4(scene.infinite_lights[0].transform, 2), towards[0], 1e-5f);
    }
}

TEST_F(Bridge_Fixture, FallbackLightsStandBesideTheCameraOnlyInsideAnEnclosure) {
    // Where every way but a few from the camera meets a surface, the key and
    // the fill stand beside it (lights at infinity would not reach in); where
    // it looks on from outside, or stands among things open to the sky, they
    // stay at infinity. Curves are no wall: cables whose bounds hold the
    // camera used to be taken as a box about it.
    const std::string room = "def Cube \"Room\" { double size = 10 }\n";
    const std::string ground =
        "def Mesh \"Ground\" { point3f[] points = [(-100, -1, 100), (100, -1, 100), (100, -1, -100), (-100, -1, -100)]\n"
        "    int[] faceVertexCounts = [4]\n    int[] faceVertexIndices = [0, 1, 2, 3] }\n"
        "def Cube \"Wall\" { double3 xformOp:translate = (0, 0, -20)\n    double3 xformOp:scale = (50, 10, 1)\n"
        "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"] }\n";
    const std::string cables =
        "def BasisCurves \"Cables\" { uniform token type = \"linear\"\n    int[] curveVertexCounts = [2, 2]\n"
        "    point3f[] points = [(-40, -3, 30), (40, 3, -30), (-40, 6, -30), (40, -6, 30)]\n"
        "    float[] widths = [0.01]\n    uniform token widths:interpolation = \"constant\" }\n"
        "def Sphere \"Ball\" { double3 xformOp:translate = (0, 0, -5)\n"
        "    uniform token[] xformOpOrder = [\"xformOp:translate\"] }\n";
    const struct {
        const char* name;
        std::string stage;
        const char* translate;
        bool inside;
    } cases[] = {
        {"inside a closed room", room, "(1, 0.5, 2)", true},
        {"outside the same room", room, "(0, 0, 20)", false},
        {"on a ground before a wall, within their bounds", ground, "(0, 0, 0)", false},
        {"among cables whose bounds hold it", cables, "(0, 0, 0)", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        convert("#usda 1.0\n" + k.stage + "def Camera \"Cam\" {\n    double3 xformOp:translate = " + k.translate +
                "\n    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n");
        ASSERT_TRUE(scene.fallback_lights);
        if (!k.inside) {
            EXPECT_TRUE(scene.lights.empty());
            ASSERT_EQ(scene.infinite_lights.size(), 3u);
            EXPECT_EQ(scene.infinite_lights[2].type, InfiniteLightType::Solid_Ambient) << "the surround";
            EXPECT_EQ(log.find("inside"), std::string::npos) << log;
            continue;
        }
        // (No surround: nothing at infinity reaches in.)
        ASSERT_EQ(scene.lights.size(), 2u);
        EXPECT_TRUE(scene.infinite_lights.empty());
        const F3 eye = _column(scene.cameras[0].transform, 3);
        for (const Light& l : scene.lights) {
            EXPECT_EQ(l.type, LightType::Sphere_Point);
            const std::array<float, 16> m = _matrix(l.transform);
            float d2 = 0;
            for (int a = 0; a < 3; ++a) d2 += (m[12 + a] - eye[a]) * (m[12 + a] - eye[a]);
            // Beside the camera, well within the room's nearest wall (3 units off).
            EXPECT_LT(std::sqrt(d2), 1.3f);
            EXPECT_GT(l.intensity, 0.0f);
        }
        EXPECT_NE(log.find("it stands inside the scene's geometry"), std::string::npos) << log;
    }
}

TEST_F(Bridge_Fixture, FallbackLightsStandForTheBoundCameraAndAreSaidOnce) {
    // A ball at the origin between two cameras: the first looks along -Z from
    // +Z, the bound one along +Z from -Z. The lights shine from the bound
    // camera's side (they used to be placed for the first camera, lighting
    // the bound view from behind), and the log says once that they stand in.
    convert(R"(#usda 1.0
(
    customLayerData = { dictionary cameraSettings = { token boundCamera = "/Back" } }
)
def Sphere "Ball" { double radius = 1 }
def Camera "Front" { float focusDistance = 6
    double3 xformOp:translate = (0, 0, 6)
    uniform token[] xformOpOrder = ["xformOp:translate"] }
def Camera "Back" {
    double3 xformOp:translate = (0, 0, -6)
    float3 xformOp:rotateXYZ = (0, 180, 0)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ"] }
)");
    ASSERT_EQ(scene.cameras.size(), 2u);
    EXPECT_EQ(scene.active_camera, 1u);
    EXPECT_TRUE(scene.cameras[0].focus_given);
    EXPECT_FALSE(scene.cameras[1].focus_given);
    EXPECT_FLOAT_EQ(scene.cameras[1].focus_distance, 10.0f) << "depth of field keeps its 10";
    // Seen from outside: a key and a fill at infinity, and the surround.
    EXPECT_TRUE(scene.lights.empty());
    ASSERT_EQ(scene.infinite_lights.size(), 3u);
    EXPECT_TRUE(scene.fallback_lights);
    for (int k = 0; k < 2; ++k) {
        const Infinite_Light& l = scene.infinite_lights[size_t(k)];
        EXPECT_EQ(l.type, InfiniteLightType::Distant_Sun);
        EXPECT_LT(l.transform[2][2], -0.5f) << "a light shining from the bound camera's side of the ball";
    }
    EXPECT_EQ(scene.infinite_lights[2].type, InfiniteLightType::Solid_Ambient);
    const std::string said =
        "The scene has no light: fallback lights stand in, placed for camera 'Back': a key and a fill far off that "
        "turn with it";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find("fallback lights"), log.rfind("fallback lights")) << log;
}

TEST_F(Bridge_Fixture, UpAxisRulesOrientTheFramingCamera) {
    struct Case {
        const char* root_meta;
        const char* sublayer_meta;
        bool z_up;
    };
    const Case cases[] = {
        {"upAxis = \"z\"", nullptr, true},
        {"upAxis = \"up\"", "upAxis = \"Z\"", true},
        {"", nullptr, false},
        {"upAxis = \"Y\"", "upAxis = \"Z\"", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.root_meta);
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        std::string meta = k.root_meta;
        if (k.sublayer_meta) {
            write("sub.usda", std::string("(\n") + k.sublayer_meta + "\n)\n");
            meta += "\nsubLayers = [@./sub.usda@]";
        }
        convert("(\n" + meta + "\n)\n");
        ASSERT_EQ(scene.cameras.size(), 1u);
        const F3 p = _column(scene.cameras[0].transform, 3);
        if (k.z_up)
            EXPECT_F3_NEAR(p, (F3{-12.8f, -14.4f, 9.6f}), 1e-4f);
        else
            EXPECT_F3_NEAR(p, (F3{11.2f, 14.4f, 12.8f}), 1e-4f);
    }
}

// ---------------------------------------------------------------------------
// The walk.

TEST_F(Bridge_Fixture, SharedReferencesShareOneMeshUnlessTheRootLayerHasAnOpinion) {
    write("asset.usda", "(\n defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\" {\n" + _mesh("Body") + _mesh("Lid") + "}\n");
    convert(R"(
def Xform "A" (prepend references = @./asset.usda@) { double3 xformOp:translate = (10, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"] }
def Xform "B" (prepend references = @./asset.usda@) { double3 xformOp:translate = (20, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"] }
def Xform "C" (prepend references = @./asset.usda@) {
    over "Lid" { double3 xformOp:translate = (0, 5, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"] } }
def Mesh "Local" (prepend references = @./asset.usda@</Asset/Body>) {}
)");
    // Body and Lid of A and B share; C's Body shares too, C's Lid has a spec
    // of its own; Local is a Mesh with a root-layer spec.
    EXPECT_EQ(scene.meshes.size(), 4u);
    EXPECT_EQ(scene.instances.size(), 7u);
    EXPECT_F3_NEAR(instance_position("Body"), (F3{10, 0, 0}), 1e-6f);
    std::vector<F3> lids;
    for (const auto& i : scene.instances)
        if (i.name == "Lid") lids.push_back(_column(i.transform, 3));
    ASSERT_EQ(lids.size(), 3u);
    EXPECT_F3_NEAR(lids[2], (F3{0, 5, 0}), 1e-6f);
    EXPECT_NE(scene.instances[1].mesh_index, scene.instances[5].mesh_index);
    EXPECT_EQ(scene.instances[0].mesh_index, scene.instances[2].mesh_index);
}

TEST_F(Bridge_Fixture, InstancesPlaceTheirPrototypeAndIgnoreLightsAndCamerasBelow) {
    write("asset.usda",
          "(\n defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\" {\n" + _mesh("Body") +
              "def SphereLight \"Lamp\" {}\n def Camera \"Cam\" {}\n}\n");
    convert(R"(
def Xform "A" (instanceable = true prepend references = @./asset.usda@) {}
def Xform "B" (instanceable = true prepend references = @./asset.usda@) {
    double3 xformOp:translate = (3, 0, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"] }
)");
    EXPECT_EQ(scene.meshes.size(), 1u);
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_F3_NEAR(instance_position("B"), (F3{3, 0, 0}), 1e-6f);
    // The light and camera inside the instances are not lights or cameras of
    // the scene: fallback lights and the framing camera stand in.
    EXPECT_EQ(scene.cameras[0].name, "Default_Framing_Camera");
    EXPECT_TRUE(scene.lights.empty());
    EXPECT_TRUE(scene.fallback_lights);
}

TEST_F(Bridge_Fixture, VisibilityPurposeAndActivityDecideWhatIsDrawn) {
    convert("def Xform \"Hidden\" { token visibility = \"invisible\"\n" + _mesh("Child") + "}\n" +
            _mesh("Proxy", "uniform token purpose = \"proxy\"") + _mesh("Guide", "uniform token purpose = \"guide\"") +
            _mesh("Render", "uniform token purpose = \"render\"") + _mesh("Plain") +
            "def Mesh \"Off\" (active = false) {" + CUBE_MESH + "}\nclass Mesh \"Abstract\" {" + CUBE_MESH +
            "}\nover \"Undefined\" {" + CUBE_MESH + "}\n");
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"Render", "Plain"}));
}

TEST_F(Bridge_Fixture, MeshLightApiMakesBothAnInstanceAndARectLight) {
    convert(R"(
def Mesh "Panel" (prepend apiSchemas = ["MeshLightAPI"]) {
    point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    float inputs:intensity = 2
    bool inputs:normalize = true
}
def Cube "Box" (prepend apiSchemas = ["LightAPI"]) { bool inputs:normalize = true }
)");
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"Panel", "Box"}));
    ASSERT_EQ(scene.lights.size(), 2u);
    EXPECT_EQ(scene.lights[0].type, LightType::Rect_Area);
    EXPECT_FLOAT_EQ(scene.lights[0].size_a, 1.0f);
    EXPECT_FLOAT_EQ(scene.lights[0].intensity, 2.0f);
    EXPECT_EQ(scene.lights[1].type, LightType::Sphere_Point);
    EXPECT_FLOAT_EQ(scene.lights[1].size_a, 0.5f);
}

// ---------------------------------------------------------------------------
// Point instancers.

constexpr const char* INSTANCER_PROTOTYPES = R"(
    rel prototypes = [</Trees/Protos/Pine>, </Trees/Protos/Oak>]
    def Scope "Protos" {
        def Mesh "Pine" {
            point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]
            int[] faceVertexCounts = [4]
            int[] faceVertexIndices = [0, 1, 2, 3]
        }
        def Mesh "Oak" {
            point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]
            int[] faceVertexCounts = [3]
            int[] faceVertexIndices = [0, 1, 2]
        }
    }
)";

TEST_F(Bridge_Fixture, PointInstancerPlacesItsPrototypesAndHidesThemInPlace) {
    convert(std::string("def PointInstancer \"Trees\" {\n") + INSTANCER_PROTOTYPES + R"(
    int[] protoIndices = [0, 1, 5, -1, 0]
    point3f[] positions = [(1,0,0), (2,0,0), (3,0,0), (4,0,0), (5,0,0), (6,0,0)]
}
)");
    // Out of range: 5 and -1 (two skipped, one warning); only the first five
    // positions pair with an index.
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"Trees_0", "Trees_1", "Trees_2"}));
    EXPECT_F3_NEAR(instance_position("Trees_2"), (F3{5, 0, 0}), 1e-6f);
    EXPECT_EQ(scene.meshes.size(), 2u);
    EXPECT_NE(log.find("PointInstancer '/Trees': skipped 2 instances with out-of-range protoIndex (prototypes=2)"),
              std::string::npos)
        << log;
}

TEST_F(Bridge_Fixture, PointInstancerIdsOrientationsAndScales) {
    struct Case {
        const char* attributes;
        std::vector<std::string> names;
        F3 x_axis_of_first;  // where the first instance's local X axis points
    };
    const Case cases[] = {
        {"int64[] ids = [3, 7, 9]\n int64[] invisibleIds = [7]", {"T_0", "T_1"}, {1, 0, 0}},
        {"int64[] invisibleIds = [1]", {"T_0", "T_1"}, {1, 0, 0}},
        {"quath[] orientations = [(0, 0, 0, 0), (1, 0, 0, 0), (1, 0, 0, 0)]", {"T_0", "T_1", "T_2"}, {1, 0, 0}},
        {"quatf[] orientations = [(2, 0, 0, 0), (1, 0, 0, 0), (1, 0, 0, 0)]", {"T_0", "T_1", "T_2"}, {1, 0, 0}},
        // 90 degrees about Z: local X onto world Y; the scale acts first.
        {"quatf[] orientations = [(0.70710678, 0, 0, 0.70710678)]\n float3[] scales = [(2, 1, 1)]",
         {"T_0", "T_1", "T_2"},
         {0, 2, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.attributes);
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        convert(std::string(R"(
def PointInstancer "T" {
    rel prototypes = </T/P>
    def Mesh "P" { point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2] }
    int[] protoIndices = [0, 0, 0]
    point3f[] positions = [(0,0,0), (1,0,0), (2,0,0)]
)") + k.attributes + "\n}\n");
        EXPECT_EQ(instance_names(), k.names);
        ASSERT_FALSE(scene.instances.empty());
        EXPECT_F3_NEAR(_column(scene.instances[0].transform, 0), k.x_axis_of_first, 1e-5f);
    }
}

TEST_F(Bridge_Fixture, PointInstancersNamingOneTargetShareItsPrototype) {
    convert(R"(
def Scope "Lib" { def Mesh "Rock" { point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    double3 xformOp:translate = (0, 0, 7)
    uniform token[] xformOpOrder = ["xformOp:translate"] } }
def PointInstancer "A" { rel prototypes = </Lib/Rock>
    int[] protoIndices = [0]
    point3f[] positions = [(1, 0, 0)] }
def PointInstancer "B" { rel prototypes = </Lib/Rock>
    int[] protoIndices = [0, 0]
    point3f[] positions = [(2, 0, 0), (3, 0, 0)] }
)");
    EXPECT_EQ(scene.meshes.size(), 1u);
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"A_0", "B_0", "B_1"}));
    // The prototype root keeps its own transform under the instance's.
    EXPECT_F3_NEAR(instance_position("B_1"), (F3{3, 0, 0}), 1e-6f);
    EXPECT_FLOAT_EQ(scene.meshes[0].bounds_min[2], 7.0f);
}

// ---------------------------------------------------------------------------
// Lights.

TEST_F(Bridge_Fixture, LightKindsAndTheirIntensityNormalisation) {
    constexpr float PI = 3.14159265f;
    convert(R"(
def SphereLight "Spot" { float inputs:shaping:cone:angle = 30 }
def SphereLight "Wide" { float inputs:shaping:cone:angle = 90 }
def SphereLight "Shaped" (prepend apiSchemas = ["ShapingAPI"]) {}
def RectLight "Rect" { float inputs:width = 2
    float inputs:height = 1
    double3 xformOp:scale = (3, 3, 3)
    uniform token[] xformOpOrder = ["xformOp:scale"] }
def RectLight "RectNormalized" { float inputs:width = 2
    float inputs:height = 1
    bool inputs:normalize = 1
    double3 xformOp:scale = (3, 3, 3)
    uniform token[] xformOpOrder = ["xformOp:scale"] }
def DiskLight "Disk" { float inputs:radius = 2 }
def CylinderLight "Tube" { bool treatAsLine = true
    float inputs:length = 4 }
def DistantLight "Sun" { float inputs:angle = 0.53 }
def DistantLight "Timed" { float inputs:intensity.timeSamples = { 0: 7 } }
def DomeLight "Sky" { token poleAxis = "Z" }
def PortalLight "Flat" { double3 xformOp:scale = (0, 1, 1)
    uniform token[] xformOpOrder = ["xformOp:scale"] }
)");
    ASSERT_EQ(scene.lights.size(), 7u);
    EXPECT_EQ(scene.lights[0].type, LightType::Spot);
    EXPECT_NEAR(scene.lights[0].size_b, 60.0f * PI / 180.0f, 1e-5f);
    EXPECT_EQ(scene.lights[1].type, LightType::Sphere_Point);
    EXPECT_EQ(scene.lights[2].type, LightType::Sphere_Point);
    EXPECT_EQ(scene.lights[3].type, LightType::Rect_Area);
    EXPECT_NEAR(scene.lights[3].intensity, 2.0f * 1.0f * 3 * 3 * PI, 1e-3f);
    EXPECT_FLOAT_EQ(scene.lights[4].intensity, 1.0f);
    EXPECT_EQ(scene.lights[5].type, LightType::Ellipse_Area);
    EXPECT_FLOAT_EQ(scene.lights[5].size_a, 4.0f);
    EXPECT_EQ(scene.lights[6].type, LightType::Cylinder_Area);
    EXPECT_FLOAT_EQ(scene.lights[6].size_a, 0.001f);
    // Area lights face the other way along their local Z than the prim.
    EXPECT_FLOAT_EQ(_matrix(scene.lights[3].transform)[10], -3.0f);
    ASSERT_EQ(scene.infinite_lights.size(), 3u);
    const float half = 0.53f * 0.017453292f / 2.0f;
    EXPECT_NEAR(scene.infinite_lights[0].intensity, 50000.0f * (1 - std::cos(half)) * 2 * PI, 1e-2f);
    EXPECT_EQ(scene.infinite_lights[0].type, InfiniteLightType::Distant_Sun);
    // Time samples of a light attribute are not read: the default stays.
    EXPECT_FLOAT_EQ(scene.infinite_lights[1].intensity, scene.infinite_lights[0].intensity);
    EXPECT_EQ(scene.infinite_lights[2].type, InfiniteLightType::Solid_Ambient);
    EXPECT_EQ(scene.infinite_lights[2].flags & 1u, 1u);
    // A portal without width is dropped.
    EXPECT_TRUE(scene.portals.empty());
}

TEST_F(Bridge_Fixture, DomeTextureSharesAndMarksTheSceneTexture) {
    convert(R"(
def DomeLight "Env" { asset inputs:texture:file = @./sky.exr@ }
def DomeLight "Env2" { asset inputs:texture:file = @./sky.exr@ }
def RectLight "Card" { asset inputs:texture:file = @./card.png@ }
)");
    ASSERT_EQ(scene.textures.size(), 2u);
    EXPECT_EQ(scene.textures[0].name, "sky.exr");
    EXPECT_EQ(scene.textures[0].keep_float_pixels, 1);
    EXPECT_EQ(scene.textures[0].is_color, 0u);
    EXPECT_EQ(scene.textures[1].is_color, 1u);
    ASSERT_EQ(scene.infinite_lights.size(), 2u);
    EXPECT_EQ(scene.infinite_lights[0].type, InfiniteLightType::Environment_Map);
    EXPECT_EQ(scene.infinite_lights[0].texture_index, 0);
    EXPECT_EQ(scene.infinite_lights[1].texture_index, 0);
    EXPECT_EQ(scene.lights[0].texture_index, 1);
}

// A light texture that is not there is looked for, and named, where the
// layer that authored its path points, as other asset paths are: never as
// the raw "./sky.hdr" of the working folder.
TEST_F(Bridge_Fixture, MissingLightTexturesAreResolvedAgainstTheirAuthoringLayer) {
    write("env/lights.usda", R"(def DomeLight "Env" { asset inputs:texture:file = @./sky.hdr@ })");
    write("env/present.png", "");
    convert(R"(
(
    subLayers = [@env/lights.usda@]
)
def RectLight "Card" { asset inputs:texture:file = @./card.png@ }
def RectLight "Here" { asset inputs:texture:file = @env/present.png@ }
)");
    std::map<std::string, std::string> paths;
    for (const gpu_scene::Scene_Texture& t : scene.textures) paths[std::string(t.name)] = std::string(t.path);
    const std::string folder = dir.string();
    EXPECT_EQ(paths, (std::map<std::string, std::string>{{"sky.hdr", folder + "/env/sky.hdr"},
                                                         {"card.png", folder + "/card.png"},
                                                         {"present.png", folder + "/env/present.png"}}))
        << log;
}

TEST(Blackbody, SixThousandFiveHundredKelvinIsNearWhiteWithUnitLuminance) {
    const F3 c = usd::blackbody_temperature_to_rgb(6500.0f);
    EXPECT_NEAR(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 1.0f, 1e-4f);
    EXPECT_NEAR(c[0], 1.0f, 0.05f);
    const F3 warm = usd::blackbody_temperature_to_rgb(2000.0f);
    EXPECT_GT(warm[0], warm[2] * 3.0f);
}

// ---------------------------------------------------------------------------
// Cameras.

TEST_F(Bridge_Fixture, CameraAttributesInStageUnits) {
    convert(R"(
(
    customLayerData = { dictionary cameraSettings = { string boundCamera = "/Second" } }
)
def Camera "First" { float focalLength = 35
    float focusDistance = 500
    float2 clippingRange = (1, 1000000)
    float exposure:time = 0.01
    float exposure:iso = 100
    float exposure:fStop = 1 }
def Camera "Second" { float focalLength = 0
    float2 clippingRange = (0.05, 0.5)
    float exposure:fStop = 0
    token projection = "fisheye"
    double3 xformOp:scale = (2, 5, 9)
    uniform token[] xformOpOrder = ["xformOp:scale"] }
)");
    ASSERT_EQ(scene.cameras.size(), 2u);
    const gpu_scene::Camera& a = scene.cameras[0];
    EXPECT_FLOAT_EQ(a.focal_length, 35.0f);
    EXPECT_FLOAT_EQ(a.horizontal_aperture, 20.955f);
    EXPECT_FLOAT_EQ(a.vertical_aperture, 15.2908f);
    EXPECT_FLOAT_EQ(a.focus_distance, 500.0f);
    EXPECT_FLOAT_EQ(a.near_clip, 1.0f);
    EXPECT_FLOAT_EQ(a.far_clip, 1000000.0f);
    EXPECT_NEAR(a.exposure, std::log2(0.01f), 1e-4f);
    const gpu_scene::Camera& b = scene.cameras[1];
    EXPECT_FLOAT_EQ(b.focal_length, 50.0f);
    EXPECT_FLOAT_EQ(b.focus_distance, 10.0f);
    // A range that is not reversed is used as given, however short.
    EXPECT_FLOAT_EQ(b.near_clip, 0.05f);
    EXPECT_FLOAT_EQ(b.far_clip, 0.5f);
    EXPECT_EQ(b.projection, 0u);
    // A scaled camera keeps an orthonormal basis.
    EXPECT_F3_NEAR(_column(b.transform, 0), (F3{1, 0, 0}), 1e-6f);
    EXPECT_F3_NEAR(_column(b.transform, 2), (F3{0, 0, 1}), 1e-6f);
    EXPECT_EQ(scene.active_camera, 1u);
    EXPECT_NE(log.find("non-positive exposure:fStop"), std::string::npos);
    EXPECT_NE(log.find("unknown projection token 'fisheye'"), std::string::npos);
    EXPECT_NE(log.find("Camera '/Second': focal length 0 replaced by 50"), std::string::npos) << log;
}

TEST_F(Bridge_Fixture, FramingCameraLooksAtTheMiddleOfTheInstances) {
    convert(_mesh("Quad", "double3 xformOp:translate = (10, 0, 0)\n uniform token[] xformOpOrder = "
                          "[\"xformOp:translate\"]"));
    ASSERT_EQ(scene.cameras.size(), 1u);
    const gpu_scene::Camera& c = scene.cameras[0];
    // Bounds (10..11, 0..1, 0): extent 1, centre (10.5, 0.5, 0).
    EXPECT_F3_NEAR(_column(c.transform, 3), (F3{10.5f + 1.12f, 0.5f + 1.44f, 1.28f}), 1e-4f);
    const F3 back = _column(c.transform, 2);
    const F3 to_centre = {1.12f, 1.44f, 1.28f};
    const float l = std::sqrt(1.12f * 1.12f + 1.44f * 1.44f + 1.28f * 1.28f);
    EXPECT_F3_NEAR(back, (F3{to_centre[0] / l, to_centre[1] / l, to_centre[2] / l}), 1e-5f);
}

TEST_F(Bridge_Fixture, CameraSettingsBuildAPerspectiveCameraOnlyWithPositionAndTarget) {
    convert(R"(
(
    customLayerData = { dictionary cameraSettings = { dictionary Perspective = {
        double3 position = (0, 0, 10)
        double3 target = (0, 0, 0) } } }
)
)");
    ASSERT_EQ(scene.cameras.size(), 1u);
    EXPECT_EQ(scene.cameras[0].name, "Perspective_Settings_Camera");
    EXPECT_FLOAT_EQ(scene.cameras[0].focus_distance, 10.0f);
    EXPECT_FLOAT_EQ(scene.cameras[0].far_clip, 1000.0f);
    gpu_scene::destroy_scene(&scene, nullptr);
    usd::usd_stage_destroy(&stage);
    convert(R"(
(
    customLayerData = { dictionary cameraSettings = { dictionary Perspective = { double3 position = (0, 0, 10) } } }
)
)");
    EXPECT_EQ(scene.cameras[0].name, "Default_Framing_Camera");
}

// Values no float camera can frame or hold (a byte changed in a file, most
// often) never reach the renderer: framing leaves out points beyond the
// framing limit and frames the rest (a mesh with a point that is not a number
// is left out before), a camera value that is not finite is cleared, a far
// clip plane is brought to its limit, a camera placed beyond the limit is left
// out, and each is named in one line.
TEST_F(Bridge_Fixture, CamerasAndFramingHoldOnlyValuesAFloatRendererCanUse) {
    struct Case {
        const char* name;
        std::string stage;
        const char* camera;     // the camera the scene gets
        F3 looks_at;            // a point on its axis (not checked when NaN)
        const char* log;        // a part of the line that names the change
    };
    const std::string far_point = R"(def Mesh "Far" { int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, -4.25e37, 0)] }
)";
    const Case cases[] = {
        {"a point near the float limit", far_point, "Default_Framing_Camera", {0.5f, 0, 0},
         "Default framing camera: 4 of 8 points of the scene's bounds lie beyond 1e+09 or are not finite (the "
         "farthest at 4.25e+37)"},
        {"a point that is not a number",
         R"(def Mesh "Bad" { int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (nan, 1, 0)] }
)",
         "Default_Framing_Camera", {0, 0, 0}, "Skipping gprim '/Bad': non-finite positions"},
        {"every point beyond the limit",
         R"(def Mesh "Gone" { int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(3e9, 0, 0), (4e9, 0, 0), (3e9, 1e38, 0)] }
)",
         "Default_Framing_Camera", {0, 0, 0}, "nothing is left to frame, the default view is used"},
        {"a camera placed beyond the limit", "def Camera \"Lost\" { double3 xformOp:translate = (0, 3e38, 0)\n"
         "    uniform token[] xformOpOrder = [\"xformOp:translate\"] }\n" + _mesh("Quad"),
         "Default_Framing_Camera", {0.5f, 0.5f, 0}, "Camera '/Lost' left out: its transform is not finite or places it"},
        {"a camera scaled to nothing", "def Camera \"Flat\" { float3 xformOp:scale = (0, 0, 0)\n"
         "    uniform token[] xformOpOrder = [\"xformOp:scale\"] }\n" + _mesh("Quad"),
         "Default_Framing_Camera", {0.5f, 0.5f, 0}, "Camera '/Flat' left out: its transform gives it no direction"},
        {"clip planes and focus out of range",
         "def Camera \"Wide\" { float2 clippingRange = (0.5, 3e38)\n    float focusDistance = inf }\n",
         "Wide", {NAN, NAN, NAN}, "Camera '/Wide': focus distance inf cleared, far clip 3e+38 brought to 2e+11"},
        {"settings that place the camera beyond the limit",
         R"(
(
    customLayerData = { dictionary cameraSettings = { dictionary Perspective = {
        double3 position = (0, 0, 4e37)
        double3 target = (0, 0, 0) } } }
)
)" + _mesh("Quad"),
         "Default_Framing_Camera", {0.5f, 0.5f, 0}, "Camera 'Perspective_Settings_Camera' left out"},
    };
    for (const Case& c : cases) {
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        convert(c.stage);
        ASSERT_EQ(scene.cameras.size(), 1u) << c.name;
        const gpu_scene::Camera& cam = scene.cameras[0];
        EXPECT_EQ(cam.name, c.camera) << c.name;
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) EXPECT_TRUE(std::isfinite(cam.transform.m[col][row])) << c.name;
        for (float v : {cam.focal_length, cam.horizontal_aperture, cam.vertical_aperture, cam.focus_distance,
                        cam.near_clip, cam.far_clip})
            EXPECT_TRUE(std::isfinite(v) && v >= 0.0f) << c.name;
        EXPECT_LE(cam.far_clip, 2e11f) << c.name;
        if (!std::isnan(c.looks_at[0])) {
            // The point lies on the camera's axis, in front of it.
            const maths::Vec3 to = maths::vec3(c.looks_at) - maths::vec3(_column(cam.transform, 3));
            const maths::Vec3 back = maths::vec3(_column(cam.transform, 2));
            EXPECT_LT(maths::length(maths::cross(to, back)), 1e-3f * maths::length(to)) << c.name;
            EXPECT_LT(maths::dot(to, back), 0.0f) << c.name;
        }
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
    }
}

// ---------------------------------------------------------------------------
// Curves.

TEST_F(Bridge_Fixture, CurveSegmentsAndWidths) {
    struct Case {
        const char* attributes;
        uint32_t basis;
        std::vector<uint32_t> starts;
        float radius;  // of the first point
    };
    const Case cases[] = {
        {"int[] curveVertexCounts = [7]", 1, {0, 3}, 0.5f},
        {"int[] curveVertexCounts = [4]", 1, {0}, 0.5f},
        {"int[] curveVertexCounts = [3]", 1, {}, 0},
        {"int[] curveVertexCounts = [5]\n uniform token basis = \"catmullRom\"", 3, {0, 1}, 0.5f},
        {"int[] curveVertexCounts = [6]\n uniform token basis = \"bspline\"", 2, {0, 1, 2}, 0.5f},
        {"int[] curveVertexCounts = [3]\n uniform token type = \"linear\"", 0, {0, 1}, 0.5f},
        {"int[] curveVertexCounts = [4, 6]", 1, {0, 4}, 0.5f},
        {"int[] curveVertexCounts = [4, 1, 4]", 1, {0}, 0.5f},
        {"int[] curveVertexCounts = [4]\n float[] widths = [2]\n double3 xformOp:scale = (3, 3, 3)\n"
         " uniform token[] xformOpOrder = [\"xformOp:scale\"]",
         1,
         {0},
         3.0f},
        {"int[] curveVertexCounts = [4]\n float[] widths = [0]", 1, {0}, 1e-5f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.attributes);
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
        convert(std::string(R"(
def BasisCurves "Hair" {
    point3f[] points = [(0,0,0), (1,0,0), (2,0,0), (3,0,0), (4,0,0), (5,0,0), (6,0,0), (7,0,0), (8,0,0), (9,0,0)]
)") + k.attributes + "\n}\n");
        if (k.starts.empty()) {
            EXPECT_TRUE(scene.curves.empty());
            continue;
        }
        ASSERT_EQ(scene.curves.size(), 1u);
        const gpu_scene::Curves& c = scene.curves[0];
        EXPECT_EQ(c.basis, k.basis);
        EXPECT_EQ(std::vector<uint32_t>(c.segment_starts.begin(), c.segment_starts.end()), k.starts);
        ASSERT_EQ(c.radii.size(), 10u);
        EXPECT_NEAR(c.radii[0], k.radius, 1e-6f);
        ASSERT_EQ(c.submeshes.size(), 1u);
        EXPECT_EQ(c.submeshes[0].indices_count, k.starts.size());
    }
}

TEST_F(Bridge_Fixture, NurbsCurvesWithoutBasisAreBezierAndDisplayColourMakesTheirMaterial) {
    convert(R"(
def NurbsCurves "Wire" {
    point3f[] points = [(0,0,0), (1,0,0), (2,0,0), (3,0,0), (4,0,0), (5,0,0), (6,0,0)]
    int[] curveVertexCounts = [7]
    color3f[] primvars:displayColor = [(1, 0, 0)]
}
)");
    ASSERT_EQ(scene.curves.size(), 1u);
    EXPECT_EQ(scene.curves[0].basis, 1u);
    EXPECT_EQ(scene.curves[0].segment_starts.size(), 2u);
    ASSERT_EQ(scene.materials.size(), 1u);
    EXPECT_EQ(scene.materials[0].name, "Wire");
}

// ---------------------------------------------------------------------------
// Read time, hostile geometry, materials.

TEST_F(Bridge_Fixture, AnimatedOnlyPointsShowTheirFirstFrameAtStartTimeCode) {
    convert(R"(
(
    startTimeCode = 5
)
def Mesh "Anim" {
    point3f[] points.timeSamples = { 5: [(0,0,0), (1,0,0), (0,1,0)], 9: [(0,0,0), (2,0,0), (0,2,0)] }
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    double3 xformOp:translate.timeSamples = { 5: (4, 0, 0), 9: (8, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
    ASSERT_EQ(scene.meshes.size(), 1u);
    EXPECT_FLOAT_EQ(scene.meshes[0].bounds_max[0], 1.0f);
    EXPECT_F3_NEAR(instance_position("Anim"), (F3{4, 0, 0}), 1e-6f);
}

TEST_F(Bridge_Fixture, NonFinitePositionsNeverReachTheScene) {
    convert(_mesh("Good") + R"(
def Mesh "Bad" {
    point3f[] points = [(0,0,0), (nan,0,0), (0,1,0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
}
def Sphere "Huge" { double radius = inf }
)");
    EXPECT_EQ(instance_names(), std::vector<std::string>{"Good"});
    for (const auto& m : scene.meshes)
        for (const auto& p : m.positions)
            for (float c : p) EXPECT_TRUE(std::isfinite(c));
    EXPECT_NE(log.find("Skipping gprim '/Bad': non-finite positions"), std::string::npos) << log;
}

TEST_F(Bridge_Fixture, TransformsThatFlattenAMeshPlaceAFlattenedCopy) {
    // Rays cannot reach an instance through a transform without an inverse:
    // a plane-flattening transform is applied to a copy of the mesh instead,
    // one that leaves a line or a point is skipped with a warning.
    const std::string scale = R"(
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale"]
    double3 xformOp:translate = (5, 6, 7)
)";
    // Two placements of one prototype: the flattened one gets its own copy.
    write("asset.usda", "(\n defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\" {\n" + _mesh("Body") + "}\n");
    convert(R"(
def Xform "A" (instanceable = true prepend references = @./asset.usda@) {}
def Xform "B" (instanceable = true prepend references = @./asset.usda@) {
    float3 xformOp:scale = (1, 1, 0)
    uniform token[] xformOpOrder = ["xformOp:scale"] }
)" + _mesh("Kept") + _mesh("Flat", scale + "float3 xformOp:scale = (2, 3, 0)") +
            _mesh("Skew", R"(
    matrix4d xformOp:transform = ( (1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12), (13, 14, 15, 1) )
    uniform token[] xformOpOrder = ["xformOp:transform"]
)") + _mesh("Line", scale + "float3 xformOp:scale = (0, 0, 1)"));
    EXPECT_EQ(instance_names(), (std::vector<std::string>{"A", "B", "Kept", "Flat", "Skew"}));
    EXPECT_NE(instance("A")->mesh_index, instance("B")->mesh_index);
    EXPECT_EQ(scene.meshes[instance("A")->mesh_index].positions, scene.meshes[instance("B")->mesh_index].positions);
    EXPECT_NE(log.find("Skipping placement 'Line': its transform collapses it to a line or a point"),
              std::string::npos) << log;
    const gpu_scene::Mesh& quad = scene.meshes[instance("Kept")->mesh_index];
    struct Case {
        const char* name;
        F3 (*expected)(F3);
    };
    const Case cases[] = {
        {"Flat", [](F3 p) { return F3{5 + 2 * p[0], 6 + 3 * p[1], 7}; }},
        // Row vectors times the authored matrix.
        {"Skew", [](F3 p) { return F3{p[0] + 5 * p[1] + 9 * p[2] + 13, 2 * p[0] + 6 * p[1] + 10 * p[2] + 14,
                                      3 * p[0] + 7 * p[1] + 11 * p[2] + 15}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gpu_scene::Instance* i = instance(c.name);
        ASSERT_NE(i, nullptr);
        EXPECT_F3_NEAR(_column(i->transform, 3), (F3{0, 0, 0}), 0.0f);
        EXPECT_F3_NEAR(_column(i->transform, 0), (F3{1, 0, 0}), 0.0f);
        const gpu_scene::Mesh& flat = scene.meshes[i->mesh_index];
        ASSERT_EQ(flat.positions.size(), quad.positions.size());
        EXPECT_EQ(flat.indices, quad.indices);
        for (size_t v = 0; v < flat.positions.size(); ++v)
            EXPECT_F3_NEAR(flat.positions[v], c.expected(quad.positions[v]), 1e-5f);
        // Normals: unit length, perpendicular to the plane the copy lies in.
        const F3 e1 = {flat.positions[1][0] - flat.positions[0][0], flat.positions[1][1] - flat.positions[0][1],
                       flat.positions[1][2] - flat.positions[0][2]};
        const F3 e2 = {flat.positions[2][0] - flat.positions[0][0], flat.positions[2][1] - flat.positions[0][1],
                       flat.positions[2][2] - flat.positions[0][2]};
        for (const F3& n : flat.normals) {
            EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-5f);
            EXPECT_NEAR(n[0] * e1[0] + n[1] * e1[1] + n[2] * e1[2], 0.0f, 1e-4f);
            EXPECT_NEAR(n[0] * e2[0] + n[1] * e2[1] + n[2] * e2[2], 0.0f, 1e-4f);
        }
    }
}

TEST_F(Bridge_Fixture, PlacementBindingsKeepSubsetMaterialsAndOwnBindings) {
    write("asset.usda", R"(
(
    defaultPrim = "Asset"
)
def Xform "Asset" {
    def Mesh "Body" (prepend apiSchemas = ["MaterialBindingAPI"]) {
        point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0), (2,0,0), (2,1,0)]
        int[] faceVertexCounts = [4, 4]
        int[] faceVertexIndices = [0, 1, 2, 3, 1, 4, 5, 2]
        def GeomSubset "Trim" (prepend apiSchemas = ["MaterialBindingAPI"]) {
            uniform token elementType = "face"
            int[] indices = [1]
            rel material:binding = </Asset/Looks/Gold>
        }
    }
    def Scope "Looks" {
        def Material "Gold" {}
    }
}
)");
    convert(R"(
def Material "Red" {}
def Material "Blue" {}
def Xform "A" (prepend apiSchemas = ["MaterialBindingAPI"] prepend references = @./asset.usda@) {
    rel material:binding = </Red>
}
def Xform "B" (prepend apiSchemas = ["MaterialBindingAPI"] prepend references = @./asset.usda@) {
    rel material:binding = </Blue>
}
)");
    ASSERT_EQ(scene.meshes.size(), 1u);
    ASSERT_EQ(scene.meshes[0].submeshes.size(), 2u);
    const auto& subs = scene.meshes[0].submeshes;
    auto name_of = [&](uint32_t m) { return std::string(scene.materials.at(m).name); };
    // Which submesh is the subset's is the extraction's business; find it.
    const size_t trim = name_of(subs[0].material_index) == "Gold" ? 0 : 1;
    ASSERT_EQ(name_of(subs[trim].material_index), "Gold");
    EXPECT_EQ(name_of(subs[1 - trim].material_index), "Red");
    ASSERT_EQ(scene.instances.size(), 2u);
    EXPECT_TRUE(scene.instances[0].material_bindings.empty());
    const auto& b = scene.instances[1].material_bindings;
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(name_of(b[1 - trim]), "Blue");
    EXPECT_EQ(name_of(b[trim]), "Gold");
}

// ---------------------------------------------------------------------------
// Determinism: the same scene with one and with eight extraction threads.

TEST_F(Bridge_Fixture, CanonicalDumpIsIdenticalWithOneAndEightThreads) {
    write("asset.usda", "(\n defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\" {\n" + _mesh("Body") +
                            "def Sphere \"Knob\" { double radius = 0.2 }\n def Cube \"Base\" {}\n}\n");
    std::string body;
    for (int i = 0; i < 24; ++i)
        body += "def Xform \"R" + std::to_string(i) + "\" (prepend references = @./asset.usda@) {\n" +
                " double3 xformOp:translate = (" + std::to_string(i) + ", 0, 0)\n" +
                (i % 3 == 0 ? " double3 xformOp:scale = (-1, 1, 1)\n uniform token[] xformOpOrder = "
                              "[\"xformOp:translate\", \"xformOp:scale\"]\n"
                            : " uniform token[] xformOpOrder = [\"xformOp:translate\"]\n") +
                "}\n";
    body += "def Xform \"Group\" {\n" + _mesh("M1") + _mesh("M2") + "def Cone \"Tip\" {}\n}\n";
    convert(body, 1);
    const std::string one = usd::usd_bridge_dump_scene(scene);
    gpu_scene::destroy_scene(&scene, nullptr);
    usd::usd_stage_destroy(&stage);
    convert(body, 8);
    const std::string eight = usd::usd_bridge_dump_scene(scene);
    EXPECT_EQ(one, eight);
    EXPECT_EQ(scene.instances.size(), 24u * 3u + 3u);
    EXPECT_NE(one.find("mesh Body"), std::string::npos) << one;
}

// ---------------------------------------------------------------------------
// Files.

// How many times `needle` occurs in `text`.
size_t _count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST(Usd_Load, FailedOpenGivesEmptySceneFalseAndReason) {
    Log_Capture capture;
    ir_scene::Usd_Load_Result r = ir_scene::load_and_convert_usd_file("/nonexistent/dir/scene.usda",
                                                                      std::pmr::get_default_resource());
    const std::string log = capture.take();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.scene.meshes.empty());
    EXPECT_TRUE(r.scene.cameras.empty());
    EXPECT_EQ(r.reason, "it does not exist");
    // One line says it: the load's own, with the reason.
    EXPECT_NE(log.find("<--- [Load USD Stage (scene.usda)] FAILED after "), std::string::npos) << log;
    EXPECT_NE(log.find(" \xE2\x80\x94 it does not exist\n"), std::string::npos) << log;
    EXPECT_EQ(_count(log, "it does not exist"), 1u) << log;
    EXPECT_EQ(_count(log, "\n"), 2u) << "the scope's two lines and no other\n" << log;
}

struct Usd_Load_Log : usd_test::Stage_Fixture {
    std::vector<std::string> mesh_names;  // of the last load

    // Loads `root.usda` (or `path`) as the program does and returns what was
    // logged, with the level and category of each line.
    std::string load(bool* ok, std::string path = "") {
        logging::Log_Config config;
        config.options = 1u << uint8_t(logging::Log_Option::Show_Level) |
                         1u << uint8_t(logging::Log_Option::Show_Category);
        logging::set_config_for_tests(config);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (path.empty()) path = (dir / "root.usda").string();
        ir_scene::Usd_Load_Result r = ir_scene::load_and_convert_usd_file(path, std::pmr::get_default_resource());
        std::string text = testing::internal::GetCapturedStdout();
        text += testing::internal::GetCapturedStderr();
        logging::set_config_for_tests(logging::Log_Config{});
        *ok = r.ok;
        mesh_names.clear();
        for (const auto& m : r.scene.meshes) mesh_names.emplace_back(m.name);
        gpu_scene::destroy_scene(&r.scene, nullptr);
        return text;
    }
};

TEST_F(Usd_Load_Log, EachCompositionErrorIsNamedOnceAndCountedInTheSummary) {
    std::string many_missing;
    for (int i = 0; i < 300; ++i)
        many_missing += "def \"P" + std::to_string(i) + "\" (references = @./absent.usda@) {}\n";
    std::string chain;
    for (int i = 0; i < 70; ++i)
        chain += "def \"P" + std::to_string(i) + "\"" +
                 (i + 1 < 70 ? " (references = </P" + std::to_string(i + 1) + ">)" : "") + " {}\n";
    struct Case {
        const char* name;
        std::string other;  // written to other.usda when not empty
        std::string root;
        std::vector<std::string> lines;  // each once, after "[WARN ] [USD     ] " (to the line's end, unless the
                                         // text ends in a space)
        const char* summary;
        int lines_logged = -1;  // composition lines written (-1: as many as the summary counts)
    } cases[] = {
        {"missing reference", "", "def \"P\" (references = @./missing.usda@</Asset>) {}\n",
         {"Composition error at /P: reference @./missing.usda@: the layer could not be opened: it does not exist "
          "(authored in ROOT)"},
         "1 composition error"},
        {"missing payload, asked for by two prims: one line", "",
         "def \"P\" (payload = @./gone.usdc@) {}\ndef \"Q\" (payload = @./gone.usdc@) {}\n",
         {"Composition error at /P and 1 more prim: payload @./gone.usdc@: the layer could not be opened: it does not "
          "exist (authored in ROOT)"},
         "2 composition errors", 1},
        {"one missing file referenced by 300 prims: one line", "", many_missing,
         {"Composition error at /P0 and 299 more prims: reference @./absent.usda@: the layer could not be opened: it "
          "does not exist (authored in ROOT)"},
         "300 composition errors", 1},
        {"reference that is a folder", "", "def \"P\" (references = @./folder@) {}\n",
         {"Composition error at /P: reference @./folder@: the layer could not be opened: it is a folder (authored in "
          "ROOT)"},
         "1 composition error"},
        {"reference through a symbolic link loop", "", "def \"P\" (references = @./loop_a.usda@) {}\n",
         {"Composition error at /P: reference @./loop_a.usda@: the layer could not be opened: its symbolic links "
          "form a loop (authored in ROOT)"},
         "1 composition error"},
        // The layer's reader names it with why; the composition error points there.
        {"reference to a layer that does not read", "", "def \"P\" (references = @./broken.usda@) {}\n",
         {"Composition error at /P: reference @./broken.usda@: the layer could not be opened: its content cannot be "
          "read (named above) (authored in ROOT)"},
         "1 composition error"},
        {"reference target missing from its layer", "def \"R\" {}\n",
         "def \"P\" (references = @./other.usda@</Nope>) {}\n",
         {"Composition error at /P: reference @./other.usda@</Nope>: Unresolved reference/payload prim path (layer "
          "OTHER)"},
         "1 composition error"},
        {"reference chain past the depth limit", "", chain,
         {"Composition error at /P0: reference </P64>: Composition arc chain is deeper than 64 arcs; the rest of the "
          "chain is left out (layer ROOT)",
          "Composition error at /P5: reference </P69>: Composition arc chain is deeper than 64 arcs; the rest of the "
          "chain is left out (layer ROOT)"},
         "6 composition errors"},
        {"reference cycle through another file", "def \"X\" (references = @./root.usda@</A>) {}\n",
         "def \"A\" { def \"B\" (references = @./other.usda@</X>) {} }\n",
         {"Composition error at /A/B: reference </A>: Composition arc cycle detected (layer ROOT)"},
         "1 composition error"},
        {"sublayer cycle", "(subLayers = [@./root.usda@])\n",
         "(subLayers = [@./other.usda@])\ndef \"P\" {}\n",
         {"Composition error in the layer stack: sublayer @./root.usda@: Sublayer cycle detected (layer ROOT)"},
         "1 composition error"},
        {"missing sublayer", "", "(subLayers = [@./nowhere.usda@])\ndef \"P\" {}\n",
         {"Composition error in the layer stack: sublayer @./nowhere.usda@: the layer could not be opened: it does not "
          "exist (authored in ROOT)"},
         "1 composition error"},
        {"nothing wrong", "", "def \"P\" {}\n", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (!c.other.empty()) write("other.usda", c.other);
        std::filesystem::create_directories(dir / "folder");
        std::filesystem::create_symlink("loop_b.usda", dir / "loop_a.usda");
        std::filesystem::create_symlink("loop_a.usda", dir / "loop_b.usda");
        write("broken.usda", "def \"X\" ( = ) {}\n");
        const std::string root = write("root.usda", c.root);
        bool ok = false;
        const std::string log = load(&ok);
        EXPECT_TRUE(ok) << log;
        for (std::string line : c.lines) {
            for (auto [word, file] : {std::pair{"ROOT", root}, std::pair{"OTHER", (dir / "other.usda").string()}})
                if (size_t at = line.find(word); at != std::string::npos) line.replace(at, std::strlen(word), file);
            const bool whole = line.back() != ' ';
            EXPECT_EQ(_count(log, "[WARN ] [USD     ] " + line + (whole ? "\n" : "")), 1u) << line << "\n" << log;
        }
        // One line per error, as many as the summary counts (the chain cuts six prims), but for errors that
        // differ only in their prim: those are one line.
        const size_t lines = c.lines_logged >= 0 ? size_t(c.lines_logged) : c.summary ? size_t(std::atoi(c.summary)) : 0u;
        EXPECT_EQ(_count(log, "Composition error"), lines) << log;
        const size_t end = log.find("<--- [Load USD Stage (root.usda)] SUCCEEDED");
        ASSERT_NE(end, std::string::npos) << log;
        const std::string summary = log.substr(end, log.find('\n', end) - end);
        // (These stages hold nothing to draw, which the summary says too.)
        if (c.summary)
            EXPECT_NE(summary.find(std::string(c.summary) + ", no geometry to draw (named above)"), std::string::npos)
                << summary;
        else
            EXPECT_EQ(summary.find("composition"), std::string::npos) << summary;
    }
}

TEST_F(Usd_Load_Log, MissingReferenceAndDamagedCrateArrayAreEachNamedOnce) {
    // The fixture's chair file is missing and its table's legs declare more
    // points than their binary file holds; floor and table top still load.
    const std::string folder = std::string(LMK_TEST_DATA_DIR) + "/usd/load_problems";
    bool ok = false;
    const std::string log = load(&ok, folder + "/scene.usda");
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(_count(log, "[WARN ] [USD     ] Composition error at /World/Chair: reference @./missing_chair.usda@: the "
                          "layer could not be opened: it does not exist (authored in " + folder + "/scene.usda)\n"),
              1u)
        << log;
    EXPECT_EQ(_count(log, "[WARN ] [USD     ] Layer \"" + folder +
                              "/table_damaged.usdc\": prim /Table/Legs, attribute \"points\" (default) is damaged and "
                              "left out: the Vec3f array declares 100000000 elements of 12 bytes from byte "),
              1u)
        << log;
    EXPECT_EQ(_count(log, "which do not fit the file of 1144 bytes\n"), 1u) << log;
    EXPECT_EQ(_count(log, "missing_chair"), 1u) << log;
    // The damaged value is named where it is met, and the mesh it costs where
    // that is dropped; the summary counts both kinds of loss.
    EXPECT_EQ(_count(log, "[WARN ] [USD     ] Mesh /World/Table/Legs is skipped: its points cannot be used (their value is "
                          "blocked, or damaged and left out)\n"),
              1u)
        << log;
    EXPECT_EQ(_count(log, "Legs"), 2u) << log;
    EXPECT_NE(log.find("SUCCEEDED"), std::string::npos);
    EXPECT_NE(log.find("1 composition error, 1 damaged value left out (named above)"), std::string::npos) << log;
    std::sort(mesh_names.begin(), mesh_names.end());
    EXPECT_EQ(mesh_names.size(), 2u);
    for (const std::string& name : mesh_names) EXPECT_EQ(name.find("Legs"), std::string::npos) << name;
}

// Bytes of a file.
std::string _read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A real package from the corpus: its first member, the crate root layer,
// holds CUBE_CRATE_SIZE bytes from byte CUBE_CRATE_AT.
constexpr size_t CUBE_CRATE_AT = 64, CUBE_CRATE_SIZE = 4118;
std::string _animated_cube_package() {
    const std::string package =
        _read_file(lmk_test::corpus_path("usd/test_assets/USDZ/AnimatedCube/AnimatedCube.usdz"));
    EXPECT_GT(package.size(), 10000u);
    EXPECT_EQ(package.substr(CUBE_CRATE_AT, 8), "PXR-USDC");
    return package;
}

TEST_F(Usd_Load_Log, DamagedPackagesAndCrateFilesNameMemberCheckAndByte) {
    LMK_NEED_CORPUS();
    // A real package and its root member as a file of its own, each damaged.
    const std::string package = _animated_cube_package();
    const std::string crate = package.substr(CUBE_CRATE_AT, CUBE_CRATE_SIZE);
    uint64_t toc = 0;
    std::memcpy(&toc, crate.data() + 16, 8);
    // The TOKENS entry of the table of contents, and the section it points at.
    uint64_t tokens_at = 0, sections = 0;
    std::memcpy(&sections, crate.data() + toc, 8);
    for (uint64_t i = 0; i < sections; ++i)
        if (std::strcmp(crate.data() + toc + 8 + 32 * i, "TOKENS") == 0)
            std::memcpy(&tokens_at, crate.data() + toc + 8 + 32 * i + 16, 8);
    ASSERT_NE(tokens_at, 0u);
    auto patched = [](std::string bytes, size_t at, uint64_t value) {
        std::memcpy(bytes.data() + at, &value, 8);
        return bytes;
    };
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::string reason;  // after "could not be read: "
    } cases[] = {
        {"package cut inside its root member", "cut.usdz", package.substr(0, 2000),
         "member \"AnimatedCube.imported.usdc\" (header at byte 0) holds 4118 bytes from byte 64, past the end of the "
         "package at byte 2000"},
        {"package whose root member points its contents past its end", "toc.usdz",
         patched(package, 64 + 16, uint64_t(1) << 20),
         "package member \"AnimatedCube.imported.usdc\" (data from byte 64 of the package): the header's table of "
         "contents offset 1048576 (at byte 16) lies outside the file of 4118 bytes"},
        // A text member keeps its reader's line and cause.
        {"package whose text root member does not read", "text.usdz",
         usd_test::build_zip({{"root.usda", "#usda 1.0\ndef \"X\" (\n    = 1\n)\n{}\n"}}),
         "package member \"root.usda\" (data from byte 39 of the package): line 3: Expected metadata key or type name "
         "in metadata block"},
        {"crate file cut short", "cut.usdc", crate.substr(0, 3000),
         "the header's table of contents offset " + std::to_string(toc) + " (at byte 16) lies outside the file of "
         "3000 bytes"},
        {"crate file with an absurd token count", "tokens.usdc", patched(crate, tokens_at, uint64_t(1) << 40),
         "the TOKENS section counts 1099511627776 entries at byte " + std::to_string(tokens_at) +
             ", more than the 100000000 a layer may hold"},
        {"crate file with an unknown version", "version.usdc", patched(crate, 8, 0x0909),
         "the header names version 9.9.0, which this reader does not know"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.file).string();
        std::ofstream(path, std::ios::binary) << c.bytes;
        bool ok = true;
        const std::string log = load(&ok, path);
        EXPECT_FALSE(ok);
        // The file and why are said once, in the load's own line, in the words
        // the window is given.
        EXPECT_EQ(_count(log, "[ERROR] [USD     ] <--- [Load USD Stage (" + std::string(c.file) + ")] FAILED after "), 1u)
            << log;
        EXPECT_NE(log.find(" \xE2\x80\x94 its content cannot be read (" + c.reason + ")\n"), std::string::npos) << log;
        EXPECT_EQ(_count(log, c.reason), 1u) << log;
        EXPECT_EQ(_count(log, "could not be read"), 0u) << log;
    }

    // A damaged layer that three prims reference is read, and named, once;
    // each prim that misses it is a composition error of its own, said in one
    // line with the reason.
    write("root.usda", "def \"A\" (references = @./cut.usdc@) {}\ndef \"B\" (references = @./cut.usdc@) {}\n"
                       "def \"C\" { def \"D\" (references = @./cut.usdc@</Root>) {} }\n");
    bool ok = false;
    const std::string log = load(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(_count(log, "[WARN ] [USD     ] Layer \"" + (dir / "cut.usdc").string() +
                              "\" could not be read: the header's table of contents offset "),
              1u)
        << log;
    EXPECT_EQ(_count(log, "the header's table of contents offset "), 1u) << log;
    EXPECT_EQ(_count(log, "Composition error at /A and 2 more prims: reference @./cut.usdc@: the layer could not be "
                          "opened: its content cannot be read (named above) (authored in "),
              1u)
        << log;
    EXPECT_EQ(_count(log, "reference @./cut.usdc@"), 1u) << log;
    EXPECT_NE(log.find("3 composition errors, no geometry to draw (named above)"), std::string::npos) << log;
}

// A crate file whose structure survives a few zeroed bytes in its TOKENS or
// FIELDS section, but whose only mesh no longer reads, loads as an empty
// scene: the file and the number of geometry prims not drawn are said, in a
// warning and in the load's summary. The intact file says nothing of the kind.
TEST_F(Usd_Load_Log, CrateWhoseGeometryAllFailsToLowerSaysSo) {
    LMK_NEED_CORPUS();
    const std::string crate = _animated_cube_package().substr(CUBE_CRATE_AT, CUBE_CRATE_SIZE);
    auto section = [&](const char* name) {
        uint64_t toc = 0, sections = 0, at = 0;
        std::memcpy(&toc, crate.data() + 16, 8);
        std::memcpy(&sections, crate.data() + toc, 8);
        for (uint64_t i = 0; i < sections; ++i)
            if (std::strcmp(crate.data() + toc + 8 + 32 * i, name) == 0)
                std::memcpy(&at, crate.data() + toc + 8 + 32 * i + 16, 8);
        return size_t(at);
    };
    ASSERT_NE(section("TOKENS"), 0u);
    ASSERT_NE(section("FIELDS"), 0u);
    const struct {
        const char* name;
        size_t zeroed_from;  // four bytes zeroed; 0: intact
    } cases[] = {
        {"intact", 0},
        // The compressed token text: the mesh's points no longer read.
        {"TOKENS", section("TOKENS") + 587},
        // The fields' token indices: its face-vertex indices no longer read.
        {"FIELDS", section("FIELDS") + 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = crate;
        if (c.zeroed_from != 0) bytes.replace(c.zeroed_from, 4, 4, '\0');
        const std::string path = (dir / (std::string(c.name) + ".usdc")).string();
        std::ofstream(path, std::ios::binary) << bytes;
        bool ok = false;
        const std::string log = load(&ok, path);
        ASSERT_TRUE(ok) << log;
        if (c.zeroed_from == 0) {
            EXPECT_EQ(mesh_names.size(), 1u);
            EXPECT_EQ(log.find("could not be drawn"), std::string::npos) << log;
            EXPECT_EQ(log.find("not drawn"), std::string::npos) << log;
            continue;
        }
        EXPECT_TRUE(mesh_names.empty());
        EXPECT_EQ(_count(log, "[WARN ] [USD     ] 1 geometry prim in " + path +
                                  " could not be drawn: the scene has nothing to show (it holds "),
                  1u)
            << log;
        EXPECT_NE(log.find("[Load USD Stage (" + std::string(c.name) + ".usdc)] SUCCEEDED in "), std::string::npos);
        EXPECT_NE(log.find("1 geometry prim not drawn (named above)\n"), std::string::npos) << log;
    }
}

// Loads `path` as the program does, in a child process that meets file
// permissions as a user does when `unprivileged`, and returns what it logged
// with the level and category of each line; `ran` is false when the child
// could not drop its privileges.
struct Child_Load {
    std::string log;
    bool ok = false;
    bool ran = false;
};
Child_Load _load_in_child(const std::string& path, bool unprivileged) {
    auto load = [&] {
        return ir_scene::load_and_convert_usd_file(path, std::pmr::get_default_resource()).ok ? 0 : 1;
    };
    lmk_test::Log_Capture capture;
    const int code = unprivileged ? lmk_test::run_unprivileged(load) : load();
    Child_Load out;
    out.log = capture.text();
    out.ran = code != lmk_test::UNPRIVILEGED_REFUSED;
    out.ok = code == 0;
    return out;
}

// A layer whose content does not read is named once, with its reader's
// words, however many arcs lose it; the composition errors point at that
// line. A layer the process may not read is said in the file check's words
// in each error and in no line of its own, and a root layer that does not
// read is said once, in the load's own line.
TEST_F(Usd_Load_Log, ALayerThatDoesNotReadIsNamedOnceWithItsReason) {
    const std::string broken = write("broken.usda", "def \"X\" ( = ) {}\n");
    const std::string locked = write("locked.usda", "def \"Y\" {}\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const std::string syntax = "line 2: Expected metadata key or type name in metadata block";
    const std::string denied = "it is not readable (permission denied)";
    const struct {
        const char* name;
        std::string root;  // written to root.usda; empty: the locked layer is the root
        bool unprivileged;
        bool ok;
        std::vector<std::string> lines;  // each exactly once, whole
        std::string reason;              // said exactly once
    } cases[] = {
        {"sublayer with a syntax error", "(subLayers = [@./broken.usda@])\ndef \"P\" {}\n", false, true,
         {"[WARN ] [USD     ] Layer \"" + broken + "\" could not be read: " + syntax,
          "[WARN ] [USD     ] Composition error in the layer stack: sublayer @./broken.usda@: the layer could not be "
          "opened: its content cannot be read (named above) (authored in ROOT)"},
         syntax},
        {"sublayer and two references with a syntax error",
         "(subLayers = [@./broken.usda@])\ndef \"P\" (references = @./broken.usda@) {}\n"
         "def \"Q\" (references = @./broken.usda@) {}\n",
         false, true,
         {"[WARN ] [USD     ] Layer \"" + broken + "\" could not be read: " + syntax,
          "[WARN ] [USD     ] Composition error at /P and 1 more prim: reference @./broken.usda@: the layer could not "
          "be opened: its content cannot be read (named above) (authored in ROOT)"},
         syntax},
        {"sublayer without read permission", "(subLayers = [@./locked.usda@])\ndef \"P\" {}\n", true, true,
         {"[WARN ] [USD     ] Composition error in the layer stack: sublayer @./locked.usda@: the layer could not be "
          "opened: " + denied + " (authored in ROOT)"},
         denied},
        {"references without read permission",
         "def \"P\" (references = @./locked.usda@) {}\ndef \"Q\" (references = @./locked.usda@) {}\n", true, true,
         {"[WARN ] [USD     ] Composition error at /P and 1 more prim: reference @./locked.usda@: the layer could not "
          "be opened: " + denied + " (authored in ROOT)"},
         denied},
        {"root without read permission", "", true, false,
         {"[ERROR] [USD     ] <--- [Load USD Stage (locked.usda)] FAILED after "}, denied},
        {"root with a syntax error", "", false, false,
         {"[ERROR] [USD     ] <--- [Load USD Stage (broken.usda)] FAILED after "}, syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = write("root.usda", c.root);
        const std::string path = !c.root.empty() ? root : std::string(c.name).find("syntax") != std::string::npos
                                                               ? broken
                                                               : locked;
        const Child_Load r = _load_in_child(path, c.unprivileged);
        if (!r.ran) GTEST_SKIP() << "this process may not run a child as the user nobody\n" << r.log;
        EXPECT_EQ(r.ok, c.ok) << r.log;
        for (std::string line : c.lines) {
            if (size_t at = line.find("ROOT"); at != std::string::npos) line.replace(at, 4, root);
            const bool whole = line.find("FAILED after") == std::string::npos;
            EXPECT_EQ(_count(r.log, line + (whole ? "\n" : "")), 1u) << line << "\n" << r.log;
        }
        EXPECT_EQ(_count(r.log, c.reason), 1u) << r.log;
        EXPECT_EQ(_count(r.log, "(it is not readable"), 0u) << "no nested words\n" << r.log;
        if (c.unprivileged) EXPECT_EQ(_count(r.log, "could not be read"), 0u) << r.log;
    }
}

// A scene file that lowers to nothing to draw says so with what its reader
// saw, whatever the cause: prims without a type, no prims at all, no
// geometry among its prims.
TEST_F(Usd_Load_Log, AFileThatGivesNothingToDrawSaysWhatItHolds) {
    const struct {
        const char* name;
        std::string body;
        const char* holds;  // null: something is drawn and nothing is said
    } cases[] = {
        {"untyped", "def \"A\" { def \"B\" {} }\n", "it holds 2 prims: 2 without a type"},
        {"empty", "", "it holds no prims"},
        {"no_geometry", "def Xform \"W\" { def DomeLight \"D\" {} def Scope \"S\" {} def Scope \"T\" {} }\n",
         "it holds 4 prims: 2 Scope, 1 DomeLight, 1 Xform"},
        {"a_cube", "def Cube \"C\" {}\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(std::string(c.name) + ".usda", c.body);
        bool ok = false;
        const std::string log = load(&ok, path);
        ASSERT_TRUE(ok) << log;
        if (!c.holds) {
            EXPECT_EQ(_count(log, "nothing to show"), 0u) << log;
            continue;
        }
        EXPECT_EQ(_count(log, "[WARN ] [USD     ] " + path + " holds no geometry to draw: the scene has nothing to show (" +
                                  c.holds + ")\n"),
                  1u)
            << log;
        EXPECT_NE(log.find(std::string("[Load USD Stage (") + c.name + ".usda)] SUCCEEDED in "), std::string::npos)
            << log;
        EXPECT_NE(log.find("no geometry to draw (named above)\n"), std::string::npos) << log;
    }
}

// Outside crates with one byte changed anywhere in the package's root member
// load, or are refused with a reason; none that loads with nothing to draw
// does so without a word.
TEST_F(Usd_Load_Log, ByteChangedPackagesThatLoseEverythingSaySo) {
    LMK_NEED_CORPUS();
    const std::string package = _animated_cube_package();
    // Fifty bytes spread over the member, each changed on its own; among
    // them are changes in the token and field tables that leave every prim
    // without its type.
    size_t emptied = 0;
    for (size_t k = 0; k < 250; k += 5) {
        const size_t at = CUBE_CRATE_AT + 8 + k * (CUBE_CRATE_SIZE - 8) / 250;
        std::string bytes = package;
        bytes[at] = char(bytes[at] ^ (1 + k % 255));
        const std::string path = (dir / "changed.usdz").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        bool ok = false;
        const std::string log = load(&ok, path);
        if (!ok) {
            EXPECT_NE(log.find("FAILED after"), std::string::npos) << "byte " << at << "\n" << log;
            continue;
        }
        if (!mesh_names.empty()) continue;
        ++emptied;
        EXPECT_EQ(_count(log, "the scene has nothing to show ("), 1u) << "byte " << at << "\n" << log;
    }
    // The sweep meets damage that empties the scene.
    EXPECT_GT(emptied, 0u);
}

// Meshes whose points cannot be used (a scalar, integers, none at all) are
// named, each with why, and the others load.
TEST_F(Usd_Load_Log, MeshesWithUnusablePointsAreNamed) {
    LMK_NEED_CORPUS();
    bool ok = false;
    const std::string log =
        load(&ok, lmk_test::corpus_path("usd/test_assets/schemaTests/usdGeom/meshes/points_types/pointsTypes.usda"));
    ASSERT_TRUE(ok) << log;
    const struct {
        const char* mesh;
        const char* why;
    } skipped[] = {
        {"intArray", "they are a value of type Int_Array, not an array of 3-vectors"},
        {"point3f", "they are a value of type Vec3f, not an array of 3-vectors"},
        {"float3", "they are a value of type Vec3f, not an array of 3-vectors"},
        {"color3f", "they are a value of type Vec3f, not an array of 3-vectors"},
        {"normal3f", "they are a value of type Vec3f, not an array of 3-vectors"},
        {"int", "they are a value of type Int, not an array of 3-vectors"},
        {"empty", "none are authored"},
        {"doubleArray", "they are a value of type Double_Array, not an array of 3-vectors"},
    };
    for (const auto& s : skipped)
        EXPECT_EQ(_count(log, std::string("[WARN ] [USD     ] Mesh /World/") + s.mesh +
                                  " is skipped: its points cannot be used (" + s.why + ")\n"),
                  1u)
            << s.mesh << "\n" << log;
    EXPECT_EQ(_count(log, "is skipped: its points"), std::size(skipped)) << log;
    EXPECT_EQ(mesh_names.size(), 16u - std::size(skipped));
}

struct Corpus_Case {
    const char* file;
    int meshes, instances, lights_at_least, cameras;
};

TEST(Usd_Load, CorpusScenesConvertWithTheCountsTheFilesHold) {
    LMK_NEED_CORPUS();
    const Corpus_Case cases[] = {
        {"full_assets/Teapot/Teapot.usd", 1, 1, 2, 1},
        {"full_assets/Teapot/DrawModes.usd", -1, -1, 1, 1},
        {"test_assets/RoughnessTest/RoughnessTest.usdz", -1, -1, 1, -1},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", 1, 1, 1, -1},
    };
    for (const Corpus_Case& k : cases) {
        SCOPED_TRACE(k.file);
        Log_Capture capture;
        ir_scene::Usd_Load_Result r = ir_scene::load_and_convert_usd_file(
            lmk_test::corpus_path("usd/") + k.file, std::pmr::get_default_resource());
        const std::string log = capture.take();
        ASSERT_TRUE(r.ok) << log;
        EXPECT_NE(log.find("Lowered USD stage to GPU IR: "), std::string::npos);
        if (k.meshes >= 0) EXPECT_EQ(int(r.scene.meshes.size()), k.meshes);
        if (k.instances >= 0) EXPECT_EQ(int(r.scene.instances.size()), k.instances);
        EXPECT_GE(int(r.scene.lights.size() + r.scene.infinite_lights.size()), k.lights_at_least);
        if (k.cameras >= 0) EXPECT_EQ(int(r.scene.cameras.size()), k.cameras);
        EXPECT_FALSE(r.scene.materials.empty());
        gpu_scene::destroy_scene(&r.scene, nullptr);
    }
}

// Loads that run out of memory, made so by layer files far larger than the
// address space a test leaves itself (its text, then a hole up to 4 GiB).
struct Usd_Memory : usd_test::Stage_Fixture {
    static constexpr uintmax_t LARGE = uintmax_t(4) << 30;
    static constexpr rlim_t SPARE_KIB = 1024 * 1024;

    std::string write_large(const std::string& name, const std::string& body) {
        const std::string path = write(name, body);
        std::filesystem::resize_file(path, LARGE);
        return path;
    }
    std::string unread(const std::string& name) { return "the layer " + (dir / name).string() + " could not be read"; }
};

const char* const TRIANGLE = R"(def Mesh "Board" {
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (4, 0, 0), (0, 0, 4)]
}
)";

// Two loads at once on two threads: one runs out of memory over and over
// (a sublayer the memory cannot hold) all through the other's load. The
// other loads its whole scene and names nothing of the failing one; each
// failing load names its own layer and file.
TEST_F(Usd_Memory, ALoadThatRunsOutRefusesOnlyItself) {
    write_large("board.usda", TRIANGLE);
    write("large.usda", "(\n    subLayers = [@./board.usda@]\n)\n");
    std::string many;
    constexpr int PIECES = 300;
    for (int i = 0; i < PIECES; ++i)
        many += "def Mesh \"P" + std::to_string(i) + "\" {\n    int[] faceVertexCounts = [3]\n"
                "    int[] faceVertexIndices = [0, 1, 2]\n    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, " +
                std::to_string(i + 1) + ", 0)]\n}\n";
    const std::string small = write("small.usda", many);
    const lmk_test::Address_Space_Limit limit(SPARE_KIB);
    std::atomic<bool> small_done{false};
    std::atomic<int> failed_loads{0};
    std::vector<std::string> wrong;  // what a failing load said that it should not have
    std::thread failing([&] {
        do {
            ir_scene::Usd_Load_Result r =
                ir_scene::load_and_convert_usd_file((dir / "large.usda").string(), std::pmr::get_default_resource());
            if (!r.out_of_memory || r.refusal.file != "large.usda" || r.refusal.unmade != unread("board.usda"))
                wrong.push_back(r.reason);
            gpu_scene::destroy_scene(&r.scene, nullptr);
            failed_loads.fetch_add(1);
        } while (!small_done.load());
    });
    while (failed_loads.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
        ir_scene::Usd_Load_Result r = ir_scene::load_and_convert_usd_file(small, std::pmr::get_default_resource());
        EXPECT_TRUE(r.ok) << r.reason;
        EXPECT_FALSE(r.out_of_memory) << r.reason;
        EXPECT_EQ(r.refusal.file, "");
        EXPECT_EQ(r.reason, "");
        EXPECT_EQ(r.scene.instances.size(), size_t(PIECES));
        gpu_scene::destroy_scene(&r.scene, nullptr);
    }
    const int during = failed_loads.load();
    small_done = true;
    failing.join();
    EXPECT_GE(during, 2) << "the failing load ran all through the other";
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

// A stage whose twenty sublayers the memory cannot hold names the first of
// them, the strongest, however many failed after it (read ahead of need in
// one wave of twenty, then by composition); and a stage with one such
// sublayer (a wave of one) names it the same way.
TEST_F(Usd_Memory, ManyLayersThatCannotBeReadNameTheFirst) {
    std::string list;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "s" + std::to_string(i) + ".usda";
        write_large(name, TRIANGLE);
        list += (list.empty() ? "@./" : ", @./") + name + "@";
    }
    write("wide.usda", "(\n    subLayers = [" + list + "]\n)\n");
    write("single.usda", "(\n    subLayers = [@./c0.usda@]\n)\n");
    write_large("c0.usda", TRIANGLE);
    const lmk_test::Address_Space_Limit limit(SPARE_KIB);
    const struct {
        const char* root;
        const char* first;
    } cases[] = {{"wide.usda", "s0.usda"}, {"single.usda", "c0.usda"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        ir_scene::Usd_Load_Result r =
            ir_scene::load_and_convert_usd_file((dir / c.root).string(), std::pmr::get_default_resource());
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.out_of_memory);
        EXPECT_EQ(r.refusal.file, c.root);
        EXPECT_EQ(r.refusal.unmade, unread(c.first));
        EXPECT_EQ(r.reason, "out of memory while loading " + std::string(c.root) + ": " + unread(c.first));
        gpu_scene::destroy_scene(&r.scene, nullptr);
    }
}

// Layers named only in a variant that is not selected are read ahead of need
// and never composed: memory that cannot hold them refuses nothing, whether
// the wave that reads them holds one layer (read on the calling thread) or
// several (read by workers).
TEST_F(Usd_Memory, AReadAheadThatRunsOutRefusesNothingWhateverTheWaveSize) {
    for (const int heavy : {1, 2, 3}) {
        SCOPED_TRACE(heavy);
        std::string refs;
        for (int i = 0; i < heavy; ++i) {
            const std::string name = "heavy" + std::to_string(heavy) + "_" + std::to_string(i) + ".usda";
            write_large(name, TRIANGLE);
            refs += "            def \"Extra" + std::to_string(i) + "\" (references = @./" + name + "@) {}\n";
        }
        const std::string root = write("variants" + std::to_string(heavy) + ".usda", std::string(R"(def Xform "World" (
    variantSets = "look"
    variants = {
        string look = "plain"
    }
) {
    variantSet "look" = {
        "plain" {
)") + TRIANGLE + R"(        }
        "heavy" {
)" + refs + R"(        }
    }
}
)");
        const lmk_test::Address_Space_Limit limit(SPARE_KIB);
        ir_scene::Usd_Load_Result r = ir_scene::load_and_convert_usd_file(root, std::pmr::get_default_resource());
        EXPECT_TRUE(r.ok) << r.reason;
        EXPECT_FALSE(r.out_of_memory) << r.reason;
        EXPECT_EQ(r.scene.instances.size(), 1u);
        gpu_scene::destroy_scene(&r.scene, nullptr);
    }
}

}  // namespace
