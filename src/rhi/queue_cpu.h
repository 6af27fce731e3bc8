#pragma once
// The worker thread behind a queue.
//
// A queue executes what was committed to it strictly in order: command buffers
// (run to completion, one after the other) and event signals (performed once
// everything committed before them has finished). Every committed object is
// retained until the worker is done with it, so owners may drop their
// references at any time without freeing memory the worker still uses.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rhi/rhi.h"

namespace rhi {

struct Queue_Item {
    Cmd_Buffer_Object* cmd = nullptr;  // execute this command buffer, or
    Shared_Event* event = nullptr;     // signal this event
    u64 value = 0;                     // to this value
};

struct Queue_Object {
    Cpu_Device* device = nullptr;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<Queue_Item> items;
    bool stop = false;
    std::thread thread;
    // The residency sets attached to the queue itself, whether or not the
    // queue's bookkeeping list records them (the 33rd set and later are
    // attached without being recorded).
    std::vector<Residency_Set_Object*> attached_sets;
    // True while an item is being executed (by the worker, or by a caller
    // that runs its own submission in place).
    bool busy = false;
    // Command buffers executed so far (for diagnostics and tests).
    u64 executed = 0;
    // Command buffers that ran out of memory and were stopped there.
    std::atomic<u64> out_of_memory{0};
};

// Null when the worker cannot be started. A background queue's worker runs
// below the interface's thread (common::lower_this_thread_priority).
Queue_Object* queue_object_create(Cpu_Device* device, bool background = false);
// Lets the worker finish everything committed so far, then joins it and frees
// the queue. Logs a warning when that takes longer than the nominal wait.
void queue_object_destroy(Queue_Object* queue);
// Both retain what they enqueue.
void queue_object_commit(Queue_Object* queue, Cmd_Buffer_Object* cmd);
void queue_object_signal(Queue_Object* queue, Shared_Event* event, u64 value);
// Waits until everything committed so far has finished. It waits for real
// completion; once the nominal `QUEUE_WAIT_TIMEOUT_MS` has passed it logs a
// warning naming `what` and keeps waiting.
void queue_object_wait_idle(Queue_Object* queue, const char* what);
// Commits the command buffer and returns once it has finished. When the queue
// is idle the buffer runs on the calling thread, which would only wait
// otherwise (same order, no thread hand-over); else it is committed and
// waited for like queue_object_wait_idle.
void queue_object_commit_and_wait(Queue_Object* queue, Cmd_Buffer_Object* cmd, const char* what);
// Runs `proc(context)` on the queue after everything committed before it and
// returns when it has finished (the legacy queue's builds done at once).
// False when the work could not be set up (nothing ran).
bool queue_object_run_and_wait(Queue_Object* queue, void (*proc)(void* context), void* context);

}  // namespace rhi
