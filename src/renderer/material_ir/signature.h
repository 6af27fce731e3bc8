#pragma once
// What decides recompilation, and whether a material can be cut out.
//
// The lobe signature is a 32-bit hash of everything in a graph that changes
// the text of its compiled function, as opposed to values that only change
// the material's uniform block. The application recompiles a material after
// a value edit only when its signature changed.

#include <cstdint>

#include "nodes/types.h"

namespace material_ir {

// FNV-1a 32 of the graph's signature text; 0 for a null graph.
uint32_t material_compute_lobe_signature(const nodes::Node_Graph* graph);
// Whether any node lets light pass as a cut-out; false for a null graph.
bool material_has_transparency(const nodes::Node_Graph* graph);

}  // namespace material_ir
