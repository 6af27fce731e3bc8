// Text-layer tokenizer and scalar literals.
//
// Tokens are cut on demand from the source bytes; their text is a view of the
// source unless decoding was needed. Line breaks (LF, CR, CR LF) are counted
// wherever they occur: between tokens, in comments, inside triple-quoted
// strings and list-op type names, so that every error carries its true line.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>
#include <new>
#include <optional>

#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "common/memory.h"

namespace usd {

// ---------------------------------------------------------------------------
// Bytes.

static bool _at_end(const _Usda_Parser* p, int64_t at) { return at >= int64_t(p->data.size()); }
// Reads past the end give -1, which equals no character, so the scanners can look one to three
// bytes ahead without a bounds check of their own. Only the upper end is checked: `at` must not be
// negative.
static int _byte(const _Usda_Parser* p, int64_t at) { return _at_end(p, at) ? -1 : p->data[size_t(at)]; }
static bool _is_digit(int c) { return c >= '0' && c <= '9'; }
static bool _is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The view covers the half-open range from `from` to `to` and points into the source bytes without
// copying, so such token text lives only as long as those bytes.
static std::string_view _view(const _Usda_Parser* p, int64_t from, int64_t to) {
    return std::string_view(reinterpret_cast<const char*>(p->data.data()) + from, size_t(to - from));
}

// Consumes one line break at `pos` when there is one (CR LF counts once).
static bool _take_line_break(_Usda_Parser* p) {
    // On false nothing has moved, so loops over raw bytes pair this call with their own one-byte
    // step. Stepping over a break without this call would leave `line` too low for every later
    // token.
    int c = _byte(p, p->pos);
    if (c == '\n') {
        p->pos += 1;
    } else if (c == '\r') {
        p->pos += _byte(p, p->pos + 1) == '\n' ? 2 : 1;
    } else {
        return false;
    }
    p->line += 1;
    return true;
}

// The `line` argument goes only into the returned token; `_usda_error` gets just the message and
// the parser. Returning the token lets a scanner record the error and leave in one statement.
static Usda_Token _error_token(_Usda_Parser* p, const char* message, int64_t line) {
    _usda_error(p, message);
    return Usda_Token{Usda_Token_Kind::Error, {}, line};
}

static Usda_Token _out_of_memory_token(_Usda_Parser* p, int64_t line) {
    return _error_token(p, USDA_OUT_OF_MEMORY, line);
}

// Non-ASCII character at `offset`: its code point and length, or false for
// invalid UTF-8.
static bool _decode_at(Byte_Slice bytes, int64_t offset, uint32_t* cp, int64_t* length) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The decoder moves `i` past the character it read, so the length is the distance travelled: a
    // two-byte sequence at offset 10 leaves `i` at 12 and gives 2.
    size_t i = size_t(offset);
    if (!sdf_decode_utf8(text, i, *cp)) return false;
    *length = int64_t(i) - offset;
    return true;
}

// Accepts an offset at or beyond the end, because the identifier scanner asks about the byte after
// a colon that may be the last one. ASCII is decided by the byte alone; other characters must
// decode and be letters, so invalid UTF-8 never starts an identifier.
bool _usda_is_ident_start_at(Byte_Slice bytes, int64_t offset) {
    if (offset < 0 || offset >= int64_t(bytes.size())) return false;
    int c = bytes[size_t(offset)];
    if (c < 0x80) return c == '_' || _is_ascii_letter(c);
    uint32_t cp;
    int64_t length;
    return _decode_at(bytes, offset, &cp, &length) && sdf_is_unicode_letter(cp);
}

// Length of the identifier character at `offset` (after the first), or 0.
static int64_t _ident_continue_length(Byte_Slice bytes, int64_t offset) {
    // Zero means "stop here" and covers the end of input, invalid UTF-8 and any character that
    // cannot continue a name. Unlike the first character, later ones may also be digits or Unicode
    // numbers.
    if (offset >= int64_t(bytes.size())) return 0;
    int c = bytes[size_t(offset)];
    if (c < 0x80) return (c == '_' || _is_ascii_letter(c) || _is_digit(c)) ? 1 : 0;
    uint32_t cp;
    int64_t length;
    if (!_decode_at(bytes, offset, &cp, &length)) return 0;
    return (sdf_is_unicode_letter(cp) || sdf_is_unicode_number(cp)) ? length : 0;
}

// ---------------------------------------------------------------------------
// Identifiers.

