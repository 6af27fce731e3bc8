#pragma once
// The emitter procedures of every node type the compiler understands. Value
// emitters return the expression text of the requested output; closure
// emitters add lobes to the context and return "closure".

#include <string>
#include <string_view>
#include <vector>

#include "nodes/types.h"
#include "renderer/material_ir/registry.h"

namespace material_ir {

// Library blend functions by the value of the mix node's blend type.
inline constexpr int32_t BLEND_MODE_COUNT = 19;
extern const char* const BLEND_MODE_FUNCS[BLEND_MODE_COUNT];
// The most stops of a colour ramp and points of one curve channel that a
// function carries (the node editor's limits).
inline constexpr int32_t COLOR_RAMP_MAX_STOPS = 32;
inline constexpr int32_t RGB_CURVE_MAX_POINTS = 16;

// What the library sampler reads where no image is bound unless told
// otherwise: opaque white.
inline constexpr std::string_view WHITE_TEXEL = "float4(1.0f)";

// A read of scene texture `index` (an int expression) at `uv` (a float3
// expression), as a float4 expression. Where no image is bound (a negative
// index, which never touches the texture table, or a texture that could not
// be loaded) the read gives `fallback`, a float4 expression. Other indices
// are clamped to the table's 0..1023.
std::string texture_sample_text(std::string_view index, std::string_view uv, std::string_view fallback = WHITE_TEXEL);
// The same with an index known at compile time.
std::string texture_sample_literal(int32_t index, std::string_view uv, std::string_view fallback = WHITE_TEXEL);
// The bool expression that is true when the image node `node` reads a loaded
// image: "false" for an index below 0, else whether the texture table binds
// an image to its index.
std::string image_bound_text(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node);

// The library calls of a colour ramp and an RGB curve node.
std::string resolve_color_ramp_call(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node);
std::string resolve_rgb_curve_call(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node);

// Flattens the closure tree below `node` into lobes and emission: walks past
// reroutes and calls the closure emitter of every closure node it meets with
// `weight` as the weight of everything below.
void collect_lobes_from_node(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node,
                             std::string_view weight, std::vector<Lobe_Desc>* lobes, Emission_Desc* emission);

std::string emit_shared_add(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_shared_mul(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_color_ramp(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_tex_wave(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_object_info(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_open_pbr_surface(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_core_constant_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_core_constant_color(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_core_math(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_core_mix_color(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_core_separate_color(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_lumarek_image_texture(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_lumarek_attribute(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_normal_map(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_bump(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_tex_coord(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_mapping(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_tex_noise(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_rgb_curve(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_hue_saturation(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_invert(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_gamma(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_blender_geometry(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_diffuse(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_microfacet_ggx(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_conductor(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_dielectric_transmission(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_coat(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_fuzz(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_thin_film(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_mix(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_add(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_closure_emission(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_add_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_multiply_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_subtract_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_divide_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_power_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_ln_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_exp_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_mix_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_mix_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_invert_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_invert_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_remap_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_remap_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_contrast_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_contrast_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_clamp_float(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_clamp_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_extract_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_separate3_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_combine3_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_dotproduct_vector3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_normalize_vector3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_convert_float_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_convert_color3(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_place2d_vector2(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);
std::string emit_mtlx_artistic_ior(Emit_Context* ctx, const nodes::Node_Graph* graph, nodes::Node_Handle node, std::string_view output);

}  // namespace material_ir
