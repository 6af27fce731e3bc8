#pragma once
// Command queues: submission, fence signals, waits and the residency sets a
// queue keeps.
//
// Each queue is a worker thread that executes committed command buffers in
// order (rhi/queue_cpu.h). The waits here wait for real completion: work that
// is still running is never treated as finished, so memory it uses is never
// freed early. When the nominal 10,000 ms pass, a warning is logged and the
// wait goes on.

#include "rhi/rhi.h"

namespace rhi {

// Whom a queue's work keeps waiting. The interface's queue runs what a frame
// waits for (its thread at the interface's priority); a background queue runs
// work the frames go on beside (sampling, uploads), below the interface's
// thread (common::lower_this_thread_priority).
enum class Queue_Role : u8 { Interface, Background };

// A queue of the device. Asserts "Device is invalid". A queue that could not
// be made is returned empty (the caller treats that as failure).
Queue create_queue(Device* device, Queue_Role role = Queue_Role::Interface);
// Lets the queue finish everything committed to it, then stops its worker and
// frees the residency list. Sets still recorded are not detached from their
// owners' point of view: callers remove their sets first.
void destroy_queue(Queue* queue);

// Commits one ended command buffer. Asserts "Queue is invalid", "Cmd is invalid".
void queue_submit(Queue* queue, _Cmd_Buffer* cmd);
// Signals the fence to `value` once the work committed before has finished.
// Asserts "Queue is invalid", "Fence is invalid".
void queue_signal_fence(Queue* queue, Fence* fence, u64 value);
// Commits the command buffer and waits until it has finished (a fresh event
// signalled after it). Without an event the buffer is still committed and the
// call returns at once. Asserts "Queue is invalid", "Cmd is invalid".
void queue_submit_and_wait(Queue* queue, _Cmd_Buffer* cmd);
// Waits until everything committed so far has finished; returns at once when
// no event can be made. Asserts "Queue is invalid".
void queue_wait_idle(Queue* queue);

// Records and attaches a residency set: nothing when it is already recorded;
// otherwise recorded when fewer than 32 are, and attached. Without a list the
// set is attached unrecorded. Asserts "Queue is invalid", "Residency_Set is invalid".
void queue_add_residency_set(Queue* queue, Residency_Set set);
// When the list exists and does not record the set, nothing happens.
// Otherwise the set is swap-removed from the list (the last recorded set moves
// into its place) and detached; without a list it is detached directly.
// Same assertions.
void queue_remove_residency_set(Queue* queue, Residency_Set set);

// Command buffers the queue has stopped for want of memory so far: one
// submitted after the count was taken ran out when it grew. 0 for an invalid
// queue.
u64 queue_memory_failures(const Queue* queue);

// The sets attached to the queue itself (recorded or not), for diagnostics.
u32 queue_attached_residency_set_count(const Queue* queue);
bool queue_has_attached_residency_set(const Queue* queue, Residency_Set set);

}  // namespace rhi