static Usda_Token _scan_identifier(_Usda_Parser* p, int64_t line) {
    // The loop extends the token with name characters, colon-joined parts, a `listop<...>` suffix
    // or a closing `[]`, and leaves `pos` alone until the end is known. Afterwards two special
    // cases may still change the result: the words for infinity and not-a-number, and an array
    // type name written with blanks.
    const int64_t start = p->pos;
    int64_t at = start;
    // The first character is known to start an identifier.
    at += _byte(p, at) < 0x80 ? 1 : std::max<int64_t>(1, _ident_continue_length(p->data, at));
    for (;;) {
        int64_t n = _ident_continue_length(p->data, at);
        if (n > 0) {
            at += n;
            continue;
        }
        int c = _byte(p, at);
        // A colon joins two parts only when a name can start right after it. So "a:b:c" is one
        // token, while in "a: b" or "a:1" the identifier ends at "a" and the colon becomes its own
        // token.
        if (c == ':' && _usda_is_ident_start_at(p->data, at + 1)) {
            at += 1;
            continue;
        }
        // Brackets attached directly to the name always end the token and belong to it, with no
        // registry lookup: "float3[]" is one identifier.
        if (c == '[' && _byte(p, at + 1) == ']') {
            at += 2;
            p->pos = at;
            return Usda_Token{Usda_Token_Kind::Identifier, _view(p, start, at), line};
        }
        // The suffix is taken only if the token begins with "listop", a closing ">" exists and at
        // least one byte stands between the brackets. Otherwise the identifier ends before "<",
        // which is then scanned as the start of a path reference. After the suffix the loop goes
        // on, so a following "[]" still joins the token.
        if (c == '<' && at - start >= 6 && _view(p, start, start + 6) == "listop") {
            int64_t close = at + 1;
            while (!_at_end(p, close) && _byte(p, close) != '>') ++close;
            if (!_at_end(p, close) && close > at + 1) {
                for (int64_t k = at + 1; k < close; ++k) {
                    int b = _byte(p, k);
                    // A CR counts here only when no LF follows, since the LF of a CR LF pair is
                    // counted on the next step. The breaks must be added by hand because `pos` has
                    // not moved yet and `_take_line_break` works at `pos`.
                    if (b == '\n' || (b == '\r' && _byte(p, k + 1) != '\n')) p->line += 1;
                }
                at = close + 1;
                continue;
            }
        }
        break;
    }
    p->pos = at;
    std::string_view text = _view(p, start, at);
    // These words have the shape of identifiers but are handed out as numbers, so the numeric
    // parsers need no case for them. Only the whole token counts: "info" and "inf:x" stay
    // identifiers.
    if (text == "inf" || text == "nan") return Usda_Token{Usda_Token_Kind::Number, text, line};

    // A type name followed by blanks, "[", blanks and "]" is an array type name
    // when the registry knows the merged name.
    int64_t look = at;
    while (_byte(p, look) == ' ' || _byte(p, look) == '\t') ++look;
    // The look-ahead crosses spaces and tabs only, so a bracket on the next line never joins the
    // name. `pos` stays behind the plain identifier until the merged name is confirmed; if the
    // registry does not know it, the brackets are scanned later as separate tokens.
    if (_byte(p, look) == '[') {
        ++look;
        while (_byte(p, look) == ' ' || _byte(p, look) == '\t') ++look;
        if (_byte(p, look) == ']') {
            char* merged = nullptr;
            try {
                // "float3 [ ]" is not contiguous in the source as "float3[]", so the merged
                // spelling needs its own memory: the name plus two bytes for the brackets. It
                // comes from `scratch`, so the token text is valid only as long as that memory.
                merged = static_cast<char*>(p->scratch->allocate(text.size() + 2, 1));
            } catch (const std::bad_alloc&) {
                common::note_allocation_failure();
                return _out_of_memory_token(p, line);
            }
            std::memcpy(merged, text.data(), text.size());
            merged[text.size()] = '[';
            merged[text.size() + 1] = ']';
            std::string_view name(merged, text.size() + 2);
            if (sdf_get_value_type_info(name).second) {
                p->pos = look + 1;
                return Usda_Token{Usda_Token_Kind::Identifier, name, line};
            }
        }
    }
    return Usda_Token{Usda_Token_Kind::Identifier, text, line};
}

// ---------------------------------------------------------------------------
// Numbers.

