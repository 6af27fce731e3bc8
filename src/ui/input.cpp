// Interaction: the hit list, hover and press resolution in `begin`, scrollbar
// grabs and wheel routing, per-box signals, sub-handles, focus and typed drag
// and drop.
//
// Sections
//   [GEOMETRY]   clipped containment, shielding
//   [RESOLVE]    blocking prepass, thumb drag, wheel, scrollbar grab, hover
//   [SIGNAL]     signal_from_box, resolve_sub_handles, set_focus
//   [DRAG_DROP]  sources, targets and the badge
//
// What a box reports, frame by frame, for a left click-and-drag on it (the
// tests assert this same table):
//
//   frame              Hovered Pressed Press_Began Dragging Released Clicked Mouse_Up
//   press              x       x       x           x
//   held, moving       x                           x
//   release inside     x                                    x        x       x
//   release outside                                         x                x
//
// `Dragging` has no distance threshold: it starts on the press frame with a
// zero drag delta. Drag and drop starts only after 4 points of motion.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/core.h"
#include "ui/ui_internal.h"
#include "ui/painter.h"

namespace ui {

// ---------------------------------------------------------------------------
// [GEOMETRY]

static bool _clip_applies(const float c[4]) { return c[0] < 0 || c[2] > c[0] || c[3] > c[1]; }
// In the places that call this, a clip of four zeros means that none was set.
static bool _all_zero(const float c[4]) { return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0; }

// The rectangle is x, y, width, height, but the clip is x0, y0, x1, y1. Edges count as inside, and
// a rectangle clipped to nothing contains no point. A rectangle {10, 10, 100, 20} under a clip {0,
// 0, 50, 100} reaches from x 10 to 50, so the point (60, 15) is outside.
bool rect_contains_clipped(const float rect[4], const float clip[4], float px, float py) {
    float x0 = rect[0], y0 = rect[1], x1 = rect[0] + rect[2], y1 = rect[1] + rect[3];
    // A clip of four zeros is ignored, while one with a negative left edge applies even when
    // empty: {-1, -1, -1, -1} hides the box completely.
    if (_clip_applies(clip)) {
        x0 = std::max(x0, clip[0]), y0 = std::max(y0, clip[1]);
        x1 = std::min(x1, clip[2]), y1 = std::min(y1, clip[3]);
    }
    return x1 > x0 && y1 > y0 && px >= x0 && px <= x1 && py >= y0 && py <= y1;
}

// Takes x, y, width, height. An empty popup rectangle contains nothing, so it shields nothing.
static bool _popup_rect_contains(const float r[4], float x, float y) {
    return r[2] > r[0] && r[3] > r[1] && x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3];
}

// An open modal shields the whole display; without one, only the points inside an open popup are
// shielded. Callers set `skip` for boxes on layers that lie above the popups' shield.
bool _is_point_shielded(UI_Context* ctx, bool skip, float x, float y) {
    if (skip) return false;
    if (ctx->modal_id) return true;
    // The second bound keeps the loop inside the array even if the length says more.
    for (int i = 0; i < ctx->popup_stack_len && i < UI_POPUP_STACK_CAP; ++i)
        if (_popup_rect_contains(ctx->popup_stack[i].rect, x, y)) return true;
    // The current popup is tested apart from the stack, so it shields whether or not it has been
    // pushed there.
    return ctx->current_popup.id && _popup_rect_contains(ctx->current_popup.rect, x, y);
}

static uint8_t _layer(const Hit_Entry& e) { return e.z_layer; }

// Unlike the blocking prepass, this takes no account of an open modal; it only asks whether
// something in the hit list lies over the point.
bool point_covered(const UI_Context* ctx, float x, float y) {
    for (const Hit_Entry& e : ctx->hit_list)
        if (((e.flags & Blocks_Input) || is_popup_layer((Z_Layer)e.z_layer)) && rect_contains_clipped(e.rect, e.clip, x, y))
            return true;
    return false;
}
static bool _left_pressed(const UI_Context* ctx) { return ctx->buttons_pressed & Button_Left; }
static bool _left_down(const UI_Context* ctx) { return ctx->buttons_down & Button_Left; }

// The lowest layer that may still react to the mouse. Boxes below it are passed over by _hover and
// by signal_from_box.
static Z_Layer _floor(const UI_Context* ctx) { return std::max(ctx->modal_floor_layer, ctx->blocking_layer); }

// ---------------------------------------------------------------------------
// [RESOLVE]

void _snapshot_solved_hit_boxes(UI_Context* ctx) {
    // The list keeps the order of the boxes. Hover relies on that to break ties, and the wheel and
    // scrollbar walks rely on it to meet later boxes first.
    ctx->hit_list.clear();
    const bool modal_open = ctx->modal_id != 0;
    for (uint32_t i = 0; i < (uint32_t)ctx->boxes.size(); ++i) {
        const UI_Box& b = ctx->boxes[i];
        if (b.flags & (No_Hit | Disabled)) continue;
        const uint8_t l = (uint8_t)b.z_layer;
        // Layers 16 to 18 enter the list only while a modal is open, so without one they can't
        // catch the mouse.
        if (l >= 16 && l <= 18 && !modal_open) continue;
        Hit_Entry e;
        e.id = b.id;
        e.flags = b.flags;
        memcpy(e.rect, b.rect, sizeof e.rect);
        // Padding runs top, right, bottom, left. A box 200 wide with 8 on the left and 12 on the
        // right has 180 points of content, and padding wider than the box gives 0.
        e.content_rect[0] = b.rect[0] + b.padding[3];
        e.content_rect[1] = b.rect[1] + b.padding[0];
        e.content_rect[2] = std::max(b.rect[2] - b.padding[3] - b.padding[1], 0.0f);
        e.content_rect[3] = std::max(b.rect[3] - b.padding[0] - b.padding[2], 0.0f);
        memcpy(e.clip, b.clip, sizeof e.clip);
        e.z_layer = l;
        e.z_order = b.z_order;
        e.box = i;
        ctx->hit_list.push_back(e);
    }
}

