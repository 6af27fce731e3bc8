// Mesh verifier.

#include "ir_scene/mesh_verifier.h"
#include "ir_scene/ir_scene_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/format.h"
#include "common/memory.h"
#include "logging/logger.h"

namespace ir_scene {

void _add_issue(Mesh_Verification_Result* result, Mesh_Issue_Type type, int64_t severity, std::pmr::string&& message,
                int32_t index) {
    if (severity == MESH_ISSUE_ERROR) {
        result->has_errors = true;
        result->passed = false;
    } else if (severity == MESH_ISSUE_WARNING) {
        result->has_warnings = true;
    }
    if (result->issues.size() < MESH_ISSUE_MAX_KEPT) {
        result->issues.push_back(Mesh_Issue{type, severity, std::move(message), index});
    }
}

namespace {

bool _finite(float x) { return std::isfinite(x); }

template <size_t N>
std::string _components(const std::array<float, N>& v) {
    std::string s = "[";
    for (size_t i = 0; i < N; ++i) {
        if (i) s += ", ";
        common::format_append(s, "%v", v[i]);
    }
    s += "]";
    return s;
}

struct Directed_Edge {
    uint64_t key;
    int32_t triangle;
    uint32_t from;
    uint32_t to;
};

}  // namespace

Mesh_Verification_Result verify_mesh(const gpu_scene::Mesh& mesh, std::pmr::memory_resource* temp_allocator) {
    std::pmr::memory_resource* a = temp_allocator ? temp_allocator : common::temp_allocator();
    // Constructed on `a`: assigning a vector on another resource would keep
    // the default one.
    Mesh_Verification_Result r{.issues = std::pmr::vector<Mesh_Issue>(a)};
    r.issues.reserve(16);
    // Messages are only formatted while the issue list has room; the flags
    // and counters stay exact either way.
    auto add = [&](Mesh_Issue_Type type, int64_t severity, auto&& message, int64_t index) {
        std::pmr::string text(a);
        if (r.issues.size() < MESH_ISSUE_MAX_KEPT) text.assign(message());
        _add_issue(&r, type, severity, std::move(text), (int32_t)index);
    };

    const size_t n = mesh.positions.size();
    const size_t m = mesh.indices.size();
    r.vertex_count = (int64_t)n;
    r.triangle_count = (int64_t)(m / 3);
    r.submesh_count = (int64_t)mesh.submeshes.size();

    if (n == 0) {
        add(
            Mesh_Issue_Type::None, MESH_ISSUE_ERROR, [] { return std::string("Mesh has 0 positions"); }, 0);
    } else {
        if (m % 3 != 0) {
            add(
                Mesh_Issue_Type::Indices_Not_Divisible_By_3, MESH_ISSUE_ERROR,
                [&] { return common::format("Indices count (%d) is not divisible by 3", m); }, 0);
        }
        for (size_t s = 0; s < mesh.submeshes.size(); ++s) {
            const gpu_scene::SubMesh& sm = mesh.submeshes[s];
            uint64_t a0 = sm.indices_start;
            uint64_t c = sm.indices_count;
            if (c % 3 != 0) {
                r.submesh_errors++;
                add(
                    Mesh_Issue_Type::Submesh_Indices_Not_Divisible_By_3, MESH_ISSUE_ERROR,
                    [&] { return common::format("SubMesh %d indices_count (%d) is not divisible by 3", s, c); },
                    (int64_t)s);
            }
            if (a0 + c > m) {
                r.submesh_errors++;
                add(
                    Mesh_Issue_Type::Submesh_Out_Of_Bounds, MESH_ISSUE_ERROR,
                    [&] {
                        return common::format("SubMesh %d range [%d..%d) exceeds indices length %d", s, a0, a0 + c, m);
                    },
                    (int64_t)s);
            }
        }
        for (size_t v = 0; v < n; ++v) {
            const auto& p = mesh.positions[v];
            if (!_finite(p[0]) || !_finite(p[1]) || !_finite(p[2])) {
                r.invalid_positions++;
                add(
                    Mesh_Issue_Type::Invalid_Position_Value, MESH_ISSUE_ERROR,
                    [&] { return common::format("Vertex %d position contains NaN or Inf (%s)", v, _components(p)); },
                    (int64_t)v);
            }
        }
        const size_t normal_count = mesh.normals.size();
        if (normal_count > 0) {
            if (normal_count != n) {
                r.invalid_normals++;
                add(
                    Mesh_Issue_Type::Normal_Count_Mismatch, MESH_ISSUE_WARNING,
                    [&] {
                        return common::format("Normals count (%d) does not match positions count (%d)", normal_count,
                                              n);
                    },
                    0);
            }
            for (size_t i = 0; i < normal_count; ++i) {
                const auto& nv = mesh.normals[i];
                if (!_finite(nv[0]) || !_finite(nv[1]) || !_finite(nv[2])) {
                    r.invalid_normals++;
                    add(
                        Mesh_Issue_Type::Invalid_Normal_Value, MESH_ISSUE_ERROR,
                        [&] { return common::format("Normal %d contains NaN or Inf (%s)", i, _components(nv)); },
                        (int64_t)i);
                    continue;
                }
                double len = std::sqrt((double)nv[0] * nv[0] + (double)nv[1] * nv[1] + (double)nv[2] * nv[2]);
                if (len < 1e-5) {
                    r.invalid_normals++;
                    add(
                        Mesh_Issue_Type::Zero_Length_Normal, MESH_ISSUE_WARNING,
                        [&] { return common::format("Normal %d length is near zero (%e)", i, len); }, (int64_t)i);
                } else if (std::fabs(len - 1.0) > 0.05) {
                    add(
                        Mesh_Issue_Type::Unnormalized_Normal, MESH_ISSUE_WARNING,
                        [&] { return common::format("Normal %d length is unnormalized (%f)", i, len); }, (int64_t)i);
                }
            }
        }
        const size_t tangent_count = mesh.tangents.size();
        if (tangent_count > 0) {
            if (tangent_count != n) {
                r.invalid_tangents++;
                add(
                    Mesh_Issue_Type::Tangent_Count_Mismatch, MESH_ISSUE_WARNING,
                    [&] {
                        return common::format("Tangents count (%d) does not match positions count (%d)", tangent_count,
                                              n);
                    },
                    0);
            }
            for (size_t i = 0; i < tangent_count; ++i) {
                const auto& t = mesh.tangents[i];
                if (!_finite(t[0]) || !_finite(t[1]) || !_finite(t[2]) || !_finite(t[3])) {
                    r.invalid_tangents++;
                    add(
                        Mesh_Issue_Type::Invalid_Tangent_Value, MESH_ISSUE_WARNING,
                        [&] { return common::format("Tangent %d contains NaN or Inf (%s)", i, _components(t)); },
                        (int64_t)i);
                    continue;
                }
                double len = std::sqrt((double)t[0] * t[0] + (double)t[1] * t[1] + (double)t[2] * t[2]);
                if (len < 1e-5) {
                    r.invalid_tangents++;
                    add(
                        Mesh_Issue_Type::Zero_Length_Tangent, MESH_ISSUE_WARNING,
                        [&] { return common::format("Tangent %d vector length is near zero (%e)", i, len); },
                        (int64_t)i);
                }
                if (std::fabs(std::fabs((double)t[3]) - 1.0) > 0.01) {
                    r.invalid_tangents++;
                    add(
                        Mesh_Issue_Type::Invalid_Tangent_Sign, MESH_ISSUE_WARNING,
                        [&] { return common::format("Tangent %d bitangent sign w (%f) is not +/-1.0", i, t[3]); },
                        (int64_t)i);
                }
            }
        }
        for (size_t u = 0; u < mesh.uv_maps.size(); ++u) {
            const gpu_scene::UV_Map& map = mesh.uv_maps[u];
            const size_t k = map.uvs.size();
            if (k == 0) continue;
            if (k != n) {
                r.invalid_uvs++;
                add(
                    Mesh_Issue_Type::UV_Count_Mismatch, MESH_ISSUE_WARNING,
                    [&] {
                        return common::format("UVMap '%s' count (%d) does not match positions count (%d)",
                                              std::string_view(map.name), k, n);
                    },
                    (int64_t)u);
            }
            for (size_t j = 0; j < k; ++j) {
                if (!_finite(map.uvs[j][0]) || !_finite(map.uvs[j][1])) {
                    r.invalid_uvs++;
                    add(
                        Mesh_Issue_Type::Invalid_UV_Value, MESH_ISSUE_WARNING,
                        [&] {
                            return common::format("UV %d in map '%s' contains NaN or Inf (%s)", j,
                                                  std::string_view(map.name), _components(map.uvs[j]));
                        },
                        (int64_t)j);
                }
            }
        }

        bool any_out_of_bounds = false;
        if (m > 2) {
            const size_t triangles = m / 3;
            for (size_t t = 0; t < triangles; ++t) {
                uint32_t i0 = mesh.indices[3 * t], i1 = mesh.indices[3 * t + 1], i2 = mesh.indices[3 * t + 2];
                if (i0 >= n || i1 >= n || i2 >= n) {
                    any_out_of_bounds = true;
                    r.out_of_bounds_triangles++;
                    add(
                        Mesh_Issue_Type::Index_Out_Of_Bounds, MESH_ISSUE_ERROR,
                        [&] {
                            return common::format("Triangle %d has out-of-bounds index: (%d, %d, %d) >= %d", t, i0, i1,
                                                  i2, n);
                        },
                        (int64_t)t);
                } else if (i0 == i1 || i1 == i2 || i0 == i2) {
                    r.degenerate_triangles++;
                    add(
                        Mesh_Issue_Type::Degenerate_Triangle_Duplicate_Indices, MESH_ISSUE_WARNING,
                        [&] {
                            return common::format("Triangle %d has duplicate vertex indices: (%d, %d, %d)", t, i0, i1,
                                                  i2);
                        },
                        (int64_t)t);
                } else {
                    const auto& p0 = mesh.positions[i0];
                    const auto& p1 = mesh.positions[i1];
                    const auto& p2 = mesh.positions[i2];
                    double e1[3] = {(double)p2[0] - p0[0], (double)p2[1] - p0[1], (double)p2[2] - p0[2]};
                    double e2[3] = {(double)p1[0] - p0[0], (double)p1[1] - p0[1], (double)p1[2] - p0[2]};
                    double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                   e1[0] * e2[1] - e1[1] * e2[0]};
                    double area = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) * 0.5;
                    if (area <= 1e-7) {
                        r.degenerate_triangles++;
                        add(
                            Mesh_Issue_Type::Degenerate_Triangle_Zero_Area, MESH_ISSUE_WARNING,
                            [&] { return common::format("Triangle %d has near-zero area (%e)", t, area); }, (int64_t)t);
                    }
                }
            }

            if (!any_out_of_bounds) {
                std::pmr::vector<Directed_Edge> edges(a);
                edges.reserve(triangles * 3);
                for (size_t t = 0; t < triangles; ++t) {
                    uint32_t v[3] = {mesh.indices[3 * t], mesh.indices[3 * t + 1], mesh.indices[3 * t + 2]};
                    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
                    for (int e = 0; e < 3; ++e) {
                        uint32_t from = v[e], to = v[(e + 1) % 3];
                        uint64_t key = ((uint64_t)std::min(from, to) << 32) | std::max(from, to);
                        edges.push_back({key, (int32_t)t, from, to});
                    }
                }
                std::stable_sort(edges.begin(), edges.end(),
                                 [](const Directed_Edge& x, const Directed_Edge& y) { return x.key < y.key; });
                for (size_t i = 0; i < edges.size();) {
                    size_t j = i;
                    while (j < edges.size() && edges[j].key == edges[i].key) ++j;
                    size_t e = j - i;
                    const Directed_Edge& first = edges[i];
                    if (e == 1) {
                        r.boundary_edge_count++;
                    } else if (e == 2) {
                        const Directed_Edge& second = edges[i + 1];
                        if (first.from == second.from) {
                            r.winding_conflicts++;
                            add(
                                Mesh_Issue_Type::Inconsistent_Winding_Order, MESH_ISSUE_WARNING,
                                [&] {
                                    return common::format(
                                        "Triangles %d and %d share edge (%d -> %d) with conflicting winding order",
                                        first.triangle, second.triangle, first.from, first.to);
                                },
                                first.triangle);
                        } else {
                            r.manifold_edge_count++;
                        }
                    } else {
                        r.non_manifold_edges++;
                        r.non_manifold_edge_count++;
                        add(
                            Mesh_Issue_Type::Non_Manifold_Edge, MESH_ISSUE_WARNING,
                            [&] {
                                return common::format(
                                    "Edge between vertices %d and %d is shared by %d triangles (non-manifold)",
                                    first.from, first.to, e);
                            },
                            first.triangle);
                    }
                    i = j;
                }
            }
        }
    }

    if (r.has_errors && logging::enabled(logging::Category::Scene, logging::Level::Warn)) {
        std::string report = mesh_verification_report(mesh, r);
        if (!report.empty() && report.back() == '\n') report.pop_back();
        logging::warn(logging::Category::Scene, "%s", report);
    }
    return r;
}