Usda_Token _usda_scan_number(_Usda_Parser* p, int64_t start_line) {
    // Only the extent of the number is found here; conversion is left to the parser that knows the
    // wanted type. The token keeps its sign and exact spelling, which lets integer parsers reject
    // "1.0" and "1e3" instead of rounding them.
    const int64_t start = p->pos;
    int64_t at = start;
    if (_byte(p, at) == '-') ++at;
    int64_t int_digits = 0, frac_digits = 0;
    while (_is_digit(_byte(p, at))) ++at, ++int_digits;
    // A point needs a digit on at least one side: "1." and ".5" are numbers. For "-." the point is
    // not taken, no digits have been counted, and the check below reports a malformed literal.
    if (_byte(p, at) == '.' && (int_digits > 0 || _is_digit(_byte(p, at + 1)))) {
        ++at;
        while (_is_digit(_byte(p, at))) ++at, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) {
        p->pos = at;
        return _error_token(p, "Malformed number literal", start_line);
    }
    int c = _byte(p, at);
    if (c == 'e' || c == 'E') {
        ++at;
        if (_byte(p, at) == '+' || _byte(p, at) == '-') ++at;
        // An "e" directly after the digits commits to an exponent, so "1e" and "1e+" are errors
        // rather than the number 1 followed by another token.
        if (!_is_digit(_byte(p, at))) {
            p->pos = at;
            return _error_token(p, "Malformed exponent in number literal", start_line);
        }
        while (_is_digit(_byte(p, at))) ++at;
    }
    p->pos = at;
    return Usda_Token{Usda_Token_Kind::Number, _view(p, start, at), start_line};
}

// ---------------------------------------------------------------------------
// String literals.

