// Map functions: source to target and back, composition, the map of an arc
// into a layer stack, and relocation of one path.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <random>

#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "usd_test_fixture.h"

namespace {

using usd::Path_Id;

struct Pcp_Map : usd_test::Path_Fixture {
    std::vector<usd::Pcp_Path_Pair> storage;

    usd::Pcp_Map_Function map(std::vector<std::pair<const char*, const char*>> pairs, bool identity) {
        usd::Pcp_Map_Function m;
        storage.clear();
        for (auto [s, t] : pairs) storage.push_back({path(s), t[0] ? path(t) : 0});
        m.pairs = {storage.data(), storage.size()};
        m.has_root_identity = identity;
        return m;
    }
    std::string forward(const usd::Pcp_Map_Function& m, const char* p) {
        auto [id, ok] = usd::pcp_map_source_to_target(&table, &pool, &m, path(p));
        return ok ? text(id) : "<none>";
    }
    std::string backward(const usd::Pcp_Map_Function& m, const char* p) {
        auto [id, ok] = usd::pcp_map_target_to_source(&table, &pool, &m, path(p));
        return ok ? text(id) : "<none>";
    }
};

TEST_F(Pcp_Map, SourceToTargetAndBack) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> pairs;
        bool identity;
        const char* path;
        const char* forward;
        const char* backward;
    } cases[] = {
        {{{"/Ref", "/Prim"}}, false, "/Ref/Child", "/Prim/Child", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Other", "<none>", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Ref{v=a}Child", "/Prim/Child", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Prim/Child", "<none>", "/Ref/Child"},
        {{{"/Ref", "/Prim"}}, true, "/Other/X", "/Other/X", "/Other/X"},
        {{{"/A", "/X"}, {"/A/B", "/Y"}}, false, "/A/B/C", "/Y/C", "<none>"},
        {{{"/A", "/X"}, {"/A", "/Z"}}, false, "/A/C", "/X/C", "<none>"},
        {{{"/A/B", ""}, {"/A", "/X"}}, false, "/A/B/C", "<none>", "<none>"},
        {{{"/A/B", ""}, {"/A", "/X"}}, false, "/X/B/C", "<none>", "/A/B/C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        usd::Pcp_Map_Function m = map(c.pairs, c.identity);
        EXPECT_EQ(forward(m, c.path), c.forward);
        EXPECT_EQ(backward(m, c.path), c.backward);
    }
}

TEST_F(Pcp_Map, CompositionAppliesInnerThenOuter) {
    std::pmr::monotonic_buffer_resource mem;
    usd::Pcp_Map_Function outer;
    outer.has_root_identity = true;
    outer.offset = 10;
    outer.scale = 2;
    usd::Pcp_Map_Function inner;
    inner.has_root_identity = true;
    inner.offset = 1;
    inner.scale = 3;
    usd::Pcp_Map_Function r = usd::pcp_map_compose(&table, &pool, &outer, &inner, &mem);
    EXPECT_TRUE(r.has_root_identity);
    EXPECT_EQ(r.offset, 12);
    EXPECT_EQ(r.scale, 6);
    EXPECT_TRUE(r.pairs.empty());

    std::vector<usd::Pcp_Path_Pair> a = {{path("/Shot/Char"), path("/World/Hero")}};
    std::vector<usd::Pcp_Path_Pair> b = {{path("/Model"), path("/Shot/Char")}, {path("/Model/Hidden"), 0}};
    outer.pairs = {a.data(), a.size()};
    outer.has_root_identity = false;
    inner.pairs = {b.data(), b.size()};
    inner.has_root_identity = false;
    r = usd::pcp_map_compose(&table, &pool, &outer, &inner, &mem);
    EXPECT_FALSE(r.has_root_identity);
    auto [mapped, ok] = usd::pcp_map_source_to_target(&table, &pool, &r, path("/Model/Geo"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(text(mapped), "/World/Hero/Geo");
    EXPECT_FALSE(usd::pcp_map_source_to_target(&table, &pool, &r, path("/Model/Hidden/X")).second);
}

// Maps with many pairs (a layer stack with many relocations) are composed
// through tables of their pairs; the result must be the one the pair-by-pair
// lookups give, pair for pair, whatever the overlaps, blocks and repeats.
TEST_F(Pcp_Map, LargeMapsComposeAsThePairByPairLookupsSay) {
    std::vector<Path_Id> universe = {path("/")};
    for (const char* a : {"/A", "/B", "/C"})
        for (const char* b : {"", "/x", "/y", "/x/z", "/y/x", "/x/z/w"})
            universe.push_back(path(std::string(a) + b));
    universe.push_back(path("/A/x.attr"));
    universe.push_back(path("/B{v=a}x"));
    std::mt19937 rng(11);
    auto random_map = [&](std::vector<usd::Pcp_Path_Pair>* store, size_t count) {
        store->clear();
        for (size_t i = 0; i < count; ++i) {
            const Path_Id source = universe[rng() % universe.size()];
            const Path_Id target = rng() % 6 == 0 ? 0 : universe[rng() % universe.size()];
            store->push_back({source, target});
        }
        usd::Pcp_Map_Function m;
        m.pairs = {store->data(), store->size()};
        m.has_root_identity = rng() % 2 == 0;
        return m;
    };
    std::pmr::monotonic_buffer_resource mem;
    std::vector<usd::Pcp_Path_Pair> a, b;
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const usd::Pcp_Map_Function outer = random_map(&a, 1 + rng() % 40);
        const usd::Pcp_Map_Function inner = random_map(&b, 1 + rng() % 40);
        std::vector<usd::Pcp_Path_Pair> want;
        for (const usd::Pcp_Path_Pair& p : inner.pairs) {
            if (p.target == 0) {
                want.push_back({p.source, 0});
                continue;
            }
            auto [mapped, ok] = usd::pcp_map_source_to_target(&table, &pool, &outer, p.target);
            if (ok) want.push_back({p.source, mapped});
        }
        for (const usd::Pcp_Path_Pair& p : outer.pairs) {
            const auto back = usd::pcp_map_target_to_source(&table, &pool, &inner, p.source);
            const bool present = std::any_of(want.begin(), want.end(), [&](auto& q) { return q.source == back.first; });
            if (back.second && !present) want.push_back({back.first, p.target});
        }
        const usd::Pcp_Map_Function r = usd::pcp_map_compose(&table, &pool, &outer, &inner, &mem);
        std::string got_text, want_text;
        for (const usd::Pcp_Path_Pair& p : r.pairs) got_text += text(p.source) + "->" + (p.target ? text(p.target) : "") + " ";
        for (const usd::Pcp_Path_Pair& p : want) want_text += text(p.source) + "->" + (p.target ? text(p.target) : "") + " ";
        ASSERT_EQ(got_text, want_text);
    }
}

struct Pcp_Stack_Map : ::testing::Test {
    usd::Usd_Stage stage;
    std::vector<usd::Relocate> relocations;
    usd::Pcp_Layer_Stack stack;

    void SetUp() override { ASSERT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource())); }
    void TearDown() override { usd::usd_stage_destroy(&stage); }
    Path_Id path(const char* s) {
        return s[0] ? usd::sdf_path_parse(stage.path_table, stage.token_pool, s).first : 0;
    }
    std::string text(Path_Id id) { return id ? std::string(usd::sdf_path_to_string(stage.path_table, stage.token_pool, id)) : ""; }
    void relocate(std::vector<std::pair<const char*, const char*>> pairs) {
        relocations.clear();
        for (auto [s, t] : pairs) relocations.push_back({path(s), path(t)});
        stack.relocation_map = {relocations.data(), relocations.size()};
    }
    std::string pairs(const usd::Pcp_Map_Function& m) {
        std::string out;
        for (const usd::Pcp_Path_Pair& p : m.pairs) out += (out.empty() ? "" : " ") + text(p.source) + "->" + text(p.target);
        return out;
    }
};

