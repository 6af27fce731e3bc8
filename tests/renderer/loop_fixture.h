/*
 * Sets up a renderer and a render target on top of the wavefront fixture's device, queue and pool,
 * and drives them one sample at a time. SetUp creates the side pool and fills the pipeline slots,
 * make_scene then uploads the scene, and the sampling methods submit to the queue without waiting
 * unless they say so. Samples use `pool`, while the queue hold and the read-back record into
 * `side_pool`. The scene mixes ownership: its acceleration structure belongs to `uploaded`, its
 * record heaps are copies listed in `heaps`, so TearDown releases each through its own owner.
 */
#pragma once
// A renderer, a render target and a small uploaded scene for the sample-loop
// tests. The renderer's pipeline slots hold the kernels built into the test
// unless a test compiles the program itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "renderer/renderer.h"
#include "rhi/command.h"
#include "rhi/command_cpu.h"
#include "rhi/fence.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "shaders/wavefront_fixture.h"

namespace loop_test {

// Holds the queue's worker on a host call until released.
struct Latch {
    std::atomic<bool> open{false};
    // Static with a void* argument so that it can be recorded as a host call. It polls in 1 ms
    // steps until `open` is set, so a latch that is never opened keeps the worker here for good.
    static void wait(void* self) {
        while (!static_cast<Latch*>(self)->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

struct Loop_Fixture : wf_test::Wavefront_Fixture {
    renderer::Renderer r;
    renderer::Render_Target target;
    renderer::Scene_GPU scene;
    wf_test::Gpu_Scene uploaded;
    rhi::Cmd_Pool side_pool;  // for work other than samples
    std::vector<rhi::Gpu_Heap> heaps;
    bool owns_renderer = false;  // true once a test compiled the program into `r`

    // The base runs first because the command pool is created on its `device`. A failed ASSERT_EQ
    // returns from SetUp and leaves the pipeline slots unfilled.
    void SetUp() override {
        wf_test::Wavefront_Fixture::SetUp();
        ASSERT_EQ(rhi::create_cmd_pool(&device, &side_pool), 0u);
        use_host_kernels();
    }

    void use_host_kernels() {
        // The renderer with the test's own kernels in its slots.
        r.device = &device;
        // Entry i names the renderer slot that receives host.slots[i], so this order has to match
        // the order of the fixture's kernels: host.slots[3], for example, goes to
        // PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS.
        const uint32_t slots[7] = {renderer::PIPELINE_INITIALIZE_RAYS,
                                   renderer::PIPELINE_HIT_RAYS,
                                   renderer::PIPELINE_LINKED_SHADE,
                                   renderer::PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS,
                                   renderer::PIPELINE_HIT_SHADOW_RAYS,
                                   renderer::PIPELINE_PREPARE_INDIRECT_ARGS,
                                   renderer::PIPELINE_RESOLVE_ACCUMULATION};
        for (int i = 0; i < 7; ++i) r.pipelines[slots[i]] = host.slots[i];
        // Shares host.slots[2] with the linked shade slot, so both slots run the same kernel.
        r.pipelines[renderer::PIPELINE_BASE_SHADE] = host.slots[2];
        r.initialized = true;
    }
    void TearDown() override {
        renderer::render_target_destroy(&target);
        if (owns_renderer) renderer::renderer_deinit(&r);
        for (rhi::Gpu_Heap& h : heaps) rhi::destroy_gpu_heap(&h);
        scene.tlas = rhi::TLAS();  // owned by `uploaded`
        wf_test::destroy_scene(&uploaded);
        r = renderer::Renderer();  // the pipelines belong to the fixture
        // Undone in the reverse order of SetUp: the pool was created on the base's device, so it
        // goes before the base is torn down.
        rhi::destroy_cmd_pool(&side_pool);
        wf_test::Wavefront_Fixture::TearDown();
    }

    // Reads `address` as a host pointer, so the source must be memory the CPU can reach directly.
    // The new heap is also listed in `heaps`, which makes TearDown its owner; callers must not
    // destroy the one they get back. For 0 bytes a default heap is returned and nothing is listed.
    rhi::Gpu_Heap copy_heap(uint64_t address, uint64_t bytes) {
        rhi::Gpu_Heap h;
        if (bytes == 0) return h;
        EXPECT_FALSE(rhi::create_gpu_heap(&device, bytes, rhi::Heap_Kind::Upload, &h));
        std::memcpy(rhi::gpu_heap_cpu_range(h).bytes, reinterpret_cast<const void*>(uintptr_t(address)), bytes);
        heaps.push_back(h);
        return h;
    }

    // A grey sphere under a dim sky and a rect light, laid out as an
    // uploaded scene (one heap per record array).
    void make_scene() {
        wf_test::Scene s;
        s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f, 16, 32));
        s.instances.push_back({0, 0xFFFFFFFFu});
        s.material_table = false;
        s.lights.push_back(wf_test::rect_light({0, 3, 0}, {1, 0, 0}, {0, 0, 1}, 1.0f, 1.0f, {1, 1, 1}, 20.0f));
        s.infinite_lights.push_back(wf_test::ambient_light(0.2f, 0.3f, 0.5f));
        // ASSERT_TRUE returns from make_scene alone, before the counts are set; the calling test
        // carries on unless it checks for a fatal failure.
        ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, s, nullptr, &uploaded));
        scene.tlas = uploaded.tlas;
        // Each copy takes exactly one record, in step with the counts of 1 below. A second mesh,
        // instance or light needs both the size and the count changed.
        scene.instances_heap = copy_heap(uploaded.instances_addr, sizeof(Instance_GPU));
        scene.meshes_heap = copy_heap(uploaded.meshes_addr, sizeof(Mesh_GPU));
        scene.lights_heap = copy_heap(uploaded.lights_addr, sizeof(Light));
        scene.infinite_lights_heap = copy_heap(uploaded.infinite_addr, sizeof(Infinite_Light));
        scene.mesh_count = 1;
        scene.instance_count = 1;
        scene.light_count = 1;
        scene.infinite_light_count = 1;
    }

