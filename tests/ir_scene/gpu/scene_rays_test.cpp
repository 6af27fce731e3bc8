// The scene's ray query: what a ray meets, by the hierarchy and by the walk
// over every triangle, against a reference worked out in double.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "ir_scene/gpu/framing.h"
#include "ir_scene/gpu/scene_rays.h"

namespace {

using gpu_scene::Scene;
using maths::Vec3;

maths::Mat4 identity() {
    maths::Mat4 m{};
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    return m;
}

// Turned by `angle` about z, scaled by `scale` on each axis, then moved.
maths::Mat4 placed(float angle, Vec3 scale, Vec3 at) {
    maths::Mat4 m{};
    const float c = std::cos(angle), s = std::sin(angle);
    m.m[0][0] = c * scale.x, m.m[0][1] = s * scale.x;
    m.m[1][0] = -s * scale.y, m.m[1][1] = c * scale.y;
    m.m[2][2] = scale.z;
    m.m[3][0] = at.x, m.m[3][1] = at.y, m.m[3][2] = at.z, m.m[3][3] = 1.0f;
    return m;
}

float _at(Vec3 v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

void set_bounds(gpu_scene::Mesh* mesh) {
    mesh->bounds_min = {INFINITY, INFINITY, INFINITY};
    mesh->bounds_max = {-INFINITY, -INFINITY, -INFINITY};
    for (const auto& p : mesh->positions)
        for (int k = 0; k < 3; ++k)
            mesh->bounds_min[k] = std::min(mesh->bounds_min[k], p[k]), mesh->bounds_max[k] = std::max(mesh->bounds_max[k], p[k]);
    mesh->bounds_valid = true;
}

// The closed cube [-1, 1]^3, each face cut into n x n squares of two
// triangles: its vertices and edges lie on multiples of 2 / n.
gpu_scene::Mesh grid_cube(int n) {
    gpu_scene::Mesh mesh;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2) {
            const uint32_t base = uint32_t(mesh.positions.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    float p[3];
                    p[axis] = float(side);
                    p[(axis + 1) % 3] = -1.0f + 2.0f * float(i) / float(n);
                    p[(axis + 2) % 3] = -1.0f + 2.0f * float(j) / float(n);
                    mesh.positions.push_back({p[0], p[1], p[2]});
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const uint32_t a = base + uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
                    // Both diagonals, by turns, so vertices are shared by 4 to 8 triangles.
                    if ((i + j) % 2) {
                        for (uint32_t k : {a, b, d, a, d, c}) mesh.indices.push_back(k);
                    } else {
                        for (uint32_t k : {a, b, c, b, d, c}) mesh.indices.push_back(k);
                    }
                }
        }
    set_bounds(&mesh);
    return mesh;
}

// A UV sphere of radius 1 about the origin (closed: poles shared).
gpu_scene::Mesh sphere(int rings, int segments) {
    gpu_scene::Mesh mesh;
    mesh.positions.push_back({0, 0, 1});
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const float th = 3.14159265f * float(r) / float(rings), ph = 2.0f * 3.14159265f * float(s) / float(segments);
            mesh.positions.push_back({std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)});
        }
    mesh.positions.push_back({0, 0, -1});
    const uint32_t south = uint32_t(mesh.positions.size() - 1);
    auto at = [&](int r, int s) { return uint32_t(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) {
        for (uint32_t k : {0u, at(1, s), at(1, s + 1)}) mesh.indices.push_back(k);
        for (uint32_t k : {south, at(rings - 1, s + 1), at(rings - 1, s)}) mesh.indices.push_back(k);
        for (int r = 1; r + 1 < rings; ++r)
            for (uint32_t k : {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s), at(r + 1, s + 1), at(r, s + 1)})
                mesh.indices.push_back(k);
    }
    set_bounds(&mesh);
    return mesh;
}

gpu_scene::Instance instance(uint32_t mesh, const maths::Mat4& transform) {
    gpu_scene::Instance inst;
    inst.mesh_index = mesh;
    inst.transform = transform;
    return inst;
}

