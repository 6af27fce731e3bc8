// The interface's GPU objects and the per-frame draw.

#include "ui/render.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/assert.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/shader.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "ui/painter.h"

namespace ui {

static rhi::Pipeline_Error _make_pipeline(rhi::Device* device, const rhi::Shader_Library& lib, rhi::Texture_Format format,
                                          rhi::Render_Pipeline* out) {
    rhi::Render_Pipeline_Desc d;
    d.lib = lib;
    d.vertex_function = "raster_vertex";
    d.fragment_function = "raster_fragment";
    d.blending_enabled = true;
    d.src_rgb_factor = rhi::Blend_Factor::Src_Alpha;
    d.dst_rgb_factor = rhi::Blend_Factor::One_Minus_Src_Alpha;
    d.rgb_op = rhi::Blend_Op::Add;
    d.src_alpha_factor = rhi::Blend_Factor::One;
    d.dst_alpha_factor = rhi::Blend_Factor::One_Minus_Src_Alpha;
    d.alpha_op = rhi::Blend_Op::Add;
    d.color_format = format;
    d.color_attachment_count = 1;
    d.depth_enabled = false;
    return rhi::create_render_pipeline(device, d, out);
}

bool create_render_context(rhi::Device* device, rhi::Queue* queue, UI_Render_Context* out, bool quad_derivatives) {
    UI_Render_Context& rc = *out;
    rc.device = device;
    rc.queue = queue;
    rc.unmade = nullptr;
    // An object the device cannot make (it is memory here) is the machine's
    // state: the caller says which and ends the run.
    auto unmade = [&rc](const char* message) {
        rc.unmade = message;
        return false;
    };
    if (rhi::create_cmd_pool(device, &rc.cmd_pool) != 0) return unmade("[ui/create_render_context] Failed to create Cmd_Pool.");
    if (rhi::create_residency_set(device, "UI Renderer Residency Set", &rc.residency))
        return unmade("[ui/create_render_context] Failed to create Residency_Set.");
    if (rhi::create_gpu_heap(device, UI_HEAP_BYTES, rhi::Heap_Kind::Upload, &rc.heap))
        return unmade("[ui/create_render_context] Failed to create ui_heap Gpu_Heap.");
    rc.prim_range = rhi::gpu_heap_suballocate(rc.heap, 0, UI_PRIM_RANGE_BYTES);
    rc.index_range = rhi::gpu_heap_suballocate(rc.heap, UI_PRIM_RANGE_BYTES, UI_INDEX_RANGE_BYTES);

    // The glyph atlas: one R8 texture filling its own heap.
    rhi::Texture_Desc atlas;
    atlas.width = atlas.height = UI_ATLAS_SIZE;
    atlas.format = rhi::Texture_Format::R8_Unorm;
    atlas.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    atlas.memory = rhi::Heap_Kind::Upload;
    const rhi::Texture_Allocation_Info ai = rhi::get_texture_allocation_info(device, atlas);
    LMK_ASSERT(ai.error == 0 && ai.size > 0, "[ui/create_render_context] Failed to query font atlas allocation info.");
    if (rhi::create_texture_heap(device, ai.size, false, &rc.atlas_heap))
        return unmade("[ui/create_render_context] Failed to create font atlas texture heap.");
    if (rhi::create_placed_texture(device, &rc.atlas_heap, 0, &atlas, &rc.atlas_texture) != 0)
        return unmade("[ui/create_render_context] Failed to create font atlas texture.");

    // Node previews: 64 RGBA8 textures back to back in one heap.
    rhi::Texture_Desc preview;
    preview.width = preview.height = UI_PREVIEW_SIZE;
    preview.format = rhi::Texture_Format::RGBA8_Unorm;
    preview.usage = rhi::TEXTURE_USAGE_SHADER_READ;
    preview.memory = rhi::Heap_Kind::Upload;
    const rhi::Texture_Allocation_Info pi = rhi::get_texture_allocation_info(device, preview);
    LMK_ASSERT(pi.error == 0, "[ui/create_render_context] Failed to query preview texture allocation info.");
    const uint64_t align = pi.alignment < 2 ? 1 : pi.alignment;
    const uint64_t stride = (pi.size + align - 1) / align * align;
    LMK_ASSERT(stride * UI_PREVIEW_COUNT > 0, "Heap size must be > 0");
    if (rhi::create_texture_heap(device, stride * UI_PREVIEW_COUNT, false, &rc.preview_heap))
        return unmade("[ui/create_render_context] Failed to create node preview texture heap.");
    for (uint32_t i = 0; i < UI_PREVIEW_COUNT; ++i)
        if (rhi::create_placed_texture(device, &rc.preview_heap, stride * i, &preview, &rc.previews[i]) != 0)
            return unmade("[ui/create_render_context] Failed to create placed node preview texture.");

    rhi::residency_set_add_gpu_heap(rc.residency, rc.heap);
    rhi::residency_set_add_texture_heap(rc.residency, rc.atlas_heap);
    rhi::residency_set_add_texture_heap(rc.residency, rc.preview_heap);
    rhi::residency_set_commit(rc.residency);
    rhi::queue_add_residency_set(queue, rc.residency);

    std::string source;
    if (quad_derivatives) source = "#define UI_RASTER_QUAD_DERIVATIVES 1\n";
    source += ui_raster_source();
    rhi::Shader_Library lib;
    // A compiler that cannot run (no room for its files, none installed) is
    // the machine's state, not a broken program: the caller says so.
    if (rhi::create_shader_library(device, source, &lib) != rhi::Shader_Error::None) return false;
    LMK_ASSERT(_make_pipeline(device, lib, rhi::Texture_Format::BGRA8_Unorm, &rc.pipeline) == rhi::Pipeline_Error::None,
               "[ui/create_render_context] Failed to create render pipeline");
    LMK_ASSERT(_make_pipeline(device, lib, rhi::Texture_Format::RGBA16_Float, &rc.hdr_pipeline) ==
                   rhi::Pipeline_Error::None,
               "[ui/create_render_context] Failed to create HDR render pipeline");

    // Vertex i reads index i.
    const rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(rc.heap);
    uint32_t* indices = (uint32_t*)(map.bytes + UI_PRIM_RANGE_BYTES);
    for (uint32_t i = 0; i < UI_INDEX_RANGE_BYTES / 4; ++i) indices[i] = i;
    rhi::destroy_shader_library(&lib);
    return true;
}

void destroy_render_context(UI_Render_Context* rc) {
    if (rc->queue && rc->queue->queue) rhi::queue_wait_idle(rc->queue);  // warns and keeps waiting on a slow queue
    rhi::destroy_cmd_pool(&rc->cmd_pool);
    rhi::destroy_gpu_heap(&rc->heap);
    if (rc->residency.handle) {
        if (rc->queue && rc->queue->queue) rhi::queue_remove_residency_set(rc->queue, rc->residency);
        rhi::destroy_residency_set(&rc->residency);
    }
    rhi::destroy_render_pipeline(&rc->pipeline);
    rhi::destroy_render_pipeline(&rc->hdr_pipeline);
    rhi::destroy_texture(&rc->atlas_texture);
    rhi::destroy_texture_heap(&rc->atlas_heap);
    for (rhi::_Texture& t : rc->previews) rhi::destroy_texture(&t);
    std::memset(rc->preview_keys, 0, sizeof(rc->preview_keys));
    rc->preview_cursor = 0;
    rhi::destroy_texture_heap(&rc->preview_heap);
    rc->pass = rhi::Render_Pass_Desc{};
    rc->prim_range = rc->index_range = rhi::Gpu_Range{};
}

// Fills the primitive range; returns the count to draw.
static uint32_t _upload_primitives(UI_Render_Context* rc, UI_Context* ctx) {
    if (ctx->boxes.empty() && ctx->links.empty() && ctx->prims.empty()) return 0;
    const rhi::Heap_Mapping map = rhi::gpu_heap_cpu_range(rc->heap);
    UI_Prim_GPU* dst = (UI_Prim_GPU*)map.bytes;
    if (!ctx->prims.empty()) {
        const uint32_t n = (uint32_t)std::min<size_t>(ctx->prims.size(), UI_GPU_MAX_PRIMS);
        std::memcpy(dst, ctx->prims.data(), (size_t)n * sizeof(UI_Prim_GPU));
        return n;
    }
    return _emit_frame_primitives(ctx, dst, UI_GPU_MAX_PRIMS);
}

// A primitive the pass shows one texel to a pixel (see render.h). Its inner
// pixels are a texel draw; with rounded corners the edge bands (where the
// corners and the antialiased edge change alpha) are the primitive drawn by
// the fragment function under a scissor per band.
struct Texel_Image {
    uint32_t prim = 0;
    const rhi::Texture_Object* texture = nullptr;
    int32_t x = 0, y = 0;
    int32_t clip[4] = {0, 0, 0, 0};  // the image's pixels, x1 and y1 exclusive
    int32_t texels[3][4] = {};       // texel drawn pixels (x0, y0, x1, y1)
    uint32_t texel_count = 0;
    int32_t bands[8][4] = {};        // pixels through the fragment function
    uint32_t band_count = 0;
};

static bool _whole(float v) { return v >= -1048576.0f && v <= 1048576.0f && std::floor(v) == v; }

// Whether `p` shows its texture one texel to a pixel on a target whose pixels
// are the interface's points; fills `out` when it does.
static bool _texel_image(const UI_Render_Context* rc, const UI_Prim_GPU& p, Texel_Image* out) {
    if (p.kind != (uint8_t)UI_Prim_Kind::Textured) return false;
    for (int k = 0; k < 4; ++k)
        if (p.color0[k] != 255) return false;
    if (p.aux0[0] != 0 || p.aux0[1] != 0 || p.aux1[0] != 1 || p.aux1[1] != 1) return false;
    if (!_whole(p.pos[0]) || !_whole(p.pos[1]) || !_whole(p.size[0]) || !_whole(p.size[1])) return false;
    const rhi::Texture_Object* t = (const rhi::Texture_Object*)rhi::descriptor_slot_read(
        rc->device, rhi::Descriptor_Heap_Kind::Resources, prim_texture_slot(p));
    if (!t || t->view.kind != LMK_OBJECT_KIND_TEXTURE || !t->view.data ||
        (rhi::Texture_Format)t->view.format != rhi::Texture_Format::RGBA16_Float)
        return false;
    if (float(t->view.width) != p.size[0] || float(t->view.height) != p.size[1]) return false;
    const float x0 = p.pos[0], y0 = p.pos[1], x1 = x0 + p.size[0], y1 = y0 + p.size[1];
    const float* cr = p.clip_rect;
    float c[4] = {x0, y0, x1, y1};
    if (cr[0] != 0 || cr[1] != 0 || cr[2] != 0 || cr[3] != 0) {
        // The fragment function keeps the pixels whose centres lie inside the
        // clip rectangle: for one at whole points, the pixels from its first
        // corner up to (not including) its second.
        if (cr[2] <= cr[0] || cr[3] <= cr[1]) return false;
        const bool contains = cr[0] <= x0 && cr[1] <= y0 && cr[2] >= x1 && cr[3] >= y1;
        if (!contains) {
            for (int k = 0; k < 4; ++k)
                if (!_whole(cr[k])) return false;
            c[0] = std::max(c[0], cr[0]), c[1] = std::max(c[1], cr[1]);
            c[2] = std::min(c[2], cr[2]), c[3] = std::min(c[3], cr[3]);
        }
    }
    out->texture = t;
    out->x = (int32_t)x0;
    out->y = (int32_t)y0;
    for (int k = 0; k < 4; ++k) out->clip[k] = (int32_t)c[k];
    return true;
}

// The primitives [first, end) as one indexed draw.
static void _draw_prims(UI_Render_Context* rc, rhi::_Cmd_Buffer* cmd, uint32_t first, uint32_t end) {
    if (end <= first) return;
    const rhi::Gpu_Range range = rhi::gpu_heap_suballocate(rc->heap, UI_PRIM_RANGE_BYTES + (uint64_t)first * 6 * 4,
                                                           (uint64_t)(end - first) * 6 * 4);
    rhi::cmd_draw_indexed_no_constants(cmd, range, (end - first) * 6);
}

uint32_t render_primitives(UI_Render_Context* rc, UI_Context* ctx, const rhi::Color_Attachment& target,
                           const float framebuffer[2]) {
    rhi::Render_Pass_Desc& pass = rc->pass;
    pass = rhi::Render_Pass_Desc{};
    pass.color_attachment_count = 1;
    pass.color_attachments[0] = target;
    pass.color_attachments[0].load_action = rhi::Load_Action::Clear;
    pass.color_attachments[0].store_action = rhi::Store_Action::Store;
    // The fragment stage reads its stage input, the constants and textures
    // only: tiles whose primitives are those of the last frame are kept, and
    // where only an image changed, its pixels are drawn again with the
    // primitives over it blended from their kept fragments (rhi raster).
    pass.reuse_unchanged_tiles = true;
    const float clear[4] = {0, 0, 0, 1};
    std::memcpy(pass.color_attachments[0].clear_color, clear, sizeof(clear));

    const uint32_t count = _upload_primitives(rc, ctx);
    // One-to-one images, in drawing order, marked for the fragment function.
    thread_local std::vector<Texel_Image> images;
    images.clear();
    const rhi::Texture_Object* drawn = target.texture.texture;
    if (!drawn && target.drawable) drawn = target.drawable->texture.texture;
    const bool pixels_are_points = drawn && (float)drawn->view.width == (float)(int64_t)framebuffer[0] &&
                                   (float)drawn->view.height == (float)(int64_t)framebuffer[1];
    if (count > 0 && pixels_are_points) {
        UI_Prim_GPU* prims = (UI_Prim_GPU*)rhi::gpu_heap_cpu_range(rc->heap).bytes;
        for (uint32_t i = 0; i < count; ++i) {
            Texel_Image image;
            if (!_texel_image(rc, prims[i], &image)) continue;
            UI_Prim_GPU& p = prims[i];
            // Rounded corners (see below) need the edges and corner blocks
            // apart: smaller images stay textured quads.
            int32_t size[4];
            for (int k = 0; k < 4; ++k) size[k] = p.radii_half[k] ? (int32_t)(p.radii_half[k] + 1) / 2 : 0;
            const int32_t top = std::max(size[0], size[1]), bottom = std::max(size[2], size[3]);
            const bool rounded = top > 0 || bottom > 0;
            const int32_t w = (int32_t)p.size[0], h = (int32_t)p.size[1];
            if (rounded && (w < 3 + std::max(size[0] + size[1], size[3] + size[2]) || h < 3 + top + bottom)) continue;
            image.prim = i;
            p.kind = (uint8_t)UI_Prim_Kind::Image_Texels;
            p.aux0[0] = p.pos[0];
            p.aux0[1] = p.pos[1];
            const int32_t* c = image.clip;
            const auto add = [&](int32_t (*to)[4], uint32_t* n, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
                const int32_t r[4] = {std::max(x0, c[0]), std::max(y0, c[1]), std::min(x1, c[2]), std::min(y1, c[3])};
                if (r[0] < r[2] && r[1] < r[3]) std::memcpy(to[(*n)++], r, sizeof r);
            };
            const int32_t x0 = image.x, y0 = image.y, x1 = x0 + w, y1 = y0 + h;
            if (!rounded) {
                add(image.texels, &image.texel_count, x0, y0, x1, y1);
            } else {
                // Rounded corners: the outermost rows and columns are
                // antialiased, and a block at each rounded corner (its radius
                // plus one, less the edge) is cut by the curve; every other
                // pixel has full coverage. Corners: top left, top right,
                // bottom right, bottom left.
                add(image.bands, &image.band_count, x0, y0, x1, y0 + 1);
                add(image.bands, &image.band_count, x0, y1 - 1, x1, y1);
                add(image.bands, &image.band_count, x0, y0 + 1, x0 + 1, y1 - 1);
                add(image.bands, &image.band_count, x1 - 1, y0 + 1, x1, y1 - 1);
                add(image.bands, &image.band_count, x0 + 1, y0 + 1, x0 + 1 + size[0], y0 + 1 + top);
                add(image.bands, &image.band_count, x1 - 1 - size[1], y0 + 1, x1 - 1, y0 + 1 + top);
                add(image.bands, &image.band_count, x1 - 1 - size[2], y1 - 1 - bottom, x1 - 1, y1 - 1);
                add(image.bands, &image.band_count, x0 + 1, y1 - 1 - bottom, x0 + 1 + size[3], y1 - 1);
                add(image.texels, &image.texel_count, x0 + 1 + size[0], y0 + 1, x1 - 1 - size[1], y0 + 1 + top);
                add(image.texels, &image.texel_count, x0 + 1, y0 + 1 + top, x1 - 1, y1 - 1 - bottom);
                add(image.texels, &image.texel_count, x0 + 1 + size[3], y1 - 1 - bottom, x1 - 1 - size[2], y1 - 1);
            }
            images.push_back(image);
        }
    }
    rc->texel_images = (uint32_t)images.size();
    if (count > 0 && ctx->atlas.dirty && rc->atlas_texture.texture) {
        LMK_ASSERT(ctx->atlas.pixels != nullptr, "Pixels pointer is nil");
        rhi::texture_write_data(&rc->atlas_texture, ctx->atlas.pixels, (uint32_t)ctx->atlas.width,
                                (uint32_t)ctx->atlas.width, (uint32_t)ctx->atlas.height);
        ctx->atlas.dirty = false;
        rc->atlas_uploads += 1;
    }
    // A frame without primitives still clears the target: stale pixels are never shown.
    rhi::cmd_pool_reset(&rc->cmd_pool);
    rhi::_Cmd_Buffer cmd;
    LMK_ASSERT(rhi::cmd_buffer_begin(&rc->cmd_pool, &cmd) == 0, "[ui/render_frame] Failed to begin the command buffer.");
    rhi::cmd_begin_render_pass(&cmd, pass);
    if (count > 0) {
        rhi::cmd_set_render_pipeline(&cmd, rc->hdr_pipeline.state ? rc->hdr_pipeline : rc->pipeline);
        UI_Push_Constants pc;
        pc.vertex_buffer_addr = rc->prim_range.address;
        pc.atlas_texture_idx = rc->atlas_texture.slot;
        pc.framebuffer_size[0] = (float)(int64_t)framebuffer[0];
        pc.framebuffer_size[1] = (float)(int64_t)framebuffer[1];
        rhi::cmd_push_constants(&cmd, pc);
        if (!rc->texel_draws || images.empty()) {
            rhi::cmd_draw_indexed_no_constants(&cmd, rc->index_range, count * 6);
        } else {
            uint32_t next = 0;
            for (const Texel_Image& image : images) {
                _draw_prims(rc, &cmd, next, image.prim);
                for (uint32_t k = 0; k < image.texel_count; ++k)
                    rhi::cmd_draw_texels(&cmd, image.texture, image.x, image.y, image.texels[k]);
                for (uint32_t b = 0; b < image.band_count; ++b) {
                    rhi::cmd_set_scissor(&cmd, image.bands[b]);
                    _draw_prims(rc, &cmd, image.prim, image.prim + 1);
                }
                if (image.band_count) rhi::cmd_set_scissor(&cmd, nullptr);
                next = image.prim + 1;
            }
            _draw_prims(rc, &cmd, next, count);
        }
    }
    rhi::cmd_end_render_pass(&cmd);
    rhi::cmd_buffer_end(&cmd);
    rhi::queue_submit_and_wait(rc->queue, &cmd);  // warns and keeps waiting past its time-out
    return count;
}

void render_frame(UI_Render_Context* rc, UI_Context* ctx, rhi::Swapchain* swapchain, bool hdr_output) {
    rhi::swapchain_set_hdr_enabled(swapchain, hdr_output);
    rhi::Drawable* drawable = rhi::swapchain_acquire_next_drawable(swapchain);
    if (!drawable) return;
    rhi::queue_wait_swapchain(rc->queue, swapchain);
    rhi::Color_Attachment target;
    target.drawable = drawable;
    target.texture = drawable->texture;
    float size[2];
    rhi::swapchain_get_drawable_size_logical(swapchain, &size[0], &size[1]);
    render_primitives(rc, ctx, target, size);
    rhi::queue_signal_swapchain(rc->queue, swapchain);
    rhi::swapchain_present(swapchain);
}

}  // namespace ui
