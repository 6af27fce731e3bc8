#pragma once
// The renderer host's records: render settings (with their field tables), the
// uploaded scene, render targets, the renderer with its pipelines and
// specialisation cache, and the results of the settings diff and picking.

#include <cstdint>
#include <memory_resource>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/field_table.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/sky.h"
#include "rhi/acceleration_structure.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"

namespace renderer {

#define LMK_RENDER_ERROR_MEMBERS(X) \
    X(None, 0)                      \
    X(Device_Not_Supported, 1)      \
    X(Shader_Compilation_Failed, 2) \
    X(Pipeline_Creation_Failed, 3)  \
    X(Buffer_Allocation_Failed, 4)  \
    X(Texture_Allocation_Failed, 5) \
    X(AS_Build_Failed, 6)           \
    X(Residency_Set_Failed, 7)      \
    X(Command_Buffer_Failed, 8)     \
    X(Invalid_Parameter, 9)         \
    X(Readback_Failed, 10)
LMK_ENUM(Render_Error, uint32_t, LMK_RENDER_ERROR_MEMBERS, "Unknown")

}  // namespace renderer

// ---------------------------------------------------------------------------
// Render settings. Every leaf carries a `ui` tag (read by the property
// inspector) and a `render` tag: the actions a change of the field asks for
// (resolve_only, reset_accum, specialize; keep_accum asks for nothing more).

#define LMK_INTEGRATOR_SETTINGS_FIELDS(X)                                                                      \
    X(uint32_t, samples_per_pixel,                                                                             \
      "ui:\"section=Sampling,label=Target Samples,min=1,max=65536,soft_max=4096,scale=log\" "                  \
      "render:\"keep_accum\"")                                                                                 \
    X(bool, use_light_tree, "ui:\"label=Light Tree BVH\" render:\"reset_accum,specialize\"")                   \
    X(uint32_t, max_bounces,                                                                                   \
      "ui:\"section=Light Paths,label=Max Bounces,min=1,max=64,soft_max=16\" render:\"reset_accum\"")          \
    X(uint32_t, rr_min_bounces, "ui:\"label=RR Start Bounce,min=0,max=64,soft_max=12\" render:\"reset_accum\"") \
    X(uint32_t, transparent_shadow_steps,                                                                      \
      "ui:\"label=Transparent Shadow Steps,min=0,max=16\" render:\"reset_accum,specialize\"")                  \
    X(float, clamp_radiance,                                                                                   \
      "ui:\"section=Clamping,label=Clamp Indirect,min=0.0,max=1000.0,soft_max=20.0,step=0.5\" "                \
      "render:\"reset_accum,specialize\"")
LMK_RECORD_IN(renderer, Integrator_Settings, LMK_INTEGRATOR_SETTINGS_FIELDS)

#define LMK_TONEMAP_MODE_MEMBERS(X) X(Linear) X(ACES) X(AgX) X(Filmic)
LMK_ENUM_TABLE(::Tonemap_Mode, LMK_TONEMAP_MODE_MEMBERS)
#define LMK_POSTPROCESS_QUALITY_MEMBERS(X) X(Auto_Interactive) X(Fast_Approximate) X(High_Quality)
LMK_ENUM_TABLE(::Postprocess_Quality, LMK_POSTPROCESS_QUALITY_MEMBERS)
#define LMK_DEBUG_VIEW_MODE_MEMBERS(X)                                                                         \
    X(Shaded) X(World_Normal) X(Geometry_Normal) X(Linear_Depth) X(Base_Color) X(Roughness) X(Position)        \
        X(Barycentrics) X(Lobe_Weight)
LMK_ENUM_TABLE(::Debug_View_Mode, LMK_DEBUG_VIEW_MODE_MEMBERS)

