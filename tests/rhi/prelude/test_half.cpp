// half conversions over every bit pattern against a reference computed in
// double precision, and the rounding boundaries of float -> half.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "rhi/prelude/prelude.h"

namespace {

// Reference decoding: the value a half bit pattern denotes, from the format's
// definition (sign, 5-bit exponent biased by 15, 10-bit fraction).
double reference_half_value(uint16_t h) {
    int sign = (h >> 15) ? -1 : 1;
    int exponent = (h >> 10) & 0x1F;
    int fraction = h & 0x3FF;
    if (exponent == 0) return sign * std::ldexp(double(fraction), -24);
    if (exponent == 31) return fraction ? std::nan("") : sign * HUGE_VAL;
    return sign * std::ldexp(1.0 + fraction / 1024.0, exponent - 15);
}

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

uint16_t to_half_bits(float f) { return half(f).bits; }

}  // namespace

TEST(prelude_half, every_pattern_converts_exactly_to_float) {
    for (uint32_t i = 0; i < 65536; ++i) {
        uint16_t h = uint16_t(i);
        float f = half::from_bits(h);
        double expected = reference_half_value(h);
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << i;
            // The payload survives: the fraction bits move up unchanged.
            ASSERT_EQ((bits_of(f) >> 13) & 0x3FFu, uint32_t(h & 0x3FFu)) << std::hex << i;
            ASSERT_EQ(bits_of(f) >> 31, uint32_t(h >> 15)) << std::hex << i;
        } else {
            ASSERT_EQ(double(f), expected) << std::hex << i;
            ASSERT_EQ(std::signbit(f), bool(h >> 15)) << std::hex << i;  // signed zeros
        }
    }
}

TEST(prelude_half, every_pattern_round_trips_through_float) {
    for (uint32_t i = 0; i < 65536; ++i) {
        uint16_t h = uint16_t(i);
        uint16_t back = to_half_bits(float(half::from_bits(h)));
        if (std::isnan(reference_half_value(h))) {
            ASSERT_EQ(back & 0x7C00u, 0x7C00u) << std::hex << i;
            ASSERT_NE(back & 0x3FFu, 0u) << std::hex << i;
        } else {
            ASSERT_EQ(back, h) << std::hex << i;
        }
    }
}

TEST(prelude_half, float_to_half_rounds_to_nearest_even_at_every_boundary) {
    // Between each pair of neighbouring finite halves a < b (same sign), the
    // midpoint is exact in single precision: it rounds to whichever of a and b
    // has an even pattern, and the floats just below and above it round down
    // and up.
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t i = 0; i < 0x7BFF; ++i) {
            uint16_t a = uint16_t(i | (sign << 15));
            uint16_t b = uint16_t((i + 1) | (sign << 15));
            double mid = (reference_half_value(a) + reference_half_value(b)) / 2.0;
            float m = float(mid);
            ASSERT_EQ(double(m), mid);
            uint16_t even = (a & 1u) ? b : a;
            ASSERT_EQ(to_half_bits(m), even) << std::hex << i;
            float toward_a = std::nextafter(m, float(reference_half_value(a)));
            float toward_b = std::nextafter(m, float(reference_half_value(b)));
            ASSERT_EQ(to_half_bits(toward_a), a) << std::hex << i;
            ASSERT_EQ(to_half_bits(toward_b), b) << std::hex << i;
        }
    }
}

