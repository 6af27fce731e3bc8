// Scene-package writer.

#include "lmk_pack/pack_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nodes/graph.h"
#include "nodes/schema.h"

namespace lmk_pack {

// The multi-byte writers emit the low byte first by shifting, so the output is little-endian on
// every host: 0x1234 becomes 34 12.
void Byte_Writer::u16(uint16_t v) {
    u8((uint8_t)v);
    u8((uint8_t)(v >> 8));
}
void Byte_Writer::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8((uint8_t)(v >> (8 * i)));
}
void Byte_Writer::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8((uint8_t)(v >> (8 * i)));
}
// Writes the float's bit pattern through u32, which gives it the same byte order: 1.0f is
// 0x3F800000 and becomes 00 00 80 3F.
void Byte_Writer::f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
}
void Byte_Writer::f32s(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) f32(v[i]);
}
void Byte_Writer::raw(const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    bytes.insert(bytes.end(), p, p + n);
}
// A u32 byte count, then the characters without a terminator: "ab" takes six bytes, 02 00 00 00 61
// 62.
void Byte_Writer::counted_string(const std::string& s) {
    u32((uint32_t)s.size());
    raw(s.data(), s.size());
}

// The patch functions overwrite bytes of a finished buffer in the writer's byte order. They never
// grow it, so offset plus the value's size must lie within it.
void patch_u16(Bytes* b, size_t offset, uint16_t v) {
    for (int i = 0; i < 2; ++i) (*b)[offset + i] = (uint8_t)(v >> (8 * i));
}
void patch_u32(Bytes* b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[offset + i] = (uint8_t)(v >> (8 * i));
}
void patch_u64(Bytes* b, size_t offset, uint64_t v) {
    for (int i = 0; i < 8; ++i) (*b)[offset + i] = (uint8_t)(v >> (8 * i));
}
void patch_f32(Bytes* b, size_t offset, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    patch_u32(b, offset, bits);
}

Socket_Entry socket_float(const std::string& identifier, float x) {
    return socket_floats(identifier, (uint8_t)nodes::Socket_Type::Float, x, 0, 0, 0);
}
// Packs the four floats into the 16-byte value with memcpy, in host byte order;
// write_graph_section later emits those bytes unchanged.
Socket_Entry socket_floats(const std::string& identifier, uint8_t type, float x, float y, float z, float w) {
    Socket_Entry s{.identifier = identifier, .type = type};
    float v[4] = {x, y, z, w};
    std::memcpy(s.value.data(), v, 16);
    return s;
}
// The text travels in string_value, and the 16-byte value keeps its default.
Socket_Entry socket_string(const std::string& identifier, const std::string& text) {
    return Socket_Entry{.identifier = identifier, .type = (uint8_t)nodes::Socket_Type::String, .string_value = text};
}
Socket_Entry socket_typed(const std::string& identifier, uint8_t type) {
    return Socket_Entry{.identifier = identifier, .type = type};
}

// Flattens a node graph into the plain description that write_graph_section serialises. Type names
// are pooled in g.strings, while sockets are named by identifier instead of by handle.
Graph_Desc graph_from_node_graph(const nodes::Node_Graph& graph) {
    Graph_Desc g;
    // Returns the index of "namespace:name" in g.strings, adding it on first use. Three nodes of
    // types A, A, B get 0, 0, 1. All ids without a schema share one "core:unknown" entry.
    auto type_string = [&](nodes::Node_Type_Id id) -> uint32_t {
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(id);
        std::string text = schema ? std::string(schema->namespace_) + ":" + std::string(schema->name) : "core:unknown";
        for (uint32_t i = 0; i < g.strings.size(); ++i)
            if (g.strings[i] == text) return i;
        g.strings.push_back(text);
        return (uint32_t)g.strings.size() - 1;
    };
    auto socket_entry = [&](nodes::Socket_Handle h) {
        const nodes::Node_Socket& s = graph.sockets[h];
        Socket_Entry e{.identifier = std::string(s.identifier), .type = (uint8_t)s.type};
        // A string socket hands over its text; for other types the 16 value bytes are copied as
        // they are.
        if (s.type == nodes::Socket_Type::String) {
            e.string_value = std::string(nodes::socket_value_get_string(s.value));
        } else {
            std::memcpy(e.value.data(), s.value.u8, 16);
        }
        return e;
    };
    for (const nodes::Node& n : graph.nodes) {
        // Left-out entries make g.nodes shorter than graph.nodes, so a node is identified by its
        // handle, kept in `id`, and not by its position.
        if (n.handle == nodes::INVALID_NODE) continue;
        Node_Entry e{.id = n.handle, .type = type_string(n.type_id), .subgraph_index = n.subgraph_index};
        for (nodes::Socket_Handle h : n.inputs) e.inputs.push_back(socket_entry(h));
        for (nodes::Socket_Handle h : n.outputs) e.outputs.push_back(socket_entry(h));
        g.nodes.push_back(std::move(e));
    }
    // Socket handles are not stored in the description, so each end of a link is given as a node
    // plus a socket identifier.
    for (const nodes::Node_Link& l : graph.links) {
        g.links.push_back(Link_Entry{l.from_node, std::string(graph.sockets[l.from_socket].identifier), l.to_node,
                                     std::string(graph.sockets[l.to_socket].identifier)});
    }
    return g;
}

