#pragma once
// The project's zlib/deflate encoder (RFC 1950/1951), used by the PNG writer
// (level 0) and the OpenEXR writer (level 6).
//
// Two speeds, both emitting exactly one final dynamic block:
//   levels 0 and 1: a single-probe LZ77 matcher coding everything with one
//                   precomputed "image" Huffman code (no code construction);
//   levels 2 and up: a hash-chain matcher (lazy from level 5), then the cheaper,
//                   by exact bit count, of a Huffman code built for the data and
//                   the precomputed code.
//
// Also here: the growable byte array the encoders write into, and the RFC 1951
// length/distance tables that the inflater shares.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

namespace image {

// ---------------------------------------------------------------------------
// Growable byte array. Memory comes from `allocator` (the default resource when
// null). Growth never zero-fills. An allocation failure is reported as false
// and leaves the array as it was.
struct Byte_Buffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    std::pmr::memory_resource* allocator = nullptr;
};

// Makes room for at least `capacity` bytes in total.
bool byte_buffer_reserve(Byte_Buffer* buffer, size_t capacity);
// Makes room for `extra` more bytes past the current size.
bool byte_buffer_reserve_extra(Byte_Buffer* buffer, size_t extra);
bool byte_buffer_append(Byte_Buffer* buffer, const void* bytes, size_t count);
// Returns the memory to the allocator and empties the record (the allocator stays).
void byte_buffer_free(Byte_Buffer* buffer);

// ---------------------------------------------------------------------------
// RFC 1951 section 3.2.5 tables, padded with zeros to 32 entries: base length
// and extra bits of length codes 257..285 (index code - 257), base distance and
// extra bits of distance codes 0..29.
inline constexpr uint16_t _Z_LEN_BASE[32] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                             35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0,  0};
inline constexpr uint8_t _Z_LEN_EXTRA[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                             3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
inline constexpr uint16_t _Z_DIST_BASE[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                              49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                              2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
inline constexpr uint8_t _Z_DIST_EXTRA[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6, 6,
                                              7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

// ---------------------------------------------------------------------------

}  // namespace image
