/*
 * Supplies kernels with float constants, numeric_limits for the scalar types, three-way minimum,
 * maximum and median, and conversions between float vectors and packed 32-bit words. The macros
 * are defined only where the name is still free. Packing clamps, scales and rounds each lane
 * through two helpers, then joins the lanes by shift and OR; unpacking masks each lane out and
 * divides by the same scale. The sRGB variants add a curve to the first three lanes.
 */
#pragma once
// Numeric constants, limits and packing functions of the shading dialect (part
// of the prelude: include "rhi/prelude/prelude.h").

#include "rhi/prelude/resources.h"

// The platform's float constants (each only when no system header has defined
// the name already; the values are the same).
#ifndef M_PI_F
#define M_PI_F 3.14159265358979323846264338327950288f
#endif
#ifndef M_PI_2_F
#define M_PI_2_F 1.57079632679489661923132169163975144f
#endif
#ifndef M_PI_4_F
#define M_PI_4_F 0.785398163397448309615660845819875721f
#endif
#ifndef M_1_PI_F
#define M_1_PI_F 0.318309886183790671537767526745028724f
#endif
#ifndef M_2_PI_F
#define M_2_PI_F 0.636619772367581343075535053490057448f
#endif
#ifndef M_2_SQRTPI_F
#define M_2_SQRTPI_F 1.12837916709551257389615890312154517f
#endif
#ifndef M_SQRT2_F
#define M_SQRT2_F 1.41421356237309504880168872420969808f
#endif
#ifndef M_SQRT1_2_F
#define M_SQRT1_2_F 0.707106781186547524400844362104849039f
#endif
#ifndef M_E_F
#define M_E_F 2.71828182845904523536028747135266250f
#endif
#ifndef M_LOG2E_F
#define M_LOG2E_F 1.44269504088896340735992468100189214f
#endif
#ifndef M_LN2_F
#define M_LN2_F 0.693147180559945309417232121458176568f
#endif
#ifndef MAXFLOAT
// The largest finite float, (2 - 2^-23) * 2^127, written in hexadecimal so that no decimal
// rounding is involved.
#define MAXFLOAT 0x1.fffffep+127f
#endif
#ifndef FLT_MAX
#define FLT_MAX 0x1.fffffep+127f
#endif
#ifndef FLT_MIN
#define FLT_MIN 0x1p-126f
#endif
#ifndef FLT_EPSILON
#define FLT_EPSILON 0x1p-23f
#endif
#ifndef HUGE_VALF
#define HUGE_VALF __builtin_huge_valf()
#endif
#ifndef INFINITY
#define INFINITY __builtin_inff()
#endif
#ifndef NAN
#define NAN __builtin_nanf("")
#endif

