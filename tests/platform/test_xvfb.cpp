// A real X11 window on a private Xvfb server: the window opens, the pump
// receives the server's own notices (a resize round trip), cursors and the
// clipboard work, a close request from the window manager's protocol takes the
// window-close road, and everything shuts down cleanly. Skipped when Xvfb is
// not installed.

#include <gtest/gtest.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_sdl_internal.h"
#include "xvfb_server.h"

extern char** environ;

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using platform::Event;
using platform::Event_Kind;

// Pumps until `pred` holds over the events seen so far, or a time limit passes.
template <class Pred>
bool pump_until(platform::Platform* p, std::vector<Event>& seen, Pred pred, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        platform::poll_events(p);
        Event e;
        while (platform::pop_event(p, &e)) seen.push_back(e);
        if (pred(seen)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(platform_xvfb, OpensARealWindowPumpsAndClosesCleanly) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb)) << "Xvfb did not start";
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);

    auto p = std::make_unique<platform::Platform>();
    platform::Window window{};
    struct Shutdown {
        platform::Platform* p;
        platform::Window* w;
        ~Shutdown() {
            if (p->app_delegate) platform::_app_deinit(p, w);
        }
    } shutdown{p.get(), &window};
    ASSERT_TRUE(platform::_app_init(p.get()));
    ASSERT_FALSE(p->app_delegate->dummy_driver);
    ASSERT_TRUE(platform::_create_window(p.get(), &window, "Lumarek", 320, 240));
    ASSERT_NE(window.sdl_window, nullptr);
    EXPECT_TRUE(SDL_GetWindowFlags(window.sdl_window) & SDL_WINDOW_SHOWN);

    int resize_calls = 0;
    window.resize_user_data = &resize_calls;
    window.resize_callback = [](int, int, void* user) { *static_cast<int*>(user) += 1; };

    std::vector<Event> seen;
    ASSERT_TRUE(pump_until(p.get(), seen, [](const std::vector<Event>& s) {
        return !s.empty() && s.front().kind == Event_Kind::App_Launched;
    }));

    // A resize goes to the server and comes back as a notice.
    SDL_SetWindowSize(window.sdl_window, 400, 300);
    auto resized = [](const std::vector<Event>& s) {
        for (const Event& e : s)
            if (e.kind == Event_Kind::Framebuffer_Resized && e.payload.window_resized.width == 400 &&
                e.payload.window_resized.height == 300)
                return true;
        return false;
    };
    EXPECT_TRUE(pump_until(p.get(), seen, resized));
    EXPECT_GE(resize_calls, 1);

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window.sdl_window, &info));
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    Display* display = info.info.x11.display;
    const ::Window x_window = info.info.x11.window;
    auto has = [](const std::vector<Event>& s, Event_Kind kind) {
        for (const Event& e : s)
            if (e.kind == kind) return true;
        return false;
    };

    // Focus given by the server (the window may have had it from the start:
    // the server's focus follows the pointer until someone sets it).
    XSetInputFocus(display, x_window, RevertToParent, CurrentTime);
    XFlush(display);
    ASSERT_TRUE(pump_until(p.get(), seen, [&](const std::vector<Event>& s) { return has(s, Event_Kind::Focus_Gained); }));
    EXPECT_TRUE(p->focused);
    EXPECT_EQ(p->focused_window, &window);

    // A key press delivered by the server: the key and its character.
    auto send_key = [&](int type, KeySym sym) {
        XEvent key{};
        key.xkey.type = type;
        key.xkey.display = display;
        key.xkey.window = x_window;
        key.xkey.root = DefaultRootWindow(display);
        key.xkey.time = CurrentTime;
        key.xkey.same_screen = True;
        key.xkey.keycode = XKeysymToKeycode(display, sym);
        XSendEvent(display, x_window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &key);
        XFlush(display);
    };
    seen.clear();
    send_key(KeyPress, XK_a);
    EXPECT_TRUE(pump_until(p.get(), seen, [&](const std::vector<Event>& s) { return has(s, Event_Kind::Character); }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Event_Kind::Key_Down);
    EXPECT_EQ(seen[0].payload.key.key, platform::Key::A);
    EXPECT_EQ(seen[0].window_id, window.id);
    EXPECT_EQ(seen[1].payload.character.codepoint, uint32_t('a'));
    EXPECT_TRUE(p->keys_down.test(size_t(platform::Key::A)));
    seen.clear();
    send_key(KeyRelease, XK_a);
    EXPECT_TRUE(pump_until(p.get(), seen, [&](const std::vector<Event>& s) { return has(s, Event_Kind::Key_Up); }));
    EXPECT_FALSE(p->keys_down.test(size_t(platform::Key::A)));

    // A button press that the server never saw physically: the press arrives,
    // and the focus refresh clears the button because the system reports it
    // up (as after a release over another application).
    // A click within a few milliseconds of gaining focus only activates the
    // window; wait past that.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XEvent button{};
    button.xbutton.type = ButtonPress;
    button.xbutton.display = display;
    button.xbutton.window = x_window;
    button.xbutton.root = DefaultRootWindow(display);
    button.xbutton.time = CurrentTime;
    button.xbutton.x = 5;
    button.xbutton.y = 6;
    button.xbutton.button = Button1;
    button.xbutton.same_screen = True;
    XSendEvent(display, x_window, True, ButtonPressMask, &button);
    XFlush(display);
    seen.clear();
    EXPECT_TRUE(pump_until(p.get(), seen, [&](const std::vector<Event>& s) { return has(s, Event_Kind::Mouse_Down); }));
    // SDL places a button event where it last saw the pointer.
    int pointer_x = 0, pointer_y = 0;
    SDL_GetMouseState(&pointer_x, &pointer_y);
    for (const Event& e : seen) {
        if (e.kind != Event_Kind::Mouse_Down) continue;
        EXPECT_EQ(e.window_id, window.id);
        EXPECT_EQ(e.payload.mouse_button.button, platform::Mouse_Button::Left);
        EXPECT_EQ(e.payload.mouse_button.position[0], float(pointer_x));
        EXPECT_EQ(e.payload.mouse_button.position[1], float(pointer_y));
    }
    EXPECT_EQ(p->mouse_buttons, 0);

    // Focus taken away by the server: no focus and no held input.
    p->keys_down.set(size_t(platform::Key::W));
    seen.clear();
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
    XFlush(display);
    EXPECT_TRUE(pump_until(p.get(), seen, [&](const std::vector<Event>& s) { return has(s, Event_Kind::Focus_Lost); }));
    EXPECT_FALSE(p->focused);
    EXPECT_TRUE(p->keys_down.none());

    // Real system cursors exist here.
    for (int32_t kind : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}) platform::set_cursor(kind);
    EXPECT_NE(SDL_GetCursor(), nullptr);

    // The X selection owned by our own window.
    EXPECT_TRUE(platform::clipboard_set_text("roughness 0.35"));
    EXPECT_EQ(platform::clipboard_get_text(std::pmr::new_delete_resource()), "roughness 0.35");

    // The close button: a WM_DELETE_WINDOW message, as a window manager sends it.
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = info.info.x11.window;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, info.info.x11.window, False, NoEventMask, &message);
    XFlush(display);

    seen.clear();
    EXPECT_TRUE(pump_until(p.get(), seen, [](const std::vector<Event>& s) {
        for (const Event& e : s)
            if (e.kind == Event_Kind::Window_Close_Requested) return true;
        return false;
    }));
    EXPECT_EQ(window.state, platform::Window_State::Close_Requested);
    EXPECT_FALSE(p->running);
    for (const Event& e : seen) EXPECT_NE(e.kind, Event_Kind::Quit);

    // Shutdown in the shell's order: the window, then the application layer.
    platform::_app_deinit(p.get(), &window);
    EXPECT_EQ(window.sdl_window, nullptr);
    EXPECT_EQ(p->app_delegate, nullptr);
    EXPECT_EQ(platform::_window_count(), 0);
    server.stop();
}

}  // namespace
