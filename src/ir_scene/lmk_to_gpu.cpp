// Scene package -> GPU scene.

#include "ir_scene/lmk_to_gpu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/assert.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/gpu/framing.h"
#include "ir_scene/load_memory.h"
#include "ir_scene/mesh_verifier.h"
#include "logging/logger.h"
#include "maths/maths.h"
#include "nodes/graph.h"

namespace ir_scene {

namespace {

using F3 = std::array<float, 3>;
using V3 = maths::Vec3;
using maths::vec3;
// A float slightly above pi. It is the spread given to rectangle and ellipse lights that bring
// none, and it turns the horizon dip of a sky's sun into an angle below the horizontal.
constexpr float PI_F = 3.14159274f;

// _set_matrix copies 16 floats of 4 bytes, 64 in all, straight over the struct. Padding or another
// layout would send values to the wrong elements, so the build stops here instead.
static_assert(sizeof(float4x4) == 64, "float4x4 must be four packed float4 columns");

// Replaces a list together with its memory resource. Plain move assignment of a pmr container
// keeps the target's resource and, when the two differ, moves the elements over one by one.
// Destroying the target and move-constructing it takes the source's storage and resource as they
// are. The source must be a different object from the target, and is left empty.
template <class T>
void _adopt(T* dst, T&& src) {
    std::destroy_at(dst);
    std::construct_at(dst, std::move(src));
}

// Column-major 4 x 4 from four columns.
std::array<float, 16> _columns(V3 c0, float w0, V3 c1, float w1, V3 c2, float w2, V3 c3, float w3) {
    // The element at column c, row r lies at c * 4 + r, so the w values land at 3, 7, 11 and 15
    // and the translation of the fourth column at 12 to 14.
    return {c0.x, c0.y, c0.z, w0, c1.x, c1.y, c1.z, w1, c2.x, c2.y, c2.z, w2, c3.x, c3.y, c3.z, w3};
}
constexpr std::array<float, 16> IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The size of a sky's sun that gives none, and of a sun whose size cannot be
// used: the real sun's, in radians.
constexpr float SKY_SUN_SIZE = 0.009512044f;

// Transposes the upper 3 x 3 part and resets the rest to identity, so a translation in the input
// is dropped; the callers pass matrices that have none. For perpendicular unit axes the transpose
// is the inverse, which is what makes it a world-to-light matrix.
std::array<float, 16> _transpose3(const std::array<float, 16>& m) {
    std::array<float, 16> t = IDENTITY;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) t[c * 4 + r] = m[r * 4 + c];
    return t;
}

// Flat element c * 4 + r becomes m[c][r]; a translation stored at 12 to 14 ends up in m[3][0] to
// m[3][2].
maths::Mat4 _mat4(const std::array<float, 16>& m) {
    maths::Mat4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out.m[c][r] = m[c * 4 + r];
    return out;
}

void _set_matrix(float4x4* dst, const std::array<float, 16>& m) { std::memcpy((void*)dst, m.data(), 64); }
void _set_color(packed_float3* dst, F3 c) { std::memcpy((void*)dst, c.data(), 12); }

// Names the resource explicitly: a pmr string built without one would sit on the default resource
// rather than with the rest of the scene.
std::pmr::string _str(std::string_view s, std::pmr::memory_resource* a) { return std::pmr::string(s, a); }

// ---------------------------------------------------------------------------
// Meshes.

gpu_scene::Mesh _build_mesh_from_lmk_mesh(const lmk::Lmk_Geometry_Prototype& p, uint32_t prototype_index,
                                          uint32_t material_count, std::pmr::memory_resource* a) {
    // Positions and indices are copied as the package gives them, bad indices included, so that
    // verify_mesh can report on the real data before _confine_mesh_to_its_data changes it. A
    // prototype without a name is called by its place in the package: number 3 becomes "mesh_3".
    gpu_scene::Mesh mesh{
        .name = p.name.empty() ? _str(common::format("mesh_%d", prototype_index), a) : _str(p.name, a),
        .positions = std::pmr::vector<F3>(p.positions.begin(), p.positions.end(), a),
        .normals = std::pmr::vector<F3>(a),
        .tangents = std::pmr::vector<std::array<float, 4>>(a),
        .uv_maps = std::pmr::vector<gpu_scene::UV_Map>(a),
        .color_attributes = std::pmr::vector<gpu_scene::ColorAttribute>(a),
        .attribute_streams = std::pmr::vector<gpu_scene::Attribute_Stream>(a),
        .indices = std::pmr::vector<uint32_t>(p.indices.begin(), p.indices.end(), a),
        .submeshes = std::pmr::vector<gpu_scene::SubMesh>(a),
    };
    const size_t n = p.positions.size();
    // Stored normals count only when there is exactly one per vertex. Any other number, none
    // included, leads to computed ones, so the mesh always leaves here with one normal per vertex.
    if (p.normals.size() == n) {
        mesh.normals.assign(p.normals.begin(), p.normals.end());
    } else {
        // Flat normals: each whole triangle writes its face normal to its three
        // vertices, so a vertex keeps the normal of the last triangle using it.
        mesh.normals.assign(n, F3{0, 0, 0});
        const size_t m = p.indices.size();
        if (m >= 3) {
            for (size_t t = 0; t < m / 3; ++t) {
                uint32_t i0 = p.indices[3 * t], i1 = p.indices[3 * t + 1], i2 = p.indices[3 * t + 2];
                // The indices are still raw package data here, so each must be checked before it
                // reaches into the positions. Vertices that no valid triangle uses keep the zero
                // normal.
                if (i0 >= n || i1 >= n || i2 >= n) continue;
                const V3 p0 = vec3(p.positions[i0]);
                const V3 c = maths::cross(vec3(p.positions[i1]) - p0, vec3(p.positions[i2]) - p0);
                float l = maths::length(c);
                // The length of the cross product is twice the triangle's area. At 0.0001 or less
                // the direction is not used and +Y is taken: a right triangle with legs of 0.005
                // gives 0.000025 and so gets (0, 1, 0).
                F3 normal = l > 0.0001f ? maths::array3(c * (1.0f / l)) : F3{0, 1, 0};
                mesh.normals[i0] = mesh.normals[i1] = mesh.normals[i2] = normal;
            }
        }
    }
    // With another count the list stays empty, which the mesh allows; tangents are not computed
    // here.
    if (p.tangents.size() == n) mesh.tangents.assign(p.tangents.begin(), p.tangents.end());

    // Counts the sets that are kept, not those in the package, so names have no gaps: if the first
    // set is empty, the second becomes "uv_map_0" and is the one kernels read directly. A set's
    // length may still differ from the vertex count until the mesh is confined.
    int uv_number = 0;
    for (const auto& set : p.uv_sets) {
        if (set.empty()) continue;
        mesh.uv_maps.push_back(gpu_scene::UV_Map{
            .name = _str(common::format("uv_map_%d", uv_number++), a),
            .uvs = std::pmr::vector<std::array<float, 2>>(set.begin(), set.end(), a),
        });
    }
    // Numbered like the texture-coordinate sets: empty sets are skipped and do not use up a
    // number.
    int color_number = 0;
    for (const auto& set : p.color_sets) {
        if (set.empty()) continue;
        mesh.color_attributes.push_back(gpu_scene::ColorAttribute{
            .name = _str(common::format("color_%d", color_number++), a),
            .colors = std::pmr::vector<std::array<float, 4>>(set.begin(), set.end(), a),
        });
    }

    // Material indices outside the scene's material list fall back to the first material.
    auto material = [&](uint32_t index) { return index < material_count ? index : 0u; };
    // Both material fields get the index after the fallback, not the one written in the package.
    auto submesh = [&](uint32_t start, uint32_t count, uint32_t mat) {
        return gpu_scene::SubMesh{.indices_start = start,
                                  .indices_count = count,
                                  .material_index = mat,
                                  .source_material = mat,
                                  .source_flag = true,
                                  .source_a = 0.0f,
                                  .source_b = 0.5f};
    };
    // A prototype without submeshes gets one range over its whole index list, with the prototype's
    // own material.
    if (p.submeshes.empty()) {
        mesh.submeshes.push_back(submesh(0, (uint32_t)p.indices.size(), material(p.material_index)));
    } else {
        // Ranges are taken over unchecked here; cutting them to the index list is left to
        // _confine_mesh_to_its_data.
        for (const lmk::Lmk_Submesh& s : p.submeshes)
            mesh.submeshes.push_back(submesh(s.first_index, s.index_count, material(s.material_index)));
    }

    // The box starts inside out so that the first vertex sets both corners. A NaN coordinate fails
    // both comparisons and leaves the box as it is. An empty position list would leave it inverted
    // yet marked valid, so callers must pass a prototype that has positions.
    F3 mn = {1e30f, 1e30f, 1e30f};
    F3 mx = {-1e30f, -1e30f, -1e30f};
    for (const F3& v : p.positions) {
        for (int k = 0; k < 3; ++k) {
            if (v[k] < mn[k]) mn[k] = v[k];
            if (v[k] > mx[k]) mx[k] = v[k];
        }
    }
    mesh.bounds_min = mn;
    mesh.bounds_max = mx;
    mesh.bounds_valid = true;
    return mesh;
}

// Makes a mesh safe to hand to the renderer after the verifier has reported
// on it: a trailing partial triangle is dropped, triangles that name a vertex
// outside the mesh collapse onto vertex 0, and submesh ranges are cut to whole
// triangles inside the index list. Texture-coordinate and colour sets of
// another length than the positions are cut or zero-padded to one entry per
// vertex, so that every per-vertex read by vertex index stays inside its array.
void _confine_mesh_to_its_data(gpu_scene::Mesh* mesh) {
    // Expects at least one position, since bad triangles are pointed at vertex 0; the caller skips
    // prototypes without any. The indices must be trimmed before the submeshes, whose ranges are
    // measured against the final length.
    const size_t n = mesh->positions.size();
    for (gpu_scene::UV_Map& map : mesh->uv_maps) map.uvs.resize(n, std::array<float, 2>{0, 0});
    for (gpu_scene::ColorAttribute& c : mesh->color_attributes) c.colors.resize(n, std::array<float, 4>{0, 0, 0, 0});
    // Ten indices become nine; the tenth cannot form a triangle.
    mesh->indices.resize(mesh->indices.size() - mesh->indices.size() % 3);
    const uint64_t m = mesh->indices.size();
    for (size_t t = 0; t < m / 3; ++t) {
        uint32_t* tri = &mesh->indices[3 * t];
        // A triangle with three equal corners has no area and so shows nothing. Collapsing it
        // instead of erasing it keeps the index count, so the submesh ranges behind it still point
        // at their own triangles.
        if (tri[0] >= n || tri[1] >= n || tri[2] >= n) tri[0] = tri[1] = tri[2] = 0;
    }
    for (gpu_scene::SubMesh& s : mesh->submeshes) {
        // The start is limited first so that m - start cannot wrap below zero. With 9 indices, a
        // range of start 6 and count 6 becomes count 3, and one that starts at 12 becomes start 9
        // with count 0.
        uint64_t start = std::min<uint64_t>(s.indices_start, m);
        uint64_t count = std::min<uint64_t>(s.indices_count, m - start);
        count -= count % 3;
        s.indices_start = (uint32_t)start;
        s.indices_count = (uint32_t)count;
    }
}

// ---------------------------------------------------------------------------
// Lights.

// The name a texture is said by: the file name the package gives.
std::string_view _file_name(std::string_view path) {
    // Cuts at the last forward slash: "maps/sky.exr" gives "sky.exr", and a path that ends in a
    // slash gives an empty name. The result is a view into the argument, so it lives no longer
    // than the path does.
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the texture's index, or -1 when there is no path or the list cannot grow; the caller
// then makes a solid ambient light instead of a map.
int _resolve_or_append_lmk_env_texture(gpu_scene::Scene* scene, std::string_view path, std::pmr::memory_resource* a) {
    if (path.empty()) return -1;
    for (size_t i = 0; i < scene->textures.size(); ++i) {
        gpu_scene::Scene_Texture& t = scene->textures[i];
        // append_scene_texture would also find this entry by its path, but it leaves is_color
        // alone. Searching first lets an entry loaded as colour be switched to linear data with
        // float pixels kept. The change holds for whatever else uses the same entry.
        if (std::string_view(t.path) == path) {
            t.is_color = 0;
            t.keep_float_pixels = 1;
            return (int)i;
        }
    }
    gpu_scene::Scene_Texture tex{
        .name = _str(_file_name(path), a),
        .from_file = 1,
        .keep_float_pixels = 1,
        .path = _str(path, a),
        .data = std::pmr::vector<uint8_t>(a),
        .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a),
        .is_color = 0,
    };
    gpu_scene::Append_Texture_Result r = gpu_scene::append_scene_texture(scene, std::move(tex), a);
    // A match by path was already ruled out above, so a record that was not appended means the
    // list could not grow.
    if (!r.appended) return -1;
    return (int)r.index;
}

// Fills one record without judging it. The size, weight and CDF fields stay zero because no pixels
// are read during the conversion. A texture of -1 stands for none.
Infinite_Light _infinite(InfiniteLightType type, int texture, const std::array<float, 16>& transform,
                         const std::array<float, 16>& world_to_light, F3 color, float intensity, float exposure,
                         float angular_diameter, uint32_t flags) {
    Infinite_Light l{};
    l.type = type;
    l.texture_index = texture;
    l.width = 0;
    l.height = 0;
    _set_matrix(&l.transform, transform);
    _set_matrix(&l.world_to_light, world_to_light);
    _set_color(&l.color, color);
    l.intensity = intensity;
    l.exposure = exposure;
    l.angular_diameter = angular_diameter;
    l.total_weight = 0;
    l.flags = flags;
    l.cdf_buffer_addr = 0;
    return l;
}

// Adds a light at infinity as judged, naming what was changed on the way
// (`changed`, the sizes) and what the judgement changes in one line, or why it
// is left out.
void _append_judged(Infinite_Light l, std::string_view name, std::string changed,
                    std::pmr::vector<Infinite_Light>* out) {
    // The light is held by value, so the judgement corrects this copy and the corrected copy is
    // what gets stored. Callers are not told whether it was kept; one that needs to know compares
    // the list's length before and after, as _append_sky does.
    bool usable = true;
    const std::string judged = gpu_scene::infinite_light_make_sane(&l, false, &usable);
    if (!usable) {
        if (!judged.empty()) logging::warn(logging::Category::LMK, "Light %q left out: %s", name, judged);
        return;
    }
    // The comma goes in only when both parts have text, so a single change reads without a stray
    // separator.
    changed += (changed.empty() || judged.empty() ? "" : ", ") + judged;
    if (!changed.empty()) logging::warn(logging::Category::LMK, "Light %q: %s", name, changed);
    out->push_back(l);
}

// A sun's size (its disk's diameter, radians) as the renderer can use it;
// 0 or less than SUN_DIAMETER_POINT is a point sun.
float _sun_size(float size, float fallback, const char* what, std::string* changed) {
    return gpu_scene::light_size_make_sane(size, fallback, gpu_scene::SUN_DIAMETER_WIDEST, what, changed);
}

// Makes one procedural sky and, when flag 0x08 is set, a separate distant sun in the same
// direction. A sky has no use for an orientation, so the package's axis, size and spread fields
// carry sky parameters instead; that is why the normalized X and Y are ignored and the raw fields
// read.
void _append_sky(const lmk::Lmk_Light& src, V3 X, V3 Y, F3 color, std::pmr::vector<Infinite_Light>* out) {
    const V3 position = vec3(src.position);
    // The stored position is a direction towards the sun and its length does not matter. Without
    // one, a vector of length 1 with z = 0.866 is used, which puts the sun 60 degrees above the
    // horizon.
    const V3 s = maths::length(position) > 0.0001f ? maths::normalize(position) : V3{0.4f, 0.3f, 0.8660254f};
    // The helper axis must not be parallel to the sun direction, or the cross product below would
    // vanish. Z serves until the sun is within about 2.6 degrees of it, then X takes over.
    const V3 r = std::fabs(s.z) < 0.999f ? V3{0, 0, 1} : V3{1, 0, 0};
    const V3 f0 = maths::normalize(maths::cross(r, s));
    const V3 f1 = maths::normalize(maths::cross(s, f0));
    (void)X;
    (void)Y;
    const uint16_t fl = src.flags;
    // Decides how a zero is read. With explicit values it is a real setting and is merely clamped;
    // without them the axes are ignored, and a size or spread outside its expected range means
    // "not given" and takes a default.
    const bool explicit_values = (fl & 0x40) != 0;
    const bool physical = (fl & 0x04) || (fl & 0x10);  // Nishita and multiple-scattering models
    const F3 rx = src.x_axis;                          // raw axes carry the explicit parameters
    const F3 ry = src.y_axis;
    const float size_b = src.size_b;
    const float spread = src.spread;

    // The defaults are 1, 0 and 1. Further down, p1 is the height that lowers the horizon and p2
    // scales the strength of the separate sun.
    float p0 = explicit_values ? std::clamp(rx[0], 0.0f, 10.0f) : 1.0f;
    float p1 = explicit_values ? std::max(rx[1], 0.0f) : 0.0f;
    float p2 = explicit_values ? std::max(rx[2], 0.0f) : 1.0f;
    float turbidity, q1, albedo, q2;
    if (!physical) {
        // A size_b of 0 shows the difference: explicit values clamp it to a turbidity of 1,
        // otherwise it counts as missing and gives 2.5.
        turbidity = explicit_values ? std::clamp(size_b, 1.0f, 10.0f)
                                    : (size_b > 0.1f ? std::clamp(size_b, 1.0f, 10.0f) : 2.5f);
        q1 = 1.0f;
        albedo =
            explicit_values ? std::clamp(spread, 0.0f, 1.0f) : (spread >= 0 ? std::clamp(spread, 0.0f, 1.0f) : 0.3f);
        q2 = albedo;
    } else {
        // The physical models read the same fields differently: turbidity and albedo come from the
        // raw y axis, and only with explicit values, while size_b and spread become the
        // multipliers q1 and q2.
        turbidity = explicit_values ? (ry[1] < 1.0f ? 2.5f : std::clamp(ry[1], 1.0f, 10.0f)) : 2.5f;
        q1 = explicit_values ? std::clamp(size_b, 0.0f, 10.0f) : (size_b > 0 ? std::clamp(size_b, 0.0f, 10.0f) : 1.0f);
        albedo = explicit_values ? std::clamp(ry[0], 0.0f, 1.0f) : 0.3f;
        q2 = explicit_values ? std::clamp(spread, 0.0f, 10.0f) : (spread >= 0 ? std::clamp(spread, 0.0f, 10.0f) : 1.0f);
    }
    // At most one model bit is set, and 0x10 wins over 0x20, which wins over 0x04. The output bits
    // differ from the package's: source flags 0x54 give model 0x08 and, with the lowest bit and
    // the explicit bit, 0x29 in total.
    uint32_t model = (fl & 0x10) ? 0x08u : (fl & 0x20) ? 0x10u : (fl & 0x04) ? 0x04u : 0u;
    uint32_t flags = 1u | model | (explicit_values ? 0x20u : 0u);
    std::string changed;
    const float size = _sun_size(src.size_a, SKY_SUN_SIZE, "sun size", &changed);
    // A sky's sun needs a visible disk, so a size in the range that would make a point sun is
    // replaced by the default size.
    const float angular = size > gpu_scene::SUN_DIAMETER_POINT ? size : SKY_SUN_SIZE;
    // This is a parameter block in the shape of a matrix, not a transform. The first three columns
    // hold the sun's frame with p0, p1 and p2 in their w places, and the fourth holds turbidity,
    // q1, q2 and albedo in that order. It cannot be inverted in a useful way, so the sky is given
    // the identity as its world-to-light matrix.
    std::array<float, 16> t = {f0.x, f0.y, f0.z, p0, f1.x,      f1.y, f1.z, p1,
                               s.x,  s.y,  s.z,  p2, turbidity, q1,   q2,   albedo};
    const std::string_view name(src.name);
    // The length tells afterwards whether the sky was kept. A sky that was left out sends no sun,
    // and the out->back() further down relies on the sky being the last entry.
    const size_t before = out->size();
    _append_judged(_infinite(InfiniteLightType::Procedural_Sky, -1, t, IDENTITY, color, src.intensity, src.exposure,
                             angular, flags),
                   name, changed, out);
    if (out->size() == before) return;  // left out

    if (fl & 0x08) {
        float e = std::asin(std::clamp(s.z, -1.0f, 1.0f));
        float h = std::clamp(p1, 1.0f, 99999.0f);
        // Seen from a height the horizon sinks below the horizontal. For h = 1000 the ratio is
        // 6371 / 6372 and the horizon lies about 1 degree lower, so the sun is dropped once its
        // upper edge, elevation plus half the disk, is at or below -1 degree.
        float dip = std::asin(std::clamp(6371.0f / (6371.0f + h / 1000.0f), -1.0f, 1.0f));
        if (angular / 2.0f + e <= -(PI_F / 2.0f - dip)) return;  // below the horizon
        // The lower limit keeps the air mass finite for a sun on or under the horizontal. The air
        // mass runs from about 1 overhead to about 25 at k = 0.02.
        float k = std::clamp(s.z, 0.02f, 1.0f);
        float z = std::acos(k) * 57.29578f;
        float air_mass = 1.0f / (k + 0.15f * std::pow(std::max(93.885f - z, 0.1f), -1.253f));
        // Turbidity 2.5 is the neutral value of the simple model and gives a scale of 1; the
        // physical models use their own multiplier.
        float scale = physical ? q1 : turbidity / 2.5f;
        // Blue is dimmed most and red least, so a low sun turns red. At scale 1 an overhead sun
        // keeps about 0.91, 0.84 and 0.68 of its red, green and blue, while at air mass 25 some
        // 0.10 of the red is left and almost no blue.
        F3 transmittance = {std::exp(-0.09f * air_mass * scale), std::exp(-0.18f * air_mass * scale),
                            std::exp(-0.38f * air_mass * scale)};
        // Unlike the sky's matrix this is a plain rotation with zero w values, so its transpose is
        // its inverse.
        std::array<float, 16> sun = _columns(f0, 0, f1, 0, s, 0, {0, 0, 0}, 1);
        F3 sun_color = {color[0] * transmittance[0], color[1] * transmittance[1], color[2] * transmittance[2]};
        // The sky's own exposure, as judged, is the sun's: its brightness is
        // judged again, for the sun it sends.
        _append_judged(_infinite(InfiniteLightType::Distant_Sun, -1, sun, _transpose3(sun), sun_color,
                                 p2 * src.intensity * 12.0f, out->back().exposure, angular, 0x40),
                       common::format("%s (its sun)", name), {}, out);
    }
}

}  // namespace

