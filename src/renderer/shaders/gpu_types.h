// AUTO-GENERATED GPU SHADER TYPES (DO NOT EDIT MANUALLY)
// Generator: none on the CPU device. This text is the single definition of the
// records shared by the host, the wavefront kernels and every generated
// material function: the host compiles it as C++ and the kernel source embeds
// it verbatim, so a record changes on both sides at once. Change it only
// together with tests/renderer/gpu_types_test.cpp, which pins every size and
// offset.
//
// Every record is 16-byte aligned; "_addr" fields are device addresses of
// buffers (0 = absent), "_idx" fields of Frame_Uniforms are slots of the
// bindless resource heap, 0xFFFFFFFF means "none" for callables_idx and for
// the material_index of Instance_GPU and SubMesh_GPU. Padding is written 0,
// except Ray._pad and Hit._pad, which carry data between samples.

#ifndef LUMAREK_RENDERER_GPU_TYPES_H
#define LUMAREK_RENDERER_GPU_TYPES_H

#if defined(__METAL_VERSION__)
#include <metal_stdlib>
using namespace metal;
#else
#include <stdint.h>
#if !defined(LMK_PRELUDE)
// Host code: take the shading dialect's vector and matrix types (the same
// sizes and alignments the kernels see) without the prelude's keyword macros.
#include "rhi/prelude/matrix.h"
// ...and the bindless heap handle that material functions receive.
#include "rhi/prelude/resources.h"
typedef unsigned int uint;
using metal::float2;
using metal::float4;
using metal::float4x4;
using metal::packed_float2;
using metal::packed_float3;
using metal::packed_float4;
using metal::packed_uint3;
using metal::uint2;
#endif
#endif

// ---------------------------------------------------------------------------
// Enumerations.

enum class LightType : uint32_t {
    Sphere_Point = 0,
    Rect_Area = 1,
    Ellipse_Area = 2,
    Cylinder_Area = 3,
    Spot = 4,
};

enum class InfiniteLightType : uint32_t {
    Solid_Ambient = 0,
    Environment_Map = 1,
    Distant_Sun = 2,
    Procedural_Sky = 3,
    Shader_Node_Sky = 4,
};

enum class Tonemap_Mode : uint32_t {
    Linear = 0,
    ACES = 1,
    AgX = 2,
    Filmic = 3,
};

enum class Postprocess_Quality : uint32_t {
    Auto_Interactive = 0,
    Fast_Approximate = 1,
    High_Quality = 2,
};

enum class Debug_View_Mode : uint32_t {
    Shaded = 0,
    World_Normal = 1,
    Geometry_Normal = 2,
    Linear_Depth = 3,
    Base_Color = 4,
    Roughness = 5,
    Position = 6,
    Barycentrics = 7,
    Lobe_Weight = 8,
};

enum class Attribute_Stream_Format : uint16_t {
    Float32 = 0,
    Float32_2 = 1,
    Float32_3 = 2,
    Float32_4 = 3,
};

enum class Lobe_Type : uint8_t {
    Diffuse_EON = 0,
    Microfacet_Reflection = 1,
    Microfacet_Transmission = 2,
    Conductor_F82 = 3,
    Coat = 4,
    Fuzz_LTC = 5,
    Thin_Film = 6,
};

