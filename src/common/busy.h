#pragma once
// Long steps of the interface thread that keep the window alive.
//
// A step that would hold the calling thread for a noticeable time (a shader
// compile, decoding a scene's textures) runs through `run_busy_step`: the work
// goes to a helper thread while the calling thread calls its busy hook about
// every BUSY_POLL_MS with the step's name, how long it has run and its
// progress, until the work ends. The program installs a hook on its interface
// thread that draws a frame with the step shown; threads without a hook (tests,
// workers, headless tools) run the work inline, as before.
//
// The hook is per thread and is not re-entered: a step started from inside the
// hook (or from work the hook runs) runs inline.
//
// Threads. The work of a step runs on the helper thread while the calling
// thread runs its hook, so it may make only the calls its modules list as safe
// off the main thread (rhi/rhi.h: compiles and their cancels, releases of
// what a compile or a renderer holds, descriptor slots, the buffer registry,
// fence waits;
// renderer/renderer.h: `renderer_deinit`, `render_target_wait_device`), and
// touch only memory that the hook does not read (the program's hook redraws
// the last frame's primitives: it reads no record of the scene, the renderer
// or a render target). What the work finds is applied by the caller after the
// step returns.

#include <cstdint>
#include <functional>
#include <string_view>

namespace common {

inline constexpr uint32_t BUSY_POLL_MS = 50;

struct Busy_Status {
    std::string_view step;  // "Compiling kernels", "Uploading textures", ...
    double seconds = 0;     // since the step began
    uint64_t done = 0;      // units finished, when the step counts them
    uint64_t total = 0;     // 0: the step has no count
};

using Busy_Hook = void (*)(void* user_data, const Busy_Status& status);

// Installs (or, with null, removes) the calling thread's hook.
void set_busy_hook(Busy_Hook hook, void* user_data);
// The calling thread's hook (null without one) and its user data: a hook that
// wraps another calls it on.
Busy_Hook get_busy_hook(void** user_data);
// Whether the calling thread has a hook that a step would call now.
bool busy_hook_active();

// Runs `work` to its end. With an active hook it runs on a helper thread and
// the hook is called meanwhile (at least once, so even a short step shows);
// `progress`, when given, is read from the calling thread and must be safe to
// call while the work runs (atomics). Without one `work` runs inline. An
// exception that leaves `work` leaves `run_busy_step` on the calling thread,
// either way. A call of the hook that throws std::bad_alloc (a frame the
// memory cannot hold) is skipped; any other exception from the hook leaves
// `run_busy_step` once the work has ended, its helper joined.
void run_busy_step(std::string_view step, const std::function<void()>& work,
                   const std::function<void(uint64_t* done, uint64_t* total)>& progress = {});

}  // namespace common
