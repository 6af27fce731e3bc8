// Numeric widgets and their expression language through scripted frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "test_util.h"
#include "ui/widgets_numeric.h"
#include "ui/ui_internal.h"

using namespace ui;
using namespace ui_test;

namespace {

// Marks table rows whose text must be rejected. It lies far from all the real results, so no valid
// row can be mistaken for one.
constexpr float UNCHANGED = -12345.0f;

// Types `text` into a fresh field holding `start` and commits it with Enter;
// returns the value afterwards.
float commit_typed(std::string_view text, float start, bool is_int = false, float min = 0, float max = 0) {
    // The build callback holds a reference to v and writes the committed number into it, so v is
    // declared before the harness and outlives it.
    float v = start;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        if (is_int)
            drag_int(ctx, "Val", &v, "%d", px(200), 0.1f, min, max);
        else
            drag_float(ctx, "Val", &v, "%.3f", px(200), 0.01f, min, max);
        box_end(ctx);
    });
    // The field must have been laid out before its position can be read. The frame after the click
    // lets the text edit replace the drag field, so that the typed characters reach it.
    h.frame();
    const Rect r = h.rect("Val");
    h.click(r.cx(), r.cy());  // a plain click starts typing
    h.frame();
    h.type(text);
    h.key(Key_Enter);
    h.frame();
    return v;
}

TEST(NumericExpr, TableTypedAndCommitted) {
    // Rules behind the less obvious rows: unary minus binds tighter than ^, so -2^2 is 4. Powers
    // group from the right, so 2^3^2 is 2^9 = 512. A space makes "3 e" three times e, while "3e"
    // is an exponent without digits and fails. Results that are not finite fail as well: 1/0,
    // sqrt(-1) and 1e40, which overflows a float. "%" may follow a bracket but not a function
    // call.
    const struct {
        const char* text;
        float expect;  // UNCHANGED: the parse fails and the value stays
    } cases[] = {
        {"2pi", 6.2831855f},  {"90°", 90},        {"50%", 0.5f},     {"3 e", 3 * 2.7182817f}, {"3e", UNCHANGED},
        {"2 px", 2},          {"sqrt(-1)", UNCHANGED}, {"-2^2", 4},   {"2^3^2", 512},          {"1/0", UNCHANGED},
        {"sin (0)", 0},       {"(", UNCHANGED},  {"1+", UNCHANGED}, {"e5", UNCHANGED},       {"..5", UNCHANGED},
        {"1e+", UNCHANGED},   {"  (1+2)*3 ", 9}, {"tau/2", 3.1415927f}, {"deg(pi)", 180},    {"(3)%", 0.03f}, {"abs(-3)%", UNCHANGED},
        {"2 ^ -1", 0.5f},     {"+-+4", -4},      {"foo(1)", UNCHANGED}, {"1 2", UNCHANGED},  {"5.", 5},
        {".5", 0.5f},         {"1e3", 1000},     {"1E-2", 0.01f},   {"PI", 3.1415927f},      {"1e40", UNCHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Math_Result r = evaluate_expression(c.text);
        if (c.expect == UNCHANGED) {
            EXPECT_FALSE(r.ok);
            // A rejected text must leave the field's starting value of 7 as it was, so a parse
            // failure may not write a 0.
            EXPECT_FLOAT_EQ(commit_typed(c.text, 7), 7);
        } else {
            ASSERT_TRUE(r.ok);
            // The tolerance is relative for results above 1 and absolute below that: 512 may be
            // off by about 0.005, while 0.03 may be off by 1e-5.
            EXPECT_NEAR(r.value, c.expect, 1e-5f * std::max(1.0f, std::fabs(c.expect)));
            EXPECT_NEAR(commit_typed(c.text, 7), c.expect, 1e-5f * std::max(1.0f, std::fabs(c.expect)));
        }
    }
}

TEST(NumericExpr, LiteralsAgreeWithStrtof) {
    // The fixed seed gives the same literals on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    auto digits = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (char)('0' + rng() % 10);
        return s;
    };
    for (int i = 0; i < 4000; ++i) {
        std::string lit;
        const int form = (int)(rng() % 4);
        if (form == 0) lit = digits(1 + (int)(rng() % 9));
        // The second call may ask for 0 digits, which gives forms such as "12." that have to be
        // accepted.
        if (form == 1) lit = digits(1 + (int)(rng() % 6)) + "." + digits((int)(rng() % 8));
        if (form == 2) lit = "." + digits(1 + (int)(rng() % 8));
        if (form == 3) lit = digits(1 + (int)(rng() % 3)) + "." + digits((int)(rng() % 4));
        // About a third of the literals get an exponent of up to 29. The longest integer form has
        // 9 digits, so values stay below 1e9 * 1e29 = 1e38, under the float limit of about 3.4e38,
        // and each literal must parse.
        if (rng() % 3 == 0) {
            lit += (rng() % 2) ? "e" : "E";
            const int sign = (int)(rng() % 3);
            if (sign == 1) lit += "+";
            if (sign == 2) lit += "-";
            lit += std::to_string(rng() % 30);
        }
        SCOPED_TRACE(lit);
        const Math_Result r = evaluate_expression(lit);
        ASSERT_TRUE(r.ok);
        // Compared without tolerance: the parser has to round exactly as strtof does, down to the
        // last bit.
        EXPECT_EQ(r.value, std::strtof(lit.c_str(), nullptr));
    }
}

