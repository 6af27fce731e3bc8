#pragma once
// Procedures of the interface library used only by its own sources (and
// tests): docking, text editing steps, numeric parsing and editing, and the
// custom draws of the widgets (the core's are in core_internal.h).
// dock_node_sync_rects (dock.h) and drag_scalar (widgets_numeric.h)
// are the entries other modules call; they forward to the procedures of the
// same names with a leading underscore here.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "ui/core.h"
#include "ui/core_internal.h"
#include "ui/dock.h"
#include "ui/font.h"
#include "ui/painter.h"
#include "ui/property_inspector.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_color.h"
#include "ui/widgets_curve.h"
#include "ui/widgets_numeric.h"

namespace ui {

// Puts the counter back to zero (tests).
void _dock_reset_id_counter();
// Any node (leaf or split) with the id, or nil.
Dock_Node* _dock_find_node_by_id(Dock_Node* node, uint64_t id);
Dock_Node* _dock_find_leaf_under_pos(Dock_Node* node, float x, float y);
void _dock_collect_splits(Dock_Node* node, std::pmr::vector<Dock_Node*>* xs, std::pmr::vector<Dock_Node*>* ys);
// dock_node_sync_rects (dock.h).
void _dock_node_sync_rects(UI_Context* ctx, Dock_Node* node);

Text_Size _measure_default_text(std::string_view text, float size);

void _emit_bezier_link_quad(const UI_Link& link, const UI_Box* boxes, uint32_t box_count, UI_Prim_GPU* prims,
                            uint32_t* count, uint32_t capacity);
uint32_t _emit_frame_primitives(UI_Context* ctx, UI_Prim_GPU* prims, uint32_t capacity);

// "rr_min_bounces" -> "Rr Min Bounces"; "AgX" stays. The result has the
// identifier's length and is allocated from `allocator` (empty: no allocation);
// release it with `_release_owned_string`.
std::string_view _format_identifier_title_case(std::string_view identifier, std::pmr::memory_resource* allocator);
void _release_owned_string(std::string_view text, std::pmr::memory_resource* allocator);
// Applies one `ui` tag value (the text inside the quotes) to a desc. A `label`
// item releases an owned label first. Conditions are kept by name until the
// schema resolves them.
void _parse_ui_tag_into_desc(Property_Desc* desc, std::string_view ui_tag, std::pmr::memory_resource* allocator);
// The schema of a record type: built on first use, kept until `deinit`.
const Property_Schema* _get_or_build_property_schema(UI_Context* ctx, const common::Record_Table* type_id);
// Integer access to a field by its desc. Reads zero- or sign-extend by the
// kind (`Enum` by its size: 1, 2, 4 bytes unsigned, 8 signed; other kinds 0).
// Writes saturate at the field's range: unsigned fields stay within 0 and
// their width's maximum, `Bool` stores 1 for any non-zero value, `Enum` writes
// its size in bytes, other kinds are left alone.
int64_t _read_field_as_i64(const void* record, const Property_Desc& desc);
void _write_field_from_i64(void* record, const Property_Desc& desc, int64_t value);
void _direction_ball_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);

uint64_t _get_input_field_id(UI_Context* ctx, std::string_view label, common::Src_Loc loc = common::Src_Loc::current());
int _find_prev_word_boundary(std::string_view text, int pos);
int _find_next_word_boundary(std::string_view text, int pos);
int _display_cursor_pos(std::string_view text, int pos, bool password);
// The editing primitives change the caller's string in place.
void _delete_text_range(std::string* text, int a, int b);
// Inserts at most the room left below `max_len`, cut at a rune boundary;
// returns the offset after the inserted bytes.
int _insert_text_at_cursor(std::string* text, int pos, std::string_view bytes, int max_len);
void _text_undo_push(Text_Edit_State* undo, std::string_view text, int cursor, int anchor, bool coalesce);
void _text_undo_reset_on_focus(Text_Edit_State* undo, std::string_view text, int cursor, int anchor);
int _get_current_popup_stack_index(UI_Context* ctx, common::Src_Loc loc = common::Src_Loc::current());
// Closes every open popup and the menu bar's open menu.
void _close_all_popups(UI_Context* ctx);

