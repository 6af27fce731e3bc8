// What a scene camera looks at, for the free camera taken from it: the free
// camera orbits that point, so a drag turns the subject in place rather than
// swinging it out of view.

#include <algorithm>
#include <cmath>

#include "main/app.h"
#include "maths/maths.h"
#include "renderer/scene.h"

namespace test {

namespace {

// The distances along the ray from `o` in the unit direction `d` where it
// enters and leaves the box; false when it misses it.
bool _through_box(maths::Vec3 o, maths::Vec3 d, maths::Vec3 lo, maths::Vec3 hi, float* enter, float* leave) {
    float a = -INFINITY, b = INFINITY;
    const float os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z};
    const float los[3] = {lo.x, lo.y, lo.z}, his[3] = {hi.x, hi.y, hi.z};
    for (int i = 0; i < 3; ++i) {
        if (ds[i] == 0.0f) {
            if (os[i] < los[i] || os[i] > his[i]) return false;
            continue;
        }
        float t0 = (los[i] - os[i]) / ds[i], t1 = (his[i] - os[i]) / ds[i];
        if (t0 > t1) std::swap(t0, t1);
        a = std::max(a, t0), b = std::min(b, t1);
    }
    if (!(a <= b)) return false;
    *enter = a, *leave = b;
    return true;
}

// The middle of the depths the box takes in front of the eye at `position`
// looking along the unit `forward`; 0 when it lies behind (or took no point).
float _box_middle_depth(const gpu_scene::Framing_Box& box, maths::Vec3 position, maths::Vec3 forward) {
    if (box.taken == 0) return 0.0f;
    float nearest = INFINITY, farthest = -INFINITY;
    for (int corner = 0; corner < 8; ++corner) {
        const maths::Vec3 p = {(corner & 1) ? box.hi.x : box.lo.x, (corner & 2) ? box.hi.y : box.lo.y,
                               (corner & 4) ? box.hi.z : box.lo.z};
        const float depth = maths::dot(p - position, forward);
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
    }
    if (!(farthest > 0.0f)) return 0.0f;
    return 0.5f * (std::max(nearest, 0.0f) + farthest);
}

// The tangent of half the camera's widest field of view (a usual 50 mm lens's
// without a focal length).
float _half_view(const gpu_scene::Camera& camera) {
    const float focal = camera.focal_length > 0.0f ? camera.focal_length : 50.0f;
    const float wide = std::max(camera.horizontal_aperture > 0.0f ? camera.horizontal_aperture : 36.0f,
                                camera.vertical_aperture > 0.0f ? camera.vertical_aperture : 24.0f);
    const float t = 0.5f * wide / focal;
    return std::isfinite(t) && t > 0.0f ? t : 0.36f;
}

// The world normal of the triangle the hit met, turned to face the ray.
maths::Vec3 _facing_normal(const gpu_scene::Scene& scene, const gpu_scene::Scene_Ray_Hit& hit, maths::Vec3 forward) {
    const gpu_scene::Instance& inst = scene.instances[hit.instance];
    const gpu_scene::Mesh& mesh = scene.meshes[hit.mesh];
    const auto& t = inst.transform.m;
    maths::Vec3 p[3];
    for (int k = 0; k < 3; ++k) {
        const auto& v = mesh.positions[mesh.indices[hit.first_index + uint32_t(k)]];
        p[k] = maths::load3(t[3]) + maths::load3(t[0]) * v[0] + maths::load3(t[1]) * v[1] + maths::load3(t[2]) * v[2];
    }
    maths::Vec3 n = maths::normalize_by_division(maths::cross(p[1] - p[0], p[2] - p[0]));
    if (maths::dot(n, forward) > 0.0f) n = n * -1.0f;
    return n;
}

}  // namespace

