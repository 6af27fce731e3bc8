// PNG sample conversion: transparency keys, cICP colour management (range,
// transfer functions, primaries), gAMA, table-driven against per-sample
// conversion, EXIF orientation and allocation failure.

#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>
#include <random>
#include <vector>

#include "image/png_color_internal.h"
#include "test_png_reader_util.h"

using namespace image;
using namespace png_test;

namespace {

// The header carries no colour information of its own, so a test that needs some adds it through
// set_cicp or by setting the gAMA fields. samples_per_pixel gives 1 for grey, 3 for RGB, 2 for
// grey with alpha and 4 for RGBA.
Image_Header header_for(int type, int depth) {
    Image_Header h;
    h.color_type = (uint8_t)type;
    h.bit_depth = (uint8_t)depth;
    h.format = Image_Format_Kind::PNG;
    h.channels = samples_per_pixel(type);
    h.valid = true;
    return h;
}

// Sets has_cicp and color_source = 4 together; the gAMA tests pair has_gama with color_source = 1
// in the same way. The three codes are narrowed to a byte, so they must lie in 0..255.
void set_cicp(Image_Header* h, int primaries, int transfer, int full_range) {
    h->png.has_cicp = true;
    h->color_source = 4;
    h->png.cicp_primaries = (uint8_t)primaries;
    h->png.cicp_transfer = (uint8_t)transfer;
    h->png.cicp_full_range = (uint8_t)full_range;
}

struct Converted {
    bool ok = false;
    Image img = {};
    Bytes pixels;
};

// U8 delivers 4 bytes per pixel; both float forms deliver 16, four 32-bit floats in the order R,
// G, B, A.
enum class Conv { U8, F32, F32_Lut };

// Runs one converter and copies its output into a vector, so a test never has to free anything.
// Samples below 8 bits are passed one per byte, not packed, and 16-bit samples as big-endian
// pairs. When the converter fails, ok is false and pixels stays empty.
Converted convert(Conv which, const Bytes& samples, int64_t w, int64_t h, const Image_Header& hd,
                  const Bytes& palette = {}, const Bytes& trns = {}) {
    Converted c;
    // 768 bytes are 256 RGB entries. A shorter palette leaves the rest zero, and the copy is
    // capped at 768 so a longer one cannot overrun the array.
    uint8_t pal[768] = {};
    if (!palette.empty()) std::memcpy(pal, palette.data(), std::min<size_t>(palette.size(), 768));
    const std::span<const uint8_t> t(trns.data(), trns.size());
    const int64_t count = (int64_t)palette.size() / 3;
    switch (which) {
    case Conv::U8:
        c.ok = _png_convert_to_u8_baseline(samples.data(), w, h, hd.bit_depth, hd.color_type, pal, 256, count, t, &hd,
                                           &c.img, nullptr);
        break;
    case Conv::F32:
        c.ok = _png_convert_to_hdr_f32(samples.data(), w, h, hd.bit_depth, hd.color_type, pal, 256, count, t, &hd,
                                       &c.img, nullptr);
        break;
    case Conv::F32_Lut:
        c.ok = _png_convert_to_hdr_f32_lut(samples.data(), w, h, hd.bit_depth, hd.color_type, pal, 256, count, t,
                                           &hd, &c.img, nullptr);
        break;
    }
    if (c.ok) {
        // The size comes from the input w and h, not from the record. Orientation may swap the
        // record's sides, but 3 x 2 and 2 x 3 both hold 6 pixels, so the product still fits.
        const size_t n = (size_t)(w * h * (which == Conv::U8 ? 4 : 16));
        c.pixels.assign(c.img.pixels, c.img.pixels + n);
        // A memory resource must get back the same size and alignment it allocated with, so n and
        // 16 have to stay in step with what the converters request.
        std::pmr::get_default_resource()->deallocate(c.img.pixels, n, 16);
        // The record is kept for its width and height; clearing the pointer keeps the returned
        // copy from referring to freed memory.
        c.img.pixels = nullptr;
    }
    return c;
}

// ---------------------------------------------------------------------------

TEST(PngReaderColor, GreyTransparencyKeyMatchesTheUnscaledSample) {
    // 2-bit grey, key 0xFF02 masked to 2.
    Bytes s2 = {0, 1, 2, 3, 2, 1};
    const Converted a = convert(Conv::U8, s2, 6, 1, header_for(0, 2), {}, {0xFF, 0x02});
    ASSERT_TRUE(a.ok);
    const uint8_t want_alpha[6] = {255, 255, 0, 255, 0, 255};
    for (int i = 0; i < 6; i++) {
        // 2-bit codes scale by 255 / 3 = 85, so code 2 is delivered as 170. The key is 2, so a
        // comparison made after scaling would miss it.
        EXPECT_EQ(a.pixels[4 * i], s2[i] * 85);
        EXPECT_EQ(a.pixels[4 * i + 3], want_alpha[i]) << i;
    }
    // 16-bit grey compares the whole sample, not the delivered high byte.
    const Bytes s16 = {0x12, 0x34, 0x12, 0xFF, 0x00, 0x00};
    for (Conv which : {Conv::U8, Conv::F32, Conv::F32_Lut}) {
        // The three pixels are 0x1234, 0x12FF and 0x0000 against the key 0x1234. The second shares
        // the key's high byte and must still be opaque.
        const Converted b = convert(which, s16, 3, 1, header_for(0, 16), {}, {0x12, 0x34});
        ASSERT_TRUE(b.ok);
        if (which == Conv::U8) {
            EXPECT_EQ(b.pixels[3], 0);
            EXPECT_EQ(b.pixels[7], 255);
            EXPECT_EQ(b.pixels[4], 0x12);
        } else {
            const auto f = as_floats(b.pixels);
            EXPECT_EQ(f[3], 0.0f);
            EXPECT_EQ(f[7], 1.0f);
        }
    }
    // RGB keys: all three must match.
    const Bytes rgb = {1, 2, 3, 1, 2, 4};
    // The key is three big-endian 16-bit values, here 1, 2, 3. The second pixel differs from it in
    // blue alone, so it stays opaque.
    const Converted c = convert(Conv::U8, rgb, 2, 1, header_for(2, 8), {}, {0, 1, 0, 2, 0, 3});
    EXPECT_EQ(c.pixels[3], 0);
    EXPECT_EQ(c.pixels[7], 255);
}

TEST(PngReaderColor, CicpRangeAndPassThrough) {
    for (int64_t w : {4, 600}) {  // per-sample and table-driven
        Bytes s((size_t)w * 3);
        // 37 is odd, so i * 37 modulo 256 runs through all 256 codes every 256 samples; the 1800
        // samples of the wide row cover each code, the 12 of the narrow one do not.
        for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(i * 37);
        s[0] = 16;
        s[1] = 235;
        s[2] = 5;
        Image_Header full = header_for(2, 8);
        // Primaries 1 and transfer 13 are BT.709 and the sRGB curve, which is what the 8-bit
        // output uses, so at full range each code must come out unchanged.
        set_cicp(&full, 1, 13, 1);
        const Converted same = convert(Conv::U8, s, w, 1, full);
        ASSERT_TRUE(same.ok);
        for (int64_t i = 0; i < w; i++)
            for (int k = 0; k < 3; k++) ASSERT_EQ(same.pixels[4 * i + k], s[3 * i + k]);

        Image_Header narrow = full;
        // Narrow range maps 16..235 onto 0..255. The first three samples were fixed above for
        // this: 16 gives 0, 235 gives 255, and 5 would be negative.
        narrow.png.cicp_full_range = 0;
        const Converted n = convert(Conv::U8, s, w, 1, narrow);
        ASSERT_TRUE(n.ok);
        EXPECT_EQ(n.pixels[0], 0);    // 16 is black
        EXPECT_EQ(n.pixels[1], 255);  // 235 is white
        EXPECT_EQ(n.pixels[2], 0);    // below black clamps
        EXPECT_EQ(n.pixels[3], 255);
    }
    // Float: narrow range only from 8 bits up; 16-bit narrow black/white are 16 x 256 and 235 x 256.
    Image_Header h16 = header_for(0, 16);
    // Transfer 8 is linear, so the floats show the range scaling alone, without a curve on top.
    set_cicp(&h16, 1, 8, 0);
    const Converted f = convert(Conv::F32, {0x10, 0x00, 0xEB, 0x00, 0x7F, 0x00}, 3, 1, h16);
    const auto v = as_floats(f.pixels);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[4], 1.0f);
    // 0x7F00 is 127 x 256, so the result is 111 / 219, about 0.507. Index 8 is the red of the
    // third pixel, since grey is spread over four floats.
    EXPECT_NEAR(v[8], (127.0 - 16.0) / 219.0, 1e-6);
    Image_Header h4 = header_for(0, 4);
    set_cicp(&h4, 1, 8, 0);
    const Converted g = convert(Conv::F32, {0, 15}, 2, 1, h4);
    EXPECT_FLOAT_EQ(as_floats(g.pixels)[4], 1.0f);  // 15 / 15: full range at 4 bits
}

