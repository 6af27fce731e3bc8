// Inflate throughput (output MB/s) of the PNG inflater against system zlib and
// libdeflate on the same zlib streams. zlib and libdeflate are linked here only.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/inflate_internal.h"

using namespace image;

namespace {

using Bytes = std::vector<uint8_t>;

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// closest to a + b - c. Ties go to a, then b, as PNG prescribes. For a = 100, b = 110, c = 105 the
// estimate is 105, so c is chosen.
uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (uint8_t)((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// Paeth-filtered scanlines of a 1024 x 1024 RGBA image with smooth gradients,
// hard edges and sensor-like noise: what a texture PNG carries.
Bytes texture_scanlines() {
    const int w = 1024, h = 1024;
    // A fixed seed, so each run inflates the same data.
    std::mt19937 rng(11);
    Bytes img((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &img[((size_t)y * w + x) * 4];
            // Checkerboard of 128 x 96 cells, offset by 40 in every other one: (130, 10) gets 40,
            // (130, 100) gets 0.
            int edge = ((x / 128) ^ (y / 96)) & 1 ? 40 : 0;
            // The sum may pass 255 and wraps in the cast: 255 + 40 + 4 is stored as 43, which adds
            // further sharp edges.
            p[0] = (uint8_t)(x / 4 + edge + (rng() % 5));
            p[1] = (uint8_t)(y / 4 + (rng() % 5));
            p[2] = (uint8_t)((x + y) / 8 + edge + (rng() % 3));
            p[3] = 255;
        }
    Bytes out;
    out.reserve((size_t)h * (1 + w * 4));
    for (int y = 0; y < h; y++) {
        // Each scanline starts with its filter type; 4 is Paeth.
        out.push_back(4);
        for (int i = 0; i < w * 4; i++) {
            // Neighbours are taken 4 bytes back, the same channel of the previous pixel, and count
            // as 0 outside the image.
            int a = i >= 4 ? img[(size_t)y * w * 4 + i - 4] : 0;
            int b = y ? img[(size_t)(y - 1) * w * 4 + i] : 0;
            int c = (y && i >= 4) ? img[(size_t)(y - 1) * w * 4 + i - 4] : 0;
            // The difference is kept modulo 256, so a byte of 3 predicted as 5 is stored as 254.
            // The prediction uses original pixels, which a decoder will have rebuilt by then.
            out.push_back((uint8_t)(img[(size_t)y * w * 4 + i] - paeth(a, b, c)));
        }
    }
    return out;
}

// Builds at least 4 MiB of random words from a small vocabulary, which gives many repeated
// matches. Whole words are appended, so the result may exceed 4194304 bytes by up to 8.
Bytes text_data() {
    static const char* words[] = {"radiance ", "spectral ", "path ", "tracer ", "the ", "of ", "light\n", "a ",
                                  "material ", "shader ", "texture ", "sample "};
    std::mt19937 rng(12);
    Bytes b;
    while (b.size() < (4u << 20)) {
        const char* w = words[rng() % 12];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    return b;
}

// The compressed stream with its original, whose size sets the output buffers and the throughput
// figures.
struct Stream_Set {
    Bytes raw;
    Bytes z;
};

Bytes zlib_compress(const Bytes& data, int level) {
    // n goes in as the capacity and comes back as the compressed size, to which the vector is then
    // cut.
    uLongf n = compressBound((uLong)data.size());
    Bytes out(n);
    compress2(out.data(), &n, data.data(), (uLong)data.size(), level);
    out.resize(n);
    return out;
}

Bytes libdeflate_compress(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
    // The compression runs while the argument is evaluated, when the vector still has its full
    // bound; only then is it cut to the returned size.
    out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Streams: 0 texture by zlib 6, 1 texture by libdeflate 6, 2 texture by zlib 1, 3 text by zlib 6.
const Stream_Set& stream(int which) {
    // The statics are built on the first call, which each benchmark makes before its loop. tex and
    // txt must come before sets, which is made from them.
    static const Bytes tex = texture_scanlines();
    static const Bytes txt = text_data();
    static const Stream_Set sets[] = {
        {tex, zlib_compress(tex, 6)},
        {tex, libdeflate_compress(tex, 6)},
        {tex, zlib_compress(tex, 1)},
        {txt, zlib_compress(txt, 6)},
    };
    return sets[which];
}

// The labels must stay in the same order as the sets in stream().
const char* stream_name(int which) {
    static const char* names[] = {"texture/zlib6", "texture/libdeflate6", "texture/zlib1", "text/zlib6"};
    return names[which];
}

void BM_Inflate_Own(benchmark::State& state) {
    const Stream_Set& s = stream((int)state.range(0));
    const int64_t expected = (int64_t)s.raw.size();
    // The inflater gets INFLATE_OUTPUT_SLACK bytes beyond the expected output. The capacity passed
    // below includes them, while the throughput counts only the expected bytes.
    uint8_t* out = _acquire_tls_inflate_slice(expected + INFLATE_OUTPUT_SLACK);
    for (auto _ : state) {
        Inflate_Result r = _fast_png_inflate_stream({}, s.z.data(), (int64_t)s.z.size(), 0, nullptr, 0, out,
                                                    expected + INFLATE_OUTPUT_SLACK, expected, false);
        if (!r.ok) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * expected);
    state.SetLabel(stream_name((int)state.range(0)));
}

void BM_Inflate_Zlib(benchmark::State& state) {
    const Stream_Set& s = stream((int)state.range(0));
    Bytes out(s.raw.size());
    for (auto _ : state) {
        // Reset for each call, because uncompress replaces the capacity with the size it produced.
        uLongf n = (uLongf)out.size();
        if (uncompress(out.data(), &n, s.z.data(), (uLong)s.z.size()) != Z_OK) state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.raw.size());
    state.SetLabel(stream_name((int)state.range(0)));
}

void BM_Inflate_Libdeflate(benchmark::State& state) {
    const Stream_Set& s = stream((int)state.range(0));
    Bytes out(s.raw.size());
    // One decompressor is reused for all iterations, so its allocation is not timed.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t n = 0;
        if (libdeflate_zlib_decompress(d, s.z.data(), s.z.size(), out.data(), out.size(), &n) != LIBDEFLATE_SUCCESS)
            state.SkipWithError("libdeflate failed");
        benchmark::DoNotOptimize(out[0]);
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.raw.size());
    state.SetLabel(stream_name((int)state.range(0)));
}

// The texture stream spread over 8 KiB IDAT chunks of a PNG file, read in place.
void BM_Inflate_Own_IdatChunks(benchmark::State& state) {
    const Stream_Set& s = stream(0);
    // Only the signature and IDAT chunks are written. The inflater is pointed straight at the
    // first chunk's data, so no header chunk is needed here.
    Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
    for (size_t at = 0; at < s.z.size(); at += 8192) {
        uint32_t n = (uint32_t)std::min<size_t>(8192, s.z.size() - at);
        // Chunk lengths are big-endian, so the top byte goes first: 8192 is written as 0, 0, 32,
        // 0.
        for (int i = 3; i >= 0; i--) png.push_back((uint8_t)(n >> (8 * i)));
        png.insert(png.end(), {'I', 'D', 'A', 'T'});
        png.insert(png.end(), s.z.begin() + at, s.z.begin() + at + n);
        // The CRC field is filled with zeros to keep the chunk layout; no checksum is computed.
        png.insert(png.end(), 4, 0);
    }
    const int64_t expected = (int64_t)s.raw.size();
    const uint32_t first = std::min<uint32_t>(8192, (uint32_t)s.z.size());
    uint8_t* out = _acquire_tls_inflate_slice(expected + INFLATE_OUTPUT_SLACK);
    for (auto _ : state) {
        // The first data byte is at 16: 8 bytes of signature, 4 of length and 4 of type. The next
        // chunk starts after the data and its CRC, at 16 + 8192 + 4 = 8212 for a full first chunk.
        Inflate_Result r = _fast_png_inflate_stream(std::span<const uint8_t>(png), png.data() + 16, first,
                                                    16 + first + 4, nullptr, 0, out, expected + INFLATE_OUTPUT_SLACK,
                                                    expected, false);
        if (!r.ok) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * expected);
}

}  // namespace

// The range covers the four entries of stream() and must follow its length.
BENCHMARK(BM_Inflate_Own)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_Zlib)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_Libdeflate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_Own_IdatChunks)->Unit(benchmark::kMillisecond);
