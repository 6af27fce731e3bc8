// Opening an already registered layer through the registry, on one thread and
// on eight threads sharing the registry (as the stage's preload workers do).
// The peer is the floor of that work: the same identifier looked up in a
// string-keyed map under a shared lock, with no resolution. The ratio of the
// two is what the registry's resolution adds to each repeated open.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/memory.h"
#include "ir_scene/cpu/usd/layer_registry.h"

namespace fs = std::filesystem;

namespace {

usd::Token_Pool g_pool;
usd::Sdf_Path_Table g_table;
common::Arena* g_arena = nullptr;
usd::Layer_Registry g_registry;
usd::Sdf_Layer* g_anchor = nullptr;
fs::path g_dir;
std::unordered_map<std::string, void*> g_peer_map;
std::shared_mutex g_peer_lock;

void setup(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    g_arena = common::arena_create(size_t(16) << 20, size_t(16) << 20, std::pmr::new_delete_resource());
    usd::token_pool_init(&g_pool, std::pmr::new_delete_resource(), 1024);
    usd::sdf_path_table_init(&g_table, &g_pool, g_arena, 1024);
    usd::layer_registry_init(&g_registry, &g_pool, &g_table, std::pmr::new_delete_resource());
    g_dir = fs::temp_directory_path() / ("bench_layer_registry_" + std::to_string(::getpid()));
    fs::create_directories(g_dir / "sub");
    std::ofstream(g_dir / "root.usda") << "#usda 1.0\ndef \"A\" {}\n";
    std::ofstream(g_dir / "sub/child.usda") << "#usda 1.0\ndef \"B\" {}\n";
    g_anchor = usd::layer_registry_get_or_open(&g_registry, nullptr, (g_dir / "root.usda").string()).first;
    usd::layer_registry_get_or_open(&g_registry, g_anchor, "sub/child.usda");
    g_peer_map.emplace((g_dir / "sub/child.usda").string(), g_anchor);
}

void teardown(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    usd::layer_registry_destroy(&g_registry);
    usd::token_pool_destroy(&g_pool);
    common::arena_destroy(g_arena, std::pmr::new_delete_resource());
    g_peer_map.clear();
    fs::remove_all(g_dir);
}

void BM_GetOrOpenRegistered(benchmark::State& state) {
    for (auto _ : state) {
        auto [layer, ok] = usd::layer_registry_get_or_open(&g_registry, g_anchor, "sub/child.usda");
        benchmark::DoNotOptimize(layer);
        if (!ok) state.SkipWithError("the registered layer did not answer");
    }
}
BENCHMARK(BM_GetOrOpenRegistered)->Setup(setup)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

void BM_PeerSharedLookup(benchmark::State& state) {
    const std::string key = (g_dir / "sub/child.usda").string();
    for (auto _ : state) {
        std::shared_lock lock(g_peer_lock);
        auto it = g_peer_map.find(key);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_PeerSharedLookup)->Setup(setup)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
