// Asset and viewport widgets: the texture slot picker and its gallery, the
// virtual tile grid, the viewport orientation gizmo and the progress bar.
//
// Sections
//   [TEXT]      names cut at rune boundaries
//   [PICKER]    thumbnail, drag and drop, controls
//   [GALLERY]   search filter, the dialog, cards
//   [GRID]      visible rows only, spacers for the rest
//   [GIZMO]     axis entries, box, custom draw
//   [PROGRESS]  progress_bar

#include "ui/widgets_asset.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ui/painter.h"
#include "ui/widgets.h"
#include "ui/widgets_draw_util.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// The placeholder marks of cards and thumbnails share these channels; each use packs its own
// alpha, such as 60 for a soft fill and 255 for its outline.
static constexpr uint8_t AMBER[3] = {215, 135, 70};

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition. It lets the compiler check arguments from the 4th on against the
// format in the 3rd.
static std::string_view _fmt(char* buf, size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The result points into `buf`, so it holds until `buf` is written again; callers that reuse one
// buffer must have finished with the earlier text.
static std::string_view _fmt(char* buf, size_t cap, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, cap, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, so a cut text must be clamped:
    // with `cap` 48 and n 60 the view has 47 bytes. A negative result, an error, becomes an empty
    // view.
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

// The colour darkened by `amount` per colour channel (not below 0), alpha kept.
static void _darkened(const UI_Color& c, float amount, float out[4]) {
    out[0] = std::max(c.r - amount, 0.0f), out[1] = std::max(c.g - amount, 0.0f);
    out[2] = std::max(c.b - amount, 0.0f), out[3] = c.a;
}

// A box that shows `text` as it is (no "##" rule), opened with `id_label`.
static void _text_box(UI_Context* ctx, std::string_view id_label, std::string_view text, const UI_Color& color,
                      UI_Size size_x, UI_Size size_y, uint8_t align, common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, id_label, Draw_Text, loc);
    box_set_text(ctx, i, text);
    UI_Box& b = ctx->boxes[i];
    b.size[0] = size_x;
    b.size[1] = size_y;
    b.text_align = align;
    put(b.text_color, color);
    box_end(ctx, loc);
}

// ---------------------------------------------------------------------------
// [TEXT]

std::string_view _shorten_name(UI_Context* ctx, std::string_view text, size_t limit, size_t max_bytes,
                               std::string_view tail) {
    // `limit` decides whether to cut and `max_bytes` how much stays; both count bytes, not
    // characters. The gallery passes 16, 14 and "..": a 16-byte name is returned as it came, while
    // a 17-byte ASCII name becomes 14 bytes plus the tail, 16 again. The uncut result still points
    // at the caller's text.
    if (text.size() <= limit) return text;
    // Can keep fewer than `max_bytes` bytes, since a rune that straddles the limit is dropped
    // whole.
    const size_t keep = utf8_cut(text, max_bytes);
    std::string s(text.substr(0, keep));
    s.append(tail);
    return frame_string(ctx, s);
}

// An unnamed entry is shown by its slot, so slot 7 reads "Texture_7". That text goes through
// `frame_string` because `buf` ends with this call.
static std::string_view _entry_display_name(UI_Context* ctx, const ui_nodes::Texture_Catalog_Entry& e) {
    if (!e.name.empty()) return e.name;
    char buf[48];
    return frame_string(ctx, _fmt(buf, sizeof buf, "Texture_%lld", (long long)e.slot_index));
}

// ---------------------------------------------------------------------------
// [GALLERY] filter

static inline unsigned char _fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

// Folds ASCII letters only; the bytes of other UTF-8 characters must match exactly.
static bool _starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (_fold((unsigned char)s[i]) != _fold((unsigned char)prefix[i])) return false;
    return true;
}

// Takes the needle's bytes in order but allows gaps: "bkw" matches "Brick_Wall" through B, k and
// W. One greedy pass is enough, because taking the earliest match leaves the most text for the
// rest.
static bool _subsequence_nocase(std::string_view s, std::string_view needle) {
    size_t k = 0;
    for (size_t i = 0; i < s.size() && k < needle.size(); ++i)
        if (_fold((unsigned char)s[i]) == _fold((unsigned char)needle[k])) ++k;
    return k == needle.size();
}

// An empty needle matches. The size test comes first, so a needle longer than the text fails
// without entering the loop.
static bool _contains_nocase(std::string_view s, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > s.size()) return false;
    for (size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (_starts_with_nocase(s.substr(i), needle)) return true;
    return false;
}

// Tries the name, then the path, then the slot number, and passes at the first match. The name
// test is loose (prefix or subsequence), while the other two need the search text in one piece.
static bool _entry_passes(const ui_nodes::Texture_Catalog_Entry& e, std::string_view search) {
    const std::string_view name = e.name;
    // Guards the unsigned subtraction below, which would wrap for a name shorter than the search
    // text.
    if (name.size() >= search.size()) {
        int64_t score = 0;
        if (_starts_with_nocase(name, search))
            score = 1000;
        else if (_subsequence_nocase(name, search))
            score = 100;
        // Each byte the name has beyond the search text costs one point. A subsequence match with
        // a 2-byte search passes for a name of 101 bytes (100 - 99 = 1) and fails at 102, which
        // keeps very long names from matching nearly anything. A prefix match tolerates up to 999
        // extra bytes.
        if (score > 0 && score - (int64_t)(name.size() - search.size()) > 0) return true;
    }
    if (_contains_nocase(e.path, search)) return true;
    char digits[32];
    const int n = snprintf(digits, sizeof digits, "%lld", (long long)e.slot_index);
    // Any run of digits matches, so "12" finds slots 12, 112 and 120.
    return _contains_nocase(std::string_view(digits, (size_t)std::max(n, 0)), search);
}

