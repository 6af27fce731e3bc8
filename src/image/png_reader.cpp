// PNG and APNG reader: chunk walk and metadata, still-image routes, Adam7 and
// sub-byte unpacking, and APNG composition.

#include "image/png_reader_internal.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "common/bytes.h"
#include "common/memory.h"
#include "image/crc32_internal.h"
#include "image/inflate_internal.h"
#include "image/png_color_internal.h"
#include "image/png_simd_internal.h"

namespace image {

namespace {

const uint8_t _PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The letters are packed first-letter-highest, so "IHDR" becomes 0x49484452, the same value
// `load_be32` gives for a type field read from the file. Being constexpr lets the tags serve as
// case labels, and the array reference to five chars accepts four-letter literals only.
constexpr uint32_t _tag(const char (&s)[5]) {
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint32_t)(uint8_t)s[3];
}

constexpr uint32_t _IHDR = _tag("IHDR");
constexpr uint32_t _IDAT = _tag("IDAT");
constexpr uint32_t _IEND = _tag("IEND");
constexpr uint32_t _PLTE = _tag("PLTE");
constexpr uint32_t _TRNS = _tag("tRNS");
constexpr uint32_t _CGBI = _tag("CgBI");
constexpr uint32_t _ACTL = _tag("acTL");
constexpr uint32_t _FCTL = _tag("fcTL");
constexpr uint32_t _FDAT = _tag("fdAT");
constexpr uint32_t _CICP = _tag("cICP");
constexpr uint32_t _MDCV = _tag("mDCV");
constexpr uint32_t _CLLI = _tag("cLLI");
constexpr uint32_t _CHRM = _tag("cHRM");
constexpr uint32_t _PHYS = _tag("pHYs");
constexpr uint32_t _TIME = _tag("tIME");
constexpr uint32_t _SRGB = _tag("sRGB");
constexpr uint32_t _ICCP = _tag("iCCP");
constexpr uint32_t _GAMA = _tag("gAMA");
constexpr uint32_t _SBIT = _tag("sBIT");
constexpr uint32_t _BKGD = _tag("bKGD");
constexpr uint32_t _EXIF = _tag("eXIf");

// Upper bound for the frame count, the play count and the frame geometry of an animation; larger
// values make the animation invalid.
constexpr uint32_t _MAX_31 = 0x7FFFFFFFu;

}  // namespace

// Samples per pixel of a colour type, 0 for an invalid one.
static int _samples_per_pixel(int color_type) {
    switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    }
    return 0;
}

// Both the header reader and the unpacker rely on this table. It turns away the unknown colour
// types as well as bad depths, so code behind it may index by colour type and expect a non-zero
// sample count.
static bool _valid_depth(int color_type, int depth) {
    switch (color_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    }
    return false;
}

// Header fields in stored orientation. `_read_ihdr` writes them only once every check has passed,
// so a filled record holds a legal type and depth pair and a size within the limits.
struct _Ihdr {
    int64_t width = 0;
    int64_t height = 0;
    int depth = 0;
    int color_type = 0;
    int interlace = 0;
};

// The IHDR fields with the reader's validity rules, including the size limits.
static bool _read_ihdr(const uint8_t* bytes, int64_t length, _Ihdr* ihdr) {
    // 33 bytes are the signature (8), the IHDR length and type (8), its data (13) and its CRC (4).
    // This one test covers the fixed-offset reads below and the CRC read at offset 29 in the
    // metadata parser.
    if (!bytes || length < 33 || std::memcmp(bytes, _PNG_SIGNATURE, 8) != 0) return false;
    // IHDR has to be the first chunk and exactly 13 bytes long, which is what allows the metadata
    // walk to start at offset 33.
    if (common::load_be32(bytes + 8) != 13 || common::load_be32(bytes + 12) != _IHDR) return false;
    const uint8_t* d = bytes + 16;
    const uint32_t w = common::load_be32(d), h = common::load_be32(d + 4);
    const int depth = d[8], type = d[9], compression = d[10], filter = d[11], interlace = d[12];
    if (w == 0 || h == 0 || w > PNG_MAX_DIMENSION || h > PNG_MAX_DIMENSION) return false;
    // The area is computed in 64 bits, after each side has been limited, so it cannot wrap and
    // slip under the pixel limit.
    if ((int64_t)w * (int64_t)h > PNG_MAX_PIXELS) return false;
    if (compression != 0 || filter != 0 || interlace > 1 || !_valid_depth(type, depth)) return false;
    ihdr->width = w;
    ihdr->height = h;
    ihdr->depth = depth;
    ihdr->color_type = type;
    ihdr->interlace = interlace;
    return true;
}

// EXIF orientation (tag 0x0112) of an eXIf payload; 0 when absent or unreadable.
static uint16_t _exif_orientation(const uint8_t* d, int64_t n) {
    // Eight bytes hold the byte-order mark, the number 42 and the offset of the first directory;
    // with fewer there is nothing to search.
    if (n < 8) return 0;
    bool big;
    if (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 0x2A)
        big = true;
    else if (d[0] == 'I' && d[1] == 'I' && d[2] == 0x2A && d[3] == 0)
        big = false;
    else
        return 0;
    auto rd16 = [big](const uint8_t* p) -> uint32_t {
        return big ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)(p[1] << 8 | p[0]);
    };
    auto rd32 = [big](const uint8_t* p) -> uint32_t {
        return big ? common::load_be32(p) : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[0];
    };
    const uint32_t offset = rd32(d + 4);
    // An offset below 8 would point back into the header itself. The sum is taken in 64 bits
    // because an offset close to 2^32 would otherwise wrap and pass.
    if (offset < 8 || (int64_t)offset + 2 > n) return 0;
    const int64_t count = rd16(d + offset);
    // Directory entries take 12 bytes, and the declared count is cut to what fits. With n = 26 and
    // offset = 8 the room is (26 - 8 - 2) / 12 = 1, so a declared count of 500 still reads one
    // entry.
    const int64_t room = (n - offset - 2) / 12;
    const int64_t entries = count < room ? count : room;
    for (int64_t e = 0; e < entries; e++) {
        const uint8_t* p = d + offset + 2 + 12 * e;
        if (rd16(p) != 0x0112) continue;
        // Type 4 is a 32-bit value; any other type is read as 16 bits from the start of the value
        // field, where a short lies in both byte orders. The first orientation entry decides: a
        // value outside 1 to 8 gives 0 and the search does not go on.
        const uint32_t value = rd16(p + 2) == 4 ? rd32(p + 8) : rd16(p + 8);
        return value >= 1 && value <= 8 ? (uint16_t)value : 0;
    }
    return 0;
}

// Whether the chunk at `pos` (its length field) is whole, CRC included, and
// its CRC does not match its type and data.
static bool _chunk_crc_wrong(const uint8_t* bytes, int64_t length, int64_t pos, uint32_t len) {
    if ((int64_t)len > length - pos - 12) return false;  // the CRC is not there to check
    // The CRC covers the type and the data but not the length field. For IHDR at position 8 with
    // 13 data bytes that is 17 bytes from offset 12, compared with the value stored at offset 29.
    return _fast_crc32_simd(bytes + pos + 4, (size_t)len + 4, 0) != common::load_be32(bytes + pos + 8 + len);
}

