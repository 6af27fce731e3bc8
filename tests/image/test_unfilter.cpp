// Scanline un-filtering: every vector kernel against the byte-wise reference.
// Rows live in separately allocated buffers of their exact size, so any read or
// write past a row is caught by AddressSanitizer.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "image/png_simd_internal.h"

using namespace image;

namespace {

using Bytes = std::vector<uint8_t>;

// The generator comes in by reference, so one call goes on where the last one stopped. Each test
// seeds its own with a constant, which makes a failing width fail again with the same bytes on the
// next run.
Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b) v = (uint8_t)rng();
    return b;
}

// A row whose bytes come from a small alphabet: Paeth then meets ties
// (|p - a| == |p - b| and so on) far more often than with uniform bytes.
Bytes tie_heavy_bytes(std::mt19937& rng, size_t n) {
    // The values sit at both ends and in the middle of the byte range, so additions often wrap
    // (254 + 2 gives 0) and Average sums need a ninth bit (255 + 254 = 509). Only the raw and
    // prior bytes come from here: left neighbours are un-filtered sums and may leave the alphabet,
    // as 1 + 2 = 3 does.
    static const uint8_t alphabet[] = {0, 1, 2, 127, 128, 129, 254, 255};
    Bytes b(n);
    for (auto& v : b) v = alphabet[rng() % 8];
    return b;
}

// Bytes per pixel, which is the distance back to the left neighbour in Sub, Average and Paeth.
// PNG's whole-byte pixels come in these sizes, from 8-bit gray (1) to 16-bit RGBA (8).
const int64_t kBpps[] = {1, 2, 3, 4, 6, 8};

}  // namespace

// Widths run from a single pixel, where a vector loop may have nothing to do but its tail, to 70
// pixels, which is 70 to 560 bytes depending on the pixel size. With three variants and five
// filters that makes 6 * 70 * 3 * 5 = 6300 comparisons.
TEST(Unfilter, DispatcherMatchesReferenceForEveryFilterPixelSizeAndWidth) {
    std::mt19937 rng(1234);
    for (int64_t bpp : kBpps) {
        for (int64_t width = 1; width <= 70; width++) {
            const int64_t n = width * bpp;
            // Variant 0 is random bytes with a prior row, variant 1 random bytes with a null
            // prior, variant 2 tie-heavy bytes with a prior. Null stands for the row above the
            // first one, which PNG treats as all zeros.
            for (int variant = 0; variant < 3; variant++) {
                Bytes src = variant == 2 ? tie_heavy_bytes(rng, n) : random_bytes(rng, n);
                Bytes prior = variant == 2 ? tie_heavy_bytes(rng, n) : random_bytes(rng, n);
                const uint8_t* prior_ptr = variant == 1 ? nullptr : prior.data();
                for (uint8_t filter = 0; filter <= 4; filter++) {
                    // Both outputs start as zeros, so a byte that a kernel leaves unwritten shows
                    // up as a difference wherever the reference produces something else. The
                    // source is const and shared, so both sides un-filter the same input.
                    Bytes got(n), want(n);
                    ASSERT_TRUE(_png_defilter_scanline_simd(filter, got.data(), src.data(), prior_ptr, n, bpp));
                    ASSERT_TRUE(_png_defilter_scanline_scalar(filter, want.data(), src.data(), prior_ptr, n, bpp));
                    ASSERT_EQ(got, want) << "filter " << int(filter) << " bpp " << bpp << " width " << width
                                         << (prior_ptr ? "" : " zero prior");
                }
            }
        }
    }
}

TEST(Unfilter, FilterTypeAboveFourIsRefused) {
    // Twelve bytes fit both calls: four RGB pixels for the scanline function, and three RGBA
    // pixels of output for the fused one, which needs only 9 source bytes. The refusal therefore
    // has to come from the filter number, not from a size.
    Bytes src(12, 7), prior(12, 3), dst(12, 0);
    for (int filter : {5, 6, 127, 255}) {
        EXPECT_FALSE(_png_defilter_scanline_simd((uint8_t)filter, dst.data(), src.data(), prior.data(), 12, 3));
        EXPECT_FALSE(_png_defilter_rgb8_to_rgba8((uint8_t)filter, dst.data(), src.data(), nullptr, 3));
    }
}

