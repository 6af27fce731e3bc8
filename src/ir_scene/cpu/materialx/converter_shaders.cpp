// Lowering of the four surface shaders (OpenPBR, Standard Surface,
// UsdPreviewSurface, glTF PBR) onto one lumarek:open_pbr_surface node, with
// the value rules that make their conventions agree.

#include <cmath>

#include "ir_scene/cpu/materialx/converter.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace materialx {

using nodes::Node_Handle;

// The first and third names are equal in each row; three rows (base roughness, dispersion Abbe
// number, normal) also carry a second input name in the middle. convert_open_pbr_surface tries
// that one only when the first binds nothing. The array size is written out, so adding a row means
// raising it too.
const Mtlx_Open_Pbr_Input_Binding OPEN_PBR_INPUT_BINDINGS[31] = {
    {"base_weight", "", "base_weight"},
    {"base_color", "", "base_color"},
    {"base_roughness", "base_diffuse_roughness", "base_roughness"},
    {"base_metalness", "", "base_metalness"},
    {"specular_weight", "", "specular_weight"},
    {"specular_color", "", "specular_color"},
    {"specular_roughness", "", "specular_roughness"},
    {"specular_ior", "", "specular_ior"},
    {"transmission_weight", "", "transmission_weight"},
    {"transmission_color", "", "transmission_color"},
    {"transmission_dispersion_scale", "", "transmission_dispersion_scale"},
    {"transmission_dispersion_abbe", "transmission_dispersion_abbe_number", "transmission_dispersion_abbe"},
    {"subsurface_weight", "", "subsurface_weight"},
    {"subsurface_color", "", "subsurface_color"},
    {"subsurface_radius", "", "subsurface_radius"},
    {"coat_weight", "", "coat_weight"},
    {"coat_color", "", "coat_color"},
    {"coat_roughness", "", "coat_roughness"},
    {"coat_ior", "", "coat_ior"},
    {"coat_darkening", "", "coat_darkening"},
    {"fuzz_weight", "", "fuzz_weight"},
    {"fuzz_color", "", "fuzz_color"},
    {"fuzz_roughness", "", "fuzz_roughness"},
    {"thin_film_weight", "", "thin_film_weight"},
    {"thin_film_thickness", "", "thin_film_thickness"},
    {"thin_film_ior", "", "thin_film_ior"},
    {"emission_luminance", "", "emission_luminance"},
    {"emission_color", "", "emission_color"},
    {"geometry_opacity", "", "geometry_opacity"},
    {"geometry_thin_walled", "", "geometry_thin_walled"},
    {"normal", "geometry_normal", "normal"},
};

// Each pair runs from the document's input name to the socket it feeds. No row targets
// thin_film_weight, because this shader gives only a thickness and an index;
// convert_standard_surface derives the weight itself.
const Mtlx_Input_Rename STANDARD_SURFACE_RENAMES[26] = {
    {"base", "base_weight"},
    {"base_color", "base_color"},
    {"diffuse_roughness", "base_roughness"},
    {"metalness", "base_metalness"},
    {"specular", "specular_weight"},
    {"specular_color", "specular_color"},
    {"specular_roughness", "specular_roughness"},
    {"specular_IOR", "specular_ior"},
    {"transmission", "transmission_weight"},
    {"transmission_color", "transmission_color"},
    {"subsurface", "subsurface_weight"},
    {"subsurface_color", "subsurface_color"},
    {"coat", "coat_weight"},
    {"coat_color", "coat_color"},
    {"coat_roughness", "coat_roughness"},
    {"coat_IOR", "coat_ior"},
    {"sheen", "fuzz_weight"},
    {"sheen_color", "fuzz_color"},
    {"sheen_roughness", "fuzz_roughness"},
    {"emission", "emission_luminance"},
    {"emission_color", "emission_color"},
    {"opacity", "geometry_opacity"},
    {"thin_walled", "geometry_thin_walled"},
    {"thin_film_thickness", "thin_film_thickness"},
    {"thin_film_IOR", "thin_film_ior"},
    {"normal", "normal"},
};

// The new node goes into the memo before any input is bound, so the memo already holds its handle
// while the upstream nodes are being lowered.
static Node_Handle _create_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node) {
    Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    mtlx_memo_set(ctx, node, n);
    return n;
}

