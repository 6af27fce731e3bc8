#pragma once
// Value model of scene description: the 64-bit value reference a layer stores
// per field (`Value_Rep`), the decoded value (`Sdf_Value`, one tagged union for
// every kind of value), the crate type numbering, the small records of spec
// metadata, the value type registry that maps text-format type names to
// storage types, dictionaries, and list operations.
//
// Text inside values is always a token id, never a string. Arrays and records
// point into their layer's arena (or its file bytes); nothing inside a value is
// freed on its own, so a value lives exactly as long as its layer.

#include <bit>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd {

// ---------------------------------------------------------------------------
// Slices: pointer and element count, trivially copyable so that they can sit
// inside the value union.
template <typename T>
struct Slice {
    T* data = nullptr;
    uint64_t count = 0;

    T* begin() const { return data; }
    T* end() const { return data + count; }
    uint64_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](uint64_t i) const { return data[i]; }
};

// Copies `count` items into a new array from `allocator`; empty input gives an
// empty slice without allocating.
template <typename T>
Slice<T> slice_clone(const T* items, uint64_t count, std::pmr::memory_resource* allocator) {
    if (count == 0) return {};
    T* out = static_cast<T*>(allocator->allocate(sizeof(T) * count, alignof(T)));
    for (uint64_t i = 0; i < count; ++i) out[i] = items[i];
    return {out, count};
}

// ---------------------------------------------------------------------------
// Crate value types. The numbers are those of the binary crate format.
#define LMK_CRATE_VALUE_TYPE_MEMBERS(X) \
    X(Invalid, 0)                       \
    X(Bool, 1)                          \
    X(UChar, 2)                         \
    X(Int, 3)                           \
    X(UInt, 4)                          \
    X(Int64, 5)                         \
    X(UInt64, 6)                        \
    X(Half, 7)                          \
    X(Float, 8)                         \
    X(Double, 9)                        \
    X(String, 10)                       \
    X(Token, 11)                        \
    X(Asset_Path, 12)                   \
    X(Matrix2d, 13)                     \
    X(Matrix3d, 14)                     \
    X(Matrix4d, 15)                     \
    X(Quatd, 16)                        \
    X(Quatf, 17)                        \
    X(Quath, 18)                        \
    X(Vec2d, 19)                        \
    X(Vec2f, 20)                        \
    X(Vec2h, 21)                        \
    X(Vec2i, 22)                        \
    X(Vec3d, 23)                        \
    X(Vec3f, 24)                        \
    X(Vec3h, 25)                        \
    X(Vec3i, 26)                        \
    X(Vec4d, 27)                        \
    X(Vec4f, 28)                        \
    X(Vec4h, 29)                        \
    X(Vec4i, 30)                        \
    X(Dictionary, 31)                   \
    X(Token_List_Op, 32)                \
    X(String_List_Op, 33)               \
    X(Path_List_Op, 34)                 \
    X(Reference_List_Op, 35)            \
    X(Int_List_Op, 36)                  \
    X(Int64_List_Op, 37)                \
    X(UInt_List_Op, 38)                 \
    X(UInt64_List_Op, 39)               \
    X(Path_Vector, 40)                  \
    X(Token_Vector, 41)                 \
    X(Specifier, 42)                    \
    X(Permission, 43)                   \
    X(Variability, 44)                  \
    X(Variant_Selection_Map, 45)        \
    X(Time_Samples, 46)                 \
    X(Payload, 47)                      \
    X(Double_Vector, 48)                \
    X(Layer_Offset_Vector, 49)          \
    X(String_Vector, 50)                \
    X(Value_Block, 51)                  \
    X(Value, 52)                        \
    X(Unregistered_Value, 53)           \
    X(Unregistered_Value_List_Op, 54)   \
    X(Payload_List_Op, 55)              \
    X(Time_Code, 56)                    \
    X(Path_Expression, 57)              \
    X(Relocates, 58)                    \
    X(Spline, 59)                       \
    X(Animation_Block, 60)
LMK_ENUM(Crate_Value_Type, uint8_t, LMK_CRATE_VALUE_TYPE_MEMBERS, "?")
inline constexpr uint32_t CRATE_VALUE_TYPE_COUNT = 61;

