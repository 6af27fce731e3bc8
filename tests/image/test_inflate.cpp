// The PNG inflater against system zlib and libdeflate, on real PNG files and on
// streams recompressed at every level and strategy, split at random IDAT
// boundaries; plus hand-built invalid streams, short-distance matches, cut
// streams and the per-thread output buffer. Output buffers are allocated at
// their exact size so AddressSanitizer sees any write past the allowed slack.

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/crc32_internal.h"
#include "image/deflate.h"
#include "image/inflate_internal.h"
#include "support/corpus.h"

using namespace image;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put_be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
uint32_t get_be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

void put_chunk(Bytes& png, const char* type, const uint8_t* data, size_t n, bool good_crc = true) {
    put_be32(png, (uint32_t)n);
    size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    if (n) png.insert(png.end(), data, data + n);
    uint32_t crc = (uint32_t)crc32(0, png.data() + at, (uInt)(n + 4));
    put_be32(png, good_crc ? crc : ~crc);
}

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// A PNG-shaped file whose image data is `stream` cut into IDAT chunks of the
// given sizes (0 makes an empty chunk; the rest goes into the last chunk).
Bytes make_png(const Bytes& stream, const std::vector<size_t>& sizes, bool good_crc = true) {
    Bytes png(kSignature, kSignature + 8);
    const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    put_chunk(png, "IHDR", ihdr, 13);
    size_t at = 0;
    for (size_t s : sizes) {
        size_t n = std::min(s, stream.size() - at);
        put_chunk(png, "IDAT", stream.data() + at, n, good_crc);
        at += n;
    }
    put_chunk(png, "IDAT", stream.data() + at, stream.size() - at, good_crc);
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

std::vector<size_t> random_splits(std::mt19937& rng, size_t total) {
    std::vector<size_t> sizes;
    size_t at = 0;
    while (at < total) {
        size_t r = rng() % 8;
        size_t n = r == 0 ? 0 : r == 1 ? 1 + rng() % 7 : 1 + rng() % 5000;
        sizes.push_back(n);
        at += n;
    }
    return sizes;
}

struct Decoded {
    Bytes out;
    Inflate_Result r;
};

// Inflates the image data of a PNG file in place, starting at its first IDAT.
Decoded inflate_png(const Bytes& png, int64_t expected, bool partial, int64_t slack = INFLATE_OUTPUT_SLACK) {
    size_t off = 8;
    while (off + 8 <= png.size() && std::memcmp(png.data() + off + 4, "IDAT", 4) != 0)
        off += 12 + get_be32(png.data() + off);
    Decoded d;
    d.out.assign((size_t)(expected + slack), 0);
    if (off + 8 > png.size()) return d;
    uint32_t len = get_be32(png.data() + off);
    int64_t avail = (int64_t)png.size() - (int64_t)off - 8;
    int64_t first_len = std::min<int64_t>(len, avail);
    d.r = _fast_png_inflate_stream(std::span<const uint8_t>(png), png.data() + off + 8, first_len,
                                   (int64_t)(off + 12 + len), nullptr, 0, d.out.data(), (int64_t)d.out.size(),
                                   expected, partial);
    return d;
}

// Inflates a stream given as a list of pieces (the APNG frame road).
Decoded inflate_pieces(const std::vector<Bytes>& pieces, int64_t expected, bool partial,
                       int64_t slack = INFLATE_OUTPUT_SLACK) {
    std::vector<std::span<const uint8_t>> rest;
    for (size_t i = 1; i < pieces.size(); i++) rest.emplace_back(pieces[i].data(), pieces[i].size());
    Decoded d;
    d.out.assign((size_t)(expected + slack), 0);
    const uint8_t* first = pieces.empty() ? nullptr : pieces[0].data();
    int64_t first_len = pieces.empty() ? 0 : (int64_t)pieces[0].size();
    d.r = _fast_png_inflate_stream({}, first, first_len, 0, rest.data(), (int64_t)rest.size(), d.out.data(),
                                   (int64_t)d.out.size(), expected, partial);
    return d;
}

Decoded inflate_one(const Bytes& stream, int64_t expected, bool partial, int64_t slack = INFLATE_OUTPUT_SLACK) {
    // The piece gets its own exact-size allocation so over-reads are caught.
    return inflate_pieces({stream}, expected, partial, slack);
}

Bytes output_of(const Decoded& d) { return Bytes(d.out.begin(), d.out.begin() + d.r.produced); }

Bytes zlib_compress(const Bytes& data, int level, int strategy, int window_bits = 15) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, strategy), Z_OK);
    Bytes out(deflateBound(&z, (uLong)data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes libdeflate_compress(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
    size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// The whole output of a zlib stream according to system zlib.
Bytes zlib_inflate_all(const uint8_t* data, size_t n) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes out;
    uint8_t buf[65536];
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = (uInt)n;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    return out;
}

// Test inputs of different character.
std::vector<std::pair<std::string, Bytes>> sample_data() {
    std::mt19937 rng(42);
    std::vector<std::pair<std::string, Bytes>> sets;
    {
        // Filtered scanlines of a smooth RGBA image with noise, as PNG writers produce them.
        Bytes b;
        const int w = 300, h = 120;
        for (int y = 0; y < h; y++) {
            b.push_back((uint8_t)(y % 5));
            for (int x = 0; x < w; x++) {
                b.push_back((uint8_t)(x + y + (rng() & 3)));
                b.push_back((uint8_t)(x * 2 - y));
                b.push_back((uint8_t)((x ^ y) & 0xF0));
                b.push_back(255);
            }
        }
        sets.emplace_back("image", b);
    }
    {
        static const char* words[] = {"radiance ", "spectral ", "path ", "tracer ", "the ", "of ", "light\n", "a "};
        Bytes b;
        while (b.size() < 150000) {
            const char* w = words[rng() % 8];
            b.insert(b.end(), w, w + std::strlen(w));
        }
        sets.emplace_back("text", b);
    }
    {
        Bytes b(70000);
        for (auto& v : b) v = (uint8_t)rng();
        sets.emplace_back("random", b);
    }
    {
        // Runs with every short period, separated by noise.
        Bytes b;
        for (int round = 0; round < 40; round++)
            for (int period = 1; period <= 20; period++) {
                uint8_t pat[20];
                for (int i = 0; i < period; i++) pat[i] = (uint8_t)rng();
                int n = 3 + (int)(rng() % 300);
                for (int i = 0; i < n; i++) b.push_back(pat[i % period]);
                b.push_back((uint8_t)rng());
            }
        sets.emplace_back("periodic", b);
    }
    sets.emplace_back("one byte", Bytes{0x5A});
    sets.emplace_back("empty", Bytes{});
    return sets;
}

// ---------------------------------------------------------------------------
// Hand-built streams.

struct Bit_Writer {
    Bytes bytes;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits) {
        for (int i = 0; i < bits; i++) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                bytes.push_back((uint8_t)acc);
                acc = 0;
                n = 0;
            }
        }
    }
    // Huffman codes go most significant bit first.
    void put_code(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; i--) put((code >> i) & 1u, 1);
    }
    void align() {
        if (n) put(0, 8 - n);
    }
    Bytes finish() {
        align();
        return bytes;
    }
};

