// Basic widgets and property rows through scripted frames.

#include <gtest/gtest.h>

#include <unordered_map>

#include "test_util.h"
#include "ui/widgets.h"

using namespace ui;
using namespace ui_test;

namespace {

// Labels carry two markers. Text after "##" is kept in the label but not drawn, and a label that
// starts with "###" draws nothing at all. Lookups through the harness use the full label, suffix
// included.
TEST(Widgets, DisplayTextAndThemeDefaults) {
    Harness h([](UI_Context* ctx) {
        root_begin(ctx, 4);
        label(ctx, "Word##suffix");
        label(ctx, "###hidden", px(40), px(10));
        ui::button(ctx, "Wide");
        // The explicit radius 0 must survive as a square corner. It is a real value here, unlike
        // the -1 given to the badge below, which asks for the theme's radius.
        ui::button(ctx, "Square", px(80), px(20), 0);
        // Alpha 0 means "not set" for the badge: the assertions below expect the theme's
        // background and text colours instead of transparent black.
        const float bg[4] = {0, 0, 0, 0};
        badge(ctx, "NEW", bg, bg, nullptr, -1);
        selectable(ctx, "Row", false);
        box_end(ctx);
    });
    h.frame();
    const UI_Theme& th = h.ctx.theme;
    EXPECT_EQ(h.box("Word##suffix")->text, "Word");
    const UI_Box* hidden = h.box("###hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden->text, "");
    EXPECT_EQ(h.rect("###hidden").w, 40);
    EXPECT_EQ(h.box("Wide")->size[0], th.button_width);
    EXPECT_EQ(h.box("Wide")->corner_radius[0], th.button_corner_radius);
    EXPECT_EQ(h.box("Square")->corner_radius[2], 0);
    const UI_Box* b = h.box("NEW");
    EXPECT_EQ(b->bg_color[0], th.badge_bg.r);
    EXPECT_EQ(b->text_color[3], th.badge_text.a);
    EXPECT_EQ(b->corner_radius[1], th.badge_corner_radius);
    EXPECT_FLOAT_EQ(h.rect("Row").h, th.selectable_height);
}

// Widgets open child boxes with their own label at their own call site; the
// children must still get ids of their own (ids are XORed with the parent's).
TEST(Widgets, EveryBoxOfAFullPanelHasItsOwnId) {
    bool on = true, modal = true, reset = false;
    int seg = 1, pick = 0;
    std::string name = "Name", path = "/tmp/a.exr";
    const std::string_view opts[2] = {"A", "B"};
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        row_begin(ctx, "bar", fill(), fit());
        // The menu's contents and its closing box_end belong inside the branch. A closed menu
        // opens no box, so an unconditional box_end would close the row instead.
        if (menu_begin(ctx, "File")) {
            menu_item(ctx, "Open");
            box_end(ctx);
        }
        box_end(ctx);
        if (collapsing_section_begin(ctx, "Section")) {
            property_row_begin(ctx, "Row", true, &reset, 0);
            checkbox(ctx, "Check", &on);
            property_row_end(ctx);
            input_text(ctx, "Name", &name, 32);
            input_text(ctx, "Path##p", &path, 32, {}, Ellipsis_Start);
            segmented_control(ctx, "Seg", opts, 2, &seg);
            selectable(ctx, "Pick me", true);
            dropdown(ctx, "Drop", opts, 2, &pick);
            collapsing_section_end(ctx);
        }
        // An open modal leaves two boxes open, hence two box_end calls here where the menu above
        // needs one.
        if (modal_begin(ctx, "Dialog", &modal, false)) {
            label(ctx, "Body");
            box_end(ctx);
            box_end(ctx);
        }
        box_end(ctx);
    });
    h.frame();
    // The menu item exists only while the menu is open, so the click and the extra frame bring its
    // boxes into the id check as well.
    h.click_label("File");
    h.frame();
    std::unordered_map<uint64_t, std::string_view> seen;
    for (const UI_Box& b : h.ctx.boxes) {
        // emplace does not overwrite an existing key, so on a clash `it` still refers to the first
        // box with that id and the message can name both labels.
        auto [it, fresh] = seen.emplace(b.id, b.label);
        EXPECT_TRUE(fresh) << b.label << " shares its id with " << it->second;
    }
}

