// Text-layer reader: whole files into specs and fields. Every text layer of
// the corpus reads, with as many prim specs as it has prim statements; small
// texts show the grammar's rules as specs and fields, or as message and line;
// failed reads publish no specs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "ir_scene/cpu/usd/usda_reader.h"
#include "support/corpus.h"
#include "usd_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for whole-file reads. read() parses a text into `layer` and leaves the outcome in `err`;
// dump() and error() then turn those two into plain strings that the case tables can compare. The
// pool and table behind the layer come from the base fixture, so one test can read many texts in a
// row against the same pair.
struct Reader_Test : usd_test::Path_Fixture {
    usd::Sdf_Layer layer;
    // True from sdf_layer_init until the layer is destroyed in TearDown. A test that initialises
    // `layer` without going through read() has to set it too, or TearDown will leave that layer
    // undestroyed.
    bool have_layer = false;
    // Message and line of a failed read. The tests look at it after read() has returned false.
    usd::Usda_Read_Error err;

    // The layer was initialised with pointers to the pool and table, so it is destroyed before the
    // base fixture tears down its own state.
    void TearDown() override {
        if (have_layer) usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }
    // Starts from a fresh layer on each call: the previous one is destroyed first, so specs of an
    // earlier case cannot show up in a later dump. Returns the reader's own result and leaves it
    // to the caller to decide whether failure was expected.
    bool read(const std::string& text) {
        if (have_layer) usd::sdf_layer_destroy(&layer);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns bool.
        EXPECT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
        have_layer = true;
        // The length is passed explicitly, so the reader does not depend on a terminating zero to
        // find the end of the text.
        usd::Byte_Slice bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        bool ok = usd::usda_read_layer_from_bytes_with_error(&layer, bytes, "", &err);
        // Checked here rather than in the tests, so all failing texts of the Errors table and the
        // deep nesting texts are held to this rule as well.
        if (!ok) EXPECT_EQ(layer.specs.count, 0u) << "a failed read publishes no specs";
        return ok;
    }
    // Dump without the layer line: one line per spec, fields indented.
    std::string dump() {
        std::string out;
        usd::sdf_layer_dump_text(&layer, out, 4);
        // Cuts everything up to and including the first line break, which is the layer line.
        // Without any line break find() gives npos, npos + 1 wraps to 0, and the whole text is
        // returned.
        return out.substr(out.find('\n') + 1);
    }
    // Joins message and line as "message@line", the form used in the Errors table: a bad character
    // on the second line gives "Unrecognized character in .usda input@2".
    std::string error() { return std::string(err.message) + "@" + std::to_string(err.line); }
};

