// The deflate encoder: golden streams, round trips through system zlib, the
// Huffman builder, and the matcher rules observed on the decoded token stream.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory_resource>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "image/deflate.h"
#include "image/image_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& data, int level) {
    image::Byte_Buffer out;
    EXPECT_TRUE(image::_png_zlib_compress_into({data.data(), data.size()}, &out, level));
    // The stream is copied out before the buffer is freed, so callers hold a plain vector and have
    // nothing to release.
    Bytes result(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return result;
}

// One compressed block as the matcher made it, never replaced by stored blocks.
Bytes compress_block(const Bytes& data, int level) {
    image::Byte_Buffer out;
    EXPECT_TRUE(image::_png_zlib_compress_single_block_into({data.data(), data.size()}, &out, level));
    Bytes result(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return result;
}

// Inflates with system zlib, which also checks the Adler-32 trailer.
bool zlib_inflate(const Bytes& stream, size_t expected_size, Bytes* out) {
    // The spare byte gives a stream that inflates to one byte too many room to succeed, so the
    // caller's comparison sees the wrong size. It also keeps the destination pointer valid when
    // the expected size is 0.
    out->assign(expected_size + 1, 0xAA);
    uLongf len = (uLongf)out->size();
    if (uncompress(out->data(), &len, stream.data(), (uLong)stream.size()) != Z_OK) return false;
    out->resize(len);
    return true;
}

// The header of the precomputed code, as it must appear after 78 5E.
const uint8_t IMAGE_HEADER[49] = {
    0xed, 0xfd, 0x07, 0x60, 0xdb, 0x30, 0x0c, 0x03, 0x00, 0x40, 0x76, 0x7e, 0xfa, 0xef, 0xfe, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0x7f, 0xfd, 0x37, 0x3f, 0xb6, 0x9a, 0x9f, 0xfe, 0xee, 0x7f, 0x1e, 0xfd, 0xff, 0x8f};

// ---------------------------------------------------------------------------
// A small reference decoder that keeps the token stream (and the code lengths
// of the block), so the matcher's choices can be checked.

struct Token {
    bool match = false;
    uint32_t literal = 0;
    uint32_t length = 0, distance = 0;
    // Length 258 can be written as symbol 284 with extra bits 31 (227 + 31) or as symbol 285, so
    // the length alone does not tell which symbol the encoder chose.
    uint32_t length_symbol = 0;
};

// The decoder returns early on bad input with ok still false and the fields filled only up to that
// point, so a test has to check ok before it relies on the tokens or the output.
struct Decoded {
    bool ok = false;
    uint32_t block_type = 0;
    std::vector<uint8_t> lit_lengths, dist_lengths;
    std::vector<Token> tokens;
    Bytes output;
};

// Reads fields least significant bit first from bytes it does not own. With first byte 0xED
// (binary 11101101), get(1) gives 1, get(2) gives 2 and get(5) gives 29. Reading past the end
// returns 0 and sets overrun, which is never cleared, so one check at the end covers all reads.
struct Bit_Reader {
    const uint8_t* p;
    size_t n;
    size_t bit = 0;
    bool overrun = false;
    uint32_t get(uint32_t count) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < count; ++k, ++bit) {
            if (bit / 8 >= n) {
                overrun = true;
                return 0;
            }
            v |= (uint32_t)((p[bit / 8] >> (bit % 8)) & 1) << k;
        }
        return v;
    }
};

// Canonical code (RFC 1951 3.2.2) decoded one bit at a time.
struct Slow_Code {
    std::vector<uint8_t> lengths;
    // The length is part of the key because codes of different lengths can have the same numeric
    // value: 0 and 00 are both zero.
    std::map<uint32_t, int> table;  // (length << 16) | code -> symbol

