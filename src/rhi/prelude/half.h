#pragma once
// 16-bit IEEE half float of the shading dialect (part of the prelude: include
// "rhi/prelude/prelude.h"). Storage is the 16-bit pattern; arithmetic happens in
// single precision and rounds back, which is exact for + - * / because a float
// has more than twice the half's precision. Conversions round to nearest even,
// keep signed zeros, infinities and NaN payloads (NaNs stay NaNs).

#include <stdint.h>

namespace metal {

namespace lmk_detail {

inline uint32_t float_bits(float f) {
    uint32_t u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}

inline float bits_float(uint32_t u) {
    float f;
    __builtin_memcpy(&f, &u, 4);
    return f;
}

inline float half_bits_to_float(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0x1Fu) return bits_float(sign | 0x7F800000u | (mantissa << 13));  // inf, NaN
    if (exponent != 0) return bits_float(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    if (mantissa == 0) return bits_float(sign);
    // Subnormal: mantissa x 2^-24 is exact in single precision.
    float magnitude = float(mantissa) * 5.9604644775390625e-8f;
    return bits_float(sign | float_bits(magnitude));
}

inline uint16_t float_to_half_bits(float f) {
    uint32_t u = float_bits(f);
    uint16_t sign = uint16_t((u >> 16) & 0x8000u);
    uint32_t magnitude = u & 0x7FFFFFFFu;
    if (magnitude >= 0x7F800000u) {
        if (magnitude == 0x7F800000u) return uint16_t(sign | 0x7C00u);
        // NaN: keep the top payload bits, and keep it a NaN.
        uint32_t payload = (magnitude >> 13) & 0x3FFu;
        return uint16_t(sign | 0x7C00u | payload | (payload == 0 ? 0x200u : 0u));
    }
    if (magnitude >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds to infinity
    if (magnitude >= 0x38800000u) {
        // Normal half: rebias the exponent, round the 13 dropped bits.
        uint32_t base = (magnitude >> 13) - 0x1C000u;
        uint32_t rest = magnitude & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (base & 1u))) base += 1;
        return uint16_t(sign | base);
    }
    if (magnitude <= 0x33000000u) return sign;  // at most half the smallest subnormal
    // Subnormal half: units of 2^-24.
    uint32_t exponent = magnitude >> 23;
    uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    uint32_t shift = 126u - exponent;
    uint32_t result = mantissa >> shift;
    uint32_t rest = mantissa & ((1u << shift) - 1u);
    uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (result & 1u))) result += 1;
    return uint16_t(sign | result);
}

// Double to half with a single rounding: the double is first narrowed to
// float rounding to odd (the float keeps a sticky bit for whatever was cut
// off), which the float -> half rounding then resolves exactly.
inline uint16_t double_to_half_bits(double d) {
    float f = float(d);
    if (double(f) != d && f == f && !__builtin_isinf(f)) {
        if (__builtin_fabs(double(f)) > __builtin_fabs(d)) f = __builtin_nextafterf(f, 0.0f);
        f = bits_float(float_bits(f) | 1u);
    }
    return float_to_half_bits(f);
}

}  // namespace lmk_detail

struct half {
    uint16_t bits;

    half() = default;
    half(float f) : bits(lmk_detail::float_to_half_bits(f)) {}
    half(double d) : bits(lmk_detail::double_to_half_bits(d)) {}
    half(int i) : bits(lmk_detail::float_to_half_bits(float(i))) {}
    half(unsigned i) : bits(lmk_detail::float_to_half_bits(float(i))) {}
    operator float() const { return lmk_detail::half_bits_to_float(bits); }

    static half from_bits(uint16_t b) {
        half h;
        h.bits = b;
        return h;
    }

    half operator-() const { return from_bits(uint16_t(bits ^ 0x8000u)); }
    half operator+() const { return *this; }

#define LMK_HALF_ARITH(op)                                                                        \
    friend half operator op(half a, half b) { return half(float(a) op float(b)); }                \
    friend half operator op(half a, int b) { return half(float(a) op float(b)); }                 \
    friend half operator op(int a, half b) { return half(float(a) op float(b)); }                 \
    friend half operator op(half a, unsigned b) { return half(float(a) op float(b)); }            \
    friend half operator op(unsigned a, half b) { return half(float(a) op float(b)); }            \
    friend float operator op(half a, float b) { return float(a) op b; }                           \
    friend float operator op(float a, half b) { return a op float(b); }                           \
    friend float operator op(half a, double b) { return float(a) op float(b); }                   \
    friend float operator op(double a, half b) { return float(a) op float(b); }                   \
    half& operator op##=(half b) { return *this = half(float(*this) op float(b)); }               \
    half& operator op##=(float b) { return *this = half(float(*this) op b); }
    LMK_HALF_ARITH(+)
    LMK_HALF_ARITH(-)
    LMK_HALF_ARITH(*)
    LMK_HALF_ARITH(/)
#undef LMK_HALF_ARITH

#define LMK_HALF_COMPARE(op)                                                        \
    friend bool operator op(half a, half b) { return float(a) op float(b); }        \
    friend bool operator op(half a, float b) { return float(a) op b; }              \
    friend bool operator op(float a, half b) { return a op float(b); }              \
    friend bool operator op(half a, double b) { return float(a) op float(b); }      \
    friend bool operator op(double a, half b) { return float(a) op float(b); }      \
    friend bool operator op(half a, int b) { return float(a) op float(b); }         \
    friend bool operator op(int a, half b) { return float(a) op float(b); }
    LMK_HALF_COMPARE(<)
    LMK_HALF_COMPARE(<=)
    LMK_HALF_COMPARE(>)
    LMK_HALF_COMPARE(>=)
    LMK_HALF_COMPARE(==)
    LMK_HALF_COMPARE(!=)
#undef LMK_HALF_COMPARE
};

static_assert(sizeof(half) == 2 && alignof(half) == 2, "half layout");

// Half literals: 1.5h, 2h.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuser-defined-literals"
inline half operator""h(long double v) { return half(double(v)); }
inline half operator""h(unsigned long long v) { return half(float(v)); }
#pragma clang diagnostic pop

}  // namespace metal
