#pragma once
// Starting the workers of a pool (the threads a load, a compile or a bake
// runs its share on besides the calling thread).
//
// A worker that cannot start leaves its share to the calling thread and the
// workers that did. Why it could not start decides the step's verdict: the
// system having no thread for it (std::system_error) is not a failure of the
// step, memory running out for the new thread's state or the pool's list
// (std::bad_alloc) is, and is counted where the calling thread's allocation
// failures count (its load or step is refused for want of memory, as for any
// other allocation it could not make). Either way nothing leaves
// `start_worker`: the workers already started stay in the list, to be
// joined, and the process never ends for a joinable thread destroyed on the
// way out.

#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory.h"

namespace common {

// What a worker start that ran out of memory could not make, as its load
// names it.
inline constexpr const char* WORKER_START_UNMADE = "a worker thread could not be started";

// Test seam: the n-th worker start from now on (n >= 1) runs out of memory as
// it begins, as when the new thread's state cannot be allocated; 0 disarms.
// Disarmed, as in every program but a test, nothing fails.
void worker_start_fault_arm(uint32_t n);
// Whether the armed failure has happened.
bool worker_start_fault_fired();
// Raises std::bad_alloc for the armed start.
void _worker_start_fault_check();

// Starts `work` as one more worker in `workers`, working for the load (or
// step) the calling thread works for. False when it could not start.
template <typename F>
bool start_worker(std::vector<std::thread>* workers, F&& work) {
    Load_Scope* load = current_load_scope();
    try {
        _worker_start_fault_check();
        workers->emplace_back([load, work = std::forward<F>(work)]() mutable {
            const Load_Worker_Scope in_load(load);
            work();
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        note_unmade(WORKER_START_UNMADE);
        return false;
    }
}

}  // namespace common
