#pragma once
// The interface sandbox: one window with a dock area of widget panels, driven
// by the platform layer and drawn through the interface raster pass.
//
//     Sandbox sb;
//     if (!sandbox_init(&sb, {})) return 1;
//     while (sandbox_frame(&sb)) {}
//     sandbox_deinit(&sb);

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "rhi/rhi.h"
#include "rhi/queue.h"
#include "rhi/swapchain.h"
#include "ui/core.h"
#include "ui/dock.h"
#include "ui/render.h"

namespace sandbox {

struct Options {
    uint32_t width = 1280, height = 720;
    uint32_t threads = 0;       // device threads; 0 keeps the device's default
    bool pacing = true;         // false: present as fast as frames come
    const char* font_file = nullptr;  // pins a font file (tests, benchmarks)
};

// What the panels edit; kept across frames.
struct Panel_State {
    bool wireframe = false;
    bool shadows = true;
    int quality = 1;
    int tonemap = 0;
    std::string name = "Untitled material";
    std::string notes;
    int clicks = 0;
};

struct Sandbox {
    std::unique_ptr<platform::Platform> platform;
    platform::Window window{};
    rhi::Device device;
    rhi::Queue queue;
    rhi::Swapchain swapchain;
    bool presenting = false;  // a swapchain exists (not under the dummy driver)
    ui::UI_Render_Context render;
    bool render_ready = false;
    ui::UI_Context ctx;
    bool ctx_ready = false;
    ui::Dock_State dock;
    Panel_State panels;
    uint64_t frame_count = 0;
    double last_time = 0;
    bool quit = false;
};

// Opens the window, the device, the swapchain (when the window system can
// present), the render context, the interface and the default layout.
// False (after logging why) when the window system or the device cannot start.
bool sandbox_init(Sandbox* sb, const Options& options);
// One frame: events, build, layout, emission, raster, present. False once the
// user asked to quit or close.
bool sandbox_frame(Sandbox* sb);
void sandbox_deinit(Sandbox* sb);

// The default layout: "Widgets" and "Settings" in the left pane, "Text" on the right.
ui::Dock_Node* default_layout(std::pmr::memory_resource* allocator);

}  // namespace sandbox
