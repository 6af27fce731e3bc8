/*
 * Pins the text common::format produces for printf directives, for the added %v and %q forms, and
 * for format strings that do not fit their arguments. An argument's own type decides how it is
 * read, so %016x takes a 64-bit value without a length modifier and %s takes a std::string. Types
 * in demo join in through functions beside them: enum_name supplies an enumerator's text, and
 * format_value appends a struct's text to the output. Mismatches show up as markers inside the
 * result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/format.h"

namespace demo {
enum class Colour : uint8_t { Red, Green };
const char* enum_name(Colour c) { return c == Colour::Red ? "Red" : "Green"; }
// Has no enum_name, so both %v and %d print its number, 7.
enum class Plain { A = 7 };
struct Point {
    int x, y;
};
void format_value(std::string& out, const Point& p) { common::format_append(out, "(%d, %d)", p.x, p.y); }
}  // namespace demo

// A floating argument under %d is cut toward zero, 2.9 to 2 and -2.9 to -2. NaN, infinity and
// 1e300 have no integer form and are printed as floating text instead.
TEST(Format, PrintfDirectives) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {common::format("%d items", 42), "42 items"},
        {common::format("%05d|%-4d|%+d", 42, 7, 3), "00042|7   |+3"},
        {common::format("%x %X %08x", 255u, 255, 0xbeefu), "ff FF 0000beef"},
        {common::format("%016x", (uint64_t)0x1234), "0000000000001234"},
        {common::format("%lld %zu %lu", (long long)-5, (size_t)9, 10ul), "-5 9 10"},
        {common::format("%.2f ms", 3.14159), "3.14 ms"},
        {common::format("%s=%s", "key", std::string("value")), "key=value"},
        {common::format("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
        {common::format("%c%c", 'o', 'k'), "ok"},
        {common::format("100%% done"), "100%% done"},  // no arguments: verbatim
        {common::format("%d%%", 50), "50%"},
        {common::format("%02d:%02d:%02d", 4, 5, 6), "04:05:06"},
        {common::format("%u", (uint8_t)200), "200"},
        {common::format("%d", (int8_t)-3), "-3"},
        {common::format("%d|%d", 2.9, -2.9), "2|-2"},
        {common::format("%d|%d|%d", NAN, -INFINITY, 1e300), "nan|-inf|1e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // A width argument of the most negative value is clamped like any other.
    EXPECT_EQ(common::format("[%*d]", (long long)INT64_MIN, 1).size(), 4096u + 2);
}

TEST(Format, ValueAndQuotedForms) {
    EXPECT_EQ(common::format("%v %v %v", 12, 2.5, true), "12 2.5 true");
    EXPECT_EQ(common::format("%v", demo::Colour::Green), "Green");
    EXPECT_EQ(common::format("%v %d", demo::Plain::A, demo::Plain::A), "7 7");
    EXPECT_EQ(common::format("%v", demo::Point{1, -2}), "(1, -2)");
    // Newline and tab get their letter escapes, while the control byte 1 becomes \x01.
    EXPECT_EQ(common::format("%q", "a \"b\"\\\n\t\x01"), "\"a \\\"b\\\"\\\\\\n\\t\\x01\"");
    EXPECT_EQ(common::format("%q", std::string_view("path")), "\"path\"");
    EXPECT_EQ(common::format("%v", std::string_view("sv")), "sv");
    const char* null_text = nullptr;
    EXPECT_EQ(common::format("%s", null_text), "(null)");
    int x = 0;
    // The address differs between runs, so only the prefix is compared.
    EXPECT_EQ(common::format("%p", &x).substr(0, 2), "0x");
}

TEST(Format, MismatchesAreVisibleNotFatal) {
    EXPECT_EQ(common::format("%d and %d", 1), "1 and %!d(MISSING)");
    EXPECT_EQ(common::format("%d", 1, 2), "1%!(EXTRA 2)");
    EXPECT_EQ(common::format("%d", "text"), "%!d(string)");
    // The lone % at the end is printed as it is and consumes nothing, which leaves the 1 to be
    // reported as extra.
    EXPECT_EQ(common::format("tail %", 1), "tail %%!(EXTRA 1)");
}

// The 4096 clamp seen above bounds a width, not the text of an argument: 5000 characters come
// through whole.
TEST(Format, LongOutputIsNotCut) {
    std::string big(5000, 'z');
    EXPECT_EQ(common::format("[%s]", big), "[" + big + "]");
    EXPECT_EQ(common::format("%300d", 1).size(), 300u);
}