void zlib_header(Bit_Writer& w) {
    w.put(0x78, 8);
    w.put(0x01, 8);
}

void fixed_symbol(Bit_Writer& w, int sym) {
    if (sym < 144)
        w.put_code(0x30 + sym, 8);
    else if (sym < 256)
        w.put_code(0x190 + (sym - 144), 9);
    else if (sym < 280)
        w.put_code(sym - 256, 7);
    else
        w.put_code(0xC0 + (sym - 280), 8);
}

void fixed_match(Bit_Writer& w, int len, int dist) {
    int lc = 28;
    while (_Z_LEN_BASE[lc] > len) lc--;
    fixed_symbol(w, 257 + lc);
    w.put(len - _Z_LEN_BASE[lc], _Z_LEN_EXTRA[lc]);
    int dc = 29;
    while (_Z_DIST_BASE[dc] > dist) dc--;
    w.put_code(dc, 5);
    w.put(dist - _Z_DIST_BASE[dc], _Z_DIST_EXTRA[dc]);
}

void fixed_block_start(Bit_Writer& w, bool final_block) {
    w.put(final_block ? 1 : 0, 1);
    w.put(1, 2);
}

// A dynamic block header with the given code lengths, written with a
// code-length code in which all 19 symbols have length 5 (code = symbol).
void dynamic_header(Bit_Writer& w, bool final_block, const std::vector<int>& lit, const std::vector<int>& dist,
                    int hlit_override = -1, int hdist_override = -1) {
    w.put(final_block ? 1 : 0, 1);
    w.put(2, 2);
    w.put(hlit_override >= 0 ? hlit_override : (int)lit.size() - 257, 5);
    w.put(hdist_override >= 0 ? hdist_override : (int)dist.size() - 1, 5);
    w.put(15, 4);  // 19 code-length code lengths
    for (int i = 0; i < 19; i++) w.put(5, 3);
    for (int l : lit) w.put_code(l, 5);
    for (int l : dist) w.put_code(l, 5);
}

}  // namespace

TEST(Inflate, CorpusPngsInflateInPlaceLikeZlib) {
    LMK_NEED_CORPUS();
    const std::string dir = lmk_test::corpus_path("png");
    int checked = 0, multi_chunk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".png") continue;
        const std::string name = entry.path().filename().string();
        if (name[0] == 'x') continue;  // files that are broken on purpose
        Bytes png = read_file(entry.path().string());
        // Gather the IDAT payloads for the reference decoder.
        Bytes stream;
        int idats = 0;
        for (size_t off = 8; off + 12 <= png.size();) {
            uint32_t len = get_be32(png.data() + off);
            if (std::memcmp(png.data() + off + 4, "IDAT", 4) == 0) {
                stream.insert(stream.end(), png.begin() + off + 8, png.begin() + off + 8 + len);
                idats++;
            }
            off += 12 + len;
        }
        if (stream.empty()) continue;
        Bytes want = zlib_inflate_all(stream.data(), stream.size());
        Decoded d = inflate_png(png, (int64_t)want.size(), false);
        ASSERT_TRUE(d.r.ok) << name;
        ASSERT_EQ(output_of(d), want) << name;
        // Every sound file's own Adler-32 matches what was produced, with nothing after it.
        EXPECT_EQ(d.r.check, Inflate_Check::Passed) << name;
        EXPECT_EQ(d.r.trailing, 0) << name;
        checked++;
        multi_chunk += idats > 1;
    }
    EXPECT_GT(checked, 150);
    EXPECT_GT(multi_chunk, 5);  // the oi*.png files split their data over several IDATs
}

