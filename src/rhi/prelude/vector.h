/*
 * Gives C++ code the vector types of the shading dialect, each stored as one array of lanes that a
 * union also exposes as letter members and swizzles. The operators are written once, in vec_ops,
 * and take and return aligned or bool vectors; a packed vector or a swizzle converts on the way
 * in, and the result is copied back lane by lane on assignment. Macros generate the constructors,
 * indexing and compound assignments that the six specializations share, and are undefined once
 * used. Typedefs then name the concrete types, and the assertions at the end pin the layouts of a
 * selection of them.
 */
#pragma once
// Vector types of the shading dialect (part of the prelude: include
// "rhi/prelude/prelude.h").
//
// vec<T, N> is the aligned vector (float3 is 16 bytes, aligned 16);
// packed_vec<T, N> has the element's alignment and no padding (packed_float3 is
// 12 bytes, aligned 4). Both carry .x .y .z .w / .r .g .b .a and every swizzle
// (.xy, .zyx, .rgba, ...); swizzles read as a vector and, when their lanes are
// distinct, can be assigned to. Packed vectors and swizzles convert implicitly
// to the aligned vector, aligned vectors to packed ones, scalars to vectors;
// conversions between element types are explicit (float3(int3(...))).
//
// Operators are hidden friends of vec<T, N> (found through argument-dependent
// lookup from vectors, packed vectors and swizzles alike), so mixing packed,
// aligned and swizzled operands resolves without templates getting in the way.
// Comparisons are component-wise and give bool vectors.

#include "rhi/prelude/half.h"
#include "rhi/prelude/swizzles.h"

namespace metal {

// Only declared here and defined for widths 2, 3 and 4 by the specializations below, so vec<float,
// 5> stays an incomplete type and a variable of it does not compile.
template <class T, int N>
struct vec;
// Aligned is a parameter rather than a typedef in the body because argument-dependent lookup goes
// through a type's template arguments but not through its member typedefs. Without it,
// packed_float3 + packed_float3 would not find the operators of vec_ops.
template <class T, int N, class Aligned = vec<T, N>>
struct packed_vec;

namespace lmk_detail {

// Compares each lane index with the ones after it, at compile time. For .xyx the indices are 0, 1,
// 0 and the pair a = 0, b = 2 matches, so the result is false; .zyx gives 2, 1, 0 and true.
template <int... I>
constexpr bool lanes_distinct() {
    constexpr int lanes[] = {I...};
    for (unsigned a = 0; a < sizeof...(I); ++a)
        for (unsigned b = a + 1; b < sizeof...(I); ++b)
            if (lanes[a] == lanes[b]) return false;
    return true;
}

// A swizzle: overlays the N lanes of its vector and names lanes I... of them.
// R is the vector type it reads as.
template <class R, class T, int N, int... I>
struct swz {
    T d_[N];

    operator R() const { return R(d_[I]...); }
    // Gives the vector where no conversion would take place: auto p = v.xy copies the swizzle
    // object with all its N lanes, while auto p = v.xy() yields the two-lane vector.
    R operator()() const { return R(d_[I]...); }

