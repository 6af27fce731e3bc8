// Costs of the material compiler's per-edit and per-compilation services:
// the registry built per compilation, the lobe signature and the uniform
// block refreshed on every value edit, and the slot lookups a compilation
// makes (each repeats the slot walk); and the cost of a material function:
// writing its text (graphs of 16, 64 and 256 nodes) against compiling it with
// the run-time compiler (target: under 1 s per material; writing a 256-node
// graph under 10 % of compiling the preset material, same run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/format.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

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

// A material of `count` value nodes: layers of noise, maths, colour mixing and
// ramps, each reading the one before, feeding a layered surface.
nodes::Node_Graph layered_graph(int count) {
    using namespace nodes;
    Node_Graph g = graph_create(nullptr);
    const Node_Handle out = node_instantiate(&g, &LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle pbr = node_instantiate(&g, &LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    link_create(&g, pbr, g.nodes[pbr].outputs[0], out, g.nodes[out].inputs[0]);
    const Node_Schema* kinds[] = {&BLENDER_TEX_NOISE_SCHEMA, &CORE_MATH_SCHEMA, &CORE_MIX_COLOR_SCHEMA,
                                  &BLENDER_COLOR_RAMP_SCHEMA, &MTLX_MULTIPLY_COLOR3_SCHEMA};
    Node_Handle prev = INVALID_NODE;
    for (int i = 0; i < count - 2; ++i) {
        const Node_Handle n = node_instantiate(&g, kinds[i % 5]);
        if (prev != INVALID_NODE) {
            link_create(&g, prev, g.nodes[prev].outputs[0], n, g.nodes[n].inputs[0]);
        }
        prev = n;
    }
    if (prev != INVALID_NODE) {
        link_create(&g, prev, g.nodes[prev].outputs[0], pbr,
                    socket_find_by_identifier(&g, pbr, false, "base_color"));
    }
    return g;
}

struct Bench_Device {
    rhi::Device device;
    bool ok = false;
    Bench_Device() { ok = rhi::create_device(&device); }
    ~Bench_Device() {
        rhi::destroy_shader_compiler(&device);
        rhi::destroy_device(&device);
    }
};

// Emits the graph as material `index` (a new index misses the compiler's
// cache) and compiles it after the material library; seconds, or -1.
double emit_and_compile(rhi::Device* device, const nodes::Node_Graph& g, int index) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string source(renderer::material_library_text());
    source += material_ir::emit_msl_material(&g, index, nullptr, nullptr, {});
    rhi::Shader_Library lib;
    if (rhi::create_shader_library(device, source, &lib) != rhi::Shader_Error::None) return -1;
    rhi::destroy_shader_library(&lib);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int g_material_index = (int)(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) * 1000;

// One compile of the preset material per process, the yardstick of the
// generation benchmarks below.
double preset_compile_seconds() {
    static const double seconds = [] {
        Bench_Device d;
        if (!d.ok) return -1.0;
        nodes::Node_Graph g = preset_graph();
        emit_and_compile(&d.device, g, ++g_material_index);  // the precompiled prelude is ready after this
        return emit_and_compile(&d.device, g, ++g_material_index);
    }();
    return seconds;
}

void BM_GenerateAndCompilePresetMaterial(benchmark::State& state) {
    Bench_Device d;
    nodes::Node_Graph g = preset_graph();
    if (!d.ok || emit_and_compile(&d.device, g, ++g_material_index) < 0) {
        state.SkipWithError("compilation failed");
        return;
    }
    for (auto _ : state) {
        if (emit_and_compile(&d.device, g, ++g_material_index) < 0) state.SkipWithError("compilation failed");
    }
}
BENCHMARK(BM_GenerateAndCompilePresetMaterial)->Unit(benchmark::kMillisecond)->Iterations(5);

// The peer of the benchmark above: the material library with a one-line
// function, so the difference is what the material's own text costs.
void BM_CompileMaterialLibraryAlone(benchmark::State& state) {
    Bench_Device d;
    rhi::Shader_Library lib;
    for (auto _ : state) {
        const std::string source = std::string(renderer::material_library_text()) +
                                   common::format("[[visible]] int peer_%d(int x) { return x; }\n", ++g_material_index);
        if (rhi::create_shader_library(&d.device, source, &lib) != rhi::Shader_Error::None) {
            state.SkipWithError("compilation failed");
            break;
        }
        rhi::destroy_shader_library(&lib);
    }
}
BENCHMARK(BM_CompileMaterialLibraryAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// Writing the text alone; "share_of_preset_compile" is the time of one
// generation over the preset material's compile time measured in this run.
void BM_GenerateMaterialText(benchmark::State& state) {
    const double compile = preset_compile_seconds();
    nodes::Node_Graph g = layered_graph((int)state.range(0));
    size_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::pmr::string text = material_ir::emit_msl_material(&g, 0, nullptr, nullptr, {});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                       (double)state.iterations();
    state.counters["text_bytes"] = (double)bytes;
    state.counters["preset_compile_ms"] = compile * 1e3;
    if (compile > 0) state.counters["share_of_preset_compile"] = per / compile;
}
BENCHMARK(BM_GenerateMaterialText)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
