// The property inspector: schemas from field tables and `ui` tags, the
// drawing pass over a record, and the steppers.
//
// Sections
//   [STRINGS]   owned strings, Title Case, number parsing
//   [TAGS]      the `ui` tag grammar
//   [SCHEMAS]   building and caching schemas per record type
//   [FIELDS]    integer reads and saturating writes
//   [DRAWING]   rows, sections, nesting, conditions, resets, widget dispatch
//   [STEPPERS]  stepper_int and stepper_float

#include "ui/property_inspector.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ui/widgets.h"
#include "ui/widgets_color.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// ---------------------------------------------------------------------------
// [STRINGS]

static std::string_view _alloc_string(std::pmr::memory_resource* allocator, size_t n) {
    // Empty text is never allocated; it is a view with a null pointer. The release function skips
    // empty views for the same reason, so the two must stay in step.
    if (n == 0) return {};
    char* p = static_cast<char*>(allocator->allocate(n, 1));
    return std::string_view(p, n);
}

// The size handed back must equal the size allocated, so pass the whole view that was built, never
// a trimmed or shortened one.
void _release_owned_string(std::string_view text, std::pmr::memory_resource* allocator) {
    if (!text.empty()) allocator->deallocate(const_cast<char*>(text.data()), text.size(), 1);
}

// Writes one output byte per input byte, so the result has the identifier's length and can be
// filled in place: "light_color" becomes "Light Color". The caller owns the text and frees it with
// _release_owned_string on the same allocator.
std::string_view _format_identifier_title_case(std::string_view identifier, std::pmr::memory_resource* allocator) {
    std::string_view out = _alloc_string(allocator, identifier.size());
    char* dst = const_cast<char*>(out.data());
    bool word_start = true;
    for (size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        // Underscores are not merged, so "a__b" gives "A  B" with two blanks. Merging them would
        // break the equal-length rule that sizes the buffer.
        if (c == '_') {
            dst[i] = ' ';
            word_start = true;
            continue;
        }
        // Only a to z are raised, and only as the first character of a word. A digit also uses up
        // the word start, so "_2d" gives " 2d" and not " 2D".
        dst[i] = word_start && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        word_start = false;
    }
    return out;
}

// Returns a narrower view of the same bytes and allocates nothing, so the result lives only as
// long as the text passed in.
static std::string_view _trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

static bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number: optional sign, digits with an optional fraction (or
// a fraction alone), optional exponent. Nothing else (no hex, inf or nan).
static bool _parse_f32(std::string_view s, float* out) {
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && _is_digit(s[i])) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && _is_digit(s[i])) ++i, ++digits;
    }
    // The count covers both sides of the point, so "5." and ".5" pass while "." and "-" fail.
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && _is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // The scan above must have used up the whole text; a trailing letter or blank, as in "3px",
    // rejects it rather than yielding 3.
    if (i != n) return false;
    // strtof needs a terminated string and a view has no terminator, hence the copy. Text of 64
    // characters or more is refused, since the last byte of the buffer is kept for the NUL.
    char buf[64];
    if (n >= sizeof buf) return false;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    const float v = std::strtof(buf, nullptr);
    // Well-formed text can still overflow a float: "1e99" converts to infinity and is refused
    // here. On every failure *out keeps its earlier value.
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

// An integer with an optional sign and a 0x, 0o or 0b prefix; 0 when it does
// not parse as a whole or does not fit.
static int64_t _parse_i64(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    // The increment steps over either sign, while only '-' sets the flag.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    // A prefix needs a character after the zero, so a plain "0" stays a decimal number.
    if (i + 1 < s.size() && s[i] == '0') {
        const char p = s[i + 1];
        if (p == 'x' || p == 'X') base = 16, i += 2;
        else if (p == 'o' || p == 'O') base = 8, i += 2;
        else if (p == 'b' || p == 'B') base = 2, i += 2;
    }
    // Catches empty text, a lone sign and a bare prefix such as "0x", none of which has a digit.
    if (i >= s.size()) return 0;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        // 99 stands for "not a digit" and exceeds every base, so the test below rejects it along
        // with digits too large for the base, such as '8' in octal.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return 0;
        // Tests for overflow before multiplying. The limit is INT64_MAX, or one more for
        // negatives. For "9223372036854775808" the last step has v = 922337203685477580 and d = 8;
        // (limit - 8) / 10 is 922337203685477579, so the result is 0. With a minus sign the
        // quotient is one higher and the text parses.
        if (v > (uint64_t(INT64_MAX) + (negative ? 1 : 0) - uint64_t(d)) / uint64_t(base)) return 0;
        v = v * uint64_t(base) + uint64_t(d);
    }
    // The magnitude of INT64_MIN does not fit in int64_t, so negating it after the cast would be
    // wrong; it is returned directly.
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
    return int64_t(v);
}

// nearest(x): halves away from zero.
static float _nearest(float x) { return round_half_away(x); }

// ---------------------------------------------------------------------------
// [TAGS]

static bool _widget_from_text(std::string_view v, Property_Widget* out) {
    struct Entry {
        const char* text;
        Property_Widget widget;
    };
    static const Entry table[] = {
        {"slider", Property_Widget::Slider},       {"drag", Property_Widget::Drag},
        {"stepper", Property_Widget::Stepper},     {"dropdown", Property_Widget::Dropdown},
        {"segmented", Property_Widget::Segmented}, {"checkbox", Property_Widget::Checkbox},
        {"color", Property_Widget::Color},         {"direction", Property_Widget::Direction},
        {"direction3d", Property_Widget::Direction},
    };
    // The match is exact and case-sensitive. Unknown text returns false and leaves *out alone, so
    // a misspelt widget in a tag keeps the choice made before it.
    for (const Entry& e : table)
        if (v == e.text) return *out = e.widget, true;
    return false;
}

