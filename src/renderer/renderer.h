#pragma once
// The renderer host: the GPU program (kernel library, pipelines, material
// function table, specialised variants), render targets with the progressive
// sample loop, the settings diff, read-back conversions and picking.
//
// Threads: every call on a renderer is made by one thread at a time. A
// scene's renderer is made (`renderer_init_for_scene`) on the main thread, or
// on the thread that makes a live-link reload ready beside the frames, and a
// renderer swapped out is released (`renderer_deinit`) on a thread of its
// own. The main thread's renderer is used on the main thread alone, except by
// two calls that may run on the helper thread of a busy step (common/busy.h)
// while the interface thread draws the busy frames:
// - `renderer_deinit` (a scene switch releases the old program); it uses the
//   device only through the calls rhi/rhi.h lists as safe on any thread (it
//   cancels a specialised build's compile and joins its worker, then releases
//   libraries, pipelines and tables), and no other call on the same renderer
//   may run meanwhile;
// - `render_target_wait_device` (waiting for a running sample; only its
//   fence is waited on, and the target is booked afterwards on the main
//   thread). Compiles run off the main thread by themselves: in busy steps
// (the interface keeps drawing) and, for a specialised build, on a worker
// the renderer owns and joins. A scene's kernel library is the family of the
// switches its settings ask for (its first specialisation) and holds no
// material, so scenes share it through the shader cache. Another key's specialised build
// compiles on a worker thread; meanwhile pipelines that serve the key (the
// generic ones, or a specialisation whose switches include the key's) keep
// rendering, and when none does `renderer_serves` says samples must wait. A
// specialised library the shader cache already holds is loaded and activated
// by the call that asks for it. Where the builds of the key asked for stand
// is `Renderer::spec_state` (renderer/types.h); its transitions are one
// table in renderer.cpp.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "ir_scene/gpu/scene_rays.h"
#include "ir_scene/gpu/types.h"
#include "renderer/material_ir/scene_attributes.h"
#include "renderer/types.h"

