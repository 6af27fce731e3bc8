/*
 * Implements the queue interface on top of a queue object, whose worker runs the command buffers.
 * Submissions check that a buffer is ended and not yet committed, mark it and hand it over;
 * signals and waits pass straight to the queue object. Residency sets are kept in two places, the
 * bounded list owned by the Queue and the attached sets of the queue object, and both are changed
 * under the queue object's mutex.
 */
#include "rhi/queue.h"
#include "rhi/rhi_internal.h"

#include <algorithm>
#include <new>

#include "common/assert.h"
#include "logging/logger.h"
#include "rhi/command_cpu.h"
#include "rhi/device_cpu.h"
#include "rhi/fence.h"
#include "rhi/queue_cpu.h"

namespace rhi {

Queue create_queue(Device* device, Queue_Role role) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    Queue queue;
    queue.device = device->cpu;
    queue.queue = queue_object_create(device->cpu, role == Queue_Role::Background);
    // Returns a fresh Queue because the local one already carries the device pointer and would not
    // be empty.
    if (!queue.queue) return Queue{};
    // A failed allocation leaves the list null and the queue usable; adding and removing sets both
    // test for that.
    queue.residency = new (std::nothrow) Queue_Residency();
    return queue;
}

void destroy_queue(Queue* queue) { _destroy_queue(queue); }

void _destroy_queue(Queue* queue) {
    if (!queue) return;
    queue_object_destroy(queue->queue);
    // The list is freed without taking the mutex, so no other thread may still be adding or
    // removing sets on this queue.
    delete queue->residency;
    *queue = Queue{};
}

static void _assert_queue(const Queue* queue) {
    LMK_ASSERT(queue != nullptr && queue->queue != nullptr, "Queue is invalid");
}

static void _commit(Queue* queue, _Cmd_Buffer* cmd) {
    LMK_ASSERT(cmd != nullptr && cmd->cmd != nullptr, "Cmd is invalid");
    LMK_ASSERT(cmd->cmd->ended, "Command buffer must be ended before it is submitted");
    LMK_ASSERT(!cmd->cmd->committed, "Command buffer was already submitted");
    // Marked before the handover, so the flag is already set when the worker can first reach the
    // buffer. A buffer can be submitted once only.
    cmd->cmd->committed = true;
    queue_object_commit(queue->queue, cmd->cmd);
}

void queue_submit(Queue* queue, _Cmd_Buffer* cmd) {
    _assert_queue(queue);
    _commit(queue, cmd);
}

void queue_signal_fence(Queue* queue, Fence* fence, u64 value) {
    _assert_queue(queue);
    LMK_ASSERT(fence != nullptr && fence->event != nullptr, "Fence is invalid");
    queue_object_signal(queue->queue, fence->event, value);
}

void queue_submit_and_wait(Queue* queue, _Cmd_Buffer* cmd) {
    _assert_queue(queue);
    LMK_ASSERT(cmd != nullptr && cmd->cmd != nullptr, "Cmd is invalid");
    LMK_ASSERT(cmd->cmd->ended, "Command buffer must be ended before it is submitted");
    // Repeats the checks of _commit, since this path hands the buffer to a different call that
    // also waits.
    LMK_ASSERT(!cmd->cmd->committed, "Command buffer was already submitted");
    cmd->cmd->committed = true;
    queue_object_commit_and_wait(queue->queue, cmd->cmd, "queue_submit_and_wait");
}

void queue_wait_idle(Queue* queue) {
    _assert_queue(queue);
    queue_object_wait_idle(queue->queue, "queue_wait_idle");
}

// The sets attached to the worker itself.
static void _attach(Queue_Object* q, Residency_Set_Object* s) {
    // Keeps each set in the list at most once, which _detach relies on, as it erases a single
    // entry. Neither function locks; the caller holds the mutex.
    if (std::find(q->attached_sets.begin(), q->attached_sets.end(), s) == q->attached_sets.end())
        q->attached_sets.push_back(s);
}

static void _detach(Queue_Object* q, Residency_Set_Object* s) {
    auto it = std::find(q->attached_sets.begin(), q->attached_sets.end(), s);
    if (it != q->attached_sets.end()) q->attached_sets.erase(it);
}

// The residency lists are changed under the worker's lock: a scene made
// beside the frames attaches its set from its own thread while another goes
// from a releasing thread.
void queue_add_residency_set(Queue* queue, Residency_Set set) {
    _assert_queue(queue);
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    std::lock_guard<std::mutex> lock(queue->queue->mutex);
    Queue_Residency* list = queue->residency;
    if (list) {
        for (u32 i = 0; i < list->count; ++i)
            if (list->sets[i].handle == set.handle) return;
        if (list->count < QUEUE_MAX_RESIDENCY_SETS) list->sets[list->count++] = set;
    }
    _attach(queue->queue, set.handle);
}

void queue_remove_residency_set(Queue* queue, Residency_Set set) {
    _assert_queue(queue);
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    std::lock_guard<std::mutex> lock(queue->queue->mutex);
    Queue_Residency* list = queue->residency;
    if (list) {
        // The count serves as the "not found" value, since valid indices end at count - 1.
        u32 index = list->count;
        for (u32 i = 0; i < list->count; ++i)
            if (list->sets[i].handle == set.handle) index = i;
        if (index == list->count) return;
        // The copy must come before the slot is cleared. Removing B from A, B, C, D puts D in slot
        // 1, empties slot 3 and leaves A, D, C with a count of 3. Removing the last set copies it
        // onto itself and then clears it.
        list->sets[index] = list->sets[list->count - 1];
        list->sets[list->count - 1] = Residency_Set{};
        list->count--;
    }
    _detach(queue->queue, set.handle);
}

u64 queue_memory_failures(const Queue* queue) {
    // Reads the counter without the mutex, so polling it does not hold up threads that change the
    // residency lists.
    return queue && queue->queue ? queue->queue->out_of_memory.load() : 0;
}

u32 queue_attached_residency_set_count(const Queue* queue) {
    if (!queue || !queue->queue) return 0;
    // The count is a snapshot: once the lock is released, another thread may attach or detach a
    // set.
    std::lock_guard<std::mutex> lock(queue->queue->mutex);
    return (u32)queue->queue->attached_sets.size();
}

bool queue_has_attached_residency_set(const Queue* queue, Residency_Set set) {
    if (!queue || !queue->queue) return false;
    std::lock_guard<std::mutex> lock(queue->queue->mutex);
    const auto& v = queue->queue->attached_sets;
    return std::find(v.begin(), v.end(), set.handle) != v.end();
}

}  // namespace rhi
