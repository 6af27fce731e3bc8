#pragma once
// Node graph operations: creation and destruction, nodes and sockets, links
// with their invariants, reroute resolution, group expansion and the dump.
//
// Invariants kept by every operation here:
//   - nodes[i].handle is i or INVALID_NODE; sockets[i].handle is i;
//     links[i].handle is i.
//   - a node's `inputs` are its input sockets, `outputs` its output sockets;
//   - a link runs from an output of `from_node` to an input of `to_node`,
//     never from a node to itself, and the links form no directed cycle;
//   - an input has at most one arriving link (linking into it again re-points
//     the existing link); an output may feed any number of links;
//   - no link touches a destroyed node.
// Socket types are not compared: the material compiler adapts them.
//
// Broken preconditions stop the program with a fixed message naming the
// caller's source location. Data read from files must be checked by the
// caller (for example with `link_can_connect` before `link_create`).
// Strings handed to the graph (identifiers, String values) must outlive it:
// pass text interned with `graph_alloc_string` or static text.

#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "common/src_loc.h"
#include "logging/types.h"
#include "nodes/types.h"

namespace nodes {

// Well-known node types that the graph procedures treat specially.
inline constexpr Node_Type_Id REROUTE_TYPE_ID = node_type_id("core", "reroute");                // 0xd735545ddd5e607e
inline constexpr Node_Type_Id GROUP_INSTANCE_TYPE_ID = node_type_id("core", "group_instance");  // 0x710d3ff6dd5e607e
inline constexpr Node_Type_Id GROUP_INPUT_TYPE_ID = node_type_id("core", "group_input");        // 0xd6e192afdd5e607e
inline constexpr Node_Type_Id GROUP_OUTPUT_TYPE_ID = node_type_id("core", "group_output");      // 0xc164c8e0dd5e607e
inline constexpr Node_Type_Id CONSTANT_FLOAT_TYPE_ID = node_type_id("core", "constant_float");  // 0xd0579044dd5e607e
inline constexpr Node_Type_Id ATTRIBUTE_TYPE_ID = node_type_id("lumarek", "attribute");

// Id of a qualified text: "namespace:name" split at the first colon; a text
// without a colon is a name in namespace "core".
Node_Type_Id node_type_id_from_string(std::string_view text);

// ---------------------------------------------------------------------------
// Graph lifetime.

// An empty graph on `allocator` (the default resource when null); its string
// pool uses 64 KiB blocks and allocates nothing until the first string.
Node_Graph graph_create(std::pmr::memory_resource* allocator);
// Frees everything and leaves a zeroed record; destroying it again does nothing.
void graph_destroy(Node_Graph* graph, common::Src_Loc loc = common::Src_Loc::current());
// Interns `text` in the graph's pool (the empty text is returned as is).
std::string_view graph_alloc_string(Node_Graph* graph, std::string_view text,
                                    common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// Nodes and sockets.

// Appends a node of the type with no sockets; returns its handle (the node
// count before the call). No schema is consulted.
Node_Handle node_create(Node_Graph* graph, Node_Type_Id type_id, common::Src_Loc loc = common::Src_Loc::current());
// The node record (destroyed nodes included). References stay valid only
// until the next operation that adds nodes.
Node& node_get(Node_Graph* graph, Node_Handle node, common::Src_Loc loc = common::Src_Loc::current());
const Node& node_get(const Node_Graph* graph, Node_Handle node, common::Src_Loc loc = common::Src_Loc::current());
// Destroys a live node: its links are removed, its sockets retired (owner
// INVALID_NODE, no identifier, no links). False, with no change, for
// INVALID_NODE, an out-of-range handle or a node already destroyed.
bool node_destroy(Node_Graph* graph, Node_Handle node, common::Src_Loc loc = common::Src_Loc::current());
// Appends a socket to the node; the identifier is referenced, not copied.
Socket_Handle node_add_input(Node_Graph* graph, Node_Handle node, Socket_Type type, std::string_view identifier,
                             Socket_Value value, common::Src_Loc loc = common::Src_Loc::current());
Socket_Handle node_add_output(Node_Graph* graph, Node_Handle node, Socket_Type type, std::string_view identifier,
                              Socket_Value value, common::Src_Loc loc = common::Src_Loc::current());
// The socket record (retired sockets included).
Node_Socket& socket_get(Node_Graph* graph, Socket_Handle socket, common::Src_Loc loc = common::Src_Loc::current());
const Node_Socket& socket_get(const Node_Graph* graph, Socket_Handle socket,
                              common::Src_Loc loc = common::Src_Loc::current());
// First socket of the node's outputs (is_output) or inputs whose identifier
// equals `identifier` byte for byte; INVALID_SOCKET when none.
Socket_Handle socket_find_by_identifier(const Node_Graph* graph, Node_Handle node, bool is_output,
                                        std::string_view identifier, common::Src_Loc loc = common::Src_Loc::current());
// The same with identifiers compared under Unicode simple case folding.
Socket_Handle socket_find_by_identifier_case_insensitive(const Node_Graph* graph, Node_Handle node, bool is_output,
                                                         std::string_view identifier,
                                                         common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// Links.

// Whether a link from `from` to `to` keeps the graph free of self-links and
// cycles. False for a null graph. Uses scratch memory that it gives back.
bool link_can_connect(const Node_Graph* graph, Node_Handle from, Node_Handle to,
                      common::Src_Loc loc = common::Src_Loc::current());
// Links an output to an input and returns the handle of the link that now
// feeds `to_socket` (an existing link into it is re-pointed).
Link_Handle link_create(Node_Graph* graph, Node_Handle from_node, Socket_Handle from_socket, Node_Handle to_node,
                        Socket_Handle to_socket, common::Src_Loc loc = common::Src_Loc::current());
// Removes the link with that handle (later links move down and are
// renumbered); an absent handle does nothing.
void link_destroy(Node_Graph* graph, Link_Handle link, common::Src_Loc loc = common::Src_Loc::current());
// Removes every link that starts or ends at the node.
void node_disconnect_all_links(Node_Graph* graph, Node_Handle node, common::Src_Loc loc = common::Src_Loc::current());
// First link, in link order, that starts or ends at the socket.
Link_Result socket_get_connected_link(const Node_Graph* graph, Socket_Handle socket,
                                      common::Src_Loc loc = common::Src_Loc::current());
// Follows core:reroute nodes upstream: the result keeps the handle, to_node and
// to_socket of `link` and names the real producer as its source.
Link_Result graph_resolve_reroute_link(const Node_Graph* graph, Node_Link link,
                                       common::Src_Loc loc = common::Src_Loc::current());

// The mesh-attribute name a lumarek:attribute node asks for: its non-empty
// "attribute_name" input, else "Col".
std::string_view node_attribute_get_name(const Node_Graph* graph, Node_Handle node,
                                         common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// Group expansion: copies the body of every core:group_instance node (whose
// subgraph_index selects one of `subgraphs`) into the graph, wires it to what
// surrounded the instance and turns the instance into an unconnected
// core:constant_float node. Nested groups are expanded too; a group that
// contains itself stops at a fixed nesting depth with a warning.
void node_group_expand(Node_Graph* graph, std::span<const Subgraph> subgraphs,
                       common::Src_Loc loc = common::Src_Loc::current());

// Deepest chain of nested group instances that expansion follows.
inline constexpr int GROUP_EXPANSION_MAX_DEPTH = 16;

// ---------------------------------------------------------------------------
// Text picture of a graph for the log (the dumper of logging::dump).
void node_graph_dump(const Node_Graph* graph, std::string& out, logging::Verbosity verbosity);

}  // namespace nodes