// ---------------------------------------------------------------------------
// Value reference, exactly as the crate format stores it:
//   bits 0-47 payload, 48-55 type, 56-58 reserved, 59 unpacked,
//   60 array edit, 61 compressed, 62 inlined, 63 array.
// The all-zero rep means "no value".
struct Value_Rep {
    uint64_t payload : 48;
    uint64_t type_id : 8;
    uint64_t _reserved : 3;
    uint64_t is_unpacked : 1;
    uint64_t is_array_edit : 1;
    uint64_t is_compressed : 1;
    uint64_t is_inlined : 1;
    uint64_t is_array : 1;

    bool operator==(const Value_Rep&) const = default;
};
static_assert(sizeof(Value_Rep) == 8, "Value_Rep must be 64 bits");

inline constexpr uint64_t VALUE_REP_PAYLOAD_MASK = (uint64_t(1) << 48) - 1;
inline constexpr uint64_t VALUE_REP_BIT_UNPACKED = uint64_t(1) << 59;
inline constexpr uint64_t VALUE_REP_BIT_ARRAY_EDIT = uint64_t(1) << 60;
inline constexpr uint64_t VALUE_REP_BIT_COMPRESSED = uint64_t(1) << 61;
inline constexpr uint64_t VALUE_REP_BIT_INLINED = uint64_t(1) << 62;
inline constexpr uint64_t VALUE_REP_BIT_ARRAY = uint64_t(1) << 63;

inline uint64_t value_rep_bits(Value_Rep rep) { return std::bit_cast<uint64_t>(rep); }
inline Value_Rep value_rep_from_bits(uint64_t bits) { return std::bit_cast<Value_Rep>(bits); }
inline Crate_Value_Type value_rep_type(Value_Rep rep) { return static_cast<Crate_Value_Type>(rep.type_id); }

// ---------------------------------------------------------------------------
// Scalar records and enumerations.
using Time_Code = double;

struct Half {
    uint16_t bits = 0;
    bool operator==(const Half&) const = default;
};
float half_to_float(Half h);

struct Asset_Path {
    Token_Id token = 0;  // the asset path text
    bool operator==(const Asset_Path&) const = default;
};
struct Path_Expression {
    Token_Id token = 0;  // the expression text
    bool operator==(const Path_Expression&) const = default;
};

template <typename T, int N>
struct Vec {
    T v[N];
    bool operator==(const Vec&) const = default;
};
using Vec2f = Vec<float, 2>;
using Vec3f = Vec<float, 3>;
using Vec4f = Vec<float, 4>;
using Vec2d = Vec<double, 2>;
using Vec3d = Vec<double, 3>;
using Vec4d = Vec<double, 4>;
using Vec2i = Vec<int32_t, 2>;
using Vec3i = Vec<int32_t, 3>;
using Vec4i = Vec<int32_t, 4>;
using Vec2h = Vec<Half, 2>;
using Vec3h = Vec<Half, 3>;
using Vec4h = Vec<Half, 4>;

// Quaternions: i, j, k, then the real part.
using Quath = Vec<Half, 4>;
using Quatf = Vec<float, 4>;
using Quatd = Vec<double, 4>;

// Row-major matrices of f64.
struct Matrix2d {
    double m[2][2];
};
struct Matrix3d {
    double m[3][3];
};
struct Matrix4d {
    double m[4][4];
};

struct Layer_Offset {
    double offset = 0.0;
    double scale = 1.0;
};

struct Reference {
    Token_Id asset_path = 0;
    Path_Id prim_path = 0;
    Layer_Offset layer_offset;
};
struct Payload {
    Token_Id asset_path = 0;
    Path_Id prim_path = 0;
    Layer_Offset layer_offset;
};
struct Relocate {
    Path_Id source_path = 0;
    Path_Id target_path = 0;
};
struct Variant_Selection_Entry {
    Token_Id variant_set = 0;
    Token_Id variant_selection = 0;
};
struct Array_Edit {
    Value_Rep values_rep;
    Value_Rep indexes_rep;
};
// Presence is the opinion: a blocked value, a blocked animation.
struct Value_Block {};
struct Animation_Block {};

#define LMK_SPEC_TYPE_MEMBERS(X) \
    X(Unknown, 0)                \
    X(Attribute, 1)              \
    X(Connection, 2)             \
    X(Expression, 3)             \
    X(Mapper, 4)                 \
    X(Mapper_Arg, 5)             \
    X(Prim, 6)                   \
    X(Pseudo_Root, 7)            \
    X(Relationship, 8)           \
    X(Relationship_Target, 9)    \
    X(Variant, 10)               \
    X(Variant_Set, 11)           \
    X(Invalid, 12)