// Starts both corners at the first position and widens them per axis: (1,5,0) and (3,2,0) give
// (1,2,0) to (3,5,0). Without positions the bounds stay as they were. write_geometry does not call
// this, so run it after the positions change and before writing.
void geometry_compute_bounds(Geometry_Desc* g) {
    if (g->positions.empty()) return;
    g->bounds_min = g->bounds_max = g->positions[0];
    for (const auto& p : g->positions) {
        for (int k = 0; k < 3; ++k) {
            g->bounds_min[k] = std::min(g->bounds_min[k], p[k]);
            g->bounds_max[k] = std::max(g->bounds_max[k], p[k]);
        }
    }
}

namespace {

// Pads the letters with zeros to eight bytes, so "LMKCAM" ends in two zeros. More than eight
// letters would overrun the array.
void _magic(Byte_Writer* w, const char* letters) {
    char m[8] = {};
    std::memcpy(m, letters, std::strlen(letters));
    w->raw(m, 8);
}

// A string table whose offset 0 is the empty string.
struct String_Table {
    // The single zero byte is the empty string that offset 0 refers to.
    Bytes bytes{0};
    // Returns the byte offset of the zero-terminated copy. In a new table "Key" lands at 1 and the
    // next string at 5. Equal strings are not merged.
    uint32_t add(const std::string& s) {
        if (s.empty()) return 0;
        uint32_t at = (uint32_t)bytes.size();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return at;
    }
};

// UINT32_MAX stands for "use the real count"; any other value is written as given, even if it
// differs from the real one.
uint32_t _count_or(uint32_t given, size_t real) { return given == UINT32_MAX ? (uint32_t)real : given; }

}  // namespace

Bytes write_manifest(const Package_Desc& p) {
    Byte_Writer w;
    _magic(&w, "LMKPACK");
    w.u16(p.version_major);
    w.u16(p.version_minor);
    w.u32(p.slice_flags);
    w.zeros(16);
    w.f32s(p.world_color.data(), 3);
    w.f32(p.world_strength);
    w.u32(_count_or(p.manifest_prototype_count, p.geometries.size()));
    w.u32((uint32_t)p.instances.size());
    w.u32((uint32_t)p.lights.size());
    w.u32((uint32_t)p.materials.size());
    w.u32((uint32_t)p.cameras.size());
    // The fields above take 68 bytes, so 60 zeros complete the fixed 128-byte manifest. Fields
    // added here must leave the total at 128 or less, because the subtraction is unsigned.
    w.zeros(128 - w.size());
    return w.bytes;
}