// Specs and fields of small texts.
TEST_F(Reader_Test, SpecsAndFields) {
    struct Case {
        const char* text;
        const char* dump;
    };
    // Expected dumps are complete, so order matters as much as content. In the late property case
    // `a` and `c` first appear through timeSamples, `b` is declared, then `float a = 3` declares
    // `a`: the order is b, a, and after them the never declared c and v. In the last case the
    // explicit list replaces the earlier prepend, and its repeated @x@ is kept once.
    const Case cases[] = {
        {"#usda 1.0\n", "</> Pseudo_Root\n"},
        {"\xEF\xBB\xBF#usda\t1.0.12  \r\n", "</> Pseudo_Root\n"},
        {"#usda 1.0\ndef Xform \"A\" {\n def \"B\" {}\n float x = 1\n}\nover \"C\" {}\n",
         "</> Pseudo_Root\n    primChildren = [\"A\", \"C\"]\n</A> Prim\n    specifier = Def\n    typeName = \"Xform\"\n"
         "    primChildren = [\"B\"]\n    propertyChildren = [\"x\"]\n</A/B> Prim\n    specifier = Def\n"
         "</A.x> Attribute\n    typeName = \"float\"\n    default = 1\n</C> Prim\n    specifier = Over\n"},
        // Qualifiers and their field order; separators between statements.
        {"#usda 1.0\ndef \"P\" { ;, custom uniform token t = \"a\";; }\n",
         "</> Pseudo_Root\n    primChildren = [\"P\"]\n</P> Prim\n    specifier = Def\n    propertyChildren = [\"t\"]\n"
         "</P.t> Attribute\n    typeName = \"token\"\n    custom = true\n    variability = Uniform\n    default = \"a\"\n"},
        // Late properties follow the declared ones until declared themselves;
        // samples are sorted by time, the last of equal times winning.
        {"#usda 1.0\ndef \"P\" {\n float a.timeSamples = { 2: 1, 1: 0, 2: 5, }\n float b\n"
         " float c.timeSamples = {}\n float a = 3\n float3 v.timeSamples = { 0: 1; 1: None }\n}\n",
         "</> Pseudo_Root\n    primChildren = [\"P\"]\n</P> Prim\n    specifier = Def\n"
         "    propertyChildren = [\"b\", \"a\", \"c\", \"v\"]\n</P.a> Attribute\n    typeName = \"float\"\n"
         "    timeSamples = timeSamples{1: 0, 2: 5}\n    default = 3\n</P.b> Attribute\n    typeName = \"float\"\n"
         "</P.c> Attribute\n    typeName = \"float\"\n    timeSamples = timeSamples{}\n</P.v> Attribute\n"
         "    typeName = \"float3\"\n    timeSamples = timeSamples{0: 1, 1: None}\n"},
        // Relationships and connections: relative paths, None, empty references.
        {"#usda 1.0\ndef \"P\" {\n rel r = [<../Q>, <>, </R>]\n prepend float i.connect = <.x>\n rel n = None\n}\n",
         "</> Pseudo_Root\n    primChildren = [\"P\"]\n</P> Prim\n    specifier = Def\n"
         "    propertyChildren = [\"r\", \"n\", \"i\"]\n</P.r> Relationship\n    targetPaths = listop(explicit [</Q>, </R>])\n"
         "</P.i> Attribute\n    typeName = \"float\"\n    connectionPaths = listop(prepend [</P.x>])\n"
         "</P.n> Relationship\n    targetPaths = listop()\n"},
        // Layer metadata, variant sets, reorder.
        {"#usda 1.0\n(\n doc = \"d\"\n subLayers = [@a.usda@ (offset = 10; scale = 2), @b.usda@]\n)\n"
         "def \"P\" (\n variants = { string v = \"x\" }\n prepend variantSets = \"v\"\n) {\n"
         " variantSet \"v\" = {\n  \"x\" { def \"In\" {} }\n  \"y\" {}\n }\n reorder nameChildren = [b, a]\n}\n",
         "</> Pseudo_Root\n    documentation = \"d\"\n    subLayers = [\"a.usda\", \"b.usda\"]\n"
         "    subLayerOffsets = [(offset 10, scale 2), (offset 0, scale 1)]\n    primChildren = [\"P\"]\n"
         "</P> Prim\n    specifier = Def\n    variantSelection = [\"v\" = \"x\"]\n"
         "    variantSetNames = listop(prepend [\"v\"])\n    primOrder = [\"b\", \"a\"]\n    variantSetChildren = [\"v\"]\n"
         "</P{v=}> Variant_Set\n    variantChildren = [\"x\", \"y\"]\n</P{v=x}> Variant\n    primChildren = [\"In\"]\n"
         "</P{v=x}/In> Prim\n    specifier = Def\n</P{v=y}> Variant\n"},
        // List-op merges within a block, dictionary merges, plain values.
        {"#usda 1.0\ndef \"P\" (\n prepend references = @a.usda@</A>\n append references = [</B> (offset = 1)]\n"
         " customData = { int a = 1 }\n customData = { int b = 2; dictionary d = { string s = \"x\" } }\n"
         " foo = 3000000000\n inactiveIds = [1, 2]\n prepend bar = [1, 2]\n add inherits = </B>\n"
         " \"a comment\"\n) {}\n",
         "</> Pseudo_Root\n    primChildren = [\"P\"]\n</P> Prim\n    specifier = Def\n"
         "    references = listop(prepend [@a.usda@</A>], append [@@</B> (offset 1, scale 1)])\n"
         "    customData = {\"a\": 1, \"b\": 2, \"d\": {\"s\": \"x\"}}\n    foo = 3000000000\n"
         "    inactiveIds = listop(explicit [1, 2])\n    bar = listop(prepend [1, 2])\n"
         "    inheritPaths = listop(append [</B>])\n    comment = \"a comment\"\n"},
        {"#usda 1.0\ndef \"P\" ( prepend references = </A>\n references = [@x@, @x@] ) {}\n",
         "</> Pseudo_Root\n    primChildren = [\"P\"]\n</P> Prim\n    specifier = Def\n"
         "    references = listop(explicit [@x@<>])\n"},
    };
    // A text that fails to read ends the test, since there is no dump worth comparing; a differing
    // dump is reported and the loop goes on to the next case.
    for (const Case& c : cases) {
        ASSERT_TRUE(read(c.text)) << c.text << "\n" << error();
        EXPECT_EQ(dump(), c.dump) << c.text;
    }
}

