#include "ir_scene/gpu/fallback_lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "ir_scene/gpu/framing.h"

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

}  // namespace

struct Fallback_Probe::Data {
    // What it was made for: a scene whose lists moved or changed length is
    // another scene.
    const void* instances = nullptr;
    const void* meshes = nullptr;
    size_t instance_count = 0, mesh_count = 0;
    Framing_Box all;  // the box of every mesh the scene shows
    Scene_Rays_Worker* worker = nullptr;  // the probe's, when it has one
    Scene_Rays rays;  // taken from the worker, or built, at the first ray
    bool asked = false;
};

Fallback_Probe::Fallback_Probe() = default;
Fallback_Probe::~Fallback_Probe() = default;
Fallback_Probe::Fallback_Probe(Fallback_Probe&&) noexcept = default;
Fallback_Probe& Fallback_Probe::operator=(Fallback_Probe&&) noexcept = default;

void fallback_probe_reset(Fallback_Probe* probe) { probe->data.reset(); }

namespace {

// The box of every instance that shows a mesh; the query waits for the
// first ray. Curves are left out: a cable, a fence or hair is no wall.
Fallback_Probe::Data& _probe_data(const Scene& scene, Fallback_Probe* probe) {
    auto& d = probe->data;
    if (d && d->instances == scene.instances.data() && d->instance_count == scene.instances.size() &&
        d->meshes == scene.meshes.data() && d->mesh_count == scene.meshes.size())
        return *d;
    d = std::make_unique<Fallback_Probe::Data>();
    d->instances = scene.instances.data(), d->instance_count = scene.instances.size();
    d->meshes = scene.meshes.data(), d->mesh_count = scene.meshes.size();
    d->worker = probe->worker;
    for (const Instance& inst : scene.instances) {
        if (inst.mask == 0 || inst.mesh_index >= scene.meshes.size()) continue;
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        if (mesh.indices.size() < 3) continue;
        framing_box_add_box(&d->all, mesh.bounds_min, mesh.bounds_max, &inst.transform);
    }
    return *d;
}

// The one ray query the fallback lights make of the scene: the distance
// along the unit direction `dir` from `from` to the nearest mesh surface
// (either side) below `t_max`; infinity when it meets none. Curves are never
// met.
float _nearest_hit(const Scene& scene, Fallback_Probe::Data& d, Vec3 from, Vec3 dir, float t_max) {
    if (!d.asked) {
        // Most placements cast no ray (the camera stands outside every
        // mesh's box), so the query is asked for only here: the one the
        // window builds beside its frames when it fits this scene (waiting
        // for the rest of that build costs less than a build of its own),
        // else one built now.
        d.asked = true;
        const Scene_Rays* kept = nullptr;
        if (d.worker && scene_rays_started(d.worker)) kept = scene_rays_wait(d.worker);
        d.rays = kept && scene_rays_fit(*kept, scene) ? *kept : scene_rays_build(scene);
    }
    return scene_rays_distance(scene, &d.rays, from, dir, t_max);
}

// ---------------------------------------------------------------------------
// Where the camera stands.

// The directions about the camera that tell whether it stands inside an
// enclosure: its own six axes and the eight diagonals between them. Each
// one's opposite is among them, and from a point outside a convex shape at
// most one of two opposite rays meets it: outside the box of every mesh, at
// most half of them meet anything.
constexpr int AROUND = 14;
constexpr int INSIDE_HITS = 10;  // of the directions that meet a surface

struct Surroundings {
    bool inside = false;
    float nearest = INFINITY;  // the nearest surface met
    float typical = INFINITY;  // the middle of the distances met
};

Surroundings _surroundings(const Scene& scene, Fallback_Probe::Data& d, const Frame& f) {
    Surroundings s;
    const Framing_Box& all = d.all;
    if (all.taken == 0 || f.eye.x < all.lo.x || f.eye.y < all.lo.y || f.eye.z < all.lo.z || f.eye.x > all.hi.x ||
        f.eye.y > all.hi.y || f.eye.z > all.hi.z || !std::isfinite(f.eye.x + f.eye.y + f.eye.z))
        return s;
    float met[AROUND];
    int n = 0, missed = 0;
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z) {
                const int axes = (x != 0) + (y != 0) + (z != 0);
                if (axes != 1 && axes != 3) continue;
                const Vec3 dir = maths::normalize(f.right * float(x) + f.up * float(y) + f.back * float(z));
                const float t = _nearest_hit(scene, d, f.eye, dir, INFINITY);
                if (t < INFINITY) met[n++] = t;
                else if (++missed > AROUND - INSIDE_HITS) return s;  // open to the outside
            }
    std::sort(met, met + n);
    s.inside = true;
    s.nearest = met[0];
    s.typical = met[n / 2];
    return s;
}