    // Codes of one length are consecutive in symbol order, and each length starts where the
    // shorter ones end, shifted left by one. Lengths {2, 1, 3, 3} give next_code 0, 2 and 6 for
    // lengths 1, 2 and 3, so the symbols get 10, 0, 110 and 111.
    void build() {
        uint32_t bl_count[16] = {}, next_code[16] = {};
        for (uint8_t l : lengths) bl_count[l]++;
        // Length 0 means an unused symbol. Left in, its count would enter the first step of the
        // loop below and shift every code.
        bl_count[0] = 0;
        uint32_t code = 0;
        for (int bits = 1; bits < 16; ++bits) next_code[bits] = code = (code + bl_count[bits - 1]) << 1;
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s]) table[((uint32_t)lengths[s] << 16) | next_code[lengths[s]]++] = (int)s;
    }
    // Huffman codes arrive with their most significant bit first, unlike the other fields, so each
    // new bit is appended at the low end. The result is -1 when 15 bits match nothing or the
    // reader had already overrun. A zero supplied past the end may still complete a code, which is
    // why the caller checks overrun once more.
    int decode(Bit_Reader& r) const {
        uint32_t code = 0;
        for (uint32_t len = 1; len <= 15 && !r.overrun; ++len) {
            code = (code << 1) | r.get(1);
            auto it = table.find((len << 16) | code);
            if (it != table.end()) return it->second;
        }
        return -1;
    }
};

// Symbol 257 + i stands for LEN_BASE[i] plus a number read from LEN_EXTRA[i] further bits. Symbol
// 266 is entry 9: base 13 with one extra bit, so length 13 or 14.
const uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Works like the length tables, but is indexed by the distance symbol itself. The last entry
// reaches 24577 + 8191 = 32768, the full deflate window.
const uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Accepts only a stream with the 78 5E header and a single final block of type 2, with its own
// code lengths. For a stored block it returns with ok false and block_type set. The Adler-32
// trailer is not compared here; zlib_inflate does that.
Decoded decode_single_block(const Bytes& z) {
    Decoded d;
    if (z.size() < 6 || z[0] != 0x78 || z[1] != 0x5E) return d;
    Bit_Reader r{z.data() + 2, z.size() - 2};
    uint32_t final_block = r.get(1);
    d.block_type = r.get(2);
    if (!final_block || d.block_type != 2) return d;
    // The three fields hold counts minus their minimum. The precomputed header starts ED FD 07,
    // which gives 29, 29 and 15, so 286 literal/length codes, 30 distance codes and 19 code-length
    // codes.
    uint32_t hlit = r.get(5) + 257, hdist = r.get(5) + 1, hclen = r.get(4) + 4;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    Slow_Code cl;
    // The header may send fewer than 19 lengths; those not sent have to read as 0, meaning unused.
    cl.lengths.assign(19, 0);
    for (uint32_t k = 0; k < hclen; ++k) cl.lengths[order[k]] = (uint8_t)r.get(3);
    cl.build();
    std::vector<uint8_t> all;
    // Both sets of lengths are read into one array because a run code may cross from the literal
    // lengths into the distance lengths. They are split only afterwards.
    while (all.size() < hlit + hdist) {
        int sym = cl.decode(r);
        // After an overrun decode returns -1 without reading, so this exit also ends the loop on
        // truncated input.
        if (sym < 0) return d;
        if (sym < 16) all.push_back((uint8_t)sym);
        else if (sym == 16) all.insert(all.end(), 3 + r.get(2), all.empty() ? 0 : all.back());
        else if (sym == 17) all.insert(all.end(), 3 + r.get(3), 0);
        else all.insert(all.end(), 11 + r.get(7), 0);
    }
    Slow_Code lit, dist;
    lit.lengths.assign(all.begin(), all.begin() + hlit);
    dist.lengths.assign(all.begin() + hlit, all.begin() + hlit + hdist);
    lit.build();
    dist.build();
    d.lit_lengths = lit.lengths;
    d.dist_lengths = dist.lengths;
    for (;;) {
        int sym = lit.decode(r);
        // Symbols 286 and 287 have no meaning in deflate and would index past the 29 entries of
        // the length tables.
        if (sym < 0 || sym > 285) return d;
        if (sym < 256) {
            d.tokens.push_back({false, (uint32_t)sym, 0, 0, 0});
            d.output.push_back((uint8_t)sym);
            continue;
        }
        if (sym == 256) break;
        Token t;
        t.match = true;
        t.length_symbol = (uint32_t)sym;
        // The order of reads is fixed by the format: length symbol, length extra bits, distance
        // symbol, distance extra bits. Reading the distance symbol first would put every later
        // field out of step.
        t.length = LEN_BASE[sym - 257] + r.get(LEN_EXTRA[sym - 257]);
        int ds = dist.decode(r);
        if (ds < 0 || ds > 29) return d;
        t.distance = DIST_BASE[ds] + r.get(DIST_EXTRA[ds]);
        // A distance larger than the output so far would point before its first byte.
        if (t.distance > d.output.size()) return d;
        // The copy goes byte by byte because source and destination may overlap. With output "a",
        // distance 1 and length 3, each step reads the byte just appended and the output becomes
        // "aaaa".
        for (uint32_t k = 0; k < t.length; ++k) d.output.push_back(d.output[d.output.size() - t.distance]);
        d.tokens.push_back(t);
    }
    d.ok = !r.overrun;
    return d;
}

