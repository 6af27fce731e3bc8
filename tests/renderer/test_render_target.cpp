// Render targets and the progressive sample loop, run with the kernels built
// into the test (no run-time compile): target layout, polling with a sample
// held back on the queue, resets in flight, the uniform ring, and images that
// match the sample recording driven by hand.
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

namespace {

// Holds the queue's worker on a host call until released.
struct Latch {
    std::atomic<bool> open{false};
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

    void SetUp() override {
        wf_test::Wavefront_Fixture::SetUp();
        ASSERT_EQ(rhi::create_cmd_pool(&device, &side_pool), 0u);
        // The renderer with the test's own kernels in its slots.
        r.device = &device;
        const uint32_t slots[7] = {renderer::PIPELINE_INITIALIZE_RAYS,
                                   renderer::PIPELINE_HIT_RAYS,
                                   renderer::PIPELINE_LINKED_SHADE,
                                   renderer::PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS,
                                   renderer::PIPELINE_HIT_SHADOW_RAYS,
                                   renderer::PIPELINE_PREPARE_INDIRECT_ARGS,
                                   renderer::PIPELINE_RESOLVE_ACCUMULATION};
        for (int i = 0; i < 7; ++i) r.pipelines[slots[i]] = host.slots[i];
        r.pipelines[renderer::PIPELINE_BASE_SHADE] = host.slots[2];
        r.initialized = true;
    }
    void TearDown() override {
        renderer::render_target_destroy(&target);
        for (rhi::Gpu_Heap& h : heaps) rhi::destroy_gpu_heap(&h);
        scene.tlas = rhi::TLAS();  // owned by `uploaded`
        wf_test::destroy_scene(&uploaded);
        r = renderer::Renderer();  // the pipelines belong to the fixture
        rhi::destroy_cmd_pool(&side_pool);
        wf_test::Wavefront_Fixture::TearDown();
    }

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
        ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, s, nullptr, &uploaded));
        scene.tlas = uploaded.tlas;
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
        while (target.sample_count < n) {
            sample(s);
            renderer::render_target_wait_idle(&target);
        }
    }

    std::vector<float> read_back() {
        rhi::_Cmd_Buffer cmd;
        EXPECT_EQ(rhi::cmd_buffer_begin(&side_pool, &cmd), 0u);
        renderer::render_target_record_readback(&cmd, target);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&queue, &cmd);
        rhi::cmd_pool_reset(&side_pool);
        rhi::Heap_Bytes bytes = rhi::read_gpu_heap_bytes(target.readback_heap, std::pmr::get_default_resource());
        renderer::Readback_Rgba_F32 f = renderer::convert_readback_to_rgba_f32(target, bytes.bytes, nullptr);
        EXPECT_TRUE(f.ok);
        return std::vector<float>(f.pixels.begin(), f.pixels.end());
    }

    const float* accumulation() const {
        return reinterpret_cast<const float*>(uintptr_t(target.accumulation.address));
    }
};

using render_target = Loop_Fixture;

