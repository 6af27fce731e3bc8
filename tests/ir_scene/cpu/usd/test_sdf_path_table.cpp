// Path table: roots, the append rules for every parent kind, node fields, full
// texts, lookups, and paths longer or deeper than any fixed buffer.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "usd_test_fixture.h"

namespace {

using usd::Path_Id;
using usd::Sdf_Path_Node_Kind;
using K = usd::Sdf_Path_Node_Kind;
using UsdPathTable = usd_test::Path_Fixture;

// Exercises the table that interns paths as nodes: appending an element to a parent id gives a
// node id, and appending or parsing the same thing again gives the same id. Ids 0, 1 and 2 are the
// empty path, "/" and ".", and a refused append answers id 0 with false. Tests grow a fresh table
// through appends and parses, then look at node fields, printed text or the number of tokens in
// the pool. Text and nodes are checked against each other, because a printed path has to lead back
// to its own node.
TEST_F(UsdPathTable, RootsAndEmptyPath) {
    EXPECT_EQ(text(0), "");
    EXPECT_EQ(text(1), "/");
    EXPECT_EQ(text(2), ".");
    EXPECT_EQ(node(1).kind, K::Root);
    EXPECT_EQ(node(1).flags, usd::SDF_PATH_FLAG_ABSOLUTE);
    // A root is its own prim path, just as a prim is.
    EXPECT_EQ(node(1).prim_path, 1u);
    EXPECT_EQ(node(2).kind, K::Root);
    EXPECT_EQ(node(2).flags, 0);
    EXPECT_EQ(node(2).prim_path, 2u);
    EXPECT_EQ(node(0).kind, K::Empty);

    Path_Id abs = path("/a/b.c");
    Path_Id rel = path("a/b");
    // Absolute and relative paths hang from different roots, so "a/b" has the prefix "." but not
    // "/". The empty path is no prefix of anything here and has none itself.
    EXPECT_TRUE(usd::sdf_path_has_prefix(&table, abs, 1));
    EXPECT_FALSE(usd::sdf_path_has_prefix(&table, rel, 1));
    EXPECT_TRUE(usd::sdf_path_has_prefix(&table, rel, 2));
    EXPECT_FALSE(usd::sdf_path_has_prefix(&table, abs, 0));
    EXPECT_FALSE(usd::sdf_path_has_prefix(&table, 0, 1));

    // Lookups beyond the table answer with the empty node.
    usd::Sdf_Path_Node beyond = node(1000000);
    EXPECT_EQ(beyond.kind, K::Empty);
    EXPECT_EQ(beyond.parent, 0u);
    EXPECT_EQ(usd::sdf_path_get_parent(&table, 1000000), 0u);
    EXPECT_EQ(text(1000000), "");
}

TEST_F(UsdPathTable, AppendAcceptanceByParentKind) {
    // Builds one parent of each kind for the table below: /a, /a{v=x}, /a.p, /a.p[/b], /a.p[/b].q,
    // /a.p.mapper[/b], /a.p.mapper[/b].m and /a.p.expression. Prim b is the target inside these
    // parents, and t is the one appended to them later.
    Path_Id prim = usd::sdf_path_append_child(&table, &pool, 1, tok("a")).first;
    Path_Id b = usd::sdf_path_append_child(&table, &pool, 1, tok("b")).first;
    Path_Id t = usd::sdf_path_append_child(&table, &pool, 1, tok("t")).first;
    Path_Id pvs = usd::sdf_path_append_variant_selection(&table, &pool, prim, tok("v"), tok("x")).first;
    Path_Id prop = usd::sdf_path_append_property(&table, &pool, prim, tok("p")).first;
    Path_Id target = usd::sdf_path_append_target(&table, &pool, prop, b, false).first;
    Path_Id rel_attr = usd::sdf_path_append_property(&table, &pool, target, tok("q")).first;
    Path_Id mapper = usd::sdf_path_append_target(&table, &pool, prop, b, true).first;
    Path_Id mapper_arg = usd::sdf_path_append_property(&table, &pool, mapper, tok("m")).first;
    Path_Id expression = usd::sdf_path_append_property(&table, &pool, prop, tok("expression")).first;
    // A failed parent would be id 0, which refuses appends, and the rows that expect refusals
    // would then pass without testing anything.
    for (Path_Id id : {prim, pvs, prop, target, rel_attr, mapper, mapper_arg, expression}) ASSERT_NE(id, 0u);

    // The values index element_names and both arrays of a row, and drive the switch, so the order
    // has to be the same in all of them.
    enum Element { Child, Variant, Property, Expression_Name, Target_El, Mapper_El };
    const char* element_names[] = {"child c", "variant {w=y}", "property r", "property expression", "target /t",
                                   "mapper /t"};
    struct Row {
        Path_Id parent;
        const char* expected[6];  // text of the new path, nullptr when refused
        K kinds[6];
    };
    // Fills the kind column of refused elements; the loop moves on before comparing it.
    const K X = K::Empty;
    // Each row tries all six elements on one parent. "/" takes only a child, while "." also takes
    // selections and properties. The name "expression" is an ordinary property below a prim but a
    // kind of its own below a property. Mapper arguments and expressions are leaves and take
    // nothing.
    const Row rows[] = {
        {1, {"/c", nullptr, nullptr, nullptr, nullptr, nullptr}, {K::Prim, X, X, X, X, X}},
        {2,
         {"c", "{w=y}", ".r", ".expression", nullptr, nullptr},
         {K::Prim, K::Prim_Variant_Selection, K::Prim_Property, K::Prim_Property, X, X}},
        {prim,
         {"/a/c", "/a{w=y}", "/a.r", "/a.expression", nullptr, nullptr},
         {K::Prim, K::Prim_Variant_Selection, K::Prim_Property, K::Prim_Property, X, X}},
        {pvs,
         {"/a{v=x}/c", "/a{v=x}{w=y}", "/a{v=x}.r", "/a{v=x}.expression", nullptr, nullptr},
         {K::Prim, K::Prim_Variant_Selection, K::Prim_Property, K::Prim_Property, X, X}},
        {prop,
         {nullptr, nullptr, nullptr, "/a.p.expression", "/a.p[/t]", "/a.p.mapper[/t]"},
         {X, X, X, K::Expression, K::Target, K::Mapper}},
        {target,
         {nullptr, nullptr, "/a.p[/b].r", "/a.p[/b].expression", nullptr, nullptr},
         {X, X, K::Relational_Attribute, K::Relational_Attribute, X, X}},
        {rel_attr,
         {nullptr, nullptr, nullptr, "/a.p[/b].q.expression", "/a.p[/b].q[/t]", "/a.p[/b].q.mapper[/t]"},
         {X, X, X, K::Expression, K::Target, K::Mapper}},
        {mapper,
         {nullptr, nullptr, "/a.p.mapper[/b].r", "/a.p.mapper[/b].expression", nullptr, nullptr},
         {X, X, K::Mapper_Arg, K::Mapper_Arg, X, X}},
        {mapper_arg, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {X, X, X, X, X, X}},
        {expression, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {X, X, X, X, X, X}},
    };
    for (const Row& row : rows) {
        // A copy taken before the appends, so the comparisons below do not depend on the table
        // keeping its nodes in place as it grows.
        usd::Sdf_Path_Node parent = node(row.parent);
        for (int e = 0; e < 6; ++e) {
            SCOPED_TRACE(text(row.parent) + " + " + element_names[e]);
            std::pair<Path_Id, bool> r;
            switch (e) {
                case Child: r = usd::sdf_path_append_child(&table, &pool, row.parent, tok("c")); break;
                case Variant:
                    r = usd::sdf_path_append_variant_selection(&table, &pool, row.parent, tok("w"), tok("y"));
                    break;
                case Property: r = usd::sdf_path_append_property(&table, &pool, row.parent, tok("r")); break;
                case Expression_Name:
                    r = usd::sdf_path_append_property(&table, &pool, row.parent, tok("expression"));
                    break;
                case Target_El: r = usd::sdf_path_append_target(&table, &pool, row.parent, t, false); break;
                case Mapper_El: r = usd::sdf_path_append_target(&table, &pool, row.parent, t, true); break;
            }
            if (!row.expected[e]) {
                EXPECT_EQ(r, std::make_pair(Path_Id(0), false));
                continue;
            }
            ASSERT_TRUE(r.second);
            usd::Sdf_Path_Node n = node(r.first);
            EXPECT_EQ(text(r.first), row.expected[e]);
            EXPECT_EQ(n.kind, row.kinds[e]);
            EXPECT_EQ(n.parent, row.parent);
            EXPECT_EQ(n.depth, parent.depth + 1);
            // Prims and selections are their own prim path; other kinds keep their parent's. So
            // /a{v=x}.r points at /a{v=x}, and /a.p[/b].r points at /a, not at the target /b.
            bool prim_like = n.kind == K::Prim || n.kind == K::Prim_Variant_Selection;
            EXPECT_EQ(n.prim_path, prim_like ? r.first : parent.prim_path);
            // Flags pass from parent to child, and a selection adds its own bit, which everything
            // below it then keeps.
            uint8_t flags = parent.flags | (n.kind == K::Prim_Variant_Selection ? 2 : 0);
            EXPECT_EQ(n.flags, flags);
            // The printed text reads back as the same path.
            EXPECT_EQ(usd::sdf_path_parse(&table, &pool, row.expected[e]), r);
        }
    }
    // Null arguments are refused.
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, 0, tok("c")).second);
    // Token 0 is the null name. The parents from here on are valid for the element being added, so
    // the refusal comes from the argument alone.
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, prim, 0).second);
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, prim, 0).second);
    EXPECT_FALSE(usd::sdf_path_append_variant_selection(&table, &pool, prim, 0, tok("x")).second);
    EXPECT_FALSE(usd::sdf_path_append_target(&table, &pool, prop, 0, false).second);
    // An id past the end of the table is refused as a target just like id 0.
    EXPECT_FALSE(usd::sdf_path_append_target(&table, &pool, prop, 999999, false).second);
}