TEST(PngReaderColor, PqImageExceedsOneInFloatAndClipsInEightBit) {
    Image_Header h = header_for(2, 16);
    // Primaries 9 are BT.2020 and transfer 16 is PQ, at full range. In the samples below, 0x8000 /
    // 65535 is almost exactly half the code range.
    set_cicp(&h, 9, 16, 1);
    Bytes s = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00};
    const Converted f = convert(Conv::F32, s, 2, 1, h);
    ASSERT_TRUE(f.ok);
    const auto v = as_floats(f.pixels);
    // White: 10000 cd/m2 over 203, grey stays grey through the BT.2020 matrix.
    EXPECT_NEAR(v[0], 10000.0 / 203.0, 1e-3);
    EXPECT_NEAR(v[1], 10000.0 / 203.0, 1e-3);
    EXPECT_NEAR(v[2], 10000.0 / 203.0, 1e-3);
    EXPECT_EQ(v[3], 1.0f);
    // 92 / 203 is about 0.45, inside the bounds checked here.
    EXPECT_GT(v[4], 0.3f);  // PQ half code is about 92 cd/m2
    EXPECT_LT(v[4], 0.6f);
    const Converted u = convert(Conv::U8, s, 2, 1, h);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.pixels[0], 255);
    EXPECT_EQ(u.pixels[1], 255);
    EXPECT_EQ(u.pixels[2], 255);
}

