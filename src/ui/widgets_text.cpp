// The single-line text editor and the search bar.
//
// `input_text` edits the caller's std::string in place: every edit changes
// the string itself, so no view of the text points into memory the widget
// frees later. Caret and anchor are byte offsets kept on rune boundaries;
// insertions are cut to `max_len` at a rune boundary.
//
// The undo ring holds 16 snapshots. A snapshot of up to 256 bytes lives inline
// (pushing never allocates); a longer text is kept whole in a heap block the
// snapshot owns, so undo and the Commit_Mode Escape never cut a long path.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/painter.h"
#include "ui/ui_internal.h"
#include "ui/widgets.h"
#include "ui/widgets_draw_util.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// ---------------------------------------------------------------------------
// Snapshots

Text_Edit_State::~Text_Edit_State() {
    auto drop = [&](Text_Undo_Snapshot& s) {
        if (s.heap) mem->deallocate(s.heap, (size_t)s.heap_cap, 1);
        s.heap = nullptr;
        s.heap_cap = 0;
    };
    for (Text_Undo_Snapshot& s : ring) drop(s);
    drop(initial);
}

std::string_view snapshot_text(const Text_Undo_Snapshot& s) {
    return s.len <= TEXT_UNDO_INLINE ? std::string_view(s.buf, (size_t)s.len) : std::string_view(s.heap, (size_t)s.len);
}

static std::pmr::memory_resource* _mem(Text_Edit_State* u) {
    if (!u->mem) u->mem = std::pmr::get_default_resource();
    return u->mem;
}

static void _snapshot_store(Text_Edit_State* u, Text_Undo_Snapshot* s, std::string_view text, int cursor, int anchor) {
    if (text.size() <= (size_t)TEXT_UNDO_INLINE) {
        if (!text.empty()) std::memcpy(s->buf, text.data(), text.size());
    } else {
        if ((size_t)s->heap_cap < text.size()) {
            std::pmr::memory_resource* m = _mem(u);
            if (s->heap) m->deallocate(s->heap, (size_t)s->heap_cap, 1);
            s->heap_cap = (int64_t)std::max(text.size(), (size_t)s->heap_cap * 2);
            s->heap = (char*)m->allocate((size_t)s->heap_cap, 1);
        }
        std::memcpy(s->heap, text.data(), text.size());
    }
    s->len = (int64_t)text.size();
    s->cursor_pos = cursor;
    s->selection_anchor = anchor;
}

void _text_undo_push(Text_Edit_State* undo, std::string_view text, int cursor, int anchor, bool coalesce) {
    if (coalesce && undo->last_op_was_char && undo->index >= 0 && undo->index < undo->count) {
        _snapshot_store(undo, &undo->ring[undo->index], text, cursor, anchor);
    } else {
        int64_t at = undo->index + 1;
        if (undo->count == 0) at = 0;  // an empty ring starts at slot 0
        if (at >= TEXT_UNDO_RING) {
            // The oldest snapshot is dropped; its heap block moves to the freed end slot.
            Text_Undo_Snapshot oldest = undo->ring[0];
            for (int i = 0; i + 1 < TEXT_UNDO_RING; ++i) undo->ring[i] = undo->ring[i + 1];
            undo->ring[TEXT_UNDO_RING - 1].heap = oldest.heap;
            undo->ring[TEXT_UNDO_RING - 1].heap_cap = oldest.heap_cap;
            at = TEXT_UNDO_RING - 1;
        }
        _snapshot_store(undo, &undo->ring[at], text, cursor, anchor);
        undo->index = at;
        undo->count = at + 1;
    }
    undo->last_op_was_char = coalesce;
}