TEST_F(UsdPathTable, AppendingIsIdempotentAndKindsStayApart) {
    size_t before = node_count();
    auto a1 = usd::sdf_path_append_child(&table, &pool, 1, tok("a"));
    auto a2 = usd::sdf_path_append_child(&table, &pool, 1, tok("a"));
    EXPECT_TRUE(a1.second);
    EXPECT_EQ(a1, a2);
    // Two appends of the same child add a single node.
    EXPECT_EQ(node_count(), before + 1);

    auto child = usd::sdf_path_append_child(&table, &pool, a1.first, tok("a"));
    auto prop = usd::sdf_path_append_property(&table, &pool, a1.first, tok("a"));
    // The parent and the name are equal, so only the kind keeps /a/a and /a.a apart.
    EXPECT_NE(child.first, prop.first);
    EXPECT_EQ(text(child.first), "/a/a");
    EXPECT_EQ(text(prop.first), "/a.a");

    EXPECT_EQ(usd::sdf_path_find_property(&table, a1.first, tok("a")), prop);
    // Finding does not create: a name that was never appended answers id 0 with false.
    EXPECT_EQ(usd::sdf_path_find_property(&table, a1.first, tok("never")), std::make_pair(Path_Id(0), false));
    EXPECT_EQ(usd::sdf_path_find_property(&table, 0, tok("a")), std::make_pair(Path_Id(0), false));
    EXPECT_TRUE(usd::sdf_path_is_prim_path(&table, child.first));
    EXPECT_TRUE(usd::sdf_path_is_prim_property_path(&table, prop.first));
    EXPECT_FALSE(usd::sdf_path_is_prim_path(&table, prop.first));

    // Property on "/" fails, on "." gives .p; a child of "." prints bare.
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, 1, tok("p")).second);
    EXPECT_EQ(text(usd::sdf_path_append_property(&table, &pool, 2, tok("p")).first), ".p");
    EXPECT_EQ(text(usd::sdf_path_append_child(&table, &pool, 2, tok("a")).first), "a");
}