TEST(Unfilter, RowToRowKernelsMatchReference) {
    // Exactly one of the two function pointers is set per entry: Sub looks only at the left
    // neighbour and takes no prior row. The filter and bpp fields go to the reference, so they
    // must describe the same operation as the kernel beside them.
    struct Kernel {
        const char* name;
        uint8_t filter;
        int64_t bpp;
        void (*sub)(uint8_t*, const uint8_t*, int64_t);
        void (*with_prior)(uint8_t*, const uint8_t*, const uint8_t*, int64_t);
    };
    const Kernel kernels[] = {
        {"sub3", 1, 3, _png_defilter_sub_bpp3_simd, nullptr},
        {"sub4", 1, 4, _png_defilter_sub_bpp4_simd, nullptr},
        {"sub8", 1, 8, _png_defilter_sub_bpp8_simd, nullptr},
        {"up", 2, 1, nullptr, _png_defilter_up_simd16},
        {"avg3", 3, 3, nullptr, _png_defilter_avg_bpp3_simd},
        {"avg4", 3, 4, nullptr, _png_defilter_avg_bpp4_simd},
        {"paeth3", 4, 3, nullptr, _png_defilter_paeth_bpp3_simd},
        {"paeth4", 4, 4, nullptr, _png_defilter_paeth_bpp4_simd},
        {"paeth8", 4, 8, nullptr, _png_defilter_paeth_bpp8_simd},
    };
    std::mt19937 rng(99);
    for (const Kernel& k : kernels) {
        // Up works on any byte count; the others on whole pixels, plus long rows.
        for (int64_t width = 1; width <= 200; width += (width < 70 ? 1 : 37)) {
            // Widths go one by one up to 70 and then 107, 144 and 181, so the longest row is 181 *
            // 8 = 1448 bytes. The length passed to a kernel is in bytes, not pixels.
            const int64_t n = width * k.bpp;
            Bytes src = random_bytes(rng, n), prior = random_bytes(rng, n);
            Bytes got(n), want(n);
            if (k.sub)
                k.sub(got.data(), src.data(), n);
            else
                k.with_prior(got.data(), src.data(), prior.data(), n);
            // The reference gets the prior row for the Sub entries too; the Sub filter does not
            // use it, so the comparison still holds.
            _png_defilter_scanline_scalar(k.filter, want.data(), src.data(), prior.data(), n, k.bpp);
            ASSERT_EQ(got, want) << k.name << " width " << width;
        }
    }
}

TEST(Unfilter, RgbToRgbaKernelsMatchReference) {
    std::mt19937 rng(5);
    for (int64_t width = 1; width <= 70; width++) {
        Bytes src = random_bytes(rng, 3 * width);
        // The prior row is a previous RGBA output, hence four bytes per pixel against three in the
        // source. Its alpha bytes are random here instead of 255, so a kernel that lets them leak
        // into its result differently from the reference is caught.
        Bytes prior = random_bytes(rng, 4 * width);
        for (int zero_prior = 0; zero_prior < 2; zero_prior++) {
            const uint8_t* p = zero_prior ? nullptr : prior.data();
            for (uint8_t filter = 0; filter <= 4; filter++) {
                Bytes got(4 * width), want(4 * width);
                ASSERT_TRUE(_png_defilter_rgb8_to_rgba8(filter, got.data(), src.data(), p, width));
                ASSERT_TRUE(_png_defilter_rgb8_to_rgba8_scalar(filter, want.data(), src.data(), p, width));
                ASSERT_EQ(got, want) << "filter " << int(filter) << " width " << width
                                     << (zero_prior ? " zero prior" : "");
            }
        }
    }
}

TEST(Unfilter, RgbToRgbaEqualsUnfilteringRgbThenExpanding) {
    // The fused kernels read the prior row from the previous RGBA output; over
    // a whole image that must equal un-filtering plain RGB rows and expanding.
    std::mt19937 rng(77);
    // Nine rows take the filters 0 to 4 and then 0 to 3, so None is met both with and without a
    // prior row and the other four each follow a decoded row.
    const int64_t width = 37, height = 9;
    Bytes rgba_prev, rgb_prev;
    for (int64_t y = 0; y < height; y++) {
        const uint8_t filter = (uint8_t)(y % 5);
        Bytes src = random_bytes(rng, 3 * width);
        Bytes rgba(4 * width), rgb(3 * width);
        // Each function is fed its own previous output, so a wrong byte in one row also spoils the
        // rows that predict from it. Row 0 passes null because nothing has been decoded yet.
        ASSERT_TRUE(_png_defilter_rgb8_to_rgba8(filter, rgba.data(), src.data(), y ? rgba_prev.data() : nullptr, width));
        ASSERT_TRUE(_png_defilter_scanline_simd(filter, rgb.data(), src.data(), y ? rgb_prev.data() : nullptr,
                                                3 * width, 3));
        for (int64_t x = 0; x < width; x++) {
            ASSERT_EQ(rgba[4 * x + 0], rgb[3 * x + 0]);
            ASSERT_EQ(rgba[4 * x + 1], rgb[3 * x + 1]);
            ASSERT_EQ(rgba[4 * x + 2], rgb[3 * x + 2]);
            ASSERT_EQ(rgba[4 * x + 3], 255);
        }
        rgba_prev = rgba;
        rgb_prev = rgb;
    }
}