// Works out both floors from zero on each run, so a closed modal or a popup that is gone leaves
// nothing behind. The later steps read them, which is why this goes first.
static void _blocking_prepass(UI_Context* ctx) {
    const bool modal_open = ctx->modal_id != 0;
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    uint8_t modal_floor = 0, blocking = 0;
    for (const Hit_Entry& e : ctx->hit_list) {
        // This comes before the containment test because a modal raises the floor wherever the
        // mouse is, while a blocking box does so only under the mouse.
        if (modal_open && (e.flags & Modal)) modal_floor = std::max(modal_floor, _layer(e));
        if (!rect_contains_clipped(e.rect, e.clip, mx, my)) continue;
        // Layers above 10 block what lies below them even without the flag.
        if (!((e.flags & Blocks_Input) || _layer(e) > 10)) continue;
        if (_layer(e) < 16 || modal_open) blocking = std::max(blocking, _layer(e));
    }
    ctx->modal_floor_layer = (Z_Layer)modal_floor;
    ctx->blocking_layer = (Z_Layer)blocking;
}

// Thumb geometry along one axis of a scrolling box.
static float _thumb_scroll(const UI_Theme& th, float length, float content, float max_scroll, bool other_bar,
                           float grab_scroll, float mouse_moved) {
    const float thickness = th.scrollbar_hit_thickness;
    // The margins and, where the other bar is shown, its thickness shorten the track. It stays at
    // least 10 points long, so the divisions below have something to work with in a tiny box.
    const float track =
        std::max(length - (th.scrollbar_margin_start + th.scrollbar_margin_end + (other_bar ? thickness : 0.0f)), 10.0f);
    // The thumb takes the share of the track that the track has of the content, at least 5 percent
    // and the theme's minimum, but no more than the track.
    const float thumb =
        std::min(std::max(track * std::clamp(track / std::max(content, 1.0f), 0.05f, 1.0f), th.scrollbar_min_thumb), track);
    // The mouse moves over track minus thumb while the content moves over max_scroll. With a track
    // of 200 and content of 800 the thumb is 50; at a max_scroll of 600, 30 points of mouse scroll
    // by 600 * 30 / 150 = 120. Counting from the grab rather than from the last frame means that a
    // mouse which overshot the end has to come back before the thumb moves again.
    return std::clamp(grab_scroll + max_scroll * mouse_moved / std::max(track - thumb, 1.0f), 0.0f, max_scroll);
}

// Returns true when a thumb drag decided this frame's hover.
static bool _thumb_drag(UI_Context* ctx) {
    if (!ctx->active_id) return false;
    UI_Persistent_State* st = _find_persistent_state(ctx, ctx->active_id);
    if (!st || !(st->thumb_drag_x || st->thumb_drag_y)) return false;
    // The drag ends here, and returning false lets the wheel and hover steps run in this same
    // frame.
    if (!_left_down(ctx)) {
        st->thumb_drag_x = st->thumb_drag_y = false;
        ctx->active_id = 0;
        return false;
    }
    ctx->cursor = UI_Cursor_Kind::Closed_Hand;
    // The geometry comes from the cache of an earlier layout. If the box has no entry, the drag
    // stays alive but hover is decided in the usual way.
    const Rect_Cache_Entry* found = ctx->rect_cache.find(ctx->active_id);
    if (!found) return false;
    const Rect_Cache_Entry& e = *found;
    // The vertical bar goes first if both flags are set.
    const int axis = st->thumb_drag_y ? 1 : 0;
    if (e.max_scroll[axis] <= 0) return false;
    if (axis == 1)
        st->scroll[1] = _thumb_scroll(ctx->theme, e.rect[3], e.content_size[1], e.max_scroll[1], e.max_scroll[0] > 0,
                                      st->grab_scroll_y, ctx->mouse_pos[1] - st->grab_mouse_y);
    else
        st->scroll[0] = _thumb_scroll(ctx->theme, e.rect[2], e.content_size[0], e.max_scroll[0], e.max_scroll[1] > 0,
                                      st->grab_scroll_x, ctx->mouse_pos[0] - st->grab_mouse_x);
    // The box stays hovered while its thumb is held, even with the mouse far from the bar, so
    // other boxes don't light up on the way.
    ctx->hovered_id = ctx->hot_id = ctx->active_id;
    return true;
}

