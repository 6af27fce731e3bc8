// Render targets and the progressive sample loop: one sample in flight per
// target, booked by whichever call first sees its fence pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "common/assert.h"
#include "common/memory.h"
#include "ir_scene/gpu/framing.h"
#include "logging/logger.h"
#include "maths/maths.h"
#include "renderer/renderer.h"
#include "renderer/renderer_internal.h"
#include "renderer/wavefront_sample.h"
#include "rhi/command.h"
#include "rhi/fence.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/texture.h"

namespace renderer {

// Owns the GPU memory of a render target and runs its progressive samples one at a time.
// `render_sample_async` writes the frame uniforms, records and submits a sample, and notes the
// fence value that marks its end. Polling, waiting, destroying or asking for the next sample then
// books it through `_book_sample`, which counts it, or drops it when accumulation was reset or
// memory ran out meanwhile. `sample_count`, `in_flight`, `reset_pending` and `wait_value` carry
// this state between the calls. The camera and settings are turned into `Frame_Uniforms` here as
// well, with defaults for a settings block that is not set up.
static uint64_t _round256(uint64_t x) { return (x + 255) / 256 * 256; }

// A wait that never gives up, so nothing still in use is booked or freed. A
// slow sample is normal (a large film on few cores takes seconds, and the
// application reports its progress); only a wait that looks stuck is
// reported, once every STUCK_WAIT_MS.
static constexpr uint32_t WAIT_SLICE_MS = 1000;
// Must stay a multiple of `WAIT_SLICE_MS`: the waited time grows in whole slices and is tested by
// remainder, so the warning comes at 30 s, 60 s and so on.
static constexpr uint64_t STUCK_WAIT_MS = 30000;

static void _fence_wait_patiently(rhi::Fence* fence, uint64_t value, const char* what) {
    uint64_t waited_ms = 0;
    while (!rhi::fence_wait(fence, value, WAIT_SLICE_MS)) {
        waited_ms += WAIT_SLICE_MS;
        if (waited_ms % STUCK_WAIT_MS == 0)
            logging::warn(logging::Category::Renderer, "%s: still waiting for the GPU after %v s", what,
                          waited_ms / 1000);
    }
}

// Whether the last sample's command buffer was stopped for want of memory.
static bool _sample_ran_out(const Render_Target* t) {
    // A target without the shared flag counts as never having run out.
    return t->sample_memory && t->sample_memory->load(std::memory_order_acquire);
}

// A sample that ran out of memory is not counted, and what it left half
// written in the image is not added to.
static void _refuse_sample(Render_Target* t) {
    // This flag outlasts the sample: while it is set, `render_sample_async` returns before it
    // records anything.
    t->sample_out_of_memory = true;
    t->reset_pending = false;
    t->sample_count = 0;
    t->new_sample = false;
}

// Can be called at any time: it does nothing without a sample in flight or before the fence has
// reached `wait_value`. Clearing `in_flight` first means a sample is booked once, whichever call
// gets here first.
static void _book_sample(Render_Target* t) {
    if (!t->in_flight || rhi::fence_signaled_value(&t->fence) < t->wait_value) return;
    t->in_flight = false;
    // Running out of memory is tested ahead of the reset, because a refused sample must also block
    // the next one, which a plain reset would not do.
    if (_sample_ran_out(t)) {
        _refuse_sample(t);
    } else if (t->reset_pending) {
        // The sample was started before the reset, so it belongs to the old accumulation: the
        // count goes to 0 instead of up, and the next sample starts afresh.
        t->reset_pending = false;
        t->sample_count = 0;
        t->new_sample = false;
    } else {
        t->sample_count += 1;
        t->new_sample = true;
    }
}

// Builds everything in a local target and copies it out only on success, so after a failure the
// caller holds an empty `Render_Target`. The pixel count is tested in 64 bits, before the 32-bit
// product further down is formed. After the texture, each stage runs only while `err` is `None`,
// and one exit at the end cleans up.
Render_Error render_target_create(const Renderer* renderer, uint32_t width, uint32_t height,
                                  rhi::Texture_Format format, Render_Target* target) {
    *target = Render_Target();
    if (!renderer || !renderer->initialized || !renderer->device || width == 0 || height == 0 ||
        uint64_t(width) * height >= RENDER_TARGET_MAX_PIXELS)
        return Render_Error::Invalid_Parameter;
    rhi::Device* device = renderer->device;
    Render_Target t;
    t.width = width;
    t.height = height;
    t.format = format;

    rhi::Texture_Desc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    desc.usage = 19;  // shader read and write; the device keeps only the low three bits
    desc.memory = rhi::Heap_Kind::Gpu_Only;
    rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(device, desc);
    if (info.error != 0 || rhi::create_texture_heap(device, info.size, true, &t.texture_heap))
        return Render_Error::Texture_Allocation_Failed;
    // Failures up to here release by hand what exists so far; later ones go through
    // `render_target_destroy`.
    if (rhi::create_placed_texture(device, &t.texture_heap, 0, &desc, &t.texture) != 0) {
        rhi::destroy_texture_heap(&t.texture_heap);
        return Render_Error::Texture_Allocation_Failed;
    }

    Render_Error err = Render_Error::None;
    const uint32_t n = width * height;  // below 2^25: every size below fits 32 bits
    // Bytes per pixel for rays, hits, shadow rays, the two queues and the accumulation, in the
    // order of `big` below; the two lists must change together. Each size is rounded up so that
    // the next range starts on a multiple of 256: at 100 x 100 pixels a queue needs 40000 bytes
    // and takes 40192.
    const uint64_t sizes[6] = {_round256(128ull * n), _round256(32ull * n), _round256(64ull * n),
                               _round256(4ull * n),   _round256(4ull * n),  _round256(16ull * n)};
    uint64_t b0 = 0;
    for (uint64_t s : sizes) b0 += s;
    // The extra 1280 bytes are the five 256-byte ranges for counters and indirect arguments, which
    // follow the large ranges from offset `b0`.
    if (rhi::create_gpu_heap(device, b0 + 1280, rhi::Heap_Kind::Gpu_Only, &t.wavefront_heap)) {
        err = Render_Error::Buffer_Allocation_Failed;
    } else {
        rhi::Gpu_Range* big[6] = {&t.ray_buffer, &t.hit_buffer, &t.shadow_ray_buffer,
                                  &t.queue_a,    &t.queue_b,    &t.accumulation};
        uint64_t off = 0;
        for (int i = 0; i < 6; ++i) {
            *big[i] = rhi::gpu_heap_suballocate(t.wavefront_heap, off, sizes[i]);
            off += sizes[i];
        }
        rhi::Gpu_Range* small[5] = {&t.counter_a, &t.counter_b, &t.shadow_counter, &t.indirect_args,
                                    &t.shadow_indirect_args};
        for (int i = 0; i < 5; ++i) *small[i] = rhi::gpu_heap_suballocate(t.wavefront_heap, b0 + 256ull * i, 256);
    }
    if (err == Render_Error::None) {
        if (rhi::create_gpu_heap(device, FRAME_UNIFORM_RING_SLOTS * FRAME_UNIFORM_SLOT_BYTES, rhi::Heap_Kind::Upload,
                                 &t.uniforms_heap))
            err = Render_Error::Buffer_Allocation_Failed;
        else
            rhi::gpu_heap_set_label(&t.uniforms_heap, "RenderTarget_Frame_Uniforms_Heap");
    }
    // Each row is rounded up to 256 bytes on its own: 100 pixels at 16 bytes are 1600 bytes and
    // take 1792. Whoever reads the heap has to step by that row size.
    if (err == Render_Error::None &&
        rhi::create_gpu_heap(device, _round256(16ull * width) * height, rhi::Heap_Kind::Readback, &t.readback_heap))
        err = Render_Error::Buffer_Allocation_Failed;
    if (err == Render_Error::None) {
        if (rhi::create_residency_set(device, "RenderTarget_Residency_Set", &t.residency_set)) {
            err = Render_Error::Residency_Set_Failed;
        } else {
            // All four heaps are added before the single commit; a heap added to this target later
            // needs its own line here.
            rhi::residency_set_add_texture_heap(t.residency_set, t.texture_heap);
            rhi::residency_set_add_gpu_heap(t.residency_set, t.wavefront_heap);
            rhi::residency_set_add_gpu_heap(t.residency_set, t.uniforms_heap);
            rhi::residency_set_add_gpu_heap(t.residency_set, t.readback_heap);
            rhi::residency_set_commit(t.residency_set);
        }
    }
    if (err == Render_Error::None) {
        try {
            // Shared ownership, because the command buffer of a sample is handed the same flag to
            // report through.
            t.sample_memory = std::make_shared<std::atomic<bool>>(false);
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            err = Render_Error::Buffer_Allocation_Failed;
        }
    }
    if (err == Render_Error::None) {
        if (rhi::create_fence(device, &t.fence) || rhi::create_fence(device, &t.stop_fence)) {
            err = Render_Error::Command_Buffer_Failed;
        } else {
            rhi::fence_set_label(&t.fence, "RenderTarget_Async_Fence");
            rhi::fence_set_label(&t.stop_fence, "RenderTarget_Stop_Fence");
        }
    }
    if (err != Render_Error::None) {
        // `t` may be only partly built here. Its `in_flight` is still false, so nothing is waited
        // for, and the destroy calls also meet handles that were never created.
        render_target_destroy(&t);
        return err;
    }
    *target = t;
    return Render_Error::None;
}

// Waits for the running sample before it frees anything, since that sample still writes to these
// heaps. The target is left empty, with no sample in flight.
void render_target_destroy(Render_Target* target) {
    if (target->in_flight && target->fence.event) {
        _fence_wait_patiently(&target->fence, target->wait_value, "render_target_destroy");
        _book_sample(target);
    }
    rhi::destroy_fence(&target->fence);
    rhi::destroy_fence(&target->stop_fence);
    rhi::destroy_residency_set(&target->residency_set);
    rhi::destroy_texture(&target->texture);
    rhi::destroy_texture_heap(&target->texture_heap);
    rhi::destroy_gpu_heap(&target->readback_heap);
    rhi::destroy_gpu_heap(&target->uniforms_heap);
    rhi::destroy_gpu_heap(&target->wavefront_heap);
    *target = Render_Target();
}

// `POLL_FREE_NEW_SAMPLE` comes only from the call that books the sample. One booked by another
// call shows in `new_sample`, while this returns `POLL_FREE` because nothing is in flight any
// more.
uint32_t render_target_poll_async(Render_Target* target) {
    if (!target->in_flight) return POLL_FREE;
    if (rhi::fence_signaled_value(&target->fence) < target->wait_value) return POLL_RUNNING;
    _book_sample(target);
    return target->new_sample ? POLL_FREE_NEW_SAMPLE : POLL_FREE;
}

// Waits without booking, as the target is const: `in_flight` stays set, and a later poll, wait or
// sample does the counting. The fence is copied because the wait takes a non-const pointer.
void render_target_wait_device(const Render_Target* target) {
    if (!target->in_flight) return;
    rhi::Fence fence = target->fence;
    _fence_wait_patiently(&fence, target->wait_value, "render_target_wait_device");
}

void render_target_wait_idle(Render_Target* target) {
    if (!target->in_flight) return;
    _fence_wait_patiently(&target->fence, target->wait_value, "render_target_wait_idle");
    _book_sample(target);
}

// With nothing running, setting the count to 0 is enough. A running sample cannot be taken back,
// so `reset_pending` tells `_book_sample` to drop it when it ends.
void render_target_reset_accumulation(Render_Target* target) {
    target->sample_count = 0;
    target->new_sample = false;
    if (target->in_flight) target->reset_pending = true;
}

// Stops only a sample whose result a reset has already made worthless. True means that the stop
// has been requested, now or earlier, not that the sample has ended: `in_flight` stays set until
// its fence passes and it is booked.
bool render_target_stop_sample(Render_Target* target) {
    if (!target->in_flight || !target->reset_pending || !target->stop_fence.event) return false;
    // Each sample stops at its own wait value, so later samples are not hit.
    if (rhi::fence_signaled_value(&target->stop_fence) < target->wait_value)
        rhi::fence_signal(&target->stop_fence, target->wait_value);
    return true;
}

// Packs the camera into four columns: position, the point looked at, up with the field-of-view
// scale, then exposure and clip distances. Without a camera it stands at the origin and looks
// along -z.
float4x4 compute_camera_push_constants(const gpu_scene::Camera* camera, uint32_t width, uint32_t height) {
    maths::Vec3 pos = {0, 0, 0}, fwd = {0, 0, -1}, up = {0, 1, 0};
    float focus = 10.0f, fov_scale = 1.0f, exposure = 1.0f, near_d = 0.001f, far_d = 100000.0f;
    if (camera) {
        const auto& m = camera->transform.m;  // column-major: m[column][row]
        pos = maths::load3(m[3]);
        // The third column of the transform points backwards, hence the minus sign.
        fwd = maths::normalize_by_division(-maths::load3(m[2]));
        up = maths::normalize_by_division(maths::load3(m[1]));
        // Focus distances of 0.1 or less count as unset and become 10. A camera at (0, 0, 5)
        // facing -z then looks at (0, 0, -5).
        focus = camera->focus_distance > 0.1f ? camera->focus_distance : 10.0f;
        fov_scale = gpu_scene::camera_fov_scale(*camera, width, height);
        // Exposure is in stops, so 3 gives a factor of 8 and -1 gives 0.5; values next to zero
        // give exactly 1.
        exposure = std::fabs(camera->exposure) <= 1e-5f ? 1.0f : std::exp2(camera->exposure);
        // A near distance of zero or less takes the default 0.001, while a tiny positive one is
        // raised to 0.0001. The far distance is compared with the corrected near one, so far is
        // greater than near even when the camera's values are not.
        near_d = camera->near_clip > 0.0f ? std::max(camera->near_clip, 1e-4f) : 0.001f;
        far_d = camera->far_clip > near_d ? camera->far_clip : 100000.0f;
    }
    float4x4 out;
    const maths::Vec3 target = pos + fwd * focus;
    out[0] = float4(pos.x, pos.y, pos.z, 1.0f);
    out[1] = float4(target.x, target.y, target.z, 0.0f);
    out[2] = float4(up.x, up.y, up.z, fov_scale);
    out[3] = float4(exposure, near_d, far_d, 0.0f);
    return out;
}

// Gives 0 for a heap that was not created, which is how the uniforms mark a scene buffer as
// absent.
static uint64_t _heap_address(const rhi::Gpu_Heap& heap) { return heap.buffer ? rhi::gpu_heap_range(heap).address : 0; }

// Fills the whole block from the current state and changes nothing. Where settings are not set up,
// the defaults chosen here must match those in `_key_for`: the specialised kernels leave out code
// by that key, so a feature switched on only here would find its code missing.
Frame_Uniforms frame_uniforms_for(const Renderer& renderer, const Scene_GPU& scene, const Render_Target& target,
                                  const gpu_scene::Camera* camera, const Render_Settings& settings) {
    // A gamma near zero marks a settings block that was never filled in, as in a zeroed struct.
    const bool set_up = settings.film.gamma > 1e-4f;
    Frame_Uniforms fu = {};
    fu.mvp = compute_camera_push_constants(camera, target.width, target.height);
    float e = (camera ? camera->exposure : 0.0f) + settings.film.exposure_ev;
    const float exposure_factor = std::fabs(e) <= 1e-5f ? 1.0f : std::exp2(e);
    // Replaces the exposure computed from the camera alone by the one that adds the film's stops:
    // 1 on the camera and 2 on the film give 2^3 = 8.
    fu.mvp[3][0] = exposure_factor;
    fu.out_texture_idx = target.texture.slot;
    fu.tlas_idx = scene.tlas.structure ? scene.tlas.slot : 0;
    fu.callables_idx = renderer.material_table.table ? renderer.material_table.slot : 0xFFFFFFFFu;
    fu.ray_buffer_addr = target.ray_buffer.address;
    fu.hit_buffer_addr = target.hit_buffer.address;
    fu.indirect_args_addr = target.indirect_args.address;
    fu.accum_buffer_addr = target.accumulation.address;
    fu.shadow_ray_buffer_addr = target.shadow_ray_buffer.address;
    fu.shadow_counter_addr = target.shadow_counter.address;
    fu.shadow_indirect_args_addr = target.shadow_indirect_args.address;
    fu.lights_buffer_addr = _heap_address(scene.lights_heap);
    fu.infinite_lights_buffer_addr = _heap_address(scene.infinite_lights_heap);
    fu.instances_buffer_addr = _heap_address(scene.instances_heap);
    fu.meshes_buffer_addr = _heap_address(scene.meshes_heap);
    fu.textures_buffer_addr = _heap_address(scene.texture_table_heap);
    fu.material_uniforms_addr = _heap_address(scene.material_uniforms_heap);
    fu.light_tree_buffer_addr = _heap_address(scene.light_tree_heap);
    // Without a tree the leaf address must be 0 as well; the offset on its own would pass for an
    // address.
    fu.light_tree_leaf_addr = fu.light_tree_buffer_addr ? fu.light_tree_buffer_addr + scene.light_tree_leaf_offset : 0;
    fu.portals_buffer_addr = _heap_address(scene.portals_heap);

    const Integrator_Settings& in = settings.integrator;
    fu.integrator.max_bounces = in.max_bounces;
    fu.integrator.rr_min_bounces = in.rr_min_bounces;
    fu.integrator.light_count = scene.light_count;
    fu.integrator.infinite_light_count = scene.infinite_light_count;
    fu.integrator.light_tree_node_count = scene.light_tree_node_count;
    fu.integrator.portal_count = scene.portal_count;
    fu.integrator.clamp_radiance = in.clamp_radiance;
    fu.integrator.debug_mode = uint32_t(settings.overlays.debug_mode);
    uint32_t steps = std::min(in.transparent_shadow_steps, 16u);
    // In a block that is not set up, zero steps mean unset and become 4. In one that is set up,
    // zero is a choice and turns transparent shadows off through `shadow_flags`.
    if (!set_up && in.rr_min_bounces == 0 && in.transparent_shadow_steps == 0) steps = 4;
    fu.integrator.transparent_shadow_steps = steps;
    fu.integrator.shadow_flags = scene.has_transparency && steps != 0 ? 1 : 0;
    // The node count decides first, so no setting or default can switch on a tree the scene does
    // not have.
    if (scene.light_tree_node_count == 0)
        fu.integrator.use_light_tree = 0;
    else if (!set_up && in.rr_min_bounces == 0)
        fu.integrator.use_light_tree = 1;
    else
        fu.integrator.use_light_tree = in.use_light_tree ? 1 : 0;

    const Film_Settings& film = settings.film;
    fu.film.tonemap_mode = set_up ? film.tonemap_mode : Tonemap_Mode::Linear;
    // Despite its name, the field takes four flags: 1 ground grid, 2 HDR viewport or no film
    // settings, 4 fast post-processing, 8 y up. A grid in a y-up scene with neither of the others
    // gives 9.
    uint32_t bits = settings.overlays.show_ground_grid ? 1u : 0u;
    if (film.hdr_viewport || !set_up) bits |= 2u;
    if (scene.y_up) bits |= 8u;
    // In automatic mode the fast path holds only until the first sample is counted, and only when
    // more than one sample is asked for.
    if (film.postprocess_quality == Postprocess_Quality::Fast_Approximate ||
        (film.postprocess_quality == Postprocess_Quality::Auto_Interactive && target.sample_count == 0 &&
         in.samples_per_pixel > 1))
        bits |= 4u;
    fu.film.show_ground_grid = bits;
    fu.film.exposure_scale = exposure_factor;
    fu.film.gamma_inv = set_up ? 1.0f / film.gamma : 1.0f / 2.2f;
    fu.film.contrast = set_up ? film.contrast : 1.0f;
    fu.film.saturation = set_up ? film.saturation : 1.0f;
    fu.film.selected_instance_id = settings.overlays.selected_instance_id;
    fu.film.selected_submesh_id = settings.overlays.selected_submesh_id;
    // Fine lines a tenth of the distance looked at apart (a power of ten):
    // about what the camera looks at they are neither a blur nor out of view.
    const float distance = settings.overlays.grid_distance;
    // A distance that is zero, negative or not finite falls back to the scene's own grid power.
    const int32_t power = distance > 0.0f && std::isfinite(distance) ? gpu_scene::ground_grid_power(distance)
                                                                      : scene.grid_power;
    fu.film.grid_spacing = std::pow(10.0f, float(power));
    return fu;
}

// Writes the uniforms into the next slot of the upload ring and returns its GPU address. Each call
// takes a new slot, so a block the GPU is still reading is not overwritten until the ring comes
// round; nothing here waits for that. `Frame_Uniforms` must fit in `FRAME_UNIFORM_SLOT_BYTES`, or
// the copy would run into the next slot.
uint64_t _upload_frame_uniforms(const Renderer& renderer, const Scene_GPU& scene, Render_Target* target,
                                const gpu_scene::Camera* camera, const Render_Settings& settings) {
    LMK_ASSERT(target->uniforms_heap.buffer != nullptr, "Gpu_Heap is invalid");
    Frame_Uniforms fu = frame_uniforms_for(renderer, scene, *target, camera, settings);
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(target->uniforms_heap);
    const uint32_t k = target->ring_index;
    target->ring_index = (k + 1) % FRAME_UNIFORM_RING_SLOTS;
    std::memcpy(map.bytes + FRAME_UNIFORM_SLOT_BYTES * k, &fu, sizeof fu);
    return map.range.address + FRAME_UNIFORM_SLOT_BYTES * k;
}

// The list is positional and has to follow the field order of `Wavefront_Pipelines`. The pointers
// lead into the renderer, and a pipeline without state is passed as null.
static Wavefront_Pipelines _active_pipelines(const Renderer& r) {
    auto p = [&](uint32_t i) { return r.pipelines[i].state ? &r.pipelines[i] : nullptr; };
    return {p(PIPELINE_INITIALIZE_RAYS),
            p(PIPELINE_HIT_RAYS),
            p(PIPELINE_LINKED_SHADE),
            p(PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS),
            p(PIPELINE_HIT_SHADOW_RAYS),
            p(PIPELINE_PREPARE_INDIRECT_ARGS),
            p(PIPELINE_RESOLVE_ACCUMULATION)};
}

// Starts one sample if it can and otherwise returns without a word: when the last one still runs,
// memory ran out, the active kernels do not serve the settings or no command buffer is to be had.
// Callers learn the outcome from the target's state.
void render_sample_async(Renderer* renderer, rhi::Queue* queue, rhi::Cmd_Pool* pool, const Scene_GPU& scene,
                         Render_Target* target, const gpu_scene::Camera* camera, const Render_Settings& settings) {
    LMK_ASSERT(renderer && renderer->initialized, "Renderer is not initialized");
    LMK_ASSERT(queue && queue->queue, "Queue is invalid");
    if (target->in_flight) {
        if (rhi::fence_signaled_value(&target->fence) < target->wait_value) return;
        // Booked before anything is recorded, since the new sample is recorded with `sample_count`
        // and would otherwise repeat the index of the one just finished.
        _book_sample(target);
    }
    if (target->sample_out_of_memory) return;
    // No sample from kernels that would not render these settings.
    if (!renderer_serves(*renderer, renderer_build_specialization_key(settings, scene))) return;
    rhi::cmd_pool_reset(pool);
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(pool, &cmd) != 0) return;
    // The sample's verdict is its own buffer's, whatever else the queue runs.
    if (target->sample_memory) {
        // Cleared before the buffer is watched, so that an answer left by an earlier sample is not
        // read as this one's.
        target->sample_memory->store(false, std::memory_order_relaxed);
        rhi::cmd_buffer_watch_memory(&cmd, target->sample_memory);
    }
    rhi::cmd_begin_compute_pass(&cmd, "Wavefront Path Tracing Sample (Async)");
    // Every sample writes the image and the wavefront buffers whole (a path
    // a pixel): the first one has the queue take their memory first, in
    // large pages where the system has them, instead of one page fault at a
    // time inside its dispatches, which would cost it more than its own work.
    // The frames go on meanwhile.
    if (!target->memory_taken) {
        rhi::cmd_populate_heaps(&cmd, target->wavefront_heap, target->texture_heap);
        target->memory_taken = true;
    }
    // Uploaded only after the early returns, so a call that starts nothing uses up no slot of the
    // ring.
    const uint64_t addr = _upload_frame_uniforms(*renderer, scene, target, camera, settings);
    const Wavefront_Queues queues = {target->queue_a,   target->queue_b,       target->counter_a,
                                     target->counter_b, target->indirect_args, target->shadow_indirect_args};
    // Submitted below with the fence value fence_counter + 1, which is also
    // the value that stops it.
    record_wavefront_sample(&cmd, _active_pipelines(*renderer), queues, addr, target->width, target->height,
                            target->sample_count, settings.integrator.max_bounces,
                            target->fence.event ? &target->stop_fence : nullptr, target->fence_counter + 1);
    rhi::cmd_end_compute_pass(&cmd);
    rhi::cmd_buffer_end(&cmd);
    // The sample just recorded already uses the current count, so an earlier reset has no claim on
    // it; only one made while it runs may drop it.
    target->reset_pending = false;
    // Without a fence there is nothing to poll later: the sample is waited for and counted right
    // here, and `in_flight` stays false.
    if (!target->fence.event) {
        rhi::queue_submit_and_wait(queue, &cmd);
        if (_sample_ran_out(target)) {
            _refuse_sample(target);
            return;
        }
        target->sample_count += 1;
        target->new_sample = true;
        return;
    }
    rhi::queue_submit(queue, &cmd);
    // Raised only now, so that it matches the value recorded above: with the counter at 4, the
    // sample was recorded with stop value 5, and 5 is signalled and waited for. Raising it before
    // recording would pull the two apart.
    target->fence_counter += 1;
    rhi::queue_signal_fence(queue, &target->fence, target->fence_counter);
    target->wait_value = target->fence_counter;
    // From here on `_book_sample` owns the count, and the next call returns early until the fence
    // reaches `wait_value`.
    target->in_flight = true;
}

