// Colour, blend-mode and node-function library, compiled as host C++.
#include "kernel_host.h"

namespace {

constexpr float kInf = __builtin_inff();

ShadingContext make_context(float3 normal = float3(0.0f, 0.0f, 1.0f)) {
    ShadingContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.normal = normal;
    ctx.geom_normal = normal;
    ctx.tangent = float4(1.0f, 0.0f, 0.0f, 1.0f);
    ctx.wavelengths = float4(450.0f, 520.0f, 600.0f, 680.0f);
    return ctx;
}

void expect_float4_near(float4 got, float4 want, float tol, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
}

void expect_float3_near(float3 got, float3 want, float tol, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " component " << i;
}

TEST(Kernel_NodeMath, EveryOperationWithItsGuards) {
    struct Case {
        int op;
        float a, b, want;
    };
    const float pi = 3.14159265358979f;
    const Case cases[] = {
        {0, 2.0f, 3.0f, 5.0f},
        {1, 2.0f, 3.0f, -1.0f},
        {2, 2.0f, 3.0f, 6.0f},
        {3, 3.0f, 2.0f, 1.5f},
        {3, 3.0f, 0.0f, 0.0f},          // divide by zero
        {3, 3.0f, 1e-7f, 0.0f},         // near zero
        {4, 2.0f, 3.0f, 8.0f},
        {4, -2.0f, 0.5f, 0.0f},         // negative base, fractional exponent
        {4, -2.0f, 3.0f, -8.0f},        // negative base, odd integral exponent
        {4, -2.0f, 2.0f, 4.0f},         // negative base, even integral exponent
        {4, -2.0f, -1.0f, -0.5f},
        {4, 0.0f, 0.0f, 1.0f},
        {5, 8.0f, 2.0f, 3.0f},
        {5, 8.0f, 1.0f, std::log(8.0f)},  // log base 1: natural log
        {5, 8.0f, -2.0f, std::log(8.0f)},
        {5, 0.0f, 2.0f, 0.0f},          // non-positive value
        {5, -3.0f, 2.0f, 0.0f},
        {6, 9.0f, 0.0f, 3.0f},
        {6, -9.0f, 0.0f, 0.0f},
        {7, 4.0f, 0.0f, 0.5f},
        {7, 0.0f, 0.0f, 1e4f},
        {8, -3.5f, 0.0f, 3.5f},
        {9, 1.0f, 0.0f, std::exp(1.0f)},
        {10, 2.0f, -1.0f, -1.0f},
        {11, 2.0f, -1.0f, 2.0f},
        {12, 1.0f, 2.0f, 1.0f},
        {12, 2.0f, 2.0f, 0.0f},
        {13, 3.0f, 2.0f, 1.0f},
        {13, 2.0f, 2.0f, 0.0f},
        {14, -0.2f, 0.0f, -1.0f},
        {14, 0.0f, 0.0f, 0.0f},
        {14, 7.0f, 0.0f, 1.0f},
        {15, 1.0f, 1.000001f, 1.0f},
        {15, 1.0f, 1.1f, 0.0f},
        {16, 0.0f, 0.0f, -0.025f},      // equal inputs dip by w/4
        {16, 0.0f, 5.0f, 0.0f},         // far apart: plain minimum
        {17, 0.0f, 0.0f, 0.025f},
        {17, 0.0f, 5.0f, 5.0f},
        {18, 2.5f, 0.0f, 2.0f},         // halves to even
        {18, 3.5f, 0.0f, 4.0f},
        {18, -2.5f, 0.0f, -2.0f},
        {19, -1.5f, 0.0f, -2.0f},
        {20, -1.5f, 0.0f, -1.0f},
        {21, -1.5f, 0.0f, -1.0f},
        {22, -1.25f, 0.0f, 0.75f},
        {23, -7.0f, 3.0f, -1.0f},       // sign of a
        {23, 7.0f, 0.0f, 0.0f},
        {24, -7.0f, 3.0f, 2.0f},
        {24, 7.0f, 0.0f, 0.0f},
        {25, 7.0f, 3.0f, 6.0f},
        {25, 7.0f, 0.0f, 0.0f},
        {26, 5.0f, 3.0f, 1.0f},
        {26, 7.0f, 3.0f, 1.0f},
        {26, 7.0f, 0.0f, 0.0f},
        {27, pi / 2.0f, 0.0f, 1.0f},
        {28, 0.0f, 0.0f, 1.0f},
        {29, pi / 4.0f, 0.0f, 1.0f},
        {30, 2.0f, 0.0f, pi / 2.0f},    // clamped input
        {31, -2.0f, 0.0f, pi},
        {32, 1.0f, 0.0f, pi / 4.0f},
        {33, 1.0f, -1.0f, 3.0f * pi / 4.0f},
        {34, 1.0f, 0.0f, std::sinh(1.0f)},
        {35, 1.0f, 0.0f, std::cosh(1.0f)},
        {36, 1.0f, 0.0f, std::tanh(1.0f)},
        {37, 180.0f, 0.0f, pi},
        {38, pi, 0.0f, 180.0f},
        {39, 2.0f, 3.0f, 5.0f},         // unknown operations add
        {-1, 2.0f, 3.0f, 5.0f},
    };
    for (const Case& c : cases) {
        float got = node_math(c.a, c.b, c.op, false);
        EXPECT_NEAR(got, c.want, 1e-4f * std::max(1.0f, std::fabs(c.want)))
            << "op " << c.op << " a " << c.a << " b " << c.b;
    }
    // The clamp flag limits every operation to [0, 1].
    EXPECT_EQ(node_math(2.0f, 3.0f, 0, true), 1.0f);
    EXPECT_EQ(node_math(2.0f, 3.0f, 1, true), 0.0f);
    EXPECT_NEAR(node_math(0.25f, 0.5f, 0, true), 0.75f, 1e-7f);
    // Guards keep non-finite values out for zero divisors.
    for (int op : {3, 23, 24, 25, 26}) EXPECT_TRUE(std::isfinite(node_math(1.0f, 0.0f, op, false))) << op;
}

TEST(Kernel_Blend, ModesAndEdgeCases) {
    const float4 a = float4(0.2f, 0.5f, 0.8f, 0.6f);
    const float4 b = float4(0.6f, 0.1f, 0.4f, 0.5f);
    // At t = 0 every channel-wise mode returns the base colour.
    float4 (*modes[])(float4, float4, float) = {
        blend_color_mix,        blend_color_darken,      blend_color_multiply,   blend_color_burn,
        blend_color_lighten,    blend_color_screen,      blend_color_dodge,      blend_color_add,
        blend_color_overlay,    blend_color_soft_light,  blend_color_linear_light, blend_color_difference,
        blend_color_exclusion,  blend_color_subtract,    blend_color_divide};
    for (auto mode : modes) expect_float4_near(mode(a, b, 0.0f), a, 1e-6f, "t = 0");

    expect_float4_near(blend_color_multiply(a, b, 1.0f), a * b, 1e-6f, "multiply");
    expect_float4_near(blend_color_screen(a, b, 1.0f), 1.0f - (1.0f - a) * (1.0f - b), 1e-6f, "screen");
    expect_float4_near(blend_color_add(a, b, 0.5f), a + 0.5f * b, 1e-6f, "add half");
    expect_float4_near(blend_color_overlay(a, b, 1.0f),
                       float4(2.0f * 0.2f * 0.6f, 1.0f - 2.0f * 0.5f * 0.9f, 1.0f - 2.0f * 0.2f * 0.6f,
                              1.0f - 2.0f * 0.4f * 0.5f),
                       1e-6f, "overlay");
    // Burn with black and dodge with white stay finite and in [0, 1].
    float4 burn = blend_color_burn(a, float4(0.0f), 1.0f);
    float4 dodge = blend_color_dodge(a, float4(1.0f), 1.0f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isfinite(burn[i]) && burn[i] >= 0.0f && burn[i] <= 1.0f);
        EXPECT_TRUE(std::isfinite(dodge[i]) && dodge[i] >= 0.0f && dodge[i] <= 1.0f);
    }
    EXPECT_EQ(burn.x, 0.0f);
    EXPECT_EQ(dodge.x, 1.0f);
    // Divide never divides the alpha by less than 1.
    float4 divided = blend_color_divide(float4(0.5f, 0.5f, 0.5f, 0.5f), float4(0.25f, 0.0f, 2.0f, 0.1f), 1.0f);
    EXPECT_NEAR(divided.x, 2.0f, 1e-6f);
    EXPECT_NEAR(divided.y, 0.5f / 1e-6f, 1.0f);
    EXPECT_NEAR(divided.w, 0.5f, 1e-6f);

