/*
 * Places textures inside heaps of CPU memory and moves pixels into and between them. A caller asks
 * how many bytes a texture needs, creates a heap of at least that size and places the texture at
 * an aligned offset. The placed texture points straight into the heap's memory, so its pixels last
 * only as long as that memory, and it takes a slot in the resource descriptor heap. Sizing and
 * placement share one storage computation, so they agree on the bytes. Writes and copies raise the
 * texture's version, and destroying a remembered texture advances a counter shared by all
 * textures.
 */
#include "rhi/texture.h"
#include "rhi/rhi_internal.h"
#include "rhi/fault_injection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/assert.h"
#include "common/bytes.h"
#include "rhi/device_cpu.h"

namespace rhi {

// See texture_layout_epoch.
static std::atomic<u64> _layout_epoch{0};

// Platform pixel-format values as published for the formats we use.
static const Texture_Format_Info FORMAT_TABLE[TEXTURE_FORMAT_COUNT] = {
    {0, 0, 0, 4},      // Undefined
    {10, 1, 0, 1},     // R8_Unorm
    {70, 4, 0, 4},     // RGBA8_Unorm
    {71, 4, 0, 4},     // RGBA8_Srgb
    {80, 4, 0, 4},     // BGRA8_Unorm
    {81, 4, 0, 4},     // BGRA8_Srgb
    {25, 2, 0, 2},     // R16_Float
    {55, 4, 0, 4},     // R32_Float
    {115, 8, 0, 8},    // RGBA16_Float
    {125, 16, 0, 16},  // RGBA32_Float
    {252, 4, 0, 4},    // Depth32_Float
    {260, 8, 0, 4},    // Depth24_Stencil8: 32-bit float depth + 8-bit stencil; copies move the depth
    {130, 0, 8, 4},    // BC1_RGBA_Unorm
    {134, 0, 16, 4},   // BC3_RGBA_Unorm
    {140, 0, 8, 4},    // BC4_R_Unorm
    {142, 0, 16, 4},   // BC5_RG_Unorm
    {151, 0, 16, 4},   // BC6H_RGB_UFloat
    {152, 0, 16, 4},   // BC7_RGBA_Unorm
};

bool texture_format_info(Texture_Format format, Texture_Format_Info* info) {
    u32 v = (u32)format;
    // A value past the table leaves `*info` untouched, so callers must test the result before
    // using it.
    if (v >= TEXTURE_FORMAT_COUNT) return false;
    *info = FORMAT_TABLE[v];
    return true;
}

u32 texture_usage_mapping(u32 usage) {
    // The request bit becomes the plain render-target bit, and of the other bits only the lowest
    // two survive.
    if (usage & TEXTURE_USAGE_RENDER_TARGET_REQUEST) return (usage & 3u) | TEXTURE_USAGE_RENDER_TARGET;
    return usage & 7u;
}

// Storage pitch and rows of a whole texture, and its bytes. The bytes saturate
// at the largest u64 when they do not fit (such a texture fits in no heap).
static u64 _storage(const Texture_Format_Info& info, u32 width, u32 height, u64* pitch, u64* rows) {
    // Block sizes round up to whole 4 x 4 blocks: a 5 x 5 BC1 texture has a pitch of (5 + 3) / 4 *
    // 8 = 16 bytes and 2 block rows, 32 bytes in all.
    if (info.block_bytes) {
        *pitch = ((u64)width + 3) / 4 * info.block_bytes;
        *rows = ((u64)height + 3) / 4;
    } else {
        *pitch = (u64)width * info.bytes_per_pixel;
        *rows = height;
    }
    u64 bytes = 0;
    if (__builtin_mul_overflow(*pitch, *rows, &bytes)) return ~0ull;
    return bytes;
}

// Returns true on failure, the reverse of most bool functions here; the heap record is then left
// empty.
bool create_texture_heap(Device* device, u64 size, bool private_storage, Texture_Heap* heap) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(size > 0, "Heap size must be > 0");
    *heap = Texture_Heap{};
    if (_fault_injection_should_fail(Fault_Kind::Texture_Heap)) return true;
    Cpu_Buffer* buffer = cpu_buffer_create(size, private_storage);
    if (!buffer) return true;
    *heap = Texture_Heap{device, buffer, size};
    return false;
}

void destroy_texture_heap(Texture_Heap* heap) {
    if (!heap || !heap->heap) return;
    cpu_buffer_destroy(heap->heap);
    *heap = Texture_Heap{};
}

