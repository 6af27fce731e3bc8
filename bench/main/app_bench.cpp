// The program's own costs on the sample scene at 1280 x 720.
//
// Sample/threads:N: one viewport sample of resources/Simple.lmk through the
// shell's loading road, with N device threads. In the same iteration the rays
// that sample traced are traced again with raw Embree (rtcIntersect1 and
// rtcOccluded1 on the same structure, N threads): `ray_rate_over_embree` is
// the sample's ray rate as a fraction of raw Embree's.
//
// Interface_Frame/threads:2: one whole `render_frame` at 1280 x 720 without
// sampling (no scene on the device): interface input, the settings diff, the
// interface build (menu bar, dock with its three tabs, viewport canvas),
// the raster pass into the drawable and present, under SDL's dummy driver
// (presenting there skips the copy to a window surface). The target is under
// 10 ms; `draw_share` is the part of the frame spent in the raster pass and
// present alone (measured on the same context in the same run), and
// `over_clear` the ratio of the frame to clearing and presenting the same
// drawable with no primitive (the floor of the pass), alternated in the run.
//
// Warm_Start: the whole program (start-up, scene load and compile from the
// warm shader cache, upload, one finished sample, shutdown) against the
// sample alone measured in the same run; the target is under 2 s.
// Warm_Start_Usd_Teapot: the same on the corpus Teapot.usd (target 2 s too).

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "main/app.h"
#include "renderer/scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/acceleration_structure_cpu.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader_compiler.h"
#include "rhi/swapchain.h"
#include "support/bench_corpus.h"
#include "ui/render.h"

namespace {

constexpr uint32_t WIDTH = 1280, HEIGHT = 720;

struct Recorder {
    std::mutex lock;
    bool on = false;
    std::vector<Lmk_Ray_Desc> closest, any;
};
Recorder g_rec;
const Lmk_Host_Services* g_real = nullptr;
Lmk_Host_Services g_recording;

void _closest(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) {
    if (g_rec.on) {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.closest.push_back(*r);
    }
    g_real->intersect_closest(ctx, s, r, h);
}
void _closest_group(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    if (g_rec.on) {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.closest.insert(g_rec.closest.end(), r, r + n);
    }
    g_real->intersect_closest_group(ctx, s, r, h, n);
}
void _any(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h) {
    if (g_rec.on) {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.any.push_back(*r);
    }
    g_real->intersect_any(ctx, s, r, h);
}
void _any_group(void* ctx, const void* s, const Lmk_Ray_Desc* r, Lmk_Ray_Hit* h, uint32_t n) {
    if (g_rec.on) {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.any.insert(g_rec.any.end(), r, r + n);
    }
    g_real->intersect_any_group(ctx, s, r, h, n);
}

// The queues, the renderer, a 1280 x 720 viewport target on the render queue
// and the compute pool, on a device that exists.
bool _queues_renderer_target(test::App_State& a) {
    a.ui_queue = rhi::create_queue(&a.device);
    a.render_queue = rhi::create_queue(&a.device);
    if (renderer::renderer_init(&a.renderer, &a.device, "", {}) != renderer::Render_Error::None) return false;
    if (renderer::render_target_create(&a.renderer, WIDTH, HEIGHT, rhi::Texture_Format::RGBA16_Float,
                                       &a.viewport_target) != renderer::Render_Error::None)
        return false;
    rhi::queue_add_residency_set(&a.render_queue, a.viewport_target.residency_set);
    return rhi::create_cmd_pool(&a.device, &a.compute_cmd_pool) == 0;
}

struct Setup {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    bool ok = false;
    double last_sample_s = 0;

