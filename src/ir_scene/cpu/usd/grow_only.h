#pragma once
// Grow-only containers whose existing entries can be read without a lock while
// one writer (holding its owner's exclusive lock) appends.
//
// Entries never move: an array grows by chaining chunks of doubling size, and
// a hash map that needs more room builds a new table, publishes it and keeps
// the old one readable until the owner is destroyed. A writer fills an entry
// completely before publishing it with a release store (the array's count, a
// map slot's key); readers load with acquire and never see half an entry.
//
// A reader racing with an insertion may miss the new entry (it is looking at
// the table of a moment before). Callers that must not miss what exists re-look
// under the owner's lock, as the interning paths do before inserting.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <type_traits>

namespace usd {

// Array of T indexed by u32. Chunk k holds 2^(k + FIRST_LOG2) entries.
template <typename T, uint32_t FIRST_LOG2 = 10>
struct Grow_Only_Array {
    static constexpr uint32_t CHUNK_COUNT = 33 - FIRST_LOG2;
    std::atomic<T*> chunks[CHUNK_COUNT] = {};
    std::atomic<uint32_t> count{0};
    std::pmr::memory_resource* allocator = nullptr;

    explicit Grow_Only_Array(std::pmr::memory_resource* a) : allocator(a) {}
    Grow_Only_Array(const Grow_Only_Array&) = delete;
    Grow_Only_Array& operator=(const Grow_Only_Array&) = delete;
    ~Grow_Only_Array() { release(); }

    static uint64_t chunk_size(uint32_t k) { return uint64_t(1) << (k + FIRST_LOG2); }
    static void locate(uint32_t i, uint32_t* chunk, uint64_t* offset) {
        uint64_t block = (uint64_t(i) >> FIRST_LOG2) + 1;
        uint32_t k = uint32_t(63 - std::countl_zero(block));
        *chunk = k;
        *offset = uint64_t(i) - (chunk_size(k) - chunk_size(0));
    }

    // Published entries (acquire: every entry below is complete).
    uint32_t size() const { return count.load(std::memory_order_acquire); }
    // Entry `i`; the caller knows `i` < size().
    T& operator[](uint32_t i) const {
        uint32_t k;
        uint64_t offset;
        locate(i, &k, &offset);
        return chunks[k].load(std::memory_order_acquire)[offset];
    }
    // Room for at least `n` entries without allocating on push.
    void reserve(uint32_t n) {
        if (n == 0) return;
        uint32_t k;
        uint64_t offset;
        locate(n - 1, &k, &offset);
        for (uint32_t c = 0; c <= k; ++c) ensure_chunk(c);
    }
    void ensure_chunk(uint32_t k) {
        if (chunks[k].load(std::memory_order_relaxed) != nullptr) return;
        void* p = allocator->allocate(sizeof(T) * chunk_size(k), alignof(T));
        chunks[k].store(static_cast<T*>(p), std::memory_order_release);
    }
    // Writer only. Constructs the entry in place, then publishes it; returns
    // its index. Throws std::bad_alloc when a chunk cannot be had.
    template <typename... Args>
    uint32_t push_back(Args&&... args) {
        uint32_t i = count.load(std::memory_order_relaxed);
        uint32_t k;
        uint64_t offset;
        locate(i, &k, &offset);
        ensure_chunk(k);
        new (chunks[k].load(std::memory_order_relaxed) + offset) T(static_cast<Args&&>(args)...);
        count.store(i + 1, std::memory_order_release);
        return i;
    }
    void release() {
        for (uint32_t k = 0; k < CHUNK_COUNT; ++k) {
            T* p = chunks[k].load(std::memory_order_relaxed);
            if (p == nullptr) continue;
            if constexpr (!std::is_trivially_destructible_v<T>) {
                uint32_t n = count.load(std::memory_order_relaxed);
                uint64_t first = chunk_size(k) - chunk_size(0);
                for (uint64_t j = 0; j < chunk_size(k) && first + j < n; ++j) p[j].~T();
            }
            allocator->deallocate(p, sizeof(T) * chunk_size(k), alignof(T));
            chunks[k].store(nullptr, std::memory_order_relaxed);
        }
        count.store(0, std::memory_order_relaxed);
    }
};

// Map from a non-zero u64 key to a u32 value, open addressing with linear
// probing, at most half full. Key 0 marks an empty slot.
struct Grow_Only_Id_Map {
    struct Slot {
        std::atomic<uint64_t> key;
        uint32_t value;
    };
    struct Table {
        Slot* slots = nullptr;
        uint64_t capacity = 0;  // power of two
        Table* retired = nullptr;  // the table this one replaced
    };

