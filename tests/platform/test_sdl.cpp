// The event pump, window notices, drops, dialogs, cursor and clipboard, run on
// SDL's headless "dummy" video driver with synthetic SDL events.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/platform.h"
#include "platform/platform_sdl_internal.h"
#include "support/test_sandbox.h"

namespace {

using platform::Event;
using platform::Event_Kind;
using platform::Key;
using platform::Modifier;
using platform::Mouse_Button;
using platform::Platform;

// Window ids keep rising for the life of the process, so a test can expect id 1 only when no
// fixture ran before it. Extra windows made inside tests are not counted, so just zero or non-zero
// matters here.
int g_windows_created_in_process = 0;

// Gives each test a started Platform with one open window. Tests queue synthetic SDL events with
// the push helpers, let pump() translate them through poll_events, and then compare the returned
// events as well as the held state left in the Platform.
class platform_sdl : public ::testing::Test {
  protected:
    void SetUp() override {
        // SDL picks its video driver when video starts, so this has to come before _app_init. The
        // final 1 overrides a value already in the environment.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        p = std::make_unique<Platform>();
        // A failed ASSERT here skips the test body, but gtest still calls TearDown, which then
        // passes a window that was not created to _app_deinit.
        ASSERT_TRUE(platform::_app_init(p.get()));
        EXPECT_TRUE(p->running);
        EXPECT_EQ(p->app_name, "Lumarek");
        // Has to be read before the counter goes up below, or it would be false for the first
        // window too.
        first_window_of_process = g_windows_created_in_process == 0;
        ASSERT_TRUE(platform::_create_window(p.get(), &window, "Lumarek", 640, 480));
        ++g_windows_created_in_process;
        // SDL and the platform layer number windows separately. Synthetic SDL events carry this
        // id, while the platform events that come out carry window.id.
        sdl_id = SDL_GetWindowID(window.sdl_window);
        // Empties the ring of start-up events, so that tests can compare exact event counts. They
        // are kept for the start-up test.
        launch_events = drain_all();
    }
    void TearDown() override {
        platform::_app_deinit(p.get(), &window);
        // The provider is process-wide and tests register the address of a local variable, so it
        // must be cleared before the next test could reach a dead object.
        platform::set_dialog_provider(nullptr);
    }

    // Reads the ring without polling SDL. Tests use it after calling platform functions directly,
    // or after poll_events when they look at held state first.
    std::vector<Event> drain_all() {
        std::vector<Event> out;
        Event e;
        while (platform::pop_event(p.get(), &e)) out.push_back(e);
        return out;
    }
    // Translates what is waiting in SDL's queue and then empties the ring. Held state in the
    // Platform stays as the poll left it, so it can be checked afterwards.
    std::vector<Event> pump() {
        platform::poll_events(p.get());
        return drain_all();
    }

    // A window_id of 0 stands for the fixture's own window. Modifiers travel in the event itself,
    // so mod must name the keys meant to be held at that moment; nothing is taken over from an
    // earlier push_key.
    void push_key(bool down, SDL_Scancode scancode, uint16_t mod = 0, bool repeat = false, uint32_t window_id = 0) {
        SDL_Event ev{};
        ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        ev.key.windowID = window_id ? window_id : sdl_id;
        ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        ev.key.repeat = repeat ? 1 : 0;
        ev.key.keysym.scancode = scancode;
        ev.key.keysym.mod = mod;
        // SDL_PushEvent returns 1 when the event was queued, 0 when a filter dropped it and a
        // negative value on error. ASSERT leaves just this helper, so the calling test goes on
        // with a failure recorded.
        ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    }
    void push_text(const char* text, uint32_t window_id = 0) {
        SDL_Event ev{};
        ev.type = SDL_TEXTINPUT;
        ev.text.windowID = window_id ? window_id : sdl_id;
        // The text lives in a fixed array inside the event, so longer text is cut to fit, possibly
        // in the middle of a UTF-8 sequence. Keep test strings short.
        std::snprintf(ev.text.text, sizeof(ev.text.text), "%s", text);
        ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    }
    // The meaning of data1 and data2 depends on the id: for a size notice they are width and
    // height, and for close and focus notices they stay 0.
    void push_window_event(SDL_WindowEventID id, int32_t data1 = 0, int32_t data2 = 0) {
        SDL_Event ev{};
        ev.type = SDL_WINDOWEVENT;
        ev.window.windowID = sdl_id;
        ev.window.event = uint8_t(id);
        ev.window.data1 = data1;
        ev.window.data2 = data2;
        ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    }
    void push_button(bool down, uint8_t button, int x, int y) {
        SDL_Event ev{};
        ev.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        ev.button.windowID = sdl_id;
        ev.button.button = button;
        ev.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        ev.button.x = x;
        ev.button.y = y;
        ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    }
    // The drop item is freed by the pump, as SDL's own are.
    void push_drop(SDL_EventType type, const char* item, uint32_t window_id) {
        SDL_Event ev{};
        ev.type = type;
        ev.drop.windowID = window_id;
        // The copy has to come from SDL's allocator, since the pump releases it the way it
        // releases SDL's own strings; a literal or a std::string buffer could not be freed so.
        // Begin and complete notices carry no item.
        ev.drop.file = item ? SDL_strdup(item) : nullptr;
        ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    }

