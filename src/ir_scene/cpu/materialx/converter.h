#pragma once
// Lowering of MaterialX nodes into a material node graph.
//
// One `Mtlx_Convert_Context` serves the lowering of one document. Every
// MaterialX node reached from the root shader becomes (at most) one graph node
// per compound instance it is reached under: the memo maps (node record,
// instance) to the graph node made for it, so a node fed to many inputs costs
// one lowering and two instances of one library graph with different inputs
// lower apart. Closures are lowered in converter_closures, the four surface
// shaders in converter_shaders, textures, coordinates, maths and utility nodes
// in converter_nodes; what none of them knows is looked up as a node-graph
// implementation (document, loaded library documents, library files on disk).
//
// Documents are untrusted. Links are made only where the graph stays free of
// cycles (a link that would close one is left out with a warning), nested
// lowering stops at `MTLX_MAX_LOWERING_DEPTH`, and a category names a library
// file only when it is a plain identifier. Nothing is ever asserted on
// document content.

#include <cstdint>
#include <map>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir_scene/cpu/materialx/resolver.h"
#include "ir_scene/cpu/materialx/types.h"
#include "nodes/types.h"

namespace materialx {

// Turns an image path into a scene texture index; a negative index means "no
// texture" (the shading code then reads opaque white).
using Mtlx_Texture_Resolver = int32_t (*)(std::string_view path, void* user_data);

// Texture index written when an image has no path or nobody resolves it.
inline constexpr int32_t MTLX_NO_TEXTURE = -1;

// Deepest nesting of lowering calls (upstream chains, compound instances and
// library graphs together) before a link is skipped with a warning.
inline constexpr int MTLX_MAX_LOWERING_DEPTH = 192;

struct Mtlx_Convert_Context {
    Mtlx_Document* document = nullptr;
    nodes::Node_Graph* graph = nullptr;
    Mtlx_Texture_Resolver texture_resolver = nullptr;
    void* texture_user_data = nullptr;
    int udim = 0;  // below 1: 1001
    std::vector<std::string> search_paths;
    // (MaterialX node, compound instance it was reached under) -> graph node.
    std::map<std::pair<const Mtlx_Node*, const Mtlx_Node*>, nodes::Node_Handle> memo;
    Mtlx_Node* instance_scope = nullptr;
    std::vector<Mtlx_Document*> library_documents;  // destroyed by the context's owner
    // Library file paths already tried in this lowering: "" for a file read
    // (it is among the library documents), else why it was not.
    std::map<std::string, std::string> library_files_tried;
    int depth = 0;
    bool depth_warned = false;
    // The implementation graphs being expanded, outermost first: a graph met
    // again while it is being expanded closes a ring of implementations.
    std::vector<const Mtlx_Nodegraph*> implementing;
    std::set<std::string> rings_named;  // each ring is said once per lowering
    // Categories already named as unresolved (each is said once per lowering).
    std::set<std::string> unresolved_named;
};

struct Mtlx_Convert_Result {
    nodes::Node_Handle node = nodes::INVALID_NODE;
    nodes::Socket_Handle socket = nodes::INVALID_SOCKET;
    bool ok = false;
};

inline constexpr Mtlx_Convert_Result MTLX_NOT_HANDLED = {nodes::INVALID_NODE, nodes::INVALID_SOCKET, false};
inline constexpr Mtlx_Convert_Result MTLX_HANDLED_NOTHING = {nodes::INVALID_NODE, nodes::INVALID_SOCKET, true};

inline bool mtlx_result_valid(const Mtlx_Convert_Result& r) {
    return r.ok && r.node != nodes::INVALID_NODE && r.socket != nodes::INVALID_SOCKET;
}

// Expected socket type of a binding: 256 + the Socket_Type ordinal, 0 for none.
using Mtlx_Expected_Type = uint16_t;
inline constexpr Mtlx_Expected_Type MTLX_EXPECT_NONE = 0;
constexpr Mtlx_Expected_Type mtlx_expect(nodes::Socket_Type type) { return (Mtlx_Expected_Type)(256 + (int)type); }
inline constexpr Mtlx_Expected_Type MTLX_EXPECT_FLOAT = mtlx_expect(nodes::Socket_Type::Float);
inline constexpr Mtlx_Expected_Type MTLX_EXPECT_INT = mtlx_expect(nodes::Socket_Type::Int);
inline constexpr Mtlx_Expected_Type MTLX_EXPECT_VECTOR3 = mtlx_expect(nodes::Socket_Type::Vector3);
inline constexpr Mtlx_Expected_Type MTLX_EXPECT_COLOR = mtlx_expect(nodes::Socket_Type::Color_RGB);

// ---------------------------------------------------------------------------
// Context helpers (converter.cpp).

// Frees every library document the lowering loaded and empties the list.
void mtlx_context_release_libraries(Mtlx_Convert_Context* ctx);

// The memo entry of `node` under the current instance scope.
nodes::Node_Handle mtlx_memo_find(const Mtlx_Convert_Context* ctx, const Mtlx_Node* node);
void mtlx_memo_set(Mtlx_Convert_Context* ctx, const Mtlx_Node* node, nodes::Node_Handle handle);

// Links (from, from_socket) into (to, to_socket) when both ends are valid and
// the link keeps the graph acyclic; a link that would close a cycle is left
// out with a warning. Returns whether the link exists afterwards.
bool mtlx_link(Mtlx_Convert_Context* ctx, nodes::Node_Handle from, nodes::Socket_Handle from_socket,
               nodes::Node_Handle to, nodes::Socket_Handle to_socket);
bool mtlx_link_input(Mtlx_Convert_Context* ctx, const Mtlx_Convert_Result& from, nodes::Node_Handle to,
                     std::string_view input_identifier);

nodes::Socket_Handle mtlx_input_socket(Mtlx_Convert_Context* ctx, nodes::Node_Handle node, std::string_view identifier);
nodes::Socket_Handle mtlx_output_socket(Mtlx_Convert_Context* ctx, nodes::Node_Handle node,
                                        std::string_view identifier);
// Writes floats into an input socket's value (no-op for a missing socket).
void mtlx_set_input_floats(Mtlx_Convert_Context* ctx, nodes::Node_Handle node, std::string_view identifier, float x,
                           float y = 0, float z = 0);
void mtlx_set_input_int(Mtlx_Convert_Context* ctx, nodes::Node_Handle node, std::string_view identifier, int32_t v);

// Resolves an input of a node under the context's document and scope.
bool mtlx_resolve(Mtlx_Convert_Context* ctx, Mtlx_Nodegraph* graph, Mtlx_Node* node, std::string_view input,
                  const Mtlx_Static_Nodedef* def, Mtlx_Resolved_Input* out);
// The input is connected and names an upstream node.
inline bool mtlx_resolved_linked(const Mtlx_Resolved_Input& r) { return r.is_connected && r.upstream_node != nullptr; }
// Lowers the upstream node of a connected resolved input.
Mtlx_Convert_Result mtlx_lower_resolved(Mtlx_Convert_Context* ctx, const Mtlx_Resolved_Input& r);
// The first float of a resolved value, integers and booleans converted.
float mtlx_resolved_float(const Mtlx_Resolved_Input& r);

// ---------------------------------------------------------------------------
// Lowering.

Mtlx_Convert_Result convert_upstream_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph,
                                          std::string_view output_name);
