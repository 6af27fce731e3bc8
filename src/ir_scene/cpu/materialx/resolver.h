#pragma once
// Node definitions and input resolution.
//
// `BUNDLED_NODEDEFS` holds the built-in definitions the lowering understands.
// The procedures here find a node's definition (document first, built-in
// second) and answer, for one input of one node, whether it is connected and
// to what, or which value it has: its own, one handed down through a graph
// interface or a compound instance, or the definition's default. File-name
// tokens (UDIM, UV tiles, `token` elements) are substituted here too.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/cpu/materialx/types.h"

namespace materialx {

struct Mtlx_Static_Nodedef {
    std::string_view name;
    std::string_view node;
    std::string_view type;  // "multioutput" when there are several outputs
    std::string_view nodegroup;
    std::span<const Mtlx_Port_Def> inputs;
    std::span<const Mtlx_Port_Def> outputs;
};

constexpr size_t BUNDLED_NODEDEF_COUNT = 92;
extern const Mtlx_Static_Nodedef BUNDLED_NODEDEFS[BUNDLED_NODEDEF_COUNT];

// One named constant per row, in table order.
extern const Mtlx_Static_Nodedef& STATIC_OPEN_PBR_SURFACE_DEF;
extern const Mtlx_Static_Nodedef& STATIC_STANDARD_SURFACE_DEF;
extern const Mtlx_Static_Nodedef& STATIC_USD_PREVIEW_SURFACE_DEF;
extern const Mtlx_Static_Nodedef& STATIC_GLTF_PBR_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SURFACEMATERIAL_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DIELECTRIC_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONDUCTOR_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DIFFUSE_BSDF_DEF;  // oren_nayar_diffuse_bsdf
extern const Mtlx_Static_Nodedef& STATIC_BURLEY_DIFFUSE_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SHEEN_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_THIN_FILM_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_GENERALIZED_SCHLICK_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SUBSURFACE_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_LAYER_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MIX_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_BSDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_UNIFORM_EDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_GENERALIZED_SCHLICK_EDF_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DISNEY_PRINCIPLED_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SURFACE_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ROUGHNESS_ANISOTROPY_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ROUGHNESS_DUAL_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ARTISTIC_IOR_DEF;
extern const Mtlx_Static_Nodedef& STATIC_IMAGE_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_IMAGE_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_IMAGE_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_NORMALMAP_DEF;
extern const Mtlx_Static_Nodedef& STATIC_TEXCOORD_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR2_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR4_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SUBTRACT_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SUBTRACT_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SUBTRACT_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_COLOR3FA_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR2_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR3FA_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR4_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DIVIDE_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DIVIDE_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DIVIDE_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_POWER_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_POWER_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_POWER_COLOR3FA_DEF;
extern const Mtlx_Static_Nodedef& STATIC_LN_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_LN_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_EXP_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_EXP_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ASIN_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ABSVAL_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_ABSVAL_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_DOTPRODUCT_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_NORMALIZE_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_NORMAL_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_VIEWDIRECTION_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MIX_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MIX_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MIX_COLOR3_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_MIX_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_REMAP_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_REMAP_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_REMAP_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONTRAST_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONTRAST_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONTRAST_COLOR3FA_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CLAMP_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CLAMP_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CLAMP_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_INVERT_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_INVERT_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_EXTRACT_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_EXTRACT_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_VECTOR2_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONVERT_COLOR3_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONVERT_VECTOR3_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_SEPARATE3_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_COMBINE2_VECTOR2_DEF;
extern const Mtlx_Static_Nodedef& STATIC_COMBINE3_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_COMBINE3_VECTOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONSTANT_FLOAT_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONSTANT_COLOR3_DEF;
extern const Mtlx_Static_Nodedef& STATIC_CONSTANT_VECTOR3_DEF;

#define LMK_MTLX_GEOMPROP_KIND_MEMBERS(X) \
    X(None, 0)                            \
    X(Texcoord, 1)                        \
    X(Normal, 2)                          \
    X(Tangent, 3)                         \
    X(Bitangent, 4)                       \
    X(Position, 5)
LMK_ENUM(Mtlx_Geomprop_Kind, uint8_t, LMK_MTLX_GEOMPROP_KIND_MEMBERS, "Unknown")

struct Mtlx_Geomprop {
    Mtlx_Geomprop_Kind kind = Mtlx_Geomprop_Kind::None;
    uint64_t index = 0;  // texture-coordinate set for Texcoord
};
// Classifies a `defaultgeomprop` text ("UV0", "Nworld", "Pobject", ...).
Mtlx_Geomprop mtlx_classify_geomprop(std::string_view text);

struct Mtlx_Resolved_Input {
    std::string_view name;
    std::string_view type;
    bool is_connected = false;
    Mtlx_Node* upstream_node = nullptr;
    std::string_view upstream_output;
    Mtlx_Nodegraph* upstream_nodegraph = nullptr;
    bool has_value = false;
    Mtlx_Payload payload = {};
    Mtlx_Value_Kind value_kind = Mtlx_Value_Kind::None;
    std::string_view defaultgeomprop;
    Mtlx_Geomprop_Kind geomprop = Mtlx_Geomprop_Kind::None;
    uint64_t geomprop_index = 0;
    std::string_view colorspace;
    std::string_view unit;
};

bool mtlx_defs_is_bsdf_closure(std::string_view category);

struct Mtlx_Static_Lookup {
    const Mtlx_Static_Nodedef* def = nullptr;
    bool found = false;
};
Mtlx_Static_Lookup mtlx_defs_find_bundled_by_name(std::string_view name);
// First row of that category and, when `type` is not empty, of that output type.
Mtlx_Static_Lookup mtlx_defs_find_bundled(std::string_view category, std::string_view type);

struct Mtlx_Nodedef_Lookup {
    Mtlx_Nodedef* def = nullptr;
    bool found = false;
};
Mtlx_Nodedef_Lookup mtlx_document_find_nodedef(Mtlx_Document* doc, std::string_view name);

struct Mtlx_Definition {
    Mtlx_Nodedef* document_def = nullptr;     // at most one of the two is set
    const Mtlx_Static_Nodedef* bundled_def = nullptr;
    bool found = false;
};
Mtlx_Definition mtlx_resolve_node_definition(Mtlx_Document* doc, const Mtlx_Node* node);

struct Mtlx_Port_Lookup {
    Mtlx_Port_Def port;
    bool found = false;
};
// First input port of that name of the document definition, else of the built-in one.
Mtlx_Port_Lookup mtlx_nodedef_get_port_def(const Mtlx_Nodedef* document_def, const Mtlx_Static_Nodedef* bundled_def,
                                           std::string_view port_name);

struct Mtlx_Input_Lookup {
    Mtlx_Input* input = nullptr;
    bool found = false;
};
Mtlx_Input_Lookup mtlx_node_find_input(Mtlx_Node* node, std::string_view name);

struct Mtlx_Node_Lookup {
    Mtlx_Node* node = nullptr;
    bool found = false;
};
Mtlx_Node_Lookup mtlx_nodegraph_find_node(Mtlx_Nodegraph* graph, std::string_view name);

struct Mtlx_Interface_Lookup {
    Mtlx_Input* input = nullptr;
    Mtlx_Nodegraph* graph = nullptr;
    bool found = false;
};
// Follows a graph's interface inputs through their own interface names, at
// most `budget` links (callers pass 8).
Mtlx_Interface_Lookup mtlx_resolve_interface_input(Mtlx_Nodegraph* graph, std::string_view interface_name,
                                                   int budget);

struct Mtlx_Connection {
    Mtlx_Node* node = nullptr;
    std::string_view output;
    Mtlx_Nodegraph* graph = nullptr;
    bool found = false;
};
// The upstream node an input leads to. `graph` contains the input's node (null
// at top level); `instance` is the compound node whose implementation graph is
// being lowered, or null.
Mtlx_Connection mtlx_resolve_connected_node(Mtlx_Document* doc, Mtlx_Nodegraph* graph, const Mtlx_Input* input,
                                            const Mtlx_Node* instance);

// Resolves input `input_name` of `node`; see the header comment. `def` is the
// built-in definition whose defaults apply (may be null).
bool mtlx_resolve_node_input(Mtlx_Document* doc, Mtlx_Nodegraph* graph, Mtlx_Node* node, std::string_view input_name,
                             const Mtlx_Static_Nodedef* def, const Mtlx_Node* instance, Mtlx_Resolved_Input* out);

// The graph's tokens, then the node's (a node token replaces the value of a
// graph token of the same name).
std::pmr::vector<Mtlx_Token> mtlx_collect_scope_tokens(const Mtlx_Nodegraph* graph, const Mtlx_Node* node,
                                                       std::pmr::memory_resource* allocator);
// Replaces UDIM / UV-tile numbers and token references in a file path.
std::pmr::string mtlx_substitute_tokens(std::string_view path, std::span<const Mtlx_Token> tokens, int udim,
                                        std::pmr::memory_resource* allocator);

}  // namespace materialx
