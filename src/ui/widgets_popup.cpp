// Popups, menus, context menus, dropdowns, modals and tooltips.
//
// The popup stack lives in the context; the frame cycle places popups after
// layout and closes them on Escape and on presses outside. Here: opening,
// querying and building popups, and the widgets built on them.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/widgets.h"
#include "ui/ui_internal.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// Popups are keyed by a 64-bit id, and the context holds the open ones as a stack plus
// current_popup, a copy of one entry that must follow each change to the stack. open_popup_id
// edits that stack, popup_begin builds a floating box for an id that is open, and menus, context
// menus and dropdowns combine the two, using the id of their own box or target as the popup id.
// Modals skip the stack and register themselves in the context on each call, while tooltips are
// plain floating boxes near the mouse. popup_begin and the widgets that return its result, like
// modal_begin, leave boxes open when they return true, so the caller fills and ends them; on false
// there is nothing to end.
static std::string_view _fmt_id(char* buf, size_t cap, const char* prefix, uint64_t id) {
    int n = snprintf(buf, cap, "%s%llX", prefix, (unsigned long long)id);
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}


// Level 0 is the outermost popup. The result is -1 when the id is not on the stack, and callers
// rely on that value to fall back to current_popup or to layer 0.
static int _stack_level_of(const UI_Context* ctx, uint64_t id) {
    for (int k = 0; k < ctx->popup_stack_len && k < UI_POPUP_STACK_CAP; ++k)
        if (ctx->popup_stack[k].id == id) return k;
    return -1;
}

// While a modal is registered, popups of every level share the one layer above it. Otherwise the
// level picks one of four layers: level 2 gives Popup_Level_0 + 2, level 6 is held at + 3, and -1
// (not on the stack) becomes + 0.
static Z_Layer _popup_layer(const UI_Context* ctx, int level) {
    if (ctx->modal_id) return Z_Layer::Modal_Popup;
    return (Z_Layer)((uint8_t)Z_Layer::Popup_Level_0 + std::clamp(level, 0, 3));
}

// Pushes `layer` unless the layer in force is already higher.
static void _push_layer_at_least(UI_Context* ctx, Z_Layer layer) {
    // Taking the maximum keeps a popup built inside a higher layer from sinking beneath its
    // surroundings. A layer is pushed in either case, so the caller's pop_z_layer always has a
    // match.
    if (ctx->z_layer_stack_len > 0) layer = std::max(layer, ctx->z_layer_stack[ctx->z_layer_stack_len - 1]);
    push_z_layer(ctx, layer);
}

// Three cases: an id already on the stack is brought back to the top, an id opened from inside a
// popup is nested above the others, and any other id replaces the whole stack. A null context or
// id 0 does nothing, and a null anchor_rect stands for a zero rectangle.
void open_popup_id(UI_Context* ctx, uint64_t id, const float anchor_rect[4], common::Src_Loc) {
    if (!ctx || id == 0) return;
    float anchor[4] = {0, 0, 0, 0};
    if (anchor_rect) put(anchor, anchor_rect);
    const int k = _stack_level_of(ctx, id);
    if (k >= 0) {
        // Reopening cuts off whatever was opened above it: with A, B, C on the stack, opening A
        // leaves A alone. The entry keeps its box_id and takes the new anchor.
        ctx->popup_stack_len = k + 1;
        put(ctx->popup_stack[k].anchor_rect, anchor);
        ctx->current_popup = ctx->popup_stack[k];
        return;
    }
    // Whether this is a nested popup depends on where the call is made: the walk from the current
    // box to the root looks for a box on a popup layer. A call made after the popup's box has
    // ended therefore counts as outside.
    bool inside_popup = false;
    for (uint32_t b = ctx->current_box; b != UI_NONE; b = ctx->boxes[b].parent)
        if (is_popup_layer(ctx->boxes[b].z_layer)) {
            inside_popup = true;
            break;
        }
    if (inside_popup && ctx->popup_stack_len > 0) {
        // With the stack full the new popup is not recorded, and current_popup is simply set to
        // the existing top entry.
        if (ctx->popup_stack_len < UI_POPUP_STACK_CAP) {
            Popup_Entry& e = ctx->popup_stack[ctx->popup_stack_len++];
            // Closing levels just lowers the length, so the slot may still hold an earlier popup.
            // Resetting it first keeps an old box_id from being matched to the new entry.
            e = Popup_Entry{};
            e.id = id;
            put(e.anchor_rect, anchor);
        }
        ctx->current_popup = ctx->popup_stack[ctx->popup_stack_len - 1];
    } else {
        // An open from outside any popup drops every level, which is how one menu's popup gives
        // way to its neighbour's.
        ctx->popup_stack_len = 1;
        ctx->popup_stack[0] = Popup_Entry{};
        ctx->popup_stack[0].id = id;
        put(ctx->popup_stack[0].anchor_rect, anchor);
        ctx->current_popup = ctx->popup_stack[0];
    }
}