TEST_F(UsdPathTable, VariantSelectionWrittenAsChildName) {
    Path_Id a = path("/a");
    auto direct = usd::sdf_path_append_variant_selection(&table, &pool, a, tok("v"), tok("x"));
    ASSERT_TRUE(direct.second);
    EXPECT_EQ(usd::sdf_path_append_child(&table, &pool, a, tok("{v=x}")), direct);
    // Blanks around the set name and the variant are dropped, so this is the same node as {v=x}.
    EXPECT_EQ(usd::sdf_path_append_child(&table, &pool, a, tok("{v = x }")), direct);
    EXPECT_EQ(text(direct.first), "/a{v=x}");
    usd::Sdf_Path_Node n = node(direct.first);
    EXPECT_EQ(n.kind, K::Prim_Variant_Selection);
    EXPECT_EQ(n.name, tok("v"));
    EXPECT_EQ(n.second_name, tok("x"));
    EXPECT_EQ(n.flags, usd::SDF_PATH_FLAG_ABSOLUTE | usd::SDF_PATH_FLAG_VARIANT_SELECTION);
    // The name of a selection is its variant; when the variant is empty, as in {v=} below, the set
    // name answers instead.
    EXPECT_EQ(usd::sdf_path_get_name_token(&table, direct.first), tok("x"));

    // Refused are an empty set name, text without "=", a set name of blanks only, and a selection
    // directly on "/".
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, a, tok("{=x}")).second);
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, a, tok("{vx}")).second);
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, a, tok("{ =x}")).second);
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, 1, tok("{v=x}")).second);

    // An empty variant is valid, unlike an empty set name. It is stored as token 0 and makes a
    // node distinct from {v=x}.
    auto empty = usd::sdf_path_append_child(&table, &pool, a, tok("{v=}"));
    ASSERT_TRUE(empty.second);
    EXPECT_EQ(text(empty.first), "/a{v=}");
    EXPECT_EQ(node(empty.first).second_name, 0u);
    EXPECT_EQ(usd::sdf_path_get_name_token(&table, empty.first), tok("v"));
    EXPECT_NE(empty.first, direct.first);

    // Everything below a selection carries the flag and points at it as its prim.
    Path_Id below = path("/a{v=x}b.c");
    // The slash between a selection and a child may be left out on input, but it is printed.
    EXPECT_EQ(text(below), "/a{v=x}/b.c");
    EXPECT_TRUE(node(below).flags & usd::SDF_PATH_FLAG_VARIANT_SELECTION);
    EXPECT_EQ(usd::sdf_path_get_prim_path(&table, path("/a{v=x}.p")), direct.first);
}

