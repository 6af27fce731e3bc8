// Value resolution over the public test scenes: composed attribute values,
// world matrices of the transform examples, and time samples of text and
// crate layers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"
#include "support/corpus.h"

namespace {

constexpr double DEFAULT_TIME = std::numeric_limits<double>::quiet_NaN();
std::string usd_dir() { return lmk_test::corpus_path("usd/"); }

struct Corpus_Values : usd_test::Stage_Fixture {
    std::pmr::monotonic_buffer_resource mem;

    bool open_corpus(const std::string& relative) {
        usd::usd_stage_destroy(&stage);
        return usd::usd_stage_open(&stage, usd_dir() + relative);
    }
    usd::Usd_Resolved_Value get(std::string_view prim, std::string_view name, double time, bool interpolate = true) {
        return usd::usd_resolve_attribute_with_layer_by_id(&stage, path(prim), token(name), time, interpolate,
                                                           nullptr, &mem);
    }
    std::string dump(const usd::Sdf_Value& v) {
        std::string out;
        usd::sdf_value_dump(out, v, stage.token_pool, stage.path_table);
        return out;
    }
};

TEST_F(Corpus_Values, ComposedAttributeValues) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        const char* prim;
        const char* attribute;
        const char* expected;
    };
    const Case cases[] = {
        // A local opinion is stronger than the variant of the same layer
        // stack, whether the variant sits in the same layer or in a stronger
        // sublayer.
        {"docs/CompositionPuzzles/VariantSetAndLocal1/puzzle_1.usda", "/World/Sphere", "radius", "1"},
        {"docs/CompositionPuzzles/VariantSetAndLocal2/puzzle_2.usda", "/World/Sphere", "radius", "1"},
        // The variant of the referencing layer stack is stronger than the
        // referenced local opinion.
        {"docs/CompositionPuzzles/VariantSetAndLocal3/puzzle_3.usda", "/World/Sphere", "radius", "2"},
        // Within one layer stack a reference is stronger than a payload; as
        // two referenced layer stacks, the stronger reference (animation)
        // carries the payload and wins.
        {"docs/CompositionPuzzles/PayloadAndReference/problem/shot.usda", "/World/Character", "radius", "11"},
        {"docs/CompositionPuzzles/PayloadAndReference/solution/shot.usda", "/World/Character", "radius", "14"},
        // Without an own opinion the class's colour comes through the inherit.
        {"test_assets/foundation/stage_composition/class_inherit.usda", "/World/cubeWithoutSetColor",
         "primvars:displayColor", "[(0, 0.800000012, 0)]"},
        // The prim's own colour wins over the class it inherits from.
        {"test_assets/foundation/stage_composition/class_inherit.usda", "/World/cubeWithSetColor",
         "primvars:displayColor", "[(0.800000012, 0, 0)]"},
        {"test_assets/foundation/stage_composition/inherit_and_specialize.usda", "/World/cubeScene/source",
         "primvars:displayColor", "[(0.800000012, 0, 0)]"},
        {"test_assets/foundation/stage_composition/inherit_and_specialize.usda", "/World/cubeScene/specializes",
         "primvars:displayColor", "[(0.800000012, 0.800000012, 0)]"},
        {"test_assets/foundation/stage_composition/inherit_and_specialize.usda", "/World/cubeScene/inherits",
         "primvars:displayColor", "[(0.800000012, 0.800000012, 0)]"},
        {"test_assets/foundation/stage_composition/inherit_and_specialize.usda", "/World/cubeSceneReferenced/source",
         "primvars:displayColor", "[(0, 0.800000012, 0)]"},
        // Referenced, a specialize stays weaker than the prim's own colour.
        {"test_assets/foundation/stage_composition/inherit_and_specialize.usda",
         "/World/cubeSceneReferenced/specializes", "primvars:displayColor", "[(0.800000012, 0.800000012, 0)]"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(open_corpus(c.file)) << c.file;
        auto r = get(c.prim, c.attribute, DEFAULT_TIME);
        ASSERT_TRUE(r.ok) << c.file << " " << c.prim;
        EXPECT_EQ(r.source, usd::Usd_Value_Source::Default);
        EXPECT_EQ(dump(r.value), c.expected) << c.file << " " << c.prim;
    }
}

