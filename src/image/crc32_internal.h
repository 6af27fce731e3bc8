#pragma once
// Checksums of the PNG and zlib containers.
//
//     uint32_t crc = _fast_crc32_simd(data, n, 0);          // CRC-32 of n bytes
//     crc = _fast_crc32_simd(more, m, crc);                   // ... continued
//     uint32_t a = adler32(data, n, 1);                       // Adler-32 (zlib trailer)
//
// CRC-32 is the reflected polynomial 0xEDB88320 with the register inverted
// before and after (the checksum of PNG chunks, zip and gzip). It runs eight
// bytes per step over eight 256-entry tables (slicing by 8) that are built once,
// on first use, by whichever thread needs them first; other threads wait for
// that one build.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace image {

// Table 0 entry n is the register after shifting byte n through eight steps;
// table k entry n = (table k-1 entry n >> 8) ^ table 0 entry (table k-1 entry n & 0xFF).
extern uint32_t _crc32_slicing8_tables[8][256];
// 1 once all eight tables are written (set with release ordering).
extern std::atomic<uint8_t> _crc32_slicing8_ready;

// Builds the tables exactly once per process; safe to call from several threads.
void _init_crc32_slicing8_tables();

// Continues a CRC-32 over `length` bytes: start with 0, pass the previous
// result to continue. `data` may be null when `length` is 0.
uint32_t _fast_crc32_simd(const void* data, size_t length, uint32_t crc);

// Continues an Adler-32 (RFC 1950) over `length` bytes: start with 1, pass the
// previous result to continue. Vector sums where the processor has AVX2;
// `_adler32_portable` is the byte-wise form they equal (and the fallback).
uint32_t adler32(const void* data, size_t length, uint32_t adler);
uint32_t _adler32_portable(const void* data, size_t length, uint32_t adler);

}  // namespace image
