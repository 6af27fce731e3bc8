/*
 * Turns a format text and an array of typed arguments into output that is appended to the caller's
 * string. vformat_append scans the format, copies plain text and gathers each directive into a
 * Spec, then hands the Spec and the next argument to _append_arg. That function picks a writer by
 * the argument's kind first and the verb second, so a mismatch yields a visible marker instead of
 * a misread value. Numbers go through snprintf with a directive rebuilt from the Spec, while
 * strings, names and pointers are padded here. Arguments are consumed strictly left to right,
 * including those that supply a width or precision.
 */
#include "common/format.h"

#include <cstdio>
#include <cstring>

namespace common {

namespace {

// One parsed directive. A width or precision of -1 means it was not given, which differs from 0:
// "%.0f" rounds to a whole number, while "%f" prints six decimals. The flags are kept as written
// for snprintf, and `left` repeats '-' for _pad_append.
struct Spec {
    char flags[8] = {};
    int nflags = 0;
    int width = -1;
    int precision = -1;
    bool left = false;
    bool zero = false;
    char verb = 0;
};

// Pads with spaces only and counts bytes, not characters. Text at least as wide as the field is
// never cut: "ab" in width 5 gets three spaces, "abcdef" gets none.
void _pad_append(std::string& out, std::string_view text, const Spec& spec) {
    size_t len = text.size();
    size_t width = spec.width > 0 ? (size_t)spec.width : 0;
    if (len >= width) {
        out.append(text);
        return;
    }
    if (spec.left) {
        out.append(text);
        out.append(width - len, ' ');
    } else {
        out.append(width - len, ' ');
        out.append(text);
    }
}

// Builds a printf directive from the parsed flags, width and precision.
void _c_spec(char* buf, const Spec& spec, const char* length, char verb) {
    // The callers' 48-byte buffer suffices because vformat_append keeps at most 7 flags and caps
    // width and precision at 4096: 1 + 7 + 4 + 5 + 2 + 1 and the terminator make 21 bytes at most.
    char* p = buf;
    *p++ = '%';
    for (int i = 0; i < spec.nflags; ++i) *p++ = spec.flags[i];
    if (spec.width >= 0) p += std::snprintf(p, 16, "%d", spec.width);
    if (spec.precision >= 0) p += std::snprintf(p, 16, ".%d", spec.precision);
    while (*length) *p++ = *length++;
    *p++ = verb;
    *p = 0;
}

// T must match `length` and `verb` exactly, since snprintf reads the value through a variadic
// call: "ll" needs a 64-bit integer, 'c' an int, and the float verbs a double.
template <class T>
void _c_append(std::string& out, const Spec& spec, const char* length, char verb, T value) {
    char directive[48];
    _c_spec(directive, spec, length, verb);
    char small[128];
    int n = std::snprintf(small, sizeof small, directive, value);
    if (n < 0) return;
    // snprintf returns the length without the terminator, so 127 still fits in `small` and 128
    // does not.
    if ((size_t)n < sizeof small) {
        out.append(small, (size_t)n);
        return;
    }
    size_t at = out.size();
    // The second pass writes straight into the string, with one extra byte for the terminator that
    // is then trimmed: "%200d" grows it by 201 and leaves 200.
    out.resize(at + (size_t)n + 1);
    std::snprintf(out.data() + at, (size_t)n + 1, directive, value);
    out.resize(at + (size_t)n);
}

// "ll" fits every value because make_arg widens integers to 64 bits; "%-5d" of 42 becomes
// "%-5lld".
void _append_signed(std::string& out, const Spec& spec, long long v) { _c_append(out, spec, "ll", 'd', v); }

void _append_unsigned(std::string& out, const Spec& spec, char verb, unsigned long long v) {
    if (verb != 'x' && verb != 'X' && verb != 'o') verb = 'u';
    _c_append(out, spec, "ll", verb, v);
}

void _append_float(std::string& out, const Spec& spec, char verb, double v) {
    // This is how "%v", "%s" and "%q" of a float get their text: 'g' gives six significant digits,
    // so 1234567.0 prints as 1.23457e+06.
    if (!std::strchr("fFeEgGaA", verb)) verb = 'g';
    _c_append(out, spec, "", verb, v);
}

// Formats the address by hand, so null prints as 0x0. Only the width and '-' apply.
void _append_pointer(std::string& out, const Spec& spec, const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)(uintptr_t)p);
    _pad_append(out, buf, spec);
}

void _append_string(std::string& out, const Spec& spec, std::string_view s) {
    // Precision is a limit in bytes: "%.3s" of "abcdef" gives "abc". The cut comes before padding,
    // so the width applies to what is left.
    if (spec.precision >= 0 && (size_t)spec.precision < s.size()) s = s.substr(0, (size_t)spec.precision);
    _pad_append(out, s, spec);
}