namespace renderer {

// ---------------------------------------------------------------------------
// The GPU program.

// FNV-1a 64 of the bytes (material texts, key hashes).
using common::fnv1a64;

// The fixed grey diffuse material under `name` ("evaluate_material_%d").
std::string fallback_material_function(std::string_view name);
// The kernel's own `evaluate_material_0`, used when a specialised build has no
// per-material libraries to link.
std::string default_material_function();
// The defines that select a specialised build, formatted from the key.
std::string specialization_defines(const Kernel_Specialization_Key& key);

// Compiles the program (the generic kernel family, renderer/kernel_family.h,
// when `source` is empty) and
// creates the pipelines and the material function table of `function_names`
// ("evaluate_material_0" when empty). `allocator` backs the specialisation
// cache (the default resource when null).
Render_Error renderer_init(Renderer* renderer, rhi::Device* device, std::string_view source,
                           std::span<const std::string> function_names, std::pmr::memory_resource* allocator = nullptr);
// Releases everything and zeroes the record. Waits for a specialised build in
// progress.
void renderer_deinit(Renderer* renderer);

// Builds the renderer for a freshly adopted scene: the kernels of a switch
// family (renderer/kernel_family.h) and the scene's materials compiled in
// parallel into libraries of their own, linked through the material table. `scene` is not const: node groups are
// expanded and the pointiness attribute may be computed. When the scene has
// materials and `registry_out` is given, the attribute registry built from
// them (on `allocator`) is handed back there, whatever the result, and the
// caller owns it (`registry_out` must hold no entries: it is replaced);
// `*registry_made` tells whether one was made. With `settings` the library is
// compiled for the key those settings and this scene will ask for (generic
// without).
Render_Error renderer_init_for_scene(Renderer* renderer, rhi::Device* device, gpu_scene::Scene* scene,
                                     std::pmr::memory_resource* allocator = nullptr,
                                     material_ir::Scene_Attribute_Registry* registry_out = nullptr,
                                     bool* registry_made = nullptr, const Render_Settings* settings = nullptr);
// Recompiles the changed material functions (one library each) and relinks
// `shade` and the table. `material_index` -1: all. On a failed compile every
// material stays as it was.
// `recompiled`, when given, receives the number of functions compiled: a
// material whose function text is unchanged keeps its program.
Render_Error renderer_reload_materials(Renderer* renderer, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                       material_ir::Scene_Attribute_Registry* registry, int32_t material_index,
                                       uint32_t* recompiled = nullptr);
// Material functions compiled on a thread of their own while the frames go
// on, then put in between two samples (renderer_material_compile_finish).
struct Material_Compile;
// Starts compiling the functions of materials `which` as the scene holds
// them now. Null when none needs compiling (their programs are current) or no
// thread could be started: renderer_reload_materials then does it at once.
Material_Compile* renderer_material_compile_begin(Renderer* renderer, const gpu_scene::Scene& scene,
                                                  material_ir::Scene_Attribute_Registry* registry,
                                                  std::span<const int32_t> which);
bool renderer_material_compile_done(const Material_Compile* compile);
// Waits for the compile and reloads materials as renderer_reload_materials
// does (`material_index`, `recompiled` alike), taking each function the
// compile made for a material whose text is still the one compiled; any
// other is compiled here. Frees the compile.
Render_Error renderer_material_compile_finish(Renderer* renderer, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                              material_ir::Scene_Attribute_Registry* registry,
                                              Material_Compile* compile, int32_t material_index,
                                              uint32_t* recompiled = nullptr);
// Waits for the compile and frees it with what it made.
void renderer_material_compile_abandon(Material_Compile* compile);

// Whether material `material_index` renders as the device has it: its
// program was built from the function text its graph gives now. Uniform slots
// follow the graph's order and the text names the slots it reads, so the
// same text reads the same values; the slots of nodes that feed nothing (a
// node just added) are read by no program until an edit that changes the
// text, which writes the whole block.
bool renderer_material_current(const Renderer& renderer, const gpu_scene::Scene& scene,
                               const material_ir::Scene_Attribute_Registry* registry, int32_t material_index);

Kernel_Specialization_Key renderer_build_specialization_key(const Render_Settings& settings,
                                                            const Scene_GPU& scene_gpu);
// Makes the pipelines of the settings' key active: from the cache, or from a
// build that finished; a missing entry starts a build off the main thread and
// the generic (or the previous) pipelines stay active meanwhile. Silent on
// failure. With `compile_now` false a key that the active pipelines already
// serve starts no compile (one the shader cache holds is still taken): the
// caller asks again once the processors are free for it, e.g. after the
// first sample of a scene, which the compile would otherwise slow down.
void renderer_update_specialized_pipelines(Renderer* renderer, const Render_Settings& settings,
                                           Scene_GPU* scene_gpu, bool compile_now = true);
// Whether the active pipelines render what the generic ones would for the
// key; samples wait while they do not (a build for the key is on its way).
bool renderer_serves(const Renderer& renderer, const Kernel_Specialization_Key& key);
// True while a specialised build runs off the main thread.
bool renderer_specialization_pending(const Renderer& renderer);
// Cancels a specialised build still compiling, without waiting for it: its
// compiler ends meanwhile (for a scene about to be replaced, while the next
// one is read). The build is reaped by a later update or by deinit, and its
// key builds again when it is asked for.
void renderer_cancel_specialization(Renderer* renderer);
// Waits for a specialised build in progress and activates it when it still
// matches the key (tests and the final render use it).
void renderer_finish_specialization(Renderer* renderer, const Render_Settings& settings, Scene_GPU* scene_gpu);

// Waits until the queue has finished everything committed so far; warns once
// every 10 s of waiting and keeps waiting.
void renderer_queue_drain(rhi::Queue* queue);

// ---------------------------------------------------------------------------
// Render targets and the sample loop.

Render_Error render_target_create(const Renderer* renderer, uint32_t width, uint32_t height,
                                  rhi::Texture_Format format, Render_Target* target);
void render_target_destroy(Render_Target* target);
uint32_t render_target_poll_async(Render_Target* target);
// Waits for the sample in flight and books it.
void render_target_wait_idle(Render_Target* target);
// Waits until the device has finished the sample in flight, if any, and books
// nothing (render_target_wait_idle or the poll does, on the main thread). The
// one call on a target that may run off the main thread: the helper of a busy
// step waits for a running sample this way while the main thread draws busy
// frames, which leave the target alone.
void render_target_wait_device(const Render_Target* target);
// Restarts the accumulation (the running sample, if any, is not counted).
void render_target_reset_accumulation(Render_Target* target);
// Stops the sample in flight early when its result is discarded anyway (the
// accumulation was reset since it started): the work it has not begun is
// skipped, and it completes through the poll or the wait as usual, uncounted.
// Its output image stays whole (the previous one, or all of its own resolve).
// False, with nothing done, when no such sample is in flight.
bool render_target_stop_sample(Render_Target* target);

void render_sample_async(Renderer* renderer, rhi::Queue* queue, rhi::Cmd_Pool* pool, const Scene_GPU& scene_gpu,
                         Render_Target* target, const gpu_scene::Camera* camera, const Render_Settings& settings);
void render_resolve_only(Renderer* renderer, rhi::_Cmd_Buffer* cmd, const Scene_GPU& scene_gpu,
                         Render_Target* target, const gpu_scene::Camera* camera, const Render_Settings& settings);
// The frame uniforms `_upload_frame_uniforms` writes.
Frame_Uniforms frame_uniforms_for(const Renderer& renderer, const Scene_GPU& scene_gpu, const Render_Target& target,
                                  const gpu_scene::Camera* camera, const Render_Settings& settings);
float4x4 compute_camera_push_constants(const gpu_scene::Camera* camera, uint32_t width, uint32_t height);

// Records a copy of the output texture into the read-back heap (rows of
// R(16 x width) bytes). The caller submits and waits, then reads the heap.
void render_target_record_readback(rhi::_Cmd_Buffer* cmd, const Render_Target& target);

// ---------------------------------------------------------------------------
// Settings diff, read-back conversions, picking.

Settings_Change renderer_diff_settings(const Render_Settings& current, const Render_Settings& previous,
                                       const gpu_scene::Camera* current_camera,
                                       const gpu_scene::Camera* previous_camera);

struct Readback_Rgba8 {
    std::pmr::vector<uint8_t> pixels;
    bool ok = false;
};
struct Readback_Rgba_F32 {
    std::pmr::vector<float> pixels;
    bool ok = false;
};
Readback_Rgba8 convert_readback_to_rgba8(const Render_Target& target, std::span<const uint8_t> bytes,
                                         std::pmr::memory_resource* allocator);
Readback_Rgba_F32 convert_readback_to_rgba_f32(const Render_Target& target, std::span<const uint8_t> bytes,
                                               std::pmr::memory_resource* allocator);
float half_to_float(uint16_t h);

// The nearest object under the point (x, y) of a width x height view through
// `camera`, met through `rays` (the scene's built ray query; null, or one not
// yet built, walks every instance with the same rule).
Pick_Result pick_scene_object(const gpu_scene::Scene& scene, const gpu_scene::Camera* camera, uint32_t width,
                              uint32_t height, float x, float y, const gpu_scene::Scene_Rays* rays = nullptr);

// ---------------------------------------------------------------------------
// Scene edits the renderer host performs itself.

// Re-extracts the uniform block of one material (all when `material_index` is
// -1 or not below the material count), growing the heap when the scene has
// more materials than it holds.
void scene_gpu_update_material_uniforms(Renderer* renderer, Scene_GPU* scene_gpu, const gpu_scene::Scene& scene,
                                        int32_t material_index);

}  // namespace renderer
