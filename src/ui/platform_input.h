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

// How many of the pending events (from the oldest) make this frame's input,
// for a pointer last seen at `mouse_pos`. A frame ends at a button edge, so
// that a press acts where it happened and a release sees the drag that came
// before it: a press is the last event of its frame (motion after it waits
// for the next), and a release after motion within the frame waits for the
// next frame (this one sees the motion with the button still held).
uint32_t frame_event_count(const platform::Platform* platform, const float mouse_pos[2]);

// Per frame, over the frame's events (`frame_event_count`; later ones stay
// in the ring for the next frames):
// - the previous frame's requested cursor goes back to the platform;
// - the clipboard hooks are put over the platform clipboard when none are set;
// - the mouse position is the platform's held one once the ring is drained,
//   else the position of the frame's last pointer event; its delta is from
//   the last frame's position; button presses and releases of this frame are
//   edges, held buttons the platform's held set once the ring is drained,
//   else the last frame's with this frame's edges applied;
// - wheel deltas are summed (precise when any step was), pinches summed;
// - key-down events become key events with their modifiers and repeat flag;
//   characters become typed runes; modifiers are the held set.
// Every other event (quit, resize, focus, key-up, ...) goes to `other` when given.
void platform_input_to_ui(UI_Context* ctx, platform::Platform* platform, Platform_Event_Proc other = nullptr,
                          void* user_data = nullptr);

}  // namespace ui
