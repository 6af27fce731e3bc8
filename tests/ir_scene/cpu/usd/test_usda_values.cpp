// Text-layer typed values: every kind of scalar, tuple, quaternion, matrix and
// array read from text, with the stored variant, the reported crate type and
// the array flag; blocks; the narrowing and overflow rules; and the messages
// and lines of malformed values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "usda_test_fixture.h"

namespace {

using usd::Crate_Value_Type;
using usd::Sdf_Value_Tag;

// Reads one value from text per call and keeps the three results (value, crate type and array
// flag) as members, so a test can compare them after read() returns. The table tests below loop
// over type and text pairs, call read(), then check those members and, where a text is given, the
// output of dump(). gtest builds a new fixture object for each test, but the cases inside one test
// share it, so a successful read has to overwrite what the case before left behind.
struct Typed_Value_Test : usd_test::Usda_Fixture {
    usd::Sdf_Value value;
    // MalformedValues expects Invalid here and false in is_array after every failed read, which
    // are also the values both members start with.
    Crate_Value_Type crate = Crate_Value_Type::Invalid;
    bool is_array = false;

    // The type is the name as it is written in a layer, with "[]" for arrays. The result is the
    // parser's own, and after false the message is available from error().
    bool read(const char* type, const char* text) {
        usd::_Usda_Parser* p = parse(text);
        bool ok = usd::_usda_parse_typed_value(p, type, &value, &crate, &is_array);
        // A parser that took "(1, 2, 3,)" but left the closing parenthesis would still return true
        // with the right numbers; only the next token shows it. After a failure the rest of the
        // text has no defined meaning, so it is not looked at.
        if (ok) {
            // The whole value was read.
            EXPECT_EQ(usd::_usda_next(p).kind, usd::Usda_Token_Kind::End_Of_Input) << type << " " << text;
        }
        return ok;
    }
    // Renders the last value read, so that one string comparison covers the contents of any
    // variant without naming its union member.
    std::string dump() {
        std::string out;
        usd::sdf_value_dump(out, value, &pool, &table);
        return out;
    }
};

// The tag and the crate type are checked apart because they can differ: "string" and "token" are
// both stored as Token, "asset[]" is stored as Token_Array, and a "half" of 1e5 is stored as Float
// while its crate type stays Half.
TEST_F(Typed_Value_Test, ValuesByType) {
    struct Case {
        const char* type;
        const char* text;
        Sdf_Value_Tag tag;
        // For arrays this is the element type: "int[]" reports Int, and only the flag tells it
        // from a single int.
        Crate_Value_Type crate;
        // A block is never an array, even when the declared type is one: "None" for "int[]"
        // expects false.
        bool is_array;
        // Null skips the text comparison. Blocks and the path expression are checked by tag, crate
        // type and flag only.
        const char* dump;
    };
    using T = Sdf_Value_Tag;
    using C = Crate_Value_Type;
    // The largest finite half is 65504, so a single half of 1e5 is kept as a Float, but inside
    // half3 or half[] every element has the same storage and 1e5 becomes inf. 1e-8 lies below half
    // of the smallest half, 2^-24 or about 6e-8, so it rounds to 0 and stays a Half. The
    // quaternion (1, 2, 3, 4) has real part 1 and is therefore dumped as (2, 3, 4, 1).
    const Case cases[] = {
        // Blocks, for every type.
        {"int", "None", T::Value_Block, C::Value_Block, false, nullptr},
        {"int[]", "None", T::Value_Block, C::Value_Block, false, nullptr},
        {"opaque", "None", T::Value_Block, C::Value_Block, false, nullptr},
        {"float3", "AnimationBlock", T::Animation_Block, C::Animation_Block, false, nullptr},
        {"token[]", "AnimationBlock", T::Animation_Block, C::Animation_Block, false, nullptr},
        // Scalars.
        {"bool", "True", T::Bool, C::Bool, false, "true"},
        {"uchar", "255", T::UChar, C::UChar, false, "255"},
        {"int", "-3", T::Int, C::Int, false, "-3"},
        {"uint", "4000000000", T::UInt, C::UInt, false, "4000000000"},
        {"int64", "-9000000000", T::Int64, C::Int64, false, "-9000000000"},
        {"uint64", "18000000000000000000", T::UInt64, C::UInt64, false, "18000000000000000000"},
        {"double", "0.1", T::Double, C::Double, false, "0.10000000000000001"},
        {"timecode", "24", T::Time_Code, C::Time_Code, false, "timecode 24"},
        // Narrow floats: values too large for the type keep their size in the
        // next wider variant; the crate type stays.
        {"half", "0.5", T::Half, C::Half, false, "0.5"},
        {"half", "1e5", T::Float, C::Half, false, "100000"},
        {"half", "1e-8", T::Half, C::Half, false, "0"},
        {"half", "-inf", T::Half, C::Half, false, "-inf"},
        {"float", "1e300", T::Double, C::Float, false, "1.0000000000000001e+300"},
        {"float", "inf", T::Float, C::Float, false, "inf"},
        {"float", "0.1", T::Float, C::Float, false, "0.100000001"},
        // Text.
        {"string", "\"a b\"", T::Token, C::String, false, "\"a b\""},
        {"token", "tok", T::Token, C::Token, false, "\"tok\""},
        {"token", "'quoted'", T::Token, C::Token, false, "\"quoted\""},
        {"asset", "@./tex/a.png@", T::Asset_Path, C::Asset_Path, false, "@./tex/a.png@"},
        {"pathExpression", "\"/World//\"", T::Path_Expression, C::Path_Expression, false, nullptr},
        // Tuples: separators, trailing commas, roles sharing storage types.
        {"float3", "(1, 2, 3,)", T::Vec3f, C::Vec3f, false, "(1, 2, 3)"},
        {"color3f", "(0.5, 0.25, 0 ; )", T::Vec3f, C::Vec3f, false, "(0.5, 0.25, 0)"},
        {"texCoord2d", "(1, -1)", T::Vec2d, C::Vec2d, false, "(1, -1)"},
        {"half3", "(1, 1e5, -1e5)", T::Vec3h, C::Vec3h, false, "(1, inf, -inf)"},
        {"int4", "(1, -2, 3, 2147483647)", T::Vec4i, C::Vec4i, false, "(1, -2, 3, 2147483647)"},
        {"double4", "(1, 2, 3, 4)", T::Vec4d, C::Vec4d, false, "(1, 2, 3, 4)"},
        // Quaternions are written real part first and stored real part last.
        {"quatf", "(1, 0, 0, 0)", T::Quatf, C::Quatf, false, "(0, 0, 0, 1)"},
        {"quatd", "(1, 2, 3, 4)", T::Quatd, C::Quatd, false, "(2, 3, 4, 1)"},
        {"quath", "(0.5, 1, 2, 3)", T::Quath, C::Quath, false, "(1, 2, 3, 0.5)"},
        // Matrices, row after row.
        {"matrix2d", "((1, 2), (3, 4))", T::Matrix2d, C::Matrix2d, false, "((1, 2), (3, 4))"},
        {"matrix3d", "((1,0,0),(0,1,0),(0,0,1),)", T::Matrix3d, C::Matrix3d, false,
         "((1, 0, 0), (0, 1, 0), (0, 0, 1))"},
        {"frame4d", "((1,0,0,0),(0,1,0,0),(0,0,1,0),(5,6,7,1))", T::Matrix4d, C::Matrix4d, false,
         "((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1))"},
        // Arrays: any separators, trailing separators, empty.
        {"int[]", "[1 2 3]", T::Int_Array, C::Int, true, "[1, 2, 3]"},
        {"int[]", "[1, 2, 3]", T::Int_Array, C::Int, true, "[1, 2, 3]"},
        {"int[]", "[1; 2; 3,]", T::Int_Array, C::Int, true, "[1, 2, 3]"},
        {"int[]", "[]", T::Int_Array, C::Int, true, "[]"},
        {"bool[]", "[1, false, True]", T::Bool_Array, C::Bool, true, "[true, false, true]"},
        {"uchar[]", "[0, 255]", T::UChar_Array, C::UChar, true, "[0, 255]"},
        {"half[]", "[1, 1e5]", T::Half_Array, C::Half, true, "[1, inf]"},
        {"float[]", "[0.5, -inf]", T::Float_Array, C::Float, true, "[0.5, -inf]"},
        {"timecode[]", "[1, 2.5]", T::Time_Code_Array, C::Time_Code, true, "[1, 2.5]"},
        {"token[]", "[a, \"b c\", ns:d]", T::Token_Array, C::Token, true, "[\"a\", \"b c\", \"ns:d\"]"},
        {"string[]", "[\"x\", 'y']", T::Token_Array, C::String, true, "[\"x\", \"y\"]"},
        {"asset[]", "[@a.usd@, @@@b@@@]", T::Token_Array, C::Asset_Path, true, "[\"a.usd\", \"b\"]"},
        {"point3f[]", "[(1, 2, 3), (4, 5, 6)]", T::Vec3f_Array, C::Vec3f, true, "[(1, 2, 3), (4, 5, 6)]"},
        {"int2[]", "[(1, 2) (3, 4)]", T::Vec2i_Array, C::Vec2i, true, "[(1, 2), (3, 4)]"},
        {"quatf[]", "[(1, 0, 0, 0)]", T::Quatf_Array, C::Quatf, true, "[(0, 0, 0, 1)]"},
        {"matrix2d[]", "[((1, 2), (3, 4)), ((5, 6), (7, 8))]", T::Matrix2d_Array, C::Matrix2d, true,
         "[((1, 2), (3, 4)), ((5, 6), (7, 8))]"},
    };
    for (const Case& c : cases) {
        // A failed read ends the test here, since the checks below would otherwise compare results
        // that do not belong to this case.
        ASSERT_TRUE(read(c.type, c.text)) << c.type << " " << c.text << ": " << error();
        EXPECT_EQ(value.tag, c.tag) << c.type << " " << c.text << ": " << usd::enum_name(value.tag);
        EXPECT_EQ(crate, c.crate) << c.type << " " << c.text;
        EXPECT_EQ(is_array, c.is_array) << c.type << " " << c.text;
        if (c.dump) EXPECT_EQ(dump(), c.dump) << c.type << " " << c.text;
    }
}

TEST_F(Typed_Value_Test, ArraysGrowPastTheirFirstStorage) {
    std::string text = "[";
    // Every third item is followed by a space instead of a comma, giving "0 1,2,3 4,5,6 ". The
    // text holds 666 commas for 1000 items, so a size taken from commas alone is too small and the
    // array has to grow.
    for (int i = 0; i < 1000; ++i) text += std::to_string(i) + (i % 3 ? "," : " ");
    text += "]";
    ASSERT_TRUE(read("int64[]", text.c_str())) << error();
    // Must hold before the loop indexes the array up to 999.
    ASSERT_EQ(value.i64_array.count, 1000u);
    // Each item equals its index, so one lost, repeated or moved while the storage grows is
    // noticed. The first mismatch ends the test instead of printing up to a thousand.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(value.i64_array[i], i);
    // The first storage is sized from a look ahead at the text; texts that
    // mislead it (commas in comments and strings, brackets in comments, few
    // commas) still read every item.
    struct Case {
        const char* type;
        const char* text;
        uint64_t count;
    };
    // The two float3 tuples contain five commas but are two items. In the second case the comment
    // runs to the line break and hides a bracket and commas, so the array goes on with 3. In the
    // string case the quoted "]" is an item, not the end.
    const Case cases[] = {
        {"float3[]", "[(1, 2, 3), (4, 5, 6)]", 2},
        {"int[]", "[1, 2, # ], ,\n 3]", 3},
        {"int[]", "[1, 2, 3, 4, 5, 6, 7, 8, 9 # , , , , , , , , , , , , , , , , ,\n]", 9},
        {"string[]", "[\"a, b, c\", \"]\", \"d\"]", 3},
        {"int[]", "[]", 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(read(c.type, c.text)) << c.text << ": " << error();
        // The count lives in the variant's own array member, so the tag picks which one to read.
        // The last branch serves the int[] cases; a case with another element type needs its own
        // branch.
        uint64_t n = value.tag == Sdf_Value_Tag::Vec3f_Array ? value.vec3f_array.count
                     : value.tag == Sdf_Value_Tag::Token_Array ? value.token_array.count
                                                               : value.i32_array.count;
        EXPECT_EQ(n, c.count) << c.text;
    }
}

TEST_F(Typed_Value_Test, MalformedValues) {
    struct Case {
        const char* type;
        const char* text;
        // The message, then "@" and the line number, counting from 1.
        const char* error;
    };
    const Case cases[] = {
        {"float7", "1", "Unrecognized USD value type@1"},
        {"opaque", "1", "Attributes of type 'opaque' or 'group' cannot be assigned values@1"},
        {"group", "(1)", "Attributes of type 'opaque' or 'group' cannot be assigned values@1"},
        {"listop<token>", "[a]", "Unsupported scalar/tuple type in _usda_parse_typed_scalar_or_tuple@1"},
        {"float3", "(1, 2)", "Unexpected token in .usda syntax@1"},
        {"float3", "(1 2 3)", "Unexpected token in .usda syntax@1"},
        {"float3", "(1, 2, 3, 4)", "Unexpected token in .usda syntax@1"},
        {"float3", "1", "Unexpected token in .usda syntax@1"},
        {"float3", "(1, x, 3)", "Expected numeric literal@1"},
        {"quatf", "(1, 2, 3)", "Unexpected token in .usda syntax@1"},
        {"int3", "(1, 2.5, 3)", "Invalid signed integer literal@1"},
        {"matrix4d", "(\n(1,0,0,0),\n(0,1,0),\n(0,0,0,1), (0,0,0,1))", "Unexpected token in .usda syntax@3"},
        {"matrix2d", "((1, 2) (3, 4))", "Unexpected token in .usda syntax@1"},
        {"float", "1e", "Malformed exponent in number literal@1"},
        {"half", "true", "Expected numeric literal@1"},
        {"string", "tok", "Expected string literal for 'string' type@1"},
        {"token", "1", "Expected string or identifier for 'token' type@1"},
        {"asset", "\"a.usd\"", "Expected '@...@' literal for 'asset' type@1"},
        {"pathExpression", "/a", "Unrecognized character in .usda input@1"},
        {"pathExpression", "a", "Expected string literal for 'pathExpression' type@1"},
        {"int[]", "1", "Unexpected token in .usda syntax@1"},
        {"int[]", "[1, 2,\n", "Unterminated '[' array literal@2"},
        {"int[]", "[1, 2)", "Expected integer or numeric literal@1"},
        {"uchar[]", "[1, 300]", "uchar integer out of range (0..255)@1"},
        {"uint[]", "[1, -1]", "Negative value not allowed for unsigned integer type@1"},
        {"string[]", "[\"a\", b]", "Expected quoted string in string[]@1"},
        {"asset[]", "[x]", "Expected '@...@' in asset[]@1"},
        {"token[]", "[a, 1]", "Expected token or string in token[]@1"},
        {"float3[]", "[(1, 2, 3), (4, 5)]", "Unexpected token in .usda syntax@1"},
        {"double[]", "[1, \n\n@x]", "Unterminated '@' asset reference@3"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(read(c.type, c.text)) << c.type << " " << c.text;
        EXPECT_EQ(error(), c.error) << c.type << " " << c.text;
        // No partial result may show: "[(1, 2, 3), (4, 5)]" fails after one good tuple and the
        // value must still be None.
        EXPECT_EQ(value.tag, Sdf_Value_Tag::None) << c.type << " " << c.text;
        EXPECT_EQ(crate, Crate_Value_Type::Invalid);
        EXPECT_FALSE(is_array);
    }
}

// Narrowing to f16 and f32 is correctly rounded straight from the double.
TEST(Usda_Narrowing, NearestHalfAndFloat) {
    struct Case {
        double in;
        // Raw bits are compared because 0.0 == -0.0 as numbers, while 0x0000 and 0x8000 differ.
        uint16_t half_bits;
    };
    // Ties go to the even neighbour. 65520 is halfway between 65504 and 65536 and becomes
    // infinity, while 65519.99 stays at 0x7BFF. 2^-25 is half of the smallest subnormal and goes
    // to 0; 1.5 * 2^-24 goes up to 0x0002. 1 + 2^-11 is a tie and goes down to 0x3C00, but the
    // extra 2^-40 tips it up to 0x3C01. A detour through float would drop that 2^-40 and round
    // down.
    const Case cases[] = {
        {0.0, 0x0000},     {-0.0, 0x8000},        {1.0, 0x3C00},          {65504.0, 0x7BFF},
        {65519.99, 0x7BFF}, {65520.0, 0x7C00},     {0x1p-24, 0x0001},      {0x1p-25, 0x0000},
        {0x1.8p-24, 0x0002}, {0x1p-14, 0x0400},    {0x1.ffcp-15, 0x0400},  {1.0 + 0x1p-11, 0x3C00},
        {1.0 + 0x1.8p-10, 0x3C02}, {1.0 + 0x1p-11 + 0x1p-40, 0x3C01}, {-2.0, 0xC000},
    };
    for (const Case& c : cases) EXPECT_EQ(usd::_usda_f64_to_f16(c.in).bits, c.half_bits) << std::hexfloat << c.in;
    // The mask keeps the exponent bits, which are all set in a NaN; the payload bits are left
    // open.
    EXPECT_EQ(usd::_usda_f64_to_f16(std::nan("")).bits & 0x7C00, 0x7C00);
    EXPECT_EQ(usd::_usda_f64_to_f32(1e300), std::numeric_limits<float>::infinity());
    // This lies just under the midpoint between the largest float, 0x1.fffffep127, and 2^128, so
    // it rounds back to the largest float. The next line is that midpoint exactly, and the tie
    // goes to infinity.
    EXPECT_EQ(usd::_usda_f64_to_f32(-0x1.fffffefp127), -std::numeric_limits<float>::max());
    EXPECT_EQ(usd::_usda_f64_to_f32(0x1.ffffffp127), std::numeric_limits<float>::infinity());
    // Halfway between 1 and the next float, 1 + 2^-23; the tie goes to the even 1.
    EXPECT_EQ(usd::_usda_f64_to_f32(1.0 + 0x1p-24), 1.0f);
}

}  // namespace
