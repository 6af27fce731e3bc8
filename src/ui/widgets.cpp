// Basic widgets and property rows.
//
// Each widget opens its boxes, fills layout and look from its arguments and
// the theme, asks for its signal and returns what the caller needs. Sizes set
// by next-box modifiers win: a widget only fills a size that is still unset.

#include <algorithm>
#include <cstdio>

#include "ui/widgets.h"
#include "ui/ui_internal.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

uint64_t id_stack_top(const UI_Context* ctx) { return ctx->id_stack[ctx->id_stack_len]; }

// "prefix%s" with a label, into a caller buffer.
static std::string_view _fmt_label(char* buf, size_t cap, const char* prefix, std::string_view text) {
    int n = snprintf(buf, cap, "%s%.*s", prefix, (int)text.size(), text.data());
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

static bool _engaged(const UI_Signal& s) { return s.flags & (Pressed | Dragging); }

// ---------------------------------------------------------------------------

void label(UI_Context* ctx, std::string_view text, UI_Size size_x, UI_Size size_y, uint8_t align,
           const float color[4], common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, text, Draw_Text, loc);
    UI_Box& b = ctx->boxes[i];
    if (is_unset(b.size[0]) && !is_unset(size_x)) b.size[0] = size_x;
    if (is_unset(b.size[1]) && !is_unset(size_y)) b.size[1] = size_y;
    box_set_text(ctx, i, label_display_text(text));
    UI_Box& bb = ctx->boxes[i];
    if (!(bb.text_color[3] > 0)) {
        if (all_zero(color))
            put(bb.text_color, ctx->theme.text);
        else
            put(bb.text_color, color);
    }
    bb.text_align = align;
    box_end(ctx, loc);
}

bool button(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, float radius,
            common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/button] UI Context is required.");
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, label, Clickable | Draw_Background | Draw_Border | Draw_Text, loc);
    {
        UI_Box& b = ctx->boxes[i];
        if (is_unset(b.size[0])) b.size[0] = is_unset(size_x) ? th.button_width : size_x;
        if (is_unset(b.size[1])) b.size[1] = is_unset(size_y) ? th.button_height : size_y;
        pad(b, th.button_padding);
        b.text_align = 1;
        radius_all(b, radius >= 0 ? radius : th.button_corner_radius);
        b.border_width = th.button_border_width;
    }
    box_set_text(ctx, i, label_display_text(label));
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Pointing_Hand);
    UI_Box& b = ctx->boxes[i];
    if (_engaged(s)) {
        put(b.bg_color, th.button_bg_pressed);
        put(b.border_color, th.button_border_pressed);
    } else if (hovered(s)) {
        put(b.bg_color, th.button_bg_hovered);
        put(b.border_color, th.button_border_hovered);
    } else {
        put(b.bg_color, th.button_bg);
        put(b.border_color, th.button_border);
    }
    put(b.text_color, th.button_text);
    if (hovered(s) || _engaged(s)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
    box_end(ctx, loc);
    return clicked(s);
}

