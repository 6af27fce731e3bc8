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

// ---------------------------------------------------------------------------
// The probe: a bounding volume hierarchy over boxes, for the instances' world
// boxes and, per mesh, its triangles.

struct Box {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    void take(Vec3 p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    void take(const Box& b) { take(b.lo), take(b.hi); }
    bool valid() const { return lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z; }
};

// A node holds `count` items from `first` of the order (a leaf) or, with
// count 0, two children: the next node and node `first`.
struct Node {
    Box box;
    uint32_t first = 0, count = 0;
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<uint32_t> order;  // item indices, leaves' runs
};

// Builds `tree` over the items' boxes, halving each node's items about the
// median of their centres along its box's longest side.
void _build(const std::vector<Box>& boxes, Tree* tree) {
    tree->nodes.clear();
    tree->order.clear();
    for (uint32_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].valid()) tree->order.push_back(i);
    if (tree->order.empty()) return;
    tree->nodes.reserve(2 * tree->order.size() / 2 + 1);
    struct Pending {
        uint32_t node, begin, end;
    };
    std::vector<Pending> stack;
    tree->nodes.push_back({});
    stack.push_back({0, 0, uint32_t(tree->order.size())});
    auto centre = [&](uint32_t i, int axis) {
        const Box& b = boxes[i];
        return axis == 0 ? b.lo.x + b.hi.x : axis == 1 ? b.lo.y + b.hi.y : b.lo.z + b.hi.z;
    };
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        Box box;
        for (uint32_t k = p.begin; k < p.end; ++k) box.take(boxes[tree->order[k]]);
        tree->nodes[p.node].box = box;
        if (p.end - p.begin <= 4) {
            tree->nodes[p.node].first = p.begin;
            tree->nodes[p.node].count = p.end - p.begin;
            continue;
        }
        const Vec3 size = box.hi - box.lo;
        const int axis = size.x >= size.y && size.x >= size.z ? 0 : size.y >= size.z ? 1 : 2;
        const uint32_t mid = p.begin + (p.end - p.begin) / 2;
        std::nth_element(tree->order.begin() + p.begin, tree->order.begin() + mid, tree->order.begin() + p.end,
                         [&](uint32_t a, uint32_t b) { return centre(a, axis) < centre(b, axis); });
        const uint32_t left = uint32_t(tree->nodes.size()), right = left + 1;
        tree->nodes.push_back({});
        tree->nodes.push_back({});
        // Children sit side by side: the node names its first.
        tree->nodes[p.node].first = left;
        tree->nodes[p.node].count = 0;
        stack.push_back({right, mid, p.end});
        stack.push_back({left, p.begin, mid});
    }
}

struct Ray {
    Vec3 o, d, inv;
};
Ray _ray(Vec3 o, Vec3 d) {
    auto inv = [](float v) { return v != 0.0f ? 1.0f / v : (std::signbit(v) ? -INFINITY : INFINITY); };
    return {o, d, {inv(d.x), inv(d.y), inv(d.z)}};
}

// The ray's entry into `b` when it enters before `t_max`, else infinity.
float _enter(const Ray& r, const Box& b, float t_max) {
    float lo = 0.0f, hi = t_max;
    const float o[3] = {r.o.x, r.o.y, r.o.z}, inv[3] = {r.inv.x, r.inv.y, r.inv.z};
    const float blo[3] = {b.lo.x, b.lo.y, b.lo.z}, bhi[3] = {b.hi.x, b.hi.y, b.hi.z};
    for (int i = 0; i < 3; ++i) {
        float t0 = (blo[i] - o[i]) * inv[i], t1 = (bhi[i] - o[i]) * inv[i];
        if (std::isnan(t0) || std::isnan(t1)) continue;  // along a face: counts as inside on this axis
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
        if (lo > hi) return INFINITY;
    }
    return lo;
}