// One metadata statement on the layer or on a prim: the field it sets, shown
// as crate type, array flag and value.
TEST_F(Reader_Test, MetadataFields) {
    struct Case {
        const char* spec;       // "/" for the layer, "/P" for a prim
        const char* statement;  // inside the block
        // Name the value is stored under, which can differ from the keyword written: `doc` sets
        // documentation, `inherits` sets inheritPaths, `variants` sets variantSelection, and
        // `sublayers` sets subLayers.
        const char* field;
        // Type name, then "[]" if the value is flagged as an array, then the dumped value,
        // separated by blanks.
        const char* shown;
    };
    // For the unregistered name `foo` the literal decides the type: 3 becomes Int, 3000000000
    // exceeds the 32-bit maximum of 2147483647 and becomes Int64, 1e3 becomes Double, a bare word
    // Token and a quoted word String. Registered names convert instead, so `active = 0` is a Bool
    // and `framesPerSecond = 24` a Double. Where a case holds two statements for one field, the
    // row shows the merged result, as with customData, where the nested `b` is overwritten and `a`
    // survives.
    const Case cases[] = {
        {"/P", "\"just a comment\"", "comment", "String \"just a comment\""},
        {"/P", "doc = \"x\"", "documentation", "String \"x\""},
        {"/P", "documentation = \"x\"", "documentation", "String \"x\""},
        {"/", "relocates = { </A>: </B> }", "layerRelocates", "Relocates [</A> -> </B>]"},
        {"/P", "relocates = { <A>: <> }", "relocates", "Relocates [</P/A> -> <>]"},
        {"/", "sublayers = [@a@]", "subLayers", "String_Vector [\"a\"]"},
        {"/P", "active = 0", "active", "Bool false"},
        {"/", "framesPerSecond = 24", "framesPerSecond", "Double 24"},
        {"/", "framePrecision = 3", "framePrecision", "Int 3"},
        {"/P", "permission = public", "permission", "Permission Public"},
        {"/P", "permission = \"private\"", "permission", "Permission Private"},
        {"/P", "kind = \"component\"", "kind", "Token \"component\""},
        {"/P", "displayName = n", "displayName", "String \"n\""},
        {"/P", "allowedTokens = [a, \"1b\"]", "allowedTokens", "Token_Vector [\"a\", \"1b\"]"},
        {"/P", "foo = 3", "foo", "Int 3"},
        {"/P", "foo = 3000000000", "foo", "Int64 3000000000"},
        {"/P", "foo = 1e3", "foo", "Double 1000"},
        {"/P", "foo = bar", "foo", "Token \"bar\""},
        {"/P", "foo = \"bar\"", "foo", "String \"bar\""},
        {"/P", "foo = @a.png@", "foo", "Asset_Path @a.png@"},
        {"/P", "foo = None", "foo", "Value_Block None"},
        {"/P", "foo = true", "foo", "Bool true"},
        {"/P", "foo = [a, \"b\"]", "foo", "Token_Vector [\"a\", \"b\"]"},
        {"/P", "foo = { int a = 1 }", "foo", "Dictionary {\"a\": 1}"},
        {"/", "double metersPerUnit = 0.01", "metersPerUnit", "Double 0.01"},
        {"/P", "string[] names = [\"a\"]", "names", "String [] [\"a\"]"},
        {"/P", "customData = { int x = 1; int x = 2; int y = 3 }", "customData", "Dictionary {\"x\": 2, \"y\": 3}"},
        {"/P", "customData = { dictionary d = { int a = 1; int b = 1 } }\n customData = { dictionary d = { int b = 2 } }",
         "customData", "Dictionary {\"d\": {\"a\": 1, \"b\": 2}}"},
        {"/P", "variants = { string v = \"\" }", "variantSelection", "Variant_Selection_Map [\"v\" = \"\"]"},
        {"/P", "prepend apiSchemas = [\"A\", B]", "apiSchemas", "Token_List_Op listop(prepend [\"A\", \"B\"])"},
        {"/P", "variantSets = \"v\"", "variantSetNames", "String_List_Op listop(explicit [\"v\"])"},
        {"/P", "prepend int ids = [3, 1, 3]", "ids", "Int_List_Op listop(prepend [3, 1])"},
        {"/P", "prepend double w = [0.5]", "w", "Unregistered_Value_List_Op listop(prepend [0.5])"},
        {"/P", "prepend foo = x", "foo", "Token_List_Op listop(prepend [\"x\"])"},
        {"/P", "prepend foo = 1.5", "foo", "Unregistered_Value_List_Op listop(prepend [1.5])"},
        {"/P", "prepend foo = []", "foo", "Token_List_Op listop()"},
        {"/P", "references = <>", "references", "Reference_List_Op listop(explicit [])"},
        {"/P", "references = None", "references", "Reference_List_Op listop()"},
        {"/P", "references = @a@ (offset = 5; customData = { int k = 1 })", "references",
         "Reference_List_Op listop(explicit [@a@<> (offset 5, scale 1)])"},
        {"/P", "prepend references = </A>\n references = </B>", "references", "Reference_List_Op listop(explicit [@@</B>])"},
        {"/P", "prepend references = </A>\n reorder references = </B>", "references", "Reference_List_Op listop()"},
        {"/P", "inherits = [</A>, <>, <B>]", "inheritPaths", "Path_List_Op listop(explicit [</A>, </P/B>])"},
    };
    for (const Case& c : cases) {
        // Wraps the statement in the block it belongs to. For "/" that is a parenthesised block
        // right after the header; for "/P" the block of a prim named P, so `foo = 3` becomes `def
        // "P" (`, ` foo = 3`, `) {}` on lines of their own. Relative paths therefore resolve
        // against /P, and `<B>` is expected as `</P/B>`.
        std::string text = std::string("#usda 1.0\n") + (std::string(c.spec) == "/" ? "(\n " + std::string(c.statement) + "\n)\n"
                                                                                   : "def \"P\" (\n " + std::string(c.statement) + "\n) {}\n");
        // ASSERT is used down to the unpacking because each step needs the result of the one
        // before: a layer that was read, a spec, a field, a value.
        ASSERT_TRUE(read(text)) << text << error();
        auto [spec, has_spec] = usd::sdf_layer_get_spec(&layer, path(c.spec));
        ASSERT_TRUE(has_spec);
        // Fetches the stored representation instead of the finished value, as type and array flag
        // are part of what the table checks.
        auto [rep, has] = usd::sdf_spec_get_field_rep(&layer, spec, tok(c.field));
        ASSERT_TRUE(has) << text;
        auto [value, ok] = usd::sdf_layer_unpack_value_rep(&layer, rep);
        ASSERT_TRUE(ok);
        // Builds the text in the order of the table: `string[] names = ["a"]` gives "String", then
        // " []", then a blank, and sdf_value_dump appends ["a"] to the same string.
        std::string shown = usd::enum_name(usd::value_rep_type(rep));
        if (rep.is_array) shown += " []";
        shown += " ";
        usd::sdf_value_dump(shown, value, &pool, &table);
        EXPECT_EQ(shown, c.shown) << text;
    }
}

