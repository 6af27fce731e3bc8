#pragma once
// The program's window on a private Xvfb server driven by real X input (the
// XTest extension): a pointer and keys in the window's own coordinates, the
// ground grid's pixels in a grab, and a run of the program in this process
// whose frame hook moves the pointer, presses keys and takes grabs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.h"
#include "main/main_internal.h"
#include "platform/xvfb_server.h"
#include "renderer/scene.h"
#include "ui/widgets.h"
#include "xvfb_grab.h"

// After the project headers, as xvfb_grab.h says.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Real pointer input to the window `w`, in the window's own coordinates.
struct Pointer {
    Display* d = nullptr;
    Window w = 0;
    void move(float x, float y) const {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), int(x), int(y), &rx, &ry, &child);
        XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
        XFlush(d);
    }
    void button(bool down) const {
        XTestFakeButtonEvent(d, 1, down, CurrentTime);
        XFlush(d);
    }
    // One notch of the wheel (X buttons 4 up and 5 down).
    void wheel(bool up) const {
        XTestFakeButtonEvent(d, up ? 4 : 5, True, CurrentTime);
        XTestFakeButtonEvent(d, up ? 4 : 5, False, CurrentTime);
        XFlush(d);
    }
    void key(KeySym sym, bool down) const {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
        XFlush(d);
    }
    // A press and release of a key.
    void tap(KeySym sym) const {
        key(sym, true);
        key(sym, false);
    }
};

inline bool has_xtest(Display* d) {
    int ev, err, major, minor;
    return XTestQueryExtension(d, &ev, &err, &major, &minor);
}

// Pixels of the ground grid in a rectangle of a grab over a black scene: the
// red X axis, the green Y axis (a Z-up ground) or the blue Z axis (a Y-up
// one) and the grey lines.
struct Grid_Pixels {
    int red = 0, green = 0, blue = 0, grey = 0;
};
inline Grid_Pixels grid_pixels(const Grab& g, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    Grid_Pixels n;
    for (uint32_t y = y0; y < y1 && y < g.height; ++y)
        for (uint32_t x = x0; x < x1 && x < g.width; ++x) {
            const uint8_t* p = g.at(x, y);
            const int r = p[0], gr = p[1], b = p[2];
            if (r > 80 && r > gr + 40 && r > b + 40) ++n.red;
            else if (gr > 80 && gr > r + 40 && gr > b + 40) ++n.green;
            else if (b > 80 && b > r + 60 && b > gr + 30) ++n.blue;
            else if (std::max({r, gr, b}) - std::min({r, gr, b}) < 24 && luma(p) > 20 && luma(p) < 150) ++n.grey;
        }
    return n;
}

// A box of the last frame by its label (nullptr when there is none).
inline const ui::UI_Box* box_labelled(const test::App_State* app, std::string_view label) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == label && b.rect[2] > 0 && b.rect[3] > 0) return &b;
    return nullptr;
}

inline bool inside(const float* outer, const float* r, float slack = 0.5f) {
    return r[0] >= outer[0] - slack && r[1] >= outer[1] - slack && r[0] + r[2] <= outer[0] + outer[2] + slack &&
           r[1] + r[3] <= outer[1] + outer[3] + slack;
}

