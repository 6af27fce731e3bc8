// Environment-map distributions: table layout and normalisation, the sin theta
// weighting, pixel conversion from every image type, and a real HDR file with
// NaN and infinite pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/memory.h"
#include "image/image.h"
#include "renderer/env_cdf.h"

#if LMK_HAVE_OPENEXR
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include "support/corpus.h"
#endif

namespace {

using renderer::build_env_cdf_from_loaded_image;
using renderer::build_env_cdf_from_rgba_f32;
using renderer::Env_CDF_Table;

constexpr double PI = 3.14159265358979323846;

// The first height + 1 floats of data are the cumulative distribution over rows, so row r is
// chosen with probability marginal[r + 1] - marginal[r]. The pointer goes into the table and is
// valid only while the table's data stays in place.
const float* marginal(const Env_CDF_Table& t) { return t.data.data(); }
const float* conditional(const Env_CDF_Table& t, uint32_t row) {
    // The row distributions follow the marginal, each width + 1 floats long. For a 4 x 4 table,
    // row 1 starts at 5 + 1 * 5 = 10, and the whole table has 5 + 4 * 5 = 25 floats.
    return t.data.data() + (t.height + 1) + (size_t)row * (t.width + 1);
}

// Layout, monotonicity, exact ends and finiteness of a table.
void check_table(const Env_CDF_Table& t, uint32_t w, uint32_t h) {
    // A failed ASSERT here returns from this helper only, and the calling test goes on. The sizes
    // are asserted first because the loops below index data by w and h.
    ASSERT_EQ(t.width, w);
    ASSERT_EQ(t.height, h);
    ASSERT_EQ(t.data.size(), (size_t)(h + 1) + (size_t)h * (w + 1));
    EXPECT_EQ(t.reserved, 0u);
    EXPECT_TRUE(std::isfinite(t.total_weight));
    EXPECT_GE(t.total_weight, 1e-6f);
    for (float v : t.data) ASSERT_TRUE(std::isfinite(v));
    // The ends are compared without tolerance: a last entry slightly under 1 would leave a gap
    // that a random number close to 1 could fall into.
    EXPECT_EQ(marginal(t)[0], 0.0f);
    EXPECT_EQ(marginal(t)[h], 1.0f);
    for (uint32_t j = 0; j < h; ++j) ASSERT_LE(marginal(t)[j], marginal(t)[j + 1]);
    for (uint32_t r = 0; r < h; ++r) {
        const float* c = conditional(t, r);
        ASSERT_EQ(c[0], 0.0f);
        ASSERT_EQ(c[w], 1.0f) << "row " << r;
        for (uint32_t j = 0; j < w; ++j) ASSERT_LE(c[j], c[j + 1]);
    }
}

// The solid-angle density the kernels derive from the tables, integrated over
// the sphere with sub-rows of exact solid angle.
double integrate_pdf_over_sphere(const Env_CDF_Table& t) {
    const uint32_t W = t.width, H = t.height;
    // A low image needs many sub-rows, a high one few: 1 row gives 512, 17 rows give 30, and
    // anything above 256 rows gets the minimum of 2.
    const int SUB = std::max(2, 512 / (int)H);  // enough sub-rows for the sin theta variation
    double total = 0.0;
    for (uint32_t r = 0; r < H; ++r) {
        double dm = std::max((double)marginal(t)[r + 1] - marginal(t)[r], 0.0);
        const float* c = conditional(t, r);
        for (int s = 0; s < SUB; ++s) {
            double v0 = (r + (double)s / SUB) / H, v1 = (r + (double)(s + 1) / SUB) / H;
            double v = (v0 + v1) / 2;
            // Exact solid angle of one column's slice between v0 and v1. By the identity cos a -
            // cos b = 2 sin((a + b) / 2) sin((b - a) / 2), the sine of the middle angle cancels
            // against the divisor in density, so a 1 x 1 table adds about 1/512 for each of its
            // 512 sub-rows and totals 1.
            double cell = (2 * PI / W) * (std::cos(v0 * PI) - std::cos(v1 * PI));
            for (uint32_t col = 0; col < W; ++col) {
                double dc = std::max((double)c[col + 1] - c[col], 0.0);
                // dm * dc is the probability of the pixel and W * H turns it into a density over
                // the unit square. Dividing by 2 pi^2 sin theta turns that into a density over
                // solid angle; the 1e-6 floor keeps the divisor away from zero at the poles.
                double density = dm * dc * W * H / (2 * PI * PI * std::max(std::sin(v * PI), 1e-6));
                total += density * cell;
            }
        }
    }
    return total;
}

TEST(EnvCdf_Build, LastEntriesExactlyOneForEveryShape) {
    // The fixed seed gives the same sequence of radiances on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    std::exponential_distribution<float> radiance(0.5f);
    // Sizes of 1 leave a distribution with a single interval, whose only entries are 0 and 1. The
    // uneven shapes would expose a swap of width and height.
    const int sizes[][2] = {{1, 1}, {1, 5}, {7, 1}, {3, 2}, {64, 32}, {333, 17}};
    for (const auto& size : sizes) {
        int w = size[0], h = size[1];
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        std::vector<float> px((size_t)w * h * 4);
        for (float& v : px) v = radiance(rng);
        auto r = build_env_cdf_from_rgba_f32(px, w, h, nullptr);
        ASSERT_TRUE(r.ok);
        check_table(r.table, w, h);
        EXPECT_NEAR(integrate_pdf_over_sphere(r.table), 1.0, 2e-3);
    }
}

TEST(EnvCdf_Build, BlackImageIsProportionalToSinTheta) {
    const int w = 8, h = 16;
    std::vector<float> px((size_t)w * h * 4, 0.0f);
    auto r = build_env_cdf_from_rgba_f32(px, w, h, nullptr);
    ASSERT_TRUE(r.ok);
    check_table(r.table, w, h);
    double sin_sum = 0;
    for (int row = 0; row < h; ++row) sin_sum += std::sin(PI * (row + 0.5) / h);
    for (int row = 0; row < h; ++row) {
        // The share of a row is the sine at its centre over the sum of all sines: with 16 rows the
        // sum is about 10.2, so row 0 gets about 0.0096 and row 7 about 0.098.
        double expected = std::sin(PI * (row + 0.5) / h) / sin_sum;
        EXPECT_NEAR(marginal(r.table)[row + 1] - marginal(r.table)[row], expected, 1e-6) << row;
        for (int c = 0; c <= w; ++c) EXPECT_NEAR(conditional(r.table, row)[c], (double)c / w, 1e-6);
    }
    // Every weight is the 1e-6 floor; the mean of 1e-6 sin theta is below the
    // floor of the total weight.
    EXPECT_FLOAT_EQ(r.table.total_weight, 1e-6f);
}

TEST(EnvCdf_Build, BrightPixelDominatesAndNonFinitePixelsWeighNothing) {
    const int w = 4, h = 4;
    std::vector<float> px((size_t)w * h * 4, 0.0f);
    auto set = [&](int x, int y, float r, float g, float b) {
        // Four floats per pixel, row by row: pixel (2, 1) starts at (1 * 4 + 2) * 4 = 24. The
        // alpha value is left at 0.
        float* p = &px[((size_t)y * w + x) * 4];
        p[0] = r, p[1] = g, p[2] = b;
    };
    set(2, 1, 100.0f, 100.0f, 100.0f);
    set(0, 2, NAN, 1.0f, 1.0f);
    set(1, 2, INFINITY, INFINITY, INFINITY);
    set(3, 3, 1.0f, -INFINITY, 1.0f);
    set(0, 0, -5.0f, -5.0f, -5.0f);  // negative light counts as black
    auto r = build_env_cdf_from_rgba_f32(px, w, h, nullptr);
    ASSERT_TRUE(r.ok);
    check_table(r.table, w, h);
    // The step from entry 1 to entry 2 is the share of row 1, where the bright pixel sits; the
    // step from 2 to 3 in that row, checked below, is the share of its column.
    EXPECT_GT(marginal(r.table)[2] - marginal(r.table)[1], 0.999f);
    const float* row1 = conditional(r.table, 1);
    EXPECT_GT(row1[3] - row1[2], 0.999f);
    // Row 2 holds only broken pixels: uniform within the row.
    const float* row2 = conditional(r.table, 2);
    // Columns 0 and 1 are the NaN and infinite pixels, columns 2 and 3 are plain black. Equal
    // steps of a quarter show that a broken pixel gets the same share as a black one and does not
    // spoil its neighbours.
    for (int c = 0; c <= w; ++c) EXPECT_NEAR(row2[c], c / 4.0f, 1e-6f);
    EXPECT_NEAR(integrate_pdf_over_sphere(r.table), 1.0, 2e-3);
}

TEST(EnvCdf_Build, DataLivesOnTheCallersAllocator) {
    // The arena is declared before the result so that it is destroyed after it: the table's floats
    // live in the arena's memory.
    std::pmr::monotonic_buffer_resource arena;
    std::vector<float> px(2 * 2 * 4, 1.0f);
    auto r = build_env_cdf_from_rgba_f32(px, 2, 2, &arena);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.table.data.get_allocator().resource(), &arena);
}