#define LMK_GPU_RECORD_CHECK(T, bytes)                                \
    static_assert(sizeof(T) == (bytes), "Size mismatch for " #T);     \
    static_assert(alignof(T) == 16, "Alignment mismatch for " #T)

// ---------------------------------------------------------------------------
// Lights.

// One finite light; the lights buffer is indexed by light index. The named
// fields end at byte 124; alignment rounds the record up to 128.
struct alignas(16) Light {
    LightType type;
    uint _pad0[3];
    float4x4 transform;    // light-to-world: column 3 position, 0/1 right/up (cylinder axis: 0), 2 spot direction
    packed_float3 color;   // linear RGB
    float intensity;       // emitted scale intensity * 2^exposure when intensity > 0, else none
    float exposure;        // stops
    float size_a;          // rect width, sphere radius (<= 0: point), disk diameter (right), cylinder radius
    float size_b;          // rect height, disk diameter (up; 0: size_a), cylinder length, spot total beam angle
    int texture_index;     // scene texture of an emission texture, -1 for none
    float spread;          // area beam spread angle (default pi); spot penumbra blend
    uint _pad1[2];
};
LMK_GPU_RECORD_CHECK(Light, 128);

// An infinite light with this flag lights surfaces and shows in what they
// mirror or pass on, but not to camera rays: the background behind a scene
// stays as it was.
#define INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA 0x80u

// One light at infinity (environment, sun, ambient, sky).
struct alignas(16) Infinite_Light {
    InfiniteLightType type;
    int texture_index;          // environment image, -1 if untextured
    uint width;                 // environment map and CDF size, 0 if untextured
    uint height;
    float4x4 transform;         // light-to-world; sun direction in column 2; sky parameters in unused elements
    float4x4 world_to_light;    // world-to-light rotation
    packed_float3 color;        // RGB multiplier or tint
    float intensity;
    float exposure;             // stops
    float angular_diameter;     // full sun-disk diameter
    float total_weight;         // integral of the 2D CDF: normaliser of the solid-angle density
    uint flags;                 // bit 0 pole axis Z, bit 1 CDF present, bits 2-5 sky model, bit 6 coupled
                                // to the sky's sun, bit 7 unseen by camera rays
    uint64_t cdf_buffer_addr;   // marginal (height + 1) then conditionals (height x (width + 1)) floats
    uint _pad0[2];
};
LMK_GPU_RECORD_CHECK(Infinite_Light, 192);

// A rectangular window through which an environment is sampled.
struct alignas(16) Light_Portal {
    packed_float3 center;
    float width;
    packed_float3 right;   // unit +X of the portal
    float height;
    packed_float3 up;      // unit +Y
    float _pad0;
    packed_float3 normal;  // unit, into the interior (+Z)
    float _pad1;
};
LMK_GPU_RECORD_CHECK(Light_Portal, 64);

// ---------------------------------------------------------------------------
// Materials.

// The unlinked input values of one material, in material-index order.
struct alignas(16) Material_Uniforms {
    float scalars[128];
    packed_float4 vectors[128];  // unused lanes 0
    int ints[32];                // integer, boolean and enumeration inputs
};
LMK_GPU_RECORD_CHECK(Material_Uniforms, 2688);

// ---------------------------------------------------------------------------
// Path state.

// One path per pixel, indexed by width * y + x.
struct alignas(16) Ray {
    float4 origin;          // xyz origin; w 1.0 when the spawning surface had a transmission lobe
    float4 direction;       // xyz unit direction; w 1e20 camera ray, 1.0 bounce ray
    float4 throughput;      // per wavelength
    float4 radiance;        // per wavelength (debug views: linear RGB in xyz)
    float4 wavelengths;     // nanometres
    float4 wavelength_pdf;
    uint2 pixel_id;
    float min_distance;
    float max_distance;
    uint bounce_left;       // 0: path ended
    uint rng_state;
    uint2 _pad;             // x: last BSDF pdf as float bits; y: primary-hit id (instance + 1 | submesh << 20)
};
LMK_GPU_RECORD_CHECK(Ray, 128);

// Closest hit of the ray with the same index.
struct alignas(16) Hit {
    float t;
    uint primitive_id;   // triangle within the geometry
    uint instance_id;    // top-level instance = instance buffer index
    uint type;           // 1 triangle hit, 0 miss
    float2 barycentrics; // (u, v)
    uint geometry_id;    // submesh index
    uint _pad;           // float bits of the primary-hit distance (1e20 on a miss)
};
LMK_GPU_RECORD_CHECK(Hit, 32);

// A deferred occlusion query.
struct alignas(16) Shadow_Ray {
    float4 origin;        // w: minimum distance
    float4 direction;     // w: maximum distance
    float4 contribution;  // added to the owning ray when unoccluded
    uint ray_idx;
    uint flags;
    uint _pad[2];
};
LMK_GPU_RECORD_CHECK(Shadow_Ray, 64);

// ---------------------------------------------------------------------------
// Geometry.

// A run of a mesh's index buffer with one material; one geometry of the mesh's
// bottom-level structure.
struct alignas(16) SubMesh_GPU {
    uint indices_start;   // first index (not triangle)
    uint indices_count;   // multiple of 3
    uint material_index;  // 0xFFFFFFFF: none
    uint _pad;
};
LMK_GPU_RECORD_CHECK(SubMesh_GPU, 16);

// One per-vertex attribute of a mesh.
struct alignas(16) Attribute_Stream_GPU {
    uint64_t data_addr;              // 0: absent on this mesh
    uint attribute_id;
    Attribute_Stream_Format format;  // 1 to 4 floats per vertex
    uint16_t stride;                 // bytes per vertex
};
LMK_GPU_RECORD_CHECK(Attribute_Stream_GPU, 16);

// One mesh, indexed by mesh index.
struct alignas(16) Mesh_GPU {
    uint64_t positions_addr;          // packed_float3 per vertex
    uint64_t normals_addr;            // packed_float3 per vertex, 0 if none
    uint64_t indices_addr;            // uint, three per triangle
    uint64_t uvs_addr;                // packed_float2 per vertex, 0 if none
    uint64_t tangents_addr;           // float4 per vertex, 0 if none
    uint64_t submeshes_addr;          // SubMesh_GPU array
    uint64_t attribute_streams_addr;  // Attribute_Stream_GPU array
    uint attribute_count;
    uint vertex_count;
    uint triangle_count;
    uint submesh_count;
    uint _pad[2];
};
LMK_GPU_RECORD_CHECK(Mesh_GPU, 80);

// ---------------------------------------------------------------------------
// Material evaluation.

// One BSDF lobe produced by a material function.
struct alignas(16) LobeClosure {
    float4 spectral_weight;   // per wavelength
    float4 extra_data;        // lobe-specific parameters
    packed_float3 normal;     // shading normal of the lobe
    packed_float2 roughness;  // along tangent and bitangent
    float ior;
    float sample_weight;
    Lobe_Type type;
    uint8_t flags;            // bit 0 dispersive, bit 1 thin-walled, bit 2 delta
    uint8_t reserved[2];
};
LMK_GPU_RECORD_CHECK(LobeClosure, 64);

// Everything a material function returns.
struct alignas(16) MaterialPayload {
    LobeClosure lobes[4];
    float4 emission;   // per wavelength
    uint lobe_count;   // 0 to 4
    uint flags;
    float opacity;     // 0 cut out, 1 opaque
    uint _pad;
};
LMK_GPU_RECORD_CHECK(MaterialPayload, 288);

// The hit point as a material function sees it.
struct alignas(16) ShadingContext {
    packed_float3 position;
    float _pad0;
    packed_float3 normal;        // shading normal, on the side of wo
    float _pad1;
    packed_float3 geom_normal;   // on the side of wo
    float _pad2;
    packed_float3 wo;            // towards the viewer
    float _pad3;
    float4 tangent;              // xyz tangent, w handedness
    float2 uv;                   // first UV set, v flipped
    float2 barycentrics;
    float4 wavelengths;
    packed_uint3 vertex_indices;
    uint primitive_id;
    uint instance_id;
    uint mesh_index;
    uint submesh_index;
    uint flags;                  // bit 0 back-facing, bit 1 shadow-opacity query
    uint64_t mesh_gpu_addr;
    uint64_t instance_gpu_addr;
    uint64_t textures_buffer_addr;
    uint64_t uniforms_addr;      // this material's Material_Uniforms, 0 if absent
};
LMK_GPU_RECORD_CHECK(ShadingContext, 176);

// The signature of every material function ("evaluate_material_%d"): reads the
// hit, fills the payload, fetches textures through the resource heap; the
// shade kernel calls them through the material function table. Declared
// wherever the bindless heap type is (the prelude, or the host's include
// above); the CPU device has no address spaces, so the parameters carry none.
#if defined(LMK_PRELUDE_BINDLESS)
typedef void MaterialFunc(const ShadingContext& ctx, MaterialPayload& payload,
                          ResourceDescriptorHeap_t ResourceDescriptorHeap);
#endif

// ---------------------------------------------------------------------------
// Instances and the light hierarchy.

// One placed mesh, indexed by top-level instance index.
struct alignas(16) Instance_GPU {
    float4x4 transform;      // object-to-world
    float4x4 normal_matrix;  // inverse transpose of transform
    uint mesh_index;
    uint material_index;     // first material binding, 0xFFFFFFFF: the submesh decides
    uint64_t material_bindings_addr;  // one material per submesh (0xFFFFFFFF: the submesh's own); 0: none
};
LMK_GPU_RECORD_CHECK(Instance_GPU, 144);

// One node of the light tree, in pre-order: an interior node's left child is
// the next node and child_or_light_idx its right child; a leaf (light_count 1)
// names its light. The leaf map (one node index per light) follows the nodes.
struct alignas(16) Light_Tree_Node {
    packed_float3 bbox_min;
    float energy;
    packed_float3 bbox_max;
    float theta_o;            // half-angle of the emission-axis cone
    packed_float3 axis;
    float theta_e;            // emission spread beyond the axis cone
    uint child_or_light_idx;
    uint light_count;
    uint parent_idx;          // 0xFFFFFFFF at the root
    uint _pad;
};
LMK_GPU_RECORD_CHECK(Light_Tree_Node, 64);

// ---------------------------------------------------------------------------
// Per-sample uniforms and push constants.

struct alignas(16) Integrator_Uniforms {
    uint max_bounces;
    uint rr_min_bounces;
    uint light_count;
    uint infinite_light_count;
    uint light_tree_node_count;
    uint portal_count;
    float clamp_radiance;          // 0 disables
    uint debug_mode;               // Debug_View_Mode
    uint shadow_flags;
    uint use_light_tree;
    uint transparent_shadow_steps; // at most 16
    uint _pad;
};
LMK_GPU_RECORD_CHECK(Integrator_Uniforms, 48);

struct alignas(16) Film_Uniforms {
    Tonemap_Mode tonemap_mode;
    uint show_ground_grid;      // bit 0 ground grid, bit 1 extended-range output, bit 2 fast tone mapping,
                                // bit 3 the grid's ground is y = 0 (a Y-up scene)
    float exposure_scale;
    float gamma_inv;
    float contrast;
    float saturation;
    uint selected_instance_id;  // instance + 1, 0 none
    uint selected_submesh_id;   // submesh + 1, 0 whole instance
    float grid_spacing;         // world units between the ground grid's fine lines (0: 1 unit)
    uint _pad[3];
};
LMK_GPU_RECORD_CHECK(Film_Uniforms, 48);

// Everything constant for one sample.
struct alignas(16) Frame_Uniforms {
    float4x4 mvp;  // camera block: [0] position, w 1 valid; [1] look-at; [2] up, w fov scale; [3] exposure, near, far
    uint out_texture_idx;
    uint tlas_idx;
    uint callables_idx;      // 0xFFFFFFFF: no material table
    uint intersections_idx;
    uint64_t vertex_buffer_addr;
    uint64_t ray_buffer_addr;
    uint64_t hit_buffer_addr;
    uint64_t indirect_args_addr;
    uint64_t accum_buffer_addr;
    uint64_t lights_buffer_addr;
    uint64_t infinite_lights_buffer_addr;
    uint64_t instances_buffer_addr;
    uint64_t meshes_buffer_addr;
    uint64_t shadow_ray_buffer_addr;
    uint64_t shadow_counter_addr;
    uint64_t shadow_indirect_args_addr;
    uint64_t textures_buffer_addr;      // uint bindless slot per scene texture, 0xFFFFFFFF not loaded
    uint64_t material_uniforms_addr;
    uint64_t light_tree_buffer_addr;
    uint64_t light_tree_leaf_addr;
    uint64_t portals_buffer_addr;
    uint64_t _pad_addr;
    Integrator_Uniforms integrator;
    Film_Uniforms film;
};
LMK_GPU_RECORD_CHECK(Frame_Uniforms, 320);

// Pushed before every dispatch.
struct alignas(16) Bounce_Push_Constants {
    uint64_t frame_uniforms_addr;
    uint64_t current_queue_addr;
    uint64_t next_queue_addr;
    uint64_t current_counter_addr;
    uint64_t next_counter_addr;
    uint sample_index;   // 0: first sample after a reset
    uint bounce_index;
    uint resolve_flags;  // 1: re-tone-map without adding a sample
    uint _pad0[3];
};
LMK_GPU_RECORD_CHECK(Bounce_Push_Constants, 64);

#undef LMK_GPU_RECORD_CHECK

// ---------------------------------------------------------------------------
// Aliases used by the kernels.

typedef Shadow_Ray ShadowRay;
typedef Mesh_GPU MeshDescriptor;
typedef Instance_GPU InstanceDescriptor;
typedef SubMesh_GPU SubMeshDescriptor;

#if !defined(__METAL_VERSION__)
// The host's names for the records it fills and reads.
namespace renderer {
using ::Bounce_Push_Constants;
using ::Film_Uniforms;
using ::Frame_Uniforms;
using ::Instance_GPU;
using ::Integrator_Uniforms;
using ::Light_Tree_Node;
using ::Mesh_GPU;
using ::SubMesh_GPU;
using ::Attribute_Stream_GPU;
}  // namespace renderer
#endif

#endif  // LUMAREK_RENDERER_GPU_TYPES_H
