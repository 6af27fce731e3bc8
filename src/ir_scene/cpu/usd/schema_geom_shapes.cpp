// Procedural gprims: the intrinsic shapes, tessellated at a fixed resolution.
//
// Every shape is a closed solid whose triangles run counter-clockwise seen
// from outside (a Plane is one quad facing its axis): Cylinder and Cone get
// their end caps, Capsule its hemispherical ends. Round shapes are built from
// rings of ROUND_SEGMENTS + 1 vertices about their axis (the first and last
// column share a position and differ in U); consecutive rings are joined by
// quads, and triangles that would collapse onto a ring of radius 0 (a pole, a
// cone's apex, a cap's centre) are left out. Hard edges (a cap against its
// wall) are separate rings with their own normals.

#include <cmath>
#include <numbers>

#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/schema_geom_util_internal.h"

namespace usd {

namespace {

// Segments around every round shape, and rings from pole to pole of a sphere
// (half as many on each capsule end). At this resolution the tessellated
// shapes keep their area and volume within 1% of the true shapes.
constexpr int ROUND_SEGMENTS = 48;
constexpr int SPHERE_RINGS = 24;

enum class Axis { X, Y, Z };

Axis _axis_from_text(std::string_view text) {
    if (text == "X" || text == "x") return Axis::X;
    if (text == "Y" || text == "y") return Axis::Y;
    return Axis::Z;
}

// A point given by its radial components (along cos and sin of the angle) and
// its height along the axis. Each axis is a cyclic turn of the Z layout, so all
// three keep the same handedness.
std::array<float, 3> _axis_map(Axis axis, float rc, float rs, float h) {
    switch (axis) {
        case Axis::X: return {h, rc, rs};
        case Axis::Y: return {rs, h, rc};
        case Axis::Z: break;
    }
    return {rc, rs, h};
}

struct Shape_Emitter {
    Usd_Extracted_Mesh* mesh;
    const Matrix4f* transform;
    const Matrix3f* normal_matrix;
    bool flip;