// Asks both ways (built and walked): they answer alike (where a ray meets a
// vertex, the triangles around it give distances a rounding apart, and a box
// may leave out one a rounding nearer).
gpu_scene::Scene_Ray_Hit both(const Scene& scene, const gpu_scene::Scene_Rays& rays, Vec3 o, Vec3 d,
                              float t_min = 0.0f, float t_max = INFINITY) {
    const gpu_scene::Scene_Ray_Hit built = gpu_scene::scene_rays_nearest(scene, &rays, o, d, t_min, t_max);
    const gpu_scene::Scene_Ray_Hit walked = gpu_scene::scene_rays_nearest(scene, nullptr, o, d, t_min, t_max);
    EXPECT_EQ(built.hit, walked.hit);
    if (built.hit && walked.hit) {
        EXPECT_NEAR(built.distance, walked.distance, 4e-7f * walked.distance);
        if (built.instance == walked.instance) {
            EXPECT_EQ(built.box_lo.x, walked.box_lo.x);
            EXPECT_EQ(built.box_hi.z, walked.box_hi.z);
        }
    }
    return built;
}

// A ray through a shared vertex or edge of a closed mesh, aimed into it, meets
// it: from outside along every axis and diagonal through points on the grid
// of its vertices and edges (exactly representable), and from every direction
// through each vertex of a sphere.
TEST(SceneRays, RaysThroughSharedEdgesAndVerticesOfAClosedMeshMeetIt) {
    Scene scene;
    scene.meshes.push_back(grid_cube(4));
    scene.instances.push_back(instance(0, identity()));
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
    const Vec3 directions[] = {{0, 0, -1}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {1, 1, 0},  {1, -1, 0},
                               {0, 1, 1},  {1, 0, -1}, {1, 1, 1}, {-1, 1, 1}, {1, -1, -1}, {2, 1, 0}};
    int missed = 0, asked = 0;
    std::string first_missed;
    for (const Vec3& dir : directions)
        for (int j = -4; j <= 4; ++j)
            for (int i = -4; i <= 4; ++i) {
                // Through (i/4, j/4) of the plane across the direction at the
                // cube's middle: on a vertex or an edge of the grid wherever
                // it crosses a face there.
                const Vec3 across = std::fabs(dir.z) < 0.9f ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
                const Vec3 u = maths::normalize(maths::cross(dir, across)), v = maths::normalize(maths::cross(dir, u));
                const Vec3 through = u * (0.25f * float(i)) + v * (0.25f * float(j));
                if (std::fabs(through.x) >= 0.99f || std::fabs(through.y) >= 0.99f || std::fabs(through.z) >= 0.99f)
                    continue;  // only rays that pass inside the cube
                const Vec3 o = through - dir * 5.0f;
                const gpu_scene::Scene_Ray_Hit h = both(scene, rays, o, dir);
                ++asked;
                if (!h.hit) {
                    ++missed;
                    if (first_missed.empty())
                        first_missed = std::to_string(dir.x) + "," + std::to_string(dir.y) + "," +
                                       std::to_string(dir.z) + " through " + std::to_string(i) + "," + std::to_string(j);
                }
            }
    // Axis rays through the grid's own points.
    for (int axis = 0; axis < 3; ++axis)
        for (int j = -3; j <= 3; ++j)
            for (int i = -3; i <= 3; ++i) {
                float o[3], d[3] = {0, 0, 0};
                o[axis] = -3.0f, d[axis] = 1.0f;
                o[(axis + 1) % 3] = 0.25f * float(i), o[(axis + 2) % 3] = 0.25f * float(j);
                const gpu_scene::Scene_Ray_Hit h = both(scene, rays, {o[0], o[1], o[2]}, {d[0], d[1], d[2]});
                ++asked;
                EXPECT_TRUE(h.hit) << "axis " << axis << " at " << i << "," << j;
                if (h.hit) EXPECT_FLOAT_EQ(h.distance, 2.0f);
            }
    EXPECT_EQ(missed, 0) << "of " << asked << ", the first " << first_missed;

    Scene ball;
    ball.meshes.push_back(sphere(12, 24));
    ball.instances.push_back(instance(0, placed(0.3f, {2, 2, 2}, {1, -1, 0.5f})));
    const gpu_scene::Scene_Rays ball_rays = gpu_scene::scene_rays_build(ball);
    const Vec3 centre = {1, -1, 0.5f};
    int ball_missed = 0;
    for (const auto& p : ball.meshes[0].positions)
        for (float reach : {3.0f, 10.0f, 1000.0f}) {
            // World point of the vertex, then from outside straight through it to the middle.
            const maths::Mat4& t = ball.instances[0].transform;
            const Vec3 w = maths::load3(t.m[3]) + maths::load3(t.m[0]) * p[0] + maths::load3(t.m[1]) * p[1] +
                           maths::load3(t.m[2]) * p[2];
            const Vec3 o = centre + (w - centre) * reach;
            const gpu_scene::Scene_Ray_Hit h = both(ball, ball_rays, o, centre - o);
            ball_missed += !h.hit;
            if (h.hit) EXPECT_NEAR(h.distance, 1.0f - 1.0f / reach, 2e-3f);
        }
    EXPECT_EQ(ball_missed, 0);
}

