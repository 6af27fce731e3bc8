// Scene package -> GPU scene: the minimal package end to end, the failure
// lines, meshes, cameras, lights, materials, instances and the defaults.

#include "ir_scene/lmk_to_gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "lmk_pack/pack_writer.h"
#include "logging/logger.h"
#include "nodes/graph.h"

namespace {

// Tests the conversion of an LMK scene package into a GPU scene. Most tests build a small package
// in memory, change one thing, run it through a helper that captures both log streams, and then
// check the resulting records together with the log text. A few go through files instead: they
// write a package to a temporary folder, parse or load it, and remove the folder at the end.
// Converted GPU scenes own resources that must be released, either by the wrapper the helper fills
// or by an explicit destroy call. The log configuration is shared by the whole process, so a test
// that changes it puts the default back.
std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// Copies the 64 bytes out so single elements can be indexed. Element t[4 * column + row] belongs
// to that column and row, so t[8] to t[10] hold the third axis and t[12] to t[14] the translation.
std::array<float, 16> _matrix(const float4x4& m) {
    std::array<float, 16> out;
    std::memcpy(out.data(), &m, 64);
    return out;
}
std::array<float, 3> _color(const packed_float3& c) {
    std::array<float, 3> out;
    std::memcpy(out.data(), &c, 12);
    return out;
}

// Result of one conversion plus everything it said. The destructor releases the GPU scene, also
// after a failed conversion, so the scene must stay in a state that can be destroyed. Do not copy
// one of these: both copies would release the same scene.
struct Converted {
    gpu_scene::Scene scene;
    // One slot for each package prototype, holding the index of the mesh it became, or -1 when it
    // gave none.
    ir_scene::Prototype_Mesh_Map map;
    bool ok = false;
    std::string err;  // standard error during the conversion (errors of the log)
    std::string out;  // standard output (the rest of the log)
    std::string why;  // the reason a failed conversion gives
    ~Converted() { gpu_scene::destroy_scene(&scene, nullptr); }
};

// Runs one conversion with standard output and standard error captured apart, so a test can tell
// an error line from the rest of the log. It makes no assertion itself: the outcome goes into
// c->ok and the caller decides whether failure is expected.
void _convert(lmk::Lmk_Scene* pkg, Converted* c) {
    logging::Log_Config config;
    // The tests compare log text exactly, in places a whole stream at once, so the options are
    // fixed here rather than taken from whatever was set before.
    config.options = 0;
    logging::set_config_for_tests(config);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c->ok = ir_scene::convert_lmk_scene_to_gpu_scene_with_map(pkg, heap(), &c->scene, &c->map, &c->why);
    // Both captures must be ended before the next call, because googletest allows one active
    // capture per stream and some tests convert several times.
    c->err = testing::internal::GetCapturedStderr();
    c->out = testing::internal::GetCapturedStdout();
    logging::set_config_for_tests(logging::Log_Config{});
}

// The winding 0, 1, 2 runs counter-clockwise seen from +z, so the computed flat normal is (0, 0,
// 1).
lmk::Lmk_Geometry_Prototype _triangle_prototype(uint64_t id) {
    lmk::Lmk_Geometry_Prototype p;
    p.id = id;
    // Without this flag the prototype counts as not read and yields no mesh, even though its
    // arrays are filled.
    p.loaded = 1;
    p.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    p.indices = {0, 1, 2};
    return p;
}

// The index is the usual way to name a prototype. The id matters when the index is out of range,
// and the default of 0 leaves the instance with no id to fall back on.
lmk::Lmk_Instance _instance(uint32_t prototype_index, uint64_t prototype_id = 0) {
    lmk::Lmk_Instance i;
    i.prototype_index = prototype_index;
    i.prototype_id = prototype_id;
    // Identity matrix, so instance placement does not move the bounds the framing camera is
    // computed from.
    i.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return i;
}

// One triangle, one instance; nothing else.
// A camera at the origin looking down -z, +y up.
lmk::Lmk_Camera _looking_down_z() {
    // The axes have to be filled in: a default-constructed camera has no direction to look along,
    // and the conversion leaves such a camera out.
    lmk::Lmk_Camera c;
    c.forward = {0, 0, -1};
    c.up = {0, 1, 0};
    c.right = {1, 0, 0};
    return c;
}

// The smallest package that converts. It has no camera, light or material, so a test that starts
// here also gets the framing camera, the fallback lights and the default material unless it adds
// its own.
lmk::Lmk_Scene _bare() {
    lmk::Lmk_Scene s;
    s.prototypes.push_back(_triangle_prototype(5));
    s.instances.push_back(_instance(0));
    return s;
}

struct Lmk_ToGpu : testing::Test {
    // Runs after the test body has returned, so local Converted objects are already destroyed when
    // the temporary memory is freed.
    void TearDown() override { common::temp_free_all(); }
};

}  // namespace