    // HSV modes: a grey blend colour leaves the base under Hue and Color; a
    // grey base stays under Saturation; all four return alpha 1.
    const float4 grey = float4(0.4f, 0.4f, 0.4f, 0.3f);
    expect_float4_near(blend_color_hue(a, grey, 1.0f), float4(a.xyz, 1.0f), 1e-6f, "hue of grey");
    expect_float4_near(blend_color_color(a, grey, 1.0f), float4(a.xyz, 1.0f), 1e-6f, "color of grey");
    expect_float4_near(blend_color_saturation(grey, b, 1.0f), float4(grey.xyz, 1.0f), 1e-6f, "saturate grey");
    // Hue takes b's hue with a's saturation and value.
    float4 hue = blend_color_hue(float4(1.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 0.5f, 0.0f, 1.0f), 1.0f);
    expect_float4_near(hue, float4(0.0f, 1.0f, 0.0f, 1.0f), 1e-6f, "hue");
    float4 value = blend_color_value(float4(1.0f, 0.0f, 0.0f, 0.2f), float4(0.5f, 0.5f, 0.5f, 1.0f), 1.0f);
    expect_float4_near(value, float4(0.5f, 0.0f, 0.0f, 1.0f), 1e-6f, "value");
    float4 sat = blend_color_saturation(float4(1.0f, 0.5f, 0.5f, 1.0f), float4(0.3f), 1.0f);
    expect_float4_near(sat, float4(1.0f, 1.0f, 1.0f, 1.0f), 1e-6f, "desaturated");
}