TEST_F(UsdPathTable, PropertyNameWithTargetAndExpression) {
    Path_Id a = path("/a");
    // One call adds two levels: the property /a.rel and, below it, the target node that is
    // returned.
    auto r = usd::sdf_path_append_property(&table, &pool, a, tok("rel[/b]"));
    ASSERT_TRUE(r.second);
    usd::Sdf_Path_Node n = node(r.first);
    EXPECT_EQ(n.kind, K::Target);
    EXPECT_EQ(text(r.first), "/a.rel[/b]");
    EXPECT_EQ(n.target_path, path("/b"));
    EXPECT_EQ(n.parent, path("/a.rel"));
    // The owning prim is /a, where the relationship lives; the target /b is reached through
    // target_path. The node's name is the target's text.
    EXPECT_EQ(n.prim_path, a);
    EXPECT_EQ(n.name, tok("/b"));
    // The whole name is refused if the bracket is not closed or if the text inside is not a valid
    // path.
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, a, tok("rel[/b")).second);
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, a, tok("rel[//]")).second);

    Path_Id p = path("/a.p");
    auto e = usd::sdf_path_append_property(&table, &pool, p, tok("expression"));
    ASSERT_TRUE(e.second);
    EXPECT_EQ(node(e.first).kind, K::Expression);
    EXPECT_EQ(text(e.first), "/a.p.expression");
    // Below a property, "expression" is the only plain name that is accepted.
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, p, tok("other")).second);
}

TEST_F(UsdPathTable, RelativeTextsAroundParentSteps) {
    // Leading parent steps stay in the text, since a relative path has nothing to resolve them
    // against. A property after ".." needs the slash: "../.p" without it would be "...p".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"..", ".."},         {"../..", "../.."},   {"../a", "../a"},     {"../.p", "../.p"},
        {"../../.p", "../../.p"}, {"a/b", "a/b"},   {".p", ".p"},         {"a.p", "a.p"},
        {"../a/b.c", "../a/b.c"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.in), c.out) << c.in;
    // A prim ".." below an absolute prim prints with a slash before its properties.
    Path_Id up = usd::sdf_path_append_child(&table, &pool, path("/a"), tok("..")).first;
    // Appending ".." adds a node named ".." and does not step back up, so /a remains in the text.
    EXPECT_EQ(text(usd::sdf_path_append_property(&table, &pool, up, tok("p")).first), "/a/../.p");
}

