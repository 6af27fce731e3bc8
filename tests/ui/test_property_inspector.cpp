// The property inspector through scripted frames: schemas from field tables
// and tags, rows, sections, nesting, conditions, modified markers and resets,
// the steppers and the direction ball, and the renderer's own settings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory_resource>
#include <string>

#include "renderer/types.h"
#include "test_util.h"
#include "ui/painter.h"
#include "ui/ui_internal.h"
#include "ui/property_inspector.h"

namespace pi_fixture {
// Four members are few enough for the schema test to expect a segmented control; the five members
// of the next enumeration get a dropdown.
enum class Four : uint8_t { Linear = 0, ACES = 1, AgX = 2, Filmic = 3 };
// E is negative and out of sequence, so its value (-7) and its place in the list (4) can't be
// mistaken for each other in a check.
enum class Five : int32_t { Auto_Interactive = 0, B = 1, C = 2, D = 3, E = -7 };
using Vec2f = float[2];
using Vec3f = float[3];
using Vec4f = float[4];
using Vec3d = double[3];
}  // namespace pi_fixture

// The order here is the declaration order that the schema keeps, so enum_names[2] is AgX. Adding
// or moving a member shifts the indices used in the tests below.
#define PI_FOUR_MEMBERS(X) X(Linear) X(ACES) X(AgX) X(Filmic)
LMK_ENUM_TABLE(pi_fixture::Four, PI_FOUR_MEMBERS)
#define PI_FIVE_MEMBERS(X) X(Auto_Interactive) X(B) X(C) X(D) X(E)
LMK_ENUM_TABLE(pi_fixture::Five, PI_FIVE_MEMBERS)

// A nested record without sections (drawn inside a section of its own).
#define PI_INNER_FIELDS(X) X(float, weight, "") X(uint8_t, level, "")
LMK_RECORD_IN(pi_fixture, Inner, PI_INNER_FIELDS)

// Every kind and tag the inspector knows.
#define PI_ALL_FIELDS(X)                                                                        \
    X(uint32_t, rr_min_bounces, "ui:\"section=Sampling,min=0,max=64,soft_max=12\"")             \
    X(float, exposure, "ui:\"label=Exposure,min=-10.0,max=10.0,step=0.1,unit=EV\"")             \
    X(float, dup, "ui:\"label=First,label=Second,min=abc,max=1e,step=0.5.1,soft_max=+2.5e1\"")  \
    X(float, soft_only, "ui:\"soft_max=5\"")                                                    \
    X(double, f64_value, "ui:\"scale=logarithmic\"")                                            \
    X(int64_t, i64_value, "ui:\"scale=cubic,widget=bogus\"")                                    \
    X(int32_t, i32_value, "ui:\"widget=stepper,min=-5,max=5,step=0.4\"")                        \
    X(uint8_t, u8_value, "")                                                                    \
    X(uint16_t, u16_value, " ui:\" read_only , tooltip=Fixed \" ")                              \
    X(uint64_t, u64_value, "ui:\"hidden\"")                                                     \
    X(int8_t, i8_value, "")                                                                     \
    X(int16_t, i16_value, "")                                                                   \
    X(const char*, text_pointer, "")                                                            \
    X(pi_fixture::Vec3d, f64x3, "")                                                             \
    X(int32_t, _private, "")                                                                    \
    X(pi_fixture::Four, AgX_mode, "")                                                           \
    X(pi_fixture::Five, five, "")                                                               \
    X(pi_fixture::Vec2f, v2, "")                                                                \
    X(pi_fixture::Vec3f, sun, "ui:\"widget=direction3d\"")                                      \
    X(pi_fixture::Vec3f, tint, "ui:\"widget=color\"")                                           \
    X(pi_fixture::Vec4f, v4, "")                                                                \
    X(float, share, "ui:\"unit=%\"")                                                            \
    X(bool, toggle, "ui:\"section=Conditions,label=Light Tree BVH\"")                           \
    X(float, if_true, "ui:\"show_if=toggle==true\"")                                            \
    X(float, if_capital_true, "ui:\"show_if=toggle==True\"")                                    \
    X(float, if_agx, "ui:\"show_if=AgX_mode==AgX\"")                                            \
    X(float, if_five_e, "ui:\"show_if=five==E\"")                                               \
    X(float, if_hex, "ui:\"show_if=u8_value==0x10\"")                                           \
    X(float, if_float_eq, "ui:\"show_if=exposure==3\"")                                         \
    X(float, if_float_ne, "ui:\"show_if=exposure!=3\"")                                         \
    X(float, if_missing, "ui:\"show_if=nope==1\"")                                              \
    X(pi_fixture::Inner, inner, "")                                                             \
    X(float, after_inner, "")
LMK_RECORD_IN(pi_fixture, All_Kinds, PI_ALL_FIELDS)

// Integers beyond f32's whole numbers and an unsigned drag without bounds.
#define PI_INT_FIELDS(X)                                       \
    X(uint32_t, big, "ui:\"min=0,max=20000000\"")              \
    X(uint32_t, count, "")                                     \
    X(int64_t, wide, "")                                       \
    X(float, share, "ui:\"unit=%\"")
LMK_RECORD_IN(pi_fixture, Ints, PI_INT_FIELDS)

#define PI_LIGHT_FIELDS(X)                                       \
    X(pi_fixture::Vec3f, direction, "ui:\"widget=direction\"")   \
    X(float, intensity, "ui:\"min=0,max=10\"")
LMK_RECORD_IN(pi_fixture, Light, PI_LIGHT_FIELDS)

using namespace ui;
using namespace ui_test;

// Only records with a field table can be inspected; anything else does not compile.
template <class T>
concept Inspectable = requires(UI_Context* ctx, T* p) { property_struct(ctx, p); };
static_assert(Inspectable<pi_fixture::Light> && Inspectable<renderer::Film_Settings>);
// std::string and Property_Desc are class types too, so being a class is not enough to be
// accepted: a field table must exist for the type.
static_assert(!Inspectable<int> && !Inspectable<std::string> && !Inspectable<Property_Desc>);

