// Finite lights, compiled as host C++.
#include "kernel_host.h"

namespace {

TEST(LightGroup, FiniteGroupProbability) {
    EXPECT_EQ(compute_finite_light_group_prob(0, 0), 0.0f);
    EXPECT_EQ(compute_finite_light_group_prob(0, 3), 0.0f);
    EXPECT_EQ(compute_finite_light_group_prob(2, 0), 1.0f);
    EXPECT_EQ(compute_finite_light_group_prob(2, 1), 0.5f);
}

}  // namespace
