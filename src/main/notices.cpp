// The notices over the viewport: which ones hold now, where each goes, and
// how it is painted.
//
// Every notice is placed by `place_viewport_notices` in the room the viewport
// leaves free of its own overlays, so none runs under the top controls, the
// orientation gizmo or the progress badge, none covers another, and a long
// text wraps instead of being cut. Where the room is short, what went wrong
// keeps its words: paths give up their folders and passing notes wait first.
// The interface frame builds one box per notice (its lines are there to be
// read back; it takes no clicks, so a notice never keeps one from the
// viewport or from a widget under it) and one layer box whose painting draws them all;
// the busy frames of a long step leave that painting out of the frame they
// show again and paint the notices of their own moment in its place. So a
// plate goes with its cause: a file dialog's plate is not shown again once
// the dialog has answered, even while the frame that read the answer is
// still loading.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "ui/widgets_draw_util.h"
#include "ui/widgets_util.h"

namespace test {

// Space between the room and the panel's edges and overlays.
static constexpr float MARGIN = 8;
// How long a note stays up after what it tells of.
static constexpr int64_t SAVED_NS = 3'500'000'000, ERROR_NS = 10'000'000'000, LOSS_NS = 15'000'000'000;
static constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

static float _line_height(const ui::UI_Font* font) {
    if (font->line_height > 0) return font->line_height;
    return font->ascent + font->descent > 0 ? font->ascent + font->descent : 16.0f;
}

static float _notice_height(const ui::UI_Font* font, size_t lines) {
    return 2 * NOTICE_PAD_Y + float(lines) * _line_height(font) + float(lines > 0 ? lines - 1 : 0) * NOTICE_LINE_GAP;
}

// What may stand before a path in a word: an opening bracket or quote.
static constexpr std::string_view PATH_LEAD = "([<\"'";

// Whether a word of a notice starts a path from the root or home.
static bool _starts_path(std::string_view word) {
    const size_t start = word.find_first_not_of(PATH_LEAD);
    return start != std::string_view::npos && (word[start] == '/' || word.substr(start).starts_with("~/"));
}

// Whether a word is a path relative to a folder (or a prim path): two "/"
// among letters, not a fraction or a date.
static bool _is_relative_path(std::string_view word) {
    return std::count(word.begin(), word.end(), '/') >= 2 &&
           std::any_of(word.begin(), word.end(), [](char c) { return std::isalpha(uint8_t(c)); });
}

// Whether a word ends a phrase (a path that runs on over spaces ends there).
static bool _ends_phrase(std::string_view word) {
    return word.find(')') != std::string_view::npos || (!word.empty() && std::strchr(":,;", word.back()));
}

// `text` with each path in it shortened to "…/" and its last part (the file
// name, or the last folder of a path that ends in "/"), what stands before
// it kept. A path from the root runs on over spaces to the last word with a
// "/" before its phrase or line ends.
static std::string _paths_shortened(std::string_view text) {
    struct Word {
        size_t at, end;
    };
    std::vector<Word> words;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find_first_of(" \n", at), text.size());
        words.push_back({at, end});
        at = end + 1;
    }
    auto word = [&](size_t i) { return text.substr(words[i].at, words[i].end - words[i].at); };
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        size_t last = i;
        if (_starts_path(word(i))) {
            for (size_t k = i + 1; k < words.size() && !_ends_phrase(word(k - 1)) && text[words[k].at - 1] != '\n'; ++k)
                if (word(k).find('/') != std::string_view::npos) last = k;
        } else if (!_is_relative_path(word(i))) {
            continue;
        }
        const std::string_view path = text.substr(words[i].at, words[last].end - words[i].at);
        const size_t tail = path.find_last_not_of('/');
        const size_t slash = tail == std::string_view::npos ? tail : path.rfind('/', tail);
        const size_t lead = path.find_first_not_of(PATH_LEAD);
        if (slash == std::string_view::npos || lead == std::string_view::npos || slash < lead) continue;
        std::string shorter(path.substr(0, lead));
        shorter.append(ELLIPSIS).append(path.substr(slash));
        if (shorter.size() >= path.size()) continue;
        out.append(text.substr(copied, words[i].at - copied)).append(shorter);
        copied = words[last].end;
        i = last;
    }
    return out.append(text.substr(copied));
}

namespace {
// One try at placing the notices: what each shows (empty: it waits).
struct Placing {
    ui::UI_Font* font;
    const Notice_Room& room;
    std::span<const Viewport_Notice> notices;
    std::span<const std::string> texts;
};
}  // namespace