LMK_ENUM(Spec_Type, uint8_t, LMK_SPEC_TYPE_MEMBERS, "?")
#define LMK_SPECIFIER_MEMBERS(X) \
    X(Def, 0)                    \
    X(Over, 1)                   \
    X(Class, 2)
LMK_ENUM(Specifier, uint8_t, LMK_SPECIFIER_MEMBERS, "?")
#define LMK_PERMISSION_MEMBERS(X) \
    X(Public, 0)                  \
    X(Private, 1)
LMK_ENUM(Permission, uint8_t, LMK_PERMISSION_MEMBERS, "?")
#define LMK_VARIABILITY_MEMBERS(X) \
    X(Varying, 0)                  \
    X(Uniform, 1)
LMK_ENUM(Variability, uint8_t, LMK_VARIABILITY_MEMBERS, "?")

// ---------------------------------------------------------------------------
// Records referenced by pointer from values.
struct Sdf_Value;

struct Dictionary_Entry {
    Token_Id key = 0;
    Value_Rep value_rep{};
    Sdf_Value* value = nullptr;  // null when the value was not decoded
};
// Entries in the order they were read or combined.
struct Dictionary {
    Slice<Dictionary_Entry> entries;
};

template <typename T>
struct List_Op;

struct Time_Samples;
struct Spline;

