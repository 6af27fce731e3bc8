// Node graph model: lifetime, nodes, sockets, links and reroute resolution.

#include "nodes/graph.h"

#include <memory>

#include "common/memory.h"
#include "nodes/graph_internal.h"

namespace nodes {

using detail::graph_allocator;

// ---------------------------------------------------------------------------
// Lifetime

template <class T>
static void _vector_reset(std::pmr::vector<T>& v, std::pmr::memory_resource* allocator) {
    // Assignment would keep the old allocator; rebuild the vector instead.
    std::destroy_at(&v);
    // The allocator-taking constructor of a pmr vector allocates nothing and cannot throw, so `v`
    // is never left destroyed. The vector comes back empty with no capacity; the old elements and
    // storage went to the old allocator in the step above.
    std::construct_at(&v, allocator);
}

// Shared by the destructor, graph_destroy and move assignment. Every vector ends up empty on the
// default resource, so the record no longer refers to the graph's own allocator. A second run
// finds empty vectors and a pool without an arena and frees nothing, which is why graph_destroy
// followed by the destructor is fine. Views into the string pool, socket identifiers included, die
// here.
static void _graph_release(Node_Graph* g) {
    for (Node& n : g->nodes) {
        _vector_reset(n.inputs, std::pmr::get_default_resource());
        _vector_reset(n.outputs, std::pmr::get_default_resource());
    }
    if (g->string_pool.arena != nullptr) common::string_pool_destroy(&g->string_pool);
    g->string_pool = common::String_Pool{};
    _vector_reset(g->nodes, std::pmr::get_default_resource());
    _vector_reset(g->sockets, std::pmr::get_default_resource());
    _vector_reset(g->links, std::pmr::get_default_resource());
    g->allocator = nullptr;
}

// Moving a pmr vector takes over both its storage and its allocator, so no element is copied. The
// string pool is a plain record copied field by field; the source's copy must then be blanked, or
// both destructors would destroy the same arena.
Node_Graph::Node_Graph(Node_Graph&& other) noexcept
    : nodes(std::move(other.nodes)),
      sockets(std::move(other.sockets)),
      links(std::move(other.links)),
      string_pool(other.string_pool),
      allocator(other.allocator) {
    other.string_pool = common::String_Pool{};
    other.allocator = nullptr;
}

Node_Graph& Node_Graph::operator=(Node_Graph&& other) noexcept {
    // Without this test a self-assignment would release the contents before moving them.
    if (this == &other) return *this;
    _graph_release(this);
    // Each vector is destroyed and move-constructed because assigning a pmr vector keeps the
    // target's allocator, and with two different allocators it would move the elements one by one
    // into new storage. Construction adopts the source's storage and allocator together, in step
    // with the `allocator` field copied below.
    std::destroy_at(&nodes);
    std::construct_at(&nodes, std::move(other.nodes));
    std::destroy_at(&sockets);
    std::construct_at(&sockets, std::move(other.sockets));
    std::destroy_at(&links);
    std::construct_at(&links, std::move(other.links));
    string_pool = other.string_pool;
    allocator = other.allocator;
    other.string_pool = common::String_Pool{};
    other.allocator = nullptr;
    return *this;
}

Node_Graph::~Node_Graph() { _graph_release(this); }

Node_Graph graph_create(std::pmr::memory_resource* allocator) {
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Node_Graph g;
    // The vectors of a default-built graph sit on the default resource, and a pmr vector cannot
    // change its allocator later, so they are rebuilt before anything is added.
    _vector_reset(g.nodes, allocator);
    _vector_reset(g.sockets, allocator);
    _vector_reset(g.links, allocator);
    g.string_pool.backing = allocator;
    g.string_pool.block_size = 65536;
    g.allocator = allocator;
    return g;
}

void graph_destroy(Node_Graph* graph, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    _graph_release(graph);
}

std::string_view graph_alloc_string(Node_Graph* graph, std::string_view text, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    if (text.empty()) return text;
    if (graph->string_pool.backing == nullptr) {
        // A zeroed graph that was never created: give its pool the defaults.
        graph->string_pool.backing = graph_allocator(graph);
        graph->string_pool.block_size = 65536;
    }
    return common::string_pool_intern(&graph->string_pool, text);
}

// ---------------------------------------------------------------------------
// Type ids

Node_Type_Id node_type_id_from_string(std::string_view text) {
    // "lumarek:attribute" gives ("lumarek", "attribute"), "reroute" gives ("core", "reroute"), and
    // "a:b:c" gives ("a", "b:c") because just the first colon splits. A leading colon gives an
    // empty namespace, not "core".
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return node_type_id("core", text);
    return node_type_id(text.substr(0, colon), text.substr(colon + 1));
}

// ---------------------------------------------------------------------------
// Nodes and sockets

Node_Handle node_create(Node_Graph* graph, Node_Type_Id type_id, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    std::pmr::memory_resource* a = graph_allocator(graph);
    // The handle is the node's index in `nodes`. node_destroy blanks a record in place and erases
    // nothing, so the handles of other nodes stay valid and a destroyed node's handle is not
    // handed out again by this function.
    const Node_Handle h = (Node_Handle)graph->nodes.size();
    // The socket lists get the graph's allocator here; moving the node into the vector, or growing
    // that vector later, keeps it.
    Node n{h, type_id, std::pmr::vector<Socket_Handle>(a), std::pmr::vector<Socket_Handle>(a), 0};
    graph->nodes.push_back(std::move(n));
    return h;
}

Node& node_get(Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    return graph->nodes[node];
}

const Node& node_get(const Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    return graph->nodes[node];
}

// node_destroy clears both fields, and either one alone marks the slot as dead. A node created
// with type id 0 therefore counts as dead from the start.
static bool _node_is_live(const Node& n) { return n.type_id != 0 && n.handle != INVALID_NODE; }

bool node_destroy(Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    if (node == INVALID_NODE || node >= graph->nodes.size()) return false;
    if (!_node_is_live(graph->nodes[node])) return false;

    // The links go first, while the node and its sockets are still intact. Retiring the sockets
    // first would leave links that point at sockets without an owner.
    node_disconnect_all_links(graph, node, loc);

    Node& n = graph->nodes[node];
    const size_t socket_count = graph->sockets.size();
    auto retire = [&](Socket_Handle s) {
        NODES_CHECK(s < socket_count, "Socket handle out of bounds");
        Node_Socket& sock = graph->sockets[s];
        // The slot and its handle stay, so later sockets keep their indices. With no owner the
        // socket fails the ownership checks in link_create, which also refuses INVALID_NODE as a
        // node argument.
        sock.node = INVALID_NODE;
        sock.link_count = 0;
        sock.identifier = {};
    };
    for (Socket_Handle s : n.inputs) retire(s);
    for (Socket_Handle s : n.outputs) retire(s);

    std::pmr::memory_resource* a = graph_allocator(graph);
    // Empty lists make later identifier lookups on this handle return INVALID_SOCKET.
    _vector_reset(n.inputs, a);
    _vector_reset(n.outputs, a);
    n.handle = INVALID_NODE;
    n.type_id = 0;
    return true;
}

// Socket handles index the graph-wide `sockets` list, not the node's own list: on an empty graph,
// two inputs and then one output get handles 0, 1 and 2, stored as inputs {0, 1} and outputs {2}.
// Duplicate identifiers are accepted; lookups then return the one added first.
static Socket_Handle _node_add_socket(Node_Graph* graph, Node_Handle node, Socket_Type type,
                                      std::string_view identifier, Socket_Value value, bool is_output,
                                      common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    const Socket_Handle h = (Socket_Handle)graph->sockets.size();
    Node_Socket s;
    s.handle = h;
    s.node = node;
    s.type = type;
    s.is_output = is_output;
    s.identifier = identifier;
    s.value = value;
    s.link_count = 0;
    graph->sockets.push_back(s);
    Node& n = graph->nodes[node];
    (is_output ? n.outputs : n.inputs).push_back(h);
    return h;
}

Socket_Handle node_add_input(Node_Graph* graph, Node_Handle node, Socket_Type type, std::string_view identifier,
                             Socket_Value value, common::Src_Loc loc) {
    return _node_add_socket(graph, node, type, identifier, value, false, loc);
}

Socket_Handle node_add_output(Node_Graph* graph, Node_Handle node, Socket_Type type, std::string_view identifier,
                              Socket_Value value, common::Src_Loc loc) {
    return _node_add_socket(graph, node, type, identifier, value, true, loc);
}

Node_Socket& socket_get(Node_Graph* graph, Socket_Handle socket, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(socket < graph->sockets.size(), "Socket handle out of bounds");
    return graph->sockets[socket];
}

const Node_Socket& socket_get(const Node_Graph* graph, Socket_Handle socket, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(socket < graph->sockets.size(), "Socket handle out of bounds");
    return graph->sockets[socket];
}

// Decodes one UTF-8 sequence at `i` (advancing it); malformed bytes decode as
// themselves, one at a time, so that every input compares deterministically.
static uint32_t _utf8_next(std::string_view s, size_t& i) {
    const uint8_t b0 = (uint8_t)s[i];
    // Gives the six payload bits of the byte `k` places on, or -1 when the text ends there or the
    // byte is not of the form 10xxxxxx.
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const uint8_t b = (uint8_t)s[i + k];
        return (b & 0xC0) == 0x80 ? (int)(b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        // A missing continuation byte turns into all ones here, which is harmless since `r` is
        // used only after the sign of c1 is tested. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
        // The lower bound 0x80 refuses overlong forms, which would let one character have two
        // spellings.
        const uint32_t r = ((uint32_t)(b0 & 0x1F) << 6) | (uint32_t)c1;
        if (c1 >= 0 && r >= 0x80) {
            i += 2;
            return r;
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = cont(2);
        const uint32_t r = ((uint32_t)(b0 & 0x0F) << 12) | ((uint32_t)c1 << 6) | (uint32_t)c2;
        // Refuses overlong forms below 0x800 and the surrogates D800 to DFFF, which are not
        // characters in UTF-8. E2 82 AC passes as 0x20AC.
        if (c1 >= 0 && c2 >= 0 && r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
            i += 3;
            return r;
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        const uint32_t r =
            ((uint32_t)(b0 & 0x07) << 18) | ((uint32_t)c1 << 12) | ((uint32_t)c2 << 6) | (uint32_t)c3;
        if (c1 >= 0 && c2 >= 0 && c3 >= 0 && r >= 0x10000 && r <= 0x10FFFF) {
            i += 4;
            return r;
        }
    }
    // Malformed: the byte stands for itself, outside the range of code points.
    i += 1;
    // Byte FF becomes 0x1100FF, above the last code point 0x10FFFF, so it cannot equal a decoded
    // character. A cut-off E2 82 comes out as two such values, one per call.
    return 0x110000u + b0;
}

// Walks both texts one code point at a time. Their byte lengths may differ and still match, since
// a character and its folded form can take different numbers of bytes, so the sizes cannot be
// compared up front.
static bool _equal_fold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const uint32_t ra = _utf8_next(a, i);
        const uint32_t rb = _utf8_next(b, j);
        if (ra == rb) continue;
        // Equal values were accepted above, so a malformed byte matches just the same malformed
        // byte, and values beyond the code points never reach the folding function.
        if (ra > 0x10FFFF || rb > 0x10FFFF) return false;
        if (detail::unicode_simple_fold(ra) != detail::unicode_simple_fold(rb)) return false;
    }
    // Both texts must be used up; otherwise one is merely a prefix of the other.
    return i == a.size() && j == b.size();
}

// One scan serves both lookups, with the comparison picked at compile time. It follows the order
// in which the sockets were added, so the first match wins when identifiers repeat or differ only
// in case.
template <bool Fold>
static Socket_Handle _socket_find(const Node_Graph* graph, Node_Handle node, bool is_output,
                                  std::string_view identifier, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    const Node& n = graph->nodes[node];
    const auto& list = is_output ? n.outputs : n.inputs;
    for (Socket_Handle s : list) {
        NODES_CHECK(s < graph->sockets.size(), "Socket handle out of bounds");
        const std::string_view id = graph->sockets[s].identifier;
        if constexpr (Fold) {
            if (_equal_fold(id, identifier)) return s;
        } else {
            if (id == identifier) return s;
        }
    }
    return INVALID_SOCKET;
}

Socket_Handle socket_find_by_identifier(const Node_Graph* graph, Node_Handle node, bool is_output,
                                        std::string_view identifier, common::Src_Loc loc) {
    return _socket_find<false>(graph, node, is_output, identifier, loc);
}

Socket_Handle socket_find_by_identifier_case_insensitive(const Node_Graph* graph, Node_Handle node, bool is_output,
                                                         std::string_view identifier, common::Src_Loc loc) {
    return _socket_find<true>(graph, node, is_output, identifier, loc);
}

// ---------------------------------------------------------------------------
// Link counts

namespace detail {

// The slow but exact count, scanning all links. It stops at 0xFFFF so that the narrowing cast
// cannot wrap: 65536 links would otherwise be reported as 0.
uint16_t socket_count_links(const Node_Graph* g, Socket_Handle s) {
    uint32_t count = 0;
    for (const Node_Link& l : g->links) {
        if (l.from_socket == s || l.to_socket == s) count++;
        if (count == 0xFFFF) break;
    }
    return (uint16_t)count;
}

// The count sticks at 0xFFFF, which therefore means "65535 or more".
void socket_link_added(Node_Graph* g, Socket_Handle s) {
    uint16_t& c = g->sockets[s].link_count;
    if (c < 0xFFFF) c++;
}

// Call it once the link list already shows the change. From a stuck 0xFFFF the true number is
// unknown, so the links are recounted: with 65536 links, removing one leaves 0xFFFF, and removing
// another gives 65534. A recount made too early would still include the departing link.
void socket_link_removed(Node_Graph* g, Socket_Handle s) {
    uint16_t& c = g->sockets[s].link_count;
    if (c == 0xFFFF)
        c = socket_count_links(g, s);
    else if (c > 0)
        c--;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Links

bool link_can_connect(const Node_Graph* graph, Node_Handle from, Node_Handle to, common::Src_Loc loc) {
    if (graph == nullptr) return false;
    if (from == to) return false;
    const size_t node_count = graph->nodes.size();

    // Breadth-first search downstream of `to`: reaching `from` means the new
    // link would close a cycle. The links are first grouped by source node
    // (one pass), so the search costs O(nodes + links) however deep it goes.
    // The scratch memory goes back to the temporary arena on return, so many
    // calls in one frame do not pile up.
    NODES_CHECK(to < node_count, "Node handle out of bounds");
    // Fast path: nothing leaves `to`, so only `to` itself is reachable.
    bool feeds_anything = false;
    // Relies on link_count being zero exactly when no link touches the socket. An out-of-range
    // socket handle proves nothing, so it forces the full search.
    for (Socket_Handle s : graph->nodes[to].outputs)
        if (s >= graph->sockets.size() || graph->sockets[s].link_count != 0) feeds_anything = true;
    if (!feeds_anything) return true;

    // Declared ahead of the scratch vectors so that they are destroyed before the scope gives
    // their memory back.
    common::Temp_Scope scratch;
    std::pmr::memory_resource* temp = scratch.allocator();
    // Counts go one slot to the right so that the running sum turns them into start offsets. For
    // links 0→1, 0→2 and 1→2 among three nodes, the counts {0, 2, 1, 0} become {0, 2, 3, 3}: node
    // 0 owns entries 0 and 1 of `next_nodes`, node 1 owns entry 2, node 2 none.
    std::pmr::vector<uint32_t> first(node_count + 1, 0, temp);
    for (const Node_Link& l : graph->links)
        if (l.from_node < node_count) first[l.from_node + 1]++;
    for (size_t i = 0; i < node_count; i++) first[i + 1] += first[i];
    std::pmr::vector<Node_Handle> next_nodes(first[node_count], temp);
    {
        // A separate copy of the start offsets serves as write positions, since the search still
        // needs `first` unchanged.
        std::pmr::vector<uint32_t> fill(first.begin(), first.end() - 1, temp);
        for (const Node_Link& l : graph->links)
            if (l.from_node < node_count) next_nodes[fill[l.from_node]++] = l.to_node;
    }

    std::pmr::vector<Node_Handle> queue(temp);
    queue.reserve(8);
    std::pmr::vector<uint8_t> visited(node_count, 0, temp);
    queue.push_back(to);
    visited[to] = 1;
    for (size_t head = 0; head < queue.size(); head++) {
        // Copied by value because the push_back below may reallocate the queue.
        const Node_Handle cur = queue[head];
        if (cur == from) return false;
        for (uint32_t k = first[cur]; k < first[cur + 1]; k++) {
            const Node_Handle next = next_nodes[k];
            NODES_CHECK(next < node_count, "Node handle out of bounds");
            if (!visited[next]) {
                // Marked on entry to the queue, not on leaving it, so a node reached along two
                // paths is queued once.
                visited[next] = 1;
                queue.push_back(next);
            }
        }
    }
    return true;
}

Link_Handle link_create(Node_Graph* graph, Node_Handle from_node, Socket_Handle from_socket, Node_Handle to_node,
                        Socket_Handle to_socket, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(from_node != INVALID_NODE, "from_node is INVALID_NODE");
    NODES_CHECK(to_node != INVALID_NODE, "to_node is INVALID_NODE");
    NODES_CHECK(from_socket != INVALID_SOCKET, "from_socket is INVALID_SOCKET");
    NODES_CHECK(to_socket != INVALID_SOCKET, "to_socket is INVALID_SOCKET");
    NODES_CHECK(from_socket < graph->sockets.size(), "Socket handle out of bounds");
    const Node_Socket& src = graph->sockets[from_socket];
    NODES_CHECK(src.node == from_node, "Source socket does not belong to from_node");
    NODES_CHECK(src.is_output, "Source socket must be an Output");
    NODES_CHECK(to_socket < graph->sockets.size(), "Socket handle out of bounds");
    const Node_Socket& dst = graph->sockets[to_socket];
    NODES_CHECK(dst.node == to_node, "Destination socket does not belong to to_node");
    NODES_CHECK(!dst.is_output, "Destination socket must be an Input");
    NODES_CHECK(from_node != to_node, "Cannot connect node to itself");
    // The test runs while a link about to be replaced is still in place. That link ends at
    // to_node, so the search could only cross it if a cycle already existed, and the answer is the
    // same as after re-pointing.
    NODES_CHECK(link_can_connect(graph, from_node, to_node, loc), "Cycle detected: cannot connect node to upstream node");

    for (Node_Link& l : graph->links) {
        if (l.to_socket != to_socket) continue;
        // The input is fed already: re-point that link to the new source.
        const Socket_Handle old_from = l.from_socket;
        // The link changes before the counts do, because socket_link_removed may recount from the
        // list. The input's own count stays as it was, one link having taken the place of another,
        // and the handle returned is the old one.
        l.from_node = from_node;
        l.from_socket = from_socket;
        detail::socket_link_removed(graph, old_from);
        detail::socket_link_added(graph, from_socket);
        return l.handle;
    }

    const Link_Handle h = (Link_Handle)graph->links.size();
    graph->links.push_back(Node_Link{h, from_node, from_socket, to_node, to_socket});
    detail::socket_link_added(graph, from_socket);
    detail::socket_link_added(graph, to_socket);
    return h;
}

void link_destroy(Node_Graph* graph, Link_Handle link, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    bool done = false;
    detail::remove_links_if(
        graph,
        [&](const Node_Link& l) {
            // `done` limits the removal to one link, whatever handles the remaining links carry
            // while they are being renumbered.
            if (done || l.handle != link) return false;
            done = true;
            return true;
        },
        loc);
}

void node_disconnect_all_links(Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    detail::remove_links_if(
        graph, [&](const Node_Link& l) { return l.from_node == node || l.to_node == node; }, loc);
}

Link_Result socket_get_connected_link(const Node_Graph* graph, Socket_Handle socket, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    // For an input this is its single feeding link; for an output with several links it is just
    // the first. The handle is not range-checked: an unknown socket simply finds nothing.
    for (const Node_Link& l : graph->links) {
        if (l.to_socket == socket || l.from_socket == socket) return Link_Result{l, true};
    }
    return Link_Result{};
}

// With A→R1→R2→B, R1 and R2 being reroutes, and the link R2→B given, `source` goes from R2 to R1
// to A, and the result is A→B leaving from the output of A that feeds R1. An empty result comes
// back when the chain meets a dead node, a reroute without an input, or an input that nothing
// feeds.
Link_Result graph_resolve_reroute_link(const Node_Graph* graph, Node_Link link, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    if (link.from_node == INVALID_NODE || link.to_node == INVALID_NODE) return Link_Result{};
    const size_t node_count = graph->nodes.size();
    Node_Handle source = link.from_node;
    Node_Link current = link;
    size_t hops = 0;
    for (;;) {
        if (source >= node_count || !_node_is_live(graph->nodes[source])) return Link_Result{};
        const Node& n = graph->nodes[source];
        if (n.type_id != REROUTE_TYPE_ID) {
            Node_Link resolved = link;
            // `current` is the last link followed, so its from_socket belongs to the node that
            // `source` now names. If the first source is not a reroute, the link comes back
            // unchanged.
            resolved.from_node = source;
            resolved.from_socket = current.from_socket;
            return Link_Result{resolved, true};
        }
        // A chain without a loop cannot pass through more reroutes than there are nodes, so
        // reaching this many hops means the links run in a circle; without the limit the loop
        // would not end.
        if (hops == node_count + 1) return Link_Result{};
        if (n.inputs.empty() || n.inputs[0] == INVALID_SOCKET) return Link_Result{};
        hops++;
        const Socket_Handle in = n.inputs[0];
        const Node_Link* feeding = nullptr;
        for (const Node_Link& l : graph->links) {
            if (l.to_socket == in) {
                feeding = &l;
                break;
            }
        }
        if (feeding == nullptr || feeding->from_node == INVALID_NODE) return Link_Result{};
        current = *feeding;
        source = current.from_node;
    }
}

// Reads just the value stored on the socket itself; a link feeding that input is not followed. The
// node's type is not checked either: without such an input, or with an empty name, the fallback
// applies.
std::string_view node_attribute_get_name(const Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    const Socket_Handle s = socket_find_by_identifier(graph, node, false, "attribute_name", loc);
    if (s != INVALID_SOCKET) {
        const Node_Socket& sock = socket_get(graph, s, loc);
        // Only a String socket holds a text reference; any other type's bytes
        // (for example read from a file) are not followed.
        if (sock.type == Socket_Type::String) {
            const std::string_view name = socket_value_get_string(sock.value);
            if (!name.empty()) return name;
        }
    }
    return "Col";
}

}  // namespace nodes
