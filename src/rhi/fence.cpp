/*
 * Carries out fences as a thin layer over reference-counted shared events. The fence calls check
 * the record and pass on to the event calls, which share one atomic value, a mutex and a condition
 * variable. A signal stores the value under the mutex and then wakes the waiters; polls read the
 * value without locking. create_fence gives the record the event's first reference, and
 * destroy_fence drops it.
 */
#include "rhi/fence.h"

#include <chrono>
#include <new>

#include "common/assert.h"
#include "rhi/device_cpu.h"

namespace rhi {

Shared_Event* shared_event_create() { return new (std::nothrow) Shared_Event(); }

void shared_event_retain(Shared_Event* event) {
    if (event) ref_retain(event->refs);
}

void shared_event_release(Shared_Event* event) {
    if (event && ref_release(event->refs)) delete event;
}

void shared_event_signal(Shared_Event* event, u64 value) {
    {
        // The value is atomic, yet the store still needs the mutex: a waiter holds it from testing
        // the value until it sleeps, so a signal cannot fall between the two and be missed.
        std::lock_guard<std::mutex> lock(event->mutex);
        event->value.store(value, std::memory_order_release);
    }
    event->changed.notify_all();
}

u64 shared_event_signaled_value(const Shared_Event* event) {
    return event->value.load(std::memory_order_acquire);
}

bool shared_event_wait(Shared_Event* event, u64 value, u32 timeout_ms) {
    if (event->value.load(std::memory_order_acquire) >= value) return true;
    std::unique_lock<std::mutex> lock(event->mutex);
    // The condition is tested again after every wake-up and once more at the time-out, so a
    // spurious wake-up never counts as success.
    return event->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return event->value.load(std::memory_order_acquire) >= value;
    });
}

bool create_fence(Device* device, Fence* fence) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    *fence = Fence{};
    Shared_Event* event = shared_event_create();
    if (!event) return true;
    fence->event = event;
    return false;
}

void fence_set_label(Fence* fence, std::string_view label) {
    if (!fence || !fence->event) return;
    std::lock_guard<std::mutex> lock(fence->event->mutex);
    fence->event->label.assign(label);
}

void destroy_fence(Fence* fence) {
    if (!fence || !fence->event) return;
    shared_event_release(fence->event);
    *fence = Fence{};
}

u64 fence_signaled_value(const Fence* fence) {
    if (!fence || !fence->event) return 0;
    return shared_event_signaled_value(fence->event);
}

bool fence_wait(Fence* fence, u64 value, u32 timeout_ms) {
    LMK_ASSERT(fence != nullptr && fence->event != nullptr, "Fence is invalid");
    return shared_event_wait(fence->event, value, timeout_ms);
}

void fence_signal(Fence* fence, u64 value) {
    LMK_ASSERT(fence != nullptr && fence->event != nullptr, "Fence is invalid");
    shared_event_signal(fence->event, value);
}

}  // namespace rhi
