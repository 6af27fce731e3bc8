// Group expansion.

#include <gtest/gtest.h>

#include <vector>

#include "graph_check.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;
using nodes_test::check_invariants;

namespace {

// Checks node_group_expand, which replaces group instance nodes with copies of their group's body
// and wires the copies to the instance's neighbours. The helpers build groups and a material graph
// that uses them, and link_into finds what feeds a given input. A test fills the group list first,
// expands the material in place, then inspects nodes, links and socket values. Node and socket
// handles taken before the expansion are used again after it, so existing slots must keep their
// positions.
Socket_Handle in(const Node_Graph& g, Node_Handle n, int i) { return g.nodes[n].inputs[i]; }
Socket_Handle out(const Node_Graph& g, Node_Handle n, int i) { return g.nodes[n].outputs[i]; }

// A group instance node with `inputs` Float inputs (values 10, 11, ...) and
// `outputs` Float outputs.
Node_Handle add_instance(Node_Graph* g, uint32_t subgraph, int inputs, int outputs) {
    // Four names, so an instance can have at most four inputs and four outputs. Both directions
    // share the names, which works because a lookup by identifier also takes a direction.
    static const char* names[] = {"i0", "i1", "i2", "i3"};
    const Node_Handle n = node_create(g, GROUP_INSTANCE_TYPE_ID);
    // The index is a position in the list given to node_group_expand, not a Subgraph id:
    // multiply_group sets id 5 but is reached through position 0.
    node_get(g, n).subgraph_index = subgraph;
    for (int i = 0; i < inputs; i++)
        node_add_input(g, n, Socket_Type::Float, names[i], socket_value_float(10.0f + (float)i));
    for (int i = 0; i < outputs; i++) node_add_output(g, n, Socket_Type::Float, names[i], socket_value_float(0));
    return n;
}

// Group "mul": input node (outputs a, b) -> multiply -> output node (input r).
Subgraph multiply_group() {
    Subgraph s;
    s.id = 5;
    s.name = "mul";
    s.graph = graph_create(nullptr);
    Node_Graph* g = &s.graph;
    // The outputs of this node stand for the instance's inputs inside the body, and the inputs of
    // the group output node stand for its outputs. They pair up by position, not by name: a and b
    // here meet i0 and i1 on the instance.
    const Node_Handle gi = node_create(g, GROUP_INPUT_TYPE_ID);
    node_add_output(g, gi, Socket_Type::Float, "a", {});
    node_add_output(g, gi, Socket_Type::Float, "b", {});
    const Node_Handle mul = node_instantiate(g, &CORE_MULTIPLY_FLOAT_SCHEMA);
    const Node_Handle go = node_create(g, GROUP_OUTPUT_TYPE_ID);
    node_add_input(g, go, Socket_Type::Float, "r", {});
    link_create(g, gi, out(*g, gi, 0), mul, in(*g, mul, 0));
    link_create(g, gi, out(*g, gi, 1), mul, in(*g, mul, 1));
    link_create(g, mul, out(*g, mul, 0), go, in(*g, go, 0));
    return s;
}

// A graph with the handles of its four nodes. The handles are indices, so they stay usable when
// the struct is moved or the node array grows.
struct Material {
    Node_Graph g;
    Node_Handle a, b, inst, consumer;
};

// Constants a and b feed the instance, whose output feeds a diffuse roughness.
Material multiply_material(bool feed_second = true, uint32_t subgraph = 0) {
    Material m;
    m.g = graph_create(nullptr);
    m.a = node_instantiate(&m.g, &CORE_CONSTANT_FLOAT_SCHEMA);
    m.b = node_instantiate(&m.g, &CORE_CONSTANT_FLOAT_SCHEMA);
    m.inst = add_instance(&m.g, subgraph, 2, 1);
    m.consumer = node_instantiate(&m.g, &CORE_CLOSURE_DIFFUSE_SCHEMA);
    link_create(&m.g, m.a, out(m.g, m.a, 0), m.inst, in(m.g, m.inst, 0));
    // Left unlinked, the second input keeps the value from add_instance, 10 + 1 = 11, which later
    // tests look for.
    if (feed_second) link_create(&m.g, m.b, out(m.g, m.b, 0), m.inst, in(m.g, m.inst, 1));
    link_create(&m.g, m.inst, out(m.g, m.inst, 0), m.consumer,
                socket_find_by_identifier(&m.g, m.consumer, false, "roughness"));
    return m;
}

// Returns the first link that ends at the socket. An input holds at most one link, so there is no
// second to find; without a match the empty result has ok false.
Link_Result link_into(const Node_Graph& g, Socket_Handle s) {
    for (const Node_Link& l : g.links)
        if (l.to_socket == s) return {l, true};
    return {};
}

// Counts array slots by type. An expanded instance keeps its slot under another type, so it no
// longer counts as an instance.
size_t count_type(const Node_Graph& g, Node_Type_Id type) {
    size_t n = 0;
    for (const Node& node : g.nodes) n += node.type_id == type;
    return n;
}

}  // namespace

