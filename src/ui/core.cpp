// The interface context and its frame cycle.
//
// Sections
//   [ARENA]   the per-frame string arena
//   [INIT]    init, deinit, theme
//   [FRAME]   begin, end, input
//   [BOXES]   identity, box_begin/box_end, layers, modifiers, draw commands
//   [STATE]   persistent and typed per-id state

#include "ui/core.h"
#include "ui/ui_internal.h"
#include "ui/painter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/format.h"

namespace ui {

// ---------------------------------------------------------------------------
// [ARENA]

struct Frame_Arena_Block {
    // Chain order is the order frame_string fills the blocks in. The chain outlives the frame, so
    // later frames reuse its memory.
    Frame_Arena_Block* next;
    // Bytes of text space behind the header, not counting the header itself. Freeing adds
    // sizeof(Frame_Arena_Block) back on.
    size_t size;
    // Meaningful up to the arena's current block. Blocks further along keep last frame's count
    // until frame_string steps onto them and zeroes it.
    size_t used;
    // data follows
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

// Smallest text space of a block. A longer string gets a block of its own length, so a text of
// 100000 bytes makes a block of 100000 instead of 65536.
static constexpr size_t FRAME_ARENA_BLOCK = 64 * 1024;

// Rewinds without walking the chain: just the first block is zeroed here, later ones when
// frame_string reaches them. Views handed out before this point may be overwritten from now on.
static void _frame_arena_reset(Frame_Arena* a) {
    a->current = a->first;
    if (a->current) a->current->used = 0;
}

// Reads `next` before the block goes, and passes deallocate the same size and alignment that
// frame_string passed to allocate.
static void _frame_arena_free(Frame_Arena* a, std::pmr::memory_resource* allocator) {
    for (Frame_Arena_Block* b = a->first; b;) {
        Frame_Arena_Block* next = b->next;
        allocator->deallocate(b, sizeof(Frame_Arena_Block) + b->size, alignof(Frame_Arena_Block));
        b = next;
    }
    a->first = a->current = nullptr;
}

// Copies the text into the arena, so the caller may pass a temporary. The view holds until the
// next begin() resets the arena, and the copy has no terminating zero. Empty text takes no space.
std::string_view frame_string(UI_Context* ctx, std::string_view text) {
    if (text.empty()) return {};
    Frame_Arena* a = &ctx->strings;
    // Walk the kept blocks first; chain a new one only when none fits.
    while (a->current && a->current->size - a->current->used < text.size()) {
        // Stopping on the last block, not past it, leaves `current` usable as the link point for a
        // new block.
        if (!a->current->next) break;
        a->current = a->current->next;
        // The count is stale from an earlier frame. The tail of the block just left stays unused
        // until the next reset: with 65000 of 65536 bytes used, a text of 1000 moves on and leaves
        // 536 behind.
        a->current->used = 0;
    }
    if (!a->current || a->current->size - a->current->used < text.size()) {
        size_t size = std::max(FRAME_ARENA_BLOCK, text.size());
        void* mem = ctx->allocator->allocate(sizeof(Frame_Arena_Block) + size, alignof(Frame_Arena_Block));
        auto* b = ::new (mem) Frame_Arena_Block{nullptr, size, 0};
        if (!a->first) {
            a->first = b;
        } else {
            // Insert after the current block so that kept blocks stay in the chain.
            b->next = a->current->next;
            a->current->next = b;
        }
        a->current = b;
    }
    char* dst = a->current->data() + a->current->used;
    memcpy(dst, text.data(), text.size());
    a->current->used += text.size();
    return std::string_view(dst, text.size());
}

// ---------------------------------------------------------------------------
// [INIT]

void init(UI_Context* ctx, std::pmr::memory_resource* allocator, const char* font_file) {
    LMK_ASSERT(ctx != nullptr, "[ui/init] UI Context is required.");
    // A null allocator means the default resource. The choice is kept in the context because typed
    // states, their buffers and the string arena are later freed through it.
    if (!allocator) allocator = std::pmr::get_default_resource();
    ctx->allocator = allocator;
    // The containers were default-constructed on the default resource: rebind
    // them to the context's allocator before reserving.
    ctx->boxes = std::pmr::vector<UI_Box>(allocator);
    ctx->links = std::pmr::vector<UI_Link>(allocator);
    ctx->prims = std::pmr::vector<UI_Prim_GPU>(allocator);
    ctx->chars = std::pmr::vector<uint32_t>(allocator);
    ctx->key_events = std::pmr::vector<UI_Key_Event>(allocator);
    ctx->mods_log = std::pmr::vector<Mods_Log_Entry>(allocator);
    ctx->hit_list = std::pmr::vector<Hit_Entry>(allocator);
    ctx->draw_cmds = std::pmr::vector<Box_Draw_Cmd>(allocator);
    ctx->typed_states = std::pmr::unordered_map<uint64_t, UI_State_Entry>(64, allocator);
    ctx->states = std::pmr::unordered_map<uint64_t, UI_Persistent_State>(64, allocator);
    ctx->rect_cache.init(allocator, 256);
    ctx->boxes.reserve(4096);
    ctx->links.reserve(128);
    // The capacity matters here, not just the speed: _emit_primitives offers the emitter exactly
    // as many slots as the vector has capacity.
    ctx->prims.reserve(UI_PRIMS_PER_FRAME);
    ctx->chars.reserve(16);
    ctx->key_events.reserve(16);
    ctx->mods_log.reserve(64);
    ctx->hit_list.reserve(256);
    ctx->draw_cmds.reserve(256);
    ctx->active_sub_handle = -1;
    ctx->released_sub_handle = -1;
    ctx->root_box = ctx->current_box = UI_NONE;

    font_init(&ctx->font, allocator, font_file);
    font_atlas_init(&ctx->atlas, allocator);
    // The globals follow the context used last. begin() sets them again, so several contexts can
    // take turns.
    g_default_font = &ctx->font;
    g_font_atlas = &ctx->atlas;
    font_cache_ascii(&ctx->atlas, &ctx->font);
    theme_apply_preset(&ctx->theme, &ctx->font, UI_Theme_Preset::Lumarek_Amber_Charcoal);
    theme_sync_font_metrics(&ctx->theme, &ctx->font);
    ctx->measure_text_proc = _measure_default_text;
}

void deinit(UI_Context* ctx) {
    LMK_ASSERT(ctx != nullptr, "[ui/deinit] UI Context is required.");
    font_atlas_deinit(&ctx->atlas);
    font_deinit(&ctx->font);
    // Another context may have taken over the globals since, so they are cleared only while they
    // still point into this one.
    if (g_default_font == &ctx->font) g_default_font = nullptr;
    if (g_font_atlas == &ctx->atlas) g_font_atlas = nullptr;
    state_destroy_all(ctx);
    // The hook receives the whole context, so it runs before the schema pointer is cleared.
    if (ctx->property_schemas_release) ctx->property_schemas_release(ctx);
    ctx->property_schemas = nullptr;
    ctx->property_schemas_release = nullptr;
    // Swapping with an empty vector gives the storage back, which clear() would not. The empty one
    // takes the same allocator because swapping containers with unequal allocators is undefined.
    auto free_vec = [](auto& v) {
        using V = std::decay_t<decltype(v)>;
        V empty(v.get_allocator());
        v.swap(empty);
    };
    free_vec(ctx->hit_list);
    free_vec(ctx->draw_cmds);
    free_vec(ctx->mods_log);
    free_vec(ctx->boxes);
    free_vec(ctx->links);
    free_vec(ctx->prims);
    free_vec(ctx->chars);
    free_vec(ctx->key_events);
    ctx->rect_cache.release();
    // Boxes and draw commands hold views into these blocks, so they are released first.
    _frame_arena_free(&ctx->strings, ctx->allocator);
    ctx->next_tooltip = {};
}

void apply_theme_preset(UI_Context* ctx, UI_Theme_Preset preset) {
    LMK_ASSERT(ctx != nullptr, "[ui/apply_theme_preset] UI Context is required.");
    theme_apply_preset(&ctx->theme, &ctx->font, preset);
}

// ---------------------------------------------------------------------------
// [FRAME]

void push_key_event(UI_Context* ctx, UI_Key key, uint8_t modifiers, bool repeat) {
    // The last value is the number of characters queued so far, which fixes the order of keys
    // against text: after typing two characters, Backspace is stored with 2, so a reader can apply
    // both before deleting. Modifiers are cut to their low four bits to keep the repeat flag
    // apart.
    ctx->key_events.push_back(
        {(int64_t)key, (int64_t)(modifiers & 0xF) | (repeat ? UI_KEY_REPEAT : 0), (int64_t)ctx->chars.size()});
    // Stays set after end(), unlike the event queue, until another key event replaces it.
    ctx->modifiers = modifiers & 0xF;
}

// end() empties the queue, so characters meant for a frame must arrive before that frame's end().
void push_character_input(UI_Context* ctx, uint32_t rune) { ctx->chars.push_back(rune); }

// Looks the state up without creating it, so releasing an item that keeps no persistent state adds
// no entry.
static void _clear_press_state(UI_Context* ctx, uint64_t id) {
    if (UI_Persistent_State* st = _find_persistent_state(ctx, id)) {
        st->thumb_drag_x = st->thumb_drag_y = false;
        st->drag_mode = 0;
        memset(st->drag_value, 0, sizeof st->drag_value);
    }
}

static bool _button_up(UI_Context* ctx, uint8_t button) {
    // The masks hold eight buttons. An index beyond them counts as up, so an active item carrying
    // one is dropped by the next begin().
    if (button >= 8) return true;
    uint8_t bit = (uint8_t)(1u << button);
    // A release this frame counts even when the button is down again, so a quick release and new
    // press between two frames is not missed. Button 1, for example, tests bit value 2.
    return (ctx->buttons_released & bit) || !(ctx->buttons_down & bit);
}

static bool _first_escape(UI_Context* ctx) {
    for (const UI_Key_Event& e : ctx->key_events)
        if (e.key == Key_Escape) return true;
    return false;
}

// Writes false through the pointer the modal left behind, so the bool must live as long as the
// modal is open. begin() calls this on Escape, end() when the modal was not submitted during the
// frame.
void close_modal(UI_Context* ctx) {
    if (ctx->modal_open_flag) *ctx->modal_open_flag = false;
    ctx->modal_open_flag = nullptr;
    ctx->modal_floor_layer = ctx->blocking_layer = Z_Layer::Base_Panels;
    ctx->modal_id = 0;
    // Whatever was being pressed loses its hold, so a drag begun before the modal closed does not
    // carry on behind it.
    if (ctx->active_id) {
        ctx->active_id = 0;
        ctx->active_sub_handle = -1;
    }
}

// Popup rects are corners (x0, y0, x1, y1), unlike box rects, which hold width and height. A rect
// without area means the popup has not been through _layout_frame yet.
static bool _popup_rect_placed(const float r[4]) { return r[2] > r[0] && r[3] > r[1]; }

static bool _inside_popup_rect(const float r[4], const float p[2]) {
    return p[0] >= r[0] && p[0] <= r[2] && p[1] >= r[1] && p[1] <= r[3];
}

// Takes the click away from the widgets built later in the frame, so closing a popup does not also
// press what lies beneath. Held and released buttons are left as they are.
static void _consume_press(UI_Context* ctx) {
    ctx->hovered_id = ctx->hot_id = ctx->active_id = 0;
    ctx->buttons_pressed = 0;
}

void close_popup_level(UI_Context* ctx) {
    LMK_ASSERT(ctx->popup_stack_len <= UI_POPUP_STACK_CAP, "[ui/begin] Popup stack level out of range.");
    // With an empty stack this still goes on to clear current_popup, which can hold a popup that
    // has no stack level.
    if (ctx->popup_stack_len > 0) ctx->popup_stack_len -= 1;
    if (ctx->popup_stack_len == 0) {
        ctx->current_popup = Popup_Entry{};
        ctx->open_menu_id = 0;
    } else {
        // current_popup is a copy of the top level, so it has to be refreshed after each pop.
        ctx->current_popup = ctx->popup_stack[ctx->popup_stack_len - 1];
    }
}

void _close_all_popups(UI_Context* ctx) {
    ctx->popup_stack_len = 0;
    ctx->current_popup = Popup_Entry{};
    ctx->open_menu_id = 0;
}

// A press outside every placed popup closes them; a press inside a lower level
// cuts the stack down to it. Levels that are not placed yet are ignored.
static void _popup_clicks(UI_Context* ctx) {
    // Other buttons leave the popups open.
    if (!(ctx->buttons_pressed & (Button_Left | Button_Right))) return;
    if (ctx->popup_stack_len == 0) {
        // Handles a popup held in current_popup alone. It survives a press inside its rect or on
        // the box that shares its id, and while it has no rect.
        if (ctx->current_popup.id && _popup_rect_placed(ctx->current_popup.rect) &&
            !_inside_popup_rect(ctx->current_popup.rect, ctx->mouse_pos) && ctx->hovered_id != ctx->current_popup.id) {
            ctx->current_popup = Popup_Entry{};
            ctx->open_menu_id = 0;
            _consume_press(ctx);
        }
        return;
    }
    LMK_ASSERT(ctx->popup_stack_len <= UI_POPUP_STACK_CAP, "[ui/begin] Popup stack level out of range.");
    bool any_placed = false;
    // Rects are filled in at the end of a frame. If no level has one yet, the press may be the one
    // that opened the popup, and must not close it.
    for (int i = 0; i < ctx->popup_stack_len; ++i) any_placed |= _popup_rect_placed(ctx->popup_stack[i].rect);
    int top = ctx->popup_stack_len - 1;
    auto cut_to = [&](int i) {
        // Nothing lies above the top level, so there is nothing to cut.
        if (i == top) return;
        // A press on a box that carries a deeper level's id keeps the stack whole, so clicking the
        // entry a submenu belongs to does not shut that submenu.
        for (int j = i + 1; j <= top; ++j)
            if (ctx->hovered_id && ctx->popup_stack[j].id == ctx->hovered_id) return;
        // With levels 0, 1 and 2 open, a press inside level 0 leaves a length of 1. The press is
        // not consumed, so the item under it still reacts.
        ctx->popup_stack_len = i + 1;
        ctx->current_popup = ctx->popup_stack[i];
    };
    // Runs from the top down because a deeper level may overlap a lower one, and the upper one
    // should get the press.
    for (int i = top; i >= 0; --i) {
        const Popup_Entry& e = ctx->popup_stack[i];
        if (_popup_rect_placed(e.rect) && _inside_popup_rect(e.rect, ctx->mouse_pos)) {
            cut_to(i);
            return;
        }
        // The press is outside this level's rect but on the box with its id, which counts as
        // belonging to the level.
        if (ctx->hovered_id && e.id == ctx->hovered_id) {
            if (any_placed) cut_to(i);
            return;
        }
    }
    if (any_placed) {
        _close_all_popups(ctx);
        _consume_press(ctx);
    }
}

void begin(UI_Context* ctx) {
    LMK_ASSERT(ctx != nullptr, "[ui/begin] UI Context is required.");
    font_prune_line_cache(&ctx->font);
    g_default_font = &ctx->font;
    g_font_atlas = &ctx->atlas;

    // Rect cache entries are stamped with this number, and their age is measured against it.
    ctx->frame_index += 1;
    ctx->next_tooltip = {};
    ctx->next_box_pending = false;
    ctx->next_box = Box_Mods{};
    ctx->z_layer_stack_len = 0;
    // Clearing keeps the capacity, so a steady interface stops allocating. The lists go together
    // with the arena reset below, since boxes and commands hold views into it. hit_list is not
    // cleared, as the focus test further down still reads it.
    ctx->boxes.clear();
    ctx->links.clear();
    ctx->prims.clear();
    ctx->mods_log.clear();
    ctx->draw_cmds.clear();
    _frame_arena_reset(&ctx->strings);
    ctx->cursor = UI_Cursor_Kind::Arrow;
    ctx->modal_submitted = false;

    if (ctx->buttons_pressed & Button_Left) {
        ctx->press_pos[0] = ctx->mouse_pos[0];
        ctx->press_pos[1] = ctx->mouse_pos[1];
    }
    if (ctx->buttons_pressed & Button_Right) {
        ctx->right_press_pos[0] = ctx->mouse_pos[0];
        ctx->right_press_pos[1] = ctx->mouse_pos[1];
        ctx->right_dragged = false;
    }
    // The release frame is included so that the code handling the release can still tell a click
    // from a drag.
    if ((ctx->buttons_down & Button_Right) || (ctx->buttons_released & Button_Right)) {
        float dx = ctx->mouse_pos[0] - ctx->right_press_pos[0], dy = ctx->mouse_pos[1] - ctx->right_press_pos[1];
        // Squared distance, so the limit is 4 units: a move of (4, 0) gives 16 and is still a
        // click, (3, 3) gives 18 and is a drag. Once set, the flag holds until the next right
        // press.
        if (dx * dx + dy * dy > 16) ctx->right_dragged = true;
    }

    // Has to be set again during the frame by whatever the drag is over.
    ctx->drag.over_target = false;

    // Covers a button that is up without a release having been reported. When the release did
    // arrive this frame, active_id is kept so the widget can see it, and end() clears it.
    if (ctx->active_id && _button_up(ctx, ctx->active_button) &&
        !(ctx->active_button < 8 && (ctx->buttons_released & (1u << ctx->active_button)))) {
        _clear_press_state(ctx, ctx->active_id);
        ctx->active_id = 0;
        ctx->active_sub_handle = -1;
    }

    ctx->released_id = 0;
    ctx->released_sub_handle = -1;
    ctx->modal_floor_layer = ctx->blocking_layer = Z_Layer::Base_Panels;

    // Comes before the popup and focus steps, which depend on hovered_id.
    _resolve_interaction(ctx);

    bool escape = _first_escape(ctx);
    if (ctx->modal_id && escape) close_modal(ctx);
    // Closes one level per frame, however many Escape events are queued.
    if (ctx->current_popup.id && escape) close_popup_level(ctx);

    _popup_clicks(ctx);

    // A left press on nothing drops the keyboard focus. An empty hit list says nothing about what
    // is under the mouse, so focus stays then. It also stays when _popup_clicks consumed the
    // press, because buttons_pressed is 0 by now.
    if ((ctx->buttons_pressed & Button_Left) && ctx->hovered_id == 0 && !ctx->hit_list.empty()) ctx->focus_id = 0;

    // Without a frame time the clocks advance by 16 ms, so the caret keeps moving.
    float step = ctx->dt > 0 ? ctx->dt : 0.016f;
    ctx->caret_time += step;
    ctx->time += step;

    ctx->id_stack_len = 0;
    // Level 0 is the seed that top-level ids are mixed with. Opened boxes and scopes start at
    // level 1.
    ctx->id_stack[0] = common::FNV1A64_OFFSET;
    ctx->root_box = ctx->current_box = UI_NONE;
}

// Writes the report of boxes left open and stops at the innermost one.
[[noreturn]] static void _report_unclosed_boxes(UI_Context* ctx) {
    fputs("\n=======================================================\n", stderr);
    fputs("UNCLOSED UI BOXES DETECTED AT END OF FRAME!\n", stderr);
    fputs("=======================================================\n", stderr);
    fputs("The following UI elements were opened but never closed:\n\n", stderr);
    // Starts at 1 because level 0 is the seed and has no record. Scopes opened by push_id are
    // listed as well, since they share this stack.
    for (int n = 1; n <= ctx->id_stack_len; ++n) {
        const Open_Box_Record& r = ctx->open_boxes[n];
        std::string line(size_t(n) * 2, ' ');
        common::format_append(line, "[Level %d] \"%s\" -> %s:%d in %s()\n", n, r.label, r.loc.file, r.loc.line,
                              r.loc.procedure);
        fputs(line.c_str(), stderr);
    }
    fputs("\n=======================================================\n\n", stderr);
    fflush(stderr);
    const Open_Box_Record& inner = ctx->open_boxes[ctx->id_stack_len];
    // Static, so the text behind the pointer handed to assert_fail does not go away with this
    // function's locals.
    static thread_local std::string message;
    message = common::format("Unclosed UI box \"%s\" opened here was never closed with ui.box_end()", inner.label);
    common::assert_fail(message.c_str(), inner.loc);
}

// Walks the laid-out tree layer by layer into `prims` and returns the count.
static int _emit_primitives(UI_Context* ctx) {
    // Opens the full capacity for the emitter to write into directly, then shrinks to the number
    // written. end() makes sure of the minimum capacity beforehand.
    ctx->prims.resize(ctx->prims.capacity());
    const uint32_t n = _emit_frame_primitives(ctx, ctx->prims.data(), (uint32_t)ctx->prims.size());
    ctx->prims.resize(n);
    return (int)n;
}

// Covers a fixed share of the remaining distance. At a rate of 0.224, a value going from 0 to 1
// reaches 0.224, then about 0.398.
static float _ease(float from, bool on, float rate) {
    float target = on ? 1.0f : 0.0f;
    return from + (target - from) * rate;
}

static void _update_box_cache_post_layout(UI_Context* ctx) {
    // The fallback is 14 * 0.016, matching the step begin() assumes. The cap keeps long frames
    // from overshooting: a dt of 0.1 would give 1.4.
    float rate = ctx->dt > 0 ? std::min(14.0f * ctx->dt, 1.0f) : 0.224f;
    for (const UI_Box& b : ctx->boxes) {
        if (!b.id) continue;
        bool inserted = false;
        Rect_Cache_Entry& e = *ctx->rect_cache.find_or_insert(b.id, &inserted);
        // A new entry starts both animations at 0 instead of reading values nobody has set.
        float hover = inserted ? 0.0f : e.hover_anim, active = inserted ? 0.0f : e.active_anim;
        memcpy(e.rect, b.rect, sizeof e.rect);
        // Padding runs top, right, bottom, left. A rect of (10, 20, 100, 40) with padding 5, 8, 5,
        // 8 gives a content rect of (18, 25, 84, 30). Padding larger than the box yields a size of
        // 0, not a negative one.
        e.content_rect[0] = b.rect[0] + b.padding[3];
        e.content_rect[1] = b.rect[1] + b.padding[0];
        e.content_rect[2] = std::max(b.rect[2] - b.padding[3] - b.padding[1], 0.0f);
        e.content_rect[3] = std::max(b.rect[3] - b.padding[0] - b.padding[2], 0.0f);
        memcpy(e.clip, b.clip, sizeof e.clip);
        memcpy(e.content_size, b.content_size, sizeof e.content_size);
        memcpy(e.max_scroll, b.max_scroll, sizeof e.max_scroll);
        e.z_layer = (uint8_t)b.z_layer;
        e.z_order = b.z_order;
        e.last_frame = ctx->frame_index;
        e.hover_anim = _ease(hover, b.id == ctx->hot_id, rate);
        e.active_anim = _ease(active, b.id == ctx->active_id, rate);
    }
    // Sweeps every 64th frame and drops boxes unseen for more than 120. One last seen in frame 100
    // expires from 221 and goes in the sweep at 256. Adding to last_frame, not subtracting from
    // the frame, avoids unsigned wraparound in the first frames.
    if (ctx->frame_index % 64 == 0) {
        const uint64_t frame = ctx->frame_index;
        ctx->rect_cache.erase_if([frame](uint64_t, const Rect_Cache_Entry& e) { return e.last_frame + 120 < frame; });
    }
}

// The order is fixed: positions need final sizes. _layout_frame runs the same passes by hand for
// popups because it must place them between the third and fourth.
static void _layout_tree(UI_Context* ctx, uint32_t box, float x, float y, const float clip[4]) {
    _layout_pass_1_independent(ctx, box);
    _layout_pass_2_dependent(ctx, box);
    _layout_pass_3_refit(ctx, box);
    _layout_pass_4_position(ctx, box, x, y, clip[0], clip[1], clip[2], clip[3]);
}

static void _layout_frame(UI_Context* ctx) {
    // box_begin applied these once already, but widget code may have overwritten them since. The
    // second pass gives the caller's modifiers the last word.
    for (const Mods_Log_Entry& m : ctx->mods_log) _apply_mods_to_box(&ctx->boxes[m.box], &m.mods);

    const float no_clip[4] = {0, 0, 0, 0};
    UI_Box& root = ctx->boxes[ctx->root_box];
    if (root.flags & Floating)
        _layout_tree(ctx, ctx->root_box, root.fixed_pos[0], root.fixed_pos[1], no_clip);
    else
        _layout_tree(ctx, ctx->root_box, 0, 0, no_clip);

    const uint32_t count = (uint32_t)ctx->boxes.size();
    // Second group: floating boxes without a parent, outside the popup layers. Those with a parent
    // belong to that parent's tree, and the root is already done.
    for (uint32_t i = 0; i < count; ++i) {
        UI_Box& b = ctx->boxes[i];
        if (i == ctx->root_box || b.parent != UI_NONE || !(b.flags & Floating) || is_popup_layer(b.z_layer)) continue;
        float clip[4];
        // Copied so that the passes may write to the box while its starting clip stays as it was.
        memcpy(clip, b.clip, sizeof clip);
        _layout_tree(ctx, i, b.fixed_pos[0], b.fixed_pos[1], clip);
    }

    const float display_clip[4] = {0, 0, ctx->display_size[0], ctx->display_size[1]};
    // Popups come last, when the trees they may be anchored to already have their positions.
    for (uint32_t i = 0; i < count; ++i) {
        UI_Box& b = ctx->boxes[i];
        if (!(b.flags & Floating) || !is_popup_layer(b.z_layer)) continue;
        if (b.parent != UI_NONE && b.z_layer != Z_Layer::Tooltip && is_popup_layer(ctx->boxes[b.parent].z_layer) &&
            !_is_popup_box_id(ctx, b.id))
            continue;  // laid out with its parent
        // Sizes are solved first because the rect stored below, and the placement, depend on them.
        _layout_pass_1_independent(ctx, i);
        _layout_pass_2_dependent(ctx, i);
        _layout_pass_3_refit(ctx, i);
        float pos[2];
        _place_popup(ctx, &ctx->boxes[i], pos);
        const UI_Box& placed = ctx->boxes[i];
        // Turns position and size into corners: a popup of 200 x 80 at (100, 50) becomes (100, 50,
        // 300, 130). _popup_clicks tests presses against this in the next frame.
        float r[4] = {pos[0], pos[1], pos[0] + placed.rect[2], pos[1] + placed.rect[3]};
        for (int p = 0; p < ctx->popup_stack_len && p < UI_POPUP_STACK_CAP; ++p) {
            Popup_Entry& e = ctx->popup_stack[p];
            if (e.id == placed.id || e.box_id == placed.id) memcpy(e.rect, r, sizeof r);
        }
        // current_popup is a separate copy of its stack entry, so it needs the rect too.
        if (ctx->current_popup.id == placed.id || ctx->current_popup.box_id == placed.id)
            memcpy(ctx->current_popup.rect, r, sizeof r);
        _layout_pass_4_position(ctx, i, pos[0], pos[1], display_clip[0], display_clip[1], display_clip[2],
                                display_clip[3]);
    }

    // Runs after the last box is positioned, so that later frames read final rects.
    _update_box_cache_post_layout(ctx);
    _snapshot_solved_hit_boxes(ctx);
}

int end(UI_Context* ctx) {
    LMK_ASSERT(ctx != nullptr, "[ui/end] UI Context is required.");
    // Checked before the overlay boxes below are opened, as those would otherwise nest inside the
    // forgotten box.
    if (ctx->id_stack_len > 0) _report_unclosed_boxes(ctx);

    if (ctx->drag.active) {
        push_z_layer(ctx, Z_Layer::Drag_Drop_Badge);
        uint32_t b = box_begin(ctx, "##DragDropBadgeOverlay", Floating | No_Hit);
        UI_Box& badge = ctx->boxes[b];
        // The overlay spans the whole display, and No_Hit keeps it from covering the drop targets
        // for the mouse. At least 1 unit each way, in case the display size is 0.
        float w = std::max(ctx->display_size[0], 1.0f), h = std::max(ctx->display_size[1], 1.0f);
        badge.size[0] = UI_Size{UI_Size_Kind::Pixels, w, w, w, 1};
        badge.size[1] = UI_Size{UI_Size_Kind::Pixels, h, h, h, 1};
        badge.custom_draw = _drag_drop_badge_custom_draw;
        badge.custom_draw_data = nullptr;
        box_end(ctx);
        pop_z_layer(ctx);
    }

    if (!ctx->next_tooltip.empty()) {
        bool has_tooltip = false;
        // A tooltip built by hand this frame takes precedence over the automatic one.
        for (const UI_Box& b : ctx->boxes) has_tooltip |= b.z_layer == Z_Layer::Tooltip;
        if (!has_tooltip) {
            push_z_layer(ctx, Z_Layer::Tooltip);
            uint32_t t = box_begin(ctx, "##AutoNextTooltipBox",
                                   Floating | Draw_Background | Draw_Border | Draw_Text | Draw_Shadow | No_Hit);
            UI_Box& tip = ctx->boxes[t];
            tip.text = ctx->next_tooltip;
            tip.padding[0] = 5, tip.padding[1] = 8, tip.padding[2] = 5, tip.padding[3] = 8;
            const UI_Theme& th = ctx->theme;
            auto put = [](float dst[4], const UI_Color& c) { dst[0] = c.r, dst[1] = c.g, dst[2] = c.b, dst[3] = c.a; };
            put(tip.bg_color, th.popup_bg);
            put(tip.border_color, th.popup_border);
            put(tip.text_color, th.tooltip_text);
            tip.shadow_color[0] = tip.shadow_color[1] = tip.shadow_color[2] = 0, tip.shadow_color[3] = 0.45f;
            tip.border_width = 1;
            tip.shadow_blur = 6;
            tip.shadow_offset[0] = 0, tip.shadow_offset[1] = 2;
            for (float& r : tip.corner_radius) r = 4;
            // Offset down and to the right so the pointer does not cover the text.
            tip.fixed_pos[0] = ctx->mouse_pos[0] + 12;
            tip.fixed_pos[1] = ctx->mouse_pos[1] + 16;
            box_end(ctx);
            pop_z_layer(ctx);
        }
    }

    // A modal whose code stopped submitting it is closed, otherwise its layer floor would go on
    // blocking the interface behind it.
    if (ctx->modal_id && !ctx->modal_submitted) close_modal(ctx);

    int count = 0;
    if (ctx->root_box != UI_NONE) {
        _layout_frame(ctx);
        if (ctx->prims.capacity() < (size_t)UI_PRIMS_PER_FRAME) ctx->prims.reserve(UI_PRIMS_PER_FRAME);
        ctx->prims.clear();
        count = _emit_primitives(ctx);
    }

    // Ended only after the frame is built, so drop targets still find the drag active in the frame
    // of the release.
    if (ctx->drag.active && _button_up(ctx, 0)) {
        ctx->drag.active = false;
        ctx->drag.over_target = false;
        ctx->drag.preview_len = 0;
        ctx->drag.source_id = 0;
        ctx->drag.type_len = 0;
        ctx->drag.size = 0;
    }

    // Same reasoning for the pressed item: it stays active through its release frame and lets go
    // here.
    if (ctx->active_id && _button_up(ctx, ctx->active_button)) {
        _clear_press_state(ctx, ctx->active_id);
        ctx->active_id = 0;
        ctx->active_sub_handle = -1;
    }

    // From here on, pushed input belongs to the next frame. Held buttons and the mouse position
    // carry over, while presses, releases and deltas count for one frame.
    ctx->chars.clear();
    ctx->key_events.clear();
    ctx->buttons_pressed = ctx->buttons_released = 0;
    ctx->pinch = 0;
    ctx->scroll_precise = false;
    ctx->mouse_delta[0] = ctx->mouse_delta[1] = 0;
    ctx->scroll_delta[0] = ctx->scroll_delta[1] = 0;
    ctx->prev_focus_id = ctx->focus_id;
    return count;
}

// ---------------------------------------------------------------------------
// [BOXES]

// File paths of call sites are the compiler's string literals: the hash of
// each is remembered by address in a small direct-mapped cache.
static uint64_t _path_hash(UI_Context* ctx, const char* file) {
    if (!file) return common::FNV1A64_OFFSET;
    // The top four bits of the product give 0 to 15, and the modulo keeps that within the table.
    // Two paths sharing a slot just evict each other and are hashed again.
    const size_t slot = (size_t)(((uintptr_t)file >> 3) * 0x9E3779B97F4A7C15ull >> 60) % UI_PATH_HASH_SLOTS;
    UI_Context::Path_Hash_Slot& e = ctx->path_hashes[slot];
    // Compares addresses, not text, so a buffer whose contents change must not be passed as a file
    // name.
    if (e.file != file) {
        e.file = file;
        e.hash = common::fnv1a64(std::string_view(file));
    }
    return e.hash;
}

// Mixes label, call site and enclosing id by XOR. The same label at the same place under the same
// parent repeats the id, so loops need distinct labels or a push_id around each round. Nothing is
// pushed, so an id can be computed ahead of its box.
uint64_t hash_string(UI_Context* ctx, std::string_view label, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/hash_string] UI Context is required.");
    bool empty_loc = (!loc.file || !*loc.file) && loc.line == 0 && loc.column == 0 && (!loc.procedure || !*loc.procedure);
    LMK_ASSERT(!empty_loc, "[ui/hash_string] loc must not be empty struct.");
    // An empty label contributes 0, leaving the call site and parent to tell boxes apart.
    uint64_t label_hash = label.empty() ? 0 : common::fnv1a64(label);
    uint64_t path_hash = _path_hash(ctx, loc.file);
    uint64_t line = (uint64_t)(int64_t)(int32_t)loc.line, column = (uint64_t)(int64_t)(int32_t)loc.column;
    return label_hash ^ path_hash ^ ((line << 32) | column) ^ ctx->id_stack[ctx->id_stack_len];
}

void push_id(UI_Context* ctx, std::string_view label, common::Src_Loc loc) {
    // Hashed before the level is opened, so the scope's id builds on the one around it.
    uint64_t v = hash_string(ctx, label, loc);
    LMK_ASSERT(ctx != nullptr, "[ui/push_id] UI Context is required.");
    LMK_ASSERT(ctx->id_stack_len < UI_ID_STACK_CAP - 1, "[ui/push_id] ID Stack overflow!");
    ctx->id_stack_len += 1;
    ctx->id_stack[ctx->id_stack_len] = v;
    // Record the scope too, so that a report of unclosed levels names it
    // instead of whatever an earlier box left at this depth.
    ctx->open_boxes[ctx->id_stack_len] = Open_Box_Record{loc, frame_string(ctx, label)};
}

void pop_id(UI_Context* ctx) {
    LMK_ASSERT(ctx != nullptr, "[ui/pop_id] UI Context is required.");
    LMK_ASSERT(ctx->id_stack_len >= 1, "[ui/pop_id] ID Stack underflow! Mismatched push_id/pop_id.");
    // Boxes use the same stack, so a scope opened inside a box must be popped before that box
    // ends.
    ctx->id_stack_len -= 1;
}

void push_z_layer(UI_Context* ctx, Z_Layer layer) {
    LMK_ASSERT(ctx != nullptr, "[ui/push_z_layer] UI Context is required.");
    LMK_ASSERT(ctx->z_layer_stack_len < UI_Z_STACK_CAP, "[ui/push_z_layer] Z-layer stack overflow.");
    // Boxes opened from now on ask for this layer instead of inheriting their parent's.
    ctx->z_layer_stack[ctx->z_layer_stack_len++] = layer;
}

void pop_z_layer(UI_Context* ctx) {
    LMK_ASSERT(ctx != nullptr, "[ui/pop_z_layer] UI Context is required.");
    LMK_ASSERT(ctx->z_layer_stack_len > 0, "[ui/pop_z_layer] Z-layer stack underflow.");
    ctx->z_layer_stack_len -= 1;
}

static const UI_Box BOX_TEMPLATE{};

// Opens an id level, appends the box and makes it current until the matching box_end. The returned
// index is good until the next begin(), whereas pointers into `boxes` may break when a further box
// is added.
uint32_t box_begin(UI_Context* ctx, std::string_view label, uint32_t flags, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/box_begin] UI Context is required.");
    LMK_ASSERT(ctx->id_stack_len < UI_ID_STACK_CAP - 1, "[ui/box_begin] ID Stack overflow!");
    uint64_t id = hash_string(ctx, label, loc);
    std::string_view stored = frame_string(ctx, label);
    ctx->id_stack_len += 1;
    ctx->id_stack[ctx->id_stack_len] = id;
    ctx->open_boxes[ctx->id_stack_len] = Open_Box_Record{loc, stored};

