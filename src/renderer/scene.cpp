// Scene upload and live scene edits.
#include "renderer/scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "common/counted.h"
#include "common/hash.h"
#include "common/format.h"
#include "common/memory.h"
#include "image/exr_writer.h"
#include "image/image_gpu.h"
#include "image/image_load.h"
#include "ir_scene/gpu/derived_attributes.h"
#include "ir_scene/gpu/framing.h"
#include "logging/logger.h"
#include "renderer/env_cdf.h"
#include "renderer/light_tree.h"
#include "renderer/material_ir/signature.h"
#include "renderer/material_ir/uniforms.h"
#include "renderer/renderer.h"
#include "renderer/sky.h"
#include "renderer/texture_stand_in.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/device_cpu.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/shader.h"
#include "rhi/texture.h"

namespace renderer {

namespace {

constexpr uint64_t LIGHT_BYTES = sizeof(Light);
constexpr uint64_t INFINITE_LIGHT_BYTES = sizeof(Infinite_Light);
constexpr uint64_t INSTANCE_BYTES = sizeof(Instance_GPU);
// Stands for "no binding" in instance records and binding words. It is larger than any index that
// passes the material count test, so instance_binding_words tests for it before the range test;
// otherwise a submesh that simply has no binding would be counted as a dropped one.
constexpr uint32_t NO_MATERIAL = 0xFFFFFFFFu;

// Rounds up to a multiple of 256 and leaves multiples alone: 0 gives 0, 1 gives 256, 256 gives
// 256, 257 gives 512. Offsets made by adding up such sizes are themselves multiples of 256, which
// the geometry and environment layouts rely on.
uint64_t align256(uint64_t v) { return (v + 255) / 256 * 256; }

// Repairs of scene data that would let a kernel read outside a buffer.
struct Scene_Fixes {
    // Only counts are kept: each repair is made where the data is checked, and one log line per
    // kind then covers any number of bad items.
    uint64_t instances_without_mesh = 0;
    uint64_t triangles_collapsed = 0;
    uint64_t submeshes_cut = 0;
    uint64_t instance_bindings_dropped = 0;
    uint64_t submesh_materials_reset = 0;
    uint64_t light_textures_cleared = 0;
    uint64_t streams_padded = 0;
};

// A kind with a zero count prints nothing, so a scene that needed no repair logs no warning here.
// The full upload calls this after its last step has succeeded; a failed upload names the failed
// step instead.
void log_fixes(const Scene_Fixes& f) {
    struct Line {
        uint64_t count;
        const char* text;
    };
    // Each text holds one %d that takes the count of its row. A counter added to Scene_Fixes needs
    // a row here too, or its repairs are made without a word in the log.
    const Line lines[] = {
        {f.instances_without_mesh, "%d instances name a mesh that does not exist; they are hidden"},
        {f.triangles_collapsed, "%d triangles name a vertex beyond their mesh; they are collapsed"},
        {f.submeshes_cut, "%d submesh ranges reach past their index data; they are cut"},
        {f.instance_bindings_dropped, "%d instance material bindings name no material; they are ignored"},
        {f.submesh_materials_reset, "%d submesh materials name no material; material 0 is used"},
        {f.light_textures_cleared, "%d lights name a texture that does not exist; they are untextured"},
        {f.streams_padded, "%d vertex data streams are shorter than their mesh; the rest reads as zero"},
    };
    for (const Line& l : lines)
        if (l.count) logging::warn(logging::Category::RHI, l.text, l.count);
}

// ---------------------------------------------------------------------------
// Geometry layout.

struct Stream_Range {
    // Counted from the start of the geometry heap. It means something only when size is not 0,
    // because 0 is also where the first mesh's positions lie.
    uint64_t offset = 0;
    // Rounded up to 256 bytes by layout_geometry, so usually more than stride times vertex count.
    // Size 0 marks an absent stream, and fill_geometry then leaves the record's address at 0.
    uint64_t size = 0;
    uint64_t copy = 0;  // bytes the mesh has (at most size)
    // Points into the scene's own mesh and owns nothing, so the layout must be used up before that
    // mesh's vectors change.
    const uint8_t* data = nullptr;
    uint16_t stride = 0;
};

// The plan that ties three steps together: layout_geometry chooses the places, fill_geometry
// writes the bytes there and turns them into addresses, and create_acceleration_structures finds
// the submesh table through it. Each pair is a byte offset in the geometry heap and a rounded
// size, with size 0 for a stream the mesh lacks.
struct Mesh_Layout {
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;  // whole triangles, 0 without vertices
    uint64_t positions = 0, positions_size = 0;
    uint64_t normals = 0, normals_size = 0;
    uint64_t tangents = 0, tangents_size = 0;
    uint64_t uvs = 0, uvs_size = 0;
    uint64_t indices = 0, indices_size = 0;
    uint64_t submeshes = 0, submeshes_size = 0;
    uint64_t table = 0, table_size = 0;
    std::vector<Stream_Range> streams;  // one per registry entry
};

// The attribute a registry entry names on a mesh; data null when absent.
Stream_Range find_attribute(const gpu_scene::Mesh& m, std::string_view name) {
    // The lists are searched in a fixed order: colour attributes, UV maps, then the generic
    // streams. The first name match decides, even when it is empty: the result is then absent and
    // the later lists are not asked.
    Stream_Range r;
    for (const gpu_scene::ColorAttribute& c : m.color_attributes) {
        // "Col" also accepts the first colour attribute that has data, whatever its name. With
        // "Paint" (filled) followed by "Col", a request for "Col" is answered with "Paint",
        // because the loop stops at the first hit.
        if (std::string_view(c.name) == name || (name == "Col" && !c.colors.empty())) {
            if (c.colors.empty()) return r;
            r.data = reinterpret_cast<const uint8_t*>(c.colors.data());
            r.copy = c.colors.size() * 16;
            r.stride = 16;
            return r;
        }
    }
    for (const gpu_scene::UV_Map& u : m.uv_maps) {
        // "UVMap" works as "Col" does above: the first filled UV map answers for it under any
        // name.
        if (std::string_view(u.name) == name || (name == "UVMap" && !u.uvs.empty())) {
            if (u.uvs.empty()) return r;
            r.data = reinterpret_cast<const uint8_t*>(u.uvs.data());
            r.copy = u.uvs.size() * 8;
            r.stride = 8;
            return r;
        }
    }
    for (const gpu_scene::Attribute_Stream& s : m.attribute_streams) {
        if (std::string_view(s.name) == name) {
            // A format without a known stride cannot be laid out per vertex, so a stride of 0 is
            // treated like missing data.
            const uint32_t stride = gpu_scene::attribute_format_stride(s.format);
            if (s.data.empty() || stride == 0) return r;
            r.data = s.data.data();
            r.copy = s.data.size();
            r.stride = uint16_t(stride);
            return r;
        }
    }
    return r;
}

// Lays out every mesh; returns the heap's byte total. Per-vertex ranges are
// sized by the vertex count, so a short stream reads zeros past its end.
uint64_t layout_geometry(const gpu_scene::Scene& scene, const material_ir::Scene_Attribute_Registry* registry,
                         std::vector<Mesh_Layout>* layouts) {
    // Without a registry there are no attribute tables and no extra streams; the meshes then carry
    // just their fixed streams.
    const size_t entries = registry ? registry->entries.size() : 0;
    uint64_t at = 0;
    // Hands out ranges one after the other and moves the running end by the rounded size. For 100
    // vertices with normals and no tangents, positions need 1200 bytes and take 1280 at offset 0,
    // and normals take 1280 at offset 1280. A request for 0 bytes takes nothing and leaves offset
    // and size at 0, which later code reads as absent.
    auto take = [&](uint64_t bytes, uint64_t* offset, uint64_t* size) {
        if (bytes == 0) return;
        *offset = at;
        *size = align256(bytes);
        at += *size;
    };
    layouts->resize(scene.meshes.size());
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        const gpu_scene::Mesh& m = scene.meshes[i];
        Mesh_Layout& l = (*layouts)[i];
        // The vertex count comes from the positions alone, and the other per-vertex ranges are
        // sized by it. The clamp keeps the conversion to 32 bits from wrapping.
        l.vertex_count = uint32_t(std::min<size_t>(m.positions.size(), 0xFFFFFFFFu));
        // A trailing partial triangle is left out: 10 indices give 9. Without vertices no index
        // could be valid, so the mesh gets none.
        l.index_count = l.vertex_count == 0 ? 0 : uint32_t(std::min<size_t>(m.indices.size(), 0xFFFFFFFCu) / 3 * 3);
        const uint64_t vc = l.vertex_count;
        take(vc * 12, &l.positions, &l.positions_size);
        // The range is sized by vertex count, not by how many normals there are, so a lookup by
        // vertex index stays inside it even when the mesh brought fewer normals.
        if (!m.normals.empty()) take(vc * 12, &l.normals, &l.normals_size);
        if (!m.tangents.empty()) take(vc * 16, &l.tangents, &l.tangents_size);
        if (!m.uv_maps.empty()) take(vc * 8, &l.uvs, &l.uvs_size);
        take(uint64_t(l.index_count) * 4, &l.indices, &l.indices_size);
        // One 16-byte record at least, because fill_geometry writes a record for the whole mesh
        // when the mesh lists no submeshes.
        take(std::max<uint64_t>(m.submeshes.size(), 1) * 16, &l.submeshes, &l.submeshes_size);
        if (entries > 0) take(entries * 16, &l.table, &l.table_size);
        l.streams.resize(entries);
        for (size_t e = 0; e < entries; ++e) {
            Stream_Range found = find_attribute(m, registry->entries[e].name);
            if (found.data && vc > 0) {
                // Data past the last vertex is cut, while a short stream keeps the bytes it has.
                // With 100 vertices and a stride of 16 the range needs 1600 bytes; a stream of 80
                // values copies 1280 and one of 120 values copies 1600.
                found.copy = std::min<uint64_t>(found.copy, vc * found.stride);
                take(vc * found.stride, &found.offset, &found.size);
            } else {
                // An absent attribute still gets its element, so index e in streams and index e in
                // the registry name the same attribute.
                found = Stream_Range();
            }
            l.streams[e] = found;
        }
    }
    return at;
}

// Copies `bytes` of `data` into a range of `size` bytes (the rest stays zero);
// counts a short source.
void put(uint8_t* base, uint64_t offset, uint64_t size, const void* data, uint64_t bytes, uint64_t* short_count) {
    // A range of size 0 was never handed out and its offset is 0; writing there would overwrite
    // the first mesh's positions.
    if (size == 0) return;
    // A source longer than its range is cut to the range, so a copy never runs into the next
    // stream.
    const uint64_t n = std::min(size, bytes);
    if (n) std::memcpy(base + offset, data, n);
    // The range is rounded, so a complete stream is often shorter than it; the source is therefore
    // rounded too before comparing. With 30 vertices, normals take 360 bytes in a range of 512: 20
    // normals (240 bytes, rounded to 256) are counted as short, while the full 30 round to 512 and
    // are not.
    if (short_count && bytes < size && align256(bytes) < size) ++*short_count;
}

// Fills the geometry heap and the Mesh_GPU records.
void fill_geometry(const gpu_scene::Scene& scene, const material_ir::Scene_Attribute_Registry* registry,
                   const std::vector<Mesh_Layout>& layouts, const rhi::Heap_Mapping& map, Mesh_GPU* meshes,
                   Scene_Fixes* fixes) {
    const uint64_t base_addr = map.range.address;
    const uint32_t material_count = uint32_t(scene.materials.size());
    const size_t entries = registry ? registry->entries.size() : 0;
    // Offset 0 is a real place in the heap, so the size decides: an absent stream gets address 0
    // rather than the address of the heap's start.
    auto addr = [&](uint64_t offset, uint64_t size) { return size ? base_addr + offset : 0; };
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        const gpu_scene::Mesh& m = scene.meshes[i];
        const Mesh_Layout& l = layouts[i];
        const uint64_t vc = l.vertex_count;
        // No counter is passed, since the vertex count was taken from the positions and they
        // cannot be shorter than it.
        put(map.bytes, l.positions, l.positions_size, m.positions.data(), vc * 12, nullptr);
        // The byte count is what the mesh really has. put cuts a surplus and counts a shortage, so
        // this line needs no check of its own.
        put(map.bytes, l.normals, l.normals_size, m.normals.data(), m.normals.size() * 12, &fixes->streams_padded);
        put(map.bytes, l.tangents, l.tangents_size, m.tangents.data(), m.tangents.size() * 16, &fixes->streams_padded);
        if (!m.uv_maps.empty())
            put(map.bytes, l.uvs, l.uvs_size, m.uv_maps[0].uvs.data(), m.uv_maps[0].uvs.size() * 8,
                &fixes->streams_padded);
        // A nonzero index count also means at least one vertex, which the repair below depends on.
        if (l.index_count) {
            uint32_t* idx = reinterpret_cast<uint32_t*>(map.bytes + l.indices);
            std::memcpy(idx, m.indices.data(), uint64_t(l.index_count) * 4);
            for (uint32_t t = 0; t < l.index_count; t += 3) {
                // The indices are checked in the heap copy, so the scene's mesh keeps its own.
                // Three equal indices make a triangle without area, and because the triangle stays
                // in place, the numbers of the triangles after it and the submesh ranges remain
                // right. Index 0 is valid here, as the mesh has a vertex.
                if (idx[t] >= vc || idx[t + 1] >= vc || idx[t + 2] >= vc) {
                    idx[t] = idx[t + 1] = idx[t + 2] = 0;
                    ++fixes->triangles_collapsed;
                }
            }
        }
        SubMesh_GPU* subs = reinterpret_cast<SubMesh_GPU*>(map.bytes + l.submeshes);
        // A mesh without submeshes gets a single record that covers its whole index range with
        // material 0, so later code can count on at least one.
        if (m.submeshes.empty()) {
            subs[0] = {0, l.index_count, 0, 0};
        } else {
            for (size_t s = 0; s < m.submeshes.size(); ++s) {
                const gpu_scene::SubMesh& sm = m.submeshes[s];
                // The start is cut first, so the subtraction on the next line cannot go below
                // zero. With 12 indices, a range of start 6 and count 9 becomes 6 and 6; a range
                // of start 20 and count 3 becomes 12 and 0.
                const uint32_t start = std::min(sm.indices_start, l.index_count);
                uint32_t count = std::min(sm.indices_count, l.index_count - start);
                // Keeps whole triangles after the cut. With 12 indices, start 10 and count 9 leave
                // 2 indices, which become 0.
                count -= count % 3;
                if (start != sm.indices_start || count != sm.indices_count) ++fixes->submeshes_cut;
                uint32_t material = sm.material_index;
                if (material >= material_count) {
                    // Material 0 in a scene that has no materials is the ordinary default, so it
                    // is not reported as a repair.
                    if (material != 0) ++fixes->submesh_materials_reset;
                    material = 0;
                }
                subs[s] = {start, count, material, 0};
            }
        }
        if (entries > 0) {
            Attribute_Stream_GPU* table = reinterpret_cast<Attribute_Stream_GPU*>(map.bytes + l.table);
            for (size_t e = 0; e < entries; ++e) {
                const material_ir::Scene_Attribute_Entry& entry = registry->entries[e];
                const Stream_Range& s = l.streams[e];
                Attribute_Stream_GPU rec;
                // Clears the record first, so an attribute this mesh lacks keeps address 0 and
                // stride 0 beside its id and format, and no byte of the record is left undefined.
                std::memset(&rec, 0, sizeof rec);
                // The registry's stored hash is used when it has one; 0 means it was not filled
                // in, and the hash is then computed from the name.
                rec.attribute_id = entry.name_hash ? entry.name_hash : common::fnv1a32(entry.name);
                rec.format = Attribute_Stream_Format(uint16_t(entry.format));
                if (s.size) {
                    put(map.bytes, s.offset, s.size, s.data, s.copy, &fixes->streams_padded);
                    rec.data_addr = base_addr + s.offset;
                    rec.stride = s.stride;
                }
                table[e] = rec;
            }
        }
        Mesh_GPU& g = meshes[i];
        std::memset(&g, 0, sizeof g);
        g.positions_addr = addr(l.positions, l.positions_size);
        g.normals_addr = addr(l.normals, l.normals_size);
        g.indices_addr = addr(l.indices, l.indices_size);
        g.uvs_addr = addr(l.uvs, l.uvs_size);
        g.tangents_addr = addr(l.tangents, l.tangents_size);
        // Needs no test for absence, because layout_geometry reserves at least one submesh record
        // for each mesh.
        g.submeshes_addr = base_addr + l.submeshes;
        g.attribute_streams_addr = addr(l.table, l.table_size);
        g.attribute_count = uint32_t(entries);
        g.vertex_count = l.vertex_count;
        g.triangle_count = l.index_count / 3;
        // Must agree with the number of records written above and with the one geometry per
        // submesh made in create_acceleration_structures, which takes its count from here.
        g.submesh_count = uint32_t(std::max<size_t>(m.submeshes.size(), 1));
    }
}

