// OpenEXR reader.
//
// A decode parses the header, checks every size the file claims against the
// file itself, then walks the offset table chunk by chunk (or tile by tile),
// decompresses each chunk into one reused buffer and converts its lines
// straight into the RGBA float result (through a row buffer when the data
// window and the output do not line up). All working memory comes from the
// calling thread's temporary arena and is released before returning.

#include "image/exr_internal.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

#include "common/bytes.h"
#include "common/cpu.h"
#include "common/memory.h"
#include "image/crc32_internal.h"
#include "image/inflate_internal.h"

namespace image {

static_assert(std::endian::native == std::endian::little, "samples are read as little-endian values");

namespace {

enum : uint8_t {
    _COMPRESSION_NONE = 0,
    _COMPRESSION_RLE = 1,
    _COMPRESSION_ZIPS = 2,
    _COMPRESSION_ZIP = 3,
    _COMPRESSION_PIZ = 4,
};

constexpr uint8_t _EXR_MAGIC[4] = {0x76, 0x2F, 0x31, 0x01};
constexpr uint8_t _FLAG_TILED = 0x02;
constexpr uint8_t _FLAG_DEEP = 0x08;
constexpr uint8_t _FLAG_MULTI_PART = 0x10;

// Upper bounds of how far one byte of chunk data can expand: an RLE run of two
// bytes gives at most 128, a deflate match of 258 bytes costs at least two
// bits, and a PIZ run of 255 values costs at least nine bits. Used to refuse
// files that claim more pixels than their data could ever hold.
constexpr int64_t _MAX_EXPANSION_RLE = 64;
constexpr int64_t _MAX_EXPANSION_DEFLATE = 1032;
constexpr int64_t _MAX_EXPANSION_PIZ = 1032;

constexpr int64_t _PIZ_BITMAP_SIZE = 8192;  // one bit per 16-bit value
constexpr int32_t _HUF_SHORT_ZEROCODE_RUN = 59;
constexpr int32_t _HUF_LONG_ZEROCODE_RUN = 63;
constexpr int32_t _HUF_SHORTEST_LONG_RUN = 2 + _HUF_LONG_ZEROCODE_RUN - _HUF_SHORT_ZEROCODE_RUN;
constexpr int32_t _HUF_MAX_CODE_BITS = 58;

}  // namespace

static inline bool _mul(int64_t a, int64_t b, int64_t* r) { return !__builtin_mul_overflow(a, b, r); }

// Allocation that reports failure with null instead of throwing.
static void* _try_alloc(std::pmr::memory_resource* mr, int64_t bytes, size_t alignment) {
    if (bytes <= 0 || (uint64_t)bytes > (uint64_t)PTRDIFF_MAX) return nullptr;
    try {
        return mr->allocate((size_t)bytes, alignment);
    } catch (...) {
        common::note_allocation_failure();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Header

static bool _name_equals(const uint8_t* s, int64_t len, const char* text) {
    size_t n = std::strlen(text);
    return (size_t)len == n && std::memcmp(s, text, n) == 0;
}

// Role of a channel from its base name (the part after the last '.').
static int64_t _role_of_base_name(const uint8_t* s, int64_t len) {
    static constexpr struct {
        const char* name;
        int64_t role;
    } NAMES[] = {
        {"R", EXR_ROLE_R}, {"r", EXR_ROLE_R}, {"red", EXR_ROLE_R},   {"Red", EXR_ROLE_R},
        {"G", EXR_ROLE_G}, {"g", EXR_ROLE_G}, {"green", EXR_ROLE_G}, {"Green", EXR_ROLE_G},
        {"B", EXR_ROLE_B}, {"b", EXR_ROLE_B}, {"blue", EXR_ROLE_B},  {"Blue", EXR_ROLE_B},
        {"A", EXR_ROLE_A}, {"a", EXR_ROLE_A}, {"alpha", EXR_ROLE_A}, {"Alpha", EXR_ROLE_A},
        {"Y", EXR_ROLE_LUMINANCE}, {"y", EXR_ROLE_LUMINANCE}, {"L", EXR_ROLE_LUMINANCE}, {"l", EXR_ROLE_LUMINANCE},
    };
    for (const auto& n : NAMES)
        if (_name_equals(s, len, n.name)) return n.role;
    return EXR_ROLE_NONE;
}

// Walks a channel list, filling the channel table, the pixel size and the roles.
static void _parse_channel_list(const uint8_t* v, int64_t size, Exr_Metadata* m) {
    bool prefixed[EXR_MAX_CHANNELS] = {};
    int64_t holder[5] = {-1, -1, -1, -1, -1};
    int64_t q = 0;
    while (q < size) {
        const uint8_t* nul = (const uint8_t*)std::memchr(v + q, 0, (size_t)(size - q));
        if (!nul) break;
        int64_t name_len = nul - (v + q);
        if (name_len == 0) break;
        const uint8_t* name = v + q;
        int64_t fixed = q + name_len + 1;
        if (size - fixed < 16) break;
        uint32_t pixel_type = common::load_le32(v + fixed);
        int32_t xs = int32_t(common::load_le32(v + fixed + 8));
        int32_t ys = int32_t(common::load_le32(v + fixed + 12));
        q = fixed + 16;

        int64_t bytes = pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        m->bytes_per_pixel += bytes;  // at most a quarter of the attribute size: cannot overflow
        if (pixel_type != EXR_PIXEL_HALF) m->has_float_samples = true;
        if (m->channel_count >= EXR_MAX_CHANNELS) continue;

        int64_t index = m->channel_count++;
        Exr_Channel& c = m->channels[index];
        c.pixel_type = pixel_type;
        c.bytes_per_sample = bytes;
        c.x_sampling = xs < 1 ? 1 : xs;
        c.y_sampling = ys < 1 ? 1 : ys;
        c.role = EXR_ROLE_NONE;

        const uint8_t* base = name;
        int64_t base_len = name_len;
        for (int64_t i = name_len - 1; i >= 0; i--) {
            if (name[i] == '.') {
                if (i + 1 < name_len) {
                    base = name + i + 1;
                    base_len = name_len - i - 1;
                    prefixed[index] = true;
                }
                break;
            }
        }
        int64_t role = _role_of_base_name(base, base_len);
        if (role == EXR_ROLE_NONE) continue;
        int64_t h = holder[role];
        if (h < 0) {
            holder[role] = index;
            c.role = role;
        } else if (!prefixed[index] && prefixed[h]) {
            // An unprefixed name beats a layer's channel: R beats diffuse.R.
            m->channels[h].role = EXR_ROLE_NONE;
            holder[role] = index;
            c.role = role;
        }
    }
    m->luminance_only = holder[EXR_ROLE_R] < 0 && holder[EXR_ROLE_G] < 0 && holder[EXR_ROLE_B] < 0 &&
                        holder[EXR_ROLE_LUMINANCE] >= 0;
}

// Moves `*pos` past one header (attributes up to the empty name ending it).
static bool _skip_exr_header(const uint8_t* bytes, int64_t length, int64_t* pos) {
    for (;;) {
        for (int text = 0; text < 2; text++) {  // name, then type
            if (*pos >= length) return false;
            const uint8_t* nul = (const uint8_t*)std::memchr(bytes + *pos, 0, (size_t)(length - *pos));
            if (!nul) return false;
            const int64_t len = nul - (bytes + *pos);
            *pos += len + 1;
            if (text == 0 && len == 0) return true;
        }
        if (length - *pos < 4) return false;
        const int32_t size = int32_t(common::load_le32(bytes + *pos));
        *pos += 4;
        if (size < 0 || size > length - *pos) return false;
        *pos += size;
    }
}

// What keeps a well-formed file from being decoded, named for the message that
// refuses it; null when nothing does.
static const char* _unsupported_kind(const Exr_Metadata* m, bool deep) {
    static const char* const COMPRESSIONS[] = {"compression PXR24", "compression B44", "compression B44A",
                                               "compression DWAA", "compression DWAB"};
    if (deep) return "deep data";
    if (m->compression > _COMPRESSION_PIZ)
        return m->compression - _COMPRESSION_PIZ <= 5 ? COMPRESSIONS[m->compression - _COMPRESSION_PIZ - 1]
                                                      : "an unknown compression";
    // Every sample is laid out one per pixel; a subsampled channel would shift
    // every channel after it.
    for (int64_t c = 0; c < m->channel_count; c++)
        if (m->channels[c].x_sampling != 1 || m->channels[c].y_sampling != 1) return "subsampled chroma channels";
    return nullptr;
}

bool _parse_exr_metadata(const uint8_t* bytes, int64_t length, Exr_Metadata* out) {
    if (!out) return false;
    *out = {};
    Exr_Metadata* m = out;
    if (!bytes || length < 8) return false;
    if (std::memcmp(bytes, _EXR_MAGIC, 4) != 0 || bytes[4] != 2) return false;
    uint8_t flags = bytes[5];
    // Deep data has a header like any other file; only its chunks differ.
    bool deep = (flags & _FLAG_DEEP) != 0;
    // A multi-part file is read as its first part: the first header describes
    // it, and its chunks carry a part number before the single-part layout.
    const bool multi_part = (flags & _FLAG_MULTI_PART) != 0;
    m->tiled = (flags & _FLAG_TILED) != 0;

    bool have_data_window = false, have_display_window = false, have_env_map = false;
    int32_t data_window[4] = {}, display_window[4] = {};
    int64_t pos = 8;
    for (;;) {
        if (pos >= length) return false;
        const uint8_t* name = bytes + pos;
        const uint8_t* nul = (const uint8_t*)std::memchr(name, 0, (size_t)(length - pos));
        if (!nul) return false;
        int64_t name_len = nul - name;
        pos += name_len + 1;
        if (name_len == 0) break;
        if (pos >= length) return false;
        const uint8_t* type = bytes + pos;
        nul = (const uint8_t*)std::memchr(type, 0, (size_t)(length - pos));
        if (!nul) return false;
        int64_t type_len = nul - type;
        pos += type_len + 1;
        if (length - pos < 4) return false;
        int32_t size = int32_t(common::load_le32(bytes + pos));
        pos += 4;
        if (size < 0 || size > length - pos) return false;
        const uint8_t* v = bytes + pos;
        pos += size;

        if (_name_equals(name, name_len, "dataWindow") && _name_equals(type, type_len, "box2i") && size == 16) {
            for (int i = 0; i < 4; i++) data_window[i] = int32_t(common::load_le32(v + 4 * i));
            have_data_window = true;
        } else if (_name_equals(name, name_len, "displayWindow") && _name_equals(type, type_len, "box2i") &&
                   size == 16) {
            for (int i = 0; i < 4; i++) display_window[i] = int32_t(common::load_le32(v + 4 * i));
            have_display_window = true;
        } else if (_name_equals(name, name_len, "compression") && size == 1) {
            m->compression = v[0];
        } else if (_name_equals(name, name_len, "envmap") &&
                   (_name_equals(type, type_len, "envmap") || _name_equals(type, type_len, "string")) && size == 1) {
            if (v[0] == 0 || v[0] == 1) {
                m->env_map = v[0] == 0 ? 1 : 2;
                have_env_map = true;
            }
        } else if (_name_equals(name, name_len, "tiles") && _name_equals(type, type_len, "tiledesc") && size > 8) {
            m->tiled = true;
            m->tile_width = common::load_le32(v);
            m->tile_height = common::load_le32(v + 4);
            m->tile_level_mode = v[8] & 15;
        } else if (_name_equals(name, name_len, "channels") && _name_equals(type, type_len, "chlist")) {
            _parse_channel_list(v, size, m);
        } else if (multi_part && _name_equals(name, name_len, "type") && _name_equals(type, type_len, "string")) {
            const std::string_view part_type((const char*)v, (size_t)size);
            if (part_type.starts_with("deep")) deep = true;
            if (part_type == "tiledimage") m->tiled = true;
        }
    }
    if (multi_part) {
        // The other parts' headers, up to the empty header ending the list;
        // the first part's offset table follows it.
        for (;;) {
            if (pos >= length) return false;
            if (bytes[pos] == 0) {
                pos++;
                break;
            }
            if (!_skip_exr_header(bytes, length, &pos)) return false;
        }
        m->chunk_prefix = 4;
    }

    if (!have_data_window || data_window[2] < data_window[0] || data_window[3] < data_window[1]) return false;
    std::memcpy(m->data_window, data_window, sizeof data_window);
    if (have_display_window && display_window[2] >= display_window[0] && display_window[3] >= display_window[1]) {
        std::memcpy(m->display_window, display_window, sizeof display_window);
    } else {
        std::memcpy(m->display_window, data_window, sizeof data_window);
    }
    m->width = (int64_t)m->display_window[2] - m->display_window[0] + 1;
    m->height = (int64_t)m->display_window[3] - m->display_window[1] + 1;
    m->has_display_window = true;
    if (!have_env_map && m->height == 6 * m->width) m->env_map = 2;
    if (m->channel_count < 1 || m->bytes_per_pixel <= 0) return false;
    m->offset_table_offset = pos;
    m->unsupported = _unsupported_kind(m, deep);
    m->valid = true;
    return true;
}

bool _parse_exr_header_and_metadata(const uint8_t* bytes, int64_t length, Image_Header* out) {
    if (!out) return false;
    *out = {};
    Exr_Metadata m;
    if (!_parse_exr_metadata(bytes, length, &m)) return false;
    Image_Header h = {};
    h.width = m.env_map == 2 ? 4 * m.width : m.width;
    h.height = m.env_map == 2 ? 2 * m.width : m.height;
    h.stored_width = m.width;
    h.stored_height = m.height;
    h.channels = m.channel_count;
    h.bit_depth = m.has_float_samples ? 32 : 16;
    h.format = Image_Format_Kind::EXR;
    h.env_map = m.env_map;
    h.is_16_bit = !m.has_float_samples;
    h.is_hdr = true;
    h.unsupported = m.unsupported;
    h.valid = true;
    *out = h;
    return true;
}

// ---------------------------------------------------------------------------
// Sample conversion

float _exr_half_to_float(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 31;
    uint32_t mantissa = h & 1023;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int shift = std::countl_zero(mantissa) - 21;  // leading zeros within 10 bits, plus one
            mantissa = (mantissa << shift) & 1023;
            bits = sign | ((uint32_t)(113 - shift) << 23) | (mantissa << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

// Special values: NaN and negative infinity become 0, positive infinity the
// largest finite value of the sample type.
static inline float _sanitize(float v, float pos_inf) {
    if (v != v) return 0.0f;
    if (std::isinf(v)) return v > 0 ? pos_inf : 0.0f;
    return v;
}

static void _convert_channel(const uint8_t* src, uint32_t pixel_type, int64_t count, float* out, int stride,
                             int components) {
    switch (pixel_type) {
    case EXR_PIXEL_HALF: {
        int64_t i = 0;
#if defined(__SSE4_1__)
        // Four samples per step, the same arithmetic as the scalar road below.
        const __m128i m_abs = _mm_set1_epi32(0x7FFF), m_exp = _mm_set1_epi32(0x7C00), m_sign = _mm_set1_epi32(0x8000);
        const __m128 scale = _mm_set1_ps(0x1p112f), half_max = _mm_set1_ps(65504.0f);
        for (; i + 4 <= count; i += 4) {
            __m128i h = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i*)(src + 2 * i)));
            __m128 f = _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, m_abs), 13)), scale);
            f = _mm_or_ps(f, _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, m_sign), 16)));
            __m128i special = _mm_cmpeq_epi32(_mm_and_si128(h, m_exp), m_exp);
            __m128 special_value = _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(h, m_exp)), half_max);
            f = _mm_blendv_ps(f, special_value, _mm_castsi128_ps(special));
            alignas(16) float v[4];
            _mm_store_ps(v, f);
            for (int k = 0; k < 4; k++)
                for (int c = 0; c < components; c++) out[(i + k) * stride + c] = v[k];
        }
