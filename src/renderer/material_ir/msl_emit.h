#pragma once
// The material compiler: one material node graph becomes one shading-language
// function. This header gathers the compiler's parts.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/gpu/types.h"
#include "logging/types.h"
#include "nodes/types.h"
#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/registry.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/scene_attributes.h"
#include "renderer/material_ir/signature.h"
#include "renderer/material_ir/uniforms.h"

namespace material_ir {

// The complete text of "evaluate_material_<material_index>" for the graph,
// allocated with `allocator` (the default resource when null). `attributes`
// (may be null) and `meshes` (the meshes drawn with this material) decide
// which mesh attributes the function can read. Never fails: a graph without an
// output or without lobes gets one 0.8 grey diffuse lobe.
// Asserts "Graph pointer is nil".
std::pmr::string emit_msl_material(const nodes::Node_Graph* graph, int32_t material_index,
                                   std::pmr::memory_resource* allocator, const Scene_Attribute_Registry* attributes,
                                   std::span<const gpu_scene::Mesh> meshes);

// Reduces more than four collected lobes by merging lobes of one type: first
// all but conductors, then conductors too. At most seven lobes of distinct
// types can remain.
void merge_lobes(std::vector<Lobe_Desc>* lobes);

// The log text of one emitted function in the form the verbosity asks for:
// Milestone a size line, Overview also the lobe and texture-lookup counts,
// deeper levels the whole text between rules.
std::string msl_shader_dump_text(int32_t material_index, std::string_view material_name,
                                 std::string_view function_name, std::string_view text, logging::Verbosity verbosity);
// Logs that text at Info in the MATERIAL category, in the form the category's
// verbosity asks for, and returns it.
std::string msl_shader_dump(int32_t material_index, std::string_view material_name, std::string_view function_name,
                            std::string_view text);

}  // namespace material_ir