// Reads one spline that uses many parts of the syntax at once and checks the resulting structure
// field by field, since the parsed knots, tangents and loop values are easier to pin down there
// than in a dump.
TEST_F(Reader_Test, Splines) {
    // Knot 1 has two values joined by `&`, a `pre` tangent and a linear segment after it; knot 4
    // has a single value, a curve segment and custom data. The curve type, extrapolation and loop
    // entries follow the knots, so the reader must accept settings that come after the knots they
    // affect.
    ASSERT_TRUE(read("#usda 1.0\ndef \"P\" {\n timecode s.spline = {\n  1: 2 & 3; pre (1, 2); post linear,\n"
                     "  4: 5; post curve (0.5); { int k = 1 },\n  hermite,\n  post: sloped(0.5),\n"
                     "  loop: (1, 2, 0, 1, 0.25)\n }\n}\n"))
        << error();
    // Looks the field up by the well-known Spline token on the attribute /P.s, which shows that
    // `s.spline` is stored as a field of `s` and not as a property of its own.
    auto [value, ok] = usd::sdf_layer_get_field_value(&layer, path("/P.s"), usd::token_id(usd::Well_Known_Token::Spline));
    ASSERT_TRUE(ok);
    // Must hold before the next line dereferences value.spline, hence ASSERT.
    ASSERT_EQ(value.tag, usd::Sdf_Value_Tag::Spline);
    const usd::Spline& s = *value.spline;
    // The attribute's declared type `timecode` decides both the data type and the time_valued
    // flag; nothing inside the braces states them.
    EXPECT_EQ(s.data_type, usd::Spline_Data_Type::Time_Code);
    EXPECT_TRUE(s.time_valued);
    EXPECT_EQ(s.curve_type, usd::Spline_Curve_Type::Hermite);
    // `post: sloped(0.5)` with a colon sets the extrapolation of the whole spline, unlike `post`
    // inside a knot, which describes the segment after that knot.
    EXPECT_TRUE(s.has_post_extrap);
    EXPECT_EQ(s.post_extrap_mode, usd::Spline_Extrap_Mode::Sloped);
    EXPECT_EQ(s.post_extrap_slope, 0.5);
    // No `pre:` entry was written. The `pre (1, 2)` of the first knot is a tangent and must not be
    // taken for extrapolation.
    EXPECT_FALSE(s.has_pre_extrap);
    EXPECT_TRUE(s.loop_params.looping);
    // From `loop: (1, 2, 0, 1, 0.25)`: the fourth number is the count of post loops and the fifth
    // the value offset.
    EXPECT_EQ(s.loop_params.num_post_loops, 1);
    EXPECT_EQ(s.loop_params.value_offset, 0.25);
    // Set on the spline as a whole although just the second knot carries a dictionary.
    EXPECT_TRUE(s.has_custom_data);
    // ASSERT, because the lines below index knots 0 and 1.
    ASSERT_EQ(s.knots.count, 2u);
    const usd::Spline_Knot& a = s.knots[0];
    // From `1: 2 & 3`: the value before the `&` is the one approached from the left and lands in
    // pre_value, the one after it in value.
    EXPECT_TRUE(a.dual_valued);
    EXPECT_EQ(a.pre_value, 2.0);
    EXPECT_EQ(a.value, 3.0);
    // `pre (1, 2)` gives slope 1 and width 2, in that order.
    EXPECT_EQ(a.pre_tan_slope, 1.0);
    EXPECT_EQ(a.pre_tan_width, 2.0);
    EXPECT_EQ(a.next_interp, usd::Spline_Interp_Mode::Linear);
    // The word `hermite` comes after both knots in the text, yet the first knot is expected to
    // carry that curve type too.
    EXPECT_EQ(a.curve_type, usd::Spline_Curve_Type::Hermite);
    const usd::Spline_Knot& b = s.knots[1];
    EXPECT_EQ(b.time, 4.0);
    EXPECT_EQ(b.next_interp, usd::Spline_Interp_Mode::Curve);
    // `post curve (0.5)` has one number in its parentheses, and 0.5 is expected as both slope and
    // width.
    EXPECT_EQ(b.post_tan_slope, 0.5);
    EXPECT_EQ(b.post_tan_width, 0.5);
    EXPECT_EQ(b.custom_data.entries.count, 1u);
}

