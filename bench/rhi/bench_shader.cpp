// Shader compile costs: a cold compile of a kernel-sized source, cache hits
// (loaded library and disk entry), one material-sized function over the
// precompiled prelude, and precompiling the prelude itself.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "common/format.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

namespace {

// An nftw callback that returns nonzero ends the walk, so this returns 0 even when remove fails
// and the rest of the tree is still visited.
int _remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Every benchmark compiles into a private cache directory.
struct Bench_Cache {
    std::string dir;
    Bench_Cache() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // rather than a pointer to a literal.
        char pattern[] = "/tmp/lmk-shader-bench-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    // FTW_DEPTH visits a directory after its contents, so it is empty by the time remove reaches
    // it. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    ~Bench_Cache() { nftw(dir.c_str(), _remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
};
// Constructed before main, so XDG_CACHE_HOME is redirected before a benchmark creates a device.
// The benchmarks share this directory except while BM_precompile_prelude swaps in its own, so a
// cold compile depends on source text that has not been used before.
Bench_Cache g_cache;

// A kernel-style source of about `lines` lines: shading helpers over vectors
// with loops and branches, and a kernel every eighth block that calls them.
std::string kernel_source(int lines, int salt) {
    // The salt appears only in this leading comment: it makes the text, and so the cache entry,
    // different while the code to compile stays the same.
    std::string s = common::format("// variant %d\nstruct Bench_Params { ulong out_addr; uint count; uint seed; };\n",
                                   salt);
    int block = 0;
    // Only whole blocks are appended, so the result can overshoot. A helper adds 16 newlines and a
    // kernel 9, or 137 per eight blocks: for 5000, the 2 header lines and 36 such groups give
    // 4934, and five more helpers end at 5014. The text is counted again for each block, so cold
    // benchmarks build it with the timer paused.
    while (std::count(s.begin(), s.end(), '\n') < lines) {
        common::format_append(s, R"(
static float3 shade_%d(float3 n, float3 l, float3 albedo, float roughness) {
    float ndl = saturate(dot(n, l));
    float3 h = normalize(l + float3(0.0f, 0.0f, 1.0f));
    float ndh = saturate(dot(n, h));
    float a2 = roughness * roughness * roughness * roughness;
    float d = ndh * ndh * (a2 - 1.0f) + 1.0f;
    float specular = a2 / (3.14159265f * d * d + 1e-6f);
    float3 c = albedo * ndl / 3.14159265f + float3(specular * ndl);
    for (int k = 0; k < 4; ++k) {
        c = mix(c, c * albedo, 0.25f + 0.01f * float(k));
        if (c.x > 10.0f) break;
    }
    if (isnan(c.x) || isinf(c.y)) c = float3(0.0f);
    return c * %d.0f;
}
)",
                              block, block % 7 + 1);
        // First true at block 7, whose kernel calls shade_7 and shade_6. Both are already in the
        // text, as the language needs a function declared before its use, and block - 1 cannot go
        // negative.
        if (block % 8 == 7) {
            common::format_append(s, R"(
kernel void bench_kernel_%d(constant Bench_Params& p [[buffer(1)]], uint tid [[thread_position_in_grid]]) {
    if (tid >= p.count) return;
    device float* out = (device float*)p.out_addr;
    float3 n = normalize(float3(float(tid %% 7u), 1.0f, float(p.seed)));
    float3 c = shade_%d(n, float3(0.0f, 1.0f, 0.0f), float3(0.8f), 0.5f);
    c += shade_%d(n, float3(1.0f, 0.0f, 0.0f), float3(0.2f), 0.3f);
    out[tid] = c.x + c.y + c.z;
}
)",
                                  block, block, block - 1);
        }
        ++block;
    }
    return s;
}