    std::unique_ptr<Platform> p;
    platform::Window window{};
    uint32_t sdl_id = 0;
    bool first_window_of_process = false;
    // What the ring held at the end of SetUp, oldest first.
    std::vector<Event> launch_events;
};

TEST_F(platform_sdl, StartUpAndWindowNumbering) {
    // Stops here when the list is empty, because the next lines read its first element.
    ASSERT_FALSE(launch_events.empty());
    EXPECT_EQ(launch_events[0].kind, Event_Kind::App_Launched);
    EXPECT_EQ(launch_events[0].window_id, 0);
    if (first_window_of_process) EXPECT_EQ(window.id, 1);
    // The class name is built from the window's id, so it differs between windows: id 2 gives
    // WindowDelegate_2.
    EXPECT_STREQ(window.delegate->class_name, ("WindowDelegate_" + std::to_string(window.id)).c_str());
    EXPECT_EQ(window.platform, p.get());
    EXPECT_EQ(window.state, platform::Window_State::Open);
    EXPECT_EQ(p->focused_window, &window);
    EXPECT_TRUE(p->focused);

    platform::Window second{};
    ASSERT_TRUE(platform::_create_window(p.get(), &second, "Second", 100, 100));
    EXPECT_EQ(second.id, window.id + 1);
    EXPECT_EQ(p->focused_window, &window);  // the first window keeps the focus
    // The lookup goes from an SDL window back to the very object passed to _create_window, so that
    // object must stay at its address while the window is open.
    EXPECT_EQ(platform::_find_window(second.sdl_window), &second);
    // The local window has to be destroyed before it goes out of scope, as the lookup above hands
    // out its address. Afterwards its pointers are null and the count is back to the fixture's one
    // window.
    platform::destroy(&second);
    EXPECT_EQ(second.sdl_window, nullptr);
    EXPECT_EQ(second.delegate, nullptr);
    EXPECT_EQ(platform::_window_count(), 1);
}

TEST_F(platform_sdl, TypingAPushesKeyDownCharacterKeyUp) {
    push_key(true, SDL_SCANCODE_A);
    push_text("a");
    platform::poll_events(p.get());
    // Held state changes during the poll, before the test has popped a single event from the ring.
    EXPECT_TRUE(p->keys_down.test(size_t(Key::A)));
    std::vector<Event> events = drain_all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Key_Down);
    EXPECT_EQ(events[0].window_id, window.id);
    EXPECT_EQ(events[0].payload.tag, platform::Event_Payload_Tag::Key);
    EXPECT_EQ(events[0].payload.key.key, Key::A);
    // The reported scancode is the code of the Mac key table, not SDL's number: A is 0x00 there,
    // and C is 0x08 in the next test. A zero here is therefore a real code.
    EXPECT_EQ(events[0].payload.key.scancode, 0u);
    EXPECT_EQ(events[0].payload.key.modifiers, 0);
    EXPECT_FALSE(events[0].payload.key.is_repeat);
    EXPECT_EQ(events[1].kind, Event_Kind::Character);
    EXPECT_EQ(events[1].payload.character.codepoint, 97u);

    push_key(false, SDL_SCANCODE_A);
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Key_Up);
    EXPECT_EQ(events[0].payload.key.key, Key::A);
    EXPECT_FALSE(p->keys_down.test(size_t(Key::A)));
}

TEST_F(platform_sdl, ModifiersShortcutsAndRepeats) {
    // Shift alone changes the modifiers and pushes nothing.
    push_key(true, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT);
    EXPECT_TRUE(pump().empty());
    EXPECT_EQ(p->modifiers, platform::modifier_bit(Modifier::Shift));
    // Modifier keys live in the modifiers mask and have no entry in keys_down.
    EXPECT_TRUE(p->keys_down.none());
    push_key(false, SDL_SCANCODE_LSHIFT, 0);
    EXPECT_TRUE(pump().empty());
    EXPECT_EQ(p->modifiers, 0);

    // Super-C: the key with Super in its modifiers, and no character.
    push_key(true, SDL_SCANCODE_LGUI, KMOD_LGUI);
    push_key(true, SDL_SCANCODE_C, KMOD_LGUI);
    push_text("c");
    std::vector<Event> events = pump();
    // Four things could have arrived, but the Super press changes just the mask and the text "c"
    // is suppressed while Super is held. The key down for C remains.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.key.key, Key::C);
    EXPECT_EQ(events[0].payload.key.scancode, 0x08u);
    EXPECT_EQ(events[0].payload.key.modifiers, platform::modifier_bit(Modifier::Super));
    // Releases both keys, so that a Super left in the mask cannot suppress the characters of the
    // later steps.
    push_key(false, SDL_SCANCODE_C, KMOD_LGUI);
    push_key(false, SDL_SCANCODE_LGUI, 0);
    pump();
    EXPECT_EQ(p->modifiers, 0);

    // Control+Shift with Caps Lock: each SDL modifier lands on its bit; the
    // key up carries the modifiers held at that moment.
    push_key(true, SDL_SCANCODE_Z, KMOD_RCTRL | KMOD_LSHIFT | KMOD_CAPS | KMOD_RALT | KMOD_NUM);
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    const uint8_t expected = platform::modifier_bit(Modifier::Control) | platform::modifier_bit(Modifier::Shift) |
                             platform::modifier_bit(Modifier::Caps_Lock) | platform::modifier_bit(Modifier::Alt);
    EXPECT_EQ(events[0].payload.key.modifiers, expected);
    // The release itself brings mod 0, yet its event must still report the mask from the press.
    push_key(false, SDL_SCANCODE_Z, 0);
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.key.modifiers, expected);
    EXPECT_FALSE(events[0].payload.key.is_repeat);

    // A held key repeats, each repeat followed by its character.
    push_key(true, SDL_SCANCODE_X, 0, false);
    push_text("x");
    push_key(true, SDL_SCANCODE_X, 0, true);
    push_text("x");
    push_key(true, SDL_SCANCODE_X, 0, true);
    push_text("x");
    events = pump();
    ASSERT_EQ(events.size(), 6u);
    // Events come in pairs, a key down at an even index and its character right after. Index 0 is
    // the first press, so is_repeat is expected at 2 and 4 but not at 0.
    for (size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(events[i].kind, Event_Kind::Key_Down);
        EXPECT_EQ(events[i].payload.key.is_repeat, i > 0);
        EXPECT_EQ(events[i + 1].kind, Event_Kind::Character);
        EXPECT_EQ(events[i + 1].payload.character.codepoint, uint32_t('x'));
    }
}

