// Host code that includes the C++ <math.h> (which puts std's float overloads
// into the global namespace) before the prelude: scalar calls resolve to one
// function instead of clashing, and the dialect's own functions still work.
#include <math.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "rhi/prelude/prelude.h"

TEST(prelude_host_math, scalar_calls_resolve_next_to_the_c_library) {
    float x = 2.25f;
    EXPECT_EQ(sqrt(x), 1.5f);
    EXPECT_EQ(metal::sqrt(x), 1.5f);
    EXPECT_EQ(floor(-x), -3.0f);
    EXPECT_EQ(fmod(x, 1.0f), 0.25f);
    EXPECT_EQ(fabs(-x), x);
    EXPECT_EQ(abs(-x), x);
    EXPECT_EQ(abs(-3), 3);
    EXPECT_EQ(pow(x, 2.0f), 5.0625f);
    EXPECT_TRUE(isnan(sqrt(-x)));
    EXPECT_EQ(fma(x, 2.0f, 1.0f), 5.5f);
    EXPECT_EQ(fract(x), 0.25f);
    EXPECT_EQ(saturate(x), 1.0f);
    EXPECT_EQ(max(x, 3), 3.0f);
    EXPECT_EQ(precise::sqrt(x), 1.5f);
    float3 v = sqrt(float3(4.0f, 9.0f, x));
    EXPECT_EQ(v.y, 3.0f);
    EXPECT_EQ(floor(packed_float3(1.5f, -1.5f, 0.0f)).y, -2.0f);
    EXPECT_TRUE(all(isnan(float2(sqrt(-1.0f), NAN))));
}
