// Text-layer tokenizer: token kinds, texts and lines over the tricky spots of
// the grammar (array and list-op type names, namespaces, numbers, strings,
// asset and path references, comments and line breaks), the scanner's error
// messages, the look-ahead helpers, and the scalar literal readers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "usda_test_fixture.h"

namespace {

using usd::Usda_Token_Kind;

// Short names for the token kinds that carry varying text. All punctuation shares "P", a marker
// that stream() checks for and does not print, so a comma appears as `,@1`.
std::string kind_tag(Usda_Token_Kind k) {
    switch (k) {
        case Usda_Token_Kind::End_Of_Input: return "End";
        case Usda_Token_Kind::Error: return "Err";
        case Usda_Token_Kind::Identifier: return "Id";
        case Usda_Token_Kind::String: return "Str";
        case Usda_Token_Kind::Asset_Ref: return "Asset";
        case Usda_Token_Kind::Path_Ref: return "Path";
        case Usda_Token_Kind::Number: return "Num";
        default: return "P";  // punctuation shows its text
    }
}

// Visible form of token text: bytes outside printable ASCII as \xHH.
std::string visible(std::string_view s) {
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up stay positive; a signed char would be
    // widened to a negative int and print as eight hex digits.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            // Four characters and the terminating zero are needed, for example `\x0A` for a line
            // feed. A backslash in the input is printable and passes through unchanged.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Turns a whole text into one line of tokens, so a table row can state kinds, texts and line
// numbers together. The parser and error() come from the base fixture, and each stream() call
// parses a new text.
struct Tokenizer_Test : usd_test::Usda_Fixture {
    // "Kind:text@line" per token up to the end; an error adds "! message@line".
    std::string stream(std::string_view text) {
        usd::_Usda_Parser* p = parse(text);
        std::string out;
        // Bounds the loop, so a scanner that stopped advancing would give a wrong string instead
        // of hanging the test. The table rows are far shorter than 100 tokens.
        for (int guard = 0; guard < 100; ++guard) {
            usd::Usda_Token t = usd::_usda_next(p);
            if (!out.empty()) out += ' ';
            std::string tag = kind_tag(t.kind);
            // Punctuation prints as its bare text. Other kinds print the tag and, unless the text
            // is empty, a colon and the text, so `""` appears as `Str@1` and `<>` as `Path@1`.
            out += tag == "P" ? std::string(t.text) : tag + (t.text.empty() ? "" : ":" + visible(t.text));
            out += "@" + std::to_string(t.line);
            if (t.kind == Usda_Token_Kind::End_Of_Input) break;
            // Stops at the first error, so a row shows the tokens scanned before it and then the
            // message.
            if (t.kind == Usda_Token_Kind::Error) {
                out += " ! " + error();
                break;
            }
        }
        return out;
    }
};

TEST_F(Tokenizer_Test, TokenStreams) {
    struct Case {
        const char* text;
        const char* tokens;
    };
    const Case cases[] = {
        // Array type names: written together, merged across blanks when the
        // registry knows them, left apart otherwise.
        {"float3[] x", "Id:float3[]@1 Id:x@1 End@1"},
        {"float3 [ ] x", "Id:float3[]@1 Id:x@1 End@1"},
        {"float3\t[\t]", "Id:float3[]@1 End@1"},
        {"float3 [1]", "Id:float3@1 [@1 Num:1@1 ]@1 End@1"},
        {"frobnicate [ ]", "Id:frobnicate@1 [@1 ]@1 End@1"},
        {"frobnicate[]", "Id:frobnicate[]@1 End@1"},
        // List-op type names.
        {"listop<token> x", "Id:listop<token>@1 Id:x@1 End@1"},
        {"listop<>", "Id:listop@1 Path@1 End@1"},
        {"list<a>", "Id:list@1 Path:a@1 End@1"},
        {"lisTop<a>", "Id:lisTop@1 Path:a@1 End@1"},
        // Namespaces.
        {"primvars:st", "Id:primvars:st@1 End@1"},
        {"inputs:diffuse:color x", "Id:inputs:diffuse:color@1 Id:x@1 End@1"},
        {"a: b", "Id:a@1 :@1 Id:b@1 End@1"},
        {"a:1", "Id:a@1 :@1 Num:1@1 End@1"},
        // Points and numbers.
        {"a.b", "Id:a@1 .@1 Id:b@1 End@1"},
        {".5 5. -.5 -0.25e-3 1E+7", "Num:.5@1 Num:5.@1 Num:-.5@1 Num:-0.25e-3@1 Num:1E+7@1 End@1"},
        {"5.x", "Num:5.@1 Id:x@1 End@1"},
        {"12abc", "Num:12@1 Id:abc@1 End@1"},
        {"-inf inf nan Inf", "Num:-inf@1 Num:inf@1 Num:nan@1 Id:Inf@1 End@1"},
        {"-inf)", "Num:-inf@1 )@1 End@1"},
        {"-infx", "Err@1 ! Unexpected '-' in .usda input@1"},
        {"-inf_", "Err@1 ! Unexpected '-' in .usda input@1"},
        {"-inf1", "Err@1 ! Unexpected '-' in .usda input@1"},
        {"-inf:a", "Err@1 ! Unexpected '-' in .usda input@1"},
        {"-x", "Err@1 ! Unexpected '-' in .usda input@1"},
        {"-.", "Err@1 ! Malformed number literal@1"},
        {"\n1e x", "Err@2 ! Malformed exponent in number literal@2"},
        {"1e+", "Err@1 ! Malformed exponent in number literal@1"},
        // Strings.
        {R"("a\"b" 'c\'d')", R"(Str:a"b@1 Str:c'd@1 End@1)"},
        {R"("a\'b" 'c\"d')", R"(Str:a\'b@1 Str:c\"d@1 End@1)"},
        {R"("""a\"b""")", R"(Str:a\"b@1 End@1)"},
        {R"("" x)", "Str@1 Id:x@1 End@1"},
        {R"("""" """)", "Str:\" @1 End@1"},
        {"\"\"\"l1\r\nl2\r\nl3\"\"\" x", "Str:l1\\x0D\\x0Al2\\x0D\\x0Al3@1 Id:x@3 End@3"},
        {"\"\"\"l1\r\nl2\\t\r\nl3\"\"\" x", "Str:l1\\x0Al2\\x09\\x0Al3@1 Id:x@3 End@3"},
        {"'''a\rb'''", "Str:a\\x0Db@1 End@2"},
        {R"("\x41\x4\101\777\q\\")", R"(Str:A\x4A\xFF\q\@1 End@1)"},
        {R"("\a\b\f\n\r\t\v")", "Str:\\x07\\x08\\x0C\\x0A\\x0D\\x09\\x0B@1 End@1"},
        {"\"a\\\nb\" x", "Str:a\\\\x0Ab@1 Id:x@2 End@2"},  // escaped line break kept, still counted
        // Asset references.
        {"@a b.usd@ @@", "Asset:a b.usd@1 Asset@1 End@1"},
        {R"(@@@a\@@@b@@@)", "Asset:a@@@b@1 End@1"},
        {"@@@x@y@@@", "Asset:x@y@1 End@1"},
        {"@c:\\dir\\f.usd@", "Asset:c:\\dir\\f.usd@1 End@1"},
        // Path references.
        {"<> </a/b.c> <../x{v=a}>", "Path@1 Path:/a/b.c@1 Path:../x{v=a}@1 End@1"},
        // Punctuation.
        {"&()=,:;[]{}", "&@1 (@1 )@1 =@1 ,@1 :@1 ;@1 [@1 ]@1 {@1 }@1 End@1"},
        // Comments and line breaks (LF, CR, CR LF each count once).
        {"a # c\nb // d\r\nc /* x\n y */ d", "Id:a@1 Id:b@2 Id:c@3 Id:d@4 End@4"},
        {"a\r\n\r\nb\rc\nd", "Id:a@1 Id:b@3 Id:c@4 Id:d@5 End@5"},
        {"a # comment at the end", "Id:a@1 End@1"},
        {"\v\f a", "Id:a@1 End@1"},
        // Identifiers beyond ASCII: letters start them, numbers continue them.
        {"\xC3\xA9t\xC3\xA9 ab\xC2\xBD", "Id:\\xC3\\xA9t\\xC3\\xA9@1 Id:ab\\xC2\\xBD@1 End@1"},
        {"\xC2\xBD", "Err@1 ! Unrecognized character in .usda input@1"},
        {"a\xFF", "Id:a@1 Err@1 ! Unrecognized character in .usda input@1"},
    };
    // Nonfatal, so all rows run, and the input is printed through visible() to keep control bytes
    // readable in the failure message.
    for (const Case& c : cases) EXPECT_EQ(stream(c.text), c.tokens) << visible(c.text);
}

// Covers the messages for input the scanner cannot turn into a token. Tokens before the error are
// not compared here, just message and line.
TEST_F(Tokenizer_Test, ScannerErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"a\n/* open\n", "Unterminated /* ... */ block comment@3"},
        {"a / b", "Unrecognized character in .usda input@1"},
        {"\n$", "Unrecognized character in .usda input@2"},
        {"\"abc", "Unterminated string literal@1"},
        {"\"\"\"a\nb\n", "Unterminated string literal@3"},
        {"\"a\nb\"", "Unescaped newline inside single-line string literal@1"},
        {"'a\rb'", "Unescaped newline inside single-line string literal@1"},
        {"@a\tb@", "Invalid control character or newline in AssetRef@1"},
        {"@a\x7F@", "Invalid control character or newline in AssetRef@1"},
        {"@@@a\nb@@@", "Invalid control character or newline in AssetRef@1"},
        {"@abc", "Unterminated '@' asset reference@1"},
        {"@@@abc@@", "Unterminated '@' asset reference@1"},
        {"<a<b>", "Malformed '<...>' path reference@1"},
        {"<a\nb>", "Malformed '<...>' path reference@1"},
        {"<a", "Unterminated '<...>' path reference@1"},
    };
    for (const Case& c : cases) {
        // Has to run before error() is read, since the scan is what records the message. The token
        // string itself serves only as a hint when a row fails.
        std::string s = stream(c.text);
        EXPECT_EQ(error(), c.error) << visible(c.text) << " -> " << s;
    }
}