// One Instance_GPU and one top-level description per instance. An instance
// whose mesh does not exist keeps its place (indices stay aligned) with mask 0
// and mesh 0, so no ray ever hits it.
// The per-submesh material words of the instances bound part by part (more
// than one binding): one word per submesh of the instance's mesh, in instance
// order; a missing or unknown binding leaves the submesh its own material.
// `offsets` gets each instance's first word, -1 for the others.
std::vector<uint32_t> instance_binding_words(const gpu_scene::Scene& scene, std::vector<int64_t>* offsets,
                                             Scene_Fixes* fixes) {
    const uint32_t material_count = uint32_t(scene.materials.size());
    std::vector<uint32_t> words;
    // Starts with -1 for each instance, so those skipped below are already marked as having no
    // words.
    offsets->assign(scene.instances.size(), -1);
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const gpu_scene::Instance& in = scene.instances[i];
        // An instance with no binding or a single one is served by material_index in its record,
        // so it needs no words. One whose mesh does not exist has no submesh count to go by.
        if (in.material_bindings.size() < 2 || in.mesh_index >= scene.meshes.size()) continue;
        // The same rule as Mesh_GPU::submesh_count, so there is one word per submesh. Bindings {2,
        // 5} on a mesh of three submeshes write 2, 5 and NO_MATERIAL, and the next such instance
        // starts three words later. Bindings beyond the submesh count are not stored.
        const size_t n = std::max<size_t>(scene.meshes[in.mesh_index].submeshes.size(), 1);
        (*offsets)[i] = int64_t(words.size());
        for (size_t g = 0; g < n; ++g) {
            uint32_t w = g < in.material_bindings.size() ? in.material_bindings[g] : NO_MATERIAL;
            if (w != NO_MATERIAL && w >= material_count) {
                w = NO_MATERIAL;
                ++fixes->instance_bindings_dropped;
            }
            words.push_back(w);
        }
    }
    return words;
}

// Writes records[i] and descs[i] for instance i, both arrays having room for the scene's instance
// count. Whether a mesh exists is judged by the list of bottom-level structures, so in a live
// update a mesh that joined the scene after the upload counts as missing and its instances are
// hidden.
void build_instances(const gpu_scene::Scene& scene, std::span<const rhi::BLAS> blas_list, Instance_GPU* records,
                     rhi::Instance_Desc* descs, Scene_Fixes* fixes, const std::vector<int64_t>& binding_offsets,
                     uint64_t bindings_base) {
    const uint32_t mesh_count = uint32_t(blas_list.size());
    const uint32_t material_count = uint32_t(scene.materials.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const gpu_scene::Instance& in = scene.instances[i];
        const float(*t)[4] = in.transform.m;  // [column][row]
        Instance_GPU& g = records[i];
        std::memset(&g, 0, sizeof g);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) g.transform[c][r] = t[c][r];
        // The inverse transpose; an importer has left out transforms whose
        // inverse overflows.
        float normal_matrix[4][4];
        gpu_scene::instance_normal_matrix(in.transform.m, normal_matrix);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) g.normal_matrix[c][r] = normal_matrix[c][r];
        const bool mesh_ok = in.mesh_index < mesh_count;
        if (!mesh_ok) ++fixes->instances_without_mesh;
        // The record needs a mesh index that stays in range even for a hidden instance, hence 0;
        // the zero mask below is what hides it.
        g.mesh_index = mesh_ok ? in.mesh_index : 0;
        g.material_index = NO_MATERIAL;
        // The address stays 0, as the memset left it, unless this instance has words and the
        // binding heap exists. The offset counts words, so it is scaled to bytes: word 3 lies 12
        // bytes past the base.
        if (i < binding_offsets.size() && binding_offsets[i] >= 0 && bindings_base != 0)
            g.material_bindings_addr = bindings_base + uint64_t(binding_offsets[i]) * sizeof(uint32_t);
        // The first binding becomes the instance's material, also when there are several. An index
        // out of range is dropped and leaves NO_MATERIAL.
        if (!in.material_bindings.empty()) {
            if (in.material_bindings[0] < material_count)
                g.material_index = in.material_bindings[0];
            else
                ++fixes->instance_bindings_dropped;
        }
        rhi::Instance_Desc& d = descs[i];
        d = rhi::Instance_Desc();
        // Turns the scene's [column][row] matrix into the description's [row][column] form with
        // three rows; the fourth row is not carried over.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) d.transform[r][c] = t[c][r];
        // The id is the position in the records array, so records and descriptions must be built
        // from the same list in the same order.
        d.user_id = uint32_t(i);
        d.mask = mesh_ok ? in.mask : 0;
        d.intersection_function_table_offset = 0;
        // A scene without meshes has no structure to point at, so the description gets an empty
        // one; otherwise the corrected index from the record is used, which is in range.
        d.blas = mesh_count ? blas_list[g.mesh_index] : rhi::BLAS();
        d.flags = rhi::INSTANCE_FLAG_OPAQUE;
    }
}

// A light's texture index beyond the scene's list becomes -1.
template <class L>
void clear_bad_texture_indices(std::span<L> lights, size_t texture_count, Scene_Fixes* fixes) {
    for (L& l : lights) {
        // A negative index already means "no texture" and is left alone. With 3 textures, index 2
        // is kept and index 3 becomes -1. The sign is tested first, because a negative number cast
        // to size_t would turn into a huge one.
        if (l.texture_index >= 0 && size_t(l.texture_index) >= texture_count) {
            l.texture_index = -1;
            ++fixes->light_textures_cleared;
        }
    }
}

// Does nothing until the scene has its queue, so it may be called on a scene that was never
// uploaded.
void wait_idle(Scene_GPU* g) {
    if (g->queue.queue) renderer_queue_drain(&g->queue);
}

// Writes through the heap's CPU mapping and cuts what does not fit instead of failing. Callers
// must therefore size the heap first; an absent heap, an unmapped one or an offset past the end
// makes it a no-op.
void copy_into(const rhi::Gpu_Heap& heap, uint64_t offset, const void* data, uint64_t bytes) {
    if (!heap.buffer || bytes == 0) return;
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(heap);
    if (!map.bytes || offset > map.length) return;
    std::memcpy(map.bytes + offset, data, std::min(bytes, map.length - offset));
}

// Makes a labelled upload heap of `size` bytes, copies `bytes` of `data` to
// its start and adds it to the scene's residency set when the scene has one
// (committing the set is the caller's). False, with the heap absent, when it
// cannot be made.
bool make_resident_heap(Scene_GPU* g, rhi::Device* device, uint64_t size, const char* label, rhi::Gpu_Heap* heap,
                        const void* data = nullptr, uint64_t bytes = 0) {
    // The creation call answers nonzero on failure.
    if (rhi::create_gpu_heap(device, size, rhi::Heap_Kind::Upload, heap)) return false;
    rhi::gpu_heap_set_label(heap, label);
    // With the default arguments nothing is copied, and the caller fills the heap afterwards, as
    // upload_geometry does.
    copy_into(*heap, 0, data, bytes);
    if (g->residency_set.handle) rhi::residency_set_add_gpu_heap(g->residency_set, *heap);
    return true;
}

// Takes a heap out of the residency set and destroys it (nothing when absent).
// The caller has waited for the GPU.
void release_heap(Scene_GPU* g, rhi::Gpu_Heap* heap) {
    if (!heap->buffer) return;
    // Taken out of the set before it is destroyed, so the set never lists a buffer that is gone.
    // The change still has to be committed by whoever calls this.
    if (g->residency_set.handle) rhi::residency_set_remove_allocation(g->residency_set, heap->buffer);
    rhi::destroy_gpu_heap(heap);
}

void commit_residency(Scene_GPU* g) {
    if (g->residency_set.handle) rhi::residency_set_commit(g->residency_set);
}

// Replaces a heap with a new one of `size` bytes (after waiting for the GPU);
// false, with the heap absent, when it cannot be made.
bool replace_heap(Scene_GPU* g, rhi::Device* device, uint64_t size, const char* label, rhi::Gpu_Heap* heap) {
    // The GPU may still be reading the old heap, so it is drained before the release. The old
    // contents are not carried over: the caller has to write all of its data again and pass on the
    // new address.
    wait_idle(g);
    release_heap(g, heap);
    if (!make_resident_heap(g, device, size, label, heap)) return false;
    commit_residency(g);
    return true;
}

// Writes the binding words into the scene's binding heap (made or grown as
// needed) and answers the heap's address; 0 when there are none.
bool upload_instance_binding_words(Scene_GPU* g, rhi::Device* device, const std::vector<uint32_t>& words,
                                   uint64_t* base) {
    *base = 0;
    // An empty list leaves any existing heap in place for later use; the base of 0 keeps
    // build_instances from pointing at it.
    if (words.empty()) return true;
    const uint64_t bytes = words.size() * sizeof(uint32_t);
    // The heap only grows: a shorter list reuses it. During an upload this runs after the scene's
    // residency set was committed, and replace_heap's own commit covers the new heap.
    if (g->instance_bindings_heap.size < bytes) {
        if (!replace_heap(g, device, scene_heap_size(bytes, 256), "Scene_Instance_Bindings",
                          &g->instance_bindings_heap))
            return false;
    }
    copy_into(g->instance_bindings_heap, 0, words.data(), bytes);
    *base = rhi::gpu_heap_range(g->instance_bindings_heap).address;
    return true;
}


// Writes the light tree of `lights` into the scene's tree heap (growing it
// when `grow`); the node count becomes 0 when there is no tree.
bool upload_light_tree(Scene_GPU* g, rhi::Device* device, std::span<const Light> lights, bool grow) {
    // Cleared before anything can return early, so each path that does not finish writing a tree
    // leaves the scene with a node count of 0 and not with an outdated tree.
    g->light_tree_node_count = 0;
    if (lights.empty()) return true;
    common::Temp_Scope temp;
    Light_Tree_Result tree = build_light_tree(lights, common::temp_allocator());
    // Having no tree is not an error: the lights themselves are uploaded apart from it, so the
    // answer is still true.
    if (!tree.ok || tree.tree.nodes.empty()) return true;
    const uint64_t node_bytes = tree.tree.nodes.size() * sizeof(Light_Tree_Node);
    const uint64_t leaf_bytes = tree.tree.leaf_map.size() * 4;
    // Nodes and leaf map share one heap, the map straight after the nodes; light_tree_leaf_offset
    // records where it begins.
    const uint64_t size = scene_heap_size(node_bytes + leaf_bytes, 4096);
    if (!g->light_tree_heap.buffer || g->light_tree_heap.size < size) {
        // The upload makes the heap for the first time and reports a failure. A live update
        // replaces it, waiting for the GPU, and on failure carries on without a tree, since the
        // count is already 0.
        if (!grow) {
            if (!make_resident_heap(g, device, size, "Scene_Light_Tree", &g->light_tree_heap)) return false;
        } else if (!replace_heap(g, device, size, "Scene_Light_Tree", &g->light_tree_heap)) {
            return true;
        }
    }
    copy_into(g->light_tree_heap, 0, tree.tree.nodes.data(), node_bytes);
    copy_into(g->light_tree_heap, node_bytes, tree.tree.leaf_map.data(), leaf_bytes);
    g->light_tree_leaf_offset = node_bytes;
    // Set last, once nodes and leaf map are in the heap.
    g->light_tree_node_count = uint32_t(tree.tree.nodes.size());
    return true;
}