// True for a popup at any depth, not just the topmost, so a parent menu goes on being built while
// its submenu is open. Id 0 means no popup and is never open.
bool is_popup_open_id(const UI_Context* ctx, uint64_t id) {
    if (!ctx || id == 0) return false;
    return ctx->current_popup.id == id || _stack_level_of(ctx, id) >= 0;
}

// Builds the popup's box if its id is open and returns true with that box still current, so the
// caller must end it. The position and anchor size arguments take precedence over the rectangle
// stored when the popup was opened.
bool popup_begin(UI_Context* ctx, std::string_view label, uint64_t id, UI_Size size_x, UI_Size size_y,
                 common::Src_Loc loc, const float position[2], const float anchor_size[2]) {
    if (!ctx) return false;
    if (id == 0) {
        if (label.empty()) {
            id = id_stack_top(ctx);
        } else {
            const uint64_t h = fnv1a64(label);
            // A label can name a popup opened under its plain hash from anywhere, or one opened
            // under the hash mixed with the id stack. The plain hash wins if it is open; otherwise
            // the scoped id is tested below.
            id = is_popup_open_id(ctx, h) ? h : h ^ id_stack_top(ctx);
        }
    }
    if (!is_popup_open_id(ctx, id)) return false;
    const int k = _stack_level_of(ctx, id);
    const Popup_Entry& entry = k >= 0 ? ctx->popup_stack[k] : ctx->current_popup;
    float anchor[4];
    put(anchor, entry.anchor_rect);

    // The layer is in force just for box_begin, so it is popped before the caller adds content.
    _push_layer_at_least(ctx, _popup_layer(ctx, k));
    const uint32_t i = box_begin(ctx, label, Floating | Draw_Background | Draw_Border | Draw_Shadow | Blocks_Input, loc);
    pop_z_layer(ctx);
    const uint64_t box_id = ctx->boxes[i].id;
    // The box id is written to both copies of the entry, since _get_current_popup_stack_index
    // later finds a popup's level by comparing box ids.
    if (k >= 0) ctx->popup_stack[k].box_id = box_id;
    if (ctx->current_popup.id == id) ctx->current_popup.box_id = box_id;

    const UI_Theme& th = ctx->theme;
    UI_Box& b = ctx->boxes[i];
    b.layout_axis = Axis::Y;
    b.gap = 2;
    put(b.bg_color, th.popup_bg);
    put(b.border_color, th.popup_border);
    b.border_width = 1;
    radius_all(b, th.popup_corner_radius);
    pad(b, th.popup_padding);
    put(b.shadow_color, th.popup_shadow);
    b.shadow_blur = th.popup_shadow_blur;
    b.shadow_offset[0] = 0, b.shadow_offset[1] = 4;
    b.size[0] = size_x;
    b.size[1] = size_y;
    // A position of exactly (0, 0) counts as not given and falls back to the stored anchor; (0, 5)
    // is used as it is. The anchor size below follows the same rule.
    const bool pos_set = position && (position[0] != 0 || position[1] != 0);
    b.fixed_pos[0] = pos_set ? position[0] : anchor[0];
    b.fixed_pos[1] = pos_set ? position[1] : anchor[1];
    const bool anchor_set = anchor_size && (anchor_size[0] != 0 || anchor_size[1] != 0);
    b.anchor[0] = anchor_set ? anchor_size[0] : anchor[2];
    b.anchor[1] = anchor_set ? anchor_size[1] : anchor[3];
    return true;
}

