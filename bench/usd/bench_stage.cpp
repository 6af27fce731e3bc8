// Stage opening and composition, and the layer preload.
//
// - The largest corpus scene (full_assets/Teapot/DrawModes.usd): whole open
//   (read, preload, layer stack, prims, properties), prims per second.
// - A generated text stage of 10^4 and 10^5 prims (100 root groups, each with
//   its share of children holding one attribute), opened whole and composed
//   alone: composition should stay near-linear, so prims per second should
//   hardly drop from 10^4 to 10^5.
// - Preload of a root that references 64 distinct copies of the corpus teapot
//   (a 1.7 MB text layer each) with a thread cap of 1 and of 8: only the
//   preload is timed; 8 threads should be at least 4x faster than 1.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "support/bench_corpus.h"

namespace fs = std::filesystem;

namespace {

const std::string CORPUS_USD = lmk_bench::corpus_file("usd") + "/";

// The generated files live in one private directory, removed at exit.
struct Bench_Files {
    fs::path root = fs::temp_directory_path() / ("lmk_bench_stage_" + std::to_string(::getpid()));
    ~Bench_Files() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};
Bench_Files g_files;

fs::path bench_dir(const char* what) {
    fs::path d = g_files.root / what;
    fs::create_directories(d);
    return d;
}

void open_and_count(benchmark::State& state, const std::string& path) {
    uint64_t prims = 0;
    uint64_t properties = 0;
    for (auto _ : state) {
        usd::Usd_Stage stage;
        if (!usd::usd_stage_open(&stage, path)) {
            state.SkipWithError(("cannot open " + path).c_str());
            return;
        }
        prims = stage.prims.size();
        properties = stage.properties.size();
        usd::usd_stage_destroy(&stage);
    }
    state.counters["prims"] = double(prims);
    state.counters["properties"] = double(properties);
    state.counters["prims/s"] = benchmark::Counter(double(prims), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Stage_Open_DrawModes(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    open_and_count(state, CORPUS_USD + "full_assets/Teapot/DrawModes.usd");
}

// A text stage of `n` prims below 100 root groups.
std::string generated_stage(int64_t n) {
    fs::path p = bench_dir("generated") / ("prims_" + std::to_string(n) + ".usda");
    if (fs::exists(p)) return p.string();
    std::ofstream out(p);
    out << "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";
    const int64_t groups = 100;
    const int64_t per_group = n / groups - 1;
    for (int64_t g = 0; g < groups; ++g) {
        out << "def Xform \"G" << g << "\" {\n";
        for (int64_t c = 0; c < per_group; ++c)
            out << "    def Mesh \"M" << c << "\" (kind = \"component\") { float size = " << c << " }\n";
        out << "}\n";
    }
    return p.string();
}

void BM_Stage_Open_Generated(benchmark::State& state) { open_and_count(state, generated_stage(state.range(0))); }

// Composition alone: the layer is read outside the timed region, then the
// layer stack, the prims and the properties are composed.
void compose_only(benchmark::State& state, const std::string& path) {
    uint64_t prims = 0;
    for (auto _ : state) {
        state.PauseTiming();
        usd::Usd_Stage stage;
        usd::usd_stage_init(&stage, std::pmr::get_default_resource());
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, path);
        if (!ok) {
            state.SkipWithError(("cannot open " + path).c_str());
            return;
        }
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

void BM_Stage_Compose_Generated(benchmark::State& state) { compose_only(state, generated_stage(state.range(0))); }

// A stage whose root layer relocates one child in each of `n` groups (and
// authors targets through the relocated paths): relocation validation, the
// closure and every relocation lookup should cost about the same per group at
// 10^3 and 10^4 groups.
std::string relocating_stage(int64_t n) {
    fs::path p = bench_dir("relocations") / ("relocations_" + std::to_string(n) + ".usda");
    if (fs::exists(p)) return p.string();
    std::ofstream out(p);
    out << "#usda 1.0\n(\n    relocates = {\n";
    for (int64_t g = 0; g < n; ++g) out << "        </G" << g << "/A>: </G" << g << "/B>,\n";
    out << "    }\n)\n";
    for (int64_t g = 0; g < n; ++g)
        out << "def \"G" << g << "\" { def \"A\" { def \"C\" {} } def \"D\" { rel r = </G" << g << "/A/C> } }\n";
    return p.string();
}

void BM_Stage_Compose_Relocations(benchmark::State& state) { compose_only(state, relocating_stage(state.range(0))); }

// Root referencing 64 distinct copies of the teapot.
std::string teapot_root() {
    static fs::path dir = bench_dir("teapots");
    fs::path root = dir / "root.usda";
    if (fs::exists(root)) return root.string();
    std::string body = "#usda 1.0\n";
    for (int i = 0; i < 64; ++i) {
        std::string name = "teapot_" + std::to_string(i) + ".usda";
        fs::copy_file(CORPUS_USD + "test_assets/_common/teapot.usda", dir / name, fs::copy_options::overwrite_existing);
        body += "def \"T" + std::to_string(i) + "\" (references = @./" + name + "@) {}\n";
    }
    std::ofstream(root) << body;
    return root.string();
}

void BM_Stage_Preload_64_Teapots(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    const std::string root_path = teapot_root();
    const uint32_t threads = uint32_t(state.range(0));
    uint32_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        usd::Usd_Stage stage;
        usd::usd_stage_init(&stage, std::pmr::get_default_resource());
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, root_path);
        if (!ok) {
            state.SkipWithError("cannot open the teapot root");
            return;
        }
        state.ResumeTiming();
        usd::layer_registry_preload_wavefront(&stage.registry, root, threads);
        state.PauseTiming();
        layers = uint32_t(stage.registry.layers->size());
        usd::usd_stage_destroy(&stage);
        state.ResumeTiming();
    }
    state.counters["layers"] = double(layers);
}

// Peer of the preload: 64 items of private CPU work (a checksum over the
// teapot's bytes, in memory), taken through one atomic counter by 1 or 8
// threads. Its ratio is the parallelism the machine offers during the run.
void BM_Peer_Private_Work_64(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    std::ifstream in(CORPUS_USD + "test_assets/_common/teapot.usda", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int threads = int(state.range(0));
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::atomic<uint64_t> sink{0};
        auto work = [&] {
            for (int i = next.fetch_add(1); i < 64; i = next.fetch_add(1)) {
                uint64_t h = common::FNV1A64_OFFSET + uint64_t(i);
                for (int pass = 0; pass < 16; ++pass) h = common::fnv1a64(bytes, h);
                sink.fetch_add(h, std::memory_order_relaxed);
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::thread& t : pool) t.join();
        benchmark::DoNotOptimize(sink.load());
    }
}

}  // namespace

BENCHMARK(BM_Stage_Open_DrawModes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage_Open_Generated)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage_Compose_Generated)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage_Compose_Relocations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stage_Preload_64_Teapots)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Peer_Private_Work_64)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
