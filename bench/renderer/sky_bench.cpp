// Procedural-sky bakes on two threads, each model on its table road and on its
// direct road (every working table refused) in the same run. A live sky edit
// rebakes on every change, so the table roads aim at under 100 ms; the direct
// roads are the peers that show what the tables save.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory_resource>
#include <new>
#include <string>

#include "renderer/sky.h"

namespace {

constexpr size_t PIXELS = (size_t)renderer::PROCEDURAL_SKY_WIDTH * renderer::PROCEDURAL_SKY_HEIGHT;

// Mode 1 hands out only the image, so every working table is refused and the
// bake computes every pixel directly; mode 2 refuses only the sky tables
// (the multiple-scattering model keeps its transmittance table).
struct Refusing_Resource : std::pmr::memory_resource {
    int mode = 0;
    void* do_allocate(size_t bytes, size_t alignment) override {
        if ((mode == 1 && bytes != PIXELS * 4 * sizeof(float)) || (mode == 2 && bytes == PIXELS * 3 * sizeof(float)))
            throw std::bad_alloc();
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, size_t bytes, size_t alignment) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

renderer::Procedural_Sky_Params params(uint8_t model) {
    renderer::Procedural_Sky_Params p;
    p.model = model;
    p.sun_direction[0] = 0.4f, p.sun_direction[1] = 0.5f, p.sun_direction[2] = 0.768f;
    p.sun_angular_diameter = 0.009512044f;
    p.sun_intensity = 1.0f;
    p.turbidity = 2.5f;
    p.ground_albedo[0] = p.ground_albedo[1] = p.ground_albedo[2] = 0.3f;
    p.air_density = p.dust_density = p.ozone_density = 1.0f;
    p.z_pole = 1;
    return p;
}

// Arguments: model, road (0 tables, 1 direct, 2 direct sky with the
// transmittance table).
void BM_SkyBake(benchmark::State& state) {
    const auto p = params((uint8_t)state.range(0));
    Refusing_Resource refusing;
    refusing.mode = (int)state.range(1);
    std::pmr::memory_resource* alloc = &refusing;
    for (auto _ : state) {
        auto sky = renderer::synthesize_procedural_sky_rgba_f32(p, alloc, 2);
        benchmark::DoNotOptimize(sky.pixels.data());
        if (!sky.ok) state.SkipWithError("bake failed");
    }
    static const char* names[] = {"hosek-wilkie", "nishita", "multiple-scattering", "preetham"};
    static const char* roads[] = {" tables", " direct", " direct sky, transmittance table"};
    state.SetLabel(std::string(names[state.range(0)]) + roads[state.range(1)]);
}
BENCHMARK(BM_SkyBake)
    ->Args({0, 0})
    ->Args({3, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The fully direct multiple-scattering road takes tens of seconds: one pass.
BENCHMARK(BM_SkyBake)->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SkyExr(benchmark::State& state) {
    const auto p = params(renderer::PROCEDURAL_SKY_HOSEK_WILKIE);
    for (auto _ : state) {
        auto exr = renderer::synthesize_procedural_sky_exr_bytes(p, nullptr, 2);
        benchmark::DoNotOptimize(exr.bytes.data);
        image::byte_buffer_free(&exr.bytes);
    }
}
BENCHMARK(BM_SkyExr)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