TEST_F(Pcp_Stack_Map, LayerStackMapsCarryTheRelocations) {
    relocate({{"/A/B", "/Z"}, {"/Ref/In", "/Ref/Out"}});
    usd::Pcp_Map_Function root = usd::_pcp_make_layer_stack_map(&stage, &stack, usd::PATH_ABSOLUTE_ROOT,
                                                                 usd::PATH_ABSOLUTE_ROOT, true, 0, 1);
    EXPECT_EQ(pairs(root), "/A/B->/Z /Ref/In->/Ref/Out");
    EXPECT_TRUE(root.has_root_identity);

    usd::Pcp_Map_Function arc =
        usd::_pcp_make_layer_stack_map(&stage, &stack, path("/Ref{v=x}"), path("/Prim"), false, 5, 2);
    EXPECT_EQ(pairs(arc), "/Ref->/Prim /Ref/In->/Prim/Out /Prim/In->/Prim/Out");
    EXPECT_EQ(arc.offset, 5);
    EXPECT_EQ(arc.scale, 2);

    // Many relocations under the arc's source each add two pairs.
    std::vector<std::pair<const char*, const char*>> many;
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back("/Ref/S" + std::to_string(i));
    for (const std::string& n : names) many.push_back({n.c_str(), ""});
    relocate(many);
    arc = usd::_pcp_make_layer_stack_map(&stage, &stack, path("/Ref"), path("/Prim"), false, 0, 1);
    EXPECT_EQ(arc.pairs.count, 17u);
}

TEST_F(Pcp_Stack_Map, RelocatingOnePath) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> map;
        const char* path;
        const char* result;
    } cases[] = {
        {{{"/A/B", "/Z"}}, "/A/B/C", "/Z/C"},
        {{{"/A/B", ""}}, "/A/B/C", ""},
        {{{"/A/B", "/Z"}, {"/A/B/C", "/Y"}}, "/A/B/C/D", "/Y/D"},
        {{{"/A/B", "/Z"}}, "/A/Other", "/A/Other"},
        {{}, "/A/B", "/A/B"},
    };
    for (const Case& c : cases) {
        relocate(c.map);
        EXPECT_EQ(text(usd::_pcp_apply_layer_stack_relocates(&stage, &stack, path(c.path))), c.result) << c.path;
    }
    EXPECT_EQ(usd::_pcp_apply_layer_stack_relocates(&stage, nullptr, path("/A/B")), path("/A/B"));
}

}  // namespace
