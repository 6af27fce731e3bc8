// Prim composition over the root layer stack: nodes, resolved metadata and
// flags, child order with "primOrder" and relocations, the name order of
// moved-in children, property population with "propertyOrder", the population
// mask and deep hierarchies.

#include <gtest/gtest.h>

#include "ir_scene/cpu/usd/sdf_builder.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "stage_test_fixture.h"

namespace {

using usd_test::Stage_Fixture;
using Compose = Stage_Fixture;

// Nodes of a prim as "file(offset,scale)", strongest first.
std::string node_text(const usd::Usd_Prim_Record* r) {
    // %g drops trailing zeros, so whole values print as in the expected text, such as "(12,6)" and
    // "(0,1)". The separator depends on out being empty, which keeps a leading space out of the
    // result, and a prim without nodes gives an empty string.
    std::string out;
    for (const usd::Pcp_Node& n : r->nodes) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "(%g,%g)", n.offset, n.scale);
        out += (out.empty() ? "" : " ") + Stage_Fixture::file_name(n.layer->identifier) + buf;
    }
    return out;
}

// Offsets accumulate down nested sublayers. c.usda sits inside a.usda, so its offset becomes 10 +
// 2 * 1 = 12 and its scale 2 * 3 = 6, while b.usda hangs directly under the root and keeps (0,1).
// Strength is depth first: a.usda, then everything below it, then b.usda.
TEST_F(Compose, NodesFollowTheLayerStackStrongestFirst) {
    // The prims are spread so that each has gaps: "Both" has no spec in b.usda, "Weak" none in
    // root.usda or a.usda. A layer without a spec for the prim must not appear among its nodes.
    write("root.usda", "(subLayers = [@a.usda@ (offset = 10; scale = 2), @b.usda@])\nover \"Both\" {}\n");
    write("a.usda", "(subLayers = [@c.usda@ (offset = 1; scale = 3)])\ndef \"Both\" {}\n");
    write("b.usda", "def \"Weak\" {}\n");
    write("c.usda", "over \"Both\" {}\nover \"Weak\" {}\n");
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        const char* nodes;
    } cases[] = {
        {"/", "root.usda(0,1) a.usda(10,2) c.usda(12,6) b.usda(0,1)"},
        {"/Both", "root.usda(0,1) a.usda(10,2) c.usda(12,6)"},
        {"/Weak", "c.usda(12,6) b.usda(0,1)"},
    };
    for (const Case& c : cases) {
        const usd::Usd_Prim_Record* r = prim(c.prim);
        ASSERT_NE(r, nullptr) << c.prim;
        EXPECT_EQ(node_text(r), c.nodes) << c.prim;
        // One site stands for the whole layer stack, however many of its layers hold a spec: "/"
        // has four nodes and still one site. The count is asserted because sites[0] is read next.
        ASSERT_EQ(r->sites.count, 1u);
        EXPECT_EQ(r->sites[0].arc, usd::Pcp_Arc_Type::Local);
        EXPECT_EQ(r->sites[0].layer_stack, stage.root_layer_stack);
        EXPECT_FALSE(r->has_arcs);
    }
    // Weakest layer first: b.usda names Weak, then c.usda adds Both.
    EXPECT_EQ(names(prim("/")->children), "Weak Both");
}