// Finds the level of the innermost popup around the current box by climbing its parents and
// matching each popup-layer box against the stack. It needs the box_id that popup_begin recorded,
// and gives -1 outside any popup.
int _get_current_popup_stack_index(UI_Context* ctx, common::Src_Loc) {
    for (uint32_t bi = ctx->current_box; bi != UI_NONE; bi = ctx->boxes[bi].parent) {
        const UI_Box& b = ctx->boxes[bi];
        if (!is_popup_layer(b.z_layer)) continue;
        for (int k = 0; k < ctx->popup_stack_len && k < UI_POPUP_STACK_CAP; ++k)
            if (ctx->popup_stack[k].box_id == b.id || ctx->popup_stack[k].id == b.id) return k;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Menus

bool menu_begin(UI_Context* ctx, std::string_view label, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, label, Clickable | Draw_Background | Draw_Text, loc);
    {
        UI_Box& b = ctx->boxes[i];
        b.size[1] = fixed(th.menu_item_height);
        b.size[0] = UI_Size{UI_Size_Kind::Fit, 0, th.menu_item_padding[3] + th.menu_item_padding[1] + 16, 0, 0};
        pad(b, th.menu_item_padding);
        radius_all(b, th.button_corner_radius);
        b.text_align = 1;
    }
    box_set_text(ctx, i, label);
    const uint64_t id = ctx->boxes[i].id;
    const uint32_t parent = ctx->boxes[i].parent;
    // The title's own box id doubles as its popup's id, so no separate key has to be kept.
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Pointing_Hand);
    bool open = is_popup_open_id(ctx, id);
    // Once a click has set open_menu_id and some popup is current, hovering another title is
    // enough to open it. Without that earlier click, hovering just changes the colour.
    if (ctx->open_menu_id && ctx->current_popup.id && hovered(s) && !open) {
        open_popup_id(ctx, id, s.rect, loc);
        open = true;
    } else if (clicked(s)) {
        if (open) {
            close_popup_level(ctx);
            open = false;
        } else {
            // A title without a parent box stores 0, which leaves the hover switching above turned
            // off.
            ctx->open_menu_id = parent != UI_NONE ? ctx->boxes[parent].id : 0;
            open_popup_id(ctx, id, s.rect, loc);
            open = true;
        }
    }
    UI_Box& b = ctx->boxes[i];
    if (open) {
        put(b.bg_color, th.button_bg_pressed);
        put(b.text_color, th.text);
    } else {
        if (hovered(s)) put(b.bg_color, th.button_bg_hovered);
        put(b.text_color, th.text_secondary);
    }
    // The title must end before popup_begin, or the popup would become its child.
    box_end(ctx, loc);
    if (!open) return false;
    char buf[64];
    // The popup is placed from this frame's title rectangle, not from the one stored at opening,
    // so it follows a title that moves while its menu is open.
    const float pos[2] = {s.rect[0], s.rect[1]}, anchor[2] = {s.rect[2], s.rect[3]};
    return popup_begin(ctx, _fmt_id(buf, sizeof buf, "##MenuPopup_", id), id, UI_Size{UI_Size_Kind::Fit, 160, 160, 0, 0},
                       UI_Size{}, loc, pos, anchor);
}

