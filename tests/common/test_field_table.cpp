// Field tables: a record defined once yields its struct and its table.
#include <gtest/gtest.h>

#include "common/field_table.h"

namespace demo {
// The values leave a gap between 0 and 7, so a lookup that used the value as an index into the
// member list would fail the checks below. The uint16_t base is what makes the expected size of
// the shade field 2.
enum class Shade : uint16_t { Dark = 0, Light = 7 };
}

// A member table comes before the first record that uses the enumeration.
#define DEMO_SHADE_MEMBERS(X) X(Dark) X(Light)
LMK_ENUM_TABLE(demo::Shade, DEMO_SHADE_MEMBERS)

#define DEMO_INNER_FIELDS(X)                       \
    X(double, weight, "render:\"reset\"")          \
    X(demo::Shade, shade, "ui:\"widget=dropdown\"")
LMK_RECORD_IN(demo, Inner, DEMO_INNER_FIELDS)

#define DEMO_OUTER_FIELDS(X)                                      \
    X(bool, on, "ui:\"label=On, Off\" render:\"a, b\"")           \
    X(int8_t, small, "")                                          \
    X(uint64_t, big, "ui:\"hidden\"")                             \
    X(demo::Inner, inner, "ui:\"section=Inner\"")                 \
    X(float, gain, "ui:\"label=Say \\\"hi\\\"\" render:\"x\"")
LMK_RECORD_IN(demo, Outer, DEMO_OUTER_FIELDS)

namespace demo {
using Vec3f = float[3];
using Vec2d = double[2];
}  // namespace demo
// An entry gives type and name as separate arguments, while a plain array declaration puts its
// extent after the name. The aliases Vec3f and Vec2d let an array fit the type-then-name form.
#define DEMO_ARRAYS_FIELDS(X) X(demo::Vec3f, dir, "") X(demo::Vec2d, pair, "") X(float, scalar, "")
LMK_RECORD_IN(demo, Arrays, DEMO_ARRAYS_FIELDS)

namespace {

// An array field has kind Bytes as a whole and describes its contents through the element members:
// Vec3f is 3 elements of 4 bytes, 12 in all, and Vec2d is 2 of 8, 16 in all. Float stands for both
// float and double, so only element_size tells them apart. A scalar has element count and size 0.
TEST(field_table, arrays_carry_their_element_kind_and_count) {
    const common::Record_Table& t = demo::Arrays_table();
    struct Expect {
        common::Field_Kind kind, element_kind;
        size_t size, element_size;
        uint32_t count;
    };
    const Expect want[] = {
        {common::Field_Kind::Bytes, common::Field_Kind::Float, 12, 4, 3},
        {common::Field_Kind::Bytes, common::Field_Kind::Float, 16, 8, 2},
        {common::Field_Kind::Float, common::Field_Kind::Bytes, 4, 0, 0},
    };
    // Fatal on a mismatch, because the loop runs to t.count and would index past the three rows of
    // want.
    ASSERT_EQ(t.count, 3u);
    for (uint32_t i = 0; i < t.count; ++i) {
        SCOPED_TRACE(t.fields[i].name);
        EXPECT_EQ(t.fields[i].kind, want[i].kind);
        EXPECT_EQ(t.fields[i].element_kind, want[i].element_kind);
        EXPECT_EQ(t.fields[i].size, want[i].size);
        EXPECT_EQ(t.fields[i].element_size, want[i].element_size);
        EXPECT_EQ(t.fields[i].element_count, want[i].count);
    }
}

// Rows are compared by position, so the table must keep the order of the field list. Expected
// offsets come from offsetof and the record size from sizeof, which leaves padding to the compiler
// instead of fixing it here.
TEST(field_table, describes_every_field_of_the_record_in_order) {
    const common::Record_Table& t = demo::Outer_table();
    EXPECT_STREQ(t.name, "Outer");
    EXPECT_EQ(t.size, sizeof(demo::Outer));
    ASSERT_EQ(t.count, 5u);
    struct Expect {
        const char* name;
        size_t offset, size;
        common::Field_Kind kind;
    };
    const Expect want[] = {
        {"on", offsetof(demo::Outer, on), 1, common::Field_Kind::Bool},
        {"small", offsetof(demo::Outer, small), 1, common::Field_Kind::Int},
        {"big", offsetof(demo::Outer, big), 8, common::Field_Kind::Uint},
        {"inner", offsetof(demo::Outer, inner), sizeof(demo::Inner), common::Field_Kind::Record},
        {"gain", offsetof(demo::Outer, gain), 4, common::Field_Kind::Float},
    };
    for (uint32_t i = 0; i < t.count; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(t.fields[i].name, want[i].name);
        EXPECT_EQ(t.fields[i].offset, want[i].offset);
        EXPECT_EQ(t.fields[i].size, want[i].size);
        EXPECT_EQ(t.fields[i].kind, want[i].kind);
    }
    // The nested record brings its own table, the enumeration its members.
    ASSERT_EQ(t.fields[3].record, &demo::Inner_table());
    // The search runs through the pointer held by the outer field, so it also shows that a nested
    // table can be reached without knowing its type.
    const common::Field_Info* shade = common::record_table_find(*t.fields[3].record, "shade");
    ASSERT_NE(shade, nullptr);
    EXPECT_EQ(shade->kind, common::Field_Kind::Enum);
    EXPECT_EQ(shade->size, 2u);
    ASSERT_NE(shade->enumeration, nullptr);
    // The argument is the enumerator's value, not its position: Light is second in the list but is
    // found under 7. The value 3 belongs to no member and gives null.
    EXPECT_STREQ(common::enum_table_name(*shade->enumeration, 7), "Light");
    EXPECT_EQ(common::enum_table_name(*shade->enumeration, 3), nullptr);
    EXPECT_EQ(common::record_table_find(t, "missing"), nullptr);
    // Fields start zeroed.
    demo::Outer o;
    // The local o has no initializer, so these zeros have to come from the record's own
    // definition, the nested Inner included.
    EXPECT_FALSE(o.on);
    EXPECT_EQ(o.inner.weight, 0.0);
}

TEST(field_table, tag_values_are_read_go_style) {
    struct Case {
        const char* tags;
        const char* key;
        bool found;
        const char* value;
    };
    // Commas and spaces inside quotes do not end a value. An empty value and an absent key both
    // yield empty text, and only the found flag separates them. A value without its closing quote
    // counts as not found.
    const Case cases[] = {
        {"ui:\"label=On, Off\" render:\"a, b\"", "render", true, "a, b"},
        {"ui:\"label=On, Off\" render:\"a, b\"", "ui", true, "label=On, Off"},
        {"ui:\"hidden\"", "render", false, ""},
        {"ui:\"\"", "ui", true, ""},
        {"uix:\"1\" ui:\"2\"", "ui", true, "2"},      // keys match whole
        {"ui:\"a\\\"b\" k:\"v\"", "k", true, "v"},    // an escaped quote stays inside the value
        {"ui:\"unterminated", "ui", false, ""},
        {"", "ui", false, ""},
        {"  render:\"x\"  ", "render", true, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags);
        // Starts as the opposite of the expected result, so a lookup that never writes the flag
        // fails.
        bool found = !c.found;
        EXPECT_EQ(common::field_tag_lookup(c.tags, c.key, &found), c.value);
        EXPECT_EQ(found, c.found);
    }
    // The value comes back as written between the outer quotes: the backslashes before the inner
    // quotes are kept, not resolved.
    EXPECT_EQ(common::field_tag(demo::Outer_table().fields[4], "ui"), "label=Say \\\"hi\\\"");
}

}  // namespace
