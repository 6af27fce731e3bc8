/*
 * Builds random triangle scenes and works out in plain arithmetic which triangle a ray should hit.
 * A mesh is generated on the CPU and written to a mapped heap with one geometry description per
 * sub-mesh, while reference instances point at the same mesh object. The reference walks
 * instances, sub-meshes and triangles in list order, so the indices it reports match the uploaded
 * descriptions as long as both sides are built from the same lists. Random draws come from the
 * caller's generator, so the order of calls shapes the scene.
 */
#pragma once
// Shared by the acceleration-structure tests and benchmark: random triangle
// meshes placed in buffer heaps, instances of them, and a brute-force
// ray-triangle reference in double precision.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "rhi/acceleration_structure.h"
#include "rhi/heap.h"

namespace accel_test {

struct Mesh {
    std::vector<float> positions;  // `stride` floats per vertex, xyz first
    uint32_t stride = 3;
    std::vector<uint32_t> indices;
    bool u16 = false;  // upload the indices as 16-bit
    // Both numbers count indices, not triangles or bytes, so a sub-mesh of two triangles at the
    // start is (0, 6).
    std::vector<std::pair<uint32_t, uint32_t>> submeshes;  // (first index, index count)
    uint32_t vertex_count() const { return (uint32_t)(positions.size() / stride); }
    const float* vertex(uint32_t i) const { return &positions[(size_t)i * stride]; }
};

// `triangles` random triangles (edges up to `size`) inside [-1, 1]^3, each
// with its own three vertices, listed through shuffled indices.
inline Mesh random_mesh(std::mt19937& rng, uint32_t triangles, float size, uint32_t stride, bool u16,
                        std::vector<uint32_t> submesh_triangles) {
    // Centres are drawn in the cube and each corner is then moved by up to `size` per axis, so a
    // corner can lie outside the cube by that much.
    std::uniform_real_distribution<float> pos(-1.0f, 1.0f), off(-size, size);
    Mesh m;
    m.stride = stride;
    m.u16 = u16;
    // A permutation of the vertex numbers: no two corners share a vertex, and memory order says
    // nothing about which vertices form a triangle. With `u16` the numbers must fit 16 bits, which
    // holds up to 21845 triangles (65535 vertices).
    std::vector<uint32_t> order(triangles * 3);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    m.positions.assign((size_t)triangles * 3 * stride, 0.0f);
    m.indices.resize(triangles * 3);
    for (uint32_t t = 0; t < triangles; ++t) {
        float c[3] = {pos(rng), pos(rng), pos(rng)};
        for (uint32_t k = 0; k < 3; ++k) {
            uint32_t v = order[t * 3 + k];
            m.indices[t * 3 + k] = v;
            for (int a = 0; a < 3; ++a) m.positions[(size_t)v * stride + a] = c[a] + off(rng);
            for (uint32_t a = 3; a < stride; ++a) m.positions[(size_t)v * stride + a] = 1e30f;  // padding, never read
        }
    }
    // Sub-meshes take consecutive runs of the index list: {2, 3} gives (0, 6) and (6, 9). The
    // counts must not add up to more than `triangles`, and an empty list leaves the mesh without
    // geometry.
    uint32_t first = 0;
    for (uint32_t n : submesh_triangles) {
        m.submeshes.push_back({first, n * 3});
        first += n * 3;
    }
    return m;
}

// Writes the mesh into the heap at `offset` (vertices, then indices) and
// describes one triangle geometry per sub-mesh. Returns the next free offset.
inline uint64_t upload_mesh(const rhi::Gpu_Heap& heap, uint64_t offset, const Mesh& m,
                            std::vector<rhi::Geometry_Desc>* out) {
    // The caller provides a heap with room for the whole mesh, padding included; nothing here
    // checks the size.
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(heap);
    const uint64_t vertex_bytes = (uint64_t)m.positions.size() * 4;
    std::memcpy(map.bytes + offset, m.positions.data(), vertex_bytes);
    // Rounds up to 16 bytes. One triangle with stride 3 at offset 0 takes 36 bytes, so its indices
    // start at 48.
    const uint64_t index_offset = (offset + vertex_bytes + 15) / 16 * 16;
    const uint32_t isz = m.u16 ? 2 : 4;
    for (size_t i = 0; i < m.indices.size(); ++i) {
        if (m.u16) {
            uint16_t v = (uint16_t)m.indices[i];
            std::memcpy(map.bytes + index_offset + i * 2, &v, 2);
        } else {
            std::memcpy(map.bytes + index_offset + i * 4, &m.indices[i], 4);
        }
    }
    for (auto [first, count] : m.submeshes) {
        rhi::Geometry_Desc g;
        g.kind = rhi::Geometry_Kind::Triangles;
        // Every sub-mesh describes the full vertex range, because its indices count from the start
        // of the mesh; just the index address moves.
        g.triangles.vertex_address = map.range.address + offset;
        g.triangles.vertex_bytes = vertex_bytes;
        g.triangles.vertex_stride = m.stride * 4;
        g.triangles.vertex_count = m.vertex_count();
        g.triangles.index_address = map.range.address + index_offset + (uint64_t)first * isz;
        g.triangles.index_bytes = (uint64_t)count * isz;
        g.triangles.index_type = m.u16 ? rhi::Index_Type::U16 : rhi::Index_Type::U32;
        g.triangles.triangle_count = count / 3;
        out->push_back(g);
    }
    // Rounding up to 256 lets the result serve as the next mesh's offset. In the example above,
    // three 16-bit indices end at 54 and the result is 256.
    return (index_offset + m.indices.size() * isz + 255) / 256 * 256;
}

// A rotation about a random axis, a uniform scale (negative: mirrored) and a
// translation, as the upper three rows of a row-major 4 x 4 matrix.
inline void random_transform(std::mt19937& rng, float scale, const float translation[3], float out[3][4]) {
    // Four normal draws scaled to unit length give a quaternion spread evenly over all rotations.
    std::normal_distribution<double> n(0.0, 1.0);
    double q[4] = {n(rng), n(rng), n(rng), n(rng)};
    double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) c /= len;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i) {
        // The determinant is the cube of `scale`, so a negative scale reverses the winding of the
        // placed triangles. The translation is not scaled.
        for (int j = 0; j < 3; ++j) out[i][j] = (float)(r[i][j] * scale);
        out[i][3] = translation[i];
    }
}

