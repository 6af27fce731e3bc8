// Attribute values on a composed stage: the source of each answer, value
// blocks and fallbacks, default-only and timed queries, and node time offsets.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory_resource>
#include <string>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"

namespace {

using usd::Usd_Value_Source;
constexpr double DEFAULT_TIME = std::numeric_limits<double>::quiet_NaN();

struct Value_Resolve : usd_test::Stage_Fixture {
    std::pmr::monotonic_buffer_resource mem;

    static std::string layer_name(const usd::Sdf_Layer* layer) { return layer ? file_name(layer->identifier) : ""; }

    usd::Usd_Resolved_Value get(std::string_view prim, std::string_view name, double time, bool interpolate = true,
                                const usd::Sdf_Value* fallback = nullptr) {
        return usd::usd_resolve_attribute_with_layer_by_id(&stage, path(prim), token(name), time, interpolate,
                                                           fallback, &mem);
    }
    std::string dump(const usd::Sdf_Value& v) {
        std::string out;
        usd::sdf_value_dump(out, v, stage.token_pool, stage.path_table);
        return out;
    }
};

// Three layers, strongest first: root, mid, weak.
constexpr const char* ROOT = R"((
    subLayers = [@./mid.usda@, @./weak.usda@]
)
def "P"
{
    double defaultOnly = 1
    double samplesOnly.timeSamples = { 0: 5, 10: 15 }
    double both = 2
    double both.timeSamples = { 0: 7, 10: 9 }
    double strongDefault = 3
    double blockedSample.timeSamples = { 0: None, 10: 4 }
    custom double declared
    int count.timeSamples = { 0: 1, 2: 3 }
}
)";
constexpr const char* MID = R"(over "P"
{
    double midBlock = None
    double midBlock.timeSamples = { 0: 50 }
}
)";
constexpr const char* WEAK = R"(def "P"
{
    double strongDefault.timeSamples = { 0: 100 }
    double weakOnly = 6
    double declared = 12
    double midBlock = 8
}
)";

TEST_F(Value_Resolve, SourcesBlocksAndFallbacks) {
    write("root.usda", ROOT);
    write("mid.usda", MID);
    write("weak.usda", WEAK);
    ASSERT_TRUE(open("root.usda"));
    const usd::Sdf_Value fb = usd::sdf_value_f64(42.0);
    struct Case {
        const char* prim;
        const char* name;
        double time;
        bool interpolate;
        const usd::Sdf_Value* fallback;
        Usd_Value_Source source;
        bool ok;
        const char* value;  // dump of the answer
        const char* layer;  // file name of the reported layer
    };
    const Case cases[] = {
        {"/P", "defaultOnly", DEFAULT_TIME, true, nullptr, Usd_Value_Source::Default, true, "1", "root.usda"},
        {"/P", "defaultOnly", 5.0, true, nullptr, Usd_Value_Source::Default_At_Time, true, "1", "root.usda"},
        // Only samples: the default-only query finds nothing.
        {"/P", "samplesOnly", DEFAULT_TIME, true, nullptr, Usd_Value_Source::None, false, "", ""},
        {"/P", "samplesOnly", DEFAULT_TIME, true, &fb, Usd_Value_Source::Fallback, true, "42", "root.usda"},
        {"/P", "samplesOnly", 5.0, true, nullptr, Usd_Value_Source::Time_Samples, true, "10", "root.usda"},
        {"/P", "samplesOnly", 5.0, false, nullptr, Usd_Value_Source::Time_Samples, true, "5", "root.usda"},
        // Samples and a default in one layer.
        {"/P", "both", DEFAULT_TIME, true, nullptr, Usd_Value_Source::Default, true, "2", "root.usda"},
        {"/P", "both", 5.0, true, nullptr, Usd_Value_Source::Time_Samples, true, "8", "root.usda"},
        // A stronger default hides weaker samples.
        {"/P", "strongDefault", 0.0, true, nullptr, Usd_Value_Source::Default_At_Time, true, "3", "root.usda"},
        // A block in the answering opinion hides the weaker default.
        {"/P", "midBlock", DEFAULT_TIME, true, nullptr, Usd_Value_Source::Blocked, true, "block", "mid.usda"},
        {"/P", "midBlock", DEFAULT_TIME, true, &fb, Usd_Value_Source::Fallback, true, "42", "mid.usda"},
        // At a time the same opinion's samples answer first.
        {"/P", "midBlock", 3.0, true, nullptr, Usd_Value_Source::Time_Samples, true, "50", "mid.usda"},
        // A block sample holds until the next sample.
        {"/P", "blockedSample", 5.0, true, nullptr, Usd_Value_Source::Blocked, true, "block", "root.usda"},
        {"/P", "blockedSample", 5.0, true, &fb, Usd_Value_Source::Fallback, true, "42", "root.usda"},
        {"/P", "blockedSample", 10.0, true, nullptr, Usd_Value_Source::Time_Samples, true, "4", "root.usda"},
        // Weaker layers answer what stronger ones leave open.
        {"/P", "weakOnly", DEFAULT_TIME, true, nullptr, Usd_Value_Source::Default, true, "6", "weak.usda"},
        {"/P", "weakOnly", 1.0, true, nullptr, Usd_Value_Source::Default_At_Time, true, "6", "weak.usda"},
        {"/P", "declared", DEFAULT_TIME, true, nullptr, Usd_Value_Source::Default, true, "12", "weak.usda"},
        {"/P", "declared", 1.0, true, nullptr, Usd_Value_Source::Default_At_Time, true, "12", "weak.usda"},
        // Integer samples hold even when interpolating.
        {"/P", "count", 1.0, true, nullptr, Usd_Value_Source::Time_Samples, true, "1", "root.usda"},
        // Nothing authored.
        {"/P", "nothingHere", DEFAULT_TIME, true, nullptr, Usd_Value_Source::None, false, "", ""},
        {"/P", "nothingHere", 1.0, true, &fb, Usd_Value_Source::Fallback, true, "42", "root.usda"},
        {"/Unknown", "defaultOnly", DEFAULT_TIME, true, &fb, Usd_Value_Source::Fallback, true, "42", "root.usda"},
        {"/Unknown", "defaultOnly", 1.0, true, nullptr, Usd_Value_Source::None, false, "", ""},
    };
    for (const Case& c : cases) {
        auto r = get(c.prim, c.name, c.time, c.interpolate, c.fallback);
        std::string what = std::string(c.prim) + "." + c.name + " at " + std::to_string(c.time);
        EXPECT_EQ(r.source, c.source) << what << ": " << usd::enum_name(r.source);
        EXPECT_EQ(r.ok, c.ok) << what;
        EXPECT_EQ(layer_name(r.layer), c.layer) << what;
        if (std::string_view(c.value) == "block")
            EXPECT_EQ(r.value.tag, usd::Sdf_Value_Tag::Value_Block) << what;
        else if (c.ok)
            EXPECT_EQ(dump(r.value), c.value) << what;
        else
            EXPECT_EQ(r.value.tag, usd::Sdf_Value_Tag::None) << what;
    }

    // No prim or no name: nothing, even with a fallback.
    for (auto [prim, name] : {std::pair{usd::Path_Id(0), token("defaultOnly")}, std::pair{path("/P"), usd::Token_Id(0)}})
        for (double t : {DEFAULT_TIME, 1.0}) {
            auto r = usd::usd_resolve_attribute_with_layer_by_id(&stage, prim, name, t, true, &fb, &mem);
            EXPECT_EQ(r.source, Usd_Value_Source::None);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.layer, nullptr);
        }
}

