#include <gtest/gtest.h>

#include <cmath>

#include "maths/maths.h"

TEST(Maths, AlignForward) {
    struct {
        uintptr_t value, alignment, want;
    } cases[] = {{0, 16, 0}, {1, 16, 16}, {16, 16, 16}, {17, 8, 24}, {5, 1, 5}, {4095, 4096, 4096}};
    for (auto c : cases) EXPECT_EQ(maths::align_forward(c.value, c.alignment), c.want);
}

TEST(MathsDeathTest, AlignForwardRejectsNonPowerOfTwo) {
    EXPECT_DEATH(maths::align_forward(10, 12), "Alignment must be a power of two");
}

TEST(Maths, CameraToWorldLookingDownMinusZ) {
    maths::Mat4 m = maths::matrix4_camera_to_world({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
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
    const float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(m.m[0][i], r[i], 1e-6f);
        EXPECT_NEAR(m.m[1][i], u[i], 1e-6f);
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
