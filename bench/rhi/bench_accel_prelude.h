#pragma once
// Shared by the two halves of the ray-query benchmark.

#include <stdint.h>

#include "rhi/prelude/host_services.h"

extern "C" {

struct Accel_Bench_Ray {
    float origin[3];
    float direction[3];
};

struct Accel_Bench_Hit {
    float distance;
    uint32_t ids;
};

void accel_bench_install_services(const Lmk_Host_Services* services);
// Closest hits of `count` rays against the structure in resource slot `slot`;
// returns how many hit.
uint32_t accel_bench_trace_prelude(const void* slots, uint32_t slot, const Accel_Bench_Ray* rays, uint32_t count,
                                   Accel_Bench_Hit* hits);
}
