// Reading cost of MaterialX documents (the largest standard library file and a
// typical material) and the cost of resolving every input of a material.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/resolver.h"
#include "support/bench_corpus.h"

using namespace materialx;

// Times parsing and input resolution apart from disk access, since each benchmark loads its corpus
// file into a string before the timed loop starts. The parse benchmarks share one body that builds
// and destroys a document in every iteration. The resolve benchmark instead parses once and walks
// that same document in every iteration, so parsing stays out of its figure.
static std::string _read(const char* relative) {
    std::ifstream f(lmk_bench::corpus_file(std::string("materialx/") + relative), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static void _bench_parse(benchmark::State& state, const char* relative) {
    if (!lmk_bench::need_corpus(state)) return;
    std::string text = _read(relative);
    for (auto _ : state) {
        Mtlx_Parse_Result r = mtlx_parse_document_from_string(text, ".", std::pmr::get_default_resource());
        if (!r.ok) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r.document);
        mtlx_document_destroy(r.document);
        // Inside the timed loop, like the destruction above, so the figure covers cleanup as well
        // as parsing.
        common::temp_free_all();
    }
    // Every iteration reads the whole text: 100 iterations over 50,000 bytes count as 5,000,000.
    // Both factors are widened first, so the product is computed in 64 bits.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

static void BM_Parse_Stdlib_Defs(benchmark::State& state) { _bench_parse(state, "libraries/stdlib/stdlib_defs.mtlx"); }
static void BM_Parse_Stdlib_Graphs(benchmark::State& state) { _bench_parse(state, "libraries/stdlib/stdlib_ng.mtlx"); }
static void BM_Parse_Material(benchmark::State& state) {
    _bench_parse(state, "resources/Materials/Examples/GltfPbr/gltf_pbr_boombox.mtlx");
}

static void BM_Resolve_All_Inputs(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    std::string text = _read("libraries/stdlib/stdlib_ng.mtlx");
    Mtlx_Parse_Result r = mtlx_parse_document_from_string(text, ".", std::pmr::get_default_resource());
    int64_t inputs = 0;
    for (auto _ : state) {
        for (Mtlx_Nodegraph& g : r.document->nodegraphs)
            for (Mtlx_Node& n : g.nodes) {
                // Looked up once per node and shared by all its inputs; a node without inputs
                // still adds this cost.
                Mtlx_Definition def = mtlx_resolve_node_definition(r.document, &n);
                for (const Mtlx_Input& in : n.inputs) {
                    Mtlx_Resolved_Input out;
                    benchmark::DoNotOptimize(
                        mtlx_resolve_node_input(r.document, &g, &n, in.name, def.bundled_def, nullptr, &out));
                    // Runs on across iterations: 3 passes over 500 inputs give 1,500, so the total
                    // needs no multiplying by the iteration count.
                    inputs++;
                }
            }
        common::temp_free_all();
    }
    state.SetItemsProcessed(inputs);
    mtlx_document_destroy(r.document);
}

BENCHMARK(BM_Parse_Stdlib_Defs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Stdlib_Graphs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Material)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resolve_All_Inputs)->Unit(benchmark::kMillisecond);