bool checkbox(UI_Context* ctx, std::string_view label, bool* value, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/checkbox] UI Context is required.");
    LMK_ASSERT(value != nullptr, "[ui/checkbox] Value pointer is required.");
    const UI_Theme& th = ctx->theme;
    const uint32_t outer = box_begin(ctx, label, Clickable, loc);
    {
        UI_Box& b = ctx->boxes[outer];
        b.layout_axis = Axis::X;
        b.size[0] = UI_Size{};
        b.size[1] = UI_Size{UI_Size_Kind::Fit, th.input_height, th.input_height, th.input_height, 1};
        b.child_align = 1;
        b.gap = th.checkbox_gap;
    }
    const UI_Signal s = signal_from_box(ctx, outer, UI_Cursor_Kind::Pointing_Hand);
    if (clicked(s)) *value = !*value;
    const bool checked = *value;
    if (hovered(s) || _engaged(s)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;

    const uint32_t sq = box_begin(ctx, "###Box", Draw_Background | Draw_Border | No_Hit | (checked ? Draw_Text : 0), loc);
    {
        UI_Box& b = ctx->boxes[sq];
        b.size[0] = b.size[1] = fixed(th.checkbox_size);
        radius_all(b, th.checkbox_corner_radius);
        b.border_width = th.checkbox_border_width;
        if (checked) {
            put(b.bg_color, th.checkbox_bg_checked);
            put(b.border_color, th.checkbox_border_hovered);
            put(b.text_color, th.checkbox_check);
            b.text_align = 1;
            b.font_size = th.checkbox_size - 2;
        } else if (_engaged(s)) {
            put(b.bg_color, th.checkbox_bg_checked);
            put(b.border_color, th.checkbox_border_hovered);
        } else if (hovered(s)) {
            put(b.bg_color, th.checkbox_bg_hovered);
            put(b.border_color, th.checkbox_border_hovered);
        } else {
            put(b.bg_color, th.checkbox_bg);
            put(b.border_color, th.checkbox_border);
        }
    }
    if (checked) box_set_text(ctx, sq, "\xE2\x9C\x93");
    box_end(ctx, loc);

    if (!label.empty()) {
        const uint32_t l = box_begin(ctx, "###Label", Draw_Text | No_Hit, loc);
        box_set_text(ctx, l, label_display_text(label));
        put(ctx->boxes[l].text_color, hovered(s) ? th.text : th.text_secondary);
        box_end(ctx, loc);
    }
    box_end(ctx, loc);
    return clicked(s);
}

bool segmented_control(UI_Context* ctx, std::string_view label, const std::string_view* options, int option_count,
                       int* selected, UI_Size size_x, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/segmented_control] UI Context is required.");
    const UI_Theme& th = ctx->theme;
    const uint32_t c = box_begin(ctx, label, Draw_Background | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[c];
        b.layout_axis = Axis::X;
        b.size[0] = size_x;
        b.size[1] = fixed(th.segmented_height);
        pad(b, th.segmented_padding);
        b.gap = th.segmented_gap;
        radius_all(b, th.segmented_corner_radius);
        b.border_width = th.segmented_border_width;
        put(b.bg_color, th.segmented_bg);
        put(b.border_color, th.border);
        b.child_align = 1;
    }
    bool changed = false;
    const float r = th.segmented_corner_radius;
    for (int i = 0; i < option_count; ++i) {
        char buf[320];
        int n = snprintf(buf, sizeof buf, "%.*s###Seg_%d", (int)options[i].size(), options[i].data(), i);
        const uint32_t seg = box_begin(ctx, std::string_view(buf, (size_t)std::clamp(n, 0, (int)sizeof buf - 1)),
                                       Clickable | Draw_Background | Draw_Text, loc);
        {
            UI_Box& b = ctx->boxes[seg];
            b.size[0] = b.size[1] = fill();
            b.text_align = 1;
            float* cr = b.corner_radius;
            if (option_count == 1)
                cr[0] = cr[1] = cr[2] = cr[3] = r;
            else if (i == 0)
                cr[0] = cr[3] = r, cr[1] = cr[2] = 0;
            else if (i == option_count - 1)
                cr[1] = cr[2] = r, cr[0] = cr[3] = 0;
            else
                cr[0] = cr[1] = cr[2] = cr[3] = 0;
        }
        box_set_text(ctx, seg, options[i]);
        const UI_Signal s = signal_from_box(ctx, seg, UI_Cursor_Kind::Pointing_Hand);
        UI_Box& b = ctx->boxes[seg];
        const bool is_sel = selected && *selected == i;
        if (is_sel) {
            put(b.bg_color, th.segment_bg_selected);
            put(b.text_color, th.segment_text_selected);
        } else if (hovered(s)) {
            put(b.bg_color, th.segment_bg_hovered);
            put(b.text_color, th.segment_text_selected);
        } else {
            put(b.bg_color, th.segment_bg);
            put(b.text_color, th.segment_text);
        }
        if (hovered(s) || _engaged(s)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
        if (clicked(s) && selected && *selected != i) {
            *selected = i;
            changed = true;
        }
        box_end(ctx, loc);
    }
    box_end(ctx, loc);
    return changed;
}

