#pragma once
// The front door of the image package: decode a file or encoded bytes into an
// `Image`, probe a header without decoding, and free decoded images.
//
// The decoder is chosen by content, never by file extension: PNG goes to our
// own PNG reader, OpenEXR to our own OpenEXR reader, everything else (JPEG,
// Radiance HDR, BMP, TGA, PSD, GIF, PIC, PNM) to stb_image with its default
// settings. Two families:
//   - 8-bit: four-channel `U8` pixels, colour-encoded as the file is. A PNG
//     whose header our reader does not take is retried through stb_image when
//     `_png_stb_fallback_allowed` says so; a PNG refused for its image data
//     (damaged, cut) is refused here too, as in the HDR family; a rejected
//     OpenEXR is final.
//   - HDR: four-channel linear `F32` pixels. The results of our own readers are
//     final; only other formats reach stb_image.
// Inputs on which the packaged stb_image misbehaves never reach it: JPEGs with
// an oversized Huffman table (`_check_jpeg_for_stb`) and, for decoding, 16-bit
// PNM files.
//
//     image::Image img = {};
//     if (image::load_image_hdr_from_file_into("sky.exr", &img, alloc)) { ...; image::image_free(&img); }
//
// Every entry honours the caller-buffer contract of `Image` (with its
// capacity), returns false on failure and never logs. All procedures are
// reentrant; the only per-thread state they touch is the calling thread's
// temporary arena and the PNG reader's inflate buffer.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "common/file_problem.h"
#include "image/image.h"

namespace image {

// 8-bit family.
bool load_image_from_file_into(std::string_view path, Image* out, std::pmr::memory_resource* allocator);
bool load_image_from_memory_into(std::span<const uint8_t> bytes, Image* out, std::pmr::memory_resource* allocator);
// HDR family.
bool load_image_hdr_from_file_into(std::string_view path, Image* out, std::pmr::memory_resource* allocator);
bool load_image_hdr_from_memory_into(std::span<const uint8_t> bytes, Image* out,
                                     std::pmr::memory_resource* allocator);

// Header probe by content. Returns `out->valid`; on failure the header is
// zeroed.
bool load_image_header_from_memory(std::span<const uint8_t> bytes, Image_Header* out);

// Releases `pixels` as the record's ownership says (never a caller buffer) and
// empties `pixels`; no other field changes. Safe to call twice.
void image_free(Image* img);

// A whole file in a buffer that is not zero-filled (16-byte aligned, exactly
// the file's size at open, from `allocator`). `bytes` is cut to what was read;
// `allocated` is what to hand back to the allocator. The file is opened as
// every reader opens one (`common::open_regular_file`: a named pipe or a
// device is refused, never waited on); `check` says why it could not be
// read (`Empty` for an empty file, `Other` with the errno of a failed read),
// and is `None` when the buffer could not be allocated.
struct File_Read_Result {
    std::span<uint8_t> bytes;
    int64_t allocated = 0;
    common::File_Check check = {};
    bool ok = false;
};
File_Read_Result read_file_non_zeroed(std::string_view path, std::pmr::memory_resource* allocator);

// The path to open. An existing `path` is returned as it is. With
// `allow_fallback`, a missing "x.exr" (exact, lower-case suffix) falls back to
// "x.png" next to it, then to the PNG of the same name in the parent
// directory. Candidates live in the calling thread's temporary arena.
struct Resolved_Path {
    std::string_view path;
    bool ok = false;
};
Resolved_Path resolve_image_file_path(std::string_view path, bool allow_fallback);

// Whether a JPEG may go to stb_image: `Unsafe` when a Huffman table that
// stb_image would build declares more than 256 codes (the packaged stb_image
// then writes past its table). `Incomplete` when `bytes` end before the frame
// header (more of the file is needed to tell). Everything that is not a JPEG
// is `Safe`. `header_only` stops at the frame header, which is as far as
// stb_image's header query reads.
enum class Jpeg_Check : uint8_t { Safe = 0, Unsafe = 1, Incomplete = 2 };

}  // namespace image