std::string mesh_verification_report(const gpu_scene::Mesh& mesh, const Mesh_Verification_Result& r) {
    std::string out;
    std::string_view name = mesh.name;
    common::format_append(out, "Mesh '%s' has %d verification errors\n", name, r.issues.size());
    common::format_append(out, "=== Mesh Verification Report: %s [%s] ===\n", name.empty() ? "Unnamed Mesh" : name,
                          r.passed ? "PASSED" : "FAILED");
    common::format_append(out, "  Vertices: %d | Triangles: %d | SubMeshes: %d\n", r.vertex_count, r.triangle_count,
                          r.submesh_count);
    common::format_append(out, "  Manifold Edges: %d | Boundary Edges: %d | Non-Manifold Edges: %d\n",
                          r.manifold_edge_count, r.boundary_edge_count, r.non_manifold_edge_count);
    out += "  Issues Detected:\n";
    auto counter = [&](const char* label, int32_t value) {
        if (value != 0) common::format_append(out, "  - %s: %d\n", label, value);
    };
    counter("Indices Out Of Bounds", r.out_of_bounds_triangles);
    counter("SubMesh Errors", r.submesh_errors);
    counter("Degenerate / Collapsed Triangles", r.degenerate_triangles);
    counter("Invalid Positions (NaN/Inf)", r.invalid_positions);
    counter("Invalid / Zero Normals", r.invalid_normals);
    counter("Invalid Tangents", r.invalid_tangents);
    counter("Invalid UVs", r.invalid_uvs);
    counter("Inconsistent Winding Orders", r.winding_conflicts);
    counter("Non-Manifold Edges", r.non_manifold_edges);
    common::format_append(out, "  Detailed Issues (showing %d):\n", r.issues.size());
    for (size_t k = 0; k < r.issues.size(); ++k) {
        const Mesh_Issue& issue = r.issues[k];
        const char* tag = issue.severity >= 2 ? "ERR " : issue.severity == 1 ? "WARN" : "INFO";
        common::format_append(out, "  [%s] #%d (%v, idx=%d): %s\n", tag, k + 1, issue.type, issue.index,
                              std::string_view(issue.message));
    }
    out.append(53, '=');
    out += '\n';
    return out;
}

}  // namespace ir_scene
