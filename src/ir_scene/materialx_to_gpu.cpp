// The MaterialX preview: loading, classification, texture collection and the
// studio scene around the lowered material.

#include "ir_scene/materialx_to_gpu.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

#include "common/assert.h"
#include "common/env_switch.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/materialx/printer.h"
#include "ir_scene/load_memory.h"
#include "logging/dump.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace ir_scene {

using materialx::Mtlx_Document;
using materialx::Mtlx_Input;
using materialx::Mtlx_Node;
using materialx::Mtlx_Value_Kind;

namespace {

using F3 = std::array<float, 3>;

// The literal first component of a node's own input; zero when the input
// carries no literal (for example when it is connected).
struct Literal {
    // Stays 0 for an absent input too, so callers test `present` before they trust it.
    float value = 0.0f;
    bool present = false;  // the node carries the input at all
    // Points into the node's own input list, so it is valid only while the document lives; null
    // when the node has no such input.
    const Mtlx_Input* input = nullptr;
};

// Looks the input up by name. The first match decides, and a later input of the same name is never
// looked at.
Literal _literal(const Mtlx_Node& n, std::string_view name) {
    for (const Mtlx_Input& in : n.inputs) {
        if (in.name != name) continue;
        Literal l{0.0f, true, &in};
        if (in.value.has_value) {
            switch (in.value.kind) {
                case Mtlx_Value_Kind::Integer: l.value = (float)in.value.payload.i[0]; break;
                case Mtlx_Value_Kind::Boolean: l.value = in.value.payload.i[0] != 0 ? 1.0f : 0.0f; break;
                // These kinds hold no number to compare, so the value stays 0 while `present` is
                // true. Callers that need the text go through `input`.
                case Mtlx_Value_Kind::String:
                case Mtlx_Value_Kind::Filename:
                case Mtlx_Value_Kind::Closure:
                case Mtlx_Value_Kind::None: break;
                // Every other kind is read as floats, and only the first component counts: an
                // opacity of (0.5, 1, 1) is judged as 0.5.
                default: l.value = in.value.payload.f[0]; break;
            }
        }
        return l;
    }
    return {};
}

// An absent input is never above the limit: the category's default value is not consulted. An
// input that is connected and has no literal reads as 0, so it does not pass a positive limit
// either.
bool _above(const Mtlx_Node& n, std::string_view name, float limit) {
    Literal l = _literal(n, name);
    return l.present && l.value > limit;
}
// Unlike in `_above`, a connected input without a literal does pass here: it reads as 0, so an
// opacity driven by a texture counts as below 0.999. An absent opacity does not.
bool _below(const Mtlx_Node& n, std::string_view name, float limit) {
    Literal l = _literal(n, name);
    return l.present && l.value < limit;
}

std::pmr::string _str(std::string_view s, std::pmr::memory_resource* a) { return std::pmr::string(s, a); }

// Builds an affine matrix from three axes and a translation. The first index of `m` is the column,
// so the translation lands in m[3][0..2] and the fourth components are 0, 0, 0, 1.
maths::Mat4 _mat4_columns(F3 x, F3 y, F3 z, F3 t) {
    maths::Mat4 m;
    const F3* cols[4] = {&x, &y, &z, &t};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r) m.m[c][r] = (*cols[c])[r];
        m.m[c][3] = c == 3 ? 1.0f : 0.0f;
    }
    return m;
}

// Copies 16 floats (64 bytes) as they lie, so the destination must use the same column order as
// `Mat4`.
void _set_matrix(float4x4* dst, const maths::Mat4& m) { std::memcpy((void*)dst, m.m, 64); }
void _set_color(packed_float3* dst, F3 c) { std::memcpy((void*)dst, c.data(), 12); }

// Needs at least one position: the first one seeds both corners, which spares the loop any
// sentinel values.
void _fill_bounds(gpu_scene::Mesh* mesh) {
    F3 lo = mesh->positions[0], hi = mesh->positions[0];
    for (const F3& p : mesh->positions)
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    mesh->bounds_min = lo;
    mesh->bounds_max = hi;
    mesh->bounds_valid = true;
}