// One triangle: inside, on its long edge, on a vertex, beside it, parallel to
// it; the distance limits are strict.
TEST(SceneRays, OneTriangleEdgesAndLimits) {
    Scene scene;
    gpu_scene::Mesh tri;
    tri.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    tri.indices = {0, 1, 2};
    set_bounds(&tri);
    scene.meshes.push_back(std::move(tri));
    scene.instances.push_back(instance(0, identity()));
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
    struct Case {
        float x, y, t_min, t_max;
        bool hit;
    };
    const Case cases[] = {
        {0.25f, 0.25f, 0.0f, 10.0f, true}, {0.5f, 0.5f, 0.0f, 10.0f, true}, {0.0f, 0.0f, 0.0f, 10.0f, true},
        {1.0f, 0.0f, 0.0f, 10.0f, true},   {0.6f, 0.6f, 0.0f, 10.0f, false}, {-0.01f, 0.5f, 0.0f, 10.0f, false},
        {0.25f, 0.25f, 0.0f, 1.0f, false}, {0.25f, 0.25f, 1.0f, 10.0f, false},
    };
    for (const Case& k : cases) {
        for (float dz : {-1.0f, 1.0f}) {  // either face
            const gpu_scene::Scene_Ray_Hit h = both(scene, rays, {k.x, k.y, -dz}, {0, 0, dz}, k.t_min, k.t_max);
            EXPECT_EQ(h.hit, k.hit) << k.x << "," << k.y << " dz " << dz;
            if (h.hit) EXPECT_FLOAT_EQ(h.distance, 1.0f);
        }
    }
    EXPECT_FALSE(both(scene, rays, {0.2f, 0.2f, 0.0f}, {1, 0, 0}).hit);
}

