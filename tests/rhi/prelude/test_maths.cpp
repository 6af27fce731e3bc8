// The dialect's maths library: the platform's semantics for the functions
// kernels rely on, NaN and infinity behaviour, and bit reinterpretation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rhi/prelude/prelude.h"

namespace {
const float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();
// The largest float below 1, which is 1 - 2^-24.
const float below_one = 0x1.fffffep-1f;

// Compares representations because == treats -0 and +0 as equal.
bool same_bits(float a, float b) { return as_type<uint>(a) == as_type<uint>(b); }
}  // namespace

// The result is x - floor(x), not the fraction after truncation: -1.25 gives -1.25 - (-2) = 0.75.
// Infinities need a case of their own, since inf - inf would be NaN where 0 is expected.
TEST(prelude_maths, fract_semantics) {
    struct Case {
        float x, expected;
    };
    const Case cases[] = {
        {1.25f, 0.25f},     {-1.25f, 0.75f},   {3.0f, 0.0f},
        {-3.0f, 0.0f},      {-1e-9f, below_one},  // x - floor(x) rounds to 1: clamped below 1
        {1e20f, 0.0f},      {inf, 0.0f},       {-inf, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(fract(c.x), c.expected) << c.x;
    // NaN is checked apart from the table because it never compares equal, even to itself.
    EXPECT_TRUE(std::isnan(fract(nan_value)));
    float4 v = fract(float4(2.5f, -0.5f, inf, nan_value));
    EXPECT_EQ(v.x, 0.5f);
    EXPECT_EQ(v.y, 0.5f);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_TRUE(std::isnan(v.w));
    EXPECT_EQ(fract(packed_float3(1.5f, 2.25f, -0.25f)).z, 0.75f);
}

// The quotient is truncated toward zero: -5.5 / 2 = -2.75 becomes -2, leaving -5.5 + 4 = -1.5. The
// sign of the divisor has no effect.
TEST(prelude_maths, fmod_keeps_the_sign_of_x) {
    EXPECT_EQ(fmod(5.5f, 2.0f), 1.5f);
    EXPECT_EQ(fmod(-5.5f, 2.0f), -1.5f);
    EXPECT_EQ(fmod(5.5f, -2.0f), 1.5f);
    // Even a zero remainder carries the sign of x, which only a bit comparison can show.
    EXPECT_TRUE(same_bits(fmod(-4.0f, 2.0f), -0.0f));
    EXPECT_TRUE(std::isnan(fmod(1.0f, 0.0f)));
    EXPECT_TRUE(std::isnan(fmod(inf, 1.0f)));
    EXPECT_EQ(fmod(3.0f, inf), 3.0f);
    float3 m = fmod(float3(7.0f, -7.0f, 0.5f), float3(3.0f));
    EXPECT_EQ(m.x, 1.0f);
    EXPECT_EQ(m.y, -1.0f);
    EXPECT_EQ(m.z, 0.5f);
}

TEST(prelude_maths, clamping_and_interpolation) {
    EXPECT_EQ(saturate(1.5f), 1.0f);
    EXPECT_EQ(saturate(-0.5f), 0.0f);
    // NaN ends at the lower bound, here and in clamp below, so it cannot travel on through a
    // clamped value.
    EXPECT_EQ(saturate(nan_value), 0.0f);
    EXPECT_EQ(saturate(inf), 1.0f);
    EXPECT_EQ(clamp(5.0f, 0.0f, 2.0f), 2.0f);
    EXPECT_EQ(clamp(nan_value, 0.0f, 2.0f), 0.0f);
    EXPECT_EQ(clamp(7, 0, 5), 5);
    EXPECT_EQ(clamp(-3, 0, 1023), 0);
    EXPECT_EQ(clamp(9u, 2u, 4u), 4u);
    // A float mixed with integer literals resolves to the float forms.
    float x = 0.75f;
    EXPECT_EQ(max(x, 1), 1.0f);
    EXPECT_EQ(min(2u, x), 0.75f);
    EXPECT_EQ(clamp(x, 0, 1), 0.75f);
    EXPECT_EQ(clamp(-x, 0, 1.0f), 0.0f);
    EXPECT_EQ(max(float3(x, -1.0f, 2.0f), 0).y, 0.0f);
    float3 c = clamp(float3(-1.0f, 0.5f, 2.0f), 0.0f, 1.0f);
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 0.5f);
    EXPECT_EQ(c.z, 1.0f);

    EXPECT_EQ(mix(2.0f, 4.0f, 0.25f), 2.5f);
    float3 m = mix(float3(0.0f), packed_float3(2.0f, 4.0f, 8.0f), 0.5f);
    EXPECT_EQ(m.z, 4.0f);
    float2 m2 = mix(float2(0.0f), float2(10.0f), float2(0.1f, 0.9f));
    EXPECT_EQ(m2.y, 9.0f);

    // The edge itself counts as passed: the result is 0 only when x < edge.
    EXPECT_EQ(step(0.5f, 0.5f), 1.0f);
    EXPECT_EQ(step(0.5f, 0.49f), 0.0f);
    float4 s = step(float4(0.5f), float4(0.0f, 0.5f, 1.0f, nan_value));
    EXPECT_EQ(s.x, 0.0f);
    EXPECT_EQ(s.y, 1.0f);
    EXPECT_EQ(s.z, 1.0f);
    EXPECT_EQ(s.w, 1.0f);  // NaN is not below the edge

    EXPECT_EQ(smoothstep(0.0f, 1.0f, -1.0f), 0.0f);
    EXPECT_EQ(smoothstep(0.0f, 1.0f, 0.5f), 0.5f);
    EXPECT_EQ(smoothstep(0.0f, 1.0f, 2.0f), 1.0f);
    // t = 0.5 / 2 = 0.25, then t * t * (3 - 2t) = 0.0625 * 2.5 = 0.15625.
    EXPECT_FLOAT_EQ(smoothstep(0.0f, 2.0f, 0.5f), 0.15625f);
}

TEST(prelude_maths, sign_min_max_and_classification) {
    EXPECT_EQ(sign(3.0f), 1.0f);
    EXPECT_EQ(sign(-0.5f), -1.0f);
    EXPECT_TRUE(same_bits(sign(-0.0f), -0.0f));
    EXPECT_TRUE(same_bits(sign(0.0f), 0.0f));
    EXPECT_EQ(sign(nan_value), 0.0f);
    EXPECT_EQ(sign(-inf), -1.0f);

    EXPECT_EQ(max(1.0f, nan_value), 1.0f);  // the NaN operand is ignored
    EXPECT_EQ(min(nan_value, -2.0f), -2.0f);
    EXPECT_EQ(max(3, -4), 3);
    EXPECT_EQ(min(3u, 4u), 3u);
    EXPECT_EQ(abs(-2.5f), 2.5f);
    EXPECT_TRUE(all(abs(int3(-1, 2, -3)) == int3(1, 2, 3)));
    EXPECT_EQ(abs(float2(-1.0f, 1.0f)).x, 1.0f);

    EXPECT_TRUE(isnan(nan_value));
    EXPECT_TRUE(isinf(-inf));
    EXPECT_FALSE(isfinite(inf));
    EXPECT_TRUE(isfinite(1e38f));
    EXPECT_TRUE(all(isinf(float2(inf, -inf))));
    EXPECT_TRUE(signbit(-0.0f));
    // Arithmetic keeps IEEE behaviour (no fast-math): infinities and NaNs flow.
    volatile float zero = 0.0f;
    // The volatile operand keeps the compiler from folding the division, so the run-time behaviour
    // is what gets tested.
    EXPECT_TRUE(isinf(1.0f / zero));
    EXPECT_TRUE(isnan(zero / zero));
    EXPECT_TRUE(isnan(sqrt(-1.0f)));
    // A zero vector has no direction and normalize does not guard against it: 0 / 0 yields NaN, so
    // callers that may pass one must check first.
    EXPECT_TRUE(any(isnan(normalize(float3(0.0f)))));
}

TEST(prelude_maths, geometric_functions) {
    float3 v(3.0f, 0.0f, 4.0f);
    EXPECT_EQ(length(v), 5.0f);
    EXPECT_EQ(length_squared(v), 25.0f);
    EXPECT_EQ(distance(v, float3(0.0f)), 5.0f);
    float3 n = normalize(v);
    EXPECT_FLOAT_EQ(n.x, 0.6f);
    EXPECT_FLOAT_EQ(n.z, 0.8f);
    // i - 2 * dot(n, i) * n with dot = -1 gives (1, -1, 0) + (0, 2, 0) = (1, 1, 0).
    float3 r = reflect(float3(1.0f, -1.0f, 0.0f), float3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(r.x, 1.0f);
    EXPECT_EQ(r.y, 1.0f);
    // At normal incidence the ray does not bend, whatever the ratio of indices.
    float3 straight = refract(float3(0.0f, -1.0f, 0.0f), float3(0.0f, 1.0f, 0.0f), 1.0f / 1.5f);
    EXPECT_FLOAT_EQ(straight.y, -1.0f);
    // Here cos² is about 0.0099, so 1 - 1.5² * (1 - cos²) is about -1.23. No refracted ray exists
    // for a negative value, and the zero vector reports that.
    float3 grazing = refract(normalize(float3(1.0f, -0.1f, 0.0f)), float3(0.0f, 1.0f, 0.0f), 1.5f);
    EXPECT_TRUE(all(grazing == float3(0.0f)));  // total internal reflection
    // The incident vector and the reference normal point the same way (dot = 1), so the normal is
    // returned flipped.
    EXPECT_EQ(faceforward(float3(0, 0, 1), float3(0, 0, 1), float3(0, 0, 1)).z, -1.0f);
}

TEST(prelude_maths, bit_reinterpretation_and_integer_helpers) {
    EXPECT_EQ(as_type<uint>(1.0f), 0x3F800000u);
    EXPECT_EQ(as_type<float>(0xC0000000u), -2.0f);
    EXPECT_EQ(as_type<int>(-0.0f), int(0x80000000u));
    uint4 bits = as_type<uint4>(float4(1.0f, -1.0f, 0.5f, 0.0f));
    EXPECT_EQ(bits.y, 0xBF800000u);
    EXPECT_EQ(as_type<float2>(uint2(0x3F800000u, 0x40000000u)).y, 2.0f);
    EXPECT_EQ(as_type<uint>(float4(1.0f).x), 0x3F800000u);  // from a single lane
    EXPECT_EQ(as_type<uint2>(float4(1.0f, 2.0f, 3.0f, 4.0f).zw).x, 0x40400000u);  // from a swizzle
    EXPECT_EQ(as_type<ushort>(half(1.0f)), 0x3C00u);
    EXPECT_EQ(popcount(0xF0F0u), 8u);
    EXPECT_EQ(clz(1u), 31u);
    // Zero has a defined result, the full width of 32, unlike the compiler builtins for counting
    // leading zeros.
    EXPECT_EQ(clz(0u), 32u);
    EXPECT_EQ(ctz(8u), 3u);
    EXPECT_EQ(reverse_bits(1u), 0x80000000u);
    // 2^31 * 4 = 2^33, whose upper 32 bits are 2.
    EXPECT_EQ(mulhi(0x80000000u, 4u), 2u);
}

TEST(prelude_maths, precise_and_fast_forms_are_the_plain_functions) {
    EXPECT_EQ(precise::sqrt(2.0f), sqrt(2.0f));
    EXPECT_EQ(fast::pow(2.0f, 10.0f), 1024.0f);
    float3 v(1.0f, 2.0f, 2.0f);
    EXPECT_EQ(precise::length(v), 3.0f);
    EXPECT_EQ(fast::normalize(v).y, normalize(v).y);
    EXPECT_EQ(precise::divide(1.0f, 4.0f), 0.25f);
    EXPECT_EQ(fast::fract(float4(1.5f).zw).y, 0.5f);  // swizzle argument
    EXPECT_EQ(fast::max(packed_float3(1.0f, 5.0f, 2.0f), float3(3.0f)).y, 5.0f);
    EXPECT_TRUE(isnan(fast::sqrt(-1.0f)));
    float c = 0.0f;
    // The sine is returned and the cosine is written through the second argument.
    EXPECT_EQ(sincos(0.0f, c), 0.0f);
    EXPECT_EQ(c, 1.0f);
    EXPECT_EQ(exp10(2.0f), 100.0f);
    EXPECT_FLOAT_EQ(cospi(1.0f), -1.0f);
    EXPECT_EQ(rsqrt(4.0f), 0.5f);
}

TEST(prelude_maths, array_literal_arguments) {
    // Generated material code passes compound-literal arrays to library
    // functions; they must compile and be read in order.
    struct Ramp {
        // Returns the colour of the last leading position that is <= t. For t = 0.75 the loop
        // passes 0.5 and stops at index 1. A t below the second position, or a count of 1, gives
        // colours[0]. Returning by value means the result does not depend on the lifetime of the
        // literal arrays.
        static float4 pick(const float4 colours[], const float positions[], int count, float t) {
            int i = 0;
            while (i + 1 < count && positions[i + 1] <= t) ++i;
            return colours[i];
        }
    };
    float4 c = Ramp::pick(((float4[]){float4(1.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 1.0f, 0.0f, 1.0f)}),
                          ((float[]){0.0f, 0.5f}), 2, 0.75f);
    EXPECT_EQ(c.y, 1.0f);
}

TEST(prelude_maths, constants_limits_and_packing) {
    EXPECT_EQ(M_PI_F, 3.14159265f);
    EXPECT_EQ(numeric_limits<float>::max(), FLT_MAX);
    EXPECT_TRUE(isinf(numeric_limits<float>::infinity()));
    EXPECT_TRUE(isnan(numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(numeric_limits<uint>::max(), 0xFFFFFFFFu);
    EXPECT_EQ(float(numeric_limits<half>::max()), 65504.0f);
    EXPECT_TRUE(isinf(INFINITY));
    EXPECT_EQ(min3(3.0f, 1.0f, 2.0f), 1.0f);
    EXPECT_EQ(max3(3, 1, 2), 3);
    EXPECT_EQ(median3(3.0f, 1.0f, 2.0f), 2.0f);
    // The median is taken per component: y picks the middle of 9, 2 and 4.
    EXPECT_EQ(median3(float2(1.0f, 9.0f), float2(5.0f, 2.0f), float2(3.0f, 4.0f)).y, 4.0f);
    EXPECT_EQ(nextafter(1.0f, 2.0f), 1.0f + FLT_EPSILON);

    // The x lane comes from the lowest byte, so the bytes read 0x00, 0x40, 0xFF, 0x80 from x to w.
    float4 c = unpack_unorm4x8_to_float(0x80FF4000u);
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 64.0f / 255.0f);
    EXPECT_EQ(c.z, 1.0f);
    EXPECT_EQ(c.w, 128.0f / 255.0f);
    EXPECT_EQ(pack_float_to_unorm4x8(c), 0x80FF4000u);
    // Out-of-range lanes clamp to 0 and 255, and NaN packs as 0. 0.5 * 255 = 127.5 rounds to 128,
    // or 0x80.
    EXPECT_EQ(pack_float_to_unorm4x8(float4(-1.0f, 2.0f, NAN, 0.5f)), 0x8000FF00u);
    // The scale is 127, so -1 becomes -127 (0x81), never -128. -0.5 gives -63.5, which rounds to
    // -64 (0xC0).
    EXPECT_EQ(pack_float_to_snorm4x8(float4(-1.0f, 1.0f, 0.0f, -0.5f)), 0xC000'7F81u);
    float4 s = unpack_snorm4x8_to_float(0x80817F00u);
    EXPECT_EQ(s.y, 1.0f);
    EXPECT_EQ(s.z, -1.0f);
    EXPECT_EQ(s.w, -1.0f);  // -128 clamps to -1
    EXPECT_EQ(pack_float_to_unorm2x16(unpack_unorm2x16_to_float(0xFFFF1234u)), 0xFFFF1234u);
    EXPECT_EQ(pack_float_to_snorm2x16(float2(1.0f, -1.0f)), 0x80017FFFu);
    uint srgb = pack_float_to_srgb_unorm4x8(float4(0.5f, 0.0f, 1.0f, 1.0f));
    // The sRGB curve maps 0.5 to about 0.7354, and 0.7354 * 255 rounds to 188.
    EXPECT_EQ(srgb & 0xFFu, 188u);
    // One 8-bit step near 188 is about 0.006 in linear terms, so rounding can move the value by
    // roughly half of that.
    EXPECT_NEAR(unpack_unorm4x8_srgb_to_float(srgb).x, 0.5f, 0.003f);
}
