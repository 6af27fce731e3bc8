// The splitter bar between two dock panes.

#include <algorithm>
#include <cmath>

#include "ui/dock.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// Draws the bar and, while it is held, turns pointer travel across it into a change of `*ratio`.
// `vertical` means panes stacked along y. A null `ratio`, or an `available` of zero or less, still
// draws the bar but moves nothing.
void splitter(UI_Context* ctx, std::string_view label, bool vertical, float* ratio, bool highlighted,
              common::Src_Loc loc, float available) {
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, label, Hoverable | Draw_Background | Clickable, loc);
    {
        UI_Box& b = ctx->boxes[i];
        const float t = th.splitter_thickness;
        b.size[vertical ? 1 : 0] = fixed(t);
        b.size[vertical ? 0 : 1] = fill(1);
    }
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Pointing_Hand);
    const bool engaged = s.flags & (Pressed | Dragging);
    if ((engaged || hovered(s)) && !highlighted && ctx->cursor != UI_Cursor_Kind::Move)
        ctx->cursor = vertical ? UI_Cursor_Kind::Resize_Up_Down : UI_Cursor_Kind::Resize_Left_Right;
    UI_Box& b = ctx->boxes[i];
    if (engaged) {
        put(b.bg_color, th.splitter_color_active);
        if (ratio && available > 0) {
            const float delta = s.mouse_delta[vertical ? 1 : 0];
            // A move of 40 points over 800 available points adds 0.05, taking 0.5 to 0.55, before
            // the theme's limits apply.
            const float next = std::clamp(*ratio + delta / available, th.split_ratio_min, th.split_ratio_max);
            // Changes of 0.0001 or less are dropped.
            if (std::fabs(next - *ratio) > 1e-4f) *ratio = next;
        }
    } else {
        put(b.bg_color, (hovered(s) || highlighted) ? th.splitter_color_hovered : th.splitter_color);
    }
    box_end(ctx, loc);
}

}  // namespace ui
