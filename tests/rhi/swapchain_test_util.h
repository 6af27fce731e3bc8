#pragma once
// A window, a swapchain over it and one interface-style frame drawn into its
// drawable, for the headless and the X11 swapchain tests.

#include <memory>

#include "platform/platform.h"
#include "raster_test_util.h"
#include "rhi/swapchain.h"

namespace swapchain_test {

struct Fixture : raster_test::Fixture {
    std::unique_ptr<platform::Platform> platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    rhi::Swapchain swapchain;

    // Opens the window (the video driver is chosen by the caller's environment).
    void open_window(int width, int height) {
        ASSERT_TRUE(platform::app_init(platform.get()));
        ASSERT_TRUE(platform::create_window(platform.get(), &window, "Lumarek", width, height));
        ASSERT_TRUE(rhi::swapchain_init(&swapchain, &device, &window));
        rhi::swapchain_set_pacing(&swapchain, false);
    }
    void close_window() {
        rhi::swapchain_deinit(&swapchain);
        if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
    }
    void TearDown() override {
        close_window();
        raster_test::Fixture::TearDown();
    }

    // The frame order of the shell: acquire, wait, draw, signal, present.
    // Clears to `clear` and draws a colour ramp over the left half and a
    // translucent box across the middle. False when no drawable came back.
    bool present_frame(const float clear[4]) {
        rhi::swapchain_set_hdr_enabled(&swapchain, true);
        rhi::Drawable* drawable = rhi::swapchain_acquire_next_drawable(&swapchain);
        if (!drawable) return false;
        rhi::queue_wait_swapchain(&queue, &swapchain);
        float w = (float)drawable->texture.width, h = (float)drawable->texture.height;
        rhi::Render_Pass_Desc desc;
        desc.color_attachment_count = 1;
        desc.color_attachments[0].drawable = drawable;
        desc.color_attachments[0].load_action = rhi::Load_Action::Clear;
        for (int k = 0; k < 4; ++k) desc.color_attachments[0].clear_color[k] = clear[k];
        rhi::Blend_State ui;
        ui.enabled = true;
        ui.src_rgb = rhi::Blend_Factor::Src_Alpha, ui.dst_rgb = rhi::Blend_Factor::One_Minus_Src_Alpha;
        ui.src_alpha = rhi::Blend_Factor::One, ui.dst_alpha = rhi::Blend_Factor::One_Minus_Src_Alpha;
        const float left[4] = {0, 0, 0, 1}, right[4] = {1, 0.5f, 0.25f, 1}, box[4] = {0.2f, 0.9f, 0.4f, 0.5f};
        std::vector<Draw> draws = {{&pipeline("smooth_color", ui), {}}, {&pipelines.back(), {}}};
        std::vector<raster_test::Vertex>& ramp = draws[0].vertices;
        ramp = {at(0, 0, w, h, left), at(w / 2, 0, w, h, right), at(w / 2, h, w, h, right),
                at(0, 0, w, h, left), at(w / 2, h, w, h, right), at(0, h, w, h, left)};
        quad(&draws[1].vertices, w * 0.25f, h * 0.25f, w * 0.75f, h * 0.75f, w, h, box);
        run_pass(desc, draws);
        rhi::queue_signal_swapchain(&queue, &swapchain);
        rhi::swapchain_present(&swapchain);
        return true;
    }
};

}  // namespace swapchain_test