namespace {

// Un-filters `rows` rows one by one with the reference (RGBA output when `rgb`).
std::vector<Bytes> reference_rows(const std::vector<Bytes>& src, const uint8_t* filters, const uint8_t* prior,
                                  int64_t width, bool rgb) {
    // The given prior serves the first row only; each later row is predicted from the one just
    // finished. This strict order is what the wavefront kernels must reproduce although they take
    // several rows in one call.
    std::vector<Bytes> out;
    const uint8_t* p = prior;
    for (size_t r = 0; r < src.size(); r++) {
        Bytes row(4 * width);
        if (rgb)
            _png_defilter_rgb8_to_rgba8_scalar(filters[r], row.data(), src[r].data(), p, width);
        else
            _png_defilter_scanline_scalar(filters[r], row.data(), src[r].data(), p, 4 * width, 4);
        out.push_back(std::move(row));
        // Points into the heap buffer of the stored row. It stays valid when the outer vector
        // grows, because moving a Bytes hands over its buffer instead of copying it.
        p = out.back().data();
    }
    return out;
}

}  // namespace

TEST(Unfilter, WavefrontKernelsMatchRowByRowUnfiltering) {
    std::mt19937 rng(2024);
    // Blocks of Sub with Paeth, Sub with Average, and all three.
    const std::vector<std::vector<uint8_t>> mixes = {{1, 4}, {1, 3}, {1, 3, 4}};
    for (int rows : {4, 8}) {
        for (int rgb = 0; rgb < 2; rgb++) {
            for (int64_t width = 1; width <= 70; width++) {
                for (int trial = 0; trial < 9; trial++) {
                    // Nine trials pair three filter mixes (trial / 3) with three kinds of data
                    // (trial % 3): random with a prior, random with a null prior, and tie-heavy
                    // with a prior. Trial 7, for instance, is all three filters over a null prior.
                    const std::vector<uint8_t>& mix = mixes[trial / 3];
                    const int64_t src_bpp = rgb ? 3 : 4;
                    std::vector<Bytes> src;
                    for (int r = 0; r < rows; r++)
                        src.push_back(trial % 3 == 2 ? tie_heavy_bytes(rng, src_bpp * width)
                                                     : random_bytes(rng, src_bpp * width));
                    uint8_t filters[8];
                    uint64_t packed = 0;
                    for (int r = 0; r < rows; r++) {
                        filters[r] = mix[rng() % mix.size()];
                        // One filter per byte, row 0 in the lowest. Filters 1, 4, 3, 1 pack to
                        // 0x01030401; four rows fill exactly 32 bits, so the cast for the four-row
                        // kernels loses nothing.
                        packed |= (uint64_t)filters[r] << (8 * r);
                    }
                    Bytes prior = random_bytes(rng, 4 * width);
                    if (rgb)
                        for (int64_t x = 0; x < width; x++) prior[4 * x + 3] = 255;  // a previous RGBA output row
                    const uint8_t* p = trial % 3 == 1 ? nullptr : prior.data();

                    std::vector<Bytes> got(rows, Bytes(4 * width));
                    // Sized for the eight-row case. With four rows only the first four entries are
                    // set, and the kernel chosen below must match the row count.
                    uint8_t* dst[8];
                    const uint8_t* srcp[8];
                    for (int r = 0; r < rows; r++) {
                        dst[r] = got[r].data();
                        srcp[r] = src[r].data();
                    }
                    if (rows == 4 && !rgb) _png_defilter_serial_bpp4_wavefront4(dst, srcp, (uint32_t)packed, p, width);
                    if (rows == 8 && !rgb) _png_defilter_serial_bpp4_wavefront8(dst, srcp, packed, p, width);
                    if (rows == 4 && rgb)
                        _png_defilter_serial_bpp3_wavefront4_rgba8(dst, srcp, (uint32_t)packed, p, width);
                    if (rows == 8 && rgb) _png_defilter_serial_bpp3_wavefront8_rgba8(dst, srcp, packed, p, width);

                    std::vector<Bytes> want = reference_rows(src, filters, p, width, rgb);
                    for (int r = 0; r < rows; r++)
                        ASSERT_EQ(got[r], want[r]) << rows << " rows, " << (rgb ? "RGB" : "RGBA") << ", width "
                                                   << width << ", row " << r << ", filter " << int(filters[r])
                                                   << (p ? "" : ", zero prior");
                }
            }
        }
    }
}

TEST(Unfilter, AdamSevenPassesCoverEveryPixelOnce) {
    // The pass tables must tile any image exactly once.
    for (int64_t w : {1, 3, 8, 13}) {
        for (int64_t h : {1, 2, 9}) {
            // One counter per pixel tells a gap (0) from an overlap (2 or more). Images narrower
            // or lower than the 8 by 8 Adam7 pattern leave some passes without pixels: at 1 by 1 a
            // pass that starts at column 4 runs no iteration.
            std::vector<int> hits(w * h, 0);
            for (int p = 0; p < 7; p++)
                for (int64_t y = _ADAM7_Y_ORIG[p]; y < h; y += _ADAM7_Y_STEP[p])
                    for (int64_t x = _ADAM7_X_ORIG[p]; x < w; x += _ADAM7_X_STEP[p]) hits[y * w + x]++;
            for (int v : hits) ASSERT_EQ(v, 1);
        }
    }
}
