// The platform layer on SDL2: application start-up, the window, the event pump,
// focus, drops, the cursor and the clipboard.

#include "platform/platform_sdl_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/assert.h"
#include "logging/logger.h"

namespace platform {

// Turns SDL events into the platform's own Event records and keeps the input and focus state on
// Platform in step with them. app_init comes first, then create_window, then poll_events in a
// loop, and app_deinit last. Each poll drains SDL's queue through _translate_event, which updates
// the Platform fields and pushes events, and then _refresh_focus checks the result against what
// SDL reports. Windows are found through a file-wide registry shared by lookups, creation and
// destruction. The cursor cache is file-wide too, and is released at shutdown.
int32_t g_next_window_id = 1;
// The last kind passed to set_cursor, which compares against it to skip repeats. It starts at 0,
// the arrow, so a first request for kind 0 changes nothing.
int32_t _g_current_cursor_type = 0;
// Counts the requests that really changed the kind. A repeated kind does not add to it, and
// shutdown does not reset it.
uint64_t _g_cursor_changes = 0;

// The window registry. A list in creation order: there is one window in
// practice, and "the first window" must mean the same one every time.
struct _Registry_Entry {
    // Neither pointer is owned by the entry. destroy must erase the entry before the SDL window
    // goes, or lookups would hand out a dead handle.
    SDL_Window* sdl_window;
    Window* window;
};
// Null until _app_init or _create_window allocates it, and null again after _app_deinit, so every
// reader tests the pointer before using the list.
static std::vector<_Registry_Entry>* g_windows = nullptr;

// Must cover the kinds that _system_cursor_for names, 0 to 11. A kind added there without raising
// this count would be folded to slot 0 by _cursor_for.
static constexpr int CURSOR_KIND_COUNT = 12;
// One slot per kind, filled lazily by _cursor_for and owned here until _free_cursors. Null means
// not made yet, or that making it failed.
static SDL_Cursor* _g_cursors[CURSOR_KIND_COUNT] = {};

// Starts every event from zeroed bytes, so the payload and its tag hold no stack garbage when a
// caller sets only the kind and window. Callers with a payload must set the tag as well as the
// matching member.
static Event _make_event(Event_Kind kind, int32_t window_id) {
    Event event;
    std::memset(&event, 0, sizeof(event));
    event.kind = kind;
    event.window_id = window_id;
    return event;
}

// Converts towards zero and saturates at the int32 limits: 3.9 gives 3, -3.9 gives -3, and 1e12
// gives 2147483647.
static int32_t _trunc_i32(double v) {
    // NaN is the one value unequal to itself. It would pass both range tests below and reach a
    // cast that is undefined for it.
    if (!(v == v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// ---------------------------------------------------------------------------
// Registry.

Window* _find_window(SDL_Window* sdl_window) {
    // Null is refused early because SDL_GetWindowFromID returns null for an unknown id, and that
    // result is passed straight in here.
    if (!g_windows || !sdl_window) return nullptr;
    for (const _Registry_Entry& e : *g_windows)
        if (e.sdl_window == sdl_window) return e.window;
    return nullptr;
}

Window* _first_window() {
    if (!g_windows || g_windows->empty()) return nullptr;
    return g_windows->front().window;
}

// Gives drops and open-file requests that carry no usable window a platform to go to. Entries
// without a window or platform are skipped, so the answer may come from a later entry than
// _first_window's.
Platform* _first_platform() {
    if (!g_windows) return nullptr;
    for (const _Registry_Entry& e : *g_windows)
        if (e.window && e.window->platform) return e.window->platform;
    return nullptr;
}

int _window_count() { return g_windows ? int(g_windows->size()) : 0; }

// Takes SDL's own window id, which is numbered separately from Window::id. The result is null for
// id 0 and for an SDL window that is not in the registry.
static Window* _window_from_sdl_id(uint32_t id) {
    if (id == 0) return nullptr;
    return _find_window(SDL_GetWindowFromID(id));
}

// Gives 0 when nothing is focused. Window ids are handed out from 1 upwards, so 0 cannot be
// mistaken for a real window.
static int32_t _focused_window_id(const Platform* platform) {
    return platform->focused_window ? platform->focused_window->id : 0;
}

static bool _dummy_driver(const Platform* platform) {
    return platform->app_delegate && platform->app_delegate->dummy_driver;
}

// ---------------------------------------------------------------------------
// Application.

void _application_did_finish_launching(Platform* platform) {
    push_event(platform, _make_event(Event_Kind::App_Launched, 0));
}

// Marks everything as quitting before the events go out, so a handler that looks at the state
// already sees it. Quit_Requested is pushed ahead of Quit, and both carry window id 0 because they
// concern the application as a whole.
int _application_should_terminate(Platform* platform) {
    platform->running = false;
    // The focused window is marked on its own as well as through the registry, which covers a
    // focused window that has no registry entry.
    if (platform->focused_window) platform->focused_window->state = Window_State::App_Quitting;
    if (g_windows)
        for (const _Registry_Entry& e : *g_windows)
            if (e.window) e.window->state = Window_State::App_Quitting;
    push_event(platform, _make_event(Event_Kind::Quit_Requested, 0));
    push_event(platform, _make_event(Event_Kind::Quit, 0));
    return 0;
}

// Returns true once there is a platform to receive the request, even for an empty name, which
// stores nothing. False means a null name, or that no registered window has a platform yet.
bool _on_application_open_file(const char* filename) {
    if (!filename) return false;
    Platform* platform = _first_platform();
    if (!platform) return false;
    std::string_view text(filename);
    if (!text.empty()) {
        if (text.substr(0, 5) == "file:")
            _store_dropped_url(platform, text);
        else
            _store_dropped_path(platform, text);
    }
    return true;
}

bool _app_init(Platform* platform, std::string_view app_name) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    platform->app_name.assign(app_name);
    // Closing the window is the window-close road only; SDL would otherwise
    // follow it with an application quit request.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // A failure returns before the delegate, the registry and the launch event are made. On a
    // first start that leaves app_delegate to the caller's initial value, and why_no_window_shows
    // reads a null one as a failed start.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        logging::error(logging::Category::Platform, "Failed to start the window system: %s", SDL_GetError());
        return false;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    delete platform->app_delegate;  // a second start-up replaces the first
    auto* delegate = new App_Delegate{};
    delegate->platform = platform;
    // The two flags differ on purpose. "dummy" sets both, while "offscreen" sets only
    // invisible_driver. dummy_driver changes how focus and held buttons are worked out, whereas
    // invisible_driver only feeds the questions about whether anything can be seen.
    delegate->dummy_driver = driver && std::strcmp(driver, "dummy") == 0;
    delegate->invisible_driver = delegate->dummy_driver || (driver && std::strcmp(driver, "offscreen") == 0);
    platform->app_delegate = delegate;
    // Kept if it exists already, so windows registered before a second start-up stay known.
    if (!g_windows) g_windows = new std::vector<_Registry_Entry>();

    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_DROPTEXT, SDL_ENABLE);
    SDL_EventState(SDL_DROPBEGIN, SDL_ENABLE);
    SDL_EventState(SDL_DROPCOMPLETE, SDL_ENABLE);

    // The launch event is queued before running becomes true, and after the delegate is in place.
    _application_did_finish_launching(platform);
    logging::debug(logging::Category::Platform, "Window system started (video driver %s)", driver ? driver : "none");
    platform->running = true;
    return true;
}

// Also false when the platform is null or has no delegate, so false does not prove that a window
// can be seen. why_no_window_shows tells those cases apart.
bool video_driver_shows_nothing(const Platform* platform) {
    return platform && platform->app_delegate && platform->app_delegate->invisible_driver;
}

// Works from the earliest possible failure to the latest: no start-up, then a driver that shows
// nothing, then a window that could not be made. An empty string means there is nothing to
// explain, so window_created matters only once the first two are ruled out.
std::string why_no_window_shows(const Platform* platform, bool window_created) {
    // The driver asked for, through the environment or a hint.
    const char* named = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // Empty when no driver was asked for. The later branches use that to tell a driver picked by
    // request from one SDL picked by itself.
    const std::string asked = named && *named ? std::string("SDL_VIDEODRIVER=") + named : std::string();
    const App_Delegate* delegate = platform ? platform->app_delegate : nullptr;
    if (!delegate) {
        // Its own reason was logged as it failed.
        return asked.empty() ? "the window system could not start" : "the window system could not start with " + asked;
    }
    if (delegate->invisible_driver) {
        const char* driver = SDL_GetCurrentVideoDriver();
        const std::string name = driver ? driver : "?";
        // If the request names the running driver, as with "dummy" and dummy, the message says it
        // once. If they differ, for example when the request was a list, it reads
        // "SDL_VIDEODRIVER=... chose offscreen". The comparison ignores case.
        if (!asked.empty())
            return SDL_strcasecmp(named, name.c_str()) == 0
                       ? asked + ", a video driver that shows nothing"
                       : asked + " chose " + name + ", a video driver that shows nothing";
        // SDL falls back on its offscreen driver by itself when no display
        // can be reached.
        std::vector<std::string> displays;
        // Collects only variables that are set and not empty, so the list has zero, one or two
        // entries, and each count has its own sentence below. With just DISPLAY=:0 set, the text
        // is "no display: DISPLAY=:0 could not be reached".
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            const char* value = std::getenv(variable);
            if (value && *value) displays.push_back(std::string(variable) + "=" + value);
        }
        if (displays.empty()) return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
        if (displays.size() == 1) return "no display: " + displays[0] + " could not be reached";
        return "no display: neither " + displays[0] + " nor " + displays[1] + " could be reached";
    }
    return window_created ? std::string() : "the window could not be made";
}

bool _create_window(Platform* platform, Window* window, std::string_view title, double width, double height) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    LMK_ASSERT(window != nullptr, "Window is nil");
    // Only read here. The counter moves on after SDL has made the window, so a failed attempt does
    // not use up an id.
    const int32_t id = g_next_window_id;

