// Text-layer typed values: scalars, tuples, quaternions, matrices and arrays of
// every type in the value type registry.
//
// Matrices and array storage come from the layer's allocator so that they live
// as long as the layer; arrays grow in place by doubling. Text elements are
// interned in the layer's token pool.

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "common/memory.h"

namespace usd {

// ---------------------------------------------------------------------------
// Narrowing.

Half _usda_f64_to_f16(double value) {
    // signbit also sees the sign of -0.0, which a test for value < 0 would miss, so negative zero
    // comes out as 0x8000.
    uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    double a = std::fabs(value);
    // NaN has to leave here: it fails both range comparisons below and would reach ilogb, which
    // gives no usable exponent for it. The payload is dropped and one fixed quiet NaN is returned
    // with the sign kept.
    if (std::isnan(value)) return Half{uint16_t(sign | 0x7E00)};
    // 65520 lies halfway between the largest half (65504) and 2^16; ties go to
    // the even neighbour, which is infinity.
    if (a >= 65520.0) return Half{uint16_t(sign | 0x7C00)};
    if (a < 0x1p-14) {
        // Subnormal: units of 2^-24. A result of 1024 is the smallest normal,
        // whose bits are the same number.
        double m = std::nearbyint(a * 0x1p24);
        // Zero takes this path too: m is 0 and just the sign bit remains. In the default rounding
        // mode 2^-25 scales to 0.5, a tie that goes to the even neighbour 0, while 1.5 * 2^-24
        // rounds to 2.
        return Half{uint16_t(sign | uint16_t(m))};
    }
    int e = std::ilogb(a);  // 2^e <= a < 2^(e+1), -14 <= e <= 15
    // Scaling by 2^(10 - e) leaves the ten stored fraction bits, plus the leading 1, above the
    // binary point. For 1.5, e is 0 and m is 1536, which ends as (15 << 10) | 512 = 0x3E00.
    double m = std::nearbyint(std::ldexp(a, 10 - e));  // in [1024, 2048]
    // Rounding can carry into the next power of two. 1.9999 scales to about 2047.9 and rounds to
    // 2048, which does not fit in ten bits after the leading 1 is removed, so it becomes 1024 with
    // e raised to 1: exactly 2.0.
    if (m == 2048.0) {
        m = 1024.0;
        e += 1;
    }
    if (e + 15 >= 31) return Half{uint16_t(sign | 0x7C00)};
    // The leading 1 of a normal half is implied, so 1024 is taken off m before it is stored; the
    // exponent is stored with a bias of 15.
    return Half{uint16_t(sign | uint16_t((e + 15) << 10) | uint16_t(m - 1024.0))};
}

// Narrows a double to the nearest float. Finite values past the float range are settled by hand
// because the language leaves a cast of such a value undefined; NaN, infinities and everything in
// range go through the plain cast.
float _usda_f64_to_f32(double value) {
    double a = std::fabs(value);
    if (std::isfinite(value) && a > double(std::numeric_limits<float>::max())) {
        // Halfway to 2^128 and beyond rounds to infinity (the largest float is odd).
        float r = a >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
        // r was chosen from the magnitude alone, so the sign is put back here.
        return value < 0 ? -r : r;
    }
    return static_cast<float>(value);
}

// The mask drops the sign, so both infinities match. A NaN has the same exponent bits but a
// non-zero fraction, and is not matched.
static bool _is_half_infinite(Half h) { return (h.bits & 0x7FFF) == 0x7C00; }

// ---------------------------------------------------------------------------
// Elements.

// One number converted to f64 (messages of the float readers).
static bool _read_f64_element(_Usda_Parser* p, double* out) {
    // The value is written even when parsing failed, so callers must look at the result before
    // they use *out.
    auto [v, ok] = _usda_parse_f64(p);
    *out = v;
    return ok;
}

// Interned text of a token; the out-of-memory error when the pool is full.
static bool _intern(_Usda_Parser* p, std::string_view text, Token_Id* out) {
    *out = token_intern(p->layer->token_pool, text);
    // Id 0 is a proper result for empty text, so it counts as a full pool only when there was text
    // to store.
    if (*out == 0 && !text.empty()) return _usda_error(p, USDA_OUT_OF_MEMORY);
    return true;
}

// Reads "(" N elements separated by exactly one "," [separators] ")".
template <typename T, int N, typename Read>
static bool _parse_tuple(_Usda_Parser* p, std::array<T, N>* out, Read read) {
    if (!_usda_expect(p, Usda_Token_Kind::Left_Paren)) return false;
    for (int i = 0; i < N; ++i) {
        if (i > 0 && !_usda_expect(p, Usda_Token_Kind::Comma)) return false;
        // The reader decides what an element is. It may itself read a tuple, which is how
        // _parse_matrix gets rows inside rows from this one function.
        if (!read(p, &(*out)[size_t(i)])) return false;
    }
    _usda_consume_optional_separators(p);
    // The separator step above hands back nothing that is used, so an error it met can only be
    // seen in has_error. Testing that first keeps the parser from going on to look for ")" after a
    // failure.
    return !p->has_error && _usda_expect(p, Usda_Token_Kind::Right_Paren);
}

template <int N>
std::pair<std::array<double, N>, bool> _usda_parse_float_tuple(_Usda_Parser* p) {
    std::array<double, N> out{};
    // A failed tuple returns zeros rather than the elements read so far, so no half-filled result
    // leaves this function.
    if (!_parse_tuple<double, N>(p, &out, _read_f64_element)) return {std::array<double, N>{}, false};
    return {out, true};
}

template <int N>
std::pair<std::array<int32_t, N>, bool> _usda_parse_int_tuple(_Usda_Parser* p) {
    std::array<int32_t, N> out{};
    auto read = [](_Usda_Parser* q, int32_t* v) {
        auto [x, ok] = _usda_parse_scalar_number<int32_t>(q);
        *v = x;
        return ok;
    };
    // As with the float tuples, failure discards the elements already read and returns zeros.
    if (!_parse_tuple<int32_t, N>(p, &out, read)) return {std::array<int32_t, N>{}, false};
    return {out, true};
}

// The templates are defined in this source file, so other translation units can link only to the
// sizes instantiated here. Another tuple length used elsewhere needs its own line.
template std::pair<std::array<double, 2>, bool> _usda_parse_float_tuple<2>(_Usda_Parser*);
template std::pair<std::array<double, 3>, bool> _usda_parse_float_tuple<3>(_Usda_Parser*);
template std::pair<std::array<double, 4>, bool> _usda_parse_float_tuple<4>(_Usda_Parser*);
template std::pair<std::array<int32_t, 2>, bool> _usda_parse_int_tuple<2>(_Usda_Parser*);
template std::pair<std::array<int32_t, 3>, bool> _usda_parse_int_tuple<3>(_Usda_Parser*);
template std::pair<std::array<int32_t, 4>, bool> _usda_parse_int_tuple<4>(_Usda_Parser*);

// n rows of n numbers, stored row after row.
template <int N>
static bool _parse_matrix(_Usda_Parser* p, double (*rows)[N]) {
    auto read_row = [](_Usda_Parser* q, std::array<double, N>* row) {
        auto [r, ok] = _usda_parse_float_tuple<N>(q);
        *row = r;
        return ok;
    };
    // The numbers are gathered in a local copy and moved to rows only after the last ")" was
    // accepted, so a malformed matrix leaves the caller's storage untouched. The text ((1, 2), (3,
    // 4)) ends with rows[0][1] = 2 and rows[1][0] = 3.
    std::array<std::array<double, N>, N> m{};
    if (!_parse_tuple<std::array<double, N>, N>(p, &m, read_row)) return false;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) rows[r][c] = m[size_t(r)][size_t(c)];
    return true;
}