// The nearest hit before `t_max` of the items `hit(item, t_max)` reports, nearer child first.
template <class Hit>
float _nearest(const Tree& tree, const Ray& r, float t_max, Hit&& hit) {
    if (tree.nodes.empty() || _enter(r, tree.nodes[0].box, t_max) == INFINITY) return INFINITY;
    float best = t_max;
    uint32_t stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = tree.nodes[stack[--top]];
        if (n.count > 0) {
            for (uint32_t k = n.first; k < n.first + n.count; ++k) best = std::min(best, hit(tree.order[k], best));
            continue;
        }
        const float a = _enter(r, tree.nodes[n.first].box, best), b = _enter(r, tree.nodes[n.first + 1].box, best);
        const uint32_t near = a <= b ? n.first : n.first + 1, far = a <= b ? n.first + 1 : n.first;
        if (std::max(a, b) < INFINITY && top < 63) stack[top++] = far;
        if (std::min(a, b) < INFINITY && top < 63) stack[top++] = near;
    }
    return best < t_max ? best : INFINITY;
}

// The distance along `r` to the triangle (a, b, c), either side, when below `t_max`.
float _triangle(const Ray& r, Vec3 a, Vec3 b, Vec3 c, float t_max) {
    const Vec3 e1 = b - a, e2 = c - a, p = maths::cross(r.d, e2);
    const float det = maths::dot(e1, p);
    if (!(std::fabs(det) > 1e-20f)) return INFINITY;
    const float inv = 1.0f / det;
    const Vec3 s = r.o - a;
    const float u = maths::dot(s, p) * inv;
    if (u < 0.0f || u > 1.0f) return INFINITY;
    const Vec3 q = maths::cross(s, e1);
    const float v = maths::dot(r.d, q) * inv;
    if (v < 0.0f || u + v > 1.0f) return INFINITY;
    const float t = maths::dot(e2, q) * inv;
    return t > 0.0f && t < t_max ? t : INFINITY;
}

}  // namespace

struct Fallback_Probe::Data {
    // What it was made for: a scene whose lists moved or changed length is
    // another scene.
    const void* instances = nullptr;
    const void* meshes = nullptr;
    size_t instance_count = 0, mesh_count = 0;
    Box all;                 // the box of every mesh the scene shows
    bool built = false;      // `top` and `mesh_trees` are made at the first ray
    Tree top;                // over the instances' world boxes
    std::vector<std::unique_ptr<Tree>> mesh_trees;  // by mesh, made when a ray first meets the mesh
};

Fallback_Probe::Fallback_Probe() = default;
Fallback_Probe::~Fallback_Probe() = default;
Fallback_Probe::Fallback_Probe(Fallback_Probe&&) noexcept = default;
Fallback_Probe& Fallback_Probe::operator=(Fallback_Probe&&) noexcept = default;

void fallback_probe_reset(Fallback_Probe* probe) { probe->data.reset(); }

namespace {

// The box about a box transformed by `t`: its middle carried over, its half
// sides spread by the absolute values of the transform's columns.
Box _world_box(const maths::Mat4& t, const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
    const Vec3 mid = {0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
    const Vec3 half = {0.5f * (hi[0] - lo[0]), 0.5f * (hi[1] - lo[1]), 0.5f * (hi[2] - lo[2])};
    const Vec3 c = maths::load3(t.m[3]) + maths::load3(t.m[0]) * mid.x + maths::load3(t.m[1]) * mid.y +
                   maths::load3(t.m[2]) * mid.z;
    Vec3 e = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const Vec3 col = maths::load3(t.m[k]);
        const float h = k == 0 ? half.x : k == 1 ? half.y : half.z;
        e = e + Vec3{std::fabs(col.x), std::fabs(col.y), std::fabs(col.z)} * h;
    }
    if (!std::isfinite(c.x + c.y + c.z + e.x + e.y + e.z)) return Box{};
    Box b;
    b.lo = c - e, b.hi = c + e;
    return b;
}

// The world box of instance `i`; none for one that shows nothing.
Box _instance_box(const Scene& scene, size_t i) {
    const Instance& inst = scene.instances[i];
    if (inst.mask == 0 || inst.mesh_index >= scene.meshes.size()) return Box{};
    const Mesh& mesh = scene.meshes[inst.mesh_index];
    if (mesh.indices.size() < 3 || !(mesh.bounds_min[0] <= mesh.bounds_max[0])) return Box{};
    return _world_box(inst.transform, mesh.bounds_min, mesh.bounds_max);
}

// The box of every instance; the trees wait for the first ray. Curves are
// left out: a cable, a fence or hair is no wall.
Fallback_Probe::Data& _probe_data(const Scene& scene, Fallback_Probe* probe) {
    auto& d = probe->data;
    if (d && d->instances == scene.instances.data() && d->instance_count == scene.instances.size() &&
        d->meshes == scene.meshes.data() && d->mesh_count == scene.meshes.size())
        return *d;
    d = std::make_unique<Fallback_Probe::Data>();
    d->instances = scene.instances.data(), d->instance_count = scene.instances.size();
    d->meshes = scene.meshes.data(), d->mesh_count = scene.meshes.size();
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const Box b = _instance_box(scene, i);
        if (b.valid()) d->all.take(b);
    }
    return *d;
}

