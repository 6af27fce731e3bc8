// Node graph model: handles, sockets, links and their invariants.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/memory.h"
#include "graph_check.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;
using nodes_test::check_invariants;

namespace {

// Exercises the node graph model: nodes, sockets and links sit in three arrays indexed by handle.
// Node and socket slots stay put after destruction, while links close up and are renumbered. A
// socket also carries a 16-bit count of its links, which must agree with the link array or rest at
// its cap. Tests build small graphs with add_node and connect, edit them and compare the arrays
// with the expected state, usually ending with check_invariants. The last test does the same over
// long random edit sequences.
constexpr Node_Type_Id TEST_TYPE = node_type_id("test", "node");

// A node with inputs "in0".."in{n-1}" and outputs "out0".."out{m-1}".
Node_Handle add_node(Node_Graph* g, int inputs, int outputs, Node_Type_Id type = TEST_TYPE) {
    // Each table has four names, so a node made here can have at most four inputs and four
    // outputs.
    static const char* in_names[] = {"in0", "in1", "in2", "in3"};
    static const char* out_names[] = {"out0", "out1", "out2", "out3"};
    const Node_Handle n = node_create(g, type);
    for (int i = 0; i < inputs; i++) node_add_input(g, n, Socket_Type::Float, in_names[i], socket_value_float(0));
    for (int i = 0; i < outputs; i++) node_add_output(g, n, Socket_Type::Float, out_names[i], socket_value_float(0));
    return n;
}

Socket_Handle in(const Node_Graph& g, Node_Handle n, int i) { return g.nodes[n].inputs[i]; }
Socket_Handle out(const Node_Graph& g, Node_Handle n, int i) { return g.nodes[n].outputs[i]; }

// Turns socket positions into handles for link_create. When the input is already fed, the existing
// link is re-pointed, so the returned handle may be one that an earlier call gave out.
Link_Handle connect(Node_Graph* g, Node_Handle a, int oa, Node_Handle b, int ib) {
    return link_create(g, a, out(*g, a, oa), b, in(*g, b, ib));
}

}  // namespace

TEST(Nodes_Graph, TypeIdsFollowTheHashOfNamespaceAndName) {
    // An id joins two of these 32-bit hashes, the name in the high half and the namespace in the
    // low half. That is why the core ids below end in dd5e607e, the hash of core.
    EXPECT_EQ(fnv1a32("core"), 0xdd5e607eu);
    EXPECT_EQ(fnv1a32("blender"), 0x848b4cafu);
    EXPECT_EQ(fnv1a32("mtlx"), 0x4c5ba020u);
    struct Case {
        const char* text;
        Node_Type_Id id;
    } cases[] = {
        {"core:reroute", 0xd735545ddd5e607eull},
        {"reroute", 0xd735545ddd5e607eull},
        {"core:group_instance", 0x710d3ff6dd5e607eull},
        {"core:group_input", 0xd6e192afdd5e607eull},
        {"core:group_output", 0xc164c8e0dd5e607eull},
        {"core:constant_float", 0xd0579044dd5e607eull},
        {"core:", 0x811c9dc5dd5e607eull},
        {"", 0x811c9dc5dd5e607eull},
        // The name is everything after the first colon.
        {"a:b:c", node_type_id("a", "b:c")},
        {":x", node_type_id("", "x")},
    };
    // Text without a colon is read as a name in core, so reroute and core:reroute give the same
    // id.
    for (const Case& c : cases) EXPECT_EQ(node_type_id_from_string(c.text), c.id) << c.text;
    // The named constants must equal the ids parsed from text above, or nodes looked up by string
    // would not match nodes created by constant.
    EXPECT_EQ(REROUTE_TYPE_ID, 0xd735545ddd5e607eull);
    EXPECT_EQ(GROUP_INSTANCE_TYPE_ID, 0x710d3ff6dd5e607eull);
    EXPECT_EQ(CONSTANT_FLOAT_TYPE_ID, 0xd0579044dd5e607eull);
}

