#pragma once
// A ray-tracing kernel written in the shading dialect (accel_query_kernels.cpp)
// with the entry thunk the run-time compiler would generate, for the
// acceleration-structure tests and benchmark.

#include <stdint.h>

#include "rhi/kernel_abi.h"
#include "rhi/prelude/host_services.h"

extern "C" {

struct Accel_Query_Ray {
    float origin[3];
    float min_distance;
    float direction[3];
    float max_distance;
    uint32_t mask;
    uint32_t _pad[3];
};

struct Accel_Query_Hit {
    uint32_t type;  // 0 none, 1 triangle, 2 bounding box, 3 curve
    float distance;
    uint32_t primitive_id;
    uint32_t geometry_id;
    uint32_t instance_id;
    float u, v;     // triangle barycentrics; for curves u is the curve parameter
    uint32_t front_facing;
};

// Pushed constants of the kernel.
struct Accel_Query_Params {
    uint32_t count;      // rays
    uint32_t tlas_slot;  // resource heap slot of the top-level structure
    uint32_t any_hit;    // 1: opaque any-hit query (shadow rays)
    uint32_t cull;       // 0 none, 1 front, 2 back
    uint64_t rays;       // Accel_Query_Ray[count]
    uint64_t hits;       // Accel_Query_Hit[count]
};

// buffer(0): resource heap, buffer(1): Accel_Query_Params. Thread x traces ray
// x (grid rows continue the count: index = y * grid width + x).
void lmk_entry__accel_test_trace(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);

// What host code compiling the prelude does in place of the loader.
void accel_test_install_services(const Lmk_Host_Services* services);
}