// ---------------------------------------------------------------------------
// Decoded value. The tag (stored after the payload) selects the variant; tag 0
// is "no value" and is the state of a zeroed value. Tag numbers are compared by
// the readers and by dictionary combination, so they must not change.
//
// X(tag name, member type, member name)
#define LMK_SDF_VALUE_VARIANTS(X)                               \
    X(Value_Block, Value_Block, value_block)                    \
    X(Animation_Block, Animation_Block, animation_block)        \
    X(Bool, bool, b)                                            \
    X(UChar, uint8_t, u8)                                       \
    X(Int, int32_t, i32)                                        \
    X(UInt, uint32_t, u32)                                      \
    X(Int64, int64_t, i64)                                      \
    X(UInt64, uint64_t, u64)                                    \
    X(Half, Half, f16)                                          \
    X(Float, float, f32)                                        \
    X(Double, double, f64)                                      \
    X(Time_Code, Time_Code, time_code)                          \
    X(Token, Token_Id, token)                                   \
    X(Asset_Path, Asset_Path, asset_path)                       \
    X(Path_Expression, Path_Expression, path_expression)        \
    X(Path, Path_Id, path)                                      \
    X(Specifier, Specifier, specifier)                          \
    X(Permission, Permission, permission)                       \
    X(Variability, Variability, variability)                    \
    X(Vec2f, Vec2f, vec2f)                                      \
    X(Vec3f, Vec3f, vec3f)                                      \
    X(Vec4f, Vec4f, vec4f)                                      \
    X(Vec2d, Vec2d, vec2d)                                      \
    X(Vec3d, Vec3d, vec3d)                                      \
    X(Vec4d, Vec4d, vec4d)                                      \
    X(Vec2i, Vec2i, vec2i)                                      \
    X(Vec3i, Vec3i, vec3i)                                      \
    X(Vec4i, Vec4i, vec4i)                                      \
    X(Vec2h, Vec2h, vec2h)                                      \
    X(Vec3h, Vec3h, vec3h)                                      \
    X(Vec4h, Vec4h, vec4h)                                      \
    X(Quath, Quath, quath)                                      \
    X(Quatf, Quatf, quatf)                                      \
    X(Quatd, Quatd, quatd)                                      \
    X(Matrix2d, Matrix2d*, matrix2d)                            \
    X(Matrix3d, Matrix3d*, matrix3d)                            \
    X(Matrix4d, Matrix4d*, matrix4d)                            \
    X(Layer_Offset, Layer_Offset, layer_offset)                 \
    X(Reference, Reference, reference)                          \
    X(Payload, Payload, payload)                                \
    X(Dictionary, Dictionary, dictionary)                       \
    X(Bool_Array, Slice<bool>, bool_array)                      \
    X(UChar_Array, Slice<uint8_t>, u8_array)                    \
    X(Int_Array, Slice<int32_t>, i32_array)                     \
    X(UInt_Array, Slice<uint32_t>, u32_array)                   \
    X(Int64_Array, Slice<int64_t>, i64_array)                   \
    X(UInt64_Array, Slice<uint64_t>, u64_array)                 \
    X(Half_Array, Slice<Half>, f16_array)                       \
    X(Float_Array, Slice<float>, f32_array)                     \
    X(Double_Array, Slice<double>, f64_array)                   \
    X(Time_Code_Array, Slice<Time_Code>, time_code_array)       \
    X(Token_Array, Slice<Token_Id>, token_array)                \
    X(Path_Array, Slice<Path_Id>, path_array)                   \
    X(Vec2f_Array, Slice<Vec2f>, vec2f_array)                   \
    X(Vec3f_Array, Slice<Vec3f>, vec3f_array)                   \
    X(Vec4f_Array, Slice<Vec4f>, vec4f_array)                   \
    X(Vec2d_Array, Slice<Vec2d>, vec2d_array)                   \
    X(Vec3d_Array, Slice<Vec3d>, vec3d_array)                   \
    X(Vec4d_Array, Slice<Vec4d>, vec4d_array)                   \
    X(Vec2i_Array, Slice<Vec2i>, vec2i_array)                   \
    X(Vec3i_Array, Slice<Vec3i>, vec3i_array)                   \
    X(Vec4i_Array, Slice<Vec4i>, vec4i_array)                   \
    X(Vec2h_Array, Slice<Vec2h>, vec2h_array)                   \
    X(Vec3h_Array, Slice<Vec3h>, vec3h_array)                   \
    X(Vec4h_Array, Slice<Vec4h>, vec4h_array)                   \
    X(Quath_Array, Slice<Quath>, quath_array)                   \
    X(Quatf_Array, Slice<Quatf>, quatf_array)                   \
    X(Quatd_Array, Slice<Quatd>, quatd_array)                   \
    X(Matrix2d_Array, Slice<Matrix2d>, matrix2d_array)          \
    X(Matrix3d_Array, Slice<Matrix3d>, matrix3d_array)          \
    X(Matrix4d_Array, Slice<Matrix4d>, matrix4d_array)          \
    X(Layer_Offset_Array, Slice<Layer_Offset>, layer_offset_array) \
    X(Relocate_Array, Slice<Relocate>, relocate_array)          \
    X(Variant_Selection_Array, Slice<Variant_Selection_Entry>, variant_selection_array) \
    X(Token_List_Op, List_Op<Token_Id>*, token_list_op)         \
    X(Path_List_Op, List_Op<Path_Id>*, path_list_op)            \
    X(Reference_List_Op, List_Op<Reference>*, reference_list_op) \
    X(Payload_List_Op, List_Op<Payload>*, payload_list_op)      \
    X(Int_List_Op, List_Op<int32_t>*, int_list_op)              \
    X(UInt_List_Op, List_Op<uint32_t>*, uint_list_op)           \
    X(Int64_List_Op, List_Op<int64_t>*, int64_list_op)          \
    X(UInt64_List_Op, List_Op<uint64_t>*, uint64_list_op)       \
    X(Double_List_Op, List_Op<double>*, double_list_op)         \
    X(Value_Rep_List_Op, List_Op<Value_Rep>*, value_rep_list_op) \
    X(Time_Samples, Time_Samples*, time_samples)                \
    X(Spline, Spline*, spline)                                  \
    X(Array_Edit, Array_Edit, array_edit)

enum class Sdf_Value_Tag : uint64_t {
    None = 0,
#define LMK_X(tag, type, member) tag,
    LMK_SDF_VALUE_VARIANTS(LMK_X)
#undef LMK_X
        Count_
};
inline constexpr uint64_t SDF_VALUE_TAG_COUNT = uint64_t(Sdf_Value_Tag::Count_);  // 88: none + 87 variants
static_assert(uint64_t(Sdf_Value_Tag::Dictionary) == 41, "dictionary tag");
static_assert(uint64_t(Sdf_Value_Tag::Token_Array) == 52, "token array tag");
static_assert(uint64_t(Sdf_Value_Tag::Array_Edit) == 87, "last tag");
const char* enum_name(Sdf_Value_Tag tag);

struct Sdf_Value {
    union {
        uint8_t _none[32];
#define LMK_X(tag, type, member) type member;
        LMK_SDF_VALUE_VARIANTS(LMK_X)
#undef LMK_X
    };
    Sdf_Value_Tag tag;

    Sdf_Value() : _none{}, tag(Sdf_Value_Tag::None) {}
};