bool selectable(UI_Context* ctx, std::string_view label_text, bool selected, UI_Size size_x, UI_Size size_y,
                common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/selectable] UI Context is required.");
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, label_text, Clickable | Draw_Background, loc);
    {
        UI_Box& b = ctx->boxes[i];
        b.layout_axis = Axis::X;
        b.size[0] = size_x;
        b.size[1] = is_unset(size_y) ? fixed(th.selectable_height) : size_y;
        b.gap = 6;
        b.child_align = 1;
        pad(b, th.selectable_padding);
        radius_all(b, th.selectable_corner_radius);
    }
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Pointing_Hand);
    if (selected)
        put(ctx->boxes[i].bg_color, th.selectable_bg_selected);
    else if (hovered(s))
        put(ctx->boxes[i].bg_color, th.selectable_bg_hovered);
    float tc[4];
    put(tc, selected ? th.selectable_text_selected : th.selectable_text);
    char buf[320];
    label(ctx, inner_label(buf, sizeof buf, label_text, "text"), {}, {}, 0, tc, loc);
    box_end(ctx, loc);
    return clicked(s);
}

uint32_t badge(UI_Context* ctx, std::string_view text, const float background[4], const float text_color[4],
               const float padding[4], float radius, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, text, Draw_Background | Draw_Border | Draw_Text, loc);
    box_set_text(ctx, i, text);
    UI_Box& b = ctx->boxes[i];
    b.text_align = 1;
    if (all_zero(padding))
        pad(b, th.badge_padding);
    else
        pad(b, padding);
    if (all_zero(background))
        put(b.bg_color, th.badge_bg);
    else
        put(b.bg_color, background);
    if (all_zero(text_color))
        put(b.text_color, th.badge_text);
    else
        put(b.text_color, text_color);
    put(b.border_color, th.badge_border);
    radius_all(b, radius >= 0 ? radius : th.badge_corner_radius);
    b.border_width = th.badge_border_width;
    box_end(ctx, loc);
    return i;
}

uint32_t image(UI_Context* ctx, uint32_t texture_slot, UI_Size size_x, UI_Size size_y, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/image] UI Context is required.");
    const uint32_t i = box_begin(ctx, "###Image", Draw_Image, loc);
    UI_Box& b = ctx->boxes[i];
    b.size[0] = size_x;
    b.size[1] = size_y;
    b.texture_index = texture_slot;
    put(b.bg_color, ctx->theme.image_tint);
    std::memcpy(b.corner_radius, ctx->theme.image_corner_radius, sizeof b.corner_radius);
    box_end(ctx, loc);
    return i;
}

std::vector<std::string> wrap_label_lines(UI_Context* ctx, std::string_view text, float width) {
    if (!ctx->measure_text_proc || width <= 0) return {std::string(text)};
    const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    return wrap_words(text, width, [&](std::string_view s) { return ctx->measure_text_proc(s, fs).width; });
}

