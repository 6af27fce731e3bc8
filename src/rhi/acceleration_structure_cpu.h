#pragma once
// The machinery behind acceleration structures: Embree scenes.
//
// A structure object starts with its bindless kind, so a resource slot can
// point at a top-level one. Its Embree scene appears when the first build
// runs; a rebuild makes a new scene and drops the old one. Objects are
// reference counted: the owner's record holds one reference and every build
// recorded but not yet run holds one, so destroying a structure while a build
// of it is pending frees nothing the build still reads.
//
// One Embree device serves the process; every structure object holds a
// reference to it.

#include <atomic>
#include <string>
#include <vector>

#include "rhi/acceleration_structure.h"

struct RTCSceneTy;

namespace rhi {

enum class Accel_Level : u32 { Bottom = 0, Top = 1 };

// What the queries need to know about instance i of a built top-level scene.
struct Accel_Instance_Info {
    // Maps an object-space triangle normal (from the vertex winding) to the
    // world-space normal of the transformed triangle: the columns of the
    // cofactor matrix of the transform's 3 x 3 part (column k is the cross
    // product of the other two columns, in cyclic order). Unlike the inverse
    // transpose it needs no division and keeps the winding of mirrored
    // instances.
    float normal_matrix[3][3];
    u32 options;  // INSTANCE_OPTION_*
};

struct Accel_Object {
    u32 kind = LMK_OBJECT_KIND_ACCELERATION_STRUCTURE;  // first: read through resource slots
    Accel_Level level = Accel_Level::Bottom;
    RTCSceneTy* scene = nullptr;  // null until a build has run (queries then miss)
    std::vector<Accel_Instance_Info> instances;  // top level: by instance id
    std::atomic<uint32_t> refs{1};
    u64 size = 0;  // the structure size the object was made for
    std::string label;
    // Top level: the instance buffer (owned here, so a pending build can read
    // it after the record is destroyed) and the distinct structures of the
    // last recorded build.
    Cpu_Buffer* instance_buffer = nullptr;
    u32 instanced_structure_count = 0;
};

// Null when the object or the Embree device cannot be made.
Accel_Object* accel_object_create(Accel_Level level);
void accel_object_retain(Accel_Object* object);
// Frees the object (scene, instance buffer, Embree device reference) with the
// last reference.
void accel_object_release(Accel_Object* object);

// One geometry of a BLAS, resolved to host memory. Pointers are null for
// absent data.
struct Geometry_Source {
    Geometry_Kind kind = Geometry_Kind::Triangles;
    const u8* primary = nullptr;  // vertices, boxes or control points
    u64 primary_bytes = 0;
    u64 primary_stride = 0;
    const u8* index = nullptr;
    u64 index_bytes = 0;
    bool index_32 = true;
    const u8* radius = nullptr;
    u64 radius_bytes = 0;
    u64 radius_stride = 0;
    u64 count = 0;  // triangles, boxes or curve segments as described
    u32 curve_type = 0;
    u32 curve_basis = 0;
    // The heaps the pointers lie in: a build is recorded only while they are
    // still registered.
    Cpu_Buffer* buffers[3] = {};
};

struct Primitive_Descriptor {
    std::vector<Geometry_Source> geometries;  // geometry id = position
    u8 flags = 0;
};

// Builds the bottom-level scene from the geometry (read now) and swaps it in.
void accel_build_bottom(Accel_Object* object, const Primitive_Descriptor& descriptor);
// Builds the top-level scene from the first `count` records of the object's
// instance buffer. `structures` are the distinct bottom-level structures the
// records index; instances whose `has_structure` entry is 0 are left out.
void accel_build_top(Accel_Object* object, const Accel_Object* const* structures, u32 structure_count,
                     const u8* has_structure, u32 count);

// The queries of the services table.
void accel_intersect_closest(void* context, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit);
void accel_intersect_any(void* context, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit);
void accel_intersect_closest_group(void* context, const void* structure, const Lmk_Ray_Desc* rays, Lmk_Ray_Hit* hits,
                                   uint32_t count);
void accel_intersect_any_group(void* context, const void* structure, const Lmk_Ray_Desc* rays, Lmk_Ray_Hit* hits,
                               uint32_t count);

}  // namespace rhi
