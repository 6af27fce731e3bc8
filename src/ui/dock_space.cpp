// The per-frame dock entry point: keyboard toggle, tab drags, splitter
// crossings, drawing and drop handling.

#include <algorithm>
#include <cmath>

#include "logging/logger.h"
#include "ui/dock.h"
#include "ui/ui_internal.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// Runs the docking work of one frame. Input is turned into state first: the maximise toggle, the
// step from pressed tab to drag, and the splitter crossings, which must claim a press before the
// splitters are drawn. Drawing then fills a list of visible leaves, and a running tab drag is
// tested against that list to find a drop target, show the preview and, on release, move the tab.
// Gestures last over several frames through ids in the dock state, while the drop target is worked
// out afresh each frame.
static constexpr uint64_t CORNER_PAIR_SALT = 0x4c131350752990b6ull;

// Clears both the source and the target of the drag. The source index may keep its old value,
// since it is read only after a node was found for the source id.
static void _end_tab_drag(Dock_State* st) {
    st->dragging = false;
    st->drop_target_id = 0;
    st->drop_zone = Dock_Drop_Zone::None;
    st->drop_pending = false;
    st->drop_index = 0;
    std::fill(st->drop_rect, st->drop_rect + 4, 0.0f);
    st->drag_tab = Dock_Tab{};
    st->drag_tab_present = false;
    st->drag_source_id = 0;
}

static void _set4(float d[4], float a, float b, float c, float e) { d[0] = a, d[1] = b, d[2] = c, d[3] = e; }