    Setup() {
        test::App_State& a = *app;
        a.allocator = std::pmr::get_default_resource();
        a.scene_upload = {renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        if (!rhi::create_device(&a.device)) return;
        rhi::shader_compiler_get(&a.device);
        g_real = rhi::ray_query_host_services();
        g_recording = *g_real;
        g_recording.intersect_closest = _closest;
        g_recording.intersect_any = _any;
        g_recording.intersect_closest_group = _closest_group;
        g_recording.intersect_any_group = _any_group;
        rhi::shader_compiler_set_host_services(&a.device, &g_recording);
        if (!_queues_renderer_target(a)) return;
        a.render_settings = test::default_render_settings(a.options);
        a.render_settings.integrator.samples_per_pixel = 1u << 30;
        const std::string path = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
        if (!test::app_load_scene_from_path(&a, path, a.allocator)) return;
        g_rec.on = true;
        sample();
        g_rec.on = false;
        ok = !g_rec.closest.empty();
    }

    void sample() {
        test::App_State& a = *app;
        auto t0 = std::chrono::steady_clock::now();
        renderer::render_sample_async(&a.renderer, &a.render_queue, &a.compute_cmd_pool, a.scene_gpu,
                                      &a.viewport_target, test::app_active_camera(&a), a.render_settings);
        renderer::render_target_wait_idle(&a.viewport_target);
        last_sample_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    RTCScene embree() const { return app->scene_gpu.tlas.structure->scene; }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void raw_trace(RTCScene scene, uint32_t threads) {
    std::atomic<size_t> next{0};
    const size_t chunk = 1024, nc = g_rec.closest.size(), total = nc + g_rec.any.size();
    auto work = [&] {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        for (;;) {
            size_t start = next.fetch_add(chunk);
            if (start >= total) return;
            for (size_t i = start; i < std::min(total, start + chunk); ++i) {
                const Lmk_Ray_Desc& d = i < nc ? g_rec.closest[i] : g_rec.any[i - nc];
                RTCRayHit rh{};
                rh.ray.org_x = d.origin[0];
                rh.ray.org_y = d.origin[1];
                rh.ray.org_z = d.origin[2];
                rh.ray.tnear = d.min_distance;
                rh.ray.dir_x = d.direction[0];
                rh.ray.dir_y = d.direction[1];
                rh.ray.dir_z = d.direction[2];
                rh.ray.tfar = d.max_distance;
                rh.ray.mask = d.mask;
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

void Sample(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the sample scene could not be loaded");
        return;
    }
    const uint32_t threads = uint32_t(state.range(0));
    rhi::device_set_thread_count(&s.app->device, threads);
    double sample_s = 0, raw_s = 0;
    for (auto _ : state) {
        s.sample();
        auto t0 = std::chrono::steady_clock::now();
        raw_trace(s.embree(), threads);
        raw_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sample_s += s.last_sample_s;
        state.SetIterationTime(s.last_sample_s);
    }
    const double rays = double(g_rec.closest.size() + g_rec.any.size());
    const double n = double(state.iterations());
    state.counters["ms_per_sample"] = sample_s * 1000.0 / n;
    state.counters["rays_per_sample"] = rays;
    state.counters["ray_rate_over_embree"] = raw_s / sample_s;
}
BENCHMARK(Sample)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Interface_Setup {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    bool ok = false;

    Interface_Setup() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        test::App_State& a = *app;
        a.allocator = std::pmr::get_default_resource();
        a.options.viewport_width = WIDTH;  // one target for the whole run
        a.options.viewport_height = HEIGHT;
        test::g_app_state = &a;
        if (!platform::app_init(&a.platform, "Lumarek")) return;
        a.window_created = platform::create_window(&a.platform, &a.window, "Lumarek", WIDTH, HEIGHT);
        if (!a.window_created || !rhi::create_device(&a.device)) return;
        if (!_queues_renderer_target(a)) return;
        rhi::queue_add_residency_set(&a.ui_queue, a.viewport_target.residency_set);
        test::app_interface_init(&a, test::build_default_dock_layout(false, a.allocator));
        ui::create_render_context(&a.device, &a.ui_queue, &a.ui_render);
        a.ui_render_ready = true;
        if (!rhi::swapchain_init(&a.swapchain, &a.device, &a.window)) return;
        rhi::swapchain_set_pacing(&a.swapchain, false);
        a.render_settings = test::default_render_settings(a.options);
        a.last_render_settings = a.render_settings;
        a.viewport_mode = a.options.viewport_mode;
        for (int i = 0; i < 3; ++i) test::render_frame(&a);  // layout settles, glyphs reach the atlas
        ok = true;
    }
};

void Interface_Frame(benchmark::State& state) {
    static Interface_Setup* s = new Interface_Setup();
    if (!s->ok) {
        state.SkipWithError("no window or device under the dummy driver");
        return;
    }
    test::App_State& a = *s->app;
    test::g_app_state = &a;
    rhi::device_set_thread_count(&a.device, uint32_t(state.range(0)));
    double frame_s = 0, draw_s = 0, clear_s = 0;
    static ui::UI_Context empty;  // no boxes: the pass only clears and presents
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        test::render_frame(&a);
        auto t1 = std::chrono::steady_clock::now();
        ui::render_frame(&a.ui_render, &a.ui, &a.swapchain, a.swapchain.hdr_enabled);
        auto t2 = std::chrono::steady_clock::now();
        const double f = std::chrono::duration<double>(t1 - t0).count();
        frame_s += f;
        draw_s += std::chrono::duration<double>(t2 - t1).count();
        ui::render_frame(&a.ui_render, &empty, &a.swapchain, a.swapchain.hdr_enabled);
        clear_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
        state.SetIterationTime(f);
    }
    const double n = double(state.iterations());
    state.counters["ms_per_frame"] = frame_s * 1000.0 / n;
    state.counters["over_10ms_target"] = frame_s * 1000.0 / n / 10.0;
    state.counters["draw_share"] = draw_s / frame_s;
    state.counters["over_clear"] = frame_s / clear_s;
    state.counters["clear_ms"] = clear_s * 1000.0 / n;
    state.counters["primitives"] = double(a.ui.prims.size());
}
BENCHMARK(Interface_Frame)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program from start to one finished sample on `scene`.
void _warm_start(benchmark::State& state, const std::string& scene) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the sample scene could not be loaded");
        return;
    }
    rhi::device_set_thread_count(&s.app->device, 8);
    s.sample();
    const double sample_s = s.last_sample_s;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_SPP", "1", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "1280", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "720", 1);
    setenv("LUMAREK_LOG_LEVEL", "ERROR", 1);
    char program[] = "lumarek";
    char* argv[] = {program, const_cast<char*>(scene.c_str()), nullptr};
    const test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
    // One untimed run first: it leaves every library the start needs in the
    // shader cache, so each timed run is a warm start.
    if (test::run(2, argv, upload) != 0) {
        state.SkipWithError("the program failed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int code = test::run(2, argv, upload);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (code != 0) state.SkipWithError("the program failed");
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["start_over_sample"] = total / double(state.iterations()) / sample_s;
    state.counters["target_s"] = 2.0;
}
void Warm_Start(benchmark::State& state) { _warm_start(state, std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"); }
BENCHMARK(Warm_Start)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same for the corpus teapot (a USD stage: open, convert, compile, upload).
void Warm_Start_Usd_Teapot(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    _warm_start(state, lmk_bench::corpus_file("usd/full_assets/Teapot/Teapot.usd"));
}
BENCHMARK(Warm_Start_Usd_Teapot)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