// Later failures are often mere consequences of the first one, so the parser must keep the first
// message and line through further scans and a failed expect.
TEST_F(Tokenizer_Test, FirstErrorWins) {
    usd::_Usda_Parser* p = parse("\n$ @x");
    EXPECT_EQ(usd::_usda_next(p).kind, Usda_Token_Kind::Error);
    EXPECT_EQ(usd::_usda_next(p).kind, Usda_Token_Kind::Error);  // "@x" unterminated, not recorded
    // Fails as well, yet must not replace the recorded message with its own about an unexpected
    // token.
    EXPECT_FALSE(usd::_usda_expect(p, Usda_Token_Kind::Comma));
    EXPECT_EQ(error(), "Unrecognized character in .usda input@2");
}

TEST_F(Tokenizer_Test, LookAheadAndSeparators) {
    // Mixes blanks, commas and semicolons between tokens, and ends the array with a separator
    // before the bracket.
    usd::_Usda_Parser* p = parse("a ;, ;b [ 1, ;2 ,]");
    EXPECT_EQ(usd::_usda_peek(p).text, "a");
    EXPECT_EQ(usd::_usda_peek(p).text, "a");  // peeking twice consumes nothing
    EXPECT_TRUE(usd::_usda_expect(p, Usda_Token_Kind::Identifier));
    // Skips `;`, `,` and `;`. To know where the separators end it has to look at `b`, which stays
    // behind as the peeked token; hence has_peeked is true and the following _usda_next returns
    // `b`.
    usd::_usda_consume_optional_separators(p);
    EXPECT_TRUE(p->has_peeked);
    EXPECT_EQ(usd::_usda_next(p).text, "b");
    EXPECT_TRUE(usd::_usda_expect(p, Usda_Token_Kind::Left_Bracket));
    std::vector<std::string> items;
    while (!usd::_usda_at_array_end(p)) items.emplace_back(usd::_usda_next(p).text);
    // Separators between items are skipped and the trailing comma makes no third item. The copies
    // in `items` are strings of their own.
    EXPECT_EQ(items, (std::vector<std::string>{"1", "2"}));
    // _usda_at_array_end has consumed the closing bracket when it returns true, so a caller must
    // not expect the bracket again.
    EXPECT_EQ(usd::_usda_next(p).kind, Usda_Token_Kind::End_Of_Input);
    EXPECT_FALSE(p->has_error);

    // Without a closing bracket the helper must also return true at the end of input, or loops
    // built on it would not end. It records the error, so a caller has to check the parser's state
    // after the loop.
    p = parse("[1, 2");
    EXPECT_TRUE(usd::_usda_expect(p, Usda_Token_Kind::Left_Bracket));
    int n = 0;
    while (!usd::_usda_at_array_end(p)) usd::_usda_next(p), ++n;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(error(), "Unterminated '[' array literal@1");

    // A kind mismatch without an earlier error records the general message and returns false.
    p = parse("x");
    EXPECT_FALSE(usd::_usda_expect(p, Usda_Token_Kind::Number));
    EXPECT_EQ(error(), "Unexpected token in .usda syntax@1");
}

