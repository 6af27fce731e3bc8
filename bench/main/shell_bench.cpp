// Costs of the interactive road on the sample scene.
//
// Pick_Latency: a viewport click at the canvas centre, from the pick to the
// "[Picker]" log line written to the console, against the bare
// CPU pick of the same point in the same run (`over_bare_pick`).
//
// Final_Render_Sample/threads:N: one sample of the final render at
// 1920 x 1080 through the dialog's own road (its target, its command pool,
// the high-quality settings), N device threads; `over_viewport_per_pixel`
// sets its cost per pixel against a 1280 x 720 viewport sample of the same
// run (the final render resolves at high quality).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "renderer/scene.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader_compiler.h"

namespace {

// The shell without a window: device, queues, renderer, a 1280 x 720
// viewport target and resources/Simple.lmk on the device.
struct Shell {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    bool ok = false;

    Shell() {
        test::App_State& a = *app;
        logging::set_config_for_tests(logging::Log_Config{});
        a.allocator = std::pmr::get_default_resource();
        a.scene_upload = {renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        if (!rhi::create_device(&a.device)) return;
        rhi::shader_compiler_get(&a.device);
        rhi::shader_compiler_set_host_services(&a.device, rhi::ray_query_host_services());
        a.ui_queue = rhi::create_queue(&a.device);
        a.render_queue = rhi::create_queue(&a.device);
        if (renderer::renderer_init(&a.renderer, &a.device, "", {}) != renderer::Render_Error::None) return;
        if (renderer::render_target_create(&a.renderer, 1280, 720, rhi::Texture_Format::RGBA16_Float,
                                           &a.viewport_target) != renderer::Render_Error::None)
            return;
        rhi::queue_add_residency_set(&a.render_queue, a.viewport_target.residency_set);
        if (rhi::create_cmd_pool(&a.device, &a.compute_cmd_pool) != 0) return;
        a.render_settings = test::default_render_settings(a.options);
        const std::string path = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
        ok = test::app_load_scene_from_path(&a, path, a.allocator);
        a.viewport_canvas_rect[2] = 1280;
        a.viewport_canvas_rect[3] = 720;
        a.viewport_size[0] = 1280;
        a.viewport_size[1] = 720;
    }

    double viewport_sample_s() {
        test::App_State& a = *app;
        auto t0 = std::chrono::steady_clock::now();
        renderer::render_sample_async(&a.renderer, &a.render_queue, &a.compute_cmd_pool, a.scene_gpu,
                                      &a.viewport_target, test::app_active_camera(&a), a.render_settings);
        renderer::render_target_wait_idle(&a.viewport_target);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

Shell& shell() {
    static Shell* s = new Shell();
    return *s;
}

void Pick_Latency(benchmark::State& state) {
    Shell& s = shell();
    if (!s.ok) {
        state.SkipWithError("the sample scene could not be loaded");
        return;
    }
    test::App_State& a = *s.app;
    // The log line is formatted and written as in the program (run with the
    // results in --benchmark_out and the console elsewhere).
    double pick_s = 0, bare_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        test::_handle_viewport_object_pick(&a, nullptr, false, 640, 400);
        auto t1 = std::chrono::steady_clock::now();
        renderer::Pick_Result r = renderer::pick_scene_object(a.scene, test::app_active_camera(&a), 1280, 720, 0.5f,
                                                              400.0f / 720.0f);
        benchmark::DoNotOptimize(r);
        auto t2 = std::chrono::steady_clock::now();
        pick_s += std::chrono::duration<double>(t1 - t0).count();
        bare_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (a.selected_instance < 0) state.SkipWithError("the click hit nothing");
    state.counters["us_per_click"] = pick_s * 1e6 / double(state.iterations());
    state.counters["over_bare_pick"] = pick_s / bare_s;
}
BENCHMARK(Pick_Latency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void Final_Render_Sample(benchmark::State& state) {
    Shell& s = shell();
    if (!s.ok) {
        state.SkipWithError("the sample scene could not be loaded");
        return;
    }
    test::App_State& a = *s.app;
    rhi::device_set_thread_count(&a.device, uint32_t(state.range(0)));
    test::Modal_Render_State& mr = a.modal_render;
    test::_modal_render_open_dialog(&a);
    mr.resolution_choice = 1;  // 1920 x 1080
    mr.target_spp = 1 << 20;
    test::_modal_render_start(&a);
    if (!mr.rendering) {
        state.SkipWithError("the final render did not start");
        return;
    }
    test::_modal_render_frame_step(&a);  // the first sample, not timed
    renderer::render_target_wait_idle(&mr.target);
    double final_s = 0, viewport_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        test::_modal_render_frame_step(&a);
        renderer::render_target_wait_idle(&mr.target);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        final_s += t;
        state.SetIterationTime(t);
        viewport_s += s.viewport_sample_s();
    }
    test::_modal_render_destroy_target(&a);
    mr.open = false;
    const double n = double(state.iterations());
    state.counters["ms_per_sample"] = final_s * 1000.0 / n;
    state.counters["viewport_ms_per_sample"] = viewport_s * 1000.0 / n;
    state.counters["over_viewport_per_pixel"] = (final_s / (1920.0 * 1080.0)) / (viewport_s / (1280.0 * 720.0));
}
BENCHMARK(Final_Render_Sample)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(8)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