std::string_view _usda_unescape_string(std::string_view text, char quote, bool triple_quoted,
                                       std::pmr::memory_resource* allocator) {
    // The output never outgrows the input, because every escape writes at most as many bytes as it
    // reads: "\x41" turns four bytes into one and an unknown escape copies both of its bytes. A
    // new escape that expands would break this bound. Empty text still asks for one byte.
    char* out = static_cast<char*>(allocator->allocate(text.size() == 0 ? 1 : text.size(), 1));
    size_t n = 0;
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto hex_value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        // CR LF and a lone CR both become one LF, so decoded text does not depend on the line
        // endings of the source.
        if (c == '\r') {
            out[n++] = '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        // A backslash as the very last byte has nothing to escape and is copied as it is. This
        // test also makes the read of `text[i + 1]` below valid.
        if (c != '\\' || i + 1 == text.size()) {
            out[n++] = c;
            ++i;
            continue;
        }
        char e = text[i + 1];
        // Zero stands for "no simple escape". That is no loss, because "\0" is handled by the
        // octal branch below.
        char simple = 0;
        switch (e) {
            case 'a': simple = 7; break;
            case 'b': simple = 8; break;
            case 'f': simple = 12; break;
            case 'n': simple = 10; break;
            case 'r': simple = 13; break;
            case 't': simple = 9; break;
            case 'v': simple = 11; break;
            case '\\': simple = '\\'; break;
            default: break;
        }
        // The order of the branches matters only for "x": the full two-digit form is tried before
        // the fallback that keeps the backslash. An escaped quote loses its backslash only if it
        // is the delimiter of a single-line string; in triple-quoted strings, or for the other
        // quote character, both bytes are kept.
        if (simple) {
            out[n++] = simple;
            i += 2;
        } else if ((e == '"' || e == '\'') && e == quote && !triple_quoted) {
            out[n++] = e;
            i += 2;
        } else if (e == 'x' && i + 3 < text.size() && is_hex(text[i + 2]) && is_hex(text[i + 3])) {
            out[n++] = char(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 4;
        } else if (e == 'x') {
            out[n++] = '\\';
            i += 1;  // continue with the "x"
        } else if (e >= '0' && e <= '7') {
            // Takes one to three octal digits and keeps the low eight bits: "\101" gives 65, the
            // letter A, and "\777" gives 511, which is stored as 255. A fourth digit is ordinary
            // text.
            unsigned value = 0;
            size_t k = i + 1;
            for (int d = 0; d < 3 && k < text.size() && text[k] >= '0' && text[k] <= '7'; ++d, ++k)
                value = value * 8 + unsigned(text[k] - '0');
            out[n++] = char(value & 0xFF);
            i = k;
        } else {
            out[n++] = '\\';
            out[n++] = e;
            i += 2;
        }
    }
    return std::string_view(out, n);
}

// Finds the closing quote first and decodes afterwards, and only if a backslash was seen;
// otherwise the token is a plain view of the source. Every error token carries the line of the
// opening quote, not the line where scanning stopped.
static Usda_Token _scan_string(_Usda_Parser* p, int64_t start_line) {
    const char quote = char(_byte(p, p->pos));
    // An empty string such as "" followed by anything but a third quote is a single-line string,
    // since all three quotes must match to open the triple form.
    const bool triple = _byte(p, p->pos + 1) == quote && _byte(p, p->pos + 2) == quote;
    p->pos += triple ? 3 : 1;
    const int64_t body = p->pos;
    bool has_backslash = false;
    for (;;) {
        int c = _byte(p, p->pos);
        if (c < 0) return _error_token(p, "Unterminated string literal", start_line);
        // This must come before the quote and newline tests, so that an escaped quote does not
        // close the string and an escaped line break is allowed even in a single-line string.
        if (c == '\\') {
            has_backslash = true;
            p->pos += 1;
            if (_at_end(p, p->pos)) continue;  // reported as unterminated above
            // The escaped byte is not examined, but a line break still counts.
            if (!_take_line_break(p)) p->pos += 1;
            continue;
        }
        if (!triple) {
            if (c == quote) break;
            if (c == '\n' || c == '\r')
                return _error_token(p, "Unescaped newline inside single-line string literal", start_line);
            p->pos += 1;
            continue;
        }
        // One or two quotes inside a triple-quoted string are content; the first run of three
        // closes it.
        if (c == quote && _byte(p, p->pos + 1) == quote && _byte(p, p->pos + 2) == quote) break;
        if (!_take_line_break(p)) p->pos += 1;
    }
    const int64_t body_end = p->pos;
    p->pos += triple ? 3 : 1;
    std::string_view text = _view(p, body, body_end);
    if (has_backslash) {
        try {
            // Decoded text is allocated from the layer's allocator, not from `scratch` as the
            // merged type names are, so it is not tied to the lifetime of the parser's scratch
            // memory.
            text = _usda_unescape_string(text, quote, triple, p->layer->allocator);
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            return _out_of_memory_token(p, start_line);
        }
    }
    return Usda_Token{Usda_Token_Kind::String, text, start_line};
}

// ---------------------------------------------------------------------------
// Asset and path references.

Usda_Token _usda_scan_asset_ref(_Usda_Parser* p, int64_t start_line) {
    // The triple form exists so that a reference can contain "@": there, one or two in a row are
    // content, and three can be written as "\@@@". In the single form the first "@" ends the
    // reference and a backslash is ordinary.
    const bool triple = _byte(p, p->pos + 1) == '@' && _byte(p, p->pos + 2) == '@';
    p->pos += triple ? 3 : 1;
    const int64_t body = p->pos;
    bool has_escape = false;
    for (;;) {
        int c = _byte(p, p->pos);
        // The end-of-input test has to come first, because -1 would also satisfy the control
        // character test below. As that test rejects line breaks, this scanner never needs to
        // advance `line`.
        if (c < 0) return _error_token(p, "Unterminated '@' asset reference", start_line);
        if (c < 0x20 || c == 0x7F) return _error_token(p, "Invalid control character or newline in AssetRef", start_line);
        if (c == '@') {
            if (!triple) break;
            if (_byte(p, p->pos + 1) == '@' && _byte(p, p->pos + 2) == '@') break;
        } else if (triple && c == '\\' && _byte(p, p->pos + 1) == '@' && _byte(p, p->pos + 2) == '@' &&
                   _byte(p, p->pos + 3) == '@') {
            has_escape = true;
            p->pos += 4;
            continue;
        }
        p->pos += 1;
    }
    std::string_view text = _view(p, body, p->pos);
    p->pos += triple ? 3 : 1;
    if (has_escape) {
        char* out;
        try {
            // Each escape shrinks from four bytes to three, so the raw length is always enough.
            // With `has_escape` set the text holds at least four bytes, so the size is never zero.
            out = static_cast<char*>(p->layer->allocator->allocate(text.size(), 1));
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            return _out_of_memory_token(p, start_line);
        }
        size_t n = 0;
        for (size_t i = 0; i < text.size();) {
            // The comparison stops at the end of the text, so a shorter tail is simply unequal and
            // copied byte by byte. Example: "a\@@@b" becomes "a@@@b".
            if (text.compare(i, 4, "\\@@@") == 0) {
                std::memcpy(out + n, "@@@", 3);
                n += 3;
                i += 4;
            } else {
                out[n++] = text[i++];
            }
        }
        text = std::string_view(out, n);
    }
    return Usda_Token{Usda_Token_Kind::Asset_Ref, text, start_line};
}

// Returns the text between the angle brackets unchecked, so "<>" yields an empty path and the
// syntax of the path is left to the caller. A line break or a second "<" means that the closing
// bracket was forgotten, and is reported at once instead of running on to a later ">".
Usda_Token _usda_scan_path_ref(_Usda_Parser* p, int64_t start_line) {
    p->pos += 1;
    const int64_t body = p->pos;
    for (;;) {
        int c = _byte(p, p->pos);
        if (c < 0) return _error_token(p, "Unterminated '<...>' path reference", start_line);
        if (c == '>') break;
        if (c == '\n' || c == '\r' || c == '<') return _error_token(p, "Malformed '<...>' path reference", start_line);
        p->pos += 1;
    }
    std::string_view text = _view(p, body, p->pos);
    p->pos += 1;
    return Usda_Token{Usda_Token_Kind::Path_Ref, text, start_line};
}

// ---------------------------------------------------------------------------
// Token dispatch.

// Skips blanks, line breaks and comments. False after recording an error.
static bool _skip_blanks_and_comments(_Usda_Parser* p) {
    for (;;) {
        int c = _byte(p, p->pos);
        if (c == ' ' || c == '\t' || c == 11 || c == 12) {
            p->pos += 1;
        } else if (c == '\n' || c == '\r') {
            _take_line_break(p);
        } else if (c == '#' || (c == '/' && _byte(p, p->pos + 1) == '/')) {
            while (!_at_end(p, p->pos) && _byte(p, p->pos) != '\n' && _byte(p, p->pos) != '\r') p->pos += 1;
        } else if (c == '/' && _byte(p, p->pos + 1) == '*') {
            p->pos += 2;
            for (;;) {
                if (_at_end(p, p->pos)) return _usda_error(p, "Unterminated /* ... */ block comment");
                if (_byte(p, p->pos) == '*' && _byte(p, p->pos + 1) == '/') {
                    p->pos += 2;
                    break;
                }
                if (!_take_line_break(p)) p->pos += 1;
            }
        } else {
            return true;
        }
    }
}

// Picks the scanner from the first byte after blanks and comments. The line is read after that
// skip, so a token that spans several lines reports the one it starts on.
Usda_Token _usda_scan_token(_Usda_Parser* p) {
    if (!_skip_blanks_and_comments(p)) return Usda_Token{Usda_Token_Kind::Error, {}, p->line};
    const int64_t line = p->line;
    int c = _byte(p, p->pos);
    if (c < 0) return Usda_Token{Usda_Token_Kind::End_Of_Input, {}, line};

    // Error serves as the mark for "not punctuation" and is never returned from here.
    Usda_Token_Kind punct = Usda_Token_Kind::Error;
    switch (c) {
        case '&': punct = Usda_Token_Kind::Ampersand; break;
        case '(': punct = Usda_Token_Kind::Left_Paren; break;
        case ')': punct = Usda_Token_Kind::Right_Paren; break;
        case ',': punct = Usda_Token_Kind::Comma; break;
        case ':': punct = Usda_Token_Kind::Colon; break;
        case ';': punct = Usda_Token_Kind::Semicolon; break;
        case '=': punct = Usda_Token_Kind::Equals; break;
        case '[': punct = Usda_Token_Kind::Left_Bracket; break;
        case ']': punct = Usda_Token_Kind::Right_Bracket; break;
        case '{': punct = Usda_Token_Kind::Left_Brace; break;
        case '}': punct = Usda_Token_Kind::Right_Brace; break;
        default: break;
    }
    if (punct != Usda_Token_Kind::Error) {
        Usda_Token t{punct, _view(p, p->pos, p->pos + 1), line};
        p->pos += 1;
        return t;
    }
    if (c == '"' || c == '\'') return _scan_string(p, line);
    if (c == '-') {
        int64_t at = p->pos;
        // The word must stand alone: "-inf" is a number, but in "-info" the letter after it rules
        // this out and the lone minus is reported below. The length is clamped because fewer than
        // four bytes may remain.
        if (_view(p, at, std::min<int64_t>(at + 4, int64_t(p->data.size()))) == "-inf") {
            int after = _byte(p, at + 4);
            if (!(_is_ascii_letter(after) || after == '_' || _is_digit(after) || after == ':')) {
                p->pos = at + 4;
                return Usda_Token{Usda_Token_Kind::Number, _view(p, at, at + 4), line};
            }
        }
        int next = _byte(p, at + 1);
        if (_is_digit(next) || next == '.') return _usda_scan_number(p, line);
        return _error_token(p, "Unexpected '-' in .usda input", line);
    }
    // A point followed by a digit starts a number such as ".5"; any other point is a token of its
    // own.
    if (c == '.') {
        if (_is_digit(_byte(p, p->pos + 1))) return _usda_scan_number(p, line);
        Usda_Token t{Usda_Token_Kind::Dot, _view(p, p->pos, p->pos + 1), line};
        p->pos += 1;
        return t;
    }
    if (c == '<') return _usda_scan_path_ref(p, line);
    if (c == '@') return _usda_scan_asset_ref(p, line);
    if (_is_digit(c)) return _usda_scan_number(p, line);
    if (_usda_is_ident_start_at(p->data, p->pos)) return _scan_identifier(p, line);
    return _error_token(p, "Unrecognized character in .usda input", line);
}

// ---------------------------------------------------------------------------
// Look-ahead.

Usda_Token _usda_peek(_Usda_Parser* p) {
    // Once a token is peeked, `pos` and `line` already lie behind it. Code that scans directly at
    // `pos` must therefore first take the peeked token, or it would skip over it.
    if (!p->has_peeked) {
        p->peeked = _usda_scan_token(p);
        p->has_peeked = true;
    }
    return p->peeked;
}

Usda_Token _usda_next(_Usda_Parser* p) {
    if (p->has_peeked) {
        p->has_peeked = false;
        return p->peeked;
    }
    return _usda_scan_token(p);
}

// The token is consumed whether or not it matches, so a caller cannot try another kind after a
// failure.
bool _usda_expect(_Usda_Parser* p, Usda_Token_Kind kind) {
    if (_usda_next(p).kind != kind) return _usda_error(p, "Unexpected token in .usda syntax");
    return true;
}

// Swallows any run of commas and semicolons, so "1,,2" and a trailing separator are accepted. The
// first other token stays peeked for the caller.
void _usda_consume_optional_separators(_Usda_Parser* p) {
    for (;;) {
        Usda_Token t = _usda_peek(p);
        if (t.kind != Usda_Token_Kind::Semicolon && t.kind != Usda_Token_Kind::Comma) return;
        p->has_peeked = false;
    }
}

// Loop condition for array elements: it skips separators and consumes the closing bracket, so "[1,
// 2,]" ends cleanly after two elements. It also returns true after an error, so that element loops
// stop; callers must look at `has_error` to tell a complete array from a broken one.
bool _usda_at_array_end(_Usda_Parser* p) {
    if (p->has_error) return true;
    _usda_consume_optional_separators(p);
    Usda_Token t = _usda_peek(p);
    if (t.kind == Usda_Token_Kind::Right_Bracket) {
        p->has_peeked = false;
        return true;
    }
    if (t.kind == Usda_Token_Kind::End_Of_Input) {
        _usda_error(p, "Unterminated '[' array literal");
        return true;
    }
    return p->has_error;
}

// ---------------------------------------------------------------------------
// Scalar literals.

std::pair<bool, bool> _usda_parse_bool(_Usda_Parser* p) {
    // The first member of the pair is the value and the second tells whether parsing succeeded.
    // Numbers are compared by spelling, so "1" is accepted but "1.0" and "01" are errors.
    Usda_Token t = _usda_next(p);
    if (t.kind == Usda_Token_Kind::Number) {
        if (t.text == "1") return {true, true};
        if (t.text == "0") return {false, true};
    } else if (t.kind == Usda_Token_Kind::Identifier) {
        if (t.text == "true" || t.text == "True") return {true, true};
        if (t.text == "false" || t.text == "False") return {false, true};
    }
    _usda_error(p, "Expected boolean ('true', 'false', '1', or '0')");
    return {false, false};
}

// Infinity and not-a-number need no special case, as the tokenizer already delivers them as Number
// tokens.
std::pair<double, bool> _usda_parse_f64(_Usda_Parser* p) {
    Usda_Token t = _usda_next(p);
    if (t.kind != Usda_Token_Kind::Number) {
        _usda_error(p, "Expected numeric literal");
        return {0.0, false};
    }
    auto [value, ok] = _usda_string_to_f64(t.text);
    if (!ok) {
        _usda_error(p, "Malformed floating-point number");
        return {0.0, false};
    }
    return {value, true};
}

// Setting bit 0x20 maps "A" to "F" onto "a" to "f", so one range test covers both cases.
static bool _is_hex_digit(char c) { return _is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Copies `text` without the underscores that stand between two digits; false
// for any other underscore or when the copy does not fit.
static bool _strip_digit_underscores(std::string_view text, bool hex, char* out, size_t capacity, size_t* length) {
    auto digit = [hex](char c) { return hex ? _is_hex_digit(c) : _is_digit(c); };
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            // Both neighbours must be digits, so "1_000" becomes "1000" while "_1", "1_", "1__0"
            // and "1_.5" are refused. In hexadecimal text the letters a to f count as digits too.
            if (i == 0 || i + 1 == text.size() || !digit(text[i - 1]) || !digit(text[i + 1])) return false;
            continue;
        }
        if (n == capacity) return false;
        out[n++] = c;
    }
    *length = n;
    return true;
}