// Fields resolve independently of each other. /A takes its type name "Mesh" from the stronger over
// and its kind "component" from the weaker def, and the stronger over does not hide that def: the
// specifier stays Def.
TEST_F(Compose, ResolvedMetadataAndFlags) {
    // Being a model needs an unbroken chain of model parents. /Group/Comp qualifies through the
    // group above it, while /Plain/Comp has the same kind but fails because "Plain" has no kind.
    write("weak.usda", R"(
def Xform "A" (kind = "component") { def Scope "Child" (kind = "subcomponent") {} }
over "B" {}
def "Group" (kind = "group") { def "Comp" (kind = "component") { def "Inner" (kind = "component") {} } }
def "Plain" { def "Comp" (kind = "component") {} }
class "Base" { def "Part" {} }
)");
    // "B" is an over in both layers, so the def of "Under" beneath it resolves to specifier Def
    // while its defined flag stays false. The specifier describes the prim itself, the flag also
    // its ancestors.
    write("root.usda", R"((subLayers = [@weak.usda@])
over Mesh "A" (active = true) {}
over "B" (instanceable = true) { def "Under" {} }
)");
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        usd::Specifier specifier;
        const char* type_name;
        const char* kind;
        bool defined, abstract, model, instance;
    } cases[] = {
        {"/A", usd::Specifier::Def, "Mesh", "component", true, false, true, false},
        {"/A/Child", usd::Specifier::Def, "Scope", "subcomponent", true, false, false, false},
        // Only overs: not defined, and an ancestor that is not defined makes
        // its defined children undefined too.
        {"/B", usd::Specifier::Over, "", "", false, false, false, false},
        {"/B/Under", usd::Specifier::Def, "", "", false, false, false, false},
        {"/Group", usd::Specifier::Def, "", "group", true, false, true, false},
        {"/Group/Comp", usd::Specifier::Def, "", "component", true, false, true, false},
        // A component under a component is not a model.
        {"/Group/Comp/Inner", usd::Specifier::Def, "", "component", true, false, false, false},
        {"/Plain/Comp", usd::Specifier::Def, "", "component", true, false, false, false},
        {"/Base", usd::Specifier::Class, "", "", true, true, false, false},
        {"/Base/Part", usd::Specifier::Def, "", "", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prim);
        const usd::Usd_Prim_Record* r = prim(c.prim);
        // A missing record ends the test here, before the checks below dereference it; the trace
        // above names the prim in the failure.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->specifier, c.specifier);
        EXPECT_EQ(tok(r->type_name), c.type_name);
        EXPECT_EQ(tok(r->kind), c.kind);
        EXPECT_EQ(r->defined, c.defined);
        EXPECT_EQ(r->abstract, c.abstract);
        EXPECT_EQ(r->is_model, c.model);
        // Instanceable without arcs is not an instance.
        EXPECT_EQ(r->is_instance, c.instance);
        // A key of zero goes with not being an instance. /B is the telling row, since it is marked
        // instanceable but has no arc that could be shared.
        EXPECT_EQ(r->instance_key, 0u);
    }
    // The root counts as a defined model although no layer authors a kind for it. That is what
    // lets /A and /Group, its direct children, be models at all.
    const usd::Usd_Prim_Record* root = prim("/");
    EXPECT_TRUE(root->defined && root->active && root->is_model && !root->abstract);
    EXPECT_EQ(root->specifier, usd::Specifier::Def);
    EXPECT_TRUE(stage.prototypes.empty());
}

// Layers are merged from weak to strong, and a layer's "primOrder" acts on the names gathered up
// to then. In the last case the weak layer turns a, b into b, a, and the stronger "c" is then
// appended: b a c.
TEST_F(Compose, ChildOrderMergesWeakestFirstAndAppliesPrimOrder) {
    struct Case {
        const char* what;
        const char* weak;
        const char* strong;
        const char* children;
    } cases[] = {
        {"weaker names first, then new stronger names", "def \"P\" { def \"a\" {} def \"b\" {} }",
         "over \"P\" { def \"c\" {} over \"a\" {} }", "a b c"},
        {"primOrder of the stronger layer", "def \"P\" { def \"a\" {} def \"b\" {} def \"c\" {} }",
         "over \"P\" { reorder nameChildren = [\"c\", \"a\"] }", "c a b"},
        {"primOrder naming a missing child", "def \"P\" { def \"a\" {} def \"b\" {} def \"c\" {} }",
         "over \"P\" { reorder nameChildren = [\"x\", \"b\"] }", "b a c"},
        {"weaker order is applied before stronger names arrive",
         "def \"P\" { reorder nameChildren = [\"b\"]\n def \"a\" {} def \"b\" {} }",
         "over \"P\" { def \"c\" {} }", "b a c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both file names are reused by every case, so the files have to be rewritten before
        // open() and the stage of the previous case must be gone by then.
        write("weak.usda", c.weak);
        write("root.usda", std::string("(subLayers = [@weak.usda@])\n") + c.strong);
        ASSERT_TRUE(open("root.usda"));
        ASSERT_NE(prim("/P"), nullptr);
        EXPECT_EQ(names(prim("/P")->children), c.children);
        usd::usd_stage_destroy(&stage);
    }
}

// A rename inside one parent keeps the child's position, whereas children arriving from another
// parent are appended after the parent's own and sorted by name. "b" therefore becomes "renamed"
// between "a" and "c", and the three names from /Q follow.
TEST_F(Compose, RelocationsRenameRemoveAndMoveInChildren) {
    // An empty target path, as for "gone", deletes the source prim instead of moving it. "y"
    // changes both parent and name, so it is sorted under its new name "_y".
    write("root.usda", R"((
    relocates = {
        </P/b>: </P/renamed>,
        </P/gone>: <>,
        </Q/x10>: </P/x10>,
        </Q/x9>: </P/x9>,
        </Q/y>: </P/_y>
    }
)
def "P" { def "a" {} def "b" {} def "gone" {} def "c" {} }
def "Q" { def "x10" {} def "x9" {} def "y" {} def "stay" {} }
)");
    ASSERT_TRUE(open("root.usda"));
    // The streamed message is evaluated only when the expectation fails, that is when there is an
    // error, so front() is not called on an empty list.
    EXPECT_TRUE(stage.errors.empty()) << errors().front();
    const usd::Usd_Prim_Record* p = prim("/P");
    ASSERT_NE(p, nullptr);
    // Renamed in place; removed; moved-in names sorted: '_' first, numbers by value.
    EXPECT_EQ(names(p->children), "a renamed c _y x9 x10");
    // Renamed and deleted children both count as removed, under their old names. The list for /Q
    // below reads "x10 x9 y", so it does not follow the numeric order given to moved-in names.
    EXPECT_EQ(names(p->removed_children), "b gone");
    EXPECT_EQ(names(prim("/Q")->children), "stay");
    EXPECT_EQ(names(prim("/Q")->removed_children), "x10 x9 y");
    // The old places are not composed.
    EXPECT_EQ(prim("/P/b"), nullptr);
    EXPECT_EQ(prim("/P/gone"), nullptr);
    EXPECT_EQ(prim("/Q/y"), nullptr);
    EXPECT_NE(prim("/P/renamed"), nullptr);
}

