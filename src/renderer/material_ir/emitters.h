#pragma once
// The emitter procedures of every node type the compiler understands. Value
// emitters return the expression text of the requested output; closure
// emitters add lobes to the context and return "closure".

#include <string>
#include <string_view>

#include "nodes/types.h"
#include "renderer/material_ir/registry.h"

namespace material_ir {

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