TEST(Kernel_Color, HsvHslAndLuminance) {
    const float3 colours[] = {float3(0.9f, 0.2f, 0.1f), float3(0.1f, 0.7f, 0.3f), float3(0.2f, 0.3f, 0.9f),
                              float3(0.5f, 0.5f, 0.5f), float3(0.0f), float3(1.0f, 0.0f, 1.0f)};
    for (float3 c : colours) {
        expect_float3_near(hsv_to_rgb(rgb_to_hsv(c)), c, 1e-5f, "hsv round trip");
        expect_float3_near(hsl_to_rgb(rgb_to_hsl(c)), c, 1e-5f, "hsl round trip");
    }
    expect_float3_near(rgb_to_hsv(float3(0.0f, 0.0f, 1.0f)), float3(2.0f / 3.0f, 1.0f, 1.0f), 1e-6f, "blue");
    // A channel that is not a number (an image texel can be one) gives a hue
    // that is not a number; the sector choice stays a valid integer
    // conversion and the value still comes through.
    const float3 nan_hue = rgb_to_hsv(float3(NAN, 0.5f, 0.2f));
    EXPECT_TRUE(std::isnan(nan_hue.x));
    EXPECT_EQ(hsv_to_rgb(nan_hue).x, nan_hue.z);
    EXPECT_EQ(hsv_to_rgb(float3(NAN, 1.0f, 0.75f)).x, 0.75f);
    EXPECT_EQ(hsl_to_rgb(float3(NAN, 0.0f, 0.25f)).z, 0.25f);
    EXPECT_NEAR(rgb_to_luminance(float3(1.0f)), 1.0f, 1e-6f);
    EXPECT_NEAR(rgb_to_luminance(float4(0.0f, 1.0f, 0.0f, 0.0f)), 0.7152f, 1e-6f);
    EXPECT_NEAR(vector_to_value(float2(1.0f, 2.0f)), 1.5f, 1e-6f);
    EXPECT_NEAR(vector_to_value(float4(1.0f, 2.0f, 3.0f, 100.0f)), 2.0f, 1e-6f);
    EXPECT_NEAR(srgb_to_linear(0.5f), 0.214041f, 1e-5f);
    EXPECT_NEAR(srgb_to_linear(0.04f), 0.04f / 12.92f, 1e-7f);
    // Invert, hue/value and gamma nodes.
    expect_float4_near(node_invert(float4(0.2f, 0.4f, 0.6f, 1.0f), 1.0f), float4(0.8f, 0.6f, 0.4f, 0.0f), 1e-6f,
                       "invert");
    const float4 c = float4(0.8f, 0.4f, 0.2f, 0.5f);
    expect_float4_near(node_hue_value(0.5f, 1.0f, 1.0f, 1.0f, c), c, 1e-5f, "neutral hue/value");
    expect_float4_near(node_hue_value(0.5f, 0.0f, 1.0f, 1.0f, c), float4(0.8f, 0.8f, 0.8f, 0.5f), 1e-5f,
                       "no saturation");
    expect_float4_near(node_gamma(float4(-0.5f, 0.25f, 1.0f, 0.3f), 2.0f), float4(0.0f, 0.0625f, 1.0f, 0.3f),
                       1e-6f, "gamma");
}