TEST_F(Lmk_ToGpu, MinimalPackageConvertsToTheExpectedRecords) {
    std::string dir = lmk_pack::make_temp_dir("lmk_to_gpu");
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(lmk_pack::minimal_package()), dir));
    lmk::Lmk_Scene pkg;
    ASSERT_EQ(lmk::parse_custom_file(dir, heap(), nullptr, &pkg), lmk::CustomImporterError::None);
    // The folder goes before the conversion runs, which shows that converting needs just the
    // parsed package and not its files.
    lmk_pack::remove_tree(dir);
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.err, "");  // a clean mesh prints no report
    // The light count covers finite lights. This package also yields an ambient light from its
    // world, which is kept in infinite_lights and not counted here.
    EXPECT_NE(c.out.find("Lowered LMK scene to GPU IR: 1 meshes, 1 instances, 1 materials, 0 textures, 1 lights"),
              std::string::npos)
        << c.out;
    const gpu_scene::Scene& s = c.scene;
    ASSERT_EQ(c.map.size(), 1u);
    EXPECT_EQ(c.map[0], 0);

    ASSERT_EQ(s.meshes.size(), 1u);
    const gpu_scene::Mesh& m = s.meshes[0];
    EXPECT_EQ(m.name, "Tetra");
    // The tetrahedron keeps its 4 shared vertices: 4 triangles give 12 indices, while the flat
    // normals are stored one per vertex, not one per corner.
    EXPECT_EQ(m.positions.size(), 4u);
    EXPECT_EQ(m.normals.size(), 4u);  // flat normals made for a prototype without any
    EXPECT_TRUE(m.tangents.empty());
    EXPECT_EQ(m.indices.size(), 12u);
    ASSERT_EQ(m.submeshes.size(), 1u);
    EXPECT_EQ(m.submeshes[0].indices_count, 12u);
    EXPECT_EQ(m.submeshes[0].material_index, 0u);
    EXPECT_EQ(m.submeshes[0].source_material, 0u);
    EXPECT_TRUE(m.submeshes[0].source_flag);
    EXPECT_EQ(m.submeshes[0].source_b, 0.5f);
    EXPECT_TRUE(m.bounds_valid);
    EXPECT_EQ(m.bounds_max, (std::array<float, 3>{1, 1, 1}));

    ASSERT_EQ(s.instances.size(), 1u);
    EXPECT_EQ(s.instances[0].name, "Tetra_1");
    EXPECT_EQ(s.instances[0].mesh_index, 0u);
    // Column 3 of the transform is the translation, so m[3][0] is the x position.
    EXPECT_EQ(s.instances[0].transform.m[3][0], 2.0f);
    EXPECT_EQ(std::vector<uint32_t>(s.instances[0].material_bindings.begin(), s.instances[0].material_bindings.end()),
              (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.instances[0].mask, 255);

    ASSERT_EQ(s.cameras.size(), 1u);
    const gpu_scene::Camera& cam = s.cameras[0];
    EXPECT_EQ(cam.name, "Cam");
    // The aperture is derived from the horizontal field of view: 2 * focal length * tan(hfov / 2).
    // With 0.8 radians and a focal length of 50 that is 100 * tan(0.4), about 42.28.
    EXPECT_FLOAT_EQ(cam.horizontal_aperture, 2 * 50 * std::tan(0.4f));
    EXPECT_FLOAT_EQ(cam.vertical_aperture, 24);  // vfov 0, sensor height 24
    EXPECT_EQ(cam.transform.m[2][2], 1.0f);      // backwards = -forward
    EXPECT_EQ(cam.transform.m[3][1], 1.0f);
    EXPECT_EQ(cam.transform.m[3][3], 1.0f);
    EXPECT_FLOAT_EQ(cam.focus_distance, 5);
    EXPECT_EQ(s.active_camera, 0u);

    ASSERT_EQ(s.lights.size(), 1u);
    EXPECT_EQ(s.lights[0].type, LightType::Sphere_Point);
    std::array<float, 16> t = _matrix(s.lights[0].transform);
    EXPECT_EQ(t[12], 1.0f);
    EXPECT_EQ(t[13], 4.0f);
    EXPECT_EQ(t[10], 1.0f);
    EXPECT_EQ(_color(s.lights[0].color), (std::array<float, 3>{1, 0.5f, 0.25f}));
    EXPECT_EQ(s.lights[0].intensity, 10.0f);
    EXPECT_EQ(s.lights[0].size_a, 0.25f);
    EXPECT_EQ(s.lights[0].texture_index, -1);
    ASSERT_EQ(s.infinite_lights.size(), 1u);  // the world's ambient light
    EXPECT_EQ(s.infinite_lights[0].type, InfiniteLightType::Solid_Ambient);
    EXPECT_EQ(_color(s.infinite_lights[0].color), (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(s.infinite_lights[0].intensity, 0.5f);
    EXPECT_EQ(s.infinite_lights[0].flags, 1u);

    ASSERT_EQ(s.materials.size(), 1u);
    EXPECT_EQ(s.materials[0].name, "Red");
    EXPECT_EQ(s.materials[0].index, 0u);
    EXPECT_EQ(s.materials[0].graph.nodes.size(), 2u);
    EXPECT_TRUE(pkg.materials[0].graph.nodes.empty());  // moved, not copied
    ASSERT_EQ(s.material_functions.size(), 1u);
    EXPECT_EQ(s.material_functions[0].name, "evaluate_material_0");
    EXPECT_EQ(s.material_functions[0].entry, "evaluate_material_0");
    EXPECT_TRUE(s.textures.empty());
    EXPECT_TRUE(s.curves.empty() && s.portals.empty() && s.bytes.empty());
    // The package is emptied while c is still alive, and c releases its scene afterwards. That
    // order works because the material graph was moved into the GPU scene and no longer belongs to
    // the package.
    lmk::destroy_scene(&pkg, heap());
}

TEST_F(Lmk_ToGpu, FailuresPrintTheirLineAndLeaveAnEmptyScene) {
    // Each case spoils the bare package in one way. The lambdas must stay free of captures, since
    // they are stored as plain function pointers.
    struct Case {
        const char* name;
        void (*make)(lmk::Lmk_Scene*);
        const char* line;
    } cases[] = {
        {"no prototypes", [](lmk::Lmk_Scene* s) { s->prototypes.clear(); },
         "LMK Scene contains no meshes\n"},
        {"positions without indices", [](lmk::Lmk_Scene* s) { s->prototypes[0].indices.clear(); },
         "No valid renderable meshes found in LMK Scene\n"},
        {"not loaded", [](lmk::Lmk_Scene* s) { s->prototypes[0].loaded = 0; },
         "No valid renderable meshes found in LMK Scene\n"},
        {"no instances", [](lmk::Lmk_Scene* s) { s->instances.clear(); },
         "No valid instances created in LMK Scene\n"},
        {"instance of nothing", [](lmk::Lmk_Scene* s) { s->instances[0].prototype_index = 3; },
         "No valid instances created in LMK Scene\n"},
    };
    for (const Case& k : cases) {
        lmk::Lmk_Scene pkg = _bare();
        k.make(&pkg);
        Converted c;
        _convert(&pkg, &c);
        EXPECT_FALSE(c.ok) << k.name;
        // Compares the whole stream, so a second error line would fail the test as surely as a
        // wrong one.
        EXPECT_EQ(c.err, k.line) << k.name;  // an error of the log, on standard error
        // The reason handed back to the caller is the same sentence as the log line, without its
        // newline.
        EXPECT_EQ(c.why + "\n", k.line) << k.name;
        EXPECT_EQ(c.out.find("Lowered"), std::string::npos) << k.name;
        EXPECT_TRUE(c.scene.meshes.empty() && c.scene.instances.empty() && c.scene.cameras.empty()) << k.name;
        EXPECT_TRUE(c.map.empty()) << k.name;
    }
}

// Three prototypes, of which the middle one gives no mesh, so prototype and mesh numbers drift
// apart: prototype 2 becomes mesh 1.
TEST_F(Lmk_ToGpu, InstancesFindTheirPrototypeByIndexOrId) {
    lmk::Lmk_Scene pkg;
    pkg.prototypes.push_back(_triangle_prototype(70));
    pkg.prototypes.push_back(_triangle_prototype(71));
    pkg.prototypes[1].indices.clear();  // converts to nothing
    pkg.prototypes.push_back(_triangle_prototype(72));
    // Traced: 99 is past the three prototypes, id 72 finds slot 2, and map slot 2 holds 1, so this
    // instance ends up with mesh_index 1.
    pkg.instances.push_back(_instance(99, 72));  // index out of range, id matches the third
    pkg.instances.push_back(_instance(1, 0));    // prototype without a mesh: dropped
    pkg.instances.push_back(_instance(0));
    pkg.instances[2].name = "named";
    // A mask of 0 would hide the instance from all rays; the conversion turns it into 255, as
    // checked below.
    pkg.instances[2].visibility_mask = 0;
    pkg.instances[2].flags = 3;
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(std::vector<int32_t>(c.map.begin(), c.map.end()), (std::vector<int32_t>{0, -1, 1}));
    ASSERT_EQ(c.scene.instances.size(), 2u);
    EXPECT_EQ(c.scene.instances[0].mesh_index, 1u);
    // Generated names use the position in the package, not in the output. That is why the second
    // mesh is called mesh_2 although it sits at index 1.
    EXPECT_EQ(c.scene.instances[0].name, "inst_0");
    EXPECT_EQ(c.scene.instances[1].name, "named");
    EXPECT_EQ(c.scene.instances[1].mask, 255);
    EXPECT_EQ(c.scene.instances[1].flags, 3);
    EXPECT_EQ(c.scene.meshes[0].name, "mesh_0");
    EXPECT_EQ(c.scene.meshes[1].name, "mesh_2");
}

TEST_F(Lmk_ToGpu, MeshNormalsUvSetsAndSubmeshes) {
    lmk::Lmk_Scene pkg = _bare();
    lmk::Lmk_Geometry_Prototype& p = pkg.prototypes[0];
    // Vertices 3 and 4 serve the second triangle (3, 4, 3), which repeats a corner and so has no
    // area to take a normal from.
    p.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 6, 6}};
    p.indices = {0, 1, 2, 3, 4, 3};
    p.normals = {{0, 0, 1}};  // wrong count: flat normals instead
    // Sets 1 and 4 are filled and the others left empty. Filled sets are packed together and named
    // by their new position, so set 4 becomes uv_map_1; colour set 2 becomes color_0 in the same
    // way.
    p.uv_sets[1] = {{0, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 0}};
    p.uv_sets[4] = {{0, 0}, {1, 0}, {0, 1}, {0, 0}, {0, 0}};
    p.color_sets[2] = {{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}};
    p.tangents = {{1, 0, 0, 1}};  // wrong count: dropped
    p.submeshes = {{0, 3, 0}, {3, 3, 0}};
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    const gpu_scene::Mesh& m = c.scene.meshes[0];
    ASSERT_EQ(m.normals.size(), 5u);
    EXPECT_EQ(m.normals[0], (std::array<float, 3>{0, 0, 1}));
    // A triangle without area gets a fixed unit normal instead of a division by zero length.
    EXPECT_EQ(m.normals[3], (std::array<float, 3>{0, 1, 0}));  // degenerate triangle
    EXPECT_TRUE(m.tangents.empty());
    ASSERT_EQ(m.uv_maps.size(), 2u);
    EXPECT_EQ(m.uv_maps[0].name, "uv_map_0");
    EXPECT_EQ(m.uv_maps[1].name, "uv_map_1");
    ASSERT_EQ(m.color_attributes.size(), 1u);
    EXPECT_EQ(m.color_attributes[0].name, "color_0");
    ASSERT_EQ(m.submeshes.size(), 2u);
    EXPECT_EQ(m.submeshes[1].indices_start, 3u);
    EXPECT_EQ(m.bounds_max, (std::array<float, 3>{6, 6, 6}));
}

