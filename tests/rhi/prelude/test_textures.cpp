// Texture sampling, reads and writes through the bindless heap, as the device
// lays textures out in host memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rhi/prelude/prelude.h"

namespace {

double srgb_decode(int c) {
    double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// A 2 x 2 RGBA8 texture with a padded row pitch:
//   (0,0) = 0     (1,0) = 255
//   (0,1) = 128   (1,1) = 64      (red channel; green = 10, blue = 200, alpha = red)
struct Small_Texture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2 * 12, 0xEE);
    Lmk_Texture_View view{};
    int red[2][2] = {{0, 255}, {128, 64}};  // [y][x]

    explicit Small_Texture(uint32_t format, uint32_t srgb) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                uint8_t* p = bytes.data() + y * 12 + x * 4;
                p[0] = uint8_t(red[y][x]);
                p[1] = 10;
                p[2] = 200;
                p[3] = uint8_t(red[y][x]);
            }
        view.kind = LMK_OBJECT_KIND_TEXTURE;
        view.format = format;
        view.width = 2;
        view.height = 2;
        view.row_pitch = 12;
        view.data = bytes.data();
        view.srgb = srgb;
    }
    double linear_red(int x, int y) const { return srgb_decode(red[y][x]); }
};

BindlessResource slot_of(const void* object) { return BindlessResource{uint64_t(uintptr_t(object))}; }

}  // namespace

TEST(prelude_textures, srgb_is_decoded_before_bilinear_filtering) {
    Small_Texture t(LMK_TEXEL_RGBA8_SRGB, 1);
    BindlessResource heap_slots[4] = {};
    heap_slots[3] = slot_of(&t.view);
    ResourceDescriptorHeap_t heap(heap_slots);
    texture2d<float> tex = heap[3];
    constexpr sampler linear_repeat(coord::normalized, address::repeat, filter::linear);
    constexpr sampler linear_clamp(filter::linear, address::clamp_to_edge);

    // The centre of the texture weighs the four texels equally, in linear space.
    float4 centre = tex.sample(linear_repeat, float2(0.5f, 0.5f));
    double expected = (t.linear_red(0, 0) + t.linear_red(1, 0) + t.linear_red(0, 1) + t.linear_red(1, 1)) / 4.0;
    EXPECT_NEAR(centre.x, expected, 1e-6);
    EXPECT_NEAR(centre.y, srgb_decode(10), 1e-6);
    EXPECT_NEAR(centre.z, srgb_decode(200), 1e-6);
    EXPECT_NEAR(centre.w, (0 + 255 + 128 + 64) / 4.0 / 255.0, 1e-6);  // alpha stays linear

    // Texel centres reproduce texels exactly.
    EXPECT_NEAR(tex.sample(linear_clamp, float2(0.75f, 0.25f)).x, t.linear_red(1, 0), 1e-6);

    // At u = 0 (the left edge) repeat blends column 0 with the wrapped column 1;
    // clamp-to-edge stays on column 0. v = 0.25 is the centre of row 0.
    float4 wrapped = tex.sample(linear_repeat, float2(0.0f, 0.25f));
    EXPECT_NEAR(wrapped.x, (t.linear_red(0, 0) + t.linear_red(1, 0)) / 2.0, 1e-6);
    float4 clamped = tex.sample(linear_clamp, float2(0.0f, 0.25f));
    EXPECT_NEAR(clamped.x, t.linear_red(0, 0), 1e-6);

    // Repeat is periodic, also for negative coordinates; clamp is flat outside.
    float4 a = tex.sample(linear_repeat, float2(0.3f, 0.6f));
    float4 b = tex.sample(linear_repeat, float2(-1.7f, 2.6f));
    EXPECT_NEAR(a.x, b.x, 1e-5);
    EXPECT_NEAR(tex.sample(linear_clamp, float2(5.0f, -3.0f)).x, t.linear_red(1, 0), 1e-6);

    // Corner at (0, 0) with repeat: all four texels meet there.
    EXPECT_NEAR(tex.sample(linear_repeat, float2(0.0f, 0.0f)).x, expected, 1e-6);
}

