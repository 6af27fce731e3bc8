// CRC-32 and Adler-32 against published check values and against zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "image/crc32_internal.h"

namespace {

// The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform and a
// failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

TEST(Crc32_Adler32, PublishedCheckValues) {
    const char* check = "123456789";
    EXPECT_EQ(image::_fast_crc32_simd(check, 9, 0), 0xCBF43926u);
    EXPECT_EQ(image::adler32(check, 9, 1), 0x091E01DEu);
    EXPECT_EQ(image::adler32("Wikipedia", 9, 1), 0x11E60398u);
    // With no bytes to read the result is the value passed in, 0 for CRC-32 and 1 for Adler-32,
    // and a null pointer must be accepted.
    EXPECT_EQ(image::_fast_crc32_simd(nullptr, 0, 0), 0u);
    EXPECT_EQ(image::adler32(nullptr, 0, 1), 1u);
    // The IEND chunk's CRC covers only its type.
    EXPECT_EQ(image::_fast_crc32_simd("IEND", 4, 0), 0xAE426082u);
}

TEST(Crc32_Adler32, MatchZlibOverLengthsAlignmentsAndContinuation) {
    const std::vector<uint8_t> data = random_bytes(70000, 7);
    // 5552 is the longest run zlib sums before it reduces modulo 65521, so the lengths sit on both
    // sides of it, and of 8 and 16. The longest length plus the largest offset, 65537 + 3, still
    // fits in the 70000 bytes.
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 5551u, 5552u, 5553u, 11104u, 65537u}) {
        for (size_t off : {0u, 1u, 3u}) {
            const uint8_t* p = data.data() + off;
            SCOPED_TRACE(testing::Message() << "len " << len << " offset " << off);
            EXPECT_EQ(image::_fast_crc32_simd(p, len, 0), (uint32_t)crc32(0, p, (uInt)len));
            EXPECT_EQ(image::adler32(p, len, 1), (uint32_t)adler32(1, p, (uInt)len));
            // Split anywhere, the continued checksum equals the one-shot checksum.
            size_t cut = len / 3;
            // For length 1 the cut is 0, so the inner call sees an empty prefix and has to hand
            // back its seed.
            EXPECT_EQ(image::_fast_crc32_simd(p + cut, len - cut, image::_fast_crc32_simd(p, cut, 0)),
                      (uint32_t)crc32(0, p, (uInt)len));
            EXPECT_EQ(image::adler32(p + cut, len - cut, image::adler32(p, cut, 1)),
                      (uint32_t)adler32(1, p, (uInt)len));
        }
    }
}

TEST(Crc32_Adler32, AdlerSumsStayExactForLongRunsOfFF) {
    // All-0xFF input drives both sums to their largest values between reductions.
    std::vector<uint8_t> ff(1 << 20, 0xFF);
    for (size_t len : {(size_t)5552 * 3, (size_t)1 << 20}) {
        EXPECT_EQ(image::adler32(ff.data(), len, 1), (uint32_t)adler32(1, ff.data(), (uInt)len));
    }
}

TEST(Crc32_Adler32, TablesAreBuiltOnceWhenManyThreadsNeedThemAtOnce) {
    const std::vector<uint8_t> data = random_bytes(4096, 11);
    const uint32_t expected = (uint32_t)crc32(0, data.data(), (uInt)data.size());
    std::vector<uint32_t> results(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes only its own element of results, so no lock is needed, and the joins come
        // before results is read.
        threads.emplace_back([&, t] { results[t] = image::_fast_crc32_simd(data.data(), data.size(), 0); });
    }
    for (auto& th : threads) th.join();
    for (uint32_t r : results) EXPECT_EQ(r, expected);
    EXPECT_EQ(image::_crc32_slicing8_ready.load(), 1);
    // Byte 0x80 leaves the register after eight shifts as the polynomial itself.
    EXPECT_EQ(image::_crc32_slicing8_tables[0][128], 0xEDB88320u);
}

}  // namespace
