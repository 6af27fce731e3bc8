#pragma once
// The scene attribute registry: the named mesh attributes that the scene's
// material graphs read. Scene adoption fills it from every material before
// any material is compiled; the position of an entry is its id, which is
// also the mesh attribute stream slot that compiled material code reads.
// Names never enter generated code: materials refer to an attribute by id.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir_scene/gpu/types.h"
#include "nodes/types.h"

namespace material_ir {

struct Scene_Attribute_Entry {
    std::string_view name;  // copy owned by the registry
    uint32_t id = 0;
    uint32_t name_hash = 0;  // FNV-1a 32 of the name
    gpu_scene::Attribute_Format format = gpu_scene::Attribute_Format::Float32;
};

struct Scene_Attribute_Registry {
    std::pmr::vector<Scene_Attribute_Entry> entries;
    std::pmr::unordered_map<std::string_view, uint32_t> ids_by_name;  // keys are the entries' own copies
    std::pmr::memory_resource* allocator = nullptr;
};

// An empty registry on `allocator` (the default resource when null).
Scene_Attribute_Registry scene_attribute_registry_create(std::pmr::memory_resource* allocator);
// Frees the name copies, the entry list and the map; the record is left empty.
void scene_attribute_registry_destroy(Scene_Attribute_Registry* registry);
// Registers a name with a format; a name already present keeps its id and
// its first format.
void scene_attribute_registry_register(Scene_Attribute_Registry* registry, std::string_view name,
                                       gpu_scene::Attribute_Format format);
// Registers every mesh attribute the graph reads.
void collect_requested_attributes(const nodes::Node_Graph* graph, Scene_Attribute_Registry* registry);

struct Attribute_Slot {
    uint32_t id = 0;
    bool present = false;
};
// The id of a registered name and whether one of `meshes` carries it (an
// empty mesh list counts as carrying every registered name).
Attribute_Slot resolve_attribute_slot(std::string_view name, const Scene_Attribute_Registry* registry,
                                      std::span<const gpu_scene::Mesh> meshes);

}  // namespace material_ir