// Floating-point literal syntax: digits with an optional fraction and an
// optional exponent. Decimal literals take an "e" exponent; hexadecimal ones
// (after "0x") hex digits and a binary "p" exponent. The exponent is decimal.
static bool _is_float_literal(std::string_view s, bool hex) {
    auto digit = [hex](char c) { return hex ? _is_hex_digit(c) : _is_digit(c); };
    const char exponent = hex ? 'p' : 'e';
    size_t i = 0, digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++digits;
    }
    // At least one digit is required before or after the point, which also turns away words such
    // as "infinity" that `from_chars` would accept.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] | 0x20) == exponent) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && _is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Value of a literal that from_chars finds out of range: strtod rounds it to
// infinity, zero or a subnormal as the nearest double. Without a usable result
// (a locale whose decimal point is not "."), too large means infinity and a
// negative exponent zero.
static double _out_of_range_f64(std::string_view digits, bool hex) {
    // `strtod` needs a terminated string and the "0x" that the caller has cut off. The sign was
    // cut off as well, so the result here is never negative.
    std::string copy;
    copy.reserve(digits.size() + 3);
    if (hex) copy += "0x";
    copy += digits;
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // The result counts only if `strtod` consumed the whole copy. Otherwise a minus sign after the
    // exponent letter decides: "1e-400" gives zero and "1e400" gives infinity.
    if (end == copy.c_str() + copy.size()) return value;
    size_t e = digits.find_first_of(hex ? "pP" : "eE");
    bool tiny = e != std::string_view::npos && digits.find('-', e) != std::string_view::npos;
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
}

