// List-op combination on lists of 10^3 to 10^5 items: the membership tests go
// through hash sets, so the time per item must stay flat as lists grow.

#include <benchmark/benchmark.h>

#include <memory_resource>
#include <vector>

#include "ir_scene/cpu/usd/sdf_values.h"

namespace {

template <typename T>
usd::Slice<T> make(std::vector<T>& v) {
    return {v.data(), v.size()};
}

// Stronger opinion: prepends a quarter of the weaker items plus new ones,
// appends new items and deletes every eighth weaker item; the weaker opinion
// prepends and appends n items each.
template <typename T, typename Item>
void combine(benchmark::State& state, Item item) {
    const size_t n = size_t(state.range(0));
    std::vector<T> w_pre, w_app, s_pre, s_app, s_del;
    for (size_t i = 0; i < n; ++i) {
        w_pre.push_back(item(i));
        w_app.push_back(item(n + i));
    }
    for (size_t i = 0; i < n / 4; ++i) s_pre.push_back(item(i * 4));
    for (size_t i = 0; i < n / 4; ++i) s_pre.push_back(item(2 * n + i));
    for (size_t i = 0; i < n / 2; ++i) s_app.push_back(item(3 * n + i));
    for (size_t i = 0; i < n / 8; ++i) s_del.push_back(item(n + i * 8));
    usd::List_Op<T> s, w;
    s.prepended_items = make(s_pre);
    s.appended_items = make(s_app);
    s.deleted_items = make(s_del);
    w.prepended_items = make(w_pre);
    w.appended_items = make(w_app);
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource mem;
        usd::List_Op<T> r = usd::list_op_combine(s, w, &mem);
        benchmark::DoNotOptimize(r.appended_items.data);
    }
    state.SetComplexityN(int64_t(n));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * n));
}

void BM_list_op_combine_token(benchmark::State& state) {
    combine<usd::Token_Id>(state, [](size_t i) { return usd::Token_Id(i * 2654435761u); });
}
void BM_list_op_combine_reference(benchmark::State& state) {
    combine<usd::Reference>(state, [](size_t i) {
        return usd::Reference{usd::Token_Id(i % 97), usd::Path_Id(i), {0.0, 1.0}};
    });
}
void BM_list_op_combine_double(benchmark::State& state) {
    combine<double>(state, [](size_t i) { return double(i) * 0.37; });
}

BENCHMARK(BM_list_op_combine_token)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_list_op_combine_reference)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_list_op_combine_double)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace
