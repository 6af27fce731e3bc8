// Stage composition with arcs.
//
// - Referenced assets: 10^4 prims, each referencing one of 10 small asset
//   files (a prim with three descendants), so 4 x 10^4 + 1 prims compose
//   through references. The peer is the same hierarchy written out locally in
//   one file (no arcs): the ratio of the two "prims/s" counters is what
//   reference arcs cost per prim. Only population is timed; reading the
//   layers is set-up.
// - Reference chain: n root prims, each referencing the next. Every prim
//   follows the chain as deep as composition goes, so the cost per prim is
//   bounded by the expansion depth limit, not by n.
// - The open and population of the corpus's teapot draw-mode scene (reads,
//   preload, composition, properties) with its references, payloads and
//   nested variants.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>

#include "ir_scene/cpu/usd/usd_stage.h"

namespace fs = std::filesystem;

namespace {

constexpr int ASSETS = 10;
constexpr int INSTANCES = 10000;

fs::path g_dir;  // removed at exit

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("bench_compose_" + std::to_string(::getpid()));
        fs::create_directories(d);
        g_dir = d;
        std::atexit([] { fs::remove_all(g_dir); });
        const char* asset_body = R"(def Xform "Asset" (kind = "component") {
    def Mesh "Geo" { int[] faceVertexCounts = [3] }
    def Scope "Looks" { def Material "M" { token outputs:surface } }
}
)";
        for (int k = 0; k < ASSETS; ++k)
            std::ofstream(d / ("asset_" + std::to_string(k) + ".usda"))
                << "#usda 1.0\n(\n    defaultPrim = \"Asset\"\n)\n" << asset_body;
        std::ofstream refs(d / "referenced.usda");
        std::ofstream flat(d / "flat.usda");
        refs << "#usda 1.0\n";
        flat << "#usda 1.0\n";
        for (int i = 0; i < INSTANCES; ++i) {
            std::string name = "P_" + std::to_string(i);
            refs << "def \"" << name << "\" (references = @./asset_" << (i % ASSETS) << ".usda@) {}\n";
            flat << "def Xform \"" << name << R"(" (kind = "component") {
    def Mesh "Geo" { int[] faceVertexCounts = [3] }
    def Scope "Looks" { def Material "M" { token outputs:surface } }
}
)";
        }
        return d;
    }();
    return dir;
}

fs::path chain_file(int n) {
    fs::path p = bench_dir() / ("chain_" + std::to_string(n) + ".usda");
    if (!fs::exists(p)) {
        std::ofstream out(p);
        out << "#usda 1.0\n";
        for (int i = 0; i < n; ++i) {
            out << "def \"C" << i << "\"";
            if (i + 1 < n) out << " (references = </C" << (i + 1) << ">)";
            out << " {}\n";
        }
    }
    return p;
}

// Times population only: set-up reads every layer first.
void compose_only(benchmark::State& state, const fs::path& root_file) {
    size_t prims = 0;
    for (auto _ : state) {
        state.PauseTiming();
        usd::Usd_Stage stage;
        usd::usd_stage_init(&stage, std::pmr::new_delete_resource());
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, root_file.string());
        if (!ok) {
            state.SkipWithError("root layer did not open");
            return;
        }
        usd::layer_registry_preload_wavefront(&stage.registry, root);
        state.ResumeTiming();
        usd::usd_stage_populate_from_layer(&stage, root);
        state.PauseTiming();
        prims = stage.prims.size();
        usd::usd_stage_destroy(&stage);
        state.ResumeTiming();
    }
    state.counters["prims"] = double(prims);
    state.counters["prims/s"] = benchmark::Counter(double(prims), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ComposeReferencedAssets(benchmark::State& state) { compose_only(state, bench_dir() / "referenced.usda"); }
BENCHMARK(BM_ComposeReferencedAssets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeFlatPeer(benchmark::State& state) { compose_only(state, bench_dir() / "flat.usda"); }
BENCHMARK(BM_ComposeFlatPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeReferenceChain(benchmark::State& state) { compose_only(state, chain_file(int(state.range(0)))); }
BENCHMARK(BM_ComposeReferenceChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDrawModes(benchmark::State& state) {
    const std::string file = std::string(LMK_CORPUS_DIR) + "/usd/full_assets/Teapot/DrawModes.usd";
    if (!fs::exists(file)) {
        state.SkipWithError("corpus not found");
        return;
    }
    size_t prims = 0;
    for (auto _ : state) {
        usd::Usd_Stage stage;
        if (!usd::usd_stage_open(&stage, file)) {
            state.SkipWithError("open failed");
            return;
        }
        prims = stage.prims.size();
        usd::usd_stage_destroy(&stage);
    }
    state.counters["prims"] = double(prims);
    state.counters["prims/s"] = benchmark::Counter(double(prims), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenDrawModes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