TEST(Inflate, ZlibLevelsAndStrategiesSplitAtRandomIdatBoundaries) {
    std::mt19937 rng(7);
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto& [name, data] : sample_data()) {
        for (int level = 0; level <= 9; level++) {
            for (int strategy : strategies) {
                // Small windows too: the header's window size must not matter.
                const int window_bits = level == 4 ? 9 : level == 7 ? 12 : 15;
                Bytes z = zlib_compress(data, level, strategy, window_bits);
                Bytes png = make_png(z, random_splits(rng, z.size()));
                Decoded d = inflate_png(png, (int64_t)data.size(), false);
                ASSERT_TRUE(d.r.ok) << name << " level " << level << " strategy " << strategy;
                ASSERT_EQ(d.r.produced, (int64_t)data.size());
                ASSERT_TRUE(output_of(d) == data) << name << " level " << level << " strategy " << strategy;
            }
        }
    }
}

TEST(Inflate, LibdeflateLevelsSplitAtRandomIdatBoundaries) {
    std::mt19937 rng(8);
    for (const auto& [name, data] : sample_data()) {
        for (int level = 0; level <= 12; level++) {
            Bytes z = libdeflate_compress(data, level);
            Bytes png = make_png(z, random_splits(rng, z.size()));
            Decoded d = inflate_png(png, (int64_t)data.size(), false);
            ASSERT_TRUE(d.r.ok) << name << " level " << level;
            ASSERT_TRUE(output_of(d) == data) << name << " level " << level;
            // The same stream as APNG frame pieces, with empty pieces among them.
            std::vector<Bytes> pieces;
            size_t at = 0;
            for (size_t s : random_splits(rng, z.size())) {
                size_t n = std::min(s, z.size() - at);
                pieces.emplace_back(z.begin() + at, z.begin() + at + n);
                at += n;
            }
            Decoded p = inflate_pieces(pieces, (int64_t)data.size(), false);
            ASSERT_TRUE(p.r.ok) << name << " level " << level << " (pieces)";
            ASSERT_TRUE(output_of(p) == data) << name << " level " << level << " (pieces)";
        }
    }
}

TEST(Inflate, OutputBufferWithoutSlackIsNeverOverrun) {
    // With no room past the expected size the decoder must stay careful.
    for (const auto& [name, data] : sample_data()) {
        Bytes z = zlib_compress(data, 6, Z_DEFAULT_STRATEGY);
        Decoded d = inflate_one(z, (int64_t)data.size(), false, /*slack=*/0);
        ASSERT_TRUE(d.r.ok) << name;
        ASSERT_TRUE(output_of(d) == data) << name;
    }
}

TEST(Inflate, ChunkWalkSkipsEmptyIdatsAndStopsAtOtherChunks) {
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 / 3);
    Bytes z = zlib_compress(data, 9, Z_DEFAULT_STRATEGY);

    // Empty IDATs between the pieces, bad CRCs, and a wrong Adler-32 decode normally.
    Bytes bad_adler = z;
    bad_adler.back() ^= 0xFF;
    Bytes png = make_png(bad_adler, {0, 3, 0, 0, 10, 0}, /*good_crc=*/false);
    Decoded d = inflate_png(png, (int64_t)data.size(), false);
    ASSERT_TRUE(d.r.ok);
    EXPECT_TRUE(output_of(d) == data);

    // A chunk of another type between two IDATs ends the input there.
    Bytes cut(kSignature, kSignature + 8);
    const size_t half = z.size() / 2;
    put_chunk(cut, "IDAT", z.data(), half);
    put_chunk(cut, "tEXt", (const uint8_t*)"k\0v", 3);
    put_chunk(cut, "IDAT", z.data() + half, z.size() - half);
    Decoded strict = inflate_png(cut, (int64_t)data.size(), false);
    EXPECT_FALSE(strict.r.ok);
    Decoded partial = inflate_png(cut, (int64_t)data.size(), true);
    ASSERT_TRUE(partial.r.ok);
    ASSERT_GT(partial.r.produced, 0);
    EXPECT_LT(partial.r.produced, (int64_t)data.size());
    EXPECT_TRUE(std::equal(partial.out.begin(), partial.out.begin() + partial.r.produced, data.begin()));
}

TEST(Inflate, IdatLengthRunningPastTheFileContributesTheBytesPresent) {
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i % 251);
    Bytes z = zlib_compress(data, 1, Z_DEFAULT_STRATEGY);
    // Second IDAT declares 1 MB but the file ends right after the stream (no CRC, no IEND).
    Bytes png(kSignature, kSignature + 8);
    put_chunk(png, "IDAT", z.data(), 20);
    put_be32(png, 1u << 20);
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    png.insert(png.end(), z.begin() + 20, z.end());
    Decoded d = inflate_png(png, (int64_t)data.size(), false);
    ASSERT_TRUE(d.r.ok);
    EXPECT_TRUE(output_of(d) == data);
}