// Splitter crossings: hot pairs, corner-drag start and update.
static void _dock_corners(UI_Context* ctx, Dock_State* st, std::pmr::memory_resource* tmp) {
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    // A covered mouse position starts no crossing, but a corner drag already running goes on so
    // that it can still be updated and released.
    if (_is_point_shielded(ctx, false, mx, my) && !st->corner_dragging) return;
    if (st->corner_dragging) {
        Dock_Node* cx = _dock_find_node_by_id(st->root, st->corner_x_id);
        Dock_Node* cy = _dock_find_node_by_id(st->root, st->corner_y_id);
        // The pair id is made from the ids kept at the press, so the press is
        // released even when a pane closed during the drag took a node away.
        const uint64_t pair = st->corner_x_id ^ st->corner_y_id ^ CORNER_PAIR_SALT;
        // The drag goes on only while the button is held, both splits exist and the press still
        // belongs to this pair.
        if ((ctx->buttons_down & Button_Left) && cx && cy && ctx->active_id == pair) {
            ctx->cursor = UI_Cursor_Kind::Move;
            const float dx = mx - st->corner_press_pos[0], dy = my - st->corner_press_pos[1];
            // The ratio is computed from the values at the press rather than added up per frame,
            // so clamping causes no drift. With a start of 0.5 and a width of 400, moving 80 gives
            // 0.7, and moving 200 gives 1.0, clamped to 0.9. Tiny splits are skipped because the
            // division would make the ratio jump.
            if (cx->rect[2] > 20) cx->ratio = std::clamp(st->corner_start_ratio[0] + dx / cx->rect[2], 0.1f, 0.9f);
            if (cy->rect[3] > 20) cy->ratio = std::clamp(st->corner_start_ratio[1] + dy / cy->rect[3], 0.1f, 0.9f);
        } else {
            st->corner_dragging = false;
            st->corner_x_id = st->corner_y_id = 0;
            // Another widget may have taken the press meanwhile, so it is given up only if still
            // held by this pair.
            if (ctx->active_id == pair) ctx->active_id = 0;
        }
    }
    // `begin` hands this frame's press to the box under the mouse (here one
    // of the crossing splitters); the crossing takes it over before that
    // splitter runs. A press held by anything from an earlier frame wins.
    bool free_for_press = ctx->active_id == 0 || ((ctx->buttons_pressed & Button_Left) && ctx->active_id == ctx->hot_id);
    std::pmr::vector<Dock_Node*> xs(tmp), ys(tmp);
    // X splits have a vertical divider and Y splits a horizontal one, so each pairing of the two
    // lists is a possible crossing.
    _dock_collect_splits(st->root, &xs, &ys);
    const float g = ctx->theme.dock_crossing_grab_range;
    for (Dock_Node* a : xs) {
        if (!(a->rect[2] > 20)) continue;
        for (Dock_Node* b : ys) {
            if (!(b->rect[3] > 20)) continue;
            // The divider lies 3 past the first child's far edge: a child from 0 to 200 gives 203.
            // Without a known child rectangle the position is estimated from the ratio.
            const float xa = (a->first && a->first->rect[2] > 0) ? a->first->rect[0] + a->first->rect[2] + 3
                                                                  : a->rect[0] + a->rect[2] * a->ratio + 3;
            const float yb = (b->first && b->first->rect[3] > 0) ? b->first->rect[1] + b->first->rect[3] + 3
                                                                  : b->rect[1] + b->rect[3] * b->ratio + 3;
            // The slack of 4 accepts dividers that merely meet in a T. With a vertical divider at
            // 203 and a horizontal one starting at 206, the test is 202 <= 203, so the pair
            // counts.
            if (!(b->rect[0] - 4 <= xa && xa <= b->rect[0] + b->rect[2] + 4 && a->rect[1] - 4 <= yb &&
                  yb <= a->rect[1] + a->rect[3] + 4))
                continue;
            // The hot area is a thin cross: within 3 of one divider and up to `g` along it from
            // the crossing, cut off at the split's own extent.
            const bool on_a = std::fabs(mx - xa) <= 3 && std::max(yb - g, a->rect[1]) <= my &&
                              my <= std::min(yb + g, a->rect[1] + a->rect[3]);
            const bool on_b = std::fabs(my - yb) <= 3 && std::max(xa - g, b->rect[0]) <= mx &&
                              mx <= std::min(xa + g, b->rect[0] + b->rect[2]);
            // A pair being dragged stays hot even when the mouse leaves the cross, as happens once
            // a ratio is clamped.
            const bool this_pair = st->corner_dragging && st->corner_x_id == a->id && st->corner_y_id == b->id;
            if (on_a || on_b || this_pair) {
                st->hot_corner_x_id = a->id;
                st->hot_corner_y_id = b->id;
                ctx->cursor = UI_Cursor_Kind::Move;
            }
            if ((on_a || on_b) && (ctx->buttons_pressed & Button_Left) && free_for_press) {
                // Must be built exactly like the pair id compared during the drag, or the press
                // would be dropped on the next frame. The salt sets it apart from a plain xor of
                // the two ids.
                ctx->active_id = a->id ^ b->id ^ CORNER_PAIR_SALT;
                st->corner_dragging = true;
                st->corner_x_id = a->id;
                st->corner_y_id = b->id;
                st->corner_press_pos[0] = mx, st->corner_press_pos[1] = my;
                st->corner_start_ratio[0] = a->ratio, st->corner_start_ratio[1] = b->ratio;
                // Stops a later pair in these loops from taking over the same press.
                free_for_press = false;
            }
        }
    }
}