    const uint32_t parent = ctx->current_box;
    // The pushed layer wins, then the parent's, then the base layer.
    Z_Layer layer = Z_Layer::Base_Panels;
    if (ctx->z_layer_stack_len > 0)
        layer = ctx->z_layer_stack[ctx->z_layer_stack_len - 1];
    else if (parent != UI_NONE)
        layer = ctx->boxes[parent].z_layer;
    uint16_t order = 0;
    if (parent != UI_NONE) {
        const UI_Box& p = ctx->boxes[parent];
        // The order is inherited while the parent's layer is at least the requested one. A box
        // lifted from a lower layer starts at 0, since its parent's order ranks boxes of another
        // layer.
        if ((uint8_t)p.z_layer >= (uint8_t)layer) order = p.z_order;
        // A child is not placed below its parent's layer. Modifiers applied further down can still
        // set another one.
        layer = std::max(layer, p.z_layer);
    }

    const uint32_t index = (uint32_t)ctx->boxes.size();
    ctx->boxes.push_back(BOX_TEMPLATE);
    UI_Box& box = ctx->boxes.back();
    box.id = id;
    box.flags = flags;
    box.parent = parent;
    box.z_layer = layer;
    box.z_order = order;
    box.label = stored;

    if (ctx->next_box_pending) {
        // The pending modifiers apply to one box. They are taken and reset here, so the next box
        // starts clean.
        Box_Mods mods = ctx->next_box;
        ctx->next_box = Box_Mods{};
        ctx->next_box_pending = false;
        // The log is replayed in end(), when the caller's own tooltip text may be gone, so the
        // arena copy is what gets logged.
        mods.tooltip = frame_string(ctx, mods.tooltip);
        _apply_mods_to_box(&box, &mods);
        ctx->mods_log.push_back({index, mods});
    }