bool _usda_parse_matrix2d(_Usda_Parser* p, Matrix2d* out) { return _parse_matrix<2>(p, out->m); }
bool _usda_parse_matrix3d(_Usda_Parser* p, Matrix3d* out) { return _parse_matrix<3>(p, out->m); }
bool _usda_parse_matrix4d(_Usda_Parser* p, Matrix4d* out) { return _parse_matrix<4>(p, out->m); }

// Vectors: a float tuple narrowed per element (no overflow rule).
template <typename Elem, int N>
static bool _read_vec(_Usda_Parser* p, Vec<Elem, N>* out) {
    auto [t, ok] = _usda_parse_float_tuple<N>(p);
    // out is not written until the whole tuple has been read, so it keeps its old contents on
    // failure.
    if (!ok) return false;
    for (int i = 0; i < N; ++i) {
        // The element type is fixed by the vector, so a number too large for it turns into
        // infinity: 70000 in a Half vector is stored as infinity. The single Half and Float values
        // further down switch to a wider type instead.
        if constexpr (std::is_same_v<Elem, Half>)
            out->v[i] = _usda_f64_to_f16(t[size_t(i)]);
        else if constexpr (std::is_same_v<Elem, float>)
            out->v[i] = _usda_f64_to_f32(t[size_t(i)]);
        else
            out->v[i] = t[size_t(i)];
    }
    return true;
}