// The drop target under the mouse during a tab drag.
static void _dock_find_drop(UI_Context* ctx, Dock_State* st, const std::pmr::vector<Dock_Leaf_Record>& leaves) {
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    const float* R = st->root->rect;
    // Outside the tree the drop goes beside the root as a whole. Above and below are tested first,
    // so a mouse past a corner counts as top or bottom.
    if (R[2] > 50 && R[3] > 50 && !(R[0] <= mx && mx <= R[0] + R[2] && R[1] <= my && my <= R[1] + R[3])) {
        st->drop_target_id = st->root->id;
        st->drop_index = 0;
        if (my < R[1]) {
            st->drop_zone = Dock_Drop_Zone::Top;
            _set4(st->drop_rect, R[0], R[1], R[2], 0.3f * R[3]);
        } else if (my > R[1] + R[3]) {
            st->drop_zone = Dock_Drop_Zone::Bottom;
            _set4(st->drop_rect, R[0], R[1] + 0.7f * R[3], R[2], 0.3f * R[3]);
        } else if (mx < R[0]) {
            st->drop_zone = Dock_Drop_Zone::Left;
            _set4(st->drop_rect, R[0], R[1], 0.25f * R[2], R[3]);
        } else {
            st->drop_zone = Dock_Drop_Zone::Right;
            _set4(st->drop_rect, R[0] + 0.75f * R[2], R[1], 0.25f * R[2], R[3]);
        }
        st->drop_pending = true;
        return;
    }
    const float T = ctx->theme.tab_bar_height;
    // Only leaves drawn this frame are candidates, so a target has to be visible; the first one
    // containing the mouse ends the search.
    for (const Dock_Leaf_Record& rec : leaves) {
        Dock_Node* leaf = rec.node;
        const float x = leaf->rect[0], y = leaf->rect[1], w = leaf->rect[2], h = leaf->rect[3];
        if (!(x <= mx && mx <= x + w && y <= my && my <= y + h && w > 10 && h > 10)) continue;
        const int count = (int)leaf->tabs.size();
        if (my <= y + T) {
            // The insertion index is the first tab whose centre lies right of the mouse, or the
            // count if there is none. With centres at 45, 135 and 225, a mouse at 100 gives index
            // 1.
            int i = count;
            for (int k = 0; k < count; ++k) {
                const float* r = leaf->tabs[(size_t)k].rect;
                // An x that is not above 0 is taken as a tab without a rectangle yet, and its
                // centre is estimated: tab 2 of a pane at x 10 gives 10 + 180 + 45 = 235.
                const float centre = r[0] > 0 ? r[0] + r[2] / 2 : x + DOCK_TAB_ESTIMATE * (float)k + 45;
                if (centre > mx) {
                    i = k;
                    break;
                }
            }
            float b;
            if (count == 0) {
                b = x + 4;
            } else if (i < count) {
                const float* r = leaf->tabs[(size_t)i].rect;
                // The marker sits just left of the tab that will be pushed aside, or in the last
                // case just right of the final tab.
                b = r[0] > 0 ? r[0] - 1 : x + DOCK_TAB_ESTIMATE * (float)i + 4;
            } else {
                const float* r = leaf->tabs[(size_t)count - 1].rect;
                b = r[0] > 0 ? r[0] + r[2] + 1 : x + DOCK_TAB_ESTIMATE * (float)count + 4;
            }
            st->drop_zone = Dock_Drop_Zone::Center;
            // The width of 2 also tells the preview code to draw an insertion bar instead of a
            // filled area.
            _set4(st->drop_rect, b - 1, y + 4, 2, std::max(T - 6, 10.0f));
            st->drop_index = i;
        } else {
            // Left and right are tested over the full height below the tab bar, so they win in the
            // corners. In a pane 400 wide, the first 100 mean left and the last 100 right.
            const float fx = (mx - x) / w;
            st->drop_index = count;
            if (fx < 0.25f) {
                st->drop_zone = Dock_Drop_Zone::Left;
                // The preview covers 35% of the pane, the same share that `_dock_drop` gives the
                // new leaf.
                _set4(st->drop_rect, x, y, 0.35f * w, h);
            } else if (fx > 0.75f) {
                st->drop_zone = Dock_Drop_Zone::Right;
                _set4(st->drop_rect, x + 0.65f * w, y, 0.35f * w, h);
            } else {
                // Height is measured below the tab bar, and the floor of 10 keeps the divisor
                // positive in a pane hardly taller than its bar.
                const float fy = (my - (y + T)) / std::max(h - T, 10.0f);
                if (fy < 0.25f) {
                    st->drop_zone = Dock_Drop_Zone::Top;
                    _set4(st->drop_rect, x, y, w, 0.35f * h);
                } else if (fy > 0.75f) {
                    st->drop_zone = Dock_Drop_Zone::Bottom;
                    _set4(st->drop_rect, x, y + 0.65f * h, w, 0.35f * h);
                } else {
                    // The middle covers the whole pane and adds the tab at the end, through the
                    // index set to the tab count above.
                    st->drop_zone = Dock_Drop_Zone::Center;
                    _set4(st->drop_rect, x, y, w, h);
                }
            }
        }
        st->drop_target_id = leaf->id;
        st->drop_pending = true;
        return;
    }
}

