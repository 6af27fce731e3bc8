// Surface shaders: UsdPreviewSurface (and every surface shader read by its
// input names) bound input by input onto the OpenPBR surface node, the
// OpenPBR and standard-surface uber-shader tables, and the MDL-style
// materials whose parameters are matched by name and turned into the standard
// preset graph.

#include <cmath>
#include <limits>

#include "common/assert.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace usd {

namespace {

// The size test comes first because both sizes are unsigned: with a suffix longer than the string,
// the subtraction would wrap and substr would throw. An empty suffix matches every string.
bool _ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool _contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A bool, u8 or i32 value as a flag.
bool _flag_value(const Sdf_Value& v, bool* out) {
    switch (v.tag) {
        case Sdf_Value_Tag::Bool: *out = v.b; return true;
        case Sdf_Value_Tag::UChar: *out = v.u8 != 0; return true;
        case Sdf_Value_Tag::Int: *out = v.i32 != 0; return true;
        // Other value types leave the output untouched, so a caller that ignores the result must
        // initialise its flag first, as the specular workflow lookup does.
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// UsdPreviewSurface.

void _shade_lower_usd_preview_surface(Shade_Context* ctx, Path_Id shader, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    // All binds below target this one node, so it has to exist in the graph before the call.
    // Besides filling sockets, the function raises has_emission, has_opacity or has_transmission
    // on the context, and it only ever sets them, so a flag that was already true on entry stays
    // true.
    const nodes::Node_Handle n = ctx->surface_node;
    static constexpr float DIFFUSE[3] = {0.18f, 0.18f, 0.18f};
    static constexpr float WHITE[3] = {1, 1, 1};
    static constexpr float BLACK[3] = {0, 0, 0};
    _shade_bind_color_input(ctx, shader, "inputs:diffuseColor", n, "base_color", true, DIFFUSE, allocator);
    _shade_bind_float_input_with_status(ctx, shader, "inputs:metallic", n, "base_metalness", 0.0f, allocator);
    _shade_bind_float_input_with_status(ctx, shader, "inputs:roughness", n, "specular_roughness", 0.5f, allocator);
    // The same roughness also drives the diffuse lobe's roughness.
    _shade_bind_float_input_with_status(ctx, shader, "inputs:roughness", n, "base_roughness", 0.5f, allocator);
    // The result is kept because the opacity step further down needs the index of refraction to
    // tell glass from plain see-through coverage.
    const Shade_Bind_Result ior =
        _shade_bind_float_input_with_status(ctx, shader, "inputs:ior", n, "specular_ior", 1.5f, allocator);
    Sdf_Value workflow;
    bool specular_workflow = false;
    // The flag starts false and changes only when the input resolves to a bool, u8 or i32, so an
    // absent or oddly typed value selects the metallic workflow.
    if (_shade_resolve_shader_input_value(ctx->stage, shader, "inputs:useSpecularWorkflow", ctx->time, &workflow,
                                          nullptr, allocator))
        _flag_value(workflow, &specular_workflow);
    // Without the specular workflow an authored specularColor is ignored, and the node keeps
    // whatever specular_color it already holds.
    if (specular_workflow)
        _shade_bind_color_input(ctx, shader, "inputs:specularColor", n, "specular_color", true, WHITE, allocator);
    _shade_bind_float_input_with_status(ctx, shader, "inputs:clearcoat", n, "coat_weight", 0.0f, allocator);
    _shade_bind_float_input_with_status(ctx, shader, "inputs:clearcoatRoughness", n, "coat_roughness", 0.01f,
                                        allocator);
    const Shade_Bind_Result emissive =
        _shade_bind_color_input(ctx, shader, "inputs:emissiveColor", n, "emission_color", true, BLACK, allocator);
    // A linked input counts as emissive whatever its constant says, since the connected network
    // decides the colour. An unlinked one needs a channel above 0.0001, so plain black leaves the
    // emission luminance socket alone.
    if (emissive.linked || emissive.value[0] > 0.0001f || emissive.value[1] > 0.0001f ||
        emissive.value[2] > 0.0001f) {
        ctx->has_emission = true;
        // The colour carries the whole emission here, so the luminance is set to a neutral 1 that
        // lets it through unscaled.
        _shade_set_socket_float(ctx->graph, n, "emission_luminance", 1.0f, allocator);
    }
    const Shade_Bind_Result opacity =
        _shade_bind_float_input_with_status(ctx, shader, "inputs:opacity", n, "geometry_opacity", 1.0f, allocator);
    // The threshold is read as a plain number and is not bound to a socket; it only helps to
    // choose between the two branches below.
    auto [threshold, has_threshold] = _shade_eval_float_attr(ctx, shader, "inputs:opacityThreshold", allocator);
    // Three outcomes are possible. At 0.999 or above and unlinked, the surface is opaque and no
    // flag is set. A linked opacity, a threshold above 0.0001 or an index of refraction up to 1.01
    // makes it a cutout or blend. What remains is a constant partial opacity that becomes
    // transmission.
    if (opacity.linked || opacity.value[0] < 0.999f) {
        if ((has_threshold && threshold > 0.0001f) || opacity.linked || ior.value[0] <= 1.01f) {
            ctx->has_opacity = true;
        } else {
            // A constant partial opacity on a refractive surface reads as glass.
            ctx->has_transmission = true;
            // With opacity 0.3 and index 1.5 the transmission weight becomes 0.7. The opacity
            // socket was already bound to 0.3, so it is put back to 1 afterwards; otherwise the
            // surface would be thinned twice, once as coverage and once as glass.
            _shade_set_socket_float(ctx->graph, n, "transmission_weight", 1.0f - opacity.value[0], allocator);
            _shade_set_socket_float(ctx->graph, n, "geometry_opacity", 1.0f, allocator);
        }
    }
    _shade_bind_normal_input(ctx, shader, "inputs:normal", n, allocator);
}

// ---------------------------------------------------------------------------
// OpenPBR and standard surface.

namespace {

// One row ties a socket of the surface node to the input that feeds it on each of the two shader
// kinds, with a separate fallback per kind. A new parameter usually needs only a new row; code in
// the lowering loop is needed when its result also drives a flag or a unit change.
struct Uber_Row {
    std::string_view open_pbr;  // USD input of an OpenPBR shader
    std::string_view standard;  // of a standard-surface shader; empty: not bound
    // This is also the key the lowering loop compares against to pick out transmission, emission,
    // opacity and film thickness, so renaming a socket means changing those comparisons too.
    std::string_view socket;
    // Chooses the colour bind, which takes all three default components, or the float bind, which
    // takes only the first. That is why float rows spell their defaults with a single number.
    bool color;
    float open_pbr_default[3];
    float standard_default[3];
};

// Colours default to the same value on both shaders. The OpenPBR coat IOR
// follows the OpenPBR definition (1.6).
const Uber_Row UBER_ROWS[] = {
    {"inputs:base_weight", "inputs:base", "base_weight", false, {1}, {1}},
    {"inputs:base_color", "inputs:base_color", "base_color", true, {0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f}},
    {"inputs:base_diffuse_roughness", "inputs:diffuse_roughness", "base_roughness", false, {0}, {0}},
    {"inputs:base_metalness", "inputs:metalness", "base_metalness", false, {0}, {0}},
    {"inputs:specular_weight", "inputs:specular", "specular_weight", false, {1}, {1}},
    {"inputs:specular_color", "inputs:specular_color", "specular_color", true, {1, 1, 1}, {1, 1, 1}},
    {"inputs:specular_roughness", "inputs:specular_roughness", "specular_roughness", false, {0.3f}, {0.2f}},
    {"inputs:specular_ior", "inputs:specular_IOR", "specular_ior", false, {1.5f}, {1.5f}},
    {"inputs:transmission_weight", "inputs:transmission", "transmission_weight", false, {0}, {0}},
    {"inputs:transmission_color", "inputs:transmission_color", "transmission_color", true, {1, 1, 1}, {1, 1, 1}},
    {"inputs:transmission_dispersion_scale", "", "transmission_dispersion_scale", false, {0}, {0}},
    {"inputs:transmission_dispersion_abbe_number", "", "transmission_dispersion_abbe", false, {20}, {20}},
    {"inputs:subsurface_weight", "", "subsurface_weight", false, {0}, {0}},
    {"inputs:subsurface_color", "", "subsurface_color", true, {0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f}},
    {"inputs:subsurface_radius", "", "subsurface_radius", false, {1}, {1}},
    {"inputs:coat_weight", "inputs:coat", "coat_weight", false, {0}, {0}},
    {"inputs:coat_color", "inputs:coat_color", "coat_color", true, {1, 1, 1}, {1, 1, 1}},
    {"inputs:coat_roughness", "inputs:coat_roughness", "coat_roughness", false, {0}, {0.1f}},
    {"inputs:coat_ior", "inputs:coat_IOR", "coat_ior", false, {1.6f}, {1.5f}},
    {"inputs:coat_darkening", "", "coat_darkening", false, {1}, {1}},
    {"inputs:fuzz_weight", "inputs:sheen", "fuzz_weight", false, {0}, {0}},
    {"inputs:fuzz_color", "inputs:sheen_color", "fuzz_color", true, {1, 1, 1}, {1, 1, 1}},
    {"inputs:fuzz_roughness", "inputs:sheen_roughness", "fuzz_roughness", false, {0.5f}, {0.3f}},
    {"inputs:thin_film_weight", "", "thin_film_weight", false, {0}, {0}},
    {"inputs:thin_film_thickness", "", "thin_film_thickness", false, {500}, {500}},
    {"inputs:thin_film_ior", "", "thin_film_ior", false, {1.4f}, {1.4f}},
    {"inputs:emission_luminance", "inputs:emission", "emission_luminance", false, {0}, {0}},
    {"inputs:emission_color", "inputs:emission_color", "emission_color", true, {1, 1, 1}, {1, 1, 1}},
    {"inputs:geometry_opacity", "", "geometry_opacity", false, {1}, {1}},
};

}  // namespace

// Walks the row table once, binding the column that matches the shader kind, and remembers the few
// results that decide the context flags. Thin-walled and normal inputs are handled after the loop
// because they are neither a float nor a colour row.
void _shade_lower_uber_shader(Shade_Context* ctx, Path_Id shader, bool standard_surface,
                              std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    const nodes::Node_Handle n = ctx->surface_node;
    Shade_Bind_Result transmission, emission, opacity;
    // The standard-surface column has no opacity input, so for that shader the opacity result is
    // never filled by a bind. This flag keeps the test after the loop from reading it as an
    // authored value.
    bool has_opacity_row = false;
    for (const Uber_Row& row : UBER_ROWS) {
        std::string_view input = standard_surface ? row.standard : row.open_pbr;
        // An empty name means this shader kind has no such input; the socket then keeps the value
        // the node already had, and the default in the row is not applied.
        if (input.empty()) continue;
        const float* d = standard_surface ? row.standard_default : row.open_pbr_default;
        Shade_Bind_Result r =
            row.color ? _shade_bind_color_input(ctx, shader, input, n, row.socket, true, d, allocator)
                      : _shade_bind_float_input_with_status(ctx, shader, input, n, row.socket, d[0], allocator);
        // These comparisons run after the bind, so the socket is already filled when a result is
        // stored or, for the film thickness, overwritten.
        if (row.socket == "transmission_weight") transmission = r;
        else if (row.socket == "emission_luminance") emission = r;
        else if (row.socket == "geometry_opacity") opacity = r, has_opacity_row = true;
        else if (row.socket == "thin_film_thickness" && !r.linked && r.value[0] > 0.0f && r.value[0] <= 20.0f)
            // Film thickness is authored in micrometres; the socket takes nanometres.
            _shade_set_socket_float(ctx->graph, n, "thin_film_thickness", r.value[0] * 1000.0f, allocator);
    }
    // As with the preview surface, a link is taken as possibly nonzero. The flags are only raised
    // here, never cleared.
    if (transmission.linked || transmission.value[0] > 0.001f) ctx->has_transmission = true;
    if (emission.linked || emission.value[0] > 0.001f) ctx->has_emission = true;
    if (has_opacity_row && (opacity.linked || opacity.value[0] < 0.999f)) ctx->has_opacity = true;

    Sdf_Value thin;
    bool thin_walled = false;
    // Both steps must succeed before the socket is written: the input has to resolve and its value
    // has to convert to a flag. Otherwise the node's own setting stands. An authored false is
    // written as well.
    if (_shade_resolve_shader_input_value(ctx->stage, shader,
                                          standard_surface ? "inputs:thin_walled" : "inputs:geometry_thin_walled",
                                          ctx->time, &thin, nullptr, allocator) &&
        _flag_value(thin, &thin_walled)) {
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(ctx->graph, n, false, "geometry_thin_walled");
        // The socket is looked up by name and may be absent on the node, in which case the flag is
        // dropped without an error.
        if (s != nodes::INVALID_SOCKET) nodes::socket_get(ctx->graph, s).value = nodes::socket_value_bool(thin_walled);
    }
    _shade_bind_normal_input(ctx, shader, standard_surface ? "inputs:normal" : "inputs:geometry_normal", n, allocator);
}

// ---------------------------------------------------------------------------
// MDL-style materials.

namespace {

// Collects what the property walk finds. The preset takes values directly, while the flags hold
// facts that can only be acted on once every prim has been seen, since glass may be recognised
// before or after its colour and roughness are read.
struct Mdl_State {
    nodes::Pbr_Surface_Preset preset;
    // Raised by a name, a shader id, a transmission value or a partial opacity, and never lowered
    // again during the walk.
    bool glass = false;
    // This flag and the next record that a value was authored, so that the glass defaults applied
    // at the end do not overwrite it. A base colour texture does not set this one; only a constant
    // colour does.
    bool base_color_set = false;
    bool roughness_set = false;
    // Kept apart from the texture index because the switch and the texture are separate properties
    // that can arrive in either order.
    bool orm_enabled = true;
};

bool _any_suffix(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view s : suffixes)
        if (_ends_with(name, s)) return true;
    return false;
}

// A texture value registered in the given colour space; -1 when the value
// is not a non-empty token or asset path or does not register.
int32_t _texture_of(Shade_Context* ctx, const Usd_Resolved_Value& r, bool srgb, std::pmr::memory_resource* allocator) {
    // Any value that is neither a token nor an asset path leaves this empty and gives -1, which
    // callers use as the sign that no texture was named.
    std::string_view text;
    if (r.value.tag == Sdf_Value_Tag::Token) text = token_to_string(ctx->stage->token_pool, r.value.token);
    else if (r.value.tag == Sdf_Value_Tag::Asset_Path)
        text = token_to_string(ctx->stage->token_pool, r.value.asset_path.token);
    if (text.empty()) return -1;
    // The layer that supplied the value is passed on so that a relative path is resolved against
    // the place where it was written.
    return _shade_register_texture(ctx, r.layer, text, srgb, allocator);
}

// Matches by suffix, so prefixed names such as "inputs:metallic" are recognised too. The first
// matching branch wins, which makes the order of the chain part of its meaning. When several
// properties feed the same field, the last one in walk order usually prevails.
void _apply_mdl_property(Shade_Context* ctx, Mdl_State* st, std::string_view name, const Usd_Resolved_Value& r,
                         std::pmr::memory_resource* allocator) {
    nodes::Pbr_Surface_Preset& p = st->preset;
    // Writes its target only on a successful conversion, so a preset field passed in directly
    // keeps its earlier value when the type does not fit.
    auto scalar = [&](float* out) {
        auto [v, ok] = _shade_val_to_f32(r.value);
        if (ok) *out = v;
        return ok;
    };
    auto color = [&](float out[3]) { return _shade_val_to_vec3f(r.value, out); };
    bool flag = false;
    if (_any_suffix(name, {"thin_walled", "has_thin_walls"})) {
        if (_flag_value(r.value, &flag)) p.thin_walled = flag;
    } else if (_ends_with(name, "opacity")) {
        // Both names end in "opacity" and would otherwise be read as the surface opacity.
        // Returning here also keeps them from reaching later branches.
        if (_any_suffix(name, {"cutout_opacity", "enable_opacity"})) return;
        float v;
        if (scalar(&v)) {
            p.opacity = v;
            // A partial opacity is taken as glass unless a transmission weight is already there:
            // opacity 0.4 gives a weight of 0.6. A weight of 0.001 or more that was read earlier
            // is kept.
            if (v < 0.999f && p.transmission_weight < 0.001f) {
                p.transmission_weight = 1.0f - v;
                st->glass = true;
            }
        }
    } else if (_any_suffix(name, {"transmission", "transmission_weight"})) {
        if (scalar(&p.transmission_weight) && p.transmission_weight > 0.01f) st->glass = true;
    } else if (_any_suffix(name, {"transmittance_color", "glass_color", "transmission_color", "attenuation_color"})) {
        float c[3];
        if (color(c)) {
            // The colour goes to both the base and the transmission tint. Reading into a local
            // array first means that a failed conversion cannot leave either one half written.
            for (int i = 0; i < 3; ++i) p.base_color[i] = p.transmission_color[i] = c[i];
            st->base_color_set = true;
        }
    } else if (_ends_with(name, "frosting_roughness")) {
        if (scalar(&p.roughness)) st->roughness_set = true;
    } else if (_any_suffix(name, {"diffuseColor", "diffuse_texture"})) {
        // The property may hold an image or a constant, so a texture is tried first and the value
        // is read as a colour only when that yields -1. Colour images are registered as sRGB; the
        // roughness, metalness and normal maps below are registered as linear.
        int32_t t = _texture_of(ctx, r, true, allocator);
        if (t >= 0) {
            p.base_color_texture = t;
        } else {
            float c[3];
            if (color(c)) {
                for (int i = 0; i < 3; ++i) p.base_color[i] = c[i];
                st->base_color_set = true;
            }
        }
    } else if (_ends_with(name, "diffuse_color_constant")) {
        float c[3];
        if (color(c)) {
            for (int i = 0; i < 3; ++i) p.base_color[i] = c[i];
            st->base_color_set = true;
        }
    } else if (_ends_with(name, "enable_ORM_texture")) {
        if (_flag_value(r.value, &flag) && !flag) st->orm_enabled = false;
    } else if (_ends_with(name, "ORM_texture")) {
        int32_t t = _texture_of(ctx, r, false, allocator);
        if (t >= 0) p.metallic_roughness_texture = t;
    } else if (_ends_with(name, "reflectionroughness_texture")) {
        int32_t t = _texture_of(ctx, r, false, allocator);
        if (t >= 0) p.roughness_texture = t;
    } else if (_ends_with(name, "metallic_texture")) {
        int32_t t = _texture_of(ctx, r, false, allocator);
        if (t >= 0) p.metalness_texture = t;
    } else if (_any_suffix(name, {"normalmap_texture", "normal"})) {
        int32_t t = _texture_of(ctx, r, false, allocator);
        if (t >= 0) p.normal_texture = t;
    } else if (_any_suffix(name, {"reflection_roughness_constant", "roughness"})) {
        if (scalar(&p.roughness)) st->roughness_set = true;
    } else if (_any_suffix(name, {"metallic_constant", "metallic"})) {
        scalar(&p.metalness);
    } else if (_any_suffix(name, {"emissive_color_texture", "emissive_texture"})) {
        int32_t t = _texture_of(ctx, r, true, allocator);
        if (t >= 0) p.emission_texture = t;
    } else if (_ends_with(name, "emissive_color")) {
        float c[3];
        if (color(c)) {
            for (int i = 0; i < 3; ++i) p.emission_color[i] = c[i];
            // Gives the colour a visible strength when none has been read so far. An intensity of
            // 5 read earlier is kept, and one read later replaces the 1.
            if (p.emission_luminance < 0.001f) p.emission_luminance = 1.0f;
        }
    } else if (_ends_with(name, "emissive_intensity")) {
        scalar(&p.emission_luminance);
    } else if (_any_suffix(name, {"glass_ior", "ior"})) {
        float v;
        // Values of 1 or less are ignored and leave the preset's index as it was.
        if (scalar(&v) && v > 1.0f) p.ior = v;
    }
}

}  // namespace

// Gathers one preset from the material prim and everything below it, applies the glass rules, then
// replaces the context's graph with one built from that preset. Nodes already in the graph are
// lost, so this is an alternative to the input-by-input lowering and not an addition to it.
void _shade_populate_from_material_subtree(Shade_Context* ctx, Path_Id material, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(ctx->stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    Usd_Stage* stage = ctx->stage;
    Mdl_State st;
    std::string_view material_name =
        token_to_string(stage->token_pool, sdf_path_get_name_token(stage->path_table, material));
    st.preset.name = material_name;
    st.glass = _contains(material_name, "Glass") || _contains(material_name, "glass");

    Slice<Path_Id> prims = usd_collect_subtree_prim_ids(stage, material, allocator);
    for (Path_Id prim : prims) {
        auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
        if (!found) continue;
        std::string_view id = _shade_get_shader_id(stage, prim, ctx->time, allocator);
        if (_contains(id, "OmniGlass") || _contains(id, "Glass") || _contains(id, "glass")) st.glass = true;
        for (Token_Id name : record->property_names) {
            Usd_Resolved_Value r =
                usd_resolve_attribute_with_layer_by_id(stage, prim, name, ctx->time, true, nullptr, allocator);
            // A blocked attribute counts as not authored, so it neither changes the preset nor
            // marks a colour or roughness as set.
            if (!r.ok || r.source == Usd_Value_Source::Blocked) continue;
            _apply_mdl_property(ctx, &st, token_to_string(stage->token_pool, name), r, allocator);
        }
    }

    nodes::Pbr_Surface_Preset& p = st.preset;
    // Done after the walk so that a disabled switch wins no matter whether it was read before or
    // after the texture.
    if (!st.orm_enabled) p.metallic_roughness_texture = -1;
    if (st.glass) {
        // A material known as glass only by its name or shader id has no weight yet and becomes
        // fully transmissive; a weight such as 0.6 derived from opacity is kept.
        if (p.transmission_weight < 0.001f) p.transmission_weight = 1.0f;
        if (!st.roughness_set) p.roughness = 0.01f;
        if (!st.base_color_set)
            for (int i = 0; i < 3; ++i) p.base_color[i] = p.transmission_color[i] = 1.0f;
        // The reader accepts anything above 1, so an index of 1.005 can arrive here; it would
        // barely bend light and is raised to 1.52.
        if (p.ior < 1.01f) p.ior = 1.52f;
        p.metalness = 0.0f;
        p.specular_weight = 1.0f;
        ctx->has_transmission = true;
    }
    if (p.emission_luminance > 0.001f || p.emission_texture >= 0) ctx->has_emission = true;
    // Glass has set has_transmission just above, so an opacity already turned into transmission is
    // not also reported as coverage.
    if (p.opacity < 0.999f && !ctx->has_transmission) ctx->has_opacity = true;

    // The old graph is released before its storage is overwritten through the same pointer, so
    // holders of ctx->graph see the new graph.
    nodes::graph_destroy(ctx->graph);
    *ctx->graph = nodes::build_pbr_surface_preset_graph(p, ctx->scene_allocator);
    // Every handle and cache entry below refers to nodes of the destroyed graph and has to be
    // dropped with it. Callers must not use a surface node handle they saved before this call.
    ctx->surface_node = nodes::INVALID_NODE;
    ctx->prim_nodes.clear();
    ctx->image_nodes.clear();
    ctx->upstream_cache.clear();
}

}  // namespace usd
