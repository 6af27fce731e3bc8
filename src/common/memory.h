#pragma once
// Memory: growing virtual-memory arenas, the per-thread temporary arena, the
// tracking allocator, and the two small containers built on arenas
// (`Pass_Arena` for data that lives exactly as long as one import, and
// `String_Pool` for interned strings).
//
// Every allocator is a std::pmr::memory_resource, so std::pmr containers take
// them directly.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>

#include "common/lock.h"

namespace common {

// ---------------------------------------------------------------------------
// Growing virtual-memory arena.
//
// A chain of blocks, each reserved in address space up front and committed page
// by page as it fills. A new block (at least `min_block_size`) is chained when an
// allocation does not fit. Single allocations are never freed; destroying the
// arena returns every block to the system. Allocation is serialised by a lock
// inside the arena, so several threads may allocate from one arena. When the
// address space for a block of `min_block_size` cannot be had, a block of just
// what the allocation needs is tried before the allocation fails (nullptr from
// `arena_alloc`, std::bad_alloc from the resource, counted by
// `allocation_failures`). With `keep_spare`, one released block of
// `min_block_size` is kept, pages and all, for the next block the arena needs.
struct Arena_Block;

struct Arena : std::pmr::memory_resource {
    Arena_Block* current = nullptr;
    Arena_Block* spare = nullptr;
    bool keep_spare = false;
    size_t min_block_size = 0;
    size_t committed_total = 0;
    size_t reserved_total = 0;
    Futex_Mutex lock;

  protected:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// Creates an arena whose first block reserves `first_block_size` bytes (nothing
// committed yet). Returns nullptr when the control record or the reservation
// fails. The control record comes from `backing`.
Arena* arena_create(size_t first_block_size, size_t min_block_size, std::pmr::memory_resource* backing);
// Returns every block to the system and frees the control record through `backing`.
void arena_destroy(Arena* arena, std::pmr::memory_resource* backing);
// Allocation that reports failure with nullptr instead of throwing.
void* arena_alloc(Arena* arena, size_t bytes, size_t alignment);

// Position in an arena, for releasing everything allocated after it.
struct Arena_Mark {
    Arena_Block* block = nullptr;
    size_t used = 0;
};
Arena_Mark arena_mark(Arena* arena);
// Releases everything allocated after `mark` (blocks chained later go back to
// the system; memory stays committed in the marked block).
void arena_release_to(Arena* arena, Arena_Mark mark);

// ---------------------------------------------------------------------------
// Per-thread temporary arena: scratch memory that the main loop frees once per
// frame (and workers per task). Created lazily on first use; released when the
// thread ends.
std::pmr::memory_resource* temp_allocator();
// Frees everything in the calling thread's temporary arena.
void temp_free_all();

// Allocation failures the calling thread has seen: an arena that could not
// grow, and failures noted by code that caught std::bad_alloc (or a decoder's
// "out of memory"). Comparing the count before and after a step tells a
// refusal for want of memory from other failures.
uint64_t allocation_failures();
// The same count over every thread of the process.
uint64_t process_allocation_failures();
void note_allocation_failure();
// Names what an allocation failure kept from being made, in words the user
// reads after "out of memory while loading <scene>: " ("the layer a.usda
// could not be read"); counted as a failure too. The load the calling thread
// works for (`Load_Scope`) keeps the first name it is given. Noting allocates
// nothing: a name is kept in fixed room, a longer one cut in the middle
// ("the layer /scenes/a/...c/board.usda could not be read"): its start and
// its end, with the file's name and the words after it, stay.
void note_unmade(std::string_view what);

// A test seam for the paths that memory running out takes: armed on a
// thread, the n-th allocation that thread asks of an arena from now on (n >=
// 1) fails as when the address space is used up, and so does the n-th that
// asks `allocation_fault_should_fail` (a test's own operator new does). It
// fails once. Nothing fails while the seam is disarmed, which is how every
// program but a test runs; other threads never count.
void allocation_fault_arm(uint64_t n);
void allocation_fault_disarm();
// Whether the armed failure has happened on the calling thread.
bool allocation_fault_fired();
// Counts one allocation of the calling thread against the armed seam: true
// for the one that is to fail.
bool allocation_fault_should_fail();

// The account of one load (reading, composing and converting a scene), or of
// another step refused as a whole for want of memory (handing a scene to the
// device, making a render target): the allocation failures of the thread
// that made the scope, and of every worker that load hands it to
// (`Load_Worker_Scope`, as `start_worker` and `run_busy_step` do), and the
// first thing they could not make. A failure anywhere else in the process
// (another load, a frame drawn meanwhile, a render) neither counts in it nor
// names anything in it, so a load is refused for want of memory only for its
// own.
//
// The scope is the calling thread's while it lives; one made inside another
// on the same thread (a load within a load) counts in both.
struct Load_Scope {
    Load_Scope();
    ~Load_Scope();
    Load_Scope(const Load_Scope&) = delete;
    Load_Scope& operator=(const Load_Scope&) = delete;

