// The swapchain with the headless video driver: drawable sizes, the frame
// order, presentation's 8-bit conversion and pacing.

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "rhi/prelude/half.h"
#include "rhi/texture.h"
#include "swapchain_test_util.h"

namespace {

// These tests run the swapchain without a display, from acquire through present to reading back
// the presented bytes. Most open a window through the base fixture, then either acquire and
// present by hand or call present_frame with a clear colour. Pixel checks compare the 8-bit result
// with swapchain_quantize applied to the drawable's half floats. SDL reads the driver variable
// when its video subsystem starts, so SetUp sets it before handing over to the base fixture.
struct rhi_swapchain : swapchain_test::Fixture {
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        swapchain_test::Fixture::SetUp();
    }
};

TEST_F(rhi_swapchain, drawable_follows_the_window_and_a_zero_size_keeps_it) {
    open_window(320, 200);
    EXPECT_TRUE(swapchain.hdr_enabled);
    rhi::swapchain_set_hdr_enabled(&swapchain, true);  // right after init: changes nothing
    EXPECT_TRUE(swapchain.hdr_enabled);
    rhi::Drawable* d = rhi::swapchain_acquire_next_drawable(&swapchain);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->texture.width, 320u);
    EXPECT_EQ(d->texture.height, 200u);
    EXPECT_EQ(d->texture.format, rhi::Texture_Format::RGBA16_Float);
    float lw, lh;
    rhi::swapchain_get_drawable_size_logical(&swapchain, &lw, &lh);
    EXPECT_EQ(lw, 320.0f);
    EXPECT_EQ(lh, 200.0f);

    // No events are polled between the resize and the next acquire, so acquire itself has to pick
    // up the new size.
    SDL_SetWindowSize(window.sdl_window, 256, 96);
    d = rhi::swapchain_acquire_next_drawable(&swapchain);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->texture.width, 256u);
    EXPECT_EQ(d->texture.height, 96u);

    // One zero side is enough to keep the whole previous size: 256x0 must still give 256x96, not a
    // drawable without rows.
    for (auto [w, h] : {std::pair{0, 96}, std::pair{256, 0}, std::pair{0, 0}}) {
        rhi::swapchain_override_pixel_size_for_tests(&swapchain, w, h);
        d = rhi::swapchain_acquire_next_drawable(&swapchain);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->texture.width, 256u) << w << "x" << h;
        EXPECT_EQ(d->texture.height, 96u) << w << "x" << h;
    }
    rhi::swapchain_set_hdr_enabled(&swapchain, false);  // stored only: SDL2 has no HDR output
    EXPECT_FALSE(swapchain.hdr_enabled);
}

TEST_F(rhi_swapchain, a_window_that_never_had_a_size_gives_no_drawable) {
    open_window(64, 64);
    // The override comes before the first acquire, so unlike the test above there is no earlier
    // size to fall back on.
    rhi::swapchain_override_pixel_size_for_tests(&swapchain, 0, 0);
    EXPECT_EQ(rhi::swapchain_acquire_next_drawable(&swapchain), nullptr);
    rhi::swapchain_present(&swapchain);  // nothing acquired: nothing presented
    EXPECT_EQ(rhi::swapchain_present_count(&swapchain), 0u);
}

