/*
 * Measures what a log call costs when its message is filtered out, by level or by category, and
 * how fast a string pool interns a fixed set of names. The logging cases each install a fresh
 * configuration before their timed loop. The pool case builds and destroys a pool per iteration
 * with the clock stopped.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "logging/logger.h"

// A log call whose level is filtered out must do no formatting work.
static void BM_LogFilteredByLevel(benchmark::State& state) {
    logging::Log_Config cfg;
    cfg.min_level = logging::Level::Warn;
    logging::set_config_for_tests(cfg);
    std::string name = "some/scene/path.usda";
    for (auto _ : state) logging::debug(logging::Category::Scene, "Loaded %s with %d meshes in %.2f ms", name, 42, 3.5);
}
BENCHMARK(BM_LogFilteredByLevel);

static void BM_LogFilteredByCategory(benchmark::State& state) {
    logging::Log_Config cfg;
    // One bit per category: only the UI bit is set, so the Scene message below is masked out.
    cfg.categories = 1u << (int)logging::Category::UI;
    logging::set_config_for_tests(cfg);
    for (auto _ : state) logging::info(logging::Category::Scene, "Loaded %d meshes", 42);
}
BENCHMARK(BM_LogFilteredByCategory);

static void BM_StringPoolIntern(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i) names.push_back("material_input_" + std::to_string(i * 7919));
    for (auto _ : state) {
        state.PauseTiming();
        common::String_Pool pool;
        state.ResumeTiming();
        for (int round = 0; round < 4; ++round)  // one miss then three hits per string
            for (const auto& n : names) benchmark::DoNotOptimize(common::string_pool_intern(&pool, n));
        state.PauseTiming();
        common::string_pool_destroy(&pool);
        state.ResumeTiming();
    }
    // Each iteration counts 4 rounds of 4096 names, or 16384 interns.
    state.SetItemsProcessed(state.iterations() * 4 * (int64_t)names.size());
}
BENCHMARK(BM_StringPoolIntern);