// Two kinds of index are checked against a list of two materials. A submesh must always end up
// with a usable index, so a bad one is replaced; an instance override is optional, so a bad one is
// dropped and the bindings stay empty.
TEST_F(Lmk_ToGpu, MaterialIndicesStayInsideTheMaterialList) {
    lmk::Lmk_Scene pkg = _bare();
    pkg.materials.resize(2);
    pkg.prototypes[0].material_index = 9;  // whole-mesh submesh
    pkg.prototypes.push_back(_triangle_prototype(6));
    // The last valid index and the largest 32-bit value, both over the same three indices.
    pkg.prototypes[1].submeshes = {{0, 3, 1}, {0, 3, 0xFFFFFFFFu}};
    // 2 is the first index past the end of a two-entry list, the value an off-by-one check would
    // let through.
    pkg.instances[0].material_index = 2;
    pkg.instances.push_back(_instance(1));
    pkg.instances[1].material_index = 1;
    pkg.instances.push_back(_instance(1));
    // A negative index must not be turned into a large unsigned one; it means no override.
    pkg.instances[2].material_index = -7;
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    for (const gpu_scene::Mesh& m : c.scene.meshes)
        for (const gpu_scene::SubMesh& s : m.submeshes) EXPECT_LT(s.material_index, 2u);
    EXPECT_EQ(c.scene.meshes[1].submeshes[0].material_index, 1u);
    EXPECT_TRUE(c.scene.instances[0].material_bindings.empty());
    ASSERT_EQ(c.scene.instances[1].material_bindings.size(), 1u);
    EXPECT_EQ(c.scene.instances[1].material_bindings[0], 1u);
    EXPECT_TRUE(c.scene.instances[2].material_bindings.empty());
}

