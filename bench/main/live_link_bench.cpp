// Live link: from a materials-slice write to the first viewport sample that
// shows it, on a copy of resources/Simple.lmk at 640 x 360 with 2 device
// threads.
//
// Colour: the backdrop's base colour alternates (the uniform road).
// One_Node: one more math node joins a chain feeding the backdrop's roughness,
// so every write is a new function text and the material is really compiled
// (the one-material recompile road; the shader cache lives in a fresh folder).
//
// Each iteration writes the slice, runs the frame's live-link poll (the
// re-read, the sync and the device update) and one viewport sample. The peer,
// measured in the same iteration, is a viewport sample alone:
// `over_sample` is the latency in samples.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lmk_pack/pack_writer.h"
#include "logging/logger.h"
#include "main/app.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/scene.h"
#include "rhi/command.h"
#include "rhi/queue.h"
#include "rhi/shader_compiler.h"

namespace {

using namespace lmk_pack;

struct Linked_Shell {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    std::string dir;
    Package_Desc desc = simple_scene();
    bool ok = false;

    Linked_Shell() {
        dir = make_temp_dir("lmk_live_link_bench");
        // Compiled materials go to a fresh cache, so every new text compiles.
        setenv("XDG_CACHE_HOME", (dir + "_cache").c_str(), 1);
        if (!write_package_files(build_package(desc), dir)) return;
        test::App_State& a = *app;
        logging::Log_Config quiet;
        quiet.categories = 0;
        logging::set_config_for_tests(quiet);
        a.allocator = std::pmr::get_default_resource();
        a.scene_upload = {renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        if (!rhi::create_device(&a.device)) return;
        rhi::shader_compiler_get(&a.device);
        rhi::shader_compiler_set_host_services(&a.device, rhi::ray_query_host_services());
        a.ui_queue = rhi::create_queue(&a.device);
        a.render_queue = rhi::create_queue(&a.device);
        if (renderer::renderer_init(&a.renderer, &a.device, "", {}) != renderer::Render_Error::None) return;
        if (renderer::render_target_create(&a.renderer, 640, 360, rhi::Texture_Format::RGBA16_Float,
                                           &a.viewport_target) != renderer::Render_Error::None)
            return;
        rhi::queue_add_residency_set(&a.render_queue, a.viewport_target.residency_set);
        if (rhi::create_cmd_pool(&a.device, &a.compute_cmd_pool) != 0) return;
        a.render_settings = test::default_render_settings(a.options);
        ok = test::app_load_scene_from_path(&a, dir, a.allocator) && a.live_link_active;
    }

    double sample_s() {
        test::App_State& a = *app;
        auto t0 = std::chrono::steady_clock::now();
        renderer::render_sample_async(&a.renderer, &a.render_queue, &a.compute_cmd_pool, a.scene_gpu,
                                      &a.viewport_target, test::app_active_camera(&a), a.render_settings);
        renderer::render_target_wait_idle(&a.viewport_target);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    // Writes the slice, polls, samples; the seconds from the write on.
    double write_to_sample_s() {
        auto t0 = std::chrono::steady_clock::now();
        write_file(dir + "/materials.lmk", write_materials_slice(desc));
        test::app_poll_live_link(app.get());
        sample_s();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

Linked_Shell& shell() {
    static Linked_Shell* s = new Linked_Shell();
    return *s;
}

Socket_Entry* input(Graph_Desc* g, const char* type, const char* id) {
    for (Node_Entry& n : g->nodes)
        if (g->strings[n.type] == type)
            for (Socket_Entry& s : n.inputs)
                if (s.identifier == id) return &s;
    return nullptr;
}

void run(benchmark::State& state, Linked_Shell& s, void (*change)(Linked_Shell*, int)) {
    test::App_State& a = *s.app;
    rhi::device_set_thread_count(&a.device, uint32_t(state.range(0)));
    double latency = 0, peer = 0;
    int k = 0;
    for (auto _ : state) {
        change(&s, k++);
        const double t = s.write_to_sample_s();
        latency += t;
        state.SetIterationTime(t);
        peer += s.sample_s();
    }
    const double n = double(state.iterations());
    state.counters["ms_write_to_sample"] = latency * 1000.0 / n;
    state.counters["ms_sample"] = peer * 1000.0 / n;
    state.counters["over_sample"] = latency / peer;
}

void Colour(benchmark::State& state) {
    Linked_Shell& s = shell();
    if (!s.ok) return state.SkipWithError("the package could not be followed");
    run(state, s, [](Linked_Shell* l, int k) {
        Socket_Entry* c = input(&l->desc.materials[0].graph, "lumarek:open_pbr_surface", "base_color");
        *c = socket_floats("base_color", c->type, 0.1f * float(k % 7), 0.6f, 0.2f);
    });
}
BENCHMARK(Colour)->ArgName("threads")->Arg(2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void One_Node(benchmark::State& state) {
    Linked_Shell& s = shell();
    if (!s.ok) return state.SkipWithError("the package could not be followed");
    run(state, s, [](Linked_Shell* l, int) {
        Graph_Desc& g = l->desc.materials[0].graph;
        nodes::Node_Graph scratch = nodes::graph_create(nullptr);
        nodes::node_instantiate(&scratch, nodes::schema_find_by_type_id(nodes::node_type_id("core", "math")));
        Graph_Desc one = graph_from_node_graph(scratch);
        nodes::graph_destroy(&scratch);
        Node_Entry e = one.nodes.at(0);
        g.strings.push_back(one.strings.at(e.type));
        e.type = uint32_t(g.strings.size() - 1);
        e.id = 100000 + uint32_t(g.nodes.size());
        // The new node takes the roughness link's place; the previous end of
        // the chain (if any) feeds it.
        uint32_t pbr = 0;
        for (const Node_Entry& n : g.nodes)
            if (g.strings[n.type] == "lumarek:open_pbr_surface") pbr = n.id;
        for (auto it = g.links.begin(); it != g.links.end(); ++it)
            if (it->to_node == pbr && it->to_socket == "roughness") {
                Link_Entry previous{it->from_node, it->from_socket, e.id, "value1"};
                g.links.erase(it);
                g.links.push_back(previous);
                break;
            }
        g.links.push_back(Link_Entry{e.id, "value", pbr, "roughness"});
        g.nodes.push_back(e);
    });
}
BENCHMARK(One_Node)->ArgName("threads")->Arg(2)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