namespace {

// Returns a reference into the schema's own field array, not a copy. The condition test relies on
// this when it subtracts addresses to get a field's index.
const Property_Desc& desc_of(const Property_Schema& s, std::string_view name) {
    for (const Property_Desc& d : s.fields)
        if (d.name == name) return d;
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded and the test goes on.
    ADD_FAILURE() << "no field " << name;
    // The first field stands in for the missing one so that callers still get a valid reference.
    // This needs a schema with at least one field.
    return s.fields.front();
}

// A harness drawing one record in a fixed-width panel; `changed` holds the
// inspector's result of the last frame.
template <class T>
struct Panel {
    // Value and defaults start out alike, so no row begins as modified. A test that wants another
    // starting point has to set both.
    T value{};
    T defaults{};
    // Read anew on each draw, so a test can switch the defaults off between two frames of the same
    // panel.
    bool with_defaults = true;
    // Overwritten by each frame. After a helper that runs several frames it tells only about the
    // last one; a change in an earlier frame has to be collected through a hook, as the reset test
    // does.
    bool changed = false;
    // The callback given to the harness captures this, so a copied or moved Panel would go on
    // drawing the old object. Declared last, the harness is destroyed first, while the records it
    // draws still exist.
    Harness h;
    Panel()
        : h([this](UI_Context* ctx) {
              column_begin(ctx, "panel", px(460), fill(), 0, 0, 0, 4, 0, 0, 0, 0);
              changed = with_defaults ? property_struct(ctx, &value, defaults) : property_struct(ctx, &value);
              box_end(ctx);
          }, 800, 1400) {}
};

// Tells whether a box was made for the label, which is how the tests tell a drawn row from a
// skipped one. It says nothing about where the box lies.
bool shows(const Harness& h, std::string_view label) { return h.box(label) != nullptr; }

// ---------------------------------------------------------------------------
// Schemas

TEST(PropertySchema, TitleCaseLabels) {
    // Declared outside the loop so that whatever the formatter allocates from it outlives the
    // comparisons; it is all released at once at the end of the test.
    std::pmr::monotonic_buffer_resource arena;
    // Each underscore turns into one space, with no trimming or merging: "__a__b" keeps two spaces
    // in front and two in the middle. Capitals inside a word stay, so "AgX" is unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rr_min_bounces", "Rr Min Bounces"}, {"Auto_Interactive", "Auto Interactive"}, {"AgX", "AgX"},
        {"__a__b", "  A  B"},                 {"x9_y", "X9 Y"},                          {"", ""},
        {"already Spaced", "Already Spaced"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same source line, so the trace adds the input that tells them
        // apart.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(_format_identifier_title_case(c.in, &arena), c.out);
    }
}

TEST(PropertySchema, EveryKindAndTagOfTheFixture) {
    Harness h([](UI_Context*) {});
    h.frame();
    const Property_Schema& s = *_get_or_build_property_schema(&h.ctx, common::Record_Table_Of<pi_fixture::All_Kinds>::get());
    // Hidden and unsupported fields keep their entries, so a field's index in the schema matches
    // its index in the record table.
    ASSERT_EQ(s.fields.size(), pi_fixture::All_Kinds_table().count);
    using K = Property_Field_Kind;
    using W = Property_Widget;
    const struct {
        const char* name;
        // When a tag gives the label twice the later one wins, so "dup" is called "Second". A name
        // with a leading underscore gets an empty label instead of a Title Case one.
        const char* label;
        // Small signed integers, pointers and vectors of double have no kind of their own. They
        // come out as Unsupported and hidden, without stopping the build of the schema.
        K kind;
        // A number with a soft or hard range becomes a slider and one without becomes a drag,
        // unless the tag names a widget: i32_value has a range but asks for a stepper. An unknown
        // name such as "bogus" counts as no name, so i64_value is a drag.
        W widget;
        // Three things hide a field: the hidden tag (u64_value), an unsupported type (i8_value)
        // and a leading underscore (_private).
        bool hidden;
        // Integers of every width listed use "%d"; the rest, even those that print no number, hold
        // "%.2f". A unit is appended after a space, and a unit of "%" is doubled so that
        // formatting prints one percent sign.
        const char* format;
    } cases[] = {
        {"rr_min_bounces", "Rr Min Bounces", K::U32, W::Slider, false, "%d"},
        {"exposure", "Exposure", K::F32, W::Slider, false, "%.2f EV"},
        {"dup", "Second", K::F32, W::Slider, false, "%.2f"},
        {"soft_only", "Soft Only", K::F32, W::Slider, false, "%.2f"},
        {"f64_value", "F64 Value", K::F64, W::Drag, false, "%.2f"},
        {"i64_value", "I64 Value", K::Int, W::Drag, false, "%d"},
        {"i32_value", "I32 Value", K::I32, W::Stepper, false, "%d"},
        {"u8_value", "U8 Value", K::U8, W::Drag, false, "%d"},
        {"u16_value", "U16 Value", K::U16, W::Drag, false, "%d"},
        {"u64_value", "U64 Value", K::U64, W::Drag, true, "%d"},
        {"i8_value", "I8 Value", K::Unsupported, W::Auto, true, "%.2f"},
        {"i16_value", "I16 Value", K::Unsupported, W::Auto, true, "%.2f"},
        {"text_pointer", "Text Pointer", K::Unsupported, W::Auto, true, "%.2f"},
        {"f64x3", "F64x3", K::Unsupported, W::Auto, true, "%.2f"},
        {"_private", "", K::I32, W::Drag, true, "%d"},
        {"AgX_mode", "AgX Mode", K::Enum, W::Segmented, false, "%.2f"},
        {"five", "Five", K::Enum, W::Dropdown, false, "%.2f"},
        {"v2", "V2", K::Vec2, W::Drag, false, "%.2f"},
        {"sun", "Sun", K::Vec3, W::Direction, false, "%.2f"},
        {"tint", "Tint", K::Vec3, W::Color, false, "%.2f"},
        {"v4", "V4", K::Vec4, W::Drag, false, "%.2f"},
        {"share", "Share", K::F32, W::Drag, false, "%.2f %%"},
        {"toggle", "Light Tree BVH", K::Bool, W::Checkbox, false, "%.2f"},
        {"inner", "Inner", K::Record, W::Nested, false, "%.2f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Property_Desc& d = desc_of(s, c.name);
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.widget, c.widget);
        EXPECT_EQ(d.hidden, c.hidden);
        EXPECT_EQ(d.format, c.format);
    }
    // Ranges: the missing soft bound comes from the hard one, else stays 0.
    const Property_Desc& rr = desc_of(s, "rr_min_bounces");
    // One soft bound is enough to set has_soft_range, while has_soft_min still records that the
    // tag itself gave no lower one.
    EXPECT_TRUE(rr.has_range && rr.has_soft_range && rr.has_min && rr.has_max && !rr.has_soft_min);
    EXPECT_EQ(rr.soft_min, 0.0f);
    EXPECT_EQ(rr.soft_max, 12.0f);
    const Property_Desc& so = desc_of(s, "soft_only");
    // A soft bound doesn't create a hard range: the slider spans 0 to 5, but has_range stays
    // false.
    EXPECT_FALSE(so.has_range);
    EXPECT_EQ(so.soft_min, 0.0f);
    EXPECT_EQ(so.soft_max, 5.0f);
    // Unparsable numbers leave their keys without effect; "+2.5e1" parses.
    const Property_Desc& dup = desc_of(s, "dup");
    // The whole text has to be a number. "1e" lacks its exponent digits, and "0.5.1" is not cut
    // back to 0.5, so the step below stays 0.
    EXPECT_FALSE(dup.has_min || dup.has_max || dup.has_range);
    EXPECT_EQ(dup.step, 0.0f);
    EXPECT_EQ(dup.soft_max, 25.0f);
    // Compared exactly: the parsed text has to round to the same float as the literal.
    EXPECT_EQ(desc_of(s, "exposure").step, 0.1f);
    EXPECT_EQ(desc_of(s, "f64_value").scale, Property_Scale::Log);
    EXPECT_EQ(desc_of(s, "i64_value").scale, Property_Scale::Cubic);
    const Property_Desc& ro = desc_of(s, "u16_value");
    // This tag has spaces around the whole tag, around each item and after the tooltip text. All
    // are trimmed, or the key would not match and the tooltip would end in a space.
    EXPECT_TRUE(ro.read_only);
    EXPECT_EQ(ro.tooltip, "Fixed");
    // Enumerations: Title Case display names and values in declaration order.
    const Property_Desc& five = desc_of(s, "five");
    // Fatal on a mismatch because the lines below index into the arrays.
    ASSERT_EQ(five.enum_names.size(), 5u);
    EXPECT_EQ(five.enum_names[0], "Auto Interactive");
    // The last member sits at index 4 but holds -7, so names and values are parallel arrays and a
    // chosen index must be translated through enum_values.
    EXPECT_EQ(five.enum_values[4], -7);
    EXPECT_EQ(desc_of(s, "AgX_mode").enum_names[2], "AgX");
    // The same table gives the same schema.
    EXPECT_EQ(&s, _get_or_build_property_schema(&h.ctx, &pi_fixture::All_Kinds_table()));
}

// The text to the right of the operator is turned into an integer once, when the schema is built,
// by the kind of the field on the left. Drawing then compares integers only.
TEST(PropertySchema, ConditionsResolveByTheReferencedKind) {
    Harness h([](UI_Context*) {});
    h.frame();
    const Property_Schema& s = *_get_or_build_property_schema(&h.ctx, &pi_fixture::All_Kinds_table());
    // The fields lie in one contiguous array, so the distance of a field's address from data() is
    // the index that show_if_field holds.
    const auto index_of = [&](std::string_view name) { return int32_t(&desc_of(s, name) - s.fields.data()); };
    // The same conversion gives different results by kind: "true" on a bool is 1, a member name on
    // an enumeration is that member's value (AgX is 2, E is -7), "0x10" on an integer is 16, and
    // any number on a float field is 0.
    const struct {
        const char* name;
        Show_If_Op op;
        const char* field;  // null: unresolved
        int64_t value;
    } cases[] = {
        {"if_true", Show_If_Op::Equal, "toggle", 1},
        {"if_capital_true", Show_If_Op::Equal, "toggle", 0},  // only "true" and "1" are true
        {"if_agx", Show_If_Op::Equal, "AgX_mode", 2},
        {"if_five_e", Show_If_Op::Equal, "five", -7},
        {"if_hex", Show_If_Op::Equal, "u8_value", 16},
        {"if_float_eq", Show_If_Op::Equal, "exposure", 0},
        {"if_float_ne", Show_If_Op::Not_Equal, "exposure", 0},
        {"if_missing", Show_If_Op::Equal, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Property_Desc& d = desc_of(s, c.name);
        EXPECT_EQ(d.show_if_op, c.op);
        // An unknown field name gives -1 instead of an error. The drawing test shows the effect:
        // such a row stays visible.
        EXPECT_EQ(d.show_if_field, c.field ? index_of(c.field) : -1);
        EXPECT_EQ(d.show_if_value, c.value);
    }
}

// Writes go through a 64-bit integer whatever the field's width. Without saturation 300 would land
// in a byte as 44, and -1 in an unsigned field as its largest value.
TEST(PropertySchema, FieldWritesSaturateAtTheFieldsRange) {
    Harness h([](UI_Context*) {});
    h.frame();
    const Property_Schema& s = *_get_or_build_property_schema(&h.ctx, &pi_fixture::All_Kinds_table());
    pi_fixture::All_Kinds r;
    // The limits are those of the field's type, not of its tag: rr_min_bounces has max=64 yet
    // takes 4294967295, and i32_value has max=5 yet takes 2147483647. Keeping to the tagged range
    // is up to the widgets. A bool stores any non-zero number as 1.
    const struct {
        const char* name;
        int64_t write;
        int64_t read;
    } cases[] = {
        {"rr_min_bounces", -1, 0},          {"rr_min_bounces", int64_t(1) << 40, 4294967295},
        {"u8_value", 300, 255},             {"u16_value", -5, 0},
        {"i32_value", int64_t(1) << 33, 2147483647}, {"i32_value", -(int64_t(1) << 33), -2147483648LL},
        {"u64_value", -9, 0},               {"i64_value", INT64_MIN, INT64_MIN},
        {"toggle", 42, 1},                  {"AgX_mode", 3, 3},
        {"five", -7, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Property_Desc& d = desc_of(s, c.name);
        // The descriptor says where in the record to write, so record and descriptor must belong
        // to the same table.
        _write_field_from_i64(&r, d, c.write);
        EXPECT_EQ(_read_field_as_i64(&r, d), c.read);
    }
    // Read through the member itself, not the reader function, so a matching mistake in writer and
    // reader could not cancel out.
    EXPECT_EQ(r.five, pi_fixture::Five::E);
    // Kinds without an integer form are left alone.
    r.exposure = 1.5f;
    _write_field_from_i64(&r, desc_of(s, "exposure"), 7);
    EXPECT_EQ(r.exposure, 1.5f);
}

// ---------------------------------------------------------------------------
// Drawing

TEST(PropertyStruct, RowsFollowHiddenFlagsAndConditions) {
    Panel<pi_fixture::All_Kinds> p;
    p.value.exposure = 3;  // float conditions compare 0 whatever the value
    // The zero vector in "sun" is repaired to straight up on the first frame, which counts as a
    // change. The second frame is the first one that can report nothing changed.
    p.h.frames(2);
    EXPECT_FALSE(p.changed);
    for (const char* shown : {"Rr Min Bounces", "Exposure", "Second", "F64 Value", "I32 Value", "U16 Value", "AgX Mode",
                              "Five", "V2", "Sun", "Tint", "V4", "Share", "Light Tree BVH", "If Float Eq", "If Missing",
                              "After Inner"})
        EXPECT_TRUE(shows(p.h, shown)) << shown;
    // The first six are hidden by the schema whatever the record holds. The rest fail their
    // conditions on this data: the toggle is 0 and not 1, the enumerations are 0 and not 2 or -7,
    // u8_value is 0 and not 16.
    for (const char* hidden : {"U64 Value", "I8 Value", "I16 Value", "Text Pointer", "F64x3", "Private", "If True",
                               "If Agx", "If Five E", "If Hex", "If Float Ne"})
        EXPECT_FALSE(shows(p.h, hidden)) << hidden;
    // "True" is not true: it compares 0, which a false toggle matches.
    EXPECT_TRUE(shows(p.h, "If Capital True"));

    // Only the record is changed here. The schema stays as built, and the next frame evaluates
    // each condition against the new values.
    p.value.toggle = true;
    p.value.AgX_mode = pi_fixture::Four::AgX;
    p.value.five = pi_fixture::Five::E;
    p.value.u8_value = 16;
    p.h.frame();
    for (const char* shown : {"If True", "If Agx", "If Five E", "If Hex"}) EXPECT_TRUE(shows(p.h, shown)) << shown;
    // The toggle now reads 1, while the condition still compares with 0.
    EXPECT_FALSE(shows(p.h, "If Capital True"));
}

TEST(PropertyStruct, CollapsedSectionsAndNestedRecords) {
    Panel<pi_fixture::All_Kinds> p;
    p.h.frames(2);
    // The nested record without sections is a section of its own, titled by
    // its label; the field after it lies outside any section.
    ASSERT_TRUE(shows(p.h, "Weight"));
    // Points into the boxes of the last frame, so it is used up before the clicks below draw new
    // ones.
    const UI_Box* after = p.h.box("After Inner");
    ASSERT_NE(after, nullptr);
    // Boxes name their parent by index and UI_NONE ends the chain. Section boxes carry "###sec_"
    // in their labels, so none may turn up on the way to the root.
    for (uint32_t b = after->parent; b != UI_NONE; b = p.h.ctx.boxes[b].parent)
        EXPECT_EQ(p.h.ctx.boxes[b].label.find("###sec_"), std::string_view::npos) << p.h.ctx.boxes[b].label;

    // Collapsing "Sampling" hides its rows up to the next section.
    p.h.click_label("Sampling");
    // One more frame after the click, so that the lookups see boxes built with the section already
    // collapsed.
    p.h.frame();
    // Share and Sun have no section tag of their own: a section tag holds for the fields that
    // follow until another field names a new one.
    for (const char* hidden : {"Rr Min Bounces", "Exposure", "Share", "Sun"}) EXPECT_FALSE(shows(p.h, hidden)) << hidden;
    EXPECT_TRUE(shows(p.h, "Light Tree BVH"));
    // Collapsing the nested record hides its fields, not the rows after it.
    p.h.click_label("Inner");
    p.h.frame();
    EXPECT_FALSE(shows(p.h, "Weight"));
    EXPECT_TRUE(shows(p.h, "After Inner"));
    // Collapsing "Conditions" hides the nested record too (it belongs to it).
    p.h.click_label("Conditions");
    p.h.frame();
    EXPECT_FALSE(shows(p.h, "Inner"));
    // No section box encloses this row, yet it still follows the collapsed state of "Conditions",
    // the last section named before it.
    EXPECT_FALSE(shows(p.h, "After Inner"));
}

TEST(PropertyStruct, ModifiedMarkerAndReset) {
    Panel<pi_fixture::Light> p;
    // Equal values on both sides start the row as unmodified, and 2 lies inside the 0 to 10 range,
    // so the slider can move either way.
    p.value.intensity = p.defaults.intensity = 2;
    // A zero direction would be repaired on the first frame. That would change the value but not
    // the defaults and mark the direction row as modified.
    p.value.direction[1] = p.defaults.direction[1] = 1;
    p.h.frames(2);
    EXPECT_FALSE(shows(p.h, "###mod_bar_Intensity"));
    // Dragging the slider changes the value and shows the marker and "↺".
    const Rect r = p.h.rect("##Prop_intensity");
    // The pointer ends at 0.9 of the width, which on a 0 to 10 range stands for 9. The check below
    // asks only for more than 6.
    p.h.drag(r.x + r.w * 0.5f, r.cy(), r.x + r.w * 0.9f, r.cy());
    p.h.frame();
    EXPECT_GT(p.value.intensity, 6.0f);
    EXPECT_TRUE(shows(p.h, "###mod_bar_Intensity"));
    // Fatal on a miss because the click below needs the button to exist.
    ASSERT_TRUE(shows(p.h, "###reset_Intensity"));
    // The reset copies the default bytes back and reports a change.
    bool reported = false;
    // A click spans several frames and the change shows in just one of them, so the results are
    // gathered with "or" after each frame. Looking at changed after the click could miss it.
    p.h.after_end = [&](UI_Context*) { reported |= p.changed; };
    p.h.click_label("###reset_Intensity");
    EXPECT_TRUE(reported);
    // The default's bytes are copied, so the value is exactly 2 with no rounding on the way.
    EXPECT_EQ(p.value.intensity, 2.0f);
    p.h.after_end = {};
    p.h.frame();
    EXPECT_FALSE(p.changed);
    EXPECT_FALSE(shows(p.h, "###mod_bar_Intensity"));

    // Without defaults: neither marker nor reset.
    p.with_defaults = false;
    // Differs from the default of 2, so a marker would show if the defaults were still being
    // compared.
    p.value.intensity = 9;
    p.h.frames(2);
    EXPECT_FALSE(shows(p.h, "###mod_bar_Intensity"));
    EXPECT_FALSE(shows(p.h, "###reset_Intensity"));
}

TEST(PropertyStruct, IntegerAndUnitRegressions) {
    Panel<pi_fixture::Ints> p;
    // This is 2^24 + 1. A round trip through a 32-bit float would give 16777216, so a slider that
    // wrote its position back on each frame would change it.
    p.value.big = 16777217;  // not a whole f32
    // 2^62 + 1 has too many digits even for a double, which would drop the final 1.
    p.value.wide = (int64_t(1) << 62) + 1;
    p.value.count = 2;
    p.value.share = 12;
    p.h.frames(3);
    // Drawing alone writes nothing back.
    EXPECT_FALSE(p.changed);
    // Compared as integers; a comparison in float would accept the neighbouring value that was
    // lost to rounding.
    EXPECT_EQ(p.value.big, 16777217u);
    EXPECT_EQ(p.value.wide, (int64_t(1) << 62) + 1);
    // A unit holding "%" is text, not a directive.
    const UI_Box* share = p.h.box("##Prop_share");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->text, "12.00 %");
    // An unsigned drag without bounds stops at 0 instead of wrapping.
    const Rect r = p.h.rect("##Prop_count");
    // Starts from 2 and goes 300 pixels left in several moves, so the value passes 0 well before
    // the drag ends.
    p.h.drag(r.cx(), r.cy(), r.cx() - 300, r.cy(), 6);
    EXPECT_EQ(p.value.count, 0u);
    // Typing a number far beyond the field's range saturates.
    p.h.set_modifiers(Mod_Control);
    // Control has to be down just for the click that opens the text entry; it is let go before the
    // characters are typed.
    p.h.click(r.cx(), r.cy());
    p.h.set_modifiers(0);
    p.h.type("1e12");
    p.h.key(Key_Enter);
    p.h.frame();
    // 1e12 is far above the largest 32-bit value, 4294967295. The field has no max tag, so the
    // limit comes from its type.
    EXPECT_EQ(p.value.count, 4294967295u);
}

TEST(PropertyStruct, ReadOnlyFieldsKeepTheirValue) {
    Panel<pi_fixture::All_Kinds> p;
    p.value.u16_value = 5;
    p.h.frames(2);
    const UI_Box* b = p.h.box("##Prop_u16_value");
    ASSERT_NE(b, nullptr);
    // A read-only field still gets its widget box and shows its value; the Disabled flag is what
    // makes it ignore the pointer.
    EXPECT_TRUE(b->flags & Disabled);
    const Rect r = p.h.rect("##Prop_u16_value");
    p.h.drag(r.cx(), r.cy(), r.cx() + 200, r.cy());
    EXPECT_EQ(p.value.u16_value, 5);
}

TEST(PropertyStructDeathTest, MisuseStopsWithItsMessage) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, so it doesn't depend on threads the parent has running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A typed null pointer is needed because the record type is deduced from the argument; a bare
    // nullptr would give no type.
    pi_fixture::Light* none = nullptr;
    EXPECT_DEATH(
        {
            Harness h([&](UI_Context* ctx) { property_struct(ctx, none); });
            h.capture_output = false;
            h.frame();
        },
        "\\[ui/property_struct\\] Struct pointer is nil\\.");
    pi_fixture::Light light;
    // No harness is needed here: the missing context has to be noticed before anything is drawn.
    // The record pointer is valid, so the message can only be about the context.
    EXPECT_DEATH(property_struct(static_cast<UI_Context*>(nullptr), &light),
                 "\\[ui/property_struct\\] UI Context is required\\.");
}

// ---------------------------------------------------------------------------
// The renderer's settings records

// Control+click starts typing into a numeric widget; Enter commits.
template <class T>
void typed_commit(Panel<T>& p, std::string_view widget, std::string_view text) {
    // Taken from the boxes of the last frame, so the panel must have been drawn at least once
    // before this is called.
    const Rect r = p.h.rect(widget);
    p.h.set_modifiers(Mod_Control);
    p.h.click(r.cx(), r.cy());
    p.h.set_modifiers(0);
    p.h.type(text);
    p.h.key(Key_Enter);
    // Another frame lets the panel draw with the committed value before the caller looks at boxes
    // or types again.
    p.h.frame();
}

TEST(PropertyStruct, RenderSettingsRecords) {
    Panel<renderer::Integrator_Settings> integ;
    integ.value.samples_per_pixel = integ.defaults.samples_per_pixel = 64;
    integ.value.max_bounces = integ.defaults.max_bounces = 8;
    integ.h.frames(2);
    const Property_Schema& is = *_get_or_build_property_schema(&integ.h.ctx, &renderer::Integrator_Settings_table());
    const Property_Desc& spp = desc_of(is, "samples_per_pixel");
    EXPECT_EQ(spp.label, "Target Samples");
    EXPECT_EQ(spp.widget, Property_Widget::Slider);
    EXPECT_EQ(spp.scale, Property_Scale::Log);
    EXPECT_EQ(spp.soft_min, 1.0f);
    EXPECT_EQ(spp.soft_max, 4096.0f);
    EXPECT_EQ(spp.format, "%d");
    EXPECT_EQ(desc_of(is, "use_light_tree").widget, Property_Widget::Checkbox);
    for (const char* row : {"Target Samples", "Light Tree BVH", "Max Bounces", "RR Start Bounce",
                            "Transparent Shadow Steps", "Clamp Indirect"})
        EXPECT_TRUE(shows(integ.h, row)) << row;

    // Typed values reach the hard range, beyond the slider's soft one.
    const struct {
        const char* text;
        uint32_t expect;
    } typed[] = {{"10000", 10000}, {"100000", 65536}, {"0", 1}, {"300.5", 301}};
    // 10000 is above the soft 4096 and is kept, 100000 is clamped to the hard 65536 and 0 is
    // raised to 1. 300.5 becomes 301, where rounding halves to even would give 300.
    for (const auto& c : typed) {
        SCOPED_TRACE(c.text);
        typed_commit(integ, "##Prop_samples_per_pixel", c.text);
        EXPECT_EQ(integ.value.samples_per_pixel, c.expect);
    }
    // The last typed value left 301 in the field, which differs from the default of 64.
    EXPECT_TRUE(shows(integ.h, "###mod_bar_Target Samples"));
    // The slider spans 1..4096 logarithmically: its middle is 64.
    integ.value.samples_per_pixel = 64;
    integ.h.frame();
    const Rect r = integ.h.rect("##Prop_samples_per_pixel");
    // Found by label and parent together, since a label like "Fill" is shared by the sliders of a
    // panel.
    const UI_Box* fill_box = nullptr;
    for (const UI_Box& b : integ.h.ctx.boxes)
        if (b.label == "Fill" && b.parent == integ.h.box_index("##Prop_samples_per_pixel")) fill_box = &b;
    ASSERT_NE(fill_box, nullptr);
    // The fill's width is a share of the slider's width. 1, 64 and 4096 are 2^0, 2^6 and 2^12, so
    // 64 lies at 6/12 = 0.5.
    EXPECT_NEAR(fill_box->size[0].value, 0.5f, 1e-3f);
    (void)r;

    Panel<renderer::Film_Settings> film;
    film.value.gamma = film.defaults.gamma = 2.2f;
    film.value.contrast = film.defaults.contrast = 1;
    film.value.saturation = film.defaults.saturation = 1;
    film.h.frames(2);
    const Property_Schema& fs = *_get_or_build_property_schema(&film.h.ctx, &renderer::Film_Settings_table());
    EXPECT_EQ(desc_of(fs, "tonemap_mode").widget, Property_Widget::Dropdown);
    EXPECT_EQ(desc_of(fs, "postprocess_quality").enum_names[0], "Auto Interactive");
    const Property_Desc& ev = desc_of(fs, "exposure_ev");
    EXPECT_EQ(ev.widget, Property_Widget::Slider);
    // With no soft range the slider spans the hard one, and typing has no room beyond it: 25 typed
    // below ends at 10.
    EXPECT_TRUE(ev.has_range && !ev.has_soft_range);  // the clamp case
    EXPECT_EQ(ev.format, "%.2f EV");
    const UI_Box* overlay = nullptr;
    for (const UI_Box& b : film.h.ctx.boxes)
        if (b.label == "OverlayLabel" && b.parent == film.h.box_index("##Prop_exposure_ev")) overlay = &b;
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->text, "0.00 EV");
    typed_commit(film, "##Prop_exposure_ev", "25");
    EXPECT_EQ(film.value.exposure_ev, 10.0f);
    // The dropdown writes the member's value.
    film.h.click_label("##Prop_tonemap_mode");
    // The first click opens the list; this frame draws its entries, so that the next click can
    // find "AgX".
    film.h.frame();
    film.h.click_label("AgX");
    film.h.frame();
    EXPECT_EQ(film.value.tonemap_mode, Tonemap_Mode::AgX);
    // The marker carries the row's label, "View Transform", though the field is called
    // tonemap_mode.
    EXPECT_TRUE(shows(film.h, "###mod_bar_View Transform"));
}