#define LMK_FILM_SETTINGS_FIELDS(X)                                                                            \
    X(Tonemap_Mode, tonemap_mode,                                                                              \
      "ui:\"section=Color Management,label=View Transform,widget=dropdown\" render:\"resolve_only\"")          \
    X(Postprocess_Quality, postprocess_quality,                                                                \
      "ui:\"label=Postprocess Quality,widget=dropdown\" render:\"resolve_only\"")                              \
    X(bool, hdr_viewport, "ui:\"label=HDR Viewport (EDR)\" render:\"resolve_only\"")                           \
    X(float, exposure_ev, "ui:\"label=Exposure,min=-10.0,max=10.0,step=0.1,unit=EV\" render:\"resolve_only\"") \
    X(float, gamma, "ui:\"label=Gamma,min=0.5,max=3.0,step=0.05\" render:\"resolve_only\"")                    \
    X(float, contrast, "ui:\"label=Contrast,min=0.5,max=2.0,step=0.02\" render:\"resolve_only\"")              \
    X(float, saturation, "ui:\"label=Saturation,min=0.0,max=2.0,step=0.02\" render:\"resolve_only\"")
LMK_RECORD_IN(renderer, Film_Settings, LMK_FILM_SETTINGS_FIELDS)

// `grid_distance` is the distance the camera looks at, which the ground grid's
// spacing follows as the view zooms and flies (0: the scene's size decides).
#define LMK_VIEWPORT_OVERLAY_SETTINGS_FIELDS(X)                                                                \
    X(Debug_View_Mode, debug_mode,                                                                             \
      "ui:\"section=Diagnostics,label=Render Pass,widget=dropdown\" render:\"reset_accum,specialize\"")        \
    X(bool, show_ground_grid, "ui:\"label=Ground Grid\" render:\"resolve_only\"")                              \
    X(uint32_t, selected_instance_id, "ui:\"hidden\" render:\"resolve_only\"")                                 \
    X(uint32_t, selected_submesh_id, "ui:\"hidden\" render:\"resolve_only\"")                                 \
    X(float, grid_distance, "ui:\"hidden\" render:\"resolve_only\"")
LMK_RECORD_IN(renderer, Viewport_Overlay_Settings, LMK_VIEWPORT_OVERLAY_SETTINGS_FIELDS)

#define LMK_RENDER_SETTINGS_FIELDS(X)          \
    X(Integrator_Settings, integrator, "")     \
    X(Film_Settings, film, "")                 \
    X(Viewport_Overlay_Settings, overlays, "")
LMK_RECORD_IN(renderer, Render_Settings, LMK_RENDER_SETTINGS_FIELDS)