TEST(Nodes_Graph, NewGraphIsEmptyAndItsPoolAllocatesOnFirstString) {
    common::Tracking_Allocator tracking;
    // Wraps the default resource and counts live allocations. It has to outlive the graphs that
    // use it, so they sit in inner scopes that close before the final count and the destroy call.
    common::tracking_allocator_init(&tracking, std::pmr::get_default_resource());
    {
        Node_Graph g = graph_create(&tracking);
        EXPECT_TRUE(g.nodes.empty() && g.sockets.empty() && g.links.empty());
        EXPECT_EQ(g.allocator, &tracking);
        EXPECT_EQ(g.string_pool.block_size, 65536u);
        EXPECT_EQ(common::tracking_live_count(&tracking), 0u);

        // An empty string needs no storage, so the arena is still null afterwards; the first text
        // with characters in it creates the arena.
        EXPECT_TRUE(graph_alloc_string(&g, "").empty());
        EXPECT_EQ(g.string_pool.arena, nullptr);
        EXPECT_EQ(common::tracking_live_count(&tracking), 0u);

        char text[] = "base_color";
        const std::string_view a = graph_alloc_string(&g, text);
        text[0] = 'X';  // the pool holds its own copy
        const std::string_view b = graph_alloc_string(&g, "base_color");
        EXPECT_EQ(a, "base_color");
        // The equal data pointers show that a text is stored once and that later requests for the
        // same text get the earlier copy.
        EXPECT_EQ(a.data(), b.data());
        EXPECT_NE(g.string_pool.arena, nullptr);

        add_node(&g, 2, 1);
        EXPECT_GT(common::tracking_live_count(&tracking), 0u);

        graph_destroy(&g);
        // The count covers the node, socket and link arrays as well as the string arena, so
        // nothing taken from the allocator may remain.
        EXPECT_EQ(common::tracking_live_count(&tracking), 0u);
        EXPECT_TRUE(g.nodes.empty() && g.sockets.empty() && g.links.empty());
        EXPECT_EQ(g.allocator, nullptr);
        EXPECT_EQ(g.string_pool.arena, nullptr);
        graph_destroy(&g);  // a zeroed record: nothing happens
    }
    // A graph that goes out of scope without graph_destroy frees its memory too.
    {
        Node_Graph g = graph_create(&tracking);
        add_node(&g, 1, 1);
        graph_alloc_string(&g, "x");
        Node_Graph moved = std::move(g);
        // The move has to clear the source's arena pointer. If both graphs kept it, both
        // destructors would free the same arena.
        EXPECT_EQ(g.string_pool.arena, nullptr);
        EXPECT_EQ(moved.nodes.size(), 1u);
        Node_Graph assigned = graph_create(&tracking);
        add_node(&assigned, 1, 0);
        // The target already owns memory, which the move assignment must release; a leak would
        // leave the final count above zero.
        assigned = std::move(moved);
        EXPECT_EQ(assigned.nodes.size(), 1u);
        // One output identifies the moved node, since the node that the target held before had
        // none.
        EXPECT_EQ(assigned.nodes[0].outputs.size(), 1u);
    }
    EXPECT_EQ(common::tracking_live_count(&tracking), 0u);
    common::tracking_allocator_destroy(&tracking);
}

