/*
 * Builds PNG files in memory and decodes them, both with libpng and with the reader under test.
 * make_png drives the writing side: it filters packed rows, compresses them and wraps the stream
 * in chunks through Png_File, whose calls append in order, so the header chunk must come first and
 * the end chunk last. Png_File can also be used directly when a test needs an unusual chunk
 * sequence. On the reading side, libpng_decode_rgba8 and decode both return owned byte vectors, so
 * their 8-bit results can be compared directly.
 */
#pragma once
// Helpers shared by the PNG reader tests: building PNG and APNG files chunk by
// chunk, filtering rows, and decoding with libpng as the reference.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/png_reader_internal.h"

namespace png_test {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error.
inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void put_be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void put_be16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// A PNG file under construction.
struct Png_File {
    Bytes bytes = {137, 80, 78, 71, 13, 10, 26, 10};

    // Appends length, type, data and CRC. The position is noted after the length because the CRC
    // covers the type and the data but not the length. The type must have at least four
    // characters; four are copied, without a terminator.
    void chunk(const char* type, const Bytes& data) {
        put_be32(bytes, (uint32_t)data.size());
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        put_be32(bytes, (uint32_t)crc32(0, bytes.data() + at, (uInt)(data.size() + 4)));
    }
    void ihdr(uint32_t w, uint32_t h, int depth, int type, int interlace = 0) {
        Bytes d;
        put_be32(d, w);
        put_be32(d, h);
        d.push_back((uint8_t)depth);
        d.push_back((uint8_t)type);
        d.push_back(0);
        d.push_back(0);
        d.push_back((uint8_t)interlace);
        chunk("IHDR", d);
    }
    void idat(const Bytes& zlib_stream) { chunk("IDAT", zlib_stream); }
    void iend() { chunk("IEND", {}); }
};

inline Bytes zlib_compress(const Bytes& raw, int level = 6) {
    // n goes in as the capacity of the buffer and comes back as the number of bytes written, so
    // the vector is cut to it afterwards.
    uLongf n = compressBound((uLong)raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), (uLong)raw.size(), level);
    out.resize(n);
    return out;
}

inline int samples_per_pixel(int type) { return type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1; }

// Ties go to a, then b, then c, an order the decoder must share. For a = 10, b = 20, c = 15, p is
// 15 with distances 5, 5 and 0, so c is chosen.
inline uint8_t paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters packed rows (each `row_bytes` long) with the given filter per row
// (cycled), giving the inflated stream of a non-interlaced image.
inline Bytes filter_rows(const Bytes& rows, int64_t row_bytes, int bpp, const std::vector<int>& filters) {
    const int64_t h = (int64_t)rows.size() / row_bytes;
    Bytes out;
    for (int64_t y = 0; y < h; y++) {
        // The list repeats down the image: {1, 2} over three rows gives 1, 2, 1. It must not be
        // empty.
        const int f = filters[(size_t)y % filters.size()];
        out.push_back((uint8_t)f);
        const uint8_t* cur = rows.data() + y * row_bytes;
        const uint8_t* up = y ? cur - row_bytes : nullptr;
        for (int64_t i = 0; i < row_bytes; i++) {
            // a, b and c are the bytes to the left, above and above left, and count as 0 outside
            // the image. They come from the unfiltered rows, which is what a decoder has rebuilt
            // by then.
            const int a = i >= bpp ? cur[i - bpp] : 0, b = up ? up[i] : 0, c = up && i >= bpp ? up[i - bpp] : 0;
            int pred = 0;
            switch (f) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = paeth(a, b, c); break;
            }
            // The difference wraps modulo 256: 5 predicted as 10 is stored as 251, and adding 10
            // restores 5.
            out.push_back((uint8_t)(cur[i] - pred));
        }
    }
    return out;
}