// Sun coupling: Distant-Sun lights flagged for it, or pointing along the sky's
// sun, take the sky's sun colour, intensity and exposure. A distant sun's
// colour times its intensity is the irradiance it delivers (the kernels spread
// it over the disk's solid angle), so the coupled colour is the sky sun's
// irradiance, not its radiance: the disk then shows the sky's sun radiance.
void couple_suns(std::span<Infinite_Light> lights, const Infinite_Light& sky, const Procedural_Sky_Params& params) {
    packed_float3 radiance{0, 0, 0};
    const packed_float3 irradiance = eval_procedural_sky_sun_radiance(params, &radiance);
    const float* sd = params.sun_direction;
    for (Infinite_Light& l : lights) {
        if (l.type != InfiniteLightType::Distant_Sun) continue;
        // Column 2 of the transform is the light's direction. It may be scaled, so the dot product
        // below is divided by its length.
        float d[3] = {l.transform[2][0], l.transform[2][1], l.transform[2][2]};
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        float dot = 0;
        // A direction of length 0 leaves the dot product at 0, so such a light is coupled only
        // through its flag.
        if (len > 0) dot = (d[0] * sd[0] + d[1] * sd[1] + d[2] * sd[2]) / len;
        // Flag 0x40 couples the light wherever it points. Without it the light must lie close to
        // the sky's sun: 0.999 is the cosine of about 2.6 degrees. Written as a negated "greater
        // than", the test also leaves out a direction that is not a number.
        if ((l.flags & 0x40u) == 0 && !(dot > 0.999f)) continue;
        l.color = packed_float3{irradiance.x * sky.color.x, irradiance.y * sky.color.y, irradiance.z * sky.color.z};
        l.intensity = sky.intensity;
        l.exposure = sky.exposure;
    }
}

// Resets the transform and its inverse together, so the pair stays consistent.
void set_identity(Infinite_Light* l) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            l->transform[c][r] = c == r ? 1.0f : 0.0f;
            l->world_to_light[c][r] = c == r ? 1.0f : 0.0f;
        }
}

// The environment table of one texture: from the float pixels when they cover
// the texture, else decoded again on the CPU.
Env_CDF_Result env_table_for(const gpu_scene::Scene_Texture& tex, const rhi::_Texture& gpu, std::span<const float> pixels,
                             std::pmr::memory_resource* allocator) {
    // Four floats per pixel: a 512 x 256 texture needs 524288 of them. An empty span is too short
    // and falls through to decoding, and a texture without a size never takes this way.
    if (gpu.width && gpu.height && pixels.size() >= uint64_t(gpu.width) * gpu.height * 4)
        return build_env_cdf_from_rgba_f32(pixels, int32_t(gpu.width), int32_t(gpu.height), allocator);
    image::Image img;
    bool ok = false;
    if (!tex.data.empty()) {
        std::span<const uint8_t> bytes(tex.data.data(), tex.data.size());
        // The HDR decoder is tried first and the ordinary one only when it refuses, so values
        // above 1 survive where the format has them. Embedded bytes win over the path when a
        // texture has both.
        ok = image::load_image_hdr_from_memory_into(bytes, &img, allocator) ||
             image::load_image_from_memory_into(bytes, &img, allocator);
    } else if (!tex.path.empty()) {
        ok = image::load_image_hdr_from_file_into(tex.path, &img, allocator) ||
             image::load_image_from_file_into(tex.path, &img, allocator);
    }
    // The caller gets an empty result, which place_env_tables and write_env_tables pass over; the
    // light then has no table.
    if (!ok) return Env_CDF_Result();
    Env_CDF_Result r = build_env_cdf_from_loaded_image(&img, allocator);
    image::image_free(&img);
    return r;
}

struct Env_Tables {
    std::vector<Env_CDF_Result> tables;  // one per infinite light
    std::vector<uint64_t> offsets;
    uint64_t total = 0;
};

// Lays out the built tables back to back, each on a 256-byte boundary.
void place_env_tables(Env_Tables* t) {
    // Lights without a table keep offset 0 here. That is also the first table's offset, so
    // write_env_tables repeats the same test instead of judging by the offset.
    t->offsets.assign(t->tables.size(), 0);
    t->total = 0;
    for (size_t i = 0; i < t->tables.size(); ++i) {
        if (!t->tables[i].ok || t->tables[i].table.data.empty()) continue;
        t->offsets[i] = t->total;
        // The entries are 4 bytes each. A table of 1000 entries takes 4000 bytes, rounded to 4096,
        // so the next one starts at offset 4096.
        t->total += align256(t->tables[i].table.data.size() * 4);
    }
}

// Copies the tables into the environment heap and points their lights at them.
void write_env_tables(const Env_Tables& t, const rhi::Gpu_Heap& heap, std::span<Infinite_Light> lights) {
    const uint64_t base = rhi::gpu_heap_range(heap).address;
    for (size_t i = 0; i < t.tables.size(); ++i) {
        if (!t.tables[i].ok || t.tables[i].table.data.empty()) continue;
        const Env_CDF_Table& tab = t.tables[i].table;
        copy_into(heap, t.offsets[i], tab.data.data(), tab.data.size() * 4);
        lights[i].width = tab.width;
        lights[i].height = tab.height;
        lights[i].total_weight = tab.total_weight;
        lights[i].cdf_buffer_addr = base + t.offsets[i];
        // Marks the light as having a table. The bit goes together with cdf_buffer_addr:
        // rebuild_env_tables clears both at once and borrow_env_tables copies both.
        lights[i].flags |= 2u;
    }
}

// Covers three cases: a light without a texture, an index past what the GPU has, and a texture
// that was dropped because it did not load.
bool texture_loaded(const Scene_GPU& g, int32_t index) {
    return index >= 0 && size_t(index) < g.textures.size() && g.textures[size_t(index)].texture;
}

// Index in `extra_texture_heaps` of the heap holding the texture's pixels, or -1.
int64_t owning_extra_heap(const Scene_GPU& g, const rhi::_Texture& tex) {
    if (!tex.texture) return -1;
    // The texture does not record its heap, so the owner is found by asking which heap's memory
    // contains the address of its pixels. The end is exclusive, so a texture that starts right
    // after one heap is not taken for part of it.
    const uint8_t* p = tex.texture->view.data;
    for (size_t i = 0; i < g.extra_texture_heaps.size(); ++i) {
        const rhi::Cpu_Buffer* b = g.extra_texture_heaps[i].heap;
        if (b && p >= b->contents && p < b->contents + b->length) return int64_t(i);
    }
    return -1;
}

void append_extra_heap(Scene_GPU* g, const rhi::Texture_Heap& heap) {
    // The first addition reserves eight places, so the next few do not move the list.
    if (g->extra_texture_heaps.capacity() == 0) g->extra_texture_heaps.reserve(8);
    g->extra_texture_heaps.push_back(heap);
}

}  // namespace

// The minimum makes sure that an empty list still gets a real heap. With a minimum of 4096, 0
// bytes give 4096 and 5000 bytes give 5120.
uint64_t scene_heap_size(uint64_t bytes, uint64_t minimum) { return align256(std::max(bytes, minimum)); }

// ---------------------------------------------------------------------------
// Images lent by a running scene.

static thread_local const Texture_Lender* t_lender = nullptr;

// Lends to uploads made on this thread while the object lives. Scopes may be nested, as each
// remembers the lender it replaced. Only the pointer is kept, so the lender must outlive the
// scope.
Texture_Lend_Scope::Texture_Lend_Scope(const Texture_Lender* lender) : before_(t_lender) { t_lender = lender; }
// Brings back the lender that was active before, so nested scopes have to end in the reverse order
// of their start.
Texture_Lend_Scope::~Texture_Lend_Scope() { t_lender = before_; }

// Entries of `scene` whose image lights the environment (its table is made
// from the pixels as they are decoded, and a sky is baked again in place).
static std::vector<bool> _environment_images(const gpu_scene::Scene& scene) {
    // One entry per scene texture, so _lendable can look an image up by its index; light indices
    // outside the list are ignored.
    std::vector<bool> env(scene.textures.size(), false);
    for (const Infinite_Light& l : scene.infinite_lights)
        if (l.texture_index >= 0 && size_t(l.texture_index) < env.size()) env[size_t(l.texture_index)] = true;
    return env;
}

// Whether entry `i` of `scene` is an embedded image that can be lent or borrowed.
static bool _lendable(const gpu_scene::Scene& scene, const std::vector<bool>& env, size_t i) {
    const gpu_scene::Scene_Texture& t = scene.textures[i];
    // Environment images and those that keep float pixels are left out because they must be
    // decoded to give those pixels. Entries marked as coming from a file are left out too, and the
    // bytes must be present, as _lent_images matches images by comparing them.
    return !env[i] && t.keep_float_pixels == 0 && t.from_file == 0 && !t.data.empty();
}

void texture_lender_make(const Scene_GPU& g, const gpu_scene::Scene& scene, Texture_Lender* out) {
    // Frees what the lender held from an earlier call, so one object can be filled again and
    // again.
    texture_lender_destroy(out);
    try {
        const std::vector<bool> env = _environment_images(scene);
        // The batch heap comes first, then the live additions, then the heaps this scene borrowed
        // itself, so an image it was lent can be lent on.
        std::vector<const rhi::Texture_Heap*> heaps{&g.texture_heap};
        for (const rhi::Texture_Heap& h : g.extra_texture_heaps) heaps.push_back(&h);
        for (const rhi::Texture_Heap& h : g.shared_texture_heaps) heaps.push_back(&h);
        // Scene textures and GPU textures are paired by index. The lists may differ in length, so
        // the loop stops at the shorter one.
        for (size_t j = 0; j < scene.textures.size() && j < g.textures.size(); ++j) {
            const rhi::_Texture& tex = g.textures[j];
            if (!tex.texture || !_lendable(scene, env, j)) continue;
            const rhi::Texture_Heap* in = nullptr;
            uint64_t offset = 0;
            for (const rhi::Texture_Heap* h : heaps)
                if (rhi::texture_heap_offset_of(*h, tex, &offset)) {
                    in = h;
                    break;
                }
            if (!in) continue;
            // Looks for the heap among those already shared, so ten images in one heap share it
            // once and all carry the same index k.
            size_t k = 0;
            while (k < out->heaps.size() && out->heaps[k].heap != in->heap) ++k;
            if (k == out->heaps.size()) {
                out->heaps.emplace_back();
                // The lender holds a share of its own, which texture_lender_destroy gives back;
                // that is what lets images outlast the scene they came from.
                rhi::share_texture_heap(*in, &out->heaps.back());
            }
            rhi::Texture_Desc d;
            d.width = tex.width;
            d.height = tex.height;
            d.format = tex.format;
            d.usage = rhi::TEXTURE_USAGE_SHADER_READ;
            // The description must name the kind of memory the heap really has, since the texture
            // will later be placed at this offset in it.
            d.memory = in->heap->private_storage ? rhi::Heap_Kind::Gpu_Only : rhi::Heap_Kind::Upload;
            out->textures.push_back(Lendable_Texture{.data = scene.textures[j].data,
                                                     .is_color = scene.textures[j].is_color,
                                                     .heap = uint32_t(k),
                                                     .offset = offset,
                                                     .desc = d});
        }
    } catch (const std::bad_alloc&) {
        // Nothing lent: the images are decoded again.
        texture_lender_destroy(out);
    }
}

// Gives back the shares and clears both lists together, because the textures refer to heaps by
// index. An empty lender may be passed.
void texture_lender_destroy(Texture_Lender* lender) {
    for (rhi::Texture_Heap& h : lender->heaps) rhi::destroy_texture_heap(&h);
    lender->heaps.clear();
    lender->textures.clear();
}

// ---------------------------------------------------------------------------
// Destruction.

void scene_gpu_destroy(Scene_GPU* g, std::pmr::memory_resource* allocator) {
    (void)allocator;  // the lists free themselves with the allocator they were made with
    LMK_ASSERT(g != nullptr, "Scene_GPU pointer is nil");
    // A scene without a queue was never put on the GPU. Otherwise the work in flight is finished
    // first, and the residency set leaves the queue before the things it lists are destroyed.
    if (g->queue.queue) {
        renderer_queue_drain(&g->queue);
        if (g->residency_set.handle) rhi::queue_remove_residency_set(&g->queue, g->residency_set);
    }
    // What refers to something goes before what it refers to: the top-level structure before the
    // bottom-level ones, and the textures before the heaps that hold their pixels.
    rhi::destroy_tlas(&g->tlas);
    for (rhi::BLAS& b : g->blas_list) rhi::destroy_blas(&b);
    rhi::Gpu_Heap* heaps[] = {&g->geometry_heap, &g->lights_heap,     &g->infinite_lights_heap,
                              &g->env_cdf_heap,  &g->light_tree_heap, &g->portals_heap,
                              &g->instances_heap, &g->meshes_heap,    &g->material_uniforms_heap,
                              &g->instance_bindings_heap};
    for (rhi::Gpu_Heap* h : heaps) rhi::destroy_gpu_heap(h);
    for (rhi::_Texture& t : g->textures) rhi::destroy_texture(&t);
    rhi::destroy_texture_heap(&g->texture_heap);
    for (rhi::Texture_Heap& h : g->extra_texture_heaps) rhi::destroy_texture_heap(&h);
    for (rhi::Texture_Heap& h : g->shared_texture_heaps) rhi::destroy_texture_heap(&h);
    rhi::destroy_gpu_heap(&g->texture_table_heap);
    rhi::destroy_residency_set(&g->residency_set);
    // Rebuilt in place instead of assigned: a pmr list keeps its allocator on assignment, so only
    // a new object drops the allocator of the last upload. Afterwards the scene is empty and may
    // be destroyed or uploaded again.
    std::destroy_at(g);
    std::construct_at(g);
}

