#pragma once
// PNG writer for finished renders: 8-bit RGBA, non-interlaced, one IDAT chunk
// compressed by the project's own deflate encoder at level 0.
//
//     image::write_png_rgba("render.png", w, h, rgba8);   // rows top to bottom
//
// A save never destroys an existing file on failure: the bytes go to a
// temporary file in the same directory, which replaces the target only once it
// is completely written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "image/deflate.h"

namespace image {

// Writes width x height pixels from the first width * height * 4 bytes of
// `rgba8` (tightly packed, top row first). Returns false, leaving any existing
// file untouched, for an empty path, a dimension of 0 (or above 2^31 - 1), a
// buffer that is too short, a failure to encode, or any error while writing.
// `*write_errno` (when given) is the errno of a failed file-system step (say
// it with `common::file_write_errno_words`), 0 when the image could not be
// encoded.
bool write_png_rgba(std::string_view path, int64_t width, int64_t height, std::span<const uint8_t> rgba8,
                    int* write_errno = nullptr);

// Appends the complete PNG file to `out`. Same refusals as `write_png_rgba`
// (except the path); false when memory runs out, with `out` as it was.
bool encode_png_to_memory(int64_t width, int64_t height, std::span<const uint8_t> rgba8, Byte_Buffer* out);

}  // namespace image
