// Composition arcs on small stages written by the tests: the order of sites
// and nodes (local, inherits, variants, references, payloads, specializes),
// implied inherits, relocations, time offsets, the recorded errors, and the
// instancing key of prims composed through arcs.
//
// Expected orders are written by hand from the strength order: local opinions
// first, then inherits, relocates, variants, references, payloads, a second
// variant pass, and specializes (with everything they reach) last of all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arc_test_fixture.h"
#include "ir_scene/cpu/usd/pcp_expand_internal.h"

namespace {

using Strings = std::vector<std::string>;
using Arcs = usd_test::Arc_Fixture;

TEST_F(Arcs, SitesComeInStrengthOrderWithSpecializesLast) {
    // /Class specializes /Spec, so the specialize site is found while the
    // inherit is expanded, before /P's reference; the final sort moves it
    // (and the reference /Spec brings) behind every strength-0 site.
    write("ref.usda", "def \"R\" {}\ndef \"S\" {}\n");
    write("root.usda", R"(
class "Class" (specializes = </Spec>) {}
def "Spec" (references = @./ref.usda@</S>) {}
def "P" (
    inherits = </Class>
    references = @./ref.usda@</R>
) {}
)");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(sites("/P"), (Strings{"root.usda /P local", "root.usda /Class inherit", "ref.usda /R reference",
                                    "root.usda /Spec specialize +1", "ref.usda /S reference +1"}));
    EXPECT_EQ(nodes("/P"),
              (Strings{"root.usda /P", "root.usda /Class", "ref.usda /R", "root.usda /Spec", "ref.usda /S"}));
    EXPECT_TRUE(prim("/P")->has_arcs);
    EXPECT_TRUE(stage.errors.empty()) << error_lines()[0];
}

TEST_F(Arcs, ChildrenInheritTheirParentsArcs) {
    write("ref.usda", "def \"R\" { def \"Kid\" { int x = 1 } }\n");
    write("root.usda", "def \"P\" (references = @./ref.usda@</R>) { def \"Kid\" {} }\n");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(sites("/P/Kid"), (Strings{"root.usda /P/Kid local", "ref.usda /R/Kid reference"}));
    EXPECT_EQ(nodes("/P/Kid"), (Strings{"root.usda /P/Kid", "ref.usda /R/Kid"}));
}

TEST_F(Arcs, VariantsNeedASelectionAndTakeOneFromReferencedLayers) {
    write("ref.usda", "def \"R\" (variants = { string v = \"a\" }) {}\n");
    write("root.usda", R"(
def "P" (
    references = @./ref.usda@</R>
    variantSets = "v"
) {
    variantSet "v" = {
        "a" { def "InA" {} }
        "b" { def "InB" {} }
    }
}
def "Q" (variantSets = "v") {
    variantSet "v" = { "a" { def "InA" {} } }
}
def "S" (
    references = @./ref.usda@</R>
    variants = { string v = "b" }
    variantSets = "v"
) {
    variantSet "v" = {
        "a" { int x = 1 }
        "b" { int x = 2 }
    }
}
)");
    ASSERT_TRUE(open("root.usda"));
    // The selection is authored only in the referenced layer: the variant is
    // found in the second pass, after the reference.
    EXPECT_EQ(sites("/P"), (Strings{"root.usda /P local", "ref.usda /R reference", "root.usda /P{v=a} variant"}));
    EXPECT_EQ(names(prim("/P")->children), "InA");
    // No selection anywhere: no variant at all.
    EXPECT_EQ(sites("/Q"), (Strings{"root.usda /Q local"}));
    EXPECT_EQ(names(prim("/Q")->children), "");
    // A local selection wins over the referenced one and comes before it.
    EXPECT_EQ(sites("/S"), (Strings{"root.usda /S local", "root.usda /S{v=b} variant", "ref.usda /R reference"}));
    ASSERT_EQ(prim("/S")->variant_selections.count, 1u);
    EXPECT_EQ(tok(prim("/S")->variant_selections[0].variant_selection), "b");
}

