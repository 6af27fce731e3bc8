// Numeric widgets and the expression language of their inline edit.

#include "ui/widgets_numeric.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/widgets.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// ---------------------------------------------------------------------------
// Expression language

static constexpr float MATH_PI = 3.1415927f, MATH_TAU = 6.2831855f, MATH_E = 2.7182817f;

static bool _blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static bool _alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static bool _digit(char c) { return c >= '0' && c <= '9'; }
// Reads past the end give 0, so the parser can look ahead without testing the length at each step.
static char _at(const Math_Cursor* c, int64_t i) { return i < c->length ? c->text[i] : 0; }
static void _skip_blanks(Math_Cursor* c) {
    while (c->position < c->length && _blank(c->text[c->position])) ++c->position;
}
static bool _ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
// Takes a letter or underscore followed by letters, digits and underscores. Without such a start
// it returns an empty view and leaves the cursor where it was; otherwise the view points into the
// source text.
static std::string_view _identifier(Math_Cursor* c) {
    const int64_t s = c->position;
    if (!_alpha(_at(c, s))) return {};
    int64_t e = s + 1;
    while (e < c->length && (_alpha(c->text[e]) || _digit(c->text[e]))) ++e;
    c->position = e;
    return std::string_view(c->text + s, (size_t)(e - s));
}

static constexpr Math_Result FAIL{0, false};

// Moves the cursor over blanks for good before looking, so a caller that accepts the character can
// step over it with a single increment. A zero means the end of the text or a zero byte inside it.
char _math_peek(Math_Cursor* c) {
    _skip_blanks(c);
    return _at(c, c->position);
}

// The lowest level of a recursive descent: sums call _parse_term for products, which calls
// _parse_power, which calls _parse_unary, and a parenthesis there comes back here. The loop makes
// operators of one level group to the left, so 10-4-3 is 3. An operator without a valid right
// side, as in "2+", fails the whole expression.
Math_Result _parse_expr(Math_Cursor* c) {
    Math_Result a = _parse_term(c);
    while (a.ok) {
        const char op = _math_peek(c);
        if (op != '+' && op != '-') break;
        ++c->position;
        const Math_Result b = _parse_term(c);
        if (!b.ok) return FAIL;
        a.value = op == '+' ? a.value + b.value : a.value - b.value;
    }
    return a;
}

Math_Result _parse_term(Math_Cursor* c) {
    Math_Result a = _parse_power(c);
    while (a.ok) {
        const char op = _math_peek(c);
        if (op != '*' && op != '/') break;
        ++c->position;
        const Math_Result b = _parse_power(c);
        if (!b.ok) return FAIL;
        if (op == '/') {
            // A divisor this close to zero is refused here, so the user's value is kept instead of
            // becoming huge.
            if (std::fabs(b.value) < 1e-12f) return FAIL;
            a.value /= b.value;
        } else {
            a.value *= b.value;
        }
    }
    return a;
}

// Taking the exponent by recursion groups to the right: 2^3^2 is 2^9 = 512. The sign is read by
// _parse_unary before the power is applied, so -2^2 is 4 and 2^-1 is 0.5.
Math_Result _parse_power(Math_Cursor* c) {
    // Counts nesting to bound the recursion on the stack. A pair of parentheses costs two levels,
    // one here and one in _parse_unary. This return leaves the count raised, which does no harm
    // because a failure ends the whole parse.
    if (++c->depth > MATH_MAX_DEPTH) return FAIL;
    Math_Result a = _parse_unary(c);
    if (a.ok && _math_peek(c) == '^') {
        ++c->position;
        const Math_Result b = _parse_power(c);
        a = b.ok ? Math_Result{std::pow(a.value, b.value), true} : FAIL;
    }
    --c->depth;
    return a;
}

// Applies what may follow a number or a closing parenthesis. A degree sign is skipped without
// conversion, so 90° is 90; 50% is 0.5; and a constant multiplies, so "2pi" is about 6.283. Only
// one suffix is taken, and anything left over is for the caller to judge.
Math_Result _consume_unit_suffix(Math_Cursor* c, float value) {
    _skip_blanks(c);
    const int64_t p = c->position;
    const char ch = _at(c, p);
    // The sign is two bytes in UTF-8, and the casts are needed because a plain char may be signed
    // and would then not equal 0xC2.
    if ((unsigned char)ch == 0xC2 && (unsigned char)_at(c, p + 1) == 0xB0) {  // "°"
        c->position += 2;
        return {value, true};
    }
    if (ch == '%') {
        ++c->position;
        return {value * 0.01f, true};
    }
    if (_alpha(ch)) {
        const std::string_view word = _identifier(c);
        int64_t q = c->position;
        while (q < c->length && (c->text[q] == ' ' || c->text[q] == '\t')) ++q;
        if (_at(c, q) == '(') {
            // The name is handed back unread. No operator stands before it, so text such as
            // "2sin(1)" ends as leftover input and evaluate_expression refuses it.
            c->position = p;  // a function call: not a unit
            return {value, true};
        }
        if (_ieq(word, "pi")) return {value * MATH_PI, true};
        if (_ieq(word, "tau")) return {value * MATH_TAU, true};
        if (_ieq(word, "e")) return {value * MATH_E, true};
        // Any other word is read and ignored as a unit, so "5 mm" is 5.
        return {value, true};
    }
    return {value, true};
}

