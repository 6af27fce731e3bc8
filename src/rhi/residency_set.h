#pragma once
// Residency sets: the allocations a component keeps resident for the queues
// and command buffers that use them.
//
// On this device all memory is always resident, so a set is bookkeeping that
// keeps the rules of the interface checkable: additions and removals are
// pending until `residency_set_commit`, every set starts with both descriptor
// heaps, and queues record which sets they hold. An allocation is identified
// by the address of its backing object (a buffer, a texture heap, an
// acceleration structure, a function table).

#include <string>
#include <string_view>
#include <vector>

#include "rhi/rhi.h"

namespace rhi {

inline constexpr u32 RESIDENCY_SET_INITIAL_CAPACITY = 128;

struct Residency_Set_Object {
    std::string label;
    std::vector<const void*> committed;
    std::vector<const void*> pending_additions;
    std::vector<const void*> pending_removals;
    bool residency_requested = false;
};

// A new set labelled `label` (when not empty) holding both descriptor heaps
// (pending: the creator adds its allocations and commits). Returns true on
// failure, leaving the set empty. Asserts "Device is nil", "Device is invalid".
bool create_residency_set(Device* device, std::string_view label, Residency_Set* set);
// Frees the set and clears the record. Its users have detached it first.
void destroy_residency_set(Residency_Set* set);

// Each asserts "Residency_Set is invalid" for an empty set and the object's own
// text for an empty object. None of them commits.
void residency_set_add_gpu_heap(Residency_Set set, const Gpu_Heap& heap);
void residency_set_add_texture_heap(Residency_Set set, const Texture_Heap& heap);
// Any other allocation (acceleration structures, function tables); null is
// skipped.
void residency_set_add_allocation(Residency_Set set, const void* allocation);
void residency_set_remove_allocation(Residency_Set set, const void* allocation);

// Applies the pending additions, then the pending removals.
// Asserts "Residency_Set is invalid".
void residency_set_commit(Residency_Set set);

// Whether the committed set holds the allocation, and how many it holds.
bool residency_set_contains(Residency_Set set, const void* allocation);
u32 residency_set_allocation_count(Residency_Set set);

// Makes the set resident for one command buffer only. Asserts "Cmd is invalid".
void cmd_bind_residency_set(_Cmd_Buffer* cmd, Residency_Set set);

}  // namespace rhi