void _text_undo_reset_on_focus(Text_Edit_State* undo, std::string_view text, int cursor, int anchor) {
    _snapshot_store(undo, &undo->initial, text, cursor, anchor);
    undo->dirty_since_focus = false;
    undo->last_op_was_char = false;
    if (undo->count == 0) {
        _snapshot_store(undo, &undo->ring[0], text, cursor, anchor);
        undo->count = 1;
        undo->index = 0;
    } else if (snapshot_text(undo->ring[undo->index]) != text) {
        _text_undo_push(undo, text, cursor, anchor, false);
    }
}

// ---------------------------------------------------------------------------
// Text primitives

static bool _is_word(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
static bool _is_blank(unsigned c) { return c == ' ' || c == '\t' || c == '\n'; }

static int _next_char(std::string_view t, int pos) {
    if (pos >= (int)t.size()) return (int)t.size();
    size_t i = (size_t)pos;
    utf8_decode(t, &i);
    return (int)i;
}

static int _prev_char(std::string_view t, int pos) {
    if (pos <= 0) return 0;
    for (int k = 1; k <= 4 && k <= pos; ++k) {
        unsigned char c = (unsigned char)t[(size_t)(pos - k)];
        if ((c & 0xC0) == 0x80) continue;
        size_t i = (size_t)(pos - k);
        utf8_decode(t, &i);
        return i == (size_t)pos ? pos - k : pos - 1;
    }
    return pos - 1;
}

// The rune before `pos` (U+FFFD for malformed bytes).
static uint32_t _rune_before(std::string_view t, int pos) {
    int p = _prev_char(t, pos);
    size_t i = (size_t)p;
    uint32_t r = utf8_decode(t, &i);
    return i == (size_t)pos ? r : 0xFFFD;
}

// The rune boundary at or before `pos`, walking the text the way the decoder
// does (a malformed byte is a rune of its own).
static int _snap_back(std::string_view t, int pos) {
    if (pos <= 0) return 0;
    if (pos >= (int)t.size()) return (int)t.size();
    if (((unsigned char)t[(size_t)pos] & 0xC0) != 0x80) return pos;  // fast path: not a continuation byte
    int p = 0;
    for (;;) {
        const int q = _next_char(t, p);
        if (q >= pos) return q == pos ? pos : p;
        p = q;
    }
}

size_t utf8_cut(std::string_view bytes, size_t room) {
    if (bytes.size() <= room) return bytes.size();
    size_t n = room;
    while (n > 0 && ((unsigned char)bytes[n] & 0xC0) == 0x80) --n;
    return n;
}

int _find_prev_word_boundary(std::string_view text, int pos) {
    if (text.empty() || pos <= 0) return 0;
    int p = std::min(pos, (int)text.size());
    while (p > 0 && _is_blank(_rune_before(text, p))) p = _prev_char(text, p);
    while (p > 0 && _is_word(_rune_before(text, p))) p = _prev_char(text, p);
    return p;
}

int _find_next_word_boundary(std::string_view text, int pos) {
    const int n = (int)text.size();
    if (text.empty() || pos >= n) return n;
    int p = std::max(pos, 0);
    while (p < n && _is_word((unsigned char)text[(size_t)p])) ++p;
    while (p < n && _is_blank((unsigned char)text[(size_t)p])) ++p;
    return p;
}

static int _char_count(std::string_view t, int pos) {
    int n = 0;
    for (int p = 0; p < pos && p < (int)t.size(); p = _next_char(t, p)) ++n;
    return n;
}

static int _byte_of_char(std::string_view t, int chars) {
    int p = 0;
    for (int k = 0; k < chars && p < (int)t.size(); ++k) p = _next_char(t, p);
    return p;
}

int _display_cursor_pos(std::string_view text, int pos, bool password) {
    return password ? 3 * _char_count(text, pos) : pos;
}

void _delete_text_range(std::string* text, int a, int b) {
    const int n = (int)text->size();
    if (n == 0) return;
    a = std::clamp(a, 0, n);
    b = std::clamp(b, 0, n);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    text->erase((size_t)a, (size_t)(b - a));
}

int _insert_text_at_cursor(std::string* text, int pos, std::string_view bytes, int max_len) {
    const int n = (int)text->size();
    pos = std::clamp(pos, 0, n);
    if (bytes.empty() || n >= max_len) return pos;
    const size_t take = utf8_cut(bytes, (size_t)(max_len - n));
    text->insert((size_t)pos, bytes.data(), take);
    return pos + (int)take;
}

// ---------------------------------------------------------------------------
// Identity

uint64_t _get_input_field_id(UI_Context* ctx, std::string_view label, common::Src_Loc loc) {
    LMK_ASSERT(ctx->id_stack_len < UI_ID_STACK_CAP, "[ui/_get_input_field_id] ID Stack overflow!");
    const uint64_t top = id_stack_top(ctx);
    if (!label_display_text(label).empty()) return top ^ fnv1a64(label) ^ fnv1a64("InputField");
    const uint64_t line = (uint64_t)(int64_t)(int32_t)loc.line, column = (uint64_t)(int64_t)(int32_t)loc.column;
    return top ^ fnv1a64(loc.file ? loc.file : "") ^ ((line << 32) | column) ^ fnv1a64(label.empty() ? "InputField" : label);
}

static Text_Edit_State* _find_edit_state(UI_Context* ctx, uint64_t id) {
    auto it = ctx->typed_states.find(id);
    if (it == ctx->typed_states.end() || it->second.type != state_type_tag<Text_Edit_State>()) return nullptr;
    return static_cast<Text_Edit_State*>(it->second.data);
}

static float _text_w(UI_Context* ctx, std::string_view s, float font_size) {
    if (s.empty() || !ctx->measure_text_proc) return 0;
    return ctx->measure_text_proc(s, font_size).width;
}

// The displayed text of an unfocused Ellipsis_Start field: "…" and a tail
// that fits in `avail`, starting at a "/" when one still fits.
static std::string_view _ellipsis(UI_Context* ctx, std::string_view text, float avail, float fs, char* out,
                                  size_t cap) {
    static constexpr std::string_view ELL = "\xE2\x80\xA6";
    if (_text_w(ctx, text, fs) <= avail) return text;
    const float ell = _text_w(ctx, ELL, fs);
    if (ell > avail) return ELL;
    const int n = (int)text.size();
    auto snap_fwd = [&](int p) {
        while (p < n && ((unsigned char)text[(size_t)p] & 0xC0) == 0x80) ++p;
        return p;
    };
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (_text_w(ctx, text.substr((size_t)snap_fwd(mid)), fs) <= avail - ell)
            hi = mid;
        else
            lo = mid + 1;
    }
    int s = snap_fwd(lo);
    if (s < n && text[(size_t)s] != '/') {
        size_t slash = text.find('/', (size_t)s);
        if (slash != std::string_view::npos) s = (int)slash;
    }
    std::string_view tail = text.substr((size_t)s);
    const size_t k = std::min(tail.size(), cap - ELL.size());
    std::memcpy(out, ELL.data(), ELL.size());
    std::memcpy(out + ELL.size(), tail.data(), k);
    return std::string_view(out, ELL.size() + k);
}

