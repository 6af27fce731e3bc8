#include "ir_scene/gpu/framing.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/format.h"

namespace gpu_scene {

using maths::Vec3;

static bool _within(float v) { return std::fabs(v) <= FRAMING_LIMIT; }  // false for NaN

void framing_box_add(Framing_Box* box, Vec3 p) {
    if (!_within(p.x) || !_within(p.y) || !_within(p.z)) {
        box->left_out++;
        for (float v : {p.x, p.y, p.z})
            if (!_within(v)) box->farthest = std::isnan(v) ? INFINITY : std::max(box->farthest, std::fabs(v));
        return;
    }
    box->lo = {std::min(box->lo.x, p.x), std::min(box->lo.y, p.y), std::min(box->lo.z, p.z)};
    box->hi = {std::max(box->hi.x, p.x), std::max(box->hi.y, p.y), std::max(box->hi.z, p.z)};
    box->taken++;
}

std::string framing_box_problem(const Framing_Box& box) {
    if (box.left_out == 0) return {};
    const std::string farthest =
        std::isinf(box.farthest) ? std::string("one not finite") : common::format("the farthest at %.3g", double(box.farthest));
    return common::format("%d of %d points of the scene's bounds lie beyond %.0g or are not finite (%s) and are left "
                          "out of the framing%s",
                          box.left_out, box.left_out + box.taken, double(FRAMING_LIMIT), farthest,
                          box.taken == 0 ? ": nothing is left to frame, the default view is used" : "");
}

Camera framing_camera(const Framing_Box& box, Vec3 from, Vec3 up, std::string_view name,
                      std::pmr::memory_resource* allocator) {
    Vec3 centre = {0, 0, 0};
    float extent = 10.0f;
    if (box.taken > 0) {
        centre = (box.lo + box.hi) * 0.5f;
        const Vec3 size = box.hi - box.lo;
        extent = std::max({size.x, size.y, size.z});
    }
    if (!(extent >= 1e-4f)) extent = 10.0f;
    const float distance = 1.6f * extent;
    const Vec3 position = centre + from * distance;
    const Vec3 forward = maths::normalize(centre - position);
    const Vec3 right = maths::normalize(maths::cross(forward, up));
    const Vec3 true_up = maths::cross(right, forward);
    Camera c;
    c.name = std::pmr::string(name, allocator);
    const Vec3 columns[4] = {right, true_up, -forward, position};
    for (int k = 0; k < 4; ++k) {
        c.transform.m[k][0] = columns[k].x;
        c.transform.m[k][1] = columns[k].y;
        c.transform.m[k][2] = columns[k].z;
        c.transform.m[k][3] = k == 3 ? 1.0f : 0.0f;
    }
    c.focus_distance = distance;
    c.near_clip = 0.01f * extent;
    c.far_clip = 100.0f * extent;
    c.focal_length = 50.0f;
    c.horizontal_aperture = 36.0f;
    c.vertical_aperture = 24.0f;
    return c;
}

std::string camera_make_sane(Camera* camera, bool* usable) {
    *usable = true;
    const auto& m = camera->transform.m;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) *usable = false;
    if (*usable && !(_within(m[3][0]) && _within(m[3][1]) && _within(m[3][2]))) *usable = false;
    if (!*usable) return common::format("its transform is not finite or places it beyond %.0g", double(FRAMING_LIMIT));

    std::string changed;
    for (auto [value, what] : {std::pair{&camera->focal_length, "focal length"},
                               {&camera->horizontal_aperture, "horizontal aperture"},
                               {&camera->vertical_aperture, "vertical aperture"},
                               {&camera->focus_distance, "focus distance"},
                               {&camera->f_stop, "f-stop"},
                               {&camera->exposure, "exposure"},
                               {&camera->near_clip, "near clip"},
                               {&camera->far_clip, "far clip"}}) {
        if (std::isfinite(*value)) continue;
        changed += common::format("%s%s %g cleared", changed.empty() ? "" : ", ", what, double(*value));
        *value = 0.0f;
    }
    if (camera->far_clip > FAR_CLIP_LIMIT) {
        changed += common::format("%sfar clip %g brought to %g", changed.empty() ? "" : ", ",
                                  double(camera->far_clip), double(FAR_CLIP_LIMIT));
        camera->far_clip = FAR_CLIP_LIMIT;
    }
    return changed;
}

}  // namespace gpu_scene
