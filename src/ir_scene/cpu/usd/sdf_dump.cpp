// Layer and value dumps.

#include "ir_scene/cpu/usd/sdf_dump.h"

#include <cinttypes>
#include <cstdio>

#include "common/assert.h"
#include "common/format.h"

namespace usd {

namespace {

// State handed through all the printing helpers. `pool` and `table` may be null, in which case
// names and paths print as empty text. `max_items` limits each list separately, not the dump as a
// whole.
struct Dump_Context {
    std::string& out;
    Token_Pool* pool;
    Sdf_Path_Table* table;
    size_t max_items;
};

// Nine significant digits are enough to read back the same float, so different values stay
// different in the text: 0.1f prints as 0.100000001.
void _f32(Dump_Context& c, float x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(x));
    c.out += buf;
}
// Seventeen significant digits do the same for a double, so 0.1 prints as 0.10000000000000001.
void _f64(Dump_Context& c, double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    c.out += buf;
}
void _item(Dump_Context& c, bool x) { c.out += x ? "true" : "false"; }
// Widened to int so that the byte prints as a number and not as a character.
void _item(Dump_Context& c, uint8_t x) { common::format_append(c.out, "%d", int(x)); }
void _item(Dump_Context& c, int32_t x) { common::format_append(c.out, "%d", x); }
void _item(Dump_Context& c, int64_t x) { common::format_append(c.out, "%v", x); }
void _item(Dump_Context& c, uint64_t x) { common::format_append(c.out, "%v", x); }
void _item(Dump_Context& c, float x) { _f32(c, x); }
void _item(Dump_Context& c, double x) { _f64(c, x); }
// Every half value is exactly representable as a float, so widening loses nothing and the float
// format can be reused.
void _item(Dump_Context& c, Half x) { _f32(c, half_to_float(x)); }
void _token(Dump_Context& c, Token_Id t) {
    c.out += common::quote(c.pool ? token_to_string(c.pool, t) : std::string_view());
}
// The angle brackets are written even when the path cannot be resolved, so a missing pool or table
// shows as <>.
void _path(Dump_Context& c, Path_Id p) {
    c.out += '<';
    if (c.table && c.pool) c.out += sdf_path_to_string(c.table, c.pool, p);
    c.out += '>';
}
// Overload resolution picks the format for the component type, so one template serves integer,
// half, float and double vectors. An int vector holding 1, 2, 3 prints as (1, 2, 3).
template <typename T, int N>
void _item(Dump_Context& c, const Vec<T, N>& v) {
    c.out += '(';
    for (int i = 0; i < N; ++i) {
        if (i) c.out += ", ";
        _item(c, v.v[i]);
    }
    c.out += ')';
}
// Taking the array by reference lets N be deduced from the matrix type. Rows are printed in
// storage order, so a 2 by 2 identity gives ((1, 0), (0, 1)).
template <int N>
void _matrix(Dump_Context& c, const double (&m)[N][N]) {
    c.out += '(';
    for (int r = 0; r < N; ++r) {
        if (r) c.out += ", ";
        c.out += '(';
        for (int k = 0; k < N; ++k) {
            if (k) c.out += ", ";
            _f64(c, m[r][k]);
        }
        c.out += ')';
    }
    c.out += ')';
}
void _item(Dump_Context& c, const Matrix2d& m) { _matrix(c, m.m); }
void _item(Dump_Context& c, const Matrix3d& m) { _matrix(c, m.m); }
void _item(Dump_Context& c, const Matrix4d& m) { _matrix(c, m.m); }
void _item(Dump_Context& c, const Layer_Offset& o) {
    c.out += "(offset ";
    _f64(c, o.offset);
    c.out += ", scale ";
    _f64(c, o.scale);
    c.out += ')';
}
// Shared by `Reference` and `Payload`, which have the same three members used here. The asset path
// goes between @ signs and the prim path follows directly.
template <typename R>
void _reference(Dump_Context& c, const R& r) {
    c.out += '@';
    if (c.pool) c.out += token_to_string(c.pool, r.asset_path);
    c.out += '@';
    _path(c, r.prim_path);
    // Offset 0 with scale 1 changes nothing and is left out. Offset 10 with scale 1 adds " (offset
    // 10, scale 1)".
    if (r.layer_offset.offset != 0.0 || r.layer_offset.scale != 1.0) {
        c.out += ' ';
        _item(c, r.layer_offset);
    }
}
void _item(Dump_Context& c, const Reference& r) { _reference(c, r); }
void _item(Dump_Context& c, const Payload& p) { _reference(c, p); }
void _item(Dump_Context& c, const Relocate& r) {
    _path(c, r.source_path);
    c.out += " -> ";
    _path(c, r.target_path);
}
void _item(Dump_Context& c, const Variant_Selection_Entry& e) {
    _token(c, e.variant_set);
    c.out += " = ";
    _token(c, e.variant_selection);
}
// Prints the raw bits as 16 hex digits without decoding. Dictionary entries, time samples and
// array edits use it where only a rep is at hand.
void _item(Dump_Context& c, Value_Rep r) { common::format_append(c.out, "rep(0x%016x)", value_rep_bits(r)); }

// Prints up to `max_items` elements through `each`, then the full count if some were left out.
// With a limit of 16, a list of 20 ends in ", ... (20 items)]", while one of exactly 16 prints
// whole with no note.
template <typename T, typename F>
void _list(Dump_Context& c, Slice<T> items, F&& each) {
    c.out += '[';
    size_t shown = items.count < c.max_items ? size_t(items.count) : c.max_items;
    for (size_t i = 0; i < shown; ++i) {
        if (i) c.out += ", ";
        each(items[i]);
    }
    if (shown < items.count) common::format_append(c.out, ", ... (%v items)", items.count);
    c.out += ']';
}
template <typename T>
void _array(Dump_Context& c, Slice<T> items) {
    _list(c, items, [&](const T& x) { _item(c, x); });
}

// Declared ahead because `_dictionary` and `_value` call each other for nested dictionaries.
void _value(Dump_Context& c, const Sdf_Value& v);

// Entries print in stored order and are not cut by `max_items`, though arrays inside them are. An
// entry with no decoded value falls back to its raw rep.
void _dictionary(Dump_Context& c, const Dictionary& d) {
    c.out += '{';
    for (uint64_t i = 0; i < d.entries.count; ++i) {
        const Dictionary_Entry& e = d.entries[i];
        if (i) c.out += ", ";
        _token(c, e.key);
        c.out += ": ";
        if (e.value)
            _value(c, *e.value);
        else
            _item(c, e.value_rep);
    }
    c.out += '}';
}

// Prints the parts of a list op by name, so two prepended items and nothing else give
// "listop(prepend [a, b])". `max_items` applies to each part on its own. `each` is passed on as an
// lvalue because several parts use it.
template <typename T, typename F>
void _list_op(Dump_Context& c, const List_Op<T>* op, F&& each) {
    if (!op) {
        c.out += "listop(null)";
        return;
    }
    c.out += "listop(";
    bool first = true;
    // `first` tracks whether a part has already been written, since skipped parts must not leave a
    // stray comma.
    auto part = [&](const char* name, Slice<T> items, bool always) {
        if (!always && items.empty()) return;
        if (!first) c.out += ", ";
        first = false;
        c.out += name;
        c.out += ' ';
        _list(c, items, each);
    };
    // An explicit list is shown even when empty, because explicitly setting an empty list is
    // different from having no list edits at all.
    if (op->is_explicit) part("explicit", op->explicit_items, true);
    part("prepend", op->prepended_items, false);
    part("append", op->appended_items, false);
    part("delete", op->deleted_items, false);
    part("add", op->added_items, false);
    part("reorder", op->ordered_items, false);
    c.out += ')';
}

// Picks the union member or pointer to read from `tag`, so the tag must match what the value
// holds. Nested values in dictionaries and time samples come back through here. Each handled case
// returns; only an unknown tag reaches the last line.
void _value(Dump_Context& c, const Sdf_Value& v) {
    // An overload set cannot be passed as an argument, so these lambdas wrap the helpers for
    // `_list` and `_list_op`. Tokens and paths have their own because their ids must be printed as
    // text, not as numbers.
    auto tok = [&](Token_Id t) { _token(c, t); };
    auto path = [&](Path_Id p) { _path(c, p); };
    auto item = [&](const auto& x) { _item(c, x); };
    switch (v.tag) {
        case Sdf_Value_Tag::None: c.out += "<none>"; return;
        case Sdf_Value_Tag::Value_Block: c.out += "None"; return;
        case Sdf_Value_Tag::Animation_Block: c.out += "AnimationBlock"; return;
        case Sdf_Value_Tag::Bool: _item(c, v.b); return;
        case Sdf_Value_Tag::UChar: _item(c, v.u8); return;
        case Sdf_Value_Tag::Int: _item(c, v.i32); return;
        // There is no `_item` overload for uint32_t, and a call would be ambiguous among the other
        // arithmetic ones. The unsigned array and list op cases below format their elements
        // directly for the same reason.
        case Sdf_Value_Tag::UInt: common::format_append(c.out, "%v", v.u32); return;
        case Sdf_Value_Tag::Int64: _item(c, v.i64); return;
        case Sdf_Value_Tag::UInt64: _item(c, v.u64); return;
        case Sdf_Value_Tag::Half: _item(c, v.f16); return;
        case Sdf_Value_Tag::Float: _item(c, v.f32); return;
        case Sdf_Value_Tag::Double: _item(c, v.f64); return;
        case Sdf_Value_Tag::Time_Code: c.out += "timecode "; _f64(c, v.time_code); return;
        case Sdf_Value_Tag::Token: tok(v.token); return;
        case Sdf_Value_Tag::Asset_Path:
            c.out += '@';
            if (c.pool) c.out += token_to_string(c.pool, v.asset_path.token);
            c.out += '@';
            return;
        case Sdf_Value_Tag::Path_Expression: c.out += "expr "; tok(v.path_expression.token); return;
        case Sdf_Value_Tag::Path: path(v.path); return;
        case Sdf_Value_Tag::Specifier: c.out += enum_name(v.specifier); return;
        case Sdf_Value_Tag::Permission: c.out += enum_name(v.permission); return;
        case Sdf_Value_Tag::Variability: c.out += enum_name(v.variability); return;
        case Sdf_Value_Tag::Vec2f: item(v.vec2f); return;
        case Sdf_Value_Tag::Vec3f: item(v.vec3f); return;
        case Sdf_Value_Tag::Vec4f: item(v.vec4f); return;
        case Sdf_Value_Tag::Vec2d: item(v.vec2d); return;
        case Sdf_Value_Tag::Vec3d: item(v.vec3d); return;
        case Sdf_Value_Tag::Vec4d: item(v.vec4d); return;
        case Sdf_Value_Tag::Vec2i: item(v.vec2i); return;
        case Sdf_Value_Tag::Vec3i: item(v.vec3i); return;
        case Sdf_Value_Tag::Vec4i: item(v.vec4i); return;
        case Sdf_Value_Tag::Vec2h: item(v.vec2h); return;
        case Sdf_Value_Tag::Vec3h: item(v.vec3h); return;
        case Sdf_Value_Tag::Vec4h: item(v.vec4h); return;
        case Sdf_Value_Tag::Quath: item(v.quath); return;
        case Sdf_Value_Tag::Quatf: item(v.quatf); return;
        case Sdf_Value_Tag::Quatd: item(v.quatd); return;
        // Matrices are held by pointer, unlike the vectors above, so each one is checked before it
        // is read.
        case Sdf_Value_Tag::Matrix2d: if (v.matrix2d) item(*v.matrix2d); else c.out += "matrix(null)"; return;
        case Sdf_Value_Tag::Matrix3d: if (v.matrix3d) item(*v.matrix3d); else c.out += "matrix(null)"; return;
        case Sdf_Value_Tag::Matrix4d: if (v.matrix4d) item(*v.matrix4d); else c.out += "matrix(null)"; return;
        case Sdf_Value_Tag::Layer_Offset: item(v.layer_offset); return;
        case Sdf_Value_Tag::Reference: item(v.reference); return;
        case Sdf_Value_Tag::Payload: item(v.payload); return;
        case Sdf_Value_Tag::Dictionary: _dictionary(c, v.dictionary); return;
        case Sdf_Value_Tag::Bool_Array: _array(c, v.bool_array); return;
        case Sdf_Value_Tag::UChar_Array: _array(c, v.u8_array); return;
        case Sdf_Value_Tag::Int_Array: _array(c, v.i32_array); return;
        case Sdf_Value_Tag::UInt_Array:
            _list(c, v.u32_array, [&](uint32_t x) { common::format_append(c.out, "%v", x); });
            return;
        case Sdf_Value_Tag::Int64_Array: _array(c, v.i64_array); return;
        case Sdf_Value_Tag::UInt64_Array: _array(c, v.u64_array); return;
        case Sdf_Value_Tag::Half_Array: _array(c, v.f16_array); return;
        case Sdf_Value_Tag::Float_Array: _array(c, v.f32_array); return;
        case Sdf_Value_Tag::Double_Array: _array(c, v.f64_array); return;
        case Sdf_Value_Tag::Time_Code_Array: _array(c, v.time_code_array); return;
        case Sdf_Value_Tag::Token_Array: _list(c, v.token_array, tok); return;
        case Sdf_Value_Tag::Path_Array: _list(c, v.path_array, path); return;
        case Sdf_Value_Tag::Vec2f_Array: _array(c, v.vec2f_array); return;
        case Sdf_Value_Tag::Vec3f_Array: _array(c, v.vec3f_array); return;
        case Sdf_Value_Tag::Vec4f_Array: _array(c, v.vec4f_array); return;
        case Sdf_Value_Tag::Vec2d_Array: _array(c, v.vec2d_array); return;
        case Sdf_Value_Tag::Vec3d_Array: _array(c, v.vec3d_array); return;
        case Sdf_Value_Tag::Vec4d_Array: _array(c, v.vec4d_array); return;
        case Sdf_Value_Tag::Vec2i_Array: _array(c, v.vec2i_array); return;
        case Sdf_Value_Tag::Vec3i_Array: _array(c, v.vec3i_array); return;
        case Sdf_Value_Tag::Vec4i_Array: _array(c, v.vec4i_array); return;
        case Sdf_Value_Tag::Vec2h_Array: _array(c, v.vec2h_array); return;
        case Sdf_Value_Tag::Vec3h_Array: _array(c, v.vec3h_array); return;
        case Sdf_Value_Tag::Vec4h_Array: _array(c, v.vec4h_array); return;
        case Sdf_Value_Tag::Quath_Array: _array(c, v.quath_array); return;
        case Sdf_Value_Tag::Quatf_Array: _array(c, v.quatf_array); return;
        case Sdf_Value_Tag::Quatd_Array: _array(c, v.quatd_array); return;
        case Sdf_Value_Tag::Matrix2d_Array: _array(c, v.matrix2d_array); return;
        case Sdf_Value_Tag::Matrix3d_Array: _array(c, v.matrix3d_array); return;
        case Sdf_Value_Tag::Matrix4d_Array: _array(c, v.matrix4d_array); return;
        case Sdf_Value_Tag::Layer_Offset_Array: _array(c, v.layer_offset_array); return;
        case Sdf_Value_Tag::Relocate_Array: _array(c, v.relocate_array); return;
        case Sdf_Value_Tag::Variant_Selection_Array: _array(c, v.variant_selection_array); return;
        case Sdf_Value_Tag::Token_List_Op: _list_op(c, v.token_list_op, tok); return;
        case Sdf_Value_Tag::Path_List_Op: _list_op(c, v.path_list_op, path); return;
        case Sdf_Value_Tag::Reference_List_Op: _list_op(c, v.reference_list_op, item); return;
        case Sdf_Value_Tag::Payload_List_Op: _list_op(c, v.payload_list_op, item); return;
        case Sdf_Value_Tag::Int_List_Op: _list_op(c, v.int_list_op, item); return;
        case Sdf_Value_Tag::UInt_List_Op:
            _list_op(c, v.uint_list_op, [&](uint32_t x) { common::format_append(c.out, "%v", x); });
            return;
        case Sdf_Value_Tag::Int64_List_Op: _list_op(c, v.int64_list_op, item); return;
        case Sdf_Value_Tag::UInt64_List_Op: _list_op(c, v.uint64_list_op, item); return;
        case Sdf_Value_Tag::Double_List_Op: _list_op(c, v.double_list_op, item); return;
        case Sdf_Value_Tag::Value_Rep_List_Op: _list_op(c, v.value_rep_list_op, item); return;
        // Samples print as time and value pairs, and `max_items` does not limit their number.
        case Sdf_Value_Tag::Time_Samples: {
            const Time_Samples* ts = v.time_samples;
            if (!ts) {
                c.out += "timeSamples(null)";
                return;
            }
            c.out += "timeSamples{";
            for (uint64_t i = 0; i < ts->times.count; ++i) {
                if (i) c.out += ", ";
                _f64(c, ts->times[i]);
                c.out += ": ";
                // Decoded values are preferred, with the raw rep as the fallback for the same
                // index. Two times with no decoded values but two reps print as two rep(...)
                // entries. A time beyond both arrays prints with nothing after its colon.
                if (i < ts->values.count)
                    _value(c, ts->values[i]);
                else if (i < ts->value_reps.count)
                    _item(c, ts->value_reps[i]);
            }
            c.out += '}';
            return;
        }
        // Only the time and value of each knot are shown, so splines that differ in other knot
        // data can print alike. Knots 0 to 1 and 5 to 2 in version 1 give "spline(v1, 2 knots: 0=1
        // 5=2)".
        case Sdf_Value_Tag::Spline: {
            const Spline* s = v.spline;
            if (!s) {
                c.out += "spline(null)";
                return;
            }
            common::format_append(c.out, "spline(v%d, %d knots:", int(s->version), int(s->knots.count));
            for (const Spline_Knot& k : s->knots) {
                c.out += ' ';
                _f64(c, k.time);
                c.out += '=';
                _f64(c, k.value);
            }
            c.out += ')';
            return;
        }
        // Both parts are shown as raw reps; the edit is neither decoded nor applied.
        case Sdf_Value_Tag::Array_Edit:
            c.out += "arrayEdit(";
            _item(c, v.array_edit.values_rep);
            c.out += ", ";
            _item(c, v.array_edit.indexes_rep);
            c.out += ')';
            return;
        // Listed so that the switch names the enumerator without needing a default, which lets
        // compiler switch warnings point out a tag that has no case. Control goes on to the
        // numeric fallback below.
        case Sdf_Value_Tag::Count_: break;
    }
    common::format_append(c.out, "<tag %v>", uint64_t(v.tag));
}

}  // namespace

