// The portable half of the platform layer: the event ring, the key table, text
// decoding and the dropped-path buffer. No window system is involved.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/platform_internal.h"

namespace {

using platform::Event;
using platform::Event_Kind;
using platform::Key;
using platform::Platform;

// A fresh Platform per call keeps ring indices, held keys and the drop buffer of one test or case
// from leaking into the next.
std::unique_ptr<Platform> make_platform() { return std::make_unique<Platform>(); }

// The braces value-initialise the event, so its payload is in a defined state although just two
// fields are set. Tests also use window_id as a serial number to follow events through the ring.
Event make_event(Event_Kind kind, int32_t window_id) {
    Event e{};
    e.kind = kind;
    e.window_id = window_id;
    return e;
}

// Pops oldest first until pop_event reports an empty ring, so the ring is used up afterwards.
// Checks on event_count or on raw slots have to come before this call.
std::vector<Event> drain(Platform* p) {
    std::vector<Event> out;
    Event e;
    while (platform::pop_event(p, &e)) out.push_back(e);
    return out;
}

// Checks the kind and the payload tag before reading the character member, because the payload
// means something only under its matching tag. The checks do not stop the loop, so a wrong event
// still shows up in the compared list.
std::vector<uint32_t> drained_codepoints(Platform* p) {
    std::vector<uint32_t> out;
    for (const Event& e : drain(p)) {
        EXPECT_EQ(e.kind, Event_Kind::Character);
        EXPECT_EQ(e.payload.tag, platform::Event_Payload_Tag::Character);
        out.push_back(e.payload.character.codepoint);
    }
    return out;
}

TEST(platform_ring, KeepsOrderAcrossWrapAndDropsWhenFull) {
    auto p = make_platform();
    // Move the indices near the end of the storage so that filling wraps.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(platform::push_event(p.get(), make_event(Event_Kind::Mouse_Move, i)));
    EXPECT_EQ(drain(p.get()).size(), 500u);
    // Popping moves the read index and leaves the write index alone, so an empty ring may sit
    // anywhere in the storage. Starting at 500, the next 512 events fill slots 500 to 511 and then
    // 0 to 499.
    EXPECT_EQ(p->event_read, 500u);
    EXPECT_EQ(p->event_write, 500u);

    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(platform::push_event(p.get(), make_event(Event_Kind::Key_Down, 1000 + i))) << i;
    EXPECT_EQ(p->event_count, 512u);
    // 1012 % 512 is 500, so the write index is back on the read index, exactly as in an empty
    // ring. Only event_count tells full from empty.
    EXPECT_EQ(p->event_write, (500u + 512u) % 512u);
    // Full: the newest event is dropped and nothing moves.
    EXPECT_FALSE(platform::push_event(p.get(), make_event(Event_Kind::Quit, 7)));
    EXPECT_EQ(p->event_count, 512u);
    EXPECT_EQ(p->event_write, 500u);

    std::vector<Event> events = drain(p.get());
    ASSERT_EQ(events.size(), 512u);
    // The ids 1000 to 1511 come back in push order across the wrap, which also shows that the
    // refused Quit overwrote no slot.
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(events[size_t(i)].kind, Event_Kind::Key_Down);
        EXPECT_EQ(events[size_t(i)].window_id, 1000 + i);
    }
    EXPECT_EQ(p->event_count, 0u);
    Event e;
    EXPECT_FALSE(platform::pop_event(p.get(), &e));
}

