// CRC-32 by slicing-by-8 tables, and Adler-32 with vector sums.

#include "image/crc32_internal.h"

#include "common/bytes.h"
#include "common/cpu.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Adler-32 (RFC 1950). The sums are reduced modulo 65521 at least once per
// 5552 bytes: 5552 is the largest n for which 255 n (n + 1) / 2 + (n + 1)
// (65521 - 1) still fits in 32 bits.
static constexpr uint32_t _ADLER_MOD = 65521;
static constexpr size_t _ADLER_NMAX = 5552;

uint32_t _adler32_portable(const void* data, size_t length, uint32_t adler) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (length > 0) {
        size_t n = length < _ADLER_NMAX ? length : _ADLER_NMAX;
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
        a %= _ADLER_MOD;
        b %= _ADLER_MOD;
    }
    return (b << 16) | a;
}

#if defined(__x86_64__)
// Vector Adler-32 over blocks of W = 32 bytes. Over one run of K blocks
// (n = K W bytes) the sums grow by
//     a' = a + sum of the bytes
//     b' = b + n a + sum over blocks k of (W (K - 1 - k) S_k + sum_j (W - j) p[k W + j])
// where S_k is the byte sum of block k. The vector keeps the byte sums (sad),
// the running total of the byte sums before each block (whose sum is
// sum_k (K - 1 - k) S_k) and the weighted sums (maddubs with W..1, then madd).
// A run is short enough that no lane passes 32 bits; the totals are formed in
// 64 bits and reduced once per run.

static inline uint32_t _adler_tail(const uint8_t* p, size_t n, uint32_t a, uint32_t b) {
    while (n > 0) {
        a += *p++;
        b += a;
        --n;
    }
    return ((b % _ADLER_MOD) << 16) | (a % _ADLER_MOD);
}

__attribute__((target("avx2"))) static uint32_t _adler32_avx2(const uint8_t* p, size_t length, uint32_t adler) {
    constexpr size_t W = 32, RUN = _ADLER_NMAX / W;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (length >= W) {
        const size_t blocks = length / W < RUN ? length / W : RUN;
        length -= blocks * W;
        __m256i sums = zero, before = zero, weighted = zero;
        for (size_t k = 0; k < blocks; ++k) {
            const __m256i v = _mm256_loadu_si256((const __m256i*)p);
            before = _mm256_add_epi32(before, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
            p += W;
        }
        alignas(32) uint64_t s[4], f[4];
        alignas(32) uint32_t w[8];
        _mm256_store_si256((__m256i*)s, sums);
        _mm256_store_si256((__m256i*)f, before);
        _mm256_store_si256((__m256i*)w, weighted);
        const uint64_t byte_sum = s[0] + s[1] + s[2] + s[3];
        const uint64_t before_sum = f[0] + f[1] + f[2] + f[3];
        const uint64_t weighted_sum = (uint64_t)w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        b = (uint32_t)((b + (uint64_t)a * (blocks * W) + W * before_sum + weighted_sum) % _ADLER_MOD);
        a = (uint32_t)((a + byte_sum) % _ADLER_MOD);
    }
    return _adler_tail(p, length, a, b);
}

#endif

uint32_t adler32(const void* data, size_t length, uint32_t adler) {
#if defined(__x86_64__)
    static const bool avx2 = common::cpu_features().avx2;
    if (avx2) return _adler32_avx2(static_cast<const uint8_t*>(data), length, adler);
#endif
    return _adler32_portable(data, length, adler);
}

}  // namespace image
