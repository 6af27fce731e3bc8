// The whole sandbox frame (events, build, layout, emission, raster, present)
// at 1280 x 720 on 2 and 8 device threads, in a real X window on a private
// Xvfb server (under SDL's dummy driver when there is none: nothing is then
// rastered or presented). Peer in the same run: the frame without raster and
// present (events, build, layout, emission). Budget: a 60 Hz frame; the goal
// is under 10 ms (0.6 of it) on 2 threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../tests/platform/xvfb_server.h"
#include "sandbox.h"
#include "ui/platform_input.h"

namespace {

constexpr const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr double FRAME_60HZ_MS = 1000.0 / 60.0;

struct Env {
    Xvfb_Server server;
    bool xvfb = false;
    Env() {
        const std::string program = find_xvfb();
        xvfb = !program.empty() && server.start(program, "1400x900x24");
        if (xvfb) {
            setenv("DISPLAY", server.display.c_str(), 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
        } else {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        }
    }
};
Env& env() {
    static Env e;
    return e;
}

void run(benchmark::State& state, bool draw) {
    Env& e = env();
    sandbox::Sandbox sb;
    sandbox::Options options;
    options.font_file = DEJAVU_SANS;
    options.pacing = false;
    options.threads = (uint32_t)state.range(0);
    // A window on a just-started server is now and then refused: one retry.
    if (!sandbox::sandbox_init(&sb, options) && !sandbox::sandbox_init(&sb, options)) {
        state.SkipWithError("the sandbox could not start");
        return;
    }
    const bool presenting = sb.presenting;
    if (!draw) sb.presenting = false;  // the peer: no raster, no present
    for (int i = 0; i < 10; ++i) sandbox::sandbox_frame(&sb);  // warm: atlas, caches
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) sandbox::sandbox_frame(&sb);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                      (double)std::max<int64_t>(state.iterations(), 1);
    sb.presenting = presenting;
    state.SetLabel(std::string(e.xvfb ? "xvfb" : "dummy (no raster)") + (draw ? ", full frame" : ", no raster/present"));
    state.counters["of_60hz_frame"] = ms / FRAME_60HZ_MS;
    sandbox::sandbox_deinit(&sb);
}

void BM_SandboxFrame(benchmark::State& state) { run(state, true); }
void BM_SandboxFrameNoRaster(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_SandboxFrame)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SandboxFrameNoRaster)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
