#pragma once
// A lone MaterialX document as a look-development preview: its material on a
// sphere in front of a studio backdrop, lit by four small lights and a soft
// ambient light, seen through one camera. Texture files met while lowering are
// listed in the scene by path, never decoded here.

#include <cstdint>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/materialx/converter.h"
#include "ir_scene/gpu/types.h"
#include "ir_scene/load_memory.h"

namespace ir_scene {

// User data of `mtlx_studio_texture_resolver`.
struct Mtlx_Studio_Texture_State {
    std::string base_dir;  // relative texture paths are joined to it
    std::pmr::vector<gpu_scene::Scene_Texture>* textures = nullptr;
    std::map<std::string, int32_t> index_by_path;  // cleaned path -> index into `textures`
    std::pmr::memory_resource* allocator = nullptr;  // for the strings that end up in the scene
};

struct Mtlx_Preview_Flags {
    bool cutout = false;    // some opacity below 0.999 that is not read as glass
    bool glass = false;     // transmission, or "glass" in the material name
    bool emissive = false;
};

// What the document says about itself before it is lowered: preview flags
// and the display name (the file name, or the last surfacematerial's name).
struct Mtlx_Classification {
    Mtlx_Preview_Flags flags;
    std::string material_name;
};
Mtlx_Classification mtlx_classify_document(const materialx::Mtlx_Document* document, std::string_view path);
// The file name of `path` without directory and last extension.
std::string mtlx_material_name_from_path(std::string_view path);

// Loads, lowers and wraps one .mtlx file. On failure `out` is left empty and
// `why`, when given, says which step failed. `skipped`, when given, receives
// the node categories the lowering found no definition for (their links are
// left out). Asserts "MaterialX filepath is empty". Memory that runs out
// anywhere in the load refuses it as a whole: `refusal` (when given) names
// the file and what could not be made (its `file` stays empty otherwise),
// and `why` is its text.
bool load_and_convert_materialx_file(std::string_view path, std::pmr::memory_resource* allocator,
                                     gpu_scene::Scene* out, std::string* why = nullptr,
                                     std::vector<std::string>* skipped = nullptr, Memory_Refusal* refusal = nullptr);

// Records the texture at `path` (relative to the document) once and returns
// its index; -1 ("no texture") for an empty path or missing state. Nothing is
// read here: whether the image loads is told when the scene is uploaded.
int32_t mtlx_studio_texture_resolver(std::string_view path, void* user_data);

void create_materialx_studio_scene(nodes::Node_Graph&& graph, std::string_view material_name,
                                   const Mtlx_Preview_Flags& flags,
                                   const std::pmr::vector<gpu_scene::Scene_Texture>& textures,
                                   std::pmr::memory_resource* allocator, gpu_scene::Scene* out);
gpu_scene::Mesh generate_uv_sphere_mesh(std::pmr::memory_resource* allocator);
gpu_scene::Mesh generate_studio_backdrop_mesh(std::pmr::memory_resource* allocator);

}  // namespace ir_scene
