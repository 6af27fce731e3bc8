/*
 * Turns scene descriptions into the buffers and structures the kernels read, and brings rendered
 * pixels back as floats or a PNG. The shape, material and light helpers fill a Scene; upload_scene
 * packs it into one heap, builds the acceleration structures and keeps the addresses in a
 * Gpu_Scene, while create_target lays out the per-pixel buffers. frame_uniforms joins the
 * addresses of both, so it has to run after them. render waits for each batch it submits, so
 * read_output can follow it directly. Gpu_Scene and Target hold their device objects until
 * destroy_scene and destroy_target.
 */
#pragma once
// Small scenes for the wavefront kernels, laid out the way the scene upload
// and a render target lay them out: meshes, instances, material uniform
// blocks and lights in one buffer heap with Embree structures over the
// meshes; the render target's output texture, its wavefront heap (ray, hit,
// shadow-ray buffers, two queues, accumulation, then the counters and
// argument blocks at 256-byte steps) and a ring of uniform slots. A runner
// records samples with the renderer's sample recording and waits for them.
//
// Shared by the kernel tests and the wavefront benchmark.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/png_writer.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/wavefront_sample.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/rhi.h"
#include "rhi/texture.h"

namespace wf_test {

using Vec3 = std::array<float, 3>;

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 operator*(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline Vec3 cross3(Vec3 a, Vec3 b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float dot3(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Needs a non-zero vector, because a zero length would turn the result into NaN. For example (3,
// 0, 4) has length 5 and becomes (0.6, 0, 0.8).
inline Vec3 normalized(Vec3 a) { return a * (1.0f / std::sqrt(dot3(a, a))); }

// ---------------------------------------------------------------------------
// Geometry.

struct Mesh {
    std::vector<float> positions;  // xyz per vertex
    std::vector<float> normals;    // xyz per vertex, or empty
    std::vector<uint32_t> indices;
    std::vector<SubMesh_GPU> submeshes;  // empty: one geometry over all indices
    // Appends to both arrays together, so a vertex has the same index in positions and normals.
    void add_vertex(Vec3 p, Vec3 n) {
        positions.insert(positions.end(), p.begin(), p.end());
        normals.insert(normals.end(), n.begin(), n.end());
    }
    uint32_t vertex_count() const { return uint32_t(positions.size() / 3); }
};

// A UV sphere with smooth normals.
inline Mesh make_sphere(Vec3 centre, float radius, uint32_t rings = 48, uint32_t segments = 96) {
    Mesh m;
    const float pi = 3.14159265358979f;
    for (uint32_t r = 0; r <= rings; ++r) {
        float theta = pi * float(r) / float(rings);
        // The column at s == segments repeats the position of column 0, so a row holds segments +
        // 1 vertices and the index code never has to wrap. With the defaults that makes 49 * 97 =
        // 4753 vertices.
        for (uint32_t s = 0; s <= segments; ++s) {
            float phi = 2.0f * pi * float(s) / float(segments);
            Vec3 n = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            m.add_vertex(centre + n * radius, n);
        }
    }
    // Each cell is split into two triangles, except in the two polar rows. In the first row a and
    // a + 1 both lie on the pole, and in the last row b and b + 1 do, so the triangle using that
    // pair would have no area and is left out. The defaults give 2 * 96 * 47 = 9024 triangles.
    for (uint32_t r = 0; r < rings; ++r) {
        for (uint32_t s = 0; s < segments; ++s) {
            uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
            // Counter-clockwise seen from outside.
            if (r > 0) m.indices.insert(m.indices.end(), {a, a + 1, b});
            if (r + 1 < rings) m.indices.insert(m.indices.end(), {a + 1, b + 1, b});
        }
    }
    return m;
}

// A parallelogram from `corner` along u and v, facing cross(u, v).
inline Mesh make_quad(Vec3 corner, Vec3 u, Vec3 v) {
    Mesh m;
    // u and v must not be parallel or zero, or there is no normal to scale. Swapping them flips
    // both the normal and the winding.
    Vec3 n = normalized(cross3(u, v));
    m.add_vertex(corner, n);
    m.add_vertex(corner + u, n);
    m.add_vertex(corner + u + v, n);
    m.add_vertex(corner + v, n);
    // Both triangles run the same way round and share the diagonal from corner to corner + u + v,
    // so their geometric normals agree with n.
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// An axis-aligned box with outward faces (flat normals).
inline Mesh make_box(Vec3 lo, Vec3 hi) {
    Mesh box;
    // Each face gets four vertices of its own, so the normals stay flat at the edges; the finished
    // box has 24 vertices and 36 indices.
    auto add = [&](Vec3 c, Vec3 u, Vec3 v) {
        Mesh q = make_quad(c, u, v);
        // Has to be read before the face's vertices are appended, because it is the offset that
        // moves the quad's indices 0 to 3 to their place in the box. The third face, for example,
        // starts at 8.
        uint32_t base = box.vertex_count();
        box.positions.insert(box.positions.end(), q.positions.begin(), q.positions.end());
        box.normals.insert(box.normals.end(), q.normals.begin(), q.normals.end());
        for (uint32_t i : q.indices) box.indices.push_back(base + i);
    };
    Vec3 d = hi - lo;
    // The edge order in the calls below sets the facing: cross(y, x) points to -z and cross(x, y)
    // to +z. hi must exceed lo on each axis, or faces turn inwards or collapse.
    Vec3 x = {d[0], 0, 0}, y = {0, d[1], 0}, z = {0, 0, d[2]};
    add(lo, y, x);             // -z
    add(lo + z, x, y);         // +z
    add(lo, z, y);             // -x
    add(lo + x, y, z);         // +x
    add(lo, x, z);             // -y
    add(lo + y, z, x);         // +y
    return box;
}

// mesh is an index into Scene::meshes and must be in range, as upload_scene picks the instance's
// bottom-level structure with it. The default transform is the identity, so such an instance stays
// where its mesh was modelled.
struct Instance {
    uint32_t mesh = 0;
    uint32_t material = 0xFFFFFFFFu;
    float transform[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};  // row-major object-to-world
};

// Plain host data. upload_scene copies the arrays into the heap, so the Scene can be changed or
// dropped once that call returns.
struct Scene {
    std::vector<Mesh> meshes;
    std::vector<Instance> instances;
    std::vector<Material_Uniforms> materials;  // empty: no uniform buffer
    bool material_table = true;                // false: callables_idx 0xFFFFFFFF
    std::vector<Light> lights;
    std::vector<Infinite_Light> infinite_lights;
};

inline Material_Uniforms diffuse_material(float r, float g, float b, bool flat_spectrum = false) {
    Material_Uniforms m = {};
    m.scalars[0] = r;
    m.scalars[1] = g;
    m.scalars[2] = b;
    m.scalars[3] = 1.0f;
    m.ints[1] = flat_spectrum ? 1 : 0;
    return m;
}

inline Infinite_Light ambient_light(float r, float g, float b, float intensity = 1.0f) {
    Infinite_Light l = {};
    l.type = InfiniteLightType::Solid_Ambient;
    l.texture_index = -1;
    l.color = packed_float3(r, g, b);
    l.intensity = intensity;
    // Both matrices are set to the identity, which keeps them inverses of each other. The = {}
    // above has zeroed their other elements.
    for (int i = 0; i < 4; ++i) {
        l.transform[i][i] = 1.0f;
        l.world_to_light[i][i] = 1.0f;
    }
    return l;
}

// A rectangle light centred at `centre` spanning size_a along x_axis and
// size_b along y_axis, emitting towards cross(x_axis, y_axis).
inline Light rect_light(Vec3 centre, Vec3 x_axis, Vec3 y_axis, float size_a, float size_b, Vec3 colour,
                        float intensity) {
    Light l = {};
    l.type = LightType::Rect_Area;
    Vec3 z = normalized(cross3(x_axis, y_axis));
    // The first index is the column: columns 0 to 2 hold the axes and column 3 the centre. x_axis
    // and y_axis are stored at the length given, so they should be unit vectors at right angles;
    // only z is normalized here.
    for (int r = 0; r < 3; ++r) {
        l.transform[0][r] = x_axis[r];
        l.transform[1][r] = y_axis[r];
        l.transform[2][r] = z[r];
        l.transform[3][r] = centre[r];
    }
    l.transform[3][3] = 1.0f;
    l.color = packed_float3(colour[0], colour[1], colour[2]);
    l.intensity = intensity;
    l.size_a = size_a;
    l.size_b = size_b;
    l.texture_index = -1;
    l.spread = 3.14159265f;
    return l;
}

// ---------------------------------------------------------------------------
// The scene on the device.

struct Gpu_Scene {
    rhi::Device* device = nullptr;
    rhi::Gpu_Heap heap;
    std::vector<rhi::BLAS> blas;
    rhi::TLAS tlas;
    // An address stays 0 when the scene has no materials or lights of that kind. The reference
    // integrator tests the light addresses for 0 before it uses their counts.
    uint64_t instances_addr = 0, meshes_addr = 0, materials_addr = 0, lights_addr = 0, infinite_addr = 0;
    uint32_t light_count = 0, infinite_count = 0;
    // A function table of the test material, one slot per material.
    Lmk_Function_Table_View table_view = {};
    // Owns the array that table_view.functions points into, so it must not be resized or freed
    // while the table is in use.
    std::vector<Lmk_Void_Function> table_functions;
    // All ones means that no slot was taken. destroy_scene then gives none back, and
    // frame_uniforms passes the value on as callables_idx.
    uint32_t table_slot = 0xFFFFFFFFu;
};

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
inline uint64_t align256(uint64_t x) { return (x + 255) / 256 * 256; }

// Goes from user to used: the instance structure before the mesh structures it refers to, and the
// heap with their vertex data last. The device must still exist, and no submitted work may still
// be using the scene.
inline void destroy_scene(Gpu_Scene* g) {
    if (g->table_slot != 0xFFFFFFFFu)
        rhi::descriptor_slot_give_back(g->device, rhi::Descriptor_Heap_Kind::Resources, g->table_slot);
    rhi::destroy_tlas(&g->tlas);
    for (rhi::BLAS& b : g->blas) rhi::destroy_blas(&b);
    rhi::destroy_gpu_heap(&g->heap);
    *g = Gpu_Scene();
}

// Uploads the scene; `material_fn` fills the function table.
inline bool upload_scene(rhi::Device* device, rhi::Queue* queue, rhi::Cmd_Pool* pool, const Scene& s,
                         Lmk_Void_Function material_fn, Gpu_Scene* g) {
    g->device = device;
    // Sizes.
    uint64_t size = 256;
    // This sum has to cover what put hands out below, with each block rounded up on its own.
    // Positions count twice to leave room for normals. A quad has 48 bytes of positions, 48 of
    // normals and 24 of indices, so each of those takes one 256-byte block.
    for (const Mesh& m : s.meshes) {
        size += align256(m.positions.size() * 4) * 2 + align256(m.indices.size() * 4) +
                align256(std::max<size_t>(1, m.submeshes.size()) * sizeof(SubMesh_GPU));
    }
    // The extra 4096 bytes, with the 256 that size started from, leave room for empty arrays: they
    // count as 0 here, but put still moves on by a block for them.
    size += align256(s.instances.size() * sizeof(Instance_GPU)) + align256(s.meshes.size() * sizeof(Mesh_GPU)) +
            align256(s.materials.size() * sizeof(Material_Uniforms)) + align256(s.lights.size() * sizeof(Light)) +
            align256(s.infinite_lights.size() * sizeof(Infinite_Light)) + 4096;
    if (rhi::create_gpu_heap(device, size, rhi::Heap_Kind::Upload, &g->heap)) return false;
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(g->heap);
    uint64_t off = 0;
    // Copies one array to the next 256-byte boundary and returns its device address. Zero bytes
    // copy nothing but still use up a block, so two arrays never share an address. The order of
    // the calls is the layout of the heap.
    auto put = [&](const void* data, uint64_t bytes) -> uint64_t {
        uint64_t at = off;
        if (bytes) std::memcpy(map.bytes + off, data, bytes);
        off = align256(off + std::max<uint64_t>(bytes, 1));
        return map.range.address + at;
    };

    std::vector<Mesh_GPU> meshes(s.meshes.size());
    std::vector<std::vector<rhi::Geometry_Desc>> geometries(s.meshes.size());
    for (size_t i = 0; i < s.meshes.size(); ++i) {
        const Mesh& m = s.meshes[i];
        Mesh_GPU& mg = meshes[i];
        mg = {};
        mg.positions_addr = put(m.positions.data(), m.positions.size() * 4);
        // Address 0 marks a mesh without normals, and no heap space is used for it.
        mg.normals_addr = m.normals.empty() ? 0 : put(m.normals.data(), m.normals.size() * 4);
        mg.indices_addr = put(m.indices.data(), m.indices.size() * 4);
        mg.vertex_count = m.vertex_count();
        mg.triangle_count = uint32_t(m.indices.size() / 3);
        std::vector<SubMesh_GPU> subs = m.submeshes;
        // An empty list becomes one entry over the full index range, so submesh_count is at least
        // 1 and the loop below makes at least one geometry.
        if (subs.empty()) subs.push_back({0, uint32_t(m.indices.size()), 0xFFFFFFFFu, 0});
        mg.submeshes_addr = put(subs.data(), subs.size() * sizeof(SubMesh_GPU));
        mg.submesh_count = uint32_t(subs.size());
        // One geometry per submesh, in the same order, so a geometry's position in its structure
        // is also its position in the uploaded submesh array.
        for (const SubMesh_GPU& sm : subs) {
            rhi::Geometry_Desc gd;
            gd.kind = rhi::Geometry_Kind::Triangles;
            gd.triangles.vertex_address = mg.positions_addr;
            gd.triangles.vertex_bytes = m.positions.size() * 4;
            gd.triangles.vertex_stride = 12;
            gd.triangles.vertex_count = m.vertex_count();
            // Moves the start to the submesh's first index, at 4 bytes an index: an indices_start
            // of 6 begins 24 bytes in. The vertex range stays that of the whole mesh, so index
            // values need no rebasing.
            gd.triangles.index_address = mg.indices_addr + uint64_t(sm.indices_start) * 4;
            gd.triangles.index_bytes = uint64_t(sm.indices_count) * 4;
            gd.triangles.index_type = rhi::Index_Type::U32;
            gd.triangles.triangle_count = sm.indices_count / 3;
            geometries[i].push_back(gd);
        }
    }
    std::vector<Instance_GPU> instances(s.instances.size());
    std::vector<rhi::Instance_Desc> descs(s.instances.size());
    for (size_t i = 0; i < s.instances.size(); ++i) {
        const Instance& in = s.instances[i];
        Instance_GPU& ig = instances[i];
        ig = {};
        // Column-major object-to-world and its inverse transpose.
        double a[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                // Swaps row and column, so the translation in in.transform[r][3] lands in column
                // 3. The bottom row was zeroed above and needs only its last element set.
                ig.transform[c][r] = in.transform[r][c];
                if (c < 3) a[r][c] = in.transform[r][c];
            }
        ig.transform[3][3] = 1.0f;
        // The upper 3x3 part must be invertible, because the cofactors are divided by this
        // determinant.
        double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        // Inverse transpose = cofactor matrix / det.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // Taking the next two rows and columns cyclically gives the cofactor with its sign
                // already right, so no alternating factor is needed. For a scale of (2, 1, 1), det
                // is 2 and the first cofactor is 1 * 1 = 1, so x gets 0.5 while y and z get 2 / 2
                // = 1.
                int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                double cof = a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1];
                ig.normal_matrix[c][r] = float(cof / det);
            }
        ig.normal_matrix[3][3] = 1.0f;
        ig.mesh_index = in.mesh;
        ig.material_index = in.material;
        std::memcpy(descs[i].transform, in.transform, sizeof(in.transform));
        // The id is the index into the uploaded Instance_GPU array, which ties an instance in the
        // structure to its mesh and material.
        descs[i].user_id = uint32_t(i);
    }
    g->instances_addr = put(instances.data(), instances.size() * sizeof(Instance_GPU));
    g->meshes_addr = put(meshes.data(), meshes.size() * sizeof(Mesh_GPU));
    g->materials_addr = s.materials.empty() ? 0 : put(s.materials.data(), s.materials.size() * sizeof(Material_Uniforms));
    g->lights_addr = s.lights.empty() ? 0 : put(s.lights.data(), s.lights.size() * sizeof(Light));
    g->infinite_addr =
        s.infinite_lights.empty() ? 0 : put(s.infinite_lights.data(), s.infinite_lights.size() * sizeof(Infinite_Light));
    g->light_count = uint32_t(s.lights.size());
    g->infinite_count = uint32_t(s.infinite_lights.size());

    // Structures.
    g->blas.resize(s.meshes.size());
    for (size_t i = 0; i < s.meshes.size(); ++i) {
        rhi::BLAS_Desc bd;
        bd.geometries = geometries[i];
        if (rhi::create_blas(device, bd, &g->blas[i]) != 0) return false;
    }
    // Runs after the loop above, since the descriptions need mesh structures that have been
    // created.
    for (size_t i = 0; i < s.instances.size(); ++i) descs[i].blas = g->blas[s.instances[i].mesh];
    // Room for at least one instance is asked for, even when the scene has none.
    if (rhi::create_tlas(device, uint32_t(std::max<size_t>(1, s.instances.size())), &g->tlas) != 0) return false;
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(pool, &cmd) != 0) return false;
    for (rhi::BLAS& b : g->blas) rhi::cmd_build_blas(&cmd, &b);
    // The instance build reads the results of the mesh builds, so those have to finish first.
    rhi::cmd_barrier(&cmd);
    rhi::cmd_build_tlas(&cmd, &g->tlas, descs.data(), uint32_t(descs.size()));
    rhi::cmd_buffer_end(&cmd);
    // Waiting here keeps descs and the other local arrays alive until the builds are done, and it
    // must come before the pool is reset.
    rhi::queue_submit_and_wait(queue, &cmd);
    rhi::cmd_pool_reset(pool);

    if (s.material_table && material_fn) {
        // Each material index gets the same function, with one entry kept even if there are no
        // materials. Materials then differ only through their uniform blocks.
        g->table_functions.assign(std::max<size_t>(1, s.materials.size()), material_fn);
        g->table_view.kind = LMK_OBJECT_KIND_FUNCTION_TABLE;
        g->table_view.count = uint32_t(g->table_functions.size());
        g->table_view.functions = g->table_functions.data();
        if (!rhi::descriptor_slot_take(device, rhi::Descriptor_Heap_Kind::Resources, &g->table_slot)) return false;
        rhi::descriptor_slot_write(device, rhi::Descriptor_Heap_Kind::Resources, g->table_slot, &g->table_view);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The render target.

struct Target {
    uint32_t width = 0, height = 0;
    rhi::Texture_Heap texture_heap;
    rhi::_Texture texture;
    rhi::Gpu_Heap wavefront;
    rhi::Gpu_Heap uniforms;
    // The next uniform slot to write, from 0 to 63.
    uint32_t ring = 0;
    rhi::Gpu_Range ray, hit, shadow_ray, queue_a, queue_b, accum, counter_a, counter_b, shadow_counter, indirect,
        shadow_indirect;
    renderer::Wavefront_Queues queues() const {
        return {queue_a, queue_b, counter_a, counter_b, indirect, shadow_indirect};
    }
    // The three accessors treat the device address as a host pointer, which works because the CPU
    // device and this code share one address space. The pointers last as long as the wavefront
    // heap.
    Ray* rays() const { return (Ray*)(uintptr_t)ray.address; }
    Hit* hits() const { return (Hit*)(uintptr_t)hit.address; }
    float* accumulation() const { return (float*)(uintptr_t)accum.address; }
};

inline bool create_target(rhi::Device* device, uint32_t w, uint32_t h, Target* t,
                          rhi::Texture_Format format = rhi::Texture_Format::RGBA32_Float) {
    t->width = w;
    t->height = h;
    rhi::Texture_Desc desc;
    desc.width = w;
    desc.height = h;
    desc.format = format;
    desc.usage = rhi::TEXTURE_USAGE_SHADER_READ | rhi::TEXTURE_USAGE_SHADER_WRITE;
    // Upload memory lets read_output read the texels straight through the texture's view.
    desc.memory = rhi::Heap_Kind::Upload;
    rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(device, desc);
    if (info.error != 0) return false;
    if (rhi::create_texture_heap(device, info.size, false, &t->texture_heap)) return false;
    if (rhi::create_placed_texture(device, &t->texture_heap, 0, &desc, &t->texture) != 0) return false;

    const uint64_t n = uint64_t(w) * h;
    // Bytes per pixel for rays, hits, shadow rays, the two queues and the accumulation, in the
    // order of big below. The element types must fit these sizes. A 64 x 64 target has n = 4096,
    // so rays take 524288 bytes and all six together 248 * 4096 = 1015808.
    const uint64_t sizes[6] = {align256(128 * n), align256(32 * n), align256(64 * n),
                               align256(4 * n),   align256(4 * n),  align256(16 * n)};
    uint64_t b0 = 0;
    for (uint64_t s : sizes) b0 += s;
    // The 1280 bytes are the five 256-byte blocks for counters and arguments that follow the large
    // buffers at b0.
    if (rhi::create_gpu_heap(device, b0 + 1280, rhi::Heap_Kind::Upload, &t->wavefront)) return false;
    uint64_t off = 0;
    rhi::Gpu_Range* big[6] = {&t->ray, &t->hit, &t->shadow_ray, &t->queue_a, &t->queue_b, &t->accum};
    for (int i = 0; i < 6; ++i) {
        *big[i] = rhi::gpu_heap_suballocate(t->wavefront, off, sizes[i]);
        off += sizes[i];
    }
    rhi::Gpu_Range* small[5] = {&t->counter_a, &t->counter_b, &t->shadow_counter, &t->indirect, &t->shadow_indirect};
    for (int i = 0; i < 5; ++i) small[i][0] = rhi::gpu_heap_suballocate(t->wavefront, b0 + 256 * uint64_t(i), 256);
    // 32768 bytes are the 64 slots of 512 that upload_uniforms cycles through. The call returns
    // non-zero on failure, hence the negation.
    return !rhi::create_gpu_heap(device, 32768, rhi::Heap_Kind::Upload, &t->uniforms);
}

inline void destroy_target(Target* t) {
    rhi::destroy_texture(&t->texture);
    rhi::destroy_texture_heap(&t->texture_heap);
    rhi::destroy_gpu_heap(&t->wavefront);
    rhi::destroy_gpu_heap(&t->uniforms);
    *t = Target();
}

// Writes the uniforms into the next of 64 slots of 512 bytes.
inline uint64_t upload_uniforms(Target* t, const Frame_Uniforms& fu) {
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(t->uniforms);
    // The slot is reused after 64 calls, so no more than 64 samples may be pending at once; render
    // stays below that with 16 per submission. Frame_Uniforms must fit in 512 bytes, or a write
    // would run into the next slot.
    uint32_t k = t->ring;
    t->ring = (t->ring + 1) % 64;
    std::memcpy(map.bytes + 512 * uint64_t(k), &fu, sizeof(fu));
    return map.range.address + 512 * uint64_t(k);
}

// The camera block: position (w 1), look-at, up with the field-of-view scale,
// then exposure, near and far.
inline float4x4 camera_block(Vec3 pos, Vec3 look, Vec3 up, float fov_scale, float exposure = 1.0f,
                             float near_d = 0.001f, float far_d = 100000.0f) {
    // Each m[i] is one column of the block. The reference integrator reads near_d back as mvp[3].y
    // and uses it as the minimum distance of the camera ray.
    float4x4 m;
    m[0] = float4(pos[0], pos[1], pos[2], 1.0f);
    m[1] = float4(look[0], look[1], look[2], 0.0f);
    m[2] = float4(up[0], up[1], up[2], fov_scale);
    m[3] = float4(exposure, near_d, far_d, 0.0f);
    return m;
}

// Uniforms for the target and scene with a linear, unit-gamma film (the
// output texture then holds the averaged linear colour).
inline Frame_Uniforms frame_uniforms(const Target& t, const Gpu_Scene& g, float4x4 camera, uint32_t max_bounces) {
    // Starts from zero, so a field not set below is 0. The result holds plain addresses and slots,
    // and has to be built again if the target or the scene is recreated.
    Frame_Uniforms fu = {};
    fu.mvp = camera;
    fu.out_texture_idx = t.texture.slot;
    fu.tlas_idx = g.tlas.slot;
    fu.callables_idx = g.table_slot;
    fu.ray_buffer_addr = t.ray.address;
    fu.hit_buffer_addr = t.hit.address;
    fu.indirect_args_addr = t.indirect.address;
    fu.accum_buffer_addr = t.accum.address;
    fu.shadow_ray_buffer_addr = t.shadow_ray.address;
    fu.shadow_counter_addr = t.shadow_counter.address;
    fu.shadow_indirect_args_addr = t.shadow_indirect.address;
    fu.lights_buffer_addr = g.lights_addr;
    fu.infinite_lights_buffer_addr = g.infinite_addr;
    fu.instances_buffer_addr = g.instances_addr;
    fu.meshes_buffer_addr = g.meshes_addr;
    fu.material_uniforms_addr = g.materials_addr;
    fu.integrator.max_bounces = max_bounces;
    fu.integrator.rr_min_bounces = max_bounces;
    fu.integrator.light_count = g.light_count;
    fu.integrator.infinite_light_count = g.infinite_count;
    fu.film.tonemap_mode = Tonemap_Mode::Linear;
    fu.film.show_ground_grid = 2;  // extended range: values above 1 survive
    // Exposure scale, inverse gamma, contrast and saturation are set to 1 because the zeroed
    // struct would otherwise pass 0 for them.
    fu.film.exposure_scale = 1.0f;
    fu.film.gamma_inv = 1.0f;
    fu.film.contrast = 1.0f;
    fu.film.saturation = 1.0f;
    return fu;
}

// Records and runs `samples` samples starting at `first_sample`, a few per
// command buffer.
inline void render(rhi::Queue* queue, rhi::Cmd_Pool* pool, const renderer::Wavefront_Pipelines& p, Target* t,
                   const Frame_Uniforms& fu, uint32_t first_sample, uint32_t samples) {
    const uint32_t batch = 16;
    // The last batch may be short: 40 samples run as 16, 16 and 8. Zero samples submit nothing.
    for (uint32_t s = 0; s < samples; s += batch) {
        rhi::_Cmd_Buffer cmd;
        if (rhi::cmd_buffer_begin(pool, &cmd) != 0) return;
        rhi::cmd_begin_compute_pass(&cmd, "Wavefront Test Samples");
        for (uint32_t i = s; i < std::min(samples, s + batch); ++i) {
            uint64_t addr = upload_uniforms(t, fu);
            // Samples share the target's ray, hit and queue buffers, so each has to wait for the
            // writes of the one before.
            rhi::cmd_barrier(&cmd);
            // Numbering goes on from first_sample, so samples 0 to 15 and then 16 to 31 in a
            // second call get the same numbers as 32 in one call.
            renderer::record_wavefront_sample(&cmd, p, t->queues(), addr, t->width, t->height, first_sample + i,
                                              fu.integrator.max_bounces);
        }
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        // The wait frees the batch's uniform slots and command memory for reuse, and leaves the
        // output ready to read when render returns.
        rhi::queue_submit_and_wait(queue, &cmd);
        rhi::cmd_pool_reset(pool);
    }
}

// The output texture as RGBA floats, rows top to bottom.
inline std::vector<float> read_output(const Target& t) {
    std::vector<float> out(size_t(t.width) * t.height * 4);
    const Lmk_Texture_View& v = t.texture.texture->view;
    for (uint32_t y = 0; y < t.height; ++y) {
        for (uint32_t x = 0; x < t.width; ++x) {
            float* o = &out[(size_t(y) * t.width + x) * 4];
            if (v.format == LMK_TEXEL_RGBA32_FLOAT) {
                // Rows are found through row_pitch, which may be larger than width * 16.
                std::memcpy(o, v.data + y * v.row_pitch + x * 16, 16);
            } else {
                // Any other format is read as four 16-bit half floats, 8 bytes a pixel, so targets
                // should use only these two layouts.
                uint16_t hbits[4];
                std::memcpy(hbits, v.data + y * v.row_pitch + x * 8, 8);
                for (int c = 0; c < 4; ++c) {
                    // Splits a half into sign, 5-bit exponent and 10-bit mantissa. Exponent 0
                    // covers zero and subnormals in steps of 2^-24, and 31 covers infinity and
                    // NaN. Otherwise the hidden bit 1024 is added: 0x3C00 has e = 15 and m = 0,
                    // which gives 1024 * 2^(15 - 25) = 1.
                    uint32_t h = hbits[c], sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
                    float f = e == 0 ? std::ldexp(float(m), -24)
                                     : (e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 1024), int(e) - 25));
                    o[c] = sign ? -f : f;
                }
            }
        }
    }
    return out;
}

// Writes RGBA floats as an 8-bit PNG, each pixel `zoom` x `zoom` for a
// look; linear values are sRGB-encoded first.
inline bool write_png(const std::string& path, uint32_t w, uint32_t h, const std::vector<float>& rgba,
                      bool linear = false, uint32_t zoom = 4) {
    std::vector<uint8_t> bytes(size_t(w) * h * 4 * zoom * zoom);
    for (uint32_t y = 0; y < h * zoom; ++y)
        for (uint32_t x = 0; x < w * zoom; ++x)
            for (int c = 0; c < 4; ++c) {
                // Integer division repeats each source pixel: with a zoom of 4, output columns 0
                // to 3 all read column 0.
                float v = rgba[(size_t(y / zoom) * w + x / zoom) * 4 + c];
                // NaN and both infinities become 0, so an infinite pixel shows as black and not
                // white. Finite values above 1 are cut to 1.
                v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
                // Alpha is left as it is. A linear 0.5 encodes to about 0.735, which is stored as
                // 188 instead of 128.
                if (linear && c < 3) v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
                // Adding 0.5 makes the cast round to the nearest step. The clamp above keeps the
                // sum within 0.5 to 255.5, so it fits in a byte.
                bytes[(size_t(y) * w * zoom + x) * 4 + c] = uint8_t(v * 255.0f + 0.5f);
            }
    return image::write_png_rgba(path, w * zoom, h * zoom, bytes);
}

}  // namespace wf_test
