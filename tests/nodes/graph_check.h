/*
 * Rebuilds the bookkeeping of a node graph from its raw node, socket and link arrays and compares
 * it with what the graph stores. The full check goes in stages: nodes with their socket lists,
 * sockets, links, link counts, then cycles. The order matters, since the earlier stages prove the
 * handles that later ones use as indices. The graph is only read, and checking stops at the first
 * broken rule.
 */
#pragma once
// Independent checks of the node graph invariants, for tests.

#include <string>
#include <vector>

#include "common/format.h"
#include "nodes/graph.h"

namespace nodes_test {

using namespace nodes;

// A range check alone is not enough, because a destroyed node keeps its slot in the array.
inline bool live(const Node_Graph& g, Node_Handle n) {
    return n < g.nodes.size() && g.nodes[n].type_id != 0 && g.nodes[n].handle != INVALID_NODE;
}

// Whether `to` is reachable from `from` along links (a path of length >= 0).
inline bool reachable(const Node_Graph& g, Node_Handle from, Node_Handle to) {
    std::vector<char> seen(g.nodes.size(), 0);
    std::vector<Node_Handle> stack{from};
    while (!stack.empty()) {
        const Node_Handle n = stack.back();
        stack.pop_back();
        // Tested before the range check and the seen mark, so a node always reaches itself, even
        // with no links.
        if (n == to) return true;
        // The seen mark makes the walk end even if the graph has a cycle.
        if (n >= seen.size() || seen[n]) continue;
        seen[n] = 1;
        for (const Node_Link& l : g.links)
            if (l.from_node == n) stack.push_back(l.to_node);
    }
    return false;
}

// Every invariant of a graph kept by the graph operations; returns the first
// broken one as text (empty when all hold).
inline std::string check_invariants(const Node_Graph& g) {
    const size_t nn = g.nodes.size(), ns = g.sockets.size();
    // Counts how many node lists name each socket, to be compared with the socket's own owner
    // below.
    std::vector<int> owner_lists(ns, 0);
    for (size_t i = 0; i < nn; i++) {
        const Node& n = g.nodes[i];
        // A handle is the index of its slot; the only other value allowed is INVALID_NODE.
        if (n.handle != i && n.handle != INVALID_NODE) return common::format("node %d has handle %d", i, n.handle);
        const bool is_live = n.handle != INVALID_NODE && n.type_id != 0;
        if (!is_live && (!n.inputs.empty() || !n.outputs.empty()))
            return common::format("destroyed node %d keeps sockets", i);
        for (int dir = 0; dir < 2; dir++) {
            for (Socket_Handle s : dir ? n.outputs : n.inputs) {
                // Must come before the socket is used as an index.
                if (s >= ns) return common::format("node %d lists socket %d out of range", i, s);
                const Node_Socket& sock = g.sockets[s];
                if (sock.node != i) return common::format("socket %d listed by node %d belongs to %d", s, i, sock.node);
                if (sock.is_output != (dir == 1)) return common::format("socket %d in the wrong list of node %d", s, i);
                owner_lists[s]++;
            }
        }
    }
    for (size_t s = 0; s < ns; s++) {
        const Node_Socket& sock = g.sockets[s];
        if (sock.handle != s) return common::format("socket %d has handle %d", s, sock.handle);
        // An owned socket appears in exactly one list, once. A count of 0 means its node has lost
        // track of it.
        if (sock.node != INVALID_NODE && owner_lists[s] != 1)
            return common::format("socket %d of node %d is listed %d times", s, sock.node, owner_lists[s]);
        if (sock.node == INVALID_NODE && owner_lists[s] != 0) return common::format("retired socket %d is listed", s);
    }
    std::vector<int> counts(ns, 0), arriving(ns, 0);
    for (size_t i = 0; i < g.links.size(); i++) {
        const Node_Link& l = g.links[i];
        if (l.handle != i) return common::format("link %d has handle %d", i, l.handle);
        // Also keeps the indegree indexing in the cycle check within bounds.
        if (!live(g, l.from_node) || !live(g, l.to_node)) return common::format("link %d touches a dead node", i);
        if (l.from_node == l.to_node) return common::format("link %d is a self-link", i);
        if (l.from_socket >= ns || l.to_socket >= ns) return common::format("link %d socket out of range", i);
        const Node_Socket& a = g.sockets[l.from_socket];
        const Node_Socket& b = g.sockets[l.to_socket];
        if (a.node != l.from_node || !a.is_output) return common::format("link %d source is not an output of its node", i);
        if (b.node != l.to_node || b.is_output) return common::format("link %d destination is not an input of its node", i);
        counts[l.from_socket]++;
        counts[l.to_socket]++;
        // An output may feed several inputs, but an input accepts one link.
        if (++arriving[l.to_socket] > 1) return common::format("input %d has two links", l.to_socket);
    }
    for (size_t s = 0; s < ns; s++) {
        // An output feeding three inputs must store 3, and each of those inputs 1.
        if (g.sockets[s].link_count != counts[s])
            return common::format("socket %d link_count %d, links %d", s, g.sockets[s].link_count, counts[s]);
    }
    // No directed cycle (Kahn's algorithm over nodes).
    std::vector<int> indegree(nn, 0);
    for (const Node_Link& l : g.links) indegree[l.to_node]++;
    std::vector<Node_Handle> ready;
    // Destroyed slots have no links, so they start out ready too. That is why the final count is
    // compared with the whole array size.
    for (size_t i = 0; i < nn; i++)
        if (indegree[i] == 0) ready.push_back((Node_Handle)i);
    size_t done = 0;
    while (!ready.empty()) {
        const Node_Handle n = ready.back();
        ready.pop_back();
        done++;
        for (const Node_Link& l : g.links)
            if (l.from_node == n && --indegree[l.to_node] == 0) ready.push_back(l.to_node);
    }
    // Nodes on a cycle, or fed by one, never drop to zero incoming links. With links 0 to 1, 1 to
    // 2 and 2 to 1, only node 0 is processed, so done is 1 instead of 3.
    if (done != nn) return "the links form a cycle";
    return {};
}

}  // namespace nodes_test