// What lies ahead of a camera inside: rays through the view of a usual 35 mm
// lens (the lens the image is seen through plays no part), where the lights
// must not clip a near wall.
constexpr int AHEAD_X = 5, AHEAD_Y = 3;
constexpr float AHEAD_TAN_X = 0.51f, AHEAD_TAN_Y = 0.34f;

int _ahead(const Scene& scene, Fallback_Probe::Data& d, const Frame& f, float reach, Vec3 (&points)[AHEAD_X * AHEAD_Y]) {
    int n = 0;
    for (int j = 0; j < AHEAD_Y; ++j)
        for (int i = 0; i < AHEAD_X; ++i) {
            const float u = (2.0f * float(i) / float(AHEAD_X - 1) - 1.0f) * AHEAD_TAN_X;
            const float v = (2.0f * float(j) / float(AHEAD_Y - 1) - 1.0f) * AHEAD_TAN_Y;
            const Vec3 dir = maths::normalize(f.forward + f.right * u + f.up * v);
            const float t = _nearest_hit(scene, d, f.eye, dir, reach);
            if (t < INFINITY) points[n++] = f.eye + dir * t;
        }
    return n;
}

// ---------------------------------------------------------------------------
// The lights.

struct Rig_Light {
    Vec3 towards;       // right, up and back in the camera's frame
    Vec3 color;
    float irradiance;   // on a surface that faces it
    float disk;         // the angle its disk spans at infinity, radians
    float size_scale;   // beside the camera: its radius over the distance it is reckoned at
};
// The key above the view axis and to its left, the fill to its right, both
// on the camera's side.
constexpr Rig_Light RIG[2] = {
    {{-0.5f, 0.5f, 0.7f}, {1.0f, 0.98f, 0.95f}, 2.3f, 0.35f, 0.08f},
    {{0.7f, 0.1f, 0.7f}, {0.92f, 0.95f, 1.0f}, 0.8f, 0.7f, 0.12f},
};
// The surround's radiance: a white dome of intensity 1 sends 1.
constexpr float SURROUND = 0.15f;
// Inside, the level at the typical distance of what surrounds the camera,
// as a share of the open view's key and fill.
constexpr float INSIDE_LEVEL = 1.2f;

// Lights at infinity that the camera does not see: they light surfaces and
// show in what mirrors them.
Infinite_Light _at_infinity(InfiniteLightType type, Vec3 towards, Vec3 color, float intensity, float disk, const Frame& f) {
    Infinite_Light l{};
    l.type = type;
    l.texture_index = -1;
    // Its own Z towards it, X and Y square to it.
    Vec3 x = maths::cross(f.up, towards);
    if (!(maths::dot(x, x) > 1e-6f)) x = maths::cross(f.right, towards);
    x = maths::normalize(x);
    const Vec3 y = maths::cross(towards, x);
    const Vec3 columns[3] = {x, y, towards};
    for (int k = 0; k < 3; ++k) {
        l.transform[k] = float4(columns[k].x, columns[k].y, columns[k].z, 0.0f);
        l.world_to_light[0][k] = columns[k].x;
        l.world_to_light[1][k] = columns[k].y;
        l.world_to_light[2][k] = columns[k].z;
    }
    l.transform[3] = float4(0.0f, 0.0f, 0.0f, 1.0f);
    l.world_to_light[3] = float4(0.0f, 0.0f, 0.0f, 1.0f);
    l.color = packed_float3{color.x, color.y, color.z};
    l.intensity = intensity;
    l.exposure = 0.0f;
    l.angular_diameter = disk;
    l.flags = INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA;
    return l;
}