namespace renderer {

// What a settings or camera change asks for (bits).
using Settings_Change = uint8_t;
inline constexpr Settings_Change SETTINGS_CHANGED = 1;
inline constexpr Settings_Change SETTINGS_RESOLVE_ONLY = 2;
inline constexpr Settings_Change SETTINGS_RESET_ACCUM = 4;
inline constexpr Settings_Change SETTINGS_SPECIALIZE = 8;

struct Pick_Result {
    bool hit = false;
    int64_t instance_index = -1;
    int64_t mesh_index = -1;
    int64_t submesh_index = -1;
    int64_t material_index = -1;
    float distance = 0.0f;
    float position[3] = {0, 0, 0};
};

// ---------------------------------------------------------------------------
// The uploaded scene. A zero-filled record means nothing is uploaded.

struct Scene_GPU {
    rhi::Queue queue;
    rhi::TLAS tlas;
    std::pmr::vector<rhi::BLAS> blas_list;
    rhi::Gpu_Heap geometry_heap;
    rhi::Gpu_Heap lights_heap;
    rhi::Gpu_Heap light_tree_heap;
    uint64_t light_tree_leaf_offset = 0;
    rhi::Gpu_Heap infinite_lights_heap;
    rhi::Gpu_Heap portals_heap;
    rhi::Gpu_Heap env_cdf_heap;
    rhi::Gpu_Heap instances_heap;
    rhi::Gpu_Heap instance_bindings_heap;  // per-submesh materials of instances bound part by part
    rhi::Gpu_Heap meshes_heap;
    rhi::Gpu_Heap material_uniforms_heap;
    uint32_t material_capacity = 0;
    rhi::Texture_Heap texture_heap;
    std::vector<rhi::Texture_Heap> extra_texture_heaps;
    // Heaps of another scene whose images this one shows from the same pixels
    // (Texture_Lender): shared records, the memory kept while either scene is.
    std::vector<rhi::Texture_Heap> shared_texture_heaps;
    rhi::Gpu_Heap texture_table_heap;
    std::pmr::vector<rhi::_Texture> textures;
    rhi::Residency_Set residency_set;
    uint32_t mesh_count = 0;
    uint32_t instance_count = 0;
    uint32_t light_count = 0;
    uint32_t light_tree_node_count = 0;
    uint32_t infinite_light_count = 0;
    uint32_t portal_count = 0;
    bool has_transparency = false;
    bool y_up = false;  // the scene's ground is y = 0 (else z = 0)
    int32_t grid_power = 0;  // the ground grid's fine lines are 10^grid_power apart (ground_grid_power)
    Procedural_Sky_Params baked_sky_params;
    uint32_t baked_sky_texture = 0;
    bool has_baked_sky = false;
    // Textures the upload refused, each source named once in the log, and the
    // first of them with why ("name (reason)"), for the window to say so.
    uint32_t textures_refused = 0;
    std::string first_refused_texture;
    // Textures the upload used although their decode lost part of the image
    // (each source counted once), and the first with what it lost.
    uint32_t textures_incomplete = 0;
    std::string first_incomplete_texture;
};

// Bytes of one material uniform block in the uploaded scene: the stride the
// kernels use (`sizeof(Material_Uniforms)` of the record text they embed).
inline constexpr uint64_t MATERIAL_UNIFORMS_BLOCK_BYTES = 2688;
static_assert(MATERIAL_UNIFORMS_BLOCK_BYTES == sizeof(Material_Uniforms),
              "the host's material block stride must match the kernels' Material_Uniforms");

// ---------------------------------------------------------------------------
// Render targets.

inline constexpr uint32_t FRAME_UNIFORM_RING_SLOTS = 64;
inline constexpr uint64_t FRAME_UNIFORM_SLOT_BYTES = 512;
// Pixels a target may not reach: the 32-bit range sizes would wrap.
inline constexpr uint64_t RENDER_TARGET_MAX_PIXELS = 33554432;

// Poll results.
inline constexpr uint32_t POLL_RUNNING = 0;
inline constexpr uint32_t POLL_FREE = 256;
inline constexpr uint32_t POLL_FREE_NEW_SAMPLE = 257;

struct Render_Target {
    uint32_t width = 0;
    uint32_t height = 0;
    rhi::Texture_Format format = rhi::Texture_Format::Undefined;
    rhi::Texture_Heap texture_heap;
    rhi::_Texture texture;
    rhi::Gpu_Heap wavefront_heap;
    rhi::Gpu_Range ray_buffer;
    rhi::Gpu_Range hit_buffer;
    rhi::Gpu_Range shadow_ray_buffer;
    rhi::Gpu_Range queue_a;
    rhi::Gpu_Range queue_b;
    rhi::Gpu_Range counter_a;
    rhi::Gpu_Range counter_b;
    rhi::Gpu_Range shadow_counter;
    rhi::Gpu_Range indirect_args;
    rhi::Gpu_Range shadow_indirect_args;
    rhi::Gpu_Range accumulation;
    rhi::Gpu_Heap uniforms_heap;
    uint32_t ring_index = 0;
    rhi::Gpu_Heap readback_heap;
    rhi::Residency_Set residency_set;
    rhi::Fence fence;
    uint64_t fence_counter = 0;
    uint64_t wait_value = 0;
    // Signalled from the CPU to stop the sample whose wait value it reaches
    // (render_target_stop_sample).
    rhi::Fence stop_fence;
    bool in_flight = false;
    bool reset_pending = false;
    uint32_t sample_count = 0;
    bool new_sample = false;
    // The image's and the wavefront buffers' memory was taken ahead of a
    // sample's dispatches (the first sample asks the queue for it).
    bool memory_taken = false;
    // Set when the last sample's own command buffer was stopped for want of
    // memory (made with the target).
    rhi::Memory_Watch sample_memory;
    // A sample ran out of memory on the device: it was not counted, and the
    // image starts again. Until the owner clears it no sample is taken.
    bool sample_out_of_memory = false;
};

// ---------------------------------------------------------------------------
// The renderer.

struct Material_Cache_Entry {
    uint64_t source_hash = 0;  // FNV-1a 64 of the function text; 0: never compiled
    rhi::Shader_Library library;
};

struct Kernel_Specialization_Key {
    uint8_t debug_mode = 0;
    bool use_light_tree = false;
    bool use_radiance_clamp = false;
    bool has_infinite_lights = false;
    bool has_portals = false;
    bool has_transparency = false;
    bool operator==(const Kernel_Specialization_Key&) const = default;
};
static_assert(sizeof(Kernel_Specialization_Key) == 6);

struct Kernel_Specialization_Key_Hash {
    size_t operator()(const Kernel_Specialization_Key& k) const;
};

struct Specialized_Pipeline_Entry {
    Kernel_Specialization_Key key;
    uint64_t material_version = 0;
    rhi::Shader_Library library;
    rhi::Compute_Pipeline base_shade;
    rhi::Compute_Pipeline linked_shade;
    rhi::Callable_Table table;
};

struct Specialization_Build;  // a specialised compile running off the main thread

using Specialization_Cache =
    std::pmr::unordered_map<Kernel_Specialization_Key, Specialized_Pipeline_Entry, Kernel_Specialization_Key_Hash>;

// Pipeline slots of the renderer, in order.
enum Renderer_Pipeline : uint32_t {
    PIPELINE_INITIALIZE_RAYS = 0,
    PIPELINE_HIT_RAYS = 1,
    PIPELINE_BASE_SHADE = 2,
    PIPELINE_LINKED_SHADE = 3,
    PIPELINE_HIT_SHADOW_RAYS = 4,
    PIPELINE_PREPARE_INDIRECT_ARGS = 5,
    PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS = 6,
    PIPELINE_RESOLVE_ACCUMULATION = 7,
    PIPELINE_COUNT = 8,
};

// Where the specialised builds of one key stand. The key is the last one
// asked for: asking for another while no build runs starts it at Idle.
#define LMK_SPECIALIZATION_STATE_MEMBERS(X)                                                            \
    X(Idle, 0)             /* nothing under way: a build, when needed, compiles the key's own text */ \
    X(Put_Off, 1)          /* the key is served meanwhile and the shader cache had nothing for it */  \
    X(Building, 2)         /* its own text compiles off the main thread */                            \
    X(Own_Failed, 3)       /* its own text did not compile: a build compiles the generic text */      \
    X(Building_Generic, 4) /* the generic text compiles in its place */                               \
    X(Generic_Failed, 5)   /* neither compiled: nothing more is tried until the materials change */
LMK_ENUM(Specialization_State, uint8_t, LMK_SPECIALIZATION_STATE_MEMBERS, nullptr)

struct Renderer {
    rhi::Device* device = nullptr;
    rhi::Shader_Library kernel_library;
    uint64_t material_version = 0;
    std::vector<Material_Cache_Entry> material_cache;
    rhi::Compute_Pipeline pipelines[PIPELINE_COUNT];
    rhi::Callable_Table material_table;
    rhi::Compute_Pipeline saved_base_shade;
    rhi::Compute_Pipeline saved_linked_shade;
    rhi::Callable_Table saved_material_table;
    Specialization_Cache* specialization_cache = nullptr;
    // The switches the kernel library itself was compiled with: a library
    // compiled for the scene's own switches is its first specialisation. A
    // generic library (`library_specialized` false) serves every key.
    Kernel_Specialization_Key library_key;
    bool library_specialized = false;
    // The active `shade` is a specialised one (a cache entry's, or the
    // library's own), compiled for `active_key`.
    Kernel_Specialization_Key active_key;
    bool specialized_active = false;
    // The active `shade` and table are a cache entry's (else the library's).
    bool entry_active = false;
    bool initialized = false;
    // The specialised build in progress (off the main thread), or none.
    Specialization_Build* pending_specialization = nullptr;
    // Where the builds of `spec_key` stand (the transition table is in
    // renderer.cpp), since the material version `spec_version`.
    Specialization_State spec_state = Specialization_State::Idle;
    Kernel_Specialization_Key spec_key;
    uint64_t spec_version = 0;
};

}  // namespace renderer