TEST_F(Arcs, ReferencingPrimsSelectionIsStrongerThanTheTargetsOwn) {
    // The referenced asset's set "geo" selects "holes" itself; the prim that
    // references it selects "creases". The referencing prim's opinion is the
    // stronger one wherever the asset lives and however it is reached, so
    // exactly the variant it names applies, or none when the set lacks it.
    const char* only_holes = R"(
    def Xform "ASSET" (
        variants = { string geo = "holes" }
        prepend variantSets = "geo"
    ) {
        variantSet "geo" = { "holes" { def Cube "shape" {} } }
    })";
    const char* both = R"(
    def Xform "ASSET" (
        variants = { string geo = "holes" }
        prepend variantSets = "geo"
    ) {
        variantSet "geo" = {
            "holes" { def Cube "shape" {} }
            "creases" { def Cube "crease1" {} def Cube "crease2" {} }
        }
    })";
    struct Case {
        const char* name;
        std::string asset;  // written to asset.usda
        std::string root;
        std::string p_children;
    } cases[] = {
        {"internal reference to a non-root prim, set lacks the selection", "",
         std::string("over \"A\" {") + only_holes + "\n}\n" +
             "def \"P\" (prepend references = </A/ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         ""},
        {"internal reference to a non-root prim, set holds both", "",
         std::string("over \"A\" {") + both + "\n}\n" +
             "def \"P\" (prepend references = </A/ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         "crease1 crease2"},
        {"reference to a non-root prim of another file", std::string("def \"A\" {") + both + "\n}\n",
         "def \"P\" (prepend references = @./asset.usda@</A/ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         "crease1 crease2"},
        {"reference to a root prim of another file", std::string(both + 1) + "\n",
         "def \"P\" (prepend references = @./asset.usda@</ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         "crease1 crease2"},
        {"inherit of a non-root class", "",
         std::string("class \"A\" {") + both + "\n}\n" +
             "def \"P\" (inherits = </A/ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         "crease1 crease2"},
        {"selection authored by a referenced prim on its own internal reference",
         std::string("def \"A\" {") + both + "\n}\n" +
             "def \"B\" (references = </A/ASSET>\n variants = { string geo = \"creases\" }) {}\n",
         "def \"P\" (references = @./asset.usda@</B>) {}\n", "crease1 crease2"},
        // Without a selection of its own the referencing prim takes the asset's.
        {"no selection on the referencing prim", "",
         std::string("over \"A\" {") + both + "\n}\n" + "def \"P\" (prepend references = </A/ASSET>) {}\n", "shape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.asset.empty()) write("asset.usda", c.asset);
        write("root.usda", c.root);
        ASSERT_TRUE(open("root.usda"));
        ASSERT_NE(prim("/P"), nullptr);
        EXPECT_EQ(names(prim("/P")->children), c.p_children);
        EXPECT_EQ(error_lines(), Strings{});
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Arcs, InheritInsideAReferenceImpliesTheStageClass) {
    write("ref.usda", "class \"Class\" {}\ndef \"R\" (inherits = </Class>) {}\n");
    write("root.usda", "class \"Class\" {}\ndef \"P\" (references = @./ref.usda@</R>) {}\n");
    ASSERT_TRUE(open("root.usda"));
    // The stage's own /Class is spliced in after the root layer stack's
    // sites of the same strength, ahead of the referenced layer's sites.
    EXPECT_EQ(sites("/P"), (Strings{"root.usda /P local", "root.usda /Class inherit implied", "ref.usda /R reference",
                                    "ref.usda /Class inherit"}));
    EXPECT_EQ(nodes("/P"), (Strings{"root.usda /P", "root.usda /Class", "ref.usda /R", "ref.usda /Class"}));
}

TEST_F(Arcs, ImpliedInheritsReachEveryLayerStackOnTheWay) {
    // /P references /A, which references /B, which inherits /Class: the class
    // answers in each layer stack the chain passes through, right after that
    // stack's own sites.
    write("b.usda", "class \"Class\" {}\ndef \"B\" (inherits = </Class>) {}\n");
    write("a.usda", "class \"Class\" {}\ndef \"A\" (references = @./b.usda@</B>) {}\n");
    write("root.usda", "class \"Class\" {}\ndef \"P\" (references = @./a.usda@</A>) {}\n");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(sites("/P"), (Strings{"root.usda /P local", "root.usda /Class inherit implied", "a.usda /A reference",
                                    "a.usda /Class inherit implied", "b.usda /B reference", "b.usda /Class inherit"}));
    EXPECT_EQ(nodes("/P"), (Strings{"root.usda /P", "root.usda /Class", "a.usda /A", "a.usda /Class", "b.usda /B",
                                    "b.usda /Class"}));
}

TEST_F(Arcs, ClassImpliedThroughAnInternalReferenceIsStrongerThanTheReference) {
    // Each referencing prim authors its own "Look"; the referenced "Geo"
    // inherits (or specializes) the referenced "Look". The class answers at
    // the referencing prim as an inherit, ahead of every site the internal
    // references reach, although those share the stage's layer stack; a
    // specialize stays behind everything else.
    write("root.usda", R"(
def "Lib" {
    def "Asset" {
        def "Look" { int x = 1 }
        def "Geo" (inherits = </Lib/Asset/Look>) { int x = 2 }
    }
    def "Plain" { def "Geo" { int x = 4 } }
    def "Outer" (references = </Lib/Asset>) {}
    def "Special" {
        def "Look" { int x = 1 }
        def "Geo" (specializes = </Lib/Special/Look>) { int x = 2 }
    }
}
def "Ref" (references = </Lib/Asset>) { def "Look" { int x = 3 } }
def "Pay" (payload = </Lib/Asset>) { def "Look" { int x = 3 } }
def "Two" (references = [</Lib/Plain>, </Lib/Asset>]) { def "Look" { int x = 3 } }
def "Nested" (references = </Lib/Outer>) { def "Look" { int x = 3 } }
def "Spec" (references = </Lib/Special>) { def "Look" { int x = 3 } }
)");
    ASSERT_TRUE(open("root.usda"));
    const std::string f = "root.usda ";
    struct Case {
        const char* prim;
        Strings sites;
        const char* strongest_x;
    } cases[] = {
        {"/Ref/Geo",
         {f + "/Ref/Geo local", f + "/Ref/Look inherit implied", f + "/Lib/Asset/Geo reference",
          f + "/Lib/Asset/Look inherit"},
         "/Ref/Look.x"},
        {"/Pay/Geo",
         {f + "/Pay/Geo local", f + "/Pay/Look inherit implied", f + "/Lib/Asset/Geo payload",
          f + "/Lib/Asset/Look inherit"},
         "/Pay/Look.x"},
        // The second reference brings the class: ahead of the first one too.
        {"/Two/Geo",
         {f + "/Two/Geo local", f + "/Two/Look inherit implied", f + "/Lib/Plain/Geo reference",
          f + "/Lib/Asset/Geo reference", f + "/Lib/Asset/Look inherit"},
         "/Two/Look.x"},
        // Through two internal references the class answers at the outermost
        // referencing prim, ahead of both.
        {"/Nested/Geo",
         {f + "/Nested/Geo local", f + "/Nested/Look inherit implied", f + "/Lib/Outer/Geo reference",
          f + "/Lib/Asset/Geo reference", f + "/Lib/Asset/Look inherit"},
         "/Nested/Look.x"},
        {"/Spec/Geo",
         {f + "/Spec/Geo local", f + "/Lib/Special/Geo reference", f + "/Spec/Look specialize +1 implied",
          f + "/Lib/Special/Look specialize +1"},
         "/Lib/Special/Geo.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prim);
        EXPECT_EQ(sites(c.prim), c.sites);
        EXPECT_EQ(strongest_spec(std::string(c.prim) + ".x"), f + c.strongest_x);
    }
    EXPECT_EQ(nodes("/Ref/Geo"), (Strings{f + "/Ref/Look", f + "/Lib/Asset/Geo", f + "/Lib/Asset/Look"}));
    EXPECT_EQ(nodes("/Spec/Geo"), (Strings{f + "/Lib/Special/Geo", f + "/Spec/Look", f + "/Lib/Special/Look"}));
    EXPECT_EQ(error_lines(), Strings{});
}

TEST_F(Arcs, RelocatedPrimTakesTheOpinionsArcsBroughtToItsSource) {
    write("model.usda", "def \"M\" { def \"B\" { int x = 1 } }\n");
    write("root.usda", R"((
    relocates = { </A/B>: </C/B> }
)
def "A" (references = @./model.usda@</M>) {}
def "C" {
    over "B" (
        variants = { string v = "x" }
        variantSets = "v"
    ) {
        variantSet "v" = { "x" { int y = 1 } }
    }
}
)");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(prim_order(), "/ /A /C /C/B");
    // Nothing authored at the source in the root layer stack takes part (the
    // site there is inert); the referenced opinions do. Relocations are
    // followed before variants.
    EXPECT_EQ(sites("/C/B"), (Strings{"root.usda /C/B local", "root.usda /A/B relocate inert",
                                      "model.usda /M/B relocate", "root.usda /C/B{v=x} variant"}));
    EXPECT_EQ(nodes("/C/B"), (Strings{"root.usda /C/B", "model.usda /M/B", "root.usda /C/B{v=x}"}));
}

TEST_F(Arcs, TimeOffsetsComposeAlongArcs) {
    write("b.usda", "def \"B\" {}\n");
    write("a.usda", "def \"A\" (references = @./b.usda@</B> (offset = 1; scale = 3)) {}\n");
    write("root.usda", "def \"P\" (references = @./a.usda@</A> (offset = 10; scale = 2)) {}\n");
    ASSERT_TRUE(open("root.usda"));
    const usd::Usd_Prim_Record* p = prim("/P");
    ASSERT_EQ(p->nodes.count, 3u);
    struct Want {
        double offset, scale;
    } want[] = {{0, 1}, {10, 2}, {12, 6}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(p->nodes[i].offset, want[i].offset) << i;
        EXPECT_DOUBLE_EQ(p->nodes[i].scale, want[i].scale) << i;
        EXPECT_DOUBLE_EQ(p->nodes[i].map.offset, want[i].offset) << i;
        EXPECT_DOUBLE_EQ(p->nodes[i].map.scale, want[i].scale) << i;
    }
}

TEST_F(Arcs, EqualReferencesFromTwoLayersComposeOnceFromTheStrongerLayer) {
    // Offsets within 1e-9 are the same reference; it takes the time offset of
    // the stronger sublayer that authored it (100), not the weaker one's.
    write("ref.usda", "def \"R\" {}\n");
    write("s1.usda", "over \"P\" (prepend references = @./ref.usda@</R> (offset = 1)) {}\n");
    write("s2.usda", "over \"P\" (prepend references = @./ref.usda@</R> (offset = 1.0000000001)) {}\n");
    write("root.usda", "(\n subLayers = [@./s1.usda@ (offset = 100), @./s2.usda@ (offset = 200)]\n)\n");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(sites("/P"), (Strings{"root.usda /P local", "ref.usda /R reference"}));
    const usd::Pcp_Site& ref = prim("/P")->sites[1];
    EXPECT_DOUBLE_EQ(ref.offset, 101.0);
    EXPECT_DOUBLE_EQ(ref.scale, 1.0);
}

TEST_F(Arcs, DefaultPrimForms) {
    struct Case {
        const char* header;  // metadata of the referenced layer
        Strings sites;
        Strings errors;
    } cases[] = {
        {"defaultPrim = \"R\"", {"root.usda /P local", "ref.usda /R reference"}, {}},
        {"defaultPrim = \"/R/Geo\"", {"root.usda /P local", "ref.usda /R/Geo reference"}, {}},
        {"", {"root.usda /P local"}, {"5 /P /P: Referenced layer has no defaultPrim"}},
        {"defaultPrim = \"not a name\"", {"root.usda /P local"}, {"5 /P /P: Invalid reference/payload target prim path"}},
        {"defaultPrim = \"/R.attr\"", {"root.usda /P local"}, {"5 /P /P: Invalid reference/payload target prim path"}},
        // An empty default prim skips the reference without a word.
        {"defaultPrim = \"\"", {"root.usda /P local"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        write("ref.usda", std::string("(\n") + c.header + "\n)\ndef \"R\" { def \"Geo\" {} }\n");
        write("root.usda", "def \"P\" (references = @./ref.usda@) {}\n");
        ASSERT_TRUE(open("root.usda"));
        EXPECT_EQ(sites("/P"), c.sites);
        EXPECT_EQ(error_lines(), c.errors);
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Arcs, ProblemsAreRecordedAndSkipOnlyTheirItem) {
    write("ref.usda", R"((
    defaultPrim = "R"
    relocates = { </R/A>: </R/Moved> }
)
def "R" { def "A" {} }
)");
    struct Case {
        const char* root;
        Strings errors;
    } cases[] = {
        {"def \"A\" { def \"B\" (inherits = </A>) {} }",
         {"11 /A/B /A: Cannot inherit/specialize ancestor or descendant prim"}},
        {"def \"A\" { def \"B\" (specializes = </A/B/C>) { def \"C\" {} } }",
         {"11 /A/B /A/B/C: Cannot inherit/specialize ancestor or descendant prim"}},
        {"def \"A\" (inherits = </C{v=x}>) {}", {"9 /A /C{v=x}: Inherit/Specialize paths cannot contain variant selections"}},
        {"def \"A\" (specializes = </C{v=x}>) {}",
         {"10 /A /C{v=x}: Inherit/Specialize paths cannot contain variant selections"}},
        {"def \"A\" { def \"B\" (references = </A>) {} }",
         {"11 /A/B /A: Reference/payload cycle to ancestor or descendant in same layer stack"}},
        {"def \"P\" (references = @./missing.usda@) {}", {"4 /P /P: ./missing.usda"}},
        {"def \"P\" (payload = @./missing.usda@) {}", {"7 /P /P: ./missing.usda"}},
        {"def \"P\" (references = @./ref.usda@</Nope>) {}", {"5 /P /Nope: Unresolved reference/payload prim path"}},
        {"def \"P\" (payload = @./ref.usda@</Nope>) {}", {"8 /P /Nope: Unresolved reference/payload prim path"}},
        {"def \"P\" (references = @./ref.usda@</R/Nope>) {}",
         {"5 /P /R/Nope: Unresolved subroot reference/payload prim path"}},
        {"def \"P\" (payload = @./ref.usda@</R/Nope>) {}",
         {"8 /P /R/Nope: Unresolved subroot reference/payload prim path"}},
        {"def \"P\" (references = @./ref.usda@</R/A>) {}",
         {"13 /P /R/A: Cannot reference/payload the source of a relocation"}},
        {"def \"P\" (payload = @./ref.usda@ (offset = 5; scale = -1)) {}",
         {"6 /P /P: Reference/Payload layerOffset scale must be > 0; reverting to default (0, 1)"}},
        {"def \"P\" (references = @./ref.usda@ (scale = 0)) {}",
         {"6 /P /P: Reference/Payload layerOffset scale must be > 0; reverting to default (0, 1)"}},
        // The good item beside a bad one still composes.
        {"def \"P\" (references = [@./missing.usda@, @./ref.usda@]) {}", {"4 /P /P: ./missing.usda"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        write("root.usda", std::string(c.root) + "\n");
        ASSERT_TRUE(open("root.usda"));
        EXPECT_EQ(error_lines(), c.errors);
        usd::usd_stage_destroy(&stage);
    }

    // The reverted payload composes with offset 0 and scale 1, and the good
    // reference beside the missing file is there.
    write("root.usda", "def \"P\" (payload = @./ref.usda@ (offset = 5; scale = -1)) {}\n"
                       "def \"Q\" (references = [@./missing.usda@, @./ref.usda@]) {}\n");
    ASSERT_TRUE(open("root.usda"));
    ASSERT_EQ(sites("/P"), (Strings{"root.usda /P local", "ref.usda /R payload"}));
    EXPECT_EQ(prim("/P")->sites[1].offset, 0.0);
    EXPECT_EQ(prim("/P")->sites[1].scale, 1.0);
    EXPECT_EQ(sites("/Q"), (Strings{"root.usda /Q local", "ref.usda /R reference"}));
}

TEST_F(Arcs, CycleThroughAnotherFileIsCutWhereItReturns) {
    write("second.usda", "def \"X\" (references = @./root.usda@</A>) {}\n");
    write("root.usda", "def \"A\" { def \"B\" (references = @./second.usda@</X>) {} }\n");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(sites("/A/B"), (Strings{"root.usda /A/B local", "second.usda /X reference"}));
    EXPECT_EQ(error_lines(), (Strings{"11 /A/B /A: Composition arc cycle detected"}));
}

TEST_F(Arcs, LongReferenceChainIsCutAtTheDepthBound) {
    // 10^5 root prims, each referencing the next. Only /P0 is composed (a
    // population mask), which follows the chain as deep as composition goes.
    const int n = 100000;
    std::string body;
    body.reserve(size_t(n) * 40);
    for (int i = 0; i < n; ++i) {
        body += "def \"P" + std::to_string(i) + "\"";
        if (i + 1 < n) body += " (references = </P" + std::to_string(i + 1) + ">)";
        body += " {}\n";
    }
    write("chain.usda", body);
    ASSERT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource()));
    auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, (dir / "chain.usda").string());
    ASSERT_TRUE(ok);
    usd::Path_Id mask[] = {path("/P0")};
    stage.population_mask = {mask, 1};
    usd::usd_stage_populate_from_layer(&stage, root);
    EXPECT_EQ(prim_order(), "/ /P0");
    const usd::Usd_Prim_Record* p0 = prim("/P0");
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(p0->sites.count, usd::PCP_MAX_EXPANSION_DEPTH);
    std::string past = "/P" + std::to_string(usd::PCP_MAX_EXPANSION_DEPTH);
    // Recorded as a cycle (the chain is cut the same way) with its own words.
    EXPECT_EQ(error_lines(), (Strings{"11 /P0 " + past + ": " + std::string(usd::USD_MSG_ARC_CHAIN_TOO_DEEP)}));
}

TEST_F(Arcs, InstancesShareAKeyWhenTheirArcsAgree) {
    write("ref.usda", "def \"R\" { def \"Kid\" {} }\n");
    write("root.usda", R"(
def "A" (instanceable = true
         references = @./ref.usda@</R>) {}
def "B" (instanceable = true
         references = @./ref.usda@</R>) {}
def "C" (instanceable = true
         references = @./ref.usda@</R> (offset = 5)) {}
def "D" (instanceable = true) {}
)");
    ASSERT_TRUE(open("root.usda"));
    const usd::Usd_Prim_Record* a = prim("/A");
    const usd::Usd_Prim_Record* b = prim("/B");
    const usd::Usd_Prim_Record* c = prim("/C");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->is_instance && b->is_instance && c->is_instance);
    EXPECT_FALSE(prim("/D")->is_instance);  // instanceable without arcs
    EXPECT_EQ(a->instance_key, b->instance_key);
    EXPECT_NE(a->instance_key, c->instance_key);
    EXPECT_EQ(text(a->prototype), "/A");
    EXPECT_EQ(text(b->prototype), "/A");
    EXPECT_EQ(text(c->prototype), "/C");
    EXPECT_EQ(paths({stage.prototypes.data(), stage.prototypes.size()}), "/A /C");
    // An instance's children come from its arcs only.
    EXPECT_EQ(sites("/B/Kid"), (Strings{"ref.usda /R/Kid reference"}));
}

}  // namespace