// ---------------------------------------------------------------------------
// Upload.

namespace {

// The scene texture a baked sky becomes (its EXR bytes, float pixels kept for
// the environment table), appended to the scene.
gpu_scene::Append_Texture_Result append_sky_texture(gpu_scene::Scene* scene, std::string name, const uint8_t* bytes,
                                                    size_t size) {
    gpu_scene::Scene_Texture tex;
    tex.name = std::move(name);
    // Makes upload_textures hand back the decoded floats, so the environment table is built from
    // them without decoding the image a second time.
    tex.keep_float_pixels = 1;
    tex.from_file = 0;
    tex.data.assign(bytes, bytes + size);
    tex.is_color = 0;
    return gpu_scene::append_scene_texture(scene, std::move(tex), nullptr);
}

// Texture files of a scene, each once: entries that name the same path (one
// per colour space) are one file; embedded bytes are one per entry.
size_t scene_texture_file_count(const gpu_scene::Scene& scene) {
    // Holds views of the scene's own path strings, which do not change while the count runs. Two
    // entries for "a.png" and one embedded image give 2.
    std::unordered_set<std::string_view> paths;
    size_t embedded = 0;
    for (const gpu_scene::Scene_Texture& t : scene.textures) {
        if (t.data.empty() && !t.path.empty())
            paths.insert(std::string_view(t.path));
        else
            ++embedded;
    }
    return paths.size() + embedded;
}

// What one upload carries from step to step.
struct Upload {
    Renderer* r;
    rhi::Device* device;
    rhi::Queue* queue;
    gpu_scene::Scene* scene;
    std::pmr::memory_resource* allocator;
    const material_ir::Scene_Attribute_Registry* registry;
    Scene_GPU* g;
    Scene_Fixes fixes{};
    std::vector<Mesh_Layout> layouts{};          // per mesh, where its streams lie in the geometry heap
    std::vector<Mesh_GPU> meshes{};              // the mesh records
    std::vector<std::span<float>> pixel_copies{};// per texture, float pixels kept for environment tables
    std::vector<uint32_t> texture_table{};       // per texture-table entry, the texture's slot
    uint32_t textures_refused = 0;               // files (or embedded images) whose pixels could not be had (each named)
};

void free_pixel_copies(Upload& u) {
    // A pmr deallocation needs the size and alignment the memory was requested with. Textures
    // without a copy have an empty span and are skipped.
    for (std::span<float>& p : u.pixel_copies)
        if (p.data()) u.allocator->deallocate(p.data(), p.size() * sizeof(float), 4);
    // Clearing the list makes a second call harmless, which matters because both
    // make_scene_resident and the failure path of the upload call this.
    u.pixel_copies.clear();
}

// Finite lights, infinite lights, the light tree and portals.
Render_Error upload_lights(Upload& u) {
    Scene_GPU& g = *u.g;
    gpu_scene::Scene* scene = u.scene;
    rhi::Device* device = u.device;
    // The light heaps are made even for a scene without lights, thanks to the 4096-byte minimum.
    const uint64_t light_bytes = scene->lights.size() * LIGHT_BYTES;
    if (!make_resident_heap(&g, device, scene_heap_size(light_bytes, 4096), "Scene_Lights", &g.lights_heap,
                            scene->lights.data(), light_bytes))
        return Render_Error::Buffer_Allocation_Failed;
    const uint64_t infinite_bytes = scene->infinite_lights.size() * INFINITE_LIGHT_BYTES;
    // A first version of the records: skies are not yet baked and tables not yet made.
    // upload_environment_tables writes them again into this same heap, which still fits because
    // the steps between add textures and no lights.
    if (!make_resident_heap(&g, device, scene_heap_size(infinite_bytes, 4096), "Scene_Infinite_Lights",
                            &g.infinite_lights_heap, scene->infinite_lights.data(), infinite_bytes))
        return Render_Error::Buffer_Allocation_Failed;
    if (!upload_light_tree(&g, device, scene->lights, false)) return Render_Error::Buffer_Allocation_Failed;
    // Unlike the lights, portals get a heap only when there are some, so the absent heap goes with
    // a portal count of 0.
    if (!scene->portals.empty()) {
        const uint64_t bytes = scene->portals.size() * sizeof(Light_Portal);
        if (!make_resident_heap(&g, device, scene_heap_size(bytes, 4096), "Scene_Portals", &g.portals_heap,
                                scene->portals.data(), bytes))
            return Render_Error::Buffer_Allocation_Failed;
    }
    return Render_Error::None;
}

// The geometry heap (vertex streams, indices, submesh tables) and the mesh
// records that point into it.
Render_Error upload_geometry(Upload& u) {
    Scene_GPU& g = *u.g;
    const gpu_scene::Scene& scene = *u.scene;
    // Sizes come first, because the heap must exist before any address does; fill_geometry then
    // writes the streams and turns the offsets into addresses.
    const uint64_t geometry_bytes = layout_geometry(scene, u.registry, &u.layouts);
    if (!make_resident_heap(&g, u.device, scene_heap_size(geometry_bytes, 256), "Scene_Geometry", &g.geometry_heap))
        return Render_Error::Buffer_Allocation_Failed;
    logging::info(logging::Category::RHI, "Allocated Scene Geometry Heap: %.2f MB (%d meshes)",
                  double(g.geometry_heap.size) / 1048576.0, scene.meshes.size());
    // Kept in the Upload after this step, since create_acceleration_structures reads the addresses
    // and counts from these CPU copies.
    u.meshes.assign(scene.meshes.size(), Mesh_GPU());
    fill_geometry(scene, u.registry, u.layouts, rhi::gpu_heap_cpu_range(g.geometry_heap), u.meshes.data(),
                  &u.fixes);
    const uint64_t mesh_bytes = u.meshes.size() * sizeof(Mesh_GPU);
    if (!make_resident_heap(&g, u.device, scene_heap_size(mesh_bytes, 256), "Scene_Meshes", &g.meshes_heap,
                            u.meshes.data(), mesh_bytes))
        return Render_Error::Buffer_Allocation_Failed;
    return Render_Error::None;
}

// Room for the instance records, with headroom for live additions; they are
// written once the bottom-level structures exist (build_top_level).
Render_Error make_instance_heap(Upload& u) {
    const size_t n_inst = u.scene->instances.size();
    // The headroom must match that of the top-level structure: scene_gpu_update_instances never
    // enlarges either one and refuses an edit that outgrows them.
    if (!make_resident_heap(u.g, u.device,
                            scene_heap_size(n_inst * INSTANCE_BYTES + SCENE_INSTANCE_HEADROOM * INSTANCE_BYTES, 256),
                            "Scene_Instances", &u.g->instances_heap))
        return Render_Error::Buffer_Allocation_Failed;
    return Render_Error::None;
}

// One uniform block per material, with headroom for live additions.
Render_Error upload_materials(Upload& u) {
    Scene_GPU& g = *u.g;
    const gpu_scene::Scene& scene = *u.scene;
    const uint32_t material_count = uint32_t(scene.materials.size());
    // Room beyond the present materials, so that live additions need no new heap.
    g.material_capacity = material_count + SCENE_MATERIAL_HEADROOM;
    std::vector<Material_Uniforms> blocks(material_count);
    for (uint32_t i = 0; i < material_count; ++i) {
        // Whatever the extraction does not set is 0 in the uploaded block.
        std::memset(&blocks[i], 0, sizeof(Material_Uniforms));
        const gpu_scene::Material& m = scene.materials[i];
        material_ir::material_uniforms_extract(&m.graph, &blocks[i]);
        // Only ever set here, never cleared: one transparent material is enough for the whole
        // scene, and scene_gpu_destroy has reset it before the upload.
        if (m.transparent || material_ir::material_has_transparency(&m.graph)) g.has_transparency = true;
    }
    if (!make_resident_heap(&g, u.device, align256(uint64_t(g.material_capacity) * MATERIAL_UNIFORMS_BLOCK_BYTES),
                            "Scene_Material_Uniforms", &g.material_uniforms_heap, blocks.data(),
                            blocks.size() * sizeof(Material_Uniforms)))
        return Render_Error::Buffer_Allocation_Failed;
    return Render_Error::None;
}

// The bottom-level structures (one geometry per submesh) and the top-level
// structure, made but not yet built.
Render_Error create_acceleration_structures(Upload& u) {
    Scene_GPU& g = *u.g;
    const gpu_scene::Scene& scene = *u.scene;
    // blas_list was already sized to the mesh count by scene_gpu_upload, so mesh i and structure i
    // go together, which build_instances relies on.
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        const Mesh_GPU& mg = u.meshes[i];
        const Mesh_Layout& l = u.layouts[i];
        // Read back from the heap rather than from the scene, so that the structures are made from
        // the ranges fill_geometry has cut and never reach past the index data.
        const SubMesh_GPU* subs =
            reinterpret_cast<const SubMesh_GPU*>(rhi::gpu_heap_cpu_range(g.geometry_heap).bytes + l.submeshes);
        // One geometry per submesh in the same order, so a geometry's number within the structure
        // is also its submesh number.
        std::vector<rhi::Geometry_Desc> geos(mg.submesh_count);
        for (uint32_t s = 0; s < mg.submesh_count; ++s) {
            rhi::Triangle_Geometry& t = geos[s].triangles;
            geos[s].kind = rhi::Geometry_Kind::Triangles;
            t.vertex_address = mg.positions_addr;
            t.vertex_bytes = uint64_t(l.vertex_count) * 12;
            t.vertex_stride = 12;
            t.vertex_count = l.vertex_count;
            // The start counts indices of 4 bytes each: a start of 6 lies 24 bytes into the index
            // stream. An empty range gets address 0, as it may begin right at the end of the data.
            t.index_address = subs[s].indices_count ? mg.indices_addr + 4 * uint64_t(subs[s].indices_start) : 0;
            t.index_bytes = 4 * uint64_t(subs[s].indices_count);
            t.index_type = rhi::Index_Type::U32;
            t.triangle_count = subs[s].indices_count / 3;
        }
        rhi::BLAS_Desc bd;
        bd.geometries = geos;
        bd.flags = rhi::BLAS_FLAG_PREFER_FAST_INTERSECTION;
        if (rhi::create_blas(u.device, bd, &g.blas_list[i]) != 0) return Render_Error::AS_Build_Failed;
        rhi::blas_set_label(&g.blas_list[i], common::format("BLAS_%d", i));
        // Added without a commit; make_scene_resident commits the whole set at once, before the
        // first build is submitted.
        rhi::residency_set_add_blas(g.residency_set, g.blas_list[i]);
    }
    logging::info(logging::Category::RHI, "Built %d Bottom-Level Acceleration Structures (BLAS)",
                  scene.meshes.size());

    // Sized for the instances now plus the headroom, so the same structure can be built again with
    // more instances during live edits.
    if (rhi::create_tlas(u.device, uint32_t(scene.instances.size()) + SCENE_INSTANCE_HEADROOM, &g.tlas) != 0)
        return Render_Error::AS_Build_Failed;
    rhi::tlas_set_label(&g.tlas, "Scene_TLAS");
    rhi::residency_set_add_tlas(g.residency_set, g.tlas);
    if (u.r->material_table.table) rhi::residency_set_add_callable_table(g.residency_set, u.r->material_table);
    return Render_Error::None;
}

// Each procedural sky without a texture is baked into a new scene texture,
// and the suns that follow it are coupled to it.
Render_Error bake_procedural_skies(Upload& u) {
    Scene_GPU& g = *u.g;
    gpu_scene::Scene* scene = u.scene;
    for (size_t i = 0; i < scene->infinite_lights.size(); ++i) {
        // Textures that do not exist were already cleared to -1 at the start of the upload, so a
        // sky that named one is baked here too.
        if (scene->infinite_lights[i].type != InfiniteLightType::Procedural_Sky ||
            scene->infinite_lights[i].texture_index >= 0)
            continue;
        // Read from the light before set_identity overwrites its transform; couple_suns below
        // works from this copy.
        const Procedural_Sky_Params params = procedural_sky_params_from_infinite_light(scene->infinite_lights[i]);
        Procedural_Sky_Exr exr = synthesize_procedural_sky_exr_bytes(params, u.allocator);
        if (exr.ok && exr.bytes.data && exr.bytes.size > 0) {
            // The image becomes an ordinary texture of the scene, so the next step,
            // upload_textures, loads it with the others. For this the bake has to run before that
            // step.
            gpu_scene::Append_Texture_Result added =
                append_sky_texture(scene, common::format("ProceduralSky_%d", i), exr.bytes.data, exr.bytes.size);
            if (added.appended) {
                Infinite_Light& l = scene->infinite_lights[i];
                l.texture_index = int32_t(added.index);
                set_identity(&l);
                // Remembered so that bake_live_skies can tell an unchanged sky from an edited one,
                // and knows which texture to write over. With several skies the last one baked is
                // kept.
                g.baked_sky_params = params;
                g.baked_sky_texture = added.index;
                g.has_baked_sky = true;
            }
        }
        if (exr.bytes.data) image::byte_buffer_free(&exr.bytes);
        // Runs even when the bake failed, so the suns follow the sky's parameters whether or not
        // there is an image of it.
        couple_suns(scene->infinite_lights, scene->infinite_lights[i], params);
    }
    return Render_Error::None;
}

