#pragma once
// Geometry schemas of a composed stage: typed attribute readers, inherited
// visibility and purpose, the test for geometry primitives ("gprims"), and the
// CPU mesh that the scene bridge builds for one prototype from its gprims.
//
// Readers. Each reader resolves one attribute of one prim (default time when
// the time is NaN) and converts whatever numeric form the layer stored into the
// one form the caller wants, or reports "not found". Names are looked up in the
// token pool without inserting, so a name no layer mentions costs nothing.
// Nothing here writes to the stage.
//
// Extraction. `usd_append_mesh_prim_to_extracted` appends one gprim (a Mesh or
// one of the procedural shapes) to a `Usd_Extracted_Mesh`: triangulated,
// placed by the given transform, split into submeshes by GeomSubset and, on
// request, by UDIM tile. Every count and index of a Mesh comes from a file and
// is treated as hostile: invalid faces and out-of-range indices are skipped or
// clipped (with one warning line per gprim in category USD), never trusted.
// Subdivision schemes and hole indices are not applied: a Mesh is used as its
// control polygons.
//
// Matrices here are 4 x 4 f32, column-major, object to prototype, with the
// translation in storage positions 12 to 14 (`m[3][0..2]`): the same storage as
// `usd::Matrix4f` from the transform procedures.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "common/src_loc.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "ir_scene/gpu/types.h"

namespace usd {

inline constexpr double USD_TIME_DEFAULT = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Inherited purpose of a prim.
#define LMK_USD_PURPOSE_MEMBERS(X) \
    X(Default, 0)                  \
    X(Render, 1)                   \
    X(Proxy, 2)                    \
    X(Guide, 3)
LMK_ENUM(Usd_Purpose, uint8_t, LMK_USD_PURPOSE_MEMBERS, "?")

// Class of a primvar's "interpolation" metadata (exact, case-sensitive text).
#define LMK_PRIMVAR_INTERPOLATION_MEMBERS(X)     \
    X(Unknown, 0) /* absent or any other text */ \
    X(Constant, 1) /* "constant" */              \
    X(Uniform, 2) /* "uniform" */                \
    X(Vertex, 3) /* "vertex" and "varying" */    \
    X(Face_Varying, 4) /* "faceVarying" */
LMK_ENUM(Primvar_Interpolation, uint8_t, LMK_PRIMVAR_INTERPOLATION_MEMBERS, "?")
Primvar_Interpolation primvar_interpolation_from_text(std::string_view text);

// ---------------------------------------------------------------------------
// Typed attribute readers. Time NaN asks for the default value. Arrays of the
// preferred form come back as resolved (layer memory); other numeric forms are
// converted into a new array from `allocator`. Missing, blocked, unresolvable
// or of another kind: "not found" (false, empty slice, empty text).

// False when the prim or one of its ancestors has visibility "invisible".
bool usd_compute_visibility(Usd_Stage* stage, Path_Id prim);
// The nearest authored purpose, the prim's own first: an authored "default"
// decides as well as "render", "proxy" and "guide"; only an unauthored (or
// unrecognised) purpose is inherited. Default when nothing decides.
Usd_Purpose usd_compute_purpose(Usd_Stage* stage, Path_Id prim);
// True for "Mesh", "Cube", "Sphere", "Cylinder", "Cylinder_1", "Cone",
// "Capsule", "Capsule_1" and "Plane" (exact text).
bool usd_is_gprim_type(std::string_view type_name);

// ---------------------------------------------------------------------------
// Extracted meshes.

// The colour shared by every vertex of a mesh while it has no "displayColor"
// attribute: the display colour of each gprim appended so far (white, with
// `has_color` false, for gprims without one). When a gprim brings another
// colour, or colours that vary, the attribute is made and starts from it, so
// that every gprim of a prototype keeps its own colour.
struct _Color_Run {
    std::array<float, 4> color = {1, 1, 1, 1};
    bool has_color = false;
};

struct Usd_Extracted_Mesh {
    std::pmr::string name;
    std::pmr::vector<std::array<float, 3>> positions;    // prototype space
    std::pmr::vector<std::array<float, 3>> normals;      // one per vertex
    std::pmr::vector<std::array<float, 2>> uvs;          // one per vertex, (0,0) without UVs
    std::pmr::vector<uint32_t> indices;                  // triangle list
    std::pmr::vector<std::array<float, 4>> tangents;     // filled by usd_finalize_extracted_mesh
    std::pmr::vector<gpu_scene::SubMesh> submeshes;      // one per emitted face group
    std::pmr::vector<gpu_scene::ColorAttribute> color_attributes;  // at most "displayColor", one colour per vertex
    std::pmr::vector<Path_Id> submesh_materials;         // parallel to submeshes; 0 unbound
    std::pmr::vector<int32_t> submesh_udim_tiles;        // parallel to submeshes; -1 not split by tile
    std::array<float, 3> display_color = {0.8f, 0.8f, 0.8f};  // first gprim's first display colour
    bool has_display_color = false;
    bool double_sided = false;
    _Color_Run _vertex_color;                            // see _Color_Run
};

// Sets every field: copies the name, reserves the arrays, 0.8 grey, flags false.
// A nil mesh stops the program ("Usd_Extracted_Mesh pointer is nil").
void usd_extracted_mesh_init(Usd_Extracted_Mesh* mesh, std::string_view name, std::pmr::memory_resource* allocator);
// Frees everything the mesh owns and leaves it default-constructed.
void usd_extracted_mesh_destroy(Usd_Extracted_Mesh* mesh, std::pmr::memory_resource* allocator);

// Appends the gprim at `prim` to `mesh`, placed by `transform` (column-major,
// object to prototype). `default_material` is used where the prim (or a subset)
// resolves no binding of its own. `udim_split` splits the faces not claimed by a
// subset by UDIM tile. `allocator` is the mesh's allocator (the "displayColor"
// attribute is made with it). `mutex`, when given, is held while the stage is
// read. Returns true when the mesh (not only this gprim) has at least one index;
// false when nothing of this gprim was appended.
bool usd_append_mesh_prim_to_extracted(Usd_Stage* stage, Path_Id prim, Usd_Extracted_Mesh* mesh,
                                       const Matrix4f* transform, Path_Id default_material, bool udim_split,
                                       std::pmr::memory_resource* allocator, double time = USD_TIME_DEFAULT,
                                       common::Src_Loc loc = common::Src_Loc::current(),
                                       std::mutex* mutex = nullptr);

// Normalises the normals and fills `tangents` (one per vertex, w = +-1).
void usd_finalize_extracted_mesh(Usd_Extracted_Mesh* mesh, common::Src_Loc loc = common::Src_Loc::current());

// ---------------------------------------------------------------------------
// Procedural shapes (Cube, Sphere, Cylinder, Cylinder_1, Cone, Capsule,
// Capsule_1, Plane): closed, outward-facing triangle meshes at a fixed
// resolution (24 segments around, 16 rings on spheres and 8 per hemisphere).

struct Matrix3f {
    float m[3][3];  // m[column][row], like the 4 x 4 transforms
};

}  // namespace usd
