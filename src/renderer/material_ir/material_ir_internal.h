#pragma once
// Procedures of the material compiler used only by its own sources (and tests).

#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/signature.h"

namespace material_ir {

// The text of the value behind a link (past reroutes), emitted once per
// source socket and compilation, and the source socket it stands for.
Linked_Text _resolve_linked_socket_ssa(const nodes::Node_Graph* graph, const nodes::Node_Link& link,
                                       Emit_Context* ctx);
// The kind of a node as the node editor names it ("blender:geometry"), in
// log lines that name a node; never its type id.
std::string _node_kind_text(nodes::Node_Type_Id type_id);
// Whether an input takes its unlinked value from the shading context (such an
// input never owns a uniform slot). `schema` may be null.
bool _is_context_diamond_socket(const nodes::Node_Schema* schema, const nodes::Node_Socket* socket);

// Whether the node is a clear dielectric (unlinked ior within 0.005 of 1 and
// unlinked roughness at most 0.005); false for a null graph or INVALID_NODE.
bool _is_transparent_bsdf_node(const nodes::Node_Graph* graph, nodes::Node_Handle node);

}  // namespace material_ir