// Mouse and pane rectangles share one coordinate space, while overlay offsets start at the current
// box's content corner. Subtracting this origin converts between them; with no current box it is
// zero.
static void _content_origin(UI_Context* ctx, float out[2]) {
    out[0] = out[1] = 0;
    if (ctx->current_box == UI_NONE) return;
    const UI_Box& b = ctx->boxes[ctx->current_box];
    out[0] = b.rect[0] + b.padding[3];
    out[1] = b.rect[1] + b.padding[0];
}

// The request applies to the next box made, so call it right before the overlay it is meant for.
static void _next_layer(UI_Context* ctx, Z_Layer layer) {
    ctx->next_box.set_layer = true;
    ctx->next_box.layer = layer;
    ctx->next_box_pending = true;
}

static void _dock_draw_preview_and_badge(UI_Context* ctx, Dock_State* st, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    float origin[2];
    _content_origin(ctx, origin);
    if (st->drop_pending) {
        _next_layer(ctx, Z_Layer::Dock_Splitters);
        const float* r = st->drop_rect;
        const float off[2] = {r[0] - origin[0], r[1] - origin[1]};
        // A centre drop over a whole pane is not mistaken for a bar, because `_dock_find_drop`
        // skips panes of width 10 or less.
        const bool bar = st->drop_zone == Dock_Drop_Zone::Center && r[2] <= 10;
        const float rad = bar ? 1 : th.drop_preview_corner_radius;
        const uint32_t flags = Floating | Draw_Background | Draw_Border | (bar ? Draw_Shadow : 0u);
        const uint32_t i = pinned_overlay_begin(ctx, "DropPreviewOverlay", Overlay_Anchor::Top_Left,
                                                fixed(r[2]), fixed(r[3]), flags, off, rad, rad, rad, rad, loc);
        UI_Box& b = ctx->boxes[i];
        if (bar) {
            put(b.bg_color, 0.4f, 0.8f, 1.0f, 1.0f);
            put(b.border_color, 0.65f, 0.92f, 1.0f, 1.0f);
            b.border_width = 0.5f;
            put(b.shadow_color, 0.3f, 0.75f, 1.0f, 0.85f);
            b.shadow_blur = 4;
            b.shadow_offset[0] = b.shadow_offset[1] = 0;
        } else {
            put(b.bg_color, th.drop_preview_fill);
            put(b.border_color, th.drop_preview_border);
            b.border_width = th.drop_preview_border_width;
        }
        box_end(ctx, loc);
    }
    if (st->drag_tab_present) {
        _next_layer(ctx, Z_Layer::Drag_Drop_Badge);
        // Subtracting the grab offset keeps the badge under the mouse at the point where the tab
        // was gripped. Mouse at 500, offset 20 and origin 100 place it at 380.
        const float off[2] = {ctx->mouse_pos[0] - st->drag_grab_offset[0] - origin[0],
                              ctx->mouse_pos[1] - st->drag_grab_offset[1] - origin[1]};
        const float rad = th.dock_drag_badge_corner_radius;
        const uint32_t i = pinned_overlay_begin(
            ctx, "DraggedTabBadge", Overlay_Anchor::Top_Left, UI_Size{}, fixed(th.tab_bar_height),
            Floating | Draw_Background | Draw_Border | Draw_Text | Draw_Shadow, off, rad, rad, rad, rad, loc);
        UI_Box& b = ctx->boxes[i];
        put(b.bg_color, th.dock_drag_badge_bg);
        put(b.border_color, th.dock_drag_badge_border);
        put(b.shadow_color, 0, 0, 0, 0.4f);
        b.shadow_blur = 6;
        b.shadow_offset[0] = 0, b.shadow_offset[1] = 2;
        pad(b, th.dock_drag_badge_padding);
        put(b.text_color, th.text);
        box_set_text(ctx, i, st->drag_tab.title);
        box_end(ctx, loc);
    }
}

