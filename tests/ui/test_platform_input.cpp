// Platform events into the interface's input block.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "harness.h"
#include "platform/platform_sdl_internal.h"
#include "ui/platform_input.h"

namespace {

using platform::Event;
using platform::Event_Kind;
using platform::Key;

TEST(PlatformInput, KeyTable) {
    struct Case {
        Key key;
        int64_t ui;
    } cases[] = {
        {Key::Home, ui::Key_Home},         {Key::End, ui::Key_End},
        {Key::Page_Up, ui::Key_Page_Up},   {Key::Page_Down, ui::Key_Page_Down},
        {Key::Delete, ui::Key_Delete},     {Key::Backspace, ui::Key_Backspace},
        {Key::Enter, ui::Key_Enter},       {Key::Keypad_Enter, ui::Key_Keypad_Enter},
        {Key::Escape, ui::Key_Escape},     {Key::Tab, ui::Key_Tab},
        {Key::Space, ui::Key_Space},       {Key::Left, ui::Key_Left},
        {Key::Up, ui::Key_Up},             {Key::A, ui::Key_A},
        {Key::Z, ui::Key_Z},               {Key::B, ui::Key_Other},
        {Key::F5, ui::Key_Other},          {Key::Left_Shift, 0},
        {Key::Right_Super, 0},             {Key::Unknown, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::ui_key_from_platform(c.key), c.ui) << platform::enum_name(c.key);
}

Event key_down(Key k, uint8_t mods, bool repeat) {
    Event e{};
    e.kind = Event_Kind::Key_Down;
    e.payload.tag = platform::Event_Payload_Tag::Key;
    e.payload.key.key = k;
    e.payload.key.modifiers = mods;
    e.payload.key.is_repeat = repeat;
    return e;
}
Event button(Event_Kind kind, platform::Mouse_Button b, float x, float y) {
    Event e{};
    e.kind = kind;
    e.payload.tag = platform::Event_Payload_Tag::Mouse_Button;
    e.payload.mouse_button.button = b;
    e.payload.mouse_button.position[0] = x, e.payload.mouse_button.position[1] = y;
    return e;
}
Event scroll(float dx, float dy, bool precise) {
    Event e{};
    e.kind = Event_Kind::Mouse_Scroll;
    e.payload.tag = platform::Event_Payload_Tag::Mouse_Scroll;
    e.payload.mouse_scroll.scroll_delta[0] = dx, e.payload.mouse_scroll.scroll_delta[1] = dy;
    e.payload.mouse_scroll.is_precise = precise;
    return e;
}
Event plain(Event_Kind kind) {
    Event e{};
    e.kind = kind;
    return e;
}
Event character(uint32_t rune) {
    Event e{};
    e.kind = Event_Kind::Character;
    e.payload.tag = platform::Event_Payload_Tag::Character;
    e.payload.character.codepoint = rune;
    return e;
}

Event move(float x, float y) {
    Event e{};
    e.kind = Event_Kind::Mouse_Move;
    e.payload.tag = platform::Event_Payload_Tag::Mouse_Move;
    e.payload.mouse_move.position[0] = x, e.payload.mouse_move.position[1] = y;
    return e;
}

// The events of a frame end at a button edge: a press is the last event of
// its frame (it acts where it happened), a release after motion waits for the
// next frame (which sees it at the position the motion left); the rest of the
// ring waits meanwhile and the frame holds the buttons its own events say.
TEST(PlatformInput, FramesOfEventsEndAtButtonEdges) {
    ui_test::Harness h;
    ui::UI_Context* ctx = &h.ctx;
    auto p = std::make_unique<platform::Platform>();
    const uint8_t ctrl = platform::modifier_bit(platform::Modifier::Control);
    const uint8_t shift = platform::modifier_bit(platform::Modifier::Shift);
    const Event events[] = {
        plain(Event_Kind::Focus_Gained),
        key_down(Key::Home, ctrl, false),
        key_down(Key::Left_Shift, shift, false),  // modifier keys give no key event
        key_down(Key::Page_Down, 0, true),
        character(0xE9),
        move(8, 20),
        button(Event_Kind::Mouse_Down, platform::Mouse_Button::Left, 10, 20),
        move(40, 30),  // dragged on within the same pump
        move(52, 30),
        button(Event_Kind::Mouse_Up, platform::Mouse_Button::Left, 52, 30),
        button(Event_Kind::Mouse_Down, platform::Mouse_Button::Middle, 52, 30),
        scroll(1, 2, false),
        scroll(0.5f, -1, true),
        plain(Event_Kind::Key_Up),
        plain(Event_Kind::Quit_Requested),
    };
    for (const Event& e : events) ASSERT_TRUE(platform::push_event(p.get(), e));
    // The held state after the pump: the middle button down, the pointer at rest.
    p->mouse_position[0] = 52, p->mouse_position[1] = 30;
    p->mouse_buttons = platform::mouse_button_bit(platform::Mouse_Button::Middle);
    p->modifiers = ctrl | shift | platform::modifier_bit(platform::Modifier::Caps_Lock);
    ctx->mouse_pos[0] = 2, ctx->mouse_pos[1] = 5;
    ctx->cursor = ui::UI_Cursor_Kind::IBeam;
    ctx->get_clipboard = nullptr, ctx->set_clipboard = nullptr;

    std::vector<Event_Kind> others;
    const auto frame = [&] {
        ui::platform_input_to_ui(ctx, p.get(), [](const Event& e, void* u) {
            static_cast<std::vector<Event_Kind>*>(u)->push_back(e.kind);
        }, &others);
    };

    // 1: keys, text, and the press where it happened.
    EXPECT_EQ(ui::frame_event_count(p.get(), ctx->mouse_pos), 7u);
    frame();
    EXPECT_EQ(others, (std::vector<Event_Kind>{Event_Kind::Focus_Gained}));
    ASSERT_EQ(ctx->key_events.size(), 2u);
    EXPECT_EQ(ctx->key_events[0].key, ui::Key_Home);
    EXPECT_EQ(ctx->key_events[0].mods, ui::Mod_Control);
    EXPECT_EQ(ctx->key_events[1].key, ui::Key_Page_Down);
    EXPECT_EQ(ctx->key_events[1].mods, ui::UI_KEY_REPEAT);
    EXPECT_EQ(ctx->chars, std::pmr::vector<uint32_t>{0xE9});
    EXPECT_EQ(ctx->buttons_pressed, ui::Button_Left);
    EXPECT_EQ(ctx->buttons_down, ui::Button_Left);
    EXPECT_EQ(ctx->press_pos[0], 10);
    EXPECT_EQ(ctx->mouse_pos[0], 10);
    EXPECT_EQ(ctx->mouse_pos[1], 20);
    EXPECT_EQ(ctx->mouse_delta[0], 8);
    EXPECT_EQ(ctx->mouse_delta[1], 15);
    EXPECT_EQ(ctx->modifiers, ui::Mod_Control | ui::Mod_Shift) << "lock keys are not modifiers";
    EXPECT_EQ(platform::_g_current_cursor_type, (int32_t)ui::UI_Cursor_Kind::IBeam) << "the requested cursor";
    EXPECT_NE(ctx->get_clipboard, nullptr);
    EXPECT_NE(ctx->set_clipboard, nullptr);

    // 2: the drag, the button still held; 3: the release where it ended.
    h.ctx.key_events.clear(), h.ctx.chars.clear();
    frame();
    EXPECT_EQ(ctx->buttons_pressed | ctx->buttons_released, 0);
    EXPECT_EQ(ctx->buttons_down, ui::Button_Left);
    EXPECT_EQ(ctx->mouse_pos[0], 52);
    EXPECT_EQ(ctx->mouse_delta[0], 42);
    frame();
    EXPECT_EQ(ctx->buttons_released, ui::Button_Left);
    EXPECT_EQ(ctx->buttons_down, 0);
    EXPECT_EQ(ctx->mouse_delta[0], 0);

    // 4: the middle press; 5: wheel and the rest, the ring drained.
    frame();
    EXPECT_EQ(ctx->buttons_pressed, ui::Button_Middle);
    EXPECT_EQ(ctx->buttons_down, ui::Button_Middle);
    EXPECT_EQ(ctx->scroll_delta[1], 0);
    frame();
    EXPECT_EQ(ctx->buttons_pressed | ctx->buttons_released, 0);
    EXPECT_FLOAT_EQ(ctx->scroll_delta[0], 1.5f);
    EXPECT_FLOAT_EQ(ctx->scroll_delta[1], 1.0f);
    EXPECT_TRUE(ctx->scroll_precise);
    EXPECT_EQ(ctx->buttons_down, ui::Button_Middle);
    EXPECT_EQ(p->event_count, 0u);
    EXPECT_EQ(others, (std::vector<Event_Kind>{Event_Kind::Focus_Gained, Event_Kind::Key_Up, Event_Kind::Quit_Requested}));

    // The next frame starts with no edges and no wheel.
    frame();
    EXPECT_EQ(ctx->buttons_pressed, 0);
    EXPECT_EQ(ctx->buttons_released, 0);
    EXPECT_EQ(ctx->scroll_delta[1], 0);
    EXPECT_EQ(ctx->mouse_delta[0], 0);
}

}  // namespace