// Per entry of `scene`, the lent image (Texture_Lend_Scope) with the same bytes
// and colour use it takes, or -1. Each lent image goes to one entry.
std::vector<int64_t> _lent_images(const gpu_scene::Scene& scene) {
    std::vector<int64_t> lent(scene.textures.size(), -1);
    const Texture_Lender* lender = t_lender;
    if (!lender || lender->textures.empty()) return lent;
    const std::vector<bool> env = _environment_images(scene);
    std::vector<bool> taken(lender->textures.size(), false);
    for (size_t i = 0; i < scene.textures.size(); ++i) {
        // The same conditions as on the lending side, so an entry whose float pixels are needed is
        // always decoded.
        if (!_lendable(scene, env, i)) continue;
        const gpu_scene::Scene_Texture& t = scene.textures[i];
        for (size_t k = 0; k < lender->textures.size(); ++k) {
            const Lendable_Texture& l = lender->textures[k];
            // The sizes are compared before the bytes, which settles most mismatches cheaply. A
            // lent image already given away is skipped, so two identical entries need two lent
            // images; the second is decoded if there is just one.
            if (taken[k] || l.is_color != t.is_color || l.data.size() != t.data.size() || !(l.data == t.data)) continue;
            lent[i] = int64_t(k);
            taken[k] = true;
            break;
        }
    }
    return lent;
}

// The lent images placed at their pixels, in heaps the scene now shares; an
// image that cannot be placed (no resource slot left) is refused as one that
// did not decode.
void _place_lent_images(Upload& u, const std::vector<int64_t>& lent, std::vector<uint8_t>* decoded) {
    const Texture_Lender* lender = t_lender;
    Scene_GPU& g = *u.g;
    // Several images may lie in one lent heap. It is shared on first use and found again through
    // this table, so the scene holds one share per heap.
    std::vector<int64_t> shared(lender ? lender->heaps.size() : 0, -1);  // lender's heap -> the scene's record
    for (size_t i = 0; i < lent.size(); ++i) {
        if (lent[i] < 0) continue;
        // lender cannot be null here: without one _lent_images answers -1 for each entry, and the
        // loop has gone on by now.
        const Lendable_Texture& l = lender->textures[size_t(lent[i])];
        if (shared[l.heap] < 0) {
            g.shared_texture_heaps.emplace_back();
            rhi::share_texture_heap(lender->heaps[l.heap], &g.shared_texture_heaps.back());
            rhi::residency_set_add_texture_heap(g.residency_set, g.shared_texture_heaps.back());
            shared[l.heap] = int64_t(g.shared_texture_heaps.size() - 1);
        }
        rhi::Texture_Desc d = l.desc;
        // Places the texture on pixels that are already in the heap; nothing is decoded or copied.
        // Only a success sets the decoded mark.
        if (rhi::create_placed_texture(u.device, &g.shared_texture_heaps[size_t(shared[l.heap])], l.offset, &d,
                                       &g.textures[i]) == 0)
            (*decoded)[i] = 1;
    }
}

// Every scene texture through one batch into the bindless heap; a texture that
// did not decode is dropped. Fills the texture table for upload_texture_table.
Render_Error upload_textures(Upload& u) {
    Scene_GPU& g = *u.g;
    const gpu_scene::Scene* scene = u.scene;
    std::pmr::memory_resource* allocator = u.allocator;
    const size_t n_tex = scene->textures.size();
    if (!n_tex) return Render_Error::None;
    std::vector<image::Gpu_Texture_Source> sources(n_tex);
    u.pixel_copies.assign(n_tex, std::span<float>());
    for (size_t i = 0; i < n_tex; ++i) {
        const gpu_scene::Scene_Texture& t = scene->textures[i];
        image::Gpu_Texture_Source& s = sources[i];
        s.path = t.path;
        s.bytes = std::span<const uint8_t>(t.data.data(), t.data.size());
        s.linear = t.is_color == 0 ? 1 : 0;
        s.want_f32 = t.keep_float_pixels;
        if (t.keep_float_pixels) {
            s.pixels_allocator = allocator;
            // The loader allocates the pixels with the given allocator and leaves them here, so
            // free_pixel_copies has to return them to that same allocator.
            s.pixels_out = &u.pixel_copies[i];
        }
    }
    std::vector<uint8_t> decoded(n_tex, 0);
    std::vector<image::Gpu_Texture_Report> reports(n_tex);
    for (size_t i = 0; i < n_tex; ++i) {
        // The pointers stay tied to the scene's index even when a source is copied into a shorter
        // list below, so marks and reports land at the right entry.
        sources[i].decoded_out = &decoded[i];
        sources[i].report_out = &reports[i];
    }
    g.textures.assign(n_tex, rhi::_Texture());
    // Images a running scene lends (Texture_Lend_Scope) are placed at its
    // pixels; the rest go through the batch.
    const std::vector<int64_t> lent = _lent_images(*scene);
    // The entries that must be decoded, in scene order; own[k] is the scene index of batch entry
    // k.
    std::vector<size_t> own;
    for (size_t i = 0; i < n_tex; ++i)
        if (lent[i] < 0) own.push_back(i);
    image::Gpu_Batch_Result batch;
    // When nothing is lent, the batch writes straight into the scene's list and no second list is
    // made.
    if (own.size() == n_tex) {
        batch = image::load_gpu_textures_from_sources_mt_blit_into(
            u.device, u.queue, sources, std::span<rhi::_Texture>(g.textures.data(), n_tex), &g.texture_heap);
    } else if (!own.empty()) {
        std::vector<image::Gpu_Texture_Source> own_sources;
        own_sources.reserve(own.size());
        for (size_t i : own) own_sources.push_back(sources[i]);
        std::vector<rhi::_Texture> own_textures(own.size());
        batch = image::load_gpu_textures_from_sources_mt_blit_into(u.device, u.queue, own_sources, own_textures,
                                                                    &g.texture_heap);
        // Brings the batch's results back to their scene indices. With entry 1 of 3 lent, own is
        // {0, 2}, and batch result 1 goes to entry 2.
        for (size_t k = 0; k < own.size(); ++k) g.textures[own[k]] = own_textures[k];
    }
    if (batch.error != 0) return Render_Error::Buffer_Allocation_Failed;
    if (g.texture_heap.heap) rhi::residency_set_add_texture_heap(g.residency_set, g.texture_heap);
    _place_lent_images(u, lent, &decoded);
    // A texture that did not decode holds the loader's white stand-in: it
    // is dropped, so that its entry names no texture (the kernels then read
    // what its image node gives in its place, and a light shines its plain
    // colour), it gets no environment table and it is not counted as loaded.
    // A file used by several entries (one per colour space) is one texture
    // file: it is counted once and named once, with every entry it leaves
    // unbound. Embedded bytes are a file of their own per entry.
    std::unordered_map<std::string_view, size_t> first_of_path;  // path -> its first entry
    std::vector<size_t> source_of(n_tex);                         // entry -> the first entry of its file
    for (size_t i = 0; i < n_tex; ++i) {
        const gpu_scene::Scene_Texture& t = scene->textures[i];
        // Each entry begins as its own file. One with a path takes the first entry that named that
        // path: "a.png", embedded, "a.png" gives 0, 1, 0.
        source_of[i] = i;
        if (t.data.empty() && !t.path.empty())
            source_of[i] = first_of_path.try_emplace(std::string_view(t.path), i).first->second;
    }
    std::vector<bool> refused(n_tex, false);
    std::unordered_set<std::string_view> named_incomplete;  // files said to have lost pixels
    for (size_t i = 0; i < n_tex; ++i) {
        const gpu_scene::Scene_Texture& t = scene->textures[i];
        if (!g.textures[i].texture) continue;
        if (decoded[i]) {
            const std::string_view from =
                t.data.empty() ? std::string_view(t.path) : std::string_view("its embedded bytes");
            logging::debug(logging::Category::RHI, "Loaded texture [%d] %q (%d x %d) from %s", i,
                           std::string_view(t.name), g.textures[i].width, g.textures[i].height, from);
            if (const std::string lost = image::image_decode_loss_text(reports[i].loss); !lost.empty()) {
                // A null kind means that no pixel was lost and there is just something to mention,
                // so the log wording differs and the texture is not counted as incomplete. For the
                // count, a path is entered in named_incomplete and counts only the first time,
                // while embedded images count one by one; the text kept for display is that of the
                // first.
                const char* kind = image::image_decode_loss_kind(reports[i].loss);
                if (kind)
                    logging::warn(logging::Category::RHI, "Texture [%d] %q loaded from %s %s: %s", i,
                                  std::string_view(t.name), from, kind, lost);
                else
                    logging::warn(logging::Category::RHI, "Texture [%d] %q loaded from %s with every pixel, but %s",
                                  i, std::string_view(t.name), from, lost);
                // Pixels lost or possibly wrong are shown over the viewport, once a file.
                if (kind &&
                    (!t.data.empty() || t.path.empty() || named_incomplete.insert(std::string_view(t.path)).second) &&
                    g.textures_incomplete++ == 0)
                    g.first_incomplete_texture = common::format("%s (%s)", std::string_view(t.name), lost);
            }
            continue;
        }
        if (!u.pixel_copies[i].empty()) {
            allocator->deallocate(u.pixel_copies[i].data(), u.pixel_copies[i].size_bytes(), 4);
            u.pixel_copies[i] = std::span<float>();
        }
        rhi::destroy_texture(&g.textures[i]);
        g.textures[i] = rhi::_Texture();
        refused[i] = true;
    }
    std::vector<bool> named_source(n_tex, false);
    for (size_t i = 0; i < n_tex; ++i) {
        // One message per file: the first refused entry speaks for it, and later entries of the
        // same file are skipped.
        if (!refused[i] || named_source[source_of[i]]) continue;
        named_source[source_of[i]] = true;
        const gpu_scene::Scene_Texture& t = scene->textures[i];
        const std::string_view from =
            t.data.empty() ? std::string_view(t.path) : std::string_view("its embedded bytes");
        std::vector<size_t> entries;
        // Can begin at i, because i is the first refused entry of its file.
        for (size_t j = i; j < n_tex; ++j)
            if (refused[j] && source_of[j] == source_of[i]) entries.push_back(j);
        std::string named;
        for (size_t k = 0; k < entries.size(); ++k) {
            // Joins the names as in a sentence: one stands alone, two are joined with "and", and
            // for three the separators are a comma and then "and".
            named += k == 0 ? "" : (k + 1 == entries.size() ? " and " : ", ");
            named += common::format("[%d] %q", entries[k], std::string_view(scene->textures[entries[k]].name));
        }
        ++u.textures_refused;
        // Said with what the scene shows in its place (a texture nothing
        // reads just stays unbound).
        std::string reason = image::gpu_texture_report_reason(reports[i]);
        const std::string stand_in = texture_stand_in_text(*scene, entries);
        if (!stand_in.empty()) reason += "; " + stand_in;
        logging::warn(logging::Category::RHI, "%s %s could not be loaded from %s: %s%s",
                      entries.size() == 1 ? "Texture" : "Textures", named, from, reason,
                      !stand_in.empty()       ? ""
                      : entries.size() == 1 ? "; it samples as unbound"
                                            : "; they sample as unbound");
        // Counts files, not entries, and keeps the text of the first one only, so a later refusal
        // does not replace it.
        if (g.textures_refused++ == 0)
            g.first_refused_texture = common::format("%s (%s)", std::string_view(t.name), reason);
    }
    // Every entry of the heap, including its rounding, names no texture
    // unless one loaded there.
    u.texture_table.assign(
        scene_heap_size(std::max<uint64_t>(n_tex, SCENE_TEXTURE_TABLE_MIN_ENTRIES) * 4, 4096) / 4, 0xFFFFFFFFu);
    // The table holds the slot of each loaded texture at its scene index; dropped ones keep
    // 0xFFFFFFFF from the fill above.
    for (size_t i = 0; i < n_tex; ++i)
        if (g.textures[i].texture) u.texture_table[i] = g.textures[i].slot;
    return Render_Error::None;
}

// The environment table of every infinite light with a loaded texture, in one
// heap; the infinite-light records are written again with their tables.
Render_Error upload_environment_tables(Upload& u) {
    Scene_GPU& g = *u.g;
    gpu_scene::Scene* scene = u.scene;
    if (scene->infinite_lights.empty()) return Render_Error::None;
    Env_Tables env;
    env.tables.resize(scene->infinite_lights.size());
    for (size_t i = 0; i < scene->infinite_lights.size(); ++i) {
        Infinite_Light& l = scene->infinite_lights[i];
        // A light whose texture was dropped is passed over and keeps no table, as the loaded image
        // is what the table has to match.
        if (!texture_loaded(g, l.texture_index)) continue;
        const size_t ti = size_t(l.texture_index);
        l.width = g.textures[ti].width;
        l.height = g.textures[ti].height;
        // Uses the floats kept from decoding when there are any. They are still alive here, since
        // make_scene_resident, which frees them, comes later.
        env.tables[i] = env_table_for(scene->textures[ti], g.textures[ti],
                                      u.pixel_copies.empty() ? std::span<float>() : u.pixel_copies[ti], u.allocator);
    }
    place_env_tables(&env);
    if (env.total) {
        if (!make_resident_heap(&g, u.device, env.total, "Scene_Environment_CDF", &g.env_cdf_heap))
            return Render_Error::Buffer_Allocation_Failed;
        // Fills in size, weight, address and flag on the scene's own lights, so the scene holds
        // the finished records as well and later edits can start from them.
        write_env_tables(env, g.env_cdf_heap, scene->infinite_lights);
        logging::info(logging::Category::RHI, "Built & Uploaded 2D Environment Map CDF Heap (%.2f MB)",
                      double(env.total) / 1048576.0);
    }
    // Replaces the records from upload_lights, now with the baked textures, the coupled suns and
    // the table addresses.
    copy_into(g.infinite_lights_heap, 0, scene->infinite_lights.data(),
              scene->infinite_lights.size() * INFINITE_LIGHT_BYTES);
    return Render_Error::None;
}

