// Layer stacks: sublayer order and offsets, cycles, diamonds, unreadable
// sublayers, the entry cap, relocation validation and the relocation closure.

#include <gtest/gtest.h>

#include "stage_test_fixture.h"

namespace {

using usd_test::Stage_Fixture;
using Layer_Stack = Stage_Fixture;

TEST_F(Layer_Stack, SublayersComposeDepthFirstWithTheirOffsets) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // root.usda first
        const char* layers;
        std::vector<std::string> errors;
    } cases[] = {
        {"no sublayers", {{"root.usda", "def \"A\" {}\n"}}, "root.usda(0,1)", {}},
        {"pre-order",
         {{"root.usda", "(subLayers = [@a.usda@, @b.usda@])\n"},
          {"a.usda", "(subLayers = [@c.usda@])\n"},
          {"b.usda", ""},
          {"c.usda", ""}},
         "root.usda(0,1) a.usda(0,1) c.usda(0,1) b.usda(0,1)",
         {}},
        {"offsets compose along a path",
         {{"root.usda", "(subLayers = [@a.usda@ (offset = 10; scale = 2)])\n"},
          {"a.usda", "(subLayers = [@b.usda@ (offset = 1; scale = 3)])\n"},
          {"b.usda", ""}},
         "root.usda(0,1) a.usda(10,2) b.usda(12,6)",
         {}},
        {"self cycle",
         {{"root.usda", "(subLayers = [@root.usda@, @b.usda@])\n"}, {"b.usda", ""}},
         "root.usda(0,1) b.usda(0,1)",
         {"2:Sublayer cycle detected"}},
        {"two-layer cycle",
         {{"root.usda", "(subLayers = [@a.usda@])\n"},
          {"a.usda", "(subLayers = [@b.usda@])\n"},
          {"b.usda", "(subLayers = [@a.usda@])\n"}},
         "root.usda(0,1) a.usda(0,1) b.usda(0,1)",
         {"2:Sublayer cycle detected"}},
        {"diamond keeps both occurrences with their own offsets",
         {{"root.usda", "(subLayers = [@a.usda@ (offset = 5), @b.usda@ (offset = 7)])\n"},
          {"a.usda", "(subLayers = [@c.usda@])\n"},
          {"b.usda", "(subLayers = [@c.usda@ (scale = 2)])\n"},
          {"c.usda", ""}},
         "root.usda(0,1) a.usda(5,1) c.usda(5,1) b.usda(7,1) c.usda(7,2)",
         {}},
        {"zero scale reverts to the default offset",
         {{"root.usda", "(subLayers = [@a.usda@ (offset = 4; scale = 0), @b.usda@ (offset = 3)])\n"},
          {"a.usda", ""},
          {"b.usda", ""}},
         "root.usda(0,1) a.usda(0,1) b.usda(3,1)",
         {"3:Sublayer offset scale must be > 0; reverting to default (0, 1)"}},
        {"unreadable sublayer is left out, the rest composes",
         {{"root.usda", "(subLayers = [@missing.usda@, @b.usda@])\n"}, {"b.usda", ""}},
         "root.usda(0,1) b.usda(0,1)",
         {"1:missing.usda"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, body] : c.files) write(name, body);
        ASSERT_TRUE(open("root.usda"));
        EXPECT_EQ(stack_layers(stage.root_layer_stack), c.layers);
        EXPECT_EQ(errors(), c.errors);
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Layer_Stack, ErrorsNameTheLayerWhereTheProblemSits) {
    write("root.usda", "(subLayers = [@a.usda@])\n");
    write("a.usda", "(subLayers = [@b.usda@, @gone.usda@])\n");
    write("b.usda", "(subLayers = [@a.usda@])\n");
    ASSERT_TRUE(open("root.usda"));
    ASSERT_EQ(stage.errors.size(), 2u);
    EXPECT_EQ(file_name(stage.errors[0].layer_identifier), "a.usda");  // the repeated layer
    EXPECT_EQ(file_name(stage.errors[1].layer_identifier), "a.usda");  // the layer naming the missing file
    for (const usd::Usd_Stage_Error& e : stage.errors) {
        EXPECT_EQ(e.prim_path, usd::PATH_ABSOLUTE_ROOT);
        EXPECT_EQ(e.site_path, usd::PATH_ABSOLUTE_ROOT);
    }
}

TEST_F(Layer_Stack, EmptyAssetPathConsumesItsOffsetPosition) {
    // A shorter offset list gives (0, 1) to the positions past its end.
    write("root.usda", "(subLayers = [@@ (offset = 1), @a.usda@ (offset = 2), @b.usda@])\n");
    write("a.usda", "");
    write("b.usda", "");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(stack_layers(stage.root_layer_stack), "root.usda(0,1) a.usda(2,1) b.usda(0,1)");
    EXPECT_TRUE(stage.errors.empty());
}

TEST_F(Layer_Stack, CachedStackIsReturnedAsIsWithoutRecordingAgain) {
    write("root.usda", "(subLayers = [@missing.usda@])\n");
    ASSERT_TRUE(open("root.usda"));
    ASSERT_EQ(stage.errors.size(), 1u);
    usd::Pcp_Layer_Stack* again = usd::pcp_build_layer_stack(&stage, stage.root_layer);
    EXPECT_EQ(again, stage.root_layer_stack);
    EXPECT_EQ(stage.errors.size(), 1u);
}