// Accepts digits with at most one point, so "5." and ".5" are numbers but "." is not. A second
// point ends the number and is left for the caller, which makes "1.2.3" fail as a whole.
static Math_Result _parse_number(Math_Cursor* c) {
    const int64_t s = c->position;
    int64_t i = s;
    int digits = 0;
    bool dot = false;
    for (; i < c->length; ++i) {
        const char ch = c->text[i];
        if (_digit(ch)) {
            ++digits;
        } else if (ch == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (digits == 0) return FAIL;
    // An e directly after the digits is read as an exponent, before any suffix is looked for.
    // "2e3" is 2000 and "2e" fails, while "2 e" with a blank reaches the suffix step and means
    // twice the constant.
    if (_at(c, i) == 'e' || _at(c, i) == 'E') {
        int64_t j = i + 1;
        if (_at(c, j) == '+' || _at(c, j) == '-') ++j;
        if (!_digit(_at(c, j))) return FAIL;  // an exponent mark without digits
        while (_digit(_at(c, j))) ++j;
        i = j;
    }
    // strtof needs a terminated string and the source is only a view, so the literal is copied. A
    // literal too large for a float becomes infinity, which the finite check in
    // evaluate_expression rejects if it reaches the result.
    const std::string literal(c->text + s, (size_t)(i - s));
    c->position = i;
    return {std::strtof(literal.c_str(), nullptr), true};
}

// Reads one operand: signs, a parenthesis, a number, a constant or a function call. r starts as a
// failure, so each case that matches nothing, such as an unknown name without a parenthesis, falls
// through to the end as an error.
Math_Result _parse_unary(Math_Cursor* c) {
    if (++c->depth > MATH_MAX_DEPTH) return FAIL;
    Math_Result r = FAIL;
    while (_math_peek(c) == '+') ++c->position;
    const char ch = _math_peek(c);
    if (ch == '-') {
        ++c->position;
        r = _parse_unary(c);
        r.value = -r.value;
    } else if (ch == '(') {
        ++c->position;
        r = _parse_expr(c);
        if (r.ok && _math_peek(c) == ')') {
            ++c->position;
            // The suffix applies to the whole group: "(1+2)%" is 0.03.
            r = _consume_unit_suffix(c, r.value);
        } else {
            r = FAIL;
        }
    } else if (_digit(ch) || ch == '.') {
        r = _parse_number(c);
        if (r.ok) r = _consume_unit_suffix(c, r.value);
    } else if (_alpha(ch)) {
        const std::string_view name = _identifier(c);
        // Constants are tested before calls, so "pi(2)" reads pi and then fails on the leftover
        // parenthesis.
        if (_ieq(name, "pi")) {
            r = {MATH_PI, true};
        } else if (_ieq(name, "tau")) {
            r = {MATH_TAU, true};
        } else if (_ieq(name, "e")) {
            r = {MATH_E, true};
        } else if (_math_peek(c) == '(') {
            ++c->position;
            const Math_Result a = _parse_expr(c);
            if (a.ok && _math_peek(c) == ')') {
                ++c->position;
                const float x = a.value;
                r = {0, true};
                if (_ieq(name, "sqrt")) {
                    // A negative argument is refused here; the other functions accept any value
                    // and rely on the finite check at the end.
                    r = x < 0 ? FAIL : Math_Result{std::sqrt(x), true};
                } else if (_ieq(name, "sin")) {
                    // The trigonometric functions take radians, so a user thinking in degrees
                    // writes sin(rad(90)) to get 1.
                    r.value = std::sin(x);
                } else if (_ieq(name, "cos")) {
                    r.value = std::cos(x);
                } else if (_ieq(name, "tan")) {
                    r.value = std::sin(x) / std::cos(x);
                } else if (_ieq(name, "abs")) {
                    r.value = std::fabs(x);
                } else if (_ieq(name, "deg")) {
                    r.value = x * 180.0f / MATH_PI;
                } else if (_ieq(name, "rad")) {
                    r.value = x * MATH_PI / 180.0f;
                } else {
                    r = FAIL;
                }
            }
        }
    }
    --c->depth;
    return r;
}

Math_Result evaluate_expression(std::string_view text) {
    Math_Cursor c{text.data(), (int64_t)text.size(), 0, 0};
    Math_Result r = _parse_expr(&c);
    // The whole text must be used up. The test on the position catches a zero byte inside the
    // text, which _math_peek alone cannot tell from the end. A NaN, as from (-8)^0.5, or an
    // infinite result also counts as failure.
    if (!r.ok || _math_peek(&c) != 0 || c.position < c.length || !std::isfinite(r.value)) return FAIL;
    return r;
}

// 2.5 becomes 3 and -2.5 becomes -3.
float round_half_away(float v) { return std::round(v); }

static std::string_view _trim(std::string_view s) {
    while (!s.empty() && _blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && _blank(s.back())) s.remove_suffix(1);
    return s;
}

// Turns typed text into the new value for a field that holds v. Plain text replaces v, while +=,
// -=, *= and /= combine with it. A failed result means the text is not usable and the caller keeps
// v.
Math_Result _apply_numeric_edit(std::string_view text, float v, bool is_int, float min, float max) {
    const std::string_view trimmed = _trim(text);
    if (trimmed.empty()) return FAIL;
    Prefix_Op op = Prefix_Op::None;
    std::string_view rest = trimmed;
    // The operator needs its equals sign to count, so "-5" sets the value to minus five and "-=5"
    // subtracts five.
    if (rest.size() >= 2 && rest[1] == '=') {
        switch (rest[0]) {
            case '+': op = Prefix_Op::Add; break;
            case '-': op = Prefix_Op::Sub; break;
            case '*': op = Prefix_Op::Mul; break;
            case '/': op = Prefix_Op::Div; break;
            default: break;
        }
        if (op != Prefix_Op::None) rest.remove_prefix(2);
    }
    rest = _trim(rest);
    if (rest.empty()) return FAIL;
    const Math_Result e = evaluate_expression(rest);
    if (!e.ok) return FAIL;
    const float x = e.value;
    const bool percent = trimmed.back() == '%';
    // When the text ends in a percent sign, += and -= work relative to v. With v = 200, "+=10%"
    // has x = 0.1 and m = 200 and gives 220. Near zero there is nothing to take a share of, so m
    // is 1 and 0.1 is added.
    const float m = percent && std::fabs(v) > 1e-6f ? v : 1.0f;
    float r = x;
    switch (op) {
        case Prefix_Op::None: r = x; break;
        case Prefix_Op::Add: r = v + x * m; break;
        case Prefix_Op::Sub: r = v - x * m; break;
        case Prefix_Op::Mul: r = v * x; break;
        case Prefix_Op::Div:
            if (std::fabs(x) < 1e-12f) return FAIL;
            r = v / x;
            break;
    }
    // Tested before the clamp, which would otherwise turn an overflow to infinity into a plausible
    // value at the limit.
    if (!std::isfinite(r)) return FAIL;
    if (is_int) r = round_half_away(r);
    // Bounds apply only when min is below max; callers pass two equal values, such as 0 and 0, for
    // an unbounded field.
    if (min < max) r = std::clamp(r, min, max);
    return {r, true};
}

// ---------------------------------------------------------------------------
// Shared pieces

std::string_view _format_numeric_value(UI_Context* ctx, const char* format, bool is_int, float value) {
    // The format must match is_int: it receives an int in one case and a double in the other.
    // Converting a NaN or an out-of-range float to int is undefined, so NaN prints as 0 and other
    // values are held within two billion either way, which fits 32 bits.
    char buf[128];
    int n;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    if (is_int)
        n = snprintf(buf, sizeof buf, format,
                     std::isnan(value) ? 0 : (int)round_half_away(std::clamp(value, -2.0e9f, 2.0e9f)));
    else
        n = snprintf(buf, sizeof buf, format, (double)value);
#pragma clang diagnostic pop
    // snprintf returns the length it wanted, not what it stored, and a negative number on error.
    // For a wanted length of 200 this gives 127, the characters really in the buffer.
    n = std::clamp(n, 0, (int)sizeof buf - 1);
    return frame_string(ctx, std::string_view(buf, (size_t)n));
}

// Maps a value to its place along a slider, 0 to 1. On a logarithmic range of 1 to 1000 the value
// 10 gives log 10 / log 1000, about 0.333. A value outside the range lands on the nearer end.
float _scale_ratio_from_value(float value, float min, float max, bool logarithmic) {
    float r;
    if (logarithmic && min >= 0 && min < max) {
        // The logarithm needs a positive lower end, so a minimum of 0 is treated as 0.0001.
        // Keeping hi at ten times lo or more keeps the divisor away from zero.
        const float lo = std::max(min, 0.0001f), hi = std::max(max, 10 * lo);
        r = std::log(std::clamp(value, lo, hi) / lo) / std::log(hi / lo);
    } else {
        // The floor on the width avoids a division by zero when min and max are equal.
        r = (value - min) / std::max(max - min, 0.0001f);
    }
    return std::isfinite(r) ? std::clamp(r, 0.0f, 1.0f) : 0.0f;
}

static bool _has_key(const UI_Context* ctx, UI_Key key) {
    for (const UI_Key_Event& e : ctx->key_events)
        if (e.key == key) return true;
    return false;
}

// The text field is named after the id of the widget it stands in for, so each widget has a field
// of its own. The result points into buf, which must live as long as it is used.
static std::string_view _edit_label(char* buf, size_t cap, uint64_t id) {
    const int n = snprintf(buf, cap, "##NumEdit_%llX", (unsigned long long)id);
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

// Switches the widget to typing. Two states are involved: st belongs to the widget and holds the
// text and the editing flag, while es belongs to the text field under edit_id and holds its
// cursor.
void _begin_numeric_inline_edit(UI_Context* ctx, UI_Persistent_State* st, uint64_t edit_id, std::string_view initial,
                                common::Src_Loc) {
    st->num_editing = true;
    st->drag_mode = 0;
    st->num_edit_len = (int64_t)std::min(initial.size(), sizeof st->num_edit);
    std::memcpy(st->num_edit, initial.data(), (size_t)st->num_edit_len);
    st->num_edit_typed = false;
    set_focus(ctx, edit_id);
    UI_Persistent_State* es = _get_or_create_persistent_state(ctx, edit_id);
    // Cursor at the end and anchor at the start select the whole text, so the first key typed
    // replaces it.
    es->cursor_pos = (int32_t)st->num_edit_len;
    es->selection_anchor = 0;
}

// Runs the text field in place of the widget on each frame of an edit and returns true only on the
// frame a changed value is committed. Escape cancels; losing focus in another way commits. Text
// that cannot be evaluated leaves the value alone.
bool _handle_numeric_inline_edit(UI_Context* ctx, uint64_t id, uint64_t edit_id, float* value, UI_Size width,
                                 bool is_int, bool began, common::Src_Loc loc, float min, float max) {
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, id);
    char lb[40];
    // The field edits a temporary string, and the text survives between frames in st, so each edit
    // is copied back within the size of that buffer.
    std::string text(st->num_edit, (size_t)st->num_edit_len);
    if (input_text(ctx, _edit_label(lb, sizeof lb, id), &text, 63, {}, Select_All_On_Focus, width, {}, loc)) {
        st->num_edit_len = (int64_t)std::min(text.size(), sizeof st->num_edit);
        std::memcpy(st->num_edit, text.data(), (size_t)st->num_edit_len);
        st->num_edit_typed = true;
    }
    // On the opening frame the escape and focus tests are skipped, since the field has only just
    // been given the focus.
    if (began) return false;
    if (_has_key(ctx, Key_Escape)) {
        st->num_editing = false;
        // Focus is dropped together with the editing flag, so the field does not go on receiving
        // keys after it has disappeared.
        ctx->focus_id = 0;
        return false;
    }
    // While the field has the focus the value stays as it was; nothing is applied as the user
    // types.
    if (ctx->focus_id == edit_id) return false;
    st->num_editing = false;
    // The field started from the value as displayed (rounded to its format):
    // leaving it untouched must not write that rounding back.
    if (!st->num_edit_typed) return false;
    const Math_Result r = _apply_numeric_edit(std::string_view(st->num_edit, (size_t)st->num_edit_len), *value,
                                              is_int, min, max);
    if (!r.ok) return false;
    const bool changed = std::fabs(r.value - *value) > 1e-6f;
    *value = r.value;
    return changed;
}

static void _close_ladder(UI_Context* ctx, uint64_t id, UI_Persistent_State* st) {
    st->ladder_open = false;
    // Another widget may have become active in the meantime, so only this widget's own claim is
    // released.
    if (ctx->active_id == id) ctx->active_id = 0;
}

// A middle press opens a column of step sizes at the pointer. The pointer's height picks the rung
// and horizontal movement changes the value by that step. The state stays in st between frames,
// and the return value tells whether the value changed in this one.
bool _handle_numeric_ladder(UI_Context* ctx, uint64_t id, UI_Persistent_State* st, float* value, bool hovered,
                            bool is_int, common::Src_Loc loc, float min, float max) {
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    if (hovered && (ctx->buttons_pressed & Button_Middle)) {
        st->ladder_open = true;
        st->ladder_origin[0] = mx, st->ladder_origin[1] = my;
        st->num_last_x = mx;
        st->num_movement = 0;
        st->num_accumulator = *value;
        ctx->active_id = id;
        ctx->active_button = 2;
    }
    if (!st->ladder_open) return false;
    const float* rungs = is_int ? _LADDER_RUNGS_INT : _LADDER_RUNGS_F32;
    const int count = is_int ? 3 : 6;
    const float top = st->ladder_origin[1] - (is_int ? 30.0f : 60.0f);
    const float height = (float)count * LADDER_RUNG_HEIGHT;
    const bool inside = std::fabs(mx - st->ladder_origin[0]) <= LADDER_WIDTH * 0.5f && my >= top && my <= top + height;
    // Releasing the middle button closes the ladder only after more than 3 pixels of horizontal
    // travel. A short middle click therefore leaves it open, to be dragged with the left button
    // until Escape or a left press outside.
    if (_has_key(ctx, Key_Escape) || ((ctx->buttons_pressed & Button_Left) && !inside) ||
        ((ctx->buttons_released & Button_Middle) && st->num_movement > 3)) {
        _close_ladder(ctx, id, st);
        return false;
    }
    // Clamping keeps the first or last rung selected when the pointer runs above or below the
    // column.
    st->ladder_rung = std::clamp((int64_t)std::floor((my - top) / LADDER_RUNG_HEIGHT), (int64_t)0, (int64_t)count - 1);
    bool changed = false;
    if (ctx->buttons_down & (Button_Left | Button_Middle)) {
        const float dx = mx - st->num_last_x;
        st->num_last_x = mx;
        st->num_movement += std::fabs(dx);
        // Ten pixels make one step: 25 pixels on a rung of 10 add 25 * 0.1 * 10 = 25.
        st->num_accumulator += dx * 0.1f * rungs[st->ladder_rung];
        // Only the candidate is rounded and clamped. The accumulator keeps the fractions, without
        // which slow movement on an integer field would round back to the same number each frame.
        float cand = is_int ? round_half_away(st->num_accumulator) : st->num_accumulator;
        if (min < max) cand = std::clamp(cand, min, max);
        if (std::fabs(cand - *value) > 1e-6f) {
            *value = cand;
            changed = true;
        }
    } else {
        // Follows the pointer while no button is held, so the next press does not add the distance
        // covered in between.
        st->num_last_x = mx;
    }

    // The overlay.
    const UI_Theme& th = ctx->theme;
    // Must be matched by the pop at the end; the early returns above all come before this push.
    push_z_layer(ctx, Z_Layer::Popup_Level_3);
    const uint32_t o = box_begin(ctx, "##ValueLadderOverlay",
                                 Clickable | Floating | Draw_Background | Draw_Border | Draw_Shadow | Blocks_Input, loc);
    {
        UI_Box& b = ctx->boxes[o];
        b.size[0] = fixed(LADDER_WIDTH);
        b.size[1] = fixed(height);
        b.fixed_pos[0] = st->ladder_origin[0] - LADDER_WIDTH * 0.5f;  // popup layers place absolutely
        b.fixed_pos[1] = top;
        put(b.bg_color, th.popup_bg);
        put(b.border_color, th.popup_border);
        b.border_width = 1;
        radius_all(b, th.default_corner_radius);
        put(b.shadow_color, th.popup_shadow);
        b.shadow_blur = 8;
        b.shadow_offset[0] = 0, b.shadow_offset[1] = 4;
    }
    signal_from_box(ctx, o);
    for (int i = 0; i < count; ++i) {
        char lb[32], num[32], text[64];
        snprintf(lb, sizeof lb, "##RungRow_%d", i);
        const float rv = rungs[i];
        // Chooses just enough decimals for the step: 10 prints as "10" and 0.01 as "0.01".
        snprintf(num, sizeof num, rv >= 1 ? "%.0f" : rv >= 0.1f ? "%.1f" : rv >= 0.01f ? "%.2f" : "%.3f", (double)rv);
        const bool hot = i == st->ladder_rung;
        const int n = snprintf(text, sizeof text, hot ? "\u25C4  %s  \u25BA" : "   %s   ", num);
        const uint32_t r = box_begin(ctx, lb, Clickable | (hot ? Draw_Background : 0u) | Draw_Text, loc);
        UI_Box& b = ctx->boxes[r];
        b.size[0] = fill(1);
        b.size[1] = fixed(LADDER_RUNG_HEIGHT);
        radius_all(b, 2);
        b.text_align = 1;
        if (hot) {
            put(b.bg_color, th.accent);
            put(b.text_color, 1, 1, 1, 1);
        } else {
            put(b.text_color, th.text_secondary);
        }
        box_set_text(ctx, r, std::string_view(text, (size_t)std::clamp(n, 0, 63)));
        box_end(ctx, loc);
    }
    box_end(ctx, loc);
    pop_z_layer(ctx);
    return changed;
}

// Backspace over a hovered widget restores its reset value, if it has one. It is ignored during
// typing, where the key deletes text.
static bool _reset_key(UI_Context* ctx, bool hovered, float* value, std::optional<float> reset,
                       UI_Persistent_State* st) {
    if (!reset || !hovered || st->num_editing || !_has_key(ctx, Key_Backspace)) return false;
    if (std::fabs(*value - *reset) <= 1e-6f) return false;
    *value = *reset;
    // The accumulator follows, so a drag already in progress goes on from the reset value and does
    // not jump back.
    st->num_accumulator = *reset;
    return true;
}

static void _value_text(UI_Context* ctx, uint32_t box, std::string_view label, std::string_view formatted) {
    const std::string_view shown = label_display_text(label);
    if (shown.empty()) {
        box_set_text(ctx, box, formatted);
        return;
    }
    std::string t;
    t.reserve(shown.size() + 2 + formatted.size());
    t.append(shown).append(": ").append(formatted);
    box_set_text(ctx, box, t);
}

// Control+press over the widget starts typing (the edit runs from this frame).
// The press is spent on it: the text field that replaces the widget would
// otherwise read it as a press elsewhere and drop its focus at once.
static bool _ctrl_click_begins_edit(UI_Context* ctx, uint64_t id, UI_Persistent_State* st, uint32_t drag_flags) {
    // The test by size expects Drag_No_Text_Entry to be the highest flag: a set of flags that
    // contains it is never below it.
    if (!(drag_flags < Drag_No_Text_Entry && !st->num_editing && (ctx->buttons_pressed & Button_Left) &&
          ctx->hot_id == id && (ctx->modifiers & Mod_Control)))
        return false;
    ctx->buttons_pressed = (uint8_t)(ctx->buttons_pressed & ~Button_Left);
    return true;
}

// ---------------------------------------------------------------------------
// Drag field

bool drag_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                 uint8_t text_align, float speed, float min, float max, float snap, std::optional<float> reset,
                 bool is_int, uint32_t drag_flags, common::Src_Loc loc) {
    return _drag_scalar(ctx, label, value, format, width, text_align, speed, min, max, snap, reset, is_int,
                        drag_flags, loc);
}

bool _drag_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                  uint8_t text_align, float speed, float min, float max, float snap, std::optional<float> reset,
                  bool is_int, uint32_t drag_flags, common::Src_Loc loc) {
    // Order matters here: the ids come first, then a possible start of typing, which replaces the
    // whole widget for the frame. Only otherwise is the box built, followed by the reset key, the
    // ladder and the drag. The text is formatted last, so it shows the value after this frame's
    // input.
    LMK_ASSERT(value != nullptr, "[ui/drag_float] Value pointer is required.");
    const UI_Theme& th = ctx->theme;
    const uint64_t id = hash_string(ctx, label, loc);
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, id);
    char lb[40];
    const uint64_t edit_id = _get_input_field_id(ctx, _edit_label(lb, sizeof lb, id), loc);
    bool began = false;
    if (_ctrl_click_begins_edit(ctx, id, st, drag_flags)) {
        _begin_numeric_inline_edit(ctx, st, edit_id, _format_numeric_value(ctx, format, is_int, *value), loc);
        began = true;
    }
    if (st->num_editing)
        return _handle_numeric_inline_edit(ctx, id, edit_id, value, width, is_int, began, loc, min, max);

    const uint32_t i = box_begin(ctx, label, Clickable | Draw_Background | Draw_Border | Draw_Text | Hoverable, loc);
    {
        UI_Box& b = ctx->boxes[i];
        // A width already on the box, as set through next_box, takes precedence over the argument.
        if (is_unset(b.size[0])) b.size[0] = width;
        b.size[1] = fixed(th.drag_height);
        pad(b, th.drag_padding);
        radius_all(b, th.drag_corner_radius);
        b.border_width = th.drag_border_width;
        b.text_align = text_align;
    }
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Resize_Left_Right);
    bool changed = _reset_key(ctx, hovered(s), value, reset, st);
    changed |= _handle_numeric_ladder(ctx, id, st, value, hovered(s), is_int, loc, min, max);

    // The ladder also makes this widget active and uses the same accumulator, so an ordinary drag
    // must not run while it is open.
    if (!st->ladder_open) {
        const float mx = ctx->mouse_pos[0];
        if (ctx->active_id != id) {
            st->drag_mode = 0;
        } else if (!(ctx->buttons_down & Button_Left) || (ctx->buttons_released & Button_Left)) {
            // A click with under 3 pixels of travel starts typing. This frame still draws the
            // field as usual, and the text field takes its place on the next.
            if ((s.flags & Clicked) && drag_flags < Drag_No_Text_Entry && st->num_movement < 3)
                _begin_numeric_inline_edit(ctx, st, edit_id, _format_numeric_value(ctx, format, is_int, *value), loc);
            st->drag_mode = 0;
        } else {
            // The first held frame only records where the drag starts; dx is then 0 and the value
            // moves from the next frame on.
            if (!st->drag_mode) {
                st->drag_mode = 1;
                st->num_drag_start_x = st->num_last_x = mx;
                st->num_movement = 0;
                st->num_accumulator = *value;
            }
            const float dx = mx - st->num_last_x;
            st->num_last_x = mx;
            st->num_movement += std::fabs(dx);
            float step = speed;
            // The modifiers multiply, so Shift and Alt together give a thousandth of the speed.
            if (ctx->modifiers & Mod_Shift) step *= 0.1f;
            if (ctx->modifiers & Mod_Alt) step *= 0.01f;
            // In relative mode the step grows with the value: at 200 with speed 0.01, one pixel
            // adds 2. The floor of 0.001 lets a drag get away from zero.
            if (drag_flags & Drag_Relative) step *= std::max(std::fabs(st->num_accumulator), 0.001f);
            st->num_accumulator += dx * step;
            const bool ctrl = ctx->modifiers & Mod_Control;
            // Snapping works on a copy, so the accumulator can gather small movements until they
            // reach the next grid value.
            float cand = st->num_accumulator;
            if (is_int) {
                float q = std::max(snap, 1.0f);
                // Control coarsens the grid to ten times the speed when no larger snap is set:
                // speed 0.5 gives multiples of 5, so 12.6 becomes 15.
                if (ctrl && snap <= 1) q = std::max(round_half_away(10 * speed), 1.0f);
                cand = round_half_away(cand / q) * q;
            } else if (snap > 0 || ctrl) {
                const float q = snap > 0 ? snap : 10 * speed;
                cand = round_half_away(cand / q) * q;
            }
            if ((drag_flags & Drag_Wrap) && min < max) {
                const float r = max - min;
                // fmod keeps the sign of its first argument, hence the added r and the second
                // fmod. In 0..360, -10 becomes 350 and 370 becomes 10; the maximum itself wraps to
                // the minimum.
                cand = min + std::fmod(std::fmod(cand - min, r) + r, r);
                if (is_int) cand = round_half_away(cand);
                st->num_accumulator = cand;
            } else if (min < max || (drag_flags & Drag_Always_Clamp)) {
                // Drag_Always_Clamp also clamps when min is not below max, so the bounds are put
                // in order first, as std::clamp requires.
                cand = std::clamp(cand, std::min(min, max), std::max(min, max));
                // Limiting the accumulator too makes the value respond at once when the pointer
                // turns back at a bound, with no overshoot to undo first.
                st->num_accumulator = std::clamp(st->num_accumulator, std::min(min, max), std::max(min, max));
            }
            // A Control drag with speed 0 divides by a zero grid and gives NaN, which must not
            // reach the caller's value.
            if (std::isfinite(cand) && std::fabs(cand - *value) > 1e-6f) {
                *value = cand;
                changed = true;
            }
        }
    }

    // The box is looked up by index again, because the ladder may have begun boxes of its own
    // since the earlier reference was taken.
    UI_Box& b = ctx->boxes[i];
    const bool active = ctx->active_id == id;
    put(b.bg_color, active ? th.drag_bg_active : hovered(s) ? th.drag_bg_hovered : th.drag_bg);
    // A border colour set beforehand is kept; this is how _drag_vec_component marks a selected
    // axis.
    if (!(b.border_color[3] > 0))
        put(b.border_color, active ? th.drag_border_active : hovered(s) ? th.drag_border_hovered : th.drag_border);
    put(b.text_color, th.drag_text);
    _value_text(ctx, i, label, _format_numeric_value(ctx, format, is_int, *value));
    box_end(ctx, loc);
    return changed;
}

