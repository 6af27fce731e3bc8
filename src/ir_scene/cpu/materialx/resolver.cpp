// Built-in node definitions, definition lookup, input resolution and
// file-name token substitution.

#include "ir_scene/cpu/materialx/resolver.h"

#include <cstring>

#include "common/format.h"
#include "ir_scene/cpu/materialx/parser.h"

namespace materialx {

// ===========================================================================
// Built-in definitions. Order matters: every lookup takes the first match.
// Defaults are text and are parsed with the port's type when used.

// Ports of the built-in definitions (generated layout: one array per row).
static constexpr Mtlx_Port_Def _OPEN_PBR_SURFACE_IN[] = {
    {"base_weight", "float", "1", "", false},
    {"base_color", "color3", "0.8, 0.8, 0.8", "", false},
    {"base_diffuse_roughness", "float", "0", "", false},
    {"base_metalness", "float", "0", "", false},
    {"specular_weight", "float", "1", "", false},
    {"specular_color", "color3", "1, 1, 1", "", false},
    {"specular_roughness", "float", "0.3", "", false},
    {"specular_ior", "float", "1.5", "", false},
    {"specular_roughness_anisotropy", "float", "0", "", false},
    {"transmission_weight", "float", "0", "", false},
    {"transmission_color", "color3", "1, 1, 1", "", false},
    {"transmission_depth", "float", "0", "", false},
    {"transmission_scatter", "color3", "0, 0, 0", "", false},
    {"transmission_scatter_anisotropy", "float", "0", "", false},
    {"transmission_dispersion_scale", "float", "0", "", false},
    {"transmission_dispersion_abbe_number", "float", "20", "", false},
    {"subsurface_weight", "float", "0", "", false},
    {"subsurface_color", "color3", "0.8, 0.8, 0.8", "", false},
    {"subsurface_radius", "float", "1", "", false},
    {"subsurface_radius_scale", "color3", "1, 0.5, 0.25", "", false},
    {"subsurface_scatter_anisotropy", "float", "0", "", false},
    {"fuzz_weight", "float", "0", "", false},
    {"fuzz_color", "color3", "1, 1, 1", "", false},
    {"fuzz_roughness", "float", "0.5", "", false},
    {"coat_weight", "float", "0", "", false},
    {"coat_color", "color3", "1, 1, 1", "", false},
    {"coat_roughness", "float", "0", "", false},
    {"coat_roughness_anisotropy", "float", "0", "", false},
    {"coat_ior", "float", "1.6", "", false},
    {"coat_darkening", "float", "1", "", false},
    {"thin_film_weight", "float", "0", "", false},
    {"thin_film_thickness", "float", "0.5", "", false},
    {"thin_film_ior", "float", "1.4", "", false},
    {"emission_luminance", "float", "0", "", false},
    {"emission_color", "color3", "1, 1, 1", "", false},
    {"geometry_opacity", "float", "1", "", false},
    {"geometry_thin_walled", "boolean", "false", "", true},
    {"geometry_normal", "vector3", "", "Nworld", false},
    {"geometry_coat_normal", "vector3", "", "Nworld", false},
    {"geometry_tangent", "vector3", "", "Tworld", false},
    {"geometry_coat_tangent", "vector3", "", "Tworld", false},
};
static constexpr Mtlx_Port_Def _OPEN_PBR_SURFACE_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// The lookups below read the fields of a row as port name, type, default text and default
// geometric property. A port such as `normal` has no text but names Nworld, so when nothing is
// authored mtlx_resolve_node_input reports no value, sets the geomprop kind to Normal and still
// returns true.
static constexpr Mtlx_Port_Def _STANDARD_SURFACE_IN[] = {
    {"base", "float", "1", "", false},
    {"base_color", "color3", "0.8, 0.8, 0.8", "", false},
    {"diffuse_roughness", "float", "0", "", false},
    {"metalness", "float", "0", "", false},
    {"specular", "float", "1", "", false},
    {"specular_color", "color3", "1, 1, 1", "", false},
    {"specular_roughness", "float", "0.2", "", false},
    {"specular_IOR", "float", "1.5", "", false},
    {"specular_anisotropy", "float", "0", "", false},
    {"specular_rotation", "float", "0", "", false},
    {"transmission", "float", "0", "", false},
    {"transmission_color", "color3", "1, 1, 1", "", false},
    {"transmission_depth", "float", "0", "", false},
    {"subsurface", "float", "0", "", false},
    {"subsurface_color", "color3", "1, 1, 1", "", false},
    {"subsurface_radius", "color3", "1, 1, 1", "", false},
    {"sheen", "float", "0", "", false},
    {"sheen_color", "color3", "1, 1, 1", "", false},
    {"sheen_roughness", "float", "0.3", "", false},
    {"coat", "float", "0", "", false},
    {"coat_color", "color3", "1, 1, 1", "", false},
    {"coat_roughness", "float", "0.1", "", false},
    {"coat_anisotropy", "float", "0", "", false},
    {"coat_IOR", "float", "1.5", "", false},
    {"coat_normal", "vector3", "", "Nworld", false},
    {"thin_film_thickness", "float", "0", "", false},
    {"thin_film_IOR", "float", "1.5", "", false},
    {"emission", "float", "0", "", false},
    {"emission_color", "color3", "1, 1, 1", "", false},
    {"opacity", "color3", "1, 1, 1", "", false},
    {"thin_walled", "boolean", "false", "", true},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
};
static constexpr Mtlx_Port_Def _STANDARD_SURFACE_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// Defaults differ between the surface models, so each keeps its own array: an unauthored roughness
// is 0.5 here, 1 in _GLTF_PBR_IN and 0.2 for the specular_roughness of _STANDARD_SURFACE_IN. Names
// are compared byte by byte, so `diffuseColor` must keep its capital letter.
static constexpr Mtlx_Port_Def _USD_PREVIEW_SURFACE_IN[] = {
    {"diffuseColor", "color3", "0.18, 0.18, 0.18", "", false},
    {"emissiveColor", "color3", "0, 0, 0", "", false},
    {"useSpecularWorkflow", "integer", "0", "", false},
    {"specularColor", "color3", "0, 0, 0", "", false},
    {"metallic", "float", "0", "", false},
    {"roughness", "float", "0.5", "", false},
    {"clearcoat", "float", "0", "", false},
    {"clearcoatRoughness", "float", "0.01", "", false},
    {"opacity", "float", "1", "", false},
    {"opacityThreshold", "float", "0", "", false},
    {"ior", "float", "1.5", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"displacement", "float", "0", "", false},
    {"occlusion", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _USD_PREVIEW_SURFACE_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// An unauthored metallic resolves to 1 here, while the port of the same name in
// _USD_PREVIEW_SURFACE_IN gives 0.
static constexpr Mtlx_Port_Def _GLTF_PBR_IN[] = {
    {"base_color", "color3", "1, 1, 1", "", false},
    {"metallic", "float", "1", "", false},
    {"roughness", "float", "1", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
    {"occlusion", "float", "1", "", false},
    {"transmission", "float", "0", "", false},
    {"specular", "float", "1", "", false},
    {"specular_color", "color3", "1, 1, 1", "", false},
    {"ior", "float", "1.5", "", true},
    {"alpha", "float", "1", "", false},
    {"alpha_mode", "integer", "0", "", true},
    {"alpha_cutoff", "float", "0.5", "", true},
    {"iridescence", "float", "0", "", false},
    {"iridescence_ior", "float", "1.3", "", true},
    {"iridescence_thickness", "float", "100", "", false},
    {"sheen_color", "color3", "0, 0, 0", "", false},
    {"sheen_roughness", "float", "0", "", false},
    {"clearcoat", "float", "0", "", false},
    {"clearcoat_roughness", "float", "0", "", false},
    {"clearcoat_normal", "vector3", "", "Nworld", false},
    {"emissive", "color3", "0, 0, 0", "", false},
    {"emissive_strength", "float", "1", "", true},
    {"thickness", "float", "0", "", false},
    {"attenuation_distance", "float", "0", "", true},
    {"attenuation_color", "color3", "1, 1, 1", "", true},
};
static constexpr Mtlx_Port_Def _GLTF_PBR_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// These ports have neither default text nor a geometric property. With no connection and no
// authored value, mtlx_resolve_node_input returns false for them, which is how a caller can tell
// that a shader slot is empty.
static constexpr Mtlx_Port_Def _SURFACEMATERIAL_IN[] = {
    {"surfaceshader", "surfaceshader", "", "", false},
    {"backsurfaceshader", "surfaceshader", "", "", false},
    {"displacementshader", "displacementshader", "", "", false},
};
static constexpr Mtlx_Port_Def _SURFACEMATERIAL_OUT[] = {
    {"out", "material", "", "", false},
};
// `roughness` is a vector2 with one number per direction, the same type that the
// roughness_anisotropy and roughness_dual rows give out. The default text therefore needs two
// numbers.
static constexpr Mtlx_Port_Def _DIELECTRIC_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"tint", "color3", "1, 1, 1", "", false},
    {"ior", "float", "1.5", "", false},
    {"roughness", "vector2", "0.05, 0.05", "", false},
    {"thinfilm_thickness", "float", "0", "", false},
    {"thinfilm_ior", "float", "1.5", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
    {"distribution", "string", "ggx", "", true},
    {"scatter_mode", "string", "R", "", true},
};
static constexpr Mtlx_Port_Def _DIELECTRIC_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// Both `ior` and `extinction` are color3, so each default holds three numbers, one per color
// channel, unlike the single float `ior` of _DIELECTRIC_BSDF_IN.
static constexpr Mtlx_Port_Def _CONDUCTOR_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"ior", "color3", "0.183, 0.421, 1.373", "", false},
    {"extinction", "color3", "3.424, 2.346, 1.770", "", false},
    {"roughness", "vector2", "0.05, 0.05", "", false},
    {"thinfilm_thickness", "float", "0", "", false},
    {"thinfilm_ior", "float", "1.5", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
    {"distribution", "string", "ggx", "", true},
};
static constexpr Mtlx_Port_Def _CONDUCTOR_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// This array belongs to the row ND_oren_nayar_diffuse_bsdf; no category in the table is called
// plain diffuse_bsdf.
static constexpr Mtlx_Port_Def _DIFFUSE_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"color", "color3", "0.18, 0.18, 0.18", "", false},
    {"roughness", "float", "0", "", false},
    {"normal", "vector3", "", "Nworld", false},
};
static constexpr Mtlx_Port_Def _DIFFUSE_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// Holds the same ports and defaults as _DIFFUSE_BSDF_IN at present, but belongs to its own row, so
// a change to one model leaves the other as it is.
static constexpr Mtlx_Port_Def _BURLEY_DIFFUSE_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"color", "color3", "0.18, 0.18, 0.18", "", false},
    {"roughness", "float", "0", "", false},
    {"normal", "vector3", "", "Nworld", false},
};
static constexpr Mtlx_Port_Def _BURLEY_DIFFUSE_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _SHEEN_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"color", "color3", "1, 1, 1", "", false},
    {"roughness", "float", "0.2", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"mode", "string", "conti_sheen", "", true},
};
static constexpr Mtlx_Port_Def _SHEEN_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// There is no weight port here, and an unauthored thickness is 500, whereas the thinfilm_thickness
// ports of the dielectric and conductor rows default to 0.
static constexpr Mtlx_Port_Def _THIN_FILM_BSDF_IN[] = {
    {"thickness", "float", "500", "", false},
    {"ior", "float", "1.5", "", false},
};
static constexpr Mtlx_Port_Def _THIN_FILM_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// `base` takes another BSDF and has no default text, so it resolves only when something is
// connected to it; the other ports fall back to a number, a string or a geometric property.
static constexpr Mtlx_Port_Def _GENERALIZED_SCHLICK_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"color0", "color3", "1, 1, 1", "", false},
    {"color90", "color3", "1, 1, 1", "", false},
    {"exponent", "float", "5", "", false},
    {"roughness", "vector2", "0.05, 0.05", "", false},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
    {"distribution", "string", "ggx", "", true},
    {"base", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _GENERALIZED_SCHLICK_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _SUBSURFACE_BSDF_IN[] = {
    {"weight", "float", "1", "", false},
    {"color", "color3", "0.18, 0.18, 0.18", "", false},
    {"radius", "color3", "1, 1, 1", "", false},
    {"anisotropy", "float", "0", "", false},
    {"normal", "vector3", "", "Nworld", false},
};
static constexpr Mtlx_Port_Def _SUBSURFACE_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// Closures cannot be written as text, so both ports stay without a default and an unconnected
// layer input makes mtlx_resolve_node_input return false.
static constexpr Mtlx_Port_Def _LAYER_BSDF_IN[] = {
    {"top", "BSDF", "", "", false},
    {"base", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _LAYER_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// The BSDF form of `mix` comes before the float, color and vector forms in BUNDLED_NODEDEFS, so a
// lookup by category alone lands here.
static constexpr Mtlx_Port_Def _MIX_BSDF_IN[] = {
    {"fg", "BSDF", "", "", false},
    {"bg", "BSDF", "", "", false},
    {"mix", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _MIX_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
// Like the BSDF `mix`, this is the first `add` row in the table and so the one found when no
// output type is known.
static constexpr Mtlx_Port_Def _ADD_BSDF_IN[] = {
    {"in1", "BSDF", "", "", false},
    {"in2", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _ADD_BSDF_OUT[] = {
    {"out", "BSDF", "", "", false},
};
static constexpr Mtlx_Port_Def _UNIFORM_EDF_IN[] = {
    {"color", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _UNIFORM_EDF_OUT[] = {
    {"out", "EDF", "", "", false},
};
static constexpr Mtlx_Port_Def _GENERALIZED_SCHLICK_EDF_IN[] = {
    {"color0", "color3", "1, 1, 1", "", false},
    {"color90", "color3", "1, 1, 1", "", false},
    {"exponent", "float", "5", "", false},
    {"base", "EDF", "", "", false},
};
static constexpr Mtlx_Port_Def _GENERALIZED_SCHLICK_EDF_OUT[] = {
    {"out", "EDF", "", "", false},
};
// Port names are in camel case here, and the lookups compare them exactly: asking for `base_color`
// finds nothing in this array.
static constexpr Mtlx_Port_Def _DISNEY_PRINCIPLED_IN[] = {
    {"baseColor", "color3", "0.16, 0.16, 0.16", "", false},
    {"metallic", "float", "0", "", false},
    {"roughness", "float", "0.5", "", false},
    {"anisotropic", "float", "0", "", false},
    {"specular", "float", "0.5", "", false},
    {"specularTint", "float", "0", "", false},
    {"sheen", "float", "0", "", false},
    {"sheenTint", "float", "0.5", "", false},
    {"clearcoat", "float", "0", "", false},
    {"clearcoatGloss", "float", "1", "", false},
    {"specTrans", "float", "0", "", false},
    {"ior", "float", "1.5", "", false},
    {"subsurface", "float", "0", "", false},
    {"subsurfaceDistance", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _DISNEY_PRINCIPLED_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// `opacity` is a single float here, while the port of that name in _STANDARD_SURFACE_IN is a
// color3, so code that reads it must go by the resolved type.
static constexpr Mtlx_Port_Def _SURFACE_IN[] = {
    {"bsdf", "BSDF", "", "", false},
    {"edf", "EDF", "", "", false},
    {"opacity", "float", "1", "", false},
    {"thin_walled", "boolean", "false", "", true},
};
static constexpr Mtlx_Port_Def _SURFACE_OUT[] = {
    {"out", "surfaceshader", "", "", false},
};
// A node of this category written without a type gets the implied type of its first input. With
// `roughness` first that is float, which no row of this category has, so the definition is found
// by the later search on category alone.
static constexpr Mtlx_Port_Def _ROUGHNESS_ANISOTROPY_IN[] = {
    {"roughness", "float", "0", "", false},
    {"anisotropy", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _ROUGHNESS_ANISOTROPY_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _ROUGHNESS_DUAL_IN[] = {
    {"roughness", "vector2", "0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ROUGHNESS_DUAL_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _ARTISTIC_IOR_IN[] = {
    {"reflectivity", "color3", "0.9, 0.9, 0.9", "", false},
    {"edge_color", "color3", "1, 1, 1", "", false},
};
// Neither output is called `out`. A connection that names no output is given the name "out" by
// _resolve_connected, which matches no port here, so a reference to this node has to say `ior` or
// `extinction`.
static constexpr Mtlx_Port_Def _ARTISTIC_IOR_OUT[] = {
    {"ior", "color3", "", "", false},
    {"extinction", "color3", "", "", false},
};
// `file` has no default, so it resolves to false until a document supplies it. An unauthored
// `texcoord` resolves through UV0, which mtlx_classify_geomprop turns into kind Texcoord with
// index 0.
static constexpr Mtlx_Port_Def _IMAGE_COLOR3_IN[] = {
    {"file", "filename", "", "", true},
    {"layer", "string", "", "", true},
    {"default", "color3", "0, 0, 0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uaddressmode", "string", "periodic", "", true},
    {"vaddressmode", "string", "periodic", "", true},
    {"filtertype", "string", "linear", "", true},
};
static constexpr Mtlx_Port_Def _IMAGE_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
// The type of `default` follows the type of the output, which is why each output type needs an
// array of its own.
static constexpr Mtlx_Port_Def _IMAGE_FLOAT_IN[] = {
    {"file", "filename", "", "", true},
    {"layer", "string", "", "", true},
    {"default", "float", "0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uaddressmode", "string", "periodic", "", true},
    {"vaddressmode", "string", "periodic", "", true},
    {"filtertype", "string", "linear", "", true},
};
static constexpr Mtlx_Port_Def _IMAGE_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
// This variant has no `layer` or `filtertype` port, so asking for one that the node does not
// author gives no value and no type, unlike on the color3 and float variants.
static constexpr Mtlx_Port_Def _IMAGE_VECTOR3_IN[] = {
    {"file", "filename", "", "", true},
    {"default", "vector3", "0, 0, 0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uaddressmode", "string", "periodic", "", true},
    {"vaddressmode", "string", "periodic", "", true},
};
static constexpr Mtlx_Port_Def _IMAGE_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// The three tiledimage arrays have the same port names and differ only in the type of `default`
// and of the output.
static constexpr Mtlx_Port_Def _TILEDIMAGE_COLOR3_IN[] = {
    {"file", "filename", "", "", true},
    {"default", "color3", "0, 0, 0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uvtiling", "vector2", "1, 1", "", false},
    {"uvoffset", "vector2", "0, 0", "", false},
};
static constexpr Mtlx_Port_Def _TILEDIMAGE_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _TILEDIMAGE_FLOAT_IN[] = {
    {"file", "filename", "", "", true},
    {"default", "float", "0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uvtiling", "vector2", "1, 1", "", false},
    {"uvoffset", "vector2", "0, 0", "", false},
};
static constexpr Mtlx_Port_Def _TILEDIMAGE_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _TILEDIMAGE_VECTOR3_IN[] = {
    {"file", "filename", "", "", true},
    {"default", "vector3", "0, 0, 0", "", false},
    {"texcoord", "vector2", "", "UV0", false},
    {"uvtiling", "vector2", "1, 1", "", false},
    {"uvoffset", "vector2", "0, 0", "", false},
};
static constexpr Mtlx_Port_Def _TILEDIMAGE_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// The default of `in` is the usual encoding of an unbent tangent-space normal: under the common 2x
// - 1 decoding, 0.5, 0.5, 1 becomes 0, 0, 1.
static constexpr Mtlx_Port_Def _NORMALMAP_IN[] = {
    {"in", "vector3", "0.5, 0.5, 1", "", false},
    {"scale", "float", "1", "", false},
    {"space", "string", "tangent", "", true},
    {"normal", "vector3", "", "Nworld", false},
    {"tangent", "vector3", "", "Tworld", false},
};
static constexpr Mtlx_Port_Def _NORMALMAP_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _TEXCOORD_IN[] = {
    {"index", "integer", "0", "", true},
};
static constexpr Mtlx_Port_Def _TEXCOORD_OUT[] = {
    {"out", "vector2", "", "", false},
};
// Both operands default to zero in all the math forms of `add`, so an operand left out adds
// nothing to the other.
static constexpr Mtlx_Port_Def _ADD_FLOAT_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _ADD_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _ADD_COLOR3_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "color3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ADD_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR2_IN[] = {
    {"in1", "vector2", "0, 0", "", false},
    {"in2", "vector2", "0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR2_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR3_IN[] = {
    {"in1", "vector3", "0, 0, 0", "", false},
    {"in2", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR4_IN[] = {
    {"in1", "vector4", "0, 0, 0, 0", "", false},
    {"in2", "vector4", "0, 0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ADD_VECTOR4_OUT[] = {
    {"out", "vector4", "", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_FLOAT_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_COLOR3_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "color3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_VECTOR3_IN[] = {
    {"in1", "vector3", "0, 0, 0", "", false},
    {"in2", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _SUBTRACT_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// `in2` defaults to one, the neutral factor, so a node with only `in1` passes that value on. `in1`
// defaults to zero, so a node with neither gives zero.
static constexpr Mtlx_Port_Def _MULTIPLY_FLOAT_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_COLOR3_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
// Shares its category and output type with the color3 form and differs only in the type of the
// second port. mtlx_resolve_node_definition compares that type with inputs[1], so `in2` must stay
// second in this array for the choice to work.
static constexpr Mtlx_Port_Def _MULTIPLY_COLOR3FA_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_COLOR3FA_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR2_IN[] = {
    {"in1", "vector2", "0, 0", "", false},
    {"in2", "vector2", "1, 1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR2_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR3_IN[] = {
    {"in1", "vector3", "0, 0, 0", "", false},
    {"in2", "vector3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// The vector3 counterpart of the color3FA form: a float `in2` leads here and a vector3 one to the
// row before. This too rests on `in2` being the second port.
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR3FA_IN[] = {
    {"in1", "vector3", "0, 0, 0", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR3FA_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR4_IN[] = {
    {"in1", "vector4", "0, 0, 0, 0", "", false},
    {"in2", "vector4", "1, 1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _MULTIPLY_VECTOR4_OUT[] = {
    {"out", "vector4", "", "", false},
};
// Both operands default to one in the divide rows, so a divisor left out is never zero.
static constexpr Mtlx_Port_Def _DIVIDE_FLOAT_IN[] = {
    {"in1", "float", "1", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _DIVIDE_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _DIVIDE_COLOR3_IN[] = {
    {"in1", "color3", "1, 1, 1", "", false},
    {"in2", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _DIVIDE_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _DIVIDE_VECTOR3_IN[] = {
    {"in1", "vector3", "1, 1, 1", "", false},
    {"in2", "vector3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _DIVIDE_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// An exponent left out is 1, which leaves the base as it is.
static constexpr Mtlx_Port_Def _POWER_FLOAT_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _POWER_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _POWER_COLOR3_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _POWER_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
// Told apart from the color3 row by its float `in2`, in the same way as the color3FA form of
// multiply.
static constexpr Mtlx_Port_Def _POWER_COLOR3FA_IN[] = {
    {"in1", "color3", "0, 0, 0", "", false},
    {"in2", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _POWER_COLOR3FA_OUT[] = {
    {"out", "color3", "", "", false},
};
// The default is 1, whose logarithm is 0; a default of zero would have no finite logarithm.
static constexpr Mtlx_Port_Def _LN_FLOAT_IN[] = {
    {"in", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _LN_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _LN_VECTOR3_IN[] = {
    {"in", "vector3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _LN_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _EXP_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _EXP_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _EXP_VECTOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _EXP_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _ASIN_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _ASIN_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _ABSVAL_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _ABSVAL_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _ABSVAL_VECTOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _ABSVAL_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// The output is a float although both operands are vector3. The search compares the type of a node
// with the output type, so a node written with type float matches this row directly.
static constexpr Mtlx_Port_Def _DOTPRODUCT_VECTOR3_IN[] = {
    {"in1", "vector3", "0, 0, 0", "", false},
    {"in2", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _DOTPRODUCT_VECTOR3_OUT[] = {
    {"out", "float", "", "", false},
};
// The default has length one, so normalizing an input that was left out does not divide by a zero
// length.
static constexpr Mtlx_Port_Def _NORMALIZE_VECTOR3_IN[] = {
    {"in", "vector3", "0, 1, 0", "", false},
};
static constexpr Mtlx_Port_Def _NORMALIZE_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _NORMAL_VECTOR3_IN[] = {
    {"space", "string", "world", "", true},
};
static constexpr Mtlx_Port_Def _NORMAL_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _VIEWDIRECTION_VECTOR3_IN[] = {
    {"space", "string", "world", "", true},
};
static constexpr Mtlx_Port_Def _VIEWDIRECTION_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// `mix` defaults to 0.5, halfway between the two operands, in all the forms of this category.
static constexpr Mtlx_Port_Def _MIX_FLOAT_IN[] = {
    {"fg", "float", "0", "", false},
    {"bg", "float", "0", "", false},
    {"mix", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _MIX_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _MIX_COLOR3_IN[] = {
    {"fg", "color3", "0, 0, 0", "", false},
    {"bg", "color3", "0, 0, 0", "", false},
    {"mix", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _MIX_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _MIX_COLOR3_COLOR3_IN[] = {
    {"fg", "color3", "0, 0, 0", "", false},
    {"bg", "color3", "0, 0, 0", "", false},
    {"mix", "color3", "0.5, 0.5, 0.5", "", false},
};
static constexpr Mtlx_Port_Def _MIX_COLOR3_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _MIX_VECTOR3_IN[] = {
    {"fg", "vector3", "0, 0, 0", "", false},
    {"bg", "vector3", "0, 0, 0", "", false},
    {"mix", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _MIX_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// Both ranges default to 0 to 1, so without further inputs the mapping leaves its value as it is,
// and the width of the input range is 1 rather than 0.
static constexpr Mtlx_Port_Def _REMAP_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
    {"inlow", "float", "0", "", false},
    {"inhigh", "float", "1", "", false},
    {"outlow", "float", "0", "", false},
    {"outhigh", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _REMAP_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _REMAP_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"inlow", "color3", "0, 0, 0", "", false},
    {"inhigh", "color3", "1, 1, 1", "", false},
    {"outlow", "color3", "0, 0, 0", "", false},
    {"outhigh", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _REMAP_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _REMAP_VECTOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
    {"inlow", "vector3", "0, 0, 0", "", false},
    {"inhigh", "vector3", "1, 1, 1", "", false},
    {"outlow", "vector3", "0, 0, 0", "", false},
    {"outhigh", "vector3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _REMAP_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// An amount of 1 keeps each value at its distance from the pivot, so the defaults change nothing.
static constexpr Mtlx_Port_Def _CONTRAST_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
    {"amount", "float", "1", "", false},
    {"pivot", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _CONTRAST_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _CONTRAST_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"amount", "color3", "1, 1, 1", "", false},
    {"pivot", "color3", "0.5, 0.5, 0.5", "", false},
};
static constexpr Mtlx_Port_Def _CONTRAST_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _CONTRAST_COLOR3FA_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"amount", "float", "1", "", false},
    {"pivot", "float", "0.5", "", false},
};
static constexpr Mtlx_Port_Def _CONTRAST_COLOR3FA_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
    {"low", "float", "0", "", false},
    {"high", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"low", "color3", "0, 0, 0", "", false},
    {"high", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_VECTOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
    {"low", "vector3", "0, 0, 0", "", false},
    {"high", "vector3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _CLAMP_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// Inverting subtracts the input from `amount`, so the default of 1 maps 0 to 1 and 1 to 0.
static constexpr Mtlx_Port_Def _INVERT_FLOAT_IN[] = {
    {"in", "float", "0", "", false},
    {"amount", "float", "1", "", false},
};
static constexpr Mtlx_Port_Def _INVERT_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _INVERT_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"amount", "color3", "1, 1, 1", "", false},
};
static constexpr Mtlx_Port_Def _INVERT_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _EXTRACT_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
    {"index", "integer", "0", "", true},
};
static constexpr Mtlx_Port_Def _EXTRACT_COLOR3_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _EXTRACT_VECTOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
    {"index", "integer", "0", "", true},
};
static constexpr Mtlx_Port_Def _EXTRACT_VECTOR3_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_VECTOR2_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_VECTOR2_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_COLOR3_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_VECTOR3_IN[] = {
    {"in", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_FLOAT_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_COLOR3_VECTOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_COLOR3_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_VECTOR3_COLOR3_IN[] = {
    {"in", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _CONVERT_VECTOR3_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _SEPARATE3_COLOR3_IN[] = {
    {"in", "color3", "0, 0, 0", "", false},
};
// As with artistic_ior, no output is called `out`, so a connection has to name `outr`, `outg` or
// `outb`.
static constexpr Mtlx_Port_Def _SEPARATE3_COLOR3_OUT[] = {
    {"outr", "float", "", "", false},
    {"outg", "float", "", "", false},
    {"outb", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE2_VECTOR2_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE2_VECTOR2_OUT[] = {
    {"out", "vector2", "", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE3_COLOR3_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "0", "", false},
    {"in3", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE3_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE3_VECTOR3_IN[] = {
    {"in1", "float", "0", "", false},
    {"in2", "float", "0", "", false},
    {"in3", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _COMBINE3_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};
// The port is called `value` here, not `in`, so code that reads a constant node has to ask for
// that name.
static constexpr Mtlx_Port_Def _CONSTANT_FLOAT_IN[] = {
    {"value", "float", "0", "", false},
};
static constexpr Mtlx_Port_Def _CONSTANT_FLOAT_OUT[] = {
    {"out", "float", "", "", false},
};
static constexpr Mtlx_Port_Def _CONSTANT_COLOR3_IN[] = {
    {"value", "color3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _CONSTANT_COLOR3_OUT[] = {
    {"out", "color3", "", "", false},
};
static constexpr Mtlx_Port_Def _CONSTANT_VECTOR3_IN[] = {
    {"value", "vector3", "0, 0, 0", "", false},
};
static constexpr Mtlx_Port_Def _CONSTANT_VECTOR3_OUT[] = {
    {"out", "vector3", "", "", false},
};

// Each row gives the definition name, the category, the output type, a group label and the port
// arrays. The order of rows decides searches that match several of them: "mix" without a type
// gives ND_mix_bsdf, as it comes before ND_mix_float, and "image" gives ND_image_color3. The
// STATIC_ references below pick rows by position, so a row added anywhere but at the end shifts
// them. More rows than BUNDLED_NODEDEF_COUNT do not compile; fewer leave value-initialized rows at
// the end.
const Mtlx_Static_Nodedef BUNDLED_NODEDEFS[BUNDLED_NODEDEF_COUNT] = {
    {"ND_open_pbr_surface_surfaceshader", "open_pbr_surface", "surfaceshader", "pbr", _OPEN_PBR_SURFACE_IN, _OPEN_PBR_SURFACE_OUT},
    {"ND_standard_surface_surfaceshader", "standard_surface", "surfaceshader", "pbr", _STANDARD_SURFACE_IN, _STANDARD_SURFACE_OUT},
    {"ND_UsdPreviewSurface_surfaceshader", "UsdPreviewSurface", "surfaceshader", "pbr", _USD_PREVIEW_SURFACE_IN, _USD_PREVIEW_SURFACE_OUT},
    {"ND_gltf_pbr_surfaceshader", "gltf_pbr", "surfaceshader", "pbr", _GLTF_PBR_IN, _GLTF_PBR_OUT},
    {"ND_surfacematerial", "surfacematerial", "material", "material", _SURFACEMATERIAL_IN, _SURFACEMATERIAL_OUT},
    {"ND_dielectric_bsdf", "dielectric_bsdf", "BSDF", "pbr", _DIELECTRIC_BSDF_IN, _DIELECTRIC_BSDF_OUT},
    {"ND_conductor_bsdf", "conductor_bsdf", "BSDF", "pbr", _CONDUCTOR_BSDF_IN, _CONDUCTOR_BSDF_OUT},
    {"ND_oren_nayar_diffuse_bsdf", "oren_nayar_diffuse_bsdf", "BSDF", "pbr", _DIFFUSE_BSDF_IN, _DIFFUSE_BSDF_OUT},
    {"ND_burley_diffuse_bsdf", "burley_diffuse_bsdf", "BSDF", "pbr", _BURLEY_DIFFUSE_BSDF_IN, _BURLEY_DIFFUSE_BSDF_OUT},
    {"ND_sheen_bsdf", "sheen_bsdf", "BSDF", "pbr", _SHEEN_BSDF_IN, _SHEEN_BSDF_OUT},
    {"ND_thin_film_bsdf", "thin_film_bsdf", "BSDF", "pbr", _THIN_FILM_BSDF_IN, _THIN_FILM_BSDF_OUT},
    {"ND_generalized_schlick_bsdf", "generalized_schlick_bsdf", "BSDF", "pbr", _GENERALIZED_SCHLICK_BSDF_IN, _GENERALIZED_SCHLICK_BSDF_OUT},
    {"ND_subsurface_bsdf", "subsurface_bsdf", "BSDF", "pbr", _SUBSURFACE_BSDF_IN, _SUBSURFACE_BSDF_OUT},
    {"ND_layer_bsdf", "layer", "BSDF", "pbr", _LAYER_BSDF_IN, _LAYER_BSDF_OUT},
    {"ND_mix_bsdf", "mix", "BSDF", "pbr", _MIX_BSDF_IN, _MIX_BSDF_OUT},
    {"ND_add_bsdf", "add", "BSDF", "pbr", _ADD_BSDF_IN, _ADD_BSDF_OUT},
    {"ND_uniform_edf", "uniform_edf", "EDF", "pbr", _UNIFORM_EDF_IN, _UNIFORM_EDF_OUT},
    {"ND_generalized_schlick_edf", "generalized_schlick_edf", "EDF", "pbr", _GENERALIZED_SCHLICK_EDF_IN, _GENERALIZED_SCHLICK_EDF_OUT},
    {"ND_disney_principled", "disney_principled", "surfaceshader", "pbr", _DISNEY_PRINCIPLED_IN, _DISNEY_PRINCIPLED_OUT},
    {"ND_surface", "surface", "surfaceshader", "pbr", _SURFACE_IN, _SURFACE_OUT},
    {"ND_roughness_anisotropy", "roughness_anisotropy", "vector2", "pbr", _ROUGHNESS_ANISOTROPY_IN, _ROUGHNESS_ANISOTROPY_OUT},
    {"ND_roughness_dual", "roughness_dual", "vector2", "pbr", _ROUGHNESS_DUAL_IN, _ROUGHNESS_DUAL_OUT},
    {"ND_artistic_ior", "artistic_ior", "multioutput", "pbr", _ARTISTIC_IOR_IN, _ARTISTIC_IOR_OUT},
    {"ND_image_color3", "image", "color3", "texture2d", _IMAGE_COLOR3_IN, _IMAGE_COLOR3_OUT},
    {"ND_image_float", "image", "float", "texture2d", _IMAGE_FLOAT_IN, _IMAGE_FLOAT_OUT},
    {"ND_image_vector3", "image", "vector3", "texture2d", _IMAGE_VECTOR3_IN, _IMAGE_VECTOR3_OUT},
    {"ND_tiledimage_color3", "tiledimage", "color3", "texture2d", _TILEDIMAGE_COLOR3_IN, _TILEDIMAGE_COLOR3_OUT},
    {"ND_tiledimage_float", "tiledimage", "float", "texture2d", _TILEDIMAGE_FLOAT_IN, _TILEDIMAGE_FLOAT_OUT},
    {"ND_tiledimage_vector3", "tiledimage", "vector3", "texture2d", _TILEDIMAGE_VECTOR3_IN, _TILEDIMAGE_VECTOR3_OUT},
    {"ND_normalmap", "normalmap", "vector3", "texture2d", _NORMALMAP_IN, _NORMALMAP_OUT},
    {"ND_texcoord_vector2", "texcoord", "vector2", "geometric", _TEXCOORD_IN, _TEXCOORD_OUT},
    {"ND_add_float", "add", "float", "math", _ADD_FLOAT_IN, _ADD_FLOAT_OUT},
    {"ND_add_color3", "add", "color3", "math", _ADD_COLOR3_IN, _ADD_COLOR3_OUT},
    {"ND_add_vector2", "add", "vector2", "math", _ADD_VECTOR2_IN, _ADD_VECTOR2_OUT},
    {"ND_add_vector3", "add", "vector3", "math", _ADD_VECTOR3_IN, _ADD_VECTOR3_OUT},
    {"ND_add_vector4", "add", "vector4", "math", _ADD_VECTOR4_IN, _ADD_VECTOR4_OUT},
    {"ND_subtract_float", "subtract", "float", "math", _SUBTRACT_FLOAT_IN, _SUBTRACT_FLOAT_OUT},
    {"ND_subtract_color3", "subtract", "color3", "math", _SUBTRACT_COLOR3_IN, _SUBTRACT_COLOR3_OUT},
    {"ND_subtract_vector3", "subtract", "vector3", "math", _SUBTRACT_VECTOR3_IN, _SUBTRACT_VECTOR3_OUT},
    {"ND_multiply_float", "multiply", "float", "math", _MULTIPLY_FLOAT_IN, _MULTIPLY_FLOAT_OUT},
    {"ND_multiply_color3", "multiply", "color3", "math", _MULTIPLY_COLOR3_IN, _MULTIPLY_COLOR3_OUT},
    {"ND_multiply_color3FA", "multiply", "color3", "math", _MULTIPLY_COLOR3FA_IN, _MULTIPLY_COLOR3FA_OUT},
    {"ND_multiply_vector2", "multiply", "vector2", "math", _MULTIPLY_VECTOR2_IN, _MULTIPLY_VECTOR2_OUT},
    {"ND_multiply_vector3", "multiply", "vector3", "math", _MULTIPLY_VECTOR3_IN, _MULTIPLY_VECTOR3_OUT},
    {"ND_multiply_vector3FA", "multiply", "vector3", "math", _MULTIPLY_VECTOR3FA_IN, _MULTIPLY_VECTOR3FA_OUT},
    {"ND_multiply_vector4", "multiply", "vector4", "math", _MULTIPLY_VECTOR4_IN, _MULTIPLY_VECTOR4_OUT},
    {"ND_divide_float", "divide", "float", "math", _DIVIDE_FLOAT_IN, _DIVIDE_FLOAT_OUT},
    {"ND_divide_color3", "divide", "color3", "math", _DIVIDE_COLOR3_IN, _DIVIDE_COLOR3_OUT},
    {"ND_divide_vector3", "divide", "vector3", "math", _DIVIDE_VECTOR3_IN, _DIVIDE_VECTOR3_OUT},
    {"ND_power_float", "power", "float", "math", _POWER_FLOAT_IN, _POWER_FLOAT_OUT},
    {"ND_power_color3", "power", "color3", "math", _POWER_COLOR3_IN, _POWER_COLOR3_OUT},
    {"ND_power_color3FA", "power", "color3", "math", _POWER_COLOR3FA_IN, _POWER_COLOR3FA_OUT},
    {"ND_ln_float", "ln", "float", "math", _LN_FLOAT_IN, _LN_FLOAT_OUT},
    {"ND_ln_vector3", "ln", "vector3", "math", _LN_VECTOR3_IN, _LN_VECTOR3_OUT},
    {"ND_exp_float", "exp", "float", "math", _EXP_FLOAT_IN, _EXP_FLOAT_OUT},
    {"ND_exp_vector3", "exp", "vector3", "math", _EXP_VECTOR3_IN, _EXP_VECTOR3_OUT},
    {"ND_asin_float", "asin", "float", "math", _ASIN_FLOAT_IN, _ASIN_FLOAT_OUT},
    {"ND_absval_float", "absval", "float", "math", _ABSVAL_FLOAT_IN, _ABSVAL_FLOAT_OUT},
    {"ND_absval_vector3", "absval", "vector3", "math", _ABSVAL_VECTOR3_IN, _ABSVAL_VECTOR3_OUT},
    {"ND_dotproduct_vector3", "dotproduct", "float", "math", _DOTPRODUCT_VECTOR3_IN, _DOTPRODUCT_VECTOR3_OUT},
    {"ND_normalize_vector3", "normalize", "vector3", "math", _NORMALIZE_VECTOR3_IN, _NORMALIZE_VECTOR3_OUT},
    {"ND_normal_vector3", "normal", "vector3", "geometric", _NORMAL_VECTOR3_IN, _NORMAL_VECTOR3_OUT},
    {"ND_viewdirection_vector3", "viewdirection", "vector3", "geometric", _VIEWDIRECTION_VECTOR3_IN, _VIEWDIRECTION_VECTOR3_OUT},
    {"ND_mix_float", "mix", "float", "compositing", _MIX_FLOAT_IN, _MIX_FLOAT_OUT},
    {"ND_mix_color3", "mix", "color3", "compositing", _MIX_COLOR3_IN, _MIX_COLOR3_OUT},
    {"ND_mix_color3_color3", "mix", "color3", "compositing", _MIX_COLOR3_COLOR3_IN, _MIX_COLOR3_COLOR3_OUT},
    {"ND_mix_vector3", "mix", "vector3", "compositing", _MIX_VECTOR3_IN, _MIX_VECTOR3_OUT},
    {"ND_remap_float", "remap", "float", "adjustment", _REMAP_FLOAT_IN, _REMAP_FLOAT_OUT},
    {"ND_remap_color3", "remap", "color3", "adjustment", _REMAP_COLOR3_IN, _REMAP_COLOR3_OUT},
    {"ND_remap_vector3", "remap", "vector3", "adjustment", _REMAP_VECTOR3_IN, _REMAP_VECTOR3_OUT},
    {"ND_contrast_float", "contrast", "float", "adjustment", _CONTRAST_FLOAT_IN, _CONTRAST_FLOAT_OUT},
    {"ND_contrast_color3", "contrast", "color3", "adjustment", _CONTRAST_COLOR3_IN, _CONTRAST_COLOR3_OUT},
    {"ND_contrast_color3FA", "contrast", "color3", "adjustment", _CONTRAST_COLOR3FA_IN, _CONTRAST_COLOR3FA_OUT},
    {"ND_clamp_float", "clamp", "float", "math", _CLAMP_FLOAT_IN, _CLAMP_FLOAT_OUT},
    {"ND_clamp_color3", "clamp", "color3", "math", _CLAMP_COLOR3_IN, _CLAMP_COLOR3_OUT},
    {"ND_clamp_vector3", "clamp", "vector3", "math", _CLAMP_VECTOR3_IN, _CLAMP_VECTOR3_OUT},
    {"ND_invert_float", "invert", "float", "math", _INVERT_FLOAT_IN, _INVERT_FLOAT_OUT},
    {"ND_invert_color3", "invert", "color3", "math", _INVERT_COLOR3_IN, _INVERT_COLOR3_OUT},
    {"ND_extract_color3", "extract", "float", "channel", _EXTRACT_COLOR3_IN, _EXTRACT_COLOR3_OUT},
    {"ND_extract_vector3", "extract", "float", "channel", _EXTRACT_VECTOR3_IN, _EXTRACT_VECTOR3_OUT},
    {"ND_convert_float_vector2", "convert", "vector2", "channel", _CONVERT_FLOAT_VECTOR2_IN, _CONVERT_FLOAT_VECTOR2_OUT},
    {"ND_convert_float_color3", "convert", "color3", "channel", _CONVERT_FLOAT_COLOR3_IN, _CONVERT_FLOAT_COLOR3_OUT},
    {"ND_convert_float_vector3", "convert", "vector3", "channel", _CONVERT_FLOAT_VECTOR3_IN, _CONVERT_FLOAT_VECTOR3_OUT},
    {"ND_convert_color3_vector3", "convert", "vector3", "channel", _CONVERT_COLOR3_VECTOR3_IN, _CONVERT_COLOR3_VECTOR3_OUT},
    {"ND_convert_vector3_color3", "convert", "color3", "channel", _CONVERT_VECTOR3_COLOR3_IN, _CONVERT_VECTOR3_COLOR3_OUT},
    {"ND_separate3_color3", "separate3", "multioutput", "channel", _SEPARATE3_COLOR3_IN, _SEPARATE3_COLOR3_OUT},
    {"ND_combine2_vector2", "combine2", "vector2", "channel", _COMBINE2_VECTOR2_IN, _COMBINE2_VECTOR2_OUT},
    {"ND_combine3_color3", "combine3", "color3", "channel", _COMBINE3_COLOR3_IN, _COMBINE3_COLOR3_OUT},
    {"ND_combine3_vector3", "combine3", "vector3", "channel", _COMBINE3_VECTOR3_IN, _COMBINE3_VECTOR3_OUT},
    {"ND_constant_float", "constant", "float", "procedural", _CONSTANT_FLOAT_IN, _CONSTANT_FLOAT_OUT},
    {"ND_constant_color3", "constant", "color3", "procedural", _CONSTANT_COLOR3_IN, _CONSTANT_COLOR3_OUT},
    {"ND_constant_vector3", "constant", "vector3", "procedural", _CONSTANT_VECTOR3_IN, _CONSTANT_VECTOR3_OUT},
};

// Each name is tied to a row by its number and nothing checks that the two agree. After inserting,
// removing or moving a row in BUNDLED_NODEDEFS, renumber every reference from that row on, or code
// that uses these names will silently read the ports of another node.
const Mtlx_Static_Nodedef& STATIC_OPEN_PBR_SURFACE_DEF = BUNDLED_NODEDEFS[0];
const Mtlx_Static_Nodedef& STATIC_STANDARD_SURFACE_DEF = BUNDLED_NODEDEFS[1];
const Mtlx_Static_Nodedef& STATIC_USD_PREVIEW_SURFACE_DEF = BUNDLED_NODEDEFS[2];
const Mtlx_Static_Nodedef& STATIC_GLTF_PBR_DEF = BUNDLED_NODEDEFS[3];
const Mtlx_Static_Nodedef& STATIC_SURFACEMATERIAL_DEF = BUNDLED_NODEDEFS[4];
const Mtlx_Static_Nodedef& STATIC_DIELECTRIC_BSDF_DEF = BUNDLED_NODEDEFS[5];
const Mtlx_Static_Nodedef& STATIC_CONDUCTOR_BSDF_DEF = BUNDLED_NODEDEFS[6];
// Row 7 is ND_oren_nayar_diffuse_bsdf, although the reference has the shorter name.
const Mtlx_Static_Nodedef& STATIC_DIFFUSE_BSDF_DEF = BUNDLED_NODEDEFS[7];
const Mtlx_Static_Nodedef& STATIC_BURLEY_DIFFUSE_BSDF_DEF = BUNDLED_NODEDEFS[8];
const Mtlx_Static_Nodedef& STATIC_SHEEN_BSDF_DEF = BUNDLED_NODEDEFS[9];
const Mtlx_Static_Nodedef& STATIC_THIN_FILM_BSDF_DEF = BUNDLED_NODEDEFS[10];
const Mtlx_Static_Nodedef& STATIC_GENERALIZED_SCHLICK_BSDF_DEF = BUNDLED_NODEDEFS[11];
const Mtlx_Static_Nodedef& STATIC_SUBSURFACE_BSDF_DEF = BUNDLED_NODEDEFS[12];
const Mtlx_Static_Nodedef& STATIC_LAYER_BSDF_DEF = BUNDLED_NODEDEFS[13];
const Mtlx_Static_Nodedef& STATIC_MIX_BSDF_DEF = BUNDLED_NODEDEFS[14];
const Mtlx_Static_Nodedef& STATIC_ADD_BSDF_DEF = BUNDLED_NODEDEFS[15];
const Mtlx_Static_Nodedef& STATIC_UNIFORM_EDF_DEF = BUNDLED_NODEDEFS[16];
const Mtlx_Static_Nodedef& STATIC_GENERALIZED_SCHLICK_EDF_DEF = BUNDLED_NODEDEFS[17];
const Mtlx_Static_Nodedef& STATIC_DISNEY_PRINCIPLED_DEF = BUNDLED_NODEDEFS[18];
const Mtlx_Static_Nodedef& STATIC_SURFACE_DEF = BUNDLED_NODEDEFS[19];
const Mtlx_Static_Nodedef& STATIC_ROUGHNESS_ANISOTROPY_DEF = BUNDLED_NODEDEFS[20];
const Mtlx_Static_Nodedef& STATIC_ROUGHNESS_DUAL_DEF = BUNDLED_NODEDEFS[21];
const Mtlx_Static_Nodedef& STATIC_ARTISTIC_IOR_DEF = BUNDLED_NODEDEFS[22];
const Mtlx_Static_Nodedef& STATIC_IMAGE_COLOR3_DEF = BUNDLED_NODEDEFS[23];
const Mtlx_Static_Nodedef& STATIC_IMAGE_FLOAT_DEF = BUNDLED_NODEDEFS[24];
const Mtlx_Static_Nodedef& STATIC_IMAGE_VECTOR3_DEF = BUNDLED_NODEDEFS[25];
const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_COLOR3_DEF = BUNDLED_NODEDEFS[26];
const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_FLOAT_DEF = BUNDLED_NODEDEFS[27];
const Mtlx_Static_Nodedef& STATIC_TILEDIMAGE_VECTOR3_DEF = BUNDLED_NODEDEFS[28];
const Mtlx_Static_Nodedef& STATIC_NORMALMAP_DEF = BUNDLED_NODEDEFS[29];
const Mtlx_Static_Nodedef& STATIC_TEXCOORD_DEF = BUNDLED_NODEDEFS[30];
// The math forms of `add` start here; the BSDF form is row 15, next to the other closures.
const Mtlx_Static_Nodedef& STATIC_ADD_FLOAT_DEF = BUNDLED_NODEDEFS[31];
const Mtlx_Static_Nodedef& STATIC_ADD_COLOR3_DEF = BUNDLED_NODEDEFS[32];
const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR2_DEF = BUNDLED_NODEDEFS[33];
const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR3_DEF = BUNDLED_NODEDEFS[34];
const Mtlx_Static_Nodedef& STATIC_ADD_VECTOR4_DEF = BUNDLED_NODEDEFS[35];
const Mtlx_Static_Nodedef& STATIC_SUBTRACT_FLOAT_DEF = BUNDLED_NODEDEFS[36];
const Mtlx_Static_Nodedef& STATIC_SUBTRACT_COLOR3_DEF = BUNDLED_NODEDEFS[37];
const Mtlx_Static_Nodedef& STATIC_SUBTRACT_VECTOR3_DEF = BUNDLED_NODEDEFS[38];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_FLOAT_DEF = BUNDLED_NODEDEFS[39];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_COLOR3_DEF = BUNDLED_NODEDEFS[40];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_COLOR3FA_DEF = BUNDLED_NODEDEFS[41];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR2_DEF = BUNDLED_NODEDEFS[42];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR3_DEF = BUNDLED_NODEDEFS[43];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR3FA_DEF = BUNDLED_NODEDEFS[44];
const Mtlx_Static_Nodedef& STATIC_MULTIPLY_VECTOR4_DEF = BUNDLED_NODEDEFS[45];
const Mtlx_Static_Nodedef& STATIC_DIVIDE_FLOAT_DEF = BUNDLED_NODEDEFS[46];
const Mtlx_Static_Nodedef& STATIC_DIVIDE_COLOR3_DEF = BUNDLED_NODEDEFS[47];
const Mtlx_Static_Nodedef& STATIC_DIVIDE_VECTOR3_DEF = BUNDLED_NODEDEFS[48];
const Mtlx_Static_Nodedef& STATIC_POWER_FLOAT_DEF = BUNDLED_NODEDEFS[49];
const Mtlx_Static_Nodedef& STATIC_POWER_COLOR3_DEF = BUNDLED_NODEDEFS[50];
const Mtlx_Static_Nodedef& STATIC_POWER_COLOR3FA_DEF = BUNDLED_NODEDEFS[51];
const Mtlx_Static_Nodedef& STATIC_LN_FLOAT_DEF = BUNDLED_NODEDEFS[52];
const Mtlx_Static_Nodedef& STATIC_LN_VECTOR3_DEF = BUNDLED_NODEDEFS[53];
const Mtlx_Static_Nodedef& STATIC_EXP_FLOAT_DEF = BUNDLED_NODEDEFS[54];
const Mtlx_Static_Nodedef& STATIC_EXP_VECTOR3_DEF = BUNDLED_NODEDEFS[55];
const Mtlx_Static_Nodedef& STATIC_ASIN_FLOAT_DEF = BUNDLED_NODEDEFS[56];
const Mtlx_Static_Nodedef& STATIC_ABSVAL_FLOAT_DEF = BUNDLED_NODEDEFS[57];
const Mtlx_Static_Nodedef& STATIC_ABSVAL_VECTOR3_DEF = BUNDLED_NODEDEFS[58];
const Mtlx_Static_Nodedef& STATIC_DOTPRODUCT_VECTOR3_DEF = BUNDLED_NODEDEFS[59];
const Mtlx_Static_Nodedef& STATIC_NORMALIZE_VECTOR3_DEF = BUNDLED_NODEDEFS[60];
const Mtlx_Static_Nodedef& STATIC_NORMAL_VECTOR3_DEF = BUNDLED_NODEDEFS[61];
const Mtlx_Static_Nodedef& STATIC_VIEWDIRECTION_VECTOR3_DEF = BUNDLED_NODEDEFS[62];
const Mtlx_Static_Nodedef& STATIC_MIX_FLOAT_DEF = BUNDLED_NODEDEFS[63];
const Mtlx_Static_Nodedef& STATIC_MIX_COLOR3_DEF = BUNDLED_NODEDEFS[64];
const Mtlx_Static_Nodedef& STATIC_MIX_COLOR3_COLOR3_DEF = BUNDLED_NODEDEFS[65];
const Mtlx_Static_Nodedef& STATIC_MIX_VECTOR3_DEF = BUNDLED_NODEDEFS[66];
const Mtlx_Static_Nodedef& STATIC_REMAP_FLOAT_DEF = BUNDLED_NODEDEFS[67];
const Mtlx_Static_Nodedef& STATIC_REMAP_COLOR3_DEF = BUNDLED_NODEDEFS[68];
const Mtlx_Static_Nodedef& STATIC_REMAP_VECTOR3_DEF = BUNDLED_NODEDEFS[69];
const Mtlx_Static_Nodedef& STATIC_CONTRAST_FLOAT_DEF = BUNDLED_NODEDEFS[70];
const Mtlx_Static_Nodedef& STATIC_CONTRAST_COLOR3_DEF = BUNDLED_NODEDEFS[71];
const Mtlx_Static_Nodedef& STATIC_CONTRAST_COLOR3FA_DEF = BUNDLED_NODEDEFS[72];
const Mtlx_Static_Nodedef& STATIC_CLAMP_FLOAT_DEF = BUNDLED_NODEDEFS[73];
const Mtlx_Static_Nodedef& STATIC_CLAMP_COLOR3_DEF = BUNDLED_NODEDEFS[74];
const Mtlx_Static_Nodedef& STATIC_CLAMP_VECTOR3_DEF = BUNDLED_NODEDEFS[75];
const Mtlx_Static_Nodedef& STATIC_INVERT_FLOAT_DEF = BUNDLED_NODEDEFS[76];
const Mtlx_Static_Nodedef& STATIC_INVERT_COLOR3_DEF = BUNDLED_NODEDEFS[77];
const Mtlx_Static_Nodedef& STATIC_EXTRACT_COLOR3_DEF = BUNDLED_NODEDEFS[78];
const Mtlx_Static_Nodedef& STATIC_EXTRACT_VECTOR3_DEF = BUNDLED_NODEDEFS[79];
const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_VECTOR2_DEF = BUNDLED_NODEDEFS[80];
const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_COLOR3_DEF = BUNDLED_NODEDEFS[81];
const Mtlx_Static_Nodedef& STATIC_CONVERT_FLOAT_VECTOR3_DEF = BUNDLED_NODEDEFS[82];
const Mtlx_Static_Nodedef& STATIC_CONVERT_COLOR3_VECTOR3_DEF = BUNDLED_NODEDEFS[83];
const Mtlx_Static_Nodedef& STATIC_CONVERT_VECTOR3_COLOR3_DEF = BUNDLED_NODEDEFS[84];
const Mtlx_Static_Nodedef& STATIC_SEPARATE3_COLOR3_DEF = BUNDLED_NODEDEFS[85];
const Mtlx_Static_Nodedef& STATIC_COMBINE2_VECTOR2_DEF = BUNDLED_NODEDEFS[86];
const Mtlx_Static_Nodedef& STATIC_COMBINE3_COLOR3_DEF = BUNDLED_NODEDEFS[87];
const Mtlx_Static_Nodedef& STATIC_COMBINE3_VECTOR3_DEF = BUNDLED_NODEDEFS[88];
const Mtlx_Static_Nodedef& STATIC_CONSTANT_FLOAT_DEF = BUNDLED_NODEDEFS[89];
const Mtlx_Static_Nodedef& STATIC_CONSTANT_COLOR3_DEF = BUNDLED_NODEDEFS[90];
// The table lists 92 rows, so 91 is the index of the last one. A new row goes after it and takes
// the next number.
const Mtlx_Static_Nodedef& STATIC_CONSTANT_VECTOR3_DEF = BUNDLED_NODEDEFS[91];

// ===========================================================================
// Lookups

Mtlx_Geomprop mtlx_classify_geomprop(std::string_view text) {
    Mtlx_Geomprop g;
    // The prefix alone decides, so "UV" without a number is also a texture coordinate. substr
    // clamps its length, so text shorter than two characters just fails the comparison.
    if (text.substr(0, 2) == "UV") {
        g.kind = Mtlx_Geomprop_Kind::Texcoord;
        // Reads one digit only, so the index lies between 0 and 9: "UV0" gives 0 and "UV3" gives
        // 3. When the third character is absent or not a digit, the index keeps its default.
        if (text.size() > 2 && text[2] >= '0' && text[2] <= '9') g.index = (uint64_t)(text[2] - '0');
    } else if (text == "Nworld" || text == "Nobject") {
        // World and object space share one kind, here and in the branches below, so a caller that
        // has to tell them apart must look at the text itself.
        g.kind = Mtlx_Geomprop_Kind::Normal;
    } else if (text == "Tworld" || text == "Tobject") {
        g.kind = Mtlx_Geomprop_Kind::Tangent;
    } else if (text == "Bworld" || text == "Bobject") {
        g.kind = Mtlx_Geomprop_Kind::Bitangent;
    } else if (text == "Pworld" || text == "Pobject") {
        g.kind = Mtlx_Geomprop_Kind::Position;
    }
    // Text that matches no branch, the empty string included, comes back with the default kind.
    // mtlx_resolve_node_input relies on this to see that there is no geometric fallback.
    return g;
}

// Judges by the category alone, without the output type. "mix" and "add" are on the list and are
// also the categories of float, color and vector math, so true does not prove that a given node
// outputs a BSDF; a caller that needs to know must check the type as well. The list also holds the
// surface node and the two EDF categories.
bool mtlx_defs_is_bsdf_closure(std::string_view category) {
    static constexpr std::string_view CLOSURES[] = {
        "oren_nayar_diffuse_bsdf", "burley_diffuse_bsdf", "translucent_bsdf", "dielectric_bsdf",
        "conductor_bsdf",          "generalized_schlick_bsdf", "sheen_bsdf", "subsurface_bsdf",
        "thin_film_bsdf",          "layer", "mix", "add", "surface", "uniform_edf", "generalized_schlick_edf",
    };
    for (std::string_view c : CLOSURES)
        if (c == category) return true;
    return false;
}

// Definition names in the table are all different, so at most one row can match. The result points
// at the static row itself and stays valid for the whole run.
Mtlx_Static_Lookup mtlx_defs_find_bundled_by_name(std::string_view name) {
    for (const Mtlx_Static_Nodedef& def : BUNDLED_NODEDEFS)
        if (def.name == name) return {&def, true};
    return {};
}

// An empty `type` matches every output type. With ("mix", "color3") the result is ND_mix_color3,
// while ("mix", "") stops at the first mix row, ND_mix_bsdf. Variants that differ only in an input
// type are not told apart here; mtlx_resolve_node_definition does that before it falls back to
// this search.
Mtlx_Static_Lookup mtlx_defs_find_bundled(std::string_view category, std::string_view type) {
    for (const Mtlx_Static_Nodedef& def : BUNDLED_NODEDEFS)
        if (def.node == category && (type.empty() || def.type == type)) return {&def, true};
    return {};
}

// A null document gives a lookup that is not found, so callers need not test first. When two
// definitions share a name the first in the document wins. The result points into doc->nodedefs
// and is not a copy.
Mtlx_Nodedef_Lookup mtlx_document_find_nodedef(Mtlx_Document* doc, std::string_view name) {
    if (doc == nullptr) return {};
    for (Mtlx_Nodedef& def : doc->nodedefs)
        if (def.name == name) return {&def, true};
    return {};
}

// Output type implied by a category when a node has no `type`.
static std::string_view _implied_type(const Mtlx_Node* node) {
    std::string_view c = node->category;
    // Fixed answers are needed for these categories because the rule further down would give the
    // type of the first input, such as float for a standard_surface that starts with `base`.
    if (c == "UsdPreviewSurface" || c == "open_pbr_surface" || c == "standard_surface" || c == "surface")
        return "surfaceshader";
    if (c == "surfacematerial") return "material";
    if (c == "normalmap") return "vector3";
    if (c == "texcoord") return "vector2";
    if (c == "dielectric_bsdf" || c == "conductor_bsdf" || c == "oren_nayar_diffuse_bsdf" ||
        c == "burley_diffuse_bsdf" || c == "layer")
        return "BSDF";
    // Most math nodes give out the type they take in, so the type of the first written input is a
    // fair guess: a multiply whose `in1` is color3 is searched as color3. Where it is wrong, as
    // for a dotproduct of two vector3 inputs, the search by category alone in
    // mtlx_resolve_node_definition still finds a row.
    if (!node->inputs.empty()) return node->inputs[0].type;
    return {};
}

// Searches from the most exact description to the loosest: the definition name the node gives,
// then category with output type and input hint in the document, then the same in the built-in
// table, then ever weaker built-in matches. Document definitions come before built-in ones at both
// exact stages, so a document can override a built-in node. At most one of document_def and
// bundled_def is set by a successful search, and `found` stays unset when nothing matches.
Mtlx_Definition mtlx_resolve_node_definition(Mtlx_Document* doc, const Mtlx_Node* node) {
    Mtlx_Definition result;
    if (node == nullptr) return result;

    // A definition name that neither source knows is not an error; the search goes on by category
    // as if the node had not named one.
    if (!node->nodedef.empty()) {
        Mtlx_Nodedef_Lookup d = mtlx_document_find_nodedef(doc, node->nodedef);
        if (d.found) {
            result.document_def = d.def;
            result.found = true;
            return result;
        }
        Mtlx_Static_Lookup s = mtlx_defs_find_bundled_by_name(node->nodedef);
        if (s.found) {
            result.bundled_def = s.def;
            result.found = true;
            return result;
        }
    }

    std::string_view category = node->category;
    // The written type is trusted over the implied one. `type` can still be empty, for a node with
    // no inputs and no fixed answer, and then matches any output type below.
    std::string_view type = node->type.empty() ? _implied_type(node) : node->type;
    // The second input's type tells same-typed variants apart (for example a
    // float "in2" picks the color3FA multiply over the color3 one).
    std::string_view hint;
    // Only the second input as written in the document is looked at, and only under these two
    // names, so the order of inputs in the file matters. An input without a type leaves the hint
    // empty.
    if (node->inputs.size() >= 2 && (node->inputs[1].name == "in2" || node->inputs[1].name == "mix"))
        hint = node->inputs[1].type;

    if (doc != nullptr) {
        for (Mtlx_Nodedef& def : doc->nodedefs) {
            if (def.node != category || (!type.empty() && def.type != type)) continue;
            // A definition is taken at once when there is no hint, when it has fewer than two
            // inputs to compare, or when the second input agrees with the hint. Otherwise the loop
            // goes on to the next definition.
            if (hint.empty() || def.inputs.size() < 2 || def.inputs[1].type == hint) {
                result.document_def = &def;
                result.found = true;
                return result;
            }
        }
    }

    // Remembers the first row to which no hint applies, but lets the loop run on, so that a later
    // row that does agree with the hint is preferred.
    const Mtlx_Static_Nodedef* unhinted = nullptr;
    for (const Mtlx_Static_Nodedef& def : BUNDLED_NODEDEFS) {
        // With an empty type this test compares the category only, so table order settles which
        // output type is chosen.
        if (def.node != category || (!type.empty() && def.type != type)) continue;
        bool hint_applies = !hint.empty() && def.inputs.size() >= 2;
        // For a color3 multiply with a float `in2`, ND_multiply_color3 is passed over, since its
        // second port is color3, and the next row, ND_multiply_color3FA, is returned.
        if (hint_applies && def.inputs[1].type == hint) {
            result.bundled_def = &def;
            result.found = true;
            return result;
        }
        // A row whose second input contradicts the hint is not kept. Without a hint the same
        // color3 multiply keeps ND_multiply_color3, the first of the two in table order.
        if (!hint_applies && unhinted == nullptr) unhinted = &def;
    }
    if (unhinted != nullptr) {
        result.bundled_def = unhinted;
        result.found = true;
        return result;
    }

    // Reached when the hint ruled out every row or when no row has this type. The hint is dropped
    // first: a vector3 add with a float `in2` still gets ND_add_vector3.
    Mtlx_Static_Lookup s = mtlx_defs_find_bundled(category, type);
    // Then the type is dropped too. A typeless dotproduct of vector3 inputs was searched as
    // vector3, which no such row gives out, and is found here; an image of an unlisted type gets
    // ND_image_color3, the first image row.
    if (!s.found) s = mtlx_defs_find_bundled(category, "");
    // Last try, for a category that no row has: the definition name is built from category and
    // type. A node "convert_float" of type "color3" gives "ND_convert_float_color3", which is a
    // row. The string is needed only for the comparison, because the result points at the static
    // row, so scratch memory is enough for it.
    if (!s.found && !type.empty()) {
        std::pmr::string name(common::temp_allocator());
        name = common::format("ND_%s_%s", category, type);
        s = mtlx_defs_find_bundled_by_name(name);
    }
    if (s.found) {
        result.bundled_def = s.def;
        result.found = true;
    }
    return result;
}

// Looks at input ports only, the document definition before the built-in one. Either pointer may
// be null, and callers pass null for one of them to ask a single source. The port is returned as a
// copy inside the lookup.
Mtlx_Port_Lookup mtlx_nodedef_get_port_def(const Mtlx_Nodedef* document_def, const Mtlx_Static_Nodedef* bundled_def,
                                           std::string_view port_name) {
    if (document_def != nullptr)
        for (const Mtlx_Port_Def& port : document_def->inputs)
            if (port.name == port_name) return {port, true};
    if (bundled_def != nullptr)
        for (const Mtlx_Port_Def& port : bundled_def->inputs)
            if (port.name == port_name) return {port, true};
    return {};
}

// Returns the first input of that name, as a pointer into the node, so that callers can change it
// in place. A null node counts as not found.
Mtlx_Input_Lookup mtlx_node_find_input(Mtlx_Node* node, std::string_view name) {
    if (node == nullptr) return {};
    for (Mtlx_Input& in : node->inputs)
        if (in.name == name) return {&in, true};
    return {};
}

// Lets the resolver search nodes it may only read. The cast is harmless because
// mtlx_node_find_input does not write to the node, and the result is made const again. Gives null
// when the node is null or has no such input.
static const Mtlx_Input* _find_input(const Mtlx_Node* node, std::string_view name) {
    return mtlx_node_find_input(const_cast<Mtlx_Node*>(node), name).input;
}

// A null graph gives no match. _resolve_connected depends on this when it looks up a top-level
// connection and has no graph to pass.
Mtlx_Node_Lookup mtlx_nodegraph_find_node(Mtlx_Nodegraph* graph, std::string_view name) {
    if (graph == nullptr) return {};
    for (Mtlx_Node& node : graph->nodes)
        if (node.name == name) return {&node, true};
    return {};
}

// Follows interface names from input to input within one graph until it reaches an input that
// names no further one. If `tint` refers to `color` and `color` has no interface name, asking for
// `tint` returns `color`. The input returned thus never has an interface name of its own, a rule
// _resolve_connected builds on.
Mtlx_Interface_Lookup mtlx_resolve_interface_input(Mtlx_Nodegraph* graph, std::string_view interface_name,
                                                   int budget) {
    if (graph == nullptr) return {};
    std::string_view name = interface_name;
    // The budget ends a chain that loops, such as an input that names itself; the call then
    // reports not found instead of running on. An empty name fails at once, and so does a budget
    // of zero.
    for (int k = budget; k > 0 && !name.empty(); k--) {
        Mtlx_Input* found = nullptr;
        for (Mtlx_Input& in : graph->inputs)
            if (in.name == name) {
                found = &in;
                break;
            }
        // One name that the graph does not declare breaks the whole chain; the last input reached
        // is not returned in its place.
        if (found == nullptr) return {};
        if (found->interfacename.empty()) return {found, graph, true};
        name = found->interfacename;
    }
    return {};
}

// Limits both the length of a chain inside one graph and the number of interface hops in
// _resolve_connected.
static constexpr int INTERFACE_BUDGET = 8;

// Connection lookup. An interface hop continues with an input that has no
// interface name of its own, so the nesting stays shallow; the hop count is a
// guard that keeps it so.
static Mtlx_Connection _resolve_connected(Mtlx_Document* doc, Mtlx_Nodegraph* graph, const Mtlx_Input* input,
                                          const Mtlx_Node* instance, int hops) {
    Mtlx_Connection result;
    // The first call has hops 0 and a call is refused above 8, so at most eight hops are followed.
    // A null input simply means no connection.
    if (input == nullptr || hops > INTERFACE_BUDGET) return result;

    // The interface is tried before the input's own nodename and nodegraph, so a connection made
    // from outside takes precedence. When neither interface step finds a connection, the code goes
    // on to those two attributes.
    if (!input->interfacename.empty()) {
        if (instance != nullptr) {
            const Mtlx_Input* outer = _find_input(instance, input->interfacename);
            // Graph and instance are passed as null because the outer input was written where the
            // instance stands, not inside the compound. Its node name must not be matched against
            // the nodes of the inner graph, so it is looked up among the top-level nodes. An outer
            // input that holds only a value is left for mtlx_resolve_node_input.
            if (outer != nullptr && (!outer->nodename.empty() || !outer->nodegraph.empty()))
                return _resolve_connected(doc, nullptr, outer, nullptr, hops + 1);
        }
        if (graph != nullptr) {
            Mtlx_Interface_Lookup iface = mtlx_resolve_interface_input(graph, input->interfacename, INTERFACE_BUDGET);
            // The input found has no interface name, so the next call goes straight to its
            // nodename or nodegraph. The graph is passed along because names on its interface may
            // refer to nodes inside it.
            if (iface.found && (!iface.input->nodename.empty() || !iface.input->nodegraph.empty()))
                return _resolve_connected(doc, iface.graph, iface.input, instance, hops + 1);
        }
    }

    if (!input->nodename.empty()) {
        // A connection that names no output means the one called "out", the name used by the
        // built-in rows with a single output.
        std::string_view output = input->output.empty() ? std::string_view("out") : input->output;
        Mtlx_Node_Lookup in_graph = mtlx_nodegraph_find_node(graph, input->nodename);
        // Nodes of the current graph hide top-level nodes of the same name. The graph is returned
        // with the node so that the caller can resolve that node's own inputs in the right scope.
        if (in_graph.found) return {in_graph.node, output, graph, true};
        // A top-level node belongs to no graph, so the graph in the result is null.
        if (doc != nullptr)
            for (Mtlx_Node& node : doc->nodes)
                if (node.name == input->nodename) return {&node, output, nullptr, true};
    }

    // Also reached when a nodename was given but matched nothing. The reference goes through an
    // output of the named graph to the node behind it, so callers get a node and never a graph
    // output.
    if (!input->nodegraph.empty() && doc != nullptr) {
        Mtlx_Nodegraph* target = nullptr;
        for (Mtlx_Nodegraph& g : doc->nodegraphs)
            if (g.name == input->nodegraph) {
                target = &g;
                break;
            }
        if (target != nullptr) {
            const Mtlx_Output* out = nullptr;
            // Without an output name the first declared output stands for the graph. A name that
            // the graph does not declare leaves `out` null and gives no connection, rather than
            // falling back to the first one.
            if (input->output.empty()) {
                if (!target->outputs.empty()) out = &target->outputs[0];
            } else {
                for (const Mtlx_Output& o : target->outputs)
                    if (o.name == input->output) {
                        out = &o;
                        break;
                    }
            }
            // An output that names no node leads nowhere. The node is searched in the target graph
            // only, not among the top-level nodes.
            if (out != nullptr && !out->nodename.empty()) {
                Mtlx_Node_Lookup n = mtlx_nodegraph_find_node(target, out->nodename);
                if (n.found) {
                    std::string_view output = out->output.empty() ? std::string_view("out") : out->output;
                    // For example, an input with nodegraph "NG" and no output, where the first
                    // output of NG names the node "img" and gives no output itself, resolves to
                    // img, "out" and NG.
                    return {n.node, output, target, true};
                }
            }
        }
    }
    return result;
}

// Public entry that starts the hop count at zero. `graph` is the graph that holds the input, or
// null at the top level, and `instance` is the node that stands for that graph as a compound, or
// null.
Mtlx_Connection mtlx_resolve_connected_node(Mtlx_Document* doc, Mtlx_Nodegraph* graph, const Mtlx_Input* input,
                                            const Mtlx_Node* instance) {
    return _resolve_connected(doc, graph, input, instance, 0);
}

// Fills `out` with what feeds one input. A connection comes first, then, for an interfaced input,
// the instance's value, the graph's interface and the compound's definition, then the input's own
// value, and last the default in `def`. The result is true for a connection, a value or a
// geometric fallback. `out` must not be null and is written on every path; on false it still holds
// the name and any type that was found.
bool mtlx_resolve_node_input(Mtlx_Document* doc, Mtlx_Nodegraph* graph, Mtlx_Node* node, std::string_view input_name,
                             const Mtlx_Static_Nodedef* def, const Mtlx_Node* instance, Mtlx_Resolved_Input* out) {
    Mtlx_Resolved_Input r;
    r.name = input_name;
    bool has_value = false;

    const Mtlx_Input* p = mtlx_node_find_input(node, input_name).input;
    // An input that the node does not author skips all of this and goes to the default of the
    // definition. A null node behaves the same way.
    if (p != nullptr) {
        r.type = p->type;
        r.colorspace = p->colorspace;
        r.unit = p->unit;
        r.defaultgeomprop = p->defaultgeomprop;

        Mtlx_Connection c = mtlx_resolve_connected_node(doc, graph, p, instance);
        // A connection ends the search: no value is filled in and the geometric property is not
        // classified, so callers must look at is_connected before they read a value.
        if (c.found) {
            r.is_connected = true;
            r.upstream_node = c.node;
            r.upstream_output = c.output;
            r.upstream_nodegraph = c.graph;
            *out = r;
            return true;
        }

        // Nothing upstream was found through the interface, so it is now searched for a plain
        // value. Each step below runs only while has_value is unset, which makes the nearest
        // source win.
        if (!p->interfacename.empty()) {
            // The compound instance's own input.
            if (instance != nullptr) {
                const Mtlx_Input* outer = _find_input(instance, p->interfacename);
                if (outer != nullptr) {
                    if (outer->value.has_value) {
                        r.value_kind = outer->value.kind;
                        r.payload = outer->value.payload;
                        // The type the input declares is kept, and that of the source only fills a
                        // gap. The later steps follow the same rule.
                        if (r.type.empty()) r.type = outer->type;
                        has_value = true;
                    }
                    // Taken even when the outer input has no value, so a colorspace set on the
                    // instance still applies to a value found further on. One written on the inner
                    // input is not replaced.
                    if (r.colorspace.empty()) r.colorspace = outer->colorspace;
                }
            }
            // The enclosing graph's interface.
            if (!has_value && graph != nullptr) {
                // Follows the chain of interface names to its end, so the value read is that of
                // the last input in the chain.
                Mtlx_Interface_Lookup iface = mtlx_resolve_interface_input(graph, p->interfacename, INTERFACE_BUDGET);
                if (iface.found) {
                    if (iface.input->value.has_value) {
                        r.value_kind = iface.input->value.kind;
                        r.payload = iface.input->value.payload;
                        if (r.type.empty()) r.type = iface.input->type;
                        has_value = true;
                    }
                    // Filled in whether or not the interface gave a value, so an interface input
                    // with only a default geometric property still yields a geometric fallback at
                    // the end.
                    if (r.defaultgeomprop.empty()) r.defaultgeomprop = iface.input->defaultgeomprop;
                    if (r.colorspace.empty()) r.colorspace = iface.input->colorspace;
                }
            }
            // The default of the enclosing compound's definition.
            if (!has_value) {
                std::pmr::string compound_name(common::temp_allocator());
                // The definition that the graph says it implements comes first. Otherwise the name
                // is built from the instance's category, so "normalmap" gives "ND_normalmap". With
                // neither, the name stays empty and this step is skipped.
                if (graph != nullptr && !graph->nodedef.empty()) {
                    compound_name = graph->nodedef;
                } else if (instance != nullptr) {
                    compound_name = common::format("ND_%s", instance->category);
                }
                if (!compound_name.empty()) {
                    // Built-in row first, then the document's definition; the
                    // first whose port has a default that parses wins.
                    const Mtlx_Static_Nodedef* bundled = mtlx_defs_find_bundled_by_name(compound_name).def;
                    // Either lookup may fail and give null; mtlx_nodedef_get_port_def accepts
                    // that, so the loop below needs no test for it.
                    const Mtlx_Nodedef* document = mtlx_document_find_nodedef(doc, compound_name).def;
                    for (int source = 0; source < 2 && !has_value; source++) {
                        Mtlx_Port_Lookup port =
                            source == 0 ? mtlx_nodedef_get_port_def(nullptr, bundled, p->interfacename)
                                        : mtlx_nodedef_get_port_def(document, nullptr, p->interfacename);
                        // Ports without default text, such as those with only a geometric
                        // property, say nothing here, so the next source gets its turn.
                        if (!port.found || port.port.value.empty()) continue;
                        Mtlx_Parsed_Value v = mtlx_parse_value(port.port.type, port.port.value);
                        if (!v.ok) continue;
                        // Strings in the payload point into the default text of the port and not
                        // into the scratch name, so they do not depend on compound_name.
                        r.value_kind = v.kind;
                        r.payload = v.payload;
                        if (r.type.empty()) r.type = port.port.type;
                        has_value = true;
                    }
                }
            }
        }

        // For an interfaced input its own value is only a fallback: it counts when neither the
        // instance, the interface nor the compound's definition gave one. For any other input this
        // is the normal source.
        if (!has_value && p->value.has_value) {
            r.value_kind = p->value.kind;
            r.payload = p->value.payload;
            has_value = true;
        }
    }

    if (!has_value) {
        // Only the built-in definition that the caller passes is asked here; null is given for the
        // document one. As the block is skipped once a value was found, the geometric default of a
        // port is never added to an authored value.
        Mtlx_Port_Lookup port = mtlx_nodedef_get_port_def(nullptr, def, input_name);
        if (port.found) {
            if (r.type.empty()) r.type = port.port.type;
            if (r.defaultgeomprop.empty()) r.defaultgeomprop = port.port.defaultgeomprop;
            // An empty default is expected, as for `normal` on standard_surface. The type is then
            // vector3 and the property Nworld, and the value stays unset.
            if (!port.port.value.empty()) {
                // The text is parsed with the type of the port, not with the one the node
                // declares, because that is the type the default was written for.
                Mtlx_Parsed_Value v = mtlx_parse_value(port.port.type, port.port.value);
                if (v.ok) {
                    r.value_kind = v.kind;
                    r.payload = v.payload;
                    has_value = true;
                }
            }
        }
    }

    // Done last, after each source had a chance to supply the property. Value and geometric kind
    // can both be set, when the input was authored with both, so a caller must check has_value
    // first if the value is to win.
    Mtlx_Geomprop g = mtlx_classify_geomprop(r.defaultgeomprop);
    r.geomprop = g.kind;
    r.geomprop_index = g.index;
    r.has_value = has_value;
    *out = r;
    // A `normal` left out returns true through its geometric kind, whereas an unconnected
    // `surfaceshader` on a surfacematerial, with neither text nor property, returns false.
    return has_value || r.geomprop != Mtlx_Geomprop_Kind::None;
}

// ===========================================================================
// Tokens

std::pmr::vector<Mtlx_Token> mtlx_collect_scope_tokens(const Mtlx_Nodegraph* graph, const Mtlx_Node* node,
                                                       std::pmr::memory_resource* allocator) {
    // Merges the tokens of two scopes, the node's overriding the graph's. With a=1, b=2 on the
    // graph and b=3, c=4 on the node, the result is a=1, b=3, c=4. Either pointer may be null. The
    // list lives in `allocator`, which must outlast it.
    std::pmr::vector<Mtlx_Token> tokens(allocator);
    if (graph != nullptr) tokens.assign(graph->tokens.begin(), graph->tokens.end());
    if (node != nullptr) {
        for (const Mtlx_Token& t : node->tokens) {
            bool replaced = false;
            for (Mtlx_Token& existing : tokens)
                if (existing.name == t.name) {
                    // Only the value changes; the entry keeps its place and its other members from
                    // the graph. The place matters because mtlx_substitute_tokens applies tokens
                    // in list order.
                    existing.value = t.value;
                    replaced = true;
                    break;
                }
            // The added token is searched along with the others from now on, so a name that the
            // node gives twice ends up once, with the later value.
            if (!replaced) tokens.push_back(t);
        }
    }
    return tokens;
}

static void _replace_all(std::pmr::string& s, std::string_view pattern, std::string_view replacement) {
    // An empty pattern would match at every position and the loop would not end.
    if (pattern.empty()) return;
    size_t i = 0;
    while ((i = s.find(pattern.data(), i, pattern.size())) != std::pmr::string::npos) {
        s.replace(i, pattern.size(), replacement.data(), replacement.size());
        // Steps over the inserted text, so a replacement that contains the pattern is not expanded
        // again and the loop ends: "a" replaced by "aa" turns "ab" into "aab".
        i += replacement.size();
    }
}

// Works on a copy of `path` made in `allocator`. The tile markers are replaced first and the named
// tokens after them, so a "<UDIM>" brought in by the value of a token is not turned into a tile
// number.
std::pmr::string mtlx_substitute_tokens(std::string_view path, std::span<const Mtlx_Token> tokens, int udim,
                                        std::pmr::memory_resource* allocator) {
    std::pmr::string result(allocator);
    if (path.empty()) return result;
    result.assign(path.data(), path.size());

    // The number is formatted only when a marker is present. It is padded to four digits, so 1001
    // stays "1001" and 7 would become "0007".
    if (result.find("<UDIM>") != std::pmr::string::npos || result.find("%UDIM") != std::pmr::string::npos) {
        std::string tile = common::format("%04d", udim);
        _replace_all(result, "<UDIM>", tile);
        _replace_all(result, "%UDIM", tile);
    }
    if (result.find("<UVTILE>") != std::pmr::string::npos || result.find("%UVTILE") != std::pmr::string::npos) {
        // Tiles below 1001 are not on the grid and use the first tile, u1_v1. This also keeps
        // negative remainders out of the arithmetic below.
        int u = 1, v = 1;
        if (udim >= 1001) {
            // Ten tiles form a row. For 1012 the offset is 11, so u is 11 % 10 + 1 = 2 and v is 11
            // / 10 + 1 = 2, which gives "u2_v2"; 1010 is the last of the first row, "u10_v1".
            u = (udim - 1001) % 10 + 1;
            v = (udim - 1001) / 10 + 1;
        }
        std::string tile = common::format("u%d_v%d", u, v);
        _replace_all(result, "<UVTILE>", tile);
        _replace_all(result, "%UVTILE", tile);
    }
    // Tokens apply one after another to the text as it then stands, so a later token also expands
    // what an earlier value brought in. With a = "[b]" followed by b = "x", the path "[a]" ends as
    // "x"; in the reverse order it ends as "[b]".
    for (const Mtlx_Token& t : tokens) {
        // A nameless token would give the patterns "[]", "%" and "<>", and the second would
        // replace every percent sign in the path.
        if (t.name.empty()) continue;
        _replace_all(result, common::format("[%s]", t.name), t.value);
        // In the format string the first two percent signs make one literal sign, so the token
        // `res` is searched as "%res".
        _replace_all(result, common::format("%%%s", t.name), t.value);
        _replace_all(result, common::format("<%s>", t.name), t.value);
    }
    return result;
}

}  // namespace materialx
