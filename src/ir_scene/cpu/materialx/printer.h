#pragma once
// Text dumps of a parsed MaterialX document for debugging, on standard output.

#include <string>
#include <string_view>

#include "ir_scene/cpu/materialx/types.h"
#include "logging/types.h"

namespace materialx {

void mtlx_document_print(const Mtlx_Document* document);
void mtlx_nodegraph_print(const Mtlx_Nodegraph* nodegraph, std::string_view indent);
// Prints nothing for a null node.
void mtlx_node_print(const Mtlx_Node* node, std::string_view indent);
// The text of mtlx_document_print appended to `out`, for logging::dump.
void mtlx_document_dump(const Mtlx_Document* document, std::string& out, logging::Verbosity verbosity);

}  // namespace materialx
