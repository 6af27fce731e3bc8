#pragma once
// A flat hash map from non-zero 64-bit ids to small records: open addressing
// with linear probing, a power-of-two table kept at most half full, and
// backward-shift deletion (no tombstones). Lookups of a warm frame touch one
// or two cache lines; nothing is allocated once the table has its size.
//
// Values move when the table grows or an entry is erased: never keep a
// pointer across an insertion or an erase. Id 0 is never a key.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <type_traits>

#include "common/assert.h"

namespace ui {

template <class T>
struct Id_Map {
    static_assert(std::is_trivially_copyable_v<T>, "Id_Map holds plain records");
    struct Slot {
        uint64_t key;  // 0 = empty
        T value;
    };

    std::pmr::memory_resource* allocator = nullptr;
    Slot* slots = nullptr;
    size_t capacity = 0;  // power of two, or 0
    size_t count = 0;

    Id_Map() = default;
    Id_Map(const Id_Map&) = delete;
    Id_Map& operator=(const Id_Map&) = delete;
    ~Id_Map() { release(); }

    void init(std::pmr::memory_resource* a, size_t initial) {
        release();
        allocator = a;
        size_t cap = 16;
        while (cap < initial * 2) cap *= 2;
        _rehash(cap);
    }

    void release() {
        if (slots) allocator->deallocate(slots, capacity * sizeof(Slot), alignof(Slot));
        slots = nullptr;
        capacity = count = 0;
    }

    size_t size() const { return count; }

    static size_t _hash(uint64_t key) { return (size_t)((key * 0x9E3779B97F4A7C15ull) >> 20); }

    T* find(uint64_t key) const {
        if (!key || !capacity) return nullptr;
        const size_t mask = capacity - 1;
        for (size_t i = _hash(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) return &slots[i].value;
            if (!slots[i].key) return nullptr;
        }
    }

    // Returns the value of `key`, inserting a zeroed one first; `inserted`
    // tells which happened.
    T* find_or_insert(uint64_t key, bool* inserted = nullptr) {
        LMK_ASSERT(key != 0, "[ui/Id_Map] id 0 is not a key.");
        if ((count + 1) * 2 > capacity) _rehash(capacity ? capacity * 2 : 16);
        const size_t mask = capacity - 1;
        for (size_t i = _hash(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) {
                if (inserted) *inserted = false;
                return &slots[i].value;
            }
            if (!slots[i].key) {
                slots[i].key = key;
                memset(&slots[i].value, 0, sizeof(T));
                ::new (&slots[i].value) T();
                ++count;
                if (inserted) *inserted = true;
                return &slots[i].value;
            }
        }
    }

    // Removes every entry for which `pred(key, value)` holds.
    template <class Pred>
    void erase_if(Pred&& pred) {
        for (size_t i = 0; i < capacity;) {
            if (slots[i].key && pred(slots[i].key, slots[i].value))
                _erase_slot(i);  // slot i may now hold a shifted entry: look again
            else
                ++i;
        }
    }

    template <class F>
    void for_each(F&& f) {
        for (size_t i = 0; i < capacity; ++i)
            if (slots[i].key) f(slots[i].key, slots[i].value);
    }

    void _erase_slot(size_t hole) {
        const size_t mask = capacity - 1;
        slots[hole].key = 0;
        --count;
        for (size_t j = (hole + 1) & mask; slots[j].key; j = (j + 1) & mask) {
            const size_t home = _hash(slots[j].key) & mask;
            // Move j back into the hole when its home is not within (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            slots[j].key = 0;
            hole = j;
        }
    }

    void _rehash(size_t new_capacity) {
        Slot* old = slots;
        const size_t old_capacity = capacity;
        slots = static_cast<Slot*>(allocator->allocate(new_capacity * sizeof(Slot), alignof(Slot)));
        memset(static_cast<void*>(slots), 0, new_capacity * sizeof(Slot));
        capacity = new_capacity;
        count = 0;
        const size_t mask = capacity - 1;
        for (size_t k = 0; k < old_capacity; ++k) {
            if (!old[k].key) continue;
            size_t i = _hash(old[k].key) & mask;
            while (slots[i].key) i = (i + 1) & mask;
            slots[i] = old[k];
            ++count;
        }
        if (old) allocator->deallocate(old, old_capacity * sizeof(Slot), alignof(Slot));
    }
};

}  // namespace ui
