// Path text: character rules, parsing, joining, stripping variant selections
// and moving paths to a new prefix.

#include <gtest/gtest.h>

#include <string>

#include "usd_test_fixture.h"
#include "ir_scene/cpu/usd/usd_internal.h"

namespace {

using usd::Path_Id;
using K = usd::Sdf_Path_Node_Kind;
using UsdPathText = usd_test::Path_Fixture;

// Read by column, the rules widen in two directions. A property name is identifiers joined by
// single colons, so "a:b" passes there and nowhere else. A variant name may also start with a
// digit, "-" or a dot and may hold "|", but a dot further in, as in "a.b", is refused. Non-ASCII
// digits and numbers count after the first character only, and malformed UTF-8 refuses the whole
// name under all three rules. The split literal before "a" keeps that letter from being read as
// one more hex digit of the escape.
TEST(UsdPathNames, CharacterRules) {
    struct Case {
        const char* text;
        bool identifier;
        bool property;
        bool variant;
    } cases[] = {
        {"a", true, true, true},
        {"_a1", true, true, true},
        {"A_b_C", true, true, true},
        {"1a", false, false, true},
        {"", false, false, false},
        {"a:b", false, true, false},
        {"a:b:c", false, true, false},
        {":a", false, false, false},
        {"a:", false, false, false},
        {"a::b", false, false, false},
        {"a-b", false, false, true},
        {"-a", false, false, true},
        {".a", false, false, true},
        {"a.b", false, false, false},
        {"|a|", false, false, true},
        {"a b", false, false, false},
        {"\xC3\xA9t\xC3\xA9", true, true, true},             // "été"
        {"\xE5\x90\x8D\xE5\x89\x8D", true, true, true},      // two CJK letters
        {"a\xC2\xB9", true, true, true},                     // a + superscript one (other number)
        {"\xC2\xB9" "a", false, false, true},                // superscript one first
        {"a\xD9\xA3", true, true, true},                     // a + Arabic-Indic three (decimal digit)
        {"\xD9\xA3", false, false, true},                    // that digit alone
        {"a\xE2\x85\xA0", true, true, true},                 // a + Roman numeral one (letter number)
        {"a\xC2\xA9", false, false, false},                  // copyright sign: a symbol
        {"a\xC3", false, false, false},                      // truncated sequence
        {"\xC0\xAF", false, false, false},                   // overlong "/"
        {"a\xED\xA0\x80", false, false, false},              // encoded surrogate
        {"a\xF4\x90\x80\x80", false, false, false},          // beyond U+10FFFF
        {"a\xFF", false, false, false},
    };
    for (const Case& c : cases) {
        // All rows share the three checks below, so a failure message needs the text to tell which
        // row it belongs to.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(usd::sdf_is_valid_identifier(c.text), c.identifier);
        EXPECT_EQ(usd::sdf_is_valid_property_name(c.text), c.property);
        EXPECT_EQ(usd::sdf_is_valid_variant_name(c.text), c.variant);
    }
}

// The result is the index of the bracket that closes the one at the given position, or -1. In
// "[a[b]c]" the depth from index 0 goes 1, 2, 1, 0 and reaches zero at 6, while from index 2 it
// does so at 4. The -1 cases are an unclosed bracket, a start that is not an opening bracket, and
// a start beyond the end of the text.
TEST(UsdPathNames, MatchingBracket) {
    EXPECT_EQ(usd::_find_matching_bracket("a[b]", 1), 3);
    EXPECT_EQ(usd::_find_matching_bracket("[a[b]c]", 0), 6);
    EXPECT_EQ(usd::_find_matching_bracket("[a[b]c]", 2), 4);
    EXPECT_EQ(usd::_find_matching_bracket("[a[b]", 0), -1);
    EXPECT_EQ(usd::_find_matching_bracket("a]", 0), -1);
    EXPECT_EQ(usd::_find_matching_bracket("[", 5), -1);
}

// Accepted rows also fix the printed form, which may differ from the input: "/a/.p" prints as
// "/a.p", a prim after a selection gains its slash, and blanks inside braces vanish. Two rows look
// alike but differ: in "/a.p.mapper[/b]" the word follows a property and makes a Mapper, while in
// "/a.mapper" it is the property's own name, and such a property refuses a target. An empty
// selection "{v=}" is accepted although the empty string is not a valid variant name.
TEST_F(UsdPathText, ParsesTheGrammar) {
    struct Case {
        const char* in;
        const char* out;  // printed text, "<fail>" when refused
        K kind;
    } cases[] = {
        {"/", "/", K::Root},
        {".", ".", K::Root},
        {"..", "..", K::Prim},
        {"../..", "../..", K::Prim},
        {"../a", "../a", K::Prim},
        {"../.p", "../.p", K::Prim_Property},
        {"a/b", "a/b", K::Prim},
        {".p", ".p", K::Prim_Property},
        {"/a", "/a", K::Prim},
        {"/a/b/c", "/a/b/c", K::Prim},
        {"/a.b:c", "/a.b:c", K::Prim_Property},
        {"/a/.p", "/a.p", K::Prim_Property},
        {"/a{v=x}b", "/a{v=x}/b", K::Prim},
        {"/a{v=x}/b", "/a{v=x}/b", K::Prim},
        {"/a{v=x}", "/a{v=x}", K::Prim_Variant_Selection},
        {"/a{v=x}{w=y}", "/a{v=x}{w=y}", K::Prim_Variant_Selection},
        {"/a{v=x}.p", "/a{v=x}.p", K::Prim_Property},
        {"/a{ v = x }", "/a{v=x}", K::Prim_Variant_Selection},
        {"/a{v=}", "/a{v=}", K::Prim_Variant_Selection},
        {"/a{v=-x}", "/a{v=-x}", K::Prim_Variant_Selection},
        {"/a{v=.x}", "/a{v=.x}", K::Prim_Variant_Selection},
        {"/a{v=1}", "/a{v=1}", K::Prim_Variant_Selection},
        {"a{v=x}", "a{v=x}", K::Prim_Variant_Selection},
        {"/\xC3\xA9t\xC3\xA9/b", "/\xC3\xA9t\xC3\xA9/b", K::Prim},
        {"/a.rel[/b/c]", "/a.rel[/b/c]", K::Target},
        {"/a.rel[../c]", "/a.rel[../c]", K::Target},
        {"/a.rel[/b.r[/c]]", "/a.rel[/b.r[/c]]", K::Target},
        {"/a.rel[/b].x", "/a.rel[/b].x", K::Relational_Attribute},
        {"/a.rel[/b].x[/c]", "/a.rel[/b].x[/c]", K::Target},
        {"/a.rel[/b].x.expression", "/a.rel[/b].x.expression", K::Expression},
        {"/a.p.mapper[/b]", "/a.p.mapper[/b]", K::Mapper},
        {"/a.p.mapper[/b].arg", "/a.p.mapper[/b].arg", K::Mapper_Arg},
        {"/a.p.expression", "/a.p.expression", K::Expression},
        {"/a.mapper", "/a.mapper", K::Prim_Property},
        // Refused.
        {"", "<fail>", K::Empty},
        {"//", "<fail>", K::Empty},
        {"/.", "<fail>", K::Empty},
        {"/{v=x}", "<fail>", K::Empty},
        {"{v=x}", "<fail>", K::Empty},
        {"./a", "<fail>", K::Empty},
        {"/a/", "<fail>", K::Empty},
        {"/a.", "<fail>", K::Empty},
        {"/a/../b", "<fail>", K::Empty},
        {"/1a", "<fail>", K::Empty},
        {"/a.b::c", "<fail>", K::Empty},
        {"/a{1v=x}", "<fail>", K::Empty},
        {"/a{v=x.y}", "<fail>", K::Empty},
        {"/a{vx}", "<fail>", K::Empty},
        {"/a{v=x", "<fail>", K::Empty},
        {"/a{v=x}/", "<fail>", K::Empty},
        {"/a{v=x}/.p", "<fail>", K::Empty},
        {"/a//b", "<fail>", K::Empty},
        {"/a/{v=x}", "<fail>", K::Empty},
        {"../", "<fail>", K::Empty},
        {"..a", "<fail>", K::Empty},
        {"../{v=x}", "<fail>", K::Empty},
        {"/a.rel[/b", "<fail>", K::Empty},
        {"/a.rel[]", "<fail>", K::Empty},
        {"/a.rel[/b]x", "<fail>", K::Empty},
        {"/a.rel[/b][/c]", "<fail>", K::Empty},
        {"/a.p.q", "<fail>", K::Empty},
        {"/a.mapper[/b]", "<fail>", K::Empty},
        {"/a.p.expression.q", "<fail>", K::Empty},
        {"/a b", "<fail>", K::Empty},
        {"/a.p[/b]]", "<fail>", K::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto [id, ok] = usd::sdf_path_parse(&table, &pool, c.in);
        EXPECT_EQ(ok ? text(id) : std::string("<fail>"), c.out);
        // This runs for refused rows too, so the id handed back by a failed parse must still lead
        // to a node, one of kind Empty.
        EXPECT_EQ(node(id).kind, c.kind);
    }
    // Both spellings of a prim below a selection are one path.
    EXPECT_EQ(path("/a{v=x}b"), path("/a{v=x}/b"));
}

// Paths are compared by id here, which works because equal paths in one table share one id. The
// checks follow the two links of a node: parent for what stands before it, and target_path for the
// path inside the brackets.
TEST_F(UsdPathText, ParsedPathsHaveTheirElements) {
    Path_Id t = path("/a.rel[/b/c]");
    EXPECT_EQ(node(t).target_path, path("/b/c"));
    EXPECT_EQ(node(t).parent, path("/a.rel"));

    // A relative target stays as written. It is not resolved against /a when parsed, so its node
    // lacks the absolute flag.
    Path_Id rel = path("/a.rel[../c]");
    Path_Id target = node(rel).target_path;
    EXPECT_EQ(text(target), "../c");
    EXPECT_FALSE(node(target).flags & usd::SDF_PATH_FLAG_ABSOLUTE);

    // The outer target_path is itself a Target node, /b.r[/c], whose own target_path is the prim
    // /c. Each bracket level is therefore one more hop.
    Path_Id nested = path("/a.rel[/b.r[/c]]");
    Path_Id inner = node(nested).target_path;
    EXPECT_EQ(node(inner).kind, K::Target);
    EXPECT_EQ(node(node(inner).target_path).kind, K::Prim);
    EXPECT_EQ(text(node(inner).target_path), "/c");

    // The mapper's parent is the property itself, so the word "mapper" adds no node between them.
    Path_Id m = path("/a.p.mapper[/b]");
    EXPECT_EQ(node(m).parent, path("/a.p"));
    EXPECT_EQ(node(m).target_path, path("/b"));

    // Parent steps are prims named "..".
    Path_Id up = path("../a");
    EXPECT_EQ(usd::token_to_string(&pool, node(node(up).parent).name), "..");
    EXPECT_EQ(node(node(up).parent).parent, usd::PATH_RELATIVE_ROOT);
}

// Parsing gets as far as /a/b/c.p and is refused at ".q", since a property cannot follow a
// property. The second parse uses the same table and must succeed on the part that was good.
TEST_F(UsdPathText, AFailedParseLeavesNoBrokenNodes) {
    EXPECT_EQ(parsed("/a/b/c.p.q"), "<fail>");
    // What was appended before the failure is a valid path.
    EXPECT_EQ(usd::sdf_path_parse(&table, &pool, "/a/b/c.p").second, true);
}

TEST_F(UsdPathText, TargetNesting) {
    // Each round wraps the text once more: one level gives "/a.r[/x]", two give "/a.r[/a.r[/x]]".
    auto nest = [](int levels) {
        std::string s = "/x";
        for (int i = 0; i < levels; ++i) s = "/a.r[" + s + "]";
        return s;
    };
    // The depth limit may lie anywhere from 40 up to just below 2000. These two bounds are all the
    // test demands: 40 levels must print back unchanged, 2000 must be refused.
    std::string deep = nest(40);
    EXPECT_EQ(parsed(deep), deep);
    // Bracket nesting from a file cannot exhaust the stack: far beyond any real
    // use it fails cleanly.
    EXPECT_EQ(parsed(nest(2000)), "<fail>");
    // Appending a crate element is a separate way into the bracket parser, so the depth limit has
    // to hold there as well.
    std::string crate_deep = "[" + nest(2000) + "]";
    EXPECT_FALSE(usd::sdf_path_append_crate_element(&table, &pool, path("/q.p"), crate_deep, false).second);
}

// Each leading ".." takes one element off the anchor: "/a/b/c" with "../../d/e" drops c and b,
// then adds d and e to give "/a/d/e". Climbing above the root fails. Selections in the anchor are
// dropped even when "." adds nothing, and an absolute second path replaces the anchor. The anchor
// must be an absolute root or prim path, and the root cannot carry a property. A ".." inside
// brackets belongs to the target and is left alone.
TEST_F(UsdPathText, Join) {
    struct Case {
        const char* anchor;
        const char* rel;
        const char* out;
    } cases[] = {
        {"/a", "b", "/a/b"},
        {"/a", ".p", "/a.p"},
        {"/a/b", "../c", "/a/c"},
        {"/a/b/c", "../../d/e", "/a/d/e"},
        {"/a", "..", "/"},
        {"/", "..", "<fail>"},
        {"/a", "../..", "<fail>"},
        {"/a", "./b", "<fail>"},
        {"/a", ".", "/a"},
        {"/a{v=x}", "b", "/a/b"},
        {"/a{v=x}b", ".", "/a/b"},
        {"/a", "/z/y", "/z/y"},
        {"/", "b", "/b"},
        {"/", ".p", "<fail>"},
        {"/a", "", "<fail>"},
        {"/a", "../", "<fail>"},
        {"/a", "..b", "<fail>"},
        {"/a", "b.rel[../c]", "/a/b.rel[../c]"},
        {"/a.p", "b", "<fail>"},
        {"a", "b", "<fail>"},
        {".", "b", "<fail>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.anchor) + " + " + c.rel);
        auto [id, ok] = usd::sdf_path_join(&table, &pool, path(c.anchor), c.rel);
        EXPECT_EQ(ok ? text(id) : std::string("<fail>"), c.out);
    }
    // An anchor id of 0 must be refused even though the relative part is good.
    EXPECT_FALSE(usd::sdf_path_join(&table, &pool, 0, "b").second);
}

// Selections go from target paths as well as from the main path, so "/a{v=x}b.c[/d{w=y}e]" becomes
// "/a/b.c[/d/e]". The rows with a mapper argument, an expression and a relational attribute are
// there because the elements after a removed selection must be put back with their own kind.
TEST_F(UsdPathText, StripVariantSelections) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a{v=x}b.c[/d{w=y}e]", "/a/b.c[/d/e]"},
        {"/a{v=x}", "/a"},
        {"/a{v=x}{w=y}b", "/a/b"},
        {"/a{v=x}.p.mapper[/m{s=t}].arg", "/a.p.mapper[/m].arg"},
        {"/a{v=x}.p.expression", "/a.p.expression"},
        {"/a{v=x}.r[/b].q", "/a.r[/b].q"},
        {"a{v=x}b", "a/b"},
        {"/a/b", "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text(usd::sdf_path_strip_all_variant_selections(&table, &pool, path(c.in))), c.out);
    }
    Path_Id plain = path("/a/b.c");
    // With nothing to strip, the very same id comes back, and 0 stays 0.
    EXPECT_EQ(usd::sdf_path_strip_all_variant_selections(&table, &pool, plain), plain);
    EXPECT_EQ(usd::sdf_path_strip_all_variant_selections(&table, &pool, 0), 0u);

    // More elements than any fixed stack would hold.
    std::string deep = "/r{v=x}";
    std::string want = "/r";
    // The numbered names are all different, so a lost or swapped element shows up in the text.
    for (int i = 0; i < 300; ++i) {
        deep += "/c" + std::to_string(i);
        want += "/c" + std::to_string(i);
    }
    EXPECT_EQ(text(usd::sdf_path_strip_all_variant_selections(&table, &pool, path(deep))), want);
}

// Matching goes by whole elements, so "/ab" is not below "/a". The path itself must lie under the
// old prefix or the call fails, but a target outside it is merely kept, as with "[/q]". A
// selection can be part of the prefix, which is how {v=x} turns into {v=y}. A property as new
// prefix fails when a prim would have to follow it.
TEST_F(UsdPathText, ReplacePrefix) {
    struct Case {
        const char* in;
        const char* old_prefix;
        const char* new_prefix;
        const char* out;
    } cases[] = {
        {"/a/b.rel[/a/c]", "/a", "/z", "/z/b.rel[/z/c]"},
        {"/q/b", "/a", "/z", "<fail>"},
        {"/a", "/a", "/z", "/z"},
        {"/a/b{v=x}c.p", "/a", "/z/y", "/z/y/b{v=x}/c.p"},
        {"/a/b.rel[/q]", "/a", "/z", "/z/b.rel[/q]"},
        {"/a/b.p.mapper[/a/m].arg", "/a", "/z", "/z/b.p.mapper[/z/m].arg"},
        {"/a/b.p.expression", "/a/b", "/c", "/c.p.expression"},
        {"/a/b.r[/a].q", "/a", "/z", "/z/b.r[/z].q"},
        {"/a{v=x}/b", "/a{v=x}", "/a{v=y}", "/a{v=y}/b"},
        {"/a/b", "/a", "/z.p", "<fail>"},
        {"/ab", "/a", "/z", "<fail>"},
        {"/a/b", "/", "/z", "/z/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto [id, ok] = usd::sdf_path_replace_prefix(&table, &pool, path(c.in), path(c.old_prefix),
                                                     path(c.new_prefix));
        EXPECT_EQ(ok ? text(id) : std::string("<fail>"), c.out);
    }
    std::string deep = "/a";
    std::string want = "/z";
    for (int i = 0; i < 300; ++i) {
        deep += "/c" + std::to_string(i);
        want += "/c" + std::to_string(i);
    }
    // Of the 301 prims only the first is replaced; the other 300 must be rebuilt below /z in their
    // old order.
    auto moved = usd::sdf_path_replace_prefix(&table, &pool, path(deep), path("/a"), path("/z"));
    EXPECT_EQ(text(moved.first), want);
}

}  // namespace
