#pragma once
// PNG and APNG reader.
//
// Reads the chunk structure and colour metadata of a PNG into an
// `Image_Header` and decodes the image into four-channel 8-bit RGBA (`U8`,
// colour-encoded as the file is) or linear float RGBA (`F32`):
//
//     image::Image_Header h;
//     if (image::_parse_png_header_and_metadata(bytes, size, &h)) ...      // probe
//     image::Image img = {};
//     if (image::_decode_png_from_memory_into(bytes, size, &img, false, alloc)) ...
//
// Image data is inflated straight out of the file (no IDAT concatenation) into
// the calling thread's inflate buffer. Three routes:
//   - fast RGB/RGBA: 8- and 16-bit RGB and RGBA rows are un-filtered straight
//     into the RGBA8 output (16-bit rows narrowed to their high bytes first),
//     four or eight rows at a time when the filters allow;
//   - fast palette: 8-bit palette rows are mapped through an RGBA table;
//   - general: the rows are un-filtered and unpacked (Adam7, sub-byte depths)
//     into a sample stream that the sample conversion (png_color_internal.h) turns into
//     the output with colour management and EXIF orientation.
// An animated PNG is composited to the final frame of its first play; when its
// animation structure is unsound the default image is decoded instead.
//
// Decoders return false on failure and never log; the output record is only
// written on success. The CRC of every chunk before the image data (and of an
// APNG's frame controls) is checked, and the zlib stream's own end: a chunk
// that fails its CRC, an Adler-32 that does not match, a stream that goes on
// past the image, one that ends before its Adler-32 and bytes after it are
// said in `Image::loss`, the decode kept as it is. Images
// wider or taller than 2^31 - 1 pixels or larger than `PNG_MAX_PIXELS` are
// refused by the header parse, and an image whose compressed data could not
// possibly inflate to its size is refused before its buffers are allocated.

#include <cstdint>
#include <memory_resource>
#include <span>

#include "common/enum_table.h"
#include "image/image.h"

namespace image {

// Largest image the reader accepts, in pixels (32768 x 32768).
inline constexpr int64_t PNG_MAX_PIXELS = (int64_t)1 << 30;
// Largest width or height (the PNG format's own limit).
inline constexpr int64_t PNG_MAX_DIMENSION = 0x7FFFFFFF;
// Largest expansion of a DEFLATE stream: a 258-byte match coded in two bits.
inline constexpr int64_t PNG_MAX_INFLATE_RATIO = 1032;

// Header and ancillary chunks (never decodes pixels). Fails (zeroed header,
// false) for a short input, a bad signature, a bad or missing IHDR, or a CgBI
// chunk; otherwise true with `valid` set.
bool _parse_png_header_and_metadata(const uint8_t* bytes, int64_t length, Image_Header* out);

// What the image data's zlib stream said about itself, into `loss`.
struct Inflate_Result;
void _png_note_data_check(const Inflate_Result& inflated, Image_Decode_Loss* loss);

// Full decode: `U8` output when `want_hdr` is false, `F32` when true. Honours
// the caller-buffer contract of `Image`.
bool _decode_png_from_memory_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                  std::pmr::memory_resource* allocator);

// The route a still image takes.
#define LMK_PNG_ROUTE_MEMBERS(X)                                 \
    X(Fast_RGB, 0) /* 8/16-bit RGB or RGBA, straight to RGBA8 */ \
    X(Fast_Palette, 1) /* 8-bit palette through an RGBA table */ \
    X(General, 2) /* unpack, then the sample conversion */
LMK_ENUM(Png_Route, uint8_t, LMK_PNG_ROUTE_MEMBERS, nullptr)

// Route choice for a still image: `has_trns` says whether a tRNS chunk
// precedes the image data.
Png_Route _png_select_route(const Image_Header* header, bool want_hdr, bool has_trns);

// The still-image decode (the default image of an APNG). `force_general`
// sends every image through the general route, whatever the route choice
// says (the routes give the same pixels).
bool _decode_png_from_memory_simd_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                       std::pmr::memory_resource* allocator, bool force_general = false);

// Inflated size of an image's data: one filter byte per row plus the packed
// rows (for an interlaced image summed over the Adam7 passes that have pixels).
// -1 for unsupported parameters or a size that cannot be represented.
int64_t _png_expected_inflated_size(int64_t width, int64_t height, int bit_depth, int color_type, int interlace);

// Un-filters the inflated stream `raw`, resolves Adam7 and unpacks sub-byte
// samples into a sample stream (see png_color_internal.h) allocated from the calling
// thread's temporary arena. A non-interlaced stream must be complete; an
// interlaced one that ends early gives the partial image (missing pixels
// zero) when at least one row of the pass it ends in, or one earlier pass, was
// stored.
bool _png_defilter_and_unpack_stream(std::span<const uint8_t> raw, int64_t width, int64_t height, int bit_depth,
                                     int color_type, int interlace, std::span<const uint8_t>* out);

// ---------------------------------------------------------------------------
// APNG

// One animation frame: its fcTL fields (multi-byte fields converted to host
// order) and where its data is.
struct Apng_Frame {
    uint32_t sequence = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t x_offset = 0;
    uint32_t y_offset = 0;
    uint16_t delay_num = 0;  // recorded, never used
    uint16_t delay_den = 0;
    uint8_t dispose_op = 0;  // 0 none, 1 background, 2 previous
    uint8_t blend_op = 0;    // 0 source, 1 over
    bool is_idat = false;    // the frame's data is the IDAT stream (the default image)
    std::span<const uint8_t>* pieces = nullptr;  // fdAT payloads (after their sequence numbers)
    int64_t piece_count = 0;
    int64_t piece_capacity = 0;
};

// The validated animation structure of one file.
struct Apng_Structure {
    Image_Header header;
    Apng_Frame* frames = nullptr;
    int64_t frame_count = 0;
    int64_t idat_offset = 0;  // the first IDAT chunk's payload
    int64_t idat_length = 0;
    uint8_t palette[256 * 3] = {};
    int64_t palette_count = 0;
    std::span<const uint8_t> trns;
    uint16_t chunks_crc_wrong = 0;  // `Png_Crc_Wrong` bits of the frame controls after the image data
};

// Walks every chunk and checks the animation structure strictly (sequence
// numbers, frame rectangles, chunk order, frame count). Frames and their piece
// lists come from `scratch`.
bool _parse_and_validate_apng_structure(const uint8_t* bytes, int64_t length, std::pmr::memory_resource* scratch,
                                        Apng_Structure* out);

// Composites every frame of the first play and delivers the final canvas.
// False (output untouched) for any structure violation or decode failure; the
// caller then decodes the default image.
bool _decode_apng_into_final_image(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                   std::pmr::memory_resource* allocator);

}  // namespace image