// Appends to `out` without clearing it, so several values can be gathered in one string.
void sdf_value_dump(std::string& out, const Sdf_Value& value, Token_Pool* pool, Sdf_Path_Table* table,
                    size_t max_array_items) {
    Dump_Context c{out, pool, table, max_array_items};
    _value(c, value);
}

// Writes a header line, then each spec in table order with its fields indented beneath. Text is
// appended to `out`, and array limits work as in `sdf_value_dump`.
void sdf_layer_dump_text(const Sdf_Layer* layer_in, std::string& out, size_t max_array_items) {
    LMK_ASSERT(layer_in != nullptr, "Sdf_Layer pointer is nil");
    // Decoding takes the layer's value lock; the dump changes nothing else.
    auto* layer = const_cast<Sdf_Layer*>(layer_in);
    // `c.out` refers to the same string as `out`, so writes through either one land in order.
    Dump_Context c{out, layer->token_pool, layer->path_table, max_array_items};
    common::format_append(out, "layer %q format %v specs %v\n", layer->identifier, layer->format,
                          layer->specs.count);
    for (const Sdf_Spec& spec : layer->specs) {
        _path(c, spec.path);
        common::format_append(out, " %v\n", spec.spec_type);
        // Added in 64 bits because two 32-bit numbers could wrap: 4294967295 + 2 would become 1,
        // and the loop would end before it began.
        uint64_t end = uint64_t(spec.fieldset_start) + spec.field_count;
        // The end comes from the field count, so a well-formed spec stops just before its marker:
        // start 0 with 2 fields reads slots 0 and 1. The second bound keeps a range that runs past
        // the table from being read.
        for (uint64_t i = spec.fieldset_start; i < end && i < layer->fieldsets.count; ++i) {
            uint32_t index = layer->fieldsets[i];
            // An early end marker or an index outside `fields` ends this spec's listing, and the
            // dump goes on with the next spec.
            if (index == SDF_FIELDSET_END || index >= layer->fields.count) break;
            const Sdf_Field& field = layer->fields[index];
            out += "    ";
            // Field names are written bare, unlike token values, which `_token` quotes.
            out += layer->token_pool ? token_to_string(layer->token_pool, field.name) : std::string_view();
            out += " = ";
            // A rep that cannot be decoded does not stop the dump; its type is printed in place of
            // the value and the next field follows.
            auto [value, ok] = sdf_layer_unpack_value_rep(layer, field.rep);
            if (ok)
                _value(c, value);
            else
                common::format_append(out, "<undecoded %v>", value_rep_type(field.rep));
            out += '\n';
        }
    }
}

// Exhaustive verbosity lifts the limit, since no list can be longer than SIZE_MAX. Other levels
// show at most 16 items per list.
void sdf_layer_dump(const Sdf_Layer* layer, std::string& out, logging::Verbosity verbosity) {
    sdf_layer_dump_text(layer, out, verbosity == logging::Verbosity::Exhaustive ? SIZE_MAX : 16);
}

}  // namespace usd
