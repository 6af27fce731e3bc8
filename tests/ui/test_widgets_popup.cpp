// Popups, menus, dropdowns, modals and tooltips through scripted frames.

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"
#include "ui/widgets.h"

using namespace ui;
using namespace ui_test;

namespace {

// A menu bar with "File" (items, a disabled item and a submenu) and "Edit".
struct Menu_Fixture {
    // The counters and the harness share this object: the frame lambda captures `this`, so a
    // fixture has to stay where it was built. The counters are declared first so they are
    // initialised before the harness that uses them.
    int saved = 0, undone = 0, recent = 0;
    Harness h{[this](UI_Context* ctx) {
        root_begin(ctx);
        row_begin(ctx, "menubar", fill(), fit(), 1);
        if (menu_begin(ctx, "File")) {
            if (menu_item(ctx, "Save", "Cmd+S")) ++saved;
            // The fourth argument is the check mark, as for "Undo" below, and the fifth disables
            // the item. Its result is dropped because a disabled item has nothing to report.
            menu_item(ctx, "Print", {}, false, true);
            if (menu_begin(ctx, "Open Recent")) {
                if (menu_item(ctx, "scene.usda")) ++recent;
                // A begin call leaves a box open only when it returns true, so each box_end sits
                // inside its own `if`; the bar's and root's box_end calls run every frame.
                box_end(ctx);
            }
            box_end(ctx);
        }
        if (menu_begin(ctx, "Edit")) {
            if (menu_item(ctx, "Undo", "Cmd+Z", true)) ++undone;
            box_end(ctx);
        }
        box_end(ctx);
        ui_test::button(ctx, "canvas", 400, 300);
        box_end(ctx);
    }};
};

TEST(Menus, OpenSlideSubmenuAndPick) {
    Menu_Fixture f;
    f.h.frame();
    f.h.click_label("File");
    f.h.frame();
    ASSERT_EQ(f.h.popup_depth(), 1);
    EXPECT_NE(f.h.box("Save"), nullptr);
    // No item of "File" is checked, so no check mark box may exist while that menu is open. The
    // same lookup succeeds below once "Edit" has replaced it.
    EXPECT_EQ(f.h.box("\xE2\x9C\x93###Check"), nullptr);
    // Sliding to "Edit" swaps the menus without a click.
    Rect edit = f.h.rect("Edit");
    f.h.move(edit.cx(), edit.cy());
    f.h.frames(2);
    EXPECT_EQ(f.h.popup_depth(), 1);
    EXPECT_EQ(f.h.box("Save"), nullptr);
    EXPECT_NE(f.h.box("\xE2\x9C\x93###Check"), nullptr);  // "Undo" is checked
    Rect file = f.h.rect("File");
    f.h.move(file.cx(), file.cy());
    f.h.frames(2);
    ASSERT_NE(f.h.box("Save"), nullptr);
    // A submenu pushes a level; hovering an item of the parent menu closes it.
    f.h.click_label("Open Recent");
    f.h.frame();
    EXPECT_EQ(f.h.popup_depth(), 2);
    // The parent menu is still built under the submenu, so "Save" has a rect to aim at while the
    // depth is 2.
    Rect save = f.h.rect("Save");
    f.h.move(save.cx(), save.cy());
    f.h.frames(2);
    EXPECT_EQ(f.h.popup_depth(), 1);
    // The disabled item does nothing; an enabled one closes every popup.
    f.h.click_label("Print");
    EXPECT_EQ(f.h.popup_depth(), 1);
    f.h.click_label("Save");
    EXPECT_EQ(f.saved, 1);
    EXPECT_EQ(f.h.popup_depth(), 0);
    // The id of the open menu is kept apart from the popup stack, so both have to be reset when a
    // pick closes everything.
    EXPECT_EQ(f.h.ctx.open_menu_id, 0u);
}

TEST(Menus, PressOutsideClosesEverythingAndIsConsumed) {
    Menu_Fixture f;
    f.h.frame();
    f.h.click_label("File");
    f.h.frame();
    Rect c = f.h.rect("canvas");
    // The point lies 10 units inside the canvas's lower right corner, far from the menu but still
    // over the canvas. Without the consuming rule this press would have clicked the canvas.
    f.h.click(c.x + c.w - 10, c.y + c.h - 10);
    EXPECT_EQ(f.h.popup_depth(), 0);
    EXPECT_FALSE(f.h.signal("canvas") & Clicked);
    // A click on the open entry closes its menu.
    f.h.click_label("File");
    f.h.frame();
    f.h.click_label("File");
    f.h.frame();
    EXPECT_EQ(f.h.popup_depth(), 0);
}

TEST(Popups, StackPushReanchorAndCap) {
    int depth_requested = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        // Popup 1 is requested on a single frame; the levels above it are requested from inside
        // their parents.
        if (ctx->frame_index == 2) {
            const float a[4] = {10, 10, 0, 0};
            open_popup_id(ctx, 1, a);
        }
        // Nest popups 1..N; inside each, open the next one when asked.
        std::function<void(int)> nest = [&](int level) {
            char name[32];
            snprintf(name, sizeof name, "##pop%d", level);
            if (!popup_begin(ctx, name, (uint64_t)level, px(100), px(40))) return;
            // The open check matters because opening a level again closes its children, as the end
            // of this test shows. Without it, level 1 would ask for level 2 on every frame and the
            // stack could not grow past it.
            if (level < depth_requested && !is_popup_open_id(ctx, (uint64_t)level + 1)) {
                const float a[4] = {10.0f + level * 5, 10, 0, 0};
                open_popup_id(ctx, (uint64_t)level + 1, a);
            }
            // The recursion ends at the first level that is not open, where popup_begin returns
            // false and the lambda leaves before reaching box_end.
            nest(level + 1);
            box_end(ctx);
        };
        nest(1);
        box_end(ctx);
    });
    depth_requested = 9;
    // Even if each level needs a frame of its own after frame index 2, twelve frames are enough to
    // reach the request for level 9.
    h.frames(12);
    EXPECT_EQ(h.popup_depth(), UI_POPUP_STACK_CAP);  // the ninth request is ignored
    EXPECT_EQ(h.ctx.current_popup.id, (uint64_t)UI_POPUP_STACK_CAP);
    EXPECT_EQ(h.box("##pop9"), nullptr);
    // Layers count from zero while the popups here count from one, so popup 4 draws on
    // Popup_Level_3 and popup 2 on Popup_Level_1.
    EXPECT_EQ(h.box("##pop4")->z_layer, Z_Layer::Popup_Level_3);
    EXPECT_EQ(h.box("##pop2")->z_layer, Z_Layer::Popup_Level_1);
    // Re-opening level 3 re-anchors it and closes its children.
    depth_requested = 0;
    const float a[4] = {50, 60, 0, 0};
    open_popup_id(&h.ctx, 3, a);
    // No frame runs between the call and these checks, so open_popup_id itself has to cut the
    // stack from 8 to 3. The entry for level 3 is at index 2.
    EXPECT_EQ(h.popup_depth(), 3);
    EXPECT_EQ(h.popup(2).anchor_rect[0], 50);
    EXPECT_EQ(h.ctx.current_popup.id, 3u);
}

