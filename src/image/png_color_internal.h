#pragma once
// PNG sample conversion and colour management.
//
// Turns the unpacked sample stream of a PNG (see `_png_defilter_and_unpack_stream`
// in png_reader_internal.h) into the final pixels of an `Image`: four-channel 8-bit RGBA
// (colour-encoded as sRGB) or four-channel linear 32-bit float RGBA. It expands
// palettes and tRNS transparency, scales sub-byte grey, reduces 16-bit samples,
// and handles the colour encodings the renderer supports:
//   - a cICP chunk other than full-range sRGB is linearised (sRGB curve, PQ,
//     HLG or linear transfer, narrow or full range), moved from Display P3 or
//     BT.2020 primaries to BT.709, and re-encoded as sRGB (8-bit output) or
//     kept linear (float output, not clamped above 1: PQ reaches ~49.3);
//   - a gAMA-only image is linearised with its gamma in float output;
//   - everything else is taken as sRGB.
// The EXIF orientation recorded in the header is applied last.
//
// Sample stream layout: for bit depths below 8 one byte per pixel holding the
// raw sample (0 to 2^depth - 1); for depths 8 and 16 the un-filtered bytes of
// each row, 16-bit samples big-endian.
//
// The converters fill the whole output record and honour the caller-buffer
// contract of `Image`. They fail (false, record untouched) only when the output
// allocation fails. Scratch tables come from the calling thread's temporary
// arena.

#include <cstdint>
#include <memory_resource>
#include <span>

#include "image/image.h"

namespace image {

// Entries of a PNG palette (three bytes each, R, G, B).
inline constexpr int64_t PNG_PALETTE_CAPACITY = 256;

// From this many pixels the colour conversion of the 8-bit converter is
// table-driven; the float converter switches to its table form at
// `PNG_F32_TABLE_MIN_PIXELS`.
inline constexpr int64_t PNG_U8_TABLE_MIN_PIXELS = 512;
inline constexpr int64_t PNG_F32_TABLE_MIN_PIXELS = 1024;

// True when the header's cICP chunk describes anything other than full-range
// sRGB (primaries 1, transfer 13, full range 1): such images need a colour
// conversion and never take the reader's fast routes.
bool _png_needs_color_conversion(const Image_Header* header);

// Transfer function a header selects for linearisation.
enum class Png_Transfer : uint8_t {
    SRGB = 0,    // sRGB EOTF (also every unsupported cICP transfer, sRGB, iCCP, no chunk)
    Linear = 1,  // cICP transfer 8
    PQ = 2,      // cICP transfer 16 (SMPTE ST 2084), 203 cd/m2 maps to 1.0
    HLG = 3,     // cICP transfer 18 (inverse OETF)
    Gamma = 4,   // gAMA-described image with a non-zero gamma
};
Png_Transfer _png_transfer_of(const Image_Header* header);

// Linear value of a normalised code value v (clamped to [0, 1] first).
// `gamma` is the gAMA value (gamma x 100000), used by `Png_Transfer::Gamma`.
double _png_linearize(double v, Png_Transfer transfer, uint32_t gamma);

// sRGB encoding of a linear value, clamped to [0, 1] first: round(255 x OETF(v)).
uint8_t _png_encode_srgb8(double v);

// Maps linear R, G, B in the given cICP primaries (12 Display P3, 9 BT.2020) to
// BT.709 in place; other primaries are left unchanged.
void _png_apply_primaries(int primaries, float rgb[3]);

// 8-bit RGBA output. `palette` holds `palette_capacity` (256) entries of which
// the first `palette_count` are used; `trns` is the tRNS payload as found.
bool _png_convert_to_u8_baseline(const uint8_t* samples, int64_t width, int64_t height, int bit_depth,
                                 int color_type, const uint8_t* palette, int64_t palette_capacity,
                                 int64_t palette_count, std::span<const uint8_t> trns, const Image_Header* header,
                                 Image* out, std::pmr::memory_resource* allocator);

// Linear float RGBA output, computed per sample.
bool _png_convert_to_hdr_f32(const uint8_t* samples, int64_t width, int64_t height, int bit_depth, int color_type,
                             const uint8_t* palette, int64_t palette_capacity, int64_t palette_count,
                             std::span<const uint8_t> trns, const Image_Header* header, Image* out,
                             std::pmr::memory_resource* allocator);

// Linear float RGBA output through a table of every code value; gives the same
// values as `_png_convert_to_hdr_f32`, which it hands over to for fewer than
// `PNG_F32_TABLE_MIN_PIXELS` pixels, palette images and images with tRNS.
bool _png_convert_to_hdr_f32_lut(const uint8_t* samples, int64_t width, int64_t height, int bit_depth,
                                 int color_type, const uint8_t* palette, int64_t palette_capacity,
                                 int64_t palette_count, std::span<const uint8_t> trns, const Image_Header* header,
                                 Image* out, std::pmr::memory_resource* allocator);

// Rewrites `width` x `height` pixels of `bytes_per_pixel` bytes in place in
// display orientation for EXIF orientations 2 to 8 (5 to 8 make the image
// `height` wide). Returns true when the pixels were rewritten; false (pixels
// unchanged, still in stored orientation) for orientations 0 and 1, an empty
// image, or when the temporary copy cannot be allocated.
bool _png_apply_exif_orientation(uint8_t* pixels, int64_t width, int64_t height, int64_t bytes_per_pixel,
                                 int orientation);

// ---------------------------------------------------------------------------
// Output plumbing shared by the converters, the reader's fast routes and the
// APNG composition.

// Allocation that reports failure with null instead of throwing. A null
// resource means the default resource.
uint8_t* _png_try_allocate(std::pmr::memory_resource* allocator, int64_t bytes, size_t alignment);

// The pixel buffer of one decode: the caller's buffer when the record carries
// one (caller-buffer contract), else `bytes` bytes, 16-byte aligned, from
// `allocator` (zero-filled when asked).
struct Png_Output_Buffer {
    uint8_t* pixels = nullptr;
    int64_t bytes = 0;
    bool caller = false;
};
bool _png_acquire_output(const Image* out, int64_t bytes, bool zero_fill, std::pmr::memory_resource* allocator,
                         Png_Output_Buffer* buffer);
// Returns an allocated buffer to `allocator`; a caller's buffer is left alone.
void _png_release_output(Png_Output_Buffer* buffer, std::pmr::memory_resource* allocator);
// Fills the whole record for a decoded `width` x `height` RGBA image.
void _png_fill_output(Image* out, const Png_Output_Buffer* buffer, int64_t width, int64_t height,
                      Image_Pixel_Type pixel_type, const Image_Header* header, std::pmr::memory_resource* allocator);

}  // namespace image
