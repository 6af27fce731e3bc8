// Screen-space derivatives through the quad replay a CPU rasterizer performs.
#include <gtest/gtest.h>

#include <thread>

// The dialect spells an address space `thread`: name the host's threads first.
using Host_Thread = std::thread;

#include "rhi/prelude/prelude.h"

namespace {

struct Fragment_In {
    float2 position;  // pixel centre
};

// An interface-style fragment function: antialiased edge from a distance field.
float4 edge_fragment(Fragment_In in) {
    float d = in.position.x * 2.0f + in.position.y * in.position.y;
    float aa = max(fwidth(d) * 0.7071f, 0.001f);
    float2 g = float2(dfdx(d), dfdy(d));
    float2 uv_dx = dfdx(in.position * 0.5f);
    if (d > 60.0f) discard_fragment();
    return float4(aa, g.x, g.y, uv_dx.x);
}

}  // namespace

TEST(prelude_fragment, quad_replay_gives_finite_differences) {
    // Quad at pixels (4, 6) .. (5, 7): d = 2x + y^2.
    float4 storage[4 * 8];
    lmk_prelude::Quad_Context quad = {};
    quad.capacity = 8;
    quad.values = storage;
    Fragment_In inputs[4] = {{float2(4.5f, 6.5f)}, {float2(5.5f, 6.5f)}, {float2(4.5f, 7.5f)}, {float2(5.5f, 7.5f)}};
    float4 out[4];
    ASSERT_TRUE(lmk_prelude::set_quad_context(&quad));
    for (uint pass = 0; pass < 2; ++pass)
        for (uint lane = 0; lane < 4; ++lane) {
            quad.pass = pass;
            quad.lane = lane;
            quad.next = 0;
            out[lane] = edge_fragment(inputs[lane]);
        }
    lmk_prelude::set_quad_context(nullptr);

    for (int lane = 0; lane < 4; ++lane) {
        float y_top = 6.5f, y_bottom = 7.5f;
        float ddy = y_bottom * y_bottom - y_top * y_top;  // 14: the same for both columns
        EXPECT_EQ(out[lane].y, 2.0f) << lane;               // dfdx of 2x
        EXPECT_EQ(out[lane].z, ddy) << lane;
        EXPECT_FLOAT_EQ(out[lane].x, (2.0f + ddy) * 0.7071f) << lane;  // fwidth
        EXPECT_EQ(out[lane].w, 0.5f) << lane;               // vector derivative
    }
    // d is 51.25 and 53.25 on the top row, 65.25 and 67.25 on the bottom row:
    // only the bottom pixels are dropped.
    EXPECT_FALSE(quad.discarded[0]);
    EXPECT_FALSE(quad.discarded[1]);
    EXPECT_TRUE(quad.discarded[2]);
    EXPECT_TRUE(quad.discarded[3]);

    // Without a quad (compute, single pixel) derivatives are 0 and discard does nothing.
    float4 alone = edge_fragment({float2(1.5f, 1.5f)});
    EXPECT_EQ(alone.y, 0.0f);
    EXPECT_EQ(alone.x, 0.001f);
}

// Each thread sees only its own quad, whatever other threads install or
// remove meanwhile (a thread that clears a quad it never had must not hide
// the quads of the others).
TEST(prelude_fragment, each_thread_sees_only_its_own_quad) {
    lmk_prelude::Quad_Context mine = {}, theirs = {};
    ASSERT_EQ(lmk_prelude::quad_context(), nullptr);
    ASSERT_TRUE(lmk_prelude::set_quad_context(&mine));
    lmk_prelude::Quad_Context* seen_there = &mine;
    Host_Thread other([&] {
        seen_there = lmk_prelude::quad_context();
        lmk_prelude::set_quad_context(nullptr);  // had none
    });
    other.join();
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_EQ(lmk_prelude::quad_context(), &mine);

    Host_Thread installer([&] {
        lmk_prelude::set_quad_context(&theirs);
        seen_there = lmk_prelude::quad_context();
        lmk_prelude::set_quad_context(&theirs);  // again: still one quad on this thread
        lmk_prelude::set_quad_context(nullptr);
    });
    installer.join();
    EXPECT_EQ(seen_there, &theirs);
    EXPECT_EQ(lmk_prelude::quad_context(), &mine);
    lmk_prelude::set_quad_context(nullptr);
    EXPECT_EQ(lmk_prelude::quad_context(), nullptr);
}