TEST(NumericExpr, DeepNestingFailsWithoutRecursingForever) {
    // Open brackets, signs and right-grouping powers are three separate ways to nest, and each has
    // to reach a depth limit before the stack runs out. The last check keeps that limit from being
    // too strict: 50 brackets must still work.
    std::string deep(100000, '(');
    EXPECT_FALSE(evaluate_expression(deep).ok);
    std::string minus(100000, '-');
    EXPECT_FALSE(evaluate_expression(minus + "1").ok);
    std::string pow;
    for (int i = 0; i < 50000; ++i) pow += "1^";
    EXPECT_FALSE(evaluate_expression(pow + "1").ok);
    EXPECT_TRUE(evaluate_expression(std::string(50, '(') + "2" + std::string(50, ')')).ok);
}

TEST(NumericEdit, CompoundAssignmentRoundingAndClamping) {
    // A percentage after an operator is a share of the current value: 8 - 50% is 4. On a value of
    // 0 that share would be nothing, so 10% counts as a plain 0.1. Integer fields round halves
    // away from zero, 2.5 to 3 and -2.5 to -3. The range applies only when min < max, so 5..5 and
    // 9..1 leave 150 alone. An operator without an operand, a division by 0 and blank text keep
    // the start value.
    const struct {
        const char* text;
        float start;
        bool is_int;
        float min, max, expect;
    } cases[] = {
        {"+= 2", 8, false, 0, 0, 10},    {"-= 50%", 8, false, 0, 0, 4}, {"*= 3", 8, false, 0, 0, 24},
        {"/= 0", 8, false, 0, 0, 8},     {"+= 10%", 0, false, 0, 0, 0.1f}, {"2.5", 0, true, 0, 0, 3},
        {"-2.5", 0, true, 0, 0, -3},     {"150", 0, false, 0, 100, 100}, {"150", 0, false, 5, 5, 150},
        {"150", 0, false, 9, 1, 150},    {"-=", 8, false, 0, 0, 8},     {"   ", 8, false, 0, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_NEAR(commit_typed(c.text, c.start, c.is_int, c.min, c.max), c.expect, 1e-5f);
    }
}

TEST(NumericEdit, EscapeCancelsAndIntegerFormatGetsAnInteger) {
    float v = 8;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        // The value is a float but the format says %d, so it has to be converted to an integer
        // before it is formatted; passing the float through would be undefined.
        drag_int(ctx, "Count", &v, "%d items", px(200));
        box_end(ctx);
    });
    h.frame();
    EXPECT_EQ(h.box("Count")->text, "Count: 8 items");
    const Rect r = h.rect("Count");
    h.click(r.cx(), r.cy());
    h.frame();
    // Escape has to discard the 99 and also end typing, so that the drag field is shown again.
    h.type("99");
    h.key(Key_Escape);
    h.frame();
    EXPECT_EQ(v, 8);
    EXPECT_NE(h.box("Count"), nullptr);  // back to the drag field
}

