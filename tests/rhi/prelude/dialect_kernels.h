#pragma once
// Kernels written in the shading dialect (dialect_kernels.cpp) and their entry
// thunks, for tests that drive them from plain host code.

#include <stdint.h>

#include "rhi/kernel_abi.h"

extern "C" {

// buffer(0): Queue_Counters, buffer(1): Queue_Params. Every thread below
// params.count appends its linear index to the queue through an atomic counter
// and folds it into the other atomics.
struct Queue_Counters {
    uint32_t count;
    uint32_t max_index;
    int32_t min_signed;
    uint32_t or_bits;
    float sum;
    uint32_t _pad[3];
};
struct Queue_Params {
    uint32_t count;
    uint32_t _pad;
    uint64_t queue_addr;  // uint32_t[count]
};
void lmk_entry__prelude_test_append(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);

// buffer(0): one Thread_Record per grid position (row-major, grid width from
// threads_per_grid), written with what the thread saw.
struct Thread_Record {
    uint32_t position[2];
    uint32_t group[2];
    uint32_t local[2];
    uint32_t index_in_group;
    uint32_t visits;
};
void lmk_entry__prelude_test_positions(const Lmk_Dispatch_Args* args, Lmk_Uint3 group_begin, Lmk_Uint3 group_end);
}
