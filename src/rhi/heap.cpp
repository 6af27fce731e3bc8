/*
 * Makes, labels, slices, reads and frees buffer heaps, each a record around one Cpu_Buffer.
 * Creation reserves the block, enters it in the device's registry and only then fills the record;
 * destruction goes the other way. The remaining calls work from the record alone and compute
 * addresses from the block's fixed base.
 */
#include "rhi/heap.h"
#include "rhi/rhi_internal.h"
#include "rhi/fault_injection.h"

#include <cstring>
#include <new>

#include "common/assert.h"
#include "rhi/device_cpu.h"

namespace rhi {

bool create_gpu_heap(Device* device, u64 size, Heap_Kind kind, Gpu_Heap* heap) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(size > 0, "Heap byte count must be > 0");
    *heap = Gpu_Heap{};
    if (_fault_injection_should_fail(Fault_Kind::Gpu_Heap)) return true;
    Cpu_Buffer* buffer = cpu_buffer_create(size, kind == Heap_Kind::Gpu_Only);
    if (!buffer) return true;
    buffer_registry_add(device, buffer);
    *heap = Gpu_Heap{device, buffer, size, kind};
    return false;
}

void destroy_gpu_heap(Gpu_Heap* heap) {
    if (!heap || !heap->buffer) return;
    // Leaves the registry before the memory is freed, so that no address look-up can find a block
    // that is already gone.
    if (heap->device) buffer_registry_remove(heap->device, heap->buffer);
    cpu_buffer_destroy(heap->buffer);
    *heap = Gpu_Heap{};
}

void gpu_heap_set_label(Gpu_Heap* heap, std::string_view label) {
    if (!heap || !heap->buffer) return;
    heap->buffer->label.assign(label);
}

Gpu_Range gpu_heap_range(const Gpu_Heap& heap) { return Gpu_Range{cpu_buffer_address(heap.buffer), heap.size}; }

Heap_Mapping gpu_heap_cpu_range(const Gpu_Heap& heap) {
    LMK_ASSERT(heap.buffer != nullptr, "Gpu_Heap is invalid");
    Heap_Mapping m;
    if (heap.kind != Heap_Kind::Gpu_Only) {
        m.bytes = heap.buffer->contents;
        m.length = heap.size;
    }
    m.range = gpu_heap_range(heap);
    return m;
}

Gpu_Range gpu_heap_suballocate(const Gpu_Heap& heap, u64 offset, u64 size) {
    LMK_ASSERT(heap.buffer != nullptr, "Gpu_Heap is invalid");
    // Written without offset + size, which could wrap: offset 16 with size 2^64 - 8 would add up
    // to 8 and pass. The first test keeps the subtraction from going below zero. An empty range at
    // the very end is allowed.
    LMK_ASSERT(offset <= heap.size && size <= heap.size - offset, "Suballocation exceeds heap size");
    return Gpu_Range{cpu_buffer_address(heap.buffer) + offset, size};
}

Heap_Bytes read_gpu_heap_bytes(const Gpu_Heap& heap, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(heap.buffer != nullptr, "Gpu_Heap is invalid");
    LMK_ASSERT(heap.kind != Heap_Kind::Gpu_Only, "Cannot read from Gpu_Only heap");
    Heap_Bytes result{std::pmr::vector<u8>(allocator), false};
    if (heap.size == 0) return result;
    try {
        result.bytes.resize((size_t)heap.size);
    } catch (...) {
        // A failed allocation becomes ok = false here instead of an exception for the caller.
        result.bytes = std::pmr::vector<u8>(allocator);
        return result;
    }
    std::memcpy(result.bytes.data(), heap.buffer->contents, (size_t)heap.size);
    result.ok = true;
    return result;
}

}  // namespace rhi
