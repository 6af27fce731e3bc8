// Text-layer parser state: builders (creation, spec types, fields), property
// registration with late properties, long name and field lists, and memory
// running out while a list grows.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "usda_test_fixture.h"

namespace {

using usd::Spec_Type;
using usd::Value_Rep;

// Drives the parser's builder functions directly instead of feeding them text, and inspects the
// lists they leave behind. The fixture parses an empty layer, which yields a parser with one
// builder, and the tests then add builders, fields and property names by path id. Properties move
// between two lists, one for declared names and one for names seen only in other statements, and
// the tests check both the contents and the order. The last test starts a parser of its own on a
// limited allocator to see how a failed growth is reported. Payloads are arbitrary numbers that
// only serve to tell values apart.
Value_Rep rep(uint64_t payload) { return usd::value_rep_from_bits(usd::VALUE_REP_BIT_UNPACKED | payload); }

// Names of a list, removed entries skipped.
std::vector<usd::Token_Id> live(const usd::Usda_Name_List& list) {
    std::vector<usd::Token_Id> out;
    // Taking a name out leaves a marker in its slot, so the raw list can be longer than the names
    // it still holds.
    for (usd::Token_Id t : list.items)
        if (t != usd::USDA_REMOVED_NAME) out.push_back(t);
    return out;
}

struct Builder_Test : usd_test::Usda_Fixture {
    usd::_Usda_Parser* p = nullptr;
    void SetUp() override {
        Usda_Fixture::SetUp();
        p = parse("");
    }
    // Creates the builder if the path has none, so it must not be used to test whether one exists.
    // Passing Unknown leaves the type of an existing builder alone. The reference points into the
    // parser's own list, so fetch it after the builders a test needs have been created.
    usd::Usda_Spec_Builder& builder(const char* text) {
        uint32_t i = usd::_usda_get_or_create_builder(p, path(text), Spec_Type::Unknown);
        EXPECT_NE(i, usd::USDA_NO_BUILDER);
        return p->builders[i];
    }
};

TEST_F(Builder_Test, PseudoRootComesFirst) {
    ASSERT_EQ(p->builders.size(), 1u);
    EXPECT_EQ(p->builders[0].path, usd::PATH_ABSOLUTE_ROOT);
    EXPECT_EQ(p->builders[0].spec_type, Spec_Type::Pseudo_Root);
}

TEST_F(Builder_Test, SpecTypeIsSetOnce) {
    usd::Path_Id a = path("/a");
    // Unknown is a placeholder that the first real type replaces. After Prim is set, asking for
    // Attribute or Unknown returns the same index and changes nothing.
    uint32_t i = usd::_usda_get_or_create_builder(p, a, Spec_Type::Unknown);
    EXPECT_EQ(p->builders[i].spec_type, Spec_Type::Unknown);
    EXPECT_EQ(usd::_usda_get_or_create_builder(p, a, Spec_Type::Prim), i);
    EXPECT_EQ(p->builders[i].spec_type, Spec_Type::Prim);
    EXPECT_EQ(usd::_usda_get_or_create_builder(p, a, Spec_Type::Attribute), i);
    EXPECT_EQ(usd::_usda_get_or_create_builder(p, a, Spec_Type::Unknown), i);
    EXPECT_EQ(p->builders[i].spec_type, Spec_Type::Prim);
    // The pseudo-root and /a: four requests for one path made a single builder.
    EXPECT_EQ(p->builders.size(), 2u);
}

TEST_F(Builder_Test, FieldsKeepFirstPositionAndLastValue) {
    usd::Path_Id a = path("/a");
    EXPECT_FALSE(usd::_usda_get_field(p, a, tok("x")).second);
    EXPECT_EQ(p->builders.size(), 1u) << "a lookup never creates a builder";
    ASSERT_TRUE(usd::_usda_set_field(p, a, tok("x"), rep(1)));
    ASSERT_TRUE(usd::_usda_set_field(p, a, tok("y"), rep(2)));
    ASSERT_TRUE(usd::_usda_set_field(p, a, tok("x"), rep(3)));
    const usd::Usda_Spec_Builder& b = builder("/a");
    EXPECT_EQ(b.spec_type, Spec_Type::Unknown);
    ASSERT_EQ(b.fields.size(), 2u);
    EXPECT_EQ(b.fields[0].name, tok("x"));
    // The second write to x replaced 1 with 3 in slot 0 and did not append a third field.
    EXPECT_EQ(b.fields[0].rep, rep(3));
    EXPECT_EQ(b.fields[1].name, tok("y"));
    EXPECT_EQ(usd::_usda_get_field(p, a, tok("y")), std::make_pair(rep(2), true));
    EXPECT_FALSE(usd::_usda_get_field(p, a, tok("z")).second);
}

TEST_F(Builder_Test, LatePropertiesFollowDeclarations) {
    usd::Path_Id prim = path("/p");
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on to the
    // next call.
    auto reg = [&](const char* name, bool late) {
        ASSERT_TRUE(usd::_usda_register_property_on_parent(p, prim, path((std::string("/p.") + name).c_str()),
                                                           tok(name), late));
    };
    reg("anim", true);    // named first by a timeSamples statement
    reg("b", false);
    reg("conn", true);
    reg("b", true);       // already declared: no change
    reg("anim", false);   // declared now: moves to the declared list
    reg("a", false);
    reg("b", false);
    const usd::Usda_Spec_Builder& b = builder("/p");
    // After the first three calls the late list is anim, conn and the declared list is b.
    // Declaring anim takes it out of the first and appends it to the second, then a follows.
    // Repeating b in either way moves nothing, which leaves b, anim, a and the late name conn.
    EXPECT_EQ(live(b.property_children), (std::vector<usd::Token_Id>{tok("b"), tok("anim"), tok("a")}));
    EXPECT_EQ(live(b.late_properties), (std::vector<usd::Token_Id>{tok("conn")}));
}

// Generated scenes put 10^5 children under one prim: the lists stay unique and
// ordered through their hash index, also when late names are taken out again.
TEST_F(Builder_Test, LongListsStayUniqueAndOrdered) {
    const int n = 100000;
    std::vector<usd::Token_Id> names;
    for (int i = 0; i < n; ++i) names.push_back(tok("n" + std::to_string(i)));
    usd::Usda_Spec_Builder& root = p->builders[0];
    // The second pass offers every name again. A duplicate still returns true, since false is kept
    // for failure, and the list must not grow.
    for (int pass = 0; pass < 2; ++pass)
        for (usd::Token_Id t : names) ASSERT_TRUE(usd::_usda_add_unique_token(&root.prim_children, t));
    EXPECT_EQ(live(root.prim_children), names);

    usd::Path_Id prim = path("/p");
    for (int i = 0; i < n; ++i) ASSERT_TRUE(usd::_usda_set_field(p, prim, names[size_t(i)], rep(uint64_t(i))));
    // Overwrites every seventh field with a value shifted by n: field 7 ends as 100007, while
    // field 8 keeps 8.
    for (int i = 0; i < n; i += 7) ASSERT_TRUE(usd::_usda_set_field(p, prim, names[size_t(i)], rep(uint64_t(i) + n)));
    const usd::Usda_Spec_Builder& b = builder("/p");
    ASSERT_EQ(b.fields.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(b.fields[size_t(i)].name, names[size_t(i)]);
        ASSERT_EQ(b.fields[size_t(i)].rep, rep(uint64_t(i) + (i % 7 ? 0 : n)));
    }

    // Every property named late first, then declared in reverse order.
    usd::Path_Id q = path("/q");
    std::vector<usd::Path_Id> props;
    for (int i = 0; i < n; ++i) {
        props.push_back(usd::sdf_path_append_property(&table, &pool, q, names[size_t(i)]).first);
        ASSERT_TRUE(usd::_usda_register_property_on_parent(p, q, props.back(), names[size_t(i)], true));
    }
    // Declares only the upper half, from n99999 down to n50000. The declared list must then follow
    // this reversed order, while n0 to n49999 stay late in their first order.
    for (int i = n - 1; i >= n / 2; --i)
        ASSERT_TRUE(usd::_usda_register_property_on_parent(p, q, props[size_t(i)], names[size_t(i)], false));
    const usd::Usda_Spec_Builder& qb = builder("/q");
    std::vector<usd::Token_Id> declared(names.rbegin(), names.rbegin() + n / 2);
    std::vector<usd::Token_Id> late(names.begin(), names.begin() + n / 2);
    EXPECT_EQ(live(qb.property_children), declared);
    EXPECT_EQ(live(qb.late_properties), late);
}

// A scratch allocator that refuses to give more than its budget.
struct Budget_Resource : std::pmr::memory_resource {
    // The total that may ever be handed out, not the amount in use: freed blocks are not credited
    // back. With the default of 0 every request for memory is refused.
    size_t budget = 0;
    std::pmr::memory_resource* upstream = std::pmr::new_delete_resource();
    void* do_allocate(size_t bytes, size_t alignment) override {
        // Throws before the budget is changed, so a smaller request may still succeed afterwards.
        if (bytes > budget) throw std::bad_alloc();
        budget -= bytes;
        return upstream->allocate(bytes, alignment);
    }
    void do_deallocate(void* ptr, size_t bytes, size_t alignment) override { upstream->deallocate(ptr, bytes, alignment); }
    // Two resources are equal only if they are the same object, as each keeps its own budget.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST_F(Builder_Test, RunningOutOfMemoryFailsTheRead) {
    // Declared before the arena and the parser because locals are destroyed in reverse order: the
    // arena returns its blocks to this object at the end.
    Budget_Resource budget;
    // 1048576 bytes against up to a million fields leaves about one byte for each, so the loop is
    // sure to run out.
    budget.budget = 1 << 20;
    std::pmr::monotonic_buffer_resource arena(&budget);
    usd::_Usda_Parser q(&layer, {}, &arena);
    ASSERT_TRUE(usd::_usda_parser_start(&q));
    usd::Path_Id a = path("/a");
    bool ok = true;
    int set = 0;
    // The counter also advances on the call that fails. If the third call failed, set would be 3
    // with two fields stored, hence the set - 1 below.
    for (; ok && set < 1000000; ++set) ok = usd::_usda_set_field(&q, a, tok("f" + std::to_string(set)), rep(1));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(q.has_error);
    EXPECT_STREQ(q.error_message, usd::USDA_OUT_OF_MEMORY);
    // Every field reported as set is still there, in order.
    const usd::Usda_Spec_Builder& b = q.builders[q.builder_index.at(a)];
    EXPECT_EQ(b.fields.size(), size_t(set - 1));
    for (size_t i = 0; i < b.fields.size(); ++i) ASSERT_EQ(b.fields[i].name, tok("f" + std::to_string(i)));
}

}  // namespace