// Takes one comma-separated item at a time, so a value cannot contain a comma. Later items
// override earlier ones, and unknown items are skipped without an error. Example: "min=0, max=10,
// read_only" sets both bounds and the flag. Texts taken from the tag are not copied here, so a
// label set this way points into the tag.
void _parse_ui_tag_into_desc(Property_Desc* d, std::string_view tag, std::pmr::memory_resource* allocator) {
    while (!tag.empty()) {
        const size_t comma = tag.find(',');
        const std::string_view item = _trim(tag.substr(0, comma));
        // Without a comma, find gives npos: the substr above has then taken all the remaining
        // text, and the tag is emptied to end the loop.
        tag = comma == std::string_view::npos ? std::string_view{} : tag.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "hidden") {
            d->hidden = true;
            continue;
        }
        if (item == "read_only") {
            d->read_only = true;
            continue;
        }
        // Only the first '=' splits key from value, so "show_if=mode==2" gives the key "show_if"
        // and the value "mode==2".
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string_view key = _trim(item.substr(0, eq));
        const std::string_view value = _trim(item.substr(eq + 1));
        float number = 0;
        if (key == "section") {
            d->section = value;
        } else if (key == "label") {
            // The Title Case label made from the field name is owned and must be freed before it
            // is replaced. Clearing the flag afterwards keeps _release_schema from freeing text
            // that belongs to the tag.
            if (d->label_owned) _release_owned_string(d->label, allocator);
            d->label = value;
            d->label_owned = false;
        } else if (key == "tooltip") {
            d->tooltip = value;
        } else if (key == "unit") {
            d->unit = value;
        } else if (key == "widget") {
            _widget_from_text(value, &d->widget);
        } else if (key == "scale") {
            if (value == "linear") d->scale = Property_Scale::Linear;
            else if (value == "log" || value == "logarithmic") d->scale = Property_Scale::Log;
            else if (value == "cubic") d->scale = Property_Scale::Cubic;
        } else if (key == "min" || key == "max" || key == "soft_min" || key == "soft_max" || key == "step") {
            // A bad number skips the item before any flag is set, so "min=abc" leaves the field
            // without a lower bound.
            if (!_parse_f32(value, &number)) continue;
            // Either bound alone sets has_range, while has_min and has_max record which one was
            // given. Code that clamps must test those two, because the other bound may hold just
            // its default.
            if (key == "min") d->min = number, d->has_min = d->has_range = true;
            else if (key == "max") d->max = number, d->has_max = d->has_range = true;
            else if (key == "soft_min") d->soft_min = number, d->has_soft_min = d->has_soft_range = true;
            else if (key == "soft_max") d->soft_max = number, d->has_soft_max = d->has_soft_range = true;
            else d->step = number;
        } else if (key == "show_if") {
            // The value holds "name==text" or "name!=text"; the first "==" or
            // "!=" splits it.
            const size_t e = value.find("=="), ne = value.find("!=");
            // npos is the largest size_t, so min picks whichever operator occurs, or the earlier
            // of the two. For "mode!=off", e is npos and ne is 4, so at is 4 and the operator is
            // Not_Equal.
            const size_t at = std::min(e, ne);
            // A condition without an operator or without a name is dropped whole, and the row
            // keeps whatever condition it had.
            if (at == std::string_view::npos || at == 0) continue;
            d->show_if_op = at == e ? Show_If_Op::Equal : Show_If_Op::Not_Equal;
            d->show_if_name = _trim(value.substr(0, at));
            d->show_if_text = _trim(value.substr(at + 2));
        }
    }
}

// ---------------------------------------------------------------------------
// [SCHEMAS]

Property_Field_Kind property_field_kind(const common::Field_Info& f) {
    using K = Property_Field_Kind;
    // The byte size decides as much as the declared kind, because the load and store code relies
    // on the two agreeing. Signed integers of one or two bytes have no kind here and come out as
    // Unsupported, which hides the row.
    switch (f.kind) {
        case common::Field_Kind::Bool: return f.size == 1 ? K::Bool : K::Unsupported;
        case common::Field_Kind::Float: return f.size == 4 ? K::F32 : f.size == 8 ? K::F64 : K::Unsupported;
        case common::Field_Kind::Int: return f.size == 4 ? K::I32 : f.size == 8 ? K::Int : K::Unsupported;
        case common::Field_Kind::Uint:
            return f.size == 1 ? K::U8 : f.size == 2 ? K::U16 : f.size == 4 ? K::U32 : f.size == 8 ? K::U64 : K::Unsupported;
        case common::Field_Kind::Enum:
            // The enumeration pointer is tested here so that schema building can dereference it
            // for every Enum field without testing again. The Record case below does the same for
            // nested tables.
            return f.enumeration && (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8) ? K::Enum
                                                                                              : K::Unsupported;
        case common::Field_Kind::Record: return f.record ? K::Record : K::Unsupported;
        case common::Field_Kind::Bytes:
            // Of the raw arrays, only those of 2, 3 or 4 four-byte floats can be edited, as
            // vectors.
            if (f.element_kind == common::Field_Kind::Float && f.element_size == 4) {
                if (f.element_count == 2) return K::Vec2;
                if (f.element_count == 3) return K::Vec3;
                if (f.element_count == 4) return K::Vec4;
            }
            return K::Unsupported;
    }
    return K::Unsupported;
}

using Schema_Map = std::pmr::unordered_map<const common::Record_Table*, Property_Schema>;