// Writes indexes into `entries`, in their original order, and returns how many. `kept` must have
// room for `entries.size()` values, since an empty search keeps them all.
int64_t texture_gallery_filter(std::span<const ui_nodes::Texture_Catalog_Entry> entries, std::string_view search,
                               int32_t* kept) {
    int64_t n = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (search.empty() || _entry_passes(entries[i], search)) kept[n++] = (int32_t)i;
    return n;
}

// ---------------------------------------------------------------------------
// [GRID]

int32_t tile_grid_columns(float width) {
    // Raising the width to one tile makes an unknown width of 0 give one column instead of none.
    const float w = std::max(width, TILE_GRID_TILE_WIDTH);
    // n tiles have n - 1 gaps between them, so one gap is added to the width and each column then
    // costs a tile plus a gap. A width of exactly 3 tiles and 2 gaps gives 3, and a point less
    // gives 2.
    const int32_t c = (int32_t)std::floor((w + TILE_GRID_GAP) / (TILE_GRID_TILE_WIDTH + TILE_GRID_GAP));
    // The upper limit also keeps the fixed track array in `tile_grid_row_begin` within bounds.
    return std::clamp(c, 1, TILE_GRID_MAX_COLUMNS);
}

// The scroll offset and visible height of the nearest box above `box` that
// scrolls vertically (window height, else 400, when there is none).
static void _scroll_view(UI_Context* ctx, uint32_t box, float* offset, float* visible) {
    *offset = 0;
    *visible = ctx->display_size[1] > 0 ? ctx->display_size[1] : 400.0f;
    // Starts at the parent, so a box that scrolls itself is not its own view. The first vertical
    // scroller ends the walk, even when its height is not known.
    for (uint32_t p = ctx->boxes[box].parent; p != UI_NONE; p = ctx->boxes[p].parent) {
        const UI_Box& b = ctx->boxes[p];
        if (!(b.flags & Scroll_Y)) continue;
        float s = b.scroll[1];
        // The offset in the box and the one kept across frames can differ; the larger is used.
        if (const UI_Persistent_State* st = _find_persistent_state(ctx, b.id)) s = std::max(s, st->scroll[1]);
        *offset = s;
        // The cached rectangle comes first, then a size given in pixels. The gallery's scroll box
        // is of kind Fit, so until it has a cached rectangle the default height set above stands.
        const Rect_Cache_Entry* e = ctx->rect_cache.find(b.id);
        if (e && e->rect[3] > 0)
            *visible = e->rect[3];
        else if (b.size[1].kind == UI_Size_Kind::Pixels && b.size[1].value > 0)
            *visible = b.size[1].value;
        return;
    }
}

// Stands in for rows that are not built, so the content keeps its full height and the scroll range
// does not change with the rows on screen.
static void _spacer(UI_Context* ctx, std::string_view label, float height, common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, label, No_Hit, loc);
    ctx->boxes[i].size[0] = fill();
    ctx->boxes[i].size[1] = fixed(height);
    box_end(ctx, loc);
}

// Opens the grid's column and leaves it open. The caller then builds rows `first_row` up to but
// not including `last_row`, each with `tile_grid_row_begin`, its tiles and `box_end`, and finishes
// with `tile_grid_end`.
Tile_Grid tile_grid_begin(UI_Context* ctx, std::string_view label, int64_t total_items, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/tile_grid_begin] UI Context is required.");
    LMK_ASSERT(total_items >= 0, "[ui/tile_grid_begin] total_items must be non-negative.");
    Tile_Grid g;
    g.total_items = total_items;
    g.box = column_begin(ctx, label, fill(), UI_Size{}, 0, 0, 0, TILE_GRID_GAP, 0, 0, 0, 0, loc);
    // The box must be open before its width can be estimated, and the column count must be known
    // before the rows can be counted.
    g.columns = tile_grid_columns(estimate_box_rect(ctx, g.box)[2]);
    // Rounds up, so a part-filled last row counts: 10 items in 4 columns give 13 / 4 = 3 rows. No
    // items give 0 rows.
    g.rows = (total_items + g.columns - 1) / g.columns;
    float s = 0, v = 0;
    _scroll_view(ctx, g.box, &s, &v);
    // Rounding down keeps a row that is partly scrolled off. The clamp covers an offset left over
    // from a longer list, where `first_row` becomes `rows` and no row is built.
    g.first_row = std::clamp((int64_t)std::floor(s / g.pitch), (int64_t)0, g.rows);
    // The extra 2 cover a row cut at the top and one spare. At an offset of 2.5 rows with 3 rows
    // visible, rows 2 to 6 are built while 2 to 5 show.
    g.last_row = std::min(g.first_row + (int64_t)std::ceil(v / g.pitch) + 2, g.rows);
    // One gap is taken off because the column adds its own gap after the spacer; the first built
    // row then starts at exactly `first_row * pitch`.
    if (g.first_row > 0) _spacer(ctx, "###TileGridTopSpacer", (float)g.first_row * g.pitch - TILE_GRID_GAP, loc);
    return g;
}

// The row number is part of the label, so a row keeps its identity while `first_row` moves with
// scrolling, although all rows share one source location. The row box stays open for the caller to
// close.
void tile_grid_row_begin(UI_Context* ctx, const Tile_Grid& grid, int64_t row, common::Src_Loc loc) {
    Grid_Track tracks[TILE_GRID_MAX_COLUMNS];
    // Fixed tracks keep the tiles of a short last row lined up with the rows above.
    for (int32_t c = 0; c < grid.columns; ++c) tracks[c] = Grid_Track{Grid_Track_Kind::Fixed, TILE_GRID_TILE_WIDTH, 0};
    char buf[48];
    row_template_begin(ctx, _fmt(buf, sizeof buf, "###TileRow_%lld", (long long)row), tracks, grid.columns, fill(),
                       UI_Size{}, TILE_GRID_GAP, loc);
}

