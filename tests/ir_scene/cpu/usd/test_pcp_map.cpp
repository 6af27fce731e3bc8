// Map functions of composition arcs: path lookups both ways, composition of
// two maps, arc maps over a relocation map, and relocating single paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir_scene/cpu/usd/usd_stage.h"
#include "usd_test_fixture.h"

namespace {

using usd::Path_Id;
using usd::Pcp_Map_Function;
using usd::Pcp_Path_Pair;

struct Map_Fixture : usd_test::Path_Fixture {
    std::vector<std::vector<Pcp_Path_Pair>> keep;
    // The layer-stack procedures read only the stage's pools and allocator.
    usd::Usd_Stage stage;
    usd::Pcp_Layer_Stack layer_stack;

    void SetUp() override {
        usd_test::Path_Fixture::SetUp();
        stage.path_table = &table;
        stage.token_pool = &pool;
        stage.allocator = arena;
    }

    // Pairs written as {"/Src", "/Dst"}; an empty target text blocks.
    Pcp_Map_Function make(std::vector<std::pair<std::string, std::string>> pairs, bool identity,
                          double offset = 0, double scale = 1) {
        std::vector<Pcp_Path_Pair> v;
        for (auto& [s, t] : pairs) v.push_back({path(s), t.empty() ? 0u : path(t)});
        keep.push_back(std::move(v));
        Pcp_Map_Function m;
        m.pairs = {keep.back().data(), keep.back().size()};
        m.has_root_identity = identity;
        m.offset = offset;
        m.scale = scale;
        return m;
    }
    std::string fwd(const Pcp_Map_Function& m, const std::string& p) {
        auto [r, ok] = usd::pcp_map_source_to_target(&table, &pool, &m, path(p));
        return ok ? text(r) : "<none>";
    }
    std::string back(const Pcp_Map_Function& m, const std::string& p) {
        auto [r, ok] = usd::pcp_map_target_to_source(&table, &pool, &m, path(p));
        return ok ? text(r) : "<none>";
    }
    std::string pairs_text(const Pcp_Map_Function& m) {
        std::string s;
        for (auto& p : m.pairs) s += "(" + text(p.source) + "," + (p.target ? text(p.target) : "0") + ")";
        return s;
    }
    usd::Slice<usd::Relocate> relocs(std::vector<std::pair<std::string, std::string>> entries) {
        auto* out = static_cast<usd::Relocate*>(arena->allocate(sizeof(usd::Relocate) * entries.size() + 1));
        for (size_t i = 0; i < entries.size(); ++i)
            out[i] = {path(entries[i].first), entries[i].second.empty() ? 0u : path(entries[i].second)};
        return {out, entries.size()};
    }
};

TEST_F(Map_Fixture, LookupsBothWays) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;
        bool identity;
        const char* in;
        const char* to_target;
        const char* to_source;
    };
    const Case cases[] = {
        // One arc pair, no identity: only the pair's subtree maps.
        {{{"/Ref", "/Prim"}}, false, "/Ref/Child", "/Prim/Child", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Other", "<none>", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Prim/Child", "<none>", "/Ref/Child"},
        // Selections are stripped before looking.
        {{{"/Ref", "/Prim"}}, false, "/Ref{v=a}/Child", "/Prim/Child", "<none>"},
        // The deepest source wins, whatever the order of the pairs.
        {{{"/A", "/X"}, {"/A/B", "/Y"}}, false, "/A/B/C", "/Y/C", "<none>"},
        {{{"/A/B", "/Y"}, {"/A", "/X"}}, false, "/A/B/C", "/Y/C", "<none>"},
        {{{"/A", "/X"}, {"/A/B", "/Y"}}, false, "/Y/C", "<none>", "/A/B/C"},
        // Two pairs with the same source: the first stays.
        {{{"/A", "/X"}, {"/A", "/Z"}}, false, "/A/B", "/X/B", "<none>"},
        // Same target twice: the first pair maps back.
        {{{"/P", "/T"}, {"/Q", "/T"}}, false, "/T/c", "<none>", "/P/c"},
        // A blocking pair hides its subtree even under a covering pair, and
        // never maps back.
        {{{"/A", "/X"}, {"/A/B", ""}}, false, "/A/B/C", "<none>", "<none>"},
        {{{"/A", "/X"}, {"/A/B", ""}}, false, "/X/B/C", "<none>", "/A/B/C"},
        {{{"/A/B", ""}}, true, "/A/B/C", "<none>", "/A/B/C"},
        // Identity covers what no pair does.
        {{}, true, "/Any/Where", "/Any/Where", "/Any/Where"},
        {{{"/Ref", "/Prim"}}, true, "/Else", "/Else", "/Else"},
        // Property paths follow their prim.
        {{{"/Ref", "/Prim"}}, false, "/Ref/Mat.outputs:surface", "/Prim/Mat.outputs:surface", "<none>"},
        {{{"/Ref", "/Prim"}}, false, "/Prim.rel", "<none>", "/Ref.rel"},
    };
    for (const Case& c : cases) {
        Pcp_Map_Function m = make(c.pairs, c.identity);
        EXPECT_EQ(fwd(m, c.in), c.to_target) << c.in << " " << pairs_text(m);
        EXPECT_EQ(back(m, c.in), c.to_source) << c.in << " " << pairs_text(m);
    }
    Pcp_Map_Function id = make({}, true);
    EXPECT_FALSE(usd::pcp_map_target_to_source(&table, &pool, &id, 0).second);
}

