#pragma once
// Fences: shared events that queues signal and the CPU polls or waits for.
//
// A shared event is a 64-bit value with a condition variable. Queues signal it
// when the work committed before the signal has finished; owners poll the
// value or wait for a value with a time-out. Events are reference counted: a
// queue holds a reference for every signal it still has to perform, so
// destroying a fence with a signal in flight frees nothing early.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "rhi/rhi.h"

namespace rhi {

struct Shared_Event {
    std::atomic<uint32_t> refs{1};
    std::atomic<u64> value{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::string label;
};

// Null when the event cannot be made.
Shared_Event* shared_event_create();
void shared_event_retain(Shared_Event* event);
void shared_event_release(Shared_Event* event);
// Sets the value and wakes every waiter.
void shared_event_signal(Shared_Event* event, u64 value);
u64 shared_event_signaled_value(const Shared_Event* event);
// Waits until the value is at least `value`; false when `timeout_ms` passed
// first.
bool shared_event_wait(Shared_Event* event, u64 value, u32 timeout_ms);

// Makes a new event. Returns true on failure (the fence stays empty).
// Asserts "Device is nil", "Device is invalid".
bool create_fence(Device* device, Fence* fence);
// Labels the event; nothing for an empty fence.
void fence_set_label(Fence* fence, std::string_view label);
// Drops the owner's reference and clears the record; nothing for an empty fence.
void destroy_fence(Fence* fence);
// The last signalled value (0 for an empty fence).
u64 fence_signaled_value(const Fence* fence);
// Waits for `value`; false on time-out. Asserts "Fence is invalid".
bool fence_wait(Fence* fence, u64 value, u32 timeout_ms);
// Signals `value` from the CPU (work that watches the fence sees it at once).
// Asserts "Fence is invalid".
void fence_signal(Fence* fence, u64 value);

}  // namespace rhi