// Shared ending of the four converters: the result is the node, its "surface" output socket and a
// success flag.
static Mtlx_Convert_Result _surface_out(Mtlx_Convert_Context* ctx, Node_Handle n) {
    return {n, mtlx_output_socket(ctx, n, "surface"), true};
}

// Reads the first float stored on the socket. A missing socket gives 0, which the caller's
// "greater than zero" test treats as nothing to convert.
static float _input_value(Mtlx_Convert_Context* ctx, Node_Handle n, std::string_view identifier) {
    nodes::Socket_Handle s = mtlx_input_socket(ctx, n, identifier);
    return s == nodes::INVALID_SOCKET ? 0.0f : nodes::socket_get(ctx->graph, s).value.f32[0];
}

// Shader inputs resolve without a compound-instance scope.
static bool _resolve(Mtlx_Convert_Context* ctx, Mtlx_Nodegraph* graph, Mtlx_Node* node, std::string_view input,
                     const Mtlx_Static_Nodedef* def, Mtlx_Resolved_Input* r) {
    *r = Mtlx_Resolved_Input{};
    // The record has just been reset, so a caller can reuse one variable for several inputs
    // without carrying over flags or payload from the previous one.
    return mtlx_resolve_node_input(ctx->document, graph, node, input, def, nullptr, r);
}

// Decides whether a colour such as emissive or sheen has any effect. It looks at constant values
// only: an input without a value gives false, so callers test for a connection separately.
static bool _any_positive(const Mtlx_Resolved_Input& r) {
    if (!r.has_value) return false;
    float c[3] = {mtlx_resolved_float(r), 0, 0};
    // Scalar kinds hold one number, so the second and third components are read only for wider
    // kinds. A colour of (0, 0, 0.2) therefore counts as positive, while a float of 0 does not.
    if (r.value_kind != Mtlx_Value_Kind::Float && r.value_kind != Mtlx_Value_Kind::Integer &&
        r.value_kind != Mtlx_Value_Kind::Boolean)
        c[1] = r.payload.f[1], c[2] = r.payload.f[2];
    return c[0] > 0 || c[1] > 0 || c[2] > 0;
}

// Sockets and inputs share their names here, so the table does nearly all the work. Only the film
// thickness needs a change of value, made after binding because it works on what the socket then
// holds.
Mtlx_Convert_Result convert_open_pbr_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph) {
    const Mtlx_Static_Nodedef* def = &STATIC_OPEN_PBR_SURFACE_DEF;
    Node_Handle n = _create_surface(ctx, node);
    for (const Mtlx_Open_Pbr_Input_Binding& row : OPEN_PBR_INPUT_BINDINGS) {
        if (bind_input(ctx, n, row.socket, node, row.input, def, nodegraph, MTLX_EXPECT_NONE)) continue;
        if (!row.fallback_input.empty())
            bind_input(ctx, n, row.socket, node, row.fallback_input, def, nodegraph, MTLX_EXPECT_NONE);
    }
    // Thin films given in micrometres (as the definition's own default of
    // 0.5 is) become nanometres.
    float x = _input_value(ctx, n, "thin_film_thickness");
    // A thickness of 0.5 becomes 500, and 20 becomes 20000. A value of 550 is above the limit and
    // is taken as nanometres already; 0 stays 0.
    if (x > 0.0f && x <= 20.0f) mtlx_set_input_floats(ctx, n, "thin_film_thickness", x * 1000.0f);
    return _surface_out(ctx, n);
}

// Binds the renamed inputs one for one, then switches the thin film on where the document uses it.
Mtlx_Convert_Result convert_standard_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph) {
    const Mtlx_Static_Nodedef* def = &STATIC_STANDARD_SURFACE_DEF;
    Node_Handle n = _create_surface(ctx, node);
    for (const Mtlx_Input_Rename& row : STANDARD_SURFACE_RENAMES)
        bind_input(ctx, n, row.to, node, row.from, def, nodegraph, MTLX_EXPECT_NONE);
    Mtlx_Resolved_Input t;
    // A connected thickness has no constant to compare, so the connection alone turns the film on.
    // A constant must exceed 0.001; a thickness of 0 leaves the weight as the node was created.
    if (_resolve(ctx, nodegraph, node, "thin_film_thickness", def, &t) &&
        (t.is_connected || (t.has_value && mtlx_resolved_float(t) > 0.001f)))
        mtlx_set_input_floats(ctx, n, "thin_film_weight", 1.0f);
    return _surface_out(ctx, n);
}