TEST_F(Map_Fixture, Compose) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> outer;
        bool outer_identity;
        std::vector<std::pair<std::string, std::string>> inner;
        bool inner_identity;
        const char* pairs;
        bool identity;
    };
    const Case cases[] = {
        {{}, true, {}, true, "", true},
        {{}, true, {}, false, "", false},
        // Inner pair target mapped through the outer map.
        {{{"/Ref", "/World/Prim"}}, false, {{"/Asset", "/Ref"}}, false, "(/Asset,/World/Prim)", false},
        // An inner target the outer map cannot carry is dropped; the outer
        // pair cannot be mapped back through the inner map either.
        {{{"/Ref", "/World/Prim"}}, false, {{"/Asset", "/Else"}}, false, "", false},
        // Inner blocks are kept as they are.
        {{{"/Ref", "/World/Prim"}}, false, {{"/Asset/Hidden", ""}}, true, "(/Asset/Hidden,0)(/Ref,/World/Prim)",
         false},
        // Outer pairs come back through the inner map, unless an inner pair
        // already owns that source.
        {{{"/A", "/X"}}, true, {{"/A", "/A"}}, true, "(/A,/X)", true},
        {{{"/R", "/X"}}, true, {{"/S", "/R"}}, true, "(/S,/X)", true},
        {{{"/R", "/X"}}, true, {{"/S", "/T"}}, true, "(/S,/T)(/R,/X)", true},
    };
    for (const Case& c : cases) {
        Pcp_Map_Function outer = make(c.outer, c.outer_identity);
        Pcp_Map_Function inner = make(c.inner, c.inner_identity);
        Pcp_Map_Function r = usd::pcp_map_compose(&table, &pool, &outer, &inner, arena);
        EXPECT_EQ(pairs_text(r), c.pairs) << pairs_text(outer) << " o " << pairs_text(inner);
        EXPECT_EQ(r.has_root_identity, c.identity);
    }

    // Times: the inner map applies first.
    Pcp_Map_Function outer = make({}, true, 10, 2);
    Pcp_Map_Function inner = make({}, true, 1, 3);
    Pcp_Map_Function r = usd::pcp_map_compose(&table, &pool, &outer, &inner, arena);
    EXPECT_DOUBLE_EQ(r.offset, 12.0);
    EXPECT_DOUBLE_EQ(r.scale, 6.0);
    EXPECT_TRUE(r.has_root_identity);
    EXPECT_EQ(r.pairs.data, nullptr);

    // Composed maps agree with applying both maps in turn.
    Pcp_Map_Function a = make({{"/Ref", "/World/Prim"}}, false);
    Pcp_Map_Function b = make({{"/Asset", "/Ref"}}, false);
    Pcp_Map_Function ab = usd::pcp_map_compose(&table, &pool, &a, &b, arena);
    EXPECT_EQ(fwd(ab, "/Asset/Geo/Mesh"), "/World/Prim/Geo/Mesh");
    EXPECT_EQ(back(ab, "/World/Prim/Geo"), "/Asset/Geo");
}

