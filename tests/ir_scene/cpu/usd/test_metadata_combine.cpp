// Combination of metadata opinions: list operations folded strongest to
// weakest, dictionaries merged, every other kind taken from the strongest
// opinion.

#include <gtest/gtest.h>

#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/value_resolve.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "list_op_text.h"
#include "usd_test_fixture.h"

namespace {

using usd::Sdf_Value;
using usd::Sdf_Value_Tag;
using usd_test::Op;

// Opinions are written as short operation texts: x: is an explicit list, p: prepends, a: appends,
// d: deletes, and ; separates the parts of one operation. Comparing the printed result pins the
// order of items and the part each one lands in, not just which items survive.
TEST(Combine_Metadata, TokenListOperationsFoldStrongestFirst) {
    usd_test::Op_Text_Builder ops;
    struct Case {
        const char* what;
        std::vector<const char*> opinions;  // strongest first
        const char* expected;
    };
    // Three layers, read from the weakest: the explicit a,b gains c from the append, giving a,b,c,
    // then the strongest deletes b, leaving x:a,c. In the duplicates case the stronger append of b
    // moves it behind c, so b,c becomes c,b. In the last case b is both prepended and appended,
    // and only the appended one stays.
    const Case cases[] = {
        {"append over prepend", {"a:b", "p:a"}, "p:a;a:b"},
        {"explicit replaces the weaker", {"x:x", "p:a;a:c"}, "x:x"},
        {"prepend and delete over an explicit list", {"p:c;d:a", "x:a,b"}, "x:c,b"},
        {"three layers", {"d:b", "a:c", "x:a,b"}, "x:a,c"},
        {"added and reordered items do not survive", {"+:z;o:z,a", "p:a"}, "p:a"},
        {"duplicates dropped", {"p:a,a;a:b", "a:b,c"}, "p:a;a:c,b"},
        {"empty stronger takes the weaker reduced", {"", "p:a,b;a:b"}, "p:a;a:b"},
    };
    for (const Case& c : cases) {
        std::vector<Op> parsed;
        parsed.reserve(c.opinions.size());
        std::vector<Sdf_Value> values;
        for (const char* text : c.opinions) parsed.push_back(ops.parse(text));
        // Each value holds a pointer into parsed, so the values are made only after the last
        // push_back; a later reallocation would leave them dangling.
        for (Op& op : parsed) values.push_back(usd::sdf_value_token_list_op(&op));
        // Declared inside the loop, so whatever the result takes from this resource lasts only
        // until the end of the case; the checks below read it before then.
        std::pmr::monotonic_buffer_resource mem;
        Sdf_Value r = usd::_combine_metadata_opinions(values.data(), values.size(), &mem);
        ASSERT_EQ(r.tag, Sdf_Value_Tag::Token_List_Op) << c.what;
        EXPECT_EQ(usd_test::show(*r.token_list_op), c.expected) << c.what;
        for (Op& op : parsed) EXPECT_NE(r.token_list_op, &op) << c.what << ": the result is a new operation";
    }
}

TEST(Combine_Metadata, OtherKindsAndSingleOpinions) {
    usd_test::Op_Text_Builder ops;
    std::pmr::monotonic_buffer_resource mem;
    // The repeated item makes a reduction visible: folding would turn this into p:a, while a lone
    // opinion has to come back as the very same operation.
    Op dup = ops.parse("p:a,a");
    Op weaker = ops.parse("p:b");
    // Left empty because only their addresses matter: the case below checks which of the two
    // pointers is returned.
    usd::List_Op<usd::Reference> refs_strong, refs_weak;
    usd::List_Op<int32_t> ints_strong, ints_weak;
    // The operations below refer to these arrays by pointer and count, so the vectors must stay
    // alive and unchanged until the last check.
    std::vector<int32_t> one = {1}, two_three = {2, 3};
    ints_strong.prepended_items = {one.data(), 1};
    ints_weak.is_explicit = true;
    ints_weak.explicit_items = {two_three.data(), 2};
    usd::Dictionary dict{};

    struct Case {
        const char* what;
        std::vector<Sdf_Value> opinions;
        Sdf_Value expected;  // compared by tag and payload identity
    };
    const Case cases[] = {
        {"the strongest token wins", {usd::sdf_value_token(7), usd::sdf_value_token(8)}, usd::sdf_value_token(7)},
        {"a single list operation is not reduced", {usd::sdf_value_token_list_op(&dup)},
         usd::sdf_value_token_list_op(&dup)},
        {"references are not combined",
         {usd::sdf_value_reference_list_op(&refs_strong), usd::sdf_value_reference_list_op(&refs_weak)},
         usd::sdf_value_reference_list_op(&refs_strong)},
        {"a nil list stays", {usd::sdf_value_token_list_op(nullptr), usd::sdf_value_token_list_op(&weaker)},
         usd::sdf_value_token_list_op(nullptr)},
        {"a token over a dictionary", {usd::sdf_value_token(3), usd::sdf_value_dictionary(dict)},
         usd::sdf_value_token(3)},
    };
    for (const Case& c : cases) {
        Sdf_Value r = usd::_combine_metadata_opinions(c.opinions.data(), c.opinions.size(), &mem);
        EXPECT_EQ(r.tag, c.expected.tag) << c.what;
        // Raw payload bytes are compared, so a list operation matches only when the same pointer
        // comes back; an equal copy at another address fails.
        EXPECT_EQ(std::memcmp(r._none, c.expected._none, sizeof(r._none)), 0) << c.what;
    }

    // Integer list operations fold like tokens; a weaker token operation
    // under an integer one is ignored.
    Sdf_Value int_ops[] = {usd::sdf_value_int_list_op(&ints_strong), usd::sdf_value_token_list_op(&weaker),
                           usd::sdf_value_int_list_op(&ints_weak)};
    Sdf_Value r = usd::_combine_metadata_opinions(int_ops, 3, &mem);
    // Prepending 1 to the weaker explicit list 2,3 gives the explicit list 1,2,3. The result is
    // explicit because the weaker operation is, although the strongest one is not.
    ASSERT_EQ(r.tag, Sdf_Value_Tag::Int_List_Op);
    ASSERT_TRUE(r.int_list_op->is_explicit);
    ASSERT_EQ(r.int_list_op->explicit_items.count, 3u);
    EXPECT_EQ(r.int_list_op->explicit_items[0], 1);
    EXPECT_EQ(r.int_list_op->explicit_items[1], 2);
    EXPECT_EQ(r.int_list_op->explicit_items[2], 3);
}

struct Dictionary_Combine : usd_test::Path_Fixture {
    std::pmr::monotonic_buffer_resource mem;

