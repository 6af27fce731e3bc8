// Stages of the shared corpus: stage metadata of every configuration file,
// composed prims and properties of the composition files, and the layer stacks
// of the composition puzzles.

#include <gtest/gtest.h>

#include "stage_test_fixture.h"
#include "support/corpus.h"

namespace {

using usd_test::Stage_Fixture;
using Stage_Corpus = Stage_Fixture;

// Opens stages from the shared corpus and compares them with tables of expected results, one row
// per file. The first table covers metadata fields, the second the layer stack, a text dump of the
// composed prims and the reported errors, and the third the layer stack against the set of layers
// that were loaded. Each row follows the same path: open into the fixture's stage, compare,
// destroy, so that the next row starts from an empty record. The scoped trace names the file in
// any failure, since the checks themselves are shared by all rows.
std::string usd_corpus() { return lmk_test::corpus_path("usd/"); }
// Ends in a slash, so callers append a relative file name directly.
std::string foundation() { return usd_corpus() + "test_assets/foundation/"; }

// Stage metadata as the root layer states it: rates of 0 or less keep 24,
// time codes are stored whatever their sign and order, any "upAxis" token is
// kept, and sublayers never contribute.
TEST_F(Stage_Corpus, StageConfigurationMetadata) {
    // Stands before the first open, because every row below reads a corpus file.
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        // The time code rate comes before the frame rate here, while the mixed files are named the
        // other way round: 24_48.usda expects 48 time codes and 24 frames per second. The two
        // rates are independent, so framesPerSecond_1.usda changes only the second to 1. A missing
        // start or end time code counts as 0 on its own: with only the start missing the pair is 0
        // and 100.
        double meters, tcps, fps, start, end;
        const char* up_axis;
        // Compared as plain text. A stage without a default prim gives the empty string, and a
        // name such as invalidDefaultPrim is expected just as it was stored.
        const char* default_prim;
    } cases[] = {
        {"framesPerSecond/framesPerSecond_-1.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_0.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_1.usda", 0.01, 24, 1, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_100.usda", 0.01, 24, 100, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_101.usda", 0.01, 24, 101, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_128.usda", 0.01, 24, 128, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_24.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"framesPerSecond/framesPerSecond_48.usda", 0.01, 24, 48, 0, 100, "Y", "World"},
        {"framesPerSecond_timeCodesPerSecond_mixed/24_24.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"framesPerSecond_timeCodesPerSecond_mixed/24_48.usda", 0.01, 48, 24, 0, 100, "Y", "World"},
        {"framesPerSecond_timeCodesPerSecond_mixed/48_24.usda", 0.01, 24, 48, 0, 100, "Y", "World"},
        {"framesPerSecond_timeCodesPerSecond_mixed/48_48.usda", 0.01, 48, 48, 0, 100, "Y", "World"},
        {"invalid_defaultPrim/invalid_defaultPrim.usda", 0.01, 24, 24, 0, 0, "Y", "invalidDefaultPrim"},
        {"metersPerUnit/metersPerUnit_1.usda", 1, 24, 24, 0, 0, "Y", "World"},
        {"metersPerUnit/metersPerUnit_10.usda", 10, 24, 24, 0, 0, "Y", "World"},
        {"metersPerUnit/metersPerUnit_mix.usda", 100, 24, 24, 0, 0, "Y", "World"},
        {"multiple_root_prims/multiple_root_prims_no_defaultPrim.usda", 0.01, 24, 24, 0, 0, "Y", ""},
        {"multiple_root_prims/multiple_root_prims_with_defaultPrim.usda", 0.01, 24, 24, 0, 0, "Y", "Sphere"},
        {"start_end_timeCode/large_start_end_timeCodes.usda", 0.01, 24, 24, -10000000, 10000000, "Y", "World"},
        {"start_end_timeCode/missing_endTimeCode.usda", 0.01, 24, 24, 0, 0, "Y", "World"},
        {"start_end_timeCode/missing_startTimeCode.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"start_end_timeCode/missing_start_end_timeCodes.usda", 0.01, 24, 24, 0, 0, "Y", "World"},
        {"start_end_timeCode/negative_start_end_timeCodes.usda", 0.01, 24, 24, -100, -10, "Y", "World"},
        {"start_end_timeCode/start_end_timeCodes_subset.usda", 0.01, 24, 24, 40, 70, "Y", "World"},
        {"start_end_timeCode/start_end_timeCodes_superset.usda", 0.01, 24, 24, -10, 110, "Y", "World"},
        {"start_end_timeCode/start_end_timeCodes_swapped.usda", 0.01, 24, 24, 100, 0, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_-1.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_0.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_1.usda", 0.01, 1, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_100.usda", 0.01, 100, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_101.usda", 0.01, 101, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_128.usda", 0.01, 128, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_24.usda", 0.01, 24, 24, 0, 100, "Y", "World"},
        {"timeCodesPerSecond/timeCodesPerSecond_48.usda", 0.01, 48, 24, 0, 100, "Y", "World"},
        {"upAxis/upAxis_X.usda", 0.01, 24, 24, 0, 0, "X", "World"},
        {"upAxis/upAxis_Y.usda", 0.01, 24, 24, 0, 0, "Y", "World"},
        {"upAxis/upAxis_Z.usda", 0.01, 24, 24, 0, 0, "Z", "World"},
        {"upAxis/upAxis_invalid.usda", 0.01, 24, 24, 0, 0, "invalid", "World"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Calls the open function directly with a full corpus path, as these files are not written
        // by the test.
        ASSERT_TRUE(usd::usd_stage_open(&stage, foundation() + "stage_configuration/" + c.file));
        // Exact comparisons are intended: the numbers are stored as read or replaced by a default,
        // with no arithmetic that could round them.
        EXPECT_EQ(stage.meters_per_unit, c.meters);
        EXPECT_EQ(stage.time_codes_per_second, c.tcps);
        EXPECT_EQ(stage.frames_per_second, c.fps);
        EXPECT_EQ(stage.start_time_code, c.start);
        EXPECT_EQ(stage.end_time_code, c.end);
        EXPECT_EQ(tok(stage.up_axis), c.up_axis);
        EXPECT_EQ(tok(stage.default_prim), c.default_prim);
        // The streamed message is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(stage.errors.empty()) << errors().front();
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Stage_Corpus, StageCompositionPrimsAndProperties) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        // File names from the strongest layer to the weakest, with the root layer first.
        const char* stack;
        // One line per prim with its path, specifier, defined and active state and child names,
        // followed by an indented line for each property and the layer file behind it. An inactive
        // prim such as /World/CubeInactive keeps its line but shows no children and no properties.
        const char* dump;
        // A missing sublayer does not make the open fail: sublayer_invalid.usda is expected to
        // open with the root layer alone in its stack, its own prims intact and one entry in this
        // list.
        std::vector<std::string> errors;
    } cases[] = {
        {"active.usda", "active.usda(0,1)",
         "/ Def defined active [World]\n"
         "/World Def defined active [CubeInactive CubeActive]\n"
         "/World/CubeInactive Def defined inactive []\n"
         "/World/CubeActive Def defined active []\n"
         "  .primvars:displayColor: active.usda\n"
         "  .xformOp:translate: active.usda\n"
         "  .xformOpOrder: active.usda\n",
         {}},
        // The overs of the root layer sit on the sublayer's defs: /World stays
        // defined, the cube that only has an over is not.
        {"over.usda", "over.usda(0,1) _parent_stage.usda(0,1)",
         "/ Def defined active [World]\n"
         "/World Def defined active [Cube definedCube undefinedCube]\n"
         "/World/Cube Def defined active []\n"
         "  .primvars:displayColor: over.usda\n"
         "/World/definedCube Def defined active []\n"
         "  .xformOp:translate: over.usda\n"
         "  .xformOpOrder: over.usda\n"
         "/World/undefinedCube Over undefined active []\n"
         "  .xformOp:translate: over.usda\n"
         "  .xformOpOrder: over.usda\n",
         {}},
        {"subLayer/sublayer_child_folder.usda", "sublayer_child_folder.usda(0,1) _child_stage.usda(0,1)",
         "/ Def defined active [World]\n/World Def defined active [Cube]\n/World/Cube Def defined active []\n", {}},
        {"subLayer/sublayer_parent_folder.usda", "sublayer_parent_folder.usda(0,1) _parent_stage.usda(0,1)",
         "/ Def defined active [World]\n/World Def defined active [Cube]\n/World/Cube Def defined active []\n", {}},
        {"subLayer/sublayer_same_folder.usda", "sublayer_same_folder.usda(0,1) _stage.usda(0,1)",
         "/ Def defined active [World]\n/World Def defined active [Cube]\n/World/Cube Def defined active []\n", {}},
        {"subLayer/sublayer_invalid.usda", "sublayer_invalid.usda(0,1)",
         "/ Def defined active [World]\n/World Def defined active [cube]\n/World/cube Def defined active []\n",
         {"1:file_does_not_exist.usda"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(usd::usd_stage_open(&stage, foundation() + "stage_composition/" + c.file));
        // The stack is checked before the dump, so a wrong set of layers shows up ahead of the
        // prim differences it causes.
        EXPECT_EQ(stack_layers(stage.root_layer_stack), c.stack);
        EXPECT_EQ(usd_test::dump_stage(*this), c.dump);
        // Compares the whole list, so an unexpected extra error fails a row just as a missing one
        // does.
        EXPECT_EQ(errors(), c.errors);
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Stage_Corpus, CompositionPuzzleLayerStacks) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* file;
        // The order matters here, as it is the order of strength. In the first row
        // ball_variants.usda comes before ball_defaults.usda, while the sorted list of loaded
        // layers has them the other way round.
        const char* stack;
        const char* registered;  // the layers the preload opened besides the root, by file name, sorted
    } cases[] = {
        {"docs/CompositionPuzzles/VariantSetAndLocal2/puzzle_2.usda",
         "puzzle_2.usda(0,1) ball_variants.usda(0,1) ball_defaults.usda(0,1)", "ball_defaults.usda ball_variants.usda"},
        // The reference and the payload of the sublayers are preloaded, but
        // they are arcs, not part of the stack.
        {"docs/CompositionPuzzles/PayloadAndReference/problem/shot.usda",
         "shot.usda(0,1) animation.usda(0,1) layout.usda(0,1)",
         "animCache.usda animation.usda layout.usda model.usda"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(usd::usd_stage_open(&stage, usd_corpus() + c.file));
        EXPECT_EQ(stack_layers(stage.root_layer_stack), c.stack);
        EXPECT_TRUE(stage.root_layer_stack->relocates.empty());
        std::vector<std::string> registered;
        // The registry holds every layer the open loaded, including those reached through arcs.
        // For shot.usda that adds animCache.usda and model.usda, which the stack must not contain.
        // The root is left out by pointer, not by name.
        for (usd::Sdf_Layer* l : *stage.registry.layers)
            if (l != stage.root_layer) registered.push_back(file_name(l->identifier));
        // Sorting keeps the test independent of the order in which layers were loaded, which is
        // not what it checks.
        std::sort(registered.begin(), registered.end());
        std::string joined;
        // The separator goes in front of every name but the first, so the text has no trailing
        // space to upset the comparison.
        for (const std::string& r : registered) joined += (joined.empty() ? "" : " ") + r;
        EXPECT_EQ(joined, c.registered);
        EXPECT_TRUE(stage.errors.empty());
        usd::usd_stage_destroy(&stage);
    }
}

}  // namespace