TEST(Widgets, CheckboxTogglesFromSquareOrLabel) {
    bool on = false, plain = false;
    int toggles = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        if (checkbox(ctx, "Enable shadows", &on)) ++toggles;
        checkbox(ctx, "", &plain);
        box_end(ctx);
    });
    h.frame();
    // Both checkboxes contain a "###Box". The checks on `on` depend on the lookup returning the
    // one built first, so keep the labelled checkbox ahead of the plain one.
    Rect sq = h.rect("###Box"), lb = h.rect("###Label");
    h.click(sq.cx(), sq.cy());
    EXPECT_TRUE(on);
    h.click(lb.cx(), lb.cy());
    EXPECT_FALSE(on);
    EXPECT_EQ(toggles, 2);
    h.frame();
    // An unticked square loses its Draw_Text flag altogether; after the next click the square
    // carries the tick as its text.
    EXPECT_EQ(h.box("###Box")->flags & Draw_Text, 0u);
    h.click(sq.cx(), sq.cy());
    h.frame();
    EXPECT_EQ(h.box("###Box")->text, "\xE2\x9C\x93");
    // The label-less checkbox has a square and no label box.
    int labels = 0;
    for (const UI_Box& bx : h.ctx.boxes) labels += bx.label == "###Label";
    EXPECT_EQ(labels, 1);
}

// Only the outer corners of the whole strip are rounded. With three segments the first rounds its
// two left corners, the last its two right ones and the middle none; a single segment is both
// first and last, so it rounds all four.
TEST(Widgets, SegmentedControlCornersAndClicks) {
    struct Case {
        int count;
        std::vector<std::array<bool, 4>> round;  // per segment, corners tl tr br bl
    };
    const Case cases[] = {
        {1, {{true, true, true, true}}},
        {3, {{true, false, false, true}, {false, false, false, false}, {false, true, true, false}}},
    };
    const std::string_view opts[3] = {"Low", "Mid", "High"};
    for (const Case& c : cases) {
        int sel = 0, changes = 0;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            if (segmented_control(ctx, "Quality", opts, c.count, &sel, px(300))) ++changes;
            box_end(ctx);
        });
        h.frame();
        for (int i = 0; i < c.count; ++i) {
            const UI_Box* seg = &h.ctx.boxes[h.box_index(opts[i])];
            for (int k = 0; k < 4; ++k) EXPECT_EQ(seg->corner_radius[k] > 0, c.round[i][k]) << i << "," << k;
        }
        // Clicking the current option must not report a change, because callers take the return
        // value as "the value was edited".
        h.click_label(opts[0]);  // already selected
        EXPECT_EQ(changes, 0);
        if (c.count == 3) {
            h.click_label("High");
            EXPECT_EQ(sel, 2);
            EXPECT_EQ(changes, 1);
        }
    }
}

TEST(Widgets, CollapsingSectionStartsOpenAndRemembers) {
    bool body_built = false;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        // Cleared at the start of each build, so after a frame the flag tells whether that frame
        // built the body, not whether an earlier one did.
        body_built = false;
        if (collapsing_section_begin(ctx, "Lighting")) {
            body_built = true;
            label(ctx, "inside");
            collapsing_section_end(ctx);
        }
        box_end(ctx);
    });
    h.frame();
    EXPECT_TRUE(body_built);
    // The marker is a box labelled with its own glyph, and open and closed use different glyphs.
    // Looking up the label therefore also proves which state was drawn.
    EXPECT_EQ(h.box("\xE2\x96\xBC")->text, "\xE2\x96\xBC");
    h.click_label("Lighting");
    h.frames(3);
    EXPECT_FALSE(body_built);
    EXPECT_NE(h.box("\xE2\x96\xB6"), nullptr);
    h.click_label("Lighting");
    h.frame();
    EXPECT_TRUE(body_built);
}

// A container of three property rows; the second is modified with a reset.
struct Rows_Fixture {
    bool reset = false;
    float default_width = 0;
    // The build procedure captures `this` and reads the members anew on each frame, so a test may
    // change them between frames, but the fixture must not be copied or moved. `h` comes last so
    // that the members it reads are initialised before it.
    Harness h{[this](UI_Context* ctx) {
        column_begin(ctx, "panel", px(500), fill());
        for (int i = 0; i < 3; ++i) {
            static const char* names[3] = {"Exposure", "Gamma", "Tint"};
            property_row_begin(ctx, names[i], i == 1, i == 1 ? &reset : nullptr, default_width);
            ui_test::button(ctx, std::string("v") + names[i], 50, 18);
            property_row_end(ctx);
        }
        box_end(ctx);
    }};
    float label_w(const char* name) { return h.rect(std::string("###lbl_") + name).w; }
};