TEST_F(rhi_swapchain, presentation_quantizes_display_encoded_values_without_a_curve) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        // The cases pin rounding to nearest with halves going up: 0.5 * 255 = 127.5 gives 128,
        // 0.0019 * 255 = 0.48 gives 0 and 0.002 * 255 = 0.51 gives 1. Values outside 0 to 1 clamp,
        // and NaN becomes 0.
        float v;
        uint8_t byte;
    } cases[] = {{14.0f / 255.0f, 14}, {128.0f / 255.0f, 128}, {0.5f, 128}, {0.25f, 64}, {2.0f, 255}, {1.0f, 255},
                 {-0.3f, 0},          {nan, 0},               {0.0019f, 0}, {0.002f, 1}};
    for (const Case& k : cases) EXPECT_EQ(rhi::swapchain_quantize(k.v), k.byte) << k.v;

    open_window(96, 64);
    const float clear[4] = {14.0f / 255.0f, 2.0f, -1.0f, 1.0f};
    ASSERT_TRUE(present_frame(clear));
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(rhi::swapchain_read_presented(&swapchain, &rgba, &w, &h));
    ASSERT_EQ(w, 96u);
    ASSERT_EQ(h, 64u);
    // A corner shows the clear colour; every pixel equals the drawable's halves quantized.
    EXPECT_EQ(rgba[(63 * 96 + 95) * 4 + 0], 14);
    EXPECT_EQ(rgba[(63 * 96 + 95) * 4 + 1], 255);
    EXPECT_EQ(rgba[(63 * 96 + 95) * 4 + 2], 0);
    // The drawable is read after its present, so this relies on the swapchain still holding it
    // with its contents unchanged.
    const rhi::_Texture& t = swapchain.drawable->texture;
    // Mismatches are counted so that a broken conversion reports one failure instead of thousands.
    int wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float c[4];
            texel(t, x, y, c);
            for (int k = 0; k < 4; ++k) wrong += rgba[(y * w + x) * 4 + k] != rhi::swapchain_quantize(c[k]);
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(rhi::swapchain_present_count(&swapchain), 1u);
}

// Every half-float bit pattern (negative, NaN, infinite, subnormal) presents
// as swapchain_quantize gives it, whichever road the conversion takes.
TEST_F(rhi_swapchain, every_half_value_presents_as_quantized) {
    open_window(256, 64);  // 65,536 channels
    rhi::Drawable* d = rhi::swapchain_acquire_next_drawable(&swapchain);
    ASSERT_NE(d, nullptr);
    std::vector<uint16_t> halves(65536);
    // An odd multiplier is invertible modulo 65536, so no pattern repeats or is missed: i = 1
    // gives 40503 and i = 2 gives 81006 - 65536 = 15470.
    for (uint32_t i = 0; i < 65536; ++i) halves[i] = (uint16_t)(i * 40503u);  // every value once, mixed
    // A row is 256 pixels of four 2-byte halves, hence 256 * 8 bytes.
    rhi::texture_write_data(&d->texture, halves.data(), 256 * 8, 256, 64);
    rhi::swapchain_present(&swapchain);
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(rhi::swapchain_read_presented(&swapchain, &rgba, &w, &h));
    // Equal sizes keep the loop below inside both arrays.
    ASSERT_EQ(rgba.size(), halves.size());
    int wrong = 0;
    for (size_t i = 0; i < halves.size(); ++i)
        wrong += rgba[i] != rhi::swapchain_quantize(metal::lmk_detail::half_bits_to_float(halves[i]));
    EXPECT_EQ(wrong, 0);
}

TEST_F(rhi_swapchain, presents_are_paced_to_the_refresh_rate) {
    open_window(32, 32);
    rhi::swapchain_set_pacing(&swapchain, true);
    double period = 1.0 / rhi::swapchain_refresh_rate(&swapchain);
    EXPECT_GT(period, 0.0);
    const float clear[4] = {0, 0, 0, 1};
    // This frame goes before the clock starts, so each of the three timed presents has a
    // predecessor to be paced against.
    ASSERT_TRUE(present_frame(clear));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(present_frame(clear));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The tenth of a period is slack for timing jitter; at 60 Hz the bound would be about 48.3 ms.
    EXPECT_GE(elapsed, 2.9 * period);  // three frames never come faster than three refreshes
}

TEST_F(rhi_swapchain, assertions) {
    rhi_test::threadsafe_death_tests();
    rhi::Swapchain empty;
    // EXPECT_DEATH runs its statement in a child process, so the test carries on after each abort.
    EXPECT_DEATH(rhi::swapchain_acquire_next_drawable(&empty), "Swapchain is invalid");
    EXPECT_DEATH(rhi::swapchain_present(&empty), "Swapchain is invalid");
    EXPECT_DEATH(rhi::queue_signal_swapchain(&queue, &empty), "Swapchain is invalid");
    rhi::Queue no_queue;
    // Both arguments are invalid here, and the expected message shows that the queue is checked
    // first.
    EXPECT_DEATH(rhi::queue_wait_swapchain(&no_queue, &empty), "Queue is invalid");
}

}  // namespace
