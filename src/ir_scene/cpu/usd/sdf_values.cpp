// Value model: names of the enumerations, half floats, the value type
// registry, dictionary combination and lookup, and the list operations.

#include "ir_scene/cpu/usd/sdf_values.h"

#include <cmath>
#include <cstring>

#include "common/assert.h"

namespace usd {

// ---------------------------------------------------------------------------
// Enumeration names.

const char* enum_name(Sdf_Value_Tag tag) {
    // Index 0 is the "None" entry and the names after it follow the order of
    // LMK_SDF_VALUE_VARIANTS, so a tag's numeric value must equal its position in that list plus
    // one. The array is sized by SDF_VALUE_TAG_COUNT, so a count larger than the list would leave
    // null names at the end.
    static const char* const NAMES[SDF_VALUE_TAG_COUNT] = {
        "None",
#define LMK_X(tag, type, member) #tag,
        LMK_SDF_VALUE_VARIANTS(LMK_X)
#undef LMK_X
    };
    // The tag is widened to an unsigned number before the range test, so one comparison also
    // catches values that are no enumerator, such as a tag read from damaged data; they give "?"
    // instead of a read past the table.
    uint64_t i = uint64_t(tag);
    return i < SDF_VALUE_TAG_COUNT ? NAMES[i] : "?";
}

// IEEE 754 binary16 to binary32.
float half_to_float(Half h) {
    // Moves the sign from bit 15 to bit 31. It is kept apart from the magnitude and merged into
    // each case below, so negative zero, negative infinity and negative subnormals keep their
    // sign.
    uint32_t sign = uint32_t(h.bits & 0x8000u) << 16;
    uint32_t exponent = (h.bits >> 10) & 0x1Fu;
    uint32_t mantissa = h.bits & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A half subnormal is mantissa * 2^-24 with no implicit leading one, but its value is
            // a normal number as a float. The loop shifts left until bit 10, the implicit one, is
            // set, and e ends as the number of shifts minus one. For mantissa 1 there are ten
            // shifts, e is 9 and the exponent field becomes 127 - 15 - 9 = 103, which is 2^-24.
            // The mantissa is nonzero here, so the loop ends.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            // The mask removes the leading one that the loop moved to bit 10, since a normal float
            // stores it implicitly; left in, it would spill into the exponent field.
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
        }
    } else if (exponent == 31) {
        // Infinity and NaN: the float exponent is all ones as well, and the mantissa bits are
        // carried over, so a zero mantissa stays infinity and a NaN stays a NaN.
        bits = sign | 0x7F800000u | mantissa << 13;
    } else {
        // Rebiases the exponent from 15 to 127, hence 112, and widens the mantissa from 10 to 23
        // bits by 13 zero bits. 0x3C00 has exponent 15, which becomes 127 with a zero mantissa:
        // 1.0.
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    }
    float f;
    // Copying the bytes is the defined way to reinterpret the bits; reading them through a float
    // pointer would break the aliasing rules.
    std::memcpy(&f, &bits, 4);
    return f;
}

// ---------------------------------------------------------------------------
// Value type registry.