TEST(Nodes_Graph, DestroyedNodesKeepTheirSlots) {
    Node_Graph g = graph_create(nullptr);
    EXPECT_EQ(add_node(&g, 1, 1), 0u);
    EXPECT_EQ(add_node(&g, 1, 1), 1u);
    EXPECT_EQ(add_node(&g, 1, 1), 2u);
    // Set on a live node to show that destruction clears the type, handle and socket lists but
    // leaves this field alone.
    g.nodes[1].subgraph_index = 7;
    EXPECT_TRUE(node_destroy(&g, 1));
    // Slot 1 is free but not reused, so a stale handle does not come to mean a different node.
    EXPECT_EQ(add_node(&g, 0, 0), 3u);
    const Node& dead = node_get(&g, 1);
    EXPECT_EQ(dead.type_id, 0u);
    EXPECT_EQ(dead.handle, INVALID_NODE);
    EXPECT_TRUE(dead.inputs.empty() && dead.outputs.empty());
    EXPECT_EQ(dead.subgraph_index, 7u);
    // Its sockets stay in the array, retired.
    const Node_Socket& s = socket_get(&g, 2);
    // Nodes were added with two sockets each, so sockets 0 and 1 belong to node 0 and socket 2 was
    // in0 of the destroyed node.
    EXPECT_EQ(s.handle, 2u);
    EXPECT_EQ(s.node, INVALID_NODE);
    EXPECT_TRUE(s.identifier.empty());
    EXPECT_EQ(socket_find_by_identifier(&g, 1, false, "in0"), INVALID_SOCKET);

    // Three handles that must be refused without touching the graph: a slot already dead, the
    // invalid marker, and the first index past the end.
    EXPECT_FALSE(node_destroy(&g, 1));
    EXPECT_FALSE(node_destroy(&g, INVALID_NODE));
    EXPECT_FALSE(node_destroy(&g, (Node_Handle)g.nodes.size()));
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Graph, LinkingIntoAFedInputRepointsTheExistingLink) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 0, 1), b = add_node(&g, 1, 0), c = add_node(&g, 0, 1);
    const Link_Handle first = connect(&g, a, 0, b, 0);
    const Link_Handle second = connect(&g, c, 0, b, 0);
    // An input holds one link, so the second connect rewrites link 0 in place. The count on a's
    // output falls from 1 to 0, the one on c's output rises to 1, and the input stays at 1.
    EXPECT_EQ(first, second);
    ASSERT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.links[0].from_node, c);
    EXPECT_EQ(g.sockets[out(g, a, 0)].link_count, 0);
    EXPECT_EQ(g.sockets[out(g, c, 0)].link_count, 1);
    EXPECT_EQ(g.sockets[in(g, b, 0)].link_count, 1);
    // Relinking the same pair changes nothing.
    EXPECT_EQ(connect(&g, c, 0, b, 0), first);
    EXPECT_EQ(g.sockets[out(g, c, 0)].link_count, 1);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Graph, LinkRemovalRenumbersTheLaterLinks) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 0, 1), b = add_node(&g, 3, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(connect(&g, a, 0, b, i), (Link_Handle)i);
    EXPECT_EQ(g.sockets[out(g, a, 0)].link_count, 3);
    // Copied by value, because the removal below shifts the array under any reference into it.
    const Node_Link former_2 = g.links[2];
    link_destroy(&g, 1);
    ASSERT_EQ(g.links.size(), 2u);
    EXPECT_EQ(g.links[0].handle, 0u);
    // The former link 2 moves down to index 1 and its handle is rewritten to match. Link handles
    // held across a removal can therefore point to another link or past the end.
    EXPECT_EQ(g.links[1].handle, 1u);
    EXPECT_EQ(g.links[1].to_socket, former_2.to_socket);
    EXPECT_EQ(g.sockets[out(g, a, 0)].link_count, 2);
    // An index past the end is ignored, unlike a bad node or socket handle, which stops the
    // program.
    link_destroy(&g, 7);
    EXPECT_EQ(g.links.size(), 2u);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Graph, DestroyingANodeRemovesExactlyItsLinks) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 0, 1), b = add_node(&g, 0, 1), x = add_node(&g, 2, 1), c = add_node(&g, 1, 0),
                      d = add_node(&g, 1, 0);
    connect(&g, a, 0, x, 0);
    connect(&g, a, 0, d, 0);  // unrelated to x
    connect(&g, b, 0, x, 1);
    connect(&g, x, 0, c, 0);
    // Three of the four links touch x, two coming in and one going out. The shared output of a
    // must drop from 2 to 1 and keep its link to d.
    EXPECT_TRUE(node_destroy(&g, x));
    ASSERT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.links[0].to_node, d);
    EXPECT_EQ(g.sockets[out(g, a, 0)].link_count, 1);
    EXPECT_EQ(g.sockets[out(g, b, 0)].link_count, 0);
    EXPECT_EQ(g.sockets[in(g, c, 0)].link_count, 0);
    for (Socket_Handle s = 0; s < g.sockets.size(); s++)
        if (g.sockets[s].node == INVALID_NODE) EXPECT_EQ(g.sockets[s].link_count, 0);
    EXPECT_EQ(check_invariants(g), "");

    // Disconnecting keeps the node and its sockets.
    connect(&g, b, 0, c, 0);
    node_disconnect_all_links(&g, b);
    // Only the link from b to c goes; the one from a to d is left.
    EXPECT_EQ(g.links.size(), 1u);
    EXPECT_EQ(g.nodes[b].outputs.size(), 1u);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Graph, CyclesAndSelfLinksAreRefusedBeforehand) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 1, 1), b = add_node(&g, 1, 1), c = add_node(&g, 1, 1);
    connect(&g, a, 0, b, 0);
    connect(&g, b, 0, c, 0);
    // The arguments are source, then destination. With a to b to c in place, c to a or c to b
    // would close a loop, while a to c is only a shortcut.
    EXPECT_FALSE(link_can_connect(&g, c, a));
    EXPECT_FALSE(link_can_connect(&g, c, b));
    EXPECT_FALSE(link_can_connect(&g, a, a));
    EXPECT_FALSE(link_can_connect(nullptr, a, b));
    EXPECT_TRUE(link_can_connect(&g, a, c));
    // This function answers the cycle question only, so an invalid source passes. link_create
    // still stops the program on such a handle.
    EXPECT_TRUE(link_can_connect(&g, INVALID_NODE, a));
}