// Binds the plain inputs first, then interprets opacity, which needs the constant diffuse colour
// and the index of refraction gathered on the way. The record r is reused, so each result must be
// consumed before the next _resolve.
Mtlx_Convert_Result convert_usd_preview_surface(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                Mtlx_Nodegraph* nodegraph) {
    const Mtlx_Static_Nodedef* def = &STATIC_USD_PREVIEW_SURFACE_DEF;
    Node_Handle n = _create_surface(ctx, node);
    // Grey used as the glass tint when the diffuse colour has no constant to read, either because
    // it is connected or because nothing resolved.
    float diffuse[3] = {0.18f, 0.18f, 0.18f};
    Mtlx_Resolved_Input r;
    if (_resolve(ctx, nodegraph, node, "diffuseColor", def, &r) && r.has_value && !r.is_connected)
        for (int i = 0; i < 3; ++i) diffuse[i] = r.payload.f[i];
    bind_input(ctx, n, "base_color", node, "diffuseColor", def, nodegraph, MTLX_EXPECT_COLOR);
    bind_input(ctx, n, "base_metalness", node, "metallic", def, nodegraph, MTLX_EXPECT_FLOAT);
    bind_input(ctx, n, "specular_roughness", node, "roughness", def, nodegraph, MTLX_EXPECT_FLOAT);
    // One roughness input drives both the specular and the diffuse lobe.
    bind_input(ctx, n, "base_roughness", node, "roughness", def, nodegraph, MTLX_EXPECT_FLOAT);
    // A constant index of at most 1.01 hardly bends light, so such a surface is treated as a
    // cut-out and not as glass. A connected index does not count as low.
    bool low_ior = _resolve(ctx, nodegraph, node, "ior", def, &r) && r.has_value && !r.is_connected &&
                   mtlx_resolved_float(r) <= 1.01f;
    bind_input(ctx, n, "specular_ior", node, "ior", def, nodegraph, MTLX_EXPECT_FLOAT);
    bind_input(ctx, n, "coat_weight", node, "clearcoat", def, nodegraph, MTLX_EXPECT_FLOAT);
    bind_input(ctx, n, "coat_roughness", node, "clearcoatRoughness", def, nodegraph, MTLX_EXPECT_FLOAT);

    if (_resolve(ctx, nodegraph, node, "opacity", def, &r)) {
        // A linked opacity cannot be judged as glass or cut-out here, so its upstream node is
        // lowered and linked straight to the geometry opacity.
        if (mtlx_resolved_linked(r)) {
            mtlx_link_input(ctx, mtlx_lower_resolved(ctx, r), n, "geometry_opacity");
        } else if (r.has_value) {
            float o = mtlx_resolved_float(r);
            // With opacity 0.25 and index 1.5 the surface gets transmission 0.75 and full geometry
            // opacity. With index 1.0 it keeps transmission untouched and gets geometry opacity
            // 0.25.
            if (o < 0.999f && !low_ior) {
                // Partial opacity on a surface with a real index reads as glass.
                mtlx_set_input_floats(ctx, n, "transmission_weight", 1.0f - o);
                // A black tint would absorb all the transmitted light and turn the glass opaque,
                // so black is replaced by white.
                bool black = diffuse[0] == 0 && diffuse[1] == 0 && diffuse[2] == 0;
                if (black) mtlx_set_input_floats(ctx, n, "transmission_color", 1, 1, 1);
                else mtlx_set_input_floats(ctx, n, "transmission_color", diffuse[0], diffuse[1], diffuse[2]);
                // The transparency is now carried by transmission; leaving the opacity below 1 as
                // well would count it twice.
                mtlx_set_input_floats(ctx, n, "geometry_opacity", 1.0f);
            } else {
                mtlx_set_input_floats(ctx, n, "geometry_opacity", o);
            }
        }
    }
    // The emissive colour is the radiance itself: emit it at luminance 1
    // whenever it is connected or has a positive component.
    bind_input(ctx, n, "emission_color", node, "emissiveColor", def, nodegraph, MTLX_EXPECT_COLOR);
    if (_resolve(ctx, nodegraph, node, "emissiveColor", def, &r) && (mtlx_resolved_linked(r) || _any_positive(r)))
        mtlx_set_input_floats(ctx, n, "emission_luminance", 1.0f);
    bind_input(ctx, n, "normal", node, "normal", def, nodegraph, MTLX_EXPECT_VECTOR3);
    return _surface_out(ctx, n);
}

