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

#include "platform/xvfb_server.h"
#include "xvfb_grab.h"
#include "support/test_sandbox.h"

namespace {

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
    const std::string log = lmk_test::process_file("xvfb_program_window.log");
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
    if (g.width) save_grab(g, lmk_test::output_file("xvfb_program_window.png"));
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
