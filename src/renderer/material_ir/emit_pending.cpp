// Emitters whose node kinds are not lowered yet. Each answers with an empty
// text, which the resolvers treat as an unhandled node (a warning and the
// output's stored value) and the closure walk as a closure that adds nothing.
// A real emitter replaces its line here.

#include "renderer/material_ir/emitters.h"

namespace material_ir {

// Stamps out one function per listed name, all with the common emitter signature and all answering
// with an empty string. The parameters are left unnamed because none is read: neither the context
// nor the graph is touched, and the answer is the same for every output name. The macro serves
// this list alone and is undefined right after it.
#define MATERIAL_IR_PENDING_EMITTER(name)                                                                      \
    std::string name(Emit_Context*, const nodes::Node_Graph*, nodes::Node_Handle, std::string_view) { return {}; }

// Each entry expands to a whole function definition, so it needs no semicolon, and "return {}"
// builds the empty std::string. A node with several outputs needs only one entry, because the
// output name arrives as the last argument and is ignored here. The order of entries has no
// effect. The signature is spelled once, in the macro, and must agree with the declarations that
// callers use; a change to it there changes all entries together.
MATERIAL_IR_PENDING_EMITTER(emit_blender_color_ramp)
MATERIAL_IR_PENDING_EMITTER(emit_blender_tex_wave)
MATERIAL_IR_PENDING_EMITTER(emit_blender_object_info)
MATERIAL_IR_PENDING_EMITTER(emit_open_pbr_surface)
MATERIAL_IR_PENDING_EMITTER(emit_core_mix_color)
MATERIAL_IR_PENDING_EMITTER(emit_core_separate_color)
MATERIAL_IR_PENDING_EMITTER(emit_lumarek_attribute)
MATERIAL_IR_PENDING_EMITTER(emit_blender_normal_map)
MATERIAL_IR_PENDING_EMITTER(emit_blender_bump)
MATERIAL_IR_PENDING_EMITTER(emit_blender_mapping)
MATERIAL_IR_PENDING_EMITTER(emit_blender_tex_noise)
MATERIAL_IR_PENDING_EMITTER(emit_blender_rgb_curve)
MATERIAL_IR_PENDING_EMITTER(emit_blender_hue_saturation)
MATERIAL_IR_PENDING_EMITTER(emit_blender_invert)
MATERIAL_IR_PENDING_EMITTER(emit_blender_gamma)
MATERIAL_IR_PENDING_EMITTER(emit_closure_diffuse)
MATERIAL_IR_PENDING_EMITTER(emit_closure_microfacet_ggx)
MATERIAL_IR_PENDING_EMITTER(emit_closure_conductor)
MATERIAL_IR_PENDING_EMITTER(emit_closure_dielectric_transmission)
MATERIAL_IR_PENDING_EMITTER(emit_closure_coat)
MATERIAL_IR_PENDING_EMITTER(emit_closure_fuzz)
MATERIAL_IR_PENDING_EMITTER(emit_closure_thin_film)
MATERIAL_IR_PENDING_EMITTER(emit_closure_mix)
MATERIAL_IR_PENDING_EMITTER(emit_closure_add)
MATERIAL_IR_PENDING_EMITTER(emit_closure_emission)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_add_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_multiply_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_subtract_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_divide_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_power_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_ln_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_exp_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_mix_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_mix_float)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_invert_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_invert_float)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_remap_float)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_remap_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_contrast_float)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_contrast_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_clamp_float)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_clamp_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_extract_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_separate3_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_combine3_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_dotproduct_vector3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_normalize_vector3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_convert_float_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_convert_color3)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_place2d_vector2)
MATERIAL_IR_PENDING_EMITTER(emit_mtlx_artistic_ior)

#undef MATERIAL_IR_PENDING_EMITTER

}  // namespace material_ir
