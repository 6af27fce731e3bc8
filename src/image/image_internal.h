#pragma once
// Procedures of the image codecs used only by this directory's sources (and
// tests). read_file_non_zeroed and resolve_image_file_path (image_load.h) are
// the entries other modules call; they forward to the procedures of the same
// names with a leading underscore here.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "image/deflate.h"
#include "image/image_load.h"
#include "image/png_writer.h"

namespace image {

// Appends one complete zlib stream holding `data` to `out`, after whatever
// `out` already holds. Levels 0 and 1 select the fast matcher, 2 and above the
// chained matcher (lazy from 5). Returns false, with `out` unchanged, when the
// output or the working memory (from the calling thread's temporary allocator)
// cannot be obtained. When the compressed block would be larger than the
// data stored as is (noise, data that was compressed already), the stream
// holds stored blocks instead: it grows by at most 5 bytes per 65,535.
bool _png_zlib_compress_into(std::span<const uint8_t> data, Byte_Buffer* out, int level);
// The same stream, always one compressed block as the matcher produced it
// (never stored): lets the matcher's choices be observed on any input.
bool _png_zlib_compress_single_block_into(std::span<const uint8_t> data, Byte_Buffer* out, int level);
// Builds a length-limited (15 bits), complete canonical Huffman code for `n`
// symbols (2 to 288) from their counts: one length and one packed code
// ((length << 16) | code bit-reversed over its length) per symbol; length 0
// means the symbol has no code. Fewer than two used symbols are padded with
// symbols 0/1 so that the code is always complete.
void _png_build_canonical_huffman_codes(const uint32_t* counts, int n, uint8_t* lengths, uint32_t* codes);

// read_file_non_zeroed and resolve_image_file_path (image_load.h).
File_Read_Result _read_file_non_zeroed(std::string_view path, std::pmr::memory_resource* allocator);
Resolved_Path _resolve_image_file_path(std::string_view path, bool allow_fallback);
// Whether a PNG that our reader refused may go to stb_image: only one whose
// header our reader does not take (a form it does not read). Not one it
// refused for its image data (damaged, cut, a zlib stream the format does not
// allow): stb_image would decode that into wrong pixels without a word. Not
// when it carries a CgBI chunk (stb_image would "decode" it with red and blue
// swapped and alpha premultiplied), nor when its chunk list runs past the end
// of the bytes or has no IEND: stb_image fails on those anyway, but only
// after reserving memory for the length the broken chunk declares (up to
// 2 GiB).
bool _png_stb_fallback_allowed(std::span<const uint8_t> bytes);
// The check that Jpeg_Check (image_load.h) describes.
Jpeg_Check _check_jpeg_for_stb(std::span<const uint8_t> bytes, bool header_only);

// Appends one chunk: length (big-endian), the type (its four ASCII letters; the
// value holds them little-endian, e.g. 'I' | 'H' << 8 | 'D' << 16 | 'R' << 24),
// the data, and the CRC-32 of type and data (big-endian).
bool _png_write_chunk(Byte_Buffer* out, uint32_t chunk_type, const void* data, size_t length);
// Replaces the file at `path` with `size` bytes: writes a temporary file in the
// same directory, flushes it to disk and renames it over the target. On any
// failure the temporary is removed and the previous file (if any) is intact.
// A symbolic link at `path` is followed; an existing file's permission bits are
// kept, a new file gets 0644 (less the umask). On failure `*write_errno` (when
// given) holds the errno of the step that failed (EISDIR for a folder, ENXIO
// for a device, pipe or socket at the path).
bool _write_file_replacing(std::string_view path, const uint8_t* data, size_t size, int* write_errno = nullptr);

}  // namespace image
