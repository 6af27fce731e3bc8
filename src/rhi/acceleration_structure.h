#pragma once
// Acceleration structures: one bottom-level structure (BLAS) per mesh, one
// top-level structure (TLAS) over all instances.
//
// Geometry is described by GPU addresses inside buffer heaps; creation maps
// them back to their heaps through the device's buffer registry. Builds either
// run when the queue executes the command buffer they were recorded into, or,
// on the legacy device family, at once on the device's legacy queue. The
// top-level structure holds a slot of the resource descriptor heap from
// creation to destruction, through which kernels reach it.
//
// The structures themselves are Embree scenes (rhi/acceleration_structure_cpu.h):
// geometry i of a BLAS answers with geometry id i, instance i of a TLAS with
// instance id i. Kernels query them through the prelude's intersector, which
// calls the services table returned by `ray_query_host_services`. Triangles
// are hit as usual; a bounding box is hit where the ray crosses its surface
// (the host tests the boxes itself: kernels bring no intersection functions);
// curves are round tubes or ray-facing ribbons of their basis, a cubic
// segment drawn from the four control points that start at its index, a
// linear one from two. Every hit says which of the three it is.
//
// Main thread only, like the rest of the interface.

#include <span>
#include <string_view>

#include "common/enum_table.h"
#include "rhi/prelude/host_services.h"
#include "rhi/rhi.h"

