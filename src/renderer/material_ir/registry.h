#pragma once
// The material compiler's emitter registry and the state of one compilation.
//
// The compiler has no intermediate representation of its own: every node
// type it understands has one emitter procedure. When a downstream input
// needs the value of an output, the resolvers (material_ir/resolve.h) look the
// source node's type up here and ask its emitter for the output's expression
// text; closure emitters instead add lobes to the compilation's lobe list.
// An emitter never calls another emitter: it asks the resolvers for its
// inputs, and they come back here for upstream nodes.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir_scene/gpu/types.h"
#include "nodes/types.h"

namespace material_ir {

struct Emit_Context;
struct Scene_Attribute_Registry;

// Produces the expression text of one output of `node` (closure emitters:
// add lobes and return "closure"). `output` is the identifier of the wanted
// output socket.
using Node_Emit_Proc = std::string (*)(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                                       std::string_view output);

struct Material_Node_Entry {
    nodes::Node_Nature nature = nodes::Node_Nature::Pure_Function;
    Node_Emit_Proc emit = nullptr;
    std::string_view name;  // short name of the node kind, for identification only
};

using Material_Node_Map = std::pmr::unordered_map<nodes::Node_Type_Id, Material_Node_Entry>;

struct Material_Node_Registry {
    Material_Node_Map entries;
    std::pmr::memory_resource* allocator = nullptr;
};

// An empty registry whose map lives on `allocator` (the default resource when
// null), with room for 64 entries.
Material_Node_Registry material_node_registry_create(std::pmr::memory_resource* allocator);
// Stores `entry` under the type id of (namespace_, name), replacing an entry
// already stored under that key.
void register_node(Material_Node_Map* entries, std::string_view namespace_, std::string_view name,
                   const Material_Node_Entry& entry, std::pmr::memory_resource* allocator);
// A registry holding every node type the compiler understands (65 keys).
Material_Node_Registry material_node_registry_create_default(std::pmr::memory_resource* allocator);

// The registry entry usable on the value path (present, with an emitter, not
// a closure), or null.
const Material_Node_Entry* registry_find_value_entry(const Material_Node_Registry* registry,
                                                     nodes::Node_Type_Id type_id);
// The registry entry usable on the closure path (present, with an emitter,
// Closure_Leaf or Closure_Mix), or null.
const Material_Node_Entry* registry_find_closure_entry(const Material_Node_Registry* registry,
                                                       nodes::Node_Type_Id type_id);

// ---------------------------------------------------------------------------
// Lobes and emission collected from the closure part of a graph. Texts are
// shading-language expressions; an empty text means the field is absent.

enum class Lobe_Type : uint8_t {
    Diffuse_EON = 0,
    Microfacet_Reflection = 1,
    Microfacet_Transmission = 2,
    Conductor_F82 = 3,
    Coat = 4,
    Fuzz_LTC = 5,
    Thin_Film = 6,
};

struct Lobe_Desc {
    Lobe_Type type = Lobe_Type::Diffuse_EON;
    std::string weight;         // scalar weight including every mix factor above the lobe
    std::string color;          // float3 linear RGB
    std::string roughness;      // float2
    float ior = 1.0f;           // used only when ior_expr is empty
    std::string ior_expr;
    std::string sample_weight;  // weight for lobe selection and layering
    float extra_data[4] = {};   // used only when extra_data_expr is empty
    std::string extra_data_expr;
    uint8_t flags = 0;          // used only when flags_expr is empty
    std::string flags_expr;
    std::string normal;         // float3; empty or "ctx.normal": the shading normal
};

struct Emission_Desc {
    std::string color = "float3(0.0f, 0.0f, 0.0f)";
    std::string strength;  // empty: no emission
    std::string opacity;   // empty: fully opaque
};

// The state shared by all emitters and resolvers during one compilation. The
// lists and maps it points to belong to the compilation and live as long as
// it.
struct Emit_Context {
    const nodes::Node_Graph* graph = nullptr;
    const Material_Node_Registry* registry = nullptr;
    const Scene_Attribute_Registry* attributes = nullptr;  // may be null: no attribute is available
    std::span<const gpu_scene::Mesh> meshes;               // the meshes drawn with this material
    int32_t material_index = 0;
    // Set: unlinked inputs owning a uniform slot read the material's block at
    // run time. Clear: every unlinked input is written as its stored value.
    bool use_uniforms = false;
    std::vector<Lobe_Desc>* lobes = nullptr;
    Emission_Desc* emission = nullptr;
    std::string weight = "1.0f";
    // Intermediate statements, each a complete line "    type name = expr;\n",
    // in dependency order.
    std::vector<std::string>* lines = nullptr;
    std::unordered_map<nodes::Socket_Handle, std::string>* socket_cache = nullptr;
    std::unordered_map<nodes::Node_Handle, std::string>* node_cache = nullptr;
};

}  // namespace material_ir