// Instances: a masked one is passed through, one that flattens space or has
// an out-of-range mesh is never met; a mesh with parts names the part met,
// and a triangle no part covers is not met. The hit gives the instance's
// world box as framing takes it.
TEST(SceneRays, MasksPartsAndBoxes) {
    Scene scene;
    scene.meshes.push_back(grid_cube(1));
    // A two-part plane: part 0 the left triangle of the square, part 1 the
    // right one; a third triangle off to the side that no part covers.
    gpu_scene::Mesh plane;
    plane.positions = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {5, 5, 0}, {6, 5, 0}, {5, 6, 0}};
    plane.indices = {0, 2, 3, 0, 1, 2, 4, 5, 6};
    plane.submeshes.resize(2);
    plane.submeshes[0].indices_start = 0, plane.submeshes[0].indices_count = 3;
    plane.submeshes[1].indices_start = 3, plane.submeshes[1].indices_count = 3;
    set_bounds(&plane);
    scene.meshes.push_back(std::move(plane));
    scene.instances.push_back(instance(0, placed(0.0f, {1, 1, 1}, {0, 0, 5})));    // 0: cube, nearest
    scene.instances.push_back(instance(0, placed(0.7f, {2, 1, 0.5f}, {0, 0, 2})));  // 1: cube behind it
    scene.instances.push_back(instance(1, placed(0.0f, {3, 3, 1}, {0, 0, 0})));     // 2: the plane
    scene.instances.push_back(instance(0, placed(0.0f, {1, 1, 0}, {0, 0, 8})));     // 3: flattened
    scene.instances.push_back(instance(7, identity()));                              // 4: no such mesh
    const Vec3 down = {0, 0, -1};
    struct Case {
        const char* name;
        uint8_t mask0, mask1;
        Vec3 from;
        uint32_t instance;  // SCENE_RAYS_NONE: none
        float distance;
        int32_t submesh;
    };
    const Case cases[] = {
        {"the nearest cube", 255, 255, {0.1f, 0.2f, 10}, 0, 4.0f, 0},
        {"the first cube masked", 0, 255, {0.1f, 0.2f, 10}, 1, 7.5f, 0},
        {"both masked: the plane's left part", 0, 0, {-1.5f, 0.5f, 10}, 2, 10.0f, 0},
        {"both masked: the plane's right part", 0, 0, {1.5f, -0.5f, 10}, 2, 10.0f, 1},
        {"the triangle no part covers", 0, 0, {16, 16, 10}, gpu_scene::SCENE_RAYS_NONE, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        scene.instances[0].mask = k.mask0, scene.instances[1].mask = k.mask1;
        const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
        const gpu_scene::Scene_Ray_Hit h = both(scene, rays, k.from, down);
        EXPECT_EQ(h.instance, k.instance);
        if (k.instance == gpu_scene::SCENE_RAYS_NONE) {
            EXPECT_FALSE(h.hit);
            continue;
        }
        EXPECT_NEAR(h.distance, k.distance, 1e-5f);
        EXPECT_EQ(h.submesh, k.submesh);
        EXPECT_EQ(h.mesh, scene.instances[k.instance].mesh_index);
        // The box framing gives the instance.
        gpu_scene::Framing_Box f;
        const gpu_scene::Mesh& mesh = scene.meshes[h.mesh];
        std::array<float, 3> lo = mesh.bounds_min, hi = mesh.bounds_max;
        if (!mesh.submeshes.empty()) lo = {-1, -1, 0}, hi = {1, 1, 0};  // the covered triangles only
        gpu_scene::framing_box_add_box(&f, lo, hi, &scene.instances[k.instance].transform);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(_at(h.box_lo, k), _at(f.lo, k));
            EXPECT_EQ(_at(h.box_hi, k), _at(f.hi, k));
        }
    }
    // The flattened instance and the missing mesh are never met, even alone.
    scene.instances[0].mask = scene.instances[1].mask = scene.instances[2].mask = 0;
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
    EXPECT_FALSE(both(scene, rays, {0.1f, 0.2f, 20}, down).hit);
    EXPECT_FALSE(both(scene, rays, {0.1f, 0.2f, -20}, {0, 0, 1}).hit);
}

// Curves are never met: not as their box from inside, not at all; a mesh
// behind them is met at its own distance.
TEST(SceneRays, CurvesAreNeverMet) {
    Scene scene;
    scene.meshes.push_back(grid_cube(2));
    scene.instances.push_back(instance(0, placed(0, {1, 1, 1}, {0, 0, -10})));
    gpu_scene::Curves wires;
    wires.points = {{-50, 0, 0}, {50, 0, 0}, {0, -50, 1}, {0, 50, 1}};
    wires.radii = {0.5f, 0.5f, 0.5f, 0.5f};
    wires.segment_starts = {0, 2};
    wires.bounds_min = {-50.5f, -50.5f, -0.5f};
    wires.bounds_max = {50.5f, 50.5f, 1.5f};
    scene.curves.push_back(std::move(wires));
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
    // From inside the wires' bounds, in every direction but the cube's: nothing.
    const Vec3 dirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {1, 1, 0}};
    for (const Vec3& d : dirs) EXPECT_FALSE(both(scene, rays, {0.2f, 0.3f, 0.5f}, d).hit);
    const gpu_scene::Scene_Ray_Hit h = both(scene, rays, {0.2f, 0.3f, 0.5f}, {0, 0, -1});
    ASSERT_TRUE(h.hit);
    EXPECT_NEAR(h.distance, 9.5f, 1e-4f);
    // The query's bounds are the cube's alone.
    Vec3 lo, hi;
    gpu_scene::scene_rays_bounds(rays, &lo, &hi);
    EXPECT_EQ(lo.z, -11.0f);
    EXPECT_EQ(hi.z, -9.0f);
}