TEST(PngReaderColor, TransferFunctionsAndPrimaries) {
    EXPECT_NEAR(_png_linearize(1.0, Png_Transfer::HLG, 0), 1.0, 1e-6);
    // The lower half of the HLG curve is v squared over 3, so 0.5 gives 0.25 / 3.
    EXPECT_NEAR(_png_linearize(0.5, Png_Transfer::HLG, 0), 0.25 / 3.0, 1e-12);
    EXPECT_NEAR(_png_linearize(0.0, Png_Transfer::PQ, 0), 0.0, 1e-12);
    EXPECT_NEAR(_png_linearize(0.5, Png_Transfer::Linear, 0), 0.5, 1e-12);
    // The last argument is the gAMA value in units of 1/100000: 45455 is a file gamma of 0.45455,
    // so the sample is raised to 1 / 0.45455, about 2.2.
    EXPECT_NEAR(_png_linearize(0.5, Png_Transfer::Gamma, 45455), std::pow(0.5, 1 / 0.45455), 1e-9);
    // 0.04 lies below the sRGB threshold of 0.04045, so this exercises the straight segment and
    // not the power curve.
    EXPECT_NEAR(_png_linearize(0.04, Png_Transfer::SRGB, 0), 0.04 / 12.92, 1e-12);
    EXPECT_EQ(_png_encode_srgb8(0.0), 0);
    EXPECT_EQ(_png_encode_srgb8(1.0), 255);
    EXPECT_EQ(_png_encode_srgb8(7.0), 255);
    // Decoding code 128 and encoding it again must land on 128, which ties the two functions
    // together as inverses.
    EXPECT_EQ(_png_encode_srgb8(_png_linearize(128 / 255.0, Png_Transfer::SRGB, 0)), 128);

    // Display P3 red in float: the first column of the P3 to BT.709 matrix.
    Image_Header h = header_for(2, 8);
    // Primaries 12 are Display P3 and transfer 13 is sRGB. 255 linearizes to exactly 1.0 and the
    // other channels to 0, so the result is the matrix column itself, including its negative
    // entries.
    set_cicp(&h, 12, 13, 1);
    const auto v = as_floats(convert(Conv::F32, {255, 0, 0}, 1, 1, h).pixels);
    EXPECT_NEAR(v[0], 1.2249401, 1e-6);
    EXPECT_NEAR(v[1], -0.0420569, 1e-6);
    EXPECT_NEAR(v[2], -0.0196376, 1e-6);
    // The same in 8-bit: out-of-gamut channels clip.
    const Converted u = convert(Conv::U8, {255, 0, 0}, 1, 1, h);
    EXPECT_EQ(u.pixels[0], 255);
    EXPECT_EQ(u.pixels[1], 0);
    // Unknown transfer codes fall back to the sRGB curve; unknown primaries are kept.
    Image_Header other = header_for(0, 8);
    set_cicp(&other, 5, 4, 1);
    EXPECT_NEAR(as_floats(convert(Conv::F32, {200}, 1, 1, other).pixels)[0],
                _png_linearize(200 / 255.0, Png_Transfer::SRGB, 0), 1e-6);
}

