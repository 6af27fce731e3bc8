// Mesh verifier: its findings, counters, the cap on kept issues and the report.

#include "ir_scene/mesh_verifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/memory.h"
#include "support/log_capture.h"

using ir_scene::Mesh_Issue_Type;

namespace {

// Builds small meshes in memory, runs the verifier on them and compares the returned counters, the
// issue list and the captured log text with exact values. Tests start from a hand-made vertex and
// index list or from a closed tetrahedron, then spoil chosen attributes so that the expected
// findings can be counted by hand. Verification goes through one helper that lends the temp
// allocator and records the log. The issues therefore live in temp memory, which the fixture
// releases after the test body, so results must not outlive their test.
gpu_scene::Mesh _mesh(std::vector<std::array<float, 3>> positions, std::vector<uint32_t> indices) {
    gpu_scene::Mesh m;
    m.name = "Test";
    m.positions.assign(positions.begin(), positions.end());
    m.indices.assign(indices.begin(), indices.end());
    // One submesh spans the whole index list, so its range is in bounds by construction and tests
    // that don't target submeshes get no range finding from it.
    m.submeshes.push_back(gpu_scene::SubMesh{.indices_start = 0, .indices_count = (uint32_t)indices.size()});
    return m;
}

// A closed tetrahedron with outward winding.
gpu_scene::Mesh _tetra() {
    return _mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

// The issues in result sit on the temp allocator, while printed is an ordinary string with its own
// storage.
struct Verified {
    ir_scene::Mesh_Verification_Result result;
    std::string printed;
};

// The report goes to the log: one warning of category Scene.
Verified _verify(const gpu_scene::Mesh& mesh) {
    // The capture has to exist before verify_mesh runs, because the report is logged during that
    // call and not returned.
    lmk_test::Log_Capture log;
    Verified v{ir_scene::verify_mesh(mesh, common::temp_allocator()), ""};
    v.printed = log.text();
    return v;
}

// Counts by type, so a test can check one kind of finding without depending on its place in the
// list. Each comparison adds 0 or 1.
size_t _count(const ir_scene::Mesh_Verification_Result& r, Mesh_Issue_Type type) {
    size_t n = 0;
    for (const auto& i : r.issues) n += i.type == type;
    return n;
}

struct MeshVerifier_Checks : testing::Test {
    // Runs after the test body has returned, when its local results are already destroyed, so no
    // issue list still points into the freed memory.
    void TearDown() override { common::temp_free_all(); }
};

}  // namespace

TEST_F(MeshVerifier_Checks, CleanClosedMeshPassesSilently) {
    gpu_scene::Mesh m = _tetra();
    Verified v = _verify(m);
    EXPECT_TRUE(v.result.passed);
    EXPECT_FALSE(v.result.has_warnings);
    EXPECT_TRUE(v.result.issues.empty());
    // Four triangles give 12 edge uses. Each of the 6 edges is used twice, in opposite directions,
    // so none is left as a boundary.
    EXPECT_EQ(v.result.manifold_edge_count, 6);
    EXPECT_EQ(v.result.boundary_edge_count, 0);
    EXPECT_EQ(v.result.triangle_count, 4);
    EXPECT_EQ(v.printed, "");
}

TEST_F(MeshVerifier_Checks, WarningsAlonePrintNothing) {
    // The three points lie on the x axis, so the triangle has distinct corners but no area.
    gpu_scene::Mesh m = _mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 1, 2});  // zero area
    m.normals = {{0, 2, 0}, {0, 1, 0}, {0, 1, 0}};                            // unnormalised
    Verified v = _verify(m);
    EXPECT_TRUE(v.result.passed);
    EXPECT_TRUE(v.result.has_warnings);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Degenerate_Triangle_Zero_Area), 1u);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Unnormalized_Normal), 1u);
    // A zero-area triangle still takes part in the edge count: its three edges each belong to one
    // triangle.
    EXPECT_EQ(v.result.boundary_edge_count, 3);
    EXPECT_EQ(v.printed, "");
    // The issue list and its messages live on the allocator the caller gave.
    EXPECT_EQ(v.result.issues.get_allocator().resource(), common::temp_allocator());
    EXPECT_EQ(v.result.issues[0].message.get_allocator().resource(), common::temp_allocator());
}

