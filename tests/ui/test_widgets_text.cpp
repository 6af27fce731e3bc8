// The text editor driven through scripted frames: typing, selection by mouse
// and keys, word motion, clipboard, undo/redo, Commit_Mode, filters, password
// and ellipsis display, and the in-place editing rules.

#include <gtest/gtest.h>

#include "test_util.h"
#include "ui/widgets.h"
#include "ui/ui_internal.h"

using namespace ui;
using namespace ui_test;

namespace {

// One labelled field in a column, plus a button to click away onto.
struct Field_Fixture {
    std::string text;
    int max_len = 64;
    uint32_t flags = 0;
    int changes = 0;
    // The lambda captures `this`, so tests can change `text`, `flags` or `max_len` between frames
    // and the next frame uses the new values. The fixture must not be moved for the same reason.
    Harness h{[this](UI_Context* ctx) {
        root_begin(ctx, 8);
        // This counts frames in which the field reported a change, not single edits: several
        // characters arriving in one frame add 1.
        if (input_text(ctx, "Name", &text, max_len, "type here", flags, px(300))) ++changes;
        ui_test::button(ctx, "Elsewhere");
        box_end(ctx);
    }};
    Rect field() { return h.rect("InputField"); }
    // The state is looked up by the field's id, so a frame must have built the field before a test
    // uses the result.
    UI_Persistent_State* st() { return _find_persistent_state(&h.ctx, h.id("InputField")); }
    // Typing with no modifier held (a shortcut's modifier stays down until changed).
    void type(std::string_view s) {
        h.set_modifiers(0);
        h.type(s);
    }
    void focus() {
        // A frame has to run first so that the field has a rect. The click lands 4 units inside
        // the right edge, past a short text, which puts the caret at the end.
        h.frame();
        h.click(field().x + field().w - 4, field().cy());
    }
};

TEST(InputText, TypingUndoCoalescesRunsAndSplitsAtSpaces) {
    Field_Fixture f;
    f.focus();
    ASSERT_EQ(f.h.focus_id(), f.h.id("InputField"));
    // Each string is typed in its own frame, so joining letters into one undo step has to work
    // across frames.
    for (const char* r : {"a", "b", "c", " ", "d", "e"}) f.type(r);
    EXPECT_EQ(f.text, "abc de");
    EXPECT_EQ(f.changes, 6);
    auto* undo = state_get<Text_Edit_State>(&f.h.ctx, f.h.id("InputField"));
    // The count includes the current text. The space ends the run "abc" and forms a step of its
    // own, so the first undo removes "de" and the second the space.
    EXPECT_EQ(undo->count, 4);  // "", "abc", "abc ", "abc de"
    f.h.key(Key_Z, Mod_Super);
    EXPECT_EQ(f.text, "abc ");
    f.h.key(Key_Z, Mod_Control);
    EXPECT_EQ(f.text, "abc");
    f.h.key(Key_Z, Mod_Super | Mod_Shift);  // redo
    EXPECT_EQ(f.text, "abc ");
    // Ctrl+Y is a second binding for redo; Cmd and Ctrl are both accepted for undo.
    f.h.key(Key_Y, Mod_Control);
    EXPECT_EQ(f.text, "abc de");
}

TEST(InputText, SeventeenthUndoStepDropsTheOldest) {
    Field_Fixture f;
    f.focus();
    // With the empty start this makes 18 states, of 0 to 17 spaces. Sixteen are kept, those of 2
    // to 17 spaces.
    for (int i = 0; i < 17; ++i) f.type(" ");  // spaces never coalesce
    auto* undo = state_get<Text_Edit_State>(&f.h.ctx, f.h.id("InputField"));
    EXPECT_EQ(undo->count, 16);
    // Twenty presses are more than the 15 steps available, so the surplus also shows that undo
    // stops at the oldest state.
    for (int i = 0; i < 20; ++i) f.h.key(Key_Z, Mod_Super);
    EXPECT_EQ(f.text, std::string(2, ' '));  // 15 steps back from 17 spaces
}

TEST(InputText, KeysTable) {
    struct Case {
        const char* name;
        std::string start;
        // Caret and anchor are byte offsets, not character counts, and an anchor of -1 means there
        // is no selection.
        int caret;
        int anchor;
        std::vector<std::pair<UI_Key, uint8_t>> keys;
        // Text typed after the keys makes the caret's position visible in the result as well as in
        // the state.
        std::string typed;
        std::string want;
        int want_caret;
    };
    // In "left over a 3-byte rune" one key takes the caret from 3 to 0, so "x" lands in front and
    // the caret ends at 1. In "left collapses to start" the selection from 1 to 3 becomes a caret
    // at 1, so "X" gives "aXbcd" with the caret at 2.
    const Case cases[] = {
        {"backspace at 0", "abc", 0, -1, {{Key_Backspace, 0}}, "", "abc", 0},
        {"delete at end", "abc", 3, -1, {{Key_Delete, 0}}, "", "abc", 3},
        {"backspace a 2-byte rune", "a\xC3\xA9", 3, -1, {{Key_Backspace, 0}}, "", "a", 1},
        {"left over a 3-byte rune", "\xE2\x82\xAC", 3, -1, {{Key_Left, 0}}, "x", "x\xE2\x82\xAC", 1},
        {"alt+backspace word", "foo bar", 7, -1, {{Key_Backspace, Mod_Alt}}, "", "foo ", 4},
        {"alt+backspace at punctuation", "foo.", 4, -1, {{Key_Backspace, Mod_Alt}}, "", "foo.", 4},
        {"cmd+backspace", "foo bar", 4, -1, {{Key_Backspace, Mod_Super}}, "", "bar", 0},
        {"alt+delete word", "foo bar", 0, -1, {{Key_Delete, Mod_Alt}}, "", "bar", 0},
        {"alt+left word", "foo bar", 7, -1, {{Key_Left, Mod_Alt}}, "X", "foo Xbar", 5},
        {"alt+right word", "foo bar", 0, -1, {{Key_Right, Mod_Alt}}, "X", "foo Xbar", 5},
        {"cmd+left home", "foo", 3, -1, {{Key_Left, Mod_Super}}, "X", "Xfoo", 1},
        {"shift+left twice replaces", "abcd", 4, -1, {{Key_Left, Mod_Shift}, {Key_Left, Mod_Shift}}, "X", "abX", 3},
        {"left collapses to start", "abcd", 3, 1, {{Key_Left, 0}}, "X", "aXbcd", 2},
        {"right collapses to end", "abcd", 1, 3, {{Key_Right, 0}}, "X", "abcXd", 4},
        {"shift+home selects", "abcd", 2, -1, {{Key_Home, Mod_Shift}}, "X", "Xcd", 1},
        {"cmd+a then type", "hello", 2, -1, {{Key_A, Mod_Super}}, "", "hello", 5},
        {"delete selection", "hello", 1, 4, {{Key_Delete, 0}}, "", "ho", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Field_Fixture f;
        f.text = c.start;
        f.focus();
        // These are set after focusing, because the click in focus() places the caret itself.
        f.st()->cursor_pos = c.caret;
        f.st()->selection_anchor = c.anchor;
        // All keys of a case are queued first and applied by a single frame, so the two Shift+Left
        // presses must each move the caret within that frame.
        for (auto [k, m] : c.keys) f.h.queue_key(k, m);
        f.h.frame();
        // type() clears the modifiers first; otherwise the Cmd or Alt of the last key would still
        // be held while the letter is typed.
        if (!c.typed.empty()) f.type(c.typed);
        EXPECT_EQ(f.text, c.want);
        EXPECT_EQ(f.st()->cursor_pos, c.want_caret);
    }
}

TEST(InputText, CaretStaysVisibleInALongText) {
    Field_Fixture f;
    // The default limit of 64 is too small for the 120 characters used here.
    f.max_len = 400;
    f.text = std::string(120, 'w');
    f.focus();
    f.h.key(Key_End);
    Rect field = f.field(), caret = f.h.rect("TextCaret");
    // The text is wider than the field, so with the caret at the end it must be scrolled; Home has
    // to bring the scroll back to exactly 0.
    EXPECT_GT(f.st()->text_scroll, 0);
    EXPECT_GE(caret.x, field.x);
    EXPECT_LE(caret.x + caret.w, field.x + field.w);
    f.h.key(Key_Home);
    EXPECT_EQ(f.st()->text_scroll, 0);
    EXPECT_NEAR(f.h.rect("TextCaret").x, field.x + f.h.box("InputField")->padding[3], 1);
}

TEST(InputText, SelectAllShortcutSwallowsItsLetterThenTypingReplaces) {
    Field_Fixture f;
    f.text = "hello";
    f.focus();
    f.h.queue_key(Key_A, Mod_Super);
    // The letter is pushed along with the shortcut in the same frame. If it were inserted, it
    // would replace the selection and leave just "a".
    push_character_input(&f.h.ctx, 'a');
    f.h.frame();
    EXPECT_EQ(f.text, "hello");
    f.type("z");
    EXPECT_EQ(f.text, "z");
}

TEST(InputText, MouseSelectionByDragDoubleAndTripleClick) {
    Field_Fixture f;
    f.text = "alpha beta gamma";
    f.h.frame();
    Rect r = f.field();
    const float x0 = r.x + r.w - 4;  // past the end
    // Drag from the end back to the field's left edge selects everything.
    f.h.drag(x0, r.cy(), r.x + 1, r.cy());
    // The anchor stays where the press happened, at byte 16, the text's length, and the cursor
    // follows the pointer to 0. A selection may therefore have its anchor after its cursor.
    EXPECT_EQ(f.st()->cursor_pos, 0);
    EXPECT_EQ(f.st()->selection_anchor, 16);
    // A double click on "beta" selects the word.
    float beta_x = r.x + f.h.box("InputField")->padding[3] +
                   font_calc_cursor_x(&f.h.ctx.font, f.text, 8);
    // The x position belongs to byte 8, the middle of "beta", which covers bytes 6 to 10. The
    // third click widens the selection to the whole text.
    f.h.multi_click(beta_x, r.cy(), 2);
    EXPECT_EQ(f.st()->selection_anchor, 6);
    EXPECT_EQ(f.st()->cursor_pos, 10);
    f.h.multi_click(beta_x, r.cy(), 3);
    EXPECT_EQ(f.st()->selection_anchor, 0);
    EXPECT_EQ(f.st()->cursor_pos, 16);
}

TEST(InputText, CopyCutPasteThroughTheClipboardHooks) {
    Field_Fixture f;
    f.text = "hello world";
    f.focus();
    // The selection covers bytes 0 to 5, "hello". Copying must leave it in place, because the cut
    // below works on the same selection.
    f.st()->selection_anchor = 0;
    f.st()->cursor_pos = 5;
    f.h.key(Key_C, Mod_Super);
    EXPECT_EQ(f.h.clipboard, "hello");
    EXPECT_EQ(f.text, "hello world");
    f.h.key(Key_X, Mod_Control);
    EXPECT_EQ(f.text, " world");
    f.h.key(Key_End);
    f.h.key(Key_V, Mod_Super);
    EXPECT_EQ(f.text, " worldhello");
    f.h.clipboard.clear();  // an empty clipboard pastes nothing
    f.h.key(Key_V, Mod_Super);
    EXPECT_EQ(f.text, " worldhello");
}

TEST(InputText, PasteAndTypingAreCutToMaxLenAtRuneBoundaries) {
    struct Case {
        std::string start, clip;
        // The limit counts bytes, so a character of several bytes may fail to fit although there
        // is still space left.
        int max_len;
        std::string want;
    };
    // With "abcd" and a limit of 5, a 2-byte rune would need 6 bytes and is left out whole. In the
    // 4-byte case the "x" behind the rune would fit, but pasting stops at the first rune that does
    // not.
    const Case cases[] = {
        {"abc", "defgh", 6, "abcdef"},
        {"abcd", "\xC3\xA9\xC3\xA9", 5, "abcd"},                // a 2-byte rune across the limit
        {"abc", "\xC3\xA9\xC3\xA9", 6, "abc\xC3\xA9"},          // one fits, the second would cross
        {"ab", "\xF0\x9F\x98\x80x", 5, "ab"},                   // a 4-byte rune does not fit in 3
        {"abcdef", "x", 6, "abcdef"},                           // already full
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        Field_Fixture f;
        f.text = c.start;
        f.max_len = c.max_len;
        f.focus();
        f.h.clipboard = c.clip;
        f.h.key(Key_V, Mod_Super);
        EXPECT_EQ(f.text, c.want);
        EXPECT_LE((int)f.text.size(), c.max_len);
    }
    Field_Fixture f;
    f.text = "abcd";
    f.max_len = 5;
    f.focus();
    // Typing obeys the same rule as pasting: 4 + 2 bytes exceed 5, so nothing is inserted.
    f.type("\xC3\xA9");
    EXPECT_EQ(f.text, "abcd");
}

TEST(InputText, FiltersAndDroppedRunes) {
    struct Case {
        uint32_t flags;
        std::string typed, want;
    };
    // Refused characters are dropped one by one and the rest is kept: the integer filter removes
    // "." and "e", the decimal filter only "e". The last "c" is a separate literal because it is a
    // hex digit and would otherwise extend the escape before it.
    const Case cases[] = {
        {Integer_Chars, "-1.5e2", "-152"},
        {Decimal_Chars, "-1.5e2", "-1.52"},
        {0, std::string("a\tb") + "\x7F" + "\xEF\x80\x80" + "c", "abc"},  // control, DEL, private use
    };
    for (const Case& c : cases) {
        Field_Fixture f;
        f.flags = c.flags;
        f.focus();
        f.type(c.typed);
        EXPECT_EQ(f.text, c.want);
    }
    Field_Fixture ro;
    ro.flags = Read_Only;
    ro.text = "fixed";
    ro.focus();
    // A read-only field can be clicked like any other, but neither characters nor Backspace may
    // alter the text.
    ro.type("x");
    ro.h.key(Key_Backspace);
    EXPECT_EQ(ro.text, "fixed");
}

TEST(InputText, CommitModeReportsOnEnterOrClickAwayAndEscapeRestores) {
    {
        Field_Fixture f;
        f.flags = Commit_Mode;
        f.text = "keep";
        f.focus();
        f.type("xy");
        // Only the report is held back in this mode; the caller's string already changes while
        // typing, so Escape has to put the old text back.
        EXPECT_EQ(f.changes, 0);
        f.h.key(Key_Escape);
        EXPECT_EQ(f.text, "keep");
        EXPECT_EQ(f.changes, 0);
        EXPECT_EQ(f.h.focus_id(), 0u);
    }
    {
        Field_Fixture f;
        f.flags = Commit_Mode;
        f.focus();
        f.type("ab");
        f.h.key(Key_Enter);
        EXPECT_EQ(f.changes, 1);
        EXPECT_EQ(f.text, "ab");
    }
    {
        Field_Fixture f;
        f.flags = Commit_Mode;
        f.focus();
        f.type("ab");
        f.h.click_label("Elsewhere");
        EXPECT_EQ(f.changes, 1);
        // The comparison is with the field's id rather than 0, since the clicked button may hold
        // the focus itself.
        EXPECT_NE(f.h.focus_id(), f.h.id("InputField"));
    }
    {
        // A click on empty space drops focus in the frame start; the edit is still committed.
        Field_Fixture f;
        f.flags = Commit_Mode;
        f.focus();
        f.type("ab");
        f.h.click(700, 500);
        EXPECT_EQ(f.changes, 1);
    }
}

// Keys and characters that arrive within one frame apply in the order they
// came: what was typed before Enter (or Escape, or an arrow key) is in the
// text, what came after the field let go of the keyboard is not.
TEST(InputText, KeysAndCharactersOfOneFrameApplyInTheOrderTheyCame) {
    struct Event {
        UI_Key key;  // Key_Other: `text` was typed
        const char* text;
    };
    struct Case {
        const char* name;
        uint32_t flags;
        std::string start;
        // The order of this list is the order of arrival, and all its events are delivered in one
        // frame.
        std::vector<Event> frame;
        std::string want;
        int changes;
        bool keeps_focus;
    };
    // In "an arrow between letters", Left moves the caret from 2 to 1, so "c" goes between "a" and
    // "b". Both insertions happen in one frame, so `changes` is 1.
    const Case cases[] = {
        {"the last letters before Enter", 0, "render.p", {{Key_Other, "n"}, {Key_Other, "g"}, {Key_Enter, ""}},
         "render.png", 1, false},
        {"nothing after Enter", 0, "a", {{Key_Other, "b"}, {Key_Enter, ""}, {Key_Other, "c"}}, "ab", 1, false},
        {"committed with the letters before it", Commit_Mode, "out.pn",
         {{Key_Other, "g"}, {Key_Keypad_Enter, ""}}, "out.png", 1, false},
        {"an arrow between letters", 0, "", {{Key_Other, "ab"}, {Key_Left, ""}, {Key_Other, "c"}}, "acb", 1, true},
        {"Escape after letters restores", Commit_Mode, "keep", {{Key_Other, "xy"}, {Key_Escape, ""}}, "keep", 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Field_Fixture f;
        f.flags = c.flags;
        f.text = c.start;
        f.focus();
        // The characters below are pushed directly, without the fixture's type(), so the modifiers
        // have to be cleared here.
        f.h.set_modifiers(0);
        for (const Event& e : c.frame) {
            if (e.key != Key_Other) {
                f.h.queue_key(e.key);
                continue;
            }
            // utf8_decode moves `i` on by the bytes it read, and the loop ends at the terminating
            // zero byte.
            for (size_t i = 0; e.text[i];) push_character_input(&f.h.ctx, utf8_decode(e.text, &i));
        }
        f.h.frame();
        EXPECT_EQ(f.text, c.want);
        EXPECT_EQ(f.changes, c.changes);
        EXPECT_EQ(f.h.focus_id() == f.h.id("InputField"), c.keeps_focus);
    }
}

TEST(InputText, EscapeRestoresALongTextWhole) {
    Field_Fixture f;
    f.flags = Commit_Mode;
    f.max_len = 1000;
    std::string long_text;
    // The repeating alphabet of 300 characters makes a shortened or damaged copy show up in the
    // comparison.
    for (int i = 0; i < 300; ++i) long_text += (char)('a' + i % 26);
    f.text = long_text;
    f.focus();
    f.h.key(Key_A, Mod_Super);
    f.type("x");
    EXPECT_EQ(f.text, "x");
    f.h.key(Key_Escape);
    EXPECT_EQ(f.text, long_text);
    // And undo brings a long text back whole as well.
    f.flags = 0;
    // Escape released the focus, so the field must be clicked again before keys reach it. Undo
    // then has to restore all 300 characters, as Escape did.
    f.focus();
    f.h.key(Key_A, Mod_Super);
    f.h.key(Key_Backspace);
    EXPECT_EQ(f.text, "");
    f.h.key(Key_Z, Mod_Super);
    EXPECT_EQ(f.text, long_text);
}

TEST(InputText, EditsKeepTheCallersStringObject) {
    Field_Fixture f;
    f.focus();
    std::string* before = &f.text;
    f.type("abc");
    EXPECT_EQ(&f.text, before);
    EXPECT_EQ(f.text, "abc");
    EXPECT_EQ(f.st()->buffer, nullptr);  // nothing owned by the widget
}

TEST(InputText, PasswordShowsOneDotPerCharacterAndMapsClicksToBytes) {
    Field_Fixture f;
    f.flags = Password;
    f.text = "a\xC3\xA9";
    f.h.frame();
    // The text has 3 bytes but 2 characters, so two dots are shown.
    EXPECT_EQ(f.h.box("InputField")->text, "\xE2\x80\xA2\xE2\x80\xA2");
    Rect r = f.field();
    const float pad = f.h.box("InputField")->padding[3];
    // Each dot takes 3 bytes, so offset 3 in the shown string is the gap between the dots. In the
    // real text that gap is byte 1, behind "a", which is what the click must store.
    const float between = font_calc_cursor_x(&f.h.ctx.font, "\xE2\x80\xA2\xE2\x80\xA2", 3);
    f.h.click(r.x + pad + between, r.cy());
    EXPECT_EQ(f.st()->cursor_pos, 1);
}

TEST(InputText, UnfocusedEllipsisShowsTheTailFromASlash) {
    std::string path = "/very/long/directory/name/for/testing/the/ellipsis/file.png";
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        input_text(ctx, "##path", &path, 256, {}, Ellipsis_Start, px(160));
        box_end(ctx);
    });
    h.frames(2);
    std::string_view shown = h.box("##path")->text;
    ASSERT_TRUE(shown.starts_with("\xE2\x80\xA6/")) << shown;
    // The ellipsis character takes 3 bytes; what follows it must be an unaltered end of the path,
    // beginning at a slash.
    EXPECT_TRUE(std::string_view(path).ends_with(shown.substr(3)));
    EXPECT_LT(shown.size(), path.size());
}

TEST(InputText, FieldIdIsTheSameAtEveryCallSiteUnderOneParent) {
    uint64_t built = 0, computed_a = 0, computed_b = 0;
    std::string s;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        input_text(ctx, "Width##w", &s, 8);
        // The field is the last box built when input_text returns, so its id can be read from the
        // back of the list.
        built = ctx->boxes.back().id;
        // The id has to be computed while the same parent is open. The calls stand on different
        // source lines, so equal results show that the line does not enter the id.
        computed_a = _get_input_field_id(ctx, "Width##w");
        computed_b = _get_input_field_id(ctx, "Width##w");
        box_end(ctx);
    });
    h.frame();
    EXPECT_EQ(built, h.id("InputField"));
    EXPECT_EQ(computed_a, built);
    EXPECT_EQ(computed_b, built);
}

