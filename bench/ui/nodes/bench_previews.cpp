#include <benchmark/benchmark.h>

#include <time.h>
#include <vector>

#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/node_preview.h"
#include "ui/nodes/ui_nodes_internal.h"

// Node previews at 64 x 64 on one thread. The editor renders at most four
// previews per frame, so four must fit in one 60 Hz frame (16.7 ms): at least
// 250 previews per second. Each benchmark reports previews per second of
// thread CPU time and `frame_share`, the share of a 60 Hz frame that a
// driver call's four previews take (1 = the whole frame). The constant-colour
// preview, measured in the same run, is the floor every preview pays for the
// pixel loop and the encoding; `vs_constant` is the time relative to it.

namespace {

double _cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

nodes::Socket_Handle _in(nodes::Node_Graph* g, nodes::Node_Handle n, const char* id) {
    return nodes::socket_find_by_identifier(g, n, false, id);
}
nodes::Socket_Handle _out(nodes::Node_Graph* g, nodes::Node_Handle n, const char* id) {
    return nodes::socket_find_by_identifier(g, n, true, id);
}
void _link(nodes::Node_Graph* g, nodes::Node_Handle a, const char* out, nodes::Node_Handle b, const char* in) {
    nodes::link_create(g, a, _out(g, a, out), b, _in(g, b, in));
}

enum Graph_Kind { Constant = 0, Noise_2, Noise_15, Ramp, Maths, Ball };

// Builds the graph of one kind; returns the node to preview.
nodes::Node_Handle _build(nodes::Node_Graph* g, int kind) {
    switch (kind) {
        case Noise_2:
        case Noise_15: {
            nodes::Node_Handle n = nodes::node_instantiate(g, &nodes::BLENDER_TEX_NOISE_SCHEMA);
            nodes::socket_get(g, _in(g, n, "detail")).value = nodes::socket_value_float(kind == Noise_2 ? 2.0f : 15.0f);
            return n;
        }
        case Ramp: {
            nodes::Node_Handle n = nodes::node_instantiate(g, &nodes::BLENDER_COLOR_RAMP_SCHEMA);
            for (int i = 0; i < 6; ++i) nodes::node_variadic_add_element(g, n);
            nodes::socket_get(g, _in(g, n, "interpolation")).value = nodes::socket_value_int(3);
            return n;
        }
        case Maths: {
            // A colour mix whose factor is a chain of six maths nodes over the coordinate.
            nodes::Node_Handle coord = nodes::node_instantiate(g, &nodes::BLENDER_TEX_COORD_SCHEMA);
            nodes::Node_Handle prev = coord;
            const char* prev_out = "uv";
            const int ops[6] = {2, 27, 0, 8, 24, 6};
            for (int op : ops) {
                nodes::Node_Handle m = nodes::node_instantiate(g, &nodes::CORE_MATH_SCHEMA);
                nodes::socket_get(g, _in(g, m, "operation")).value = nodes::socket_value_int(op);
                _link(g, prev, prev_out, m, "value1");
                prev = m;
                prev_out = "value";
            }
            nodes::Node_Handle mix = nodes::node_instantiate(g, &nodes::CORE_MIX_COLOR_SCHEMA);
            _link(g, prev, prev_out, mix, "factor");
            return mix;
        }
        case Ball: {
            nodes::Node_Handle noise = nodes::node_instantiate(g, &nodes::BLENDER_TEX_NOISE_SCHEMA);
            nodes::Node_Handle pbr = nodes::node_instantiate(g, &nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
            nodes::Node_Handle out = nodes::node_instantiate(g, &nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
            _link(g, noise, "color", pbr, "base_color");
            _link(g, pbr, "surface", out, "surface");
            return pbr;
        }
        default: return nodes::node_instantiate(g, &nodes::CORE_CONSTANT_COLOR_SCHEMA);
    }
}

double g_constant_seconds = 0;  // per preview, from the constant-colour run

void BM_Preview(benchmark::State& state) {
    const int kind = (int)state.range(0);
    nodes::Node_Graph graph = nodes::graph_create(nullptr);
    const nodes::Node_Handle node = _build(&graph, kind);
    const bool ball = ui_nodes::_preview_uses_ball(graph.nodes[node].type_id);
    std::string_view output;
    if (!ball && !graph.nodes[node].outputs.empty())
        output = nodes::socket_get(&graph, graph.nodes[node].outputs[0]).identifier;
    std::vector<uint8_t> pixels(ui_nodes::PREVIEW_SIZE * ui_nodes::PREVIEW_ROW_BYTES);
    double cpu = 0;
    int64_t count = 0;
    for (auto _ : state) {
        const double t0 = _cpu_s();
        ui_nodes::evaluate_node_preview_pixels(&graph, node, output, ball, pixels.data());
        cpu += _cpu_s() - t0;
        ++count;
        benchmark::DoNotOptimize(pixels.data());
    }
    const double per = cpu / (double)count;
    if (kind == Constant) g_constant_seconds = per;
    state.counters["previews_per_s"] = 1.0 / per;
    state.counters["frame_share"] = 4.0 * per / (1.0 / 60.0);
    if (g_constant_seconds > 0) state.counters["vs_constant"] = per / g_constant_seconds;
}

}  // namespace

BENCHMARK(BM_Preview)
    ->Arg(Constant)
    ->Arg(Noise_2)
    ->Arg(Noise_15)
    ->Arg(Ramp)
    ->Arg(Maths)
    ->Arg(Ball)
    ->ArgName("graph")
    ->Unit(benchmark::kMillisecond);