TEST_F(platform_sdl, NavigationKeysArriveAsKeysAndUnknownKeysOnlyAsText) {
    struct Case {
        SDL_Scancode scancode;
        Key key;
    };
    const Case cases[] = {{SDL_SCANCODE_HOME, Key::Home},         {SDL_SCANCODE_END, Key::End},
                          {SDL_SCANCODE_PAGEUP, Key::Page_Up},    {SDL_SCANCODE_PAGEDOWN, Key::Page_Down},
                          {SDL_SCANCODE_DELETE, Key::Delete},     {SDL_SCANCODE_KP_ENTER, Key::Keypad_Enter},
                          {SDL_SCANCODE_F12, Key::F12},           {SDL_SCANCODE_LEFT, Key::Left}};
    for (const Case& c : cases) push_key(true, c.scancode);
    std::vector<Event> events = pump();
    // The loop below uses one index for both lists, so the sizes have to match before it starts.
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, Event_Kind::Key_Down);
        EXPECT_EQ(events[i].payload.key.key, cases[i].key) << i;
        // No key was released in between, so the whole set is held at the same time, each on its
        // own bit.
        EXPECT_TRUE(p->keys_down.test(size_t(cases[i].key)));
    }
    // Insert and Print Screen have no key; their text, if any, still arrives.
    push_key(true, SDL_SCANCODE_INSERT);
    push_key(true, SDL_SCANCODE_PRINTSCREEN);
    // C3 BC is the two-byte form of U+00FC: the low bits 00011 and 111100 join to 0xFC. It must
    // arrive although the key presses before it produced nothing.
    push_text("\xC3\xBC");
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Character);
    EXPECT_EQ(events[0].payload.character.codepoint, 0xFCu);
}

TEST_F(platform_sdl, KeysForAWindowWithoutTheKeyboardAreIgnored) {
    platform::Window other{};
    // The fixture's window keeps the keyboard when a second one opens, so events that carry
    // other_id belong to a window without focus.
    ASSERT_TRUE(platform::_create_window(p.get(), &other, "Other", 100, 100));
    const uint32_t other_id = SDL_GetWindowID(other.sdl_window);
    push_key(true, SDL_SCANCODE_B, KMOD_LSHIFT, false, other_id);
    push_text("B", other_id);
    // Both the press and its text are refused. Taking either one would let typing meant for
    // another window act on the focused one.
    EXPECT_TRUE(pump().empty());
    EXPECT_TRUE(p->keys_down.none());
    EXPECT_EQ(p->modifiers, 0);  // a refused key press changes nothing
    // Releases are taken from anywhere, so that no key stays held.
    p->keys_down.set(size_t(Key::B));
    push_key(false, SDL_SCANCODE_B, 0, false, other_id);
    EXPECT_EQ(pump().size(), 1u);
    EXPECT_FALSE(p->keys_down.test(size_t(Key::B)));
    platform::destroy(&other);
}

