#pragma once
// OpenEXR reader: environment maps, HDR textures and saved renders, from memory.
//
// Reads single-part scanline and tiled (level 0) OpenEXR 2 images with NONE,
// RLE, ZIPS, ZIP or PIZ compression into RGBA 32-bit float pixels (or 8-bit
// sRGB on request). Named channels are mapped onto R, G, B and A (a lone
// luminance channel gives grey), the data window is placed inside the display
// window, and a vertical-strip cube map (six square faces stacked top to
// bottom) is turned into a latitude-longitude image of 4n x 2n pixels.
//
//     image::Exr_Metadata meta;
//     if (image::_parse_exr_metadata(bytes, size, &meta)) ...   // header probe
//     image::Image img = {};
//     if (image::_decode_exr_from_memory_into(bytes, size, &img, true, alloc)) ...
//
// Decoders return false on failure and never log. Multi-part and deep files,
// compression methods above PIZ and chroma-subsampled channels are refused.
// Every size taken from the file is checked before anything is allocated:
// images of more than `EXR_MAX_PIXELS` pixels (as delivered, and for the data
// window) are refused, and so are files whose data could not possibly expand
// to the data window they claim.

#include <cstdint>
#include <memory_resource>

#include "image/image.h"

namespace image {

// Largest image the reader decodes, in pixels (16384 x 16384; 4 GiB as RGBA
// float). Applies to the delivered image and to the data window.
inline constexpr int64_t EXR_MAX_PIXELS = (int64_t)1 << 28;

// Channels kept per image; further channels still count toward the line layout.
inline constexpr int EXR_MAX_CHANNELS = 64;

// Channel roles.
enum : int64_t {
    EXR_ROLE_NONE = -1,
    EXR_ROLE_R = 0,
    EXR_ROLE_G = 1,
    EXR_ROLE_B = 2,
    EXR_ROLE_A = 3,
    EXR_ROLE_LUMINANCE = 4,
};

// Sample types as stored in the channel list.
enum : uint32_t {
    EXR_PIXEL_UINT = 0,
    EXR_PIXEL_HALF = 1,
    EXR_PIXEL_FLOAT = 2,
};

struct Exr_Channel {
    uint32_t pixel_type = 0;     // as in the file: 0 UINT, 1 HALF, 2 FLOAT
    int64_t bytes_per_sample = 0;  // 2 for HALF, 4 otherwise
    int64_t x_sampling = 0;      // the file's values, raised to at least 1
    int64_t y_sampling = 0;
    int64_t role = EXR_ROLE_NONE;  // EXR_ROLE_*
};

// The parsed header of an OpenEXR file.
struct Exr_Metadata {
    // Image size: the display window's when the file has a valid one, else the data window's.
    int64_t width = 0;
    int64_t height = 0;
    int32_t data_window[4] = {};     // xMin, yMin, xMax, yMax
    int32_t display_window[4] = {};  // the data window when the file has none or an invalid one
    bool has_display_window = false;
    uint8_t env_map = 0;      // 0 none, 1 latitude-longitude, 2 cube map
    uint8_t compression = 0;  // the compression byte, 0 when absent
    bool tiled = false;
    int64_t tile_width = 0;
    int64_t tile_height = 0;
    int64_t tile_level_mode = 0;  // recorded only: level 0 is always read
    int64_t channel_count = 0;    // entries used in `channels`
    Exr_Channel channels[EXR_MAX_CHANNELS] = {};
    int64_t bytes_per_pixel = 0;  // every channel of the list, the 65th and later included
    bool has_float_samples = false;  // some channel is not HALF
    bool luminance_only = false;     // no R, G or B role and some luminance role
    int64_t offset_table_offset = 0;
    int64_t chunk_prefix = 0;  // 4 in a multi-part file: each chunk starts with its part number
    // The kind of a well-formed file the decoder does not read ("compression
    // PXR24", "deep data", "subsampled chroma channels"); null when it reads it.
    const char* unsupported = nullptr;
    bool valid = false;
};

// Parses the header. On failure the record holds what was parsed before the
// failure and `valid` is false.
bool _parse_exr_metadata(const uint8_t* bytes, int64_t length, Exr_Metadata* out);

// Runs the parser and fills the image header record (a cube map is delivered as
// 4n x 2n). On failure the whole header is zeroed.
bool _parse_exr_header_and_metadata(const uint8_t* bytes, int64_t length, Image_Header* out);

// Decodes to RGBA F32 (`want_hdr`) or RGBA U8 (sRGB colour, linear alpha).
// Honours the caller-buffer contract of `Image`. Pixels taken from `allocator`
// (the default resource when null) are `image_pixel_bytes` bytes with the
// alignment of std::max_align_t. On failure the record is left zeroed.
bool _decode_exr_from_memory_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                  std::pmr::memory_resource* allocator);