// Binds the table first, then derives the two values that depend on whether a colour is in use:
// the fuzz weight from the sheen colour and the luminance from the emissive colour.
Mtlx_Convert_Result convert_gltf_pbr(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph) {
    const Mtlx_Static_Nodedef* def = &STATIC_GLTF_PBR_DEF;
    Node_Handle n = _create_surface(ctx, node);
    struct Row {
        std::string_view socket, input;
        Mtlx_Expected_Type type;
    };
    // Roughness appears twice because it feeds both lobes. Sheen supplies a colour and a roughness
    // but no weight, so the fuzz weight is set after the loop.
    static constexpr Row ROWS[] = {
        {"base_color", "base_color", MTLX_EXPECT_COLOR},
        {"base_metalness", "metallic", MTLX_EXPECT_FLOAT},
        {"specular_roughness", "roughness", MTLX_EXPECT_FLOAT},
        {"base_roughness", "roughness", MTLX_EXPECT_FLOAT},
        {"specular_ior", "ior", MTLX_EXPECT_FLOAT},
        {"transmission_weight", "transmission", MTLX_EXPECT_FLOAT},
        {"coat_weight", "clearcoat", MTLX_EXPECT_FLOAT},
        {"coat_roughness", "clearcoat_roughness", MTLX_EXPECT_FLOAT},
        {"thin_film_weight", "iridescence", MTLX_EXPECT_FLOAT},
        {"thin_film_thickness", "iridescence_thickness", MTLX_EXPECT_FLOAT},
        {"thin_film_ior", "iridescence_ior", MTLX_EXPECT_FLOAT},
        {"fuzz_color", "sheen_color", MTLX_EXPECT_COLOR},
        {"fuzz_roughness", "sheen_roughness", MTLX_EXPECT_FLOAT},
    };
    for (const Row& row : ROWS) bind_input(ctx, n, row.socket, node, row.input, def, nodegraph, row.type);
    Mtlx_Resolved_Input r;
    // A black constant sheen leaves the fuzz weight alone; a connected colour or one positive
    // component sets it to 1.
    if (_resolve(ctx, nodegraph, node, "sheen_color", def, &r) && (r.is_connected || _any_positive(r)))
        mtlx_set_input_floats(ctx, n, "fuzz_weight", 1.0f);
    bind_input(ctx, n, "emission_color", node, "emissive", def, nodegraph, MTLX_EXPECT_COLOR);
    bind_input(ctx, n, "emission_luminance", node, "emissive_strength", def, nodegraph, MTLX_EXPECT_FLOAT);
    if (_resolve(ctx, nodegraph, node, "emissive", def, &r) && (r.is_connected || _any_positive(r))) {
        // An emissive colour without a strength of the document's own emits
        // at strength 1; a strength the document sets is kept as given.
        bool given = mtlx_node_find_input(node, "emissive_strength").found;
        Mtlx_Resolved_Input s;
        bool resolved = _resolve(ctx, nodegraph, node, "emissive_strength", def, &s);
        // Resolving is also handed the definition, so a resolved strength alone does not show that
        // the document wrote one. The node itself is therefore asked first. An emissive colour of
        // (1, 0.5, 0) with no strength gets luminance 1; with a strength of 5 written on the node,
        // the bound 5 stays.
        if (!given || !resolved || !(s.is_connected || s.has_value))
            mtlx_set_input_floats(ctx, n, "emission_luminance", 1.0f);
    }
    bind_input(ctx, n, "geometry_opacity", node, "alpha", def, nodegraph, MTLX_EXPECT_FLOAT);
    bind_input(ctx, n, "normal", node, "normal", def, nodegraph, MTLX_EXPECT_VECTOR3);
    return _surface_out(ctx, n);
}

}  // namespace materialx