TEST_F(Lmk_ToGpu, BrokenMeshIsReportedAndConfinedToItsData) {
    lmk::Lmk_Scene pkg = _bare();
    lmk::Lmk_Geometry_Prototype& p = pkg.prototypes[0];
    p.name = "Broken";
    // Eight indices are two triangles and two left over. The second triangle names vertex 77 of 3,
    // and the trailing 2, 1 cannot form a triangle, so six indices remain.
    p.indices = {0, 1, 2, 0, 1, 77, 2, 1};
    // The ranges are checked against those six indices: {0, 6} fits, {3, 300} is cut to 3, and the
    // third starts far past the end. Its start plus count also overflows 32 bits: 0xFFFFFFF0 +
    // 0x20 wraps to 16.
    p.submeshes = {{0, 6, 0}, {3, 300, 0}, {0xFFFFFFF0u, 0x20, 0}};
    p.uv_sets[0] = {{0.5f, 0.5f}};                                               // one coordinate for three vertices
    p.color_sets[0] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};  // one too many
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    // The verifier's report is a warning of the log.
    EXPECT_NE(c.out.find("Mesh 'Broken' has "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Triangle 1 has out-of-bounds index: (0, 1, 77) >= 3"), std::string::npos) << c.out;
    EXPECT_EQ(c.err, "");
    const gpu_scene::Mesh& m = c.scene.meshes[0];
    ASSERT_EQ(m.indices.size(), 6u);
    // The bad triangle is not removed, as the count stays at six; its indices are brought into
    // range, so later reads by index stay inside the positions.
    for (uint32_t i : m.indices) EXPECT_LT(i, m.positions.size());
    for (const gpu_scene::SubMesh& s : m.submeshes) {
        // The sum is taken in 64 bits so that a start near the 32-bit limit cannot wrap around and
        // pass.
        EXPECT_LE((uint64_t)s.indices_start + s.indices_count, m.indices.size());
        EXPECT_EQ(s.indices_count % 3, 0u);
    }
    EXPECT_EQ(m.submeshes[0].indices_count, 6u);
    EXPECT_EQ(m.submeshes[1].indices_count, 3u);
    EXPECT_NE(c.out.find("UVMap 'uv_map_0' count (1) does not match positions count (3)"), std::string::npos);
    // Per-vertex data is brought to the vertex count: the missing coordinates are filled with
    // zeros after the one that was given, and the extra fourth colour is cut off.
    ASSERT_EQ(m.uv_maps[0].uvs.size(), 3u);
    EXPECT_EQ(m.uv_maps[0].uvs[0], (std::array<float, 2>{0.5f, 0.5f}));
    EXPECT_EQ(m.uv_maps[0].uvs[2], (std::array<float, 2>{0, 0}));
    EXPECT_EQ(m.color_attributes[0].colors.size(), 3u);
}

TEST_F(Lmk_ToGpu, Cameras) {
    // Three cameras, each for one path: aperture from the field of view, aperture from the sensor
    // size, and plain values carried over.
    std::vector<lmk::Lmk_Camera> cams(3, _looking_down_z());
    cams[0].hfov = 0.8f;
    cams[0].focal_length = 50;
    // Too small to be taken as a sensor width, so the aperture becomes 36, while the height of 30
    // beside it is kept. Each side is judged by itself.
    cams[1].sensor_width = 0.05f;
    cams[1].sensor_height = 30;
    cams[2].name = "Named";
    cams[2].focus_distance = 3;
    cams[2].near_clip = 2;
    cams[2].far_clip = 9;
    cams[2].projection = 1;
    cams[2].exposure = -2;
    std::pmr::vector<gpu_scene::Camera> out = ir_scene::convert_lmk_cameras_to_gpu_cameras(cams, heap());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0].horizontal_aperture, 2 * 50 * std::tan(0.4f));
    EXPECT_EQ(out[0].name, "Camera_0");
    EXPECT_EQ(out[1].horizontal_aperture, 36);
    EXPECT_EQ(out[1].vertical_aperture, 30);
    EXPECT_EQ(out[1].focal_length, 50);
    EXPECT_EQ(out[1].focus_distance, 10);
    EXPECT_EQ(out[1].near_clip, 0.1f);
    EXPECT_EQ(out[1].far_clip, 10000);
    EXPECT_EQ(out[2].name, "Named");
    EXPECT_EQ(out[2].projection, 1u);
    EXPECT_EQ(out[2].focus_distance, 3);
    EXPECT_EQ(out[2].near_clip, 2);
    EXPECT_EQ(out[2].far_clip, 9);
    EXPECT_EQ(out[2].exposure, -2);

    // A package active index past the list selects the last camera.
    lmk::Lmk_Scene pkg = _bare();
    // With two cameras the highest valid index is 1, so 7 is brought down to 1 rather than back to
    // the first camera.
    pkg.cameras.assign(2, _looking_down_z());
    pkg.active_camera = 7;
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.scene.active_camera, 1u);
}

// Values no float camera can frame or hold never reach the renderer: a point
// beyond the framing limit is left out of the framing (the rest is framed), a
// camera value that is not finite is cleared, a camera placed beyond the limit
// is left out, and each is named in the log.
TEST_F(Lmk_ToGpu, CamerasAndFramingHoldOnlyValuesAFloatRendererCanUse) {
    // The camera field tells the two outcomes apart: a repaired camera keeps its own name, while
    // one that was left out is replaced by Default_Framing_Camera. Either way exactly one camera
    // remains.
    struct Case {
        const char* name;
        void (*make)(lmk::Lmk_Scene*);
        const char* camera;
        const char* log;
    };
    // In the first case the box around the triangle runs from y = -4.25e37 to 0. Four of its eight
    // corners lie on the far side, hence 4 of 8 in the log.
    const Case cases[] = {
        {"a point near the float limit", [](lmk::Lmk_Scene* s) { s->prototypes[0].positions[2] = {0, -4.25e37f, 0}; },
         "Default_Framing_Camera",
         "Default framing camera: 4 of 8 points of the scene's bounds lie beyond 1e+09 or are not finite"},
        {"a camera placed beyond the limit",
         [](lmk::Lmk_Scene* s) {
             s->cameras.resize(1);
             s->cameras[0].name = "Lost";
             // 3e38 is still a finite float, so a finiteness check alone would accept it; the
             // distance limit is what rejects this camera.
             s->cameras[0].position = {0, 3e38f, 0};
         },
         "Default_Framing_Camera", "left out: its transform is not finite or places it beyond 1e+09"},
        {"a focus and far clip that are not finite",
         [](lmk::Lmk_Scene* s) {
             // Starts from a camera with valid axes, so that the infinite distances are the single
             // thing wrong with it and the camera itself survives.
             s->cameras.assign(1, _looking_down_z());
             s->cameras[0].name = "Wide";
             s->cameras[0].focus_distance = INFINITY;
             s->cameras[0].far_clip = INFINITY;
         },
         "Wide", "focus distance inf cleared, far clip inf cleared"},
        {"axes that give no direction",
         [](lmk::Lmk_Scene* s) {
             // resize leaves the axes at their defaults, which is exactly the fault this case
             // needs.
             s->cameras.resize(1);
             s->cameras[0].name = "Blind";
         },
         "Default_Framing_Camera", "Camera \"Blind\" left out: its transform gives it no direction to look along"},
        {"a field of view wider than a half turn",
         [](lmk::Lmk_Scene* s) {
             s->cameras.assign(1, _looking_down_z());
             s->cameras[0].name = "Wide";
             s->cameras[0].vfov = 4.0f;
         },
         "Wide", "vertical field of view 4 brought to 3.139 radians (179.9 degrees, the widest kept)"},
    };
    for (const Case& k : cases) {
        lmk::Lmk_Scene pkg = _bare();
        k.make(&pkg);
        Converted c;
        _convert(&pkg, &c);
        ASSERT_TRUE(c.ok) << k.name;
        ASSERT_EQ(c.scene.cameras.size(), 1u) << k.name;
        const gpu_scene::Camera& cam = c.scene.cameras[0];
        EXPECT_EQ(cam.name, k.camera) << k.name;
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) EXPECT_TRUE(std::isfinite(cam.transform.m[col][row])) << k.name;
        for (float v : {cam.focus_distance, cam.near_clip, cam.far_clip})
            EXPECT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 2e11f) << k.name;
        // The two streams are joined, so the case checks what is said without fixing whether it is
        // a warning or an error.
        EXPECT_NE((c.out + c.err).find(k.log), std::string::npos) << k.name << "\n" << c.out << c.err;
    }
    // The far point's scene is framed by the rest: the unit edge along x.
    lmk::Lmk_Scene pkg = _bare();
    cases[0].make(&pkg);
    Converted c;
    _convert(&pkg, &c);
    // The four corners left span x from 0 to 1 at y = 0, so the centre is 0.5 and the extent 1, as
    // for the undamaged triangle: 0.5 + 1.6 * 0.7 = 1.62.
    EXPECT_FLOAT_EQ(c.scene.cameras[0].transform.m[3][0], 0.5f + 1.6f * 0.7f);
    EXPECT_FLOAT_EQ(c.scene.cameras[0].far_clip, 100.0f);
}

