// The fallback lights placed for a camera over large unlit scenes: a grid
// of 1,000 to 1,000,000 instances of a small box, and one mesh of about
// 4,000,000 triangles (a sphere of radius 50), each seen from outside and
// from within.
//
// Cameras: "outside" stands above the grid's edge looking down across it, or
// three radii from the sphere looking at it; "within" stands among the boxes
// at half their height looking across them, or at the sphere's middle (an
// enclosure). Each step turns the camera a little, as an orbit or a look
// about does every frame.
//
// Counters: `first_ms`, a placement with a new probe (what the first
// placement for a scene costs, trees and all); `load_ms`, two such
// placements (a USD load places the lights in the importer and again for
// the window's own camera, both on the main thread); `place_ms`, a
// placement for a moved camera with the probe kept (every camera move of an
// unlit scene, on the main thread: under 1 ms is the aim). The placement
// is the program's own entry, `fallback_lights_replace`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "bench_meshes.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "maths/maths.h"

namespace {

using maths::Vec3;

enum Kind : int64_t { Grid = 0, Sphere = 1 };

struct Bench_Scene {
    gpu_scene::Scene scene;
    float size = 0;  // the grid's side, the sphere's radius
};

// `count` unit boxes on a square grid two units apart, Z-up.
void make_grid(Bench_Scene* g, int64_t count) {
    gpu_scene::Mesh box = bench_meshes::unit_box();
    g->scene.meshes.push_back(std::move(box));
    const int64_t across = int64_t(std::ceil(std::sqrt(double(count))));
    g->size = float(across) * 2.0f;
    g->scene.instances.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        gpu_scene::Instance& inst = g->scene.instances[size_t(i)];
        for (int k = 0; k < 4; ++k) inst.transform.m[k][k] = 1.0f;
        inst.transform.m[3][0] = float(i % across) * 2.0f - g->size / 2;
        inst.transform.m[3][1] = float(i / across) * 2.0f - g->size / 2;
    }
}

// A sphere of radius 50 about the origin, of 2 x rings x segments triangles.
void make_sphere(Bench_Scene* g, int rings, int segments) {
    gpu_scene::Mesh m;
    const float r = 50.0f;
    for (int i = 0; i <= rings; ++i)
        for (int j = 0; j <= segments; ++j) {
            const float th = 3.14159265f * float(i) / float(rings), ph = 6.2831853f * float(j) / float(segments);
            m.positions.push_back({r * std::sin(th) * std::cos(ph), r * std::sin(th) * std::sin(ph), r * std::cos(th)});
        }
    const uint32_t row = uint32_t(segments + 1);
    for (uint32_t i = 0; i < uint32_t(rings); ++i)
        for (uint32_t j = 0; j < uint32_t(segments); ++j) {
            const uint32_t a = i * row + j, b = a + row;
            for (uint32_t k : {a, b, a + 1, a + 1, b, b + 1}) m.indices.push_back(k);
        }
    m.bounds_min = {-r, -r, -r};
    m.bounds_max = {r, r, r};
    m.bounds_valid = true;
    g->scene.meshes.push_back(std::move(m));
    g->scene.instances.resize(1);
    for (int k = 0; k < 4; ++k) g->scene.instances[0].transform.m[k][k] = 1.0f;
    g->size = r;
}

Bench_Scene* bench_scene(Kind kind, int64_t count) {
    static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Bench_Scene>> made;
    std::unique_ptr<Bench_Scene>& g = made[{kind, count}];
    if (g) return g.get();
    g = std::make_unique<Bench_Scene>();
    if (kind == Grid) make_grid(g.get(), count);
    else make_sphere(g.get(), int(std::lround(std::sqrt(double(count) / 4.0))),
                     int(std::lround(2.0 * std::sqrt(double(count) / 4.0))));
    g->scene.up_axis = gpu_scene::Up_Axis::Z;
    return g.get();
}

gpu_scene::Camera camera_at(Vec3 eye, Vec3 back) {
    back = maths::normalize(back);
    const Vec3 right = maths::normalize(maths::cross(Vec3{0, 0, 1}, back));
    const Vec3 up = maths::cross(back, right);
    gpu_scene::Camera c;
    c.name = "Bench";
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

// The camera of step `step`: each turns it a hundredth of a radian.
gpu_scene::Camera step_camera(Kind kind, bool within, float size, int64_t step) {
    const float a = 0.01f * float(step % 600);
    const Vec3 turn = {std::cos(a), std::sin(a), 0.0f};
    if (kind == Grid) {
        if (!within) {
            const Vec3 eye = {0.7f * size * turn.x, 0.7f * size * turn.y, 0.3f * size};
            return camera_at(eye, eye);
        }
        // In the gap between four boxes near the middle, looking across.
        return camera_at({1.0f, 1.0f, 0.5f}, turn * -1.0f + Vec3{0, 0, 0.1f});
    }
    if (!within) return camera_at(turn * (3.0f * size) + Vec3{0, 0, 0.5f * size}, turn + Vec3{0, 0, 0.15f});
    return camera_at({0, 0, 0}, turn * -1.0f + Vec3{0, 0, 0.2f});
}

void BM_Place(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const bool within = state.range(2) != 0;
    Bench_Scene* g = bench_scene(kind, state.range(1));
    auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    // The first placement with a new probe, twice as a load does.
    double first_ms = 0, load_ms = 0;
    for (int k = 0; k < 2; ++k) {
        gpu_scene::Fallback_Probe fresh;
        const auto t0 = std::chrono::steady_clock::now();
        gpu_scene::fallback_lights_replace(&g->scene, step_camera(kind, within, g->size, k), &fresh);
        const double ms = ms_since(t0);
        if (k == 0) first_ms = ms;
        load_ms += ms;
    }
    gpu_scene::Fallback_Probe probe;
    gpu_scene::fallback_lights_replace(&g->scene, step_camera(kind, within, g->size, 0), &probe);
    int64_t step = 0;
    const auto p0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        gpu_scene::fallback_lights_replace(&g->scene, step_camera(kind, within, g->size, ++step), &probe);
        benchmark::DoNotOptimize(g->scene.lights.data());
    }
    state.counters["first_ms"] = first_ms;
    state.counters["load_ms"] = load_ms;
    state.counters["place_ms"] = ms_since(p0) / double(std::max<int64_t>(state.iterations(), 1));
}

// (kind, instances or triangles, within)
BENCHMARK(BM_Place)
    ->ArgNames({"sphere", "count", "within"})
    ->Args({Grid, 1000, 0})
    ->Args({Grid, 100000, 0})
    ->Args({Grid, 1000000, 0})
    ->Args({Grid, 1000000, 1})
    ->Args({Sphere, 4000000, 0})
    ->Args({Sphere, 4000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
