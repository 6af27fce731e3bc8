// The bundled sample scene: it is exactly what the package writer produces,
// and it loads, converts and verifies cleanly.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/memory.h"
#include "ir_scene/lmk_to_gpu.h"
#include "ir_scene/mesh_verifier.h"
#include "lmk_pack/pack_writer.h"
#include "logging/logger.h"

namespace {

// These tests hold the sample package on disk to two promises: it matches byte for byte what the
// writer builds from the simple scene, and it loads into a sound GPU scene. The first test
// compares contents and then file lists. The second loads the package with the log silenced, then
// checks counts, mesh topology, triangle facing and the camera's pose. The tests share only this
// path.
const std::string SAMPLE = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";

// A file that cannot be opened gives an empty buffer rather than an error, so a missing package
// file shows up as a content mismatch.
lmk_pack::Bytes _read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return lmk_pack::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Lmk_SampleScene, CheckedInPackageMatchesTheWriter) {
    std::set<std::string> expected;
    for (const lmk_pack::Package_File& f : lmk_pack::build_package(lmk_pack::simple_scene())) {
        expected.insert(f.path);
        EXPECT_TRUE(_read(SAMPLE + "/" + f.path) == f.bytes)
            << f.path << " differs: regenerate it with `lmk_pack resources/Simple.lmk`";
    }
    // The loop above finds missing or changed files; comparing the sets of relative paths also
    // catches stale files that the writer no longer produces.
    std::set<std::string> present;
    for (const auto& e : std::filesystem::recursive_directory_iterator(SAMPLE))
        if (e.is_regular_file()) present.insert(std::filesystem::relative(e.path(), SAMPLE).string());
    EXPECT_EQ(present, expected);
}

TEST(Lmk_SampleScene, LoadsConvertsAndVerifiesCleanly) {
    logging::Log_Config quiet;
    quiet.categories = 0;
    logging::set_config_for_tests(quiet);
    testing::internal::CaptureStderr();
    ir_scene::Lmk_Load_Result r = ir_scene::load_and_convert_lmk_file(SAMPLE, std::pmr::get_default_resource());
    std::string err = testing::internal::GetCapturedStderr();
    // The default log settings come back before the first ASSERT, which returns from the test on
    // failure and would otherwise leave later tests with a silent log.
    logging::set_config_for_tests(logging::Log_Config{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(err, "");
    const gpu_scene::Scene& s = r.scene;
    EXPECT_EQ(s.meshes.size(), 5u);
    EXPECT_EQ(s.instances.size(), 5u);
    EXPECT_EQ(s.materials.size(), 5u);
    EXPECT_EQ(s.cameras.size(), 1u);
    EXPECT_EQ(s.lights.size(), 1u);
    ASSERT_EQ(s.infinite_lights.size(), 1u);
    EXPECT_EQ(s.infinite_lights[0].type, InfiniteLightType::Solid_Ambient);
    std::set<std::string> names;
    for (const gpu_scene::Material& m : s.materials) {
        names.insert(std::string(m.name));
        EXPECT_EQ(m.graph.links.size(), 1u) << m.name;
    }
    // A set drops duplicates, so five entries mean that the five material names all differ.
    EXPECT_EQ(names.size(), 5u);

    for (const gpu_scene::Mesh& m : s.meshes) {
        common::Temp_Scope temp;
        ir_scene::Mesh_Verification_Result v = ir_scene::verify_mesh(m, temp.allocator());
        EXPECT_TRUE(v.passed) << m.name;
        EXPECT_EQ(v.winding_conflicts, 0) << m.name;
        EXPECT_EQ(v.non_manifold_edges, 0) << m.name;
        // Triangles face the way their vertex normals point.
        for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
            const auto& a = m.positions[m.indices[t]];
            const auto& b = m.positions[m.indices[t + 1]];
            const auto& c = m.positions[m.indices[t + 2]];
            float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            // Cross product of two edges, left unnormalised because only the sign of d matters.
            // With a = (0,0,0), b = (1,0,0), c = (0,1,0) it is (0,0,1), and three +z normals give
            // d = 3; swapping b and c gives -3. A triangle without area gives 0 and fails too.
            float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            const auto& vn = m.normals[m.indices[t]];
            const auto& wn = m.normals[m.indices[t + 1]];
            const auto& xn = m.normals[m.indices[t + 2]];
            float d = n[0] * (vn[0] + wn[0] + xn[0]) + n[1] * (vn[1] + wn[1] + xn[1]) + n[2] * (vn[2] + wn[2] + xn[2]);
            ASSERT_GT(d, 0.0f) << m.name << " triangle " << t / 3;
        }
    }
    // The package is +Z up: the camera stands in front of the set (-y), above
    // the floor, looks along +y with its up axis towards +z.
    const gpu_scene::Camera& cam = s.cameras[0];
    // The first index of m picks the column: 1 is up, 2 is back and 3 is the position.
    EXPECT_LT(cam.transform.m[2][1], -0.9f);  // back axis -y: looking along +y, towards the set
    EXPECT_GT(cam.transform.m[1][2], 0.9f);   // up axis close to +z
    EXPECT_LT(cam.transform.m[3][1], 0.0f);
    EXPECT_GT(cam.transform.m[3][2], 0.0f);
    gpu_scene::destroy_scene(&r.scene, nullptr);
}
