#include "maths/maths.h"

#include <cmath>

#include "common/assert.h"

namespace maths {

uintptr_t align_forward(uintptr_t value, uintptr_t alignment) {
    LMK_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0, "Alignment must be a power of two");
    return (value + (alignment - 1)) & ~(alignment - 1);
}

static Vec3 _sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
static Vec3 _cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
static Vec3 _normalize(Vec3 v) {
    float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / len, v.y / len, v.z / len};
}

Mat4 matrix4_camera_to_world(Vec3 eye, Vec3 target, Vec3 up) {
    Vec3 forward = _normalize(_sub(target, eye));
    Vec3 right = _normalize(_cross(forward, up));
    Vec3 true_up = _cross(right, forward);
    Mat4 m;
    const float cols[4][4] = {
        {right.x, right.y, right.z, 0},
        {true_up.x, true_up.y, true_up.z, 0},
        {-forward.x, -forward.y, -forward.z, 0},
        {eye.x, eye.y, eye.z, 1},
    };
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m.m[c][r] = cols[c][r];
    return m;
}

}  // namespace maths
