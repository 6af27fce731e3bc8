#pragma once
// The host's small vector and matrix vocabulary: 3-vectors (of float, and of
// double where a computation needs it) with their arithmetic, dot and cross products and one normalisation rule, and 4x4
// matrices stored column-major (m[column][row]), the layout the USD matrices
// and the shading prelude's float4x4 share, so that a Mat4 is copied into a
// float4x4 byte for byte.
//
// Every operation is written out component by component in a fixed order
// (x, then y, then z) so that results are the same bits wherever they are
// computed. Header-only but for the camera frame; no state, safe on any thread.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace maths {

// A 3-vector of T. Vec3 (float) is the host's vector; Vec3d (double) serves
// the few computations that are carried out in double precision.
template <class T>
struct Vector3 {
    T x = 0, y = 0, z = 0;
};
using Vec3 = Vector3<float>;
using Vec3d = Vector3<double>;

// Column-major 4x4 matrix: m[column][row].
struct Mat4 {
    float m[4][4] = {};
};

template <class T>
constexpr Vector3<T> operator+(Vector3<T> a, Vector3<T> b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class T>
constexpr Vector3<T> operator-(Vector3<T> a, Vector3<T> b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class T>
constexpr Vector3<T> operator-(Vector3<T> a) {
    return {-a.x, -a.y, -a.z};
}
template <class T>
constexpr Vector3<T> operator*(Vector3<T> a, std::type_identity_t<T> s) {
    return {a.x * s, a.y * s, a.z * s};
}
template <class T>
constexpr Vector3<T> operator/(Vector3<T> a, std::type_identity_t<T> s) {
    return {a.x / s, a.y / s, a.z / s};
}
template <class T>
constexpr T dot(Vector3<T> a, Vector3<T> b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <class T>
constexpr Vector3<T> cross(Vector3<T> a, Vector3<T> b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <class T>
T length(Vector3<T> a) {
    return std::sqrt(dot(a, a));
}
template <class T>
Vector3<T> abs(Vector3<T> a) {
    return {std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)};
}

// `a` scaled to unit length (multiplied by the reciprocal of its length). The
// one rule for what has no direction: a vector whose squared length is zero
// (the zero vector, or components so small their squares vanish), not a number
// (a NaN component) or infinite (an infinite component, or components so large
// their squares overflow) normalises to the zero vector.
template <class T>
Vector3<T> normalize(Vector3<T> a) {
    const T l2 = dot(a, a);
    if (!(l2 > T(0)) || !std::isfinite(l2)) return Vector3<T>{0, 0, 0};
    return a * (T(1) / std::sqrt(l2));
}

// The same rule, dividing each component by the length rather than
// multiplying by its reciprocal (the last bit can differ): the form the
// camera's frame and rays and the sky's frame have always been computed in,
// kept so that views, picks and skies do not move.
template <class T>
Vector3<T> normalize_by_division(Vector3<T> a) {
    const T l2 = dot(a, a);
    if (!(l2 > T(0)) || !std::isfinite(l2)) return Vector3<T>{0, 0, 0};
    return a / std::sqrt(l2);
}

// The float forms under their own names too, so that a braced list such as
// cross({1, 0, 0}, v) is taken as a Vec3.
constexpr float dot(Vec3 a, Vec3 b) { return dot<float>(a, b); }
constexpr Vec3 cross(Vec3 a, Vec3 b) { return cross<float>(a, b); }
inline float length(Vec3 a) { return length<float>(a); }
inline Vec3 abs(Vec3 a) { return abs<float>(a); }
inline Vec3 normalize(Vec3 a) { return normalize<float>(a); }
inline Vec3 normalize_by_division(Vec3 a) { return normalize_by_division<float>(a); }

// Three floats in memory (x, y, z) as a vector, and back.
inline Vec3 load3(const float p[3]) { return {p[0], p[1], p[2]}; }
inline void store3(float p[3], Vec3 v) {
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}
// The same for the triples the scene stores as std::array<float, 3>.
inline Vec3 vec3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }
inline std::array<float, 3> array3(Vec3 v) { return {v.x, v.y, v.z}; }

// Rounds `value` up to a multiple of `alignment`, which must be a power of two.
uintptr_t align_forward(uintptr_t value, uintptr_t alignment);

// Camera-to-world matrix from an eye point, a target point and an up vector.
// The camera looks down its local -Z axis with +Y up; column 3 is the eye.
Mat4 matrix4_camera_to_world(Vec3 eye, Vec3 target, Vec3 up);

}  // namespace maths