TEST_F(Lmk_ToGpu, FramingCameraAndDefaultLight) {
    lmk::Lmk_Scene pkg = _bare();  // triangle spanning (0..1, 0..1, 0)
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.scene.cameras.size(), 1u);
    const gpu_scene::Camera& cam = c.scene.cameras[0];
    EXPECT_EQ(cam.name, "Default_Framing_Camera");
    // The camera sits at the centre of the bounds plus 1.6 times the largest extent along (0.7,
    // 0.9, 0.8). For an extent of 1 and the centre (0.5, 0.5, 0) that gives (1.62, 1.94, 1.28).
    EXPECT_FLOAT_EQ(cam.transform.m[3][0], 0.5f + 1.6f * 0.7f);
    EXPECT_FLOAT_EQ(cam.transform.m[3][1], 0.5f + 1.6f * 0.9f);
    EXPECT_FLOAT_EQ(cam.transform.m[3][2], 1.6f * 0.8f);
    EXPECT_FLOAT_EQ(cam.focus_distance, 1.6f);
    EXPECT_FLOAT_EQ(cam.near_clip, 0.01f);
    EXPECT_FLOAT_EQ(cam.far_clip, 100.0f);
    EXPECT_EQ(cam.horizontal_aperture, 36);
    // No lights and no world: the fallback lights every road gives, seen
    // from outside: a key and a fill at infinity that shine from fixed
    // directions in the camera's own frame, the key above the view axis, and
    // a dim surround. (A single dim light 250 units down the view, 150
    // above, left the triangle black.)
    EXPECT_TRUE(c.scene.lights.empty());
    ASSERT_EQ(c.scene.infinite_lights.size(), 3u);
    EXPECT_TRUE(c.scene.fallback_lights);
    const Infinite_Light& l = c.scene.infinite_lights[0];
    EXPECT_EQ(l.type, InfiniteLightType::Distant_Sun);
    EXPECT_EQ(_color(l.color), (std::array<float, 3>{1.0f, 0.98f, 0.95f}));
    EXPECT_FLOAT_EQ(l.intensity, 2.3f);
    // Elements 8 to 10 are the light's third axis, which points towards the light. The expected
    // value mixes the camera's right, up and backward columns by -0.5, 0.5 and 0.7, so the key
    // comes from the upper left behind the camera.
    std::array<float, 16> t = _matrix(l.transform);
    const auto& m = cam.transform.m;
    // Length of (-0.5, 0.5, 0.7), the square root of 0.99. The light's axis is a unit vector, so
    // the mix has to be divided by it.
    const float n = std::sqrt(0.5f * 0.5f + 0.5f * 0.5f + 0.7f * 0.7f);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(t[8 + k], (-0.5f * m[0][k] + 0.5f * m[1][k] + 0.7f * m[2][k]) / n, 1e-5f);
    EXPECT_EQ(c.scene.infinite_lights[2].type, InfiniteLightType::Solid_Ambient);
    EXPECT_NE(c.out.find("The scene has no light: fallback lights stand in, placed for camera "
                         "'Default_Framing_Camera': a key and a fill far off that turn with it"),
              std::string::npos)
        << c.out;

    // A single point: extent 10. World strength 1 with a black world still gets the fallback lights.
    lmk::Lmk_Scene point = _bare();
    // Three equal points have an extent of 0, which would put the camera on top of them. With 10
    // in its place the offset is 16, x is 2 + 11.2 = 13.2, and the far clip grows tenfold with the
    // extent.
    point.prototypes[0].positions = {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}};
    point.world_strength = 1;
    Converted p;
    _convert(&point, &p);
    ASSERT_TRUE(p.ok);
    EXPECT_FLOAT_EQ(p.scene.cameras[0].transform.m[3][0], 2 + 16 * 0.7f);
    EXPECT_FLOAT_EQ(p.scene.cameras[0].far_clip, 1000);
    EXPECT_TRUE(p.scene.fallback_lights);
    EXPECT_TRUE(p.scene.lights.empty());
    EXPECT_EQ(p.scene.infinite_lights.size(), 3u);

    // World lighting alone: no finite light, one ambient light.
    lmk::Lmk_Scene world = _bare();
    // A world with both strength and colour counts as lighting, so no fallback lights are added
    // and the single infinite light is the world's own.
    world.world_strength = 2;
    world.world_color = {0.1f, 0.2f, 0.3f};
    Converted w;
    _convert(&world, &w);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.scene.lights.empty());
    ASSERT_EQ(w.scene.infinite_lights.size(), 1u);
    EXPECT_EQ(w.scene.infinite_lights[0].type, InfiniteLightType::Solid_Ambient);
    EXPECT_EQ(w.scene.infinite_lights[0].intensity, 2);
    EXPECT_NE(w.out.find("0 textures, 0 lights"), std::string::npos) << w.out;
}

