// PNG sample conversion and colour management: sample stream to RGBA8 or
// linear RGBA float, with palette and tRNS expansion, cICP/gAMA colour
// handling and the EXIF orientation.

#include "image/png_color_internal.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/memory.h"

namespace image {

// ---------------------------------------------------------------------------
// Output plumbing

uint8_t* _png_try_allocate(std::pmr::memory_resource* allocator, int64_t bytes, size_t alignment) {
    // A null return covers both a refused size and a failed allocation. Sizes refused here and on
    // the next line never reach the allocator and are not noted as allocation failures.
    if (bytes <= 0) return nullptr;
    // Where size_t has 32 bits this stops a large int64_t from being cut short by the cast below;
    // with 64 bits the test cannot be true.
    if ((uint64_t)bytes > (uint64_t)PTRDIFF_MAX) return nullptr;
    if (!allocator) allocator = std::pmr::get_default_resource();
    // The allocator reports failure by throwing, while the converters work with null checks and
    // have fallbacks, so the exception is turned into null here.
    try {
        return static_cast<uint8_t*>(allocator->allocate((size_t)bytes, alignment));
    } catch (...) {
        common::note_allocation_failure();
        return nullptr;
    }
}

// Picks the memory a converter writes to: the caller's own buffer if the image has one, otherwise
// a new 16-byte aligned block. The buffer is cleared first, so after a failure it holds no pointer
// and releasing it does nothing.
bool _png_acquire_output(const Image* out, int64_t bytes, bool zero_fill, std::pmr::memory_resource* allocator,
                         Png_Output_Buffer* buffer) {
    *buffer = {};
    if (bytes <= 0) return false;
    if (out->caller_buffer && out->pixels) {
        // A caller buffer that does not fit fails the call; there is no fallback to an allocation
        // the caller would not expect.
        if (!image_caller_buffer_fits(out, bytes)) return false;
        buffer->pixels = out->pixels;
        buffer->bytes = bytes;
        buffer->caller = true;
        return true;
    }
    uint8_t* p = _png_try_allocate(allocator, bytes, 16);
    if (!p) return false;
    // Applies to new blocks only. A caller buffer keeps its old contents, so converters must write
    // every pixel either way.
    if (zero_fill) std::memset(p, 0, (size_t)bytes);
    buffer->pixels = p;
    buffer->bytes = bytes;
    return true;
}

// Undoes an acquire that will not be delivered. A caller's buffer is merely forgotten, and the
// struct is reset so that a second call does nothing.
void _png_release_output(Png_Output_Buffer* buffer, std::pmr::memory_resource* allocator) {
    if (buffer->pixels && !buffer->caller) {
        if (!allocator) allocator = std::pmr::get_default_resource();
        // A memory resource must get back the same size and alignment it was asked for, so the 16
        // has to match the one in _png_acquire_output.
        allocator->deallocate(buffer->pixels, (size_t)buffer->bytes, 16);
    }
    *buffer = {};
}

// Last step of each converter: hands the pixels over to the image. The buffer struct is not
// cleared, so it must not be released afterwards. Width and height are the delivered ones, after
// any exchange by _orient.
void _png_fill_output(Image* out, const Png_Output_Buffer* buffer, int64_t width, int64_t height,
                      Image_Pixel_Type pixel_type, const Image_Header* header, std::pmr::memory_resource* allocator) {
    out->width = width;
    out->height = height;
    out->channels = 4;
    // The output has four channels whatever the source had; the file's own count is kept here.
    out->source_channels = header->channels;
    out->pixel_type = pixel_type;
    out->pixels = buffer->pixels;
    out->header = *header;
    out->loss = {};
    // Stored as passed, so a null that stood for the default resource stays null.
    out->allocator = allocator;
    out->stb_owned = false;
    out->caller_buffer = buffer->caller;
}

// Output size in bytes, or 0 when it cannot be represented.
static int64_t _output_bytes(int64_t width, int64_t height, int64_t bytes_per_pixel) {
    int64_t n = 0;
    if (width <= 0 || height <= 0) return 0;
    // Both products are checked: 2^31 by 2^31 pixels still fits as 2^62, but times 4 bytes it
    // overflows and gives 0. A non-zero result therefore also proves that width * height alone
    // fits, which the converters rely on when they compute their pixel count.
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, bytes_per_pixel, &n)) return 0;
    return n;
}