TEST(InputText, WordBoundaries) {
    struct Case {
        const char* text;
        int pos, prev, next;
    };
    // From the end of "foo bar" the previous boundary is 4; from its start the next one is also 4,
    // behind the space. Both spaces of "foo  bar" are crossed in one step. Positions outside the
    // text are clamped: -3 acts as 0, and 99 in "x y" as 3.
    const Case cases[] = {
        {"", 0, 0, 0},          {"foo bar", 7, 4, 7}, {"foo bar", 0, 0, 4}, {"foo  bar", 5, 0, 8},
        {"foo.bar", 3, 0, 3}, {"foo.bar", 4, 4, 7},   {"a_b c", 5, 4, 5},   {"x", -3, 0, 1},      {"x y", 99, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_find_prev_word_boundary(c.text, c.pos), c.prev);
        EXPECT_EQ(_find_next_word_boundary(c.text, c.pos), c.next);
    }
}

// The magnifier is drawn, never written: no glyph lies in its square, at any
// width of the bar (its label once showed through it as a cut "earch").
TEST(SearchBar, TheMagnifierShowsNoText) {
    for (const float width : {160.0f, 300.0f}) {
        SCOPED_TRACE(width);
        std::string q;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            search_bar(ctx, "AddNodeSearch", &q, 32, "Search nodes (e.g. noise, mix)...", px(width), true);
            box_end(ctx);
        });
        h.frames(2);
        const Rect icon = h.rect("##SearchIcon");
        // An icon of zero size would make the count below pass without testing anything.
        ASSERT_GT(icon.w, 0);
        int glyphs_in_icon = 0, glyphs = 0;
        for (const UI_Prim_GPU& p : h.ctx.prims) {
            // Text can be drawn as either of two kinds of glyph, so both have to be counted.
            if (p.kind != uint8_t(UI_Prim_Kind::Text_Glyph) && p.kind != uint8_t(UI_Prim_Kind::SDF_Glyph)) continue;
            ++glyphs;
            // A glyph is assigned to the icon by its centre, so one that merely touches the
            // square's edge does not count.
            const float cx = p.pos[0] + p.size[0] * 0.5f, cy = p.pos[1] + p.size[1] * 0.5f;
            glyphs_in_icon += cx >= icon.x && cx <= icon.x + icon.w && cy >= icon.y && cy <= icon.y + icon.h;
        }
        EXPECT_GT(glyphs, 10);  // the hint is written
        EXPECT_EQ(glyphs_in_icon, 0);
    }
}

TEST(SearchBar, ClearButtonEmptiesTheText) {
    std::string q = "abc";
    int changes = 0;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        if (search_bar(ctx, "##find", &q, 32, "Search...", px(300))) ++changes;
        box_end(ctx);
    });
    h.frame();
    h.click_label("\xE2\x9C\x95");
    h.frame();
    EXPECT_EQ(q, "");
    EXPECT_EQ(changes, 1);
    // The button is built only while there is text to clear, so after the click its box must be
    // gone.
    EXPECT_EQ(h.box_index("\xE2\x9C\x95"), UI_NONE);
}

}  // namespace
