#pragma once
// Procedures of the scene-package importer used only by its own sources (and
// tests).

#include "ir_scene/cpu/lmk/importer.h"

namespace lmk {

// One node-graph section of a materials slice; `overran`, when given, is set
// when the section ends before the entries it declares. `owner` names the
// graph in the lines that say a link of it is dropped.
nodes::Node_Graph _read_node_graph(std::span<const uint8_t> bytes, uint32_t* cursor,
                                   std::pmr::memory_resource* graph_allocator, bool* overran = nullptr,
                                   std::string_view owner = "a node graph");

}  // namespace lmk
