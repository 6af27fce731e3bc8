// A streaming exporter: the whole program (1280 x 720 window under SDL's
// dummy driver, the default layout, the viewport refining) follows a copy of
// resources/Simple.lmk while a thread of this process, standing in for the
// exporter, rewrites materials.lmk every 0.1 s for 10 s with a new base
// colour of the backdrop each time (the uniform road), then stops.
//
// Counters:
//   median_fps, p10_fps: interface frames (main-loop iterations: input, the
//     interface build, drawing) per second over the 10 s, from the median and
//     the 90th-percentile frame time (target: median at least 30 on 2 cores);
//   stream_samples: viewport samples that ended with an image during the
//     10 s (not stopped);
//   sample_ms: one viewport sample, measured just before the stream (the
//     peer);
//   restart_ms: from the last write to the frame whose sample renders it (the
//     accumulation restarting on the final version);
//   first_sample_ms: from the last write to the first finished sample of it;
//   restart_over_sample, first_over_sample: the two above over sample_ms
//     (target: the restart within one sample).
// Pin the process for a CPU count (`taskset -c 0,1` for two): the device
// uses the CPUs the process may run on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "stream_run.h"
#include "nodes/graph.h"
#include "renderer/scene.h"
#include "rhi/fence.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lmk_pack;

constexpr double STREAM_S = 10.0, WRITE_INTERVAL_S = 0.1;
// The last write's colour: nothing before it is this green.
constexpr float FINAL_GREEN = 0.93f;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The backdrop's base colour as the running scene holds it (green channel).
float scene_backdrop_green(const test::App_State& app) {
    if (app.scene.materials.empty()) return -1;
    const nodes::Node_Graph& g = app.scene.materials[0].graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id == 0) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_color");
        if (s != nodes::INVALID_SOCKET) return g.sockets[s].value.f32[1];
    }
    return -1;
}

struct Stream {
    std::string dir;
    Package_Desc desc = simple_scene();
    // Set by the exporter thread.
    std::atomic<bool> done{false};
    std::atomic<int64_t> last_write_ns{0};
    int writes = 0;
    std::thread exporter;

    // Main-loop side.
    int stage = 0;  // 0 settle, 1 peer sample, 2 stream, 3 after the last write
    Clock::time_point frame_start, stream_start;
    bool have_frame = false;
    std::vector<double> stream_frames;
    uint64_t last_wait = 0;
    int stream_samples = 0;
    double sample_ms = 0, restart_ms = -1, first_sample_ms = -1;
    bool restarted = false;
    int settle_frames = 0;

    void export_loop() {
        const Clock::time_point start = Clock::now();
        for (int k = 0;; ++k) {
            const Clock::time_point at = start + std::chrono::microseconds(int64_t(k * WRITE_INTERVAL_S * 1e6));
            std::this_thread::sleep_until(at);
            const bool last = ms_between(start, Clock::now()) >= STREAM_S * 1000.0 - WRITE_INTERVAL_S * 500.0;
            const float t = float(k % 10) / 10.0f;
            if (last)
                bench_stream::set_backdrop_color(&desc, 0.05f, FINAL_GREEN, 0.05f);
            else
                bench_stream::set_backdrop_color(&desc, 0.2f + 0.6f * t, 0.3f, 0.8f - 0.6f * t);
            write_file(dir + "/materials.lmk", write_materials_slice(desc));
            writes++;
            if (last) {
                last_write_ns = Clock::now().time_since_epoch().count();
                done = true;
                return;
            }
        }
    }
};