// A box can scroll if it is not below the modal floor and not under a popup. Blocking boxes are
// not considered here, only the modal floor.
static bool _scroll_candidate(UI_Context* ctx, const Hit_Entry& e) {
    return (e.flags & (Scroll_X | Scroll_Y)) && _layer(e) >= (uint8_t)ctx->modal_floor_layer &&
           !_is_point_shielded(ctx, _layer(e) > 10, ctx->mouse_pos[0], ctx->mouse_pos[1]);
}

static void _wheel(UI_Context* ctx) {
    const float dx = ctx->scroll_delta[0], dy = ctx->scroll_delta[1];
    if (std::fabs(dx) <= 1e-4f && std::fabs(dy) <= 1e-4f) return;
    // Going backwards gives the wheel to the last suitable box in box order, so a later box wins
    // over an earlier one beneath it.
    for (size_t i = ctx->hit_list.size(); i-- > 0;) {
        const Hit_Entry& e = ctx->hit_list[i];
        if (!_scroll_candidate(ctx, e) || !rect_contains_clipped(e.rect, e.clip, ctx->mouse_pos[0], ctx->mouse_pos[1]))
            continue;
        const Rect_Cache_Entry* cached = ctx->rect_cache.find(e.id);
        // A box without cached geometry has no known scroll range, so the wheel goes on to the
        // next box.
        if (!cached) continue;
        const float* max_scroll = cached->max_scroll;
        float step = ctx->theme.scroll_step > 0 ? ctx->theme.scroll_step : 24.0f;
        // Precise devices report distances that are used as they are. Otherwise a delta of -1 with
        // a step of 24 moves the content on by 24 points.
        if (ctx->scroll_precise) step = 1;
        UI_Persistent_State* st = _get_or_create_persistent_state(ctx, e.id);
        // Shift turns a mostly vertical wheel sideways. When dx is already the larger one, the
        // plain branch handles it, so the movement isn't turned twice.
        if ((e.flags & Scroll_X) && (ctx->modifiers & Mod_Shift) && std::fabs(dy) > std::fabs(dx)) {
            st->scroll[0] -= step * dy;
        } else {
            if (e.flags & Scroll_Y) st->scroll[1] -= step * dy;
            if (e.flags & Scroll_X) st->scroll[0] -= step * dx;
        }
        // Both axes are clamped even if only one moved, which also pulls back a position left
        // beyond the end after the content shrank.
        st->scroll[0] = std::clamp(st->scroll[0], 0.0f, max_scroll[0]);
        st->scroll[1] = std::clamp(st->scroll[1], 0.0f, max_scroll[1]);
        // The first box found keeps the wheel even when it is already at its end, so an outer box
        // doesn't start to scroll in its place.
        return;
    }
}

static bool _point_in(const float r[4], float x, float y) {  // x0, y0, x1, y1, edges included
    return x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3];
}

// Cuts the bar in place. A bar wholly outside the clip ends up with its edges crossed, and
// _point_in then holds for no point.
static void _clip_bar(float bar[4], const float clip[4]) {
    if (_all_zero(clip)) return;
    bar[0] = std::max(bar[0], clip[0]), bar[1] = std::max(bar[1], clip[1]);
    bar[2] = std::min(bar[2], clip[2]), bar[3] = std::min(bar[3], clip[3]);
}

// Returns true when the mouse is over a scrollbar (which then decides hover).
static bool _scrollbar_grab(UI_Context* ctx) {
    const UI_Theme& th = ctx->theme;
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    const float thick = th.scrollbar_hit_thickness, inset = th.scrollbar_edge_inset;
    for (size_t i = ctx->hit_list.size(); i-- > 0;) {
        const Hit_Entry& e = ctx->hit_list[i];
        if (!_scroll_candidate(ctx, e)) continue;
        const Rect_Cache_Entry* cached = ctx->rect_cache.find(e.id);
        if (!cached) continue;
        const float* ms = cached->max_scroll;
        // A bar exists only where the box may scroll on that axis and its content overflows.
        const bool vbar = (e.flags & Scroll_Y) && ms[1] > 0, hbar = (e.flags & Scroll_X) && ms[0] > 0;
        if (!vbar && !hbar) continue;
        const float x = e.rect[0], y = e.rect[1], w = e.rect[2], h = e.rect[3];
        // The vertical bar is tried first and wins where both would contain the mouse.
        for (int axis = 1; axis >= 0; --axis) {
            float bar[4];
            if (axis == 1) {
                if (!vbar) continue;
                // The zone reaches through the inset to the edge of the box: for a box from 0 to
                // 300 with thickness 10 and inset 2 it is 288 to 300, so the outermost points can
                // be grabbed too.
                bar[0] = x + w - thick - inset, bar[2] = x + w;
                bar[1] = y + th.scrollbar_margin_start;
                // The bar stops short of the corner when the other bar is shown.
                bar[3] = y + h - (th.scrollbar_margin_end + (hbar ? thick : 0.0f));
            } else {
                if (!hbar) continue;
                bar[1] = y + h - thick - inset, bar[3] = y + h;
                bar[0] = x + th.scrollbar_margin_start;
                bar[2] = x + w - (th.scrollbar_margin_end + (vbar ? thick : 0.0f));
            }
            _clip_bar(bar, e.clip);
            if (!_point_in(bar, mx, my)) continue;
            // Hovering only looks the state up; it is created once a press needs it.
            UI_Persistent_State* st = _find_persistent_state(ctx, e.id);
            const bool dragging_bar = st && (axis == 1 ? st->thumb_drag_y : st->thumb_drag_x);
            ctx->cursor = dragging_bar && ctx->active_id == e.id ? UI_Cursor_Kind::Closed_Hand : UI_Cursor_Kind::Open_Hand;
            // A press on any part of the bar starts a drag, not just one on the thumb. Nothing
            // jumps, because the drag counts from this mouse position and scroll value. A press
            // while another box is active is left alone.
            if (_left_pressed(ctx) && !ctx->active_id) {
                st = _get_or_create_persistent_state(ctx, e.id);
                if (axis == 1) {
                    st->thumb_drag_y = true;
                    st->grab_mouse_y = my;
                    st->grab_scroll_y = st->scroll[1];
                } else {
                    st->thumb_drag_x = true;
                    st->grab_mouse_x = mx;
                    st->grab_scroll_x = st->scroll[0];
                }
                ctx->active_id = e.id;
                ctx->active_button = 0;
                ctx->cursor = UI_Cursor_Kind::Closed_Hand;
            }
            // Returning true skips _hover, so content under the bar gets neither hover nor press;
            // the scrolling box itself takes both.
            ctx->hovered_id = ctx->hot_id = e.id;
            return true;
        }
    }
    return false;
}

