/*
 * Builds a set of scalar, half and vector maths functions by macro expansion. Each table entry
 * gives one expression, from which the macros make a float overload, a half overload that widens
 * to float and rounds the result back, and 2, 3 and 4 lane overloads that call the scalar one
 * through lmk_detail::map. Order matters: a scalar overload must be declared before the vector
 * forms whose lambdas call it, and the forwarding templates at the end must follow the overloads
 * they forward to. Functions keep no state, and the helper macros are undefined once their last
 * expansion is done.
 */
#pragma once
// Maths library of the shading dialect (part of the prelude: include
// "rhi/prelude/prelude.h").
//
// Every function is a plain (non-template) overload per type, so packed
// vectors, swizzles and scalars passed where a vector is expected convert
// implicitly and calls resolve the way they would in the platform's language.
// Nothing here assumes finite values: NaN and infinity tests work, and the
// results follow the platform's precise semantics (fract, fmod, saturate, mix,
// clamp, sign, step, smoothstep below). The precise:: and fast:: forms are the
// same functions: no fast-math anywhere.

#include "rhi/prelude/vector.h"

namespace metal {

namespace lmk_detail {

// Gate for the abs template below. Vectors, packed vectors and swizzles stay false, so the
// template drops out for them and the plain vector overloads can take them by implicit conversion.
// Without the gate the template would deduce their exact type and win over any conversion.
template <class T>
struct is_abs_scalar {
    static constexpr bool value = false;
};
// Each specialisation admits exactly one type, since template matching does no promotion. A new
// scalar type for abs needs its own line here and a branch in abs that can handle it.
template <> struct is_abs_scalar<int> { static constexpr bool value = true; };
template <> struct is_abs_scalar<long> { static constexpr bool value = true; };
template <> struct is_abs_scalar<short> { static constexpr bool value = true; };
template <> struct is_abs_scalar<char> { static constexpr bool value = true; };
template <> struct is_abs_scalar<float> { static constexpr bool value = true; };
template <> struct is_abs_scalar<half> { static constexpr bool value = true; };

// Applies a scalar function lane by lane.
template <class R, class V, class F>
inline R map(const V& p, F f) {
    // r starts uninitialised and the loop fills V::size lanes, so R must have exactly as many
    // lanes as V. Only the element type may differ, as when isnan maps float lanes to bool lanes.
    R r;
    for (int i = 0; i < V::size; ++i) r.d_[i] = f(p.d_[i]);
    return r;
}
// Both operands deduce the same V, so they must already be the same vector type. The conversion of
// packed vectors or swizzles happens earlier, at the call to the public overload.
template <class R, class V, class F>
inline R map(const V& p, const V& q, F f) {
    R r;
    for (int i = 0; i < V::size; ++i) r.d_[i] = f(p.d_[i], q.d_[i]);
    return r;
}
// The three-operand form, used by functions such as clamp, mix and fma, has the same rule: one V
// for all inputs and an R of equal lane count.
template <class R, class V, class F>
inline R map(const V& p, const V& q, const V& s, F f) {
    R r;
    for (int i = 0; i < V::size; ++i) r.d_[i] = f(p.d_[i], q.d_[i], s.d_[i]);
    return r;
}

// The value a packed vector or swizzle stands for (used by templates that
// cannot rely on implicit conversions).
template <class T>
inline const T& value(const T& x) {
    // Fallback for types that already are plain values: it hands back a reference to the argument
    // without a copy. The swizzle and packed overloads below are more specialised, so overload
    // resolution prefers them for those types.
    return x;
}
// R is the first template argument of the swizzle type, so the result type is read off the proxy
// and the caller need not name it.
template <class R, class T, int N, int... I>
inline R value(const swz<R, T, N, I...>& s) {
    return R(s);
}
// A plays the same part for packed vectors: the type carried as the third template argument is the
// one the packed value converts to.
template <class T, int N, class A>
inline A value(const packed_vec<T, N, A>& p) {
    return A(p);
}

// Fractional part, always below 1 for finite input and also for negative x: fract_f(-0.25) is
// -0.25 - (-1) = 0.75.
inline float fract_f(float x) {
    // NaN has to leave early: the comparison in the last line is false for NaN and would turn it
    // into the upper limit.
    if (__builtin_isnan(x)) return x;
    // Infinity minus its own floor would be NaN, so infinity is answered with 0 before the
    // subtraction.
    if (__builtin_isinf(x)) return 0.0f;
    float f = x - __builtin_floorf(x);
    // The limit is the largest float below 1. For a tiny negative x such as -1e-10 the floor is -1
    // and the sum rounds to exactly 1.0, which this line pulls back below 1.
    return f < 0x1.fffffep-1f ? f : 0x1.fffffep-1f;
}
// Gives 1 or -1 for nonzero numbers, including the infinities.
inline float sign_f(float x) {
    if (x > 0.0f) return 1.0f;
    if (x < 0.0f) return -1.0f;
    // NaN fails both comparisons above, so without this test it would reach the last line and be
    // returned as NaN instead of 0.
    if (__builtin_isnan(x)) return 0.0f;
    return x;  // keeps the zero's sign
}
// The order of the two calls decides the odd cases. fmaxf returns the other operand when one is
// NaN, so a NaN x becomes lo, and saturate(NaN) is 0. If lo is greater than hi the outer minimum
// wins and the result is hi.
inline float clamp_f(float x, float lo, float hi) { return __builtin_fminf(__builtin_fmaxf(x, lo), hi); }
// Cubic ramp from 0 at e0 to 1 at e1. With e0 = 0, e1 = 2 and x = 0.5, t is 0.25 and the result is
// 0.0625 * 2.5 = 0.15625. For equal edges the division gives an infinity or NaN, which clamp_f
// turns into 0 at or below the edge and 1 above it.
inline float smoothstep_f(float e0, float e1, float x) {
    float t = clamp_f((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
// Rounded to float, and cospi, sinpi and tanpi multiply by it in float. Their results carry that
// rounding: sinpi(1.0f) is about -8.7e-8 and not exactly 0.
constexpr float pi_f = 3.14159265358979323846f;

}  // namespace lmk_detail

// ---------------------------------------------------------------------------
// Scalar float functions, their half forms and their vector forms.

#define LMK_VEC_UNARY(name, T)                                                                              \
    inline vec<T, 2> name(const vec<T, 2>& v) { return lmk_detail::map<vec<T, 2>>(v, [](T x) { return name(x); }); } \
    inline vec<T, 3> name(const vec<T, 3>& v) { return lmk_detail::map<vec<T, 3>>(v, [](T x) { return name(x); }); } \
    inline vec<T, 4> name(const vec<T, 4>& v) { return lmk_detail::map<vec<T, 4>>(v, [](T x) { return name(x); }); }

// The lambdas are not templates, so name(x, y) is looked up where the macro is expanded. The
// scalar overload for T must therefore already be declared at that point.
#define LMK_VEC_BINARY_FN(name, T)                                                                        \
    inline vec<T, 2> name(const vec<T, 2>& p, const vec<T, 2>& q) {                                        \
        return lmk_detail::map<vec<T, 2>>(p, q, [](T x, T y) { return name(x, y); });                      \
    }                                                                                                     \
    inline vec<T, 3> name(const vec<T, 3>& p, const vec<T, 3>& q) {                                        \
        return lmk_detail::map<vec<T, 3>>(p, q, [](T x, T y) { return name(x, y); });                      \
    }                                                                                                     \
    inline vec<T, 4> name(const vec<T, 4>& p, const vec<T, 4>& q) {                                        \
        return lmk_detail::map<vec<T, 4>>(p, q, [](T x, T y) { return name(x, y); });                      \
    }

// Same requirement as the two-operand macro: the scalar name(T, T, T) has to come first. All three
// arguments are full vectors here, so a scalar bound or weight has to convert to one.
#define LMK_VEC_TERNARY_FN(name, T)                                                                       \
    inline vec<T, 2> name(const vec<T, 2>& p, const vec<T, 2>& q, const vec<T, 2>& s) {                    \
        return lmk_detail::map<vec<T, 2>>(p, q, s, [](T x, T y, T z) { return name(x, y, z); });           \
    }                                                                                                     \
    inline vec<T, 3> name(const vec<T, 3>& p, const vec<T, 3>& q, const vec<T, 3>& s) {                    \
        return lmk_detail::map<vec<T, 3>>(p, q, s, [](T x, T y, T z) { return name(x, y, z); });           \
    }                                                                                                     \
    inline vec<T, 4> name(const vec<T, 4>& p, const vec<T, 4>& q, const vec<T, 4>& s) {                    \
        return lmk_detail::map<vec<T, 4>>(p, q, s, [](T x, T y, T z) { return name(x, y, z); });           \
    }

// Host code that included the C++ <math.h> before the prelude already sees
// std's float overloads of the C maths names in the global namespace; the
// prelude then reuses those (same results) instead of declaring rivals that
// would make every call ambiguous.
#if defined(_GLIBCXX_MATH_H)
#define LMK_STD_SCALAR(name, ...) using ::name;
#else
// The variadic part is the whole float declaration and is emitted as written. The other branch
// discards it and imports the global name, so only the float scalar depends on the branch; half
// and vector forms are generated either way.
#define LMK_STD_SCALAR(name, ...) __VA_ARGS__
#endif

// expr must be written in terms of a float named x. The half overload declares its own float x, so
// the same text serves both, and rounding to half happens once, at the end.
#define LMK_FLOAT_UNARY_STD(name, expr)                                       \
    LMK_STD_SCALAR(name, inline float name(float x) { return expr; })         \
    inline half name(half h) {                                                \
        float x = h;                                                          \
        return half(expr);                                                    \
    }                                                                         \
    LMK_VEC_UNARY(name, float)                                                \
    LMK_VEC_UNARY(name, half)

// Two-operand counterpart: expr uses x for the first argument and y for the second, in call order.
// The scalars are emitted before the vector forms that call them.
#define LMK_FLOAT_BINARY_STD(name, expr)                                      \
    LMK_STD_SCALAR(name, inline float name(float x, float y) { return expr; }) \
    inline half name(half hx, half hy) {                                      \
        float x = hx, y = hy;                                                 \
        return half(expr);                                                    \
    }                                                                         \
    LMK_VEC_BINARY_FN(name, float)                                            \
    LMK_VEC_BINARY_FN(name, half)

// Differs from the STD variant in that the float overload is always declared here, never imported
// from the global namespace.
#define LMK_FLOAT_UNARY(name, expr)                                           \
    inline float name(float x) { return expr; }                               \
    inline half name(half h) {                                                \
        float x = h;                                                          \
        return half(expr);                                                    \
    }                                                                         \
    LMK_VEC_UNARY(name, float)                                                \
    LMK_VEC_UNARY(name, half)

// Argument order matters in the entries. step(0.5, 0.5) tests y < x, which is false, and gives 1.
// powr returns NaN for a negative base, while pow(-2, 2) is 4. min and max go through fminf and
// fmaxf, so a single NaN operand yields the other operand.
#define LMK_FLOAT_BINARY(name, expr)                                          \
    inline float name(float x, float y) { return expr; }                      \
    inline half name(half hx, half hy) {                                      \
        float x = hx, y = hy;                                                 \
        return half(expr);                                                    \
    }                                                                         \
    LMK_VEC_BINARY_FN(name, float)                                            \
    LMK_VEC_BINARY_FN(name, half)

// z is the last argument: the upper bound in clamp, the addend in mad, the weight in mix. mix does
// not limit the weight, so mix(2, 6, 1.5) is 2 + 4 * 1.5 = 8.
#define LMK_FLOAT_TERNARY(name, expr)                                         \
    inline float name(float x, float y, float z) { return expr; }             \
    inline half name(half hx, half hy, half hz) {                             \
        float x = hx, y = hy, z = hz;                                         \
        return half(expr);                                                    \
    }                                                                         \
    LMK_VEC_TERNARY_FN(name, float)                                           \
    LMK_VEC_TERNARY_FN(name, half)

// Entries that look alike are not interchangeable: round takes halves away from zero, so
// round(2.5) is 3, while rint follows the current rounding mode and gives 2 under the default one.
LMK_FLOAT_UNARY_STD(acos, __builtin_acosf(x))
LMK_FLOAT_UNARY_STD(acosh, __builtin_acoshf(x))
LMK_FLOAT_UNARY_STD(asin, __builtin_asinf(x))
LMK_FLOAT_UNARY_STD(asinh, __builtin_asinhf(x))
LMK_FLOAT_UNARY_STD(atan, __builtin_atanf(x))
LMK_FLOAT_UNARY_STD(atanh, __builtin_atanhf(x))
LMK_FLOAT_UNARY_STD(ceil, __builtin_ceilf(x))
LMK_FLOAT_UNARY_STD(cos, __builtin_cosf(x))
LMK_FLOAT_UNARY_STD(cosh, __builtin_coshf(x))
LMK_FLOAT_UNARY(cospi, __builtin_cosf(x * lmk_detail::pi_f))
LMK_FLOAT_UNARY_STD(exp, __builtin_expf(x))
LMK_FLOAT_UNARY_STD(exp2, __builtin_exp2f(x))
LMK_FLOAT_UNARY(exp10, __builtin_powf(10.0f, x))
LMK_FLOAT_UNARY_STD(fabs, __builtin_fabsf(x))
LMK_FLOAT_UNARY_STD(floor, __builtin_floorf(x))
LMK_FLOAT_UNARY(fract, lmk_detail::fract_f(x))
LMK_FLOAT_UNARY_STD(log, __builtin_logf(x))
LMK_FLOAT_UNARY_STD(log2, __builtin_log2f(x))
LMK_FLOAT_UNARY_STD(log10, __builtin_log10f(x))
LMK_FLOAT_UNARY_STD(rint, __builtin_rintf(x))
LMK_FLOAT_UNARY_STD(round, __builtin_roundf(x))
LMK_FLOAT_UNARY(rsqrt, 1.0f / __builtin_sqrtf(x))
LMK_FLOAT_UNARY(saturate, lmk_detail::clamp_f(x, 0.0f, 1.0f))
LMK_FLOAT_UNARY(sign, lmk_detail::sign_f(x))
LMK_FLOAT_UNARY_STD(sin, __builtin_sinf(x))
LMK_FLOAT_UNARY_STD(sinh, __builtin_sinhf(x))
LMK_FLOAT_UNARY(sinpi, __builtin_sinf(x * lmk_detail::pi_f))
LMK_FLOAT_UNARY_STD(sqrt, __builtin_sqrtf(x))
LMK_FLOAT_UNARY_STD(tan, __builtin_tanf(x))
LMK_FLOAT_UNARY_STD(tanh, __builtin_tanhf(x))
LMK_FLOAT_UNARY(tanpi, __builtin_tanf(x * lmk_detail::pi_f))
LMK_FLOAT_UNARY_STD(trunc, __builtin_truncf(x))

LMK_FLOAT_BINARY_STD(atan2, __builtin_atan2f(x, y))
LMK_FLOAT_BINARY_STD(copysign, __builtin_copysignf(x, y))
LMK_FLOAT_BINARY_STD(fdim, __builtin_fdimf(x, y))
LMK_FLOAT_BINARY_STD(fmax, __builtin_fmaxf(x, y))
LMK_FLOAT_BINARY_STD(fmin, __builtin_fminf(x, y))
LMK_FLOAT_BINARY_STD(fmod, __builtin_fmodf(x, y))
LMK_FLOAT_BINARY(max, __builtin_fmaxf(x, y))
LMK_FLOAT_BINARY(min, __builtin_fminf(x, y))
LMK_FLOAT_BINARY_STD(pow, __builtin_powf(x, y))
LMK_FLOAT_BINARY_STD(nextafter, __builtin_nextafterf(x, y))
LMK_FLOAT_BINARY(powr, x < 0.0f ? __builtin_nanf("") : __builtin_powf(x, y))
LMK_FLOAT_BINARY(step, y < x ? 0.0f : 1.0f)  // step(edge, x)
LMK_FLOAT_BINARY(divide, x / y)

LMK_FLOAT_TERNARY(clamp, lmk_detail::clamp_f(x, y, z))
LMK_STD_SCALAR(fma, inline float fma(float x, float y, float z) { return __builtin_fmaf(x, y, z); })
inline half fma(half x, half y, half z) { return half(__builtin_fmaf(float(x), float(y), float(z))); }
// fma has its scalars written out above because there is no three-operand macro that can import a
// global float overload. These vector forms rely on both scalars being in place.
LMK_VEC_TERNARY_FN(fma, float)
LMK_VEC_TERNARY_FN(fma, half)
LMK_FLOAT_TERNARY(mad, x * y + z)
LMK_FLOAT_TERNARY(mix, x + (y - x) * z)
LMK_FLOAT_TERNARY(smoothstep, lmk_detail::smoothstep_f(x, y, z))

// abs of a scalar is a constrained template: in host code that also sees the C
// library's abs, the library's (identical) overload wins instead of clashing.
template <class T>
    requires lmk_detail::is_abs_scalar<T>::value
inline T abs(T x) {
    // The branches are if constexpr, so x.bits is compiled only for half. Float and half clear the
    // sign bit instead of comparing with 0, which also turns -0.0 into 0.0. For short and char the
    // negation is done in int and T(...) narrows it back.
    if constexpr (__is_same(T, float)) return __builtin_fabsf(x);
    else if constexpr (__is_same(T, half)) return half::from_bits(uint16_t(x.bits & 0x7FFFu));
    else return x < 0 ? T(-x) : x;
}
// The lambdas reach the constrained template with exactly T, so each element type listed here must
// also be admitted by is_abs_scalar.
LMK_VEC_UNARY(abs, float)
LMK_VEC_UNARY(abs, half)
LMK_VEC_UNARY(abs, int)
LMK_VEC_UNARY(abs, short)
LMK_VEC_UNARY(abs, char)

inline float sincos(float x, float& c) {
    // x is a copy, so the caller may pass the same variable for x and c: the sine is still taken
    // from the original angle.
    c = __builtin_cosf(x);
    return __builtin_sinf(x);
}
// Each lane of x is passed by value before that lane of c is written, so x and c may be the same
// vector here too.
#define LMK_SINCOS_VEC(N)                                        \
    inline vec<float, N> sincos(const vec<float, N>& x, vec<float, N>& c) { \
        vec<float, N> s;                                         \
        for (int i = 0; i < N; ++i) s.d_[i] = sincos(x.d_[i], c.d_[i]); \
        return s;                                                \
    }
LMK_SINCOS_VEC(2)
LMK_SINCOS_VEC(3)
LMK_SINCOS_VEC(4)
#undef LMK_SINCOS_VEC

LMK_STD_SCALAR(ldexp, inline float ldexp(float x, int e) { return __builtin_ldexpf(x, e); })
LMK_STD_SCALAR(frexp, inline float frexp(float x, int& e) { return __builtin_frexpf(x, &e); })
LMK_STD_SCALAR(modf, inline float modf(float x, float& i) { return __builtin_modff(x, &i); })

// ---------------------------------------------------------------------------
// Integer functions.

#define LMK_INT_FNS(T)                                                                     \
    inline T min(T x, T y) { return y < x ? y : x; }                                       \
    inline T max(T x, T y) { return x < y ? y : x; }                                       \
    inline T clamp(T x, T lo, T hi) { return min(max(x, lo), hi); }                        \
    LMK_VEC_BINARY_FN(min, T)                                                              \
    LMK_VEC_BINARY_FN(max, T)                                                              \
    LMK_VEC_TERNARY_FN(clamp, T)
LMK_INT_FNS(int)
LMK_INT_FNS(uint)
LMK_INT_FNS(short)
LMK_INT_FNS(ushort)
#undef LMK_INT_FNS

// min, max and clamp with a float and integer operands mixed (max(x, 0)):
// computed in float, where the plain overloads alone would be ambiguous.
namespace lmk_detail {
// Types must match exactly. bool, char and half are not counted, so calls with those operands do
// not reach the mixed overloads.
template <class T>
constexpr bool is_integer_scalar = __is_same(T, int) || __is_same(T, uint) || __is_same(T, short) ||
                                   __is_same(T, ushort) || __is_same(T, long) || __is_same(T, ulong);
// Three folds: every type is float or a listed integer, at least one is float, and at least one is
// an integer. (float, int) passes; (float, float), (int, int) and (half, int) fail and are left to
// the plain overloads.
template <class... A>
constexpr bool float_int_mix = ((__is_same(A, float) || is_integer_scalar<A>) && ...) &&
                               (__is_same(A, float) || ...) && (is_integer_scalar<A> || ...);
}  // namespace lmk_detail
// Integers are rounded to float first, so values beyond 24 bits can change: 16777217 is compared
// and returned as 16777216.
template <class A, class B>
    requires lmk_detail::float_int_mix<A, B>
inline float min(A x, B y) {
    // With both operands float the constraint no longer holds, so this call lands on the plain
    // float overload and does not recurse.
    return min(float(x), float(y));
}
// The result is float even when the integer wins: max(2.5f, 3) gives 3.0f.
template <class A, class B>
    requires lmk_detail::float_int_mix<A, B>
inline float max(A x, B y) {
    return max(float(x), float(y));
}
// The three types are deduced separately, so any mix works: clamp(1.5f, 0, 1) gives 1.0f.
template <class A, class B, class C>
    requires lmk_detail::float_int_mix<A, B, C>
inline float clamp(A x, B lo, C hi) {
    return clamp(float(x), float(lo), float(hi));
}

inline uint popcount(uint x) { return uint(__builtin_popcount(x)); }
// The cast to uint counts the two's complement pattern, so popcount(-1) is 32.
inline int popcount(int x) { return __builtin_popcount(uint(x)); }
// __builtin_clz is undefined for 0, so zero is answered separately with the full width of 32.
// clz(1u) is 31.
inline uint clz(uint x) { return x == 0 ? 32u : uint(__builtin_clz(x)); }
// Works on the bit pattern, so any negative number gives 0 because its top bit is set.
inline int clz(int x) { return int(clz(uint(x))); }
// Zero needs the same separate answer, as __builtin_ctz is undefined for it. ctz(8u) is 3.
inline uint ctz(uint x) { return x == 0 ? 32u : uint(__builtin_ctz(x)); }
inline int ctz(int x) { return int(ctz(uint(x))); }
// Reverses by swapping ever larger groups: neighbouring bits, then pairs, then nibbles, and last
// the four bytes. Starting from 1 the value goes 2, 8, 0x80, 0x80000000.
inline uint reverse_bits(uint x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
// One operand is widened before multiplying, so the product is formed in 64 bits and its top half
// survives: mulhi(0x80000000, 4) is 2. Widening the result instead would lose it.
inline uint mulhi(uint x, uint y) { return uint((uint64_t(x) * y) >> 32); }
LMK_VEC_UNARY(popcount, uint)
LMK_VEC_UNARY(popcount, int)

// ---------------------------------------------------------------------------
// Relational functions.

#define LMK_CLASSIFY(name, expr)                                                           \
    LMK_STD_SCALAR(name, inline bool name(float x) { return expr; })                       \
    inline bool name(half h) {                                                             \
        float x = h;                                                                       \
        return expr;                                                                       \
    }                                                                                      \
    inline vec<bool, 2> name(const vec<float, 2>& v) { return lmk_detail::map<vec<bool, 2>>(v, [](float x) { return expr; }); } \
    inline vec<bool, 3> name(const vec<float, 3>& v) { return lmk_detail::map<vec<bool, 3>>(v, [](float x) { return expr; }); } \
    inline vec<bool, 4> name(const vec<float, 4>& v) { return lmk_detail::map<vec<bool, 4>>(v, [](float x) { return expr; }); }
LMK_CLASSIFY(isnan, __builtin_isnan(x))
LMK_CLASSIFY(isinf, __builtin_isinf(x))
LMK_CLASSIFY(isfinite, __builtin_isfinite(x))
LMK_CLASSIFY(isnormal, __builtin_isnormal(x))
LMK_CLASSIFY(signbit, __builtin_signbit(x) != 0)
#undef LMK_CLASSIFY

inline bool any(bool b) { return b; }
// The scalar forms return their argument, so code written as all(p < q) also compiles when p and q
// are scalars.
inline bool all(bool b) { return b; }
inline bool any(const vec<bool, 2>& v) { return v.d_[0] || v.d_[1]; }
inline bool any(const vec<bool, 3>& v) { return v.d_[0] || v.d_[1] || v.d_[2]; }
inline bool any(const vec<bool, 4>& v) { return v.d_[0] || v.d_[1] || v.d_[2] || v.d_[3]; }
inline bool all(const vec<bool, 2>& v) { return v.d_[0] && v.d_[1]; }
inline bool all(const vec<bool, 3>& v) { return v.d_[0] && v.d_[1] && v.d_[2]; }
inline bool all(const vec<bool, 4>& v) { return v.d_[0] && v.d_[1] && v.d_[2] && v.d_[3]; }

// select(a, b, c): b where c is true, else a.
#define LMK_SELECT(T)                                                                      \
    inline T select(T a, T b, bool c) { return c ? b : a; }                                \
    LMK_SELECT_VEC(T, 2)                                                                   \
    LMK_SELECT_VEC(T, 3)                                                                   \
    LMK_SELECT_VEC(T, 4)
// The first overload picks lane by lane: select((1, 2), (5, 6), (true, false)) is (5, 2). The
// second takes one bool and returns one operand whole. LMK_SELECT names this macro before it is
// defined, which works because expansion happens only at the uses below.
#define LMK_SELECT_VEC(T, N)                                                               \
    inline vec<T, N> select(const vec<T, N>& a, const vec<T, N>& b, const vec<bool, N>& c) { \
        vec<T, N> r;                                                                       \
        for (int i = 0; i < N; ++i) r.d_[i] = c.d_[i] ? b.d_[i] : a.d_[i];                 \
        return r;                                                                          \
    }                                                                                      \
    inline vec<T, N> select(const vec<T, N>& a, const vec<T, N>& b, bool c) { return c ? b : a; }
LMK_SELECT(float)
LMK_SELECT(half)
LMK_SELECT(int)
LMK_SELECT(uint)
LMK_SELECT(short)
LMK_SELECT(ushort)
LMK_SELECT(bool)
#undef LMK_SELECT
#undef LMK_SELECT_VEC

// ---------------------------------------------------------------------------
// Geometric functions.

#define LMK_GEOMETRIC(T, N)                                                                \
    inline T dot(const vec<T, N>& p, const vec<T, N>& q) {                                 \
        float s = 0.0f;                                                                    \
        for (int i = 0; i < N; ++i) s += float(p.d_[i]) * float(q.d_[i]);                  \
        return T(s);                                                                       \
    }                                                                                      \
    inline T length_squared(const vec<T, N>& p) { return dot(p, p); }                      \
    inline T length(const vec<T, N>& p) { return T(__builtin_sqrtf(float(dot(p, p)))); }   \
    inline T distance_squared(const vec<T, N>& p, const vec<T, N>& q) { return length_squared(p - q); } \
    inline T distance(const vec<T, N>& p, const vec<T, N>& q) { return length(p - q); }    \
    inline vec<T, N> normalize(const vec<T, N>& p) {                                       \
        float inv = 1.0f / __builtin_sqrtf(float(dot(p, p)));                              \
        vec<T, N> r;                                                                       \
        for (int i = 0; i < N; ++i) r.d_[i] = T(float(p.d_[i]) * inv);                     \
        return r;                                                                          \
    }                                                                                      \
    inline vec<T, N> reflect(const vec<T, N>& i, const vec<T, N>& n) { return i - T(2.0f * float(dot(n, i))) * n; } \
    inline vec<T, N> faceforward(const vec<T, N>& n, const vec<T, N>& i, const vec<T, N>& nref) { \
        return float(dot(nref, i)) < 0.0f ? n : -n;                                        \
    }                                                                                      \
    inline vec<T, N> refract(const vec<T, N>& i, const vec<T, N>& n, T eta) {              \
        float d = float(dot(n, i));                                                        \
        float k = 1.0f - float(eta) * float(eta) * (1.0f - d * d);                         \
        if (k < 0.0f) return vec<T, N>(T(0.0f));                                           \
        return T(eta) * i - T(float(eta) * d + __builtin_sqrtf(k)) * n;                    \
    }
LMK_GEOMETRIC(float, 2)
LMK_GEOMETRIC(float, 3)
LMK_GEOMETRIC(float, 4)
LMK_GEOMETRIC(half, 2)
LMK_GEOMETRIC(half, 3)
LMK_GEOMETRIC(half, 4)
#undef LMK_GEOMETRIC

inline float3 cross(const float3& p, const float3& q) {
    // Component order gives the usual orientation: cross of the x axis and the y axis is the
    // positive z axis. Swapping the operands flips the sign.
    return float3(p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x);
}
// Goes through float because the intermediate products can exceed the half range even when the
// inputs fit: 300 * 300 is 90000, above the half maximum of 65504. Rounding to half happens once,
// on the final components.
inline half3 cross(const half3& p, const half3& q) { return half3(cross(float3(p), float3(q))); }

// ---------------------------------------------------------------------------
// Reinterpreting bits: as_type<uint>(1.0f), as_type<float4>(uint4(...)).

template <class To, class From>
inline To as_type(const From& from) {
    // Template deduction would otherwise keep a swizzle or packed vector as its own type. value()
    // turns it into the vector it stands for, so the size check and the copy work on that.
    auto v = lmk_detail::value(from);
    static_assert(sizeof(To) == sizeof(v), "as_type needs types of the same size");
    To to;
    // Copying the bytes avoids the aliasing violation of a pointer cast and keeps every bit, NaN
    // payloads included. as_type<uint>(1.0f) is 0x3F800000.
    __builtin_memcpy(&to, &v, sizeof(To));
    return to;
}

#undef LMK_FLOAT_UNARY
#undef LMK_FLOAT_BINARY
#undef LMK_FLOAT_TERNARY
#undef LMK_FLOAT_UNARY_STD
#undef LMK_FLOAT_BINARY_STD
#undef LMK_STD_SCALAR

// The precise:: and fast:: forms. Both are the ordinary functions here.
#define LMK_FORWARD(name)                                                              \
    template <class... A>                                                              \
    inline auto name(const A&... a) -> decltype(::metal::name(lmk_detail::value(a)...)) { \
        return ::metal::name(lmk_detail::value(a)...);                                 \
    }
// One list feeds both namespaces, so a name added here gets both forms. Functions left out, such
// as mix, step and sign, have no precise:: or fast:: form. Each forwarder is a template that
// deduces exact argument types, which is why it passes them through value() before calling the
// ordinary overload.
#define LMK_FORWARD_ALL                                                                \
    LMK_FORWARD(acos) LMK_FORWARD(acosh) LMK_FORWARD(asin) LMK_FORWARD(asinh)          \
    LMK_FORWARD(atan) LMK_FORWARD(atanh) LMK_FORWARD(atan2) LMK_FORWARD(ceil)          \
    LMK_FORWARD(clamp) LMK_FORWARD(cos) LMK_FORWARD(cosh) LMK_FORWARD(cospi)           \
    LMK_FORWARD(divide) LMK_FORWARD(distance) LMK_FORWARD(exp) LMK_FORWARD(exp2)       \
    LMK_FORWARD(exp10) LMK_FORWARD(fabs) LMK_FORWARD(floor) LMK_FORWARD(fmax)          \
    LMK_FORWARD(fmin) LMK_FORWARD(fmod) LMK_FORWARD(fract) LMK_FORWARD(length)         \
    LMK_FORWARD(log) LMK_FORWARD(log2) LMK_FORWARD(log10) LMK_FORWARD(max)             \
    LMK_FORWARD(min) LMK_FORWARD(normalize) LMK_FORWARD(pow) LMK_FORWARD(powr)         \
    LMK_FORWARD(rint) LMK_FORWARD(round) LMK_FORWARD(rsqrt) LMK_FORWARD(saturate)      \
    LMK_FORWARD(sin) LMK_FORWARD(sinh) LMK_FORWARD(sinpi) LMK_FORWARD(sqrt)            \
    LMK_FORWARD(tan) LMK_FORWARD(tanh) LMK_FORWARD(tanpi) LMK_FORWARD(trunc)
namespace precise {
// The forwarders call ::metal::name, a qualified name looked up where the template is defined.
// Overloads declared after this point would not be found, so the expansion belongs after all the
// functions above.
LMK_FORWARD_ALL
}
namespace fast {
// LMK_FORWARD_ALL expands LMK_FORWARD at each use, so both macros have to stay defined until this
// second expansion.
LMK_FORWARD_ALL
}
#undef LMK_FORWARD_ALL
#undef LMK_FORWARD
#undef LMK_VEC_UNARY
#undef LMK_VEC_BINARY_FN
#undef LMK_VEC_TERNARY_FN

}  // namespace metal