TEST(EnvCdf_DeathTest, PreconditionsStopTheProgram) {
    // 16 floats are four pixels, more than the first two calls could need, so only the bad
    // dimension can stop them. The last call asks for 4 x 2 pixels, which takes 32 floats.
    std::vector<float> px(4 * 4, 1.0f);
    EXPECT_DEATH(build_env_cdf_from_rgba_f32(px, 0, 2, nullptr), "Environment map width must be positive");
    EXPECT_DEATH(build_env_cdf_from_rgba_f32(px, 2, -1, nullptr), "Environment map height must be positive");
    EXPECT_DEATH(build_env_cdf_from_rgba_f32(px, 4, 2, nullptr), "pixels_rgba slice is smaller than width");
}

// ---------------------------------------------------------------------------
// Decoded images.

image::Image make_image(int w, int h, int channels, image::Image_Pixel_Type type, std::vector<uint8_t>& storage) {
    image::Image img;
    img.width = w;
    img.height = h;
    img.channels = channels;
    img.source_channels = channels;
    img.pixel_type = type;
    // The image only borrows the bytes: storage must outlive it and must not be resized meanwhile.
    // Nothing here checks that storage is large enough for the given shape.
    img.pixels = storage.data();
    img.caller_buffer = true;
    return img;
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // Copies the values in the machine's own byte order, as a decoded image holds them in memory.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

void expect_same_table(const Env_CDF_Table& a, const Env_CDF_Table& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_FLOAT_EQ(a.total_weight, b.total_weight);
    ASSERT_EQ(a.data.size(), b.data.size());
    // Stops at the first entry that differs, since one wrong weight shifts many later entries of a
    // cumulative table.
    for (size_t i = 0; i < a.data.size(); ++i) ASSERT_FLOAT_EQ(a.data[i], b.data[i]) << i;
}

TEST(EnvCdf_Image, ConversionOfEveryPixelType) {
    using T = image::Image_Pixel_Type;
    struct Case {
        const char* what;
        T type;
        int channels;
        std::vector<uint8_t> bytes;  // 3 x 1 pixels
        // U8 values are divided by 255, so 51 reads as 0.2. The converted cases list alpha as 1
        // whatever the source holds, while F32 RGBA keeps its own alpha of 0.
        std::vector<float> rgba;     // what they must read as
    };
    const uint16_t h_one = 0x3C00, h_half = 0x3800, h_two = 0x4000;
    const Case cases[] = {
        {"U8 grey", T::U8, 1, {0, 51, 255}, {0, 0, 0, 1, 0.2f, 0.2f, 0.2f, 1, 1, 1, 1, 1}},
        {"U8 grey + alpha reads grey", T::U8, 2, {255, 0, 51, 255, 0, 128},
         {1, 1, 1, 1, 0.2f, 0.2f, 0.2f, 1, 0, 0, 0, 1}},
        {"U8 RGB", T::U8, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}},
        {"U16 RGBA, 65535 is 1", T::U16, 4, bytes_of(std::vector<uint16_t>{65535, 65535, 65535, 0, 0, 65535, 0, 7, 0, 0, 0, 0}),
         {1, 1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1}},
        {"F16 RGBA", T::F16, 4, bytes_of(std::vector<uint16_t>{h_one, h_half, h_two, 0, 0, 0, 0, 0, h_two, h_two, h_two, 0}),
         {1, 0.5f, 2, 1, 0, 0, 0, 1, 2, 2, 2, 1}},
        {"F32 RGB", T::F32, 3, bytes_of(std::vector<float>{4, 0, 0, 0, 0.25f, 0, 1, 1, 1}),
         {4, 0, 0, 1, 0, 0.25f, 0, 1, 1, 1, 1, 1}},
        {"F32 RGBA in place", T::F32, 4, bytes_of(std::vector<float>{4, 0, 0, 0, 0, 0.25f, 0, 0, 1, 1, 1, 0}),
         {4, 0, 0, 0, 0, 0.25f, 0, 0, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> storage = c.bytes;
        image::Image img = make_image(3, 1, c.channels, c.type, storage);
        auto got = build_env_cdf_from_loaded_image(&img, nullptr);
        // Conversion is tested through its result: the table of the typed image must match the
        // table built straight from the expected floats.
        auto want = build_env_cdf_from_rgba_f32(c.rgba, 3, 1, nullptr);
        ASSERT_TRUE(got.ok);
        ASSERT_TRUE(want.ok);
        expect_same_table(got.table, want.table);
    }
}

// A converted image's scratch pixels live in the thread's temporary memory; a
// table built on that same memory must outlive the conversion.
TEST(EnvCdf_Image, TableOnTheTemporaryMemoryOutlivesTheConversion) {
    std::vector<uint8_t> storage(16 * 8 * 3);
    // The bytes wrap modulo 256, so entry 7 is 259 - 256 = 3. The uneven pattern gives the pixels
    // differing weights, so a damaged table does not look like a uniform one.
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = (uint8_t)(i * 37);
    image::Image img = make_image(16, 8, 3, image::Image_Pixel_Type::U8, storage);
    auto want = build_env_cdf_from_loaded_image(&img, nullptr);
    ASSERT_TRUE(want.ok);

    common::Temp_Scope scope;
    auto got = build_env_cdf_from_loaded_image(&img, common::temp_allocator());
    ASSERT_TRUE(got.ok);
    const size_t scratch_bytes = 64 << 10;
    // Takes 64 KiB from the same memory and overwrites it. The table needs only (9 + 8 * 17) * 4 =
    // 580 bytes, so if its space had been given back with the scratch pixels, this fill would very
    // likely land on it and the comparison below would fail.
    std::memset(common::temp_allocator()->allocate(scratch_bytes, 16), 0xAB, scratch_bytes);
    EXPECT_EQ(got.table.data.get_allocator().resource(), common::temp_allocator());
    expect_same_table(got.table, want.table);
}

TEST(EnvCdf_Image, UnusableImagesAreRefused) {
    std::vector<uint8_t> storage(64, 10);
    struct Case {
        const char* what;
        int w, h, channels;
        bool pixels;
    };
    const Case cases[] = {
        {"no pixels", 2, 2, 4, false}, {"zero width", 0, 2, 4, true},  {"negative height", 2, -1, 4, true},
        {"no channels", 2, 2, 0, true}, {"too wide", 1 << 31, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image::Image img = make_image(1, 1, c.channels, image::Image_Pixel_Type::U8, storage);
        // The int field of Case cannot hold 2^31, so 1 << 31 serves as a marker and is replaced by
        // the positive 64-bit value 2147483648. Used as it stands it would be negative and would
        // test the wrong refusal. Storage has only 64 bytes, so the refusal must come before
        // pixels are read.
        img.width = c.w == (1 << 31) ? (int64_t)1 << 31 : c.w;
        img.height = c.h;
        if (!c.pixels) img.pixels = nullptr;
        auto r = build_env_cdf_from_loaded_image(&img, nullptr);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.table.data.empty());
    }
    EXPECT_FALSE(build_env_cdf_from_loaded_image(nullptr, nullptr).ok);
}

#if LMK_HAVE_OPENEXR
// A real HDR test image whose pixels include NaN and infinities.
TEST(EnvCdf_Image, HdrFileWithNanAndInfGivesANormalisedDistribution) {
    LMK_NEED_CORPUS();
    const std::string path = lmk_test::corpus_path("exr/TestImages/BrightRingsNanInf.exr");
    Imf::RgbaInputFile file(path.c_str());
    Imath::Box2i dw = file.dataWindow();
    // The data window includes both of its corners, hence the + 1, and it need not start at (0,
    // 0).
    int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    Imf::Array2D<Imf::Rgba> pixels(h, w);
    // OpenEXR finds pixel (x, y) at base + x + y * w in file coordinates, so the base is moved
    // back by the window's origin. With an origin of (10, 20) and w = 100 it moves back 2010, and
    // the first pixel lands on element 0.
    file.setFrameBuffer(&pixels[0][0] - dw.min.x - dw.min.y * w, 1, w);
    file.readPixels(dw.min.y, dw.max.y);

    std::vector<uint16_t> halves((size_t)w * h * 4);
    size_t non_finite = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Imf::Rgba& p = pixels[y][x];
            uint16_t* out = &halves[((size_t)y * w + x) * 4];
            // The raw half bits are copied without passing through float, so NaN and infinity
            // reach the F16 conversion unchanged.
            out[0] = p.r.bits(), out[1] = p.g.bits(), out[2] = p.b.bits(), out[3] = p.a.bits();
            if (!p.r.isFinite() || !p.g.isFinite() || !p.b.isFinite()) ++non_finite;
        }
    // Without this check the test could pass on an image that never exercises the non-finite path.
    ASSERT_GT(non_finite, 0u) << "the test image should contain NaN or infinite pixels";

    std::vector<uint8_t> storage(halves.size() * 2);
    std::memcpy(storage.data(), halves.data(), storage.size());
    image::Image img = make_image(w, h, 4, image::Image_Pixel_Type::F16, storage);
    auto r = build_env_cdf_from_loaded_image(&img, nullptr);
    ASSERT_TRUE(r.ok);
    check_table(r.table, w, h);
    EXPECT_NEAR(integrate_pdf_over_sphere(r.table), 1.0, 2e-3);
    // Bright rings carry the distribution, not the broken pixels.
    EXPECT_GT(r.table.total_weight, 1e-3f);
}
#endif

}  // namespace