const Sdf_Value_Type_Info SDF_VALUE_TYPE_REGISTRY[SDF_VALUE_TYPE_COUNT] = {
    {"asset", "asset", Value_Role::None, Crate_Value_Type::Asset_Path, false, 1, 0, 0},
    {"bool", "bool", Value_Role::None, Crate_Value_Type::Bool, false, 1, 0, 0},
    {"double", "double", Value_Role::None, Crate_Value_Type::Double, false, 1, 0, 0},
    {"float", "float", Value_Role::None, Crate_Value_Type::Float, false, 1, 0, 0},
    {"half", "half", Value_Role::None, Crate_Value_Type::Half, false, 1, 0, 0},
    {"int", "int", Value_Role::None, Crate_Value_Type::Int, false, 1, 0, 0},
    {"int64", "int64", Value_Role::None, Crate_Value_Type::Int64, false, 1, 0, 0},
    {"string", "string", Value_Role::None, Crate_Value_Type::String, false, 1, 0, 0},
    {"timecode", "timecode", Value_Role::None, Crate_Value_Type::Time_Code, false, 1, 0, 0},
    {"token", "token", Value_Role::None, Crate_Value_Type::Token, false, 1, 0, 0},
    {"uchar", "uchar", Value_Role::None, Crate_Value_Type::UChar, false, 1, 0, 0},
    {"uint", "uint", Value_Role::None, Crate_Value_Type::UInt, false, 1, 0, 0},
    {"uint64", "uint64", Value_Role::None, Crate_Value_Type::UInt64, false, 1, 0, 0},
    {"double2", "double2", Value_Role::None, Crate_Value_Type::Vec2d, false, 2, 0, 0},
    {"double3", "double3", Value_Role::None, Crate_Value_Type::Vec3d, false, 3, 0, 0},
    {"double4", "double4", Value_Role::None, Crate_Value_Type::Vec4d, false, 4, 0, 0},
    {"float2", "float2", Value_Role::None, Crate_Value_Type::Vec2f, false, 2, 0, 0},
    {"float3", "float3", Value_Role::None, Crate_Value_Type::Vec3f, false, 3, 0, 0},
    {"float4", "float4", Value_Role::None, Crate_Value_Type::Vec4f, false, 4, 0, 0},
    {"half2", "half2", Value_Role::None, Crate_Value_Type::Vec2h, false, 2, 0, 0},
    {"half3", "half3", Value_Role::None, Crate_Value_Type::Vec3h, false, 3, 0, 0},
    {"half4", "half4", Value_Role::None, Crate_Value_Type::Vec4h, false, 4, 0, 0},
    {"int2", "int2", Value_Role::None, Crate_Value_Type::Vec2i, false, 2, 0, 0},
    {"int3", "int3", Value_Role::None, Crate_Value_Type::Vec3i, false, 3, 0, 0},
    {"int4", "int4", Value_Role::None, Crate_Value_Type::Vec4i, false, 4, 0, 0},
    {"matrix2d", "matrix2d", Value_Role::None, Crate_Value_Type::Matrix2d, false, 4, 0, 0},
    {"matrix3d", "matrix3d", Value_Role::None, Crate_Value_Type::Matrix3d, false, 9, 0, 0},
    {"matrix4d", "matrix4d", Value_Role::None, Crate_Value_Type::Matrix4d, false, 16, 0, 0},
    {"quatd", "quatd", Value_Role::None, Crate_Value_Type::Quatd, false, 4, 0, 0},
    {"quatf", "quatf", Value_Role::None, Crate_Value_Type::Quatf, false, 4, 0, 0},
    {"quath", "quath", Value_Role::None, Crate_Value_Type::Quath, false, 4, 0, 0},
    {"opaque", "opaque", Value_Role::None, Crate_Value_Type::Value_Block, false, 0, 0, 0},
    {"asset[]", "asset[]", Value_Role::None, Crate_Value_Type::Asset_Path, true, 1, 0, 0},
    {"bool[]", "bool[]", Value_Role::None, Crate_Value_Type::Bool, true, 1, 0, 0},
    {"double[]", "double[]", Value_Role::None, Crate_Value_Type::Double, true, 1, 0, 0},
    {"float[]", "float[]", Value_Role::None, Crate_Value_Type::Float, true, 1, 0, 0},
    {"half[]", "half[]", Value_Role::None, Crate_Value_Type::Half, true, 1, 0, 0},
    {"int[]", "int[]", Value_Role::None, Crate_Value_Type::Int, true, 1, 0, 0},
    {"int64[]", "int64[]", Value_Role::None, Crate_Value_Type::Int64, true, 1, 0, 0},
    {"uint[]", "uint[]", Value_Role::None, Crate_Value_Type::UInt, true, 1, 0, 0},
    {"uint64[]", "uint64[]", Value_Role::None, Crate_Value_Type::UInt64, true, 1, 0, 0},
    {"string[]", "string[]", Value_Role::None, Crate_Value_Type::String, true, 1, 0, 0},
    {"timecode[]", "timecode[]", Value_Role::None, Crate_Value_Type::Time_Code, true, 1, 0, 0},
    {"token[]", "token[]", Value_Role::None, Crate_Value_Type::Token, true, 1, 0, 0},
    {"uchar[]", "uchar[]", Value_Role::None, Crate_Value_Type::UChar, true, 1, 0, 0},
    {"double2[]", "double2[]", Value_Role::None, Crate_Value_Type::Vec2d, true, 2, 0, 0},
    {"double3[]", "double3[]", Value_Role::None, Crate_Value_Type::Vec3d, true, 3, 0, 0},
    {"double4[]", "double4[]", Value_Role::None, Crate_Value_Type::Vec4d, true, 4, 0, 0},
    {"float2[]", "float2[]", Value_Role::None, Crate_Value_Type::Vec2f, true, 2, 0, 0},
    {"float3[]", "float3[]", Value_Role::None, Crate_Value_Type::Vec3f, true, 3, 0, 0},
    {"float4[]", "float4[]", Value_Role::None, Crate_Value_Type::Vec4f, true, 4, 0, 0},
    {"half2[]", "half2[]", Value_Role::None, Crate_Value_Type::Vec2h, true, 2, 0, 0},
    {"half3[]", "half3[]", Value_Role::None, Crate_Value_Type::Vec3h, true, 3, 0, 0},
    {"half4[]", "half4[]", Value_Role::None, Crate_Value_Type::Vec4h, true, 4, 0, 0},
    {"int2[]", "int2[]", Value_Role::None, Crate_Value_Type::Vec2i, true, 2, 0, 0},
    {"int3[]", "int3[]", Value_Role::None, Crate_Value_Type::Vec3i, true, 3, 0, 0},
    {"int4[]", "int4[]", Value_Role::None, Crate_Value_Type::Vec4i, true, 4, 0, 0},
    {"matrix2d[]", "matrix2d[]", Value_Role::None, Crate_Value_Type::Matrix2d, true, 4, 0, 0},
    {"matrix3d[]", "matrix3d[]", Value_Role::None, Crate_Value_Type::Matrix3d, true, 9, 0, 0},
    {"matrix4d[]", "matrix4d[]", Value_Role::None, Crate_Value_Type::Matrix4d, true, 16, 0, 0},
    {"quatd[]", "quatd[]", Value_Role::None, Crate_Value_Type::Quatd, true, 4, 0, 0},
    {"quatf[]", "quatf[]", Value_Role::None, Crate_Value_Type::Quatf, true, 4, 0, 0},
    {"quath[]", "quath[]", Value_Role::None, Crate_Value_Type::Quath, true, 4, 0, 0},
    {"dictionary", "dictionary", Value_Role::None, Crate_Value_Type::Dictionary, false, 1, 0, 0},
    {"listop<string>", "listop<string>", Value_Role::None, Crate_Value_Type::String_List_Op, false, 1, 0, 0},
    {"listop<token>", "listop<token>", Value_Role::None, Crate_Value_Type::Token_List_Op, false, 1, 0, 0},
    {"listop<int>", "listop<int>", Value_Role::None, Crate_Value_Type::Int_List_Op, false, 1, 0, 0},
    {"listop<int64>", "listop<int64>", Value_Role::None, Crate_Value_Type::Int64_List_Op, false, 1, 0, 0},
    {"listop<uint>", "listop<uint>", Value_Role::None, Crate_Value_Type::UInt_List_Op, false, 1, 0, 0},
    {"listop<uint64>", "listop<uint64>", Value_Role::None, Crate_Value_Type::UInt64_List_Op, false, 1, 0, 0},
    {"color3d", "double3", Value_Role::Color, Crate_Value_Type::Vec3d, false, 3, 1, 0},
    {"color3f", "float3", Value_Role::Color, Crate_Value_Type::Vec3f, false, 3, 1, 0},
    {"color3h", "half3", Value_Role::Color, Crate_Value_Type::Vec3h, false, 3, 1, 0},
    {"color4d", "double4", Value_Role::Color, Crate_Value_Type::Vec4d, false, 4, 1, 0},
    {"color4f", "float4", Value_Role::Color, Crate_Value_Type::Vec4f, false, 4, 1, 0},
    {"color4h", "half4", Value_Role::Color, Crate_Value_Type::Vec4h, false, 4, 1, 0},
    {"normal3d", "double3", Value_Role::Normal, Crate_Value_Type::Vec3d, false, 3, 1, 0},
    {"normal3f", "float3", Value_Role::Normal, Crate_Value_Type::Vec3f, false, 3, 1, 0},
    {"normal3h", "half3", Value_Role::Normal, Crate_Value_Type::Vec3h, false, 3, 1, 0},
    {"point3d", "double3", Value_Role::Point, Crate_Value_Type::Vec3d, false, 3, 1, 0},
    {"point3f", "float3", Value_Role::Point, Crate_Value_Type::Vec3f, false, 3, 1, 0},
    {"point3h", "half3", Value_Role::Point, Crate_Value_Type::Vec3h, false, 3, 1, 0},
    {"vector3d", "double3", Value_Role::Vector, Crate_Value_Type::Vec3d, false, 3, 1, 0},
    {"vector3f", "float3", Value_Role::Vector, Crate_Value_Type::Vec3f, false, 3, 1, 0},
    {"vector3h", "half3", Value_Role::Vector, Crate_Value_Type::Vec3h, false, 3, 1, 0},
    {"frame4d", "matrix4d", Value_Role::Frame, Crate_Value_Type::Matrix4d, false, 16, 1, 0},
    {"texCoord2d", "double2", Value_Role::Tex_Coord, Crate_Value_Type::Vec2d, false, 2, 1, 0},
    {"texCoord2f", "float2", Value_Role::Tex_Coord, Crate_Value_Type::Vec2f, false, 2, 1, 0},
    {"texCoord2h", "half2", Value_Role::Tex_Coord, Crate_Value_Type::Vec2h, false, 2, 1, 0},
    {"texCoord3d", "double3", Value_Role::Tex_Coord, Crate_Value_Type::Vec3d, false, 3, 1, 0},
    {"texCoord3f", "float3", Value_Role::Tex_Coord, Crate_Value_Type::Vec3f, false, 3, 1, 0},
    {"texCoord3h", "half3", Value_Role::Tex_Coord, Crate_Value_Type::Vec3h, false, 3, 1, 0},
    {"group", "opaque", Value_Role::Group, Crate_Value_Type::Value_Block, false, 0, 1, 0},
    {"color3d[]", "double3[]", Value_Role::Color, Crate_Value_Type::Vec3d, true, 3, 1, 0},
    {"color3f[]", "float3[]", Value_Role::Color, Crate_Value_Type::Vec3f, true, 3, 1, 0},
    {"color3h[]", "half3[]", Value_Role::Color, Crate_Value_Type::Vec3h, true, 3, 1, 0},
    {"color4d[]", "double4[]", Value_Role::Color, Crate_Value_Type::Vec4d, true, 4, 1, 0},
    {"color4f[]", "float4[]", Value_Role::Color, Crate_Value_Type::Vec4f, true, 4, 1, 0},
    {"color4h[]", "half4[]", Value_Role::Color, Crate_Value_Type::Vec4h, true, 4, 1, 0},
    {"normal3d[]", "double3[]", Value_Role::Normal, Crate_Value_Type::Vec3d, true, 3, 1, 0},
    {"normal3f[]", "float3[]", Value_Role::Normal, Crate_Value_Type::Vec3f, true, 3, 1, 0},
    {"normal3h[]", "half3[]", Value_Role::Normal, Crate_Value_Type::Vec3h, true, 3, 1, 0},
    {"point3d[]", "double3[]", Value_Role::Point, Crate_Value_Type::Vec3d, true, 3, 1, 0},
    {"point3f[]", "float3[]", Value_Role::Point, Crate_Value_Type::Vec3f, true, 3, 1, 0},
    {"point3h[]", "half3[]", Value_Role::Point, Crate_Value_Type::Vec3h, true, 3, 1, 0},
    {"vector3d[]", "double3[]", Value_Role::Vector, Crate_Value_Type::Vec3d, true, 3, 1, 0},
    {"vector3f[]", "float3[]", Value_Role::Vector, Crate_Value_Type::Vec3f, true, 3, 1, 0},
    {"vector3h[]", "half3[]", Value_Role::Vector, Crate_Value_Type::Vec3h, true, 3, 1, 0},
    {"frame4d[]", "matrix4d[]", Value_Role::Frame, Crate_Value_Type::Matrix4d, true, 16, 1, 0},
    {"texCoord2d[]", "double2[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec2d, true, 2, 1, 0},
    {"texCoord2f[]", "float2[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec2f, true, 2, 1, 0},
    {"texCoord2h[]", "half2[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec2h, true, 2, 1, 0},
    {"texCoord3d[]", "double3[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec3d, true, 3, 1, 0},
    {"texCoord3f[]", "float3[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec3f, true, 3, 1, 0},
    {"texCoord3h[]", "half3[]", Value_Role::Tex_Coord, Crate_Value_Type::Vec3h, true, 3, 1, 0},
    {"double2d", "double2", Value_Role::None, Crate_Value_Type::Vec2d, false, 2, 1, 1},
    {"double3d", "double3", Value_Role::None, Crate_Value_Type::Vec3d, false, 3, 1, 1},
    {"double4d", "double4", Value_Role::None, Crate_Value_Type::Vec4d, false, 4, 1, 1},
    {"double2d[]", "double2[]", Value_Role::None, Crate_Value_Type::Vec2d, true, 2, 1, 1},
    {"double3d[]", "double3[]", Value_Role::None, Crate_Value_Type::Vec3d, true, 3, 1, 1},
    {"double4d[]", "double4[]", Value_Role::None, Crate_Value_Type::Vec4d, true, 4, 1, 1},
    {"pathExpression", "pathExpression", Value_Role::None, Crate_Value_Type::Path_Expression, false, 1, 1, 1},
    {"pathExpression[]", "pathExpression[]", Value_Role::None, Crate_Value_Type::Path_Expression, true, 1, 1, 1},
};

// Linear search by exact, case-sensitive spelling. Array types have rows of their own, so
// "float3[]" is looked up whole and the brackets are not split off. The row is returned by value;
// an unknown name gives a default row and false, so test the flag before using the row.
std::pair<Sdf_Value_Type_Info, bool> sdf_get_value_type_info(std::string_view name) {
    for (const Sdf_Value_Type_Info& row : SDF_VALUE_TYPE_REGISTRY)
        if (row.key == name) return {row, true};
    return {Sdf_Value_Type_Info{}, false};
}

// ---------------------------------------------------------------------------
// Dictionaries.

static bool _is_decoded_dictionary(const Sdf_Value* v) { return v && v->tag == Sdf_Value_Tag::Dictionary; }

// Linear search that returns the first entry with the key, or null. The pointer refers into the
// entry array of `d` and is valid only as long as that array.
static const Dictionary_Entry* _dictionary_find(Dictionary d, Token_Id key) {
    for (const Dictionary_Entry& e : d.entries)
        if (e.key == key) return &e;
    return nullptr;
}

// Merges two dictionaries key by key, the stronger entry winning, except that two decoded
// dictionaries under one key are merged recursively. The result has the weaker entries first, in
// their order and with overrides in place, then the keys only the stronger one has. Stronger {a:1,
// c:3} over weaker {b:2, a:9} gives {b:2, a:1, c:3}. Entries are copied but the values they point
// to are shared with the inputs, so those must live as long as the result. Each key is searched
// linearly, so the cost grows with the product of the sizes.
Dictionary dictionary_combine(Dictionary stronger, Dictionary weaker, std::pmr::memory_resource* allocator) {
    if (stronger.entries.empty() && weaker.entries.empty()) return {};
    if (weaker.entries.empty()) return {slice_clone(stronger.entries.data, stronger.entries.count, allocator)};
    if (stronger.entries.empty()) return {slice_clone(weaker.entries.data, weaker.entries.count, allocator)};

    // Upper bound, reached when no key is shared. Each shared key leaves one slot of the block
    // unused at the end, and the slice returned covers only the first n entries. Both counts are
    // nonzero here because the empty cases returned above.
    uint64_t capacity = stronger.entries.count + weaker.entries.count;
    auto* out = static_cast<Dictionary_Entry*>(
        allocator->allocate(sizeof(Dictionary_Entry) * capacity, alignof(Dictionary_Entry)));
    uint64_t n = 0;
    for (const Dictionary_Entry& w : weaker.entries) {
        const Dictionary_Entry* s = _dictionary_find(stronger, w.key);
        if (!s) {
            out[n++] = w;
        } else if (_is_decoded_dictionary(w.value) && _is_decoded_dictionary(s->value)) {
            // The recursion keeps nested keys that only the weaker side holds; taking the stronger
            // entry whole would lose them. It needs both values decoded: if either value pointer
            // is null or of another type, the stronger entry replaces the weaker one entirely.
            Dictionary merged = dictionary_combine(s->value->dictionary, w.value->dictionary, allocator);
            auto* value = static_cast<Sdf_Value*>(allocator->allocate(sizeof(Sdf_Value), alignof(Sdf_Value)));
            *value = sdf_value_dictionary(merged);
            // The merged dictionary matches neither input's encoded form, so the entry gets a
            // fresh representation holding only the unpacked bit and the type in the bits from 48
            // up. The contents are reachable through `value` alone.
            Dictionary_Entry e;
            e.key = w.key;
            e.value_rep = value_rep_from_bits(VALUE_REP_BIT_UNPACKED | uint64_t(Crate_Value_Type::Dictionary) << 48);
            e.value = value;
            out[n++] = e;
        } else {
            // Copies the stronger entry into the weaker one's position, so an override does not
            // change the order of the keys.
            out[n++] = *s;
        }
    }
    // Shared keys were written by the loop above, so only those absent from the weaker dictionary
    // are added here. Without the test they would appear twice.
    for (const Dictionary_Entry& s : stronger.entries)
        if (!_dictionary_find(weaker, s.key)) out[n++] = s;
    return {Slice<Dictionary_Entry>{out, n}};
}

// Turns the name into its token first, then compares ids instead of text. A name the pool does not
// know cannot be a key, so the search is skipped. An entry that exists but has no decoded value is
// reported like a missing one, so false does not prove that the key is absent.
std::pair<Sdf_Value*, bool> dictionary_get_by_name(Dictionary dictionary, Token_Pool* pool, std::string_view name) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    auto [key, known] = token_find(pool, name);
    if (!known) return {nullptr, false};
    const Dictionary_Entry* e = _dictionary_find(dictionary, key);
    if (!e || !e->value) return {nullptr, false};
    return {e->value, true};
}

// ---------------------------------------------------------------------------
// List operations.
//
// Every operation keeps the order rules of the linear formulation but tests
// membership through a hash set, so combining lists of 10^5 items stays near
// linear. Equality with a tolerance (f64, layer offsets) is kept exact: the
// hash only narrows the candidates, every candidate is compared with the real
// item equality.

bool list_op_item_equal(double a, double b) { return std::fabs(a - b) <= 1e-12; }

// Offset and scale are compared with an absolute tolerance. A NaN in either makes the comparison
// false, so such an offset is not even equal to itself.
static bool _layer_offsets_equal(const Layer_Offset& a, const Layer_Offset& b) {
    return std::fabs(a.offset - b.offset) <= 1e-9 && std::fabs(a.scale - b.scale) <= 1e-9;
}
// Both paths must match exactly and only the layer offset has a tolerance. The hash key for this
// type relies on that split: it is built from the two exact fields alone.
bool list_op_item_equal(const Reference& a, const Reference& b) {
    return a.asset_path == b.asset_path && a.prim_path == b.prim_path && _layer_offsets_equal(a.layer_offset, b.layer_offset);
}
bool list_op_item_equal(const Payload& a, const Payload& b) {
    return a.asset_path == b.asset_path && a.prim_path == b.prim_path && _layer_offsets_equal(a.layer_offset, b.layer_offset);
}

// Mixes all bits of the key, because the set takes its start slot from the low half and its tag
// from the high half. Small consecutive ids would otherwise share a tag of 0. Each step is
// reversible, so distinct keys keep distinct 64-bit hashes. Key 0 hashes to 0, which is harmless
// since a slot also stores the index plus one and so is never 0 when used.
static uint64_t _mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Hash keys of an item: every item equal to it has its primary key among the
// item's candidate keys. Returns the number of candidates (0: the item equals
// nothing, so it is neither looked up nor stored).
static int _item_keys(uint32_t x, uint64_t keys[3]) { return keys[0] = x, 1; }
// Goes through uint32_t so the value is not sign-extended: -1 gives 0xFFFFFFFF. The mapping is one
// to one either way, which is all the key needs.
static int _item_keys(int32_t x, uint64_t keys[3]) { return keys[0] = uint32_t(x), 1; }
static int _item_keys(int64_t x, uint64_t keys[3]) { return keys[0] = uint64_t(x), 1; }
static int _item_keys(uint64_t x, uint64_t keys[3]) { return keys[0] = x, 1; }
static int _item_keys(Value_Rep x, uint64_t keys[3]) { return keys[0] = value_rep_bits(x), 1; }
// The layer offset is left out of the key on purpose: two equal references may differ slightly in
// its bits and would then hash apart. References that differ only in the offset share one probe
// chain and are told apart by list_op_item_equal.
static int _item_keys(const Reference& x, uint64_t keys[3]) { return keys[0] = uint64_t(x.asset_path) << 32 | x.prim_path, 1; }
static int _item_keys(const Payload& x, uint64_t keys[3]) { return keys[0] = uint64_t(x.asset_path) << 32 | x.prim_path, 1; }
// f64 within 1e-12: below 16384 in magnitude the items fall into buckets of
// 4e-11. Two equal items are at most 0.025 buckets apart, plus the rounding of
// the scaled values (at most 0.03 each), so an equal item lies in the item's
// own bucket or, when the item sits within 0.125 of a bucket edge, in the
// neighbour across that edge. From 16384 up, adjacent doubles are more than
// 1e-12 apart, so equal means identical and the bits are the key.
static int _item_keys(double x, uint64_t keys[3]) {
    if (!std::isfinite(x)) return 0;  // NaN and infinities equal nothing under the tolerance rule
    if (std::fabs(x) < 16384.0) {
        // Scaling by 2.5e10 makes each bucket 4e-11 wide. Below 16384 the product stays under
        // 4.1e14, well within 2^53, so the floor is exact and converts to int64 without overflow.
        double y = x * 2.5e10;
        double k = std::floor(y);
        double f = y - k;
        // Clears bit 63, which marks the keys of large values below. Bucket numbers are small in
        // magnitude, so negative ones still differ from positive ones by their other high bits.
        const uint64_t low = ~(uint64_t(1) << 63);
        int n = 0;
        // The item's own bucket is its primary key, the only one it is stored under; the neighbour
        // is used for lookups only. For x = 1.0, y is 25000000000 and f is 0, so bucket
        // 24999999999 is tried too. That finds a stored 1 - 8e-13, whose y is about 0.02 below the
        // edge. The two edge tests exclude each other, so there are at most two keys.
        keys[n++] = uint64_t(int64_t(k)) & low;
        if (f < 0.125) keys[n++] = uint64_t(int64_t(k) - 1) & low;
        if (f > 0.875) keys[n++] = uint64_t(int64_t(k) + 1) & low;
        return n;
    }
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    // Setting bit 63 overwrites the sign, so x and -x share a key here; the item comparison
    // separates them. No equal pair straddles the 16384 limit, because the doubles just below it
    // are already about 1.8e-12 apart.
    keys[0] = bits | uint64_t(1) << 63;
    return 1;
}

namespace {

// Open-addressing set of item indices. A slot holds the upper half of the key's
// hash and the item's index plus one (0 is an empty slot), so a probe that
// misses touches only the 8-byte slots; the items themselves live in the
// caller's array and are compared only on a hash match.
template <typename T>
struct Item_Set {
    // Slots refer to items by index, not by pointer, so the caller's array may be reallocated
    // between calls. Its recorded items must keep their positions and values, and each call must
    // be given the array's current address.
    std::vector<uint64_t> slots;
    uint64_t mask = 0;
    uint64_t count = 0;

    // The capacity is a power of two, so `mask` can replace a modulo, and at least twice the
    // expected count: 100 items get 256 slots, and 0 items get 16. Staying at most half full keeps
    // chains short and leaves an empty slot, which the probe loops need in order to stop.
    explicit Item_Set(uint64_t expected) {
        uint64_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots.assign(cap, 0);
        mask = cap - 1;
    }
    // Linear probing from the low bits of the hash until an equal item or an empty slot is found.
    // Nothing is ever removed from the set, so an empty slot proves that the key's chain has
    // ended. A tag match alone is not trusted: different keys can share a tag, and equal keys can
    // belong to unequal items.
    bool _probe(const T* items, uint64_t key, const T& x) const {
        uint64_t h = _mix64(key);
        uint64_t tag = h >> 32;
        for (uint64_t i = h & mask;; i = (i + 1) & mask) {
            uint64_t s = slots[i];
            if (s == 0) return false;
            if ((s >> 32) == tag && list_op_item_equal(items[(s & 0xFFFFFFFFu) - 1], x)) return true;
        }
    }
    // Tries every candidate key, since an equal item is stored under its own primary key, which
    // may be the neighbouring bucket of x. An item without keys, such as a NaN, is reported as
    // absent.
    bool contains(const T* items, const T& x) const {
        uint64_t keys[3];
        int n = _item_keys(x, keys);
        for (int i = 0; i < n; ++i)
            if (_probe(items, keys[i], x)) return true;
        return false;
    }
    // Bytewise variant of the lookup. Identical bytes give identical keys, so the primary key
    // suffices. It is stricter than item equality: 0.0 and -0.0 are equal to `contains` but
    // different here.
    bool contains_identical(const T* items, const T& x) const {
        uint64_t keys[3];
        if (_item_keys(x, keys) == 0) return false;
        uint64_t h = _mix64(keys[0]);
        uint64_t tag = h >> 32;
        for (uint64_t i = h & mask;; i = (i + 1) & mask) {
            uint64_t s = slots[i];
            if (s == 0) return false;
            if ((s >> 32) == tag && std::memcmp(&items[(s & 0xFFFFFFFFu) - 1], &x, sizeof(T)) == 0) return true;
        }
    }
    // Takes the first free slot of the chain without looking for an equal item, so callers decide
    // whether duplicates are allowed. There must be an empty slot, or the loop would not end;
    // `insert` and `_grow` see to that.
    void _place(uint64_t h, uint64_t index) {
        uint64_t i = h & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = (h >> 32) << 32 | (index + 1);
        ++count;
    }
    // Records `items[index]` (the caller has checked that no equal item is
    // present). Indices stay below 2^32 - 1: list lengths are 32-bit in files.
    void insert(const T* items, uint64_t index) {
        uint64_t keys[3];
        // Items that equal nothing are skipped. The slots of one hash therefore never hold NaN or
        // infinite doubles, and `_grow` can rely on each recorded item having a primary key.
        if (_item_keys(items[index], keys) == 0) return;
        uint64_t h = _mix64(keys[0]);
        // Keeps the table at most half full after this insertion: 16 slots take 8 items and the
        // ninth doubles them. Sets created with the final length of their list do not reach this
        // point.
        if ((count + 1) * 2 > slots.size()) _grow(items);
        _place(h, index);
    }
    // Rebuilds the table at twice the size. A slot keeps only the upper half of its hash, not the
    // low bits that choose the position, so the keys are computed again from the items. `count`
    // starts from zero because `_place` counts each item once more.
    void _grow(const T* items) {
        std::vector<uint64_t> old = std::move(slots);
        slots.assign(old.size() * 2, 0);
        mask = slots.size() - 1;
        count = 0;
        for (uint64_t s : old) {
            if (s == 0) continue;
            uint64_t index = (s & 0xFFFFFFFFu) - 1;
            uint64_t keys[3];
            _item_keys(items[index], keys);
            _place(_mix64(keys[0]), index);
        }
    }
};

static_assert(sizeof(Reference) == 24 && sizeof(Payload) == 24, "references are compared bytewise: no padding");

// Membership in one input list. Every item is recorded, duplicates included:
// equality within a tolerance is not transitive, so an item equal to a dropped
// duplicate need not be equal to the kept one.
template <typename T>
struct Member_Set {
    Slice<T> items;
    Item_Set<T> set;
    // Sized for the whole list, so it does not grow. With f64 items {0, 8e-13}, both are recorded
    // although they are equal; 1.6e-12 is then found through the second, which would be missed if
    // only the first were kept. The set points into the caller's list, which must outlive it and
    // stay unchanged.
    explicit Member_Set(Slice<T> list) : items(list), set(list.count) {
        // An item identical to a recorded one adds nothing (and skipping it
        // keeps long runs of one value from piling into one probe chain).
        for (uint64_t i = 0; i < list.count; ++i)
            if (!set.contains_identical(list.data, list[i])) set.insert(list.data, i);
    }
    bool contains(const T& x) const { return set.contains(items.data, x); }
};

// Duplicate-free list under construction; `expected` bounds its length.
template <typename T>
struct Unique_List {
    std::vector<T> items;
    Item_Set<T> set;
    explicit Unique_List(uint64_t expected) : set(expected) { items.reserve(expected); }
    // Keeps the first of several equal items and the order of arrival. Items are compared with the
    // kept ones only: of {0, 8e-13, 1.6e-12} the second is dropped and the third stays, being too
    // far from 0. NaN and infinite items equal nothing, so each of them is kept.
    void add(const T& x) {
        if (set.contains(items.data(), x)) return;
        items.push_back(x);
        // The item must be in the vector before this call, because `insert` reads it back through
        // its index to compute the key.
        set.insert(items.data(), items.size() - 1);
    }
    // The working vector is ordinary heap memory and goes with this object; the result is a copy
    // of exactly the kept items from the caller's allocator.
    Slice<T> finish(std::pmr::memory_resource* allocator) const {
        return slice_clone(items.data(), items.size(), allocator);
    }
};

// Lets the item type be deduced from the slice at the call sites.
template <typename T>
Member_Set<T> _set_of(Slice<T> items) {
    return Member_Set<T>(items);
}

}  // namespace

template <typename T>
Slice<T> unique_slice_clone(Slice<T> items, std::pmr::memory_resource* allocator) {
    if (items.empty()) return {};
    Unique_List<T> out(items.count);
    for (const T& x : items) out.add(x);
    return out.finish(allocator);
}

// Brings one operation into a form where an item stands in one list: appended wins over prepended,
// and both win over deleted. Deleted {1,2,3}, prepended {2,4}, appended {3,4} becomes deleted {1},
// prepended {2}, appended {3,4}. An explicit operation keeps its explicit items only, and the
// other lists of the result stay empty.
template <typename T>
List_Op<T> list_op_reduce(const List_Op<T>& op, std::pmr::memory_resource* allocator) {
    List_Op<T> r;
    if (op.is_explicit) {
        r.is_explicit = true;
        r.explicit_items = unique_slice_clone(op.explicit_items, allocator);
        return r;
    }
    // Membership is tested against the full input lists, so the order in which the three result
    // lists are built does not matter.
    Member_Set<T> appended = _set_of(op.appended_items);
    Member_Set<T> prepended = _set_of(op.prepended_items);
    Unique_List<T> deleted(op.deleted_items.count);
    for (const T& x : op.deleted_items)
        if (!appended.contains(x) && !prepended.contains(x)) deleted.add(x);
    Unique_List<T> pre(op.prepended_items.count);
    for (const T& x : op.prepended_items)
        if (!appended.contains(x)) pre.add(x);
    r.deleted_items = deleted.finish(allocator);
    r.prepended_items = pre.finish(allocator);
    r.appended_items = unique_slice_clone(op.appended_items, allocator);
    return r;
}

// Folds two operations into one that acts like applying the weaker and then the stronger. Whatever
// the stronger one mentions decides the fate of that item; the weaker one contributes only items
// the stronger leaves alone. The result uses new arrays from the allocator even when just one side
// has content.
template <typename T>
List_Op<T> list_op_combine(const List_Op<T>& stronger, const List_Op<T>& weaker,
                           std::pmr::memory_resource* allocator) {
    const List_Op<T>& s = stronger;
    const List_Op<T>& w = weaker;
    bool s_content = list_op_has_content(s), w_content = list_op_has_content(w);
    if (!s_content && !w_content) return {};
    if (!s_content) return list_op_reduce(w, allocator);
    if (!w_content) return list_op_reduce(s, allocator);

    List_Op<T> r;
    // An explicit stronger list replaces everything below it, so the weaker operation is not
    // consulted at all.
    if (s.is_explicit) {
        r.is_explicit = true;
        r.explicit_items = unique_slice_clone(s.explicit_items, allocator);
        return r;
    }
    Member_Set<T> s_pre = _set_of(s.prepended_items);
    Member_Set<T> s_app = _set_of(s.appended_items);
    Member_Set<T> s_del = _set_of(s.deleted_items);
    // True for items the stronger operation places or removes itself. Weaker occurrences of these
    // are dropped, either because they are deleted or because the stronger one gives them a new
    // position.
    auto touched_by_stronger = [&](const T& x) { return s_del.contains(x) || s_pre.contains(x) || s_app.contains(x); };

    // The weaker list is a complete value, so the edits can be applied to it now and the result is
    // explicit again. Weaker {1,2,3} under a stronger operation that prepends 3, appends 4 and
    // deletes 1 gives {3,2,4}: 3 moves to the front, 1 goes, 2 keeps its place.
    if (w.is_explicit) {
        Unique_List<T> out(s.prepended_items.count + w.explicit_items.count + s.appended_items.count);
        for (const T& x : s.prepended_items)
            if (!s_app.contains(x)) out.add(x);
        for (const T& x : w.explicit_items)
            if (!touched_by_stronger(x)) out.add(x);
        // Appended items need no test: the loops above already left out whatever is appended, so
        // they land at the end. Only repeats within this list are dropped, by `add`.
        for (const T& x : s.appended_items) out.add(x);
        r.is_explicit = true;
        r.explicit_items = out.finish(allocator);
        return r;
    }

    // With no explicit list on either side, edits stay edits. Stronger: delete {5}, prepend {2}.
    // Weaker: delete {2,6}, prepend {5,7}, append {2,8}. Combined: delete {6,5}, prepend {2,7},
    // append {8}.
    Member_Set<T> w_del = _set_of(w.deleted_items);
    Unique_List<T> deleted(w.deleted_items.count + s.deleted_items.count);
    // Deletions are kept because the combined operation may still be applied over a yet weaker
    // list. One that the stronger operation adds back is dropped, as the item has to be present in
    // the end.
    for (const T& x : w.deleted_items)
        if (!s_pre.contains(x) && !s_app.contains(x)) deleted.add(x);
    for (const T& x : s.deleted_items)
        if (!w_del.contains(x) && !s_pre.contains(x) && !s_app.contains(x)) deleted.add(x);

    // The stronger prepended items come first, because applying the stronger operation last puts
    // them in front of what the weaker one prepended.
    Unique_List<T> pre(s.prepended_items.count + w.prepended_items.count);
    for (const T& x : s.prepended_items)
        if (!s_app.contains(x)) pre.add(x);
    for (const T& x : w.prepended_items)
        if (!touched_by_stronger(x)) pre.add(x);

    // The mirror image of the prepended list: weaker items first, so that the stronger ones end up
    // last.
    Unique_List<T> app(w.appended_items.count + s.appended_items.count);
    for (const T& x : w.appended_items)
        if (!touched_by_stronger(x)) app.add(x);
    for (const T& x : s.appended_items) app.add(x);

    r.deleted_items = deleted.finish(allocator);
    r.prepended_items = pre.finish(allocator);
    r.appended_items = app.finish(allocator);
    return r;
}

// The list the operation yields when applied to nothing. Deletions are ignored, as there is
// nothing for them to remove, and an item that is both prepended and appended takes its appended
// place: prepended {1,2} with appended {2,3} gives {1,2,3}.
template <typename T>
Slice<T> list_op_ordered_elements(const List_Op<T>& op, std::pmr::memory_resource* allocator) {
    if (op.is_explicit) return unique_slice_clone(op.explicit_items, allocator);
    Member_Set<T> app = _set_of(op.appended_items);
    Unique_List<T> out(op.prepended_items.count + op.appended_items.count);
    for (const T& x : op.prepended_items)
        if (!app.contains(x)) out.add(x);
    for (const T& x : op.appended_items) out.add(x);
    return out.finish(allocator);
}

// The templates are defined in this source file, so other files can link only against the item
// types instantiated here. A new item type needs a line below plus its own list_op_item_equal and
// _item_keys, and equal items must share a key as described there. It must also be free of
// padding, since Item_Set compares items bytewise.
#define LMK_LIST_OP_INSTANCE(T)                                                                     \
    template Slice<T> unique_slice_clone<T>(Slice<T>, std::pmr::memory_resource*);                 \
    template List_Op<T> list_op_reduce<T>(const List_Op<T>&, std::pmr::memory_resource*);          \
    template List_Op<T> list_op_combine<T>(const List_Op<T>&, const List_Op<T>&,                    \
                                           std::pmr::memory_resource*);                              \
    template Slice<T> list_op_ordered_elements<T>(const List_Op<T>&, std::pmr::memory_resource*);
LMK_LIST_OP_INSTANCE(uint32_t)
LMK_LIST_OP_INSTANCE(int32_t)
LMK_LIST_OP_INSTANCE(int64_t)
LMK_LIST_OP_INSTANCE(uint64_t)
LMK_LIST_OP_INSTANCE(double)
LMK_LIST_OP_INSTANCE(Reference)
LMK_LIST_OP_INSTANCE(Payload)
LMK_LIST_OP_INSTANCE(Value_Rep)
#undef LMK_LIST_OP_INSTANCE

}  // namespace usd