bool drag_float(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width, float speed,
                float min, float max, float snap, std::optional<float> reset, uint32_t drag_flags,
                common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/drag_float] UI Context is required.");
    return _drag_scalar(ctx, label, value, format, width, 1, speed, min, max, snap, reset, false, drag_flags, loc);
}

bool drag_int(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width, float speed,
              float min, float max, float snap, std::optional<float> reset, uint32_t drag_flags,
              common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/drag_int] UI Context is required.");
    // The integer is stored in a float, which holds whole numbers exactly only up to 16777216.
    return _drag_scalar(ctx, label, value, format, width, 1, speed, min, max, snap, reset, true, drag_flags, loc);
}

// ---------------------------------------------------------------------------
// Slider

bool slider_float(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                  bool is_int, float min, float max, float step, std::optional<float> reset, bool logarithmic,
                  common::Src_Loc loc) {
    // Typed values get the same bounds as the slider here; _slider_scalar takes them separately,
    // so that typing may be allowed to reach further than the track.
    return _slider_scalar(ctx, label, value, format, width, is_int, min, max, step, reset, logarithmic, min, max, loc);
}

bool _slider_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                    bool is_int, float min, float max, float step, std::optional<float> reset, bool logarithmic,
                    float edit_min, float edit_max, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/slider_float] UI Context is required.");
    LMK_ASSERT(value != nullptr, "[ui/slider_float] Value pointer is required.");
    const UI_Theme& th = ctx->theme;
    const uint64_t id = hash_string(ctx, label, loc);
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, id);
    char lb[40];
    const uint64_t edit_id = _get_input_field_id(ctx, _edit_label(lb, sizeof lb, id), loc);
    bool began = false;
    if (_ctrl_click_begins_edit(ctx, id, st, 0)) {
        _begin_numeric_inline_edit(ctx, st, edit_id, _format_numeric_value(ctx, format, is_int, *value), loc);
        began = true;
    }
    if (st->num_editing)
        return _handle_numeric_inline_edit(ctx, id, edit_id, value, width, is_int, began, loc, edit_min, edit_max);

    const bool log_scale = logarithmic && min >= 0 && min < max;
    const uint32_t i = box_begin(ctx, label, Clickable | Draw_Background | Draw_Border | Clip_Content | Hoverable, loc);
    {
        UI_Box& b = ctx->boxes[i];
        b.layout_axis = Axis::X;
        if (is_unset(b.size[0])) b.size[0] = width;
        b.size[1] = fixed(th.slider_height);
        pad(b, th.slider_inset, th.slider_inset, th.slider_inset, th.slider_inset);
        b.border_width = th.slider_inset;
        radius_all(b, th.slider_corner_radius);
    }
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Resize_Left_Right);
    bool changed = _reset_key(ctx, hovered(s), value, reset, st);
    changed |= _handle_numeric_ladder(ctx, id, st, value, hovered(s), is_int, loc, min, max);
    if (!st->ladder_open) {
        const bool held = (ctx->buttons_down & Button_Left) && !(ctx->buttons_released & Button_Left);
        if (ctx->active_id == id && held) {
            // The first held frame only marks the drag, and the value follows the pointer from the
            // second.
            if (!st->drag_mode) {
                st->drag_mode = 1;
            } else {
                // This frame's layout is not known yet, so the pointer is measured against the
                // cached rectangle. Without one, the track is taken to start at 0 with the
                // requested pixel width, or 200.
                const Cache_Lookup c = box_cache_lookup(ctx, id);
                float x0 = 0, w = width.kind == UI_Size_Kind::Pixels ? width.value : 200;
                if (c.found && c.entry.rect[2] > 0) x0 = c.entry.rect[0], w = c.entry.rect[2];
                const float t = std::clamp((ctx->mouse_pos[0] - x0) / std::max(w, 1.0f), 0.0f, 1.0f);
                const float lo = std::max(min, 0.0001f);
                // The pointer's place sets the value directly, with no accumulator. With a track
                // from 100, 200 wide, a pointer at 150 gives t = 0.25, which is 2.5 on 0..10. On a
                // logarithmic 1..100 the middle gives 10.
                float v = log_scale ? lo * std::pow(max / lo, t) : min + std::max(max - min, 0.0001f) * t;
                // Steps are counted from min, not from zero: with min 1 and step 2 the values are
                // 1, 3, 5 and so on. The clamp is needed when the range is not a whole number of
                // steps.
                if (step > 0) v = std::clamp(min + step * round_half_away((v - min) / step), min, max);
                if (is_int) v = round_half_away(v);
                if (std::fabs(v - *value) > 1e-6f) {
                    *value = v;
                    changed = true;
                }
            }
        } else {
            st->drag_mode = 0;
        }
    }
    // Computed after all input, so the fill matches the value shown in the text.
    const float ratio = _scale_ratio_from_value(*value, min, max, log_scale);
    const bool active = ctx->active_id == id;
    {
        UI_Box& b = ctx->boxes[i];
        put(b.bg_color, active ? th.drag_bg_active : hovered(s) ? th.drag_bg_hovered : th.drag_bg);
        put(b.border_color, active ? th.drag_border_active : hovered(s) ? th.drag_border_hovered : th.drag_border);
    }
    const uint32_t f = box_begin(ctx, "Fill", Draw_Background, loc);
    {
        UI_Box& b = ctx->boxes[f];
        b.size[0] = UI_Size{UI_Size_Kind::Percent, ratio, 0, 0, 1};
        b.size[1] = fill(1);
        // The fill lies inside the slider's inset, so its corner radius is smaller by that amount,
        // which keeps both curves concentric.
        radius_all(b, std::max(th.slider_corner_radius - th.slider_inset, 1.0f));
        put(b.bg_color, active ? th.accent_2 : th.slider_fill);
    }
    box_end(ctx, loc);
    // The text floats and is centred, so it takes no part in the row and stays put while the fill
    // changes width.
    const uint32_t o = box_begin(ctx, "OverlayLabel", Floating | Draw_Text, loc);
    {
        UI_Box& b = ctx->boxes[o];
        b.anchor[0] = b.anchor[1] = 0.5f;
        b.pivot[0] = b.pivot[1] = 0.5f;
        b.text_align = 1;
        put(b.text_color, th.text);
    }
    _value_text(ctx, o, label, _format_numeric_value(ctx, format, is_int, *value));
    box_end(ctx, loc);
    box_end(ctx, loc);
    return changed;
}