// The texture-id table the kernels index by scene texture.
Render_Error upload_texture_table(Upload& u) {
    Scene_GPU& g = *u.g;
    const size_t n_tex = u.scene->textures.size();
    if (!n_tex) return Render_Error::None;
    if (!make_resident_heap(&g, u.device, u.texture_table.size() * 4, "Scene_Texture_Table", &g.texture_table_heap,
                            u.texture_table.data(), u.texture_table.size() * 4))
        return Render_Error::Buffer_Allocation_Failed;
    // Counted as the upload's summary counts them: files, a file that several
    // entries use (one per colour space) once.
    const size_t files = scene_texture_file_count(*u.scene);
    logging::info(logging::Category::RHI,
                  "Uploaded %d/%d textures to GPU Bindless Texture Heap (%.2f MB, .Private + Batched Blit)",
                  files - u.textures_refused, files, double(g.texture_heap.size) / 1048576.0);
    return Render_Error::None;
}

// Everything made so far becomes resident on the queue; the CPU copies of the
// float pixels are no longer needed.
Render_Error make_scene_resident(Upload& u) {
    // The environment tables were the last reader of the float pixels, so their memory is returned
    // before the builds ask for more.
    free_pixel_copies(u);
    // The set is committed and attached to the queue before the first build, because the builds
    // read the geometry heap and write structures that the set keeps resident.
    rhi::residency_set_commit(u.g->residency_set);
    rhi::queue_add_residency_set(u.queue, u.g->residency_set);
    return Render_Error::None;
}

// Builds every bottom-level structure, one command buffer each.
Render_Error build_bottom_levels(Upload& u) {
    if (u.scene->meshes.empty()) return Render_Error::None;
    rhi::Cmd_Pool pool;
    if (rhi::create_cmd_pool(u.device, &pool) != 0) return Render_Error::Command_Buffer_Failed;
    for (rhi::BLAS& b : u.g->blas_list) {
        // The pool can be reused for each mesh because the submission before it was waited for, so
        // no command buffer of the pool is still running.
        rhi::cmd_pool_reset(&pool);
        rhi::_Cmd_Buffer cmd;
        if (rhi::cmd_buffer_begin(&pool, &cmd) != 0) {
            rhi::destroy_cmd_pool(&pool);
            return Render_Error::Command_Buffer_Failed;
        }
        // Taken before the build, so that only refusals from this build are noticed. A structure
        // that is unbuilt with no new refusal is let through; both signs together mean memory ran
        // out.
        const uint64_t refusals = rhi::device_memory_refusals();
        rhi::cmd_build_blas(&cmd, &b);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(u.queue, &cmd);
        // A mesh whose structure the memory could not hold would be missing
        // from every image: the scene is refused instead.
        if (!rhi::acceleration_structure_is_built(b.structure) && rhi::device_memory_refusals() != refusals) {
            rhi::destroy_cmd_pool(&pool);
            return Render_Error::AS_Build_Failed;
        }
    }
    rhi::destroy_cmd_pool(&pool);
    return Render_Error::None;
}

// Writes the instance records (with their binding words) and builds the
// top-level structure over the built bottom levels.
Render_Error build_top_level(Upload& u) {
    Scene_GPU& g = *u.g;
    const gpu_scene::Scene& scene = *u.scene;
    const size_t n_inst = scene.instances.size();
    std::vector<Instance_GPU> instances(n_inst);
    std::vector<rhi::Instance_Desc> descs(n_inst);
    std::vector<int64_t> binding_offsets;
    uint64_t bindings_base = 0;
    // The binding words go first, because the instance records hold addresses into their heap.
    if (!upload_instance_binding_words(&g, u.device, instance_binding_words(scene, &binding_offsets, &u.fixes),
                                       &bindings_base))
        return Render_Error::Buffer_Allocation_Failed;
    // Needs the bottom-level structures already built, since the top-level build below reads them.
    build_instances(scene, g.blas_list, instances.data(), descs.data(), &u.fixes, binding_offsets, bindings_base);
    // The records go into the heap that make_instance_heap reserved, which has room to spare, so
    // nothing is cut here.
    copy_into(g.instances_heap, 0, instances.data(), n_inst * INSTANCE_BYTES);
    rhi::Cmd_Pool pool;
    if (rhi::create_cmd_pool(u.device, &pool) != 0) return Render_Error::Command_Buffer_Failed;
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(&pool, &cmd) != 0) {
        rhi::destroy_cmd_pool(&pool);
        return Render_Error::Command_Buffer_Failed;
    }
    // The same check as for the bottom levels: refused only when the structure is unbuilt and the
    // device has turned memory down since this point.
    const uint64_t refusals = rhi::device_memory_refusals();
    rhi::cmd_build_tlas(&cmd, &g.tlas, descs.data(), uint32_t(n_inst));
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(u.queue, &cmd);
    rhi::destroy_cmd_pool(&pool);
    if (!rhi::acceleration_structure_is_built(g.tlas.structure) && rhi::device_memory_refusals() != refusals)
        return Render_Error::AS_Build_Failed;
    logging::info(logging::Category::RHI, "Built Top-Level Acceleration Structure (TLAS) with %d instances", n_inst);
    return Render_Error::None;
}

}  // namespace

// What the calling thread's last upload could not make.
static thread_local const char* t_upload_unmade = "the scene could not be put on the device";

// Kept per thread, so uploads on different threads do not mix their texts. It is worth reading
// only after a failed upload, on the thread that ran it; the strings are literals and need no
// freeing.
const char* scene_gpu_upload_unmade() { return t_upload_unmade; }

Render_Error scene_gpu_upload(Renderer* r, rhi::Queue* queue, gpu_scene::Scene* scene,
                              std::pmr::memory_resource* allocator,
                              const material_ir::Scene_Attribute_Registry* registry, Scene_GPU* out) {
    t_upload_unmade = "the scene could not be put on the device";
    LMK_ASSERT(out != nullptr, "Scene_GPU pointer is nil");
    LMK_ASSERT(scene != nullptr, "Scene pointer is nil");
    if (!allocator) allocator = std::pmr::get_default_resource();
    // The old contents go before the parameters are checked, so even a refused call leaves the
    // output empty and not holding the earlier scene.
    scene_gpu_destroy(out, allocator);
    if (!r || !r->initialized || !r->device || !queue || !queue->queue) return Render_Error::Invalid_Parameter;
    // Instances without a single mesh would have no structure to refer to, so the scene is refused
    // as a whole. An entirely empty scene is accepted.
    if (scene->meshes.empty() && !scene->instances.empty()) return Render_Error::Invalid_Parameter;
    rhi::Device* device = r->device;

    // Made only when the registry asks for this attribute, and before the geometry is laid out, so
    // that find_attribute meets it like any other stream.
    if (registry && registry->ids_by_name.contains("Pointiness"))
        for (gpu_scene::Mesh& m : scene->meshes) ir_scene::attach_mesh_pointiness(&m, nullptr);

    logging::Log_Scope scope =
        logging::begin_scope(logging::Category::RHI, "GPU Scene Upload & Raytracing Acceleration");
    Scene_GPU& g = *out;
    Upload u{r, device, queue, scene, allocator, registry, &g};
    // Textures refused are not counted as uploaded.
    auto summary = [&] {
        const size_t files = scene_texture_file_count(*scene);
        const std::string textures =
            u.textures_refused == 0 ? common::counted(files, "texture", "textures")
                                    : common::format("%s (%d more refused, named above)",
                                                     common::counted(files - u.textures_refused, "texture", "textures"),
                                                     u.textures_refused);
        return common::format("%d meshes (%d BLAS), %d instances (TLAS), %s, %d finite lights, "
                              "%d infinite lights",
                              scene->meshes.size(), scene->meshes.size(), scene->instances.size(), textures,
                              scene->lights.size(), scene->infinite_lights.size());
    };
    // The one way out after a failed step: the pixel copies are returned and the half-made scene
    // is released, so the caller gets an empty Scene_GPU.
    auto fail = [&](Render_Error e) {
        free_pixel_copies(u);
        scene_gpu_destroy(&g, allocator);
        logging::end_scope(scope, false, summary());
        return e;
    };

    // Done before any step, so the light records, the sky bake and the environment tables see
    // either a valid index or -1. It changes the scene itself, not just the GPU copy.
    clear_bad_texture_indices(std::span<Light>(scene->lights), scene->textures.size(), &u.fixes);
    clear_bad_texture_indices(std::span<Infinite_Light>(scene->infinite_lights), scene->textures.size(), &u.fixes);

    // Set early, since wait_idle and scene_gpu_destroy both rely on the scene's own queue, also
    // when a step fails halfway.
    g.queue = *queue;
    g.mesh_count = uint32_t(scene->meshes.size());
    g.instance_count = uint32_t(scene->instances.size());
    g.light_count = uint32_t(scene->lights.size());
    g.infinite_light_count = uint32_t(scene->infinite_lights.size());
    g.portal_count = uint32_t(scene->portals.size());
    g.y_up = scene->up_axis == gpu_scene::Up_Axis::Y;
    g.grid_power = gpu_scene::ground_grid_power(gpu_scene::framing_box_size(gpu_scene::scene_framing_box(*scene)));
    // Built anew with the caller's allocator, because a pmr vector's allocator can be chosen only
    // at construction. The list gets one empty structure per mesh, for
    // create_acceleration_structures to fill by index.
    std::destroy_at(&g.blas_list);
    std::construct_at(&g.blas_list, scene->meshes.size(), rhi::BLAS(), allocator);
    std::destroy_at(&g.textures);
    std::construct_at(&g.textures, allocator);
    if (rhi::create_residency_set(device, "Scene_Residency_Set", &g.residency_set)) {
        t_upload_unmade = "the scene could not be made resident on the device";
        return fail(Render_Error::Residency_Set_Failed);
    }

    // The steps, in order, with what the user is told when one refuses (and
    // the scene is released).
    struct Step {
        Render_Error (*run)(Upload&);
        const char* makes;
    };
    static constexpr Step steps[] = {
        {upload_lights, "the lights could not be put on the device"},
        {upload_geometry, "the meshes could not be put on the device"},
        {make_instance_heap, "the instances could not be put on the device"},
        {upload_materials, "the materials could not be put on the device"},
        {create_acceleration_structures, "the ray-tracing structures could not be made"},
        {bake_procedural_skies, "the sky could not be baked"},
        {upload_textures, "the textures could not be put on the device"},
        {upload_environment_tables, "the environment light's tables could not be made"},
        {upload_texture_table, "the texture table could not be put on the device"},
        {make_scene_resident, "the scene could not be made resident on the device"},
        {build_bottom_levels, "the meshes' ray-tracing structures could not be built"},
        {build_top_level, "the scene's ray-tracing structure could not be built"},
    };
    for (const Step& step : steps) {
        // Device work of the step that ran out of memory refuses it too.
        const uint64_t stopped = rhi::queue_memory_failures(queue);
        Render_Error e = step.run(u);
        if (e == Render_Error::None && rhi::queue_memory_failures(queue) != stopped)
            e = Render_Error::Command_Buffer_Failed;
        if (e != Render_Error::None) {
            // Set before fail releases the scene, so scene_gpu_upload_unmade names the step that
            // stopped the upload.
            t_upload_unmade = step.makes;
            return fail(e);
        }
    }
    log_fixes(u.fixes);
    logging::end_scope(scope, true, summary());
    return Render_Error::None;
}

// ---------------------------------------------------------------------------
// Live edits.

static Render_Error _sync_gpu_scene_textures_table(Renderer* r, rhi::Queue* queue, Scene_GPU* g) {
    (void)queue;
    // Sized by the larger of the texture count and the minimum entry count. Where the count
    // decides, 1025 textures need 4100 bytes, which round to 4352 and give 1088 entries.
    const uint64_t size =
        scene_heap_size(std::max<uint64_t>(g->textures.size(), SCENE_TEXTURE_TABLE_MIN_ENTRIES) * 4, 4096);
    // The table is enlarged only when it is too small, and the GPU is drained first, because
    // frames in flight may be reading the old one.
    if (!g->texture_table_heap.buffer || g->texture_table_heap.size < size) {
        wait_idle(g);
        release_heap(g, &g->texture_table_heap);
        if (!make_resident_heap(g, r->device, size, "Scene_Texture_Table", &g->texture_table_heap))
            return Render_Error::Buffer_Allocation_Failed;
    }
    // Filled anew from the GPU texture list, including the unused tail, so that entries without a
    // loaded texture name none.
    std::vector<uint32_t> table(g->texture_table_heap.size / 4, 0xFFFFFFFFu);
    for (size_t i = 0; i < g->textures.size() && i < table.size(); ++i)
        if (g->textures[i].texture) table[i] = g->textures[i].slot;
    copy_into(g->texture_table_heap, 0, table.data(), table.size() * 4);
    return Render_Error::None;
}