TEST_F(platform_sdl, MouseButtonsMotionAndWheel) {
    push_button(true, SDL_BUTTON_LEFT, 10, 20);
    push_button(true, SDL_BUTTON_X1, 11, 21);
    push_button(true, 7, 12, 22);  // an extra button counts as the middle one
    std::vector<Event> events = pump();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Event_Kind::Mouse_Down);
    EXPECT_EQ(events[0].window_id, window.id);
    EXPECT_EQ(events[0].payload.mouse_button.button, Mouse_Button::Left);
    EXPECT_EQ(events[0].payload.mouse_button.position[0], 10.0f);
    EXPECT_EQ(events[0].payload.mouse_button.position[1], 20.0f);
    EXPECT_EQ(events[1].payload.mouse_button.button, Mouse_Button::Button_4);
    EXPECT_EQ(events[2].payload.mouse_button.button, Mouse_Button::Middle);
    // Button 7 has no bit of its own and shares the one of Middle, so three presses give exactly
    // these three bits.
    EXPECT_EQ(p->mouse_buttons, platform::mouse_button_bit(Mouse_Button::Left) |
                                    platform::mouse_button_bit(Mouse_Button::Button_4) |
                                    platform::mouse_button_bit(Mouse_Button::Middle));

    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = sdl_id;
    motion.motion.x = 30;
    motion.motion.y = 40;
    motion.motion.xrel = 5;
    motion.motion.yrel = -3;
    SDL_PushEvent(&motion);
    // SDL_PushEvent copies the event into its queue, so the same variable can be changed and
    // pushed again. The y of 40 carries over from the first push.
    motion.motion.x = 31;
    motion.motion.xrel = 1;
    motion.motion.yrel = 0;
    SDL_PushEvent(&motion);
    events = pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Mouse_Move);
    EXPECT_EQ(events[0].payload.mouse_move.delta[0], 5.0f);
    EXPECT_EQ(events[0].payload.mouse_move.delta[1], -3.0f);
    // The held delta is the latest move's, not a sum.
    EXPECT_EQ(p->mouse_delta[0], 1.0f);
    EXPECT_EQ(p->mouse_delta[1], 0.0f);
    EXPECT_EQ(p->mouse_position[0], 31.0f);
    EXPECT_EQ(p->mouse_position[1], 40.0f);

    // A release carries its own position, so the event must report 50, 60 and not the place of the
    // last move.
    push_button(false, SDL_BUTTON_LEFT, 50, 60);
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Mouse_Up);
    EXPECT_EQ(events[0].payload.mouse_button.position[0], 50.0f);
    EXPECT_FALSE(p->mouse_buttons & platform::mouse_button_bit(Mouse_Button::Left));

    // A notched wheel gives whole steps; a smooth-scrolling device fractions.
    p->modifiers = platform::modifier_bit(Modifier::Control);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = sdl_id;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    SDL_PushEvent(&wheel);
    // The whole-step field is now 0 while the precise field says 0.5, as with slow smooth
    // scrolling. Reading only the whole steps would lose this movement, and the fraction is what
    // marks the event as precise and as trackpad input.
    wheel.wheel.y = 0;
    wheel.wheel.preciseX = -0.25f;
    wheel.wheel.preciseY = 0.5f;
    SDL_PushEvent(&wheel);
    events = pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Mouse_Scroll);
    EXPECT_EQ(events[0].payload.mouse_scroll.scroll_delta[1], 1.0f);
    EXPECT_FALSE(events[0].payload.mouse_scroll.is_precise);
    EXPECT_FALSE(events[0].payload.mouse_scroll.is_trackpad);
    EXPECT_EQ(events[0].payload.mouse_scroll.modifiers, platform::modifier_bit(Modifier::Control));
    EXPECT_EQ(events[1].payload.mouse_scroll.scroll_delta[0], -0.25f);
    EXPECT_TRUE(events[1].payload.mouse_scroll.is_precise);
    EXPECT_TRUE(events[1].payload.mouse_scroll.is_trackpad);
}

// One SDL gesture can yield two events, pinch before rotate, and a part whose change is zero
// yields none. The gesture names no SDL window, yet both events must carry the id of the fixture's
// window.
TEST_F(platform_sdl, TwoFingerGesturesBecomePinchAndRotate) {
    SDL_Event gesture{};
    gesture.type = SDL_MULTIGESTURE;
    gesture.mgesture.dDist = 0.125f;
    // SDL gives the turn in radians, the platform event in degrees: pi/2 * 180/pi = 90. The
    // conversion rounds, hence the tolerance in the check below, while 0.125 passes through
    // unscaled and compares exactly.
    gesture.mgesture.dTheta = float(M_PI / 2);
    SDL_PushEvent(&gesture);
    gesture.mgesture.dDist = 0.0f;
    gesture.mgesture.dTheta = 0.0f;
    SDL_PushEvent(&gesture);  // no change: nothing to report
    std::vector<Event> events = pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Trackpad_Pinch);
    EXPECT_EQ(events[0].window_id, window.id);
    EXPECT_EQ(events[0].payload.trackpad_pinch.magnification, 0.125f);
    EXPECT_EQ(events[1].kind, Event_Kind::Trackpad_Rotate);
    EXPECT_NEAR(events[1].payload.trackpad_rotate.rotation_degrees, 90.0f, 1e-4f);
}

TEST_F(platform_sdl, FullRingDropsEventsButHeldStateUpdates) {
    Event filler{};
    filler.kind = Event_Kind::Mouse_Move;
    // Leaves one free slot. The press of Q takes it, and the character and the mouse button after
    // it find the ring full.
    for (uint32_t i = 0; i < platform::EVENT_RING_SIZE - 1; ++i) platform::push_event(p.get(), filler);
    push_key(true, SDL_SCANCODE_Q);
    push_text("q");
    push_button(true, SDL_BUTTON_RIGHT, 3, 4);
    platform::poll_events(p.get());
    EXPECT_EQ(p->event_count, platform::EVENT_RING_SIZE);
    // The held state must be updated even when an event is dropped. Otherwise a full ring would
    // leave the Platform disagreeing with the keys and buttons that are really down.
    EXPECT_TRUE(p->keys_down.test(size_t(Key::Q)));
    EXPECT_TRUE(p->mouse_buttons & platform::mouse_button_bit(Mouse_Button::Right));
    EXPECT_EQ(p->mouse_position[0], 3.0f);
    std::vector<Event> events = drain_all();
    EXPECT_EQ(events.back().kind, Event_Kind::Key_Down);  // the one that found room
}