// Plain decimal literals (what the tokenizer hands out for almost every
// number) convert straight from the text: from_chars accepts exactly the
// decimal syntax once "inf", "nan", hex, bit patterns and underscores are
// ruled out. None when the text needs the general path.
static std::optional<std::pair<double, bool>> _plain_decimal_f64(std::string_view text) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    // A leading "+" falls through to the general path, since `from_chars` does not accept one. So
    // does a lone "-", which is then rejected for having no digits.
    if (i == text.size() || !(_is_digit(text[i]) || text[i] == '.')) return std::nullopt;
    if (text.size() > i + 1 && text[i] == '0' && ((text[i + 1] | 0x20) == 'x' || (text[i + 1] | 0x20) == 'h'))
        return std::nullopt;
    if (text.find('_') != std::string_view::npos) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` does not store a value in this case, so the general path repeats the conversion
    // and rounds it. Trailing characters, by contrast, are a final failure: "1abc" returns false
    // without a second attempt.
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec != std::errc() || end != text.data() + text.size()) return std::make_pair(0.0, false);
    return std::make_pair(value, true);
}

// Tries the fast decimal path, then the fixed words, then the general syntax with a plus sign,
// underscores, "0x" or "0h". False means malformed text only: "1e400" succeeds with infinity.
std::pair<double, bool> _usda_string_to_f64(std::string_view text) {
    if (auto plain = _plain_decimal_f64(text)) return *plain;
    if (text == "inf" || text == "+inf") return {std::numeric_limits<double>::infinity(), true};
    if (text == "-inf") return {-std::numeric_limits<double>::infinity(), true};
    // Both spellings return the same bit pattern, so the sign of "-nan" is dropped.
    if (text == "nan" || text == "-nan") return {std::bit_cast<double>(uint64_t(0x7FF8000000000001ull)), true};

    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    const bool bits = body.size() >= 2 && body[0] == '0' && (body[1] == 'h' || body[1] == 'H');
    if (hex || bits) body.remove_prefix(2);

    // Short literals are converted from a stack copy; long ones (thousands of
    // digits are legal) from a heap copy.
    char small[128];
    std::vector<char> large;
    char* buffer = small;
    if (body.size() > sizeof(small)) {
        large.resize(body.size());
        buffer = large.data();
    }
    size_t length = 0;
    // Removing underscores can only shorten the text, so a capacity equal to the length of the
    // body is enough. The minimum of one keeps the capacity non-zero for an empty body, which is
    // rejected further down.
    if (!_strip_digit_underscores(body, hex || bits, buffer, std::max(body.size(), size_t(1)), &length))
        return {0.0, false};
    std::string_view digits(buffer, length);

    double value = 0.0;
    if (bits) {
        // Up to sixteen hex digits give the raw bits of a double, and shorter ones fill the low
        // bits: "0h3FF0000000000000" is 1.0, while "0h1" is the smallest subnormal. Underscores
        // have already been removed and do not count.
        if (digits.empty() || digits.size() > 16) return {0.0, false};
        uint64_t pattern = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pattern, 16);
        if (ec != std::errc() || end != digits.data() + digits.size()) return {0.0, false};
        value = std::bit_cast<double>(pattern);
    } else {
        // The syntax is checked first because `from_chars` also accepts a minus sign, "inf" and
        // "nan". Without this check "+-1" would pass, its first sign having been cut off above.
        if (!_is_float_literal(digits, hex)) return {0.0, false};
        auto format = hex ? std::chars_format::hex : std::chars_format::general;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
        if (ec == std::errc::result_out_of_range) {
            value = _out_of_range_f64(digits, hex);
        } else if (ec != std::errc() || end != digits.data() + digits.size()) {
            return {0.0, false};
        }
    }
    // The sign is applied last, so it also reaches infinities, zeros and bit patterns: "-1e400"
    // gives negative infinity.
    return {negative ? -value : value, true};
}

// Decimal integer of 64 bits: magnitude and sign. Accepts a leading "+" or
// "-" and underscores between digits; anything else (fraction, exponent,
// overflow of the magnitude) is invalid.
static bool _parse_integer_magnitude(std::string_view text, bool* negative, uint64_t* magnitude) {
    *negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        *negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            if (i == 0 || i + 1 == text.size() || !_is_digit(text[i - 1]) || !_is_digit(text[i + 1])) return false;
            continue;
        }
        if (!_is_digit(c)) return false;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far,
        // a next digit 5 gives exactly the 64-bit maximum and passes; for 6 the limit drops to
        // 1844674407370955160 and the literal is refused.
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    *magnitude = value;
    return true;
}

// Reads the magnitude as 64 unsigned bits and then narrows it to T with a range check, so an
// oversized literal is an error and never wraps. As in the other scalar parsers, the second member
// of the pair tells success.
template <typename T>
std::pair<T, bool> _usda_parse_scalar_number(_Usda_Parser* p) {
    static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint8_t> ||
                  std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);
    Usda_Token t = _usda_next(p);
    if (t.kind != Usda_Token_Kind::Number) {
        _usda_error(p, "Expected integer or numeric literal");
        return {T(0), false};
    }
    bool negative = false;
    uint64_t magnitude = 0;
    if constexpr (std::is_unsigned_v<T>) {
        // Checked on the text, so even "-0" is refused for unsigned types, and with a clearer
        // message than a range error.
        if (!t.text.empty() && t.text[0] == '-') {
            _usda_error(p, "Negative value not allowed for unsigned integer type");
            return {T(0), false};
        }
        if (!_parse_integer_magnitude(t.text, &negative, &magnitude)) {
            _usda_error(p, "Invalid unsigned integer literal");
            return {T(0), false};
        }
        if constexpr (std::is_same_v<T, uint32_t>) {
            if (magnitude > UINT32_MAX) {
                _usda_error(p, "uint32 integer out of range");
                return {T(0), false};
            }
        } else if constexpr (std::is_same_v<T, uint8_t>) {
            if (magnitude > 255) {
                _usda_error(p, "uchar integer out of range (0..255)");
                return {T(0), false};
            }
        }
        return {T(magnitude), true};
    } else {
        bool ok = _parse_integer_magnitude(t.text, &negative, &magnitude);
        // The negative range reaches one further than the positive one: 9223372036854775808 is
        // valid only with a minus sign.
        if (ok && magnitude > uint64_t(INT64_MAX) + (negative ? 1u : 0u)) ok = false;
        if (!ok) {
            _usda_error(p, "Invalid signed integer literal");
            return {T(0), false};
        }
        // Negating while still unsigned avoids signed overflow for the lowest value: 0 minus 2^63
        // wraps to 2^63, which converts to INT64_MIN.
        int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        if constexpr (std::is_same_v<T, int32_t>) {
            if (value < INT32_MIN || value > INT32_MAX) {
                _usda_error(p, "32-bit signed integer out of range");
                return {T(0), false};
            }
        }
        return {T(value), true};
    }
}

// The template body is visible only in this source file, so other files link against these
// instantiations. A further type needs a line here as well as a place in the `static_assert`.
template std::pair<uint64_t, bool> _usda_parse_scalar_number<uint64_t>(_Usda_Parser*);
template std::pair<uint32_t, bool> _usda_parse_scalar_number<uint32_t>(_Usda_Parser*);
template std::pair<uint8_t, bool> _usda_parse_scalar_number<uint8_t>(_Usda_Parser*);
template std::pair<int32_t, bool> _usda_parse_scalar_number<int32_t>(_Usda_Parser*);
template std::pair<int64_t, bool> _usda_parse_scalar_number<int64_t>(_Usda_Parser*);

}  // namespace usd
