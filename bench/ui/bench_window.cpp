// The toolkit sandbox (docked widget panels, no input) in a real X11 window
// (a private Xvfb server) at 1280 x 720, presentation pacing off, timed as
// (time of N + 200 frames - time of N frames) / 200: the first N frames
// (start-up, first layouts) are left out. Run the binary under
// `taskset -c 0,1` for the two-core figure; the goal is under 10 ms.
// Skips when Xvfb is not installed.
//
// Sandbox_Window/threads:2: `ms_per_frame` is the figure; `full_redraw_ms`
// the same frames with every tile drawn and the whole image presented
// (alternate batches of the same run), `over_full_redraw` their ratio.

#include <benchmark/benchmark.h>

#include <chrono>

#include "../../tools/ui_sandbox/sandbox.h"
#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_ui::X_Display;
constexpr int WARM_FRAMES = 60;
constexpr int TIMED_FRAMES = 200;

void Sandbox_Window(benchmark::State& state) {
    X_Display x;
    if (!x.ok) return state.SkipWithError("Xvfb is not installed or did not start");
    sandbox::Options o;
    o.threads = (uint32_t)state.range(0);
    o.pacing = false;
    o.font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    sandbox::Sandbox sb;
    if (!sandbox::sandbox_init(&sb, o)) return state.SkipWithError("the sandbox window did not open");
    for (int f = 0; f < WARM_FRAMES; ++f) sandbox::sandbox_frame(&sb);
    // Batches of frames, alternately as they run and with every tile drawn
    // (the peer: what each frame cost before unchanged tiles were kept).
    double kept = 0, full = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int f = 0; f < TIMED_FRAMES; ++f) sandbox::sandbox_frame(&sb);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        kept += s;
        t0 = Clock::now();
        for (int f = 0; f < TIMED_FRAMES; ++f) {
            bench_ui::forget_kept_tiles(&sb.device);
            sandbox::sandbox_frame(&sb);
        }
        full += std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s / TIMED_FRAMES);
    }
    const double n = std::max<double>(1, (double)state.iterations()) * TIMED_FRAMES;
    state.counters["ms_per_frame"] = kept * 1000.0 / n;
    state.counters["full_redraw_ms"] = full * 1000.0 / n;
    state.counters["over_full_redraw"] = full > 0 ? kept / full : 0;
    sandbox::sandbox_deinit(&sb);
}
BENCHMARK(Sandbox_Window)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
