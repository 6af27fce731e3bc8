#pragma once
// Texture heaps and placed textures.
//
// A texture heap is one host block; textures are placed in it at offsets the
// caller chooses, so the heap's owner frees all of their pixels at once. Every
// texture holds one slot of the resource descriptor heap from placement to
// destruction; the slot points at the texture's object, and at the dead
// object after destruction.

#include <string_view>

#include "rhi/rhi.h"

namespace rhi {

inline constexpr u64 TEXTURE_PLACEMENT_ALIGNMENT = 256;

// Facts about a format: the platform's pixel-format value, the storage bytes
// per pixel (per 4 x 4 block for the block-compressed formats) and the bytes
// per pixel that buffer copies count.
struct Texture_Format_Info {
    u32 platform_format;  // 0: none (Undefined)
    u32 bytes_per_pixel;  // storage; 0 for block formats
    u32 block_bytes;      // 4 x 4 block size for block formats, else 0
    u32 copy_bytes;       // bytes per pixel in buffer copies (4 beyond the colour formats)
};
// False for values beyond the table.
bool texture_format_info(Texture_Format format, Texture_Format_Info* info);
// The usage passed on to the texture: usage & 7, or, when bit 8 is set,
// (usage & 3) | render target.
u32 texture_usage_mapping(u32 usage);

// A placement heap of `size` bytes, private or shared. Returns true on failure
// (empty record). Asserts "Device is nil", "Heap size must be > 0".
bool create_texture_heap(Device* device, u64 size, bool private_storage, Texture_Heap* heap);
// Frees the heap (and with it the pixels of every texture placed in it) and
// clears the record. The owner destroys the textures first. A heap shared
// (share_texture_heap) is freed with its last record.
void destroy_texture_heap(Texture_Heap* heap);
// A second record of the same heap (its memory, the pixels placed in it), for
// another owner: textures placed again at a texture's offset read the same
// pixels, with no copy. Each record is destroyed on its own. Empty for an
// empty record.
void share_texture_heap(const Texture_Heap& heap, Texture_Heap* out);
// Whether `texture`'s pixels lie in `heap`, and at which offset.
bool texture_heap_offset_of(const Texture_Heap& heap, const _Texture& texture, u64* offset);

struct Texture_Allocation_Info {
    u32 error = 0;  // 0 success, 2 format beyond the table
    u64 size = 0;
    u64 alignment = 0;
};
// Heap size and alignment a texture of this description needs.
// Asserts "Device is nil", "Desc.width > 0 is required",
// "Desc.height > 0 is required", "Texture format cannot be Undefined".
Texture_Allocation_Info get_texture_allocation_info(Device* device, const Texture_Desc& desc);

// Places a texture in the heap at `offset` and gives it a resource slot.
// Error 0 success; 1 refused (storage of the description and the heap
// differ, offset not aligned, the texture does not fit in the heap, or no
// resource slot left); 2 format beyond the table. On error the record is empty
// and no slot is taken. Asserts "Device is nil", "Texture_Heap is invalid",
// "Texture descriptor is nil", "Desc.width > 0 is required",
// "Desc.height > 0 is required", "Texture format cannot be Undefined".
u32 create_placed_texture(Device* device, Texture_Heap* heap, u64 offset, const Texture_Desc* desc,
                          _Texture* texture);
// Gives the slot back (it then points at the dead object), frees the texture
// object and clears the record. The pixels stay in the heap. Nothing for an
// empty texture.
void destroy_texture(_Texture* texture);
// Copies CPU pixels into the texture at (0, 0): `width` x `height` pixels, or
// the whole texture when both are 0; the region is clipped to the texture.
// Rows are `bytes_per_row` apart in `pixels` (rows of blocks for block
// formats; 0 means tightly packed). Nothing for an empty texture.
// Asserts "Pixels pointer is nil".
void texture_write_data(_Texture* texture, const void* pixels, u32 bytes_per_row, u32 width, u32 height);

// Copies the pixels of `src` into `dst` on the calling thread: the region
// both textures cover, from the origin. False (nothing copied) when either
// texture is empty or their formats differ. The caller makes sure no work
// still writes `src` or reads `dst`.
bool texture_copy_data(_Texture* dst, const _Texture& src);

// CPU device bookkeeping for work that reuses what it drew before:
// a texture's pixels are about to change or have changed (bumps its version);
// an epoch that changes whenever a texture such work remembered
// (Texture_Object::remembered) is destroyed, so a texture object it saw is
// still the same texture while the epoch holds (textures it never saw come
// and go without a change: a scene's images made or released beside the
// frames leave the interface's kept tiles alone); and an epoch
// that changes before and after every compute dispatch (the only other work
// that writes textures, those with write usage).
void texture_note_written(Texture_Object* texture);
u64 texture_version(const Texture_Object* texture);
u64 texture_layout_epoch();
u64 dispatch_epoch();
void dispatch_epoch_advance();

// How a width x height region at the origin of a texture is laid out for a
// copy: `rows` rows of `elements` elements (pixels, or 4 x 4 blocks), each
// `stride` bytes in the texture, rows `pitch` bytes apart.
struct Texture_Region_Layout {
    u32 elements = 0;
    u32 rows = 0;
    u32 stride = 0;
    u64 pitch = 0;
    bool block = false;
};
Texture_Region_Layout texture_region_layout(const Texture_Object* texture, u32 width, u32 height);

}  // namespace rhi
