#pragma once
// A private Xvfb server for the window benchmarks.

#include <cstdlib>
#include <string>

#include "../../tests/platform/xvfb_server.h"

namespace bench_ui {

// Starts a private X server and points SDL at it for the benchmark's life.
struct X_Display {
    Xvfb_Server server;
    bool ok = false;
    X_Display() {
        const std::string xvfb = find_xvfb();
        if (xvfb.empty() || !server.start(xvfb, "1344x784x24")) return;
        setenv("DISPLAY", server.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ok = true;
    }
};

}  // namespace bench_ui