// Ten lights go in and are split by type, keeping their order. Lights 0, 1, 2, 3 and 8 come out as
// finite[0] to finite[4]; lights 4, 5, 6, 7 and 9 come back as inf[0] to inf[4].
TEST_F(Lmk_ToGpu, LightsByType) {
    gpu_scene::Scene scene;
    std::vector<lmk::Lmk_Light> lights(10);
    // Lit (a light at intensity 0, or of no colour, gives no light).
    for (lmk::Lmk_Light& l : lights) {
        l.intensity = 1;
        l.color = {1, 1, 1};
    }
    lights[0].type = lmk::LMK_LIGHT_RECT;
    // A spread that is not positive means the full half turn for area lights: -1 here and 0 on the
    // ellipse both become pi. The spot light below keeps its -1.
    lights[0].spread = -1;
    // Axes of length 2 and 3 check the normalising. Their cross product (1, 0, 0) x (0, 0, 1) is
    // (0, -1, 0), which is the -1 expected in t[9].
    lights[0].x_axis = {2, 0, 0};
    lights[0].y_axis = {0, 0, 3};
    lights[1].type = lmk::LMK_LIGHT_SPOT;
    lights[1].spread = -1;
    lights[2].type = lmk::LMK_LIGHT_POINT;
    lights[2].color = {1, 1, 1};
    // Temperatures are held between 1000 and 10000 K, so 20000 gives the tint of 10000 and 500
    // that of 1000. The white base colour leaves the tint unchanged in the result.
    lights[2].temperature = 20000;
    lights[3].type = lmk::LMK_LIGHT_POINT;
    lights[3].color = {1, 1, 1};
    lights[3].temperature = 500;
    lights[4].type = lmk::LMK_LIGHT_ENVIRONMENT;  // no path: ambient
    lights[4].color = {0.3f, 0.4f, 0.5f};
    lights[5].type = lmk::LMK_LIGHT_ENVIRONMENT;
    lights[5].texture_path = "sky.exr";
    lights[6].type = lmk::LMK_LIGHT_ENVIRONMENT;
    lights[6].texture_path = "sky.exr";
    lights[7].type = lmk::LMK_LIGHT_SUN;
    lights[7].position = {0, 0, 2};
    lights[7].size_a = 0.01f;
    lights[8].type = lmk::LMK_LIGHT_ELLIPSE;
    lights[8].spread = 0;
    lights[9].type = lmk::LMK_LIGHT_SUN;  // no stored vector: shines down its local -Z
    lights[9].x_axis = {1, 0, 0};
    lights[9].y_axis = {0, 0, 1};
    std::pmr::vector<Light> finite;
    std::pmr::vector<Infinite_Light> inf =
        ir_scene::convert_lmk_lights_to_gpu_lights(lights, heap(), &scene, &finite, 0, 0, 0, 0);
    ASSERT_EQ(finite.size(), 5u);
    EXPECT_EQ(finite[0].type, LightType::Rect_Area);
    EXPECT_FLOAT_EQ(finite[0].spread, 3.14159274f);
    std::array<float, 16> t = _matrix(finite[0].transform);
    EXPECT_EQ(t[0], 1);   // X normalised
    EXPECT_EQ(t[6], 1);   // Y normalised
    EXPECT_EQ(t[9], -1);  // Z = X x Y
    EXPECT_EQ(finite[1].type, LightType::Spot);
    EXPECT_EQ(finite[1].spread, -1);
    std::array<float, 3> hot = _color(finite[2].color), cold = _color(finite[3].color);
    std::array<float, 3> t10000 = ir_scene::lmk_blackbody_tint(10000), t1000 = ir_scene::lmk_blackbody_tint(1000);
    EXPECT_EQ(hot, t10000);
    EXPECT_EQ(cold, t1000);
    EXPECT_GT(hot[2], hot[0]);    // cool blue at 10000 K
    EXPECT_GT(cold[0], cold[2]);  // warm red at 1000 K
    // These are the Rec. 709 luminance weights. A sum of 1 means the tint shifts the hue without
    // making the light brighter or darker.
    EXPECT_NEAR(0.2126f * cold[0] + 0.7152f * cold[1] + 0.0722f * cold[2], 1.0f, 1e-4);
    EXPECT_EQ(finite[4].type, LightType::Ellipse_Area);
    EXPECT_FLOAT_EQ(finite[4].spread, 3.14159274f);

    ASSERT_EQ(inf.size(), 5u);
    EXPECT_EQ(inf[0].type, InfiniteLightType::Solid_Ambient);
    EXPECT_EQ(inf[0].texture_index, -1);
    EXPECT_EQ(_color(inf[0].color), (std::array<float, 3>{0.3f, 0.4f, 0.5f}));
    EXPECT_EQ(inf[1].type, InfiniteLightType::Environment_Map);
    EXPECT_EQ(inf[2].texture_index, inf[1].texture_index);  // one texture for one path
    ASSERT_EQ(scene.textures.size(), 1u);
    EXPECT_EQ(scene.textures[0].name, "sky.exr");  // the file the package names
    EXPECT_EQ(scene.textures[0].keep_float_pixels, 1);
    EXPECT_EQ(scene.textures[0].from_file, 1);
    EXPECT_EQ(scene.textures[0].is_color, 0u);
    EXPECT_EQ(inf[3].type, InfiniteLightType::Distant_Sun);
    std::array<float, 16> sun = _matrix(inf[3].transform);
    // The stored vector (0, 0, 2) has length 2, so a 1 here also shows that it was normalised.
    EXPECT_FLOAT_EQ(sun[10], 1);  // column 2 points towards the sun, as the stored vector does
    EXPECT_EQ(inf[3].angular_diameter, 0.01f);
    EXPECT_EQ(inf[3].flags, 0u);
    const std::array<float, 16> fallback = _matrix(inf[4].transform);
    EXPECT_FLOAT_EQ(fallback[8], 0);  // towards the sun: local Z = X x Y = (0, -1, 0)
    EXPECT_FLOAT_EQ(fallback[9], -1);
    EXPECT_FLOAT_EQ(fallback[10], 0);
    // This scene is a plain local, not held by a Converted, so it must be released by hand.
    gpu_scene::destroy_scene(&scene, nullptr);
}

