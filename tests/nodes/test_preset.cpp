// PBR surface preset graphs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_check.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;
using nodes_test::check_invariants;

namespace {

// Node handles of the fixed part: surface output 0, OpenPBR surface 1.
constexpr Node_Handle OUT = 0, PBR = 1;

// Uses EXPECT rather than ASSERT because a fatal GoogleTest assertion returns without a value and
// so cannot stand in a function with a result. The reference aliases the element inside g.sockets,
// so g has to outlive it.
const Node_Socket& input(const Node_Graph& g, Node_Handle n, const char* id) {
    const Socket_Handle s = socket_find_by_identifier(&g, n, false, id);
    EXPECT_NE(s, INVALID_SOCKET) << id;
    return g.sockets[s];
}

// "type.output" of the link feeding an input, or "" when unlinked.
std::string source_of(const Node_Graph& g, Node_Handle n, const char* id) {
    const Socket_Handle s = socket_find_by_identifier(&g, n, false, id);
    // Links are stored per graph, not per socket, so the feeding link is found by a linear scan
    // and the first match wins.
    for (const Node_Link& l : g.links) {
        if (l.to_socket != s) continue;
        // A type outside the catalogue yields "?", which keeps a linked input distinct from the ""
        // of an unlinked one.
        const Node_Schema* schema = schema_find_by_type_id(g.nodes[l.from_node].type_id);
        return std::string(schema ? schema->name : "?") + "." + std::string(g.sockets[l.from_socket].identifier);
    }
    return "";
}

// Steps one link upstream. Chained calls trace a path, such as surface normal to normal map to
// image texture; an unlinked input gives INVALID_NODE.
Node_Handle feeding_node(const Node_Graph& g, Node_Handle n, const char* id) {
    const Socket_Handle s = socket_find_by_identifier(&g, n, false, id);
    for (const Node_Link& l : g.links)
        if (l.to_socket == s) return l.from_node;
    return INVALID_NODE;
}

int32_t texture_of(const Node_Graph& g, Node_Handle image) { return input(g, image, "texture_index").value.i32[0]; }
// Returns a view and not a copy, so compare it while the graph is alive.
std::string_view colorspace_of(const Node_Graph& g, Node_Handle image) {
    return socket_value_get_string(input(g, image, "colorspace").value);
}

}  // namespace

// Every value written here differs from the others, so a builder that swapped two fields would
// fail at least one check below.
TEST(Nodes_Preset, DefaultPresetIsTwoNodesWithThePresetValues) {
    Pbr_Surface_Preset p;
    p.base_color[0] = 0.1f;
    p.base_color[1] = 0.2f;
    p.base_color[2] = 0.3f;
    p.roughness = 0.7f;
    p.metalness = 0.25f;
    p.ior = 1.33f;
    p.specular_weight = 0.9f;
    p.transmission_weight = 0.4f;
    p.transmission_color[1] = 0.5f;
    p.thin_walled = true;
    p.opacity = 0.6f;
    Node_Graph g = build_pbr_surface_preset_graph(p, nullptr);
    // The counts are fatal because the lines below index nodes 0 and 1 directly.
    ASSERT_EQ(g.nodes.size(), 2u);
    ASSERT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.nodes[OUT].type_id, LUMAREK_SURFACE_OUTPUT_SCHEMA.type_id);
    EXPECT_EQ(g.nodes[PBR].type_id, LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id);
    EXPECT_EQ(source_of(g, OUT, "surface"), "open_pbr_surface.surface");
    // Exact float comparison works because the value is expected to be copied unchanged, not
    // computed.
    EXPECT_EQ(input(g, PBR, "base_color").value.f32[2], 0.3f);
    // A single preset roughness drives two inputs, the specular and the base lobe.
    EXPECT_EQ(input(g, PBR, "specular_roughness").value.f32[0], 0.7f);
    EXPECT_EQ(input(g, PBR, "base_roughness").value.f32[0], 0.7f);
    EXPECT_EQ(input(g, PBR, "base_metalness").value.f32[0], 0.25f);
    EXPECT_EQ(input(g, PBR, "specular_ior").value.f32[0], 1.33f);
    EXPECT_EQ(input(g, PBR, "specular_weight").value.f32[0], 0.9f);
    EXPECT_EQ(input(g, PBR, "transmission_weight").value.f32[0], 0.4f);
    EXPECT_EQ(input(g, PBR, "transmission_color").value.f32[1], 0.5f);
    EXPECT_TRUE(socket_value_get_bool(input(g, PBR, "geometry_thin_walled").value));
    EXPECT_EQ(input(g, PBR, "geometry_opacity").value.f32[0], 0.6f);
    // Everything else keeps the schema defaults.
    EXPECT_EQ(input(g, PBR, "emission_luminance").value.f32[0], 0.0f);
    EXPECT_EQ(input(g, PBR, "emission_color").value.f32[0], 1.0f);
    EXPECT_EQ(input(g, PBR, "coat_ior").value.f32[0], 1.5f);
    EXPECT_EQ(input(g, PBR, "thin_film_thickness").value.f32[0], 500.0f);
    // Comparing with "" instead of testing a flag makes a failing run print the returned text.
    EXPECT_EQ(check_invariants(g), "");
}

