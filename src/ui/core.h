#pragma once
// The interface core: one context per application, rebuilt every frame.
//
// Sections
//   [ENUMS]      flags, layers, sizes, cursors, keys
//   [RECORDS]    boxes, modifiers, rect cache, popups, per-id state, hit list,
//                signals, sub-handles, drag payload
//   [CONTEXT]    UI_Context, fields commented by lifetime
//   [FRAME]      init/deinit, begin/end, input
//   [BOXES]      box_begin/box_end, identity, layers, modifiers
//   [STATE]      persistent and typed per-id state
//   [LAYOUT]     passes, popup placement, estimates, containers
//   [SIGNALS]    hit testing, signals, sub-handles, focus, drag and drop
//
// The model. The application fills the input block, calls `begin`, builds a
// tree of boxes through widgets, and calls `end`, which lays the tree out,
// stores every box's geometry by id in the rect cache, snapshots the hit list
// and emits primitives. Interaction in frame N is decided against frame N-1:
// `begin` resolves hover, wheel and scrollbar drags from the hit list before
// any widget runs, and `signal_from_box` reports per box from the rect cache.
//
// Identity. A box's id is FNV-1a of its label XOR FNV-1a of the call site's
// file XOR (line << 32 | column) XOR the id on top of the id stack. Every
// widget takes a defaulted `common::Src_Loc`, so ids depend on the call site;
// never store an absolute id anywhere.
//
// Lifetimes. Box indices and `UI_Box` contents live from `box_begin` to the
// next `begin`. Strings handed to boxes (labels, text, tooltips) are copied
// into a per-frame arena that keeps its blocks, so callers may pass
// temporaries. Everything that survives a frame is keyed by id.
//
// Main thread only; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "common/hash.h"
#include "common/src_loc.h"
#include "ui/draw_types.h"
#include "ui/font.h"
#include "ui/id_map.h"
#include "ui/theme.h"
#include "ui/types.h"