// A stage that relocates a referenced child in each of many groups composes
// each group as a stage with one relocation does: the child and what the
// reference brings under it move, the old name is gone.
TEST_F(Compose, ManyRelocationsComposeAsOneDoes) {
    // With one group there is a single plain rename. Sixty groups add the second form too: g % 7
    // == 3 holds for 3, 10, 17 and so on up to 59, nine groups whose child moves below their
    // sibling "D".
    for (int groups : {1, 60}) {
        SCOPED_TRACE(groups);
        std::string text = "#usda 1.0\n(\n    relocates = {\n";
        for (int g = 0; g < groups; ++g)
            text += "        </G" + std::to_string(g) + "/A>: </G" + std::to_string(g) + (g % 7 == 3 ? "/D/A>,\n" : "/B>,\n");
        // "A" and "C" exist only in the class, so the relocated prim has no local spec in any
        // group. It must be found through the reference, with its child.
        text += "    }\n)\nclass \"Proto\" { def \"A\" { def \"C\" {} } }\n";
        // "D" is authored locally in each group, which makes it a valid new parent for "A" and
        // gives the child lists a second name whose position can be checked.
        for (int g = 0; g < groups; ++g) text += "def \"G" + std::to_string(g) + "\" (references = </Proto>) { def \"D\" {} }\n";
        write("root.usda", text);
        ASSERT_TRUE(open("root.usda"));
        EXPECT_TRUE(stage.errors.empty()) << errors().front();
        for (int g = 0; g < groups; ++g) {
            const std::string group = "/G" + std::to_string(g);
            SCOPED_TRACE(group);
            // This condition must stay the same as the one that wrote the relocation text above,
            // or the expected places no longer match the file.
            const bool into_d = g % 7 == 3;
            ASSERT_NE(prim(group), nullptr);
            // The referenced child is weaker and so comes first: A D. Renaming in place gives "B
            // D"; moving "A" under "D" leaves only "D" here.
            EXPECT_EQ(names(prim(group)->children), into_d ? "D" : "B D");
            EXPECT_EQ(names(prim(group)->removed_children), "A");
            EXPECT_EQ(prim(group + "/A"), nullptr);
            const std::string moved = group + (into_d ? "/D/A" : "/B");
            ASSERT_NE(prim(moved), nullptr);
            EXPECT_EQ(names(prim(moved)->children), "C");
            EXPECT_NE(prim(moved + "/C"), nullptr);
        }
        // The next round writes a different root.usda under the same name, so this stage has to be
        // released before it is opened.
        usd::usd_stage_destroy(&stage);
    }
}

