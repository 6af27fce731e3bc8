// Text-layer reader throughput.
//
// - A generated point3f[] of 10^6 elements read by the typed-value reader, in
//   MB/s of text, beside a baseline measured in the same iterations that only
//   splits the text at separators and converts each number with
//   std::from_chars. Counter `ratio_to_from_chars` is reader time / baseline
//   time (goal: at most 2).
// - Adding 10^4 and 10^5 distinct child names to one builder, both sizes timed
//   in the same iterations. Counter `growth_10x` is time(10^5) / time(10^4)
//   (goal: about 10, nowhere near 100).
// - Whole text layers: test_assets/_common/teapot.usda (the largest corpus text
//   layer) in MB/s beside the same kind of from_chars baseline over its text
//   (counter `ratio_to_from_chars`, goal at most 3); and generated layers with
//   a prim of 10^4 and 10^5 properties, a dictionary of as many keys and a
//   relationship of as many targets (counter `growth_10x`, goal about 10).

#include <benchmark/benchmark.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usda_reader.h"
#include "support/bench_corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& point_array_text() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
        std::string s = "[";
        char buf[64];
        for (int i = 0; i < 1000000; ++i) {
            std::snprintf(buf, sizeof buf, "(%.7g, %.7g, %.7g), ", dist(rng), dist(rng), dist(rng));
            s += buf;
        }
        s += "]";
        return s;
    }();
    return text;
}

// Baseline: cut at separators, convert each number with from_chars. Its output
// goes to fresh memory of the kind the reader writes (a new layer-sized arena
// each time), so that both pay the same first touch of their pages; it is
// given the final size up front. Returns the seconds taken (arena setup and
// release excluded, as for the reader), negative on failure.
double split_and_convert(const std::string& text, size_t expected) {
    common::Arena* arena = common::arena_create(usd::SDF_LAYER_ARENA_BLOCK, usd::SDF_LAYER_ARENA_BLOCK,
                                                std::pmr::new_delete_resource());
    if (!arena) return -1.0;
    auto t0 = Clock::now();
    float* out = static_cast<float*>(common::arena_alloc(arena, expected * sizeof(float), alignof(float)));
    size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        char c = *p;
        if (c == '[' || c == ']' || c == '(' || c == ')' || c == ',' || c == ' ') {
            ++p;
            continue;
        }
        float v;
        auto [next, ec] = std::from_chars(p, end, v);
        if (ec != std::errc() || n == expected) break;
        out[n++] = v;
        p = next;
    }
    benchmark::DoNotOptimize(out);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    common::arena_destroy(arena, std::pmr::new_delete_resource());
    return n == expected ? seconds : -1.0;
}

double read_points(const std::string& text) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return -1.0;
    std::pmr::monotonic_buffer_resource scratch(std::pmr::new_delete_resource());
    usd::Byte_Slice bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto t0 = Clock::now();
    double seconds = -1.0;
    {
        usd::_Usda_Parser p(&layer, bytes, &scratch);
        usd::Sdf_Value value;
        usd::Crate_Value_Type crate;
        bool is_array;
        if (usd::_usda_parser_start(&p) && usd::_usda_parse_typed_value(&p, "point3f[]", &value, &crate, &is_array) &&
            value.vec3f_array.count == 1000000) {
            benchmark::DoNotOptimize(value.vec3f_array.data);
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        }
    }
    usd::sdf_layer_destroy(&layer);
    return seconds;
}

void BM_Usda_Point3f_Array(benchmark::State& state) {
    const std::string& text = point_array_text();
    double ours = 0.0, baseline = 0.0;
    for (auto _ : state) {
        double t = read_points(text);
        if (t < 0) {
            state.SkipWithError("point3f[] read failed");
            return;
        }
        double b = split_and_convert(text, 3000000);
        if (b < 0) {
            state.SkipWithError("baseline failed");
            return;
        }
        ours += t;
        baseline += b;
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["baseline_MBps"] = double(text.size()) * double(state.iterations()) / baseline / 1e6;
    state.counters["ratio_to_from_chars"] = ours / baseline;
}
BENCHMARK(BM_Usda_Point3f_Array)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

double add_children(std::vector<usd::Token_Id>& names, size_t n) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return -1.0;
    std::pmr::monotonic_buffer_resource scratch(std::pmr::new_delete_resource());
    double seconds = -1.0;
    {
        usd::_Usda_Parser p(&layer, {}, &scratch);
        if (usd::_usda_parser_start(&p)) {
            auto t0 = Clock::now();
            bool ok = true;
            for (size_t i = 0; i < n; ++i) ok &= usd::_usda_add_unique_token(&p.builders[0].prim_children, names[i]);
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!ok || p.builders[0].prim_children.items.size() != n) seconds = -1.0;
        }
    }
    usd::sdf_layer_destroy(&layer);
    return seconds;
}

