// Memory under a long live-link stream: the whole program (SDL's dummy
// driver, the default layout, the viewport refining) follows a copy of
// resources/Simple.lmk while a thread of this process, standing in for an
// exporter, rewrites slices 20 times a second: each write changes the camera,
// a light, an instance and the backdrop's colour in turn (the slice's cheap
// road: no recompile, no reload).
//
// The run is idle for LMK_STREAM_SECONDS (default 60) first, then streams for
// as long. Resident size (VmRSS) and the bytes the tracking allocator holds
// are sampled once a second; a slope is fitted over the second half of each
// phase (after the caches have filled). The idle phase is the peer.
//
// Counters:
//   syncs: slices the running scene took in (each a change the scene shows);
//   rss_kb_per_min, idle_rss_kb_per_min: resident-size slope while
//     streaming and while idle;
//   rss_bytes_per_sync: the streaming slope over the sync rate (target: a
//     stream of hours stays flat, well under 100 bytes a sync);
//   tracked_bytes_per_sync: the same for the tracking allocator's live bytes;
//   rss_mb_start, rss_mb_end: resident size when the stream starts and ends.
// LMK_STREAM_SLICES (camera,lights,instances,materials) picks the slices.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "stream_run.h"
#include "nodes/graph.h"
#include "renderer/scene.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lmk_pack;

constexpr double WRITE_INTERVAL_S = 0.05;

double seconds_since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// What the running scene shows of the stream: changes when a slice is taken in.
float scene_mark(const test::App_State& app) {
    float mark = 0;
    if (!app.scene.cameras.empty()) mark += app.scene.cameras[0].transform.m[3][0];
    if (!app.scene.lights.empty()) mark += app.scene.lights[0].intensity * 10.0f;
    if (!app.scene.instances.empty()) mark += app.scene.instances[0].transform.m[3][1] * 100.0f;
    if (!app.scene.materials.empty()) {
        const nodes::Node_Graph& g = app.scene.materials[0].graph;
        for (const nodes::Node& n : g.nodes) {
            if (n.type_id == 0) continue;
            const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_color");
            if (s != nodes::INVALID_SOCKET) {
                mark += g.sockets[s].value.f32[1] * 1000.0f;
                break;
            }
        }
    }
    return mark;
}

struct Sample {
    double t;
    double rss;
    double tracked;
};

// Least-squares slope of value over time, over the samples after `from`.
double slope(const std::vector<Sample>& s, double from, double Sample::*value) {
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
    for (const Sample& x : s) {
        if (x.t < from) continue;
        n++, st += x.t, sv += x.*value, stt += x.t * x.t, stv += x.t * (x.*value);
    }
    const double d = n * stt - st * st;
    return n < 2 || d == 0 ? 0.0 : (n * stv - st * sv) / d;
}

struct Stream {
    std::string dir;
    Package_Desc desc = simple_scene();
    double phase_s = 60;
    bool slices[4] = {true, true, true, true};  // camera, lights, instances, materials
    std::atomic<bool> streaming{false}, stop{false};
    std::thread exporter;
    int writes = 0;

    Clock::time_point start;
    double last_sample = -1;
    std::vector<Sample> idle, stream;
    float last_mark = 0;
    std::map<const void*, size_t> diag_before;
    int syncs = 0;
    int stage = 0;  // 0 settle, 1 idle, 2 stream

    void export_loop() {
        const Clock::time_point begin = Clock::now();
        for (int k = 0; !stop; ++k) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(k * WRITE_INTERVAL_S * 1e6)));
            const float t = float(k % 20) / 20.0f;
            int kind = k % 4;
            for (int tries = 0; tries < 4 && !slices[kind]; ++tries) kind = (kind + 1) % 4;
            switch (kind) {
                case 0:
                    desc.cameras[0].position[0] = 0.1f * t;
                    write_file(dir + "/camera.lmk", write_camera_slice(desc));
                    break;
                case 1:
                    desc.lights[0].intensity = 5.0f + t;
                    write_file(dir + "/lights.lmk", write_lights_slice(desc));
                    break;
                case 2:
                    desc.instances[0].transform[13] = 0.01f * t;
                    write_file(dir + "/instances.lmk", write_instances_slice(desc));
                    break;
                default:
                    bench_stream::set_backdrop_color(&desc, 0.2f + 0.6f * t, 0.3f, 0.8f - 0.6f * t);
                    write_file(dir + "/materials.lmk", write_materials_slice(desc));
                    break;
            }
            writes++;
        }
    }
};