// Records and names are built first, because the header stores where the string table starts and
// how long it is. The result is a 64-byte header, the records, then the strings.
Bytes write_camera_slice(const Package_Desc& p) {
    String_Table table;
    Byte_Writer records;
    for (const Camera_Desc& c : p.cameras) {
        size_t start = records.size();
        records.u64(c.id);
        records.u32(table.add(c.name));
        records.u16(c.projection);
        records.u16(0);
        records.f32s(c.position.data(), 3);
        records.f32(c.focal_length);
        records.f32s(c.forward.data(), 3);
        records.f32(c.focus_distance);
        records.f32s(c.up.data(), 3);
        records.f32(c.f_stop);
        records.f32s(c.right.data(), 3);
        records.f32(0);
        records.f32(c.hfov);
        records.f32(c.vfov);
        records.zeros(8);
        records.f32(c.near_clip);
        records.f32(c.far_clip);
        records.f32(c.sensor_width);
        records.f32(c.sensor_height);
        // The fields fill 112 bytes, so a smaller stride is raised to that for the layout. The
        // header still carries p.camera_stride as given.
        uint32_t stride = std::max<uint32_t>(p.camera_stride, 112);
        // Pads the record to the stride: with a stride of 128, 16 zeros follow the 112 bytes of
        // fields.
        records.zeros(start + stride - records.size());
    }
    Byte_Writer w;
    _magic(&w, "LMKCAM");
    w.u32(1);  // bytes 8-15: format revision, not read by the importer
    w.u32(0);
    w.u32((uint32_t)p.cameras.size());
    w.u32(p.camera_stride);
    w.u32(p.active_camera);
    w.f32(p.camera_exposure);
    // Absolute offsets of the records and of the string table. One camera at stride 112 puts the
    // strings at 64 + 112 = 176.
    w.u64(64);
    w.u64(64 + records.size());
    w.u32((uint32_t)table.bytes.size());
    w.zeros(64 - w.size());
    w.raw(records.bytes.data(), records.size());
    w.raw(table.bytes.data(), table.bytes.size());
    return w.bytes;
}

namespace {

// Shared framing for the light and instance slices: a 64-byte header, records, strings. The caller
// must already have padded the records to their stride. The two u64 offsets sit at bytes 28 and
// 36, not on multiples of eight, and differ from the camera header, where they are at 32 and 40.
Bytes _record_slice(const char* magic, uint32_t count, uint32_t stride, const Byte_Writer& records,
                    const String_Table& table) {
    Byte_Writer w;
    _magic(&w, magic);
    w.u32(1);
    w.u32(0);
    w.u32(count);
    w.u32(stride);
    w.u32(0);
    w.u64(64);
    w.u64(64 + records.size());
    w.u32((uint32_t)table.bytes.size());
    w.zeros(64 - w.size());
    w.raw(records.bytes.data(), records.size());
    w.raw(table.bytes.data(), table.bytes.size());
    return w.bytes;
}

}  // namespace

Bytes write_lights_slice(const Package_Desc& p) {
    String_Table table;
    Byte_Writer r;
    // A light's fields take 96 bytes, which is the least a record can occupy; a larger stride adds
    // zeros at its end.
    uint32_t stride = std::max<uint32_t>(p.light_stride, 96);
    for (const Light_Desc& l : p.lights) {
        size_t start = r.size();
        r.u64(l.id);
        r.u32(table.add(l.name));
        r.u16(l.file_type);
        r.u16(l.flags);
        r.f32s(l.position.data(), 3);
        r.f32(l.size_a);
        r.f32s(l.x_axis.data(), 3);
        r.f32(l.size_b);
        r.f32s(l.y_axis.data(), 3);
        r.f32(l.spread);
        r.f32s(l.color.data(), 3);
        r.f32(l.intensity);
        r.f32(l.temperature);
        r.f32(l.exposure);
        // Texture paths share the table with the names, and an empty path is stored as offset 0.
        r.u32(table.add(l.texture_path));
        r.u32(0);
        r.zeros(start + stride - r.size());
    }
    return _record_slice("LMKLGHT", (uint32_t)p.lights.size(), p.light_stride, r, table);
}

Bytes write_instances_slice(const Package_Desc& p) {
    String_Table table;
    Byte_Writer r;
    // Two ids, 16 bytes of indices and flags, and a 64-byte transform make 96 bytes, the smallest
    // record laid out here.
    uint32_t stride = std::max<uint32_t>(p.instance_stride, 96);
    for (const Instance_Desc& i : p.instances) {
        size_t start = r.size();
        r.u64(i.id);
        r.u64(i.prototype_id);
        r.u32(table.add(i.name));
        r.u32(i.prototype_index);
        // The cast keeps the bit pattern of a negative index, so -1 is written as FF FF FF FF.
        r.u32((uint32_t)i.material_index);
        r.u8(i.mask);
        r.u8(i.flags);
        r.u16(0);
        r.f32s(i.transform.data(), 16);
        r.zeros(start + stride - r.size());
    }
    return _record_slice("LMKINST", (uint32_t)p.instances.size(), p.instance_stride, r, table);
}

