// A vector-heavy shading loop written in the dialect against the same loop
// written with plain float arrays. The dialect's vector types should cost
// nothing over hand-written scalar code (target: within 20%).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rhi/prelude/prelude.h"

namespace {

// Elements per pass, 16384. Data sizes its buffers from it and each benchmark passes it as n, so a
// change here keeps loops, buffers and item counts in step.
constexpr int kCount = 1 << 14;

// --- The dialect loop --------------------------------------------------------

template <class Vec3>
void shade_dialect(const Vec3* positions, const Vec3* normals, Vec3* out, int n, float3 light) {
    for (int i = 0; i < n; ++i) {
        // Reading into a float3 lets one loop body serve both layouts: a packed_float3 element is
        // converted here and again when out[i] is written.
        float3 p = positions[i];
        float3 nrm = normalize(normals[i]);
        float3 l = normalize(light - p);
        float ndl = saturate(dot(nrm, l));
        float3 h = normalize(l + float3(0.0f, 0.0f, 1.0f));
        float s = saturate(dot(nrm, h));
        // Squaring twice gives the fourth power without a pow call: 0.5 becomes 0.25, then 0.0625.
        s *= s;
        s *= s;
        float3 base = mix(float3(0.1f, 0.2f, 0.3f), float3(ndl), 0.8f);
        float3 c = base + s * cross(nrm, l) + fract(p * 0.5f);
        out[i] = clamp(c, 0.0f, 4.0f).zyx;
    }
}

// --- The same loop on plain float arrays -------------------------------------

inline float plain_fract(float x) {
    // NaN has to leave here, because the comparison at the end is false for NaN and would turn it
    // into the largest float below 1.
    if (__builtin_isnan(x)) return x;
    if (__builtin_isinf(x)) return 0.0f;
    float f = x - __builtin_floorf(x);
    // Rounding can reach 1: for x = -1e-9 the floor is -1 and the difference rounds to 1.0f, so it
    // is capped to keep the result in [0, 1).
    return f < 0x1.fffffep-1f ? f : 0x1.fffffep-1f;
}
inline float plain_saturate(float x) { return __builtin_fminf(__builtin_fmaxf(x, 0.0f), 1.0f); }
inline void plain_normalize(const float* v, float* r) {
    // v needs a non-zero length, since a zero vector gives 0 times infinity, which is NaN.
    float inv = 1.0f / __builtin_sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    r[0] = v[0] * inv;
    r[1] = v[1] * inv;
    r[2] = v[2] * inv;
}
inline float plain_dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Stride is the number of floats from one element to the next: 4 matches the float3 buffers, 3 the
// packed ones. With 4, the last float of each output element is left unwritten.
template <int Stride>
void shade_plain(const float* positions, const float* normals, float* out, int n, const float* light) {
    for (int i = 0; i < n; ++i) {
        const float* p = positions + i * Stride;
        float nrm[3], l[3], d[3], h[3];
        plain_normalize(normals + i * Stride, nrm);
        d[0] = light[0] - p[0];
        d[1] = light[1] - p[1];
        d[2] = light[2] - p[2];
        plain_normalize(d, l);
        float ndl = plain_saturate(plain_dot(nrm, l));
        float lh[3] = {l[0], l[1], l[2] + 1.0f};
        plain_normalize(lh, h);
        float s = plain_saturate(plain_dot(nrm, h));
        s *= s;
        s *= s;
        const float base_from[3] = {0.1f, 0.2f, 0.3f};
        float cr[3] = {nrm[1] * l[2] - nrm[2] * l[1], nrm[2] * l[0] - nrm[0] * l[2], nrm[0] * l[1] - nrm[1] * l[0]};
        float c[3];
        for (int k = 0; k < 3; ++k) {
            // mix written out as a + (b - a) * t: with ndl = 0.5 the first component is 0.1 + 0.4
            // * 0.8 = 0.42.
            float base = base_from[k] + (ndl - base_from[k]) * 0.8f;
            c[k] = base + s * cr[k] + plain_fract(p[k] * 0.5f);
            c[k] = __builtin_fminf(__builtin_fmaxf(c[k], 0.0f), 4.0f);
        }
        float* o = out + i * Stride;
        // Reversed order, matching the .zyx of the dialect loop.
        o[0] = c[2];
        o[1] = c[1];
        o[2] = c[0];
    }
}

struct Data {
    std::vector<float> positions, normals, out;
    explicit Data(int stride) : positions(kCount * stride), normals(kCount * stride), out(kCount * stride) {
        uint32_t state = 12345u;
        auto next = [&] {
            // Unsigned wrap-around is the modulus of this generator, and the fixed seed makes runs
            // repeat.
            state = state * 747796405u + 2891336453u;
            // The top 24 bits convert to float exactly, so the result lies in [-4, 4): 0 gives -4
            // and 1 << 23 gives 0.
            return float(state >> 8) / float(1 << 24) * 8.0f - 4.0f;
        };
        for (float& f : positions) f = next();
        for (float& f : normals) f = next();
    }
};

void BM_dialect_float3(benchmark::State& state) {
    Data d(4);
    for (auto _ : state) {
        // Positions stay below 4 in y and the light sits at 5, so light - p never has zero length.
        shade_dialect(reinterpret_cast<const float3*>(d.positions.data()),
                      reinterpret_cast<const float3*>(d.normals.data()), reinterpret_cast<float3*>(d.out.data()),
                      kCount, float3(1.0f, 5.0f, 2.0f));
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_plain_stride4(benchmark::State& state) {
    Data d(4);
    const float light[3] = {1.0f, 5.0f, 2.0f};
    for (auto _ : state) {
        shade_plain<4>(d.positions.data(), d.normals.data(), d.out.data(), kCount, light);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_dialect_packed_float3(benchmark::State& state) {
    Data d(3);
    for (auto _ : state) {
        shade_dialect(reinterpret_cast<const packed_float3*>(d.positions.data()),
                      reinterpret_cast<const packed_float3*>(d.normals.data()),
                      reinterpret_cast<packed_float3*>(d.out.data()), kCount, float3(1.0f, 5.0f, 2.0f));
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_plain_stride3(benchmark::State& state) {
    Data d(3);
    const float light[3] = {1.0f, 5.0f, 2.0f};
    for (auto _ : state) {
        shade_plain<3>(d.positions.data(), d.normals.data(), d.out.data(), kCount, light);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

}  // namespace

BENCHMARK(BM_dialect_float3);
BENCHMARK(BM_plain_stride4);
BENCHMARK(BM_dialect_packed_float3);
BENCHMARK(BM_plain_stride3);