TEST(Kernel_Mapping, TextureMappingInvertsPointMapping) {
    const float3 v = float3(0.3f, -1.2f, 2.5f);
    const float3 loc = float3(1.0f, 2.0f, -0.5f);
    const float3 rot = float3(0.4f, -1.1f, 2.0f);
    const float3 scale = float3(2.0f, 0.5f, 3.0f);
    expect_float3_near(mapping_point(mapping_texture(v, loc, rot, scale), loc, rot, scale), v, 1e-5f,
                       "point(texture(v))");
    expect_float3_near(mapping_texture(mapping_point(v, loc, rot, scale), loc, rot, scale), v, 1e-5f,
                       "texture(point(v))");
    // Rotation about z by 90 degrees takes x to y.
    expect_float3_near(mapping_point(float3(1.0f, 0.0f, 0.0f), float3(0.0f), float3(0.0f, 0.0f, M_PI_2_F),
                                     float3(1.0f)),
                       float3(0.0f, 1.0f, 0.0f), 1e-6f, "rotate z");
    // x is rotated first: x by 90 deg then z by 90 deg takes y to z.
    expect_float3_near(mapping_point(float3(0.0f, 1.0f, 0.0f), float3(0.0f), float3(M_PI_2_F, 0.0f, M_PI_2_F),
                                     float3(1.0f)),
                       float3(0.0f, 0.0f, 1.0f), 1e-6f, "x then z");
    // A zero scale component divides by 1e-6 instead of by zero.
    float3 t = mapping_texture(float3(1.0f), float3(0.0f), float3(0.0f), float3(1.0f, 0.0f, -2.0f));
    EXPECT_NEAR(t.y, 1e6f, 1.0f);
    EXPECT_NEAR(t.z, 1e6f, 1.0f);
}

TEST(Kernel_Ramp, ZeroOneAndManyStops) {
    const float4 colors[] = {float4(1.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 1.0f, 0.0f, 0.5f),
                             float4(0.0f, 0.0f, 1.0f, 0.0f)};
    const float positions[] = {0.2f, 0.5f, 0.8f};
    using Ramp = ColorRampResult (*)(float, thread const float4*, thread const float*, uint);
    const Ramp ramps[] = {color_ramp_rgb_linear, color_ramp_rgb_constant, color_ramp_rgb_ease,
                          color_ramp_rgb_cardinal, color_ramp_rgb_bspline};
    for (Ramp ramp : ramps) {
        ColorRampResult none = ramp(0.5f, colors, positions, 0u);
        expect_float4_near(none.color, float4(0.0f), 0.0f, "no stops");
        EXPECT_EQ(none.alpha, 0.0f);
        for (float f : {-1.0f, 0.3f, 0.9f, 2.0f}) {
            ColorRampResult one = ramp(f, colors + 1, positions + 1, 1u);
            expect_float4_near(one.color, colors[1], 0.0f, "one stop");
            EXPECT_EQ(one.alpha, 0.5f);
        }
        expect_float4_near(ramp(0.0f, colors, positions, 3u).color, colors[0], 0.0f, "below first");
        expect_float4_near(ramp(0.95f, colors, positions, 3u).color, colors[2], 0.0f, "above last");
        ColorRampResult mid = ramp(0.6f, colors, positions, 3u);
        EXPECT_EQ(mid.alpha, mid.color.w);
    }
    expect_float4_near(color_ramp_rgb_linear(0.35f, colors, positions, 3u).color,
                       float4(0.5f, 0.5f, 0.0f, 0.75f), 1e-6f, "linear midpoint");
    // Constant: a factor exactly on an inner stop takes that stop's colour.
    expect_float4_near(color_ramp_rgb_constant(0.5f, colors, positions, 3u).color, colors[1], 0.0f,
                       "constant on stop");
    expect_float4_near(color_ramp_rgb_constant(0.49f, colors, positions, 3u).color, colors[0], 0.0f,
                       "constant before stop");
    // Ease: smoothstep weight 0.5 at the midpoint, 0.15625 at a quarter.
    expect_float4_near(color_ramp_rgb_ease(0.275f, colors, positions, 3u).color,
                       mix(colors[0], colors[1], 0.15625f), 1e-5f, "ease");
    // Cardinal passes through the stops; the B-spline does not.
    expect_float4_near(color_ramp_rgb_cardinal(0.5f, colors, positions, 3u).color, colors[1], 1e-6f,
                       "cardinal at stop");
    float4 bs = color_ramp_rgb_bspline(0.5f, colors, positions, 3u).color;
    EXPECT_LT(bs.y, 0.9f);
    EXPECT_GT(bs.y, 0.5f);
    // Coincident stops: no division by the zero gap.
    const float same[] = {0.5f, 0.5f};
    ColorRampResult coincident = color_ramp_rgb_linear(0.5f, colors, same, 2u);
    EXPECT_TRUE(std::isfinite(coincident.color.x));
}