// Applies the header's EXIF orientation to a finished image and returns the
// delivered size (exchanged for orientations 5 to 8 when applied).
static void _orient(uint8_t* pixels, int64_t* width, int64_t* height, int64_t bytes_per_pixel,
                    const Image_Header* header) {
    if (!header->png.has_exif) return;
    const int o = header->png.exif_orientation;
    // Orientation 1 is the stored order, and values outside 1 to 8 are ignored, so both leave the
    // image as it is.
    if (o < 2 || o > 8) return;
    // The size is exchanged only if the pixels really moved. If the scratch copy could not be
    // allocated, pixels and size both stay in stored order and still agree.
    if (_png_apply_exif_orientation(pixels, *width, *height, bytes_per_pixel, o) && o >= 5) {
        const int64_t w = *width;
        *width = *height;
        *height = w;
    }
}

// ---------------------------------------------------------------------------
// Colour

bool _png_needs_color_conversion(const Image_Header* header) {
    const Png_Metadata& m = header->png;
    // Only cICP leads to a conversion on the 8-bit path. Images with gAMA or no colour information
    // keep their sample values there; gAMA takes effect in the float converters.
    if (!m.has_cicp || header->color_source != 4) return false;
    // BT.709 primaries with the sRGB transfer in full range is what the 8-bit output already uses,
    // so converting would only cost time and rounding.
    return !(m.cicp_primaries == 1 && m.cicp_transfer == 13 && m.cicp_full_range == 1);
}

Png_Transfer _png_transfer_of(const Image_Header* header) {
    if (header->color_source == 4) {
        switch (header->png.cicp_transfer) {
        case 8: return Png_Transfer::Linear;
        case 16: return Png_Transfer::PQ;
        case 18: return Png_Transfer::HLG;
        // Any other cICP transfer code is decoded with the sRGB curve.
        default: return Png_Transfer::SRGB;
        }
    }
    // The test for zero matters because _png_linearize divides by the gamma; without a usable
    // value the sRGB curve is taken.
    if (header->color_source == 1 && header->png.has_gama && header->png.gamma != 0) return Png_Transfer::Gamma;
    return Png_Transfer::SRGB;
}

