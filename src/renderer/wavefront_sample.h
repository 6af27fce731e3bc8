#pragma once
// Recording one path-traced sample: the dispatch sequence of the wavefront
// kernels (renderer/shaders/wavefront.msl.h) and the film resolve
// (renderer/shaders/film.msl.h) inside an open compute pass.
//
//   initialize_rays                      one thread: the counters and the
//                                        first bounce's grid (width x height,
//                                        8 x 8 groups without bounces: then it
//                                        starts the paths' records itself)
//   per bounce i < max_bounces, each dispatch after a barrier:
//     hit_rays, shade, hit_shadow_rays   indirect, ray arguments, paired: each
//                                        group of 64 paths traced (in the
//                                        first bounce, its pixels listed in
//                                        the queue and their camera rays made
//                                        first), shaded, then its shadow rays
//                                        traced
//     prepare_shadow_indirect_args       one thread
//     prepare_indirect_args              one thread
//     swap the current and next queue and counter
//   barrier, resolve_accumulation        width x height, 8 x 8 groups
//
// Every dispatch pushes the sample's Bounce_Push_Constants. The kernels find
// everything else through the frame uniforms the constants point at.

#include <cstdint>

#include "renderer/shaders/gpu_types.h"
#include "rhi/rhi.h"

namespace renderer {

// The pipelines of one sample, each a kernel of the same name.
struct Wavefront_Pipelines {
    const rhi::Compute_Pipeline* initialize_rays = nullptr;
    const rhi::Compute_Pipeline* hit_rays = nullptr;
    const rhi::Compute_Pipeline* shade = nullptr;
    const rhi::Compute_Pipeline* prepare_shadow_indirect_args = nullptr;
    const rhi::Compute_Pipeline* hit_shadow_rays = nullptr;
    const rhi::Compute_Pipeline* prepare_indirect_args = nullptr;
    const rhi::Compute_Pipeline* resolve_accumulation = nullptr;
};

// The ranges of a target's wavefront heap the host itself reads: the two ray
// queues with their counters and the two indirect-argument blocks. (The ray,
// hit, shadow-ray and accumulation buffers and the shadow counter reach the
// kernels through the frame uniforms.)
struct Wavefront_Queues {
    rhi::Gpu_Range queue_a;
    rhi::Gpu_Range queue_b;
    rhi::Gpu_Range counter_a;
    rhi::Gpu_Range counter_b;
    rhi::Gpu_Range indirect_args;
    rhi::Gpu_Range shadow_indirect_args;
};

// Records one full sample into `cmd`, whose compute pass is open: the camera
// rays, `max_bounces` bounces and the resolve. `frame_uniforms_addr` is the
// GPU address of the sample's Frame_Uniforms, whose bounce budget is
// `max_bounces` (the kernels start the paths' records for the first bounce
// when there is one); `sample_index` 0 restarts the accumulation. Returns the
// push constants of the resolve (the queues as the last swap left them).
//
// With a `stop` fence the sample can be stopped early from the CPU (once the
// fence holds `stop_value`): the camera rays and bounces between their
// thread-group tiles, the resolve only before it begins. A stopped sample
// therefore leaves the accumulation and the output image either untouched or
// completely resolved, never half written; its bounces are partial, so only
// a sample whose result is discarded may be stopped.
Bounce_Push_Constants record_wavefront_sample(rhi::_Cmd_Buffer* cmd, const Wavefront_Pipelines& pipelines,
                                              const Wavefront_Queues& queues, uint64_t frame_uniforms_addr,
                                              uint32_t width, uint32_t height, uint32_t sample_index,
                                              uint32_t max_bounces, const rhi::Fence* stop = nullptr,
                                              uint64_t stop_value = 0);

// Records the film resolve alone over the existing accumulation (resolve
// flags 1: nothing is added; film settings change the picture).
void record_resolve_only(rhi::_Cmd_Buffer* cmd, const rhi::Compute_Pipeline& resolve, uint64_t frame_uniforms_addr,
                         uint32_t width, uint32_t height, uint32_t sample_index);

}  // namespace renderer