// ---------------------------------------------------------------------------
// Inputs.

Bytes make_random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// Filtered-image-like bytes: mostly small signed differences, some runs.
Bytes make_structured(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    // Gives 0 with probability 0.4 and has a mean of 1.5. The standard does not fix how the
    // distribution uses the generator, so the bytes may differ between standard libraries and no
    // test should expect an exact stream for them.
    std::geometric_distribution<int> small(0.4);
    for (size_t i = 0; i < n; ++i) {
        // About one byte in eight repeats the byte 64 positions earlier, like a pixel equal to the
        // one above it. The index test comes first so that nothing is read before the start.
        if (i >= 64 && rng() % 8 == 0) {
            v[i] = v[i - 64];
            continue;
        }
        int d = small(rng);
        // Negative differences wrap modulo 256, so -3 is stored as 253 and the frequent values
        // gather at both ends of the byte range.
        v[i] = (uint8_t)(rng() & 1 ? d : -d);
    }
    return v;
}

Bytes make_text(size_t n, uint32_t seed) {
    static const char* words[] = {"lumarek ", "render ", "spectral ", "path ", "tracer ", "light ", "material ",
                                  "node ",    "graph ",  "sample ",   "\n",    "0.25 ",  "texture "};
    std::mt19937 rng(seed);
    Bytes v;
    v.reserve(n);
    while (v.size() < n) {
        // The 13 has to equal the number of entries in words: a larger number would read past the
        // array, a smaller one would leave words out.
        const char* w = words[rng() % 13];
        for (const char* c = w; *c && v.size() < n; ++c) v.push_back((uint8_t)*c);
    }
    return v;
}

Bytes make_periodic(size_t n, size_t period) {
    Bytes v(n);
    // Period 1 gives the byte 11 throughout, and period 7 gives 11, 48, 85, 122, 159, 196, 233.
    // Since 37 is odd, values repeat only after 256 steps, so in period 300 the last 44 bytes
    // equal the first 44.
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)((i % period) * 37 + 11);
    return v;
}

// ---------------------------------------------------------------------------

