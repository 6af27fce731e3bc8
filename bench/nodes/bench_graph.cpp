// Costs of building and rewriting material graphs: linking with the cycle
// check, the dump, and group expansion.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;

// A layered graph of `n` multiply nodes, each fed by two nodes of the previous
// layer, built the way an importer does: link_can_connect, then link_create.
static Node_Graph _layered_graph(int n) {
    Node_Graph g = graph_create(nullptr);
    for (int i = 0; i < n; i++) node_instantiate(&g, &CORE_MULTIPLY_FLOAT_SCHEMA);
    const int width = 16;
    for (int i = width; i < n; i++) {
        const Node_Handle to = (Node_Handle)i;
        for (int k = 0; k < 2; k++) {
            const Node_Handle from = (Node_Handle)(i - width + (i * 7 + k * 3) % width);
            if (!link_can_connect(&g, from, to)) continue;
            link_create(&g, from, g.nodes[from].outputs[0], to, g.nodes[to].inputs[k]);
        }
    }
    return g;
}

// Importer order: each node is linked to its upstream nodes as it is made
// (the new node has no outgoing links yet).
static void BM_BuildLayeredGraph(benchmark::State& state) {
    for (auto _ : state) {
        Node_Graph g = _layered_graph((int)state.range(0));
        benchmark::DoNotOptimize(g.links.data());
        common::temp_free_all();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_BuildLayeredGraph)->Arg(100)->Arg(1000)->Arg(10000);

// Worst order for the cycle check: linking from the end of a chain backwards,
// so that every check searches the whole downstream part.
static void BM_BuildChainBackwards(benchmark::State& state) {
    const int n = (int)state.range(0);
    for (auto _ : state) {
        Node_Graph g = graph_create(nullptr);
        for (int i = 0; i < n; i++) node_instantiate(&g, &CORE_REROUTE_SCHEMA);
        for (int i = n - 2; i >= 0; i--)
            link_create(&g, (Node_Handle)i, g.nodes[i].outputs[0], (Node_Handle)i + 1, g.nodes[i + 1].inputs[0]);
        benchmark::DoNotOptimize(g.links.data());
        common::temp_free_all();
    }
    state.SetItemsProcessed(state.iterations() * (n - 1));
}
BENCHMARK(BM_BuildChainBackwards)->Arg(100)->Arg(1000)->Arg(4000);

static void BM_DumpExhaustive(benchmark::State& state) {
    Node_Graph g = _layered_graph((int)state.range(0));
    for (auto _ : state) {
        std::string out;
        node_graph_dump(&g, out, logging::Verbosity::Exhaustive);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DumpExhaustive)->Arg(100)->Arg(1000);

// A material with `n` instances of a small group (input -> multiply -> mix ->
// output) chained one after another.
static void BM_GroupExpansion(benchmark::State& state) {
    std::vector<Subgraph> groups(1);
    Node_Graph* sg = &groups[0].graph;
    *sg = graph_create(nullptr);
    const Node_Handle gi = node_create(sg, GROUP_INPUT_TYPE_ID);
    node_add_output(sg, gi, Socket_Type::Float, "x", {});
    const Node_Handle mul = node_instantiate(sg, &CORE_MULTIPLY_FLOAT_SCHEMA);
    const Node_Handle mix = node_instantiate(sg, &MTLX_MIX_FLOAT_SCHEMA);
    const Node_Handle go = node_create(sg, GROUP_OUTPUT_TYPE_ID);
    node_add_input(sg, go, Socket_Type::Float, "r", {});
    link_create(sg, gi, sg->nodes[gi].outputs[0], mul, sg->nodes[mul].inputs[0]);
    link_create(sg, mul, sg->nodes[mul].outputs[0], mix, sg->nodes[mix].inputs[0]);
    link_create(sg, mix, sg->nodes[mix].outputs[0], go, sg->nodes[go].inputs[0]);

    const int n = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Node_Graph m = graph_create(nullptr);
        Node_Handle prev = node_instantiate(&m, &CORE_CONSTANT_FLOAT_SCHEMA);
        for (int i = 0; i < n; i++) {
            const Node_Handle inst = node_create(&m, GROUP_INSTANCE_TYPE_ID);
            node_add_input(&m, inst, Socket_Type::Float, "x", {});
            node_add_output(&m, inst, Socket_Type::Float, "r", {});
            link_create(&m, prev, m.nodes[prev].outputs[0], inst, m.nodes[inst].inputs[0]);
            prev = inst;
        }
        state.ResumeTiming();
        node_group_expand(&m, groups);
        benchmark::DoNotOptimize(m.links.data());
        common::temp_free_all();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GroupExpansion)->Arg(10)->Arg(100)->Arg(1000);
