/*
 * Turns computed pixels into encoded image files held in vectors, copying each encoder buffer
 * before freeing it. The disk helpers move such vectors to and from files without reporting stream
 * errors.
 */
#pragma once
// Small encoded images for the loading and upload tests: PNG and OpenEXR files
// of a given size with a deterministic pattern, written by our own encoders.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "image/exr_writer.h"
#include "image/png_writer.h"

namespace image_test {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    // A bare file name has an empty parent path, so there is no directory to make.
    if (!p.parent_path().empty()) std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write((const char*)b.data(), (std::streamsize)b.size());
}

inline Bytes rgba_pattern(int w, int h, uint8_t seed = 0) {
    Bytes px((size_t)w * h * 4);
    // The sum wraps modulo 256: with seed 9, byte 5 is 185 + 9 + 11 = 205.
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 37 + seed + i / 4 * 11);
    return px;
}

inline Bytes png_file(int w, int h, uint8_t seed = 0) {
    image::Byte_Buffer buf;
    const Bytes px = rgba_pattern(w, h, seed);
    image::encode_png_to_memory(w, h, px, &buf);
    Bytes out(buf.data, buf.data + buf.size);
    image::byte_buffer_free(&buf);
    return out;
}

inline Bytes exr_file(int w, int h) {
    std::vector<float> px((size_t)w * h * 4);
    // Values are multiples of 0.125 from 0 to 2.75, exact even as half floats; i = 4 gives 28 % 23
    // = 5, so 0.625.
    for (size_t i = 0; i < px.size(); i++) px[i] = (float)((i * 7) % 23) * 0.125f;
    image::Byte_Buffer buf = image::encode_exr_rgba_f32_to_memory(w, h, px, image::EXR_COMPRESSION_ZIPS, nullptr);
    Bytes out(buf.data, buf.data + buf.size);
    image::byte_buffer_free(&buf);
    return out;
}

}  // namespace image_test