// Both records name the same buffer, and the extra hold is taken for the second one, so each is
// ended by its own destroy_texture_heap.
void share_texture_heap(const Texture_Heap& heap, Texture_Heap* out) {
    *out = Texture_Heap{};
    if (!heap.heap) return;
    cpu_buffer_hold(heap.heap);
    *out = heap;
}

bool texture_heap_offset_of(const Texture_Heap& heap, const _Texture& texture, u64* offset) {
    if (!heap.heap || !texture.texture) return false;
    const u8* at = texture.texture->view.data;
    const u8* begin = heap.heap->contents;
    // The order matters: `at < begin` is ruled out first, so the difference cannot be negative
    // when it is cast to unsigned. An offset equal to the heap size is already outside.
    if (at < begin || u64(at - begin) >= heap.size) return false;
    *offset = u64(at - begin);
    return true;
}

static void _check_desc(const Texture_Desc& desc) {
    LMK_ASSERT(desc.width > 0, "Desc.width > 0 is required");
    LMK_ASSERT(desc.height > 0, "Desc.height > 0 is required");
    LMK_ASSERT(desc.format != Texture_Format::Undefined, "Texture format cannot be Undefined");
}

Texture_Allocation_Info get_texture_allocation_info(Device* device, const Texture_Desc& desc) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    _check_desc(desc);
    Texture_Format_Info info;
    // Error 2 means an unknown format, the same code create_placed_texture returns for it.
    if (!texture_format_info(desc.format, &info)) return Texture_Allocation_Info{2, 0, 0};
    u64 pitch = 0, rows = 0;
    u64 bytes = _storage(info, desc.width, desc.height, &pitch, &rows);
    // Rounded up to the placement; saturates at the largest u64.
    const u64 size = bytes > ~0ull - (TEXTURE_PLACEMENT_ALIGNMENT - 1) ? ~0ull
                                                                       : common::align_up(bytes, TEXTURE_PLACEMENT_ALIGNMENT);
    return Texture_Allocation_Info{0, size, TEXTURE_PLACEMENT_ALIGNMENT};
}

u32 create_placed_texture(Device* device, Texture_Heap* heap, u64 offset, const Texture_Desc* desc,
                          _Texture* texture) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(heap != nullptr && heap->heap != nullptr, "Texture_Heap is invalid");
    LMK_ASSERT(desc != nullptr, "Texture descriptor is nil");
    _check_desc(*desc);
    *texture = _Texture{};
    Texture_Format_Info info;
    if (!texture_format_info(desc->format, &info)) return 2;
    bool private_storage = desc->memory == Heap_Kind::Gpu_Only;
    // Storage belongs to the heap as a whole, so a Gpu_Only texture needs a private heap and any
    // other memory kind a shared one.
    if (private_storage != heap->heap->private_storage) return 1;
    if (offset % TEXTURE_PLACEMENT_ALIGNMENT != 0) return 1;
    u64 pitch = 0, rows = 0;
    u64 bytes = _storage(info, desc->width, desc->height, &pitch, &rows);
    // Compares against the space left instead of adding offset and bytes, because the sum could
    // wrap round when the byte count has saturated.
    if (offset > heap->size || bytes > heap->size - offset) return 1;
    if (_fault_injection_should_fail(Fault_Kind::Placed_Texture)) return 1;
    Texture_Object* object = new (std::nothrow) Texture_Object();
    if (!object) return 1;
    u32 slot = 0;
    // The slot is the last thing that can fail, so the new object is all there is to undo.
    if (!descriptor_slot_take(device, Descriptor_Heap_Kind::Resources, &slot)) {
        delete object;
        return 1;
    }
    Lmk_Texture_View& view = object->view;
    view.kind = LMK_OBJECT_KIND_TEXTURE;
    view.format = (uint32_t)desc->format;
    view.width = desc->width;
    view.height = desc->height;
    view.row_pitch = pitch;
    view.data = heap->heap->contents + offset;
    view.srgb = desc->format == Texture_Format::RGBA8_Srgb || desc->format == Texture_Format::BGRA8_Srgb;
    view._reserved = 0;
    object->bytes_per_pixel = info.bytes_per_pixel;
    object->usage = texture_usage_mapping(desc->usage);
    object->shared_storage = !private_storage;
    // The slot gets the object's address only once the view is filled in, so a reader coming
    // through the heap finds a complete description.
    descriptor_slot_write(device, Descriptor_Heap_Kind::Resources, slot, object);
    *texture = _Texture{device, object, desc->width, desc->height, desc->format, slot};
    return 0;
}