// Each text breaks one rule, and the table fixes the exact message together with the line, so a
// change of wording or of the place where an error is noticed shows up here.
TEST_F(Reader_Test, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"\n#usda 1.0\n", "Missing '#usda' magic header on line 1@1"},
        {"#usda", "Expected whitespace after '#usda'@1"},
        {"#usda 1.1\n", "Unsupported #usda version (expected 1.0 or 1.0.N)@1"},
        {"#usda 1.00\n", "Malformed #usda version string@1"},
        {"#usda 1.0.\n", "Malformed #usda version string@1"},
        {"#usda 1.0.012\n", "Leading zero in #usda patch version is invalid@1"},
        {"#usda 1.0.1a\n", "Non-digit in #usda patch version@1"},
        {"#usda 1.0 # c\n", "Unexpected trailing characters on #usda header line@1"},
        {"#usda 1.0\r\n$", "Unrecognized character in .usda input@2"},
        {"#usda 1.0\n;def \"A\" {}", "Unexpected token at top level of .usda layer@2"},
        {"#usda 1.0\ndef \"A\" {}\ndef \"A\" {}", "Duplicate PrimSpec at the same path@3"},
        {"#usda 1.0\ndef \"A\" { def \"B\" {} over \"B\" {} }", "Duplicate PrimSpec at the same path@2"},
        {"#usda 1.0\ndef \"A\"\n", "Unexpected token in .usda syntax@3"},
        {"#usda 1.0\ndef A {}", "Prim name must be a quoted valid USD identifier@2"},
        {"#usda 1.0\ndef \"A\" {\n", "Unterminated '{' prim/variant body@3"},
        {"#usda 1.0\ndef \"A\" { reorder x = [a] }", "Unknown reorder target inside prim body@2"},
        {"#usda 1.0\ndef \"A\" { reorder properties = [\"1a\"] }", "Invalid identifier in reorder statement@2"},
        {"#usda 1.0\ndef \"A\" {\n reorder properties = [1] }", "Expected identifier or string in list@3"},
        {"#usda 1.0\ndef \"A\" { double s.spline = { loop: (1, 2, 0) } }", "Expected integer or numeric literal@2"},
        {"#usda 1.0\ndef \"A\" { variantSet \"v\" = { \"x\" {} \"x\" {} } }", "Duplicate Variant in VariantSet@2"},
        {"#usda 1.0\ndef \"A\" { float x\n int x }", "Attribute redefinition with mismatched typeName@3"},
        {"#usda 1.0\ndef \"A\" { rel x\n float x }", "Cannot redefine Relationship as Attribute at the same path@3"},
        {"#usda 1.0\ndef \"A\" { prepend float x = 1 }", "ListOp prefix on attribute is only allowed with '.connect'@2"},
        {"#usda 1.0\ndef \"A\" { int x.spline = {} }", "Splines are only supported on double, float, half, or timecode attributes@2"},
        {"#usda 1.0\n( relocates = { <>: </B> } )", "Expected non-empty source path reference in relocates@2"},
        {"#usda 1.0\n( subLayers = [@a@ (customData = {})] )", "customData not permitted in subLayer offset@2"},
        {"#usda 1.0\n( kind = \"component\"", "Unterminated '(' metadata block@2"},
        {"#usda 1.0\n( foo = </p> )", "Unsupported value in metadata assignment@2"},
        {"#usda 1.0\ndef \"A\" ( references = @a@</A.x> ) {}", "Reference target path must be a valid prim path@2"},
        {"#usda 1.0\ndef \"A\" ( prepend dictionary d = {} ) {}", "Unsupported type in ListOp metadata@2"},
        {"#usda 1.0\n( doc = x )", "Expected string value for 'doc'@2"},
        {"#usda 1.0\n( prepend subLayers = [] )", "ListOp prefix not allowed on 'subLayers'@2"},
        {"#usda 1.0\n( active = maybe )", "Expected boolean ('true', 'false', '1', or '0')@2"},
        {"#usda 1.0\n( variants = { token v = \"x\" } )", "Expected 'string' type in variants selection dictionary@2"},
        {"#usda 1.0\n( variants = { string v = x } )", "Expected string variant selection name@2"},
        {"#usda 1.0\n( prepend uint ids = -1 )", "Negative value not allowed for unsigned integer type@2"},
        {"#usda 1.0\ndef \"A\" ( references = @a@<> ) {}", "Empty '<>' path reference in reference arc@2"},
        {"#usda 1.0\ndef \"A\" ( references = </A.x> ) {}", "Internal reference path must be a valid prim path@2"},
        {"#usda 1.0\n( customData = { prepend dictionary d = {} } )", "ListOp prefix not allowed on sub-dictionary@2"},
        {"#usda 1.0\ndef \"A\" { uniform rel r }", "'uniform' qualifier is invalid on a relationship@2"},
        {"#usda 1.0\ndef \"A\" { float x.foo = 1 }", "Unsupported attribute suffix (expected connect, timeSamples, or spline)@2"},
        {"#usda 1.0\ndef \"A\" { float3 v.timeSamples = { 1: x } }", "Unexpected token in .usda syntax@2"},
    };
    // Nonfatal checks, so one run lists all mismatching cases. read() adds its own check that the
    // failed layer holds no specs.
    for (const Case& c : cases) {
        EXPECT_FALSE(read(c.text)) << c.text;
        EXPECT_EQ(error(), c.error) << c.text;
    }
}