void tile_grid_end(UI_Context* ctx, const Tile_Grid& grid, common::Src_Loc loc) {
    // As with the top spacer, the column already adds one gap before this box. With 20 rows and
    // `last_row` 7 it stands for 13 rows, less that gap.
    if (grid.rows > grid.last_row)
        _spacer(ctx, "###TileGridBotSpacer", (float)(grid.rows - grid.last_row) * grid.pitch - TILE_GRID_GAP, loc);
    box_end(ctx, loc);
}

// ---------------------------------------------------------------------------
// [GALLERY] dialog

struct _Gallery_Args {
    // Written in hexadecimal into the labels of the dialog and its cards, which keeps the
    // galleries of two pickers apart.
    uint64_t picker_id = 0;
    // The caller's value, not a copy: read to mark the current card and written directly when a
    // texture is picked.
    int64_t* slot = nullptr;
    // A view of the caller's catalogue; the filter's indexes refer to it, so it must not change
    // while the gallery is being built.
    std::span<const ui_nodes::Texture_Catalog_Entry> entries;
    ui_nodes::Load_Texture_File_Proc load = nullptr;
    void* load_user_data = nullptr;
};

// Calls the load hook; on success with a slot of 0 or more stores it.
static bool _call_load_hook(const _Gallery_Args& a) {
    if (!a.load) return false;
    // Runs in the middle of building the frame, so the interface waits until the hook returns.
    const ui_nodes::Load_Texture_File_Result r = a.load(a.load_user_data);
    // A failed load leaves the slot as it was, and the callers then report no change and keep the
    // gallery open.
    if (!r.ok || r.slot_index < 0) return false;
    *a.slot = r.slot_index;
    return true;
}

// Clearing the flag matters as much as closing the modal: while it is set, the picker asks for the
// gallery again each frame. This is called with the dialog's boxes still open, so the caller must
// go on and close them.
static void _close_gallery(UI_Context* ctx, _Texture_Gallery_Modal_State* st) {
    st->is_open = false;
    close_modal(ctx);
}

// Returns true in the frame the card is clicked, after storing its slot and closing the gallery.
// The label carries the slot rather than the position, so a card keeps its identity when the
// filter moves it.
static bool _gallery_card(UI_Context* ctx, const _Gallery_Args& a, const ui_nodes::Texture_Catalog_Entry& e,
                          _Texture_Gallery_Modal_State* st, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    char buf[96];
    const uint32_t card =
        box_begin(ctx,
                  _fmt(buf, sizeof buf, "##TexGalleryCard_%lld_%llX", (long long)e.slot_index,
                       (unsigned long long)a.picker_id),
                  Clickable | Hoverable | Draw_Background | Draw_Border | Clip_Content, loc);
    const float large = th.overlay_corner_radius[0] > 0 ? th.overlay_corner_radius[0] : 6.0f;
    {
        UI_Box& b = ctx->boxes[card];
        b.layout_axis = Axis::Y;
        b.gap = 4;
        b.size[0] = fixed(TILE_GRID_TILE_WIDTH);
        b.size[1] = fixed(TILE_GRID_TILE_HEIGHT);
        pad(b, 4, 4, 4, 4);
        radius_all(b, large);
    }
    const UI_Signal s = signal_from_box(ctx, card, UI_Cursor_Kind::Pointing_Hand);
    {
        UI_Box& b = ctx->boxes[card];
        // Selection is tested before hover, so the current card keeps its accent under the
        // pointer. The slot is read afresh for each card, so a click on an earlier card already
        // shows on the later ones in this frame.
        if (e.slot_index == *a.slot) {
            put(b.bg_color, th.accent_2.r * 0.25f, th.accent_2.g * 0.25f, th.accent_2.b * 0.25f, 0.95f);
            put(b.border_color, th.accent_2);
            b.border_width = 1.5f;
        } else if (hovered(s)) {
            put(b.bg_color, th.button_bg_hovered);
            put(b.border_color, th.button_border_hovered);
            b.border_width = 1;
        } else {
            put(b.bg_color, th.bg_4);
            put(b.border_color, th.border);
            b.border_width = 1;
        }
    }
    // An index of 0 means the entry has no image to draw, even though its slot can be picked.
    const bool has_texture = e.gpu_texture_index != 0;
    const uint32_t img = box_begin(ctx, "###ThumbImg",
                                   (has_texture ? Draw_Image : Draw_Background) | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[img];
        b.size[0] = b.size[1] = fixed(104);
        radius_all(b, 3);
        b.border_width = 1;
        put(b.border_color, th.border);
        if (has_texture) {
            put(b.bg_color, 1, 1, 1, 1);
            b.texture_index = e.gpu_texture_index;
        } else {
            _darkened(th.bg_1, 0.15f, b.bg_color);
            // In fractions of the 104-point box: the band fills the lowest 12%, from 0.88 to 1.
            // The circle is centred at 0.44, half of 0.88, so it sits in the middle of the area
            // above the band.
            const float band[4] = {0, 0.88f, 1, 0.12f}, zero[4] = {0, 0, 0, 0};
            box_draw_rect_norm(ctx, img, band, zero, pack_rgba8(AMBER[0], AMBER[1], AMBER[2], 255), 0, 0, 0);
            const float centre[2] = {0.5f, 0.44f}, none[2] = {0, 0};
            box_draw_circle_norm(ctx, img, centre, none, 18.72f, pack_rgba8(AMBER[0], AMBER[1], AMBER[2], 60),
                                 pack_rgba8(AMBER[0], AMBER[1], AMBER[2], 255), 1.5f);
        }
    }
    box_end(ctx, loc);
    const std::string_view name = _entry_display_name(ctx, e);
    std::string_view shown = _shorten_name(ctx, name, 16, 14, "..");
    if (shown.empty()) shown = "TEX2D";
    _text_box(ctx, "###CardName", shown, th.text, fill(), fixed(16), 1, loc);
    box_end(ctx, loc);  // card
    // The tooltip gives the full name, which the card may have cut, and adds the dimensions when
    // the width is known.
    if (hovered(s)) {
        if (e.width >= 1) {
            std::string tip(name);
            char dims[64];
            tip.append(_fmt(dims, sizeof dims, " (%dx%d)", (int)e.width, (int)e.height));
            set_tooltip(ctx, tip, loc);
        } else {
            set_tooltip(ctx, name, loc);
        }
    }
    if (clicked(s)) {
        *a.slot = e.slot_index;
        _close_gallery(ctx, st);
        return true;
    }
    return false;
}