TEST(Nodes_Expand, InstanceOfAMissingGroupIsLeftAlone) {
    std::vector<Subgraph> groups;
    groups.push_back(multiply_group());
    groups.push_back(multiply_group());
    // The list holds positions 0 and 1, so index 2 is the first one out of range.
    Material m = multiply_material(true, 2);
    const size_t nodes = m.g.nodes.size(), sockets = m.g.sockets.size(), links = m.g.links.size();
    node_group_expand(&m.g, groups);
    EXPECT_EQ(m.g.nodes.size(), nodes);
    EXPECT_EQ(m.g.sockets.size(), sockets);
    EXPECT_EQ(m.g.links.size(), links);
    EXPECT_EQ(m.g.nodes[m.inst].type_id, GROUP_INSTANCE_TYPE_ID);
    node_group_expand(&m.g, {});  // an empty list changes nothing either
    EXPECT_EQ(m.g.links.size(), links);
}

TEST(Nodes_Expand, BodyIsWiredToWhatSurroundedTheInstance) {
    std::vector<Subgraph> groups;
    groups.push_back(multiply_group());
    Material m = multiply_material();
    const Socket_Handle roughness = socket_find_by_identifier(&m.g, m.consumer, false, "roughness");
    const Link_Result before = link_into(m.g, roughness);
    const size_t nodes = m.g.nodes.size();

    node_group_expand(&m.g, groups);
    // The body has three nodes but adds only one slot, because the two interface nodes are not
    // copied.
    ASSERT_EQ(m.g.nodes.size(), nodes + 1);
    // New nodes go at the end, so the old node count is the handle of the first copy: nodes 0 to 3
    // exist before, and the multiply copy becomes 4.
    const Node_Handle copy = (Node_Handle)nodes;
    EXPECT_EQ(m.g.nodes[copy].type_id, CORE_MULTIPLY_FLOAT_SCHEMA.type_id);
    // The instance's slot is not removed, which would shift the handles behind it. It turns into
    // an unlinked constant float with its subgraph index reset.
    EXPECT_EQ(m.g.nodes[m.inst].type_id, CONSTANT_FLOAT_TYPE_ID);
    EXPECT_EQ(m.g.nodes[m.inst].subgraph_index, 0u);
    for (const Node_Link& l : m.g.links) EXPECT_TRUE(l.from_node != m.inst && l.to_node != m.inst);
    for (Socket_Handle s : m.g.nodes[m.inst].inputs) EXPECT_EQ(m.g.sockets[s].link_count, 0);

    EXPECT_EQ(link_into(m.g, in(m.g, copy, 0)).link.from_node, m.a);
    EXPECT_EQ(link_into(m.g, in(m.g, copy, 1)).link.from_node, m.b);
    const Link_Result after = link_into(m.g, roughness);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.link.from_node, copy);
    EXPECT_EQ(after.link.from_socket, out(m.g, copy, 0));
    EXPECT_EQ(after.link.to_node, before.link.to_node);
    // There were three links before as well. Each outer link joins with the inner link behind the
    // same interface socket, leaving a to the copy, b to the copy, and the copy to roughness.
    EXPECT_EQ(m.g.links.size(), 3u);
    EXPECT_EQ(check_invariants(m.g), "");
}

TEST(Nodes_Expand, UnfedInputPassesItsValue) {
    std::vector<Subgraph> groups;
    groups.push_back(multiply_group());
    Material m = multiply_material(false);
    const size_t nodes = m.g.nodes.size();
    node_group_expand(&m.g, groups);
    const Node_Handle copy = (Node_Handle)nodes;
    EXPECT_TRUE(link_into(m.g, in(m.g, copy, 0)).ok);
    EXPECT_FALSE(link_into(m.g, in(m.g, copy, 1)).ok);
    // With no outer link to carry over, the copied input takes the instance input's own value, 11
    // for the second input.
    EXPECT_EQ(m.g.sockets[in(m.g, copy, 1)].value.f32[0], 11.0f);
    EXPECT_EQ(check_invariants(m.g), "");
}

