#pragma once
// A small futex-style mutex: an uncontended lock or unlock is one atomic
// operation, and a waiter sleeps until woken.

#include <atomic>
#include <cstdint>

namespace common {

struct Futex_Mutex {
    std::atomic<uint32_t> word{0};  // 0 free, 1 held, 2 held with waiters

    void lock() {
        uint32_t expected = 0;
        if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
        // Mark contended and sleep until the holder wakes us.
        while (word.exchange(2, std::memory_order_acquire) != 0) word.wait(2, std::memory_order_relaxed);
    }
    void unlock() {
        if (word.exchange(0, std::memory_order_release) == 2) word.notify_one();
    }
};

}  // namespace common