static inline double _clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Maps one code value, scaled to 0..1, to linear light. Input outside that range is clamped first,
// which also keeps negative bases out of the power functions. The gamma argument is read for the
// Gamma transfer alone.
double _png_linearize(double v, Png_Transfer transfer, uint32_t gamma) {
    v = _clamp01(v);
    switch (transfer) {
    case Png_Transfer::Linear: return v;
    case Png_Transfer::PQ: {
        if (v <= 0.0) return 0.0;
        const double p = std::pow(v, 1.0 / 78.84375);
        // For very small v, p lies below 0.8359375. Without the lower limit of 0 the fractional
        // power below would get a negative base and return NaN.
        const double num = std::fmax(p - 0.8359375, 0.0);
        const double den = 18.8515625 - 18.6875 * p;
        // PQ is absolute, up to 10000 cd/m2, and is scaled so that 203 cd/m2 becomes 1.0. Full
        // code v = 1 makes num and den equal and gives 10000 / 203, about 49.26, so results well
        // above 1 are normal here.
        return std::pow(num / den, 1.0 / 0.1593017578125) * 10000.0 / 203.0;
    }
    case Png_Transfer::HLG:
        // The two HLG branches meet at v = 0.5, where both give 1/12; v = 1 gives 1.0. This is
        // scene light, with no display adjustment applied.
        if (v <= 0.5) return v * v / 3.0;
        return (std::exp((v - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
    // Gamma is stored times 100000 as an encoding exponent, so decoding uses its inverse: 45455
    // gives an exponent of about 2.2.
    case Png_Transfer::Gamma: return std::pow(v, 1.0 / ((double)gamma / 100000.0));
    case Png_Transfer::SRGB: break;
    }
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Inverse of the sRGB branch of _png_linearize, ending in a byte. Light above 1, as from PQ, is
// clipped to 255 and negative light from the primaries matrix to 0.
uint8_t _png_encode_srgb8(double v) {
    v = _clamp01(v);
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    e = _clamp01(e);
    // Adding 0.5 before the cut rounds to nearest: linear 0.5 encodes to about 0.7354, times 255
    // is 187.5, and the result is 188. The clamp above keeps the sum at 255.5 or less, so the cast
    // cannot overflow a byte.
    return (uint8_t)(255.0 * e + 0.5);
}

// Converts linear RGB in place and must run after linearization. Each matrix row adds up to 1
// within rounding, so greys stay grey. Saturated colours can leave 0..1: pure P3 red gets a green
// of about -0.042. The float output keeps such values. Codes other than 12 and 9 leave the colour
// unchanged.
void _png_apply_primaries(int primaries, float rgb[3]) {
    // All three inputs are copied first, because each output row needs the original values.
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    if (primaries == 12) {  // Display P3 to BT.709
        rgb[0] = 1.2249401f * r - 0.2249402f * g;
        rgb[1] = -0.0420569f * r + 1.0420571f * g;
        rgb[2] = -0.0196376f * r - 0.0786361f * g + 1.0982735f * b;
    } else if (primaries == 9) {  // BT.2020 to BT.709
        rgb[0] = 1.6604910f * r - 0.5876411f * g - 0.0728499f * b;
        rgb[1] = -0.1245505f * r + 1.1328999f * g - 0.0083494f * b;
        rgb[2] = -0.0181508f * r - 0.1005789f * g + 1.1187297f * b;
    }
}

// How the code values of one image become linear light.
struct _Decode_Params {
    int n = 8;             // bits per code value
    bool narrow = false;   // narrow (video) range
    Png_Transfer transfer = Png_Transfer::SRGB;
    // Encoding gamma times 100000, used with the Gamma transfer.
    uint32_t gamma = 0;
};

static inline float _decode_code(uint32_t code, const _Decode_Params& p) {
    double v;
    if (p.narrow) {
        // Narrow range puts black at 16 and white at 235, scaled up with the depth: with n = 8
        // code 235 gives 219 / 219 = 1, with n = 16 s is 256 and white is 60160. Codes beyond
        // either end are clamped. The shift needs n of at least 8.
        const double s = (double)(1u << (p.n - 8));
        v = _clamp01(((double)code - 16.0 * s) / (219.0 * s));
    } else {
        // Full range divides by the largest code, so a raw 2-bit value 1 gives 1/3, the same as
        // its scaled 8-bit form 85 / 255.
        v = (double)code / (double)((1u << p.n) - 1u);
    }
    return (float)_png_linearize(v, p.transfer, p.gamma);
}

// Transparency keys of grey and RGB images.
struct _Keys {
    bool grey = false;
    bool rgb = false;
    // In file code values, not scaled to 8 bits; a grey key uses the first element alone.
    uint16_t k[3] = {};
};

static _Keys _transparency_keys(int color_type, int bit_depth, std::span<const uint8_t> trns) {
    _Keys keys;
    // tRNS stores each key in two bytes whatever the depth. Only the low bit_depth bits count: at
    // depth 4 a stored 0x0013 becomes key 3, which a sample can match.
    const uint16_t mask = (uint16_t)((1u << bit_depth) - 1u);
    // Data too short for a full key gives no key at all, so the image stays opaque. The types with
    // their own alpha channel never get one.
    if (color_type == 0 && trns.size() >= 2) {
        keys.grey = true;
        keys.k[0] = (uint16_t)(common::load_be16(trns.data()) & mask);
    } else if (color_type == 2 && trns.size() >= 6) {
        keys.rgb = true;
        for (int c = 0; c < 3; c++) keys.k[c] = (uint16_t)(common::load_be16(trns.data() + 2 * c) & mask);
    }
    return keys;
}

// Palette as RGBA words: entries past the count are opaque black, alpha from
// tRNS where it reaches.
static void _palette_rgba(const uint8_t* palette, int64_t palette_capacity, int64_t palette_count,
                          std::span<const uint8_t> trns, uint8_t table[256][4]) {
    // Both limits are needed: the capacity bounds what is read from the palette, 256 bounds what
    // is written to the table.
    if (palette_count > palette_capacity) palette_count = palette_capacity;
    if (palette_count > 256) palette_count = 256;
    // All 256 rows are filled first, so any index byte can be looked up without a range check.
    for (int i = 0; i < 256; i++) {
        table[i][0] = table[i][1] = table[i][2] = 0;
        table[i][3] = 255;
    }
    for (int64_t i = 0; i < palette_count; i++) {
        std::memcpy(table[i], palette + 3 * i, 3);
        table[i][3] = (size_t)i < trns.size() ? trns[(size_t)i] : 255;
    }
}

// ---------------------------------------------------------------------------
// 8-bit conversion

// Writes RGBA8 without colour conversion (alpha is final either way).
static void _u8_plain(const uint8_t* s, int64_t count, int bit_depth, int color_type, const uint8_t* palette,
                      int64_t palette_capacity, int64_t palette_count, std::span<const uint8_t> trns, uint8_t* o) {
    const _Keys keys = _transparency_keys(color_type, bit_depth, trns);
    switch (color_type) {
    case 0:
        if (bit_depth == 16) {
            for (int64_t i = 0; i < count; i++, o += 4) {
                // The first byte of a big-endian sample is its high byte, so 16-bit values are
                // cut, not rounded: 0x12FF becomes 0x12. The key is compared on all 16 bits, so
                // 0x1200 and 0x1234 look alike in the output although just one may be transparent.
                const uint8_t v = s[2 * i];
                o[0] = o[1] = o[2] = v;
                o[3] = keys.grey && common::load_be16(s + 2 * i) == keys.k[0] ? 0 : 255;
            }
        } else {
            // Spreads the sub-byte range over 0..255: the top value 3 at depth 2 times 85, or 15
            // at depth 4 times 17, gives 255. Samples arrive already unpacked, one per byte.
            const int scale = bit_depth == 1 ? 255 : bit_depth == 2 ? 85 : bit_depth == 4 ? 17 : 1;
            for (int64_t i = 0; i < count; i++, o += 4) {
                const uint8_t v = (uint8_t)(s[i] * scale);
                o[0] = o[1] = o[2] = v;
                // Compares the sample before scaling, since the key is in file code values.
                o[3] = keys.grey && s[i] == keys.k[0] ? 0 : 255;
            }
        }
        break;
    case 2:
        if (bit_depth == 16) {
            for (int64_t i = 0; i < count; i++, o += 4, s += 6) {
                o[0] = s[0];
                o[1] = s[2];
                o[2] = s[4];
                o[3] = keys.rgb && common::load_be16(s) == keys.k[0] && common::load_be16(s + 2) == keys.k[1] && common::load_be16(s + 4) == keys.k[2]
                           ? 0
                           : 255;
            }
        } else {
            for (int64_t i = 0; i < count; i++, o += 4, s += 3) {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
                o[3] = keys.rgb && s[0] == keys.k[0] && s[1] == keys.k[1] && s[2] == keys.k[2] ? 0 : 255;
            }
        }
        break;
    case 3: {
        uint8_t table[256][4];
        _palette_rgba(palette, palette_capacity, palette_count, trns, table);
        for (int64_t i = 0; i < count; i++, o += 4) std::memcpy(o, table[s[i]], 4);
        break;
    }
    case 4:
        if (bit_depth == 16) {
            for (int64_t i = 0; i < count; i++, o += 4, s += 4) {
                o[0] = o[1] = o[2] = s[0];
                o[3] = s[2];
            }
        } else {
            for (int64_t i = 0; i < count; i++, o += 4, s += 2) {
                o[0] = o[1] = o[2] = s[0];
                o[3] = s[1];
            }
        }
        break;
    case 6:
        if (bit_depth == 16) {
            for (int64_t i = 0; i < count; i++, o += 4, s += 8) {
                o[0] = s[0];
                o[1] = s[2];
                o[2] = s[4];
                o[3] = s[6];
            }
        } else {
            // 8-bit RGBA samples already have the output layout.
            std::memcpy(o, s, (size_t)count * 4);
        }
        break;
    }
}

// The colour code values (n bits) of pixel i for the 8-bit converter's colour
// conversion: 16-bit images from the samples, everything else from the plain
// RGBA8 output (sub-byte grey already scaled, palette colours expanded).
static inline void _u8_codes(const uint8_t* s, const uint8_t* o, int64_t i, int bit_depth, int color_type,
                             uint32_t c[3]) {
    if (bit_depth == 16) {
        switch (color_type) {
        // Read from the samples because the plain output has kept just the high byte, and the
        // transfer curve needs the full precision.
        case 0: c[0] = c[1] = c[2] = common::load_be16(s + 2 * i); return;
        case 2: c[0] = common::load_be16(s + 6 * i); c[1] = common::load_be16(s + 6 * i + 2); c[2] = common::load_be16(s + 6 * i + 4); return;
        case 4: c[0] = c[1] = c[2] = common::load_be16(s + 4 * i); return;
        default: c[0] = common::load_be16(s + 8 * i); c[1] = common::load_be16(s + 8 * i + 2); c[2] = common::load_be16(s + 8 * i + 4); return;
        }
    }
    // The caller overwrites these same output bytes, so the codes of a pixel must be read before
    // its result is stored.
    c[0] = o[4 * i];
    c[1] = o[4 * i + 1];
    c[2] = o[4 * i + 2];
}

bool _png_convert_to_u8_baseline(const uint8_t* samples, int64_t width, int64_t height, int bit_depth,
                                 int color_type, const uint8_t* palette, int64_t palette_capacity,
                                 int64_t palette_count, std::span<const uint8_t> trns, const Image_Header* header,
                                 Image* out, std::pmr::memory_resource* allocator) {
    const int64_t bytes = _output_bytes(width, height, 4);
    Png_Output_Buffer buffer;
    if (!bytes || !_png_acquire_output(out, bytes, false, allocator, &buffer)) return false;
    const int64_t count = width * height;
    uint8_t* o = buffer.pixels;
    // Writes the whole image first. The colour pass below then replaces the three colour bytes in
    // place, and alpha stays as written here.
    _u8_plain(samples, count, bit_depth, color_type, palette, palette_capacity, palette_count, trns, o);

    if (_png_needs_color_conversion(header)) {
        _Decode_Params p;
        // Matches what _u8_codes returns: 16-bit samples or bytes of the plain output, whatever
        // the file's own depth.
        p.n = bit_depth == 16 ? 16 : 8;
        p.narrow = header->png.cicp_full_range == 0;
        p.transfer = _png_transfer_of(header);
        p.gamma = header->png.gamma;
        const int primaries = header->png.cicp_primaries;

        // Opened after the output was acquired, so scratch released at the end of this block
        // cannot take an output from the same temporary arena with it.
        common::Temp_Scope scope;
        float* decode = nullptr;
        uint8_t* encode = nullptr;
        // Filling the tables costs up to 65536 curve evaluations, which pays off only when there
        // are enough pixels.
        if (count >= PNG_U8_TABLE_MIN_PIXELS) {
            const int64_t codes = (int64_t)1 << p.n;
            decode = (float*)_png_try_allocate(scope.allocator(), codes * (int64_t)sizeof(float), 16);
            encode = _png_try_allocate(scope.allocator(), 4097, 16);
            // Both tables or neither: the pixel loop tests the two pointers separately, so a lone
            // table would mix two methods.
            if (decode && encode) {
                for (int64_t c = 0; c < codes; c++) decode[c] = _decode_code((uint32_t)c, p);
                // 4096 steps are fine enough for 8 bits: on the steepest part of the curve one
                // step moves the output by 12.92 * 255 / 4096, about 0.8 of a code, so no output
                // value is skipped.
                for (int k = 0; k <= 4096; k++) encode[k] = _png_encode_srgb8(k / 4096.0);
            } else {
                decode = nullptr;  // scratch unavailable: per-sample conversion gives the same colours
                encode = nullptr;
            }
        }
        for (int64_t i = 0; i < count; i++) {
            uint32_t c[3];
            _u8_codes(samples, o, i, bit_depth, color_type, c);
            float rgb[3];
            for (int k = 0; k < 3; k++) rgb[k] = decode ? decode[c[k]] : _decode_code(c[k], p);
            _png_apply_primaries(primaries, rgb);
            for (int k = 0; k < 3; k++) {
                if (encode) {
                    const double v = _clamp01(rgb[k]);
                    // The clamp keeps the index within 0..4096, which is why the table has 4097
                    // entries: light 0.5 uses entry 2048 and 1.0 the last one.
                    o[4 * i + k] = encode[(int)(v * 4096.0 + 0.5)];
                } else {
                    o[4 * i + k] = _png_encode_srgb8(rgb[k]);
                }
            }
        }
    }

    int64_t w = width, h = height;
    _orient(o, &w, &h, 4, header);
    _png_fill_output(out, &buffer, w, h, Image_Pixel_Type::U8, header, allocator);
    return true;
}

// ---------------------------------------------------------------------------
// Float conversion

static _Decode_Params _float_params(int bit_depth, int color_type, const Image_Header* header, int* primaries) {
    const bool cicp = header->png.has_cicp && header->color_source == 4;
    _Decode_Params p;
    // Palette colours are 8-bit whatever the depth of the indices.
    p.n = color_type == 3 ? 8 : bit_depth;
    // Depths below 8 have no narrow form here; the shift by n - 8 in _decode_code would be
    // negative.
    p.narrow = cicp && header->png.cicp_full_range == 0 && bit_depth >= 8;
    p.transfer = _png_transfer_of(header);
    p.gamma = header->png.gamma;
    *primaries = cicp ? header->png.cicp_primaries : 1;
    return p;
}

// The output is a byte pointer that may come from the caller with any alignment; memcpy makes no
// demand on it, unlike a store through a float pointer.
static inline void _store_f32(uint8_t* o, const float v[4]) { std::memcpy(o, v, 16); }

bool _png_convert_to_hdr_f32(const uint8_t* samples, int64_t width, int64_t height, int bit_depth, int color_type,
                             const uint8_t* palette, int64_t palette_capacity, int64_t palette_count,
                             std::span<const uint8_t> trns, const Image_Header* header, Image* out,
                             std::pmr::memory_resource* allocator) {
    const int64_t bytes = _output_bytes(width, height, 16);
    Png_Output_Buffer buffer;
    if (!bytes || !_png_acquire_output(out, bytes, true, allocator, &buffer)) return false;
    const int64_t count = width * height;
    int primaries = 1;
    // Unlike the 8-bit path this decodes every image, with or without cICP, since the output is
    // linear light. Primaries stay at 1, meaning no matrix, unless cICP is in effect.
    const _Decode_Params p = _float_params(bit_depth, color_type, header, &primaries);
    const _Keys keys = _transparency_keys(color_type, bit_depth, trns);
    // Alpha is scaled by its full code range alone: it takes no transfer curve and no narrow
    // range.
    const float amax = (float)((1u << bit_depth) - 1u);
    uint8_t table[256][4];
    if (color_type == 3) _palette_rgba(palette, palette_capacity, palette_count, trns, table);
    // _palette_rgba limits its own copy of the count; the index test in the loop needs the same
    // limit.
    if (palette_count > palette_capacity) palette_count = palette_capacity;
    const uint8_t* s = samples;
    uint8_t* o = buffer.pixels;

    for (int64_t i = 0; i < count; i++, o += 16) {
        uint32_t c[3] = {};
        float a = 1.0f;
        switch (color_type) {
        case 0: {
            const uint32_t v = bit_depth == 16 ? common::load_be16(s + 2 * i) : s[i];
            c[0] = c[1] = c[2] = v;
            if (keys.grey && v == keys.k[0]) a = 0.0f;
            break;
        }
        case 2:
            if (bit_depth == 16) {
                for (int k = 0; k < 3; k++) c[k] = common::load_be16(s + 6 * i + 2 * k);
            } else {
                for (int k = 0; k < 3; k++) c[k] = s[3 * i + k];
            }
            if (keys.rgb && c[0] == keys.k[0] && c[1] == keys.k[1] && c[2] == keys.k[2]) a = 0.0f;
            break;
        case 3: {
            const uint8_t idx = s[i];
            if (idx >= palette_count) {
                const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
                // An index past the palette gets the table's default colour directly, without
                // transfer or primaries. The continue still runs the loop's step, so the output
                // pointer keeps pace with i.
                _store_f32(o, black);
                continue;
            }
            for (int k = 0; k < 3; k++) c[k] = table[idx][k];
            a = (float)table[idx][3] / 255.0f;
            break;
        }
        case 4:
            if (bit_depth == 16) {
                c[0] = c[1] = c[2] = common::load_be16(s + 4 * i);
                a = (float)common::load_be16(s + 4 * i + 2) / amax;
            } else {
                c[0] = c[1] = c[2] = s[2 * i];
                a = (float)s[2 * i + 1] / amax;
            }
            break;
        default:
            if (bit_depth == 16) {
                for (int k = 0; k < 3; k++) c[k] = common::load_be16(s + 8 * i + 2 * k);
                a = (float)common::load_be16(s + 8 * i + 6) / amax;
            } else {
                for (int k = 0; k < 3; k++) c[k] = s[4 * i + k];
                a = (float)s[4 * i + 3] / amax;
            }
            break;
        }
        float v[4];
        for (int k = 0; k < 3; k++) v[k] = _decode_code(c[k], p);
        _png_apply_primaries(primaries, v);
        v[3] = a;
        _store_f32(o, v);
    }

    int64_t w = width, h = height;
    _orient(buffer.pixels, &w, &h, 16, header);
    _png_fill_output(out, &buffer, w, h, Image_Pixel_Type::F32, header, allocator);
    return true;
}

bool _png_convert_to_hdr_f32_lut(const uint8_t* samples, int64_t width, int64_t height, int bit_depth,
                                 int color_type, const uint8_t* palette, int64_t palette_capacity,
                                 int64_t palette_count, std::span<const uint8_t> trns, const Image_Header* header,
                                 Image* out, std::pmr::memory_resource* allocator) {
    const int64_t bytes = _output_bytes(width, height, 16);
    // The table loop below knows neither palettes nor transparency keys, so those images go to the
    // plain converter, as do small ones that would not repay the table. The size test comes first
    // so that width * height cannot overflow; the plain converter then reports that failure.
    if (!bytes || width * height < PNG_F32_TABLE_MIN_PIXELS || color_type == 3 || !trns.empty())
        return _png_convert_to_hdr_f32(samples, width, height, bit_depth, color_type, palette, palette_capacity,
                                       palette_count, trns, header, out, allocator);

    // The output first: when the caller's allocator is the temporary arena, the
    // table's scope must not release it.
    Png_Output_Buffer buffer;
    if (!_png_acquire_output(out, bytes, false, allocator, &buffer)) return false;
    common::Temp_Scope scope;
    int primaries = 1;
    const _Decode_Params p = _float_params(bit_depth, color_type, header, &primaries);
    // One entry per code value: 256 at depth 8, 65536 at depth 16. Samples index the table
    // unchecked, so each must be below 1 << bit_depth, unpacked but not scaled.
    const int64_t codes = (int64_t)1 << bit_depth;
    float* lin = (float*)_png_try_allocate(scope.allocator(), codes * (int64_t)sizeof(float), 16);
    if (!lin) {
        // The plain converter acquires its own output, so this one must go back first or a new
        // block would leak.
        _png_release_output(&buffer, allocator);
        return _png_convert_to_hdr_f32(samples, width, height, bit_depth, color_type, palette, palette_capacity,
                                       palette_count, trns, header, out, allocator);
    }
    // Filled by the same function the plain converter calls per sample, so both give the same
    // values.
    for (int64_t c = 0; c < codes; c++) lin[c] = _decode_code((uint32_t)c, p);
    const int64_t count = width * height;
    const float amax = (float)((1u << bit_depth) - 1u);
    const uint8_t* s = samples;
    uint8_t* o = buffer.pixels;
    const bool wide = bit_depth == 16;
    // Samples per pixel for types 0, 2, 4 and, by default, 6.
    const int spp = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
    const bool grey = color_type == 0 || color_type == 4;
    const bool alpha = color_type == 4 || color_type == 6;

    for (int64_t i = 0; i < count; i++, o += 16) {
        uint32_t c[4];
        for (int k = 0; k < spp; k++) {
            const int64_t at = i * spp + k;
            c[k] = wide ? common::load_be16(s + 2 * at) : s[at];
        }
        float v[4];
        if (grey) {
            v[0] = v[1] = v[2] = lin[c[0]];
        } else {
            for (int k = 0; k < 3; k++) v[k] = lin[c[k]];
        }
        _png_apply_primaries(primaries, v);
        // Alpha is the last sample of a pixel: c[1] for grey with alpha, c[3] for RGBA. It
        // bypasses the table because it is not colour.
        v[3] = alpha ? (float)c[spp - 1] / amax : 1.0f;
        _store_f32(o, v);
    }

    int64_t w = width, h = height;
    _orient(buffer.pixels, &w, &h, 16, header);
    _png_fill_output(out, &buffer, w, h, Image_Pixel_Type::F32, header, allocator);
    return true;
}

// ---------------------------------------------------------------------------
// EXIF orientation

bool _png_apply_exif_orientation(uint8_t* pixels, int64_t width, int64_t height, int64_t bytes_per_pixel,
                                 int orientation) {
    // Each test and the allocation come before the first write, so a false return means the pixels
    // are untouched.
    if (!pixels || width <= 0 || height <= 0 || bytes_per_pixel <= 0) return false;
    if (orientation < 2 || orientation > 8) return false;
    const int64_t bytes = _output_bytes(width, height, bytes_per_pixel);
    if (!bytes) return false;
    common::Temp_Scope scope;
    // The output is written over the input, and many pixels land where others have not been read
    // yet, so the source has to be a full copy.
    uint8_t* copy = _png_try_allocate(scope.allocator(), bytes, 16);
    if (!copy) return false;
    std::memcpy(copy, pixels, (size_t)bytes);

    const int64_t W = width, H = height;
    // Orientations 5 to 8 swap rows and columns, so output rows are H pixels wide. The byte count
    // stays the same and the buffer still fits.
    const int64_t out_w = orientation >= 5 ? H : W;
    const int64_t out_h = orientation >= 5 ? W : H;
    const size_t bpp = (size_t)bytes_per_pixel;
    for (int64_t i = 0; i < out_h; i++) {
        uint8_t* row = pixels + i * out_w * bytes_per_pixel;
        for (int64_t j = 0; j < out_w; j++) {
            // x and y are the source position for output row i, column j, so each output pixel is
            // written exactly once.
            int64_t x = 0, y = 0;
            switch (orientation) {
            case 2: x = W - 1 - j; y = i; break;
            case 3: x = W - 1 - j; y = H - 1 - i; break;
            case 4: x = j; y = H - 1 - i; break;
            case 5: x = i; y = j; break;
            // Quarter turn clockwise. For a 3 by 2 image the output is 2 wide and 3 high, and its
            // first pixel comes from x = 0, y = 1, the bottom left corner.
            case 6: x = i; y = H - 1 - j; break;
            case 7: x = W - 1 - i; y = H - 1 - j; break;
            // Orientation 8, a quarter turn anticlockwise: the first output pixel is the source's
            // top right one. The range test at the top leaves no other value for this branch.
            default: x = W - 1 - i; y = j; break;
            }
            // The two strides differ: the source is addressed by its own width W, the output row
            // by out_w.
            std::memcpy(row + j * bytes_per_pixel, copy + (y * W + x) * bytes_per_pixel, bpp);
        }
    }
    return true;
}

}  // namespace image