TEST(Kernel_Noise, NoiseAndWaveTextures) {
    // Gradient noise is 0 at lattice points and stays within about [-1, 1].
    EXPECT_EQ(perlinNoise(float3(3.0f, -2.0f, 7.0f)), 0.0f);
    float lo = 0.0f, hi = 0.0f;
    int negative_points = 0;
    for (int i = 0; i < 2000; ++i) {
        float3 p = float3(float(i) * 0.137f, float(i % 17) * 0.61f - 5.0f, float(i % 29) * -0.23f);
        float n = perlinNoise(p);
        lo = std::min(lo, n);
        hi = std::max(hi, n);
        // Without normalisation the colour clamps the negative half to 0.
        NoiseTextureResult raw = noise_texture(false, p, 1.0f, 0.0f, 0.5f, 2.0f, 0.0f);
        if (n < 0.0f) {
            ++negative_points;
            EXPECT_EQ(raw.factor, 0.0f);
        } else {
            EXPECT_NEAR(raw.factor, n, 1e-6f);
        }
        EXPECT_EQ(raw.color.w, 1.0f);
        NoiseTextureResult normalised = noise_texture(true, p, 1.0f, 0.0f, 0.5f, 2.0f, 0.0f);
        EXPECT_NEAR(normalised.factor, n * 0.5f + 0.5f, 1e-6f);
    }
    EXPECT_GT(negative_points, 100);
    EXPECT_LT(lo, -0.3f);
    EXPECT_GT(hi, 0.3f);
    EXPECT_GE(lo, -1.1f);
    EXPECT_LE(hi, 1.1f);

    // fbm: one octave is the noise; the fractional detail blends in a next
    // octave; a non-finite or huge detail stays bounded.
    const float3 p = float3(0.3f, 1.7f, -2.2f);
    EXPECT_NEAR(fbm(p, 0.0f, 0.5f, 2.0f), perlinNoise(p), 1e-6f);
    float two = (perlinNoise(p) + 0.5f * perlinNoise(p * 2.0f)) / 1.5f;
    EXPECT_NEAR(fbm(p, 1.0f, 0.5f, 2.0f), two, 1e-6f);
    EXPECT_TRUE(std::isfinite(fbm(p, 1e30f, 0.5f, 2.0f)));
    EXPECT_TRUE(std::isfinite(fbm(p, __builtin_nanf(""), 0.5f, 2.0f)));
    EXPECT_EQ(fbm(p, 3.0f, 0.0f, 2.0f), perlinNoise(p));

    // Waves: unknown profile behaves as sine, unknown type as bands.
    const float3 v = float3(0.12f, 0.34f, 0.56f);
    WaveTextureResult sine = wave_texture(v, 2.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.3f, 0, 0);
    EXPECT_EQ(wave_texture(v, 2.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.3f, 0, 7).factor, sine.factor);
    EXPECT_EQ(wave_texture(v, 2.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.3f, 5, 0).factor, sine.factor);
    float x = 10.0f * (2.0f * (0.12f + 0.34f + 0.56f)) + 0.3f;
    EXPECT_NEAR(sine.factor, 0.5f + 0.5f * std::sin(x - M_PI_2_F), 1e-5f);
    EXPECT_EQ(sine.color.w, 1.0f);
    float rings = wave_texture(v, 2.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.0f, 1, 1).factor;
    EXPECT_NEAR(rings, fract(20.0f * length(v * 2.0f) / (2.0f * M_PI_F)), 1e-5f);
    float tri = wave_texture(v, 2.0f, 0.0f, 2.0f, 1.0f, 0.5f, 0.0f, 0, 2).factor;
    float n = 10.0f * 2.0f * (0.12f + 0.34f + 0.56f) / (2.0f * M_PI_F);
    EXPECT_NEAR(tri, std::fabs(2.0f * (n - std::floor(n + 0.5f))), 1e-5f);
    // Distortion moves the coordinate by the noise.
    EXPECT_NE(wave_texture(v, 2.0f, 3.0f, 2.0f, 1.0f, 0.5f, 0.3f, 0, 0).factor, sine.factor);
}