TEST(Inflate, ShortDistanceMatchesEqualByteByByteCopies) {
    for (int dist = 1; dist <= 20; dist++) {
        for (int len : {3, 4, 7, 15, 16, 17, 31, 33, 100, 255, 257, 258}) {
            for (int padded = 0; padded < 2; padded++) {
                // `padded` adds a long literal tail so the match runs in the fast loop.
                Bit_Writer w;
                zlib_header(w);
                fixed_block_start(w, true);
                Bytes want;
                for (int i = 0; i < dist; i++) {
                    want.push_back((uint8_t)(17 * i + 1));
                    fixed_symbol(w, want.back());
                }
                fixed_match(w, len, dist);
                for (int i = 0; i < len; i++) want.push_back(want[want.size() - dist]);
                if (padded)
                    for (int i = 0; i < 400; i++) {
                        want.push_back((uint8_t)(i * 13));
                        fixed_symbol(w, want.back());
                    }
                fixed_symbol(w, 256);
                Decoded d = inflate_one(w.finish(), (int64_t)want.size(), false);
                ASSERT_TRUE(d.r.ok) << "distance " << dist << " length " << len;
                ASSERT_TRUE(output_of(d) == want) << "distance " << dist << " length " << len;
            }
        }
    }
}

TEST(Inflate, InvalidStreamsAreRefused) {
    struct Case {
        const char* name;
        Bytes stream;
        int64_t expected;
    };
    std::vector<Case> cases;
    auto header_only = [](uint8_t cmf, uint8_t flg) {
        Bit_Writer w;
        w.put(cmf, 8);
        w.put(flg, 8);
        fixed_block_start(w, true);
        fixed_symbol(w, 'a');
        fixed_symbol(w, 256);
        return w.finish();
    };
    cases.push_back({"compression method 7", header_only(0x77, 0x01 + (31 - ((0x77 * 256 + 0x01) % 31)) % 31), 1});
    cases.push_back({"window exponent 8", header_only(0x88, (uint8_t)((31 - (0x88 * 256) % 31) % 31)), 1});
    cases.push_back({"preset dictionary", header_only(0x78, 0x20 + (uint8_t)((31 - (0x78 * 256 + 0x20) % 31) % 31)), 1});
    cases.push_back({"header check", header_only(0x78, 0x02), 1});
    cases.push_back({"empty input", Bytes{}, 1});
    cases.push_back({"one byte", Bytes{0x78}, 1});
    {
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(3, 2);
        w.put(0, 16);
        cases.push_back({"block type 3", w.finish(), 1});
    }
    {
        std::vector<int> lit(257, 0), dist(1, 1);
        lit[0] = 1;
        lit[256] = 1;
        Bit_Writer w;
        zlib_header(w);
        dynamic_header(w, true, lit, dist, /*hlit=*/30);
        cases.push_back({"HLIT above 29", w.finish(), 1});
        Bit_Writer w2;
        zlib_header(w2);
        dynamic_header(w2, true, lit, dist, -1, /*hdist=*/30);
        cases.push_back({"HDIST above 29", w2.finish(), 1});
    }
    {
        std::vector<int> lit(257, 1), dist(1, 1);
        Bit_Writer w;
        zlib_header(w);
        dynamic_header(w, true, lit, dist);
        cases.push_back({"over-subscribed literal code", w.finish(), 1});
    }
    {
        // The code-length code itself over-subscribed: 19 codes of length 1.
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(15, 4);
        for (int i = 0; i < 19; i++) w.put(1, 3);
        w.put(0, 32);
        cases.push_back({"over-subscribed code-length code", w.finish(), 1});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(15, 4);
        for (int i = 0; i < 19; i++) w.put(5, 3);
        w.put_code(16, 5);  // repeat with nothing to repeat
        w.put(0, 2);
        w.put(0, 32);
        cases.push_back({"repeat without previous length", w.finish(), 1});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(2, 2);
        w.put(0, 5);
        w.put(0, 5);
        w.put(15, 4);
        for (int i = 0; i < 19; i++) w.put(5, 3);
        w.put_code(18, 5);
        w.put(127, 7);  // 138 zeros
        w.put_code(18, 5);
        w.put(127, 7);  // 138 more: 276 of 258
        w.put(0, 32);
        cases.push_back({"code lengths past HLIT + HDIST", w.finish(), 1});
    }
    {
        // An incomplete literal code: the unused code words are invalid.
        std::vector<int> lit(257, 0), dist(1, 1);
        lit['a'] = 2;
        lit[256] = 2;  // codes 00 and 01; 10 and 11 unused
        Bit_Writer w;
        zlib_header(w);
        dynamic_header(w, true, lit, dist);
        w.put_code(3, 2);
        w.put(0, 32);
        cases.push_back({"unused code of an incomplete code", w.finish(), 4});
    }
    for (int sym : {286, 287}) {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        fixed_symbol(w, 'a');
        fixed_symbol(w, sym);
        w.put(0, 32);
        cases.push_back({sym == 286 ? "fixed symbol 286" : "fixed symbol 287", w.finish(), 10});
    }
    for (int dsym : {30, 31}) {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        fixed_symbol(w, 'a');
        fixed_symbol(w, 257);
        w.put_code(dsym, 5);
        fixed_symbol(w, 256);
        cases.push_back({dsym == 30 ? "fixed distance 30" : "fixed distance 31", w.finish(), 4});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        fixed_match(w, 3, 1);
        fixed_symbol(w, 256);
        cases.push_back({"match at the start", w.finish(), 3});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        for (int i = 0; i < 3; i++) fixed_symbol(w, 'x');
        fixed_match(w, 5, 4);
        fixed_symbol(w, 256);
        cases.push_back({"distance beyond the output", w.finish(), 8});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(0, 2);
        w.align();
        w.put(4, 16);
        w.put(0xFFFF ^ 5, 16);
        for (int i = 0; i < 4; i++) w.put('s', 8);
        cases.push_back({"stored length check", w.finish(), 4});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(0, 2);
        w.align();
        w.put(10, 16);
        w.put(0xFFFF ^ 10, 16);
        for (int i = 0; i < 10; i++) w.put('s', 8);
        cases.push_back({"stored block past the expected size", w.finish(), 9});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        for (int i = 0; i < 6; i++) fixed_symbol(w, 'q');
        fixed_symbol(w, 256);
        cases.push_back({"literals past the expected size", w.finish(), 5});
        Bit_Writer w2;
        zlib_header(w2);
        fixed_block_start(w2, true);
        fixed_symbol(w2, 'q');
        fixed_match(w2, 10, 1);
        fixed_symbol(w2, 256);
        cases.push_back({"match past the expected size", w2.finish(), 8});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, true);
        for (int i = 0; i < 6; i++) fixed_symbol(w, 'q');
        fixed_symbol(w, 256);
        cases.push_back({"final block short of the expected size", w.finish(), 7});
    }
    {
        Bit_Writer w;
        zlib_header(w);
        fixed_block_start(w, false);
        for (int i = 0; i < 6; i++) fixed_symbol(w, 'q');
        fixed_symbol(w, 256);
        cases.push_back({"no final block", w.finish(), 6});
    }

    for (const Case& c : cases) {
        Decoded d = inflate_one(c.stream, c.expected, false);
        EXPECT_FALSE(d.r.ok) << c.name;
        EXPECT_LE(d.r.produced, c.expected) << c.name;
        Decoded p = inflate_png(make_png(c.stream, {}), c.expected, false);
        EXPECT_FALSE(p.r.ok) << c.name << " (in a PNG)";
    }
}