// Referenced, the inherit of /World/cubeScene/inherits is implied in the
// referencing scene as well: there it reaches /World/cubeSceneReferenced/source,
// whose green is stronger than the referenced prim's own yellow (the scene's
// screenshot shows the referenced "inherits" cube green).
TEST_F(Corpus_Values, ReferencedInheritReachesTheReferencingScene) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(open_corpus("test_assets/foundation/stage_composition/inherit_and_specialize.usda"));
    auto r = get("/World/cubeSceneReferenced/inherits", "primvars:displayColor", DEFAULT_TIME);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(dump(r.value), "[(0, 0.800000012, 0)]");
}

// World matrices of the transform examples. The expected rows are the images
// of the unit axes (rows 0 to 2) and of the origin (row 3), worked out point
// by point from the documented meaning of each operation: the operations act
// on a point from the last in "xformOpOrder" to the first; rotateXYZ turns
// about X, then Y, then Z. The simple example's matrix is also the matrix
// that matrix_transform.usda authors for the same placement.
TEST_F(Corpus_Values, WorldMatricesOfTheTransformExamples) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        const char* prim;
        double rows[4][4];
    };
    const Case cases[] = {
        {"simple_transform.usda",
         "/World/mesh",
         {{0, 0.5, -0.866025403784438, 0}, {-1.73205080756888, 0.866025403784438, 0.5, 0},
          {1.5, 2.25, 1.29903810567666, 0}, {4, 5, 6, 1}}},
        {"matrix_transform.usda",
         "/World/mesh",
         {{0, 0.5, -0.8660254037844386, 0}, {-1.7320508075688772, 0.8660254037844388, 0.5, 0},
          {1.5, 2.25, 1.2990381056766584, 0}, {4, 5, 6, 1}}},
        // Pivots, offsets, a shear matrix and two inverted pivots.
        {"complex_transform.usda",
         "/World/mesh",
         {{-0.0458600590394873, 0.154272722968123, -0.765896064706492, 0},
          {-0.798960246617957, 1.3220218904267, -0.417037942586514, 0},
          {2.28582430155756, 1.42905967410431, 0.150982483281211, 0},
          {2.59432440001518, -1.24233759711223, 24.4311535426613, 1}}},
        // A matrix that is not affine is used as authored.
        {"weird_matrix_transform.usda", "/World/mesh", {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 1}}},
        {"xforms_nested.usda", "/World/A/B/C/Cube", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1.11, 2.22, 3.33, 1}}},
        {"scopes_and_xforms_nested.usda", "/World/A/B/C/D", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {4, 5, 6, 1}}},
        {"scopes_and_xforms_nested.usda", "/World/A/B", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}}},
        {"scopes_and_xforms_nested.usda", "/World/cube", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(open_corpus(std::string("test_assets/schemaTests/usdGeom/transforms/") + c.file)) << c.file;
        usd::Matrix4f w = usd::usd_compute_scene_world_transform_f32(&stage, path(c.prim), nullptr);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(w.m[r][k], c.rows[r][k], 2e-6 * std::max(1.0, std::fabs(c.rows[r][k])))
                    << c.file << " " << c.prim << " [" << r << "][" << k << "]";
    }
}