namespace ui {

// ---------------------------------------------------------------------------
// [ENUMS]

inline constexpr uint32_t UI_NONE = 0xFFFFFFFFu;
inline constexpr int UI_ID_STACK_CAP = 64;
inline constexpr int UI_Z_STACK_CAP = 16;
inline constexpr int UI_POPUP_STACK_CAP = 8;
inline constexpr int UI_GRID_MAX_COLUMNS = 16;
inline constexpr int UI_GRID_MAX_ROWS = 64;
inline constexpr int UI_PRIMS_PER_FRAME = 16384;
inline constexpr int UI_DRAG_PAYLOAD_BYTES = 64;
inline constexpr int UI_PATH_HASH_SLOTS = 16;

enum UI_Box_Flag : uint32_t {
    Clickable = 0x1,
    Scroll_X = 0x2,
    Scroll_Y = 0x4,
    Floating = 0x8,
    Draw_Background = 0x10,
    Draw_Border = 0x20,
    Draw_Text = 0x40,
    Draw_Shadow = 0x80,
    Clip_Content = 0x100,
    Disabled = 0x200,
    Draw_Image = 0x400,
    Draw_Canvas_Grid = 0x800,
    Draw_Diamond_Pin = 0x1000,
    Fill_SV_Box = 0x2000,
    Fill_Hue_Bar = 0x4000,
    Fill_Alpha_Bar = 0x8000,
    Fill_Swatch = 0x10000,
    Fill_Kelvin_Bar = 0x20000,
    Fill_Spectral_Bar = 0x40000,
    Fill_Hue_Wheel = 0x80000,
    Fill_Value_Bar = 0x100000,
    Hoverable = 0x200000,
    Blocks_Input = 0x400000,
    No_Hit = 0x800000,
    Modal = 0x1000000,
    // The text is fitted to the box's inner width when drawn: cut with an
    // ellipsis, a "name: value" text in its name so that the value stays
    // (see `fit_text`).
    Fit_Text = 0x2000000,
    // With Fit_Text: the cut keeps the name's start and end (see `fit_text`).
    Fit_Text_Middle = 0x4000000,
};

enum UI_Signal_Flag : uint32_t {
    Hovered = 0x1,
    Pressed = 0x2,
    Middle_Pressed = 0x4,
    Right_Pressed = 0x8,
    Released = 0x10,
    Right_Released = 0x20,
    Clicked = 0x40,
    Right_Clicked = 0x80,
    Double_Clicked = 0x100,
    Triple_Clicked = 0x200,
    Dragging = 0x400,
    Press_Began = 0x800,
    Mouse_Up = 0x1000,
    Scrolled = 0x2000,
    Focused = 0x4000,
    Focus_Gained = 0x8000,
    Focus_Lost = 0x10000,
    Activated = 0x20000,
    Drop_Hover = 0x80000,
};

enum class Axis : uint8_t { X = 0, Y = 1 };

enum class Z_Layer : uint8_t {
    Base_Panels = 0,
    Viewport_Canvas = 1,
    Viewport_Gizmos = 2,
    Viewport_HUD = 3,
    Node_Canvas_Grid = 4,
    Node_Backdrops = 5,
    Node_Wires_Back = 6,
    Node_Cards = 7,
    Node_Cards_Active = 8,
    Node_Wires_Front = 9,
    Dock_Splitters = 10,
    Popup_Level_0 = 11,
    Popup_Level_1 = 12,
    Popup_Level_2 = 13,
    Popup_Level_3 = 14,
    Pie_Menu = 15,
    Modal_Scrim = 16,
    Modal_Window = 17,
    Modal_Popup = 18,
    Drag_Drop_Badge = 19,
    Tooltip = 20,
    Toast = 21,
};
inline constexpr int Z_LAYER_COUNT = 22;
inline bool is_popup_layer(Z_Layer l) { return (uint8_t)l > (uint8_t)Z_Layer::Dock_Splitters; }
inline bool is_modal_layer(Z_Layer l) { return (uint8_t)l >= (uint8_t)Z_Layer::Modal_Scrim; }

enum class UI_Cursor_Kind : uint8_t {
    Arrow = 0,
    IBeam = 1,
    Crosshair = 2,
    Pointing_Hand = 3,
    Open_Hand = 4,
    Closed_Hand = 5,
    Resize_Left_Right = 6,
    Resize_Up_Down = 7,
    Resize_Diagonal_A = 8,
    Resize_Diagonal_B = 9,
    Move = 10,
    Not_Allowed = 11,
};

enum UI_Key : int64_t {
    Key_Other = 1,
    Key_Left = 2,
    Key_Right = 3,
    Key_Up = 4,
    Key_Down = 5,
    Key_Home = 6,
    Key_End = 7,
    Key_Page_Up = 8,
    Key_Page_Down = 9,
    Key_Backspace = 10,
    Key_Delete = 11,
    Key_Enter = 12,
    Key_Keypad_Enter = 13,
    Key_Escape = 14,
    Key_Tab = 15,
    Key_Space = 16,
    Key_A = 17,
    Key_C = 18,
    Key_F = 19,
    Key_G = 20,
    Key_V = 21,
    Key_X = 22,
    Key_Y = 23,
    Key_Z = 24,
};

// Modifier bits of `UI_Context::modifiers` and of key events.
enum UI_Mod : uint8_t { Mod_Shift = 1, Mod_Control = 2, Mod_Alt = 4, Mod_Super = 8 };
inline constexpr int64_t UI_KEY_REPEAT = 256;

// Mouse buttons as bits of the button sets.
enum UI_Button_Bit : uint8_t { Button_Left = 1, Button_Right = 2, Button_Middle = 4 };

enum class Grid_Track_Kind : uint8_t { None = 0, Pixels = 1, Fixed = 2, Percent = 3, Fill = 4, Auto = 5 };

struct Grid_Track {
    Grid_Track_Kind kind = Grid_Track_Kind::None;
    float value = 0;
    float min = 0;
};

enum class Overlay_Anchor : uint8_t {
    Top_Left = 0,
    Top_Centre = 1,
    Top_Right = 2,
    Middle_Left = 3,
    Centre = 4,
    Middle_Right = 5,
    Bottom_Left = 6,
    Bottom_Centre = 7,
};

enum class Sub_Handle_Kind : uint8_t { Point = 0, Rect = 1, Segment = 2 };

// ---------------------------------------------------------------------------
// [RECORDS]

struct UI_Context;
struct Painter;  // built by the primitive emitter for custom drawing
using Custom_Draw_Proc = void (*)(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);
using Measure_Text_Proc = Text_Size (*)(std::string_view text, float font_size);
// Returns the clipboard text allocated from `allocator` (empty when none).
using Get_Clipboard_Proc = std::string_view (*)(void* user_data, std::pmr::memory_resource* allocator);
using Set_Clipboard_Proc = void (*)(void* user_data, std::string_view text);

// Fields are grouped by lifetime; the ones every layout pass reads sit
// together at the front so that a pass touches few cache lines per box.
struct UI_Box {
    // Identity and tree (written by box_begin).
    uint64_t id = 0;
    uint32_t flags = 0;
    uint32_t parent = UI_NONE, first_child = UI_NONE, last_child = UI_NONE;
    uint32_t next_sibling = UI_NONE, prev_sibling = UI_NONE;
    // Layout requests (set by widgets and modifiers during the build).
    Axis layout_axis = Axis::Y;
    uint8_t child_align = 0;
    uint8_t justify = 0;
    uint8_t self_align_x = 0;
    bool self_align_x_set = false;
    uint8_t self_align_y = 0;
    bool self_align_y_set = false;
    uint8_t grid_columns = 0;  // 0 = not a grid
    float gap = 0;
    UI_Size size[2];
    float padding[4] = {0, 0, 0, 0};  // top, right, bottom, left
    float anchor[2] = {0, 0};
    float pivot[2] = {0, 0};
    float fixed_pos[2] = {0, 0};
    // Layout results (written by the layout passes in `end`).
    float rect[4] = {0, 0, 0, 0};  // x, y, w, h
    // Grid fields of a container and of a grid child.
    bool grid_track_rows = false;
    uint8_t grid_column = 0;
    uint8_t grid_column_span = 1;
    uint8_t grid_row_span = 1;
    uint16_t grid_row = 0;
    uint16_t grid_row_count = 0;
    float grid_row_height = 0;
    float grid_row_gap = 0;
    Z_Layer z_layer = Z_Layer::Base_Panels;
    uint8_t text_align = 0;  // 0 left, 1 centre, 2 right
    uint16_t z_order = 0;
    std::string_view text;  // in the frame arena when set through box_set_text
    float font_size = 0;    // 0 = the context font's
    float content_size[2] = {0, 0};
    float max_scroll[2] = {0, 0};
    float clip[4] = {0, 0, 0, 0};  // x0, y0, x1, y1; all zero unclipped, all -1 fully clipped
    float scroll[2] = {0, 0};
    float corner_radius[4] = {0, 0, 0, 0};  // -1 inherits from the parent
    float corner_radius_resolved[4] = {0, 0, 0, 0};
    // Appearance.
    float bg_color[4] = {0, 0, 0, 0};
    float border_color[4] = {0, 0, 0, 0};
    float text_color[4] = {0, 0, 0, 0};
    float shadow_color[4] = {0, 0, 0, 0};
    float border_width = 0;
    float shadow_blur = 0;  // 6 when not positive
    float shadow_offset[2] = {0, 0};
    uint32_t texture_index = 0;
    std::string_view tooltip;  // in the frame arena
    uint32_t draw_cmd_first = 0, draw_cmd_count = 0;
    Custom_Draw_Proc custom_draw = nullptr;
    void* custom_draw_data = nullptr;
    // The label the box was opened with (in the frame arena), for reports and tests.
    std::string_view label;
    // Grid tracks of a container and the column geometry pass 2 computes.
    Grid_Track grid_tracks[UI_GRID_MAX_COLUMNS];
    float grid_column_offsets[UI_GRID_MAX_COLUMNS] = {};
    float grid_column_widths[UI_GRID_MAX_COLUMNS] = {};
};

// The next-box modifiers; each value follows its own set flag.
struct Box_Mods {
    bool set_size_x = false, set_size_y = false;
    UI_Size size_x, size_y;
    bool set_padding = false;
    float padding[4] = {0, 0, 0, 0};
    bool set_background = false;
    float background[4] = {0, 0, 0, 0};
    bool set_border = false;
    float border_color[4] = {0, 0, 0, 0};
    bool set_text_color = false;
    float text_color[4] = {0, 0, 0, 0};
    bool set_radius = false;
    float corner_radius[4] = {0, 0, 0, 0};
    bool set_text_align = false;
    uint8_t text_align = 0;
    bool set_align_x = false;
    uint8_t align_x = 0;
    bool set_align_y = false;
    uint8_t align_y = 0;
    bool set_layer = false;
    Z_Layer layer = Z_Layer::Base_Panels;
    bool set_order = false;
    uint16_t z_order = 0;
    bool set_flags = false;
    uint32_t flags = 0;
    bool disabled = false;
    uint8_t column_span = 0;
    uint8_t row_span = 0;
    std::string_view tooltip;
};

struct Mods_Log_Entry {
    uint32_t box = UI_NONE;
    Box_Mods mods;
};

struct Rect_Cache_Entry {
    float rect[4] = {0, 0, 0, 0};
    float content_rect[4] = {0, 0, 0, 0};
    float clip[4] = {0, 0, 0, 0};
    float content_size[2] = {0, 0};
    float max_scroll[2] = {0, 0};
    uint8_t z_layer = 0;
    uint16_t z_order = 0;
    uint64_t last_frame = 0;
    float hover_anim = 0;
    float active_anim = 0;
};

struct Popup_Entry {
    uint64_t id = 0;
    uint64_t box_id = 0;
    float rect[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 once placed
    float anchor_rect[4] = {0, 0, 0, 0};
};

// A typed per-id slot of `state_get`. `type` identifies the stored record;
// `destroy` (when set) runs before the data is freed.
struct UI_State_Entry {
    void* data = nullptr;
    int64_t size = 0;
    const void* type = nullptr;
    void (*destroy)(void* data, std::pmr::memory_resource* allocator) = nullptr;
};

// The per-id record of scroll offsets, thumb drags and small widget fields.
// Zero when created; kept until `deinit`.
struct UI_Persistent_State {
    float scroll[2] = {0, 0};
    bool thumb_drag_y = false;
    bool thumb_drag_x = false;
    float grab_mouse_y = 0;
    float grab_scroll_y = 0;
    float grab_scroll_x = 0;
    float grab_mouse_x = 0;
    // Zeroed whenever the box loses the press.
    uint8_t drag_mode = 0;
    uint8_t drag_value[8] = {};
    // Widget-owned fields follow. `buffer` is an owned byte buffer allocated
    // from the context's allocator; `deinit` frees it, nobody else does.
    uint8_t* buffer = nullptr;
    int64_t buffer_len = 0;
    int64_t buffer_cap = 0;
    // Collapsing section header.
    bool section_open = false;
    bool section_initialised = false;
    // Property-row container: label-column width (0 unset), grip drag, last
    // frame the grip was hovered or pressed.
    float label_column_width = 0;
    bool grip_dragging = false;
    uint64_t grip_frame = 0;
    // Widest label the rows asked for last frame (and so far this frame): an
    // unset column grows to fit it.
    float label_fit_width = 0, label_fit_next = 0;
    uint64_t label_fit_frame = 0;
    // The label column's width as asked for last frame and this frame.
    float label_column_last = 0, label_column_now = 0;
    // Text field: caret and selection as byte offsets (anchor -1: none).
    int32_t cursor_pos = 0;
    int32_t selection_anchor = -1;
    float text_scroll = 0;
    bool drag_selecting = false;
    // Dropdown search text.
    char search[64] = {};
    int32_t search_len = 0;
    // Seconds the box carrying a tooltip has been hovered.
    float tooltip_hover_time = 0;
    // Numeric widgets (the dragging flag is `drag_mode`).
    bool num_editing = false;
    char num_edit[64] = {};
    int64_t num_edit_len = 0;
    bool num_edit_typed = false;  // the user changed the text since the edit began
    float num_drag_start_x = 0;
    float num_accumulator = 0;
    float num_last_x = 0;
    float num_movement = 0;
    bool ladder_open = false;
    float ladder_origin[2] = {0, 0};
    int64_t ladder_rung = 0;
    uint8_t axis_mask = 0;
    bool axis_selecting = false;
    float axis_press[2] = {0, 0};
};

struct UI_Key_Event {
    int64_t key = 0;
    int64_t mods = 0;  // bits 0..3 modifiers, UI_KEY_REPEAT for an auto-repeat
    // How many of the frame's typed characters (`chars`) came before this
    // key: a text field applies keys and characters in the order they came.
    int64_t chars_before = 0;
};

struct Hit_Entry {
    uint64_t id = 0;
    uint32_t flags = 0;
    float rect[4] = {0, 0, 0, 0};
    float content_rect[4] = {0, 0, 0, 0};
    float clip[4] = {0, 0, 0, 0};
    uint8_t z_layer = 0;
    uint16_t z_order = 0;
    uint32_t box = 0;
};

struct UI_Signal {
    uint32_t box = UI_NONE;
    uint64_t id = 0;
    uint32_t flags = 0;
    uint8_t button = 0;
    int32_t active_sub_handle = -1;
    int32_t hot_sub_handle = -1;
    float mouse_delta[2] = {0, 0};
    float drag_delta[2] = {0, 0};
    float scroll[2] = {0, 0};
    float local_mouse[2] = {0, 0};
    float norm_mouse[2] = {0, 0};
    float norm_mouse_clamped[2] = {0, 0};
    float press_norm[2] = {0, 0};
    float rect[4] = {0, 0, 0, 0};
    float content_pos[2] = {0, 0};
    float content_size[2] = {0, 0};
};
inline bool hovered(const UI_Signal& s) { return s.flags & Hovered; }
inline bool pressed(const UI_Signal& s) { return s.flags & Pressed; }
inline bool clicked(const UI_Signal& s) { return s.flags & Clicked; }
inline bool dragging(const UI_Signal& s) { return s.flags & Dragging; }
inline bool released(const UI_Signal& s) { return s.flags & Released; }

struct Sub_Handle {
    int32_t id = 0;
    Sub_Handle_Kind kind = Sub_Handle_Kind::Point;
    float a[2] = {0, 0};  // normalised content space
    float b[2] = {0, 0};
    float radius = 0;     // 7 when not positive
    int16_t priority = 0;
    UI_Cursor_Kind cursor = UI_Cursor_Kind::Arrow;  // Arrow = none
};

struct Drag_Payload {
    bool active = false;
    uint64_t source_id = 0;
    char type[UI_DRAG_PAYLOAD_BYTES] = {};  // a copy of the caller's type text
    int type_len = 0;
    int size = 0;
    alignas(16) uint8_t data[UI_DRAG_PAYLOAD_BYTES] = {};
    uint8_t preview[UI_DRAG_PAYLOAD_BYTES] = {};
    int preview_len = 0;
    float target_rect[4] = {0, 0, 0, 0};
    bool over_target = false;
};

struct Open_Box_Record {
    common::Src_Loc loc;
    std::string_view label;  // in the frame arena
};

// A per-frame string arena: blocks are kept between frames, so a warm frame
// copies labels and texts without allocating.
struct Frame_Arena_Block;
struct Frame_Arena {
    Frame_Arena_Block* first = nullptr;
    Frame_Arena_Block* current = nullptr;
};

// Called by `signal_from_box` with every signal it returns (test engines).
using Signal_Hook = void (*)(UI_Context* ctx, const UI_Signal& signal, void* user_data);

// ---------------------------------------------------------------------------
// [CONTEXT]

struct UI_Context {
    // --- Frame arrays (emptied by begin) ---
    std::pmr::vector<UI_Box> boxes;
    std::pmr::vector<UI_Link> links;
    std::pmr::vector<UI_Prim_GPU> prims;  // length = primitives emitted by end
    Frame_Arena strings;                  // labels, texts, tooltips of this frame