TEST(prelude_textures, formats_nearest_filtering_and_reads) {
    Small_Texture unorm(LMK_TEXEL_RGBA8_UNORM, 0);
    texture2d<float> t{&unorm.view};
    constexpr sampler nearest(filter::nearest, address::clamp_to_edge);
    EXPECT_NEAR(t.sample(nearest, float2(0.9f, 0.1f)).x, 1.0f, 1e-7);
    constexpr sampler linear(filter::linear);
    EXPECT_NEAR(t.sample(linear, float2(0.5f, 0.25f)).x, 0.5f, 1e-6);
    float4 texel = t.read(uint2(0, 1));
    EXPECT_NEAR(texel.x, 128.0f / 255.0f, 1e-7);
    EXPECT_NEAR(texel.z, 200.0f / 255.0f, 1e-7);
    EXPECT_EQ(t.get_width(), 2u);
    EXPECT_EQ(t.get_height(), 2u);
    EXPECT_TRUE(all(t.read(uint2(2, 0)) == float4(0.0f)));  // out of range reads zero

    // BGRA with the sRGB flag swaps channels back and decodes.
    Small_Texture bgra(LMK_TEXEL_BGRA8_SRGB, 0);
    float4 b = texture2d<float>{&bgra.view}.read(uint2(1, 0));
    EXPECT_NEAR(b.x, srgb_decode(200), 1e-6);
    EXPECT_NEAR(b.z, srgb_decode(255), 1e-6);

    // Single-channel and half-float formats.
    uint8_t r8[4] = {0, 51, 102, 255};
    Lmk_Texture_View r8_view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_R8_UNORM, 4, 1, 4, r8, 0, 0};
    float4 r = texture2d<float>{&r8_view}.read(uint2(1, 0));
    EXPECT_NEAR(r.x, 0.2f, 1e-7);
    EXPECT_EQ(r.y, 0.0f);
    EXPECT_EQ(r.w, 1.0f);
    uint16_t rgba16[4] = {0x3C00, 0x3800, 0xFC00, 0x7E00};  // 1, 0.5, -inf, NaN
    Lmk_Texture_View h_view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_RGBA16_FLOAT, 1, 1, 8, reinterpret_cast<uint8_t*>(rgba16), 0, 0};
    float4 hv = texture2d<float>{&h_view}.read(uint2(0, 0));
    EXPECT_EQ(hv.x, 1.0f);
    EXPECT_EQ(hv.y, 0.5f);
    EXPECT_TRUE(isinf(hv.z));
    EXPECT_TRUE(isnan(hv.w));
    half4 as_half = texture2d<half>{&h_view}.read(uint2(0, 0));
    EXPECT_EQ(as_half.y.bits, 0x3800u);
}

TEST(prelude_textures, writes_encode_and_stay_in_bounds) {
    uint16_t pixels[2 * 2 * 4] = {};
    Lmk_Texture_View view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_RGBA16_FLOAT, 2, 2, 16, reinterpret_cast<uint8_t*>(pixels), 0, 0};
    texture2d<float, access::write> out{&view};
    out.write(float4(1.0f, 0.5f, 1.0f / 3.0f, 65520.0f), uint2(1, 1));
    out.write(float4(9.0f), uint2(2, 0));  // dropped
    EXPECT_EQ(pixels[12], 0x3C00u);
    EXPECT_EQ(pixels[13], 0x3800u);
    EXPECT_EQ(pixels[14], 0x3555u);
    EXPECT_EQ(pixels[15], 0x7C00u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pixels[i], 0u);

    uint8_t srgb[4] = {};
    Lmk_Texture_View srgb_view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_RGBA8_SRGB, 1, 1, 4, srgb, 1, 0};
    texture2d<float, access::read_write> rw{&srgb_view};
    rw.write(float4(0.5f, 0.0f, 1.0f, 0.5f), uint2(0, 0));
    EXPECT_EQ(srgb[0], 188);  // linear 0.5 is sRGB 0.7354
    EXPECT_EQ(srgb[1], 0);
    EXPECT_EQ(srgb[2], 255);
    EXPECT_EQ(srgb[3], 128);  // alpha is not encoded
    EXPECT_NEAR(rw.read(uint2(0, 0)).x, srgb_decode(188), 1e-6);
}