TEST_F(platform_sdl, ResizePushesBothSizesAndCallsBack) {
    struct Seen {
        int calls = 0, w = 0, h = 0;
    } seen;
    window.resize_user_data = &seen;
    // A lambda without captures converts to a plain function pointer, so the counters have to
    // travel through resize_user_data. The object behind that pointer must be alive whenever a
    // resize is reported.
    window.resize_callback = [](int w, int h, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->calls += 1;
        s->w = w;
        s->h = h;
    };
    // Sizes are scaled first and cut to whole numbers last: the window width becomes 801, and the
    // framebuffer width is 801.5 * 2 = 1603, where scaling the cut value would give 1602.
    platform::_window_did_resize(&window, 801.5, 600.0, 2.0);
    std::vector<Event> events = drain_all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Window_Resized);
    EXPECT_EQ(events[0].window_id, window.id);
    EXPECT_EQ(events[0].payload.window_resized.width, 801);
    EXPECT_EQ(events[0].payload.window_resized.height, 600);
    EXPECT_EQ(events[1].kind, Event_Kind::Framebuffer_Resized);
    EXPECT_EQ(events[1].payload.window_resized.width, 1603);
    EXPECT_EQ(events[1].payload.window_resized.height, 1200);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.w, 801);
    EXPECT_EQ(seen.h, 600);

    // With 511 pending, only the first fits; the callback still runs.
    Event filler{};
    filler.kind = Event_Kind::Mouse_Move;
    // Window_Resized takes the last free slot and Framebuffer_Resized is dropped. A consumer that
    // learns of sizes through events alone can therefore miss the second one.
    for (uint32_t i = 0; i < platform::EVENT_RING_SIZE - 1; ++i) platform::push_event(p.get(), filler);
    platform::_window_did_resize(&window, 300, 200, 1.0);
    EXPECT_EQ(seen.calls, 2);
    events = drain_all();
    EXPECT_EQ(events.back().kind, Event_Kind::Window_Resized);

    // Through SDL: the size notice of the window system.
    push_window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 1024, 700);
    events = pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.window_resized.width, 1024);
    EXPECT_EQ(events[1].kind, Event_Kind::Framebuffer_Resized);
    EXPECT_EQ(events[1].payload.window_resized.height, 700);
    EXPECT_EQ(seen.calls, 3);
}

TEST_F(platform_sdl, QuitRequestTakesTheApplicationRoad) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::vector<Event> events = pump();
    // The request and the final Quit come out of the same poll. A window_id of 0 marks the request
    // as meant for the application and not for one window.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Event_Kind::Quit_Requested);
    EXPECT_EQ(events[0].window_id, 0);
    EXPECT_EQ(events[1].kind, Event_Kind::Quit);
    // Quitting just clears the running flag and marks the window. Ending the loop and releasing
    // the window are left to the caller, here to TearDown.
    EXPECT_FALSE(p->running);
    EXPECT_EQ(window.state, platform::Window_State::App_Quitting);
    // The process is still here: nothing was torn down.
    EXPECT_NE(window.sdl_window, nullptr);
}

TEST_F(platform_sdl, CloseRequestTakesTheWindowRoad) {
    push_window_event(SDL_WINDOWEVENT_CLOSE);
    std::vector<Event> events = pump();
    // Only the first event is fixed, since closing may push others after it. What must not be
    // among them is Quit, which belongs to the application's own path.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Window_Close_Requested);
    EXPECT_EQ(events[0].window_id, window.id);
    for (const Event& e : events) EXPECT_NE(e.kind, Event_Kind::Quit);
    // The running flag is cleared on this path as well, so it cannot tell a closed window from a
    // quit application. The window state can.
    EXPECT_EQ(window.state, platform::Window_State::Close_Requested);
    EXPECT_FALSE(p->running);
}

TEST_F(platform_sdl, FocusNoticesAndRefresh) {
    // Sets a key, a button and a motion by hand, so that the loss of focus has something to clear.
    p->keys_down.set(size_t(Key::W));
    p->mouse_buttons = platform::mouse_button_bit(Mouse_Button::Left);
    p->mouse_delta[0] = 4.0f;
    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    std::vector<Event> events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Focus_Lost);
    EXPECT_EQ(events[0].window_id, window.id);
    // Releases made while another window has the keyboard may not reach this one. Without this
    // reset a key or button could stay held after focus returns.
    EXPECT_TRUE(p->keys_down.none());
    EXPECT_EQ(p->mouse_buttons, 0);
    EXPECT_EQ(p->mouse_delta[0], 0.0f);

    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    events = pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Focus_Gained);
    EXPECT_TRUE(p->focused);

    // Without any window there is no focus and no held input.
    platform::destroy(&window);
    // Destroying the focused window must clear this pointer, or it would refer to a closed window.
    // TearDown later passes the same window to _app_deinit, which has to accept one that is
    // already gone.
    EXPECT_EQ(p->focused_window, nullptr);
    // Input set after the window is gone must be wiped by the next poll, even though no focus
    // notice arrives to trigger it.
    p->keys_down.set(size_t(Key::E));
    p->mouse_buttons = 1;
    platform::poll_events(p.get());
    EXPECT_FALSE(p->focused);
    EXPECT_TRUE(p->keys_down.none());
    EXPECT_EQ(p->mouse_buttons, 0);
}

