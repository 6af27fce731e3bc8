#include "maths/maths.h"

#include <cmath>

#include "common/assert.h"
#include "common/bytes.h"

namespace maths {

uintptr_t align_forward(uintptr_t value, uintptr_t alignment) {
    LMK_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0, "Alignment must be a power of two");
    return common::align_up(value, alignment);
}

Mat4 matrix4_camera_to_world(Vec3 eye, Vec3 target, Vec3 up) {
    // Divided by the length (not normalize's reciprocal product): the frame of
    // every camera placed this way has always been computed so.
    Vec3 to_target = target - eye;
    Vec3 forward = to_target / length(to_target);
    Vec3 side = cross(forward, up);
    Vec3 right = side / length(side);
    Vec3 true_up = cross(right, forward);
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