    if (parent != UI_NONE) {
        UI_Box& p = ctx->boxes[parent];
        if (p.first_child == UI_NONE) {
            p.first_child = index;
        } else {
            // last_child lets a child be appended without walking its siblings.
            ctx->boxes[p.last_child].next_sibling = index;
            box.prev_sibling = p.last_child;
        }
        p.last_child = index;
    } else if (ctx->root_box == UI_NONE) {
        // The first box without a parent becomes the root. Later floating ones are picked up
        // separately by _layout_frame.
        ctx->root_box = index;
    }
    ctx->current_box = index;
    return index;
}

void mark_last_item(UI_Context* ctx, uint32_t index) {
    LMK_ASSERT(ctx != nullptr && index < ctx->boxes.size(), "[ui/mark_last_item] Box index out of range.");
    const UI_Box& box = ctx->boxes[index];
    ctx->last_item_id = box.id;
    const Rect_Cache_Entry* e = ctx->rect_cache.find(box.id);
    Rect4 r;
    // This frame's layout has not run yet, so the rect is the cached one from an earlier frame. A
    // box that is new or had no area gets an estimate instead.
    if (e && e->rect[2] > 0 && e->rect[3] > 0)
        memcpy(r.v, e->rect, sizeof r.v);
    else
        r = estimate_box_rect(ctx, index);
    memcpy(ctx->last_item_rect, r.v, sizeof r.v);
}