template <int N>
static bool _read_ivec(_Usda_Parser* p, Vec<int32_t, N>* out) {
    auto [t, ok] = _usda_parse_int_tuple<N>(p);
    if (!ok) return false;
    for (int i = 0; i < N; ++i) out->v[i] = t[size_t(i)];
    return true;
}

// Quaternions are written real part first and stored real part last.
template <typename Elem>
static bool _read_quat(_Usda_Parser* p, Vec<Elem, 4>* out) {
    if (!_read_vec<Elem, 4>(p, out)) return false;
    // The real part is saved first because the shift to the left overwrites slot 0. The text (1,
    // 2, 3, 4) is read as 1, 2, 3, 4 and leaves here as 2, 3, 4, 1.
    Elem r = out->v[0];
    out->v[0] = out->v[1];
    out->v[1] = out->v[2];
    out->v[2] = out->v[3];
    out->v[3] = r;
    return true;
}

template <typename T>
static bool _read_integer(_Usda_Parser* p, T* out) {
    // T picks the number parser for the wanted integer type. The same function serves as the
    // reader for single values and for array elements; *out is written even on failure.
    auto [v, ok] = _usda_parse_scalar_number<T>(p);
    *out = v;
    return ok;
}

// ---------------------------------------------------------------------------
// Arrays.

// Likely item count of the array whose "[" was just read: one more than the
// commas outside parentheses before the closing "]". Only sizes the first
// allocation (growth still doubles), so it may be wrong: 0 when text that could
// hide brackets (strings, asset paths, comments) comes first, never above 2^20
// items, and never more than 4 bytes of `item_size` items per byte of text
// (real items take more text than that, so a text of bare commas cannot ask
// for much).
static size_t _array_size_hint(const _Usda_Parser* p, size_t item_size) {
    // The scan looks at raw bytes from pos, so it needs pos to stand right after the "[". With a
    // token already peeked, pos may lie beyond that token, and no guess is made.
    if (p->has_peeked || p->pos < 0 || size_t(p->pos) > p->data.size()) return 0;
    constexpr size_t LIMIT = size_t(1) << 20;
    // The table is built at compile time and lets digits, spaces and other plain bytes be skipped
    // with a single lookup. Each character handled in the switch below must also be listed here,
    // or its case is not reached.
    static constexpr auto MARKS = [] {
        std::array<bool, 256> m{};
        for (unsigned char c : std::string_view("(),]\"'@#[")) m[c] = true;
        return m;
    }();
    size_t commas = 0;
    // Depth of open parentheses, so that commas inside tuples are not taken for item separators.
    // For "[(1,2,3),(4,5,6)]" only the comma between the tuples counts, and the guess is 2.
    int parens = 0;
    const uint8_t* data = p->data.data();
    const size_t size = p->data.size();
    for (size_t i = size_t(p->pos); i < size; ++i) {
        if (!MARKS[data[i]]) continue;
        switch (data[i]) {
            case '(': ++parens; break;
            case ')': --parens; break;
            case ',':
                // Counting stops at the limit, so a very long array is not scanned to its end just
                // to size the first allocation.
                if (parens == 0 && ++commas >= LIMIT) return std::min(LIMIT, 4 * (i + 1 - size_t(p->pos)) / item_size);
                break;
            // The second operand ties the guess to the text length. With 128-byte items, 1000 bare
            // commas and the "]" are 1001 bytes, which allow 4 * 1001 / 128 = 31 items instead of
            // 1001. A trailing comma makes the guess one too high, which only leaves a slot
            // unused.
            case ']': return std::min(commas + 1, 4 * (i + 1 - size_t(p->pos)) / item_size);
            case '"': case '\'': case '@': case '#': case '[': return 0;
            default: break;
        }
    }
    // No closing "]" was found. The guess is 0 and the element loop is left to deal with the text.
    return 0;
}