void before_frame(test::App_State* app, int32_t, void* user) {
    Stream* s = static_cast<Stream*>(user);
    if (s->stage == 0) {
        if (app->viewport_target.sample_count < 3 || renderer::renderer_specialization_pending(app->renderer)) return;
        s->stage = 1;
        s->start = Clock::now();
        s->last_mark = scene_mark(*app);
    }
    const double t = seconds_since(s->start);
    if (s->stage == 1 && t >= s->phase_s) {
        s->stage = 2;
        s->exporter = std::thread([s] { s->export_loop(); });
    }
    if (s->stage == 2) {
        const float mark = scene_mark(*app);
        if (mark != s->last_mark) s->syncs++;
        s->last_mark = mark;
    }
    if (t - s->last_sample >= 1.0) {
        s->last_sample = t;
        const auto* tracking = static_cast<const common::Tracking_Allocator*>(app->allocator);
        const Sample x{t, double(bench_stream::rss_kb()) * 1024.0, double(common::tracking_live_bytes(tracking))};
        (s->stage == 1 ? s->idle : s->stream).push_back(x);
        if (getenv("LMK_STREAM_LOG_SAMPLES"))
            std::printf("t=%6.1f rss=%8.0f kB tracked=%10.0f B syncs=%d\n", t, x.rss / 1024, x.tracked, s->syncs);
    }
    // LMK_STREAM_DIAG: the allocations made after the first quarter of the
    // stream and still held at its end, counted by size.
    if (getenv("LMK_STREAM_DIAG") && s->stage == 2) {
        const auto* tracking = static_cast<const common::Tracking_Allocator*>(app->allocator);
        auto visit = [](const void* address, size_t bytes, size_t, void* user) {
            static_cast<std::map<const void*, size_t>*>(user)->emplace(address, bytes);
        };
        if (s->diag_before.empty() && t >= 1.25 * s->phase_s) common::tracking_for_each_live(tracking, visit, &s->diag_before);
        if (t >= 2 * s->phase_s) {
            std::map<const void*, size_t> now;
            common::tracking_for_each_live(tracking, visit, &now);
            std::map<size_t, int> sizes;
            for (const auto& [a, n] : now)
                if (!s->diag_before.count(a)) sizes[n]++;
            for (const auto& [n, c] : sizes)
                if (c > 2) std::printf("new and held: %d allocations of %zu bytes\n", c, n);
        }
    }
    if (s->stage == 2 && t >= 2 * s->phase_s) {
        s->stop = true;
        app->window.state = platform::Window_State::Close_Requested;
    }
}

void Stream_Memory(benchmark::State& state) {
    for (auto _ : state) {
        Stream s;
        if (const char* v = getenv("LMK_STREAM_SECONDS")) s.phase_s = std::max(10.0, std::atof(v));
        if (const char* v = getenv("LMK_STREAM_SLICES")) {
            const std::string list = v;
            const char* names[4] = {"camera", "lights", "instances", "materials"};
            for (int i = 0; i < 4; ++i) s.slices[i] = list.find(names[i]) != std::string::npos;
        }
        test::Run_Hooks hooks;
        hooks.before_frame = before_frame;
        hooks.user_data = &s;
        const int code = bench_stream::run_on_package_copy("lmk_stream_memory_bench", "100000000", &hooks, &s.dir);
        s.stop = true;
        if (s.exporter.joinable()) s.exporter.join();
        remove_tree(s.dir);
        if (code != 0 || s.stream.size() < 4) return state.SkipWithError("the program failed or never streamed");
        const double half_idle = s.phase_s * 0.5, half_stream = s.phase_s * 1.5;
        const double rss_slope = slope(s.stream, half_stream, &Sample::rss);
        const double tracked_slope = slope(s.stream, half_stream, &Sample::tracked);
        const double sync_rate = double(s.syncs) / s.phase_s;
        state.counters["syncs"] = s.syncs;
        state.counters["writes"] = s.writes;
        state.counters["seconds_streamed"] = s.phase_s;
        state.counters["rss_kb_per_min"] = rss_slope * 60 / 1024;
        state.counters["idle_rss_kb_per_min"] = slope(s.idle, half_idle, &Sample::rss) * 60 / 1024;
        state.counters["rss_bytes_per_sync"] = sync_rate > 0 ? rss_slope / sync_rate : 0;
        state.counters["tracked_bytes_per_sync"] = sync_rate > 0 ? tracked_slope / sync_rate : 0;
        state.counters["rss_mb_start"] = s.stream.front().rss / (1024 * 1024);
        state.counters["rss_mb_end"] = s.stream.back().rss / (1024 * 1024);
    }
}
BENCHMARK(Stream_Memory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
