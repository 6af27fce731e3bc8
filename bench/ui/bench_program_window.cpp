// The program on resources/Simple.lmk in a real X11 window (a private Xvfb
// server) at 1280 x 720 with the viewport refining (samples run on the
// render queue beside the frames), presentation pacing off, timed as (time of
// N + 200 frames - time of N frames) / 200. Run the binary under
// `taskset -c 0,1` for the two-core figure; the goal is under 10 ms. Skips
// when Xvfb is not installed.
//
// Program_Window/threads:2/full:0: `ms_per_frame` is the figure; `samples` is
// how many samples finished during the 200 timed frames.
// Program_Window/threads:2/full:1: the peer, every frame drawing every tile
// and presenting the whole image (what frames cost before tiles were kept).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "main/app.h"
#include "renderer/scene.h"
#include "rhi/swapchain.h"
#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_ui::X_Display;
constexpr int WARM_FRAMES = 60;
constexpr int TIMED_FRAMES = 200;

struct Program_Timing {
    int threads = 2;
    bool full = false;  // every frame draws every tile
    Clock::time_point start;
    double seconds = 0;
    uint32_t samples_at_start = 0, samples = 0;
    bool done = false;
};

void Program_Window(benchmark::State& state) {
    X_Display x;
    if (!x.ok) return state.SkipWithError("Xvfb is not installed or did not start");
    for (auto _ : state) {
        Program_Timing timing;
        timing.threads = (int)state.range(0);
        timing.full = state.range(1) != 0;
        test::Run_Hooks hooks;
        hooks.user_data = &timing;
        hooks.before_frame = [](test::App_State* app, int32_t frame, void* user) {
            Program_Timing& t = *static_cast<Program_Timing*>(user);
            if (frame == 0) {
                rhi::device_set_thread_count(&app->device, (uint32_t)t.threads);
                if (app->swapchain.layer) rhi::swapchain_set_pacing(&app->swapchain, false);
            }
            if (t.full) bench_ui::forget_kept_tiles(&app->device);
            if (frame == WARM_FRAMES) {
                t.start = Clock::now();
                t.samples_at_start = app->viewport_target.sample_count;
            }
            if (frame == WARM_FRAMES + TIMED_FRAMES) {
                t.seconds = std::chrono::duration<double>(Clock::now() - t.start).count();
                t.samples = app->viewport_target.sample_count - t.samples_at_start;
                t.done = true;
                test::app_request_quit(app);
            }
        };
        std::string arg0 = "lumarek", arg1 = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        const int code = test::run(2, argv, upload, &hooks);
        if (code != 0 || !timing.done) return state.SkipWithError("the program did not run its frames");
        state.SetIterationTime(timing.seconds / TIMED_FRAMES);
        state.counters["ms_per_frame"] = timing.seconds * 1000.0 / TIMED_FRAMES;
        state.counters["samples"] = timing.samples;
    }
}
BENCHMARK(Program_Window)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