TEST(Inflate, StreamCutAtEveryOffset) {
    Bytes data;
    std::mt19937 rng(3);
    for (int i = 0; i < 6000; i++) data.push_back((uint8_t)((i / 7) ^ (rng() % 3)));
    for (int level : {0, 1, 9}) {
        Bytes z = zlib_compress(data, level, Z_DEFAULT_STRATEGY);
        const size_t deflate_end = z.size() - 4;  // a stream cut in its Adler-32 still decodes
        for (size_t cut = 0; cut <= z.size(); cut++) {
            Bytes piece(z.begin(), z.begin() + cut);
            Decoded strict = inflate_one(piece, (int64_t)data.size(), false);
            ASSERT_EQ(strict.r.ok, cut >= deflate_end) << "level " << level << " cut " << cut;
            if (strict.r.ok)  // ... and says that its bytes could not be checked
                ASSERT_EQ(strict.r.check, cut == z.size() ? Inflate_Check::Passed : Inflate_Check::Missing)
                    << "level " << level << " cut " << cut;
            Decoded partial = inflate_one(piece, (int64_t)data.size(), true);
            ASSERT_EQ(partial.r.ok, partial.r.produced > 0) << "level " << level << " cut " << cut;
            ASSERT_LE(partial.r.produced, (int64_t)data.size());
            ASSERT_TRUE(std::equal(partial.out.begin(), partial.out.begin() + partial.r.produced, data.begin()))
                << "level " << level << " cut " << cut;
            if (cut > z.size() / 2) ASSERT_GT(partial.r.produced, 0) << "level " << level << " cut " << cut;
        }
        // The same cuts through a PNG file whose last IDAT is truncated.
        Bytes png = make_png(z, {z.size() / 3});
        const size_t idat2 = 8 + 25 + 12 + z.size() / 3;
        for (size_t cut = idat2; cut < png.size(); cut += 1) {
            Bytes file(png.begin(), png.begin() + cut);
            Decoded partial = inflate_png(file, (int64_t)data.size(), true);
            ASSERT_LE(partial.r.produced, (int64_t)data.size());
            ASSERT_TRUE(std::equal(partial.out.begin(), partial.out.begin() + partial.r.produced, data.begin()));
        }
    }
}

TEST(Inflate, ThreadBufferSizesAndReuse) {
    std::thread([] {
        EXPECT_EQ(_tls_inflate_capacity(), 0);
        uint8_t* a = _acquire_tls_inflate_slice(1000);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(_tls_inflate_capacity(), 67174400);  // 64 MiB + 64 KiB
        EXPECT_EQ((uintptr_t)a % 64, 0u);
        EXPECT_EQ(_acquire_tls_inflate_slice(67174400), a);  // fits: the same buffer
        uint8_t* b = _acquire_tls_inflate_slice(67174401);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(_tls_inflate_capacity(), 67174400 + 65536);  // grown to the next 64 KiB
        EXPECT_EQ(_acquire_tls_inflate_slice(10), b);          // never shrinks
        EXPECT_EQ(_acquire_tls_inflate_slice(-1), nullptr);
    }).join();
}

TEST(Inflate, ThreadBuffersAreReleasedWhenTheirThreadsEnd) {
    // Batch decoding starts fresh worker threads every time: their buffers must
    // not pile up.
    const int64_t before = _tls_inflate_live_buffers();
    for (int batch = 0; batch < 3; batch++) {
        std::vector<std::thread> workers;
        std::atomic<int> ok{0};
        for (int i = 0; i < 4; i++)
            workers.emplace_back([&] {
                Bytes data(100000, 'x');
                Bytes z = zlib_compress(data, 6, Z_DEFAULT_STRATEGY);
                uint8_t* out = _acquire_tls_inflate_slice((int64_t)data.size() + INFLATE_OUTPUT_SLACK);
                if (!out) return;
                Inflate_Result r = _fast_png_inflate_stream({}, z.data(), (int64_t)z.size(), 0, nullptr, 0, out,
                                                            _tls_inflate_capacity(), (int64_t)data.size(), false);
                if (r.ok && std::memcmp(out, data.data(), data.size()) == 0) ok++;
            });
        for (auto& t : workers) t.join();
        EXPECT_EQ(ok.load(), 4);
        EXPECT_EQ(_tls_inflate_live_buffers(), before);
    }
}