    swz& operator=(const R& v) {
        // The check sits in the body, which is instantiated only on use. A swizzle such as .xx can
        // therefore still be declared and read, and just an assignment to it fails to compile.
        static_assert(lanes_distinct<I...>(), "a swizzle with repeated lanes cannot be assigned to");
        int k = 0;
        ((d_[I] = v.d_[k++]), ...);
        return *this;
    }
    // The implicit copy assignment would copy all N lanes: for float4 values a and b, a.xy = b.xy
    // would also overwrite a.z and a.w. Going through R limits the copy to the named lanes and
    // reads them all before the first one is written.
    swz& operator=(const swz& o) { return *this = R(o); }
    // The compound forms build the full result in a temporary before a lane is written. They end
    // in the assignment above, so they need distinct lanes too.
    swz& operator+=(const R& v) { return *this = R(*this) + v; }
    swz& operator-=(const R& v) { return *this = R(*this) - v; }
    swz& operator*=(const R& v) { return *this = R(*this) * v; }
    swz& operator/=(const R& v) { return *this = R(*this) / v; }
};

// Operators shared by every vec<T, N>; a base class so that argument-dependent
// lookup from packed vectors and swizzles (whose template arguments name
// vec<T, N>) finds them.
template <class T, int N>
struct vec_ops {
    using V = vec<T, N>;
    using B = vec<bool, N>;

// The scalar forms win over broadcasting the scalar to a vector, because overload resolution ranks
// an arithmetic conversion above a user-defined one. The scalar takes the lane type first, so
// float3 * 2 multiplies by 2.0f. The cast to T undoes integer promotion: uchar lanes 200 and 100
// add up to 300 as int and are stored as 44.
#define LMK_VEC_BINARY(op)                                                           \
    friend V operator op(const V& p, const V& q) {                                    \
        V r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = T(p.d_[i] op q.d_[i]);                  \
        return r;                                                                     \
    }                                                                                 \
    friend V operator op(const V& p, T s) {                                           \
        V r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = T(p.d_[i] op s);                        \
        return r;                                                                     \
    }                                                                                 \
    friend V operator op(T s, const V& q) {                                           \
        V r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = T(s op q.d_[i]);                        \
        return r;                                                                     \
    }
    // The list is the same for every lane type, although % and the bitwise operators do not exist
    // for float. Bodies of friends in a class template are instantiated only when called, so a
    // float vector compiles as long as nobody applies these to it. For the same reason the
    // signatures may name V while vec, which derives from this class, is still incomplete.
    LMK_VEC_BINARY(+)
    LMK_VEC_BINARY(-)
    LMK_VEC_BINARY(*)
    LMK_VEC_BINARY(/)
    LMK_VEC_BINARY(%)
    LMK_VEC_BINARY(&)
    LMK_VEC_BINARY(|)
    LMK_VEC_BINARY(^)
#undef LMK_VEC_BINARY

    // Shifts use the count modulo the lane width, as the platform does.
    static constexpr T shift_mask = T(sizeof(T) * 8 - 1);
// C++ leaves a shift by a negative or too large count undefined, which the mask rules out. For int
// lanes it is 31, so 1 << 33 becomes 1 << 1 = 2 and a count of -1 becomes 31; for ushort lanes it
// is 15.
#define LMK_VEC_SHIFT(op)                                                            \
    friend V operator op(const V& p, const V& q) {                                    \
        V r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = T(p.d_[i] op (q.d_[i] & shift_mask));   \
        return r;                                                                     \
    }                                                                                 \
    friend V operator op(const V& p, T s) {                                           \
        V r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = T(p.d_[i] op (s & shift_mask));         \
        return r;                                                                     \
    }
    // A scalar on the left has no form of its own. It is broadcast and takes the vector form, so 1
    // << int3(1, 2, 3) gives (2, 4, 8).
    LMK_VEC_SHIFT(<<)
    LMK_VEC_SHIFT(>>)
#undef LMK_VEC_SHIFT

#define LMK_VEC_COMPARE(op)                                                          \
    friend B operator op(const V& p, const V& q) {                                    \
        B r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = p.d_[i] op q.d_[i];                     \
        return r;                                                                     \
    }                                                                                 \
    friend B operator op(const V& p, T s) {                                           \
        B r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = p.d_[i] op s;                           \
        return r;                                                                     \
    }                                                                                 \
    friend B operator op(T s, const V& q) {                                           \
        B r;                                                                          \
        for (int i = 0; i < N; ++i) r.d_[i] = s op q.d_[i];                           \
        return r;                                                                     \
    }
    LMK_VEC_COMPARE(<)
    LMK_VEC_COMPARE(<=)
    LMK_VEC_COMPARE(>)
    LMK_VEC_COMPARE(>=)
    LMK_VEC_COMPARE(==)
    LMK_VEC_COMPARE(!=)
    LMK_VEC_COMPARE(&&)
    LMK_VEC_COMPARE(||)
#undef LMK_VEC_COMPARE