// Half-float writes (converted by the processor where it can) round exactly as
// the dialect's own conversion: ties to even, subnormals, overflow, signed
// zeros, infinities and NaNs.
TEST(prelude_textures, half_float_writes_round_like_the_scalar_conversion) {
    const float values[] = {1.0f,
                            1.0f / 3.0f,
                            1.0f + 0x1p-11f,        // tie: stays even
                            1.0f + 3.0f * 0x1p-11f, // tie: rounds up to even
                            65504.0f,
                            65519.99f,              // largest below the overflow point
                            65520.0f,               // overflows to infinity
                            -0.0f,
                            0x1p-24f,               // smallest subnormal
                            0x1p-25f,               // tie with zero: zero
                            3.0f * 0x1p-25f,        // tie between subnormals
                            1e-8f,
                            1e-40f,                 // a float subnormal
                            -123.456f,
                            -INFINITY,
                            std::nanf("")};
    constexpr int N = int(sizeof(values) / sizeof(values[0]));
    static_assert(N % 4 == 0);
    std::vector<uint16_t> pixels(N, 0);
    Lmk_Texture_View view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_RGBA16_FLOAT, N / 4, 1, uint32_t(N * 2),
                          reinterpret_cast<uint8_t*>(pixels.data()), 0, 0};
    texture2d<float, access::write> out{&view};
    for (int i = 0; i < N; i += 4)
        out.write(float4(values[i], values[i + 1], values[i + 2], values[i + 3]), uint2(uint32_t(i / 4), 0));
    for (int i = 0; i < N; ++i) EXPECT_EQ(pixels[i], metal::lmk_detail::float_to_half_bits(values[i])) << values[i];
}

TEST(prelude_textures, empty_dead_and_out_of_range_slots_read_as_zero) {
    Small_Texture t(LMK_TEXEL_RGBA8_UNORM, 0);
    Lmk_Texture_View dead{};  // what a destroyed resource's slot points at
    BindlessResource slots[3] = {slot_of(&t.view), slot_of(&dead), BindlessResource{0}};
    ResourceDescriptorHeap_t heap(slots);
    constexpr sampler s(filter::linear, address::repeat);
    texture2d<float> live = heap[0];
    texture2d<float> destroyed = heap[1];
    texture2d<float> unset = heap[2];
    EXPECT_GT(live.sample(s, float2(0.5f)).x, 0.0f);
    EXPECT_TRUE(all(destroyed.sample(s, float2(0.5f)) == float4(0.0f)));
    EXPECT_TRUE(all(unset.read(uint2(0, 0)) == float4(0.0f)));
    EXPECT_EQ(destroyed.get_width(), 0u);
    unset.write(float4(1.0f), uint2(0, 0));  // ignored, no crash

    // Slot indices at or past the heap's slot count (or negative) give an empty
    // slot instead of reading outside the heap.
    ResourceDescriptorHeap_t big(slots);
    texture2d<float> past_end = big[LMK_RESOURCE_HEAP_SLOTS];
    EXPECT_EQ(past_end.view_, nullptr);
    texture2d<float> negative = big[-1];
    EXPECT_EQ(negative.view_, nullptr);
    ResourceDescriptorHeap_t none(static_cast<const BindlessResource*>(nullptr));
    texture2d<float> from_null = none[0];
    EXPECT_EQ(from_null.view_, nullptr);

    // A sampler from the sampler heap reads its state from the device's object.
    Lmk_Sampler_View sv{LMK_OBJECT_KIND_SAMPLER, 0,
                        LMK_SAMPLER_MAG_LINEAR | (uint64_t(LMK_ADDRESS_REPEAT) << LMK_SAMPLER_S_ADDRESS_SHIFT) |
                            (uint64_t(LMK_ADDRESS_REPEAT) << LMK_SAMPLER_T_ADDRESS_SHIFT)};
    BindlessResource sampler_slots[1] = {slot_of(&sv)};
    SamplerDescriptorHeap_t samplers(sampler_slots);
    sampler from_heap = samplers[0];
    EXPECT_NEAR(live.sample(from_heap, float2(0.0f, 0.25f)).x, live.sample(s, float2(0.0f, 0.25f)).x, 1e-7);
    sampler past = samplers[LMK_SAMPLER_HEAP_SLOTS];
    EXPECT_EQ(past.state(), LMK_SAMPLER_INLINE);  // nearest, clamp to edge
}