// ---------------------------------------------------------------------------
// input_text

namespace {
struct Field {
    std::string* text;
    UI_Persistent_State* st;
    int caret() const { return st->cursor_pos; }
    bool has_sel() const { return st->selection_anchor != -1 && st->selection_anchor != st->cursor_pos; }
    int lo() const { return std::min(st->cursor_pos, st->selection_anchor); }
    int hi() const { return std::max(st->cursor_pos, st->selection_anchor); }
    void delete_selection() {
        const int a = lo();
        _delete_text_range(text, lo(), hi());
        st->cursor_pos = a;
        st->selection_anchor = -1;
    }
    void select_all() {
        st->selection_anchor = 0;
        st->cursor_pos = (int)text->size();
    }
};
}  // namespace

static void _restore(Field& f, Text_Edit_State* undo) {
    const Text_Undo_Snapshot& s = undo->ring[undo->index];
    f.text->assign(snapshot_text(s));
    const int n = (int)f.text->size();
    f.st->cursor_pos = (int)std::clamp<int64_t>(s.cursor_pos, 0, n);
    f.st->selection_anchor = s.selection_anchor < 0 ? -1 : (int)std::clamp<int64_t>(s.selection_anchor, 0, n);
    undo->last_op_was_char = false;
}

// The displayed text: the text, or one "•" per character of it.
static std::string_view _masked(UI_Context* ctx, std::string_view text) {
    const int chars = _char_count(text, (int)text.size());
    std::string dots;
    dots.reserve((size_t)chars * 3);
    for (int i = 0; i < chars; ++i) dots += "\xE2\x80\xA2";
    return frame_string(ctx, dots);
}