// What a chunk of `type` stands for in an image of `color_type`, as a
// `Png_Crc_Wrong` bit; 0 when no pixel depends on it (a palette is only a
// suggestion outside palette images).
static uint16_t _crc_wrong_bit(uint32_t type, int color_type) {
    // Types that end in 0 are only counted by the header parser, as unused chunks. IDAT and fdAT
    // are absent because the header walk stops before the image data and `_image_data_crc_wrong`
    // reports on them separately.
    switch (type) {
    case _PLTE: return color_type == 3 ? PNG_CRC_WRONG_PLTE : 0;
    case _TRNS: return PNG_CRC_WRONG_TRNS;
    case _GAMA: return PNG_CRC_WRONG_GAMA;
    case _CHRM: return PNG_CRC_WRONG_CHRM;
    case _SRGB: return PNG_CRC_WRONG_SRGB;
    case _ICCP: return PNG_CRC_WRONG_ICCP;
    case _CICP: return PNG_CRC_WRONG_CICP;
    case _EXIF: return PNG_CRC_WRONG_EXIF;
    case _ACTL: return PNG_CRC_WRONG_ACTL;
    case _FCTL: return PNG_CRC_WRONG_FCTL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Header

bool _parse_png_header_and_metadata(const uint8_t* bytes, int64_t length, Image_Header* out) {
    *out = {};
    _Ihdr ihdr;
    // `out` has already been reset, so a failure here leaves a default record and never values
    // from an earlier call.
    if (!_read_ihdr(bytes, length, &ihdr)) return false;

    // The record is built locally and copied to `out` at the very end; a chunk that makes the
    // image unacceptable halfway leaves nothing half-filled behind.
    Image_Header h;
    h.stored_width = ihdr.width;
    h.stored_height = ihdr.height;
    h.bit_depth = (uint8_t)ihdr.depth;
    h.color_type = (uint8_t)ihdr.color_type;
    h.interlace = (uint8_t)ihdr.interlace;
    h.format = Image_Format_Kind::PNG;
    h.is_16_bit = ihdr.depth == 16;
    // Indexed by colour type. The zero entries for 1 and 5 cannot be reached, since `_valid_depth`
    // rejected those types. A palette image counts as 3 channels here because it expands to RGB; a
    // tRNS chunk raises that to 4 below.
    static const int64_t channels_of[7] = {1, 0, 3, 3, 2, 0, 4};
    h.channels = channels_of[ihdr.color_type];
    h.valid = true;
    Png_Metadata& m = h.png;
    // Every chunk up to the image data has its CRC checked: a damaged
    // palette, transparency or colour space reads without complaint and gives
    // wrong pixels, which only the CRC tells. These chunks hold a few
    // kilobytes in practice (a colour profile the most), nothing next to the
    // decode. The image data's own chunks are checked once it is decoded.
    m.ihdr_crc_wrong = _fast_crc32_simd(bytes + 12, 17, 0) != common::load_be32(bytes + 29);

    // The counters tell a first acTL or fcTL from a repeated one; a repeat before the image data
    // turns the animation off.
    int actl_count = 0;
    int fctl_count = 0;
    // Sources are ranked: gAMA and cHRM 1, sRGB 2, iCCP 3, cICP 4. A lower rank never replaces a
    // higher one, so chunk order does not matter: a gAMA that follows an sRGB leaves the source at
    // 2.
    auto raise_source = [&h](uint8_t source) {
        if (source == 4 || h.color_source < source) h.color_source = source;
    };

    int64_t pos = 33;
    while (pos + 8 <= length) {
        const uint32_t len = common::load_be32(bytes + pos);
        const uint32_t type = common::load_be32(bytes + pos + 4);
        // Metadata placed after the first IDAT is not read, so an fcTL seen in this walk can only
        // belong to the default image.
        if (type == _IDAT || type == _IEND) break;
        // CgBI marks a non-standard variant of PNG, so the image is refused as a whole and the
        // record goes back to its defaults.
        if (type == _CGBI) {
            *out = {};
            return false;
        }
        // Only the data has to be present here, not the CRC, so the last chunk of a cut file still
        // gives its metadata. A chunk cut inside its data ends the walk without failing it; the
        // decoders apply stricter rules in their own walks.
        if ((int64_t)len > length - pos - 8) break;
        const uint8_t* d = bytes + pos + 8;
        switch (type) {
        case _ACTL:
            actl_count++;
            // Cleared before the checks, so a second acTL or a malformed one leaves the file to be
            // decoded as a still image. A play count of 0 is accepted, while a frame count of 0 is
            // not.
            m.has_actl = false;
            if (actl_count == 1 && len == 8) {
                const uint32_t frames = common::load_be32(d), plays = common::load_be32(d + 4);
                if (frames >= 1 && frames <= _MAX_31 && plays <= _MAX_31) {
                    m.has_actl = true;
                    m.num_frames = frames;
                    m.num_plays = plays;
                }
            }
            break;
        case _FCTL:
            fctl_count++;
            // At most one fcTL may precede the image data. A second one, or one of the wrong
            // length, drops the animation and keeps the still image.
            if (len == 26 && fctl_count == 1)
                m.has_fctl = true;
            else
                m.has_actl = false;
            break;
        case _TRNS:
            m.has_trns = true;
            // Transparency adds an alpha channel: grey goes from 1 to 2 and RGB or palette from 3
            // to 4. Types 4 and 6 already carry alpha and keep their count.
            if (h.color_type == 0) h.channels = 2;
            if (h.color_type == 2 || h.color_type == 3) h.channels = 4;
            break;
        case _CICP:
            // Only matrix 0, meaning plain RGB samples, and a range flag of 0 or 1 are accepted.
            // Any other cICP is ignored, and the colour source stays with whatever the remaining
            // chunks say.
            if (len == 4 && d[2] == 0 && d[3] <= 1) {
                m.has_cicp = true;
                m.cicp_primaries = d[0];
                m.cicp_transfer = d[1];
                m.cicp_matrix = d[2];
                m.cicp_full_range = d[3];
                // Transfer 16 is PQ and 18 is HLG, the two that mark the image as high dynamic
                // range.
                h.is_hdr = d[1] == 16 || d[1] == 18;
                raise_source(4);
            }
            break;
        case _MDCV:
            if (len == 24) {
                m.has_mdcv = true;
                // Kept as raw bytes: the multi-byte fields stay big-endian as in the file, as they
                // do for cLLI, cHRM, pHYs and tIME.
                std::memcpy(m.mdcv, d, 24);
            }
            break;
        case _CLLI:
            if (len == 8) {
                m.has_clli = true;
                std::memcpy(m.clli, d, 8);
            }
            break;
        case _CHRM:
            if (len == 32) {
                m.has_chrm = true;
                std::memcpy(m.chrm, d, 32);
                raise_source(1);
            }
            break;
        case _PHYS:
            if (len == 9) {
                m.has_phys = true;
                std::memcpy(m.phys, d, 8);
                m.phys_unit = d[8];
            }
            break;
        case _TIME:
            if (len == 7) {
                m.has_time = true;
                std::memcpy(m.time, d, 7);
            }
            break;
        case _SRGB:
            if (len == 1) {
                m.has_srgb = true;
                m.srgb_intent = d[0];
                raise_source(2);
            }
            break;
        case _ICCP:
            // Only the presence of a profile is recorded, whatever its length; the profile itself
            // is not decoded.
            m.has_iccp = true;
            raise_source(3);
            break;
        case _GAMA:
            if (len == 4) {
                m.has_gama = true;
                // The value is the gamma times 100000, so 45455 stands for about 1/2.2.
                m.gamma = common::load_be32(d);
                raise_source(1);
            }
            break;
        case _SBIT:
            if (len >= 1 && len <= 4) {
                m.has_sbit = true;
                // Zeroed first because the payload may be shorter than the field: a second,
                // shorter chunk must not leave bytes of the first behind. bKGD is handled in the
                // same way.
                std::memset(m.sbit, 0, sizeof m.sbit);
                std::memcpy(m.sbit, d, len);
                m.sbit_len = (uint8_t)len;
            }
            break;
        case _BKGD:
            // The three lengths are a palette index (1), a grey level (2) and an RGB triple (6).
            // The length is not compared with the colour type here.
            if (len == 1 || len == 2 || len == 6) {
                m.has_bkgd = true;
                std::memset(m.bkgd, 0, sizeof m.bkgd);
                std::memcpy(m.bkgd, d, len);
                m.bkgd_len = (uint8_t)len;
            }
            break;
        case _EXIF:
            if (len >= 8) {
                // `has_exif` can be true with orientation 0, when the payload has no usable
                // orientation entry; users of the field need to test the value too.
                m.has_exif = true;
                m.exif_orientation = _exif_orientation(d, len);
            }
            break;
        default: break;
        }
        // Checked after the values have been taken: a chunk with a wrong CRC is still used and the
        // mismatch is only recorded.
        if (_chunk_crc_wrong(bytes, length, pos, len)) {
            const uint16_t bit = _crc_wrong_bit(type, ihdr.color_type);
            m.chunks_crc_wrong |= bit;
            // The counter stops at its maximum; wrapping to 0 would make a file full of damaged
            // chunks look undamaged.
            if (!bit && m.unused_chunks_crc_wrong < UINT16_MAX) m.unused_chunks_crc_wrong++;
        }
        pos += 12 + (int64_t)len;
    }

    // Orientations 5 to 8 exchange rows and columns, so a stored 400 x 300 image with orientation
    // 6 is reported as 300 x 400. Decoding goes on using the stored size.
    const bool swapped = m.exif_orientation >= 5 && m.exif_orientation <= 8;
    h.width = swapped ? h.stored_height : h.stored_width;
    h.height = swapped ? h.stored_width : h.stored_height;
    *out = h;
    return true;
}

// ---------------------------------------------------------------------------
// Sizes

int64_t _png_expected_inflated_size(int64_t width, int64_t height, int bit_depth, int color_type, int interlace) {
    // The result is the exact number of bytes the zlib stream must yield, filter bytes included,
    // or -1 for parameters that make no image or a size beyond 64 bits.
    const int spp = _samples_per_pixel(color_type);
    if (!spp || width <= 0 || height <= 0 || bit_depth <= 0 || bit_depth > 16) return -1;
    const int64_t bits = (int64_t)spp * bit_depth;
    // Adds the size of one row group to the running total. Each row is rounded up to whole bytes
    // and gains a filter byte: 10 pixels of 1 bit take (10 + 7) / 8 + 1 = 3 bytes, so 5 rows add
    // 15.
    auto rows_size = [bits](int64_t cols, int64_t rows, int64_t* total) {
        int64_t rb = 0, n = 0;
        if (__builtin_mul_overflow(cols, bits, &rb) || __builtin_add_overflow(rb, (int64_t)7, &rb)) return false;
        rb = rb / 8 + 1;
        if (__builtin_mul_overflow(rows, rb, &n) || __builtin_add_overflow(*total, n, total)) return false;
        return true;
    };
    int64_t total = 0;
    if (!interlace) {
        if (!rows_size(width, height, &total)) return -1;
    } else {
        for (int p = 0; p < 7; p++) {
            const int64_t xo = _ADAM7_X_ORIG[p], yo = _ADAM7_Y_ORIG[p], xs = _ADAM7_X_STEP[p], ys = _ADAM7_Y_STEP[p];
            // The number of columns this pass samples, rounded up. The second pass starts at
            // column 4 with step 8: width 5 gives (5 - 4 + 7) / 8 = 1 column, width 4 gives none.
            // `_png_defilter_and_unpack_stream` repeats this formula and the two must stay in
            // step.
            const int64_t cols = width > xo ? (width - xo + xs - 1) / xs : 0;
            const int64_t rows = height > yo ? (height - yo + ys - 1) / ys : 0;
            // A pass without columns or rows contributes nothing to the stream, not even filter
            // bytes, so it must not be counted.
            if (cols && rows && !rows_size(cols, rows, &total)) return -1;
        }
    }
    return total < 1 ? -1 : total;
}

// Whether `available` compressed bytes could possibly inflate to `expected`
// bytes. Refusing the others before allocating keeps a small file from asking
// for buffers it could never fill.
static bool _could_inflate_to(int64_t expected, int64_t available) {
    int64_t most = 0;
    if (available < 0) return false;
    // If the limit itself overflows 64 bits, no expected size can exceed it.
    if (__builtin_mul_overflow(available, PNG_MAX_INFLATE_RATIO, &most)) return true;
    // The flat 1024 bytes are added to the ratio limit, so very short input passes for small
    // images. This is a plausibility test only; the inflater still decides whether the data really
    // fills the buffer.
    return expected <= most + 1024;
}

// ---------------------------------------------------------------------------
// Unpacking

// Extracts `count` samples of `depth` bits (most significant bits first) into
// one byte each, `step` bytes apart.
static void _extract_samples(const uint8_t* row, int64_t count, int depth, uint8_t* dst, int64_t step) {
    const unsigned mask = (1u << depth) - 1u;
    for (int64_t x = 0; x < count; x++) {
        const int64_t bit = x * depth;
        // Depths 1, 2 and 4 divide 8, so a sample never straddles two bytes. For depth 2 and x = 5
        // the bit position is 10: byte 1, shift 8 - 2 - 2 = 4, which picks the second pair of bits
        // from the top.
        const int shift = 8 - depth - (int)(bit & 7);
        dst[x * step] = (uint8_t)((row[bit >> 3] >> shift) & mask);
    }
}

// The result is a span into the thread's temporary arena, so it has to be used up before the
// enclosing scope ends. On failure the span is empty.
bool _png_defilter_and_unpack_stream(std::span<const uint8_t> raw, int64_t width, int64_t height, int bit_depth,
                                     int color_type, int interlace, std::span<const uint8_t>* out) {
    *out = {};
    const int spp = _samples_per_pixel(color_type);
    if (!spp || width <= 0 || height <= 0 || !_valid_depth(color_type, bit_depth)) return false;
    if (width > PNG_MAX_DIMENSION || height > PNG_MAX_DIMENSION || width * height > PNG_MAX_PIXELS) return false;
    const int64_t bits = (int64_t)spp * bit_depth;
    // The filters' distance to the pixel on the left, in bytes: 8 for 16-bit RGBA, and never less
    // than 1, because for sub-byte depths they refer to the previous byte.
    const int64_t bpp = bits / 8 > 1 ? bits / 8 : 1;
    const int64_t row_bytes = (bits * width + 7) / 8;
    const bool sub_byte = bit_depth < 8;
    std::pmr::memory_resource* tmp = common::temp_allocator();
    const uint8_t* in = raw.data();
    const int64_t in_len = (int64_t)raw.size();

    if (!interlace) {
        // Dividing the available length avoids an overflowing product. Without interlacing every
        // row has to be present; only Adam7 data may end early.
        if (in_len / (row_bytes + 1) < height) return false;
        const int64_t stride = row_bytes + 1;
        if (!sub_byte) {
            const int64_t size = height * row_bytes;
            // The 16 bytes beyond the samples are padding and are left out of the returned span.
            uint8_t* o = _png_try_allocate(tmp, size + 16, 16);
            if (!o) return false;
            for (int64_t y = 0; y < height; y++) {
                const uint8_t* src = in + y * stride;
                // The row above is the finished output row, not the filtered input, which is why
                // rows must be handled from top to bottom. The first row passes null for it.
                if (!_png_defilter_scanline_simd(src[0], o + y * row_bytes, src + 1,
                                                 y ? o + (y - 1) * row_bytes : nullptr, row_bytes, bpp))
                    return false;
            }
            *out = std::span<const uint8_t>(o, (size_t)size);
            return true;
        }
        const int64_t size = height * width;
        uint8_t* o = _png_try_allocate(tmp, size + 16, 16);
        uint8_t* rows = _png_try_allocate(tmp, 2 * (row_bytes + 16), 16);
        if (!o || !rows) return false;
        const uint8_t* prior = nullptr;
        for (int64_t y = 0; y < height; y++) {
            // Two row buffers take turns. The filter needs the packed bytes of the row above, but
            // the output holds expanded samples, so the previous packed row has to survive one
            // more turn.
            uint8_t* cur = rows + (y & 1) * (row_bytes + 16);
            const uint8_t* src = in + y * stride;
            if (!_png_defilter_scanline_simd(src[0], cur, src + 1, prior, row_bytes, 1)) return false;
            _extract_samples(cur, width, bit_depth, o + y * width, 1);
            prior = cur;
        }
        *out = std::span<const uint8_t>(o, (size_t)size);
        return true;
    }

    // Adam7: every pass is un-filtered on its own and scattered into the image.
    const int64_t out_bpp = sub_byte ? 1 : bits / 8;
    const int64_t size = width * height * out_bpp;
    uint8_t* o = _png_try_allocate(tmp, size + 16, 16);
    uint8_t* rows = _png_try_allocate(tmp, 2 * (row_bytes + 16), 16);
    if (!o || !rows) return false;
    // Pixels that a shortened stream never reaches must have a defined value, here zero.
    std::memset(o, 0, (size_t)(size + 16));
    // The passes follow each other directly in the stream, so the read position runs on through
    // all of them.
    int64_t pos = 0;
    bool pass_complete = false;
    for (int p = 0; p < 7; p++) {
        const int64_t xo = _ADAM7_X_ORIG[p], yo = _ADAM7_Y_ORIG[p], xs = _ADAM7_X_STEP[p], ys = _ADAM7_Y_STEP[p];
        const int64_t cols = width > xo ? (width - xo + xs - 1) / xs : 0;
        const int64_t prows = height > yo ? (height - yo + ys - 1) / ys : 0;
        if (!cols || !prows) continue;
        const int64_t prb = (cols * bits + 7) / 8;
        // Each pass is filtered as an image of its own; its first row must not refer to the last
        // row of the previous pass.
        const uint8_t* prior = nullptr;
        for (int64_t y = 0; y < prows; y++) {
            if (in_len - pos < prb + 1) {
                // The data ends here: keep what was stored.
                if (y == 0 && !pass_complete) return false;
                *out = std::span<const uint8_t>(o, (size_t)size);
                return true;
            }
            // The buffers are sized for a full image row, and a pass row is never longer than
            // that.
            uint8_t* cur = rows + (y & 1) * (row_bytes + 16);
            if (!_png_defilter_scanline_simd(in[pos], cur, in + pos + 1, prior, prb, bpp)) return false;
            pos += prb + 1;
            prior = cur;
            // Row y of the pass lands on image row y * ys + yo, starting at column xo. In the
            // second pass (origin 4, 0 and step 8, 8) row 1 starts at column 4 of image row 8.
            uint8_t* dst_row = o + ((y * ys + yo) * width + xo) * out_bpp;
            if (sub_byte) {
                // Passing the column step as the output step puts each sample straight into its
                // final place.
                _extract_samples(cur, cols, bit_depth, dst_row, xs);
            } else {
                for (int64_t x = 0; x < cols; x++)
                    std::memcpy(dst_row + x * xs * out_bpp, cur + x * out_bpp, (size_t)out_bpp);
            }
        }
        pass_complete = true;
    }
    *out = std::span<const uint8_t>(o, (size_t)size);
    return true;
}

// ---------------------------------------------------------------------------
// Routes

Png_Route _png_select_route(const Image_Header* header, bool want_hdr, bool has_trns) {
    // The fast routes write RGBA8 directly from a complete, non-interlaced stream and do no colour
    // conversion, so whatever needs more goes the general way.
    if (header->interlace || want_hdr || _png_needs_color_conversion(header)) return Png_Route::General;
    // The fast routes keep stored row order; turning the image is left to the converters of the
    // general route.
    if (header->png.exif_orientation > 1) return Png_Route::General;
    const int type = header->color_type, depth = header->bit_depth;
    // Transparency in an RGB image is a colour key to be compared with each pixel, which this
    // route does not do. In a palette image it is just alpha per entry, so the next test need not
    // look at `has_trns`.
    if ((type == 2 || type == 6) && (depth == 8 || depth == 16) && !has_trns) return Png_Route::Fast_RGB;
    if (type == 3 && depth == 8) return Png_Route::Fast_Palette;
    return Png_Route::General;
}

// Packs the filter bytes of `count` rows from row `y` when all of them are Sub,
// Average or Paeth and at least one is Average or Paeth (a block the wavefront
// kernels take; Sub alone is as fast row by row).
static bool _wavefront_block(const uint8_t* raw, int64_t stride, int64_t y, int count, uint64_t* packed) {
    uint64_t p = 0;
    bool serial = false;
    for (int r = 0; r < count; r++) {
        const uint8_t f = raw[(y + r) * stride];
        // None (0) and Up (2) do not qualify: one such row makes the caller try a smaller block or
        // take a single row.
        if (f != 1 && f != 3 && f != 4) return false;
        serial |= f != 1;
        // Byte r of the packed word is the filter of row r, so filters 1, 4, 3, 4 give 0x04030401.
        p |= (uint64_t)f << (8 * r);
    }
    *packed = p;
    return serial;
}

// 8- and 16-bit RGB and RGBA rows straight into RGBA8 output.
static bool _fast_rgb_route(const uint8_t* raw, const Image_Header* header, Image* out,
                            std::pmr::memory_resource* allocator) {
    const int64_t w = header->stored_width, h = header->stored_height;
    const int64_t spp = header->color_type == 2 ? 3 : 4;
    const bool wide = header->bit_depth == 16;
    // Length of a filtered source row with its filter byte: 100 pixels of 16-bit RGB take 100 * 3
    // * 2 + 1 = 601 bytes.
    const int64_t stride = w * spp * (wide ? 2 : 1) + 1;
    const int64_t out_row = w * 4;

    // 16-bit rows are narrowed to the high byte of every sample: filters work
    // byte by byte and high bytes never depend on low bytes, so un-filtering
    // the high bytes alone gives exactly value >> 8.
    const int64_t narrow_row = w * spp + 16;
    uint8_t* narrow = nullptr;
    if (wide) {
        // Eight slots, because a block of eight needs all its source rows at once. Rows handled
        // singly use slot 0.
        narrow = _png_try_allocate(common::temp_allocator(), 8 * narrow_row, 16);
        if (!narrow) return false;
    }
    auto source_row = [&](int64_t y, int slot) -> const uint8_t* {
        const uint8_t* s = raw + y * stride + 1;
        // 8-bit rows are read in place from the inflated data and need no copy.
        if (!wide) return s;
        uint8_t* n = narrow + slot * narrow_row;
        const int64_t count = w * spp;
        for (int64_t i = 0; i < count; i++) n[i] = s[2 * i];
        return n;
    };

    Png_Output_Buffer buffer;
    // Taken after the temporary memory, so the earlier failure has nothing to give back. From here
    // on every failing exit must release the buffer.
    if (!_png_acquire_output(out, w * h * 4, false, allocator, &buffer)) return false;
    uint8_t* o = buffer.pixels;

    int64_t y = 0;
    while (y < h) {
        // The reference row is the finished RGBA output, even for RGB sources; the kernels for
        // three samples work from four-byte pixels above.
        const uint8_t* prior = y ? o + (y - 1) * out_row : nullptr;
        uint64_t packed = 0;
        int block = 0;
        // Eight rows are tried first, then four, then one. With 13 Paeth rows at least 8 pixels
        // wide, rows 0 to 7 go as one block, 8 to 11 as the next, and row 12 alone.
        if (w >= 8 && h - y >= 8 && _wavefront_block(raw, stride, y, 8, &packed))
            block = 8;
        else if (w >= 4 && h - y >= 4 && _wavefront_block(raw, stride, y, 4, &packed))
            block = 4;
        if (block) {
            const uint8_t* src[8];
            uint8_t* dst[8];
            for (int r = 0; r < block; r++) {
                src[r] = source_row(y + r, r);
                dst[r] = o + (y + r) * out_row;
            }
            if (spp == 4) {
                if (block == 8)
                    _png_defilter_serial_bpp4_wavefront8(dst, src, packed, prior, w);
                else
                    _png_defilter_serial_bpp4_wavefront4(dst, src, (uint32_t)packed, prior, w);
            } else {
                if (block == 8)
                    _png_defilter_serial_bpp3_wavefront8_rgba8(dst, src, packed, prior, w);
                else
                    _png_defilter_serial_bpp3_wavefront4_rgba8(dst, src, (uint32_t)packed, prior, w);
            }
            y += block;
            continue;
        }
        const uint8_t filter = raw[y * stride];
        const uint8_t* src = source_row(y, 0);
        uint8_t* dst = o + y * out_row;
        // With four samples the source row, narrowed if needed, has the same length as the output
        // row, so the plain kernel can write the output directly. RGB needs the kernel that also
        // adds the alpha byte.
        const bool ok = spp == 4 ? _png_defilter_scanline_simd(filter, dst, src, prior, out_row, 4)
                                 : _png_defilter_rgb8_to_rgba8(filter, dst, src, prior, w);
        if (!ok) {
            _png_release_output(&buffer, allocator);
            return false;
        }
        y++;
    }
    _png_fill_output(out, &buffer, w, h, Image_Pixel_Type::U8, header, allocator);
    return true;
}

// 8-bit palette rows mapped through an RGBA table.
static bool _fast_palette_route(const uint8_t* raw, const Image_Header* header, const uint8_t* palette,
                                int64_t palette_count, std::span<const uint8_t> trns, Image* out,
                                std::pmr::memory_resource* allocator) {
    const int64_t w = header->stored_width, h = header->stored_height;
    const int64_t stride = w + 1;
    uint32_t table[256];
    // All 256 entries are filled, so no index value can read outside the table: those beyond the
    // palette give opaque black. With three colours and tRNS bytes 0 and 128, the alphas are 0,
    // 128 and 255; surplus tRNS bytes are ignored.
    for (int i = 0; i < 256; i++) {
        uint8_t e[4] = {0, 0, 0, 255};
        if (i < palette_count) {
            std::memcpy(e, palette + 3 * i, 3);
            e[3] = (size_t)i < trns.size() ? trns[(size_t)i] : 255;
        }
        // Copying bytes, not shifting, keeps R, G, B, A in memory order on either endianness.
        std::memcpy(&table[i], e, 4);
    }
    uint8_t* rows = _png_try_allocate(common::temp_allocator(), 2 * (w + 16), 16);
    if (!rows) return false;
    Png_Output_Buffer buffer;
    if (!_png_acquire_output(out, w * h * 4, false, allocator, &buffer)) return false;

    const uint8_t* prior = nullptr;
    for (int64_t y = 0; y < h; y++) {
        const uint8_t* src = raw + y * stride;
        const uint8_t* idx = src + 1;
        // Filter 0 means the row already holds plain indices, so they are used in place and the
        // row buffer is skipped.
        if (src[0] != 0) {
            uint8_t* cur = rows + (y & 1) * (w + 16);
            if (!_png_defilter_scanline_simd(src[0], cur, src + 1, prior, w, 1)) {
                _png_release_output(&buffer, allocator);
                return false;
            }
            idx = cur;
        }
        uint8_t* dst = buffer.pixels + y * w * 4;
        int64_t x = 0;
        for (; x + 8 <= w; x += 8) {
            uint32_t px[8];
            for (int k = 0; k < 8; k++) px[k] = table[idx[x + k]];
            std::memcpy(dst + 4 * x, px, 32);
        }
        for (; x < w; x++) std::memcpy(dst + 4 * x, &table[idx[x]], 4);
        // May point into the inflated data or into one of the two row buffers. Alternating the
        // buffers by row parity keeps the next row from overwriting it.
        prior = idx;
    }
    _png_fill_output(out, &buffer, w, h, Image_Pixel_Type::U8, header, allocator);
    return true;
}

// ---------------------------------------------------------------------------
// Still image

void _png_note_data_check(const Inflate_Result& inflated, Image_Decode_Loss* loss) {
    // Flags are only set here, never cleared, and the trailing bytes are summed, so the animation
    // decoder can call this for each frame with the same record.
    switch (inflated.check) {
    case Inflate_Check::Not_Reached: break;  // a cut interlaced image: `truncated` says it
    case Inflate_Check::Passed: break;
    case Inflate_Check::Failed: loss->data_check_failed = true; break;
    case Inflate_Check::Missing: loss->data_unchecked = true; break;
    case Inflate_Check::Overlong: loss->data_overlong = true; break;
    }
    // Trailing bytes are counted only if the stream got as far as its checksum, matching or not.
    if (inflated.check == Inflate_Check::Passed || inflated.check == Inflate_Check::Failed)
        loss->data_trailing_bytes += inflated.trailing;
}

bool _decode_png_from_memory_simd_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                       std::pmr::memory_resource* allocator, bool force_general) {
    Image_Header header;
    if (!_parse_png_header_and_metadata(bytes, length, &header)) return false;
    std::optional<common::Temp_Scope> region;
    // With the temporary arena as the output allocator no scope is opened, since closing it would
    // release the very pixels being returned.
    if (allocator != common::temp_allocator()) region.emplace();

    _Ihdr ihdr;
    if (!_read_ihdr(bytes, length, &ihdr)) return false;

    // Chunks up to the first IDAT.
    uint8_t palette[PNG_PALETTE_CAPACITY * 3] = {};
    int64_t palette_count = 0;
    std::span<const uint8_t> trns;
    bool has_trns = false;
    // A second walk from the first chunk collects the palette and tRNS. Unlike the metadata walk
    // it fails on a chunk that is not whole, and on reaching IEND before any image data.
    int64_t pos = 8;
    for (;;) {
        if (length - pos < 8) return false;
        const uint32_t len = common::load_be32(bytes + pos);
        const uint32_t type = common::load_be32(bytes + pos + 4);
        if (type == _IDAT) break;
        if (type == _IEND) return false;
        if ((int64_t)len > length - pos - 12) return false;
        const uint8_t* d = bytes + pos + 8;
        if (type == _PLTE) {
            if (len > 768 || len % 3 != 0) return false;
            // If the palette is repeated, the last one counts; clearing first keeps colours of a
            // longer predecessor out.
            std::memset(palette, 0, sizeof palette);
            std::memcpy(palette, d, len);
            palette_count = len / 3;
        } else if (type == _TRNS) {
            // The span points into the input and is not copied, so `bytes` must stay valid until
            // conversion is done.
            trns = std::span<const uint8_t>(d, len);
            has_trns = true;
        }
        pos += 12 + (int64_t)len;
    }

    // The first IDAT: complete, or cut to the bytes present for an interlaced image.
    int64_t idat_len = common::load_be32(bytes + pos);
    int64_t next_chunk = pos + 12 + idat_len;
    // A cut first IDAT is accepted only for interlaced images. With length 1000, pos 100 and a
    // declared 2000 bytes, `idat_len` becomes 1000 - 100 - 8 = 892, and `next_chunk` at the end of
    // the input means no further chunk follows.
    if (idat_len > length - pos - 12) {
        if (!ihdr.interlace) return false;
        idat_len = length - pos - 8;
        next_chunk = length;
    }
    if (ihdr.color_type == 3 && palette_count == 0) return false;

    const int64_t expected =
        _png_expected_inflated_size(ihdr.width, ihdr.height, ihdr.depth, ihdr.color_type, ihdr.interlace);
    // Counts everything from the first IDAT's data to the end of the input, other chunks included.
    // That overstates the compressed size, so this test never refuses because of data split over
    // several IDATs.
    if (expected < 1 || !_could_inflate_to(expected, length - (pos + 8))) return false;
    uint8_t* buf = _acquire_tls_inflate_slice(expected + INFLATE_OUTPUT_SLACK);
    if (!buf) return false;
    const Inflate_Result inflated =
        _fast_png_inflate_stream(std::span<const uint8_t>(bytes, (size_t)length), bytes + pos + 8, idat_len,
                                 next_chunk, nullptr, 0, buf, expected + INFLATE_OUTPUT_SLACK, expected,
                                 ihdr.interlace != 0);
    if (!inflated.ok) return false;
    const std::span<const uint8_t> raw(buf, (size_t)inflated.produced);

    const Png_Route route = force_general ? Png_Route::General : _png_select_route(&header, want_hdr, has_trns);
    switch (route) {
    case Png_Route::Fast_RGB:
        // The fast routes index rows without checking the length of the stream, so the full
        // expected size must be there first.
        if ((int64_t)raw.size() < expected || !_fast_rgb_route(raw.data(), &header, out, allocator)) return false;
        // Must follow the route: filling the output writes the whole record, and loss flags set
        // earlier would be lost.
        _png_note_data_check(inflated, &out->loss);
        return true;
    case Png_Route::Fast_Palette:
        if ((int64_t)raw.size() < expected ||
            !_fast_palette_route(raw.data(), &header, palette, palette_count, trns, out, allocator))
            return false;
        _png_note_data_check(inflated, &out->loss);
        return true;
    case Png_Route::General: break;
    }
    std::span<const uint8_t> samples;
    // `raw` may be shorter than expected for an interlaced image; the unpacker then returns the
    // rows it could place. The converter that follows also applies the orientation.
    if (!_png_defilter_and_unpack_stream(raw, ihdr.width, ihdr.height, ihdr.depth, ihdr.color_type, ihdr.interlace,
                                         &samples))
        return false;
    const bool converted =
        want_hdr ? _png_convert_to_hdr_f32_lut(samples.data(), ihdr.width, ihdr.height, ihdr.depth, ihdr.color_type,
                                               palette, PNG_PALETTE_CAPACITY, palette_count, trns, &header, out,
                                               allocator)
                 : _png_convert_to_u8_baseline(samples.data(), ihdr.width, ihdr.height, ihdr.depth, ihdr.color_type,
                                               palette, PNG_PALETTE_CAPACITY, palette_count, trns, &header, out,
                                               allocator);
    if (!converted) return false;
    // An interlaced image whose data ends early keeps the passes stored.
    if (inflated.produced < expected) out->loss.truncated = true;
    _png_note_data_check(inflated, &out->loss);
    return true;
}

// The CRC of each chunk of compressed image data that was decoded: IDAT, and
// the animation frames' fdAT when `frames`. A chunk that fails it is still
// decoded (the zlib stream's Adler-32 and its length are checked apart), so
// this is a word on the result, not a refusal: the change may have touched
// the CRC alone. `Png_Crc_Wrong` bits.
static uint16_t _image_data_crc_wrong(const uint8_t* bytes, int64_t length, bool frames) {
    uint16_t wrong = 0;
    int64_t pos = 8;
    while (pos + 8 <= length) {
        const uint32_t len = common::load_be32(bytes + pos);
        const uint32_t type = common::load_be32(bytes + pos + 4);
        // Stops at the first chunk that is not whole, as its CRC cannot be read.
        if (type == _IEND || (int64_t)len > length - pos - 12) break;
        if (type == _IDAT && _chunk_crc_wrong(bytes, length, pos, len)) wrong |= PNG_CRC_WRONG_IDAT;
        // For a still result the fdAT data was never decoded, so damage in it says nothing about
        // the pixels.
        if (frames && type == _FDAT && _chunk_crc_wrong(bytes, length, pos, len)) wrong |= PNG_CRC_WRONG_FDAT;
        pos += 12 + (int64_t)len;
    }
    return wrong;
}

bool _decode_png_from_memory_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                  std::pmr::memory_resource* allocator) {
    Image_Header header;
    if (!_parse_png_header_and_metadata(bytes, length, &header) || length < 33) return false;
    // If the animation does not decode, the still image in the same bytes is tried next. The
    // animation decoder fills `out` only after its last possible failure, so nothing of a failed
    // attempt carries over.
    const bool animated =
        header.png.has_actl && _decode_apng_into_final_image(bytes, length, out, want_hdr, allocator);
    const bool decoded = animated || _decode_png_from_memory_simd_into(bytes, length, out, want_hdr, allocator);
    if (decoded) {
        // The header findings are added after decoding because both decoders overwrite the loss
        // record. OR and addition keep what they reported themselves, such as a wrong fcTL CRC.
        out->loss.header_crc_wrong = header.png.ihdr_crc_wrong;
        out->loss.chunks_crc_wrong |= header.png.chunks_crc_wrong | _image_data_crc_wrong(bytes, length, animated);
        out->loss.unused_chunks_crc_wrong += header.png.unused_chunks_crc_wrong;
    }
    return decoded;
}

