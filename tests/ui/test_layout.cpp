/*
 * Runs small UI trees through the layout pass and compares the resulting rectangles with sizes
 * worked out by hand. Most tests hand a build callback to a Harness, call frame() to build and lay
 * out the tree, and then look boxes up by label or walk the context's box list. Expected numbers
 * rest on a display of 800 by 600. Rectangles are stored as x, y, width, height, while clips hold
 * left, top, right, bottom edges. Tests that depend on earlier state, such as popups and size
 * estimates, run two frames. The last test replaces hand-made numbers with random trees and checks
 * general rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_util.h"
#include "ui/ui_internal.h"

using namespace ui_test;

namespace {

// A row of the given width and height holding the given children sizes.
uint32_t row_of(ui::UI_Context* ctx, float w, float h, common::Src_Loc loc = common::Src_Loc::current()) {
    return ui::row_begin(ctx, "row", px(w), px(h), 0, 0, 0, 0, 0, 0, 0, 0, loc);
}

// Sizes are written between begin and end through the box index rather than a kept reference, so
// the helper stays correct even if adding boxes moves the storage. The returned index lets a
// caller set further fields after the box is closed, as the grid test does with spans.
uint32_t sized(ui::UI_Context* ctx, std::string_view label, ui::UI_Size sx, ui::UI_Size sy,
               common::Src_Loc loc = common::Src_Loc::current()) {
    uint32_t i = ui::box_begin(ctx, label, 0, loc);
    ctx->boxes[i].size[0] = sx;
    ctx->boxes[i].size[1] = sy;
    ui::box_end(ctx);
    return i;
}

}  // namespace

// Children are sized along the row in several regimes. With fills of 1:2:1 in 400 the middle one
// would get 200; capped at 150, it leaves 250 for the other two, 125 apiece. On overflow, the loss
// is shared by how far each child can shrink: two 200s in 300 are 100 over, the first can give 200
// and the second, with a minimum of 100, can give 100, so they lose 66.67 and 33.33.
TEST(UiLayout, RowDistributesFillAndShrinksOverflow) {
    struct Child {
        ui::UI_Size x;
        float expect;
    };
    // The fourth argument of px is the strictness: at 1 the child refuses to shrink, so the two
    // strict 200s overrun the 300 row instead of being squeezed.
    struct Case {
        const char* name;
        float row_width;
        std::vector<Child> children;
    } cases[] = {
        {"fill 1:2:1", 400, {{fill(1), 100}, {fill(2), 200}, {fill(1), 100}}},
        {"fill with a max", 400, {{fill(1), 125}, {fill(2, 0, 150), 150}, {fill(1), 125}}},
        {"overflow shrinks above min", 300, {{px(200), 200 - 100 * 200 / 300.0f}, {px(200, 100), 200 - 100 * 100 / 300.0f}}},
        {"strict children keep their size", 300, {{px(200, 0, 0, 1), 200}, {px(200, 100, 0, 1), 200}}},
        {"fixed and fill", 300, {{px(100), 100}, {fill(1), 200}}},
        {"negative pixels stay negative", 300, {{px(-10), -10}, {px(50), 50}}},
    };
    for (const Case& c : cases) {
        Harness h([&](ui::UI_Context* ctx) {
            root_begin(ctx);
            row_of(ctx, c.row_width, 20);
            for (size_t i = 0; i < c.children.size(); ++i) {
                char label[8];
                snprintf(label, sizeof label, "c%zu", i);
                sized(ctx, label, c.children[i].x, px(20));
            }
            ui::box_end(ctx);
            ui::box_end(ctx);
        });
        h.frame();
        // The row has no gap or padding, so each child must start where the widths before it end.
        // This also covers the negative case: after a child of width -10 the next one is expected
        // at x = -10.
        float x = 0;
        for (size_t i = 0; i < c.children.size(); ++i) {
            char label[8];
            snprintf(label, sizeof label, "c%zu", i);
            Rect r = h.rect(label);
            EXPECT_NEAR(r.w, c.children[i].expect, 1e-3) << c.name << " " << label;
            EXPECT_NEAR(r.x, x, 1e-3) << c.name << " " << label;
            x += r.w;
        }
    }
}

// Five items of 40 make 200 of content in an area 100 high, which leaves 100 to scroll vertically.
// Nothing overflows sideways, so the horizontal limit stays 0.
TEST(UiLayout, ScrollAreaOverflowReportsMaxScrollAndReservesTheBar) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::scroll_area_begin(ctx, "area", px(200), px(100), 0, 0, 0, 0, 0, nullptr);
        for (int i = 0; i < 5; ++i) {
            // The items share one label, so a different id is pushed around each to keep them
            // apart.
            ui::push_id(ctx, i == 0 ? "a" : i == 1 ? "b" : i == 2 ? "c" : i == 3 ? "d" : "e");
            sized(ctx, "item", fill(), px(40));
            ui::pop_id(ctx);
        }
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    const ui::UI_Box* area = h.box("area");
    ASSERT_NE(area, nullptr);
    EXPECT_FLOAT_EQ(area->content_size[1], 200);
    EXPECT_FLOAT_EQ(area->max_scroll[1], 100);
    EXPECT_FLOAT_EQ(area->max_scroll[0], 0);
    // The item fills the width, so it shows how much room is left beside the scroll bar: the 200
    // of the area less the bar's layout thickness.
    EXPECT_FLOAT_EQ(h.rect("item").w, 200 - h.ctx.theme.scrollbar_layout_thickness);
    // Children are clipped to the area.
    const ui::UI_Box* item = h.box("item");
    EXPECT_FLOAT_EQ(item->clip[3], 100);
}

// A divider takes its direction from its parent: 1 wide and as tall as the row, or 1 high and as
// wide as the column. The second half checks how a child radius of -1 is resolved against the
// parent.
TEST(UiLayout, DividersAndInheritedCornerRadii) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        row_of(ctx, 300, 40);
        ui::divider(ctx);
        ui::box_end(ctx);
        ui::push_id(ctx, "in column");
        ui::divider(ctx);
        ui::pop_id(ctx);
        // With a parent radius of 8 and padding of 4 the child should resolve to 8 - 4 = 4, so the
        // two curves stay concentric. A square parent gives nothing to inherit, and the child
        // falls back to the theme's default radius.
        for (float parent_radius : {8.0f, 0.0f}) {
            ui::push_id(ctx, parent_radius > 0 ? "rounded" : "square");
            uint32_t p = ui::box_begin(ctx, "parent", 0);
            for (float& r : ctx->boxes[p].corner_radius) r = parent_radius;
            for (float& pad : ctx->boxes[p].padding) pad = 4;
            uint32_t c = ui::box_begin(ctx, "child", 0);
            for (float& r : ctx->boxes[c].corner_radius) r = -1;
            ui::box_end(ctx);
            ui::box_end(ctx);
            ui::pop_id(ctx);
        }
        ui::box_end(ctx);
    });
    h.frame();
    // These pointers refer into the context's box list, so they are good only while no further
    // frame rebuilds it. Boxes are collected in tree order, which puts the row's divider and the
    // rounded parent's child first.
    std::vector<const ui::UI_Box*> dividers, children;
    for (const ui::UI_Box& b : h.ctx.boxes) {
        if (b.label == "###Divider") dividers.push_back(&b);
        if (b.label == "child") children.push_back(&b);
    }
    ASSERT_EQ(dividers.size(), 2u);
    EXPECT_FLOAT_EQ(dividers[0]->rect[2], 1);  // vertical inside the row
    EXPECT_FLOAT_EQ(dividers[0]->rect[3], 40);
    EXPECT_FLOAT_EQ(dividers[1]->rect[2], 800);  // horizontal inside the column
    EXPECT_FLOAT_EQ(dividers[1]->rect[3], 1);
    ASSERT_EQ(children.size(), 2u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(children[0]->corner_radius_resolved[i], 4);
        EXPECT_FLOAT_EQ(children[1]->corner_radius_resolved[i], h.ctx.theme.default_corner_radius);
    }
}

// Calls the placement function directly on a box filled in by hand, so no tree is needed.
// Vertically, a popup at 550 with anchor 20 and height 100 would end at 670, so it flips to 550 -
// 100 = 450. A height of 590 fits on neither side and is pushed up to 600 - 590 = 10.
TEST(UiLayout, PopupPlacement) {
    Harness h;
    struct Case {
        const char* name;
        float x, y, w, h, anchor_x, anchor_y, pivot_x;
        float expect_x, expect_y;
    } cases[] = {
        {"fits below the anchor", 100, 100, 200, 100, 0, 20, 0, 100, 120},
        {"flips above", 100, 550, 200, 100, 0, 20, 0, 100, 450},
        {"hugs the bottom", 100, 50, 200, 590, 0, 20, 0, 100, 10},
        {"submenu flips left of its parent", 700, 0, 200, 100, 0, 0, 150, 354, 0},
        {"right edge aligned with the anchor", 700, 0, 200, 100, 120, 0, 0, 620, 0},
        {"hugs the right edge", 700, 0, 200, 100, 0, 0, 0, 600, 0},
        {"wider than the display", 100, 0, 900, 100, 0, 0, 0, 0, 0},
    };
    // Horizontally, a popup of 200 at x = 700 does not fit. With a pivot of 150 it goes left of
    // the parent, 700 - 150 - 200 = 350, plus an overlap of 4. With an anchor width of 120 its
    // right edge meets the anchor's, 700 + 120 - 200 = 620. With neither it stops at 800 - 200 =
    // 600. A popup wider than the display starts at 0, not at a negative x.
    for (const Case& c : cases) {
        ui::UI_Box b;
        b.fixed_pos[0] = c.x, b.fixed_pos[1] = c.y;
        b.rect[2] = c.w, b.rect[3] = c.h;
        b.anchor[0] = c.anchor_x, b.anchor[1] = c.anchor_y, b.pivot[0] = c.pivot_x;
        float out[2];
        ui::_place_popup(&h.ctx, &b, out);
        EXPECT_FLOAT_EQ(out[0], c.expect_x) << c.name;
        EXPECT_FLOAT_EQ(out[1], c.expect_y) << c.name;
    }
}

// The popup's id is known only after a frame has built the box. The first frame therefore captures
// it, the test then registers it as the open popup, and the second frame places the box and
// records its rectangle.
TEST(UiLayout, PopupBoxIsPlacedByEndAndRecordsItsRect) {
    uint64_t popup_id = 0;
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::push_z_layer(ctx, ui::Z_Layer::Popup_Level_0);
        uint32_t p = ui::box_begin(ctx, "menu", ui::Floating);
        popup_id = ctx->boxes[p].id;
        ctx->boxes[p].fixed_pos[0] = 700;
        ctx->boxes[p].fixed_pos[1] = 100;
        ctx->boxes[p].anchor[0] = 150;
        leaf(ctx, "entry", 200, 30);
        ui::box_end(ctx);
        ui::pop_z_layer(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    h.ctx.popup_stack[0].id = popup_id;
    h.ctx.popup_stack_len = 1;
    // current_popup is a separate copy of the stack entry, so both must receive the recorded
    // rectangle, and both are checked below.
    h.ctx.current_popup = h.ctx.popup_stack[0];
    h.frame();
    Rect menu = h.rect("menu");
    EXPECT_FLOAT_EQ(menu.x, 700 + 150 - 200);
    EXPECT_FLOAT_EQ(menu.y, 100);
    EXPECT_FLOAT_EQ(h.rect("entry").x, menu.x);
    // The recorded rectangle holds edges, not a size: 650 + 200 = 850 on the right and 100 + 30 =
    // 130 at the bottom.
    const float expect[4] = {650, 100, 850, 130};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(h.ctx.popup_stack[0].rect[i], expect[i]);
        EXPECT_FLOAT_EQ(h.ctx.current_popup.rect[i], expect[i]);
    }
}

// A row-tracking grid of four columns with children of the given spans.
struct Grid_Child {
    uint8_t span, row_span;
    uint16_t row, column;  // expected cell
};

// Builds a grid 400 wide with equal fill tracks and checks the cell, position and width of each
// child. Cells are predicted by the caller; the pixels follow from them. With 4 columns a child in
// column 3 of row 1 must be at x = 300, y = 20, since rows are 20 high and there are no gaps.
static void run_grid(const std::vector<Grid_Child>& kids, int columns, const char* name) {
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        uint32_t g = ui::box_begin(ctx, "grid", 0);
        // The reference is used only before the first child is added, so it does not matter
        // whether adding boxes moves the storage.
        ui::UI_Box& grid = ctx->boxes[g];
        grid.layout_axis = ui::Axis::X;
        grid.size[0] = px(400);
        grid.grid_columns = (uint8_t)columns;
        grid.grid_track_rows = true;
        for (int i = 0; i < columns; ++i) grid.grid_tracks[i] = {ui::Grid_Track_Kind::Fill, 1, 0};
        for (size_t i = 0; i < kids.size(); ++i) {
            char label[8];
            snprintf(label, sizeof label, "k%zu", i);
            // The child asks to fit its content, yet its expected width is the full width of the
            // columns it spans, so the grid cell decides the width.
            uint32_t k = sized(ctx, label, fit(), px(20));
            ctx->boxes[k].grid_column_span = kids[i].span;
            ctx->boxes[k].grid_row_span = kids[i].row_span;
        }
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    const float col_w = 400.0f / (float)columns;
    std::vector<Rect> placed;
    for (size_t i = 0; i < kids.size(); ++i) {
        char label[8];
        snprintf(label, sizeof label, "k%zu", i);
        const ui::UI_Box* b = h.box(label);
        EXPECT_EQ(b->grid_row, kids[i].row) << name << " " << label;
        EXPECT_EQ(b->grid_column, kids[i].column) << name << " " << label;
        Rect r = h.rect(label);
        EXPECT_FLOAT_EQ(r.x, col_w * kids[i].column) << name << " " << label;
        EXPECT_FLOAT_EQ(r.y, 20.0f * kids[i].row) << name << " " << label;
        EXPECT_FLOAT_EQ(r.w, col_w * kids[i].span) << name << " " << label;
        for (const Rect& o : placed) {
            // The slack of 1e-3 keeps neighbours that merely share an edge, or differ by rounding,
            // from counting as overlapping.
            bool overlap = r.x < o.x + o.w - 1e-3f && o.x < r.x + r.w - 1e-3f && r.y < o.y + o.h - 1e-3f &&
                           o.y < r.y + r.h - 1e-3f;
            EXPECT_FALSE(overlap) << name << " " << label;
        }
        placed.push_back(r);
    }
}

TEST(UiLayout, GridRowTrackingPlacement) {
    // Spans 2, 3, 1: the second does not fit after the first and starts row 1;
    // the free cells left on row 0 are not revisited.
    run_grid({{2, 1, 0, 0}, {3, 1, 1, 0}, {1, 1, 1, 3}}, 4, "spans 2 3 1");
    // Children spanning rows take every row of their span.
    run_grid({{1, 1, 0, 0}, {1, 3, 0, 1}, {1, 1, 1, 0}, {1, 1, 2, 0}, {2, 1, 3, 0}}, 2, "row spans");
}

TEST(UiLayout, GridColumnTracks) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        const ui::Grid_Track tracks[] = {
            {ui::Grid_Track_Kind::Fixed, 50, 0},
            {ui::Grid_Track_Kind::Pixels, 80, 40},
            {ui::Grid_Track_Kind::Percent, 25, 0},
            {ui::Grid_Track_Kind::Fill, 1, 0},
            {ui::Grid_Track_Kind::Auto, 0, 10},
        };
        ui::row_template_begin(ctx, "template", tracks, 5, px(420), fit(), 5);
        // Each child asks for 30, but the track sets its width. Only the Auto track takes its size
        // from the child.
        for (const char* l : {"a", "b", "c", "d", "e"}) sized(ctx, l, px(30), px(20));
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    // Available 420 - 4 x 5 = 400: fixed 50, auto 30 (its child), percent 100,
    // pixels 80, fill takes the remaining 140.
    const float widths[] = {50, 80, 100, 140, 30};
    // Starts accumulate track widths plus the gap of 5, giving 0, 55, 140, 245 and 390; the last
    // track ends at 420, the full width of the template.
    float x = 0;
    const char* labels[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) {
        Rect r = h.rect(labels[i]);
        EXPECT_FLOAT_EQ(r.w, widths[i]) << labels[i];
        EXPECT_FLOAT_EQ(r.x, x) << labels[i];
        x += widths[i] + 5;
    }
}

// A box added this frame has no rectangle yet, so its position must be guessed from its parent's.
// The first frame lays out the panel without the new box, and the second asks for the estimate
// while the tree is still being built.
TEST(UiLayout, EstimateBeforeTheFirstLayout) {
    int frame = 0;
    ui_test::Rect estimate;
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        leaf(ctx, "spacer", 10, 30, 0);
        uint32_t panel = ui::column_begin(ctx, "panel", px(300), px(200), 0, 0, 0, 0, 8, 8, 8, 8);
        (void)panel;
        if (frame == 1) {
            uint32_t b = ui::box_begin(ctx, "new", ui::Clickable);
            ui::Rect4 r = ui::estimate_box_rect(ctx, b);
            estimate = {r[0], r[1], r[2], r[3]};
            ui::box_end(ctx);
        }
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    frame = 1;
    h.frame();
    // The estimate is the panel's content width, 300 - 8 - 8 = 284, at the panel's padded corner.
    // The spacer of 30 above the panel moves it down to y = 38.
    EXPECT_FLOAT_EQ(estimate.w, 284);
    EXPECT_FLOAT_EQ(estimate.h, 24);
    EXPECT_FLOAT_EQ(estimate.x, 8);
    EXPECT_FLOAT_EQ(estimate.y, 30 + 8);
    // With no box to go by, the estimate falls back to the whole display.
    ui::Rect4 none = ui::estimate_box_rect(&h.ctx, ui::UI_NONE);
    EXPECT_FLOAT_EQ(none[2], 800);
    EXPECT_FLOAT_EQ(none[3], 600);
}

// Modifiers set for the next box take precedence over the arguments of the container call. The
// height has no modifier, so the 30 from the call remains.
TEST(UiLayout, ContainersLetModifiersWin) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ctx->next_box.set_size_x = true;
        ctx->next_box.size_x = px(123);
        ctx->next_box.set_padding = true;
        ctx->next_box.padding[0] = 9;
        ctx->next_box_pending = true;
        ui::row_begin(ctx, "modded row", px(50), px(30), 0, 0, 0, 2, 1, 1, 1, 1);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    const ui::UI_Box* r = h.box("modded row");
    EXPECT_FLOAT_EQ(r->rect[2], 123);
    EXPECT_FLOAT_EQ(r->rect[3], 30);
    EXPECT_FLOAT_EQ(r->padding[0], 9);
    // A padding modifier replaces the four sides together: the sides it left at 0 do not fall back
    // to the 1 passed to row_begin.
    EXPECT_FLOAT_EQ(r->padding[1], 0);
}

// The overlay is pinned to the viewport's content area, not its outer edge. The content runs from
// 10 to 290 vertically, so the bottom-left corner gives y = 290 - 40 = 250, and the offset of -5
// lifts it to 245.
TEST(UiLayout, PinnedOverlaySitsAtItsCorner) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::column_begin(ctx, "viewport", px(400), px(300), 0, 0, 0, 0, 10, 10, 10, 10);
        const float offset[2] = {-5, -5};
        ui::pinned_overlay_begin(ctx, "hud", ui::Overlay_Anchor::Bottom_Left, px(100), px(40), ui::Floating, offset, 0,
                                 0, 0, 0);
        ui::box_end(ctx);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    Rect hud = h.rect("hud");
    EXPECT_FLOAT_EQ(hud.x, 10 - 5);
    EXPECT_FLOAT_EQ(hud.y, 10 + 280 - 40 - 5);
    EXPECT_FLOAT_EQ(h.box("hud")->corner_radius[0], h.ctx.theme.overlay_corner_radius[0]);
}

// Random trees: every rect is finite and no flowing child starts outside the
// content area of a clipping, non-scrolling parent; its clip lies inside.
TEST(UiLayout, RandomTreesStayInsideClippingParents) {
    // A fixed seed repeats the same sequence of numbers from the generator, so a failing trial can
    // be run again.
    std::mt19937 rng(1234);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int trial = 0; trial < 40; ++trial) {
        Harness h([&](ui::UI_Context* ctx) {
            root_begin(ctx);
            int depth = 0, made = 0;
            std::function<void()> grow = [&]() {
                int kids = (int)(rng() % 5);
                // A box is counted once its subtree is closed. A first child therefore pushes the
                // same number as its parent, but one level deeper on the id stack, and the limit
                // of 200 is approximate.
                for (int k = 0; k < kids && made < 200; ++k, ++made) {
                    ui::push_id(ctx, std::to_string(made));
                    uint32_t flags = (rng() % 2 ? ui::Clip_Content : 0) | (rng() % 6 == 0 ? ui::Scroll_Y : 0);
                    uint32_t b = ui::box_begin(ctx, "n", flags);
                    ui::UI_Box& box = ctx->boxes[b];
                    box.layout_axis = rng() % 2 ? ui::Axis::X : ui::Axis::Y;
                    box.gap = uni(0, 6);
                    for (float& p : box.padding) p = uni(0, 8);
                    box.child_align = (uint8_t)(rng() % 3);
                    box.justify = (uint8_t)(rng() % 5);
                    for (int a = 0; a < 2; ++a) {
                        switch (rng() % 5) {
                            case 0: box.size[a] = px(uni(0, 300), 0, 0, uni(0, 1)); break;
                            case 1: box.size[a] = fit(); break;
                            case 2: box.size[a] = fill(uni(0.5f, 3)); break;
                            case 3: box.size[a] = {ui::UI_Size_Kind::Fit_Shrink, uni(0, 100), 0, 0, 0}; break;
                            default: box.size[a] = {ui::UI_Size_Kind::Percent, uni(0, 100), 0, 0, 0}; break;
                        }
                    }
                    // Boxes at depth 5 get no children, which bounds the recursion to six levels
                    // below the root.
                    if (depth < 5) {
                        ++depth;
                        grow();
                        --depth;
                    }
                    ui::box_end(ctx);
                    ui::pop_id(ctx);
                }
            };
            grow();
            ui::box_end(ctx);
        });
        h.frame();
        for (const ui::UI_Box& b : h.ctx.boxes) {
            for (float v : b.rect) ASSERT_TRUE(std::isfinite(v)) << "trial " << trial;
            if (b.parent == ui::UI_NONE) continue;
            const ui::UI_Box& p = h.ctx.boxes[b.parent];
            // The rule applies to flowing children of clipping parents. A scrolled parent may
            // shift its children before its start edge, and floating boxes are placed outside the
            // flow.
            if (!(p.flags & ui::Clip_Content) || (p.flags & (ui::Scroll_X | ui::Scroll_Y)) || (b.flags & ui::Floating))
                continue;
            // Padding is ordered top, right, bottom, left, so index 3 belongs to the left edge and
            // index 0 to the top.
            const float cx0 = p.rect[0] + p.padding[3], cy0 = p.rect[1] + p.padding[0];
            const float cx1 = p.rect[0] + p.rect[2] - p.padding[1], cy1 = p.rect[1] + p.rect[3] - p.padding[2];
            // Only the start edges of the rectangle are tested, because children too large for the
            // parent may run past its far side. The clip has to contain them there, so it is
            // checked on four sides.
            EXPECT_GE(b.rect[0], cx0 - 1e-3f) << "trial " << trial;
            EXPECT_GE(b.rect[1], cy0 - 1e-3f) << "trial " << trial;
            if (b.clip[0] == -1 && b.clip[2] == -1) continue;  // fully clipped
            EXPECT_GE(b.clip[0], cx0 - 1e-3f) << "trial " << trial;
            EXPECT_GE(b.clip[1], cy0 - 1e-3f) << "trial " << trial;
            EXPECT_LE(b.clip[2], cx1 + 1e-3f) << "trial " << trial;
            EXPECT_LE(b.clip[3], cy1 + 1e-3f) << "trial " << trial;
        }
    }
}