TEST(Nodes_Graph, CycleTestsGiveTheirScratchMemoryBack) {
    Node_Graph g = graph_create(nullptr);
    std::vector<Node_Handle> chain;
    for (int i = 0; i < 64; i++) chain.push_back(add_node(&g, 1, 1));
    // The marks are taken on the concrete arena type, so this depends on temp_allocator returning
    // an Arena.
    auto* temp = static_cast<common::Arena*>(common::temp_allocator());
    const common::Arena_Mark before = common::arena_mark(temp);
    // Many links in one frame (no temp_free_all between them).
    for (int round = 0; round < 50; round++) {
        // The first round creates 63 links. Later rounds connect the same pairs again, which
        // repeats the work without growing the link array.
        for (int i = 0; i + 1 < 64; i++) connect(&g, chain[i], 0, chain[i + 1], 0);
        EXPECT_FALSE(link_can_connect(&g, chain[63], chain[0]));
    }
    const common::Arena_Mark after = common::arena_mark(temp);
    // The same block and the same offset mean that the calls returned their scratch space
    // themselves and did not leave it for temp_free_all.
    EXPECT_EQ(after.block, before.block);
    EXPECT_EQ(after.used, before.used);
}

TEST(Nodes_Graph, SocketSearchByIdentifier) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle n = node_create(&g, TEST_TYPE);
    // Two inputs and one output share this identifier. The search must return the first match in
    // order and must keep the two directions apart.
    const Socket_Handle first = node_add_input(&g, n, Socket_Type::Color_RGB, "base_color", {});
    const Socket_Handle second = node_add_input(&g, n, Socket_Type::Color_RGB, "base_color", {});
    const Socket_Handle sigma = node_add_input(&g, n, Socket_Type::Float, "\xCE\xA3\xC3\x89_K", {});  // "ΣÉ_K"
    const Socket_Handle output = node_add_output(&g, n, Socket_Type::Color_RGB, "base_color", {});
    (void)second;
    EXPECT_EQ(socket_find_by_identifier(&g, n, false, "base_color"), first);
    EXPECT_EQ(socket_find_by_identifier(&g, n, true, "base_color"), output);
    EXPECT_EQ(socket_find_by_identifier(&g, n, false, "Base_Color"), INVALID_SOCKET);
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, false, "Base_Color"), first);
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, true, "BASE_COLOR"), output);
    // Unicode simple folding: lower sigma, e acute, and the Kelvin sign for K.
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, false, "\xCF\x83\xC3\xA9_\xE2\x84\xAA"), sigma);
    // A matching prefix is not enough: here the last letter is missing. The next case spells the
    // whole name but adds the byte FF, which is not valid UTF-8, and must fail as well.
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, false, "\xCF\x83\xC3\xA9_"), INVALID_SOCKET);
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, false, "\xCF\x83\xC3\xA9_k\xFF"), INVALID_SOCKET);
    EXPECT_EQ(socket_find_by_identifier_case_insensitive(&g, n, false, "base_colour"), INVALID_SOCKET);
}

