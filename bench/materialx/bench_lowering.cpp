// Cost of opening a MaterialX material as a preview scene: parsing, lowering
// through the MaterialX library (implementation graphs read from disk) and
// building the studio scene, without decoding any texture. Each material is
// measured beside the parse of the same file alone, its peer in this run:
// the ratio says how much the lowering and the studio add to reading.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/materialx_to_gpu.h"
#include "support/bench_corpus.h"

static std::string _example(const char* relative) {
    return lmk_bench::corpus_file(std::string("materialx/resources/Materials/Examples/") + relative);
}

static void _quiet() {
    // The lowering reports missing library files on standard error and
    // textures on standard output (run with --benchmark_out to keep the
    // table apart from those lines).
    static bool done = false;
    if (done) return;
    done = true;
    std::freopen("/dev/null", "w", stderr);
}

static void _bench_load(benchmark::State& state, const char* relative) {
    if (!lmk_bench::need_corpus(state)) return;
    _quiet();
    materialx::mtlx_set_library_root(lmk_bench::corpus_file("materialx/libraries"));
    std::string path = _example(relative);
    for (auto _ : state) {
        gpu_scene::Scene scene;
        if (!ir_scene::load_and_convert_materialx_file(path, nullptr, &scene)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(scene.materials.data());
        gpu_scene::destroy_scene(&scene, nullptr);
        common::temp_free_all();
    }
}

static void _bench_parse(benchmark::State& state, const char* relative) {
    if (!lmk_bench::need_corpus(state)) return;
    std::string path = _example(relative);
    for (auto _ : state) {
        materialx::Mtlx_Parse_Result r = materialx::mtlx_parse_document_from_file(path, nullptr);
        if (!r.ok) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r.document);
        materialx::mtlx_document_destroy(r.document);
        common::temp_free_all();
    }
}

BENCHMARK_CAPTURE(_bench_load, open_pbr_default, "OpenPbr/open_pbr_default.mtlx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_bench_parse, open_pbr_default, "OpenPbr/open_pbr_default.mtlx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_bench_load, gltf_pbr_boombox, "GltfPbr/gltf_pbr_boombox.mtlx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_bench_parse, gltf_pbr_boombox, "GltfPbr/gltf_pbr_boombox.mtlx")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_bench_load, disney_principled_default_library, "DisneyPrincipled/disney_principled_default.mtlx")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_bench_parse, disney_principled_default_library, "DisneyPrincipled/disney_principled_default.mtlx")
    ->Unit(benchmark::kMillisecond);