TEST_F(render_target, a_one_pixel_target_has_the_smallest_layout) {
    ASSERT_EQ(renderer::render_target_create(&r, 1, 1, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    EXPECT_EQ(target.wavefront_heap.size, 2816u);
    const uint64_t base = rhi::gpu_heap_range(target.wavefront_heap).address;
    const rhi::Gpu_Range* in_heap_order[11] = {&target.ray_buffer,     &target.hit_buffer,    &target.shadow_ray_buffer,
                                               &target.queue_a,        &target.queue_b,       &target.accumulation,
                                               &target.counter_a,      &target.counter_b,     &target.shadow_counter,
                                               &target.indirect_args,  &target.shadow_indirect_args};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(in_heap_order[i]->address, base + 256u * i) << i;
        EXPECT_EQ(in_heap_order[i]->size, 256u) << i;
    }
    EXPECT_EQ(target.uniforms_heap.size, 32768u);
    EXPECT_EQ(target.readback_heap.size, 256u);
    EXPECT_NE(target.fence.event, nullptr);
    EXPECT_EQ(rhi::residency_set_contains(target.residency_set, target.wavefront_heap.buffer), true);
    EXPECT_EQ(renderer::render_target_poll_async(&target), renderer::POLL_FREE);
    // Destroying twice is harmless.
    renderer::render_target_destroy(&target);
    renderer::render_target_destroy(&target);
    EXPECT_EQ(target.width, 0u);
}

TEST_F(render_target, refuses_sizes_it_cannot_hold) {
    struct Case {
        uint32_t w, h;
        bool initialised;
    };
    const Case cases[] = {{0, 4, true}, {4, 0, true}, {4, 4, false}, {8192, 4096, true}, {65536, 65536, true}};
    for (const Case& c : cases) {
        r.initialized = c.initialised;
        target.width = 99;  // must come back zeroed
        EXPECT_EQ(renderer::render_target_create(&r, c.w, c.h, rhi::Texture_Format::RGBA16_Float, &target),
                  renderer::Render_Error::Invalid_Parameter)
            << c.w << "x" << c.h;
        EXPECT_EQ(target.width, 0u);
        EXPECT_EQ(target.wavefront_heap.buffer, nullptr);
    }
    r.initialized = true;
    // Just below the limit the layout still fits 32-bit sizes.
    EXPECT_EQ(renderer::RENDER_TARGET_MAX_PIXELS, 8192u * 4096u);
}

TEST_F(render_target, polling_books_each_sample_once_and_never_blocks) {
    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 16, 16, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    Latch latch;
    hold_queue(&latch);
    sample(settings(2));
    EXPECT_TRUE(target.in_flight);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 0u);
    // The next call finds the sample running and returns without encoding.
    const uint64_t fence_value = target.fence_counter;
    const uint32_t ring = target.ring_index;
    const auto start = std::chrono::steady_clock::now();
    sample(settings(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(target.fence_counter, fence_value);
    EXPECT_EQ(target.ring_index, ring);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 0u);
    EXPECT_EQ(target.sample_count, 0u);
    latch.open = true;
    ASSERT_TRUE(rhi::fence_wait(&target.fence, target.wait_value, 10000));
    EXPECT_EQ(renderer::render_target_poll_async(&target), 257u);
    EXPECT_EQ(target.sample_count, 1u);
    EXPECT_TRUE(target.new_sample);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    EXPECT_EQ(target.sample_count, 1u);
    // The next call books nothing new and submits sample 2.
    sample(settings(2));
    renderer::render_target_wait_idle(&target);
    EXPECT_EQ(target.sample_count, 2u);
    EXPECT_EQ(accumulation()[3], 2.0f);
}

TEST_F(render_target, a_reset_in_flight_discards_the_running_sample) {
    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 8, 8, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    accumulate(3, settings(2));
    EXPECT_EQ(accumulation()[3], 3.0f);
    Latch latch;
    hold_queue(&latch);
    sample(settings(2));
    renderer::render_target_reset_accumulation(&target);
    EXPECT_EQ(target.sample_count, 0u);
    EXPECT_TRUE(target.reset_pending);
    latch.open = true;
    ASSERT_TRUE(rhi::fence_wait(&target.fence, target.wait_value, 10000));
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    EXPECT_EQ(target.sample_count, 0u);
    EXPECT_FALSE(target.reset_pending);
    // The next sample starts the accumulation afresh.
    sample(settings(2));
    renderer::render_target_wait_idle(&target);
    EXPECT_EQ(target.sample_count, 1u);
    EXPECT_EQ(accumulation()[3], 1.0f);
}

TEST_F(render_target, the_uniform_ring_reuses_slot_zero_on_the_65th_upload) {
    ASSERT_EQ(renderer::render_target_create(&r, 4, 4, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const renderer::Render_Settings s = settings(1);
    std::vector<uint64_t> addresses;
    for (int i = 0; i < 65; ++i) addresses.push_back(renderer::_upload_frame_uniforms(r, scene, &target, nullptr, s));
    const uint64_t base = rhi::gpu_heap_range(target.uniforms_heap).address;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(addresses[i], base + 512u * i);
    EXPECT_EQ(addresses[64], base);
    EXPECT_EQ(target.ring_index, 1u);
    Frame_Uniforms stored;
    std::memcpy(&stored, reinterpret_cast<const void*>(uintptr_t(addresses[64])), sizeof stored);
    EXPECT_EQ(stored.accum_buffer_addr, target.accumulation.address);
    EXPECT_EQ(stored.out_texture_idx, target.texture.slot);
}

TEST_F(render_target, the_loop_renders_what_the_recording_renders) {
    make_scene();
    const uint32_t W = 32, H = 24, N = 8;
    ASSERT_EQ(renderer::render_target_create(&r, W, H, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const renderer::Render_Settings s = settings(3);
    accumulate(N, s);
    std::vector<float> looped = read_back();
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_render_target_loop.png"), W, H, looped, true));

    // The same uniforms driven by hand through the recording.
    wf_test::Target manual;
    ASSERT_TRUE(wf_test::create_target(&device, W, H, &manual, rhi::Texture_Format::RGBA16_Float));
    const gpu_scene::Camera cam = camera();
    renderer::Render_Target shape = target;
    Frame_Uniforms fu = renderer::frame_uniforms_for(r, scene, shape, &cam, s);
    fu.out_texture_idx = manual.texture.slot;
    fu.ray_buffer_addr = manual.ray.address;
    fu.hit_buffer_addr = manual.hit.address;
    fu.indirect_args_addr = manual.indirect.address;
    fu.accum_buffer_addr = manual.accum.address;
    fu.shadow_ray_buffer_addr = manual.shadow_ray.address;
    fu.shadow_counter_addr = manual.shadow_counter.address;
    fu.shadow_indirect_args_addr = manual.shadow_indirect.address;
    wf_test::render(&queue, &side_pool, host.set(), &manual, fu, 0, N);
    std::vector<float> by_hand = wf_test::read_output(manual);
    wf_test::destroy_target(&manual);
    ASSERT_EQ(looped.size(), by_hand.size());
    double sum = 0.0;
    for (size_t i = 0; i < looped.size(); ++i) {
        EXPECT_EQ(looped[i], by_hand[i]) << i;
        if (looped[i] != by_hand[i]) break;
        if (i % 4 != 3) sum += looped[i];
    }
    EXPECT_GT(sum / (W * H * 3), 0.02);  // something was lit

    // No bounces: camera rays and the resolve only, a black image.
    renderer::render_target_reset_accumulation(&target);
    accumulate(1, settings(0));
    std::vector<float> none = read_back();
    for (size_t i = 0; i < none.size(); i += 4) ASSERT_EQ(none[i] + none[i + 1] + none[i + 2], 0.0f) << i;
    EXPECT_EQ(accumulation()[3], 1.0f);
}

}  // namespace