TEST_F(Value_Resolve, NodeTimeOffsetAndScale) {
    write("root.usda", R"((
    subLayers = [@./anim.usda@ (offset = 10; scale = 2)]
)
over "P"
{
}
)");
    write("anim.usda", R"(def "P"
{
    double t.timeSamples = { 0: 0, 10: 100, 20: 200 }
}
)");
    ASSERT_TRUE(open("root.usda"));
    // Stage time 30 is layer time (30 - 10) / 2 = 10.
    struct Case {
        double stage_time;
        double expected;
    };
    for (const Case& c : {Case{30.0, 100.0}, Case{20.0, 50.0}, Case{10.0, 0.0}, Case{50.0, 200.0}}) {
        auto r = get("/P", "t", c.stage_time);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.source, Usd_Value_Source::Time_Samples);
        EXPECT_EQ(r.value.f64, c.expected) << c.stage_time;
    }

    // A node whose scale is 0 reads at stage time minus offset. No layer
    // stack or arc lets a file say so, so the node is set by hand.
    auto [prim, found] = usd::usd_stage_get_prim_by_id(&stage, path("/P"));
    ASSERT_TRUE(found);
    bool patched = false;
    for (usd::Pcp_Node& node : prim->nodes)
        if (layer_name(node.layer) == "anim.usda") {
            node.offset = 10.0;
            node.scale = 0.0;
            patched = true;
        }
    ASSERT_TRUE(patched);
    auto r = get("/P", "t", 25.0);
    EXPECT_EQ(r.value.f64, 150.0) << "layer time 15";
}

TEST_F(Value_Resolve, InterpolatedArraysComeFromTheCallersAllocator) {
    write("root.usda", R"(def "P"
{
    point3f[] points.timeSamples = {
        0: [(0, 0, 0), (2, 2, 2)],
        4: [(4, 0, 0), (2, 6, 2)],
        8: [(0, 0, 0)],
    }
}
)");
    ASSERT_TRUE(open("root.usda"));
    auto r = get("/P", "points", 1.0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(dump(r.value), "[(1, 0, 0), (2, 3, 2)]");
    // Arrays of different length do not blend: the lower one holds.
    EXPECT_EQ(dump(get("/P", "points", 6.0).value), "[(4, 0, 0), (2, 6, 2)]");
    EXPECT_EQ(dump(get("/P", "points", 6.0, false).value), "[(4, 0, 0), (2, 6, 2)]");
}

}  // namespace