    // Made before the SDL window, so the failure path below has to delete it. On success the
    // window owns it until destroy.
    auto* delegate = new Window_Delegate{};
    delegate->window = window;
    std::snprintf(delegate->class_name, sizeof(delegate->class_name), "WindowDelegate_%d", id);

    // SDL wants a null-terminated string, which a string_view does not promise.
    const std::string title_text(title);
    // Rounds to the nearest whole point and keeps at least 1: 799.6 becomes 800, while 0.3 rounds
    // to 0 and is raised to 1. Negative sizes also end up as 1.
    const int w = std::max(1, _trunc_i32(std::lround(width)));
    const int h = std::max(1, _trunc_i32(std::lround(height)));
    SDL_Window* sdl_window =
        SDL_CreateWindow(title_text.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                         SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN);
    if (!sdl_window) {
        logging::error(logging::Category::Platform, "Failed to create window %q: %s", title, SDL_GetError());
        delete delegate;
        return false;
    }

    // The Window is filled in only after SDL has succeeded, so a failed call leaves the caller's
    // object untouched.
    window->id = id;
    g_next_window_id += 1;
    window->platform = platform;
    window->sdl_window = sdl_window;
    window->delegate = delegate;
    window->state = Window_State::Open;
    // Covers a window created while no registry exists. Without an entry, _find_window would not
    // know the window and its events would be dropped.
    if (!g_windows) g_windows = new std::vector<_Registry_Entry>();
    g_windows->push_back({sdl_window, window});
    // The first window becomes the focused one at once, so input has a target before SDL reports
    // any focus. Later windows take over only through _window_did_become_key.
    if (!platform->focused_window) platform->focused_window = window;