namespace metal {

// Declared without a body, so asking for the limits of a type not specialized below fails to
// compile instead of returning zeros.
template <class T>
struct numeric_limits;

template <>
struct numeric_limits<float> {
    static constexpr bool is_specialized = true;
    // For floating types min() is the smallest positive normal value; the most negative one is
    // lowest(). For the integer types below the two are equal.
    static constexpr float min() { return 0x1p-126f; }
    static constexpr float max() { return 0x1.fffffep+127f; }
    static constexpr float lowest() { return -0x1.fffffep+127f; }
    static constexpr float epsilon() { return 0x1p-23f; }
    static constexpr float infinity() { return __builtin_inff(); }
    static constexpr float quiet_NaN() { return __builtin_nanf(""); }
    static constexpr float denorm_min() { return 0x1p-149f; }
};
// Built from bit patterns with 1 sign, 5 exponent (bias 15) and 10 fraction bits: 0x0400 is 2^-14,
// 0x7BFF is 65504 and 0x1400 is 2^(5-15) = 2^-10. Unlike the float versions these functions are
// not constexpr, so they cannot be used in constant expressions.
template <>
struct numeric_limits<half> {
    static constexpr bool is_specialized = true;
    static half min() { return half::from_bits(0x0400); }
    static half max() { return half::from_bits(0x7BFF); }
    static half lowest() { return half::from_bits(0xFBFF); }
    static half epsilon() { return half::from_bits(0x1400); }
    static half infinity() { return half::from_bits(0x7C00); }
    static half quiet_NaN() { return half::from_bits(0x7E00); }
};
#define LMK_INTEGER_LIMITS(T, lo, hi)                                 \
    template <>                                                       \
    struct numeric_limits<T> {                                        \
        static constexpr bool is_specialized = true;                  \
        static constexpr T min() { return lo; }                       \
        static constexpr T max() { return hi; }                       \
        static constexpr T lowest() { return lo; }                    \
    };
// The lowest int is spelled as a subtraction because 2147483648 does not fit in an int, so
// negating that literal would give a wider type.
LMK_INTEGER_LIMITS(int, int(-2147483647 - 1), 2147483647)
LMK_INTEGER_LIMITS(uint, 0u, 0xFFFFFFFFu)
LMK_INTEGER_LIMITS(short, short(-32768), short(32767))
LMK_INTEGER_LIMITS(ushort, ushort(0), ushort(0xFFFF))
LMK_INTEGER_LIMITS(char, char(-128), char(127))
LMK_INTEGER_LIMITS(uchar, uchar(0), uchar(0xFF))
#undef LMK_INTEGER_LIMITS

// min3 / max3 / median3.
#define LMK_THREE_WAY(T)                                                                     \
    inline T min3(T x, T y, T z) { return min(min(x, y), z); }                               \
    inline T max3(T x, T y, T z) { return max(max(x, y), z); }                               \
    inline T median3(T x, T y, T z) { return max(min(x, y), min(max(x, y), z)); }
LMK_THREE_WAY(float)
LMK_THREE_WAY(float2)
LMK_THREE_WAY(float3)
LMK_THREE_WAY(float4)
LMK_THREE_WAY(int)
LMK_THREE_WAY(uint)
#undef LMK_THREE_WAY

// Packing and unpacking of normalized and half values in 32-bit words (lane 0
// in the low bits).
namespace lmk_detail {
inline uint pack_unorm(float v, float scale) { return uint(__builtin_rintf(clamp_f(v, 0.0f, 1.0f) * scale)); }
// The mask removes the sign bits that would otherwise spill into the higher lanes: -1 at scale 127
// gives -127, or 0xFFFFFF81, and is cut to 0x81.
inline uint pack_snorm(float v, float scale, uint mask) {
    return uint(int(__builtin_rintf(clamp_f(v, -1.0f, 1.0f) * scale))) & mask;
}
}  // namespace lmk_detail

inline float4 unpack_unorm4x8_to_float(uint w) {
    return float4(float(w & 0xFFu), float((w >> 8) & 0xFFu), float((w >> 16) & 0xFFu), float(w >> 24)) / 255.0f;
}
// Only the three colour lanes go through the sRGB curve; the top lane is plain linear.
inline float4 unpack_unorm4x8_srgb_to_float(uint w) {
    return float4(lmk_detail::srgb_to_linear_8bit(uchar(w & 0xFFu)), lmk_detail::srgb_to_linear_8bit(uchar((w >> 8) & 0xFFu)),
                  lmk_detail::srgb_to_linear_8bit(uchar((w >> 16) & 0xFFu)), float(w >> 24) / 255.0f);
}
inline float4 unpack_snorm4x8_to_float(uint w) {
    float4 r;
    // The cast through uchar to char brings back the lane's sign. Two's complement has one more
    // negative value than positive, so 0x80 gives -128/127, just below -1, and max lifts it to -1,
    // the same result as 0x81.
    for (int i = 0; i < 4; ++i) r[i] = max(float(char(uchar((w >> (8 * i)) & 0xFFu))) / 127.0f, -1.0f);
    return r;
}
inline float2 unpack_unorm2x16_to_float(uint w) { return float2(float(w & 0xFFFFu), float(w >> 16)) / 65535.0f; }
inline float2 unpack_snorm2x16_to_float(uint w) {
    return float2(max(float(short(ushort(w & 0xFFFFu))) / 32767.0f, -1.0f), max(float(short(ushort(w >> 16))) / 32767.0f, -1.0f));
}
// Lane x lands in the lowest byte: (1, 0, 0, 1) packs to 0xFF0000FF.
inline uint pack_float_to_unorm4x8(float4 v) {
    return lmk_detail::pack_unorm(v.x, 255.0f) | (lmk_detail::pack_unorm(v.y, 255.0f) << 8) |
           (lmk_detail::pack_unorm(v.z, 255.0f) << 16) | (lmk_detail::pack_unorm(v.w, 255.0f) << 24);
}
// The curve is applied before the clamp in pack_unorm, so linear_to_srgb receives out-of-range
// input as it comes.
inline uint pack_float_to_srgb_unorm4x8(float4 v) {
    return pack_float_to_unorm4x8(
        float4(lmk_detail::linear_to_srgb(v.x), lmk_detail::linear_to_srgb(v.y), lmk_detail::linear_to_srgb(v.z), v.w));
}
inline uint pack_float_to_snorm4x8(float4 v) {
    return lmk_detail::pack_snorm(v.x, 127.0f, 0xFFu) | (lmk_detail::pack_snorm(v.y, 127.0f, 0xFFu) << 8) |
           (lmk_detail::pack_snorm(v.z, 127.0f, 0xFFu) << 16) | (lmk_detail::pack_snorm(v.w, 127.0f, 0xFFu) << 24);
}
inline uint pack_float_to_unorm2x16(float2 v) {
    return lmk_detail::pack_unorm(v.x, 65535.0f) | (lmk_detail::pack_unorm(v.y, 65535.0f) << 16);
}
// For example, (1, -1) gives 0x7FFF and 0x8001, packed as 0x80017FFF.
inline uint pack_float_to_snorm2x16(float2 v) {
    return lmk_detail::pack_snorm(v.x, 32767.0f, 0xFFFFu) | (lmk_detail::pack_snorm(v.y, 32767.0f, 0xFFFFu) << 16);
}

}  // namespace metal
