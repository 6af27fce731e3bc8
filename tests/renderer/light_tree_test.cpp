// Light tree: node layout (pre-order, 2N - 1 nodes, parent links, leaf map),
// the per-light bounds and the split rules for coincident lights.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "common/memory.h"
#include "renderer/light_tree.h"

namespace {

using renderer::build_light_tree;
using renderer::Light_Tree;

// Builds trees over small made-up light lists and checks their shape and their numbers. Most tests
// place lights with one helper, build, and pass the result to a checker that walks the nodes in
// array order and verifies links, counts, energies and boxes. The checker also returns the order
// of the leaves, from which the split tests read which lights ended up on which side. The bounds
// tests use one-light trees, whose root is also the leaf, or ask for a light's bounds directly.
// Memory tests build the same kind of tree on temporary memory and on a resource that runs out.
constexpr float PI = 3.14159265358979323846f;

// Makes a white light at a point. Fields not set here stay zero, exposure among them, so the
// expected energy of such a light is simply its intensity.
Light make_light(LightType type, float px, float py, float pz, float intensity = 1.0f) {
    Light l{};
    l.type = type;
    // Columns 0 to 2 hold the axes and column 3 the position. Tests that need a direction
    // overwrite an axis column afterwards.
    l.transform = float4x4(1.0f);
    l.transform[3] = float4(px, py, pz, 1.0f);
    l.color = packed_float3(1.0f, 1.0f, 1.0f);
    l.intensity = intensity;
    // Gives a point light a box reaching 0.5 to each side, which is where expected bounds such as
    // 5.5 for a light at x = 5 come from.
    l.size_a = 0.5f;
    l.size_b = 0.5f;
    // Half of this is PI / 2, so an area light left at the default emits over the full hemisphere.
    l.spread = PI;
    l.texture_index = -1;
    return l;
}

// Checks every structural invariant of a tree over `n` lights and returns the
// light indices in leaf pre-order.
std::vector<uint32_t> check_tree(const Light_Tree& tree, size_t n) {
    std::vector<uint32_t> leaf_order;
    // A binary tree whose interior nodes each have two children needs n - 1 of them for n leaves:
    // 7 lights give 13 nodes. The caller must pass n of at least 1, since 2 * n - 1 wraps around
    // for zero.
    EXPECT_EQ(tree.nodes.size(), 2 * n - 1);
    EXPECT_EQ(tree.leaf_map.size(), n);
    // The expectations above record a failure but carry on, and ASSERT cannot be used in a
    // function that returns a value. Leaving here keeps the indexing below within the arrays; the
    // caller then gets an empty order.
    if (tree.nodes.size() != 2 * n - 1 || tree.leaf_map.size() != n) return leaf_order;
    // The root's parent marker. Zero could not serve, because it is the root's own index.
    EXPECT_EQ(tree.nodes[0].parent_idx, 0xFFFFFFFFu);
    EXPECT_EQ(tree.nodes[0].light_count, n);

    std::vector<int> seen(n, 0);
    for (uint32_t i = 0; i < tree.nodes.size(); ++i) {
        const Light_Tree_Node& node = tree.nodes[i];
        // The count alone tells leaf from interior node, and it decides how child_or_light_idx is
        // read: as a light index here, as the right child's node index below.
        if (node.light_count == 1) {
            uint32_t light = node.child_or_light_idx;
            EXPECT_LT(light, n) << "node " << i;
            // An index out of range would write outside seen. The skipped leaf still shows up at
            // the end, as a light that was not counted.
            if (light >= n) continue;
            seen[light] += 1;
            // The leaf map is the inverse of the leaves: it leads from a light to the node that
            // holds it.
            EXPECT_EQ(tree.leaf_map[light], i) << "light " << light;
            leaf_order.push_back(light);
            continue;
        }
        // Interior: left child next, right child after the whole left subtree.
        uint32_t left = i + 1, right = node.child_or_light_idx;
        // The left child needs no stored index because it directly follows its parent; just the
        // right one is read from the node and has to be checked.
        EXPECT_LT(right, tree.nodes.size());
        if (right >= tree.nodes.size()) continue;
        const Light_Tree_Node& l = tree.nodes[left];
        const Light_Tree_Node& r = tree.nodes[right];
        EXPECT_EQ(l.parent_idx, i);
        EXPECT_EQ(r.parent_idx, i);
        // A left subtree with k lights fills 2k - 1 nodes. With the root at 0 and 5 lights on the
        // left, the left child is node 1 and the right child is 1 + 10 - 1 = 10.
        EXPECT_EQ(right, left + 2 * l.light_count - 1);
        EXPECT_EQ(node.light_count, l.light_count + r.light_count);
        // The tolerance scales with the energy, because float sums round differently depending on
        // the order of adding.
        EXPECT_NEAR(node.energy, l.energy + r.energy, 1e-4f * node.energy);
        for (int a = 0; a < 3; ++a) {
            // Containment, not equality: a parent box may be larger than the union of its children
            // but must not cut into either.
            EXPECT_LE(node.bbox_min[a], std::min(l.bbox_min[a], r.bbox_min[a]));
            EXPECT_GE(node.bbox_max[a], std::max(l.bbox_max[a], r.bbox_max[a]));
        }
        EXPECT_GE(node.theta_e, std::max(l.theta_e, r.theta_e));
    }
    // Exactly once: 0 means a light was lost and 2 that it sits in two leaves.
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(seen[k], 1) << "light " << k;
    return leaf_order;
}

TEST(LightTree_Build, EmptyListFails) {
    auto r = build_light_tree({}, nullptr);
    // An empty list has no root to return, so the build reports failure through the flag and
    // leaves both arrays empty.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.tree.nodes.empty());
    EXPECT_TRUE(r.tree.leaf_map.empty());
}

TEST(LightTree_Build, OneAndTwoLights) {
    Light one[] = {make_light(LightType::Sphere_Point, 1, 2, 3, 2.0f)};
    auto r1 = build_light_tree(one, nullptr);
    ASSERT_TRUE(r1.ok);
    ASSERT_EQ(r1.tree.nodes.size(), 1u);
    const Light_Tree_Node& leaf = r1.tree.nodes[0];
    EXPECT_EQ(leaf.parent_idx, 0xFFFFFFFFu);
    EXPECT_EQ(leaf.light_count, 1u);
    EXPECT_EQ(leaf.child_or_light_idx, 0u);
    EXPECT_EQ(r1.tree.leaf_map[0], 0u);
    // Centre 1 minus the radius 0.5; the upper z bound below is 3 plus 0.5.
    EXPECT_FLOAT_EQ(leaf.bbox_min[0], 0.5f);
    EXPECT_FLOAT_EQ(leaf.bbox_max[2], 3.5f);
    EXPECT_FLOAT_EQ(leaf.energy, 2.0f);  // white: luminance weights sum to 1
    // A sphere emits from normals in each direction, hence the full PI, and up to a quarter turn
    // away from each normal.
    EXPECT_FLOAT_EQ(leaf.theta_o, PI);
    EXPECT_FLOAT_EQ(leaf.theta_e, PI / 2);

    Light two[] = {make_light(LightType::Sphere_Point, 0, 0, 0), make_light(LightType::Sphere_Point, 5, 0, 0, 3)};
    auto r2 = build_light_tree(two, nullptr);
    ASSERT_TRUE(r2.ok);
    ASSERT_EQ(r2.tree.nodes.size(), 3u);
    EXPECT_EQ(r2.tree.nodes[0].light_count, 2u);
    // Node 0 has its left leaf at 1, and one leaf takes one node, so the right child is 2.
    EXPECT_EQ(r2.tree.nodes[0].child_or_light_idx, 2u);
    EXPECT_EQ(r2.tree.nodes[1].parent_idx, 0u);
    EXPECT_EQ(r2.tree.nodes[2].parent_idx, 0u);
    // Two distinct lights keep their order: light 0 left, light 1 right.
    EXPECT_EQ(r2.tree.leaf_map[0], 1u);
    EXPECT_EQ(r2.tree.leaf_map[1], 2u);
    // Energies add up, 1 + 3.
    EXPECT_FLOAT_EQ(r2.tree.nodes[0].energy, 4.0f);
    EXPECT_FLOAT_EQ(r2.tree.nodes[0].bbox_max[0], 5.5f);
}

TEST(LightTree_Build, RandomScenesKeepEveryInvariant) {
    // The fixed seed gives the same number sequence on each run, so a failing scene can be
    // reproduced.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(-50.0f, 50.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const LightType types[] = {LightType::Sphere_Point, LightType::Rect_Area, LightType::Ellipse_Area,
                               LightType::Cylinder_Area, LightType::Spot};
    for (size_t n : {3u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<Light> lights;
        for (size_t i = 0; i < n; ++i) {
            // Cycles through the five types and gives each seventh light, starting with the first,
            // zero intensity, so that the energy check below also meets dark lights.
            Light l = make_light(types[i % 5], pos(rng), pos(rng), pos(rng), (i % 7) ? 1.0f + (float)i : 0.0f);
            // These random axes are neither unit length nor perpendicular; the bounds must stay
            // finite and the cones in range regardless.
            l.transform[0] = float4(unit(rng), unit(rng), unit(rng), 0);
            l.transform[1] = float4(unit(rng), unit(rng), unit(rng), 0);
            l.transform[2] = float4(unit(rng), unit(rng), unit(rng), 0);
            lights.push_back(l);
        }
        // Some lights share a position exactly.
        for (size_t i = 0; i + 10 < n; i += 10) lights[i + 1].transform[3] = lights[i].transform[3];
        auto r = build_light_tree(lights, nullptr);
        ASSERT_TRUE(r.ok);
        check_tree(r.tree, n);
        for (const Light_Tree_Node& node : r.tree.nodes) {
            // Holds for the dark lights too, because a light's energy has a small positive floor;
            // the bounds test below expects 1e-6 for it.
            EXPECT_TRUE(std::isfinite(node.energy) && node.energy > 0.0f);
            // A NaN angle fails here as well, since ordered comparisons with NaN are false.
            EXPECT_GE(node.theta_o, 0.0f);
            EXPECT_LE(node.theta_o, PI);
        }
    }
}

// Lights placed where no float distance holds (a damaged file): near the
// float limit on both sides, infinite, not a number. The tree still holds
// every light once and its build ends; the near ones keep their bounds.
TEST(LightTree_Build, LightsBeyondEveryDistanceStillMakeATree) {
    // The distance from -big to big is 8.5e37, which still fits in a float, but its square is far
    // beyond the limit of about 3.4e38.
    const float big = 4.25e37f, inf = INFINITY, nan = NAN;
    struct Case {
        const char* name;
        // The first position must be the origin, because the final checks look at light 0, and
        // there must be a second one, because the branch below inspects it.
        std::vector<std::array<float, 3>> positions;
    };
    const Case cases[] = {
        {"both sides of the float limit", {{0, 0, 0}, {1, 0, 0}, {0, -big, 0}, {0, big, 0}, {2, 1, 0}}},
        {"infinite", {{0, 0, 0}, {inf, 0, 0}, {-inf, 0, 0}, {1, 1, 1}, {0, 0, inf}}},
        {"not a number", {{0, 0, 0}, {nan, 0, 0}, {1, 0, 0}, {nan, nan, nan}, {3, 0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<Light> lights;
        for (const auto& p : c.positions) lights.push_back(make_light(LightType::Sphere_Point, p[0], p[1], p[2]));
        auto r = build_light_tree(lights, nullptr);
        ASSERT_TRUE(r.ok) << c.name;
        SCOPED_TRACE(c.name);
        const size_t n = lights.size();
        // A value differs from itself only when it is NaN. The third case has its NaN at position
        // 1, so it takes the other branch.
        if (c.positions[1][0] == c.positions[1][0]) {
            check_tree(r.tree, n);
        } else {  // boxes of lights that are not a number compare with nothing: the layout only
            ASSERT_EQ(r.tree.nodes.size(), 2 * n - 1);
            std::vector<int> seen(n, 0);
            for (const Light_Tree_Node& node : r.tree.nodes)
                if (node.light_count == 1 && node.child_or_light_idx < n) seen[node.child_or_light_idx]++;
            // One leaf per light, none missing or repeated, compared as a whole vector.
            EXPECT_EQ(seen, std::vector<int>(n, 1));
        }
        // Light 0 sits at x = 0, so its own leaf box must still contain 0 whatever its distant
        // neighbours did to the boxes above it. A NaN bound would fail both comparisons.
        const Light_Tree_Node& near = r.tree.nodes[r.tree.leaf_map[0]];
        EXPECT_LE(near.bbox_min[0], 0.0f);
        EXPECT_GE(near.bbox_max[0], 0.0f);
    }
}

// The upload builds the tree on the thread's temporary memory and copies it
// out afterwards: the build's own scratch must not take the result with it.
TEST(LightTree_Build, TreeOnTheTemporaryMemoryOutlivesTheBuild) {
    std::vector<Light> lights;
    // An 8 by 8 grid with intensities 1 to 64, so no two lights are alike and a misplaced node
    // changes the bytes compared below.
    for (int i = 0; i < 64; ++i)
        lights.push_back(make_light(LightType::Spot, (float)(i % 8), (float)(i / 8), 0.0f, 1.0f + (float)i));
    // The reference is built first, before the temporary scope opens.
    auto expected = build_light_tree(lights, nullptr);
    ASSERT_TRUE(expected.ok);

    // Declared before r, so r is destroyed first, while the scope is still open.
    common::Temp_Scope scope;
    auto r = build_light_tree(lights, common::temp_allocator());
    ASSERT_TRUE(r.ok);
    const size_t scratch_bytes = 64 << 10;
    // Takes fresh temporary memory and fills it with a pattern. If the build had already given
    // back the memory under its result, this block could land on it and the pattern would show. It
    // is 65536 bytes, well above the 127 nodes of 64 bytes each.
    std::memset(common::temp_allocator()->allocate(scratch_bytes, 16), 0xAB, scratch_bytes);
    // Must come before the byte comparison, which reads the expected length from both arrays.
    ASSERT_EQ(r.tree.nodes.size(), expected.tree.nodes.size());
    // Compares whole records including _pad, so the build must also write that field the same way
    // each time.
    EXPECT_EQ(std::memcmp(r.tree.nodes.data(), expected.tree.nodes.data(),
                          expected.tree.nodes.size() * sizeof(Light_Tree_Node)),
              0);
    EXPECT_TRUE(std::equal(r.tree.leaf_map.begin(), r.tree.leaf_map.end(), expected.tree.leaf_map.begin(),
                           expected.tree.leaf_map.end()));
}

TEST(LightTree_Split, SpatialSplitSeparatesClusters) {
    // Five lights near the origin and two far away, interleaved; the middle
    // index would cut the near cluster, the binned cost does not.
    const float xs[] = {100, 0, 1, 101, 2, 3, 4};
    std::vector<Light> lights;
    for (float x : xs) lights.push_back(make_light(LightType::Sphere_Point, x, 0, 0));
    auto r = build_light_tree(lights, nullptr);
    ASSERT_TRUE(r.ok);
    std::vector<uint32_t> order = check_tree(r.tree, lights.size());
    const Light_Tree_Node& root = r.tree.nodes[0];
    // Node 1 is the root's left child: the lights at x = 0 to 4. The two at 100 and 101 go right.
    EXPECT_EQ(r.tree.nodes[1].light_count, 5u);
    EXPECT_EQ(r.tree.nodes[root.child_or_light_idx].light_count, 2u);
    // The checker returns an empty order when the node counts are wrong, and the lines below index
    // up to 6.
    ASSERT_EQ(order.size(), 7u);
    // Any threshold between 4 and 100 separates the clusters. The order inside a cluster is left
    // open.
    for (size_t k = 0; k < 5; ++k) EXPECT_LT(xs[order[k]], 50.0f);
    EXPECT_GT(xs[order[5]], 50.0f);
    EXPECT_GT(xs[order[6]], 50.0f);
}

TEST(LightTree_Split, CoincidentLightsSplitByDirection) {
    // Eight spots at one point, four facing +X and four facing -X, interleaved.
    std::vector<Light> lights;
    // Even lights face one way and odd ones the other, so the parity of an index identifies its
    // direction later on.
    for (int i = 0; i < 8; ++i) {
        Light l = make_light(LightType::Spot, 1, 1, 1);
        float s = (i % 2) ? -1.0f : 1.0f;
        l.transform[2] = float4(s, 0, 0, 0);
        lights.push_back(l);
    }
    auto r = build_light_tree(lights, nullptr);
    ASSERT_TRUE(r.ok);
    std::vector<uint32_t> order = check_tree(r.tree, lights.size());
    // The root separates the two directions: its children have tight cones.
    const Light_Tree_Node& root = r.tree.nodes[0];
    const Light_Tree_Node& left = r.tree.nodes[1];
    const Light_Tree_Node& right = r.tree.nodes[root.child_or_light_idx];
    EXPECT_EQ(left.light_count, 4u);
    EXPECT_EQ(right.light_count, 4u);
    // Four equal directions need no opening angle. A child that mixed both directions would have
    // to span them and could not be near zero.
    EXPECT_NEAR(left.theta_o, 0.0f, 1e-5f);
    EXPECT_NEAR(right.theta_o, 0.0f, 1e-5f);
    // Which direction goes left is not fixed, so this checks the length along X and the next line
    // that the two axes are opposite.
    EXPECT_NEAR(std::fabs(left.axis[0]), 1.0f, 1e-5f);
    EXPECT_NEAR(left.axis[0], -right.axis[0], 1e-5f);
    // Compares with the first leaf's parity instead of a fixed one, for the same reason.
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(order[k] % 2, order[0] % 2);
}

TEST(LightTree_Split, IdenticalCoincidentLightsSplitAtTheMiddle) {
    // Same box and same cone seven times: neither position nor direction can separate them, which
    // leaves splitting by count, 7 / 2 = 3 on the left.
    std::vector<Light> lights(7, make_light(LightType::Sphere_Point, 2, 2, 2));
    auto r = build_light_tree(lights, nullptr);
    ASSERT_TRUE(r.ok);
    std::vector<uint32_t> order = check_tree(r.tree, lights.size());
    // No reordering: leaves appear in light order; the root splits 3 | 4.
    for (uint32_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], k);
    EXPECT_EQ(r.tree.nodes[1].light_count, 3u);
}

TEST(LightTree_Bounds, EmissionConesAndFloors) {
    struct Case {
        const char* what;
        LightType type;
        // Which value shapes the cone depends on the type: spread for rectangles and ellipses,
        // size_b for spots, where it acts as the beam angle.
        float spread, size_b, intensity;
        float theta_o, theta_e, energy;
    };
    // The emission angle is half of the spread or beam, kept between 0.01 and PI / 2: 0.4 gives
    // 0.2, 0.01 would give 0.005 and is raised to 0.01, and 4 would give 2 and is lowered. Zero
    // means unset and does not hit the floor: an area light gets PI / 2, a spot PI / 4. Zero or
    // negative intensity ends at energy 1e-6.
    const Case cases[] = {
        {"rect without spread", LightType::Rect_Area, 0.0f, 0.5f, 1, 0.0f, PI / 2, 1},
        {"rect spread 0.4", LightType::Rect_Area, 0.4f, 0.5f, 1, 0.0f, 0.2f, 1},
        {"rect spread floor", LightType::Rect_Area, 0.01f, 0.5f, 1, 0.0f, 0.01f, 1},
        {"rect spread ceiling", LightType::Rect_Area, 4.0f, 0.5f, 1, 0.0f, PI / 2, 1},
        {"ellipse spread 1", LightType::Ellipse_Area, 1.0f, 0.5f, 1, 0.0f, 0.5f, 1},
        {"spot beam 1", LightType::Spot, PI, 1.0f, 1, 0.0f, 0.5f, 1},
        {"spot without beam", LightType::Spot, PI, 0.0f, 1, 0.0f, PI / 4, 1},
        {"spot narrow beam floor", LightType::Spot, PI, 0.002f, 1, 0.0f, 0.01f, 1},
        {"point", LightType::Sphere_Point, PI, 0.5f, 1, PI, PI / 2, 1},
        {"cylinder", LightType::Cylinder_Area, PI, 0.5f, 1, PI, PI / 2, 1},
        {"dark light", LightType::Sphere_Point, PI, 0.5f, 0, PI, PI / 2, 1e-6f},
        {"negative intensity", LightType::Rect_Area, 0.0f, 0.5f, -3, 0.0f, PI / 2, 1e-6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Light l = make_light(c.type, 0, 0, 0, c.intensity);
        l.spread = c.spread;
        l.size_b = c.size_b;
        // With one light, node 0 is its leaf, so the values read below are the light's own bounds
        // without merging.
        Light one[] = {l};
        auto r = build_light_tree(one, nullptr);
        ASSERT_TRUE(r.ok);
        EXPECT_FLOAT_EQ(r.tree.nodes[0].theta_o, c.theta_o);
        EXPECT_FLOAT_EQ(r.tree.nodes[0].theta_e, c.theta_e);
        EXPECT_FLOAT_EQ(r.tree.nodes[0].energy, c.energy);
    }
}

TEST(LightTree_Bounds, ShapesAndExposure) {
    // A 2 x 1 rectangle rotated 90 degrees about Z: right axis +Y, up axis -X.
    Light rect = make_light(LightType::Rect_Area, 10, 0, 0, 2.0f);
    rect.transform[0] = float4(0, 1, 0, 0);
    rect.transform[1] = float4(-1, 0, 0, 0);
    rect.size_a = 2.0f;
    rect.size_b = 1.0f;
    rect.exposure = 1.0f;  // power x 2
    rect.color = packed_float3(1.0f, 0.0f, 0.0f);
    // The 7 is an arbitrary index that has to come back unchanged in the bounds.
    renderer::Light_Bounds b = renderer::light_bounds_of(rect, 7);
    EXPECT_EQ(b.light_index, 7u);
    // Intensity 2 times 2 for the exposure, times 0.2126, the luminance weight of red: about 0.85.
    EXPECT_FLOAT_EQ(b.energy, 4.0f * 0.2126f);
    EXPECT_FLOAT_EQ(b.bbox_min[0], 9.5f);  // |hx| + |hy| = (0.5, 1, 0) per component
    EXPECT_FLOAT_EQ(b.bbox_max[0], 10.5f);
    EXPECT_FLOAT_EQ(b.bbox_max[1], 1.0f);
    // A rectangle is flat, so its box has no thickness along the normal.
    EXPECT_FLOAT_EQ(b.bbox_max[2], 0.0f);
    EXPECT_FLOAT_EQ(b.axis[2], 1.0f);  // right x up = +Z

    // Cylinder along X: radius 0.5, length 4 -> half extents (2.5, 0.5, 0.5).
    Light cyl = make_light(LightType::Cylinder_Area, 0, 0, 0);
    cyl.size_a = 0.5f;
    cyl.size_b = 4.0f;
    b = renderer::light_bounds_of(cyl, 0);
    // Half the length plus the radius along the axis: 2 + 0.5.
    EXPECT_FLOAT_EQ(b.bbox_max[0], 2.5f);
    EXPECT_FLOAT_EQ(b.bbox_max[1], 0.5f);
    EXPECT_FLOAT_EQ(b.centroid[0], 0.0f);

    // An unknown type is a point without extent.
    Light odd = make_light((LightType)9, 1, 2, 3);
    b = renderer::light_bounds_of(odd, 0);
    // The default sizes of 0.5 are ignored for this type, so both bounds equal the position.
    EXPECT_FLOAT_EQ(b.bbox_min[0], 1.0f);
    EXPECT_FLOAT_EQ(b.bbox_max[0], 1.0f);
}

TEST(LightTree_Bounds, OrientationMeasure) {
    // A full sphere of directions (theta_o = pi) measures 4 pi; a single
    // direction emitting into a hemisphere measures pi.
    EXPECT_NEAR(renderer::light_cone_measure(PI, PI / 2), 4 * PI, 1e-4f);
    // PI and not 2 PI, the solid angle of a hemisphere, because directions are weighted by their
    // cosine.
    EXPECT_NEAR(renderer::light_cone_measure(0.0f, PI / 2), PI, 1e-5f);
    // A wider emission angle must measure more, or a split could not favour tight cones.
    EXPECT_LT(renderer::light_cone_measure(0.0f, 0.1f), renderer::light_cone_measure(0.0f, 0.5f));
}

// Counts live bytes and refuses allocations after a budget.
struct Budget_Resource : std::pmr::memory_resource {
    // Allocations still granted. A refused request lowers it as well, so once it runs out later
    // requests keep failing.
    int allow = 0;
    // Signed, so that returning more than was taken shows as a negative number.
    long live = 0;
    void* do_allocate(size_t bytes, size_t align) override {
        // Throws as a memory resource does when it has nothing left; the build has to turn that
        // into a failed result.
        if (allow-- <= 0) throw std::bad_alloc();
        live += (long)bytes;
        // The aligned form of new must be paired with the aligned delete below.
        return ::operator new(bytes, std::align_val_t(align));
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        live -= (long)bytes;
        ::operator delete(p, std::align_val_t(align));
    }
    // Memory may go back just to the very object that gave it out, since each one keeps its own
    // count.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(LightTree_Build, FailedAllocationReturnsNothing) {
    std::vector<Light> lights(10, make_light(LightType::Sphere_Point, 0, 0, 0));
    // Ten different positions along X, so this is an ordinary tree that fails for lack of memory
    // alone.
    for (int i = 0; i < 10; ++i) lights[i].transform[3].x = (float)i;
    Budget_Resource budget;
    budget.allow = 1;  // the nodes, not the leaf map
    auto r = build_light_tree(lights, &budget);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.tree.nodes.empty());
    EXPECT_TRUE(r.tree.leaf_map.empty());
    // Checked while r still exists: the node array that did get its memory was released before the
    // build returned, not merely emptied.
    EXPECT_EQ(budget.live, 0);
}

}  // namespace