TEST(Deflate_Encoder, EmptyInputIsTheSameStoredStreamAtEveryLevel) {
    // After the two header bytes comes a final stored block (01) with length 0000 and its
    // complement FFFF, then the Adler-32 of no bytes, which is 1, most significant byte first.
    const Bytes expected = {0x78, 0x5E, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
    for (int level = 0; level <= 9; ++level) EXPECT_EQ(compress({}, level), expected) << "level " << level;
}

TEST(Deflate_Encoder, StreamIsAppendedAfterExistingBytes) {
    image::Byte_Buffer out;
    ASSERT_TRUE(image::byte_buffer_append(&out, "PNG!", 4));
    const Bytes data = make_text(5000, 3);
    ASSERT_TRUE(image::_png_zlib_compress_into({data.data(), data.size()}, &out, 6));
    EXPECT_EQ(std::memcmp(out.data, "PNG!", 4), 0);
    Bytes stream(out.data + 4, out.data + out.size), back;
    ASSERT_TRUE(zlib_inflate(stream, data.size(), &back));
    EXPECT_EQ(back, data);
    image::byte_buffer_free(&out);
}

TEST(Deflate_Encoder, RoundTripsThroughZlibAtEveryLevelAndSize) {
    const int levels[] = {0, 1, 2, 5, 6, 9};
    // The sizes cover inputs too short for a three-byte match, both sides of the longest match
    // (258) and both sides of the 32768-byte window.
    const size_t sizes[] = {1, 2, 3, 4, 5, 8, 9, 10, 17, 258, 259, 1000, 4096, 32768, 32769, 65536, 100003};
    int seed = 1;
    for (size_t n : sizes) {
        const Bytes inputs[] = {make_random(n, seed), make_structured(n, seed + 1), make_text(n, seed + 2),
                                make_periodic(n, 1), make_periodic(n, 7), make_periodic(n, 300)};
        ++seed;
        for (const Bytes& in : inputs) {
            for (int level : levels) {
                SCOPED_TRACE(testing::Message() << "size " << n << " level " << level);
                Bytes z = compress(in, level), back;
                ASSERT_TRUE(zlib_inflate(z, in.size(), &back));
                ASSERT_EQ(back, in);
            }
        }
    }
}

TEST(Deflate_Encoder, RoundTripsAMillionBytes) {
    const size_t n = 1000000;
    const Bytes inputs[] = {make_random(n, 99), make_structured(n, 98), make_text(n, 97)};
    for (const Bytes& in : inputs) {
        for (int level : {0, 1, 2, 5, 6, 9}) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            Bytes z = compress(in, level), back;
            ASSERT_TRUE(zlib_inflate(z, in.size(), &back));
            ASSERT_EQ(back, in);
            // Random bytes never grow by more than the precomputed code's 9 bits per byte.
            EXPECT_LT(z.size(), in.size() + in.size() / 8 + 64);
        }
    }
}

TEST(Deflate_Encoder, IncompressibleDataIsStoredAndBarelyGrows) {
    // Random bytes at every level: stored blocks, at most 0.1% larger than the
    // input including the zlib header and trailer, and still round trips.
    for (size_t n : {size_t(65535), size_t(65536), size_t(1) << 20, size_t(3000001)}) {
        const Bytes in = make_random(n, (int)(n % 1000) + 3);
        for (int level = 0; level <= 12; ++level) {
            SCOPED_TRACE(testing::Message() << "size " << n << " level " << level);
            Bytes z = compress(in, level), back;
            // A stored block carries at most 65535 bytes behind a 5-byte header, so 3000001 bytes
            // need at least 46 blocks: 230 bytes plus 6 for the zlib header and trailer, far below
            // the 3000 allowed. At 65535 bytes the allowance is only 65.
            EXPECT_LE(z.size(), in.size() + in.size() / 1000);
            // Byte 2 is the first deflate byte. Its bit 0 is the final-block flag and bits 1 and 2
            // are the block type, where 0 means stored.
            EXPECT_EQ((z[2] >> 1) & 3, 0) << "stored blocks";
            ASSERT_TRUE(zlib_inflate(z, in.size(), &back));
            ASSERT_EQ(back, in);
        }
    }
    // A few bytes: stored is smaller than any Huffman block header.
    for (size_t n = 1; n <= 8; ++n) {
        const Bytes in = make_random(n, 5);
        Bytes z = compress(in, 0), back;
        // The sum is the zlib header (2), the stored block's type byte and two length fields (5),
        // the raw bytes and the Adler-32 trailer (4).
        EXPECT_EQ(z.size(), 2 + 5 + n + 4);
        ASSERT_TRUE(zlib_inflate(z, n, &back));
        EXPECT_EQ(back, in);
    }
    // Compressible data keeps its compressed block.
    EXPECT_NE((compress(make_text(100000, 8), 6)[2] >> 1) & 3, 0);
}