gpu_scene::Mesh _empty_mesh(std::string_view name, std::pmr::memory_resource* a) {
    // A null allocator means the default resource. It has to be settled before the members are
    // built, since each of them takes `a`.
    if (a == nullptr) a = std::pmr::get_default_resource();
    gpu_scene::Mesh m{
        .name = _str(name, a),
        .positions = std::pmr::vector<F3>(a),
        .normals = std::pmr::vector<F3>(a),
        .tangents = std::pmr::vector<std::array<float, 4>>(a),
        .uv_maps = std::pmr::vector<gpu_scene::UV_Map>(a),
        .color_attributes = std::pmr::vector<gpu_scene::ColorAttribute>(a),
        .attribute_streams = std::pmr::vector<gpu_scene::Attribute_Stream>(a),
        .indices = std::pmr::vector<uint32_t>(a),
        .submeshes = std::pmr::vector<gpu_scene::SubMesh>(a),
    };
    // One UV map with no coordinates is always present, so the generators can fill uv_maps[0]
    // without a check.
    m.uv_maps.push_back(gpu_scene::UV_Map{_str("UVMap", a), std::pmr::vector<std::array<float, 2>>(a)});
    return m;
}

bool _debug_switch() { return common::env_switch_on("LUMAREK_DEBUG_MATERIAL"); }

}  // namespace

// ---------------------------------------------------------------------------
// Classification.

std::string mtlx_material_name_from_path(std::string_view path) {
    // Takes the last path part and cuts it at its last dot: "/lib/red.v2.mtlx" gives "red.v2". A
    // name without a dot is kept whole, and ".mtlx" gives an empty string.
    size_t slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot != std::string_view::npos) file = file.substr(0, dot);
    return std::string(file);
}

// Walks every node in the document, whether or not the material reaches it, and only ever turns
// flags on, so node order does not affect them. The thresholds 0.001 and 0.999 keep values that
// are almost 0 or 1 from counting.
Mtlx_Classification mtlx_classify_document(const Mtlx_Document* doc, std::string_view path) {
    Mtlx_Classification c;
    c.material_name = mtlx_material_name_from_path(path);
    bool transmission = false;
    for (const Mtlx_Node& n : doc->nodes) {
        std::string_view cat = n.category;
        if (cat == "disney_principled") {
            transmission |= _above(n, "specular_transmission", 0.001f);
            c.flags.emissive |= _above(n, "emission", 0.001f);
        } else if (cat == "UsdPreviewSurface") {
            // An opacity below 1 can mean glass or a cutout here, and the index of refraction
            // decides. Opacity 0.3 with ior 1.5, or with no ior input, is transmission; with ior
            // 1.0 it is a cutout. A connected ior without a literal reads as 0 and so gives a
            // cutout.
            if (_below(n, "opacity", 0.999f)) {
                Literal ior = _literal(n, "ior");
                if (!ior.present || ior.value > 1.01f) transmission = true;
                else c.flags.cutout = true;
            }
        } else if (cat == "standard_surface") {
            transmission |= _above(n, "transmission", 0.001f);
            c.flags.cutout |= _below(n, "opacity", 0.999f);
            c.flags.emissive |= _above(n, "emission", 0.001f);
        } else if (cat == "open_pbr_surface") {
            transmission |= _above(n, "transmission_weight", 0.001f);
            c.flags.cutout |= _below(n, "geometry_opacity", 0.999f);
            c.flags.emissive |= _above(n, "emission_luminance", 0.001f);
            // The node's name alone is enough: an "open_pbr_surface" called "Glass_A" counts as
            // transmissive even with a transmission weight of 0.
            transmission |= n.name.find("glass") != std::string_view::npos ||
                            n.name.find("Glass") != std::string_view::npos;
        } else if (cat == "gltf_pbr") {
            transmission |= _above(n, "transmission", 0.001f);
            c.flags.cutout |= _below(n, "alpha", 0.999f);
            Literal e = _literal(n, "emissive");
            if (e.present && e.input->value.has_value) {
                // Each channel is tested, because `_literal` sees only the first: an emissive of
                // (0, 0, 1) must count. A Float has a single component, so reading stops there.
                int count = e.input->value.kind == Mtlx_Value_Kind::Float ? 1 : 3;
                for (int i = 0; i < count; ++i) c.flags.emissive |= e.input->value.payload.f[i] > 0.001f;
            }
        } else if (cat == "dielectric_bsdf" || cat == "generalized_schlick_bsdf") {
            // The mode is text, for which `_literal` gives the value 0, so the string itself is
            // compared. Any other mode, such as "R", leaves the flag alone.
            Literal m = _literal(n, "scatter_mode");
            if (m.present) {
                std::string_view t = m.input->value.text;
                transmission |= t == "T" || t == "RT" || t == "transmit";
            }
        } else if (cat == "uniform_edf" || cat == "generalized_schlick_edf") {
            // The presence of an emission node is enough; its colour and strength are not looked
            // at.
            c.flags.emissive = true;
        } else if (cat == "surfacematerial") {
            // Replaces the name taken from the path. With several such nodes the last one in
            // document order wins.
            c.material_name = std::string(n.name);
        }
    }
    // Done after the loop because the name may have been replaced in it. The test ignores case, so
    // a material called "Green_GLASS" is glass whatever its inputs say.
    std::string lower = c.material_name;
    // The cast matters: `tolower` is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
    c.flags.glass = transmission || lower.find("glass") != std::string::npos;
    return c;
}

