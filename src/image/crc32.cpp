// CRC-32 by slicing-by-8 tables, and Adler-32.

#include "image/crc32_internal.h"

#include "common/bytes.h"

#include <cstring>
#include <mutex>

namespace image {

uint32_t _crc32_slicing8_tables[8][256];
std::atomic<uint8_t> _crc32_slicing8_ready{0};

static std::once_flag _crc32_once;

static void _build_crc32_tables() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        _crc32_slicing8_tables[0][n] = c;
    }
    for (int t = 1; t < 8; ++t) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t prev = _crc32_slicing8_tables[t - 1][n];
            _crc32_slicing8_tables[t][n] = (prev >> 8) ^ _crc32_slicing8_tables[0][prev & 0xFFu];
        }
    }
    _crc32_slicing8_ready.store(1, std::memory_order_release);
}

void _init_crc32_slicing8_tables() { std::call_once(_crc32_once, _build_crc32_tables); }

uint32_t _fast_crc32_simd(const void* data, size_t length, uint32_t crc) {
    if (_crc32_slicing8_ready.load(std::memory_order_acquire) == 0) _init_crc32_slicing8_tables();
    const uint32_t(*t)[256] = _crc32_slicing8_tables;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    while (length >= 8) {
        c ^= common::load_le32(p);
        c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^  //
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length > 0) {
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --length;
    }
    return ~c;
}

uint32_t adler32(const void* data, size_t length, uint32_t adler) {
    // 5552 is the largest n for which 255 n (n + 1) / 2 + (n + 1) (65521 - 1)
    // still fits in 32 bits, so the sums are reduced once per 5552 bytes.
    constexpr uint32_t MOD = 65521;
    constexpr size_t NMAX = 5552;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (length > 0) {
        size_t n = length < NMAX ? length : NMAX;
        length -= n;
        while (n >= 16) {
            // Sixteen bytes per step: b gains 16 a plus the bytes weighted 16..1.
            uint32_t s = 0, w = 0;
            for (int k = 0; k < 16; ++k) {
                s += p[k];
                w += (uint32_t)(16 - k) * p[k];
            }
            b += 16 * a + w;
            a += s;
            p += 16;
            n -= 16;
        }
        while (n > 0) {
            a += *p++;
            b += a;
            --n;
        }
        a %= MOD;
        b %= MOD;
    }
    return (b << 16) | a;
}

}  // namespace image
