// The scene's ray query over two large scenes: 1,000,000 instances of a small
// box on a square grid, and one mesh of 4,000,000 triangles (a wavy sheet).
//
// Build: the query's build (`build_ms`), which the window runs on a worker
// thread once a scene is adopted (`start_ms`: what starting it costs the
// caller). Pick: the ray through the middle of a view across the scene (what
// a click and the free camera's pivot ask), by the query (`query_us`);
// against it, in the same run and on the same scene, the picking it replaced,
// which walked every instance and every triangle in double
// (`every_triangle_walk_us`); `over_every_triangle_walk` is the query's time
// over the walk's. `kept_mb`: the memory the built query holds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "bench_meshes.h"
#include "ir_scene/gpu/scene_rays.h"
#include "maths/maths.h"

namespace {

using maths::Vec3;

struct Big_Scene {
    gpu_scene::Scene scene;
    float side = 0;
};


maths::Mat4 at(float x, float y) {
    maths::Mat4 m{};
    for (int k = 0; k < 4; ++k) m.m[k][k] = 1.0f;
    m.m[3][0] = x, m.m[3][1] = y;
    return m;
}

// Arg 0: 1,000,000 instances; arg 1: one mesh of 4,000,000 triangles.
Big_Scene* big_scene(int64_t kind) {
    static std::map<int64_t, std::unique_ptr<Big_Scene>> made;
    std::unique_ptr<Big_Scene>& g = made[kind];
    if (g) return g.get();
    g = std::make_unique<Big_Scene>();
    if (kind == 0) {
        g->scene.meshes.push_back(bench_meshes::unit_box());
        const int64_t count = 1000000, across = 1000;
        g->side = float(across) * 2.0f;
        g->scene.instances.resize(size_t(count));
        for (int64_t i = 0; i < count; ++i) {
            g->scene.instances[size_t(i)].transform =
                at(float(i % across) * 2.0f - g->side / 2, float(i / across) * 2.0f - g->side / 2);
        }
    } else {
        gpu_scene::Mesh sheet;
        const int n = 1415;  // 2 x 1415^2 = 4,004,450 triangles
        g->side = 100.0f;
        sheet.positions.reserve(size_t(n + 1) * size_t(n + 1));
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                const float x = float(i) / n * g->side - g->side / 2, y = float(j) / n * g->side - g->side / 2;
                sheet.positions.push_back({x, y, 2.0f * std::sin(0.3f * x) * std::cos(0.2f * y)});
            }
        sheet.indices.reserve(size_t(n) * size_t(n) * 6);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
                for (uint32_t k : {a, b, d, a, d, c}) sheet.indices.push_back(k);
            }
        sheet.bounds_min = {-g->side / 2, -g->side / 2, -2};
        sheet.bounds_max = {g->side / 2, g->side / 2, 2};
        sheet.bounds_valid = true;
        g->scene.meshes.push_back(std::move(sheet));
        g->scene.instances.resize(1);
        g->scene.instances[0].transform = at(0, 0);
    }
    return g.get();
}

// The middle ray of a view from above the grid's edge, turned a little about
// its middle by `step`.
void middle_ray(float side, int64_t step, Vec3* o, Vec3* d) {
    const float a = 0.01f * float(step % 600), r = 0.7f * side;
    *o = {r * std::cos(a), r * std::sin(a), 0.3f * side};
    *d = maths::normalize(Vec3{0, 0, 0} - *o);
}

// ---------------------------------------------------------------------------
// The picking the query replaced: every instance carried into its space in
// double, a slab test of its mesh's bounds, then every triangle in double.

bool old_triangle(const float o[3], const float d[3], const float a[3], const float b[3], const float c[3],
                  float t_min, float t_max, float* t_out) {
    using maths::Vec3d;
    auto wide = [](const float v[3]) { return Vec3d{v[0], v[1], v[2]}; };
    const Vec3d e1 = wide(b) - wide(a), e2 = wide(c) - wide(a), s = wide(o) - wide(a), dd = wide(d);
    const Vec3d p = maths::cross(dd, e2);
    const double det = maths::dot(e1, p);
    if (std::fabs(det) < 1e-24) return false;
    const double inv = 1.0 / det;
    const double u = inv * maths::dot(s, p);
    if (u < -1e-7 || u > 1.0000001) return false;
    const Vec3d q = maths::cross(s, e1);
    const double w = inv * maths::dot(dd, q);
    if (w < -1e-7 || u + w > 1.0000001) return false;
    const float t = float(inv * maths::dot(e2, q));
    if (!(t > t_min && t < t_max)) return false;
    *t_out = t;
    return true;
}