bool menu_item(UI_Context* ctx, std::string_view label_text, std::string_view shortcut, bool checked, bool disabled,
               common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    // A disabled item gets neither the Clickable flag nor a signal, so hot and click stay false
    // and it can neither close submenus nor return true.
    const uint32_t i = box_begin(ctx, label_text, Draw_Background | (disabled ? 0u : (uint32_t)Clickable), loc);
    {
        UI_Box& b = ctx->boxes[i];
        b.layout_axis = Axis::X;
        b.size[0] = fill();
        b.size[1] = fixed(th.menu_item_height);
        b.child_align = 1;
        b.gap = 8;
        pad(b, th.menu_item_padding);
        radius_all(b, 2);
    }
    float tc[4];
    bool hot = false, click = false;
    if (disabled) {
        put(tc, th.text_muted);
    } else {
        const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Pointing_Hand);
        hot = hovered(s);
        click = clicked(s);
        if (hot) {
            // Hovering an item closes the popups deeper than its own. With three levels open,
            // hovering an item of level 0 gives 3 > 1, so the length drops to 1 and current_popup
            // goes back to level 0. Outside a popup the level is -1 and nothing is closed.
            const int level = _get_current_popup_stack_index(ctx, loc);
            if (level >= 0 && ctx->popup_stack_len > level + 1) {
                ctx->popup_stack_len = level + 1;
                ctx->current_popup = ctx->popup_stack[level];
            }
            put(ctx->boxes[i].bg_color, th.menu_item_bg_hovered);
            put(tc, 1, 1, 1, 1);
        } else {
            put(tc, th.menu_item_text);
        }
    }
    // The 16-wide column is there for unchecked items too, so the texts of checked and unchecked
    // items line up.
    label(ctx, checked ? "\xE2\x9C\x93###Check" : "###Check", fixed(16), {}, 1, tc, loc);
    char buf[320];
    label(ctx, inner_label(buf, sizeof buf, label_text, "text"), {}, {}, 0, tc, loc);
    // The spacer takes the free width and so pushes the shortcut to the right edge.
    const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
    ctx->boxes[sp].size[0] = ctx->boxes[sp].size[1] = fill();
    box_end(ctx, loc);
    if (!shortcut.empty()) {
        float sc[4];
        if (hot)
            put(sc, 0.9f, 0.9f, 0.9f, 1);
        else
            put(sc, th.menu_shortcut_text);
        label(ctx, shortcut, {}, {}, 2, sc, loc);
    }
    box_end(ctx, loc);
    // The click was noted earlier but is acted on here, after the item's boxes have ended, so the
    // box tree is complete on both paths.
    if (!click) return false;
    _close_all_popups(ctx);
    return true;
}

// Opens on a right-button release over the target and then builds the popup in every frame in
// which it is open. A target_id of 0 means the top of the id stack.
bool context_menu_begin(UI_Context* ctx, std::string_view label, uint64_t target_id, common::Src_Loc loc) {
    if (!ctx) return false;
    const uint64_t target = target_id ? target_id : id_stack_top(ctx);
    // Mixing in the label gives several context menus on one target separate ids.
    const uint64_t pid = label.empty() ? target : target ^ fnv1a64(label);
    // Waiting for the release lets a right-button drag be told from a click; a drag opens nothing.
    if ((ctx->buttons_released & Button_Right) && !ctx->right_dragged) {
        const Cache_Lookup c = box_cache_lookup(ctx, target);
        const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
        bool inside;
        // The target is tested by its cached rectangle, edges included: {10, 20, 100, 50} accepts
        // x from 10 to 110 and y from 20 to 70. With no entry, or an empty one, the whole display
        // counts as the target.
        if (c.found && c.entry.rect[2] > 0 && c.entry.rect[3] > 0) {
            const float* r = c.entry.rect;
            inside = mx >= r[0] && mx <= r[0] + r[2] && my >= r[1] && my <= r[1] + r[3];
        } else {
            inside = mx >= 0 && my >= 0 && mx <= ctx->display_size[0] && my <= ctx->display_size[1];
        }
        // If another widget is hot, even one lying inside the target, the release does not open
        // this menu.
        if (inside && (ctx->hot_id == 0 || ctx->hot_id == target)) {
            // The anchor is a point without size, so the popup belongs to the mouse position and
            // not to the target's rectangle.
            const float anchor[4] = {mx, my, 0, 0};
            open_popup_id(ctx, pid, anchor, loc);
        }
    }
    if (!is_popup_open_id(ctx, pid)) return false;
    char buf[64];
    const float pos[2] = {ctx->current_popup.anchor_rect[0], ctx->current_popup.anchor_rect[1]};
    return popup_begin(ctx, _fmt_id(buf, sizeof buf, "##ContextMenu_", pid), pid,
                       UI_Size{UI_Size_Kind::Fit, 160, 160, 0, 0}, UI_Size{}, loc, pos, nullptr);
}

