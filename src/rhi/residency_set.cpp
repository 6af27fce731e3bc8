/*
 * Keeps, for each residency set, a list of committed allocation addresses and two lists of pending
 * changes. Adding and removing touch only the pending lists; a commit folds them into the
 * committed list, which is the one the queries read. Lists are searched linearly and hold an
 * address at most once. Nothing here locks, so a set must not be used by two threads at once.
 */
#include "rhi/residency_set.h"
#include "rhi/rhi_internal.h"
#include "rhi/fault_injection.h"

#include <algorithm>
#include <new>

#include "common/assert.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"

namespace rhi {

static bool _holds(const std::vector<const void*>& list, const void* p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

// Erasing one match is enough, because every list is checked for the address before it is
// appended.
static void _erase(std::vector<const void*>& list, const void* p) {
    auto it = std::find(list.begin(), list.end(), p);
    if (it != list.end()) list.erase(it);
}

bool create_residency_set(Device* device, std::string_view label, Residency_Set* set) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    *set = Residency_Set{};
    if (_fault_injection_should_fail(Fault_Kind::Residency_Set)) return true;
    Residency_Set_Object* object = new (std::nothrow) Residency_Set_Object();
    if (!object) return true;
    if (!label.empty()) object->label.assign(label);
    object->committed.reserve(RESIDENCY_SET_INITIAL_CAPACITY);
    // Must come before the two calls below, which assert on an empty handle.
    set->handle = object;
    residency_set_add_allocation(*set, device->resource_heap.buffer);
    residency_set_add_allocation(*set, device->sampler_heap.buffer);
    object->residency_requested = true;
    return false;
}

void destroy_residency_set(Residency_Set* set) {
    if (!set || !set->handle) return;
    delete set->handle;
    *set = Residency_Set{};
}

void residency_set_add_allocation(Residency_Set set, const void* allocation) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    if (!allocation) return;
    Residency_Set_Object* s = set.handle;
    // The latest request wins: removing A and then adding it before a commit leaves A only in the
    // additions, so a committed A stays. An address is thus never in both pending lists.
    _erase(s->pending_removals, allocation);
    if (!_holds(s->pending_additions, allocation)) s->pending_additions.push_back(allocation);
}

void residency_set_remove_allocation(Residency_Set set, const void* allocation) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    if (!allocation) return;
    Residency_Set_Object* s = set.handle;
    _erase(s->pending_additions, allocation);
    // Whether the address is committed isn't checked; removing an unknown one does nothing at
    // commit.
    if (!_holds(s->pending_removals, allocation)) s->pending_removals.push_back(allocation);
}

void residency_set_add_gpu_heap(Residency_Set set, const Gpu_Heap& heap) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    // Without this check a null buffer would be skipped silently by the call below.
    LMK_ASSERT(heap.buffer != nullptr, "Gpu_Heap is invalid");
    residency_set_add_allocation(set, heap.buffer);
}

void residency_set_add_texture_heap(Residency_Set set, const Texture_Heap& heap) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    LMK_ASSERT(heap.heap != nullptr, "Texture_Heap is invalid");
    residency_set_add_allocation(set, heap.heap);
}

void residency_set_commit(Residency_Set set) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    Residency_Set_Object* s = set.handle;
    // With A and B committed, B and C pending as additions and A as a removal, the result is B, C.
    for (const void* p : s->pending_additions)
        if (!_holds(s->committed, p)) s->committed.push_back(p);
    for (const void* p : s->pending_removals) _erase(s->committed, p);
    s->pending_additions.clear();
    s->pending_removals.clear();
}

bool residency_set_contains(Residency_Set set, const void* allocation) {
    return set.handle && _holds(set.handle->committed, allocation);
}

u32 residency_set_allocation_count(Residency_Set set) { return set.handle ? (u32)set.handle->committed.size() : 0; }

void cmd_bind_residency_set(_Cmd_Buffer* cmd, Residency_Set set) {
    LMK_ASSERT(cmd != nullptr && cmd->cmd != nullptr, "Cmd is invalid");
    // An empty set is ignored here, not asserted on.
    if (!set.handle) return;
    std::vector<Residency_Set_Object*>& sets = cmd->cmd->residency_sets;
    // Binding a set twice records it once. The list stores the bare handle and takes no ownership.
    if (std::find(sets.begin(), sets.end(), set.handle) == sets.end()) sets.push_back(set.handle);
}

}  // namespace rhi