// A notice's lines between `x0` and `x1` (none where not a line fits).
static std::vector<std::string> _wrap(ui::UI_Font* font, std::string_view text, float x0, float x1) {
    const float text_w = std::min(x1 - x0, NOTICE_MAX_WIDTH) - 2 * NOTICE_PAD_X;
    if (!(text_w >= _line_height(font))) return {};
    return ui::wrap_text(font, text, text_w);
}

// One try: every notice with a text placed in list order, bottom ones first
// (up from the room's bottom), then the top ones (down from its top). True
// when each came whole.
// Otherwise, with `cut_short`, the notice that found too little room keeps
// the lines that fit (the last of them ending in an ellipsis) and the ones
// after it on its side of the room stay out; without it the try stops there.
static bool _place_notices(const Placing& at, bool cut_short, std::vector<Placed_Notice>* out) {
    ui::UI_Font* font = at.font;
    std::vector<Placed_Notice>& placed = *out;
    placed.assign(at.notices.size(), {});
    const float* g = at.room.gizmo;
    const float* b = at.room.bounds;
    float top = b[1], bottom = b[3];
    bool whole = true;
    for (const bool at_bottom : {true, false}) {
        for (size_t i = 0; i < at.notices.size(); ++i) {
            const Viewport_Notice& n = at.notices[i];
            if (n.at_bottom != at_bottom || at.texts[i].empty()) continue;
            // Between the room's sides; beside the gizmo, left of it.
            const float x0 = b[0];
            float x1 = b[2];
            std::vector<std::string> lines = _wrap(font, at.texts[i], x0, x1);
            const float tall = _notice_height(font, lines.size());
            const float y = at_bottom ? bottom - tall : top;
            if (g[2] > 0 && y < g[1] + g[3] + NOTICE_GAP && y + tall > g[1] - NOTICE_GAP && x1 > g[0] - MARGIN) {
                x1 = g[0] - MARGIN;
                lines = _wrap(font, at.texts[i], x0, x1);
            }
            if (lines.empty()) return false;  // no room at all
            size_t fit = 0;
            while (fit < lines.size() && _notice_height(font, fit + 1) <= bottom - top) ++fit;
            const bool cut = fit < lines.size();
            if (cut) {
                whole = false;
                if (!cut_short) return false;
                if (fit == 0) break;  // this one and the ones after it find no room
                std::string rest;
                for (size_t k = fit - 1; k < lines.size(); ++k) rest += (rest.empty() ? "" : " ") + lines[k];
                lines[fit - 1] = ui::cut_text(rest, std::min(x1 - x0, NOTICE_MAX_WIDTH) - 2 * NOTICE_PAD_X,
                                              ui::Text_Cut::End,
                                              [font](std::string_view t) { return ui::measure_text(font, t).width; });
                lines.resize(fit);
            }
            float w = 0;
            for (const std::string& l : lines) w = std::max(w, ui::measure_text(font, l).width);
            w = std::min(std::ceil(w) + 2 * NOTICE_PAD_X, std::min(x1 - x0, NOTICE_MAX_WIDTH));
            const float h = _notice_height(font, lines.size());
            Placed_Notice& p = placed[i];
            // Top ones centred between the room's left side and the gizmo,
            // as far as their width lets them.
            const float centre_x1 = g[2] > 0 ? std::min(x1, g[0] - MARGIN) : x1;
            p.rect[0] = std::round(at_bottom ? x0 : std::max(x0, std::min(x0 + (centre_x1 - x0 - w) * 0.5f, x1 - w)));
            p.rect[1] = std::round(at_bottom ? bottom - h : top);
            p.rect[2] = w;
            p.rect[3] = h;
            p.lines = std::move(lines);
            p.look = n.look;
            p.shown_since = n.shown_since;
            if (at_bottom)
                bottom = p.rect[1] - NOTICE_GAP;
            else
                top = p.rect[1] + h + NOTICE_GAP;
            if (cut) break;
        }
    }
    return whole;
}

