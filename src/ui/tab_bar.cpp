// Drawing the dock tree: splits with their splitters, and leaves with their
// tab bar, overflow menu, maximise button and content.

#include <algorithm>
#include <cstdio>

#include "ui/dock.h"
#include "ui/widgets.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

namespace {

// Formats one id into its own buffer and returns a view of it, so each call on the same object
// overwrites the label before. snprintf reports the length it wanted, not what it wrote; the clamp
// cuts that to 159 characters and turns a negative error result into an empty label.
struct Label_Buf {
    char buf[160];
    std::string_view operator()(const char* fmt, uint64_t id) {
        int n = snprintf(buf, sizeof buf, fmt, (unsigned long long)id);
        return std::string_view(buf, (size_t)std::clamp(n, 0, (int)sizeof buf - 1));
    }
};

UI_Size percent(float v) { return UI_Size{UI_Size_Kind::Percent, v, 0, 0, 0}; }

bool splitter_highlighted(const Dock_State* st, const Dock_Node* n) {
    if (n->id == st->hot_corner_x_id || n->id == st->hot_corner_y_id) return true;
    return st->corner_dragging && (n->id == st->corner_x_id || n->id == st->corner_y_id);
}

// Draws the first pane, the splitter and the second pane in that order inside one row or column,
// going back through dock_space_render_node for each pane. Each begin here has its own box_end; a
// missed one would nest the boxes that follow in the wrong parent.
void draw_split(UI_Context* ctx, Dock_State* st, Dock_Node* n, std::pmr::vector<Dock_Leaf_Record>* leaves,
                common::Src_Loc loc) {
    Label_Buf l;
    const bool x = n->axis == Axis::X;
    if (x)
        row_begin(ctx, l("DockSplitX_%llX", n->id), fill(1), fill(1), 0, 0, 0, 0, 0, 0, 0, 0, loc);
    else
        column_begin(ctx, l("DockSplitY_%llX", n->id), fill(1), fill(1), 0, 0, 0, 0, 0, 0, 0, 0, loc);
    // Only the first pane is sized by the ratio. The splitter has a fixed thickness and the second
    // pane fills what is left.
    if (x)
        column_begin(ctx, l("DockLeft_%llX", n->id), percent(n->ratio), fill(1), 0, 0, 0, 0, 0, 0, 0, 0, loc);
    else
        column_begin(ctx, l("DockTop_%llX", n->id), fill(1), percent(n->ratio), 0, 0, 0, 0, 0, 0, 0, 0, loc);
    dock_space_render_node(ctx, st, n->first, leaves, loc);
    box_end(ctx, loc);
    // The splitter needs the split's length along its axis to turn points into a ratio. Until the
    // node has a positive size, an estimate from the display is used, for example 1280 - 28 = 1252
    // across.
    float available = n->rect[x ? 2 : 3];
    if (!(available > 0)) available = x ? ctx->display_size[0] - 28 : ctx->display_size[1] - 100;
    // The first pane has already taken its size from `n->ratio`, so a change made here shows the
    // next time the node is drawn.
    splitter(ctx, l("Splitter_%llX", n->id), !x, &n->ratio, splitter_highlighted(st, n), loc, available);
    column_begin(ctx, l(x ? "DockRight_%llX" : "DockBottom_%llX", n->id), fill(1), fill(1), 0, 0, 0, 0, 0, 0, 0, 0,
                 loc);
    dock_space_render_node(ctx, st, n->second, leaves, loc);
    box_end(ctx, loc);
    box_end(ctx, loc);
}

// The overflow button and its menu of every tab.
void draw_overflow(UI_Context* ctx, Dock_Node* n, common::Src_Loc loc) {
    Label_Buf l;
    const UI_Theme& th = ctx->theme;
    const bool pressed_button =
        button(ctx, l("\xE2\x96\xBE##TabOverflow_%llX", n->id), fixed(20), fixed(20), th.default_corner_radius, loc);
    // Read straight after the button, before the tooltip and the menu entries add items of their
    // own. The same id keys the popup and finds the button's cached rectangle, which places the
    // menu.
    const uint64_t popup_id = ctx->last_item_id;
    const Cache_Lookup prev = box_cache_lookup(ctx, popup_id);
    if (pressed_button) {
        if (is_popup_open_id(ctx, popup_id))
            close_popup_level(ctx);
        else
            open_popup_id(ctx, popup_id, prev.entry.rect, loc);
    }
    tooltip(ctx, "All Tabs", loc);
    if (!is_popup_open_id(ctx, popup_id)) return;
    const float pos[2] = {prev.entry.rect[0], prev.entry.rect[1]};
    const float anchor[2] = {prev.entry.rect[2], prev.entry.rect[3]};
    // A false result returns without box_end, which pairs only with a popup that was begun.
    if (!popup_begin(ctx, l("##TabOverflowPopup_%llX", n->id), popup_id,
                     UI_Size{UI_Size_Kind::Fit, 140, 140, 0, 0}, UI_Size{}, loc, pos, anchor))
        return;
    for (int i = 0; i < (int)n->tabs.size(); ++i) {
        if (selectable(ctx, n->tabs[(size_t)i].title, i == n->active_tab, {}, {}, loc)) {
            dock_node_set_active_tab(n, i);
            close_popup_level(ctx);
        }
    }
    box_end(ctx, loc);
}

// The leaf's box, left open: it clips the tab bar and the content.
uint32_t open_leaf(UI_Context* ctx, Dock_Node* n, common::Src_Loc loc) {
    Label_Buf l;
    const UI_Theme& th = ctx->theme;
    const uint32_t leaf_box = box_begin(ctx, l("DockLeaf_%llX", n->id), Clip_Content | Draw_Border | Draw_Background, loc);
    {
        UI_Box& b = ctx->boxes[leaf_box];
        b.layout_axis = Axis::Y;
        b.size[0] = b.size[1] = fill(1);
        put(b.bg_color, th.bg_2);
        put(b.border_color, th.border);
        b.border_width = 1;
        radius_all(b, 2);
    }
    n->content_box = leaf_box;
    if (leaf_box != UI_NONE) n->content_box_id = ctx->boxes[leaf_box].id;
    return leaf_box;
}

// The tab bar's box and, inside it, the scrolling strip of tabs, both left
// open; a double click on the strip maximises or restores the pane. Returns
// the strip's id.
uint64_t open_tab_bar(UI_Context* ctx, Dock_State* st, Dock_Node* n, common::Src_Loc loc) {
    Label_Buf l;
    const UI_Theme& th = ctx->theme;
    {
        const uint32_t i = box_begin(ctx, l("TabBar_%llX", n->id), Draw_Background, loc);
        UI_Box& b = ctx->boxes[i];
        b.layout_axis = Axis::X;
        b.child_align = 1;
        b.size[0] = fill(1);
        b.size[1] = fixed(th.tab_bar_height);
        b.gap = th.tab_bar_gap;
        pad(b, th.tab_bar_padding);
        put(b.bg_color, th.tab_bar_bg);
        b.corner_radius[0] = b.corner_radius[1] = th.tab_corner_radius[0];
        b.corner_radius[2] = b.corner_radius[3] = 0;
    }
    const uint32_t strip =
        row_begin(ctx, l("TabStrip_%llX", n->id), fill(1), fill(1), 2, 0, Clickable | Scroll_X | Clip_Content, 1, 0,
                  0, 0, 0, loc);
    const uint64_t strip_id = ctx->boxes[strip].id;
    if (ctx->hot_id == strip_id && (ctx->buttons_pressed & Button_Left)) {
        // Two presses less than 0.3 apart on the same strip toggle the pane; 0 means that none is
        // maximised. The time is stored after each press on the strip, so a third quick one
        // toggles back: presses at 10.0, 10.2 and 10.4 maximise, then restore.
        if (ctx->last_click_id == strip_id && ctx->time - ctx->last_click_time < 0.3f)
            st->maximized_id = st->maximized_id == n->id ? 0 : n->id;
        ctx->last_click_time = ctx->time;
        ctx->last_click_id = strip_id;
    }
    return strip_id;
}

// The close button of a closable tab inside the tab's box. `tab_signal` is
// the tab's: a middle click on the tab closes it too. Sets `*engaged` when
// the button is hovered or pressed; true when the tab is to close.
bool draw_tab_close(UI_Context* ctx, const Dock_Tab& tab, const UI_Signal& tab_signal, bool* engaged,
                    common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    char buf[160];
    const int k = snprintf(buf, sizeof buf, "close_%.*s", (int)tab.title.size(), tab.title.data());
    const uint32_t cb = box_begin(ctx, std::string_view(buf, (size_t)std::clamp(k, 0, (int)sizeof buf - 1)),
                                  Clickable | Draw_Background | Draw_Text, loc);
    UI_Box& c = ctx->boxes[cb];
    c.size[0] = c.size[1] = fixed(th.tab_close_size);
    radius_all(c, th.tab_close_corner_radius);
    c.text_align = 1;
    box_set_text(ctx, cb, "\xC3\x97");
    const UI_Signal cs = signal_from_box(ctx, cb, UI_Cursor_Kind::Pointing_Hand);
    const bool close_engaged = cs.flags & (Dragging | Pressed | Hovered);
    UI_Box& c2 = ctx->boxes[cb];
    if (close_engaged) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
    put(c2.bg_color, close_engaged ? th.tab_close_bg_hot : th.tab_close_bg);
    put(c2.text_color, close_engaged ? th.tab_close_text_hot : th.tab_close_text);
    const bool middle_up = ctx->buttons_released & Button_Middle;
    // Hover on the button is tested beside hover on the tab, so a middle click closes the tab from
    // either place. It acts on the release of the button.
    const bool close = clicked(cs) || ((hovered(cs) || hovered(tab_signal)) && middle_up);
    box_end(ctx, loc);
    *engaged = close_engaged;
    return close;
}

// Tab `i` of the leaf: its box (kept in `tab_boxes`), title and close
// button. A press starts a tab drag, a click activates it. True when the
// tab was closed (and removed).
bool draw_tab(UI_Context* ctx, Dock_State* st, Dock_Node* n, int i, std::pmr::vector<uint32_t>* tab_boxes,
              common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    Dock_Tab& tab = n->tabs[(size_t)i];
    const uint32_t tb = box_begin(ctx, tab.title, Hoverable | Draw_Border | Draw_Background | Clickable, loc);
    {
        UI_Box& b = ctx->boxes[tb];
        b.layout_axis = Axis::X;
        b.child_align = 1;
        b.size[0] = UI_Size{};
        b.size[1] = fill(1);
        b.gap = th.tab_gap;
        pad(b, th.tab_padding);
        std::copy(th.tab_corner_radius, th.tab_corner_radius + 4, b.corner_radius);
    }
    const UI_Signal s = signal_from_box(ctx, tb, UI_Cursor_Kind::Pointing_Hand);
    const bool held = s.flags & (Dragging | Pressed);
    if (s.flags & (Dragging | Pressed | Hovered)) ctx->cursor = UI_Cursor_Kind::Pointing_Hand;
    const bool active = i == n->active_tab;
    UI_Box& b = ctx->boxes[tb];
    const UI_Color& bg = active ? th.tab_bg_active : !hovered(s) ? th.tab_bg : th.tab_bg_hovered;
    const UI_Color& bc = active ? th.tab_border_active : !hovered(s) ? th.tab_border : th.tab_border_hovered;
    const UI_Color& tc = active ? th.tab_text_active : !hovered(s) ? th.tab_text : th.tab_text_hovered;
    put(b.bg_color, bg);
    put(b.border_color, bc);
    b.border_width = th.tab_border_width;
    float text_color[4];
    put(text_color, tc);
    // Marks the next box, which is the title label below, as one the pointer ignores, so that
    // hover and presses on the text reach the tab's box. Nothing that opens a box may come between
    // these lines and the label.
    ctx->next_box.set_flags = true;
    ctx->next_box.flags |= No_Hit;
    ctx->next_box_pending = true;
    char label_buf[160];
    label(ctx, inner_label(label_buf, sizeof label_buf, tab.title, "TabTitle"), {}, {}, 0, text_color, loc);

    bool close = false;
    bool close_engaged = false;
    if (tab.closable) close = draw_tab_close(ctx, tab, s, &close_engaged, loc);
    box_end(ctx, loc);
    tab.box = tb;
    tab.box_id = ctx->boxes[tb].id;
    tab_boxes->push_back(tb);

    // Records a possible drag once per press: a non-zero drag_source_id blocks later frames, so
    // the stored position stays where the press began. Presses on the close button are left out,
    // and `dragging` is not set here.
    if (held && !close_engaged && (ctx->buttons_down & Button_Left) && !close && st->drag_source_id == 0) {
        st->drag_press_pos[0] = ctx->mouse_pos[0];
        st->drag_press_pos[1] = ctx->mouse_pos[1];
        // Keeps the pointer's place within the tab: a press at x 130 on a tab at 100 gives 30. A
        // tab coordinate of zero or less falls back to 15 across and 10 down.
        st->drag_grab_offset[0] = tab.rect[0] > 0 ? ctx->mouse_pos[0] - tab.rect[0] : 15;
        st->drag_grab_offset[1] = tab.rect[1] > 0 ? ctx->mouse_pos[1] - tab.rect[1] : 10;
        st->drag_tab = tab;
        st->drag_tab_present = true;
        st->drag_source_id = n->id;
        st->drag_source_index = i;
    }
    // The release that ends a drag must not also switch tabs.
    if (clicked(s) && !close && !st->dragging) dock_node_set_active_tab(n, i);
    // Removal waits until the tab's box is closed and its fields are written, because it
    // invalidates `tab` and shifts the later indices. The caller has to stop its loop on true.
    if (close) {
        dock_node_remove_tab(n, i);
        st->tree_changed = true;
        return true;
    }
    return false;
}

// After the strip: the overflow menu when the tabs do not fit (or the strip
// scrolls) and the maximise button; closes the tab bar.
void close_tab_bar(UI_Context* ctx, Dock_State* st, Dock_Node* n, uint64_t strip_id, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    // Adds up the tabs' known widths, with an estimate for a tab that has none yet and a gap
    // before each tab but the first. Widths 100 and 120 with a gap of 1 give 221; a leaf 260 wide
    // allows 260 - 52 = 208, so the menu appears.
    float sum = 0;
    for (size_t i = 0; i < n->tabs.size(); ++i) {
        const float w = n->tabs[i].rect[2];
        sum += (w > 0 ? w : DOCK_TAB_ESTIMATE) + (i > 0 ? th.tab_bar_gap : 0);
    }
    const Cache_Lookup strip_prev = box_cache_lookup(ctx, strip_id);
    const bool scrolls = strip_prev.found && strip_prev.entry.max_scroll[0] > 0.5f;
    if (n->tabs.size() > 1 && (scrolls || (n->rect[2] > 0 && sum > n->rect[2] - 52))) draw_overflow(ctx, n, loc);

    // Read after the strip has handled its double click, so the glyph already shows a change made
    // there in the same frame.
    const bool maxed = st->maximized_id == n->id;
    char max_label[96];
    snprintf(max_label, sizeof max_label, "%s##DockMax_%llX", maxed ? "\xE2\x9D\x90" : "\xE2\x96\xA1",
             (unsigned long long)n->id);
    if (button(ctx, max_label, fixed(20), fixed(20), th.default_corner_radius, loc))
        st->maximized_id = maxed ? 0 : n->id;
    tooltip(ctx, "Maximize / Restore Pane (Ctrl+Space)", loc);
    box_end(ctx, loc);  // tab bar
}

// Keeps the boxes nested across its helpers: leaf, tab bar and strip open in that order, the strip
// closes here, the bar in close_tab_bar, and the leaf last on both ways out.
void draw_leaf(UI_Context* ctx, Dock_State* st, Dock_Node* n, std::pmr::vector<Dock_Leaf_Record>* leaves,
               common::Src_Loc loc) {
    Label_Buf l;
    const uint32_t leaf_box = open_leaf(ctx, n, loc);
    const uint64_t strip_id = open_tab_bar(ctx, st, n, loc);
    // Uses the memory resource of `leaves`, so the list does not depend on this call's lifetime
    // once it is moved into the record.
    std::pmr::vector<uint32_t> tab_boxes(leaves->get_allocator().resource());
    for (int i = 0; i < (int)n->tabs.size(); ++i)
        if (draw_tab(ctx, st, n, i, &tab_boxes, loc)) break;
    box_end(ctx, loc);  // strip
    close_tab_bar(ctx, st, n, strip_id, loc);
    float border[4];
    put(border, ctx->theme.border);
    divider(ctx, loc, border);

    // Closing the last tab above can leave the leaf empty; it then gets no record and no content.
    if (n->tabs.empty()) {
        box_end(ctx, loc);
        return;
    }
    leaves->push_back(Dock_Leaf_Record{n, leaf_box, std::move(tab_boxes)});
    // An active index out of range skips the content but keeps the leaf's record.
    if (n->active_tab >= 0 && n->active_tab < (int)n->tabs.size()) {
        column_begin(ctx, l("TabContent_%llX", n->id), fill(1), fill(1), 0, 0, Clip_Content, 4, 0, 0, 0, 0, loc);
        test::render_dock_tab(ctx, n, &n->tabs[(size_t)n->active_tab]);
        box_end(ctx, loc);
    }
    box_end(ctx, loc);
}

}  // namespace

// Walks the tree depth first through draw_split, so the first pane's leaves are recorded before
// the second's. Null nodes are skipped, kind 1 is a split, and anything else is drawn as a leaf.
void dock_space_render_node(UI_Context* ctx, Dock_State* state, Dock_Node* node,
                            std::pmr::vector<Dock_Leaf_Record>* leaves, common::Src_Loc loc) {
    if (!node) return;
    if (node->kind == 1)
        draw_split(ctx, state, node, leaves, loc);
    else
        draw_leaf(ctx, state, node, leaves, loc);
}

}  // namespace ui