TEST(Kernel_Curve, BezierCurvesAndRgbCurves) {
    const float2 identity[] = {float2(0.0f, 0.0f), float2(1.0f, 1.0f)};
    for (float x : {0.0f, 0.1f, 0.25f, 0.5f, 0.9f, 1.0f}) EXPECT_NEAR(eval_curve(x, identity, 2u), x, 1e-5f);
    EXPECT_EQ(eval_curve(-0.5f, identity, 2u), 0.0f);
    EXPECT_EQ(eval_curve(1.5f, identity, 2u), 1.0f);
    const float2 single[] = {float2(0.3f, 0.7f)};
    EXPECT_EQ(eval_curve(0.9f, single, 1u), 0.7f);

    // Through three points: the curve passes through each point and stays
    // monotone for monotone points.
    const float2 s_curve[] = {float2(0.0f, 0.0f), float2(0.5f, 0.8f), float2(1.0f, 1.0f)};
    EXPECT_NEAR(eval_curve(0.5f, s_curve, 3u), 0.8f, 1e-4f);
    float previous = -1.0f;
    for (float x = 0.0f; x <= 1.0f; x += 0.05f) {
        float y = eval_curve(x, s_curve, 3u);
        EXPECT_GE(y, previous - 1e-4f);
        previous = y;
    }
    EXPECT_GT(eval_curve(0.25f, s_curve, 3u), 0.25f);

    // rgb_curve: combined curve first, then the channel's own; alpha moves to 1.
    const float2 half[] = {float2(0.0f, 0.0f), float2(1.0f, 0.5f)};
    float4 out = rgb_curve(float4(0.8f, 0.4f, 0.2f, 0.0f), half, identity, identity, half, 2u, 2u, 2u, 2u, 1.0f);
    expect_float4_near(out, float4(0.2f, 0.2f, 0.1f, 1.0f), 1e-4f, "rgb curve");
    float4 mixed = rgb_curve(float4(0.8f, 0.4f, 0.2f, 0.0f), half, identity, identity, half, 2u, 2u, 2u, 2u, 0.5f);
    expect_float4_near(mixed, float4(0.5f, 0.3f, 0.15f, 0.5f), 1e-4f, "rgb curve factor");
}

// A small RGBA32F texture behind a one-entry scene texture table and a
// resource heap, as the renderer sets them up.
struct Texture_Fixture {
    std::vector<float4> texels;
    Lmk_Texture_View view{};
    std::vector<BindlessResource> heap;
    uint32_t table[3];

    Texture_Fixture(uint32_t w, uint32_t h, std::function<float4(uint32_t, uint32_t)> texel) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) texels.push_back(texel(x, y));
        view.kind = LMK_OBJECT_KIND_TEXTURE;
        view.format = LMK_TEXEL_RGBA32_FLOAT;
        view.width = w;
        view.height = h;
        view.row_pitch = uint64_t(w) * 16u;
        view.data = reinterpret_cast<uint8_t*>(texels.data());
        heap.resize(8, BindlessResource{0});
        heap[5].raw_id = uint64_t(reinterpret_cast<uintptr_t>(&view));
        table[0] = 0xFFFFFFFFu;  // texture 0 is not loaded
        table[1] = 5u;
        table[2] = 7u;           // a slot that holds nothing
    }
    uint64_t table_addr() const { return uint64_t(reinterpret_cast<uintptr_t>(table)); }
    ResourceDescriptorHeap_t resource_heap() const { return ResourceDescriptorHeap_t(heap.data()); }
};

TEST(Kernel_Texture, UnboundTexturesSampleWhiteAndBoundOnesFilter) {
    Texture_Fixture fx(2, 2, [](uint32_t x, uint32_t y) { return float4(float(x), float(y), 0.25f, 0.5f); });
    ResourceDescriptorHeap_t heap = fx.resource_heap();
    expect_float4_near(sample_scene_texture(0u, float2(0.5f), fx.table_addr(), heap), float4(1.0f), 0.0f,
                       "unbound slot");
    expect_float4_near(sample_scene_texture(1u, float2(0.5f), 0, heap), float4(1.0f), 0.0f, "no table");
    // Texel centres sample exactly; the centre of the image averages.
    expect_float4_near(sample_scene_texture(1u, float2(0.75f, 0.25f), fx.table_addr(), heap),
                       float4(1.0f, 0.0f, 0.25f, 0.5f), 1e-6f, "texel centre");
    expect_float4_near(sample_scene_texture(1u, float2(0.5f, 0.5f), fx.table_addr(), heap),
                       float4(0.5f, 0.5f, 0.25f, 0.5f), 1e-6f, "bilinear");
    // Repeat addressing: one period over gives the same value.
    expect_float4_near(sample_scene_texture(1u, float2(1.75f, -0.75f), fx.table_addr(), heap),
                       float4(1.0f, 0.0f, 0.25f, 0.5f), 1e-5f, "repeat");
    // A slot without a resource reads as an empty texture (zero), not a crash.
    expect_float4_near(sample_scene_texture(2u, float2(0.5f), fx.table_addr(), heap), float4(0.0f), 0.0f,
                       "empty slot");
}