void _tex_thumb_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);
// The longest prefix of `text` of at most `max_bytes` that ends on a rune
// boundary, followed by `tail`, when `text` is longer than `limit` bytes;
// otherwise `text` itself. Returned in the frame arena.
std::string_view _shorten_name(UI_Context* ctx, std::string_view text, size_t limit, size_t max_bytes,
                               std::string_view tail);
void _viewport_gizmo_axes_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);

void _fill_default_palette(UI_Context* ctx);
void _push_color_to_palette(UI_Context* ctx, const float color[4]);

// Emits the curve as LUT_Curve_1D primitives over (x, y, w, h): a flat
// lead-in before the first point, one primitive per segment wider than 1e-4
// and a flat tail after the last point.
void _draw_hermite_lut_curve_1d(Painter* painter, const Curve_Point* points, int32_t count, const float* tangents,
                                uint32_t stroke, uint32_t fill, float x, float y, float w, float h,
                                float stroke_width);
void _gradient_slider_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);
void _curve_editor_custom_draw(UI_Context* ctx, uint32_t box, Painter* painter, void* user_data);

Math_Result _parse_expr(Math_Cursor* c);
Math_Result _parse_term(Math_Cursor* c);
Math_Result _parse_power(Math_Cursor* c);
Math_Result _parse_unary(Math_Cursor* c);
// Applies a unit suffix to `value` (consumed when present).
Math_Result _consume_unit_suffix(Math_Cursor* c, float value);
char _math_peek(Math_Cursor* c);
// Commits an edit text against the old value (prefix operators, percent,
// rounding, clamping when min < max). `ok` is false when nothing changes.
Math_Result _apply_numeric_edit(std::string_view text, float old_value, bool is_int, float min, float max);
std::string_view _format_numeric_value(UI_Context* ctx, const char* format, bool is_int, float value);
float _scale_ratio_from_value(float value, float min, float max, bool logarithmic);
void _begin_numeric_inline_edit(UI_Context* ctx, UI_Persistent_State* st, uint64_t edit_id, std::string_view initial,
                                common::Src_Loc loc);
bool _handle_numeric_inline_edit(UI_Context* ctx, uint64_t id, uint64_t edit_id, float* value, UI_Size width,
                                 bool is_int, bool began, common::Src_Loc loc, float min, float max);
bool _handle_numeric_ladder(UI_Context* ctx, uint64_t id, UI_Persistent_State* st, float* value, bool hovered,
                            bool is_int, common::Src_Loc loc, float min, float max);
// drag_scalar (widgets_numeric.h).
bool _drag_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                  uint8_t text_align, float speed, float min, float max, float snap, std::optional<float> reset,
                  bool is_int, uint32_t drag_flags, common::Src_Loc loc = common::Src_Loc::current());
// A slider whose typed values are clamped to [edit_min, edit_max] (when
// edit_min < edit_max) rather than to the slider's own range: a soft range on
// the track, a wider hard range for typed numbers.
bool _slider_scalar(UI_Context* ctx, std::string_view label, float* value, const char* format, UI_Size width,
                    bool is_int, float min, float max, float step, std::optional<float> reset, bool logarithmic,
                    float edit_min, float edit_max, common::Src_Loc loc = common::Src_Loc::current());
bool _drag_vec_component(UI_Context* ctx, std::string_view axis_label, float* value, const char* format,
                         uint8_t text_align, bool highlight, const float axis_color[4], float speed, float badge_width,
                         uint32_t drag_flags, common::Src_Loc loc = common::Src_Loc::current());
bool _drag_vec_n(UI_Context* ctx, std::string_view label, float* v, int n, const char* format, float speed,
                 bool compact, common::Src_Loc loc);

}  // namespace ui