// `text` in lines no wider than `room`, joined by line feeds; the text itself
// when it fits or there is no room to measure against.
static std::string _wrap_label(UI_Context* ctx, std::string_view text, float room) {
    std::string out;
    for (const std::string& line : wrap_label_lines(ctx, text, room)) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

bool collapsing_section_begin(UI_Context* ctx, std::string_view title, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/collapsing_section_begin] UI Context is required.");
    const UI_Theme& th = ctx->theme;
    char buf[320];
    const uint32_t outer = box_begin(ctx, _fmt_label(buf, sizeof buf, "###sec_", title),
                                     Draw_Background | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[outer];
        b.layout_axis = Axis::Y;
        b.size[0] = fill();
        b.size[1] = UI_Size{};
        radius_all(b, th.section_corner_radius);
        b.border_width = 1;
        put(b.bg_color, th.section_bg);
        put(b.border_color, th.section_border);
    }
    const uint32_t header = box_begin(ctx, title, Clickable | Draw_Background, loc);
    {
        UI_Box& b = ctx->boxes[header];
        b.layout_axis = Axis::X;
        b.size[0] = fill();
        // At least the theme's height; a title wrapped onto more lines grows it.
        const float h = th.section_header_height;
        b.size[1] = UI_Size{UI_Size_Kind::Fit, h, h, 0, 1};
        b.gap = 6;
        pad(b, th.section_header_padding);
        b.child_align = 1;
    }
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, ctx->boxes[header].id);
    if (!st->section_initialised) st->section_open = st->section_initialised = true;
    const UI_Signal s = signal_from_box(ctx, header, UI_Cursor_Kind::Pointing_Hand);
    if (_engaged(s))
        put(ctx->boxes[header].bg_color, th.section_header_pressed);
    else if (hovered(s))
        put(ctx->boxes[header].bg_color, th.section_header_hovered);
    if (clicked(s)) st->section_open = !st->section_open;
    const bool open = st->section_open;
    float arrow[4], title_color[4];
    put(arrow, th.section_arrow);
    put(title_color, th.section_title);
    const std::string_view arrow_text = open ? "\xE2\x96\xBC" : "\xE2\x96\xB6";
    label(ctx, arrow_text, {}, {}, 1, arrow, loc);
    label(ctx, inner_label(buf, sizeof buf, title, "title"), {}, {}, 0, title_color, loc);
    {
        // A title wider than the header (as laid out last frame) goes on as
        // many lines as it needs instead of being cut at the panel's edge.
        const Cache_Lookup last = box_cache_lookup(ctx, ctx->boxes[header].id);
        if (last.found && last.entry.content_rect[2] > 0 && ctx->measure_text_proc) {
            const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
            const float room = last.entry.content_rect[2] - ctx->measure_text_proc(arrow_text, fs).width -
                               ctx->boxes[header].gap;
            const std::string shown = _wrap_label(ctx, label_display_text(title), room);
            if (shown != label_display_text(title)) box_set_text(ctx, (uint32_t)ctx->boxes.size() - 1, shown);
        }
    }
    box_end(ctx, loc);
    if (!open) {
        box_end(ctx, loc);
        return false;
    }
    const uint32_t body = box_begin(ctx, _fmt_label(buf, sizeof buf, "###sec_body_", title), 0, loc);
    UI_Box& b = ctx->boxes[body];
    b.layout_axis = Axis::Y;
    b.size[0] = fill();
    b.size[1] = UI_Size{};
    b.gap = 6;
    pad(b, 6, 8, 8, 8);
    return true;
}

void collapsing_section_end(UI_Context* ctx, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/collapsing_section_end] UI Context is required.");
    box_end(ctx, loc);
    box_end(ctx, loc);
}

// `text` cut as `cut` says to fit `room` points at the interface's font size;
// the text itself when it fits or nothing measures it.
static std::string _fit_label(UI_Context* ctx, std::string_view text, float room, Text_Cut cut) {
    if (!ctx->measure_text_proc || text.empty()) return std::string(text);
    const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    return cut_text(text, room, cut, [&](std::string_view s) { return ctx->measure_text_proc(s, fs).width; });
}

void label_fitted(UI_Context* ctx, std::string_view id, std::string_view text, UI_Size size_x, const float color[4],
                  Text_Cut cut, common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, id, Draw_Text, loc);
    ctx->boxes[i].size[0] = size_x;
    const Cache_Lookup last = box_cache_lookup(ctx, ctx->boxes[i].id);
    if (last.found && last.entry.rect[2] > 0)
        box_set_text(ctx, i, _fit_label(ctx, text, last.entry.rect[2], cut));
    else
        box_set_text(ctx, i, text);
    UI_Box& b = ctx->boxes[i];
    if (color && color[3] > 0)
        put(b.text_color, color);
    else
        put(b.text_color, ctx->theme.text);
    box_end(ctx, loc);
}

