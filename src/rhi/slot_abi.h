#pragma once
// What a descriptor slot points at.
//
// The resource and sampler descriptor heaps are arrays of 8-byte slots. Each
// slot holds the host address of one CPU object (a texture, a top-level
// acceleration structure, a function table, a sampler) that begins with an
// `Lmk_Slot_Header`. Kernels index the heaps with the slot numbers that
// shader-visible records carry, read the address, check the kind and use the
// object.
//
// A slot that holds nothing (never used, or its object was destroyed) points at
// the device's dead object: its kind is LMK_SLOT_DEAD and it is laid out as a
// 1 x 1 RGBA32 float texture of zeros, so a reader that does not check the kind
// samples zero instead of touching freed memory. Readers that do check (debug
// builds) can trap on it.
//
// Plain C layout: read by the host and by run-time compiled libraries.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LMK_SLOT_DEAD 0u
#define LMK_SLOT_TEXTURE 1u
#define LMK_SLOT_ACCELERATION_STRUCTURE 2u
#define LMK_SLOT_FUNCTION_TABLE 3u
#define LMK_SLOT_SAMPLER 4u

typedef struct Lmk_Slot_Header {
    uint32_t kind;   // LMK_SLOT_*
    uint32_t flags;  // reserved, 0
} Lmk_Slot_Header;

// A 2-D texture with one mip level. Pixels are stored row after row, `row_pitch`
// bytes apart (rows of 4 x 4 blocks for the block-compressed formats), inside
// the texture heap the texture was placed in.
typedef struct Lmk_Texture_Object {
    Lmk_Slot_Header header;    // kind LMK_SLOT_TEXTURE
    uint32_t width;
    uint32_t height;
    uint32_t format;           // rhi::Texture_Format value
    uint32_t bytes_per_pixel;  // storage bytes per pixel; 0 for block formats
    uint64_t row_pitch;        // bytes from one row (or block row) to the next
    uint8_t* pixels;           // first byte of row 0
    uint32_t usage;            // the description's usage bits
    uint32_t shared_storage;   // 1 shared (CPU-written), 0 private
} Lmk_Texture_Object;

#ifdef __cplusplus
}
#endif