void BM_Usda_Builder_Children(benchmark::State& state) {
    // Token ids need no pool here: distinct integers stand for distinct names.
    std::vector<usd::Token_Id> names(100000);
    for (size_t i = 0; i < names.size(); ++i) names[i] = usd::Token_Id(1000 + i * 7);
    double small = 0.0, large = 0.0;
    for (auto _ : state) {
        double a = add_children(names, 10000);
        double b = add_children(names, 100000);
        if (a < 0 || b < 0) {
            state.SkipWithError("builder list failed");
            return;
        }
        small += a;
        large += b;
        state.SetIterationTime(b);
    }
    state.counters["us_10k"] = small / double(state.iterations()) * 1e6;
    state.counters["us_100k"] = large / double(state.iterations()) * 1e6;
    state.counters["growth_10x"] = large / small;
}
BENCHMARK(BM_Usda_Builder_Children)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Seconds to read a whole layer, or negative when it fails.
double read_layer(const std::string& text) {
    usd::Sdf_Layer layer;
    if (!usd::sdf_layer_init(&layer, nullptr, nullptr)) return -1.0;
    auto t0 = Clock::now();
    bool ok = usd::usda_read_layer_from_bytes(
        &layer, usd::Byte_Slice(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "bench.usda");
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    usd::sdf_layer_destroy(&layer);
    return ok ? seconds : -1.0;
}

// Baseline over any text: cut at separators and blanks, convert every word
// that starts like a number with from_chars (into fresh arena memory, as
// above), skip the other words.
double split_all_and_convert(const std::string& text) {
    common::Arena* arena = common::arena_create(usd::SDF_LAYER_ARENA_BLOCK, usd::SDF_LAYER_ARENA_BLOCK,
                                                std::pmr::new_delete_resource());
    if (!arena) return -1.0;
    auto t0 = Clock::now();
    double* out = static_cast<double*>(common::arena_alloc(arena, text.size() / 2 * sizeof(double) + 8, alignof(double)));
    size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    auto separator = [](char c) {
        return c == '[' || c == ']' || c == '(' || c == ')' || c == ',' || c == ' ' || c == '\n' || c == '\t' ||
               c == '{' || c == '}' || c == '=' || c == ';' || c == ':';
    };
    while (p < end) {
        if (separator(*p)) {
            ++p;
            continue;
        }
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
            double v;
            auto [next, ec] = std::from_chars(p, end, v);
            if (ec == std::errc() && next > p) {
                out[n++] = v;
                p = next;
                continue;
            }
        }
        while (p < end && !separator(*p)) ++p;
    }
    benchmark::DoNotOptimize(out);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    common::arena_destroy(arena, std::pmr::new_delete_resource());
    return n ? seconds : -1.0;
}

void BM_Usda_Teapot(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    std::ifstream in(lmk_bench::corpus_file("usd/test_assets/_common/teapot.usda"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) {
        state.SkipWithError("teapot.usda not found in the corpus");
        return;
    }
    double ours = 0.0, baseline = 0.0;
    for (auto _ : state) {
        double t = read_layer(text);
        double b = split_all_and_convert(text);
        if (t < 0 || b < 0) {
            state.SkipWithError("read failed");
            return;
        }
        ours += t;
        baseline += b;
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["baseline_MBps"] = double(text.size()) * double(state.iterations()) / baseline / 1e6;
    state.counters["ratio_to_from_chars"] = ours / baseline;
}
BENCHMARK(BM_Usda_Teapot)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Generated layers of n items of one kind.
std::string many_properties(int n) {
    std::string s = "#usda 1.0\ndef \"P\" {\n";
    for (int i = 0; i < n; ++i) s += " float p" + std::to_string(i) + " = 1\n";
    return s + "}\n";
}
std::string many_keys(int n) {
    std::string s = "#usda 1.0\n(\n customLayerData = {\n";
    for (int i = 0; i < n; ++i) s += "  int k" + std::to_string(i) + " = 1\n";
    return s + " }\n)\n";
}
std::string many_targets(int n) {
    std::string s = "#usda 1.0\ndef \"P\" {\n rel r = [\n";
    for (int i = 0; i < n; ++i) s += "  </T" + std::to_string(i) + ">,\n";
    return s + " ]\n}\n";
}

void growth(benchmark::State& state, std::string (*make)(int)) {
    const std::string small_text = make(10000), large_text = make(100000);
    double small = 0.0, large = 0.0;
    for (auto _ : state) {
        double a = read_layer(small_text);
        double b = read_layer(large_text);
        if (a < 0 || b < 0) {
            state.SkipWithError("read failed");
            return;
        }
        small += a;
        large += b;
        state.SetIterationTime(b);
    }
    state.counters["ms_10k"] = small / double(state.iterations()) * 1e3;
    state.counters["ms_100k"] = large / double(state.iterations()) * 1e3;
    state.counters["growth_10x"] = large / small;
}
void BM_Usda_Many_Properties(benchmark::State& state) { growth(state, many_properties); }
void BM_Usda_Many_Dictionary_Keys(benchmark::State& state) { growth(state, many_keys); }
void BM_Usda_Many_Targets(benchmark::State& state) { growth(state, many_targets); }
BENCHMARK(BM_Usda_Many_Properties)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Usda_Many_Dictionary_Keys)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Usda_Many_Targets)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