// Decimal and hexadecimal floats round-trip exactly, including the extremes.
TEST(Usda_String_To_F64, RoundTrips) {
    // Includes both zeros, the largest finite, the smallest normal and the smallest subnormal
    // double, a larger subnormal, and 1/3, which has no finite binary form.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             0.1,
                             -2.5e-8,
                             1.0 / 3.0,
                             6.02214076e23,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             4.9406564584124654e-324 * 12345,
                             123456789012345678.0};
    for (double v : values) {
        char text[64];
        // 17 significant digits are enough to identify any double, and %a writes its bits exactly
        // in hexadecimal, so both forms must come back unchanged.
        for (const char* format : {"%.17g", "%a"}) {
            std::snprintf(text, sizeof text, format, v);
            auto [got, ok] = usd::_usda_string_to_f64(text);
            ASSERT_TRUE(ok) << text;
            // Compares bits, because 0.0 == -0.0 would hide a lost sign.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(v)) << text;
        }
    }
}

// Fixes which literal forms are accepted and how they round. Underscores may stand between digits
// but not at an end, doubled or next to the point; `0h` gives the bits of the double in up to 16
// hex digits.
TEST(Usda_String_To_F64, Conversions) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // 9007199254740993 lies halfway between 2^53 and 2^53 + 2 and goes to 2^53. In hexadecimal the
    // 14th digit after the point is half a unit when it is 8, so 0x1.00000000000008p0 falls back
    // to 1, while 0x1.00000000000018p0 is halfway between 1 + 2^-52 and 1 + 2^-51 and goes up to
    // the latter, the even one. 2.5e-324 is just over half the smallest subnormal, so it rounds up
    // to it instead of to zero. Overflow to infinity still counts as success.
    const Case cases[] = {
        {"inf", true, inf},
        {"+inf", true, inf},
        {"-inf", true, -inf},
        {"1_000.25", true, 1000.25},
        {"+7", true, 7.0},
        {"5.", true, 5.0},
        {".5", true, 0.5},
        {"-0x1.8p1", true, -3.0},
        {"0X10", true, 16.0},
        {"0x1_0p-4", true, 1.0},
        {"0h3ff0000000000000", true, 1.0},
        {"0hC000000000000000", true, -2.0},
        {"-0h3ff0000000000000", true, -1.0},
        // Ties go to the even neighbour: 2^53 + 1 and 1 + 2^-53.
        {"9007199254740993", true, 9007199254740992.0},
        {"1.00000000000000011102230246251565404236316680908203125", true, 1.0},
        {"0x1.00000000000008p0", true, 1.0},
        {"0x1.00000000000018p0", true, 1.0 + 0x1p-51},
        // Beyond the range: infinity and zero; subnormals stay exact.
        {"1e400", true, inf},
        {"-1e400", true, -inf},
        {"1e-400", true, 0.0},
        {"4.9406564584124654e-324", true, 0x1p-1074},
        {"2.5e-324", true, 0x1p-1074},
        // Invalid texts.
        {"", false, 0},
        {"-", false, 0},
        {"1__0", false, 0},
        {"_1", false, 0},
        {"1_", false, 0},
        {"1._5", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"1.5x", false, 0},
        {" 1", false, 0},
        {"infinity", false, 0},
        {"+nan", false, 0},
        {"--1", false, 0},
        {"0x", false, 0},
        {"0xg", false, 0},
        {"0h", false, 0},
        {"0h12345678901234567", false, 0},
        {"0h1p3", false, 0},
    };
    for (const Case& c : cases) {
        auto [v, ok] = usd::_usda_string_to_f64(c.text);
        EXPECT_EQ(ok, c.ok) << c.text;
        // The value of a rejected text is left open; for accepted ones the bits are compared.
        if (c.ok) EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.value)) << c.text;
    }
    // A NaN never equals itself, so the bits are compared. Both spellings give one fixed pattern,
    // which means the minus sign is accepted but leaves no trace in the result.
    for (const char* nan_text : {"nan", "-nan"}) {
        auto [v, ok] = usd::_usda_string_to_f64(nan_text);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::bit_cast<uint64_t>(v), 0x7FF8000000000001ull) << nan_text;
    }
}

