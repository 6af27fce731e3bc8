#pragma once
// The machinery behind rhi::Device: host memory blocks that stand in for GPU
// buffers, and the shared thread pool that runs compute dispatches.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "common/lock.h"
#include "rhi/rhi.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Host memory that stands in for a GPU buffer.
//
// One page-aligned, zero-filled mapping that never moves; its GPU address is
// its host address. At least BUFFER_SLACK_BYTES past `length` stay readable
// (vector loads may read a little past the last element). In builds with
// assertions a guard page follows the mapping, and under AddressSanitizer the
// bytes between the slack and the end of the mapping are poisoned, so overruns
// fault at once.
inline constexpr u64 BUFFER_SLACK_BYTES = 64;

struct Cpu_Buffer {
    u8* contents = nullptr;
    u64 length = 0;
    bool private_storage = false;
    std::string label;
    // The whole mapping (buffer, slack, rounding and guard page).
    u8* mapping = nullptr;
    size_t mapping_bytes = 0;
    // Handles that hold the memory (cpu_buffer_hold); the last to go frees it.
    std::atomic<u32> holders{1};
};

// Null when the memory cannot be reserved. The caller holds it once.
Cpu_Buffer* cpu_buffer_create(u64 length, bool private_storage);
// One more holder of the memory.
void cpu_buffer_hold(Cpu_Buffer* buffer);
// One holder lets go; the memory is freed with the last.
void cpu_buffer_destroy(Cpu_Buffer* buffer);
// Backs the whole buffer with memory now, in large pages where the system
// has them, instead of page by page as work first writes it. For a buffer
// that work is about to write whole: taking its pages one fault at a time
// costs that first work many times what the rest of it costs. The contents
// stay as they are, whatever other threads write meanwhile. Never holds the
// process's address-space lock for long. False only for no buffer.
bool cpu_buffer_populate(Cpu_Buffer* buffer);
inline u64 cpu_buffer_address(const Cpu_Buffer* buffer) {
    return buffer ? (u64)(uintptr_t)buffer->contents : 0;
}

// ---------------------------------------------------------------------------
// The dispatch pool: one per device, shared by every queue.
//
// `thread_pool_run` runs proc(context, i) for every i in [0, task_count) and
// returns when all have finished. The calling thread works on its own job too;
// idle workers claim tasks through an atomic counter. Several threads (one per
// queue) may run jobs at the same time. A task that runs out of memory
// (std::bad_alloc) ends the job: the tasks not begun are skipped, and once
// every worker has left it the call raises std::bad_alloc on the calling
// thread, which can refuse the work it belongs to.
struct Thread_Pool;
using Pool_Task_Proc = void (*)(void* context, uint32_t task);

Thread_Pool* thread_pool_create(uint32_t worker_count);
void thread_pool_destroy(Thread_Pool* pool);
void thread_pool_run(Thread_Pool* pool, uint32_t task_count, Pool_Task_Proc proc, void* context);
// The same for interface work (raster passes): idle workers take its tasks
// ahead of every other job, and workers busy with other jobs turn to it
// between two of their tasks.
void thread_pool_run_priority(Thread_Pool* pool, uint32_t task_count, Pool_Task_Proc proc, void* context);
// Worker threads, not counting the caller.
uint32_t thread_pool_worker_count(const Thread_Pool* pool);

// ---------------------------------------------------------------------------
// The execution engine of a device.
struct Cpu_Device {
    Thread_Pool* pool = nullptr;
    bool supports_raytracing = true;  // acceleration structures are built on the CPU
    bool supports_metal4 = true;      // every command road of the interface exists
    Device_Family family = Device_Family::Apple9;
    // The device's descriptor free lists: slots are taken and given back on
    // any thread (a renderer released on a helper thread while the interface
    // thread makes textures).
    common::Futex_Mutex descriptor_mutex;
    // The buffer registry: heaps are made on the main thread while queue
    // workers look addresses up for recorded acceleration-structure builds.
    mutable std::shared_mutex registry_mutex;
    // The reason of the last compile that failed (shader_library_last_error).
    mutable common::Futex_Mutex compile_error_mutex;
    std::string last_compile_error;
    // Held while Device::compiler is made, read or taken away: compiles on
    // several threads may be the first.
    common::Futex_Mutex compiler_mutex;
};

// ---------------------------------------------------------------------------
// A shared helper: an intrusive reference count.
inline void ref_retain(std::atomic<uint32_t>& refs) { refs.fetch_add(1, std::memory_order_relaxed); }
// True when this release dropped the last reference.
inline bool ref_release(std::atomic<uint32_t>& refs) {
    return refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace rhi
