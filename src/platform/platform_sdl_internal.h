#pragma once
// The SDL2 side of the platform layer: the delegate records, the window
// registry and the per-event translation behind `poll_events`. Exposed for the
// swapchain (which draws into the SDL window) and for tests that feed the pump
// synthetic SDL events.

#include <SDL.h>

#include <cstdint>

#include "platform/platform_internal.h"

namespace platform {

// Application-level notices (quit requests, files opened from outside) reach
// the platform through this record.
struct App_Delegate {
    Platform* platform;
    // The headless "dummy" video driver: no window ever gets the keyboard and
    // there is no system mouse, so the only window counts as key and held
    // buttons are not reconciled with the system.
    bool dummy_driver;
    // "dummy" or "offscreen": windows exist but nothing reaches a screen.
    bool invisible_driver;
};

// One window's notices: resize, close, focus and drops.
struct Window_Delegate {
    Window* window;
    char class_name[32];  // "WindowDelegate_%d" with the window's id
    bool drop_active;     // between the begin and the end of one drop
    bool drop_taken;      // the first file of the current drop was handled
};

// The next window number; the first window is 1.
extern int32_t g_next_window_id;

// Window registry (native window -> Window), in creation order.
Window* _find_window(SDL_Window* sdl_window);
Window* _first_window();
Platform* _first_platform();
int _window_count();

// Translates one SDL event into the ring and the held-input state.
void _translate_event(Platform* platform, const SDL_Event& event);
// Focus refresh run after the queue is empty.
void _refresh_focus(Platform* platform);
// Whether key input aimed at `sdl_window` is accepted (it exists, belongs to
// us and has the keyboard; under the dummy driver the focused window counts).
bool _is_key_window(Platform* platform, SDL_Window* sdl_window);

// The Mac-layout virtual key code of a physical key, 0xFFFF when it has none.
uint16_t _sdl_scancode_to_mac_keycode(SDL_Scancode scancode);
// Shift, Control, Alt, Super and Caps Lock reach the platform as modifier
// changes only, never as key events.
bool _is_modifier_scancode(SDL_Scancode scancode);
uint8_t _modifiers_from_sdl(uint16_t sdl_mod);

// The pointer position of a mouse event in content points, origin at the
// top-left; the last known position for events that carry none.
void _get_mouse_pos_from_event(const Platform* platform, const SDL_Event& event, float out[2]);

// Application notices.
void _application_did_finish_launching(Platform* platform);
// Answers 0 (cancel): the shell leaves its loop and shuts down in order.
int _application_should_terminate(Platform* platform);
bool _on_application_open_file(const char* filename);

// Window notices. `width` and `height` are the content size in points and
// `scale` the pixels per point.
void _window_did_resize(Window* window, double width, double height, double scale);
bool _window_should_close(Window* window);
void _window_did_become_key(Window* window);
void _window_did_resign_key(Window* window);
// A dropped item (a path, or a URL when `is_url`); only the first of a drop is used.
bool _on_perform_drag_operation(Window* window, const char* item, bool is_url);

// Cursor state: the kind set last (initially 0) and how many times the system
// cursor was touched.
extern int32_t _g_current_cursor_type;
extern uint64_t _g_cursor_changes;

}  // namespace platform
