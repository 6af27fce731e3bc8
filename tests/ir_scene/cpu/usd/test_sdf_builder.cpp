// Spec builder: records, child lists, references and connections flattened
// into the layer's tables as a reader of a file would have produced them.

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "ir_scene/cpu/usd/sdf_builder.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "layer_dump_support.h"
#include "usd_test_fixture.h"

namespace {

using usd::Crate_Value_Type;
using usd::Path_Id;
using usd::Variability;

// Builds layers in memory through the spec builder and checks the finalized tables against
// expected dumps, record by record, or against the same content parsed from text. The fixture
// initializes an empty layer over the shared token pool and path table and attaches a builder to
// it. A test then defines prims and attributes, sets fields, references and connections, and
// finalizes once before it reads the layer.
struct Builder_Test : usd_test::Path_Fixture {
    usd::Sdf_Layer layer;
    // Declared before the builder, so it is destroyed after it; the builder holds this memory from
    // init on.
    std::pmr::monotonic_buffer_resource scratch{std::pmr::new_delete_resource()};
    usd::Sdf_Builder b;

    // The base runs first because the layer is initialized over the pool and table it sets up.
    void SetUp() override {
        Path_Fixture::SetUp();
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
        usd::sdf_builder_init(&b, &layer, &scratch);
    }
    // The reverse of SetUp: the layer goes while its pool and table still exist.
    void TearDown() override {
        usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }
    // An empty type leaves typeName out of the record. EXPECT is used because ASSERT returns
    // without a value and does not compile in a function that returns one.
    Path_Id prim(Path_Id parent, const char* name, const char* type = "") {
        auto [p, ok] = usd::sdf_builder_define_prim(&b, parent, name, type);
        EXPECT_TRUE(ok) << name;
        return p;
    }
    Path_Id attr(Path_Id p, const char* name, const char* type = "float") {
        auto [a, ok] = usd::sdf_builder_define_attribute(&b, p, name, type, Variability::Varying);
        EXPECT_TRUE(ok) << name;
        return a;
    }
    // Has to be a test's last step on the builder, since the dump reads the finalized layer.
    std::string finish() {
        EXPECT_TRUE(usd::sdf_builder_finalize(&b));
        return usd_test::layer_dump(&layer);
    }
};

TEST_F(Builder_Test, PrimsChildrenAndRedefinition) {
    Path_Id a = prim(1, "A", "Xform");
    prim(a, "B");
    EXPECT_EQ(prim(a, "B"), path("/A/B")) << "a second define answers the same path";
    // An attribute on a prim never defined: a Prim record without specifier.
    attr(path("/Loose"), "x");
    // A field before any define: Unknown until defined.
    usd::sdf_builder_set_field(&b, path("/Late"), tok("comment"),
                               usd::sdf_layer_store_unpacked_value(&layer, usd::sdf_value_token(tok("c")),
                                                                   Crate_Value_Type::String));
    // Defining the prim now completes the record that the field made: the comment stays first, the
    // specifier follows it, and Late enters the root's child list.
    prim(1, "Late");
    // Records stand in the order of first mention, so Loose comes before Late. Loose has a record
    // but no specifier and is missing from the root's primChildren, which lists defined prims
    // only.
    EXPECT_EQ(finish(),
              "</> Pseudo_Root\n    primChildren = [\"A\", \"Late\"]\n"
              "</A> Prim\n    specifier = Def\n    typeName = \"Xform\"\n    primChildren = [\"B\"]\n"
              "</A/B> Prim\n    specifier = Def\n"
              "</Loose> Prim\n    propertyChildren = [\"x\"]\n"
              "</Loose.x> Attribute\n    typeName = \"float\"\n    variability = Varying\n    custom = false\n"
              "</Late> Prim\n    comment = \"c\"\n    specifier = Def\n");
}

TEST_F(Builder_Test, ReferencesAccumulateAndConnectionsReplace) {
    Path_Id a = prim(1, "A");
    Path_Id t = prim(1, "T");
    usd::sdf_builder_add_internal_ref(&b, a, t);
    usd::sdf_builder_add_internal_ref(&b, a, t);
    usd::sdf_builder_add_internal_ref(&b, a, path("/U"));
    Path_Id x = attr(a, "x");
    Path_Id y = attr(a, "y");
    Path_Id first[] = {path("/T.a")};
    Path_Id second[] = {path("/T.b"), path("/T.c")};
    usd::sdf_builder_set_connections(&b, x, {first, 1});
    // Replaces the first list outright, so /T.a must not show up in the dump.
    usd::sdf_builder_set_connections(&b, x, {second, 2});
    usd::sdf_builder_set_connections(&b, y, {});
    usd::sdf_builder_set_attribute_default(&b, y, usd::sdf_value_f32(2.5f), Crate_Value_Type::Float);
    std::string d = finish();
    // Repeated references are kept, in call order: /T stands twice before /U. The empty asset
    // between the @ signs marks a reference into the same layer.
    EXPECT_NE(d.find("references = listop(prepend [@@</T>, @@</T>, @@</U>])"), std::string::npos) << d;
    EXPECT_NE(d.find("connectionPaths = listop(prepend [</T.b>, </T.c>])"), std::string::npos) << d;
    // Comparing the offset of the whole block with that of its heading pins it to the record of y:
    // default has to follow custom directly, with no connectionPaths line between them.
    EXPECT_EQ(d.find("</A.y> Attribute\n    typeName = \"float\"\n    variability = Varying\n    custom = false\n"
                     "    default = 2.5\n"),
              d.find("</A.y>"))
        << "an empty target list sets no connectionPaths\n"
        << d;
}

TEST_F(Builder_Test, FieldRunsEndWithTheMarker) {
    attr(prim(1, "A"), "x");
    usd::sdf_builder_set_field(&b, path("/Empty"), tok("f"), {});  // one field
    usd::_sdf_builder_get_or_create_spec(&b, path("/Bare"), usd::Spec_Type::Prim);
    ASSERT_TRUE(usd::sdf_builder_finalize(&b));
    // The five are the root, /A, /A.x, /Empty and /Bare; the root has a record although no test
    // call defines it.
    ASSERT_EQ(layer.specs.count, 5u);
    for (const usd::Sdf_Spec& s : layer.specs) {
        // Bare was created without any field, so it has no run to check, and it must be the only
        // such record.
        if (s.field_count == 0) {
            EXPECT_EQ(s.path, path("/Bare"));
            continue;
        }
        // The marker sits one past the last index of the run, so a reader that walks until it
        // meets the marker sees exactly field_count entries.
        EXPECT_EQ(layer.fieldsets[s.fieldset_start + s.field_count], usd::SDF_FIELDSET_END) << text(s.path);
        for (uint32_t i = 0; i < s.field_count; ++i)
            EXPECT_LT(layer.fieldsets[s.fieldset_start + i], layer.fields.count);
        EXPECT_EQ(usd::sdf_layer_get_spec(&layer, s.path).first.field_count, s.field_count);
    }
}

// A layer built here equals the same layer written as text.
TEST_F(Builder_Test, EqualsTheSameLayerWrittenAsText) {
    Path_Id root = prim(1, "Root", "Scope");
    Path_Id m = prim(root, "M", "Material");
    Path_Id s = prim(m, "S", "Shader");
    usd::sdf_builder_add_internal_ref(&b, s, path("/Root"));
    // Called directly because attr() declares every attribute Varying, and this one is uniform.
    Path_Id id = std::get<0>(usd::sdf_builder_define_attribute(&b, s, "info:id", "token", Variability::Uniform));
    usd::sdf_builder_set_attribute_default(&b, id, usd::sdf_value_token(tok("ND_x")), Crate_Value_Type::Token);
    Path_Id c = attr(s, "inputs:c", "color3f");
    usd::sdf_builder_set_attribute_default(&b, c, usd::sdf_value_vec3f({{0.5f, 1, 0}}), Crate_Value_Type::Vec3f);
    Path_Id out = attr(m, "outputs:surface", "token");
    Path_Id target[] = {path("/Root/M/S.outputs:surface")};
    // The connection names S.outputs:surface before that attribute is defined on the next line; a
    // target is only a path and needs no record yet.
    usd::sdf_builder_set_connections(&b, out, {target, 1});
    attr(s, "outputs:surface", "token");
    // Path 1 is the root, whose record holds layer-wide fields such as defaultPrim.
    usd::sdf_builder_set_field(&b, 1, usd::token_id(usd::Well_Known_Token::Default_Prim),
                               usd::sdf_layer_store_unpacked_value(&layer, usd::sdf_value_token(tok("Root")),
                                                                   Crate_Value_Type::Token));
    ASSERT_TRUE(usd::sdf_builder_finalize(&b));

    const std::string text =
        "#usda 1.0\n(\n    defaultPrim = \"Root\"\n)\n"
        "def Scope \"Root\" {\n"
        "  def Material \"M\" {\n"
        "    prepend token outputs:surface.connect = </Root/M/S.outputs:surface>\n"
        "    def Shader \"S\" (prepend references = </Root>) {\n"
        "      uniform token info:id = \"ND_x\"\n"
        "      color3f inputs:c = (0.5, 1, 0)\n"
        "      token outputs:surface\n"
        "    }\n  }\n}\n";
    usd::Sdf_Layer read;
    // Reads into the same pool and table as the built layer, so equal names and paths have equal
    // ids in both.
    ASSERT_TRUE(usd::sdf_layer_init(&read, &pool, &table));
    ASSERT_TRUE(usd::usda_read_layer_from_bytes(
        &read, usd::Byte_Slice(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "t.usda"));
    EXPECT_EQ(usd_test::canonical_layer_dump(&layer), usd_test::canonical_layer_dump(&read));
    usd::sdf_layer_destroy(&read);
}

}  // namespace
