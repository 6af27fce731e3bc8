/*
 * Adds textures to a scene, replaces its lists and tears the whole scene down again. Lists are
 * swapped by destroying the old object and constructing a new one in its place, so that a list's
 * memory resource can change along with its contents. Teardown runs through the same replace
 * functions, handing them empty lists on the chosen resource. A query from scene_rays_start reads
 * the meshes and instances in place, so its worker has to be reset before these are replaced or
 * destroyed.
 */
#include "ir_scene/gpu/types.h"

#include <memory>
#include <new>
#include <utility>

#include "common/assert.h"
#include "nodes/graph.h"
#include "common/memory.h"

namespace gpu_scene {

// Bytes per element, four for each float component; a value outside the enum gives 0, so check
// before dividing by it.
uint32_t attribute_format_stride(Attribute_Format format) {
    switch (format) {
        case Attribute_Format::Float32: return 4;
        case Attribute_Format::Float32_2: return 8;
        case Attribute_Format::Float32_3: return 12;
        case Attribute_Format::Float32_4: return 16;
    }
    return 0;
}

// Replaces `dst` by `src`, taking over its memory whatever resource it lives
// on (move assignment would copy element by element between resources).
template <class T>
static void _adopt(T& dst, T&& src) {
    // The old contents are gone before `src` is read, so `src` must not be `dst` itself. The
    // resource behind `src` must from now on outlive `dst`.
    std::destroy_at(&dst);
    std::construct_at(&dst, std::move(src));
}

// Empties `list` and returns its memory; the emptied list sits on `resource`.
template <class T>
static void _release(T& list, std::pmr::memory_resource* resource) {
    std::destroy_at(&list);
    std::construct_at(&list, resource);
}

// Compares bytes, so paths that differ only in case or separators count as different.
static bool _same_path(const std::pmr::string& a, const std::pmr::string& b) {
    return a.size() == b.size() && (a.empty() || std::char_traits<char>::compare(a.data(), b.data(), a.size()) == 0);
}

// Textures with a path are shared, those without one are always appended. With three textures, a
// path already at index 1 gives {1, false} and a new one gives {3, true}. A duplicate and a failed
// allocation both return false; only the index 0xFFFFFFFF tells them apart. In both cases
// `texture` is not moved from.
Append_Texture_Result append_scene_texture(Scene* scene, Scene_Texture&& texture,
                                           std::pmr::memory_resource* allocator) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    if (!texture.path.empty()) {
        for (size_t i = 0; i < scene->textures.size(); ++i) {
            Scene_Texture& existing = scene->textures[i];
            if (!_same_path(existing.path, texture.path)) continue;
            // The flag is only ever raised: one user needing float pixels is enough, and a later
            // one without the need must not clear it.
            if (texture.keep_float_pixels) existing.keep_float_pixels = 1;
            return {(uint32_t)i, false};
        }
    }
    // Only a list that has never held memory can change resource here, since the swap would drop
    // its elements.
    if (scene->textures.capacity() == 0 && allocator != nullptr &&
        scene->textures.get_allocator().resource() != allocator)
        _release(scene->textures, allocator);
    uint32_t index = (uint32_t)scene->textures.size();
    try {
        scene->textures.push_back(std::move(texture));
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        // The move constructor cannot throw, so the list is as it was and the
        // record is still the caller's.
        return {0xFFFFFFFFu, false};
    }
    return {index, true};
}

// Frees what an element owns and leaves a default record.
template <class T>
static void _reset(T* element) {
    std::destroy_at(element);
    std::construct_at(element);
}

// The slot stays in its list, so the indices of the other instances do not shift.
void destroy_instance(Instance* instance) {
    LMK_ASSERT(instance != nullptr, "Instance is nil");
    _reset(instance);
}

void destroy_camera(Camera* camera) {
    LMK_ASSERT(camera != nullptr, "Camera is nil");
    _reset(camera);
}

void destroy_mesh(Mesh* mesh) {
    LMK_ASSERT(mesh != nullptr, "Mesh is nil");
    _reset(mesh);
}

// `instances` must not be the scene's own list, whose records are reset before the move.
void replace_scene_instances(Scene* scene, std::pmr::vector<Instance>&& instances) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    for (Instance& instance : scene->instances) destroy_instance(&instance);
    _adopt(scene->instances, std::move(instances));
}

void replace_scene_lights(Scene* scene, std::pmr::vector<Light>&& lights) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    _adopt(scene->lights, std::move(lights));
}

void replace_scene_infinite_lights(Scene* scene, std::pmr::vector<Infinite_Light>&& lights) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    _adopt(scene->infinite_lights, std::move(lights));
}

void replace_scene_portals(Scene* scene, std::pmr::vector<Light_Portal>&& portals) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    _adopt(scene->portals, std::move(portals));
}

void replace_scene_cameras(Scene* scene, std::pmr::vector<Camera>&& cameras) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    for (Camera& camera : scene->cameras) destroy_camera(&camera);
    _adopt(scene->cameras, std::move(cameras));
}

// Leaves an empty scene that can be filled again; the Scene object itself is not freed. A null
// `allocator` means the default resource.
void destroy_scene(Scene* scene, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(scene != nullptr, "Scene is nil");
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();

    for (Mesh& mesh : scene->meshes) destroy_mesh(&mesh);
    _release(scene->meshes, allocator);

    _release(scene->curves, allocator);

    replace_scene_instances(scene, std::pmr::vector<Instance>(allocator));

    // The graphs are destroyed while their materials still exist; releasing the list first would
    // leave nothing to walk.
    for (Material& material : scene->materials) nodes::graph_destroy(&material.graph);
    _release(scene->materials, allocator);

    for (nodes::Subgraph& group : scene->subgraphs) nodes::graph_destroy(&group.graph);
    _release(scene->subgraphs, allocator);

    _release(scene->material_functions, allocator);
    _release(scene->bytes, allocator);
    _release(scene->textures, allocator);

    replace_scene_lights(scene, std::pmr::vector<Light>(allocator));
    replace_scene_infinite_lights(scene, std::pmr::vector<Infinite_Light>(allocator));
    replace_scene_portals(scene, std::pmr::vector<Light_Portal>(allocator));
    replace_scene_cameras(scene, std::pmr::vector<Camera>(allocator));

    // Plain values are untouched by the list releases, so they are set back by hand.
    scene->active_camera = 0;
    scene->up_axis = Up_Axis::Z;
    scene->fallback_lights = false;
}

}  // namespace gpu_scene