    static gpu_scene::Camera camera() {
        gpu_scene::Camera c;
        c.transform = maths::matrix4_camera_to_world({0, 0.5f, 4}, {0, 0, 0}, {0, 1, 0});
        c.focal_length = 35.0f;
        c.vertical_aperture = 24.0f;
        return c;
    }

    static renderer::Render_Settings settings(uint32_t bounces) {
        renderer::Render_Settings s;
        s.integrator.samples_per_pixel = 64;
        s.integrator.max_bounces = bounces;
        s.integrator.rr_min_bounces = bounces;
        s.film.gamma = 1.0f;
        s.film.contrast = 1.0f;
        s.film.saturation = 1.0f;
        s.film.hdr_viewport = true;
        s.film.postprocess_quality = Postprocess_Quality::High_Quality;
        return s;
    }

    // Returns as soon as the host call is submitted. The latch must outlive that call and has to
    // be opened before anything waits on the queue.
    void hold_queue(Latch* latch) {
        rhi::_Cmd_Buffer cmd;
        ASSERT_EQ(rhi::cmd_buffer_begin(&side_pool, &cmd), 0u);
        rhi::cmd_record_host_call(&cmd, &Latch::wait, latch, nullptr);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit(&queue, &cmd);
    }

    void sample(const renderer::Render_Settings& s) {
        const gpu_scene::Camera cam = camera();
        renderer::render_sample_async(&r, &queue, &pool, scene, &target, &cam, s);
    }

    // Samples until `n` are booked.
    void accumulate(uint32_t n, const renderer::Render_Settings& s) {
        // A target already at `n` gets no new sample. The loop has no other exit, so it relies on
        // the count rising.
        while (target.sample_count < n) {
            sample(s);
            renderer::render_target_wait_idle(&target);
        }
    }

    // The target's output texture as the read-back heap holds it.
    rhi::Heap_Bytes read_back_bytes() {
        // The reset below covers the whole side pool, including what hold_queue recorded, so it
        // comes after the wait.
        rhi::_Cmd_Buffer cmd;
        EXPECT_EQ(rhi::cmd_buffer_begin(&side_pool, &cmd), 0u);
        renderer::render_target_record_readback(&cmd, target);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&queue, &cmd);
        rhi::cmd_pool_reset(&side_pool);
        return rhi::read_gpu_heap_bytes(target.readback_heap, std::pmr::get_default_resource());
    }

    std::vector<float> read_back() {
        rhi::Heap_Bytes bytes = read_back_bytes();
        renderer::Readback_Rgba_F32 f = renderer::convert_readback_to_rgba_f32(target, bytes.bytes, nullptr);
        EXPECT_TRUE(f.ok);
        return std::vector<float>(f.pixels.begin(), f.pixels.end());
    }

    // Points straight into the accumulation memory and copies nothing, so wait for the target to
    // be idle before reading, and do not keep the pointer past the target's life.
    const float* accumulation() const {
        return reinterpret_cast<const float*>(uintptr_t(target.accumulation.address));
    }
};

}  // namespace loop_test