#endif
        for (; i < count; i++) {
            uint16_t h = common::load_le16(src + 2 * i);
            float v;
            if ((h & 0x7C00) == 0x7C00) {
                v = (h & 1023) || (h & 0x8000) ? 0.0f : 65504.0f;
            } else {
                // Exponent rebias by one multiplication (exact, subnormals included).
                v = std::bit_cast<float>((uint32_t)(h & 0x7FFF) << 13) * 0x1p112f;
                if (h & 0x8000) v = -v;
            }
            for (int c = 0; c < components; c++) out[i * stride + c] = v;
        }
        break;
    }
    case EXR_PIXEL_FLOAT:
        for (int64_t i = 0; i < count; i++) {
            float v;
            std::memcpy(&v, src + 4 * i, 4);
            v = _sanitize(v, 1e30f);
            for (int c = 0; c < components; c++) out[i * stride + c] = v;
        }
        break;
    case EXR_PIXEL_UINT:
        for (int64_t i = 0; i < count; i++) {
            float v = (float)((double)common::load_le32(src + 4 * i) / 4294967295.0);
            for (int c = 0; c < components; c++) out[i * stride + c] = v;
        }
        break;
    default:
        for (int64_t i = 0; i < count; i++)
            for (int c = 0; c < components; c++) out[i * stride + c] = 0.0f;
        break;
    }
}

static void _fill_rgba(float* px, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        px[4 * i + 0] = 0.0f;
        px[4 * i + 1] = 0.0f;
        px[4 * i + 2] = 0.0f;
        px[4 * i + 3] = 1.0f;
    }
}

#if defined(__SSE4_1__)
// Four samples of one channel as floats, with the special-value rules.
static inline __m128 _load4(const uint8_t* src, uint32_t pixel_type, int64_t i) {
    switch (pixel_type) {
    case EXR_PIXEL_HALF: {
        const __m128i m_abs = _mm_set1_epi32(0x7FFF), m_exp = _mm_set1_epi32(0x7C00), m_sign = _mm_set1_epi32(0x8000);
        __m128i h = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i*)(src + 2 * i)));
        __m128 f = _mm_mul_ps(_mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, m_abs), 13)), _mm_set1_ps(0x1p112f));
        f = _mm_or_ps(f, _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, m_sign), 16)));
        __m128i special = _mm_cmpeq_epi32(_mm_and_si128(h, m_exp), m_exp);
        __m128 special_value = _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(h, m_exp)), _mm_set1_ps(65504.0f));
        return _mm_blendv_ps(f, special_value, _mm_castsi128_ps(special));
    }
    case EXR_PIXEL_FLOAT: {
        __m128 v = _mm_loadu_ps((const float*)(const void*)(src + 4 * i));
        __m128 bad = _mm_cmpunord_ps(v, v);
        __m128 inf = _mm_cmpeq_ps(_mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))),
                                  _mm_set1_ps(INFINITY));
        __m128 pos_inf = _mm_and_ps(inf, _mm_cmpgt_ps(v, _mm_setzero_ps()));
        v = _mm_andnot_ps(_mm_or_ps(bad, inf), v);
        return _mm_blendv_ps(v, _mm_set1_ps(1e30f), pos_inf);
    }
    case EXR_PIXEL_UINT: {
        float f[4];
        for (int k = 0; k < 4; k++) f[k] = (float)((double)common::load_le32(src + 4 * (i + k)) / 4294967295.0);
        return _mm_loadu_ps(f);
    }
    default: return _mm_setzero_ps();
    }
}
#endif