bool old_invert_affine(const maths::Mat4& m, double out[4][3]) {
    const double a = m.m[0][0], b = m.m[1][0], c = m.m[2][0], d = m.m[0][1], e = m.m[1][1], f = m.m[2][1],
                 g = m.m[0][2], h = m.m[1][2], i = m.m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (std::fabs(det) < 1e-12) return false;
    const double r[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                            {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                            {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) out[col][row] = r[row][col];
    for (int row = 0; row < 3; ++row)
        out[3][row] = -(r[row][0] * m.m[3][0] + r[row][1] * m.m[3][1] + r[row][2] * m.m[3][2]);
    return true;
}

bool old_slab(const gpu_scene::Mesh& mesh, const float o[3], const float d[3], float t_near, float t_far) {
    float lo = t_near, hi = t_far;
    for (int i = 0; i < 3; ++i) {
        const float bmin = mesh.bounds_min[i] - 0.001f, bmax = mesh.bounds_max[i] + 0.001f;
        if (std::fabs(d[i]) < 1e-8f) {
            if (o[i] < bmin || o[i] > bmax) return false;
            continue;
        }
        float t0 = (bmin - o[i]) / d[i], t1 = (bmax - o[i]) / d[i];
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0), hi = std::min(hi, t1);
        if (lo > hi) return false;
    }
    return true;
}

float old_pick(const gpu_scene::Scene& scene, Vec3 origin, Vec3 direction) {
    const float pos[3] = {origin.x, origin.y, origin.z}, dir[3] = {direction.x, direction.y, direction.z};
    float best = 1e30f;
    for (const gpu_scene::Instance& inst : scene.instances) {
        const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        double inv[4][3];
        if (!old_invert_affine(inst.transform, inv)) continue;
        float o[3], d[3];
        for (int r = 0; r < 3; ++r) {
            o[r] = float(inv[0][r] * pos[0] + inv[1][r] * pos[1] + inv[2][r] * pos[2] + inv[3][r]);
            d[r] = float(inv[0][r] * dir[0] + inv[1][r] * dir[1] + inv[2][r] * dir[2]);
        }
        if (!old_slab(mesh, o, d, 0.001f, best)) continue;
        for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
            float t;
            if (old_triangle(o, d, mesh.positions[mesh.indices[i]].data(), mesh.positions[mesh.indices[i + 1]].data(),
                             mesh.positions[mesh.indices[i + 2]].data(), 0.001f, best, &t))
                best = t;
        }
    }
    return best;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Builds once (timed), then asks the middle ray of a turning view.
void BM_Pick(benchmark::State& state) {
    Big_Scene* g = big_scene(state.range(0));
    // What the window pays to start the build (the worker builds it).
    gpu_scene::Scene_Rays_Worker worker;
    auto s0 = std::chrono::steady_clock::now();
    gpu_scene::scene_rays_start(&worker, &g->scene);
    const double start_ms = ms_since(s0);
    gpu_scene::scene_rays_reset(&worker);
    const auto b0 = std::chrono::steady_clock::now();
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(g->scene);
    const double build_ms = ms_since(b0);
    // The walk it replaced, timed here for the ratio.
    int64_t walks = 0;
    float sink = 0;
    const auto w0 = std::chrono::steady_clock::now();
    do {
        Vec3 o, d;
        middle_ray(g->side, ++walks, &o, &d);
        sink += old_pick(g->scene, o, d);
    } while (ms_since(w0) < 300.0 || walks < 3);
    const double walk_us = 1000.0 * ms_since(w0) / double(walks);
    int64_t step = 0;
    const auto q0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Vec3 o, d;
        middle_ray(g->side, ++step, &o, &d);
        const gpu_scene::Scene_Ray_Hit h = gpu_scene::scene_rays_nearest(g->scene, &rays, o, d, 0.001f);
        benchmark::DoNotOptimize(h.distance);
    }
    const double query_us = 1000.0 * ms_since(q0) / double(std::max<int64_t>(state.iterations(), 1));
    // The two agree on the middle ray.
    Vec3 o, d;
    middle_ray(g->side, 1, &o, &d);
    const float walked = old_pick(g->scene, o, d), met = gpu_scene::scene_rays_nearest(g->scene, &rays, o, d, 0.001f).distance;
    benchmark::DoNotOptimize(sink);
    state.counters["start_ms"] = start_ms;
    state.counters["build_ms"] = build_ms;
    state.counters["kept_mb"] = double(gpu_scene::scene_rays_bytes(rays)) / 1048576.0;
    state.counters["query_us"] = query_us;
    state.counters["every_triangle_walk_us"] = walk_us;
    state.counters["over_every_triangle_walk"] = query_us / walk_us;
    state.counters["distance_difference"] = std::fabs(walked - met);
}

BENCHMARK(BM_Pick)->ArgName("four_million_triangles")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
