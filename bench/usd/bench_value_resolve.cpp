// Value resolution on one stage from one and from eight threads at once, as
// the scene bridge's workers do: default-time values of "points" and
// "xformOpOrder", and world transforms, over every prim of the Teapot draw-mode
// scene (text layers), and "points" over a crate-backed package (BrainStem),
// whose values are decoded once and then read like text values. Eight threads should resolve at least three times as many values per
// second as one. On a shared machine the cores may be busy; the peer
// benchmark does work that shares nothing (matrix products on each thread's
// own data) on one and eight threads in the same run, so its ratio is the
// scaling the machine allows at that moment.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "support/bench_corpus.h"

namespace {

struct Scene {
    usd::Usd_Stage stage{};
    std::vector<usd::Path_Id> prims;
    bool ok = false;
};

Scene* open_scene(const char* relative) {
    Scene* out = new Scene();
    std::string path = lmk_bench::corpus_file("usd/" + std::string(relative));
    out->ok = usd::usd_stage_open(&out->stage, path);
    if (out->ok)
        for (const usd::Usd_Prim_Record& r : out->stage.prims)
            if (r.path != usd::PATH_ABSOLUTE_ROOT) out->prims.push_back(r.path);
    return out;
}

// Opened once and kept for the whole run.
Scene& scene() {
    static Scene* s = open_scene("full_assets/Teapot/DrawModes.usd");
    return *s;
}
Scene& crate_scene() {
    static Scene* s = open_scene("test_assets/USDZ/BrainStem/BrainStem.usdz");
    return *s;
}

constexpr double DEFAULT_TIME = std::numeric_limits<double>::quiet_NaN();

void run_attribute(benchmark::State& state, usd::Well_Known_Token name, Scene& (*which)() = scene) {
    if (!lmk_bench::need_corpus(state)) return;
    Scene& s = which();
    if (!s.ok || s.prims.empty()) {
        state.SkipWithError("the scene did not open");
        return;
    }
    size_t i = size_t(state.thread_index()) * 7;
    uint64_t answered = 0;
    for (auto _ : state) {
        auto r = usd::usd_resolve_attribute_with_layer_by_id(&s.stage, s.prims[i % s.prims.size()], usd::token_id(name),
                                                             DEFAULT_TIME, false, nullptr, common::temp_allocator());
        answered += r.ok;
        benchmark::DoNotOptimize(r);
        ++i;
    }
    common::temp_free_all();
    state.SetItemsProcessed(state.iterations());
    state.counters["answered"] = benchmark::Counter(double(answered), benchmark::Counter::kAvgThreads);
}

void BM_Resolve_Points(benchmark::State& state) { run_attribute(state, usd::Well_Known_Token::Points); }
void BM_Resolve_Points_Crate(benchmark::State& state) {
    run_attribute(state, usd::Well_Known_Token::Points, crate_scene);
}
void BM_Resolve_Xform_Op_Order(benchmark::State& state) { run_attribute(state, usd::Well_Known_Token::Xform_Op_Order); }

void BM_World_Transform(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    Scene& s = scene();
    if (!s.ok || s.prims.empty()) {
        state.SkipWithError("DrawModes.usd did not open");
        return;
    }
    size_t i = size_t(state.thread_index()) * 7;
    for (auto _ : state) {
        usd::Matrix4f w = usd::usd_compute_scene_world_transform_f32(&s.stage, s.prims[i % s.prims.size()], nullptr);
        benchmark::DoNotOptimize(w);
        ++i;
    }
    common::temp_free_all();
    state.SetItemsProcessed(state.iterations());
}

void BM_Peer_Unshared_Work(benchmark::State& state) {
    usd::Matrix4d m = usd::MATRIX4D_IDENTITY;
    m.m[3][0] = 1e-9;
    usd::Matrix4d acc = usd::MATRIX4D_IDENTITY;
    for (auto _ : state) {
        acc = usd::matrix4d_multiply(acc, m);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Peer_Unshared_Work)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Resolve_Points)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Resolve_Points_Crate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Resolve_Xform_Op_Order)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_World_Transform)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