bool input_text(UI_Context* ctx, std::string_view label, std::string* text, int max_len, std::string_view hint,
                uint32_t flags, UI_Size size_x, UI_Size size_y, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/input_text] UI Context is required.");
    LMK_ASSERT(text != nullptr, "[ui/input_text] Text pointer is required.");
    const UI_Theme& th = ctx->theme;
    const bool password = flags & Password, commit_mode = flags & Commit_Mode;
    const bool ellipsis = flags >= Ellipsis_Start;

    // 1-3. Identity and layout.
    const std::string_view visible = label_display_text(label);
    const bool has_row = !visible.empty();
    if (has_row) {
        row_begin(ctx, label, size_x, UI_Size{}, 1, 0, 0, th.input_label_gap, 0, 0, 0, 0, loc);
        float tc[4];
        put(tc, th.text);
        char buf[320];
        ui::label(ctx, inner_label(buf, sizeof buf, visible, "label"), {}, {}, 0, tc, loc);
    }
    const uint32_t bi = box_begin(ctx, has_row || label.empty() ? std::string_view("InputField") : label,
                                  Clickable | Draw_Background | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[bi];
        b.size[0] = has_row || is_unset(size_x) ? fill() : size_x;
        b.size[1] = is_unset(size_y) ? fixed(th.input_height) : size_y;
        pad(b, th.input_padding);
        radius_all(b, th.input_corner_radius);
        b.border_width = th.input_border_width;
    }
    const uint64_t id = ctx->boxes[bi].id;

    // 4. State and signal.
    Field f{text, _get_or_create_persistent_state(ctx, id)};
    UI_Persistent_State* st = f.st;
    const UI_Signal sig = signal_from_box(ctx, bi, UI_Cursor_Kind::Pointing_Hand);
    if (hovered(sig)) ctx->cursor = UI_Cursor_Kind::IBeam;
    bool focused = ctx->focus_id == id;
    const bool newly = focused && ctx->prev_focus_id != id;
    Text_Edit_State* undo = focused ? state_get<Text_Edit_State>(ctx, id) : _find_edit_state(ctx, id);
    if (undo && !undo->mem) undo->mem = ctx->allocator;
    const bool was_focused = undo && undo->was_focused;
    const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    const float pad_l = ctx->boxes[bi].padding[3];
    const bool left_pressed = ctx->buttons_pressed & Button_Left;
    bool changed = false, edited = false;

    auto offset_at_mouse = [&]() {
        const float x = st->text_scroll + ctx->mouse_pos[0] - (sig.rect[0] + pad_l);
        if (password) {
            const int d = font_calc_cursor_index_from_x(&ctx->font, _masked(ctx, *text), x);
            return _byte_of_char(*text, d / 3);
        }
        return _snap_back(*text, std::clamp(font_calc_cursor_index_from_x(&ctx->font, *text, x), 0, (int)text->size()));
    };
    auto commit = [&]() {
        if (undo && undo->dirty_since_focus) {
            undo->dirty_since_focus = false;
            changed = true;
        }
    };

    // 5. A click on the field.
    bool clicked_now = false;
    if (hovered(sig) && left_pressed) {
        clicked_now = true;
        if (ctx->focus_id != id) {
            ctx->focus_id = id;
            ctx->caret_time = 0;
        }
        focused = true;
        if (!undo) undo = state_get<Text_Edit_State>(ctx, id), undo->mem = ctx->allocator;
        if (!undo->was_focused) _text_undo_reset_on_focus(undo, *text, st->cursor_pos, st->selection_anchor);
        const int at = offset_at_mouse();
        if (sig.flags & Triple_Clicked) {
            f.select_all();
        } else if (sig.flags & Double_Clicked) {
            int a = _find_prev_word_boundary(*text, at), e = a;
            while (e < (int)text->size() && _is_word((unsigned char)(*text)[(size_t)e])) ++e;
            st->selection_anchor = a;
            st->cursor_pos = e;
        } else if (!was_focused && (flags & Select_All_On_Focus)) {
            f.select_all();
        } else {
            st->cursor_pos = at;
            st->selection_anchor = -1;
            st->drag_selecting = true;
        }
        ctx->caret_time = 0;
    }
    // 6. Focus given by code.
    if (newly && !clicked_now) {
        if (!undo->was_focused) _text_undo_reset_on_focus(undo, *text, st->cursor_pos, st->selection_anchor);
        if (flags & Select_All_On_Focus) f.select_all();
    }
    // 7. A press elsewhere takes focus away.
    if (focused && !hovered(sig) && left_pressed) {
        ctx->focus_id = 0;
        focused = false;
    }
    // Focus lost this frame, by a press elsewhere or by anyone else: a dirty
    // Commit_Mode text is committed.
    if (!focused && was_focused) {
        st->selection_anchor = -1;
        st->drag_selecting = false;
        if (commit_mode) commit();
    }
    // 8. Drag selection.
    if (st->drag_selecting) {
        if (ctx->buttons_down & Button_Left) {
            if (!clicked_now) {
                const int at = offset_at_mouse();
                if (st->selection_anchor == -1) st->selection_anchor = st->cursor_pos;
                st->cursor_pos = at;
            }
        } else {
            st->drag_selecting = false;
        }
    }
    // 9. Clamp to the text and to rune boundaries.
    const int n0 = (int)text->size();
    st->cursor_pos = _snap_back(*text, std::clamp(st->cursor_pos, 0, n0));
    if (st->selection_anchor != -1) st->selection_anchor = _snap_back(*text, std::clamp(st->selection_anchor, 0, n0));

    // 10. Keys.
    bool submit = false, skip_chars = false;
    if (focused && !(flags & Read_Only)) {
        for (const UI_Key_Event& ev : ctx->key_events) {
            const bool shift = ev.mods & Mod_Shift, alt = ev.mods & Mod_Alt, cmd = ev.mods & Mod_Super;
            const bool ctrl_or_cmd = ev.mods & (Mod_Control | Mod_Super);
            const int n = (int)text->size();
            auto extend = [&](int to) {
                if (shift) {
                    if (st->selection_anchor == -1) st->selection_anchor = st->cursor_pos;
                } else {
                    st->selection_anchor = -1;
                }
                st->cursor_pos = to;
                ctx->caret_time = 0;
            };
            auto snapshot = [&]() { if (undo) _text_undo_push(undo, *text, st->cursor_pos, st->selection_anchor, false); };
            bool text_changed = false;
            switch (ev.key) {
                case Key_Left: {
                    int to = cmd ? 0 : alt ? _find_prev_word_boundary(*text, f.caret()) : _prev_char(*text, f.caret());
                    if (!shift && f.has_sel()) to = f.lo();
                    extend(to);
                    break;
                }
                case Key_Right: {
                    int to = cmd ? n : alt ? _find_next_word_boundary(*text, f.caret()) : _next_char(*text, f.caret());
                    if (!shift && f.has_sel()) to = f.hi();
                    extend(to);
                    break;
                }
                case Key_Home: extend(0); break;
                case Key_End: extend(n); break;
                case Key_Backspace: {
                    const size_t before = text->size();
                    if (f.has_sel()) {
                        f.delete_selection();
                    } else if (cmd) {
                        _delete_text_range(text, 0, f.caret());
                        st->cursor_pos = 0;
                    } else if (alt) {
                        int a = _find_prev_word_boundary(*text, f.caret());
                        _delete_text_range(text, a, f.caret());
                        st->cursor_pos = a;
                    } else if (f.caret() > 0) {
                        int a = _prev_char(*text, f.caret());
                        _delete_text_range(text, a, f.caret());
                        st->cursor_pos = a;
                    }
                    st->selection_anchor = -1;
                    text_changed = text->size() != before;
                    if (text_changed) snapshot();
                    break;
                }
                case Key_Delete: {
                    const size_t before = text->size();
                    if (f.has_sel()) {
                        f.delete_selection();
                    } else if (alt) {
                        _delete_text_range(text, f.caret(), _find_next_word_boundary(*text, f.caret()));
                    } else if (f.caret() < n) {
                        _delete_text_range(text, f.caret(), _next_char(*text, f.caret()));
                    }
                    st->selection_anchor = -1;
                    text_changed = text->size() != before;
                    if (text_changed) snapshot();
                    break;
                }
                case Key_Enter:
                case Key_Keypad_Enter:
                    submit = true;
                    ctx->focus_id = 0;
                    st->selection_anchor = -1;
                    break;
                case Key_Escape:
                    ctx->focus_id = 0;
                    st->selection_anchor = -1;
                    if (commit_mode && undo) {
                        text->assign(snapshot_text(undo->initial));
                        undo->dirty_since_focus = false;
                        st->cursor_pos = std::min(st->cursor_pos, (int)text->size());
                    }
                    break;
                case Key_A:
                    if (ctrl_or_cmd) {
                        f.select_all();
                        skip_chars = true;
                    }
                    break;
                case Key_C:
                case Key_X:
                    if (ctrl_or_cmd && f.has_sel()) {
                        if (ctx->set_clipboard)
                            ctx->set_clipboard(ctx->clipboard_user_data,
                                               std::string_view(*text).substr((size_t)f.lo(), (size_t)(f.hi() - f.lo())));
                        if (ev.key == Key_X) {
                            f.delete_selection();
                            text_changed = true;
                            snapshot();
                        }
                    }
                    if (ctrl_or_cmd) skip_chars = true;
                    break;
                case Key_V:
                    if (ctrl_or_cmd) {
                        skip_chars = true;
                        if (!ctx->get_clipboard) break;
                        std::pmr::memory_resource* mem = ctx->allocator ? ctx->allocator : std::pmr::get_default_resource();
                        std::string_view clip = ctx->get_clipboard(ctx->clipboard_user_data, mem);
                        if (!clip.empty()) {
                            if (f.has_sel()) f.delete_selection();
                            st->cursor_pos = _insert_text_at_cursor(text, f.caret(), clip, max_len);
                            st->selection_anchor = -1;
                            text_changed = true;
                            snapshot();
                            mem->deallocate(const_cast<char*>(clip.data()), clip.size(), 1);
                        }
                    }
                    break;
                case Key_Z:
                case Key_Y:
                    if (ctrl_or_cmd) {
                        skip_chars = true;
                        if (!undo) break;
                        const bool redo = ev.key == Key_Y || shift;
                        if (!redo && undo->index >= 1) {
                            undo->index -= 1;
                            _restore(f, undo);
                            text_changed = true;
                        } else if (redo && undo->index + 1 < undo->count) {
                            undo->index += 1;
                            _restore(f, undo);
                            text_changed = true;
                        }
                    }
                    break;
                default: break;
            }
            if (text_changed) edited = true;
        }
    }

    // 11. Typed characters.
    if (focused && !(flags & Read_Only) && !skip_chars && !(ctx->modifiers & (Mod_Control | Mod_Super)) &&
        ctx->focus_id == id) {
        for (uint32_t r : ctx->chars) {
            if (r < 32 || r == 127 || (r >= 0xE000 && r <= 0xF8FF)) continue;
            if ((flags & Integer_Chars) && !((r >= '0' && r <= '9') || r == '-')) continue;
            if ((flags & Decimal_Chars) && !((r >= '0' && r <= '9') || r == '-' || r == '.')) continue;
            const size_t before = text->size();
            bool sel = f.has_sel();
            if (sel) f.delete_selection();
            char enc[4];
            const int k = utf8_encode(r, enc);
            const int old_caret = f.caret();
            st->cursor_pos = _insert_text_at_cursor(text, f.caret(), std::string_view(enc, (size_t)k), max_len);
            st->selection_anchor = -1;
            if (sel || st->cursor_pos != old_caret || text->size() != before) {
                edited = true;
                if (undo) _text_undo_push(undo, *text, st->cursor_pos, -1, r != ' ');
            }
            ctx->caret_time = 0;
        }
    }

    // An edit can join bytes around the caret into one rune: keep both ends on boundaries.
    st->cursor_pos = _snap_back(*text, std::clamp(st->cursor_pos, 0, (int)text->size()));
    if (st->selection_anchor != -1)
        st->selection_anchor = _snap_back(*text, std::clamp(st->selection_anchor, 0, (int)text->size()));

    // 12. Report.
    if (edited && undo) undo->dirty_since_focus = true;
    if (edited && !commit_mode) changed = true;
    if (commit_mode && submit) commit();
    if (!focused || ctx->focus_id != id) {
        focused = false;
    }

    // 13-15. Look and displayed text.
    UI_Box& b = ctx->boxes[bi];
    if (focused) {
        put(b.bg_color, th.input_bg_focused);
        put(b.border_color, th.input_border_focused);
    } else if (hovered(sig)) {
        put(b.bg_color, th.input_bg_hovered);
        put(b.border_color, th.input_border_hovered);
    } else {
        put(b.bg_color, th.input_bg);
        put(b.border_color, th.input_border);
    }
    const float A = std::max(sig.content_size[0], 50.0f);
    std::string_view display = password ? _masked(ctx, *text) : std::string_view(*text);
    char ell_buf[1024];
    if (!focused && ellipsis && !password) display = _ellipsis(ctx, display, A - 8, fs, ell_buf, sizeof ell_buf);
    if (!display.empty()) {
        b.flags |= Draw_Text;
        box_set_text(ctx, bi, display);
        put(ctx->boxes[bi].text_color, th.input_text_color);
    } else if (!hint.empty()) {
        b.flags |= Draw_Text;
        box_set_text(ctx, bi, hint);
        put(ctx->boxes[bi].text_color, th.input_placeholder);
    }
    ctx->boxes[bi].text_align = 0;

    // 16. Caret and selection.
    if (focused) {
        const float caret_x = font_calc_cursor_x(&ctx->font, display, _display_cursor_pos(*text, st->cursor_pos, password));
        if (caret_x - st->text_scroll > A - 8) st->text_scroll = caret_x - (A - 8);
        st->text_scroll = std::max(std::min(caret_x, st->text_scroll), 0.0f);
        ctx->boxes[bi].scroll[0] = st->text_scroll;
        const float h = th.input_height - th.input_padding[0] - th.input_padding[2];
        if (f.has_sel()) {
            const float x0 = font_calc_cursor_x(&ctx->font, display, _display_cursor_pos(*text, f.lo(), password));
            const float x1 = font_calc_cursor_x(&ctx->font, display, _display_cursor_pos(*text, f.hi(), password));
            const float off[2] = {x0 - st->text_scroll, 0};
            uint32_t s = pinned_overlay_begin(ctx, "TextSelection", Overlay_Anchor::Top_Left, fixed(std::max(x1 - x0, 0.0f)),
                                              fixed(h), Floating | Draw_Background, off, 0, 0, 0, 0, loc);
            put(ctx->boxes[s].bg_color, th.input_selection);
            ctx->boxes[s].border_width = 0;
            radius_all(ctx->boxes[s], 0);
            box_end(ctx, loc);
        }
        if (ctx->caret_time - std::floor(ctx->caret_time) < 0.5f) {
            const float off[2] = {caret_x - st->text_scroll, 0};
            uint32_t c = pinned_overlay_begin(ctx, "TextCaret", Overlay_Anchor::Top_Left, fixed(th.caret_width), fixed(h),
                                              Floating | Draw_Background, off, 0, 0, 0, 0, loc);
            put(ctx->boxes[c].bg_color, th.input_caret);
            ctx->boxes[c].border_width = 0;
            radius_all(ctx->boxes[c], 0);
            box_end(ctx, loc);
        }
    } else {
        st->text_scroll = 0;
        ctx->boxes[bi].scroll[0] = 0;
    }

    // 17.
    if (undo) undo->was_focused = focused;
    box_end(ctx, loc);
    if (has_row) box_end(ctx, loc);
    return changed;
}

