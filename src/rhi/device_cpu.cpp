// The device on the CPU: host memory blocks, the dispatch pool, descriptor
// heaps, free lists and the buffer registry.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/cpu.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"
#include "rhi/shader_compiler.h"
#include "rhi/queue_cpu.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LMK_RHI_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LMK_RHI_ASAN 1
#endif
#ifdef LMK_RHI_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace rhi {

// ---------------------------------------------------------------------------
// Host memory blocks.

#ifndef NDEBUG
static constexpr bool GUARD_PAGE = true;
#else
static constexpr bool GUARD_PAGE = false;
#endif

static size_t _page_size() {
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

static std::atomic<u64> g_memory_refusals{0};

void _note_memory_refusal() {
    g_memory_refusals.fetch_add(1, std::memory_order_relaxed);
    common::note_allocation_failure();
}
u64 device_memory_refusals() { return g_memory_refusals.load(std::memory_order_relaxed); }

Cpu_Buffer* cpu_buffer_create(u64 length, bool private_storage) {
    const size_t page = _page_size();
    if (length > (u64(1) << 46)) return nullptr;  // beyond any address space we reserve
    size_t usable = (size_t)((length + BUFFER_SLACK_BYTES + page - 1) / page * page);
    size_t total = usable + (GUARD_PAGE ? page : 0);
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        _note_memory_refusal();
        return nullptr;
    }
    u8* base = (u8*)mapping;
    if (GUARD_PAGE) mprotect(base + usable, page, PROT_NONE);
#ifdef LMK_RHI_ASAN
    size_t readable = (size_t)(length + BUFFER_SLACK_BYTES);
    ASAN_POISON_MEMORY_REGION(base + readable, usable - readable);
#endif
    Cpu_Buffer* buffer = new (std::nothrow) Cpu_Buffer();
    if (!buffer) {
#ifdef LMK_RHI_ASAN
        ASAN_UNPOISON_MEMORY_REGION(base, usable);
#endif
        munmap(mapping, total);
        _note_memory_refusal();
        return nullptr;
    }
    buffer->contents = base;
    buffer->length = length;
    buffer->private_storage = private_storage;
    buffer->mapping = base;
    buffer->mapping_bytes = total;
    return buffer;
}

