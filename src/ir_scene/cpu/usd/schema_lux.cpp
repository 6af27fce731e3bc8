// UsdLux lights: classification and raw reads of the light parameters.

#include "ir_scene/cpu/usd/schema_lux_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/assert.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace usd {

namespace {

// Precondition check for the functions that look up prims and tokens, which go through the pools
// asserted here.
void _check_stage(Usd_Stage* stage) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->token_pool != nullptr, "Token_Pool pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
}

// An applied schema matches by its exact name or as a named instance of it: "LightAPI:key" matches
// "LightAPI", while "LightAPIExtra" and "MeshLightAPI" do not.
bool _api_matches(std::string_view entry, std::string_view api) {
    if (entry == api) return true;
    // The strict size test comes first so that the index of the ':' is within the entry.
    return entry.size() > api.size() && entry.substr(0, api.size()) == api && entry[api.size()] == ':';
}

// One authored default of `name` at `node`; a found value block is reported
// through `blocked`.
bool _read_node_default(Usd_Stage* stage, const Pcp_Node& node, std::string_view name, Sdf_Value* out,
                        bool* blocked) {
    if (name.empty() || node.layer == nullptr) return false;
    // A name the token pool does not know counts as unauthored, so no property path is built for
    // it.
    auto [token, known] = token_find(stage->token_pool, name);
    if (!known) return false;
    auto [property, made] = sdf_path_append_property(stage->path_table, stage->token_pool, node.path, token);
    if (!made) return false;
    // Only the Default field is consulted here, so time samples play no part in these reads.
    auto [value, found] = sdf_layer_get_field_value(node.layer, property, token_id(Well_Known_Token::Default));
    if (!found) return false;
    // A block returns false like a missing value, but sets the flag so that the caller stops
    // searching instead of falling through to the next name or node. `out` stays untouched.
    if (value.tag == Sdf_Value_Tag::Value_Block || value.tag == Sdf_Value_Tag::Animation_Block) {
        *blocked = true;
        return false;
    }
    *out = value;
    return true;
}


// Typed reads for one prim. Where nothing usable is authored, number() and flag() leave their
// target alone, so the defaults already in the caller's struct survive.
struct Lux_Reader {
    Usd_Stage* stage;
    Path_Id prim;

    void number(std::string_view a, std::string_view b, float* out, bool* authored = nullptr) const {
        Sdf_Value v;
        if (!_lux_resolve_attr_value(stage, prim, a, b, &v, nullptr)) return;
        // A value that does not convert to a scalar is treated as unauthored. `authored` is set
        // only after a successful conversion and is not cleared otherwise, so the caller must
        // start it at false.
        auto [f, ok] = usd_scalar_to_f32(v);
        if (!ok) return;
        *out = f;
        if (authored) *authored = true;
    }
    void flag(std::string_view a, std::string_view b, bool* out) const {
        Sdf_Value v;
        if (!_lux_resolve_attr_value(stage, prim, a, b, &v, nullptr)) return;
        // Integers count as true when nonzero. A resolved value of another type writes false over
        // the default, unlike number(), which keeps it.
        switch (v.tag) {
            case Sdf_Value_Tag::Bool: *out = v.b; break;
            case Sdf_Value_Tag::UChar: *out = v.u8 != 0; break;
            case Sdf_Value_Tag::Int: *out = v.i32 != 0; break;
            default: *out = false; break;
        }
    }
    // Token or asset-path text, with the layer that authored it.
    std::string_view text(std::string_view a, std::string_view b, Sdf_Layer** layer) const {
        Sdf_Value v;
        if (!_lux_resolve_attr_value(stage, prim, a, b, &v, layer)) return {};
        if (v.tag == Sdf_Value_Tag::Token) return token_to_string(stage->token_pool, v.token);
        if (v.tag == Sdf_Value_Tag::Asset_Path) return token_to_string(stage->token_pool, v.asset_path.token);
        return {};
    }
};

}  // namespace

