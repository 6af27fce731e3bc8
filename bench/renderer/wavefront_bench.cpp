// The wavefront loop against raw Embree, and the film resolve.
//
// Scene: 16 spheres of 65,024 triangles each (1.04M triangles, one bottom-
// level structure per sphere) on a floor, under a constant environment and a
// rectangular light; 640 x 360 paths of up to 4 bounces per sample, the
// kernel text compiled by the run-time compiler as the program does.
//
// Wavefront_Loop/threads:N runs one sample per iteration on a dispatch pool of
// N threads and reports paths/s and rays/s (closest-hit and shadow rays). The
// rays are those one sample traces, recorded through the ray-query services.
// Raw_Embree/threads:N traces the same recorded rays with rtcIntersect1 and
// rtcOccluded1 on the same Embree scene with N threads. Loop_Over_Raw runs
// both in turn and reports the loop's share of the raw ray rate (target: at
// least 0.6 on 2 and 8 threads), in wall time (ratio) and in processor time
// of all threads (cpu_ratio, steadier on a shared machine). Wavefront_Loop_OpenPBR4 is the same loop
// with a four-lobe layered material (coat, specular, diffuse, fuzz).
// Resolve/mode:M is the film resolve of a 1280 x 720 frame per view
// transform.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer/shaders/shader_sources.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "compiled_kernels.h"
#include "wavefront_scene.h"

namespace {

constexpr uint32_t WIDTH = 640, HEIGHT = 360, BOUNCES = 4;

// A material function as the material compiler writes one: four lobes.
const char* const OPENPBR4 = R"(
[[visible]] void bench_openpbr4(thread const ShadingContext& ctx, thread MaterialPayload& payload,
                                ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }
    float3 base = float3(0.55f + 0.4f * sin(ctx.position.x * 3.0f), 0.45f, 0.3f);
    payload.lobe_count = 0u;
    uint n = 0u;
    payload.lobes[n].type = Lobe_Type::Fuzz_LTC;
    payload.lobes[n].spectral_weight = uplift_rgb_to_spectrum(float3(0.9f), ctx.wavelengths) * 0.3f;
    payload.lobes[n].normal = ctx.normal;
    payload.lobes[n].roughness = float2(0.5f, 0.5f);
    payload.lobes[n].ior = 1.5f;
    payload.lobes[n].sample_weight = 0.3f;
    ++n;
    payload.lobes[n].type = Lobe_Type::Coat;
    payload.lobes[n].spectral_weight = float4(1.0f);
    payload.lobes[n].normal = ctx.normal;
    payload.lobes[n].roughness = float2(0.1f, 0.1f);
    payload.lobes[n].ior = 1.6f;
    payload.lobes[n].sample_weight = 0.5f;
    ++n;
    payload.lobes[n].type = Lobe_Type::Microfacet_Reflection;
    payload.lobes[n].spectral_weight = float4(1.0f);
    payload.lobes[n].normal = ctx.normal;
    payload.lobes[n].roughness = float2(0.3f, 0.3f);
    payload.lobes[n].ior = 1.5f;
    payload.lobes[n].sample_weight = 1.0f;
    ++n;
    payload.lobes[n].type = Lobe_Type::Diffuse_EON;
    payload.lobes[n].spectral_weight = uplift_rgb_to_spectrum(base, ctx.wavelengths);
    payload.lobes[n].normal = ctx.normal;
    payload.lobes[n].roughness = float2(0.3f, 0.0f);
    payload.lobes[n].ior = 1.0f;
    payload.lobes[n].sample_weight = 1.0f;
    ++n;
    payload.lobe_count = n;
}
)";

// --- Rays recorded through the ray-query services ---------------------------

struct Recorded {
    std::mutex lock;
    std::vector<Lmk_Ray_Desc> closest, any;
};
Recorded g_recorded;
const Lmk_Host_Services* g_real = nullptr;

void _record_closest(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) {
    {
        std::lock_guard<std::mutex> g(g_recorded.lock);
        g_recorded.closest.push_back(*r);
    }
    g_real->intersect_closest(ctx, s, r, h);
}
void _record_closest_group(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    {
        std::lock_guard<std::mutex> g(g_recorded.lock);
        g_recorded.closest.insert(g_recorded.closest.end(), r, r + n);
    }
    g_real->intersect_closest_group(ctx, s, r, h, n);
}
void _record_any(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) {
    {
        std::lock_guard<std::mutex> g(g_recorded.lock);
        g_recorded.any.push_back(*r);
    }
    g_real->intersect_any(ctx, s, r, h);
}
void _record_any_group(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    {
        std::lock_guard<std::mutex> g(g_recorded.lock);
        g_recorded.any.insert(g_recorded.any.end(), r, r + n);
    }
    g_real->intersect_any_group(ctx, s, r, h, n);
}

using Compiled = wf_test::Compiled_Kernels;

