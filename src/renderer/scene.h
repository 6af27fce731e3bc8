#pragma once
// The uploaded scene: turning a gpu_scene::Scene into the buffers, textures,
// sampling tables and acceleration structures the kernels read, and keeping
// them in step with live edits of the scene afterwards.
//
// Scene data comes from files, and on this device the kernels and Embree read
// every buffer as host memory; the upload and every edit therefore check each
// index a kernel can follow (instance mesh indices, vertex indices, submesh
// ranges, material indices, texture indices) and write a safe value in place
// of one that leaves its list. Each kind of repair is logged once per call
// with its count.
//
// One thread at a time per uploaded scene: the main thread, or the thread
// that makes a scene ready beside the frames (its upload, to a queue of its
// own) or releases one swapped out (`scene_gpu_destroy`). Every wait for the
// GPU waits for real completion.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "image/image_gpu.h"
#include "ir_scene/gpu/types.h"
#include "renderer/material_ir/scene_attributes.h"
#include "renderer/types.h"

namespace renderer {

// Spare room the upload leaves for live edits.
inline constexpr uint32_t SCENE_INSTANCE_HEADROOM = 128;
inline constexpr uint32_t SCENE_MATERIAL_HEADROOM = 64;
inline constexpr uint32_t SCENE_TEXTURE_TABLE_MIN_ENTRIES = 1024;

// Uploads `scene` (skies without a texture are baked into new scene textures,
// and Distant-Sun lights aligned with a sky take its sun colour). On failure
// `out` is zero-filled and nothing stays allocated. `registry` may be null.
Render_Error scene_gpu_upload(Renderer* renderer, rhi::Queue* queue, gpu_scene::Scene* scene,
                              std::pmr::memory_resource* allocator,
                              const material_ir::Scene_Attribute_Registry* registry, Scene_GPU* out);
// What the calling thread's last failed upload could not do, in words the
// user reads ("the textures could not be put on the device", "the meshes'
// ray-tracing structures could not be built").
const char* scene_gpu_upload_unmade();

// The embedded images of a scene on the device, lent to a scene uploaded
// beside it (a new version of the same package made ready while the first
// keeps rendering): an image the new scene holds with the same bytes and the
// same colour use is placed at the same pixels instead of being decoded and
// uploaded again. The lender holds shared records of the heaps the images lie
// in (rhi::share_texture_heap), so the pixels stay whichever scene goes first;
// the scene that borrows keeps its own records of the heaps it placed into.
// Images of environment lights and images kept as float pixels are not lent.
struct Lendable_Texture {
    common::Shared_Bytes data;
    uint32_t is_color = 0;
    uint32_t heap = 0;  // index in Texture_Lender::heaps
    uint64_t offset = 0;
    rhi::Texture_Desc desc;
};
struct Texture_Lender {
    std::vector<rhi::Texture_Heap> heaps;
    std::vector<Lendable_Texture> textures;
};
// The lender of `g`'s embedded images (`scene`: the scene `g` was uploaded
// from), on the thread that owns them. Nothing lent where memory runs out.
void texture_lender_make(const Scene_GPU& g, const gpu_scene::Scene& scene, Texture_Lender* out);
// Lets the lender's records of the heaps go.
void texture_lender_destroy(Texture_Lender* lender);
// Uploads on the calling thread borrow from `lender` while the scope lasts
// (null: from none).
struct Texture_Lend_Scope {
    explicit Texture_Lend_Scope(const Texture_Lender* lender);
    ~Texture_Lend_Scope();
    Texture_Lend_Scope(const Texture_Lend_Scope&) = delete;
    Texture_Lend_Scope& operator=(const Texture_Lend_Scope&) = delete;

  private:
    const Texture_Lender* before_;
};

// Waits for the recorded queue to finish the scene's work, removes the
// residency set from it, releases everything and zero-fills the record.
// Nothing for a zero-filled record.
void scene_gpu_destroy(Scene_GPU* scene_gpu, std::pmr::memory_resource* allocator);

struct Texture_Append_Result {
    int32_t index = -1;
    Render_Error error = Render_Error::None;
    image::Gpu_Texture_Report report = {};  // why the image was refused, or what its decode lost
};

// Loads one image (file, or encoded bytes) into a texture heap of its own and
// appends it to `textures` and the texture-id table. `color` 0 loads 8-bit
// images as linear data, any other value as sRGB; `keep_float` loads as
// RGBA32_Float. On failure nothing is appended and the index is -1.
Texture_Append_Result scene_gpu_append_texture(Renderer* renderer, rhi::Queue* queue, Scene_GPU* scene_gpu,
                                               std::string_view path, uint32_t color,
                                               std::pmr::memory_resource* allocator, bool keep_float);
Texture_Append_Result scene_gpu_append_texture_from_memory(Renderer* renderer, rhi::Queue* queue,
                                                           Scene_GPU* scene_gpu, std::span<const uint8_t> bytes,
                                                           uint32_t color, std::pmr::memory_resource* allocator,
                                                           bool keep_float);

// An encoded image decoded into a texture heap of its own on any thread
// (`queue` one of that thread's), for a scene to take in later on its own
// (scene_gpu_append_loaded_texture): a new image is decoded beside the
// frames and goes in between two samples. `color` and `keep_float` as for
// scene_gpu_append_texture_from_memory. False (nothing held) when it could
// not be loaded; `report` says why.
struct Loaded_Texture {
    rhi::_Texture texture;
    rhi::Texture_Heap heap;
    image::Gpu_Texture_Report report = {};
};
bool scene_gpu_load_texture(rhi::Device* device, rhi::Queue* queue, std::span<const uint8_t> bytes, uint32_t color,
                            bool keep_float, Loaded_Texture* out);
// Appends a loaded texture to `textures` and the texture-id table, as
// scene_gpu_append_texture_from_memory does; the scene then holds it (on
// failure it is destroyed).
Texture_Append_Result scene_gpu_append_loaded_texture(Renderer* renderer, rhi::Queue* queue, Scene_GPU* scene_gpu,
                                                      Loaded_Texture* loaded);
void scene_gpu_loaded_texture_destroy(Loaded_Texture* loaded);

// Loads the textures the scene gained since the upload (or since the last
// call), each at its scene index; one that cannot be loaded keeps an empty
// slot, so the two lists stay index for index.
void scene_gpu_sync_textures(Renderer* renderer, Scene_GPU* scene_gpu, const gpu_scene::Scene* scene,
                             std::pmr::memory_resource* allocator);

// Brings lights, light tree, infinite lights, baked skies, textures appended
// to the scene since the upload, and environment tables up to date. A heap
// that cannot be grown ends the update; what was done before stays.
void scene_gpu_update_lights(Renderer* renderer, Scene_GPU* scene_gpu, std::span<const Light> lights,
                             std::span<const Infinite_Light> infinite_lights, gpu_scene::Scene* scene,
                             std::pmr::memory_resource* allocator);

// Rewrites the instance records and the submesh materials and rebuilds the
// top-level structure. Buffer_Allocation_Failed, with nothing changed, when the
// scene has more instances than the upload made room for.
Render_Error scene_gpu_update_instances(Renderer* renderer, rhi::Queue* queue, Scene_GPU* scene_gpu,
                                        const gpu_scene::Scene& scene);

// The byte size of a scene heap: `bytes` raised to `minimum`, rounded up to 256.
uint64_t scene_heap_size(uint64_t bytes, uint64_t minimum);

}  // namespace renderer
