// Scene attribute registry: registration, collection from graphs and lookup
// against meshes.

#include "material_ir_test_util.h"

namespace {

using namespace mir_test;
using gpu_scene::Attribute_Format;
using material_ir::Scene_Attribute_Registry;

TEST(MaterialIR_SceneAttributes, RegistrationKeepsFirstFormatAndDenseIds) {
    Scene_Attribute_Registry r = material_ir::scene_attribute_registry_create(nullptr);
    std::string name = "Col";
    material_ir::scene_attribute_registry_register(&r, name, Attribute_Format::Float32_3);
    name = "XXX";  // the registry keeps its own copy
    material_ir::scene_attribute_registry_register(&r, "Col", Attribute_Format::Float32_4);
    material_ir::scene_attribute_registry_register(&r, "Pointiness", Attribute_Format::Float32);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].name, "Col");
    EXPECT_EQ(r.entries[0].id, 0u);
    EXPECT_EQ(r.entries[0].format, Attribute_Format::Float32_3);
    EXPECT_EQ(r.entries[0].name_hash, nodes::fnv1a32("Col"));
    EXPECT_EQ(r.entries[1].id, 1u);
    EXPECT_EQ(r.ids_by_name.at("Pointiness"), 1u);
    material_ir::scene_attribute_registry_destroy(&r);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.ids_by_name.empty());
}

TEST(MaterialIR_SceneAttributes, CollectFromGraphs) {
    Scene_Attribute_Registry r = material_ir::scene_attribute_registry_create(nullptr);
    // Material 1: an attribute node whose colour and factor outputs are both
    // linked (the later "fac" decides), a geometry node with linked pointiness.
    nodes::Node_Graph g1 = nodes::graph_create(nullptr);
    const nodes::Node_Handle a = add(g1, nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    value(g1, a, "attribute_name") = nodes::socket_value_string("wear");
    const nodes::Node_Handle mix = add(g1, nodes::CORE_MIX_COLOR_SCHEMA);
    link(g1, a, "color", mix, "a");
    link(g1, a, "fac", mix, "factor");
    const nodes::Node_Handle geo = add(g1, nodes::BLENDER_GEOMETRY_SCHEMA);
    link(g1, geo, "pointiness", mix, "b");
    const nodes::Node_Handle unlinked_geo = add(g1, nodes::BLENDER_GEOMETRY_SCHEMA);
    (void)unlinked_geo;
    // An attribute node with an empty name and only "vector" linked asks for "Col".
    const nodes::Node_Handle a2 = add(g1, nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    value(g1, a2, "attribute_name") = nodes::socket_value_string("");
    link(g1, a2, "vector", add(g1, nodes::BLENDER_MAPPING_SCHEMA), "location");
    material_ir::collect_requested_attributes(&g1, &r);

    // Material 2 asks for "Col" again with another format and for an unlinked attribute.
    nodes::Node_Graph g2 = nodes::graph_create(nullptr);
    add(g2, nodes::LUMAREK_ATTRIBUTE_SCHEMA);  // default name "Col", nothing linked: Float32_4
    const nodes::Node_Handle dead = add(g2, nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    value(g2, dead, "attribute_name") = nodes::socket_value_string("gone");
    nodes::node_destroy(&g2, dead);
    material_ir::collect_requested_attributes(&g2, &r);

    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].name, "wear");
    EXPECT_EQ(r.entries[0].format, Attribute_Format::Float32);
    EXPECT_EQ(r.entries[1].name, "Pointiness");
    EXPECT_EQ(r.entries[1].format, Attribute_Format::Float32);
    EXPECT_EQ(r.entries[2].name, "Col");
    EXPECT_EQ(r.entries[2].format, Attribute_Format::Float32_3);
    material_ir::scene_attribute_registry_destroy(&r);
}

TEST(MaterialIR_SceneAttributes, LookupAgainstMeshes) {
    Scene_Attribute_Registry r = material_ir::scene_attribute_registry_create(nullptr);
    for (const char* n : {"Col", "UVMap", "wear", "Pointiness", "absent"}) {
        material_ir::scene_attribute_registry_register(&r, n, Attribute_Format::Float32);
    }
    std::vector<gpu_scene::Mesh> meshes(2);
    meshes[0].uv_maps.push_back(gpu_scene::UV_Map{std::pmr::string("st"), {{0.5f, 0.5f}}});
    meshes[1].color_attributes.push_back(gpu_scene::ColorAttribute{std::pmr::string("paint"), {{1, 0, 0, 1}}});
    gpu_scene::Attribute_Stream stream;
    stream.name = "wear";
    meshes[1].attribute_streams.push_back(stream);

    struct Case {
        const char* name;
        std::span<const gpu_scene::Mesh> meshes;
        const Scene_Attribute_Registry* registry;
        material_ir::Attribute_Slot expected;
    };
    const Case cases[] = {
        {"UVMap", meshes, &r, {1, true}},        // any non-empty UV map answers to UVMap
        {"Col", meshes, &r, {0, true}},          // any non-empty colour attribute answers to Col
        {"wear", meshes, &r, {2, true}},
        {"Pointiness", meshes, &r, {3, false}},  // registered, carried by no mesh
        {"absent", {}, &r, {4, true}},           // no meshes: every registered name is present
        {"unregistered", meshes, &r, {0, false}},
        {"Col", meshes, nullptr, {0, false}},
    };
    for (const Case& k : cases) {
        const material_ir::Attribute_Slot s = material_ir::resolve_attribute_slot(k.name, k.registry, k.meshes);
        EXPECT_EQ(s.id, k.expected.id) << k.name;
        EXPECT_EQ(s.present, k.expected.present) << k.name;
    }
    // An empty UV map does not answer to UVMap.
    std::vector<gpu_scene::Mesh> bare(1);
    bare[0].uv_maps.push_back(gpu_scene::UV_Map{std::pmr::string("st"), {}});
    EXPECT_FALSE(material_ir::resolve_attribute_slot("UVMap", &r, bare).present);

    // The geometry emitter reads pointiness by id only when a mesh carries it.
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle geo = add(g, nodes::BLENDER_GEOMETRY_SCHEMA);
    Compilation c(g);
    c.ctx.attributes = &r;
    c.ctx.meshes = meshes;
    EXPECT_EQ(material_ir::emit_blender_geometry(&c.ctx, &g, geo, "pointiness"), "0.5f");
    gpu_scene::Attribute_Stream pointiness;
    pointiness.name = "Pointiness";
    meshes[0].attribute_streams.push_back(pointiness);
    EXPECT_EQ(material_ir::emit_blender_geometry(&c.ctx, &g, geo, "pointiness"),
              "sample_mesh_attribute_float(ctx, 3, 0.5f)");
    material_ir::scene_attribute_registry_destroy(&r);
}

}  // namespace