// A group that passes its input straight to its output keeps the consumers
// of the instance connected to whatever fed that input.
TEST(Nodes_Expand, PassThroughGroupKeepsConsumersConnected) {
    std::vector<Subgraph> groups(1);
    groups[0].graph = graph_create(nullptr);
    Node_Graph* sg = &groups[0].graph;
    const Node_Handle gi = node_create(sg, GROUP_INPUT_TYPE_ID);
    node_add_output(sg, gi, Socket_Type::Float, "a", {});
    node_add_output(sg, gi, Socket_Type::Float, "b", {});
    const Node_Handle go = node_create(sg, GROUP_OUTPUT_TYPE_ID);
    node_add_input(sg, go, Socket_Type::Float, "r", {});
    // Only the second group input is passed on, so the result has to come from b. Picking the
    // first by mistake would show up as a.
    link_create(sg, gi, out(*sg, gi, 1), go, in(*sg, go, 0));

    for (bool fed : {true, false}) {
        // The same group list serves both rounds, so expansion must leave the group bodies as they
        // were.
        Material m = multiply_material(fed);
        const Socket_Handle roughness = socket_find_by_identifier(&m.g, m.consumer, false, "roughness");
        node_group_expand(&m.g, groups);
        const Link_Result r = link_into(m.g, roughness);
        if (fed) {
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.link.from_node, m.b);
        } else {
            // Neither a source link nor a body node remains to supply the value, so the consumer
            // ends up unlinked and holds the number itself.
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(m.g.sockets[roughness].value.f32[0], 11.0f);  // the instance input's value
        }
        EXPECT_EQ(m.g.nodes[m.inst].type_id, CONSTANT_FLOAT_TYPE_ID);
        EXPECT_EQ(check_invariants(m.g), "");
    }
}

TEST(Nodes_Expand, NestedGroupsExpandInOneCall) {
    // Group 0 wraps an instance of group 1 (the multiply group).
    std::vector<Subgraph> groups(2);
    groups[1] = multiply_group();
    groups[0].graph = graph_create(nullptr);
    Node_Graph* sg = &groups[0].graph;
    const Node_Handle gi = node_create(sg, GROUP_INPUT_TYPE_ID);
    node_add_output(sg, gi, Socket_Type::Float, "x", {});
    node_add_output(sg, gi, Socket_Type::Float, "y", {});
    // Index 1 refers to the same list that the material's instance uses; a nested group has no
    // list of its own.
    const Node_Handle inner = add_instance(sg, 1, 2, 1);
    const Node_Handle go = node_create(sg, GROUP_OUTPUT_TYPE_ID);
    node_add_input(sg, go, Socket_Type::Float, "r", {});
    link_create(sg, gi, out(*sg, gi, 0), inner, in(*sg, inner, 0));
    link_create(sg, gi, out(*sg, gi, 1), inner, in(*sg, inner, 1));
    link_create(sg, inner, out(*sg, inner, 0), go, in(*sg, go, 0));

    Material m = multiply_material();
    const Socket_Handle roughness = socket_find_by_identifier(&m.g, m.consumer, false, "roughness");
    node_group_expand(&m.g, groups);
    EXPECT_EQ(count_type(m.g, GROUP_INSTANCE_TYPE_ID), 0u);
    // The copied inner instance is itself expanded within the call, and the one multiply node must
    // reach a and b through both layers of interface nodes.
    EXPECT_EQ(count_type(m.g, CORE_MULTIPLY_FLOAT_SCHEMA.type_id), 1u);
    const Link_Result r = link_into(m.g, roughness);
    ASSERT_TRUE(r.ok);
    const Node_Handle mul = r.link.from_node;
    EXPECT_EQ(m.g.nodes[mul].type_id, CORE_MULTIPLY_FLOAT_SCHEMA.type_id);
    EXPECT_EQ(link_into(m.g, in(m.g, mul, 0)).link.from_node, m.a);
    EXPECT_EQ(link_into(m.g, in(m.g, mul, 1)).link.from_node, m.b);
    EXPECT_EQ(check_invariants(m.g), "");
}