void _exr_unpack_scanline_channels_f32(const Exr_Metadata* meta, const uint8_t* line, int64_t line_len,
                                       int64_t pixel_count, float* out_rgba) {
    // Where each of R, G, B and A comes from (null: the fill value).
    const uint8_t* src[4] = {};
    uint32_t type[4] = {};
    int64_t off = 0;
    for (int64_t c = 0; c < meta->channel_count; c++) {
        const Exr_Channel& ch = meta->channels[c];
        int64_t need = pixel_count * ch.bytes_per_sample;
        if (need > line_len - off) break;
        if (ch.role >= EXR_ROLE_R && ch.role <= EXR_ROLE_A) {
            src[ch.role] = line + off;
            type[ch.role] = ch.pixel_type;
        } else if (ch.role == EXR_ROLE_LUMINANCE && meta->luminance_only) {
            for (int k = 0; k < 3; k++) {
                src[k] = line + off;
                type[k] = ch.pixel_type;
            }
        }
        off += need;
    }
    int64_t i = 0;
#if defined(__SSE4_1__)
    // Four pixels per step: four channel vectors, transposed into pixels.
    for (; i + 4 <= pixel_count; i += 4) {
        __m128 v[4];
        for (int k = 0; k < 4; k++)
            v[k] = src[k] ? _load4(src[k], type[k], i) : _mm_set1_ps(k == 3 ? 1.0f : 0.0f);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (int k = 0; k < 4; k++) _mm_storeu_ps(out_rgba + 4 * (i + k), v[k]);
    }
#endif
    if (i < pixel_count) {
        _fill_rgba(out_rgba + 4 * i, pixel_count - i);
        for (int k = 0; k < 4; k++)
            if (src[k]) {
                int64_t size = type[k] == EXR_PIXEL_HALF ? 2 : 4;
                _convert_channel(src[k] + size * i, type[k], pixel_count - i, out_rgba + 4 * i + k, 4, 1);
            }
    }
}

// ---------------------------------------------------------------------------
// RLE and ZIP

// Undoes the byte predictor in place and the even/odd split into `dst`.
static void _undo_predictor_and_interleave(uint8_t* t, int64_t n, uint8_t* dst) {
    int64_t i = 1;
#if defined(__SSE4_1__)
    // Running sums 16 bytes at a time: four shifted adds inside the block,
    // then the last byte of the block before.
    if (n >= 17) {
        const __m128i bias = _mm_set1_epi8((char)0x80), last = _mm_set1_epi8(15);
        __m128i carry = _mm_set1_epi8((char)t[0]);
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_sub_epi8(_mm_loadu_si128((const __m128i*)(t + i)), bias);
            x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            x = _mm_add_epi8(x, carry);
            _mm_storeu_si128((__m128i*)(t + i), x);
            carry = _mm_shuffle_epi8(x, last);
        }
    }
#endif
    for (; i < n; i++) t[i] = (uint8_t)(t[i - 1] + t[i] - 128);
    int64_t half = (n + 1) / 2;
    const uint8_t* a = t;
    const uint8_t* b = t + half;
    int64_t pairs = n / 2;
    int64_t k = 0;
#if defined(__SSE4_1__)
    for (; k + 16 <= pairs; k += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(a + k));
        __m128i y = _mm_loadu_si128((const __m128i*)(b + k));
        _mm_storeu_si128((__m128i*)(dst + 2 * k), _mm_unpacklo_epi8(x, y));
        _mm_storeu_si128((__m128i*)(dst + 2 * k + 16), _mm_unpackhi_epi8(x, y));
    }
#endif
    for (; k < pairs; k++) {
        dst[2 * k] = a[k];
        dst[2 * k + 1] = b[k];
    }
    if (n & 1) dst[n - 1] = a[half - 1];
}

bool _exr_decompress_rle_chunk(const uint8_t* src, int64_t src_len, uint8_t* scratch, int64_t scratch_len,
                               uint8_t* dst, int64_t expected) {
    if (!src || !scratch || !dst || expected <= 0 || scratch_len < expected || src_len < 0) return false;
    int64_t in = 0, pos = 0;
    while (in < src_len && pos < expected) {
        int8_t count = (int8_t)src[in++];
        if (count < 0) {
            int64_t k = -(int64_t)count;
            if (k > src_len - in || k > expected - pos) return false;
            std::memcpy(scratch + pos, src + in, (size_t)k);
            in += k;
            pos += k;
        } else {
            int64_t k = (int64_t)count + 1;
            if (in >= src_len || k > expected - pos) return false;
            std::memset(scratch + pos, src[in++], (size_t)k);
            pos += k;
        }
    }
    if (pos != expected) return false;
    _undo_predictor_and_interleave(scratch, expected, dst);
    return true;
}

bool _exr_decompress_zip_chunk(const uint8_t* src, int64_t src_len, uint8_t* dst, int64_t expected) {
    // Two header bytes, at least one byte of deflate data, the Adler-32 trailer.
    if (!src || !dst || expected <= 0 || src_len < 7) return false;
    int64_t cap;
    if (__builtin_add_overflow(expected, INFLATE_OUTPUT_SLACK, &cap)) return false;
    uint8_t* t = _acquire_tls_inflate_slice(cap);
    if (!t) return false;
    // The inflater checks the zlib header and requires the stream to end with
    // exactly `expected` bytes; the chunk holds nothing after the stream but
    // its Adler-32, which is checked here.
    Inflate_Result r = _fast_png_inflate_stream({}, src, src_len, -1, nullptr, 0, t, cap, expected, false);
    if (!r.ok || r.produced != expected) return false;
    const uint8_t* tail = src + src_len - 4;
    uint32_t stored = ((uint32_t)tail[0] << 24) | ((uint32_t)tail[1] << 16) | ((uint32_t)tail[2] << 8) | tail[3];
    if (adler32(t, (size_t)expected, 1) != stored) return false;
    _undo_predictor_and_interleave(t, expected, dst);
    return true;
}

// ---------------------------------------------------------------------------
// PIZ: Huffman

namespace {

// Most-significant-bit-first reader over a bounded byte range.
struct _Msb_Bits {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t c = 0;
    int lc = 0;

    bool need(int n) {
        while (lc < n) {
            if (p >= end) return false;
            c = (c << 8) | *p++;
            lc += 8;
        }
        return true;
    }
    uint32_t take(int n) {
        lc -= n;
        return (uint32_t)((c >> lc) & ((1ull << n) - 1));
    }
};

}  // namespace

// The first symbol from `i` on (up to iM) that has a code; iM + 1 when none.
// Most of a table's range is usually unused, so zeros are passed 8 at a time.
static inline int32_t _next_used(const uint64_t* enc_table, int32_t i, int32_t iM) {
    while ((int64_t)i + 8 <= (int64_t)iM + 1) {
        const uint64_t* e = enc_table + i;
        if ((e[0] | e[1] | e[2] | e[3] | e[4] | e[5] | e[6] | e[7]) != 0) break;
        i += 8;
    }
    while (i <= iM && enc_table[i] == 0) i++;
    return i;
}

// Reads the code lengths of symbols im..iM (6 bits each, with the short and
// long zero runs) and counts the codes of every length in `n`. With `used`,
// every symbol that gets a code is listed there in symbol order and the zero
// runs are passed over without touching the table: a table reused across
// chunks then holds stale entries only for symbols that are never looked up.
// Without `used`, the runs are written as zeros.
static bool _huf_read_lengths(_Msb_Bits* bits, int32_t im, int32_t iM, uint64_t* enc_table, uint64_t* n,
                              int32_t* used, int64_t* n_used) {
    int64_t count = 0;
    for (int32_t i = im; i <= iM; i++) {
        if (!bits->need(6)) return false;
        uint32_t l = bits->take(6);
        if (l < (uint32_t)_HUF_SHORT_ZEROCODE_RUN) {
            enc_table[i] = l;
            n[l]++;
            if (used && l != 0) used[count++] = i;
            continue;
        }
        int32_t run;
        if (l == (uint32_t)_HUF_LONG_ZEROCODE_RUN) {
            if (!bits->need(8)) return false;
            run = (int32_t)bits->take(8) + _HUF_SHORTEST_LONG_RUN;
        } else {
            run = (int32_t)l - _HUF_SHORT_ZEROCODE_RUN + 2;
        }
        if (run > iM - i + 1) return false;
        if (!used) std::memset(enc_table + i, 0, (size_t)run * sizeof(uint64_t));
        i += run - 1;
    }
    if (n_used) *n_used = count;
    return true;
}

// Canonical codes: the longest codes take the smallest values. Turns the
// per-length counts in `n` into the first code of every length.
static void _huf_first_codes(uint64_t* n) {
    uint64_t c = 0;
    for (int l = _HUF_MAX_CODE_BITS; l > 0; l--) {
        uint64_t next = (c + n[l]) >> 1;
        n[l] = c;
        c = next;
    }
}

bool _huf_unpack_enc_table(const uint8_t** in, int64_t in_len, int32_t im, int32_t iM, uint64_t* enc_table) {
    if (!in || !*in || !enc_table || in_len < 0 || im < 0 || iM >= EXR_HUF_ENC_SIZE || im > iM) return false;
    _Msb_Bits bits{*in, *in + in_len};
    uint64_t n[_HUF_MAX_CODE_BITS + 1] = {};  // codes per length
    if (!_huf_read_lengths(&bits, im, iM, enc_table, n, nullptr, nullptr)) return false;
    *in = bits.p;
    _huf_first_codes(n);
    for (int32_t i = _next_used(enc_table, im, iM); i <= iM; i = _next_used(enc_table, i + 1, iM)) {
        uint64_t l = enc_table[i];
        enc_table[i] = l | (n[l]++ << 6);
    }
    return true;
}