std::vector<Placed_Notice> place_viewport_notices(ui::UI_Font* font, const Notice_Room& room,
                                                  std::span<const Viewport_Notice> notices) {
    std::vector<Placed_Notice> placed;
    std::vector<std::string> texts;
    for (const Viewport_Notice& n : notices) texts.push_back(n.text);
    Placing at{font, room, notices, texts};
    if (_place_notices(at, false, &placed)) return placed;
    // Too little room: what went wrong is the last part cut. The paths are
    // shortened to their file names first, then the passing notes wait (the
    // last first); what still does not fit is cut to the panel, which the
    // notices never leave (a panel below the viewport keeps its own words).
    for (std::string& t : texts) t = _paths_shortened(t);
    if (_place_notices(at, false, &placed)) return placed;
    for (size_t i = notices.size(); i-- > 0;) {
        if (!notices[i].passing) continue;
        texts[i].clear();
        if (_place_notices(at, false, &placed)) return placed;
    }
    _place_notices(at, true, &placed);
    return placed;
}

// Whether a timed note shown since `shown_since` (0: not shown yet) holds
// at `now` for `duration`.
static bool _note_holds(int64_t shown_since, int64_t now, int64_t duration) {
    return shown_since == 0 || now - shown_since < duration;
}

std::vector<Viewport_Notice> app_viewport_notices(const App_State* app, int64_t now) {
    std::vector<Viewport_Notice> out;
    auto note = [&](std::string text, int64_t App_State::*clock, bool at_bottom = false, bool passing = false) {
        out.push_back({std::move(text), Notice_Look::Note, at_bottom, true, clock, passing});
    };
    // Plates: what the viewport cannot do, or is waiting for.
    if (!app->kernel_error.empty()) out.push_back({app->kernel_error, Notice_Look::Plate, false, true});
    if (std::string target = app_viewport_target_problem(app); !target.empty())
        out.push_back({std::move(target), Notice_Look::Plate, false, true});
    if (std::string held = app_samples_held_problem(app); !held.empty())
        out.push_back({std::move(held), Notice_Look::Plate, false, true});
    if (std::string dialog = app_file_dialog_plate_text(app); !dialog.empty())
        out.push_back({std::move(dialog), Notice_Look::Plate, false, false});
    // Between a scene's adoption (or the first start) and its first shown
    // sample the canvas has no image of it.
    if (app->scene_gpu_loaded && !app->viewport_image_current && app->viewport_target.width != 0 &&
        !app->samples_held_for_memory)
        out.push_back({"Rendering the first sample\xE2\x80\xA6", Notice_Look::Plate, false, true});
    // Notes: what just happened.
    if (!app->scene_error.empty() && _note_holds(app->scene_error_time_ns, now, ERROR_NS))
        note(std::string(app->scene_error), &App_State::scene_error_time_ns);
    if (!app->viewport_notice.empty() && _note_holds(app->viewport_notice_time_ns, now, ERROR_NS)) {
        // Its parts read as one sentence, wrapped where the room ends.
        std::string text;
        for (const std::string& part : app->viewport_notice) text += (text.empty() ? "" : " ") + part;
        note(std::move(text), &App_State::viewport_notice_time_ns, false, true);
    }
    if (!app->texture_notice.empty() && _note_holds(app->texture_notice_time_ns, now, LOSS_NS))
        note(std::string(app->texture_notice), &App_State::texture_notice_time_ns);
    if (_note_holds(app->loss_notice_time_ns, now, LOSS_NS))
        for (const std::string& text : app->loss_notices) note(text, &App_State::loss_notice_time_ns);
    if (app->drag_hint_due && _note_holds(app->drag_hint_time_ns, now, ERROR_NS))
        note(scene_camera_drag_hint(app), &App_State::drag_hint_time_ns);
    if (!app->last_saved_path.empty() && _note_holds(app->last_saved_time_ns, now, SAVED_NS)) {
        std::string_view p = app->last_saved_path;
        const size_t slash = p.rfind('/');
        note("\xE2\x9C\x93 Saved: " + std::string(slash == std::string_view::npos ? p : p.substr(slash + 1)),
             &App_State::last_saved_time_ns, true, true);
    }
    return out;
}

