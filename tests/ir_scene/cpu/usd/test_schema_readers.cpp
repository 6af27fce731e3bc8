// Typed attribute readers, inherited visibility and purpose, and the gprim
// type test, over small stages written in the text format.

#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>

#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "stage_test_fixture.h"

namespace {

using usd_test::Stage_Fixture;

// Writes small text-format layers, opens each as a stage and reads attributes or computed values
// back through the geometry schema functions. One prim with attributes of many types serves the
// scalar, token and array readers, so conversions and refusals are seen on the same stage. A
// second layer nests visibility and purpose opinions, and the gprim check works on bare type names
// without a stage. The array readers are handed the fixture's monotonic resource, which releases
// nothing until it is destroyed.
struct Schema_Readers : Stage_Fixture {
    std::pmr::monotonic_buffer_resource mem;
};

// The fractions are exact in half and float, so narrowing loses nothing. The large integers are
// chosen to miss the target range: 5000000000 does not fit int32, 4294967295 is the largest uint
// and 18446744073709551615 the largest uint64. Only primvars:st carries interpolation metadata.
constexpr const char* READERS = R"(
def Xform "P"
{
    double radiusD = 2.5
    int radiusI = 3
    half radiusH = 0.5
    token radiusT = "big"
    uint radiusU = 4
    int doubleSidedInt = 1
    int singleSidedInt = 0
    bool flag = true
    uchar flagByte = 2
    token orientation = None
    token axis = "Y"
    double3[] pointsD = [(1, 2, 3), (4, 5, 6)]
    half3[] pointsH = [(1, 0.5, 0)]
    float3[] pointsF = [(7, 8, 9)]
    int64[] indices64 = [0, 1, 2, 5000000000, -5000000000]
    uint[] indicesU = [7, 4294967295]
    int[] indicesI = [1, 2]
    double2[] uvD = [(0.25, 0.75)]
    float2[] uvF = [(1, 2)]
    double[] floatsD = [1.5, 2.5]
    half[] floatsH = [0.25]
    uint64[] bigs = [18446744073709551615, 3]
    texCoord2f[] primvars:st = [(0, 0)] (
        interpolation = "faceVarying"
    )
}
)";

