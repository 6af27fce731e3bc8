/*
 * Pins down the numeric results of the maths helpers: alignment, the camera matrix, normalisation
 * and basic vector operations. Expected values are either worked out by hand or recomputed in the
 * test with the same floating-point steps. Comparison is exact where the rounding itself is part
 * of the rule, and within 1e-6 where only the geometry matters. The tests share no state, and most
 * table cases carry a label that names the failing row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "maths/maths.h"

TEST(Maths, AlignForward) {
    // Values round up to the next multiple: 17 with alignment 8 gives 24, while an aligned 16
    // stays at 16 and alignment 1 changes nothing.
    struct {
        uintptr_t value, alignment, want;
    } cases[] = {{0, 16, 0}, {1, 16, 16}, {16, 16, 16}, {17, 8, 24}, {5, 1, 5}, {4095, 4096, 4096}};
    for (auto c : cases) EXPECT_EQ(maths::align_forward(c.value, c.alignment), c.want);
}

TEST(MathsDeathTest, AlignForwardRejectsNonPowerOfTwo) {
    // The call must end the process, so it runs in a child process whose error output is matched
    // against the text.
    EXPECT_DEATH(maths::align_forward(10, 12), "Alignment must be a power of two");
}

TEST(Maths, CameraToWorldLookingDownMinusZ) {
    maths::Mat4 m = maths::matrix4_camera_to_world({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    // Indexed column first, so each inner brace is a column: right, up, backward, then the eye
    // position. The 5 is therefore the translation along Z.
    const float want[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 5, 1}};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(m.m[c][r], want[c][r], 1e-6f) << c << "," << r;
}

TEST(Maths, CameraToWorldHandComputed) {
    // Eye at (1, 2, 3) looking at the origin along -(1, 2, 3), world up +Y.
    maths::Mat4 m = maths::matrix4_camera_to_world({1, 2, 3}, {0, 0, 0}, {0, 1, 0});
    const float s14 = std::sqrt(14.0f);
    const float f[3] = {-1 / s14, -2 / s14, -3 / s14};
    // right = normalize(f x up) = normalize((3, 0, -1) / sqrt14)
    const float s10 = std::sqrt(10.0f);
    const float r[3] = {3 / s10, 0, -1 / s10};
    // Up is right x forward. Both are unit length and perpendicular, so no further normalisation
    // is needed.
    const float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m.m[0][i], r[i], 1e-6f);
        EXPECT_NEAR(m.m[1][i], u[i], 1e-6f);
        // The third column is the reversed view direction, because the camera looks along its own
        // negative Z.
        EXPECT_NEAR(m.m[2][i], -f[i], 1e-6f);
    }
    EXPECT_FLOAT_EQ(m.m[3][0], 1);
    EXPECT_FLOAT_EQ(m.m[3][1], 2);
    EXPECT_FLOAT_EQ(m.m[3][2], 3);
    EXPECT_FLOAT_EQ(m.m[3][3], 1);
    // The rotation is orthonormal.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            float dot = 0;
            for (int i = 0; i < 3; ++i) dot += m.m[a][i] * m.m[b][i];
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-6f);
        }
}

// The one normalisation rule: a unit vector from the reciprocal of the length,
// and the zero vector for whatever has no direction.
TEST(Maths, NormalizeRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The small inputs sit on both sides of float underflow: 1e-18 squared is 1e-36, still a
    // normal float, but 1e-30 squared is 1e-60 and becomes 0. At the other end, 1e20 squared is
    // 1e40, past the float maximum of about 3.4e38, so the length is infinite.
    struct Case {
        const char* what;
        maths::Vec3 in;
        bool zero;  // normalises to the zero vector
    } cases[] = {
        {"axis", {0, 0, 3}, false},
        {"general", {1, 2, 3}, false},
        {"negative", {-4, 0.5f, -2}, false},
        {"small but representable", {1e-18f, 2e-18f, 0}, false},
        {"zero", {0, 0, 0}, true},
        {"negative zero", {-0.0f, 0, -0.0f}, true},
        {"squares underflow", {1e-30f, 0, 0}, true},
        {"NaN component", {nan, 1, 0}, true},
        {"infinite component", {inf, 0, 0}, true},
        {"squares overflow", {1e20f, 1e20f, 0}, true},
    };
    for (const Case& c : cases) {
        const maths::Vec3 n = maths::normalize(c.in);
        if (c.zero) {
            // Negative zero compares equal to 0, so the sign bits are checked as well: even an
            // input of -0 must come back as +0.
            EXPECT_TRUE(std::signbit(n.x) == false && n.x == 0 && std::signbit(n.y) == false && n.y == 0 &&
                        std::signbit(n.z) == false && n.z == 0)
                << c.what;
            continue;
        }
        // The same bits as the product with the reciprocal of the length.
        const float inv = 1.0f / std::sqrt(c.in.x * c.in.x + c.in.y * c.in.y + c.in.z * c.in.z);
        // Exact on purpose: multiplying by a rounded reciprocal can differ in the last bit from
        // dividing by the length.
        EXPECT_EQ(n.x, c.in.x * inv) << c.what;
        EXPECT_EQ(n.y, c.in.y * inv) << c.what;
        EXPECT_EQ(n.z, c.in.z * inv) << c.what;
        EXPECT_NEAR(maths::length(n), 1.0f, 1e-6f) << c.what;
    }
}

// The double vector follows the same rule, in double precision throughout.
TEST(Maths, NormalizeRuleInDouble) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const maths::Vec3d n = maths::normalize(maths::Vec3d{3, 4e-12, 0});
    // 16e-24 is far below the spacing of doubles near 9, so the length is exactly 3.
    EXPECT_EQ(n.x, 3 * (1.0 / std::sqrt(9 + 16e-24)));
    EXPECT_EQ(n.y, 4e-12 * (1.0 / std::sqrt(9 + 16e-24)));  // beyond a float's precision beside 3
    // 1e200 is finite, but its square overflows a double, so it counts as having no direction.
    for (const maths::Vec3d& none : {maths::Vec3d{0, 0, 0}, maths::Vec3d{nan, 1, 0}, maths::Vec3d{1e200, 0, 0}}) {
        const maths::Vec3d z = maths::normalize(none);
        EXPECT_TRUE(z.x == 0 && z.y == 0 && z.z == 0);
    }
    EXPECT_EQ(maths::length(maths::Vec3d{2, 3, 6}), 7.0);
    EXPECT_EQ(maths::cross(maths::Vec3d{1, 0, 0}, {0, 1, 0}).z, 1.0);
}

// The dividing form keeps the rule and divides each component by the length.
TEST(Maths, NormalizeByDivision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const maths::Vec3 a = {1, 2, 3};
    const maths::Vec3 n = maths::normalize_by_division(a);
    // The squares 1, 4 and 9 add up to exactly 14 in float, so this matches the length of a bit
    // for bit.
    const float l = std::sqrt(14.0f);
    EXPECT_TRUE(n.x == 1 / l && n.y == 2 / l && n.z == 3 / l);
    for (const maths::Vec3& none : {maths::Vec3{0, 0, 0}, maths::Vec3{nan, 1, 0}, maths::Vec3{1e-30f, 0, 0}}) {
        const maths::Vec3 z = maths::normalize_by_division(none);
        EXPECT_TRUE(z.x == 0 && z.y == 0 && z.z == 0);
    }
}

TEST(Maths, VectorVocabulary) {
    // Small integers and halves are exact in binary, so the results below can be compared without
    // a tolerance. The cross product, for example, is exactly (6.5, -10, 4.5).
    const maths::Vec3 a = {1, 2, 3}, b = {-2, 0.5f, 4};
    struct Case {
        const char* what;
        maths::Vec3 got, want;
    } cases[] = {
        {"sum", a + b, {-1, 2.5f, 7}},
        {"difference", a - b, {3, 1.5f, -1}},
        {"negation", -a, {-1, -2, -3}},
        {"scale", a * 2.0f, {2, 4, 6}},
        {"division", a / 2.0f, {0.5f, 1, 1.5f}},
        {"cross", maths::cross(a, b), {2 * 4 - 3 * 0.5f, 3 * -2 - 1 * 4, 1 * 0.5f - 2 * -2}},
        {"cross of axes", maths::cross({1, 0, 0}, {0, 1, 0}), {0, 0, 1}},
        {"abs", maths::abs(b), {2, 0.5f, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.x, c.want.x) << c.what;
        EXPECT_EQ(c.got.y, c.want.y) << c.what;
        EXPECT_EQ(c.got.z, c.want.z) << c.what;
    }
    EXPECT_EQ(maths::dot(a, b), 1 * -2 + 2 * 0.5f + 3 * 4);
    EXPECT_EQ(maths::length({3, 4, 0}), 5.0f);
    float stored[3];
    maths::store3(stored, a);
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[2], 3);
    EXPECT_EQ(maths::load3(stored).y, 2);
}