// Reads elements until the closing "]" into storage from the layer's allocator,
// starting at `first_capacity` (or the text's likely item count) and doubling
// (never below 8).
template <typename T, typename Read>
static bool _read_array(_Usda_Parser* p, size_t first_capacity, Slice<T>* out, Read read) {
    std::pmr::memory_resource* a = p->layer->allocator;
    // The hint can only raise the starting capacity. Since callers pass at least 4, the first
    // allocation has a non-zero size even for an empty array.
    size_t capacity = std::max(first_capacity, _array_size_hint(p, sizeof(T)));
    T* items = static_cast<T*>(a->allocate(sizeof(T) * capacity, alignof(T)));
    size_t count = 0;
    while (!_usda_at_array_end(p)) {
        if (count == capacity) {
            // Matrix arrays start at 4 or more and others at 8 or more, so growth normally runs 4,
            // 8, 16 and so on; the lower bound of 8 also covers a smaller start.
            size_t grown = std::max<size_t>(8, capacity * 2);
            // Without this check the byte count sizeof(T) * grown could wrap round and yield a
            // block far smaller than the capacity recorded for it.
            if (grown > SIZE_MAX / sizeof(T)) return _usda_error(p, USDA_OUT_OF_MEMORY);
            T* bigger = static_cast<T*>(a->allocate(sizeof(T) * grown, alignof(T)));
            // Elements are moved as raw bytes, without constructors or destructors, so T must stay
            // trivially copyable. A type that owns memory cannot be stored through this function.
            std::memcpy(static_cast<void*>(bigger), items, sizeof(T) * count);
            // The old block is released only after the copy, and with the size and alignment it
            // was allocated with, as a memory_resource requires. capacity must therefore still
            // hold the old value here.
            a->deallocate(items, sizeof(T) * capacity, alignof(T));
            items = bigger;
            capacity = grown;
        }
        // The element is read straight into its slot and counted only once it succeeded, so count
        // covers complete elements only.
        if (!read(p, &items[count])) return false;
        ++count;
    }
    // The loop may also have ended because of an error and not a "]", so that is checked before
    // *out is set. An array without elements is returned as a null pointer with count 0, although
    // a block was allocated for it.
    if (p->has_error) return false;
    *out = Slice<T>{count ? items : nullptr, count};
    return true;
}

// Element readers keyed by what the text holds; each fills one element.
static bool _elem_bool(_Usda_Parser* p, bool* out) {
    auto [v, ok] = _usda_parse_bool(p);
    *out = v;
    return ok;
}
// An array has one element type, so an element past the half range becomes infinity here and
// cannot be widened to f32 as a single value is.
static bool _elem_f16(_Usda_Parser* p, Half* out) {
    double v;
    if (!_read_f64_element(p, &v)) return false;
    *out = _usda_f64_to_f16(v);
    return true;
}
static bool _elem_f32(_Usda_Parser* p, float* out) {
    double v;
    if (!_read_f64_element(p, &v)) return false;
    *out = _usda_f64_to_f32(v);
    return true;
}

// Text element: a token of kind `a` (or `b`), else `message`.
static bool _elem_text(_Usda_Parser* p, Token_Id* out, Usda_Token_Kind a, Usda_Token_Kind b, const char* message) {
    Usda_Token t = _usda_next(p);
    // A reader that accepts a single kind passes it as both a and b. The token has been consumed
    // by now even if its kind is wrong.
    if (t.kind != a && t.kind != b) return _usda_error(p, message);
    return _intern(p, t.text, out);
}

template <typename T>
static Slice<T>* _slot(Sdf_Value* v, Sdf_Value_Tag tag, Slice<T> Sdf_Value::*member) {
    // Sets the tag and hands back the matching slice in one step, so a case below names both
    // together. The tag is set before the elements are read; that does no harm because the value
    // is a local one that is dropped on failure.
    v->tag = tag;
    return &(v->*member);
}

