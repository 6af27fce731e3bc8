#pragma once
// OpenEXR writer: linear RGBA 32-bit float pixels as a single-part scanline
// file with one line per chunk, channels A, B, G, R (FLOAT), into memory or to
// a file. The header is always the same 331 bytes apart from the compression
// value and the two windows.
//
//     image::write_exr_rgba_f32("render.exr", w, h, rgba);            // ZIPS
//     image::Byte_Buffer bytes = image::encode_exr_rgba_f32_to_memory(w, h, rgba, 0, alloc);
//     ...
//     image::byte_buffer_free(&bytes);

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "image/deflate.h"

namespace image {

// Compression values written into the header.
enum : int {
    EXR_COMPRESSION_NONE = 0,
    EXR_COMPRESSION_RLE = 1,
    EXR_COMPRESSION_ZIPS = 2,
};

// Encodes width x height pixels of four floats (R, G, B, A; rows top to bottom)
// with compression 0 (NONE), 1 (RLE) or 2 (ZIPS, deflate level 6). The bytes
// come from `allocator` (the default resource when null); release them with
// `byte_buffer_free`. Returns an empty buffer (data null) when memory runs out
// or a dimension is too large for the format. Stops the program when width or
// height is 0, when `rgba` holds fewer than width * height * 4 floats, or for
// another compression value.
Byte_Buffer encode_exr_rgba_f32_to_memory(int64_t width, int64_t height, std::span<const float> rgba, int compression,
                                          std::pmr::memory_resource* allocator);

// Encodes with ZIPS and replaces the file at `path` (see `_write_file_replacing`:
// an existing file survives any failure). True only when everything succeeded;
// `*write_errno` as for `write_png_rgba`.
bool write_exr_rgba_f32(std::string_view path, int64_t width, int64_t height, std::span<const float> rgba,
                        int* write_errno = nullptr);

}  // namespace image