static void _hover(UI_Context* ctx) {
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    const uint8_t W = (uint8_t)_floor(ctx);
    const bool modal_open = ctx->modal_id != 0;
    const Hit_Entry* winner = nullptr;
    for (const Hit_Entry& e : ctx->hit_list) {
        if (!(e.flags & (Clickable | Hoverable)) || !rect_contains_clipped(e.rect, e.clip, mx, my)) continue;
        const uint8_t l = _layer(e);
        if (l < 16) {
            // Boxes under the floor are out even if nothing on the floor's own layer can be
            // clicked, so a panel that blocks input swallows the mouse.
            if (l < W) continue;
            // Only layers up to the dock splitters are shielded by popups and modals. Those above
            // answer to the floor alone.
            if (l <= (uint8_t)Z_Layer::Dock_Splitters && _is_point_shielded(ctx, false, mx, my)) continue;
        } else if (!modal_open || l < W) {
            continue;
        }
        // Layer decides first, then z_order, then the place in the list: at layer 5, z_order 2
        // beats z_order 1 whichever came first.
        if (!winner || l > _layer(*winner) || (l == _layer(*winner) && e.z_order >= winner->z_order))
            winner = &e;  // later boxes win ties (entries are in box order)
    }
    // With no winner both ids become 0, which lets signal_from_box fall back on its own
    // containment test.
    ctx->hovered_id = ctx->hot_id = winner ? winner->id : 0;
    // The press claims the winner only if nothing is active, so a drag under way keeps its box.
    if (_left_pressed(ctx) && !ctx->active_id && winner) {
        ctx->active_id = winner->id;
        ctx->active_button = 0;
        ctx->press_pos[0] = mx;
        ctx->press_pos[1] = my;
    }
}

// The order matters. The prepass sets the floors the others read, and a held thumb shuts out the
// wheel. The wheel runs before the scrollbar grab, so it works with the mouse over a bar and a
// grab in the same frame starts from the scrolled position.
void _resolve_interaction(UI_Context* ctx) {
    _blocking_prepass(ctx);
    if (_thumb_drag(ctx)) return;
    _wheel(ctx);
    if (_scrollbar_grab(ctx)) return;
    _hover(ctx);
}

// ---------------------------------------------------------------------------
// [SIGNAL]