TEST(ContextMenus, RightClickOpensButNotAfterADragOrOverAHotChild) {
    int opened_frames = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        column_begin(ctx, "panel", px(400), px(300));
        ui_test::button(ctx, "child", 80, 20);
        if (context_menu_begin(ctx, "panel menu")) {
            ++opened_frames;
            menu_item(ctx, "Delete");
            box_end(ctx);
        }
        box_end(ctx);
        box_end(ctx);
    });
    h.frame();
    Rect p = h.rect("panel");
    // Press and release are 30 units apart but both over the panel, so only the movement can keep
    // the menu from opening.
    h.drag(p.x + 200, p.y + 200, p.x + 230, p.y + 200, 3, Button::Right);
    h.frame();
    EXPECT_EQ(h.popup_depth(), 0);
    Rect c = h.rect("child");
    // The button under the pointer takes the hover, so the surrounding panel must not treat this
    // as a right click of its own.
    h.click(c.cx(), c.cy(), Button::Right);
    h.frame();
    EXPECT_EQ(h.popup_depth(), 0);
    h.click(p.x + 200, p.y + 200, Button::Right);
    h.frame();
    EXPECT_EQ(h.popup_depth(), 1);
    EXPECT_GT(opened_frames, 0);
    EXPECT_NE(h.box("Delete"), nullptr);
}

// The position in this table is the value a dropdown stores in `sel`, so reordering it changes the
// expected index 7 for "S-Log3". Tests pass a smaller count to use only the first entries.
static const std::string_view ITEMS[12] = {"Linear", "sRGB",   "ACEScg", "Rec.2020", "Display P3", "Raw",
                                           "Log C",  "S-Log3", "V-Log",  "Filmic",   "AgX",        "Neutral"};

TEST(Dropdown, SearchFieldShownFromSixItemsOrWhenAsked) {
    struct Case {
        int count;
        bool search;
        bool want_search;
    };
    // Counts 5 and 6 sit on either side of the threshold: five items get a search field only on
    // request, six get one unasked.
    for (const Case& c : {Case{5, false, false}, Case{5, true, true}, Case{6, false, true}}) {
        int sel = 0;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            dropdown(ctx, "Space", ITEMS, c.count, &sel, px(200), c.search);
            box_end(ctx);
        });
        h.frame();
        h.click_label("Space");
        h.frame();
        EXPECT_EQ(h.popup_depth(), 1);
        // The search field is recognised by the "InputField" box of the text input; the printed
        // count tells which case failed.
        EXPECT_EQ(h.box("InputField") != nullptr, c.want_search) << c.count;
    }
}

