#include "common/busy.h"
#include "common/memory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace common {

namespace {
struct Hook_Slot {
    Busy_Hook hook = nullptr;
    void* user_data = nullptr;
    bool inside = false;  // the hook (or a step's work) runs on this thread now
};
thread_local Hook_Slot t_slot;
}  // namespace

void set_busy_hook(Busy_Hook hook, void* user_data) {
    t_slot.hook = hook;
    t_slot.user_data = user_data;
}

Busy_Hook get_busy_hook(void** user_data) {
    if (user_data) *user_data = t_slot.user_data;
    return t_slot.hook;
}

bool busy_hook_active() { return t_slot.hook && !t_slot.inside; }

void run_busy_step(std::string_view step, const std::function<void()>& work,
                   const std::function<void(uint64_t* done, uint64_t* total)>& progress) {
    if (!busy_hook_active()) {
        work();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::thread helper;
    // What leaves the work (std::bad_alloc from a step that is refused as a
    // whole) is raised again on the calling thread, as when it runs inline.
    std::exception_ptr raised;
    // The work is the calling thread's: its allocation failures count where
    // the caller's do.
    Load_Scope* load = current_load_scope();
    try {
        helper = std::thread([&] {
            const Load_Worker_Scope in_load(load);
            try {
                work();
            } catch (...) {
                raised = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            cv.notify_one();
        });
    } catch (const std::system_error&) {
        // No memory for a helper's stack: the step runs here, without frames.
        work();
        return;
    }
    Hook_Slot& slot = t_slot;
    // The helper is joined however the frames end: anything else that leaves
    // the hook does so once the work has ended.
    try {
        for (;;) {
            Busy_Status s;
            s.step = step;
            s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            slot.inside = true;
            try {
                // A frame drawn meanwhile is no part of the step's work: what
                // it cannot make is not counted against the step.
                const Load_Worker_Scope no_load(nullptr);
                if (progress) progress(&s.done, &s.total);
                slot.hook(slot.user_data, s);
            } catch (const std::bad_alloc&) {
                // A frame the memory cannot hold is skipped; the next one is
                // tried when the poll comes round again. It is not counted
                // as a failure of the calling thread: the step's work is not
                // refused for it.
            }
            slot.inside = false;
            std::unique_lock<std::mutex> lock(mutex);
            if (cv.wait_for(lock, std::chrono::milliseconds(BUSY_POLL_MS), [&] { return finished; })) break;
        }
    } catch (...) {
        slot.inside = false;
        helper.join();
        throw;
    }
    helper.join();
    if (raised) std::rethrow_exception(raised);
}

}  // namespace common