    // --- Identity (frame) ---
    uint64_t id_stack[UI_ID_STACK_CAP] = {};
    Open_Box_Record open_boxes[UI_ID_STACK_CAP] = {};
    int id_stack_len = 0;
    uint32_t root_box = UI_NONE;
    uint32_t current_box = UI_NONE;

    // --- Input block (written by the application before begin) ---
    float display_size[2] = {0, 0};
    float mouse_pos[2] = {0, 0};
    float press_pos[2] = {0, 0};
    float right_press_pos[2] = {0, 0};
    bool right_dragged = false;
    float mouse_delta[2] = {0, 0};
    float scroll_delta[2] = {0, 0};
    bool scroll_precise = false;
    float pinch = 0;
    uint8_t buttons_down = 0, buttons_pressed = 0, buttons_released = 0;
    UI_Cursor_Kind cursor = UI_Cursor_Kind::Arrow;  // output: read after end
    uint64_t hot_id = 0, active_id = 0, focus_id = 0, prev_focus_id = 0;
    float caret_time = 0;
    std::pmr::vector<uint32_t> chars;
    std::pmr::vector<UI_Key_Event> key_events;
    uint8_t modifiers = 0;
    float dt = 0;
    float time = 0;
    float last_click_time = 0;
    float last_click_pos[2] = {0, 0};
    uint64_t last_click_id = 0;
    int click_count = 0;