// Moves the dragged tab to the drop target, either into its tab list or into a new leaf split off
// from it. Both nodes are looked up before anything changes, so if either is gone the tab stays
// where it was.
static void _dock_drop(UI_Context* ctx, Dock_State* st, std::pmr::memory_resource* mem) {
    Dock_Node* source = _dock_find_node_by_id(st->root, st->drag_source_id);
    Dock_Node* target = _dock_find_node_by_id(st->root, st->drop_target_id);
    if (!target || !source) {
        logging::debug(logging::Category::UI, "[DOCK:TAB_DRAG_CANCELLED] Tab drag cancelled, retained in Node 0x%X",
                       source ? source->id : 0);
        return;
    }
    (void)ctx;
    Dock_Remove_Result r = dock_node_remove_tab(source, st->drag_source_index);
    if (!r.removed) return;
    const std::string_view title = r.tab.title;
    if (st->drop_zone == Dock_Drop_Zone::Center) {
        int index = st->drop_index;
        // The target index was found while the tab was still in the list. Dragging A from A B C to
        // index 2 leaves B C, so the index drops to 1 and the result is B A C.
        if (target == source && st->drag_source_index < st->drop_index) index -= 1;
        index = std::clamp(index, 0, (int)target->tabs.size());
        // The insertion below moves the tab and with it the text behind `title`, so the log lines
        // need a copy.
        const std::pmr::string kept_title(title, target->tabs.get_allocator());
        const uint64_t tab_id = r.tab.id;
        target->tabs.insert(target->tabs.begin() + index, std::move(r.tab));
        logging::debug(logging::Category::UI,
                       "[DOCK:TAB_INSERTED] Tab '%s' (ID: 0x%X) inserted at index %d in Node 0x%X (total tabs: %d)",
                       std::string_view(kept_title), tab_id, index, target->id, (int)target->tabs.size());
        dock_node_set_active_tab(target, index);
        logging::debug(logging::Category::UI, "[DOCK:TAB_REORDER] Tab '%s' placed at index %d in Node 0x%X",
                       std::string_view(kept_title), index, target->id);
    } else {
        Axis axis = Axis::X;
        bool keep_first = false;
        // Left and top use these defaults: the new leaf comes first and takes 35%. Right and
        // bottom keep the old content first at 65%, which leaves the new leaf the same 35%.
        float ratio = 0.35f;
        const char* where = "(Left Split)";
        switch (st->drop_zone) {
            case Dock_Drop_Zone::Right: keep_first = true, ratio = 0.65f, where = "(Right Split)"; break;
            case Dock_Drop_Zone::Top: axis = Axis::Y, where = "(Top Split)"; break;
            case Dock_Drop_Zone::Bottom: axis = Axis::Y, keep_first = true, ratio = 0.65f, where = "(Bottom Split)"; break;
            default: break;
        }
        // The split changes the target in place, so its parent and the root pointer need no
        // update, even when the target is the root itself.
        auto [first, second] = dock_node_split(target, axis, keep_first, mem, ratio);
        Dock_Node* leaf = keep_first ? second : first;
        // The tab was not moved in this branch, so `title` is still valid. Passing the old id
        // keeps the tab's identity in its new pane.
        const int at = dock_node_add_tab(leaf, title, r.tab.closable ? 1 : 0, r.tab.id);
        dock_node_set_active_tab(leaf, at);
        logging::debug(logging::Category::UI, "[DOCK:TAB_DOCKED] Tab '%s' docked into Node 0x%X %s", title,
                       target->id, where);
    }
    // Pruning comes last because it may free the source. Splitting a pane with its own single tab
    // leaves an empty half, which is collapsed here.
    dock_node_prune_empty(&st->root, mem);
}

