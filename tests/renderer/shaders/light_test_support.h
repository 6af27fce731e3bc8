#pragma once
// Helpers shared by the light tests: light records, independent random draws,
// a bound texture behind a texture table and descriptor heap, running
// estimates and a chi-square score.
#include "kernel_host.h"

namespace light_test {

inline float4x4 frame(float3 x, float3 y, float3 z, float3 position) {
    return float4x4(float4(x.x, x.y, x.z, 0.0f), float4(y.x, y.y, y.z, 0.0f), float4(z.x, z.y, z.z, 0.0f),
                    float4(position.x, position.y, position.z, 1.0f));
}

// A finite light with the given axes (x, y, z as transform columns 0 to 2).
inline Light make_light(LightType type, float3 position, float size_a, float size_b, float3 x = float3(1, 0, 0),
                        float3 y = float3(0, 1, 0), float3 z = float3(0, 0, 1)) {
    Light light;
    std::memset(&light, 0, sizeof(light));
    light.type = type;
    light.transform = frame(x, y, z, position);
    light.color = packed_float3(1.0f, 1.0f, 1.0f);
    light.intensity = 1.0f;
    light.exposure = 0.0f;
    light.size_a = size_a;
    light.size_b = size_b;
    light.texture_index = -1;
    light.spread = M_PI_F;
    return light;
}

// A sampler whose every dimension is an independent hashed draw: a random
// pixel at sample 0 (the per-pixel rotations are the draws).
inline Sampler random_sampler(std::mt19937& rng) {
    uint32_t pixel = rng();
    return Sampler::create(uint2(pixel & 0xFFFFu, pixel >> 16), 65536u, 0u);
}

// One RGBA32F texture bound at `slot` of a descriptor heap, reached through a
// texture table whose entry `index` holds the slot.
struct Bound_Texture {
    std::vector<float> texels;
    Lmk_Texture_View view{};
    std::vector<BindlessResource> heap;
    std::vector<uint> table;

    Bound_Texture(uint32_t w, uint32_t h, std::vector<float> rgba, uint32_t slot = 3, uint32_t index = 1)
        : texels(std::move(rgba)) {
        view.kind = LMK_OBJECT_KIND_TEXTURE;
        view.format = LMK_TEXEL_RGBA32_FLOAT;
        view.width = w;
        view.height = h;
        view.row_pitch = uint64_t(w) * 16;
        view.data = reinterpret_cast<uint8_t*>(texels.data());
        heap.assign(slot + 1, BindlessResource{0});
        heap[slot].raw_id = reinterpret_cast<uint64_t>(&view);
        table.assign(index + 1, 0xFFFFFFFFu);
        table[index] = slot;
    }
    uint64_t table_addr() const { return reinterpret_cast<uint64_t>(table.data()); }
    ResourceDescriptorHeap_t heap_handle() const { return ResourceDescriptorHeap_t(heap.data()); }
};

// Running mean and standard error of an estimator.
struct Estimate {
    double sum = 0.0, sum2 = 0.0;
    long n = 0;
    void add(double x) {
        sum += x;
        sum2 += x * x;
        ++n;
    }
    double mean() const { return n ? sum / double(n) : 0.0; }
    double stderr_of_mean() const {
        if (n < 2) return 0.0;
        double m = mean();
        return std::sqrt(std::max(sum2 / double(n) - m * m, 0.0) / double(n - 1));
    }
};

// Two estimates agree when they differ by less than `sigmas` combined standard
// errors.
inline bool estimates_agree(const Estimate& a, const Estimate& b, double sigmas = 5.0) {
    double se = std::sqrt(a.stderr_of_mean() * a.stderr_of_mean() + b.stderr_of_mean() * b.stderr_of_mean());
    return std::fabs(a.mean() - b.mean()) <= sigmas * se + 1e-9;
}

// Chi-square of observed counts against expected ones, bins with fewer than 5
// expected counts pooled; returned as a Wilson-Hilferty z score (about
// standard normal when the counts follow the expectation).
inline double chi_square_z(const std::vector<double>& observed, const std::vector<double>& expected,
                           std::string* report = nullptr) {
    double chi2 = 0.0, pooled_obs = 0.0, pooled_exp = 0.0;
    int bins = 0;
    for (size_t i = 0; i < observed.size(); ++i) {
        if (expected[i] < 5.0) {
            pooled_obs += observed[i];
            pooled_exp += expected[i];
            continue;
        }
        double d = observed[i] - expected[i];
        chi2 += d * d / expected[i];
        ++bins;
    }
    if (pooled_exp > 0.0 || pooled_obs > 0.0) {
        double d = pooled_obs - pooled_exp;
        chi2 += d * d / std::max(pooled_exp, 1.0);
        ++bins;
    }
    double k = std::max(bins - 1, 1);
    double z = (std::cbrt(chi2 / k) - (1.0 - 2.0 / (9.0 * k))) / std::sqrt(2.0 / (9.0 * k));
    if (report) *report = "chi2 " + std::to_string(chi2) + " over " + std::to_string(bins) + " bins";
    return z;
}

}  // namespace light_test
