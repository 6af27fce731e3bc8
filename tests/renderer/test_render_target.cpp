// Render targets and the progressive sample loop, run with the kernels built
// into the test (no run-time compile): target layout, polling with a sample
// held back on the queue, resets in flight, the uniform ring, and images that
// match the sample recording driven by hand.
#include <future>

#include "loop_fixture.h"
#include "renderer/renderer_internal.h"

namespace {

using render_target = loop_test::Loop_Fixture;

TEST_F(render_target, a_one_pixel_target_has_the_smallest_layout) {
    ASSERT_EQ(renderer::render_target_create(&r, 1, 1, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    // Eleven buffers of 256 bytes each make 11 * 256 = 2816 bytes. For a single pixel, the ray and
    // accumulation buffers come out no larger than the counters.
    EXPECT_EQ(target.wavefront_heap.size, 2816u);
    const uint64_t base = rhi::gpu_heap_range(target.wavefront_heap).address;
    // The array follows the order of the buffers in the heap, so index i predicts the address:
    // accumulation, at index 5, must start at base + 1280. Reordering the heap means reordering
    // this list.
    const rhi::Gpu_Range* in_heap_order[11] = {&target.ray_buffer,     &target.hit_buffer,    &target.shadow_ray_buffer,
                                               &target.queue_a,        &target.queue_b,       &target.accumulation,
                                               &target.counter_a,      &target.counter_b,     &target.shadow_counter,
                                               &target.indirect_args,  &target.shadow_indirect_args};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(in_heap_order[i]->address, base + 256u * i) << i;
        EXPECT_EQ(in_heap_order[i]->size, 256u) << i;
    }
    // 64 uniform slots of 512 bytes. This size does not depend on the pixel count.
    EXPECT_EQ(target.uniforms_heap.size, 32768u);
    // One RGBA16_Float pixel takes 8 bytes, so the 256 here is padding, not payload.
    EXPECT_EQ(target.readback_heap.size, 256u);
    EXPECT_NE(target.fence.event, nullptr);
    EXPECT_EQ(rhi::residency_set_contains(target.residency_set, target.wavefront_heap.buffer), true);
    EXPECT_EQ(renderer::render_target_poll_async(&target), renderer::POLL_FREE);
    // Destroying twice is harmless.
    renderer::render_target_destroy(&target);
    renderer::render_target_destroy(&target);
    // Destroying also clears the record, so a stale size cannot be mistaken for a live target.
    EXPECT_EQ(target.width, 0u);
}

TEST_F(render_target, refuses_sizes_it_cannot_hold) {
    struct Case {
        uint32_t w, h;
        bool initialised;
    };
    // 8192x4096 is exactly RENDER_TARGET_MAX_PIXELS, so the limit itself is already refused.
    // 65536x65536 is 2^32 pixels, which wraps to 0 in 32 bits and would slip past a check on a
    // 32-bit product. The third case has a valid size and fails on the uninitialised renderer
    // alone.
    const Case cases[] = {{0, 4, true}, {4, 0, true}, {4, 4, false}, {8192, 4096, true}, {65536, 65536, true}};
    for (const Case& c : cases) {
        r.initialized = c.initialised;
        target.width = 99;  // must come back zeroed
        EXPECT_EQ(renderer::render_target_create(&r, c.w, c.h, rhi::Texture_Format::RGBA16_Float, &target),
                  renderer::Render_Error::Invalid_Parameter)
            << c.w << "x" << c.h;
        EXPECT_EQ(target.width, 0u);
        // A refused create must leave no heap behind in the record.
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
    // 256 is the answer of an idle target with nothing to book. A running sample gives 0, and a
    // sample booked by this very poll gives 256 + 1 = 257.
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    loop_test::Latch latch;
    // The queue must be held before the sample is submitted. Otherwise the GPU could finish first,
    // and the checks on a running sample would depend on timing.
    hold_queue(&latch);
    sample(settings(2));
    EXPECT_TRUE(target.in_flight);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 0u);
    // The next call finds the sample running and returns without encoding.
    // A call that waited for the running sample would wait for the held
    // queue, for ever: the call runs on a thread of its own, and the queue is
    // let go only when it has not come back after a minute.
    const uint64_t fence_value = target.fence_counter;
    // Encoding a sample would take a uniform slot and a new fence value, so these two copies show
    // afterwards whether the second call did any work.
    const uint32_t ring = target.ring_index;
    std::future<void> second = std::async(std::launch::async, [&] { sample(settings(2)); });
    const bool came_back = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opening the latch lets a blocked call finish. Without it the get() below would hang, and so
    // would the destructor of a future made by std::async, instead of the test failing with a
    // message.
    if (!came_back) latch.open = true;
    // Joins the other thread before the target is read again, since the lambda works on the same
    // fixture by reference.
    second.get();
    ASSERT_TRUE(came_back) << "the call waited for the running sample";
    EXPECT_EQ(target.fence_counter, fence_value);
    EXPECT_EQ(target.ring_index, ring);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 0u);
    EXPECT_EQ(target.sample_count, 0u);
    latch.open = true;
    // Waiting on the fence lets the GPU finish but books nothing; the poll that follows does the
    // booking.
    ASSERT_TRUE(rhi::fence_wait(&target.fence, target.wait_value, 10000));
    EXPECT_EQ(renderer::render_target_poll_async(&target), 257u);
    EXPECT_EQ(target.sample_count, 1u);
    EXPECT_TRUE(target.new_sample);
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    EXPECT_EQ(target.sample_count, 1u);
    // The next call books nothing new and submits sample 2.
    sample(settings(2));
    // Waiting for idle books the finished sample too, so the count reaches 2 without another poll.
    renderer::render_target_wait_idle(&target);
    EXPECT_EQ(target.sample_count, 2u);
    // The fourth float of the first pixel grows by one per accumulated sample. It is the GPU's own
    // count, checked here against sample_count on the CPU side.
    EXPECT_EQ(accumulation()[3], 2.0f);
}

TEST_F(render_target, a_reset_in_flight_discards_the_running_sample) {
    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 8, 8, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    accumulate(3, settings(2));
    EXPECT_EQ(accumulation()[3], 3.0f);
    loop_test::Latch latch;
    hold_queue(&latch);
    sample(settings(2));
    // The count drops to zero at once, but the fourth sample is still running and will write to
    // the old accumulation. reset_pending stays set until a poll sees that sample finish.
    renderer::render_target_reset_accumulation(&target);
    EXPECT_EQ(target.sample_count, 0u);
    EXPECT_TRUE(target.reset_pending);
    latch.open = true;
    ASSERT_TRUE(rhi::fence_wait(&target.fence, target.wait_value, 10000));
    // 256 and not 257: the sample has finished, but it belongs to the accumulation that was reset
    // and is not reported as new.
    EXPECT_EQ(renderer::render_target_poll_async(&target), 256u);
    EXPECT_EQ(target.sample_count, 0u);
    EXPECT_FALSE(target.reset_pending);
    // The next sample starts the accumulation afresh.
    sample(settings(2));
    renderer::render_target_wait_idle(&target);
    EXPECT_EQ(target.sample_count, 1u);
    // Had the old sums survived, this would read 5: three samples, the discarded one and the new
    // one.
    EXPECT_EQ(accumulation()[3], 1.0f);
}

TEST_F(render_target, the_uniform_ring_reuses_slot_zero_on_the_65th_upload) {
    ASSERT_EQ(renderer::render_target_create(&r, 4, 4, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const renderer::Render_Settings s = settings(1);
    std::vector<uint64_t> addresses;
    // Calls the upload directly and submits nothing, so the ring advances without any GPU work to
    // wait for.
    for (int i = 0; i < 65; ++i) addresses.push_back(renderer::_upload_frame_uniforms(r, scene, &target, nullptr, s));
    const uint64_t base = rhi::gpu_heap_range(target.uniforms_heap).address;
    // The last slot, 63, starts at 32256 and ends at 32768, the full size of the uniform heap.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(addresses[i], base + 512u * i);
    EXPECT_EQ(addresses[64], base);
    // The index names the next slot to fill: 65 uploads wrap once past 64 and leave it at 1.
    EXPECT_EQ(target.ring_index, 1u);
    Frame_Uniforms stored;
    // The GPU address is used directly as a host pointer, so this read depends on the uniform heap
    // having the same address on both sides.
    std::memcpy(&stored, reinterpret_cast<const void*>(uintptr_t(addresses[64])), sizeof stored);
    EXPECT_EQ(stored.accum_buffer_addr, target.accumulation.address);
    EXPECT_EQ(stored.out_texture_idx, target.texture.slot);
}

TEST_F(render_target, resolve_only_regrades_without_adding_a_sample) {
    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    renderer::Render_Settings s = settings(2);
    accumulate(3, s);
    const std::vector<float> before = read_back();
    // One stop brighter through the resolve alone (linear view, gamma 1,
    // extended range: every colour doubles).
    s.film.exposure_ev = 1.0f;
    rhi::_Cmd_Buffer cmd;
    ASSERT_EQ(rhi::cmd_buffer_begin(&side_pool, &cmd), 0u);
    // The resolve encodes into a compute pass that its caller opens and closes.
    rhi::cmd_begin_compute_pass(&cmd, "Resolve Film & Overlays");
    const gpu_scene::Camera cam = camera();
    renderer::render_resolve_only(&r, &cmd, scene, &target, &cam, s);
    rhi::cmd_end_compute_pass(&cmd);
    rhi::cmd_buffer_end(&cmd);
    // The wait must come before the pool reset, which may not recycle commands the GPU is still
    // running.
    rhi::queue_submit_and_wait(&queue, &cmd);
    rhi::cmd_pool_reset(&side_pool);
    EXPECT_EQ(target.sample_count, 3u);
    EXPECT_EQ(accumulation()[3], 3.0f);
    const std::vector<float> after = read_back();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i % 4 == 3) continue;
        // The tolerance is relative above 1 and absolute below it: a channel at 4 must become 8
        // within 0.008, one at 0.5 must become 1 within 0.002. Alpha is skipped because exposure
        // does not scale it.
        ASSERT_NEAR(after[i], 2.0f * before[i], 2e-3f * std::max(1.0f, before[i])) << i;
    }
}

TEST_F(render_target, broken_preconditions_stop_with_fixed_texts) {
    ASSERT_EQ(renderer::render_target_create(&r, 4, 4, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const renderer::Render_Settings s = settings(1);
    // Each call breaks one precondition and keeps its other objects valid, so the expected text
    // can be tied to that one. EXPECT_DEATH runs the statement in a child process, which leaves
    // the fixture's target usable for the next check.
    renderer::Renderer idle;
    EXPECT_DEATH(renderer::render_sample_async(&idle, &queue, &pool, scene, &target, nullptr, s),
                 "Renderer is not initialized");
    rhi::Queue no_queue;
    EXPECT_DEATH(renderer::render_sample_async(&r, &no_queue, &pool, scene, &target, nullptr, s), "Queue is invalid");
    rhi::_Cmd_Buffer no_cmd;
    EXPECT_DEATH(renderer::render_resolve_only(&r, &no_cmd, scene, &target, nullptr, s), "Cmd is invalid");
    renderer::Render_Target bare;
    EXPECT_DEATH(renderer::_upload_frame_uniforms(r, scene, &bare, nullptr, s), "Gpu_Heap is invalid");
}

// A real target of each output format, rendered the same way and read back:
// the float formats agree within half precision, and every format gives the
// same 8-bit image within a step of rounding. Formats that hold no RGBA image
// are refused rather than read as one.
TEST_F(render_target, read_back_of_every_output_format_gives_the_same_image) {
    make_scene();
    const uint32_t W = 12, H = 8;
    const renderer::Render_Settings s = settings(2);
    struct Image {
        std::vector<float> f32;
        std::vector<uint8_t> rgba8;
    };
    // Creates, renders and destroys within the fixture's one target record, so the formats must
    // run one after another. The checks inside are EXPECT because ASSERT returns void and cannot
    // be used in a lambda that returns an Image.
    auto render_as = [&](rhi::Texture_Format f) {
        Image img;
        EXPECT_EQ(renderer::render_target_create(&r, W, H, f, &target), renderer::Render_Error::None);
        accumulate(2, s);
        rhi::Heap_Bytes bytes = read_back_bytes();
        // The converters take size and format from the target, so they must run before it is
        // destroyed.
        renderer::Readback_Rgba_F32 f32 = renderer::convert_readback_to_rgba_f32(target, bytes.bytes, nullptr);
        renderer::Readback_Rgba8 b = renderer::convert_readback_to_rgba8(target, bytes.bytes, nullptr);
        EXPECT_TRUE(f32.ok && b.ok);
        img.f32.assign(f32.pixels.begin(), f32.pixels.end());
        img.rgba8.assign(b.pixels.begin(), b.pixels.end());
        renderer::render_target_destroy(&target);
        return img;
    };
    const Image half = render_as(rhi::Texture_Format::RGBA16_Float);
    ASSERT_EQ(half.rgba8.size(), size_t(W) * H * 4);
    int lit = 0;
    // Counts colour channels above 8, leaving out alpha. Without this guard, black images would
    // agree in every format and prove nothing.
    for (size_t i = 0; i < half.rgba8.size(); ++i) lit += i % 4 != 3 && half.rgba8[i] > 8;
    ASSERT_GT(lit, 20) << "something was lit";
    for (rhi::Texture_Format f : {rhi::Texture_Format::RGBA32_Float, rhi::Texture_Format::RGBA8_Unorm,
                                  rhi::Texture_Format::BGRA8_Unorm}) {
        SCOPED_TRACE(int(f));
        const Image img = render_as(f);
        ASSERT_EQ(img.rgba8.size(), half.rgba8.size());
        for (size_t i = 0; i < img.rgba8.size(); ++i)
            ASSERT_NEAR(int(img.rgba8[i]), int(half.rgba8[i]), 1) << "channel " << i;
        // The 8-bit formats are left out here because their steps of 1/255, about 0.004, are
        // coarser than this tolerance, which is 0.002 at a value of 1.
        if (f == rhi::Texture_Format::RGBA32_Float)
            for (size_t i = 0; i < img.f32.size(); ++i)
                ASSERT_NEAR(img.f32[i], half.f32[i], 1e-3f + 1e-3f * std::fabs(half.f32[i])) << "channel " << i;
    }
    // A one-channel target holds no RGBA image.
    renderer::Render_Target r8;
    r8.width = 2, r8.height = 2, r8.format = rhi::Texture_Format::R8_Unorm;
    const std::vector<uint8_t> bytes(64, 7);
    EXPECT_FALSE(renderer::convert_readback_to_rgba8(r8, bytes, nullptr).ok);
    EXPECT_FALSE(renderer::convert_readback_to_rgba_f32(r8, bytes, nullptr).ok);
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
    // From here the output slot and buffer addresses are redirected to the manual target, while
    // camera, settings and size stay those of the loop. An address left out would make the
    // hand-driven run use the loop's own buffer.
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
        // The match must be exact, with no tolerance. The loop stops at the first difference, as a
        // wrong image could otherwise print up to 32 * 24 * 4 = 3072 failures.
        EXPECT_EQ(looped[i], by_hand[i]) << i;
        if (looped[i] != by_hand[i]) break;
        if (i % 4 != 3) sum += looped[i];
    }
    // The mean is taken over 32 * 24 * 3 = 2304 colour channels, so two equally black images
    // cannot pass.
    EXPECT_GT(sum / (W * H * 3), 0.02);  // something was lit

    // No bounces: camera rays and the resolve only, a black image.
    renderer::render_target_reset_accumulation(&target);
    // The reset before this matters: without it the eight lit samples would remain in the sum, and
    // the count below would be 9 instead of 1.
    accumulate(1, settings(0));
    std::vector<float> none = read_back();
    for (size_t i = 0; i < none.size(); i += 4) ASSERT_EQ(none[i] + none[i + 1] + none[i + 2], 0.0f) << i;
    EXPECT_EQ(accumulation()[3], 1.0f);
}

}  // namespace