// Gives the linear RGB tint of a colour temperature, scaled to luminance 1 so that multiplying a
// light's colour by it shifts the hue without a general change in brightness. Temperatures are
// held to 1000 to 10000 K, and a failed conversion gives white.
std::array<float, 3> lmk_blackbody_tint(float kelvin) {
    // Planckian locus in CIE 1960 (u, v) after Krystek (1985).
    double T = std::clamp((double)kelvin, 1000.0, 10000.0);
    double u =
        (0.860117757 + 1.54118254e-4 * T + 1.28641212e-7 * T * T) / (1.0 + 8.42420235e-4 * T + 7.08145163e-7 * T * T);
    double v =
        (0.317398726 + 4.22806245e-5 * T + 4.20481691e-8 * T * T) / (1.0 - 2.89741816e-5 * T + 1.61456053e-7 * T * T);
    // The shared divisor of the change from (u, v) to CIE 1931 (x, y). At 6500 K, u = 0.2005 and v
    // = 0.3103 give x = 0.3135 and y = 0.3235, close to daylight white.
    double d = 2.0 * u - 8.0 * v + 4.0;
    if (std::fabs(d) <= 1e-7) return {1, 1, 1};
    double x = 3.0 * u / d;
    double y = 2.0 * v / d;
    if (y <= 1e-7) return {1, 1, 1};
    // XYZ with Y set to 1, followed by the standard matrix to linear sRGB. The 6500 K example
    // becomes about (1.04, 0.98, 1.04).
    double X = x / y, Y = 1.0, Z = (1.0 - x - y) / y;
    double rgb[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z, -0.969266 * X + 1.8760108 * Y + 0.041556 * Z,
                     0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
    // Low temperatures lie outside the sRGB range and give a negative blue. The cut comes before
    // the luminance is taken, so that the scaling below fits the colour that is really returned.
    for (double& c : rgb) c = std::max(c, 0.0);
    double lum = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    if (lum > 1e-6)
        for (double& c : rgb) c /= lum;
    return {(float)rgb[0], (float)rgb[1], (float)rgb[2]};
}

// Turns the package's cameras into scene cameras, filling defaults first and letting
// camera_make_sane judge the finished record. Unusable cameras are left out, so the result may be
// shorter than the input, or empty; the caller must then supply a camera.
std::pmr::vector<gpu_scene::Camera> convert_lmk_cameras_to_gpu_cameras(std::span<const lmk::Lmk_Camera> cameras,
                                                                       std::pmr::memory_resource* a) {
    std::pmr::vector<gpu_scene::Camera> out(a);
    out.reserve(cameras.size());
    for (size_t k = 0; k < cameras.size(); ++k) {
        const lmk::Lmk_Camera& c = cameras[k];
        gpu_scene::Camera g;
        g.name = c.name.empty() ? _str(common::format("Camera_%d", k), a) : _str(c.name, a);
        g.projection = c.projection;
        // The third column is the reversed forward vector, because a scene camera's transform
        // stores right, up, backwards and position.
        g.transform = _mat4(_columns(vec3(c.right), 0, vec3(c.up), 0, -vec3(c.forward), 0, vec3(c.position), 1));
        float f = c.focal_length > 0 ? c.focal_length : 50.0f;
        g.focal_length = f;
        // A field of view makes an aperture through its tangent; where none is
        // given (0) the sensor gives the aperture. One that is not finite,
        // negative or too small to make an aperture is not used (the sensor
        // gives it), one wider than the widest kept is brought to it. The
        // renderer takes its view from the vertical aperture where there is
        // one: a horizontal field of view beyond the widest is then not used
        // either.
        auto fov_aperture = [f](float fov, float sensor, float fallback, const char* what, bool sets_view,
                                std::string* said) {
            // The aperture is 2 f tan(fov / 2): a 50 mm lens with a field of view of 0.5 radians
            // gives about 25.5 mm. With a field of view of 0 the sensor size is used, or the
            // fallback if that is 0.1 mm or less.
            const float aperture = sensor > 0.1f ? sensor : fallback;
            if (fov == 0.0f) return aperture;
            // Written as a negated comparison so that NaN, which fails every comparison, is
            // refused too.
            if (!(fov > 0.001f) || !std::isfinite(fov) || (fov > gpu_scene::FOV_WIDEST && !sets_view)) {
                *said = common::format("%s field of view %g not used: the aperture is %g mm", what, double(fov),
                                       double(aperture));
                return aperture;
            }
            if (fov > gpu_scene::FOV_WIDEST) {
                *said = common::format("%s field of view %g brought to %.4g radians (%.1f degrees, the widest kept)",
                                       what, double(fov), double(gpu_scene::FOV_WIDEST),
                                       double(gpu_scene::FOV_WIDEST) * 180.0 / 3.14159265358979323846);
                fov = gpu_scene::FOV_WIDEST;
            }
            return 2.0f * f * std::tan(fov / 2.0f);
        };
        std::string horizontal_said, vertical_said;
        // The vertical aperture must come first, because it decides whether the horizontal one
        // sets the view. A vertical field of view of 0.0015 at 50 mm gives 0.075 mm, which is not
        // above 0.1, so the horizontal field of view then counts and is narrowed to the widest
        // kept instead of being refused.
        g.vertical_aperture = fov_aperture(c.vfov, c.sensor_height, 24.0f, "vertical", true, &vertical_said);
        g.horizontal_aperture = fov_aperture(c.hfov, c.sensor_width, 36.0f, "horizontal",
                                             !(g.vertical_aperture > 0.1f), &horizontal_said);
        const std::string fov_changed =
            horizontal_said + (horizontal_said.empty() || vertical_said.empty() ? "" : ", ") + vertical_said;
        g.focus_distance = c.focus_distance > 0 ? c.focus_distance : 10.0f;
        // Keeps a default distance of 10 distinguishable from a file that really says 10.
        g.focus_given = c.focus_distance > 0;
        g.f_stop = c.f_stop;
        g.exposure = c.exposure;
        // A clip distance that is zero, negative or NaN fails the comparison and takes the
        // default, before the camera is judged as a whole.
        g.near_clip = c.near_clip > 0 ? c.near_clip : 0.1f;
        g.far_clip = c.far_clip > 0 ? c.far_clip : 10000.0f;
        bool usable = true;
        const std::string made_sane = gpu_scene::camera_make_sane(&g, &usable);
        if (!usable) {
            logging::warn(logging::Category::LMK, "Camera %q left out: %s", std::string_view(g.name), made_sane);
            continue;
        }
        const std::string changed =
            fov_changed + (fov_changed.empty() || made_sane.empty() ? "" : ", ") + made_sane;
        if (!changed.empty()) logging::warn(logging::Category::LMK, "Camera %q: %s", std::string_view(g.name), changed);
        out.push_back(std::move(g));
    }
    return out;
}

// Splits the package's lights in two: those with a place in the scene go to out_lights, those at
// infinity are returned, and a world colour is added as a last ambient light. Environment lights
// look up and append textures in the scene, so its texture list must already be filled. Lights
// judged unusable appear in neither list.
std::pmr::vector<Infinite_Light> convert_lmk_lights_to_gpu_lights(std::span<const lmk::Lmk_Light> lights,
                                                                  std::pmr::memory_resource* a, gpu_scene::Scene* scene,
                                                                  std::pmr::vector<Light>* out_lights, float world_r,
                                                                  float world_g, float world_b, float world_strength) {
    std::pmr::vector<Infinite_Light> infinite(a);
    std::pmr::vector<Light> finite(a);
    for (const lmk::Lmk_Light& src : lights) {
        // Missing axes become the world X and Y. Z is their cross product, and since both have
        // length 1 its length is the sine of the angle between them; when they are almost parallel
        // Z falls back to the world's.
        V3 X = maths::length(vec3(src.x_axis)) < 0.001f ? V3{1, 0, 0} : vec3(src.x_axis);
        V3 Y = maths::length(vec3(src.y_axis)) < 0.001f ? V3{0, 1, 0} : vec3(src.y_axis);
        X = maths::normalize(X);
        Y = maths::normalize(Y);
        const V3 xy = maths::cross(X, Y);
        const V3 Z = maths::length(xy) > 0.001f ? maths::normalize(xy) : V3{0, 0, 1};

        F3 color = src.color;
        // The temperature tints the light's own colour rather than replacing it. Zero or less
        // means that none was given.
        if (src.temperature > 0) {
            F3 tint = lmk_blackbody_tint(src.temperature);
            color = {color[0] * tint[0], color[1] * tint[1], color[2] * tint[2]};
        }

        switch (src.type) {
            case lmk::LMK_LIGHT_POINT:
            case lmk::LMK_LIGHT_RECT:
            case lmk::LMK_LIGHT_SPOT:
            case lmk::LMK_LIGHT_ELLIPSE: {
                Light l{};
                l.type = src.type == lmk::LMK_LIGHT_POINT  ? LightType::Sphere_Point
                         : src.type == lmk::LMK_LIGHT_RECT ? LightType::Rect_Area
                         : src.type == lmk::LMK_LIGHT_SPOT ? LightType::Spot
                                                           : LightType::Ellipse_Area;
                _set_matrix(&l.transform, _columns(X, 0, Y, 0, Z, 0, vec3(src.position), 1));
                _set_color(&l.color, color);
                l.intensity = src.intensity;
                l.exposure = src.exposure;
                l.size_a = src.size_a;
                l.size_b = src.size_b;
                l.texture_index = -1;
                l.spread = src.spread;
                // The negated test also catches NaN. Area lights without a spread open to pi,
                // while point and spot lights keep the value as stored.
                if ((src.type == lmk::LMK_LIGHT_RECT || src.type == lmk::LMK_LIGHT_ELLIPSE) && !(l.spread > 0))
                    l.spread = PI_F;
                bool usable = true;
                const std::string changed = gpu_scene::light_make_sane(&l, &usable);
                if (!usable) {
                    if (!changed.empty())
                        logging::warn(logging::Category::LMK, "Light %q left out: %s", std::string_view(src.name),
                                      changed);
                    break;
                }
                if (!changed.empty())
                    logging::warn(logging::Category::LMK, "Light %q: %s", std::string_view(src.name), changed);
                // Stored only after light_make_sane has worked on the record, so the list holds
                // the corrected values.
                finite.push_back(l);
                break;
            }
            case lmk::LMK_LIGHT_SUN: {
                // A sun's stored vector points towards the sun, and so does the
                // light's direction (the sky reads the same field the same
                // way). Without one, the sun shines down its local -Z axis.
                const V3 position = vec3(src.position);
                const V3 d = maths::length(position) > 0.001f ? maths::normalize(position) : Z;
                // Takes the part along the sun direction out of X, which leaves a perpendicular
                // axis and keeps the light's roll. With X = (1, 0, 0) and d = (0.6, 0, 0.8) this
                // is (0.64, 0, -0.48), normalized (0.8, 0, -0.6), and yp becomes (0, 1, 0).
                V3 xp = X - d * maths::dot(X, d);
                if (maths::length(xp) > 0.001f) {
                    xp = maths::normalize(xp);
                } else {
                    // X points along the sun, so nothing useful is left of it. Any perpendicular
                    // axis will do, built from a helper axis that is not parallel to d.
                    const V3 r = std::fabs(d.z) < 0.999f ? V3{0, 0, 1} : V3{1, 0, 0};
                    xp = maths::normalize(maths::cross(r, d));
                }
                const V3 yp = maths::normalize(maths::cross(d, xp));
                std::array<float, 16> t = _columns(xp, 0, yp, 0, d, 0, {0, 0, 0}, 1);
                std::string changed;
                // A size in the point range is passed on here as a point sun; the sun of a sky is
                // given a disk instead.
                const float size = _sun_size(src.size_a, SKY_SUN_SIZE, "size", &changed);
                _append_judged(_infinite(InfiniteLightType::Distant_Sun, -1, t, _transpose3(t), color, src.intensity,
                                         src.exposure, size, 0),
                               std::string_view(src.name), changed, &infinite);
                break;
            }
            case lmk::LMK_LIGHT_ENVIRONMENT: {
                // Without a usable texture the light stays as a solid ambient one with the same
                // colour and strength. Its position is dropped, as a light at infinity has only an
                // orientation.
                int texture = _resolve_or_append_lmk_env_texture(scene, src.texture_path, a);
                std::array<float, 16> t = _columns(X, 0, Y, 0, Z, 0, {0, 0, 0}, 1);
                _append_judged(
                    _infinite(texture >= 0 ? InfiniteLightType::Environment_Map : InfiniteLightType::Solid_Ambient,
                              texture, t, _transpose3(t), color, src.intensity, src.exposure, 0, 1),
                    std::string_view(src.name), {}, &infinite);
                break;
            }
            case lmk::LMK_LIGHT_SKY:
                _append_sky(src, X, Y, color, &infinite);
                break;
            default:
                break;
        }
    }
    // A strength that is NaN or negative is let through on purpose, so that the judgement can name
    // it in a warning. A strength of 0, or a colour with no positive channel, adds nothing.
    const bool world_lighting = world_strength != 0 && (world_r > 0 || world_g > 0 || world_b > 0);
    if (world_lighting) {
        _append_judged(_infinite(InfiniteLightType::Solid_Ambient, -1, IDENTITY, IDENTITY,
                                 {world_r, world_g, world_b}, world_strength, 0, 0, 1),
                       "World", {}, &infinite);
    }
    // Move assignment keeps the target's memory resource. The storage itself changes hands when
    // both lists use the same resource, as they do in the scene conversion; otherwise the elements
    // are moved across.
    if (out_lights) *out_lights = std::move(finite);
    if (infinite.empty()) return std::pmr::vector<Infinite_Light>(a);
    return infinite;
}

// Places each package instance on a mesh through `map`, which gives the mesh index of a prototype
// or -1 where none was built. The result can be shorter than the input, so positions in it do not
// match positions in the package.
std::pmr::vector<gpu_scene::Instance> convert_lmk_instances_to_gpu_instances(
    std::span<const lmk::Lmk_Instance> instances, std::span<const int32_t> map, std::pmr::memory_resource* a,
    std::span<const lmk::Lmk_Geometry_Prototype> prototypes, uint32_t material_count) {
    std::pmr::vector<gpu_scene::Instance> out(a);
    out.reserve(instances.size());
    // The search by id reads prototypes and map at the same position, so it must stop at the end
    // of the shorter one.
    const size_t searchable = std::min(prototypes.size(), map.size());
    // Objects left out for want of geometry are named (the first few) and
    // counted in one warning.
    constexpr uint32_t NAMED_DROPS = 8;
    uint32_t dropped = 0;
    std::string dropped_names;
    for (size_t k = 0; k < instances.size(); ++k) {
        const lmk::Lmk_Instance& src = instances[k];
        int32_t mesh = -1;
        // The index is tried first. The id is the second way in, used when the index is out of
        // range or its prototype has no mesh; an id of 0 means none, and the first matching
        // prototype with a mesh wins.
        if (src.prototype_index < map.size() && map[src.prototype_index] != -1) {
            mesh = map[src.prototype_index];
        } else if (src.prototype_id != 0) {
            for (size_t p = 0; p < searchable; ++p) {
                if (prototypes[p].id == src.prototype_id && map[p] != -1) {
                    mesh = map[p];
                    break;
                }
            }
        }
        if (mesh < 0) {
            // The count goes on after the names stop: with 12 objects dropped the warning lists
            // eight and ends in " and 4 more".
            if (dropped++ < NAMED_DROPS) {
                const std::string name =
                    src.name.empty() ? common::format("inst_%d", k) : std::string(std::string_view(src.name));
                common::format_append(dropped_names, "%s'%s' (prototype %d %s)", dropped_names.empty() ? "" : ", ",
                                      name, src.prototype_index,
                                      src.prototype_index < prototypes.size() ? "was not read" : "is not in the package");
            }
            continue;
        }
        // Such an object does have geometry, so it gets its own warning and is not part of the
        // count above.
        if (const std::string why = gpu_scene::instance_transform_overflow(_mat4(src.transform)); !why.empty()) {
            logging::warn(logging::Category::LMK, "Object %q left out: %s",
                          src.name.empty() ? common::format("inst_%d", k) : std::string(std::string_view(src.name)),
                          why);
            continue;
        }
        // A visibility mask of 0 would match no ray and is taken as not set, so it becomes 255.
        gpu_scene::Instance inst{
            .name = src.name.empty() ? _str(common::format("inst_%d", k), a) : _str(src.name, a),
            .mesh_index = (uint32_t)mesh,
            .transform = _mat4(src.transform),
            .material_bindings = std::pmr::vector<uint32_t>(a),
            .mask = src.visibility_mask == 0 ? (uint8_t)255 : src.visibility_mask,
            .flags = src.flags,
        };
        // The sign is tested before the cast, which would turn -1 into a huge index. Without a
        // valid material the bindings stay empty and the mesh's submeshes decide.
        if (src.material_index >= 0 && (uint32_t)src.material_index < material_count)
            inst.material_bindings.push_back((uint32_t)src.material_index);
        out.push_back(std::move(inst));
    }
    if (dropped > 0) {
        if (dropped > NAMED_DROPS) common::format_append(dropped_names, " and %d more", dropped - NAMED_DROPS);
        logging::warn(logging::Category::LMK, "%d %s no geometry and %s left out: %s", dropped,
                      dropped == 1 ? "object has" : "objects have", dropped == 1 ? "is" : "are", dropped_names);
    }
    return out;
}

// Builds the scene in a fixed order, because later steps read earlier ones: meshes fill the map,
// instances use it, the framing box needs both, environment lights need the textures, and fallback
// lights need a camera. It takes the material graphs and subgraphs out of the package, which
// therefore cannot be converted twice. On refusal the scene and the map are left empty and the
// reason is logged and, if asked for, returned.
bool convert_lmk_scene_to_gpu_scene_with_map(lmk::Lmk_Scene* pkg, std::pmr::memory_resource* a, gpu_scene::Scene* out,
                                             Prototype_Mesh_Map* map, std::string* why) {
    auto refuse = [why](const char* reason) {
        logging::error(logging::Category::LMK, "%s", reason);
        if (why) *why = reason;
    };
    // Releases whatever the scene held and puts its lists on the target resource, so `out` must be
    // a valid scene on entry.
    gpu_scene::destroy_scene(out, a);
    _adopt(map, Prototype_Mesh_Map(a));
    if (pkg->prototypes.empty()) {
        refuse("LMK Scene contains no meshes");
        return false;
    }
    // A package without materials gets one default material below, so index 0 is valid either way.
    const uint32_t material_count = pkg->materials.empty() ? 1u : (uint32_t)pkg->materials.size();

    std::pmr::vector<gpu_scene::Mesh> meshes(a);
    meshes.reserve(pkg->prototypes.size());
    // Everything starts as "no mesh"; prototypes skipped in the loop simply keep their -1.
    map->assign(pkg->prototypes.size(), -1);
    for (size_t i = 0; i < pkg->prototypes.size(); ++i) {
        const lmk::Lmk_Geometry_Prototype& p = pkg->prototypes[i];
        if (!p.loaded || p.positions.empty() || p.indices.empty()) continue;
        gpu_scene::Mesh mesh = _build_mesh_from_lmk_mesh(p, (uint32_t)i, material_count, a);
        {
            // The check runs for its report, and its scratch memory goes back at the end of the
            // block. It must come before the confining step, which would hide the very problems it
            // reports.
            common::Temp_Scope temp;
            verify_mesh(mesh, temp.allocator());
        }
        _confine_mesh_to_its_data(&mesh);
        (*map)[i] = (int32_t)meshes.size();
        // The map entry was taken from the list's length just before this, so it is the index the
        // mesh gets here. Skipped prototypes make the two numberings differ: if prototype 0 is
        // skipped, prototype 1 becomes mesh 0.
        meshes.push_back(std::move(mesh));
    }
    if (meshes.empty()) {
        refuse("No valid renderable meshes found in LMK Scene");
        _adopt(map, Prototype_Mesh_Map(a));
        return false;
    }
    _adopt(&out->meshes, std::move(meshes));

    std::pmr::vector<gpu_scene::Instance> instances(a);
    if (!pkg->instances.empty())
        instances = convert_lmk_instances_to_gpu_instances(pkg->instances, *map, a, pkg->prototypes, material_count);
    if (instances.empty()) {
        refuse("No valid instances created in LMK Scene");
        // The meshes already belong to the scene by now, so they have to be released for the
        // refusal to leave it empty.
        gpu_scene::destroy_scene(out, a);
        _adopt(map, Prototype_Mesh_Map(a));
        return false;
    }
    _adopt(&out->instances, std::move(instances));

    // Taken once meshes and instances are in the scene, since the box is computed from the scene
    // itself.
    const gpu_scene::Framing_Box box = gpu_scene::scene_framing_box(*out);

    std::pmr::vector<gpu_scene::Camera> cameras = convert_lmk_cameras_to_gpu_cameras(pkg->cameras, a);
    // Held inside the list of cameras that were kept: a package that asks for camera 5 when three
    // remain gets camera 2.
    out->active_camera = cameras.empty() ? 0 : std::min(pkg->active_camera, (uint32_t)cameras.size() - 1);
    // Guarantees at least one camera, which the fallback lights further down index without a
    // check.
    if (cameras.empty()) {
        const std::string left_out = gpu_scene::framing_box_problem(box);
        if (!left_out.empty()) logging::warn(logging::Category::LMK, "Default framing camera: %s", left_out);
        cameras.push_back(gpu_scene::framing_camera(box, {0.7f, 0.9f, 0.8f}, {0, 1, 0}, "Default_Framing_Camera", a));
    }
    _adopt(&out->cameras, std::move(cameras));

    std::pmr::vector<gpu_scene::Scene_Texture> textures(a);
    textures.reserve(pkg->textures.size());
    // Textures are copied one for one in package order, without merging equal paths, so a package
    // texture index stays valid in the scene. Entries that environment lights add later go behind
    // them.
    for (size_t k = 0; k < pkg->textures.size(); ++k) {
        const lmk::Lmk_Texture& t = pkg->textures[k];
        textures.push_back(gpu_scene::Scene_Texture{
            .name = _str(t.kind != 0 && !t.path.empty() ? std::string(_file_name(t.path))
                                                          : common::format("Texture_%d", k),
                         a),
            .reserved = 0,
            .from_file = t.kind,
            .keep_float_pixels = 0,
            .path = _str(t.path, a),
            .data = t.data,  // shared with the package: held once
            .tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a),
            .is_color = t.usage != 0 ? 1u : 0u,
        });
    }
    // Has to happen before the lights are converted, because they search this list by path and may
    // change or extend it.
    _adopt(&out->textures, std::move(textures));

    const F3 world = pkg->world_color;
    // A world strength that is not a number or is negative is judged, and
    // named, as any light's intensity.
    const bool world_lighting = pkg->world_strength != 0 && (world[0] > 0 || world[1] > 0 || world[2] > 0);
    std::pmr::vector<Light> finite(a);
    // World colour alone is enough to enter, even if the package has no lights of its own.
    if (!pkg->lights.empty() || world_lighting) {
        std::pmr::vector<Infinite_Light> infinite = convert_lmk_lights_to_gpu_lights(
            pkg->lights, a, out, &finite, world[0], world[1], world[2], pkg->world_strength);
        _adopt(&out->infinite_lights, std::move(infinite));
    }
    _adopt(&out->lights, std::move(finite));
    // Tests the lists that came out, not the package, so a package whose lights were all left out
    // gets the fallback lights as well.
    if (out->lights.empty() && out->infinite_lights.empty()) {
        // The fallback lights for the camera the run starts on; the window
        // places them again for the camera it looks through.
        const gpu_scene::Camera& camera = out->cameras[out->active_camera];
        const gpu_scene::Fallback_Placement placement = gpu_scene::fallback_lights_replace(out, camera);
        out->fallback_lights = true;
        logging::info(logging::Category::LMK, "%s", gpu_scene::fallback_lights_note(camera, placement));
    }

    std::pmr::vector<gpu_scene::Material> materials(a);
    std::pmr::vector<gpu_scene::Material_Function> functions(a);
    if (!pkg->materials.empty()) {
        for (size_t m = 0; m < pkg->materials.size(); ++m) {
            lmk::Lmk_Material& src = pkg->materials[m];
            // The graph is moved, not copied, so the scene becomes its owner and the package's
            // material is left without it.
            gpu_scene::Material mat{
                .name = _str(src.name, a),
                .index = (uint32_t)m,
                .graph = std::move(src.graph),
                .source_text = std::pmr::string(a),
                .texture_indices = std::pmr::vector<uint32_t>(a),
                .transparent = (src.flags & 1) != 0,
                .transmissive = (src.flags & 2) != 0,
                .emissive = false,
            };
            materials.push_back(std::move(mat));
            std::string fn = common::format("evaluate_material_%d", m);
            functions.push_back(gpu_scene::Material_Function{.name = _str(fn, a), .entry = _str(fn, a)});
        }
        _adopt(&out->subgraphs, std::move(pkg->subgraphs));
        // The list now belongs to the scene. The package gets a fresh empty one, so destroying it
        // later neither releases the subgraphs nor touches their memory.
        _adopt(&pkg->subgraphs, std::pmr::vector<nodes::Subgraph>());
    } else {
        // The default keeps material index 0 valid for the submeshes that fell back to it. Its
        // function has a fixed name instead of a numbered one.
        materials.push_back(gpu_scene::Material{
            .name = _str("Default_UsdPreviewSurface", a),
            .index = 0,
            .graph = nodes::graph_create(a),
            .source_text = std::pmr::string(a),
            .texture_indices = std::pmr::vector<uint32_t>(a),
        });
        functions.push_back(gpu_scene::Material_Function{.name = _str("eval_usd_preview_surface", a),
                                                         .entry = _str("eval_usd_preview_surface", a)});
    }
    _adopt(&out->materials, std::move(materials));
    _adopt(&out->material_functions, std::move(functions));

    logging::info(logging::Category::LMK,
                  "Lowered LMK scene to GPU IR: %d meshes, %d instances, %d materials, %d textures, %d lights",
                  out->meshes.size(), out->instances.size(), out->materials.size(), out->textures.size(),
                  out->lights.size());
    return true;
}