    SDL_RaiseWindow(sdl_window);
    SDL_StartTextInput();
    // An assumption until the next poll, when _refresh_focus replaces it with what _is_key_window
    // finds.
    platform->focused = true;
    return true;
}

// Releases what the window holds but not the Window itself, which stays the caller's. The pointers
// are nulled on the way, so a second call finds nothing left to release.
void destroy(Window* window) {
    if (!window) return;
    // The entry goes first, so no lookup can reach the window while it is being taken apart. A
    // window is registered once, so the search stops at the first match.
    if (g_windows) {
        for (size_t i = 0; i < g_windows->size(); ++i) {
            if ((*g_windows)[i].window == window) {
                g_windows->erase(g_windows->begin() + std::ptrdiff_t(i));
                break;
            }
        }
    }
    // The platform must not keep pointing at a window that is gone.
    if (window->platform && window->platform->focused_window == window) window->platform->focused_window = nullptr;
    delete window->delegate;
    window->delegate = nullptr;
    if (window->sdl_window) SDL_DestroyWindow(window->sdl_window);
    window->sdl_window = nullptr;
}

// Must run while the video system is still up, because SDL_FreeCursor works through it. Resetting
// the type to 0 matches the default cursor that a later start-up begins with.
static void _free_cursors() {
    for (SDL_Cursor*& cursor : _g_cursors) {
        if (cursor) SDL_FreeCursor(cursor);
        cursor = nullptr;
    }
    _g_current_cursor_type = 0;
}

// The order matters: the SDL window and cursors go before the video system that backs them.
// Deleting the registry and nulling its pointer makes later lookups return null instead of reading
// freed memory. Either argument may be null.
void _app_deinit(Platform* platform, Window* window) {
    destroy(window);
    if (platform) {
        delete platform->app_delegate;
        platform->app_delegate = nullptr;
    }
    delete g_windows;
    g_windows = nullptr;
    _free_cursors();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
}

bool app_init(Platform* platform, std::string_view app_name) { return _app_init(platform, app_name); }
bool create_window(Platform* platform, Window* window, std::string_view title, double width, double height) {
    return _create_window(platform, window, title, width, height);
}
void app_deinit(Platform* platform, Window* window) { _app_deinit(platform, window); }

// ---------------------------------------------------------------------------
// Window notices.

void _window_did_resize(Window* window, double width, double height, double scale) {
    // Width and height are in points, and scale is pixels per point. At 800 by 600 with scale 1.5,
    // the first event says 800 by 600 and the second 1200 by 900.
    if (!window) return;
    if (window->platform) {
        Event resized = _make_event(Event_Kind::Window_Resized, window->id);
        resized.payload.tag = Event_Payload_Tag::Window_Resized;
        resized.payload.window_resized = {_trunc_i32(width), _trunc_i32(height)};
        push_event(window->platform, resized);
        Event framebuffer = _make_event(Event_Kind::Framebuffer_Resized, window->id);
        // Both events share the Window_Resized tag and payload, so a receiver must look at the
        // event kind to know whether the numbers are points or pixels.
        framebuffer.payload.tag = Event_Payload_Tag::Window_Resized;
        framebuffer.payload.window_resized = {_trunc_i32(width * scale), _trunc_i32(height * scale)};
        push_event(window->platform, framebuffer);
    }
    // Runs after both events are queued, and also for a window without a platform. It receives
    // points, not pixels.
    if (window->resize_callback) window->resize_callback(_trunc_i32(width), _trunc_i32(height), window->resize_user_data);
}

// Agrees to every close, and the caller then hides the window. It also sets running to false, so
// closing a window ends the run, with a Window_Close_Requested event rather than the Quit pair.
bool _window_should_close(Window* window) {
    if (!window) return true;
    window->state = Window_State::Close_Requested;
    if (Platform* platform = window->platform) {
        platform->running = false;
        if (platform->focused_window) platform->focused_window->state = Window_State::Close_Requested;
        push_event(platform, _make_event(Event_Kind::Window_Close_Requested, window->id));
    }
    return true;
}

void _window_did_become_key(Window* window) {
    if (!window || !window->platform) return;
    Platform* platform = window->platform;
    platform->focused_window = window;
    platform->focused = true;
    push_event(platform, _make_event(Event_Kind::Focus_Gained, window->id));
}

// Forgets keys, buttons and motion at once when focus goes away. The matching releases may be
// delivered to another application, and anything left set would look held for ever. No key-up or
// mouse-up events are pushed for what is dropped.
static void _clear_held_state(Platform* platform) {
    platform->keys_down.reset();
    platform->mouse_buttons = 0;
    platform->mouse_delta[0] = 0.0f;
    platform->mouse_delta[1] = 0.0f;
}