// ---------------------------------------------------------------------------
// Vector drags

bool _drag_vec_component(UI_Context* ctx, std::string_view axis_label, float* value, const char* format,
                         uint8_t text_align, bool highlight, const float axis_color[4], float speed, float badge_width,
                         uint32_t drag_flags, common::Src_Loc loc) {
    LMK_ASSERT(value != nullptr, "[ui/drag_float] Value pointer is required.");
    const UI_Theme& th = ctx->theme;
    char lb[80];
    const int n = snprintf(lb, sizeof lb, "Vec_%.*s_Row", (int)axis_label.size(), axis_label.data());
    row_begin(ctx, std::string_view(lb, (size_t)std::clamp(n, 0, 79)), fill(1), fixed(th.drag_height), 1, 0, 0,
              th.vector_component_gap, 0, 0, 0, 0, loc);
    const float bw = badge_width > 0 ? badge_width : th.drag_height;
    Box_Mods& m = ctx->next_box;
    // These settings are meant for the next box begun, so they must be filled in directly before
    // the badge. The same holds for the border below and the drag field.
    m = Box_Mods{};
    m.set_size_x = m.set_size_y = true;
    m.size_x = fixed(bw);
    m.size_y = fixed(th.drag_height);
    ctx->next_box_pending = true;
    const float white[4] = {1, 1, 1, 1};
    badge(ctx, axis_label, axis_color, white, nullptr, -1, loc);
    if (highlight) {
        ctx->next_box = Box_Mods{};
        ctx->next_box.set_border = true;
        put(ctx->next_box.border_color, th.drag_border_active);
        ctx->next_box_pending = true;
    }
    const bool changed =
        _drag_scalar(ctx, "", value, format, fill(1), text_align, speed, 0, 0, 0, std::nullopt, false, drag_flags, loc);
    box_end(ctx, loc);
    return changed;
}