// For callers that do not need to know which prototype became which mesh; the map is dropped, and
// a refusal's reason goes to the log alone.
bool convert_lmk_scene_to_gpu_scene(lmk::Lmk_Scene* package, std::pmr::memory_resource* allocator,
                                    gpu_scene::Scene* out) {
    Prototype_Mesh_Map map(allocator);
    return convert_lmk_scene_to_gpu_scene_with_map(package, allocator, out, &map);
}

// Reads a package and converts it in one go. The package lives on a temporary arena and the scene
// on `allocator`, so the arena can go as soon as the conversion is done. Running out of memory is
// reported in the result instead of being thrown, and never leaves half a scene behind.
Lmk_Load_Result load_and_convert_lmk_file(std::string_view path, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(!path.empty(), "LMK filepath is empty");
    Lmk_Load_Result result;
    // Set up before the arena, so that a failure to create the arena already falls within the
    // watch.
    const Load_Memory_Watch memory;
    common::Pass_Arena arena;
    if (!pass_arena_init(&arena, allocator)) {
        result.out_of_memory = true;
        result.refusal = memory.refusal(path, "the package could not be read");
        result.reason = memory_refusal_text(result.refusal);
        return result;
    }
    lmk::Lmk_Scene package;
    // Names the stage that was under way, for the refusal text if memory runs out; it is moved on
    // just before the conversion starts.
    const char* step = "the package could not be read";
    try {
        std::string why;
        lmk::CustomImporterError err = lmk::parse_custom_file(path, arena.allocator, allocator, &package, &why);
        // The parser's own words are preferred, and the general text for the error code is used
        // when it gave none.
        if (err != lmk::CustomImporterError::None) {
            // The importer named the path and why.
            result.reason = why.empty() ? common::format("the package could not be read (%s)", lmk::custom_importer_error_words(err)) : why;
        } else if (!memory.ran_out()) {
            step = "the package could not be converted into the scene";
            Prototype_Mesh_Map map(allocator);
            result.ok =
                convert_lmk_scene_to_gpu_scene_with_map(&package, allocator, &result.scene, &map, &result.reason);
        }
    } catch (const std::bad_alloc&) {
        // Recorded and not passed on, so that control reaches the clean-up below and the outcome
        // is settled there.
        common::note_allocation_failure();
    }
    // Runs on success and on failure alike. The package must go before the arena, since its memory
    // comes from there.
    lmk::destroy_scene(&package, arena.allocator);
    pass_arena_destroy(&arena);
    // Checked after the clean-up and regardless of result.ok: a conversion that reported success
    // while an allocation failed may be incomplete, so its scene is destroyed too.
    if (memory.ran_out()) {
        // Refused as a whole, with what it made.
        gpu_scene::destroy_scene(&result.scene, allocator);
        result.ok = false;
        result.out_of_memory = true;
        result.refusal = memory.refusal(path, step);
        result.reason = memory_refusal_text(result.refusal);
    }
    return result;
}

}  // namespace ir_scene