Light _beside(Vec3 p, const Rig_Light& k, float r) {
    Light l{};
    l.type = LightType::Sphere_Point;
    const float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p.x, p.y, p.z, 1};
    std::memcpy((void*)&l.transform, transform, sizeof transform);
    const float color[3] = {k.color.x, k.color.y, k.color.z};
    std::memcpy((void*)&l.color, color, sizeof color);
    // A point light of intensity I gives I / (4 pi r^2) at distance r.
    l.intensity = k.irradiance * 4.0f * PI_F * r * r;
    l.exposure = 0.0f;
    l.size_a = k.size_scale * r;
    l.size_b = 0.0f;
    l.texture_index = -1;
    l.spread = PI_F;
    return l;
}

}  // namespace

Fallback_Placement fallback_lights_append(const Scene& scene, const Camera& camera, std::pmr::vector<Light>* lights,
                                          std::pmr::vector<Infinite_Light>* infinite, Fallback_Probe* probe) {
    Fallback_Probe temporary;
    Fallback_Probe::Data& data = _probe_data(scene, probe ? probe : &temporary);
    const Frame f = _frame(camera);
    const Surroundings around = _surroundings(scene, data, f);
    Fallback_Placement placement;
    placement.inside = around.inside;
    if (around.inside) {
        // Beside the camera, within the nearest surface about it, reckoned at
        // the typical distance of what surrounds it; no wall ahead gets more
        // than half of a light's own level.
        const float s = around.typical;
        placement.surround = s;
        Vec3 ahead[AHEAD_X * AHEAD_Y];
        const int seen = _ahead(scene, data, f, INFINITY, ahead);
        for (const Rig_Light& k : RIG) {
            const Vec3 side = maths::normalize(f.right * k.towards.x + f.up * k.towards.y);
            const float reach = std::min(0.25f * s, 0.4f * around.nearest);
            // No farther than half way to what lies beside the camera that way.
            const float clear = _nearest_hit(scene, data, f.eye, side, reach * 2.0f);
            const Vec3 p = f.eye + side * std::min(reach, 0.5f * clear);
            float r = std::sqrt(INSIDE_LEVEL) * s;
            for (int i = 0; i < seen; ++i) r = std::min(r, 0.7f * maths::length(ahead[i] - p));
            lights->push_back(_beside(p, k, std::max(r, 1e-6f)));
        }
        return placement;
    }
    for (const Rig_Light& k : RIG) {
        const Vec3 towards = maths::normalize(f.right * k.towards.x + f.up * k.towards.y + f.back * k.towards.z);
        infinite->push_back(_at_infinity(InfiniteLightType::Distant_Sun, towards, k.color, k.irradiance, k.disk, f));
    }
    infinite->push_back(_at_infinity(InfiniteLightType::Solid_Ambient, f.back, {1, 1, 1}, SURROUND, 0.0f, f));
    return placement;
}

Fallback_Placement fallback_lights_replace(Scene* scene, const Camera& camera, Fallback_Probe* probe) {
    std::pmr::vector<Light> lights(scene->lights.get_allocator());
    std::pmr::vector<Infinite_Light> infinite(scene->infinite_lights.get_allocator());
    const Fallback_Placement placement = fallback_lights_append(*scene, camera, &lights, &infinite, probe);
    replace_scene_lights(scene, std::move(lights));
    replace_scene_infinite_lights(scene, std::move(infinite));
    return placement;
}

std::string fallback_lights_note(const Camera& camera, const Fallback_Placement& placement) {
    return common::format(
        "The scene has no light: fallback lights stand in, placed for camera '%s': %s",
        std::string_view(camera.name),
        placement.inside
            ? common::format("it stands inside the scene's geometry (what surrounds it lies about %.3g units off), so "
                             "a key and a fill stand beside it",
                             double(placement.surround))
            : std::string("a key and a fill far off that turn with it, so every depth is lit alike, over a dim even "
                          "surround"));
}

bool fallback_lights_same_camera(const Camera& a, const Camera& b) {
    return std::memcmp(&a.transform, &b.transform, sizeof a.transform) == 0;
}

}  // namespace gpu_scene