void dockspace(UI_Context* ctx, Dock_State* st, common::Src_Loc loc) {
    if (!st->root) return;
    // New nodes come from the root's resource, so the whole tree keeps one source of memory if it
    // started that way.
    std::pmr::memory_resource* mem = st->root->allocator ? st->root->allocator : std::pmr::get_default_resource();
    alignas(16) unsigned char scratch[4096];
    // Frame lists start in the stack buffer and turn to the other resource only when it is full.
    // All of it is released on return, so nothing kept in the dock state may point into it.
    std::pmr::monotonic_buffer_resource tmp(scratch, sizeof scratch, ctx->allocator ? ctx->allocator
                                                                                   : std::pmr::get_default_resource());
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];

    // 1. Control+Space.
    for (const UI_Key_Event& e : ctx->key_events) {
        if (e.key != Key_Space || !(e.mods & Mod_Control)) continue;
        if (st->maximized_id != 0) {
            st->maximized_id = 0;
        } else if (Dock_Node* leaf = _dock_find_leaf_under_pos(st->root, mx, my)) {
            st->maximized_id = leaf->id;
        }
        // One toggle per frame: a second matching key event would undo the first.
        break;
    }

    // 2. A candidate becomes a drag beyond the threshold.
    if (!_is_point_shielded(ctx, false, mx, my) && st->drag_source_id != 0 && !st->dragging &&
        (ctx->buttons_down & Button_Left)) {
        const float dist = std::hypot(mx - st->drag_press_pos[0], my - st->drag_press_pos[1]);
        // The larger threshold decides: with 4 and 6 the mouse must move more than 6. Until then
        // the press may still be a plain click.
        if (dist > std::max(ctx->theme.dock_drag_threshold, ctx->theme.dock_tab_drag_threshold)) {
            st->dragging = true;
            if (st->drag_tab_present)
                logging::debug(logging::Category::UI, "[DOCK:TAB_DRAG_START] Dragging tab '%s' from Node 0x%X (dist: %.1f)",
                               std::string_view(st->drag_tab.title), st->drag_source_id, dist);
        }
    }

    // 3-4. Splitter crossings.
    st->hot_corner_x_id = st->hot_corner_y_id = 0;
    // Crossings are left out during a tab drag so that dividers under the mouse neither light up
    // nor take the press.
    if (!st->dragging) _dock_corners(ctx, st, &tmp);

    // 5-7. Draw.
    st->drop_target_id = 0;
    st->drop_zone = Dock_Drop_Zone::None;
    std::fill(st->drop_rect, st->drop_rect + 4, 0.0f);
    st->drop_index = 0;
    st->drop_pending = false;
    std::pmr::vector<Dock_Leaf_Record> leaves(&tmp);
    Dock_Node* chosen = st->root;
    if (st->maximized_id != 0) {
        // The maximised pane is looked up again each frame; if it is gone or has no tabs, the mode
        // ends and the whole tree is drawn.
        Dock_Node* m = dock_node_find_leaf_by_id(st->root, st->maximized_id);
        if (m && !m->tabs.empty())
            chosen = m;
        else
            st->maximized_id = 0;
    }
    dock_space_render_node(ctx, st, chosen, &leaves, loc);

    // 8. Closing a tab while drawing collapses empty panes.
    if (st->tree_changed) {
        // Takes the address of the root pointer because the root split itself may collapse and be
        // replaced by its remaining child.
        dock_node_prune_empty(&st->root, mem);
        st->tree_changed = false;
    }

    // 9. The tab drag.
    if (st->maximized_id != 0) {
        // With one pane filling the area there is no other place to drop, so a drag or candidate
        // is discarded.
        _end_tab_drag(st);
    } else if (st->dragging) {
        ctx->cursor = UI_Cursor_Kind::Closed_Hand;
        // The target must be found before the preview is drawn and before the release is handled,
        // since both read it.
        _dock_find_drop(ctx, st, leaves);
        _dock_draw_preview_and_badge(ctx, st, loc);
        if (ctx->buttons_released & Button_Left) {
            if (st->drop_pending) {
                _dock_drop(ctx, st, mem);
            } else {
                Dock_Node* source = _dock_find_node_by_id(st->root, st->drag_source_id);
                logging::debug(logging::Category::UI,
                               "[DOCK:TAB_DRAG_CANCELLED] Tab drag cancelled, retained in Node 0x%X",
                               source ? source->id : 0);
            }
            _end_tab_drag(st);
        }
        // Also ends the drag when the button is up without a release having been reported for this
        // frame.
        if ((ctx->buttons_released & Button_Left) || !(ctx->buttons_down & Button_Left)) _end_tab_drag(st);
    }
    // A press released below the threshold was a click. Its candidate is forgotten here, or a
    // later press elsewhere could turn it into a drag.
    if (!st->dragging && ((ctx->buttons_released & Button_Left) || !(ctx->buttons_down & Button_Left))) {
        st->drag_tab = Dock_Tab{};
        st->drag_tab_present = false;
        st->drag_source_id = 0;
    }

    // 10.
    if (st->corner_dragging || (st->hot_corner_x_id && st->hot_corner_y_id)) ctx->cursor = UI_Cursor_Kind::Move;
    leaves.clear();
}

}  // namespace ui