// ---------------------------------------------------------------------------
// Textures.

int32_t mtlx_studio_texture_resolver(std::string_view path, void* user_data) {
    // The lowering calls this back for the textures it meets, with the state passed as
    // `user_data`. It only records the path and hands out an index; no pixels are read here, and
    // `data` stays empty.
    auto* state = static_cast<Mtlx_Studio_Texture_State*>(user_data);
    if (state == nullptr || path.empty() || state->textures == nullptr) return materialx::MTLX_NO_TEXTURE;
    // Relative paths are taken from the document's directory, absolute ones as they are. The
    // joined result is the lookup key, so references that resolve to the same string share one
    // texture.
    std::string cleaned = path[0] == '/' ? materialx::mtlx_path_join_clean("", path)
                                         : materialx::mtlx_path_join_clean(state->base_dir, path);
    auto it = state->index_by_path.find(cleaned);
    if (it != state->index_by_path.end()) return it->second;
    // Taken before the entry is appended, so it is the position the new texture will have.
    int32_t index = (int32_t)state->textures->size();
    size_t slash = cleaned.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(cleaned) : std::string_view(cleaned).substr(slash + 1);
    // A path that ends in a slash leaves nothing after it, and the entry still gets a name.
    if (name.empty()) name = ".";
    // Grows by doubling from a floor of 8 (0, 8, 16, 32), so few reallocations move the entries.
    if (state->textures->capacity() == state->textures->size())
        state->textures->reserve(std::max<size_t>(8, state->textures->capacity() * 2));
    gpu_scene::Scene_Texture t{
        .name = _str(name, state->allocator),
        .reserved = 0,
        .from_file = 1,
        .keep_float_pixels = 0,
        .path = _str(cleaned, state->allocator),
        .data = std::pmr::vector<uint8_t>(state->allocator),
        .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(state->allocator),
        .is_color = 0,
    };
    state->textures->push_back(std::move(t));
    // Recorded only after the texture is in the list, so the map never holds an index without an
    // entry, even if appending throws.
    state->index_by_path.emplace(cleaned, index);
    logging::debug(logging::Category::Material, "Texture [%d] referenced: %s", index, cleaned);
    return index;
}

// ---------------------------------------------------------------------------
// Studio geometry.

