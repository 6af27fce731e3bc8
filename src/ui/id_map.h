#pragma once
// A flat hash map from non-zero 64-bit ids to small records.
//
// The index is an open-addressing table of (key, value index) pairs with
// linear probing, a power-of-two size kept at most half full, and
// backward-shift deletion (no tombstones). The values live in a dense array in
// insertion order, so a frame that touches its boxes in the order they were
// first seen reads the values nearly sequentially, and the index stays small
// enough to sit in cache. Nothing is allocated once both arrays have their size.
//
// Values move when the map grows or an entry is erased: never keep a pointer
// across an insertion or an erase. Id 0 is never a key.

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
        uint64_t key;    // 0 = empty
        uint32_t value;  // index into values
    };

    std::pmr::memory_resource* allocator = nullptr;
    Slot* slots = nullptr;
    size_t slot_count = 0;  // power of two, or 0
    T* values = nullptr;
    uint64_t* value_keys = nullptr;
    size_t count = 0;
    size_t value_capacity = 0;

    Id_Map() = default;
    Id_Map(const Id_Map&) = delete;
    Id_Map& operator=(const Id_Map&) = delete;
    ~Id_Map() { release(); }

    void init(std::pmr::memory_resource* a, size_t initial) {
        release();
        allocator = a;
        size_t n = 16;
        while (n < initial * 2) n *= 2;
        _rehash(n);
        _grow_values(initial < 8 ? 8 : initial);
    }

    void release() {
        if (slots) allocator->deallocate(slots, slot_count * sizeof(Slot), alignof(Slot));
        if (values) allocator->deallocate(values, value_capacity * sizeof(T), alignof(T));
        if (value_keys) allocator->deallocate(value_keys, value_capacity * sizeof(uint64_t), alignof(uint64_t));
        slots = nullptr;
        values = nullptr;
        value_keys = nullptr;
        slot_count = count = value_capacity = 0;
    }

    size_t size() const { return count; }

    static size_t _hash(uint64_t key) { return (size_t)((key * 0x9E3779B97F4A7C15ull) >> 20); }

    // The index slot of `key`, or of the empty slot where it would go.
    size_t _probe(uint64_t key) const {
        const size_t mask = slot_count - 1;
        size_t i = _hash(key) & mask;
        while (slots[i].key && slots[i].key != key) i = (i + 1) & mask;
        return i;
    }

    T* find(uint64_t key) const {
        if (!key || !slot_count) return nullptr;
        const Slot& s = slots[_probe(key)];
        return s.key ? &values[s.value] : nullptr;
    }

    // Returns the value of `key`, inserting a value-initialised one first;
    // `inserted` tells which happened.
    T* find_or_insert(uint64_t key, bool* inserted = nullptr) {
        LMK_ASSERT(key != 0, "[ui/Id_Map] id 0 is not a key.");
        if ((count + 1) * 2 > slot_count) _rehash(slot_count ? slot_count * 2 : 16);
        const size_t i = _probe(key);
        if (slots[i].key) {
            if (inserted) *inserted = false;
            return &values[slots[i].value];
        }
        if (count == value_capacity) _grow_values(value_capacity ? value_capacity * 2 : 8);
        slots[i].key = key;
        slots[i].value = (uint32_t)count;
        value_keys[count] = key;
        T* v = &values[count];
        memset(static_cast<void*>(v), 0, sizeof(T));
        ::new (v) T();
        ++count;
        if (inserted) *inserted = true;
        return v;
    }

    // Removes every entry for which `pred(key, value)` holds.
    template <class Pred>
    void erase_if(Pred&& pred) {
        for (size_t v = 0; v < count;) {
            if (!pred(value_keys[v], values[v])) {
                ++v;
                continue;
            }
            _erase_slot(_probe(value_keys[v]));
            const size_t last = count - 1;
            if (v != last) {  // the last value fills the gap: repoint its slot
                values[v] = values[last];
                value_keys[v] = value_keys[last];
                slots[_probe(value_keys[v])].value = (uint32_t)v;
            }
            count = last;  // look at position v again
        }
    }

    template <class F>
    void for_each(F&& f) {
        for (size_t v = 0; v < count; ++v) f(value_keys[v], values[v]);
    }

    void _erase_slot(size_t hole) {
        const size_t mask = slot_count - 1;
        slots[hole].key = 0;
        for (size_t j = (hole + 1) & mask; slots[j].key; j = (j + 1) & mask) {
            const size_t home = _hash(slots[j].key) & mask;
            // j stays when its home lies cyclically within (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            slots[j].key = 0;
            hole = j;
        }
    }

    void _rehash(size_t new_count) {
        if (slots) allocator->deallocate(slots, slot_count * sizeof(Slot), alignof(Slot));
        slots = static_cast<Slot*>(allocator->allocate(new_count * sizeof(Slot), alignof(Slot)));
        memset(static_cast<void*>(slots), 0, new_count * sizeof(Slot));
        slot_count = new_count;
        for (size_t v = 0; v < count; ++v) {
            Slot& s = slots[_probe(value_keys[v])];
            s.key = value_keys[v];
            s.value = (uint32_t)v;
        }
    }

    void _grow_values(size_t new_capacity) {
        T* nv = static_cast<T*>(allocator->allocate(new_capacity * sizeof(T), alignof(T)));
        uint64_t* nk = static_cast<uint64_t*>(allocator->allocate(new_capacity * sizeof(uint64_t), alignof(uint64_t)));
        if (count) {
            memcpy(static_cast<void*>(nv), values, count * sizeof(T));
            memcpy(nk, value_keys, count * sizeof(uint64_t));
        }
        if (values) allocator->deallocate(values, value_capacity * sizeof(T), alignof(T));
        if (value_keys) allocator->deallocate(value_keys, value_capacity * sizeof(uint64_t), alignof(uint64_t));
        values = nv;
        value_keys = nk;
        value_capacity = new_capacity;
    }
};

}  // namespace ui