void box_end(UI_Context* ctx, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/box_end] UI Context is required.");
    LMK_ASSERT(ctx->current_box != UI_NONE, "[ui/box_end] Mismatched box_begin/box_end. No active box to close.");
    // Reached when a surplus pop_id already removed the box's level, though the box itself is
    // still open.
    if (ctx->id_stack_len < 1) {
        static thread_local std::string message;
        message = common::format("[ui/box_end] Extra 'box_end()' called at %s:%d in %s() with no matching begin.",
                                 loc.file, loc.line, loc.procedure);
        common::assert_fail(message.c_str(), loc);
    }
    const uint32_t index = ctx->current_box;
    const UI_Box& box = ctx->boxes[index];
    // Only interactive boxes become the last item, so plain containers and labels leave the
    // previous one in place.
    if (box.flags & (Clickable | Hoverable)) mark_last_item(ctx, index);
    ctx->current_box = box.parent;
    ctx->id_stack_len -= 1;
}

// Runs twice for a box, from box_begin and again from _layout_frame, so each step must give the
// same result when repeated: values are assigned and flags only added.
void _apply_mods_to_box(UI_Box* box, const Box_Mods* m) {
    if (m->set_size_x) box->size[0] = m->size_x;
    if (m->set_size_y) box->size[1] = m->size_y;
    if (m->set_padding) memcpy(box->padding, m->padding, sizeof box->padding);
    if (m->set_background) {
        memcpy(box->bg_color, m->background, sizeof box->bg_color);
        // A colour alone would not show, so setting one also switches its drawing on. The border
        // does the same.
        box->flags |= Draw_Background;
    }
    if (m->set_border) {
        memcpy(box->border_color, m->border_color, sizeof box->border_color);
        box->flags |= Draw_Border;
    }
    if (m->set_text_color) memcpy(box->text_color, m->text_color, sizeof box->text_color);
    if (m->set_radius) memcpy(box->corner_radius, m->corner_radius, sizeof box->corner_radius);
    if (m->set_text_align) box->text_align = m->text_align;
    if (m->set_align_x) box->self_align_x = m->align_x, box->self_align_x_set = true;
    if (m->set_align_y) box->self_align_y = m->align_y, box->self_align_y_set = true;
    if (m->set_layer) box->z_layer = m->layer;
    if (m->set_order) box->z_order = m->z_order;
    if (m->set_flags) box->flags |= m->flags;
    if (m->disabled) box->flags |= Disabled;
    // Spans of 0 and 1 leave the box's own value alone.
    if (m->column_span >= 2) box->grid_column_span = m->column_span;
    if (m->row_span >= 2) box->grid_row_span = m->row_span;
    if (!m->tooltip.empty()) box->tooltip = m->tooltip;
}

