#pragma once
// Text dumps of a parsed MaterialX document for debugging, on standard output.

#include <string_view>

#include "ir_scene/cpu/materialx/types.h"

namespace materialx {

void mtlx_document_print(const Mtlx_Document* document);
void mtlx_nodegraph_print(const Mtlx_Nodegraph* nodegraph, std::string_view indent);
// Prints nothing for a null node.
void mtlx_node_print(const Mtlx_Node* node, std::string_view indent);

}  // namespace materialx