// Strings, nodes and links follow each other, each list led by its count. The section has no total
// length, so a reader finds its end only by parsing it whole. An empty graph is three zero counts,
// 12 bytes.
Bytes write_graph_section(const Graph_Desc& g) {
    Byte_Writer w;
    w.u32((uint32_t)g.strings.size());
    for (const std::string& s : g.strings) w.counted_string(s);
    w.u32((uint32_t)g.nodes.size());
    auto sockets = [&](const std::vector<Socket_Entry>& list) {
        w.u32((uint32_t)list.size());
        for (const Socket_Entry& s : list) {
            w.counted_string(s.identifier);
            w.u8(s.type);
            // The 16 value bytes are written for every type, and a string socket adds its text
            // after them. A reader therefore has to check the type to know where the next socket
            // starts. A float socket named "Fac" takes 4 + 3 + 1 + 16 = 24 bytes.
            w.raw(s.value.data(), 16);
            if (s.type == (uint8_t)nodes::Socket_Type::String) w.counted_string(s.string_value);
        }
    };
    for (const Node_Entry& n : g.nodes) {
        w.u32(n.id);
        w.u32(n.type);
        w.u32(n.subgraph_index);
        sockets(n.inputs);
        sockets(n.outputs);
    }
    w.u32((uint32_t)g.links.size());
    for (const Link_Entry& l : g.links) {
        w.u32(l.from_node);
        w.counted_string(l.from_socket);
        w.u32(l.to_node);
        w.counted_string(l.to_socket);
    }
    return w.bytes;
}

// After a 64-byte header come textures, subgraphs and materials as variable-length lists. Each
// count appears in the header and again in front of its list, and both must stay equal.
Bytes write_materials_slice(const Package_Desc& p) {
    Byte_Writer w;
    _magic(&w, "LMKMAT");
    w.u32(1);
    w.u32((uint32_t)p.textures.size());
    w.u32((uint32_t)p.subgraphs.size());
    w.u32((uint32_t)p.materials.size());
    w.zeros(64 - w.size());
    w.u32((uint32_t)p.textures.size());
    for (const Texture_Desc& t : p.textures) {
        w.u32(t.usage);
        w.u8(t.kind);
        // Kind 0 embeds the texture's bytes with their length; every other kind stores a path
        // instead.
        if (t.kind != 0) {
            w.counted_string(t.path);
        } else {
            w.u32((uint32_t)t.data.size());
            w.raw(t.data.data(), t.data.size());
        }
    }
    w.u32((uint32_t)p.subgraphs.size());
    for (const Subgraph_Desc& s : p.subgraphs) {
        w.u32(s.id);
        w.counted_string(s.name);
        Bytes g = write_graph_section(s.graph);
        w.raw(g.data(), g.size());
    }
    w.u32((uint32_t)p.materials.size());
    for (const Material_Desc& m : p.materials) {
        w.u32(m.id);
        w.counted_string(m.name);
        w.u32(m.flags);
        Bytes g = write_graph_section(m.graph);
        w.raw(g.data(), g.size());
    }
    return w.bytes;
}