TEST_F(platform_sdl, DropsKeepTheFirstFileOfTheLatestDrop) {
    std::pmr::memory_resource* alloc = std::pmr::new_delete_resource();
    // Three files at once: only the first is kept.
    push_drop(SDL_DROPBEGIN, nullptr, sdl_id);
    push_drop(SDL_DROPFILE, "/scenes/one.usda", sdl_id);
    push_drop(SDL_DROPFILE, "/scenes/two.usda", sdl_id);
    push_drop(SDL_DROPFILE, "/scenes/three.usda", sdl_id);
    push_drop(SDL_DROPCOMPLETE, nullptr, sdl_id);
    // A drop pushes no event into the ring. The path waits in the Platform until someone pops it.
    EXPECT_TRUE(pump().empty());
    auto popped = platform::_pop_dropped_file(p.get(), alloc);
    EXPECT_TRUE(popped.ok);
    EXPECT_EQ(popped.path, "/scenes/one.usda");

    // Two drops before the next frame: the second wins. A URL from a browser
    // is decoded to its path.
    push_drop(SDL_DROPBEGIN, nullptr, sdl_id);
    push_drop(SDL_DROPFILE, "/scenes/old.usda", sdl_id);
    push_drop(SDL_DROPCOMPLETE, nullptr, sdl_id);
    // A new begin lets the next item replace the path still pending from the first drop, so
    // old.usda is lost on purpose.
    push_drop(SDL_DROPBEGIN, nullptr, sdl_id);
    // Dropped text takes the URL decoder, whereas a dropped file is taken as a plain path. %20
    // becomes a space and the second line of the list is ignored.
    push_drop(SDL_DROPTEXT, "file:///scenes/with%20space.usdz\r\nfile:///scenes/x.usdz", sdl_id);
    push_drop(SDL_DROPCOMPLETE, nullptr, sdl_id);
    pump();
    popped = platform::_pop_dropped_file(p.get(), alloc);
    EXPECT_EQ(popped.path, "/scenes/with space.usdz");

    // A path that does not fit is refused, and the pending one stays.
    push_drop(SDL_DROPFILE, "/scenes/pending.lmk", sdl_id);
    // 1 + 1100 = 1101 bytes, above the 1024 that fit. The begin notice alone must not discard the
    // pending path, because the file that follows it is refused.
    const std::string too_long = "/" + std::string(1100, 'x');
    push_drop(SDL_DROPBEGIN, nullptr, sdl_id);
    push_drop(SDL_DROPFILE, too_long.c_str(), sdl_id);
    push_drop(SDL_DROPCOMPLETE, nullptr, sdl_id);
    pump();
    EXPECT_EQ(platform::_pop_dropped_file(p.get(), alloc).path, "/scenes/pending.lmk");

    // A file opened from outside (no window) takes the same buffer.
    push_drop(SDL_DROPFILE, "/scenes/opened.mtlx", 0);
    pump();
    EXPECT_EQ(platform::_pop_dropped_file(p.get(), alloc).path, "/scenes/opened.mtlx");
    EXPECT_FALSE(platform::_pop_dropped_file(p.get(), alloc).ok);
}

// --- Dialogs -----------------------------------------------------------------

struct Scripted_Dialog {
    int calls = 0;
    platform::Dialog_Kind kind{};
    std::string title, default_name;
    std::vector<std::string> extensions;
    bool can_choose_directories = false;
    // What the provider returns: true for a choice, false for a cancel. The path below is handed
    // over only for true.
    bool answer = true;
    std::string path;
};

// Stands in for a real dialog. It copies the request into owned strings, because the test examines
// them after the dialog call has returned, when the request may no longer exist.
bool run_scripted(void* user, const platform::Dialog_Request& request, std::string& path) {
    auto* s = static_cast<Scripted_Dialog*>(user);
    s->calls += 1;
    s->kind = request.kind;
    s->title = std::string(request.title);
    s->default_name = std::string(request.default_name);
    s->extensions.assign(request.extensions.begin(), request.extensions.end());
    s->can_choose_directories = request.can_choose_directories;
    if (s->answer) path = s->path;
    return s->answer;
}