    // An allocation failure counted in this load.
    bool ran_out() const { return failures_.load(std::memory_order_acquire) != 0; }
    // The first thing noted as not made in this load, or "".
    std::string first_unmade() const;

  private:
    friend void note_allocation_failure();
    friend void note_unmade(std::string_view what);
    void count();
    void name(std::string_view what);

    std::atomic<uint64_t> failures_{0};
    mutable Futex_Mutex lock_;
    // The bytes of a long name kept before the cut; the rest of the room
    // holds "..." and its end.
    static constexpr size_t LOAD_NAME_HEAD_BYTES = 48;
    bool named_ = false;
    uint32_t length_ = 0;
    char first_[200];
    Load_Scope* outer_ = nullptr;
};

// The load the calling thread works for, or null: what a load hands to the
// workers it starts.
Load_Scope* current_load_scope();

// On a worker a load started: its failures count in `load` (null: in no
// load) while this lives.
struct Load_Worker_Scope {
    explicit Load_Worker_Scope(Load_Scope* load);
    ~Load_Worker_Scope();
    Load_Worker_Scope(const Load_Worker_Scope&) = delete;
    Load_Worker_Scope& operator=(const Load_Worker_Scope&) = delete;

  private:
    Load_Scope* previous_;
};

// While one lives, the calling thread's allocation failures are tentative:
// its work is done ahead of need (a layer read by a worker before anyone asks
// for it) and is done again by the thread that needs it when it failed. They
// count for the thread (`allocation_failures`) but not for the process or a
// load, so no step is refused for them, and `note_unmade` names nothing.
struct Tentative_Allocation_Scope {
    Tentative_Allocation_Scope();
    ~Tentative_Allocation_Scope();
    Tentative_Allocation_Scope(const Tentative_Allocation_Scope&) = delete;
    Tentative_Allocation_Scope& operator=(const Tentative_Allocation_Scope&) = delete;

  private:
    bool previous_;
};
bool allocation_failures_tentative();

// Runs `work` where nothing above could answer std::bad_alloc leaving it (a
// worker thread of a step that is refused as a whole for want of memory):
// the failure is counted, and false returned, instead of ending the process.
template <typename F>
bool run_counting_allocation_failure(F&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        note_allocation_failure();
        return false;
    }
}

// A scratch region: everything taken from the temporary arena while the scope
// lives is released when it ends.
struct Temp_Scope {
    Temp_Scope();
    ~Temp_Scope();
    Temp_Scope(const Temp_Scope&) = delete;
    Temp_Scope& operator=(const Temp_Scope&) = delete;
    std::pmr::memory_resource* allocator() const { return temp_allocator(); }

  private:
    Arena_Mark mark_;
};

// ---------------------------------------------------------------------------
// Tracking allocator: wraps another resource (normally the default one) and
// remembers every live allocation. A free of an address it never handed out, or
// with a different size, is a bad free and stops the program. `tracking_report`
// lists what is still allocated.
struct Tracking_Allocation;

struct Tracking_Allocator : std::pmr::memory_resource {
    std::pmr::memory_resource* backing = nullptr;
    void* state = nullptr;  // private bookkeeping

  protected:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* p, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

void tracking_allocator_init(Tracking_Allocator* t, std::pmr::memory_resource* backing);
void tracking_allocator_destroy(Tracking_Allocator* t);
// Number of live allocations and their bytes.
size_t tracking_live_count(const Tracking_Allocator* t);
size_t tracking_live_bytes(const Tracking_Allocator* t);
// Writes the leak report to `out`: "Tracking allocator: no leaks" or a header
// line followed by one line per live allocation. Returns the number of leaks.
size_t tracking_report(const Tracking_Allocator* t, FILE* out);
// Calls `visit` for every live allocation (under the allocator's lock: the
// visitor must not allocate through it).
using Tracking_Visit_Proc = void (*)(const void* address, size_t bytes, size_t alignment, void* user_data);
void tracking_for_each_live(const Tracking_Allocator* t, Tracking_Visit_Proc visit, void* user_data);

// ---------------------------------------------------------------------------
// Pass arena: a growing arena of 4 MiB blocks for one import or one document.
struct Pass_Arena {
    Arena* arena = nullptr;
    std::pmr::memory_resource* backing = nullptr;
    std::pmr::memory_resource* allocator = nullptr;  // the arena as an allocator
};

// False, counted as an allocation failure, when the arena cannot be made.
bool pass_arena_init(Pass_Arena* arena, std::pmr::memory_resource* backing);
void pass_arena_destroy(Pass_Arena* arena);

// ---------------------------------------------------------------------------
// String pool: one stable copy per distinct content. Copies are not
// zero-terminated and stay valid until the pool is destroyed.
struct String_Pool_Lookup;

struct String_Pool {
    Arena* arena = nullptr;
    std::pmr::memory_resource* backing = nullptr;
    size_t block_size = 0;  // 0 means 64 KiB, written back on first use
    String_Pool_Lookup* lookup = nullptr;
};

std::string_view string_pool_intern(String_Pool* pool, std::string_view s);
void string_pool_destroy(String_Pool* pool);

}  // namespace common