TEST_F(MeshVerifier_Checks, NormalLengths) {
    // The lengths bracket the tolerance: 1.04 is accepted and 1.06 is reported. A tiny length such
    // as 5e-6 counts as zero. An unnormalised normal raises an issue but leaves invalid_normals at
    // 0, unlike the zero-length and NaN cases.
    struct Case {
        float length;
        Mesh_Issue_Type expected;  // None: no issue
        int invalid_normals;
    } cases[] = {
        {1.04f, Mesh_Issue_Type::None, 0},
        {1.06f, Mesh_Issue_Type::Unnormalized_Normal, 0},
        {5e-6f, Mesh_Issue_Type::Zero_Length_Normal, 1},
        {NAN, Mesh_Issue_Type::Invalid_Normal_Value, 1},
    };
    for (const Case& c : cases) {
        gpu_scene::Mesh m = _tetra();
        // Only the last normal varies, which is why the issue must carry index 3.
        m.normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, c.length, 0}};
        Verified v = _verify(m);
        EXPECT_EQ(v.result.invalid_normals, c.invalid_normals) << c.length;
        if (c.expected == Mesh_Issue_Type::None) {
            EXPECT_TRUE(v.result.issues.empty()) << c.length;
            continue;
        }
        ASSERT_EQ(v.result.issues.size(), 1u) << c.length;
        EXPECT_EQ(v.result.issues[0].type, c.expected);
        EXPECT_EQ(v.result.issues[0].index, 3);
    }
    // A count mismatch warns once and still checks every normal.
    gpu_scene::Mesh m = _tetra();
    m.normals = {{0, 1, 0}, {0, 0, 0}};
    Verified v = _verify(m);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Normal_Count_Mismatch), 1u);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Zero_Length_Normal), 1u);
    EXPECT_EQ(v.result.issues[0].message, "Normals count (2) does not match positions count (4)");
    // The mismatch adds one and the zero-length normal adds one.
    EXPECT_EQ(v.result.invalid_normals, 2);
}

TEST_F(MeshVerifier_Checks, TangentsAndUVs) {
    gpu_scene::Mesh m = _tetra();
    // Tangent 2 is wrong twice, with a zero direction and w = 0.5, and both findings count towards
    // invalid_tangents. The second tangent shows that w = -1 is valid.
    m.tangents = {{1, 0, 0, 1}, {1, 0, 0, -1}, {0, 0, 0, 0.5f}, {1, 0, 0, 1}};
    // Three UVs for four positions plus one NaN give the two invalid_uvs expected below.
    m.uv_maps.push_back(gpu_scene::UV_Map{.name = "uv_map_0", .uvs = {{0, 0}, {NAN, 0}, {0, 1}}});
    Verified v = _verify(m);
    EXPECT_TRUE(v.result.passed);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Zero_Length_Tangent), 1u);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Invalid_Tangent_Sign), 1u);
    EXPECT_EQ(v.result.invalid_tangents, 2);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::UV_Count_Mismatch), 1u);
    EXPECT_EQ(_count(v.result, Mesh_Issue_Type::Invalid_UV_Value), 1u);
    EXPECT_EQ(v.result.invalid_uvs, 2);
    bool found = false;
    for (const auto& i : v.result.issues) {
        if (i.type == Mesh_Issue_Type::Invalid_Tangent_Sign)
            EXPECT_EQ(i.message, "Tangent 2 bitangent sign w (0.500000) is not +/-1.0");
        if (i.type == Mesh_Issue_Type::UV_Count_Mismatch) {
            EXPECT_EQ(i.message, "UVMap 'uv_map_0' count (3) does not match positions count (4)");
            found = true;
        }
    }
    // Without this flag the message check inside the loop could be skipped unnoticed if no
    // matching issue were present.
    EXPECT_TRUE(found);
}

TEST_F(MeshVerifier_Checks, ThousandOutOfBoundsTrianglesKeepExactCounters) {
    std::vector<uint32_t> indices;
    // Index 9 is past the three positions, so each of the 1000 triangles is out of bounds.
    for (int t = 0; t < 1000; ++t) indices.insert(indices.end(), {0, 1, 9});
    gpu_scene::Mesh m = _mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, indices);
    Verified v = _verify(m);
    EXPECT_FALSE(v.result.passed);
    EXPECT_EQ(v.result.out_of_bounds_triangles, 1000);
    // The kept list stops at 100 issues while the counter above goes on to 1000.
    EXPECT_EQ(v.result.issues.size(), 100u);
    // Out-of-bounds triangles are left out of the edge tally; otherwise their shared edge 0-1
    // would show up here.
    EXPECT_EQ(v.result.manifold_edge_count + v.result.boundary_edge_count + v.result.non_manifold_edge_count, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The headline counts kept issues, 100, whereas the summary line uses the full counter.
    EXPECT_EQ(v.printed.rfind("[WARN ] [SCENE   ] Mesh 'Test' has 100 verification errors\n", 0), 0u) << v.printed;
    EXPECT_NE(v.printed.find("  - Indices Out Of Bounds: 1000\n"), std::string::npos);
    EXPECT_NE(v.printed.find("  Detailed Issues (showing 100):\n"), std::string::npos);
    // The issue number starts at 1 and the triangle index at 0, so entry #100 is triangle 99.
    EXPECT_NE(v.printed.find("  [ERR ] #100 (Index_Out_Of_Bounds, idx=99): Triangle 99 has out-of-bounds index: "
                             "(0, 1, 9) >= 3\n"),
              std::string::npos)
        << v.printed;
}