// A click starts typing from the value as displayed; leaving the field (a
// click elsewhere, Enter) without typing must keep the value, not its
// rounded display. What is typed is committed.
TEST(NumericEdit, OnlyTypedTextIsCommitted) {
    // With "%.3f" the start value 0.12345 is shown as 0.123 and 1e-5 as 0.000. Committing the
    // untouched text would lose digits in the first case and wipe out the value in the second.
    struct Case {
        const char* name;
        float start;
        bool is_int;
        const char* typed;  // nullptr: nothing typed
        bool leave_with_enter;
        float expect;
    } cases[] = {
        {"hidden digits, click away", 0.12345f, false, nullptr, false, 0.12345f},
        {"hidden digits, Enter", 0.12345f, false, nullptr, true, 0.12345f},
        {"tiny value, click away", 1e-5f, false, nullptr, false, 1e-5f},
        {"integer field, Enter", 7.0f, true, nullptr, true, 7.0f},
        {"typed text", 0.12345f, false, "0.5", true, 0.5f},
        {"typed text, click away", 1e-5f, false, "2", false, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float v = c.start;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx, 4);
            if (c.is_int)
                drag_int(ctx, "Val", &v, "%d", px(200));
            else
                drag_float(ctx, "Val", &v, "%.3f", px(200));
            box_end(ctx);
        });
        h.frame();
        const Rect r = h.rect("Val");
        h.click(r.cx(), r.cy());
        h.frame();
        // The drag field disappears while the text edit stands in for it. Without this check, a
        // click that failed to start typing would pass the rows where nothing is typed.
        ASSERT_EQ(h.box("Val"), nullptr) << "typing started";
        if (c.typed) h.type(c.typed);
        if (c.leave_with_enter)
            h.key(Key_Enter);
        else
            h.click(r.x + r.w + 300, r.cy() + 200);
        h.frames(2);
        // An exact comparison: a value nobody typed over must come back with the same bits.
        EXPECT_EQ(v, c.expect);
        EXPECT_NE(h.box("Val"), nullptr) << "back to the drag field";
    }
}

// An integer field shows NaN as 0 (a NaN converted to an integer is
// undefined), like other values it cannot show.
TEST(NumericEdit, IntegerFieldHoldingNaNShowsZero) {
    float v = std::nanf("");
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        drag_int(ctx, "Count", &v, "%d", px(200));
        box_end(ctx);
    });
    h.frame();
    EXPECT_EQ(h.box("Count")->text, "Count: 0");
    // A NaN can carry a sign bit, which must not turn into a minus sign or change the result.
    EXPECT_EQ(_format_numeric_value(&h.ctx, "%d", true, -std::nanf("")), "0");
}

struct Drag_Case {
    const char* name;
    // A snap of 0 means no fixed step, and bounds count only when min < max, so the rows with 0, 0
    // are unbounded.
    float speed, snap, min, max;
    uint32_t flags;
    uint8_t mods;
    float start, dx, expect;
};

TEST(NumericDrag, StepsSnapsWrapsAndClicks) {
    // Value = start + dx * speed, then the rules. Plain: 1 + 10 * 0.5 = 6. Shift with Alt scales
    // the speed by 1/1000. Control: 14 * 0.1 = 1.4 goes to the nearest multiple of 1. Wrap: 350 +
    // 20 = 370 becomes 10. Clamp: 45 becomes 10. Snap 5: 12 goes to 10.
    const Drag_Case cases[] = {
        {"shift+alt", 0.01f, 0, 0, 0, 0, Mod_Shift | Mod_Alt, 0, 1, 0.00001f},
        {"plain", 0.5f, 0, 0, 0, 0, 0, 1, 10, 6},
        {"ctrl snaps to 10 x speed", 0.1f, 0, 0, 0, 0, Mod_Control, 0, 14, 1},
        {"wrap", 1, 0, 0, 360, Drag_Wrap, 0, 350, 20, 10},
        {"clamp", 1, 0, 0, 10, 0, 0, 5, 40, 10},
        {"no bound when min >= max", 1, 0, 10, 10, 0, 0, 5, 40, 45},
        {"snap step", 1, 5, 0, 0, 0, 0, 0, 12, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float v = c.start;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx, 4);
            drag_float(ctx, "D", &v, "%.1f", px(300), c.speed, c.min, c.max, c.snap, std::nullopt, c.flags);
            box_end(ctx);
        });
        h.frame();
        const Rect r = h.rect("D");
        h.press_at(r.x + 100, r.cy());
        h.set_modifiers(c.mods);  // after the press: Control+press starts typing
        h.move(r.x + 100 + c.dx, r.cy());
        EXPECT_NEAR(v, c.expect, 1e-6f + std::fabs(c.expect) * 1e-5f);
        h.release();
        h.set_modifiers(0);
        h.frame();
        // The text is built from the value, so one frame after the drag it must show the wrapped
        // 10 and not 370.
        if (c.flags & Drag_Wrap) EXPECT_EQ(h.box("D")->text, "D: 10.0");
    }
}