void destroy_texture(_Texture* texture) {
    if (!texture || !texture->texture) return;
    if (texture->device && texture->device->cpu)
        descriptor_slot_give_back(texture->device, Descriptor_Heap_Kind::Resources, texture->slot);
    // A texture no kept tile refers to goes without a trace; one that is
    // referred to makes every kept tile stale, before its address can be
    // given to another texture.
    if (texture->texture->remembered.load(std::memory_order_acquire))
        _layout_epoch.fetch_add(1, std::memory_order_acq_rel);
    // Only the description is freed; the pixels belong to the heap, which stays as it is.
    delete texture->texture;
    *texture = _Texture{};
}

// The pitch is the whole texture's even for a smaller region, while elements and rows cover just
// the region. A 6 x 6 region of BC3 gives 2 elements of 16 bytes in each of 2 rows.
Texture_Region_Layout texture_region_layout(const Texture_Object* texture, u32 width, u32 height) {
    Texture_Format_Info info{};
    texture_format_info((Texture_Format)texture->view.format, &info);
    Texture_Region_Layout layout;
    layout.pitch = texture->view.row_pitch;
    if (info.block_bytes) {
        layout.block = true;
        layout.elements = (u32)(((u64)width + 3) / 4);
        layout.rows = (u32)(((u64)height + 3) / 4);
        layout.stride = info.block_bytes;
    } else {
        layout.elements = width;
        layout.rows = height;
        layout.stride = info.bytes_per_pixel;
    }
    return layout;
}

void texture_write_data(_Texture* texture, const void* pixels, u32 bytes_per_row, u32 width, u32 height) {
    if (!texture || !texture->texture) return;
    LMK_ASSERT(pixels != nullptr, "Pixels pointer is nil");
    Texture_Object* t = texture->texture;
    // Zero for both sizes means the whole texture; zero for just one of them writes nothing.
    if (width == 0 && height == 0) {
        width = t->view.width;
        height = t->view.height;
    }
    width = std::min(width, t->view.width);
    height = std::min(height, t->view.height);
    if (width == 0 || height == 0) return;
    Texture_Region_Layout layout = texture_region_layout(t, width, height);
    u64 row_bytes = (u64)layout.elements * layout.stride;
    u64 src_pitch = bytes_per_row ? bytes_per_row : row_bytes;
    const u8* src = (const u8*)pixels;
    // The version rises before and after the copy, so a reader that noted it beforehand or midway
    // finds a different value at the end.
    texture_note_written(t);
    // A source pitch shorter than the row limits the copy: with 40-byte rows and `bytes_per_row`
    // 32, the last 8 bytes of each row keep their old contents.
    for (u32 r = 0; r < layout.rows; ++r)
        std::memcpy(t->view.data + r * layout.pitch, src + r * src_pitch, (size_t)std::min<u64>(row_bytes, src_pitch));
    texture_note_written(t);
}

bool texture_copy_data(_Texture* dst, const _Texture& src) {
    if (!dst || !dst->texture || !src.texture) return false;
    Texture_Object* d = dst->texture;
    const Texture_Object* s = src.texture;
    // Bytes are copied without conversion, so even the Unorm and Srgb variants of one layout are
    // refused.
    if (d->view.format != s->view.format) return false;
    // Just the top-left area common to both textures is copied, each side stepping by its own
    // pitch.
    const u32 width = std::min(d->view.width, s->view.width), height = std::min(d->view.height, s->view.height);
    if (width == 0 || height == 0) return true;
    const Texture_Region_Layout from = texture_region_layout(s, width, height);
    const Texture_Region_Layout to = texture_region_layout(d, width, height);
    const u64 row_bytes = (u64)from.elements * from.stride;
    texture_note_written(d);
    for (u32 r = 0; r < from.rows; ++r)
        std::memcpy(d->view.data + r * to.pitch, s->view.data + r * from.pitch, (size_t)row_bytes);
    texture_note_written(d);
    return true;
}

static std::atomic<u64> _dispatch_epoch{0};

// Null is accepted here, but texture_version reads through its pointer unchecked.
void texture_note_written(Texture_Object* texture) {
    if (texture) __atomic_fetch_add(&texture->version, 1, __ATOMIC_ACQ_REL);
}
u64 texture_version(const Texture_Object* texture) { return __atomic_load_n(&texture->version, __ATOMIC_ACQUIRE); }
u64 texture_layout_epoch() { return _layout_epoch.load(std::memory_order_acquire); }
u64 dispatch_epoch() { return _dispatch_epoch.load(std::memory_order_acquire); }
void dispatch_epoch_advance() { _dispatch_epoch.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace rhi