// Shares one helper among all integer widths: result and failure both become strings, so a single
// table can hold signed, unsigned and failing cases.
struct Scalar_Test : usd_test::Usda_Fixture {
    // Reads one integer of type T from `text`: its decimal value or "! error".
    template <typename T>
    std::string integer(const char* text) {
        auto [v, ok] = usd::_usda_parse_scalar_number<T>(parse(text));
        if (!ok) return "! " + error();
        // A successful read must not leave an error recorded in the parser.
        EXPECT_FALSE(parser->has_error);
        // Widening to 64 bits of the same signedness keeps the value of any smaller type and
        // prints a uint8_t as a number.
        if constexpr (std::is_signed_v<T>) return std::to_string(int64_t(v));
        return std::to_string(uint64_t(v));
    }
};

TEST_F(Scalar_Test, IntegerRanges) {
    struct Case {
        char type;  // 'L' u64, 'U' u32, 'C' u8, 'i' i32, 'l' i64
        const char* text;
        const char* result;
    };
    // Rows sit on both sides of each limit. For 32-bit and smaller types a number just past the
    // limit still fits 64 bits and gets an out of range message; past 64 bits, as with
    // 18446744073709551616, the literal itself is invalid. `-0` is refused for unsigned types
    // although its value is zero, because the sign alone is enough. `2.0` and `inf` are number
    // tokens but not integers, while `x` is no number token, hence the different message.
    const Case cases[] = {
        {'L', "18446744073709551615", "18446744073709551615"},
        {'L', "18446744073709551616", "! Invalid unsigned integer literal@1"},
        {'L', "-0", "! Negative value not allowed for unsigned integer type@1"},
        {'L', "1.5", "! Invalid unsigned integer literal@1"},
        {'L', "1e3", "! Invalid unsigned integer literal@1"},
        {'U', "4294967295", "4294967295"},
        {'U', "4294967296", "! uint32 integer out of range@1"},
        {'U', "-1", "! Negative value not allowed for unsigned integer type@1"},
        {'C', "255", "255"},
        {'C', "256", "! uchar integer out of range (0..255)@1"},
        {'i', "-2147483648", "-2147483648"},
        {'i', "2147483647", "2147483647"},
        {'i', "2147483648", "! 32-bit signed integer out of range@1"},
        {'i', "-2147483649", "! 32-bit signed integer out of range@1"},
        {'i', "2.0", "! Invalid signed integer literal@1"},
        {'i', "x", "! Expected integer or numeric literal@1"},
        {'i', "inf", "! Invalid signed integer literal@1"},
        {'l', "-9223372036854775808", "-9223372036854775808"},
        {'l', "9223372036854775807", "9223372036854775807"},
        {'l', "9223372036854775808", "! Invalid signed integer literal@1"},
        {'l', "-9223372036854775809", "! Invalid signed integer literal@1"},
    };
    for (const Case& c : cases) {
        std::string got;
        // The type is a template argument and must be known at compile time, so the table's letter
        // is mapped by hand. The letter 'l' takes the default branch.
        switch (c.type) {
            case 'L': got = integer<uint64_t>(c.text); break;
            case 'U': got = integer<uint32_t>(c.text); break;
            case 'C': got = integer<uint8_t>(c.text); break;
            case 'i': got = integer<int32_t>(c.text); break;
            default: got = integer<int64_t>(c.text); break;
        }
        EXPECT_EQ(got, c.result) << c.type << " " << c.text;
    }
}