struct Bench : wf_test::Kernel_Host {
    wf_test::Gpu_Scene gpu;
    wf_test::Target target;
    Compiled plain, openpbr;
    uint64_t closest_per_sample = 0, any_per_sample = 0;
    std::vector<Lmk_Ray_Desc> closest, any;
    uint32_t threads = 0;

    Bench() {
        wf_test::Scene s;
        for (int i = 0; i < 16; ++i) {
            float x = float(i % 4) * 2.2f - 3.3f, z = float(i / 4) * 2.2f - 3.3f;
            s.meshes.push_back(wf_test::make_sphere({x, 1.0f, z}, 0.95f, 128, 256));
            s.instances.push_back({uint32_t(i)});
        }
        s.meshes.push_back(wf_test::make_quad({-20, 0, -20}, {0, 0, 40}, {40, 0, 0}));
        s.instances.push_back({16});
        s.lights.push_back(wf_test::rect_light({0, 8, 0}, {1, 0, 0}, {0, 0, 1}, 3, 3, {1, 1, 1}, 200));
        s.infinite_lights.push_back(wf_test::ambient_light(0.3f, 0.35f, 0.45f));
        wf_test::upload_scene(&device, &queue, &pool, s, nullptr, &gpu);
        wf_test::create_target(&device, WIDTH, HEIGHT, &target, rhi::Texture_Format::RGBA16_Float);
        std::string kernel(renderer::kernel_source_text());
        wf_test::compile_kernels(&device, kernel, "evaluate_material_0", &plain);
        wf_test::compile_kernels(&device, "#define CUSTOM_EVALUATE_MATERIAL_0 1\n" + kernel + OPENPBR4, "bench_openpbr4",
                                 &openpbr);

        // Record one sample's rays.
        static Lmk_Host_Services recording;
        g_real = rhi::ray_query_host_services();
        recording = *g_real;
        recording.intersect_closest = _record_closest;
        recording.intersect_any = _record_any;
        recording.intersect_closest_group = _record_closest_group;
        recording.intersect_any_group = _record_any_group;
        rhi::shader_compiler_set_host_services(&device, &recording);
        sample(plain, 0);
        rhi::shader_compiler_set_host_services(&device, g_real);
        closest.swap(g_recorded.closest);
        any.swap(g_recorded.any);
        closest_per_sample = closest.size();
        any_per_sample = any.size();
    }

    Frame_Uniforms uniforms(const Compiled& c) {
        Frame_Uniforms fu = wf_test::frame_uniforms(
            target, gpu, wf_test::camera_block({0, 6, 11}, {0, 0.5f, 0}, {0, 1, 0}, 1.6f), BOUNCES);
        fu.callables_idx = c.table.slot;
        fu.integrator.rr_min_bounces = 2;
        return fu;
    }

    void sample(const Compiled& c, uint32_t index) {
        Frame_Uniforms fu = uniforms(c);
        wf_test::render(&queue, &pool, c.set(), &target, fu, index, 1);
    }

    void set_threads(uint32_t n) {
        if (n == threads) return;
        rhi::thread_pool_destroy(device.cpu->pool);
        device.cpu->pool = rhi::thread_pool_create(n - 1);
        threads = n;
    }

    RTCScene embree() const { return gpu.tlas.structure->scene; }
};

double _process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

Bench& bench() {
    static Bench* b = new Bench();
    return *b;
}