TEST(platform_keys, MacKeyTable) {
    struct Case {
        uint16_t code;
        Key key;
    };
    // Pairs of hardware code and expected key. The last three codes, 127, 128 and 0xFFFF, lie past
    // the 0 to 126 range counted below and must give Unknown instead of reading beyond the table.
    const Case cases[] = {
        {0x00, Key::A},          {0x01, Key::S},           {0x06, Key::Z},          {0x08, Key::C},
        {0x0B, Key::B},          {0x12, Key::Num_1},       {0x16, Key::Num_6},      {0x17, Key::Num_5},
        {0x1D, Key::Num_0},      {0x24, Key::Enter},       {0x30, Key::Tab},        {0x31, Key::Space},
        {0x32, Key::Grave_Accent}, {0x33, Key::Backspace}, {0x35, Key::Escape},     {0x37, Key::Left_Super},
        {0x3B, Key::Left_Control}, {0x3E, Key::Right_Control}, {0x4C, Key::Keypad_Enter},
        {0x51, Key::Keypad_Equal}, {0x5B, Key::Keypad_8},  {0x5C, Key::Keypad_9},   {0x63, Key::F3},
        {0x6F, Key::F12},        {0x7A, Key::F1},          {0x7B, Key::Left},       {0x7C, Key::Right},
        {0x7D, Key::Down},       {0x7E, Key::Up},
        // The navigation keys and forward delete reach the interface as keys.
        {0x73, Key::Home},       {0x74, Key::Page_Up},     {0x75, Key::Delete},     {0x77, Key::End},
        {0x79, Key::Page_Down},
        // Codes without a key.
        {0x0A, Key::Unknown},    {0x34, Key::Unknown},     {0x36, Key::Unknown},    {0x47, Key::Unknown},
        {0x72, Key::Unknown},    {127, Key::Unknown},      {128, Key::Unknown},     {0xFFFF, Key::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::_mac_keycode_to_key(c.code), c.key) << "code " << c.code;

    // Every key of the table appears once at most, and Right_Super, Insert and
    // the lock keys never arrive.
    std::vector<int> seen(platform::KEY_COUNT, 0);
    // Counts how many codes lead to each key. Several codes share Key::Unknown, so the uniqueness
    // check below starts at index 1 and leaves that entry out.
    for (uint16_t code = 0; code < 127; ++code) seen[size_t(platform::_mac_keycode_to_key(code))] += 1;
    for (int k = 1; k < platform::KEY_COUNT; ++k) EXPECT_LE(seen[size_t(k)], 1) << platform::enum_name(Key(k));
    for (Key k : {Key::Right_Super, Key::Insert, Key::Scroll_Lock, Key::Num_Lock, Key::Print_Screen, Key::Pause})
        EXPECT_EQ(seen[size_t(k)], 0) << platform::enum_name(k);
    // The loop above accepts a count of zero, so this line makes sure that Home is really present
    // and not merely free of duplicates.
    EXPECT_EQ(seen[size_t(Key::Home)], 1);
}

TEST(platform_text, DecodesAndFiltersCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        std::vector<uint32_t> expected;
    };
    // A malformed sequence costs one U+FFFD per rejected byte, and decoding resumes at the next
    // byte: E2 expects continuation bytes, '(' is none, so the result is FFFD, '(', 'a'. Private
    // use runs from U+E000 to U+F8FF; EF 9C 80 is U+F700 and is dropped, EF A4 80 is U+F900 and
    // stays. Some literals are split because a following 'a' or 'b' would otherwise be read as
    // part of the hex escape.
    const std::vector<Case> cases = {
        {"ascii", "a", {97}},
        {"multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}},
        {"controls and DEL dropped", std::string("\x01\t\r\x1b", 4) + "x\x7f", {'x'}},
        {"private use dropped", "\xEF\x9C\x80" "b\xEE\x80\x80\xEF\xA3\xBF", {'b'}},
        {"just above private use kept", "\xEF\xA4\x80", {0xF900}},
        {"stray continuation", "\x80" "a", {0xFFFD, 'a'}},
        {"truncated at end", "a\xE2\x82", {'a', 0xFFFD, 0xFFFD}},
        {"broken sequence", "\xE2(a", {0xFFFD, '(', 'a'}},
        {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"invalid lead byte", "\xFF", {0xFFFD}},
    };
    for (const Case& c : cases) {
        auto p = make_platform();
        platform::_push_characters(p.get(), c.utf8, 3);
        ASSERT_EQ(p->event_count, c.expected.size()) << c.name;
        // Peeks at slot 0 without popping, which works because a fresh ring stores its first event
        // there. The 3 is the window id handed to _push_characters.
        EXPECT_EQ(p->events[0].window_id, c.expected.empty() ? 0 : 3) << c.name;
        EXPECT_EQ(drained_codepoints(p.get()), c.expected) << c.name;
    }
}

TEST(platform_text, FullRingDropsTheRestOfTheText) {
    auto p = make_platform();
    // Leaves exactly one free slot, so 'x' fits while 'y' and 'z' find the ring full.
    for (uint32_t i = 0; i < platform::EVENT_RING_SIZE - 1; ++i)
        platform::push_event(p.get(), make_event(Event_Kind::Mouse_Move, 0));
    platform::_push_characters(p.get(), "xyz", 1);
    EXPECT_EQ(p->event_count, platform::EVENT_RING_SIZE);
    // The newest event sits one slot behind the write index. Here 512 pushes brought that index
    // back to 0, and adding the ring size first gives (0 + 512 - 1) % 512 = 511 instead of
    // stepping below zero.
    Event last = p->events[(p->event_write + platform::EVENT_RING_SIZE - 1) % platform::EVENT_RING_SIZE];
    EXPECT_EQ(last.kind, Event_Kind::Character);
    EXPECT_EQ(last.payload.character.codepoint, uint32_t('x'));
}

TEST(platform_drop, BufferRules) {
    auto p = make_platform();
    std::pmr::memory_resource* alloc = std::pmr::new_delete_resource();

    // Popping with nothing pending is a normal case: ok is false and the path is empty.
    auto none = platform::_pop_dropped_file(p.get(), alloc);
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.path.empty());

    // A second drop before the frame replaces the first.
    EXPECT_TRUE(platform::_store_dropped_path(p.get(), "/tmp/first.usda"));
    EXPECT_TRUE(platform::_store_dropped_path(p.get(), "/tmp/second.usda"));
    // An empty path leaves the pending one alone.
    EXPECT_FALSE(platform::_store_dropped_path(p.get(), ""));
    auto popped = platform::_pop_dropped_file(p.get(), alloc);
    EXPECT_TRUE(popped.ok);
    EXPECT_EQ(popped.path, "/tmp/second.usda");
    // The path must be allocated from the resource the caller passed in, not from the default one.
    EXPECT_EQ(popped.path.get_allocator().resource(), alloc);
    // A length of 0 marks the buffer as empty, so popping consumes the path and a second pop finds
    // nothing.
    EXPECT_EQ(p->dropped_path_len, 0);
    EXPECT_FALSE(platform::_pop_dropped_file(p.get(), alloc).ok);

    // Exactly 1024 bytes fit; one more is refused rather than cut, and the
    // pending path survives.
    const std::string fits = "/" + std::string(1023, 'a');
    EXPECT_TRUE(platform::_store_dropped_path(p.get(), fits));
    EXPECT_EQ(p->dropped_path_len, 1024);
    EXPECT_TRUE(platform::_store_dropped_path(p.get(), "/keep/me"));
    logging::set_config_for_tests(logging::Log_Config{});
    // The message is read from standard output, so the capture has to be running before the
    // refused store, whose path is 1 + 1024 = 1025 bytes long.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(platform::_store_dropped_path(p.get(), "/" + std::string(1024, 'b')));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Dropped path of 1025 bytes is longer than 1024 bytes and was ignored"), std::string::npos)
        << log;
    popped = platform::_pop_dropped_file(p.get(), alloc);
    EXPECT_EQ(popped.path, "/keep/me");

    EXPECT_TRUE(platform::_store_dropped_path(p.get(), fits));
    // A path that fills the buffer to its last byte must come back whole. The view refers to a
    // temporary result, which lives until the comparison is done.
    EXPECT_EQ(std::string_view(platform::_pop_dropped_file(p.get(), alloc).path), fits);
}