void _window_did_resign_key(Window* window) {
    if (!window || !window->platform) return;
    Platform* platform = window->platform;
    // Only the flag changes. focused_window keeps pointing here, so the window remains the
    // fallback target for input and for _reactivate_application.
    platform->focused = false;
    _clear_held_state(platform);
    push_event(platform, _make_event(Event_Kind::Focus_Lost, window->id));
}

bool _on_perform_drag_operation(Window* window, const char* item, bool is_url) {
    // A drop on an unknown window, or on one without a platform, still lands on the first
    // registered platform.
    Platform* platform = window && window->platform ? window->platform : _first_platform();
    if (!platform || !item) return false;
    if (window && window->delegate) {
        Window_Delegate* delegate = window->delegate;
        // Several files in one drop arrive one by one: only the first counts.
        if (delegate->drop_active && delegate->drop_taken) return false;
        delegate->drop_taken = true;
    }
    std::string_view text(item);
    if (is_url || text.substr(0, 5) == "file:") return _store_dropped_url(platform, text);
    return _store_dropped_path(platform, text);
}

// ---------------------------------------------------------------------------
// Keys.

uint16_t _sdl_scancode_to_mac_keycode(SDL_Scancode scancode) {
    switch (scancode) {
        case SDL_SCANCODE_A: return 0x00;
        case SDL_SCANCODE_S: return 0x01;
        case SDL_SCANCODE_D: return 0x02;
        case SDL_SCANCODE_F: return 0x03;
        case SDL_SCANCODE_H: return 0x04;
        case SDL_SCANCODE_G: return 0x05;
        case SDL_SCANCODE_Z: return 0x06;
        case SDL_SCANCODE_X: return 0x07;
        case SDL_SCANCODE_C: return 0x08;
        case SDL_SCANCODE_V: return 0x09;
        case SDL_SCANCODE_NONUSBACKSLASH: return 0x0A;
        case SDL_SCANCODE_B: return 0x0B;
        case SDL_SCANCODE_Q: return 0x0C;
        case SDL_SCANCODE_W: return 0x0D;
        case SDL_SCANCODE_E: return 0x0E;
        case SDL_SCANCODE_R: return 0x0F;
        case SDL_SCANCODE_Y: return 0x10;
        case SDL_SCANCODE_T: return 0x11;
        case SDL_SCANCODE_1: return 0x12;
        case SDL_SCANCODE_2: return 0x13;
        case SDL_SCANCODE_3: return 0x14;
        case SDL_SCANCODE_4: return 0x15;
        case SDL_SCANCODE_6: return 0x16;
        case SDL_SCANCODE_5: return 0x17;
        case SDL_SCANCODE_EQUALS: return 0x18;
        case SDL_SCANCODE_9: return 0x19;
        case SDL_SCANCODE_7: return 0x1A;
        case SDL_SCANCODE_MINUS: return 0x1B;
        case SDL_SCANCODE_8: return 0x1C;
        case SDL_SCANCODE_0: return 0x1D;
        case SDL_SCANCODE_RIGHTBRACKET: return 0x1E;
        case SDL_SCANCODE_O: return 0x1F;
        case SDL_SCANCODE_U: return 0x20;
        case SDL_SCANCODE_LEFTBRACKET: return 0x21;
        case SDL_SCANCODE_I: return 0x22;
        case SDL_SCANCODE_P: return 0x23;
        case SDL_SCANCODE_RETURN: return 0x24;
        case SDL_SCANCODE_L: return 0x25;
        case SDL_SCANCODE_J: return 0x26;
        case SDL_SCANCODE_APOSTROPHE: return 0x27;
        case SDL_SCANCODE_K: return 0x28;
        case SDL_SCANCODE_SEMICOLON: return 0x29;
        case SDL_SCANCODE_BACKSLASH: return 0x2A;
        case SDL_SCANCODE_COMMA: return 0x2B;
        case SDL_SCANCODE_SLASH: return 0x2C;
        case SDL_SCANCODE_N: return 0x2D;
        case SDL_SCANCODE_M: return 0x2E;
        case SDL_SCANCODE_PERIOD: return 0x2F;
        case SDL_SCANCODE_TAB: return 0x30;
        case SDL_SCANCODE_SPACE: return 0x31;
        case SDL_SCANCODE_GRAVE: return 0x32;
        case SDL_SCANCODE_BACKSPACE: return 0x33;
        case SDL_SCANCODE_ESCAPE: return 0x35;
        case SDL_SCANCODE_RGUI: return 0x36;
        case SDL_SCANCODE_LGUI: return 0x37;
        case SDL_SCANCODE_LSHIFT: return 0x38;
        case SDL_SCANCODE_CAPSLOCK: return 0x39;
        case SDL_SCANCODE_LALT: return 0x3A;
        case SDL_SCANCODE_LCTRL: return 0x3B;
        case SDL_SCANCODE_RSHIFT: return 0x3C;
        case SDL_SCANCODE_RALT: return 0x3D;
        case SDL_SCANCODE_RCTRL: return 0x3E;
        case SDL_SCANCODE_KP_PERIOD: return 0x41;
        case SDL_SCANCODE_KP_MULTIPLY: return 0x43;
        case SDL_SCANCODE_KP_PLUS: return 0x45;
        case SDL_SCANCODE_NUMLOCKCLEAR: return 0x47;
        case SDL_SCANCODE_KP_DIVIDE: return 0x4B;
        case SDL_SCANCODE_KP_ENTER: return 0x4C;
        case SDL_SCANCODE_KP_MINUS: return 0x4E;
        case SDL_SCANCODE_KP_EQUALS: return 0x51;
        case SDL_SCANCODE_KP_0: return 0x52;
        case SDL_SCANCODE_KP_1: return 0x53;
        case SDL_SCANCODE_KP_2: return 0x54;
        case SDL_SCANCODE_KP_3: return 0x55;
        case SDL_SCANCODE_KP_4: return 0x56;
        case SDL_SCANCODE_KP_5: return 0x57;
        case SDL_SCANCODE_KP_6: return 0x58;
        case SDL_SCANCODE_KP_7: return 0x59;
        case SDL_SCANCODE_KP_8: return 0x5B;
        case SDL_SCANCODE_KP_9: return 0x5C;
        case SDL_SCANCODE_F5: return 0x60;
        case SDL_SCANCODE_F6: return 0x61;
        case SDL_SCANCODE_F7: return 0x62;
        case SDL_SCANCODE_F3: return 0x63;
        case SDL_SCANCODE_F8: return 0x64;
        case SDL_SCANCODE_F9: return 0x65;
        case SDL_SCANCODE_F11: return 0x67;
        case SDL_SCANCODE_F13: return 0x69;
        case SDL_SCANCODE_F14: return 0x6B;
        case SDL_SCANCODE_F10: return 0x6D;
        case SDL_SCANCODE_F12: return 0x6F;
        case SDL_SCANCODE_F15: return 0x71;
        case SDL_SCANCODE_INSERT: return 0x72;
        case SDL_SCANCODE_HOME: return 0x73;
        case SDL_SCANCODE_PAGEUP: return 0x74;
        case SDL_SCANCODE_DELETE: return 0x75;
        case SDL_SCANCODE_F4: return 0x76;
        case SDL_SCANCODE_END: return 0x77;
        case SDL_SCANCODE_F2: return 0x78;
        case SDL_SCANCODE_PAGEDOWN: return 0x79;
        case SDL_SCANCODE_F1: return 0x7A;
        case SDL_SCANCODE_LEFT: return 0x7B;
        case SDL_SCANCODE_RIGHT: return 0x7C;
        case SDL_SCANCODE_DOWN: return 0x7D;
        case SDL_SCANCODE_UP: return 0x7E;
        // Zero cannot stand for "no such key", since it is the code of A. No case above uses
        // 0xFFFF.
        default: return 0xFFFF;
    }
}