// The rows pin a strict order: a name is not less than itself, and several pairs appear both ways
// round. Digit runs compare by value first, so "x010" follows "x9" because 10 > 9. Leading zeros
// only break ties, as with "x1" and "x01".
TEST(Pcp_Name_Order, DictionaryOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"a", "a", false},
        {"a", "b", true},
        {"B", "a", false},       // letters alphabetically across case
        {"a", "B", true},
        {"_a", "a", true},       // '_' before letters
        {"a_", "aa", true},
        {"x9", "x10", true},     // digit runs as numbers
        {"x10", "x9", false},
        {"x09", "x10", true},
        {"x010", "x9", false},
        {"x1a", "x1b", true},
        {"x1", "x1a", true},     // the shorter name first
        {"x", "x1", true},
        {"x1", "xa", true},      // after a letter: the digit is less
        {"xa", "x1", false},
        {"x1_", "x1a", true},
        {"A", "a", true},        // same but for case: upper case first
        {"a", "A", false},
        {"x1", "x01", true},     // fewer leading zeros first
        {"x01", "x1", false},
        {"1", "a", true},        // at the first byte: byte order
        {"_", "1", true},
        {"12a", "12", false},
        {"a-b", "a.b", true},    // punctuation by byte order
    };
    for (const Case& c : cases)
        EXPECT_EQ(usd::pcp_name_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// The reorder needs no stage, so plain numbers serve as token ids. Order {9, 2, 2, 1} on {1, 2, 3}
// skips the absent 9, takes 2 once, then 1, and the unmentioned 3 follows: {2, 1, 3}.
TEST(Pcp_Reorder, OrderedNamesFirstThenTheRest) {
    struct Case {
        std::vector<usd::Token_Id> names;
        std::vector<usd::Token_Id> order;
        std::vector<usd::Token_Id> expected;
    } cases[] = {
        {{1, 2, 3}, {3, 1}, {3, 1, 2}},
        {{1, 2, 3}, {}, {1, 2, 3}},
        {{1}, {5, 1}, {1}},
        {{1, 2, 3}, {9, 2, 2, 1}, {2, 1, 3}},
        {{4, 5, 6, 7}, {7}, {7, 4, 5, 6}},
    };
    for (auto& c : cases) {
        // The function changes its vector in place, so each case works on a copy. The order is
        // passed as pointer and size borrowed from the case, which outlives the call.
        std::pmr::vector<usd::Token_Id> names(c.names.begin(), c.names.end());
        usd::_pcp_apply_reorder_in_place(&names, {c.order.data(), c.order.size()});
        EXPECT_EQ(std::vector<usd::Token_Id>(names.begin(), names.end()), c.expected);
    }
}

// Fields of one property follow different strength rules: the type name comes from the strongest
// spec, the variability from the weakest. So /P.a becomes double, while /P.b stays uniform
// although the stronger layer says varying.
TEST_F(Compose, PropertiesMergeOverTheNodes) {
    write("weak.usda", R"(
def "P" {
    float a = 1
    uniform float b = 2
    custom float c = 3
    rel r = </P/T1>
    float weakOnly
}
def "P2" (propertyOrder = ["b"]) { float a float b }
)");
    write("root.usda", R"((subLayers = [@weak.usda@])
over "P" (propertyOrder = ["c", "b"]) {
    varying float b
    double a
    rel r = </P/T2>
}
over "P2" (propertyOrder = ["a"]) {}
)");
    ASSERT_TRUE(open("root.usda"));
    const usd::Usd_Prim_Record* p = prim("/P");
    ASSERT_NE(p, nullptr);
    // The merged names are a b c r weakOnly, since the stronger layer adds none. Applying ["c",
    // "b"] moves those two to the front and leaves the others in their old order.
    EXPECT_EQ(names(p->property_names), "c b a r weakOnly");
    // The strongest node with a "propertyOrder" gives the order.
    EXPECT_EQ(names(prim("/P2")->property_names), "a b");

    struct Case {
        const char* property;
        const char* type_name;
        usd::Variability variability;
        bool custom;
        const char* spec_layers;
    } cases[] = {
        {"/P.a", "double", usd::Variability::Varying, false, "root.usda weak.usda"},
        {"/P.b", "float", usd::Variability::Uniform, false, "root.usda weak.usda"},  // weakest authored wins
        {"/P.c", "float", usd::Variability::Varying, true, "weak.usda"},
        {"/P.weakOnly", "float", usd::Variability::Varying, false, "weak.usda"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        auto [r, found] = usd::usd_stage_get_property_by_id(&stage, path(c.property));
        ASSERT_TRUE(found);
        EXPECT_EQ(tok(r->type_name), c.type_name);
        EXPECT_EQ(r->variability, c.variability);
        EXPECT_EQ(r->custom, c.custom);
        // Spec nodes run from strongest to weakest, and a layer appears only if it authors the
        // property: /P.c lists just weak.usda although root.usda has a spec for /P itself.
        std::string layers;
        for (const usd::Usd_Property_Node& n : r->spec_nodes)
            layers += (layers.empty() ? "" : " ") + file_name(n.layer->identifier);
        EXPECT_EQ(layers, c.spec_layers);
        EXPECT_EQ(r->spec_type, usd::Spec_Type::Attribute);
    }
    auto [rel, found] = usd::usd_stage_get_property_by_id(&stage, path("/P.r"));
    ASSERT_TRUE(found);
    EXPECT_EQ(rel->spec_type, usd::Spec_Type::Relationship);
    EXPECT_EQ(paths(rel->target_paths), "/P/T2");  // an explicit stronger list replaces the weaker
}

// Ancestors of a masked path are composed so that it can be reached, but their other children are
// left out: masking /World/Geo keeps /World and drops /World/Lights. An empty mask selects the
// whole stage, and a path naming no prim leaves just the root.
TEST_F(Compose, PopulationMaskComposesAncestorsAndTheMaskedSubtree) {
    write("root.usda", R"(
def "World" {
    def "Geo" { def "Mesh" { def "Deep" {} } }
    def "Lights" { def "Key" {} }
}
def "Other" { def "Child" {} }
)");
    struct Case {
        std::vector<const char*> mask;
        const char* prims;
    } cases[] = {
        {{}, "/ /World /World/Geo /World/Geo/Mesh /World/Geo/Mesh/Deep /World/Lights /World/Lights/Key /Other "
             "/Other/Child"},
        {{"/World/Geo"}, "/ /World /World/Geo /World/Geo/Mesh /World/Geo/Mesh/Deep"},
        {{"/World/Geo/Mesh/Deep", "/Other"}, "/ /World /World/Geo /World/Geo/Mesh /World/Geo/Mesh/Deep /Other /Other/Child"},
        {{"/Nowhere"}, "/"},
    };
    for (const Case& c : cases) {
        // The stage is built step by step because the mask has to be set after initialization and
        // before population, which reads it.
        ASSERT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource()));
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, (dir / "root.usda").string());
        ASSERT_TRUE(ok);
        std::vector<usd::Path_Id> mask;
        for (const char* m : c.mask) mask.push_back(path(m));
        // The mask is copied into memory of the stage's allocator, as the local vector goes away
        // at the end of the iteration and the stage must not point into it.
        stage.population_mask = usd::slice_clone(mask.data(), mask.size(), stage.allocator);
        usd::usd_stage_populate_from_layer(&stage, root);
        EXPECT_EQ(prim_order(), c.prims);
        usd::usd_stage_destroy(&stage);
    }
}