// ---------------------------------------------------------------------------
// Steppers

TEST(Steppers, ButtonsStepAndClamp) {
    // The callback below holds references to these locals, so they are declared before the harness
    // and outlive it.
    int64_t iv = 4;
    float fv = 0.95f;
    bool ic = false, fc = false;
    Harness h([&](UI_Context* ctx) {
        column_begin(ctx, "panel", px(300), fill(), 0, 0, 0, 4, 0, 0, 0, 0);
        ic = stepper_int(ctx, "Ints", &iv, 0.4f, -5, 5);  // step 0.4 rounds to 0, becomes 1
        fc = stepper_float(ctx, "Floats", &fv, 0, 0, 1);  // step 0.1
        box_end(ctx);
    });
    h.frame();
    // The rows build on one another: 4 - 3 = 1, then 1 + 9 stops at 5; 0.95 + 0.1 stops at 1, then
    // 1 - 0.1 = 0.9. Each row also checks that the other stepper's value has not moved, so
    // reordering them changes the expected numbers.
    const struct {
        const char* row;
        const char* button;
        int clicks;
        int64_t int_after;
        float float_after;
    } steps[] = {
        {"Ints", "-###StepperMinus", 3, 1, 0.95f},
        {"Ints", "+###StepperPlus", 9, 5, 0.95f},   // clamped to 5
        {"Floats", "+###StepperPlus", 2, 5, 1.0f},  // 0.95 -> 1.0 (clamped), then unchanged
        {"Floats", "-###StepperMinus", 1, 5, 0.9f},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.row) + s.button);
        const uint32_t row = h.box_index(s.row);
        ASSERT_NE(row, UI_NONE);
        Rect br{};
        // Both steppers use the same button labels, so a lookup by label alone could return the
        // other row's button. The parent index tells them apart.
        for (uint32_t b = 0; b < h.ctx.boxes.size(); ++b)
            if (h.ctx.boxes[b].parent == row && h.ctx.boxes[b].label == s.button)
                br = Rect{h.ctx.boxes[b].rect[0], h.ctx.boxes[b].rect[1], h.ctx.boxes[b].rect[2], h.ctx.boxes[b].rect[3]};
        // The rectangle stays all zero when no button was found, so a positive width proves the
        // search succeeded before any click is made.
        ASSERT_GT(br.w, 0);
        for (int i = 0; i < s.clicks; ++i) h.click(br.cx(), br.cy());
        EXPECT_EQ(iv, s.int_after);
        // A step of 0.1 has no exact float form, hence the tolerance; the integer above is
        // compared exactly.
        EXPECT_NEAR(fv, s.float_after, 1e-6f);
    }
    (void)ic;
    (void)fc;
}