TEST(NumericDrag, ClickUnderThreePointsTypesAndLongerDragDoesNot) {
    // The two distances lie on either side of the limit: 2 still counts as a click, 3 already as a
    // drag. The speed is 0, so the drag itself cannot change the value.
    for (float dx : {2.0f, 3.0f}) {
        float v = 1;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx, 4);
            drag_float(ctx, "D", &v, "%.2f", px(300), 0.0f);
            box_end(ctx);
        });
        h.frame();
        const Rect r = h.rect("D");
        h.press_at(r.x + 50, r.cy());
        h.move(r.x + 50 + dx, r.cy());
        h.release();
        h.frame();
        EXPECT_EQ(h.box("D") == nullptr, dx < 3) << dx;  // the field is replaced by the text edit
    }
}

TEST(NumericDrag, BackspaceResetsOnlyWithAResetValue) {
    for (bool with_reset : {true, false}) {
        float v = 4;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx, 4);
            drag_float(ctx, "D", &v, "%.2f", px(300), 0.1f, 0, 0, 0,
                       with_reset ? std::optional<float>(1.5f) : std::nullopt);
            box_end(ctx);
        });
        h.frame();
        // Hovering is enough for the key to reach the field; nothing is pressed. Without a reset
        // value the key must leave the 4 alone.
        h.move(h.rect("D").cx(), h.rect("D").cy());
        h.key(Key_Backspace);
        EXPECT_EQ(v, with_reset ? 1.5f : 4.0f);
    }
}

TEST(NumericLadder, IntegerRungsDragAndClosingRules) {
    float v = 5;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        column_begin(ctx, "pad", fill(), fit(), 0, 0, 0, 0, 100, 0, 0, 100);
        drag_int(ctx, "N", &v, "%d", px(300));
        box_end(ctx);
        box_end(ctx);
    });
    h.frame();
    const Rect r = h.rect("N");
    const float ox = r.cx(), oy = r.cy();
    h.press_at(ox, oy, Button::Middle);
    h.frame();
    const Rect lad = h.rect("##ValueLadderOverlay");
    // The column is centred on the press: it starts 50 to the left and 30 above, and its 60 of
    // height hold three rungs of 20. An integer field stops at rung 2, so there is no rung 3.
    EXPECT_NEAR(lad.x, ox - 50, 0.5f);
    EXPECT_NEAR(lad.y, oy - 30, 0.5f);
    EXPECT_EQ(lad.h, 60);  // 3 rungs
    EXPECT_NE(h.box("##RungRow_2"), nullptr);
    EXPECT_EQ(h.box("##RungRow_3"), nullptr);
    h.move(ox, oy - 20);  // rung 0: 100
    EXPECT_EQ(h.box("##RungRow_0")->text, "\u25C4  100  \u25BA");
    // Ten to the right on the rung of 100 adds one step, so 5 becomes 105. The move before this
    // went only up to the rung and must not change the value.
    h.move(ox + 10, oy - 20);
    EXPECT_EQ(v, 105);
    h.release(Button::Middle);  // moved more than 3: closes
    EXPECT_EQ(h.box("##ValueLadderOverlay"), nullptr);

    // A middle click without movement leaves it open; Escape closes it.
    h.press_at(ox, oy, Button::Middle);
    h.release(Button::Middle);
    h.frame();
    EXPECT_NE(h.box("##ValueLadderOverlay"), nullptr);
    h.key(Key_Escape);
    h.frame();
    EXPECT_EQ(h.box("##ValueLadderOverlay"), nullptr);

    // A left press outside the column closes it.
    h.press_at(ox, oy, Button::Middle);
    h.release(Button::Middle);
    // This press lands 200 to the right of the column. It closes the ladder, and the value stays
    // at 105.
    h.press_at(ox + 200, oy + 100);
    h.release();
    EXPECT_EQ(h.box("##ValueLadderOverlay"), nullptr);
    EXPECT_EQ(v, 105);
}