// Frees the text that descriptions hold through plain views, which no destructor would release.
// Labels and formats go by their ownership flags; enum names are always allocated by _build_schema
// and need none.
static void _release_schema(Property_Schema* s, std::pmr::memory_resource* allocator) {
    for (Property_Desc& d : s->fields) {
        if (d.label_owned) _release_owned_string(d.label, allocator);
        // The view leaves out the terminating NUL, but the allocation included it, hence the extra
        // byte.
        if (d.format_owned) allocator->deallocate(const_cast<char*>(d.format.data()), d.format.size() + 1, 1);
        for (std::string_view n : d.enum_names) _release_owned_string(n, allocator);
    }
}

static void _release_property_schemas(UI_Context* ctx) {
    auto* map = static_cast<Schema_Map*>(ctx->property_schemas);
    if (!map) return;
    // The owned strings must go first: destroying the map frees its nodes and vectors but knows
    // nothing of the text they point to.
    for (auto& [type, schema] : *map) _release_schema(&schema, ctx->allocator);
    std::pmr::polymorphic_allocator<Schema_Map> alloc(ctx->allocator);
    std::allocator_traits<decltype(alloc)>::destroy(alloc, map);
    alloc.deallocate(map, 1);
}

static Schema_Map* _schema_map(UI_Context* ctx) {
    // The map is made on first use, and its release hook is set along with it, so the hook exists
    // only when there is a map to free.
    if (!ctx->property_schemas) {
        std::pmr::polymorphic_allocator<Schema_Map> alloc(ctx->allocator);
        Schema_Map* map = alloc.allocate(1);
        // construct on a polymorphic allocator also passes the memory resource on to the map, so
        // the map's nodes come from ctx->allocator like the map itself.
        alloc.construct(map);
        ctx->property_schemas = map;
        ctx->property_schemas_release = _release_property_schemas;
    }
    return static_cast<Schema_Map*>(ctx->property_schemas);
}

// "%d" or "%.2f", followed by a blank and the unit. A "%" in the unit is
// doubled so that the number formatter prints it instead of reading it as a
// directive.
static std::string_view _build_format(bool integer, std::string_view unit, std::pmr::memory_resource* allocator,
                                      bool* owned) {
    const char* number = integer ? "%d" : "%.2f";
    *owned = false;
    // Without a unit the literal itself is returned and owned stays false, so it is never handed
    // to the allocator.
    if (unit.empty()) return number;
    // Counts the number directive, the blank and the unit, with '%' counted twice. For "%.2f" and
    // the unit "%" that is 4 + 1 + 2 = 7 characters, in 8 allocated bytes, reading "%.2f %%".
    size_t n = std::strlen(number) + 1;
    for (char c : unit) n += c == '%' ? 2 : 1;
    char* p = static_cast<char*>(allocator->allocate(n + 1, 1));  // with the terminating NUL
    size_t k = 0;
    for (const char* s = number; *s; ++s) p[k++] = *s;
    p[k++] = ' ';
    for (char c : unit) {
        p[k++] = c;
        if (c == '%') p[k++] = '%';
    }
    p[k] = 0;
    *owned = true;
    // The view's length excludes the NUL, yet data() can still be passed on as a C string, which
    // the drawing code does.
    return std::string_view(p, n);
}

// Conditions name a field of the same record; the text becomes a value by
// that field's kind. An unknown name leaves the condition unresolved (the row
// always shows).
static void _resolve_show_if(Property_Schema* s, const common::Record_Table* table) {
    // Runs once all fields are built, because a condition may name a field declared later and
    // needs that field's kind and enum names.
    for (Property_Desc& d : s->fields) {
        if (d.show_if_op == Show_If_Op::None) continue;
        d.show_if_field = -1;
        d.show_if_value = 0;
        for (size_t i = 0; i < s->fields.size(); ++i)
            if (s->fields[i].name == d.show_if_name) {
                d.show_if_field = int32_t(i);
                break;
            }
        if (d.show_if_field < 0) continue;
        const Property_Desc& ref = s->fields[size_t(d.show_if_field)];
        const std::string_view text = d.show_if_text;
        if (property_kind_is_integer(ref.kind)) {
            // Text that is not a whole number becomes 0, so such a condition compares the field
            // with 0.
            d.show_if_value = _parse_i64(text);
        } else if (ref.kind == Property_Field_Kind::Enum) {
            // The first member, in declaration order, whose raw or display name is the text.
            const common::Enum_Table& e = *table->fields[d.show_if_field].enumeration;
            bool found = false;
            for (uint32_t m = 0; m < e.count && !found; ++m) {
                const std::string_view raw = e.members[m].name ? e.members[m].name : "";
                // The same index m serves both lists because enum_names was filled in member
                // order. A member "high_quality" is therefore found by that name or by "High
                // Quality".
                if (raw == text || ref.enum_names[m] == text) d.show_if_value = e.members[m].value, found = true;
            }
            // With no matching name the text is taken as a number, so "mode==2" can refer to a
            // member by value.
            if (!found) d.show_if_value = _parse_i64(text);
        } else if (ref.kind == Property_Field_Kind::Bool) {
            // Bool fields read as 0 or 1, so the text is reduced to the same two values; any other
            // text counts as false.
            d.show_if_value = text == "1" || text == "true" ? 1 : 0;
        }
        // Any other kind compares with 0 (and reads as 0).
    }
}