TEST_F(MeshVerifier_Checks, EdgeTopology) {
    // (0,1,2) and (0,1,3) run along 0 -> 1 in the same direction.
    gpu_scene::Mesh winding = _mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}}, {0, 1, 2, 0, 1, 3});
    Verified v = _verify(winding);
    EXPECT_EQ(v.result.winding_conflicts, 1);
    // The shared edge is counted as a winding conflict and not as manifold, although exactly two
    // triangles use it.
    EXPECT_EQ(v.result.manifold_edge_count, 0);
    ASSERT_EQ(v.result.issues.size(), 1u);
    EXPECT_EQ(v.result.issues[0].message, "Triangles 0 and 1 share edge (0 -> 1) with conflicting winding order");
    EXPECT_EQ(v.printed, "");

    // Three triangles on the edge 0-1.
    gpu_scene::Mesh fan = _mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 1, 2, 1, 0, 3, 0, 1, 4});
    v = _verify(fan);
    EXPECT_EQ(v.result.non_manifold_edges, 1);
    EXPECT_EQ(v.result.non_manifold_edge_count, 1);
    ASSERT_EQ(_count(v.result, Mesh_Issue_Type::Non_Manifold_Edge), 1u);
    EXPECT_EQ(v.result.issues[0].message, "Edge between vertices 0 and 1 is shared by 3 triangles (non-manifold)");
}

TEST_F(MeshVerifier_Checks, IndexAndSubmeshErrorsAndTheFullReport) {
    // Seven indices make two whole triangles with one index left over. The triangles share edge
    // 0-1 in opposite directions, giving 1 manifold and 4 boundary edges.
    gpu_scene::Mesh m = _mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 1});
    // This one submesh yields two errors: 5 is not a multiple of 3, and 3 + 5 = 8 runs past the 7
    // indices.
    m.submeshes = {gpu_scene::SubMesh{.indices_start = 3, .indices_count = 5}};
    m.positions[3] = {NAN, 0, 0};
    m.name = "";
    Verified v = _verify(m);
    EXPECT_EQ(v.result.triangle_count, 2);
    EXPECT_EQ(v.result.submesh_errors, 2);
    EXPECT_EQ(v.result.invalid_positions, 1);
    const std::string expected =
        "[WARN ] [SCENE   ] Mesh '' has 4 verification errors\n"
        "=== Mesh Verification Report: Unnamed Mesh [FAILED] ===\n"
        "  Vertices: 4 | Triangles: 2 | SubMeshes: 1\n"
        "  Manifold Edges: 1 | Boundary Edges: 4 | Non-Manifold Edges: 0\n"
        "  Issues Detected:\n"
        "  - SubMesh Errors: 2\n"
        "  - Invalid Positions (NaN/Inf): 1\n"
        "  Detailed Issues (showing 4):\n"
        "  [ERR ] #1 (Indices_Not_Divisible_By_3, idx=0): Indices count (7) is not divisible by 3\n"
        "  [ERR ] #2 (Submesh_Indices_Not_Divisible_By_3, idx=0): SubMesh 0 indices_count (5) is not divisible by 3\n"
        "  [ERR ] #3 (Submesh_Out_Of_Bounds, idx=0): SubMesh 0 range [3..8) exceeds indices length 7\n"
        "  [ERR ] #4 (Invalid_Position_Value, idx=3): Vertex 3 position contains NaN or Inf ([nan, 0, 0])\n"
        "=====================================================\n";
    // Comparing the whole text also fixes the order of findings: indices, submeshes, then
    // positions. The empty name stays empty in the headline but becomes "Unnamed Mesh" in the
    // report title.
    EXPECT_EQ(v.printed, expected);
}

TEST_F(MeshVerifier_Checks, MeshWithoutPositions) {
    gpu_scene::Mesh m;
    m.indices = {0, 1, 2};
    Verified v = _verify(m);
    // Indices 0, 1 and 2 would all be out of bounds here, yet a single issue is expected, so the
    // missing positions must end the checks early.
    ASSERT_EQ(v.result.issues.size(), 1u);
    // This error carries type None, so a None type on an issue does not mean that the mesh passed.
    EXPECT_EQ(v.result.issues[0].type, Mesh_Issue_Type::None);
    EXPECT_EQ(v.result.issues[0].message, "Mesh has 0 positions");
    EXPECT_FALSE(v.result.passed);
    EXPECT_NE(v.printed.find("Mesh has 0 positions"), std::string::npos);
}
