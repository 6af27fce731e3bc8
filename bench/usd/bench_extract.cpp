// Mesh extraction throughput.
//
// A stage of 1000 Mesh prims with 1000 triangles each (10^6 triangles): each
// prim references one of 10 asset files holding a 25 x 20 quad grid with
// face-varying normals and UVs, so every corner is welded. Each gprim is
// extracted into its own mesh, as the scene bridge does for prototypes, on 1
// and on 8 threads claiming gprims from a shared counter.
//
// Peer, in the same run: a plain triangulate-and-copy loop over the same
// arrays (resolved once beforehand): every corner becomes a vertex with its
// position, normal and UV, and each face a fan of triangles. The target is an
// extraction rate of at least half the peer's.
//
// Counters: "tris/s" (triangles per second of wall time). "BM_Extract" times
// the append alone, "BM_ExtractFinalize" the append plus the final pass
// (normalisation and tangents).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace fs = std::filesystem;

namespace {

constexpr int ASSETS = 10;
constexpr int GPRIMS = 1000;
constexpr int GRID_X = 25, GRID_Y = 20;  // quads per gprim: 500, so 1000 triangles
constexpr uint64_t TRIANGLES = uint64_t(GPRIMS) * GRID_X * GRID_Y * 2;

fs::path g_dir;

std::string asset_text(int k) {
    std::string points, counts, indices, normals, uvs;
    char buf[128];
    for (int y = 0; y <= GRID_Y; ++y)
        for (int x = 0; x <= GRID_X; ++x) {
            std::snprintf(buf, sizeof buf, "%s(%d, %d, %g)", points.empty() ? "" : ", ", x, y, 0.1 * ((x * y + k) % 7));
            points += buf;
        }
    for (int y = 0; y < GRID_Y; ++y)
        for (int x = 0; x < GRID_X; ++x) {
            int p = y * (GRID_X + 1) + x;
            int corners[4] = {p, p + 1, p + GRID_X + 2, p + GRID_X + 1};
            counts += counts.empty() ? "4" : ", 4";
            for (int c = 0; c < 4; ++c) {
                int cx = corners[c] % (GRID_X + 1), cy = corners[c] / (GRID_X + 1);
                std::snprintf(buf, sizeof buf, "%s%d", indices.empty() ? "" : ", ", corners[c]);
                indices += buf;
                // A unit normal per face (hard edges) and UVs per face (a texture atlas).
                const double nx = 0.01 * x, ny = 0.01 * y, len = std::sqrt(nx * nx + ny * ny + 1.0);
                std::snprintf(buf, sizeof buf, "%s(%.9g, %.9g, %.9g)", normals.empty() ? "" : ", ", nx / len, ny / len,
                              1.0 / len);
                normals += buf;
                std::snprintf(buf, sizeof buf, "%s(%g, %g)", uvs.empty() ? "" : ", ", cx / double(GRID_X) + 0.001 * x,
                              cy / double(GRID_Y));
                uvs += buf;
            }
        }
    return "#usda 1.0\n(\n    defaultPrim = \"Geo\"\n)\ndef Mesh \"Geo\" {\n    point3f[] points = [" + points +
           "]\n    int[] faceVertexCounts = [" + counts + "]\n    int[] faceVertexIndices = [" + indices +
           "]\n    normal3f[] primvars:normals = [" + normals +
           "] ( interpolation = \"faceVarying\" )\n    texCoord2f[] primvars:st = [" + uvs +
           "] ( interpolation = \"faceVarying\" )\n}\n";
}

struct Bench_Stage {
    usd::Usd_Stage stage;
    std::vector<usd::Path_Id> gprims;
    // The peer's arrays, per asset.
    struct Arrays {
        usd::Slice<usd::Vec3f> points;
        usd::Slice<int32_t> counts, indices;
        usd::Slice<usd::Vec3f> normals;
        usd::Slice<usd::Vec2f> uvs;
    } arrays[ASSETS];
};

Bench_Stage& bench_stage() {
    static Bench_Stage* s = [] {
        auto* b = new Bench_Stage;
        g_dir = fs::temp_directory_path() / ("bench_extract_" + std::to_string(::getpid()));
        fs::create_directories(g_dir);
        std::atexit([] { fs::remove_all(g_dir); });
        for (int k = 0; k < ASSETS; ++k) std::ofstream(g_dir / ("asset_" + std::to_string(k) + ".usda")) << asset_text(k);
        std::ofstream root(g_dir / "root.usda");
        root << "#usda 1.0\n";
        for (int i = 0; i < GPRIMS; ++i)
            root << "def Mesh \"G_" << i << "\" (references = @./asset_" << (i % ASSETS) << ".usda@) {}\n";
        root.close();
        if (!usd::usd_stage_open(&b->stage, (g_dir / "root.usda").string())) std::abort();
        for (int i = 0; i < GPRIMS; ++i) {
            auto [p, ok] = usd::sdf_path_parse(b->stage.path_table, b->stage.token_pool, "/G_" + std::to_string(i));
            if (!ok) std::abort();
            b->gprims.push_back(p);
        }
        std::pmr::memory_resource* mem = b->stage.allocator;
        for (int k = 0; k < ASSETS; ++k) {
            usd::Path_Id p = b->gprims[k];
            Bench_Stage::Arrays& a = b->arrays[k];
            a.points = usd::_geom_resolve_vec3f_array(&b->stage, p, "points", mem);
            a.counts = usd::_geom_resolve_i32_array(&b->stage, p, "faceVertexCounts", mem);
            a.indices = usd::_geom_resolve_i32_array(&b->stage, p, "faceVertexIndices", mem);
            a.normals = usd::_geom_resolve_vec3f_array(&b->stage, p, "primvars:normals", mem);
            a.uvs = usd::_geom_resolve_vec2f_array(&b->stage, p, "primvars:st", mem);
            if (a.counts.count != uint64_t(GRID_X * GRID_Y) || a.normals.count != a.indices.count) std::abort();
        }
        return b;
    }();
    return *s;
}

// Runs `work(gprim index)` over all gprims on `threads` threads.
template <typename Work>
void run_threads(int threads, Work work) {
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i; (i = next.fetch_add(1)) < GPRIMS;) work(i);
        common::temp_free_all();
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}