// The gallery dialog; returns true when a card or a loaded file set the slot.
static bool _texture_gallery(UI_Context* ctx, const _Gallery_Args& a, _Texture_Gallery_Modal_State* st,
                             common::Src_Loc loc) {
    // The dialog is built with compact row heights by changing the shared theme, so each way out
    // must put `saved` back, or the rest of the interface would take these heights. `th` is a
    // reference and sees the changed values.
    const UI_Theme saved = ctx->theme;
    ctx->theme.property_row_height = 24;
    ctx->theme.input_height = 24;
    ctx->theme.button_height = fixed(24);
    const UI_Theme& th = ctx->theme;

    const float W = ctx->display_size[0], H = ctx->display_size[1];
    float dw = 760, dh = 489.6f;
    // A 1000 x 600 window gives 620 x 408. A 1280 x 720 one gives 760 (793.6 clamped) x 489.6, the
    // same as the defaults used while the window size is unknown.
    if (W > 0 && H > 0) {
        dw = std::clamp(0.62f * W, 520.0f, 760.0f);
        dh = std::clamp(0.68f * H, 380.0f, 560.0f);
    }
    char buf[128];
    const unsigned long long pid = (unsigned long long)a.picker_id;
    bool changed = false;
    if (!modal_begin(ctx, _fmt(buf, sizeof buf, "Select Image Texture###TexGalleryModal_%llX", pid), &st->is_open,
                     true, loc, dw, dh)) {
        ctx->theme = saved;
        return false;
    }
    // Remembered so that the check at the end closes this dialog and not another that became
    // current meanwhile.
    const uint64_t modal_id = ctx->modal_id;

    const std::string_view search((const char*)st->search_buf,
                                  (size_t)std::clamp<int64_t>(st->search_len, 0, TEXTURE_SEARCH_BYTES));
    // If no memory is given, the count stays 0 and the empty state is shown.
    int32_t* kept = frame_new<int32_t>(a.entries.size());
    const int64_t kept_count = kept ? texture_gallery_filter(a.entries, search, kept) : 0;

    // Toolbar.
    row_begin(ctx, "TexModalToolbar", fill(), fixed(28), 1, 0, 0, 8, 0, 0, 0, 0, loc);
    {
        // The editor works on a string while the state keeps a fixed byte array, so the text is
        // copied out and back. The list was filtered before this point, so an edit takes effect in
        // the next frame.
        std::string text(search);
        // Leaves more room when the load button is present: a 760-point dialog gives the field 500
        // points with it and 630 without.
        const float sw = a.load ? std::max(dw - 260, 180.0f) : std::max(dw - 130, 220.0f);
        if (search_bar(ctx, _fmt(buf, sizeof buf, "##TexModalSearch_%llX", pid), &text, TEXTURE_SEARCH_BYTES,
                       "Search loaded images by name or path...", fixed(sw), false, loc)) {
            // The array has no terminator, so the length is stored beside it; cutting at a rune
            // boundary keeps the stored text valid when it is too long.
            const size_t n = utf8_cut(text, TEXTURE_SEARCH_BYTES);
            std::memcpy(st->search_buf, text.data(), n);
            st->search_len = (int64_t)n;
        }
        badge(ctx, _fmt(buf, sizeof buf, "%lld / %lld", (long long)kept_count, (long long)a.entries.size()), nullptr,
              nullptr, nullptr, -1, loc);
        // Takes the free width of the row, which pushes the load button to the right edge.
        const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
        ctx->boxes[sp].size[0] = fill();
        box_end(ctx, loc);
        if (a.load && button(ctx, "+ Load from Disk...##modal_load_btn", fixed(132), fixed(26), 4, loc) &&
            _call_load_hook(a)) {
            changed = true;
            _close_gallery(ctx, st);
        }
    }
    box_end(ctx, loc);
    float dc[4];
    put(dc, th.modal_border);
    divider(ctx, loc, dc);

    // Scrolling content.
    const float content_h = std::max(dh - 118, 200.0f);
    const uint32_t scroll = box_begin(ctx, _fmt(buf, sizeof buf, "##TexModalScroll_%llX", pid),
                                      Scroll_Y | Draw_Background | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[scroll];
        b.layout_axis = Axis::Y;
        b.gap = 6;
        b.size[0] = fill();
        b.size[1] = UI_Size{UI_Size_Kind::Fit, content_h, content_h, content_h, 1};
        pad(b, 6, 6, 6, 6);
        _darkened(th.bg_1, 0.06f, b.bg_color);
    }
    if (kept_count > 0) {
        const Tile_Grid g = tile_grid_begin(ctx, _fmt(buf, sizeof buf, "##TexModalGrid_%llX", pid), kept_count, loc);
        for (int64_t r = g.first_row; r < g.last_row; ++r) {
            tile_grid_row_begin(ctx, g, r, loc);
            for (int64_t c = 0; c < g.columns; ++c) {
                // Position in the filtered list, which `kept` turns into a catalogue index. With
                // 17 matches in 5 columns, row 3 holds positions 15 and 16 and stops at 17.
                const int64_t k = r * g.columns + c;
                if (k >= kept_count) break;
                // The loop goes on after a click, so the rows, the grid and the dialog are still
                // closed in order.
                if (_gallery_card(ctx, a, a.entries[(size_t)kept[k]], st, loc)) changed = true;
            }
            box_end(ctx, loc);
        }
        tile_grid_end(ctx, g, loc);
    } else {
        column_begin(ctx, "TexModalEmptyState", fill(), fixed(content_h - 16), 1, 1, 0, 8, 0, 0, 0, 0, loc);
        // Tells an empty catalogue from a search without matches; the load button below is offered
        // for the first case.
        const std::string_view message = a.entries.empty() ? "No textures loaded in this scene yet."
                                                           : "No loaded textures match your search filter.";
        _text_box(ctx, "###EmptyMessage", message, th.text_muted, UI_Size{}, UI_Size{}, 1, loc);
        if (a.entries.empty() && a.load &&
            button(ctx, "+ Load Image from Disk...##empty_load_btn", fixed(176), fixed(28), 4, loc) &&
            _call_load_hook(a)) {
            changed = true;
            _close_gallery(ctx, st);
        }
        box_end(ctx, loc);
    }
    box_end(ctx, loc);  // scroll box
    // This box and the next were left open by `modal_begin`, so they are closed only on the path
    // where it returned true.
    box_end(ctx, loc);  // content column
    box_end(ctx, loc);  // card
    if (!st->is_open && ctx->modal_id == modal_id) close_modal(ctx);
    ctx->theme = saved;
    return changed;
}