// ---------------------------------------------------------------------------
// Dropdown

static char _lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Substring test at each offset that leaves room for the needle. Case is ignored for A to Z alone;
// other bytes, such as those of UTF-8 letters, must match exactly. An empty needle matches
// everything, so an empty search lists all items.
static bool _contains_nocase(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && _lower(hay[i + k]) == _lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// Returns true in the frame an item is picked, even if it was already the selected one. A null
// selected is accepted: nothing is highlighted or written, but a pick is still reported.
bool dropdown(UI_Context* ctx, std::string_view label_text, const std::string_view* items, int item_count,
              int* selected, UI_Size size_x, bool search, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    const int index = selected ? *selected : -1;
    // An index outside the list, such as -1 for no choice, shows an empty text and reads no item.
    const std::string_view current = index >= 0 && index < item_count ? items[index] : std::string_view{};

    const uint32_t row = box_begin(ctx, label_text, Clickable | Draw_Background | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[row];
        b.layout_axis = Axis::X;
        b.size[0] = size_x;
        b.size[1] = fixed(th.dropdown_height);
        b.child_align = 1;
        b.gap = 0;
        pad(b, 2, 8, 2, 8);
        radius_all(b, th.dropdown_corner_radius);
        b.border_width = 1;
    }
    const uint64_t rid = ctx->boxes[row].id;
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, rid);
    const UI_Signal s = signal_from_box(ctx, row, UI_Cursor_Kind::Pointing_Hand);
    bool open = is_popup_open_id(ctx, rid);
    if (clicked(s)) {
        if (open) {
            close_popup_level(ctx);
            open = false;
        } else {
            // The search text lives in the row's persistent state and would outlast the popup, so
            // each opening by click starts with an empty filter.
            st->search_len = 0;
            open_popup_id(ctx, rid, s.rect, loc);
            open = true;
        }
    }
    {
        UI_Box& b = ctx->boxes[row];
        put(b.bg_color, open || hovered(s) || (s.flags & (Pressed | Dragging)) ? th.dropdown_bg_hovered : th.dropdown_bg);
        put(b.border_color, open ? th.focus_border : th.dropdown_border);
    }
    // A dropdown of a given width gives its text the room the arrow leaves
    // and fits the text into it; one that sizes itself shows the whole text
    // where its row has the room, and fits it beside the arrow where the row
    // squeezes it.
    const bool sized = size_x.kind != UI_Size_Kind::Fit;
    const uint32_t cur = box_begin(ctx, "###Current", Draw_Text | Fit_Text, loc);
    box_set_text(ctx, cur, current);
    put(ctx->boxes[cur].text_color, th.text);
    if (sized) ctx->boxes[cur].size[0] = fill();
    box_end(ctx, loc);
    if (!sized) {
        const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
        ctx->boxes[sp].size[0] = fill();
        box_end(ctx, loc);
    }
    float ac[4];
    put(ac, th.dropdown_arrow);
    const std::string_view arrow = open ? "\xE2\x96\xB2" : "\xE2\x96\xBC";
    const float fs = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    // The arrow's column is measured and rounded up with 2 to spare; 12 is used when there is no
    // measuring function.
    const float arrow_w = ctx->measure_text_proc ? std::ceil(ctx->measure_text_proc(arrow, fs).width) + 2 : 12.0f;
    label(ctx, arrow, fixed(arrow_w), {}, 2, ac, loc);
    box_end(ctx, loc);
    if (!open) return false;

    const bool show_search = item_count >= 6 || search;
    float widest = 0;
    if (ctx->measure_text_proc)
        for (int i = 0; i < item_count; ++i) widest = std::max(widest, ctx->measure_text_proc(items[i], fs).width);
    // The widest of the row, the longest item plus 36 and a floor of 240 (with search) or 120
    // wins, up to 420. A row of 150 with items up to 100 gives max(150, 136, 240) = 240 with
    // search and 150 without; items of 500 give 536, cut to 420.
    const float pw = std::min(std::max({s.rect[2], widest + 36, show_search ? 240.0f : 120.0f}), 420.0f);
    char buf[64];
    const float pos[2] = {s.rect[0], s.rect[1]}, anchor[2] = {s.rect[2], s.rect[3]};
    if (!popup_begin(ctx, _fmt_id(buf, sizeof buf, "##DropList_", rid), rid, fixed(pw), UI_Size{}, loc, pos, anchor))
        return false;

    std::string_view needle(st->search, (size_t)std::clamp(st->search_len, 0, 64));
    if (show_search) {
        // search_bar edits a std::string, so the stored bytes are copied out for it and written
        // back on a change.
        std::string text(needle);
        if (search_bar(ctx, _fmt_id(buf, sizeof buf, "##DropSearch_", rid), &text, 64, "Search...", fill(), false, loc)) {
            // The cut falls on a rune boundary, so the fixed buffer does not end in half a
            // character.
            const size_t n = utf8_cut(text, sizeof st->search);
            std::memcpy(st->search, text.data(), n);
            st->search_len = (int32_t)n;
            // The view is renewed with the new length, so the list below is filtered by what was
            // typed in this same frame.
            needle = std::string_view(st->search, n);
        }
        float dc[4];
        put(dc, th.popup_border);
        divider(ctx, loc, dc);
    }
    int matches = 0;
    for (int i = 0; i < item_count; ++i) matches += _contains_nocase(items[i], needle);
    // At least one row is kept for the "No matching items" line, and beyond eight matches the list
    // scrolls.
    const int rows = std::clamp(matches, 1, 8);
    const float row_h = th.selectable_height > 0 ? th.selectable_height : 22;
    // Gaps of 2 between rows, the rows themselves, and 2 of padding above and below: 3 matches at
    // 22 give 4 + 66 + 4 = 74, and 8 give 14 + 176 + 4 = 194. The gap and padding set on the list
    // box must agree with this sum.
    const float list_h = (float)(rows - 1) * 2 + (float)rows * row_h + 4;
    const uint32_t list = box_begin(ctx, _fmt_id(buf, sizeof buf, "##DropScroll_", rid),
                                    Scroll_Y | Draw_Background | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[list];
        b.layout_axis = Axis::Y;
        b.size[0] = fill();
        b.size[1] = UI_Size{UI_Size_Kind::Fit, list_h, list_h, list_h, 1};
        b.gap = 2;
        pad(b, 2, 2, 2, 2);
    }
    bool changed = false;
    for (int i = 0; i < item_count; ++i) {
        if (!_contains_nocase(items[i], needle)) continue;
        char lb[320];
        // The index and the dropdown's id follow the item's text, so two items with the same text
        // still get different labels.
        int n = snprintf(lb, sizeof lb, "%.*s##%d_%llX", (int)items[i].size(), items[i].data(), i, (unsigned long long)rid);
        // selectable is called before changed is tested, so the remaining rows are still built
        // after a pick, while just the first pick is taken. The highlight compares with the index
        // read on entry and so does not move during the loop.
        if (selectable(ctx, std::string_view(lb, (size_t)std::clamp(n, 0, (int)sizeof lb - 1)), i == index, fill(), {},
                       loc) &&
            !changed) {
            if (selected) *selected = i;
            changed = true;
            close_popup_level(ctx);
        }
    }
    if (matches == 0) {
        float mc[4];
        put(mc, th.text_muted);
        label(ctx, "No matching items", fill(), {}, 1, mc, loc);
    }
    box_end(ctx, loc);  // list
    box_end(ctx, loc);  // popup
    return changed;
}