// ---------------------------------------------------------------------------
// The direction ball

Direction_Ball_Draw_Data ball_data(const Harness& h) {
    Direction_Ball_Draw_Data d;
    // The disc box carries the data for its custom drawing, which lets the tests read the shown
    // direction, snap axis and drag state without looking at pixels.
    const UI_Box* disc = h.box("###BallDisc");
    EXPECT_NE(disc, nullptr);
    // The data hangs on an untyped pointer, so its bytes are copied into a typed struct that the
    // caller can keep while later frames run. If the disc is missing, the struct's default values
    // are returned after the recorded failure.
    if (disc && disc->custom_draw_data) std::memcpy(&d, disc->custom_draw_data, sizeof d);
    return d;
}

TEST(DirectionBall, ConstrainToCardinalAxis) {
    const float s = 0.5f;
    // The larger of the two motions picks the turn and the other is dropped: 10 across against 2
    // down yaws by 10 * 0.1 = 1 radian, from +Z towards +X. With no motion at all the yaw case is
    // taken and the direction stays as it was.
    const struct {
        float d[3];
        float dx, dy, speed;
        // 1 stands for a tilt in the X-Y plane, 2 for a yaw about Y, 3 for a tilt in the Z-Y
        // plane. The zero direction, as near to X as to Z, gets 1.
        uint8_t axis;
        // A tilt subtracts dy * speed from the angle in its plane. In the fifth case the angle
        // starts at pi on -Z and drops by 1, so a downward drag raises Y to sin(1). In the last
        // one it goes from pi/2 to pi/2 + 0.5, past the pole to negative X.
        float out[3];
    } cases[] = {
        // Yaw keeps the elevation.
        {{0, 0, 1}, 10, 2, 0.1f, 2, {std::sin(1.0f), 0, std::cos(1.0f)}},
        {{0, s, std::sqrt(1 - s * s)}, 0, 0, 0, 2, {0, s, std::sqrt(1 - s * s)}},
        // Straight up, yawed: leaves the pole... only when h > 1e-4; the pole itself turns about Y on +Z.
        {{0, 1, 0}, 3, 0, 0, 2, {0, 0.70710677f, 0.70710677f}},
        // Tilt in the X-Y plane (closer to X) and in the Z-Y plane (closer to Z).
        {{1, 0, 0.2f}, 0, -10, 0.1f, 1, {std::cos(1.0f), std::sin(1.0f), 0}},
        {{0.1f, 0, -1}, 0, 10, 0.1f, 3, {0, std::sin(1.0f), -std::cos(1.0f)}},
        // A zero direction is taken as straight up.
        {{0, 0, 0}, 0, -5, 0.1f, 1, {-std::sin(0.5f), std::cos(0.5f), 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d[0] << "," << c.d[1] << "," << c.d[2] << " d=" << c.dx << "," << c.dy);
        const Constrained_Direction r = constrain_direction_to_cardinal_axis(c.d, c.dx, c.dy, c.speed);
        EXPECT_EQ(r.axis, c.axis);
        // The expected vector is scaled to unit length here, so a table row need not be exactly
        // normalised.
        float l = std::sqrt(c.out[0] * c.out[0] + c.out[1] * c.out[1] + c.out[2] * c.out[2]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.direction[i], c.out[i] / l, 1e-4f) << i;
    }
}

TEST(DirectionBall, RepairDisplayAndDrags) {
    Panel<pi_fixture::Light> p;
    p.with_defaults = false;
    // A zero vector is repaired to straight up, as a change.
    p.h.frame();
    EXPECT_TRUE(p.changed);
    // The repair is written into the record itself, so the next frame finds a valid direction and
    // reports no change.
    EXPECT_EQ(p.value.direction[1], 1.0f);
    p.h.frame();
    EXPECT_FALSE(p.changed);

    // A non-unit vector is shown normalised and stored unchanged.
    p.value.direction[0] = 3, p.value.direction[1] = 0, p.value.direction[2] = 4;
    p.h.frame();
    EXPECT_FALSE(p.changed);
    // Normalising is for display only: 3, 0, 4 has length 5 and is shown as 0.6, 0, 0.8, while the
    // record keeps its numbers until the user drags.
    EXPECT_EQ(p.value.direction[0], 3.0f);
    const Direction_Ball_Draw_Data shown = ball_data(p.h);
    EXPECT_NEAR(shown.direction[0], 0.6f, 1e-6f);
    EXPECT_NEAR(shown.direction[2], 0.8f, 1e-6f);
    EXPECT_EQ(shown.radius, 24.0f);
    ASSERT_TRUE(shows(p.h, "[0.60, 0.00, 0.80]###DirVector"));

    // A free drag yaws and pitches and stores a unit vector.
    p.value.direction[0] = 0, p.value.direction[1] = 0, p.value.direction[2] = 1;
    p.h.frame();
    const Rect disc = p.h.rect("###BallDisc");
    p.h.drag(disc.cx(), disc.cy(), disc.cx() + 20, disc.cy() - 8, 4);
    // A live view of the record, not a copy: the checks further down read what the later drags
    // have stored.
    const float* v = p.value.direction;
    EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f, 1e-5f);
    EXPECT_GT(v[0], 0.3f);
    EXPECT_GT(v[1], 0.1f);

    // Shift: a mostly horizontal drag keeps the elevation, with the Y guide.
    // (Presses in one spot within 0.35 s count as multi-clicks: wait between.)
    const float elevation = v[1];
    p.h.frames(30);
    p.h.set_modifiers(Mod_Shift);
    p.h.move(disc.cx(), disc.cy());
    p.h.press();
    p.h.move(disc.cx() + 6, disc.cy() + 1);
    p.h.move(disc.cx() + 12, disc.cy() + 2);
    // Checked before the release, while the drag is still going on and its guide is on show.
    EXPECT_EQ(ball_data(p.h).snap_axis, 2);
    EXPECT_TRUE(ball_data(p.h).dragging);
    p.h.release();
    EXPECT_NEAR(v[1], elevation, 1e-5f);
    // A mostly vertical drag drops the horizontal motion and tilts in the
    // vertical plane through the closer axis.
    p.value.direction[0] = 0.2f, p.value.direction[1] = 0, p.value.direction[2] = 1;
    p.h.frames(30);
    p.h.move(disc.cx(), disc.cy());
    p.h.press();
    p.h.move(disc.cx() + 1, disc.cy() - 6);
    p.h.move(disc.cx() + 2, disc.cy() - 12);
    // Z is 1 against an X of 0.2, so the tilt takes the Z-Y plane. That drops X, which is why it
    // is 0 below.
    EXPECT_EQ(ball_data(p.h).snap_axis, 3);
    p.h.release();
    p.h.set_modifiers(0);
    EXPECT_NEAR(v[0], 0.0f, 1e-6f);
    EXPECT_GT(v[1], 0.2f);

    // A double-click resets to straight up.
    p.h.frames(30);
    p.h.double_click(disc.cx(), disc.cy());
    EXPECT_NEAR(v[1], 1.0f, 1e-6f);
}

