// The renderer host's compile and loop costs:
//   Kernel_Compile_Cold / _Warm      the whole kernel text through clang++, and
//                                    the same text from the disk cache (peer)
//   Material_Relink                  one material recompiled as its own library
//                                    and `shade` relinked, against the warm
//                                    kernel library load (peer, ratio reported)
//   Specialization_Build             one specialised `shade` built off the main
//                                    thread and activated (cache warm after the
//                                    first run)
//   Warm_Start_Simple                resources/Simple.lmk from disk to its first
//                                    booked sample (load, renderer, upload,
//                                    target, one sample), split by phase
//   Sample_Async_Main_Thread         main-thread time of one render_sample_async
//                                    and of one poll while a sample runs, against
//                                    the sample's own duration (ratio reported)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ir_scene/lmk_to_gpu.h"
#include "renderer/renderer.h"
#include "renderer/renderer_internal.h"
#include "renderer/scene.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/command.h"
#include "rhi/device_cpu.h"
#include "rhi/fence.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "wavefront_scene.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a phase time cannot come out negative when the system
// clock is adjusted.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Owns the device, queue, command pool and shader compiler that one benchmark works with.
// Renderers and scenes built on it keep using these handles, so they are torn down before the Host
// goes out of scope.
struct Host {
    rhi::Device device;
    rhi::Queue queue;
    rhi::Cmd_Pool pool;
    Host(uint32_t threads) {
        rhi::create_device(&device);
        // 0 keeps the pool that create_device made. Any other count replaces it with a pool
        // created for threads - 1, so Host(2) passes 1. The swap comes before the queue and the
        // command pool exist.
        if (threads) {
            rhi::thread_pool_destroy(device.cpu->pool);
            device.cpu->pool = rhi::thread_pool_create(threads - 1);
        }
        queue = rhi::create_queue(&device);
        rhi::create_cmd_pool(&device, &pool);
        rhi::shader_compiler_get(&device);
        // The ray query services are set here, before a benchmark gets to compile its first
        // library on this device.
        rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
    }
    ~Host() {
        // Pool and queue go first and the device last, because destroying the compiler still takes
        // the device.
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_queue(&queue);
        rhi::destroy_shader_compiler(&device);
        rhi::destroy_device(&device);
    }
};

// A text never compiled before: the kernel with a unique first line.
std::string unique_kernel_text() {
    // The counter separates two texts made within one clock tick, and the time stamp separates
    // texts of different processes, whose counters both start at 0.
    static std::atomic<uint64_t> n{0};
    const uint64_t stamp = uint64_t(Clock::now().time_since_epoch().count());
    // The unique part is a line comment, so the text differs for a cache while the code to compile
    // stays the same.
    return "// build " + std::to_string(stamp) + "-" + std::to_string(n++) + "\n" +
           std::string(renderer::kernel_source_text());
}