TEST(Inflate, TableBuildingRefusesBadCodesAndFoldsShortCodes) {
    std::vector<uint32_t> table(INFLATE_TABLE_ENTRIES);
    auto build = [&](std::vector<uint8_t> lengths, bool litlen, bool dist) {
        return _fast_build_huffman(table.data(), std::span<const uint8_t>(lengths), (int)lengths.size(), litlen, dist);
    };
    EXPECT_FALSE(build({16, 1}, false, false));    // longer than 15 bits
    EXPECT_FALSE(build({1, 1, 1}, false, false));  // over-subscribed
    EXPECT_FALSE(build({2, 2, 2, 2, 2}, false, true));
    ASSERT_TRUE(build({1}, false, true));           // incomplete: accepted
    EXPECT_NE(table[0], 0u);                        // code 0: distance symbol 0
    EXPECT_EQ(table[1], 0u);                        // code 1 unused: invalid

    // Literal 'a' with 1 bit and 'b' with 2 bits: two literals per lookup, and
    // length symbol 265 (base 11, one extra bit) with the extra bit folded in.
    std::vector<uint8_t> lit(286, 0);
    lit['a'] = 1;
    lit['b'] = 3;
    lit[256] = 3;
    lit[265] = 3;
    ASSERT_TRUE(build(lit, true, false));
    // Canonical codes: a = 0, b = 100, 256 = 101, 265 = 110 (read least significant bit first).
    const uint32_t aa = table[0];  // bits 0,0: 'a' then 'a'
    EXPECT_EQ((aa >> 8) & 0xFF, 2u);
    EXPECT_EQ((aa >> 16) & 0xFF, (uint32_t)'a');
    EXPECT_EQ(aa >> 24, (uint32_t)'a');
    EXPECT_EQ(aa & 63, 2u);
    const uint32_t len0 = table[0b0011], len1 = table[0b1011];  // code 110 then extra bit 0 / 1
    EXPECT_TRUE(len0 & INFLATE_ENTRY_NONLITERAL);
    EXPECT_EQ(len0 >> 16, 11u);
    EXPECT_EQ(len1 >> 16, 12u);
    EXPECT_EQ((len0 >> 8) & 0xFF, 0u);  // no extra bits left to read
    EXPECT_EQ(len0 & 63, 4u);
    EXPECT_EQ(table[0b111] & 63, 0u);  // code 111 unused: invalid
}

TEST(Inflate, LiteralPairsAtTheEndOfTheOutput) {
    // 'a' has a 1-bit code, so two literals come out of one lookup. A pair that
    // would pass the expected size by exactly one byte writes its first literal
    // and ends the stream with the expected size; a single literal past it fails.
    std::vector<int> lit(286, 0), dist(1, 1);
    lit['a'] = 1;
    lit['b'] = 3;  // code 100
    lit[256] = 3;  // code 101
    lit[265] = 3;
    auto stream = [&](const char* text) {
        Bit_Writer w;
        zlib_header(w);
        dynamic_header(w, true, lit, dist);
        for (const char* c = text; *c; c++) {
            if (*c == 'a') w.put_code(0, 1);
            else w.put_code(4, 3);
        }
        w.put_code(5, 3);
        return w.finish();
    };
    Decoded exact = inflate_one(stream("aaaa"), 4, false);
    EXPECT_TRUE(exact.r.ok);
    EXPECT_EQ(output_of(exact), Bytes(4, 'a'));
    Decoded pair_cut = inflate_one(stream("aaaa"), 3, false);
    EXPECT_TRUE(pair_cut.r.ok);
    EXPECT_EQ(output_of(pair_cut), Bytes(3, 'a'));
    // The stream went on past the expected size: said, the decode kept.
    EXPECT_EQ(pair_cut.r.check, Inflate_Check::Overlong);
    EXPECT_NE(exact.r.check, Inflate_Check::Overlong);
    Decoded single_over = inflate_one(stream("aab"), 2, false);
    EXPECT_FALSE(single_over.r.ok);
}

