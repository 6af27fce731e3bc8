#pragma once
// The schema catalogue: the constant description of every built-in node type
// (namespace and name, role, sockets with defaults, editor ranges and hints,
// enumeration tables, and the repeating socket group of the colour ramp), and
// the procedures that turn a schema into a node.
//
// A node stores only its type id; everything else about its type is looked up
// here with `schema_find_by_type_id`. The catalogue is constant data, complete
// before the program runs and safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "common/src_loc.h"
#include "nodes/types.h"

namespace nodes {

// ---------------------------------------------------------------------------
// Enumerations chosen by Enum sockets. Every option's value is its position.
extern const Enum_Def MATH_OPERATION_ENUM;            // "core:math_operation", operation of core:math
extern const Enum_Def MIX_BLEND_TYPE_ENUM;            // "core:blend_type", blend_type of core:mix_color
extern const Enum_Def MAPPING_VECTOR_TYPE_ENUM;       // "blender:mapping_vector_type"
extern const Enum_Def COLOR_RAMP_INTERPOLATION_ENUM;  // "blender:color_ramp_interpolation"
extern const Enum_Def WAVE_TYPE_ENUM;                 // "blender:wave_type"
extern const Enum_Def WAVE_PROFILE_ENUM;              // "blender:wave_profile"

// ---------------------------------------------------------------------------
// The built-in node types, in catalogue order.
extern const Node_Schema LUMAREK_SURFACE_OUTPUT_SCHEMA;  // lumarek:surface_output
extern const Node_Schema LUMAREK_OPEN_PBR_SURFACE_SCHEMA;  // lumarek:open_pbr_surface
extern const Node_Schema LUMAREK_IMAGE_TEXTURE_SCHEMA;  // lumarek:image_texture
extern const Node_Schema LUMAREK_ATTRIBUTE_SCHEMA;  // lumarek:attribute
extern const Node_Schema CORE_GROUP_INSTANCE_SCHEMA;  // core:group_instance
extern const Node_Schema CORE_GROUP_INPUT_SCHEMA;  // core:group_input
extern const Node_Schema CORE_GROUP_OUTPUT_SCHEMA;  // core:group_output
extern const Node_Schema CORE_REROUTE_SCHEMA;  // core:reroute
extern const Node_Schema CORE_CONSTANT_COLOR_SCHEMA;  // core:constant_color
extern const Node_Schema CORE_CONSTANT_FLOAT_SCHEMA;  // core:constant_float
extern const Node_Schema CORE_CLOSURE_DIFFUSE_SCHEMA;  // core:closure_diffuse
extern const Node_Schema CORE_CLOSURE_MICROFACET_GGX_SCHEMA;  // core:closure_microfacet_ggx
extern const Node_Schema CORE_CLOSURE_CONDUCTOR_SCHEMA;  // core:closure_conductor
extern const Node_Schema CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA;  // core:closure_dielectric_transmission
extern const Node_Schema CORE_CLOSURE_COAT_SCHEMA;  // core:closure_coat
extern const Node_Schema CORE_CLOSURE_FUZZ_SCHEMA;  // core:closure_fuzz
extern const Node_Schema CORE_CLOSURE_THIN_FILM_SCHEMA;  // core:closure_thin_film
extern const Node_Schema CORE_CLOSURE_EMISSION_SCHEMA;  // core:closure_emission
extern const Node_Schema CORE_CLOSURE_MIX_SCHEMA;  // core:closure_mix
extern const Node_Schema CORE_CLOSURE_ADD_SCHEMA;  // core:closure_add
extern const Node_Schema CORE_ADD_FLOAT_SCHEMA;  // core:add_float
extern const Node_Schema CORE_MULTIPLY_FLOAT_SCHEMA;  // core:multiply_float
extern const Node_Schema CORE_MATH_SCHEMA;  // core:math
extern const Node_Schema CORE_MIX_COLOR_SCHEMA;  // core:mix_color
extern const Node_Schema CORE_SEPARATE_COLOR_SCHEMA;  // core:separate_color
extern const Node_Schema BLENDER_MATERIAL_OUTPUT_SCHEMA;  // blender:material_output
extern const Node_Schema BLENDER_NORMAL_MAP_SCHEMA;  // blender:normal_map
extern const Node_Schema BLENDER_BUMP_SCHEMA;  // blender:bump
extern const Node_Schema BLENDER_TEX_COORD_SCHEMA;  // blender:tex_coord
extern const Node_Schema BLENDER_MAPPING_SCHEMA;  // blender:mapping
extern const Node_Schema BLENDER_COLOR_RAMP_SCHEMA;  // blender:color_ramp
extern const Node_Schema BLENDER_TEX_NOISE_SCHEMA;  // blender:tex_noise
extern const Node_Schema BLENDER_TEX_WAVE_SCHEMA;  // blender:tex_wave
extern const Node_Schema BLENDER_RGB_CURVE_SCHEMA;  // blender:rgb_curve
extern const Node_Schema BLENDER_HUE_SATURATION_SCHEMA;  // blender:hue_saturation
extern const Node_Schema BLENDER_INVERT_SCHEMA;  // blender:invert
extern const Node_Schema BLENDER_GAMMA_SCHEMA;  // blender:gamma
extern const Node_Schema BLENDER_OBJECT_INFO_SCHEMA;  // blender:object_info
extern const Node_Schema BLENDER_GEOMETRY_SCHEMA;  // blender:geometry
extern const Node_Schema MTLX_ADD_COLOR3_SCHEMA;  // mtlx:ND_add_color3
extern const Node_Schema MTLX_MULTIPLY_COLOR3_SCHEMA;  // mtlx:ND_multiply_color3
extern const Node_Schema MTLX_SUBTRACT_COLOR3_SCHEMA;  // mtlx:ND_subtract_color3
extern const Node_Schema MTLX_DIVIDE_COLOR3_SCHEMA;  // mtlx:ND_divide_color3
extern const Node_Schema MTLX_POWER_COLOR3_SCHEMA;  // mtlx:ND_power_color3
extern const Node_Schema MTLX_LN_COLOR3_SCHEMA;  // mtlx:ND_ln_color3
extern const Node_Schema MTLX_EXP_COLOR3_SCHEMA;  // mtlx:ND_exp_color3
extern const Node_Schema MTLX_MIX_COLOR3_SCHEMA;  // mtlx:ND_mix_color3
extern const Node_Schema MTLX_MIX_FLOAT_SCHEMA;  // mtlx:ND_mix_float
extern const Node_Schema MTLX_INVERT_COLOR3_SCHEMA;  // mtlx:ND_invert_color3
extern const Node_Schema MTLX_INVERT_FLOAT_SCHEMA;  // mtlx:ND_invert_float
extern const Node_Schema MTLX_REMAP_FLOAT_SCHEMA;  // mtlx:ND_remap_float
extern const Node_Schema MTLX_REMAP_COLOR3_SCHEMA;  // mtlx:ND_remap_color3
extern const Node_Schema MTLX_CONTRAST_FLOAT_SCHEMA;  // mtlx:ND_contrast_float
extern const Node_Schema MTLX_CONTRAST_COLOR3_SCHEMA;  // mtlx:ND_contrast_color3
extern const Node_Schema MTLX_CLAMP_FLOAT_SCHEMA;  // mtlx:ND_clamp_float
extern const Node_Schema MTLX_CLAMP_COLOR3_SCHEMA;  // mtlx:ND_clamp_color3
extern const Node_Schema MTLX_EXTRACT_COLOR3_SCHEMA;  // mtlx:ND_extract_color3
extern const Node_Schema MTLX_SEPARATE3_COLOR3_SCHEMA;  // mtlx:ND_separate3_color3
extern const Node_Schema MTLX_COMBINE3_COLOR3_SCHEMA;  // mtlx:ND_combine3_color3
extern const Node_Schema MTLX_DOTPRODUCT_VECTOR3_SCHEMA;  // mtlx:ND_dotproduct_vector3
extern const Node_Schema MTLX_NORMALIZE_VECTOR3_SCHEMA;  // mtlx:ND_normalize_vector3
extern const Node_Schema MTLX_CONVERT_FLOAT_COLOR3_SCHEMA;  // mtlx:ND_convert_float_color3
extern const Node_Schema MTLX_CONVERT_COLOR3_SCHEMA;  // mtlx:ND_convert_color3
extern const Node_Schema MTLX_PLACE2D_VECTOR2_SCHEMA;  // mtlx:ND_place2d_vector2
extern const Node_Schema MTLX_ARTISTIC_IOR_SCHEMA;  // mtlx:ND_artistic_ior

inline constexpr size_t STANDARD_SCHEMA_COUNT = 65;
// Pointers to the schemas above in catalogue order; the order is the lookup order.
extern const Node_Schema* const STANDARD_SCHEMAS[STANDARD_SCHEMA_COUNT];

// First schema of STANDARD_SCHEMAS with this type id; null when none (type 0,
// the mark of a destroyed node, has none).
const Node_Schema* schema_find_by_type_id(Node_Type_Id type_id);
// First socket description of the schema with that direction and identifier
// (byte for byte); null when none.
const Socket_Desc* schema_find_socket(const Node_Schema* schema, bool is_output, std::string_view identifier);

// ---------------------------------------------------------------------------
// Instantiation and variadic element groups.
//
// Element group i of a variadic node is made of the schema's element sockets
// named "%s_%d" (identifier, i): "pos_0", "col_0", "pos_1", ...

// A new node of the schema's type with every fixed socket (identifiers and
// String defaults interned in the graph's pool, schema defaults as values)
// and, for a variadic schema, `default_elements` element groups whose "pos"
// and "col" values spread evenly from 0 to 1. Nothing is linked.
Node_Handle node_instantiate(Node_Graph* graph, const Node_Schema* schema,
                             common::Src_Loc loc = common::Src_Loc::current());
// Number of element groups, counted from index 0 up to the first missing one;
// 0 when the schema is not variadic (or is null).
int64_t node_count_variadic_elements(const Node_Graph* graph, Node_Handle node, const Node_Schema* schema,
                                     common::Src_Loc loc = common::Src_Loc::current());
// Appends one element group; false when the node's type is not a variadic
// built-in type or the node already has `max_elements` groups.
bool node_variadic_add_element(Node_Graph* graph, Node_Handle node, common::Src_Loc loc = common::Src_Loc::current());
// Removes the last element group and its links (its sockets are retired);
// false when the type is not variadic or the node has no more than
// `min_elements` groups.
bool node_variadic_remove_element(Node_Graph* graph, Node_Handle node,
                                  common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// What an image-texture node reads where its texture cannot be: `rgb` and,
// for a value with a fourth channel, `alpha` (null: opaque). Formats that say
// what a missing image gives set it (USD's texture fallback, MaterialX's image
// default); a node without one leaves the inputs it feeds at their own values.
void image_texture_set_fallback(Node_Graph* graph, Node_Handle image, const float rgb[3], const float* alpha);

// ---------------------------------------------------------------------------
// A complete material graph from classic physically based parameters: an
// OpenPBR surface feeding the surface output, with image-texture nodes wired in
// for every texture slot that is set. The caller owns the graph.
Node_Graph build_pbr_surface_preset_graph(const Pbr_Surface_Preset& preset, std::pmr::memory_resource* allocator);

}  // namespace nodes