gpu_scene::Mesh generate_uv_sphere_mesh(std::pmr::memory_resource* a) {
    // A grid of 33 rows by 65 columns, 2145 vertices. The last column repeats the positions of the
    // first so that u can run to 1 at the seam instead of wrapping back to 0.
    constexpr int RINGS = 32, SEGMENTS = 64;
    constexpr float PI = std::numbers::pi_v<float>;
    gpu_scene::Mesh m = _empty_mesh("MaterialX_Sphere", a);
    const size_t count = (RINGS + 1) * (SEGMENTS + 1);
    m.positions.reserve(count);
    m.normals.reserve(count);
    m.tangents.reserve(count);
    m.uv_maps[0].uvs.reserve(count);
    for (int r = 0; r <= RINGS; ++r) {
        float theta = PI * (float)r / RINGS;
        for (int s = 0; s <= SEGMENTS; ++s) {
            float phi = 2.0f * PI * (float)s / SEGMENTS;
            F3 n = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            // Both pole rows are set exactly: the sine of a float pi is not quite 0 and would
            // leave a tiny ring of distinct points.
            if (r == 0) n = {0, 0, 1};
            if (r == RINGS) n = {0, 0, -1};
            m.normals.push_back(n);
            // The unit sphere is lifted by 1, so it rests on the backdrop's floor at z = 0.
            m.positions.push_back({n[0], n[1], n[2] + 1.0f});
            m.uv_maps[0].uvs.push_back({(float)s / SEGMENTS, 1.0f - (float)r / RINGS});
            // The direction of growing u. It depends on phi alone, so it has unit length even at
            // the poles. Normal cross tangent points toward growing v, hence the handedness of +1.
            m.tangents.push_back({-std::sin(phi), std::cos(phi), 0.0f, 1.0f});
        }
    }
    // 32 bands of 64 quads make 4096 triangles; less the 64 left out at each pole that is 3968,
    // times 3 indices.
    m.indices.reserve(11904);
    for (uint32_t b = 0; b < RINGS; ++b) {
        for (uint32_t k = 0; k < SEGMENTS; ++k) {
            // Top left corner of the quad. The vertex below it is one row of 65 further on, so the
            // offsets 65 and 66 must change together with SEGMENTS.
            uint32_t i = (SEGMENTS + 1) * b + k;
            // In the last band i + 65 and i + 66 both lie on the bottom pole, so this triangle
            // would have no area. Both triangles wind counterclockwise seen from outside.
            if (b != RINGS - 1) m.indices.insert(m.indices.end(), {i, i + 65, i + 66});
            // In the first band i and i + 1 both lie on the top pole, so this one is left out
            // there.
            if (b != 0) m.indices.insert(m.indices.end(), {i, i + 66, i + 1});
        }
    }
    m.submeshes.push_back(gpu_scene::SubMesh{0, (uint32_t)m.indices.size(), 0, 0, true, 0.0f, 0.5f});
    // Known without a scan: radius 1 around (0, 0, 1).
    m.bounds_min = {-1, -1, 0};
    m.bounds_max = {1, 1, 2};
    m.bounds_valid = true;
    return m;
}

// Sweeps a profile in the YZ plane along X: a flat floor, a quarter circle of radius 2.5 and an
// upright wall, so the background shows no corner.
gpu_scene::Mesh generate_studio_backdrop_mesh(std::pmr::memory_resource* a) {
    constexpr float PI = std::numbers::pi_v<float>;
    struct Profile {
        float y, z, ny, nz;
    };
    std::vector<Profile> profile;
    // The floor stops short of y = 0, where the arc supplies the next point; repeating it would
    // make a band with no area.
    for (float y : {-7.0f, -5.25f, -3.5f, -1.75f}) profile.push_back({y, 0, 0, 1});
    for (int j = 0; j <= 16; ++j) {
        // The arc's centre is (y 0, z 2.5) and the normals point at it. At t = 0 it gives (0, 0)
        // with normal +Z, at t = pi/2 it gives (2.5, 2.5) with normal -Y, matching floor and wall
        // without a crease.
        float t = (PI / 2) * (float)j / 16;
        profile.push_back({2.5f * std::sin(t), 2.5f * (1 - std::cos(t)), -std::sin(t), std::cos(t)});
    }
    // Begins at 5 because the arc already ended at z = 2.5. The profile now has 4 + 17 + 4 = 25
    // points.
    for (float z : {5.0f, 7.5f, 10.0f, 12.5f}) profile.push_back({2.5f, z, -1, 0});

    gpu_scene::Mesh m = _empty_mesh("Studio_Backdrop", a);
    for (size_t p = 0; p < profile.size(); ++p) {
        for (int c = 0; c <= 16; ++c) {
            m.positions.push_back({-10.0f + 20.0f * (float)c / 16, profile[p].y, profile[p].z});
            m.normals.push_back({0, profile[p].ny, profile[p].nz});
            m.tangents.push_back({1, 0, 0, 1});
            // v follows the point's number, not the distance along the profile, so a texture is
            // squeezed on the finely divided arc and stretched on the wall.
            m.uv_maps[0].uvs.push_back({(float)c / 16, (float)p / 24});
        }
    }
    // 25 profile points give 24 bands, and 17 vertices a row give 16 quads. These numbers are
    // written out, so a change to the profile must be carried over here and to the v coordinate
    // above.
    for (uint32_t p = 0; p < 24; ++p)
        for (uint32_t c = 0; c < 16; ++c) {
            uint32_t i = 17 * p + c;
            m.indices.insert(m.indices.end(), {i, i + 1, i + 18, i, i + 18, i + 17});
        }
    m.submeshes.push_back(gpu_scene::SubMesh{0, (uint32_t)m.indices.size(), 1, 1, true, 0.0f, 0.5f});
    _fill_bounds(&m);
    return m;
}

