#pragma once
// Widgets built on the interface core: labels, buttons, toggles, rows and
// sections; the single-line text editor; popups, menus, dropdowns, modals and
// tooltips.
//
// Every widget opens its boxes with the caller's location, so two widgets with
// the same label at different call sites are different widgets. Labels show
// the text before the first "##"; "###" hides the whole label. A size argument
// equal to the unset request (Fit, zeros) keeps the widget's default.
//
// Popups. One stack of up to 8 levels lives in the context; level 0 is the
// outermost. `open_popup_id` pushes (from inside a popup), re-anchors (an id
// already open, closing its children) or restarts the stack. The frame cycle
// places popups after layout and closes them on Escape or a press outside.
//
// Main thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core.h"

namespace ui {

// The id on top of the id stack (the offset basis when it is empty).
uint64_t id_stack_top(const UI_Context* ctx);
// FNV-1a 64 of a text.
using common::fnv1a64;

// ---------------------------------------------------------------------------
// Basic widgets and property rows

void label(UI_Context* ctx, std::string_view text, UI_Size size_x = {}, UI_Size size_y = {}, uint8_t align = 0,
           const float color[4] = nullptr, common::Src_Loc loc = common::Src_Loc::current());
// A label of stable identity `id` whose text is cut as `cut` says (by
// default it keeps its start and ends in "…") when it is wider than the label
// was laid out last frame (the label takes the width `size_x` gives it;
// `text` need not fit).
void label_fitted(UI_Context* ctx, std::string_view id, std::string_view text, UI_Size size_x,
                  const float color[4] = nullptr, Text_Cut cut = Text_Cut::End,
                  common::Src_Loc loc = common::Src_Loc::current());
// `text` in lines of at most `width` points at the interface's font size, as
// `wrap_text` breaks them; one line when the width or the measure is not
// known yet.
std::vector<std::string> wrap_label_lines(UI_Context* ctx, std::string_view text, float width);
bool button(UI_Context* ctx, std::string_view label, UI_Size size_x = {}, UI_Size size_y = {}, float radius = -1,
            common::Src_Loc loc = common::Src_Loc::current());
bool checkbox(UI_Context* ctx, std::string_view label, bool* value, common::Src_Loc loc = common::Src_Loc::current());
bool segmented_control(UI_Context* ctx, std::string_view label, const std::string_view* options, int option_count,
                       int* selected, UI_Size size_x = {}, common::Src_Loc loc = common::Src_Loc::current());
bool selectable(UI_Context* ctx, std::string_view label, bool selected, UI_Size size_x = {}, UI_Size size_y = {},
                common::Src_Loc loc = common::Src_Loc::current());
uint32_t badge(UI_Context* ctx, std::string_view text, const float background[4] = nullptr,
               const float text_color[4] = nullptr, const float padding[4] = nullptr, float radius = -1,
               common::Src_Loc loc = common::Src_Loc::current());
uint32_t image(UI_Context* ctx, uint32_t texture_slot, UI_Size size_x, UI_Size size_y,
               common::Src_Loc loc = common::Src_Loc::current());
bool collapsing_section_begin(UI_Context* ctx, std::string_view title, common::Src_Loc loc = common::Src_Loc::current());
void collapsing_section_end(UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current());
void property_row_begin(UI_Context* ctx, std::string_view label, bool modified, bool* reset, float default_width,
                        common::Src_Loc loc = common::Src_Loc::current());
void property_row_end(UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current());

inline constexpr float PROPERTY_LABEL_MIN = 60, PROPERTY_LABEL_MAX = 260, PROPERTY_LABEL_START = 115;
// The narrowest a property row's value column becomes before the label
// column gives up its width.
inline constexpr float PROPERTY_VALUE_MIN = 84;
// A row that cannot give its label column this much (or the column's own
// width, when smaller) beside the value's smallest width puts the label
// above the value.
inline constexpr float PROPERTY_LABEL_STACK = 100;

// ---------------------------------------------------------------------------
// Text input

enum Input_Text_Flag : uint32_t {
    Password = 0x1,
    Read_Only = 0x2,
    Select_All_On_Focus = 0x4,
    Integer_Chars = 0x8,
    Decimal_Chars = 0x10,
    Commit_Mode = 0x20,
    Ellipsis_Start = 0x40,  // any value of 64 or more
};

inline constexpr int TEXT_UNDO_RING = 16;
inline constexpr int TEXT_UNDO_INLINE = 256;

// A stored text: up to 256 bytes inline (no allocation); a longer text goes
// to a heap block owned by the record, allocated from `Text_Edit_State::mem`.
struct Text_Undo_Snapshot {
    char buf[TEXT_UNDO_INLINE] = {};
    int64_t len = 0;
    int64_t cursor_pos = 0;
    int64_t selection_anchor = -1;
    char* heap = nullptr;
    int64_t heap_cap = 0;
};

struct Text_Edit_State {
    Text_Undo_Snapshot ring[TEXT_UNDO_RING];
    int64_t count = 0;
    int64_t index = 0;
    Text_Undo_Snapshot initial;  // the text when the field last gained focus
    bool was_focused = false;
    bool dirty_since_focus = false;
    bool last_op_was_char = false;
    std::pmr::memory_resource* mem = nullptr;  // owner of the heap blocks
    Text_Edit_State() = default;
    Text_Edit_State(const Text_Edit_State&) = delete;
    Text_Edit_State& operator=(const Text_Edit_State&) = delete;
    ~Text_Edit_State();
};
std::string_view snapshot_text(const Text_Undo_Snapshot& s);

// Edits `*text` in place. Returns true when the text changed this frame (in
// Commit_Mode: when an edit was committed).
bool input_text(UI_Context* ctx, std::string_view label, std::string* text, int max_len, std::string_view hint = {},
                uint32_t flags = 0, UI_Size size_x = {}, UI_Size size_y = {},
                common::Src_Loc loc = common::Src_Loc::current());
// Whether a text field has the keyboard: the focused box is a text field
// that was on screen in the last frame. A focused button, tab, menu or canvas
// does not count (a press gives any of them the focus), nor a field whose
// dialog has gone.
bool text_field_has_focus(const UI_Context* ctx);
// A magnifier, the text field and, while there is text, a clear button.
// `take_focus` gives the field the keyboard (for a search that opens ready
// for typing).
bool search_bar(UI_Context* ctx, std::string_view label, std::string* text, int max_len, std::string_view hint = {},
                UI_Size size_x = {}, bool take_focus = false, common::Src_Loc loc = common::Src_Loc::current());

// The longest prefix of `bytes` of at most `room` bytes that ends on a rune boundary.
size_t utf8_cut(std::string_view bytes, size_t room);

// ---------------------------------------------------------------------------
// Popups, menus, modals and tooltips

void open_popup_id(UI_Context* ctx, uint64_t id, const float anchor_rect[4],
                   common::Src_Loc loc = common::Src_Loc::current());
bool is_popup_open_id(const UI_Context* ctx, uint64_t id);
// Closes the innermost open popup: the level below it becomes the current
// popup, and closing the last level also closes the menu bar's open menu.
// Escape, a toggle on the popup's own opener and a chosen item all close
// popups through this one rule.
void close_popup_level(UI_Context* ctx);
bool popup_begin(UI_Context* ctx, std::string_view label, uint64_t id, UI_Size size_x, UI_Size size_y,
                 common::Src_Loc loc = common::Src_Loc::current(), const float position[2] = nullptr,
                 const float anchor_size[2] = nullptr);
bool menu_begin(UI_Context* ctx, std::string_view label, common::Src_Loc loc = common::Src_Loc::current());
bool menu_item(UI_Context* ctx, std::string_view label, std::string_view shortcut = {}, bool checked = false,
               bool disabled = false, common::Src_Loc loc = common::Src_Loc::current());
bool context_menu_begin(UI_Context* ctx, std::string_view label, uint64_t target_id = 0,
                        common::Src_Loc loc = common::Src_Loc::current());
bool dropdown(UI_Context* ctx, std::string_view label, const std::string_view* items, int item_count, int* selected,
              UI_Size size_x = {}, bool search = false, common::Src_Loc loc = common::Src_Loc::current());
bool modal_begin(UI_Context* ctx, std::string_view title, bool* open, bool close_on_backdrop,
                 common::Src_Loc loc = common::Src_Loc::current(), float width = 420, float height = 0);
void tooltip(UI_Context* ctx, std::string_view text, common::Src_Loc loc = common::Src_Loc::current());
void set_tooltip(UI_Context* ctx, std::string_view text, common::Src_Loc loc = common::Src_Loc::current());

inline constexpr float TOOLTIP_DELAY = 0.4f;
inline constexpr uint64_t MODAL_ID_SALT = 0xd1a10600ull;

}  // namespace ui