// The teapots of the draw-mode scene: the first of each row authors its
// placement (a turn of 25 degrees about Y and a shift); the four copies
// reference it and add a duplicate shift of k x (cos 25, 0, sin 25), which the
// turn maps onto (k, 0, 0). All sit under /World's shift (2, 0, 2.25).
TEST_F(Corpus_Values, WorldMatricesOfTheTeapots) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(open_corpus("full_assets/Teapot/DrawModes.usd"));
    const double c = std::cos(25.0 * M_PI / 180.0), s = std::sin(25.0 * M_PI / 180.0);
    const double rotation[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
    struct Row {
        const char* name;
        double z;  // the row's own shift along Z
    };
    const Row rows[] = {{"FancyTeapot", -1.6},           {"UtahTeapot_CeramicBlack", -0.8},
                        {"UtahTeapot_CeramicBlue", 0.0}, {"UtahTeapot_CeramicLimeGreen", 0.8},
                        {"UtahTeapot_CeramicOrange", 1.6}, {"UtahTeapot_CeramicRed", 2.4},
                        {"UtahTeapot_CeramicWhite", 3.2}};
    for (const Row& row : rows)
        for (int k = 0; k < 5; ++k) {
            std::string prim = "/World/" + std::string(row.name) + "_" + std::to_string(k);
            usd::Matrix4f w = usd::usd_compute_scene_world_transform_f32(&stage, path(prim), nullptr);
            for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q) EXPECT_NEAR(w.m[r][q], rotation[r][q], 1e-6) << prim;
            EXPECT_NEAR(w.m[3][0], 0.5 + k, 1e-5) << prim;
            EXPECT_NEAR(w.m[3][1], 0.0, 1e-6) << prim;
            EXPECT_NEAR(w.m[3][2], row.z + 2.25, 1e-5) << prim;
            EXPECT_EQ(w.m[3][3], 1.0f) << prim;
        }
}

TEST_F(Corpus_Values, TimeSamplesOfATextLayer) {
    LMK_NEED_CORPUS();
    ASSERT_TRUE(open_corpus("test_assets/_common/animated_cube_translation.usda"));
    struct Case {
        double time;
        bool interpolate;
        usd::Usd_Value_Source source;
        const char* expected;
    };
    const Case cases[] = {
        {DEFAULT_TIME, true, usd::Usd_Value_Source::Default, "(0, 0, 0)"},
        {-10, true, usd::Usd_Value_Source::Time_Samples, "(0, 0, 0)"},
        {25, true, usd::Usd_Value_Source::Time_Samples, "(25, 0, 0)"},
        {25, false, usd::Usd_Value_Source::Time_Samples, "(0, 0, 0)"},
        {50, true, usd::Usd_Value_Source::Time_Samples, "(50, 0, 0)"},
        {100, true, usd::Usd_Value_Source::Time_Samples, "(100, 0, 0)"},
        {150, false, usd::Usd_Value_Source::Time_Samples, "(100, 0, 0)"},
    };
    for (const Case& c : cases) {
        auto r = get("/World/animatedCube", "xformOp:translate", c.time, c.interpolate);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.source, c.source) << c.time;
        EXPECT_EQ(dump(r.value), c.expected) << c.time;
    }
}

