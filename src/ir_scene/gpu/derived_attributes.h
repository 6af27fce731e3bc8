#pragma once
// Per-vertex attributes derived from a mesh's geometry, attached to the mesh
// as named attribute streams when a material asks for them.

#include <memory_resource>
#include <span>
#include <string_view>

#include "ir_scene/gpu/types.h"

namespace ir_scene {

// Adds or refreshes the mesh's "Pointiness" stream (one f32 per vertex).
// Nothing happens for a null mesh or a mesh without positions; running it
// again leaves a single stream with the same contents.
void attach_mesh_pointiness(gpu_scene::Mesh* mesh, std::pmr::memory_resource* allocator);

// The pointiness values of a mesh: 0.5 for every vertex (no curvature is
// measured yet). Allocated on `allocator`.
std::pmr::vector<float> compute_mesh_pointiness_stub(const gpu_scene::Mesh* mesh,
                                                     std::pmr::memory_resource* allocator);

// Attaches a one-float-per-vertex stream called `name`, replacing the data of
// an existing stream of exactly that name (its format becomes Float32) or
// appending a new stream. The values are copied onto `allocator`.
void attach_mesh_custom_attribute(gpu_scene::Mesh* mesh, std::string_view name, std::span<const float> values,
                                  std::pmr::memory_resource* allocator);

}  // namespace ir_scene
