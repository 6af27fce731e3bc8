#pragma once
// Scene packages: the exchange format written by the exporter that runs inside
// Blender. A package is a directory holding the manifest "scene.lmk" and one
// slice file per kind of content ("camera.lmk", "lights.lmk",
// "instances.lmk", "materials.lmk" and "geometry/mesh_<i>.geom"), each binary,
// little-endian, packed and opened by an eight-byte magic.
//
// The importer reads a package into an `Lmk_Scene`, a plain CPU record that
// lmk_to_gpu lowers into the GPU scene and that the live link keeps and
// partially re-reads. Only the manifest can fail a load: a slice that is
// missing, short or carries the wrong magic is skipped and the scene simply
// lacks that content. Package files come from outside the program, so every
// count, offset and size is checked against the bytes actually present before
// anything is allocated or read.
//
// Memory: every list and string of a scene lives on the allocator passed to
// the load, except the subgraph list and every node graph, which live on the
// optional graph allocator so that the conversion can move them into the GPU
// scene while the rest of the package is released in one piece.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "common/shared_bytes.h"
#include "nodes/types.h"

namespace lmk {

#define LMK_CUSTOM_IMPORTER_ERROR_MEMBERS(X) \
    X(None, 0)                               \
    X(FileFailedToOpen, 1)                   \
    X(InvalidPackageManifest, 2)             \
    X(CorruptedSliceHeader, 3)               \
    X(MissingSlice, 4)
LMK_ENUM(CustomImporterError, uint64_t, LMK_CUSTOM_IMPORTER_ERROR_MEMBERS, "Unknown")

using Float2 = std::array<float, 2>;
using Float3 = std::array<float, 3>;
using Float4 = std::array<float, 4>;

inline constexpr int LMK_UV_SET_COUNT = 5;
inline constexpr int LMK_COLOR_SET_COUNT = 5;

struct Lmk_Camera {
    uint64_t id = 0;
    std::pmr::string name;
    Float3 position = {};
    Float3 forward = {};
    Float3 up = {};
    Float3 right = {};
    uint32_t projection = 0;  // 0 perspective, 1 orthographic
    float hfov = 0;           // radians
    float vfov = 0;
    float near_clip = 0;
    float far_clip = 0;
    float focal_length = 0;  // millimetres
    float focus_distance = 0;
    float f_stop = 0;
    float exposure = 0;  // stops, shared by every camera of a slice
    float sensor_width = 0;
    float sensor_height = 0;
};

// Stored light types (after mapping the file's values).
enum Lmk_Light_Type : uint32_t {
    LMK_LIGHT_SUN = 0,
    LMK_LIGHT_POINT = 1,
    LMK_LIGHT_RECT = 2,
    LMK_LIGHT_SPOT = 3,
    LMK_LIGHT_ELLIPSE = 4,
    LMK_LIGHT_ENVIRONMENT = 5,
    LMK_LIGHT_SKY = 6,
};

struct Lmk_Light {
    uint64_t id = 0;
    std::pmr::string name;
    Float3 position = {};  // sun and sky: the vector towards the sun
    Float3 x_axis = {};
    Float3 y_axis = {};
    Float3 color = {};
    float size_a = 0;
    float size_b = 0;
    float spread = 0;
    float intensity = 0;
    float exposure = 0;
    uint32_t type = LMK_LIGHT_POINT;
    uint16_t flags = 0;     // sky-model and sky-parameter bits
    float temperature = 0;  // kelvin; 0 or less: none
    std::pmr::string texture_path;
};

struct Lmk_Instance {
    uint64_t id = 0;
    uint64_t prototype_id = 0;
    std::pmr::string name;
    uint32_t prototype_index = 0;
    std::array<float, 16> transform = {};  // column-major object-to-world
    int32_t material_index = -1;
    uint8_t visibility_mask = 255;
    uint8_t flags = 0;
};

struct Lmk_Submesh {
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    uint32_t material_index = 0;
};

struct Lmk_Geometry_Prototype {
    uint64_t id = 0;
    std::pmr::string name;
    std::pmr::vector<Float3> positions;
    std::pmr::vector<Float3> normals;
    std::pmr::vector<Float4> tangents;
    std::array<std::pmr::vector<Float2>, LMK_UV_SET_COUNT> uv_sets;
    std::array<std::pmr::vector<Float4>, LMK_COLOR_SET_COUNT> color_sets;
    std::pmr::vector<uint32_t> indices;
    std::pmr::vector<Lmk_Submesh> submeshes;
    uint32_t material_index = 0;
    std::array<float, 16> transform = {};  // identity once loaded
    Float3 bounds_min = {};
    Float3 bounds_max = {};
    uint8_t loaded = 0;  // 1 once a file filled the slot
};

struct Lmk_Texture {
    uint8_t kind = 0;  // 0: encoded image bytes in `data`; otherwise a file at `path`
    std::pmr::string path;
    common::Shared_Bytes data;  // shared with the scene's texture made from it
    uint32_t usage = 0;  // 0: linear data; otherwise sRGB-encoded colour
};

struct Lmk_Material {
    std::pmr::string name;
    uint32_t flags = 0;  // bit 0 force transparent; bit 1 second flag
    nodes::Node_Graph graph{};
};

// A default-constructed record is the empty scene.
struct Lmk_Scene {
    std::pmr::vector<Lmk_Camera> cameras;
    uint32_t active_camera = 0;
    std::pmr::vector<Lmk_Light> lights;
    std::pmr::vector<Lmk_Texture> textures;
    std::pmr::vector<Lmk_Material> materials;
    std::pmr::vector<nodes::Subgraph> subgraphs;
    std::pmr::vector<Lmk_Geometry_Prototype> prototypes;
    std::pmr::vector<Lmk_Instance> instances;
    Float3 world_color = {};
    float world_strength = 0;
};

// The slices of a package, as the manifest's slice flags name them.
inline constexpr uint32_t SLICE_CAMERAS = 1u << 0;
inline constexpr uint32_t SLICE_LIGHTS = 1u << 1;
inline constexpr uint32_t SLICE_INSTANCES = 1u << 2;
inline constexpr uint32_t SLICE_MATERIALS = 1u << 3;
inline constexpr uint32_t SLICE_GEOMETRY = 1u << 4;

// What an importer error means, in words a user reads (for a failure the
// importer gave no reason of its own for).
const char* custom_importer_error_words(CustomImporterError error);

// Resolves `path` (the package directory, its manifest, or any file inside the
// package) and loads the package into `out`, which is overwritten.
// `graph_allocator` may be null (then `allocator` is used for graphs too).
// On failure `why` (when given) receives the cause in words a window can show
// after "Could not open <name>: " (the manifest that cannot be read and why,
// is too short or is no manifest; a path that is in no package).
// `unread_slices`, when given, receives the SLICE_* bits of the camera,
// lights, instances and materials slices the manifest declares but that
// could not be read whole (missing, short, of another kind, cut short); the
// caller then names them, the importer does not.
// `known` as for parse_materials_slice.
CustomImporterError parse_custom_file(std::string_view path, std::pmr::memory_resource* allocator,
                                      std::pmr::memory_resource* graph_allocator, Lmk_Scene* out,
                                      std::string* why = nullptr, uint32_t* unread_slices = nullptr,
                                      std::span<const common::Shared_Bytes> known = {});
// Relative texture paths of the package's textures and lights are resolved
// against the package `directory` when the file is there (logged at Debug,
// with the choice made); otherwise they stay as written and resolve against
// the working directory. load_lmk_package applies it, the watcher's slice
// reloads too.
void resolve_package_texture_paths(std::string_view directory, Lmk_Scene* scene);
// Reads one package directory into `out`, which is overwritten; `why` and
// `unread_slices` as for parse_custom_file.
CustomImporterError load_lmk_package(std::string_view directory, std::pmr::memory_resource* allocator,
                                     std::pmr::memory_resource* graph_allocator, Lmk_Scene* out,
                                     std::string* why = nullptr, uint32_t* unread_slices = nullptr,
                                     std::span<const common::Shared_Bytes> known = {});

// Record slices: false (and `out` untouched) for a file shorter than 64 bytes,
// with the wrong magic, or whose records do not lie inside the file.
bool parse_cameras(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator);
bool parse_lights(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator);
bool parse_instances(std::span<const uint8_t> bytes, Lmk_Scene* out, std::pmr::memory_resource* allocator);

// Reads the texture, subgraph and material lists of a materials slice from
// `*cursor` (64 for a whole slice) and installs them in `out`; the cursor ends
// after the last byte read. Overruns never fail: values read as zero, strings
// as empty and the remaining lists come out empty. The result tells whether
// every declared entry was read in full (false for a slice cut short, as an
// exporter still writing it leaves it). An embedded image whose bytes equal
// one of `known` (the images a running scene holds) shares that block as it
// is read, and is not copied: a slice written again with its images as they
// were adds none of them to what the program holds. New images' bytes are
// held on `graph_allocator` (a scene made from the package shares them).
bool parse_materials_slice(std::span<const uint8_t> bytes, uint32_t* cursor, Lmk_Scene* out,
                           std::pmr::memory_resource* allocator, std::pmr::memory_resource* graph_allocator,
                           std::span<const common::Shared_Bytes> known = {});

// A materials slice read from its file as parse_materials_slice reads it from
// memory, its embedded images as they are read: an image that one of `known`
// holds is compared with it a piece at a time and shares its block, so a
// slice written again with its images as they were is never held whole. What
// the read found:
struct Materials_File {
    bool opened = false;   // a regular file that could be opened
    uint64_t size = 0;     // its bytes (those read, for one under a header)
    uint8_t header[64] = {};
    bool slice = false;    // a header with the materials magic: the lists were read
    bool whole = false;    // ... every declared entry in full
};
Materials_File read_materials_slice_file(const std::string& path, Lmk_Scene* out,
                                         std::pmr::memory_resource* allocator,
                                         std::pmr::memory_resource* graph_allocator,
                                         std::span<const common::Shared_Bytes> known = {});

// A counted string at the cursor (empty, cursor at the end, when it does not fit).
std::pmr::string read_string_clone(std::span<const uint8_t> bytes, uint32_t* cursor,
                                   std::pmr::memory_resource* allocator);
// A zero-terminated string at `offset` inside a string table (empty when the
// offset is not inside the table).
std::pmr::string read_string_ref_clone(std::span<const uint8_t> table, uint32_t offset,
                                       std::pmr::memory_resource* allocator);

// Reads a whole regular file (never blocks on a FIFO); false when it cannot
// be opened or is not a regular file.
bool read_package_file(const std::string& path, std::pmr::memory_resource* allocator, std::pmr::vector<uint8_t>* out);

// Frees every prototype's vertex, index and submesh buffers; records, names,
// bounds and material indices stay.
void strip_geometry_buffers(Lmk_Scene* scene, std::pmr::memory_resource* allocator);
// Frees everything the scene owns and leaves the empty scene.
void destroy_scene(Lmk_Scene* scene, std::pmr::memory_resource* allocator);

}  // namespace lmk
