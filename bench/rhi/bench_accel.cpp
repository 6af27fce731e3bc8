// Rays per second through the shading prelude's intersector against direct
// rtcIntersect1 calls on the same scene and rays (one thread each).
//
// The scene: three height-field meshes of 2 x 192 x 192 triangles, 16
// instances with random rotations. Coherent rays: a 512 x 512 pinhole camera
// looking at the scene. Random rays: random origins inside the scene's bounds
// with random directions. The prelude road should keep at least 90% of the
// direct rate; *_Ratio runs both roads interleaved and reports the ratio.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench_accel_prelude.h"
#include "rhi/acceleration_structure.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/device_cpu.h"
#include "rhi/heap.h"

namespace {

// Cells per side, not vertices: each mesh has 193 x 193 vertices, so row strides below use GRID +
// 1.
constexpr uint32_t GRID = 192;
constexpr uint32_t CAMERA = 512;

struct Bench_Scene {
    rhi::Device device;
    rhi::Cmd_Pool pool;
    rhi::Gpu_Heap heap;
    std::vector<rhi::BLAS> blas;
    rhi::TLAS tlas;
    std::vector<Accel_Bench_Ray> coherent, random;
    std::vector<Accel_Bench_Hit> hits;

    // The command buffer is ended but not submitted to a queue: the builds rely on this device
    // running them as they are recorded. The BLAS builds must therefore come before the TLAS build
    // that refers to them.
    Bench_Scene() {
        rhi::create_device(&device, rhi::Device_Family::Legacy);  // builds at once
        rhi::create_cmd_pool(&device, &pool);
        const uint64_t vertex_bytes = (uint64_t)(GRID + 1) * (GRID + 1) * 12;
        const uint64_t index_bytes = (uint64_t)GRID * GRID * 6 * 4;
        // Rounds each mesh's share of the heap up to a multiple of 256 bytes: 446,988 vertex bytes
        // plus 884,736 index bytes give 1,331,724, which becomes 1,331,968.
        const uint64_t mesh_bytes = (vertex_bytes + index_bytes + 255) / 256 * 256;
        rhi::create_gpu_heap(&device, mesh_bytes * 3, rhi::Heap_Kind::Upload, &heap);
        rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(heap);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&pool, &cmd);
        for (uint32_t m = 0; m < 3; ++m) {
            uint8_t* base = map.bytes + m * mesh_bytes;
            float* v = (float*)base;
            for (uint32_t y = 0; y <= GRID; ++y)
                for (uint32_t x = 0; x <= GRID; ++x) {
                    float fx = (float)x / GRID * 2 - 1, fy = (float)y / GRID * 2 - 1;
                    float* p = v + 3 * (y * (GRID + 1) + x);
                    p[0] = fx;
                    // The mesh number m changes both frequency and phase, so the three meshes have
                    // different surfaces.
                    p[1] = 0.3f * std::sin(fx * (4.0f + m) + m) * std::cos(fy * (3.0f + m));
                    p[2] = fy;
                }
            uint32_t* idx = (uint32_t*)(base + vertex_bytes);
            for (uint32_t y = 0; y < GRID; ++y)
                for (uint32_t x = 0; x < GRID; ++x) {
                    // Corners of one cell, with c and d one vertex row after a and b. For x = 1, y
                    // = 1: a = 194, b = 195, c = 387, d = 388. The two triangles share the edge
                    // from b to c.
                    uint32_t a = y * (GRID + 1) + x, b = a + 1, c = a + GRID + 1, d = c + 1;
                    uint32_t* q = idx + 6 * (y * GRID + x);
                    q[0] = a, q[1] = c, q[2] = b, q[3] = b, q[4] = c, q[5] = d;
                }
            rhi::Geometry_Desc g;
            g.triangles.vertex_address = map.range.address + m * mesh_bytes;
            g.triangles.vertex_bytes = vertex_bytes;
            g.triangles.vertex_stride = 12;
            g.triangles.vertex_count = (GRID + 1) * (GRID + 1);
            g.triangles.index_address = g.triangles.vertex_address + vertex_bytes;
            g.triangles.index_bytes = index_bytes;
            g.triangles.triangle_count = GRID * GRID * 2;
            rhi::BLAS b;
            // The descriptor points at the local g, which stays alive until the build below has
            // been recorded.
            rhi::create_blas(&device, rhi::BLAS_Desc{{&g, 1}, rhi::BLAS_FLAG_PREFER_FAST_INTERSECTION}, &b);
            rhi::cmd_build_blas(&cmd, &b);
            blas.push_back(b);
        }
        // The fixed seed repeats the same scene and rays on every run. Instances and random rays
        // draw from this one generator in turn, so an extra draw here changes everything after it.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<rhi::Instance_Desc> instances(16);
        for (uint32_t i = 0; i < 16; ++i) {
            float angle = u(rng) * 0.6f, c = std::cos(angle), s = std::sin(angle);
            rhi::Instance_Desc& in = instances[i];
            // Rows of a 3 x 4 matrix with the translation in the last column: a turn about z of at
            // most 0.6 radians, then a place in a 4 x 4 grid. Instance 5 lands at x = z = 2.2 -
            // 3.3 = -1.1.
            const float t[3][4] = {{c, -s, 0, (float)(i % 4) * 2.2f - 3.3f},
                                   {s, c, 0, u(rng) * 0.3f},
                                   {0, 0, 1, (float)(i / 4) * 2.2f - 3.3f}};
            std::memcpy(in.transform, t, sizeof t);
            in.blas = blas[i % 3];
            in.flags = rhi::INSTANCE_FLAG_OPAQUE;
        }
        rhi::create_tlas(&device, 64, &tlas);
        rhi::cmd_build_tlas(&cmd, &tlas, instances.data(), 16);
        rhi::cmd_buffer_end(&cmd);

