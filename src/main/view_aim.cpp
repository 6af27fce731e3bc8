// What a scene camera looks at, for the free camera taken from it: the free
// camera orbits that point, so a drag turns the subject in place rather than
// swinging it out of view.

#include <algorithm>
#include <cmath>

#include "main/app.h"
#include "maths/maths.h"
#include "renderer/scene.h"

namespace test {

float view_aim_distance(const gpu_scene::Scene& scene, const gpu_scene::Framing_Box& box,
                        const gpu_scene::Camera& camera) {
    const auto& m = camera.transform.m;  // m[column][row]
    const maths::Vec3 position = maths::load3(m[3]);
    const maths::Vec3 back = maths::load3(m[2]);
    const float back_length = maths::length(back);
    if (!(back_length > 0.0f) || !std::isfinite(back_length)) return 0.0f;
    const maths::Vec3 forward = back * (-1.0f / back_length);
    // Where the view axis meets the scene: the ray through the image's middle.
    const renderer::Pick_Result hit = renderer::pick_scene_object(scene, &camera, 64, 64, 0.5f, 0.5f);
    if (hit.hit && hit.distance > 0.0f && std::isfinite(hit.distance)) return hit.distance;
    // Else the middle of the depths the scene's box takes in front of it.
    if (box.taken == 0) return 0.0f;
    float nearest = INFINITY, farthest = -INFINITY;
    for (int corner = 0; corner < 8; ++corner) {
        const maths::Vec3 p = {(corner & 1) ? box.hi.x : box.lo.x, (corner & 2) ? box.hi.y : box.lo.y,
                               (corner & 4) ? box.hi.z : box.lo.z};
        const float depth = maths::dot(p - position, forward);
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
    }
    if (!(farthest > 0.0f)) return 0.0f;  // the scene lies behind it
    return 0.5f * (std::max(nearest, 0.0f) + farthest);
}

Viewport_Camera app_viewport_camera_from(const App_State* app, const gpu_scene::Camera& camera) {
    return viewport_camera_init_from_camera(&camera, app->scene.up_axis,
                                            view_aim_distance(app->scene, app->scene_box, camera),
                                            gpu_scene::framing_box_size(app->scene_box));
}

}  // namespace test