// Bilinear samples are the blend of the four texels around the point, read as
// texels, whatever the format and wherever the point lies: deep inside, on
// the last row or column, or outside (clamped).
TEST(prelude_textures, bilinear_samples_blend_the_four_texels_they_read) {
    constexpr uint32_t W = 5, H = 4;
    std::vector<uint8_t> r8(W * H), rgba8(W * H * 4);
    std::vector<uint16_t> rgba16(W * H * 4);
    const uint16_t halves[7] = {0x3C00, 0x3555, 0x0001, 0xC100, 0x4B00, 0x0000, 0x2E66};
    for (uint32_t i = 0; i < W * H; ++i) {
        r8[i] = uint8_t(i * 37 + 11);
        for (int k = 0; k < 4; ++k) {
            rgba8[i * 4 + k] = uint8_t(i * 13 + k * 71);
            rgba16[i * 4 + k] = halves[(i + k * 3) % 7];
        }
    }
    struct Case {
        const char* name;
        uint32_t format, pitch;
        uint8_t* data;
    } cases[] = {
        {"r8", LMK_TEXEL_R8_UNORM, W, r8.data()},
        {"rgba8", LMK_TEXEL_RGBA8_UNORM, W * 4, rgba8.data()},
        {"rgba16f", LMK_TEXEL_RGBA16_FLOAT, W * 8, reinterpret_cast<uint8_t*>(rgba16.data())},
    };
    constexpr sampler linear_clamp(filter::linear, address::clamp_to_edge);
    const float2 points[] = {{1.7f, 2.2f}, {0.5f, 0.5f}, {3.49f, 1.01f}, {4.5f, 3.5f}, {4.9f, 1.3f},
                             {2.2f, 3.8f}, {0.2f, 0.3f}, {-1.0f, 2.0f}, {6.0f, -2.0f}, {2.75f, 1.25f}};
    for (const Case& c : cases) {
        Lmk_Texture_View view{LMK_OBJECT_KIND_TEXTURE, c.format, W, H, c.pitch, c.data, 0, 0};
        texture2d<float> t{&view};
        for (float2 p : points) {
            SCOPED_TRACE(testing::Message() << c.name << " at (" << p.x << ", " << p.y << ")");
            const float px = p.x - 0.5f, py = p.y - 0.5f;
            const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
            const float fx = px - std::floor(px), fy = py - std::floor(py);
            auto texel = [&](int x, int y) {
                return t.read(uint2(uint(std::clamp(x, 0, int(W) - 1)), uint(std::clamp(y, 0, int(H) - 1))));
            };
            const float4 top = texel(x0, y0) + (texel(x0 + 1, y0) - texel(x0, y0)) * fx;
            const float4 bottom = texel(x0, y0 + 1) + (texel(x0 + 1, y0 + 1) - texel(x0, y0 + 1)) * fx;
            const float4 want = top + (bottom - top) * fy;
            const float4 got = t.sample(linear_clamp, float2(p.x / float(W), p.y / float(H)));
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "channel " << k;
        }
    }
}