// ---------------------------------------------------------------------------
// The studio scene.

void create_materialx_studio_scene(nodes::Node_Graph&& graph, std::string_view material_name,
                                   const Mtlx_Preview_Flags& flags,
                                   const std::pmr::vector<gpu_scene::Scene_Texture>& textures,
                                   std::pmr::memory_resource* a, gpu_scene::Scene* out) {
    if (a == nullptr) a = std::pmr::get_default_resource();
    // Emptied first because what follows relies on fixed positions: mesh and material 0 for the
    // preview, 1 for the backdrop.
    gpu_scene::destroy_scene(out, a);

    out->meshes.push_back(generate_uv_sphere_mesh(a));
    // Only the preview sphere varies with the material: the flag is cleared for cutout or glass.
    // The backdrop keeps the value its generator set.
    out->meshes[0].submeshes[0].source_flag = !(flags.cutout || flags.glass);
    out->meshes.push_back(generate_studio_backdrop_mesh(a));

    // Instance i shows mesh i, untransformed, since both meshes are already modelled in place. The
    // bindings stay empty, so no material is set per instance.
    for (uint32_t i = 0; i < 2; ++i) {
        gpu_scene::Instance inst{
            .name = _str(i == 0 ? "sphere_instance" : "backdrop_instance", a),
            .mesh_index = i,
            .transform = _mat4_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}),
            .material_bindings = std::pmr::vector<uint32_t>(a),
            .mask = 255,
            .flags = 0,
        };
        out->instances.push_back(std::move(inst));
    }

    gpu_scene::Material preview{};
    preview.name = _str(material_name, a);
    preview.index = 0;
    // Takes the graph over; the caller's is left moved from.
    preview.graph = std::move(graph);
    preview.source_text = std::pmr::string(a);
    preview.texture_indices = std::pmr::vector<uint32_t>(a);
    // The lowered graph refers to textures by the indices the resolver gave out, so all of them
    // are listed, in the same order.
    for (uint32_t i = 0; i < textures.size(); ++i) preview.texture_indices.push_back(i);
    // These two are independent: a "standard_surface" with transmission 0.5 and opacity 0.5 sets
    // both.
    preview.transparent = flags.cutout;
    preview.transmissive = flags.glass;
    preview.emissive = flags.emissive;
    out->materials.push_back(std::move(preview));

    nodes::Pbr_Surface_Preset backdrop;
    backdrop.name = "Studio_Backdrop";
    backdrop.base_color[0] = 0.38f, backdrop.base_color[1] = 0.38f, backdrop.base_color[2] = 0.40f;
    backdrop.roughness = 0.75f;
    backdrop.metalness = 0.0f;
    backdrop.specular_weight = 0.2f;
    gpu_scene::Material studio{};
    studio.name = _str("Studio_Backdrop", a);
    studio.index = 1;
    // The backdrop gets a node graph as the preview does, so both materials have the same form.
    studio.graph = nodes::build_pbr_surface_preset_graph(backdrop, a);
    studio.source_text = std::pmr::string(a);
    studio.texture_indices = std::pmr::vector<uint32_t>(a);
    out->materials.push_back(std::move(studio));

    // One entry per material, in material order: "evaluate_material_0" is the preview and
    // "evaluate_material_1" the backdrop.
    for (int i = 0; i < 2; ++i) {
        std::string fn = common::format("evaluate_material_%d", i);
        out->material_functions.push_back(gpu_scene::Material_Function{_str(fn, a), _str(fn, a)});
    }

    // Copied in order, so texture i keeps its index. The strings are built on `a` explicitly,
    // because copying a pmr string does not carry its allocator along.
    for (const gpu_scene::Scene_Texture& t : textures) {
        gpu_scene::Scene_Texture copy{
            .name = std::pmr::string(t.name, a),
            .reserved = t.reserved,
            .from_file = t.from_file,
            .keep_float_pixels = t.keep_float_pixels,
            .path = std::pmr::string(t.path, a),
            .data = t.data,
            .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a),
            .is_color = t.is_color,
        };
        out->textures.push_back(std::move(copy));
    }

    struct Studio_Light {
        F3 position, color;
        float intensity, radius;
    };
    static constexpr Studio_Light LIGHTS[4] = {
        {{3.5f, -4.5f, 4.5f}, {1.0f, 0.96f, 0.92f}, 450, 0.35f},
        {{-4.5f, -3.5f, 3.5f}, {0.85f, 0.92f, 1.0f}, 180, 0.6f},
        {{-1.5f, 3.5f, 3.5f}, {1.0f, 1.0f, 1.0f}, 350, 0.25f},
        {{0.0f, -1.0f, 5.5f}, {0.95f, 0.98f, 1.0f}, 220, 0.75f},
    };
    for (const Studio_Light& s : LIGHTS) {
        Light l{};
        l.type = LightType::Sphere_Point;
        _set_matrix(&l.transform, _mat4_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, s.position));
        _set_color(&l.color, s.color);
        l.intensity = s.intensity;
        l.exposure = 0;
        l.size_a = s.radius;
        l.size_b = 0;
        // Has to be set: 0, which the cleared struct holds, is the index of a real texture.
        l.texture_index = -1;
        l.spread = std::numbers::pi_v<float>;
        out->lights.push_back(l);
    }

    Infinite_Light ambient{};
    ambient.type = InfiniteLightType::Solid_Ambient;
    ambient.texture_index = -1;
    maths::Mat4 identity = _mat4_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    // The two matrices are inverses of each other; for the identity both are the same.
    _set_matrix(&ambient.transform, identity);
    _set_matrix(&ambient.world_to_light, identity);
    _set_color(&ambient.color, {0.25f, 0.27f, 0.30f});
    ambient.intensity = 1.0f;
    ambient.flags = 1;
    out->infinite_lights.push_back(ambient);

    // The camera's -Z axis points at the sphere's centre. From (0, -4.2, 2.2), going 4.368 along
    // (0, 0.9615, -0.2747) arrives at (0, 0, 1), so the focus distance is exactly the distance to
    // that centre. Moving the camera means recomputing the axes and this distance together.
    gpu_scene::Camera cam{
        .name = _str("Studio_Camera", a),
        .projection = 0,
        .transform = _mat4_columns({1, 0, 0}, {0, 0.2747211f, 0.9615239f}, {0, -0.9615239f, 0.2747211f},
                                   {0, -4.2f, 2.2f}),
        .focal_length = 50,
        .horizontal_aperture = 36,
        .vertical_aperture = 24,
        .focus_distance = 4.3680658f,
        .f_stop = 0,
        .exposure = 0,
        .near_clip = 0.1f,
        .far_clip = 100,
    };
    out->cameras.push_back(std::move(cam));
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

