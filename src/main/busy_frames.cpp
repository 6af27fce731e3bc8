// Frames drawn while a long step holds the interface thread.
//
// A step (a shader compile, a scene's texture decode) runs on a helper thread
// through common::run_busy_step; meanwhile the hook below redraws the window
// from the last interface frame's primitives with the viewport's notices of
// the moment, a plate naming the step first (notices.cpp places and paints
// them, as for every frame). The interface is not rebuilt meanwhile: the step may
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
    // The timed notes shown count from here. (A busy frame shows them too,
    // over the dimmed window under its step's plate, without starting their
    // time: a long step would use it up before the window could be used.)
    app_note_notices_shown(app, app->placed_notices, now);
    // The notices are left out: a busy frame paints those of its own moment.
    const auto& prims = app->ui.prims;
    const size_t at = app->notice_prims_at >= 0 ? size_t(app->notice_prims_at) : prims.size();
    const size_t end = std::min(prims.size(), at + (app->notice_prims_at >= 0 ? app->notice_prims_count : 0));
    app->last_frame_notices_at = std::min(at, prims.size());
    app->last_frame_prims.assign(prims.begin(), prims.begin() + ptrdiff_t(app->last_frame_notices_at));
    app->last_frame_prims.insert(app->last_frame_prims.end(), prims.begin() + ptrdiff_t(end), prims.end());
}

// The last frame again with the notices of now, the step's plate first, over
// the viewport panel dimmed (the window without one).
static std::vector<ui::UI_Prim_GPU> _busy_frame_prims(App_State* app, const common::Busy_Status& status) {
    const Notice_Room room = app_notice_room(app);
    std::vector<Viewport_Notice> notices = {{busy_step_text(status), Notice_Look::Plate, false, false}};
    for (Viewport_Notice& n : app_viewport_notices(app, monotonic_ns()))
        if (room.viewport_shown || !n.viewport_only) notices.push_back(std::move(n));
    const std::vector<Placed_Notice> placed = place_viewport_notices(&app->ui.font, room, notices);
    size_t glyphs = 0;
    for (const Placed_Notice& n : placed)
        for (const std::string& line : n.lines) glyphs += line.size();
    std::vector<ui::UI_Prim_GPU> painted(2 + 2 * placed.size() + glyphs * 2);
    uint32_t count = 0;
    ui::Painter p;
    p.ctx = &app->ui;
    p.prims = painted.data();
    p.count = &count;
    p.capacity = uint32_t(painted.size());
    paint_viewport_notices(&p, room, placed, true);
    painted.resize(count);
    std::vector<ui::UI_Prim_GPU> prims = app->last_frame_prims;
    const size_t at = std::min(app->last_frame_notices_at, prims.size());
    prims.insert(prims.begin() + ptrdiff_t(at), painted.begin(), painted.end());
    return prims;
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
    const std::vector<ui::UI_Prim_GPU> prims = _busy_frame_prims(app, status);
    // The primitives of the frame being built (if any) are not touched: the
    // plate's frame is drawn from its own list.
    std::pmr::vector<ui::UI_Prim_GPU> shown(prims.begin(), prims.end(), app->ui.prims.get_allocator());
    app->ui.prims.swap(shown);
    try {
        ui::render_frame(&app->ui_render, &app->ui, &app->swapchain, app->swapchain.hdr_enabled);
    } catch (...) {
        // A frame the memory could not hold is skipped by the step: the frame
        // being built gets its primitives back all the same.
        app->ui.prims.swap(shown);
        throw;
    }
    app->ui.prims.swap(shown);
    app->last_busy_frame_ns = monotonic_ns();
    app->busy_frames++;
    if (app->last_present_ns)
        app->max_present_gap_ns = std::max(app->max_present_gap_ns, app->last_busy_frame_ns - app->last_present_ns);
    app->last_present_ns = app->last_busy_frame_ns;
}

void app_install_busy_frames(App_State* app) { common::set_busy_hook(_busy_frame, app); }

void app_remove_busy_frames(App_State*) { common::set_busy_hook(nullptr, nullptr); }

}  // namespace test