namespace {

Texture_Append_Result append_loaded(Renderer* r, rhi::Queue* queue, Scene_GPU* g, std::span<const uint8_t> bytes,
                                    uint32_t color, bool keep_float) {
    // Load and append are separate calls, so a decode that fails never touches the scene. After a
    // success the append takes the texture and its heap over.
    Loaded_Texture loaded;
    if (!scene_gpu_load_texture(r->device, queue, bytes, color, keep_float, &loaded)) {
        Texture_Append_Result result;
        result.report = loaded.report;
        result.error = Render_Error::Texture_Allocation_Failed;
        return result;
    }
    return scene_gpu_append_loaded_texture(r, queue, g, &loaded);
}

}  // namespace

// Works on the device and queue alone and needs no Scene_GPU. The result belongs to the caller
// until scene_gpu_append_loaded_texture takes it or scene_gpu_loaded_texture_destroy frees it.
bool scene_gpu_load_texture(rhi::Device* device, rhi::Queue* queue, std::span<const uint8_t> bytes, uint32_t color,
                            bool keep_float, Loaded_Texture* out) {
    *out = Loaded_Texture{};
    image::Gpu_Texture_Options opt;
    opt.format = color ? rhi::Texture_Format::RGBA8_Srgb : rhi::Texture_Format::RGBA8_Unorm;
    opt.want_f32 = keep_float;
    // Half floats are allowed only when the caller does not ask for full floats.
    opt.allow_f16 = !keep_float;
    opt.report_out = &out->report;
    // Two signs of failure are tested, an error code and a missing texture. In both cases whatever
    // was made is freed, while the report stays in the output and explains the refusal.
    if (image::load_gpu_texture_from_memory_blit(device, queue, bytes, opt, &out->texture, &out->heap) != 0 ||
        !out->texture.texture) {
        scene_gpu_loaded_texture_destroy(out);
        return false;
    }
    return true;
}

void scene_gpu_loaded_texture_destroy(Loaded_Texture* loaded) {
    // The texture goes before the heap that holds its pixels.
    rhi::destroy_texture(&loaded->texture);
    rhi::destroy_texture_heap(&loaded->heap);
}

Texture_Append_Result scene_gpu_append_loaded_texture(Renderer* r, rhi::Queue* queue, Scene_GPU* g,
                                                      Loaded_Texture* loaded) {
    Texture_Append_Result result;
    result.report = loaded->report;
    rhi::_Texture tex = loaded->texture;
    rhi::Texture_Heap heap = loaded->heap;
    // Ownership moves here whatever happens next: the caller's object is emptied, so destroying it
    // later cannot free the texture the scene now uses.
    loaded->texture = rhi::_Texture{};
    loaded->heap = rhi::Texture_Heap{};
    const int32_t index = int32_t(g->textures.size());
    // Appended before the table is synchronised, because the table is written from this list. If
    // that fails, the entry is taken off again and the indices are as before.
    g->textures.push_back(tex);
    const Render_Error e = _sync_gpu_scene_textures_table(r, queue, g);
    if (e != Render_Error::None) {
        g->textures.pop_back();
        rhi::destroy_texture(&tex);
        rhi::destroy_texture_heap(&heap);
        result.report.status = image::Gpu_Texture_Status::Out_Of_Memory;
        result.error = e;
        return result;
    }
    // The heap is kept beside the scene's batch heap, so scene_gpu_destroy frees it and
    // owning_extra_heap can find it.
    append_extra_heap(g, heap);
    if (g->residency_set.handle) {
        rhi::residency_set_add_texture_heap(g->residency_set, heap);
        rhi::residency_set_commit(g->residency_set);
    }
    result.index = index;
    return result;
}

Texture_Append_Result scene_gpu_append_texture_from_memory(Renderer* r, rhi::Queue* queue, Scene_GPU* g,
                                                           std::span<const uint8_t> bytes, uint32_t color,
                                                           std::pmr::memory_resource* allocator, bool keep_float) {
    (void)allocator;
    if (!r || !r->initialized || !r->device || bytes.empty()) return {-1, Render_Error::Invalid_Parameter};
    LMK_ASSERT(queue && queue->queue, "queue is invalid");
    return append_loaded(r, queue, g, bytes, color, keep_float);
}

Texture_Append_Result scene_gpu_append_texture(Renderer* r, rhi::Queue* queue, Scene_GPU* g, std::string_view path,
                                               uint32_t color, std::pmr::memory_resource* allocator, bool keep_float) {
    (void)allocator;
    if (!r || !r->initialized || !r->device || path.empty()) return {-1, Render_Error::Invalid_Parameter};
    LMK_ASSERT(queue && queue->queue, "queue is invalid");
    common::Temp_Scope temp;
    // The header decides before the file is read whole.
    Texture_Append_Result res;
    res.error = Render_Error::Texture_Allocation_Failed;
    // The path is resolved once, and both the check and the read use the result, so they look at
    // the same file. If it cannot be resolved, the path as given is checked, which yields the
    // report for the caller.
    image::Resolved_Path resolved = image::resolve_image_file_path(path, true);
    res.report = image::gpu_texture_check_file(resolved.ok ? resolved.path : path, true);
    if (res.report.status != image::Gpu_Texture_Status::Decoded) return res;
    // A failed read can mean a missing file or a lack of memory. If the count of failed
    // allocations moved in the meantime, it is reported as memory, else as not found.
    const uint64_t failures_before = common::allocation_failures();
    image::File_Read_Result file = image::read_file_non_zeroed(resolved.path, common::temp_allocator());
    if (!file.ok || file.bytes.empty()) {
        res.report.status = common::allocation_failures() != failures_before ? image::Gpu_Texture_Status::Out_Of_Memory
                                                                             : image::Gpu_Texture_Status::Not_Found;
        res.report.file = file.check;
        return res;
    }
    // Replaces the provisional result, including the error set at the top.
    res = append_loaded(r, queue, g, file.bytes, color, keep_float);
    if (res.error == Render_Error::None) {
        const rhi::_Texture& t = g->textures[size_t(res.index)];
        logging::info(logging::Category::RHI, "Dynamically uploaded texture [%d] %q (%dx%d, bindless_id=%d)",
                      res.index, path, t.width, t.height, t.slot);
        if (const std::string lost = image::image_decode_loss_text(res.report.loss); !lost.empty()) {
            if (const char* kind = image::image_decode_loss_kind(res.report.loss))
                logging::warn(logging::Category::RHI, "Texture [%d] %q loaded %s: %s", res.index, path, kind, lost);
            else
                logging::warn(logging::Category::RHI, "Texture [%d] %q loaded with every pixel, but %s", res.index,
                              path, lost);
        }
    }
    return res;
}

void scene_gpu_sync_textures(Renderer* r, Scene_GPU* g, const gpu_scene::Scene* scene,
                             std::pmr::memory_resource* allocator) {
    if (!r || !g || !scene) return;
    // Handles the textures the GPU list does not have yet. Each round adds exactly one entry, so
    // scene index and GPU index stay the same number.
    for (size_t i = g->textures.size(); i < scene->textures.size(); ++i) {
        const gpu_scene::Scene_Texture& t = scene->textures[i];
        Texture_Append_Result res{-1, Render_Error::Invalid_Parameter};
        if (!t.data.empty())
            res = scene_gpu_append_texture_from_memory(r, &g->queue, g, t.data, t.is_color, allocator,
                                                       t.keep_float_pixels != 0);
        else if (!t.path.empty())
            res = scene_gpu_append_texture(r, &g->queue, g, t.path, t.is_color, allocator, t.keep_float_pixels != 0);
        if (res.error != Render_Error::None) {
            // A texture that cannot be loaded still takes its place as an empty entry. Without it
            // the following textures would move down by one, and materials and lights would read
            // the wrong image.
            g->textures.push_back(rhi::_Texture());
            _sync_gpu_scene_textures_table(r, &g->queue, g);
        }
    }
}