// Typed constructors: sdf_value_<member>(x), for example sdf_value_f32(1.0f).
#define LMK_X(tag_, type, member)                  \
    inline Sdf_Value sdf_value_##member(type x) {  \
        Sdf_Value v;                               \
        v.member = x;                              \
        v.tag = Sdf_Value_Tag::tag_;               \
        return v;                                  \
    }
LMK_SDF_VALUE_VARIANTS(LMK_X)
#undef LMK_X

// ---------------------------------------------------------------------------
// Time-varying values.
struct Time_Samples {
    Slice<double> times;
    Slice<Value_Rep> value_reps;  // parallel to `times`
    Slice<Sdf_Value> values;      // parallel to `times` when decoded, else empty
};

enum class Spline_Data_Type : uint8_t { Unspecified = 0, Double = 1, Float = 2, Half = 3, Time_Code = 4 };
enum class Spline_Curve_Type : uint8_t { Bezier = 0, Hermite = 1 };
enum class Spline_Extrap_Mode : uint8_t {
    Block = 0,
    Held = 1,
    Linear = 2,
    Sloped = 3,
    Loop_Repeat = 4,
    Loop_Reset = 5,
    Loop_Oscillate = 6,
};
enum class Spline_Interp_Mode : uint8_t { Block = 0, Held = 1, Linear = 2, Curve = 3 };
enum class Spline_Tangent_Algorithm : uint8_t { None = 0, Custom = 1, Auto_Ease = 2 };

struct Spline_Loop_Params {
    bool looping = false;
    double proto_start = 0.0;
    double proto_end = 0.0;
    int32_t num_pre_loops = 0;
    int32_t num_post_loops = 0;
    double value_offset = 0.0;
};

struct Spline_Knot {
    double time = 0.0;
    double value = 0.0;
    double pre_value = 0.0;  // value arriving from the left when dual-valued
    double pre_tan_width = 0.0;
    double post_tan_width = 0.0;
    double pre_tan_slope = 0.0;
    double post_tan_slope = 0.0;
    bool dual_valued = false;
    Spline_Interp_Mode next_interp = Spline_Interp_Mode::Block;
    Spline_Curve_Type curve_type = Spline_Curve_Type::Bezier;
    bool pre_tan_maya_form = false;
    bool post_tan_maya_form = false;
    Spline_Tangent_Algorithm pre_tan_algorithm = Spline_Tangent_Algorithm::None;
    Spline_Tangent_Algorithm post_tan_algorithm = Spline_Tangent_Algorithm::None;
    Dictionary custom_data;
};

struct Spline {
    uint8_t version = 0;  // 1 to 3
    Spline_Data_Type data_type = Spline_Data_Type::Unspecified;
    bool time_valued = false;
    Spline_Curve_Type curve_type = Spline_Curve_Type::Bezier;
    bool has_pre_extrap = false;
    bool has_post_extrap = false;
    Spline_Extrap_Mode pre_extrap_mode = Spline_Extrap_Mode::Block;
    Spline_Extrap_Mode post_extrap_mode = Spline_Extrap_Mode::Block;
    double pre_extrap_slope = 0.0;
    double post_extrap_slope = 0.0;
    bool has_pre_loop_boundary = false;
    bool has_post_loop_boundary = false;
    double pre_loop_boundary_time = 0.0;
    double post_loop_boundary_time = 0.0;
    Spline_Loop_Params loop_params;
    Slice<Spline_Knot> knots;  // values always held as f64
    bool has_custom_data = false;  // present in the source, not decoded
};

// ---------------------------------------------------------------------------
// Value type registry: text-format type names to storage types.
#define LMK_VALUE_ROLE_MEMBERS(X) \
    X(None, 0)                    \
    X(Color, 1)                   \
    X(Normal, 2)                  \
    X(Point, 3)                   \
    X(Vector, 4)                  \
    X(Frame, 5)                   \
    X(Tex_Coord, 6)               \
    X(Group, 7)
LMK_ENUM(Value_Role, uint8_t, LMK_VALUE_ROLE_MEMBERS, "?")

struct Sdf_Value_Type_Info {
    std::string_view key;   // as written in text layers
    std::string_view name;  // storage type the key is an alias of
    Value_Role role = Value_Role::None;
    Crate_Value_Type crate_type = Crate_Value_Type::Invalid;
    bool is_array = false;
    uint8_t arity = 0;  // scalar components of one element; 0 for opaque types
    uint8_t flag_a = 0;
    uint8_t flag_b = 0;
};

