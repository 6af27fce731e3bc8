#include "ir_scene/gpu/scene_rays.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "common/cpu.h"
#include "ir_scene/gpu/framing.h"

namespace gpu_scene {

using maths::Vec3;

namespace {

// ---------------------------------------------------------------------------
// Boxes and trees.

struct Box {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    void take(Vec3 p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    void take(const Box& b) {
        lo = {std::min(lo.x, b.lo.x), std::min(lo.y, b.lo.y), std::min(lo.z, b.lo.z)};
        hi = {std::max(hi.x, b.hi.x), std::max(hi.y, b.hi.y), std::max(hi.z, b.hi.z)};
    }
    bool valid() const { return lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z; }
    float area() const {
        if (!valid()) return 0.0f;
        const Vec3 s = hi - lo;
        return s.x * s.y + s.y * s.z + s.z * s.x;
    }
};

float _axis(Vec3 v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// A node holds `count` items from `first` of the order (a leaf) or, with
// count 0, two children side by side: nodes `first` and `first + 1`.
struct Node {
    float lo[3], hi[3];
    uint32_t first = 0, count = 0;
};
static_assert(sizeof(Node) == 32);

Node _node(const Box& b, uint32_t first, uint32_t count) {
    return {{b.lo.x, b.lo.y, b.lo.z}, {b.hi.x, b.hi.y, b.hi.z}, first, count};
}

struct Tree {
    std::vector<Node> nodes;      // the root first; none when the tree holds nothing
    std::vector<uint32_t> order;  // item indices, leaves' runs
};

// The build. Items are split at the best of 16 bins along each axis of their
// centres' box by the surface area rule; past SPLIT_DEPTH levels (a run of
// lopsided splits) at their median instead, so a tree never outgrows the
// traversal's stack.
constexpr int BINS = 16;
constexpr uint32_t LEAF_MIN = 4;  // a range this small is a leaf
constexpr uint32_t LEAF_MAX = 8;  // ... and one this large never is
constexpr uint32_t WIDEST_ONLY = 4096;
constexpr int SPLIT_DEPTH = 32;
constexpr int STACK = 96;
// A range of at least this many items is split across threads.
constexpr uint32_t PARALLEL_MIN = 32768;

struct Builder {
    const Box* boxes;
    const Vec3* centres;  // of the boxes
    uint32_t* order;
    const std::atomic<bool>* cancel;
    int parallel_depth;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

Vec3 _centre(const Box& b) { return (b.lo + b.hi) * 0.5f; }

// The bounds of the items in [begin, end) and of their centres.
void _range_bounds(const Builder& b, uint32_t begin, uint32_t end, Box* box, Box* centres) {
    for (uint32_t k = begin; k < end; ++k) {
        box->take(b.boxes[b.order[k]]);
        centres->take(b.centres[b.order[k]]);
    }
}

// Where [begin, end) splits; `end` makes it a leaf.
uint32_t _split(const Builder& b, uint32_t begin, uint32_t end, const Box& box, const Box& centres, int depth) {
    const uint32_t n = end - begin;
    if (n <= LEAF_MIN) return end;
    const Vec3 extent = centres.hi - centres.lo;
    const int widest = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
    auto median = [&] {
        const uint32_t mid = begin + n / 2;
        std::nth_element(b.order + begin, b.order + mid, b.order + end, [&](uint32_t x, uint32_t y) {
            return _axis(b.centres[x], widest) < _axis(b.centres[y], widest);
        });
        return mid;
    };
    if (!(_axis(extent, widest) > 0.0f)) return n <= LEAF_MAX ? end : begin + n / 2;  // all centres at one point
    if (depth >= SPLIT_DEPTH) return median();
    float best_cost = INFINITY;
    int best_axis = -1, best_bin = 0;
    // The items into bins along all three axes in one pass.
    Box bin_box[3][BINS];
    uint32_t bin_count[3][BINS] = {};
    // (A large range is binned along its centres' widest axis alone: the
    // upper levels cost a third, for trees about as good.)
    float scale[3];
    for (int axis = 0; axis < 3; ++axis) {
        const float size = _axis(extent, axis);
        scale[axis] = size > 0.0f && (n <= WIDEST_ONLY || axis == widest) ? float(BINS) / size : 0.0f;
    }
    const Vec3 lo = centres.lo;
    for (uint32_t k = begin; k < end; ++k) {
        const uint32_t item = b.order[k];
        const Vec3 c = b.centres[item];
        const int i[3] = {std::min(BINS - 1, int((c.x - lo.x) * scale[0])), std::min(BINS - 1, int((c.y - lo.y) * scale[1])),
                          std::min(BINS - 1, int((c.z - lo.z) * scale[2]))};
        for (int axis = 0; axis < 3; ++axis) {
            if (!(scale[axis] > 0.0f)) continue;
            bin_count[axis][i[axis]]++;
            bin_box[axis][i[axis]].take(b.boxes[item]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (!(scale[axis] > 0.0f)) continue;
        float right_area[BINS];
        uint32_t right_count[BINS];
        Box acc;
        uint32_t count = 0;
        for (int i = BINS - 1; i > 0; --i) {
            acc.take(bin_box[axis][i]);
            count += bin_count[axis][i];
            right_area[i] = acc.area();
            right_count[i] = count;
        }
        acc = Box{};
        count = 0;
        for (int i = 0; i < BINS - 1; ++i) {
            acc.take(bin_box[axis][i]);
            count += bin_count[axis][i];
            if (count == 0 || right_count[i + 1] == 0) continue;
            const float cost = acc.area() * float(count) + right_area[i + 1] * float(right_count[i + 1]);
            if (cost < best_cost) best_cost = cost, best_axis = axis, best_bin = i;
        }
    }
    if (best_axis < 0) return median();
    // A split that costs more than testing every item (with one box test per
    // child) is not made in a small range.
    if (n <= LEAF_MAX && best_cost + box.area() >= float(n) * box.area()) return end;
    const float axis_lo = _axis(lo, best_axis), axis_scale = scale[best_axis];
    uint32_t* mid = std::partition(b.order + begin, b.order + end, [&](uint32_t item) {
        return std::min(BINS - 1, int((_axis(b.centres[item], best_axis) - axis_lo) * axis_scale)) <= best_bin;
    });
    const uint32_t m = uint32_t(mid - b.order);
    return m == begin || m == end ? median() : m;
}

// The tree over [begin, end), its root first, built on this thread.
std::vector<Node> _build_serial(const Builder& b, uint32_t begin, uint32_t end, int depth) {
    std::vector<Node> nodes;
    nodes.reserve(2 * size_t(end - begin) / 3 + 1);
    struct Pending {
        uint32_t node, begin, end;
        int depth;
    };
    std::vector<Pending> stack;
    nodes.push_back({});
    stack.push_back({0, begin, end, depth});
    uint32_t made = 0;
    while (!stack.empty()) {
        if ((++made & 1023) == 0 && b.cancelled()) return {};
        const Pending p = stack.back();
        stack.pop_back();
        Box box, centres;
        _range_bounds(b, p.begin, p.end, &box, &centres);
        const uint32_t mid = _split(b, p.begin, p.end, box, centres, p.depth);
        if (mid == p.end) {
            nodes[p.node] = _node(box, p.begin, p.end - p.begin);
            continue;
        }
        const uint32_t left = uint32_t(nodes.size());
        nodes[p.node] = _node(box, left, 0);
        nodes.push_back({});
        nodes.push_back({});
        stack.push_back({left + 1, mid, p.end, p.depth + 1});
        stack.push_back({left, p.begin, mid, p.depth + 1});
    }
    return nodes;
}

// The tree over [begin, end), its root first: the two halves of a large range
// are built at once on two threads, then joined.
std::vector<Node> _build_range(const Builder& b, uint32_t begin, uint32_t end, int depth) {
    if (end - begin < PARALLEL_MIN || depth >= b.parallel_depth) return _build_serial(b, begin, end, depth);
    Box box, centres;
    _range_bounds(b, begin, end, &box, &centres);
    const uint32_t mid = _split(b, begin, end, box, centres, depth);
    if (mid == end) return {_node(box, begin, end - begin)};
    std::future<std::vector<Node>> left_half =
        std::async(std::launch::async, [&] { return _build_range(b, begin, mid, depth + 1); });
    std::vector<Node> right = _build_range(b, mid, end, depth + 1);
    std::vector<Node> left = left_half.get();
    if (left.empty() || right.empty()) return {};  // cancelled
    // Root, both children's roots, then the rest of each: a child's node i
    // (past its root) lands at a fixed offset, so its children stay side by side.
    std::vector<Node> nodes;
    nodes.reserve(1 + left.size() + right.size());
    const uint32_t left_size = uint32_t(left.size());
    auto left_at = [&](uint32_t i) { return i == 0 ? 1u : i + 2u; };
    auto right_at = [&](uint32_t i) { return i == 0 ? 2u : left_size + 1u + i; };
    auto moved = [](Node n, auto at) {
        if (n.count == 0) n.first = at(n.first);
        return n;
    };
    nodes.push_back(_node(box, 1, 0));
    nodes.push_back(moved(left[0], left_at));
    nodes.push_back(moved(right[0], right_at));
    for (uint32_t i = 1; i < left.size(); ++i) nodes.push_back(moved(left[i], left_at));
    for (uint32_t i = 1; i < right.size(); ++i) nodes.push_back(moved(right[i], right_at));
    return nodes;
}

int _parallel_depth() {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int depth = 0;
    while ((1u << depth) < threads && depth < 6) ++depth;
    return depth;
}

// Builds `tree` over the items whose boxes are valid. False when cancelled.
bool _build(const std::vector<Box>& boxes, Tree* tree, const std::atomic<bool>* cancel) {
    tree->nodes.clear();
    tree->order.clear();
    for (uint32_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].valid()) tree->order.push_back(i);
    if (tree->order.empty()) return true;
    std::vector<Vec3> centres(boxes.size());
    for (uint32_t i : tree->order) centres[i] = _centre(boxes[i]);
    const Builder b = {boxes.data(), centres.data(), tree->order.data(), cancel, _parallel_depth()};
    tree->nodes = _build_range(b, 0, uint32_t(tree->order.size()), 0);
    tree->nodes.shrink_to_fit();
    tree->order.shrink_to_fit();
    return !tree->nodes.empty();
}

// ---------------------------------------------------------------------------
// Meshes: the triangles a query meets.

bool _finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Calls `take(first)` for every triangle a query meets, by its first index:
// in a mesh with parts, those its parts cover (each part from its first index
// in steps of three); else all of them.
template <class Take>
void _each_triangle(const Mesh& mesh, Take&& take) {
    const size_t count = mesh.indices.size();
    if (mesh.submeshes.empty()) {
        for (size_t i = 0; i + 2 < count; i += 3) take(uint32_t(i));
        return;
    }
    for (const SubMesh& part : mesh.submeshes) {
        const size_t end = std::min<size_t>(size_t(part.indices_start) + part.indices_count, count);
        for (size_t i = part.indices_start; i + 2 < end; i += 3) take(uint32_t(i));
    }
}

// The triangle at `first` of `mesh`: false when an index is out of range or
// a corner is not finite.
bool _corners(const Mesh& mesh, uint32_t first, Vec3* a, Vec3* b, Vec3* c) {
    const uint32_t* ix = &mesh.indices[first];
    const size_t n = mesh.positions.size();
    if (ix[0] >= n || ix[1] >= n || ix[2] >= n) return false;
    *a = maths::vec3(mesh.positions[ix[0]]), *b = maths::vec3(mesh.positions[ix[1]]),
    *c = maths::vec3(mesh.positions[ix[2]]);
    return _finite(*a) && _finite(*b) && _finite(*c);
}

// The part holding the triangle at `first`: the first part that covers it.
int32_t _part_of(const Mesh& mesh, uint32_t first) {
    if (mesh.submeshes.empty()) return 0;
    for (size_t k = 0; k < mesh.submeshes.size(); ++k) {
        const SubMesh& part = mesh.submeshes[k];
        const size_t end = std::min<size_t>(size_t(part.indices_start) + part.indices_count, mesh.indices.size());
        if (first >= part.indices_start && size_t(first) + 2 < end && (first - part.indices_start) % 3 == 0)
            return int32_t(k);
    }
    return 0;
}

// The mesh's tree over its triangles (the order holds their first indices).
bool _mesh_tree(const Mesh& mesh, Tree* tree, const std::atomic<bool>* cancel) {
    std::vector<Box> boxes;
    std::vector<uint32_t> firsts;
    std::vector<bool> seen(mesh.submeshes.empty() ? 0 : mesh.indices.size());
    _each_triangle(mesh, [&](uint32_t first) {
        if (!seen.empty()) {
            if (seen[first]) return;
            seen[first] = true;
        }
        Vec3 a, b, c;
        if (!_corners(mesh, first, &a, &b, &c)) return;
        Box box;
        box.take(a), box.take(b), box.take(c);
        boxes.push_back(box);
        firsts.push_back(first);
    });
    if (!_build(boxes, tree, cancel)) return false;
    for (uint32_t& item : tree->order) item = firsts[item];
    return true;
}

// ---------------------------------------------------------------------------
// Rays.

// A ray with what its box and triangle tests need: its inverse direction, and
// the shear that turns it onto the axis it runs most along.
struct Ray {
    Vec3 o, d, inv;
    int kx, ky, kz;
    float sx, sy, sz;
};

Ray _ray(Vec3 o, Vec3 d) {
    Ray r;
    r.o = o, r.d = d;
    auto inv = [](float v) { return 1.0f / v; };  // 1 / +-0 is +-infinity
    r.inv = {inv(d.x), inv(d.y), inv(d.z)};
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    r.kz = ax >= ay && ax >= az ? 0 : ay >= az ? 1 : 2;
    r.kx = (r.kz + 1) % 3;
    r.ky = (r.kx + 1) % 3;
    const float dz = _axis(d, r.kz);
    if (dz < 0.0f) std::swap(r.kx, r.ky);
    r.sx = _axis(d, r.kx) / dz;
    r.sy = _axis(d, r.ky) / dz;
    r.sz = 1.0f / dz;
    return r;
}

// Widens a box's far distance by the rounding its slab distances can carry,
// so a triangle on a box's face is never missed by the box.
constexpr float FAR_WIDEN = 1.0f + 4.0f * 1.1920929e-7f;

// The ray's entry into the node's box when it enters within (t_min, t_max),
// else infinity.
float _enter(const Ray& r, const Node& n, float t_min, float t_max) {
    float lo = t_min, hi = t_max;
    const float o[3] = {r.o.x, r.o.y, r.o.z}, inv[3] = {r.inv.x, r.inv.y, r.inv.z};
    for (int i = 0; i < 3; ++i) {
        float t0 = (n.lo[i] - o[i]) * inv[i], t1 = (n.hi[i] - o[i]) * inv[i];
        if (std::isnan(t0) || std::isnan(t1)) continue;  // along a face, within it on this axis
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1 * FAR_WIDEN);
        if (lo > hi) return INFINITY;
    }
    return lo;
}

// The watertight test: the distance to the triangle (a, b, c), either face,
// when strictly within (t_min, t_max), else infinity.
float _triangle(const Ray& r, Vec3 a, Vec3 b, Vec3 c, float t_min, float t_max) {
    const Vec3 A = a - r.o, B = b - r.o, C = c - r.o;
    const float az = _axis(A, r.kz), bz = _axis(B, r.kz), cz = _axis(C, r.kz);
    const float ax = _axis(A, r.kx) - r.sx * az, ay = _axis(A, r.ky) - r.sy * az;
    const float bx = _axis(B, r.kx) - r.sx * bz, by = _axis(B, r.ky) - r.sy * bz;
    const float cx = _axis(C, r.kx) - r.sx * cz, cy = _axis(C, r.ky) - r.sy * cz;
    float u = cx * by - cy * bx, v = ax * cy - ay * cx, w = bx * ay - by * ax;
    if (u == 0.0f || v == 0.0f || w == 0.0f) {
        // On an edge in float: its sign decided in double.
        u = float(double(cx) * double(by) - double(cy) * double(bx));
        v = float(double(ax) * double(cy) - double(ay) * double(cx));
        w = float(double(bx) * double(ay) - double(by) * double(ax));
    }
    if ((u < 0.0f || v < 0.0f || w < 0.0f) && (u > 0.0f || v > 0.0f || w > 0.0f)) return INFINITY;
    const float det = u + v + w;
    if (!(det != 0.0f)) return INFINITY;
    const float t = (u * r.sz * az + v * r.sz * bz + w * r.sz * cz) / det;
    return t > t_min && t < t_max ? t : INFINITY;
}

// The nearest item `hit(item, t_max)` reports within (t_min, t_max), nearer
// child first; infinity for none.
template <class Hit>
float _nearest(const Tree& tree, const Ray& r, float t_min, float t_max, Hit&& hit) {
    if (tree.nodes.empty() || _enter(r, tree.nodes[0], t_min, t_max) == INFINITY) return INFINITY;
    float best = t_max;
    uint32_t stack[STACK];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = tree.nodes[stack[--top]];
        if (n.count > 0) {
            for (uint32_t k = n.first; k < n.first + n.count; ++k) best = std::min(best, hit(tree.order[k], best));
            continue;
        }
        const float a = _enter(r, tree.nodes[n.first], t_min, best), b = _enter(r, tree.nodes[n.first + 1], t_min, best);
        const uint32_t near = a <= b ? n.first : n.first + 1, far = a <= b ? n.first + 1 : n.first;
        if (std::max(a, b) < INFINITY) stack[top++] = far;
        if (std::min(a, b) < INFINITY) stack[top++] = near;
    }
    return best < t_max ? best : INFINITY;
}

// The ray carried into the instance's space (the inverse of its transform's
// 3 x 3 part and translation, worked out in double); false for a transform
// that flattens space or whose inverse leaves the float range.
bool _local_ray(const maths::Mat4& t, Vec3 o, Vec3 d, Ray* out) {
    const double a = t.m[0][0], b = t.m[1][0], c = t.m[2][0];
    const double e = t.m[0][1], f = t.m[1][1], g = t.m[2][1];
    const double h = t.m[0][2], i = t.m[1][2], j = t.m[2][2];
    const double det = a * (f * j - g * i) - b * (e * j - g * h) + c * (e * i - f * h);
    if (!(det != 0.0) || !std::isfinite(det)) return false;
    const double r[3][3] = {{(f * j - g * i) / det, (c * i - b * j) / det, (b * g - c * f) / det},
                            {(g * h - e * j) / det, (a * j - c * h) / det, (c * e - a * g) / det},
                            {(e * i - f * h) / det, (b * h - a * i) / det, (a * f - b * e) / det}};
    const double p[3] = {double(o.x) - t.m[3][0], double(o.y) - t.m[3][1], double(o.z) - t.m[3][2]};
    const double v[3] = {d.x, d.y, d.z};
    float lo[3], ld[3];
    for (int row = 0; row < 3; ++row) {
        lo[row] = float(r[row][0] * p[0] + r[row][1] * p[1] + r[row][2] * p[2]);
        ld[row] = float(r[row][0] * v[0] + r[row][1] * v[1] + r[row][2] * v[2]);
    }
    const Vec3 local_o = {lo[0], lo[1], lo[2]}, local_d = {ld[0], ld[1], ld[2]};
    if (!_finite(local_o) || !_finite(local_d) || !(maths::dot(local_d, local_d) > 0.0f)) return false;
    *out = _ray(local_o, local_d);
    return true;
}

bool _instance_usable(const Scene& scene, const Instance& inst) {
    return inst.mask != 0 && inst.mesh_index < scene.meshes.size();
}

// The world box of the instance whose mesh's triangles' box is `local`;
// empty when a corner lies beyond what framing takes.
Box _world_box(const Instance& inst, const Box& local) {
    if (!local.valid()) return {};
    Framing_Box f;
    framing_box_add_box(&f, {local.lo.x, local.lo.y, local.lo.z}, {local.hi.x, local.hi.y, local.hi.z},
                        &inst.transform);
    if (f.left_out > 0 || f.taken == 0) return {};
    return {f.lo, f.hi};
}

Box _node_box(const Node& n) { return {{n.lo[0], n.lo[1], n.lo[2]}, {n.hi[0], n.hi[1], n.hi[2]}}; }

}  // namespace

// ---------------------------------------------------------------------------

struct Scene_Rays::Data {
    // What the trees were built over: lists that moved or changed length are
    // another scene's. (A scene moved whole keeps its lists where they are.)
    const void* instance_list = nullptr;
    const void* mesh_list = nullptr;
    size_t instance_count = 0, mesh_count = 0;
    Tree top;                               // items: instances
    std::vector<Tree> meshes;               // by mesh: empty for one no instance meets
};

Scene_Rays scene_rays_build(const Scene& scene, const std::atomic<bool>* cancel) {
    auto data = std::make_shared<Scene_Rays::Data>();
    data->instance_list = scene.instances.data(), data->instance_count = scene.instances.size();
    data->mesh_list = scene.meshes.data(), data->mesh_count = scene.meshes.size();
    // Per mesh an instance meets, its tree: the largest first, threads
    // claiming meshes in turn.
    std::vector<uint8_t> used(scene.meshes.size());
    for (const Instance& inst : scene.instances)
        if (_instance_usable(scene, inst)) used[inst.mesh_index] = 1;
    std::vector<uint32_t> todo;
    for (uint32_t m = 0; m < used.size(); ++m)
        if (used[m] && scene.meshes[m].indices.size() >= 3) todo.push_back(m);
    std::sort(todo.begin(), todo.end(), [&](uint32_t a, uint32_t b) {
        return scene.meshes[a].indices.size() > scene.meshes[b].indices.size();
    });
    data->meshes.resize(scene.meshes.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < todo.size();)
            if (!_mesh_tree(scene.meshes[todo[k]], &data->meshes[todo[k]], cancel)) failed = true;
    };
    const size_t helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, todo.size());
    {
        std::vector<std::thread> threads;
        for (size_t t = 1; t < helpers; ++t) threads.emplace_back(work);
        work();
        for (std::thread& t : threads) t.join();
    }
    if (failed) return {};
    std::vector<Box> boxes(scene.instances.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const Instance& inst = scene.instances[i];
        if (!_instance_usable(scene, inst)) continue;
        const Tree& tree = data->meshes[inst.mesh_index];
        if (!tree.nodes.empty()) boxes[i] = _world_box(inst, _node_box(tree.nodes[0]));
    }
    if (!_build(boxes, &data->top, cancel)) return {};
    return {std::move(data)};
}

bool scene_rays_fit(const Scene_Rays& rays, const Scene& scene) {
    const Scene_Rays::Data* d = rays.data.get();
    return d && d->instance_list == scene.instances.data() && d->instance_count == scene.instances.size() &&
           d->mesh_list == scene.meshes.data() && d->mesh_count == scene.meshes.size();
}

namespace {

// Every usable instance and every triangle it meets, with the same tests: the
// answer of a query that was not built.
Scene_Ray_Hit _walk(const Scene& scene, Vec3 origin, Vec3 direction, float t_min, float t_max) {
    Scene_Ray_Hit best;
    float nearest = t_max;
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const Instance& inst = scene.instances[i];
        Ray local;
        if (!_instance_usable(scene, inst) || !_local_ray(inst.transform, origin, direction, &local)) continue;
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        _each_triangle(mesh, [&](uint32_t first) {
            Vec3 a, b, c;
            if (!_corners(mesh, first, &a, &b, &c)) return;
            const float t = _triangle(local, a, b, c, t_min, nearest);
            if (!(t < nearest)) return;
            nearest = t;
            best.hit = true, best.distance = t;
            best.instance = uint32_t(i), best.mesh = inst.mesh_index, best.first_index = first;
        });
    }
    if (!best.hit) return best;
    const Instance& inst = scene.instances[best.instance];
    const Mesh& mesh = scene.meshes[inst.mesh_index];
    Box local;
    _each_triangle(mesh, [&](uint32_t first) {
        Vec3 a, b, c;
        if (_corners(mesh, first, &a, &b, &c)) local.take(a), local.take(b), local.take(c);
    });
    const Box world = _world_box(inst, local);
    best.box_lo = world.lo, best.box_hi = world.hi;
    best.submesh = _part_of(mesh, best.first_index);
    return best;
}

}  // namespace