// As `_huf_unpack_enc_table`, listing the symbols with a code in `used` and
// assigning codes to those alone.
static bool _huf_unpack_listed(const uint8_t** in, int64_t in_len, int32_t im, int32_t iM, uint64_t* enc_table,
                               int32_t* used, int64_t* n_used) {
    _Msb_Bits bits{*in, *in + in_len};
    uint64_t n[_HUF_MAX_CODE_BITS + 1] = {};
    if (!_huf_read_lengths(&bits, im, iM, enc_table, n, used, n_used)) return false;
    *in = bits.p;
    _huf_first_codes(n);
    for (int64_t k = 0; k < *n_used; k++) {
        uint64_t l = enc_table[used[k]];
        enc_table[used[k]] = l | (n[l]++ << 6);
    }
    return true;
}

// Decoding table from the symbols listed in `used` (symbol order), the
// general way: clear, place every code, and fail on any collision. `work`
// holds 3 * n_used entries.
static bool _huf_build_dec_general(const uint64_t* enc_table, const int32_t* used, int64_t n_used, int32_t* work,
                                   Exr_Huf_Dec* dec_table) {
    for (int64_t i = 0; i < EXR_HUF_DEC_SIZE; i++) dec_table[i] = {};
    // An entry is a short code when `len` is set; otherwise `lit` counts the
    // long codes that share its 14-bit prefix. `work` holds the long symbols
    // in symbol order, then the same ordered by length, then the lists.
    int32_t* longs = work;
    int64_t long_total = 0;
    int64_t per_length[_HUF_MAX_CODE_BITS + 1] = {};
    for (int64_t k = 0; k < n_used; k++) {
        int32_t i = used[k];
        uint64_t code = enc_table[i] >> 6;
        int l = (int)(enc_table[i] & 63);
        if (l == 0) continue;
        if (l > _HUF_MAX_CODE_BITS || (code >> l) != 0) return false;
        if (l > EXR_HUF_DEC_BITS) {
            Exr_Huf_Dec& e = dec_table[code >> (l - EXR_HUF_DEC_BITS)];
            if (e.len) return false;
            e.lit++;
            longs[long_total++] = i;
            per_length[l]++;
        } else {
            uint64_t first = code << (EXR_HUF_DEC_BITS - l);
            uint64_t count = 1ull << (EXR_HUF_DEC_BITS - l);
            for (uint64_t j = 0; j < count; j++) {
                Exr_Huf_Dec& e = dec_table[first + j];
                if (e.len || e.lit) return false;
                e.len = l;
                e.lit = i;
            }
        }
    }
    if (long_total == 0) return true;
    int32_t* by_length = longs + n_used;
    int32_t* lists = by_length + n_used;
    int64_t next = 0;
    for (int64_t i = 0; i < EXR_HUF_DEC_SIZE; i++) {
        Exr_Huf_Dec& e = dec_table[i];
        if (e.len || !e.lit) continue;
        e.p = lists + next;
        next += e.lit;
        e.lit = 0;
    }
    // Each list is ordered by its codes aligned to the longest length:
    // canonical codes put longer codes first and, within one length, follow
    // the symbol order. Decoding then finds a long code by binary search.
    int64_t start[_HUF_MAX_CODE_BITS + 1] = {};
    for (int l = _HUF_MAX_CODE_BITS; l > EXR_HUF_DEC_BITS + 1; l--) start[l - 1] = start[l] + per_length[l];
    for (int64_t k = 0; k < long_total; k++) {
        int32_t i = longs[k];
        by_length[start[enc_table[i] & 63]++] = i;
    }
    for (int64_t k = 0; k < long_total; k++) {
        int32_t sym = by_length[k];
        int l = (int)(enc_table[sym] & 63);
        Exr_Huf_Dec& e = dec_table[(enc_table[sym] >> 6) >> (l - EXR_HUF_DEC_BITS)];
        e.p[e.lit++] = sym;
    }
    return true;
}

// Decoding table from the symbols listed in `used` (symbol order) in one
// ascending sweep, writing every entry exactly once. Canonical codes taken
// longest first, and in symbol order within a length, come in ascending
// order; then short codes fill their ranges, the gaps between them are
// cleared, and the long codes of one 14-bit prefix arrive one after the other
// and form its list in the order the general way gives it. Returns false as
// soon as the codes are not like that (out of order, overlapping, a bad
// length or code); the general way then decides. `work` holds 2 * n_used
// entries.
static bool _huf_build_dec_sweep(const uint64_t* enc_table, const int32_t* used, int64_t n_used, int32_t* work,
                                 Exr_Huf_Dec* dec_table) {
    int64_t start[_HUF_MAX_CODE_BITS + 2] = {};
    for (int64_t k = 0; k < n_used; k++) {
        uint64_t l = enc_table[used[k]] & 63;
        if (l == 0 || l > (uint64_t)_HUF_MAX_CODE_BITS) return false;
        start[l]++;
    }
    int64_t pos = 0;
    for (int l = _HUF_MAX_CODE_BITS; l > 0; l--) {
        int64_t c = start[l];
        start[l] = pos;
        pos += c;
    }
    int32_t* order = work;
    int32_t* lists = work + n_used;
    for (int64_t k = 0; k < n_used; k++) order[start[enc_table[used[k]] & 63]++] = used[k];

    int64_t filled = 0;  // entries below are written
    int64_t next_list = 0;
    for (int64_t k = 0; k < n_used; k++) {
        const int32_t sym = order[k];
        const uint64_t code = enc_table[sym] >> 6;
        const int l = (int)(enc_table[sym] & 63);
        if ((code >> l) != 0) return false;
        if (l > EXR_HUF_DEC_BITS) {
            const int64_t idx = (int64_t)(code >> (l - EXR_HUF_DEC_BITS));
            if (idx + 1 == filled && !dec_table[idx].len && dec_table[idx].p) {
                dec_table[idx].lit++;
                lists[next_list++] = sym;
                continue;
            }
            if (idx < filled) return false;
            for (; filled < idx; filled++) dec_table[filled] = {};
            dec_table[idx] = {0, 1, lists + next_list};
            lists[next_list++] = sym;
            filled = idx + 1;
        } else {
            const int64_t first = (int64_t)(code << (EXR_HUF_DEC_BITS - l));
            const int64_t count = (int64_t)1 << (EXR_HUF_DEC_BITS - l);
            if (first < filled) return false;
            for (; filled < first; filled++) dec_table[filled] = {};
            for (int64_t j = 0; j < count; j++) dec_table[first + j] = {l, sym, nullptr};
            filled = first + count;
        }
    }
    for (; filled < EXR_HUF_DEC_SIZE; filled++) dec_table[filled] = {};
    return true;
}

// `work` holds 3 * n_used entries.
static bool _huf_build_dec_listed(const uint64_t* enc_table, const int32_t* used, int64_t n_used, int32_t* work,
                                  Exr_Huf_Dec* dec_table) {
    if (_huf_build_dec_sweep(enc_table, used, n_used, work, dec_table)) return true;
    return _huf_build_dec_general(enc_table, used, n_used, work, dec_table);
}

bool _huf_build_dec_table(const uint64_t* enc_table, int32_t im, int32_t iM, Exr_Huf_Dec* dec_table,
                          std::pmr::memory_resource* allocator) {
    if (!enc_table || !dec_table || im < 0 || iM >= EXR_HUF_ENC_SIZE || im > iM) return false;
    if (!allocator) allocator = std::pmr::get_default_resource();
    // Room for every symbol of the range: the list of symbols with a code,
    // then the working space of the builders.
    const int64_t range = (int64_t)iM - im + 1;
    int32_t* used = (int32_t*)_try_alloc(allocator, 4 * range * (int64_t)sizeof(int32_t), alignof(int32_t));
    if (!used) return false;
    int64_t n_used = 0;
    for (int32_t i = _next_used(enc_table, im, iM); i <= iM; i = _next_used(enc_table, i + 1, iM))
        if (enc_table[i] & 63) used[n_used++] = i;
    return _huf_build_dec_listed(enc_table, used, n_used, used + n_used, dec_table);
}

// The 64 bits of the stream from bit `pos` on, most significant first; bits
// past the end of the data read as 0.
static inline uint64_t _peek_bits(const uint8_t* in, int64_t n_bytes, int64_t pos) {
    int64_t b = pos >> 3;
    int shift = (int)(pos & 7);
    uint64_t v;
    uint8_t extra;
    if (n_bytes - b >= 9) {
        std::memcpy(&v, in + b, 8);
        v = __builtin_bswap64(v);
        extra = in[b + 8];
    } else {
        uint8_t tmp[9] = {};
        if (n_bytes > b) std::memcpy(tmp, in + b, (size_t)(n_bytes - b));
        std::memcpy(&v, tmp, 8);
        v = __builtin_bswap64(v);
        extra = tmp[8];
    }
    return shift ? (v << shift) | (extra >> (8 - shift)) : v;
}