TEST(Nodes_Graph, ConnectedLinkOfASocket) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 0, 1), b = add_node(&g, 2, 0);
    connect(&g, a, 0, b, 1);
    Link_Result r = socket_get_connected_link(&g, in(g, b, 1));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.link.from_node, a);
    // An output finds its link too; the search is not limited to the receiving end.
    EXPECT_TRUE(socket_get_connected_link(&g, out(g, a, 0)).ok);
    r = socket_get_connected_link(&g, in(g, b, 0));
    EXPECT_FALSE(r.ok);
    // A miss returns a zeroed link, and 0 is also a valid handle, so callers have to test ok
    // before using any field.
    EXPECT_EQ(r.link.handle, 0u);
    EXPECT_EQ(r.link.from_node, 0u);
    EXPECT_EQ(r.link.to_socket, 0u);
}

TEST(Nodes_Graph, RerouteChainsResolveToTheRealProducer) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle k = node_instantiate(&g, &CORE_CONSTANT_FLOAT_SCHEMA);
    const Node_Handle r1 = node_instantiate(&g, &CORE_REROUTE_SCHEMA);
    const Node_Handle r2 = node_instantiate(&g, &CORE_REROUTE_SCHEMA);
    const Node_Handle sink = add_node(&g, 2, 0);
    connect(&g, k, 0, r2, 0);
    connect(&g, r2, 0, r1, 0);
    // The links are numbered 0 for k to r2, 1 for r2 to r1 and 2 for r1 to sink, so this handle is
    // 2.
    const Link_Handle h = connect(&g, r1, 0, sink, 1);

    Link_Result r = graph_resolve_reroute_link(&g, g.links[h]);
    ASSERT_TRUE(r.ok);
    // The resolved link keeps the handle and the destination of the link passed in. Only the
    // source end changes, from r1 back through r2 to the constant.
    EXPECT_EQ(r.link.handle, h);
    EXPECT_EQ(r.link.from_node, k);
    EXPECT_EQ(r.link.from_socket, out(g, k, 0));
    EXPECT_EQ(r.link.to_node, sink);
    EXPECT_EQ(r.link.to_socket, in(g, sink, 1));

    // A plain link resolves to itself.
    const Link_Handle direct = connect(&g, k, 0, sink, 0);
    r = graph_resolve_reroute_link(&g, g.links[direct]);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.link.from_node, k);

    // A reroute with nothing feeding it, a dead source and invalid ends fail.
    link_destroy(&g, 0);  // k -> r2
    // Removing link 0 moved r1 to sink down from 2 to 1, hence h - 1. The walk back now stops at
    // r2, whose input has no link.
    r = graph_resolve_reroute_link(&g, g.links[h - 1]);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.link.to_node, 0u);
    Node_Link bogus{0, INVALID_NODE, 0, sink, 0};
    EXPECT_FALSE(graph_resolve_reroute_link(&g, bogus).ok);
    // The graph has four nodes, so 99 is out of range without being the invalid marker. A check
    // for INVALID_NODE alone would let it through.
    bogus = Node_Link{0, 99, 0, sink, 0};
    EXPECT_FALSE(graph_resolve_reroute_link(&g, bogus).ok);
}

