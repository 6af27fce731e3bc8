/*
 * Makes the n-th worker start throw std::bad_alloc: arming sets a countdown that start_worker's
 * check takes down by one per start.
 */
#include "common/workers.h"

#include <atomic>

namespace common {

namespace {
std::atomic<uint32_t> g_fault_remaining{0};
std::atomic<bool> g_fault_fired{false};
}  // namespace

void worker_start_fault_arm(uint32_t n) {
    g_fault_fired.store(false);
    g_fault_remaining.store(n);
}

bool worker_start_fault_fired() { return g_fault_fired.load(); }

void _worker_start_fault_check() {
    uint32_t left = g_fault_remaining.load(std::memory_order_relaxed);
    // The thread that takes the countdown from 1 to 0 throws.
    while (left > 0) {
        if (g_fault_remaining.compare_exchange_weak(left, left - 1)) {
            if (left != 1) return;
            g_fault_fired.store(true);
            throw std::bad_alloc();
        }
    }
}

}  // namespace common
