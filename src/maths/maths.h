#pragma once
// The host's small vector and matrix vocabulary: 3-vectors of float with their
// arithmetic, dot and cross products and one normalisation rule, and 4x4
// matrices stored column-major (m[column][row]), the layout the USD matrices
// and the shading prelude's float4x4 share, so that a Mat4 is copied into a
// float4x4 byte for byte.
//
// Every operation is written out component by component in a fixed order
// (x, then y, then z) so that results are the same bits wherever they are
// computed. Header-only but for the camera frame; no state, safe on any thread.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace maths {

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

// Column-major 4x4 matrix: m[column][row].
struct Mat4 {
    float m[4][4] = {};
};

constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
constexpr Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
constexpr Vec3 operator/(Vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
constexpr float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 abs(Vec3 a) { return {std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)}; }

// `a` scaled to unit length (multiplied by the reciprocal of its length). The
// one rule for what has no direction: a vector whose squared length is zero
// (the zero vector, or components so small their squares vanish), not a number
// (a NaN component) or infinite (an infinite component, or components so large
// their squares overflow) normalises to the zero vector.
inline Vec3 normalize(Vec3 a) {
    const float l2 = dot(a, a);
    if (!(l2 > 0.0f) || !std::isfinite(l2)) return Vec3{0, 0, 0};
    return a * (1.0f / std::sqrt(l2));
}

// Three floats in memory (x, y, z) as a vector, and back.
inline Vec3 load3(const float p[3]) { return {p[0], p[1], p[2]}; }
inline void store3(float p[3], Vec3 v) {
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}

// Rounds `value` up to a multiple of `alignment`, which must be a power of two.
uintptr_t align_forward(uintptr_t value, uintptr_t alignment);

// Camera-to-world matrix from an eye point, a target point and an up vector.
// The camera looks down its local -Z axis with +Y up; column 3 is the eye.
Mat4 matrix4_camera_to_world(Vec3 eye, Vec3 target, Vec3 up);

}  // namespace maths
