#include "ir_scene/gpu/fallback_lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.h"

namespace gpu_scene {

using maths::Vec3;

namespace {

constexpr float PI_F = 3.14159265f;

// The camera's frame as the renderer makes it: forward along its back axis
// reversed, right and up square to it; world axes for a camera without one.
struct Frame {
    Vec3 eye, forward, right, up, back;
};

Frame _frame(const Camera& camera) {
    const auto& m = camera.transform.m;
    Frame f;
    f.eye = {m[3][0], m[3][1], m[3][2]};
    f.forward = maths::normalize({m[2][0], m[2][1], m[2][2]}) * -1.0f;
    f.right = maths::normalize(maths::cross(f.forward, maths::normalize({m[1][0], m[1][1], m[1][2]})));
    f.up = maths::cross(f.right, f.forward);
    f.back = f.forward * -1.0f;
    if (!(maths::dot(f.right, f.right) > 0.5f) || !(maths::dot(f.up, f.up) > 0.5f)) {
        f.right = {1, 0, 0};
        f.up = {0, 1, 0};
        f.back = {0, 0, 1};
    }
    return f;
}

// The depths, along the camera's view, that boxes in front of it take.
struct Depths {
    float nearest = INFINITY, farthest = -INFINITY;        // of the boxes in view
    float all_nearest = INFINITY, all_farthest = -INFINITY;  // of every box in front
};

// Takes the box of eight world-space corners into `d`. `t` is the tangent of
// half the widest view the camera may have (0: every box in front counts as
// in view). A box counts as in view unless all its corners lie outside one
// side of the view's pyramid.
void _take_box(const Frame& f, float t, const Vec3 (&corners)[8], Depths* d) {
    float lo = INFINITY, hi = -INFINITY;
    bool outside[4] = {true, true, true, true};
    for (const Vec3& p : corners) {
        const Vec3 q = p - f.eye;
        const float z = maths::dot(q, f.forward), x = maths::dot(q, f.right), y = maths::dot(q, f.up);
        if (!std::isfinite(z)) return;
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        outside[0] = outside[0] && x > t * z;
        outside[1] = outside[1] && -x > t * z;
        outside[2] = outside[2] && y > t * z;
        outside[3] = outside[3] && -y > t * z;
    }
    if (!(hi > 0.0f)) return;
    d->all_nearest = std::min(d->all_nearest, lo);
    d->all_farthest = std::max(d->all_farthest, hi);
    if (t > 0.0f && (outside[0] || outside[1] || outside[2] || outside[3])) return;
    d->nearest = std::min(d->nearest, lo);
    d->farthest = std::max(d->farthest, hi);
}

void _corners(Vec3 lo, Vec3 hi, Vec3 (&out)[8]) {
    for (int c = 0; c < 8; ++c)
        out[c] = {(c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z};
}

Depths _depths(const Scene& scene, const Camera& camera, const Frame& f) {
    // Half the widest view a lens gives (the wider aperture over the focal
    // length), with room to spare for the image's own aspect.
    float t = 0.0f;
    if (camera.projection == 0 && camera.focal_length > 0.0f) {
        const float aperture = std::max({camera.horizontal_aperture, camera.vertical_aperture, 24.0f});
        t = 1.5f * aperture / (2.0f * camera.focal_length);
        if (!std::isfinite(t)) t = 0.0f;
    }
    Depths d;
    Vec3 corners[8];
    for (const Instance& inst : scene.instances) {
        if (inst.mesh_index >= scene.meshes.size()) continue;
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        if (!(mesh.bounds_min[0] <= mesh.bounds_max[0])) continue;
        _corners(maths::load3(mesh.bounds_min.data()), maths::load3(mesh.bounds_max.data()), corners);
        const auto& m = inst.transform.m;
        for (Vec3& p : corners)
            p = maths::load3(m[3]) + maths::load3(m[0]) * p.x + maths::load3(m[1]) * p.y + maths::load3(m[2]) * p.z;
        _take_box(f, t, corners, &d);
    }
    for (const Curves& c : scene.curves) {
        if (!(c.bounds_min[0] <= c.bounds_max[0])) continue;
        _corners(maths::load3(c.bounds_min.data()), maths::load3(c.bounds_max.data()), corners);
        _take_box(f, t, corners, &d);
    }
    return d;
}

// The aim distance: the focus distance where one is given and lies at the
// subject (no nearer than half its near side, no farther than twice its far
// side), else the middle of the subject's depths.
Fallback_Placement _aim(const Scene& scene, const Camera& camera, const Frame& f) {
    const float focus = camera.focus_distance;
    const bool given = camera.focus_given && focus > 0.0f && std::isfinite(focus);
    const Depths d = _depths(scene, camera, f);
    float nearest = d.nearest, farthest = d.farthest;
    if (!(farthest > 0.0f)) nearest = d.all_nearest, farthest = d.all_farthest;
    if (!(farthest > 0.0f)) return {given ? focus : 250.0f, Fallback_Aim::Nothing_In_View};
    nearest = std::max(nearest, 0.0f);
    const float middle = 0.5f * (nearest + farthest);
    if (!given) return {middle, Fallback_Aim::No_Focus};
    if (focus > 2.0f * farthest) return {middle, Fallback_Aim::Focus_Too_Far};
    if (focus < 0.5f * nearest) return {middle, Fallback_Aim::Focus_Too_Short};
    return {focus, Fallback_Aim::Focus};
}

}  // namespace

Fallback_Placement fallback_lights_append(const Scene& scene, const Camera& camera, std::pmr::vector<Light>* lights) {
    const Frame f = _frame(camera);
    const Fallback_Placement placement = _aim(scene, camera, f);
    const float d = placement.distance;
    const Vec3 c = f.eye + f.forward * d;
    struct Fallback {
        Vec3 offset;  // right, up and back in the camera's frame, over d
        Vec3 color;
        float intensity_scale;
        float size_scale;
    };
    const Fallback rig[2] = {
        {{-0.4f, scene.up_axis == Up_Axis::Z ? -0.5f : -0.3f, 0.85f}, {1.0f, 0.98f, 0.95f}, 150.79645f, 0.08f},
        {{0.6f, scene.up_axis == Up_Axis::Z ? 0.5f : 0.4f, 0.7f}, {0.92f, 0.95f, 1.0f}, 75.398224f, 0.12f},
    };
    for (const Fallback& k : rig) {
        const Vec3 offset = (f.right * k.offset.x + f.up * k.offset.y + f.back * k.offset.z) * d;
        const Vec3 p = c + offset;
        const float r = maths::length(offset);
        Light l{};
        l.type = LightType::Sphere_Point;
        const float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p.x, p.y, p.z, 1};
        std::memcpy((void*)&l.transform, transform, sizeof transform);
        const float color[3] = {k.color.x, k.color.y, k.color.z};
        std::memcpy((void*)&l.color, color, sizeof color);
        // Intensities grow with the square of the distance to the aim point,
        // so the aim point is lit alike at every scale.
        l.intensity = r * r * k.intensity_scale;
        l.exposure = 0.0f;
        l.size_a = k.size_scale * r;
        l.size_b = 0.0f;
        l.texture_index = -1;
        l.spread = PI_F;
        lights->push_back(l);
    }
    return placement;
}

Fallback_Placement fallback_lights_replace(Scene* scene, const Camera& camera) {
    std::pmr::vector<Light> lights(scene->lights.get_allocator());
    const Fallback_Placement placement = fallback_lights_append(*scene, camera, &lights);
    replace_scene_lights(scene, std::move(lights));
    return placement;
}

std::string fallback_lights_note(const Camera& camera, const Fallback_Placement& placement) {
    const char* why = "";
    switch (placement.aim) {
        case Fallback_Aim::Focus: why = "its focus distance"; break;
        case Fallback_Aim::No_Focus: why = "its focus distance is not given: at the middle of what it sees"; break;
        case Fallback_Aim::Focus_Too_Short:
            why = "its focus distance lies well short of what it sees: at the middle of that";
            break;
        case Fallback_Aim::Focus_Too_Far: why = "its focus distance lies far past what it sees: at the middle of that"; break;
        case Fallback_Aim::Nothing_In_View: why = "nothing lies in front of it"; break;
    }
    std::string focus;
    if (placement.aim == Fallback_Aim::Focus_Too_Short || placement.aim == Fallback_Aim::Focus_Too_Far)
        focus = common::format(", focus distance %g", double(camera.focus_distance));
    return common::format("The scene has no light: two fallback lights stand in, placed for camera '%s' and aimed "
                          "%.4g units ahead (%s%s)",
                          std::string_view(camera.name), double(placement.distance), why, focus);
}

bool fallback_lights_same_camera(const Camera& a, const Camera& b) {
    return std::memcmp(&a.transform, &b.transform, sizeof a.transform) == 0 && a.projection == b.projection &&
           a.focus_distance == b.focus_distance && a.focus_given == b.focus_given &&
           a.focal_length == b.focal_length && a.horizontal_aperture == b.horizontal_aperture &&
           a.vertical_aperture == b.vertical_aperture;
}

}  // namespace gpu_scene