// Two skies that differ in sun direction alone. The first yields a sky and a separate sun light,
// the second just a sky, which makes three infinite lights in all.
TEST_F(Lmk_ToGpu, SkyAndItsSun) {
    gpu_scene::Scene scene;
    std::vector<lmk::Lmk_Light> lights(2);
    lights[0].type = lmk::LMK_LIGHT_SKY;
    lights[0].flags = 0x08;  // with sun
    // Already of unit length (0.36 + 0.64 = 1), with z as the height above the horizon.
    lights[0].position = {0, 0.6f, 0.8f};
    lights[0].intensity = 2;
    lights[0].color = {1, 1, 1};
    lights[0].size_b = 4;  // turbidity
    lights[0].spread = 0.5f;
    lights[1] = lights[0];
    lights[1].position = {0, 0.2f, -0.98f};  // sun well below the horizon
    std::pmr::vector<Light> finite;
    std::pmr::vector<Infinite_Light> inf =
        ir_scene::convert_lmk_lights_to_gpu_lights(lights, heap(), &scene, &finite, 0, 0, 0, 0);
    EXPECT_TRUE(finite.empty());
    ASSERT_EQ(inf.size(), 3u);
    EXPECT_EQ(inf[0].type, InfiniteLightType::Procedural_Sky);
    std::array<float, 16> t = _matrix(inf[0].transform);
    // A sky needs no position, so the fourth column, which holds the translation of a placed
    // light, carries sky parameters instead. Code that reads t[12] to t[15] must look at the light
    // type first.
    EXPECT_FLOAT_EQ(t[12], 4);     // turbidity
    EXPECT_FLOAT_EQ(t[15], 0.5f);  // albedo
    EXPECT_FLOAT_EQ(t[14], 0.5f);  // Q2 = albedo
    EXPECT_EQ(inf[0].flags, 1u);
    EXPECT_FLOAT_EQ(inf[0].angular_diameter, 0.009512044f);
    EXPECT_EQ(inf[1].type, InfiniteLightType::Distant_Sun);
    EXPECT_EQ(inf[1].flags, 0x40u);
    EXPECT_FLOAT_EQ(inf[1].intensity, 24);
    std::array<float, 3> sun_color = _color(inf[1].color);
    EXPECT_LT(sun_color[2], sun_color[0]);                      // blue is attenuated most
    EXPECT_EQ(inf[2].type, InfiniteLightType::Procedural_Sky);  // the second sky adds no sun
    gpu_scene::destroy_scene(&scene, nullptr);
}

// One package is converted twice. The first run has no materials and leaves the subgraphs in
// place; the second has materials and moves the subgraphs out, which is why the package list is
// empty at the end.
TEST_F(Lmk_ToGpu, MaterialsTexturesAndSubgraphs) {
    lmk::Lmk_Scene pkg = _bare();
    pkg.subgraphs.push_back(nodes::Subgraph{.id = 4, .name = "Group", .graph = nodes::graph_create(nullptr)});
    // Without materials: the default material; subgraphs stay with the package.
    {
        Converted c;
        _convert(&pkg, &c);
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(c.scene.materials.size(), 1u);
        EXPECT_EQ(c.scene.materials[0].name, "Default_UsdPreviewSurface");
        EXPECT_EQ(c.scene.material_functions[0].name, "eval_usd_preview_surface");
        EXPECT_TRUE(c.scene.subgraphs.empty());
        EXPECT_EQ(pkg.subgraphs.size(), 1u);
    }
    pkg.materials.resize(2);
    pkg.materials[1].name = "Glass";
    // Both low bits are set, and both the transparent and the transmissive mark are expected from
    // them.
    pkg.materials[1].flags = 3;
    pkg.materials[1].graph = nodes::graph_create(nullptr);
    // One node is enough to recognise this graph by its node count after it has moved to the GPU
    // scene.
    nodes::node_create(&pkg.materials[1].graph, nodes::node_type_id("core", "x"));
    pkg.textures.resize(2);
    // Kind 1 names a file and kind 0 carries its bytes in the package. The first must keep its
    // path and be marked from_file; the second must bring its three bytes along.
    pkg.textures[0].kind = 1;
    pkg.textures[0].path = "a.png";
    pkg.textures[0].usage = 7;
    pkg.textures[1].kind = 0;
    pkg.textures[1].data = {9, 8, 7};
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.scene.materials.size(), 2u);
    EXPECT_EQ(c.scene.materials[1].name, "Glass");
    EXPECT_EQ(c.scene.materials[1].index, 1u);
    EXPECT_TRUE(c.scene.materials[1].transparent);
    EXPECT_TRUE(c.scene.materials[1].transmissive);
    EXPECT_EQ(c.scene.materials[1].graph.nodes.size(), 1u);
    EXPECT_EQ(c.scene.material_functions[1].entry, "evaluate_material_1");
    ASSERT_EQ(c.scene.subgraphs.size(), 1u);
    EXPECT_EQ(c.scene.subgraphs[0].name, "Group");
    EXPECT_TRUE(pkg.subgraphs.empty());
    ASSERT_EQ(c.scene.textures.size(), 2u);
    EXPECT_EQ(c.scene.textures[0].name, "a.png");
    EXPECT_EQ(c.scene.textures[0].path, "a.png");
    EXPECT_EQ(c.scene.textures[0].from_file, 1);
    EXPECT_EQ(c.scene.textures[0].is_color, 1u);
    EXPECT_EQ(c.scene.textures[1].from_file, 0);
    EXPECT_EQ(c.scene.textures[1].is_color, 0u);
    EXPECT_EQ(c.scene.textures[1].data.size(), 3u);
    lmk::destroy_scene(&pkg, nullptr);
}

