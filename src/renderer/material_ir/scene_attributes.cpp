// Scene attribute registry.

#include "renderer/material_ir/scene_attributes.h"

#include <cstring>

#include "nodes/graph.h"

namespace material_ir {

namespace {

// Collects the mesh attributes that material graphs read into a registry, then answers which id a
// name has and whether the scene's meshes carry it. Collection walks a graph's nodes and passes
// each name it finds to the register function, which gives out ids in order of first arrival.
// Collection must therefore come before lookup, since an unregistered name resolves to an empty
// slot. Entries and map keys view the same name copies, which live until the registry is
// destroyed.
constexpr nodes::Node_Type_Id GEOMETRY_TYPE_ID = nodes::node_type_id("blender", "geometry");

}  // namespace

Scene_Attribute_Registry scene_attribute_registry_create(std::pmr::memory_resource* allocator) {
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Scene_Attribute_Registry registry{std::pmr::vector<Scene_Attribute_Entry>(allocator),
                                      std::pmr::unordered_map<std::string_view, uint32_t>(allocator), allocator};
    registry.ids_by_name.reserve(16);
    return registry;
}

void scene_attribute_registry_destroy(Scene_Attribute_Registry* registry) {
    if (registry == nullptr) return;
    for (const Scene_Attribute_Entry& e : registry->entries) {
        // Size and alignment must repeat what registration passed to allocate. Empty names never
        // had a block, so they are skipped.
        if (!e.name.empty()) registry->allocator->deallocate((void*)e.name.data(), e.name.size(), 1);
    }
    registry->ids_by_name.clear();
    registry->entries.clear();
    // clear() may keep capacity, so fresh containers on the same allocator replace the old ones
    // and their storage goes back. Later registrations start again at id 0.
    registry->ids_by_name = std::pmr::unordered_map<std::string_view, uint32_t>(registry->allocator);
    registry->entries = std::pmr::vector<Scene_Attribute_Entry>(registry->allocator);
}

void scene_attribute_registry_register(Scene_Attribute_Registry* registry, std::string_view name,
                                       gpu_scene::Attribute_Format format) {
    if (registry == nullptr) return;
    if (registry->allocator == nullptr) registry->allocator = std::pmr::get_default_resource();
    // Returning before the copy keeps a repeated name from allocating and keeps ids dense.
    if (registry->ids_by_name.contains(name)) return;
    std::string_view copy;
    if (!name.empty()) {
        char* bytes = (char*)registry->allocator->allocate(name.size(), 1);
        std::memcpy(bytes, name.data(), name.size());
        copy = std::string_view(bytes, name.size());
    }
    // The id is the entry's index: with two entries present, the next name gets id 2. Removing or
    // reordering entries would break this.
    const uint32_t id = (uint32_t)registry->entries.size();
    registry->entries.push_back(Scene_Attribute_Entry{copy, id, nodes::fnv1a32(copy), format});
    // The key has to be the registry's copy, because the caller's text may not outlive this call.
    registry->ids_by_name.emplace(copy, id);
}

void collect_requested_attributes(const nodes::Node_Graph* graph, Scene_Attribute_Registry* registry) {
    if (graph == nullptr || registry == nullptr) return;
    for (const nodes::Node& n : graph->nodes) {
        if (n.type_id == 0 || n.handle == nodes::INVALID_NODE) continue;
        if (n.type_id == GEOMETRY_TYPE_ID) {
            for (nodes::Socket_Handle h : n.outputs) {
                const nodes::Node_Socket& s = nodes::socket_get(graph, h);
                if (s.identifier == "pointiness" && s.link_count != 0) {
                    // The registered name is capitalised, unlike the socket identifier, and lookup
                    // is case-sensitive.
                    scene_attribute_registry_register(registry, "Pointiness", gpu_scene::Attribute_Format::Float32);
                }
            }
        } else if (n.type_id == nodes::ATTRIBUTE_TYPE_ID) {
            const std::string_view name = nodes::node_attribute_get_name(graph, n.handle);
            // Stays in force when no output is linked; the node's name is registered even then.
            gpu_scene::Attribute_Format format = gpu_scene::Attribute_Format::Float32_4;
            for (nodes::Socket_Handle h : n.outputs) {
                const nodes::Node_Socket& s = nodes::socket_get(graph, h);
                if (s.link_count == 0) continue;
                if (s.identifier == "fac" || s.identifier == "alpha") format = gpu_scene::Attribute_Format::Float32;
                if (s.identifier == "color") format = gpu_scene::Attribute_Format::Float32_4;
                if (s.identifier == "vector") format = gpu_scene::Attribute_Format::Float32_3;
            }
            scene_attribute_registry_register(registry, name, format);
        }
    }
}

Attribute_Slot resolve_attribute_slot(std::string_view name, const Scene_Attribute_Registry* registry,
                                      std::span<const gpu_scene::Mesh> meshes) {
    if (registry == nullptr) return Attribute_Slot{};
    auto it = registry->ids_by_name.find(name);
    if (it == registry->ids_by_name.end()) return Attribute_Slot{};
    const uint32_t id = it->second;
    if (meshes.empty()) return Attribute_Slot{id, true};
    for (const gpu_scene::Mesh& mesh : meshes) {
        for (const gpu_scene::ColorAttribute& c : mesh.color_attributes) {
            // "Col" also accepts a non-empty colour layer of another name, as "UVMap" does below
            // for UV maps.
            if (std::string_view(c.name) == name || (name == "Col" && !c.colors.empty())) return Attribute_Slot{id, true};
        }
        for (const gpu_scene::UV_Map& uv : mesh.uv_maps) {
            if (std::string_view(uv.name) == name || (name == "UVMap" && !uv.uvs.empty())) return Attribute_Slot{id, true};
        }
        for (const gpu_scene::Attribute_Stream& s : mesh.attribute_streams) {
            if (std::string_view(s.name) == name) return Attribute_Slot{id, true};
        }
    }
    // The id stays valid though no mesh has the data; callers tell this from a found attribute by
    // the flag, not by the id.
    return Attribute_Slot{id, false};
}

}  // namespace material_ir