    void vertex(const std::array<float, 3>& p, const std::array<float, 3>& n, float u, float v) {
        mesh->positions.push_back(_geom_transform_point(*transform, p[0], p[1], p[2]));
        std::array<float, 3> local = _geom_normalize_or_up(n);
        mesh->normals.push_back(
            _geom_normalize_or_up(_geom_apply_normal_matrix(*normal_matrix, local[0], local[1], local[2])));
        mesh->uvs.push_back({u, v});
    }
    void triangle(uint32_t a, uint32_t b, uint32_t c) {
        mesh->indices.push_back(a);
        mesh->indices.push_back(flip ? c : b);
        mesh->indices.push_back(flip ? b : c);
    }
};

// One ring: radius, height along the axis, the normal's radial and axial
// parts, and the V coordinate of its vertices. Rings of a flat disc give their
// vertices planar UVs instead: the disc of radius |`disc_radius`| maps onto the
// unit square, read unmirrored from the side the disc faces (negative: it faces -axis).
struct Ring {
    float radius;
    float height;
    float normal_radial;
    float normal_axial;
    float v;
    float disc_radius = 0.0f;
};

// Rings in order of increasing height (or, for a flat cap, from the side the
// cap faces away from), joined by quads.
void _emit_rings(Shape_Emitter& e, Axis axis, const Ring* rings, int ring_count) {
    constexpr int columns = ROUND_SEGMENTS + 1;
    const uint32_t base = uint32_t(e.mesh->positions.size());
    for (int r = 0; r < ring_count; ++r) {
        const Ring& ring = rings[r];
        for (int s = 0; s < columns; ++s) {
            double phi = 2.0 * std::numbers::pi * s / ROUND_SEGMENTS;
            float c = float(std::cos(phi)), sn = float(std::sin(phi));
            if (s == ROUND_SEGMENTS) c = 1.0f, sn = 0.0f;  // the seam column repeats the first exactly
            float u = float(s) / ROUND_SEGMENTS, v = ring.v;
            if (ring.disc_radius != 0.0f) {
                const float r = ring.radius / std::fabs(ring.disc_radius);
                u = 0.5f + 0.5f * r * c;
                v = 0.5f + 0.5f * r * sn * (ring.disc_radius > 0.0f ? 1.0f : -1.0f);
            }
            e.vertex(_axis_map(axis, ring.radius * c, ring.radius * sn, ring.height),
                     _axis_map(axis, ring.normal_radial * c, ring.normal_radial * sn, ring.normal_axial), u, v);
        }
    }
    for (int r = 0; r + 1 < ring_count; ++r) {
        for (int s = 0; s < ROUND_SEGMENTS; ++s) {
            uint32_t a = base + uint32_t(r * columns + s), b = a + 1, c = a + columns, d = a + columns + 1;
            if (rings[r].radius != 0.0f) e.triangle(a, b, d);
            if (rings[r + 1].radius != 0.0f) e.triangle(a, d, c);
        }
    }
}

// A flat disc of `radius` at `height`, facing +axis (`up`) or -axis.
void _emit_disc(Shape_Emitter& e, Axis axis, float radius, float height, bool up) {
    if (!(radius > 0.0f)) return;
    const float n = up ? 1.0f : -1.0f;
    Ring rim{radius, height, 0.0f, n, 0.0f, n * radius};
    Ring centre{0.0f, height, 0.0f, n, 0.0f, n * radius};
    Ring rings[2] = {up ? rim : centre, up ? centre : rim};
    _emit_rings(e, axis, rings, 2);
}

// Rings of a sphere cap of `radius` centred at `centre` on the axis, from polar
// angle `theta0` to `theta1` (0 is the +axis pole), `count` steps; V follows the
// height between `v_low` (height `h_low`) and `v_high` (`h_high`).
void _append_sphere_rings(Ring* out, int* n, float radius, float centre, double theta0, double theta1, int count,
                          float h_low, float h_high) {
    for (int j = 0; j <= count; ++j) {
        double theta = theta0 + (theta1 - theta0) * j / count;
        double st = std::sin(theta), ct = std::cos(theta);
        bool pole = std::fabs(theta) < 1e-12 || std::fabs(theta - std::numbers::pi) < 1e-12;
        float height = centre + float(radius * ct);
        float v = h_high > h_low ? (height - h_low) / (h_high - h_low) : 0.0f;
        out[(*n)++] = {pole ? 0.0f : float(radius * st), height, pole ? 0.0f : float(st), float(ct), v, 0.0f};
    }
}

void _emit_sphere(Shape_Emitter& e, float radius) {
    Ring rings[SPHERE_RINGS + 1];
    int n = 0;
    _append_sphere_rings(rings, &n, radius, 0.0f, std::numbers::pi, 0.0, SPHERE_RINGS, -radius, radius);
    _emit_rings(e, Axis::Y, rings, n);
}

// A cylinder of `height` between two hemispheres of `radius`.
void _emit_capsule(Shape_Emitter& e, Axis axis, float radius, float height) {
    constexpr int half = SPHERE_RINGS / 2;
    Ring rings[2 * (half + 1)];
    int n = 0;
    const float low = -height / 2 - radius, high = height / 2 + radius;
    _append_sphere_rings(rings, &n, radius, -height / 2, std::numbers::pi, std::numbers::pi / 2, half, low, high);
    int before = n;
    _append_sphere_rings(rings, &n, radius, height / 2, std::numbers::pi / 2, 0.0, half, low, high);
    if (!(height > 0.0f)) {
        // No cylinder between the ends: the two equators are one ring.
        for (int i = before; i + 1 < n; ++i) rings[i] = rings[i + 1];
        --n;
    }
    _emit_rings(e, axis, rings, n);
}

void _emit_cylinder(Shape_Emitter& e, Axis axis, std::string_view axis_text, float bottom, float top, float height) {
    _emit_disc(e, axis, bottom, -height / 2, false);
    _geom_emit_cylinder_or_cone(e.mesh, e.transform, e.normal_matrix, e.flip, axis_text, bottom, top, height);
    _emit_disc(e, axis, top, height / 2, true);
}

}  // namespace

void _geom_emit_quad(Usd_Extracted_Mesh* mesh, const Matrix4f* transform, const Matrix3f* normal_matrix, bool flip,
                     const std::array<float, 3> corners[4], const std::array<float, 3>& normal) {
    Shape_Emitter e{mesh, transform, normal_matrix, flip};
    const uint32_t base = uint32_t(mesh->positions.size());
    static constexpr float UV[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) e.vertex(corners[i], normal, UV[i][0], UV[i][1]);
    e.triangle(base, base + 1, base + 2);
    e.triangle(base, base + 2, base + 3);
}

void _geom_emit_cylinder_or_cone(Usd_Extracted_Mesh* mesh, const Matrix4f* transform, const Matrix3f* normal_matrix,
                                 bool flip, std::string_view axis, float bottom_radius, float top_radius,
                                 float height) {
    Shape_Emitter e{mesh, transform, normal_matrix, flip};
    const float slope = (bottom_radius - top_radius) / std::max(height, 1e-5f);
    Ring rings[2] = {{bottom_radius, -height / 2, 1.0f, slope, 0.0f, 0.0f}, {top_radius, height / 2, 1.0f, slope, 1.0f, 0.0f}};
    _emit_rings(e, _axis_from_text(axis), rings, 2);
}

bool _geom_append_procedural_gprim(Usd_Stage* stage, Path_Id prim, Usd_Extracted_Mesh* mesh,
                                   const Matrix4f* transform, std::string_view type_name, bool left_handed,
                                   Path_Id material, double time, common::Src_Loc loc, std::mutex*) {
    auto [axis_read, has_axis] = _geom_resolve_token_string(stage, prim, "axis", loc, time);
    const std::string_view axis_text = has_axis && !axis_read.empty() ? axis_read : std::string_view("Z");
    const Axis axis = _axis_from_text(axis_text);
    Matrix3f normal_matrix;
    const double det = _geom_normal_matrix(*transform, &normal_matrix);
    Shape_Emitter e{mesh, transform, &normal_matrix, left_handed != (det < 0)};
    const uint64_t index_start = mesh->indices.size();

    // An attribute's value when it reads and passes `usable`, else `fallback`.
    auto read = [&](std::string_view name, bool positive, float fallback) {
        auto [value, found] = _geom_resolve_f32(stage, prim, name, loc, time);
        if (!found) return fallback;
        return (positive ? value > 1e-6f : value >= 0.0f) ? value : fallback;
    };

    if (type_name == "Cube") {
        const float h = read("size", true, 2.0f) / 2;
        const std::array<float, 3> quads[6][4] = {
            {{-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}},     {{h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h}},
            {{h, -h, h}, {h, -h, -h}, {h, h, -h}, {h, h, h}},     {{-h, -h, -h}, {-h, -h, h}, {-h, h, h}, {-h, h, -h}},
            {{-h, h, h}, {h, h, h}, {h, h, -h}, {-h, h, -h}},     {{-h, -h, -h}, {h, -h, -h}, {h, -h, h}, {-h, -h, h}},
        };
        static constexpr std::array<float, 3> NORMALS[6] = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},
                                                            {-1, 0, 0}, {0, 1, 0},  {0, -1, 0}};
        for (int q = 0; q < 6; ++q) _geom_emit_quad(mesh, transform, &normal_matrix, e.flip, quads[q], NORMALS[q]);
    } else if (type_name == "Sphere") {
        _emit_sphere(e, read("radius", true, 1.0f));
    } else if (type_name == "Cylinder" || type_name == "Cylinder_1") {
        const float radius = read("radius", false, 1.0f);
        const float top = read("radiusTop", false, radius);
        const float bottom = read("radiusBottom", false, radius);
        _emit_cylinder(e, axis, axis_text, bottom, top, read("height", true, 2.0f));
    } else if (type_name == "Cone") {
        _emit_cylinder(e, axis, axis_text, read("radius", true, 1.0f), 0.0f, read("height", true, 2.0f));
    } else if (type_name == "Capsule" || type_name == "Capsule_1") {
        _emit_capsule(e, axis, read("radius", true, 0.5f), read("height", false, 1.0f));
    } else if (type_name == "Plane") {
        const float hw = read("width", true, 2.0f) / 2, hl = read("length", true, 2.0f) / 2;
        // Corners run counter-clockwise seen from the side the normal points to.
        std::array<float, 3> corners[4];
        std::array<float, 3> normal;
        switch (axis) {
            case Axis::X:
                corners[0] = {0, -hw, hl}, corners[1] = {0, -hw, -hl}, corners[2] = {0, hw, -hl}, corners[3] = {0, hw, hl};
                normal = {1, 0, 0};
                break;
            case Axis::Y:
                corners[0] = {-hw, 0, hl}, corners[1] = {hw, 0, hl}, corners[2] = {hw, 0, -hl}, corners[3] = {-hw, 0, -hl};
                normal = {0, 1, 0};
                break;
            case Axis::Z:
                corners[0] = {-hw, -hl, 0}, corners[1] = {hw, -hl, 0}, corners[2] = {hw, hl, 0}, corners[3] = {-hw, hl, 0};
                normal = {0, 0, 1};
                break;
        }
        _geom_emit_quad(mesh, transform, &normal_matrix, e.flip, corners, normal);
    }

    const uint64_t added = mesh->indices.size() - index_start;
    if (added == 0) return false;
    gpu_scene::SubMesh s;
    s.indices_start = uint32_t(index_start);
    s.indices_count = uint32_t(added);
    mesh->submeshes.push_back(s);
    mesh->submesh_materials.push_back(material);
    mesh->submesh_udim_tiles.push_back(-1);
    return true;
}

}  // namespace usd
