#pragma once
// Lowering of a parsed scene package into the CPU-side GPU scene: meshes from
// geometry prototypes (each examined by the mesh verifier), materials with
// their node graphs, node groups, textures, cameras, lights and instances,
// plus a default camera, material or light where the package has none.
//
// The conversion logs its failures and its summary under the LMK category (the
// verifier's reports under Scene).

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/lmk/importer.h"
#include "ir_scene/gpu/types.h"
#include "ir_scene/load_memory.h"

namespace ir_scene {

// One entry per package prototype, in prototype order: the index of the GPU
// mesh made from it, or -1 when it produced none.
using Prototype_Mesh_Map = std::pmr::vector<int32_t>;

struct Lmk_Load_Result {
    gpu_scene::Scene scene;
    bool ok = false;
    std::string reason;  // why it failed, when it did
    // Memory ran out while it was read or converted: refused as a whole,
    // `refusal` names the file and what could not be made, and `reason` is
    // its text.
    bool out_of_memory = false;
    Memory_Refusal refusal;
};

// Loads a package (any path that names one, see lmk::parse_custom_file) and
// converts it. The package itself lives on a pass arena that is released
// before returning; the scene and its graphs live on `allocator`.
Lmk_Load_Result load_and_convert_lmk_file(std::string_view path, std::pmr::memory_resource* allocator);

// Converts `package` into `out` (which should be empty) and fills `map`.
// Material graphs and the subgraph list are moved out of the package. False,
// with `out` and `map` empty and `why` (when given) set to the logged reason,
// when the package yields no mesh or no instance.
bool convert_lmk_scene_to_gpu_scene_with_map(lmk::Lmk_Scene* package, std::pmr::memory_resource* allocator,
                                             gpu_scene::Scene* out, Prototype_Mesh_Map* map,
                                             std::string* why = nullptr);
bool convert_lmk_scene_to_gpu_scene(lmk::Lmk_Scene* package, std::pmr::memory_resource* allocator,
                                    gpu_scene::Scene* out);

std::pmr::vector<gpu_scene::Camera> convert_lmk_cameras_to_gpu_cameras(std::span<const lmk::Lmk_Camera> cameras,
                                                                       std::pmr::memory_resource* allocator);

// Finite lights come back through `out_lights`, lights at infinity as the
// result. Environment images are registered in `scene`'s texture list.
std::pmr::vector<Infinite_Light> convert_lmk_lights_to_gpu_lights(std::span<const lmk::Lmk_Light> lights,
                                                                  std::pmr::memory_resource* allocator,
                                                                  gpu_scene::Scene* scene,
                                                                  std::pmr::vector<Light>* out_lights, float world_r,
                                                                  float world_g, float world_b, float world_strength);

// Instances whose prototype produced no mesh are dropped, and named in one
// warning (the first few, with the count of the rest). A material index
// not below `material_count` binds nothing (the submeshes' materials apply).
std::pmr::vector<gpu_scene::Instance> convert_lmk_instances_to_gpu_instances(
    std::span<const lmk::Lmk_Instance> instances, std::span<const int32_t> map, std::pmr::memory_resource* allocator,
    std::span<const lmk::Lmk_Geometry_Prototype> prototypes, uint32_t material_count);

// The blackbody tint (luminance 1) of a colour temperature, clamped to
// [1000, 10000] K.
std::array<float, 3> lmk_blackbody_tint(float kelvin);

}  // namespace ir_scene
