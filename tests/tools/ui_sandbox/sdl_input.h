/*
 * Builds zeroed SDL events, addresses them to a window by its ID and queues them with
 * SDL_PushEvent(), which copies the event. They wait there until the program next takes events
 * from the queue. Pushing does not change SDL's own record of mouse or keyboard state.
 */
#pragma once
// Scripted window-system input for the sandbox tests: SDL events pushed into
// SDL's queue, which the platform pump translates like real input.

#include <SDL.h>

#include <string_view>

namespace sandbox_test {

inline void push_motion(SDL_Window* w, float x, float y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SDL_GetWindowID(w);
    // Fractions are dropped: 10.9 becomes 10.
    e.motion.x = (int)x, e.motion.y = (int)y;
    SDL_PushEvent(&e);
}

inline void push_button(SDL_Window* w, float x, float y, bool down, uint8_t button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(w);
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = (int)x, e.button.y = (int)y;
    SDL_PushEvent(&e);
}

inline void push_text(SDL_Window* w, std::string_view utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(w);
    // The limit counts bytes, not characters, and spares the last one, which stays zero and ends
    // the string.
    const size_t n = utf8.size() < sizeof e.text.text - 1 ? utf8.size() : sizeof e.text.text - 1;
    for (size_t i = 0; i < n; ++i) e.text.text[i] = utf8[i];
    SDL_PushEvent(&e);
}

inline void push_key(SDL_Window* w, SDL_Scancode code, bool down, uint16_t mods = 0) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(w);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    // The key symbol follows the current keyboard layout; the modifiers are just what the caller
    // passes.
    e.key.keysym.sym = SDL_GetKeyFromScancode(code);
    e.key.keysym.mod = mods;
    SDL_PushEvent(&e);
}

}  // namespace sandbox_test