TEST(Dropdown, SearchFiltersListCapsAtEightRowsAndPicks) {
    int sel = -1, changes = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        if (dropdown(ctx, "Space", ITEMS, 12, &sel, px(200), false)) ++changes;
        box_end(ctx);
    });
    h.frame();
    EXPECT_EQ(h.box("###Current")->text, "");  // index -1 shows an empty field
    h.click_label("Space");
    h.frame();
    const float row = h.ctx.theme.selectable_height;
    char scroll_label[64];
    // The scroll box's label contains the dropdown's id in upper-case hex, so the test must format
    // it the same way. It needs at most 13 + 16 characters and a terminator, well within 64.
    snprintf(scroll_label, sizeof scroll_label, "##DropScroll_%llX", (unsigned long long)h.id("Space"));
    // Eight rows with 7 gaps of 2, plus a fixed 4. Without the cap, twelve items would give 11 * 2
    // + 12 * row + 4.
    EXPECT_FLOAT_EQ(h.rect(scroll_label).h, 7 * 2 + 8 * row + 4);
    EXPECT_GT(h.box(scroll_label)->max_scroll[1], 0);  // 12 items in 8 rows scroll
    Rect list = h.rect(scroll_label);
    h.move(list.cx(), list.cy());
    h.wheel(0, -200);
    h.frame();
    // After scrolling, the last of the twelve items must lie wholly inside the visible list.
    Rect last = h.rect("Neutral");
    EXPECT_LE(last.y + last.h, list.y + list.h);
    EXPECT_GT(last.y, list.y);
    // Typing a search filters case-insensitively; no match shows the note.
    Rect field = h.rect("InputField");
    h.click(field.cx(), field.cy());
    h.type("LOG");
    h.frame();
    EXPECT_NE(h.box("Log C"), nullptr);
    EXPECT_NE(h.box("V-Log"), nullptr);
    EXPECT_EQ(h.box("Linear"), nullptr);
    // The search text becomes "LOGzz", which matches nothing; the two backspaces below bring back
    // "LOG" and with it the row for "S-Log3".
    h.type("zz");
    h.frame();
    EXPECT_NE(h.box("No matching items"), nullptr);
    h.key(Key_Backspace);
    h.key(Key_Backspace);
    h.frame();
    h.click_label("S-Log3");
    h.frame();
    // The result is an index into the full table, not the filtered list, where "S-Log3" would be
    // at 1.
    EXPECT_EQ(sel, 7);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(h.popup_depth(), 0);
    EXPECT_EQ(h.box("###Current")->text, "S-Log3");
}

// Where popups land near the display edges (display 800 x 600).
TEST(Popups, PlacementNearTheEdges) {
    struct Case {
        const char* name;
        float x, y;    // where the widget sits
        bool context;  // a context menu (opened at the mouse) rather than a dropdown
    };
    const Case cases[] = {
        {"dropdown near the bottom opens above", 100, 580, false},
        {"dropdown near the right edge aligns right edges", 690, 100, false},
        {"context menu near the right edge is pushed left", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sel = 0;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            if (c.context) {
                if (context_menu_begin(ctx, "ctx")) {
                    menu_item(ctx, "Rename");
                    box_end(ctx);
                }
            } else {
                const float off[2] = {c.x, c.y};
                // The holder is 100 x 20 at the given offset. At y 580 it ends on the display's
                // bottom edge at 600, leaving no room below. At x 690 a list 120 wide would reach
                // 810, so it has to end at 790 with the field instead.
                pinned_overlay_begin(ctx, "holder", Overlay_Anchor::Top_Left, px(100), px(20), Floating, off, 0, 0, 0, 0);
                dropdown(ctx, "Pick", ITEMS, 3, &sel, px(100));  // the list is 120 wide
                box_end(ctx);
            }
            box_end(ctx);
        });
        h.frame();
        if (c.context) {
            h.click(790, 300, Button::Right);
        } else {
            h.click_label("Pick");
        }
        h.frames(2);
        ASSERT_EQ(h.popup_depth(), 1);
        const float* pr = h.popup(0).rect;  // x0, y0, x1, y1
        EXPECT_LE(pr[2], 800);
        if (c.context) {
            // Opened at x 790, the menu would cross the edge, so it is moved only as far as needed
            // to end exactly at 800.
            EXPECT_FLOAT_EQ(pr[2], 800);
        } else {
            Rect field = h.rect("Pick");
            // Only the first dropdown case lies this low, so the vertical flip is checked there
            // and the horizontal alignment in the other.
            if (c.y > 500)
                EXPECT_FLOAT_EQ(pr[3], field.y);  // bottom edge on the field's top
            else
                EXPECT_FLOAT_EQ(pr[2], field.x + field.w);
            EXPECT_FLOAT_EQ(pr[2] - pr[0], 120);
        }
    }
}

