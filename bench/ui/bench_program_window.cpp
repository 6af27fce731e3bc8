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
//
// Landing_Frame/threads: the frame in which a viewport sample lands, on the
// empty scene (a 947 x 663 viewport): once the first samples are done, every
// timed frame publishes the viewport image again (the copy of the sample's
// image into the shown one), so the interface pass draws again the pixels the
// image reaches and presentation converts and copies those tiles to the
// window. Batches of frames alternate between three roads of the same run:
//   kept_ms, kept_cpu_ms      the image as texel draws, the primitives over it
//                             blended from their kept fragments (the
//                             program's road),
//   texel_ms, texel_cpu_ms    the image as texel draws, the primitives over it
//                             shaded again,
//   raster_ms, raster_cpu_ms  everything through the fragment function,
// wall time and the process's CPU time (all threads; not the X server's) per
// frame; CPU time is disturbed less by a busy machine. `memcpy_ms` is a plain
// copy of the image's bytes (5 MB), the limit. Run under `taskset -c 6,7`
// for threads:2; the goal is under 8 ms on two cores.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/app.h"
#include "renderer/scene.h"
#include "rhi/raster_cpu.h"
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

double _cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr int LANDING_BATCH = 15;
constexpr int LANDING_ROADS = 3;     // kept fragments, texel draws, the fragment function
constexpr int LANDING_BATCHES = 12;  // the roads in turn
// Frames at the start of a batch that are not timed: the first draws every
// tile of the image again (the primitives change with the road), the next
// keeps fragments where the road does.
constexpr int LANDING_SETTLE = 2;

struct Landing_Timing {
    int threads = 2;
    int only_road = -1;  // LMK_LANDING_ROAD=0|1|2: every batch on one road (to profile it)
    int first = -1;      // the first timed frame
    Clock::time_point wall;
    double cpu = 0;
    double sums[LANDING_ROADS][2] = {};  // [road][wall, cpu]
    int frames[LANDING_ROADS] = {};
    double copy_s = 0;
    int copies = 0;
    uint32_t images = 0, width = 0, height = 0;
    std::vector<uint8_t> copy_src, copy_dst;
    bool done = false;
};

void Landing_Frame(benchmark::State& state) {
    X_Display x;
    if (!x.ok) return state.SkipWithError("Xvfb is not installed or did not start");
    for (auto _ : state) {
        Landing_Timing timing;
        timing.threads = (int)state.range(0);
        if (const char* road = std::getenv("LMK_LANDING_ROAD")) timing.only_road = std::clamp(std::atoi(road), 0, 2);
        test::Run_Hooks hooks;
        hooks.user_data = &timing;
        hooks.before_frame = [](test::App_State* app, int32_t frame, void* user) {
            Landing_Timing& t = *static_cast<Landing_Timing*>(user);
            if (frame == 0) {
                rhi::device_set_thread_count(&app->device, (uint32_t)t.threads);
                if (app->swapchain.layer) rhi::swapchain_set_pacing(&app->swapchain, false);
                app->render_settings.integrator.samples_per_pixel = 4;
            }
            const renderer::Render_Target& target = app->viewport_target;
            if (t.first < 0) {
                // Timing starts a few frames after the last sample.
                if (target.sample_count >= 4 && !target.in_flight && app->viewport_display.texture) t.first = frame + 5;
                if (frame > 20000) test::app_request_quit(app);
                return;
            }
            if (frame < t.first) return;
            const auto now = Clock::now();
            const double cpu = _cpu_seconds();
            const int k = frame - t.first;
            if (k > 0 && (k - 1) % LANDING_BATCH >= LANDING_SETTLE) {
                // The frame that just ran, on the road its batch used.
                const int road = t.only_road >= 0 ? t.only_road : ((k - 1) / LANDING_BATCH) % LANDING_ROADS;
                t.sums[road][0] += std::chrono::duration<double>(now - t.wall).count();
                t.sums[road][1] += cpu - t.cpu;
                t.frames[road]++;
                t.images = std::max(t.images, app->ui_render.texel_images);
            }
            if (k == LANDING_BATCH * LANDING_BATCHES) {
                t.done = true;
                test::app_request_quit(app);
                return;
            }
            const int road = t.only_road >= 0 ? t.only_road : (k / LANDING_BATCH) % LANDING_ROADS;
            rhi::raster_set_reuse_fragments(road == 0);
            app->ui_render.texel_draws = road != 2;
            // The sample's image is published again this frame.
            app->viewport_image_pending = true;
            if (k % LANDING_BATCH == 0) {
                // The limit: the image's bytes copied once (outside the frames' time).
                t.width = target.width, t.height = target.height;
                const size_t bytes = (size_t)target.width * target.height * 8;
                t.copy_src.assign(bytes, 1);
                t.copy_dst.assign(bytes, 0);
                std::memcpy(t.copy_dst.data(), t.copy_src.data(), bytes);  // first touch
                const auto c0 = Clock::now();
                std::memcpy(t.copy_dst.data(), t.copy_src.data(), bytes);
                benchmark::DoNotOptimize(t.copy_dst.data());
                benchmark::ClobberMemory();
                t.copy_s += std::chrono::duration<double>(Clock::now() - c0).count();
                t.copies++;
            }
            t.wall = Clock::now();
            t.cpu = _cpu_seconds();
        };
        std::string arg0 = "lumarek";
        char* argv[] = {arg0.data(), nullptr};
        test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        const int code = test::run(1, argv, upload, &hooks);
        rhi::raster_set_reuse_fragments(true);
        if (code != 0 || !timing.done) return state.SkipWithError("the program did not run its frames");
        if (timing.images != 1) return state.SkipWithError("the viewport image was not shown one texel to a pixel");
        const auto per_frame = [&](int road, int what) {
            return timing.sums[road][what] * 1000 / std::max(timing.frames[road], 1);
        };
        state.SetIterationTime(per_frame(0, 0) / 1000);
        state.counters["kept_ms"] = per_frame(0, 0);
        state.counters["kept_cpu_ms"] = per_frame(0, 1);
        state.counters["texel_ms"] = per_frame(1, 0);
        state.counters["texel_cpu_ms"] = per_frame(1, 1);
        state.counters["raster_ms"] = per_frame(2, 0);
        state.counters["raster_cpu_ms"] = per_frame(2, 1);
        state.counters["memcpy_ms"] = timing.copy_s * 1000 / std::max(timing.copies, 1);
        state.counters["image_w"] = timing.width;
        state.counters["image_h"] = timing.height;
    }
}
BENCHMARK(Landing_Frame)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