TEST_F(platform_sdl, ScriptedDialogRoundTrip) {
    Scripted_Dialog script;
    script.path = "/home/ana/kitchen.usdz";
    // The user pointer is handed back to run_scripted on each call, which is how one function can
    // serve a local script object.
    platform::Dialog_Provider provider{"scripted", run_scripted, &script};
    platform::set_dialog_provider(&provider);

    // 40 extensions with blanks among them: the first 32 non-empty reach the dialog.
    std::vector<std::string> storage;
    // Blanks fall on 4, 9, up to 39, which leaves exactly 32 names, the last being e38. A limit
    // applied before skipping blanks would see entries 0 to 31, six of them blank, and pass on
    // just 26.
    for (int i = 0; i < 40; ++i) storage.push_back(i % 5 == 4 ? "" : "e" + std::to_string(i));
    // These views point into storage, so storage must stay unchanged while they are in use.
    std::vector<std::string_view> extensions(storage.begin(), storage.end());

    // Stands for the click that was down when the dialog opened. Its release may go to the dialog,
    // so the layer has to clear it afterwards.
    p->mouse_buttons = platform::mouse_button_bit(Mouse_Button::Left);
    // The returned path lives in this arena, so the arena has to outlive the result. Declared
    // first, it is destroyed after it.
    std::pmr::monotonic_buffer_resource arena;
    auto result = platform::open_file_dialog(p.get(), "Open Scene", extensions, true, &arena);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, "/home/ana/kitchen.usdz");
    EXPECT_EQ(result.path.get_allocator().resource(), &arena);
    EXPECT_EQ(script.kind, platform::Dialog_Kind::Open);
    EXPECT_EQ(script.title, "Open Scene");
    EXPECT_TRUE(script.can_choose_directories);
    ASSERT_EQ(script.extensions.size(), 32u);
    EXPECT_EQ(script.extensions.front(), "e0");
    // Entry 4 of the input is blank, so the fifth name that gets through is e5.
    EXPECT_EQ(script.extensions[4], "e5");
    EXPECT_EQ(script.extensions.back(), "e38");
    // The application is brought back: the button that closed the dialog is
    // not left held, and the window regains focus.
    EXPECT_EQ(p->mouse_buttons, 0);
    std::vector<Event> events = drain_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event_Kind::Focus_Gained);
    EXPECT_EQ(events[0].window_id, window.id);

    script.answer = false;
    result = platform::save_file_dialog(p.get(), "Save Rendered Image", "lumarek_render.png", {"png"}, &arena);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(script.kind, platform::Dialog_Kind::Save);
    EXPECT_EQ(script.default_name, "lumarek_render.png");
    EXPECT_EQ(script.extensions, std::vector<std::string>{"png"});
    // Draining also clears the ring for the steps that follow.
    EXPECT_EQ(drain_all().size(), 1u);  // focus comes back after a cancel too

    // An answer of "yes" with no path is no choice.
    script.answer = true;
    script.path.clear();
    EXPECT_FALSE(platform::open_file_dialog(p.get(), "", {}, false, &arena).ok);
    EXPECT_TRUE(script.extensions.empty());
}

