#pragma once
// The CPU objects that descriptor slots point at, as compiled shading code sees
// them.
//
// On the CPU device a slot of the resource (or sampler) descriptor heap holds the
// host address of an object. Shading code reads that address out of the heap,
// wraps it in a texture, sampler, function-table or acceleration-structure
// handle (each handle is exactly one 8-byte address) and reads the object
// through the records below. The device fills these records; the prelude only
// reads them (and writes texels through a texture view).
//
// Every object starts with a 32-bit kind. Kind 0 is the "dead" object: a slot
// whose resource was destroyed points at a zero-filled object, and every handle
// treats a zero address, a dead object or an object of the wrong kind as empty:
// textures sample and read as zero and ignore writes, function tables call a
// harmless stub, acceleration structures report no hit, samplers fall back to
// nearest filtering with clamp-to-edge addressing.
//
// Plain C layout: read by the host and by run-time compiled libraries.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LMK_OBJECT_KIND_DEAD 0u
#define LMK_OBJECT_KIND_TEXTURE 1u
#define LMK_OBJECT_KIND_FUNCTION_TABLE 2u
#define LMK_OBJECT_KIND_ACCELERATION_STRUCTURE 3u
#define LMK_OBJECT_KIND_SAMPLER 4u

// Slot counts of the two descriptor heaps; shading code treats a slot index at
// or beyond these as an empty resource.
#define LMK_RESOURCE_HEAP_SLOTS 100000u
#define LMK_SAMPLER_HEAP_SLOTS 1000u

// Texel formats a texture view can hold: the values of rhi::Texture_Format.
// Formats without a row here (depth, block-compressed) sample and read as zero.
#define LMK_TEXEL_R8_UNORM 1u
#define LMK_TEXEL_RGBA8_UNORM 2u
#define LMK_TEXEL_RGBA8_SRGB 3u
#define LMK_TEXEL_BGRA8_UNORM 4u
#define LMK_TEXEL_BGRA8_SRGB 5u
#define LMK_TEXEL_R16_FLOAT 6u
#define LMK_TEXEL_R32_FLOAT 7u
#define LMK_TEXEL_RGBA16_FLOAT 8u
#define LMK_TEXEL_RGBA32_FLOAT 9u

// Mip level 0 of a two-dimensional texture in host memory.
//
// `srgb` non-zero means the 8-bit colour channels hold sRGB-encoded values: they
// are decoded to linear before filtering and encoded again on write (alpha stays
// linear). The device sets it for the _SRGB formats; it may also set it for an
// 8-bit UNORM format to read its bytes as sRGB. Channel order in memory follows
// the format (BGRA formats are swizzled back to RGBA). Single-channel formats
// read as (r, 0, 0, 1).
typedef struct Lmk_Texture_View {
    uint32_t kind;       // LMK_OBJECT_KIND_TEXTURE
    uint32_t format;     // LMK_TEXEL_*
    uint32_t width;      // texels; 0 makes the texture empty
    uint32_t height;     // texels; 0 makes the texture empty
    uint64_t row_pitch;  // bytes from one row to the next
    uint8_t* data;       // first byte of row 0; null makes the texture empty
    uint32_t srgb;       // see above
    uint32_t _reserved;  // 0
} Lmk_Texture_View;

// Sampler state word. Constant samplers declared in shading code carry it inline
// (bit 0 set); a sampler heap slot points at an Lmk_Sampler_View holding it.
#define LMK_SAMPLER_INLINE 0x1ull
#define LMK_SAMPLER_MAG_LINEAR 0x2ull         // else nearest
#define LMK_SAMPLER_MIN_LINEAR 0x4ull         // else nearest (mip 0 only, so unused)
#define LMK_SAMPLER_PIXEL_COORDS 0x8ull       // else normalized coordinates
#define LMK_SAMPLER_S_ADDRESS_SHIFT 4         // 3 bits, LMK_ADDRESS_*
#define LMK_SAMPLER_T_ADDRESS_SHIFT 8         // 3 bits, LMK_ADDRESS_*
#define LMK_SAMPLER_ADDRESS_MASK 0x7ull
#define LMK_ADDRESS_CLAMP_TO_EDGE 0u
#define LMK_ADDRESS_REPEAT 1u
#define LMK_ADDRESS_MIRRORED_REPEAT 2u
#define LMK_ADDRESS_CLAMP_TO_ZERO 3u
#define LMK_ADDRESS_CLAMP_TO_BORDER 4u        // transparent black border

typedef struct Lmk_Sampler_View {
    uint32_t kind;       // LMK_OBJECT_KIND_SAMPLER
    uint32_t _reserved;  // 0
    uint64_t state;      // LMK_SAMPLER_* bits (the inline bit is ignored here)
} Lmk_Sampler_View;

// A visible function table: slot i calls functions[i]. Null entries (functions
// that could not be resolved) and a count of 0 call a stub that does nothing
// and returns a zero value; an index at or beyond count is clamped to the last
// slot. Each entry must have exactly the function type the shading code
// declares for the table.
typedef void (*Lmk_Void_Function)(void);

typedef struct Lmk_Function_Table_View {
    uint32_t kind;                       // LMK_OBJECT_KIND_FUNCTION_TABLE
    uint32_t count;                      // number of slots
    const Lmk_Void_Function* functions;  // count entries
} Lmk_Function_Table_View;

// An acceleration structure is opaque to the prelude: it only checks that the
// object's first 32 bits read LMK_OBJECT_KIND_ACCELERATION_STRUCTURE and hands
// the address to the host services (rhi/prelude/host_services.h).

#ifdef __cplusplus
}
#endif
