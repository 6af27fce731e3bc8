// Value model: the value reference layout, the value union's tags, the value
// type registry, half floats, and dictionary combination and lookup.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "usd_test_fixture.h"

namespace {

using usd::Crate_Value_Type;
using usd::Value_Role;

// Packs fields into 64 bits and back. The payload fills the low 48 bits and the type the 8 bits
// above it: 0x0018ABCDEF012345 is type 0x18 over payload 0xABCDEF012345.
TEST(Value_Rep, BitLayoutIsTheCrateLayout) {
    usd::Value_Rep r{};
    EXPECT_EQ(usd::value_rep_bits(r), 0u);
    r.payload = 0xABCDEF012345;
    r.type_id = uint8_t(Crate_Value_Type::Vec3f);
    EXPECT_EQ(usd::value_rep_bits(r), 0x0018ABCDEF012345ull);
    struct Flag {
        uint64_t bit;
        void (*set)(usd::Value_Rep&);
    };
    const Flag flags[] = {
        {59, [](usd::Value_Rep& x) { x.is_unpacked = 1; }},   {60, [](usd::Value_Rep& x) { x.is_array_edit = 1; }},
        {61, [](usd::Value_Rep& x) { x.is_compressed = 1; }}, {62, [](usd::Value_Rep& x) { x.is_inlined = 1; }},
        {63, [](usd::Value_Rep& x) { x.is_array = 1; }},
    };
    // Each flag is set alone on a zeroed reference, so the result must be exactly one power of
    // two; a flag that moved or spilled into a neighbour fails.
    for (const Flag& f : flags) {
        usd::Value_Rep x{};
        f.set(x);
        EXPECT_EQ(usd::value_rep_bits(x), uint64_t(1) << f.bit);
    }
    // The top byte 0xC0 sets bits 63 and 62, array and inlined. The next byte, 0x0F, is the type,
    // and the low 48 bits hold 7.
    usd::Value_Rep back = usd::value_rep_from_bits(0xC00F000000000007ull);
    EXPECT_TRUE(back.is_array);
    EXPECT_TRUE(back.is_inlined);
    EXPECT_FALSE(back.is_compressed);
    EXPECT_EQ(usd::value_rep_type(back), Crate_Value_Type::Matrix4d);
    EXPECT_EQ(back.payload, 7u);
}

// Pins the numbers of chosen tags, many of them where one group of tags ends and the next begins,
// so a tag inserted or moved between them shows up as a changed number.
TEST(Sdf_Value, TagNumbering) {
    EXPECT_EQ(usd::Sdf_Value().tag, usd::Sdf_Value_Tag::None);
    struct Case {
        usd::Sdf_Value_Tag tag;
        uint64_t number;
    };
    // The pinned vector, quaternion and matrix arrays lie 34 above their scalar tags: Vec2f 20 and
    // 54, Quatd 34 and 68, Matrix4d 37 and 71. Bool does not follow this step: 3 and 42.
    const Case cases[] = {
        {usd::Sdf_Value_Tag::Value_Block, 1},     {usd::Sdf_Value_Tag::Animation_Block, 2},
        {usd::Sdf_Value_Tag::Bool, 3},            {usd::Sdf_Value_Tag::Double, 11},
        {usd::Sdf_Value_Tag::Time_Code, 12},      {usd::Sdf_Value_Tag::Variability, 19},
        {usd::Sdf_Value_Tag::Vec2f, 20},          {usd::Sdf_Value_Tag::Vec4h, 31},
        {usd::Sdf_Value_Tag::Quatd, 34},          {usd::Sdf_Value_Tag::Matrix4d, 37},
        {usd::Sdf_Value_Tag::Dictionary, 41},     {usd::Sdf_Value_Tag::Bool_Array, 42},
        {usd::Sdf_Value_Tag::Path_Array, 53},     {usd::Sdf_Value_Tag::Vec2f_Array, 54},
        {usd::Sdf_Value_Tag::Quatd_Array, 68},    {usd::Sdf_Value_Tag::Matrix4d_Array, 71},
        {usd::Sdf_Value_Tag::Variant_Selection_Array, 74}, {usd::Sdf_Value_Tag::Token_List_Op, 75},
        {usd::Sdf_Value_Tag::Value_Rep_List_Op, 84}, {usd::Sdf_Value_Tag::Time_Samples, 85},
        {usd::Sdf_Value_Tag::Spline, 86},         {usd::Sdf_Value_Tag::Array_Edit, 87},
    };
    for (const Case& c : cases) EXPECT_EQ(uint64_t(c.tag), c.number) << usd::enum_name(c.tag);
    // The helper must set the tag and the matching union member together, since the tag is what
    // tells a reader which member is valid.
    usd::Sdf_Value v = usd::sdf_value_vec3d({{1.0, 2.0, 3.0}});
    EXPECT_EQ(v.tag, usd::Sdf_Value_Tag::Vec3d);
    EXPECT_EQ(v.vec3d.v[2], 3.0);
}

TEST(Value_Type_Registry, ShapeOfTheTable) {
    const auto& reg = usd::SDF_VALUE_TYPE_REGISTRY;
    // Must stop the test on a mismatch: the checks below index fixed rows up to 122 and would read
    // past a shorter table.
    ASSERT_EQ(std::size(reg), 123u);
    // Group boundaries: 32 scalars (opaque last), 31 arrays, dictionary, six
    // list ops, 23 role types, 22 role arrays, six double*d, two path expressions.
    EXPECT_EQ(reg[0].key, "asset");
    // A group starts at the sum of the sizes before it: arrays at 32, the dictionary at 32 + 31 =
    // 63, list ops at 64, role types at 64 + 6 = 70, role arrays at 70 + 23 = 93 and the double*d
    // rows at 93 + 22 = 115. Adding a row shifts every later index here and the 70 and 115 limits
    // in the loop.
    EXPECT_EQ(reg[31].key, "opaque");
    EXPECT_EQ(reg[32].key, "asset[]");
    EXPECT_EQ(reg[62].key, "quath[]");
    EXPECT_EQ(reg[63].key, "dictionary");
    EXPECT_EQ(reg[64].key, "listop<string>");
    EXPECT_EQ(reg[69].key, "listop<uint64>");
    EXPECT_EQ(reg[70].key, "color3d");
    EXPECT_EQ(reg[92].key, "group");
    EXPECT_EQ(reg[93].key, "color3d[]");
    EXPECT_EQ(reg[114].key, "texCoord3h[]");
    EXPECT_EQ(reg[115].key, "double2d");
    EXPECT_EQ(reg[120].key, "double4d[]");
    EXPECT_EQ(reg[122].key, "pathExpression[]");

    std::map<std::string_view, int> seen;
    for (size_t i = 0; i < 123; ++i) {
        const usd::Sdf_Value_Type_Info& row = reg[i];
        // A key's counter starts at 0, so its first row gives 1 and a repeated key gives 2 and
        // fails.
        EXPECT_EQ(++seen[row.key], 1) << "duplicate key " << row.key;
        // Comparing the two booleans checks both directions: an array row without the suffix
        // fails, and so does a suffix on a row not marked as array.
        EXPECT_EQ(row.is_array, row.key.ends_with("[]")) << row.key;
        EXPECT_EQ(row.name.ends_with("[]"), row.is_array) << row.key;
        // Invalid is the type a failed lookup reports, so a row must not carry it.
        EXPECT_NE(row.crate_type, Crate_Value_Type::Invalid) << row.key;
        // Rows 70 to 114, the role types and their arrays, are the ones with a role.
        bool role_row = i >= 70 && i < 115;
        EXPECT_EQ(row.role != Value_Role::None, role_row) << row.key;
        // The two flags nest: rows 0 to 69 have neither, rows 70 to 114 have only flag_a, and rows
        // 115 to 122 have both.
        EXPECT_EQ(row.flag_a, i >= 70 ? 1 : 0) << row.key;
        EXPECT_EQ(row.flag_b, i >= 115 ? 1 : 0) << row.key;
        // The first 70 rows are storage types and name themselves; role and double*d rows may name
        // another row.
        if (!role_row && i < 115) EXPECT_EQ(row.name, row.key);
        // Every alias behaves like its storage type.
        auto [storage, found] = usd::sdf_get_value_type_info(row.name);
        // A row's name has to be a key as well: color3f names float3, and looking that up gives
        // the same crate type, arity and array mark. Only the name opaque[] is excused from having
        // a row.
        if (row.name != "opaque[]") {
            ASSERT_TRUE(found) << row.name;
            EXPECT_EQ(storage.crate_type, row.crate_type) << row.key;
            EXPECT_EQ(storage.arity, row.arity) << row.key;
            EXPECT_EQ(storage.is_array, row.is_array) << row.key;
        }
    }
}

// Lookup takes the key exactly as spelled: a capital letter, a trailing space or a space before
// the brackets makes it miss.
TEST(Value_Type_Registry, Lookups) {
    struct Case {
        const char* key;
        bool found;
        const char* name;
        Value_Role role;
        Crate_Value_Type type;
        bool is_array;
        int arity;
    };
    // Arity counts the components of one element, not the length of an array: 3 for float3[], 16
    // for a 4x4 matrix. Strings, list ops and dictionaries count as 1, opaque and group as 0.
    const Case cases[] = {
        {"color3f", true, "float3", Value_Role::Color, Crate_Value_Type::Vec3f, false, 3},
        {"float3[]", true, "float3[]", Value_Role::None, Crate_Value_Type::Vec3f, true, 3},
        {"point3f[]", true, "float3[]", Value_Role::Point, Crate_Value_Type::Vec3f, true, 3},
        {"normal3h", true, "half3", Value_Role::Normal, Crate_Value_Type::Vec3h, false, 3},
        {"texCoord2f", true, "float2", Value_Role::Tex_Coord, Crate_Value_Type::Vec2f, false, 2},
        {"frame4d", true, "matrix4d", Value_Role::Frame, Crate_Value_Type::Matrix4d, false, 16},
        {"matrix3d", true, "matrix3d", Value_Role::None, Crate_Value_Type::Matrix3d, false, 9},
        {"color4h[]", true, "half4[]", Value_Role::Color, Crate_Value_Type::Vec4h, true, 4},
        {"opaque", true, "opaque", Value_Role::None, Crate_Value_Type::Value_Block, false, 0},
        {"group", true, "opaque", Value_Role::Group, Crate_Value_Type::Value_Block, false, 0},
        {"double2d", true, "double2", Value_Role::None, Crate_Value_Type::Vec2d, false, 2},
        {"timecode[]", true, "timecode[]", Value_Role::None, Crate_Value_Type::Time_Code, true, 1},
        {"string[]", true, "string[]", Value_Role::None, Crate_Value_Type::String, true, 1},
        {"listop<token>", true, "listop<token>", Value_Role::None, Crate_Value_Type::Token_List_Op, false, 1},
        {"pathExpression", true, "pathExpression", Value_Role::None, Crate_Value_Type::Path_Expression, false, 1},
        {"dictionary", true, "dictionary", Value_Role::None, Crate_Value_Type::Dictionary, false, 1},
        {"Color3f", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
        {"color3f ", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
        {"float3 []", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
        {"group[]", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
        {"listop<path>", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
        {"", false, "", Value_Role::None, Crate_Value_Type::Invalid, false, 0},
    };
    for (const Case& c : cases) {
        auto [info, found] = usd::sdf_get_value_type_info(c.key);
        ASSERT_EQ(found, c.found) << c.key;
        // A miss must hand back an empty key and the Invalid type. The remaining columns of such a
        // case are not compared.
        if (!found) {
            EXPECT_TRUE(info.key.empty());
            EXPECT_EQ(info.crate_type, Crate_Value_Type::Invalid);
            continue;
        }
        EXPECT_EQ(info.key, c.key);
        EXPECT_EQ(info.name, c.name) << c.key;
        EXPECT_EQ(info.role, c.role) << c.key;
        EXPECT_EQ(info.crate_type, c.type) << c.key;
        EXPECT_EQ(info.is_array, c.is_array) << c.key;
        EXPECT_EQ(info.arity, c.arity) << c.key;
    }
}

// Every half value is exactly representable as a float, so the results are compared for equality,
// without a tolerance.
TEST(Half, ConversionTable) {
    struct Case {
        uint16_t bits;
        float value;
    };
    // A half has a sign bit, 5 exponent bits with bias 15 and 10 fraction bits. 0x3555 has
    // exponent 13 and fraction 341: 2^-2 x (1 + 341/1024) = 0.333251953125. With exponent 0 there
    // is no implied 1: 0x0001 is 2^-24 and 0x03FF is 1023 x 2^-24.
    const Case cases[] = {{0x0000, 0.0f},     {0x3C00, 1.0f},         {0xC000, -2.0f},   {0x3555, 0.333251953125f},
                          {0x7BFF, 65504.0f}, {0x0001, 5.96046448e-8f}, {0x03FF, 6.09755516e-5f}, {0x7C00, INFINITY}};
    for (const Case& c : cases) EXPECT_EQ(usd::half_to_float({c.bits}), c.value) << c.bits;
    // These two cannot go in the table: NaN is unequal to itself, and -0 equals +0, so a lost sign
    // would pass.
    EXPECT_TRUE(std::isnan(usd::half_to_float({0x7E00})));
    EXPECT_TRUE(std::signbit(usd::half_to_float({0x8000})));
}

// Dictionaries built from a compact description for the combine tests.
struct Dictionary_Fixture : usd_test::Path_Fixture {
    // Entries point straight into this arena, which releases nothing before the fixture is
    // destroyed, so dictionaries and values stay valid for the whole test.
    std::pmr::monotonic_buffer_resource mem{std::pmr::new_delete_resource()};

    usd::Sdf_Value* value(usd::Sdf_Value v) { return new (mem.allocate(sizeof(v), alignof(usd::Sdf_Value))) usd::Sdf_Value(v); }
    // A null value stands for an entry whose value was never decoded; then only the reference bits
    // describe it.
    usd::Dictionary_Entry entry(std::string_view key, usd::Sdf_Value* v, uint64_t rep = 0) {
        return {tok(key), usd::value_rep_from_bits(rep), v};
    }
    // The entries are cloned because the array behind an initializer list ends with the calling
    // expression, while the dictionary goes on being used.
    usd::Dictionary dict(std::initializer_list<usd::Dictionary_Entry> entries) {
        return {usd::slice_clone(entries.begin(), entries.size(), &mem)};
    }
    usd::Sdf_Value* nested(std::initializer_list<usd::Dictionary_Entry> entries) {
        return value(usd::sdf_value_dictionary(dict(entries)));
    }
    // The text shows keys, nesting and entry order, so one string comparison checks all three.
    std::string show(const usd::Dictionary& d) {
        std::string out;
        usd::sdf_value_dump(out, usd::sdf_value_dictionary(d), &pool, &table);
        return out;
    }
};

TEST_F(Dictionary_Fixture, CombineMergesNestedDictionariesInWeakerOrder) {
    usd::Dictionary stronger = dict({entry("a", value(usd::sdf_value_i32(1))),
                                     entry("b", nested({entry("x", value(usd::sdf_value_i32(1))),
                                                        entry("y", value(usd::sdf_value_i32(2)))}))});
    usd::Dictionary weaker = dict({entry("b", nested({entry("y", value(usd::sdf_value_i32(3))),
                                                      entry("z", value(usd::sdf_value_i32(4)))})),
                                   entry("c", value(usd::sdf_value_i32(5)))});
    // The weaker side sets the order: its keys come first, each with the stronger value where both
    // have one, then the keys only the stronger side has. Here "b" and "c" come from weaker and
    // "a" follows. Inside "b" the same rule gives y = 2 from stronger, z = 4, then x.
    usd::Dictionary combined = usd::dictionary_combine(stronger, weaker, &mem);
    EXPECT_EQ(show(combined), R"({"b": {"y": 2, "z": 4, "x": 1}, "c": 5, "a": 1})");
    // The merged nested dictionary is a new unpacked value; inputs are unchanged.
    EXPECT_EQ(usd::value_rep_bits(combined.entries[0].value_rep), 0x081F000000000000ull);
    EXPECT_NE(combined.entries[0].value, stronger.entries[1].value);
    // An entry that needs no merge keeps the input's value pointer, so the result is valid only as
    // long as the input's values are.
    EXPECT_EQ(combined.entries[2].value, stronger.entries[0].value);
    EXPECT_EQ(show(stronger), R"({"a": 1, "b": {"x": 1, "y": 2}})");
    EXPECT_EQ(show(weaker), R"({"b": {"y": 3, "z": 4}, "c": 5})");
}

// Two entries merge only if both are decoded dictionaries; in the other cases the stronger entry
// is taken as it is.
TEST_F(Dictionary_Fixture, CombineEdgeCases) {
    usd::Dictionary d1 = dict({entry("k", nested({entry("x", value(usd::sdf_value_i32(1)))}))});
    usd::Dictionary scalar = dict({entry("k", value(usd::sdf_value_f32(2.5f)))});
    usd::Dictionary undecoded = dict({entry("k", nullptr, 0x1F00000000000040ull)});
    // A dictionary over a non-dictionary (and the reverse): the stronger wins whole.
    EXPECT_EQ(show(usd::dictionary_combine(d1, scalar, &mem)), R"({"k": {"x": 1}})");
    EXPECT_EQ(show(usd::dictionary_combine(scalar, d1, &mem)), R"({"k": 2.5})");
    // Undecoded values are never merged.
    EXPECT_EQ(usd::dictionary_combine(undecoded, d1, &mem).entries[0].value, nullptr);
    EXPECT_EQ(show(usd::dictionary_combine(d1, undecoded, &mem)), R"({"k": {"x": 1}})");
    // One empty side: a copy of the other, in its own order.
    usd::Dictionary two = dict({entry("q", value(usd::sdf_value_b(true))), entry("p", value(usd::sdf_value_b(false)))});
    usd::Dictionary copy = usd::dictionary_combine({}, two, &mem);
    EXPECT_EQ(show(copy), R"({"q": true, "p": false})");
    // The entry array is a fresh allocation even when there is nothing to merge.
    EXPECT_NE(copy.entries.data, two.entries.data);
    EXPECT_EQ(show(usd::dictionary_combine(two, {}, &mem)), R"({"q": true, "p": false})");
    EXPECT_TRUE(usd::dictionary_combine({}, {}, &mem).entries.empty());
    // Duplicate keys are not collapsed.
    usd::Dictionary dup = dict({entry("d", value(usd::sdf_value_i32(1))), entry("d", value(usd::sdf_value_i32(2)))});
    // Only the stronger side has "d", so both of its entries follow the weaker "e" in their own
    // order.
    EXPECT_EQ(show(usd::dictionary_combine(dup, dict({entry("e", value(usd::sdf_value_i32(3)))}), &mem)),
              R"({"e": 3, "d": 1, "d": 2})");
}

TEST_F(Dictionary_Fixture, GetByName) {
    usd::Dictionary d = dict({entry("primPath", value(usd::sdf_value_path(path("/World")))),
                              entry("active", nullptr, 0x0100000000000001ull),
                              entry("active", value(usd::sdf_value_b(true)))});
    auto [prim_path, found] = usd::dictionary_get_by_name(d, &pool, "primPath");
    ASSERT_TRUE(found);
    EXPECT_EQ(prim_path->tag, usd::Sdf_Value_Tag::Path);
    EXPECT_EQ(text(prim_path->path), "/World");
    // First entry of the key wins even when its value was never decoded.
    EXPECT_FALSE(usd::dictionary_get_by_name(d, &pool, "active").second);
    EXPECT_EQ(usd::dictionary_get_by_name(d, &pool, "missing").first, nullptr);
    EXPECT_FALSE(usd::dictionary_get_by_name(d, &pool, "neverInternedAnywhere").second);
    // Has to come after the lookup above: it shows that asking for an unknown name left the token
    // pool without it.
    EXPECT_FALSE(usd::token_find(&pool, "neverInternedAnywhere").second);  // lookup does not intern
    // The death test runs the call in a child process and matches the message on its error output,
    // so the test itself goes on.
    EXPECT_DEATH(usd::dictionary_get_by_name(d, nullptr, "x"), "Token_Pool pointer is nil");
}

}  // namespace
