// The scene bridge: open and convert a generated stage of 10^4 referenced
// Mesh prims holding 10^6 triangles in all, with one and with eight extraction
// threads. Every referencing prim has an opinion of its own (a transform), so
// each is a prototype of its own and the extraction does real work per prim.
// Counters: the extraction phase and the whole conversion in milliseconds;
// the eight-thread case also reports its extraction speed-up over the
// one-thread case of the same run (target: at least 3).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ir_scene/cpu/usd/scene_bridge.h"
#include "ir_scene/cpu/usd/usd_stage.h"

namespace fs = std::filesystem;

namespace {

constexpr int PRIMS = 10000;
constexpr int ASSET_MESHES = 100;
constexpr int GRID = 10;  // 10 x 5 quads: 100 triangles per mesh

struct Bench_Files {
    fs::path root = fs::temp_directory_path() / ("lmk_bench_bridge_" + std::to_string(::getpid()));
    ~Bench_Files() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};
Bench_Files g_files;

// Writes the asset (100 grid meshes with face-varying UVs) and the stage
// that references one of them from each of 10^4 Mesh prims.
std::string stage_path() {
    static const std::string path = [] {
        fs::create_directories(g_files.root);
        std::ofstream asset(g_files.root / "asset.usda");
        asset << "#usda 1.0\n(\n defaultPrim = \"Meshes\"\n)\ndef Scope \"Meshes\" {\n";
        for (int m = 0; m < ASSET_MESHES; ++m) {
            asset << "def Mesh \"M" << m << "\" {\n point3f[] points = [";
            for (int y = 0; y <= GRID / 2; ++y)
                for (int x = 0; x <= GRID; ++x)
                    asset << (x || y ? ", " : "") << "(" << x << ", " << y << ", " << (m + x * y) % 7 << ")";
            asset << "]\n int[] faceVertexCounts = [";
            for (int q = 0; q < GRID * GRID / 2; ++q) asset << (q ? ", 4" : "4");
            asset << "]\n int[] faceVertexIndices = [";
            for (int y = 0; y < GRID / 2; ++y)
                for (int x = 0; x < GRID; ++x) {
                    const int a = y * (GRID + 1) + x;
                    asset << (x || y ? ", " : "") << a << ", " << a + 1 << ", " << a + GRID + 2 << ", " << a + GRID + 1;
                }
            asset << "]\n texCoord2f[] primvars:st = [";
            for (int q = 0; q < GRID * GRID / 2; ++q)
                asset << (q ? ", " : "") << "(0, 0), (1, 0), (1, 1), (0, 1)";
            asset << "] (interpolation = \"faceVarying\")\n}\n";
        }
        asset << "}\n";
        std::ofstream stage(g_files.root / "stage.usda");
        stage << "#usda 1.0\n";
        for (int i = 0; i < PRIMS; ++i)
            stage << "def Mesh \"P" << i << "\" (prepend references = @./asset.usda@</Meshes/M" << i % ASSET_MESHES
                  << ">) {\n double3 xformOp:translate = (" << i % 100 << ", 0, " << i / 100
                  << ")\n uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
        return (g_files.root / "stage.usda").string();
    }();
    return path;
}

double g_one_thread_extraction_ms = 0;

void BM_OpenAndConvert(benchmark::State& state) {
    const uint32_t threads = uint32_t(state.range(0));
    const std::string path = stage_path();
    usd::Bridge_Timings t;
    double extraction = 0, total = 0, open_ms = 0;
    size_t triangles = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        usd::Usd_Stage stage;
        if (!usd::usd_stage_open(&stage, path)) {
            state.SkipWithError("cannot open the generated stage");
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        gpu_scene::Scene scene;
        usd::Bridge_Options options;
        options.max_threads = threads;
        options.timings = &t;
        usd::usd_convert_stage_to_gpu_scene(&stage, std::pmr::get_default_resource(), &scene, options);
        triangles = 0;
        for (const auto& m : scene.meshes) triangles += m.indices.size() / 3;
        extraction += t.extraction_ms;
        total += t.total_ms;
        open_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        gpu_scene::destroy_scene(&scene, nullptr);
        usd::usd_stage_destroy(&stage);
    }
    const double n = double(state.iterations());
    state.counters["open_ms"] = open_ms / n;
    state.counters["extraction_ms"] = extraction / n;
    state.counters["convert_ms"] = total / n;
    state.counters["triangles"] = double(triangles);
    if (threads == 1) g_one_thread_extraction_ms = extraction / n;
    if (threads > 1 && g_one_thread_extraction_ms > 0)
        state.counters["extraction_speedup"] = g_one_thread_extraction_ms / (extraction / n);
}
BENCHMARK(BM_OpenAndConvert)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
