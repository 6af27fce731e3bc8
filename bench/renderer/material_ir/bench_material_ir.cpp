// Costs of the material compiler's per-edit and per-compilation services:
// the registry built per compilation, the lobe signature and the uniform
// block refreshed on every value edit, and the slot lookups a compilation
// makes (each repeats the slot walk).

#include <benchmark/benchmark.h>

#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"

namespace {

nodes::Node_Graph preset_graph() {
    nodes::Pbr_Surface_Preset p;
    p.base_color_texture = 0;
    p.roughness_texture = 1;
    p.normal_texture = 2;
    p.emission_texture = 3;
    p.emission_luminance = 1.0f;
    return nodes::build_pbr_surface_preset_graph(p, nullptr);
}

// A chain of `count` math nodes, each feeding the next one's first operand.
nodes::Node_Graph math_chain(int count) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    nodes::Node_Handle prev = nodes::INVALID_NODE;
    for (int i = 0; i < count; i++) {
        const nodes::Node_Handle n = nodes::node_instantiate(&g, &nodes::CORE_MATH_SCHEMA);
        if (prev != nodes::INVALID_NODE) {
            nodes::link_create(&g, prev, g.nodes[prev].outputs[0], n, g.nodes[n].inputs[0]);
        }
        prev = n;
    }
    return g;
}

void BM_RegistryCreateDefault(benchmark::State& state) {
    for (auto _ : state) {
        material_ir::Material_Node_Registry r = material_ir::material_node_registry_create_default(nullptr);
        benchmark::DoNotOptimize(r.entries.size());
    }
}
BENCHMARK(BM_RegistryCreateDefault);

void BM_SignaturePreset(benchmark::State& state) {
    nodes::Node_Graph g = preset_graph();
    for (auto _ : state) benchmark::DoNotOptimize(material_ir::material_compute_lobe_signature(&g));
}
BENCHMARK(BM_SignaturePreset);

void BM_UniformsExtractPreset(benchmark::State& state) {
    nodes::Node_Graph g = preset_graph();
    Material_Uniforms u;
    for (auto _ : state) {
        material_ir::material_uniforms_extract(&g, &u);
        benchmark::DoNotOptimize(u.scalars[0]);
    }
}
BENCHMARK(BM_UniformsExtractPreset);

// Slot lookups of every socket of a graph: quadratic in the graph's size.
void BM_FindEverySlot(benchmark::State& state) {
    nodes::Node_Graph g = math_chain((int)state.range(0));
    for (auto _ : state) {
        uint32_t found = 0;
        for (const nodes::Node_Socket& s : g.sockets) {
            found += material_ir::material_uniform_find_socket_slot(&g, s.handle).found ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["sockets"] = (double)g.sockets.size();
}
BENCHMARK(BM_FindEverySlot)->Arg(16)->Arg(64)->Arg(256);

void BM_SignatureChain(benchmark::State& state) {
    nodes::Node_Graph g = math_chain((int)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(material_ir::material_compute_lobe_signature(&g));
}
BENCHMARK(BM_SignatureChain)->Arg(16)->Arg(256);

}  // namespace