const Tree& _mesh_tree(const Scene& scene, Fallback_Probe::Data& d, uint32_t mesh_index) {
    std::unique_ptr<Tree>& tree = d.mesh_trees[mesh_index];
    if (tree) return *tree;
    tree = std::make_unique<Tree>();
    const Mesh& mesh = scene.meshes[mesh_index];
    std::vector<Box> boxes(mesh.indices.size() / 3);
    for (size_t t = 0; t < boxes.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = mesh.indices[3 * t + size_t(k)];
            if (v >= mesh.positions.size()) {
                boxes[t] = Box{};
                break;
            }
            boxes[t].take(maths::vec3(mesh.positions[v]));
        }
    _build(boxes, tree.get());
    return *tree;
}

// The instance's transform inverted (its 3 x 3 part and translation), false
// for one that flattens space.
bool _invert_affine(const maths::Mat4& t, double out[4][3]) {
    const double a = t.m[0][0], b = t.m[1][0], c = t.m[2][0];
    const double d = t.m[0][1], e = t.m[1][1], f = t.m[2][1];
    const double g = t.m[0][2], h = t.m[1][2], i = t.m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (!(std::fabs(det) > 1e-30) || !std::isfinite(det)) return false;
    const double r[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                            {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                            {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    // Columns of the inverse (out[c][r]), then its translation.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) out[col][row] = r[row][col];
    for (int row = 0; row < 3; ++row)
        out[3][row] = -(r[row][0] * t.m[3][0] + r[row][1] * t.m[3][1] + r[row][2] * t.m[3][2]);
    return true;
}

// The one ray query the fallback lights make of the scene: the distance
// along the unit direction `dir` from `from` to the nearest mesh surface
// (either side) below `t_max`; infinity when it meets none. Curves are never
// met.
float _nearest_hit(const Scene& scene, Fallback_Probe::Data& d, Vec3 from, Vec3 dir, float t_max) {
    if (!d.built) {
        std::vector<Box> boxes(scene.instances.size());
        for (size_t i = 0; i < boxes.size(); ++i) boxes[i] = _instance_box(scene, i);
        _build(boxes, &d.top);
        d.mesh_trees.resize(scene.meshes.size());
        d.built = true;
    }
    const Ray world = _ray(from, dir);
    return _nearest(d.top, world, t_max, [&](uint32_t item, float best) {
        const Instance& inst = scene.instances[item];
        double inv[4][3];
        if (!_invert_affine(inst.transform, inv)) return INFINITY;
        // In the mesh's own space, with the direction left unnormalised so
        // that distances along it are the world's.
        Vec3 o, v;
        float* po = &o.x;
        float* pv = &v.x;
        for (int r = 0; r < 3; ++r) {
            po[r] = float(inv[0][r] * from.x + inv[1][r] * from.y + inv[2][r] * from.z + inv[3][r]);
            pv[r] = float(inv[0][r] * dir.x + inv[1][r] * dir.y + inv[2][r] * dir.z);
        }
        const Ray local = _ray(o, v);
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        const Tree& tree = _mesh_tree(scene, d, inst.mesh_index);
        return _nearest(tree, local, best, [&](uint32_t tri, float tb) {
            const uint32_t* ix = &mesh.indices[3 * size_t(tri)];
            return _triangle(local, maths::vec3(mesh.positions[ix[0]]), maths::vec3(mesh.positions[ix[1]]),
                             maths::vec3(mesh.positions[ix[2]]), tb);
        });
    });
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
    const Box& all = d.all;
    if (!all.valid() || f.eye.x < all.lo.x || f.eye.y < all.lo.y || f.eye.z < all.lo.z || f.eye.x > all.hi.x ||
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
