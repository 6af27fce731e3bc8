// Typed attribute readers, inherited visibility and purpose, and the gprim
// type test. Extraction of meshes is in schema_geom_mesh.cpp, the procedural
// shapes in schema_geom_shapes.cpp.

#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "common/format.h"

namespace usd {

// Matching is exact, so the empty text that _geom_resolve_property_interpolation gives for missing
// metadata falls through to Unknown, just as a misspelt word does. A caller can tell neither of
// the two from the other by this result.
Primvar_Interpolation primvar_interpolation_from_text(std::string_view text) {
    if (text == "constant") return Primvar_Interpolation::Constant;
    if (text == "uniform") return Primvar_Interpolation::Uniform;
    if (text == "vertex" || text == "varying") return Primvar_Interpolation::Vertex;
    if (text == "faceVarying") return Primvar_Interpolation::Face_Varying;
    return Primvar_Interpolation::Unknown;
}

// ---------------------------------------------------------------------------
// Readers.

// The composed value of `name` on `prim`, or false when the name was never
// interned, nothing resolves, or the answer is a value block.
static bool _geom_resolve_value(Usd_Stage* stage, Path_Id prim, std::string_view name, bool interpolate,
                                double time, std::pmr::memory_resource* allocator, Sdf_Value* out) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    auto [token, known] = token_find(stage->token_pool, name);
    if (!known) return false;
    Usd_Resolved_Value r =
        usd_resolve_attribute_with_layer_by_id(stage, prim, token, time, interpolate, nullptr, allocator);
    // A value block counts as not found even when the resolve itself reports ok, so both
    // conditions are tested. `*out` stays unwritten on every failure; the readers look at their
    // Sdf_Value only after a true result.
    if (!r.ok || r.source == Usd_Value_Source::Blocked) return false;
    *out = r.value;
    return true;
}

// A new array of `source.count` elements from `allocator`, each converted by `convert`.
template <typename Dst, typename Src, typename Convert>
static Slice<Dst> _convert_array(Slice<Src> source, std::pmr::memory_resource* allocator, Convert convert) {
    // An empty source becomes an empty slice without touching the allocator.
    if (source.count == 0) return {};
    // The new array is not freed here; its lifetime is that of whatever `allocator` hands out. The
    // storage starts uninitialised, and the loop below fills every element before the slice is
    // returned.
    Dst* out = static_cast<Dst*>(allocator->allocate(sizeof(Dst) * source.count, alignof(Dst)));
    for (uint64_t i = 0; i < source.count; ++i) out[i] = convert(source.data[i]);
    return {out, source.count};
}

// Integer narrowing that saturates: a value beyond the target's range stays
// beyond every bound check instead of wrapping onto a valid index or count.
template <typename Dst, typename Src>
static Dst _saturate_int(Src value) {
    // std::cmp_less compares the mathematical values whatever the signedness. With a plain `<` and
    // a uint32_t source, the int32_t minimum would convert to 2147483648, and a harmless 5 would
    // count as below it.
    if (std::cmp_less(value, std::numeric_limits<Dst>::min())) return std::numeric_limits<Dst>::min();
    // For an int32_t target, the uint32_t value 4294967295 gives 2147483647, where a bare cast
    // would give -1. An int64_t of -5000000000 is caught by the test above and gives -2147483648.
    if (std::cmp_greater(value, std::numeric_limits<Dst>::max())) return std::numeric_limits<Dst>::max();
    return Dst(value);
}

// Asks for interpolation between time samples, unlike the bool, token and integer readers, whose
// values have no meaningful midpoint. Which value types count as a scalar is decided by
// usd_scalar_to_f32, whose own success flag is passed on.
std::pair<float, bool> _geom_resolve_f32(Usd_Stage* stage, Path_Id prim, std::string_view name, common::Src_Loc,
                                         double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, true, time, stage->allocator, &v)) return {0.0f, false};
    return usd_scalar_to_f32(v);
}

