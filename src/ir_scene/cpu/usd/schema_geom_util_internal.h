#pragma once
// Small helpers shared by mesh extraction and the procedural shapes.

#include <array>
#include <cmath>

#include "ir_scene/cpu/usd/schema_geom.h"
#include "maths/maths.h"

namespace usd {

inline constexpr Matrix3f MATRIX3F_IDENTITY = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// p' = M p + t for a column-major transform (m[column][row]).
inline std::array<float, 3> _geom_transform_point(const Matrix4f& m, float x, float y, float z) {
    return {m.m[0][0] * x + m.m[1][0] * y + m.m[2][0] * z + m.m[3][0],
            m.m[0][1] * x + m.m[1][1] * y + m.m[2][1] * z + m.m[3][1],
            m.m[0][2] * x + m.m[1][2] * y + m.m[2][2] * z + m.m[3][2]};
}

inline std::array<float, 3> _geom_apply_normal_matrix(const Matrix3f& n, float x, float y, float z) {
    return {n.m[0][0] * x + n.m[1][0] * y + n.m[2][0] * z, n.m[0][1] * x + n.m[1][1] * y + n.m[2][1] * z,
            n.m[0][2] * x + n.m[1][2] * y + n.m[2][2] * z};
}

// Unit length, or (0, 1, 0) for a vector too short (or not finite) to have a direction.
inline std::array<float, 3> _geom_normalize_or_up(std::array<float, 3> v) {
    const maths::Vec3 a = maths::vec3(v);
    const float len2 = maths::dot(a, a);
    if (std::fabs(len2 - 1.0f) <= 1e-7f) return v;  // already unit, as file normals mostly are
    if (!(len2 > 1e-14f) || !std::isfinite(len2)) return {0.0f, 1.0f, 0.0f};
    // The tests above already refuse what normalize would; the product is
    // written out so that this per-vertex path does not test twice.
    return maths::array3(a * (1.0f / std::sqrt(len2)));
}

// Determinant of the upper 3x3 of `m`, and the transpose of its inverse in
// `out` (the identity when |det| <= 1e-12).
double _geom_normal_matrix(const Matrix4f& m, Matrix3f* out);

// After a gprim appended the vertices from `first_vertex` on: keeps the
// "displayColor" attribute (when there is or must now be one) one colour per
// vertex. `varying` holds one colour per new vertex, or is null when the gprim's
// colour is uniform (`has_color` with `color`, or white without).
void _geom_finish_gprim_colors(Usd_Extracted_Mesh* mesh, uint64_t first_vertex, const std::array<float, 4>* varying,
                               bool has_color, const std::array<float, 3>& color, std::pmr::memory_resource* allocator);

}  // namespace usd