namespace {
// What the steps of one property_row_begin call share.
struct Property_Row {
    UI_Context* ctx = nullptr;
    UI_Persistent_State* shared = nullptr;  // the column's state, shared by the rows of one parent
    std::string_view label_text;
    common::Src_Loc loc;
    float label_room = 0;    // cell padding and the reset button beside the label
    float label_width = 0;   // the label column's width (0: a share of the row)
    float row_height = 0;    // the row's height as laid out last frame
    float row_width = 0;     // its width as laid out last frame, 0 before the first
    bool stacked = false;    // the label sits above the value
};
}  // namespace

// The label column's width: the width the user set by its grip, else the
// default widened to the widest label of the rows (as measured last frame),
// up to the column's largest width.
static float _property_label_width(Property_Row& pr, float default_width) {
    UI_Context* ctx = pr.ctx;
    UI_Persistent_State* shared = pr.shared;
    if (shared->label_fit_frame != ctx->frame_index) {
        shared->label_fit_width = shared->label_fit_next;
        shared->label_fit_next = 0;
        shared->label_fit_frame = ctx->frame_index;
        shared->label_column_last = shared->label_column_now;
    }
    if (ctx->measure_text_proc && default_width > 0) {
        const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
        const float wanted = ctx->measure_text_proc(label_display_text(pr.label_text), fs).width + pr.label_room + 1;
        shared->label_fit_next = std::max(shared->label_fit_next, wanted);
    }
    const float W = shared->label_column_width > 0 ? shared->label_column_width
                    : default_width > 0 ? std::max(default_width, std::min(shared->label_fit_width, PROPERTY_LABEL_MAX))
                                        : default_width;
    shared->label_column_now = W;
    return W;
}

// The row box. A row too narrow for a label column of readable width beside
// the value's smallest width (as laid out last frame) puts the label above
// the value, both the row's whole width.
static void _property_row_open(Property_Row& pr) {
    UI_Context* ctx = pr.ctx;
    const float W = pr.label_width, H = ctx->theme.property_row_height;
    const uint32_t row = box_begin(ctx, pr.label_text, 0, pr.loc);
    Cache_Lookup last = box_cache_lookup(ctx, ctx->boxes[row].id);
    pr.row_height = last.found && last.entry.rect[3] > 0 ? last.entry.rect[3] : H;
    pr.row_width = last.found ? last.entry.rect[2] : 0;
    pr.stacked = W > 0 && pr.row_width > 0 && pr.row_width < std::min(W, PROPERTY_LABEL_STACK) + 10 + PROPERTY_VALUE_MIN;
    UI_Box& b = ctx->boxes[row];
    b.layout_axis = pr.stacked ? Axis::Y : Axis::X;
    b.size[0] = fill();
    b.size[1] = fit_min(H);
    b.gap = pr.stacked ? 2 : 10;
    b.child_align = 0;
}

// The label cell, left open.
static uint32_t _property_label_cell_open(Property_Row& pr) {
    UI_Context* ctx = pr.ctx;
    const float W = pr.label_width;
    char buf[320];
    const uint32_t cell = box_begin(ctx, _fmt_label(buf, sizeof buf, "###lbl_", pr.label_text), 0, pr.loc);
    UI_Box& b = ctx->boxes[cell];
    b.layout_axis = Axis::X;
    // The label column takes its width first (up to W), the value the
    // rest; a narrow row takes width from the label column (down to its
    // smallest width) so the value keeps room to be read, and the label
    // then ends in "…". Narrower still, the row keeps both smallest widths
    // and a container that scrolls sideways scrolls.
    b.size[0] = pr.stacked ? fill()
                : W > 0   ? UI_Size{UI_Size_Kind::Fill, 1000, std::min(W, PROPERTY_LABEL_MIN), W, 0}
                          : UI_Size{UI_Size_Kind::Percent, 0.38f, 0, 0, 0};
    b.size[1] = fixed(ctx->theme.property_row_height);
    pad(b, 0, 4, 0, 6);
    b.child_align = 1;
    return cell;
}