Scene_Ray_Hit scene_rays_nearest(const Scene& scene, const Scene_Rays* rays, Vec3 origin, Vec3 direction, float t_min,
                                 float t_max) {
    if (!_finite(origin) || !_finite(direction) || !(maths::dot(direction, direction) > 0.0f) || !(t_min < t_max))
        return {};
    if (!rays || !scene_rays_fit(*rays, scene)) return _walk(scene, origin, direction, t_min, t_max);
    const Scene_Rays::Data& d = *rays->data;
    const Ray world = _ray(origin, direction);
    Scene_Ray_Hit best;
    _nearest(d.top, world, t_min, t_max, [&](uint32_t item, float limit) {
        const Instance& inst = scene.instances[item];
        Ray local;
        if (!_local_ray(inst.transform, origin, direction, &local)) return INFINITY;
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        uint32_t met = 0;
        const float t = _nearest(d.meshes[inst.mesh_index], local, t_min, limit, [&](uint32_t first, float tb) {
            Vec3 a, b, c;
            if (!_corners(mesh, first, &a, &b, &c)) return INFINITY;
            const float h = _triangle(local, a, b, c, t_min, tb);
            if (h < tb) met = first;
            return h;
        });
        if (t < limit) {
            best.hit = true, best.distance = t;
            best.instance = item, best.mesh = inst.mesh_index, best.first_index = met;
        }
        return t;
    });
    if (!best.hit) return best;
    const Instance& inst = scene.instances[best.instance];
    const Box box = _world_box(inst, _node_box(d.meshes[inst.mesh_index].nodes[0]));
    best.box_lo = box.lo, best.box_hi = box.hi;
    best.submesh = _part_of(scene.meshes[best.mesh], best.first_index);
    return best;
}

