// Prim and property metadata on a composed stage: opinions gathered over the
// composed specs and combined by kind, fields answered from the composed
// records, and the stage's own metadata from the root layer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory_resource>
#include <string>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "stage_test_fixture.h"

namespace {

struct Metadata_Resolve : usd_test::Stage_Fixture {
    std::pmr::monotonic_buffer_resource mem;

    std::pair<usd::Sdf_Value, bool> prim_field(std::string_view prim, std::string_view field) {
        return usd::usd_resolve_prim_metadata_by_id(&stage, path(prim), token(field), &mem);
    }
    std::pair<usd::Sdf_Value, bool> property_field(std::string_view property, std::string_view field) {
        return usd::usd_resolve_property_metadata_by_id(&stage, path(property), token(field), &mem);
    }
    std::string dump(const std::pair<usd::Sdf_Value, bool>& r) {
        if (!r.second) return "<none>";
        std::string out;
        usd::sdf_value_dump(out, r.first, stage.token_pool, stage.path_table);
        return out;
    }
};

constexpr const char* ROOT = R"((
    subLayers = [@./weak.usda@]
    defaultPrim = "P"
)
def "P" (
    kind = "assembly"
    append apiSchemas = ["B"]
    customData = {
        int a = 1
        dictionary n = {
            int x = 1
        }
    }
    instanceable = true
    prepend references = </A>
)
{
    color3f[] primvars:displayColor = [(1, 0, 0)] (
        interpolation = "vertex"
    )
    uniform double u = 1
    rel r
}
def "Q" (
    prepend apiSchemas = ["c"]
    delete apiSchemas = ["a"]
)
{
}
def "R" (
    apiSchemas = ["X"]
)
{
}
def "S" (
    instanceable = true
)
{
}
def "A"
{
}
def "B"
{
}
)";
constexpr const char* WEAK = R"((
    upAxis = "Z"
)
def "P" (
    kind = "component"
    prepend apiSchemas = ["A"]
    customData = {
        int a = 2
        int b = 3
        dictionary n = {
            int y = 2
        }
    }
    append references = </B>
    active = true
)
{
    color3f[] primvars:displayColor (
        interpolation = "constant"
    )
    custom double u
}
def "Q" (
    apiSchemas = ["a", "b"]
)
{
}
def "R" (
    prepend apiSchemas = ["A"]
)
{
}
)";

TEST_F(Metadata_Resolve, PrimFieldsCombineByKind) {
    write("root.usda", ROOT);
    write("weak.usda", WEAK);
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* prim;
        const char* field;
        const char* expected;
    };
    const Case cases[] = {
        // The strongest token wins.
        {"/P", "kind", R"("assembly")"},
        // List operations compose over the layers.
        {"/P", "apiSchemas", R"(listop(prepend ["A"], append ["B"]))"},
        {"/Q", "apiSchemas", R"(listop(explicit ["c", "b"]))"},
        {"/R", "apiSchemas", R"(listop(explicit ["X"]))"},
        // Answers of the composed record.
        {"/P", "specifier", "Def"},
        {"/P", "active", "true"},
        {"/Q", "active", "true"},
        // Instanceable counts only on a prim composed through an arc.
        {"/P", "instanceable", "true"},
        {"/S", "instanceable", "false"},
        // The stage's own metadata: the root layer alone.
        {"/", "defaultPrim", R"("P")"},
        {"/", "upAxis", "<none>"},
        {"/P", "documentation", "<none>"},
        {"/Unknown", "kind", "<none>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dump(prim_field(c.prim, c.field)), c.expected) << c.prim << " " << c.field;
    }

    // Dictionaries merge key by key, nested ones recursively.
    auto custom = prim_field("/P", "customData");
    ASSERT_TRUE(custom.second);
    ASSERT_EQ(custom.first.tag, usd::Sdf_Value_Tag::Dictionary);
    auto entry = [&](usd::Dictionary d, const char* key) {
        auto [value, found] = usd::dictionary_get_by_name(d, stage.token_pool, key);
        return found ? value : nullptr;
    };
    usd::Dictionary d = custom.first.dictionary;
    ASSERT_NE(entry(d, "a"), nullptr);
    EXPECT_EQ(entry(d, "a")->i32, 1) << "the stronger value wins on a shared key";
    ASSERT_NE(entry(d, "b"), nullptr);
    EXPECT_EQ(entry(d, "b")->i32, 3);
    usd::Sdf_Value* n = entry(d, "n");
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->tag, usd::Sdf_Value_Tag::Dictionary);
    ASSERT_NE(entry(n->dictionary, "x"), nullptr);
    ASSERT_NE(entry(n->dictionary, "y"), nullptr);
    EXPECT_EQ(entry(n->dictionary, "x")->i32, 1);
    EXPECT_EQ(entry(n->dictionary, "y")->i32, 2);

    // References are not combined: the strongest operation as authored.
    auto refs = prim_field("/P", "references");
    ASSERT_TRUE(refs.second);
    ASSERT_EQ(refs.first.tag, usd::Sdf_Value_Tag::Reference_List_Op);
    auto [root_refs, authored] =
        usd::sdf_layer_get_field_value(stage.root_layer, path("/P"), usd::token_id(usd::Well_Known_Token::References));
    ASSERT_TRUE(authored);
    EXPECT_EQ(refs.first.reference_list_op, root_refs.reference_list_op);

    // Prim 0 and field 0.
    EXPECT_FALSE(usd::usd_resolve_prim_metadata_by_id(&stage, 0, token("kind"), &mem).second);
    EXPECT_FALSE(usd::usd_resolve_prim_metadata_by_id(&stage, path("/P"), 0, &mem).second);
}