// ---------------------------------------------------------------------------
// [PICKER]

static const ui_nodes::Texture_Catalog_Entry* _find_entry(std::span<const ui_nodes::Texture_Catalog_Entry> entries,
                                                          int64_t slot) {
    // The first entry with the slot wins. The pointer refers into the caller's catalogue; null
    // means the slot is not loaded or is negative with no such entry.
    for (const auto& e : entries)
        if (e.slot_index == slot) return &e;
    return nullptr;
}

// Shows the slot's texture and lets it be changed by a drop, a direct load or the gallery. Returns
// true in the frame when one of these sets `*slot`, even if the value is the same as before.
bool texture_slot_picker(UI_Context* ctx, std::string_view label, int64_t* slot,
                         std::span<const ui_nodes::Texture_Catalog_Entry> entries,
                         ui_nodes::Load_Texture_File_Proc load, void* load_user_data, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/texture_slot_picker] UI Context is required.");
    LMK_ASSERT(slot != nullptr, "[ui/texture_slot_picker] Slot pointer is required.");
    const UI_Theme& th = ctx->theme;
    // Hashed before any box is opened. The id finds the gallery's state again in later frames,
    // which keeps its open flag and search text.
    const uint64_t pid = hash_string(ctx, label, loc);
    _Texture_Gallery_Modal_State* st = state_get<_Texture_Gallery_Modal_State>(ctx, pid);
    const ui_nodes::Texture_Catalog_Entry* entry = _find_entry(entries, *slot);
    bool changed = false;
    char buf[96];

    // The thumbnail spans two rows of the theme (a card's theme follows its
    // zoom); the name and the buttons share the rest of the row.
    const float row_h = std::max(th.property_row_height, 10.0f);
    // Two rows plus the 4-point gap of the controls column: a row height of 24 gives a 52-point
    // thumbnail in a 56-point row.
    const float thumb_size = std::round(2 * row_h + 4);
    row_begin(ctx, label, fill(), fixed(thumb_size + 4), 1, 0, 0, std::round(row_h / 3 + 1), 0, 0, 0, 0, loc);

    // Thumbnail: click opens the gallery, drags carry the slot to other pickers.
    const uint32_t thumb = box_begin(ctx, "###TexThumb", Clickable | Hoverable, loc);
    ctx->boxes[thumb].size[0] = ctx->boxes[thumb].size[1] = fixed(thumb_size);
    const UI_Signal s = signal_from_box(ctx, thumb, UI_Cursor_Kind::Pointing_Hand);
    const uint64_t thumb_id = ctx->boxes[thumb].id;
    // The record is allocated for the frame because it is read when the box is painted, after this
    // function has returned. Without memory the callback gets null and draws nothing.
    if (Tex_Thumb_Draw_Data* d = frame_new<Tex_Thumb_Draw_Data>()) {
        d->texture_index = entry ? entry->gpu_texture_index : 0;
        d->corner_radius = 4;
        d->highlighted = hovered(s);
        box_equip_custom_draw(ctx, thumb, _tex_thumb_custom_draw, d);
    } else {
        box_equip_custom_draw(ctx, thumb, _tex_thumb_custom_draw, nullptr);
    }
    box_end(ctx, loc);
    {
        std::string_view preview = entry ? entry->name : std::string_view{};
        if (preview.empty()) preview = _fmt(buf, sizeof buf, "Texture Slot %lld", (long long)*slot);
        // A long name is cut to the drag preview's limit without splitting a rune.
        preview = preview.substr(0, utf8_cut(preview, UI_DRAG_PAYLOAD_BYTES));
        const int64_t payload = *slot;
        drag_drop_source_begin(ctx, "TEXTURE_SLOT", &payload, (int)sizeof payload, preview, loc);
    }
    if (const Drop_Result<int64_t> drop = drag_drop_target_accept<int64_t>(ctx, "TEXTURE_SLOT", loc); drop.accepted) {
        *slot = drop.payload;
        // Looked up again so the tooltip and name below describe the new slot. The thumbnail's
        // record was filled earlier and follows in the next frame.
        entry = _find_entry(entries, *slot);
        changed = true;
    }
    // Letting go of a drag over the thumbnail it came from can count as a click; without this test
    // it would open the gallery.
    const bool own_drag_ended = ctx->drag.active && ctx->drag.source_id == thumb_id;
    if (clicked(s) && !own_drag_ended) st->is_open = true;
    if (hovered(s)) {
        if (!entry) {
            set_tooltip(ctx, "Click to browse loaded textures or load an image from disk", loc);
        } else {
            std::string tip(entry->name);
            if (entry->width < 1)
                tip.append(" \xE2\x80\x94 Click to open Texture Gallery");
            else
                tip.append(_fmt(buf, sizeof buf, " (%dx%d) \xE2\x80\x94 Click to open Texture Gallery", (int)entry->width,
                                (int)entry->height));
            set_tooltip(ctx, tip, loc);
        }
    }

    // Name and buttons.
    column_begin(ctx, "###TexPickerControls", fill(), UI_Size{}, 0, 0, 0, 4, 0, 0, 0, 0, loc);
    row_begin(ctx, "###TexPickerTop", fill(), UI_Size{}, 1, 0, Clip_Content, 4, 0, 0, 0, 0, loc);
    if (entry) {
        _text_box(ctx, "###TexPickerName", _shorten_name(ctx, _entry_display_name(ctx, *entry), 24, 21, "..."),
                  th.text, UI_Size{}, UI_Size{}, 0, loc);
    } else {
        std::string_view text;
        // A negative slot means none is chosen and shows the widget's own label; a slot of 0 or
        // more without an entry shows, for example, "Slot 7 (Unloaded)".
        if (*slot < 0) {
            text = label_display_text(label);
            if (text.empty()) text = "No Texture";
        } else {
            text = frame_string(ctx, _fmt(buf, sizeof buf, "Slot %lld (Unloaded)", (long long)*slot));
        }
        _text_box(ctx, "###TexPickerName", text, th.text_muted, UI_Size{}, UI_Size{}, 0, loc);
    }
    box_end(ctx, loc);  // top row
    row_begin(ctx, "###TexPickerBottom", fill(), UI_Size{}, 1, 0, 0, 4, 0, 0, 0, 0, loc);
    const float bh = row_h;
    if (button(ctx, "Browse...##browse_tex", fill(), fixed(bh), 3, loc)) st->is_open = true;
    _Gallery_Args args{pid, slot, entries, load, load_user_data};
    // Loads straight into the slot without the gallery. The hook is called only when the button
    // was pressed, as the conditions are tested left to right.
    if (load && button(ctx, "Open...##load_tex", fixed(54), fixed(bh), 3, loc) && _call_load_hook(args)) changed = true;
    box_end(ctx, loc);  // bottom row
    box_end(ctx, loc);  // controls
    box_end(ctx, loc);  // picker row

    // Built after the picker's row is closed, so the dialog is not laid out inside it. A click
    // handled above therefore opens the gallery in the same frame.
    if (st->is_open && _texture_gallery(ctx, args, st, loc)) changed = true;
    return changed;
}

