// The fallback lights placed again for a camera that moves (an orbit over an
// unlit scene places them every frame), over scenes of 1,000 to 1,000,000
// instances of a small box on a square grid, the camera looking down across
// it.
//
// Replace: the placement the program makes (`place_ms`), its probe built once
// per scene by the first placement (`build_ms` says what that cost). Against
// it, in the same run and on the same scene, the earlier placement's walk
// over every instance, which transformed its box's eight corners and
// projected them into the view (`every_box_walk_ms`);
// `over_every_box_walk` is the placement's time over the walk's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "ir_scene/gpu/fallback_lights.h"
#include "maths/maths.h"

namespace {

using maths::Vec3;

struct Grid_Scene {
    gpu_scene::Scene scene;
    float side = 0;  // of the square the instances cover
};

// `count` unit boxes on a square grid two units apart, Z-up.
Grid_Scene* grid_scene(int64_t count) {
    static std::map<int64_t, std::unique_ptr<Grid_Scene>> made;
    std::unique_ptr<Grid_Scene>& g = made[count];
    if (g) return g.get();
    g = std::make_unique<Grid_Scene>();
    gpu_scene::Mesh box;
    for (int c = 0; c < 8; ++c)
        box.positions.push_back({(c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 1.0f : 0.0f});
    const uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces)
        for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]}) box.indices.push_back(k);
    box.bounds_min = {-0.5f, -0.5f, 0.0f};
    box.bounds_max = {0.5f, 0.5f, 1.0f};
    box.bounds_valid = true;
    g->scene.meshes.push_back(std::move(box));
    const int64_t across = int64_t(std::ceil(std::sqrt(double(count))));
    g->side = float(across) * 2.0f;
    g->scene.instances.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        gpu_scene::Instance& inst = g->scene.instances[size_t(i)];
        for (int k = 0; k < 4; ++k) inst.transform.m[k][k] = 1.0f;
        inst.transform.m[3][0] = float(i % across) * 2.0f - g->side / 2;
        inst.transform.m[3][1] = float(i / across) * 2.0f - g->side / 2;
    }
    g->scene.up_axis = gpu_scene::Up_Axis::Z;
    return g.get();
}

// A camera on a circle above the grid's edge, looking down across it; `step`
// turns it a little about the grid's middle.
gpu_scene::Camera orbit_camera(float side, int64_t step) {
    const float a = 0.01f * float(step % 600), r = 0.7f * side;
    const Vec3 eye = {r * std::cos(a), r * std::sin(a), 0.3f * side};
    const Vec3 back = maths::normalize(eye);
    const Vec3 right = maths::normalize(maths::cross(Vec3{0, 0, 1}, back));
    const Vec3 up = maths::cross(back, right);
    gpu_scene::Camera c;
    c.name = "Orbit";
    const Vec3 cols[4] = {right, up, back, eye};
    for (int k = 0; k < 4; ++k) {
        c.transform.m[k][0] = cols[k].x, c.transform.m[k][1] = cols[k].y, c.transform.m[k][2] = cols[k].z;
        c.transform.m[k][3] = k == 3 ? 1.0f : 0.0f;
    }
    c.focal_length = 35;
    c.horizontal_aperture = 36;
    c.vertical_aperture = 24;
    c.focus_distance = 10;
    c.focus_given = false;
    return c;
}

// The earlier placement's walk: every instance's box corners into the view.
float every_box_walk(const gpu_scene::Scene& scene, const gpu_scene::Camera& camera) {
    const auto& m = camera.transform.m;
    const Vec3 eye = {m[3][0], m[3][1], m[3][2]};
    const Vec3 fwd = maths::normalize(Vec3{m[2][0], m[2][1], m[2][2]}) * -1.0f;
    const Vec3 right = maths::normalize(maths::cross(fwd, maths::normalize(Vec3{m[1][0], m[1][1], m[1][2]})));
    const Vec3 up = maths::cross(right, fwd);
    const float t = 1.5f * 36.0f / (2.0f * camera.focal_length);
    float nearest = INFINITY, farthest = -INFINITY;
    for (const gpu_scene::Instance& inst : scene.instances) {
        const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        const auto& x = inst.transform.m;
        float lo = INFINITY, hi = -INFINITY;
        bool outside[4] = {true, true, true, true};
        for (int c = 0; c < 8; ++c) {
            const Vec3 p = {(c & 1) ? mesh.bounds_max[0] : mesh.bounds_min[0],
                            (c & 2) ? mesh.bounds_max[1] : mesh.bounds_min[1],
                            (c & 4) ? mesh.bounds_max[2] : mesh.bounds_min[2]};
            const Vec3 w = maths::load3(x[3]) + maths::load3(x[0]) * p.x + maths::load3(x[1]) * p.y +
                           maths::load3(x[2]) * p.z;
            const Vec3 q = w - eye;
            const float z = maths::dot(q, fwd), xs = maths::dot(q, right), ys = maths::dot(q, up);
            lo = std::min(lo, z), hi = std::max(hi, z);
            outside[0] = outside[0] && xs > t * z;
            outside[1] = outside[1] && -xs > t * z;
            outside[2] = outside[2] && ys > t * z;
            outside[3] = outside[3] && -ys > t * z;
        }
        if (!(hi > 0.0f) || outside[0] || outside[1] || outside[2] || outside[3]) continue;
        nearest = std::min(nearest, lo), farthest = std::max(farthest, hi);
    }
    return 0.5f * (std::max(nearest, 0.0f) + farthest);
}

void BM_Replace(benchmark::State& state) {
    Grid_Scene* g = grid_scene(state.range(0));
    gpu_scene::Fallback_Probe probe;
    const auto t0 = std::chrono::steady_clock::now();
    gpu_scene::fallback_lights_replace(&g->scene, orbit_camera(g->side, 0), &probe);
    const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The walk of the same scene, timed here for the ratio.
    int64_t walks = 0;
    const auto w0 = std::chrono::steady_clock::now();
    float sink = 0;
    do {
        sink += every_box_walk(g->scene, orbit_camera(g->side, ++walks));
    } while (std::chrono::steady_clock::now() - w0 < std::chrono::milliseconds(300) || walks < 3);
    benchmark::DoNotOptimize(sink);
    const double walk_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count() / double(walks);
    int64_t step = 0;
    const auto p0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const gpu_scene::Fallback_Placement p =
            gpu_scene::fallback_lights_replace(&g->scene, orbit_camera(g->side, ++step), &probe);
        benchmark::DoNotOptimize(p.distance);
    }
    const double place_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count() /
                            double(std::max<int64_t>(state.iterations(), 1));
    state.counters["build_ms"] = build_ms;
    state.counters["place_ms"] = place_ms;
    state.counters["every_box_walk_ms"] = walk_ms;
    state.counters["over_every_box_walk"] = place_ms / walk_ms;
}

BENCHMARK(BM_Replace)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