bool _usda_parse_typed_array(_Usda_Parser* p, const Sdf_Value_Type_Info& row, Sdf_Value* value) {
    // The bracket must be consumed before _read_array runs, since the size hint scans the text
    // that follows it.
    if (!_usda_expect(p, Usda_Token_Kind::Left_Bracket)) return false;
    Sdf_Value v;
    using K = Usda_Token_Kind;
    using Tag = Sdf_Value_Tag;
    bool ok = false;
    // Each case pairs a tag, a slice member and an element reader, which must agree on the element
    // type. Starting capacities shrink as elements grow: 16 for single numbers of up to 4 bytes
    // and bools, 8 for wider numbers, text and tuples, 4 for matrices.
    switch (row.crate_type) {
        case Crate_Value_Type::Bool: ok = _read_array(p, 16, _slot(&v, Tag::Bool_Array, &Sdf_Value::bool_array), _elem_bool); break;
        case Crate_Value_Type::UChar: ok = _read_array(p, 16, _slot(&v, Tag::UChar_Array, &Sdf_Value::u8_array), _read_integer<uint8_t>); break;
        case Crate_Value_Type::Int: ok = _read_array(p, 16, _slot(&v, Tag::Int_Array, &Sdf_Value::i32_array), _read_integer<int32_t>); break;
        case Crate_Value_Type::UInt: ok = _read_array(p, 16, _slot(&v, Tag::UInt_Array, &Sdf_Value::u32_array), _read_integer<uint32_t>); break;
        case Crate_Value_Type::Int64: ok = _read_array(p, 8, _slot(&v, Tag::Int64_Array, &Sdf_Value::i64_array), _read_integer<int64_t>); break;
        case Crate_Value_Type::UInt64: ok = _read_array(p, 8, _slot(&v, Tag::UInt64_Array, &Sdf_Value::u64_array), _read_integer<uint64_t>); break;
        case Crate_Value_Type::Half: ok = _read_array(p, 16, _slot(&v, Tag::Half_Array, &Sdf_Value::f16_array), _elem_f16); break;
        case Crate_Value_Type::Float: ok = _read_array(p, 16, _slot(&v, Tag::Float_Array, &Sdf_Value::f32_array), _elem_f32); break;
        case Crate_Value_Type::Double: ok = _read_array(p, 8, _slot(&v, Tag::Double_Array, &Sdf_Value::f64_array), _read_f64_element); break;
        // Time codes are read as plain doubles; the tag and the member are what set them apart
        // from a double array.
        case Crate_Value_Type::Time_Code: ok = _read_array(p, 8, _slot(&v, Tag::Time_Code_Array, &Sdf_Value::time_code_array), _read_f64_element); break;
        // String, asset, token and path expression arrays all end up as Token_Array, so the tag
        // does not tell them apart. The crate type that _usda_parse_typed_value reports does.
        case Crate_Value_Type::String:
            ok = _read_array(p, 8, _slot(&v, Tag::Token_Array, &Sdf_Value::token_array), [](_Usda_Parser* q, Token_Id* t) {
                return _elem_text(q, t, K::String, K::String, "Expected quoted string in string[]");
            });
            break;
        case Crate_Value_Type::Asset_Path:
            ok = _read_array(p, 8, _slot(&v, Tag::Token_Array, &Sdf_Value::token_array), [](_Usda_Parser* q, Token_Id* t) {
                return _elem_text(q, t, K::Asset_Ref, K::Asset_Ref, "Expected '@...@' in asset[]");
            });
            break;
        case Crate_Value_Type::Token:
        case Crate_Value_Type::Path_Expression:
            // Bare identifiers are accepted next to quoted strings, for path expressions as well;
            // a single path expression has to be quoted.
            ok = _read_array(p, 8, _slot(&v, Tag::Token_Array, &Sdf_Value::token_array), [](_Usda_Parser* q, Token_Id* t) {
                return _elem_text(q, t, K::String, K::Identifier, "Expected token or string in token[]");
            });
            break;
        // Matrices in an array lie directly in the slice's storage, while a single matrix is kept
        // behind a pointer.
        case Crate_Value_Type::Matrix2d: ok = _read_array(p, 4, _slot(&v, Tag::Matrix2d_Array, &Sdf_Value::matrix2d_array), _usda_parse_matrix2d); break;
        case Crate_Value_Type::Matrix3d: ok = _read_array(p, 4, _slot(&v, Tag::Matrix3d_Array, &Sdf_Value::matrix3d_array), _usda_parse_matrix3d); break;
        case Crate_Value_Type::Matrix4d: ok = _read_array(p, 4, _slot(&v, Tag::Matrix4d_Array, &Sdf_Value::matrix4d_array), _usda_parse_matrix4d); break;
        case Crate_Value_Type::Quatd: ok = _read_array(p, 8, _slot(&v, Tag::Quatd_Array, &Sdf_Value::quatd_array), _read_quat<double>); break;
        case Crate_Value_Type::Quatf: ok = _read_array(p, 8, _slot(&v, Tag::Quatf_Array, &Sdf_Value::quatf_array), _read_quat<float>); break;
        case Crate_Value_Type::Quath: ok = _read_array(p, 8, _slot(&v, Tag::Quath_Array, &Sdf_Value::quath_array), _read_quat<Half>); break;
        case Crate_Value_Type::Vec2d: ok = _read_array(p, 8, _slot(&v, Tag::Vec2d_Array, &Sdf_Value::vec2d_array), _read_vec<double, 2>); break;
        case Crate_Value_Type::Vec2f: ok = _read_array(p, 8, _slot(&v, Tag::Vec2f_Array, &Sdf_Value::vec2f_array), _read_vec<float, 2>); break;
        case Crate_Value_Type::Vec2h: ok = _read_array(p, 8, _slot(&v, Tag::Vec2h_Array, &Sdf_Value::vec2h_array), _read_vec<Half, 2>); break;
        case Crate_Value_Type::Vec3d: ok = _read_array(p, 8, _slot(&v, Tag::Vec3d_Array, &Sdf_Value::vec3d_array), _read_vec<double, 3>); break;
        case Crate_Value_Type::Vec3f: ok = _read_array(p, 8, _slot(&v, Tag::Vec3f_Array, &Sdf_Value::vec3f_array), _read_vec<float, 3>); break;
        case Crate_Value_Type::Vec3h: ok = _read_array(p, 8, _slot(&v, Tag::Vec3h_Array, &Sdf_Value::vec3h_array), _read_vec<Half, 3>); break;
        case Crate_Value_Type::Vec4d: ok = _read_array(p, 8, _slot(&v, Tag::Vec4d_Array, &Sdf_Value::vec4d_array), _read_vec<double, 4>); break;
        case Crate_Value_Type::Vec4f: ok = _read_array(p, 8, _slot(&v, Tag::Vec4f_Array, &Sdf_Value::vec4f_array), _read_vec<float, 4>); break;
        case Crate_Value_Type::Vec4h: ok = _read_array(p, 8, _slot(&v, Tag::Vec4h_Array, &Sdf_Value::vec4h_array), _read_vec<Half, 4>); break;
        case Crate_Value_Type::Vec2i: ok = _read_array(p, 8, _slot(&v, Tag::Vec2i_Array, &Sdf_Value::vec2i_array), _read_ivec<2>); break;
        case Crate_Value_Type::Vec3i: ok = _read_array(p, 8, _slot(&v, Tag::Vec3i_Array, &Sdf_Value::vec3i_array), _read_ivec<3>); break;
        case Crate_Value_Type::Vec4i: ok = _read_array(p, 8, _slot(&v, Tag::Vec4i_Array, &Sdf_Value::vec4i_array), _read_ivec<4>); break;
        default: return _usda_error(p, "Unsupported array element type");
    }
    if (!ok) return false;
    *value = v;
    return true;
}

