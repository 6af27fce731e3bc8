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
#include <memory>
#include <string>
#include <vector>

#include "rhi/acceleration_structure.h"

struct RTCSceneTy;

namespace rhi {

enum class Accel_Level : u32 { Bottom = 0, Top = 1 };

// What a built bottom-level scene needs beyond Embree's own memory: the kind
// of each geometry (by geometry id), which tells the queries what a hit is,
// and the boxes of its box geometries, which Embree reads through the
// geometries' user data while it traverses them. Shared by the structure and
// by every top-level scene built over it, so a top-level scene never outlives
// what its instances read.
struct Bottom_Content {
    std::vector<Geometry_Kind> kinds;
    // One entry per box geometry: six floats a box (minimum, maximum corner).
    std::vector<std::vector<float>> boxes;
    bool triangles_only = true;
};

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
    // The content of the instance's bottom-level scene (kept alive by the
    // top-level object's `instanced_content`); null for instances left out.
    const Bottom_Content* content;
};

struct Accel_Object {
    u32 kind = LMK_OBJECT_KIND_ACCELERATION_STRUCTURE;  // first: read through resource slots
    Accel_Level level = Accel_Level::Bottom;
    RTCSceneTy* scene = nullptr;  // null until a build has run (queries then miss)
    std::vector<Accel_Instance_Info> instances;  // top level: by instance id
    // Bottom level: the content of `scene`. Top level: the contents of the
    // bottom-level scenes `scene` instances.
    std::shared_ptr<const Bottom_Content> content;
    std::vector<std::shared_ptr<const Bottom_Content>> instanced_content;
    // Whether every geometry `scene` reaches is made of triangles: then every
    // hit is a triangle hit and any-hit queries need not say what they found.
    bool triangles_only = true;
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
    u64 control_point_count = 0;  // curves: the control points described
    u32 curve_type = 0;   // 1 flat, 0 round
    u32 curve_basis = 0;  // as described: 2 Bezier, 3 B-spline, 4 Catmull-Rom, other linear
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
