// Local and world transforms on a composed stage: "xformOpOrder" with its
// inverted entries and resets, ancestors of any depth, and the caller's post
// matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"

namespace {

// Checks the matrices computed for single prims and for whole ancestor chains by moving one point
// through them and comparing where it lands. Each test writes a layer to disk, opens it as the
// fixture's stage, and only then asks for transforms, since both query helpers read that stage.
// Points are treated as row vectors, so in a product the prim's own matrix acts first and its
// ancestors follow. The first two tests share one layer text, which lets local results be compared
// with the world results built from them.
struct P3 {
    double x, y, z;
};

// Multiplies the row vector (x, y, z, 1) by the matrix, so the translation is read from row 3. The
// fourth column is never read and nothing is divided by w, which is enough for affine matrices.
// The casts let one template serve both float and double matrices.
template <typename M>
P3 apply(const M& m, P3 p) {
    double in[4] = {p.x, p.y, p.z, 1.0}, out[3];
    for (int c = 0; c < 3; ++c)
        out[c] = in[0] * double(m.m[0][c]) + in[1] * double(m.m[1][c]) + in[2] * double(m.m[2][c]) + double(m.m[3][c]);
    return {out[0], out[1], out[2]};
}

struct Transforms : usd_test::Stage_Fixture {
    usd::Usd_Local_Transform local(std::string_view prim) { return usd::usd_compute_local_transform(&stage, path(prim)); }
    // A null post means no correction. The result is single precision, unlike the tighter
    // tolerance used for local matrices, so callers compare it more loosely.
    usd::Matrix4f world(std::string_view prim, const usd::Matrix4f* post = nullptr) {
        return usd::usd_compute_scene_world_transform_f32(&stage, path(prim), post);
    }
};

constexpr const char* LAYER = R"(
def Xform "A"
{
    double3 xformOp:translate = (1, 2, 3)
    double3 xformOp:scale = (2, 2, 2)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale"]

    def Xform "Reset"
    {
        double3 xformOp:translate = (5, 0, 0)
        float3 xformOp:scale = (3, 3, 3)
        double3 xformOp:translate:after = (0, 7, 0)
        uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale", "!resetXformStack!", "xformOp:translate:after"]

        def Xform "Child"
        {
            double3 xformOp:translate = (1, 0, 0)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
    }
    def Xform "Plain"
    {
        def Xform "Moved"
        {
            double3 xformOp:translate = (0, 0, 1)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
    }
}
def Xform "Ops"
{
    float3 xformOp:rotateXYZ = (10, 20, 30)
    quatf xformOp:orient = (0, 0, 0, 0)
    matrix4d xformOp:transform:flat = ((1, 0, 0, 0), (0, 0, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))
    double3 xformOp:translate = (4, 5, 6)
    uniform token[] xformOpOrder = ["xformOp:rotateXYZ", "!invert!xformOp:rotateXYZ", "xformOp:orient", "!invert!xformOp:transform:flat", "xformOp:translate", "xformOp:neverAuthoredAnywhere", "", "xformOp:shear"]
}
def Xform "BadOrder"
{
    double3 xformOp:translate = (4, 5, 6)
    uniform token xformOpOrder = "xformOp:translate"
}
def Xform "EmptyOrder"
{
    double3 xformOp:translate = (4, 5, 6)
    uniform token[] xformOpOrder = []
}
)";

TEST_F(Transforms, LocalTransformsFromTheOperationOrder) {
    write("root.usda", LAYER);
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        bool resets;
        P3 point, expected;
    };
    // If the reset were ignored, /A/Reset would take (1, 0, 0) to (1, 7, 0), then (3, 21, 0), then
    // (8, 21, 0). With it, only the last translation is left and the result is (1, 7, 0). In /Ops
    // the one operation with an effect is the translation: (1, 1, 1) + (4, 5, 6) = (5, 6, 7).
    const Case cases[] = {
        // Translate then scale in the order: the scale acts on the point
        // first, (1, 0, 0) -> (2, 0, 0) -> (3, 2, 3).
        {"/A", false, {1, 0, 0}, {3, 2, 3}},
        // The reset drops the two operations before it.
        {"/A/Reset", true, {1, 0, 0}, {1, 7, 0}},
        // A rotation and its inverse cancel, a zero quaternion and a singular
        // inverted matrix add nothing, unknown and empty entries are skipped.
        {"/Ops", false, {1, 1, 1}, {5, 6, 7}},
        // No usable order.
        {"/A/Plain", false, {1, 2, 3}, {1, 2, 3}},
        {"/BadOrder", false, {1, 2, 3}, {1, 2, 3}},
        {"/EmptyOrder", false, {1, 2, 3}, {1, 2, 3}},
        {"/Missing", false, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        usd::Usd_Local_Transform l = local(c.prim);
        // The flag is checked apart from the matrix, because the matrix alone cannot tell a caller
        // to leave out the ancestors.
        EXPECT_EQ(l.resets, c.resets) << c.prim;
        P3 r = apply(l.matrix, c.point);
        // The rotation and its inverse cancel only up to rounding, so an exact comparison would be
        // too strict here.
        EXPECT_NEAR(r.x, c.expected.x, 1e-12) << c.prim;
        EXPECT_NEAR(r.y, c.expected.y, 1e-12) << c.prim;
        EXPECT_NEAR(r.z, c.expected.z, 1e-12) << c.prim;
        // Covers the fourth column as well, which apply() never reads. A division by a zero
        // quaternion length or a zero determinant would leave an infinity or a NaN.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(l.matrix.m[i][j])) << c.prim;
    }
}

TEST_F(Transforms, WorldTransformsComposeUpToTheRootOrTheNearestReset) {
    write("root.usda", LAYER);
    ASSERT_TRUE(open("root.usda"));
    // Works on a copy of the identity, with the shift placed in row 3 to match the row vector
    // convention.
    usd::Matrix4f post = usd::MATRIX4F_IDENTITY;
    post.m[3][0] = 100.0f;  // the caller's correction: a shift along X
    struct Case {
        const char* prim;
        const usd::Matrix4f* post;
        P3 point, expected;
    };
    // For /A/Plain/Moved the origin goes to (0, 0, 1), is scaled to (0, 0, 2) and moved to (1, 2,
    // 5); the opposite order would give (1, 2, 4). /A/Plain has no operations and must pass its
    // parent through. The post matrix comes last and still applies when a reset cuts the chain:
    // (1, 7, 0) becomes (101, 7, 0).
    const Case cases[] = {
        {"/A", nullptr, {1, 0, 0}, {3, 2, 3}},
        // The child's own (0, 0, 1) first, then /A.
        {"/A/Plain/Moved", nullptr, {0, 0, 0}, {1, 2, 5}},
        // /A/Reset ignores /A; its child composes under it.
        {"/A/Reset", nullptr, {0, 0, 0}, {0, 7, 0}},
        {"/A/Reset/Child", nullptr, {0, 0, 0}, {1, 7, 0}},
        {"/A/Reset/Child", &post, {0, 0, 0}, {101, 7, 0}},
        {"/", &post, {1, 1, 1}, {101, 1, 1}},
        {"/", nullptr, {1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        P3 r = apply(world(c.prim, c.post), c.point);
        EXPECT_NEAR(r.x, c.expected.x, 1e-5) << c.prim;
        EXPECT_NEAR(r.y, c.expected.y, 1e-5) << c.prim;
        EXPECT_NEAR(r.z, c.expected.z, 1e-5) << c.prim;
    }
    // Path id 0 names no prim, so the post matrix comes back alone. 100 is exact in float, hence
    // the exact comparison.
    P3 empty = apply(usd::usd_compute_scene_world_transform_f32(&stage, 0, &post), {0, 0, 0});
    EXPECT_EQ(empty.x, 100.0);
}

TEST_F(Transforms, DeepHierarchiesUseEveryAncestor) {
    // 40 nested prims, each moving by (1, 0, 0): the deepest sits at x = 40.
    std::string text;
    std::string close;
    // Each prim is left open so that the next one nests inside it; the 40 closing braces gather in
    // a second string and are appended once.
    for (int i = 0; i < 40; ++i) {
        text += "def Xform \"L" + std::to_string(i) + "\"\n{\n";
        text += "double3 xformOp:translate = (1, 0, 0)\nuniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
        close += "}\n";
    }
    write("root.usda", text + close);
    ASSERT_TRUE(open("root.usda"));
    std::string deepest;
    for (int i = 0; i < 40; ++i) deepest += "/L" + std::to_string(i);
    P3 r = apply(world(deepest), {0, 0, 0});
    // Sums of small whole numbers are exact in float, so every skipped ancestor would show as a
    // result at least 1 short.
    EXPECT_EQ(r.x, 40.0);
}

}  // namespace