    // --- Popups and modals (persist across frames) ---
    Popup_Entry current_popup;
    Popup_Entry popup_stack[UI_POPUP_STACK_CAP];
    int popup_stack_len = 0;
    uint64_t open_menu_id = 0;
    uint64_t last_item_id = 0;
    float last_item_rect[4] = {0, 0, 0, 0};
    std::string_view next_tooltip;  // frame arena
    uint64_t modal_id = 0;
    bool* modal_open_flag = nullptr;
    bool modal_submitted = false;
    uint64_t frame_index = 0;
    float color_palette[10][4] = {};
    bool color_palette_ready = false;
    float color_clipboard[4] = {0, 0, 0, 0};
    bool color_clipboard_valid = false;
    Drag_Payload drag;

    // --- Stores, resources and hooks (persistent) ---
    std::pmr::memory_resource* allocator = nullptr;
    std::pmr::unordered_map<uint64_t, UI_State_Entry> typed_states;
    // Node-based: record pointers stay valid across insertions.
    std::pmr::unordered_map<uint64_t, UI_Persistent_State> states;
    UI_Theme theme;
    UI_Font font;
    Font_Atlas atlas;
    Measure_Text_Proc measure_text_proc = nullptr;
    Get_Clipboard_Proc get_clipboard = nullptr;
    Set_Clipboard_Proc set_clipboard = nullptr;
    void* clipboard_user_data = nullptr;
    Id_Map<Rect_Cache_Entry> rect_cache;
    Z_Layer z_layer_stack[UI_Z_STACK_CAP] = {};
    int z_layer_stack_len = 0;
    Box_Mods next_box;
    bool next_box_pending = false;
    std::pmr::vector<Mods_Log_Entry> mods_log;
    std::pmr::vector<Hit_Entry> hit_list;  // rebuilt by end
    uint64_t hovered_id = 0;
    Z_Layer modal_floor_layer = Z_Layer::Base_Panels;
    Z_Layer blocking_layer = Z_Layer::Base_Panels;
    int32_t active_sub_handle = -1;
    uint8_t active_button = 0;
    float press_norm[2] = {0, 0};
    uint64_t released_id = 0;
    int32_t released_sub_handle = -1;
    std::pmr::vector<Box_Draw_Cmd> draw_cmds;
    void* property_schemas = nullptr;  // the property inspector's schema cache
    void (*property_schemas_release)(UI_Context* ctx) = nullptr;  // set with the cache; run by deinit
    Signal_Hook signal_hook = nullptr;
    void* signal_hook_data = nullptr;
    // Hashes of call-site file paths, by the address of the compiler's literal.
    struct Path_Hash_Slot {
        const char* file = nullptr;
        uint64_t hash = 0;
    };
    Path_Hash_Slot path_hashes[UI_PATH_HASH_SLOTS];
};

// ---------------------------------------------------------------------------
// [FRAME]

// Expects a default-constructed context. `font_file`, when given, pins a font
// file instead of asking the system (tests and benchmarks).
void init(UI_Context* ctx, std::pmr::memory_resource* allocator, const char* font_file = nullptr);
void deinit(UI_Context* ctx);
void begin(UI_Context* ctx);
// Finishes the frame; returns the number of primitives written into `prims`.
int end(UI_Context* ctx);
void apply_theme_preset(UI_Context* ctx, UI_Theme_Preset preset);

// Keys and characters are pushed in the order they came; each key remembers
// how many characters were typed before it.
void push_key_event(UI_Context* ctx, UI_Key key, uint8_t modifiers, bool repeat);
void push_character_input(UI_Context* ctx, uint32_t rune);

// ---------------------------------------------------------------------------
// [BOXES]

uint32_t box_begin(UI_Context* ctx, std::string_view label, uint32_t flags,
                   common::Src_Loc loc = common::Src_Loc::current());
void box_end(UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current());
// Makes box `index` the last item, as closing a clickable box does: the drag
// and drop calls that follow act on its id and rectangle. For boxes that take
// no clicks themselves but accept drops (an image showing a render).
void mark_last_item(UI_Context* ctx, uint32_t index);
uint64_t hash_string(UI_Context* ctx, std::string_view label, common::Src_Loc loc = common::Src_Loc::current());
void push_id(UI_Context* ctx, std::string_view label, common::Src_Loc loc = common::Src_Loc::current());
void pop_id(UI_Context* ctx);
void push_z_layer(UI_Context* ctx, Z_Layer layer);
void pop_z_layer(UI_Context* ctx);
// Closes the active modal: the caller's open flag reads false, the modal
// floor is cleared and an active widget is released.
void close_modal(UI_Context* ctx);

// Copies a string into the frame arena; the view lives until the next begin.
std::string_view frame_string(UI_Context* ctx, std::string_view text);
// Sets a box's text or tooltip through the frame arena (callers may pass temporaries).
void box_set_text(UI_Context* ctx, uint32_t box, std::string_view text);
void box_set_tooltip(UI_Context* ctx, uint32_t box, std::string_view text);
// The part of a label shown on screen: everything before the first "##".
std::string_view label_display_text(std::string_view label);
UI_Box* box_at(UI_Context* ctx, uint32_t box);

// ---------------------------------------------------------------------------
// [STATE]

void state_destroy_all(UI_Context* ctx);

template <class T>
inline const void* state_type_tag() {
    static const char tag = 0;
    return &tag;
}
void* _state_get_raw(UI_Context* ctx, uint64_t id, const void* type, size_t size, size_t align,
                     void (*construct)(void*), void (*destroy)(void*, std::pmr::memory_resource*));

// The typed per-id store: a value-initialised T, destroyed when the slot is
// retyped or at `deinit`.
template <class T>
T* state_get(UI_Context* ctx, uint64_t id) {
    static_assert(alignof(T) <= 16, "state_get: over-aligned record");
    return static_cast<T*>(_state_get_raw(
        ctx, id, state_type_tag<T>(), sizeof(T), alignof(T) < 8 ? 8 : alignof(T),
        [](void* p) { ::new (p) T(); },
        std::is_trivially_destructible_v<T> ? nullptr
                                            : +[](void* p, std::pmr::memory_resource*) { static_cast<T*>(p)->~T(); }));
}

// ---------------------------------------------------------------------------
// [LAYOUT]

struct Rect4 {
    float v[4] = {0, 0, 0, 0};
    float& operator[](int i) { return v[i]; }
    float operator[](int i) const { return v[i]; }
};
Rect4 estimate_box_rect(UI_Context* ctx, uint32_t box);
struct Cache_Lookup {
    Rect_Cache_Entry entry;
    bool found = false;
};
Cache_Lookup box_cache_lookup(UI_Context* ctx, uint64_t id);

uint32_t row_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, uint8_t child_align = 0,
                   uint8_t justify = 0, uint32_t flags = 0, float gap = 0, float pad_top = 0, float pad_right = 0,
                   float pad_bottom = 0, float pad_left = 0, common::Src_Loc loc = common::Src_Loc::current());
uint32_t column_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y,
                      uint8_t child_align = 0, uint8_t justify = 0, uint32_t flags = 0, float gap = 0,
                      float pad_top = 0, float pad_right = 0, float pad_bottom = 0, float pad_left = 0,
                      common::Src_Loc loc = common::Src_Loc::current());
