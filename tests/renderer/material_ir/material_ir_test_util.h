/*
 * Builds node graphs by socket name and holds the state the material emitters write into, so that
 * a test can call a single emitter without compiling a whole material. The graph helpers look
 * sockets up by identifier and record a test failure when one is missing. Compilation owns the
 * containers its context points at, and the read helpers spell out the uniform reads expected in
 * the generated text, character for character.
 */
#pragma once
// Small graph-building helpers shared by the material compiler tests.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/format.h"

#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/msl_emit.h"

namespace mir_test {

// A missing input records a failure but does not stop the test: the invalid handle is still
// returned and the caller goes on with it.
inline nodes::Socket_Handle in(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
    const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n, false, id);
    EXPECT_NE(s, nodes::INVALID_SOCKET) << "no input " << id;
    return s;
}
inline nodes::Socket_Handle out(const nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
    const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n, true, id);
    EXPECT_NE(s, nodes::INVALID_SOCKET) << "no output " << id;
    return s;
}
// The first output socket of a node.
inline nodes::Socket_Handle out_(const nodes::Node_Graph& g, nodes::Node_Handle n) { return g.nodes[n].outputs[0]; }
// Gives a reference to the value inside the graph, so assigning to the result changes the node.
inline nodes::Socket_Value& value(nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
    return nodes::socket_get(&g, in(g, n, id)).value;
}
inline nodes::Socket_Value& out_value(nodes::Node_Graph& g, nodes::Node_Handle n, std::string_view id) {
    return nodes::socket_get(&g, out(g, n, id)).value;
}
inline nodes::Link_Handle link(nodes::Node_Graph& g, nodes::Node_Handle from, std::string_view from_id,
                               nodes::Node_Handle to, std::string_view to_id) {
    return nodes::link_create(&g, from, out(g, from, from_id), to, in(g, to, to_id));
}
inline nodes::Node_Handle add(nodes::Node_Graph& g, const nodes::Node_Schema& schema) {
    return nodes::node_instantiate(&g, &schema);
}
// A core:math node with the operation and operands.
inline nodes::Node_Handle math(nodes::Node_Graph& g, int op, float a, float b, bool clamp = false) {
    const nodes::Node_Handle n = add(g, nodes::CORE_MATH_SCHEMA);
    value(g, n, "operation") = nodes::socket_value_int(op);
    value(g, n, "value1") = nodes::socket_value_float(a);
    value(g, n, "value2") = nodes::socket_value_float(b);
    value(g, n, "use_clamp") = nodes::socket_value_bool(clamp);
    return n;
}
// A reroute node linked from (from, from_id); returns the reroute.
inline nodes::Node_Handle reroute(nodes::Node_Graph& g, nodes::Node_Handle from, std::string_view from_id) {
    const nodes::Node_Handle r = add(g, nodes::CORE_REROUTE_SCHEMA);
    link(g, from, from_id, r, "input");
    return r;
}

// The state of one compilation, as the function assembly sets it up.
struct Compilation {
    material_ir::Material_Node_Registry registry = material_ir::material_node_registry_create_default(nullptr);
    std::vector<material_ir::Lobe_Desc> lobes;
    material_ir::Emission_Desc emission;
    std::vector<std::string> lines;
    std::unordered_map<nodes::Socket_Handle, std::string> socket_cache;
    std::unordered_map<nodes::Node_Handle, std::string> node_cache;
    material_ir::Emit_Context ctx;

    // `ctx` points at this object's own members, so a copied Compilation would still write into
    // the one it came from. The graph is held by address as well and must outlive it. With
    // `use_uniforms` false the emitters write plain literals in place of uniform reads.
    explicit Compilation(const nodes::Node_Graph& graph, bool use_uniforms = true) {
        ctx.graph = &graph;
        ctx.registry = &registry;
        ctx.use_uniforms = use_uniforms;
        ctx.lobes = &lobes;
        ctx.emission = &emission;
        ctx.lines = &lines;
        ctx.socket_cache = &socket_cache;
        ctx.node_cache = &node_cache;
    }
    // Joined without a separator because each emitted line already ends in its own line break.
    std::string all_lines() const {
        std::string s;
        for (const std::string& l : lines) s += l;
        return s;
    }
};

// The fallback must be spelled as the emitter prints it: scalar_read(0, "0.500f") ends in
// "->scalars[0] : 0.500f)". Scalars, vectors and ints are separate arrays, so slot 0 can be in use
// in each of them at once.
inline std::string scalar_read(int slot, const char* fallback) {
    return std::string("((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->scalars[") +
           std::to_string(slot) + "] : " + fallback + ")";
}
// The slot is narrowed with .xyz and wrapped in float3, so the fallback has to be a whole float3
// expression for both branches to have one type.
inline std::string vector_read(int slot, const char* fallback) {
    return std::string("((ctx.uniforms_addr != 0) ? float3(((device const Material_Uniforms*)ctx.uniforms_addr)->vectors[") +
           std::to_string(slot) + "].xyz) : " + fallback + ")";
}
inline std::string int_read(int slot, int fallback) {
    return std::string("((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->ints[") +
           std::to_string(slot) + "] : " + std::to_string(fallback) + ")";
}

}  // namespace mir_test