TEST(DirectionBall, CustomDrawThroughThePainter) {
    Harness h([](UI_Context*) {});
    h.frame();
    // More room than the largest drawing here needs (8), so only the lowered capacity further down
    // can cut a drawing short.
    UI_Prim_GPU prims[32];
    uint32_t count = 0;
    Painter p;
    p.ctx = &h.ctx;
    // A 48-pixel square at (100, 50) puts the centre at x = 124, the number the glow's position is
    // checked against.
    p.rect[0] = 100, p.rect[1] = 50, p.rect[2] = 48, p.rect[3] = 48;
    p.prims = prims;
    // The painter counts through this pointer, so the test sees the number of primitives without
    // asking the painter.
    p.count = &count;
    p.capacity = 32;
    // Takes its data by value, so each call hands the drawing function a copy and d can be edited
    // between calls. Resetting the count makes the indices below start at this drawing's first
    // primitive; entries past the count are left over from earlier ones.
    auto draw = [&](Direction_Ball_Draw_Data d) {
        count = 0;
        _direction_ball_custom_draw(&h.ctx, 0, &p, &d);
    };
    // Facing the viewer: disc, crosshair (2), ring, glow, needle, tip dot.
    Direction_Ball_Draw_Data d;
    d.direction[0] = 0, d.direction[1] = 0, d.direction[2] = 1;
    draw(d);
    // The count is fatal because the checks below pick primitives by their place in the drawing
    // order.
    ASSERT_EQ(count, 7u);
    EXPECT_EQ(prims[0].kind, uint8_t(UI_Prim_Kind::Rect_Box));
    EXPECT_EQ(prims[0].pos[0], 100.0f);
    EXPECT_EQ(prims[0].size[0], 48.0f);
    const UI_Prim_GPU& glow = prims[4];
    EXPECT_EQ(glow.kind, uint8_t(UI_Prim_Kind::Rect_Box));
    // The glow is a circle of radius 7 around x = 124, so its box starts at 117. The corner radius
    // is stored in half pixels, hence 14.
    EXPECT_EQ(glow.pos[0], 124.0f - 7);
    EXPECT_EQ(glow.radii_half[0], 14);
    EXPECT_EQ(glow.color0[3], 65);
    const UI_Prim_GPU& tip = prims[6];
    EXPECT_EQ(tip.size[0], 8.0f);
    EXPECT_EQ(tip.stroke_quarter, 6);
    EXPECT_EQ(tip.color0[0], 255);
    EXPECT_EQ(tip.color1[2], 240);
    // Pointing away: a dashed needle and a hollow tip, no glow.
    d.direction[2] = -1;
    draw(d);
    // Without the glow the needle moves up from index 5 to index 4, where the next line finds it
    // drawn as a curve.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(prims[4].kind, uint8_t(UI_Prim_Kind::Bezier_Curve));
    // Snapped drags add the guide line of their axis.
    d.direction[0] = 1, d.direction[2] = 0;
    // The guide is looked for with both a running drag and a snap axis set, as during a Shift
    // drag.
    d.dragging = true;
    d.snap_axis = 1;
    draw(d);
    // Sideways, with Z at 0, still counts as facing the viewer: the seven primitives from before
    // plus the guide, which comes at index 4, ahead of the glow.
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(prims[4].kind, uint8_t(UI_Prim_Kind::Bezier_Curve));
    // A full painter takes nothing more; a tiny radius draws nothing.
    p.capacity = 5;
    draw(d);
    // The same data needs 8 primitives, so drawing stops at the capacity and writes nothing past
    // it.
    EXPECT_EQ(count, 5u);
    p.capacity = 32;
    d.radius = 2;
    draw(d);
    EXPECT_EQ(count, 0u);
    // Called directly because the helper always passes the address of a struct. Missing data adds
    // nothing, so the count stays at the 0 left by the draw before.
    _direction_ball_custom_draw(&h.ctx, 0, &p, nullptr);
    EXPECT_EQ(count, 0u);
}

}  // namespace
