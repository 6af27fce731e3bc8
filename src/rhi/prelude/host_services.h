#pragma once
// Services that compiled shading code calls back into the host for.
//
// Ray queries cannot be answered inside a shader library: the acceleration
// structures live in the host's ray-tracing layer. The library reaches it
// through one table of function pointers. Each library compiled with the
// prelude exports the data symbol `lmk_host_services` (a pointer to this
// table, null at load); the loader sets it right after dlopen, before any
// kernel of the library runs:
//
//     const Lmk_Host_Services** slot =
//         (const Lmk_Host_Services**)dlsym(handle, "lmk_host_services");
//     if (slot) *slot = &services;
//
// The symbol has protected visibility, so code inside the library always reads
// its own copy. Host code that compiles the prelude directly (tests, built-in
// passes) assigns the same variable. While no table is installed, or when a
// function pointer is null, every ray query reports a miss.
//
// Plain C layout: read by the host and by run-time compiled libraries.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LMK_HOST_SERVICES_VERSION 1u

// Ray flags.
#define LMK_RAY_ACCEPT_ANY_HIT 0x1u  // any hit will do (shadow queries)
#define LMK_RAY_FORCE_OPAQUE 0x2u    // treat every geometry as opaque
#define LMK_RAY_CULL_FRONT 0x4u      // ignore front-facing triangles
#define LMK_RAY_CULL_BACK 0x8u       // ignore back-facing triangles
#define LMK_RAY_COHERENT 0x10u       // one of a group of rays with near origins and directions (camera rays)
#define LMK_RAY_SKIP_FACING 0x20u    // the caller does not read front_facing: the host may leave it 0

typedef struct Lmk_Ray_Desc {
    float origin[3];
    float min_distance;
    float direction[3];  // not normalised by the prelude
    float max_distance;
    uint32_t mask;       // instance mask; instances whose mask ANDs to 0 are skipped
    uint32_t flags;      // LMK_RAY_*
} Lmk_Ray_Desc;

// Hit types (the values of the dialect's intersection_type).
#define LMK_HIT_NONE 0u
#define LMK_HIT_TRIANGLE 1u
#define LMK_HIT_BOUNDING_BOX 2u  // where the ray crosses the surface of a box primitive
#define LMK_HIT_CURVE 3u

typedef struct Lmk_Ray_Hit {
    uint32_t type;           // LMK_HIT_*
    float distance;          // along the ray, in units of its direction
    uint32_t primitive_id;   // triangle, box or curve segment index within the geometry
    uint32_t geometry_id;    // geometry (sub-mesh) index within the instance's structure
    uint32_t instance_id;    // instance index in the top-level structure
    float u, v;              // triangles: barycentrics of vertices 1 and 2; curves: u is the
                             // parameter along the segment, v 0; boxes: both 0
    uint32_t front_facing;   // non-zero when the triangle faces the ray (0 for boxes and curves)
} Lmk_Ray_Hit;

typedef struct Lmk_Host_Services {
    uint32_t version;      // LMK_HOST_SERVICES_VERSION
    uint32_t struct_size;  // sizeof(Lmk_Host_Services) as the host built it
    void* context;         // passed back to every call
    // Closest hit of the ray against a top-level structure. `structure` is the
    // object a resource heap slot points at (its kind already checked). The
    // prelude zero-fills *hit before the call; type stays LMK_HIT_NONE on a miss.
    void (*intersect_closest)(void* context, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit);
    // Any hit with the given flags (LMK_RAY_ACCEPT_ANY_HIT set). The type is
    // what callers rely on; the other fields may describe any hit found, or be 0.
    void (*intersect_any)(void* context, const void* structure, const Lmk_Ray_Desc* ray, Lmk_Ray_Hit* hit);
    // Closest hits of `count` rays at once: hits[i] is what intersect_closest
    // reports for rays[i] (hits zero-filled by the prelude). A group traced
    // together costs less than its rays one by one, most of all when the rays
    // are coherent. May be null (and is absent from tables whose struct_size
    // ends before it): the prelude then asks intersect_closest ray by ray.
    void (*intersect_closest_group)(void* context, const void* structure, const Lmk_Ray_Desc* rays,
                                    Lmk_Ray_Hit* hits, uint32_t count);
    // Any hits of `count` rays at once: hits[i] is what intersect_any reports
    // for rays[i]. Traced in small packets: cheaper than one by one for rays
    // that start close together (shadow rays of neighbouring pixels). May be
    // null or absent like the closest group: the prelude then asks
    // intersect_any ray by ray.
    void (*intersect_any_group)(void* context, const void* structure, const Lmk_Ray_Desc* rays, Lmk_Ray_Hit* hits,
                                uint32_t count);
} Lmk_Host_Services;

#ifdef __cplusplus
}
#endif