// Paints from back to front: checkerboard, then the texture or the placeholder, then the border,
// which must come last to stay visible over the image.
void _tex_thumb_custom_draw(UI_Context* ctx, uint32_t box, Painter* p, void* user_data) {
    (void)box;
    const auto* d = static_cast<const Tex_Thumb_Draw_Data*>(user_data);
    if (!d) return;
    const float x = p->rect[0], y = p->rect[1], w = p->rect[2], h = p->rect[3];
    const float clear[4] = {0, 0, 0, 0};
    painter_draw_checkerboard_gradient_span(p, x, y, w, h, clear, clear, d->corner_radius);
    if (d->texture_index == 0) {
        // A square of side 2c with corner radius c is a circle: a 52-point thumbnail gives c =
        // 11.44 and a diameter of 22.88.
        const float c = 0.22f * std::min(w, h), size = std::max(2 * c, 1.0f);
        painter_draw_rect(p, x + 0.5f * w - size * 0.5f, y + 0.48f * h - size * 0.5f, size, size,
                          pack_rgba8(AMBER[0], AMBER[1], AMBER[2], 50), pack_rgba8(AMBER[0], AMBER[1], AMBER[2], 220),
                          c, 1.5f);
    } else if (w > 0 && h > 0 && *p->count < p->capacity && !prim_culled(p->clip, x, y, w, h)) {
        // The primitive is written straight into the painter's array; the condition above has
        // checked for a free place, and a culled image uses none.
        UI_Prim_GPU* q = &p->prims[(*p->count)++];
        // Fields not set below must read as zero, whatever the place held before.
        std::memset(q, 0, sizeof *q);
        q->pos[0] = x, q->pos[1] = y, q->size[0] = w, q->size[1] = h;
        q->aux1[0] = q->aux1[1] = 1;
        std::memcpy(q->clip_rect, p->clip, sizeof q->clip_rect);
        std::memset(q->color0, 255, 4);
        q->kind = (uint8_t)UI_Prim_Kind::Textured;
        prim_set_texture_slot(q, d->texture_index);
        // Each corner takes one byte, so the value is limited to 255 before it is copied to all
        // four.
        const float r = std::clamp(std::round(2 * d->corner_radius + 0.5f), 0.0f, 255.0f);
        std::memset(q->radii_half, (int)r, 4);
    }
    const UI_Theme& th = ctx->theme;
    painter_draw_rect(p, x, y, w, h, 0, rgba8(d->highlighted ? th.accent_2 : th.border), d->corner_radius, 1);
}