// The magnifier, drawn: the bundled fonts have no glyph for it.
static void _draw_magnifier(UI_Context* ctx, uint32_t box, Painter* p, void*) {
    const UI_Box& b = ctx->boxes[box];
    const float s = std::min(b.rect[2], b.rect[3]);
    const float cx = b.rect[0] + b.rect[2] * 0.5f - s * 0.07f, cy = b.rect[1] + b.rect[3] * 0.5f - s * 0.07f;
    const float r = s * 0.19f, t = std::max(s * 0.075f, 1.25f);
    const uint32_t c = wu::rgba8(b.text_color);
    painter_draw_rect(p, cx - r, cy - r, 2 * r, 2 * r, 0, c, r, t);
    const float k = r * 0.7071f + t * 0.5f, handle = s * 0.2f;
    painter_draw_line(p, cx + k, cy + k, cx + k + handle, cy + k + handle, c, t * 1.3f);
}

bool search_bar(UI_Context* ctx, std::string_view label, std::string* text, int max_len, std::string_view hint,
                UI_Size size_x, bool take_focus, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/search_bar] UI Context is required.");
    LMK_ASSERT(text != nullptr, "[ui/search_bar] Text pointer is required.");
    const UI_Theme& th = ctx->theme;
    const float ih = th.input_height;
    const uint32_t row = row_begin(ctx, label, size_x, fixed(ih), 1, 0, 0, th.input_label_gap, 0, 0, 0, 0, loc);
    const uint32_t mag = badge(ctx, "##SearchIcon", nullptr, nullptr, nullptr, th.input_corner_radius, loc);
    ctx->boxes[mag].size[0] = ctx->boxes[mag].size[1] = fixed(ih);
    box_equip_custom_draw(ctx, mag, _draw_magnifier, nullptr);
    bool changed = input_text(ctx, "", text, max_len, hint, 0, fill(), fill(), loc);
    if (take_focus) {
        // The field is the row's last child so far; it reads the keyboard
        // from the next frame on, as after a click.
        const uint64_t field = ctx->boxes[ctx->boxes[row].last_child].id;
        if (ctx->focus_id != field) ctx->focus_id = field, ctx->caret_time = 0;
    }
    if (!text->empty() && button(ctx, "\xE2\x9C\x95", fixed(ih), fixed(ih), th.input_corner_radius, loc)) {
        text->clear();
        changed = true;
    }
    box_end(ctx, loc);
    return changed;
}

}  // namespace ui