// ---------------------------------------------------------------------------
// APNG

template <class T> static T* _grow(std::pmr::memory_resource* scratch, T* old, int64_t count, int64_t capacity) {
    // Makes a larger copy and leaves the old array where it is, to go with the arena. The caller
    // must switch to the returned pointer; on null the old array is still intact.
    T* fresh = (T*)_png_try_allocate(scratch, capacity * (int64_t)sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    if (!fresh) return nullptr;
    for (int64_t i = 0; i < count; i++) new (&fresh[i]) T(old[i]);
    // The memory is raw, so the unused tail is constructed as well and every element can be
    // assigned to later.
    for (int64_t i = count; i < capacity; i++) new (&fresh[i]) T();
    return fresh;
}

// One strict pass over all chunks: the first broken rule returns false and the caller falls back
// to the still image. The frame data and tRNS in the result point into `bytes` and the arrays lie
// in `scratch`, so both must outlive it.
bool _parse_and_validate_apng_structure(const uint8_t* bytes, int64_t length, std::pmr::memory_resource* scratch,
                                        Apng_Structure* out) {
    *out = {};
    Apng_Structure& s = *out;
    if (!_parse_png_header_and_metadata(bytes, length, &s.header) || !s.header.png.has_actl) return false;
    const int64_t W = s.header.stored_width, H = s.header.stored_height;

    int64_t capacity = 0;
    uint32_t sequence = 0;
    uint32_t num_frames = 0;
    // `in_idat_run` is true while the chunks just read belong to the run of IDATs. `waiting` is
    // true from an fcTL until the image data of that frame appears.
    bool seen_actl = false, seen_idat = false, in_idat_run = false, waiting = false;
    int64_t pos = 8;
    while (pos < length) {
        if (length - pos < 12) return false;
        const uint32_t len = common::load_be32(bytes + pos);
        const uint32_t type = common::load_be32(bytes + pos + 4);
        if ((int64_t)len > length - pos - 12) return false;
        const uint8_t* d = bytes + pos + 8;
        if (type == _IEND) break;
        bool continues_run = false;
        switch (type) {
        case _IDAT:
            if (!seen_idat) {
                seen_idat = true;
                s.idat_offset = pos + 8;
                s.idat_length = len;
                // An fcTL before the first IDAT makes the default image the first frame of the
                // animation. Without one, the default image is not part of it and no frame refers
                // to it.
                if (waiting && s.frames[s.frame_count - 1].is_idat) waiting = false;
            } else if (!in_idat_run) {
                return false;
            }
            continues_run = true;
            break;
        case _PLTE:
            if (seen_idat || len > 768 || len % 3 != 0) return false;
            std::memset(s.palette, 0, sizeof s.palette);
            std::memcpy(s.palette, d, len);
            s.palette_count = len / 3;
            break;
        case _TRNS:
            if (!seen_idat) s.trns = std::span<const uint8_t>(d, len);
            // A tRNS neither starts nor ends a run of IDATs, and one found after the first IDAT is
            // ignored.
            continues_run = in_idat_run;
            break;
        case _ACTL: {
            if (seen_idat || seen_actl || len != 8) return false;
            const uint32_t frames = common::load_be32(d), plays = common::load_be32(d + 4);
            if (frames < 1 || frames > _MAX_31 || plays > _MAX_31) return false;
            seen_actl = true;
            num_frames = frames;
            break;
        }
        case _FCTL: {
            // Two fcTL chunks without image data between them would leave a frame with nothing to
            // show.
            if (len != 26 || waiting) return false;
            // Those before the image data are checked with the header.
            if (seen_idat && _chunk_crc_wrong(bytes, length, pos, len)) s.chunks_crc_wrong |= PNG_CRC_WRONG_FCTL;
            // fcTL and fdAT share one counter that starts at 0 and must rise without gaps: fcTL 0,
            // IDAT, fcTL 1, fdAT 2, fdAT 3, fcTL 4.
            if (common::load_be32(d) != sequence) return false;
            sequence++;
            Apng_Frame f;
            f.sequence = common::load_be32(d);
            f.width = common::load_be32(d + 4);
            f.height = common::load_be32(d + 8);
            f.x_offset = common::load_be32(d + 12);
            f.y_offset = common::load_be32(d + 16);
            f.delay_num = common::load_be16(d + 20);
            f.delay_den = common::load_be16(d + 22);
            f.dispose_op = d[24];
            f.blend_op = d[25];
            if (f.width == 0 || f.height == 0 || f.width > _MAX_31 || f.height > _MAX_31) return false;
            if (f.x_offset > _MAX_31 || f.y_offset > _MAX_31) return false;
            // Every frame must lie wholly inside the canvas. The compositing loops depend on this,
            // as they write rows without clipping.
            if ((int64_t)f.x_offset + f.width > W || (int64_t)f.y_offset + f.height > H) return false;
            if (f.dispose_op > 2 || f.blend_op > 1) return false;
            if (!seen_idat) {
                // A frame that takes its pixels from IDAT must be the first and cover the whole
                // canvas, because it shares the default image's data.
                if (s.frame_count != 0 || f.x_offset != 0 || f.y_offset != 0 || f.width != W || f.height != H)
                    return false;
                f.is_idat = true;
            } else {
                f.pieces = _grow<std::span<const uint8_t>>(scratch, nullptr, 0, 2);
                if (!f.pieces) return false;
                f.piece_capacity = 2;
            }
            if (s.frame_count == capacity) {
                // Room grows with the fcTL chunks actually met (8, 16, 32 and so on), not with the
                // count acTL declares, so a huge declared count costs no memory.
                const int64_t grown = capacity ? 2 * capacity : 8;
                Apng_Frame* frames = _grow(scratch, s.frames, s.frame_count, grown);
                if (!frames) return false;
                s.frames = frames;
                capacity = grown;
            }
            s.frames[s.frame_count++] = f;
            waiting = true;
            break;
        }
        case _FDAT: {
            if (!seen_idat || !seen_actl || s.frame_count == 0 || len < 4) return false;
            Apng_Frame& f = s.frames[s.frame_count - 1];
            // A frame backed by IDAT cannot take fdAT data too; a new fcTL has to come first.
            if (f.is_idat || common::load_be32(d) != sequence) return false;
            sequence++;
            if (f.piece_count == f.piece_capacity) {
                const int64_t grown = 2 * f.piece_capacity;
                std::span<const uint8_t>* pieces = _grow(scratch, f.pieces, f.piece_count, grown);
                if (!pieces) return false;
                f.pieces = pieces;
                f.piece_capacity = grown;
            }
            // The four-byte sequence number is cut off, so the pieces of a frame join up to one
            // zlib stream. A chunk of exactly four bytes gives an empty piece, which the decoder
            // must be able to pass over.
            f.pieces[f.piece_count++] = std::span<const uint8_t>(d + 4, len - 4);
            waiting = false;
            break;
        }
        default: break;
        }
        in_idat_run = continues_run;
        pos += 12 + (int64_t)len;
    }
    // The last fcTL must have received its data, and the number of frames found must equal the
    // number declared.
    return seen_actl && seen_idat && !waiting && s.frame_count >= 1 && s.frame_count == (int64_t)num_frames;
}

// Composites one converted frame over the canvas (blend op 1, not premultiplied).
static void _blend_over_u8(uint8_t* d, const uint8_t* s) {
    const uint32_t as = s[3];
    if (as == 0) return;
    if (as == 255) {
        std::memcpy(d, s, 4);
        return;
    }
    const uint32_t ad = d[3];
    if (ad == 0) {
        std::memcpy(d, s, 4);
        return;
    }
    if (ad == 255) {
        // Over an opaque pixel the result stays opaque and one rounded division by 255 is enough:
        // alpha 128, source 200, canvas 100 give (127 * 100 + 128 * 200 + 127) / 255 = 150.
        for (int k = 0; k < 3; k++) d[k] = (uint8_t)(((255 - as) * d[k] + as * s[k] + 127) / 255);
        d[3] = 255;
        return;
    }
    // Weights are alphas times 255, so `t` is the result alpha in the same scale. With both alphas
    // 128, wd = 16256, ws = 32640 and t = 48896: source 200 over 100 gives 167 and the new alpha
    // is 192. The products stay far below 32 bits.
    const uint32_t wd = (255 - as) * ad, ws = 255 * as, t = wd + ws;
    for (int k = 0; k < 3; k++) d[k] = (uint8_t)((ws * s[k] + wd * d[k] + t / 2) / t);
    d[3] = (uint8_t)((t + 127) / 255);
}

static void _blend_over_f32(uint8_t* dp, const uint8_t* sp) {
    float d[4], s[4];
    std::memcpy(d, dp, 16);
    std::memcpy(s, sp, 16);
    // Only alpha is limited to 0 to 1; colours are left as they are, because linear values above 1
    // are valid here.
    const float as = s[3] < 0.0f ? 0.0f : (s[3] > 1.0f ? 1.0f : s[3]);
    if (as <= 0.0f) return;
    if (as >= 1.0f) {
        s[3] = 1.0f;
        std::memcpy(dp, s, 16);
        return;
    }
    const float ad = d[3] < 0.0f ? 0.0f : (d[3] > 1.0f ? 1.0f : d[3]);
    // Same rule as the 8-bit form, in floats: alphas 0.5 and 0.5 give wd = 0.25 and alpha = 0.75,
    // so colour 2 over 1 becomes (1 + 0.25) / 0.75, about 1.67.
    const float wd = (1.0f - as) * ad;
    const float alpha = as + wd;
    if (alpha > 0.0f)
        for (int k = 0; k < 3; k++) d[k] = (as * s[k] + wd * d[k]) / alpha;
    d[3] = alpha;
    std::memcpy(dp, d, 16);
}

// Plays the animation through on a canvas and returns the canvas as it stands after the last
// frame, not the default image. False leaves the record unfilled, and the caller then tries the
// still image.
bool _decode_apng_into_final_image(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                   std::pmr::memory_resource* allocator) {
    std::optional<common::Temp_Scope> region;
    if (allocator != common::temp_allocator()) region.emplace();
    std::pmr::memory_resource* scratch = common::temp_allocator();

    Apng_Structure st;
    if (!_parse_and_validate_apng_structure(bytes, length, scratch, &st)) return false;
    const Image_Header& header = st.header;
    const int depth = header.bit_depth, type = header.color_type, interlace = header.interlace;
    if (type == 3 && st.palette_count == 0) return false;
    const int64_t W = header.stored_width, H = header.stored_height;
    // The default image covers the whole canvas, so image data that could never
    // inflate to it means a broken file: refused before the canvases are taken,
    // as the still path refuses it before its buffers.
    const int64_t full = _png_expected_inflated_size(W, H, depth, type, interlace);
    if (full < 1 || !_could_inflate_to(full, length - st.idat_offset)) return false;
    const int64_t px = want_hdr ? 16 : 4;
    const int64_t canvas_bytes = W * H * px;
    uint8_t* canvas = _png_try_allocate(scratch, canvas_bytes, 16);
    uint8_t* saved = _png_try_allocate(scratch, canvas_bytes, 16);
    if (!canvas || !saved) return false;
    // All-zero bytes are transparent black in both pixel forms, the state the first frame is drawn
    // on.
    std::memset(canvas, 0, (size_t)canvas_bytes);
    std::memset(saved, 0, (size_t)canvas_bytes);

    // Frames are composited in stored orientation; the whole image is turned once at the end.
    Image_Header frame_header = header;
    // The converters turn their output by the header's orientation. A frame turned on its own
    // would no longer match its offsets on the canvas, so they get a header without one.
    frame_header.png.has_exif = false;
    frame_header.png.exif_orientation = 0;

    Image_Decode_Loss frame_loss;  // what the frames' own checks found, for the final image
    for (int64_t i = 0; i < st.frame_count; i++) {
        const Apng_Frame& f = st.frames[i];
        const bool last = i == st.frame_count - 1;
        // Before the first frame there is nothing to go back to, so "restore previous" (2) becomes
        // "clear" (1) there.
        const int dispose = f.dispose_op == 2 && i == 0 ? 1 : f.dispose_op;
        // The copy has to be taken before the frame is drawn. The last frame is never disposed of
        // and needs none.
        if (dispose == 2 && !last) std::memcpy(saved, canvas, (size_t)canvas_bytes);

        const int64_t expected = _png_expected_inflated_size(f.width, f.height, depth, type, interlace);
        if (expected < 1) return false;
        int64_t available = 0;
        int64_t first = -1;
        if (f.is_idat) {
            available = length - st.idat_offset;
        } else {
            for (int64_t k = 0; k < f.piece_count; k++) {
                available += (int64_t)f.pieces[k].size();
                // Empty pieces at the front are passed over so that the inflater starts on real
                // data; a frame with nothing but empty pieces fails.
                if (first < 0 && !f.pieces[k].empty()) first = k;
            }
            if (first < 0) return false;
        }
        if (!_could_inflate_to(expected, available)) return false;
        uint8_t* buf = _acquire_tls_inflate_slice(expected + INFLATE_OUTPUT_SLACK);
        if (!buf) return false;
        Inflate_Result r;
        if (f.is_idat) {
            // The stream continues in the IDAT chunks that follow; the next chunk header lies 4
            // bytes after the data, past the CRC.
            r = _fast_png_inflate_stream(std::span<const uint8_t>(bytes, (size_t)length), bytes + st.idat_offset,
                                         st.idat_length, st.idat_offset + st.idat_length + 4, nullptr, 0, buf,
                                         expected + INFLATE_OUTPUT_SLACK, expected, false);
        } else {
            // Here the continuation is the list of remaining pieces, so no file span and no next
            // chunk position are given.
            r = _fast_png_inflate_stream({}, f.pieces[first].data(), (int64_t)f.pieces[first].size(), 0,
                                         f.pieces + first + 1, f.piece_count - first - 1, buf,
                                         expected + INFLATE_OUTPUT_SLACK, expected, false);
        }
        // A frame must be complete. Even an interlaced one that ends early fails the whole
        // animation, unlike the still path, which keeps partial passes.
        if (!r.ok || r.produced != expected) return false;
        _png_note_data_check(r, &frame_loss);

        // Samples and the converted frame live only until the frame is composited.
        common::Temp_Scope frame_scope;
        std::span<const uint8_t> samples;
        if (!_png_defilter_and_unpack_stream(std::span<const uint8_t>(buf, (size_t)r.produced), f.width, f.height,
                                             depth, type, interlace, &samples))
            return false;
        // An empty record carries no caller's buffer, so the converter allocates the frame from
        // `scratch` and the caller's memory in `out` stays untouched.
        Image frame = {};
        const bool converted =
            want_hdr ? _png_convert_to_hdr_f32(samples.data(), f.width, f.height, depth, type, st.palette,
                                               PNG_PALETTE_CAPACITY, st.palette_count, st.trns, &frame_header,
                                               &frame, scratch)
                     : _png_convert_to_u8_baseline(samples.data(), f.width, f.height, depth, type, st.palette,
                                                   PNG_PALETTE_CAPACITY, st.palette_count, st.trns, &frame_header,
                                                   &frame, scratch);
        if (!converted) return false;

        const int64_t row_bytes = (int64_t)f.width * px;
        for (int64_t y = 0; y < f.height; y++) {
            uint8_t* d = canvas + ((f.y_offset + y) * W + f.x_offset) * px;
            const uint8_t* src = frame.pixels + y * row_bytes;
            // Blend 0 replaces the area, alpha included, so transparent source pixels erase what
            // was there.
            if (f.blend_op == 0) {
                std::memcpy(d, src, (size_t)row_bytes);
            } else if (want_hdr) {
                for (int64_t x = 0; x < f.width; x++) _blend_over_f32(d + 16 * x, src + 16 * x);
            } else {
                for (int64_t x = 0; x < f.width; x++) _blend_over_u8(d + 4 * x, src + 4 * x);
            }
        }
        // Disposal prepares the canvas for the next frame; doing it after the last one would
        // remove the picture to be returned.
        if (!last) {
            if (dispose == 2) {
                std::memcpy(canvas, saved, (size_t)canvas_bytes);
            } else if (dispose == 1) {
                for (int64_t y = 0; y < f.height; y++)
                    std::memset(canvas + ((f.y_offset + y) * W + f.x_offset) * px, 0, (size_t)row_bytes);
            }
        }
    }

    // Taken only now, when no later step can fail, so no exit has to release it.
    Png_Output_Buffer buffer;
    if (!_png_acquire_output(out, canvas_bytes, false, allocator, &buffer)) return false;
    std::memcpy(buffer.pixels, canvas, (size_t)canvas_bytes);
    int64_t w = W, h = H;
    const int o = header.png.exif_orientation;
    // The sides are exchanged only if the pixels really were rewritten. If the temporary copy
    // could not be allocated, the image stays in stored orientation and keeps its stored size.
    if (header.png.has_exif && o >= 2 && o <= 8 && _png_apply_exif_orientation(buffer.pixels, W, H, px, o) && o >= 5) {
        w = H;
        h = W;
    }
    _png_fill_output(out, &buffer, w, h, want_hdr ? Image_Pixel_Type::F32 : Image_Pixel_Type::U8, &header,
                     allocator);
    // Assigned after the record has been filled, since filling writes all of it.
    out->loss = frame_loss;
    out->loss.chunks_crc_wrong |= st.chunks_crc_wrong;
    return true;
}

}  // namespace image