// A complete non-interlaced PNG of packed rows.
inline Bytes make_png(uint32_t w, uint32_t h, int depth, int type, const Bytes& rows,
                      const std::vector<int>& filters = {0},
                      const std::vector<std::pair<std::string, Bytes>>& pre = {}) {
    Png_File f;
    f.ihdr(w, h, depth, type);
    // The extra chunks go between IHDR and IDAT, in the order given.
    for (auto& [t, d] : pre) f.chunk(t.c_str(), d);
    // Rows are rounded up to whole bytes: 5 grey pixels of 2 bits are 10 bits, so 2 bytes. The
    // filter distance on the next line is likewise at least one byte.
    const int64_t row_bytes = ((int64_t)w * samples_per_pixel(type) * depth + 7) / 8;
    const int bpp = std::max(1, samples_per_pixel(type) * depth / 8);
    f.idat(zlib_compress(filter_rows(rows, row_bytes, bpp, filters)));
    f.iend();
    return f.bytes;
}

// libpng's expand-to-RGBA8: palette and sub-byte grey expanded, tRNS to
// alpha, 16-bit samples reduced to their high byte, grey to RGB, opaque alpha
// added. With `check_crc` false, CRCs and the Adler-32 are ignored, as the
// reader under test does.
struct Ref_Image {
    bool ok = false;
    uint32_t width = 0, height = 0;
    Bytes rgba;
};

struct _Read_Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

inline void _ref_read(png_structp png, png_bytep out, png_size_t n) {
    auto* s = (_Read_Source*)png_get_io_ptr(png);
    // png_error does not return, so the copy below runs only when all n bytes are there.
    if (s->pos + n > s->size) png_error(png, "read past the end");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}
inline void _ref_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
inline void _ref_warning(png_structp, png_const_charp) {}

inline Ref_Image libpng_decode_rgba8(const Bytes& file, bool check_crc = false) {
    Ref_Image r;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, _ref_error, _ref_warning);
    png_infop info = png_create_info_struct(png);
    _Read_Source src{file.data(), file.size(), 0};
    // The vector is declared before setjmp, so a later jump back does not skip its construction
    // and it is destroyed normally on return.
    std::vector<png_bytep> rows;
    // libpng errors arrive here through _ref_error, as does the row size check below; the result
    // may then already hold a width and height, so ok has to be tested first.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        r.ok = false;
        return r;
    }
    png_set_read_fn(png, &src, _ref_read);
    if (!check_crc) {
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    }
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Must follow the transformation calls: it applies them to info, so the row size checked below
    // is that of the RGBA output.
    png_read_update_info(png, info);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != (size_t)r.width * 4) png_error(png, "unexpected row size");
    r.rgba.assign((size_t)r.width * r.height * 4, 0);
    rows.resize(r.height);
    // The row pointers lead straight into rgba, which must not be resized until the image has been
    // read.
    for (uint32_t y = 0; y < r.height; y++) rows[y] = r.rgba.data() + (size_t)y * r.width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    r.ok = true;
    return r;
}

// The reader's 8-bit decode as a plain result.
struct Decoded {
    bool ok = false;
    image::Image img = {};
    Bytes pixels;
};

// With force_general the decode goes through the simd entry point with its last argument true.
// want_hdr makes a pixel 16 bytes instead of 4, which sets both the copy and the size handed back
// on release.
inline Decoded decode(const Bytes& file, bool want_hdr = false, bool force_general = false) {
    Decoded d;
    if (force_general)
        d.ok = image::_decode_png_from_memory_simd_into(file.data(), (int64_t)file.size(), &d.img, want_hdr, nullptr,
                                                        true);
    else
        d.ok = image::_decode_png_from_memory_into(file.data(), (int64_t)file.size(), &d.img, want_hdr, nullptr);
    if (d.ok) {
        const size_t n = (size_t)(d.img.width * d.img.height * (want_hdr ? 16 : 4));
        d.pixels.assign(d.img.pixels, d.img.pixels + n);
        std::pmr::get_default_resource()->deallocate(d.img.pixels, n, 16);
        d.img.pixels = nullptr;
    }
    return d;
}

inline std::vector<float> as_floats(const Bytes& b) {
    // Bytes beyond a multiple of four are dropped. Copying avoids reading floats through a byte
    // pointer, which would break aliasing and might be misaligned.
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

}  // namespace png_test
