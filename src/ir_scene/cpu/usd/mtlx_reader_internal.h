#pragma once
// MaterialX documents read as USD layers: Material, Shader and NodeGraph prims
// under /MaterialX in the layout of USD shading. The entry points are the
// format registry's `mtlx_read_layer_from_bytes` and `mtlx_collect_layer_deps`
// (sdf_format.h); the helpers below are exposed for tests.

#include <memory_resource>
#include <string_view>
#include <utility>

#include "ir_scene/cpu/materialx/resolver.h"
#include "ir_scene/cpu/materialx/types.h"
#include "ir_scene/cpu/usd/sdf_layer.h"

namespace usd {

// Every ":" replaced by "__"; a name without ":" comes back unchanged.
std::string_view _mtlx_sanitize_prim_name(std::string_view name, std::pmr::memory_resource* allocator);
// Shader identifier: the node's nodedef, the resolved definition's name, else
// "ND_" + category (+ "_" + type for value types).
std::string_view _mtlx_resolve_nodedef_id(materialx::Mtlx_Document* document, const materialx::Mtlx_Node* node,
                                          std::pmr::memory_resource* allocator);
// USD attribute type name of a MaterialX type ("token" for anything unknown).
std::string_view _mtlx_type_to_usd_type(std::string_view mtlx_type);
// File name with the file prefix applied; absolute names stay unchanged.
std::string_view _mtlx_apply_fileprefix(std::string_view prefix, std::string_view file,
                                        std::pmr::memory_resource* allocator);
// parent/<sanitised node>.outputs:<output>; (0, false) when it cannot be formed.
std::pair<Path_Id, bool> _mtlx_build_node_output_path(Sdf_Layer* layer, Path_Id parent, std::string_view node_name,
                                                      std::string_view output_name);

}  // namespace usd
