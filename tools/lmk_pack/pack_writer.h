#pragma once
// Writer of scene packages, byte by byte: the test fixture generator and the
// tool that produces the bundled sample scene. It writes exactly the layout the
// importer reads, and lets tests override any field (counts, offsets, magics)
// to produce damaged packages.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nodes/types.h"

namespace lmk_pack {

using Bytes = std::vector<uint8_t>;

// Little-endian, packed output.
struct Byte_Writer {
    Bytes bytes;
    size_t size() const { return bytes.size(); }
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void f32(float v);
    void f32s(const float* v, size_t n);
    void raw(const void* data, size_t n);
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    void counted_string(const std::string& s);  // u32 length, then the bytes
};
void patch_u16(Bytes* b, size_t offset, uint16_t v);
void patch_u32(Bytes* b, size_t offset, uint32_t v);
void patch_u64(Bytes* b, size_t offset, uint64_t v);
void patch_f32(Bytes* b, size_t offset, float v);

struct Camera_Desc {
    uint64_t id = 1;
    std::string name;
    uint16_t projection = 0;
    std::array<float, 3> position = {0, 0, 5};
    float focal_length = 50;
    std::array<float, 3> forward = {0, 0, -1};
    float focus_distance = 5;
    std::array<float, 3> up = {0, 1, 0};
    float f_stop = 0;
    std::array<float, 3> right = {1, 0, 0};
    float hfov = 0;
    float vfov = 0;
    float near_clip = 0.1f;
    float far_clip = 1000;
    float sensor_width = 36;
    float sensor_height = 24;
};

struct Light_Desc {
    uint64_t id = 1;
    std::string name;
    uint16_t file_type = 1;  // 0 sun, 1 point, 2 rect, 3 spot, 4/5 ellipse, 6 environment, 7 sky
    uint16_t flags = 0;
    std::array<float, 3> position = {0, 0, 0};
    float size_a = 0;
    std::array<float, 3> x_axis = {1, 0, 0};
    float size_b = 0;
    std::array<float, 3> y_axis = {0, 1, 0};
    float spread = 0;
    std::array<float, 3> color = {1, 1, 1};
    float intensity = 1;
    float temperature = 0;
    float exposure = 0;
    std::string texture_path;
};

struct Instance_Desc {
    uint64_t id = 1;
    uint64_t prototype_id = 0;
    std::string name;
    uint32_t prototype_index = 0;
    int32_t material_index = -1;
    uint8_t mask = 255;
    uint8_t flags = 0;
    std::array<float, 16> transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

struct Socket_Entry {
    std::string identifier;
    uint8_t type = 0;
    std::array<uint8_t, 16> value = {};
    std::string string_value;  // written after the value for String sockets (type 4)
};
Socket_Entry socket_float(const std::string& identifier, float x);
Socket_Entry socket_floats(const std::string& identifier, uint8_t type, float x, float y, float z, float w = 0);
Socket_Entry socket_string(const std::string& identifier, const std::string& text);
Socket_Entry socket_typed(const std::string& identifier, uint8_t type);

struct Node_Entry {
    uint32_t id = 0;
    uint32_t type = 0;  // index into Graph_Desc::strings
    uint32_t subgraph_index = 0;
    std::vector<Socket_Entry> inputs;
    std::vector<Socket_Entry> outputs;
};

struct Link_Entry {
    uint32_t from_node = 0;
    std::string from_socket;
    uint32_t to_node = 0;
    std::string to_socket;
};

struct Graph_Desc {
    std::vector<std::string> strings;  // node type texts "namespace:name"
    std::vector<Node_Entry> nodes;
    std::vector<Link_Entry> links;
};
// The section of a live node graph whose node types are built-in types (other
// types are written as "core:unknown"). Node ids are the node handles.
Graph_Desc graph_from_node_graph(const nodes::Node_Graph& graph);

struct Texture_Desc {
    uint32_t usage = 1;
    uint8_t kind = 1;  // 0: embedded bytes
    std::string path;
    Bytes data;
};

struct Subgraph_Desc {
    uint32_t id = 0;
    std::string name;
    Graph_Desc graph;
};

struct Material_Desc {
    uint32_t id = 0;
    std::string name;
    uint32_t flags = 0;
    Graph_Desc graph;
};

struct Submesh_Desc {
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    uint32_t material_index = 0;
};

// A geometry buffer written as given (kind, channel, element count, bytes).
struct Buffer_Entry {
    uint16_t kind = 0;
    uint16_t channel = 0;
    uint32_t element_count = 0;
    Bytes data;
};

struct Geometry_Desc {
    uint32_t prototype_index = 0;
    uint64_t id = 0;
    std::string name;
    uint32_t material_index = 0;
    std::array<float, 3> bounds_min = {};
    std::array<float, 3> bounds_max = {};
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<float, 4>> tangents;
    std::array<std::vector<std::array<float, 2>>, 5> uv_sets;
    std::array<std::vector<std::array<float, 4>>, 5> color_sets;
    std::vector<uint32_t> indices;
    std::vector<Submesh_Desc> submeshes;
    std::vector<Buffer_Entry> extra_buffers;  // appended after the regular ones
};
// Fills bounds_min/bounds_max from the positions.
void geometry_compute_bounds(Geometry_Desc* g);

struct Package_Desc {
    uint16_t version_major = 1;
    uint16_t version_minor = 0;
    uint32_t slice_flags = 0x1F;
    std::array<float, 3> world_color = {0, 0, 0};
    float world_strength = 0;
    // Informational manifest counts; UINT32_MAX means "the real count".
    uint32_t manifest_prototype_count = UINT32_MAX;
    std::vector<Camera_Desc> cameras;
    uint32_t active_camera = 0;
    float camera_exposure = 0;
    uint32_t camera_stride = 112;
    std::vector<Light_Desc> lights;
    uint32_t light_stride = 96;
    std::vector<Instance_Desc> instances;
    uint32_t instance_stride = 96;
    std::vector<Texture_Desc> textures;
    std::vector<Subgraph_Desc> subgraphs;
    std::vector<Material_Desc> materials;
    std::vector<Geometry_Desc> geometries;  // file i is geometry/mesh_<i>.geom
};

Bytes write_manifest(const Package_Desc& p);
Bytes write_camera_slice(const Package_Desc& p);
Bytes write_lights_slice(const Package_Desc& p);
Bytes write_instances_slice(const Package_Desc& p);
Bytes write_materials_slice(const Package_Desc& p);
Bytes write_graph_section(const Graph_Desc& g);
Bytes write_geometry(const Geometry_Desc& g);

// Every file of a package, by path relative to the package directory, in a
// fixed order: scene.lmk, camera.lmk, lights.lmk, instances.lmk,
// materials.lmk, geometry/mesh_<i>.geom.
struct Package_File {
    std::string path;
    Bytes bytes;
};
std::vector<Package_File> build_package(const Package_Desc& p);
// Writes the files below `directory` (created, with geometry/, as needed).
bool write_package_files(const std::vector<Package_File>& files, const std::string& directory);
bool write_file(const std::string& path, const Bytes& bytes);
// A fresh directory under /tmp, and its removal with everything inside.
std::string make_temp_dir(const char* prefix);
void remove_tree(const std::string& directory);

// Byte offsets of header fields that tests damage.
inline constexpr size_t MANIFEST_PROTOTYPE_COUNT_OFFSET = 48;
inline constexpr size_t CAMERA_COUNT_OFFSET = 16;
inline constexpr size_t CAMERA_STRIDE_OFFSET = 20;
inline constexpr size_t CAMERA_FIRST_OFFSET = 32;
inline constexpr size_t CAMERA_TABLE_OFFSET = 40;
inline constexpr size_t RECORD_COUNT_OFFSET = 16;
inline constexpr size_t RECORD_FIRST_OFFSET = 28;
inline constexpr size_t RECORD_TABLE_OFFSET = 36;
inline constexpr size_t GEOMETRY_SUBMESH_COUNT_OFFSET = 44;
inline constexpr size_t GEOMETRY_BUFFER_COUNT_OFFSET = 48;
inline constexpr size_t GEOMETRY_BUFFER_TABLE_OFFSET = 96;
inline constexpr size_t GEOMETRY_SUBMESH_TABLE_OFFSET = 104;
inline constexpr size_t GEOMETRY_STRING_TABLE_OFFSET = 112;

// The smallest complete package: one camera, one point light, one OpenPBR
// material, one mesh (a closed tetrahedron) and one instance of it.
Package_Desc minimal_package();

// A UV sphere about the origin (+Y pole) with outward normals and UVs.
Geometry_Desc uv_sphere_geometry(float radius, int segments, int rings);

// An OpenPBR surface feeding the surface output, with some inputs set away
// from the preset: a colour input takes all three values, a float the first.
struct Pbr_Input {
    const char* identifier = "";
    std::array<float, 3> value = {};
    bool colour = false;
};
Graph_Desc pbr_material_graph(const nodes::Pbr_Surface_Preset& preset, const std::vector<Pbr_Input>& inputs);

// The bundled sample scene: a studio floor, a few objects with distinct
// OpenPBR materials, a camera, a point light and ambient light.
Package_Desc simple_scene();

}  // namespace lmk_pack