// Decompresses one RLE chunk into exactly `expected` bytes. `scratch` holds at
// least `expected` bytes.
bool _exr_decompress_rle_chunk(const uint8_t* src, int64_t src_len, uint8_t* scratch, int64_t scratch_len,
                               uint8_t* dst, int64_t expected);

// Decompresses one ZIP or ZIPS chunk (a zlib stream filling the chunk) into
// exactly `expected` bytes. Uses the calling thread's inflate buffer.
bool _exr_decompress_zip_chunk(const uint8_t* src, int64_t src_len, uint8_t* dst, int64_t expected);

// Huffman decoding-table entry of the PIZ coder: a code of up to 14 bits fills
// every entry its prefix reaches (`len`, symbol in `lit`); longer codes hang in
// a list under the entry of their top 14 bits (`lit` symbols in `p`), ordered
// by code so that decoding can search them.
struct Exr_Huf_Dec {
    int32_t len = 0;
    int32_t lit = 0;
    int32_t* p = nullptr;
};

inline constexpr int64_t EXR_HUF_ENC_SIZE = 65537;  // 2^16 symbols + the run-length symbol
inline constexpr int EXR_HUF_DEC_BITS = 14;
inline constexpr int64_t EXR_HUF_DEC_SIZE = (int64_t)1 << EXR_HUF_DEC_BITS;

// Decompresses one PIZ chunk of `width` x `lines` pixels into exactly
// `expected` bytes. `enc_table` holds EXR_HUF_ENC_SIZE entries, `dec_table`
// `dec_table_size` (EXR_HUF_DEC_SIZE) entries, `scratch` at least expected / 2
// values; long-code lists come from `allocator`.
bool _exr_decompress_piz_chunk(const Exr_Metadata* meta, const uint8_t* src, int64_t src_len, uint8_t* dst,
                               int64_t expected, int64_t width, int64_t lines, uint64_t* enc_table,
                               Exr_Huf_Dec* dec_table, int64_t dec_table_size, uint16_t* scratch,
                               int64_t scratch_count, std::pmr::memory_resource* allocator);

// The three Huffman steps of PIZ. `enc_table` entries hold (code << 6) | length.
// `_huf_unpack_enc_table` reads the code lengths of symbols im..iM from `*in`
// (advanced past them) and assigns canonical codes.
bool _huf_unpack_enc_table(const uint8_t** in, int64_t in_len, int32_t im, int32_t iM, uint64_t* enc_table);
bool _huf_build_dec_table(const uint64_t* enc_table, int32_t im, int32_t iM, Exr_Huf_Dec* dec_table,
                          std::pmr::memory_resource* allocator);
bool _huf_decode(const uint64_t* enc_table, const Exr_Huf_Dec* dec_table, const uint8_t* in, int64_t n_bits,
                 int32_t rlc, int64_t n_out, uint16_t* out);

// Converts one line (`line_len` bytes; the channels one after the other, each
// with `pixel_count` samples) into RGBA floats.
void _exr_unpack_scanline_channels_f32(const Exr_Metadata* meta, const uint8_t* line, int64_t line_len,
                                       int64_t pixel_count, float* out_rgba);

// Resamples six n x n faces stacked vertically (RGBA float) into a
// latitude-longitude image of out_width x out_height.
void _exr_resample_cubemap_to_latlong_rgba_f32(const float* faces, int64_t n, float* out, int64_t out_width,
                                               int64_t out_height);

// Half to float, exactly.
float _exr_half_to_float(uint16_t h);

}  // namespace image
