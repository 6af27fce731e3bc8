#pragma once
// The property inspector: an editor for any settings record that has a field
// table, without hand-written layout.
//
// Sections
//   [TYPES]    field kinds, widgets, scales, conditions, the per-field desc
//   [SCHEMAS]  tag parsing, Title Case labels, the per-type schema cache
//   [DRAWING]  property_struct and the recursion over nested records
//   [WIDGETS]  steppers and the direction ball, used only by the inspector
//
// A record's schema (labels, formats, ranges, widget choice, enumeration
// names, resolved `show_if` conditions) is built once, the first time the
// record type is drawn, from its field table and the `ui:"..."` tags, and is
// kept in the context until `deinit`. A frame then costs one row per visible
// field: a label cell with the modified marker and the reset button ("↺",
// only when defaults are given), and the value widget chosen by the schema.
//
// The `ui` tag value is a comma-separated list of items: the flags "hidden"
// and "read_only", and key=value pairs: section, label, tooltip, unit, widget
// (slider, drag, stepper, dropdown, segmented, checkbox, color, direction,
// direction3d), min, max, soft_min, soft_max, step, scale (linear, log,
// logarithmic, cubic) and show_if ("name==text" or "name!=text"). Unknown
// keys and values and unparsable numbers are ignored; a later item wins over
// an earlier one with the same key; values cannot contain commas.
//
// Main thread only, like the whole toolkit.

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "common/field_table.h"
#include "ui/core.h"

namespace ui {

// ---------------------------------------------------------------------------
// [TYPES]

enum class Property_Field_Kind : uint8_t {
    Unsupported = 0,  // strings, pointers, 8/16-bit signed integers, other arrays, ...: always hidden
    Bool = 1,
    F32 = 2,
    F64 = 3,
    Int = 4,  // 64-bit signed integers; behaves exactly as I64
    I32 = 5,
    I64 = 6,
    U8 = 7,
    U16 = 8,
    U32 = 9,
    U64 = 10,
    Enum = 11,  // backing width 1, 2, 4 or 8 bytes
    Vec2 = 12,  // float[2]
    Vec3 = 13,  // float[3]
    Vec4 = 14,  // float[4]
    Record = 15,
};
inline bool property_kind_is_integer(Property_Field_Kind k) {
    return k >= Property_Field_Kind::Int && k <= Property_Field_Kind::U64;
}

enum class Property_Widget : uint8_t {
    Auto = 0,
    Slider = 1,
    Drag = 2,
    Stepper = 3,
    Dropdown = 4,
    Segmented = 5,
    Checkbox = 6,
    Color = 7,
    Direction = 8,
    Nested = 9,
};

enum class Property_Scale : uint8_t { Linear = 0, Log = 1, Cubic = 2 };  // Cubic: stored, read by no widget
enum class Show_If_Op : uint8_t { None = 0, Equal = 1, Not_Equal = 2 };

// One field of a record as the inspector draws it. Strings marked owned are
// allocated from the context's allocator; the others point into static tag
// texts or field tables.
struct Property_Desc {
    std::string_view name;
    std::string_view label;
    bool label_owned = false;
    std::string_view section;
    std::string_view tooltip;
    std::string_view unit;
    std::string_view format;
    bool format_owned = false;
    size_t offset = 0;
    size_t size = 0;
    const common::Record_Table* type_id = nullptr;  // nested record table; null for other kinds
    Property_Field_Kind kind = Property_Field_Kind::Unsupported;
    Property_Widget widget = Property_Widget::Auto;
    Property_Scale scale = Property_Scale::Linear;
    float min = 0, max = 0;
    float soft_min = 0, soft_max = 0;
    float step = 0;
    bool has_min = false, has_max = false;
    bool has_soft_min = false, has_soft_max = false;
    bool has_range = false;
    bool has_soft_range = false;
    bool hidden = false;
    bool read_only = false;
    std::pmr::vector<std::string_view> enum_names;  // owned Title Case member names
    std::pmr::vector<int64_t> enum_values;
    Show_If_Op show_if_op = Show_If_Op::None;
    int32_t show_if_field = -1;
    int64_t show_if_value = 0;
    std::string_view show_if_name;  // the condition's field name and text until resolved
    std::string_view show_if_text;