    std::atomic<Table*> table{nullptr};
    uint64_t count = 0;  // writer only
    std::pmr::memory_resource* allocator = nullptr;

    explicit Grow_Only_Id_Map(std::pmr::memory_resource* a) : allocator(a) {}
    Grow_Only_Id_Map(const Grow_Only_Id_Map&) = delete;
    Grow_Only_Id_Map& operator=(const Grow_Only_Id_Map&) = delete;
    ~Grow_Only_Id_Map() { release(); }

    static uint64_t hash(uint64_t key) {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        key *= 0xC4CEB9FE1A85EC53ull;
        return key ^ (key >> 33);
    }

    // Lock-free lookup; false when absent (or inserted concurrently).
    bool find(uint64_t key, uint32_t* value) const {
        const Table* t = table.load(std::memory_order_acquire);
        if (t == nullptr) return false;
        uint64_t mask = t->capacity - 1;
        for (uint64_t at = hash(key) & mask;; at = (at + 1) & mask) {
            uint64_t k = t->slots[at].key.load(std::memory_order_acquire);
            if (k == 0) return false;
            if (k == key) {
                *value = t->slots[at].value;
                return true;
            }
        }
    }

    Table* _new_table(uint64_t capacity) {
        auto* t = static_cast<Table*>(allocator->allocate(sizeof(Table), alignof(Table)));
        new (t) Table();
        t->slots = static_cast<Slot*>(allocator->allocate(sizeof(Slot) * capacity, alignof(Slot)));
        for (uint64_t i = 0; i < capacity; ++i) {
            new (&t->slots[i].key) std::atomic<uint64_t>(0);
            t->slots[i].value = 0;
        }
        t->capacity = capacity;
        return t;
    }
    static void _place(Table* t, uint64_t key, uint32_t value) {
        uint64_t mask = t->capacity - 1;
        uint64_t at = hash(key) & mask;
        while (t->slots[at].key.load(std::memory_order_relaxed) != 0) at = (at + 1) & mask;
        t->slots[at].value = value;
        t->slots[at].key.store(key, std::memory_order_release);
    }
    // Writer only: room for `n` keys.
    void reserve(uint64_t n) {
        Table* old = table.load(std::memory_order_relaxed);
        if (old != nullptr && n * 2 <= old->capacity) return;
        uint64_t capacity = 16;
        while (capacity < n * 2) capacity *= 2;
        Table* t = _new_table(capacity);
        if (old != nullptr) {
            for (uint64_t i = 0; i < old->capacity; ++i) {
                uint64_t k = old->slots[i].key.load(std::memory_order_relaxed);
                if (k != 0) _place(t, k, old->slots[i].value);
            }
        }
        t->retired = old;
        table.store(t, std::memory_order_release);
    }
    // Writer only: inserts a key known to be absent.
    void insert(uint64_t key, uint32_t value) {
        reserve(count + 1);
        _place(table.load(std::memory_order_relaxed), key, value);
        ++count;
    }
    void release() {
        Table* t = table.load(std::memory_order_relaxed);
        while (t != nullptr) {
            Table* next = t->retired;
            allocator->deallocate(t->slots, sizeof(Slot) * t->capacity, alignof(Slot));
            allocator->deallocate(t, sizeof(Table), alignof(Table));
            t = next;
        }
        table.store(nullptr, std::memory_order_relaxed);
        count = 0;
    }
};

}  // namespace usd