UI_Signal signal_from_box(UI_Context* ctx, uint32_t box, UI_Cursor_Kind hover_cursor) {
    LMK_ASSERT(ctx != nullptr, "[ui/signal_from_box] UI Context is required.");
    LMK_ASSERT(box != UI_NONE, "[ui/signal_from_box] Valid box_idx is required.");
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/signal_from_box] box_idx out of bounds.");
    const UI_Box& b = ctx->boxes[box];
    UI_Signal s;
    s.box = box;
    s.id = b.id;

    // The clip used when the box has none cached: that of the box being built, or the whole
    // display.
    float current_clip[4] = {0, 0, ctx->display_size[0], ctx->display_size[1]};
    if (ctx->current_box != UI_NONE && !_all_zero(ctx->boxes[ctx->current_box].clip))
        memcpy(current_clip, ctx->boxes[ctx->current_box].clip, sizeof current_clip);
    float clip[4];
    // Rectangles come from the cached layout if it has a real size. A new box has none yet and
    // gets an estimate, so its signal can be off until it has been laid out.
    const Rect_Cache_Entry* cached = ctx->rect_cache.find(b.id);
    if (cached && cached->rect[2] > 0 && cached->rect[3] > 0) {
        const Rect_Cache_Entry& e = *cached;
        memcpy(s.rect, e.rect, sizeof s.rect);
        s.content_pos[0] = e.content_rect[0], s.content_pos[1] = e.content_rect[1];
        s.content_size[0] = e.content_rect[2], s.content_size[1] = e.content_rect[3];
        memcpy(clip, _clip_applies(e.clip) ? e.clip : current_clip, sizeof clip);
    } else {
        Rect4 r = estimate_box_rect(ctx, box);
        memcpy(s.rect, r.v, sizeof s.rect);
        s.content_pos[0] = r[0] + b.padding[3], s.content_pos[1] = r[1] + b.padding[0];
        s.content_size[0] = std::max(r[2] - b.padding[3] - b.padding[1], 1.0f);
        s.content_size[1] = std::max(r[3] - b.padding[0] - b.padding[2], 1.0f);
        memcpy(clip, current_clip, sizeof clip);
    }

    // A modal box raises the floor as soon as it is asked for its signal, so boxes on lower layers
    // asked later in the frame no longer react.
    if ((b.flags & Modal) && ctx->modal_id && b.z_layer > ctx->modal_floor_layer) ctx->modal_floor_layer = b.z_layer;

    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    for (int a = 0; a < 2; ++a) {
        s.local_mouse[a] = ctx->mouse_pos[a] - s.content_pos[a];
        // With content starting at x 50 and 200 wide, a mouse at 100 gives local 50 and norm 0.25.
        // A mouse at 300 gives 1.25, clamped to 1. The divisor is at least 1, so empty content
        // doesn't divide by zero.
        s.norm_mouse[a] = s.local_mouse[a] / std::max(s.content_size[a], 1.0f);
        s.norm_mouse_clamped[a] = std::clamp(s.norm_mouse[a], 0.0f, 1.0f);
    }

    // The returns below go through here, so the hook sees the finished signal, even that of a
    // disabled box.
    auto finish = [&]() -> UI_Signal {
        if (ctx->signal_hook) ctx->signal_hook(ctx, s, ctx->signal_hook_data);
        return s;
    };
    // A disabled box still reports its rectangles and mouse position, but no flags.
    if (b.flags & (Disabled | No_Hit)) return finish();

    const Z_Layer W = _floor(ctx);
    bool eligible = b.z_layer >= W;
    // The same shielding rule as in _hover, so both agree on who may react.
    if (eligible && b.z_layer <= Z_Layer::Dock_Splitters && _is_point_shielded(ctx, false, mx, my)) eligible = false;
    bool inside = false, is_hovered = false;
    if (eligible) {
        inside = rect_contains_clipped(s.rect, clip, mx, my);
        // The winner found by the hit list counts first. The box's own test decides only when that
        // list found nobody, as for a box that was not in it yet.
        is_hovered = b.id == ctx->hovered_id || b.id == ctx->hot_id || (ctx->hovered_id == 0 && inside);
    }

    if (is_hovered) {
        ctx->hot_id = b.id;
        ctx->cursor = hover_cursor;
        if (!b.tooltip.empty()) ctx->next_tooltip = b.tooltip;
        s.flags |= Hovered;
        if (ctx->buttons_pressed & Button_Left) {
            s.flags |= Pressed;
            // Pressed tells that the button went down over the box; Press_Began only comes when
            // the box also takes the press. Another active box prevents that, except for a modal,
            // which takes it over.
            if (!ctx->active_id || ctx->active_id == b.id || (b.flags & Modal)) {
                ctx->active_id = b.id;
                ctx->active_button = 0;
                memcpy(ctx->press_norm, s.norm_mouse_clamped, sizeof ctx->press_norm);
                ctx->press_pos[0] = mx, ctx->press_pos[1] = my;
                ctx->focus_id = b.id;
                s.flags |= Press_Began;
                const float dx = mx - ctx->last_click_pos[0], dy = my - ctx->last_click_pos[1];
                // A press continues the series on the same box within 0.35 seconds and 6 points: a
                // move of (3, 4) gives 25 and counts, (5, 5) gives 50 and starts again at 1.
                if (ctx->last_click_id == b.id && ctx->time - ctx->last_click_time <= 0.35f && dx * dx + dy * dy <= 36) {
                    ctx->click_count += 1;
                    if (ctx->click_count == 2) s.flags |= Double_Clicked;
                    // From the third press on, further quick presses keep reporting
                    // Triple_Clicked.
                    if (ctx->click_count >= 3) s.flags |= Triple_Clicked;
                } else {
                    ctx->click_count = 1;
                }
                ctx->last_click_time = ctx->time;
                ctx->last_click_pos[0] = mx, ctx->last_click_pos[1] = my;
                ctx->last_click_id = b.id;
            }
        }
        const struct {
            uint8_t bit, button;
            uint32_t flag;
        } others[] = {{Button_Right, 1, Right_Pressed}, {Button_Middle, 2, Middle_Pressed}};
        // Right and middle presses can make the box active too, but unlike the left button they
        // leave focus and click count alone.
        for (const auto& o : others) {
            if (!(ctx->buttons_pressed & o.bit)) continue;
            s.flags |= o.flag;
            if (!ctx->active_id || ctx->active_id == b.id) {
                ctx->active_id = b.id;
                ctx->active_button = o.button;
                memcpy(ctx->press_norm, s.norm_mouse_clamped, sizeof ctx->press_norm);
                ctx->press_pos[0] = mx, ctx->press_pos[1] = my;
            }
        }
    }

    // This block doesn't ask for hover, so the active box keeps getting its drag and release with
    // the mouse outside it or under a popup.
    if (ctx->active_id == b.id) {
        const uint8_t bit = ctx->active_button < 8 ? (uint8_t)(1u << ctx->active_button) : 0;
        // A button that went down and up within one frame counts as released, so a very quick
        // click still reports its press and its release together.
        const bool held = bit && (ctx->buttons_down & bit) && !(ctx->buttons_released & bit);
        if (held) {
            s.flags |= Dragging;
            memcpy(s.mouse_delta, ctx->mouse_delta, sizeof s.mouse_delta);
            s.drag_delta[0] = mx - ctx->press_pos[0];
            s.drag_delta[1] = my - ctx->press_pos[1];
        } else {
            // The release is reported either way; only a release inside the clipped rectangle is a
            // click.
            const bool in = rect_contains_clipped(s.rect, clip, mx, my);
            s.flags |= Mouse_Up;
            // The middle button has no release flag of its own and reports only Mouse_Up.
            if (ctx->active_button == 1) {
                s.flags |= Right_Released | (in ? Right_Clicked : 0u);
            } else if (ctx->active_button == 0) {
                s.flags |= Released | (in ? (Clicked | Activated) : 0u);
            }
            // Saved for resolve_sub_handles, which needs the handle after the release and then
            // resets the active one.
            ctx->released_id = b.id;
            ctx->released_sub_handle = ctx->active_sub_handle;
        }
        s.button = ctx->active_button;
        s.active_sub_handle = ctx->active_sub_handle;
    }

    memcpy(s.press_norm, ctx->press_norm, sizeof s.press_norm);
    // This only reports the wheel. The scroll positions themselves were moved in _wheel.
    if (is_hovered && (std::fabs(ctx->scroll_delta[0]) > 1e-4f || std::fabs(ctx->scroll_delta[1]) > 1e-4f)) {
        s.flags |= Scrolled;
        memcpy(s.scroll, ctx->scroll_delta, sizeof s.scroll);
    }
    if (ctx->focus_id == b.id) {
        s.flags |= Focused;
        // Gained and lost come from comparing with the earlier focus, so the box that lost it
        // learns of it in its own signal.
        if (ctx->prev_focus_id != b.id) s.flags |= Focus_Gained;
    } else if (ctx->prev_focus_id == b.id) {
        s.flags |= Focus_Lost;
    }
    // Drop_Hover looks only at the rectangle, since during a drag the source is the active box and
    // the target need not be hovered.
    if (ctx->drag.active && rect_contains_clipped(s.rect, clip, mx, my)) s.flags |= Drop_Hover;
    return finish();
}