TEST(platform_drop, FileUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* path;
    };
    // An empty host and localhost are accepted, another host is not. Escapes are decoded once, so
    // %25 becomes a plain '%', and a list of URLs yields its first line. Refused rows carry a null
    // path, which is why the loop compares paths only when ok is true.
    const Case cases[] = {
        {"file:///home/ana/scenes/kitchen.usdz", true, "/home/ana/scenes/kitchen.usdz"},
        {"file:///tmp/My%20Scene%C3%A9.usda", true, "/tmp/My Scene\xC3\xA9.usda"},
        {"file://localhost/tmp/a.lmk", true, "/tmp/a.lmk"},
        {"file:///tmp/a%2.usd", true, "/tmp/a%2.usd"},  // not an escape: kept as it stands
        {"file:///tmp/100%25.usd", true, "/tmp/100%.usd"},
        {"file:///tmp/first.usd\r\nfile:///tmp/second.usd\r\n", true, "/tmp/first.usd"},
        {"file:///tmp/a.usd#frag", true, "/tmp/a.usd"},
        {"file:///tmp/nul%00.usd", false, nullptr},
        {"file://fileserver/share/a.usd", false, nullptr},
        {"https://example.com/a.usd", false, nullptr},
        {"/tmp/not-a-url.usd", false, nullptr},
    };
    for (const Case& c : cases) {
        // With a new Platform for each row, a refused URL leaves nothing to pop, so the pop must
        // report the same ok as the store.
        auto p = make_platform();
        EXPECT_EQ(platform::_store_dropped_url(p.get(), c.url), c.ok) << c.url;
        auto popped = platform::_pop_dropped_file(p.get(), std::pmr::new_delete_resource());
        EXPECT_EQ(popped.ok, c.ok) << c.url;
        if (c.ok) EXPECT_EQ(popped.path, c.path) << c.url;
    }
    // A decoded path that does not fit is refused too.
    auto p = make_platform();
    // These 8 characters end in the slash that is the first byte of the path. The URL grows to
    // 1808 characters but decodes to 1 + 600 = 601 bytes, so it fits: the limit applies after
    // decoding.
    std::string long_url = "file:///";
    for (int i = 0; i < 600; ++i) long_url += "%41";  // 600 bytes after decoding
    EXPECT_TRUE(platform::_store_dropped_url(p.get(), long_url));
    long_url.resize(8);
    for (int i = 0; i < 1100; ++i) long_url += "b";
    EXPECT_FALSE(platform::_store_dropped_url(p.get(), long_url));
    EXPECT_EQ(p->dropped_path_len, 601);
}

}  // namespace
