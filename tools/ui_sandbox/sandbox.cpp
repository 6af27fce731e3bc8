// The interface sandbox's frame loop and panels.

#include "sandbox.h"

#include <SDL.h>

#include <chrono>

#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "ui/platform_input.h"
#include "ui/widgets.h"

namespace sandbox {

// Runs the toolkit's demo window: setup creates the platform, device, queue, render context, UI
// context and dock tree, each frame feeds input to the UI and draws the docked panels, and
// teardown releases things in roughly the opposite order. Panels are chosen by tab title in
// render_dock_tab, which finds its state through g_current. Widgets edit the Panel_State directly,
// so values last from frame to frame. Without a swapchain the frames still run but nothing is
// rendered.
static constexpr uint64_t ROOT_ID = 0x5A4D0B0C;

// The titles must match those compared in render_dock_tab. The tree has to be destroyed with the
// allocator given here; sandbox_init and sandbox_deinit both use the default resource.
ui::Dock_Node* default_layout(std::pmr::memory_resource* allocator) {
    ui::Dock_Node* root = ui::dock_node_create_leaf(ROOT_ID, allocator);
    ui::dock_node_add_tab(root, "Widgets", 1);
    ui::dock_node_add_tab(root, "Settings", 1);
    auto [left, right] = ui::dock_node_split(root, ui::Axis::X, true, allocator, 0.55f);
    (void)left;
    ui::dock_node_add_tab(right, "Text", 1);
    return root;
}

// Set just around the ui::dockspace call, since render_dock_tab has no parameter to carry the
// sandbox. It is null at other times.
static Sandbox* g_current = nullptr;  // the sandbox whose panels are being drawn

static void _widgets_panel(ui::UI_Context* ctx, Panel_State* p) {
    ui::label(ctx, "Buttons and toggles");
    if (ui::button(ctx, "Render")) p->clicks += 1;
    char text[64];
    // The longest int needs 33 characters here, so the text fits the buffer.
    snprintf(text, sizeof text, "Clicked %d times##clicks", p->clicks);
    ui::label(ctx, text);
    ui::checkbox(ctx, "Wireframe", &p->wireframe);
    ui::checkbox(ctx, "Shadows", &p->shadows);
    static const std::string_view qualities[] = {"Draft", "Preview", "Final"};
    ui::segmented_control(ctx, "Quality", qualities, 3, &p->quality, ui::UI_Size{ui::UI_Size_Kind::Pixels, 240, 240, 240, 1});
    // The end call belongs inside the branch: it is made only when begin returned true.
    if (ui::collapsing_section_begin(ctx, "Details")) {
        ui::badge(ctx, "Spectral");
        ui::label(ctx, "A collapsing section with a badge.");
        ui::collapsing_section_end(ctx);
    }
}

static void _text_panel(ui::UI_Context* ctx, Panel_State* p) {
    ui::label(ctx, "Material name");
    ui::input_text(ctx, "##name", &p->name, 128, "Name");
    ui::label(ctx, "Notes");
    ui::input_text(ctx, "##notes", &p->notes, 256, "Type here");
    // Comes after the input box, so it shows what that call left in notes. Both branches are made
    // string_views to give the expression one type.
    ui::label(ctx, p->notes.empty() ? std::string_view("(no notes)##echo") : std::string_view(p->notes));
}

static void _settings_panel(ui::UI_Context* ctx, Panel_State* p) {
    static const std::string_view tonemaps[] = {"Filmic", "ACES", "Linear", "Reinhard"};
    bool reset = false;
    // The test for a changed value and the reset below must agree on the default, here index 0;
    // for shadows it is true.
    ui::property_row_begin(ctx, "Tone map", p->tonemap != 0, &reset, 0);
    ui::dropdown(ctx, "##tonemap", tonemaps, 4, &p->tonemap);
    ui::property_row_end(ctx);
    if (reset) p->tonemap = 0;
    // Cleared so that a reset of the tone map cannot carry over to the shadows row.
    reset = false;
    ui::property_row_begin(ctx, "Shadows", !p->shadows, &reset, 0);
    ui::checkbox(ctx, "##shadows", &p->shadows);
    ui::property_row_end(ctx);
    if (reset) p->shadows = true;
}

// A steady clock does not jump back when the system time is changed, so frame times cannot turn
// negative.
static double _now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool sandbox_init(Sandbox* sb, const Options& options) {
    sb->platform = std::make_unique<platform::Platform>();
    if (!platform::app_init(sb->platform.get(), "Lumarek UI Sandbox")) return false;
    if (!platform::create_window(sb->platform.get(), &sb->window, "Lumarek UI Sandbox", options.width,
                                  options.height)) {
        // Passes null because there is no window yet; the device failure below passes the window
        // so that it goes too.
        platform::app_deinit(sb->platform.get(), nullptr);
        return false;
    }
    if (!rhi::create_device(&sb->device)) {
        logging::error(logging::Category::UI, "The sandbox could not create a device");
        platform::app_deinit(sb->platform.get(), &sb->window);
        return false;
    }
    if (options.threads) rhi::device_set_thread_count(&sb->device, options.threads);
    sb->queue = rhi::create_queue(&sb->device);
    const char* driver = SDL_GetCurrentVideoDriver();
    // SDL's dummy video driver has no real display, so no swapchain is tried. A swapchain that
    // fails to start is not an error either: both cases just leave presenting false.
    const bool dummy = driver && std::string_view(driver) == "dummy";
    sb->presenting = !dummy && rhi::swapchain_init(&sb->swapchain, &sb->device, &sb->window);
    if (sb->presenting) rhi::swapchain_set_pacing(&sb->swapchain, options.pacing);
    ui::create_render_context(&sb->device, &sb->queue, &sb->render);
    sb->render_ready = true;
    ui::init(&sb->ctx, std::pmr::get_default_resource(), options.font_file);
    sb->ctx_ready = true;
    sb->ctx.display_size[0] = (float)options.width;
    sb->ctx.display_size[1] = (float)options.height;
    sb->dock = ui::Dock_State{};
    sb->dock.root = default_layout(std::pmr::get_default_resource());
    // Taken last, so the first frame's dt leaves out the setup time.
    sb->last_time = _now();
    return true;
}

// user must be the Sandbox that sandbox_frame passes along. Quitting just sets a flag, so the
// current frame is finished before the loop stops.
static void _other_event(const platform::Event& e, void* user) {
    Sandbox* sb = static_cast<Sandbox*>(user);
    switch (e.kind) {
        case platform::Event_Kind::Quit:
        case platform::Event_Kind::Quit_Requested:
        case platform::Event_Kind::Window_Close_Requested: sb->quit = true; break;
        case platform::Event_Kind::Window_Resized:
            sb->ctx.display_size[0] = (float)e.payload.window_resized.width;
            sb->ctx.display_size[1] = (float)e.payload.window_resized.height;
            break;
        default: break;
    }
}

bool sandbox_frame(Sandbox* sb) {
    platform::poll_events(sb->platform.get());
    ui::UI_Context* ctx = &sb->ctx;
    ui::platform_input_to_ui(ctx, sb->platform.get(), _other_event, sb);
    // Overrides a size set by a resize event, so that event decides the layout size only when not
    // presenting.
    if (sb->presenting) rhi::swapchain_get_drawable_size_logical(&sb->swapchain, &ctx->display_size[0], &ctx->display_size[1]);
    const double now = _now();
    ctx->dt = (float)(now - sb->last_time);
    sb->last_time = now;

    ui::begin(ctx);
    g_current = sb;
    ui::dockspace(ctx, &sb->dock);
    g_current = nullptr;
    ui::end(ctx);
    ui::dock_node_sync_rects(ctx, sb->dock.root);
    if (sb->presenting) ui::render_frame(&sb->render, ctx, &sb->swapchain, false);
    sb->frame_count += 1;
    return !sb->quit;
}

// Users go before what they were created from: the swapchain and queue before the device, and the
// window last. The flags skip parts that were not set up.
void sandbox_deinit(Sandbox* sb) {
    ui::dock_node_destroy(sb->dock.root, std::pmr::get_default_resource());
    sb->dock = ui::Dock_State{};
    if (sb->ctx_ready) ui::deinit(&sb->ctx);
    sb->ctx_ready = false;
    if (sb->render_ready) ui::destroy_render_context(&sb->render);
    sb->render_ready = false;
    if (sb->presenting) rhi::swapchain_deinit(&sb->swapchain);
    sb->presenting = false;
    rhi::destroy_queue(&sb->queue);
    rhi::destroy_device(&sb->device);
    if (sb->platform && sb->platform->app_delegate) platform::app_deinit(sb->platform.get(), &sb->window);
    sb->platform.reset();
}

}  // namespace sandbox

// The sandbox's panels, chosen by tab title.
void test::render_dock_tab(ui::UI_Context* ctx, ui::Dock_Node*, ui::Dock_Tab* tab) {
    sandbox::Panel_State* p = sandbox::g_current ? &sandbox::g_current->panels : nullptr;
    // Outside a sandbox frame there is no panel state, so nothing is drawn.
    if (!p) return;
    const std::string_view title = tab->title;
    const ui::UI_Size fill{ui::UI_Size_Kind::Fill, 1, 0, 0, 0};
    // Every branch below must reach the box_end that closes this column; an early return would
    // leave it open.
    ui::column_begin(ctx, "##panel", fill, fill, 0, 0, 0, 6, 8, 8, 8, 8);
    if (title == "Widgets")
        sandbox::_widgets_panel(ctx, p);
    else if (title == "Text")
        sandbox::_text_panel(ctx, p);
    else if (title == "Settings")
        sandbox::_settings_panel(ctx, p);
    else
        ui::label(ctx, title);
    ui::box_end(ctx);
}