// ---------------------------------------------------------------------------
// Modals

bool modal_begin(UI_Context* ctx, std::string_view title, bool* open, bool close_on_backdrop, common::Src_Loc loc,
                 float width, float height) {
    if (!ctx || !open) return false;
    // The id comes from the title alone, so modals with equal titles share one id, as do all
    // untitled ones.
    const uint64_t mid = title.empty() ? MODAL_ID_SALT : fnv1a64(title) ^ MODAL_ID_SALT;
    if (!*open) {
        // The caller may have cleared the flag itself. The context's modal is closed only if it is
        // this one, so a closed modal does not shut another that is showing.
        if (ctx->modal_id == mid) close_modal(ctx);
        return false;
    }
    // Escape is handled before anything is built, so the modal is already absent from the frame in
    // which the key arrives.
    for (const UI_Key_Event& e : ctx->key_events)
        if (e.key == Key_Escape) {
            *open = false;
            if (ctx->modal_id == mid) close_modal(ctx);
            return false;
        }
    // Registration is repeated on each call that shows the modal, and from here on _popup_layer
    // puts popups above it. The context keeps the pointer to open, so the caller's bool must
    // outlive this call.
    ctx->modal_id = mid;
    ctx->modal_open_flag = open;
    ctx->modal_submitted = true;

    const UI_Theme& th = ctx->theme;
    const float W = ctx->display_size[0], H = ctx->display_size[1];
    char buf[64];
    push_z_layer(ctx, Z_Layer::Modal_Scrim);
    // The backdrop covers the whole display and is ended before the card begins, so the two are
    // siblings on separate layers.
    const uint32_t bd = box_begin(ctx, _fmt_id(buf, sizeof buf, "##ModalBackdrop_", mid),
                                  Clickable | Floating | Draw_Background | Blocks_Input | Modal, loc);
    pop_z_layer(ctx);
    {
        UI_Box& b = ctx->boxes[bd];
        b.size[0] = fixed(W);
        b.size[1] = fixed(H);
        put(b.bg_color, th.modal_scrim);
    }
    signal_from_box(ctx, bd);
    const uint64_t bd_id = ctx->boxes[bd].id;
    box_end(ctx, loc);
    // A left release closes the modal only while the backdrop itself is the hot box. Returning
    // here comes before the card is begun, so no box is left open.
    if (close_on_backdrop && ctx->hot_id == bd_id && (ctx->buttons_released & Button_Left)) {
        close_modal(ctx);
        *open = false;
        return false;
    }

    const float radius = th.overlay_corner_radius[0] > 0 ? th.overlay_corner_radius[0] : 6;
    push_z_layer(ctx, Z_Layer::Modal_Window);
    const uint32_t card = box_begin(ctx, _fmt_id(buf, sizeof buf, "##ModalCard_", mid),
                                    Floating | Draw_Background | Draw_Border | Draw_Shadow | Blocks_Input, loc);
    pop_z_layer(ctx);
    {
        UI_Box& b = ctx->boxes[card];
        b.layout_axis = Axis::Y;
        b.gap = 0;
        b.size[0] = fixed(width);
        b.size[1] = fit_min(height);
        // Centred by the requested size, not the final one: on a height of 800 a modal of 300
        // starts at 250, and taller content does not move that start. The lower limit of 0 keeps
        // the top left corner visible when the modal exceeds the display.
        b.fixed_pos[0] = std::max((W - width) / 2, 0.0f);
        b.fixed_pos[1] = std::max((H - height) / 2, 0.0f);
        put(b.bg_color, th.modal_bg);
        put(b.border_color, th.modal_border);
        b.border_width = 1.5f;
        radius_all(b, radius);
        put(b.shadow_color, th.modal_shadow);
        b.shadow_blur = th.modal_shadow_blur;
        b.shadow_offset[0] = 0, b.shadow_offset[1] = 6;
    }
    const uint32_t bar = row_begin(ctx, "ModalTitleBar", fill(), fixed(34), 1, 0, Draw_Background, 0, 4, 14, 4, 14, loc);
    {
        UI_Box& b = ctx->boxes[bar];
        put(b.bg_color, th.modal_title_bg);
        // Two corners repeat the card's radius so the bar's background follows its rounding; the
        // other two are square where the bar meets the divider.
        b.corner_radius[0] = b.corner_radius[1] = radius;
        b.corner_radius[2] = b.corner_radius[3] = 0;
    }
    float tc[4];
    put(tc, th.text);
    label(ctx, label_display_text(title), {}, {}, 0, tc, loc);
    const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
    ctx->boxes[sp].size[0] = ctx->boxes[sp].size[1] = fill();
    box_end(ctx, loc);
    // The close button clears the flag, but the function still goes on to return true, so the
    // caller builds and ends the content once more; the next call returns false.
    if (button(ctx, "\xC3\x97##ModalClose", fixed(24), fixed(22), th.button_corner_radius, loc)) {
        close_modal(ctx);
        *open = false;
    }
    box_end(ctx, loc);  // title bar
    float dc[4];
    put(dc, th.modal_border);
    divider(ctx, loc, dc);
    // Both this column and the card are still open on return, and the caller's closing code must
    // end the two.
    column_begin(ctx, "ModalContentArea", fill(), fill(), 0, 0, 0, 12, 14, 14, 14, 14, loc);
    return true;
}

