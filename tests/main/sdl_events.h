#pragma once
// Window-system events for a scripted run under SDL's dummy video driver
// (the only window counts as focused), and the boxes of the last frame they
// aim at.

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "main/app.h"

namespace sdl_events {

using test::App_State;

inline uint32_t window_id(App_State* app) { return SDL_GetWindowID(app->window.sdl_window); }

// A key pressed and let go.
inline void push_key(App_State* app, SDL_Scancode code, uint16_t mod = 0) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.windowID = window_id(app);
    ev.key.state = SDL_PRESSED;
    ev.key.keysym.scancode = code;
    ev.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
    ev.type = SDL_KEYUP;
    ev.key.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

// Text typed (what the keyboard sends with the keys that make characters).
inline void push_text(App_State* app, std::string_view utf8) {
    SDL_Event ev{};
    ev.type = SDL_TEXTINPUT;
    ev.text.windowID = window_id(app);
    ASSERT_LT(utf8.size(), sizeof ev.text.text);
    for (size_t i = 0; i < utf8.size(); ++i) ev.text.text[i] = utf8[i];
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

// Shift held (a modifier change) or let go.
inline void push_shift(App_State* app, bool down) {
    SDL_Event ev{};
    ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    ev.key.windowID = window_id(app);
    ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    ev.key.keysym.scancode = SDL_SCANCODE_LSHIFT;
    ev.key.keysym.mod = down ? KMOD_LSHIFT : 0;
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

// The pointer moved to (x, y) and a button (the left one unless named)
// pressed there (press 1), let go (0), or neither (-1).
inline void push_mouse(App_State* app, float x, float y, int press, uint8_t button = SDL_BUTTON_LEFT) {
    SDL_Event ev{};
    ev.type = SDL_MOUSEMOTION;
    ev.motion.windowID = window_id(app);
    ev.motion.x = int(x);
    ev.motion.y = int(y);
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
    if (press < 0) return;
    SDL_Event b{};
    b.type = press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    b.button.windowID = window_id(app);
    b.button.button = button;
    b.button.state = press ? SDL_PRESSED : SDL_RELEASED;
    b.button.clicks = 1;
    b.button.x = int(x);
    b.button.y = int(y);
    ASSERT_EQ(SDL_PushEvent(&b), 1);
}

// A file dropped on the window.
inline void push_drop(App_State* app, const std::string& path) {
    SDL_Event ev{};
    ev.type = SDL_DROPFILE;
    ev.drop.file = SDL_strdup(path.c_str());
    ev.drop.windowID = window_id(app);
    ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

// The centre of the last frame's box showing `text` (false when none does).
inline bool box_centre(App_State* app, std::string_view text, float out[2]) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.text == text) {
            out[0] = b.rect[0] + b.rect[2] * 0.5f;
            out[1] = b.rect[1] + b.rect[3] * 0.5f;
            return true;
        }
    return false;
}

}  // namespace sdl_events