// ---------------------------------------------------------------------------
// [GIZMO]

struct _Axis_Style {
    std::string_view label;
    uint8_t color[4];
};
// The order is a contract: index i is the axis number, i % 3 gives X, Y or Z, and 3 and above are
// the negative ends. `gizmo_axis_entries` and the reported `axis` both rely on it.
static constexpr _Axis_Style AXIS_STYLES[6] = {
    {"X", {235, 75, 75, 255}},  {"Y", {85, 210, 95, 255}},  {"Z", {80, 150, 250, 255}},
    {"-X", {120, 70, 70, 180}}, {"-Y", {65, 110, 70, 180}}, {"-Z", {65, 90, 120, 180}},
};

// The source is indexed [column][row] and the result [row][column], so the indexes swap. The
// fourth row and column, with the translation, are left out because the gizmo shows directions
// only.
View_Rotation view_rotation_from_column_major(const float m[4][4]) {
    View_Rotation r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[row][col] = m[col][row];
    return r;
}

// Column k of the rotation is world axis k seen from the view. With the identity, X points right,
// Y points up, and Z has depth 1 at the centre, so it sorts last and is painted on top.
void gizmo_axis_entries(const View_Rotation& R, const float centre[2], Gizmo_Axis_Entry out[6]) {
    for (int i = 0; i < 6; ++i) {
        const int k = i % 3;
        const float sign = i < 3 ? 1.0f : -1.0f;
        Gizmo_Axis_Entry& e = out[i];
        e.axis = i;
        e.direction[0] = sign * R.m[0][k];
        // Negated because window y grows downwards while view y grows upwards.
        e.direction[1] = sign * -R.m[1][k];
        e.depth = sign * R.m[2][k];
        e.end[0] = centre[0] + GIZMO_AXIS_LENGTH * e.direction[0];
        e.end[1] = centre[1] + GIZMO_AXIS_LENGTH * e.direction[1];
        std::memcpy(e.color, AXIS_STYLES[i].color, 4);
        e.label = AXIS_STYLES[i].label;
    }
    for (int i = 1; i < 6; ++i) {  // insertion sort, farthest (lowest depth) first
        // After the sort the position no longer tells the axis, so users must read `axis`. The
        // strict comparison keeps entries of equal depth in axis order.
        const Gizmo_Axis_Entry v = out[i];
        int j = i - 1;
        while (j >= 0 && out[j].depth > v.depth) {
            out[j + 1] = out[j];
            --j;
        }
        out[j + 1] = v;
    }
}

bool viewport_gizmo_rect(const float panel_rect[4], float out[4]) {
    // Written as a negated test so that a NaN size is refused too. `out` is left untouched when
    // false is returned.
    if (!(panel_rect[2] > GIZMO_PANEL_INSET && panel_rect[3] > 120)) return false;
    out[0] = panel_rect[0] + panel_rect[2] - GIZMO_PANEL_INSET;
    out[1] = panel_rect[1] + 72;
    out[2] = out[3] = GIZMO_BOX_SIZE;
    return true;
}

// Draws the axes in a corner of the panel and reports the one pressed. A panel that is too small
// opens no box and returns the default result.
Gizmo_Result viewport_gizmo_axes(UI_Context* ctx, const float panel_rect[4], const View_Rotation& rotation,
                                 common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/viewport_gizmo_axes] UI Context is required.");
    Gizmo_Result result;
    float at[4];
    if (!viewport_gizmo_rect(panel_rect, at)) return result;
    const float corner[2] = {at[0], at[1]};
    const float centre[2] = {corner[0] + GIZMO_BOX_SIZE * 0.5f, corner[1] + GIZMO_BOX_SIZE * 0.5f};
    // If the frame has no memory, hit testing still works on this local record; the draw callback
    // then gets null and paints nothing.
    Gizmo_Draw_Data local;
    Gizmo_Draw_Data* d = frame_new<Gizmo_Draw_Data>();
    Gizmo_Draw_Data& data = d ? *d : local;
    data.centre[0] = centre[0], data.centre[1] = centre[1];
    gizmo_axis_entries(rotation, centre, data.axes);

    // Floating boxes are placed from their parent's content origin: turn the
    // window position into one relative to it (last frame's geometry).
    float origin[2] = {0, 0};
    if (ctx->current_box != UI_NONE) {
        const Rect4 pr = estimate_box_rect(ctx, ctx->current_box);
        const UI_Box& parent = ctx->boxes[ctx->current_box];
        origin[0] = pr[0] + parent.padding[3], origin[1] = pr[1] + parent.padding[0];
    }
    // The layer is in force just while the box is opened, so boxes built afterwards keep their
    // own.
    push_z_layer(ctx, Z_Layer::Viewport_HUD);
    const uint32_t box =
        box_begin(ctx, "##ViewportGizmoAxes", Clickable | Floating | Hoverable | Blocks_Input | Clip_Content, loc);
    pop_z_layer(ctx);
    {
        UI_Box& b = ctx->boxes[box];
        b.size[0] = b.size[1] = fixed(GIZMO_BOX_SIZE);
        // With a parent at (100, 50), 8 points of padding and a corner at (400, 122), the position
        // is (292, 64).
        b.fixed_pos[0] = corner[0] - origin[0];
        b.fixed_pos[1] = corner[1] - origin[1];
    }
    UI_Signal s = signal_from_box(ctx, box, UI_Cursor_Kind::Open_Hand);
    Sub_Handle handles[6];
    for (int i = 0; i < 6; ++i) {
        const Gizmo_Axis_Entry* e = nullptr;
        // The entries are sorted by depth, so each is found by its axis number; a handle's index
        // and id are then the axis. All six axes are present, so `e` is never left null.
        for (const Gizmo_Axis_Entry& c : data.axes)
            if (c.axis == i) e = &c;
        handles[i].id = i;
        handles[i].kind = Sub_Handle_Kind::Point;
        // Handles are given as fractions of the box, so an axis pointing straight at the viewer
        // lands at 0.5.
        handles[i].a[0] = (e->end[0] - corner[0]) / GIZMO_BOX_SIZE;
        handles[i].a[1] = (e->end[1] - corner[1]) / GIZMO_BOX_SIZE;
    }
    resolve_sub_handles(ctx, &s, handles, 6);
    // Read after `resolve_sub_handles`, which fills in the signal's handle fields. `data` is the
    // record the painter will read, so the highlight follows in this frame.
    data.hovered_axis = hovered(s) ? s.hot_sub_handle : -1;
    box_equip_custom_draw(ctx, box, _viewport_gizmo_axes_custom_draw, d);
    box_end(ctx, loc);
    // An axis is reported just in the frame of the press, so holding the button does not repeat
    // it.
    if (pressed(s) && s.active_sub_handle >= 0 && s.active_sub_handle < 6) result.axis = s.active_sub_handle;
    result.signal = s;
    return result;
}