// The handle's points are fractions of the content: (0.5, 0.5) in content of 200 x 100 at (10, 10)
// is the point (110, 60). `dist` is meaningful only when the result is true.
static bool _handle_distance(const Sub_Handle& h, const float origin[2], const float size[2], float mx, float my,
                             float* dist) {
    const float radius = h.radius > 0 ? h.radius : 7.0f;
    const float ax = origin[0] + size[0] * h.a[0], ay = origin[1] + size[1] * h.a[1];
    const float bx = origin[0] + size[0] * h.b[0], by = origin[1] + size[1] * h.b[1];
    switch (h.kind) {
        case Sub_Handle_Kind::Point: *dist = std::hypot(mx - ax, my - ay); return *dist <= radius;
        case Sub_Handle_Kind::Segment: {
            const float vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
            // Finds the nearest point of the segment by projecting the mouse on it and holding t
            // to 0..1. A segment with no length is treated as the point a, which avoids a division
            // by zero.
            float t = len2 <= 1e-6f ? 0.0f : std::clamp(((mx - ax) * vx + (my - ay) * vy) / len2, 0.0f, 1.0f);
            *dist = std::hypot(mx - (ax + t * vx), my - (ay + t * vy));
            return *dist <= radius;
        }
        case Sub_Handle_Kind::Rect: {
            // The corners may come in either order. The radius widens the rectangle on all sides,
            // and the distance is taken to its centre, so the nearer centre wins among overlapping
            // ones.
            const float x0 = std::min(ax, bx) - radius, x1 = std::max(ax, bx) + radius;
            const float y0 = std::min(ay, by) - radius, y1 = std::max(ay, by) + radius;
            if (mx < x0 || mx > x1 || my < y0 || my > y1) return false;
            *dist = std::hypot(mx - (ax + bx) * 0.5f, my - (ay + by) * 0.5f);
            return true;
        }
    }
    return false;
}