    usd::Dictionary dict(std::vector<std::pair<const char*, Sdf_Value>> entries) {
        auto* out = static_cast<usd::Dictionary_Entry*>(mem.allocate(sizeof(usd::Dictionary_Entry) * entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            // An entry stores a pointer to its value, and the entries parameter is gone on return,
            // so each value is copied into mem, which lives as long as the fixture.
            auto* v = static_cast<Sdf_Value*>(mem.allocate(sizeof(Sdf_Value), alignof(Sdf_Value)));
            *v = entries[i].second;
            out[i] = usd::Dictionary_Entry{tok(entries[i].first), {}, v};
        }
        // The returned dictionary is only a view of the array in mem; nothing is freed one by one.
        return {{out, entries.size()}};
    }
    // "key=value" pairs in entry order, nested dictionaries in braces.
    std::string show(usd::Dictionary d) {
        std::string out;
        for (const usd::Dictionary_Entry& e : d.entries) {
            if (!out.empty()) out += ' ';
            out += usd::token_to_string(&pool, e.key);
            out += '=';
            // Any value that is not a dictionary is printed through i32, so test dictionaries may
            // hold only 32-bit integers and nested dictionaries.
            if (e.value->tag == Sdf_Value_Tag::Dictionary)
                out += "{" + show(e.value->dictionary) + "}";
            else
                out += std::to_string(e.value->i32);
        }
        return out;
    }
};

TEST_F(Dictionary_Combine, CustomDataMergesKeyByKeyAndRecursively) {
    Sdf_Value strong = usd::sdf_value_dictionary(dict({{"a", usd::sdf_value_i32(1)},
                                                       {"n", usd::sdf_value_dictionary(dict({{"x", usd::sdf_value_i32(1)}}))}}));
    Sdf_Value weak = usd::sdf_value_dictionary(dict({{"a", usd::sdf_value_i32(2)},
                                                     {"b", usd::sdf_value_i32(3)},
                                                     {"n", usd::sdf_value_dictionary(dict({{"x", usd::sdf_value_i32(5)},
                                                                                           {"y", usd::sdf_value_i32(2)}}))}}));
    Sdf_Value weakest = usd::sdf_value_dictionary(dict({{"c", usd::sdf_value_i32(4)}, {"a", usd::sdf_value_i32(9)}}));
    // Strongest first. Key a has the values 1, 2 and 9 in the three dictionaries and ends as 1,
    // yet keeps its place after c from the weakest one; b and n, absent there, follow. Inside n, x
    // is 1 over 5 and y comes from the weaker layer alone.
    Sdf_Value opinions[] = {strong, usd::sdf_value_token(1), weak, weakest};
    Sdf_Value r = usd::_combine_metadata_opinions(opinions, 4, &mem);
    ASSERT_EQ(r.tag, Sdf_Value_Tag::Dictionary);
    // Keys of both layers, the stronger value on a shared key, nested
    // dictionaries merged; a token between them is ignored.
    EXPECT_EQ(show(r.dictionary), "c=4 a=1 b=3 n={x=1 y=2}");
}

}  // namespace