// One Host serves the whole run, so device setup is not timed. Reusing its compiler does not make
// later iterations cheaper through a cache hit, because each one compiles a new text.
void Kernel_Compile_Cold(benchmark::State& state) {
    Host h(0);
    for (auto _ : state) {
        rhi::Shader_Library lib;
        const std::string text = unique_kernel_text();
        if (rhi::create_shader_library(&h.device, text, &lib) != rhi::Shader_Error::None) state.SkipWithError("compile");
        rhi::destroy_shader_library(&lib);
    }
}
// Real time is reported because the compile runs in clang++, whose work would not show in this
// thread's CPU time.
BENCHMARK(Kernel_Compile_Cold)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void Kernel_Compile_Warm(benchmark::State& state) {
    const std::string text(renderer::kernel_source_text());
    {
        // Compiles the text once before timing so that the disk cache holds it. The scope ends
        // this Host, and its compiler with it, before the loop starts.
        Host warm(0);
        rhi::Shader_Library lib;
        rhi::create_shader_library(&warm.device, text, &lib);
        rhi::destroy_shader_library(&lib);
    }
    // Each timed iteration also includes creating and destroying a Host, not just the library
    // load.
    for (auto _ : state) {
        Host h(0);  // a fresh compiler: served from disk, not memory
        rhi::Shader_Library lib;
        rhi::create_shader_library(&h.device, text, &lib);
        rhi::destroy_shader_library(&lib);
    }
}
BENCHMARK(Kernel_Compile_Warm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Material_Relink(benchmark::State& state) {
    Host h(0);
    renderer::Renderer r;
    if (renderer::renderer_init(&r, &h.device, {}, {}) != renderer::Render_Error::None) {
        state.SkipWithError("renderer_init");
        return;
    }
    renderer::Scene_GPU scene;
    scene.queue = h.queue;
    static std::atomic<uint64_t> n{0};
    // Sums in seconds over all iterations, kept apart from the benchmark's own timer so that the
    // two costs can be divided at the end.
    double relink = 0.0, load = 0.0;
    for (auto _ : state) {
        // An edited material: the fallback body with a new comment.
        const std::string texts[1] = {"// edit " + std::to_string(uint64_t(Clock::now().time_since_epoch().count())) +
                                      "-" + std::to_string(n++) + "\n" +
                                      renderer::fallback_material_function("evaluate_material_0")};
        uint32_t recompiled = 0;
        Clock::time_point t = Clock::now();
        // The texts differ in each iteration through the stamp and counter, so the reload has a
        // changed material to compile rather than one it has already seen.
        if (renderer::_reload_material_functions(&r, texts, &scene, &recompiled) != renderer::Render_Error::None)
            state.SkipWithError("reload");
        relink += seconds_since(t);
        // The peer load is kept out of the reported time; it is measured by hand into load
        // instead.
        state.PauseTiming();
        // Peer: loading the cached kernel library in a fresh compiler.
        Host other(0);
        rhi::Shader_Library lib;
        // The clock restarts after the second Host is built, so load covers the library call alone
        // and not the device setup.
        t = Clock::now();
        rhi::create_shader_library(&other.device, renderer::kernel_source_text(), &lib);
        load += seconds_since(t);
        rhi::destroy_shader_library(&lib);
        state.ResumeTiming();
    }
    // Both sums cover the same iterations, so their ratio equals the ratio of the means: 0.6 s of
    // relinking over 0.3 s of loading gives 2.
    state.counters["relink_over_kernel_load"] = load > 0 ? relink / load : 0.0;
    renderer::renderer_deinit(&r);
}
BENCHMARK(Material_Relink)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Specialization_Build(benchmark::State& state) {
    Host h(0);
    renderer::Renderer r;
    if (renderer::renderer_init(&r, &h.device, {}, {}) != renderer::Render_Error::None) {
        state.SkipWithError("renderer_init");
        return;
    }
    renderer::Scene_GPU scene;
    scene.queue = h.queue;
    scene.infinite_light_count = 1;
    uint8_t mode = 0;
    for (auto _ : state) {
        renderer::Render_Settings s;
        s.film.gamma = 2.2f;
        s.integrator.clamp_radiance = 10.0f;
        // The debug mode steps through 0 to 8, so each iteration asks for settings that differ
        // from the previous one. The three registered iterations use 0, 1 and 2.
        s.overlays.debug_mode = Debug_View_Mode(mode++ % 9);
        renderer::renderer_update_specialized_pipelines(&r, s, &scene);
        // Update requests the pipelines and finish completes that request, so both get the same
        // settings and scene. The check below relies on finish having activated the result.
        renderer::renderer_finish_specialization(&r, s, &scene);
        if (!r.specialized_active) state.SkipWithError("not activated");
    }
    // The renderer was initialised on h.device, so it is released here, while h is still alive.
    renderer::renderer_deinit(&r);
}
BENCHMARK(Specialization_Build)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void Warm_Start_Simple(benchmark::State& state) {
    Host h(2);
    // Seconds spent in each phase, summed over the iterations. The clock t is restarted after each
    // phase, so the four do not overlap.
    double load = 0, init = 0, upload = 0, sample = 0;
    for (auto _ : state) {
        Clock::time_point t = Clock::now();
        ir_scene::Lmk_Load_Result loaded =
            ir_scene::load_and_convert_lmk_file(LMK_SOURCE_DIR "/resources/Simple.lmk", std::pmr::get_default_resource());
        if (!loaded.ok) {
            state.SkipWithError("load");
            return;
        }
        load += seconds_since(t);
        t = Clock::now();
        renderer::Renderer r;
        // The renderer is set up from the loaded scene and has to exist before the upload, which
        // takes it as an argument.
        if (renderer::renderer_init_for_scene(&r, &h.device, &loaded.scene) != renderer::Render_Error::None) {
            state.SkipWithError("renderer_init_for_scene");
            return;
        }
        init += seconds_since(t);
        t = Clock::now();
        renderer::Scene_GPU scene;
        if (renderer::scene_gpu_upload(&r, &h.queue, &loaded.scene, std::pmr::get_default_resource(), nullptr,
                                       &scene) != renderer::Render_Error::None) {
            state.SkipWithError("upload");
            return;
        }
        upload += seconds_since(t);
        t = Clock::now();
        renderer::Render_Target target;
        renderer::render_target_create(&r, 640, 360, rhi::Texture_Format::RGBA16_Float, &target);
        // The target's residency set is added to the queue before the sample that renders into it,
        // and removed again before the target is destroyed.
        rhi::queue_add_residency_set(&h.queue, target.residency_set);
        renderer::Render_Settings settings;
        settings.integrator.max_bounces = 4;
        settings.integrator.samples_per_pixel = 64;
        // A scene without cameras passes null; indexing the empty list with active_camera would be
        // out of bounds.
        const gpu_scene::Camera* cam =
            loaded.scene.cameras.empty() ? nullptr : &loaded.scene.cameras[loaded.scene.active_camera];
        renderer::render_sample_async(&r, &h.queue, &h.pool, scene, &target, cam, settings);
        // Waits until the target reports that a new sample is booked. The sleep frees the core
        // between polls, at the price of making the phase up to roughly one sleep longer than the
        // sample.
        while (renderer::render_target_poll_async(&target) != renderer::POLL_FREE_NEW_SAMPLE)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        sample += seconds_since(t);
        // Teardown is left out of the reported time. It runs from the objects that depend on
        // others to those they were built from: target, uploaded scene, renderer, then the loaded
        // scene, which is freed through the same memory resource it was loaded with.
        state.PauseTiming();
        rhi::queue_remove_residency_set(&h.queue, target.residency_set);
        renderer::render_target_destroy(&target);
        renderer::scene_gpu_destroy(&scene, std::pmr::get_default_resource());
        renderer::renderer_deinit(&r);
        gpu_scene::destroy_scene(&loaded.scene, std::pmr::get_default_resource());
        state.ResumeTiming();
    }
    // Turns the sums into means in milliseconds: 0.03 s of loading over 3 iterations gives 10 ms.
    const double n = double(state.iterations());
    state.counters["load_ms"] = 1e3 * load / n;
    state.counters["renderer_ms"] = 1e3 * init / n;
    state.counters["upload_ms"] = 1e3 * upload / n;
    state.counters["first_sample_ms"] = 1e3 * sample / n;
}
BENCHMARK(Warm_Start_Simple)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sphere field large enough that a 640 x 360 sample takes a while.
void Sample_Async_Main_Thread(benchmark::State& state) {
    Host h(uint32_t(state.range(0)));
    renderer::Renderer r;
    if (renderer::renderer_init(&r, &h.device, {}, {}) != renderer::Render_Error::None) {
        state.SkipWithError("renderer_init");
        return;
    }
    wf_test::Scene s;
    for (int i = 0; i < 4; ++i) {
        // The centres lie at x = -3.3, -1.1, 1.1 and 3.3. With radius 1 this leaves gaps of 0.2,
        // so the spheres do not touch.
        s.meshes.push_back(wf_test::make_sphere({float(i) * 2.2f - 3.3f, 0, 0}, 1.0f, 64, 128));
        // Instance i uses mesh i, so the two lists have to stay the same length and order.
        s.instances.push_back({uint32_t(i), 0xFFFFFFFFu});
    }
    s.material_table = false;
    s.infinite_lights.push_back(wf_test::ambient_light(0.5f, 0.6f, 0.8f));
    wf_test::Gpu_Scene g;
    if (!wf_test::upload_scene(&h.device, &h.queue, &h.pool, s, nullptr, &g)) {
        state.SkipWithError("upload");
        return;
    }
    // This scene is put together by hand from the uploaded test scene: it borrows the acceleration
    // structure of g and gets its own copies of the tables.
    renderer::Scene_GPU scene;
    scene.queue = h.queue;
    scene.tlas = g.tlas;
    std::vector<rhi::Gpu_Heap> heaps;
    // Copies a table of g into a new upload heap. The address is read as an ordinary pointer,
    // which works because the device runs on the CPU. The handle is also stored in heaps, which is
    // what frees it at the end.
    auto copy = [&](uint64_t addr, uint64_t bytes) {
        rhi::Gpu_Heap heap;
        rhi::create_gpu_heap(&h.device, bytes, rhi::Heap_Kind::Upload, &heap);
        std::memcpy(rhi::gpu_heap_cpu_range(heap).bytes, reinterpret_cast<const void*>(uintptr_t(addr)), bytes);
        heaps.push_back(heap);
        return heap;
    };
    // The 4 is the number of spheres made above; the instance and mesh copies both have to follow
    // if that loop changes.
    scene.instances_heap = copy(g.instances_addr, 4 * sizeof(Instance_GPU));
    scene.meshes_heap = copy(g.meshes_addr, 4 * sizeof(Mesh_GPU));
    scene.infinite_lights_heap = copy(g.infinite_addr, sizeof(Infinite_Light));
    scene.infinite_light_count = 1;
    renderer::Render_Target target;
    renderer::render_target_create(&r, 640, 360, rhi::Texture_Format::RGBA16_Float, &target);
    gpu_scene::Camera cam;
    cam.transform = maths::matrix4_camera_to_world({0, 1, 8}, {0, 0, 0}, {0, 1, 0});
    cam.focal_length = 35.0f;
    renderer::Render_Settings settings;
    settings.film.gamma = 2.2f;
    settings.film.contrast = settings.film.saturation = 1.0f;
    settings.integrator.max_bounces = 4;
    settings.integrator.rr_min_bounces = 2;
    // 1,048,576 samples, far more than the 21 taken here (one to warm up and 20 timed), so the
    // target does not reach its sample count during the run.
    settings.integrator.samples_per_pixel = 1 << 20;

    // One sample first: the first command buffer of a pool sets up its tables.
    renderer::render_sample_async(&r, &h.queue, &h.pool, scene, &target, &cam, settings);
    // The warm-up sample has to be finished before the timers start, or the first timed submit
    // would meet a busy target.
    renderer::render_target_wait_idle(&target);
    double submit_time = 0.0, poll_time = 0.0, sample_time = 0.0, worst_submit = 0.0;
    uint64_t submits = 0, polls = 0;
    for (auto _ : state) {
        // One full sample: submit, poll until booked.
        Clock::time_point start = Clock::now();
        renderer::render_sample_async(&r, &h.queue, &h.pool, scene, &target, &cam, settings);
        // Read straight after the call returns, so it holds only what the main thread spends on
        // submitting, not the rendering.
        const double submit = seconds_since(start);
        submit_time += submit;
        worst_submit = std::max(worst_submit, submit);
        ++submits;
        // Only the poll call itself is added to poll_time; the sleep is left out. The loop polls
        // at least once per sample, so polls is not zero when the mean is formed.
        for (;;) {
            Clock::time_point p = Clock::now();
            const uint32_t result = renderer::render_target_poll_async(&target);
            poll_time += seconds_since(p);
            ++polls;
            if (result != renderer::POLL_RUNNING) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Runs from the submit to the poll that saw the end, sleeps included, so it can exceed the
        // true duration by about one sleep.
        sample_time += seconds_since(start);
    }
    state.counters["submit_ms"] = 1e3 * submit_time / double(submits);
    state.counters["worst_submit_ms"] = 1e3 * worst_submit;
    state.counters["poll_us"] = 1e6 * poll_time / double(polls);
    state.counters["sample_ms"] = 1e3 * sample_time / double(submits);
    // The share of a sample during which the main thread is held up by submitting: 0.1 ms of a 20
    // ms sample gives 0.005.
    state.counters["submit_over_sample"] = submit_time / sample_time;
    renderer::render_target_destroy(&target);
    // The heap members of scene are handles to these same heaps, so they are freed once, here, and
    // scene itself is not destroyed.
    for (rhi::Gpu_Heap& heap : heaps) rhi::destroy_gpu_heap(&heap);
    // The acceleration structure belongs to g. Clearing the borrowed handle first leaves scene
    // without a reference to it when g is destroyed.
    scene.tlas = rhi::TLAS();
    wf_test::destroy_scene(&g);
    renderer::renderer_deinit(&r);
}
BENCHMARK(Sample_Async_Main_Thread)->ArgName("threads")->Arg(2)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