// Every reader over the kinds it converts and the ones it refuses.
TEST_F(Schema_Readers, ConvertAcceptedKindsAndRefuseOthers) {
    write("r.usda", READERS);
    ASSERT_TRUE(open("r.usda"));
    usd::Path_Id p = path("/P");

    // Double, int and half convert to float. A token, a uint, an array and a name that was never
    // authored are refused; their value column is a filler that the loop does not compare.
    struct F32_Case {
        const char* name;
        bool found;
        float value;
    } f32_cases[] = {{"radiusD", true, 2.5f}, {"radiusI", true, 3.0f}, {"radiusH", true, 0.5f},
                     {"radiusT", false, 0}, {"radiusU", false, 0}, {"pointsF", false, 0}, {"missing", false, 0}};
    for (const F32_Case& c : f32_cases) {
        auto [v, found] = usd::_geom_resolve_f32(&stage, p, c.name);
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found) EXPECT_FLOAT_EQ(v, c.value) << c.name;
    }

    // An int or uchar is true when it is not zero, so flagByte = 2 reads as true. A double is
    // refused even though 2.5 is not zero.
    struct Bool_Case {
        const char* name;
        bool found, value;
    } bool_cases[] = {{"doubleSidedInt", true, true}, {"singleSidedInt", true, false}, {"flag", true, true},
                      {"flagByte", true, true},       {"radiusD", false, false},      {"axis", false, false}};
    for (const Bool_Case& c : bool_cases) {
        auto [v, found] = usd::_geom_resolve_bool(&stage, p, c.name);
        EXPECT_EQ(found, c.found) << c.name;
        // Compared for refused rows too: radiusD and axis must come back as false, not merely as
        // not found.
        EXPECT_EQ(v, c.value) << c.name;
    }

    EXPECT_EQ(usd::_geom_resolve_token_string(&stage, p, "axis"), std::make_pair(std::string_view("Y"), true));
    // A blocked orientation is not found, so a gprim is right-handed.
    EXPECT_FALSE(usd::_geom_resolve_token_string(&stage, p, "orientation").second);
    // A number is not turned into text; only token values answer here.
    EXPECT_FALSE(usd::_geom_resolve_token_string(&stage, p, "radiusD").second);

    usd::Slice<usd::Vec3f> d3 = usd::_geom_resolve_vec3f_array(&stage, p, "pointsD", &mem);
    ASSERT_EQ(d3.count, 2u);
    // The second element shows that conversion goes element by element: a double3 takes 24 bytes
    // and a Vec3f 12, so a raw copy would put the wrong bytes here.
    EXPECT_EQ(d3[1], (usd::Vec3f{{4, 5, 6}}));
    usd::Slice<usd::Vec3f> h3 = usd::_geom_resolve_vec3f_array(&stage, p, "pointsH", &mem);
    ASSERT_EQ(h3.count, 1u);
    EXPECT_EQ(h3[0], (usd::Vec3f{{1, 0.5f, 0}}));
    // The component count has to match. A float2 array is not padded to three components and a
    // float3 array is not cut to two; both give an empty slice.
    EXPECT_TRUE(usd::_geom_resolve_vec3f_array(&stage, p, "uvF", &mem).empty());
    EXPECT_TRUE(usd::_geom_resolve_vec2f_array(&stage, p, "pointsF", &mem).empty());
    usd::Slice<usd::Vec2f> uv = usd::_geom_resolve_vec2f_array(&stage, p, "uvD", &mem);
    ASSERT_EQ(uv.count, 1u);
    EXPECT_EQ(uv[0], (usd::Vec2f{{0.25f, 0.75f}}));

    // Wide integers saturate instead of wrapping onto small valid indices.
    usd::Slice<int32_t> i64 = usd::_geom_resolve_i32_array(&stage, p, "indices64", &mem);
    ASSERT_EQ(i64.count, 5u);
    // Plain truncation to 32 bits would turn 5000000000 into 705032704, a positive number that
    // could pass for an index; the clamp gives INT32_MAX, and INT32_MIN on the negative side.
    EXPECT_EQ(std::vector<int32_t>(i64.begin(), i64.end()),
              (std::vector<int32_t>{0, 1, 2, INT32_MAX, INT32_MIN}));
    usd::Slice<int32_t> u32 = usd::_geom_resolve_i32_array(&stage, p, "indicesU", &mem);
    // Reinterpreted as signed, 4294967295 would be -1; it has to become INT32_MAX instead.
    EXPECT_EQ(std::vector<int32_t>(u32.begin(), u32.end()), (std::vector<int32_t>{7, INT32_MAX}));
    usd::Slice<int64_t> wide = usd::_geom_resolve_i64_array(&stage, p, "indicesI", &mem);
    EXPECT_EQ(std::vector<int64_t>(wide.begin(), wide.end()), (std::vector<int64_t>{1, 2}));
    usd::Slice<int64_t> big = usd::_geom_resolve_i64_array(&stage, p, "bigs", &mem);
    // The largest uint64 would likewise wrap to -1, so it stops at INT64_MAX, while the 3 after it
    // passes unchanged.
    EXPECT_EQ(std::vector<int64_t>(big.begin(), big.end()), (std::vector<int64_t>{INT64_MAX, 3}));
    usd::Slice<float> fd = usd::_geom_resolve_f32_array(&stage, p, "floatsD", &mem);
    EXPECT_EQ(std::vector<float>(fd.begin(), fd.end()), (std::vector<float>{1.5f, 2.5f}));
    usd::Slice<float> fh = usd::_geom_resolve_f32_array(&stage, p, "floatsH", &mem);
    EXPECT_EQ(std::vector<float>(fh.begin(), fh.end()), (std::vector<float>{0.25f}));

    EXPECT_EQ(usd::_geom_resolve_property_interpolation(&stage, p, "primvars:st"), "faceVarying");
    // An authored attribute without the metadata and a name that was never mentioned both give
    // empty text, so a caller cannot tell the two apart from this result.
    EXPECT_EQ(usd::_geom_resolve_property_interpolation(&stage, p, "uvF"), "");
    EXPECT_EQ(usd::_geom_resolve_property_interpolation(&stage, p, "neverMentioned"), "");
}

