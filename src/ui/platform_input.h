#pragma once
// Feeding the window layer's input into the interface.
//
// The frame driver calls `platform_input_to_ui` once per frame, after pumping
// the platform and before `ui::begin`: it drains the platform's event ring
// into the context's input block and hands every event the interface does not
// use to the caller's handler, in order.

#include "platform/platform.h"
#include "ui/core.h"

namespace ui {

// The interface key for a platform key: the editing and navigation keys, the
// letters the text field and the shortcuts use, and Key_Other for any other
// non-modifier key; 0 (no event) for the modifier keys themselves.
int64_t ui_key_from_platform(platform::Key key);

using Platform_Event_Proc = void (*)(const platform::Event& event, void* user_data);

// Per frame:
// - the previous frame's requested cursor goes back to the platform;
// - the clipboard hooks are put over the platform clipboard when none are set;
// - the mouse position comes from the held state, its delta from the last
//   frame's position; button presses and releases of this frame are edges
//   (a press and a release within one frame both count), held buttons the
//   platform's held set;
// - wheel deltas are summed (precise when any step was), pinches summed;
// - key-down events become key events with their modifiers and repeat flag;
//   characters become typed runes; modifiers are the held set.
// Every other event (quit, resize, focus, key-up, ...) goes to `other` when given.
void platform_input_to_ui(UI_Context* ctx, platform::Platform* platform, Platform_Event_Proc other = nullptr,
                          void* user_data = nullptr);

}  // namespace ui