// Returns 0 for a prim that is not a light, otherwise USD_LUX_IS_LIGHT combined with the kind in
// the low bits. The prim's type name is tried first; applied API schemas are looked at only when
// it names no light.
uint16_t usd_prim_is_lux_light(Usd_Stage* stage, Path_Id path) {
    _check_stage(stage);
    auto [record, found] = usd_stage_get_prim_by_id(stage, path);
    if (!found || record == nullptr) return 0;
    std::string_view type = token_to_string(stage->token_pool, record->type_name);
    struct Named {
        std::string_view name;
        Usd_Lux_Light_Kind kind;
    };
    static const Named TYPES[] = {
        {"SphereLight", Usd_Lux_Light_Kind::Sphere},       {"RectLight", Usd_Lux_Light_Kind::Rect},
        {"DiskLight", Usd_Lux_Light_Kind::Disk},           {"CylinderLight", Usd_Lux_Light_Kind::Cylinder},
        {"CylinderLight_1", Usd_Lux_Light_Kind::Cylinder}, {"DistantLight", Usd_Lux_Light_Kind::Distant},
        {"DomeLight", Usd_Lux_Light_Kind::Dome},           {"DomeLight_1", Usd_Lux_Light_Kind::Dome},
        {"GeometryLight", Usd_Lux_Light_Kind::Geometry},   {"PortalLight", Usd_Lux_Light_Kind::Portal},
    };
    for (const Named& n : TYPES)
        if (type == n.name) return uint16_t(USD_LUX_IS_LIGHT | uint16_t(n.kind));

    // Metadata and list elements live in scratch memory; only the packed integer leaves the
    // function, so nothing outlives the scope.
    common::Temp_Scope scope;
    auto [value, authored] =
        usd_resolve_prim_metadata_by_id(stage, path, token_id(Well_Known_Token::Api_Schemas), scope.allocator());
    if (!authored || value.tag != Sdf_Value_Tag::Token_List_Op || value.token_list_op == nullptr) return 0;
    Slice<Token_Id> apis = list_op_ordered_elements(*value.token_list_op, scope.allocator());
    // The first entry that names a light decides. On a Mesh with "MaterialBindingAPI" then
    // "LightAPI", the first leaves the kind at None and the second returns Mesh_Light; on another
    // prim type, "LightAPI" gives Sphere.
    for (Token_Id api : apis) {
        std::string_view entry = token_to_string(stage->token_pool, api);
        Usd_Lux_Light_Kind kind = Usd_Lux_Light_Kind::None;
        if (_api_matches(entry, "MeshLightAPI"))
            kind = Usd_Lux_Light_Kind::Mesh_Light;
        else if (_api_matches(entry, "VolumeLightAPI"))
            kind = Usd_Lux_Light_Kind::Volume_Light;
        else if (_api_matches(entry, "LightAPI"))
            kind = type == "Mesh" ? Usd_Lux_Light_Kind::Mesh_Light : Usd_Lux_Light_Kind::Sphere;
        if (kind != Usd_Lux_Light_Kind::None) return uint16_t(USD_LUX_IS_LIGHT | uint16_t(kind));
    }
    return 0;
}

// Walks the prim's nodes in order and tries both spellings on a node before moving on, so
// `secondary` on an earlier node beats `primary` on a later one. `out_layer` may be null; it is
// written only on success.
bool _lux_resolve_attr_value(Usd_Stage* stage, Path_Id prim, std::string_view primary, std::string_view secondary,
                             Sdf_Value* out, Sdf_Layer** out_layer) {
    _check_stage(stage);
    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    if (!found || record == nullptr) return false;
    for (const Pcp_Node& node : record->nodes) {
        bool blocked = false;
        if (_read_node_default(stage, node, primary, out, &blocked) ||
            (!blocked && _read_node_default(stage, node, secondary, out, &blocked))) {
            if (out_layer) *out_layer = node.layer;
            return true;
        }
        // A block hides the opinions of later nodes too. The caller sees plain false, as for an
        // unauthored attribute, and keeps its default.
        if (blocked) return false;
    }
    return false;
}

std::pair<std::array<float, 3>, bool> _lux_resolve_vec3f(Usd_Stage* stage, Path_Id prim, std::string_view primary,
                                                         std::string_view secondary) {
    Sdf_Value v;
    if (!_lux_resolve_attr_value(stage, prim, primary, secondary, &v, nullptr)) return {{}, false};
    switch (v.tag) {
        case Sdf_Value_Tag::Vec3f: return {{v.vec3f.v[0], v.vec3f.v[1], v.vec3f.v[2]}, true};
        case Sdf_Value_Tag::Vec3d: return {{float(v.vec3d.v[0]), float(v.vec3d.v[1]), float(v.vec3d.v[2])}, true};
        case Sdf_Value_Tag::Vec3h:
            return {{half_to_float(v.vec3h.v[0]), half_to_float(v.vec3h.v[1]), half_to_float(v.vec3h.v[2])}, true};
        default: return {{}, false};
    }
}

std::string_view _lux_resolve_asset_path_string(Usd_Stage* stage, Sdf_Layer* layer, std::string_view asset,
                                                std::pmr::memory_resource* allocator) {
    // The result must be copied into the caller's allocator because the resolved path sits in
    // scratch memory released on return. The copy has no terminating zero.
    auto copy = [&](std::string_view s) -> std::string_view {
        if (s.empty()) return {};
        char* p = static_cast<char*>(allocator->allocate(s.size(), 1));
        std::memcpy(p, s.data(), s.size());
        return {p, s.size()};
    };
    if (asset.empty()) return {};
    if (layer == nullptr) layer = stage->root_layer;
    // Absolute paths, and paths with no layer identifier to anchor on, are passed through as
    // authored.
    if (layer == nullptr || layer->identifier.empty() || asset[0] == '/') return copy(asset);
    common::Temp_Scope scope;
    // A file that is not there keeps the spelling anchored on the authoring
    // layer, so that it is looked for, and named, where the path points.
    const std::string_view resolved =
        layer_registry_resolve_asset_path(&stage->registry, layer, asset, scope.allocator()).first;
    return copy(resolved.empty() ? asset : resolved);
}

