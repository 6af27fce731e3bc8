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
bool write_png_rgba(std::string_view path, int64_t width, int64_t height, std::span<const uint8_t> rgba8);

// Appends the complete PNG file to `out`. Same refusals as `write_png_rgba`
// (except the path); false when memory runs out, with `out` as it was.
bool encode_png_to_memory(int64_t width, int64_t height, std::span<const uint8_t> rgba8, Byte_Buffer* out);

// Appends one chunk: length (big-endian), the type (its four ASCII letters; the
// value holds them little-endian, e.g. 'I' | 'H' << 8 | 'D' << 16 | 'R' << 24),
// the data, and the CRC-32 of type and data (big-endian).
bool _png_write_chunk(Byte_Buffer* out, uint32_t chunk_type, const void* data, size_t length);

// Replaces the file at `path` with `size` bytes: writes a temporary file in the
// same directory, flushes it to disk and renames it over the target. On any
// failure the temporary is removed and the previous file (if any) is intact.
// A symbolic link at `path` is followed; an existing file's permission bits are
// kept, a new file gets 0644 (less the umask).
bool _write_file_replacing(std::string_view path, const uint8_t* data, size_t size);

}  // namespace image
