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

bool text_field_has_focus(const UI_Context* ctx) {
    if (!ctx || ctx->focus_id == 0) return false;
    const auto it = ctx->typed_states.find(ctx->focus_id);
    if (it == ctx->typed_states.end() || it->second.type != state_type_tag<Text_Edit_State>()) return false;
    // Laid out by the last frame that ended (or, while a frame is built, by
    // the one before it).
    const Rect_Cache_Entry* e = ctx->rect_cache.find(ctx->focus_id);
    return e && e->last_frame + 1 >= ctx->frame_index;
}

static float _text_w(UI_Context* ctx, std::string_view s, float font_size) {
    if (s.empty() || !ctx->measure_text_proc) return 0;
    return ctx->measure_text_proc(s, font_size).width;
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

namespace {
// One call of input_text: the field's box and state, and what this frame's
// presses, keys and characters did to it.
struct Text_Field_Frame {
    UI_Context* ctx = nullptr;
    Field field{};
    uint32_t flags = 0;
    int max_len = 0;
    bool password = false, commit_mode = false;
    uint32_t box = 0;
    uint64_t id = 0;
    UI_Signal signal{};
    Text_Edit_State* undo = nullptr;
    bool focused = false, newly_focused = false, was_focused = false, clicked_now = false, left_pressed = false;
    float pad_left = 0;
    // The results: `changed` is what input_text answers; `edited` says the text changed this frame.
    bool changed = false, edited = false, submit = false, skip_chars = false;
    // The displayed text (it may point into the caller's ellipsis buffer) and the width it is fitted to.
    std::string_view display;
    float avail_width = 0;
};
}  // namespace

// 1-3. The label row (only when the label has visible text) and the field's
// box; true when the row was opened.
static bool _text_field_open(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y,
                             common::Src_Loc loc, uint32_t* box) {
    const UI_Theme& th = ctx->theme;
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
    *box = bi;
    return has_row;
}

// 4. The field's persistent state, its signal and its focus as the frame
// found it.
static void _text_field_attach(Text_Field_Frame& fr, std::string* text) {
    UI_Context* ctx = fr.ctx;
    fr.id = ctx->boxes[fr.box].id;
    fr.field = Field{text, _get_or_create_persistent_state(ctx, fr.id)};
    fr.signal = signal_from_box(ctx, fr.box, UI_Cursor_Kind::Pointing_Hand);
    if (hovered(fr.signal)) ctx->cursor = UI_Cursor_Kind::IBeam;
    fr.focused = ctx->focus_id == fr.id;
    fr.newly_focused = fr.focused && ctx->prev_focus_id != fr.id;
    fr.undo = fr.focused ? state_get<Text_Edit_State>(ctx, fr.id) : _find_edit_state(ctx, fr.id);
    if (fr.undo && !fr.undo->mem) fr.undo->mem = ctx->allocator;
    fr.was_focused = fr.undo && fr.undo->was_focused;
    fr.pad_left = ctx->boxes[fr.box].padding[3];
    fr.left_pressed = ctx->buttons_pressed & Button_Left;
}

// The byte offset under the mouse, on a rune boundary.
static int _text_offset_at_mouse(const Text_Field_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    const std::string& text = *fr.field.text;
    const float x = fr.field.st->text_scroll + ctx->mouse_pos[0] - (fr.signal.rect[0] + fr.pad_left);
    if (fr.password) {
        const int d = font_calc_cursor_index_from_x(&ctx->font, _masked(ctx, text), x);
        return _byte_of_char(text, d / 3);
    }
    return _snap_back(text, std::clamp(font_calc_cursor_index_from_x(&ctx->font, text, x), 0, (int)text.size()));
}

// A Commit_Mode field reports its edits once, when they are committed.
static void _text_field_commit(Text_Field_Frame& fr) {
    if (fr.undo && fr.undo->dirty_since_focus) {
        fr.undo->dirty_since_focus = false;
        fr.changed = true;
    }
}

// 5. A click on the field focuses it and places the caret; a double click
// selects a word, a triple click everything.
static void _text_field_click(Text_Field_Frame& fr) {
    if (!(hovered(fr.signal) && fr.left_pressed)) return;
    UI_Context* ctx = fr.ctx;
    const std::string& text = *fr.field.text;
    UI_Persistent_State* st = fr.field.st;
    fr.clicked_now = true;
    if (ctx->focus_id != fr.id) {
        ctx->focus_id = fr.id;
        ctx->caret_time = 0;
    }
    fr.focused = true;
    if (!fr.undo) fr.undo = state_get<Text_Edit_State>(ctx, fr.id), fr.undo->mem = ctx->allocator;
    if (!fr.undo->was_focused) _text_undo_reset_on_focus(fr.undo, text, st->cursor_pos, st->selection_anchor);
    const int at = _text_offset_at_mouse(fr);
    if (fr.signal.flags & Triple_Clicked) {
        fr.field.select_all();
    } else if (fr.signal.flags & Double_Clicked) {
        int a = _find_prev_word_boundary(text, at), e = a;
        while (e < (int)text.size() && _is_word((unsigned char)text[(size_t)e])) ++e;
        st->selection_anchor = a;
        st->cursor_pos = e;
    } else if (!fr.was_focused && (fr.flags & Select_All_On_Focus)) {
        fr.field.select_all();
    } else {
        st->cursor_pos = at;
        st->selection_anchor = -1;
        st->drag_selecting = true;
    }
    ctx->caret_time = 0;
}

// 6-7. Focus given by code, focus taken by a press elsewhere, and focus lost
// this frame (by that press or to anyone else), which commits a dirty
// Commit_Mode text.
static void _text_field_update_focus(Text_Field_Frame& fr) {
    UI_Persistent_State* st = fr.field.st;
    if (fr.newly_focused && !fr.clicked_now) {
        if (!fr.undo->was_focused)
            _text_undo_reset_on_focus(fr.undo, *fr.field.text, st->cursor_pos, st->selection_anchor);
        if (fr.flags & Select_All_On_Focus) fr.field.select_all();
    }
    if (fr.focused && !hovered(fr.signal) && fr.left_pressed) {
        fr.ctx->focus_id = 0;
        fr.focused = false;
    }
    if (!fr.focused && fr.was_focused) {
        st->selection_anchor = -1;
        st->drag_selecting = false;
        if (fr.commit_mode) _text_field_commit(fr);
    }
}

// 8. A drag that began with a press on the field extends the selection.
static void _text_field_drag_select(Text_Field_Frame& fr) {
    UI_Persistent_State* st = fr.field.st;
    if (!st->drag_selecting) return;
    if (fr.ctx->buttons_down & Button_Left) {
        if (!fr.clicked_now) {
            const int at = _text_offset_at_mouse(fr);
            if (st->selection_anchor == -1) st->selection_anchor = st->cursor_pos;
            st->cursor_pos = at;
        }
    } else {
        st->drag_selecting = false;
    }
}

// Caret and anchor inside the text and on rune boundaries.
static void _text_field_snap_caret(Field& f) {
    const int n = (int)f.text->size();
    f.st->cursor_pos = _snap_back(*f.text, std::clamp(f.st->cursor_pos, 0, n));
    if (f.st->selection_anchor != -1)
        f.st->selection_anchor = _snap_back(*f.text, std::clamp(f.st->selection_anchor, 0, n));
}

// The caret moves to `to`; with Shift the selection grows from its anchor,
// without it the selection goes.
static void _text_caret_move(Text_Field_Frame& fr, int to, bool shift) {
    UI_Persistent_State* st = fr.field.st;
    if (shift) {
        if (st->selection_anchor == -1) st->selection_anchor = st->cursor_pos;
    } else {
        st->selection_anchor = -1;
    }
    st->cursor_pos = to;
    fr.ctx->caret_time = 0;
}

// An undo step for an edit made by a key.
static void _text_undo_snapshot(Text_Field_Frame& fr) {
    if (fr.undo) _text_undo_push(fr.undo, *fr.field.text, fr.field.st->cursor_pos, fr.field.st->selection_anchor, false);
}

// Backspace: the selection, the line before the caret (Command), the word
// before it (Alt) or the rune before it. True when the text changed.
static bool _text_delete_backward(Text_Field_Frame& fr, bool cmd, bool alt) {
    Field& f = fr.field;
    std::string* text = f.text;
    const size_t before = text->size();
    if (f.has_sel()) {
        f.delete_selection();
    } else if (cmd) {
        _delete_text_range(text, 0, f.caret());
        f.st->cursor_pos = 0;
    } else if (alt) {
        int a = _find_prev_word_boundary(*text, f.caret());
        _delete_text_range(text, a, f.caret());
        f.st->cursor_pos = a;
    } else if (f.caret() > 0) {
        int a = _prev_char(*text, f.caret());
        _delete_text_range(text, a, f.caret());
        f.st->cursor_pos = a;
    }
    f.st->selection_anchor = -1;
    const bool text_changed = text->size() != before;
    if (text_changed) _text_undo_snapshot(fr);
    return text_changed;
}

// Delete: the selection, the word after the caret (Alt) or the rune after
// it. True when the text changed.
static bool _text_delete_forward(Text_Field_Frame& fr, bool alt) {
    Field& f = fr.field;
    std::string* text = f.text;
    const size_t before = text->size();
    if (f.has_sel()) {
        f.delete_selection();
    } else if (alt) {
        _delete_text_range(text, f.caret(), _find_next_word_boundary(*text, f.caret()));
    } else if (f.caret() < (int)before) {
        _delete_text_range(text, f.caret(), _next_char(*text, f.caret()));
    }
    f.st->selection_anchor = -1;
    const bool text_changed = text->size() != before;
    if (text_changed) _text_undo_snapshot(fr);
    return text_changed;
}

// Copy (and for a cut, delete) the selection. True when the text changed.
static bool _text_copy_selection(Text_Field_Frame& fr, bool cut) {
    UI_Context* ctx = fr.ctx;
    Field& f = fr.field;
    if (!f.has_sel()) return false;
    if (ctx->set_clipboard)
        ctx->set_clipboard(ctx->clipboard_user_data,
                           std::string_view(*f.text).substr((size_t)f.lo(), (size_t)(f.hi() - f.lo())));
    if (!cut) return false;
    f.delete_selection();
    _text_undo_snapshot(fr);
    return true;
}

// Paste the clipboard over the selection. True when the text changed.
static bool _text_paste(Text_Field_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    Field& f = fr.field;
    if (!ctx->get_clipboard) return false;
    std::pmr::memory_resource* mem = ctx->allocator ? ctx->allocator : std::pmr::get_default_resource();
    std::string_view clip = ctx->get_clipboard(ctx->clipboard_user_data, mem);
    if (clip.empty()) return false;
    if (f.has_sel()) f.delete_selection();
    f.st->cursor_pos = _insert_text_at_cursor(f.text, f.caret(), clip, fr.max_len);
    f.st->selection_anchor = -1;
    _text_undo_snapshot(fr);
    mem->deallocate(const_cast<char*>(clip.data()), clip.size(), 1);
    return true;
}

// One step back or forward in the undo ring. True when the text changed.
static bool _text_undo_redo(Text_Field_Frame& fr, bool redo) {
    Text_Edit_State* undo = fr.undo;
    if (!undo) return false;
    if (!redo && undo->index >= 1) {
        undo->index -= 1;
    } else if (redo && undo->index + 1 < undo->count) {
        undo->index += 1;
    } else {
        return false;
    }
    _restore(fr.field, undo);
    return true;
}

// One key of the focused field. True when the key changed the text.
static bool _text_field_key(Text_Field_Frame& fr, const UI_Key_Event& ev) {
    UI_Context* ctx = fr.ctx;
    Field& f = fr.field;
    UI_Persistent_State* st = f.st;
    std::string* text = f.text;
    const bool shift = ev.mods & Mod_Shift, alt = ev.mods & Mod_Alt, cmd = ev.mods & Mod_Super;
    const bool ctrl_or_cmd = ev.mods & (Mod_Control | Mod_Super);
    const int n = (int)text->size();
    switch (ev.key) {
        case Key_Left: {
            int to = cmd ? 0 : alt ? _find_prev_word_boundary(*text, f.caret()) : _prev_char(*text, f.caret());
            if (!shift && f.has_sel()) to = f.lo();
            _text_caret_move(fr, to, shift);
            return false;
        }
        case Key_Right: {
            int to = cmd ? n : alt ? _find_next_word_boundary(*text, f.caret()) : _next_char(*text, f.caret());
            if (!shift && f.has_sel()) to = f.hi();
            _text_caret_move(fr, to, shift);
            return false;
        }
        case Key_Home: _text_caret_move(fr, 0, shift); return false;
        case Key_End: _text_caret_move(fr, n, shift); return false;
        case Key_Backspace: return _text_delete_backward(fr, cmd, alt);
        case Key_Delete: return _text_delete_forward(fr, alt);
        case Key_Enter:
        case Key_Keypad_Enter:
            fr.submit = true;
            ctx->focus_id = 0;
            st->selection_anchor = -1;
            return false;
        case Key_Escape:
            ctx->focus_id = 0;
            st->selection_anchor = -1;
            if (fr.commit_mode && fr.undo) {
                text->assign(snapshot_text(fr.undo->initial));
                fr.undo->dirty_since_focus = false;
                st->cursor_pos = std::min(st->cursor_pos, (int)text->size());
            }
            return false;
        case Key_A:
            if (ctrl_or_cmd) {
                f.select_all();
                fr.skip_chars = true;
            }
            return false;
        case Key_C:
        case Key_X:
            if (!ctrl_or_cmd) return false;
            fr.skip_chars = true;
            return _text_copy_selection(fr, ev.key == Key_X);
        case Key_V:
            if (!ctrl_or_cmd) return false;
            fr.skip_chars = true;
            return _text_paste(fr);
        case Key_Z:
        case Key_Y:
            if (!ctrl_or_cmd) return false;
            fr.skip_chars = true;
            return _text_undo_redo(fr, ev.key == Key_Y || shift);
        default: return false;
    }
}

// 11. Typed characters `first` to `last` of the frame replace the selection
// or go in at the caret, filtered for number fields; each is an undo step
// (runs of letters merge).
static void _text_field_type(Text_Field_Frame& fr, size_t first, size_t last) {
    UI_Context* ctx = fr.ctx;
    Field& f = fr.field;
    UI_Persistent_State* st = f.st;
    std::string* text = f.text;
    if (fr.skip_chars || (ctx->modifiers & (Mod_Control | Mod_Super)) || ctx->focus_id != fr.id) return;
    for (size_t i = first; i < last; ++i) {
        const uint32_t r = ctx->chars[i];
        if (r < 32 || r == 127 || (r >= 0xE000 && r <= 0xF8FF)) continue;
        if ((fr.flags & Integer_Chars) && !((r >= '0' && r <= '9') || r == '-')) continue;
        if ((fr.flags & Decimal_Chars) && !((r >= '0' && r <= '9') || r == '-' || r == '.')) continue;
        const size_t before = text->size();
        bool sel = f.has_sel();
        if (sel) f.delete_selection();
        char enc[4];
        const int k = utf8_encode(r, enc);
        const int old_caret = f.caret();
        st->cursor_pos = _insert_text_at_cursor(text, f.caret(), std::string_view(enc, (size_t)k), fr.max_len);
        st->selection_anchor = -1;
        if (sel || st->cursor_pos != old_caret || text->size() != before) {
            fr.edited = true;
            if (fr.undo) _text_undo_push(fr.undo, *text, st->cursor_pos, -1, r != ' ');
        }
        ctx->caret_time = 0;
    }
}

// 10-11. The frame's keys and typed characters, in the order they came: a
// character typed before Enter goes in before the submit drops the focus;
// what comes after the field lost the keyboard is not its own.
static void _text_field_input(Text_Field_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    if (!fr.focused || (fr.flags & Read_Only)) return;
    const size_t typed = ctx->chars.size();
    size_t next = 0;
    for (const UI_Key_Event& ev : ctx->key_events) {
        const size_t before = std::clamp((size_t)std::max<int64_t>(ev.chars_before, 0), next, typed);
        _text_field_type(fr, next, before);
        next = before;
        if (ctx->focus_id != fr.id) return;
        if (_text_field_key(fr, ev)) fr.edited = true;
    }
    _text_field_type(fr, next, typed);
}

// 12. What the call reports: every edit at once, or in Commit_Mode only a
// committed text.
static void _text_field_report(Text_Field_Frame& fr) {
    if (fr.edited && fr.undo) fr.undo->dirty_since_focus = true;
    if (fr.edited && !fr.commit_mode) fr.changed = true;
    if (fr.commit_mode && fr.submit) _text_field_commit(fr);
    if (!fr.focused || fr.ctx->focus_id != fr.id) {
        fr.focused = false;
    }
}

// 13-15. Colours of the state, and the displayed text: the text (masked for
// a password, shortened from the start for an unfocused Ellipsis_Start
// field, into `shortened`: "…" and the end that fits, from a "/" where one
// is left) or the hint.
static void _text_field_paint(Text_Field_Frame& fr, std::string_view hint, std::string* shortened) {
    UI_Context* ctx = fr.ctx;
    const UI_Theme& th = ctx->theme;
    const std::string& text = *fr.field.text;
    const uint32_t bi = fr.box;
    UI_Box& b = ctx->boxes[bi];
    if (fr.focused) {
        put(b.bg_color, th.input_bg_focused);
        put(b.border_color, th.input_border_focused);
    } else if (hovered(fr.signal)) {
        put(b.bg_color, th.input_bg_hovered);
        put(b.border_color, th.input_border_hovered);
    } else {
        put(b.bg_color, th.input_bg);
        put(b.border_color, th.input_border);
    }
    fr.avail_width = std::max(fr.signal.content_size[0], 50.0f);
    const float font_size = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    const bool ellipsis = fr.flags >= Ellipsis_Start;
    std::string_view display = fr.password ? _masked(ctx, text) : std::string_view(text);
    if (!fr.focused && ellipsis && !fr.password && _text_w(ctx, display, font_size) > fr.avail_width - 8) {
        *shortened = cut_text(display, fr.avail_width - 8, Text_Cut::Start,
                              [&](std::string_view t) { return _text_w(ctx, t, font_size); });
        display = *shortened;
    }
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
    fr.display = display;
}

// A thin overlay of the field at `x` (from the scrolled text's start).
static void _text_field_overlay(UI_Context* ctx, std::string_view name, float x, float width, float height,
                                const UI_Color& color, common::Src_Loc loc) {
    const float off[2] = {x, 0};
    const uint32_t i = pinned_overlay_begin(ctx, name, Overlay_Anchor::Top_Left, fixed(width), fixed(height),
                                            Floating | Draw_Background, off, 0, 0, 0, 0, loc);
    put(ctx->boxes[i].bg_color, color);
    ctx->boxes[i].border_width = 0;
    radius_all(ctx->boxes[i], 0);
    box_end(ctx, loc);
}

// 16. The focused field scrolls to keep the caret in view and draws the
// selection and the blinking caret; an unfocused one shows its start.
static void _text_field_caret(Text_Field_Frame& fr, common::Src_Loc loc) {
    UI_Context* ctx = fr.ctx;
    const UI_Theme& th = ctx->theme;
    const Field& f = fr.field;
    UI_Persistent_State* st = f.st;
    const std::string& text = *f.text;
    if (!fr.focused) {
        st->text_scroll = 0;
        ctx->boxes[fr.box].scroll[0] = 0;
        return;
    }
    const float A = fr.avail_width;
    const float caret_x = font_calc_cursor_x(&ctx->font, fr.display, _display_cursor_pos(text, st->cursor_pos, fr.password));
    if (caret_x - st->text_scroll > A - 8) st->text_scroll = caret_x - (A - 8);
    st->text_scroll = std::max(std::min(caret_x, st->text_scroll), 0.0f);
    ctx->boxes[fr.box].scroll[0] = st->text_scroll;
    const float h = th.input_height - th.input_padding[0] - th.input_padding[2];
    if (f.has_sel()) {
        const float x0 = font_calc_cursor_x(&ctx->font, fr.display, _display_cursor_pos(text, f.lo(), fr.password));
        const float x1 = font_calc_cursor_x(&ctx->font, fr.display, _display_cursor_pos(text, f.hi(), fr.password));
        _text_field_overlay(ctx, "TextSelection", x0 - st->text_scroll, std::max(x1 - x0, 0.0f), h, th.input_selection,
                            loc);
    }
    if (ctx->caret_time - std::floor(ctx->caret_time) < 0.5f)
        _text_field_overlay(ctx, "TextCaret", caret_x - st->text_scroll, th.caret_width, h, th.input_caret, loc);
}

bool input_text(UI_Context* ctx, std::string_view label, std::string* text, int max_len, std::string_view hint,
                uint32_t flags, UI_Size size_x, UI_Size size_y, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/input_text] UI Context is required.");
    LMK_ASSERT(text != nullptr, "[ui/input_text] Text pointer is required.");
    Text_Field_Frame fr{.ctx = ctx,
                        .flags = flags,
                        .max_len = max_len,
                        .password = (flags & Password) != 0,
                        .commit_mode = (flags & Commit_Mode) != 0};

    const bool has_row = _text_field_open(ctx, label, size_x, size_y, loc, &fr.box);
    _text_field_attach(fr, text);
    _text_field_click(fr);
    _text_field_update_focus(fr);
    _text_field_drag_select(fr);
    _text_field_snap_caret(fr.field);
    _text_field_input(fr);
    // An edit can join bytes around the caret into one rune: keep both ends on boundaries.
    _text_field_snap_caret(fr.field);
    _text_field_report(fr);
    std::string shortened;
    _text_field_paint(fr, hint, &shortened);
    _text_field_caret(fr, loc);

    // 17. The undo state remembers the focus for the next frame's focus changes.
    if (fr.undo) fr.undo->was_focused = fr.focused;
    box_end(ctx, loc);
    if (has_row) box_end(ctx, loc);
    return fr.changed;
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
    // The icon is drawn, not written: the badge's label is its identity only
    // (as text it would show through the icon, cut to the square).
    ctx->boxes[mag].flags &= ~Draw_Text;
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