bool _is_modifier_scancode(SDL_Scancode scancode) {
    switch (scancode) {
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT:
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL:
        case SDL_SCANCODE_LALT:
        case SDL_SCANCODE_RALT:
        case SDL_SCANCODE_LGUI:
        case SDL_SCANCODE_RGUI:
        case SDL_SCANCODE_CAPSLOCK: return true;
        default: return false;
    }
}

// Each KMOD mask covers the left and right key together, so the sides are not told apart. The set
// is built from nothing each time, which lets a released modifier drop out.
uint8_t _modifiers_from_sdl(uint16_t sdl_mod) {
    uint8_t m = 0;
    if (sdl_mod & KMOD_SHIFT) m |= modifier_bit(Modifier::Shift);
    if (sdl_mod & KMOD_CTRL) m |= modifier_bit(Modifier::Control);
    if (sdl_mod & KMOD_ALT) m |= modifier_bit(Modifier::Alt);
    if (sdl_mod & KMOD_GUI) m |= modifier_bit(Modifier::Super);
    if (sdl_mod & KMOD_CAPS) m |= modifier_bit(Modifier::Caps_Lock);
    return m;
}

// Decides whether key presses and text are accepted and whether the platform counts as focused. A
// window outside the registry is refused, even if it has SDL's keyboard focus.
bool _is_key_window(Platform* platform, SDL_Window* sdl_window) {
    if (!sdl_window || !_find_window(sdl_window)) return false;
    if (_dummy_driver(platform)) {
        // No window ever has the keyboard here: the focused window stands in.
        return platform->focused_window && platform->focused_window->sdl_window == sdl_window;
    }
    return SDL_GetKeyboardFocus() == sdl_window;
}

// The window that key input is aimed at: the event's own window, else the
// focused one.
static SDL_Window* _key_target(Platform* platform, uint32_t sdl_window_id) {
    // An id that SDL no longer knows gives null, and so falls back to the focused window just as
    // id 0 does.
    SDL_Window* target = sdl_window_id ? SDL_GetWindowFromID(sdl_window_id) : nullptr;
    if (!target && platform->focused_window) target = platform->focused_window->sdl_window;
    return target;
}

// ---------------------------------------------------------------------------
// The pump.

static void _push_mouse_button(Platform* platform, Event_Kind kind, Mouse_Button button) {
    Event event = _make_event(kind, _focused_window_id(platform));
    event.payload.tag = Event_Payload_Tag::Mouse_Button;
    event.payload.mouse_button.button = button;
    event.payload.mouse_button.position[0] = platform->mouse_position[0];
    event.payload.mouse_button.position[1] = platform->mouse_position[1];
    event.payload.mouse_button.modifiers = platform->modifiers;
    push_event(platform, event);
}

