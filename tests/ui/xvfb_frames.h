#pragma once
// Runs an interface build function for N frames in a real SDL window on a
// private Xvfb server, drawing each frame through the interface raster pass
// and the swapchain, and returns what the X server holds for the window
// (XGetImage). For tests that look at the interface as a user would.
//
//     ui_test::Screen_Grab g = ui_test::run_frames_on_xvfb(build, 3, 640, 400);
//     if (g.skipped) GTEST_SKIP() << g.message;
//     ASSERT_TRUE(g.ok) << g.message;
//     ui_test::write_screen_grab_png(g, "/tmp/shot.png");

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace ui_test {

struct Screen_Grab {
    bool ok = false;
    bool skipped = false;   // no Xvfb on this machine
    std::string message;    // why it failed or was skipped
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom
    uint8_t at(uint32_t x, uint32_t y, int channel) const { return rgb[((size_t)y * width + x) * 3 + channel]; }
};

struct Xvfb_Options {
    // Called after each frame's `end` with the context (e.g. to move the mouse
    // through the harness for the next frame); may be empty.
    std::function<void(Harness& h, int frame)> between_frames;
    // Called once the harness exists, before the first frame (e.g. to register
    // textures with the render context); may be empty.
    std::function<void(Harness& h, void* render_context, void* device)> setup;
    // Called before the render context and the device go (free what setup made).
    std::function<void()> teardown;
};

Screen_Grab run_frames_on_xvfb(const Build_Proc& build, int frames, uint32_t width, uint32_t height,
                               const Xvfb_Options& options = {});

bool write_screen_grab_png(const Screen_Grab& grab, const std::string& path);

}  // namespace ui_test