// The first member is the value, the second tells whether one was found. On failure both are
// false, so a caller that reads only `.first`, as the collection test in schema_binding.cpp does
// for "includeRoot", treats a missing attribute as false.
std::pair<bool, bool> _geom_resolve_bool(Usd_Stage* stage, Path_Id prim, std::string_view name, common::Src_Loc,
                                         double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, false, time, stage->allocator, &v)) return {false, false};
    switch (v.tag) {
        case Sdf_Value_Tag::Bool: return {v.b, true};
        // Integer forms count as flags: 2 gives {true, true}, while 0 gives {false, true}, which
        // is still a found value.
        case Sdf_Value_Tag::UChar: return {v.u8 != 0, true};
        case Sdf_Value_Tag::Int: return {v.i32 != 0, true};
        default: return {false, false};
    }
}

// Only a Token value is accepted; any other type reads as not found. No copy of the text is made
// here, so the view is good only as long as the storage that token_to_string refers to.
std::pair<std::string_view, bool> _geom_resolve_token_string(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                                             common::Src_Loc, double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, false, time, stage->allocator, &v)) return {{}, false};
    if (v.tag != Sdf_Value_Tag::Token) return {{}, false};
    return {token_to_string(stage->token_pool, v.token), true};
}

// Resolved without interpolation, because a number halfway between two indices, such as 5 between
// 2 and 8, would name an unrelated element.
Slice<int32_t> _geom_resolve_i32_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator, common::Src_Loc, double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, false, time, allocator, &v)) return {};
    switch (v.tag) {
        // The result has mixed ownership: this case returns the resolved array itself, the
        // converting cases a fresh one. The slice does not say which it is, so callers should
        // neither write through it nor free it.
        case Sdf_Value_Tag::Int_Array: return v.i32_array;
        case Sdf_Value_Tag::UInt_Array:
            return _convert_array<int32_t>(v.u32_array, allocator, [](uint32_t x) { return _saturate_int<int32_t>(x); });
        case Sdf_Value_Tag::Int64_Array:
            return _convert_array<int32_t>(v.i64_array, allocator, [](int64_t x) { return _saturate_int<int32_t>(x); });
        default: return {};
    }
}

Slice<int64_t> _geom_resolve_i64_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator, common::Src_Loc) {
    Sdf_Value v;
    // USD_TIME_DEFAULT is a NaN and compares unequal even to itself, so code that has to recognise
    // it needs std::isnan, not `==`. This reader has no time parameter and always asks for the
    // default value.
    if (!_geom_resolve_value(stage, prim, name, false, USD_TIME_DEFAULT, allocator, &v)) return {};
    switch (v.tag) {
        case Sdf_Value_Tag::Int64_Array: return v.i64_array;
        case Sdf_Value_Tag::Int_Array:
            return _convert_array<int64_t>(v.i32_array, allocator, [](int32_t x) { return int64_t(x); });
        case Sdf_Value_Tag::UInt64_Array:
            // Values above 9223372036854775807 have no int64_t form and are held at that maximum
            // instead of turning negative. The int32_t case above widens without loss and needs no
            // clamp.
            return _convert_array<int64_t>(v.u64_array, allocator, [](uint64_t x) { return _saturate_int<int64_t>(x); });
        default: return {};
    }
}

// Reads the default value only. Double elements are narrowed to float and lose the precision
// beyond it.
Slice<float> _geom_resolve_f32_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                     std::pmr::memory_resource* allocator, common::Src_Loc) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, true, USD_TIME_DEFAULT, allocator, &v)) return {};
    switch (v.tag) {
        case Sdf_Value_Tag::Float_Array: return v.f32_array;
        case Sdf_Value_Tag::Half_Array:
            return _convert_array<float>(v.f16_array, allocator, [](Half x) { return half_to_float(x); });
        case Sdf_Value_Tag::Double_Array:
            return _convert_array<float>(v.f64_array, allocator, [](double x) { return float(x); });
        default: return {};
    }
}