float scene_rays_distance(const Scene& scene, const Scene_Rays* rays, Vec3 origin, Vec3 direction, float t_max) {
    return scene_rays_nearest(scene, rays, origin, direction, 0.0f, t_max).distance;
}

size_t scene_rays_bytes(const Scene_Rays& rays) {
    if (!rays.data) return 0;
    auto bytes = [](const Tree& t) { return t.nodes.capacity() * sizeof(Node) + t.order.capacity() * sizeof(uint32_t); };
    size_t total = sizeof(Scene_Rays::Data) + bytes(rays.data->top);
    for (const Tree& t : rays.data->meshes) total += sizeof(Tree) + bytes(t);
    return total;
}

void scene_rays_bounds(const Scene_Rays& rays, Vec3* lo, Vec3* hi) {
    const Box b = rays.data && !rays.data->top.nodes.empty() ? _node_box(rays.data->top.nodes[0]) : Box{};
    *lo = b.lo, *hi = b.hi;
}

// ---------------------------------------------------------------------------
// The worker.

struct Scene_Rays_Worker::State {
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    Scene_Rays rays;
};

Scene_Rays_Worker::Scene_Rays_Worker() = default;
Scene_Rays_Worker::~Scene_Rays_Worker() { scene_rays_reset(this); }

void scene_rays_start(Scene_Rays_Worker* worker, const Scene* scene) {
    scene_rays_reset(worker);
    worker->state = std::make_unique<Scene_Rays_Worker::State>();
    Scene_Rays_Worker::State* s = worker->state.get();
    s->thread = std::thread([s, scene] {
        common::lower_this_thread_priority();
        s->rays = scene_rays_build(*scene, &s->cancel);
        s->done.store(true, std::memory_order_release);
    });
}

const Scene_Rays* scene_rays_ready(const Scene_Rays_Worker* worker) {
    const Scene_Rays_Worker::State* s = worker->state.get();
    if (!s || !s->done.load(std::memory_order_acquire)) return nullptr;
    return &s->rays;
}

const Scene_Rays* scene_rays_wait(Scene_Rays_Worker* worker) {
    Scene_Rays_Worker::State* s = worker->state.get();
    if (!s) return nullptr;
    if (s->thread.joinable()) s->thread.join();
    return &s->rays;
}

bool scene_rays_started(const Scene_Rays_Worker* worker) { return worker->state != nullptr; }

void scene_rays_keep(Scene_Rays_Worker* worker, Scene_Rays rays) {
    scene_rays_reset(worker);
    worker->state = std::make_unique<Scene_Rays_Worker::State>();
    worker->state->rays = std::move(rays);
    worker->state->done.store(true, std::memory_order_release);
}

void scene_rays_reset(Scene_Rays_Worker* worker) {
    Scene_Rays_Worker::State* s = worker->state.get();
    if (!s) return;
    s->cancel.store(true);
    if (s->thread.joinable()) s->thread.join();
    worker->state.reset();
}

}  // namespace gpu_scene
