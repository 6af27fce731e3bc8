// Mesh extraction over small Mesh prims written in the text format:
// triangulation and winding, vertex sharing and welding, primvar
// interpolations, subsets, UDIM tiles, transforms, display colours and the
// final pass.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "extraction_test_fixture.h"
#include "ir_scene/cpu/usd/schema_geom.h"

namespace {

using usd_test::Extraction_Fixture;
using usd_test::scale_translate;
using Mesh_Extraction = Extraction_Fixture;

constexpr const char* QUAD = R"(
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
)";

// A unit cube: 8 points, six outward quads.
constexpr const char* CUBE = R"(
    point3f[] points = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1), (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
    int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]
    int[] faceVertexIndices = [0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 3, 7, 6, 2, 0, 4, 7, 3, 1, 2, 6, 5]
)";
const int CUBE_FVI[24] = {0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 3, 7, 6, 2, 0, 4, 7, 3, 1, 2, 6, 5};

std::string mesh_prim(const std::string& name, const std::string& body, const std::string& extra = "") {
    return "def Mesh \"" + name + "\" {\n" + body + extra + "}\n";
}

std::string vec3_list(const std::vector<std::array<float, 3>>& v) {
    std::string out = "[";
    char buf[96];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s(%.9g, %.9g, %.9g)", i ? ", " : "", v[i][0], v[i][1], v[i][2]);
        out += buf;
    }
    return out + "]";
}

// Triangulation is a fan from the first corner; "leftHanded" and a mirroring
// transform each reverse it, and both together cancel.
TEST_F(Mesh_Extraction, QuadWindingByOrientationAndMirror) {
    stage_from(mesh_prim("R", QUAD) + mesh_prim("L", QUAD, "uniform token orientation = \"leftHanded\"\n"));
    const usd::Matrix4f mirror = scale_translate(-1, 1, 1);
    struct Case {
        const char* prim;
        usd::Matrix4f transform;
        std::vector<uint32_t> indices;
    } cases[] = {
        {"/R", usd::MATRIX4F_IDENTITY, {0, 1, 2, 0, 2, 3}},
        {"/L", usd::MATRIX4F_IDENTITY, {0, 2, 1, 0, 3, 2}},
        {"/R", mirror, {0, 2, 1, 0, 3, 2}},
        {"/L", mirror, {0, 1, 2, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim}, c.transform)) << c.prim;
        EXPECT_EQ(indices(), c.indices) << c.prim;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Vertex sharing: per-point primvars share one vertex per point; face-varying
// ones weld corners whose values agree.
TEST_F(Mesh_Extraction, VertexCountsBySharingAndWelding) {
    std::vector<std::array<float, 3>> face_normals, point_normals;
    const std::array<float, 3> axis_normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    for (int f = 0; f < 6; ++f)
        for (int k = 0; k < 4; ++k) face_normals.push_back(axis_normals[f]);
    const float s = 1.0f / std::sqrt(3.0f);
    for (int p = 0; p < 8; ++p) point_normals.push_back({(p == 1 || p == 2 || p == 5 || p == 6) ? s : -s,
                                                         (p == 2 || p == 3 || p == 6 || p == 7) ? s : -s,
                                                         p >= 4 ? s : -s});
    std::string st_indices = "[";
    for (int c = 0; c < 24; ++c) st_indices += (c ? ", " : "") + std::to_string(CUBE_FVI[c]);
    st_indices += "]";
    stage_from(
        mesh_prim("FaceVarying", CUBE,
                  "normal3f[] normals = " + vec3_list(face_normals) + " ( interpolation = \"faceVarying\" )\n") +
        mesh_prim("Vertex", CUBE,
                  "normal3f[] primvars:normals = " + vec3_list(point_normals) + " ( interpolation = \"vertex\" )\n") +
        mesh_prim("IndexedUV", CUBE,
                  "texCoord2f[] primvars:st = [(0,0), (1,0), (1,1), (0,1), (0,0.5), (1,0.5), (0.5,1), (0.5,0)] ( "
                  "interpolation = \"faceVarying\" )\nint[] primvars:st:indices = " +
                      st_indices + "\n") +
        mesh_prim("Plain", CUBE));
    struct Case {
        const char* prim;
        size_t vertices;
    } cases[] = {{"/FaceVarying", 24}, {"/Vertex", 8}, {"/IndexedUV", 8}, {"/Plain", 8}};
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim})) << c.prim;
        EXPECT_EQ(mesh.positions.size(), c.vertices) << c.prim;
        EXPECT_EQ(mesh.indices.size(), 36u) << c.prim;
        usd::usd_finalize_extracted_mesh(&mesh);
        // Every normal of a closed convex cube points away from its centre.
        for (size_t v = 0; v < mesh.positions.size(); ++v) {
            const auto& p = mesh.positions[v];
            const auto& n = mesh.normals[v];
            EXPECT_GT(p[0] * n[0] + p[1] * n[1] + p[2] * n[2], 0.5f) << c.prim << " vertex " << v;
            EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-4f) << c.prim;
        }
        EXPECT_EQ(mesh.tangents.size(), mesh.positions.size()) << c.prim;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Normals without interpolation metadata: as many values as corners are read
