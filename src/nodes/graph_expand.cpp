// Group expansion: node-group instances are replaced by copies of their
// groups' bodies before a material is compiled.

#include "common/memory.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/graph_internal.h"

namespace nodes {

// Upper bound of nested expansions (of instances that earlier expansions
// copied in) in one call: a group that instantiates itself more than once
// would otherwise grow exponentially before the depth limit (two
// self-instances reach 2^16 copies). The graph's own instances are always
// expanded; real materials stay far below the bound.
static constexpr int64_t _MAX_NESTED_EXPANSIONS_PER_CALL = 4096;

static bool _is_live(const Node& n) { return n.type_id != 0 && n.handle != INVALID_NODE; }

// Whether a 16-byte value may be moved from a socket of type `from` into one
// of type `to`: a String value is a text reference, so it never goes into a
// socket of another type, nor does another type's value go into a String.
static bool _value_transferable(Socket_Type from, Socket_Type to) {
    return from == to || (from != Socket_Type::String && to != Socket_Type::String);
}

// Re-points every link of `g` that starts at `old_out` to the new source.
static void _repoint_consumers(Node_Graph* g, Socket_Handle old_out, Node_Handle new_node, Socket_Handle new_out) {
    for (Node_Link& l : g->links) {
        if (l.from_socket != old_out) continue;
        l.from_node = new_node;
        l.from_socket = new_out;
        detail::socket_link_removed(g, old_out);
        detail::socket_link_added(g, new_out);
    }
}

// First link of `g` that ends (or starts) at the socket, copied.
static Link_Result _link_at(const Node_Graph* g, Socket_Handle s) {
    for (const Node_Link& l : g->links) {
        if (l.to_socket == s || l.from_socket == s) return Link_Result{l, true};
    }
    return Link_Result{};
}

static void _expand_instance(Node_Graph* m, Node_Handle instance, const Node_Graph* g, common::Src_Loc loc) {
    const size_t g_nodes = g->nodes.size();
    const size_t g_sockets = g->sockets.size();
    common::Temp_Scope scratch;  // the two maps

    // 1. Interface nodes: the last live group input and group output.
    Node_Handle group_in = INVALID_NODE, group_out = INVALID_NODE;
    for (const Node& n : g->nodes) {
        if (!_is_live(n)) continue;
        if (n.type_id == GROUP_INPUT_TYPE_ID) group_in = n.handle;
        if (n.type_id == GROUP_OUTPUT_TYPE_ID) group_out = n.handle;
    }

    // 2. Copy the body; identifiers and String values move into the
    // material's own pool so that the group may be destroyed afterwards.
    std::pmr::vector<Node_Handle> node_map(g_nodes, INVALID_NODE, scratch.allocator());
    std::pmr::vector<Socket_Handle> socket_map(g_sockets, INVALID_SOCKET, scratch.allocator());
    auto copy_socket = [&](Node_Handle copy, Socket_Handle s, bool is_output) {
        NODES_CHECK(s < g_sockets, "Socket handle out of bounds");
        const Node_Socket& src = g->sockets[s];
        Socket_Value value = src.value;
        if (src.type == Socket_Type::String) {
            const std::string_view text = socket_value_get_string(value);
            if (!text.empty()) value = socket_value_string(graph_alloc_string(m, text, loc));
        }
        const std::string_view id = graph_alloc_string(m, src.identifier, loc);
        socket_map[s] = is_output ? node_add_output(m, copy, src.type, id, value, loc)
                                  : node_add_input(m, copy, src.type, id, value, loc);
    };
    for (const Node& n : g->nodes) {
        if (!_is_live(n) || n.handle == group_in || n.handle == group_out) continue;
        const Node_Handle copy = node_create(m, n.type_id, loc);
        m->nodes[copy].subgraph_index = n.subgraph_index;
        node_map[n.handle] = copy;
        for (Socket_Handle s : n.inputs) copy_socket(copy, s, false);
        for (Socket_Handle s : n.outputs) copy_socket(copy, s, true);
    }

    // 3. Group inputs: what fed the instance's j-th input now feeds every copy
    // that read the group's j-th input; an unfed input passes its value.
    if (group_in != INVALID_NODE) {
        NODES_CHECK(group_in < g_nodes, "Node handle out of bounds");
        const Node& gi = g->nodes[group_in];
        for (size_t j = 0; j < gi.outputs.size() && j < m->nodes[instance].inputs.size(); j++) {
            const Socket_Handle outer_in = m->nodes[instance].inputs[j];
            NODES_CHECK(outer_in < m->sockets.size(), "Socket handle out of bounds");
            const Socket_Handle inner_out = gi.outputs[j];
            const Link_Result feed = _link_at(m, outer_in);
            for (const Node_Link& l : g->links) {
                if (l.from_socket != inner_out) continue;
                NODES_CHECK(l.to_socket < g_sockets, "Socket handle out of bounds");
                NODES_CHECK(l.to_node < g_nodes, "Node handle out of bounds");
                const Socket_Handle dst = socket_map[l.to_socket];
                if (dst == INVALID_SOCKET) continue;
                if (feed.ok) {
                    link_create(m, feed.link.from_node, feed.link.from_socket, node_map[l.to_node], dst, loc);
                } else {
                    const Node_Socket& from = m->sockets[outer_in];
                    Node_Socket& to = m->sockets[dst];
                    if (_value_transferable(from.type, to.type)) to.value = from.value;
                }
            }
        }
    }

    // 4. Group outputs: consumers of the instance's j-th output are re-pointed
    // in place to the copy that produced the group's j-th output.
    if (group_out != INVALID_NODE) {
        NODES_CHECK(group_out < g_nodes, "Node handle out of bounds");
        const Node& go = g->nodes[group_out];
        for (size_t j = 0; j < go.inputs.size() && j < m->nodes[instance].outputs.size(); j++) {
            const Socket_Handle outer_out = m->nodes[instance].outputs[j];
            NODES_CHECK(outer_out < m->sockets.size(), "Socket handle out of bounds");
            const Socket_Handle inner_in = go.inputs[j];
            const Node_Link* inner = nullptr;
            for (const Node_Link& l : g->links) {
                if (l.to_socket == inner_in) {
                    inner = &l;
                    break;
                }
            }
            if (inner == nullptr) continue;
            NODES_CHECK(inner->from_node < g_nodes, "Node handle out of bounds");
            NODES_CHECK(inner->from_socket < g_sockets, "Socket handle out of bounds");
            const Node_Handle src_node = node_map[inner->from_node];
            const Socket_Handle src_socket = socket_map[inner->from_socket];
            if (src_node != INVALID_NODE && src_socket != INVALID_SOCKET) {
                _repoint_consumers(m, outer_out, src_node, src_socket);
                continue;
            }
            if (group_in == INVALID_NODE || inner->from_node != group_in) continue;
            // The group passes one of its inputs straight through: its
            // consumers read what fed that input of the instance (or, when
            // nothing did, receive the input's value) instead of losing it.
            const Node& gi = g->nodes[group_in];
            size_t k = 0;
            while (k < gi.outputs.size() && gi.outputs[k] != inner->from_socket) k++;
            if (k >= gi.outputs.size() || k >= m->nodes[instance].inputs.size()) continue;
            const Socket_Handle outer_in = m->nodes[instance].inputs[k];
            NODES_CHECK(outer_in < m->sockets.size(), "Socket handle out of bounds");
            const Link_Result feed = _link_at(m, outer_in);
            if (feed.ok) {
                _repoint_consumers(m, outer_out, feed.link.from_node, feed.link.from_socket);
            } else {
                for (const Node_Link& l : m->links) {
                    if (l.from_socket != outer_out) continue;
                    const Node_Socket& from = m->sockets[outer_in];
                    Node_Socket& to = m->sockets[l.to_socket];
                    if (_value_transferable(from.type, to.type)) to.value = from.value;
                }
            }
        }
    }

    // 5. Links inside the group, between the copies.
    for (const Node_Link& l : g->links) {
        if (l.from_node == group_in || l.to_node == group_out) continue;
        NODES_CHECK(l.from_node < g_nodes && l.to_node < g_nodes, "Node handle out of bounds");
        NODES_CHECK(l.from_socket < g_sockets && l.to_socket < g_sockets, "Socket handle out of bounds");
        const Node_Handle from = node_map[l.from_node];
        const Node_Handle to = node_map[l.to_node];
        if (from == INVALID_NODE || to == INVALID_NODE) continue;
        link_create(m, from, socket_map[l.from_socket], to, socket_map[l.to_socket], loc);
    }

    // 6. The instance becomes an unconnected constant.
    m->nodes[instance].type_id = CONSTANT_FLOAT_TYPE_ID;
    node_disconnect_all_links(m, instance, loc);
}

void node_group_expand(Node_Graph* graph, std::span<const Subgraph> subgraphs, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    if (subgraphs.empty()) return;

    common::Temp_Scope scratch;
    // Nesting depth of every node: 0 for the graph's own nodes, d + 1 for the
    // copies made by expanding an instance of depth d.
    std::pmr::vector<uint8_t> depth(graph->nodes.size(), 0, scratch.allocator());
    int64_t nested_expansions = 0;
    bool warned = false;

    for (int pass = 0; pass < 16; pass++) {
        bool expanded = false;
        for (size_t i = 0; i < graph->nodes.size(); i++) {
            const Node& n = graph->nodes[i];
            if (!_is_live(n) || n.type_id != GROUP_INSTANCE_TYPE_ID) continue;
            if (n.subgraph_index >= subgraphs.size()) continue;
            const Subgraph& group = subgraphs[n.subgraph_index];
            const int d = i < depth.size() ? depth[i] : 0;
            if (d >= GROUP_EXPANSION_MAX_DEPTH || (d > 0 && nested_expansions >= _MAX_NESTED_EXPANSIONS_PER_CALL) ||
                &group.graph == graph) {
                if (!warned) {
                    logging::warn(logging::Category::Nodes,
                                  "Node group %q (subgraph %d) nests itself or too deeply; "
                                  "its instance at node %d is left unexpanded",
                                  group.name, n.subgraph_index, i);
                    warned = true;
                }
                continue;
            }
            const size_t first_copy = graph->nodes.size();
            _expand_instance(graph, (Node_Handle)i, &group.graph, loc);
            depth.resize(graph->nodes.size(), 0);
            for (size_t k = first_copy; k < graph->nodes.size(); k++) depth[k] = (uint8_t)(d + 1);
            if (d > 0) nested_expansions++;
            expanded = true;
        }
        if (!expanded) break;
    }
}

}  // namespace nodes