// Fills one description per field. The order matters: the default label comes first so that the
// tag can replace it, the widget is chosen once the tag has set the ranges, and the format is
// built after the tag has given the unit.
static void _build_schema(Property_Schema* s, const common::Record_Table* table, std::pmr::memory_resource* allocator) {
    s->type_id = table;
    s->fields.reserve(table->count);
    for (uint32_t i = 0; i < table->count; ++i) {
        const common::Field_Info& f = table->fields[i];
        Property_Desc& d = s->fields.emplace_back(allocator);
        d.name = f.name ? f.name : "";
        d.offset = f.offset;
        d.size = f.size;
        d.kind = property_field_kind(f);
        d.type_id = d.kind == Property_Field_Kind::Record ? f.record : nullptr;
        // A leading underscore hides the field and gives it no label. The tag has no item that
        // clears hidden, so it cannot bring such a field back.
        if (!d.name.empty() && d.name.front() == '_') {
            d.hidden = true;
        } else if (!d.name.empty()) {
            d.label = _format_identifier_title_case(d.name, allocator);
            d.label_owned = true;
        }
        _parse_ui_tag_into_desc(&d, common::field_tag(f, "ui"), allocator);
        // A soft range with one end given borrows the other from the hard bound. "min=1,
        // soft_max=5" gives a slider from 1 to 5, while typed values may still go above 5.
        if (d.has_soft_range) {
            if (!d.has_soft_min && d.has_min) d.soft_min = d.min;
            if (!d.has_soft_max && d.has_max) d.soft_max = d.max;
        }
        if (d.kind == Property_Field_Kind::Enum) {
            const common::Enum_Table& e = *f.enumeration;
            d.enum_names.reserve(e.count);
            d.enum_values.reserve(e.count);
            for (uint32_t m = 0; m < e.count; ++m) {
                // Each member gets an entry even when its name is null or empty, so enum_names and
                // enum_values stay parallel; the widgets return an index that is used in both.
                d.enum_names.push_back(_format_identifier_title_case(e.members[m].name ? e.members[m].name : "", allocator));
                d.enum_values.push_back(e.members[m].value);
            }
        }
        // Still Auto means that the tag chose no widget, so the kind decides.
        if (d.widget == Property_Widget::Auto) {
            using K = Property_Field_Kind;
            switch (d.kind) {
                case K::Bool: d.widget = Property_Widget::Checkbox; break;
                case K::F32:
                case K::F64:
                case K::Int:
                case K::I32:
                case K::I64:
                case K::U8:
                case K::U16:
                case K::U32:
                case K::U64:
                    d.widget = d.has_range || d.has_soft_range ? Property_Widget::Slider : Property_Widget::Drag;
                    break;
                case K::Vec2:
                case K::Vec3:
                case K::Vec4: d.widget = Property_Widget::Drag; break;
                case K::Enum:
                    // Up to four members are laid out as segments; from five on they go into a
                    // dropdown.
                    d.widget = d.enum_names.size() < 5 ? Property_Widget::Segmented : Property_Widget::Dropdown;
                    break;
                case K::Record: d.widget = Property_Widget::Nested; break;
                case K::Unsupported: d.hidden = true; break;
            }
        }
        // Repeated outside the switch because a tag may have set a widget, which skips the switch;
        // an unsupported field must stay hidden even then.
        if (d.kind == Property_Field_Kind::Unsupported) d.hidden = true;
        d.format = _build_format(property_kind_is_integer(d.kind), d.unit, allocator, &d.format_owned);
    }
    _resolve_show_if(s, table);
}

// The cache key is the table's address, so a schema is built once and later changes to the table's
// contents are not picked up. The returned pointer stays valid while other schemas are added,
// because an unordered_map does not move its elements when it grows.
const Property_Schema* _get_or_build_property_schema(UI_Context* ctx, const common::Record_Table* type_id) {
    Schema_Map* map = _schema_map(ctx);
    auto it = map->find(type_id);
    if (it != map->end()) return &it->second;
    auto [pos, inserted] = map->try_emplace(type_id, ctx->allocator);
    _build_schema(&pos->second, type_id, ctx->allocator);
    return &pos->second;
}

// ---------------------------------------------------------------------------
// [FIELDS]

template <class T>
static T _load(const void* record, size_t offset) {
    T v;
    // memcpy is used because the offset may not suit T's alignment and the record's real type is
    // unknown here; a cast pointer could break both rules.
    std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof v);
    return v;
}
template <class T>
static void _store(void* record, size_t offset, T v) {
    std::memcpy(static_cast<char*>(record) + offset, &v, sizeof v);
}

int64_t _read_field_as_i64(const void* record, const Property_Desc& d) {
    using K = Property_Field_Kind;
    switch (d.kind) {
        // Any non-zero byte reads as 1, which lets conditions compare with exactly 0 or 1.
        case K::Bool: return _load<uint8_t>(record, d.offset) != 0;
        case K::I32: return _load<int32_t>(record, d.offset);
        case K::U8: return _load<uint8_t>(record, d.offset);
        case K::U16: return _load<uint16_t>(record, d.offset);
        case K::U32: return _load<uint32_t>(record, d.offset);
        case K::Int:
        case K::I64:
        case K::U64: return _load<int64_t>(record, d.offset);
        case K::Enum: {
            // Narrow enumerations read unsigned, unless a member is negative
            // (a signed backing type): then the value is sign-extended, so
            // that negative members can still be selected and compared.
            bool is_signed = false;
            for (int64_t v : d.enum_values) is_signed |= v < 0;
            switch (d.size) {
                // Example: the byte 0xFF reads as -1 if some member is negative, and as 255
                // otherwise.
                case 1: return is_signed ? int64_t(_load<int8_t>(record, d.offset)) : _load<uint8_t>(record, d.offset);
                case 2: return is_signed ? int64_t(_load<int16_t>(record, d.offset)) : _load<uint16_t>(record, d.offset);
                case 4: return is_signed ? int64_t(_load<int32_t>(record, d.offset)) : _load<uint32_t>(record, d.offset);
                case 8: return _load<int64_t>(record, d.offset);
                default: return 0;
            }
        }
        default: return 0;
    }
}