inline bool overlap(const float* a, const float* b) {
    return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

// One in-process run: `step` is called before every frame with the frame
// number, real pointer input at hand; it ends the run with app_request_quit.
struct Window_Run {
    Pointer pointer;
    std::function<void(test::App_State*, int32_t, Window_Run&)> step;
    // Clicks queued for the frames to come: the pointer moves there, is
    // pressed two frames later and released two frames after that.
    struct Click {
        float x, y;
        int32_t at;
    };
    std::vector<Click> clicks;
    int32_t frame = 0;
    Grab grab;
    // The viewport's render size (its image is drawn up to the canvas).
    std::string viewport = "160x90";

    void click(float x, float y) { clicks.push_back({x, y, frame + 1}); }
    bool clicking() const { return !clicks.empty(); }
    void take_grab() {
        XSync(pointer.d, False);
        if (!pointer.w) pointer.w = find_window(pointer.d, DefaultRootWindow(pointer.d), "Lumarek");
        if (pointer.w) ::grab(pointer.d, pointer.w, &this->grab);
    }
};

// Whether the pixel (x, y) lies in the rectangle `r` (x, y, width, height).
inline bool in_rect(const float* r, uint32_t x, uint32_t y) {
    return r[2] > 0 && x + 0.5f >= r[0] && x + 0.5f < r[0] + r[2] && y + 0.5f >= r[1] && y + 0.5f < r[1] + r[3];
}

// Whether the viewport's image has settled, four frames after `since` with
// two samples, and the window was grabbed (into `run.grab`).
inline bool settled_grab(const test::App_State* app, int32_t frame, int32_t since, Window_Run& run) {
    if (app->viewport_target.sample_count < 2 || frame < since + 4) return false;
    run.take_grab();
    return run.grab.width > 0;
}

inline void window_run_step(test::App_State* app, int32_t frame, void* user) {
    auto* r = static_cast<Window_Run*>(user);
    r->frame = frame;
    if (!r->pointer.w) r->pointer.w = find_window(r->pointer.d, DefaultRootWindow(r->pointer.d), "Lumarek");
    if (!r->clicks.empty() && r->pointer.w) {
        Window_Run::Click& c = r->clicks.front();
        if (frame == c.at) r->pointer.move(c.x, c.y);
        if (frame == c.at + 2) r->pointer.button(true);
        if (frame == c.at + 4) {
            r->pointer.button(false);
            r->clicks.erase(r->clicks.begin());
            if (!r->clicks.empty()) r->clicks.front().at = frame + 2;
        }
        return;
    }
    r->step(app, frame, *r);
}

// Runs the program in this process in an X window of `size` (e.g. "800x500")
// on a private server whose screen holds it whole; `scene` is the first
// scene (empty: none).
inline int run_in_window(Window_Run* r, const std::string& size, const std::string& scene, bool split, std::string* out) {
    const std::string xvfb = find_xvfb();
    const size_t x = size.find('x');
    const int screen_w = std::max(1400, std::atoi(size.c_str()) + 100);
    const int screen_h = std::max(900, std::atoi(size.c_str() + x + 1) + 100);
    Xvfb_Server server;
    if (!server.start(xvfb, std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24")) return -100;
    r->pointer.d = XOpenDisplay(server.display.c_str());
    if (!r->pointer.d || !has_xtest(r->pointer.d)) return -101;
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LUMAREK_WINDOW_WIDTH", size.substr(0, x).c_str(), 1);
    setenv("LUMAREK_WINDOW_HEIGHT", size.substr(x + 1).c_str(), 1);
    const size_t vx = r->viewport.find('x');
    setenv("LUMAREK_VIEWPORT_WIDTH", r->viewport.substr(0, vx).c_str(), 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", r->viewport.substr(vx + 1).c_str(), 1);
    setenv("LUMAREK_FRAME_LIMIT", "3000", 1);
    if (split) setenv("LUMAREK_SPLIT_NODE_EDITOR", "1", 1);
    test::Run_Hooks hooks;
    hooks.user_data = r;
    hooks.before_frame = window_run_step;
    std::string a0 = "lumarek", a1 = scene;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = test::run(scene.empty() ? 1 : 2, argv,
                               test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    *out = testing::internal::GetCapturedStdout();
    *out += testing::internal::GetCapturedStderr();
    XCloseDisplay(r->pointer.d);
    for (const char* v : {"LUMAREK_WINDOW_WIDTH", "LUMAREK_WINDOW_HEIGHT", "LUMAREK_VIEWPORT_WIDTH",
                          "LUMAREK_VIEWPORT_HEIGHT", "LUMAREK_FRAME_LIMIT", "LUMAREK_SPLIT_NODE_EDITOR", "DISPLAY"})
        unsetenv(v);
    return code;
}

#define NEED_XVFB()                                                       \
    do {                                                                  \
        if (find_xvfb().empty()) GTEST_SKIP() << "Xvfb is not installed"; \
    } while (0)

}  // namespace