void _viewport_gizmo_axes_custom_draw(UI_Context* ctx, uint32_t box, Painter* p, void* user_data) {
    (void)ctx, (void)box;
    const auto* d = static_cast<const Gizmo_Draw_Data*>(user_data);
    if (!d) return;
    // The record holds window positions from the build; draw them where the
    // box was finally laid out.
    const float dx = p->rect[0] + GIZMO_BOX_SIZE * 0.5f - d->centre[0];
    // The shift from the built centre to the laid-out one applies to all points alike: if layout
    // moved the box 3 points, the lines, discs and letters move 3 points too.
    const float dy = p->rect[1] + GIZMO_BOX_SIZE * 0.5f - d->centre[1];
    const float cx = d->centre[0] + dx, cy = d->centre[1] + dy;
    // The order from far to near makes closer axes cover those behind them.
    for (const Gizmo_Axis_Entry& e : d->axes) {
        const uint8_t* c = e.color;
        const bool negative = e.axis >= 3;
        const float ex = e.end[0] + dx, ey = e.end[1] + dy;
        painter_draw_line(p, cx, cy, ex, ey, pack_rgba8(c[0], c[1], c[2], negative ? 120 : c[3]), 2);
        uint32_t fill = pack_rgba8(c[0], c[1], c[2], c[3]);
        if (e.axis == d->hovered_axis) {
            // The sum is computed as int, so 235 + 40 is limited to 255 instead of wrapping to 19.
            auto up = [](uint8_t v) { return (uint8_t)std::min(v + 40, 255); };
            fill = pack_rgba8(up(c[0]), up(c[1]), up(c[2]), 255);
        }
        // A 14-point square with radius 7 is a disc around the axis end; the letter follows on
        // positive axes only.
        painter_draw_rect(p, ex - 7, ey - 7, 14, 14, fill, pack_rgba8(25, 28, 32, 220), 7, 1);
        if (!negative) painter_draw_text(p, ex - 4, ey - 6, e.label, pack_rgba8(255, 255, 255, 255));
    }
}

// ---------------------------------------------------------------------------
// [PROGRESS]

void progress_bar(UI_Context* ctx, float fraction, std::string_view overlay_text, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/progress_bar] UI Context is required.");
    const UI_Theme& th = ctx->theme;
    const uint32_t outer = box_begin(ctx, overlay_text, Draw_Background | Draw_Border | Clip_Content, loc);
    {
        UI_Box& b = ctx->boxes[outer];
        b.layout_axis = Axis::X;
        b.gap = 0;
        b.size[0] = fill();
        b.size[1] = UI_Size{UI_Size_Kind::Fit, 22, 22, 22, 1};
        pad(b, 1, 1, 1, 1);
        b.border_width = 1;
        radius_all(b, th.default_corner_radius);
        _darkened(th.bg_1, 0.08f, b.bg_color);
        put(b.border_color, th.border);
    }
    // `std::clamp` would let NaN through, as its comparisons are false for it, so NaN is turned
    // into 0 first.
    const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    if (f > 0.001f) {
        const uint32_t fb = box_begin(ctx, "###Fill", Draw_Background, loc);
        UI_Box& b = ctx->boxes[fb];
        // A share of the parent's width, so the fill follows the bar when it is resized.
        b.size[0] = UI_Size{UI_Size_Kind::Percent, f, 0, 0, 0};
        b.size[1] = fill();
        // One point smaller than the outer radius, matching the one-point padding, so the corners
        // stay nested.
        radius_all(b, std::max(th.default_corner_radius - 1, 0.0f));
        put(b.bg_color, th.accent_2);
        box_end(ctx, loc);
    }
    char buf[16];
    std::string_view text = overlay_text;
    // Rounded to the nearest whole percent, so 0.256 reads "26%" and 0.996 already reads "100%".
    if (text.empty()) text = _fmt(buf, sizeof buf, "%d%%", (int)std::round(f * 100));
    // Floating takes the label out of the row, so it lies over the fill instead of after it;
    // anchor and pivot of 0.5 put its centre on the bar's centre at any fraction.
    const uint32_t lb = box_begin(ctx, "###OverlayLabel", No_Hit | Floating | Draw_Text, loc);
    {
        box_set_text(ctx, lb, text);
        UI_Box& b = ctx->boxes[lb];
        b.anchor[0] = b.anchor[1] = 0.5f;
        b.pivot[0] = b.pivot[1] = 0.5f;
        b.text_align = 1;
        put(b.text_color, th.text);
    }
    box_end(ctx, loc);
    box_end(ctx, loc);
}

}  // namespace ui
