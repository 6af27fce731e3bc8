// Token pool: fixed ids, interning order, lookups, stability of handed-out text
// and release of everything the pool owns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace {

using usd::Token_Id;
using usd::Token_Pool;
using usd::Well_Known_Token;

// One row pairs an enumerator with the exact text the pool must hold for it. The table of these
// rows is the expected side of the seeding test, which compares each row with a freshly
// initialised pool. The row's position counts as well: it must equal the enumerator's numeric
// value, so a row in the wrong place fails even if its text is right.
struct Seeded {
    Well_Known_Token token;
    const char* text;
};

// Every fixed id with its text, written out independently of the pool's table.
const Seeded SEEDED[] = {
    {Well_Known_Token::Empty, ""},
    {Well_Known_Token::Default, "default"},
    {Well_Known_Token::Time_Samples, "timeSamples"},
    {Well_Known_Token::Spline, "spline"},
    {Well_Known_Token::Value_Clips, "clips"},
    {Well_Known_Token::Specifier, "specifier"},
    {Well_Known_Token::Type_Name, "typeName"},
    {Well_Known_Token::Variability, "variability"},
    {Well_Known_Token::Permission, "permission"},
    {Well_Known_Token::Custom, "custom"},
    {Well_Known_Token::Active, "active"},
    {Well_Known_Token::Hidden, "hidden"},
    {Well_Known_Token::Instanceable, "instanceable"},
    {Well_Known_Token::Kind, "kind"},
    {Well_Known_Token::Documentation, "documentation"},
    {Well_Known_Token::Comment, "comment"},
    {Well_Known_Token::Default_Prim, "defaultPrim"},
    {Well_Known_Token::Up_Axis, "upAxis"},
    {Well_Known_Token::Meters_Per_Unit, "metersPerUnit"},
    {Well_Known_Token::Time_Codes_Per_Second, "timeCodesPerSecond"},
    {Well_Known_Token::Frames_Per_Second, "framesPerSecond"},
    {Well_Known_Token::Start_Time_Code, "startTimeCode"},
    {Well_Known_Token::End_Time_Code, "endTimeCode"},
    {Well_Known_Token::Sub_Layers, "subLayers"},
    {Well_Known_Token::Sub_Layer_Offsets, "subLayerOffsets"},
    {Well_Known_Token::Relocates, "relocates"},
    {Well_Known_Token::Layer_Relocates, "layerRelocates"},
    {Well_Known_Token::Prim_Children, "primChildren"},
    {Well_Known_Token::Property_Children, "propertyChildren"},
    {Well_Known_Token::Properties, "properties"},
    {Well_Known_Token::Variant_Set_Children, "variantSetChildren"},
    {Well_Known_Token::Variant_Children, "variantChildren"},
    {Well_Known_Token::Variant_Set_Names, "variantSetNames"},
    {Well_Known_Token::Variant_Selection, "variantSelection"},
    {Well_Known_Token::References, "references"},
    {Well_Known_Token::Payload, "payload"},
    {Well_Known_Token::Inherit_Paths, "inheritPaths"},
    {Well_Known_Token::Specializes, "specializes"},
    {Well_Known_Token::Api_Schemas, "apiSchemas"},
    {Well_Known_Token::Target_Paths, "targetPaths"},
    {Well_Known_Token::Target_Children, "targetChildren"},
    {Well_Known_Token::Connection_Paths, "connectionPaths"},
    {Well_Known_Token::Connection_Children, "connectionChildren"},
    {Well_Known_Token::Custom_Data, "customData"},
    {Well_Known_Token::Custom_Layer_Data, "customLayerData"},
    {Well_Known_Token::Asset_Info, "assetInfo"},
    {Well_Known_Token::Color_Space, "colorSpace"},
    {Well_Known_Token::Display_Name, "displayName"},
    {Well_Known_Token::Display_Group, "displayGroup"},
    {Well_Known_Token::Display_Group_Order, "displayGroupOrder"},
    {Well_Known_Token::Allowed_Tokens, "allowedTokens"},
    {Well_Known_Token::Symmetry_Function, "symmetryFunction"},
    {Well_Known_Token::Prefix_Substitutions, "prefixSubstitutions"},
    {Well_Known_Token::Suffix_Substitutions, "suffixSubstitutions"},
    {Well_Known_Token::Prim_Order, "primOrder"},
    {Well_Known_Token::Property_Order, "propertyOrder"},
    {Well_Known_Token::Owner, "owner"},
    {Well_Known_Token::Session_Owner, "sessionOwner"},
    {Well_Known_Token::Frame_Precision, "framePrecision"},
    {Well_Known_Token::Start_Frame, "startFrame"},
    {Well_Known_Token::End_Frame, "endFrame"},
    {Well_Known_Token::Has_Owned_Sub_Layers, "hasOwnedSubLayers"},
    {Well_Known_Token::Points, "points"},
    {Well_Known_Token::Normals, "normals"},
    {Well_Known_Token::Velocities, "velocities"},
    {Well_Known_Token::Accelerations, "accelerations"},
    {Well_Known_Token::Face_Vertex_Counts, "faceVertexCounts"},
    {Well_Known_Token::Face_Vertex_Indices, "faceVertexIndices"},
    {Well_Known_Token::Extent, "extent"},
    {Well_Known_Token::Orientation, "orientation"},
    {Well_Known_Token::Double_Sided, "doubleSided"},
    {Well_Known_Token::Subdivision_Scheme, "subdivisionScheme"},
    {Well_Known_Token::Visibility, "visibility"},
    {Well_Known_Token::Purpose, "purpose"},
    {Well_Known_Token::Xform_Op_Order, "xformOpOrder"},
    {Well_Known_Token::Reset_Xform_Stack, "!resetXformStack!"},
    {Well_Known_Token::Interpolation, "interpolation"},
    {Well_Known_Token::Element_Size, "elementSize"},
    {Well_Known_Token::Indices, "indices"},
    {Well_Known_Token::Material_Binding, "material:binding"},
};