void _write_field_from_i64(void* record, const Property_Desc& d, int64_t v) {
    using K = Property_Field_Kind;
    // Integers are limited to the field's range instead of wrapping: writing 300 to a U8 stores
    // 255, and writing -5 stores 0.
    auto sat = [](int64_t x, int64_t lo, int64_t hi) { return std::clamp(x, lo, hi); };
    switch (d.kind) {
        case K::Bool: _store<uint8_t>(record, d.offset, v != 0); break;
        case K::U8: _store<uint8_t>(record, d.offset, uint8_t(sat(v, 0, UINT8_MAX))); break;
        case K::U16: _store<uint16_t>(record, d.offset, uint16_t(sat(v, 0, UINT16_MAX))); break;
        case K::I32: _store<int32_t>(record, d.offset, int32_t(sat(v, INT32_MIN, INT32_MAX))); break;
        case K::U32: _store<uint32_t>(record, d.offset, uint32_t(sat(v, 0, UINT32_MAX))); break;
        case K::Int:
        case K::I64: _store<int64_t>(record, d.offset, v); break;
        case K::U64: _store<uint64_t>(record, d.offset, uint64_t(std::max<int64_t>(v, 0))); break;
        case K::Enum:
            // Enum values come from the member list and are cut to the field's width, not
            // saturated. In one byte, -1 is stored as 0xFF, which _read_field_as_i64 turns back
            // into -1; saturating to the unsigned range would have stored 0.
            switch (d.size) {
                case 1: _store<uint8_t>(record, d.offset, uint8_t(v)); break;
                case 2: _store<uint16_t>(record, d.offset, uint16_t(v)); break;
                case 4: _store<uint32_t>(record, d.offset, uint32_t(v)); break;
                case 8: _store<int64_t>(record, d.offset, v); break;
                default: break;
            }
            break;
        default: break;
    }
}

// A float to a 64-bit integer without undefined behaviour: nearest whole
// number, saturated, NaN as 0.
static int64_t _f32_to_i64(float x) {
    if (std::isnan(x)) return 0;
    const float r = _nearest(x);
    // The constant is 2^63 as a float, one more than INT64_MAX, which a float cannot hold exactly.
    // The test must include equality, since casting 2^63 itself to int64_t is undefined.
    if (r >= 9.2233720368547758e18f) return INT64_MAX;
    if (r <= -9.2233720368547758e18f) return INT64_MIN;
    return int64_t(r);
}

// ---------------------------------------------------------------------------
// [DRAWING]

void _property_struct_check(UI_Context* ctx, const void* data) {
    // Only the defaults may be null in this inspector. The drawing functions use ctx and data
    // without testing them, so this check belongs ahead of them.
    LMK_ASSERT(ctx != nullptr, "[ui/property_struct] UI Context is required.");
    LMK_ASSERT(data != nullptr, "[ui/property_struct] Struct pointer is nil.");
}

static bool _field_modified(const void* data, const void* defaults, const Property_Desc& d) {
    const char* a = static_cast<const char*>(data) + d.offset;
    const char* b = static_cast<const char*>(defaults) + d.offset;
    using K = Property_Field_Kind;
    switch (d.kind) {
        // Floats are compared with a tolerance, so a difference such as 0.000001 left by editing
        // does not mark the row as modified. Vectors use the same limit for each component.
        case K::F32: return std::fabs(_load<float>(a, 0) - _load<float>(b, 0)) > 1e-5f;
        case K::F64: return std::fabs(_load<double>(a, 0) - _load<double>(b, 0)) > 1e-7;
        case K::Vec2:
        case K::Vec3:
        case K::Vec4: {
            const int n = d.kind == K::Vec2 ? 2 : d.kind == K::Vec3 ? 3 : 4;
            for (int i = 0; i < n; ++i)
                if (std::fabs(_load<float>(a, size_t(i) * 4) - _load<float>(b, size_t(i) * 4)) > 1e-5f) return true;
            return false;
        }
        // Integers, bools and enums have no rounding noise, so their bytes are compared directly.
        default: return std::memcmp(a, b, d.size) != 0;
    }
}

// The range a slider spans: the soft range when one is given, else the hard one.
static void _slider_range(const Property_Desc& d, float* lo, float* hi) {
    *lo = d.has_soft_range ? d.soft_min : d.min;
    *hi = d.has_soft_range ? d.soft_max : d.max;
}
// The bounds typed values are clamped to: the hard bounds that were given.
static void _edit_range(const Property_Desc& d, float* lo, float* hi) {
    *lo = d.has_min ? d.min : -FLT_MAX;
    *hi = d.has_max ? d.max : FLT_MAX;
}
static uint32_t _drag_flags(const Property_Desc& d) {
    // With a soft range present the flag stays off, because such a range is meant to be exceeded.
    return d.has_range && !d.has_soft_range ? Drag_Always_Clamp : 0u;
}

static bool _draw_float_widget(UI_Context* ctx, const Property_Desc& d, std::string_view id, float* v,
                               std::optional<float> def, common::Src_Loc loc) {
    const char* fmt = d.format.data();
    if (d.widget == Property_Widget::Slider) {
        float lo, hi, elo, ehi;
        _slider_range(d, &lo, &hi);
        _edit_range(d, &elo, &ehi);
        bool changed = _slider_scalar(ctx, id, v, fmt, fill(1), false, lo, hi, d.step, def,
                                      d.scale == Property_Scale::Log, elo, ehi, loc);
        if (changed) {
            // The slider may span a soft range, so the hard bounds are applied once more to the
            // result. Each is tested on its own, as a field may have just a minimum or just a
            // maximum.
            if (d.has_min) *v = std::max(*v, d.min);
            if (d.has_max) *v = std::min(*v, d.max);
        }
        return changed;
    }
    // The step doubles as drag speed; without a positive step the drag falls back to 0.01.
    const float speed = d.step > 0 ? d.step : 0.01f;
    return _drag_scalar(ctx, id, v, fmt, fill(1), 1, speed, d.min, d.max, d.step, def, false, _drag_flags(d), loc);
}

