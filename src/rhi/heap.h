#pragma once
// Buffer heaps: blocks of GPU memory from which callers carve byte ranges.
//
// A heap is one host block that never moves; its GPU address is its host
// address, so a `Gpu_Range` handed to a kernel is a real pointer there. The
// heap records nothing about sub-ranges: callers keep their own layout.

#include <memory_resource>
#include <string_view>
#include <vector>

#include "rhi/rhi.h"

namespace rhi {

// Makes a heap of exactly `size` bytes (zero-filled) and enters it in the
// device's buffer registry. Returns true on failure (the memory could not be
// reserved), leaving the record empty.
// Asserts "Device is nil", "Heap byte count must be > 0".
bool create_gpu_heap(Device* device, u64 size, Heap_Kind kind, Gpu_Heap* heap);
// Removes the heap from the registry (swap-remove), frees it and clears the
// record. Nothing for an empty heap; a heap without a device is freed without
// touching a registry.
void destroy_gpu_heap(Gpu_Heap* heap);
// Sets the debug label; nothing for an empty heap.
void gpu_heap_set_label(Gpu_Heap* heap, std::string_view label);

// The whole heap as kernels see it.
Gpu_Range gpu_heap_range(const Gpu_Heap& heap);
// The CPU view of the whole heap: no bytes for a Gpu_Only heap, whose memory
// the CPU does not see. Asserts "Gpu_Heap is invalid".
Heap_Mapping gpu_heap_cpu_range(const Gpu_Heap& heap);
// {heap address + offset, size}; records nothing.
// Asserts "Gpu_Heap is invalid", "Suballocation exceeds heap size".
Gpu_Range gpu_heap_suballocate(const Gpu_Heap& heap, u64 offset, u64 size);

struct Heap_Bytes {
    std::pmr::vector<u8> bytes;
    bool ok = false;
};
// A copy of the whole heap made with `allocator`; (empty, false) for a heap of
// size 0 or when the copy cannot be allocated.
// Asserts "Gpu_Heap is invalid", "Cannot read from Gpu_Only heap".
Heap_Bytes read_gpu_heap_bytes(const Gpu_Heap& heap, std::pmr::memory_resource* allocator);

}  // namespace rhi
