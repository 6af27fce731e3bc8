#pragma once
// Mesh verifier: examines one finished GPU-scene mesh for broken indices, bad
// submesh ranges, non-finite or degenerate attributes, degenerate triangles
// and edge topology (winding consistency, manifoldness). It collects its
// findings with a severity each and logs a report (Warn, category Scene) when
// the mesh has errors. It never changes the mesh; callers decide what to do.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/gpu/types.h"

namespace ir_scene {

#define LMK_MESH_ISSUE_TYPE_MEMBERS(X)                        \
    X(None, 0)                                                \
    X(Indices_Not_Divisible_By_3, 1)                          \
    X(Index_Out_Of_Bounds, 2)                                 \
    X(Submesh_Out_Of_Bounds, 3)                               \
    X(Submesh_Indices_Not_Divisible_By_3, 4)                  \
    X(Degenerate_Triangle_Duplicate_Indices, 5)               \
    X(Degenerate_Triangle_Zero_Area, 6)                       \
    X(Invalid_Position_Value, 7)                              \
    X(Invalid_Normal_Value, 8)                                \
    X(Zero_Length_Normal, 9)                                  \
    X(Unnormalized_Normal, 10)                                \
    X(Normal_Count_Mismatch, 11)                              \
    X(Invalid_Tangent_Value, 12)                              \
    X(Zero_Length_Tangent, 13)                                \
    X(Invalid_Tangent_Sign, 14)                               \
    X(Tangent_Count_Mismatch, 15)                             \
    X(Invalid_UV_Value, 16)                                   \
    X(UV_Count_Mismatch, 17)                                  \
    X(Inconsistent_Winding_Order, 18)                         \
    X(Non_Manifold_Edge, 19)                                  \
    X(BBox_Mismatch, 20) /* reserved; no check produces it */
LMK_ENUM(Mesh_Issue_Type, uint64_t, LMK_MESH_ISSUE_TYPE_MEMBERS, "Unknown")

inline constexpr int64_t MESH_ISSUE_INFO = 0;
inline constexpr int64_t MESH_ISSUE_WARNING = 1;
inline constexpr int64_t MESH_ISSUE_ERROR = 2;

// The verifier keeps this many issues; counters and flags stay exact beyond it.
inline constexpr size_t MESH_ISSUE_MAX_KEPT = 100;

struct Mesh_Issue {
    Mesh_Issue_Type type = Mesh_Issue_Type::None;
    int64_t severity = 0;  // 0 info, 1 warning, 2 error
    std::pmr::string message;
    int32_t index = 0;  // the element concerned; 0 for the whole mesh
};

struct Mesh_Verification_Result {
    bool passed = true;
    bool has_warnings = false;
    bool has_errors = false;

    int32_t out_of_bounds_triangles = 0;
    int32_t submesh_errors = 0;
    int32_t degenerate_triangles = 0;
    int32_t invalid_positions = 0;
    int32_t invalid_normals = 0;
    int32_t invalid_tangents = 0;
    int32_t invalid_uvs = 0;
    int32_t winding_conflicts = 0;
    int32_t non_manifold_edges = 0;

    int64_t vertex_count = 0;
    int64_t triangle_count = 0;
    int64_t submesh_count = 0;
    int64_t boundary_edge_count = 0;
    int64_t manifold_edge_count = 0;
    int64_t non_manifold_edge_count = 0;

    std::pmr::vector<Mesh_Issue> issues;  // the first MESH_ISSUE_MAX_KEPT, in check order
};

// Examines the mesh and logs the report when it has errors. Everything the
// result holds lives on `temp_allocator` (the calling thread's temporary arena
// when null).
Mesh_Verification_Result verify_mesh(const gpu_scene::Mesh& mesh, std::pmr::memory_resource* temp_allocator);

// The report text that verify_mesh logs for a mesh with errors.
std::string mesh_verification_report(const gpu_scene::Mesh& mesh, const Mesh_Verification_Result& result);

}  // namespace ir_scene