// With a default width of 0 the label column takes 38 percent of its row: a row 500 points wide
// would give 190. The reset button and the modified bar belong to the modified row, which is Gamma
// in this fixture.
TEST(PropertyRows, LabelColumnDefaultsToAShareOfTheRow) {
    Rows_Fixture f;
    f.h.frames(2);
    EXPECT_NEAR(f.label_w("Exposure"), 0.38f * f.h.rect("Exposure").w, 1.0f);
    EXPECT_NE(f.h.box("###reset_Gamma"), nullptr);
    EXPECT_EQ(f.h.box("###reset_Exposure"), nullptr);  // not modified
    EXPECT_EQ(f.h.box("###reset_Tint"), nullptr);
    EXPECT_NE(f.h.box("###mod_bar_Gamma"), nullptr);
}

// The rows of one container share a single stored column width. That is why the checks after a
// drag read rows other than the one whose grip was pulled.
TEST(PropertyRows, GripDragMovesEveryRowAndClamps) {
    Rows_Fixture f;
    f.h.frames(2);
    Rect g = f.h.rect("spine_grip###Exposure");
    // The first drag starts from 115 when nothing is stored.
    f.h.drag(g.cx(), g.cy() + 2, g.cx() + 30, g.cy() + 2, 3);
    f.h.frame();
    EXPECT_FLOAT_EQ(f.label_w("Exposure"), 145);
    EXPECT_FLOAT_EQ(f.label_w("Gamma"), 145);
    EXPECT_FLOAT_EQ(f.label_w("Tint"), 145);
    // The grip moved with the column, so its rectangle has to be read again before each drag; the
    // old position would miss it.
    g = f.h.rect("spine_grip###Tint");
    f.h.drag(g.cx(), g.cy() + 2, g.cx() + 400, g.cy() + 2, 4);
    f.h.frame();
    EXPECT_FLOAT_EQ(f.label_w("Gamma"), PROPERTY_LABEL_MAX);
    g = f.h.rect("spine_grip###Gamma");
    f.h.drag(g.cx(), g.cy() + 2, g.cx() - 400, g.cy() + 2, 4);
    f.h.frame();
    EXPECT_FLOAT_EQ(f.label_w("Exposure"), PROPERTY_LABEL_MIN);
}

// Labels are right-aligned: one wider than its column would lose its start at
// the column's left edge. A fixed column the user has not set grows to fit
// its widest label (up to the largest column); a label wider still, or one in
// a share-of-the-row column, keeps its start and ends in "…".
TEST(PropertyRows, LabelColumnFitsItsLabelsAndCutsOnlyAtTheEnd) {
    const std::string fits = "Transparent Shadow Steps", too_long = "A Label Far Too Long For Any Column Of This Panel";
    struct Case {
        // The middle case has no fixed width, so its column is a share of a 260-point panel: 0.38
        // * 260 is about 99 points, too narrow for the longer labels. The third case is modified,
        // which takes further room away from the text.
        float default_width, panel_width;
        bool modified;
    } cases[] = {{115, 600, false}, {0, 260, false}, {140, 600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.default_width);
        bool reset = false;
        Harness h([&](UI_Context* ctx) {
            column_begin(ctx, "panel", px(c.panel_width), fill());
            for (const std::string& name : {fits, too_long, std::string("Gain")}) {
                property_row_begin(ctx, name, c.modified, &reset, c.default_width);
                ui_test::button(ctx, "v" + name, 50, 18);
                property_row_end(ctx);
            }
            box_end(ctx);
        });
        h.frames(3);
        // Part of the cell is not available to the text: 10 points in a plain row and 24 in a
        // modified one. A label may be as wide as its cell less this amount.
        const float room = 10 + (c.modified ? 14 : 0);
        for (const std::string& name : {fits, too_long, std::string("Gain")}) {
            SCOPED_TRACE(name);
            const Rect cell = h.rect("###lbl_" + name);
            // The drawn text may have been cut, so it cannot be looked up by the full name. The
            // first four bytes are enough to tell the three names apart, and the value button does
            // not match because its text begins with "v".
            const UI_Box* text = nullptr;
            for (const UI_Box& b : h.ctx.boxes)
                if (!b.text.empty() && name.starts_with(std::string_view(b.text).substr(0, 4))) text = &b;
            ASSERT_NE(text, nullptr);
            const std::string shown(text->text);
            const float width = h.ctx.measure_text_proc(shown, h.ctx.font.size).width;
            EXPECT_LE(width, cell.w - room) << shown;
            EXPECT_GE(text->rect[0], cell.x) << shown;
            const bool whole = name == "Gain" || (name == fits && c.default_width > 0);
            if (whole) {
                EXPECT_EQ(shown, name);
                continue;
            }
            ASSERT_TRUE(shown.ends_with("\xE2\x80\xA6")) << shown;
            // The ellipsis is one character but three bytes in UTF-8, so three bytes come off.
            // What is left must be a real prefix of the name and at least 6 bytes long, which
            // rules out a label cut down to almost nothing.
            const std::string head = shown.substr(0, shown.size() - 3);
            EXPECT_GE(head.size(), 6u) << shown;
            EXPECT_TRUE(name.starts_with(head)) << shown;
        }
        // The overlong label pushes a fixed column to its maximum, and the short "Gain" row has to
        // follow because the column is shared.
        if (c.default_width > 0) EXPECT_FLOAT_EQ(h.rect("###lbl_Gain").w, PROPERTY_LABEL_MAX);
    }
}