Mtlx_Convert_Result convert_math_and_utility_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                  Mtlx_Nodegraph* nodegraph, std::string_view output_name);
Mtlx_Convert_Result convert_closure_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph);

bool bind_input(Mtlx_Convert_Context* ctx, nodes::Node_Handle graph_node, std::string_view socket_identifier,
                Mtlx_Node* node, std::string_view input_name, const Mtlx_Static_Nodedef* def,
                Mtlx_Nodegraph* nodegraph, Mtlx_Expected_Type expected);

// Writes a parsed value into a socket value of type `socket_type`, converting
// by the expected type when one is given and by the socket's own type
// otherwise: text only into String sockets (interned in `graph`), integers and
// booleans into numbers by value. Values that do not fit write nothing.
void assign_socket_value(nodes::Socket_Value* destination, nodes::Node_Graph* graph, const Mtlx_Payload& payload,
                         Mtlx_Value_Kind kind, Mtlx_Expected_Type expected, nodes::Socket_Type socket_type);

Mtlx_Convert_Result convert_compound_nodegraph_instance(Mtlx_Convert_Context* ctx, Mtlx_Node* instance,
                                                        Mtlx_Nodegraph* nodegraph);

struct Mtlx_Nodegraph_Find {
    Mtlx_Nodegraph* graph = nullptr;
    bool found = false;
};
// `containing` is the graph the node to implement lives in: a graph never
// implements a node inside itself, so it is passed over (a document graph
// named NG_<category> that uses <category> inside it leaves that node to the
// library).
Mtlx_Nodegraph_Find mtlx_resolve_nodegraph_for_category(Mtlx_Convert_Context* ctx, std::string_view category,
                                                        const Mtlx_Nodegraph* containing = nullptr);
// Where an implementation graph of `category` was looked for and why none was
// found there, for the warning that names an unresolved category: the
// document, the library files read, and the files named after the category
// that are not there or do not read.
std::string mtlx_category_search_text(const Mtlx_Convert_Context* ctx, std::string_view category);

// Whether a category may name a library file: letters, digits and '_' only,
// not starting with a digit.
bool mtlx_is_plain_identifier(std::string_view text);

// ---------------------------------------------------------------------------
// Surface shaders (converter_shaders.cpp).

struct Mtlx_Input_Rename {
    std::string_view from;
    std::string_view to;
};

struct Mtlx_Open_Pbr_Input_Binding {
    std::string_view input;
    std::string_view fallback_input;
    std::string_view socket;
};

extern const Mtlx_Open_Pbr_Input_Binding OPEN_PBR_INPUT_BINDINGS[31];
extern const Mtlx_Input_Rename STANDARD_SURFACE_RENAMES[26];

Mtlx_Convert_Result convert_open_pbr_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph);
Mtlx_Convert_Result convert_standard_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph);
Mtlx_Convert_Result convert_usd_preview_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                Mtlx_Nodegraph* nodegraph);
Mtlx_Convert_Result convert_gltf_pbr(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph);

// ---------------------------------------------------------------------------
// Whole documents.

struct Mtlx_Graph_Result {
    nodes::Node_Graph graph;
    bool ok = false;
    // Node categories met that nothing defines, in name order: their links
    // were left out and the inputs they fed keep their own values.
    std::vector<std::string> skipped_categories;
    // On failure, why the document gives nothing to render, in words that
    // follow "cannot be opened: " ("it holds no material or surface shader to
    // render"). The caller logs it; the lowering does not.
    std::string reason;
};

// Picks the document's root shader and lowers it into a graph ending in
// lumarek:surface_output. On failure the graph is empty and `reason` says why.
Mtlx_Graph_Result mtlx_document_to_node_graph(Mtlx_Document* document, std::pmr::memory_resource* allocator,
                                              Mtlx_Texture_Resolver resolver, void* user_data);

}  // namespace materialx