// Needs the signal that signal_from_box returned for this box in the same frame, as it goes by its
// flags and content rectangle.
void resolve_sub_handles(UI_Context* ctx, UI_Signal* s, const Sub_Handle* handles, int count) {
    LMK_ASSERT(ctx != nullptr, "[ui/resolve_sub_handles] UI Context is required.");
    const bool press = s->flags & (Pressed | Right_Pressed);
    // The handle caught by the press stays in charge for the whole drag, even with the mouse far
    // from it or over another handle.
    if ((s->flags & Dragging) && !press && ctx->active_id == s->id && ctx->active_sub_handle >= 0) {
        s->active_sub_handle = s->hot_sub_handle = ctx->active_sub_handle;
        for (int i = 0; i < count; ++i)
            if (handles[i].id == ctx->active_sub_handle && handles[i].cursor != UI_Cursor_Kind::Arrow)
                ctx->cursor = handles[i].cursor;
        return;
    }
    int hot = -1;
    if ((s->flags & (Hovered | Pressed | Right_Pressed)) && handles && count > 0) {
        const float size[2] = {std::max(s->content_size[0], 1.0f), std::max(s->content_size[1], 1.0f)};
        const Sub_Handle* best = nullptr;
        float best_dist = 0;
        for (int i = 0; i < count; ++i) {
            float d = 0;
            if (!_handle_distance(handles[i], s->content_pos, size, ctx->mouse_pos[0], ctx->mouse_pos[1], &d)) continue;
            // Priority beats distance: a handle of priority 1 at 6 points wins over one of
            // priority 0 at 1 point. On equal priority the nearer wins, and on a full tie the
            // earlier one stays.
            if (!best || handles[i].priority > best->priority ||
                (handles[i].priority == best->priority && d < best_dist)) {
                best = &handles[i];
                best_dist = d;
            }
        }
        if (best) {
            hot = best->id;
            if (best->cursor != UI_Cursor_Kind::Arrow) ctx->cursor = best->cursor;
        }
    }
    s->hot_sub_handle = hot;
    if (press) {
        // A press beside the handles stores -1, so the drag belongs to the box as a whole.
        ctx->active_sub_handle = s->active_sub_handle = hot;
    } else if (s->flags & (Released | Right_Released)) {
        // The handle is still reported on the release frame, so the caller can finish the edit,
        // and is then let go.
        s->active_sub_handle = ctx->released_id == s->id ? ctx->released_sub_handle : ctx->active_sub_handle;
        ctx->active_sub_handle = -1;
    }
}

// The caret time restarts only when the focus moves, so calling this repeatedly with one id
// doesn't hold the blink. The box becomes active as well, and id 0 clears both.
void set_focus(UI_Context* ctx, uint64_t id) {
    LMK_ASSERT(ctx != nullptr, "[ui/set_focus] UI Context is required.");
    if (ctx->focus_id != id) {
        ctx->focus_id = id;
        ctx->caret_time = 0;
    }
    ctx->active_id = id;
}

// ---------------------------------------------------------------------------
// [DRAG_DROP]

static std::string_view _payload_type(const Drag_Payload& d) { return std::string_view(d.type, (size_t)d.type_len); }

// The old bytes stay in the buffers. The zero lengths and the cleared flag keep them from being
// read.
static void _clear_payload(Drag_Payload* d) {
    d->active = false;
    d->over_target = false;
    d->preview_len = 0;
    d->source_id = 0;
    d->type_len = 0;
    d->size = 0;
}

// Refers to the last item built, so it belongs right after that item. Calling it in each frame of
// the drag keeps the payload current.
void drag_drop_source_begin(UI_Context* ctx, std::string_view type, const void* data, int size,
                            std::string_view preview, common::Src_Loc loc) {
    (void)loc;
    LMK_ASSERT(ctx != nullptr, "[ui/drag_drop_source_begin] UI Context is required.");
    LMK_ASSERT(!type.empty(), "[ui/drag_drop_source_begin] Drag payload type must not be empty.");
    LMK_ASSERT(data != nullptr, "[ui/drag_drop_source_begin] Drag payload data pointer must not be nil.");
    // The payload is copied into a fixed 64-byte buffer; a larger one would overrun it.
    LMK_ASSERT(size >= 0 && size <= UI_DRAG_PAYLOAD_BYTES,
               "[ui/drag_drop_source_begin] Drag payload must fit in 64 bytes.");
    LMK_ASSERT(type.size() <= (size_t)UI_DRAG_PAYLOAD_BYTES,
               "[ui/drag_drop_source_begin] Drag payload type must fit in 64 bytes.");
    if (!ctx->last_item_id) return;
    Drag_Payload& d = ctx->drag;
    if (ctx->last_item_id == ctx->active_id && _left_down(ctx) && !d.active) {
        const float dx = ctx->mouse_pos[0] - ctx->press_pos[0], dy = ctx->mouse_pos[1] - ctx->press_pos[1];
        // Squares are compared, 16 being 4 points: a move of (3, 3) gives 18 and starts the drag,
        // (2, 3) gives 13 and doesn't.
        if (dx * dx + dy * dy >= 16) {
            d.source_id = ctx->last_item_id;
            d.active = true;
            memcpy(d.type, type.data(), type.size());
            d.type_len = (int)type.size();
            d.size = size;
            memcpy(d.data, data, (size_t)size);
            // A preview that is too long is shortened, whereas a type or payload that is too large
            // fails the assertions above.
            d.preview_len = (int)std::min(preview.size(), (size_t)UI_DRAG_PAYLOAD_BYTES);
            memcpy(d.preview, preview.data(), (size_t)d.preview_len);
            return;
        }
    }
    // While the drag runs only the data is renewed; type and preview stay as they were at the
    // start. The target thus gets the latest value.
    if (d.active && d.source_id == ctx->last_item_id) {
        d.size = size;
        memcpy(d.data, data, (size_t)size);
    }
}

