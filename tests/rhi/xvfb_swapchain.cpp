// Presentation into a real X11 window on a private Xvfb server: the pixels
// the server holds for the window equal the drawable's 8-bit conversion.
// Skipped when Xvfb is not installed.

#include <thread>

#include "../platform/xvfb_server.h"
#include "swapchain_test_util.h"

// After the test headers: Xlib defines macros (None, Bool) that they use as names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

// The window's pixels as the X server holds them, as RGB.
bool grab_window(SDL_Window* window, uint32_t w, uint32_t h, std::vector<uint8_t>* rgb) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    XSync(display, False);
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return uint8_t(((pixel & mask) >> shift) * 255 / max);
    };
    rgb->resize((size_t)w * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            unsigned long p = XGetPixel(image, (int)x, (int)y);
            uint8_t* o = rgb->data() + ((size_t)y * w + x) * 3;
            o[0] = channel(p, image->red_mask), o[1] = channel(p, image->green_mask), o[2] = channel(p, image->blue_mask);
        }
    XDestroyImage(image);
    return true;
}

struct rhi_swapchain_x11 : swapchain_test::Fixture {};

TEST_F(rhi_swapchain_x11, window_pixels_equal_the_drawables_8_bit_conversion) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb)) << "Xvfb did not start";
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    open_window(256, 160);
    struct Close {
        rhi_swapchain_x11* test;
        ~Close() { test->close_window(); }
    } close{this};

    // The window is mapped asynchronously: present until the server shows the
    // frame (a few tries), then compare every pixel.
    const float clear[4] = {14.0f / 255.0f, 0.5f, 2.0f, 1.0f};
    std::vector<uint8_t> presented, grabbed;
    uint32_t w = 0, h = 0;
    bool same = false;
    int mismatches = 0;
    for (int attempt = 0; attempt < 20 && !same; ++attempt) {
        platform::poll_events(platform.get());
        ASSERT_TRUE(present_frame(clear));
        ASSERT_TRUE(rhi::swapchain_read_presented(&swapchain, &presented, &w, &h));
        ASSERT_EQ(w, 256u);
        ASSERT_EQ(h, 160u);
        ASSERT_TRUE(grab_window(window.sdl_window, w, h, &grabbed));
        mismatches = 0;
        for (size_t i = 0; i < (size_t)w * h; ++i)
            for (int k = 0; k < 3; ++k) mismatches += grabbed[i * 3 + k] != presented[i * 4 + k];
        same = mismatches == 0;
        if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(same) << mismatches << " channel values differ";
    // The clear colour reaches the screen without a transfer curve.
    EXPECT_EQ(grabbed[((h - 1) * w + (w - 1)) * 3 + 0], 14);
    EXPECT_EQ(grabbed[((h - 1) * w + (w - 1)) * 3 + 1], 128);
    EXPECT_EQ(grabbed[((h - 1) * w + (w - 1)) * 3 + 2], 255);
}

}  // namespace