static bool _draw_integer_widget(UI_Context* ctx, void* data, const void* defaults, const Property_Desc& d,
                                 std::string_view id, common::Src_Loc loc) {
    const int64_t current = _read_field_as_i64(data, d);
    // Integer steps are whole and at least 1: a step of 0.25 rounds to 0 and is raised to 1, while
    // 2.5 becomes 3.
    const float istep = std::max(_nearest(d.step), 1.0f);
    if (d.widget == Property_Widget::Stepper) {
        // The stepper works on the 64-bit value itself, so this path returns before the conversion
        // to float below.
        int64_t v = current;
        if (!stepper_int(ctx, id, &v, d.step, d.min, d.max, d.format.data(), loc)) return false;
        _write_field_from_i64(data, d, v);
        return true;
    }
    float v = float(current);
    std::optional<float> def;
    if (defaults) def = float(_read_field_as_i64(defaults, d));
    bool changed;
    if (d.widget == Property_Widget::Slider) {
        float lo, hi, elo, ehi;
        _slider_range(d, &lo, &hi);
        _edit_range(d, &elo, &ehi);
        // Only bounds that were given are rounded; the others keep the huge limits set by
        // _edit_range, which mean no bound.
        if (d.has_min) elo = _nearest(elo);
        if (d.has_max) ehi = _nearest(ehi);
        changed = _slider_scalar(ctx, id, &v, d.format.data(), fill(1), true, _nearest(lo), _nearest(hi), istep, def,
                                 d.scale == Property_Scale::Log, elo, ehi, loc);
    } else {
        changed = _drag_scalar(ctx, id, &v, d.format.data(), fill(1), 1, 0.2f, _nearest(d.min), _nearest(d.max), istep,
                               def, true, _drag_flags(d), loc);
    }
    // Integers pass through f32 for the widget: write only what the widget
    // changed, so that a value beyond f32's whole numbers survives a redraw.
    if (!changed) return false;
    // Rounding comes before clamping, and the bounds go through the same conversion, so the
    // comparison is made between integers.
    int64_t r = _f32_to_i64(v);
    if (d.has_min) r = std::max(r, _f32_to_i64(d.min));
    if (d.has_max) r = std::min(r, _f32_to_i64(d.max));
    // A drag can move the float without reaching another integer: from 5 to 5.3 still rounds to 5,
    // and this is not reported as a change.
    if (r == current) return false;
    _write_field_from_i64(data, d, r);
    return true;
}

// Each case copies the field into a local, lets the widget edit that, and stores it only when the
// widget reports a change. Drawing alone therefore never alters the record, and true means that
// its bytes were written.
static bool _draw_value_widget(UI_Context* ctx, void* data, const void* defaults, const Property_Desc& d,
                               std::string_view id, common::Src_Loc loc) {
    using K = Property_Field_Kind;
    char* p = static_cast<char*>(data) + d.offset;
    const char* dp = defaults ? static_cast<const char*>(defaults) + d.offset : nullptr;
    const float vec_speed = d.step > 0 ? d.step : 0.01f;
    switch (d.kind) {
        case K::Bool: {
            bool v = _load<uint8_t>(p, 0) != 0;
            if (!checkbox(ctx, id, &v, loc)) return false;
            _store<uint8_t>(p, 0, v);
            return true;
        }
        case K::F32: {
            float v = _load<float>(p, 0);
            std::optional<float> def;
            if (dp) def = _load<float>(dp, 0);
            if (d.widget == Property_Widget::Stepper) {
                if (!stepper_float(ctx, id, &v, d.step, d.min, d.max, d.format.data(), loc)) return false;
            } else if (!_draw_float_widget(ctx, d, id, &v, def, loc)) {
                return false;
            }
            _store<float>(p, 0, v);
            return true;
        }
        case K::F64: {
            // The widget edits a float copy of the double. Since the store happens only after an
            // edit, a double that is merely displayed keeps its full precision.
            float v = float(_load<double>(p, 0));
            std::optional<float> def;
            if (dp) def = float(_load<double>(dp, 0));
            if (!_draw_float_widget(ctx, d, id, &v, def, loc)) return false;
            _store<double>(p, 0, double(v));
            return true;
        }
        case K::Int:
        case K::I32:
        case K::I64:
        case K::U8:
        case K::U16:
        case K::U32:
        case K::U64: return _draw_integer_widget(ctx, data, defaults, d, id, loc);
        case K::Enum: {
            const int64_t cur = _read_field_as_i64(data, d);
            // A value matching no member shows the first entry, but the record keeps that value
            // until the user picks something. If several members share a value, the first of them
            // is shown.
            int index = 0;
            for (size_t m = 0; m < d.enum_values.size(); ++m)
                if (d.enum_values[m] == cur) {
                    index = int(m);
                    break;
                }
            const int count = int(d.enum_names.size());
            const bool changed = d.widget == Property_Widget::Segmented
                                     ? segmented_control(ctx, id, d.enum_names.data(), count, &index, fill(1), loc)
                                     : dropdown(ctx, id, d.enum_names.data(), count, &index, fill(1), false, loc);
            // The index is checked before it is used in enum_values; this also covers an
            // enumeration without members, where count is 0.
            if (!changed || index < 0 || index >= count) return false;
            _write_field_from_i64(data, d, d.enum_values[size_t(index)]);
            return true;
        }
        case K::Vec2: {
            float v[2];
            std::memcpy(v, p, sizeof v);
            if (!drag_vec2(ctx, id, v, d.format.data(), vec_speed, false, loc)) return false;
            std::memcpy(p, v, sizeof v);
            return true;
        }
        case K::Vec3: {
            float v[3];
            std::memcpy(v, p, sizeof v);
            bool changed;
            if (d.widget == Property_Widget::Direction) {
                changed = direction_ball_3d(ctx, id, v, loc);
            } else if (d.widget == Property_Widget::Color) {
                // The color editor works on four floats, so a three-float color borrows an alpha
                // of 1. Copying sizeof v bytes back takes only the first three and drops it.
                float c[4] = {v[0], v[1], v[2], 1.0f};
                changed = color_edit4(ctx, id, c, true, loc);
                std::memcpy(v, c, sizeof v);
            } else {
                changed = drag_vec3(ctx, id, v, d.format.data(), vec_speed, false, loc);
            }
            if (!changed) return false;
            std::memcpy(p, v, sizeof v);
            return true;
        }
        case K::Vec4: {
            float v[4];
            std::memcpy(v, p, sizeof v);
            const bool changed = d.widget == Property_Widget::Color
                                     ? color_edit4(ctx, id, v, false, loc)
                                     : drag_vec4(ctx, id, v, d.format.data(), vec_speed, false, loc);
            if (!changed) return false;
            std::memcpy(p, v, sizeof v);
            return true;
        }
        default: return false;
    }
}