struct Ref_Instance {
    // Borrowed: the mesh must outlive the trace. An instance without a mesh is skipped but keeps
    // its place in the numbering.
    const Mesh* mesh = nullptr;  // null: no geometry
    // Has no default, so it must be filled in before tracing an instance that has a mesh.
    float transform[3][4];
    uint8_t mask = 0xFF;
};

struct Ref_Hit {
    bool hit = false;
    bool ambiguous = false;  // near an edge or a tie: not compared
    // `t` is measured in lengths of the ray direction, which need not be a unit vector; `u` and
    // `v` weight the second and third vertex.
    double t = 0, u = 0, v = 0;
    uint32_t instance = 0, geometry = 0, primitive = 0;
    bool front = false;
};

// Closest hit over every instance, geometry and triangle. `cull` 1 skips
// front-facing triangles (clockwise seen from the origin), 2 back-facing ones.
inline Ref_Hit reference_trace(const std::vector<Ref_Instance>& instances, const double o[3], const double d[3],
                               double tmin, double tmax, uint32_t mask, int cull = 0) {
    Ref_Hit best;
    best.t = tmax;
    double second = INFINITY;
    bool near_edge_candidate = false;
    std::vector<double> near_edge_ts;
    for (uint32_t i = 0; i < instances.size(); ++i) {
        const Ref_Instance& in = instances[i];
        if (!in.mesh || (in.mask & mask) == 0) continue;
        const Mesh& m = *in.mesh;
        for (uint32_t g = 0; g < m.submeshes.size(); ++g) {
            auto [first, count] = m.submeshes[g];
            for (uint32_t t = 0; t < count / 3; ++t) {
                double p[3][3];
                for (int k = 0; k < 3; ++k) {
                    const float* v = m.vertex(m.indices[first + t * 3 + k]);
                    for (int r = 0; r < 3; ++r)
                        p[k][r] = (double)in.transform[r][0] * v[0] + (double)in.transform[r][1] * v[1] +
                                  (double)in.transform[r][2] * v[2] + in.transform[r][3];
                }
                double e1[3], e2[3], pv[3], tv[3], qv[3];
                for (int r = 0; r < 3; ++r) {
                    e1[r] = p[1][r] - p[0][r];
                    e2[r] = p[2][r] - p[0][r];
                    tv[r] = o[r] - p[0][r];
                }
                const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                     e1[0] * e2[1] - e1[1] * e2[0]};
                const double facing = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
                if ((cull == 1 && facing > 0) || (cull == 2 && facing <= 0)) continue;
                pv[0] = d[1] * e2[2] - d[2] * e2[1];
                pv[1] = d[2] * e2[0] - d[0] * e2[2];
                pv[2] = d[0] * e2[1] - d[1] * e2[0];
                double det = e1[0] * pv[0] + e1[1] * pv[1] + e1[2] * pv[2];
                // Skips triangles that are edge-on to the ray or have no area, before the division
                // below.
                if (std::fabs(det) < 1e-12) continue;
                double inv = 1.0 / det;
                double u = (tv[0] * pv[0] + tv[1] * pv[1] + tv[2] * pv[2]) * inv;
                qv[0] = tv[1] * e1[2] - tv[2] * e1[1];
                qv[1] = tv[2] * e1[0] - tv[0] * e1[2];
                qv[2] = tv[0] * e1[1] - tv[1] * e1[0];
                double v = (d[0] * qv[0] + d[1] * qv[1] + d[2] * qv[2]) * inv;
                double tt = (e2[0] * qv[0] + e2[1] * qv[1] + e2[2] * qv[2]) * inv;
                // The smallest barycentric weight: negative outside the triangle, close to zero
                // near an edge.
                double margin = std::min({u, v, 1.0 - u - v});
                const double eps = 1e-4;
                // Tested before the rejection below, so near misses are noted as well as near
                // hits. With u = 0.3 and v = 0.69995 the third weight is 0.00005, and a
                // lower-precision tracer could decide either way.
                if (std::fabs(margin) < eps && tt > tmin - 1e-4 && tt < tmax + 1e-4) {
                    near_edge_candidate = true;
                    near_edge_ts.push_back(tt);
                }
                if (margin < 0 || tt < tmin || tt > tmax) continue;
                // Hits close to either end of the ray interval are just as uncertain.
                if (std::fabs(tt - tmin) < 1e-4 * std::max(1.0, tt) || std::fabs(tt - tmax) < 1e-4 * std::max(1.0, tt))
                    near_edge_ts.push_back(tt), near_edge_candidate = true;
                if (!best.hit || tt < best.t) {
                    // The old best becomes the runner-up. Distances 5, 3, 4 leave best 3 and
                    // second 4; an exact tie keeps the earlier triangle and sets `second` equal to
                    // it.
                    second = best.hit ? best.t : second;
                    best.hit = true;
                    best.t = tt;
                    best.u = u;
                    best.v = v;
                    best.instance = i;
                    best.geometry = g;
                    best.primitive = t;
                    best.front = facing > 0;
                } else {
                    second = std::min(second, tt);
                }
            }
        }
    }
    // The tolerance is absolute up to distance 1 and relative beyond it: 0.0001 at 0.2, 0.05 at
    // 500. With a single hit `second` is still infinite, so the test fails.
    if (best.hit && second - best.t < 1e-4 * std::max(1.0, best.t)) best.ambiguous = true;
    if (near_edge_candidate) {
        // An edge graze matters only when it could be the closest hit.
        double limit = best.hit ? best.t : tmax;
        for (double tt : near_edge_ts)
            if (tt <= limit + 1e-4 * std::max(1.0, limit)) best.ambiguous = true;
    }
    // Drops the starting `tmax`. A miss can still be ambiguous when an uncertain triangle lay
    // within range.
    if (!best.hit) best.t = 0;
    return best;
}

}  // namespace accel_test