UI_Box* box_at(UI_Context* ctx, uint32_t box) {
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/box_at] box_idx out of bounds.");
    // The pointer may dangle once another box_begin grows the vector; keep the index instead.
    return &ctx->boxes[box];
}

void box_set_text(UI_Context* ctx, uint32_t box, std::string_view text) {
    box_at(ctx, box)->text = frame_string(ctx, text);
}

void box_set_tooltip(UI_Context* ctx, uint32_t box, std::string_view text) {
    box_at(ctx, box)->tooltip = frame_string(ctx, text);
}

std::string_view label_display_text(std::string_view label) {
    // Text from the first "##" on counts for the id but is not shown: "Save##file" displays
    // "Save", "##list" displays nothing.
    size_t p = label.find("##");
    return p == std::string_view::npos ? label : label.substr(0, p);
}

void _append_box_draw_cmd(UI_Context* ctx, uint32_t box, const Box_Draw_Cmd& cmd) {
    LMK_ASSERT(box < ctx->boxes.size(), "[ui/_append_box_draw_cmd] box_idx out of bounds.");
    UI_Box& b = ctx->boxes[box];
    // A box records its first command and a count, so its commands must lie side by side: finish
    // one box's commands before appending to another's.
    if (b.draw_cmd_count == 0) b.draw_cmd_first = (uint32_t)ctx->draw_cmds.size();
    b.draw_cmd_count += 1;
    Box_Draw_Cmd copy = cmd;
    copy.text = frame_string(ctx, cmd.text);
    ctx->draw_cmds.push_back(copy);
}