// Serves two format shapes: with index >= 0 the format must take an int and then "%.*s"; with -1
// it must take "%.*s" alone. The name's length is passed as the precision because a view need not
// be NUL-terminated.
static std::string_view _frame_format(UI_Context* ctx, const char* fmt, int index, std::string_view name) {
    char buf[256];
    int n = index >= 0 ? snprintf(buf, sizeof buf, fmt, index, (int)name.size(), name.data())
                       : snprintf(buf, sizeof buf, fmt, (int)name.size(), name.data());
    // snprintf returns the length it would have needed, which can exceed the buffer, or a negative
    // number on error. Clamping to 0..255 keeps the view inside buf.
    n = std::clamp(n, 0, (int)sizeof buf - 1);
    return frame_string(ctx, std::string_view(buf, size_t(n)));
}

// Draws one record and calls itself for nested ones, passing the nested record's own address so
// that the offsets in its schema fit. Returns true if some field was edited or reset in this pass,
// nested fields included.
bool _property_struct_fields(UI_Context* ctx, void* data, const void* defaults, const common::Record_Table* type_id,
                             std::string_view title, common::Src_Loc loc) {
    const Property_Schema* schema = _get_or_build_property_schema(ctx, type_id);
    const size_t field_count = schema->fields.size();

    bool wrapped = false, pushed = false;
    if (!title.empty()) {
        // A record whose fields name sections does not get one for its title, so the two do not
        // stack; the title then serves only as an id scope.
        bool any_section = false;
        for (const Property_Desc& d : schema->fields) any_section |= !d.section.empty();
        if (!any_section) {
            // Returns before push_id, so a collapsed record leaves nothing to pop. As elsewhere in
            // this function, a begin that returns false gets no matching end.
            if (!collapsing_section_begin(ctx, title, loc)) return false;
            wrapped = true;
        }
        // The title scopes the ids below it, so two nested records of the same type with different
        // labels do not share widget state.
        push_id(ctx, title, loc);
        pushed = true;
    }

    bool changed = false;
    bool section_open = false;       // a section is open and expanded
    bool section_collapsed = false;  // the current section is collapsed: skip its fields
    for (size_t i = 0; i < field_count; ++i) {
        // Nested schemas live in node-based storage, so this pointer stays
        // valid while the recursion adds schemas.
        const Property_Desc& d = schema->fields[i];
        // Handled before the hidden test, so even a hidden field can start a section. The previous
        // section must be closed first, or the new one would nest inside it.
        if (!d.section.empty()) {
            if (section_open) collapsing_section_end(ctx, loc);
            section_open = collapsing_section_begin(ctx, d.section, loc);
            section_collapsed = !section_open;
        }
        if (section_collapsed || d.hidden) continue;
        // An unresolved condition has field -1 and falls through, so the row shows. The value is
        // read from the live record, so an edit made by an earlier row already counts for later
        // rows in the same pass.
        if (d.show_if_op != Show_If_Op::None && d.show_if_field >= 0 && size_t(d.show_if_field) < field_count) {
            const int64_t v = _read_field_as_i64(data, schema->fields[size_t(d.show_if_field)]);
            if (d.show_if_op == Show_If_Op::Equal && v != d.show_if_value) continue;
            if (d.show_if_op == Show_If_Op::Not_Equal && v == d.show_if_value) continue;
        }
        if (d.kind == Property_Field_Kind::Record) {
            // A nested record ends the open section and is drawn outside it. Fields after it also
            // stay outside until one of them names a new section.
            if (section_open) collapsing_section_end(ctx, loc);
            section_open = false;
            void* nested = static_cast<char*>(data) + d.offset;
            const void* nested_defaults = defaults ? static_cast<const char*>(defaults) + d.offset : nullptr;
            changed |= _property_struct_fields(ctx, nested, nested_defaults, d.type_id, d.label, loc);
            continue;
        }

        const bool modified = defaults && _field_modified(data, defaults, d);
        bool reset = false;
        // The row gets a reset target only when there are defaults to go back to.
        property_row_begin(ctx, d.label, modified, defaults ? &reset : nullptr, PROPERTY_LABEL_START, loc);
        // The field index is part of the id, so rows stay distinct even if their names are equal
        // or cut short.
        push_id(ctx, _frame_format(ctx, "prop_field_%d_%.*s", int(i), d.name), loc);
        if (d.read_only) {
            // These modifiers are meant for the next box, so they are set right before the widget
            // is drawn; starting from a fresh Box_Mods drops anything left over.
            ctx->next_box = Box_Mods{};
            ctx->next_box.disabled = true;
            ctx->next_box_pending = true;
        }
        // A read-only field keeps its bytes whatever its widget reports.
        alignas(16) unsigned char before[64];
        const bool keep = d.read_only && d.size <= sizeof before;
        if (keep) std::memcpy(before, static_cast<char*>(data) + d.offset, d.size);
        bool widget_changed = _draw_value_widget(ctx, data, defaults, d, _frame_format(ctx, "##Prop_%.*s", -1, d.name), loc);
        if (keep && widget_changed) {
            // Puts the saved bytes back and clears the flag, so the caller does not see a change
            // that was undone.
            std::memcpy(static_cast<char*>(data) + d.offset, before, d.size);
            widget_changed = false;
        }
        if (!d.tooltip.empty()) tooltip(ctx, d.tooltip, loc);
        pop_id(ctx);
        property_row_end(ctx, loc);
        // The reset is applied after the widget has run and copies the field's whole bytes, so it
        // wins over an edit made in the same pass.
        if (defaults && reset) {
            std::memcpy(static_cast<char*>(data) + d.offset, static_cast<const char*>(defaults) + d.offset, d.size);
            changed = true;
        } else {
            changed |= widget_changed;
        }
    }
    // Scopes close in the reverse of the order they were opened: the last field section, the
    // title's id, then the title's section.
    if (section_open) collapsing_section_end(ctx, loc);
    if (pushed) pop_id(ctx);
    if (wrapped) collapsing_section_end(ctx, loc);
    return changed;
}