TEST(Nodes_Graph, AttributeNameDefaultsToCol) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = node_instantiate(&g, &LUMAREK_ATTRIBUTE_SCHEMA);
    EXPECT_EQ(node_attribute_get_name(&g, a), "Col");
    socket_get(&g, socket_find_by_identifier(&g, a, false, "attribute_name")).value =
        socket_value_string(graph_alloc_string(&g, "uv_map"));
    EXPECT_EQ(node_attribute_get_name(&g, a), "uv_map");
    // An input that is present but empty falls back to the default just like a missing one.
    socket_get(&g, socket_find_by_identifier(&g, a, false, "attribute_name")).value = socket_value_string("");
    EXPECT_EQ(node_attribute_get_name(&g, a), "Col");
    // A node without the input, and one whose input is not a String (its
    // bytes are never taken for a text reference).
    EXPECT_EQ(node_attribute_get_name(&g, add_node(&g, 1, 0)), "Col");
    const Node_Handle odd = node_create(&g, ATTRIBUTE_TYPE_ID);
    node_add_input(&g, odd, Socket_Type::Int, "attribute_name", socket_value_floats(1, 2, 3, 4));
    EXPECT_EQ(node_attribute_get_name(&g, odd), "Col");
}

TEST(Nodes_Graph, SaturatedLinkCountsNeverReadAsUnlinked) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle src = add_node(&g, 0, 1);
    const Node_Handle sink = node_create(&g, TEST_TYPE);
    const Socket_Handle o = out(g, src, 0);
    // One output feeding more links than the count can hold (built directly:
    // linking one by one would be slow here).
    const int consumers = 65536 + 3;
    for (int i = 0; i < consumers; i++) {
        // The links are pushed by hand, so what link_create would keep in step is set here: a
        // handle equal to the index, and a count of 1 on the new input.
        const Socket_Handle s = node_add_input(&g, sink, Socket_Type::Float, "in", {});
        g.links.push_back(Node_Link{(Link_Handle)i, src, o, sink, s});
        g.sockets[s].link_count = 1;
    }
    // The array holds 65539 links, but the count starts one below the cap of 65535. The next
    // connect must bring it exactly to the cap, and nothing after that may wrap it round to 0,
    // which would read as unlinked.
    g.sockets[o].link_count = 0xFFFE;
    const Node_Handle extra = add_node(&g, 1, 0);
    connect(&g, src, 0, extra, 0);
    EXPECT_EQ(g.sockets[o].link_count, 0xFFFF);
    connect(&g, src, 0, extra, 0);  // re-pointing onto itself keeps the cap
    EXPECT_EQ(g.sockets[o].link_count, 0xFFFF);
    // Removing down below the cap gives exact counts again.
    for (int i = 0; i < 10; i++) link_destroy(&g, (Link_Handle)g.links.size() - 1);
    // There were 65540 links, and ten removals leave 65530. Subtracting from the capped count
    // would give 65525, so the number has to come from the links that remain.
    EXPECT_EQ(g.sockets[o].link_count, 65530);
    link_destroy(&g, 0);
    EXPECT_EQ(g.sockets[o].link_count, 65529);
    EXPECT_EQ(check_invariants(g), "");
}