// The sample scene with one geometry file cut after its header: the load
// counts what was read (4 of its 5 prototypes), names the cut file and what
// it lost, and the conversion names the object left without geometry; the
// other objects still render.
TEST_F(Lmk_ToGpu, CutGeometryFileIsCountedAndItsObjectNamed) {
    const lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
    // The log lines checked below count 4 of 5, so the test stops here if the sample scene changes
    // size.
    ASSERT_EQ(desc.geometries.size(), 5u);
    std::vector<lmk_pack::Package_File> files = lmk_pack::build_package(desc);
    // The file is shortened, not removed: it is still found on disk, so the loader has to report
    // it as damaged rather than missing.
    for (lmk_pack::Package_File& f : files)
        if (f.path == "geometry/mesh_2.geom") f.bytes.resize(200);
    const std::string dir = lmk_pack::make_temp_dir("lmk_to_gpu");
    ASSERT_TRUE(lmk_pack::write_package_files(files, dir));
    logging::Log_Config config;
    config.options = 0;
    logging::set_config_for_tests(config);
    // The parse logs too, and _convert captures just the conversion, so this part needs captures
    // of its own. They end before _convert starts new ones.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    lmk::Lmk_Scene pkg;
    ASSERT_EQ(lmk::parse_custom_file(dir, heap(), nullptr, &pkg), lmk::CustomImporterError::None);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    logging::set_config_for_tests(logging::Log_Config{});
    EXPECT_NE(log.find("Loaded 4 geometry prototypes\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SUCCEEDED in "), std::string::npos) << log;
    // The escaped bytes are a UTF-8 em dash. The space after them matters: a hex escape takes in
    // as many hex digits as follow it.
    EXPECT_NE(log.find(" \xE2\x80\x94 4 of 5 prototypes read, 5 instances"), std::string::npos) << log;
    EXPECT_NE(log.find("Geometry prototype '" + dir + "/geometry/mesh_2.geom' is cut or damaged (200 bytes): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; it keeps no positions and triangle indices, so the objects placing it have no geometry\n"),
              std::string::npos)
        << log;
    // No file is missing: the line for empty slots is not said.
    EXPECT_EQ(log.find("are missing"), std::string::npos) << log;
    lmk_pack::remove_tree(dir);

    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok) << c.err;
    // Losing prototype 2 costs one mesh and the one instance that places it; the other four of
    // each come through.
    EXPECT_EQ(c.scene.meshes.size(), 4u);
    EXPECT_EQ(c.scene.instances.size(), 4u);
    EXPECT_NE(c.out.find("1 object has no geometry and is left out: '" + desc.instances[2].name +
                         "' (prototype 2 was not read)\n"),
              std::string::npos)
        << c.out;
}

// Objects left without geometry are named in one line: the first eight, then
// how many more; an object naming a prototype the package does not hold is
// told apart from one whose prototype was not read.
TEST_F(Lmk_ToGpu, ObjectsWithoutGeometryAreNamedInOneLine) {
    lmk::Lmk_Scene pkg = _bare();
    // A default-constructed prototype stands for a slot that exists but was never filled, so
    // instances of it are reported as "was not read".
    pkg.prototypes.emplace_back();  // slot 1: no file filled it
    for (int i = 0; i < 9; ++i) {
        pkg.instances.push_back(_instance(1));
        pkg.instances.back().name = "Chair_" + std::to_string(i);
    }
    pkg.instances.push_back(_instance(7));  // no prototype 7, and no id to find one by
    pkg.instances.back().name = "Ghost";
    Converted c;
    _convert(&pkg, &c);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.scene.instances.size(), 1u);
    std::string named;
    // Builds the expected list for Chair_0 to Chair_7, with a comma before each but the first. Ten
    // objects are dropped and eight named, so Chair_8 and Ghost make up the "2 more".
    for (int i = 0; i < 8; ++i) named += (i ? ", 'Chair_" : "'Chair_") + std::to_string(i) + "' (prototype 1 was not read)";
    EXPECT_NE(c.out.find("10 objects have no geometry and are left out: " + named + " and 2 more\n"),
              std::string::npos)
        << c.out;

    // In the first run Ghost falls among the unnamed ones. Converting it alone brings its own
    // reason into the log: index 7 is outside the package, not a slot that failed to load.
    pkg = _bare();
    pkg.instances.push_back(_instance(7));
    pkg.instances.back().name = "Ghost";
    Converted d;
    _convert(&pkg, &d);
    ASSERT_TRUE(d.ok);
    EXPECT_NE(d.out.find("1 object has no geometry and is left out: 'Ghost' (prototype 7 is not in the package)\n"),
              std::string::npos)
        << d.out;
}

TEST_F(Lmk_ToGpu, SingleFileLoad) {
    std::string dir = lmk_pack::make_temp_dir("lmk_to_gpu");
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(lmk_pack::minimal_package()), dir));
    logging::Log_Config config;
    config.options = 0;
    logging::set_config_for_tests(config);
    {
        // The path names a file inside the package, not the folder; the loader finds the package
        // around it.
        ir_scene::Lmk_Load_Result r = ir_scene::load_and_convert_lmk_file(dir + "/instances.lmk", heap());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.scene.meshes.size(), 1u);
        EXPECT_EQ(r.scene.materials.size(), 1u);
        EXPECT_EQ(r.scene.materials[0].graph.nodes.size(), 2u);  // outlives the package's arena
        // The load result does not release its scene in this test's place, so it is done here once
        // the checks are over.
        gpu_scene::destroy_scene(&r.scene, nullptr);
    }
    // The captures start after the good load and are read before the third one, so the log holds
    // the output of the failing path alone and can be compared as a whole.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ir_scene::Lmk_Load_Result bad = ir_scene::load_and_convert_lmk_file(dir + "/nothing/here", heap());
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reason, "it does not exist");
    // A file that is there, in a folder without a manifest.
    std::remove((dir + "/scene.lmk").c_str());
    ir_scene::Lmk_Load_Result loose = ir_scene::load_and_convert_lmk_file(dir + "/instances.lmk", heap());
    EXPECT_FALSE(loose.ok);
    EXPECT_EQ(loose.reason, "it is not in a scene package (no scene.lmk beside it)");
    // One line names the path and why, with no code name of the importer's.
    EXPECT_EQ(log, "Error: '" + dir + "/nothing/here' is not a valid LMK package directory (it does not exist)\n");
    logging::set_config_for_tests(logging::Log_Config{});
    lmk_pack::remove_tree(dir);
}

TEST_F(Lmk_ToGpu, EmptyPathIsABrokenPrecondition) {
    // An empty path ends the process, unlike a wrong path, which returns ok = false with a reason.
    // EXPECT_DEATH runs the call in a child process and matches the text against its standard
    // error, so the other tests go on.
    EXPECT_DEATH(ir_scene::load_and_convert_lmk_file("", heap()), "LMK filepath is empty");
}