// ---------------------------------------------------------------------------
// Scalars and tuples.

template <typename T>
static bool _read_into(_Usda_Parser* p, Sdf_Value* v, Sdf_Value_Tag tag, T Sdf_Value::*member,
                       bool (*read)(_Usda_Parser*, T*)) {
    // Reading into a local first means that a failed read changes neither the member nor the tag
    // of v.
    T x{};
    if (!read(p, &x)) return false;
    v->*member = x;
    v->tag = tag;
    return true;
}

template <typename M>
static bool _read_matrix_value(_Usda_Parser* p, Sdf_Value* v, Sdf_Value_Tag tag, M* Sdf_Value::*member,
                               bool (*read)(_Usda_Parser*, M*)) {
    M m{};
    if (!read(p, &m)) return false;
    // The matrix is allocated only after it parsed, so malformed text takes no layer memory. The
    // value holds just a pointer into the layer's allocator and must not be used after the layer's
    // storage is gone.
    M* stored = static_cast<M*>(p->layer->allocator->allocate(sizeof(M), alignof(M)));
    *stored = m;
    v->*member = stored;
    v->tag = tag;
    return true;
}

// Text scalar: a token of kind `a` (or `b`), else `message`.
static bool _read_text_value(_Usda_Parser* p, Token_Id* out, Usda_Token_Kind a, Usda_Token_Kind b,
                             const char* message) {
    return _elem_text(p, out, a, b, message);
}

