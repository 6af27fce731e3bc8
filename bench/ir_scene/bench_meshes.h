#pragma once
// Meshes the scene benchmarks build their large scenes from.

#include <cstdint>

#include "ir_scene/gpu/types.h"

namespace bench_meshes {

// A unit box standing on z = 0, Z-up, its middle over the origin.
inline gpu_scene::Mesh unit_box() {
    gpu_scene::Mesh box;
    for (int c = 0; c < 8; ++c)
        box.positions.push_back({(c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 1.0f : 0.0f});
    const uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces)
        for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]}) box.indices.push_back(k);
    box.bounds_min = {-0.5f, -0.5f, 0.0f};
    box.bounds_max = {0.5f, 0.5f, 1.0f};
    box.bounds_valid = true;
    return box;
}

}  // namespace bench_meshes
