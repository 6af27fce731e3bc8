// Platform events into the interface's input block.

#include "ui/platform_input.h"

#include <cstring>

namespace ui {

using platform::Key;

// Turns the platform's queued events into one frame of interface input. The frame function first
// asks how many pending events belong to this frame, then pops exactly that many and sorts them
// into edges, sums, key events and typed characters. The pointer and held buttons are settled
// last, because their source depends on whether the ring was emptied. The context's pointer
// position carries over between frames: it is the baseline both for detecting motion and for the
// delta.
int64_t ui_key_from_platform(Key key) {
    switch (key) {
        case Key::Left: return Key_Left;
        case Key::Right: return Key_Right;
        case Key::Up: return Key_Up;
        case Key::Down: return Key_Down;
        case Key::Home: return Key_Home;
        case Key::End: return Key_End;
        case Key::Page_Up: return Key_Page_Up;
        case Key::Page_Down: return Key_Page_Down;
        case Key::Backspace: return Key_Backspace;
        case Key::Delete: return Key_Delete;
        case Key::Enter: return Key_Enter;
        case Key::Keypad_Enter: return Key_Keypad_Enter;
        case Key::Escape: return Key_Escape;
        case Key::Tab: return Key_Tab;
        case Key::Space: return Key_Space;
        case Key::A: return Key_A;
        case Key::C: return Key_C;
        case Key::F: return Key_F;
        case Key::G: return Key_G;
        case Key::V: return Key_V;
        case Key::X: return Key_X;
        case Key::Y: return Key_Y;
        case Key::Z: return Key_Z;
        case Key::Left_Shift:
        case Key::Left_Control:
        case Key::Left_Alt:
        case Key::Left_Super:
        case Key::Right_Shift:
        case Key::Right_Control:
        case Key::Right_Alt:
        case Key::Right_Super:
        // An unknown key gives 0 like the modifiers, so it makes no key event, while a known key
        // without a case above becomes Key_Other.
        case Key::Unknown: return 0;
        default: return Key_Other;
    }
}

// The string's storage ends with this function, so the bytes are copied into a second block from
// the same allocator. Nothing here frees that block, and the view has no terminating zero.
static std::string_view _get_clipboard(void*, std::pmr::memory_resource* allocator) {
    const std::pmr::string text = platform::clipboard_get_text(allocator);
    if (text.empty()) return {};
    char* out = static_cast<char*>(allocator->allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return std::string_view(out, text.size());
}

static void _set_clipboard(void*, std::string_view text) { platform::clipboard_set_text(text); }

// Looks at an event without consuming it; i must be below event_count. The index wraps: from the
// last slot, i = 1 reads slot 0.
static const platform::Event& _pending(const platform::Platform* p, uint32_t i) {
    return p->events[(p->event_read + i) % platform::EVENT_RING_SIZE];
}

uint32_t frame_event_count(const platform::Platform* p, const float mouse_pos[2]) {
    bool moved = false;
    for (uint32_t i = 0; i < p->event_count; ++i) {
        const platform::Event& e = _pending(p, i);
        if (e.kind == platform::Event_Kind::Mouse_Move)
            moved |= e.payload.mouse_move.position[0] != mouse_pos[0] || e.payload.mouse_move.position[1] != mouse_pos[1];
        if (e.kind == platform::Event_Kind::Mouse_Down) return i + 1;
        // With a move then a release pending, this returns 1; next frame the release comes first
        // and returns 1 again. Motion needs an earlier event, so i is at least 1 here and the
        // queue keeps advancing.
        if (e.kind == platform::Event_Kind::Mouse_Up) return moved ? i : i + 1;
    }
    return p->event_count;
}

void platform_input_to_ui(UI_Context* ctx, platform::Platform* p, Platform_Event_Proc other, void* user_data) {
    platform::set_cursor((int32_t)ctx->cursor);
    // Hooks are installed only as a pair, so a caller who set just one keeps it and the other
    // stays null.
    if (!ctx->get_clipboard && !ctx->set_clipboard) {
        ctx->get_clipboard = _get_clipboard;
        ctx->set_clipboard = _set_clipboard;
    }
    ctx->buttons_pressed = ctx->buttons_released = 0;
    ctx->scroll_delta[0] = ctx->scroll_delta[1] = 0;
    ctx->scroll_precise = false;
    ctx->pinch = 0;

    float pos[2] = {ctx->mouse_pos[0], ctx->mouse_pos[1]};
    // Counted before the loop, since popping changes the ring that the count reads.
    const uint32_t count = frame_event_count(p, ctx->mouse_pos);
    platform::Event e;
    // The limit is tested before the pop; the other way round, an event meant for the next frame
    // would be removed and lost.
    for (uint32_t i = 0; i < count && platform::pop_event(p, &e); ++i) {
        switch (e.kind) {
            case platform::Event_Kind::Key_Down: {
                const int64_t k = ui_key_from_platform(e.payload.key.key);
                if (k) push_key_event(ctx, (UI_Key)k, e.payload.key.modifiers & 0xF, e.payload.key.is_repeat);
                break;
            }
            case platform::Event_Kind::Character: push_character_input(ctx, e.payload.character.codepoint); break;
            case platform::Event_Kind::Mouse_Down:
            case platform::Event_Kind::Mouse_Up: {
                // A button outside the low three bits gives 0: it makes no edge but still moves
                // the pointer.
                const uint8_t bit = platform::mouse_button_bit(e.payload.mouse_button.button) & 0x7;
                pos[0] = e.payload.mouse_button.position[0], pos[1] = e.payload.mouse_button.position[1];
                if (e.kind == platform::Event_Kind::Mouse_Down) {
                    ctx->buttons_pressed |= bit;
                    if (bit & Button_Left)
                        ctx->press_pos[0] = e.payload.mouse_button.position[0],
                        ctx->press_pos[1] = e.payload.mouse_button.position[1];
                } else {
                    ctx->buttons_released |= bit;
                }
                break;
            }
            case platform::Event_Kind::Mouse_Move:
                pos[0] = e.payload.mouse_move.position[0], pos[1] = e.payload.mouse_move.position[1];
                break;
            case platform::Event_Kind::Mouse_Scroll:
                ctx->scroll_delta[0] += e.payload.mouse_scroll.scroll_delta[0];
                ctx->scroll_delta[1] += e.payload.mouse_scroll.scroll_delta[1];
                ctx->scroll_precise |= e.payload.mouse_scroll.is_precise;
                break;
            case platform::Event_Kind::Trackpad_Pinch: ctx->pinch += e.payload.trackpad_pinch.magnification; break;
            default:
                if (other) other(e, user_data);
                break;
        }
    }
    // Events left for the next frames: this frame holds what its own events say.
    const bool drained = p->event_count == 0;
    // While events remain, the platform's held state may already include them, so it is used only
    // once the ring is empty.
    if (drained) pos[0] = p->mouse_position[0], pos[1] = p->mouse_position[1];
    ctx->mouse_delta[0] = pos[0] - ctx->mouse_pos[0];
    ctx->mouse_delta[1] = pos[1] - ctx->mouse_pos[1];
    ctx->mouse_pos[0] = pos[0];
    ctx->mouse_pos[1] = pos[1];
    // For example, held 001 with a press of 010 gives 011, and a later release of 001 leaves 010.
    ctx->buttons_down =
        drained ? p->mouse_buttons & 0x7 : uint8_t((ctx->buttons_down | ctx->buttons_pressed) & ~ctx->buttons_released);
    ctx->modifiers = p->modifiers & 0xF;
}

}  // namespace ui
