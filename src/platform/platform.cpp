// The portable half of the platform layer: the event ring, the dropped-path
// buffer, the key table and text decoding. Nothing here talks to the window
// system.

#include "platform/platform_internal.h"

#include <cstring>

#include "common/assert.h"
#include "logging/logger.h"

namespace platform {

// ---------------------------------------------------------------------------
// Event ring.

bool push_event(Platform* platform, const Event& event) {
    // Asserted because the ring indexes and the slots are all reached through this pointer.
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // The count, not the indexes, tells full from empty: event_read equals event_write in both
    // states. Refusing here keeps the oldest pending events intact and loses the newest one.
    if (platform->event_count >= EVENT_RING_SIZE) return false;
    platform->events[platform->event_write] = event;
    // The write index wraps to stay inside the array: after slot 511, (511 + 1) % 512 is 0. Only
    // pushes move this index and only pops move event_read, while both adjust the count.
    platform->event_write = (platform->event_write + 1) % EVENT_RING_SIZE;
    platform->event_count += 1;
    return true;
}

bool pop_event(Platform* platform, Event* out) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // On an empty ring the caller's record is left untouched, so it must check the result before
    // reading it.
    if (platform->event_count == 0) return false;
    *out = platform->events[platform->event_read];
    // The popped slot keeps its old bytes. Moving the index and lowering the count is what frees
    // it for a later push.
    platform->event_read = (platform->event_read + 1) % EVENT_RING_SIZE;
    platform->event_count -= 1;
    return true;
}

// ---------------------------------------------------------------------------
// Dropped paths.

Path_Result _pop_dropped_file(Platform* platform, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // The path's storage comes from the given resource, or from the default one when the pointer
    // is null. That resource must outlive the returned string.
    Path_Result result{std::pmr::string(allocator ? allocator : std::pmr::get_default_resource()), false};
    if (platform->dropped_path_len == 0) return result;
    // Checked before the cast below, where a negative length would turn into a huge size_t and
    // read far past the buffer.
    LMK_ASSERT(platform->dropped_path_len > 0 && platform->dropped_path_len <= DROPPED_PATH_CAPACITY,
               "Dropped path length out of bounds");
    // The length is passed explicitly because the stored bytes have no terminator.
    result.path.assign(platform->dropped_path, size_t(platform->dropped_path_len));
    result.ok = true;
    // Zeroing the length is enough to empty the buffer, and it makes a second call report that
    // nothing is pending.
    platform->dropped_path_len = 0;
    return result;
}

Path_Result pop_dropped_file(Platform* platform, std::pmr::memory_resource* allocator) {
    return _pop_dropped_file(platform, allocator);
}

bool _store_dropped_path(Platform* platform, std::string_view path) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // A stored length of 0 means nothing is pending, so an empty path could not be represented.
    // Returning early also keeps an earlier pending path.
    if (path.empty()) return false;
    // A path of exactly 1024 bytes still fits, since no terminator is added.
    if (path.size() > size_t(DROPPED_PATH_CAPACITY)) {
        logging::warn(logging::Category::Platform,
                      "Dropped path of %d bytes is longer than %d bytes and was ignored", int64_t(path.size()),
                      DROPPED_PATH_CAPACITY);
        return false;
    }
    // A shorter path leaves the tail of the previous one behind it in the buffer. Readers must
    // therefore stop at dropped_path_len, which is set next.
    std::memcpy(platform->dropped_path, path.data(), path.size());
    platform->dropped_path_len = int32_t(path.size());
    return true;
}

// Value of one hex digit in either case, 0 to 15, or -1 for any other character. For example, 'b'
// gives 1 + 10 = 11. The negative result lets the URL decoder test a digit before using it.
static int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool _store_dropped_url(Platform* platform, std::string_view url) {
    // A drop may carry a list of URLs, one per line: only the first is used.
    size_t line_end = url.find_first_of("\r\n");
    if (line_end != std::string_view::npos) url = url.substr(0, line_end);

    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) {
        logging::warn(logging::Category::Platform, "Dropped item %q is not a file URL and was ignored", url);
        return false;
    }
    std::string_view rest = url.substr(scheme.size());
    // The authority: empty or "localhost" name this machine; any other host is
    // a remote file this process cannot open.
    size_t slash = rest.find('/');
    std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (!host.empty() && host != "localhost") {
        logging::warn(logging::Category::Platform, "Dropped URL %q names a remote host and was ignored", url);
        return false;
    }
    // An accepted host with no slash after it leaves no path to store.
    if (slash == std::string_view::npos) return false;
    // The slash itself is kept, so the path is absolute.
    std::string_view encoded = rest.substr(slash);
    // Query and fragment are not part of a file path.
    size_t tail = encoded.find_first_of("?#");
    // This cut must come before decoding: an escaped %3F or %23 is a real '?' or '#' in the file
    // name and has to survive.
    if (tail != std::string_view::npos) encoded = encoded.substr(0, tail);

    std::string path;
    path.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        // Both digits must lie inside the view and be valid hex. Otherwise the '%' falls through
        // to the else branch and is kept literally, so "/100%" stays "/100%".
        if (c == '%' && i + 2 < encoded.size() && _hex_value(encoded[i + 1]) >= 0 &&
            _hex_value(encoded[i + 2]) >= 0) {
            // Decoding works on bytes, not characters: %41 gives 4 * 16 + 1 = 65, 'A', while
            // %C3%A9 gives the two UTF-8 bytes of one accented letter.
            char decoded = char(_hex_value(encoded[i + 1]) * 16 + _hex_value(encoded[i + 2]));
            // An embedded NUL would end the name early in any C file call, which would then name a
            // different file.
            if (decoded == '\0') {
                logging::warn(logging::Category::Platform, "Dropped URL %q holds a NUL byte and was ignored", url);
                return false;
            }
            path.push_back(decoded);
            // Skips the two digits, and the loop's own increment skips the '%'. Decoded output is
            // not scanned again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            path.push_back(c);
        }
    }
    // The capacity limit applies to the decoded bytes, so a URL longer than the buffer can still
    // yield a path that fits.
    return _store_dropped_path(platform, path);
}