// About 100 lines in the shape of a generated material function.
std::string material_source(int salt, bool with_struct = true) {
    std::string s = common::format("// material variant %d\n", salt);
    // A source holding several of these functions may define the struct only once, so such a
    // caller passes false and puts the definition ahead of the first function.
    if (with_struct)
        s += "struct Material_Out { float3 base_color; float roughness; float metalness; float3 emission; };\n";
    // The salt is part of the function name too, so functions joined into one library need
    // different salts.
    s += common::format("[[visible]] Material_Out evaluate_material_%d(float2 uv, float3 n, float3 p) {\n", salt);
    s += "    Material_Out o;\n    float3 acc = float3(0.0f);\n";
    // Each round reads the acc left by the one before and adds three lines, 90 of the 101 in a
    // source that includes the struct.
    for (int i = 0; i < 30; ++i) {
        common::format_append(s, "    float v%d = fract(sin(dot(uv + float2(%d.0f, 0.5f), float2(12.9898f, 78.233f))) * 43758.5453f);\n",
                              i, i);
        common::format_append(s, "    acc = mix(acc, float3(v%d, 1.0f - v%d, n.x * v%d), 0.1f);\n", i, i, i);
        common::format_append(s, "    if (v%d > 0.9f) acc += p * 0.01f;\n", i);
    }
    s += "    o.base_color = saturate(acc);\n    o.roughness = clamp(acc.x, 0.05f, 1.0f);\n";
    s += "    o.metalness = step(0.5f, acc.y);\n    o.emission = float3(0.0f);\n    return o;\n}\n";
    return s;
}

struct Bench_Device {
    rhi::Device device;
    Bench_Device() { rhi::create_device(&device); }
    ~Bench_Device() {
        // The compiler is looked up through the device, so it has to go while the device still
        // exists.
        rhi::destroy_shader_compiler(&device);
        rhi::destroy_device(&device);
    }
};

// Compiles and releases one library, both within the caller's timing. On failure it marks the run
// as skipped and returns false, and the caller must then leave its loop.
bool compile_once(rhi::Device* device, const std::string& source, benchmark::State& state) {
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(device, source, &lib) != rhi::Shader_Error::None) {
        state.SkipWithError("compilation failed");
        return false;
    }
    // Dropping the library here is what separates the disk benchmark from the loaded one: nothing
    // stays loaded between calls unless the caller holds its own handle.
    rhi::destroy_shader_library(&lib);
    return true;
}

// Counts up across the benchmarks and is never reset, so a salted source does not repeat within a
// run. The first value used is 1, clear of the fixed salts 0 and -1.
int g_salt = 0;

void BM_cold_compile_5000_line_kernel_source(benchmark::State& state) {
    Bench_Device d;
    compile_once(&d.device, "[[visible]] int warm(int x) { return x; }\n", state);  // precompiled prelude ready
    for (auto _ : state) {
        state.PauseTiming();
        std::string source = kernel_source(5000, ++g_salt);
        state.ResumeTiming();
        if (!compile_once(&d.device, source, state)) break;
    }
    // The salt does not change the number of lines, so a separate sample gives the true count
    // (5014) without touching the timed sources.
    std::string sample = kernel_source(5000, 0);
    state.counters["lines"] = double(std::count(sample.begin(), sample.end(), '\n'));
}
BENCHMARK(BM_cold_compile_5000_line_kernel_source)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_material_function_over_precompiled_prelude(benchmark::State& state) {
    Bench_Device d;
    compile_once(&d.device, "[[visible]] int warm(int x) { return x; }\n", state);
    for (auto _ : state) {
        state.PauseTiming();
        std::string source = material_source(++g_salt);
        state.ResumeTiming();
        if (!compile_once(&d.device, source, state)) break;
    }
}
BENCHMARK(BM_material_function_over_precompiled_prelude)->Unit(benchmark::kMillisecond)->Iterations(10);