float view_aim_distance(const gpu_scene::Scene& scene, const gpu_scene::Framing_Box& box,
                        const gpu_scene::Camera& camera, const gpu_scene::Scene_Rays* rays, gpu_scene::Up_Axis up) {
    const auto& m = camera.transform.m;  // m[column][row]
    const maths::Vec3 position = maths::load3(m[3]);
    const maths::Vec3 back = maths::load3(m[2]);
    const float back_length = maths::length(back);
    if (!(back_length > 0.0f) || !std::isfinite(back_length)) return 0.0f;
    const maths::Vec3 forward = back * (-1.0f / back_length);
    // What the view axis meets (the ray through the image's middle).
    const float near = camera.near_clip > 0.0f && std::isfinite(camera.near_clip) ? camera.near_clip : 0.0f;
    const gpu_scene::Scene_Ray_Hit hit = gpu_scene::scene_rays_nearest(scene, rays, position, forward, near);
    if (!(hit.hit && hit.distance > 0.0f && std::isfinite(hit.distance))) return _box_middle_depth(box, position, forward);
    const float h = hit.distance;
    // A thing the view holds turns about its middle along the axis (the
    // middle of its box's stretch of the ray), so half a turn shows its
    // other side, centred. One much larger than the view there (a ground, a
    // backdrop, a room's wall) is not what the view is of: it turns about
    // the point met.
    const maths::Vec3 extent = hit.box_hi - hit.box_lo;
    const float thing = std::max({extent.x, extent.y, extent.z});
    const bool large = !(thing <= 4.0f * h * _half_view(camera));
    float p = h, enter = 0, leave = 0;
    if (!large && _through_box(position, forward, hit.box_lo, hit.box_hi, &enter, &leave))
        p = 0.5f * (std::max(enter, 0.0f) + std::max(leave, h));
    // Half a turn about the up axis carries the eye by twice the pivot's
    // distance along the view's level direction, at its own height.
    const maths::Vec3 up_axis = up == gpu_scene::Up_Axis::Y ? maths::Vec3{0, 1, 0} : maths::Vec3{0, 0, 1};
    const maths::Vec3 level = forward - up_axis * maths::dot(forward, up_axis);
    float limit = INFINITY;
    // It leaves the eye on this side of the large thing's surface met (by a
    // tenth of the eye's own distance from it): never behind a backdrop or a
    // wall.
    if (large) {
        const maths::Vec3 n = _facing_normal(scene, hit, forward);
        const float a = maths::dot(level, n), b = maths::dot(forward, n);
        if (a < 0.0f && b < 0.0f) limit = std::min(limit, 0.9f * h * b / (2.0f * a));
    }
    // And an eye inside the scene's box stays inside it (within a fiftieth of
    // its size of the sides): half a turn never ends outside the walls, the
    // backdrop or the room the scene is held in.
    const float size = gpu_scene::framing_box_size(box);
    const float ps[3] = {position.x, position.y, position.z}, ls[3] = {level.x, level.y, level.z};
    const float los[3] = {box.lo.x, box.lo.y, box.lo.z}, his[3] = {box.hi.x, box.hi.y, box.hi.z};
    bool inside = box.taken > 0;
    for (int k = 0; k < 3; ++k) inside = inside && ps[k] >= los[k] && ps[k] <= his[k];
    if (inside) {
        const float margin = 0.02f * size;
        for (int k = 0; k < 3; ++k) {
            const float lo = los[k] + margin, hi = his[k] - margin;
            if (!(ps[k] >= lo && ps[k] <= hi)) continue;
            if (ls[k] > 0.0f) limit = std::min(limit, (hi - ps[k]) / (2.0f * ls[k]));
            if (ls[k] < 0.0f) limit = std::min(limit, (lo - ps[k]) / (2.0f * ls[k]));
        }
    }
    // (Never at the eye itself: the orbit needs a distance.)
    return std::max(std::min(p, limit), 0.05f * h);
}

Viewport_Camera app_viewport_camera_from(App_State* app, const gpu_scene::Camera& camera) {
    // While the scene's query builds, the free camera turns about the middle
    // of the scene's depths before it, and is aimed again once the query is
    // there (a view at once rather than a walk over every triangle now).
    const gpu_scene::Scene_Rays* rays = gpu_scene::scene_rays_ready(&app->scene_rays);
    float aim = 0;
    if (!rays && gpu_scene::scene_rays_started(&app->scene_rays)) {
        app->viewport_aim_pending = true;
        const auto& m = camera.transform.m;
        const maths::Vec3 back = maths::load3(m[2]);
        const float length = maths::length(back);
        if (length > 0.0f && std::isfinite(length))
            aim = _box_middle_depth(app->scene_box, maths::load3(m[3]), back * (-1.0f / length));
    } else {
        app->viewport_aim_pending = false;
        aim = view_aim_distance(app->scene, app->scene_box, camera, rays, app->scene.up_axis);
    }
    return viewport_camera_init_from_camera(&camera, app->scene.up_axis, aim,
                                            gpu_scene::framing_box_size(app->scene_box));
}

void app_viewport_aim_when_ready(App_State* app, bool now) {
    if (!app->viewport_aim_pending) return;
    // (Asked now, before the query is built: the walk over every triangle
    // gives the same point, at once, rather than a wait for the build.)
    const gpu_scene::Scene_Rays* rays = gpu_scene::scene_rays_ready(&app->scene_rays);
    if (!rays && !now && gpu_scene::scene_rays_started(&app->scene_rays)) return;
    app->viewport_aim_pending = false;
    Viewport_Camera& vc = app->viewport_camera;
    // Only a free camera that has not moved since it was made (or that R
    // brought back there).
    const bool at_home = vc.mode == Viewport_Camera_Mode::Orbit && vc.orbit_distance == vc.home_distance &&
                         vc.orbit_yaw == vc.home_yaw && vc.orbit_pitch == vc.home_pitch &&
                         std::equal(vc.orbit_target, vc.orbit_target + 3, vc.home_target);
    if (!at_home) return;
    const float aim = view_aim_distance(app->scene, app->scene_box, vc.camera, rays, vc.up);
    Viewport_Camera again = viewport_camera_init_from_camera(&vc.camera, vc.up, aim, vc.scene_size);
    // The view stays exactly as it is: only the point it turns about moves.
    again.camera = vc.camera;
    vc = again;
}

}  // namespace test