void before_frame(test::App_State* app, int32_t, void* user) {
    Stream* s = static_cast<Stream*>(user);
    const Clock::time_point now = Clock::now();
    renderer::Render_Target& t = app->viewport_target;
    switch (s->stage) {
        case 0:
            // Settled: a few samples, and the kernels built for the scene.
            if (t.sample_count >= 3 && !renderer::renderer_specialization_pending(app->renderer) &&
                ++s->settle_frames > 5)
                s->stage = 1;
            break;
        case 1:
            // The peer: the running sample waited out, then the next one whole.
            renderer::render_target_wait_idle(&t);
            s->stage = 10;
            break;
        case 10: {
            // The frame above started a sample: time it from the frame's clock.
            const Clock::time_point t0 = Clock::now();
            renderer::render_target_wait_idle(&t);
            s->sample_ms = std::max(ms_between(t0, Clock::now()), double(app->frame_stats.ms_per_sample));
            s->stage = 2;
            s->stream_start = now;
            s->have_frame = false;
            s->last_wait = t.wait_value;
            s->exporter = std::thread([s] { s->export_loop(); });
            break;
        }
        case 2:
            if (s->have_frame) s->stream_frames.push_back(ms_between(s->frame_start, now));
            // A sample submitted since the last frame: the one before it has
            // ended, and showed its image unless it was stopped.
            if (t.wait_value != s->last_wait) {
                if (s->last_wait != 0 && rhi::fence_signaled_value(&t.stop_fence) < s->last_wait) s->stream_samples++;
                s->last_wait = t.wait_value;
            }
            if (s->done) s->stage = 3;
            break;
        case 3: {
            // The frame before this one ran on the final version once the
            // scene holds it and a sample renders it.
            const Clock::time_point last(Clock::duration(s->last_write_ns.load()));
            const bool final_version = scene_backdrop_green(*app) > FINAL_GREEN - 0.01f;
            if (final_version && !s->restarted && (t.in_flight || t.sample_count > 0)) {
                s->restarted = true;
                s->restart_ms = ms_between(last, now);
            }
            if (s->restarted && t.sample_count >= 1) {
                s->first_sample_ms = ms_between(last, now);
                app->window.state = platform::Window_State::Close_Requested;
            }
            if (ms_between(last, now) > 120000) app->window.state = platform::Window_State::Close_Requested;
            break;
        }
        default: break;
    }
    s->frame_start = Clock::now();
    s->have_frame = true;
}

void Streaming_Exporter(benchmark::State& state) {
    std::vector<double> frames;
    double sample_ms = 0, restart_ms = 0, first_ms = 0, samples = 0, writes = 0;
    for (auto _ : state) {
        Stream s;
        test::Run_Hooks hooks;
        hooks.before_frame = before_frame;
        hooks.user_data = &s;
        const int code = bench_stream::run_on_package_copy("lmk_stream_bench", "10000000", &hooks, &s.dir);
        if (s.exporter.joinable()) s.exporter.join();
        remove_tree(s.dir);
        if (code != 0 || s.first_sample_ms < 0) return state.SkipWithError("the program failed or never caught up");
        frames.insert(frames.end(), s.stream_frames.begin(), s.stream_frames.end());
        sample_ms += s.sample_ms;
        restart_ms += s.restart_ms;
        first_ms += s.first_sample_ms;
        samples += s.stream_samples;
        writes += s.writes;
        state.SetIterationTime(s.first_sample_ms * 1e-3);
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&](double q) { return frames.empty() ? 0.0 : frames[size_t(q * double(frames.size() - 1))]; };
    const double n = double(state.iterations());
    state.counters["median_fps"] = at(0.5) > 0 ? 1000.0 / at(0.5) : 0.0;
    state.counters["p10_fps"] = at(0.9) > 0 ? 1000.0 / at(0.9) : 0.0;
    state.counters["stream_frames"] = double(frames.size()) / n;
    state.counters["stream_samples"] = samples / n;
    state.counters["writes"] = writes / n;
    state.counters["sample_ms"] = sample_ms / n;
    state.counters["restart_ms"] = restart_ms / n;
    state.counters["first_sample_ms"] = first_ms / n;
    state.counters["restart_over_sample"] = sample_ms > 0 ? restart_ms / sample_ms : 0.0;
    state.counters["first_over_sample"] = sample_ms > 0 ? first_ms / sample_ms : 0.0;
    state.counters["cpus"] = double(common::usable_cpu_count());
}
BENCHMARK(Streaming_Exporter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