TEST(NumericSlider, ScaleRatiosAndDrag) {
    // The logarithmic scale cannot start at 0, so the low end becomes 1e-4. From there to 0.01 is
    // a factor of 100 out of 1e6 in total, so the ratio is 2 / 6, a third.
    EXPECT_NEAR(_scale_ratio_from_value(0.01f, 0, 100, true), std::log(100.0f) / std::log(1e6f), 1e-5f);  // lo 1e-4
    EXPECT_NEAR(_scale_ratio_from_value(0, -1, 1, true), 0.5f, 1e-6f);  // min < 0: linear
    // An empty range would divide by zero, so it yields 1. Values below the range are held at 0,
    // as the next line shows.
    EXPECT_EQ(_scale_ratio_from_value(5, 3, 3, false), 1.0f);
    EXPECT_EQ(_scale_ratio_from_value(-5, 0, 1, false), 0.0f);

    float v = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        slider_float(ctx, "S", &v, "%.2f", px(200), false, 0, 10, 0.5f);
        box_end(ctx);
    });
    h.frame();
    const Rect r = h.rect("S");
    h.press_at(r.x + 10, r.cy());
    h.move(r.x + r.w * 0.52f, r.cy());
    EXPECT_EQ(v, 5.0f);  // 5.2 on a step of 0.5
    // The pointer is 50 past the right edge, and the value stops at the maximum without
    // overshooting.
    h.move(r.x + r.w + 50, r.cy());
    EXPECT_EQ(v, 10.0f);
    h.release();
    EXPECT_EQ(h.box("OverlayLabel")->text, "S: 10.00");
}

TEST(NumericVec, VerticalSweepDragsBothAxes) {
    float v[3] = {0, 0, 0};
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        drag_vec3(ctx, "Pos", v, "%.2f", 0.1f);
        box_end(ctx);
    });
    h.frame();
    h.frame();
    const Rect col = h.rect("Pos");
    const float dh = h.ctx.theme.drag_height;
    const float x = col.x + col.w * 0.6f, y0 = col.y + dh + 4 + dh * 0.5f;  // the X band
    h.press_at(x, y0);
    // Moving straight down only adds the Y axis to the drag. The sideways move after it then
    // changes both axes by 10 * 0.1 = 1, while Z, which was never crossed, stays 0.
    h.move(x, y0 + 20);  // over the Y band
    h.move(x + 10, y0 + 20);
    h.release();
    EXPECT_NEAR(v[0], 1.0f, 1e-5f);
    EXPECT_NEAR(v[1], 1.0f, 1e-5f);
    EXPECT_EQ(v[2], 0.0f);
}

TEST(NumericDeath, AssertionTexts) {
    float v = 0;
    // The context is the only bad argument, so the message must come from that check. The expected
    // text is a regular expression, which is why its square brackets are escaped.
    EXPECT_DEATH(drag_float(nullptr, "a", &v), "\\[ui/drag_float\\] UI Context is required.");
    EXPECT_DEATH(drag_int(nullptr, "a", &v), "\\[ui/drag_int\\] UI Context is required.");
    EXPECT_DEATH(slider_float(nullptr, "a", &v), "\\[ui/slider_float\\] UI Context is required.");
    EXPECT_DEATH(drag_vec3(nullptr, "a", &v), "\\[ui/drag_vec3\\] UI Context is required.");
}

}  // namespace
namespace {
// Control+press starts typing at once; the field that replaces the slider keeps the focus.
TEST(NumericSlider, ControlPressTypesAnExpression) {
    float v = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 4);
        slider_float(ctx, "S", &v, "%.2f", px(200), false, -4, 6, 0.05f);
        box_end(ctx);
    });
    h.frame();
    const Rect r = h.rect("S");
    h.set_modifiers(Mod_Control);
    h.press_at(r.cx(), r.cy());
    // Control is needed only at the moment of the press. It is cleared before the release so that
    // the rest of the input is plain typing.
    h.set_modifiers(0);
    h.release();
    // The slider's box has been replaced, so focus is checked through the label of whichever box
    // holds it. The prefix compared is exactly 10 characters long.
    EXPECT_EQ(h.label_of(h.focus_id()).substr(0, 10), "##NumEdit_");
    // Selects the whole text so that typing replaces the number shown and is not added to it. The
    // modifier is cleared afterwards so that the typed characters do not arrive as shortcuts.
    h.key(Key_A, Mod_Super);
    h.set_modifiers(0);
    h.type("-2 - 5");
    // "-2 - 5" has to be read as an expression giving -7, which the slider's minimum then raises
    // to -4.
    h.key(Key_Enter);
    EXPECT_EQ(v, -4);  // clamped to the range
}
}  // namespace