// The accent bar of a modified value, on the label cell's left edge.
static void _property_modified_bar(Property_Row& pr) {
    UI_Context* ctx = pr.ctx;
    char buf[320];
    const uint32_t bar = box_begin(ctx, _fmt_label(buf, sizeof buf, "###mod_bar_", pr.label_text),
                                   Floating | Draw_Background, pr.loc);
    UI_Box& b = ctx->boxes[bar];
    b.size[0] = fixed(2, 0);
    b.size[1] = fixed(ctx->theme.property_row_height - 4, 0);
    b.anchor[0] = 0, b.anchor[1] = 0.5f;
    b.pivot[0] = 0, b.pivot[1] = 0.5f;
    put(b.bg_color, ctx->theme.accent);
    box_end(ctx, pr.loc);
}

// The grip on the label column's right edge: a drag sets the column's width
// for every row of the parent; it shows while hovered or dragged.
static void _property_column_grip(Property_Row& pr) {
    UI_Context* ctx = pr.ctx;
    UI_Persistent_State* shared = pr.shared;
    const float W = pr.label_width;
    char buf[320];
    const uint32_t grip = box_begin(ctx, _fmt_label(buf, sizeof buf, "spine_grip###", pr.label_text),
                                    Clickable | Floating | Draw_Background, pr.loc);
    {
        UI_Box& b = ctx->boxes[grip];
        b.anchor[0] = 1, b.anchor[1] = 0;
        b.pivot[0] = 0.5f, b.pivot[1] = 0;
        b.fixed_pos[0] = 5;
    }
    const UI_Signal s = signal_from_box(ctx, grip, UI_Cursor_Kind::Resize_Left_Right);
    const bool left_down = ctx->buttons_down & Button_Left;
    if (_engaged(s) && left_down) {
        shared->grip_dragging = true;
        float start = W > 0 ? W : PROPERTY_LABEL_START;
        shared->label_column_width = std::clamp(start + ctx->mouse_delta[0], PROPERTY_LABEL_MIN, PROPERTY_LABEL_MAX);
    } else if (!left_down) {
        shared->grip_dragging = false;
    }
    if (hovered(s) || _engaged(s)) shared->grip_frame = ctx->frame_index;
    const bool active = shared->grip_dragging || shared->grip_frame + 1 >= ctx->frame_index;
    UI_Box& b = ctx->boxes[grip];
    b.size[0] = fixed(active ? 2.0f : 1.0f, 0);
    b.size[1] = fixed(pr.row_height + 8, 0);
    if (active) {
        put(b.bg_color, ctx->theme.accent);
        ctx->cursor = UI_Cursor_Kind::Resize_Left_Right;
    } else {
        put(b.bg_color, 0.2f, 0.22f, 0.27f, 0.7f);
    }
    box_end(ctx, pr.loc);
}

// The reset button of a modified value; a click sets `*reset`.
static void _property_reset_button(Property_Row& pr, bool* reset) {
    UI_Context* ctx = pr.ctx;
    const UI_Theme& th = ctx->theme;
    char buf[320];
    const uint32_t rb = box_begin(ctx, _fmt_label(buf, sizeof buf, "###reset_", pr.label_text),
                                  Clickable | Draw_Background | Draw_Text, pr.loc);
    {
        UI_Box& b = ctx->boxes[rb];
        b.size[0] = b.size[1] = fixed(14);
        b.child_align = 1;
        b.justify = 1;
        b.text_align = 1;
        radius_all(b, 2);
    }
    box_set_text(ctx, rb, "\xE2\x86\xBA");
    const UI_Signal s = signal_from_box(ctx, rb, UI_Cursor_Kind::Pointing_Hand);
    UI_Box& b = ctx->boxes[rb];
    if (hovered(s) || _engaged(s)) {
        put(b.text_color, th.accent);
        put(b.bg_color, 1, 1, 1, 0.12f);
    } else {
        put(b.text_color, th.text_muted);
    }
    if (clicked(s)) *reset = true;
    box_end(ctx, pr.loc);
    tooltip(ctx, "Reset to Default", pr.loc);
}