Notice_Room app_notice_room(const App_State* app) {
    Notice_Room room;
    const ui::UI_Context& ctx = app->ui;
    const ui::Dock_Node* leaf = find_dock_node_by_tab(app->dock_space.root, "Viewport");
    if (leaf && leaf->rect[2] > 0 && leaf->rect[3] > ctx.theme.tab_bar_height) {
        const float tab = ctx.theme.tab_bar_height;
        room.area[0] = leaf->rect[0], room.area[1] = leaf->rect[1] + tab;
        room.area[2] = leaf->rect[2], room.area[3] = leaf->rect[3] - tab;
        room.viewport_shown = leaf->active_tab >= 0 && size_t(leaf->active_tab) < leaf->tabs.size() &&
                              std::string_view(leaf->tabs[size_t(leaf->active_tab)].title) == "Viewport";
    } else {
        // No viewport panel: the window.
        room.area[2] = ctx.display_size[0], room.area[3] = ctx.display_size[1];
    }
    const float* a = room.area;
    float x0 = a[0] + MARGIN, y0 = a[1] + MARGIN, x1 = a[0] + a[2] - MARGIN, y1 = a[1] + a[3] - MARGIN;
    if (room.viewport_shown) {
        // Below the top controls, above the badge, and clear of the gizmo.
        const Viewport_Overlays& o = app->viewport_overlays;
        if (o.top_controls[3] > 0) y0 = std::max(y0, o.top_controls[1] + o.top_controls[3] + NOTICE_GAP);
        if (o.badge[3] > 0) y1 = std::min(y1, o.badge[1] - NOTICE_GAP);
        std::copy(o.gizmo, o.gizmo + 4, room.gizmo);
    }
    room.bounds[0] = x0, room.bounds[1] = y0, room.bounds[2] = x1, room.bounds[3] = y1;
    return room;
}

void paint_viewport_notices(ui::Painter* p, const Notice_Room& room, std::span<const Placed_Notice> placed, bool dim) {
    const ui::UI_Context* ctx = p->ctx;
    if (dim && room.area[2] > 0 && room.area[3] > 0)
        ui::painter_draw_rect(p, room.area[0], room.area[1], room.area[2], room.area[3], 0x00000066u, 0, 0, 0);
    const float line_h = _line_height(&ctx->font);
    const uint32_t note_fill = ui::wu::with_alpha(ui::wu::rgba8(ctx->theme.popup_bg), 209);
    const uint32_t note_border = ui::wu::rgba8(ctx->theme.border);
    const uint32_t text = ui::wu::rgba8(ctx->theme.text);
    for (const Placed_Notice& n : placed) {
        if (n.lines.empty()) continue;
        const bool plate = n.look == Notice_Look::Plate;
        const float* r = n.rect;
        ui::painter_draw_rect(p, r[0], r[1], r[2], r[3], plate ? 0x1E1E22F0u : note_fill,
                              plate ? 0xE0A040FFu : note_border, 6, 1);
        float y = r[1] + NOTICE_PAD_Y;
        for (const std::string& line : n.lines) {
            ui::painter_draw_text(p, r[0] + NOTICE_PAD_X, y, line, plate ? 0xF0F0F0FFu : text);
            y += line_h + NOTICE_LINE_GAP;
        }
    }
}

// The layer box's painting: every notice of the frame, where the frame's
// primitives are at that point noted for the busy frames.
static void _paint_notice_layer(ui::UI_Context*, uint32_t, ui::Painter* p, void* user_data) {
    App_State* app = static_cast<App_State*>(user_data);
    app->notice_prims_at = int64_t(*p->count);
    paint_viewport_notices(p, app->notice_room, app->placed_notices, false);
    app->notice_prims_count = *p->count - uint32_t(app->notice_prims_at);
}

