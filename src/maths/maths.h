#pragma once
// Small numeric helpers shared by the host code.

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

// Rounds `value` up to a multiple of `alignment`, which must be a power of two.
uintptr_t align_forward(uintptr_t value, uintptr_t alignment);

// Camera-to-world matrix from an eye point, a target point and an up vector.
// The camera looks down its local -Z axis with +Y up; column 3 is the eye.
Mat4 matrix4_camera_to_world(Vec3 eye, Vec3 target, Vec3 up);

}  // namespace maths