// Both readers return a pair of value and success flag, so the accepted texts are compared with
// the whole pair and the rejected ones by the flag alone.
TEST_F(Scalar_Test, BoolAndF64) {
    const char* truths[] = {"1", "true", "True"};
    const char* falsehoods[] = {"0", "false", "False"};
    for (const char* t : truths) EXPECT_EQ(usd::_usda_parse_bool(parse(t)), std::make_pair(true, true)) << t;
    for (const char* t : falsehoods) EXPECT_EQ(usd::_usda_parse_bool(parse(t)), std::make_pair(false, true)) << t;
    // Spelling is case sensitive beyond the listed forms, numbers other than 0 and 1 are refused,
    // and a quoted word does not count as a boolean.
    for (const char* t : {"TRUE", "2", "\"true\""}) {
        EXPECT_FALSE(usd::_usda_parse_bool(parse(t)).second) << t;
        // Refers to the text parsed on the line before, so the two checks have to stay in this
        // order.
        EXPECT_EQ(error(), "Expected boolean ('true', 'false', '1', or '0')@1") << t;
    }
    // -2.5e1 is -25, which a double holds exactly, so comparing with == is enough here.
    EXPECT_EQ(usd::_usda_parse_f64(parse("-2.5e1")), std::make_pair(-25.0, true));
    EXPECT_FALSE(usd::_usda_parse_f64(parse("x")).second);
    EXPECT_EQ(error(), "Expected numeric literal@1");
}

}  // namespace