bool _drag_vec_n(UI_Context* ctx, std::string_view label, float* v, int n, const char* format, float speed,
                 bool compact, common::Src_Loc loc) {
    // Draws n components, at most four as the axis tables hold. The compact form is one row of
    // plain fields. The tall form stacks them and adds a selection: a vertical drag across several
    // rows picks those axes, and horizontal movement then changes them together.
    const UI_Theme& th = ctx->theme;
    static const char* const AXES[4] = {"X", "Y", "Z", "W"};
    const UI_Color* colors[4] = {&th.axis_x, &th.axis_y, &th.axis_z, &th.axis_w};
    const std::string_view shown = label_display_text(label);
    bool changed = false;
    if (compact) {
        row_begin(ctx, label, fill(1), fixed(th.drag_height), 1, 0, 0, th.vector_row_gap, 0, 0, 0, 0, loc);
        char ib[96];
        if (!shown.empty()) ui::label(ctx, inner_label(ib, sizeof ib, label, "VecLabel"), {}, {}, 0, nullptr, loc);
        for (int a = 0; a < n; ++a) {
            float col[4];
            put(col, *colors[a]);
            push_id(ctx, AXES[a], loc);
            changed |= _drag_vec_component(ctx, AXES[a], &v[a], format, 1, false, col, speed, 16, 0, loc);
            pop_id(ctx);
        }
        box_end(ctx, loc);
        return changed;
    }
    const uint64_t id = hash_string(ctx, label, loc);
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, id);
    const uint32_t col_box = column_begin(ctx, label, fill(1), {}, 0, 0, 0, 4, 0, 0, 0, 0, loc);
    (void)col_box;
    // Height of the header row plus the column's gap of 4. This and band() below repeat the
    // column's layout by hand, so a change to the row height or gap has to be made in both.
    const float h0 = shown.empty() ? 0 : th.drag_height + 4;
    // Multi-axis selection against last frame's rect.
    const Cache_Lookup c = box_cache_lookup(ctx, id);
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    auto band = [&](int a, float out[2]) {
        out[0] = c.entry.rect[1] + h0 + (float)a * (th.drag_height + 4);
        out[1] = out[0] + th.drag_height;
    };
    if (c.found) {
        if (ctx->buttons_pressed & Button_Left) {
            // With no known width yet, any horizontal position counts as inside.
            const bool in_x = c.entry.rect[2] <= 0 || (mx >= c.entry.rect[0] && mx <= c.entry.rect[0] + c.entry.rect[2]);
            for (int a = 0; in_x && a < n; ++a) {
                float bnd[2];
                band(a, bnd);
                if (my >= bnd[0] && my <= bnd[1]) {
                    st->axis_selecting = true;
                    st->axis_mask = (uint8_t)(1u << a);
                    st->axis_press[0] = mx, st->axis_press[1] = my;
                    st->num_last_x = mx;
                }
            }
        }
    }
    int selected = 0;
    if (st->axis_selecting && (ctx->buttons_down & Button_Left) && !(ctx->buttons_released & Button_Left)) {
        // Up to 8 pixels of vertical wobble keep the selection at one axis, so an ordinary
        // horizontal drag stays a drag of one component.
        if (std::fabs(my - st->axis_press[1]) > 8 && c.found) {
            const float y0 = std::min(my, st->axis_press[1]), y1 = std::max(my, st->axis_press[1]);
            for (int a = 0; a < n; ++a) {
                float bnd[2];
                band(a, bnd);
                // Adds each row that overlaps the span between press and pointer. Bits are only
                // added, so moving back does not drop an axis before the button is released.
                if (bnd[1] >= y0 && bnd[0] <= y1) st->axis_mask |= (uint8_t)(1u << a);
            }
        }
        for (int a = 0; a < n; ++a) selected += (st->axis_mask >> a) & 1;
        if (selected >= 2) {
            // Taking over as the active widget, before the fields are built, ends the single
            // field's own drag. Otherwise its axis would move twice.
            ctx->active_id = id;
            const float dx = mx - st->num_last_x;
            if (dx != 0) {
                float step = speed;
                if (ctx->modifiers & Mod_Shift) step *= 0.1f;
                if (ctx->modifiers & Mod_Alt) step *= 0.01f;
                for (int a = 0; a < n; ++a)
                    if ((st->axis_mask >> a) & 1) v[a] += dx * step;
                changed = true;
            }
        }
        // Updated with a single axis selected as well, so the second axis joins without a jump by
        // the distance already covered.
        st->num_last_x = mx;
    } else if (!(ctx->buttons_down & Button_Left) || (ctx->buttons_released & Button_Left)) {
        st->axis_mask = 0;
        st->axis_selecting = false;
    } else {
        for (int a = 0; a < n; ++a) selected += (st->axis_mask >> a) & 1;
    }
    if (!shown.empty()) {
        row_begin(ctx, "HeaderRow", fill(1), fixed(th.drag_height), 1, 0, 0, 0, 0, 0, 0, 0, loc);
        float tc[4];
        put(tc, th.text);
        char ib[96];
        ui::label(ctx, inner_label(ib, sizeof ib, label, "VecHeader"), {}, {}, 0, tc, loc);
        const uint32_t sp = box_begin(ctx, "###Spacer", 0, loc);
        ctx->boxes[sp].size[0] = fill(1);
        box_end(ctx, loc);
        box_end(ctx, loc);
    }
    for (int a = 0; a < n; ++a) {
        float col[4];
        put(col, *colors[a]);
        push_id(ctx, AXES[a], loc);
        // The id pushed above keeps the fields apart, since they all have the same empty label.
        // While several axes are selected, text entry is off.
        changed |= _drag_vec_component(ctx, AXES[a], &v[a], format, 2, (st->axis_mask >> a) & 1, col, speed, 0,
                                       selected >= 2 ? Drag_No_Text_Entry : 0, loc);
        pop_id(ctx);
    }
    box_end(ctx, loc);
    return changed;
}

bool drag_vec2(UI_Context* ctx, std::string_view label, float* v, const char* format, float speed, bool compact,
               common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/drag_vec2] UI Context is required.");
    LMK_ASSERT(v != nullptr, "[ui/drag_vec2] Vector pointer is required.");
    return _drag_vec_n(ctx, label, v, 2, format, speed, compact, loc);
}
bool drag_vec3(UI_Context* ctx, std::string_view label, float* v, const char* format, float speed, bool compact,
               common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/drag_vec3] UI Context is required.");
    LMK_ASSERT(v != nullptr, "[ui/drag_vec3] Vector pointer is required.");
    return _drag_vec_n(ctx, label, v, 3, format, speed, compact, loc);
}
bool drag_vec4(UI_Context* ctx, std::string_view label, float* v, const char* format, float speed, bool compact,
               common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/drag_vec4] UI Context is required.");
    LMK_ASSERT(v != nullptr, "[ui/drag_vec4] Vector pointer is required.");
    return _drag_vec_n(ctx, label, v, 4, format, speed, compact, loc);
}

}  // namespace ui
