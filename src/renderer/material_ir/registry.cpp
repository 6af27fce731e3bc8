// Emitter registry: node type id -> emitter entry.

#include "renderer/material_ir/registry.h"

#include "renderer/material_ir/emitters.h"

namespace material_ir {

namespace {

// Builds the table that maps a node type to the procedure that writes its shader text, and answers
// lookups in it. The default registry is filled by walking a constant list of rows, turning each
// row's namespace and name into a type id and storing the nature, emitter and short name under it.
// Two lookups then read the same map but split it by nature: one yields only value emitters, the
// other only closure emitters, so an entry found by one is not found by the other. Registration
// has to come before lookup, and a missing type is reported as a null pointer, not as an error.
struct Default_Row {
    std::string_view namespace_;
    std::string_view name;
    nodes::Node_Nature nature;
    Node_Emit_Proc emit;
    std::string_view short_name;
};

using N = nodes::Node_Nature;

// Every node type the compiler understands, in registration order. Several
// keys share one emitter: the add and multiply families and the three image
// texture types. Six of the keys name types without a catalogue schema; they
// serve graphs whose builders use those type ids.
const Default_Row DEFAULT_ROWS[] = {
    {"core", "add_float", N::Pure_Function, emit_shared_add, "add"},
    {"mtlx", "ND_add_float", N::Pure_Function, emit_shared_add, "add"},
    {"blender", "math_add", N::Pure_Function, emit_shared_add, "add"},
    {"core", "multiply_float", N::Pure_Function, emit_shared_mul, "multiply"},
    {"mtlx", "ND_multiply_float", N::Pure_Function, emit_shared_mul, "multiply"},
    {"blender", "math_mul", N::Pure_Function, emit_shared_mul, "multiply"},
    {"blender", "color_ramp", N::Pure_Function, emit_blender_color_ramp, "color_ramp"},
    {"blender", "tex_wave", N::Pure_Function, emit_blender_tex_wave, "tex_wave"},
    {"blender", "object_info", N::Context_Input, emit_blender_object_info, "object_info"},
    {"lumarek", "open_pbr_surface", N::Closure_Leaf, emit_open_pbr_surface, "open_pbr_surface"},
    {"core", "constant_float", N::Pure_Function, emit_core_constant_float, "constant_float"},
    {"core", "constant_color", N::Pure_Function, emit_core_constant_color, "constant_color"},
    {"core", "math", N::Pure_Function, emit_core_math, "math"},
    {"core", "mix_color", N::Pure_Function, emit_core_mix_color, "mix_color"},
    {"core", "separate_color", N::Pure_Function, emit_core_separate_color, "separate_color"},
    {"lumarek", "image_texture", N::Texture_Sample, emit_lumarek_image_texture, "image_texture"},
    {"mtlx", "ND_image_color3", N::Texture_Sample, emit_lumarek_image_texture, "image_texture"},
    {"mtlx", "ND_image_float", N::Texture_Sample, emit_lumarek_image_texture, "image_texture"},
    {"lumarek", "attribute", N::Context_Input, emit_lumarek_attribute, "attribute"},
    {"blender", "normal_map", N::Pure_Function, emit_blender_normal_map, "normal_map"},
    {"blender", "bump", N::Pure_Function, emit_blender_bump, "bump"},
    {"blender", "tex_coord", N::Context_Input, emit_blender_tex_coord, "tex_coord"},
    {"blender", "mapping", N::Pure_Function, emit_blender_mapping, "mapping"},
    {"blender", "tex_noise", N::Pure_Function, emit_blender_tex_noise, "tex_noise"},
    {"blender", "rgb_curve", N::Pure_Function, emit_blender_rgb_curve, "rgb_curve"},
    {"blender", "hue_saturation", N::Pure_Function, emit_blender_hue_saturation, "hue_saturation"},
    {"blender", "invert", N::Pure_Function, emit_blender_invert, "invert"},
    {"blender", "gamma", N::Pure_Function, emit_blender_gamma, "gamma"},
    {"blender", "geometry", N::Context_Input, emit_blender_geometry, "geometry"},
    {"core", "closure_diffuse", N::Closure_Leaf, emit_closure_diffuse, "closure_diffuse"},
    {"core", "closure_microfacet_ggx", N::Closure_Leaf, emit_closure_microfacet_ggx, "closure_microfacet_ggx"},
    {"core", "closure_conductor", N::Closure_Leaf, emit_closure_conductor, "closure_conductor"},
    {"core", "closure_dielectric_transmission", N::Closure_Leaf, emit_closure_dielectric_transmission, "closure_dielectric_transmission"},
    {"core", "closure_coat", N::Closure_Leaf, emit_closure_coat, "closure_coat"},
    {"core", "closure_fuzz", N::Closure_Leaf, emit_closure_fuzz, "closure_fuzz"},
    {"core", "closure_thin_film", N::Closure_Leaf, emit_closure_thin_film, "closure_thin_film"},
    {"core", "closure_mix", N::Closure_Mix, emit_closure_mix, "closure_mix"},
    {"core", "closure_add", N::Closure_Mix, emit_closure_add, "closure_add"},
    {"core", "closure_emission", N::Closure_Leaf, emit_closure_emission, "closure_emission"},
    {"mtlx", "ND_add_color3", N::Pure_Function, emit_mtlx_add_color3, "add_color3"},
    {"mtlx", "ND_multiply_color3", N::Pure_Function, emit_mtlx_multiply_color3, "multiply_color3"},
    {"mtlx", "ND_subtract_color3", N::Pure_Function, emit_mtlx_subtract_color3, "subtract_color3"},
    {"mtlx", "ND_divide_color3", N::Pure_Function, emit_mtlx_divide_color3, "divide_color3"},
    {"mtlx", "ND_power_color3", N::Pure_Function, emit_mtlx_power_color3, "power_color3"},
    {"mtlx", "ND_ln_color3", N::Pure_Function, emit_mtlx_ln_color3, "ln_color3"},
    {"mtlx", "ND_exp_color3", N::Pure_Function, emit_mtlx_exp_color3, "exp_color3"},
    {"mtlx", "ND_mix_color3", N::Pure_Function, emit_mtlx_mix_color3, "mix_color3"},
    {"mtlx", "ND_mix_float", N::Pure_Function, emit_mtlx_mix_float, "mix_float"},
    {"mtlx", "ND_invert_color3", N::Pure_Function, emit_mtlx_invert_color3, "invert_color3"},
    {"mtlx", "ND_invert_float", N::Pure_Function, emit_mtlx_invert_float, "invert_float"},
    {"mtlx", "ND_remap_float", N::Pure_Function, emit_mtlx_remap_float, "remap_float"},
    {"mtlx", "ND_remap_color3", N::Pure_Function, emit_mtlx_remap_color3, "remap_color3"},
    {"mtlx", "ND_contrast_float", N::Pure_Function, emit_mtlx_contrast_float, "contrast_float"},
    {"mtlx", "ND_contrast_color3", N::Pure_Function, emit_mtlx_contrast_color3, "contrast_color3"},
    {"mtlx", "ND_clamp_float", N::Pure_Function, emit_mtlx_clamp_float, "clamp_float"},
    {"mtlx", "ND_clamp_color3", N::Pure_Function, emit_mtlx_clamp_color3, "clamp_color3"},
    {"mtlx", "ND_extract_color3", N::Pure_Function, emit_mtlx_extract_color3, "extract_color3"},
    {"mtlx", "ND_separate3_color3", N::Pure_Function, emit_mtlx_separate3_color3, "separate3_color3"},
    {"mtlx", "ND_combine3_color3", N::Pure_Function, emit_mtlx_combine3_color3, "combine3_color3"},
    {"mtlx", "ND_dotproduct_vector3", N::Pure_Function, emit_mtlx_dotproduct_vector3, "dotproduct_vector3"},
    {"mtlx", "ND_normalize_vector3", N::Pure_Function, emit_mtlx_normalize_vector3, "normalize_vector3"},
    {"mtlx", "ND_convert_float_color3", N::Pure_Function, emit_mtlx_convert_float_color3, "convert_float_color3"},
    {"mtlx", "ND_convert_color3", N::Pure_Function, emit_mtlx_convert_color3, "convert_color3"},
    {"mtlx", "ND_place2d_vector2", N::Pure_Function, emit_mtlx_place2d_vector2, "place2d_vector2"},
    {"mtlx", "ND_artistic_ior", N::Pure_Function, emit_mtlx_artistic_ior, "artistic_ior"},
};

// Decides which of the two lookups can see an entry. Leaves and mixes both count as closures
// because their emitters add lobes to the context; pure functions, context inputs and texture
// samples all fall on the value side.
bool _is_closure_nature(nodes::Node_Nature nature) {
    return nature == N::Closure_Leaf || nature == N::Closure_Mix;
}

}  // namespace

// Makes an empty registry whose map allocates from the given memory resource, which must therefore
// outlive the registry.
Material_Node_Registry material_node_registry_create(std::pmr::memory_resource* allocator) {
    // Replaced before the registry is built, so both the map and the stored allocator field get a
    // usable resource when the caller passes null.
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Material_Node_Registry registry{Material_Node_Map(allocator), allocator};
    // Room set aside up front to save regrowth while filling, not a limit: the default list alone
    // has 65 rows.
    registry.entries.reserve(64);
    return registry;
}

// Stores the entry under the id computed from namespace and name. Registering the same pair again
// overwrites the earlier entry, so the last registration wins, which also lets a caller replace a
// default emitter. The allocator argument is ignored, since the map already carries its own. A
// null map makes the call do nothing.
void register_node(Material_Node_Map* entries, std::string_view namespace_, std::string_view name,
                   const Material_Node_Entry& entry, std::pmr::memory_resource* /*allocator*/) {
    if (entries == nullptr) return;
    (*entries)[nodes::node_type_id(namespace_, name)] = entry;
}

// Starts from an empty registry and registers the rows in list order, so if two rows ever shared a
// key the later one would take effect. A new node type needs a row in that list to be found here.
Material_Node_Registry material_node_registry_create_default(std::pmr::memory_resource* allocator) {
    Material_Node_Registry registry = material_node_registry_create(allocator);
    for (const Default_Row& row : DEFAULT_ROWS) {
        register_node(&registry.entries, row.namespace_, row.name, Material_Node_Entry{row.nature, row.emit, row.short_name},
                      registry.allocator);
    }
    return registry;
}

// Finds the entry of a node that yields expression text. Null means a null registry, an unknown
// id, an entry without an emitter or a closure node; callers can't tell these apart. For example,
// blender:geometry is a context input and is returned, while core:closure_mix gives null. The
// pointer refers into the registry's map, so it must not be used after the registry is gone.
const Material_Node_Entry* registry_find_value_entry(const Material_Node_Registry* registry,
                                                     nodes::Node_Type_Id type_id) {
    if (registry == nullptr) return nullptr;
    auto it = registry->entries.find(type_id);
    // The end test has to come first, because the other two read through the iterator. The nature
    // test keeps a closure emitter's "closure" result from being taken for an expression.
    if (it == registry->entries.end() || it->second.emit == nullptr || _is_closure_nature(it->second.nature)) {
        return nullptr;
    }
    return &it->second;
}

// Counterpart of the value lookup with the nature test reversed: core:closure_mix is returned and
// blender:geometry gives null. The null cases and the lifetime of the pointer are otherwise the
// same.
const Material_Node_Entry* registry_find_closure_entry(const Material_Node_Registry* registry,
                                                       nodes::Node_Type_Id type_id) {
    if (registry == nullptr) return nullptr;
    auto it = registry->entries.find(type_id);
    // Without the nature test a value emitter could be called where lobes are expected; it would
    // return text and the caller would get no lobe from it.
    if (it == registry->entries.end() || it->second.emit == nullptr || !_is_closure_nature(it->second.nature)) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace material_ir