        for (uint32_t y = 0; y < CAMERA; ++y)
            for (uint32_t x = 0; x < CAMERA; ++x) {
                Accel_Bench_Ray r = {{0.0f, 6.0f, -9.0f}, {}};
                // Pixel centres mapped into -1 to 1: x = 0 gives about -0.999 and x = 511 about
                // 0.999.
                float dx = ((float)x + 0.5f) / CAMERA * 2 - 1, dy = ((float)y + 0.5f) / CAMERA * 2 - 1;
                r.direction[0] = dx * 0.6f;
                // Tilts the view down towards the instances, y running from about -1.15 to 0.05.
                // Directions are not normalised, so hit distances count in lengths of the
                // direction vector, alike on both roads.
                r.direction[1] = -0.55f + dy * 0.6f;
                r.direction[2] = 1.0f;
                coherent.push_back(r);
            }
        for (uint32_t i = 0; i < CAMERA * CAMERA; ++i) {
            Accel_Bench_Ray r = {{u(rng) * 4.5f, u(rng) * 0.5f, u(rng) * 4.5f}, {u(rng), u(rng), u(rng)}};
            random.push_back(r);
        }
        // Sized once for either ray set, 262,144 entries, so the timed loops allocate nothing
        // here. Both roads write hits[i] without a bounds check; a larger ray set needs a larger
        // array.
        hits.resize(CAMERA * CAMERA);
        accel_bench_install_services(rhi::ray_query_host_services());
    }
    // Clears the global services pointer first, then releases in reverse order of creation: the
    // TLAS before the BLASes it refers to, and the device last.
    ~Bench_Scene() {
        accel_bench_install_services(nullptr);
        rhi::destroy_tlas(&tlas);
        for (rhi::BLAS& b : blas) rhi::destroy_blas(&b);
        rhi::destroy_gpu_heap(&heap);
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_device(&device);
    }
};

// Built on the first call, which each benchmark makes before its timed loop, then shared by all of
// them until the program exits.
Bench_Scene& scene() {
    static Bench_Scene s;
    return s;
}

uint32_t trace_prelude(Bench_Scene& s, const std::vector<Accel_Bench_Ray>& rays) {
    // The structure is found as a kernel finds it, by its slot in the device's resource heap.
    return accel_bench_trace_prelude(s.device.resource_heap.buffer->contents, s.tlas.slot, rays.data(),
                                     (uint32_t)rays.size(), s.hits.data());
}