// ---------------------------------------------------------------------------
// [STEPPERS]

// The stepper row: label text, "-", the number drag, "+". Returns which
// button was clicked (-1, +1, 0) and lets the drag edit `*v` in place.
static int _stepper_row(UI_Context* ctx, std::string_view label, float* v, bool* drag_changed, float speed, float min,
                        float max, bool is_int, const char* format, common::Src_Loc loc) {
    const float h = ctx->theme.drag_height;
    row_begin(ctx, label, fill(1), fixed(h), 1, 0, 0, 1, 0, 0, 0, 0, loc);
    char buf[160];
    const std::string_view shown = label_display_text(label);
    // An empty display text draws no label box, which leaves the row to the buttons and the
    // number.
    if (!shown.empty()) ui::label(ctx, inner_label(buf, sizeof buf, label, "StepperLabel"), {}, {}, 0, nullptr, loc);
    int dir = 0;
    if (button(ctx, "-###StepperMinus", fixed(h), fixed(h), -1, loc)) dir = -1;
    *drag_changed = _drag_scalar(ctx, "###StepperValue", v, format, fill(1), 1, speed, min, max, is_int ? 1.0f : 0.0f,
                                 std::nullopt, is_int, 0, loc);
    // Tested last, so if both buttons reported a click in one pass, plus would decide.
    if (button(ctx, "+###StepperPlus", fixed(h), fixed(h), -1, loc)) dir = +1;
    box_end(ctx, loc);
    return dir;
}

bool stepper_int(UI_Context* ctx, std::string_view label, int64_t* value, float step, float min, float max,
                 const char* format, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/stepper_int] UI Context is required.");
    LMK_ASSERT(value != nullptr, "[ui/stepper_int] Value pointer is required.");
    const float istep = std::max(_nearest(step), 1.0f);
    const float lo = _nearest(min), hi = _nearest(max);
    // The float copy is only for the drag. A float cannot hold 16777217 and shows 16777216, but r
    // below starts from *value, so a click on plus still gives exactly 16777218.
    float v = float(*value);
    bool drag_changed = false;
    const int dir = _stepper_row(ctx, label, &v, &drag_changed, istep * 0.2f, lo, hi, true, format, loc);
    int64_t r = *value;
    if (drag_changed) r = _f32_to_i64(v);
    if (dir != 0) {
        const int64_t s = int64_t(istep);
        // The limits are compared before the step is applied, because signed overflow is
        // undefined. Close to INT64_MIN or INT64_MAX the value stops at the end instead of
        // wrapping.
        r = dir < 0 ? (r < INT64_MIN + s ? INT64_MIN : r - s) : (r > INT64_MAX - s ? INT64_MAX : r + s);
        // Equal or reversed bounds mean no range. Otherwise a click also brings an outside value
        // in: with 0..10, minus on 20 gives 19 and then 10.
        if (lo < hi) r = std::clamp(r, _f32_to_i64(lo), _f32_to_i64(hi));
    }
    // A click on plus at the upper bound lands on the same value, so nothing is written or
    // reported.
    if (r == *value) return false;
    *value = r;
    return true;
}

bool stepper_float(UI_Context* ctx, std::string_view label, float* value, float step, float min, float max,
                   const char* format, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/stepper_float] UI Context is required.");
    LMK_ASSERT(value != nullptr, "[ui/stepper_float] Value pointer is required.");
    // A step of zero or less falls back to 0.1, which keeps the buttons working and the drag speed
    // above zero.
    const float s = step > 0 ? step : 0.1f;
    float v = *value;
    bool drag_changed = false;
    const int dir = _stepper_row(ctx, label, &v, &drag_changed, s * 0.1f, min, max, false, format, loc);
    bool changed = false;
    // The drag result is stored first, so a click in the same pass steps from the dragged value
    // and not from the old one.
    if (drag_changed) {
        *value = v;
        changed = true;
    }
    if (dir != 0) {
        float r = *value + float(dir) * s;
        // Applies only when min is below max. From 0.95 with a step of 0.1 and a maximum of 1,
        // plus reaches 1.05 and is cut to 1.
        if (min < max) r = std::clamp(r, min, max);
        // At a bound the clamped result equals the old value, and the click is then not reported
        // as a change.
        if (std::fabs(r - *value) > 1e-6f) {
            *value = r;
            changed = true;
        }
    }
    return changed;
}

}  // namespace ui