namespace rhi {

struct Accel_Object;          // an Embree scene with its kind header (rhi/acceleration_structure_cpu.h)
struct Primitive_Descriptor;  // resolved geometry a BLAS is built from

#define LMK_GEOMETRY_KIND_MEMBERS(X) \
    X(Triangles, 0)                  \
    X(Bounding_Boxes, 1)             \
    X(Curves, 2)
LMK_ENUM(Geometry_Kind, u32, LMK_GEOMETRY_KIND_MEMBERS, nullptr)

// Any value other than U16 is taken as 32-bit.
enum class Index_Type : u32 { U16 = 0, U32 = 1 };

// Vertices and control points are three f32, radii one f32, boxes six f32
// (minimum corner, maximum corner). Every address is a GPU address, every size
// a byte count.
struct Triangle_Geometry {
    u64 vertex_address = 0;
    u64 vertex_bytes = 0;
    u64 vertex_stride = 0;
    u64 vertex_count = 0;  // not read: the vertex range bounds the vertices
    u64 index_address = 0; // 0 (or 0 bytes): vertices 3i, 3i + 1, 3i + 2 form triangle i
    u64 index_bytes = 0;
    Index_Type index_type = Index_Type::U32;
    u64 triangle_count = 0;
};

struct Box_Geometry {
    u64 box_address = 0;
    u64 box_bytes = 0;
    u64 box_stride = 0;
    u64 box_count = 0;
};

struct Curve_Geometry {
    u64 control_point_address = 0;
    u64 control_point_bytes = 0;
    u64 control_point_stride = 0;
    u64 control_point_count = 0;
    u64 radius_address = 0;
    u64 radius_bytes = 0;
    u64 radius_stride = 0;
    u64 index_address = 0;
    u64 index_bytes = 0;
    Index_Type index_type = Index_Type::U32;
    u64 segment_count = 0;
    u64 curve_type = 0;   // 1 flat, other round
    u64 curve_basis = 0;  // 2 Bezier, 3 B-spline, 4 Catmull-Rom, other linear
};

// One geometry of a BLAS: the kind selects the member.
struct Geometry_Desc {
    Geometry_Kind kind = Geometry_Kind::Triangles;
    union {
        Triangle_Geometry triangles;
        Box_Geometry boxes;
        Curve_Geometry curves;
    };
    Geometry_Desc() : triangles() {}
};

// BLAS_Desc flags.
inline constexpr u8 BLAS_FLAG_PREFER_FAST_INTERSECTION = 2;

struct BLAS_Desc {
    std::span<const Geometry_Desc> geometries;
    u8 flags = 0;
};

struct BLAS {
    Accel_Object* structure = nullptr;         // absent: the BLAS is invalid
    Primitive_Descriptor* descriptor = nullptr; // what the structure was sized with, kept for the build
    Cpu_Buffer* scratch_buffer = nullptr;      // private, "BLAS_Build_Scratch_Buffer", not in the registry
};

// Instance flags.
inline constexpr u64 INSTANCE_FLAG_DISABLE_TRIANGLE_CULLING = 1;
inline constexpr u64 INSTANCE_FLAG_OPAQUE = 2;

struct Instance_Desc {
    float transform[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};  // row-major; column 3 is the translation
    u32 user_id = 0;  // not read (the scene keeps the instance index here)
    u8 mask = 0xFF;
    u32 intersection_function_table_offset = 0;
    BLAS blas;        // only the structure is read; none: the instance has no geometry
    u64 flags = 0;    // INSTANCE_FLAG_*
};

struct TLAS {
    Device* device = nullptr;
    Accel_Object* structure = nullptr;     // absent: the TLAS is invalid
    Cpu_Buffer* scratch_buffer = nullptr;  // private, "TLAS_Build_Scratch_Buffer"
    Cpu_Buffer* instance_buffer = nullptr; // shared, "TLAS_Instance_Buffer": 64 bytes per instance
    u32 max_instances = 0;
    u32 slot = 0;                          // resource descriptor heap
};

// The 64-byte instance record of the instance buffer: the transform as four
// packed columns of three floats, then options, mask, intersection-function
// table offset and the index of the instance's structure among the distinct
// structures of the build.
inline constexpr u32 INSTANCE_DESCRIPTOR_BYTES = 64;
inline constexpr u32 INSTANCE_OPTION_DISABLE_TRIANGLE_CULLING = 1;
inline constexpr u32 INSTANCE_OPTION_OPAQUE = 4;
struct Instance_Descriptor {
    float transform[4][3];
    u32 options;
    u32 mask;
    u32 intersection_function_table_offset;
    u32 acceleration_structure_index;
};
static_assert(sizeof(Instance_Descriptor) == INSTANCE_DESCRIPTOR_BYTES, "instance descriptor is 64 bytes");

// Instance buffer and size floors of a TLAS.
inline constexpr u64 TLAS_MIN_INSTANCE_BUFFER_BYTES = 256;
inline constexpr u32 TLAS_BYTES_PER_INSTANCE_FLOOR = 65536;

// Error 0 success; 1 the structure cannot be made (also: a geometry range
// that lies outside every registered heap); 2 the scratch buffer cannot be
// made (the structure is released again). The BLAS is sized here and built by
// cmd_build_blas. Asserts "BLAS must contain at least one geometry descriptor".
u32 create_blas(Device* device, const BLAS_Desc& desc, BLAS* blas);
// Records the build (or, on the legacy road, performs it).
// Asserts "Cmd is invalid", "Blas is invalid".
void cmd_build_blas(_Cmd_Buffer* cmd, BLAS* blas);
// Nothing when the structure is absent or the label empty.
void blas_set_label(BLAS* blas, std::string_view label);
// Releases scratch buffer, structure and descriptor; clears the record.
// Nothing for an empty record.
void destroy_blas(BLAS* blas);

// Error 0 success; 1 the structure cannot be made (or no resource slot is
// left); 2 the instance buffer or the scratch buffer cannot be made.
// Everything made so far is released on failure. Asserts "Device is invalid".
u32 create_tlas(Device* device, u32 max_instances, TLAS* tlas);
// Writes the instance buffer for the first min(count, capacity) instances and
// records (or performs) the build. Asserts "Cmd is invalid", "Tlas is invalid".
void cmd_build_tlas(_Cmd_Buffer* cmd, TLAS* tlas, const Instance_Desc* instances, u32 count);
void tlas_set_label(TLAS* tlas, std::string_view label);
// Gives the slot back, releases instance buffer, scratch buffer and structure;
// clears the record. Nothing for an empty record.
void destroy_tlas(TLAS* tlas);

// Residency: the structure and its buffers (absent parts are skipped).
// Assert "Residency_Set is invalid", "BLAS is invalid" / "TLAS is invalid".
void residency_set_add_blas(Residency_Set set, const BLAS& blas);
void residency_set_add_tlas(Residency_Set set, const TLAS& tlas);

// Facts about a structure, for diagnostics and tests.
u64 acceleration_structure_size(const Accel_Object* structure);
std::string_view acceleration_structure_label(const Accel_Object* structure);
// True once a build has run.
bool acceleration_structure_is_built(const Accel_Object* structure);
// The distinct bottom-level structures that the last recorded TLAS build
// gathered, in order of first appearance.
u32 tlas_instanced_structure_count(const TLAS& tlas);

// The host side of the prelude's ray queries: the table the shader loader
// installs into each library (and host code compiling the prelude assigns to
// `lmk_host_services`). Closest hit and opaque any-hit against the object a
// top-level structure's slot points at.
const Lmk_Host_Services* ray_query_host_services();

}  // namespace rhi