TEST_F(UsdPathTable, CrateElements) {
    Path_Id a = path("/a");
    Path_Id p = path("/a.p");
    // A bare name becomes a child or a property depending on is_property, while a leading dot
    // makes it a property without the flag: "q" with true and ".q" with false both give /a.q. A
    // null out means refused: empty elements or targets, a lone dot, a target directly on a prim,
    // and names with stray punctuation. The relative target [../c] is kept as written.
    struct Case {
        Path_Id parent;
        const char* element;
        bool is_property;
        const char* out;
    } cases[] = {
        {1, "a", false, "/a"},
        {a, "b", false, "/a/b"},
        {a, "{v=x}", false, "/a{v=x}"},
        {a, "q", true, "/a.q"},
        {a, ".q", false, "/a.q"},
        {a, "q[/t]", true, "/a.q[/t]"},
        {p, "[/b]", false, "/a.p[/b]"},
        {p, ".mapper[/b]", false, "/a.p.mapper[/b]"},
        {p, "[../c]", false, "/a.p[../c]"},
        {a, "", false, nullptr},
        {p, "[]", false, nullptr},
        {p, ".mapper[]", false, nullptr},
        {a, ".", false, nullptr},
        {a, "[/b]", false, nullptr},
        {a, "b.c", false, nullptr},
        {a, "[x", false, nullptr},
    };
    for (const Case& c : cases) {
        auto r = usd::sdf_path_append_crate_element(&table, &pool, c.parent, c.element, c.is_property);
        SCOPED_TRACE(c.element);
        if (!c.out) {
            EXPECT_EQ(r, std::make_pair(Path_Id(0), false));
        } else {
            ASSERT_TRUE(r.second);
            EXPECT_EQ(text(r.first), c.out);
        }
    }
}

// Names carrying path punctuation would print like a different path (a prim
// "b.c" below /a reads as the property c of /a/b), so they are refused.
TEST_F(UsdPathTable, NamesThatWouldShareAnotherPathsTextAreRefused) {
    Path_Id a = path("/a");
    Path_Id p = path("/a.p");
    // Even a single stray brace is enough, and so is "...", although ".." is accepted as a child
    // name elsewhere.
    for (const char* name : {"b.c", "b/c", "b[c]", "b{c", "c}", "..."}) {
        EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, a, tok(name)).second) << name;
    }
    for (const char* name : {"q.expression", "q/r", "q]", "[q]", "q{v=x}"}) {
        EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, a, tok(name)).second) << name;
    }
    // The name has to be exactly "expression"; ending in it does not count.
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, p, tok("a.expression")).second);
    // {v=w=x} would read back as set v with variant "w=x", and in the next case the brace inside
    // "x}" would close the selection early.
    EXPECT_FALSE(usd::sdf_path_append_variant_selection(&table, &pool, a, tok("v=w"), tok("x")).second);
    EXPECT_FALSE(usd::sdf_path_append_variant_selection(&table, &pool, a, tok("v"), tok("x}")).second);
    // Names free of punctuation but outside the parser's rules are accepted.
    EXPECT_EQ(text(usd::sdf_path_append_child(&table, &pool, a, tok("1 b")).first), "/a/1 b");

    // Every node of the table has a text of its own.
    path("/a/b.c[/a/b{v=x}c.d]");
    // Together with the path above, this brings selections, targets, properties inside a target
    // and expressions into the check.
    path("/a/b.c.expression");
    std::set<std::string> seen;
    // Inserting into the set fails on a text already seen. The loop starts at 1 to leave out the
    // empty path, whose text is empty.
    for (Path_Id id = 1; id < node_count(); ++id) EXPECT_TRUE(seen.insert(text(id)).second) << text(id);
}