// ---------------------------------------------------------------------------
// Tooltips

static void _tooltip_box(UI_Context* ctx, std::string_view label, std::string_view text, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    push_z_layer(ctx, Z_Layer::Tooltip);
    // No_Hit keeps the tooltip from taking the hover away from the widget it describes, even if
    // the mouse reaches it.
    const uint32_t t = box_begin(ctx, label, No_Hit | Floating | Draw_Background | Draw_Border | Draw_Text | Draw_Shadow, loc);
    pop_z_layer(ctx);
    box_set_text(ctx, t, text);
    UI_Box& b = ctx->boxes[t];
    pad(b, th.tooltip_padding);
    put(b.bg_color, th.tooltip_bg);
    put(b.border_color, th.tooltip_border);
    radius_all(b, th.tooltip_corner_radius);
    put(b.text_color, th.tooltip_text);
    b.border_width = 1;
    put(b.shadow_color, 0, 0, 0, 0.5f);
    b.shadow_blur = 6;
    b.shadow_offset[0] = 0, b.shadow_offset[1] = 2;
    b.text_align = 0;
    b.fixed_pos[0] = ctx->mouse_pos[0] + 12;
    b.fixed_pos[1] = ctx->mouse_pos[1] + 16;
    box_end(ctx, loc);
}