// A hierarchy far deeper than a recursive walk could take: one layer built in
// memory and registered by hand.
TEST_F(Compose, DeepHierarchyComposesWithoutRecursion) {
    const int depth = 20000;
    ASSERT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource()));
    // The storage comes from the stage's allocator because the layer is handed to the stage's
    // registry below. Using the stage's token pool and path table keeps the layer's ids valid for
    // the stage.
    auto* layer = new (stage.allocator->allocate(sizeof(usd::Sdf_Layer), alignof(usd::Sdf_Layer))) usd::Sdf_Layer();
    ASSERT_TRUE(usd::sdf_layer_init(layer, stage.token_pool, stage.path_table, stage.allocator));
    std::pmr::monotonic_buffer_resource scratch;
    usd::Sdf_Builder builder;
    usd::sdf_builder_init(&builder, layer, &scratch);
    usd::Path_Id parent = usd::PATH_ABSOLUTE_ROOT;
    // Every prim is called "n" and becomes the parent of the next, giving /n, /n/n and so on.
    // After the loop parent holds the deepest path, which is checked against the last record.
    for (int i = 0; i < depth; ++i) {
        auto [p, ok] = usd::sdf_builder_define_prim(&builder, parent, "n", "Xform");
        ASSERT_TRUE(ok) << i;
        parent = p;
    }
    ASSERT_TRUE(usd::sdf_builder_finalize(&builder));
    layer->identifier = "deep.usda";
    // The registry's list and its identifier map are both filled, since this layer does not pass
    // through the registry's own open call.
    stage.registry.layers->push_back(layer);
    stage.registry.by_identifier->emplace(std::string_view("deep.usda"), layer);
    usd::usd_stage_populate_from_layer(&stage, layer);
    // The extra record is the absolute root, which the loop did not define.
    ASSERT_EQ(stage.prims.size(), size_t(depth) + 1);
    EXPECT_EQ(stage.prims.back().path, parent);
    // Being defined depends on all ancestors, so this flag on the deepest prim shows that the
    // state was carried through every level.
    EXPECT_TRUE(stage.prims.back().defined);
    // The registry owns the layer now; its identifier key was not allocated by
    // the registry, so take it out before the stage releases it.
    stage.registry.by_identifier->clear();
}

}  // namespace