TEST(Deflate_Encoder, CompressesRedundantDataWell) {
    const Bytes text = make_text(200000, 5);
    const size_t fast = compress(text, 0).size();
    const size_t best = compress(text, 6).size();
    uLongf zsize = compressBound((uLong)text.size());
    Bytes zout(zsize);
    ASSERT_EQ(compress2(zout.data(), &zsize, text.data(), (uLong)text.size(), 6), Z_OK);
    EXPECT_LT(best, fast);
    // Within 25% of zlib's own level 6 on text (the encoder trades some ratio for speed).
    EXPECT_LT((double)best, 1.25 * (double)zsize);
    // 100000 equal bytes take about 388 matches of length 258, so the limit of 1000 bytes leaves
    // roughly 20 bits for each match.
    EXPECT_LT(compress(make_periodic(100000, 1), 6).size(), 1000u);
}

TEST(Deflate_Encoder, FastLevelsUseThePrecomputedHeader) {
    for (int level : {0, 1}) {
        // compress_block is needed here because compress would turn random bytes into stored
        // blocks, which carry no code header to compare.
        Bytes z = compress_block(make_random(1000, 4), level);
        ASSERT_GT(z.size(), 51u);
        EXPECT_EQ(Bytes(z.begin() + 2, z.begin() + 51), Bytes(IMAGE_HEADER, IMAGE_HEADER + 49));
        Decoded d = decode_single_block(z);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.lit_lengths.size(), 286u);
        EXPECT_EQ(d.dist_lengths.size(), 30u);
    }
}

TEST(Deflate_Encoder, ShortInputsAtLevelZeroAreAllLiterals) {
    for (size_t n = 1; n <= 8; ++n) {
        Bytes same(n, 'a');
        Decoded d = decode_single_block(compress_block(same, 0));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.output, same);
        // One token per input byte means that nothing was merged into a match, even though the
        // bytes are all equal.
        EXPECT_EQ(d.tokens.size(), n);
        for (const Token& t : d.tokens) EXPECT_FALSE(t.match);
    }
    // Longer inputs do get matches.
    Decoded d = decode_single_block(compress_block(Bytes(64, 'a'), 0));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(std::any_of(d.tokens.begin(), d.tokens.end(), [](const Token& t) { return t.match; }));
}

TEST(Deflate_Encoder, ThreeByteMatchesAreTakenUpToDistance4096Only) {
    for (size_t distance : {4096u, 4097u}) {
        // A triple that occurs exactly twice, `distance` apart, in random bytes.
        Bytes data = make_random(distance + 64, 21);
        const uint8_t triple[3] = {0xA5, 0x5A, 0xC3};
        std::memcpy(&data[10], triple, 3);
        std::memcpy(&data[10 + distance], triple, 3);
        // Different bytes after the two copies stop the match at exactly three bytes; equal ones
        // would let it grow to four, and the length test below would miss it.
        data[13] = 0x00;
        data[13 + distance] = 0xFF;
        size_t occurrences = 0;
        // Random bytes could contain the triple by chance, and a third copy might offer another
        // distance, so the input is checked before it is used.
        for (size_t i = 0; i + 3 <= data.size(); ++i) occurrences += std::memcmp(&data[i], triple, 3) == 0;
        ASSERT_EQ(occurrences, 2u);
        for (int level : {2, 5, 6, 9}) {
            Decoded d = decode_single_block(compress_block(data, level));
            ASSERT_TRUE(d.ok);
            ASSERT_EQ(d.output, data);
            bool found = std::any_of(d.tokens.begin(), d.tokens.end(), [&](const Token& t) {
                // Distance 4096 is the last one of distance symbol 23 (3073 + 1023, with 10 extra
                // bits); 4097 is the first of symbol 24, which costs 11.
                return t.match && t.length == 3 && t.distance == distance;
            });
            EXPECT_EQ(found, distance == 4096) << "distance " << distance << " level " << level;
        }
    }
}