// Lowers a parsed document into the preview scene, ending `scope`.
bool _ingest(std::string_view path, std::pmr::memory_resource* allocator, gpu_scene::Scene* out, std::string* why,
             std::vector<std::string>* skipped, const Load_Memory_Watch& memory, Mtlx_Document* doc,
             const logging::Log_Scope& scope) {
    bool debug = _debug_switch();
    if (logging::enabled(logging::Category::Material, logging::Level::Debug)) {
        logging::debug(logging::Category::Material, "MaterialX Document Parsed from: %s", path);
        logging::dump(doc, materialx::mtlx_document_dump, logging::Category::Material, logging::Level::Debug);
    } else if (debug) {
        // The developer's switch asks for the dump whatever the log level.
        materialx::mtlx_document_print(doc);
    }
    // Reads the document before the lowering, which is handed a mutable pointer to it.
    Mtlx_Classification cls = mtlx_classify_document(doc, path);

    // Filled by the resolver while the lowering runs. The state points at this vector, so both
    // must outlive that call; the scene later receives copies.
    std::pmr::vector<gpu_scene::Scene_Texture> textures(allocator);
    Mtlx_Studio_Texture_State state;
    state.base_dir = materialx::mtlx_path_directory(path);
    state.textures = &textures;
    state.allocator = allocator;

    materialx::Mtlx_Graph_Result lowered =
        materialx::mtlx_document_to_node_graph(doc, allocator, mtlx_studio_texture_resolver, &state);
    // Tested before the ordinary failure, because a lowering starved of memory also comes back as
    // not ok. `why` and `out` are left to load_and_convert_materialx_file, which writes the
    // refusal and clears the scene.
    if (!lowered.ok && memory.ran_out()) {
        // Not the document's fault: its load is refused, and said, as a whole.
        logging::end_scope(scope, false, "out of memory");
        return false;
    }
    if (!lowered.ok) {
        // Said once here, in the scope's own line, and by the caller.
        gpu_scene::destroy_scene(out, allocator);
        if (why) *why = lowered.reason;
        logging::end_scope(scope, false, lowered.reason);
        return false;
    }
    if (debug || logging::enabled(logging::Category::Nodes, logging::Level::Debug)) {
        logging::debug(logging::Category::Nodes, "Internal Node Graph Lowered from MaterialX (%s):", cls.material_name);
        logging::dump(&lowered.graph, nodes::node_graph_dump, logging::Category::Nodes, logging::Level::Debug);
    }
    // Written only when the lowering succeeded; after an ordinary failure the caller's list is
    // unchanged.
    if (skipped) *skipped = std::move(lowered.skipped_categories);
    create_materialx_studio_scene(std::move(lowered.graph), cls.material_name, cls.flags, textures, allocator, out);
    logging::end_scope(scope, true, "");
    return true;
}