TEST_F(UsdPathTable, PathsBeyondAnyFixedBuffer) {
    // 600 elements of 10 characters: about 6.6 kB of text.
    std::string expected;
    Path_Id cur = 1;
    for (int i = 0; i < 600; ++i) {
        // "prim_" and five digits make 10 characters, which fit with the terminator. With its
        // slash each level adds 11, so 600 levels give 6600.
        char name[16];
        snprintf(name, sizeof name, "prim_%05d", i);
        cur = usd::sdf_path_append_child(&table, &pool, cur, tok(name)).first;
        ASSERT_NE(cur, 0u);
        expected.append("/").append(name);
    }
    Path_Id tail_x = usd::sdf_path_append_child(&table, &pool, cur, tok("x")).first;
    Path_Id tail_y = usd::sdf_path_append_child(&table, &pool, cur, tok("y")).first;
    // Printing a deep path does not intern the text of each of its prefixes
    // (that would grow with the square of its length).
    size_t tokens = pool.ids->size();
    EXPECT_EQ(text(tail_x), expected + "/x");
    EXPECT_EQ(text(tail_y), expected + "/y");
    // One new token for each of the two printed texts. Interning every prefix would have added
    // about 600.
    EXPECT_LE(pool.ids->size(), tokens + 2);
    // Shallow paths keep the text of every level.
    Path_Id shallow = path("/s/t/u");
    // Counted after parsing, so the names s, t and u are already in the pool and only printed
    // texts can add to it.
    tokens = pool.ids->size();
    EXPECT_EQ(text(shallow), "/s/t/u");
    // The three are /s, /s/t and /s/t/u; the lookup that follows confirms the middle one.
    EXPECT_EQ(pool.ids->size(), tokens + 3);
    EXPECT_EQ(usd::token_find(&pool, "/s/t").second, true);
    EXPECT_EQ(usd::sdf_path_parse(&table, &pool, expected + "/x"), std::make_pair(tail_x, true));
    // The 600 prims plus the tail.
    EXPECT_EQ(node(tail_x).depth, 601);

    // A long target and a long relative join.
    Path_Id rel = path("/r.rel[" + expected + "/x]");
    // The target inside the brackets resolves to the node built by appends, so long paths are
    // shared and not stored a second time.
    EXPECT_EQ(node(rel).target_path, tail_x);
    EXPECT_EQ(text(rel), "/r.rel[" + expected + "/x]");
    // Joining the relative "x" onto the deep prim must end at the same node as appending it.
    auto joined = usd::sdf_path_join(&table, &pool, cur, "x");
    EXPECT_EQ(joined, std::make_pair(tail_x, true));
}

// Long chains of selections or targets cost memory in proportion to their
// text: no node needs its text to be found, so nothing is interned per level.
TEST_F(UsdPathTable, LongChainsStayLinearInMemory) {
    std::string selections = "/a";
    for (int i = 0; i < 3000; ++i) selections += "{v=x}";
    std::string targets = "/a.r[/b]";
    for (int i = 0; i < 3000; ++i) targets += ".q[/b]";
    struct Case {
        const std::string& text;
        int depth;
    } cases[] = {{selections, 3001}, {targets, 6003}};
    // Selections give one node for /a and 3000 more. Targets begin with /a, .r and [/b], and each
    // repeat adds a property and a target: 3 + 2 * 3000 = 6003.
    for (const Case& c : cases) {
        size_t tokens = pool.ids->size();
        Path_Id id = path(c.text);
        // Parsing may add a few names but nothing per level, so the limit of 8 is the same for
        // both chains despite thousands of nodes.
        EXPECT_LE(pool.ids->size(), tokens + 8);
        EXPECT_EQ(text(id), c.text);
        // Counted from before the parse: the same 8, plus one for the full text that was just
        // printed.
        EXPECT_LE(pool.ids->size(), tokens + 9);
        EXPECT_EQ(node(id).depth, c.depth);
    }
    // Repeating the same selection is not folded into one; both levels stay in the path.
    EXPECT_EQ(text(path("/a{v=x}{v=x}")), "/a{v=x}{v=x}");
}

TEST_F(UsdPathTable, DepthBeyondSixteenBitsIsRefused) {
    Path_Id cur = 1;
    // One name token serves every level, so only the path table grows with the depth.
    usd::Token_Id name = tok("a");
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        cur = usd::sdf_path_append_child(&table, &pool, cur, name).first;
        ASSERT_NE(cur, 0u) << i;
    }
    // 0xFFFF is the largest depth that 16 bits hold. One level more would wrap to 0, so each kind
    // of append has to refuse at this point.
    EXPECT_EQ(node(cur).depth, 0xFFFF);
    EXPECT_FALSE(usd::sdf_path_append_child(&table, &pool, cur, name).second);
    EXPECT_FALSE(usd::sdf_path_append_property(&table, &pool, cur, name).second);
    EXPECT_FALSE(usd::sdf_path_append_variant_selection(&table, &pool, cur, name, name).second);
    // The prefix test still finds the root from the deepest node, 65535 levels up.
    EXPECT_TRUE(usd::sdf_path_has_prefix(&table, cur, 1));
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the test itself
// goes on and destroys its pool. The pool is valid here, which leaves the null table as the only
// cause.
TEST(UsdPathTableDeathTest, NilTableOrPoolStops) {
    usd::Token_Pool pool;
    ASSERT_TRUE(usd::token_pool_init(&pool, std::pmr::new_delete_resource(), 16));
    EXPECT_DEATH(usd::sdf_path_parse(nullptr, &pool, "/a"), "Sdf_Path_Table pointer is nil");
    usd::token_pool_destroy(&pool);
}

}  // namespace