// Records only the resolve step into the caller's command buffer, for showing the existing
// accumulation again with another exposure or other film settings. It adds no sample and submits
// nothing, but it does take a slot of the uniform ring.
void render_resolve_only(Renderer* renderer, rhi::_Cmd_Buffer* cmd, const Scene_GPU& scene, Render_Target* target,
                         const gpu_scene::Camera* camera, const Render_Settings& settings) {
    LMK_ASSERT(renderer && renderer->initialized, "Renderer is not initialized");
    LMK_ASSERT(cmd && cmd->cmd, "Cmd is invalid");
    LMK_ASSERT(renderer->pipelines[PIPELINE_RESOLVE_ACCUMULATION].state != nullptr, "Pipeline is invalid");
    const uint64_t addr = _upload_frame_uniforms(*renderer, scene, target, camera, settings);
    record_resolve_only(cmd, renderer->pipelines[PIPELINE_RESOLVE_ACCUMULATION], addr, target->width, target->height,
                        target->sample_count);
}

// Only records the copy: the heap holds the image once the caller has submitted the buffer and the
// GPU has finished it.
void render_target_record_readback(rhi::_Cmd_Buffer* cmd, const Render_Target& target) {
    rhi::cmd_copy_texture_to_memory(cmd, target.texture, target.readback_heap);
}

}  // namespace renderer