// The distance to a triangle, either face, in double, and how far inside its
// edges the ray passes (a share of the edge function): the reference.
double reference_triangle(const double o[3], const double d[3], const double a[3], const double b[3],
                          const double c[3], double* margin) {
    double e1[3], e2[3], s[3];
    for (int k = 0; k < 3; ++k) e1[k] = b[k] - a[k], e2[k] = c[k] - a[k], s[k] = o[k] - a[k];
    auto cross = [](const double x[3], const double y[3], double out[3]) {
        out[0] = x[1] * y[2] - x[2] * y[1], out[1] = x[2] * y[0] - x[0] * y[2], out[2] = x[0] * y[1] - x[1] * y[0];
    };
    auto dot = [](const double x[3], const double y[3]) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    double p[3], q[3];
    cross(d, e2, p);
    const double det = dot(e1, p);
    if (std::fabs(det) < 1e-300) return INFINITY;
    const double u = dot(s, p) / det;
    cross(s, e1, q);
    const double v = dot(d, q) / det;
    *margin = std::min({u, v, 1.0 - u - v});
    if (u < 0 || v < 0 || u + v > 1) return INFINITY;
    const double t = dot(e2, q) / det;
    return t > 0 ? t : INFINITY;
}

// Random rays over many instances of three meshes, turned, scaled and mirrored:
// the hierarchy, the walk and a reference in double over the world's
// triangles agree on what is met and where (rays that pass within a millionth
// of an edge are left to the edge rule).
TEST(SceneRays, AgreesWithAReferenceOnRandomRays) {
    Scene scene;
    scene.meshes.push_back(sphere(10, 16));
    scene.meshes.push_back(grid_cube(3));
    // A large mesh: a wavy sheet of 2 x 130 x 130 triangles (its tree is built in parts on several threads).
    gpu_scene::Mesh sheet;
    const int n = 130;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            sheet.positions.push_back({float(i) / n * 4 - 2, float(j) / n * 4 - 2, 0.2f * std::sin(float(i + 2 * j) * 0.3f)});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * (n + 1) + i);
            for (uint32_t k : {a, a + 1, a + uint32_t(n) + 2, a, a + uint32_t(n) + 2, a + uint32_t(n) + 1})
                sheet.indices.push_back(k);
        }
    set_bounds(&sheet);
    scene.meshes.push_back(std::move(sheet));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    for (int i = 0; i < 300; ++i) {
        const float s = 0.3f + u01(rng);
        const Vec3 scale = {s * (u01(rng) < 0.2f ? -1.0f : 1.0f), s * (0.5f + u01(rng)), s};
        scene.instances.push_back(instance(i % 100 == 0 ? 2u : uint32_t(i % 2), placed(6.28f * u01(rng), scale,
                                                                      {20 * u01(rng) - 10, 20 * u01(rng) - 10, 6 * u01(rng) - 3})));
    }
    const gpu_scene::Scene_Rays rays = gpu_scene::scene_rays_build(scene);
    ASSERT_TRUE(gpu_scene::scene_rays_fit(rays, scene));
    // The world's triangles, in double.
    struct World_Triangle {
        double a[3], b[3], c[3];
        uint32_t instance;
    };
    std::vector<World_Triangle> world;
    for (uint32_t i = 0; i < scene.instances.size(); ++i) {
        const gpu_scene::Instance& inst = scene.instances[i];
        const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        auto to_world = [&](uint32_t v, double out[3]) {
            for (int r = 0; r < 3; ++r) {
                out[r] = inst.transform.m[3][r];
                for (int c = 0; c < 3; ++c) out[r] += double(inst.transform.m[c][r]) * mesh.positions[v][size_t(c)];
            }
        };
        for (size_t k = 0; k + 2 < mesh.indices.size(); k += 3) {
            World_Triangle t;
            to_world(mesh.indices[k], t.a), to_world(mesh.indices[k + 1], t.b), to_world(mesh.indices[k + 2], t.c);
            t.instance = i;
            world.push_back(t);
        }
    }
    int agreed = 0, hits = 0, near_edges = 0;
    for (int r = 0; r < 200; ++r) {
        const Vec3 o = {30 * u01(rng) - 15, 30 * u01(rng) - 15, 30 * u01(rng) - 15};
        const Vec3 target = {20 * u01(rng) - 10, 20 * u01(rng) - 10, 6 * u01(rng) - 3};
        const Vec3 d = maths::normalize(target - o);
        const double od[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
        double best = INFINITY, best_margin = 1;
        uint32_t best_instance = gpu_scene::SCENE_RAYS_NONE;
        bool close_call = false;
        for (const World_Triangle& t : world) {
            double margin = 1;
            const double h = reference_triangle(od, dd, t.a, t.b, t.c, &margin);
            if (std::fabs(margin) < 1e-6) close_call = true;
            if (h < best) best = h, best_instance = t.instance, best_margin = margin;
        }
        (void)best_margin;
        const gpu_scene::Scene_Ray_Hit h = both(scene, rays, o, d);
        if (close_call) {
            ++near_edges;
            continue;
        }
        EXPECT_EQ(h.hit, best < INFINITY) << "ray " << r;
        if (h.hit && best < INFINITY) {
            EXPECT_NEAR(h.distance, best, 1e-4 * std::max(1.0, best)) << "ray " << r;
            if (std::fabs(h.distance - best) < 1e-6) EXPECT_EQ(h.instance, best_instance) << "ray " << r;
            ++hits;
        }
        ++agreed;
    }
    std::printf("%d rays met, %d agreed, %d near an edge\n", hits, agreed, near_edges);
    EXPECT_GT(hits, 50);
    EXPECT_LT(near_edges, 10);
    EXPECT_GT(agreed, 190);
}