// Removing many links from a saturated socket at once (every link into one
// of two consumer nodes) leaves the exact count of the links that remain.
TEST(Nodes_Graph, SaturatedLinkCountIsExactAfterRemovingManyLinksAtOnce) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle src = add_node(&g, 0, 1);
    const Node_Handle sink_a = node_create(&g, TEST_TYPE);
    const Node_Handle sink_b = node_create(&g, TEST_TYPE);
    const Socket_Handle o = out(g, src, 0);
    const int into_a = 40000, into_b = 25539;  // 65539 links in all
    for (int i = 0; i < into_a + into_b; i++) {
        const Node_Handle sink = i < into_a ? sink_a : sink_b;
        const Socket_Handle s = node_add_input(&g, sink, Socket_Type::Float, "in", {});
        g.links.push_back(Node_Link{(Link_Handle)i, src, o, sink, s});
        g.sockets[s].link_count = 1;
    }
    // The true number, 65539, does not fit in 16 bits, so the count is placed at the cap by hand.
    g.sockets[o].link_count = 0xFFFF;
    node_disconnect_all_links(&g, sink_a);
    EXPECT_EQ(g.links.size(), (size_t)into_b);
    // One call removes 40000 links. Counting down from the cap would end at 65535 - 40000 = 25535,
    // four short of the 25539 links still there.
    EXPECT_EQ(g.sockets[o].link_count, into_b);
    EXPECT_EQ(check_invariants(g), "");
}

// Broken preconditions stop the program with their fixed messages.
TEST(Nodes_Graph, BrokenPreconditionsStopWithTheirMessages) {
    // In this style the child process runs the test again from its start up to the death check,
    // instead of carrying on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Node_Graph g = graph_create(nullptr);
    const Node_Handle a = add_node(&g, 1, 1), b = add_node(&g, 1, 1), c = add_node(&g, 1, 1);
    connect(&g, a, 0, b, 0);
    connect(&g, b, 0, c, 0);
    // The first index past the array, which is a different failure from INVALID_SOCKET and has its
    // own message.
    const Socket_Handle bad = (Socket_Handle)g.sockets.size();
    struct Case {
        const char* message;
        // The calls are stored and not run here, because each one ends its process. EXPECT_DEATH
        // runs them in a child, so the graph in the parent stays unchanged for the next case.
        std::function<void()> call;
    } cases[] = {
        {"Graph pointer is nil", [] { node_create(nullptr, TEST_TYPE); }},
        {"Node handle out of bounds", [&] { node_get(&g, INVALID_NODE); }},
        {"Node handle out of bounds", [&] { node_get(&g, (Node_Handle)g.nodes.size()); }},
        {"Socket handle out of bounds", [&] { socket_get(&g, bad); }},
        {"from_node is INVALID_NODE", [&] { link_create(&g, INVALID_NODE, out(g, a, 0), b, in(g, b, 0)); }},
        {"to_node is INVALID_NODE", [&] { link_create(&g, a, out(g, a, 0), INVALID_NODE, in(g, b, 0)); }},
        {"from_socket is INVALID_SOCKET", [&] { link_create(&g, a, INVALID_SOCKET, b, in(g, b, 0)); }},
        {"to_socket is INVALID_SOCKET", [&] { link_create(&g, a, out(g, a, 0), b, INVALID_SOCKET); }},
        {"Socket handle out of bounds", [&] { link_create(&g, a, bad, b, in(g, b, 0)); }},
        {"Source socket does not belong to from_node", [&] { link_create(&g, a, out(g, b, 0), c, in(g, c, 0)); }},
        {"Source socket must be an Output", [&] { link_create(&g, a, in(g, a, 0), c, in(g, c, 0)); }},
        {"Destination socket does not belong to to_node", [&] { link_create(&g, a, out(g, a, 0), c, in(g, b, 0)); }},
        {"Destination socket must be an Input", [&] { link_create(&g, a, out(g, a, 0), c, out(g, c, 0)); }},
        {"Cannot connect node to itself", [&] { link_create(&g, a, out(g, a, 0), a, in(g, a, 0)); }},
        {"Cycle detected: cannot connect node to upstream node",
         [&] { link_create(&g, c, out(g, c, 0), a, in(g, a, 0)); }},
    };
    // The message is a pattern searched for in the child's error output, so a case that dies for
    // some other reason still fails.
    for (const Case& k : cases) EXPECT_DEATH(k.call(), k.message) << k.message;
}

