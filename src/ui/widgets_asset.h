#pragma once
// Asset and viewport widgets: the texture slot picker with its gallery
// dialog, the viewport orientation gizmo and the progress bar.
//
// Sections
//   [PICKER]    texture_slot_picker, the gallery dialog, search filtering
//   [GRID]      the virtual tile grid (only visible rows are built)
//   [GIZMO]     viewport_gizmo_axes
//   [PROGRESS]  progress_bar
//
// Each widget draws its special parts through a custom draw procedure whose
// record comes from the per-thread temporary arena (freed by the main loop
// once per frame). The picker's gallery keeps its open flag and search text
// in the typed state store under the picker's id.
//
// Main thread only.

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/core.h"
#include "ui/nodes/texture_catalog.h"

namespace ui {

// ---------------------------------------------------------------------------
// [PICKER]

inline constexpr int TEXTURE_SEARCH_BYTES = 128;

struct _Texture_Gallery_Modal_State {
    bool is_open = false;
    uint8_t search_buf[TEXTURE_SEARCH_BYTES] = {};
    int64_t search_len = 0;
};

// Record handed to `_tex_thumb_custom_draw`.
struct Tex_Thumb_Draw_Data {
    uint32_t texture_index = 0;  // bindless slot, 0 = none
    float corner_radius = 0;
    bool highlighted = false;
};

// Edits `*slot` through a thumbnail (click: gallery; drag and drop of
// "TEXTURE_SLOT" between pickers), a "Browse..." button, and, when `load`
// is given, an "Open..." button that asks the application to load a file.
// Returns true when the slot was set by a drop, the load hook or the gallery.
bool texture_slot_picker(UI_Context* ctx, std::string_view label, int64_t* slot,
                         std::span<const ui_nodes::Texture_Catalog_Entry> entries,
                         ui_nodes::Load_Texture_File_Proc load = nullptr, void* load_user_data = nullptr,
                         common::Src_Loc loc = common::Src_Loc::current());

// The gallery's search: which entries stay, in catalogue order. Letters are
// compared with ASCII case folding. Appends the kept indices to `kept`;
// returns their count.
int64_t texture_gallery_filter(std::span<const ui_nodes::Texture_Catalog_Entry> entries, std::string_view search,
                               int32_t* kept);

// ---------------------------------------------------------------------------
// [GRID]

inline constexpr float TILE_GRID_TILE_WIDTH = 112, TILE_GRID_TILE_HEIGHT = 136, TILE_GRID_GAP = 10;
inline constexpr int TILE_GRID_MAX_COLUMNS = 16;

// Which rows of a grid of tiles are built this frame.
struct Tile_Grid {
    uint32_t box = UI_NONE;
    int64_t total_items = 0;
    int32_t columns = 1;
    int64_t rows = 0;
    int64_t first_row = 0;  // first built row
    int64_t last_row = 0;   // one past the last built row
    float pitch = TILE_GRID_TILE_HEIGHT + TILE_GRID_GAP;
};

// Columns of a grid of the given width: floor((max(width, 112) + 10) / 122),
// between 1 and 16.
int32_t tile_grid_columns(float width);
// Opens the grid's column and its top spacer and decides the visible rows
// from the nearest vertically scrolling ancestor. Asserts
// "[ui/tile_grid_begin] total_items must be non-negative.".
Tile_Grid tile_grid_begin(UI_Context* ctx, std::string_view label, int64_t total_items,
                          common::Src_Loc loc = common::Src_Loc::current());
// Opens one built row (a template row of 112-point tracks); close it with box_end.
void tile_grid_row_begin(UI_Context* ctx, const Tile_Grid& grid, int64_t row,
                         common::Src_Loc loc = common::Src_Loc::current());
// Adds the bottom spacer and closes the grid's column.
void tile_grid_end(UI_Context* ctx, const Tile_Grid& grid, common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// [GIZMO]

inline constexpr float GIZMO_BOX_SIZE = 68, GIZMO_AXIS_LENGTH = 25.84f;

struct Gizmo_Axis_Entry {
    int64_t axis = 0;        // 0 +X, 1 +Y, 2 +Z, 3 -X, 4 -Y, 5 -Z
    float depth = 0;
    float direction[2] = {0, 0};
    float end[2] = {0, 0};
    uint8_t color[4] = {0, 0, 0, 0};
    std::string_view label;  // static text
};

struct Gizmo_Draw_Data {
    float centre[2] = {0, 0};
    Gizmo_Axis_Entry axes[6];  // farthest first
    int32_t hovered_axis = -1;
};

struct Gizmo_Result {
    int32_t axis = -1;  // the axis end pressed with the left button this frame, else -1
    UI_Signal signal;
};

// Upper 3 x 3 of a view matrix, R[row][column].
struct View_Rotation {
    float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};
// The rotation of a column-major 4 x 4 view matrix (m[column][row]).
View_Rotation view_rotation_from_column_major(const float m[4][4]);

// Fills the gizmo's axis entries for a 68 x 68 box whose centre is `centre`,
// sorted farthest first.
void gizmo_axis_entries(const View_Rotation& rotation, const float centre[2], Gizmo_Axis_Entry out[6]);

// Where the orientation gizmo stands in a viewport panel (x, y, w, h in
// window points): a GIZMO_BOX_SIZE square whose left edge is
// GIZMO_PANEL_INSET points left of the panel's right edge and whose top is 72
// points below the panel's top. False (no gizmo) for a panel not wider than
// GIZMO_PANEL_INSET or not taller than 120 points.
inline constexpr float GIZMO_PANEL_INSET = 80;
bool viewport_gizmo_rect(const float panel_rect[4], float out[4]);

// The orientation gizmo in the top-right corner of the viewport panel
// (x, y, w, h in window points), at `viewport_gizmo_rect`. Builds nothing and
// returns -1 where that gives no gizmo.
Gizmo_Result viewport_gizmo_axes(UI_Context* ctx, const float panel_rect[4], const View_Rotation& rotation,
                                 common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// [PROGRESS]

// A 22-point bar filled to `fraction` (clamped to 0..1, NaN as 0) with
// `overlay_text` centred over it, or the rounded percentage when the text is empty.
void progress_bar(UI_Context* ctx, float fraction, std::string_view overlay_text,
                  common::Src_Loc loc = common::Src_Loc::current());

}  // namespace ui
