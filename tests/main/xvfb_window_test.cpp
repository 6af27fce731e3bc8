// The program in a real X11 window on a private Xvfb server: the window shows
// the menu bar, the dock with its tabs and the viewport, and closing the
// window ends the run cleanly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/png_writer.h"
#include "platform/xvfb_server.h"

// After the project headers: Xlib defines macros (None, Bool) they use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Grab {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

bool has_name(Display* d, Window w, const char* name) {
    char* got = nullptr;
    bool same = XFetchName(d, w, &got) && got && std::string(got) == name;
    if (got) XFree(got);
    return same;
}

// The viewable window titled `name` (searched two levels below the root).
Window find_window(Display* d, Window parent, const char* name, int depth = 0) {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (has_name(d, children[i], name) && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
        else if (depth < 2)
            found = find_window(d, children[i], name, depth + 1);
    }
    if (children) XFree(children);
    return found;
}

bool grab(Display* d, Window w, Grab* out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width <= 0 || a.height <= 0) return false;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    auto channel = [](unsigned long p, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        return uint8_t(((p & mask) >> shift) * 255 / (mask >> shift));
    };
    out->width = uint32_t(a.width), out->height = uint32_t(a.height);
    out->rgb.resize(size_t(out->width) * out->height * 3);
    for (uint32_t y = 0; y < out->height; ++y)
        for (uint32_t x = 0; x < out->width; ++x) {
            const unsigned long p = XGetPixel(img, int(x), int(y));
            uint8_t* o = &out->rgb[(size_t(y) * out->width + x) * 3];
            o[0] = channel(p, img->red_mask), o[1] = channel(p, img->green_mask), o[2] = channel(p, img->blue_mask);
        }
    XDestroyImage(img);
    return true;
}

int luma(const uint8_t* p) { return (p[0] * 3 + p[1] * 6 + p[2]) / 10; }

// Pixels of text (much brighter than the bar behind them) in a strip.
int bright_pixels(const Grab& g, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    int n = 0;
    for (uint32_t y = y0; y < y1 && y < g.height; ++y)
        for (uint32_t x = x0; x < x1 && x < g.width; ++x) n += luma(g.at(x, y)) > 140;
    return n;
}

// What a user sees: a window that is not one flat colour, a tab bar with
// titles over the left pane (Viewport, Shader Node Editor) and over the right
// one (Render Settings), and the rendered scene in the viewport.
std::string judge(const Grab& g) {
    if (g.width < 400 || g.height < 300) return "window too small";
    int lit = 0;
    for (size_t i = 0; i < g.rgb.size(); i += 3) lit += luma(&g.rgb[i]) > 12;
    if (lit < int(g.width * g.height / 4)) return "window mostly black";
    // The tab bars sit right below the menu bar.
    const uint32_t split = uint32_t(float(g.width) * 0.74f);
    const uint32_t y0 = 30, y1 = 58;
    if (bright_pixels(g, 4, split - 8, y0, y1) < 40) return "no tab titles over the left pane";
    if (bright_pixels(g, split + 8, g.width - 4, y0, y1) < 40) return "no tab title over the right pane";
    // The scene's coloured objects (gold, red, teal) inside the viewport pane;
    // the interface itself is grey.
    int coloured = 0;
    for (uint32_t y = y1 + 4; y < g.height - 4; ++y)
        for (uint32_t x = 4; x < split - 8; ++x) {
            const uint8_t* p = g.at(x, y);
            const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            coloured += hi - lo > 60;
        }
    if (coloured < 500) return "no rendered scene in the viewport";
    return {};
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ProgramWindow, ShowsTheDockTabsAndClosesCleanly) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb, "1400x900x24"));

    const std::string exe = std::string(LMK_BINARY_DIR) + "/src/main/lumarek";
    const std::string log = std::string(LMK_BINARY_DIR) + "/xvfb_program_window.log";
    const std::string scene = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("SDL_VIDEODRIVER=", 0) != 0 && v.rfind("LUMAREK_", 0) != 0)
            env.push_back(v);
    }
    // A small render target keeps the samples cheap; the panel shows it scaled.
    for (const char* v : {"SDL_VIDEODRIVER=x11", "LUMAREK_VIEWPORT_WIDTH=192", "LUMAREK_VIEWPORT_HEIGHT=108"})
        env.push_back(v);
    env.push_back("DISPLAY=" + server.display);
    std::vector<char*> envp, argv;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string a0 = exe, a1 = scene;
    argv = {a0.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    Display* d = XOpenDisplay(server.display.c_str());
    ASSERT_NE(d, nullptr);
    Grab g;
    Window w = 0;
    std::string verdict = "the window never appeared";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            verdict = "the program ended early";
            break;
        }
        if (!w) w = find_window(d, DefaultRootWindow(d), "Lumarek");
        if (w && grab(d, w, &g)) {
            verdict = judge(g);
            if (verdict.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (g.width) {
        std::vector<uint8_t> rgba(size_t(g.width) * g.height * 4, 255);
        for (size_t i = 0; i < size_t(g.width) * g.height; ++i)
            for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = g.rgb[i * 3 + k];
        image::write_png_rgba(std::string(LMK_BINARY_DIR) + "/xvfb_program_window.png", g.width, g.height, rgba);
    }
    EXPECT_EQ(verdict, "") << read_file(log);

    // Closing the window ends the run through the close road.
    if (w && pid) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
    }
    XCloseDisplay(d);
    int status = -1;
    if (pid) {
        const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end_by) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "closing the window did not end the program";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
        EXPECT_NE(read_file(log).find("0 memory leaks detected, clean exit"), std::string::npos) << read_file(log);
    }
}

}  // namespace
