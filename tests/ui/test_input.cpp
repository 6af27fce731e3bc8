/*
 * Drives the UI core through a test harness one frame at a time and checks what boxes report about
 * hovering, clicks, focus, scrolling, drag and drop, popups, modals and sub-handles. A test hands
 * the harness a builder that submits the box tree anew in a frame, then sends input and reads
 * signals, ids or context fields. The queue_ calls hold input for the next frame(), while move(),
 * press(), release() and wheel() run a frame themselves, so results can be read right after them.
 * Popup and modal tests write the context's state directly instead of opening anything through the
 * UI.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"
#include "ui/core_internal.h"

using namespace ui_test;

namespace {

// Two buttons stacked at the top left: "A" at y 0..20 and "B" at y 20..40.
void two_buttons(ui::UI_Context* ctx, uint32_t b_flags = ui::Clickable) {
    root_begin(ctx);
    button(ctx, "A");
    button(ctx, "B", 100, 20, b_flags);
    ui::box_end(ctx);
}

// C joins two bits, and the table compares for equality, so a click must set Clicked and Activated
// together.
constexpr uint32_t H = ui::Hovered, P = ui::Pressed, PB = ui::Press_Began, D = ui::Dragging, R = ui::Released,
                   C = ui::Clicked | ui::Activated, MU = ui::Mouse_Up;

// Flags that the frame-by-frame table is about.
constexpr uint32_t TABLE_BITS = H | P | PB | D | R | C | MU | ui::Double_Clicked | ui::Triple_Clicked;

}  // namespace

// Each step is one frame and its flags must match exactly, so a surplus flag fails as well as a
// missing one. P and PB belong to the press frame, while D lasts from the press until the frame
// before the release. Dragging out drops H but keeps D, and a release outside gives R and MU
// without C.
TEST(UiSignals, PressDragReleaseTable) {
    struct Step {
        const char* what;
        float x, y;
        int button;  // 0 none, 1 press, -1 release
        uint32_t expect;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"click inside",
         {{"hover", 10, 10, 0, H}, {"press", 10, 10, 1, H | P | PB | D}, {"hold and move", 14, 12, 0, H | D},
          {"release inside", 14, 12, -1, H | R | C | MU}, {"after", 14, 12, 0, H}}},
        {"release outside",
         {{"hover", 10, 10, 0, H}, {"press", 10, 10, 1, H | P | PB | D}, {"drag out", 300, 300, 0, D},
          {"release outside", 300, 300, -1, R | MU}, {"after", 300, 300, 0, 0}}},
    };
    for (const Case& c : cases) {
        Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
        // Lays the buttons out once before any input, so the steps are tested against cached rects
        // and not first-frame estimates.
        h.frame();
        for (const Step& s : c.steps) {
            // The move is queued with the button event, so one frame handles both and a step stays
            // a single row of the table.
            h.queue_move(s.x, s.y);
            if (s.button > 0) h.queue_press();
            if (s.button < 0) h.queue_release();
            h.frame();
            EXPECT_EQ(h.signal("A") & TABLE_BITS, s.expect) << c.name << ": " << s.what;
            if (s.button > 0) {
                const ui::UI_Signal* sig = h.full_signal("A");
                EXPECT_EQ(sig->drag_delta[0], 0) << "no threshold: zero delta on the press frame";
            }
        }
        // The press must give up the active box even when the button came up outside it.
        EXPECT_EQ(h.active_id(), 0u) << c.name;
    }
}

// A box that appears under a still mouse is hit-tested with its estimated
// rect in its first frame, and with its cached rect from the next one.
TEST(UiSignals, NewBoxUsesItsEstimateThenItsCachedRect) {
    // The builder writes sig by reference, so after a frame it holds the newest signal of "late".
    // The move below runs a frame while only the spacer exists, which puts the mouse at rest
    // before the button appears.
    bool show = false;
    ui::UI_Signal sig;
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        leaf(ctx, "spacer", 100, 50, 0);
        if (show) sig = button(ctx, "late", 100, 20);
        ui::box_end(ctx);
    });
    h.move(10, 10);
    show = true;
    h.frame();
    EXPECT_TRUE(sig.flags & H);  // estimate: (0, 0, 100, 20) from the root's content origin
    EXPECT_FLOAT_EQ(sig.rect[1], 0);
    h.frame();
    EXPECT_FALSE(sig.flags & H);  // laid out below the spacer
    EXPECT_FLOAT_EQ(sig.rect[1], 50);
    // The cached rect covers y 50 to 70, so y 60 is inside it.
    h.move(10, 60);
    EXPECT_TRUE(sig.flags & H);
    h.wheel(0, -1);
    EXPECT_TRUE(sig.flags & ui::Scrolled);
    // The signal reports the wheel in notches as sent, not in scrolled points.
    EXPECT_FLOAT_EQ(sig.scroll[1], -1);
}

TEST(UiSignals, DragDeltaAndNormalisedMouse) {
    Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
    h.frame();
    h.press_at(10, 5);
    h.move(30, 8);
    // "A" is 100 by 20 points at the origin. The current mouse x gives 30 / 100 = 0.3, and the
    // press point stays at 10 / 100 = 0.1 and 5 / 20 = 0.25. With one move since the press, the
    // frame's mouse delta equals the drag delta.
    const ui::UI_Signal* s = h.full_signal("A");
    ASSERT_TRUE(s->flags & D);
    EXPECT_FLOAT_EQ(s->drag_delta[0], 20);
    EXPECT_FLOAT_EQ(s->drag_delta[1], 3);
    EXPECT_FLOAT_EQ(s->mouse_delta[0], 20);
    EXPECT_FLOAT_EQ(s->norm_mouse[0], 0.3f);
    EXPECT_FLOAT_EQ(s->press_norm[0], 0.1f);
    EXPECT_FLOAT_EQ(s->press_norm[1], 0.25f);
}

// Presses four times and checks which run flag each press carries. A third press reports
// Triple_Clicked without Double_Clicked, and a fourth stays triple instead of starting over.
// Presses 4 points apart keep the run although the third is already 8 points from the first, so
// distance counts from the previous press.
TEST(UiSignals, ClickRuns) {
    struct Case {
        const char* name;
        float dt;
        float second_offset;  // how far the later presses move
        uint32_t second, third, fourth;
    } cases[] = {
        {"quick and still", 1.0f / 60, 0, ui::Double_Clicked, ui::Triple_Clicked, ui::Triple_Clicked},
        {"within 6 points", 1.0f / 60, 4, ui::Double_Clicked, ui::Triple_Clicked, ui::Triple_Clicked},
        {"too slow", 0.18f, 0, 0, 0, 0},  // two frames apart: 0.36 s
        {"too far", 1.0f / 60, 7, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
        h.dt = c.dt;
        h.frame();
        uint32_t got[4];
        for (int i = 0; i < 4; ++i) {
            // Queued so that the move shares the press frame. A press and a release then take two
            // frames, which is about 0.033 s at 1/60 and 0.36 s at 0.18.
            h.queue_move(10 + c.second_offset * (float)i, 10);
            h.press();
            // Read before the release, whose frame replaces the signal of the press.
            got[i] = h.signal("A");
            h.release();
            EXPECT_TRUE(got[i] & P && got[i] & PB) << c.name << " press " << i;
        }
        const uint32_t runs = ui::Double_Clicked | ui::Triple_Clicked;
        EXPECT_EQ(got[0] & runs, 0u) << c.name;
        EXPECT_EQ(got[1] & runs, c.second) << c.name;
        EXPECT_EQ(got[2] & runs, c.third) << c.name;
        EXPECT_EQ(got[3] & runs, c.fourth) << c.name;
    }
    // A press on another box restarts the run.
    Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
    h.frame();
    h.click(10, 10);
    h.move(10, 30);
    h.press();
    EXPECT_EQ(h.signal("B") & (ui::Double_Clicked | ui::Triple_Clicked), 0u);
    // The count starts again at 1 for the new box, not at 0, because the press itself is the first
    // of a run.
    EXPECT_EQ(h.ctx.click_count, 1);
}

// While "A" holds the right button, a left press on "B" still reports Pressed. Press_Began and the
// active box pass to "B" only if it is Modal; otherwise "A" keeps them until its own button is
// released.
TEST(UiSignals, PressWhileAnotherBoxIsActive) {
    for (bool modal : {false, true}) {
        Harness h([&](ui::UI_Context* ctx) { two_buttons(ctx, ui::Clickable | (modal ? ui::Modal : 0u)); });
        h.frame();
        h.press_at(10, 10, Button::Right);  // A owns the right-button press
        ASSERT_EQ(h.active_id(), h.id("A"));
        h.queue_move(10, 30);
        h.press(Button::Left);
        uint32_t b = h.signal("B");
        EXPECT_TRUE(b & P) << modal;
        EXPECT_EQ((b & PB) != 0, modal) << modal;
        EXPECT_EQ(h.active_id(), modal ? h.id("B") : h.id("A")) << modal;
    }
}

TEST(UiSignals, RightAndMiddleButtons) {
    Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
    h.frame();
    h.press_at(10, 10, Button::Right);
    EXPECT_TRUE(h.signal("A") & ui::Right_Pressed);
    EXPECT_FALSE(h.signal("A") & P);
    h.release(Button::Right);
    // The release, the click and the general Mouse_Up arrive in the same frame.
    EXPECT_EQ(h.signal("A") & (ui::Right_Released | ui::Right_Clicked | MU),
              ui::Right_Released | ui::Right_Clicked | MU);
    EXPECT_FALSE(h.ctx.right_dragged);
    h.press(Button::Middle);
    EXPECT_TRUE(h.signal("A") & ui::Middle_Pressed);
    h.release(Button::Middle);
    // Released belongs to the left button, so a middle release shows up as Mouse_Up alone.
    EXPECT_EQ(h.signal("A") & (MU | R), MU);
    // Moving more than 4 points with the right button held marks a right drag.
    h.press(Button::Right);
    // The mouse was still at x 10, so this is 6 points of motion, beyond the limit of 4.
    h.move(16, 10);
    EXPECT_TRUE(h.ctx.right_dragged);
}

TEST(UiSignals, FocusFollowsPressesAndCode) {
    Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
    h.frame();
    h.click(10, 10);
    EXPECT_EQ(h.focus_id(), h.id("A"));
    // The focus id changes during the click; one more frame builds the signal with "A" already in
    // focus.
    h.frame();
    EXPECT_TRUE(h.signal("A") & ui::Focused);
    h.click(10, 30);
    EXPECT_EQ(h.focus_id(), h.id("B"));
    h.frame();
    // Set between frames, so the next frame reports the gain on "A" and the loss on "B" together.
    ui::set_focus(&h.ctx, h.id("A"));
    h.frame();
    EXPECT_EQ(h.signal("A") & (ui::Focused | ui::Focus_Gained), ui::Focused | ui::Focus_Gained);
    EXPECT_TRUE(h.signal("B") & ui::Focus_Lost);
    h.click(500, 500);  // empty space
    EXPECT_EQ(h.focus_id(), 0u);
}

// ---------------------------------------------------------------------------
// Scrolling

namespace {

// An outer scroll area (300 x 200) holding a 100-point spacer, an inner scroll
// area (200 x 100, 400 points of content) and 300 more points, plus a
// horizontally scrolling row (300 x 30, 600 points wide) after it.
void scrollers(ui::UI_Context* ctx) {
    // On screen the spacer takes y 0 to 100, the inner area y 100 to 200 and the strip y 200 to
    // 230. The test points rely on this: (50, 150) is over the inner area, (250, 50) over the
    // outer one alone and (50, 215) over the strip.
    root_begin(ctx);
    ui::scroll_area_begin(ctx, "outer", px(300), px(200), 0, 0, 0, 0, 0, nullptr);
    leaf(ctx, "spacer", 280, 100, 0);
    ui::scroll_area_begin(ctx, "inner", px(200), px(100), 0, 0, 0, 0, 0, nullptr);
    leaf(ctx, "inner content", 180, 400, 0);
    ui::box_end(ctx);
    leaf(ctx, "tail", 280, 300, 0);
    ui::box_end(ctx);
    uint32_t strip = ui::row_begin(ctx, "strip", px(300), px(30), 0, 0, ui::Scroll_X | ui::Clip_Content);
    (void)strip;
    leaf(ctx, "wide", 600, 30, 0);
    ui::box_end(ctx);
    ui::box_end(ctx);
}

// Axis 0 is horizontal and 1 vertical. The label must name a box that is in the tree, since the
// result of box() is used without a null check.
float scroll_of(const Harness& h, const char* label, int axis) { return h.box(label)->scroll[axis]; }

}  // namespace

// A notch moves 24 points, and a negative delta scrolls forward: -2 gives 48. Only the scroller
// under the mouse moves, so the outer area stays at 0 while the inner one scrolls. With shift the
// larger delta wins and the two are not added: dx -2 and dy -1 give 48, not 72.
TEST(UiScroll, WheelScrollsTheTopmostScroller) {
    struct Case {
        const char* name;
        float x, y, dx, dy;
        uint8_t mods;
        float outer_y, inner_y, strip_x;
    } cases[] = {
        {"over the inner area", 50, 150, 0, -1, 0, 0, 24, 0},
        {"over the outer area only", 250, 50, 0, -2, 0, 48, 0, 0},
        {"scrolling up clamps at zero", 50, 150, 0, 3, 0, 0, 0, 0},
        {"shift turns the vertical wheel sideways", 50, 215, 0, -1, ui::Mod_Shift, 0, 0, 24},
        {"without shift a sideways box ignores the vertical wheel", 50, 215, 0, -1, 0, 0, 0, 0},
        {"horizontal delta on a sideways box", 50, 215, -2, 0, 0, 0, 0, 48},
        {"shift but horizontal delta dominates", 50, 215, -2, -1, ui::Mod_Shift, 0, 0, 48},
    };
    for (const Case& c : cases) {
        Harness h(scrollers);
        h.frame();
        h.move(c.x, c.y);
        // Must precede the wheel call, which runs the frame that looks at the modifiers.
        h.set_modifiers(c.mods);
        h.wheel(c.dx, c.dy);
        EXPECT_FLOAT_EQ(scroll_of(h, "outer", 1), c.outer_y) << c.name;
        EXPECT_FLOAT_EQ(scroll_of(h, "inner", 1), c.inner_y) << c.name;
        EXPECT_FLOAT_EQ(scroll_of(h, "strip", 0), c.strip_x) << c.name;
    }
    // Precise deltas move by points, and the scroll clamps at the maximum.
    Harness h(scrollers);
    h.frame();
    h.move(50, 150);
    h.wheel(0, -5, true);
    EXPECT_FLOAT_EQ(scroll_of(h, "inner", 1), 5);
    // A thousand notches ask for far more than there is; the limit is 400 points of content less
    // the 100 visible.
    h.wheel(0, -1000);
    EXPECT_FLOAT_EQ(scroll_of(h, "inner", 1), 300);
    EXPECT_TRUE(h.box("inner content")->rect[1] < 0);  // children moved up by the scroll
}

TEST(UiScroll, ScrollbarThumbGrabAndDrag) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::scroll_area_begin(ctx, "area", px(200), px(100), 0, 0, 0, 0, 0, nullptr);
        button(ctx, "content", 180, 400);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    h.move(196, 10);  // over the vertical bar
    EXPECT_EQ(h.ctx.cursor, ui::UI_Cursor_Kind::Open_Hand);
    EXPECT_EQ(h.hot_id(), h.id("area"));
    EXPECT_FALSE(h.signal("content") & H);
    h.press();
    EXPECT_EQ(h.active_id(), h.id("area"));
    EXPECT_EQ(h.ctx.cursor, ui::UI_Cursor_Kind::Closed_Hand);
    // Track 100 - 2 = 98, thumb max(98 x 98 / 400, 28) = 28: 35 points of
    // motion move 35 / 70 of the maximum scroll of 300.
    h.move(150, 45);  // leaving the bar sideways keeps the drag
    // A second frame with the mouse at rest must leave the scroll at 150, so the drag is measured
    // from the grab point and does not add up frame by frame.
    h.frame();
    EXPECT_FLOAT_EQ(scroll_of(h, "area", 1), 150);
    EXPECT_EQ(h.ctx.cursor, ui::UI_Cursor_Kind::Closed_Hand);
    // 490 points of motion would ask for 2100 points of scroll, so this checks the clamp at 300.
    h.move(150, 500);
    h.frame();
    EXPECT_FLOAT_EQ(scroll_of(h, "area", 1), 300);
    h.release();
    EXPECT_EQ(h.active_id(), 0u);
    EXPECT_FALSE(ui::_find_persistent_state(&h.ctx, h.id("area"))->thumb_drag_y);
    h.move(150, 50);
    // Scrolled by 300, the content spans y -300 to 100 and lies under the mouse, which is free to
    // hover it now that the drag is over.
    EXPECT_EQ(h.label_of(h.hot_id()), "content");
    EXPECT_TRUE(h.signal("content") & H);
}

// ---------------------------------------------------------------------------
// Drag and drop

namespace {

// Four floats, the same size as the colour payload, because accepting compares the size of the
// type as well as its name.
struct Vec4 {
    float v[4];
};

// Builds one source and two targets and records what they accepted. The fields outlive the frame
// because a drop is accepted in a single frame, and int_ok and the |= results keep a success once
// seen. The scene must outlive the harness whose builder refers to it.
struct Drop_Scene {
    int value = 7;
    bool own_target = false;  // the source also accepts
    int accepted_int = -1;
    bool int_ok = false, other_ok = false, wide_ok = false, color_ok = false, own_ok = false;
    uint32_t target_flags = 0;

    void build(ui::UI_Context* ctx) {
        root_begin(ctx, 10);
        uint32_t src = leaf(ctx, "source", 100, 20);
        ui::signal_from_box(ctx, src);
        // Source and target calls take no box, so each applies to the box built just before it;
        // moving one past another leaf would change its owner. The value is handed over anew on
        // every build.
        ui::drag_drop_source_begin(ctx, "INT", &value, sizeof value, "seven");
        if (own_target) own_ok = ui::drag_drop_target_accept<int>(ctx, "INT").accepted;
        uint32_t tgt = leaf(ctx, "int target", 100, 20);  // y 30..50
        target_flags = ui::signal_from_box(ctx, tgt).flags;
        auto r = ui::drag_drop_target_accept<int>(ctx, "INT");
        // The comma keeps both assignments under the if, so accepted_int stays -1 unless a drop
        // succeeds.
        if (r.accepted) int_ok = true, accepted_int = r.payload;
        other_ok |= ui::drag_drop_target_accept<int>(ctx, "OTHER").accepted;
        wide_ok |= ui::drag_drop_target_accept<int64_t>(ctx, "INT").accepted;
        leaf(ctx, "color target", 100, 20);  // y 60..80
        color_ok |= ui::drag_drop_target_accept<Vec4>(ctx, "COLOR_RGBA").accepted;
        ui::box_end(ctx);
    }
};

}  // namespace

TEST(UiDragDrop, StartsAfterFourPointsAndDropsOnAcceptingTargets) {
    Drop_Scene s;
    Harness h([&](ui::UI_Context* ctx) { s.build(ctx); });
    h.frame();
    h.press_at(10, 10);
    h.move(13, 10);  // 3 points: not yet
    EXPECT_FALSE(h.ctx.drag.active);
    // Exactly 4 points from the press is enough to start the drag.
    h.move(14, 10);
    ASSERT_TRUE(h.ctx.drag.active);
    EXPECT_EQ(h.ctx.drag.source_id, h.id("source"));
    EXPECT_EQ(std::string_view(h.ctx.drag.type, (size_t)h.ctx.drag.type_len), "INT");
    EXPECT_NE(h.box("##DragDropBadgeOverlay"), nullptr);
    ui::Drag_Badge_Geometry g = ui::drag_badge_geometry(&h.ctx);
    EXPECT_EQ(g.label, "seven");
    // The badge sits 14 points to the right of the mouse, which is at x 14. The last two numbers
    // of its rect are width and height, not a corner.
    EXPECT_FLOAT_EQ(g.rect[0], 14 + 14);
    EXPECT_FLOAT_EQ(g.rect[3], 24);
    s.value = 9;  // the payload follows the source's current value
    h.move(20, 40);
    // The mouse at (20, 40) is within the integer target, which spans y 30 to 50.
    EXPECT_TRUE(s.target_flags & ui::Drop_Hover);
    EXPECT_TRUE(h.ctx.drag.over_target);
    EXPECT_FLOAT_EQ(h.ctx.drag.target_rect[1], 30);
    h.release();
    EXPECT_TRUE(s.int_ok);
    EXPECT_EQ(s.accepted_int, 9);
    EXPECT_FALSE(s.other_ok);  // another type
    EXPECT_FALSE(s.wide_ok);   // another size
    EXPECT_FALSE(h.ctx.drag.active);
}

// A release must end the drag and clear the target mark even if nobody takes the payload. The
// own-source case moves 10 points, enough to start a drag, so the refusal comes from the target
// being the source itself.
TEST(UiDragDrop, RefusedDropsClearThePayload) {
    struct Case {
        const char* name;
        float drop_x, drop_y;
        bool own_target;
    } cases[] = {
        {"colour target refuses an integer", 20, 70, false},
        {"own source refuses", 20, 10, true},
        {"empty space", 400, 400, false},
    };
    for (const Case& c : cases) {
        Drop_Scene s;
        s.own_target = c.own_target;
        Harness h([&](ui::UI_Context* ctx) { s.build(ctx); });
        h.frame();
        h.drag(10, 10, c.drop_x, c.drop_y, 4);
        EXPECT_FALSE(s.int_ok || s.color_ok || s.own_ok) << c.name;
        EXPECT_FALSE(h.ctx.drag.active) << c.name;
        EXPECT_FALSE(h.ctx.drag.over_target) << c.name;
    }
}

TEST(UiDragDrop, ColorBadgeGeometry) {
    struct Case {
        const char* preview;
        bool swatch;
        bool label;
    } cases[] = {{"", true, false}, {"Base Color", true, true}};
    for (const Case& c : cases) {
        Harness h([&](ui::UI_Context* ctx) {
            root_begin(ctx);
            leaf(ctx, "swatch", 40, 20);
            // This array lives only while the builder runs, yet the swatch colour is read after
            // the frame, so the test relies on the drag keeping the colour beyond it.
            const float rgba[4] = {1, 0.5f, 0.25f, 1};
            ui::drag_drop_source_begin(ctx, "COLOR_RGBA", rgba, sizeof rgba, c.preview);
            ui::box_end(ctx);
        });
        h.frame();
        h.press_at(10, 10);
        h.move(20, 10);
        ASSERT_TRUE(h.ctx.drag.active);
        ui::Drag_Badge_Geometry g = ui::drag_badge_geometry(&h.ctx);
        EXPECT_EQ(g.color_swatch, c.swatch);
        EXPECT_FLOAT_EQ(g.swatch_color[1], 0.5f);
        EXPECT_EQ(!g.label.empty(), c.label);
        // With an empty preview the badge is just 32 wide. Text starts 30 points in from the left
        // edge and pushes the width past 38.
        if (!c.label) EXPECT_FLOAT_EQ(g.rect[2], 32);
        if (c.label) EXPECT_GT(g.rect[2], 38);
        EXPECT_FLOAT_EQ(g.swatch_rect[0], g.rect[0] + 8);
        EXPECT_FLOAT_EQ(g.label_pos[0], g.rect[0] + 30);
    }
}

// ---------------------------------------------------------------------------
// Popups, modals and shielding

namespace {

// The rect holds two corners, x0, y0 and x1, y1. An entry whose rect is left at zeros counts as
// not placed yet.
ui::Popup_Entry placed_popup(uint64_t id, float x0, float y0, float x1, float y1) {
    ui::Popup_Entry e;
    e.id = id;
    e.rect[0] = x0, e.rect[1] = y0, e.rect[2] = x1, e.rect[3] = y1;
    return e;
}

// Writes the stack straight into the context and mirrors its top in current_popup, which must
// agree with the last level. It needs at least one entry, because it reads index n - 1, and no
// more than popup_stack can hold.
void open_popups(Harness& h, std::initializer_list<ui::Popup_Entry> entries) {
    int n = 0;
    for (const ui::Popup_Entry& e : entries) h.ctx.popup_stack[n++] = e;
    h.ctx.popup_stack_len = n;
    h.ctx.current_popup = h.ctx.popup_stack[n - 1];
}

}  // namespace

TEST(UiPopups, EscapeClosesTheModalAndOnePopupLevel) {
    bool open = true;
    Harness h([&](ui::UI_Context* ctx) {
        two_buttons(ctx);
        // Must be set in each frame while the modal is open, or the end of the frame closes it
        // before Escape is tested.
        if (open) ctx->modal_submitted = true;  // the modal procedure ran
    });
    h.ctx.modal_id = 99;
    h.ctx.modal_open_flag = &open;
    open_popups(h, {placed_popup(1, 0, 0, 10, 10), placed_popup(2, 0, 0, 10, 10)});
    h.frame();
    ASSERT_EQ(h.ctx.modal_id, 99u);
    // One Escape does two things: it clears the modal with its open flag, and it takes the popup
    // stack from 2 levels to 1. The next one removes the last level.
    h.key(ui::Key_Escape);
    EXPECT_FALSE(open);
    EXPECT_EQ(h.ctx.modal_id, 0u);
    EXPECT_EQ(h.popup_depth(), 1);
    EXPECT_EQ(h.ctx.current_popup.id, 1u);
    h.key(ui::Key_Escape);
    EXPECT_EQ(h.popup_depth(), 0);
    EXPECT_EQ(h.ctx.current_popup.id, 0u);
}

TEST(UiPopups, ModalThatIsNotDrawnClosesAtTheEndOfTheFrame) {
    bool open = true;
    // No builder is given, so nothing marks the modal as submitted. The frame's end then writes
    // false through the open flag, which is why the flag is declared before the harness and
    // outlives it.
    Harness h;
    h.ctx.modal_id = 5;
    h.ctx.modal_open_flag = &open;
    h.frame();
    EXPECT_FALSE(open);
    EXPECT_EQ(h.ctx.modal_id, 0u);
}

// A press at (250, 50) is inside level 1, which spans x 200 to 300, so levels 2 and 3 go and the
// depth is 1. A press that hits no placed level closes them all and is swallowed, so the button
// beneath does not see it.
TEST(UiPopups, PressesOutsidePlacedPopups) {
    struct Case {
        const char* name;
        std::vector<ui::Popup_Entry> stack;
        float x, y;
        int depth_after;
        bool consumed;  // the button under the press saw no press
    } cases[] = {
        {"outside every placed popup closes all", {placed_popup(1, 200, 0, 300, 100), placed_popup(2, 300, 0, 400, 100)},
         10, 10, 0, true},
        {"inside a lower level cuts the stack to it",
         {placed_popup(1, 200, 0, 300, 100), placed_popup(2, 300, 0, 400, 100), placed_popup(3, 400, 0, 500, 100)}, 250,
         50, 1, false},
        {"inside the top level keeps everything", {placed_popup(1, 200, 0, 300, 100), placed_popup(2, 300, 0, 400, 100)},
         350, 50, 2, false},
        {"unplaced levels are ignored", {ui::Popup_Entry{1, 0, {}, {}}, ui::Popup_Entry{2, 0, {}, {}}}, 10, 10, 2, false},
    };
    for (const Case& c : cases) {
        Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
        h.frame();
        int n = 0;
        for (const ui::Popup_Entry& e : c.stack) h.ctx.popup_stack[n++] = e;
        h.ctx.popup_stack_len = n;
        h.ctx.current_popup = h.ctx.popup_stack[n - 1];
        h.press_at(c.x, c.y);
        EXPECT_EQ(h.popup_depth(), c.depth_after) << c.name;
        if (c.depth_after == 0) EXPECT_EQ(h.ctx.current_popup.id, 0u) << c.name;
        if (c.depth_after > 0) EXPECT_EQ(h.ctx.current_popup.id, c.stack[c.depth_after - 1].id) << c.name;
        // Presses further right miss the buttons, so only those at small x can tell whether "A"
        // was reached.
        if (c.x < 100) EXPECT_EQ((h.signal("A") & P) == 0, c.consumed) << c.name;
    }
    // A single placed popup outside the stack closes on a press outside it,
    // and a press inside keeps it (and the focus rule leaves it alone).
    Harness h([](ui::UI_Context* ctx) { two_buttons(ctx); });
    h.frame();
    // Set without touching popup_stack, which stays empty, to test the popup that stands alone.
    h.ctx.current_popup = placed_popup(7, 200, 0, 300, 100);
    h.press_at(250, 50);
    EXPECT_EQ(h.ctx.current_popup.id, 7u);
    h.release();
    h.press_at(10, 10);
    EXPECT_EQ(h.ctx.current_popup.id, 0u);
    EXPECT_FALSE(h.signal("A") & P);
}

// A modal shields the whole base layer, even far from its own rect at x 300 to 400. A blocking
// overlay or a placed popup shields just its own area: both cover (0, 0) to (50, 20), so they hide
// "A" at (10, 10) and leave "B" at (10, 30) free.
TEST(UiShielding, ModalFloorBlockingLayersAndPopups) {
    enum Scene { Modal_Open, Hud_Blocks, Popup_Over };
    struct Case {
        const char* name;
        Scene scene;
        float x, y;
        bool base_hovered;
    } cases[] = {
        {"a modal shields the base layer", Modal_Open, 10, 10, false},
        {"a blocking overlay shields what is beneath it", Hud_Blocks, 10, 10, false},
        {"beside the blocking overlay the base hovers", Hud_Blocks, 10, 30, true},
        {"a placed popup shields the base", Popup_Over, 10, 10, false},
        {"beside the popup the base hovers", Popup_Over, 10, 30, true},
    };
    for (const Case& c : cases) {
        bool open = true;
        Harness h([&](ui::UI_Context* ctx) {
            two_buttons(ctx);
            if (c.scene == Modal_Open) {
                ctx->modal_submitted = true;
                // The layer applies to boxes begun until the matching pop, so the push, the box
                // and the pop have to stay nested in this order.
                ui::push_z_layer(ctx, ui::Z_Layer::Modal_Window);
                uint32_t m = ui::box_begin(ctx, "modal", ui::Floating | ui::Modal | ui::Clickable);
                ctx->boxes[m].fixed_pos[0] = 300;
                ctx->boxes[m].size[0] = px(100);
                ctx->boxes[m].size[1] = px(100);
                ui::signal_from_box(ctx, m);
                ui::box_end(ctx);
                ui::pop_z_layer(ctx);
            }
            if (c.scene == Hud_Blocks) {
                ui::push_z_layer(ctx, ui::Z_Layer::Viewport_HUD);
                uint32_t o = ui::box_begin(ctx, "hud", ui::Floating | ui::Blocks_Input);
                ctx->boxes[o].size[0] = px(50);
                ctx->boxes[o].size[1] = px(20);
                ui::box_end(ctx);
                ui::pop_z_layer(ctx);
            }
        });
        if (c.scene == Modal_Open) {
            h.ctx.modal_id = 1;
            h.ctx.modal_open_flag = &open;
        }
        if (c.scene == Popup_Over) h.ctx.current_popup = placed_popup(3, 0, 0, 50, 20);
        h.frame();
        h.move(c.x, c.y);
        // The buttons meet at y 20, so the mouse position decides which one to ask.
        bool hovered = h.signal(c.y < 20 ? "A" : "B") & H;
        EXPECT_EQ(hovered, c.base_hovered) << c.name;
        if (c.scene == Modal_Open) {
            EXPECT_EQ(h.ctx.modal_floor_layer, ui::Z_Layer::Modal_Window) << c.name;
            // The modal itself must still react; (350, 50) is its centre.
            h.move(350, 50);
            EXPECT_TRUE(h.signal("modal") & H) << c.name;
        }
    }
}

TEST(UiShielding, ModalBlocksTheWheelBelowIt) {
    bool open = true;
    Harness h([&](ui::UI_Context* ctx) {
        scrollers(ctx);
        ctx->modal_submitted = true;
        ui::push_z_layer(ctx, ui::Z_Layer::Modal_Window);
        uint32_t m = ui::box_begin(ctx, "modal", ui::Floating | ui::Modal);
        // Keeps the modal well away from the mouse, so the wheel is stopped by the layer and not
        // by a box lying on top. The same notch scrolls the inner area by 24 when no modal is
        // open.
        ctx->boxes[m].fixed_pos[0] = 500;
        ctx->boxes[m].size[0] = px(100);
        ctx->boxes[m].size[1] = px(100);
        ui::box_end(ctx);
        ui::pop_z_layer(ctx);
    });
    h.ctx.modal_id = 1;
    h.ctx.modal_open_flag = &open;
    h.frame();
    h.move(50, 150);
    h.wheel(0, -1);
    EXPECT_FLOAT_EQ(scroll_of(h, "inner", 1), 0);
}

// ---------------------------------------------------------------------------
// Sub-handles

TEST(UiSubHandles, PriorityBeatsDistanceAndTheDragKeepsItsHandle) {
    // The builder reads these handles in each frame, so a test swaps the list and the next move
    // resolves against the new one.
    std::vector<ui::Sub_Handle> handles;
    ui::UI_Signal last;
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        uint32_t b = leaf(ctx, "canvas", 100, 100);
        last = ui::signal_from_box(ctx, b);
        // Works on the signal just taken from the box and fills in its hot and active handle, so
        // it has to follow signal_from_box.
        ui::resolve_sub_handles(ctx, &last, handles.data(), (int)handles.size());
        ui::box_end(ctx);
    });
    // Positions are fractions of the box. On this 100 by 100 canvas 0.55 means 55 points, 5 away
    // from the mouse at 50.
    auto point = [](int id, float x, float y, int16_t priority) {
        ui::Sub_Handle s;
        s.id = id;
        s.a[0] = x, s.a[1] = y;
        s.priority = priority;
        s.cursor = ui::UI_Cursor_Kind::Move;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<ui::Sub_Handle> handles;
        int hot;
    } cases[] = {
        {"nearest wins at equal priority", {point(1, 0.5f, 0.5f, 0), point(2, 0.55f, 0.5f, 0)}, 1},
        {"priority beats distance", {point(1, 0.5f, 0.5f, 0), point(2, 0.55f, 0.5f, 1)}, 2},
        {"exact ties keep the first", {point(1, 0.5f, 0.5f, 0), point(2, 0.5f, 0.5f, 0)}, 1},
        {"outside every radius", {point(1, 0.9f, 0.9f, 0)}, -1},
    };
    for (const Case& c : cases) {
        // The mouse does not change between cases, so the handle list alone decides the result; -1
        // means no handle is hot.
        handles = c.handles;
        h.move(50, 50);
        EXPECT_EQ(last.hot_sub_handle, c.hot) << c.name;
    }
    // Segments and rectangles.
    ui::Sub_Handle seg;
    seg.id = 5;
    seg.kind = ui::Sub_Handle_Kind::Segment;
    // A line across the full width at y 55, which the mouse at (20, 50) misses by 5 points and
    // still picks.
    seg.a[0] = 0, seg.a[1] = 0.55f, seg.b[0] = 1, seg.b[1] = 0.55f;
    ui::Sub_Handle rect;
    rect.id = 6;
    rect.kind = ui::Sub_Handle_Kind::Rect;
    rect.a[0] = 0.8f, rect.a[1] = 0.8f, rect.b[0] = 0.9f, rect.b[1] = 0.9f;
    handles = {seg, rect};
    h.move(20, 50);
    EXPECT_EQ(last.hot_sub_handle, 5);
    // The rectangle ends at 90 on both axes, so this point is 4 points outside each edge and tests
    // the margin around it.
    h.move(94, 94);
    EXPECT_EQ(last.hot_sub_handle, 6);
    // Press on handle 1, then drag next to handle 2: the drag keeps handle 1.
    handles = {point(1, 0.5f, 0.5f, 0), point(2, 0.7f, 0.5f, 0)};
    h.move(50, 50);
    h.press();
    EXPECT_EQ(last.active_sub_handle, 1);
    EXPECT_EQ(h.ctx.active_sub_handle, 1);
    // The mouse is now exactly on handle 2, yet hot and active both stay at 1 for as long as the
    // button is held.
    h.move(70, 50);
    EXPECT_EQ(last.active_sub_handle, 1);
    EXPECT_EQ(last.hot_sub_handle, 1);
    EXPECT_EQ(h.ctx.cursor, ui::UI_Cursor_Kind::Move);
    h.release();
    // In the release frame the signal still names the handle, so a caller can tell what was let
    // go, while the context has already returned to -1.
    EXPECT_EQ(last.active_sub_handle, 1);
    EXPECT_EQ(h.ctx.active_sub_handle, -1);
}