// Gives a linear RGB tint with luminance 1, so temperature shifts the hue without changing
// brightness; single channels may exceed 1. Input is clamped, so 500 K yields the same colour as
// 1000 K.
std::array<float, 3> blackbody_temperature_to_rgb(float kelvin) {
    const float t = std::clamp(kelvin, 1000.0f, 10000.0f);
    const float t2 = t * t;
    // Krystek's rational approximation of the Planckian locus in CIE 1960 (u, v).
    const float u = (0.86011773f + 1.5411826e-4f * t + 1.2864122e-7f * t2) / (1.0f + 8.424202e-4f * t + 7.0814514e-7f * t2);
    const float v = (0.31739873f + 4.2280626e-5f * t + 4.2048168e-8f * t2) / (1.0f - 2.8974182e-5f * t + 1.6145606e-7f * t2);
    // Shared denominator of the (u, v) to (x, y) conversion. At 6500 K, u is about 0.2005 and v
    // about 0.3103, so d is about 1.918 and (x, y) about (0.3135, 0.3235).
    const float d = 2.0f * u - 8.0f * v + 4.0f;
    if (std::fabs(d) <= 1e-7f) return {1.0f, 1.0f, 1.0f};
    const float x = 3.0f * u / d, y = 2.0f * v / d;
    if (y <= 1e-7f) return {1.0f, 1.0f, 1.0f};
    const float X = x / y, Y = 1.0f, Z = (1.0f - x - y) / y;
    // XYZ to linear sRGB (D65).
    float r = std::max(0.0f, 3.2404542f * X - 1.5371385f * Y - 0.4985314f * Z);
    float g = std::max(0.0f, -0.969266f * X + 1.8760108f * Y + 0.041556f * Z);
    // Colours outside the sRGB gamut give negative sums, which are cut to 0: at 1000 K blue comes
    // to about -0.09.
    float b = std::max(0.0f, 0.0556434f * X - 0.2040259f * Y + 1.0572252f * Z);
    // Measured after the clamping, which changes the luminance, so that the division really brings
    // it to 1.
    const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (l > 1e-6f) return {r / l, g / l, b / l};
    return {r, g, b};
}

// Fills a local light from defaults and authored values and writes `out` only on success. The
// texture path is allocated from `allocator` and is valid only as long as that memory.
bool usd_extract_lux_light(Usd_Stage* stage, Path_Id path, std::pmr::memory_resource* allocator,
                           Usd_Lux_Light* out) {
    const uint16_t classified = usd_prim_is_lux_light(stage, path);
    if ((classified & USD_LUX_IS_LIGHT) == 0) return false;
    Usd_Lux_Light l;
    l.kind = Usd_Lux_Light_Kind(classified & 0xFF);
    // Must precede the intensity read, so that an authored intensity replaces this default.
    if (l.kind == Usd_Lux_Light_Kind::Distant) l.intensity = 50000.0f;
    const Lux_Reader r{stage, path};
    r.number("inputs:intensity", "intensity", &l.intensity);
    r.number("inputs:exposure", "exposure", &l.exposure);
    r.flag("inputs:normalize", "normalize", &l.normalize);
    if (auto [c, ok] = _lux_resolve_vec3f(stage, path, "inputs:color", "color"); ok) l.color = c;
    r.flag("inputs:enableColorTemperature", "enableColorTemperature", &l.enable_color_temperature);
    r.number("inputs:colorTemperature", "colorTemperature", &l.color_temperature);
    r.number("inputs:radius", "radius", &l.radius);
    // The two treatAs flags and poleAxis prefer the plain name, the reverse of the other
    // attributes.
    r.flag("treatAsPoint", "inputs:treatAsPoint", &l.treat_as_point);
    r.number("inputs:width", "width", &l.width);
    r.number("inputs:height", "height", &l.height);
    r.number("inputs:length", "length", &l.length);
    r.flag("treatAsLine", "inputs:treatAsLine", &l.treat_as_line);
    r.number("inputs:angle", "angle", &l.angle);
    Sdf_Layer* texture_layer = nullptr;
    // The authoring layer is kept because a relative texture path is anchored on it.
    std::string_view texture = r.text("inputs:texture:file", "texture:file", &texture_layer);
    l.texture_path = _lux_resolve_asset_path_string(stage, texture_layer, texture, allocator);
    std::string_view pole = r.text("poleAxis", "inputs:poleAxis", nullptr);
    // The match is exact; an unauthored or different token falls back to Scene.
    l.pole_axis = pole == "Y" ? Usd_Lux_Pole_Axis::Y : pole == "Z" ? Usd_Lux_Pole_Axis::Z : Usd_Lux_Pole_Axis::Scene;
    // The authored flags tell an explicit value apart from a default that happens to be equal.
    r.number("inputs:shaping:cone:angle", "shaping:cone:angle", &l.cone_angle, &l.cone_angle_authored);
    r.number("inputs:shaping:cone:softness", "shaping:cone:softness", &l.cone_softness, &l.cone_softness_authored);
    *out = l;
    return true;
}

}  // namespace usd