void _append_bad(std::string& out, char verb, const char* type) {
    out.append("%!");
    out.push_back(verb);
    out.append("(");
    out.append(type);
    out.append(")");
}

// An inner case that handles its verb returns; a verb that no case takes breaks out of both
// switches and reaches _append_bad, so "%d" of a string prints "%!d(string)".
void _append_arg(std::string& out, const Spec& spec, const Fmt_Arg& a) {
    const char verb = spec.verb;
    switch (a.kind) {
        case Fmt_Arg::Kind::Signed:
            switch (verb) {
                case 'd': case 'i': case 'v': case 's': case 'u': _append_signed(out, spec, a.i); return;
                case 'x': case 'X': case 'o': _append_unsigned(out, spec, verb, (unsigned long long)a.i); return;
                case 'c': _c_append(out, spec, "", 'c', (int)a.i); return;
                case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': _append_float(out, spec, verb, (double)a.i); return;
                // The number is written with a fresh Spec, so width, precision and flags have no
                // effect under 'q'.
                case 'q': { std::string t; _append_signed(t, Spec{}, a.i); append_quoted(out, t); return; }
                case 'p': _append_pointer(out, spec, (const void*)(uintptr_t)a.i); return;
            }
            break;
        case Fmt_Arg::Kind::Unsigned:
            switch (verb) {
                case 'd': case 'i': case 'u': case 'v': case 's': _append_unsigned(out, spec, 'u', a.u); return;
                case 'x': case 'X': case 'o': _append_unsigned(out, spec, verb, a.u); return;
                case 'c': _c_append(out, spec, "", 'c', (int)a.u); return;
                case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': _append_float(out, spec, verb, (double)a.u); return;
                case 'q': { std::string t; _append_unsigned(t, Spec{}, 'u', a.u); append_quoted(out, t); return; }
                case 'p': _append_pointer(out, spec, (const void*)(uintptr_t)a.u); return;
            }
            break;
        case Fmt_Arg::Kind::Float:
            switch (verb) {
                // The bounds are 2^63 either way, because converting a double outside the range of
                // long long is undefined. NaN fails both comparisons and takes the float branch;
                // -3.9 prints as -3.
                case 'd': case 'i': case 'u':
                    // Truncated toward zero; a value no integer can hold (NaN,
                    // infinities, beyond 64 bits) keeps its float text.
                    if (a.f > -9.2233720368547758e18 && a.f < 9.2233720368547758e18)
                        _append_signed(out, spec, (long long)a.f);
                    else
                        _append_float(out, spec, 'g', a.f);
                    return;
                case 'q': { std::string t; _append_float(t, Spec{}, 'g', a.f); append_quoted(out, t); return; }
                default:
                    if (std::strchr("fFeEgGaAvs", verb)) { _append_float(out, spec, verb, a.f); return; }
            }
            break;
        case Fmt_Arg::Kind::Bool:
            switch (verb) {
                case 'v': case 's': case 't': _append_string(out, spec, a.b ? "true" : "false"); return;
                case 'd': case 'i': case 'u': _append_signed(out, spec, a.b ? 1 : 0); return;
                case 'q': append_quoted(out, a.b ? "true" : "false"); return;
            }
            break;
        case Fmt_Arg::Kind::Char:
            switch (verb) {
                case 'c': case 's': case 'v': { char c = (char)a.i; _append_string(out, spec, std::string_view(&c, 1)); return; }
                // make_arg stored the char as an unsigned byte, so the byte 0xE9 prints as 233,
                // not as a negative number.
                case 'd': case 'i': case 'u': case 'x': case 'X': _append_unsigned(out, spec, verb == 'd' || verb == 'i' ? 'u' : verb, (unsigned long long)a.i); return;
                case 'q': { char c = (char)a.i; append_quoted(out, std::string_view(&c, 1)); return; }
            }
            break;
        case Fmt_Arg::Kind::String:
            switch (verb) {
                case 's': case 'v': _append_string(out, spec, std::string_view(a.s, a.n)); return;
                case 'q': append_quoted(out, std::string_view(a.s, a.n)); return;
                case 'p': _append_pointer(out, spec, a.s); return;
            }
            break;
        case Fmt_Arg::Kind::Pointer:
            switch (verb) {
                case 'p': case 'v': case 's': _append_pointer(out, spec, a.p); return;
                case 'x': case 'X': _append_unsigned(out, spec, verb, (unsigned long long)(uintptr_t)a.p); return;
            }
            break;
        case Fmt_Arg::Kind::Enum:
            switch (verb) {
                case 'v': case 's':
                    // `s` is null when make_arg found no enum_name for the type, and the number
                    // stands in for the name. Under 'q' there is no such fallback, and the result
                    // is "%!q(enum)".
                    if (a.s) _append_string(out, spec, a.s);
                    else _append_signed(out, spec, a.i);
                    return;
                case 'q': if (a.s) { append_quoted(out, a.s); return; } break;
                case 'd': case 'i': case 'u': _append_signed(out, spec, a.i); return;
                case 'x': case 'X': _append_unsigned(out, spec, verb, (unsigned long long)a.i); return;
            }
            break;
        case Fmt_Arg::Kind::Custom: {
            // The hook's text is collected first so that precision and width can apply to it as a
            // whole. Every verb but 'q' prints that same text.
            std::string text;
            a.custom(text, a.p);
            if (verb == 'q') append_quoted(out, text);
            else _append_string(out, spec, text);
            return;
        }
    }
    // Indexed by Fmt_Arg::Kind, so the order must match that enum; a new kind needs its name at
    // the same position.
    static const char* const kind_names[] = {"int", "uint", "float", "bool", "char", "string", "pointer", "enum", "value"};
    _append_bad(out, verb, kind_names[(int)a.kind]);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Bytes are read as unsigned so that those from 0x80 up pass through unchanged and UTF-8 text
    // stays readable. Control bytes become two hex digits: 0x1B gives \x1b.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\x");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back((char)c);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// `i` walks the format and `next` the arguments. "%d of %s" with only 3 gives "3 of %!s(MISSING)":
// a missing argument does not stop the scan.
void vformat_append(std::string& out, std::string_view fmt, const Fmt_Arg* args, size_t count) {
    size_t next = 0;
    size_t i = 0;
    const size_t n = fmt.size();
    while (i < n) {
        size_t pct = fmt.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, pct - i));
        i = pct + 1;
        if (i >= n) {
            out.push_back('%');
            break;
        }
        if (fmt[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec spec;
        while (i < n && std::strchr("-+ #0", fmt[i])) {
            if (fmt[i] == '-') spec.left = true;
            if (fmt[i] == '0') spec.zero = true;
            // Further flags are read but dropped, which keeps the array zero-terminated and the
            // rebuilt directive within its buffer.
            if (spec.nflags < 7) spec.flags[spec.nflags++] = fmt[i];
            ++i;
        }
        if (i < n && fmt[i] == '*') {  // width from an argument
            ++i;
            if (next < count) {
                const Fmt_Arg& w = args[next++];
                long long v = w.kind == Fmt_Arg::Kind::Unsigned ? (long long)w.u : w.i;
                // As in printf, a negative width means left-aligned: -6 acts as "-6" in the
                // format. Very low values are clamped before negation, since negating the smallest
                // long long would overflow.
                if (v < 0) { spec.left = true; v = v < -4096 ? 4096 : -v; if (spec.nflags < 7) spec.flags[spec.nflags++] = '-'; }
                spec.width = (int)(v > 4096 ? 4096 : v);
            }
        } else {
            while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                // Clamping after each digit keeps the next multiplication far from int overflow,
                // however many digits follow.
                spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
                if (spec.width > 4096) spec.width = 4096;
                ++i;
            }
        }
        if (i < n && fmt[i] == '.') {
            ++i;
            // A '.' with no digits after it means precision 0, as in printf.
            spec.precision = 0;
            if (i < n && fmt[i] == '*') {
                ++i;
                if (next < count) {
                    const Fmt_Arg& w = args[next++];
                    long long v = w.kind == Fmt_Arg::Kind::Unsigned ? (long long)w.u : w.i;
                    // A negative precision argument counts as none given.
                    spec.precision = v < 0 ? -1 : (int)(v > 4096 ? 4096 : v);
                }
            } else {
                while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
                    spec.precision = spec.precision * 10 + (fmt[i] - '0');
                    if (spec.precision > 4096) spec.precision = 4096;
                    ++i;
                }
            }
        }
        while (i < n && std::strchr("hljztLq", fmt[i]) && !(fmt[i] == 'q' && (i + 1 >= n || !std::strchr("diuxX", fmt[i + 1])))) ++i;
        // The format ended inside a directive. No value is consumed for it, so "%5" with 7 gives
        // "%!(NOVERB)%!(EXTRA 7)".
        if (i >= n) {
            out.append("%!(NOVERB)");
            break;
        }
        spec.verb = fmt[i++];
        if (next >= count) {
            out.append("%!");
            out.push_back(spec.verb);
            out.append("(MISSING)");
            continue;
        }
        _append_arg(out, spec, args[next++]);
    }
    // Surplus arguments are shown in their "%v" form, each with a fresh Spec: "%d" with 1 and 2
    // gives "1%!(EXTRA 2)".
    if (next < count) {
        out.append("%!(EXTRA");
        for (; next < count; ++next) {
            out.push_back(' ');
            Spec spec;
            spec.verb = 'v';
            _append_arg(out, spec, args[next]);
        }
        out.push_back(')');
    }
}

}  // namespace common