// What a caller of Embree itself does for the same rays and results.
uint32_t trace_direct(Bench_Scene& s, const std::vector<Accel_Bench_Ray>& rays) {
    RTCScene embree = s.tlas.structure->scene;
    uint32_t found = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
        const Accel_Bench_Ray& in = rays[i];
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray.org_x = in.origin[0];
        rh.ray.org_y = in.origin[1];
        rh.ray.org_z = in.origin[2];
        rh.ray.tnear = 0.0f;
        rh.ray.dir_x = in.direction[0];
        rh.ray.dir_y = in.direction[1];
        rh.ray.dir_z = in.direction[2];
        rh.ray.time = 0.0f;
        rh.ray.tfar = INFINITY;
        rh.ray.mask = 0xFF;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        // Embree writes the hit fields only when something is hit, so the invalid ID set here is
        // what marks a miss afterwards.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(embree, &context, &rh);
        bool hit = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        // Embree shortens tfar to the closest hit's distance; a miss would leave it infinite, so
        // it is stored as 0.
        s.hits[i].distance = hit ? rh.ray.tfar : 0.0f;
        // The same packing as the prelude road. Primitive IDs stay below 73,728, under bit 20, so
        // the parts do not overlap: primitive 5 of geometry 0 in instance 3 gives 5 + 3 x 2^24 =
        // 50,331,653.
        s.hits[i].ids = hit ? rh.hit.primID ^ (rh.hit.geomID << 20) ^ (rh.hit.instID[0] << 24) : 0u;
        found += hit ? 1u : 0u;
    }
    return found;
}

template <bool Prelude, bool Coherent>
void BM_Trace(benchmark::State& state) {
    Bench_Scene& s = scene();
    const std::vector<Accel_Bench_Ray>& rays = Coherent ? s.coherent : s.random;
    uint32_t found = 0;
    for (auto _ : state) {
        found = Prelude ? trace_prelude(s, rays) : trace_direct(s, rays);
        benchmark::DoNotOptimize(found);
    }
    state.counters["rays/s"] = benchmark::Counter((double)rays.size() * state.iterations(), benchmark::Counter::kIsRate);
    // Uses the last iteration's count, which stands for the whole run because every iteration
    // traces the same rays.
    state.counters["hit%"] = 100.0 * found / rays.size();
}

// Both roads interleaved, the fastest of each kept (the machine is shared).
template <bool Coherent>
void BM_Ratio(benchmark::State& state) {
    Bench_Scene& s = scene();
    const std::vector<Accel_Bench_Ray>& rays = Coherent ? s.coherent : s.random;
    // Start values far above a real duration, so the first iteration replaces them.
    double best_prelude = 1e30, best_direct = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(trace_direct(s, rays));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(trace_prelude(s, rays));
        auto t2 = std::chrono::steady_clock::now();
        best_direct = std::min(best_direct, std::chrono::duration<double>(t1 - t0).count());
        best_prelude = std::min(best_prelude, std::chrono::duration<double>(t2 - t1).count());
    }
    // Rates are inverse to times, so direct goes on top: 20 ms direct against 22 ms prelude gives
    // 0.91.
    state.counters["prelude/direct"] = best_direct / best_prelude;  // rate ratio
    state.counters["prelude Mrays/s"] = rays.size() / best_prelude * 1e-6;
    state.counters["direct Mrays/s"] = rays.size() / best_direct * 1e-6;
}

BENCHMARK(BM_Trace<true, true>)->Name("Prelude_Coherent")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace<false, true>)->Name("Direct_Coherent")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace<true, false>)->Name("Prelude_Random")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace<false, false>)->Name("Direct_Random")->Unit(benchmark::kMillisecond);
// A fixed count gives each minimum eight samples. The time shown per iteration covers both roads
// together; the counters hold the separate rates.
BENCHMARK(BM_Ratio<true>)->Name("Coherent_Ratio")->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio<false>)->Name("Random_Ratio")->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
