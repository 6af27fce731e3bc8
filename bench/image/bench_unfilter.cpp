// Scanline un-filtering throughput (GB/s of un-filtered output): the vector
// kernels against the byte-wise scalar loop, the fused RGB-to-RGBA kernels, and
// the 4- and 8-row wavefronts against row-by-row Paeth and Average.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "image/png_simd_internal.h"

using namespace image;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kWidth = 4096;
// SerialBlocks steps through the rows in blocks of 1, 4 or 8 and indexes y + r with no bounds
// check, so this must stay a multiple of 8.
constexpr int kRows = 64;

// Row y of src unfilters into row y of dst. The finished dst row then serves as the prior of row y
// + 1, so the benchmarks must take rows in ascending order.
struct Rows {
    std::vector<Bytes> src;
    std::vector<Bytes> dst;
};

Rows make_rows(int64_t row_bytes, int64_t dst_row_bytes) {
    // The fixed seed gives each case of the same row size identical input on every run.
    std::mt19937 rng(3);
    Rows r;
    for (int y = 0; y < kRows; y++) {
        Bytes s((size_t)row_bytes);
        // Keeps the low five bits, so the filtered bytes lie between 0 and 31.
        for (auto& v : s) v = (uint8_t)(rng() & 0x1F);
        r.src.push_back(std::move(s));
        // Output rows start zeroed and have their own length, since RGB input of 3 bytes a pixel
        // grows to 4.
        r.dst.emplace_back((size_t)dst_row_bytes);
    }
    return r;
}

// range(0) = filter, range(1) = bytes per pixel, range(2) = 1 for the vector kernels.
void BM_Unfilter_Row(benchmark::State& state) {
    const uint8_t filter = (uint8_t)state.range(0);
    const int64_t bpp = state.range(1);
    const bool simd = state.range(2) != 0;
    const int64_t n = kWidth * bpp;
    Rows rows = make_rows(n, n);
    for (auto _ : state) {
        for (int y = 0; y < kRows; y++) {
            // The top row has no row above it and passes null; later rows read output written
            // earlier in this same pass.
            const uint8_t* prior = y ? rows.dst[y - 1].data() : nullptr;
            if (simd)
                _png_defilter_scanline_simd(filter, rows.dst[y].data(), rows.src[y].data(), prior, n, bpp);
            else
                _png_defilter_scanline_scalar(filter, rows.dst[y].data(), rows.src[y].data(), prior, n, bpp);
        }
        // Makes the compiler treat the output as read, so it cannot drop the stores being timed.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kRows * n);
    // Indexed directly by the filter number, so registered filter arguments must stay within 0 to
    // 4.
    static const char* names[] = {"none", "sub", "up", "average", "paeth"};
    state.SetLabel(std::string(names[filter]) + (simd ? " vector" : " scalar"));
}

// RGB rows into RGBA rows; range(0) = filter, range(1) = 1 for the fused kernels.
void BM_Unfilter_RgbToRgba(benchmark::State& state) {
    const uint8_t filter = (uint8_t)state.range(0);
    const bool simd = state.range(1) != 0;
    // 12288 source bytes become 16384 output bytes per row.
    Rows rows = make_rows(3 * kWidth, 4 * kWidth);
    for (auto _ : state) {
        for (int y = 0; y < kRows; y++) {
            // The prior is an already expanded row, so it holds 4 bytes a pixel although the
            // source holds 3.
            const uint8_t* prior = y ? rows.dst[y - 1].data() : nullptr;
            if (simd)
                _png_defilter_rgb8_to_rgba8(filter, rows.dst[y].data(), rows.src[y].data(), prior, kWidth);
            else
                _png_defilter_rgb8_to_rgba8_scalar(filter, rows.dst[y].data(), rows.src[y].data(), prior, kWidth);
        }
        benchmark::ClobberMemory();
    }
    // Counts RGBA bytes written, not RGB bytes read: 64 rows of 16384 bytes are 1 MiB per
    // iteration.
    state.SetBytesProcessed((int64_t)state.iterations() * kRows * 4 * kWidth);
    static const char* names[] = {"none", "sub", "up", "average", "paeth"};
    state.SetLabel(std::string(names[filter]) + (simd ? " fused" : " scalar"));
}

// Paeth rows (range(2) = 3: Average rows) of 4-byte pixels (range(1) = 3 for
// RGB into RGBA): range(0) rows per block (1 = the per-row kernel).
void BM_Unfilter_SerialBlocks(benchmark::State& state) {
    const int block = (int)state.range(0);
    const bool rgb = state.range(1) == 3;
    const uint8_t filter = (uint8_t)state.range(2);
    Rows rows = make_rows((rgb ? 3 : 4) * kWidth, 4 * kWidth);
    // Copies the filter number into all eight bytes, one per row: 4 gives 0x0404040404040404. The
    // 4-row kernels take the low half, 0x04040404.
    const uint64_t filters = 0x0101010101010101ull * filter;
    for (auto _ : state) {
        for (int y = 0; y < kRows; y += block) {
            // Only the row above the whole block is passed; inside a block, each later row depends
            // on output the same call produces.
            const uint8_t* prior = y ? rows.dst[y - 1].data() : nullptr;
            // Eight slots cap the block size; a block of 4 fills just the first four.
            uint8_t* dst[8];
            const uint8_t* src[8];
            for (int r = 0; r < block; r++) {
                dst[r] = rows.dst[y + r].data();
                src[r] = rows.src[y + r].data();
            }
            // Exactly one of these six calls runs for each registered pair of block size and pixel
            // format. Another block size would match none and time an empty loop.
            if (block == 1 && !rgb) _png_defilter_scanline_simd(filter, dst[0], src[0], prior, 4 * kWidth, 4);
            if (block == 1 && rgb) _png_defilter_rgb8_to_rgba8(filter, dst[0], src[0], prior, kWidth);
            if (block == 4 && !rgb) _png_defilter_serial_bpp4_wavefront4(dst, src, (uint32_t)filters, prior, kWidth);
            if (block == 8 && !rgb) _png_defilter_serial_bpp4_wavefront8(dst, src, filters, prior, kWidth);
            if (block == 4 && rgb)
                _png_defilter_serial_bpp3_wavefront4_rgba8(dst, src, (uint32_t)filters, prior, kWidth);
            if (block == 8 && rgb) _png_defilter_serial_bpp3_wavefront8_rgba8(dst, src, filters, prior, kWidth);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kRows * 4 * kWidth);
    state.SetLabel(std::string(filter == 3 ? "Average " : "Paeth ") + (rgb ? "RGB->RGBA " : "RGBA ") + (block == 1 ? "per row" : block == 4 ? "wavefront 4" : "wavefront 8"));
}

}  // namespace

// The product runs every combination: 5 filters, 4 pixel sizes and 2 kernels make 40 cases.
BENCHMARK(BM_Unfilter_Row)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 3, 4, 8}, {0, 1}});
BENCHMARK(BM_Unfilter_RgbToRgba)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});
// Argument order is block size, source bytes per pixel, filter; just 3 (Average) and 4 (Paeth) are
// run, matching the two names the label can give.
BENCHMARK(BM_Unfilter_SerialBlocks)->ArgsProduct({{1, 4, 8}, {3, 4}, {3, 4}});