// Scene loading: the kernel source and 100 material functions in one library.
void BM_cold_compile_kernel_with_100_materials(benchmark::State& state) {
    Bench_Device d;
    compile_once(&d.device, "[[visible]] int warm(int x) { return x; }\n", state);
    for (auto _ : state) {
        state.PauseTiming();
        std::string source = kernel_source(5000, ++g_salt);
        source += "struct Material_Out { float3 base_color; float roughness; float metalness; float3 emission; };\n";
        // Salts 0 to 99 repeat in every iteration. The library is still new each time because the
        // kernel source in front carries a fresh g_salt.
        for (int m = 0; m < 100; ++m) source += material_source(m, false);
        state.ResumeTiming();
        if (!compile_once(&d.device, source, state)) break;
    }
}
BENCHMARK(BM_cold_compile_kernel_with_100_materials)->Unit(benchmark::kMillisecond)->Iterations(2);

// The alternative: one small library per material, compiled on `threads` threads.
void BM_cold_compile_100_material_libraries_in_parallel(benchmark::State& state) {
    Bench_Device d;
    compile_once(&d.device, "[[visible]] int warm(int x) { return x; }\n", state);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> sources;
        // Each material is a library of its own here, so each needs its own unused salt and its
        // own struct.
        for (int m = 0; m < 100; ++m) sources.push_back(material_source(++g_salt));
        std::atomic<int> next{0}, failed{0};
        state.ResumeTiming();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // fetch_add returns the value before the addition, so each index from 0 to 99 goes
                // to exactly one thread. A thread stops at its first value of 100 or more; with 8
                // threads the counter ends at 108.
                for (int i; (i = next.fetch_add(1)) < 100;) {
                    rhi::Shader_Library lib;
                    // Workers only count failures; the benchmark's own thread reports them once
                    // all have joined.
                    if (rhi::create_shader_library(&d.device, sources[i], &lib) != rhi::Shader_Error::None) ++failed;
                    rhi::destroy_shader_library(&lib);
                }
            });
        // Starting and joining the threads is part of the measured time. The join must also come
        // before sources, next and failed go out of scope, as the workers use them by reference.
        for (std::thread& t : pool) t.join();
        if (failed) state.SkipWithError("compilation failed");
    }
}
// Real time is used because the benchmark's thread mostly waits in join, and its own CPU time
// would miss the work of the pool.
BENCHMARK(BM_cold_compile_100_material_libraries_in_parallel)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_cache_hit_disk_5000_line_kernel_source(benchmark::State& state) {
    Bench_Device d;
    std::string source = kernel_source(5000, -1);
    // Fills the disk entry before timing starts, so even the first timed call finds it.
    compile_once(&d.device, source, state);
    for (auto _ : state)
        if (!compile_once(&d.device, source, state)) break;  // unloaded each time: served from disk
}
BENCHMARK(BM_cache_hit_disk_5000_line_kernel_source)->Unit(benchmark::kMillisecond);

void BM_cache_hit_loaded_5000_line_kernel_source(benchmark::State& state) {
    Bench_Device d;
    std::string source = kernel_source(5000, -1);
    rhi::Shader_Library held;
    // Held for the whole loop, so the library stays loaded while compile_once takes and drops its
    // own handle.
    rhi::create_shader_library(&d.device, source, &held);
    for (auto _ : state)
        if (!compile_once(&d.device, source, state)) break;  // the loaded library is shared
    rhi::destroy_shader_library(&held);
}
BENCHMARK(BM_cache_hit_loaded_5000_line_kernel_source)->Unit(benchmark::kMicrosecond);

void BM_precompile_prelude(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Must come before the device, since its constructor is what points XDG_CACHE_HOME at the
        // empty directory.
        auto fresh = std::make_unique<Bench_Cache>();  // an empty cache: the prelude is precompiled again
        auto d = std::make_unique<Bench_Device>();
        state.ResumeTiming();
        rhi::shader_compiler_program(rhi::shader_compiler_get(&d->device));
        state.PauseTiming();
        // The device goes first, while its cache directory still exists.
        d.reset();
        fresh.reset();
        // The destructor of Bench_Cache leaves the variable pointing at the deleted directory, so
        // the shared one is put back for the benchmarks that follow.
        setenv("XDG_CACHE_HOME", g_cache.dir.c_str(), 1);
        // The next iteration begins with PauseTiming, which needs a running timer.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_precompile_prelude)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