// The decoder proper, compiled once for the baseline and once for processors
// with BMI2, whose one-cycle variable shifts shorten the bit buffer's chain.
__attribute__((always_inline)) static inline bool _huf_decode_body(const uint64_t* enc_table,
                                                                   const Exr_Huf_Dec* dec_table, const uint8_t* in,
                                                                   int64_t n_bits, int32_t rlc, int64_t n_out,
                                                                   uint16_t* out) {
    const int64_t n_bytes = (n_bits + 7) / 8;
    const uint8_t* const end = in + n_bytes;

    // A compact first level over the next 12 bits (32 KiB): one or two whole
    // codes that fit in them, as bits consumed (0-5), count (6-7), first
    // symbol (8-24) and second symbol (25-41). A count of 0 sends the lookup
    // on to the full table, and so does the run-length symbol (its count
    // follows it).
    constexpr int FAST_BITS = 12;
    uint64_t fast[1 << FAST_BITS];
    for (uint64_t i = 0; i < (1u << FAST_BITS); i++) {
        const Exr_Huf_Dec& e1 = dec_table[i << (EXR_HUF_DEC_BITS - FAST_BITS)];
        if (!e1.len || e1.len > FAST_BITS || e1.lit == rlc) {
            fast[i] = 0;
            continue;
        }
        uint64_t f = (uint64_t)e1.len | (1u << 6) | ((uint64_t)e1.lit << 8);
        int rest = FAST_BITS - e1.len;
        if (e1.lit != rlc && rest > 0) {
            uint64_t next = (i << e1.len) & ((1u << FAST_BITS) - 1);
            const Exr_Huf_Dec& e2 = dec_table[next << (EXR_HUF_DEC_BITS - FAST_BITS)];
            if (e2.len && e2.len <= rest && e2.lit != rlc)
                f = (uint64_t)(e1.len + e2.len) | (2u << 6) | ((uint64_t)e1.lit << 8) | ((uint64_t)e2.lit << 25);
        }
        fast[i] = f;
    }

    // Bit buffer: `cnt` valid bits at the top of `buf`; bits past the data read as 0.
    const uint8_t* p = in;
    uint64_t buf = 0;
    int cnt = 0;
    auto refill = [&] {
        if (end - p >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            buf |= __builtin_bswap64(v) >> cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
        } else {
            while (cnt <= 56 && p < end) {
                buf |= (uint64_t)*p++ << (56 - cnt);
                cnt += 8;
            }
        }
    };
    auto reposition = [&](int64_t bit) {
        p = in + (bit >> 3);
        buf = 0;
        cnt = 0;
        refill();
        int skip = (int)(bit & 7);
        buf <<= skip;
        cnt -= skip;
    };

    const uint64_t mask58 = ((uint64_t)1 << _HUF_MAX_CODE_BITS) - 1;
    int64_t pos = 0;  // bits consumed
    int64_t o = 0;    // output position
    while (pos < n_bits) {
        // Fast road: four codes per refill while the data and the output have
        // room to spare (a refill leaves at least 56 bits, and no code taken
        // here is longer than 14). Codes of up to 12 bits, alone or in pairs,
        // come from the first level, those of 13 and 14 bits straight from the
        // full table; the run-length symbol and long codes take one step below.
        auto step = [&]() -> bool {
            const uint64_t f = fast[buf >> (64 - FAST_BITS)];
            if (f & (3u << 6)) {
                const int len = (int)(f & 63);
                out[o] = (uint16_t)(f >> 8);
                out[o + 1] = (uint16_t)(f >> 25);
                o += (int64_t)(f >> 6 & 3);
                pos += len;
                buf <<= len;
                cnt -= len;
                return true;
            }
            const Exr_Huf_Dec& e = dec_table[buf >> (64 - EXR_HUF_DEC_BITS)];
            if (!e.len || e.lit == rlc) return false;
            out[o++] = (uint16_t)e.lit;
            pos += e.len;
            buf <<= e.len;
            cnt -= e.len;
            return true;
        };
        while (end - p >= 8 && n_bits - pos >= 64 && n_out - o >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            buf |= __builtin_bswap64(v) >> cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
            if (!step() || !step() || !step() || !step()) break;
        }
        if (pos >= n_bits) break;
        if (cnt < 32) refill();
        const uint64_t f = fast[buf >> (64 - FAST_BITS)];
        int32_t sym;
        int len = (int)(f & 63);
        if ((f >> 6 & 3) == 2 && len <= n_bits - pos) {
            if (n_out - o < 2) return false;
            out[o] = (uint16_t)(f >> 8);
            out[o + 1] = (uint16_t)(f >> 25);
            o += 2;
            pos += len;
            buf <<= len;
            cnt -= len;
            continue;
        }
        int32_t short_sym = (int32_t)(f >> 8 & 0x1FFFF);
        const Exr_Huf_Dec* e = nullptr;
        if (!len) {
            e = &dec_table[buf >> (64 - EXR_HUF_DEC_BITS)];
            if (e->len) {
                len = e->len;
                short_sym = e->lit;
            }
        } else if ((f >> 6 & 3) == 2) {
            // A pair running past the data: take its first code alone.
            len = (int)(enc_table[short_sym] & 63);
        }
        if (len) {
            if (len > n_bits - pos) return false;
            sym = short_sym;
            pos += len;
            buf <<= len;
            cnt -= len;
        } else {
            // A long code: the last list entry whose aligned code is not above
            // the next 58 bits is the only candidate.
            if (!e->p) return false;
            const uint64_t v = (_peek_bits(in, n_bytes, pos) >> (64 - _HUF_MAX_CODE_BITS)) & mask58;
            int32_t lo = 0, hi = e->lit;
            while (lo < hi) {
                int32_t mid = (lo + hi) >> 1;
                uint64_t enc = enc_table[e->p[mid]];
                uint64_t aligned = (enc >> 6) << (_HUF_MAX_CODE_BITS - (int)(enc & 63));
                if (aligned <= v)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo == 0) return false;
            sym = e->p[lo - 1];
            int l = (int)(enc_table[sym] & 63);
            if (l > n_bits - pos || (v >> (_HUF_MAX_CODE_BITS - l)) != (enc_table[sym] >> 6)) return false;
            pos += l;
            reposition(pos);
        }
        if (sym == rlc) {
            // The run-length symbol repeats the previous value as often as the next 8 bits say.
            if (n_bits - pos < 8) return false;
            if (cnt < 8) refill();
            int64_t run = (int64_t)(buf >> 56);
            buf <<= 8;
            cnt -= 8;
            pos += 8;
            if (o == 0 || run > n_out - o) return false;
            uint16_t s = out[o - 1];
            for (int64_t k = 0; k < run; k++) out[o + k] = s;
            o += run;
        } else {
            if (o >= n_out) return false;
            out[o++] = (uint16_t)sym;
        }
    }
    return o == n_out;
}

#if defined(__x86_64__)
__attribute__((target("bmi2"))) static bool _huf_decode_bmi2(const uint64_t* enc_table, const Exr_Huf_Dec* dec_table,
                                                             const uint8_t* in, int64_t n_bits, int32_t rlc,
                                                             int64_t n_out, uint16_t* out) {
    return _huf_decode_body(enc_table, dec_table, in, n_bits, rlc, n_out, out);
}
#endif

bool _huf_decode(const uint64_t* enc_table, const Exr_Huf_Dec* dec_table, const uint8_t* in, int64_t n_bits,
                 int32_t rlc, int64_t n_out, uint16_t* out) {
    if (!enc_table || !dec_table || !in || n_bits < 0 || n_out < 0 || (!out && n_out > 0)) return false;
#if defined(__x86_64__)
    if (common::cpu_features().bmi2) return _huf_decode_bmi2(enc_table, dec_table, in, n_bits, rlc, n_out, out);
#endif
    return _huf_decode_body(enc_table, dec_table, in, n_bits, rlc, n_out, out);
}

// ---------------------------------------------------------------------------
// PIZ: wavelet

static inline void _wdec14(uint16_t l, uint16_t h, uint16_t* a, uint16_t* b) {
    int16_t ls = (int16_t)l;
    int16_t hs = (int16_t)h;
    int hi = hs;
    int ai = ls + (hi & 1) + (hi >> 1);
    *a = (uint16_t)(int16_t)ai;
    *b = (uint16_t)(int16_t)(ai - hi);
}

static inline void _wdec16(uint16_t l, uint16_t h, uint16_t* a, uint16_t* b) {
    constexpr int A_OFFSET = 1 << 15;
    constexpr int MOD_MASK = 0xFFFF;
    int m = l;
    int d = h;
    int bb = (m - (d >> 1)) & MOD_MASK;
    int aa = (d + bb - A_OFFSET) & MOD_MASK;
    *b = (uint16_t)bb;
    *a = (uint16_t)aa;
}

#if defined(__SSE4_1__)
// Eight lanes of `_wdec14` / `_wdec16`: wrapping 16-bit arithmetic gives the
// same low 16 bits as the scalar forms.
template <bool W14>
static inline void _wdec8(__m128i l, __m128i h, __m128i* a, __m128i* b) {
    if constexpr (W14) {
        __m128i aa = _mm_add_epi16(_mm_add_epi16(l, _mm_and_si128(h, _mm_set1_epi16(1))), _mm_srai_epi16(h, 1));
        *a = aa;
        *b = _mm_sub_epi16(aa, h);
    } else {
        __m128i bb = _mm_sub_epi16(l, _mm_srli_epi16(h, 1));
        *a = _mm_sub_epi16(_mm_add_epi16(h, bb), _mm_set1_epi16((short)0x8000));
        *b = bb;
    }
}

// Eight neighbouring 2 x 2 blocks of the finest level: 16 values of a row at
// `r0` and the 16 below them at `r1`.
template <bool W14>
static inline void _wav2_blocks8(uint16_t* r0, uint16_t* r1) {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    __m128i x0 = _mm_loadu_si128((const __m128i*)r0), x1 = _mm_loadu_si128((const __m128i*)(r0 + 8));
    __m128i y0 = _mm_loadu_si128((const __m128i*)r1), y1 = _mm_loadu_si128((const __m128i*)(r1 + 8));
    // Even (left) and odd (right) columns of each row.
    __m128i a00 = _mm_packus_epi32(_mm_and_si128(x0, low), _mm_and_si128(x1, low));
    __m128i a01 = _mm_packus_epi32(_mm_srli_epi32(x0, 16), _mm_srli_epi32(x1, 16));
    __m128i a10 = _mm_packus_epi32(_mm_and_si128(y0, low), _mm_and_si128(y1, low));
    __m128i a11 = _mm_packus_epi32(_mm_srli_epi32(y0, 16), _mm_srli_epi32(y1, 16));
    __m128i i00, i10, i01, i11, o00, o01, o10, o11;
    _wdec8<W14>(a00, a10, &i00, &i10);
    _wdec8<W14>(a01, a11, &i01, &i11);
    _wdec8<W14>(i00, i01, &o00, &o01);
    _wdec8<W14>(i10, i11, &o10, &o11);
    _mm_storeu_si128((__m128i*)r0, _mm_unpacklo_epi16(o00, o01));
    _mm_storeu_si128((__m128i*)(r0 + 8), _mm_unpackhi_epi16(o00, o01));
    _mm_storeu_si128((__m128i*)r1, _mm_unpacklo_epi16(o10, o11));
    _mm_storeu_si128((__m128i*)(r1 + 8), _mm_unpackhi_epi16(o10, o11));
}
#endif

