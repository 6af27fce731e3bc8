#pragma once
// Compute pipelines from native entry points, and the pipeline state that
// recorded dispatches share.
//
// A compute pipeline state is what a dispatch runs: an entry point with the
// calling convention of rhi/kernel_abi.h. States are reference counted; every
// recorded dispatch holds a reference until its command buffer is released, so
// destroying a pipeline while a queue still runs it frees nothing early. The
// shader layer makes states for entry points of compiled libraries and hangs
// its library reference on `on_release`, which runs once, when the last
// reference goes.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "rhi/rhi.h"

namespace rhi {

struct Compute_Pipeline_State {
    std::atomic<uint32_t> refs{1};
    Lmk_Kernel_Entry entry = nullptr;
    std::string label;
    void (*on_release)(void* context) = nullptr;
    void* release_context = nullptr;
};

// A new state holding one reference; null when it cannot be allocated.
Compute_Pipeline_State* compute_pipeline_state_create(Lmk_Kernel_Entry entry, std::string_view label);
void compute_pipeline_state_retain(Compute_Pipeline_State* state);
void compute_pipeline_state_release(Compute_Pipeline_State* state);

// A compute pipeline whose entry point is a native function (host-side passes
// and tests; the shader layer produces the same record from source). The
// pipeline has no library. Returns Creation_Failed with an empty record when
// the state cannot be made.
// Asserts "Device is nil", "Device is invalid", "Kernel entry point must not be nil".
Pipeline_Error create_compute_pipeline_from_entry(Device* device, Lmk_Kernel_Entry entry, std::string_view label,
                                                  Compute_Pipeline* pipeline);

// Drops the pipeline's reference to its state (which releases the library
// when no recorded dispatch still uses it) and clears the record. Nothing for
// an empty pipeline.
void destroy_compute_pipeline(Compute_Pipeline* pipeline);

}  // namespace rhi