inline constexpr uint32_t SDF_VALUE_TYPE_COUNT = 123;
extern const Sdf_Value_Type_Info SDF_VALUE_TYPE_REGISTRY[SDF_VALUE_TYPE_COUNT];

// Row whose key equals `name` exactly (case-sensitive); a zeroed row and false
// when none does.
std::pair<Sdf_Value_Type_Info, bool> sdf_get_value_type_info(std::string_view name);

// ---------------------------------------------------------------------------
// Dictionaries.

// Combines a stronger dictionary opinion over a weaker one: the weaker keys
// first in weaker order (nested decoded dictionaries merged, otherwise the
// stronger entry wins whole), then the keys only the stronger side has. The
// inputs are left alone; the entry array and merged nested values come from
// `allocator`.
Dictionary dictionary_combine(Dictionary stronger, Dictionary weaker, std::pmr::memory_resource* allocator);
// Decoded value of the first entry whose key text is `name`; (null, false)
// when there is none or its value was never decoded.
std::pair<Sdf_Value*, bool> dictionary_get_by_name(Dictionary dictionary, Token_Pool* pool, std::string_view name);

// ---------------------------------------------------------------------------
// List operations: an opinion that states a whole list (explicit) or edits the
// list that weaker opinions produce (prepend, append, delete). Added and
// ordered items are stored as read; the operations below do not use them.
template <typename T>
struct List_Op {
    bool is_explicit = false;
    Slice<T> explicit_items;
    Slice<T> prepended_items;
    Slice<T> appended_items;
    Slice<T> deleted_items;
    Slice<T> added_items;
    Slice<T> ordered_items;
};

template <typename T>
inline bool list_op_has_content(const List_Op<T>& op) {
    return op.is_explicit || op.prepended_items.count || op.appended_items.count || op.deleted_items.count;
}

// Item equality of list operations: exact for ids and integers, within 1e-12
// for f64, and for references and payloads identical asset and prim with layer
// offset and scale within 1e-9 (NaN never equal).
inline bool list_op_item_equal(Token_Id a, Token_Id b) { return a == b; }
inline bool list_op_item_equal(int32_t a, int32_t b) { return a == b; }
inline bool list_op_item_equal(int64_t a, int64_t b) { return a == b; }
inline bool list_op_item_equal(uint64_t a, uint64_t b) { return a == b; }
inline bool list_op_item_equal(Value_Rep a, Value_Rep b) { return a == b; }
bool list_op_item_equal(double a, double b);
bool list_op_item_equal(const Reference& a, const Reference& b);
bool list_op_item_equal(const Payload& a, const Payload& b);

// New array with the items in order, later duplicates dropped.
template <typename T>
Slice<T> unique_slice_clone(Slice<T> items, std::pmr::memory_resource* allocator);
// Normalised form of one opinion.
template <typename T>
List_Op<T> list_op_reduce(const List_Op<T>& op, std::pmr::memory_resource* allocator);
// The opinion that results from applying `stronger` on top of `weaker`.
template <typename T>
List_Op<T> list_op_combine(const List_Op<T>& stronger, const List_Op<T>& weaker,
                           std::pmr::memory_resource* allocator);
// Final item list of a composed opinion.
template <typename T>
Slice<T> list_op_ordered_elements(const List_Op<T>& op, std::pmr::memory_resource* allocator);

// Instantiated in sdf_values.cpp for every item type above.
#define LMK_LIST_OP_EXTERN(T)                                                                              \
    extern template Slice<T> unique_slice_clone<T>(Slice<T>, std::pmr::memory_resource*);                 \
    extern template List_Op<T> list_op_reduce<T>(const List_Op<T>&, std::pmr::memory_resource*);          \
    extern template List_Op<T> list_op_combine<T>(const List_Op<T>&, const List_Op<T>&,                    \
                                                  std::pmr::memory_resource*);                              \
    extern template Slice<T> list_op_ordered_elements<T>(const List_Op<T>&, std::pmr::memory_resource*);
LMK_LIST_OP_EXTERN(uint32_t)
LMK_LIST_OP_EXTERN(int32_t)
LMK_LIST_OP_EXTERN(int64_t)
LMK_LIST_OP_EXTERN(uint64_t)
LMK_LIST_OP_EXTERN(double)
LMK_LIST_OP_EXTERN(Reference)
LMK_LIST_OP_EXTERN(Payload)
LMK_LIST_OP_EXTERN(Value_Rep)
#undef LMK_LIST_OP_EXTERN

}  // namespace usd