// The label text in its cell. A label wider than its column keeps its start
// and ends in "…"; the right-aligned text would otherwise lose its beginning
// at the left edge. A share-of-the-row column is as wide as it was laid out
// last frame.
static void _property_label_text(Property_Row& pr, uint32_t cell, const Cache_Lookup& value_last, bool modified) {
    UI_Context* ctx = pr.ctx;
    const float W = pr.label_width;
    float tc[4];
    put(tc, modified ? ctx->theme.text : ctx->theme.text_secondary);
    const Cache_Lookup cell_last = box_cache_lookup(ctx, ctx->boxes[cell].id);
    // The label column's width this frame, from last frame's layout: a
    // column the row squeezed stays as it was; one that had the width it
    // asked for may also take what the value column had beyond its smallest
    // width (so a column that widens shows its labels whole at once).
    float cell_w = W;
    if (pr.stacked) {
        cell_w = pr.row_width;
    } else if (cell_last.found && cell_last.entry.rect[2] > 0) {
        const float was = cell_last.entry.rect[2];
        const bool squeezed = pr.shared->label_column_last > 0 && was < pr.shared->label_column_last - 0.5f;
        float room = was;
        if (!squeezed && value_last.found) room += std::max(0.0f, value_last.entry.rect[2] - PROPERTY_VALUE_MIN);
        cell_w = W > 0 ? std::min(W, room) : was;
    }
    std::string shown(label_display_text(pr.label_text));
    if (cell_w > 0) shown = _fit_label(ctx, shown, cell_w - pr.label_room, Text_Cut::End);
    // The label fills the cell (it asks for no width of its own) and shows its
    // text at the right edge.
    label(ctx, shown, fill(), {}, pr.stacked ? 0 : 2, tc, pr.loc);
}

void property_row_begin(UI_Context* ctx, std::string_view label_text, bool modified, bool* reset, float default_width,
                        common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/property_row_begin] UI Context is required.");
    Property_Row pr{.ctx = ctx,
                    .shared = _get_or_create_persistent_state(ctx, id_stack_top(ctx)),
                    .label_text = label_text,
                    .loc = loc,
                    .label_room = 10.0f + (reset && modified ? 14 : 0)};  // cell padding, reset button
    pr.label_width = _property_label_width(pr, default_width);
    _property_row_open(pr);
    char buf[320];
    // The value column as laid out last frame (its id, made under the row).
    const Cache_Lookup value_last =
        box_cache_lookup(ctx, hash_string(ctx, _fmt_label(buf, sizeof buf, "###val_", label_text), loc));

    const uint32_t cell = _property_label_cell_open(pr);
    if (modified) _property_modified_bar(pr);
    if (!pr.stacked) _property_column_grip(pr);
    if (reset && modified) _property_reset_button(pr, reset);
    _property_label_text(pr, cell, value_last, modified);
    box_end(ctx, loc);  // label cell

    const uint32_t val = box_begin(ctx, _fmt_label(buf, sizeof buf, "###val_", label_text), 0, loc);
    UI_Box& b = ctx->boxes[val];
    b.layout_axis = Axis::X;
    b.size[0] = fill();
    b.size[0].min = PROPERTY_VALUE_MIN;
    b.size[1] = fit_min(ctx->theme.property_row_height);
    b.gap = 4;
}

void property_row_end(UI_Context* ctx, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/property_row_end] UI Context is required.");
    box_end(ctx, loc);
    box_end(ctx, loc);
}

}  // namespace ui