bool _is_popup_box_id(UI_Context* ctx, uint64_t id) {
    // Empty popup entries may carry 0 as their id, so a box without an id must not match them.
    if (id == 0) return false;
    if (ctx->current_popup.id == id || ctx->current_popup.box_id == id) return true;
    for (int i = 0; i < ctx->popup_stack_len && i < UI_POPUP_STACK_CAP; ++i)
        if (ctx->popup_stack[i].id == id || ctx->popup_stack[i].box_id == id) return true;
    return false;
}

// ---------------------------------------------------------------------------
// [STATE]

UI_Persistent_State* _get_or_create_persistent_state(UI_Context* ctx, uint64_t id) {
    // Returns the existing state or a new default one. The address survives later insertions, as
    // unordered_map does not move its elements, and holds until state_destroy_all.
    return &ctx->states.try_emplace(id).first->second;
}

UI_Persistent_State* _find_persistent_state(UI_Context* ctx, uint64_t id) {
    auto it = ctx->states.find(id);
    return it == ctx->states.end() ? nullptr : &it->second;
}

static void _free_typed_slot(UI_Context* ctx, UI_State_Entry* e) {
    // The destroy callback runs before the memory goes. Resetting the entry afterwards makes a
    // second call do nothing.
    if (e->destroy && e->data) e->destroy(e->data, ctx->allocator);
    if (e->data) ctx->allocator->deallocate(e->data, (size_t)e->size, 16);
    *e = UI_State_Entry{};
}

