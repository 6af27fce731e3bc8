// The interactive viewport camera. Orbit mode turns around a target at a
// distance; FPS mode flies. Both descriptions are kept in step so that
// switching modes keeps the view, and the embedded GPU camera record is what
// the renderer reads. Yaw and pitch are angles in the camera's own Z-up frame;
// positions are in the world. A Y-up scene's world is that frame turned by a
// quarter turn about X, so that its up, +Y, is the frame's +Z.

#include <algorithm>
#include <cmath>

#include "main/app.h"
#include "maths/maths.h"

namespace test {

namespace {

using V3 = maths::Vec3;
using maths::cross;
using maths::dot;
using maths::length;
using maths::load3;
using maths::normalize;
using maths::store3;

using gpu_scene::Up_Axis;

// The world from the camera's Z-up frame, and back. A Z-up world is the frame.
V3 to_world(Up_Axis up, V3 l) { return up == Up_Axis::Y ? V3{l.x, l.z, -l.y} : l; }
V3 to_local(Up_Axis up, V3 w) { return up == Up_Axis::Y ? V3{w.x, -w.z, w.y} : w; }

// Unit vector of yaw y and pitch p in the Z-up frame.
V3 local_direction(float yaw, float pitch) {
    return {std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
}
V3 direction(const Viewport_Camera* c, float yaw, float pitch) {
    return to_world(c->up, local_direction(yaw, pitch));
}
float asin_clamped(float v) { return std::asin(std::clamp(v, -0.999f, 0.999f)); }
// Level with the ground, to the right of the world direction f.
V3 right_of(Up_Axis up, V3 f) {
    const V3 l = to_local(up, f);
    V3 r = {l.y, -l.x, 0};
    return to_world(up, length(r) < 0.001f ? V3{1, 0, 0} : normalize(r));
}
// Where the eye looks when nothing says: level, along the frame's +Y.
V3 level_forward(Up_Axis up) { return to_world(up, {0, 1, 0}); }

// Where Reset View returns: the pose as it stands.
void set_home(Viewport_Camera* c) {
    std::copy_n(c->orbit_target, 3, c->home_target);
    c->home_distance = c->orbit_distance;
    c->home_yaw = c->orbit_yaw;
    c->home_pitch = c->orbit_pitch;
    std::copy_n(c->fps_position, 3, c->home_fps_position);
    c->home_fps_yaw = c->fps_yaw;
    c->home_fps_pitch = c->fps_pitch;
}

// The range the wheel keeps the fly speed and the orbit distance in: from a
// thousandth of the scene's size to ten (speed) or a hundred (distance) times
// it; fixed bounds for a scene without size.
struct Range {
    float lo, hi;
};
Range speed_range(const Viewport_Camera* c) {
    return c->scene_size > 0 ? Range{1e-3f * c->scene_size, 10.0f * c->scene_size} : Range{0.2f, 50000.0f};
}
Range distance_range(const Viewport_Camera* c) {
    return c->scene_size > 0 ? Range{1e-3f * c->scene_size, 100.0f * c->scene_size} : Range{0.05f, 50000.0f};
}

}  // namespace

float viewport_camera_fly_speed(float distance, float scene_size) {
    if (!(scene_size > 0.0f)) return 0.5f * distance;
    return 0.5f * std::clamp(distance, 0.1f * scene_size, scene_size);
}

maths::Vec3 viewport_camera_direction(const Viewport_Camera* cam, float yaw, float pitch) {
    return direction(cam, yaw, pitch);
}

Viewport_Camera viewport_camera_builtin_pose(Up_Axis up) {
    Viewport_Camera c;
    c.up = up;
    c.mode = Viewport_Camera_Mode::Orbit;
    store3(c.orbit_target, to_world(up, {200, 600, 220}));
    c.orbit_distance = 3130.5f;
    c.orbit_yaw = -2.03444f;
    c.orbit_pitch = 0;
    store3(c.fps_position, to_world(up, {-1200, -2200, 220}));
    c.fps_yaw = 1.10715f;
    c.fps_pitch = 0;
    c.fps_speed = 800;
    set_home(&c);
    viewport_camera_update_gpu_transform(&c);
    return c;
}

Viewport_Camera viewport_camera_ground_pose(Up_Axis up) {
    // The grid's 1-unit lines fade with distance and at grazing angles: 16
    // units away, 26 degrees above the ground, the 10-unit lines and both
    // axes show across the view. Seen from the same side as the built-in pose.
    Viewport_Camera c;
    c.up = up;
    c.mode = Viewport_Camera_Mode::Orbit;
    store3(c.orbit_target, {0, 0, 0});
    c.orbit_distance = 16;
    c.orbit_yaw = -2.03444f;
    c.orbit_pitch = 0.45f;
    const V3 towards = local_direction(c.orbit_yaw, c.orbit_pitch) * -1.0f;
    store3(c.fps_position, to_world(up, towards * -c.orbit_distance));
    c.fps_yaw = std::atan2(towards.y, towards.x);
    c.fps_pitch = -c.orbit_pitch;
    c.fps_speed = 0.5f * c.orbit_distance;
    set_home(&c);
    viewport_camera_update_gpu_transform(&c);
    return c;
}

Viewport_Camera viewport_camera_init_from_camera(const gpu_scene::Camera* camera, Up_Axis up, float aim_distance,
                                                 float scene_size) {
    if (!camera) return viewport_camera_builtin_pose(up);
    Viewport_Camera c;
    c.up = up;
    c.scene_size = scene_size > 0.0f && std::isfinite(scene_size) ? scene_size : 0.0f;
    const auto& m = camera->transform.m;  // m[column][row]
    V3 p = {m[3][0], m[3][1], m[3][2]};
    V3 z = {m[2][0], m[2][1], m[2][2]};
    float zl = length(z);
    // A zero (or non-finite) third column has no direction; it would turn
    // every derived value into NaN. Look level, the orbit fallback.
    V3 d = (zl > 1e-8f && std::isfinite(zl)) ? z * (-1.0f / zl) : level_forward(up);
    float h;
    float l = dot(p, d);
    if (aim_distance > 0.0f && std::isfinite(aim_distance)) h = aim_distance;
    else if (camera->focus_distance > 0.1f) h = camera->focus_distance;
    else if (l < -0.1f) h = -l;
    else if (length(p) > 0.1f) h = length(p);
    else h = 10.0f;
    V3 target = p + d * h;
    const V3 v = to_local(up, p - target);
    float r = length(v);
    if (r < 0.001f) r = 1.0f;
    store3(c.orbit_target, target);
    c.orbit_distance = r;
    c.orbit_pitch = asin_clamped(v.z / r);
    c.orbit_yaw = std::atan2(v.y, v.x);
    store3(c.fps_position, p);
    const V3 dl = to_local(up, d);
    c.fps_pitch = asin_clamped(dl.z);
    c.fps_yaw = std::atan2(dl.y, dl.x);
    c.fps_speed = viewport_camera_fly_speed(r, c.scene_size);
    c.camera = *camera;
    c.mode = Viewport_Camera_Mode::Orbit;
    viewport_camera_update_gpu_transform(&c);
    set_home(&c);
    return c;
}

void viewport_camera_update_gpu_transform(Viewport_Camera* cam) {
    V3 e, f;
    float focus = 0;
    if (cam->mode == Viewport_Camera_Mode::FPS) {
        e = load3(cam->fps_position);
        f = normalize(direction(cam, cam->fps_yaw, cam->fps_pitch));
        store3(cam->orbit_target, e + f * cam->orbit_distance);
        focus = cam->orbit_distance;
    } else if (cam->mode == Viewport_Camera_Mode::Orbit) {
        e = load3(cam->orbit_target) + direction(cam, cam->orbit_yaw, cam->orbit_pitch) * cam->orbit_distance;
        store3(cam->fps_position, e);
        V3 w = load3(cam->orbit_target) - e;
        float b = length(w);
        f = b > 0.001f ? w * (1.0f / b) : level_forward(cam->up);
        focus = b;
    }
    V3 r = right_of(cam->up, f);
    V3 u = cross(r, f);
    auto& m = cam->camera.transform.m;
    const V3 cols[4] = {r, u, f * -1.0f, e};
    for (int c = 0; c < 4; ++c) {
        m[c][0] = cols[c].x;
        m[c][1] = cols[c].y;
        m[c][2] = cols[c].z;
        m[c][3] = c == 3 ? 1.0f : 0.0f;
    }
    gpu_scene::Camera& g = cam->camera;
    g.focus_distance = focus;
    if (!(g.focal_length > 0.1f)) g.focal_length = 35.0f;
    if (!(g.horizontal_aperture > 0.1f)) g.horizontal_aperture = 36.0f;
    if (!(g.vertical_aperture > 0.1f)) g.vertical_aperture = 24.0f;
    if (!(g.near_clip > 0.0f)) g.near_clip = 0.01f;
    if (!(g.far_clip > g.near_clip)) g.far_clip = 100000.0f;
}

void viewport_camera_set_mode(Viewport_Camera* cam, Viewport_Camera_Mode mode) {
    if (cam->mode == mode) return;
    if (mode != Viewport_Camera_Mode::Orbit) {
        const V3 c = to_local(cam->up, load3(cam->orbit_target) - load3(cam->fps_position));
        float e = length(c);
        if (e > 0.001f) {
            cam->fps_pitch = asin_clamped(c.z / e);
            cam->fps_yaw = std::atan2(c.y / e, c.x / e);
        } else {
            cam->fps_pitch = 0;
            cam->fps_yaw = 0;
        }
        cam->mode = Viewport_Camera_Mode::FPS;
    } else {
        // The point ahead that the fly mode kept; a pose without one orbits
        // a point the scene's size ahead.
        const Range range = distance_range(cam);
        if (!(cam->orbit_distance > 0.0f) || !std::isfinite(cam->orbit_distance))
            cam->orbit_distance = cam->scene_size > 0 ? cam->scene_size : 10.0f;
        cam->orbit_distance = std::clamp(cam->orbit_distance, range.lo, range.hi);
        V3 f = normalize(direction(cam, cam->fps_yaw, cam->fps_pitch));
        V3 p = load3(cam->fps_position);
        V3 target = p + f * cam->orbit_distance;
        const V3 v = to_local(cam->up, p - target);
        store3(cam->orbit_target, target);
        cam->orbit_pitch = asin_clamped(v.z / cam->orbit_distance);
        cam->orbit_yaw = std::atan2(v.y, v.x);
        cam->mode = Viewport_Camera_Mode::Orbit;
    }
    viewport_camera_update_gpu_transform(cam);
}

void viewport_camera_reset(Viewport_Camera* cam) {
    std::copy_n(cam->home_target, 3, cam->orbit_target);
    cam->orbit_distance = cam->home_distance;
    cam->orbit_yaw = cam->home_yaw;
    cam->orbit_pitch = cam->home_pitch;
    std::copy_n(cam->home_fps_position, 3, cam->fps_position);
    cam->fps_yaw = cam->home_fps_yaw;
    cam->fps_pitch = cam->home_fps_pitch;
    viewport_camera_update_gpu_transform(cam);
}

static void _orbit_pan(Viewport_Camera* cam, float dx, float dy) {
    V3 target = load3(cam->orbit_target);
    V3 e = target + direction(cam, cam->orbit_yaw, cam->orbit_pitch) * cam->orbit_distance;
    V3 w = target - e;
    V3 f = length(w) > 0.001f ? normalize(w) : level_forward(cam->up);
    const V3 fl = to_local(cam->up, f);
    V3 r = to_world(cam->up, normalize({fl.y, -fl.x, 0}));
    V3 u = cross(r, f);
    float k = 0.001f * cam->orbit_distance;
    store3(cam->orbit_target, target - r * (dx * k) + u * (dy * k));
}

bool viewport_camera_apply_input(Viewport_Camera* cam, const Camera_Input& in) {
    bool changed = false;
    const bool left = in.buttons & 1, right = in.buttons & 2, middle = in.buttons & 4;
    const bool moved = in.dx != 0.0f || in.dy != 0.0f;
    const bool pad_scroll = in.trackpad && (std::fabs(in.scroll_x) > 1e-4f || std::fabs(in.scroll_y) > 1e-4f);
    if (cam->mode == Viewport_Camera_Mode::FPS) {
        if ((right || (left && in.click_dragged)) && moved) {
            cam->fps_yaw -= 0.003f * in.dx;
            cam->fps_pitch = std::clamp(cam->fps_pitch - 0.003f * in.dy, -1.55f, 1.55f);
            changed = true;
        }
        if (pad_scroll) {
            cam->fps_yaw -= 0.003f * in.scroll_x;
            cam->fps_pitch = std::clamp(cam->fps_pitch + 0.003f * in.scroll_y, -1.55f, 1.55f);
            changed = true;
        }
        const Range speeds = speed_range(cam);
        if (std::fabs(in.pinch) > 1e-5f)
            cam->fps_speed = std::clamp(cam->fps_speed * std::exp(1.5f * in.pinch), speeds.lo, speeds.hi);
        if (!in.trackpad && std::fabs(in.scroll_y) > 1e-5f)
            cam->fps_speed = std::clamp((1.0f + 0.1f * in.scroll_y) * cam->fps_speed, speeds.lo, speeds.hi);
        V3 f = normalize(direction(cam, cam->fps_yaw, cam->fps_pitch));
        const V3 fl = to_local(cam->up, f);
        V3 r = to_world(cam->up, normalize({fl.y, -fl.x, 0}));
        V3 move;
        if (in.forward) move = move + f;
        if (in.back) move = move - f;
        if (in.right) move = move + r;
        if (in.left) move = move - r;
        // Up and down go along the scene's up axis.
        const V3 up = to_world(cam->up, {0, 0, 1});
        if (in.up) move = move + up;
        if (in.down) move = move - up;
        if (length(move) > 0.001f) {
            V3 step = normalize(move) * (in.dt * cam->fps_speed * (in.shift ? 3.0f : 1.0f));
            store3(cam->fps_position, load3(cam->fps_position) + step);
            changed = true;
        }
    } else {
        if (left && in.click_dragged && moved) {
            cam->orbit_yaw -= 0.005f * in.dx;
            cam->orbit_pitch = std::clamp(cam->orbit_pitch + 0.005f * in.dy, -1.5f, 1.5f);
            changed = true;
        }
        if (pad_scroll) {
            if (in.shift) {
                _orbit_pan(cam, in.scroll_x, in.scroll_y);
            } else {
                cam->orbit_yaw -= 0.005f * in.scroll_x;
                cam->orbit_pitch = std::clamp(cam->orbit_pitch + 0.005f * in.scroll_y, -1.5f, 1.5f);
            }
            changed = true;
        }
        if ((right || middle) && moved) {
            _orbit_pan(cam, in.dx, in.dy);
            changed = true;
        }
        const Range distances = distance_range(cam);
        if (std::fabs(in.pinch) > 1e-5f) {
            cam->orbit_distance = std::clamp(cam->orbit_distance * std::exp(-1.5f * std::clamp(in.pinch, -0.8f, 0.8f)),
                                             distances.lo, distances.hi);
            changed = true;
        }
        if (!in.trackpad && std::fabs(in.scroll_y) > 1e-5f) {
            cam->orbit_distance =
                std::clamp((1.0f - 0.06f * in.scroll_y) * cam->orbit_distance, distances.lo, distances.hi);
            changed = true;
        }
    }
    if (changed) viewport_camera_update_gpu_transform(cam);
    return changed;
}

}  // namespace test
