/*
 * Builds a constant per-vertex value array in scratch memory and hands it to a general attach
 * step, which stores it on the mesh as raw bytes owned by the caller's resource.
 */
#include "ir_scene/gpu/derived_attributes.h"

#include <cstring>
#include <memory>

#include "common/memory.h"

namespace ir_scene {

// A null allocator falls back to the default resource, since a pmr container must not be given a
// null one.
static std::pmr::memory_resource* _resource(std::pmr::memory_resource* allocator) {
    return allocator != nullptr ? allocator : std::pmr::get_default_resource();
}

std::pmr::vector<float> compute_mesh_pointiness_stub(const gpu_scene::Mesh* mesh,
                                                     std::pmr::memory_resource* allocator) {
    std::pmr::vector<float> values(_resource(allocator));
    if (mesh != nullptr) values.assign(mesh->positions.size(), 0.5f);
    return values;
}

void attach_mesh_custom_attribute(gpu_scene::Mesh* mesh, std::string_view name, std::span<const float> values,
                                  std::pmr::memory_resource* allocator) {
    if (mesh == nullptr) return;
    std::pmr::memory_resource* resource = _resource(allocator);
    std::pmr::vector<uint8_t> data(values.size_bytes(), resource);
    // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!values.empty()) std::memcpy(data.data(), values.data(), values.size_bytes());

    for (gpu_scene::Attribute_Stream& stream : mesh->attribute_streams) {
        if (std::string_view(stream.name) != name) continue;
        // Move assignment would keep the old vector's resource, because pmr allocators do not
        // propagate; rebuilding the vector in place makes it adopt the resource of the new data.
        std::destroy_at(&stream.data);
        std::construct_at(&stream.data, std::move(data));
        stream.format = gpu_scene::Attribute_Format::Float32;
        return;
    }
    mesh->attribute_streams.push_back(gpu_scene::Attribute_Stream{
        std::pmr::string(name, resource), gpu_scene::Attribute_Format::Float32, std::move(data)});
}

void attach_mesh_pointiness(gpu_scene::Mesh* mesh, std::pmr::memory_resource* allocator) {
    if (mesh == nullptr || mesh->positions.empty()) return;
    common::Temp_Scope scratch;
    std::pmr::vector<float> values = compute_mesh_pointiness_stub(mesh, scratch.allocator());
    attach_mesh_custom_attribute(mesh, "Pointiness", values, allocator);
}

}  // namespace ir_scene