TEST(Kernel_NormalMap, IdentitiesAndHorizonPullBack) {
    ShadingContext ctx = make_context();
    expect_float3_near(apply_normal_map(ctx, float3(0.5f, 0.5f, 1.0f), 1.0f), float3(0.0f, 0.0f, 1.0f), 1e-6f,
                       "flat map");
    // Strength 0 removes the tangent-space tilt.
    expect_float3_near(apply_normal_map(ctx, float3(0.9f, 0.2f, 0.8f), 0.0f), float3(0.0f, 0.0f, 1.0f), 1e-6f,
                       "strength 0");
    // A tilt towards +x in tangent space follows the context's tangent.
    float3 tilted = apply_normal_map(ctx, float3(1.0f, 0.5f, 1.0f), 1.0f);
    expect_float3_near(tilted, normalize(float3(1.0f, 0.0f, 1.0f)), 1e-6f, "tangent tilt");
    // The bitangent follows the handedness.
    ctx.tangent = float4(1.0f, 0.0f, 0.0f, -1.0f);
    float3 flipped = apply_normal_map(ctx, float3(0.5f, 1.0f, 1.0f), 1.0f);
    expect_float3_near(flipped, normalize(float3(0.0f, -1.0f, 1.0f)), 1e-6f, "handedness");
    // Without a tangent the frame comes from the up axis.
    ctx.tangent = float4(0.0f);
    float3 frame = apply_normal_map(ctx, float3(0.5f, 0.5f, 1.0f), 1.0f);
    expect_float3_near(frame, float3(0.0f, 0.0f, 1.0f), 1e-6f, "no tangent");

    // A result below the geometric surface is pulled back into its plane.
    ShadingContext tilt = make_context(normalize(float3(1.0f, 0.0f, 1.0f)));
    tilt.geom_normal = float3(0.0f, 0.0f, 1.0f);
    tilt.tangent = float4(normalize(float3(1.0f, 0.0f, -1.0f)), 1.0f);
    float3 pulled = apply_normal_map(tilt, float3(1.0f, 0.5f, 0.5f), 1.0f);
    EXPECT_NEAR(dot(pulled, float3(tilt.geom_normal)), 0.0f, 1e-5f);
    EXPECT_NEAR(length(pulled), 1.0f, 1e-5f);
    // A degenerate sample gives the shading normal, never NaN.
    float3 degenerate = apply_normal_map(ctx, float3(0.5f, 0.5f, 0.5f), 1.0f);
    expect_float3_near(degenerate, float3(0.0f, 0.0f, 1.0f), 0.0f, "degenerate");
}

TEST(Kernel_Bump, HeightAndTextureBumps) {
    ShadingContext ctx = make_context();
    const float3 n = float3(0.0f, 0.0f, 1.0f);
    expect_float3_near(apply_bump_map(ctx, 0.0f, 1.0f, 0.9f, n), n, 0.0f, "strength 0");
    expect_float3_near(apply_bump_map(ctx, 1.0f, 0.0f, 0.9f, n), n, 0.0f, "distance 0");
    expect_float3_near(apply_bump_map(ctx, 1.0f, 1.0f, 0.5f, n), n, 1e-6f, "mid height");
    float3 bumped = apply_bump_map(ctx, 1.0f, 0.5f, 1.0f, n);
    expect_float3_near(bumped, normalize(float3(-0.25f, -0.25f, 1.0f)), 1e-6f, "diagonal tilt");
    // Strength is clamped to 1.
    expect_float3_near(apply_bump_map(ctx, 5.0f, 0.5f, 1.0f, n), bumped, 1e-6f, "clamped strength");
    // A tilt that would face away from the geometric normal leaves the normal.
    ShadingContext steep = ctx;
    steep.geom_normal = normalize(float3(1.0f, 1.0f, 0.1f));
    expect_float3_near(apply_bump_map(steep, 1.0f, 100.0f, 1.0f, n), n, 0.0f, "faces away");

    // Texture bump: a ramp in x tilts against +x; unbound textures leave n.
    Texture_Fixture fx(8, 8, [](uint32_t x, uint32_t) { return float4(float(x) / 8.0f, 0.0f, 0.0f, 1.0f); });
    ResourceDescriptorHeap_t heap = fx.resource_heap();
    expect_float3_near(apply_texture_bump_map(ctx, 0u, float2(0.3f), 1.0f, 1.0f, n, fx.table_addr(), heap), n, 0.0f,
                       "unbound");
    expect_float3_near(apply_texture_bump_map(ctx, 1u, float2(0.3f), 1.0f, 1.0f, n, 0, heap), n, 0.0f, "no table");
    float3 ramp = apply_texture_bump_map(ctx, 1u, float2(0.3f, 0.3f), 1.0f, 1.0f, n, fx.table_addr(), heap);
    // dh/du = (1/8) * 8 = 1, dh/dv = 0: n - 0.1 * t.
    expect_float3_near(ramp, normalize(float3(-0.1f, 0.0f, 1.0f)), 1e-5f, "texture ramp");
    EXPECT_EQ(bump_map(n).z, 1.0f);
}