// Serves as the element converter for _convert_array in the Vec3f and Vec2f readers. The branch is
// chosen at compile time, so Half components go through half_to_float and never through a float()
// cast.
template <int N, typename T>
static Vec<float, N> _vec_to_f32(const Vec<T, N>& x) {
    Vec<float, N> out;
    for (int i = 0; i < N; ++i) {
        if constexpr (std::is_same_v<T, Half>)
            out.v[i] = half_to_float(x.v[i]);
        else
            out.v[i] = float(x.v[i]);
    }
    return out;
}

// The three accepted tags are repeated in _geom_vec3f_array_problem; a form added here has to be
// added there too, or a readable array would be reported as having the wrong type.
Slice<Vec3f> _geom_resolve_vec3f_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator, common::Src_Loc, double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, true, time, allocator, &v)) return {};
    switch (v.tag) {
        case Sdf_Value_Tag::Vec3f_Array: return v.vec3f_array;
        case Sdf_Value_Tag::Vec3d_Array: return _convert_array<Vec3f>(v.vec3d_array, allocator, _vec_to_f32<3, double>);
        case Sdf_Value_Tag::Vec3h_Array: return _convert_array<Vec3f>(v.vec3h_array, allocator, _vec_to_f32<3, Half>);
        default: return {};
    }
}

// Explains in words why _geom_resolve_vec3f_array gives an empty slice for the same arguments. An
// empty string means that there is no problem and the reader returns elements.
std::string _geom_vec3f_array_problem(Usd_Stage* stage, Path_Id prim, std::string_view name, double time,
                                      std::pmr::memory_resource* allocator) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, true, time, allocator, &v)) {
        // _geom_resolve_value answers false for several different causes, so the property itself
        // is looked up again: if it exists in the composed stage, its value was unusable; if not,
        // nothing was authored.
        auto [token, known] = token_find(stage->token_pool, name);
        auto [property, interned] =
            known ? sdf_path_find_property(stage->path_table, prim, token) : std::pair<Path_Id, bool>{0, false};
        const bool authored = interned && usd_stage_get_property_by_id(stage, property).second;
        return authored ? "their value is blocked, or damaged and left out" : "none are authored";
    }
    switch (v.tag) {
        case Sdf_Value_Tag::Vec3f_Array:
        case Sdf_Value_Tag::Vec3d_Array:
        case Sdf_Value_Tag::Vec3h_Array:
            // Runs the real reader, so this verdict agrees with what a caller of it gets. For
            // double and half arrays that makes a second converted array from `allocator` merely
            // to test for emptiness.
            return _geom_resolve_vec3f_array(stage, prim, name, allocator, common::Src_Loc::current(), time).empty()
                       ? "the array is empty"
                       : "";
        default:
            return common::format("they are a value of type %s, not an array of 3-vectors", enum_name(v.tag));
    }
}

// Works like the Vec3f reader, with two components. An array of 3-vectors is not cut down to two;
// it reads as empty.
Slice<Vec2f> _geom_resolve_vec2f_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator, common::Src_Loc, double time) {
    Sdf_Value v;
    if (!_geom_resolve_value(stage, prim, name, true, time, allocator, &v)) return {};
    switch (v.tag) {
        case Sdf_Value_Tag::Vec2f_Array: return v.vec2f_array;
        case Sdf_Value_Tag::Vec2d_Array: return _convert_array<Vec2f>(v.vec2d_array, allocator, _vec_to_f32<2, double>);
        case Sdf_Value_Tag::Vec2h_Array: return _convert_array<Vec2f>(v.vec2h_array, allocator, _vec_to_f32<2, Half>);
        default: return {};
    }
}

std::string_view _geom_resolve_property_interpolation(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                                      common::Src_Loc) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    auto [token, known] = token_find(stage->token_pool, name);
    if (!known) return {};
    // A property path that was never interned has no spec in any layer.
    auto [property, found] = sdf_path_find_property(stage->path_table, prim, token);
    if (!found) return {};
    auto [value, ok] = usd_resolve_property_metadata_by_id(stage, property, token_id(Well_Known_Token::Interpolation),
                                                           stage->allocator);
    // The tag is checked before `value.token` is read, since that member is meaningful only for a
    // Token value.
    if (!ok || value.tag != Sdf_Value_Tag::Token) return {};
    return token_to_string(stage->token_pool, value.token);
}

