#include "common/memory.h"
#include "common/thread_exit.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "common/assert.h"
#include "common/bytes.h"

namespace common {

// ---------------------------------------------------------------------------
// Arena

struct Arena_Block {
    Arena_Block* prev;
    size_t reserved;   // bytes of address space, header included
    size_t committed;  // bytes readable and writable from the start of the block
    size_t used;       // bytes handed out from the start of the block, header included
};

static constexpr size_t COMMIT_GRANULE = 64 * 1024;

static size_t _page_size() {
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

static Arena_Block* _block_reserve(size_t size) {
    size = align_up(size < COMMIT_GRANULE ? COMMIT_GRANULE : size, _page_size());
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    size_t first = align_up(sizeof(Arena_Block), _page_size());
    if (mprotect(p, first, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, size);
        return nullptr;
    }
    Arena_Block* b = static_cast<Arena_Block*>(p);
    b->prev = nullptr;
    b->reserved = size;
    b->committed = first;
    b->used = sizeof(Arena_Block);
    return b;
}

static void _block_release(Arena_Block* b) { munmap(b, b->reserved); }

static bool _block_commit(Arena_Block* b, size_t end) {
    if (end <= b->committed) return true;
    size_t target = align_up(end, COMMIT_GRANULE);
    if (target > b->reserved) target = b->reserved;
    char* base = reinterpret_cast<char*>(b);
    if (mprotect(base + b->committed, target - b->committed, PROT_READ | PROT_WRITE) != 0) return false;
    b->committed = target;
    return true;
}

// Tries to carve `bytes` at `alignment` out of `b`; nullptr when it does not fit.
static void* _block_take(Arena_Block* b, size_t bytes, size_t alignment) {
    uintptr_t base = reinterpret_cast<uintptr_t>(b);
    uintptr_t at = (base + b->used + (alignment - 1)) & ~(uintptr_t)(alignment - 1);
    size_t end = (size_t)(at - base);
    if (end > b->reserved || bytes > b->reserved - end) return nullptr;
    end += bytes;
    if (!_block_commit(b, end)) return nullptr;
    b->used = end;
    return reinterpret_cast<void*>(at);
}

namespace {
thread_local uint64_t g_allocation_failures = 0;
std::atomic<uint64_t> g_process_allocation_failures{0};
thread_local bool t_tentative = false;
thread_local Load_Scope* t_load = nullptr;
}  // namespace

uint64_t allocation_failures() { return g_allocation_failures; }
uint64_t process_allocation_failures() { return g_process_allocation_failures.load(std::memory_order_relaxed); }

void note_allocation_failure() {
    ++g_allocation_failures;
    if (t_tentative) return;
    g_process_allocation_failures.fetch_add(1, std::memory_order_relaxed);
    for (Load_Scope* load = t_load; load; load = load->outer_) load->count();
}

void note_unmade(std::string_view what) {
    ++g_allocation_failures;
    if (t_tentative) return;
    g_process_allocation_failures.fetch_add(1, std::memory_order_relaxed);
    for (Load_Scope* load = t_load; load; load = load->outer_) {
        load->name(what);
        load->count();
    }
}

Tentative_Allocation_Scope::Tentative_Allocation_Scope() : previous_(t_tentative) { t_tentative = true; }
Tentative_Allocation_Scope::~Tentative_Allocation_Scope() { t_tentative = previous_; }
bool allocation_failures_tentative() { return t_tentative; }

Load_Scope::Load_Scope() : outer_(t_load) { t_load = this; }
Load_Scope::~Load_Scope() { t_load = outer_; }

void Load_Scope::count() { failures_.fetch_add(1, std::memory_order_release); }

// Named before it is counted: a load that sees its failure sees its name.
void Load_Scope::name(std::string_view what) {
    std::lock_guard<Futex_Mutex> guard(lock_);
    if (named_) return;
    named_ = true;
    if (what.size() <= sizeof first_) {
        length_ = uint32_t(what.size());
        std::memcpy(first_, what.data(), length_);
        return;
    }
    // Too long for its room: cut in the middle, so that what names the thing
    // last (a path's file name) and the words after it stay. Neither cut
    // splits a UTF-8 sequence.
    static constexpr std::string_view CUT = "...";
    auto continuation = [](char c) { return (uint8_t(c) & 0xC0) == 0x80; };
    size_t head = LOAD_NAME_HEAD_BYTES;
    while (head > 0 && continuation(what[head])) --head;
    size_t tail_from = what.size() - (sizeof first_ - LOAD_NAME_HEAD_BYTES - CUT.size());
    while (tail_from < what.size() && continuation(what[tail_from])) ++tail_from;
    std::memcpy(first_, what.data(), head);
    std::memcpy(first_ + head, CUT.data(), CUT.size());
    std::memcpy(first_ + head + CUT.size(), what.data() + tail_from, what.size() - tail_from);
    length_ = uint32_t(head + CUT.size() + what.size() - tail_from);
}

std::string Load_Scope::first_unmade() const {
    std::lock_guard<Futex_Mutex> guard(lock_);
    return named_ ? std::string(first_, length_) : std::string();
}

Load_Scope* current_load_scope() { return t_load; }

Load_Worker_Scope::Load_Worker_Scope(Load_Scope* load) : previous_(t_load) { t_load = load; }
Load_Worker_Scope::~Load_Worker_Scope() { t_load = previous_; }

// A block of at least `size` bytes (`need` at the least when address space is
// short): the spare when it is large enough, else a new reservation.
static Arena_Block* _arena_new_block(Arena* arena, size_t size, size_t need) {
    Arena_Block* spare = arena->spare;
    if (spare && spare->reserved >= need) {
        arena->spare = nullptr;
        spare->used = sizeof(Arena_Block);
        return spare;
    }
    Arena_Block* b = _block_reserve(size);
    if (!b && spare) {
        arena->spare = nullptr;
        _block_release(spare);
        b = _block_reserve(size);
    }
    if (!b && size > need) b = _block_reserve(need);
    return b;
}

// Gives a block that leaves the chain back to the system, or keeps it as the
// spare.
static void _arena_drop_block(Arena* arena, Arena_Block* b) {
    if (arena->keep_spare && !arena->spare && b->reserved == align_up(arena->min_block_size, _page_size())) {
        b->prev = nullptr;
        arena->spare = b;
        return;
    }
    _block_release(b);
}

namespace {
thread_local uint64_t t_fault_countdown = 0;  // 0: disarmed
thread_local bool t_fault_fired = false;
}  // namespace

void allocation_fault_arm(uint64_t n) {
    t_fault_countdown = n;
    t_fault_fired = false;
}
void allocation_fault_disarm() { t_fault_countdown = 0; }
bool allocation_fault_fired() { return t_fault_fired; }
bool allocation_fault_should_fail() {
    if (t_fault_countdown == 0 || --t_fault_countdown != 0) return false;
    t_fault_fired = true;
    return true;
}

void* arena_alloc(Arena* arena, size_t bytes, size_t alignment) {
    if (alignment == 0) alignment = 1;
    if (allocation_fault_should_fail()) return nullptr;
    LMK_ASSERT((alignment & (alignment - 1)) == 0, "Alignment must be a power of two");
    std::lock_guard<Futex_Mutex> guard(arena->lock);
    if (arena->current) {
        if (void* p = _block_take(arena->current, bytes, alignment)) return p;
    }
    size_t need = sizeof(Arena_Block) + alignment + bytes;
    if (need < bytes) return nullptr;  // overflow
    size_t size = need > arena->min_block_size ? need : arena->min_block_size;
    Arena_Block* b = _arena_new_block(arena, size, need);
    if (!b) return nullptr;
    b->prev = arena->current;
    arena->current = b;
    arena->reserved_total += b->reserved;
    return _block_take(b, bytes, alignment);
}

void* Arena::do_allocate(size_t bytes, size_t alignment) {
    void* p = arena_alloc(this, bytes, alignment);
    if (!p) {
        note_allocation_failure();
        throw std::bad_alloc();
    }
    return p;
}

Arena* arena_create(size_t first_block_size, size_t min_block_size, std::pmr::memory_resource* backing) {
    void* mem = nullptr;
    try {
        mem = backing->allocate(sizeof(Arena), alignof(Arena));
    } catch (...) {
        return nullptr;
    }
    Arena* a = new (mem) Arena();
    a->min_block_size = min_block_size;
    Arena_Block* b = _block_reserve(first_block_size);
    if (!b) {
        a->~Arena();
        backing->deallocate(mem, sizeof(Arena), alignof(Arena));
        return nullptr;
    }
    a->current = b;
    a->reserved_total = b->reserved;
    return a;
}

void arena_destroy(Arena* arena, std::pmr::memory_resource* backing) {
    if (!arena) return;
    Arena_Block* b = arena->current;
    while (b) {
        Arena_Block* prev = b->prev;
        _block_release(b);
        b = prev;
    }
    if (arena->spare) _block_release(arena->spare);
    arena->~Arena();
    backing->deallocate(arena, sizeof(Arena), alignof(Arena));
}

Arena_Mark arena_mark(Arena* arena) {
    std::lock_guard<Futex_Mutex> guard(arena->lock);
    return Arena_Mark{arena->current, arena->current ? arena->current->used : 0};
}

void arena_release_to(Arena* arena, Arena_Mark mark) {
    std::lock_guard<Futex_Mutex> guard(arena->lock);
    while (arena->current && arena->current != mark.block) {
        Arena_Block* prev = arena->current->prev;
        arena->reserved_total -= arena->current->reserved;
        _arena_drop_block(arena, arena->current);
        arena->current = prev;
    }
    if (arena->current && mark.used >= sizeof(Arena_Block) && mark.used <= arena->current->used)
        arena->current->used = mark.used;
}

// ---------------------------------------------------------------------------
// Releases at thread exit
//
// One key for the process, made at the first registration; its value on a
// thread is that thread's list (static thread storage, nothing allocated).
// Setting a key's value allocates nothing for the first few dozen keys a
// process makes, which this one is among (and when it would, a failure is
// reported, not fatal).

namespace {

constexpr int THREAD_EXIT_SLOTS = 8;

struct Thread_Exit_List {
    void (*release[THREAD_EXIT_SLOTS])(void*);
    void* data[THREAD_EXIT_SLOTS];
    int count;
};

thread_local Thread_Exit_List t_exit_list;

void _run_thread_exit_list(void* p) {
    Thread_Exit_List* list = static_cast<Thread_Exit_List*>(p);
    while (list->count > 0) {
        const int i = --list->count;
        list->release[i](list->data[i]);
    }
}

struct Thread_Exit_Key {
    pthread_key_t key{};
    bool made = false;
    Thread_Exit_Key() { made = pthread_key_create(&key, _run_thread_exit_list) == 0; }
};

}  // namespace

bool call_at_thread_exit(void (*release)(void*), void* data) {
    static const Thread_Exit_Key exit_key;
    Thread_Exit_List& list = t_exit_list;
    if (!exit_key.made || list.count == THREAD_EXIT_SLOTS) return false;
    if (list.count == 0 && pthread_setspecific(exit_key.key, &list) != 0) return false;
    list.release[list.count] = release;
    list.data[list.count] = data;
    list.count++;
    return true;
}

// ---------------------------------------------------------------------------
// Per-thread temporary arena
//
// A thread whose arena cannot be made (no address space left) gets an
// allocator that refuses every allocation (std::bad_alloc, counted by
// `allocation_failures`): its work fails, the process goes on. The next use
// tries again.

namespace {

// Plain values: see `call_at_thread_exit`.
thread_local Arena* t_temp_arena = nullptr;
thread_local Arena_Mark t_temp_base;

// What a thread without an arena allocates from: nothing.
struct Refusing_Resource final : std::pmr::memory_resource {
  protected:
    void* do_allocate(size_t, size_t) override {
        note_allocation_failure();
        throw std::bad_alloc();
    }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

Refusing_Resource g_refusing_resource;

void _release_temp_arena(void* arena) {
    arena_destroy(static_cast<Arena*>(arena), std::pmr::new_delete_resource());
    if (t_temp_arena == arena) t_temp_arena = nullptr;
}

// A thread's scratch starts in a small block, so that the many threads that
// need little of it do not each hold 64 MiB of address space (which a process
// under an address-space limit runs out of); a thread that needs more chains
// 64 MiB blocks and keeps one of them between scopes, so that the next scope
// finds its pages ready.
constexpr size_t TEMP_FIRST_BLOCK = 1ull << 20;
constexpr size_t TEMP_SMALLEST_FIRST_BLOCK = 64ull << 10;
constexpr size_t TEMP_BLOCK = 64ull << 20;

// The calling thread's arena, made at its first use; null when it cannot be
// made (counted as a failed allocation).
Arena* _temp_arena() {
    if (t_temp_arena) return t_temp_arena;
    Arena* arena = arena_create(TEMP_FIRST_BLOCK, TEMP_BLOCK, std::pmr::new_delete_resource());
    if (!arena) arena = arena_create(TEMP_SMALLEST_FIRST_BLOCK, TEMP_BLOCK, std::pmr::new_delete_resource());
    if (arena && !call_at_thread_exit(_release_temp_arena, arena)) {
        arena_destroy(arena, std::pmr::new_delete_resource());
        arena = nullptr;
    }
    if (!arena) {
        note_allocation_failure();
        return nullptr;
    }
    arena->keep_spare = true;
    t_temp_base = arena_mark(arena);
    t_temp_arena = arena;
    return arena;
}

}  // namespace

std::pmr::memory_resource* temp_allocator() {
    Arena* arena = _temp_arena();
    return arena ? static_cast<std::pmr::memory_resource*>(arena) : &g_refusing_resource;
}

void temp_free_all() {
    if (t_temp_arena) arena_release_to(t_temp_arena, t_temp_base);
}

Temp_Scope::Temp_Scope() {
    if (Arena* arena = _temp_arena()) mark_ = arena_mark(arena);
}

Temp_Scope::~Temp_Scope() {
    // A scope that began before the thread had an arena ends at the arena's
    // start.
    if (t_temp_arena) arena_release_to(t_temp_arena, mark_.block ? mark_ : t_temp_base);
}

// ---------------------------------------------------------------------------
// Tracking allocator

struct Tracking_Allocation {
    size_t bytes;
    size_t alignment;
    unsigned long long sequence;
};

namespace {
struct Tracking_State {
    std::mutex mutex;
    std::unordered_map<void*, Tracking_Allocation> live;
    unsigned long long next_sequence = 1;
    size_t live_bytes = 0;
};
}  // namespace

void tracking_allocator_init(Tracking_Allocator* t, std::pmr::memory_resource* backing) {
    t->backing = backing ? backing : std::pmr::new_delete_resource();
    t->state = new Tracking_State();
}

void tracking_allocator_destroy(Tracking_Allocator* t) {
    delete static_cast<Tracking_State*>(t->state);
    t->state = nullptr;
}

void* Tracking_Allocator::do_allocate(size_t bytes, size_t alignment) {
    void* p = backing->allocate(bytes, alignment);
    auto* s = static_cast<Tracking_State*>(state);
    try {
        std::lock_guard<std::mutex> guard(s->mutex);
        s->live[p] = Tracking_Allocation{bytes, alignment, s->next_sequence++};
        s->live_bytes += bytes;
    } catch (const std::bad_alloc&) {
        // No room to remember it: the allocation fails as a whole.
        backing->deallocate(p, bytes, alignment);
        throw;
    }
    return p;
}

void Tracking_Allocator::do_deallocate(void* p, size_t bytes, size_t alignment) {
    if (!p) return;
    auto* s = static_cast<Tracking_State*>(state);
    {
        std::lock_guard<std::mutex> guard(s->mutex);
        auto it = s->live.find(p);
        if (it == s->live.end() || it->second.bytes != bytes) {
            std::fprintf(stderr, "Tracking allocator: bad free of %p (%zu bytes)%s\n", p, bytes,
                         it == s->live.end() ? ": not allocated here" : ": size differs from the allocation");
            std::fflush(stderr);
            std::abort();
        }
        s->live_bytes -= it->second.bytes;
        s->live.erase(it);
    }
    backing->deallocate(p, bytes, alignment);
}

size_t tracking_live_count(const Tracking_Allocator* t) {
    auto* s = static_cast<Tracking_State*>(t->state);
    std::lock_guard<std::mutex> guard(s->mutex);
    return s->live.size();
}

size_t tracking_live_bytes(const Tracking_Allocator* t) {
    auto* s = static_cast<Tracking_State*>(t->state);
    std::lock_guard<std::mutex> guard(s->mutex);
    return s->live_bytes;
}

size_t tracking_report(const Tracking_Allocator* t, FILE* out) {
    auto* s = static_cast<Tracking_State*>(t->state);
    std::lock_guard<std::mutex> guard(s->mutex);
    if (s->live.empty()) {
        std::fprintf(out, "Tracking allocator: no leaks\n");
        return 0;
    }
    std::fprintf(out, "Tracking allocator: %zu leaked allocation%s (%zu bytes)\n", s->live.size(),
                 s->live.size() == 1 ? "" : "s", s->live_bytes);
    for (const auto& [p, a] : s->live)
        std::fprintf(out, "  leak #%llu: %zu bytes at %p (alignment %zu)\n", a.sequence, a.bytes, p, a.alignment);
    std::fflush(out);
    return s->live.size();
}

void tracking_for_each_live(const Tracking_Allocator* t, Tracking_Visit_Proc visit, void* user_data) {
    auto* s = static_cast<Tracking_State*>(t->state);
    std::lock_guard<std::mutex> guard(s->mutex);
    for (const auto& [p, a] : s->live) visit(p, a.bytes, a.alignment, user_data);
}

// ---------------------------------------------------------------------------
// Pass arena

static constexpr size_t PASS_ARENA_BLOCK = 4u << 20;

bool pass_arena_init(Pass_Arena* arena, std::pmr::memory_resource* backing) {
    LMK_ASSERT(arena != nullptr, "Pass_Arena pointer is nil");
    if (!backing) backing = std::pmr::get_default_resource();
    Arena* a = arena_create(PASS_ARENA_BLOCK, PASS_ARENA_BLOCK, backing);
    if (!a) {
        note_allocation_failure();
        return false;
    }
    arena->arena = a;
    arena->backing = backing;
    arena->allocator = a;
    return true;
}

void pass_arena_destroy(Pass_Arena* arena) {
    if (arena->arena) arena_destroy(arena->arena, arena->backing);
    arena->arena = nullptr;
    arena->backing = nullptr;
    arena->allocator = nullptr;
}

// ---------------------------------------------------------------------------
// String pool

struct String_Pool_Lookup {
    std::pmr::unordered_set<std::string_view> set;
    explicit String_Pool_Lookup(std::pmr::memory_resource* r) : set(64, r) {}
};

static constexpr size_t STRING_POOL_DEFAULT_BLOCK = 64 * 1024;

std::string_view string_pool_intern(String_Pool* pool, std::string_view s) {
    LMK_ASSERT(pool != nullptr, "String_Pool pointer is nil");
    if (s.empty()) return {};
    if (!pool->arena) {
        if (!pool->backing) pool->backing = std::pmr::get_default_resource();
        if (pool->block_size == 0) pool->block_size = STRING_POOL_DEFAULT_BLOCK;
        Arena* a = arena_create(pool->block_size, pool->block_size, pool->backing);
        if (!a) return {};
        void* mem = arena_alloc(a, sizeof(String_Pool_Lookup), alignof(String_Pool_Lookup));
        if (!mem) {
            arena_destroy(a, pool->backing);
            return {};
        }
        try {
            pool->lookup = new (mem) String_Pool_Lookup(a);
        } catch (...) {
            arena_destroy(a, pool->backing);
            return {};
        }
        pool->arena = a;
    } else {
        auto it = pool->lookup->set.find(s);
        if (it != pool->lookup->set.end()) return *it;
    }
    char* copy = static_cast<char*>(arena_alloc(pool->arena, s.size(), 1));
    if (!copy) return {};
    std::memcpy(copy, s.data(), s.size());
    std::string_view stored(copy, s.size());
    try {
        pool->lookup->set.insert(stored);
    } catch (...) {
        return {};
    }
    return stored;
}

void string_pool_destroy(String_Pool* pool) {
    if (pool->arena) {
        pool->lookup->~String_Pool_Lookup();
        arena_destroy(pool->arena, pool->backing);
    }
    pool->arena = nullptr;
    pool->backing = nullptr;
    pool->block_size = 0;
    pool->lookup = nullptr;
}

}  // namespace common