// Inverse 2-D Haar transform of nx x ny values at `in` with strides ox, oy.
template <bool W14>
static void _wav2_decode_impl(uint16_t* in, int64_t nx, int64_t ox, int64_t ny, int64_t oy) {
    auto dec = [](uint16_t l, uint16_t h, uint16_t* a, uint16_t* b) {
        if constexpr (W14)
            _wdec14(l, h, a, b);
        else
            _wdec16(l, h, a, b);
    };
    int64_t n = nx < ny ? nx : ny;
    int64_t p = 1;
    while (p <= n) p <<= 1;
    p >>= 1;
    int64_t p2 = p;
    p >>= 1;
    while (p >= 1) {
        int64_t oy1 = oy * p, oy2 = oy * p2, ox1 = ox * p, ox2 = ox * p2;
        int64_t ey = oy * (ny - p2);
        int64_t py = 0;
        for (; py <= ey; py += oy2) {
            int64_t ex = py + ox * (nx - p2);
            int64_t px = py;
#if defined(__SSE4_1__)
            // The finest level of a plane of adjacent values (most of the
            // work): eight 2 x 2 blocks per step.
            if (p == 1 && ox == 1)
                for (; px + 14 <= ex; px += 16) _wav2_blocks8<W14>(in + px, in + px + oy1);
#endif
            for (; px <= ex; px += ox2) {
                int64_t p01 = px + ox1, p10 = px + oy1, p11 = p10 + ox1;
                uint16_t i00, i01, i10, i11;
                dec(in[px], in[p10], &i00, &i10);
                dec(in[p01], in[p11], &i01, &i11);
                dec(i00, i01, &in[px], &in[p01]);
                dec(i10, i11, &in[p10], &in[p11]);
            }
            if (nx & p) {
                int64_t p10 = px + oy1;
                uint16_t i00;
                dec(in[px], in[p10], &i00, &in[p10]);
                in[px] = i00;
            }
        }
        if (ny & p) {
            int64_t ex = py + ox * (nx - p2);
            for (int64_t px = py; px <= ex; px += ox2) {
                int64_t p01 = px + ox1;
                uint16_t i00;
                dec(in[px], in[p01], &i00, &in[p01]);
                in[px] = i00;
            }
        }
        p2 = p;
        p >>= 1;
    }
}

static void _wav2_decode(uint16_t* in, int64_t nx, int64_t ox, int64_t ny, int64_t oy, uint16_t max_value) {
    if (max_value < (1 << 14))
        _wav2_decode_impl<true>(in, nx, ox, ny, oy);
    else
        _wav2_decode_impl<false>(in, nx, ox, ny, oy);
}

namespace {

// Working memory of PIZ decoding beyond the caller's tables. A decode keeps
// one across all its chunks, so nothing is allocated or cleared in full per
// chunk: the code table is only read for the symbols a chunk lists, and the
// reverse lookup table is kept zero from `lut_size` on.
struct _Piz_Work {
    int32_t* symbols = nullptr;  // 4 * EXR_HUF_ENC_SIZE: the listed symbols, then the table builders' space
    uint16_t* lut = nullptr;     // 65536 entries
    int64_t lut_size = 0;        // entries from here on are zero
};

}  // namespace

static bool _piz_work_init(_Piz_Work* work, std::pmr::memory_resource* allocator) {
    work->symbols = (int32_t*)_try_alloc(allocator, 4 * EXR_HUF_ENC_SIZE * (int64_t)sizeof(int32_t), 64);
    work->lut = (uint16_t*)_try_alloc(allocator, 65536 * 2, 64);
    work->lut_size = 65536;  // nothing known to be zero yet
    return work->symbols && work->lut;
}

static bool _piz_decompress(const Exr_Metadata* meta, const uint8_t* src, int64_t src_len, uint8_t* dst,
                            int64_t expected, int64_t width, int64_t lines, uint64_t* enc_table,
                            Exr_Huf_Dec* dec_table, int64_t dec_table_size, uint16_t* scratch, int64_t scratch_count,
                            _Piz_Work* work) {
    if (!meta || !src || !dst || !enc_table || !dec_table || !scratch) return false;
    if (src_len < 8 || expected <= 0 || (expected & 1) || width <= 0 || lines <= 0) return false;
    if (dec_table_size < EXR_HUF_DEC_SIZE || scratch_count < expected / 2) return false;
    // The chunk's layout: every channel holds width x lines samples.
    int64_t stored_shorts_per_pixel = 0;
    for (int64_t c = 0; c < meta->channel_count; c++) stored_shorts_per_pixel += meta->channels[c].bytes_per_sample / 2;
    int64_t total_shorts_per_pixel = meta->bytes_per_pixel / 2;
    int64_t pixels;
    if (!_mul(width, lines, &pixels) || total_shorts_per_pixel < stored_shorts_per_pixel) return false;
    int64_t n_raw;
    if (!_mul(pixels, total_shorts_per_pixel, &n_raw) || n_raw * 2 != expected) return false;

    // Bitmap of the values in use: bytes min_non_zero..max_non_zero follow.
    uint16_t min_non_zero = common::load_le16(src);
    uint16_t max_non_zero = common::load_le16(src + 2);
    int64_t p = 4;
    if (max_non_zero >= _PIZ_BITMAP_SIZE) return false;
    const uint8_t* bitmap = src + p;  // byte b of the map is bitmap[b - min_non_zero]
    const bool has_bitmap = min_non_zero <= max_non_zero;
    if (has_bitmap) {
        int64_t n = (int64_t)max_non_zero - min_non_zero + 1;
        if (n > src_len - p - 4) return false;
        p += n;
    }
    int32_t huf_len = int32_t(common::load_le32(src + p));
    p += 4;
    if (huf_len < 20 || huf_len > src_len - p) return false;
    const uint8_t* huf = src + p;
    uint32_t im = common::load_le32(huf);
    uint32_t iM = common::load_le32(huf + 4);
    uint32_t n_bits = common::load_le32(huf + 12);
    if (im >= (uint32_t)EXR_HUF_ENC_SIZE || iM >= (uint32_t)EXR_HUF_ENC_SIZE || im > iM) return false;
    const uint8_t* q = huf + 20;
    int32_t* used = work->symbols;
    int64_t n_used = 0;
    if (!_huf_unpack_listed(&q, huf_len - 20, (int32_t)im, (int32_t)iM, enc_table, used, &n_used)) return false;
    int64_t left = (huf + huf_len) - q;
    if ((int64_t)n_bits > 8 * left) return false;
    if (!_huf_build_dec_listed(enc_table, used, n_used, used + n_used, dec_table)) return false;
    if (!_huf_decode(enc_table, dec_table, q, n_bits, (int32_t)iM, n_raw, scratch)) return false;

    // Reverse lookup table of the values the bitmap marks (0 always counts).
    uint16_t* lut = work->lut;
    int64_t k = 0;
    auto add_byte = [&](int64_t byte, uint32_t bits) {
        while (bits) {
            int bit = std::countr_zero(bits);
            lut[k++] = (uint16_t)(byte * 8 + bit);
            bits &= bits - 1;
        }
    };
    add_byte(0, (has_bitmap && min_non_zero == 0 ? bitmap[0] : 0u) | 1u);
    if (has_bitmap)
        for (int64_t byte = min_non_zero > 1 ? min_non_zero : 1; byte <= max_non_zero; byte++)
            add_byte(byte, bitmap[byte - min_non_zero]);
    uint16_t max_value = (uint16_t)(k - 1);
    if (work->lut_size > k) std::memset(lut + k, 0, (size_t)(work->lut_size - k) * 2);
    work->lut_size = k;

    // Inverse wavelet per 16-bit plane of every stored channel; the samples of
    // channels beyond the table are never read, so they stay as they are.
    int64_t start = 0;
    for (int64_t c = 0; c < meta->channel_count; c++) {
        int64_t size = meta->channels[c].bytes_per_sample / 2;
        for (int64_t j = 0; j < size; j++) _wav2_decode(scratch + start + j, width, size, lines, width * size, max_value);
        start += pixels * size;
    }

    // Reassemble lines through the lookup table: each line holds every
    // channel's samples in turn.
    uint8_t* o = dst;
    auto put = [&](const uint16_t* from, int64_t n) {
        for (int64_t i = 0; i < n; i++) {
            uint16_t v = lut[from[i]];
            std::memcpy(o + 2 * i, &v, 2);
        }
        o += n * 2;
    };
    int64_t rest = total_shorts_per_pixel - stored_shorts_per_pixel;
    for (int64_t y = 0; y < lines; y++) {
        int64_t region = 0;
        for (int64_t c = 0; c < meta->channel_count; c++) {
            int64_t size = meta->channels[c].bytes_per_sample / 2;
            int64_t n = width * size;
            put(scratch + region + y * n, n);
            region += pixels * size;
        }
        if (rest > 0) {
            int64_t n = width * rest;
            put(scratch + region + y * n, n);
        }
    }
    return true;
}

bool _exr_decompress_piz_chunk(const Exr_Metadata* meta, const uint8_t* src, int64_t src_len, uint8_t* dst,
                               int64_t expected, int64_t width, int64_t lines, uint64_t* enc_table,
                               Exr_Huf_Dec* dec_table, int64_t dec_table_size, uint16_t* scratch,
                               int64_t scratch_count, std::pmr::memory_resource* allocator) {
    if (!meta || !src || !dst || !enc_table || !dec_table || !scratch) return false;
    if (!allocator) allocator = std::pmr::get_default_resource();
    _Piz_Work work;
    if (!_piz_work_init(&work, allocator)) return false;
    return _piz_decompress(meta, src, src_len, dst, expected, width, lines, enc_table, dec_table, dec_table_size,
                           scratch, scratch_count, &work);
}

