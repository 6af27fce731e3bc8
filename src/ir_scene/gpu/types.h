#pragma once
// The CPU-side scene that every importer fills and the renderer uploads.
//
// A flat description of everything that can be rendered: meshes, curve prims
// (kept, never drawn), instances, materials as node graphs, node groups,
// textures, lights in their GPU layout, and cameras. Records refer to each
// other only by index into these lists. A default-constructed `Scene` is the
// valid empty scene.
//
// Every list and string is a std::pmr container and is owned by the scene;
// each keeps the memory resource it was built on, so importers may build lists
// on an arena and hand them over (the replace procedures adopt a list with its
// memory). A scene is move-only because materials own node graphs.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "common/enum_table.h"
#include "common/shared_bytes.h"
#include "maths/maths.h"
#include "nodes/types.h"
#include "renderer/shaders/gpu_types.h"

namespace gpu_scene {

// Per-vertex float formats; the same values as Attribute_Stream_Format.
#define LMK_ATTRIBUTE_FORMAT_MEMBERS(X) \
    X(Float32, 0)                       \
    X(Float32_2, 1)                     \
    X(Float32_3, 2)                     \
    X(Float32_4, 3)
LMK_ENUM(Attribute_Format, uint16_t, LMK_ATTRIBUTE_FORMAT_MEMBERS, "Unknown")
// Bytes per vertex of a format: 4, 8, 12 or 16 (0 for a value outside the enumeration).
uint32_t attribute_format_stride(Attribute_Format format);

// A run of a mesh's index list with one material. The four trailing members
// are carried for the importers, which write fixed values; nothing reads them.
struct SubMesh {
    uint32_t indices_start = 0;   // first index, not triangle
    uint32_t indices_count = 0;   // a multiple of 3
    uint32_t material_index = 0;  // into Scene::materials
    uint32_t source_material = 0;
    bool source_flag = true;
    float source_a = 0.0f;
    float source_b = 0.5f;
};

// A named texture-coordinate set, one entry per vertex.
struct UV_Map {
    std::pmr::string name;
    std::pmr::vector<std::array<float, 2>> uvs;
};

// A named per-vertex RGBA colour.
struct ColorAttribute {
    std::pmr::string name;
    std::pmr::vector<std::array<float, 4>> colors;
};

// A named per-vertex float attribute: vertex count x components x 4 bytes of
// tightly packed f32.
struct Attribute_Stream {
    std::pmr::string name;
    Attribute_Format format = Attribute_Format::Float32;
    std::pmr::vector<uint8_t> data;
};

struct Mesh {
    std::pmr::string name;
    std::pmr::vector<std::array<float, 3>> positions;  // its length is the vertex count
    std::pmr::vector<std::array<float, 3>> normals;    // empty or one per vertex
    std::pmr::vector<std::array<float, 4>> tangents;   // xyz tangent, w handedness; empty or one per vertex
    std::pmr::vector<UV_Map> uv_maps;                  // the first set is the one kernels read directly
    std::pmr::vector<ColorAttribute> color_attributes;
    std::pmr::vector<Attribute_Stream> attribute_streams;
    std::pmr::vector<uint32_t> indices;                // three per triangle
    std::pmr::vector<SubMesh> submeshes;
    std::array<float, 3> bounds_min = {};
    std::array<float, 3> bounds_max = {};
    bool bounds_valid = false;
};

// One basis-curves or NURBS-curves prim, in world space. Kept and freed with
// the scene; the renderer builds triangle geometry only.
struct Curves {
    std::pmr::string name;
    uint32_t basis = 0;  // 0 linear, 1 Bezier, 2 B-spline, 3 Catmull-Rom
    std::pmr::vector<std::array<float, 3>> points;
    std::pmr::vector<float> radii;              // one per point, world units
    std::pmr::vector<uint32_t> segment_starts;  // first control point of every segment
    std::pmr::vector<SubMesh> submeshes;        // one range over all segments
    std::array<float, 3> bounds_min = {};
    std::array<float, 3> bounds_max = {};
};

struct Instance {
    std::pmr::string name;
    uint32_t mesh_index = 0;
    maths::Mat4 transform = {};                   // object-to-world, column-major
    std::pmr::vector<uint32_t> material_bindings;  // only the first entry is used; empty: submeshes decide
    uint8_t mask = 255;                           // top-level visibility mask
    uint8_t flags = 0;                            // carried from scene packages, not read
};

struct Material {
    std::pmr::string name;
    uint32_t index = 0;  // its own position in Scene::materials
    nodes::Node_Graph graph{};  // owned; released with nodes::graph_destroy
    std::pmr::string source_text;                // owned, left empty by every importer
    std::pmr::vector<uint32_t> texture_indices;  // textures the graph uses, without repeats
    bool transparent = false;                    // counts as transparent for shadow rays
    bool transmissive = false;
    bool emissive = false;
};

// The compiled function of one material: "evaluate_material_%d" in both fields.
struct Material_Function {
    std::pmr::string name;
    std::pmr::string entry;
};

struct Scene_Texture_Tile {
    uint64_t key = 0;
    std::pmr::string path;
    std::pmr::vector<uint8_t> data;
};

struct Scene_Texture {
    std::pmr::string name;
    uint8_t reserved = 0;
    uint8_t from_file = 0;          // 1: from `path`; 0: from embedded `data`
    uint8_t keep_float_pixels = 0;  // 1: the upload also hands back RGBA f32 pixels (environment maps, skies)
    std::pmr::string path;          // deduplication key; empty for embedded textures
    common::Shared_Bytes data;      // encoded file bytes of an embedded texture (shared, never changed)
    std::pmr::vector<Scene_Texture_Tile> tiles;
    uint32_t is_color = 0;          // 1: colour data (sRGB transfer); 0: linear data
};

struct Camera {
    std::pmr::string name;
    uint32_t projection = 0;      // 0 perspective, 1 orthographic
    maths::Mat4 transform = {};   // camera-to-world: right, up, backwards, position
    float focal_length = 0;       // millimetres
    float horizontal_aperture = 0;
    float vertical_aperture = 0;
    float focus_distance = 0;     // scene units
    bool focus_given = true;      // false: the file gave none, and focus_distance is the one depth of field takes
    float f_stop = 0;
    float exposure = 0;           // stops
    float near_clip = 0;
    float far_clip = 0;
    // The file has no camera: the importer made this one to frame the scene
    // (or from the view the file's own tool last showed). It is a starting
    // view for the viewport camera, not a camera the user has to keep.
    bool program_made = false;
};

// The world axis that points up. USD stages say theirs (Y unless a layer says
// Z); scene packages and the program's own scenes are Z-up. The viewport
// camera, its fly keys and the ground grid follow it.
enum class Up_Axis : uint8_t { Z = 0, Y = 1 };

struct Scene {
    std::pmr::vector<Mesh> meshes;
    std::pmr::vector<Curves> curves;
    std::pmr::vector<Instance> instances;  // the order of the top-level structure
    std::pmr::vector<Material> materials;
    std::pmr::vector<nodes::Subgraph> subgraphs;
    std::pmr::vector<Material_Function> material_functions;  // one per material, same order
    std::pmr::vector<uint8_t> bytes;
    std::pmr::vector<Scene_Texture> textures;
    std::pmr::vector<Light> lights;
    std::pmr::vector<Infinite_Light> infinite_lights;
    std::pmr::vector<Light_Portal> portals;
    std::pmr::vector<Camera> cameras;
    uint32_t active_camera = 0;
    Up_Axis up_axis = Up_Axis::Z;
    bool fallback_lights = false; // `lights` are the fallback lights, placed for the camera looked through
};

// ---------------------------------------------------------------------------
// Maintenance.

struct Append_Texture_Result {
    uint32_t index = 0;
    bool appended = false;
};

// Adds a texture, deduplicating by path: when `texture.path` is not empty and
// equals the path of an existing entry byte for byte, returns (that index,
// false), raises the entry's `keep_float_pixels` to 1 when the new record has
// it (it is never cleared) and leaves `texture` untouched with the caller.
// Otherwise moves the record to the end of the list and returns (old length,
// true). Embedded textures (empty path) are never deduplicated. If the list
// cannot grow, it is left unchanged and the result is (0xFFFFFFFF, false).
// An empty texture list is first placed on `allocator` when one is given.
Append_Texture_Result append_scene_texture(Scene* scene, Scene_Texture&& texture,
                                           std::pmr::memory_resource* allocator);

// Whole-list replacement for live edits: the old entries are destroyed and the
// new list adopted together with its memory. An empty list leaves none.
void replace_scene_instances(Scene* scene, std::pmr::vector<Instance>&& instances);
void replace_scene_lights(Scene* scene, std::pmr::vector<Light>&& lights);
void replace_scene_infinite_lights(Scene* scene, std::pmr::vector<Infinite_Light>&& lights);
void replace_scene_portals(Scene* scene, std::pmr::vector<Light_Portal>&& portals);
void replace_scene_cameras(Scene* scene, std::pmr::vector<Camera>&& cameras);

// Frees everything the scene owns (node graphs through nodes::graph_destroy)
// and leaves the empty scene, its lists placed on `allocator` (the default
// resource when null). Destroying an empty scene does nothing.
void destroy_scene(Scene* scene, std::pmr::memory_resource* allocator);

// Free what one element owns and leave a default record. Assert "Mesh is nil", "Instance is nil",
// "Camera is nil".
void destroy_mesh(Mesh* mesh);
void destroy_instance(Instance* instance);
void destroy_camera(Camera* camera);

}  // namespace gpu_scene