void app_draw_viewport_notices(App_State* app, ui::UI_Context* ctx) {
    const Notice_Room room = app_notice_room(app);
    std::vector<Viewport_Notice> shown;
    for (Viewport_Notice& n : app_viewport_notices(app, monotonic_ns()))
        if (room.viewport_shown || !n.viewport_only) shown.push_back(std::move(n));
    app->notice_room = room;
    app->placed_notices = place_viewport_notices(&ctx->font, room, shown);

    // Floating boxes are placed from their parent's content origin.
    float origin[2] = {0, 0};
    if (ctx->current_box != ui::UI_NONE) {
        const ui::Rect4 pr = ui::estimate_box_rect(ctx, ctx->current_box);
        const ui::UI_Box& parent = ctx->boxes[ctx->current_box];
        origin[0] = pr[0] + parent.padding[3], origin[1] = pr[1] + parent.padding[0];
    }
    auto place = [&](uint32_t box, const float rect[4]) {
        ui::UI_Box& b = ctx->boxes[box];
        b.size[0] = ui::wu::fixed(rect[2]);
        b.size[1] = ui::wu::fixed(rect[3]);
        b.fixed_pos[0] = rect[0] - origin[0];
        b.fixed_pos[1] = rect[1] - origin[1];
    };
    // Over every panel's content (a node editor sharing the viewport's
    // panel included) and under the menus, popups and dialogs.
    ui::push_z_layer(ctx, ui::Z_Layer::Dock_Splitters);
    const uint32_t layer = ui::box_begin(ctx, "##ViewportNotices", ui::Floating | ui::No_Hit);
    // It covers the panel, which holds every notice.
    place(layer, room.area);
    ui::box_equip_custom_draw(ctx, layer, _paint_notice_layer, app);
    ui::box_end(ctx);
    const float line_h = _line_height(&ctx->font);
    for (size_t i = 0; i < app->placed_notices.size(); ++i) {
        const Placed_Notice& n = app->placed_notices[i];
        if (n.lines.empty()) continue;
        ui::push_id(ctx, std::to_string(i));
        const uint32_t box = ui::box_begin(ctx, "##ViewportNotice", ui::Floating | ui::No_Hit);
        place(box, n.rect);
        ui::UI_Box& b = ctx->boxes[box];
        b.layout_axis = ui::Axis::Y;
        b.padding[0] = b.padding[2] = NOTICE_PAD_Y;
        b.padding[1] = b.padding[3] = NOTICE_PAD_X;
        b.gap = NOTICE_LINE_GAP;
        for (size_t k = 0; k < n.lines.size(); ++k) {
            ui::push_id(ctx, std::to_string(k));
            const uint32_t line = ui::box_begin(ctx, "##ViewportNoticeLine", ui::No_Hit);
            ctx->boxes[line].size[0] = ui::wu::fixed(ui::measure_text(&ctx->font, n.lines[k]).width);
            ctx->boxes[line].size[1] = ui::wu::fixed(line_h);
            ui::box_set_text(ctx, line, n.lines[k]);
            ui::box_end(ctx);
            ui::pop_id(ctx);
        }
        ui::box_end(ctx);
        ui::pop_id(ctx);
    }
    ui::pop_z_layer(ctx);
}

void app_note_notices_shown(App_State* app, std::span<const Placed_Notice> placed, int64_t now) {
    for (const Placed_Notice& n : placed)
        if (n.shown_since && !n.lines.empty() && app->*n.shown_since == 0) app->*n.shown_since = now;
}

void app_show_scene_error(App_State* app, std::string_view text) {
    std::pmr::string copy(text, app->scene_error.get_allocator());
    app->scene_error.swap(copy);
    app->scene_error_time_ns = 0;  // its time starts with the first frame that shows it
}

void app_note_scene_camera_drag(App_State* app, const ui::UI_Context* ctx, bool moved) {
    if (app->free_camera || app->scene_cameras.empty()) {
        // The view left the scene cameras: the hint has done its work.
        app->drag_hint_due = false;
        return;
    }
    if (app->drag_hint_given || !app->mouse_over_viewport || ctx->popup_stack_len > 0 || ctx->modal_id != 0) return;
    // A left drag is one once it went past a click; the other buttons drag
    // as soon as the pointer moves.
    const bool left = (ctx->buttons_down & ui::Button_Left) && app->click_dragged;
    const bool other = (ctx->buttons_down & (ui::Button_Right | ui::Button_Middle)) && moved;
    if (!left && !other) return;
    app->drag_hint_given = app->drag_hint_due = true;
    app->drag_hint_time_ns = 0;  // its time starts with the first frame that shows it
}

std::string scene_camera_drag_hint(const App_State* app) {
    // C steps through the scene cameras after this one before it reaches the
    // viewport camera.
    const int64_t presses = int64_t(app->scene_cameras.size()) - std::max<int64_t>(app->active_scene_camera, 0);
    return "A drag does not move a scene camera: to move the view, press C" +
           (presses > 1 ? " " + std::to_string(presses) + " times" : std::string()) +
           " or choose Camera > Viewport Camera (Dynamic)";
}

void app_note_loss(App_State* app, std::string text) {
    // Notes of an earlier load that have gone from the screen are not shown
    // again beside a new one.
    if (!_note_holds(app->loss_notice_time_ns, monotonic_ns(), LOSS_NS)) app->loss_notices.clear();
    // The same loss again (the same map chosen twice) is said once.
    if (std::find(app->loss_notices.begin(), app->loss_notices.end(), text) == app->loss_notices.end())
        app->loss_notices.push_back(std::move(text));
    // All of them are shown for the whole time again from the next frame.
    app->loss_notice_time_ns = 0;
}

}  // namespace test