TEST_F(Layer_Stack, ExponentialSublayerFanOutIsCapped) {
    // Each level sublayers the next file twice: 2^30 entries uncapped.
    const int levels = 30;
    for (int i = 0; i < levels; ++i) {
        std::string next = "l" + std::to_string(i + 1) + ".usda";
        write("l" + std::to_string(i) + ".usda", "(subLayers = [@" + next + "@, @" + next + "@])\n");
    }
    write("l" + std::to_string(levels) + ".usda", "def \"Leaf\" {}\n");
    ASSERT_TRUE(open("l0.usda"));
    EXPECT_EQ(stage.root_layer_stack->layers.count, usd::PCP_LAYER_STACK_MAX_ENTRIES);
    ASSERT_FALSE(stage.errors.empty());
    for (const usd::Usd_Stage_Error& e : stage.errors) {
        EXPECT_EQ(e.kind, usd::Usd_Stage_Error_Kind::Sublayer_Unreadable);
        EXPECT_EQ(std::string(e.message).substr(0, 1), "l");  // the asset path left out
    }
    // Bounded by the depth of the walk times the sublayers per layer.
    EXPECT_LE(stage.errors.size(), size_t(2 * levels));
    EXPECT_NE(prim("/Leaf"), nullptr);
}

std::string relocate_text(Stage_Fixture& f, const usd::Slice<usd::Relocate>& r) {
    std::string out;
    for (const usd::Relocate& x : r)
        out += (out.empty() ? "" : " ") + f.text(x.source_path) + "->" + (x.target_path ? f.text(x.target_path) : "");
    return out;
}

TEST_F(Layer_Stack, RelocationsAreValidatedAndClosed) {
    struct Case {
        const char* what;
        const char* root_relocates;  // layerRelocates of the root layer
        const char* weak_relocates;  // layerRelocates of its sublayer
        const char* relocates;
        const char* map;
        std::vector<std::string> errors;
    } cases[] = {
        {"derived closure entry", "</A/B>: </C/X>, </C/X/Y>: </D/Y>", "", "/A/B->/C/X /C/X/Y->/D/Y",
         "/A/B->/C/X /C/X/Y->/D/Y /A/B/Y->/D/Y", {}},
        {"empty target removes the source", "</A/B>: <>", "", "/A/B->", "/A/B->", {}},
        {"root prim source", "</A>: </B/C>", "", "", "",
         {"12:Root prims or variant paths cannot be the source of a relocate"}},
        {"variant source", "</A{v=x}B>: </C/D>", "", "", "",
         {"12:Root prims or variant paths cannot be the source of a relocate"}},
        {"property source", "</A/B.attr>: </C/D>", "", "", "", {"12:Relocate source must be a prim path"}},
        {"property target", "</A/B>: </C/D.attr>", "", "", "", {"12:Relocate target must be a prim path"}},
        {"variant target", "</A/B>: </C{v=x}D>", "", "", "", {"12:Invalid relocate target path"}},
        {"target below source", "</A/B>: </A/B/C>", "", "", "",
         {"12:Relocate target cannot be same as, ancestor of, or descendant of source"}},
        {"target above source", "</A/B/C>: </A/B>", "", "", "",
         {"12:Relocate target cannot be same as, ancestor of, or descendant of source"}},
        {"stronger layer wins a source", "</A/B>: </C/X>", "</A/B>: </C/Y>", "/A/B->/C/X", "/A/B->/C/X",
         {"12:Conflicting relocate source path"}},
        {"same pair twice is kept once", "</A/B>: </C/X>", "</A/B>: </C/X>", "/A/B->/C/X", "/A/B->/C/X", {}},
        {"two sources onto one target", "</A/B>: </C/X>, </A/D>: </C/X>", "", "/A/B->/C/X", "/A/B->/C/X",
         {"12:Conflicting relocate target path"}},
        {"empty targets never conflict", "</A/B>: <>, </A/D>: <>", "", "/A/B-> /A/D->", "/A/B-> /A/D->", {}},
        {"first matching accepted pair decides", "</A/B>: </C/X>, </A/D>: </C/Y>", "</A/D>: </C/X>",
         "/A/B->/C/X /A/D->/C/Y", "/A/B->/C/X /A/D->/C/Y", {"12:Conflicting relocate target path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("weak.usda", std::string("(\nrelocates = {") + c.weak_relocates + "}\n)\n");
        write("root.usda", std::string("(\nsubLayers = [@weak.usda@]\nrelocates = {") + c.root_relocates +
                               "}\n)\n");
        ASSERT_TRUE(open("root.usda"));
        EXPECT_EQ(relocate_text(*this, stage.root_layer_stack->relocates), c.relocates);
        EXPECT_EQ(relocate_text(*this, stage.root_layer_stack->relocation_map), c.map);
        EXPECT_EQ(errors(), c.errors);
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Layer_Stack, RelocationErrorsNameTheAuthoringSpecAndPath) {
    write("root.usda", R"(
def "A" (
    relocates = { <B>: <B/C> }
) {}
)");
    ASSERT_TRUE(open("root.usda"));
    ASSERT_EQ(stage.errors.size(), 1u);
    EXPECT_EQ(text(stage.errors[0].prim_path), "/A");
    EXPECT_EQ(text(stage.errors[0].site_path), "/A/B");
    EXPECT_EQ(file_name(stage.errors[0].layer_identifier), "root.usda");
}

}  // namespace