// Events without coordinates get the last known position back, so out may safely be
// platform->mouse_position itself.
void _get_mouse_pos_from_event(const Platform* platform, const SDL_Event& event, float out[2]) {
    // SDL already reports window coordinates in points from the top-left
    // corner of the client area, which is the content area here.
    switch (event.type) {
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            out[0] = float(event.button.x);
            out[1] = float(event.button.y);
            return;
        case SDL_MOUSEMOTION:
            out[0] = float(event.motion.x);
            out[1] = float(event.motion.y);
            return;
        default:
            out[0] = platform->mouse_position[0];
            out[1] = platform->mouse_position[1];
            return;
    }
}

static Mouse_Button _mouse_button_from_sdl(uint8_t button) {
    switch (button) {
        case SDL_BUTTON_LEFT: return Mouse_Button::Left;
        case SDL_BUTTON_RIGHT: return Mouse_Button::Right;
        case SDL_BUTTON_X1: return Mouse_Button::Button_4;
        case SDL_BUTTON_X2: return Mouse_Button::Button_5;
        // Takes in the real middle button and also any button number beyond the ones named above,
        // so extra buttons share the Middle bit.
        default: return Mouse_Button::Middle;
    }
}

// Presses and releases are treated differently. A press counts only when the target is the key
// window, but a release is accepted wherever it comes from, so a key cannot stay set in keys_down
// because focus moved in between.
static void _translate_key(Platform* platform, const SDL_KeyboardEvent& key, bool down) {
    const SDL_Scancode scancode = key.keysym.scancode;
    if (_is_modifier_scancode(scancode)) {
        // A modifier change: the set is replaced, nothing is pushed.
        platform->modifiers = _modifiers_from_sdl(key.keysym.mod);
        return;
    }
    const uint16_t mac_code = _sdl_scancode_to_mac_keycode(scancode);
    const Key k = _mac_keycode_to_key(mac_code);
    if (down) {
        if (!_is_key_window(platform, _key_target(platform, key.windowID))) return;
        // Updated before the Unknown test, so even a key with no mapping refreshes the modifiers.
        platform->modifiers = _modifiers_from_sdl(key.keysym.mod);
        if (k == Key::Unknown) return;
        platform->keys_down.set(size_t(k));
        Event event = _make_event(Event_Kind::Key_Down, _focused_window_id(platform));
        event.payload.tag = Event_Payload_Tag::Key;
        // The last field marks auto-repeat. A held key sends Key_Down again and again, and setting
        // its bit again changes nothing.
        event.payload.key = {k, mac_code, platform->modifiers, key.repeat != 0};
        push_event(platform, event);
    } else {
        if (k == Key::Unknown) return;
        platform->keys_down.reset(size_t(k));
        Event event = _make_event(Event_Kind::Key_Up, _focused_window_id(platform));
        event.payload.tag = Event_Payload_Tag::Key;
        event.payload.key = {k, mac_code, platform->modifiers, false};
        push_event(platform, event);
    }
}

static void _translate_window_event(Platform* platform, const SDL_WindowEvent& we) {
    (void)platform;
    Window* window = _window_from_sdl_id(we.windowID);
    if (!window) return;  // not one of ours
    switch (we.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            int points_w = 0, points_h = 0, pixels_w = 0, pixels_h = 0;
            SDL_GetWindowSize(window->sdl_window, &points_w, &points_h);
            SDL_GetWindowSizeInPixels(window->sdl_window, &pixels_w, &pixels_h);
            // Pixels per point from the width alone: 1600 pixels over 800 points gives 2.0. A zero
            // width in either unit falls back to 1.0 and avoids a division by zero.
            const double scale = points_w > 0 && pixels_w > 0 ? double(pixels_w) / double(points_w) : 1.0;
            _window_did_resize(window, double(we.data1), double(we.data2), scale);
            break;
        }
        case SDL_WINDOWEVENT_CLOSE:
            // The window closes at once; it is destroyed by the shell's shutdown.
            if (_window_should_close(window) && window->sdl_window) SDL_HideWindow(window->sdl_window);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: _window_did_become_key(window); break;
        case SDL_WINDOWEVENT_FOCUS_LOST: _window_did_resign_key(window); break;
        default: break;
    }
}

static void _translate_drop(const SDL_DropEvent& drop) {
    Window* window = _window_from_sdl_id(drop.windowID);
    switch (drop.type) {
        // Opens a fresh drop, so its first item will be taken. The completion case clears both
        // flags again, ready for items that arrive outside a drop.
        case SDL_DROPBEGIN:
            if (window && window->delegate) {
                window->delegate->drop_active = true;
                window->delegate->drop_taken = false;
            }
            break;
        case SDL_DROPCOMPLETE:
            if (window && window->delegate) {
                window->delegate->drop_active = false;
                window->delegate->drop_taken = false;
            }
            break;
        case SDL_DROPFILE:
            // A file handed to the application without a window is an
            // open-file request from outside.
            if (drop.windowID == 0)
                _on_application_open_file(drop.file);
            else
                _on_perform_drag_operation(window, drop.file, false);
            break;
        // Dropped text is passed as a URL whether or not it starts with "file:".
        case SDL_DROPTEXT: _on_perform_drag_operation(window, drop.file, true); break;
        default: break;
    }
}