TEST(prelude_half, doubles_round_once) {
    // Just above the midpoint between 1 and the next half: a float cannot hold
    // the excess, yet the half must round up.
    double mid = 1.0 + std::ldexp(1.0, -11);
    EXPECT_EQ(half(mid + std::ldexp(1.0, -40)).bits, 0x3C01u);
    EXPECT_EQ(half(mid - std::ldexp(1.0, -40)).bits, 0x3C00u);
    EXPECT_EQ(half(mid).bits, 0x3C00u);  // exact tie: even
    double mid_odd = 1.0 + 3.0 * std::ldexp(1.0, -11);  // between 0x3C01 and 0x3C02
    EXPECT_EQ(half(mid_odd).bits, 0x3C02u);
    EXPECT_EQ(half(-(mid + std::ldexp(1.0, -40))).bits, 0xBC01u);
    EXPECT_EQ(half(1e300).bits, 0x7C00u);
    EXPECT_EQ(half(1e-300).bits, 0x0000u);
    EXPECT_TRUE(std::isnan(float(half(std::nan("")))));
    // Every half value given as a double converts to itself.
    for (uint32_t i = 0; i < 0x7C00; ++i) ASSERT_EQ(half(reference_half_value(uint16_t(i))).bits, i);
}

TEST(prelude_half, special_values_and_overflow) {
    EXPECT_EQ(to_half_bits(65504.0f), 0x7BFFu);          // largest half
    EXPECT_EQ(to_half_bits(65519.996f), 0x7BFFu);        // below the overflow midpoint
    EXPECT_EQ(to_half_bits(65520.0f), 0x7C00u);          // the midpoint ties to infinity
    EXPECT_EQ(to_half_bits(1e10f), 0x7C00u);
    EXPECT_EQ(to_half_bits(-1e10f), 0xFC00u);
    EXPECT_EQ(to_half_bits(HUGE_VALF), 0x7C00u);
    EXPECT_EQ(to_half_bits(-0.0f), 0x8000u);
    EXPECT_EQ(to_half_bits(std::ldexp(1.0f, -25)), 0x0000u);   // half the smallest subnormal: ties to 0
    EXPECT_EQ(to_half_bits(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001u);
    EXPECT_EQ(to_half_bits(std::ldexp(1.0f, -24)), 0x0001u);
    EXPECT_EQ(to_half_bits(std::ldexp(3.0f, -25)), 0x0002u);   // 1.5 subnormals: ties to even 2
    EXPECT_EQ(to_half_bits(std::ldexp(1.0f, -14)), 0x0400u);   // smallest normal
    EXPECT_EQ(to_half_bits(1e-30f), 0x0000u);
    // NaNs stay NaNs, including one whose payload lives only in the low bits.
    uint32_t low_payload_nan = 0x7F800001u;
    float f;
    std::memcpy(&f, &low_payload_nan, 4);
    uint16_t h = to_half_bits(f);
    EXPECT_EQ(h & 0x7C00u, 0x7C00u);
    EXPECT_NE(h & 0x3FFu, 0u);
    EXPECT_TRUE(std::isnan(float(half::from_bits(to_half_bits(-std::nanf(""))))));
}

TEST(prelude_half, arithmetic_and_mixed_expressions) {
    EXPECT_EQ((1.5h).bits, 0x3E00u);
    EXPECT_EQ(float(2h * 0.25h), 0.5f);
    half a = 1.5f;
    half b = 2;
    half c = a * b + a;
    EXPECT_EQ(float(c), 4.5f);
    EXPECT_EQ(float(-a), -1.5f);
    float mixed = a * 0.5f;  // half with float gives float
    EXPECT_EQ(mixed, 0.75f);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a == 1.5f);
    half big = 60000.0f;
    EXPECT_TRUE(isinf(big + big));  // overflow rounds to infinity in half
    half third = 1.0f / 3.0f;
    EXPECT_EQ(third.bits, 0x3555u);
    half4 v = half4(half(1.0f), half(2.0f), half(3.0f), half(4.0f));
    half4 w = v * half(0.5f) + v;
    EXPECT_EQ(float(w.w), 6.0f);
    EXPECT_EQ(float(dot(v, v)), 30.0f);
    EXPECT_EQ(float(clamp(half(7.0f), half(0.0f), half(1.0f))), 1.0f);
    EXPECT_EQ(float(abs(half(-3.0f))), 3.0f);
}