// A long random sequence of edits keeps every invariant, and the cycle test
// agrees with an independent reachability search.
TEST(Nodes_Graph, RandomEditSequenceKeepsEveryInvariant) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        // The argument is a divisor and must not be 0. The callers below make sure of that by
        // testing for empty lists first or by relying on the minimum of four nodes.
        auto pick = [&](size_t n) { return (size_t)(rng() % n); };
        Node_Graph g = graph_create(nullptr);
        int links_made = 0, refused = 0;
        for (int step = 0; step < 1500; step++) {
            // A percentage roll: below 15 creates a node, up to 21 destroys one, up to 69 links
            // two. The rest covers back links, link removal, disconnecting and variadic changes.
            const int op = (int)pick(100);
            if (g.nodes.size() < 4 || op < 15) {
                node_instantiate(&g, STANDARD_SCHEMAS[pick(STANDARD_SCHEMA_COUNT)]);
            } else if (op < 22) {
                // The extra 2 lets the pick land up to two slots past the end, so refused handles
                // are part of the sequence.
                node_destroy(&g, (Node_Handle)pick(g.nodes.size() + 2));
            } else if (op < 70) {
                const Node_Handle a = (Node_Handle)pick(g.nodes.size()), b = (Node_Handle)pick(g.nodes.size());
                const Node& na = g.nodes[a];
                const Node& nb = g.nodes[b];
                // Destroyed slots have no sockets and are skipped here too. The jump also passes
                // over the invariant check, which is harmless as nothing has changed.
                if (na.outputs.empty() || nb.inputs.empty()) continue;
                // A link from a to b closes a loop exactly when b already leads to a, so the
                // search starts at b.
                const bool expected = a != b && !nodes_test::reachable(g, b, a);
                ASSERT_EQ(link_can_connect(&g, a, b), expected) << "seed " << seed << " step " << step;
                // A refused pair must not go on to link_create, which would stop the program on a
                // cycle.
                if (!expected) {
                    refused++;
                    continue;
                }
                link_create(&g, a, na.outputs[pick(na.outputs.size())], b, nb.inputs[pick(nb.inputs.size())]);
                links_made++;
            } else if (op < 76) {
                // Linking back against an existing link always closes a cycle.
                if (g.links.empty()) continue;
                const Node_Link l = g.links[pick(g.links.size())];
                ASSERT_FALSE(link_can_connect(&g, l.to_node, l.from_node));
                refused++;
            } else if (op < 82) {
                if (!g.links.empty()) link_destroy(&g, (Link_Handle)pick(g.links.size()));
            } else if (op < 86) {
                node_disconnect_all_links(&g, (Node_Handle)pick(g.nodes.size()));
            } else if (op < 93) {
                // The pick can be a destroyed slot, and the graph must still pass the check below.
                // The same holds for the removal branch.
                node_variadic_add_element(&g, (Node_Handle)pick(g.nodes.size()));
            } else {
                node_variadic_remove_element(&g, (Node_Handle)pick(g.nodes.size()));
            }
            const std::string broken = check_invariants(g);
            // Stops at the first broken step. The generator is seeded with fixed numbers, so the
            // printed seed and step lead back to the same edit.
            ASSERT_EQ(broken, "") << "seed " << seed << " step " << step << " op " << op;
        }
        // Guards against a sequence that mostly skips its steps, which would pass while testing
        // little.
        EXPECT_GT(links_made, 200);
        EXPECT_GT(refused, 50);
        common::temp_free_all();
    }
}