bool _load_and_convert(std::string_view path, std::pmr::memory_resource* allocator, gpu_scene::Scene* out,
                       std::string* why, std::vector<std::string>* skipped, const Load_Memory_Watch& memory) {
    // The document is temporary: it is destroyed before returning. A file
    // that does not read is named with why by the reader, once; the ingest
    // starts with a document.
    materialx::Mtlx_Parse_Result parsed =
        materialx::mtlx_parse_document_from_file(path, std::pmr::get_default_resource());
    // A failed parse may still hand back a document. The owning pointer below does not exist yet,
    // so it is released by hand.
    if (!parsed.ok) {
        if (parsed.document != nullptr) materialx::mtlx_document_destroy(parsed.document);
        gpu_scene::destroy_scene(out, allocator);
        if (why)
            *why = parsed.error.empty() ? std::string("the document could not be parsed")
                                        : "the document could not be read: " + parsed.error;
        return false;
    }
    // The document goes however the load ends (memory may run out on the way).
    const std::unique_ptr<Mtlx_Document, void (*)(Mtlx_Document*)> owned(parsed.document,
                                                                         materialx::mtlx_document_destroy);
    // Opened only once there is a document. From here each way out must end the scope: the returns
    // in `_ingest` do so themselves, and an exception is handled below.
    logging::Log_Scope scope =
        logging::begin_scope(logging::Category::Material, common::format("Ingesting MaterialX %s", path));
    // A lowering that memory cut short still ends its scope in the log.
    try {
        return _ingest(path, allocator, out, why, skipped, memory, parsed.document, scope);
    } catch (const std::bad_alloc&) {
        // The exception stops here, so the failure is noted for the caller, whose memory watch
        // decides between a plain failure and a refusal.
        common::note_allocation_failure();
        logging::end_scope(scope, false, "out of memory");
        return false;
    }
}

}  // namespace

// Memory that runs out anywhere in the load (the document, the libraries its
// lowering reads, the preview scene) refuses the document as a whole.
bool load_and_convert_materialx_file(std::string_view path, std::pmr::memory_resource* allocator,
                                     gpu_scene::Scene* out, std::string* why, std::vector<std::string>* skipped,
                                     Memory_Refusal* refusal) {
    LMK_ASSERT(!path.empty(), "MaterialX filepath is empty");
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    // Made ahead of all the load's work and outside the try block, so it covers the whole load and
    // can still be asked after an exception.
    const Load_Memory_Watch memory;
    bool ok = false;
    try {
        ok = _load_and_convert(path, allocator, out, why, skipped, memory);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
    }
    // The watch outranks `ok`: an allocation that failed without throwing may have left the scene
    // incomplete, so even a load that returned true is dropped. Without such a failure `refusal`
    // is left untouched.
    if (!memory.ran_out()) return ok;
    gpu_scene::destroy_scene(out, allocator);
    if (skipped) skipped->clear();
    // The first thing that could not be made is named if it is known, otherwise this text. For
    // "/scenes/a.mtlx" the message then reads "out of memory while loading a.mtlx: the document
    // could not be read and lowered".
    const Memory_Refusal refused = memory.refusal(path, "the document could not be read and lowered");
    if (why) *why = memory_refusal_text(refused);
    if (refusal) *refusal = refused;
    return false;
}

}  // namespace ir_scene