constexpr const char* INHERITED = R"(
def Xform "Hidden" { token visibility = "invisible"
    def Xform "Mid" { token visibility = "inherited"
        def Mesh "Leaf" { token visibility = "inherited" }
    }
}
def Xform "Shown" {
    def Mesh "Leaf" {}
    def Xform "Guide" { uniform token purpose = "guide"
        def Mesh "Default" { uniform token purpose = "default" }
        def Mesh "Render" { uniform token purpose = "render" }
        def Mesh "Unset" {}
        def Xform "Deep" { def Mesh "Leaf" {} }
    }
    def Mesh "Proxy" { uniform token purpose = "proxy" }
    def Mesh "Odd" { uniform token purpose = "sometimes" }
}
)";

// Visibility: any invisible ancestor hides. Purpose: the nearest authored
// purpose decides, "default" included; only unauthored purposes are inherited.
TEST_F(Schema_Readers, VisibilityAndPurposeFollowTheHierarchy) {
    write("v.usda", INHERITED);
    ASSERT_TRUE(open("v.usda"));
    // Leaf below Hidden needs a walk past two "inherited" opinions to reach the invisible one.
    // Deep authors no purpose, so its Leaf takes "guide" from two levels up. "sometimes" names no
    // known purpose and counts as Default.
    struct Case {
        const char* prim;
        bool visible;
        usd::Usd_Purpose purpose;
    } cases[] = {
        {"/Hidden/Mid/Leaf", false, usd::Usd_Purpose::Default},
        {"/Hidden", false, usd::Usd_Purpose::Default},
        {"/Shown/Leaf", true, usd::Usd_Purpose::Default},
        {"/Shown/Guide/Default", true, usd::Usd_Purpose::Default},
        {"/Shown/Guide/Render", true, usd::Usd_Purpose::Render},
        {"/Shown/Guide/Unset", true, usd::Usd_Purpose::Guide},
        {"/Shown/Guide/Deep/Leaf", true, usd::Usd_Purpose::Guide},
        {"/Shown/Proxy", true, usd::Usd_Purpose::Proxy},
        {"/Shown/Odd", true, usd::Usd_Purpose::Default},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usd::usd_compute_visibility(&stage, path(c.prim)), c.visible) << c.prim;
        EXPECT_EQ(usd::usd_compute_purpose(&stage, path(c.prim)), c.purpose) << c.prim;
    }
    // The root has no ancestor that could hide it, so it counts as visible.
    EXPECT_TRUE(usd::usd_compute_visibility(&stage, usd::PATH_ABSOLUTE_ROOT));
}

// Names are matched whole and with case: "mesh" and "Mesh " with a trailing space fail, and
// SphereLight is not accepted for starting with Sphere.
TEST(Schema_Gprim_Types, OnlyTheMeshAndIntrinsicShapes) {
    for (const char* t : {"Mesh", "Cube", "Sphere", "Cylinder", "Cylinder_1", "Cone", "Capsule", "Capsule_1", "Plane"})
        EXPECT_TRUE(usd::usd_is_gprim_type(t)) << t;
    for (const char* t : {"Xform", "Points", "BasisCurves", "mesh", "PointInstancer", "SphereLight", "", "Mesh "})
        EXPECT_FALSE(usd::usd_is_gprim_type(t)) << t;
}

}  // namespace