// Turns the filled vertex and index arrays into typed buffers and lays out the file as a 128-byte
// header, 40-byte descriptors, buffer data, 16-byte submeshes and strings. Every block's position
// follows from the sizes before it, so the header is written last but placed first.
Bytes write_geometry(const Geometry_Desc& g) {
    std::vector<Buffer_Entry> buffers;
    // Empty arrays get no descriptor. `element` is the byte size of one item and must match the
    // array's type, since count * element bytes are copied.
    auto add = [&](uint16_t kind, uint16_t channel, const void* data, size_t count, size_t element) {
        if (count == 0) return;
        Buffer_Entry b{.kind = kind, .channel = channel, .element_count = (uint32_t)count};
        const uint8_t* p = (const uint8_t*)data;
        b.data.assign(p, p + count * element);
        buffers.push_back(std::move(b));
    };
    add(1, 0, g.positions.data(), g.positions.size(), 12);
    add(2, 0, g.normals.data(), g.normals.size(), 12);
    add(3, 0, g.tangents.data(), g.tangents.size(), 16);
    // The channel is the set's index, so gaps survive: with only sets 0 and 2 filled, two buffers
    // appear with channels 0 and 2.
    for (uint16_t c = 0; c < 5; ++c) add(4, c, g.uv_sets[c].data(), g.uv_sets[c].size(), 8);
    for (uint16_t c = 0; c < 5; ++c) add(5, c, g.color_sets[c].data(), g.color_sets[c].size(), 16);
    add(6, 0, g.indices.data(), g.indices.size(), 4);
    // Extra buffers bypass the empty check in `add` and keep their own kind, channel and count.
    for (const Buffer_Entry& b : g.extra_buffers) buffers.push_back(b);

    String_Table table;
    uint32_t name_offset = table.add(g.name);
    const uint64_t descriptor_table = 128;
    // Two buffers put the data at 128 + 80 = 208. With 36 and 12 bytes in them they start at 208
    // and 244, the submeshes at 256, and after one submesh the strings at 272.
    uint64_t data_at = descriptor_table + 40 * buffers.size();
    Byte_Writer descriptors;
    Byte_Writer data;
    for (const Buffer_Entry& b : buffers) {
        descriptors.zeros(8);
        descriptors.u16(b.kind);
        descriptors.u16(0);
        descriptors.u16(b.channel);
        descriptors.zeros(6);
        descriptors.u32(b.element_count);
        // Read data.size() before the append below, while it still marks this buffer's start.
        // Buffers are packed without alignment padding.
        descriptors.u64(data_at + data.size());
        descriptors.u64(b.data.size());
        data.raw(b.data.data(), b.data.size());
    }
    const uint64_t submesh_table = data_at + data.size();
    Byte_Writer submeshes;
    for (const Submesh_Desc& s : g.submeshes) {
        submeshes.u32(s.first_index);
        submeshes.u32(s.index_count);
        submeshes.u32(s.material_index);
        submeshes.u32(0);
    }
    const uint64_t string_table = submesh_table + submeshes.size();

    Byte_Writer w;
    _magic(&w, "LMKGEOM");
    w.u32(1);
    w.u32(g.prototype_index);
    w.u64(g.id);
    w.u32(name_offset);
    w.u32(0);
    w.zeros(12);
    w.u32((uint32_t)g.submeshes.size());
    w.u32((uint32_t)buffers.size());
    w.u32(g.material_index);
    w.zeros(8);
    w.f32s(g.bounds_min.data(), 3);
    w.zeros(4);
    w.f32s(g.bounds_max.data(), 3);
    w.zeros(4);
    w.u64(descriptor_table);
    w.u64(submesh_table);
    w.u64(string_table);
    // The header fields come to 120 bytes; the last eight are zeros, so the descriptors start at
    // 128 as declared.
    w.zeros(128 - w.size());
    w.raw(descriptors.bytes.data(), descriptors.size());
    w.raw(data.bytes.data(), data.size());
    w.raw(submeshes.bytes.data(), submeshes.size());
    w.raw(table.bytes.data(), table.bytes.size());
    return w.bytes;
}

// Mesh files are numbered by position in p.geometries. _fuzz_seed in main.cpp matches these exact
// paths, so a renamed file would drop out of the seeds.
std::vector<Package_File> build_package(const Package_Desc& p) {
    std::vector<Package_File> files;
    files.push_back({"scene.lmk", write_manifest(p)});
    files.push_back({"camera.lmk", write_camera_slice(p)});
    files.push_back({"lights.lmk", write_lights_slice(p)});
    files.push_back({"instances.lmk", write_instances_slice(p)});
    files.push_back({"materials.lmk", write_materials_slice(p)});
    for (size_t i = 0; i < p.geometries.size(); ++i)
        files.push_back({"geometry/mesh_" + std::to_string(i) + ".geom", write_geometry(p.geometries[i])});
    return files;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered bytes may only reach the disk at that point.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// The mkdir results are ignored, as the directories may already exist; one that could not be made
// shows up as a failed write. The parent of `directory` must exist. Writing stops at the first
// failure and leaves earlier files in place.
bool write_package_files(const std::vector<Package_File>& files, const std::string& directory) {
    ::mkdir(directory.c_str(), 0755);
    ::mkdir((directory + "/geometry").c_str(), 0755);
    for (const Package_File& f : files)
        if (!write_file(directory + "/" + f.path, f.bytes)) return false;
    return true;
}

std::string make_temp_dir(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so it needs this writable copy. An empty
    // return value means no directory was made.
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

// An empty path, as make_temp_dir returns on failure, does nothing. The error_code overload
// reports filesystem errors without throwing, and they are dropped here.
void remove_tree(const std::string& directory) {
    std::error_code ec;
    if (!directory.empty()) std::filesystem::remove_all(directory, ec);
}

}  // namespace lmk_pack
