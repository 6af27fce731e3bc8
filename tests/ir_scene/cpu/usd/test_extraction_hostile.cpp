// Hostile Mesh data: negative, huge and NaN counts, indices, normals and UVs,
// truncated arrays and subsets naming faces out of range. Nothing crashes or
// trips a sanitizer; bad faces are skipped or clipped with one warning line.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "extraction_test_fixture.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "logging/logger.h"

namespace {

// Warnings of category USD go to standard output, where the tests read them.
struct Hostile_Meshes : usd_test::Extraction_Fixture {
    void SetUp() override {
        Extraction_Fixture::SetUp();
        // Set after the base fixture's own SetUp, so these are the logger settings in force when a
        // test body starts.
        logging::Log_Config config;
        // Lines below Warn must stay out of the captured output, because the test expects any text
        // it captures to name the mesh being extracted.
        config.min_level = logging::Level::Warn;
        config.options = 0;  // plain lines
        logging::set_config_for_tests(config);
    }
};

// Corners of a unit square, so a point index is good from 0 to 3. The text ends with a newline so
// that the next attribute can be appended directly.
constexpr const char* PTS = "point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0)]\n";

// Works in two passes over one table: the bodies are first joined into a single stage, then each
// mesh is extracted alone by its path. Bad data of one mesh thus sits beside the others, and a
// warning must still belong to the mesh being read.
TEST_F(Hostile_Meshes, BadDataIsSkippedOrClippedWithAWarning) {
    // The wide rows use numbers that would turn valid if cut to 32 bits: 4294967297 is 2^32 + 1
    // and would become index 1, 4294967299 is 2^32 + 3 and would become a count of 3. Both must be
    // refused, not wrapped.
    struct Case {
        // Doubles as the prim name and the path to extract, so it has to be a valid identifier and
        // unique in the table.
        const char* name;
        // A negative count uses up no indices, so [-5, 3] still builds its second face. A count
        // larger than the indices left also costs the faces after it: [3, 2147483647, -2147483648,
        // 2147483647, 3] keeps the first face and skips four, the last 3 included.
        std::string body;
        bool udim_split;
        bool result;
        // Index count divided by three, so a four-cornered face gives 2. Rows that expect a false
        // result expect 0 here.
        size_t triangles;
        // The whole warning after "Mesh /<name>: " (only what happened, in the
        // right number), or a line starting "Mesh /"; "" when nothing is
        // reported.
        const char* warning;
    } cases[] = {
        {"NegativeCount", std::string(PTS) + "int[] faceVertexCounts = [-5, 3]\nint[] faceVertexIndices = [0, 1, 2]\n",
         false, true, 1, "skipped 1 face with bad corner counts"},
        {"HugeCount",
         std::string(PTS) + "int[] faceVertexCounts = [2147483647, 3]\nint[] faceVertexIndices = [0, 1, 2]\n", false,
         false, 0, "skipped 2 faces with bad corner counts"},
        {"HugeCountsInSubsets",
         std::string(PTS) +
             "int[] faceVertexCounts = [3, 2147483647, -2147483648, 2147483647, 3]\n"
             "int[] faceVertexIndices = [0, 1, 2, 0, 2, 3]\n"
             "def GeomSubset \"S\" { int[] indices = [4, 3, 2, 1, 0] }\n",
         false, true, 1, "skipped 4 faces with bad corner counts"},
        {"NegativeAndHugeIndices",
         std::string(PTS) + "int[] faceVertexCounts = [3, 3, 3]\n"
                            "int[] faceVertexIndices = [0, -1, 2, 0, 2147483647, 3, 0, 2, 3]\n",
         false, true, 1, "skipped 2 faces with point indices outside its 4 points"},
        {"WideIndicesDoNotWrap",
         std::string(PTS) + "int[] faceVertexCounts = [3]\nint64[] faceVertexIndices = [0, 4294967297, 2]\n", false,
         false, 0, "skipped 1 face with point indices outside its 4 points"},
        {"WideCountsDoNotWrap",
         std::string(PTS) + "int64[] faceVertexCounts = [4294967299]\nint[] faceVertexIndices = [0, 1, 2]\n", false,
         false, 0, "skipped 1 face with bad corner counts"},
        {"TruncatedPoints",
         "point3f[] points = [(0,0,0), (1,0,0)]\nint[] faceVertexCounts = [3]\nint[] faceVertexIndices = [0, 1, 2]\n",
         false, false, 0, "skipped 1 face with point indices outside its 2 points"},
        {"TruncatedIndices", std::string(PTS) + "int[] faceVertexCounts = [3, 4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n",
         false, true, 1, "skipped 1 face with bad corner counts"},
        {"TruncatedPrimvars",
         std::string(PTS) + "int[] faceVertexCounts = [4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n"
                            "normal3f[] normals = [(0, 0, 1), (0, 0, 1)] ( interpolation = \"faceVarying\" )\n"
                            "texCoord2f[] primvars:st = [(0, 0)] ( interpolation = \"vertex\" )\n"
                            "color3f[] primvars:displayColor = [(1, 0, 0), (0, 1, 0)] ( interpolation = \"uniform\" )\n",
         false, true, 2, "read 5 primvar elements outside their arrays as defaults"},
        {"BadPrimvarIndices",
         std::string(PTS) + "int[] faceVertexCounts = [4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n"
                            "texCoord2f[] primvars:st = [(0, 0), (1, 1)] ( interpolation = \"faceVarying\" )\n"
                            "int[] primvars:st:indices = [-1, 99, 1]\n",
         false, true, 2, "read 3 primvar elements outside their arrays as defaults"},
        {"SubsetFacesOutOfRange",
         std::string(PTS) + "int[] faceVertexCounts = [3, 3]\nint[] faceVertexIndices = [0, 1, 2, 0, 2, 3]\n"
                            "def GeomSubset \"S\" { int[] indices = [-3, 7, 1000000000, 2147483647] }\n",
         false, true, 2, "ignored 4 subset face indices out of range"},
        {"NanAndInfNormals",
         std::string(PTS) + "int[] faceVertexCounts = [4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n"
                            "normal3f[] normals = [(nan, 0, 1), (inf, 0, 0), (-inf, inf, 0), (1e30, -1e30, 3e38)] ( "
                            "interpolation = \"faceVarying\" )\n",
         false, true, 2, ""},
        {"NanPoints",
         "point3f[] points = [(nan, 0, 0), (1, inf, 0), (1, 1, 0), (0, 1, 0)]\n"
         "int[] faceVertexCounts = [4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n",
         false, true, 2, ""},
        {"NanAndHugeUvTiles",
         std::string(PTS) + "int[] faceVertexCounts = [3, 3]\nint[] faceVertexIndices = [0, 1, 2, 0, 2, 3]\n"
                            "texCoord2f[] primvars:st = [(nan, nan), (nan, 0), (0, nan), (1e30, 1e30), (3e38, 3e38), "
                            "(-1e30, 1e30)] ( interpolation = \"faceVarying\" )\n",
         true, true, 2, ""},
        {"NanColors",
         std::string(PTS) + "int[] faceVertexCounts = [4]\nint[] faceVertexIndices = [0, 1, 2, 3]\n"
                            "color3f[] primvars:displayColor = [(nan, -1, 1e30), (inf, 2, 0), (0, 0, 0), (1, 1, 1)] ( "
                            "interpolation = \"faceVarying\" )\n",
         false, true, 2, ""},
        // A mesh that cannot be built at all is named as it is dropped.
        {"EmptyIndices", std::string(PTS) + "int[] faceVertexCounts = [3]\nint[] faceVertexIndices = []\n", false,
         false, 0, "Mesh /EmptyIndices is skipped: it has no faceVertexIndices"},
        {"CountsOfTheWrongKind",
         std::string(PTS) + "float[] faceVertexCounts = [nan, 3]\nint[] faceVertexIndices = [0, 1, 2]\n", false, false,
         0, "Mesh /CountsOfTheWrongKind is skipped: it has no faceVertexCounts"},
    };
    std::string body;
    for (const Case& c : cases) body += "def Mesh \"" + std::string(c.name) + "\" {\n" + c.body + "}\n";
    stage_from(body);
    // Missing primvar elements are counted per corner. In TruncatedPrimvars the four corners find
    // two of four normals and one of four UVs, 2 + 3 = 5, and the surplus color is not reported.
    // In BadPrimvarIndices -1, 99 and the absent fourth index make 3.
    for (const Case& c : cases) {
        // Starts after the stage is built, so the captured text comes from this one extraction.
        testing::internal::CaptureStdout();
        bool result = extract({std::string("/") + c.name}, usd::MATRIX4F_IDENTITY, c.udim_split);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(mesh.indices.size() / 3, c.triangles) << c.name;
        // The closing newline pins the end of the message, so extra words after it fail the test.
        // Rows that start with "Mesh /" are searched for as they stand and may be followed by more
        // text.
        const std::string warning = std::string_view(c.warning).starts_with("Mesh /")
                                        ? std::string(c.warning)
                                        : "Mesh /" + std::string(c.name) + ": " + c.warning + "\n";
        if (*c.warning)
            EXPECT_NE(out.find(warning), std::string::npos) << c.name << ": " << out;
        else
            EXPECT_EQ(out.find("Mesh /"), std::string::npos) << c.name << ": " << out;
        if (!out.empty()) EXPECT_NE(out.find(std::string("/") + c.name), std::string::npos) << out;
        // UDIM tiles are numbered from 1001. NaN and 1e30 coordinates must not yield a tile number
        // made from an overflowing conversion; -1 is the one other value accepted.
        for (int32_t tile : mesh.submesh_udim_tiles) EXPECT_TRUE(tile == -1 || tile >= 1001) << c.name;
        if (result) {
            // Normals and tangents are checked after finalizing, so a NaN that came in with
            // points, normals or UVs must be gone by then.
            usd::usd_finalize_extracted_mesh(&mesh);
            for (size_t v = 0; v < mesh.normals.size(); ++v) {
                for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(mesh.normals[v][k])) << c.name << " vertex " << v;
                // Tangents have four components and are indexed by the normal's vertex number, so
                // there must be at least as many of them as normals.
                for (int k = 0; k < 4; ++k) ASSERT_TRUE(std::isfinite(mesh.tangents[v][k])) << c.name << " vertex " << v;
            }
        }
        // Runs for failed extractions too, because the next round fills the same mesh.
        usd::usd_extracted_mesh_destroy(&mesh, allocator);
    }
}

// A face listed many times by subsets is emitted once per listing, up to a
// bound on the indices one gprim may add; past it the gprim is skipped.
TEST_F(Hostile_Meshes, SubsetListingsCannotDemandUnboundedMemory) {
    // Lists face 0 four thousand times. At 300000 corners a listing, 299998 triangles or 899994
    // indices, the gprim would ask for about 3.6 billion indices.
    std::string many = "[";
    for (int i = 0; i < 4000; ++i) many += (i ? ", 0" : "0");
    many += "]";
    std::string face = "[";
    // Corners cycle through 0 to 3, so the face itself is valid and the size of the request is the
    // sole reason to refuse it.
    for (int i = 0; i < 300000; ++i) face += (i ? ", " : "") + std::to_string(i % 4);
    face += "]";
    stage_from("def Mesh \"Big\" {\n" + std::string(PTS) + "int[] faceVertexCounts = [300000]\nint[] faceVertexIndices = " +
               face + "\ndef GeomSubset \"S\" { int[] indices = " + many + " }\n}\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(extract({"/Big"}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("too many; skipped"), std::string::npos) << out;
    // The refusal leaves no partly built geometry behind.
    EXPECT_TRUE(mesh.indices.empty());
}

}  // namespace
