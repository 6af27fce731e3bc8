#pragma once
// The project's printf-style formatter.
//
//     std::string s = common::format("%s has %d items (%.2f ms)", name, count, ms);
//
// Type-safe: every argument is captured with its type, so "%d" of a 64-bit
// value, "%s" of a std::string or a string_view, and "%x" of a u8 all do the
// right thing. Length modifiers (l, ll, z, h, hh, j, t) are accepted and
// ignored. Beyond printf:
//   "%v"  the default text form of a value: numbers as %d/%g, bools as
//         true/false, strings as they are, pointers as %p, enums by their name
//         (when an `enum_name(E) -> const char*` is visible through ADL,
//         otherwise the number), and any type with an ADL
//         `format_value(std::string& out, const T& value)` hook.
//   "%q"  a string in double quotes with C escapes (\" \\ \n \t \r \xNN).
// A format with no arguments is returned verbatim: no directive in it is
// interpreted. A directive without a matching argument prints "%!verb(MISSING)";
// surplus arguments are appended as "%!(EXTRA ...)".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace common {

struct Fmt_Arg {
    enum class Kind : uint8_t { Signed, Unsigned, Float, Bool, Char, String, Pointer, Enum, Custom };
    Kind kind = Kind::Signed;
    union {
        long long i;
        unsigned long long u;
        double f;
        bool b;
        const void* p;
    };
    const char* s = nullptr;  // String: text; Enum: enumerator name or nullptr
    size_t n = 0;             // String: byte count
    void (*custom)(std::string& out, const void* value) = nullptr;

    Fmt_Arg() : i(0) {}
};

void vformat_append(std::string& out, std::string_view fmt, const Fmt_Arg* args, size_t count);
void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

namespace detail {

template <class T>
concept Has_Enum_Name = requires(T v) {
    { enum_name(v) } -> std::convertible_to<const char*>;
};

template <class T>
concept Has_Format_Value = requires(std::string& out, const T& v) { format_value(out, v); };

template <class T>
Fmt_Arg make_arg(const T& v) {
    Fmt_Arg a;
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = Fmt_Arg::Kind::Bool;
        a.b = v;
    } else if constexpr (std::is_same_v<U, char>) {
        a.kind = Fmt_Arg::Kind::Char;
        a.i = (unsigned char)v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        a.kind = Fmt_Arg::Kind::Signed;
        a.i = (long long)v;
    } else if constexpr (std::is_integral_v<U>) {
        a.kind = Fmt_Arg::Kind::Unsigned;
        a.u = (unsigned long long)v;
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = Fmt_Arg::Kind::Float;
        a.f = (double)v;
    } else if constexpr (std::is_enum_v<U>) {
        a.kind = Fmt_Arg::Kind::Enum;
        a.i = (long long)v;
        if constexpr (Has_Enum_Name<U>) a.s = enum_name(v);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        a.kind = Fmt_Arg::Kind::String;
        a.s = v.data();
        a.n = v.size();
    } else if constexpr (std::is_convertible_v<U, const char*>) {
        const char* c = v;
        a.kind = Fmt_Arg::Kind::String;
        a.s = c ? c : "(null)";
        a.n = std::char_traits<char>::length(a.s);
    } else if constexpr (Has_Format_Value<U>) {
        a.kind = Fmt_Arg::Kind::Custom;
        a.p = &v;
        a.custom = [](std::string& out, const void* value) { format_value(out, *static_cast<const U*>(value)); };
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
        a.kind = Fmt_Arg::Kind::Pointer;
        a.p = (const void*)v;
    } else {
        static_assert(sizeof(U) == 0, "common::format: unsupported argument type (add a format_value hook)");
    }
    return a;
}

}  // namespace detail

template <class... Args>
void format_append(std::string& out, std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        out.append(fmt);
    } else {
        const Fmt_Arg list[] = {detail::make_arg(args)...};
        vformat_append(out, fmt, list, sizeof...(Args));
    }
}

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    format_append(out, fmt, args...);
    return out;
}

}  // namespace common