// Reads one non-array value of the given type. Numbers and tuples go through _read_into and
// matrices through _read_matrix_value, while types that may change their tag or need a wrapper
// build the value in their own case.
static bool _usda_parse_typed_scalar_or_tuple(_Usda_Parser* p, Crate_Value_Type type, Sdf_Value* v) {
    using Tag = Sdf_Value_Tag;
    using K = Usda_Token_Kind;
    switch (type) {
        case Crate_Value_Type::Bool: return _read_into(p, v, Tag::Bool, &Sdf_Value::b, _elem_bool);
        case Crate_Value_Type::UChar: return _read_into(p, v, Tag::UChar, &Sdf_Value::u8, _read_integer<uint8_t>);
        case Crate_Value_Type::Int: return _read_into(p, v, Tag::Int, &Sdf_Value::i32, _read_integer<int32_t>);
        case Crate_Value_Type::UInt: return _read_into(p, v, Tag::UInt, &Sdf_Value::u32, _read_integer<uint32_t>);
        case Crate_Value_Type::Int64: return _read_into(p, v, Tag::Int64, &Sdf_Value::i64, _read_integer<int64_t>);
        case Crate_Value_Type::UInt64: return _read_into(p, v, Tag::UInt64, &Sdf_Value::u64, _read_integer<uint64_t>);
        // 70000 is finite but infinite as a half, so it is stored as an f32 of 70000; a written
        // infinity stays a half. The caller still reports the crate type Half, so code that reads
        // the value must go by its tag.
        case Crate_Value_Type::Half: {
            double d;
            if (!_read_f64_element(p, &d)) return false;
            Half h = _usda_f64_to_f16(d);
            // Finite non-zero values beyond the half range keep their size as f32.
            if (std::isfinite(d) && d != 0.0 && _is_half_infinite(h))
                *v = sdf_value_f32(_usda_f64_to_f32(d));
            else
                *v = sdf_value_f16(h);
            return true;
        }
        // The same widening one step up: 1e39 does not fit a float and is kept as f64, while the
        // reported crate type stays Float. Values just past the largest float that still round
        // down to it remain f32.
        case Crate_Value_Type::Float: {
            double d;
            if (!_read_f64_element(p, &d)) return false;
            float f = _usda_f64_to_f32(d);
            // Finite non-zero values beyond the float range stay f64.
            if (std::isfinite(d) && d != 0.0 && std::isinf(f))
                *v = sdf_value_f64(d);
            else
                *v = sdf_value_f32(f);
            return true;
        }
        case Crate_Value_Type::Double: return _read_into(p, v, Tag::Double, &Sdf_Value::f64, _read_f64_element);
        case Crate_Value_Type::Time_Code: return _read_into(p, v, Tag::Time_Code, &Sdf_Value::time_code, _read_f64_element);
        // Strings and tokens both become token values, so only the crate type tells them apart
        // afterwards. They differ in what they accept: a string must be quoted, a token may also
        // be a bare identifier.
        case Crate_Value_Type::String: {
            Token_Id t;
            if (!_read_text_value(p, &t, K::String, K::String, "Expected string literal for 'string' type")) return false;
            *v = sdf_value_token(t);
            return true;
        }
        case Crate_Value_Type::Token: {
            Token_Id t;
            if (!_read_text_value(p, &t, K::String, K::Identifier, "Expected string or identifier for 'token' type"))
                return false;
            *v = sdf_value_token(t);
            return true;
        }
        case Crate_Value_Type::Asset_Path: {
            Token_Id t;
            if (!_read_text_value(p, &t, K::Asset_Ref, K::Asset_Ref, "Expected '@...@' literal for 'asset' type"))
                return false;
            *v = sdf_value_asset_path(Asset_Path{t});
            return true;
        }
        case Crate_Value_Type::Path_Expression: {
            Token_Id t;
            if (!_read_text_value(p, &t, K::String, K::String, "Expected string literal for 'pathExpression' type"))
                return false;
            *v = sdf_value_path_expression(Path_Expression{t});
            return true;
        }
        case Crate_Value_Type::Matrix2d: return _read_matrix_value(p, v, Tag::Matrix2d, &Sdf_Value::matrix2d, _usda_parse_matrix2d);
        case Crate_Value_Type::Matrix3d: return _read_matrix_value(p, v, Tag::Matrix3d, &Sdf_Value::matrix3d, _usda_parse_matrix3d);
        case Crate_Value_Type::Matrix4d: return _read_matrix_value(p, v, Tag::Matrix4d, &Sdf_Value::matrix4d, _usda_parse_matrix4d);
        case Crate_Value_Type::Quatd: return _read_into(p, v, Tag::Quatd, &Sdf_Value::quatd, _read_quat<double>);
        case Crate_Value_Type::Quatf: return _read_into(p, v, Tag::Quatf, &Sdf_Value::quatf, _read_quat<float>);
        case Crate_Value_Type::Quath: return _read_into(p, v, Tag::Quath, &Sdf_Value::quath, _read_quat<Half>);
        case Crate_Value_Type::Vec2d: return _read_into(p, v, Tag::Vec2d, &Sdf_Value::vec2d, _read_vec<double, 2>);
        case Crate_Value_Type::Vec2f: return _read_into(p, v, Tag::Vec2f, &Sdf_Value::vec2f, _read_vec<float, 2>);
        case Crate_Value_Type::Vec2h: return _read_into(p, v, Tag::Vec2h, &Sdf_Value::vec2h, _read_vec<Half, 2>);
        case Crate_Value_Type::Vec2i: return _read_into(p, v, Tag::Vec2i, &Sdf_Value::vec2i, _read_ivec<2>);
        case Crate_Value_Type::Vec3d: return _read_into(p, v, Tag::Vec3d, &Sdf_Value::vec3d, _read_vec<double, 3>);
        case Crate_Value_Type::Vec3f: return _read_into(p, v, Tag::Vec3f, &Sdf_Value::vec3f, _read_vec<float, 3>);
        case Crate_Value_Type::Vec3h: return _read_into(p, v, Tag::Vec3h, &Sdf_Value::vec3h, _read_vec<Half, 3>);
        case Crate_Value_Type::Vec3i: return _read_into(p, v, Tag::Vec3i, &Sdf_Value::vec3i, _read_ivec<3>);
        case Crate_Value_Type::Vec4d: return _read_into(p, v, Tag::Vec4d, &Sdf_Value::vec4d, _read_vec<double, 4>);
        case Crate_Value_Type::Vec4f: return _read_into(p, v, Tag::Vec4f, &Sdf_Value::vec4f, _read_vec<float, 4>);
        case Crate_Value_Type::Vec4h: return _read_into(p, v, Tag::Vec4h, &Sdf_Value::vec4h, _read_vec<Half, 4>);
        case Crate_Value_Type::Vec4i: return _read_into(p, v, Tag::Vec4i, &Sdf_Value::vec4i, _read_ivec<4>);
        // Dictionaries are handled by their own parser and exist only as single values; the array
        // switch has no case for them.
        case Crate_Value_Type::Dictionary: {
            Dictionary d;
            if (!_usda_parse_dictionary(p, &d)) return false;
            *v = sdf_value_dictionary(d);
            return true;
        }
        default: return _usda_error(p, "Unsupported scalar/tuple type in _usda_parse_typed_scalar_or_tuple");
    }
}

