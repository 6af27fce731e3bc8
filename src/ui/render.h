#pragma once
// The interface's GPU objects and the per-frame draw.
//
// One render pass per frame draws the frame's primitives into the window's
// drawable with indexed draws of six vertices per primitive; every shape is
// evaluated analytically by one fragment function that switches on the
// primitive kind (the embedded raster source). The drawable holds
// display-encoded values: presentation quantises each channel with no
// transfer curve.
//
// Images shown one texel to a pixel (a `Textured` primitive at whole-point
// position and size equal to its RGBA16_Float texture's, untinted, uv 0..1,
// clipped at whole points or not at all, points being pixels) become
// `Image_Texels` primitives: each pixel shows its own texel. The pass draws
// them as texel draws (rows of texels blended straight into the tiles,
// rhi::cmd_draw_texels) between indexed draws of the primitives before and
// after them; with rounded corners only the pixels at full coverage are texel
// drawn, and the outermost rows and columns and a block at each rounded
// corner go through the fragment function, the primitive drawn under a
// scissor per band. With
// `texel_draws` off the images go through the fragment function like every
// other primitive, to the same pixels.

#include <cstdint>
#include <string_view>

#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "ui/core.h"
#include "ui/draw_types.h"

namespace rhi {
struct Swapchain;
}

namespace ui {

inline constexpr uint32_t UI_GPU_MAX_PRIMS = 131072;
inline constexpr uint64_t UI_HEAP_BYTES = 11534336;      // 11 MiB
inline constexpr uint64_t UI_PRIM_RANGE_BYTES = 8388608;   // 131,072 x 64
inline constexpr uint64_t UI_INDEX_RANGE_BYTES = 3145728;  // 786,432 u32
inline constexpr uint32_t UI_PREVIEW_COUNT = 64;
inline constexpr uint32_t UI_PREVIEW_SIZE = 64;
inline constexpr uint32_t UI_ATLAS_SIZE = 1024;

// The push constants the raster source reads (same layout there).
struct alignas(16) UI_Push_Constants {
    uint64_t vertex_buffer_addr = 0;
    uint32_t atlas_texture_idx = 0;
    uint32_t _pad = 0;
    float framebuffer_size[2] = {0, 0};
    float _tail[2] = {0, 0};
};
static_assert(sizeof(UI_Push_Constants) == 32, "UI_Push_Constants is 32 bytes");

struct UI_Render_Context {
    rhi::Device* device = nullptr;
    rhi::Queue* queue = nullptr;
    rhi::Cmd_Pool cmd_pool;
    rhi::Residency_Set residency;
    rhi::Gpu_Heap heap;
    rhi::Gpu_Range prim_range;   // the heap's first 8 MiB
    rhi::Gpu_Range index_range;  // the following 3 MiB
    rhi::Texture_Heap atlas_heap;
    rhi::_Texture atlas_texture;
    rhi::Texture_Heap preview_heap;
    rhi::_Texture previews[UI_PREVIEW_COUNT];
    uint64_t preview_keys[UI_PREVIEW_COUNT] = {};
    uint64_t preview_cursor = 0;
    rhi::Render_Pipeline pipeline;      // BGRA8_Unorm
    rhi::Render_Pipeline hdr_pipeline;  // RGBA16_Float
    rhi::Render_Pass_Desc pass;
    uint64_t atlas_uploads = 0;  // atlas uploads so far (the atlas is sent only when dirty)
    bool texel_draws = true;     // one-to-one images as texel draws (see above)
    uint32_t texel_images = 0;   // one-to-one images in the last pass
    const char* unmade = nullptr;  // the message of the object create_render_context could not make
};

// The raster source as carried by the program ("raster_vertex", "raster_fragment").
std::string_view ui_raster_source();

// Builds the objects above. False when one of the device objects cannot be
// made (no memory for it: `unmade` holds the matching message) or when the
// raster shaders' source cannot be compiled (`unmade` null:
// rhi::shader_library_last_error says why), with the record holding what was
// made (destroy_render_context frees it).
// `quad_derivatives` compiles the source with the rasteriser's quad-replay
// derivatives instead of the closed-form widths (reference renders).
bool create_render_context(rhi::Device* device, rhi::Queue* queue, UI_Render_Context* out,
                           bool quad_derivatives = false);
// Waits for the interface queue, then frees everything; the record is left empty.
void destroy_render_context(UI_Render_Context* rc);

// Records, submits and waits for one interface pass into `target` (cleared to
// opaque black first; a frame without primitives is only cleared). Returns
// the number of primitives drawn. `framebuffer` is the size in points.
uint32_t render_primitives(UI_Render_Context* rc, UI_Context* ctx, const rhi::Color_Attachment& target,
                           const float framebuffer[2]);

// The per-frame draw after the interface frame: acquire, draw the context's
// primitives (or emit them straight into the primitive range when `prims` is
// empty), submit and wait, present. Nothing is drawn or presented without a
// drawable.
void render_frame(UI_Render_Context* rc, UI_Context* ctx, rhi::Swapchain* swapchain, bool hdr_output);

}  // namespace ui
