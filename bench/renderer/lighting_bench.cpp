// Light-tree builds over many lights and the environment distribution of a
// 4096 x 2048 map.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "renderer/env_cdf.h"
#include "renderer/light_tree.h"

namespace {

// Makes the same lights for the same n, because the seed is fixed, so runs can be compared. Types
// repeat after 5 lights and intensities after 13, so the pairing of the two repeats only after 65.
std::vector<Light> make_lights(size_t n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> pos(-100.0f, 100.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const LightType types[] = {LightType::Sphere_Point, LightType::Rect_Area, LightType::Spot,
                               LightType::Ellipse_Area, LightType::Cylinder_Area};
    std::vector<Light> lights(n);
    for (size_t i = 0; i < n; ++i) {
        Light& l = lights[i];
        l = Light{};
        l.type = types[i % 5];
        l.transform = float4x4(1.0f);
        // Entries 0, 2 and 3 of the identity are replaced and entry 1 stays, so the axes are in
        // general neither unit length nor perpendicular.
        l.transform[0] = float4(unit(rng), unit(rng), unit(rng), 0);
        l.transform[2] = float4(unit(rng), unit(rng), unit(rng), 0);
        l.transform[3] = float4(pos(rng), pos(rng), pos(rng), 1);
        l.color = packed_float3(1.0f, 0.8f, 0.6f);
        l.intensity = 1.0f + (float)(i % 13);
        l.size_a = 0.5f;
        l.size_b = 0.7f;
        l.spread = 1.0f;
    }
    return lights;
}

void BM_LightTreeBuild(benchmark::State& state) {
    std::vector<Light> lights = make_lights((size_t)state.range(0));
    for (auto _ : state) {
        auto r = renderer::build_light_tree(lights, nullptr);
        benchmark::DoNotOptimize(r.tree.nodes.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LightTreeBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EnvCdfBuild(benchmark::State& state) {
    const int w = 4096, h = 2048;
    // The cast comes first so the product is formed in size_t: 33,554,432 floats, or 128 MiB.
    std::vector<float> px((size_t)w * h * 4);
    std::mt19937 rng(3);
    std::exponential_distribution<float> radiance(1.0f);
    // Exponential values are never negative, as radiance requires; the fourth channel is filled
    // the same way.
    for (float& v : px) v = radiance(rng);
    for (auto _ : state) {
        auto r = renderer::build_env_cdf_from_rgba_f32(px, w, h, nullptr);
        benchmark::DoNotOptimize(r.table.data.data());
    }
    // One item is one pixel, 8,388,608 for each build.
    state.SetItemsProcessed(state.iterations() * (int64_t)w * h);
}
BENCHMARK(BM_EnvCdfBuild)->Unit(benchmark::kMillisecond);

}  // namespace