    friend V operator-(const V& p) {
        V r;
        // Small integers are promoted to int before the negation, and the cast wraps the result
        // back into the lane: a uchar lane of 1 becomes -1 and is stored as 255.
        for (int i = 0; i < N; ++i) r.d_[i] = T(-p.d_[i]);
        return r;
    }
    // The result is an aligned vector whatever the operand was, so +v.zy turns a swizzle into a
    // plain vector.
    friend V operator+(const V& p) { return p; }
    friend V operator~(const V& p) {
        V r;
        // The cast drops the bits that promotion added: a uchar lane of 15 becomes -16 as int and
        // is stored as 240.
        for (int i = 0; i < N; ++i) r.d_[i] = T(~p.d_[i]);
        return r;
    }
    // True in the lanes that are zero: !int3(0, 5, 0) gives (true, false, true). Like the
    // comparisons it yields one bool per lane, so an if needs the lanes combined first. The && and
    // || above are overloaded functions and evaluate both operands, unlike the built-in ones.
    friend B operator!(const V& p) {
        B r;
        for (int i = 0; i < N; ++i) r.d_[i] = !p.d_[i];
        return r;
    }
};

}  // namespace lmk_detail

// Members shared by the aligned and the packed vectors of one width.
#define LMK_VEC_COMMON(Self)                                                                  \
    using value_type = T;                                                                     \
    static constexpr int size = N;                                                            \
    Self() = default;                                                                         \
    Self(const Self&) = default;                                                              \
    Self& operator=(const Self& o) {                                                          \
        for (int i = 0; i < N; ++i) d_[i] = o.d_[i];                                          \
        return *this;                                                                         \
    }                                                                                         \
    T& operator[](int i) { return d_[i]; }                                                    \
    const T& operator[](int i) const { return d_[i]; }                                        \
    T& operator[](unsigned i) { return d_[i]; }                                               \
    const T& operator[](unsigned i) const { return d_[i]; }                                   \
    T& operator[](long i) { return d_[i]; }                                                   \
    const T& operator[](long i) const { return d_[i]; }                                       \
    T& operator[](unsigned long i) { return d_[i]; }                                          \
    const T& operator[](unsigned long i) const { return d_[i]; }

#define LMK_VEC_COMPOUND                                                                      \
    vec& operator+=(const vec& o) { return *this = *this + o; }                               \
    vec& operator-=(const vec& o) { return *this = *this - o; }                               \
    vec& operator*=(const vec& o) { return *this = *this * o; }                               \
    vec& operator/=(const vec& o) { return *this = *this / o; }                               \
    vec& operator%=(const vec& o) { return *this = *this % o; }                               \
    vec& operator&=(const vec& o) { return *this = *this & o; }                               \
    vec& operator|=(const vec& o) { return *this = *this | o; }                               \
    vec& operator^=(const vec& o) { return *this = *this ^ o; }                               \
    vec& operator<<=(const vec& o) { return *this = *this << o; }                             \
    vec& operator>>=(const vec& o) { return *this = *this >> o; }                             \
    template <class U, class A>                                                               \
    explicit vec(const packed_vec<U, N, A>& o) {                                              \
        for (int i = 0; i < N; ++i) d_[i] = T(o.d_[i]);                                       \
    }                                                                                         \
    template <class U>                                                                        \
    explicit vec(const vec<U, N>& o) {                                                        \
        for (int i = 0; i < N; ++i) d_[i] = T(o.d_[i]);                                       \
    }                                                                                         \
    template <class R, class U, int M, int... I>                                              \
        requires(sizeof...(I) == N)                                                           \
    explicit vec(const lmk_detail::swz<R, U, M, I...>& s) {                                   \
        int k = 0;                                                                            \
        ((d_[k++] = T(s.d_[I])), ...);                                                        \
    }

template <class T>
struct alignas(2 * sizeof(T)) vec<T, 2> : lmk_detail::vec_ops<T, 2> {
    // The specialization has no parameter N, so the shared macros take the width from this
    // constant.
    static constexpr int N = 2;
    // All members start at the same address and hold lanes of type T, so x, r and d_[0] are one
    // lane under three names. The constructors initialize d_, and the loops in the macros work on
    // it alone.
    union {
        T d_[2];
        struct { T x, y; };
        struct { T r, g; };
        LMK_PRELUDE_SWIZZLES_2
    };
    // Copy assignment is written out in this macro because the swizzles in the union have their
    // own, which deletes the implicit one. The default constructor is trivial: a vector declared
    // without an initializer holds indeterminate lanes. The index overloads cover int, unsigned,
    // long and unsigned long so that none of these is ambiguous, and the index is not
    // range-checked.
    LMK_VEC_COMMON(vec)
    LMK_VEC_COMPOUND
    constexpr vec(T s) : d_{s, s} {}
    // Reading a two-lane swizzle ends here, since it expands to one scalar per lane.
    constexpr vec(T a0, T a1) : d_{a0, a1} {}
};

// Aligned like four lanes, so one lane of padding follows the three: half takes 6 bytes of data
// and occupies 8. Copy assignment leaves the padding alone, so equal vectors may still differ when
// compared byte by byte.
template <class T>
struct alignas(4 * sizeof(T)) vec<T, 3> : lmk_detail::vec_ops<T, 3> {
    static constexpr int N = 3;
    union {
        T d_[3];
        struct { T x, y, z; };
        struct { T r, g, b; };
        LMK_PRELUDE_SWIZZLES_3
    };
    LMK_VEC_COMMON(vec)
    LMK_VEC_COMPOUND
    constexpr vec(T s) : d_{s, s, s} {}
    constexpr vec(T a0, T a1, T a2) : d_{a0, a1, a2} {}
    // The mixed constructors take aligned vectors, to which swizzles and packed vectors convert
    // first, as in float3(v.xy, 1.0f). Two plain scalars do not compile: broadcasting either one
    // fits a constructor, which makes the call ambiguous.
    vec(const vec<T, 2>& v, T a2) : d_{v.d_[0], v.d_[1], a2} {}
    vec(T a0, const vec<T, 2>& v) : d_{a0, v.d_[0], v.d_[1]} {}
};

template <class T>
struct alignas(4 * sizeof(T)) vec<T, 4> : lmk_detail::vec_ops<T, 4> {
    static constexpr int N = 4;
    union {
        T d_[4];
        struct { T x, y, z, w; };
        struct { T r, g, b, a; };
        LMK_PRELUDE_SWIZZLES_4
    };
    LMK_VEC_COMMON(vec)
    LMK_VEC_COMPOUND
    constexpr vec(T s) : d_{s, s, s, s} {}
    constexpr vec(T a0, T a1, T a2, T a3) : d_{a0, a1, a2, a3} {}
    vec(const vec<T, 2>& v, T a2, T a3) : d_{v.d_[0], v.d_[1], a2, a3} {}
    vec(T a0, const vec<T, 2>& v, T a3) : d_{a0, v.d_[0], v.d_[1], a3} {}
    vec(T a0, T a1, const vec<T, 2>& v) : d_{a0, a1, v.d_[0], v.d_[1]} {}
    // A scalar can be broadcast into either half, so float4(p, 1.0f) with a float2 p also lands
    // here and gives (p.x, p.y, 1, 1).
    vec(const vec<T, 2>& p, const vec<T, 2>& q) : d_{p.d_[0], p.d_[1], q.d_[0], q.d_[1]} {}
    vec(const vec<T, 3>& v, T a3) : d_{v.d_[0], v.d_[1], v.d_[2], a3} {}
    vec(T a0, const vec<T, 3>& v) : d_{a0, v.d_[0], v.d_[1], v.d_[2]} {}
};

// Packed vectors: element alignment, no padding. Arithmetic goes through the
// aligned vector (implicit conversion both ways).
#define LMK_PACKED_COMMON                                                                     \
    LMK_VEC_COMMON(packed_vec)                                                                \
    packed_vec(const Aligned& v) {                                                            \
        for (int i = 0; i < N; ++i) d_[i] = v.d_[i];                                          \
    }                                                                                         \
    packed_vec(T s) {                                                                         \
        for (int i = 0; i < N; ++i) d_[i] = s;                                                \
    }                                                                                         \
    packed_vec& operator=(const Aligned& v) {                                                 \
        for (int i = 0; i < N; ++i) d_[i] = v.d_[i];                                          \
        return *this;                                                                         \
    }                                                                                         \
    packed_vec& operator=(T s) {                                                              \
        for (int i = 0; i < N; ++i) d_[i] = s;                                                \
        return *this;                                                                         \
    }                                                                                         \
    operator Aligned() const {                                                                \
        Aligned v;                                                                            \
        for (int i = 0; i < N; ++i) v.d_[i] = d_[i];                                          \
        return v;                                                                             \
    }                                                                                         \
    packed_vec& operator+=(const Aligned& o) { return *this = Aligned(*this) + o; }           \
    packed_vec& operator-=(const Aligned& o) { return *this = Aligned(*this) - o; }           \
    packed_vec& operator*=(const Aligned& o) { return *this = Aligned(*this) * o; }           \
    packed_vec& operator/=(const Aligned& o) { return *this = Aligned(*this) / o; }

template <class T, class Aligned>
struct packed_vec<T, 2, Aligned> {
    static constexpr int N = 2;
    union {
        T d_[2];
        struct { T x, y; };
        struct { T r, g; };
        LMK_PRELUDE_SWIZZLES_2
    };
    // The conversions copy lanes instead of reinterpreting the address, since a packed vector may
    // sit where the aligned type may not, such as at offset 4. Of the compound assignments only
    // +=, -=, *= and /= exist here; others are spelled out, as in p = p % q, which assigns the
    // aligned result back.
    LMK_PACKED_COMMON
    packed_vec(T a0, T a1) : d_{a0, a1} {}
};

// Without alignas the elements of an array lie 12 bytes apart for float, against 16 for the
// aligned type, so the two cannot stand in for each other in a buffer.
template <class T, class Aligned>
struct packed_vec<T, 3, Aligned> {
    static constexpr int N = 3;
    union {
        T d_[3];
        struct { T x, y, z; };
        struct { T r, g, b; };
        LMK_PRELUDE_SWIZZLES_3
    };
    LMK_PACKED_COMMON
    packed_vec(T a0, T a1, T a2) : d_{a0, a1, a2} {}
};

// As large as the aligned type but placed differently in a record: after a single float,
// packed_float4 starts at offset 4 and float4 at offset 16.
template <class T, class Aligned>
struct packed_vec<T, 4, Aligned> {
    static constexpr int N = 4;
    union {
        T d_[4];
        struct { T x, y, z, w; };
        struct { T r, g, b, a; };
        LMK_PRELUDE_SWIZZLES_4
    };
    LMK_PACKED_COMMON
    packed_vec(T a0, T a1, T a2, T a3) : d_{a0, a1, a2, a3} {}
};

#undef LMK_PACKED_COMMON
#undef LMK_VEC_COMPOUND
#undef LMK_VEC_COMMON

// Scalar type names of the dialect.
typedef unsigned int uint;
typedef unsigned short ushort;
typedef unsigned char uchar;
// A scalar name only: the list below makes no vectors of it.
typedef unsigned long ulong;

// Pastes the width onto the name, so the uint line yields uint2 to uint4 and packed_uint2 to
// packed_uint4.
#define LMK_VECTOR_TYPES(T, name)                    \
    typedef vec<T, 2> name##2;                       \
    typedef vec<T, 3> name##3;                       \
    typedef vec<T, 4> name##4;                       \
    typedef packed_vec<T, 2> packed_##name##2;       \
    typedef packed_vec<T, 3> packed_##name##3;       \
    typedef packed_vec<T, 4> packed_##name##4;
LMK_VECTOR_TYPES(float, float)
LMK_VECTOR_TYPES(half, half)
LMK_VECTOR_TYPES(int, int)
LMK_VECTOR_TYPES(uint, uint)
LMK_VECTOR_TYPES(short, short)
LMK_VECTOR_TYPES(ushort, ushort)
LMK_VECTOR_TYPES(char, char)
LMK_VECTOR_TYPES(uchar, uchar)
LMK_VECTOR_TYPES(bool, bool)
#undef LMK_VECTOR_TYPES

// The platform's layouts, which records shared with the host rely on.
static_assert(sizeof(float2) == 8 && alignof(float2) == 8, "float2 layout");
// The size also shows that the empty base vec_ops takes no room; a data member added there would
// break this assertion.
static_assert(sizeof(float3) == 16 && alignof(float3) == 16, "float3 layout");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4 layout");
static_assert(sizeof(packed_float2) == 8 && alignof(packed_float2) == 4, "packed_float2 layout");
static_assert(sizeof(packed_float3) == 12 && alignof(packed_float3) == 4, "packed_float3 layout");
// The size equals that of float4, so the alignment is what tells the two apart here.
static_assert(sizeof(packed_float4) == 16 && alignof(packed_float4) == 4, "packed_float4 layout");
static_assert(sizeof(uint2) == 8 && sizeof(uint3) == 16 && sizeof(packed_uint3) == 12, "uint vector layout");
// Holds only while half is two bytes: three lanes make 6, rounded up to the alignment of 8 in the
// aligned type.
static_assert(sizeof(half3) == 8 && sizeof(packed_half3) == 6, "half vector layout");
static_assert(sizeof(bool3) == 4, "bool vector layout");

}  // namespace metal
