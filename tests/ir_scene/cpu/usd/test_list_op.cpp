// List operations: the combination, reduction and flattening rules as a table
// of cases, item equality with tolerances, and a randomised comparison against
// a plain reference model written from the rules with linear scans.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/sdf_values.h"
#include "list_op_text.h"

namespace {

using usd_test::Op;
using usd_test::Op_Text_Builder;
using usd_test::show;
using usd_test::show_items;

// Checks how two list operations combine, how one is reduced and how it is flattened to an ordered
// list. Small cases are written as text and compared as text; random cases go through a second,
// simple implementation with linear scans, and the results must agree byte for byte. The same
// generated data feeds both sides: to_op copies a model operation into the library's form, and
// same compares the answer. The remaining tests pin down tolerances, fresh result arrays and very
// long lists.
TEST(List_Op, CombineTable) {
    struct Case {
        const char* stronger;
        const char* weaker;
        const char* result;
    };
    // In the text, x is explicit, p prepended, a appended, d deleted, + added and o ordered. Take
    // "p:b;a:a" over "p:a,c;a:b,d": the stronger side places a and b, so the weaker side keeps
    // only c and d. The stronger prepend goes in front, giving p:b,c, and the stronger append goes
    // last, giving a:d,a.
    const Case cases[] = {
        {"p:a", "x:b,a", "x:a,b"},
        {"d:b", "x:a,b,c", "x:a,c"},
        {"a:a", "p:a", "a:a"},
        {"p:c", "d:c;p:d", "p:c,d"},
        {"x:", "p:a;a:b", "x:"},
        {"x:", "x:a,b", "x:"},
        {"+:z", "p:a;a:b,b", "p:a;a:b"},  // added items alone are no opinion
        {"o:z,y", "x:c,c,d", "x:c,d"},
        {"", "", "none"},
        {"+:a", "o:b", "none"},
        {"p:a,b;a:c", "", "p:a,b;a:c"},
        {"x:a,a,b", "p:z", "x:a,b"},
        {"p:a,b;a:b;d:c", "x:c,d,a,e", "x:a,d,e,b"},
        {"d:a", "p:a,b;a:c;d:e", "p:b;a:c;d:e,a"},
        {"p:e", "d:e,f", "p:e;d:f"},
        {"a:f;d:g", "d:g;a:f,h", "a:h,f;d:g"},
        {"p:b;a:a", "p:a,c;a:b,d", "p:b,c;a:d,a"},
        {"d:x", "d:x", "d:x"},
    };
    for (const Case& c : cases) {
        Op_Text_Builder b;
        Op s = b.parse(c.stronger), w = b.parse(c.weaker);
        EXPECT_EQ(show(usd::list_op_combine(s, w, &b.mem)), c.result) << c.stronger << " over " << c.weaker;
    }
}

TEST(List_Op, ReduceAndOrderedElementsTable) {
    struct Case {
        const char* op;
        const char* reduced;
        const char* ordered;
    };
    // An item in several lists stays in one: appended beats prepended, and both beat deleted. In
    // "d:a,b,a;p:a;a:c" the delete of a goes because a is prepended, which leaves d:b. "x:" stays
    // explicit although it is empty, which is not the same as "none".
    const Case cases[] = {
        {"p:a,b,a;a:b", "p:a;a:b", "a,b"},
        {"p:a,b;a:b,c", "p:a;a:b,c", "a,b,c"},
        {"x:c,a,c", "x:c,a", "c,a"},
        {"x:", "x:", ""},
        {"d:a,b,a;p:a;a:c", "p:a;a:c;d:b", "a,c"},
        {"+:a;o:b", "none", ""},
        {"d:q", "d:q", ""},
    };
    for (const Case& c : cases) {
        Op_Text_Builder b;
        Op op = b.parse(c.op);
        EXPECT_EQ(show(usd::list_op_reduce(op, &b.mem)), c.reduced) << c.op;
        EXPECT_EQ(show_items(usd::list_op_ordered_elements(op, &b.mem)), c.ordered) << c.op;
    }
}

TEST(List_Op, ResultsAreNewArrays) {
    Op_Text_Builder b;
    Op s = b.parse("p:a;a:b"), w = b.parse("x:c");
    Op r = usd::list_op_combine(s, w, &b.mem);
    EXPECT_NE(r.explicit_items.data, w.explicit_items.data);
    // Even with nothing on the weaker side the stronger items are copied, so the result does not
    // share its array with the input.
    Op only = usd::list_op_combine(s, Op{}, &b.mem);
    EXPECT_NE(only.prepended_items.data, s.prepended_items.data);
    EXPECT_EQ(usd::unique_slice_clone(usd::Slice<uint32_t>{}, &b.mem).data, nullptr);
}

TEST(List_Op, ToleranceOfItemEquality) {
    std::pmr::monotonic_buffer_resource mem;
    // The two integers are fixed, so only the offset and scale can make two of these differ.
    auto ref = [](double offset, double scale) { return usd::Reference{7, 9, {offset, scale}}; };
    EXPECT_TRUE(usd::list_op_item_equal(ref(1.0, 1.0), ref(1.0 + 1e-10, 1.0)));
    EXPECT_FALSE(usd::list_op_item_equal(ref(1.0, 1.0), ref(1.0 + 1e-8, 1.0)));
    EXPECT_FALSE(usd::list_op_item_equal(ref(1.0, 1.0), ref(1.0, 1.0 + 1e-8)));
    // NaN equals nothing, itself included, so such items are never merged as duplicates.
    EXPECT_FALSE(usd::list_op_item_equal(ref(NAN, 1.0), ref(NAN, 1.0)));
    EXPECT_FALSE(usd::list_op_item_equal(usd::Reference{7, 9, {}}, usd::Reference{7, 10, {}}));

    usd::Reference refs[] = {ref(0, 1), ref(1e-10, 1), ref(1e-8, 1), ref(NAN, 1), ref(NAN, 1)};
    // The second item is within tolerance of the first and is dropped; 1e-8 is too far away, and
    // both NaN items stay, which leaves 4.
    EXPECT_EQ(usd::unique_slice_clone(usd::Slice<usd::Reference>{refs, 5}, &mem).count, 4u);
    usd::Payload pays[] = {{1, 2, {0, 1}}, {1, 2, {5e-10, 1}}};
    EXPECT_EQ(usd::unique_slice_clone(usd::Slice<usd::Payload>{pays, 2}, &mem).count, 1u);

    // Two of the 11 values go: 1.0 + 1e-13 repeats 1.0, and 0.0 repeats -0.0. 16384.0 + 1e-11
    // stays just as 1.0 + 1e-11 does, so the tolerance does not grow with the value.
    double doubles[] = {1.0, 1.0 + 1e-13, 2.0, 1.0 + 1e-11, -0.0, 0.0, 16384.0, 16384.0 + 1e-11, 1e300, NAN, NAN};
    usd::Slice<double> u = usd::unique_slice_clone(usd::Slice<double>{doubles, std::size(doubles)}, &mem);
    std::vector<double> kept(u.begin(), u.end());
    ASSERT_EQ(kept.size(), 9u);
    EXPECT_EQ(kept[0], 1.0);  // the first of equal items is kept
    EXPECT_EQ(kept[2], 1.0 + 1e-11);
    EXPECT_TRUE(std::isnan(kept[7]) && std::isnan(kept[8]));
}

// ---------------------------------------------------------------------------
// Reference model: the rules with linear scans and no hashing.

template <typename T>
struct Ref_Op {
    // When set, only ex carries items; otherwise ex is empty and the other three lists count.
    bool is_explicit = false;
    std::vector<T> ex, pre, app, del;
};
template <typename T>
bool in(const std::vector<T>& v, const T& x) {
    for (const T& y : v)
        if (usd::list_op_item_equal(y, x)) return true;
    return false;
}
// Compares with the items kept so far and not with dropped ones. This matters because equality
// within a tolerance is not transitive: of values at 0, 0.8 and 1.6 tolerances the second is
// dropped, but the third is kept, since it is measured against 0. The order of insertion is
// therefore part of the result.
template <typename T>
void add_unique(std::vector<T>& v, const T& x) {
    if (!in(v, x)) v.push_back(x);
}
template <typename T>
std::vector<T> uniq(const std::vector<T>& v) {
    std::vector<T> out;
    for (const T& x : v) add_unique(out, x);
    return out;
}
// An explicit empty list counts as content, because it replaces what is weaker with nothing. Added
// and ordered items have no field in the model, in line with the table, where they express no
// opinion.
template <typename T>
bool content(const Ref_Op<T>& o) {
    return o.is_explicit || !o.pre.empty() || !o.app.empty() || !o.del.empty();
}
template <typename T>
Ref_Op<T> ref_reduce(const Ref_Op<T>& o) {
    Ref_Op<T> r;
    if (o.is_explicit) {
        r.is_explicit = true;
        r.ex = uniq(o.ex);
        return r;
    }
    // Each list is filtered against the original lists of o, not against the reduced ones in r, so
    // the three steps do not depend on each other's results.
    for (const T& x : o.del)
        if (!in(o.app, x) && !in(o.pre, x)) add_unique(r.del, x);
    for (const T& x : o.pre)
        if (!in(o.app, x)) add_unique(r.pre, x);
    r.app = uniq(o.app);
    return r;
}
template <typename T>
Ref_Op<T> ref_combine(const Ref_Op<T>& s, const Ref_Op<T>& w) {
    if (!content(s) && !content(w)) return {};
    // A side standing alone is still reduced, so duplicates disappear even when there is nothing
    // to combine with.
    if (!content(s)) return ref_reduce(w);
    if (!content(w)) return ref_reduce(s);
    Ref_Op<T> r;
    if (s.is_explicit) {
        r.is_explicit = true;
        r.ex = uniq(s.ex);
        return r;
    }
    // If the stronger side mentions an item in any list, the weaker side's placement of it is
    // ignored.
    auto touched = [&](const T& x) { return in(s.del, x) || in(s.pre, x) || in(s.app, x); };
    if (w.is_explicit) {
        r.is_explicit = true;
        // The result is explicit as well: stronger prepends, then the untouched weaker items, then
        // stronger appends. For "p:a,b;a:b;d:c" over "x:c,d,a,e" that gives a, then d,e, then b.
        // Deletes have done their work by then and are not carried over.
        for (const T& x : s.pre)
            if (!in(s.app, x)) add_unique(r.ex, x);
        for (const T& x : w.ex)
            if (!touched(x)) add_unique(r.ex, x);
        for (const T& x : s.app) add_unique(r.ex, x);
        return r;
    }
    // Weaker deletes come first, and those for items that the stronger side places are dropped.
    // Overlaps within the weaker side itself remain: "p:b" over "p:a;d:a" gives p:b,a;d:a, where
    // ref_reduce on the weaker side alone would remove the delete.
    for (const T& x : w.del)
        if (!in(s.pre, x) && !in(s.app, x)) add_unique(r.del, x);
    for (const T& x : s.del)
        if (!in(w.del, x) && !in(s.pre, x) && !in(s.app, x)) add_unique(r.del, x);
    for (const T& x : s.pre)
        if (!in(s.app, x)) add_unique(r.pre, x);
    for (const T& x : w.pre)
        if (!touched(x)) add_unique(r.pre, x);
    for (const T& x : w.app)
        if (!touched(x)) add_unique(r.app, x);
    // Stronger appends go last, so they end up behind the weaker ones.
    for (const T& x : s.app) add_unique(r.app, x);
    return r;
}
template <typename T>
std::vector<T> ref_ordered(const Ref_Op<T>& o) {
    if (o.is_explicit) return uniq(o.ex);
    std::vector<T> out;
    for (const T& x : o.pre)
        if (!in(o.app, x)) add_unique(out, x);
    for (const T& x : o.app) add_unique(out, x);
    return out;
}

// added_items and ordered_items keep their defaults, as the model has no such lists; same then
// expects both to be empty in results.
template <typename T>
usd::List_Op<T> to_op(const Ref_Op<T>& r, std::pmr::memory_resource* mem) {
    usd::List_Op<T> op;
    op.is_explicit = r.is_explicit;
    op.explicit_items = usd::slice_clone(r.ex.data(), r.ex.size(), mem);
    op.prepended_items = usd::slice_clone(r.pre.data(), r.pre.size(), mem);
    op.appended_items = usd::slice_clone(r.app.data(), r.app.size(), mem);
    op.deleted_items = usd::slice_clone(r.del.data(), r.del.size(), mem);
    return op;
}
// Compares bytes and not list_op_item_equal, which is stricter in one way and looser in another:
// it shows which of several nearly equal items was kept, and it lets a NaN match its own copy.
template <typename T>
bool same_items(usd::Slice<T> a, const std::vector<T>& b) {
    if (a.count != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return false;
    return true;
}
template <typename T>
bool same(const usd::List_Op<T>& a, const Ref_Op<T>& b) {
    return a.is_explicit == b.is_explicit && same_items(a.explicit_items, b.ex) && same_items(a.prepended_items, b.pre) &&
           same_items(a.appended_items, b.app) && same_items(a.deleted_items, b.del) && a.added_items.empty() &&
           a.ordered_items.empty();
}

template <typename T, typename Gen>
Ref_Op<T> random_op(std::mt19937& rng, Gen&& item) {
    Ref_Op<T> o;
    auto list = [&](std::vector<T>& v) {
        int n = int(rng() % 6);
        for (int i = 0; i < n; ++i) v.push_back(item());
    };
    // About one operation in four is explicit. Lists have 0 to 5 items, so empty explicit lists
    // and operations with no content come up too.
    o.is_explicit = rng() % 4 == 0;
    if (o.is_explicit) {
        list(o.ex);
    } else {
        if (rng() % 2) list(o.pre);
        if (rng() % 2) list(o.app);
        if (rng() % 2) list(o.del);
    }
    return o;
}

template <typename T, typename Gen>
void check_against_model(uint32_t seed, Gen&& item) {
    // The seed is fixed, so a failing round number can be reproduced.
    std::mt19937 rng(seed);
    // Memory is released only when the function returns, so the slices of a round stay valid
    // through its chained step.
    std::pmr::monotonic_buffer_resource mem;
    for (int round = 0; round < 3000; ++round) {
        Ref_Op<T> s = random_op<T>(rng, item), w = random_op<T>(rng, item);
        usd::List_Op<T> so = to_op(s, &mem), wo = to_op(w, &mem);
        Ref_Op<T> expect = ref_combine(s, w);
        usd::List_Op<T> got = usd::list_op_combine(so, wo, &mem);
        ASSERT_TRUE(same(got, expect)) << "combine, round " << round;
        ASSERT_TRUE(same(usd::list_op_reduce(so, &mem), ref_reduce(s))) << "reduce, round " << round;
        ASSERT_TRUE(same_items(usd::list_op_ordered_elements(so, &mem), ref_ordered(s))) << "ordered, round " << round;
        // The result of one combination is a valid input to the next.
        Ref_Op<T> third = random_op<T>(rng, item);
        // got has already matched expect, so a difference here comes from the second combination.
        // It also feeds in results that still hold overlaps between their lists.
        ASSERT_TRUE(same(usd::list_op_combine(to_op(third, &mem), got, &mem), ref_combine(third, expect)))
            << "chained, round " << round;
    }
}

TEST(List_Op, RandomisedAgainstReferenceModel) {
    std::mt19937 items(5);
    // Eight possible values in lists of up to five make repeats within and between lists frequent.
    check_against_model<uint32_t>(1, [&] { return uint32_t(items() % 8); });
    check_against_model<int64_t>(2, [&] { return int64_t(items() % 8) - 4; });
    // Doubles that are equal within the tolerance without being identical.
    const double near[] = {0.0, 1e-13, 1.0, 1.0 + 5e-13, 1.0 + 2e-12, -3.5, 16384.0, 16384.0 - 1e-12, NAN};
    check_against_model<double>(3, [&] { return near[items() % std::size(near)]; });
    // Clusters of doubles a few 1e-13 apart, so that equal items fall on both
    // sides of the hash buckets' edges.
    const double bases[] = {0.0, 0.1234, -5.5, 1000.37, 16383.99, 1e-300};
    // The offsets run from -20 to 20 steps of 1e-13, so values lie up to 2e-12 either side of
    // their base.
    check_against_model<double>(5, [&] { return bases[items() % 6] + double(int(items() % 41) - 20) * 1e-13; });
    check_against_model<usd::Reference>(4, [&] {
        // Offsets 0 and 1e-10 are equal within the tolerance but differ in bytes, so the
        // comparison reveals which copy was kept.
        return usd::Reference{uint32_t(items() % 2), uint32_t(items() % 2), {double(items() % 2) * 1e-10, 1.0}};
    });
}

TEST(List_Op, LargeListsKeepTheirOrder) {
    // 10^5 items: the membership tests must not be quadratic, and the order of
    // the result is still exactly the rule's order.
    std::pmr::monotonic_buffer_resource mem;
    const uint32_t n = 100000;
    std::vector<uint32_t> pre(n), app(n), del(n / 2);
    for (uint32_t i = 0; i < n; ++i) {
        pre[i] = i * 2;       // evens
        app[i] = i * 2 + 1;   // odds
    }
    // Deletes 0, 4, 8 and so on, leaving 2, 6, 10 of the evens, which is the i * 4 + 2 expected
    // below.
    for (uint32_t i = 0; i < n / 2; ++i) del[i] = i * 4;  // every second even
    usd::List_Op<uint32_t> s;
    s.deleted_items = usd::slice_clone(del.data(), del.size(), &mem);
    usd::List_Op<uint32_t> w;
    w.prepended_items = usd::slice_clone(pre.data(), pre.size(), &mem);
    w.appended_items = usd::slice_clone(app.data(), app.size(), &mem);
    usd::List_Op<uint32_t> r = usd::list_op_combine(s, w, &mem);
    ASSERT_EQ(r.prepended_items.count, n / 2);
    ASSERT_EQ(r.appended_items.count, n);
    // The deletes stay in the result although they have been applied, since they must still act on
    // weaker operations combined later.
    ASSERT_EQ(r.deleted_items.count, n / 2);
    for (uint32_t i = 0; i < n / 2; ++i) ASSERT_EQ(r.prepended_items[i], i * 4 + 2);
    usd::Slice<uint32_t> flat = usd::list_op_ordered_elements(r, &mem);
    ASSERT_EQ(flat.count, n / 2 + n);
    // The 50000 remaining evens fill indices 0 to 49999, so the first odd number, 1, comes right
    // after them.
    EXPECT_EQ(flat[n / 2], 1u);

    // Long runs of one value (tokens and doubles) collapse to one item.
    std::vector<uint32_t> same_token(n, 42u);
    std::vector<double> same_double(n, 0.5);
    usd::List_Op<uint32_t> t;
    t.appended_items = usd::slice_clone(same_token.data(), n, &mem);
    t.deleted_items = t.appended_items;
    EXPECT_EQ(usd::list_op_combine(t, t, &mem).appended_items.count, 1u);
    usd::List_Op<double> d;
    d.prepended_items = usd::slice_clone(same_double.data(), n, &mem);
    d.appended_items = d.prepended_items;
    usd::List_Op<double> rd = usd::list_op_combine(d, d, &mem);
    EXPECT_EQ(rd.appended_items.count, 1u);
    // The value is both prepended and appended, and the append wins, so nothing is left to
    // prepend.
    EXPECT_EQ(rd.prepended_items.count, 0u);
}

}  // namespace