bool _drag_drop_target_accept_bytes(UI_Context* ctx, std::string_view type, int size, void* out,
                                    common::Src_Loc loc) {
    (void)loc;
    LMK_ASSERT(ctx != nullptr, "[ui/drag_drop_target_accept] UI Context is required.");
    LMK_ASSERT(!type.empty(), "[ui/drag_drop_target_accept] Target payload type must not be empty.");
    Drag_Payload& d = ctx->drag;
    // An item can't be dropped on itself. The sizes must be equal because exactly `size` bytes are
    // copied to `out`.
    if (!d.active || !ctx->last_item_id || ctx->last_item_id == d.source_id || _payload_type(d) != type ||
        d.size != size)
        return false;
    const float* r = ctx->last_item_rect;
    const float mx = ctx->mouse_pos[0], my = ctx->mouse_pos[1];
    if (mx < r[0] || mx > r[0] + r[2] || my < r[1] || my > r[1] + r[3]) return false;
    // The target is noted while the mouse only hovers over it, so the badge can outline it before
    // the drop.
    memcpy(d.target_rect, r, sizeof d.target_rect);
    d.over_target = true;
    // `out` is written only on the frame in which the left button is released; until then the
    // result is false.
    if (!(ctx->buttons_released & Button_Left)) return false;
    memcpy(out, d.data, (size_t)size);
    // Clearing ends the drag, so another target under the same mouse position can't take the
    // payload as well.
    _clear_payload(&d);
    return true;
}

Drag_Badge_Geometry drag_badge_geometry(UI_Context* ctx) {
    Drag_Badge_Geometry g;
    const Drag_Payload& d = ctx->drag;
    if (d.over_target) {
        g.outline = true;
        memcpy(g.outline_rect, d.target_rect, sizeof g.outline_rect);
    }
    g.label = d.preview_len >= 1 ? std::string_view((const char*)d.preview, (size_t)std::min(d.preview_len, 64))
                                 : _payload_type(d);
    // Only a payload of 16 bytes is treated as a colour, since its bytes are copied into
    // swatch_color below.
    const bool color = _payload_type(d) == "COLOR_RGBA" && d.size == 16;
    const float font_size = ctx->font.size > 0 ? ctx->font.size : 13.0f;
    Text_Size t = ctx->measure_text_proc ? ctx->measure_text_proc(g.label, font_size) : Text_Size{};
    // Without a measured width, 7 points a byte are assumed: "abcde" gets 35.
    float label_w = t.width > 0 ? t.width : 7.0f * (float)g.label.size();
    const bool has_preview = d.preview_len >= 1;
    float w = label_w + 16;
    // 38 is 8 of padding, the 16 swatch, a gap of 6 and 8 of padding. Without a preview the swatch
    // stands alone between its paddings: 8 + 16 + 8 = 32.
    if (color) w = has_preview ? label_w + 38 : 32;
    g.rect[0] = ctx->mouse_pos[0] + 14;
    g.rect[1] = ctx->mouse_pos[1] + 14;
    g.rect[2] = w;
    g.rect[3] = 24;
    float x = g.rect[0] + 8;
    if (color) {
        g.color_swatch = true;
        g.swatch_rect[0] = x, g.swatch_rect[1] = g.rect[1] + 4, g.swatch_rect[2] = 16, g.swatch_rect[3] = 16;
        memcpy(g.swatch_color, d.data, sizeof g.swatch_color);
        x += 22;
        // The type name would say nothing beside the swatch, and the narrow badge has no room for
        // it.
        if (!has_preview) g.label = {};
    }
    g.label_pos[0] = x;
    // Centres the text in the 24 points of the badge: a height of 16 leaves 4 above it.
    g.label_pos[1] = g.rect[1] + (t.height > 0 ? (24 - t.height) * 0.5f : 5.0f);
    return g;
}

// Red goes into the highest byte and alpha into the lowest, so opaque red is 0xFF0000FF.
static uint32_t _rgba8(const UI_Color& c) {
    const float v[4] = {c.r, c.g, c.b, c.a};
    uint8_t q[4];
    quantize_color(v, q);
    return (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
}

// Draws the outline over the target, the badge, the colour swatch and the
// label laid out by `drag_badge_geometry`.
void _drag_drop_badge_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data) {
    (void)box, (void)user_data;
    const Drag_Badge_Geometry g = drag_badge_geometry(ctx);
    const UI_Theme& th = ctx->theme;
    const uint32_t border = _rgba8(th.border_2);
    // The outline is drawn first, so the badge lies on top where they overlap. Its fill is 0,
    // fully transparent, which leaves the target visible.
    if (g.outline) {
        const float* r = g.outline_rect;
        painter_draw_rect(painter, r[0], r[1], r[2], r[3], 0, _rgba8(th.accent_2), th.default_corner_radius, 2);
    }
    painter_draw_rect(painter, g.rect[0], g.rect[1], g.rect[2], g.rect[3], _rgba8(th.bg_4), border, 6, 1);
    if (g.color_swatch) {
        const float* r = g.swatch_rect;
        // Both ends of the gradient get the same colour, so the swatch is even, and the
        // checkerboard shows how transparent it is.
        painter_draw_checkerboard_gradient_span(painter, r[0], r[1], r[2], r[3], g.swatch_color, g.swatch_color, 3);
        painter_draw_rect(painter, r[0], r[1], r[2], r[3], 0, border, 3, 1);
    }
    if (!g.label.empty()) painter_draw_text(painter, g.label_pos[0], g.label_pos[1], g.label, _rgba8(th.text));
}

}  // namespace ui
