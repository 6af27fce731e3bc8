// Interning throughput of the token pool and the path table, on one thread and
// on eight threads sharing one pool and one table (as a stage's layer-preload
// workers do). Reads of existing tokens and paths take no lock, so the
// "Existing" and "Walk" cases should scale with the threads: items per second
// on 8 threads at least 4x those on 1.

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace {

usd::Token_Pool g_pool;
usd::Sdf_Path_Table g_table;
common::Arena* g_arena = nullptr;

void setup_tables() {
    g_arena = common::arena_create(size_t(64) << 20, size_t(64) << 20, std::pmr::new_delete_resource());
    usd::token_pool_init(&g_pool, std::pmr::new_delete_resource(), 1024);
    usd::sdf_path_table_init(&g_table, &g_pool, g_arena, 1024);
}

void teardown_tables() {
    usd::token_pool_destroy(&g_pool);
    common::arena_destroy(g_arena, std::pmr::new_delete_resource());
}

// "t<thread>_<n>" without allocation.
std::string_view numbered_name(char* buf, size_t cap, int thread, uint64_t n) {
    char* p = buf;
    *p++ = 't';
    p = std::to_chars(p, buf + cap, thread).ptr;
    *p++ = '_';
    p = std::to_chars(p, buf + cap, n).ptr;
    return std::string_view(buf, size_t(p - buf));
}

constexpr int EXISTING = 4096;

void BM_Token_Intern_New(benchmark::State& state) {
    if (state.thread_index() == 0) setup_tables();
    char buf[64];
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(usd::token_intern(&g_pool, numbered_name(buf, sizeof buf, state.thread_index(), n++)));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

void BM_Token_Intern_Existing(benchmark::State& state) {
    if (state.thread_index() == 0) {
        setup_tables();
        char buf[64];
        for (int i = 0; i < EXISTING; ++i) usd::token_intern(&g_pool, numbered_name(buf, sizeof buf, 0, i));
    }
    std::vector<std::string> names;
    for (int i = 0; i < EXISTING; ++i) names.push_back("t0_" + std::to_string(i));
    size_t i = size_t(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(usd::token_intern(&g_pool, names[i++ % EXISTING]));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

// Appends always-new children: 1024 names below one parent, then the parent
// moves down to the last child created.
void BM_Path_Append_Child_New(benchmark::State& state) {
    static std::vector<usd::Token_Id> names;
    static std::vector<usd::Token_Id> thread_names;
    if (state.thread_index() == 0) {
        setup_tables();
        names.clear();
        thread_names.clear();
        char buf[64];
        for (int i = 0; i < 1024; ++i) names.push_back(usd::token_intern(&g_pool, numbered_name(buf, sizeof buf, 99, i)));
        for (int t = 0; t < 64; ++t) thread_names.push_back(usd::token_intern(&g_pool, numbered_name(buf, sizeof buf, t, 0)));
    }
    // The tables are read only inside the loop, after every thread has started.
    usd::Path_Id parent = 0;
    uint32_t k = 0;
    for (auto _ : state) {
        if (parent == 0) {
            parent = usd::sdf_path_append_child(&g_table, &g_pool, usd::PATH_ABSOLUTE_ROOT,
                                                thread_names[size_t(state.thread_index()) % thread_names.size()])
                         .first;
        }
        usd::Path_Id id = usd::sdf_path_append_child(&g_table, &g_pool, parent, names[k]).first;
        benchmark::DoNotOptimize(id);
        if (++k == 1024) {
            k = 0;
            parent = id;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

// Appends of children that exist already: one shared-lock lookup each.
void BM_Path_Append_Child_Existing(benchmark::State& state) {
    static std::vector<std::pair<usd::Path_Id, usd::Token_Id>> pairs;
    if (state.thread_index() == 0) {
        setup_tables();
        pairs.clear();
        usd::Path_Id root = usd::sdf_path_parse(&g_table, &g_pool, "/root").first;
        for (int g = 0; g < 64; ++g) {
            usd::Path_Id group =
                usd::sdf_path_append_child(&g_table, &g_pool, root, usd::token_intern(&g_pool, "g" + std::to_string(g))).first;
            for (int c = 0; c < 64; ++c) {
                usd::Token_Id name = usd::token_intern(&g_pool, "c" + std::to_string(c));
                usd::sdf_path_append_child(&g_table, &g_pool, group, name);
                pairs.push_back({group, name});
            }
        }
    }
    size_t i = size_t(state.thread_index()) * 131;
    for (auto _ : state) {
        if (i >= pairs.size()) i = 0;  // `pairs` is complete once the loop runs
        const auto& p = pairs[i++];
        benchmark::DoNotOptimize(usd::sdf_path_append_child(&g_table, &g_pool, p.first, p.second));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

// Parse of texts printed before: the token fast path.
void BM_Path_Parse_Printed(benchmark::State& state) {
    static std::vector<std::string> texts;
    if (state.thread_index() == 0) {
        setup_tables();
        texts.clear();
        for (int i = 0; i < 1024; ++i) {
            std::string t = "/root/g" + std::to_string(i % 32) + "/mesh" + std::to_string(i) + ".points";
            usd::Path_Id id = usd::sdf_path_parse(&g_table, &g_pool, t).first;
            texts.emplace_back(usd::sdf_path_to_string(&g_table, &g_pool, id));
        }
    }
    size_t i = size_t(state.thread_index()) * 37;
    for (auto _ : state) {
        if (i >= texts.size()) i = 0;
        benchmark::DoNotOptimize(usd::sdf_path_parse(&g_table, &g_pool, texts[i++]));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

// Composition walks existing paths parent by parent: prefix tests of paths
// eight levels deep against each of their ancestors, and the text of each
// element's name.
void BM_Path_Walk_Existing(benchmark::State& state) {
    static std::vector<usd::Path_Id> leaves;
    if (state.thread_index() == 0) {
        setup_tables();
        leaves.clear();
        for (int i = 0; i < 512; ++i) {
            std::string t;
            for (int d = 0; d < 8; ++d) t += "/l" + std::to_string(d) + "_" + std::to_string((i >> d) & 3);
            leaves.push_back(usd::sdf_path_parse(&g_table, &g_pool, t).first);
        }
    }
    size_t i = size_t(state.thread_index()) * 61;
    for (auto _ : state) {
        if (i >= leaves.size()) i = 0;
        usd::Path_Id leaf = leaves[i++];
        size_t chars = 0;
        for (usd::Path_Id p = leaf; p != usd::PATH_ABSOLUTE_ROOT; p = usd::sdf_path_get_parent(&g_table, p)) {
            benchmark::DoNotOptimize(usd::sdf_path_has_prefix(&g_table, leaf, p));
            chars += usd::token_to_string(&g_pool, usd::sdf_path_get_name_token(&g_table, p)).size();
        }
        benchmark::DoNotOptimize(chars);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) teardown_tables();
}

// Peer: the same kind of lookup in a table private to each thread, so nothing
// is shared at all. Its 8-thread / 1-thread ratio is the parallelism the
// machine offers during the run; the shared tables above are judged against it.
void BM_Peer_Private_Lookup(benchmark::State& state) {
    std::unordered_map<std::string, uint32_t> map;
    std::vector<std::string> names;
    for (int i = 0; i < EXISTING; ++i) {
        names.push_back("t0_" + std::to_string(i));
        map.emplace(names.back(), uint32_t(i));
    }
    size_t i = size_t(state.thread_index()) * 97;
    for (auto _ : state) benchmark::DoNotOptimize(map.find(names[i++ % EXISTING]));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Token_Intern_New)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Token_Intern_Existing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Path_Append_Child_New)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Path_Append_Child_Existing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Path_Parse_Printed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Path_Walk_Existing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Peer_Private_Lookup)->Threads(1)->Threads(8)->UseRealTime();
