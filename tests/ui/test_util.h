#pragma once
// Small builders shared by the interface core tests.

#include "harness.h"

namespace ui_test {

inline ui::UI_Size px(float v, float min = 0, float max = 0, float strictness = 0) {
    return ui::UI_Size{ui::UI_Size_Kind::Pixels, v, min, max, strictness};
}
inline ui::UI_Size fill(float weight = 1, float min = 0, float max = 0) {
    return ui::UI_Size{ui::UI_Size_Kind::Fill, weight, min, max, 0};
}
inline ui::UI_Size fit() { return ui::UI_Size{}; }

// A closed box of a fixed size.
inline uint32_t leaf(ui::UI_Context* ctx, std::string_view label, float w, float h, uint32_t flags = ui::Clickable,
                     common::Src_Loc loc = common::Src_Loc::current()) {
    uint32_t i = ui::box_begin(ctx, label, flags, loc);
    ctx->boxes[i].size[0] = px(w);
    ctx->boxes[i].size[1] = px(h);
    ui::box_end(ctx);
    return i;
}

// A clickable leaf and its signal.
inline ui::UI_Signal button(ui::UI_Context* ctx, std::string_view label, float w = 100, float h = 20,
                            uint32_t flags = ui::Clickable, common::Src_Loc loc = common::Src_Loc::current()) {
    return ui::signal_from_box(ctx, leaf(ctx, label, w, h, flags, loc));
}

// The root: a column filling the display.
inline uint32_t root_begin(ui::UI_Context* ctx, float gap = 0, common::Src_Loc loc = common::Src_Loc::current()) {
    return ui::column_begin(ctx, "root", fill(), fill(), 0, 0, 0, gap, 0, 0, 0, 0, loc);
}

}  // namespace ui_test
