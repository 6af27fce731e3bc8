/*
 * Builds materials from text layers and reads the resulting node graphs back as plain values and
 * strings. A test writes a body, often made by `material_with`, opens it through `stage_from`, and
 * calls `build` for a material index. That index leads to a graph, where nodes are looked up by
 * type and their inputs and links are inspected. The scene lists, texture map and cache are
 * members, so successive builds within one test share them.
 */
#pragma once
// Fixture of the shading-network tests: a stage opened over text layers, the
// scene lists a conversion would fill, and readable views of a built
// material graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "stage_test_fixture.h"

namespace usd_test {

struct Shade_Fixture : Stage_Fixture {
    gpu_scene::Scene scene;
    usd::Shade_Texture_Map textures{std::pmr::get_default_resource()};
    usd::Bridge_Material_Cache cache{std::pmr::get_default_resource()};

    void SetUp() override {
        Stage_Fixture::SetUp();
        logging::set_config_for_tests(logging::Log_Config{});  // warnings reach standard output
    }
    void TearDown() override {
        // The scene goes first, while the stage it was built from is still open; the base class
        // then destroys the stage and removes the directory.
        gpu_scene::destroy_scene(&scene, nullptr);
        Stage_Fixture::TearDown();
    }

    // Writes "scene.usda" with `body` and opens it.
    void stage_from(const std::string& body) {
        // `write` puts the "#usda 1.0" header in front, so `body` starts directly with the layer's
        // contents.
        write("scene.usda", body);
        // A failed ASSERT leaves this helper but not the calling test, which continues after the
        // call unless it checks for fatal failures.
        ASSERT_TRUE(open("scene.usda"));
    }

    // The material index for a prim bound to `material` (empty: unbound).
    uint32_t build(const std::string& material, int32_t tile = -1, bool use_color = false,
                   std::array<float, 3> color = {0, 0, 0}, const std::string& fallback = "Mesh") {
        // Id 0 stands for no bound material. Text that does not parse as a path is reported as a
        // failure by `path`, not treated as unbound.
        usd::Path_Id m = material.empty() ? 0 : path(material);
        return usd::_bridge_get_or_compile_material(&stage, m, tile, use_color, fallback, color.data(),
                                                    &scene.textures, &scene.materials, &textures, &cache,
                                                    std::pmr::get_default_resource());
    }
    nodes::Node_Graph& graph(uint32_t index) { return scene.materials.at(index).graph; }

    // Live nodes of a type ("core:closure_diffuse").
    static std::vector<nodes::Node_Handle> of_type(const nodes::Node_Graph& g, std::string_view type) {
        // Handles come out in the order of `g.nodes`, with empty slots skipped.
        std::vector<nodes::Node_Handle> out;
        const nodes::Node_Type_Id id = nodes::node_type_id_from_string(type);
        for (const nodes::Node& n : g.nodes)
            if (n.handle != nodes::INVALID_NODE && n.type_id == id) out.push_back(n.handle);
        return out;
    }
    // Expects exactly one node of the type. The check is non-fatal: with several nodes the first
    // is returned, with none INVALID_NODE.
    static nodes::Node_Handle one(const nodes::Node_Graph& g, std::string_view type) {
        auto v = of_type(g, type);
        EXPECT_EQ(v.size(), 1u) << type;
        return v.empty() ? nodes::INVALID_NODE : v[0];
    }
    // Finds the input socket by identifier; the `false` argument selects the input side, as the
    // matches against `to_socket` below rely on.
    static const nodes::Node_Socket& input(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n, false, id);
        EXPECT_NE(s, nodes::INVALID_SOCKET) << id;
        return nodes::socket_get(&g, s);
    }
    // Reads the value stored on the socket itself. Links are not followed, so for a linked input
    // this is not the value coming from upstream; use `source_of` to check the link.
    static float f(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
        return input(g, n, id).value.f32[0];
    }
    static std::array<float, 3> rgb(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
        const nodes::Socket_Value& v = input(g, n, id).value;
        return {v.f32[0], v.f32[1], v.f32[2]};
    }
    // The handle doubles as the index into `g.nodes`. A type without a registered schema gives
    // "?".
    static std::string type_name(const nodes::Node_Graph& g, nodes::Node_Handle n) {
        const nodes::Node_Schema* s = nodes::schema_find_by_type_id(g.nodes[n].type_id);
        return s ? std::string(s->namespace_) + ":" + std::string(s->name) : "?";
    }
    // "type.output" of the node feeding an input; "" when unlinked.
    static std::string source_of(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
        // A missing socket gets its own text, so a misspelt identifier cannot pass for an unlinked
        // input, which gives "".
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n, false, id);
        if (s == nodes::INVALID_SOCKET) return "<no socket>";
        for (const nodes::Node_Link& l : g.links)
            if (l.to_socket == s)
                return type_name(g, l.from_node) + "." + std::string(g.sockets[l.from_socket].identifier);
        return "";
    }
    // Returns the handle for walking further upstream. Unlike `source_of`, it does not report a
    // missing socket separately from an unlinked one.
    static nodes::Node_Handle source_node(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n, false, id);
        for (const nodes::Node_Link& l : g.links)
            if (l.to_socket == s) return l.from_node;
        return nodes::INVALID_NODE;
    }
    // Every link as "from_type.out -> to_type.in", sorted.
    static std::vector<std::string> links(const nodes::Node_Graph& g) {
        std::vector<std::string> out;
        for (const nodes::Node_Link& l : g.links)
            out.push_back(type_name(g, l.from_node) + "." + std::string(g.sockets[l.from_socket].identifier) +
                          " -> " + type_name(g, l.to_node) + "." + std::string(g.sockets[l.to_socket].identifier));
        // Sorting makes the result independent of the order in which links were created; duplicate
        // links stay in the list and remain visible to a comparison.
        std::sort(out.begin(), out.end());
        return out;
    }
    nodes::Node_Handle surface(uint32_t index) { return one(graph(index), "lumarek:open_pbr_surface"); }
};

// Compares channel by channel with an absolute tolerance: with the default, a difference of 2e-5
// in a single channel is enough to fail, however close the other two are.
inline bool near3(std::array<float, 3> a, std::array<float, 3> b, float eps = 1e-5f) {
    for (int i = 0; i < 3; ++i)
        if (std::fabs(a[i] - b[i]) > eps) return false;
    return true;
}

// A Material "/M" whose surface output leads to the shader "/M/S" of the given
// identifier with the given input lines; `extra` adds prims inside /M.
inline std::string material_with(const std::string& id, const std::string& inputs, const std::string& extra = "",
                                 const std::string& name = "M") {
    // `name` goes into both the prim and the connection path, so the two stay in step: "N"
    // connects to </N/S.outputs:surface>. That path is absolute, so the material has to sit at the
    // layer's root. `inputs` and `extra` are inserted verbatim; `extra` directly precedes the
    // closing brace and brings its own line breaks.
    return "def Material \"" + name + "\"\n{\n    token outputs:surface.connect = </" + name +
           "/S.outputs:surface>\n    def Shader \"S\"\n    {\n        uniform token info:id = \"" + id + "\"\n" +
           inputs + "\n        token outputs:surface\n    }\n" + extra + "}\n";
}

}  // namespace usd_test
