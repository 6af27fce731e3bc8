#pragma once
// Decoded-image records shared by every codec of the image package, by the
// loading interface that hands them out, by the GPU texture upload, and by the
// renderer and the node editor outside the package.
//
// An image is always delivered as four interleaved channels (R, G, B, A),
// either 8-bit (colour-encoded as the file is, sRGB for colour images) or
// 32-bit float (linear). `Image_Header` describes an image without decoding it
// and carries what the own decoders learned from the file.

#include <cstdint>
#include <memory_resource>
#include <string>

#include "common/enum_table.h"

namespace image {

// Sample type of `Image::pixels`. The decoders produce only `U8` and `F32`;
// any value outside the enumeration counts as one byte per channel.
#define LMK_IMAGE_PIXEL_TYPE_MEMBERS(X) \
    X(U8, 0)                            \
    X(U16, 1)                           \
    X(F16, 2)                           \
    X(F32, 3)
LMK_ENUM(Image_Pixel_Type, uint8_t, LMK_IMAGE_PIXEL_TYPE_MEMBERS, nullptr)

// The detected file format. The values 5 and 6 are never produced.
#define LMK_IMAGE_FORMAT_KIND_MEMBERS(X) \
    X(Unknown, 0)                        \
    X(PNG, 1)                            \
    X(JPEG, 2)                           \
    X(EXR, 3)                            \
    X(Radiance_HDR, 4)                   \
    X(BMP, 7)
LMK_ENUM(Image_Format_Kind, uint8_t, LMK_IMAGE_FORMAT_KIND_MEMBERS, nullptr)

// The PNG ancillary-chunk block of a header. Multi-byte chunk payloads are held
// exactly as stored in the file (big-endian); only `gamma`, `num_frames` and
// `num_plays` are in host order.
struct Png_Metadata {
    bool has_actl = false;  // a valid acTL was seen and not revoked
    bool has_fctl = false;  // a 26-byte fcTL precedes the first IDAT
    bool has_trns = false;
    bool has_cicp = false;
    bool has_mdcv = false;
    bool has_clli = false;
    bool has_srgb = false;
    bool has_iccp = false;  // the profile itself is not kept
    bool has_gama = false;
    bool has_chrm = false;
    bool has_sbit = false;
    bool has_bkgd = false;
    bool has_phys = false;
    bool has_time = false;
    bool has_exif = false;
    uint8_t srgb_intent = 0;
    uint32_t gamma = 0;              // gamma x 100000
    uint16_t exif_orientation = 0;   // 1 to 8, 0 when absent or unreadable
    uint32_t num_frames = 0;
    uint32_t num_plays = 0;
    uint8_t cicp_primaries = 0;
    uint8_t cicp_transfer = 0;
    uint8_t cicp_matrix = 0;  // always 0
    uint8_t cicp_full_range = 0;
    uint8_t mdcv[24] = {};
    uint8_t clli[8] = {};
    uint8_t chrm[32] = {};
    uint8_t phys[8] = {};  // pixels per unit, X then Y
    uint8_t phys_unit = 0;
    uint8_t time[7] = {};
    uint8_t sbit[4] = {};  // remaining bytes zero
    uint8_t sbit_len = 0;
    uint8_t bkgd[6] = {};  // remaining bytes zero
    uint8_t bkgd_len = 0;
    bool ihdr_crc_wrong = false;  // the IHDR chunk's CRC does not match its bytes (the header is read anyway)
    // The other chunks before the image data whose CRC does not match their
    // bytes (read as they stand): `Png_Crc_Wrong` bits for those the pixels
    // depend on, a count for the others.
    uint16_t chunks_crc_wrong = 0;
    uint16_t unused_chunks_crc_wrong = 0;
};

// What a PNG chunk that fails its CRC check may have changed in the image,
// one bit per chunk type (`chunks_crc_wrong`).
enum Png_Crc_Wrong : uint16_t {
    PNG_CRC_WRONG_PLTE = 1u << 0,  // the palette of a palette image: its colours
    PNG_CRC_WRONG_TRNS = 1u << 1,  // its transparency
    PNG_CRC_WRONG_GAMA = 1u << 2,  // its colour space: gAMA, cHRM, sRGB, iCCP, cICP
    PNG_CRC_WRONG_CHRM = 1u << 3,
    PNG_CRC_WRONG_SRGB = 1u << 4,
    PNG_CRC_WRONG_ICCP = 1u << 5,
    PNG_CRC_WRONG_CICP = 1u << 6,
    PNG_CRC_WRONG_EXIF = 1u << 7,  // its orientation
    PNG_CRC_WRONG_ACTL = 1u << 8,  // its animation: acTL, fcTL
    PNG_CRC_WRONG_FCTL = 1u << 9,
    PNG_CRC_WRONG_IDAT = 1u << 10,  // the compressed image data: IDAT, and an animation's fdAT
    PNG_CRC_WRONG_FDAT = 1u << 11,
};

// What is known about an image without decoding it.
struct Image_Header {
    // Size as delivered: for PNG after the EXIF orientation (orientations 5 to
    // 8 exchange width and height); for an OpenEXR cube map 4 x 2 faces.
    int64_t width = 0;
    int64_t height = 0;
    // Size as stored in the file; 0 for formats decoded by stb_image.
    int64_t stored_width = 0;
    int64_t stored_height = 0;
    int64_t channels = 0;        // channels in the file (tRNS raises grey to 2, RGB/palette to 4)
    uint8_t bit_depth = 0;       // PNG IHDR depth; OpenEXR 32 or 16; others 32/16/8
    uint8_t color_type = 0;      // PNG colour type; 0 for other formats
    uint8_t interlace = 0;       // PNG interlace method; 0 for other formats
    Image_Format_Kind format = Image_Format_Kind::Unknown;
    uint8_t color_source = 0;    // PNG: 0 none, 1 gAMA/cHRM, 2 sRGB, 3 iCCP, 4 cICP
    uint8_t env_map = 0;         // OpenEXR: 0 none, 1 latitude-longitude, 2 cube map
    bool is_16_bit = false;
    bool is_hdr = false;
    Png_Metadata png = {};       // all zero for other formats
    // A well-formed file of a kind the decoders do not read ("compression
    // PXR24", "deep data"): the header is valid, every decode fails. Null
    // when the file's kind is read.
    const char* unsupported = nullptr;
    bool valid = false;
};

// What a successful decode could not read: the pixels stand in for it (black
// OpenEXR tiles, PNG passes never stored), or a check the file failed that the
// decode passes over. The decoders never log; the caller, which knows the
// file, says it (`image_decode_loss_text`, with `image_decode_loss_kind`).
struct Image_Decode_Loss {
    int64_t lost_tiles = 0;   // OpenEXR: tiles missing or damaged, decoded black
    int64_t tiles = 0;        // OpenEXR: tiles the image has (0 for scanline files)
    bool truncated = false;   // PNG: the image data ends before the last interlace pass
    bool header_crc_wrong = false;  // PNG: the IHDR chunk's CRC is wrong (no pixel is lost)
    // PNG: what the compressed image data's own end says (the zlib stream of
    // the IDAT chunks, or of any APNG frame).
    bool data_check_failed = false;   // the inflated data fails its Adler-32: some pixels may not be the ones stored
    bool data_overlong = false;       // the data goes on past the image's size: the pixels may be wrong
    bool data_unchecked = false;      // the data ends before its Adler-32: the pixels could not be checked
    int64_t data_trailing_bytes = 0;  // bytes after the end of the compressed data, never read (no pixel is lost)
    // PNG: chunks that fail their CRC check, read as they stand: those the
    // pixels depend on (`Png_Crc_Wrong` bits; some pixels may be wrong), and
    // how many others (no pixel depends on them).
    uint16_t chunks_crc_wrong = 0;
    int64_t unused_chunks_crc_wrong = 0;
};

// One decoded image. Ownership of `pixels`, decided in this order:
// `caller_buffer` set means the caller owns it; else `stb_owned` means
// stb_image owns it; else `allocator` owns it (null means the calling thread's
// default resource). A zeroed record is the empty image.
//
// Caller-buffer contract: the caller zeroes the record, points `pixels` at a
// buffer of width x height x 4 bytes (8-bit family) or x 16 bytes (float
// family) for the size the header probe reports, sets `caller_capacity` to the
// buffer's size in bytes and sets `caller_buffer`. A successful decode writes
// exactly that many bytes, allocates no pixel memory and leaves
// `caller_buffer` set. A decode whose output would not fit in
// `caller_capacity` bytes (the file changed since it was probed, or the probe
// and the decoder disagree) fails before writing a single pixel. With
// `caller_buffer` set but `pixels` null, the decoders allocate as usual and
// clear `caller_buffer`.
struct Image {
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 0;         // 4 after a successful decode
    int64_t source_channels = 0;  // channels stored in the file
    Image_Pixel_Type pixel_type = Image_Pixel_Type::U8;
    uint8_t* pixels = nullptr;    // rows top to bottom, channels interleaved R, G, B, A
    Image_Header header = {};     // all zero when stb_image decoded the image
    Image_Decode_Loss loss = {};  // nothing lost unless a decoder says so
    std::pmr::memory_resource* allocator = nullptr;
    bool stb_owned = false;
    bool caller_buffer = false;
    int64_t caller_capacity = 0;  // bytes the caller's buffer holds
};

// Whether a decoded image of `bytes` bytes may be written into the record's
// caller buffer.
inline bool image_caller_buffer_fits(const Image* img, int64_t bytes) {
    return bytes >= 0 && bytes <= img->caller_capacity;
}

// What was lost, in words for a message that names the file ("3 of 64 tiles
// are missing or damaged and decode black"); empty when nothing was.
std::string image_decode_loss_text(const Image_Decode_Loss& loss);

// What the loss did to the pixels, as a message says it after "loaded":
// "incomplete" (some are missing: black tiles, passes never stored),
// "damaged" (some may not be the ones stored), or null when every pixel is
// the file's and the text only says what is wrong with the file (a header
// CRC, bytes after the image data).
const char* image_decode_loss_kind(const Image_Decode_Loss& loss);

// Bytes per channel of a pixel type: 1, 2, 2, 4; 1 for any other value.
int64_t image_pixel_type_bytes(Image_Pixel_Type type);

// Size in bytes of `pixels` for the record's width, height, channels and pixel
// type. Returns false (and 0) when a dimension is negative or the product does
// not fit in signed 64 bits.
struct Image_Size_Result {
    int64_t bytes = 0;
    bool ok = false;
};
Image_Size_Result image_pixel_bytes(const Image* img);

// Who releases `pixels` when the image is freed.
enum class Image_Pixel_Owner : uint8_t {
    None = 0,       // no pixels: nothing to release
    Caller = 1,     // the caller's buffer: never released by the image package
    Stb = 2,        // released through stbi_image_free
    Allocator = 3,  // released through `image_owning_allocator`
};
Image_Pixel_Owner image_pixel_owner(const Image* img);

// The resource that owns `pixels` for `Allocator` ownership: the record's
// allocator, or the default resource when it is null.
std::pmr::memory_resource* image_owning_allocator(const Image* img);

// Enumerator names, used by the formatter's "%v".

}  // namespace image
