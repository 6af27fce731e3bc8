// OpenEXR writer.

#include "image/exr_writer.h"
#include "image/image_internal.h"

#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "common/assert.h"
#include "common/memory.h"
#include "image/png_writer.h"

namespace image {

// Turns RGBA float pixels into a single-part scanline OpenEXR image in memory, and can save that
// image to a path. The encoder reserves the largest possible output first, then lays down the
// fixed-size header, a zeroed offset table and one chunk per line, going back to fill each table
// entry as its chunk starts. The append helpers check no capacity, so they depend on that
// reservation and on no chunk outgrowing its raw line. Failures after the argument asserts come
// back as a buffer without data, which the file-saving function tests for.
static_assert(std::endian::native == std::endian::little, "pixel values are copied as little-endian bytes");

// Constant because only fixed-width values vary: 8 bytes of magic and version, attributes of 93,
// 29, 37, 40, 25, 31, 35 and 32 bytes, and the closing 0 make 331. Adding or renaming an attribute
// changes it.
static constexpr size_t EXR_HEADER_SIZE = 331;

static inline void _put_u8(uint8_t*& p, uint8_t v) { *p++ = v; }
static inline void _put_i32(uint8_t*& p, int32_t v) {
    std::memcpy(p, &v, 4);
    p += 4;
}
static inline void _put_f32(uint8_t*& p, float v) {
    std::memcpy(p, &v, 4);
    p += 4;
}
static inline void _put_text(uint8_t*& p, const char* s) {
    size_t n = std::strlen(s) + 1;  // with its terminating 0
    std::memcpy(p, s, n);
    p += n;
}
// `size` counts the value bytes alone, not the name, the type or the size field itself.
static inline void _put_attr_start(uint8_t*& p, const char* name, const char* type, int32_t size) {
    _put_text(p, name);
    _put_text(p, type);
    _put_i32(p, size);
}

static void _write_exr_header(uint8_t* out, int32_t w, int32_t h, int compression) {
    uint8_t* p = out;
    static constexpr uint8_t MAGIC_AND_VERSION[8] = {0x76, 0x2F, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00};
    std::memcpy(p, MAGIC_AND_VERSION, 8);
    p += 8;

    // 73 is four entries of 18 bytes (name 2, type 4, flag and padding 4, samplings 8) plus the 0
    // that ends the list. The format wants the names in alphabetical order, and the planes of each
    // line must follow the same order.
    _put_attr_start(p, "channels", "chlist", 73);
    for (const char* name : {"A", "B", "G", "R"}) {
        _put_text(p, name);
        _put_i32(p, 2);  // FLOAT
        _put_u8(p, 0);   // pLinear
        _put_u8(p, 0);
        _put_u8(p, 0);
        _put_u8(p, 0);
        _put_i32(p, 1);  // x sampling
        _put_i32(p, 1);  // y sampling
    }
    _put_u8(p, 0);

    _put_attr_start(p, "compression", "compression", 1);
    _put_u8(p, (uint8_t)compression);

    // Window corners are inclusive, so an image 640 pixels wide ends at x = 639.
    for (const char* window : {"dataWindow", "displayWindow"}) {
        _put_attr_start(p, window, "box2i", 16);
        _put_i32(p, 0);
        _put_i32(p, 0);
        _put_i32(p, w - 1);
        _put_i32(p, h - 1);
    }

    _put_attr_start(p, "lineOrder", "lineOrder", 1);
    _put_u8(p, 0);  // increasing y
    _put_attr_start(p, "pixelAspectRatio", "float", 4);
    _put_f32(p, 1.0f);
    _put_attr_start(p, "screenWindowCenter", "v2f", 8);
    _put_f32(p, 0.0f);
    _put_f32(p, 0.0f);
    _put_attr_start(p, "screenWindowWidth", "float", 4);
    _put_f32(p, 1.0f);
    _put_u8(p, 0);  // end of header
    LMK_ASSERT((size_t)(p - out) == EXR_HEADER_SIZE, "OpenEXR header size mismatch");
}

// The ZIP predictor: bytes at even positions, then bytes at odd positions, then
// every byte after the first replaced by its difference to the one before (+128).
static void _exr_preprocess(const uint8_t* raw, size_t n, uint8_t* out) {
    // Rounded up so that an odd length leaves room for its last byte among the even positions: n =
    // 5 gives 3 even and 2 odd bytes.
    const size_t half = (n + 1) / 2;
    uint8_t* even = out;
    uint8_t* odd = out + half;
    for (size_t k = 0; k < n / 2; ++k) {
        even[k] = raw[2 * k];
        odd[k] = raw[2 * k + 1];
    }
    if (n & 1) even[n / 2] = raw[n - 1];
    uint8_t prev = out[0];
    // `prev` keeps the byte as it was before coding, since `out` is overwritten in place. Raw
    // bytes 10 20 13 25 are split into 10 13 20 25 and become 10 131 135 133.
    for (size_t k = 1; k < n; ++k) {
        uint8_t cur = out[k];
        out[k] = (uint8_t)(cur - prev + 128);
        prev = cur;
    }
}

static inline void _append_i32_unchecked(Byte_Buffer* b, int32_t v) {
    std::memcpy(b->data + b->size, &v, 4);
    b->size += 4;
}

static inline void _append_unchecked(Byte_Buffer* b, const void* p, size_t n) {
    std::memcpy(b->data + b->size, p, n);
    b->size += n;
}

Byte_Buffer encode_exr_rgba_f32_to_memory(int64_t width, int64_t height, std::span<const float> rgba, int compression,
                                          std::pmr::memory_resource* allocator) {
    LMK_ASSERT(width > 0, "width must be > 0");
    LMK_ASSERT(height > 0, "height must be > 0");
    // Both tests divide rather than multiply, so that a huge width and height cannot wrap around
    // and pass.
    LMK_ASSERT((uint64_t)width <= SIZE_MAX / 4 / (uint64_t)height &&
                   rgba.size() / 4 / (size_t)height >= (size_t)width,
               "rgba_f32 slice too small for width * height * 4");
    LMK_ASSERT(compression >= EXR_COMPRESSION_NONE && compression <= EXR_COMPRESSION_ZIPS,
               "compression must be 0 (NONE), 1 (RLE) or 2 (ZIPS)");

    Byte_Buffer out;
    out.allocator = allocator;

    // Chunk sizes and window corners are signed 32-bit values in the file.
    if (width > INT32_MAX / 16 || height > INT32_MAX) return out;
    const size_t w = (size_t)width, h = (size_t)height;
    // Four floats per pixel. The width limit above keeps this within the signed 32-bit size field
    // of a chunk.
    const size_t line_bytes = 16 * w;

    // Every chunk is at most its raw line, so this bound is the largest file:
    // the output is reserved once and never grows.
    if (h > (SIZE_MAX - EXR_HEADER_SIZE) / (16 + line_bytes)) return out;
    // Per line: 8 bytes of offset table, 8 of chunk header (y and data size) and the raw pixels. A
    // 2 x 2 image needs at most 331 + 2 * 48 = 427 bytes.
    const size_t bound = EXR_HEADER_SIZE + h * (8 + 8 + line_bytes);
    if (!byte_buffer_reserve(&out, bound)) return out;

    std::pmr::memory_resource* temp = common::temp_allocator();
    std::optional<common::Temp_Scope> scope;
    // No scope is opened when the caller's result uses the temporary allocator too; the scratch
    // buffers are then left to the caller's scope.
    if (allocator != temp) scope.emplace();

    uint8_t* line = nullptr;
    uint8_t* work = nullptr;
    try {
        line = static_cast<uint8_t*>(temp->allocate(line_bytes, 64));
        work = static_cast<uint8_t*>(temp->allocate(line_bytes, 64));
    } catch (const std::bad_alloc&) {
        line = nullptr;
    }
    if (!line || !work) {
        byte_buffer_free(&out);
        return out;
    }
    Byte_Buffer zipped;
    zipped.allocator = temp;

    _write_exr_header(out.data, (int32_t)width, (int32_t)height, compression);
    out.size = EXR_HEADER_SIZE;
    const size_t table = out.size;
    // The table has to precede the chunks, but compressed sizes are not known yet, so its space is
    // claimed now and filled line by line.
    std::memset(out.data + table, 0, 8 * h);
    out.size += 8 * h;

    bool ok = true;
    for (size_t y = 0; y < h && ok; ++y) {
        // Offsets count from the start of the file. For an uncompressed 2 x 2 image the chunks
        // start at 347 and 387.
        const uint64_t offset = out.size;
        std::memcpy(out.data + table + 8 * y, &offset, 8);
        _append_i32_unchecked(&out, (int32_t)y);

        // Planes A, B, G, R of the line.
        const float* src = rgba.data() + y * w * 4;
        float* planes = reinterpret_cast<float*>(line);
        for (size_t x = 0; x < w; ++x) {
            planes[x] = src[4 * x + 3];
            planes[w + x] = src[4 * x + 2];
            planes[2 * w + x] = src[4 * x + 1];
            planes[3 * w + x] = src[4 * x + 0];
        }

        if (compression == EXR_COMPRESSION_ZIPS) {
            _exr_preprocess(line, line_bytes, work);
            zipped.size = 0;
            ok = _png_zlib_compress_into({work, line_bytes}, &zipped, 6);
            // Only a strictly smaller result is stored compressed: readers recognise a raw chunk
            // by its size being equal to the raw line's, so a compressed one of that size would be
            // misread.
            if (ok && zipped.size < line_bytes) {
                _append_i32_unchecked(&out, (int32_t)zipped.size);
                _append_unchecked(&out, zipped.data, zipped.size);
                continue;
            }
        }
        // NONE, and the chunks that compression would not shrink. RLE is one of
        // them always: coded as literal runs (one count byte per 127 bytes) a
        // line only grows, so its chunks hold the raw line.
        _append_i32_unchecked(&out, (int32_t)line_bytes);
        _append_unchecked(&out, line, line_bytes);
    }
    // A compressor failure drops the whole output, as the table and chunks are incomplete by then.
    if (!ok) byte_buffer_free(&out);
    return out;
}

bool write_exr_rgba_f32(std::string_view path, int64_t width, int64_t height, std::span<const float> rgba,
                        int* write_errno) {
    LMK_ASSERT(!path.empty(), "filepath is empty");
    // Cleared up front, so an encoding failure returns false with the error number at 0.
    if (write_errno) *write_errno = 0;
    common::Temp_Scope scope;
    // The encoded bytes live in this function's scope, so they must be written out before it
    // returns.
    Byte_Buffer bytes = encode_exr_rgba_f32_to_memory(width, height, rgba, EXR_COMPRESSION_ZIPS, scope.allocator());
    if (!bytes.data) return false;
    return _write_file_replacing(path, bytes.data, bytes.size, write_errno);
}

}  // namespace image
