// Frames drawn while a long step holds the interface thread.
//
// A step (a shader compile, a scene's texture decode) runs on a helper thread
// through common::run_busy_step; meanwhile the hook below redraws the window
// from the last interface frame's primitives with a plate over the viewport
// that names the step. The interface is not rebuilt meanwhile: the step may
// be half way through changing what the panels show, and the frame that
// started it may itself be in the middle of building the interface. Events
// are pumped, so the window system sees a live window, and wait in the event
// ring for the frames after the step (each run of pointer motion cut to its
// last event); a resize redraws at the end of the step.

#include <cmath>
#include <cstring>

#include "common/format.h"
#include "main/app.h"
#include "rhi/swapchain.h"
#include "ui/painter.h"

namespace test {

// At most this often: the step gets the processors between frames.
static constexpr int64_t BUSY_FRAME_INTERVAL_NS = 45'000'000;

std::string busy_step_text(const common::Busy_Status& s) {
    std::string text(s.step);
    if (s.total > 0) text += common::format(" %d/%d", int64_t(std::min(s.done, s.total)), int64_t(s.total));
    text += "\xE2\x80\xA6";  // ellipsis
    const int64_t seconds = int64_t(s.seconds);
    if (seconds >= 1) text += common::format(" %d s", seconds);
    return text;
}

void app_note_presented_frame(App_State* app) {
    const int64_t now = monotonic_ns();
    if (app->last_present_ns) app->max_present_gap_ns = std::max(app->max_present_gap_ns, now - app->last_present_ns);
    app->last_present_ns = now;
    app->last_frame_prims.assign(app->ui.prims.begin(), app->ui.prims.end());
}

// The plate: centred over the viewport panel (the window without one, or
// with `whole_window`), what is under it dimmed.
template <typename Prims>
static void _draw_plate(App_State* app, std::string_view text, Prims* prims, bool whole_window = false) {
    ui::UI_Context* ctx = &app->ui;
    float area[4] = {0, 0, ctx->display_size[0], ctx->display_size[1]};
    ui::Dock_Node* leaf = whole_window ? nullptr : find_dock_node_by_tab(app->dock_space.root, "Viewport");
    if (leaf && leaf->rect[2] > 0) {
        area[0] = leaf->rect[0];
        area[1] = leaf->rect[1] + ctx->theme.tab_bar_height;
        area[2] = leaf->rect[2];
        area[3] = leaf->rect[3] - ctx->theme.tab_bar_height;
    }
    if (area[2] <= 0 || area[3] <= 0) return;
    const size_t base = prims->size();
    prims->resize(base + 8 + text.size() * 2);
    uint32_t count = 0;
    ui::Painter p;
    p.ctx = ctx;
    p.prims = prims->data() + base;
    p.count = &count;
    p.capacity = uint32_t(prims->size() - base);
    ui::painter_draw_rect(&p, area[0], area[1], area[2], area[3], 0x00000066u, 0, 0, 0);
    const ui::Text_Size size = ui::measure_text(&ctx->font, text);
    const float pad_x = 18, pad_y = 10;
    const float w = size.width + pad_x * 2, h = ctx->font.line_height + pad_y * 2;
    const float x = std::round(area[0] + (area[2] - w) * 0.5f), y = std::round(area[1] + (area[3] - h) * 0.5f);
    ui::painter_draw_rect(&p, x, y, w, h, 0x1E1E22F0u, 0xE0A040FFu, 6, 1);
    ui::painter_draw_text(&p, x + pad_x, y + pad_y, text, 0xF0F0F0FFu);
    prims->resize(base + count);
}

// Pointer motion waiting in the ring is cut to the last move of each run of
// moves, so that a long step cannot fill the ring with motion and lose the
// presses and keys that come after it, while every press and release keeps
// the position the pointer had before it.
static void _coalesce_motion(platform::Platform* p) {
    std::vector<platform::Event> waiting;
    platform::Event e;
    while (platform::pop_event(p, &e)) waiting.push_back(e);
    for (size_t i = 0; i < waiting.size(); ++i) {
        const bool moves_again = i + 1 < waiting.size() && waiting[i + 1].kind == platform::Event_Kind::Mouse_Move;
        if (waiting[i].kind != platform::Event_Kind::Mouse_Move || !moves_again) platform::push_event(p, waiting[i]);
    }
}

static void _busy_frame(void* user_data, const common::Busy_Status& status) {
    App_State* app = static_cast<App_State*>(user_data);
    const int64_t now = monotonic_ns();
    // A resize or expose while pumping would draw a whole frame: not now.
    const bool in_frame = app->in_render_frame;
    app->in_render_frame = true;
    if (app->window_created) {
        platform::pump_events(&app->platform);
        _coalesce_motion(&app->platform);
    }
    app->in_render_frame = in_frame;
    if (now - app->last_busy_frame_ns < BUSY_FRAME_INTERVAL_NS && status.seconds > 0.005) return;
    if (!app->ui_ready || !app->ui_render_ready || !app->swapchain.layer) return;
    // A headless run towards a sample target shows nobody anything.
    if (app->options.target_spp >= 1 && rhi::swapchain_is_headless(&app->swapchain)) return;
    std::vector<ui::UI_Prim_GPU> prims = app->last_frame_prims;
    _draw_plate(app, busy_step_text(status), &prims);
    // The primitives of the frame being built (if any) are not touched: the
    // plate's frame is drawn from its own list.
    std::pmr::vector<ui::UI_Prim_GPU> shown(prims.begin(), prims.end(), app->ui.prims.get_allocator());
    app->ui.prims.swap(shown);
    ui::render_frame(&app->ui_render, &app->ui, &app->swapchain, app->swapchain.hdr_enabled);
    app->ui.prims.swap(shown);
    app->last_busy_frame_ns = monotonic_ns();
    app->busy_frames++;
    if (app->last_present_ns)
        app->max_present_gap_ns = std::max(app->max_present_gap_ns, app->last_busy_frame_ns - app->last_present_ns);
    app->last_present_ns = app->last_busy_frame_ns;
}

void app_draw_plate(App_State* app, std::string_view text, bool whole_window) {
    _draw_plate(app, text, &app->ui.prims, whole_window);
}

void app_install_busy_frames(App_State* app) { common::set_busy_hook(_busy_frame, app); }

void app_remove_busy_frames(App_State*) { common::set_busy_hook(nullptr, nullptr); }

}  // namespace test