// ---------------------------------------------------------------------------
// Key table: one entry per Mac-layout virtual key code 0x00..0x7E. Home, End,
// Page Up, Page Down and forward Delete are mapped so that the text field and
// the shell's shortcuts receive them as key events.

static constexpr Key _build_key_table_entry(uint16_t code) {
    // The codes follow physical key positions, not the alphabet or the order of Key, so each one
    // needs its own case.
    switch (code) {
        case 0x00: return Key::A;
        case 0x01: return Key::S;
        case 0x02: return Key::D;
        case 0x03: return Key::F;
        case 0x04: return Key::H;
        case 0x05: return Key::G;
        case 0x06: return Key::Z;
        case 0x07: return Key::X;
        case 0x08: return Key::C;
        case 0x09: return Key::V;
        case 0x0B: return Key::B;
        case 0x0C: return Key::Q;
        case 0x0D: return Key::W;
        case 0x0E: return Key::E;
        case 0x0F: return Key::R;
        case 0x10: return Key::Y;
        case 0x11: return Key::T;
        case 0x12: return Key::Num_1;
        case 0x13: return Key::Num_2;
        case 0x14: return Key::Num_3;
        case 0x15: return Key::Num_4;
        // 6 comes before 5 in this numbering, so the digits cannot be computed from a base code.
        case 0x16: return Key::Num_6;
        case 0x17: return Key::Num_5;
        case 0x18: return Key::Equal;
        case 0x19: return Key::Num_9;
        case 0x1A: return Key::Num_7;
        case 0x1B: return Key::Minus;
        case 0x1C: return Key::Num_8;
        case 0x1D: return Key::Num_0;
        case 0x1E: return Key::Right_Bracket;
        case 0x1F: return Key::O;
        case 0x20: return Key::U;
        case 0x21: return Key::Left_Bracket;
        case 0x22: return Key::I;
        case 0x23: return Key::P;
        case 0x24: return Key::Enter;
        case 0x25: return Key::L;
        case 0x26: return Key::J;
        case 0x27: return Key::Apostrophe;
        case 0x28: return Key::K;
        case 0x29: return Key::Semicolon;
        case 0x2A: return Key::Backslash;
        case 0x2B: return Key::Comma;
        case 0x2C: return Key::Slash;
        case 0x2D: return Key::N;
        case 0x2E: return Key::M;
        case 0x2F: return Key::Period;
        case 0x30: return Key::Tab;
        case 0x31: return Key::Space;
        case 0x32: return Key::Grave_Accent;
        // This is the key that erases backwards; forward Delete is the separate code 0x75.
        case 0x33: return Key::Backspace;
        case 0x35: return Key::Escape;
        case 0x37: return Key::Left_Super;
        case 0x38: return Key::Left_Shift;
        case 0x39: return Key::Caps_Lock;
        case 0x3A: return Key::Left_Alt;
        case 0x3B: return Key::Left_Control;
        case 0x3C: return Key::Right_Shift;
        case 0x3D: return Key::Right_Alt;
        case 0x3E: return Key::Right_Control;
        case 0x41: return Key::Keypad_Decimal;
        case 0x43: return Key::Keypad_Multiply;
        case 0x45: return Key::Keypad_Add;
        case 0x4B: return Key::Keypad_Divide;
        case 0x4C: return Key::Keypad_Enter;
        case 0x4E: return Key::Keypad_Subtract;
        case 0x51: return Key::Keypad_Equal;
        case 0x52: return Key::Keypad_0;
        case 0x53: return Key::Keypad_1;
        case 0x54: return Key::Keypad_2;
        case 0x55: return Key::Keypad_3;
        case 0x56: return Key::Keypad_4;
        case 0x57: return Key::Keypad_5;
        case 0x58: return Key::Keypad_6;
        case 0x59: return Key::Keypad_7;
        case 0x5B: return Key::Keypad_8;
        case 0x5C: return Key::Keypad_9;
        case 0x60: return Key::F5;
        case 0x61: return Key::F6;
        case 0x62: return Key::F7;
        case 0x63: return Key::F3;
        case 0x64: return Key::F8;
        case 0x65: return Key::F9;
        case 0x67: return Key::F11;
        case 0x6D: return Key::F10;
        case 0x6F: return Key::F12;
        case 0x73: return Key::Home;
        case 0x74: return Key::Page_Up;
        case 0x75: return Key::Delete;
        case 0x76: return Key::F4;
        case 0x77: return Key::End;
        case 0x78: return Key::F2;
        case 0x79: return Key::Page_Down;
        case 0x7A: return Key::F1;
        case 0x7B: return Key::Left;
        case 0x7C: return Key::Right;
        case 0x7D: return Key::Down;
        case 0x7E: return Key::Up;
        // Gaps in the numbering, such as 0x0A and 0x34, land here, so the table builder can ask
        // for every code without checking first.
        default: return Key::Unknown;
    }
}

