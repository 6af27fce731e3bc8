#pragma once
// The window layer: one application, one window, and the input that reaches it.
//
// The platform turns window-system activity (keys, text, mouse, scroll, gestures,
// focus, resizes, quit and close requests, file drops) into `Event` entries of a
// fixed 512-slot ring inside the `Platform` record. The shell pumps once per
// main-loop iteration (`poll_events`, never blocking), drains the ring and reads
// the held-input state (`keys_down`, `mouse_buttons`, `modifiers`, `focused`)
// directly. It also offers the modal open/save dialogs, the mouse cursor and
// the clipboard. Everything here runs on the main thread; nothing is locked.
//
// The records below are portable; the implementation behind them is SDL2
// (platform_sdl.cpp). Headless runs use SDL_VIDEODRIVER=dummy.

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "common/enum_table.h"

struct SDL_Window;

namespace platform {

// ---------------------------------------------------------------------------
// Keys, modifiers and mouse buttons.

// The member list's parameter is KEY, not X: X (and every letter) is a key.
#define LMK_KEY_MEMBERS(KEY) \
    KEY(Unknown, 0)          \
    KEY(Space, 1)            \
    KEY(Apostrophe, 2)       \
    KEY(Comma, 3)            \
    KEY(Minus, 4)            \
    KEY(Period, 5)           \
    KEY(Slash, 6)            \
    KEY(Num_0, 7)            \
    KEY(Num_1, 8)            \
    KEY(Num_2, 9)            \
    KEY(Num_3, 10)           \
    KEY(Num_4, 11)           \
    KEY(Num_5, 12)           \
    KEY(Num_6, 13)           \
    KEY(Num_7, 14)           \
    KEY(Num_8, 15)           \
    KEY(Num_9, 16)           \
    KEY(Semicolon, 17)       \
    KEY(Equal, 18)           \
    KEY(A, 19)               \
    KEY(B, 20)               \
    KEY(C, 21)               \
    KEY(D, 22)               \
    KEY(E, 23)               \
    KEY(F, 24)               \
    KEY(G, 25)               \
    KEY(H, 26)               \
    KEY(I, 27)               \
    KEY(J, 28)               \
    KEY(K, 29)               \
    KEY(L, 30)               \
    KEY(M, 31)               \
    KEY(N, 32)               \
    KEY(O, 33)               \
    KEY(P, 34)               \
    KEY(Q, 35)               \
    KEY(R, 36)               \
    KEY(S, 37)               \
    KEY(T, 38)               \
    KEY(U, 39)               \
    KEY(V, 40)               \
    KEY(W, 41)               \
    KEY(X, 42)               \
    KEY(Y, 43)               \
    KEY(Z, 44)               \
    KEY(Left_Bracket, 45)    \
    KEY(Backslash, 46)       \
    KEY(Right_Bracket, 47)   \
    KEY(Grave_Accent, 48)    \
    KEY(Escape, 49)          \
    KEY(Enter, 50)           \
    KEY(Tab, 51)             \
    KEY(Backspace, 52)       \
    KEY(Insert, 53)          \
    KEY(Delete, 54)          \
    KEY(Right, 55)           \
    KEY(Left, 56)            \
    KEY(Down, 57)            \
    KEY(Up, 58)              \
    KEY(Page_Up, 59)         \
    KEY(Page_Down, 60)       \
    KEY(Home, 61)            \
    KEY(End, 62)             \
    KEY(Caps_Lock, 63)       \
    KEY(Scroll_Lock, 64)     \
    KEY(Num_Lock, 65)        \
    KEY(Print_Screen, 66)    \
    KEY(Pause, 67)           \
    KEY(F1, 68)              \
    KEY(F2, 69)              \
    KEY(F3, 70)              \
    KEY(F4, 71)              \
    KEY(F5, 72)              \
    KEY(F6, 73)              \
    KEY(F7, 74)              \
    KEY(F8, 75)              \
    KEY(F9, 76)              \
    KEY(F10, 77)             \
    KEY(F11, 78)             \
    KEY(F12, 79)             \
    KEY(Keypad_0, 80)        \
    KEY(Keypad_1, 81)        \
    KEY(Keypad_2, 82)        \
    KEY(Keypad_3, 83)        \
    KEY(Keypad_4, 84)        \
    KEY(Keypad_5, 85)        \
    KEY(Keypad_6, 86)        \
    KEY(Keypad_7, 87)        \
    KEY(Keypad_8, 88)        \
    KEY(Keypad_9, 89)        \
    KEY(Keypad_Decimal, 90)  \
    KEY(Keypad_Divide, 91)   \
    KEY(Keypad_Multiply, 92) \
    KEY(Keypad_Subtract, 93) \
    KEY(Keypad_Add, 94)      \
    KEY(Keypad_Enter, 95)    \
    KEY(Keypad_Equal, 96)    \
    KEY(Left_Shift, 97)      \
    KEY(Left_Control, 98)    \
    KEY(Left_Alt, 99)        \
    KEY(Left_Super, 100)     \
    KEY(Right_Shift, 101)    \
    KEY(Right_Control, 102)  \
    KEY(Right_Alt, 103)      \
    KEY(Right_Super, 104)
LMK_ENUM(Key, uint64_t, LMK_KEY_MEMBERS, nullptr)
inline constexpr int KEY_COUNT = 105;

// Bit positions in a one-byte modifier set.
enum class Modifier : uint8_t { Shift = 0, Control = 1, Alt = 2, Super = 3, Caps_Lock = 4, Num_Lock = 5 };
inline constexpr uint8_t modifier_bit(Modifier m) { return uint8_t(1u << uint8_t(m)); }

// Also bit positions in a one-byte button set.
#define LMK_MOUSE_BUTTON_MEMBERS(X) \
    X(Left, 0)                      \
    X(Right, 1)                     \
    X(Middle, 2)                    \
    X(Button_4, 3)                  \
    X(Button_5, 4)
LMK_ENUM(Mouse_Button, uint64_t, LMK_MOUSE_BUTTON_MEMBERS, nullptr)
inline constexpr uint8_t mouse_button_bit(Mouse_Button b) { return uint8_t(1u << uint8_t(b)); }

// ---------------------------------------------------------------------------
// Events.

// Values 5, 8, 11 and 14 are reserved and never produced.
#define LMK_EVENT_KIND_MEMBERS(X)    \
    X(Empty, 0) /* an unused slot */ \
    X(App_Launched, 1)               \
    X(Quit_Requested, 2)             \
    X(Window_Close_Requested, 3)     \
    X(Quit, 4)                       \
    X(Window_Resized, 6)             \
    X(Framebuffer_Resized, 7)        \
    X(Focus_Gained, 9)               \
    X(Focus_Lost, 10)                \
    X(Key_Down, 12)                  \
    X(Key_Up, 13)                    \
    X(Character, 15)                 \
    X(Mouse_Down, 16)                \
    X(Mouse_Up, 17)                  \
    X(Mouse_Move, 18)                \
    X(Mouse_Scroll, 19)              \
    X(Trackpad_Pinch, 20)            \
    X(Trackpad_Rotate, 21)           \
    X(Menu, 22)
LMK_ENUM(Event_Kind, uint64_t, LMK_EVENT_KIND_MEMBERS, nullptr)

struct Event_Window_Resized {
    int32_t width;
    int32_t height;
};

struct Event_Key {
    Key key;
    uint32_t scancode;  // the Mac-layout virtual key code of the physical key
    uint8_t modifiers;  // set of Modifier
    bool is_repeat;
};

struct Event_Character {
    uint32_t codepoint;  // a Unicode scalar (U+FFFD for malformed input)
};

struct Event_Mouse_Button {
    Mouse_Button button;
    float position[2];
    uint8_t modifiers;
};

struct Event_Mouse_Move {
    float position[2];
    float delta[2];
};

struct Event_Mouse_Scroll {
    float scroll_delta[2];
    uint8_t modifiers;
    bool is_precise;
    bool is_trackpad;
};

struct Event_Trackpad_Pinch {
    float magnification;
};

struct Event_Trackpad_Rotate {
    float rotation_degrees;
};

struct Event_Menu {
    uint16_t menu_id;
    uint16_t item_id;
};

enum class Event_Payload_Tag : uint32_t {
    No_Payload = 0,
    Window_Resized = 1,
    Key = 2,
    Character = 3,
    Mouse_Button = 4,
    Mouse_Move = 5,
    Mouse_Scroll = 6,
    Trackpad_Pinch = 7,
    Trackpad_Rotate = 8,
    Menu = 9,
};

struct Event_Payload {
    Event_Payload_Tag tag;
    union {
        Event_Window_Resized window_resized;
        Event_Key key;
        Event_Character character;
        Event_Mouse_Button mouse_button;
        Event_Mouse_Move mouse_move;
        Event_Mouse_Scroll mouse_scroll;
        Event_Trackpad_Pinch trackpad_pinch;
        Event_Trackpad_Rotate trackpad_rotate;
        Event_Menu menu;
    };
};

// One ring entry. Producers build it from a zeroed record, so a slot never
// carries bytes from an earlier use.
struct Event {
    Event_Kind kind;
    int32_t window_id;  // input: the focused window (0 without one); window notices: that window; app: 0
    Event_Payload payload;
};

// ---------------------------------------------------------------------------
// Platform and window.

inline constexpr uint32_t EVENT_RING_SIZE = 512;
inline constexpr int32_t DROPPED_PATH_CAPACITY = 1024;

struct App_Delegate;     // receives application-level notices (platform_sdl_internal.h)
struct Window_Delegate;  // receives one window's notices (platform_sdl_internal.h)
struct Window;

// The platform state. It is the first member of the application state, so a
// pointer to that state is also a pointer to this record.
struct Platform {
    std::string app_name;                 // "Lumarek": window title
    App_Delegate* app_delegate = nullptr;           // created by app_init
    Window* focused_window = nullptr;               // the window that last became key (or the first one)
    char dropped_path[DROPPED_PATH_CAPACITY] = {};  // UTF-8, not zero-terminated
    int32_t dropped_path_len = 0;             // 0: nothing pending
    Event events[EVENT_RING_SIZE] = {};
    uint32_t event_read = 0;                  // oldest pending event
    uint32_t event_write = 0;                 // next free slot
    uint32_t event_count = 0;                 // 0 to 512
    bool running = false;                         // from the end of app_init until a quit or close request
    bool focused = false;                         // the window has the keyboard (refreshed every pump)
    // Held-input state.
    std::bitset<128> keys_down;           // over Key
    uint8_t mouse_buttons = 0;                // over Mouse_Button
    float mouse_position[2] = {};              // content points, origin top-left
    float mouse_delta[2] = {};                 // of the most recent mouse move
    uint8_t modifiers = 0;                    // over Modifier
};

enum class Window_State : uint64_t {
    Open = 0,
    App_Quitting = 2,     // the application was asked to quit
    Close_Requested = 3,  // the user asked to close the window
};

using Resize_Callback = void (*)(int width, int height, void* user_data);

struct Window {
    int32_t id;                      // from g_next_window_id, which starts at 1
    Platform* platform;
    Resize_Callback resize_callback; // called on every resize, after the resize events were queued
    void* resize_user_data;
    SDL_Window* sdl_window;          // the native window; presentation draws into its surface
    Window_Delegate* delegate;
    Window_State state;
};

// ---------------------------------------------------------------------------
// The event ring.

// Appends an event when fewer than 512 are pending; a full ring drops it
// silently. Returns whether it was stored.
bool push_event(Platform* platform, const Event& event);
// Takes the oldest pending event; false when the ring is empty.
bool pop_event(Platform* platform, Event* out);

// ---------------------------------------------------------------------------
// Application and window.

// Starts the window system and the application. Pushes App_Launched and sets
// `running`. Returns false (after logging why) when the window system cannot
// start; `running` stays false then.
bool app_init(Platform* platform, std::string_view app_name = "Lumarek");
// Creates a window with a content size in points, centred, shown and key,
// filling `window` in place (the registry and the delegate keep its address).
// The shell sets resize_callback and resize_user_data afterwards. Returns false
// (after logging why) when the window cannot be created.
bool create_window(Platform* platform, Window* window, std::string_view title, double width, double height);
// True when the window system started on a driver that shows nothing on a
// screen (SDL's "dummy" and "offscreen", the latter chosen on its own when no
// display is reachable): a window "opens" but no one can see or close it.
bool video_driver_shows_nothing(const Platform* platform);
// Why no window anyone can see was opened, in words for a message ("no
// display: neither DISPLAY nor WAYLAND_DISPLAY is set", "SDL_VIDEODRIVER=dummy,
// a video driver that shows nothing", "the window system could not start");
// empty when one was. `window_created` is what `create_window` returned.
std::string why_no_window_shows(const Platform* platform, bool window_created);
// Destroys the window (may be null), the application delegate and the window
// registry, and shuts the window system down.
void app_deinit(Platform* platform, Window* window);
// Unregisters the window and releases its delegate and native window.
void destroy(Window* window);

// The event pump: translates every pending window-system event into the ring
// and the held-input state, then refreshes focus. Never blocks.
void poll_events(Platform* platform);
inline void pump_events(Platform* platform) { poll_events(platform); }

// ---------------------------------------------------------------------------
// Dropped files.

struct Path_Result {
    std::pmr::string path;
    bool ok = false;
};

// Takes the pending dropped path (copied with `allocator`) and empties the
// buffer; (empty, false) when nothing is pending.
Path_Result pop_dropped_file(Platform* platform, std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Dialogs.
//
// Open and save dialogs are modal and synchronous. They run through a provider:
// by default the system one, which starts `zenity` (or else `kdialog`) with an
// argument vector, no shell involved; with neither installed the dialog counts
// as cancelled and a warning is logged. Tests install a scripted provider.

enum class Dialog_Kind : uint8_t { Open, Save };

inline constexpr size_t DIALOG_MAX_EXTENSIONS = 32;

struct Dialog_Request {
    Dialog_Kind kind;
    std::string_view title;                       // may be empty
    std::string_view default_name;                // save only; may be empty
    std::span<const std::string_view> extensions; // without dots; non-empty, at most 32; empty allows all
    bool can_choose_directories;                  // open only
};

struct Dialog_Provider {
    const char* name;
    // Runs the dialog; true with `path` filled when the user chose one.
    bool (*run)(void* user_data, const Dialog_Request& request, std::string& path);
    void* user_data;
};

// Installs a provider (copied); nullptr restores the system provider.
void set_dialog_provider(const Dialog_Provider* provider);

// A dialog that runs beside the caller's frame loop: the system provider's
// chooser is a child process whose answer `poll_file_dialog` reads without
// waiting; another provider (a test's) answers within `begin_file_dialog`.
struct Dialog_Session {
    bool running = false;   // begun and not answered yet
    bool answered = false;  // `ok` and `path` hold the answer
    bool ok = false;
    std::string path;
    int32_t pid = -1;       // the chooser's process while it runs
    int32_t fd = -1;        // its standard output
    std::string program;    // the chooser, named in messages
    std::string output;
    bool no_chooser = false;  // not begun: neither zenity nor kdialog is installed
};
// Starts a dialog; false (nothing running, a warning logged) when no chooser
// could be started, with `no_chooser` set when none is installed. An empty
// extension list allows every type.
bool begin_file_dialog(Dialog_Session* session, Dialog_Request request);
// Reads what the chooser wrote so far; true once it is answered (the answer
// is then in the session, `running` false, and the window is brought back
// to the front).
bool poll_file_dialog(Platform* platform, Dialog_Session* session);
// Ends a running dialog (its chooser is stopped); the answer is "cancelled".
void cancel_file_dialog(Dialog_Session* session);

Path_Result open_file_dialog(Platform* platform, std::string_view title, std::span<const std::string_view> extensions,
                             bool can_choose_directories, std::pmr::memory_resource* allocator);
Path_Result save_file_dialog(Platform* platform, std::string_view title, std::string_view default_name,
                             std::span<const std::string_view> extensions, std::pmr::memory_resource* allocator);
inline Path_Result open_file_dialog(Platform* platform, std::string_view title,
                                    std::initializer_list<std::string_view> extensions, bool can_choose_directories,
                                    std::pmr::memory_resource* allocator) {
    return open_file_dialog(platform, title, std::span<const std::string_view>(extensions.begin(), extensions.size()),
                            can_choose_directories, allocator);
}
inline Path_Result save_file_dialog(Platform* platform, std::string_view title, std::string_view default_name,
                                    std::initializer_list<std::string_view> extensions,
                                    std::pmr::memory_resource* allocator) {
    return save_file_dialog(platform, title, default_name,
                            std::span<const std::string_view>(extensions.begin(), extensions.size()), allocator);
}

// ---------------------------------------------------------------------------
// Cursor and clipboard.

// Sets the system cursor for a cursor kind numbered like the interface's
// cursor kinds (Arrow 0 ... Not_Allowed 11; any other kind is the arrow).
// Does nothing when the kind equals the kind set last.
void set_cursor(int32_t kind);

// The clipboard's plain text (empty when there is none), copied with `allocator`.
std::pmr::string clipboard_get_text(std::pmr::memory_resource* allocator);
// Replaces the clipboard's contents with plain text. False when the system refused.
bool clipboard_set_text(std::string_view text);

}  // namespace platform
