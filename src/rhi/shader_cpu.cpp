/*
 * Wraps a native entry point in a reference-counted state that is deleted with its last reference.
 * A new pipeline record takes over the state's initial reference, so no retain follows creation.
 * Destroying the record gives that reference back, and a state retained elsewhere lives on.
 */
#include "rhi/shader_cpu.h"

#include <new>

#include "common/assert.h"
#include "rhi/device_cpu.h"

namespace rhi {

Compute_Pipeline_State* compute_pipeline_state_create(Lmk_Kernel_Entry entry, std::string_view label) {
    Compute_Pipeline_State* state = new (std::nothrow) Compute_Pipeline_State();
    if (!state) return nullptr;
    state->entry = entry;
    state->label.assign(label);
    return state;
}

void compute_pipeline_state_retain(Compute_Pipeline_State* state) {
    if (state) ref_retain(state->refs);
}

void compute_pipeline_state_release(Compute_Pipeline_State* state) {
    // With one extra retain the count is 2, so the first release returns here and the second goes
    // on to delete.
    if (!state || !ref_release(state->refs)) return;
    // Must precede the delete, since the callback and its context are read from the state.
    if (state->on_release) state->on_release(state->release_context);
    delete state;
}

Pipeline_Error create_compute_pipeline_from_entry(Device* device, Lmk_Kernel_Entry entry, std::string_view label,
                                                  Compute_Pipeline* pipeline) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(entry != nullptr, "Kernel entry point must not be nil");
    *pipeline = Compute_Pipeline{};
    Compute_Pipeline_State* state = compute_pipeline_state_create(entry, label);
    if (!state) return Pipeline_Error::Creation_Failed;
    pipeline->state = state;
    return Pipeline_Error::None;
}

void destroy_compute_pipeline(Compute_Pipeline* pipeline) {
    if (!pipeline || !pipeline->state) return;
    // Clearing the record afterwards makes a repeated destroy of it return early instead of
    // releasing twice.
    compute_pipeline_state_release(pipeline->state);
    *pipeline = Compute_Pipeline{};
}

}  // namespace rhi