TEST(Deflate_Encoder, Length258UsesCode285) {
    for (int level : {0, 2, 6}) {
        Decoded d = decode_single_block(compress_block(Bytes(5000, 0x42), level));
        ASSERT_TRUE(d.ok);
        size_t longest = 0;
        for (const Token& t : d.tokens) {
            if (t.match && t.length == 258) EXPECT_EQ(t.length_symbol, 285u);
            if (t.match) longest = std::max<size_t>(longest, t.length);
        }
        EXPECT_EQ(longest, 258u) << "level " << level;
    }
}

TEST(Deflate_Encoder, ChainedLevelsChooseTheCheaperCode) {
    // Tiny input: the 1338-bit custom header can never pay off.
    Bytes small = make_text(40, 1);
    // The 1338 bits are 17 for the block's leading fields, 19 * 3 = 57 for the code-length lengths
    // and 316 * 4 = 1264 for the lengths themselves. That is over 167 bytes, while the whole input
    // is 40.
    Bytes z = compress_block(small, 6);
    EXPECT_EQ(Bytes(z.begin() + 2, z.begin() + 51), Bytes(IMAGE_HEADER, IMAGE_HEADER + 49));
    // Text is far from the image statistics: a code built for it wins.
    Decoded d = decode_single_block(compress_block(make_text(50000, 2), 6));
    ASSERT_TRUE(d.ok);
    // Level 0 uses the precomputed code, so its decoded lengths serve as the reference: different
    // lengths at level 6 show that a custom code was written.
    Decoded image_code = decode_single_block(compress_block(make_text(50000, 2), 0));
    ASSERT_TRUE(image_code.ok);
    EXPECT_NE(d.lit_lengths, image_code.lit_lengths);
    // A custom header declares all 316 lengths with 4-bit codes, no run codes.
    EXPECT_EQ(d.lit_lengths.size(), 286u);
    EXPECT_EQ(d.dist_lengths.size(), 30u);
}

TEST(Deflate_Encoder, LazyMatchingFindsTheLongerMatchOneByteLater) {
    // "abc" then "bcdefgh": at "abcdefgh" a greedy matcher takes "abc" (3) while
    // the lazy one defers to "bcdefgh" (7) one byte later.
    const std::string s = "xxabcQQQQQQQQQQQQbcdefghZZZZZZZZZZZZZZabcdefghYYYYYYY";
    Bytes data(s.begin(), s.end());
    Decoded lazy = decode_single_block(compress_block(data, 6));
    Decoded greedy = decode_single_block(compress_block(data, 2));
    ASSERT_TRUE(lazy.ok && greedy.ok);
    auto has = [](const Decoded& d, uint32_t len) {
        return std::any_of(d.tokens.begin(), d.tokens.end(), [&](const Token& t) { return t.match && t.length == len; });
    };
    EXPECT_TRUE(has(lazy, 7));
    EXPECT_TRUE(has(greedy, 3));
}

// ---------------------------------------------------------------------------
// Huffman builder.

struct Code_Check {
    // A code of length L takes 2^(15 - L) units, and a complete code uses all 32768. Lengths 1, 2
    // and 2 give 16384 + 8192 + 8192.
    uint64_t kraft = 0;  // in units of 2^-15
    int max_length = 0;
};

