#include "renderer/wavefront_sample.h"

#include <utility>

#include "common/assert.h"
#include "rhi/command.h"

namespace renderer {

namespace {

// `hit_rays`, `shade` and `hit_shadow_rays` over the live paths, group by
// group: a group of 64 paths is shaded right after its rays were traced, and
// its shadow rays traced right after it was shaded, while its records are
// still in cache. Every group reads only what the same group of the kernel
// before wrote.
void _dispatch_trace_and_shade(rhi::_Cmd_Buffer* cmd, const Wavefront_Pipelines& p, const Bounce_Push_Constants& pc,
                               rhi::Gpu_Range args) {
    LMK_ASSERT(p.hit_rays != nullptr && p.shade != nullptr && p.hit_shadow_rays != nullptr, "Pipeline is invalid");
    rhi::cmd_barrier(cmd);
    rhi::cmd_push_constants(cmd, pc);
    rhi::cmd_dispatch_indirect_range_paired(cmd, *p.hit_rays, *p.shade, args, 0, p.hit_shadow_rays);
}

// The single-thread kernels run as one 8 x 8 group of which only thread
// (0, 0) acts.
void _dispatch_one(rhi::_Cmd_Buffer* cmd, const rhi::Compute_Pipeline* pipeline, const Bounce_Push_Constants& pc) {
    LMK_ASSERT(pipeline != nullptr, "Pipeline is invalid");
    rhi::cmd_barrier(cmd);
    rhi::cmd_set_compute_pipeline(cmd, *pipeline);
    rhi::cmd_dispatch_with_constants(cmd, pc, 1, 1, 1);
}

}  // namespace

Bounce_Push_Constants record_wavefront_sample(rhi::_Cmd_Buffer* cmd, const Wavefront_Pipelines& p,
                                              const Wavefront_Queues& q, uint64_t frame_uniforms_addr,
                                              uint32_t width, uint32_t height, uint32_t sample_index,
                                              uint32_t max_bounces, const rhi::Fence* stop, uint64_t stop_value) {
    const bool stoppable = stop && stop->event;
    LMK_ASSERT(p.initialize_rays != nullptr && p.resolve_accumulation != nullptr, "Pipeline is invalid");
    Bounce_Push_Constants pc = {};
    pc.frame_uniforms_addr = frame_uniforms_addr;
    pc.current_queue_addr = q.queue_a.address;
    pc.next_queue_addr = q.queue_b.address;
    pc.current_counter_addr = q.counter_a.address;
    pc.next_counter_addr = q.counter_b.address;
    pc.sample_index = sample_index;
    pc.bounce_index = 0;
    pc.resolve_flags = 0;

    if (stoppable) rhi::cmd_set_stop_fence(cmd, *stop, stop_value, true);
    // The first bounce makes the camera rays; without one, initialize_rays
    // starts every path's record itself.
    rhi::cmd_set_compute_pipeline(cmd, *p.initialize_rays);
    if (max_bounces > 0) rhi::cmd_dispatch_with_constants(cmd, pc, 1, 1, 1);
    else rhi::cmd_dispatch_with_constants(cmd, pc, width, height, 1);

    for (uint32_t bounce = 0; bounce < max_bounces; ++bounce) {
        pc.bounce_index = bounce;
        _dispatch_trace_and_shade(cmd, p, pc, q.indirect_args);
        _dispatch_one(cmd, p.prepare_shadow_indirect_args, pc);
        _dispatch_one(cmd, p.prepare_indirect_args, pc);
        std::swap(pc.current_queue_addr, pc.next_queue_addr);
        std::swap(pc.current_counter_addr, pc.next_counter_addr);
    }

    rhi::cmd_barrier(cmd);
    // Whole or not at all: the image is never left half resolved.
    if (stoppable) rhi::cmd_set_stop_fence(cmd, *stop, stop_value, false);
    rhi::cmd_set_compute_pipeline(cmd, *p.resolve_accumulation);
    rhi::cmd_dispatch_with_constants(cmd, pc, width, height, 1);
    if (stoppable) rhi::cmd_clear_stop_fence(cmd);
    return pc;
}

void record_resolve_only(rhi::_Cmd_Buffer* cmd, const rhi::Compute_Pipeline& resolve, uint64_t frame_uniforms_addr,
                         uint32_t width, uint32_t height, uint32_t sample_index) {
    Bounce_Push_Constants pc = {};
    pc.frame_uniforms_addr = frame_uniforms_addr;
    pc.sample_index = sample_index;
    pc.resolve_flags = 1;
    rhi::cmd_set_compute_pipeline(cmd, resolve);
    rhi::cmd_dispatch_with_constants(cmd, pc, width, height, 1);
}

}  // namespace renderer