bool _usda_parse_typed_value(_Usda_Parser* p, std::string_view type_name, Sdf_Value* value,
                             Crate_Value_Type* crate_type, bool* is_array) {
    *value = Sdf_Value{};
    *crate_type = Crate_Value_Type::Invalid;
    *is_array = false;
    // The outputs were reset above, so any failure from here on leaves an empty value, the type
    // Invalid and is_array false. An unknown type name fails before a token is looked at.
    auto [row, known] = sdf_get_value_type_info(type_name);
    if (!known) return _usda_error(p, "Unrecognized USD value type");

    Usda_Token t = _usda_peek(p);
    // These two words stand for a value of any declared type, arrays included, so they are tested
    // before the type is considered. Only a bare identifier counts: a quoted "None" is ordinary
    // text.
    if (t.kind == Usda_Token_Kind::Identifier && (t.text == "AnimationBlock" || t.text == "None")) {
        // Dropping the peeked token is what consumes it. On the normal path the flag stays set, so
        // that the reader called below gets this token first.
        p->has_peeked = false;
        if (t.text == "None") {
            *value = sdf_value_value_block(Value_Block{});
            *crate_type = Crate_Value_Type::Value_Block;
        } else {
            *value = sdf_value_animation_block(Animation_Block{});
            *crate_type = Crate_Value_Type::Animation_Block;
        }
        // The reported type is that of the block and not the declared one, and is_array stays
        // false even for an array type.
        return true;
    }
    // This test comes after the block words, so None is still accepted for a type that cannot hold
    // a value.
    if (row.crate_type == Crate_Value_Type::Value_Block)
        return _usda_error(p, "Attributes of type 'opaque' or 'group' cannot be assigned values");

    Sdf_Value v;
    bool ok;
    // The layer's allocator signals a lack of memory by throwing, while the parser reports
    // failures by its return value. The exception is turned into a parser error here, so the
    // readers need no handling of their own.
    try {
        ok = row.is_array ? _usda_parse_typed_array(p, row, &v) : _usda_parse_typed_scalar_or_tuple(p, row.crate_type, &v);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        ok = _usda_error(p, USDA_OUT_OF_MEMORY);
    }
    // Results are copied out only below this point, so a partly read value does not reach the
    // caller.
    if (!ok) return false;
    *value = v;
    *crate_type = row.crate_type;
    *is_array = row.is_array;
    return true;
}

}  // namespace usd