// Reads "primvars:displayColor" and nothing else, despite the general name. The indices are the
// return value; colours and interpolation go through the two pointers, which must not be null. An
// empty result may mean no colours or colours without indices, and `out_values` tells the two
// apart.
Slice<int32_t> _geom_resolve_vec3f_primvar(Usd_Stage* stage, Path_Id prim, double time, common::Src_Loc loc,
                                           Slice<Vec3f>* out_values, std::string_view* out_interpolation) {
    constexpr std::string_view name = "primvars:displayColor";
    constexpr std::string_view indices_name = "primvars:displayColor:indices";
    *out_values = _geom_resolve_vec3f_array(stage, prim, name, stage->allocator, loc, time);
    *out_interpolation = {};
    // Without colours, the interpolation and indices have nothing to describe and are not looked
    // up. Both outputs have been assigned by now, so the caller never sees stale contents.
    if (out_values->empty()) return {};
    *out_interpolation = _geom_resolve_property_interpolation(stage, prim, name, loc);
    return _geom_resolve_i32_array(stage, prim, indices_name, stage->allocator, loc, time);
}

// ---------------------------------------------------------------------------
// Visibility, purpose, gprim types.

// The text of a uniform token attribute at the default time, or empty.
static std::string_view _geom_token_at_default(Usd_Stage* stage, Path_Id prim, Token_Id name) {
    Usd_Resolved_Value r =
        usd_resolve_attribute_with_layer_by_id(stage, prim, name, USD_TIME_DEFAULT, false, nullptr, stage->allocator);
    // Missing, blocked and non-token values all become empty text, which matches none of the words
    // the two walks below compare with, so they simply move on to the parent.
    if (!r.ok || r.source == Usd_Value_Source::Blocked || r.value.tag != Sdf_Value_Tag::Token) return {};
    return token_to_string(stage->token_pool, r.value.token);
}

// A single "invisible" on the way up decides, and no other text can undo it: with /A invisible,
// /A/B is hidden whatever B itself says.
bool usd_compute_visibility(Usd_Stage* stage, Path_Id prim) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    const Token_Id visibility = token_id(Well_Known_Token::Visibility);
    // Stops before the absolute root, which is never asked. A `prim` at or below
    // PATH_ABSOLUTE_ROOT skips the loop and counts as visible.
    for (Path_Id p = prim; p > PATH_ABSOLUTE_ROOT; p = sdf_path_get_node(stage->path_table, p).parent) {
        if (_geom_token_at_default(stage, p, visibility) == "invisible") return false;
    }
    return true;
}

// Walks upwards and stops at the first recognised word. With "render" on /A, nothing on /A/B and
// "proxy" on /A/B/C, B gets Render from A while C keeps Proxy.
Usd_Purpose usd_compute_purpose(Usd_Stage* stage, Path_Id prim) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    const Token_Id purpose = token_id(Well_Known_Token::Purpose);
    for (Path_Id p = prim; p > PATH_ABSOLUTE_ROOT; p = sdf_path_get_node(stage->path_table, p).parent) {
        std::string_view text = _geom_token_at_default(stage, p, purpose);
        // An authored purpose decides, "default" as much as the others; only a
        // prim without one inherits its parent's.
        if (text == "default") return Usd_Purpose::Default;
        if (text == "render") return Usd_Purpose::Render;
        if (text == "proxy") return Usd_Purpose::Proxy;
        if (text == "guide") return Usd_Purpose::Guide;
    }
    return Usd_Purpose::Default;
}

// Compares whole names, with no prefix or version matching, so "Cylinder_1" and "Capsule_1" need
// entries of their own beside the plain names.
bool usd_is_gprim_type(std::string_view type_name) {
    static constexpr std::string_view GPRIM_TYPES[] = {"Mesh",    "Cube",      "Sphere",    "Cylinder", "Cylinder_1",
                                                       "Cone",    "Capsule",   "Capsule_1", "Plane"};
    for (std::string_view t : GPRIM_TYPES)
        if (t == type_name) return true;
    return false;
}

}  // namespace usd