TEST(PngReaderColor, GammaOnlyImages) {
    Image_Header h = header_for(2, 8);
    h.png.has_gama = true;
    h.png.gamma = 50000;  // file gamma 0.5: linear = v^2
    h.color_source = 1;
    const Bytes s = {0, 128, 255};
    const auto f = as_floats(convert(Conv::F32, s, 1, 1, h).pixels);
    // (128 / 255) squared is about 0.252; the sRGB curve would give about 0.216, so the check
    // tells the two apart.
    EXPECT_NEAR(f[1], std::pow(128 / 255.0, 2.0), 1e-6);
    EXPECT_FLOAT_EQ(f[2], 1.0f);
    const Converted u = convert(Conv::U8, s, 1, 1, h);
    EXPECT_EQ(u.pixels[1], 128);  // 8-bit output is left as the file has it
    // A zero gamma is the sRGB curve.
    h.png.gamma = 0;
    // has_gama and color_source are still set from above; only the value is zero, which has no
    // reciprocal to use as an exponent.
    EXPECT_NEAR(as_floats(convert(Conv::F32, s, 1, 1, h).pixels)[1],
                _png_linearize(128 / 255.0, Png_Transfer::SRGB, 0), 1e-6);
}

TEST(PngReaderColor, TableDrivenConversionsEqualThePerSampleOnes) {
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    struct Layout {
        int type, depth;
    };
    // These are the grey, RGB, grey-alpha and RGBA layouts; palette images (type 3) are not among
    // them.
    const Layout layouts[] = {{0, 1},  {0, 2}, {0, 4},  {0, 8}, {0, 16}, {2, 8},
                              {2, 16}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    for (const Layout& l : layouts) {
        for (int variant = 0; variant < 5; variant++) {
            Image_Header h = header_for(l.type, l.depth);
            // Variant 0 matches no case and keeps the plain header. The others are gAMA, BT.2020
            // with PQ in narrow range, Display P3 with HLG (transfer 18) in full range, and BT.709
            // linear in narrow range.
            switch (variant) {
            case 1: h.png.has_gama = true; h.png.gamma = 45455; h.color_source = 1; break;
            case 2: set_cicp(&h, 9, 16, 0); break;
            case 3: set_cicp(&h, 12, 18, 1); break;
            case 4: set_cicp(&h, 1, 8, 0); break;
            }
            const int64_t w = 40, rows = 30;  // 1200 pixels: the table form
            // Samples below 8 bits take a whole byte here, and type 0 is the one layout with such
            // depths. Otherwise it is samples times bytes per sample, for example 4 * 16 / 8 = 8
            // for 16-bit RGBA.
            const int64_t per_pixel = l.depth < 8 ? 1 : samples_per_pixel(l.type) * l.depth / 8;
            Bytes s((size_t)(w * rows * per_pixel));
            // Below 8 bits the byte must hold a valid code, so at depth 2 the modulo keeps it in
            // 0..3.
            for (auto& b : s) b = (uint8_t)(l.depth < 8 ? rng() % (1u << l.depth) : rng());
            SCOPED_TRACE(testing::Message() << "type " << l.type << " depth " << l.depth << " variant " << variant);
            const Converted a = convert(Conv::F32, s, w, rows, h);
            const Converted b = convert(Conv::F32_Lut, s, w, rows, h);
            ASSERT_TRUE(a.ok && b.ok);
            // The floats are compared as raw bytes, so even a difference in the last bit or in the
            // sign of a zero fails.
            EXPECT_TRUE(a.pixels == b.pixels);
            // The 8-bit tables (decode per code, encode in 1/4096 steps) stay within one step.
            const Converted big = convert(Conv::U8, s, w, rows, h);
            for (int64_t row = 0; row < rows; row++) {
                // Converting the image again one row at a time keeps the pixel count at 40, which
                // is how the per-sample form is reached through the same function.
                const Bytes part(s.begin() + row * w * per_pixel, s.begin() + (row + 1) * w * per_pixel);
                const Converted small = convert(Conv::U8, part, w, 1, h);  // 40 pixels: per sample
                for (int64_t i = 0; i < w * 4; i++)
                    ASSERT_NEAR(small.pixels[i], big.pixels[row * w * 4 + i], 1) << i;
            }
        }
    }
}

TEST(PngReaderColor, ExifOrientationTable) {
    // Stored 3 x 2: values 1..6 row by row. Expected display grids, row by row.
    struct Case {
        int orientation;
        int w, h;
        std::vector<uint8_t> want;
    };
    // Orientations 5 to 8 exchange width and height. For 6, the stored rows 1 2 3 and 4 5 6 are
    // turned a quarter clockwise: the left column read upwards, 4 1, becomes the first row, then 5
    // 2 and 6 3.
    const Case cases[] = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
        {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
        {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    for (const Case& c : cases) {
        for (int64_t bpp : {1, 4, 16}) {
            std::vector<uint8_t> px((size_t)(6 * bpp));
            // All bytes of a pixel carry its number, 1 to 6, so reading its first byte afterwards
            // identifies it at any pixel size.
            for (int i = 0; i < 6; i++) std::memset(&px[(size_t)(i * bpp)], i + 1, (size_t)bpp);
            const bool applied = _png_apply_exif_orientation(px.data(), 3, 2, bpp, c.orientation);
            // The return value tells whether pixels were rearranged; orientation 1 is already
            // upright and gives false.
            EXPECT_EQ(applied, c.orientation != 1);
            for (int i = 0; i < 6; i++) EXPECT_EQ(px[(size_t)(i * bpp)], c.want[i]) << "orientation " << c.orientation;
        }
        // Through a converter: the record's size follows the orientation.
        Image_Header h = header_for(0, 8);
        h.png.has_exif = true;
        h.png.exif_orientation = (uint16_t)c.orientation;
        const Converted u = convert(Conv::U8, {1, 2, 3, 4, 5, 6}, 3, 2, h);
        EXPECT_EQ(u.img.width, c.w);
        EXPECT_EQ(u.img.height, c.h);
        for (int i = 0; i < 6; i++) EXPECT_EQ(u.pixels[4 * i], c.want[i]);
    }
    uint8_t one = 7;
    // A zero width leaves nothing to turn, so the call must return false although orientation 6 is
    // valid.
    EXPECT_FALSE(_png_apply_exif_orientation(&one, 0, 1, 1, 6));
}

// A resource whose allocations always fail.
struct Failing_Resource : std::pmr::memory_resource {
    // Throwing is how a memory resource reports failure, so a converter has to catch this and turn
    // it into a false result.
    void* do_allocate(size_t, size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(PngReaderColor, OutputAllocationFailureLeavesTheRecordUntouched) {
    Failing_Resource failing;
    // 2000 pixels in one row is above the 1200 for which the table form is used earlier, so that
    // path meets the failing resource as well.
    const Bytes s(4 * 2000, 9);
    const Image_Header h = header_for(6, 8);
    uint8_t pal[768] = {};
    for (int which = 0; which < 3; which++) {
        Image img = {};
        // 77 is a marker: if it survives, the converter did not write the record before its
        // allocation succeeded.
        img.width = 77;
        // Starting from true means that a false afterwards can only have come from the converter.
        bool ok = true;
        if (which == 0) ok = _png_convert_to_u8_baseline(s.data(), 2000, 1, 8, 6, pal, 256, 0, {}, &h, &img, &failing);
        if (which == 1) ok = _png_convert_to_hdr_f32(s.data(), 2000, 1, 8, 6, pal, 256, 0, {}, &h, &img, &failing);
        if (which == 2) ok = _png_convert_to_hdr_f32_lut(s.data(), 2000, 1, 8, 6, pal, 256, 0, {}, &h, &img, &failing);
        EXPECT_FALSE(ok);
        EXPECT_EQ(img.width, 77);
        EXPECT_EQ(img.pixels, nullptr);
    }
    // The whole decode fails the same way.
    const Bytes file = make_png(50, 40, 8, 6, Bytes(50 * 40 * 4, 1));
    for (bool hdr : {false, true}) {
        Image img = {};
        EXPECT_FALSE(_decode_png_from_memory_into(file.data(), (int64_t)file.size(), &img, hdr, &failing));
        EXPECT_EQ(img.pixels, nullptr);
    }
}

}  // namespace