void _translate_event(Platform* platform, const SDL_Event& ev) {
    switch (ev.type) {
        case SDL_QUIT: _application_should_terminate(platform); break;
        case SDL_WINDOWEVENT: _translate_window_event(platform, ev.window); break;
        case SDL_KEYDOWN: _translate_key(platform, ev.key, true); break;
        case SDL_KEYUP: _translate_key(platform, ev.key, false); break;
        case SDL_TEXTINPUT: {
            // Text belongs to accepted key presses, and never to shortcuts.
            if (!_is_key_window(platform, _key_target(platform, ev.text.windowID))) break;
            // Relies on the modifiers stored by earlier key events. Only Super holds text back
            // here; the other modifiers let it through.
            if (platform->modifiers & modifier_bit(Modifier::Super)) break;
            // The length is capped at the size of SDL's fixed text array, so the scan cannot run
            // past it.
            _push_characters(platform, std::string_view(ev.text.text, strnlen(ev.text.text, sizeof(ev.text.text))),
                             _focused_window_id(platform));
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const Mouse_Button button = _mouse_button_from_sdl(ev.button.button);
            // Stored before the push, because _push_mouse_button copies the position from
            // Platform. The button bits are also updated first, so they already agree with the
            // event.
            _get_mouse_pos_from_event(platform, ev, platform->mouse_position);
            if (ev.type == SDL_MOUSEBUTTONDOWN) {
                platform->mouse_buttons |= mouse_button_bit(button);
                _push_mouse_button(platform, Event_Kind::Mouse_Down, button);
            } else {
                platform->mouse_buttons &= uint8_t(~mouse_button_bit(button));
                _push_mouse_button(platform, Event_Kind::Mouse_Up, button);
            }
            break;
        }
        case SDL_MOUSEMOTION: {
            _get_mouse_pos_from_event(platform, ev, platform->mouse_position);
            // Overwritten by each motion, not added up. If one poll delivers moves of 3 and 4,
            // Platform ends with 4, while the two pushed events carry both steps.
            platform->mouse_delta[0] = float(ev.motion.xrel);
            platform->mouse_delta[1] = float(ev.motion.yrel);
            Event event = _make_event(Event_Kind::Mouse_Move, _focused_window_id(platform));
            event.payload.tag = Event_Payload_Tag::Mouse_Move;
            std::memcpy(event.payload.mouse_move.position, platform->mouse_position, sizeof(float) * 2);
            std::memcpy(event.payload.mouse_move.delta, platform->mouse_delta, sizeof(float) * 2);
            push_event(platform, event);
            break;
        }
        case SDL_MOUSEWHEEL: {
            // SDL reports no precise-delta flag: fractional deltas come only
            // from smooth-scrolling devices (touchpads); a notched wheel gives
            // whole steps. There is no gesture phase, so a precise scroll is
            // taken to be a trackpad scroll.
            const float dx = ev.wheel.preciseX;
            const float dy = ev.wheel.preciseY;
            // A delta of 0.25 on either axis makes the whole event precise, while 1.0 and 0.0 do
            // not.
            const bool precise = dx != std::floor(dx) || dy != std::floor(dy);
            Event event = _make_event(Event_Kind::Mouse_Scroll, _focused_window_id(platform));
            event.payload.tag = Event_Payload_Tag::Mouse_Scroll;
            event.payload.mouse_scroll.scroll_delta[0] = dx;
            event.payload.mouse_scroll.scroll_delta[1] = dy;
            event.payload.mouse_scroll.modifiers = platform->modifiers;
            event.payload.mouse_scroll.is_precise = precise;
            event.payload.mouse_scroll.is_trackpad = precise;
            push_event(platform, event);
            break;
        }
        case SDL_MULTIGESTURE: {
            // One gesture event can carry a pinch and a rotation together, so the two are tested
            // separately and may push two events. A zero part pushes nothing.
            if (ev.mgesture.dDist != 0.0f) {
                Event event = _make_event(Event_Kind::Trackpad_Pinch, _focused_window_id(platform));
                event.payload.tag = Event_Payload_Tag::Trackpad_Pinch;
                event.payload.trackpad_pinch.magnification = ev.mgesture.dDist;
                push_event(platform, event);
            }
            if (ev.mgesture.dTheta != 0.0f) {
                Event event = _make_event(Event_Kind::Trackpad_Rotate, _focused_window_id(platform));
                event.payload.tag = Event_Payload_Tag::Trackpad_Rotate;
                // SDL gives the angle in radians: 0.1 becomes about 5.73 degrees.
                event.payload.trackpad_rotate.rotation_degrees = float(double(ev.mgesture.dTheta) * (180.0 / 3.14159265358979323846));
                push_event(platform, event);
            }
            break;
        }
        case SDL_DROPBEGIN:
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPCOMPLETE:
            _translate_drop(ev.drop);
            // SDL hands this string over to the receiver of the event, so it is freed here for
            // every drop type that has one. It must come after _translate_drop, and nothing may
            // keep a pointer into the text beyond this point.
            if (ev.drop.file) SDL_free(ev.drop.file);
            break;
        default: break;
    }
}

