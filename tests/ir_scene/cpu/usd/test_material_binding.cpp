// Material binding resolution over small stages: direct and collection
// bindings, purposes, inheritance, "strongerThanDescendants", missing or
// inactive targets, and the ancestor cap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir_scene/cpu/usd/schema_binding.h"
#include "stage_test_fixture.h"

namespace {

using usd_test::Stage_Fixture;

struct Material_Binding : Stage_Fixture {
    // The bound material's path text, or "-" when none.
    std::string bound(std::string_view prim) {
        auto [material, found] = usd::usd_resolve_material_binding(&stage, path(prim));
        if (!found) return "-";
        return text(material);
    }
};

constexpr const char* MATERIALS = R"(
def Scope "M" {
    def Material "A" {}
    def Material "B" {}
    def Material "C" {}
    def Material "Off" ( active = false ) {}
}
)";

TEST_F(Material_Binding, DirectBindingsAndPurposes) {
    write("d.usda", std::string(MATERIALS) + R"(
def Xform "Unbound" { def Mesh "Leaf" {} }
def Xform "Parent" {
    rel material:binding = </M/A>
    def Mesh "Own" { rel material:binding = </M/B> }
    def Mesh "Inherits" {}
}
def Xform "Strong" {
    rel material:binding = </M/A> ( bindMaterialAs = "strongerThanDescendants" )
    def Mesh "Own" { rel material:binding = </M/B> }
}
def Xform "Outer" {
    rel material:binding = </M/A> ( bindMaterialAs = "strongerThanDescendants" )
    def Xform "Inner" {
        rel material:binding = </M/B> ( bindMaterialAs = "strongerThanDescendants" )
        def Mesh "Leaf" { rel material:binding = </M/C> }
    }
}
def Mesh "Preview" {
    rel material:binding = </M/A>
    rel material:binding:preview = </M/B>
}
def Mesh "Full" {
    rel material:binding = </M/A>
    rel material:binding:preview = </M/B>
    rel material:binding:full = </M/C>
}
def Mesh "MissingTarget" {
    rel material:binding:full = </M/Nowhere>
    rel material:binding:preview = </M/Off>
    rel material:binding = </M/A>
}
def Xform "PurposeUp" {
    rel material:binding:full = </M/C>
    def Mesh "AllPurposeHere" { rel material:binding = </M/A> }
}
def Mesh "EmptyRel" { rel material:binding }
)");
    ASSERT_TRUE(open("d.usda"));
    struct Case {
        const char* prim;
        const char* material;
    } cases[] = {
        {"/Unbound/Leaf", "-"},
        {"/Parent/Own", "/M/B"},
        {"/Parent/Inherits", "/M/A"},
        {"/Strong/Own", "/M/A"},
        // Several "strongerThanDescendants": the one nearest the root wins.
        {"/Outer/Inner/Leaf", "/M/A"},
        {"/Preview", "/M/B"},
        {"/Full", "/M/C"},
        // Missing and inactive targets fall through to the next purpose.
        {"/MissingTarget", "/M/A"},
        // A purpose-specific binding on an ancestor beats a nearer all-purpose one.
        {"/PurposeUp/AllPurposeHere", "/M/C"},
        {"/EmptyRel", "-"},
        {"/", "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(bound(c.prim), c.material) << c.prim;
}

TEST_F(Material_Binding, CollectionBindings) {
    write("c.usda", std::string(MATERIALS) + R"(
def Xform "Root" (
    prepend apiSchemas = ["CollectionAPI:all", "CollectionAPI:some"]
) {
    rel collection:all:includes = </>
    rel collection:all:excludes = </Root/Excluded>
    rel collection:some:includes = </Root/Group/Picked>
    rel material:binding:collection:all = </M/A>
    rel material:binding:collection:pick = [</Root.collection:some>, </M/B>]
    def Mesh "Plain" {}
    def Xform "Excluded" { def Mesh "Below" {} }
    def Xform "Group" {
        def Mesh "Picked" {}
        def Mesh "Near" { rel material:binding = </M/C> }
    }
}
def Xform "Everything" {
    bool collection:every:includeRoot = true
    rel collection:every:excludes = </Everything/No>
    rel material:binding:collection:every = </M/B>
    def Mesh "Yes" {}
    def Mesh "No" {}
}
def Xform "Both" {
    rel collection:here:includes = </Both/Leaf>
    rel material:binding:collection:here = </M/C>
    def Mesh "Leaf" { rel material:binding = </M/A> }
}
def Mesh "Self" {
    rel collection:me:includes = </Self>
    rel material:binding:collection:me = </M/C>
    rel material:binding = </M/A>
}
)");
    ASSERT_TRUE(open("c.usda"));
    struct Case {
        const char* prim;
        const char* material;
    } cases[] = {
        {"/Root/Plain", "/M/A"},
        {"/Root/Excluded/Below", "-"},
        // The first matching collection binding in property order.
        {"/Root/Group/Picked", "/M/A"},
        {"/Root/Group/Near", "/M/C"},
        {"/Everything/Yes", "/M/B"},
        {"/Everything/No", "-"},
        // A nearer direct binding beats an ancestor's collection binding ...
        {"/Both/Leaf", "/M/A"},
        // ... while on one prim the collection binding beats the direct one.
        {"/Self", "/M/C"},
    };
    for (const Case& c : cases) EXPECT_EQ(bound(c.prim), c.material) << c.prim;
}

// The prim and its 31 nearest ancestors are searched; bindings above are cut.
TEST_F(Material_Binding, AncestorChainIsCapped) {
    std::string body = MATERIALS;
    std::string prim;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        body += "def Xform \"L" + std::to_string(i) + "\" {\n";
        if (i == 0) body += "rel material:binding = </M/A>\n";
        prim += "/L" + std::to_string(i);
        paths.push_back(prim);
    }
    for (int i = 0; i < 40; ++i) body += "}\n";
    write("deep.usda", body);
    ASSERT_TRUE(open("deep.usda"));
    EXPECT_EQ(bound(paths[31]), "/M/A");  // 32 levels: L0 is the last one searched
    EXPECT_EQ(bound(paths[32]), "-");
    EXPECT_EQ(bound(paths[39]), "-");
}

}  // namespace