// ---------------------------------------------------------------------------
// Cube map

void _exr_resample_cubemap_to_latlong_rgba_f32(const float* faces, int64_t n, float* out, int64_t out_width,
                                               int64_t out_height) {
    if (!faces || !out || n <= 0 || out_width <= 0 || out_height <= 0) return;
    const double pi = 3.14159265358979323846;
    const double s = (double)(n - 1);
    for (int64_t r = 0; r < out_height; r++) {
        double theta = pi * ((double)r + 0.5) / (double)out_height;
        double st = std::sin(theta), ct = std::cos(theta);
        for (int64_t c = 0; c < out_width; c++) {
            double phi = 2.0 * pi * (0.5 - ((double)c + 0.5) / (double)out_width);
            double x = st * std::sin(phi), y = ct, z = st * std::cos(phi);
            double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
            int face;
            double u, v;
            if (ax >= ay && ax >= az) {
                v = s - s * (y / ax + 1.0) / 2.0;
                if (x > 0) {
                    face = 0;
                    u = s * (z / ax + 1.0) / 2.0;
                } else {
                    face = 1;
                    u = s - s * (z / ax + 1.0) / 2.0;
                }
            } else if (ay >= az) {
                u = s * (x / ay + 1.0) / 2.0;
                if (y > 0) {
                    face = 2;
                    v = s - s * (z / ay + 1.0) / 2.0;
                } else {
                    face = 3;
                    v = s * (z / ay + 1.0) / 2.0;
                }
            } else {
                v = s - s * (y / az + 1.0) / 2.0;
                if (z > 0) {
                    face = 4;
                    u = s - s * (x / az + 1.0) / 2.0;
                } else {
                    face = 5;
                    u = s * (x / az + 1.0) / 2.0;
                }
            }
            double fu = std::floor(u), fv = std::floor(v);
            int64_t x0 = (int64_t)fu, y0 = (int64_t)fv;
            double wx = fu + 1.0 - u, wy = fv + 1.0 - v;  // weights of the left column and the upper row
            auto clampi = [n](int64_t i) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); };
            int64_t xa = clampi(x0), xb = clampi(x0 + 1), ya = clampi(y0), yb = clampi(y0 + 1);
            const float* f = faces + (size_t)face * (size_t)(n * n) * 4;
            const float* p00 = f + (ya * n + xa) * 4;
            const float* p01 = f + (ya * n + xb) * 4;
            const float* p10 = f + (yb * n + xa) * 4;
            const float* p11 = f + (yb * n + xb) * 4;
            float* o = out + (r * out_width + c) * 4;
            for (int k = 0; k < 4; k++) {
                double top = wx * p00[k] + (1.0 - wx) * p01[k];
                double bottom = wx * p10[k] + (1.0 - wx) * p11[k];
                o[k] = (float)(wy * top + (1.0 - wy) * bottom);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

struct _Decode_Target {
    float* pixels = nullptr;
    int64_t width = 0;
    int64_t height = 0;
    int64_t origin_x = 0;  // data coordinates of target pixel (0, 0)
    int64_t origin_y = 0;
};

struct _Decode_Work {
    const Exr_Metadata* meta = nullptr;
    _Decode_Target target;
    float* row = nullptr;  // one row of the widest line a chunk holds, when needed
    uint8_t* chunk = nullptr;
    int64_t chunk_cap = 0;
    uint8_t* rle_scratch = nullptr;
    uint64_t* enc_table = nullptr;
    Exr_Huf_Dec* dec_table = nullptr;
    uint16_t* piz_scratch = nullptr;
    _Piz_Work piz;
    std::pmr::memory_resource* temp = nullptr;
};

}  // namespace

// Converts one stored line of `pixel_count` pixels starting at data x `x0`,
// data y `y`, and puts the part inside the target there.
static void _place_line(_Decode_Work* w, const uint8_t* line, int64_t line_len, int64_t pixel_count, int64_t x0,
                        int64_t y) {
    _Decode_Target& t = w->target;
    int64_t ty = y - t.origin_y;
    if (ty < 0 || ty >= t.height) return;
    float* dst_row = t.pixels + ty * t.width * 4;
    if (x0 == t.origin_x && pixel_count == t.width) {
        _exr_unpack_scanline_channels_f32(w->meta, line, line_len, pixel_count, dst_row);
        return;
    }
    int64_t src_skip = t.origin_x - x0 > 0 ? t.origin_x - x0 : 0;
    int64_t dst_start = x0 - t.origin_x > 0 ? x0 - t.origin_x : 0;
    int64_t count = pixel_count - src_skip;
    if (t.width - dst_start < count) count = t.width - dst_start;
    if (count <= 0) return;
    _exr_unpack_scanline_channels_f32(w->meta, line, line_len, pixel_count, w->row);
    std::memcpy(dst_row + dst_start * 4, w->row + src_skip * 4, (size_t)count * 16);
}

// Decompresses one chunk of `width` x `lines` pixels. Returns the raw data or null.
static const uint8_t* _chunk_data(_Decode_Work* w, const uint8_t* data, int64_t size, int64_t expected, int64_t width,
                                  int64_t lines) {
    if (size >= expected) return data;  // stored uncompressed
    switch (w->meta->compression) {
    case _COMPRESSION_RLE:
        return _exr_decompress_rle_chunk(data, size, w->rle_scratch, w->chunk_cap, w->chunk, expected) ? w->chunk
                                                                                                      : nullptr;
    case _COMPRESSION_ZIPS:
    case _COMPRESSION_ZIP: return _exr_decompress_zip_chunk(data, size, w->chunk, expected) ? w->chunk : nullptr;
    case _COMPRESSION_PIZ:
        return _piz_decompress(w->meta, data, size, w->chunk, expected, width, lines, w->enc_table, w->dec_table,
                               EXR_HUF_DEC_SIZE, w->piz_scratch, w->chunk_cap / 2, &w->piz)
                   ? w->chunk
                   : nullptr;
    default: return nullptr;  // NONE shorter than its lines
    }
}

// Steps over a multi-part chunk's part number, which must name the first part.
static bool _enter_chunk(const Exr_Metadata* m, const uint8_t* bytes, int64_t length, uint64_t* off) {
    if (m->chunk_prefix == 0) return true;
    if (*off < 1 || *off > (uint64_t)length || (uint64_t)length - *off < 4) return false;
    if (int32_t(common::load_le32(bytes + *off)) != 0) return false;
    *off += 4;
    return true;
}

static bool _decode_scanlines(_Decode_Work* w, const uint8_t* bytes, int64_t length, int64_t lines_per_chunk,
                              int64_t chunk_count) {
    const Exr_Metadata* m = w->meta;
    const int64_t y_min = m->data_window[1], y_max = m->data_window[3];
    const int64_t x_min = m->data_window[0];
    const int64_t dw_width = (int64_t)m->data_window[2] - x_min + 1;
    const int64_t line_len = m->bytes_per_pixel * dw_width;
    for (int64_t i = 0; i < chunk_count; i++) {
        uint64_t off = common::load_le64(bytes + m->offset_table_offset + 8 * i);
        if (!_enter_chunk(m, bytes, length, &off)) return false;
        if (off < 1 || off > (uint64_t)length || (uint64_t)length - off < 8) return false;
        int64_t y = int32_t(common::load_le32(bytes + off));
        int32_t size = int32_t(common::load_le32(bytes + off + 4));
        if (size < 0 || size > length - (int64_t)off - 8) return false;
        if (y < y_min || y > y_max) continue;
        int64_t lines = y_max - y + 1 < lines_per_chunk ? y_max - y + 1 : lines_per_chunk;
        int64_t expected = line_len * lines;  // at most the chunk buffer's size, checked before
        const uint8_t* data = _chunk_data(w, bytes + off + 8, size, expected, dw_width, lines);
        if (!data) return false;
        for (int64_t l = 0; l < lines; l++) _place_line(w, data + l * line_len, line_len, dw_width, x_min, y + l);
    }
    return true;
}

// Places every tile of level 0 that can be read; answers how many tiles of the
// image were never placed (missing, damaged or out of place: they keep the
// fill), or -1 when no memory could be had to tell.
static int64_t _decode_tiles(_Decode_Work* w, const uint8_t* bytes, int64_t length, int64_t tile_w, int64_t tile_h,
                             int64_t tile_count) {
    const Exr_Metadata* m = w->meta;
    const int64_t x_min = m->data_window[0], y_min = m->data_window[1];
    const int64_t dw_width = (int64_t)m->data_window[2] - x_min + 1;
    const int64_t dw_height = (int64_t)m->data_window[3] - y_min + 1;
    const int64_t cols = (dw_width + tile_w - 1) / tile_w;  // tile_count is cols x rows
    uint8_t* placed = (uint8_t*)_try_alloc(w->temp, tile_count, 1);
    if (!placed) return -1;
    std::memset(placed, 0, (size_t)tile_count);
    int64_t placed_count = 0;
    for (int64_t i = 0; i < tile_count; i++) {
        uint64_t off = common::load_le64(bytes + m->offset_table_offset + 8 * i);
        if (!_enter_chunk(m, bytes, length, &off)) continue;
        if (off < 1 || off > (uint64_t)length || (uint64_t)length - off < 20) continue;
        int64_t tx = int32_t(common::load_le32(bytes + off)), ty = int32_t(common::load_le32(bytes + off + 4));
        int32_t lx = int32_t(common::load_le32(bytes + off + 8)), ly = int32_t(common::load_le32(bytes + off + 12));
        int32_t size = int32_t(common::load_le32(bytes + off + 16));
        if (size < 0 || size > length - (int64_t)off - 20 || lx != 0 || ly != 0) continue;
        if (tx < 0 || ty < 0) continue;
        int64_t px = tx * tile_w, py = ty * tile_h;  // both factors below 2^32: no overflow
        if (px >= dw_width || py >= dw_height) continue;
        int64_t tw = dw_width - px < tile_w ? dw_width - px : tile_w;
        int64_t th = dw_height - py < tile_h ? dw_height - py : tile_h;
        int64_t line_len = m->bytes_per_pixel * tw;
        int64_t expected = line_len * th;
        const uint8_t* data = _chunk_data(w, bytes + off + 20, size, expected, tw, th);
        if (!data) continue;
        for (int64_t l = 0; l < th; l++) _place_line(w, data + l * line_len, line_len, tw, x_min + px, y_min + py + l);
        uint8_t& seen = placed[ty * cols + tx];
        placed_count += seen ? 0 : 1;
        seen = 1;
    }
    return tile_count - placed_count;
}

static inline uint8_t _to_u8(float v) {
    float s = v * 255.0f + 0.5f;
    if (!(s > 0.0f)) return 0;
    if (s >= 255.0f) return 255;
    return (uint8_t)s;
}

static void _float_to_srgb8(const float* src, uint8_t* dst, int64_t pixels) {
    for (int64_t i = 0; i < pixels; i++) {
        for (int c = 0; c < 3; c++) {
            float v = src[4 * i + c];
            if (!(v > 0.0f)) v = 0.0f;  // NaN too
            if (v > 1.0f) v = 1.0f;
            float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
            dst[4 * i + c] = _to_u8(e);
        }
        dst[4 * i + 3] = _to_u8(src[4 * i + 3]);
    }
}

static bool _decode_exr(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                        std::pmr::memory_resource* allocator, uint8_t* caller_pixels, bool* owns_pixels,
                        uint8_t** pixels_out, int64_t* pixel_bytes_out) {
    Exr_Metadata meta;
    if (!_parse_exr_metadata(bytes, length, &meta)) return false;
    const Exr_Metadata* m = &meta;
    if (m->unsupported) return false;

    const bool cube = m->env_map == 2;
    const int64_t n = m->width;
    int64_t out_w = cube ? 4 * n : m->width;
    int64_t out_h = cube ? 2 * n : m->height;
    int64_t out_pixels;
    if (!_mul(out_w, out_h, &out_pixels) || out_pixels > EXR_MAX_PIXELS) return false;
    int64_t face_pixels = 0;
    if (cube && (!_mul(n, 6 * n, &face_pixels) || face_pixels > EXR_MAX_PIXELS)) return false;

    const int64_t dw_w = (int64_t)m->data_window[2] - m->data_window[0] + 1;
    const int64_t dw_h = (int64_t)m->data_window[3] - m->data_window[1] + 1;
    int64_t dw_pixels, raw_total;
    if (!_mul(dw_w, dw_h, &dw_pixels) || dw_pixels > EXR_MAX_PIXELS) return false;
    if (!_mul(dw_pixels, m->bytes_per_pixel, &raw_total)) return false;

    // Chunk geometry, and the offset table inside the file.
    int64_t lines_per_chunk = 1, chunk_count = 0, tile_w = 1, tile_h = 1, chunk_cap = 0;
    if (m->tiled) {
        tile_w = m->tile_width < 1 ? 1 : m->tile_width;
        tile_h = m->tile_height < 1 ? 1 : m->tile_height;
        int64_t cols = (dw_w + tile_w - 1) / tile_w, rows = (dw_h + tile_h - 1) / tile_h;
        if (!_mul(cols, rows, &chunk_count)) return false;
        int64_t cw = tile_w < dw_w ? tile_w : dw_w, ch = tile_h < dw_h ? tile_h : dw_h;
        if (!_mul(cw * ch, m->bytes_per_pixel, &chunk_cap)) return false;  // cw * ch <= dw_pixels
    } else {
        lines_per_chunk = m->compression == _COMPRESSION_PIZ ? 32 : (m->compression == _COMPRESSION_ZIP ? 16 : 1);
        chunk_count = (dw_h + lines_per_chunk - 1) / lines_per_chunk;
        int64_t lines = lines_per_chunk < dw_h ? lines_per_chunk : dw_h;
        if (!_mul(dw_w * lines, m->bytes_per_pixel, &chunk_cap)) return false;
    }
    if (chunk_count > (length - m->offset_table_offset) / 8) return false;
    const int64_t table_end = m->offset_table_offset + 8 * chunk_count;
    // A file cannot hold more pixels than its chunk data could expand to.
    int64_t ratio = m->compression == _COMPRESSION_NONE  ? 1
                    : m->compression == _COMPRESSION_RLE ? _MAX_EXPANSION_RLE
                    : m->compression == _COMPRESSION_PIZ ? _MAX_EXPANSION_PIZ
                                                         : _MAX_EXPANSION_DEFLATE;
    int64_t data_bytes = length - table_end, possible;
    if (!_mul(data_bytes, ratio, &possible) || raw_total > possible) return false;

    // The delivered pixels, taken before the scratch scope so that a temporary
    // allocator as the destination keeps them.
    std::pmr::memory_resource* dest = allocator ? allocator : std::pmr::get_default_resource();
    int64_t float_bytes = out_pixels * 16;
    int64_t result_bytes = want_hdr ? float_bytes : out_pixels * 4;
    if (caller_pixels && !image_caller_buffer_fits(out, result_bytes)) return false;
    uint8_t* result = caller_pixels;
    if (!result) {
        result = (uint8_t*)_try_alloc(dest, result_bytes, alignof(std::max_align_t));
        if (!result) return false;
        *owns_pixels = true;
    }
    *pixels_out = result;
    *pixel_bytes_out = result_bytes;

    common::Temp_Scope scope;
    std::pmr::memory_resource* temp = scope.allocator();
    float* rgba = want_hdr ? (float*)result : (float*)_try_alloc(temp, float_bytes, 64);
    if (!rgba) return false;
    _fill_rgba(rgba, out_pixels);

    _Decode_Work w;
    w.meta = m;
    w.temp = temp;
    if (cube) {
        float* faces = (float*)_try_alloc(temp, face_pixels * 16, 64);
        if (!faces) return false;
        _fill_rgba(faces, face_pixels);
        // Always six whole faces, whatever the stored height, so that the
        // resampler never reads past the buffer.
        w.target = {faces, n, 6 * n, m->data_window[0], m->data_window[1]};
    } else {
        w.target = {rgba, out_w, out_h, m->display_window[0], m->display_window[1]};
    }
    int64_t row_pixels = m->tiled ? (tile_w < dw_w ? tile_w : dw_w) : dw_w;
    w.row = (float*)_try_alloc(temp, row_pixels * 16, 64);
    if (!w.row) return false;
    w.chunk_cap = chunk_cap;
    if (m->compression != _COMPRESSION_NONE) {
        w.chunk = (uint8_t*)_try_alloc(temp, chunk_cap, 64);
        if (!w.chunk) return false;
    }
    if (m->compression == _COMPRESSION_RLE) {
        w.rle_scratch = (uint8_t*)_try_alloc(temp, chunk_cap, 64);
        if (!w.rle_scratch) return false;
    }
    if (m->compression == _COMPRESSION_PIZ) {
        w.enc_table = (uint64_t*)_try_alloc(temp, EXR_HUF_ENC_SIZE * 8, 64);
        w.dec_table = (Exr_Huf_Dec*)_try_alloc(temp, EXR_HUF_DEC_SIZE * (int64_t)sizeof(Exr_Huf_Dec), 64);
        w.piz_scratch = (uint16_t*)_try_alloc(temp, (chunk_cap / 2) * 2 + 2, 64);
        if (!w.enc_table || !w.dec_table || !w.piz_scratch || !_piz_work_init(&w.piz, temp)) return false;
    }

    int64_t lost_tiles = 0;
    if (m->tiled) {
        lost_tiles = _decode_tiles(&w, bytes, length, tile_w, tile_h, chunk_count);
        if (lost_tiles < 0) return false;
    } else if (!_decode_scanlines(&w, bytes, length, lines_per_chunk, chunk_count)) {
        return false;
    }
    if (cube) _exr_resample_cubemap_to_latlong_rgba_f32(w.target.pixels, n, rgba, out_w, out_h);

    Image_Header header;
    _parse_exr_header_and_metadata(bytes, length, &header);
    if (!want_hdr) _float_to_srgb8(rgba, result, out_pixels);

    out->width = out_w;
    out->height = out_h;
    out->channels = 4;
    out->source_channels = m->channel_count;
    out->pixel_type = want_hdr ? Image_Pixel_Type::F32 : Image_Pixel_Type::U8;
    out->pixels = result;
    out->header = header;
    out->loss = {};
    out->loss.lost_tiles = lost_tiles;
    out->loss.tiles = m->tiled ? chunk_count : 0;
    out->allocator = allocator;
    out->stb_owned = false;
    out->caller_buffer = caller_pixels != nullptr;
    return true;
}

bool _decode_exr_from_memory_into(const uint8_t* bytes, int64_t length, Image* out, bool want_hdr,
                                  std::pmr::memory_resource* allocator) {
    if (!out) return false;
    uint8_t* caller_pixels = out->caller_buffer ? out->pixels : nullptr;
    bool owns = false;
    uint8_t* pixels = nullptr;
    int64_t pixel_bytes = 0;
    if (bytes && length > 0 &&
        _decode_exr(bytes, length, out, want_hdr, allocator, caller_pixels, &owns, &pixels, &pixel_bytes))
        return true;
    if (owns && pixels) {
        std::pmr::memory_resource* dest = allocator ? allocator : std::pmr::get_default_resource();
        dest->deallocate(pixels, (size_t)pixel_bytes, alignof(std::max_align_t));
    }
    *out = {};
    return false;
}

}  // namespace image