uint32_t row_template_begin(UI_Context* ctx, std::string_view label, const Grid_Track* tracks, int track_count,
                            UI_Size size_x, UI_Size size_y, float gap,
                            common::Src_Loc loc = common::Src_Loc::current());
uint32_t scroll_area_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, float gap,
                           float pad_top, float pad_right, float pad_bottom, float pad_left,
                           const float background[4], common::Src_Loc loc = common::Src_Loc::current());
uint32_t pinned_overlay_begin(UI_Context* ctx, std::string_view label, Overlay_Anchor corner, UI_Size size_x,
                              UI_Size size_y, uint32_t flags, const float offset[2], float r_tl, float r_tr,
                              float r_br, float r_bl, common::Src_Loc loc = common::Src_Loc::current());
void divider(UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current(), const float color[4] = nullptr);

// ---------------------------------------------------------------------------
// [SIGNALS]

UI_Signal signal_from_box(UI_Context* ctx, uint32_t box, UI_Cursor_Kind hover_cursor = UI_Cursor_Kind::Arrow);
void resolve_sub_handles(UI_Context* ctx, UI_Signal* signal, const Sub_Handle* handles, int count);
void set_focus(UI_Context* ctx, uint64_t id);
// Clipped containment of a point in a rect (x, y, w, h) under a clip (x0, y0, x1, y1).
bool rect_contains_clipped(const float rect[4], const float clip[4], float px, float py);
// Whether the last frame drew something at (x, y) that is laid over the
// panels and keeps the pointer from what lies below: a box that blocks input
// (an overlay, a popup) or a box on a popup layer. A view that reads the
// pointer itself (the viewport) takes no press there.
bool point_covered(const UI_Context* ctx, float x, float y);