namespace {

// What one light update carries from step to step.
struct Light_Update {
    Renderer* r;
    rhi::Device* device;
    Scene_GPU* g;
    gpu_scene::Scene* scene;
    std::pmr::memory_resource* allocator;
    Scene_Fixes fixes{};
    std::vector<Infinite_Light> previous{};           // the infinite-light records on the GPU before the update
    std::vector<Infinite_Light> inf{};                // the edited infinite lights
    std::vector<std::pmr::vector<float>> pixels{};    // per infinite light, the pixels of a sky baked now
    // Set once an image was baked and encoded in this update; borrow_env_tables then takes no old
    // table, because a texture may keep its index while its pixels change.
    bool rebaked = false;
};

// The finite lights and their tree; false when their heap cannot grow (the
// scene then has no finite lights).
bool update_finite_lights(Light_Update& u, std::span<const Light> lights_in) {
    Scene_GPU* g = u.g;
    // A copy, because bad texture indices are cleared in it while the caller's list is read-only.
    std::vector<Light> lights(lights_in.begin(), lights_in.end());
    clear_bad_texture_indices(std::span<Light>(lights), u.scene->textures.size(), &u.fixes);
    const uint64_t light_bytes = lights.size() * LIGHT_BYTES;
    // Only growth needs a new heap; a shorter list is written over the start of the old one, and
    // light_count says how much of it is valid.
    if (g->lights_heap.size < light_bytes &&
        !replace_heap(g, u.device, scene_heap_size(light_bytes, 4096), "Scene_Lights", &g->lights_heap)) {
        g->light_count = 0;
        return false;
    }
    copy_into(g->lights_heap, 0, lights.data(), light_bytes);
    g->light_count = uint32_t(lights.size());
    // The result can be ignored: in growing mode a tree that cannot be made leaves a node count of
    // 0 and still answers true.
    upload_light_tree(g, u.device, lights, true);
    return true;
}

// The infinite-light records on the GPU, read back so that unchanged lights
// can keep their environment tables.
std::vector<Infinite_Light> read_infinite_lights(const Scene_GPU& g) {
    std::vector<Infinite_Light> previous;
    // The size is checked against the count, so the copy below stays inside the heap. Without
    // records the answer is empty and no table can be borrowed.
    if (g.infinite_light_count && g.infinite_lights_heap.buffer &&
        g.infinite_lights_heap.size >= g.infinite_light_count * INFINITE_LIGHT_BYTES) {
        previous.resize(g.infinite_light_count);
        std::memcpy(previous.data(), rhi::gpu_heap_cpu_range(g.infinite_lights_heap).bytes,
                    previous.size() * INFINITE_LIGHT_BYTES);
    }
    return previous;
}

bool same_sky(const Procedural_Sky_Params& old, const Procedural_Sky_Params& params) {
    // Exact comparison on purpose: any difference, however small, leads to a new bake. The
    // direction is compared byte by byte, so 0 and -0 count as different, which costs a bake and
    // no correctness. z_pole counts only as zero or not zero.
    return old.model == params.model && std::memcmp(old.sun_direction, params.sun_direction, sizeof(float) * 3) == 0 &&
           old.sun_angular_diameter == params.sun_angular_diameter && old.sun_intensity == params.sun_intensity &&
           old.turbidity == params.turbidity && old.ground_albedo[0] == params.ground_albedo[0] &&
           old.ground_albedo[1] == params.ground_albedo[1] && old.ground_albedo[2] == params.ground_albedo[2] &&
           old.altitude == params.altitude && old.air_density == params.air_density &&
           old.dust_density == params.dust_density && old.ozone_density == params.ozone_density &&
           (old.z_pole != 0) == (params.z_pole != 0);
}

// Loads the rebaked sky's texture `ti` (its scene bytes already replaced) to
// the GPU in place of the old one, whose own heap goes with it.
void reload_sky_texture(Scene_GPU* g, rhi::Device* device, const gpu_scene::Scene_Texture& st, uint32_t ti) {
    image::Gpu_Texture_Options opt;
    // The floats are asked for as at the upload, where the sky's texture also keeps its float
    // pixels.
    opt.want_f32 = true;
    rhi::_Texture tex;
    rhi::Texture_Heap heap;
    // The new image is loaded completely before the old one is touched, so a failure leaves the
    // scene with a working sky.
    const uint32_t err = image::load_gpu_texture_from_memory_blit(
        device, &g->queue, std::span<const uint8_t>(st.data.data(), st.data.size()), opt, &tex, &heap);
    if (err != 0 || !tex.texture) {
        rhi::destroy_texture(&tex);
        rhi::destroy_texture_heap(&heap);
        logging::warn(logging::Category::RHI, "The rebaked sky could not be loaded to the GPU; the light keeps texture %d",
                      ti);
        return;
    }
    // Frames in flight may still sample the old texture, so they finish before it is destroyed.
    wait_idle(g);
    // The old texture's own heap goes with it; the upload's
    // shared heap stays until the scene is destroyed.
    const int64_t owner = owning_extra_heap(*g, g->textures[ti]);
    // The owner was looked up on the line before, because the search needs the texture's pixel
    // address, which is gone after this. An owner of -1 means the pixels lie in a heap that other
    // textures use too.
    rhi::destroy_texture(&g->textures[ti]);
    if (owner >= 0) {
        rhi::Texture_Heap& old_heap = g->extra_texture_heaps[size_t(owner)];
        if (g->residency_set.handle) rhi::residency_set_remove_allocation(g->residency_set, old_heap.heap);
        rhi::destroy_texture_heap(&old_heap);
        g->extra_texture_heaps.erase(g->extra_texture_heaps.begin() + owner);
    }
    // The same index is used again, so lights and materials that name it need no change.
    g->textures[ti] = tex;
    append_extra_heap(g, heap);
    if (g->residency_set.handle) {
        rhi::residency_set_add_texture_heap(g->residency_set, heap);
        rhi::residency_set_commit(g->residency_set);
    }
    // The new texture may have another slot, so just its 4-byte word is patched: texture 5 is at
    // byte 20. The test makes sure the whole word lies inside the table.
    if (g->texture_table_heap.buffer && (uint64_t(ti) + 1) * 4 <= g->texture_table_heap.size)
        copy_into(g->texture_table_heap, uint64_t(ti) * 4, &tex.slot, 4);
}

// Each procedural sky without a texture takes the baked sky when its
// parameters did not change, else is baked again: into the baked sky's
// texture when there is one, else into a new scene texture. The suns that
// follow it are coupled to it.
void bake_live_skies(Light_Update& u) {
    Scene_GPU* g = u.g;
    gpu_scene::Scene* scene = u.scene;
    std::vector<Infinite_Light>& inf = u.inf;
    for (size_t i = 0; i < inf.size(); ++i) {
        if (inf[i].type != InfiniteLightType::Procedural_Sky || inf[i].texture_index >= 0) continue;
        // Taken before set_identity resets the light, and used afterwards for the comparison, the
        // bake and the coupling.
        const Procedural_Sky_Params params = procedural_sky_params_from_infinite_light(inf[i]);
        // The remembered texture must exist both in the scene and on the GPU; otherwise its index
        // cannot be used again and a new texture is appended.
        const bool cached = g->has_baked_sky && g->baked_sky_texture < scene->textures.size() &&
                            g->baked_sky_texture < g->textures.size();
        if (cached && same_sky(g->baked_sky_params, params)) {
            // An unchanged sky costs no bake, and since the texture keeps its index,
            // borrow_env_tables can also give the light its old table.
            inf[i].texture_index = int32_t(g->baked_sky_texture);
            set_identity(&inf[i]);
        } else {
            Procedural_Sky_Pixels sky = synthesize_procedural_sky_rgba_f32(params, u.allocator);
            // Without pixels there is nothing to show: the light is left as it came, and its suns
            // are not coupled in this update.
            if (!sky.ok) continue;
            // Kept until rebuild_env_tables, which builds the table from these floats instead of
            // decoding the EXR bytes.
            u.pixels[i] = std::move(sky.pixels);
            image::Byte_Buffer exr = image::encode_exr_rgba_f32_to_memory(512, 256, u.pixels[i], 0, u.allocator);
            if (exr.data && exr.size) {
                u.rebaked = true;
                if (cached) {
                    const uint32_t ti = g->baked_sky_texture;
                    gpu_scene::Scene_Texture& st = scene->textures[ti];
                    // The scene's bytes are replaced as well, so a later full upload of the scene
                    // shows the new sky.
                    st.data.assign(exr.data, exr.data + exr.size);
                    reload_sky_texture(g, u.device, st, ti);
                    inf[i].texture_index = int32_t(ti);
                } else {
                    // Only the scene gets the new texture here; scene_gpu_sync_textures, called
                    // right after this function, puts it on the GPU under the same index.
                    gpu_scene::Append_Texture_Result added =
                        append_sky_texture(scene, common::format("ProceduralSky_Live_%d", i), exr.data, exr.size);
                    if (added.appended) {
                        inf[i].texture_index = int32_t(added.index);
                        g->baked_sky_texture = added.index;
                    }
                }
                set_identity(&inf[i]);
                g->baked_sky_params = params;
                g->has_baked_sky = true;
            }
            if (exr.data) image::byte_buffer_free(&exr);
        }
        couple_suns(inf, inf[i], params);
    }
}

// Lights without a table take the one their texture had before the update
// (unless a sky was rebaked); true when some light needs a new table.
bool borrow_env_tables(Light_Update& u) {
    bool rebuild = false;
    for (Infinite_Light& l : u.inf) {
        // Lights that still carry a table address, and those without a texture, need nothing.
        if (l.cdf_buffer_addr != 0 || l.texture_index < 0) continue;
        const Infinite_Light* donor = nullptr;
        if (!u.rebaked)
            for (const Infinite_Light& p : u.previous)
                if (p.texture_index == l.texture_index && p.cdf_buffer_addr != 0) {
                    donor = &p;
                    break;
                }
        if (!donor) {
            rebuild = true;
            continue;
        }
        l.cdf_buffer_addr = donor->cdf_buffer_addr;
        l.width = donor->width;
        l.height = donor->height;
        l.total_weight = donor->total_weight;
        // Takes just the table bit from the donor and keeps the light's other flags, such as the
        // one that couples it to the sky.
        l.flags = (l.flags & ~2u) | (donor->flags & 2u);
    }
    return rebuild;
}

// Builds the tables of every textured infinite light into a new environment
// heap in place of the old one.
void rebuild_env_tables(Light_Update& u) {
    Scene_GPU* g = u.g;
    const gpu_scene::Scene* scene = u.scene;
    std::vector<Infinite_Light>& inf = u.inf;
    Env_Tables env;
    env.tables.resize(inf.size());
    for (size_t i = 0; i < inf.size(); ++i) {
        const int32_t ti = inf[i].texture_index;
        if (ti < 0 || size_t(ti) >= scene->textures.size() || size_t(ti) >= g->textures.size()) continue;
        // u.pixels[i] is filled only for a sky baked in this update; for the others it is empty,
        // and env_table_for decodes the texture again.
        env.tables[i] = env_table_for(scene->textures[size_t(ti)], g->textures[size_t(ti)], u.pixels[i], u.allocator);
    }
    place_env_tables(&env);
    // If no table could be built, the old heap and the addresses that point into it stay as they
    // are.
    if (!env.total) return;
    wait_idle(g);
    // The address range is noted before the release, since the heap cannot be asked for it
    // afterwards.
    const uint64_t old_begin = g->env_cdf_heap.buffer ? rhi::gpu_heap_range(g->env_cdf_heap).address : 0;
    const uint64_t old_end = old_begin + g->env_cdf_heap.size;
    release_heap(g, &g->env_cdf_heap);
    // A light whose table lived in the released heap and was not
    // rebuilt samples uniformly instead of reading freed memory.
    for (Infinite_Light& l : inf) {
        // Address, weight and flag are cleared together for each light that pointed into the old
        // heap; write_env_tables then sets them again for those with a new table. Should the new
        // heap fail, the lights are left without tables and no address points at released memory.
        if (old_begin && l.cdf_buffer_addr >= old_begin && l.cdf_buffer_addr < old_end) {
            l.cdf_buffer_addr = 0;
            l.total_weight = 0;
            l.flags &= ~2u;
        }
    }
    if (make_resident_heap(g, u.device, env.total, "Scene_Environment_CDF", &g->env_cdf_heap)) {
        commit_residency(g);
        write_env_tables(env, g->env_cdf_heap, inf);
    }
}

}  // namespace

void scene_gpu_update_lights(Renderer* r, Scene_GPU* g, std::span<const Light> lights_in,
                             std::span<const Infinite_Light> infinite_in, gpu_scene::Scene* scene,
                             std::pmr::memory_resource* allocator) {
    if (!r || !r->device || !g || !scene) return;
    if (!allocator) allocator = std::pmr::get_default_resource();
    common::Temp_Scope temp;
    Light_Update u{r, r->device, g, scene, allocator};

    // Without room for the finite lights the update ends here, and the infinite lights on the GPU
    // keep their previous state.
    if (!update_finite_lights(u, lights_in)) {
        log_fixes(u.fixes);
        return;
    }
    // Must come before the heap is replaced or written below, since the old records exist only
    // there and their table addresses are wanted later.
    u.previous = read_infinite_lights(*g);

    // Room for the infinite lights.
    const size_t m_count = infinite_in.size();
    if (g->infinite_lights_heap.size < m_count * INFINITE_LIGHT_BYTES &&
        !replace_heap(g, u.device, scene_heap_size(m_count * INFINITE_LIGHT_BYTES, 4096), "Scene_Infinite_Lights",
                      &g->infinite_lights_heap)) {
        g->infinite_light_count = 0;
        log_fixes(u.fixes);
        return;
    }
    // The edits go into a copy, because baking, coupling and borrowing change the records while
    // the caller's list is read-only.
    u.inf.assign(infinite_in.begin(), infinite_in.end());
    clear_bad_texture_indices(std::span<Infinite_Light>(u.inf), scene->textures.size(), &u.fixes);
    u.pixels.resize(m_count);

    // First of the steps that depend on each other: the bake may add scene textures, the sync puts
    // them on the GPU, and the environment tables then need those textures.
    bake_live_skies(u);
    // Textures the scene gained since the upload keep their index.
    scene_gpu_sync_textures(r, g, scene, allocator);
    if (m_count >= 1 && g->infinite_lights_heap.buffer) {
        // Borrowing comes first and tells whether some light is left without a table. If one is,
        // the tables of all textured lights are built again, because they share a single heap that
        // is replaced as a whole.
        if (borrow_env_tables(u)) rebuild_env_tables(u);
        copy_into(g->infinite_lights_heap, 0, u.inf.data(), m_count * INFINITE_LIGHT_BYTES);
        // Written back so that the scene holds the same texture indices and table addresses as the
        // GPU. When the counts differ the records cannot be matched one to one, and the scene's
        // list is left alone.
        if (scene->infinite_lights.size() == m_count)
            std::memcpy(scene->infinite_lights.data(), u.inf.data(), m_count * INFINITE_LIGHT_BYTES);
    }
    g->infinite_light_count = uint32_t(m_count);
    log_fixes(u.fixes);
}

Render_Error scene_gpu_update_instances(Renderer* r, rhi::Queue* queue, Scene_GPU* g, const gpu_scene::Scene& scene) {
    LMK_ASSERT(g != nullptr, "Scene_GPU pointer is nil");
    const size_t n = scene.instances.size();
    if (!r || !r->device || !queue || !queue->queue) return Render_Error::Invalid_Parameter;
    // Checked before anything is written, so an edit beyond the headroom leaves the scene as it
    // was. The instance heap and the top-level structure are not enlarged here.
    if (g->tlas.max_instances < n || g->instances_heap.size < n * INSTANCE_BYTES)
        return Render_Error::Buffer_Allocation_Failed;
    Scene_Fixes fixes;
    std::vector<Instance_GPU> records(n);
    std::vector<rhi::Instance_Desc> descs(n);
    std::vector<int64_t> binding_offsets;
    uint64_t bindings_base = 0;
    if (!upload_instance_binding_words(g, r->device, instance_binding_words(scene, &binding_offsets, &fixes),
                                       &bindings_base))
        return Render_Error::Buffer_Allocation_Failed;
    // Uses the bottom-level structures of the last upload, so changed transforms, masks and
    // materials take effect while changed geometry does not.
    build_instances(scene, g->blas_list, records.data(), descs.data(), &fixes, binding_offsets, bindings_base);

    rhi::Cmd_Pool pool;
    if (rhi::create_cmd_pool(r->device, &pool) != 0) return Render_Error::Command_Buffer_Failed;
    rhi::_Cmd_Buffer cmd;
    if (rhi::cmd_buffer_begin(&pool, &cmd) != 0) {
        rhi::destroy_cmd_pool(&pool);
        return Render_Error::Command_Buffer_Failed;
    }
    // Written after the command buffer was obtained, so a failure above leaves the old instance
    // records in place.
    copy_into(g->instances_heap, 0, records.data(), n * INSTANCE_BYTES);

    // Submesh materials, patched in place.
    if (g->meshes_heap.buffer && g->geometry_heap.buffer) {
        const rhi::Heap_Mapping meshes = rhi::gpu_heap_cpu_range(g->meshes_heap);
        const rhi::Heap_Mapping geo = rhi::gpu_heap_cpu_range(g->geometry_heap);
        const uint32_t material_count = uint32_t(scene.materials.size());
        // Only meshes known to both sides are patched; mesh_count is the number at the upload.
        const size_t count = std::min<size_t>(scene.meshes.size(), g->mesh_count);
        for (size_t i = 0; i < count && (i + 1) * sizeof(Mesh_GPU) <= meshes.length; ++i) {
            Mesh_GPU mg;
            // The record is copied out to learn where its submesh table lies and how long it is,
            // and it is not written back.
            std::memcpy(&mg, meshes.bytes + i * sizeof(Mesh_GPU), sizeof mg);
            const uint64_t table_bytes = uint64_t(mg.submesh_count) * sizeof(SubMesh_GPU);
            // The address is turned into an offset and checked against the heap before use.
            // Comparing the table's size with the room that remains avoids a sum that could
            // overflow. A record that fails the test is skipped.
            if (mg.submeshes_addr < geo.range.address || mg.submeshes_addr - geo.range.address > geo.length ||
                table_bytes > geo.length - (mg.submeshes_addr - geo.range.address))
                continue;
            SubMesh_GPU* subs = reinterpret_cast<SubMesh_GPU*>(geo.bytes + (mg.submeshes_addr - geo.range.address));
            const std::pmr::vector<gpu_scene::SubMesh>& src = scene.meshes[i].submeshes;
            // Just the material index changes; start and count stay as fill_geometry cut them,
            // which the bottom-level structures were made with. Submeshes added since the upload
            // have no record and are passed over.
            for (size_t s = 0; s < std::min<size_t>(src.size(), mg.submesh_count); ++s) {
                uint32_t material = src[s].material_index;
                if (material >= material_count) {
                    if (material != 0) ++fixes.submesh_materials_reset;
                    material = 0;
                }
                subs[s].material_index = material;
            }
        }
    }

    // Builds the same structure again with the new descriptions and waits for it, so the pool can
    // be destroyed below and the next frame sees the finished result.
    rhi::cmd_build_tlas(&cmd, &g->tlas, descs.data(), uint32_t(n));
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(queue, &cmd);
    // Updated only after the build, so the count never runs ahead of the structure.
    g->instance_count = uint32_t(n);
    rhi::destroy_cmd_pool(&pool);
    log_fixes(fixes);
    return Render_Error::None;
}

}  // namespace renderer