// Belongs to the widget built last, so it must be called right after that widget. The text appears
// once the widget has stayed hot for TOOLTIP_DELAY.
void tooltip(UI_Context* ctx, std::string_view text, common::Src_Loc loc) {
    if (!ctx || text.empty() || ctx->boxes.empty()) return;
    const uint32_t last = (uint32_t)ctx->boxes.size() - 1;
    uint32_t target = last;
    // The last box may be a part inside the widget, such as a label in a button, so the nearest
    // clickable box upwards is taken. If there is none, the last box itself is the target.
    for (uint32_t b = last; b != UI_NONE; b = ctx->boxes[b].parent)
        if (ctx->boxes[b].flags & Clickable) {
            target = b;
            break;
        }
    const uint64_t tid = ctx->boxes[target].id;
    UI_Persistent_State* st = _get_or_create_persistent_state(ctx, tid);
    // Time adds up per target while it is hot and drops to 0 as soon as it is not, so separate
    // short hovers do not add up. A dt of 0 or less counts as 1/60 s.
    if (ctx->hot_id == tid)
        st->tooltip_hover_time += ctx->dt > 0 ? ctx->dt : 1.0f / 60.0f;
    else
        st->tooltip_hover_time = 0;
    // The margin of 0.001 absorbs rounding in the summed frame times, which could otherwise delay
    // the tooltip by a frame.
    if (st->tooltip_hover_time + 0.001f < TOOLTIP_DELAY) return;
    char buf[64];
    _tooltip_box(ctx, _fmt_id(buf, sizeof buf, "##Tooltip_", tid), text, loc);
}

// Shows its text at once, with no delay or target; the caller decides when by calling it in each
// frame the tooltip should be seen.
void set_tooltip(UI_Context* ctx, std::string_view text, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/set_tooltip] UI Context is required.");
    if (text.empty()) return;
    ctx->next_tooltip = frame_string(ctx, text);
    // The text is part of the label, so different texts give different labels.
    std::string lbl = "##SetTooltip_";
    lbl.append(text);
    _tooltip_box(ctx, lbl, text, loc);
}

}  // namespace ui