void* _state_get_raw(UI_Context* ctx, uint64_t id, const void* type, size_t size, size_t align,
                     void (*construct)(void*), void (*destroy)(void*, std::pmr::memory_resource*)) {
    LMK_ASSERT(id != 0, "[ui/state_get] Invalid ID 0 provided.");
    (void)align;  // every slot is 16-byte aligned
    auto [it, inserted] = ctx->typed_states.try_emplace(id);
    UI_State_Entry& e = it->second;
    // Types are told apart by pointer. If an id comes back with a different type, the old state is
    // destroyed and a fresh one built in its place.
    if (!inserted && e.type == type && e.data) return e.data;
    if (!inserted) _free_typed_slot(ctx, &e);
    void* data = ctx->allocator->allocate(size, 16);
    // Zeroed before construct runs, so bytes the constructor leaves untouched are 0.
    memset(data, 0, size);
    construct(data);
    // The destroy callback is kept with the data, so the slot can be released later by code that
    // does not know the type.
    e = UI_State_Entry{data, (int64_t)size, type, destroy};
    return data;
}

void state_destroy_all(UI_Context* ctx) {
    for (auto& [id, e] : ctx->typed_states) _free_typed_slot(ctx, &e);
    for (auto& [id, s] : ctx->states) {
        // The capacity, not the text length, is the size handed back, so buffer_cap must match
        // what was allocated.
        if (s.buffer) ctx->allocator->deallocate(s.buffer, (size_t)s.buffer_cap, 1);
        s.buffer = nullptr;
        s.buffer_len = s.buffer_cap = 0;
    }
    // Swapping with empty maps also releases the bucket arrays. They take the old maps' allocator,
    // as swap requires equal ones.
    std::pmr::unordered_map<uint64_t, UI_State_Entry> t(ctx->typed_states.get_allocator());
    ctx->typed_states.swap(t);
    std::pmr::unordered_map<uint64_t, UI_Persistent_State> s(ctx->states.get_allocator());
    ctx->states.swap(s);
}

}  // namespace ui