// A dynamic block whose literal/length code has no end-of-block symbol never
// ends: zlib refuses it from its header ("invalid code -- missing
// end-of-block"), and so does the inflater, wherever the output stops.
TEST(Inflate, DynamicBlockWithoutAnEndOfBlockCodeIsRefusedLikeZlib) {
    // Every code complete (as zlib wants it): the code-length code gives
    // lengths 0 and 1 one bit each, 'a' and 'b' have one-bit codes, one
    // distance code; symbol 256 has none.
    Bit_Writer w;
    zlib_header(w);
    w.put(1, 1);
    w.put(2, 2);
    w.put(0, 5);   // 257 literal/length codes
    w.put(0, 5);   // 1 distance code
    w.put(14, 4);  // 18 code-length code lengths, up to that of symbol 1
    for (int i = 0; i < 18; i++) w.put(_Z_CODELEN_ORDER[i] <= 1 ? 1 : 0, 3);
    for (int sym = 0; sym < 257; sym++) w.put_code(sym == 'a' || sym == 'b' ? 1 : 0, 1);
    w.put_code(1, 1);  // the distance code's length
    for (int i = 0; i < 40; i++) w.put_code(i % 3 == 0 ? 1 : 0, 1);
    const Bytes stream = w.finish();

    Bytes ref(64);
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = (uInt)stream.size();
    z.next_out = ref.data();
    z.avail_out = (uInt)ref.size();
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_DATA_ERROR);
    EXPECT_STREQ(z.msg, "invalid code -- missing end-of-block");
    inflateEnd(&z);

    for (int64_t expected : {1, 7, 8, 39, 40}) {
        for (const bool partial : {false, true}) {
            SCOPED_TRACE(testing::Message() << "expected " << expected << " partial " << partial);
            EXPECT_FALSE(inflate_one(stream, expected, partial).r.ok);
            EXPECT_FALSE(inflate_png(make_png(stream, {3}), expected, partial).r.ok);
        }
    }
}

// The stream's own end tells whether the bytes given are those compressed:
// its Adler-32 is compared after the final block, wherever the stream lies
// (one piece, many pieces, IDAT chunks with the trailer split between them),
// and bytes after it are counted. Neither changes the decode.
TEST(Inflate, TheAdlerTrailerIsCheckedAndBytesAfterItCounted) {
    Bytes data;
    std::mt19937 rng(11);
    for (int i = 0; i < 70000; i++) data.push_back((uint8_t)((i / 13) ^ (rng() % 5)));
    for (const int level : {0, 6}) {
        const Bytes z = zlib_compress(data, level, Z_DEFAULT_STRATEGY);
        Bytes bad_check = z;
        bad_check.back() ^= 0x10;
        Bytes bad_byte = z;  // a stored byte changed (level 0) or a code changed (level 6)
        bad_byte[z.size() / 2] ^= 0x04;
        Bytes extra = z;
        extra.insert(extra.end(), {1, 2, 3, 4, 5});
        struct Case {
            const char* name;
            Bytes stream;
            Inflate_Check check;
            int64_t trailing;
            bool same_bytes;
        };
        const Case cases[] = {
            {"sound", z, Inflate_Check::Passed, 0, true},
            {"check value changed", bad_check, Inflate_Check::Failed, 0, true},
            {"data byte changed", bad_byte, Inflate_Check::Failed, 0, false},
            {"bytes after the stream", extra, Inflate_Check::Passed, 5, true},
            {"check value cut short", Bytes(z.begin(), z.end() - 2), Inflate_Check::Missing, 0, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "level " << level << ": " << c.name);
            const size_t n = c.stream.size();
            std::vector<Bytes> pieces = {Bytes(c.stream.begin(), c.stream.begin() + n / 3),
                                         Bytes(c.stream.begin() + n / 3, c.stream.end() - 3),
                                         Bytes(c.stream.end() - 3, c.stream.end())};
            const Decoded roads[] = {inflate_one(c.stream, (int64_t)data.size(), false),
                                     inflate_pieces(pieces, (int64_t)data.size(), false),
                                     inflate_png(make_png(c.stream, {n / 2, 0, n / 2 - 2}), (int64_t)data.size(), false)};
            for (const Decoded& d : roads) {
                if (!d.r.ok) {
                    // A changed code may break the stream outright: refused, never passed.
                    EXPECT_FALSE(c.same_bytes);
                    continue;
                }
                EXPECT_EQ(d.r.check, c.check);
                EXPECT_EQ(d.r.trailing, c.trailing);
                EXPECT_EQ(output_of(d) == data, c.same_bytes);
            }
        }
    }
}

