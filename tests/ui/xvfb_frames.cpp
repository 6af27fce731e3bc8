/*
 * Shows a built interface in an SDL window on a private X server and reads the pixels back from
 * that server. The run goes through server, DISPLAY, device, window and swapchain, each needing
 * the one before, then draws the requested frames. After that it presents the last state
 * repeatedly until the grabbed window equals the swapchain's own copy in every colour byte, which
 * is what sets `ok`. Failures come back as a message in the result.
 */
#include "xvfb_frames.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../platform/xvfb_server.h"
#include "image/png_writer.h"
#include "platform/platform.h"
#include "rhi/command.h"
#include "rhi/device_cpu.h"
#include "rhi/queue.h"
#include "rhi/swapchain.h"
#include "ui/render.h"

// After the project headers: Xlib defines macros (None, Bool) they use as names.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ui_test {

// Fills `rgb` with w * h * 3 tightly packed bytes, top row first. On false, `rgb` keeps its old
// contents.
bool grab_window(SDL_Window* window, uint32_t w, uint32_t h, std::vector<uint8_t>* rgb) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    // XGetImage should see everything already sent, so wait until the server has processed it;
    // False keeps queued events for SDL.
    XSync(display, False);
    XImage* image = XGetImage(display, info.info.x11.window, 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    auto channel = [](unsigned long pixel, unsigned long mask) {
        // Scales a masked field of any width to 0..255. With mask 0xF800 the shift is 11 and max
        // is 31, so a field of 16 gives 16 * 255 / 31 = 131.
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return uint8_t(((pixel & mask) >> shift) * 255 / max);
    };
    rgb->resize((size_t)w * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, (int)x, (int)y);
            uint8_t* o = rgb->data() + ((size_t)y * w + x) * 3;
            o[0] = channel(p, image->red_mask), o[1] = channel(p, image->green_mask), o[2] = channel(p, image->blue_mask);
        }
    XDestroyImage(image);
    return true;
}

Screen_Grab run_frames_on_xvfb(const Build_Proc& build, int frames, uint32_t width, uint32_t height,
                               const Xvfb_Options& options) {
    Screen_Grab g;
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) {
        // Only a missing Xvfb counts as skipped; later failures leave both `ok` and `skipped`
        // false.
        g.skipped = true;
        g.message = "Xvfb is not installed";
        return g;
    }
    Xvfb_Server server;
    // Keeps the screen at least 64 pixels larger than the window each way: 640x400 gives
    // "1088x832x24".
    const std::string screen = std::to_string(std::max(width, 1024u) + 64) + "x" + std::to_string(std::max(height, 768u) + 64) + "x24";
    if (!server.start(xvfb, screen)) {
        g.message = "Xvfb did not start";
        return g;
    }
    const char* old_display = std::getenv("DISPLAY");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved_display = old_display ? old_display : "";
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);

    rhi::Device device;
    if (!rhi::create_device(&device)) {
        g.message = "no device";
        return g;
    }
    rhi::Queue queue = rhi::create_queue(&device);
    auto platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    rhi::Swapchain swapchain;
    bool window_open = platform::app_init(platform.get()) &&
                       platform::create_window(platform.get(), &window, "Lumarek", width, height) &&
                       rhi::swapchain_init(&swapchain, &device, &window);
    if (window_open) {
        rhi::swapchain_set_pacing(&swapchain, false);
        ui::UI_Render_Context rc;
        ui::create_render_context(&device, &queue, &rc);
        {
            // The inner block destroys the harness before teardown runs and before the render
            // context goes.
            Harness h(build, (float)width, (float)height);
            if (options.setup) options.setup(h, &rc, &device);
            for (int f = 0; f < frames; ++f) {
                platform::poll_events(platform.get());
                h.frame();
                ui::render_frame(&rc, &h.ctx, &swapchain, true);
                if (options.between_frames) options.between_frames(h, f);
            }
            // The window is mapped asynchronously: present the last frame again
            // until the server holds exactly what was presented.
            std::vector<uint8_t> presented;
            uint32_t pw = 0, ph = 0;
            // No new harness frame runs here, so the picture stays fixed while the window catches
            // up. Forty mismatches wait about two seconds in total.
            for (int attempt = 0; attempt < 40 && !g.ok; ++attempt) {
                platform::poll_events(platform.get());
                ui::render_frame(&rc, &h.ctx, &swapchain, true);
                // The grab uses the size the swapchain reports, so both buffers cover the same
                // pixels.
                if (!rhi::swapchain_read_presented(&swapchain, &presented, &pw, &ph) || !grab_window(window.sdl_window, pw, ph, &g.rgb))
                    continue;
                bool same = true;
                // The presented copy has four bytes per pixel and the grab three; the fourth is
                // not compared.
                for (size_t i = 0; i < (size_t)pw * ph && same; ++i)
                    for (int k = 0; k < 3; ++k) same &= g.rgb[i * 3 + k] == presented[i * 4 + k];
                g.width = pw, g.height = ph;
                g.ok = same;
                if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!g.ok) g.message = "the window never showed the presented frame";
        }
        if (options.teardown) options.teardown();
        ui::destroy_render_context(&rc);
    } else {
        g.message = "the window or swapchain could not be made";
    }
    // Also reached when opening failed. The swapchain goes before the window, and the queue before
    // its device.
    rhi::swapchain_deinit(&swapchain);
    if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
    rhi::destroy_queue(&queue);
    rhi::destroy_device(&device);
    // An unset and an empty DISPLAY were saved alike, and both end as unset.
    if (saved_display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", saved_display.c_str(), 1);
    return g;
}

// Alpha is prefilled with 255, so only the colours are copied: pixel 1 takes rgb[3..5] into
// rgba[4..6].
bool write_screen_grab_png(const Screen_Grab& grab, const std::string& path) {
    std::vector<uint8_t> rgba((size_t)grab.width * grab.height * 4, 255);
    for (size_t i = 0; i < (size_t)grab.width * grab.height; ++i)
        for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = grab.rgb[i * 3 + k];
    return image::write_png_rgba(path, grab.width, grab.height, rgba);
}

}  // namespace ui_test