// The worker builds beside the caller; reset stops it; a query built over
// other lists does not fit and is not used (the walk answers); one built
// before the scene was moved whole still fits.
TEST(SceneRays, TheWorkerBuildsAndAQueryThatDoesNotFitIsNotUsed) {
    Scene scene;
    scene.meshes.push_back(sphere(8, 8));
    for (int i = 0; i < 50; ++i) scene.instances.push_back(instance(0, placed(0, {1, 1, 1}, {3.0f * float(i), 0, 0})));
    gpu_scene::Scene_Rays_Worker worker;
    EXPECT_FALSE(gpu_scene::scene_rays_started(&worker));
    EXPECT_EQ(gpu_scene::scene_rays_wait(&worker), nullptr);
    gpu_scene::scene_rays_start(&worker, &scene);
    const gpu_scene::Scene_Rays* rays = gpu_scene::scene_rays_wait(&worker);
    ASSERT_NE(rays, nullptr);
    EXPECT_EQ(gpu_scene::scene_rays_ready(&worker), rays);
    EXPECT_TRUE(gpu_scene::scene_rays_fit(*rays, scene));
    const gpu_scene::Scene_Ray_Hit h = gpu_scene::scene_rays_nearest(scene, rays, {30, 0, 10}, {0, 0, -1});
    ASSERT_TRUE(h.hit);
    EXPECT_EQ(h.instance, 10u);
    // Half the instances gone: the old query no longer fits, the answer is still right.
    gpu_scene::Scene_Rays kept = *rays;
    gpu_scene::scene_rays_reset(&worker);
    EXPECT_FALSE(gpu_scene::scene_rays_started(&worker));
    scene.instances.resize(5);
    EXPECT_FALSE(gpu_scene::scene_rays_fit(kept, scene));
    EXPECT_FALSE(gpu_scene::scene_rays_nearest(scene, &kept, {30, 0, 10}, {0, 0, -1}).hit);
    EXPECT_EQ(gpu_scene::scene_rays_nearest(scene, &kept, {12, 0, 10}, {0, 0, -1}).instance, 4u);
    // A build started and reset at once leaves nothing behind (and the scene
    // may then change).
    for (int i = 0; i < 5; ++i) {
        gpu_scene::scene_rays_start(&worker, &scene);
        gpu_scene::scene_rays_reset(&worker);
    }
    EXPECT_EQ(gpu_scene::scene_rays_ready(&worker), nullptr);
    // A scene moved whole (as an importer's scene is taken by the window)
    // keeps its lists: a query built over it before still fits, and a worker
    // keeps it, ready at once.
    const gpu_scene::Scene_Rays built = gpu_scene::scene_rays_build(scene);
    Scene taken = std::move(scene);
    EXPECT_TRUE(gpu_scene::scene_rays_fit(built, taken));
    gpu_scene::scene_rays_keep(&worker, built);
    const gpu_scene::Scene_Rays* kept_ready = gpu_scene::scene_rays_ready(&worker);
    ASSERT_NE(kept_ready, nullptr);
    EXPECT_EQ(gpu_scene::scene_rays_nearest(taken, kept_ready, {12, 0, 10}, {0, 0, -1}).instance, 4u);
}

}  // namespace