bool cpu_buffer_populate(Cpu_Buffer* buffer) {
    if (!buffer || !buffer->length) return false;
    const size_t page = _page_size();
    u8* const begin = buffer->contents;
    const uintptr_t first = (uintptr_t)begin, end = first + (uintptr_t)buffer->length;
    // Large pages cover the 2 MiB-aligned part inside the buffer; only a
    // hint (the system may have none free, or keep them for its own use).
    constexpr uintptr_t LARGE = uintptr_t(2) << 20;
    const uintptr_t large_begin = (first + LARGE - 1) & ~(LARGE - 1), large_end = end & ~(LARGE - 1);
    if (large_end > large_begin) madvise((void*)large_begin, large_end - large_begin, MADV_HUGEPAGE);
    // A write fault on each page, which keeps its byte. Not one call that
    // takes the whole buffer (MADV_POPULATE_WRITE): that holds the process's
    // address-space lock while it runs, and any thread that maps memory
    // meanwhile (the main thread's allocator growing its heap) waits in the
    // kernel. A fault holds what it locks for one page (one large page)
    // only. The write must be one: a read, or an atomic that changes nothing
    // (which compilers turn into a read), only maps the shared zero page, and
    // the first real write would fault again. A compare-exchange that finds
    // its byte writes it back as it was, whatever another thread writes.
    for (uintptr_t at = first; at < end; at += page) {
        u8* byte = begin + (at - first);
        u8 seen = 0;  // a fresh page holds zero; a failed exchange reads what it holds
        while (!__atomic_compare_exchange_n(byte, &seen, seen, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
    return true;
}

void cpu_buffer_hold(Cpu_Buffer* buffer) {
    if (buffer) buffer->holders.fetch_add(1, std::memory_order_relaxed);
}

void cpu_buffer_destroy(Cpu_Buffer* buffer) {
    if (!buffer) return;
    if (buffer->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef LMK_RHI_ASAN
    size_t usable = buffer->mapping_bytes - (GUARD_PAGE ? _page_size() : 0);
    ASAN_UNPOISON_MEMORY_REGION(buffer->mapping, usable);
#endif
    munmap(buffer->mapping, buffer->mapping_bytes);
    delete buffer;
}

// ---------------------------------------------------------------------------
// The dispatch pool.

struct Pool_Job {
    Pool_Task_Proc proc = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
    uint32_t helpers = 0;   // workers inside the job (under the pool mutex)
    bool priority = false;  // interface work: taken ahead of every other job
    bool listed = false;    // still in Thread_Pool::jobs (under the pool mutex)
    std::atomic<bool> out_of_memory{false};  // a task raised std::bad_alloc
};

struct Thread_Pool {
    std::mutex mutex;
    std::condition_variable work;   // a job was posted, or stop
    std::condition_variable idle;   // a worker left a job
    std::vector<Pool_Job*> jobs;    // jobs that may still have unclaimed tasks; priority jobs first
    std::atomic<uint32_t> priority_jobs{0};  // priority jobs listed
    bool stop = false;
    uint32_t wanted = 0;  // workers whose index is at or past it leave (under the pool mutex)

    std::mutex resizing;  // one change of the worker count at a time; guards `threads`
    std::vector<std::thread> threads;
    std::atomic<uint32_t> worker_count{0};  // threads.size(), for readers on any thread
};

// Takes the job off the list (under the pool mutex); nothing when it is gone.
static void _remove_job(Thread_Pool* pool, Pool_Job* job) {
    if (!job->listed) return;
    auto it = std::find(pool->jobs.begin(), pool->jobs.end(), job);
    if (it != pool->jobs.end()) pool->jobs.erase(it);
    job->listed = false;
    if (job->priority) pool->priority_jobs.fetch_sub(1, std::memory_order_relaxed);
}

static void _run_tasks(Thread_Pool* pool, Pool_Job* job);

// Joins the first listed priority job, if any, until its tasks are claimed.
static void _help_priority(Thread_Pool* pool) {
    Pool_Job* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        for (Pool_Job* j : pool->jobs)
            if (j->priority) {
                job = j;
                break;
            }
        if (!job) return;
        job->helpers++;
    }
    _run_tasks(pool, job);
    std::lock_guard<std::mutex> lock(pool->mutex);
    _remove_job(pool, job);
    if (--job->helpers == 0) pool->idle.notify_all();
}

// Claims and runs tasks until none is left. A thread working on ordinary
// tasks turns to a priority job between two tasks.
// A task that runs out of memory marks the job and claims every task left.
static void _run_tasks(Thread_Pool* pool, Pool_Job* job) {
    for (;;) {
        if (!job->priority && pool && pool->priority_jobs.load(std::memory_order_relaxed) != 0) _help_priority(pool);
        uint32_t i = job->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job->count) return;
        try {
            job->proc(job->context, i);
        } catch (const std::bad_alloc&) {
            job->out_of_memory.store(true, std::memory_order_relaxed);
            job->next.store(job->count, std::memory_order_relaxed);
            return;
        }
    }
}

// A worker leaves between two jobs once the pool has fewer places than its
// index, or once it stops with nothing left to do.
static void _worker_main(Thread_Pool* pool, uint32_t index) {
    // The workers sample, build and upload beside the frames; the interface's
    // thread rasterises its own frame with them, and always works on its own
    // job too, so it never waits for more than the one tile a worker holds.
    common::lower_this_thread_priority();
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->work.wait(lock, [&] { return pool->stop || index >= pool->wanted || !pool->jobs.empty(); });
        if (index >= pool->wanted || pool->jobs.empty()) return;
        Pool_Job* job = pool->jobs.front();
        job->helpers++;
        lock.unlock();
        _run_tasks(pool, job);
        lock.lock();
        // Every task of the job is claimed: nobody else should join it.
        _remove_job(pool, job);
        if (--job->helpers == 0) pool->idle.notify_all();
    }
}

// Starts or ends workers until `worker_count` run (or as many as could be
// started). Jobs in flight go on: a worker that leaves finishes its job
// first, and the submitting thread always works on its own job.
static bool _pool_resize(Thread_Pool* pool, uint32_t worker_count) {
    std::lock_guard<std::mutex> resizing(pool->resizing);
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->wanted = worker_count;
    }
    if (worker_count < pool->threads.size()) {
        pool->work.notify_all();
        for (size_t i = worker_count; i < pool->threads.size(); ++i) pool->threads[i].join();
        pool->threads.resize(worker_count);
    }
    while (pool->threads.size() < worker_count) {
        try {
            pool->threads.emplace_back(_worker_main, pool, (uint32_t)pool->threads.size());
        } catch (const std::system_error&) {
            break;  // no memory for another thread: the submitting thread works too
        }
    }
    const bool all = pool->threads.size() == worker_count;
    if (!all) {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->wanted = (uint32_t)pool->threads.size();
    }
    pool->worker_count.store((uint32_t)pool->threads.size(), std::memory_order_relaxed);
    return all;
}

Thread_Pool* thread_pool_create(uint32_t worker_count) {
    Thread_Pool* pool = new (std::nothrow) Thread_Pool();
    if (!pool) return nullptr;
    _pool_resize(pool, worker_count);
    return pool;
}

void thread_pool_destroy(Thread_Pool* pool) {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
    }
    pool->work.notify_all();
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}