// Wraps the array so that a constexpr function can return it by value. The 127 entries are codes 0
// to 0x7E, and the builder's loop and the lookup's bound repeat that number and must change with
// it.
struct _Key_Table {
    Key entries[127];
};

static constexpr _Key_Table _make_key_table() {
    _Key_Table table{};
    for (uint16_t code = 0; code < 127; ++code) table.entries[code] = _build_key_table_entry(code);
    return table;
}

// Built at compile time, so a lookup is one array read and needs no start-up initialisation.
static constexpr _Key_Table KEY_TABLE = _make_key_table();

Key _mac_keycode_to_key(uint16_t keycode) {
    // Keeps the index inside the table; 126 is the last valid code.
    if (keycode >= 127) return Key::Unknown;
    return KEY_TABLE.entries[keycode];
}

// ---------------------------------------------------------------------------
// Text.

static constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one scalar at `*i` and advances past it. A byte that does not start
// a well-formed sequence (stray continuation, overlong form, surrogate, value
// above U+10FFFF, or a sequence cut short) yields U+FFFD and advances one byte.
static uint32_t _utf8_next(std::string_view s, size_t* i) {
    // Read as unsigned because plain char may be signed, and bytes from 0x80 up would then be
    // negative and pass the ASCII test below. The caller must ensure *i is inside the view.
    const unsigned char b0 = (unsigned char)s[*i];
    if (b0 < 0x80) {
        *i += 1;
        return b0;
    }
    int length = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // The lead byte's high bits give the length and its low bits start the value. `min` is the
    // smallest value that needs that length, used below to reject overlong forms.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        *i += 1;
        return REPLACEMENT_CHARACTER;
    }
    // Tested before the loop so that it cannot read past the end of the text.
    if (*i + size_t(length) > s.size()) {
        *i += 1;
        return REPLACEMENT_CHARACTER;
    }
    // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 0x82, then 0x20AC, the
    // euro sign.
    for (int k = 1; k < length; ++k) {
        const unsigned char b = (unsigned char)s[*i + size_t(k)];
        // Only the lead byte is consumed on failure, so a valid character right after it is not
        // lost: E2 41 yields U+FFFD and then 'A'.
        if ((b & 0xC0) != 0x80) {
            *i += 1;
            return REPLACEMENT_CHARACTER;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // These can only be judged on the finished value. C0 80 decodes to 0, below its minimum of
    // 0x80, so it is refused here, and the leftover 80 then yields a second U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *i += 1;
        return REPLACEMENT_CHARACTER;
    }
    *i += size_t(length);
    return cp;
}

void _push_characters(Platform* platform, std::string_view utf8, int32_t window_id) {
    size_t i = 0;
    while (i < utf8.size()) {
        // Every path through the decoder advances `i` by at least one byte, so this loop ends even
        // on malformed text.
        const uint32_t cp = _utf8_next(utf8, &i);
        // Control characters and DEL are keys, not text; the private-use range
        // is where some systems report function and arrow keys.
        if (cp < 32 || cp == 127 || (cp >= 0xE000 && cp <= 0xF8FF)) continue;
        Event event;
        // Clears the padding and the unused part of the payload union as well, which assigning the
        // fields below would not do.
        std::memset(&event, 0, sizeof(event));
        event.kind = Event_Kind::Character;
        event.window_id = window_id;
        // The tag records which union member is valid, so it must match the `character` member
        // written next.
        event.payload.tag = Event_Payload_Tag::Character;
        event.payload.character.codepoint = cp;
        push_event(platform, event);
    }
}

}  // namespace platform