TEST_F(Metadata_Resolve, DefaultPrimOnlyInASublayerIsNotTheStages) {
    write("root.usda", "(\n    subLayers = [@./weak.usda@]\n)\n");
    write("weak.usda", "(\n    defaultPrim = \"W\"\n)\ndef \"W\"\n{\n}\n");
    ASSERT_TRUE(open("root.usda"));
    EXPECT_EQ(dump(prim_field("/", "defaultPrim")), "<none>");
}

TEST_F(Metadata_Resolve, PropertyFields) {
    write("root.usda", ROOT);
    write("weak.usda", WEAK);
    ASSERT_TRUE(open("root.usda"));
    struct Case {
        const char* property;
        const char* field;
        const char* expected;
    };
    const Case cases[] = {
        {"/P.primvars:displayColor", "interpolation", R"("vertex")"},
        {"/P.primvars:displayColor", "typeName", R"("color3f[]")"},
        {"/P.primvars:displayColor", "custom", "false"},
        {"/P.u", "variability", "Uniform"},
        {"/P.u", "custom", "true"},
        // A relationship has no type name in its record or its specs.
        {"/P.r", "typeName", "<none>"},
        {"/P.r", "variability", "Varying"},
        {"/P.nothing", "interpolation", "<none>"},
        {"/P.primvars:displayColor", "documentation", "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(dump(property_field(c.property, c.field)), c.expected) << c.property << " " << c.field;
    EXPECT_FALSE(usd::usd_resolve_property_metadata_by_id(&stage, 0, token("custom"), &mem).second);
}

TEST_F(Metadata_Resolve, AnswersOutliveTheTemporaryScopeOfTheCall) {
    write("root.usda", ROOT);
    write("weak.usda", WEAK);
    ASSERT_TRUE(open("root.usda"));
    // With the temporary allocator as the answer's allocator, the call opens
    // no scope of its own, so the combined answer stays readable here.
    common::Temp_Scope scope;
    auto r = usd::usd_resolve_prim_metadata_by_id(&stage, path("/P"), token("apiSchemas"), common::temp_allocator());
    // Scratch taken afterwards must not overwrite it.
    for (int i = 0; i < 64; ++i) std::memset(common::temp_allocator()->allocate(4096), 0xAB, 4096);
    EXPECT_EQ(dump(r), R"(listop(prepend ["A"], append ["B"]))");
}

}  // namespace