// Gives each test its own freshly seeded pool, so the literal ids expected in one test don't
// depend on what another has interned. The assertion in SetUp is fatal: if initialisation fails,
// the test body is skipped.
struct UsdTokenPool : ::testing::Test {
    Token_Pool pool;
    void SetUp() override { ASSERT_TRUE(usd::token_pool_init(&pool, std::pmr::new_delete_resource(), 1024)); }
    void TearDown() override { usd::token_pool_destroy(&pool); }
};

// Checks one fixed id in four ways per row: its position, the lookup from text to id, the lookup
// from id to text, and interning the text again. A new fixed token needs a row at its enumerator's
// position, a higher 80 here, and higher literal ids in the tests below, which count on from 80.
TEST_F(UsdTokenPool, SeedsEveryFixedIdInEnumeratorOrder) {
    ASSERT_EQ(std::size(SEEDED), 80u);
    ASSERT_EQ(pool.ids->size(), 80u);
    for (size_t i = 0; i < std::size(SEEDED); ++i) {
        const Seeded& s = SEEDED[i];
        SCOPED_TRACE(s.text);
        // Row 0 is the empty text and row 79 is material:binding, so the ids run from 0 to 79
        // without a gap.
        EXPECT_EQ(static_cast<size_t>(s.token), i);
        auto [id, found] = usd::token_find(&pool, s.text);
        EXPECT_TRUE(found);
        EXPECT_EQ(id, static_cast<Token_Id>(s.token));
        EXPECT_EQ(usd::token_to_string(&pool, static_cast<Token_Id>(s.token)), s.text);
        EXPECT_EQ(usd::token_intern(&pool, s.text), static_cast<Token_Id>(s.token));
    }
    EXPECT_EQ(pool.ids->size(), 80u) << "interning a fixed text must not add an entry";
}

