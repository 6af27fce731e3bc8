// The built-in node types: sockets, defaults, editor ranges, hints and
// enumeration tables. Everything here is constant data, complete before the
// program runs.

#include "nodes/schema.h"

namespace nodes {

namespace {

using T = Socket_Type;
using H = Socket_Hint;

// Socket description builders. `ui` marks the 0..1 editor range.
constexpr Socket_Desc _in(std::string_view id, T type, Socket_Value v, H hint = H::Value, bool ui = false) {
    // The members are filled by position: the false marks an input, the null is the enumeration
    // table, and the two floats are the editor range. Without `ui` the range is stored as 0..0. A
    // change in the member order of Socket_Desc has to be followed here, in _out and in _enum_in.
    return Socket_Desc{id, type, false, v, nullptr, 0.0f, ui ? 1.0f : 0.0f, hint};
}
// Outputs carry a value too, but have no parameter for an editor range; theirs is fixed at 0..0.
constexpr Socket_Desc _out(std::string_view id, T type, Socket_Value v, H hint = H::Value) {
    return Socket_Desc{id, type, true, v, nullptr, 0.0f, 0.0f, hint};
}
// For quantities that do not belong in 0..1, such as an ior of 1.5 or a thickness of 500; the
// stored range stays 0..0.
constexpr Socket_Desc _float_in(std::string_view id, float v) { return _in(id, T::Float, socket_value_float(v)); }
// For weights, factors and roughness. The range is only recorded in the description; nothing here
// clamps a value to it.
constexpr Socket_Desc _float_in01(std::string_view id, float v) {
    return _in(id, T::Float, socket_value_float(v), H::Value, true);
}
// There is no range parameter for colors, so their editor range remains 0..0 even though the
// defaults lie within 0..1.
constexpr Socket_Desc _color_in(std::string_view id, float r, float g, float b) {
    return _in(id, T::Color_RGB, socket_value_floats(r, g, b));
}
constexpr Socket_Desc _vec3_in(std::string_view id, float x, float y, float z, H hint = H::Value) {
    return _in(id, T::Vector3, socket_value_floats(x, y, z), hint);
}
constexpr Socket_Desc _vec2_in(std::string_view id, float x, float y, H hint = H::Value) {
    return _in(id, T::Vector2, socket_value_floats(x, y), hint);
}
// The hint separates plain integers from special ones, such as the texture index of image_texture
// and the point counts of rgb_curve.
constexpr Socket_Desc _int_in(std::string_view id, int32_t v, H hint = H::Value) {
    return _in(id, T::Int, socket_value_int(v), hint);
}
constexpr Socket_Desc _bool_in(std::string_view id, bool v) { return _in(id, T::Boolean, socket_value_bool(v)); }
// The default is kept as a reference to text, so it must outlive the description. The string
// literals passed below do, as they exist for the whole run.
constexpr Socket_Desc _string_in(std::string_view id, std::string_view v, H hint = H::Value) {
    return _in(id, T::String, socket_value_string(v), hint);
}
// Enum inputs default to option 0 and are edited inside the node card.
constexpr Socket_Desc _enum_in(std::string_view id, const Enum_Def* def) {
    // Fills Socket_Desc directly because _in would store a null table. The stored default is the
    // number 0, not a position, so each table needs an option numbered 0; in the tables below that
    // is the first entry.
    return Socket_Desc{id, T::Enum, false, socket_value_int(0), def, 0.0f, 0.0f, H::Inline_Property};
}
// A closure has no constant to edit, so the value is left empty and the hint marks the socket as a
// closure.
constexpr Socket_Desc _closure_in(std::string_view id) { return _in(id, T::Closure, Socket_Value{}, H::Closure); }
// The zero vector has no direction and cannot serve as a normal itself; the Context_Default hint
// sets this input apart from vectors whose default is an ordinary constant. Sharing the builder
// also gives the closure nodes the same identifier for it.
constexpr Socket_Desc _normal_in() { return _vec3_in("normal", 0, 0, 0, H::Context_Default); }

constexpr Socket_Desc _float_out(std::string_view id, float v) { return _out(id, T::Float, socket_value_float(v)); }
constexpr Socket_Desc _color_out(std::string_view id, float r, float g, float b) {
    return _out(id, T::Color_RGB, socket_value_floats(r, g, b));
}
constexpr Socket_Desc _vec3_out(std::string_view id, float x, float y, float z) {
    return _out(id, T::Vector3, socket_value_floats(x, y, z));
}
// Matches _closure_in in type, hint and empty value, so both ends of a closure link are described
// alike.
constexpr Socket_Desc _closure_out(std::string_view id) { return _out(id, T::Closure, Socket_Value{}, H::Closure); }

// ---------------------------------------------------------------------------
// Enumerations

constexpr Enum_Option _MATH_OPERATION_OPTIONS[] = {
    {"Add", 0},          {"Subtract", 1},     {"Multiply", 2},   {"Divide", 3},
    {"Power", 4},        {"Logarithm", 5},    {"Square_Root", 6}, {"Inverse_Square_Root", 7},
    {"Absolute", 8},     {"Exponent", 9},     {"Minimum", 10},   {"Maximum", 11},
    {"Less_Than", 12},   {"Greater_Than", 13}, {"Sign", 14},     {"Compare", 15},
    {"Smooth_Minimum", 16}, {"Smooth_Maximum", 17}, {"Round", 18}, {"Floor", 19},
    {"Ceil", 20},        {"Truncate", 21},    {"Fraction", 22},  {"Modulo", 23},
    {"Wrap", 24},        {"Snap", 25},        {"Pingpong", 26},  {"Sine", 27},
    {"Cosine", 28},      {"Tangent", 29},     {"Arcsine", 30},   {"Arccosine", 31},
    {"Arctangent", 32},  {"Arctan2", 33},     {"Sinh", 34},      {"Cosh", 35},
    {"Tanh", 36},        {"To_Radians", 37},  {"To_Degrees", 38},
};
// The numbers mean something only together with their own table: Add is 0 among the math
// operations but 7 here, and Divide is 3 there but 14 here. Sockets store the number, so
// renumbering an option changes the meaning of values already stored.
constexpr Enum_Option _MIX_BLEND_TYPE_OPTIONS[] = {
    {"Mix", 0},        {"Darken", 1},      {"Multiply", 2},      {"Burn", 3},       {"Lighten", 4},
    {"Screen", 5},     {"Dodge", 6},       {"Add", 7},           {"Overlay", 8},    {"Soft_Light", 9},
    {"Linear_Light", 10}, {"Difference", 11}, {"Exclusion", 12}, {"Subtract", 13},  {"Divide", 14},
    {"Hue", 15},       {"Saturation", 16}, {"Color", 17},        {"Value", 18},
};
// Option 0, Point, is what a new mapping node starts with, because _enum_in defaults to 0.
constexpr Enum_Option _MAPPING_VECTOR_TYPE_OPTIONS[] = {{"Point", 0}, {"Texture", 1}, {"Vector", 2}, {"Normal", 3}};
// Linear has number 0 and is therefore the starting interpolation of a color ramp.
constexpr Enum_Option _COLOR_RAMP_INTERPOLATION_OPTIONS[] = {
    {"Linear", 0}, {"Constant", 1}, {"Ease", 2}, {"Cardinal", 3}, {"B_Spline", 4}};
// The wave texture has two independent enumerations, this one for the pattern and the next for its
// profile; with both at 0 it starts as sine bands.
constexpr Enum_Option _WAVE_TYPE_OPTIONS[] = {{"Bands", 0}, {"Rings", 1}};
constexpr Enum_Option _WAVE_PROFILE_OPTIONS[] = {{"Sine", 0}, {"Saw", 1}, {"Triangle", 2}};

}  // namespace

// The definitions need static storage because _enum_in keeps their addresses inside constant
// socket descriptions. They stand before the socket lists since those lists refer to them.
constexpr Enum_Def MATH_OPERATION_ENUM = {"core:math_operation", _MATH_OPERATION_OPTIONS};
constexpr Enum_Def MIX_BLEND_TYPE_ENUM = {"core:blend_type", _MIX_BLEND_TYPE_OPTIONS};
// The prefix in the identifier follows the node family that uses the table: "blender" here, "core"
// for the two tables used by the core nodes.
constexpr Enum_Def MAPPING_VECTOR_TYPE_ENUM = {"blender:mapping_vector_type", _MAPPING_VECTOR_TYPE_OPTIONS};
constexpr Enum_Def COLOR_RAMP_INTERPOLATION_ENUM = {"blender:color_ramp_interpolation",
                                                     _COLOR_RAMP_INTERPOLATION_OPTIONS};
constexpr Enum_Def WAVE_TYPE_ENUM = {"blender:wave_type", _WAVE_TYPE_OPTIONS};
constexpr Enum_Def WAVE_PROFILE_ENUM = {"blender:wave_profile", _WAVE_PROFILE_OPTIONS};

// ---------------------------------------------------------------------------
// Socket lists, in catalogue order (inputs first, then outputs).

namespace {

// One closure input and no output: the node ends a graph, in line with its Terminal nature.
constexpr Socket_Desc _LUMAREK_SURFACE_OUTPUT[] = {_closure_in("surface")};
// By default the base and specular weights are 1, while the transmission, subsurface, coat, fuzz
// and thin film weights and the emission luminance are 0. The colors, roughnesses and iors of
// those parts are starting points for when their weight is raised. Inputs such as ior, radius,
// thickness and luminance use _float_in because their useful values go beyond 1.
constexpr Socket_Desc _LUMAREK_OPEN_PBR_SURFACE[] = {
    _float_in01("base_weight", 1),
    _color_in("base_color", 0.8f, 0.8f, 0.8f),
    _float_in01("base_roughness", 0),
    _float_in01("base_metalness", 0),
    _float_in01("specular_weight", 1),
    _color_in("specular_color", 1, 1, 1),
    _float_in01("specular_roughness", 0.3f),
    _float_in("specular_ior", 1.5f),
    _float_in01("transmission_weight", 0),
    _color_in("transmission_color", 1, 1, 1),
    _float_in01("transmission_dispersion_scale", 0),
    _float_in("transmission_dispersion_abbe", 20),
    _float_in01("subsurface_weight", 0),
    _color_in("subsurface_color", 0.8f, 0.8f, 0.8f),
    _float_in("subsurface_radius", 1),
    _float_in01("coat_weight", 0),
    _color_in("coat_color", 1, 1, 1),
    _float_in01("coat_roughness", 0),
    _float_in("coat_ior", 1.5f),
    _float_in01("coat_darkening", 1),
    _float_in01("fuzz_weight", 0),
    _color_in("fuzz_color", 1, 1, 1),
    _float_in01("fuzz_roughness", 0.5f),
    _float_in01("thin_film_weight", 0),
    _float_in("thin_film_thickness", 500),
    _float_in("thin_film_ior", 1.4f),
    _float_in("emission_luminance", 0),
    _color_in("emission_color", 1, 1, 1),
    _float_in01("geometry_opacity", 1),
    _bool_in("geometry_thin_walled", false),
    _normal_in(),
    _closure_out("surface"),
};
// The image is chosen by an integer with the Texture_Index hint, not by a name. The uv input
// carries the Context_Default hint, so its (0, 0) is not meant as an ordinary constant coordinate.
constexpr Socket_Desc _LUMAREK_IMAGE_TEXTURE[] = {
    _vec2_in("uv", 0, 0, H::Context_Default),
    _int_in("texture_index", 0, H::Texture_Index),
    _string_in("colorspace", "srgb_rec709_scene", H::Inline_Property),
    _color_out("color", 1, 1, 1),
    _float_out("alpha", 1),
};
// One attribute is offered in several shapes at once, as color, vector, single factor and alpha,
// so the choice is made by the output that is linked rather than by a type setting.
constexpr Socket_Desc _LUMAREK_ATTRIBUTE[] = {
    _string_in("mesh_name", ""),
    _string_in("attribute_name", "Col"),
    _color_out("color", 1, 1, 1),
    _vec3_out("vector", 0, 0, 0),
    _float_out("fac", 1),
    _float_out("alpha", 1),
};
// Both ends are declared as Float. Its schema has the nature Custom rather than Pure_Function,
// which sets it apart from the arithmetic nodes.
constexpr Socket_Desc _CORE_REROUTE[] = {_float_in("input", 0), _float_out("output", 0)};
// With no inputs, the constant can only live in the value of the output socket; the same goes for
// constant_float.
constexpr Socket_Desc _CORE_CONSTANT_COLOR[] = {_color_out("color", 0.8f, 0.8f, 0.8f)};
// Group expansion gives a used-up instance the type id CONSTANT_FLOAT_TYPE_ID without rebuilding
// its sockets, so a node with that id need not have exactly this list.
constexpr Socket_Desc _CORE_CONSTANT_FLOAT[] = {_float_out("value", 1)};
// The output is called "bsdf" here and on the microfacet, conductor and dielectric nodes, but
// "closure" on the coat, fuzz, thin film, emission, mix and add nodes. Lookups compare identifiers
// exactly, so the two are not interchangeable.
constexpr Socket_Desc _CORE_CLOSURE_DIFFUSE[] = {
    _color_in("color", 0.8f, 0.8f, 0.8f),
    _float_in01("roughness", 0),
    _normal_in(),
    _closure_out("bsdf"),
};
// The ior of 1.5 is typical of glass and equals the specular_ior default of open_pbr_surface.
constexpr Socket_Desc _CORE_CLOSURE_MICROFACET_GGX[] = {
    _color_in("color", 1, 1, 1), _float_in01("roughness", 0.2f), _float_in("ior", 1.5f), _normal_in(),
    _closure_out("bsdf"),
};
// A metal is described by its colors alone: `color` defaults to a warm gold tone, `f82_tint` is
// white, and there is no ior input.
constexpr Socket_Desc _CORE_CLOSURE_CONDUCTOR[] = {
    _color_in("color", 1, 0.8f, 0.5f), _float_in01("roughness", 0.1f), _color_in("f82_tint", 1, 1, 1), _normal_in(),
    _closure_out("bsdf"),
};
// The ior and dispersion defaults agree with those of open_pbr_surface: ior 1.5, dispersion scale
// 0 and Abbe number 20. A higher Abbe number means weaker dispersion.
constexpr Socket_Desc _CORE_CLOSURE_DIELECTRIC_TRANSMISSION[] = {
    _color_in("color", 1, 1, 1),
    _float_in01("roughness", 0),
    _float_in("ior", 1.5f),
    _float_in01("dispersion_scale", 0),
    _float_in("dispersion_abbe", 20),
    _normal_in(),
    _closure_out("bsdf"),
};
// The remaining defaults equal the coat_* inputs of open_pbr_surface, but the weight is 1 instead
// of 0: a separate coat node is present as soon as it is used. It has no closure input for a base,
// which fits its Closure_Leaf nature.
constexpr Socket_Desc _CORE_CLOSURE_COAT[] = {
    _float_in01("weight", 1),
    _color_in("color", 1, 1, 1),
    _float_in01("roughness", 0),
    _float_in("ior", 1.5f),
    _float_in01("darkening", 1),
    _normal_in(),
    _closure_out("closure"),
};
// As with the coat, only the weight differs from the fuzz_* defaults of open_pbr_surface, 1 here
// against 0 there.
constexpr Socket_Desc _CORE_CLOSURE_FUZZ[] = {
    _float_in01("weight", 1), _color_in("color", 1, 1, 1), _float_in01("roughness", 0.5f), _normal_in(),
    _closure_out("closure"),
};
// Thickness 500 and ior 1.4 repeat the open_pbr_surface defaults. Unlike the coat and fuzz nodes,
// this one takes no normal.
constexpr Socket_Desc _CORE_CLOSURE_THIN_FILM[] = {
    _float_in01("weight", 1), _float_in("thickness", 500), _float_in("ior", 1.4f), _closure_out("closure"),
};
// Luminance starts at 1, whereas emission_luminance of open_pbr_surface starts at 0, so a new
// emission node is not dark.
constexpr Socket_Desc _CORE_CLOSURE_EMISSION[] = {
    _color_in("color", 1, 1, 1), _float_in("luminance", 1), _closure_out("closure"),
};
// A factor of 0.5 gives both closures equal shares. The nature is Closure_Mix, because the node
// combines closures instead of creating one.
constexpr Socket_Desc _CORE_CLOSURE_MIX[] = {
    _float_in01("factor", 0.5f), _closure_in("closure_a"), _closure_in("closure_b"), _closure_out("closure"),
};
// Has no factor: the two closures are summed, not weighted against each other.
constexpr Socket_Desc _CORE_CLOSURE_ADD[] = {
    _closure_in("closure_a"), _closure_in("closure_b"), _closure_out("closure"),
};
// Each input defaults to the neutral element, so an unlinked side leaves the other unchanged: 0
// for the sum here, 1 for the product below. The output values agree, 0 + 0 = 0 and 1 * 1 = 1.
constexpr Socket_Desc _CORE_ADD_FLOAT[] = {_float_in("a", 0), _float_in("b", 0), _float_out("result", 0)};
constexpr Socket_Desc _CORE_MULTIPLY_FLOAT[] = {_float_in("a", 1), _float_in("b", 1), _float_out("result", 1)};
// The list is the same for every operation, so value2 is present even for those that take one
// operand, such as Square_Root.
constexpr Socket_Desc _CORE_MATH[] = {
    _float_in("value1", 0.5f),
    _float_in("value2", 0.5f),
    _enum_in("operation", &MATH_OPERATION_ENUM),
    _bool_in("use_clamp", false),
    _float_out("value", 0),
};
// Factor 1 with blend type 0, Mix, selects `b` entirely. As `a` and `b` start out equal, the
// result is the same gray. Clamping is on for the factor and off for the result.
constexpr Socket_Desc _CORE_MIX_COLOR[] = {
    _float_in01("factor", 1),
    _color_in("a", 0.5f, 0.5f, 0.5f),
    _color_in("b", 0.5f, 0.5f, 0.5f),
    _enum_in("blend_type", &MIX_BLEND_TYPE_ENUM),
    _bool_in("clamp_factor", true),
    _bool_in("clamp_result", false),
    _color_out("result", 0.5f, 0.5f, 0.5f),
};
// Each output default is the matching component of the default color, 0.8.
constexpr Socket_Desc _CORE_SEPARATE_COLOR[] = {
    _color_in("color", 0.8f, 0.8f, 0.8f),
    _float_out("red", 0.8f),
    _float_out("green", 0.8f),
    _float_out("blue", 0.8f),
};
constexpr Socket_Desc _BLENDER_MATERIAL_OUTPUT[] = {_closure_in("surface")};
// (0.5, 0.5, 1) is the usual encoding of an undisturbed tangent-space normal: 2 * 0.5 - 1 = 0 and
// 2 * 1 - 1 = 1 give (0, 0, 1). The strength has no 0..1 range here, unlike that of the bump node.
constexpr Socket_Desc _BLENDER_NORMAL_MAP[] = {
    _float_in("strength", 1), _color_in("color", 0.5f, 0.5f, 1), _vec3_out("normal", 0, 0, 0),
};
// A constant height has no slope, so an unlinked height describes a flat surface whatever the
// strength and distance.
constexpr Socket_Desc _BLENDER_BUMP[] = {
    _float_in01("strength", 1), _float_in("distance", 0.1f), _float_in("height", 0), _vec3_out("normal", 0, 0, 0),
};
// Every output is a Vector3, including uv and window. The uv input of image_texture is a Vector2,
// so a link between them joins two different types.
constexpr Socket_Desc _BLENDER_TEX_COORD[] = {
    _vec3_out("generated", 0, 0, 0), _vec3_out("normal", 0, 0, 0), _vec3_out("uv", 0, 0, 0),
    _vec3_out("object", 0, 0, 0),    _vec3_out("camera", 0, 0, 0), _vec3_out("window", 0, 0, 0),
    _vec3_out("reflection", 0, 0, 0),
};
// Zero location, zero rotation and unit scale leave the vector unchanged. The identifier "vector"
// names both an input and the output, so it identifies a socket only together with the direction.
constexpr Socket_Desc _BLENDER_MAPPING[] = {
    _vec3_in("vector", 0, 0, 0, H::Context_Default),
    _vec3_in("location", 0, 0, 0),
    _vec3_in("rotation", 0, 0, 0),
    _vec3_in("scale", 1, 1, 1),
    _enum_in("vector_type", &MAPPING_VECTOR_TYPE_ENUM),
    _vec3_out("vector", 0, 0, 0),
};
// Holds only the sockets that exist once per node. The stops come from the element list below,
// which the schema repeats between 1 and 32 times, with 2 as the default.
constexpr Socket_Desc _BLENDER_COLOR_RAMP[] = {
    _float_in01("fac", 0.5f),
    _enum_in("interpolation", &COLOR_RAMP_INTERPOLATION_ENUM),
    _color_out("color", 1, 1, 1),
    _float_out("alpha", 1),
};
// Describes one stop of the ramp, its position and color. These are not part of the fixed list, so
// schema_find_socket does not find them.
constexpr Socket_Desc _BLENDER_COLOR_RAMP_ELEMENT[] = {
    _float_in01("pos", 0),
    _color_in("col", 1, 1, 1),
};
// Scale, detail and lacunarity have defaults above 1 and so use _float_in; only the roughness is
// given the 0..1 range.
constexpr Socket_Desc _BLENDER_TEX_NOISE[] = {
    _vec3_in("vector", 0, 0, 0, H::Context_Default),
    _float_in("scale", 5),
    _float_in("detail", 2),
    _float_in01("roughness", 0.5f),
    _float_in("lacunarity", 2),
    _float_in("distortion", 0),
    _bool_in("normalize", true),
    _float_out("fac", 0),
    _color_out("color", 0, 0, 0),
};
// Shares the scale, distortion and detail defaults of the noise texture, 5, 0 and 2. Its roughness
// is named detail_roughness, so settings cannot be carried over between the two by identifier
// alone.
constexpr Socket_Desc _BLENDER_TEX_WAVE[] = {
    _vec3_in("vector", 0, 0, 0, H::Context_Default),
    _float_in("scale", 5),
    _float_in("distortion", 0),
    _float_in("detail", 2),
    _float_in("detail_scale", 1),
    _float_in01("detail_roughness", 0.5f),
    _float_in("phase_offset", 0),
    _enum_in("wave_type", &WAVE_TYPE_ENUM),
    _enum_in("wave_profile", &WAVE_PROFILE_ENUM),
    _float_out("fac", 0),
    _color_out("color", 0, 0, 0),
};
// The four curves c, r, g and b each use a point count and two points. The defaults (0, 0) and (1,
// 1) form the identity line, so the color passes unchanged. The count and the points are separate
// sockets and have to agree when edited.
constexpr Socket_Desc _BLENDER_RGB_CURVE[] = {
    _float_in01("factor", 1),
    _color_in("color", 1, 1, 1),
    _int_in("c_count", 2, H::Inline_Property),
    _vec2_in("c_pt_0", 0, 0, H::Inline_Property),
    _vec2_in("c_pt_1", 1, 1, H::Inline_Property),
    _int_in("r_count", 2, H::Inline_Property),
    _vec2_in("r_pt_0", 0, 0, H::Inline_Property),
    _vec2_in("r_pt_1", 1, 1, H::Inline_Property),
    _int_in("g_count", 2, H::Inline_Property),
    _vec2_in("g_pt_0", 0, 0, H::Inline_Property),
    _vec2_in("g_pt_1", 1, 1, H::Inline_Property),
    _int_in("b_count", 2, H::Inline_Property),
    _vec2_in("b_pt_0", 0, 0, H::Inline_Property),
    _vec2_in("b_pt_1", 1, 1, H::Inline_Property),
    _color_out("color", 1, 1, 1),
};
// A hue of 0.5 is the neutral middle of the shift, and saturation and value 1 change nothing, so
// the default color 0.8 comes out as 0.8.
constexpr Socket_Desc _BLENDER_HUE_SATURATION[] = {
    _float_in01("hue", 0.5f),
    _float_in("saturation", 1),
    _float_in("value", 1),
    _float_in01("factor", 1),
    _color_in("color", 0.8f, 0.8f, 0.8f),
    _color_out("color", 0.8f, 0.8f, 0.8f),
};
// At factor 1 the inversion is complete: black becomes 1 - 0 = 1, the white stored at the output.
constexpr Socket_Desc _BLENDER_INVERT[] = {
    _float_in01("factor", 1), _color_in("color", 0, 0, 0), _color_out("color", 1, 1, 1),
};
// An exponent of 1 leaves the color unchanged.
constexpr Socket_Desc _BLENDER_GAMMA[] = {
    _color_in("color", 1, 1, 1), _float_in("gamma", 1), _color_out("color", 1, 1, 1),
};
// The indices are Float sockets: the builders above offer no integer output.
constexpr Socket_Desc _BLENDER_OBJECT_INFO[] = {
    _vec3_out("location", 0, 0, 0), _color_out("color", 1, 1, 1),    _float_out("alpha", 1),
    _float_out("object_index", 0),  _float_out("material_index", 0), _float_out("random", 0),
};
// Backfacing is a Float, not a Boolean, so it can go directly into arithmetic. Pointiness starts
// at 0.5, the neutral middle between concave and convex.
constexpr Socket_Desc _BLENDER_GEOMETRY[] = {
    _vec3_out("position", 0, 0, 0),   _vec3_out("normal", 0, 0, 0),     _vec3_out("tangent", 0, 0, 0),
    _vec3_out("true_normal", 0, 0, 0), _vec3_out("incoming", 0, 0, 0),  _vec3_out("parametric", 0, 0, 0),
    _float_out("backfacing", 0),      _float_out("pointiness", 0.5f),   _float_out("random_per_island", 0),
};
// The mtlx nodes keep the short MaterialX input names, so "in1", "in2" and "out" recur in many
// lists and identify a socket only within its own schema.
constexpr Socket_Desc _MTLX_ADD_COLOR3[] = {
    _color_in("in1", 0, 0, 0), _color_in("in2", 0, 0, 0), _color_out("out", 0, 0, 0),
};
// in2 defaults to 1, so with only in1 linked the color passes through; the default product is 0 *
// 1 = 0.
constexpr Socket_Desc _MTLX_MULTIPLY_COLOR3[] = {
    _color_in("in1", 0, 0, 0), _color_in("in2", 1, 1, 1), _color_out("out", 0, 0, 0),
};
// With in2 at 0 the subtraction leaves in1 as it is.
constexpr Socket_Desc _MTLX_SUBTRACT_COLOR3[] = {
    _color_in("in1", 0, 0, 0), _color_in("in2", 0, 0, 0), _color_out("out", 0, 0, 0),
};
// The divisor defaults to 1, which keeps an unlinked in2 from dividing by zero.
constexpr Socket_Desc _MTLX_DIVIDE_COLOR3[] = {
    _color_in("in1", 1, 1, 1), _color_in("in2", 1, 1, 1), _color_out("out", 1, 1, 1),
};
// The exponent in2 defaults to 1, so a linked in1 passes unchanged.
constexpr Socket_Desc _MTLX_POWER_COLOR3[] = {
    _color_in("in1", 1, 1, 1), _color_in("in2", 1, 1, 1), _color_out("out", 1, 1, 1),
};
// The input starts at 1 because ln(1) = 0, whereas the logarithm of 0 is not finite.
constexpr Socket_Desc _MTLX_LN_COLOR3[] = {_color_in("in", 1, 1, 1), _color_out("out", 0, 0, 0)};
// Mirrors the logarithm above: exp(0) = 1.
constexpr Socket_Desc _MTLX_EXP_COLOR3[] = {_color_in("in", 0, 0, 0), _color_out("out", 1, 1, 1)};
// Foreground comes before background: a mix of 1 yields `fg` and 0 yields `bg`. That is the
// reverse of a usual (a, b, factor) order.
constexpr Socket_Desc _MTLX_MIX_COLOR3[] = {
    _color_in("fg", 0, 0, 0), _color_in("bg", 0, 0, 0), _float_in01("mix", 0.5f), _color_out("out", 0, 0, 0),
};
constexpr Socket_Desc _MTLX_MIX_FLOAT[] = {
    _float_in("fg", 0), _float_in("bg", 0), _float_in01("mix", 0.5f), _float_out("out", 0),
};
// Inversion is amount - in, here 1 - 0 = 1. The amount is a color, so each channel can have its
// own.
constexpr Socket_Desc _MTLX_INVERT_COLOR3[] = {
    _color_in("in", 0, 0, 0), _color_in("amount", 1, 1, 1), _color_out("out", 1, 1, 1),
};
constexpr Socket_Desc _MTLX_INVERT_FLOAT[] = {_float_in("in", 0), _float_in("amount", 1), _float_out("out", 1)};
// The defaults map 0..1 onto 0..1, so 0.25 stays 0.25. inlow and inhigh start apart because their
// difference is the divisor.
constexpr Socket_Desc _MTLX_REMAP_FLOAT[] = {
    _float_in("in", 0),     _float_in("inlow", 0),   _float_in("inhigh", 1),
    _float_in("outlow", 0), _float_in("outhigh", 1), _float_out("out", 0),
};
// All limits are colors, so each channel is remapped with its own range.
constexpr Socket_Desc _MTLX_REMAP_COLOR3[] = {
    _color_in("in", 0, 0, 0),     _color_in("inlow", 0, 0, 0),   _color_in("inhigh", 1, 1, 1),
    _color_in("outlow", 0, 0, 0), _color_in("outhigh", 1, 1, 1), _color_out("out", 0, 0, 0),
};
// The contrast is (in - pivot) * amount + pivot. Amount 1 changes nothing: (0 - 0.5) * 1 + 0.5 =
// 0.
constexpr Socket_Desc _MTLX_CONTRAST_FLOAT[] = {
    _float_in("in", 0), _float_in("amount", 1), _float_in("pivot", 0.5f), _float_out("out", 0),
};
constexpr Socket_Desc _MTLX_CONTRAST_COLOR3[] = {
    _color_in("in", 0, 0, 0), _color_in("amount", 1, 1, 1), _color_in("pivot", 0.5f, 0.5f, 0.5f),
    _color_out("out", 0, 0, 0),
};
// The limits are ordinary inputs and can be linked; 0 and 1 are only their defaults.
constexpr Socket_Desc _MTLX_CLAMP_FLOAT[] = {
    _float_in("in", 0), _float_in("low", 0), _float_in("high", 1), _float_out("out", 0),
};
constexpr Socket_Desc _MTLX_CLAMP_COLOR3[] = {
    _color_in("in", 0, 0, 0), _color_in("low", 0, 0, 0), _color_in("high", 1, 1, 1), _color_out("out", 0, 0, 0),
};
// Index 0 selects the first channel, red. The description gives the index no range, so it does not
// itself limit it to 0..2.
constexpr Socket_Desc _MTLX_EXTRACT_COLOR3[] = {_color_in("in", 0, 0, 0), _int_in("index", 0), _float_out("out", 0)};
// The outputs are named outr, outg and outb, while separate_color calls its own red, green and
// blue.
constexpr Socket_Desc _MTLX_SEPARATE3_COLOR3[] = {
    _color_in("in", 0, 0, 0), _float_out("outr", 0), _float_out("outg", 0), _float_out("outb", 0),
};
constexpr Socket_Desc _MTLX_COMBINE3_COLOR3[] = {
    _float_in("in1", 0), _float_in("in2", 0), _float_in("in3", 0), _color_out("out", 0, 0, 0),
};
// Both inputs start as the same unit vector, whose dot product with itself is 1.
constexpr Socket_Desc _MTLX_DOTPRODUCT_VECTOR3[] = {
    _vec3_in("in1", 0, 0, 1), _vec3_in("in2", 0, 0, 1), _float_out("out", 1),
};
// The default is already of unit length; a zero vector could not be normalized.
constexpr Socket_Desc _MTLX_NORMALIZE_VECTOR3[] = {_vec3_in("in", 0, 0, 1), _vec3_out("out", 0, 0, 1)};
// A single float fills all three channels, so 0 gives black.
constexpr Socket_Desc _MTLX_CONVERT_FLOAT_COLOR3[] = {_float_in("in", 0), _color_out("out", 0, 0, 0)};
constexpr Socket_Desc _MTLX_CONVERT_COLOR3[] = {_color_in("in", 0, 0, 0), _color_out("out", 0, 0, 0)};
// Takes and yields three-component texture coordinates despite its name.
constexpr Socket_Desc _MTLX_PLACE2D_VECTOR2[] = {
    _vec3_in("texcoord", 0, 0, 0, H::Context_Default),
    _vec2_in("pivot", 0, 0),
    _vec2_in("scale", 1, 1),
    _float_in("rotate", 0),
    _vec2_in("offset", 0, 0),
    _vec3_out("out", 0, 0, 0),
};
// Both outputs are colors, holding one index and one extinction value per channel. The closure
// nodes take their ior as a single Float, so this "ior" differs in type from theirs.
constexpr Socket_Desc _MTLX_ARTISTIC_IOR[] = {
    _color_in("reflectivity", 0.9f, 0.9f, 0.9f),
    _color_in("edge_color", 1, 1, 1),
    _color_out("ior", 0.9f, 0.9f, 0.9f),
    _color_out("extinction", 1, 1, 1),
};

}  // namespace

// ---------------------------------------------------------------------------
// Schemas

#define NODES_SCHEMA(CONST, NS, NAME, NATURE, SOCKETS) \
    constexpr Node_Schema CONST = {node_type_id(NS, NAME), NS, NAME, Node_Nature::NATURE, SOCKETS, \
                                 Schema_Dynamic_Kind::None, {}, 0, 0, 0, nullptr};
// For the group interface nodes, whose sockets differ from group to group and so cannot be listed
// in a schema. Like the macro above it supplies the final semicolon, so its uses have none.
#define NODES_SCHEMA_NO_SOCKETS(CONST, NS, NAME, NATURE) \
    constexpr Node_Schema CONST = {node_type_id(NS, NAME), NS, NAME, Node_Nature::NATURE, {}, \
                                 Schema_Dynamic_Kind::None, {}, 0, 0, 0, nullptr};

// The type id is computed from the namespace and the name, so renaming either gives the type a new
// id and nodes that hold the old one no longer find a schema. The macros fix the dynamic kind to
// None; group_instance and color_ramp need another kind and are therefore written out in full.
NODES_SCHEMA(LUMAREK_SURFACE_OUTPUT_SCHEMA, "lumarek", "surface_output", Terminal, _LUMAREK_SURFACE_OUTPUT)
NODES_SCHEMA(LUMAREK_OPEN_PBR_SURFACE_SCHEMA, "lumarek", "open_pbr_surface", Closure_Leaf, _LUMAREK_OPEN_PBR_SURFACE)
NODES_SCHEMA(LUMAREK_IMAGE_TEXTURE_SCHEMA, "lumarek", "image_texture", Texture_Sample, _LUMAREK_IMAGE_TEXTURE)
NODES_SCHEMA(LUMAREK_ATTRIBUTE_SCHEMA, "lumarek", "attribute", Context_Input, _LUMAREK_ATTRIBUTE)
constexpr Node_Schema CORE_GROUP_INSTANCE_SCHEMA = {node_type_id("core", "group_instance"), "core", "group_instance",
                                                    Node_Nature::Custom, {}, Schema_Dynamic_Kind::Group, {}, 0, 0, 0, nullptr};
// Expansion matches the j-th output of this node with the j-th input of the instance, and
// group_output in the same way, so the order of the sockets forms the interface, not their
// identifiers.
NODES_SCHEMA_NO_SOCKETS(CORE_GROUP_INPUT_SCHEMA, "core", "group_input", Context_Input)
NODES_SCHEMA_NO_SOCKETS(CORE_GROUP_OUTPUT_SCHEMA, "core", "group_output", Terminal)
NODES_SCHEMA(CORE_REROUTE_SCHEMA, "core", "reroute", Custom, _CORE_REROUTE)
NODES_SCHEMA(CORE_CONSTANT_COLOR_SCHEMA, "core", "constant_color", Pure_Function, _CORE_CONSTANT_COLOR)
NODES_SCHEMA(CORE_CONSTANT_FLOAT_SCHEMA, "core", "constant_float", Pure_Function, _CORE_CONSTANT_FLOAT)
NODES_SCHEMA(CORE_CLOSURE_DIFFUSE_SCHEMA, "core", "closure_diffuse", Closure_Leaf, _CORE_CLOSURE_DIFFUSE)
NODES_SCHEMA(CORE_CLOSURE_MICROFACET_GGX_SCHEMA, "core", "closure_microfacet_ggx", Closure_Leaf,
             _CORE_CLOSURE_MICROFACET_GGX)
NODES_SCHEMA(CORE_CLOSURE_CONDUCTOR_SCHEMA, "core", "closure_conductor", Closure_Leaf, _CORE_CLOSURE_CONDUCTOR)
NODES_SCHEMA(CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA, "core", "closure_dielectric_transmission", Closure_Leaf,
             _CORE_CLOSURE_DIELECTRIC_TRANSMISSION)
NODES_SCHEMA(CORE_CLOSURE_COAT_SCHEMA, "core", "closure_coat", Closure_Leaf, _CORE_CLOSURE_COAT)
NODES_SCHEMA(CORE_CLOSURE_FUZZ_SCHEMA, "core", "closure_fuzz", Closure_Leaf, _CORE_CLOSURE_FUZZ)
NODES_SCHEMA(CORE_CLOSURE_THIN_FILM_SCHEMA, "core", "closure_thin_film", Closure_Leaf, _CORE_CLOSURE_THIN_FILM)
NODES_SCHEMA(CORE_CLOSURE_EMISSION_SCHEMA, "core", "closure_emission", Closure_Leaf, _CORE_CLOSURE_EMISSION)
NODES_SCHEMA(CORE_CLOSURE_MIX_SCHEMA, "core", "closure_mix", Closure_Mix, _CORE_CLOSURE_MIX)
NODES_SCHEMA(CORE_CLOSURE_ADD_SCHEMA, "core", "closure_add", Closure_Mix, _CORE_CLOSURE_ADD)
NODES_SCHEMA(CORE_ADD_FLOAT_SCHEMA, "core", "add_float", Pure_Function, _CORE_ADD_FLOAT)
NODES_SCHEMA(CORE_MULTIPLY_FLOAT_SCHEMA, "core", "multiply_float", Pure_Function, _CORE_MULTIPLY_FLOAT)
NODES_SCHEMA(CORE_MATH_SCHEMA, "core", "math", Pure_Function, _CORE_MATH)
NODES_SCHEMA(CORE_MIX_COLOR_SCHEMA, "core", "mix_color", Pure_Function, _CORE_MIX_COLOR)
NODES_SCHEMA(CORE_SEPARATE_COLOR_SCHEMA, "core", "separate_color", Pure_Function, _CORE_SEPARATE_COLOR)
NODES_SCHEMA(BLENDER_MATERIAL_OUTPUT_SCHEMA, "blender", "material_output", Terminal, _BLENDER_MATERIAL_OUTPUT)
NODES_SCHEMA(BLENDER_NORMAL_MAP_SCHEMA, "blender", "normal_map", Pure_Function, _BLENDER_NORMAL_MAP)
NODES_SCHEMA(BLENDER_BUMP_SCHEMA, "blender", "bump", Pure_Function, _BLENDER_BUMP)
NODES_SCHEMA(BLENDER_TEX_COORD_SCHEMA, "blender", "tex_coord", Context_Input, _BLENDER_TEX_COORD)
NODES_SCHEMA(BLENDER_MAPPING_SCHEMA, "blender", "mapping", Pure_Function, _BLENDER_MAPPING)
constexpr Node_Schema BLENDER_COLOR_RAMP_SCHEMA = {
    node_type_id("blender", "color_ramp"),
    "blender",
    "color_ramp",
    Node_Nature::Pure_Function,
    _BLENDER_COLOR_RAMP,
    Schema_Dynamic_Kind::Variadic,
    _BLENDER_COLOR_RAMP_ELEMENT,
    1,   // min_elements
    32,  // max_elements
    2,   // default_elements
    nullptr,
};
// For the mtlx entries below, the ND_ prefix is part of the name and therefore of the type id. A
// new schema must also be entered in STANDARD_SCHEMAS, or the lookup cannot find it.
NODES_SCHEMA(BLENDER_TEX_NOISE_SCHEMA, "blender", "tex_noise", Pure_Function, _BLENDER_TEX_NOISE)
NODES_SCHEMA(BLENDER_TEX_WAVE_SCHEMA, "blender", "tex_wave", Pure_Function, _BLENDER_TEX_WAVE)
NODES_SCHEMA(BLENDER_RGB_CURVE_SCHEMA, "blender", "rgb_curve", Pure_Function, _BLENDER_RGB_CURVE)
NODES_SCHEMA(BLENDER_HUE_SATURATION_SCHEMA, "blender", "hue_saturation", Pure_Function, _BLENDER_HUE_SATURATION)
NODES_SCHEMA(BLENDER_INVERT_SCHEMA, "blender", "invert", Pure_Function, _BLENDER_INVERT)
NODES_SCHEMA(BLENDER_GAMMA_SCHEMA, "blender", "gamma", Pure_Function, _BLENDER_GAMMA)
NODES_SCHEMA(BLENDER_OBJECT_INFO_SCHEMA, "blender", "object_info", Context_Input, _BLENDER_OBJECT_INFO)
NODES_SCHEMA(BLENDER_GEOMETRY_SCHEMA, "blender", "geometry", Context_Input, _BLENDER_GEOMETRY)
NODES_SCHEMA(MTLX_ADD_COLOR3_SCHEMA, "mtlx", "ND_add_color3", Pure_Function, _MTLX_ADD_COLOR3)
NODES_SCHEMA(MTLX_MULTIPLY_COLOR3_SCHEMA, "mtlx", "ND_multiply_color3", Pure_Function, _MTLX_MULTIPLY_COLOR3)
NODES_SCHEMA(MTLX_SUBTRACT_COLOR3_SCHEMA, "mtlx", "ND_subtract_color3", Pure_Function, _MTLX_SUBTRACT_COLOR3)
NODES_SCHEMA(MTLX_DIVIDE_COLOR3_SCHEMA, "mtlx", "ND_divide_color3", Pure_Function, _MTLX_DIVIDE_COLOR3)
NODES_SCHEMA(MTLX_POWER_COLOR3_SCHEMA, "mtlx", "ND_power_color3", Pure_Function, _MTLX_POWER_COLOR3)
NODES_SCHEMA(MTLX_LN_COLOR3_SCHEMA, "mtlx", "ND_ln_color3", Pure_Function, _MTLX_LN_COLOR3)
NODES_SCHEMA(MTLX_EXP_COLOR3_SCHEMA, "mtlx", "ND_exp_color3", Pure_Function, _MTLX_EXP_COLOR3)
NODES_SCHEMA(MTLX_MIX_COLOR3_SCHEMA, "mtlx", "ND_mix_color3", Pure_Function, _MTLX_MIX_COLOR3)
NODES_SCHEMA(MTLX_MIX_FLOAT_SCHEMA, "mtlx", "ND_mix_float", Pure_Function, _MTLX_MIX_FLOAT)
NODES_SCHEMA(MTLX_INVERT_COLOR3_SCHEMA, "mtlx", "ND_invert_color3", Pure_Function, _MTLX_INVERT_COLOR3)
NODES_SCHEMA(MTLX_INVERT_FLOAT_SCHEMA, "mtlx", "ND_invert_float", Pure_Function, _MTLX_INVERT_FLOAT)
NODES_SCHEMA(MTLX_REMAP_FLOAT_SCHEMA, "mtlx", "ND_remap_float", Pure_Function, _MTLX_REMAP_FLOAT)
NODES_SCHEMA(MTLX_REMAP_COLOR3_SCHEMA, "mtlx", "ND_remap_color3", Pure_Function, _MTLX_REMAP_COLOR3)
NODES_SCHEMA(MTLX_CONTRAST_FLOAT_SCHEMA, "mtlx", "ND_contrast_float", Pure_Function, _MTLX_CONTRAST_FLOAT)
NODES_SCHEMA(MTLX_CONTRAST_COLOR3_SCHEMA, "mtlx", "ND_contrast_color3", Pure_Function, _MTLX_CONTRAST_COLOR3)
NODES_SCHEMA(MTLX_CLAMP_FLOAT_SCHEMA, "mtlx", "ND_clamp_float", Pure_Function, _MTLX_CLAMP_FLOAT)
NODES_SCHEMA(MTLX_CLAMP_COLOR3_SCHEMA, "mtlx", "ND_clamp_color3", Pure_Function, _MTLX_CLAMP_COLOR3)
NODES_SCHEMA(MTLX_EXTRACT_COLOR3_SCHEMA, "mtlx", "ND_extract_color3", Pure_Function, _MTLX_EXTRACT_COLOR3)
NODES_SCHEMA(MTLX_SEPARATE3_COLOR3_SCHEMA, "mtlx", "ND_separate3_color3", Pure_Function, _MTLX_SEPARATE3_COLOR3)
NODES_SCHEMA(MTLX_COMBINE3_COLOR3_SCHEMA, "mtlx", "ND_combine3_color3", Pure_Function, _MTLX_COMBINE3_COLOR3)
NODES_SCHEMA(MTLX_DOTPRODUCT_VECTOR3_SCHEMA, "mtlx", "ND_dotproduct_vector3", Pure_Function,
             _MTLX_DOTPRODUCT_VECTOR3)
NODES_SCHEMA(MTLX_NORMALIZE_VECTOR3_SCHEMA, "mtlx", "ND_normalize_vector3", Pure_Function, _MTLX_NORMALIZE_VECTOR3)
NODES_SCHEMA(MTLX_CONVERT_FLOAT_COLOR3_SCHEMA, "mtlx", "ND_convert_float_color3", Pure_Function,
             _MTLX_CONVERT_FLOAT_COLOR3)
NODES_SCHEMA(MTLX_CONVERT_COLOR3_SCHEMA, "mtlx", "ND_convert_color3", Pure_Function, _MTLX_CONVERT_COLOR3)
NODES_SCHEMA(MTLX_PLACE2D_VECTOR2_SCHEMA, "mtlx", "ND_place2d_vector2", Pure_Function, _MTLX_PLACE2D_VECTOR2)
NODES_SCHEMA(MTLX_ARTISTIC_IOR_SCHEMA, "mtlx", "ND_artistic_ior", Pure_Function, _MTLX_ARTISTIC_IOR)

#undef NODES_SCHEMA
#undef NODES_SCHEMA_NO_SOCKETS

constexpr const Node_Schema* STANDARD_SCHEMAS[STANDARD_SCHEMA_COUNT] = {
    &LUMAREK_SURFACE_OUTPUT_SCHEMA,
    &LUMAREK_OPEN_PBR_SURFACE_SCHEMA,
    &LUMAREK_IMAGE_TEXTURE_SCHEMA,
    &LUMAREK_ATTRIBUTE_SCHEMA,
    &CORE_GROUP_INSTANCE_SCHEMA,
    &CORE_GROUP_INPUT_SCHEMA,
    &CORE_GROUP_OUTPUT_SCHEMA,
    &CORE_REROUTE_SCHEMA,
    &CORE_CONSTANT_COLOR_SCHEMA,
    &CORE_CONSTANT_FLOAT_SCHEMA,
    &CORE_CLOSURE_DIFFUSE_SCHEMA,
    &CORE_CLOSURE_MICROFACET_GGX_SCHEMA,
    &CORE_CLOSURE_CONDUCTOR_SCHEMA,
    &CORE_CLOSURE_DIELECTRIC_TRANSMISSION_SCHEMA,
    &CORE_CLOSURE_COAT_SCHEMA,
    &CORE_CLOSURE_FUZZ_SCHEMA,
    &CORE_CLOSURE_THIN_FILM_SCHEMA,
    &CORE_CLOSURE_EMISSION_SCHEMA,
    &CORE_CLOSURE_MIX_SCHEMA,
    &CORE_CLOSURE_ADD_SCHEMA,
    &CORE_ADD_FLOAT_SCHEMA,
    &CORE_MULTIPLY_FLOAT_SCHEMA,
    &CORE_MATH_SCHEMA,
    &CORE_MIX_COLOR_SCHEMA,
    &CORE_SEPARATE_COLOR_SCHEMA,
    &BLENDER_MATERIAL_OUTPUT_SCHEMA,
    &BLENDER_NORMAL_MAP_SCHEMA,
    &BLENDER_BUMP_SCHEMA,
    &BLENDER_TEX_COORD_SCHEMA,
    &BLENDER_MAPPING_SCHEMA,
    &BLENDER_COLOR_RAMP_SCHEMA,
    &BLENDER_TEX_NOISE_SCHEMA,
    &BLENDER_TEX_WAVE_SCHEMA,
    &BLENDER_RGB_CURVE_SCHEMA,
    &BLENDER_HUE_SATURATION_SCHEMA,
    &BLENDER_INVERT_SCHEMA,
    &BLENDER_GAMMA_SCHEMA,
    &BLENDER_OBJECT_INFO_SCHEMA,
    &BLENDER_GEOMETRY_SCHEMA,
    &MTLX_ADD_COLOR3_SCHEMA,
    &MTLX_MULTIPLY_COLOR3_SCHEMA,
    &MTLX_SUBTRACT_COLOR3_SCHEMA,
    &MTLX_DIVIDE_COLOR3_SCHEMA,
    &MTLX_POWER_COLOR3_SCHEMA,
    &MTLX_LN_COLOR3_SCHEMA,
    &MTLX_EXP_COLOR3_SCHEMA,
    &MTLX_MIX_COLOR3_SCHEMA,
    &MTLX_MIX_FLOAT_SCHEMA,
    &MTLX_INVERT_COLOR3_SCHEMA,
    &MTLX_INVERT_FLOAT_SCHEMA,
    &MTLX_REMAP_FLOAT_SCHEMA,
    &MTLX_REMAP_COLOR3_SCHEMA,
    &MTLX_CONTRAST_FLOAT_SCHEMA,
    &MTLX_CONTRAST_COLOR3_SCHEMA,
    &MTLX_CLAMP_FLOAT_SCHEMA,
    &MTLX_CLAMP_COLOR3_SCHEMA,
    &MTLX_EXTRACT_COLOR3_SCHEMA,
    &MTLX_SEPARATE3_COLOR3_SCHEMA,
    &MTLX_COMBINE3_COLOR3_SCHEMA,
    &MTLX_DOTPRODUCT_VECTOR3_SCHEMA,
    &MTLX_NORMALIZE_VECTOR3_SCHEMA,
    &MTLX_CONVERT_FLOAT_COLOR3_SCHEMA,
    &MTLX_CONVERT_COLOR3_SCHEMA,
    &MTLX_PLACE2D_VECTOR2_SCHEMA,
    &MTLX_ARTISTIC_IOR_SCHEMA,
};

// Returns a pointer to constant data that lives as long as the program, so callers may keep it and
// must not free it. An unknown id gives null, which callers have to handle, as the graph dump does
// with its fallback names.
const Node_Schema* schema_find_by_type_id(Node_Type_Id type_id) {
    // Every slot is dereferenced without a null test, so the table must have exactly
    // STANDARD_SCHEMA_COUNT entries; a shorter list would leave null pointers at its end.
    for (const Node_Schema* s : STANDARD_SCHEMAS) {
        if (s->type_id == type_id) return s;
    }
    return nullptr;
}

// Accepts a null schema, so the result of schema_find_by_type_id can be passed on directly. Only
// the fixed sockets are searched: the group nodes, whose lists are empty, always give null.
const Socket_Desc* schema_find_socket(const Node_Schema* schema, bool is_output, std::string_view identifier) {
    if (schema == nullptr) return nullptr;
    for (const Socket_Desc& d : schema->sockets) {
        // The direction is part of the key because some nodes use one identifier on both sides,
        // such as "vector" of mapping or "color" of gamma. The comparison is exact and
        // case-sensitive.
        if (d.is_output == is_output && d.identifier == identifier) return &d;
    }
    return nullptr;
}

}  // namespace nodes