// per corner; fewer are read by corner while there are values, then by point;
// a single value applies everywhere.
TEST_F(Mesh_Extraction, NormalsWithoutInterpolation) {
    auto dir = [](int i) { return std::array<float, 3>{std::cos(0.25f * i), std::sin(0.25f * i), 0.0f}; };
    std::vector<std::array<float, 3>> n24, n8, n1 = {dir(5)};
    for (int i = 0; i < 24; ++i) n24.push_back(dir(i));
    for (int i = 0; i < 8; ++i) n8.push_back(dir(i));
    stage_from(mesh_prim("N24", CUBE, "normal3f[] normals = " + vec3_list(n24) + "\n") +
               mesh_prim("N8", CUBE, "normal3f[] normals = " + vec3_list(n8) + "\n") +
               mesh_prim("N1", CUBE, "normal3f[] normals = " + vec3_list(n1) + "\n"));
    struct Case {
        const char* prim;
        size_t vertices;
        int (*expected)(int corner);
    } cases[] = {
        {"/N24", 24, [](int c) { return c; }},
        {"/N8", 0, [](int c) { return c < 8 ? c : CUBE_FVI[c]; }},
        {"/N1", 8, [](int) { return 5; }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim})) << c.prim;
        if (c.vertices) EXPECT_EQ(mesh.positions.size(), c.vertices) << c.prim;
        // Corner k of quad f is at index 6f + {0, 1, 2, 5}[k] of the fan.
        static const int corner_slot[4] = {0, 1, 2, 5};
        for (int corner = 0; corner < 24; ++corner) {
            uint32_t v = mesh.indices[6 * (corner / 4) + corner_slot[corner % 4]];
            std::array<float, 3> want = dir(c.expected(corner));
            if (std::string(c.prim) == "/N1") want = dir(5);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(mesh.normals[v][k], want[k], 1e-5f) << c.prim << " corner " << corner;
        }
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Faces of fewer than three corners are skipped but still advance the corner
// offset; faces reaching past the index array are skipped; a bad point index
// drops its face only.
TEST_F(Mesh_Extraction, InvalidFacesAreSkipped) {
    const std::string points = "point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]\n";
    stage_from(mesh_prim("Two", points + "int[] faceVertexCounts = [2, 3]\nint[] faceVertexIndices = [3, 3, 0, 1, 2]\n") +
               mesh_prim("Past", points + "int[] faceVertexCounts = [3, 4]\nint[] faceVertexIndices = [0, 1, 2, 0, 2]\n") +
               mesh_prim("BadPoint", points + "int[] faceVertexCounts = [3, 3]\nint[] faceVertexIndices = [0, 1, 9, 0, 2, 3]\n") +
               mesh_prim("Nothing", points + "int[] faceVertexCounts = [2, 1, 0]\nint[] faceVertexIndices = [0, 1, 2]\n"));
    struct Case {
        const char* prim;
        bool result;
        std::vector<std::array<float, 3>> triangle_positions;
    } cases[] = {
        {"/Two", true, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
        {"/Past", true, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
        {"/BadPoint", true, {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {"/Nothing", false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract({c.prim}), c.result) << c.prim;
        std::vector<std::array<float, 3>> got;
        for (uint32_t i : mesh.indices) got.push_back(mesh.positions[i]);
        EXPECT_EQ(got, c.triangle_positions) << c.prim;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Four separate triangles, point 3f..3f+2 for face f.
constexpr const char* FOUR_TRIANGLES = R"(
    point3f[] points = [(0,0,0), (1,0,0), (0,1,0), (2,0,0), (3,0,0), (2,1,0), (4,0,0), (5,0,0), (4,1,0), (6,0,0), (7,0,0), (6,1,0)]
    int[] faceVertexCounts = [3, 3, 3, 3]
    int[] faceVertexIndices = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]
    rel material:binding = </M/B>
)";

// Subsets: point subsets and out-of-range face indices are ignored, a face
// listed twice is emitted twice, a subset without binding takes the gprim's
// material, and the faces no subset names form one more submesh.
TEST_F(Mesh_Extraction, SubsetsSplitFacesByMaterial) {
    stage_from(R"(def Scope "M" { def Material "A" {} def Material "B" {} }
)" + mesh_prim("Partial", FOUR_TRIANGLES, R"(
    def GeomSubset "Pt" { uniform token elementType = "point" int[] indices = [1] rel material:binding = </M/A> }
    def GeomSubset "S1" { uniform token elementType = "face" int[] indices = [0, -1, 99, 0] rel material:binding = </M/A> }
    def GeomSubset "S2" { int[] indices = [2] }
    def GeomSubset "Empty" { int[] indices = [] rel material:binding = </M/A> }
    def GeomSubset "Off" ( active = false ) { int[] indices = [3] rel material:binding = </M/A> }
)") + mesh_prim("Covered", FOUR_TRIANGLES, R"(
    def GeomSubset "All" { int[] indices = [3, 2, 1, 0] rel material:binding = </M/A> }
)"));
    struct Group {
        uint32_t count;
        const char* material;
        std::vector<int> faces;  // face of each triangle
    };
    struct Case {
        const char* prim;
        std::vector<Group> groups;
    } cases[] = {
        {"/Partial", {{6, "/M/A", {0, 0}}, {3, "/M/B", {2}}, {6, "/M/B", {1, 3}}}},
        {"/Covered", {{12, "/M/A", {3, 2, 1, 0}}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({c.prim})) << c.prim;
        ASSERT_EQ(mesh.submeshes.size(), c.groups.size()) << c.prim;
        for (size_t g = 0; g < c.groups.size(); ++g) {
            const gpu_scene::SubMesh& s = mesh.submeshes[g];
            EXPECT_EQ(s.indices_count, c.groups[g].count) << c.prim << " group " << g;
            EXPECT_EQ(text(mesh.submesh_materials[g]), c.groups[g].material) << c.prim << " group " << g;
            EXPECT_EQ(mesh.submesh_udim_tiles[g], -1);
            std::vector<int> faces;
            for (uint32_t i = s.indices_start; i < s.indices_start + s.indices_count; i += 3)
                faces.push_back(int(mesh.positions[mesh.indices[i]][0]) / 2);
            EXPECT_EQ(faces, c.groups[g].faces) << c.prim << " group " << g;
        }
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// UDIM split: the faces' mean UVs pick tiles 1001, 1002, 1011 and (u clamped
// to 9) 1010, in order of first appearance; without the split one submesh.
TEST_F(Mesh_Extraction, UdimTilesFromMeanUv) {
    const float means[4][2] = {{0.5f, 0.5f}, {1.5f, 0.5f}, {0.5f, 1.5f}, {12.5f, 0.5f}};
    std::string st = "[";
    for (int f = 0; f < 4; ++f) {
        const float du[4] = {-0.25f, 0.25f, 0.25f, -0.25f}, dv[4] = {-0.25f, -0.25f, 0.25f, 0.25f};
        for (int k = 0; k < 4; ++k) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s(%g, %g)", (f || k) ? ", " : "", means[f][0] + du[k], means[f][1] + dv[k]);
            st += buf;
        }
    }
    st += "]";
    stage_from(mesh_prim("Tiles", R"(
    point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]
    int[] faceVertexCounts = [4, 4, 4, 4]
    int[] faceVertexIndices = [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3]
)",
                         "texCoord2f[] primvars:st = " + st + " ( interpolation = \"faceVarying\" )\n"));
    ASSERT_TRUE(extract({"/Tiles"}, usd::MATRIX4F_IDENTITY, true));
    EXPECT_EQ(std::vector<int32_t>(mesh.submesh_udim_tiles.begin(), mesh.submesh_udim_tiles.end()),
              (std::vector<int32_t>{1001, 1002, 1011, 1010}));
    for (const gpu_scene::SubMesh& s : mesh.submeshes) EXPECT_EQ(s.indices_count, 6u);
    usd::usd_extracted_mesh_destroy(&mesh, allocator);
    ASSERT_TRUE(extract({"/Tiles"}, usd::MATRIX4F_IDENTITY, false));
    EXPECT_EQ(std::vector<int32_t>(mesh.submesh_udim_tiles.begin(), mesh.submesh_udim_tiles.end()),
              (std::vector<int32_t>{-1}));
}

// A uniform scale moves positions and keeps normals unit length; a translation
// moves positions only.
TEST_F(Mesh_Extraction, TransformPlacesPointsAndNormals) {
    stage_from(mesh_prim("Q", QUAD, "normal3f[] normals = [(0,0,1), (0,0,1), (0,0,1), (0,0,1)] ( interpolation = \"vertex\" )\n"));
    struct Case {
        usd::Matrix4f transform;
        std::array<float, 3> corner2;
        std::array<float, 3> normal;
    } cases[] = {
        {scale_translate(2, 2, 2), {2, 2, 0}, {0, 0, 1}},
        {scale_translate(1, 1, 1, 5, 0, -1), {6, 1, -1}, {0, 0, 1}},
        {scale_translate(1, 1, -3), {1, 1, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract({"/Q"}, c.transform));
        EXPECT_EQ(mesh.positions[2], c.corner2);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mesh.normals[2][k], c.normal[k], 1e-6f);
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Display colours: the first colour of the first gprim that has one becomes the
// mesh colour; the "displayColor" attribute, once a gprim varies or differs
// from the others, holds one colour per vertex of every gprim.
TEST_F(Mesh_Extraction, DisplayColorsPerGprim) {
    const std::string red = "color3f[] primvars:displayColor = [(1, 0, 0)]\n";
    const std::string blue = "color3f[] primvars:displayColor = [(0, 0, 1)] ( interpolation = \"constant\" )\n";
    const std::string varying =
        "color3f[] primvars:displayColor = [(0, 1, 0), (0, 1, 1), (1, 1, 0), (1, 1, 1)] ( interpolation = \"vertex\" )\n";
    stage_from(mesh_prim("Red", QUAD, red) + mesh_prim("Red2", QUAD, red) + mesh_prim("Blue", QUAD, blue) +
               mesh_prim("Vary", QUAD, varying) + mesh_prim("None", QUAD, "bool doubleSided = 1\n"));
    using C = std::array<float, 4>;
    const C R = {1, 0, 0, 1}, B = {0, 0, 1, 1}, W = {1, 1, 1, 1};
    struct Case {
        std::vector<std::string> prims;
        std::array<float, 3> display;
        std::vector<C> colors;  // empty: no attribute
        bool double_sided;
    } cases[] = {
        {{"/Red", "/Red2"}, {1, 0, 0}, {}, false},
        {{"/Red", "/Blue"}, {1, 0, 0}, {R, R, R, R, B, B, B, B}, false},
        {{"/None", "/Red"}, {1, 0, 0}, {W, W, W, W, R, R, R, R}, true},
        {{"/Vary", "/Blue"}, {0, 1, 0}, {{0, 1, 0, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 1}, B, B, B, B}, false},
        {{"/Blue", "/Vary", "/None"},
         {0, 0, 1},
         {B, B, B, B, {0, 1, 0, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 1}, W, W, W, W},
         true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(extract(c.prims)) << c.prims[0];
        EXPECT_EQ(mesh.display_color, c.display) << c.prims[0];
        EXPECT_TRUE(mesh.has_display_color);
        EXPECT_EQ(mesh.double_sided, c.double_sided) << c.prims[0];
        if (c.colors.empty()) {
            EXPECT_TRUE(mesh.color_attributes.empty()) << c.prims[0];
        } else {
            ASSERT_EQ(mesh.color_attributes.size(), 1u) << c.prims[0];
            EXPECT_EQ(std::vector<C>(mesh.color_attributes[0].colors.begin(), mesh.color_attributes[0].colors.end()),
                      c.colors)
                << c.prims[0];
        }
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// Appends that cannot contribute: missing prims, non-gprims, empty arrays.
TEST_F(Mesh_Extraction, NothingToAppend) {
    stage_from(R"(def Xform "X" {}
def Mesh "Empty" { point3f[] points = [] }
def Mesh "Colored" { color3f[] primvars:displayColor = [(0.5, 0.25, 1)] bool doubleSided = true }
)");
    for (const char* p : {"/X", "/Empty", "/Missing", "/Colored"}) {
        EXPECT_FALSE(extract({p})) << p;
        EXPECT_TRUE(mesh.positions.empty()) << p;
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
    // A gprim without faces still gives the mesh its colour and sidedness.
    extract({"/Colored"});
    EXPECT_TRUE(mesh.double_sided);
    EXPECT_EQ(mesh.display_color, (std::array<float, 3>{0.5f, 0.25f, 1}));
}

}  // namespace