uint32_t thread_pool_worker_count(const Thread_Pool* pool) {
    return pool ? pool->worker_count.load(std::memory_order_relaxed) : 0;
}

static void _pool_run(Thread_Pool* pool, uint32_t task_count, Pool_Task_Proc proc, void* context, bool priority) {
    if (task_count == 0) return;
    Pool_Job job;
    job.proc = proc;
    job.context = context;
    job.count = task_count;
    job.priority = priority;
    if (task_count == 1 || thread_pool_worker_count(pool) == 0) {
        _run_tasks(pool, &job);
        if (job.out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        job.listed = true;
        if (priority) {
            // Behind the priority jobs already waiting, ahead of the rest.
            auto at = pool->jobs.begin();
            while (at != pool->jobs.end() && (*at)->priority) ++at;
            pool->jobs.insert(at, &job);
            pool->priority_jobs.fetch_add(1, std::memory_order_relaxed);
        } else {
            pool->jobs.push_back(&job);
        }
    }
    pool->work.notify_all();
    _run_tasks(pool, &job);
    std::unique_lock<std::mutex> lock(pool->mutex);
    _remove_job(pool, &job);
    pool->idle.wait(lock, [&] { return job.helpers == 0; });
    lock.unlock();
    if (job.out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

void thread_pool_run(Thread_Pool* pool, uint32_t task_count, Pool_Task_Proc proc, void* context) {
    _pool_run(pool, task_count, proc, context, false);
}

void thread_pool_run_priority(Thread_Pool* pool, uint32_t task_count, Pool_Task_Proc proc, void* context) {
    _pool_run(pool, task_count, proc, context, true);
}

bool device_set_thread_count(Device* device, uint32_t threads) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    if (threads == 0) threads = 1;
    return _pool_resize(device->cpu->pool, threads - 1);
}

uint32_t device_thread_count(const Device* device) {
    return device && device->cpu ? thread_pool_worker_count(device->cpu->pool) + 1 : 0;
}

// ---------------------------------------------------------------------------
// Descriptor slots.

// Kind LMK_OBJECT_KIND_DEAD and zeros throughout: larger than any object a
// slot may point at, so a reader of any kind sees an empty resource.
alignas(64) static const u8 DEAD_OBJECT[256] = {};

const void* dead_slot_object() { return DEAD_OBJECT; }

static Descriptor_Heap* _heap(Device* device, Descriptor_Heap_Kind kind) {
    return kind == Descriptor_Heap_Kind::Resources ? &device->resource_heap : &device->sampler_heap;
}

static std::vector<u32>* _free_list(Device* device, Descriptor_Heap_Kind kind) {
    return kind == Descriptor_Heap_Kind::Resources ? &device->resource_free_list : &device->sampler_free_list;
}

static void _store_slot(Descriptor_Heap* heap, u32 slot, const void* object) {
    // Kernels on other threads may read the slot while it is written.
    u64* slots = (u64*)heap->buffer->contents;
    std::atomic_ref<u64>(slots[slot]).store((u64)(uintptr_t)object, std::memory_order_release);
}

bool descriptor_slot_take(Device* device, Descriptor_Heap_Kind kind, u32* slot) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    std::lock_guard<common::Futex_Mutex> lock(device->cpu->descriptor_mutex);
    std::vector<u32>* list = _free_list(device, kind);
    if (list->empty()) return false;
    *slot = list->back();
    list->pop_back();
    return true;
}

void descriptor_slot_write(Device* device, Descriptor_Heap_Kind kind, u32 slot, const void* object) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    Descriptor_Heap* heap = _heap(device, kind);
    LMK_ASSERT(slot < heap->capacity, "Descriptor slot is out of range");
    _store_slot(heap, slot, object ? object : (const void*)DEAD_OBJECT);
}

void descriptor_slot_give_back(Device* device, Descriptor_Heap_Kind kind, u32 slot) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    Descriptor_Heap* heap = _heap(device, kind);
    LMK_ASSERT(slot < heap->capacity, "Descriptor slot is out of range");
    _store_slot(heap, slot, DEAD_OBJECT);
    std::lock_guard<common::Futex_Mutex> lock(device->cpu->descriptor_mutex);
    _free_list(device, kind)->push_back(slot);
}

const void* descriptor_slot_read(const Device* device, Descriptor_Heap_Kind kind, u32 slot) {
    const Descriptor_Heap* heap = kind == Descriptor_Heap_Kind::Resources ? &device->resource_heap : &device->sampler_heap;
    if (!heap->buffer || slot >= heap->capacity) return DEAD_OBJECT;
    const u64* slots = (const u64*)heap->buffer->contents;
    return (const void*)(uintptr_t)std::atomic_ref<const u64>(slots[slot]).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Buffer registry.

void buffer_registry_add(Device* device, Cpu_Buffer* buffer) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    std::unique_lock<std::shared_mutex> lock(device->cpu->registry_mutex);
    device->buffer_registry.push_back(Buffer_Registry_Entry{cpu_buffer_address(buffer), buffer->length, buffer});
}

