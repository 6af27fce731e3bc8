// One interface frame of the node editor at 1280 x 720: the canvas build
// (node_editor_draw between begin and end) plus the raster pass and present,
// with 200 nodes and 300 wires beside the same frame with an empty canvas,
// in the same run, on the thread count given (2 is the goal's figure).
//
// Canvas_Frame/threads/nodes: ms per frame (build + raster); counters
//   `build_ms` (begin .. end), `raster_ms` (render_frame), `prims`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "platform/platform.h"
#include "rhi/device_cpu.h"
#include "rhi/queue.h"
#include "rhi/swapchain.h"
#include "ui/core.h"
#include "ui/nodes/node_editor.h"
#include "ui/render.h"

namespace {

// Measures a node editor frame in two parts: Setup::build issues the interface and the canvas,
// then render_frame rasters and presents what the context holds. Setup opens a window under the
// dummy video driver, creates the device, queue and swapchain, fills the graph and runs a few
// frames before timing starts. The build must precede render_frame in each iteration, since both
// work on the same context. The sum of the two parts is the reported time.
const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
using Clock = std::chrono::steady_clock;

// 200 nodes in a grid (math, mix, noise, constant colour, PBR), 300 links
// from each column to the next.
void build_graph(nodes::Node_Graph* g, ui_nodes::Graph_UI_Context* gui, int count) {
    const nodes::Node_Schema* kinds[4] = {&nodes::CORE_MATH_SCHEMA, &nodes::CORE_MIX_COLOR_SCHEMA,
                                          &nodes::BLENDER_TEX_NOISE_SCHEMA, &nodes::CORE_CONSTANT_COLOR_SCHEMA};
    const int rows = 10;
    for (int i = 0; i < count; ++i) {
        // Nodes fill column by column, ten to a column. Node 23 gets column 2, row 3, position
        // (600, 780) and kind (2 + 3) % 4 = 1, the mix colour schema.
        const int col = i / rows, row = i % rows;
        const float pos[2] = {col * 300.0f, row * 260.0f};
        ui_nodes::node_ui_instantiate(g, kinds[(col + row) % 4], gui, pos);
    }
    int links = 0;
    // Starts at the second column because the first has none to its left to link from. With a
    // count of 0 neither loop runs and the graph stays empty.
    for (int i = rows; i < count && links < 300; ++i) {
        for (int k = 0; k < 3 && links < 300; ++k) {
            // For k = 0 the source is the same row of the previous column; for k = 1 and 2 it is
            // the next row down, wrapping at the bottom. Node 19 thus links from node 9, then from
            // node 0. The arithmetic relies on handles being the creation indices, starting at 0.
            const nodes::Node_Handle from = (nodes::Node_Handle)(i - rows + (k == 0 ? 0 : (i % rows + 1) % rows - i % rows));
            const nodes::Node_Handle to = (nodes::Node_Handle)i;
            // A source without outputs or a target without a k-th input is passed over and does
            // not count towards the 300.
            if (g->nodes[from].outputs.empty() || g->nodes[to].inputs.size() <= (size_t)k) continue;
            nodes::link_create(g, from, g->nodes[from].outputs[0], to, g->nodes[to].inputs[(size_t)k]);
            ++links;
        }
    }
    gui->layout_done = true;
}

struct Setup {
    std::unique_ptr<platform::Platform> platform = std::make_unique<platform::Platform>();
    platform::Window window{};
    rhi::Device device;
    rhi::Queue queue;
    rhi::Swapchain swapchain;
    ui::UI_Render_Context rc;
    ui::UI_Context ctx;
    nodes::Node_Graph graph;
    ui_nodes::Graph_UI_Context gui;
    bool ok = false;

    Setup(uint32_t threads, int node_count)
        : graph(nodes::graph_create(std::pmr::new_delete_resource())),
          gui(ui_nodes::graph_ui_context_create(std::pmr::new_delete_resource())) {
        // Has to come before app_init, because SDL reads this variable when its video subsystem
        // starts.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (!platform::app_init(platform.get())) return;
        if (!platform::create_window(platform.get(), &window, "Lumarek", 1280, 720)) return;
        if (!rhi::create_device(&device)) return;
        rhi::device_set_thread_count(&device, threads);
        queue = rhi::create_queue(&device);
        if (!rhi::swapchain_init(&swapchain, &device, &window)) return;
        rhi::swapchain_set_pacing(&swapchain, false);
        ui::create_render_context(&device, &queue, &rc);
        ui::init(&ctx, std::pmr::new_delete_resource(), DEJAVU);
        ctx.display_size[0] = 1280, ctx.display_size[1] = 720, ctx.dt = 1.0f / 60;
        ctx.mouse_pos[0] = 640, ctx.mouse_pos[1] = 360;
        build_graph(&graph, &gui, node_count);
        // Zoom and its target are set to the same value so no zoom transition is under way during
        // the timed frames.
        gui.zoom = gui.target_zoom = 0.7f;
        for (int f = 0; f < 3; ++f) build();
        ok = true;
    }
    // The interface and graph state go first, then the objects made from the device, then the
    // device itself, and the platform with its window last.
    ~Setup() {
        ui::deinit(&ctx);
        ui_nodes::graph_ui_context_destroy(&gui);
        ui::destroy_render_context(&rc);
        rhi::swapchain_deinit(&swapchain);
        rhi::destroy_queue(&queue);
        rhi::destroy_device(&device);
        if (platform->app_delegate) platform::app_deinit(platform.get(), &window);
    }
    void build() {
        ui::begin(&ctx);
        const ui::UI_Size fill{ui::UI_Size_Kind::Fill, 1, 0, 0, 0};
        ui::column_begin(&ctx, "tab", fill, fill);
        ui_nodes::node_editor_draw(&ctx, &graph, &gui, "MaterialNodeEditor_0");
        ui::box_end(&ctx);
        ui::end(&ctx);
        // Temporary memory is released at the end of every build, so it does not pile up over the
        // iterations. Nothing that render_frame reads afterwards may live in it.
        common::temp_free_all();
    }
};

void Canvas_Frame(benchmark::State& state) {
    Setup s((uint32_t)state.range(0), (int)state.range(1));
    if (!s.ok) return state.SkipWithError("set-up failed");
    double build_s = 0, raster_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        s.build();
        const auto t1 = Clock::now();
        ui::render_frame(&s.rc, &s.ctx, &s.swapchain, true);
        const auto t2 = Clock::now();
        build_s += std::chrono::duration<double>(t1 - t0).count();
        raster_s += std::chrono::duration<double>(t2 - t1).count();
        // The benchmark uses manual time, so only the span from t0 to t2 counts and the work in
        // Setup is left out.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    // The floor of 1 keeps the averages below from dividing by zero when no iteration ran.
    const double n = std::max<double>(1, (double)state.iterations());
    state.counters["build_ms"] = build_s * 1000 / n;
    state.counters["raster_ms"] = raster_s * 1000 / n;
    state.counters["prims"] = (double)s.ctx.prims.size();
    state.counters["links"] = (double)s.graph.links.size();
}
// The arguments are threads, then nodes: the run with 0 nodes gives the cost of the empty canvas
// to hold the 200-node run against.
BENCHMARK(Canvas_Frame)
    ->Args({2, 0})
    ->Args({2, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