TEST_F(Corpus_Values, TimeSamplesOfCrateLayers) {
    LMK_NEED_CORPUS();
    const double half = std::sqrt(0.5);
    struct Case {
        const char* file;
        const char* prim;
        const char* attribute;
        double time;
        bool interpolate;
        double expected[4];  // x, y, z (and w for quaternions)
        int components;
    };
    const Case cases[] = {
        // Samples: (0, 0, 0, 1) at 0, half a turn about Y at 24, a whole turn
        // at 48. Between them the short arc: a quarter turn each way.
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient", 0,
         true, {0, 0, 0, 1}, 4},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient", 12,
         true, {0, -half, 0, half}, 4},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient", 12,
         false, {0, 0, 0, 1}, 4},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient", 36,
         true, {0, half, 0, half}, 4},
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient", 60,
         true, {0, 0, 0, -1}, 4},
        // The default, not the samples, at the default time.
        {"test_assets/USDZ/AnimatedCube/AnimatedCube.usdz", "/AnimatedCube/Geom/AnimatedCube", "xformOp:orient",
         DEFAULT_TIME, true, {0, -1, 0, 0}, 4},
        // Translation samples (0, 0, 0) at 0, (0, 2.52, 0) at 30 and 60,
        // (0, 0, 0) at 89.
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "xformOp:translate", 15, true,
         {0, 1.26, 0}, 3},
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "xformOp:translate", 45, true,
         {0, 2.52, 0}, 3},
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "xformOp:translate", 74.5, true,
         {0, 1.26, 0}, 3},
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "xformOp:translate", 74.5, false,
         {0, 2.52, 0}, 3},
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0", "xformOp:translate", 100, true,
         {0, 0, 0}, 3},
        // (0, 0, 0, -1) at 30, a half turn about X at 60: a quarter turn
        // between them.
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0/node_1/node_2", "xformOp:orient",
         45, true, {-half, 0, 0, -half}, 4},
        {"test_assets/USDZ/BoxAnimated/BoxAnimated.usdz", "/BoxAnimated/Geom/node_0/node_1/node_2", "xformOp:orient",
         0, true, {0, 0, 0, -1}, 4},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(open_corpus(c.file)) << c.file;
        auto r = get(c.prim, c.attribute, c.time, c.interpolate);
        std::string what = std::string(c.prim) + " at " + std::to_string(c.time);
        ASSERT_TRUE(r.ok) << what;
        double got[4] = {0, 0, 0, 0};
        if (c.components == 4) {
            ASSERT_EQ(r.value.tag, usd::Sdf_Value_Tag::Quatf) << what;
            for (int i = 0; i < 4; ++i) got[i] = r.value.quatf.v[i];
        } else {
            ASSERT_EQ(r.value.tag, usd::Sdf_Value_Tag::Vec3d) << what;
            for (int i = 0; i < 3; ++i) got[i] = r.value.vec3d.v[i];
        }
        for (int i = 0; i < c.components; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << what << " [" << i << "]";
    }
    ASSERT_TRUE(open_corpus("test_assets/USDZ/BoxAnimated/BoxAnimated.usdz"));
    auto none = get("/BoxAnimated/Geom/node_0", "xformOp:translate", DEFAULT_TIME);
    EXPECT_FALSE(none.ok) << "samples only: nothing at the default time";
}

}  // namespace

// Crate values are decoded once: resolving every attribute of crate-backed
// scenes again and again takes no more layer memory after the first pass, and
// gives the same answers.
TEST_F(Corpus_Values, RepeatedCrateReadsTakeNoMoreLayerMemory) {
    LMK_NEED_CORPUS();
    const char* files[] = {
        "test_assets/USDZ/BrainStem/BrainStem.usdz",
        "test_assets/USDZ/CesiumMan/CesiumMan.usdz",
        "test_assets/USDZ/AnimatedCube/AnimatedCube.usdz",
        "test_assets/RoughnessTest/RoughnessTest.usdz",
    };
    for (const char* file : files) {
        ASSERT_TRUE(open_corpus(file)) << file;
        // Every attribute of every prim, at the default time and at a time.
        auto pass = [&](std::string* answers) {
            std::pmr::monotonic_buffer_resource scratch;
            uint64_t resolved = 0;
            for (const usd::Usd_Prim_Record& prim : stage.prims)
                for (usd::Token_Id name : prim.property_names)
                    for (double t : {DEFAULT_TIME, 1.0}) {
                        auto r = usd::usd_resolve_attribute_with_layer_by_id(&stage, prim.path, name, t, true,
                                                                             nullptr, &scratch);
                        if (!r.ok) continue;
                        ++resolved;
                        if (answers) usd::sdf_value_dump(*answers, r.value, stage.token_pool, stage.path_table);
                    }
            return resolved;
        };
        auto marks = [&]() {
            std::vector<std::pair<const void*, size_t>> out;
            for (usd::Sdf_Layer* layer : *stage.registry.layers) {
                common::Arena_Mark m = common::arena_mark(layer->arena);
                out.emplace_back(m.block, m.used);
            }
            return out;
        };
        std::string first, again;
        const uint64_t resolved = pass(&first);
        EXPECT_GT(resolved, 10u) << file;
        const auto after_first = marks();
        for (int i = 0; i < 3; ++i) pass(nullptr);
        pass(&again);
        EXPECT_EQ(marks(), after_first) << file << ": layer memory grew after the first pass";
        EXPECT_EQ(again, first) << file;
    }
}
