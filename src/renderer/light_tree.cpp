/*
 * Builds a binary tree over the lights whose nodes bound position, energy and emission directions.
 * Each light is first reduced to a bounds record; the recursion then appends a node for a range of
 * records, reorders that range in place around the cheapest cut it finds, and descends into both
 * parts. Parents are appended before their children and the left subtree before the right, so a
 * left child sits right after its parent and only the right child's index is stored. A leaf stores
 * its light's index instead, and the leaf map leads from a light back to its leaf. The output
 * arrays must be sized before the recursion starts.
 */
#include "renderer/light_tree.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "common/memory.h"
#include "maths/maths.h"

namespace renderer {

namespace {

constexpr float PI = 3.14159265358979323846f;
// Parent index stored in the root.
constexpr uint32_t NO_PARENT = 0xFFFFFFFFu;
constexpr int BUCKETS = 12;

using V3 = maths::Vec3;

V3 _column(const Light& light, int c) {
    const auto& col = light.transform[c];
    return {col.x, col.y, col.z};
}

// A cone of directions: unit axis and half angle.
struct Cone {
    // Half angles are in radians: 0 is a single direction, PI the whole sphere.
    V3 axis;
    float theta;
};

// The smallest cone (in this construction) holding both cones; `a` is the
// accumulated bound and wins ties.
Cone _cone_union(Cone a, Cone b) {
    const Cone& wide = b.theta > a.theta ? b : a;
    const Cone& narrow = b.theta > a.theta ? a : b;
    // A cone over the whole sphere holds everything (the test below would
    // decide the same after the arc cosine).
    if (wide.theta >= PI) return wide;
    // Rounding can push the dot product of two unit vectors slightly past 1, where the arc cosine
    // is NaN.
    float theta_d = std::acos(std::clamp(maths::dot(a.axis, b.axis), -1.0f, 1.0f));
    // The wide cone already reaches past the far edge of the narrow one.
    if (wide.theta >= std::min(narrow.theta + theta_d, PI)) return wide;
    // The new cone spans from the wide cone's outer edge to the narrow one's. With half angles 0.5
    // and 0.1 and axes 1.0 apart, theta is 0.8 and the wide axis turns by 0.3 towards the narrow
    // one, covering -0.5 to 1.1.
    float theta = (wide.theta + theta_d + narrow.theta) * 0.5f;
    if (theta >= PI) return {wide.axis, PI};
    // The part of the narrow axis perpendicular to the wide one gives the direction to turn in. It
    // vanishes for parallel or opposite axes, and the wide axis is then kept.
    V3 o = narrow.axis - (wide.axis * std::cos(theta_d));
    if (maths::length(o) > 1e-6f) {
        float rot = theta - wide.theta;
        V3 axis = (wide.axis * std::cos(rot)) + (maths::normalize(o) * std::sin(rot));
        return {maths::normalize(axis), theta};
    }
    return {wide.axis, theta};
}

// Each side is at least 1e-4, so flat and point-like boxes keep a positive area and their energy
// still counts in the split cost: a 1 x 1 x 0 box measures 2.0004.
float _box_area(const float lo[3], const float hi[3]) {
    float dx = std::max(hi[0] - lo[0], 1e-4f);
    float dy = std::max(hi[1] - lo[1], 1e-4f);
    float dz = std::max(hi[2] - lo[2], 1e-4f);
    return 2.0f * (dx * dy + dy * dz + dz * dx);
}

// Union of light bounds: box, energy, orientation cone and emission spread.
struct Aggregate {
    float lo[3], hi[3];
    Cone cone;
    float theta_e;
    float energy;
    // Zero marks an empty aggregate, whose box is inverted and whose cone is only a placeholder.
    uint32_t count;
};

// The inverted infinite box lets the first minimum and maximum take over the first light's box
// unchanged.
Aggregate _empty_aggregate() {
    Aggregate a;
    for (int i = 0; i < 3; ++i) {
        a.lo[i] = INFINITY;
        a.hi[i] = -INFINITY;
    }
    a.cone = {{0, 0, 1}, 0};
    a.theta_e = 0;
    a.energy = 0;
    a.count = 0;
    return a;
}

void _add_bounds(Aggregate* a, const Light_Bounds& b) {
    for (int i = 0; i < 3; ++i) {
        a->lo[i] = std::min(a->lo[i], b.bbox_min[i]);
        a->hi[i] = std::max(a->hi[i], b.bbox_max[i]);
    }
    Cone c = {maths::load3(b.axis), b.theta_o};
    // The first cone is copied, not joined: a union with the placeholder along +z would widen it
    // for no reason.
    if (a->count == 0) {
        a->cone = c;
        a->theta_e = b.theta_e;
    } else {
        a->cone = _cone_union(a->cone, c);
        a->theta_e = std::max(a->theta_e, b.theta_e);
    }
    a->energy += b.energy;
    a->count += 1;
}

void _merge(Aggregate* a, const Aggregate& b) {
    // An empty bucket must leave the sum untouched, for its placeholder cone would otherwise enter
    // the union.
    if (b.count == 0) return;
    if (a->count == 0) {
        *a = b;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        a->lo[i] = std::min(a->lo[i], b.lo[i]);
        a->hi[i] = std::max(a->hi[i], b.hi[i]);
    }
    a->cone = _cone_union(a->cone, b.cone);
    a->theta_e = std::max(a->theta_e, b.theta_e);
    a->energy += b.energy;
    a->count += b.count;
}

int _bucket(float value, float lo, float extent) {
    // With lo = 0 and an extent of 6, the value 2.5 lands in bucket 5. The upper end itself gives
    // 12 and is clamped to bucket 11 below. The extent must not be zero.
    float f = std::trunc((float)BUCKETS / extent * (value - lo));
    // Compare as float first so that huge or NaN positions stay in range.
    if (!(f >= 0.0f)) return 0;
    if (f >= (float)(BUCKETS - 1)) return BUCKETS - 1;
    return (int)f;
}

// Split search over one bucketing of the records; `area_term` selects the
// spatial cost (with box areas) or the orientation-only cost.
struct Split {
    // `k` is the last bucket on the left side. It stays -1 when no cut costs less than the
    // starting value.
    float cost = 1e30f;
    int k = -1;
};

// Sums from both ends are kept, left[i] over buckets 0 to i and right[i] over i to 11, so each of
// the 11 cuts is priced without revisiting records. `best` is both input and output: a cut must
// beat the cost it arrives with.
void _sweep(const Aggregate buckets[BUCKETS], bool area_term, float extent_ratio, Split* best) {
    Aggregate left[BUCKETS];
    Aggregate right[BUCKETS];
    Aggregate acc = _empty_aggregate();
    for (int i = 0; i < BUCKETS; ++i) {
        _merge(&acc, buckets[i]);
        left[i] = acc;
    }
    acc = _empty_aggregate();
    for (int i = BUCKETS - 1; i >= 0; --i) {
        _merge(&acc, buckets[i]);
        right[i] = acc;
    }
    for (int k = BUCKETS - 2; k >= 0; --k) {
        const Aggregate& l = left[k];
        const Aggregate& r = right[k + 1];
        // A cut with an empty side separates nothing, so a chosen cut has records on both sides.
        if (l.count == 0 || r.count == 0) continue;
        float ml = std::max(light_cone_measure(l.cone.theta, l.theta_e), 1e-4f);
        float mr = std::max(light_cone_measure(r.cone.theta, r.theta_e), 1e-4f);
        float cost;
        if (area_term) {
            // The ratio is the longest extent over this axis's extent, so cuts across short axes
            // cost more: extents of 10 and 2 give factors of 1 and 5.
            cost = extent_ratio * (l.energy * std::max(_box_area(l.lo, l.hi) * ml, 1e-8f) +
                                   r.energy * std::max(_box_area(r.lo, r.hi) * mr, 1e-8f));
        } else {
            cost = l.energy * ml + r.energy * mr;
        }
        // The strict comparison keeps the first of equal costs, which is the highest k as the loop
        // runs downwards.
        if (cost < best->cost) {
            best->cost = cost;
            best->k = k;
        }
    }
}

// Moves the records for which `goes_right` holds to the back: scanning from
// the front, such a record is swapped with the last unscanned one. Returns
// where the two scans met.
template <class F>
uint32_t _partition(Light_Bounds* records, uint32_t start, uint32_t end, F goes_right) {
    // For R, L1, L2 with only R going right, R is swapped with L2, the two L records are stepped
    // over and 2 is returned. The order within a side is not kept.
    uint32_t i = start, j = end;
    while (i < j) {
        if (goes_right(records[i])) {
            --j;
            // `i` stays put, because the record just swapped in has not been tested yet.
            std::swap(records[i], records[j]);
        } else {
            ++i;
        }
    }
    return i;
}

// Borrowed pointers handed unchanged through the whole recursion; the arrays belong to
// `build_light_tree`.
struct Build {
    Light_Bounds* records;
    std::pmr::vector<Light_Tree_Node>* nodes;
    std::pmr::vector<uint32_t>* leaf_map;
};

// A count of 1 marks a leaf, whose `child_or_light` is a light index; in an inner node the field
// is the right child's index.
uint32_t _append_node(Build* b, const float lo[3], const float hi[3], float energy, V3 axis, float theta_o,
                      float theta_e, uint32_t child_or_light, uint32_t count, uint32_t parent) {
    Light_Tree_Node node{};
    node.bbox_min = packed_float3(lo[0], lo[1], lo[2]);
    node.bbox_max = packed_float3(hi[0], hi[1], hi[2]);
    node.energy = energy;
    node.axis = packed_float3(axis.x, axis.y, axis.z);
    node.theta_o = theta_o;
    node.theta_e = theta_e;
    node.child_or_light_idx = child_or_light;
    node.light_count = count;
    node.parent_idx = parent;
    uint32_t index = (uint32_t)b->nodes->size();
    b->nodes->push_back(node);  // capacity reserved up front: never reallocates
    return index;
}

}  // namespace

// Builds the subtree over records [start, end) and returns its root. The depth
// follows the number of distinct scales among the positions rather than the
// light count (a lopsided split leaves a centroid range at most 11/12 as wide),
// so even 100,000 lights spread over many orders of magnitude stay a few tens
// of levels deep.
static uint32_t _build_light_tree_recursive(Build* b, uint32_t start, uint32_t end, uint32_t parent) {
    // The range must hold at least one record. The cuts below are accepted only strictly inside
    // it, so neither child range is ever empty.
    Light_Bounds* records = b->records;
    uint32_t n = end - start;
    // A leaf copies its record's bounds directly and is entered in the leaf map under the light's
    // original index, which the reordering of records does not change.
    if (n == 1) {
        const Light_Bounds& r = records[start];
        uint32_t index = _append_node(b, r.bbox_min, r.bbox_max, r.energy, maths::load3(r.axis), r.theta_o, r.theta_e,
                                      r.light_index, 1, parent);
        (*b->leaf_map)[r.light_index] = index;
        return index;
    }

    Aggregate all = _empty_aggregate();
    // The range of the centroids, not of the boxes, is what gets divided into buckets, since a
    // record is assigned by its centroid.
    float cmin[3] = {INFINITY, INFINITY, INFINITY};
    float cmax[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t i = start; i < end; ++i) {
        _add_bounds(&all, records[i]);
        for (int a = 0; a < 3; ++a) {
            cmin[a] = std::min(cmin[a], records[i].centroid[a]);
            cmax[a] = std::max(cmax[a], records[i].centroid[a]);
        }
    }
    // Appended before the children, so that they can be given its index as their parent. The child
    // index 0 is a placeholder until the right subtree exists.
    uint32_t index =
        _append_node(b, all.lo, all.hi, all.energy, all.cone.axis, all.cone.theta, all.theta_e, 0, n, parent);

    // The fallback halves the range in its current order: five records from 10 on split at 12, two
    // left and three right. It stands unless a cut below replaces it.
    uint32_t m = start + n / 2;
    float extent[3] = {cmax[0] - cmin[0], cmax[1] - cmin[1], cmax[2] - cmin[2]};
    float e_max = std::max({extent[0], extent[1], extent[2]});

    if (n > 2 && e_max >= 1e-4f) {
        // Spatial split: 12 buckets per axis, cost weighted by energy, area and
        // orientation measure.
        Split best;
        int best_axis = -1;
        for (int a = 0; a < 3; ++a) {
            // `_bucket` divides by the extent, so nearly flat axes are left out; the negated test
            // leaves out a NaN extent too.
            if (!(extent[a] >= 1e-4f)) continue;
            Aggregate buckets[BUCKETS];
            for (Aggregate& bk : buckets) bk = _empty_aggregate();
            for (uint32_t i = start; i < end; ++i)
                _add_bounds(&buckets[_bucket(records[i].centroid[a], cmin[a], extent[a])], records[i]);
            // Starting from the best cut so far makes a later axis win only when it is strictly
            // cheaper.
            Split s = best;
            _sweep(buckets, true, e_max / extent[a], &s);
            if (s.k >= 0 && s.cost < best.cost) {
                best = s;
                best_axis = a;
            }
        }
        if (best_axis >= 0) {
            int a = best_axis;
            // The test must use the same bucket function, origin and extent as the sweep, so that
            // the records land on the sides that were priced.
            uint32_t mid = _partition(records, start, end, [&](const Light_Bounds& r) {
                return _bucket(r.centroid[a], cmin[a], extent[a]) > best.k;
            });
            if (mid > start && mid < end) m = mid;
        }
    } else if (e_max < 1e-4f) {
        // All centroids coincide: split by emission direction.
        float amin[3] = {INFINITY, INFINITY, INFINITY};
        float amax[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (uint32_t i = start; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                amin[a] = std::min(amin[a], records[i].axis[a]);
                amax[a] = std::max(amax[a], records[i].axis[a]);
            }
        // Picks the axis component that varies most; on a tie x wins over y, and y over z.
        float range[3] = {amax[0] - amin[0], amax[1] - amin[1], amax[2] - amin[2]};
        int c = 0;
        if (range[1] > range[0] && range[1] >= range[2])
            c = 1;
        else if (range[2] > range[0] && range[2] > range[1])
            c = 2;
        // When the directions agree as well, nothing tells the lights apart and the halving above
        // stands.
        if (range[c] > 1e-5f) {
            Aggregate buckets[BUCKETS];
            for (Aggregate& bk : buckets) bk = _empty_aggregate();
            for (uint32_t i = start; i < end; ++i)
                _add_bounds(&buckets[_bucket(records[i].axis[c], amin[c], range[c])], records[i]);
            Split best;
            // The ratio is not read in the orientation-only cost.
            _sweep(buckets, false, 1.0f, &best);
            uint32_t mid;
            if (best.k >= 0) {
                mid = _partition(records, start, end, [&](const Light_Bounds& r) {
                    return _bucket(r.axis[c], amin[c], range[c]) > best.k;
                });
            } else {
                // Reached when no cut costs less than 1e30, as very large energies can cause; the
                // directions are then divided at the middle of their range. The negated test sends
                // NaN to the right.
                float midpoint = (amin[c] + amax[c]) * 0.5f;
                mid = _partition(records, start, end,
                                 [&](const Light_Bounds& r) { return !(r.axis[c] <= midpoint); });
            }
            if (mid > start && mid < end) m = mid;
        }
    }

    // The left subtree must be complete before the right one starts. With L lights it takes 2L - 1
    // nodes, so the right child lands at index + 2L: three lights split one and two give the root
    // 0, a leaf 1 and the right child 2.
    _build_light_tree_recursive(b, start, m, index);
    uint32_t right = _build_light_tree_recursive(b, m, end, index);
    (*b->nodes)[index].child_or_light_idx = right;
    return index;
}

// Solid angle of the axis cone plus the cosine-weighted region around it, out to theta_o + theta_e
// but at most PI. A flat one-sided emitter (0, PI / 2) measures PI; one facing every way (PI, PI /
// 2) measures 4 PI.
float light_cone_measure(float theta_o, float theta_e) {
    float theta_w = std::min(theta_o + theta_e, PI);
    float sin_o = std::sin(theta_o);
    float cos_o = std::cos(theta_o);
    return 2.0f * PI * (1.0f - cos_o) +
           PI / 2.0f * (2.0f * theta_w * sin_o - std::cos(theta_o - 2.0f * theta_w) - 2.0f * theta_o * sin_o + cos_o);
}

Light_Bounds light_bounds_of(const Light& light, uint32_t light_index) {
    Light_Bounds r;
    r.light_index = light_index;

    // As the kernel shines it: no power without a positive intensity (the
    // scene readers leave such a light out; the floor below keeps the tree's
    // sums positive, and what it samples there emits nothing).
    float power = light.intensity > 0.0f ? light.intensity * std::exp2(light.exposure) : 0.0f;
    // Negative colour channels count as zero. White at intensity 4 and exposure 1 has the energy 4
    // * 2 * 1 = 8.
    float lum = 0.2126f * std::max((float)light.color.x, 0.0f) + 0.7152f * std::max((float)light.color.y, 0.0f) +
                0.0722f * std::max((float)light.color.z, 0.0f);
    r.energy = std::max(power * lum, 1e-6f);

    V3 x = _column(light, 0), y = _column(light, 1), z = _column(light, 2), p = _column(light, 3);
    // The normal of a flat light is the cross product of its first two axes. Its length is tested
    // because a collapsed transform has no usable normal.
    V3 n = maths::cross(x, y);
    float n_len = maths::length(n);
    bool has_n = n_len > 1e-6f;
    if (has_n) n = n * (1.0f / n_len);

    // These defaults, emission in every direction, are kept by the sphere and cylinder cases; a
    // type without a case also keeps the zero extent, a point at p.
    V3 axis = {0, 0, 1};
    float theta_o = PI;
    float theta_e = PI / 2.0f;
    V3 half = {0, 0, 0};  // box half extent around p

    auto area_orientation = [&]() {
        axis = has_n ? n : V3{0, 0, 1};
        theta_o = 0.0f;
        // The spread is a full angle, so it is halved: 1.0 gives 0.5. Zero or less means the whole
        // hemisphere.
        theta_e = light.spread > 0.0f ? std::clamp(light.spread / 2.0f, 0.01f, PI / 2.0f) : PI / 2.0f;
    };

    switch (light.type) {
        case LightType::Sphere_Point: {
            float r_ = std::max(light.size_a, 0.001f);
            half = {r_, r_, r_};
            break;
        }
        case LightType::Rect_Area: {
            // The column keeps its scale, so a size of 2 on an axis of length 3 gives a half edge
            // of length 3.
            V3 hx = x * (std::max(light.size_a, 0.001f) / 2.0f);
            V3 hy = y * (std::max(light.size_b, 0.001f) / 2.0f);
            // Adding absolute half edges bounds the rotated rectangle: half edges (0.7, 0.7, 0)
            // and (-0.7, 0.7, 0) give (1.4, 1.4, 0).
            half = maths::abs(hx) + maths::abs(hy);
            area_orientation();
            break;
        }
        case LightType::Ellipse_Area: {
            // Without a second size the light is a circle. The box is that of the enclosing
            // rectangle, so it may be larger than the ellipse needs.
            float size_b = light.size_b <= 0.0f ? light.size_a : light.size_b;
            V3 hx = x * std::max(light.size_a / 2.0f, 0.001f);
            V3 hy = y * std::max(size_b / 2.0f, 0.001f);
            half = maths::abs(hx) + maths::abs(hy);
            area_orientation();
            break;
        }
        case LightType::Cylinder_Area: {
            // `size_a` is a radius, scaled by the mean length of the y and z axes, while `size_b`
            // is a full length along x and is halved below.
            float radius =
                std::max(std::max((maths::length(y) + maths::length(z)) / 2.0f, 1e-4f) * light.size_a, 0.001f);
            float x_len = maths::length(x);
            V3 a = x * (1.0f / std::max(x_len, 1e-4f));
            float half_length = std::max(x_len * light.size_b / 2.0f, 0.001f);
            // Padding by the radius on every side covers the round body whatever its orientation,
            // at the price of a looser box.
            half = V3{radius, radius, radius} + (maths::abs(a) * half_length);
            break;
        }
        case LightType::Spot: {
            float r_ = std::max(light.size_a, 0.001f);
            half = {r_, r_, r_};
            float z_len = maths::length(z);
            // A spot shines along its z column, and its `size_b` is the full opening angle; at
            // 0.001 or less the half angle becomes PI / 4.
            axis = z_len > 1e-6f ? z * (1.0f / z_len) : V3{0, 0, 1};
            theta_o = 0.0f;
            theta_e = light.size_b > 0.001f ? std::clamp(light.size_b / 2.0f, 0.01f, PI / 2.0f) : PI / 4.0f;
            break;
        }
        default:
            break;
    }

    maths::store3(r.bbox_min, p - half);
    maths::store3(r.bbox_max, p + half);
    // Taken from the box, so buckets and bounds agree on where the light is.
    for (int i = 0; i < 3; ++i) r.centroid[i] = (r.bbox_min[i] + r.bbox_max[i]) * 0.5f;
    maths::store3(r.axis, axis);
    r.theta_o = theta_o;
    r.theta_e = theta_e;
    return r;
}

Light_Tree_Result build_light_tree(std::span<const Light> lights, std::pmr::memory_resource* allocator) {
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Light_Tree_Result result{{std::pmr::vector<Light_Tree_Node>(allocator), std::pmr::vector<uint32_t>(allocator)},
                             false};
    // Node indices are 32-bit and the tree holds 2N - 1 of them.
    if (lights.empty() || lights.size() > 0x7FFFFFFFu) return result;
    uint32_t n = (uint32_t)lights.size();

    try {
        // The result first: callers may build on the thread's temporary memory,
        // and the scratch scope below releases everything taken after it opens.
        result.tree.nodes.reserve(2 * (size_t)n - 1);
        // Each light gets exactly one leaf, so the recursion overwrites every zero written here.
        result.tree.leaf_map.assign(n, 0);

        common::Temp_Scope scratch;
        std::pmr::vector<Light_Bounds> records(scratch.allocator());
        records.resize(n);
        // The record carries the light's original index, as its place in the array changes during
        // the build.
        for (uint32_t i = 0; i < n; ++i) records[i] = light_bounds_of(lights[i], i);

        Build b{records.data(), &result.tree.nodes, &result.tree.leaf_map};
        _build_light_tree_recursive(&b, 0, n, NO_PARENT);
    } catch (const std::bad_alloc&) {
        // A failed build hands back empty arrays on the same allocator, never a partial tree.
        result.tree.nodes = std::pmr::vector<Light_Tree_Node>(allocator);
        result.tree.leaf_map = std::pmr::vector<uint32_t>(allocator);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace renderer