// A mesh with attribute streams of every format, each buffer exactly as large
// as its vertices need: reading past one is caught by the address sanitizer.
struct Mesh_Fixture {
    std::vector<std::vector<float>> streams_data;
    std::vector<Attribute_Stream_GPU> streams;
    Mesh_GPU mesh{};

    Mesh_Fixture() {
        const uint16_t components[] = {1, 2, 3, 4};
        for (int s = 0; s < 4; ++s) {
            std::vector<float> data;
            for (int v = 0; v < 3; ++v)
                for (int c = 0; c < components[s]; ++c) data.push_back(float(10 * v + c + 1));
            streams_data.push_back(std::move(data));
        }
        for (int s = 0; s < 4; ++s) {
            Attribute_Stream_GPU st{};
            st.data_addr = uint64_t(reinterpret_cast<uintptr_t>(streams_data[s].data()));
            st.attribute_id = uint32_t(s);
            st.format = Attribute_Stream_Format(s);
            st.stride = uint16_t(4 * components[s]);
            streams.push_back(st);
        }
        Attribute_Stream_GPU absent{};
        streams.push_back(absent);  // slot 4: no data on this mesh
        mesh.attribute_streams_addr = uint64_t(reinterpret_cast<uintptr_t>(streams.data()));
        mesh.attribute_count = uint32_t(streams.size());
        mesh.vertex_count = 3;
    }
};

TEST(Kernel_MeshAttribute, InterpolatesWithTheStreamsOwnElementSize) {
    Mesh_Fixture fx;
    ShadingContext ctx = make_context();
    ctx.mesh_gpu_addr = uint64_t(reinterpret_cast<uintptr_t>(&fx.mesh));
    ctx.vertex_indices = packed_uint3(0u, 1u, 2u);
    ctx.barycentrics = float2(0.25f, 0.5f);  // weights (0.25, 0.25, 0.5)

    // Vertex v component c holds 10v + c + 1: the interpolation is 13.5 + c.
    EXPECT_NEAR(sample_mesh_attribute_float(ctx, 0u), 13.5f, 1e-5f);
    expect_float3_near(sample_mesh_attribute_float3(ctx, 2u), float3(13.5f, 14.5f, 15.5f), 1e-5f, "float3");
    expect_float4_near(sample_mesh_attribute_float4(ctx, 3u), float4(13.5f, 14.5f, 15.5f, 16.5f), 1e-5f, "float4");
    float2 f2 = sample_mesh_attribute_float2(ctx, 1u);
    EXPECT_NEAR(f2.y, 14.5f, 1e-5f);
    // A wider read of a narrower stream takes only the stream's lanes; the rest
    // keep the default (and nothing past the buffer is touched).
    expect_float4_near(sample_mesh_attribute_float4(ctx, 0u), float4(13.5f, 0.0f, 0.0f, 1.0f), 1e-5f,
                       "float4 of float");
    expect_float4_near(sample_mesh_attribute_float4(ctx, 2u, float4(0.0f, 0.0f, 0.0f, 7.0f)),
                       float4(13.5f, 14.5f, 15.5f, 7.0f), 1e-5f, "float4 of float3");
    // Defaults: missing slot, absent stream, no mesh, out-of-range vertex.
    EXPECT_EQ(sample_mesh_attribute_float(ctx, 9u, 0.5f), 0.5f);
    EXPECT_EQ(sample_mesh_attribute_float(ctx, 4u, 0.5f), 0.5f);
    ShadingContext no_mesh = ctx;
    no_mesh.mesh_gpu_addr = 0;
    expect_float4_near(sample_mesh_attribute_float4(no_mesh, 3u), float4(0.0f, 0.0f, 0.0f, 1.0f), 0.0f, "no mesh");
    ShadingContext bad_vertex = ctx;
    bad_vertex.vertex_indices = packed_uint3(0u, 1u, 3u);
    EXPECT_EQ(sample_mesh_attribute_float(bad_vertex, 0u, -1.0f), -1.0f);
    Mesh_GPU no_streams = fx.mesh;
    no_streams.attribute_streams_addr = 0;
    ShadingContext ns = ctx;
    ns.mesh_gpu_addr = uint64_t(reinterpret_cast<uintptr_t>(&no_streams));
    EXPECT_EQ(sample_mesh_attribute_float(ns, 0u, 0.25f), 0.25f);
    (void)kInf;
}

}  // namespace