Code_Check check_code(const std::vector<uint32_t>& counts, const std::vector<uint8_t>& lengths,
                      const std::vector<uint32_t>& codes) {
    Code_Check c;
    const size_t n = counts.size();
    for (size_t s = 0; s < n; ++s) {
        c.kraft += lengths[s] ? (1u << (15 - lengths[s])) : 0;
        c.max_length = std::max<int>(c.max_length, lengths[s]);
        // The builder packs each entry as the length in the upper 16 bits and the bit-reversed
        // code in the lower 16.
        EXPECT_EQ(codes[s] >> 16, lengths[s]);
        if (counts[s]) EXPECT_GT(lengths[s], 0) << "symbol " << s;
    }
    // More frequent symbols never get longer codes.
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            if (counts[a] > counts[b] && counts[b] > 0) EXPECT_LE(lengths[a], lengths[b]);
    // Prefix-free: no code (un-reversed) is a prefix of another.
    std::vector<std::pair<uint32_t, int>> plain;
    for (size_t s = 0; s < n; ++s) {
        if (!lengths[s]) continue;
        uint32_t r = codes[s] & 0xFFFF, v = 0;
        // Undoes the reversal, then aligns the code to 15 bits. Code 110 is stored as 3, becomes 6
        // again and is shifted by 12 to 24576, the start of the range of 4096 values that begin
        // with it.
        for (int k = 0; k < lengths[s]; ++k) v = (v << 1) | ((r >> k) & 1);
        plain.push_back({v << (15 - lengths[s]), lengths[s]});
    }
    std::sort(plain.begin(), plain.end());
    // Two codes conflict exactly when their ranges overlap. After sorting by start it is enough to
    // compare neighbours.
    for (size_t k = 1; k < plain.size(); ++k) {
        uint32_t prev_end = plain[k - 1].first + (1u << (15 - plain[k - 1].second));
        EXPECT_LE(prev_end, plain[k].first);
    }
    return c;
}

// Adds up the merged weights of a plain Huffman tree, which equals the total bits of the best code
// without a length limit. Counts 1, 1 and 2 merge to 2 and then 4, so the cost is 6, the same as
// lengths 2, 2 and 1. With fewer than two used symbols it is 0.
uint64_t optimal_cost(const std::vector<uint32_t>& counts) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint32_t c : counts)
        if (c) q.push(c);
    uint64_t cost = 0;
    while (q.size() > 1) {
        uint64_t a = q.top();
        q.pop();
        uint64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

std::vector<uint8_t> build(const std::vector<uint32_t>& counts, std::vector<uint32_t>* codes) {
    // Both outputs start with a filler that is no valid length or code, so an entry the builder
    // fails to write shows up in the checks.
    std::vector<uint8_t> lengths(counts.size(), 0xEE);
    codes->assign(counts.size(), 0xEEEEEEEE);
    image::_png_build_canonical_huffman_codes(counts.data(), (int)counts.size(), lengths.data(), codes->data());
    return lengths;
}

TEST(Huffman_Builder, RandomCountsGiveOptimalCompleteCodes) {
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        // 286, 30 and 19 are the sizes of deflate's literal/length, distance and code-length
        // alphabets.
        const int n = round % 3 == 0 ? 286 : (round % 3 == 1 ? 30 : 19);
        std::vector<uint32_t> counts(n);
        for (auto& c : counts) c = rng() % 3 == 0 ? 0 : 1000 + rng() % 9000;
        // With fewer than two used symbols the builder still assigns two codes, while optimal_cost
        // returns 0. The degenerate test covers those inputs.
        if (std::count_if(counts.begin(), counts.end(), [](uint32_t c) { return c; }) < 2) continue;
        std::vector<uint32_t> codes;
        std::vector<uint8_t> lengths = build(counts, &codes);
        Code_Check c = check_code(counts, lengths, codes);
        EXPECT_EQ(c.kraft, 32768u);
        EXPECT_LE(c.max_length, 15);
        uint64_t cost = 0;
        for (int s = 0; s < n; ++s) cost += (uint64_t)counts[s] * lengths[s];
        // Counts within a factor of 10 never need more than 15 bits, so the code is optimal.
        EXPECT_EQ(cost, optimal_cost(counts));
        for (int s = 0; s < n; ++s)
            if (!counts[s]) EXPECT_EQ(lengths[s], 0);
    }
}

