// The first image of a scene against the samples after it, on the sample
// scene at 1280 x 720, through the shell's own road: a device and queues made
// afresh, resources/Simple.lmk opened (kernels and materials from the warm
// shader cache, the upload), the viewport target made at the size it is shown
// at, then samples one after another as the frame starts them (the kernels
// the settings ask for are looked after before each, and built off the main
// thread once the first sample is in).
//
// First_Sample/threads:N, per iteration:
//   target_ms   making the viewport target;
//   first_ms    the first sample of the freshly started program;
//   steady_ms   a sample once the start's own work is over (the median of
//               five, after the kernels built for the settings are in): the
//               peer, measured in the same iteration;
//   reopen_ms   the first sample after the same scene is opened again in the
//               running program (File > Open, a live-link reload);
//   first_over_steady, reopen_over_steady: the two first samples over the
//               peer;
//   first_faults, steady_faults: the page faults the process takes in the
//               first sample and in one steady sample.
// Pin the process for a CPU count (`taskset -c 0,1` with threads:2): the
// device and the compilers use the CPUs the process may run on.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "renderer/scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader_compiler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t WIDTH = 1280, HEIGHT = 720;

std::string simple_scene() { return std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"; }

// The program's state from its start to its first scene on the device, in
// the order the start takes.
struct Program {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    bool ok = false;
    double target_ms = 0;  // making the viewport target

    explicit Program(uint32_t threads) {
        test::App_State& a = *app;
        a.allocator = std::pmr::get_default_resource();
        a.scene_upload = {renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        if (!rhi::create_device(&a.device)) return;
        rhi::device_set_thread_count(&a.device, threads);
        rhi::shader_compiler_get(&a.device);
        rhi::shader_compiler_set_host_services(&a.device, rhi::ray_query_host_services());
        a.ui_queue = rhi::create_queue(&a.device);
        a.render_queue = rhi::create_queue(&a.device);
        if (rhi::create_cmd_pool(&a.device, &a.compute_cmd_pool) != 0) return;
        a.render_settings = test::default_render_settings(a.options);
        a.last_render_settings = a.render_settings;
        if (!test::app_load_scene_from_path(&a, simple_scene(), a.allocator)) return;
        const Clock::time_point t0 = Clock::now();
        if (renderer::render_target_create(&a.renderer, WIDTH, HEIGHT, rhi::Texture_Format::RGBA16_Float,
                                           &a.viewport_target) != renderer::Render_Error::None)
            return;
        target_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        rhi::queue_add_residency_set(&a.render_queue, a.viewport_target.residency_set);
        ok = true;
    }

    ~Program() {
        test::App_State& a = *app;
        test::app_unload_scene(&a, a.allocator);
        rhi::queue_wait_idle(&a.render_queue);
        if (a.viewport_target.residency_set.handle)
            rhi::queue_remove_residency_set(&a.render_queue, a.viewport_target.residency_set);
        renderer::render_target_destroy(&a.viewport_target);
        renderer::renderer_deinit(&a.renderer);
        rhi::destroy_cmd_pool(&a.compute_cmd_pool);
        rhi::destroy_queue(&a.render_queue);
        rhi::destroy_queue(&a.ui_queue);
        rhi::destroy_device(&a.device);
    }

    // One sample as the frame starts it, waited for; its time in ms.
    double sample() {
        test::App_State& a = *app;
        renderer::Render_Target& t = a.viewport_target;
        renderer::renderer_update_specialized_pipelines(&a.renderer, a.render_settings, &a.scene_gpu,
                                                        t.sample_count > 0);
        const Clock::time_point t0 = Clock::now();
        renderer::render_sample_async(&a.renderer, &a.render_queue, &a.compute_cmd_pool, a.scene_gpu, &t,
                                      test::app_active_camera(&a), a.render_settings);
        renderer::render_target_wait_idle(&t);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
};

// Page faults the process took while `work` ran.
template <typename Work>
double page_faults_during(Work&& work) {
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    work();
    getrusage(RUSAGE_SELF, &after);
    return double(after.ru_minflt - before.ru_minflt);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void First_Sample(benchmark::State& state) {
    logging::set_config_for_tests(logging::Log_Config{});
    const uint32_t threads = uint32_t(state.range(0));
    {
        // Untimed: leaves what the start needs in the shader cache.
        Program warm(threads);
        if (!warm.ok) return state.SkipWithError("the sample scene could not be loaded");
        warm.sample();
        renderer::renderer_finish_specialization(&warm.app->renderer, warm.app->render_settings,
                                                 &warm.app->scene_gpu);
        warm.sample();
    }
    std::vector<double> target, first, steady, reopen;
    double first_faults = 0, steady_faults = 0;
    for (auto _ : state) {
        Program p(threads);
        if (!p.ok) return state.SkipWithError("the sample scene could not be loaded");
        test::App_State& a = *p.app;
        target.push_back(p.target_ms);
        first_faults += page_faults_during([&] { first.push_back(p.sample()); });
        // The start's own work: the kernels built for the settings.
        renderer::renderer_finish_specialization(&a.renderer, a.render_settings, &a.scene_gpu);
        std::vector<double> s;
        for (int i = 0; i < 5; ++i) s.push_back(p.sample());
        steady.push_back(median(s));
        if (!test::app_load_scene_from_path(&a, simple_scene(), a.allocator))
            return state.SkipWithError("the sample scene could not be opened again");
        reopen.push_back(p.sample());
        steady_faults += page_faults_during([&] { p.sample(); });
        state.SetIterationTime(first.back() * 1e-3);
    }
    const double f = median(first), s = median(steady), r = median(reopen), n = double(state.iterations());
    state.counters["target_ms"] = median(target);
    state.counters["first_ms"] = f;
    state.counters["steady_ms"] = s;
    state.counters["reopen_ms"] = r;
    state.counters["first_over_steady"] = s > 0 ? f / s : 0.0;
    state.counters["reopen_over_steady"] = s > 0 ? r / s : 0.0;
    state.counters["first_faults"] = first_faults / n;
    state.counters["steady_faults"] = steady_faults / n;
    state.counters["cpus"] = double(common::usable_cpu_count());
}
BENCHMARK(First_Sample)->ArgName("threads")->Arg(2)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