void extract(benchmark::State& state, bool finalize) {
    Bench_Stage& b = bench_stage();
    const int threads = int(state.range(0));
    for (auto _ : state) {
        run_threads(threads, [&](int i) {
            usd::Usd_Extracted_Mesh mesh;
            std::pmr::memory_resource* mem = std::pmr::get_default_resource();
            usd::usd_extracted_mesh_init(&mesh, "G", mem);
            bool ok = usd::usd_append_mesh_prim_to_extracted(&b.stage, b.gprims[i], &mesh, &usd::MATRIX4F_IDENTITY, 0,
                                                             false, mem);
            if (ok && finalize) usd::usd_finalize_extracted_mesh(&mesh);
            benchmark::DoNotOptimize(mesh.indices.data());
            if (mesh.indices.size() != GRID_X * GRID_Y * 6) std::abort();
            usd::usd_extracted_mesh_destroy(&mesh, mem);
        });
    }
    state.counters["tris/s"] = benchmark::Counter(double(TRIANGLES) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Extract(benchmark::State& state) { extract(state, false); }
void BM_ExtractFinalize(benchmark::State& state) { extract(state, true); }

// The peer: every corner copied into a new vertex, faces fanned into triangles.
void BM_PlainTriangulateCopy(benchmark::State& state) {
    Bench_Stage& b = bench_stage();
    const int threads = int(state.range(0));
    for (auto _ : state) {
        run_threads(threads, [&](int i) {
            const Bench_Stage::Arrays& a = b.arrays[i % ASSETS];
            std::pmr::memory_resource* mem = std::pmr::get_default_resource();
            std::pmr::vector<std::array<float, 3>> positions(mem), normals(mem);
            std::pmr::vector<std::array<float, 2>> uvs(mem);
            std::pmr::vector<uint32_t> indices(mem);
            positions.reserve(a.indices.count);
            normals.reserve(a.indices.count);
            uvs.reserve(a.indices.count);
            indices.reserve(a.indices.count * 3);
            uint64_t offset = 0;
            for (uint64_t f = 0; f < a.counts.count; ++f) {
                const int32_t c = a.counts[f];
                const uint32_t base = uint32_t(positions.size());
                for (int32_t k = 0; k < c; ++k) {
                    const usd::Vec3f& p = a.points[uint32_t(a.indices[offset + k])];
                    const usd::Vec3f& n = a.normals[offset + k];
                    const usd::Vec2f& uv = a.uvs[offset + k];
                    positions.push_back({p.v[0], p.v[1], p.v[2]});
                    normals.push_back({n.v[0], n.v[1], n.v[2]});
                    uvs.push_back({uv.v[0], uv.v[1]});
                }
                for (int32_t k = 1; k + 1 < c; ++k) {
                    indices.push_back(base);
                    indices.push_back(base + k);
                    indices.push_back(base + k + 1);
                }
                offset += uint64_t(c);
            }
            benchmark::DoNotOptimize(indices.data());
            benchmark::DoNotOptimize(positions.data());
        });
    }
    state.counters["tris/s"] = benchmark::Counter(double(TRIANGLES) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Extract)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractFinalize)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTriangulateCopy)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