// Traces the recorded rays with raw Embree on `threads` threads.
void raw_trace(const Bench& b, uint32_t threads) {
    RTCScene scene = b.embree();
    std::atomic<size_t> next{0};
    const size_t chunk = 1024;
    const size_t nc = b.closest.size(), total = nc + b.any.size();
    auto work = [&] {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        for (;;) {
            size_t start = next.fetch_add(chunk);
            if (start >= total) return;
            for (size_t i = start; i < std::min(total, start + chunk); ++i) {
                const Lmk_Ray_Desc& d = i < nc ? b.closest[i] : b.any[i - nc];
                RTCRayHit rh;
                rh.ray.org_x = d.origin[0];
                rh.ray.org_y = d.origin[1];
                rh.ray.org_z = d.origin[2];
                rh.ray.tnear = d.min_distance;
                rh.ray.dir_x = d.direction[0];
                rh.ray.dir_y = d.direction[1];
                rh.ray.dir_z = d.direction[2];
                rh.ray.tfar = d.max_distance;
                rh.ray.mask = d.mask;
                rh.ray.time = 0.0f;
                rh.ray.flags = 0;
                rh.ray.id = 0;
                if (i < nc) {
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &context, &rh);
                    benchmark::DoNotOptimize(rh.hit.geomID);
                } else {
                    rtcOccluded1(scene, &context, &rh.ray);
                    benchmark::DoNotOptimize(rh.ray.tfar);
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

void Wavefront_Loop(benchmark::State& state) {
    Bench& b = bench();
    b.set_threads(uint32_t(state.range(0)));
    uint32_t index = 1;
    for (auto _ : state) b.sample(b.plain, index++);
    double n = double(state.iterations());
    state.counters["paths/s"] = benchmark::Counter(n * WIDTH * HEIGHT, benchmark::Counter::kIsRate);
    state.counters["rays/s"] =
        benchmark::Counter(n * double(b.closest_per_sample + b.any_per_sample), benchmark::Counter::kIsRate);
    state.counters["shadow_share"] = double(b.any_per_sample) / double(b.closest_per_sample + b.any_per_sample);
}
BENCHMARK(Wavefront_Loop)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void Wavefront_Loop_OpenPBR4(benchmark::State& state) {
    Bench& b = bench();
    b.set_threads(uint32_t(state.range(0)));
    uint32_t index = 1;
    for (auto _ : state) b.sample(b.openpbr, index++);
    state.counters["paths/s"] =
        benchmark::Counter(double(state.iterations()) * WIDTH * HEIGHT, benchmark::Counter::kIsRate);
}
BENCHMARK(Wavefront_Loop_OpenPBR4)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void Raw_Embree(benchmark::State& state) {
    Bench& b = bench();
    uint32_t threads = uint32_t(state.range(0));
    for (auto _ : state) raw_trace(b, threads);
    state.counters["rays/s"] = benchmark::Counter(double(state.iterations()) * double(b.closest.size() + b.any.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(Raw_Embree)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();



// Both roads in turn on the same rays: the loop's ray rate over raw Embree's.
void Loop_Over_Raw(benchmark::State& state) {
    Bench& b = bench();
    uint32_t threads = uint32_t(state.range(0));
    b.set_threads(threads);
    double loop_s = 0.0, raw_s = 0.0, loop_cpu = 0.0, raw_cpu = 0.0;
    uint32_t index = 1;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = _process_cpu_seconds();
        b.sample(b.plain, index++);
        auto t1 = std::chrono::steady_clock::now();
        double c1 = _process_cpu_seconds();
        raw_trace(b, threads);
        auto t2 = std::chrono::steady_clock::now();
        double c2 = _process_cpu_seconds();
        loop_s += std::chrono::duration<double>(t1 - t0).count();
        raw_s += std::chrono::duration<double>(t2 - t1).count();
        loop_cpu += c1 - c0;
        raw_cpu += c2 - c1;
    }
    // The same ray count on both sides: the ratio of rates is that of times.
    // The ratio of processor time, all threads together, is the same figure
    // where other work shares the machine's cores (a waiting thread costs no
    // processor time).
    state.counters["ratio"] = raw_s / loop_s;
    state.counters["cpu_ratio"] = raw_cpu / loop_cpu;
    state.counters["loop_cpu_ms"] = 1e3 * loop_cpu / double(state.iterations());
}
BENCHMARK(Loop_Over_Raw)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The film resolve of a 1280 x 720 frame.
void Resolve(benchmark::State& state) {
    static struct Resolve_Setup : wf_test::Kernel_Host {
        wf_test::Target target;
        wf_test::Gpu_Scene none;
        rhi::Compute_Pipeline resolve;
        Resolve_Setup() {
            wf_test::create_target(&device, 1280, 720, &target, rhi::Texture_Format::RGBA16_Float);
            rhi::Shader_Library lib;
            rhi::create_shader_library(&device, renderer::kernel_source_text(), &lib);
            rhi::create_compute_pipeline(&device, lib, "resolve_accumulation", {}, &resolve);
            rhi::destroy_shader_library(&lib);
            float* acc = target.accumulation();
            for (uint32_t i = 0; i < 1280 * 720; ++i) {
                acc[4 * i + 0] = float(i % 1280) / 256.0f;
                acc[4 * i + 1] = float(i / 1280) / 144.0f;
                acc[4 * i + 2] = 0.5f;
                acc[4 * i + 3] = 4.0f;
            }
        }
    } s;
    Frame_Uniforms fu = wf_test::frame_uniforms(s.target, s.none, wf_test::camera_block({0, 2, 6}, {0, 0, 0}, {0, 0, 1}, 1.5f), 0);
    fu.film.tonemap_mode = Tonemap_Mode(state.range(0));
    fu.film.gamma_inv = 1.0f / 2.2f;
    fu.film.contrast = 1.1f;
    fu.film.saturation = 0.9f;
    fu.film.show_ground_grid = 2;
    for (auto _ : state) {
        uint64_t addr = wf_test::upload_uniforms(&s.target, fu);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&s.pool, &cmd);
        rhi::cmd_begin_compute_pass(&cmd, "Resolve Film & Overlays");
        renderer::record_resolve_only(&cmd, s.resolve, addr, 1280, 720, 4);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&s.queue, &cmd);
        rhi::cmd_pool_reset(&s.pool);
    }
}
BENCHMARK(Resolve)->ArgName("mode")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