// Settles focus from the present state rather than from events, so a missed focus event corrects
// itself on the next poll. It pushes no events of its own.
void _refresh_focus(Platform* platform) {
    Window* window = platform->focused_window;
    // Happens after the focused window was destroyed, or before one was chosen. The first
    // registered window that still has an SDL window takes its place.
    if (!window && g_windows) {
        for (const _Registry_Entry& e : *g_windows) {
            if (e.window && e.window->sdl_window) {
                window = e.window;
                break;
            }
        }
        platform->focused_window = window;
    }
    if (!window || !window->sdl_window || !_is_key_window(platform, window->sdl_window)) {
        platform->focused = false;
        _clear_held_state(platform);
        return;
    }
    platform->focused = true;
    // Without a system mouse the held buttons are the only record there is.
    if (_dummy_driver(platform)) return;
    // Asks for the buttons as they are on the whole desktop, which shows a release that happened
    // outside our windows.
    const uint32_t system = SDL_GetGlobalMouseState(nullptr, nullptr);
    struct {
        uint32_t mask;
        Mouse_Button button;
    } constexpr map[] = {
        {SDL_BUTTON_LMASK, Mouse_Button::Left},      {SDL_BUTTON_RMASK, Mouse_Button::Right},
        {SDL_BUTTON_MMASK, Mouse_Button::Middle},    {SDL_BUTTON_X1MASK, Mouse_Button::Button_4},
        {SDL_BUTTON_X2MASK, Mouse_Button::Button_5},
    };
    // Only clears bits and never sets them: a button pressed elsewhere does not become ours. If
    // Left is stored as held but the system says it is up, the bit goes without a Mouse_Up event.
    for (const auto& m : map)
        if (!(system & m.mask)) platform->mouse_buttons &= uint8_t(~mouse_button_bit(m.button));
}

void poll_events(Platform* platform) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // Skips the queue when video is not running, but focus is still refreshed. That refresh comes
    // after the queue is empty, so it judges the state the events have left behind.
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) _translate_event(platform, ev);
    }
    _refresh_focus(platform);
}

// ---------------------------------------------------------------------------
// Modal dialogs hand focus back.

void _reactivate_application(Platform* platform) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // The click that closed the dialog never delivered its release to us.
    platform->mouse_buttons = 0;
    // Falls back to the oldest window when none is focused. focused_window itself is not set here;
    // the next _refresh_focus does that if it is still null.
    Window* window = platform->focused_window ? platform->focused_window : _first_window();
    if (window && window->sdl_window) {
        SDL_RaiseWindow(window->sdl_window);
        platform->focused = true;
        push_event(platform, _make_event(Event_Kind::Focus_Gained, window->id));
    }
}

// ---------------------------------------------------------------------------
// Cursor.

static SDL_SystemCursor _system_cursor_for(int32_t kind) {
    switch (kind) {
        case 1: return SDL_SYSTEM_CURSOR_IBEAM;
        case 2: return SDL_SYSTEM_CURSOR_CROSSHAIR;
        case 3: return SDL_SYSTEM_CURSOR_HAND;
        case 4: return SDL_SYSTEM_CURSOR_HAND;     // open hand: no such system cursor here
        case 5: return SDL_SYSTEM_CURSOR_SIZEALL;  // closed hand: dragging something around
        case 6: return SDL_SYSTEM_CURSOR_SIZEWE;
        case 7: return SDL_SYSTEM_CURSOR_SIZENS;
        case 8: return SDL_SYSTEM_CURSOR_SIZENWSE;  // top-left / bottom-right corner
        case 9: return SDL_SYSTEM_CURSOR_SIZENESW;  // top-right / bottom-left corner
        case 10: return SDL_SYSTEM_CURSOR_SIZEALL;
        case 11: return SDL_SYSTEM_CURSOR_NO;
        default: return SDL_SYSTEM_CURSOR_ARROW;
    }
}

// The cached cursor for a kind, created on first use. A cursor the system
// cannot make is not cached, so it is tried again on a later change.
static SDL_Cursor* _cursor_for(int32_t kind) {
    // Any kind outside 0 to 11 uses slot 0, the arrow, which also keeps the array index in range.
    const int slot = kind >= 0 && kind < CURSOR_KIND_COUNT ? kind : 0;
    if (!_g_cursors[slot]) _g_cursors[slot] = SDL_CreateSystemCursor(_system_cursor_for(slot));
    return _g_cursors[slot];
}

void set_cursor(int32_t kind) {
    // Avoids needless SDL calls when the same kind is asked for repeatedly.
    if (kind == _g_current_cursor_type) return;
    // Recorded before the cursor is made, so if a fallback is shown, asking for the same kind
    // again does not retry. A different kind has to come in between.
    _g_current_cursor_type = kind;
    _g_cursor_changes += 1;
    SDL_Cursor* cursor = _cursor_for(kind);
    if (!cursor && kind == 10) cursor = _cursor_for(2);  // move falls back to the crosshair
    // The last resort is the arrow. If even that cannot be made, SDL keeps showing the cursor it
    // has.
    if (!cursor) cursor = _cursor_for(0);
    if (cursor) SDL_SetCursor(cursor);
}

// ---------------------------------------------------------------------------
// Clipboard.

std::pmr::string clipboard_get_text(std::pmr::memory_resource* allocator) {
    // A null allocator means the default memory resource. The resource must outlive the returned
    // string, which keeps using it.
    std::pmr::string result(allocator ? allocator : std::pmr::get_default_resource());
    // An empty result stands for no text as well as for a failed read, and the caller cannot tell
    // them apart.
    if (!SDL_HasClipboardText()) return result;
    char* text = SDL_GetClipboardText();
    if (text) {
        result.assign(text);
        // SDL allocated this buffer, so SDL_free has to release it. The text was copied into the
        // result just before.
        SDL_free(text);
    }
    return result;
}

bool clipboard_set_text(std::string_view text) {
    // The copy adds the terminating null that SDL needs. Text with a null character inside is cut
    // off at that point.
    const std::string copy(text);
    if (SDL_SetClipboardText(copy.c_str()) != 0) {
        logging::warn(logging::Category::Platform, "Failed to set the clipboard text: %s", SDL_GetError());
        return false;
    }
    return true;
}

}  // namespace platform