TEST(Huffman_Builder, SkewedCountsAreLimitedTo15BitsAndStayComplete) {
    // Fibonacci counts would give a 30-level tree; powers of two similarly.
    std::vector<uint32_t> fib(286, 0);
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 32; ++s) {
        // A step of 7 leaves unused symbols between the used ones; the last index, 31 * 7 = 217,
        // stays inside the 286 entries.
        fib[s * 7] = a;
        uint32_t c = a + b;
        a = b;
        b = c;
    }
    std::vector<uint32_t> pow2(30);
    for (int s = 0; s < 30; ++s) pow2[s] = 1u << s;
    std::vector<uint32_t> one_heavy(286, 1);
    // The sum with the other 285 counts is 4000000285, just under 2^32.
    one_heavy[100] = 4000000000u;
    for (const std::vector<uint32_t>* counts : {&fib, &pow2, &one_heavy}) {
        std::vector<uint32_t> codes;
        std::vector<uint8_t> lengths = build(*counts, &codes);
        Code_Check c = check_code(*counts, lengths, codes);
        EXPECT_EQ(c.kraft, 32768u);
        // The other 285 symbols have equal counts and need about 9 more bits below the heavy one,
        // so this tree stays near 10 levels and never reaches the limit.
        if (counts == &one_heavy) EXPECT_EQ(lengths[100], 1);
        else EXPECT_EQ(c.max_length, 15);
    }
}

TEST(Huffman_Builder, DegenerateCountsStillGiveTwoOneBitCodes) {
    struct Case {
        std::vector<uint32_t> counts;
        int first, second;
    };
    const Case cases[] = {
        {std::vector<uint32_t>(30, 0), 0, 1},                           // nothing used
        {[] { std::vector<uint32_t> v(30, 0); v[0] = 9; return v; }(), 0, 1},   // lone symbol 0: partner 1
        {[] { std::vector<uint32_t> v(30, 0); v[17] = 9; return v; }(), 0, 17}, // lone symbol 17: partner 0
    };
    for (const Case& cs : cases) {
        std::vector<uint32_t> codes;
        std::vector<uint8_t> lengths = build(cs.counts, &codes);
        for (size_t s = 0; s < lengths.size(); ++s) {
            bool used = (int)s == cs.first || (int)s == cs.second;
            EXPECT_EQ(lengths[s], used ? 1 : 0) << "symbol " << s;
        }
        EXPECT_NE(codes[cs.first], codes[cs.second]);
    }
    // Equal counts: a flat code (256 symbols of 8 bits).
    std::vector<uint32_t> flat(256, 5), codes;
    std::vector<uint8_t> lengths = build(flat, &codes);
    for (uint8_t l : lengths) EXPECT_EQ(l, 8);
}

// ---------------------------------------------------------------------------
// Memory failures are reported, never written out.

struct Failing_Resource : std::pmr::memory_resource {
    // The budget covers all allocations made over the resource's lifetime; deallocation does not
    // give bytes back.
    size_t budget;
    explicit Failing_Resource(size_t b) : budget(b) {}
    void* do_allocate(size_t bytes, size_t align) override {
        // A pmr resource reports failure by throwing, so the encoder has to turn the exception
        // into a false return.
        if (bytes > budget) throw std::bad_alloc();
        budget -= bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(Deflate_Encoder, OutputAllocationFailureIsReportedAndLeavesTheBufferAlone) {
    Failing_Resource res(100);
    image::Byte_Buffer out;
    out.allocator = &res;
    ASSERT_TRUE(image::byte_buffer_append(&out, "abc", 3));
    const Bytes data = make_random(10000, 1);
    for (int level : {0, 6}) {
        EXPECT_FALSE(image::_png_zlib_compress_into({data.data(), data.size()}, &out, level));
        // The size and bytes must be as before the call. The second level also relies on this,
        // since it appends to the same buffer.
        EXPECT_EQ(out.size, 3u);
        EXPECT_EQ(std::memcmp(out.data, "abc", 3), 0);
    }
    // The buffer's memory belongs to res, so it is released while res still exists.
    image::byte_buffer_free(&out);
}

}  // namespace
