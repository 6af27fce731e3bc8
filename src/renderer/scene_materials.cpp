// Material uniform blocks of an uploaded scene.
#include <algorithm>
#include <cstring>

#include "renderer/material_ir/uniforms.h"
#include "renderer/renderer.h"
#include "rhi/heap.h"
#include "rhi/residency_set.h"

namespace renderer {

// Writes material uniform blocks into the scene's upload heap, where block i starts at i *
// MATERIAL_UNIFORMS_BLOCK_BYTES. If the scene holds more materials than the heap has room for, the
// heap is replaced first. One block is then rewritten when material_index names an existing
// material, otherwise all of them.
void scene_gpu_update_material_uniforms(Renderer* renderer, Scene_GPU* scene_gpu, const gpu_scene::Scene& scene,
                                        int32_t material_index) {
    (void)renderer;
    const size_t count = scene.materials.size();
    if (!scene_gpu->material_uniforms_heap.buffer || count == 0) return;
    if (count > scene_gpu->material_capacity) {
        // Drained before the old heap goes away, since queued work may still refer to it.
        renderer_queue_drain(&scene_gpu->queue);
        rhi::Device* device = scene_gpu->material_uniforms_heap.device;
        // Doubling keeps regrowth rare: from 100, a count of 101 gives max(200, 165) = 200.
        const uint32_t capacity = std::max<uint32_t>(2 * scene_gpu->material_capacity, uint32_t(count) + 64);
        if (scene_gpu->residency_set.handle)
            rhi::residency_set_remove_allocation(scene_gpu->residency_set, scene_gpu->material_uniforms_heap.buffer);
        rhi::destroy_gpu_heap(&scene_gpu->material_uniforms_heap);
        scene_gpu->material_capacity = 0;
        // Rounds up to a multiple of 256, so 1000 bytes become 1024.
        const uint64_t bytes = (uint64_t(capacity) * MATERIAL_UNIFORMS_BLOCK_BYTES + 255) / 256 * 256;
        if (rhi::create_gpu_heap(device, bytes, rhi::Heap_Kind::Upload, &scene_gpu->material_uniforms_heap)) return;
        scene_gpu->material_capacity = capacity;
        if (scene_gpu->residency_set.handle) {
            rhi::residency_set_add_gpu_heap(scene_gpu->residency_set, scene_gpu->material_uniforms_heap);
            rhi::residency_set_commit(scene_gpu->residency_set);
        }
        // The new heap holds none of the earlier blocks, so a single-material update becomes a
        // full one.
        material_index = -1;
    }
    rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(scene_gpu->material_uniforms_heap);
    if (!map.bytes) return;
    auto write = [&](size_t i) {
        if ((i + 1) * MATERIAL_UNIFORMS_BLOCK_BYTES > map.length) return;
        Material_Uniforms block;
        // Gives padding and fields the extraction leaves alone defined bytes.
        std::memset(&block, 0, sizeof block);
        material_ir::material_uniforms_extract(&scene.materials[i].graph, &block);
        std::memcpy(map.bytes + i * MATERIAL_UNIFORMS_BLOCK_BYTES, &block,
                    std::min<size_t>(sizeof block, MATERIAL_UNIFORMS_BLOCK_BYTES));
    };
    if (material_index < 0 || size_t(material_index) >= count) {
        for (size_t i = 0; i < count; ++i) write(i);
    } else {
        write(size_t(material_index));
    }
}

}  // namespace renderer