TEST_F(Map_Fixture, LayerStackMaps) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> relocation_map;
        const char* source;
        const char* target;
        const char* pairs;
    };
    const Case cases[] = {
        // Root to root: the relocation map alone, no "/" pair.
        {{{"/A/B", "/C/B"}, {"/A/D", ""}}, "/", "/", "(/A/B,/C/B)(/A/D,0)"},
        {{}, "/", "/", ""},
        // The arc pair, stripped of selections.
        {{}, "/Ref{v=x}", "/World/Prim", "(/Ref,/World/Prim)"},
        // Relocations under the source are re-rooted onto the target; their
        // targets too when they lie under the source.
        {{{"/Ref/A", "/Ref/B"}}, "/Ref", "/P", "(/Ref,/P)(/Ref/A,/P/B)(/P/A,/P/B)"},
        {{{"/Ref/A", "/Out/A"}}, "/Ref", "/P", "(/Ref,/P)(/Ref/A,/Out/A)(/P/A,/Out/A)"},
        {{{"/Ref/A", ""}}, "/Ref", "/P", "(/Ref,/P)(/Ref/A,0)(/P/A,0)"},
        // Source equals target: no second pair for the unchanged path.
        {{{"/Ref/A", "/Ref/B"}}, "/Ref", "/Ref", "(/Ref,/Ref)(/Ref/A,/Ref/B)"},
        // Relocations elsewhere are not part of the arc.
        {{{"/Other/A", "/Other/B"}}, "/Ref", "/P", "(/Ref,/P)"},
    };
    for (const Case& c : cases) {
        layer_stack.relocation_map = relocs(c.relocation_map);
        auto m = usd::_pcp_make_layer_stack_map(&stage, &layer_stack, path(c.source), path(c.target), true, 4, 0.5);
        EXPECT_EQ(pairs_text(m), c.pairs) << c.source << " -> " << c.target;
        EXPECT_TRUE(m.has_root_identity);
        EXPECT_EQ(m.offset, 4);
        EXPECT_EQ(m.scale, 0.5);
    }
    // A relocated child maps into the relocated place through the arc.
    layer_stack.relocation_map = relocs({{"/Ref/A", "/Ref/B"}});
    auto m = usd::_pcp_make_layer_stack_map(&stage, &layer_stack, path("/Ref"), path("/P"), false, 0, 1);
    EXPECT_EQ(fwd(m, "/Ref/A/x"), "/P/B/x");
    EXPECT_EQ(fwd(m, "/Ref/C"), "/P/C");
}

TEST_F(Map_Fixture, RelocateOnePath) {
    struct Case {
        const char* in;
        const char* out;
    };
    layer_stack.relocation_map = relocs({{"/A", "/Q"}, {"/A/B", "/Z"}, {"/K/Gone", ""}});
    const Case cases[] = {
        {"/A/B/C", "/Z/C"},       // deepest source wins
        {"/A/X", "/Q/X"},         //
        {"/K/Gone/Deep", ""},     // relocated away
        {"/Elsewhere", "/Elsewhere"},
        {"/A{v=x}B", "/Q{v=x}B"},  // selections kept: /A/B does not cover it, /A does
    };
    for (const Case& c : cases) {
        Path_Id r = usd::_pcp_apply_layer_stack_relocates(&stage, &layer_stack, path(c.in));
        EXPECT_EQ(r ? text(r) : "", *c.out ? text(path(c.out)) : "") << c.in;
    }
    EXPECT_EQ(usd::_pcp_apply_layer_stack_relocates(&stage, &layer_stack, 0), 0u);
    EXPECT_EQ(usd::_pcp_apply_layer_stack_relocates(&stage, nullptr, path("/A/B")), path("/A/B"));
    layer_stack.relocation_map = {};
    EXPECT_EQ(usd::_pcp_apply_layer_stack_relocates(&stage, &layer_stack, path("/A/B")), path("/A/B"));
}

}  // namespace