void buffer_registry_remove(Device* device, Cpu_Buffer* buffer) {
    if (!device->cpu) return;
    std::unique_lock<std::shared_mutex> lock(device->cpu->registry_mutex);
    std::vector<Buffer_Registry_Entry>& reg = device->buffer_registry;
    for (size_t i = 0; i < reg.size(); ++i) {
        if (reg[i].buffer != buffer) continue;
        reg[i] = reg.back();
        reg.pop_back();
        return;
    }
}

Registry_Lookup buffer_registry_find(const Device* device, u64 address) {
    if (!device->cpu) return Registry_Lookup{};
    std::shared_lock<std::shared_mutex> lock(device->cpu->registry_mutex);
    for (const Buffer_Registry_Entry& e : device->buffer_registry) {
        if (address >= e.address && address - e.address < e.size) return Registry_Lookup{e.buffer, address - e.address};
    }
    return Registry_Lookup{};
}

// ---------------------------------------------------------------------------
// Device.

static bool _make_descriptor_heap(Descriptor_Heap* heap, Descriptor_Heap_Kind kind, u32 capacity, const char* label) {
    Cpu_Buffer* buffer = cpu_buffer_create((u64)capacity * DESCRIPTOR_SLOT_BYTES, false);
    if (!buffer) return false;
    buffer->label = label;
    u64* slots = (u64*)buffer->contents;
    for (u32 i = 0; i < capacity; ++i) slots[i] = (u64)(uintptr_t)DEAD_OBJECT;
    *heap = Descriptor_Heap{buffer, kind, capacity};
    return true;
}

static void _fill_free_list(std::vector<u32>* list, u32 capacity) {
    list->clear();
    list->reserve(capacity);
    for (u32 i = capacity; i > 0; --i) list->push_back(i - 1);
}

bool create_device(Device* device, Device_Family family) {
    if (_fault_injection_should_fail(Fault_Kind::Device)) {
        *device = Device{};
        return false;
    }
    return _create_device(device, family);
}
void destroy_device(Device* device) { _destroy_device(device); }

bool _create_device(Device* device, Device_Family family) {
    *device = Device{};
    Cpu_Device* cpu = new (std::nothrow) Cpu_Device();
    if (!cpu) return false;
    // The submitting thread works too: one worker fewer than usable CPUs.
    const uint32_t cpus = common::usable_cpu_count();
    cpu->pool = thread_pool_create(cpus - 1);
    cpu->family = family;
    if (!cpu->pool) {
        delete cpu;
        return false;
    }
    device->cpu = cpu;
    device->supports_apple9_family = family == Device_Family::Apple9;
    if (!device->supports_apple9_family) {
        device->legacy_queue = queue_object_create(cpu);
        if (!device->legacy_queue) {
            _destroy_device(device);
            return false;
        }
    }
    if (!_make_descriptor_heap(&device->resource_heap, Descriptor_Heap_Kind::Resources, RESOURCE_HEAP_SLOTS,
                               "Default_Resource_Descriptor_Heap") ||
        !_make_descriptor_heap(&device->sampler_heap, Descriptor_Heap_Kind::Samplers, SAMPLER_HEAP_SLOTS,
                               "Default_Sampler_Descriptor_Heap")) {
        _destroy_device(device);
        return false;
    }
    _fill_free_list(&device->resource_free_list, RESOURCE_HEAP_SLOTS);
    _fill_free_list(&device->sampler_free_list, SAMPLER_HEAP_SLOTS);
    device->buffer_registry.reserve(BUFFER_REGISTRY_INITIAL_CAPACITY);
    return true;
}

void _destroy_device(Device* device) {
    if (!device) return;
    destroy_shader_compiler(device);
    cpu_buffer_destroy(device->sampler_heap.buffer);
    cpu_buffer_destroy(device->resource_heap.buffer);
    if (device->legacy_queue) queue_object_destroy(device->legacy_queue);
    if (device->cpu) {
        thread_pool_destroy(device->cpu->pool);
        delete device->cpu;
    }
    *device = Device{};
}

bool device_supports_raytracing(const Device* device) { return device && device->cpu && device->cpu->supports_raytracing; }
bool device_supports_metal4(const Device* device) { return device && device->cpu && device->cpu->supports_metal4; }

void log_device_initialized(const Device* device) {
    logging::info(logging::Category::RHI,
                  "CPU device initialized successfully (%d threads, kernels compiled for %s, ray tracing: %s)",
                  int(device_thread_count(device)), shader_target_instruction_set(),
                  device_supports_raytracing(device) ? "Embree" : "none");
}

}  // namespace rhi