// A modal over a button; `draw` turns the modal_begin call off.
struct Modal_Fixture {
    // `backdrop` decides whether a click outside the dialog closes it; such a click is kept from
    // the button in either case.
    bool open = true, draw = true, backdrop = true;
    int content_frames = 0, behind = 0;
    Harness h{[this](UI_Context* ctx) {
        root_begin(ctx);
        if (ui_test::button(ctx, "behind", 100, 30).flags & Clicked) ++behind;
        if (draw && modal_begin(ctx, "Export##dlg", &open, backdrop, common::Src_Loc::current(), 300, 200)) {
            ++content_frames;
            label(ctx, "Settings");
            // modal_begin leaves two boxes open when it returns true, so two box_end calls are
            // needed here.
            box_end(ctx);
            box_end(ctx);
        }
        box_end(ctx);
    }};
};

TEST(Modals, ClosedByCrossEscapeBackdropAndAMissingFrame) {
    {
        Modal_Fixture f;
        f.h.frames(2);
        EXPECT_NE(f.h.ctx.modal_id, 0u);
        int before = f.content_frames;
        f.h.click_label("\xC3\x97##ModalClose");
        EXPECT_FALSE(f.open);
        EXPECT_EQ(f.content_frames, before + 3);  // the closing frame still returned true
        EXPECT_EQ(f.h.ctx.modal_id, 0u);
    }
    {
        Modal_Fixture f;
        f.h.frames(2);
        f.h.key(Key_Escape);
        EXPECT_FALSE(f.open);
        EXPECT_EQ(f.h.ctx.modal_id, 0u);
    }
    {
        Modal_Fixture f;
        f.h.frames(2);
        Rect b = f.h.rect("behind");
        f.h.click(b.cx(), b.cy());  // on the scrim: closes, never reaches the button
        EXPECT_FALSE(f.open);
        EXPECT_EQ(f.behind, 0);
    }
    {
        Modal_Fixture f;
        f.backdrop = false;
        f.h.frames(2);
        Rect b = f.h.rect("behind");
        f.h.click(b.cx(), b.cy());
        EXPECT_TRUE(f.open);
        EXPECT_EQ(f.behind, 0);
        f.draw = false;  // a frame without modal_begin closes it
        f.h.frame();
        // Nothing was clicked: the flag is cleared through the pointer the context kept from the
        // last modal_begin. That pointer must then be dropped, or it could outlive the caller's
        // bool.
        EXPECT_FALSE(f.open);
        EXPECT_EQ(f.h.ctx.modal_id, 0u);
        EXPECT_EQ(f.h.ctx.modal_open_flag, nullptr);
    }
}

TEST(Tooltips, ShownAfterFourTenthsOfASecondAndGoneWhenHoverEnds) {
    Harness h([](UI_Context* ctx) {
        root_begin(ctx, 20);
        ui::button(ctx, "Render");
        tooltip(ctx, "Start a render");
        ui::button(ctx, "Other");
        box_end(ctx);
    });
    h.move(700, 500);  // start away from the button
    Rect r = h.rect("Render");
    auto tip_shown = [&] {
        // Both the layer and the text are compared, so neither a button nor another tooltip can
        // pass for this one.
        for (const UI_Box& b : h.ctx.boxes)
            if (b.z_layer == Z_Layer::Tooltip && b.text == "Start a render") return true;
        return false;
    };
    h.move(r.cx(), r.cy());
    int frames = 1;
    // The limit of 60 frames makes a tooltip that does not appear fail the check below instead of
    // looping forever.
    while (!tip_shown() && frames < 60) {
        h.frame();
        ++frames;
    }
    EXPECT_EQ(frames, 24);  // 0.4 s at 60 Hz, counting the frame the pointer arrived in
    Rect o = h.rect("Other");
    h.move(o.cx(), o.cy());
    // No further frame is run, so the tooltip has to vanish in the frame that sees the pointer
    // leave.
    EXPECT_FALSE(tip_shown());
}

TEST(Tooltips, SetTooltipShowsAtOnceAtTheMouse) {
    Harness h([](UI_Context* ctx) {
        root_begin(ctx);
        set_tooltip(ctx, "now");
        box_end(ctx);
    });
    h.move(100, 100);
    h.frame();
    Rect t = h.rect("##SetTooltip_now");
    // The tooltip is offset from the mouse at (100, 100) by 12 to the right and 16 down.
    EXPECT_EQ(t.x, 112);
    EXPECT_EQ(t.y, 116);
}

}  // namespace