void drag_drop_source_begin(UI_Context* ctx, std::string_view type, const void* data, int size,
                            std::string_view preview = {}, common::Src_Loc loc = common::Src_Loc::current());
bool _drag_drop_target_accept_bytes(UI_Context* ctx, std::string_view type, int size, void* out,
                                    common::Src_Loc loc);
template <class T>
struct Drop_Result {
    T payload{};
    bool accepted = false;
};
// Generic over the payload type; called right after the target box is closed.
template <class T>
Drop_Result<T> drag_drop_target_accept(UI_Context* ctx, std::string_view type,
                                       common::Src_Loc loc = common::Src_Loc::current()) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= UI_DRAG_PAYLOAD_BYTES);
    Drop_Result<T> r;
    r.accepted = _drag_drop_target_accept_bytes(ctx, type, (int)sizeof(T), &r.payload, loc);
    return r;
}

// The badge that follows the mouse while a payload is active: its geometry,
// computed from the payload, the mouse and the measure hook.
struct Drag_Badge_Geometry {
    bool outline = false;  // an outline over the target under the mouse
    float outline_rect[4] = {0, 0, 0, 0};
    float rect[4] = {0, 0, 0, 0};  // x, y, w, h
    bool color_swatch = false;
    float swatch_rect[4] = {0, 0, 0, 0};
    float swatch_color[4] = {0, 0, 0, 0};
    std::string_view label;  // the preview text, else the payload type
    float label_pos[2] = {0, 0};
};
Drag_Badge_Geometry drag_badge_geometry(UI_Context* ctx);

}  // namespace ui