// The shape of the graph for a table of presets.
TEST(Nodes_Preset, ShapesForATableOfPresets) {
    // One row per preset. setup edits a default preset, nodes and links are totals that include
    // the fixed part (2 nodes, 1 link), and check inspects what is particular to the row.
    struct Case {
        const char* name;
        std::function<void(Pbr_Surface_Preset&)> setup;
        size_t nodes, links;
        std::function<void(const Node_Graph&)> check;
    } cases[] = {
        {"emission at the threshold", [](Pbr_Surface_Preset& p) {
             // The threshold is exclusive: at exactly 0.001 the preset counts as not emitting, so
             // the colour 5 is dropped too and both inputs keep their schema defaults.
             p.emission_luminance = 0.001f;
             p.emission_color[0] = 5;
         },
         2, 1,
         [](const Node_Graph& g) {
             EXPECT_EQ(input(g, PBR, "emission_luminance").value.f32[0], 0.0f);
             EXPECT_EQ(input(g, PBR, "emission_color").value.f32[0], 1.0f);
         }},
        {"emission colour", [](Pbr_Surface_Preset& p) {
             // Well above the threshold, so luminance and colour are both written to the surface.
             p.emission_luminance = 12;
             p.emission_color[0] = 5;
         },
         2, 1,
         [](const Node_Graph& g) {
             EXPECT_EQ(input(g, PBR, "emission_luminance").value.f32[0], 12.0f);
             EXPECT_EQ(input(g, PBR, "emission_color").value.f32[0], 5.0f);
         }},
        {"emission texture", [](Pbr_Surface_Preset& p) { p.emission_texture = 6; }, 3, 2,
         [](const Node_Graph& g) {
             EXPECT_EQ(source_of(g, PBR, "emission_color"), "image_texture.color");
             // With a texture but no luminance in the preset, the builder writes 1; the schema
             // default of 0 would leave the texture dark.
             EXPECT_EQ(input(g, PBR, "emission_luminance").value.f32[0], 1.0f);
             const Node_Handle tex = feeding_node(g, PBR, "emission_color");
             EXPECT_EQ(texture_of(g, tex), 6);
             // Emission and base colour images are read as sRGB, while roughness, metalness and
             // normal images hold data and are read as linear.
             EXPECT_EQ(colorspace_of(g, tex), "srgb_rec709_scene");
         }},
        {"emission texture with luminance", [](Pbr_Surface_Preset& p) {
             // Index 0 is a real texture, so "no texture" must not be tested as zero. An explicit
             // luminance of 3 also takes precedence over the fallback of 1.
             p.emission_texture = 0;
             p.emission_luminance = 3;
         },
         3, 2, [](const Node_Graph& g) { EXPECT_EQ(input(g, PBR, "emission_luminance").value.f32[0], 3.0f); }},
        {"base colour texture", [](Pbr_Surface_Preset& p) { p.base_color_texture = 2; }, 3, 2,
         [](const Node_Graph& g) {
             const Node_Handle tex = feeding_node(g, PBR, "base_color");
             EXPECT_EQ(texture_of(g, tex), 2);
             EXPECT_EQ(colorspace_of(g, tex), "srgb_rec709_scene");
         }},
        {"packed texture wins", [](Pbr_Surface_Preset& p) {
             // All three are set but only the packed image may appear: 2 fixed nodes + image +
             // separate = 4. Links: surface 1, image to separate 1, green to both roughness inputs
             // 2, blue to metalness 1, in total 5.
             p.metallic_roughness_texture = 3;
             p.roughness_texture = 4;
             p.metalness_texture = 5;
         },
         4, 5,
         [](const Node_Graph& g) {
             // Green carries roughness and blue metalness, as in the glTF packed layout.
             EXPECT_EQ(source_of(g, PBR, "specular_roughness"), "separate_color.green");
             EXPECT_EQ(source_of(g, PBR, "base_roughness"), "separate_color.green");
             EXPECT_EQ(source_of(g, PBR, "base_metalness"), "separate_color.blue");
             const Node_Handle sep = feeding_node(g, PBR, "base_metalness");
             EXPECT_EQ(source_of(g, sep, "color"), "image_texture.color");
             const Node_Handle tex = feeding_node(g, sep, "color");
             EXPECT_EQ(texture_of(g, tex), 3);
             EXPECT_EQ(colorspace_of(g, tex), "lin_rec709_scene");
         }},
        {"roughness texture alone", [](Pbr_Surface_Preset& p) { p.roughness_texture = 4; }, 3, 3,
         [](const Node_Graph& g) {
             // Both roughness inputs share one image node, hence 3 nodes and 3 links rather than a
             // second copy of the texture.
             EXPECT_EQ(feeding_node(g, PBR, "specular_roughness"), feeding_node(g, PBR, "base_roughness"));
             // A single-channel map is linked straight from the colour output, with no separate
             // node between.
             EXPECT_EQ(source_of(g, PBR, "base_roughness"), "image_texture.color");
             EXPECT_EQ(source_of(g, PBR, "base_metalness"), "");
             EXPECT_EQ(colorspace_of(g, feeding_node(g, PBR, "base_roughness")), "lin_rec709_scene");
         }},
        {"roughness and metalness textures", [](Pbr_Surface_Preset& p) {
             // Without a packed image each map gets its own node: 2 + 2 nodes, and 1 + 2 + 1 = 4
             // links since roughness feeds two inputs.
             p.roughness_texture = 4;
             p.metalness_texture = 5;
         },
         4, 4,
         [](const Node_Graph& g) {
             EXPECT_EQ(texture_of(g, feeding_node(g, PBR, "base_roughness")), 4);
             EXPECT_EQ(texture_of(g, feeding_node(g, PBR, "base_metalness")), 5);
             EXPECT_EQ(colorspace_of(g, feeding_node(g, PBR, "base_metalness")), "lin_rec709_scene");
         }},
        {"metalness texture alone", [](Pbr_Surface_Preset& p) { p.metalness_texture = 5; }, 3, 2,
         [](const Node_Graph& g) { EXPECT_EQ(texture_of(g, feeding_node(g, PBR, "base_metalness")), 5); }},
        {"normal map", [](Pbr_Surface_Preset& p) {
             // Adds an image and a normal map node in a chain, so 2 more nodes and 2 more links.
             p.normal_texture = 7;
             p.normal_strength = 0.5f;
         },
         4, 3,
         [](const Node_Graph& g) {
             EXPECT_EQ(source_of(g, PBR, "normal"), "normal_map.normal");
             const Node_Handle nmap = feeding_node(g, PBR, "normal");
             // The strength belongs to the normal map node, not to the surface.
             EXPECT_EQ(input(g, nmap, "strength").value.f32[0], 0.5f);
             const Node_Handle tex = feeding_node(g, nmap, "color");
             EXPECT_EQ(texture_of(g, tex), 7);
             EXPECT_EQ(colorspace_of(g, tex), "lin_rec709_scene");
         }},
        {"everything", [](Pbr_Surface_Preset& p) {
             // Nodes: 2 fixed + 2 colour images + packed image and separate + normal image and map
             // = 8. Links: 1 + 1 + 1 + 4 + 2 = 9.
             p.emission_texture = 1;
             p.base_color_texture = 2;
             p.metallic_roughness_texture = 3;
             p.normal_texture = 4;
         },
         8, 9,
         [](const Node_Graph& g) {
             // Nodes in the order of creation.
             const Node_Schema* order[] = {&LUMAREK_SURFACE_OUTPUT_SCHEMA, &LUMAREK_OPEN_PBR_SURFACE_SCHEMA,
                                           &LUMAREK_IMAGE_TEXTURE_SCHEMA,  &LUMAREK_IMAGE_TEXTURE_SCHEMA,
                                           &LUMAREK_IMAGE_TEXTURE_SCHEMA,  &CORE_SEPARATE_COLOR_SCHEMA,
                                           &LUMAREK_IMAGE_TEXTURE_SCHEMA,  &BLENDER_NORMAL_MAP_SCHEMA};
             for (size_t i = 0; i < 8; i++) EXPECT_EQ(g.nodes[i].type_id, order[i]->type_id) << i;
             // Handles follow creation order, so the images sit at 2, 3, 4 and 6; 5 is the
             // separate node and 7 the normal map.
             EXPECT_EQ(texture_of(g, 2), 1);
             EXPECT_EQ(texture_of(g, 3), 2);
             EXPECT_EQ(texture_of(g, 4), 3);
             EXPECT_EQ(texture_of(g, 6), 4);
         }},
    };
    for (const Case& c : cases) {
        // A fresh preset per row keeps one row's settings from leaking into the next.
        Pbr_Surface_Preset p;
        c.setup(p);
        Node_Graph g = build_pbr_surface_preset_graph(p, nullptr);
        EXPECT_EQ(g.nodes.size(), c.nodes) << c.name;
        EXPECT_EQ(g.links.size(), c.links) << c.name;
        EXPECT_EQ(source_of(g, OUT, "surface"), "open_pbr_surface.surface") << c.name;
        c.check(g);
        EXPECT_EQ(check_invariants(g), "") << c.name;
    }
}
