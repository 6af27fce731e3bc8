#pragma once
// The light tree: a binary bounding-volume hierarchy over the scene's finite
// lights, from which next-event estimation picks a light in proportion to an
// importance computed at each shading point. Every node bounds the position,
// the emitted energy and the emission directions (a cone of normals of half
// angle theta_o plus an emission spread theta_e) of the lights below it.
//
// Nodes are stored in pre-order: an interior node's left child directly follows
// it and `child_or_light_idx` names its right child; a leaf (light_count 1)
// names its light. The leaf map gives, for each light index, its leaf node, so
// the kernels can walk from a light up to the root through `parent_idx`.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "renderer/shaders/gpu_types.h"

namespace renderer {

// The bounds of one light, built in temporary memory for one tree build.
struct Light_Bounds {
    uint32_t light_index;
    float bbox_min[3];
    float bbox_max[3];
    float centroid[3];  // the box centre
    float axis[3];      // unit emission axis
    float theta_o;      // half angle of the cone of normals
    float theta_e;      // half angle of emission around each normal
    float energy;
};
static_assert(sizeof(Light_Bounds) == 64, "Light_Bounds is one cache line");

struct Light_Tree {
    std::pmr::vector<Light_Tree_Node> nodes;  // 2N - 1 nodes for N lights, pre-order
    std::pmr::vector<uint32_t> leaf_map;      // light index -> leaf node index
};

struct Light_Tree_Result {
    Light_Tree tree;
    bool ok = false;
};

// Builds the tree over `lights` with nodes and leaf map on `allocator` (the
// default resource when null). An empty list, or memory that cannot be had,
// gives an empty tree and false; the kernels then choose lights uniformly.
Light_Tree_Result build_light_tree(std::span<const Light> lights, std::pmr::memory_resource* allocator);

// The bounds that the tree uses for one light (exposed for tools and tests).
Light_Bounds light_bounds_of(const Light& light, uint32_t light_index);

// The orientation measure of a bound: the solid-angle-weighted extent of the
// emission cone (theta_o, theta_e) used by the split cost.
float light_cone_measure(float theta_o, float theta_e);

}  // namespace renderer