// Groups that contain themselves, directly or through another group, or
// several times over, stop expanding instead of growing without end.
TEST(Nodes_Expand, SelfContainingGroupsTerminate) {
    // In contents, {{1}, {0}} means that group 0 holds an instance of group 1 and group 1 one of
    // group 0, so opening either never reaches a body without instances. {{0, 0}} doubles the
    // number of instances with each level.
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> contents;  // per group: the groups it instantiates
        uint32_t root;
    } cases[] = {
        {"direct", {{0}}, 0},
        {"mutual", {{1}, {0}}, 0},
        {"twice", {{0, 0}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<Subgraph> groups(c.contents.size());
        for (size_t i = 0; i < groups.size(); i++) {
            groups[i].name = "g" + std::to_string(i);
            groups[i].graph = graph_create(nullptr);
            Node_Graph* sg = &groups[i].graph;
            const Node_Handle gi = node_create(sg, GROUP_INPUT_TYPE_ID);
            node_add_output(sg, gi, Socket_Type::Float, "x", {});
            const Node_Handle go = node_create(sg, GROUP_OUTPUT_TYPE_ID);
            node_add_input(sg, go, Socket_Type::Float, "r", {});
            // Chains the interface input through the instances in list order to the interface
            // output: for {0, 0} that is input, first instance, second instance, output.
            Node_Handle prev = gi;
            for (uint32_t target : c.contents[i]) {
                const Node_Handle inst = add_instance(sg, target, 1, 1);
                link_create(sg, prev, out(*sg, prev, 0), inst, in(*sg, inst, 0));
                prev = inst;
            }
            link_create(sg, prev, out(*sg, prev, 0), go, in(*sg, go, 0));
        }
        Node_Graph m = graph_create(nullptr);
        const Node_Handle k = node_instantiate(&m, &CORE_CONSTANT_FLOAT_SCHEMA);
        const Node_Handle inst = add_instance(&m, c.root, 1, 1);
        const Node_Handle sink = node_instantiate(&m, &CORE_ADD_FLOAT_SCHEMA);
        link_create(&m, k, out(m, k, 0), inst, in(m, inst, 0));
        link_create(&m, inst, out(m, inst, 0), sink, in(m, sink, 0));

        node_group_expand(&m, groups);
        // The outermost instance is still opened; the cut-off applies to copies deeper in the
        // nesting.
        EXPECT_EQ(m.nodes[inst].type_id, CONSTANT_FLOAT_TYPE_ID) << c.name;
        const size_t left = count_type(m, GROUP_INSTANCE_TYPE_ID);
        EXPECT_GT(left, 0u) << c.name;  // the innermost instances stay unexpanded
        // The doubling case is what tests this limit: eighteen full levels would give 2^18 =
        // 262144 instances.
        EXPECT_LT(m.nodes.size(), 200000u) << c.name;
        EXPECT_EQ(check_invariants(m), "") << c.name;
    }
}

TEST(Nodes_Expand, CopiesOwnTheirStrings) {
    std::vector<Subgraph> groups(1);
    groups[0].graph = graph_create(nullptr);
    Node_Graph* sg = &groups[0].graph;
    const Node_Handle tex = node_instantiate(sg, &LUMAREK_IMAGE_TEXTURE_SCHEMA);
    socket_get(sg, socket_find_by_identifier(sg, tex, false, "colorspace")).value =
        socket_value_string(graph_alloc_string(sg, "lin_rec709_scene"));
    // No interface nodes: the body is copied without outside connections.
    Node_Graph m = graph_create(nullptr);
    const Node_Handle inst = add_instance(&m, 0, 1, 1);
    node_group_expand(&m, groups);
    // The group and its string pool are gone before the checks, so a copied value that still
    // referred to that pool would read freed memory.
    graph_destroy(&groups[0].graph);
    groups.clear();

    // Slot 0 is the former instance and slot 1 the texture copy, hence the literal handle 1 in the
    // lookup below.
    ASSERT_EQ(m.nodes.size(), 2u);
    EXPECT_EQ(m.nodes[inst].type_id, CONSTANT_FLOAT_TYPE_ID);
    const Socket_Handle cs = socket_find_by_identifier(&m, 1, false, "colorspace");
    ASSERT_NE(cs, INVALID_SOCKET);
    EXPECT_EQ(socket_value_get_string(m.sockets[cs].value), "lin_rec709_scene");
    std::string text;
    node_graph_dump(&m, text, logging::Verbosity::Exhaustive);
    EXPECT_NE(text.find("\"lin_rec709_scene\""), std::string::npos);
}

// The bound on runaway nesting never stops a graph's own instances, however
// many there are.
TEST(Nodes_Expand, ManyFlatInstancesAllExpand) {
    std::vector<Subgraph> groups;
    groups.push_back(multiply_group());
    Node_Graph m = graph_create(nullptr);
    const Node_Handle k = node_instantiate(&m, &CORE_CONSTANT_FLOAT_SCHEMA);
    Node_Handle prev = k;
    // Each instance feeds the next one's first input, so the neighbour to be rewired is often an
    // instance too. The second inputs stay unlinked, and the nesting is one level deep however
    // long the chain gets.
    for (int i = 0; i < 1500; i++) {
        const Node_Handle inst = add_instance(&m, 0, 2, 1);
        link_create(&m, prev, out(m, prev, 0), inst, in(m, inst, 0));
        prev = inst;
    }
    node_group_expand(&m, groups);
    EXPECT_EQ(count_type(m, GROUP_INSTANCE_TYPE_ID), 0u);
    EXPECT_EQ(count_type(m, CORE_MULTIPLY_FLOAT_SCHEMA.type_id), 1500u);
    // One link goes into each instance and one into each multiply copy, so the total stays the
    // same. The last output has no consumer and adds none.
    EXPECT_EQ(m.links.size(), 1500u);
    EXPECT_EQ(check_invariants(m), "");
}