    explicit Property_Desc(std::pmr::memory_resource* allocator = std::pmr::get_default_resource())
        : enum_names(allocator), enum_values(allocator) {}
};

struct Property_Schema {
    const common::Record_Table* type_id = nullptr;
    std::pmr::vector<Property_Desc> fields;
    explicit Property_Schema(std::pmr::memory_resource* allocator) : fields(allocator) {}
};

// What the direction ball's draw procedure is handed (a per-frame copy).
struct Direction_Ball_Draw_Data {
    float direction[3] = {0, 1, 0};  // unit vector
    float radius = 24.0f;
    bool dragging = false;
    bool hovered = false;
    uint8_t snap_axis = 0;  // 0 none, 1 X, 2 Y, 3 Z
};

// ---------------------------------------------------------------------------
// [SCHEMAS]

// The inspector's kind of a field of a table.
Property_Field_Kind property_field_kind(const common::Field_Info& field);

// ---------------------------------------------------------------------------
// [DRAWING]

// Draws the fields of `data` (a record of table `type_id`); `defaults`, a
// record of the same type or null, enables the modified markers and resets.
// `title` is a nested record's label (empty at the top). True when any field
// was written this frame.
bool _property_struct_fields(UI_Context* ctx, void* data, const void* defaults, const common::Record_Table* type_id,
                             std::string_view title, common::Src_Loc loc);
void _property_struct_check(UI_Context* ctx, const void* data);

// The inspector over a record that has a field table (records without one do
// not compile). Returns true when any field was written this frame: by a
// widget, by a reset, or by the direction ball's repair of a zero vector.
template <class T>
    requires(common::Record_Table_Of<T>::defined)
bool property_struct(UI_Context* ctx, T* data, const T* defaults = nullptr,
                     common::Src_Loc loc = common::Src_Loc::current()) {
    _property_struct_check(ctx, data);
    return _property_struct_fields(ctx, data, defaults, common::Record_Table_Of<T>::get(), {}, loc);
}
template <class T>
    requires(common::Record_Table_Of<T>::defined)
bool property_struct(UI_Context* ctx, T* data, const T& defaults, common::Src_Loc loc = common::Src_Loc::current()) {
    return property_struct(ctx, data, &defaults, loc);
}

// ---------------------------------------------------------------------------
// [WIDGETS]

// "-", a number drag and "+" in one row. The integer stepper moves by
// nearest(step) (at least 1) and clamps button steps to [nearest(min),
// nearest(max)] when that range is not empty; the float stepper moves by step
// (0.1 when not positive) and clamps to [min, max] when min < max.
bool stepper_int(UI_Context* ctx, std::string_view label, int64_t* value, float step, float min, float max,
                 const char* format = "%d", common::Src_Loc loc = common::Src_Loc::current());
bool stepper_float(UI_Context* ctx, std::string_view label, float* value, float step, float min, float max,
                   const char* format = "%.2f", common::Src_Loc loc = common::Src_Loc::current());

// A disc showing a unit direction seen from the front (+Z towards the viewer,
// +Y up). Dragging yaws and pitches it; with Shift held the drag is snapped:
// mostly horizontal motion turns about Y keeping the elevation, mostly
// vertical motion tilts within the vertical plane through X or Z (see
// `constrain_direction_to_cardinal_axis`). A double-click resets to (0, 1, 0);
// a zero vector is repaired to (0, 1, 0). True when the value was written.
bool direction_ball_3d(UI_Context* ctx, std::string_view label, float* direction,
                       common::Src_Loc loc = common::Src_Loc::current());
struct Constrained_Direction {
    float direction[3] = {0, 1, 0};
    uint8_t axis = 0;  // 1 X, 2 Y, 3 Z
};
Constrained_Direction constrain_direction_to_cardinal_axis(const float direction[3], float dx, float dy, float speed);

}  // namespace ui
