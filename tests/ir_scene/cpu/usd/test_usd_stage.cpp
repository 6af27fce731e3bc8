// Stage opening, stage metadata, destruction and the record lookups.

#include <gtest/gtest.h>

#include <cstring>

#include "stage_test_fixture.h"

namespace {

using usd_test::Stage_Fixture;

// Opens small layers written by each test and checks what the stage record holds afterwards: its
// metadata, its prims and properties, and its state after a failed open or a destroy. The zero
// check compares pointers, lists and a few plain fields with their empty values, and the lifetime
// tests use it on both sides of a destroy. The other tests read the composed records through
// lookups by path id, which report a miss with a null pointer, a false flag or an empty list. One
// stage record serves a whole test, so a test that opens several layers destroys the stage between
// them.
bool is_zeroed(const usd::Usd_Stage& s) {
    return s.arena.arena == nullptr && s.allocator == nullptr && s.token_pool == nullptr && s.path_table == nullptr &&
           !s.owns_pools && s.registry.layers == nullptr && s.root_layer == nullptr && s.root_layer_stack == nullptr &&
           s.prims.empty() && s.properties.empty() && s.errors.empty() && s.up_axis == 0 && s.meters_per_unit == 0.0;
}

using Stage_Open = Stage_Fixture;

TEST_F(Stage_Open, UnreadableRootFailsAndLeavesTheStageZeroed) {
    write("bad.usda", "def \"A\" {\n");  // unterminated
    // The two names fail at different points: the first file does not exist, while the second can
    // be read but its prim is never closed.
    struct Case {
        const char* name;
    } cases[] = {{"missing.usda"}, {"bad.usda"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(open(c.name));
        EXPECT_TRUE(is_zeroed(stage));
        usd::usd_stage_destroy(&stage);  // a zeroed stage is left alone
        EXPECT_TRUE(is_zeroed(stage));
    }
}

TEST_F(Stage_Open, DestroyZeroesAndASecondDestroyDoesNothing) {
    write("a.usda", "def \"A\" {}\n");
    ASSERT_TRUE(open("a.usda"));
    // Shows that the zero check can fail at all; without this the checks after the destroy would
    // prove little.
    EXPECT_FALSE(is_zeroed(stage));
    usd::usd_stage_destroy(&stage);
    EXPECT_TRUE(is_zeroed(stage));
    usd::usd_stage_destroy(&stage);
    EXPECT_TRUE(is_zeroed(stage));
    // The record can be opened again after a destroy.
    ASSERT_TRUE(open("a.usda"));
    EXPECT_NE(prim("/A"), nullptr);
}

TEST_F(Stage_Open, StageMetadataComesFromTheRootLayerOnly) {
    // Each row gives the header of the root layer and the values expected from it. Values that
    // cannot be used fall back one by one: metersPerUnit 0 gives 0.01, and rates of -5 and 0 both
    // give 24. Time codes are not put in order, so -10 and -20 stay as start and end.
    struct Case {
        const char* header;
        double meters, tcps, fps, start, end;
        const char* up_axis;
        const char* default_prim;
    } cases[] = {
        {"", 0.01, 24, 24, 0, 0, "Y", ""},
        {"metersPerUnit = 0\nframesPerSecond = -5\ntimeCodesPerSecond = 0\n", 0.01, 24, 24, 0, 0, "Y", ""},
        {"metersPerUnit = 1\ntimeCodesPerSecond = 48\nframesPerSecond = 30\n", 1, 48, 30, 0, 0, "Y", ""},
        {"startTimeCode = -10\nendTimeCode = -20\n", 0.01, 24, 24, -10, -20, "Y", ""},
        {"upAxis = \"Z\"\ndefaultPrim = \"World\"\n", 0.01, 24, 24, 0, 0, "Z", "World"},
        {"upAxis = \"invalid\"\n", 0.01, 24, 24, 0, 0, "invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The sublayer states 100 and "X", two values that no row expects, so a value leaking up
        // from it fails at once. The first row, with an empty header, would otherwise read 100 in
        // place of 0.01.
        write("weak.usda", "(\nmetersPerUnit = 100\nupAxis = \"X\"\n)\n");
        write("root.usda", std::string("(\n") + c.header + "subLayers = [@./weak.usda@]\n)\n");
        ASSERT_TRUE(open("root.usda"));
        EXPECT_EQ(stage.meters_per_unit, c.meters);
        EXPECT_EQ(stage.time_codes_per_second, c.tcps);
        EXPECT_EQ(stage.frames_per_second, c.fps);
        EXPECT_EQ(stage.start_time_code, c.start);
        EXPECT_EQ(stage.end_time_code, c.end);
        EXPECT_EQ(tok(stage.up_axis), c.up_axis);
        EXPECT_EQ(tok(stage.default_prim), c.default_prim);
        // The next round opens into the same record, so this one has to be released first.
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Stage_Open, LookupsFindComposedPrimsAndProperties) {
    write("a.usda", R"(
def Xform "World" {
    def Mesh "Geo" {
        float3[] points = [(0, 0, 0)]
        rel material:binding = </World/Mat>
    }
    def Material "Mat" {
        token outputs:surface.connect = </World/Mat/Shader.outputs:surface>
        def Shader "Shader" {
            token outputs:surface
        }
    }
}
)");
    ASSERT_TRUE(open("a.usda"));
    // A parent comes before its children, and siblings keep the order in which the layer declares
    // them.
    EXPECT_EQ(prim_order(), "/ /World /World/Geo /World/Mat /World/Mat/Shader");
    const usd::Usd_Prim_Record* geo = prim("/World/Geo");
    ASSERT_NE(geo, nullptr);
    EXPECT_EQ(tok(geo->type_name), "Mesh");
    // Attributes and relationships share one list, by bare name and in declaration order.
    EXPECT_EQ(names(geo->property_names), "points material:binding");
    EXPECT_EQ(prim("/World/Nothing"), nullptr);

    // The lookup takes the path of the property itself and returns the record together with a
    // found flag, so the flag is tested before the record is read.
    auto [binding, found] = usd::usd_stage_get_property_by_id(&stage, path("/World/Geo.material:binding"));
    ASSERT_TRUE(found);
    EXPECT_EQ(binding->spec_type, usd::Spec_Type::Relationship);
    EXPECT_EQ(paths(binding->target_paths), "/World/Mat");

    // Here the prim and the property name are passed separately. The answer is the path of the
    // connected property, not of the prim that owns it.
    auto [connections, has] = usd::usd_resolve_connections_by_id(&stage, path("/World/Mat"), token("outputs:surface"));
    ASSERT_TRUE(has);
    EXPECT_EQ(paths(connections), "/World/Mat/Shader.outputs:surface");
    // No connections, unknown names and paths answer false with nothing.
    struct Miss {
        const char* prim;
        const char* name;
    } misses[] = {{"/World/Geo", "points"}, {"/World/Geo", "neverSeenName"}, {"/World/Nothing", "points"}};
    // The three misses differ: a property that exists without connections, a name the prim does
    // not have, and a prim that does not exist.
    for (const Miss& m : misses) {
        auto [none, ok] = usd::usd_resolve_connections_by_id(&stage, path(m.prim), token(m.name));
        EXPECT_FALSE(ok) << m.prim << "." << m.name;
        EXPECT_TRUE(none.empty());
    }
    EXPECT_FALSE(usd::usd_resolve_connections_by_id(&stage, 0, token("points")).second);
}

TEST_F(Stage_Open, InactivePrimsAreRecordedButNotDescendedNorCollected) {
    write("a.usda", R"(
def "World" {
    def "Off" (active = false) {
        def "Below" {}
        float x = 1
    }
    def "On" { def "Below" {} }
}
)");
    ASSERT_TRUE(open("a.usda"));
    // /World/Off has its own record but its child has none. The child of the same name under
    // /World/On is present, so it is the inactive parent that makes the difference.
    EXPECT_EQ(prim_order(), "/ /World /World/Off /World/On /World/On/Below");
    const usd::Usd_Prim_Record* off = prim("/World/Off");
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->active);
    // The attribute x is authored on the inactive prim, yet it is neither listed there nor found
    // by its path.
    EXPECT_TRUE(off->property_names.empty());
    EXPECT_FALSE(usd::usd_stage_get_property_by_id(&stage, path("/World/Off.x")).second);

    std::pmr::monotonic_buffer_resource mem;
    // The collected list starts with the prim asked for. It leaves out /World/Off although the
    // stage has a record for it, so it is narrower than the stage's own prim list.
    EXPECT_EQ(paths(usd::usd_collect_subtree_prim_ids(&stage, path("/World"), &mem)),
              "/World /World/On /World/On/Below");
    EXPECT_TRUE(usd::usd_collect_subtree_prim_ids(&stage, path("/Nowhere"), &mem).empty());
    EXPECT_TRUE(usd::usd_collect_subtree_prim_ids(&stage, 0, &mem).empty());
}

}  // namespace