// The vector Adler-32 equals the byte-wise sum for every length and start
// around its block and reduction sizes, with all-0xFF bytes (the largest sums)
// and mixed ones, continued from any running value.
TEST(Inflate, VectorAdlerEqualsTheByteWiseSum) {
    Bytes bytes(3 * 5552 + 264);  // room for the longest length from the last start
    std::mt19937 rng(5);
    for (const bool saturated : {true, false}) {
        for (uint8_t& b : bytes) b = saturated ? 0xFF : (uint8_t)rng();
        for (size_t start = 0; start < 40; start += 13)
            for (size_t n : {0ul, 1ul, 15ul, 16ul, 31ul, 32ul, 33ul, 5535ul, 5536ul, 5552ul, 5553ul, 11104ul, 16856ul})
                for (uint32_t seed : {1u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
                    ASSERT_EQ(image::adler32(bytes.data() + start, n, seed), _adler32_portable(bytes.data() + start, n, seed))
                        << "start " << start << " length " << n << " seed " << seed;
                }
        // zlib's own value for the whole buffer.
        EXPECT_EQ(image::adler32(bytes.data(), bytes.size(), 1),
                  (uint32_t)::adler32(::adler32(0, nullptr, 0), bytes.data(), (uInt)bytes.size()));
    }
}

// Dynamic blocks with random complete prefix codes: from one-symbol-per-length
// shapes with 15-bit codes to codes of a few bits (short literal codes pair up
// in the decoding table; codes that all fit in fewer than 11 bits, with their
// folded extra bits, fill the table by repeating one period). Every block's
// output is known from the symbols written, and zlib must agree.
TEST(Inflate, RandomPrefixCodesDecodeAsWritten) {
    std::mt19937 rng(86);
    // A complete prefix code of `leaves` lengths (at most 15 bits), made by
    // splitting random leaves of a one-leaf tree; `deep` favours the longest.
    auto complete_code = [&](int leaves, bool deep) {
        std::vector<int> lens = {0};
        while ((int)lens.size() < leaves) {
            size_t i = rng() % lens.size();
            if (deep)
                for (size_t j = 0; j < lens.size(); j++)
                    if (lens[j] > lens[i] && lens[j] < 15) i = j;
            if (lens[i] == 15) continue;
            lens[i]++;
            lens.push_back(lens[i]);
        }
        return lens;
    };
    // Canonical codes (most significant bit first) of a set of lengths.
    auto canonical = [](const std::vector<int>& lens) {
        std::vector<uint32_t> codes(lens.size(), 0);
        uint32_t code = 0;
        for (int len = 1; len <= 15; len++) {
            for (size_t s = 0; s < lens.size(); s++)
                if (lens[s] == len) codes[s] = code++;
            code <<= 1;
        }
        return codes;
    };
    for (int trial = 0; trial < 300; trial++) {
        const int shape = trial % 3;  // 0: short codes, 1: mixed, 2: long chains
        const int lit_leaves = shape == 0 ? 3 + (int)(rng() % 14) : 20 + (int)(rng() % 266);
        const int dist_leaves = 1 + (int)(rng() % (shape == 0 ? 4 : 30));
        std::vector<int> lit(286, 0), dist(30, 0);
        std::vector<int> lit_syms, dist_syms;
        // Symbol 256 ends the block; the other leaves go to random symbols.
        std::vector<int> pool;
        for (int s = 0; s < 286; s++)
            if (s != 256) pool.push_back(s);
        std::shuffle(pool.begin(), pool.end(), rng);
        std::swap(pool[0], *std::find_if(pool.begin(), pool.end(), [](int s) { return s < 256; }));  // one literal
        const std::vector<int> ll = complete_code(lit_leaves + 1, shape == 2);
        lit[256] = ll[0];
        for (int i = 1; i <= lit_leaves; i++) lit[pool[i - 1]] = ll[i];
        const std::vector<int> dl = complete_code(std::max(dist_leaves, 2), shape == 2);
        std::vector<int> dpool(30);
        for (int s = 0; s < 30; s++) dpool[s] = s;
        std::shuffle(dpool.begin(), dpool.end(), rng);
        for (size_t i = 0; i < dl.size(); i++) dist[dpool[i]] = dl[i];
        for (int s = 0; s < 286; s++)
            if (lit[s] && s != 256) lit_syms.push_back(s);
        for (int s = 0; s < 30; s++)
            if (dist[s]) dist_syms.push_back(s);
        const std::vector<uint32_t> lc = canonical(lit), dc = canonical(dist);

        // The header in a code zlib takes too (every code complete): lengths 0
        // to 15 in a 4-bit code-length code, code = length.
        Bit_Writer w;
        zlib_header(w);
        w.put(1, 1);
        w.put(2, 2);
        w.put(286 - 257, 5);
        w.put(30 - 1, 5);
        w.put(19 - 4, 4);
        for (int i = 0; i < 19; i++) w.put(_Z_CODELEN_ORDER[i] <= 15 ? 4 : 0, 3);
        for (int l : lit) w.put_code(l, 4);
        for (int l : dist) w.put_code(l, 4);
        Bytes want;
        for (int n = 0; n < 3000; n++) {
            const int s = lit_syms[rng() % lit_syms.size()];
            if (s < 256) {
                w.put_code(lc[s], lit[s]);
                want.push_back((uint8_t)s);
                continue;
            }
            // A match: its length and a distance that reaches into the output.
            const int len = _Z_LEN_BASE[s - 257] + (int)(rng() % (1u << _Z_LEN_EXTRA[s - 257]));
            std::vector<int> reachable;
            for (int d : dist_syms)
                if (_Z_DIST_BASE[d] <= (int)want.size()) reachable.push_back(d);
            if (reachable.empty()) continue;
            const int d = reachable[rng() % reachable.size()];
            const int span = std::min<int>(1 << _Z_DIST_EXTRA[d], (int)want.size() - _Z_DIST_BASE[d] + 1);
            const int distance = _Z_DIST_BASE[d] + (int)(rng() % span);
            w.put_code(lc[s], lit[s]);
            w.put(len - _Z_LEN_BASE[s - 257], _Z_LEN_EXTRA[s - 257]);
            w.put_code(dc[d], dist[d]);
            w.put(distance - _Z_DIST_BASE[d], _Z_DIST_EXTRA[d]);
            for (int i = 0; i < len; i++) want.push_back(want[want.size() - distance]);
        }
        w.put_code(lc[256], lit[256]);
        w.align();
        const uint32_t adler = (uint32_t)adler32(adler32(0, nullptr, 0), want.data(), (uInt)want.size());
        for (int shift = 24; shift >= 0; shift -= 8) w.put((adler >> shift) & 0xFF, 8);
        const Bytes stream = w.finish();
        ASSERT_TRUE(zlib_inflate_all(stream.data(), stream.size()) == want) << "trial " << trial;
        const Decoded d = inflate_one(stream, (int64_t)want.size(), false);
        ASSERT_TRUE(d.r.ok) << "trial " << trial;
        EXPECT_EQ(d.r.check, Inflate_Check::Passed) << "trial " << trial;
        ASSERT_TRUE(output_of(d) == want) << "trial " << trial << " (shape " << shape << ")";
    }
}
