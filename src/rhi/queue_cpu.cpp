// Queue workers: one thread per queue executing committed work in order.

#include <chrono>
#include <new>

#include "common/cpu.h"
#include "common/memory.h"
#include "logging/logger.h"
#include "rhi/command_cpu.h"
#include "rhi/fence.h"
#include "rhi/queue_cpu.h"

namespace rhi {

// Runs a queue's items first in, first out on its own thread, with the mutex guarding the deque
// and the stop and busy flags but released while an item executes. Producers retain an object,
// append it under the mutex and wake the worker, which drops that reference when done. The busy
// flag is the execution token: an idle queue lets commit_and_wait take it and run a buffer on the
// calling thread, and the worker starts nothing until it is given back. Waiting for idle is an
// event signal queued behind the earlier work.
static void _queue_main(Queue_Object* queue, bool background) {
    if (background) common::lower_this_thread_priority();
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        // Stop alone does not end the wait while busy is set, since a caller may be running a
        // buffer in place and still needs the queue. Items left at stop are drained first, one per
        // loop.
        queue->work.wait(lock, [&] { return (queue->stop && !queue->busy) || (!queue->items.empty() && !queue->busy); });
        if (queue->items.empty()) return;  // stop requested and everything done
        Queue_Item item = queue->items.front();
        queue->items.pop_front();
        // Set before unlocking: with the last item popped the deque is empty, and only busy tells
        // commit_and_wait that work is still running.
        queue->busy = true;
        lock.unlock();
        if (item.cmd) {
            if (!cmd_buffer_object_execute(queue->device, item.cmd)) queue->out_of_memory.fetch_add(1);
            cmd_buffer_object_end_flight(item.cmd);
            cmd_buffer_object_release(item.cmd);
        } else if (item.event) {
            shared_event_signal(item.event, item.value);
            shared_event_release(item.event);
        }
        lock.lock();
        if (item.cmd) queue->executed++;
        queue->busy = false;
    }
}

Queue_Object* queue_object_create(Cpu_Device* device, bool background) {
    Queue_Object* queue = new (std::nothrow) Queue_Object();
    if (!queue) return nullptr;
    queue->device = device;
    try {
        // Started last, because the worker reads the queue's fields at once. If the thread cannot
        // start, the constructor throws and the queue is deleted with nothing to join.
        queue->thread = std::thread(_queue_main, queue, background);
    } catch (...) {
        delete queue;
        return nullptr;
    }
    return queue;
}

void queue_object_destroy(Queue_Object* queue) {
    if (!queue) return;
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Changed under the mutex so the worker cannot miss it between testing its condition and
        // going to sleep.
        queue->stop = true;
    }
    queue->work.notify_all();
    queue->thread.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (ms > QUEUE_WAIT_TIMEOUT_MS)
        logging::warn(logging::Category::RHI, "Queue destruction waited %d ms for committed work to finish", (long long)ms);
    delete queue;
}

void queue_object_commit(Queue_Object* queue, Cmd_Buffer_Object* cmd) {
    // Retained before it is queued, as the worker may run and release it as soon as the mutex is
    // free.
    cmd_buffer_object_retain(cmd);
    cmd_buffer_object_begin_flight(cmd);
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->items.push_back(Queue_Item{cmd, nullptr, 0});
    }
    queue->work.notify_one();
}

void queue_object_signal(Queue_Object* queue, Shared_Event* event, u64 value) {
    shared_event_retain(event);
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->items.push_back(Queue_Item{nullptr, event, value});
    }
    queue->work.notify_one();
}

void queue_object_commit_and_wait(Queue_Object* queue, Cmd_Buffer_Object* cmd, const char* what) {
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        if (queue->items.empty() && !queue->busy && !queue->stop) {
            queue->busy = true;
            // Others can still commit during the run; busy keeps their items queued, so order
            // holds.
            lock.unlock();
            cmd_buffer_object_retain(cmd);
            cmd_buffer_object_begin_flight(cmd);
            if (!cmd_buffer_object_execute(queue->device, cmd)) queue->out_of_memory.fetch_add(1);
            cmd_buffer_object_end_flight(cmd);
            cmd_buffer_object_release(cmd);
            lock.lock();
            queue->executed++;
            queue->busy = false;
            lock.unlock();
            // A commit's own wake-up is lost on the worker while busy is set, so without this one
            // its item could sit in the deque.
            queue->work.notify_one();  // anything committed meanwhile
            return;
        }
    }
    queue_object_commit(queue, cmd);
    queue_object_wait_idle(queue, what);
    // Run on the queue's thread: its refusal counts for the thread that
    // waited for it too.
    if (cmd->out_of_memory.load(std::memory_order_acquire)) common::note_allocation_failure();
}

bool queue_object_run_and_wait(Queue_Object* queue, void (*proc)(void* context), void* context) {
    Cmd_Buffer_Object* cmd = cmd_buffer_object_create(nullptr);
    if (!cmd) return false;
    Command c;
    c.kind = Command_Kind::Host_Call;
    c.host_call.proc = proc;
    c.host_call.release = nullptr;
    c.host_call.context = context;
    cmd->commands.push_back(c);
    cmd->ended = true;
    cmd->committed = true;
    queue_object_commit_and_wait(queue, cmd, "queue_object_run_and_wait");
    cmd_buffer_object_release(cmd);
    return true;
}

void queue_object_wait_idle(Queue_Object* queue, const char* what) {
    Shared_Event* event = shared_event_create();
    if (!event) return;
    // Being first in, first out, the signal to 1 is reached after everything queued earlier; later
    // commits are not waited for.
    queue_object_signal(queue, event, 1);
    if (!shared_event_wait(event, 1, QUEUE_WAIT_TIMEOUT_MS)) {
        logging::warn(logging::Category::RHI, "%s: queue work still running after %d ms; waiting for it to finish",
                      what, QUEUE_WAIT_TIMEOUT_MS);
        while (!shared_event_wait(event, 1, QUEUE_WAIT_TIMEOUT_MS)) {
        }
    }
    shared_event_release(event);
}

}  // namespace rhi