// Bodies and dictionaries nested beyond the bound fail with a message, not a
// stack overflow.
TEST_F(Reader_Test, DeepNestingFails) {
    // Deep enough to pass any bound that keeps recursion within a normal stack. The braces are
    // never closed, so a reader that went on to the end of the text would report an unterminated
    // body instead of the message expected here.
    const int depth = 100000;
    std::string text = "#usda 1.0\n";
    // The repeated name causes no duplicate error, because each "A" is nested in the previous one
    // and has a path of its own: /A, /A/A, /A/A/A.
    for (int i = 0; i < depth; ++i) text += "def \"A\" {";
    EXPECT_FALSE(read(text));
    // Compares with the reader's own constant, so the wording is not repeated here. The line is
    // left unchecked.
    EXPECT_STREQ(err.message, usd::USDA_TOO_DEEP);
    // Dictionaries nest in metadata, apart from prim bodies, so they need a check of their own
    // that the bound is applied.
    text = "#usda 1.0\n( customData = ";
    for (int i = 0; i < depth; ++i) text += "{ dictionary d = ";
    EXPECT_FALSE(read(text));
    EXPECT_STREQ(err.message, usd::USDA_TOO_DEEP);
}

// Prim statements counted on their own: lines whose first word is a specifier
// followed by an optional type name and a quoted name.
size_t count_prim_statements(const std::string& text) {
    // Static, because compiling a std::regex is slow and this function runs once per corpus file.
    // The first group demands the start of the line, a brace, a semicolon or a blank before the
    // keyword, so `undef "A"` does not count; the type name is optional, so both `def Xform "A" {`
    // and `over "C" {}` do.
    static const std::regex statement(R"((^|[{;\s])(def|over|class)(\s+[A-Za-z_][A-Za-z0-9_]*)?\s+"[^"]*"\s*[({]?)");
    size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        // Skips blank lines, and lines whose first visible character is `#`, so that prims written
        // in comments are not counted.
        if (start == std::string::npos || line[start] == '#') continue;
        // Adds up all matches of the line, not just whether there is one: `def "A" { def "B" {} }`
        // counts as 2.
        n += size_t(std::distance(std::sregex_iterator(line.begin(), line.end(), statement), std::sregex_iterator()));
    }
    return n;
}

// Dumps of the corpus layers (arrays cut to their first items and length)
// are kept in tests/data/usda_golden; LMK_UPDATE_GOLDENS=1 rewrites them.
void check_golden(const fs::path& file, const std::string& dump) {
    // The golden's name comes from the path below the corpus directory, so files with equal names
    // in different directories keep separate goldens.
    std::string rel = fs::relative(file, std::filesystem::path(lmk_test::corpus_path("usd"))).string();
    // Flattens the path into one file name: a/b.usda becomes a~b.usda and is stored as
    // a~b.usda.txt.
    for (char& c : rel)
        if (c == '/') c = '~';
    fs::path golden = fs::path(LMK_SOURCE_DIR) / "tests/data/usda_golden" / (rel + ".txt");
    // Tests whether the variable is present, not its value, so setting it to 0 also rewrites the
    // goldens.
    if (std::getenv("LMK_UPDATE_GOLDENS")) {
        fs::create_directories(golden.parent_path());
        // Binary here and in the read below, so line endings are neither translated on writing nor
        // on comparing.
        std::ofstream(golden, std::ios::binary) << dump;
        // An updating run compares nothing; it just stores the new dump.
        return;
    }
    std::ifstream in(golden, std::ios::binary);
    // Returns from this function alone. The loop in the calling test continues, so one run reports
    // all missing goldens.
    ASSERT_TRUE(in) << "missing golden " << golden;
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(dump, expected) << file;
}

// Gathers the text layers of the corpus, then reads each one, compares its dump with the stored
// golden, and checks its prim specs against a count taken from the raw text without the parser.
// The last check would still catch lost prims if the goldens had been rewritten from a faulty
// dump.
TEST_F(Reader_Test, CorpusLayersRead) {
    LMK_NEED_CORPUS();
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(std::filesystem::path(lmk_test::corpus_path("usd")))) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        if (ext != ".usda" && ext != ".usd") continue;
        std::ifstream in(e.path(), std::ios::binary);
        // Zero filled, so a file shorter than five bytes leaves zeros behind and fails the
        // comparison. The content decides because a .usd file may hold either the text or the
        // binary format.
        char head[5] = {};
        in.read(head, 5);
        if (std::string(head, 5) == "#usda") files.push_back(e.path());
    }
    // The directory iterator gives no fixed order; sorting makes runs and their first failure
    // repeatable.
    std::sort(files.begin(), files.end());
    // Guards against a loop that passes because it found few or no files.
    ASSERT_GT(files.size(), 100u);
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Stops the whole test at the first unreadable file, unlike the golden and count checks,
        // which let the loop go on.
        ASSERT_TRUE(read(text)) << f << ": " << error();
        check_golden(f, dump());
        size_t prims = 0;
        // Adds 1 for a prim spec and 0 for others. The pseudo root, variants, variant sets and
        // properties are left out, as they have no prim statement in the text.
        for (const usd::Sdf_Spec& s : layer.specs) prims += s.spec_type == usd::Spec_Type::Prim;
        EXPECT_EQ(prims, count_prim_statements(text)) << f;
    }
}

// A package whose root member is a text layer reads through the format registry.
TEST_F(Reader_Test, TextRootOfPackage) {
    LMK_NEED_CORPUS();
    fs::path f = std::filesystem::path(lmk_test::corpus_path("usd/test_assets/NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usdz"));
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A file that could not be opened also yields an empty string, so this catches both a missing
    // and an empty package.
    ASSERT_FALSE(bytes.empty()) << f;
    // Sets the layer up by hand, since read() calls the text reader directly and would bypass the
    // format registry. have_layer is set right after, so that TearDown destroys the layer even if
    // the read below fails.
    ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
    have_layer = true;
    ASSERT_TRUE(usd::sdf_layer_read_from_bytes(&layer, usd::Byte_Slice(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                               f.string()));
    // The layer reports the format of the root member, not of the package around it.
    EXPECT_EQ(layer.format, usd::Sdf_Format_Kind::Usda);
    size_t prims = 0;
    for (const usd::Sdf_Spec& s : layer.specs) prims += s.spec_type == usd::Spec_Type::Prim;
    // Rules out a read that succeeds but brings in nothing from the member; the exact number is
    // not fixed.
    EXPECT_GT(prims, 0u);
}

}  // namespace