TEST(PropertyRows, ResetButtonSetsTheFlagAndShowsItsTooltip) {
    Rows_Fixture f;
    f.h.frames(2);
    Rect r = f.h.rect("###reset_Gamma");
    f.h.move(r.cx(), r.cy());
    // The tooltip appears only after the pointer has rested on the button for a while, so the
    // hover is held for 25 frames before looking for it.
    f.h.frames(25);
    const UI_Box* tip = nullptr;
    for (const UI_Box& b : f.h.ctx.boxes)
        if (b.z_layer == Z_Layer::Tooltip) tip = &b;
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text, "Reset to Default");
    f.h.click(r.cx(), r.cy());
    EXPECT_TRUE(f.reset);
}

TEST(WidgetsDeathTest, BrokenPreconditionsStopWithTheirTexts) {
    // In this style the test program is started again for each death statement instead of carrying
    // on from a plain fork, which is the sounder choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool b = false;
    std::string s;
    EXPECT_DEATH(ui::button(nullptr, "x"), "\\[ui/button\\] UI Context is required\\.");
    EXPECT_DEATH(checkbox(nullptr, "x", &b), "\\[ui/checkbox\\] UI Context is required\\.");
    EXPECT_DEATH(property_row_begin(nullptr, "x", false, nullptr, 0), "\\[ui/property_row_begin\\] UI Context is required\\.");
    EXPECT_DEATH(input_text(nullptr, "x", &s, 8), "\\[ui/input_text\\] UI Context is required\\.");
    EXPECT_DEATH(set_tooltip(nullptr, "x"), "\\[ui/set_tooltip\\] UI Context is required\\.");
    auto run = [](Build_Proc build) {
        Harness h(std::move(build));
        // EXPECT_DEATH matches its pattern against what the dying process writes to stderr, so the
        // harness must let the message through. The patterns are regular expressions, hence the
        // escaped brackets and full stops.
        h.capture_output = false;
        h.frame();
    };
    EXPECT_DEATH(run([](UI_Context* ctx) { checkbox(ctx, "x", nullptr); }), "\\[ui/checkbox\\] Value pointer is required\\.");
    EXPECT_DEATH(run([](UI_Context* ctx) { input_text(ctx, "x", nullptr, 8); }),
                 "\\[ui/input_text\\] Text pointer is required\\.");
    EXPECT_DEATH(run([](UI_Context* ctx) { search_bar(ctx, "x", nullptr, 8); }),
                 "\\[ui/search_bar\\] Text pointer is required\\.");
    // Nil contexts are ignored where the popups say so.
    const float a[4] = {0, 0, 0, 0};
    // This call returns nothing to check; the test is that it comes back at all. The calls below
    // must report "not open", so a caller skips the body and its box_end.
    open_popup_id(nullptr, 5, a);
    EXPECT_FALSE(is_popup_open_id(nullptr, 5));
    EXPECT_FALSE(popup_begin(nullptr, "p", 5, {}, {}));
    EXPECT_FALSE(context_menu_begin(nullptr, "c"));
    EXPECT_FALSE(modal_begin(nullptr, "m", &b, false));
}

}  // namespace
