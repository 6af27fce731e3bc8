/*
 * Turns an image's pixels into marginal and conditional cumulative tables, from which directions
 * can be drawn in proportion to brightness. Both entry points check the size, allocate the table
 * and run the same fill, which walks the rows once, writing each row's table and adding the row's
 * mean weight to the marginal. Images that are not aligned four-channel floats are first converted
 * to such pixels in scratch memory. The fill does no checks of its own, so the table must have its
 * full size before it starts.
 */
#include "renderer/env_cdf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/assert.h"
#include "common/memory.h"
#include "image/image.h"

namespace renderer {

static constexpr double PI = 3.14159265358979323846;

// Luminance weight of one pixel, floored at 1e-6; non-finite colours count as black.
static double _pixel_weight(const float* px) {
    double r = px[0], g = px[1], b = px[2];
    double lum = 0.0;
    // Negative channels are clamped one by one, so a negative red cannot cancel a bright green.
    if (std::isfinite(r) && std::isfinite(g) && std::isfinite(b))
        lum = 0.2126 * std::max(r, 0.0) + 0.7152 * std::max(g, 0.0) + 0.0722 * std::max(b, 0.0);
    // The floor keeps the sums of a black image above zero, so they can be divided by.
    return std::max(lum, 1e-6);
}

// Fills an allocated table of (H + 1) + H (W + 1) floats from W x H RGBA
// pixels and sets its size and total weight.
static void _fill_env_cdf(const float* pixels_rgba, size_t W, size_t H, Env_CDF_Table* table) {
    // A 2 x 1 image whose pixels weigh 1 and 3 gives the running sums 0.5 and 2, hence the
    // conditional 0, 0.25, 1, the marginal 0, 1 and a total weight of 2.
    float* marginal = table->data.data();
    float* conditionals = marginal + (H + 1);

    marginal[0] = 0.0f;
    double total = 0.0;
    for (size_t r = 0; r < H; ++r) {
        // The sine is taken at the row's centre: with H = 2 both rows get sin(PI / 4), about
        // 0.707.
        double s = std::max(std::sin(PI * ((double)r + 0.5) / (double)H), 1e-6);
        const float* row = pixels_rgba + r * W * 4;
        float* cdf = conditionals + r * (W + 1);
        double sum = 0.0;
        cdf[0] = 0.0f;
        for (size_t c = 0; c < W; ++c) {
            // Dividing by W makes the sum a mean, so it does not grow with the resolution and
            // still fits a float when stored.
            sum += s * _pixel_weight(row + c * 4) / (double)W;
            cdf[c + 1] = (float)sum;
        }
        if (sum > 0.0) {
            // The entries are plain running sums until the row's sum is known. The last one is set
            // to 1 directly, so that rounding cannot leave it just beside 1.
            for (size_t j = 1; j < W; ++j) cdf[j] = (float)((double)cdf[j] / sum);
            cdf[W] = 1.0f;
        } else {
            for (size_t j = 1; j <= W; ++j) cdf[j] = (float)((double)j / (double)W);
        }
        // The conditional is normalised by now, so the row's brightness relative to the others
        // survives only in this sum.
        total += sum / (double)H;
        marginal[r + 1] = (float)total;
    }
    if (total > 0.0) {
        for (size_t j = 1; j < H; ++j) marginal[j] = (float)((double)marginal[j] / total);
        marginal[H] = 1.0f;
    } else {
        for (size_t j = 1; j <= H; ++j) marginal[j] = (float)((double)j / (double)H);
    }

    table->width = (uint32_t)W;
    table->height = (uint32_t)H;
    table->total_weight = (float)std::max(total, 1e-6);
}

// Allocates the table's data for a W x H image; false when memory cannot be had.
static bool _allocate_env_cdf(size_t W, size_t H, Env_CDF_Table* table) {
    try {
        table->data.resize((H + 1) + H * (W + 1));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

Env_CDF_Result build_env_cdf_from_rgba_f32(std::span<const float> pixels_rgba, int32_t width, int32_t height,
                                           std::pmr::memory_resource* allocator) {
    LMK_ASSERT(width > 0, "Environment map width must be positive");
    LMK_ASSERT(height > 0, "Environment map height must be positive");
    const size_t W = (size_t)width, H = (size_t)height;
    // Dividing the size instead of multiplying W * H * 4 leaves no product that could overflow.
    LMK_ASSERT(pixels_rgba.size() / 4 / W >= H, "pixels_rgba slice is smaller than width * height * 4");
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();

    Env_CDF_Result result{{0, 0, 0, 0, std::pmr::vector<float>(allocator)}, false};
    if (!_allocate_env_cdf(W, H, &result.table)) return result;
    _fill_env_cdf(pixels_rgba.data(), W, H, &result.table);
    result.ok = true;
    return result;
}

// IEEE half to float, exact for every value (subnormals, infinities, NaN).
static float _half_to_float(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // Rebiases the exponent from 15 to 127 and widens the mantissa from 10 to 23 bits: 0x3C00
        // has exponent 15, which becomes 127, giving 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal halves count in steps of 2^-24 and are normal numbers as floats, so the value
        // is computed rather than assembled from bits.
        float value = std::ldexp((float)mantissa, -24);
        return sign ? -value : value;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

static float _read_channel(const uint8_t* p, image::Image_Pixel_Type type) {
    switch (type) {
        case image::Image_Pixel_Type::U16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            // Equals v / 65535 to float precision: 65535 * 65537 is 2^32 - 1, so the largest value
            // rounds to exactly 1.
            return (float)((double)v * 65537.0 / 4294967296.0);
        }
        case image::Image_Pixel_Type::F16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return _half_to_float(v);
        }
        case image::Image_Pixel_Type::F32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case image::Image_Pixel_Type::U8:
        // Types not listed are read as single bytes, matching the size `_channel_bytes` gives
        // them.
        default:
            return (float)p[0] / 255.0f;
    }
}

static size_t _channel_bytes(image::Image_Pixel_Type type) {
    switch (type) {
        case image::Image_Pixel_Type::U16:
        case image::Image_Pixel_Type::F16: return 2;
        case image::Image_Pixel_Type::F32: return 4;
        default: return 1;
    }
}

Env_CDF_Result build_env_cdf_from_loaded_image(const image::Image* img, std::pmr::memory_resource* allocator) {
    Env_CDF_Result failed{{0, 0, 0, 0, std::pmr::vector<float>(
                                           allocator != nullptr ? allocator : std::pmr::get_default_resource())},
                          false};
    if (img == nullptr || img->pixels == nullptr || img->width <= 0 || img->height <= 0 || img->channels <= 0)
        return failed;
    // The tables index rows and columns with 32-bit sizes.
    if (img->width > INT32_MAX || img->height > INT32_MAX || img->channels > 64) return failed;
    const size_t W = (size_t)img->width, H = (size_t)img->height, C = (size_t)img->channels;
    // Keeps the scratch size, 16 bytes per pixel, within size_t; dividing by H is fine because H
    // is positive here.
    if (W > (SIZE_MAX / 16) / H) return failed;
    const size_t pixel_count = W * H;

    // Pixels already in the wanted layout are read in place without a copy. Misaligned floats take
    // the slow path, where they are read with memcpy.
    if (img->pixel_type == image::Image_Pixel_Type::F32 && C == 4 &&
        reinterpret_cast<uintptr_t>(img->pixels) % alignof(float) == 0) {
        std::span<const float> pixels(reinterpret_cast<const float*>(img->pixels), pixel_count * 4);
        return build_env_cdf_from_rgba_f32(pixels, (int32_t)W, (int32_t)H, allocator);
    }

    // The table first: the caller may build it on the thread's temporary
    // memory, and the scratch scope below releases everything taken after it.
    Env_CDF_Result result{{0, 0, 0, 0, std::pmr::vector<float>(failed.table.data.get_allocator())}, false};
    if (!_allocate_env_cdf(W, H, &result.table)) return failed;

    common::Temp_Scope scratch;
    float* rgba = nullptr;
    try {
        rgba = static_cast<float*>(scratch.allocator()->allocate(pixel_count * 4 * sizeof(float), alignof(float)));
    } catch (const std::bad_alloc&) {
        return failed;
    }
    const size_t channel_bytes = _channel_bytes(img->pixel_type);
    // Pixels are taken as tightly packed, with no padding between rows; channels after the third
    // are stepped over.
    const size_t stride = C * channel_bytes;
    for (size_t i = 0; i < pixel_count; ++i) {
        const uint8_t* px = img->pixels + i * stride;
        float* out = rgba + i * 4;
        float first = _read_channel(px, img->pixel_type);
        if (C < 3) {
            // Grey, or grey with alpha: the second channel is coverage, not colour.
            out[0] = out[1] = out[2] = first;
        } else {
            out[0] = first;
            out[1] = _read_channel(px + channel_bytes, img->pixel_type);
            out[2] = _read_channel(px + 2 * channel_bytes, img->pixel_type);
        }
        // The weights read three channels only; alpha just completes the RGBA layout.
        out[3] = 1.0f;
    }
    _fill_env_cdf(rgba, W, H, &result.table);
    result.ok = true;
    return result;
}

}  // namespace renderer