// The expected ids depend on the order of the calls. Each new text takes the next id after the 80
// fixed ones, so adding or moving an intern call shifts the numbers after it.
TEST_F(UsdTokenPool, InternsNewTextsInOrderAndExactly) {
    EXPECT_EQ(usd::token_intern(&pool, ""), 0u);
    EXPECT_EQ(usd::token_find(&pool, ""), std::make_pair(Token_Id(0), true));
    EXPECT_EQ(usd::token_to_string(&pool, 0), "");

    // A miss also returns id 0, which is the real id of the empty text. Only the flag tells the
    // two apart, so callers must test it before using the id.
    EXPECT_EQ(usd::token_find(&pool, "xformOp:translate"), std::make_pair(Token_Id(0), false));
    EXPECT_EQ(usd::token_intern(&pool, "xformOp:translate"), 80u);
    EXPECT_EQ(usd::token_intern(&pool, "xformOp:translate"), 80u);
    EXPECT_EQ(usd::token_find(&pool, "xformOp:translate"), std::make_pair(Token_Id(80), true));
    // Exact bytes: no case folding, no trimming.
    EXPECT_EQ(usd::token_intern(&pool, "Default"), 81u);
    // The trailing space makes this a different text from the fixed "default", so it gets a new
    // id.
    EXPECT_EQ(usd::token_intern(&pool, "default "), 82u);
    // The explicit length of 3 keeps the zero byte and what follows it. Built from the plain
    // literals, both views would end at the zero byte as "a" and share one id.
    EXPECT_EQ(usd::token_intern(&pool, std::string_view("a\0b", 3)), 83u);
    EXPECT_EQ(usd::token_intern(&pool, std::string_view("a\0c", 3)), 84u);
    EXPECT_EQ(usd::token_to_string(&pool, 83), std::string_view("a\0b", 3));

    // Ids beyond the pool answer with the empty text.
    EXPECT_EQ(usd::token_to_string(&pool, 85), "");
    EXPECT_EQ(usd::token_to_string(&pool, 0xFFFFFFFFu), "");
}

// Takes views of a short and a very long text, then adds 20000 more entries and reads the views
// again. They must still point at live, unchanged bytes.
TEST_F(UsdTokenPool, HandedOutTextStaysValidAcrossGrowth) {
    std::string long_text(200000, 'x');  // larger than a string-pool block
    Token_Id long_id = usd::token_intern(&pool, long_text);
    std::string_view first = usd::token_to_string(&pool, usd::token_intern(&pool, "first"));
    std::string_view long_view = usd::token_to_string(&pool, long_id);
    for (int i = 0; i < 20000; ++i) usd::token_intern(&pool, "name_" + std::to_string(i));
    EXPECT_EQ(first, "first");
    // Compares addresses, not just contents: interning a known text again must lead back to the
    // same stored bytes, not to a second copy.
    EXPECT_EQ(usd::token_to_string(&pool, usd::token_intern(&pool, "first")).data(), first.data());
    EXPECT_EQ(long_view, long_text);
    // The long text took id 80 and "first" took 81, so name_0 has 82 and name_12345 has 80 + 2 +
    // 12345 = 12427. The repeated intern of "first" added nothing.
    EXPECT_EQ(usd::token_find(&pool, "name_12345").first, 80u + 2u + 12345u);
}

// Runs a pool on a counting allocator, so that memory still held after destroy shows up as a live
// count above zero.
TEST(UsdTokenPoolLifetime, DestroyReleasesEverythingAndZeroesThePool) {
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::new_delete_resource());
    {
        Token_Pool pool;
        ASSERT_TRUE(usd::token_pool_init(&pool, &tracking, 512));
        for (int i = 0; i < 5000; ++i) usd::token_intern(&pool, "t" + std::to_string(i));
        // Shows that the pool really draws from the tracking allocator. Without this, the zero
        // count at the end could also come from a pool that took its memory elsewhere.
        EXPECT_GT(common::tracking_live_count(&tracking), 0u);
        usd::token_pool_destroy(&pool);
        EXPECT_EQ(pool.ids, nullptr);
        EXPECT_EQ(pool.lookup, nullptr);
        EXPECT_EQ(pool.strings.arena, nullptr);
        EXPECT_EQ(pool.allocator, nullptr);
    }
    // Must be read before the tracker itself is destroyed on the next line.
    EXPECT_EQ(common::tracking_live_count(&tracking), 0u);
    common::tracking_allocator_destroy(&tracking);
}

TEST(UsdTokenPoolDeathTest, NilPoolStops) {
    // The statement runs in a child process that has to die with this message on its error output,
    // so the test process itself carries on.
    EXPECT_DEATH(usd::token_intern(nullptr, "a"), "Token_Pool pointer is nil");
}

}  // namespace