// The system provider: fake `zenity`/`kdialog` programs on PATH record their
// arguments, which shows that titles and names are passed verbatim with no
// shell in between.
class platform_system_dialog : public platform_sdl {
  protected:
    void SetUp() override {
        platform_sdl::SetUp();
        dir = lmk_test::fresh_dir("dialog_programs").string();
        // The old value is copied into a string before PATH changes, because setenv may invalidate
        // the pointer that getenv returned.
        const char* old = std::getenv("PATH");
        old_path = old ? old : "";
        // PATH now holds this one directory, so a zenity or kdialog installed on the machine
        // cannot be found. A program exists for the test only once write_program has created it.
        setenv("PATH", dir.c_str(), 1);
        // The fake program inherits this variable and learns from it where to record its
        // arguments.
        setenv("LMK_TEST_ARGS_FILE", (dir + "/args").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        // rmdir removes only an empty directory, so the files go first. Names that a test did not
        // create make unlink fail, which is harmless here.
        for (const char* name : {"zenity", "kdialog", "args"}) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
        platform_sdl::TearDown();
    }
    // The program empties the record, writes one line per argument, prints the answer and exits
    // with the given status. The answer is placed between single quotes in the script, so it must
    // not contain one itself. The script needs nothing from PATH: its interpreter has an absolute
    // path.
    void write_program(const char* name, const std::string& answer, int status) {
        const std::string path = dir + "/" + name;
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << ": > \"$LMK_TEST_ARGS_FILE\"\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$LMK_TEST_ARGS_FILE\"; done\n"
               << "printf '%s\\n' '" << answer << "'\n"
               << "exit " << status << "\n";
        // Closing writes out the buffered text and must come before the program is run, since a
        // system may refuse to start a file that is still open for writing.
        script.close();
        chmod(path.c_str(), 0755);
    }
    // One line is one argument, so an argument containing a line break would show up as two.
    // Spaces and quotes stay inside their line.
    std::vector<std::string> recorded_args() {
        std::ifstream in(dir + "/args");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string dir, old_path;
};

TEST_F(platform_system_dialog, ZenityGetsAnArgumentVector) {
    write_program("zenity", "/tmp/chosen scene.usda", 0);
    std::pmr::memory_resource* alloc = std::pmr::new_delete_resource();
    // Holds the characters that a shell would expand or split on. The title must arrive as one
    // argument, byte for byte, with nothing in it executed.
    const std::string title = "Open $(touch /tmp/lmk_pwned) `id`; \"quoted\" 'single'";
    auto result = platform::open_file_dialog(p.get(), title, {"usd", "", "usda"}, false, alloc);
    EXPECT_TRUE(result.ok);
    // The program ends its answer with a newline, which must be stripped, while the space inside
    // the path stays.
    EXPECT_EQ(result.path, "/tmp/chosen scene.usda");
    // The comparison covers order and number, so an extra argument fails too. The blank extension
    // between usd and usda leaves no empty pattern behind.
    const std::vector<std::string> expected = {"--file-selection", "--title=" + title,
                                               "--file-filter=Supported files | *.usd *.usda"};
    EXPECT_EQ(recorded_args(), expected);

    result = platform::save_file_dialog(p.get(), "Save Rendered Image", "render; rm -rf x.png", {"png"}, alloc);
    EXPECT_TRUE(result.ok);
    // Saving adds two flags and the suggested name. The semicolon and the spaces in that name stay
    // within a single argument.
    const std::vector<std::string> expected_save = {"--file-selection", "--title=Save Rendered Image", "--save",
                                                    "--confirm-overwrite", "--filename=render; rm -rf x.png",
                                                    "--file-filter=Supported files | *.png"};
    EXPECT_EQ(recorded_args(), expected_save);

    // Cancelling exits with 1, quietly; any other failure is reported.
    logging::set_config_for_tests(logging::Log_Config{});
    write_program("zenity", "", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(platform::open_file_dialog(p.get(), "Open", {}, false, alloc).ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("failed"), std::string::npos);
    // This program prints a path and then fails. The exit status decides, so the path must not be
    // returned.
    write_program("zenity", "/tmp/half-written", 5);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(platform::open_file_dialog(p.get(), "Open", {}, false, alloc).ok);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("failed (exit status 5)"), std::string::npos) << log;
}

TEST_F(platform_system_dialog, KdialogWhenThereIsNoZenityElseCancelled) {
    // With no zenity in the directory, the lookup has to move on to kdialog.
    write_program("kdialog", "/tmp/picked.exr", 0);
    std::pmr::memory_resource* alloc = std::pmr::new_delete_resource();
    auto result = platform::open_file_dialog(p.get(), "Select Image Texture", {"png", "exr"}, false, alloc);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, "/tmp/picked.exr");
    // kdialog wants the title as a separate argument, then the mode, a start directory, and a
    // filter with the patterns in front of the label, the reverse of zenity's order.
    const std::vector<std::string> expected = {"--title", "Select Image Texture", "--getopenfilename", ".",
                                               "*.png *.exr|Supported files"};
    EXPECT_EQ(recorded_args(), expected);

    unlink((dir + "/kdialog").c_str());
    // Removes the Focus_Gained event of the first dialog, so that the count of 1 at the end
    // belongs to the second call alone.
    drain_all();
    logging::set_config_for_tests(logging::Log_Config{});
    testing::internal::CaptureStdout();
    result = platform::open_file_dialog(p.get(), "Open", {"usd"}, false, alloc);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("No file dialog available"), std::string::npos) << log;
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.empty());
    // Focus still comes back.
    EXPECT_EQ(drain_all().size(), 1u);
}

// --- Cursor and clipboard --------------------------------------------------------

TEST_F(platform_sdl, CursorTouchesTheSystemOnlyOnChange) {
    // The dummy driver has no cursors at all: every kind must be tolerated.
    const uint64_t before = platform::_g_cursor_changes;
    platform::set_cursor(0);  // already the arrow
    EXPECT_EQ(platform::_g_cursor_changes, before);
    // Asking for the same cursor in every frame must cost one change in total, not five.
    for (int frame = 0; frame < 5; ++frame) platform::set_cursor(1);
    EXPECT_EQ(platform::_g_cursor_changes, before + 1);
    EXPECT_EQ(platform::_g_current_cursor_type, 1);
    // Changes are counted on the requested number, even when it names no known cursor: 10, 11, 12,
    // -1, 99 and 0 make six, the repeated 10 makes none, and with the earlier one that gives 7.
    // Ending on 0 restores the arrow that the first call of this test relies on.
    for (int32_t kind : {10, 10, 11, 12, -1, 99, 0}) platform::set_cursor(kind);
    EXPECT_EQ(platform::_g_cursor_changes, before + 7);
    EXPECT_EQ(platform::_g_current_cursor_type, 0);
}

TEST_F(platform_sdl, ClipboardRoundTrip) {
    std::pmr::memory_resource* alloc = std::pmr::new_delete_resource();
    EXPECT_TRUE(platform::clipboard_set_text("base_color = (0.8, 0.1, 0.1) \xC3\xA9"));
    std::pmr::string text = platform::clipboard_get_text(alloc);
    EXPECT_EQ(text, "base_color = (0.8, 0.1, 0.1) \xC3\xA9");
    EXPECT_EQ(text.get_allocator().resource(), alloc);
    // Setting an empty text succeeds and replaces the earlier content, so reading afterwards gives
    // an empty string and not the old text.
    EXPECT_TRUE(platform::clipboard_set_text(""));
    EXPECT_TRUE(platform::clipboard_get_text(alloc).empty());
}

}  // namespace
