// The PNG reader against libpng on the PngSuite corpus, route choice and
// route equivalence, chunk metadata, EXIF orientation, truncated data, size
// limits and the caller-buffer contract.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <random>
#include <set>
#include <thread>

#include "common/memory.h"
#include "image/image_load.h"
#include "image/inflate_internal.h"
#include "image/png_color_internal.h"
#include "image/png_simd_internal.h"
#include "image/png_reader_internal.h"
#include "test_png_reader_util.h"
#include "support/corpus.h"

using namespace image;
using namespace png_test;

namespace {

// Directory iteration has no defined order, so the paths are sorted; this keeps test runs and
// failure output in the same order on every machine. The extension test is exact, so a file ending
// in ".PNG" would be left out.
std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(lmk_test::corpus_path("png")))
        if (e.path().extension() == ".png") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The cast comes before the shift on purpose: p[0] would otherwise be promoted to a signed int,
// and shifting a byte of 0x80 or more by 24 would not fit in it. The caller must have four
// readable bytes at p.
uint32_t load_be32_for_test(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Files on which the reader and libpng with its default checks disagree, and
// why. With libpng's CRC and Adler-32 checks off the two agree on every file.
const std::map<std::string, std::string> EXPECTED_DIFFERENCES = {
    {"xcsn0g01.png", "wrong IDAT CRC: the reader decodes the image and says its image data is damaged"},
    {"xhdn0g08.png", "wrong IHDR CRC: the reader decodes the image and says its header fails its CRC"},
};

// ---------------------------------------------------------------------------
// PngSuite

TEST(PngReaderCorpus, EveryFileMatchesLibpngExpandedToRgba8) {
    LMK_NEED_CORPUS();
    const auto files = corpus_files();
    // Guards against a test that passes because it looped over nothing: a corpus directory that is
    // empty or only partly filled stops here.
    ASSERT_GT(files.size(), 150u);
    int refused = 0;
    for (const auto& path : files) {
        const std::string name = base_name(path);
        SCOPED_TRACE(name);
        const Bytes file = read_file(path);
        // Two references are decoded. The first has libpng's CRC and Adler-32 checks off and must
        // agree with the reader on every file; the second has them on and may differ only on the
        // files named in EXPECTED_DIFFERENCES.
        const Ref_Image ref = libpng_decode_rgba8(file, false);
        const Ref_Image strict = libpng_decode_rgba8(file, true);
        const Decoded ours = decode(file);
        ASSERT_EQ(ours.ok, ref.ok);
        const bool expected_difference = EXPECTED_DIFFERENCES.count(name) != 0;
        // Checked in both directions: a disagreement that is not in the table fails, and so does a
        // table entry on which the two decoders have come to agree. The table therefore cannot go
        // stale unnoticed.
        EXPECT_EQ(ours.ok != strict.ok, expected_difference);
        // PngSuite names its deliberately corrupt files with a leading x. Those in the table are
        // left out of the count because the reader decodes them with a stated loss instead of
        // refusing them.
        if (name[0] == 'x' && !expected_difference) {
            EXPECT_FALSE(ours.ok) << "corrupt file accepted";
            refused++;
        }
        // A sound file is never said to be damaged; those that fail a CRC are.
        if (ours.ok && strict.ok) EXPECT_EQ(image_decode_loss_text(ours.img.loss), "");
        if (name == "xcsn0g01.png")
            EXPECT_EQ(image_decode_loss_text(ours.img.loss),
                      "its image data (IDAT chunk) fails its CRC check: some pixels may be wrong");
        if (name == "xhdn0g08.png")
            EXPECT_EQ(image_decode_loss_text(ours.img.loss),
                      "its IHDR chunk fails its CRC check (the header was read as it stands)");
        // Past this point the pixels are compared. A refused file has none, and the ASSERT above
        // has already shown that both decoders refused it.
        if (!ref.ok) continue;
        ASSERT_EQ(ours.img.width, (int64_t)ref.width);
        ASSERT_EQ(ours.img.height, (int64_t)ref.height);
        EXPECT_EQ(ours.img.channels, 4);
        EXPECT_EQ(ours.img.pixel_type, Image_Pixel_Type::U8);
        EXPECT_TRUE(ours.pixels == ref.rgba) << "pixels differ from libpng";
    }
    // An exact count, not a lower bound: if corrupt files were missing from the corpus the loop
    // would still pass, and only this line would show it.
    EXPECT_EQ(refused, 12);
}

// Decodes each file twice, once with the route the reader picks and once with the general route
// forced, so the slower general code serves as the reference for the fast kernels without libpng
// being involved.
TEST(PngReaderCorpus, GeneralRouteGivesTheSamePixelsAsTheFastRoutes) {
    LMK_NEED_CORPUS();
    int fast = 0;
    for (const auto& path : corpus_files()) {
        SCOPED_TRACE(base_name(path));
        const Bytes file = read_file(path);
        Image_Header h;
        // A file refused at its header has no route to choose, so there is nothing to compare.
        // Refusals themselves are covered by the libpng comparison.
        if (!_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h)) continue;
        const Decoded auto_route = decode(file, false, false);
        const Decoded general = decode(file, false, true);
        ASSERT_EQ(auto_route.ok, general.ok);
        if (!auto_route.ok) continue;
        // The comparison yields a bool that is added as 0 or 1, so this counts the files for which
        // the reader would pick a fast route. Without the count, a selector that returned General
        // for everything would pass this test while comparing the general route with itself.
        fast += _png_select_route(&h, false, h.png.has_trns) != Png_Route::General;
        EXPECT_TRUE(auto_route.pixels == general.pixels);
    }
    EXPECT_GT(fast, 30);  // the comparison really covered the fast routes
}

// Float output of 8-bit files is the 8-bit output linearised (sRGB curve, or
// the file's gamma), and alpha its 8-bit value scaled; 16-bit files agree
// within about one 8-bit step.
TEST(PngReaderCorpus, FloatOutputIsTheLinearisedEightBitOutput) {
    LMK_NEED_CORPUS();
    int checked = 0;
    for (const auto& path : corpus_files()) {
        const std::string name = base_name(path);
        SCOPED_TRACE(name);
        const Bytes file = read_file(path);
        Image_Header h;
        if (!_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h)) continue;
        const Decoded u8 = decode(file);
        const Decoded f32 = decode(file, true);
        ASSERT_EQ(u8.ok, f32.ok);
        if (!u8.ok) continue;
        ASSERT_EQ(f32.img.pixel_type, Image_Pixel_Type::F32);
        const auto f = as_floats(f32.pixels);
        // For 8-bit files both outputs start from the same byte, so only float rounding separates
        // them. For 16-bit files the reference has been reduced to 8 bits first: one step of 1/255
        // near white, where the sRGB curve has a slope of about 2.3, comes to about 0.009, and
        // 0.02 leaves room above that.
        const double tol = h.bit_depth == 16 ? 0.02 : 1e-6;
        for (size_t i = 0; i < u8.pixels.size(); i++) {
            const double v = u8.pixels[i] / 255.0;
            // Samples are interleaved RGBA, so every fourth one (i % 4 == 3) is alpha. Alpha is
            // coverage and not light, so it is compared as plain v without going through the
            // transfer curve.
            const double want = i % 4 == 3 ? v : _png_linearize(v, _png_transfer_of(&h), h.png.gamma);
            ASSERT_NEAR(f[i], want, tol) << "sample " << i;
        }
        checked++;
    }
    // Keeps the loop from passing on a handful of files, since files that fail to parse or decode
    // are skipped above.
    EXPECT_GT(checked, 100);
}

// ---------------------------------------------------------------------------
// Route choice

TEST(PngReaderRoutes, SelectionTable) {
    // One row of the table: the header fields the route depends on and the route expected for
    // them. An orientation of 0 means that the file has no eXIf chunk, while 1 means that it has
    // one that asks for no turning, which still allows a fast route.
    struct Case {
        int type, depth, interlace;
        bool want_hdr, trns;
        int cicp_primaries, cicp_transfer, cicp_full;  // -1: no cICP
        int orientation;
        Png_Route want;
    };
    const Case cases[] = {
        {2, 8, 0, false, false, -1, 0, 0, 0, Png_Route::Fast_RGB},
        {6, 8, 0, false, false, -1, 0, 0, 0, Png_Route::Fast_RGB},
        {2, 16, 0, false, false, -1, 0, 0, 0, Png_Route::Fast_RGB},
        {6, 16, 0, false, false, -1, 0, 0, 1, Png_Route::Fast_RGB},
        {6, 8, 0, false, false, 1, 13, 1, 0, Png_Route::Fast_RGB},  // full-range sRGB cICP
        {3, 8, 0, false, false, -1, 0, 0, 0, Png_Route::Fast_Palette},
        {3, 8, 0, false, true, -1, 0, 0, 0, Png_Route::Fast_Palette},  // tRNS allowed
        {3, 8, 0, false, false, 1, 13, 1, 1, Png_Route::Fast_Palette},
        {2, 8, 0, false, true, -1, 0, 0, 0, Png_Route::General},   // tRNS key
        {6, 8, 0, false, true, -1, 0, 0, 0, Png_Route::General},   // tRNS on RGBA
        {2, 8, 1, false, false, -1, 0, 0, 0, Png_Route::General},  // interlaced
        {3, 8, 1, false, false, -1, 0, 0, 0, Png_Route::General},
        {2, 8, 0, true, false, -1, 0, 0, 0, Png_Route::General},   // float output
        {3, 8, 0, true, false, -1, 0, 0, 0, Png_Route::General},
        {6, 8, 0, false, false, 1, 13, 0, 0, Png_Route::General},  // narrow range
        {6, 8, 0, false, false, 12, 13, 1, 0, Png_Route::General}, // Display P3
        {2, 16, 0, false, false, 9, 16, 1, 0, Png_Route::General}, // BT.2020 PQ
        {3, 8, 0, false, false, 1, 8, 1, 0, Png_Route::General},   // linear transfer
        {2, 8, 0, false, false, -1, 0, 0, 2, Png_Route::General},  // EXIF orientation
        {3, 8, 0, false, false, -1, 0, 0, 8, Png_Route::General},
        {0, 8, 0, false, false, -1, 0, 0, 0, Png_Route::General},  // grey
        {4, 8, 0, false, false, -1, 0, 0, 0, Png_Route::General},
        {3, 4, 0, false, false, -1, 0, 0, 0, Png_Route::General},  // sub-byte palette
    };
    for (const Case& c : cases) {
        // The header is filled in by hand and not parsed from a file, so each row sets just the
        // fields under test and the rest keep their defaults.
        Image_Header h;
        h.color_type = (uint8_t)c.type;
        h.bit_depth = (uint8_t)c.depth;
        h.interlace = (uint8_t)c.interlace;
        if (c.cicp_primaries >= 0) {
            h.png.has_cicp = true;
            // A cICP chunk makes the parser record colour source 4, so the hand-made header has to
            // carry both the flag and the source to look like a parsed one.
            h.color_source = 4;
            h.png.cicp_primaries = (uint8_t)c.cicp_primaries;
            h.png.cicp_transfer = (uint8_t)c.cicp_transfer;
            h.png.cicp_full_range = (uint8_t)c.cicp_full;
        }
        if (c.orientation) {
            h.png.has_exif = true;
            h.png.exif_orientation = (uint16_t)c.orientation;
        }
        EXPECT_EQ(_png_select_route(&h, c.want_hdr, c.trns), c.want)
            << "type " << c.type << " depth " << c.depth << " interlace " << c.interlace << " hdr " << c.want_hdr
            << " trns " << c.trns << " cicp " << c.cicp_primaries << "/" << c.cicp_transfer << "/" << c.cicp_full
            << " orientation " << c.orientation;
    }
}

// Large RGB and RGBA images whose rows come in blocks of Sub, Average and
// Paeth (the wavefront kernels), mixed with every other filter, at 8 and 16
// bits: the fast route, the general route and libpng agree.
TEST(PngReaderRoutes, WavefrontBlocksMatchRowByRowAndLibpng) {
    // A fixed seed gives the same noise on every run, and the sequence of mt19937 is laid down by
    // the C++ standard, so a failure can be reproduced on another machine.
    std::mt19937 rng(7);
    // Filter types by row: 0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth. Every plan is shorter than the
    // image is high. They place runs of block-friendly rows beside rows that break a block, so the
    // switch between block and single-row decoding is exercised as well as the kernels.
    const std::vector<std::vector<int>> filter_plans = {
        {4, 1, 4, 4, 1, 1, 4, 4},           // blocks of 8 Sub/Paeth rows
        {1, 4, 1, 1, 0, 4, 4, 1, 4, 2},      // blocks of 4 between others
        {4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 1},   // long runs with Average
        {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},   // Average only, as photographs are often written
        {3, 1, 3, 3, 1, 1, 3, 3, 2, 3, 4},   // Average with Sub, then with Paeth
        {1, 1, 1, 1, 1, 1, 1, 1},           // Sub only: no wavefront
        {0, 1, 2, 3, 4},
    };
    for (int type : {2, 6}) {
        for (int depth : {8, 16}) {
            // The widths include very short rows, where a vector kernel is mostly start and tail,
            // and odd ones such as 7 and 33 that do not divide evenly into vectors.
            for (uint32_t w : {4u, 7u, 8u, 33u, 100u}) {
                for (const auto& plan : filter_plans) {
                    // 37 rows is a multiple of neither 4 nor 8: blocks of 4 leave 1 row over and
                    // blocks of 8 leave 5, so the rows after the last full block are tested too.
                    const uint32_t h = 37;
                    // The division is exact because the depth is 8 or 16. For example 7 RGB pixels
                    // at 16 bits take 7 * 3 * 16 / 8 = 42 bytes. The filter bytes are not part of
                    // this count.
                    const int64_t row_bytes = (int64_t)w * samples_per_pixel(type) * depth / 8;
                    Bytes rows((size_t)(row_bytes * h));
                    // Smooth gradients with noise: a photograph-like mix.
                    for (size_t i = 0; i < rows.size(); i++) rows[i] = (uint8_t)(i / 7 + (rng() % 5));
                    const Bytes file = make_png(w, h, depth, type, rows, plan);
                    SCOPED_TRACE(testing::Message() << "type " << type << " depth " << depth << " w " << w);
                    const Decoded fast = decode(file);
                    const Decoded general = decode(file, false, true);
                    const Ref_Image ref = libpng_decode_rgba8(file);
                    ASSERT_TRUE(fast.ok && general.ok && ref.ok);
                    // Both routes are held against libpng and not just against each other, so an
                    // error they share would still be found. Equality between the two routes
                    // follows from the two checks.
                    EXPECT_TRUE(fast.pixels == ref.rgba);
                    EXPECT_TRUE(general.pixels == ref.rgba);
                }
            }
        }
    }
}

TEST(PngReaderRoutes, PaletteWithTransparencyAndShortPalette) {
    // 5 palette entries, tRNS for the first 3, indices up to 9: beyond the
    // palette is opaque black.
    const uint32_t w = 40, h = 9;
    Bytes rows(w * h);
    // 7 and 10 have no common factor, so the indices run 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and repeat.
    // All ten values occur, and indices inside and beyond the palette lie next to each other
    // within one vector of pixels.
    for (size_t i = 0; i < rows.size(); i++) rows[i] = (uint8_t)(i * 7 % 10);
    const Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};
    const Bytes trns = {0, 128, 255};
    const Bytes file = make_png(w, h, 8, 3, rows, {0, 1, 2, 3, 4}, {{"PLTE", plte}, {"tRNS", trns}});
    const Decoded fast = decode(file), general = decode(file, false, true);
    ASSERT_TRUE(fast.ok && general.ok);
    EXPECT_TRUE(fast.pixels == general.pixels);
    for (size_t i = 0; i < rows.size(); i++) {
        const uint8_t idx = rows[i];
        const uint8_t* p = &fast.pixels[4 * i];
        // Three ranges of index are told apart here: 0 to 2 take their alpha from tRNS, 3 and 4
        // have a colour but no tRNS entry and so are opaque, and 5 to 9 have no palette entry at
        // all.
        if (idx < 5) {
            EXPECT_EQ(p[0], plte[3 * idx]);
            EXPECT_EQ(p[3], idx < 3 ? trns[idx] : 255);
        } else {
            // Or-ing the three colour bytes gives zero just when all of them are zero, so one
            // check covers the whole black pixel.
            EXPECT_EQ(p[0] | p[1] | p[2], 0) << i;
            EXPECT_EQ(p[3], 255);
        }
    }
    // Float output: opaque black beyond the palette too.
    const Decoded f = decode(file, true);
    ASSERT_TRUE(f.ok);
    const auto fl = as_floats(f.pixels);
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i] >= 5) EXPECT_EQ(fl[4 * i + 3], 1.0f);
}

// A row's filter byte may be 0 to 4, so 5 is the first invalid value. The cases cover 8-bit and
// 16-bit colour, palette, the general route when forced, and the general route when a 4-bit grey
// image needs it.
TEST(PngReaderRoutes, BadFilterByteFailsOnEveryRoute) {
    struct Case {
        int type, depth;
        bool force_general;
    };
    const Case cases[] = {{2, 8, false}, {6, 16, false}, {3, 8, false}, {2, 8, true}, {0, 4, false}};
    for (const Case c : cases) {
        const uint32_t w = 16, h = 12;
        // Rounds up to whole bytes for depths below 8. For 16 grey pixels at 4 bits it gives (64 +
        // 7) / 8 = 8, and for whole-byte pixels the added 7 changes nothing.
        const int64_t row_bytes = ((int64_t)w * samples_per_pixel(c.type) * c.depth + 7) / 8;
        Bytes raw;
        for (uint32_t y = 0; y < h; y++) {
            // The bad byte is in row 7, not row 0, so the failure comes after good rows have been
            // decoded. That is the case in which a partly written output could leak into the
            // caller's record.
            raw.push_back(y == 7 ? 5 : 0);
            raw.insert(raw.end(), (size_t)row_bytes, (uint8_t)y);
        }
        Png_File f;
        f.ihdr(w, h, c.depth, c.type);
        // A full palette of 256 entries rules out a missing or short palette as the reason for the
        // failure.
        if (c.type == 3) f.chunk("PLTE", Bytes(768, 9));
        f.idat(zlib_compress(raw));
        f.iend();
        Image img = {};
        img.width = 123;  // untouched on failure
        // The decoder is called directly and not through the decode helper, because the test has
        // to look at the Image record after a failure: its fields must be untouched and no pixel
        // buffer may be left in it.
        EXPECT_FALSE(_decode_png_from_memory_simd_into(f.bytes.data(), (int64_t)f.bytes.size(), &img, false,
                                                       nullptr, c.force_general))
            << c.type << "/" << c.depth;
        EXPECT_EQ(img.width, 123);
        EXPECT_EQ(img.pixels, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Header and chunks

Bytes be32_bytes(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) put_be32(b, v);
    return b;
}

TEST(PngReaderHeader, AncillaryChunksFillTheMetadata) {
    // The three long payloads hold bytes that differ from their neighbours, so a field copied from
    // the wrong offset or with the wrong length shows up in the memcmp checks below.
    Bytes mdcv(24), clli(8), chrm(32), time = {7, 230, 12, 14, 9, 30, 5};
    for (int i = 0; i < 24; i++) mdcv[i] = (uint8_t)(i + 1);
    for (int i = 0; i < 8; i++) clli[i] = (uint8_t)(100 + i);
    for (int i = 0; i < 32; i++) chrm[i] = (uint8_t)(200 - i);
    // 3 x 2 RGB pixels at 8 bits need the 18 bytes given. The iCCP payload is a name, its
    // terminator, the method byte and two bytes that are no zlib stream: has_iccp is expected all
    // the same, so the parser records that the chunk is there without needing a profile it can
    // unpack.
    const Bytes file = make_png(
        3, 2, 8, 2, Bytes(18, 50), {0},
        {{"cHRM", chrm},
         {"gAMA", be32_bytes({45455})},
         {"sRGB", {1}},
         {"iCCP", {'x', 0, 0, 1, 2}},
         {"cICP", {9, 16, 0, 1}},
         {"mDCV", mdcv},
         {"cLLI", clli},
         {"sBIT", {5, 6, 7}},
         {"bKGD", {0, 1, 0, 2, 0, 3}},
         {"pHYs", {0, 0, 11, 19, 0, 0, 11, 20, 1}},
         {"tIME", time},
         {"tRNS", {0, 1, 0, 2, 0, 3}}});
    Image_Header h;
    ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
    EXPECT_TRUE(h.valid);
    EXPECT_EQ(h.format, Image_Format_Kind::PNG);
    EXPECT_EQ(h.width, 3);
    EXPECT_EQ(h.height, 2);
    EXPECT_EQ(h.stored_width, 3);
    EXPECT_EQ(h.channels, 4);  // RGB raised by tRNS
    EXPECT_EQ(h.bit_depth, 8);
    EXPECT_EQ(h.color_type, 2);
    // gAMA, cHRM, sRGB and iCCP all come before cICP in this file, yet the source is 4, because
    // cICP outranks them.
    EXPECT_EQ(h.color_source, 4);
    EXPECT_TRUE(h.is_hdr);  // PQ
    EXPECT_FALSE(h.is_16_bit);
    const Png_Metadata& m = h.png;
    EXPECT_TRUE(m.has_chrm && m.has_gama && m.has_srgb && m.has_iccp && m.has_cicp && m.has_mdcv && m.has_clli &&
                m.has_sbit && m.has_bkgd && m.has_phys && m.has_time && m.has_trns);
    EXPECT_FALSE(m.has_exif || m.has_actl || m.has_fctl);
    // gAMA stores the exponent times 100000, so 45455 stands for 0.45455, about 1 / 2.2. The field
    // keeps the file's integer.
    EXPECT_EQ(m.gamma, 45455u);
    EXPECT_EQ(m.srgb_intent, 1);
    EXPECT_EQ(m.cicp_primaries, 9);
    EXPECT_EQ(m.cicp_transfer, 16);
    EXPECT_EQ(m.cicp_matrix, 0);
    EXPECT_EQ(m.cicp_full_range, 1);
    EXPECT_EQ(0, std::memcmp(m.mdcv, mdcv.data(), 24));
    EXPECT_EQ(0, std::memcmp(m.clli, clli.data(), 8));
    EXPECT_EQ(0, std::memcmp(m.chrm, chrm.data(), 32));
    EXPECT_EQ(0, std::memcmp(m.time, time.data(), 7));
    // The two pixel densities differ in their last byte alone: 0, 0, 11, 19 is 2835 and 0, 0, 11,
    // 20 is 2836. Checking bytes 3 and 7 would therefore catch x and y being swapped.
    EXPECT_EQ(m.phys[3], 19);
    EXPECT_EQ(m.phys[7], 20);
    EXPECT_EQ(m.phys_unit, 1);
    EXPECT_EQ(m.sbit_len, 3);
    EXPECT_EQ(m.sbit[2], 7);
    // An RGB image has three sBIT bytes, so the fourth place in the array must stay zero and not
    // pick up a byte from beyond the payload.
    EXPECT_EQ(m.sbit[3], 0);
    EXPECT_EQ(m.bkgd_len, 6);
    EXPECT_EQ(m.bkgd[5], 3);
}

// color_source is a rank: 0 for none, then gAMA, sRGB, iCCP and cICP as 1 to 4. The pairs appear
// in both orders because the result must be the highest rank seen and not the last chunk read.
TEST(PngReaderHeader, ColourSourceKeepsTheStrongestDescription) {
    struct Case {
        std::vector<std::string> chunks;
        int want;
    };
    // The payloads are looked up by name. "badgAMA" is a key of this table and no chunk type: it
    // stands for a gAMA chunk of 2 bytes instead of 4, and is renamed to gAMA when the file is
    // built.
    const std::map<std::string, Bytes> payload = {{"gAMA", be32_bytes({100000})},
                                                  {"cHRM", Bytes(32, 1)},
                                                  {"sRGB", {0}},
                                                  {"iCCP", {'p', 0, 0}},
                                                  {"cICP", {1, 13, 0, 1}},
                                                  {"badgAMA", {1, 2}}};
    const Case cases[] = {
        {{}, 0},
        {{"gAMA"}, 1},
        {{"cHRM", "gAMA"}, 1},
        {{"gAMA", "sRGB"}, 2},
        {{"sRGB", "gAMA"}, 2},
        {{"sRGB", "iCCP", "gAMA"}, 3},
        {{"iCCP", "sRGB"}, 3},
        {{"cICP", "iCCP", "sRGB"}, 4},
        {{"iCCP", "cICP"}, 4},
        {{"badgAMA"}, 0},  // wrong length: ignored
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, Bytes>> pre;
        for (auto& name : c.chunks) pre.push_back({name == "badgAMA" ? "gAMA" : name, payload.at(name)});
        const Bytes file = make_png(2, 2, 8, 0, Bytes(4, 1), {0}, pre);
        Image_Header h;
        ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
        EXPECT_EQ(h.color_source, c.want) << testing::PrintToString(c.chunks);
    }
}

TEST(PngReaderHeader, InvalidHeadersAreRefusedWithAZeroedRecord) {
    struct Case {
        uint32_t w, h;
        int depth, type, interlace;
    };
    // Each case breaks one rule: a zero side, a depth that PNG lacks, an unknown colour type (1
    // and 7), a depth not allowed for its colour type such as 4-bit RGB or 16-bit palette,
    // interlace method 2, and a width of 2^31, one more than PNG allows. The last has fields that
    // are valid one by one, but 40000 * 40000 is 1.6 billion pixels.
    const Case bad[] = {
        {0, 1, 8, 0, 0},        {1, 0, 8, 0, 0},       {1, 1, 3, 0, 0},     {1, 1, 8, 1, 0},
        {1, 1, 4, 2, 0},        {1, 1, 16, 3, 0},      {1, 1, 1, 4, 0},     {1, 1, 2, 6, 0},
        {1, 1, 8, 7, 0},        {1, 1, 8, 0, 2},       {0x80000000u, 1, 8, 0, 0},
        {40000, 40000, 1, 0, 0},  // more than 2^30 pixels
    };
    for (const Case& c : bad) {
        Png_File f;
        f.ihdr(c.w, c.h, c.depth, c.type, c.interlace);
        f.idat(zlib_compress(Bytes(16, 0)));
        f.iend();
        Image_Header h;
        // A value is planted first so that the check for zero below proves that the record was
        // cleared by the failed parse, and not merely left at its defaults.
        h.width = 99;
        EXPECT_FALSE(_parse_png_header_and_metadata(f.bytes.data(), (int64_t)f.bytes.size(), &h))
            << c.w << "x" << c.h << " depth " << c.depth << " type " << c.type;
        EXPECT_FALSE(h.valid);
        EXPECT_EQ(h.width, 0);
    }
    // Compression and filter method bytes.
    for (int at : {26, 27}) {
        // Offsets from the start of the file: 8 bytes of signature, 4 of length and 4 of type put
        // the IHDR data at 16; width and height take 8 bytes, then depth is at 24, colour type at
        // 25, compression at 26 and filter at 27. The CRC is not made anew, but a wrong IHDR CRC
        // alone does not refuse a file, so the method byte is what fails here.
        Bytes file = make_png(1, 1, 8, 0, {0});
        file[at] = 1;
        Image_Header h;
        EXPECT_FALSE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
    }
    // Too short, bad signature, first chunk not IHDR, CgBI.
    const Bytes good = make_png(1, 1, 8, 0, {0});
    Image_Header h;
    // 33 bytes are the signature (8) and a whole IHDR chunk (4 + 4 + 13 + 4). That is the least
    // the parser accepts; at 32 the last CRC byte is missing.
    EXPECT_TRUE(_parse_png_header_and_metadata(good.data(), 33, &h));
    EXPECT_FALSE(_parse_png_header_and_metadata(good.data(), 32, &h));
    Bytes sig = good;
    sig[1] ^= 0x80;
    EXPECT_FALSE(_parse_png_header_and_metadata(sig.data(), (int64_t)sig.size(), &h));
    const Bytes cgbi = make_png(1, 1, 8, 0, {0}, {0}, {{"CgBI", {0, 0, 0, 0}}});
    EXPECT_FALSE(_parse_png_header_and_metadata(cgbi.data(), (int64_t)cgbi.size(), &h));
    EXPECT_FALSE(decode(cgbi).ok);
}

// The acTL chunk marks the file as animated, and a later fault withdraws that mark: a second acTL,
// a second fcTL or an fcTL of the wrong length all leave has_actl false even though the first acTL
// was sound. After a second fcTL has_fctl stays true, so the two flags must be read separately.
TEST(PngReaderHeader, AnimationControlRules) {
    // The payload is two big-endian numbers, the frame count and the number of plays. Both must
    // fit in 31 bits, which is why 0x80000000 is refused in either place, and the frame count may
    // not be 0.
    const Bytes actl = be32_bytes({2, 0});
    const Bytes fctl(26, 0);
    struct Case {
        std::vector<std::pair<std::string, Bytes>> pre;
        bool actl, fctl;
    };
    const Case cases[] = {
        {{{"acTL", actl}}, true, false},
        {{{"acTL", actl}, {"fcTL", fctl}}, true, true},
        {{{"acTL", actl}, {"acTL", actl}}, false, false},                    // second acTL
        {{{"acTL", be32_bytes({0, 0})}}, false, false},                      // no frames
        {{{"acTL", be32_bytes({0x80000000u, 0})}}, false, false},
        {{{"acTL", be32_bytes({1, 0x80000000u})}}, false, false},            // plays
        {{{"acTL", Bytes(7, 0)}}, false, false},                              // length
        {{{"acTL", actl}, {"fcTL", fctl}, {"fcTL", fctl}}, false, true},     // second fcTL
        {{{"acTL", actl}, {"fcTL", Bytes(25, 0)}}, false, false},            // fcTL length
    };
    for (const Case& c : cases) {
        const Bytes file = make_png(2, 2, 8, 0, Bytes(4, 1), {0}, c.pre);
        Image_Header h;
        ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
        EXPECT_EQ(h.png.has_actl, c.actl) << c.pre.size();
        EXPECT_EQ(h.png.has_fctl, c.fctl) << c.pre.size();
        if (c.actl) EXPECT_EQ(h.png.num_frames, 2u);
    }
}

TEST(PngReaderHeader, ChunkWalkStopsQuietlyAtTruncatedChunks) {
    // A chunk whose payload runs past the data ends the walk, not the parse.
    Bytes file = make_png(2, 2, 8, 0, Bytes(4, 1), {0}, {{"gAMA", be32_bytes({50000})}});
    Image_Header h;
    // 33 bytes reach the end of IHDR, 8 more cover the length and type of gAMA, and 2 are half of
    // its 4-byte payload. The parse still succeeds, but the half-read value must not be stored.
    ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), 33 + 8 + 2, &h));  // gAMA cut short
    EXPECT_FALSE(h.png.has_gama);
    // With all 4 payload bytes there the chunk is used even though its CRC lies past the end, so a
    // missing CRC is not a reason to drop the value.
    ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), 33 + 8 + 4, &h));  // payload there, CRC missing
    EXPECT_TRUE(h.png.has_gama);
    EXPECT_EQ(h.png.gamma, 50000u);
}

// ---------------------------------------------------------------------------
// EXIF

// A TIFF block holding one orientation entry (and a dummy entry before it).
Bytes exif_block(bool big_endian, uint16_t type, uint32_t value, uint32_t ifd_offset = 8) {
    Bytes b;
    // Writes a 16-bit number in the byte order of the block; p32 does the same for 32 bits. All
    // numbers after the byte order mark go through these two, so one layout serves both orders.
    auto p16 = [&](uint16_t v) {
        if (big_endian) put_be16(b, v);
        else { b.push_back((uint8_t)v); b.push_back((uint8_t)(v >> 8)); }
    };
    auto p32 = [&](uint32_t v) {
        if (big_endian) put_be32(b, v);
        else for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
    };
    if (big_endian) b.insert(b.end(), {'M', 'M', 0, 0x2A});
    else b.insert(b.end(), {'I', 'I', 0x2A, 0});
    // The offset is written as given, but padding can only move the directory forward. With an
    // offset of 20 it really starts at 20, while with 4 the header points into itself and the
    // directory still starts at 8, which is the case of an offset below 8.
    p32(ifd_offset);
    while (b.size() < ifd_offset) b.push_back(0);
    // The directory: an entry count, entries of 12 bytes (tag, type, count, value) and the offset
    // of the next directory. The entry in front of the orientation makes the reader search for the
    // tag instead of taking the first one.
    p16(2);
    p16(0x010F); p16(2); p32(4); p32(0);  // Make
    p16(0x0112); p16(type); p32(1);
    // Type 4 is a 32-bit value and fills the 4-byte field. Type 3 is a 16-bit value and sits in
    // the first two bytes of the field, with padding after it; writing it as 32 bits would put it
    // in the wrong half in big-endian order.
    if (type == 4) p32(value);
    else { p16((uint16_t)value); p16(0); }
    p32(0);
    return b;
}

TEST(PngReaderExif, OrientationInBothByteOrders) {
    struct Case {
        bool big;
        uint16_t type;
        uint32_t value;
        uint32_t ifd;
        int want;
    };
    const Case cases[] = {
        {true, 3, 6, 8, 6},    {false, 3, 6, 8, 6},   {true, 4, 8, 8, 8},     {false, 4, 3, 8, 3},
        {false, 3, 1, 20, 1},  {true, 3, 9, 8, 0},     {false, 3, 0, 8, 0},    {true, 3, 6, 4, 0},  // offset < 8
        {false, 3, 6, 4000, 0},                                                                  // offset past end
    };
    for (const Case& c : cases) {
        // A block built with an offset of 4000 would be padded until the directory really was
        // there. For that case the block is built normally and its offset is changed afterwards.
        Bytes block = exif_block(c.big, c.type, c.value, c.ifd == 4000 ? 8 : c.ifd);
        // The block is 38 bytes long: 8 of header, 2 of count, 24 for two entries and 4 for the
        // next offset. In little-endian order the changed offset bytes are 08 0F 00 00, which is
        // 0x0F08 = 3848, far past that end.
        if (c.ifd == 4000) block[c.big ? 6 : 5] = 0x0F;  // directory offset 0xFA0 / 0x0F08: past the end
        const Bytes file = make_png(4, 2, 8, 2, Bytes(24, 7), {0}, {{"eXIf", block}});
        Image_Header h;
        ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
        SCOPED_TRACE(testing::Message() << (c.big ? "MM" : "II") << " type " << c.type << " value " << c.value);
        // The flag says that the chunk is there, whatever its content. A value outside 1 to 8, or
        // a directory that cannot be reached, shows up as orientation 0 and not as a failed parse.
        EXPECT_TRUE(h.png.has_exif);
        EXPECT_EQ(h.png.exif_orientation, c.want);
        // Orientations 5 to 8 include a quarter turn, so width and height trade places: the stored
        // 4 x 2 image is reported as 2 x 4. stored_width keeps the size in the file, which the
        // decoder needs to read the rows.
        const bool swapped = c.want >= 5;
        EXPECT_EQ(h.width, swapped ? 2 : 4);
        EXPECT_EQ(h.height, swapped ? 4 : 2);
        EXPECT_EQ(h.stored_width, 4);
    }
    // A block too short for its directory, or with a bad byte order mark.
    Bytes bad = exif_block(true, 3, 6);
    bad[0] = 'X';
    // The second payload is just the 8-byte TIFF header. Its offset of 8 points exactly at the end
    // of the data, so not even the entry count can be read.
    for (const Bytes& payload : {bad, Bytes{'M', 'M', 0, 0x2A, 0, 0, 0, 8}}) {
        const Bytes file = make_png(4, 2, 8, 2, Bytes(24, 7), {0}, {{"eXIf", payload}});
        Image_Header h;
        ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
        EXPECT_TRUE(h.png.has_exif);
        EXPECT_EQ(h.png.exif_orientation, 0);
    }
}

TEST(PngReaderExif, DecodedImageIsInDisplayOrientation) {
    // 4 x 2 grey image, pixel value = 10 * (y * 4 + x) + 10; orientation 6
    // (rotate 90 degrees clockwise) gives 2 x 4 whose first row is the stored
    // first column read bottom to top.
    Bytes rows(8);
    for (int i = 0; i < 8; i++) rows[i] = (uint8_t)(10 * i + 10);
    const Bytes file = make_png(4, 2, 8, 0, rows, {0}, {{"eXIf", exif_block(false, 3, 6)}});
    for (bool hdr : {false, true}) {
        const Decoded d = decode(file, hdr);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.img.width, 2);
        EXPECT_EQ(d.img.height, 4);
        // The header kept in the result must give the turned size as well, so that it agrees with
        // the size of the pixel buffer.
        EXPECT_EQ(d.img.header.width, 2);
        const uint8_t want[8] = {50, 10, 60, 20, 70, 30, 80, 40};
        for (int i = 0; i < 8; i++) {
            if (hdr) {
                const float v = as_floats(d.pixels)[4 * i];
                // The file has no colour chunk, so its float output is expected to go through the
                // sRGB curve, with no file gamma to pass along.
                EXPECT_NEAR(v, _png_linearize(want[i] / 255.0, Png_Transfer::SRGB, 0), 1e-6) << i;
            } else {
                EXPECT_EQ(d.pixels[4 * i], want[i]) << i;
            }
        }
    }
    // The PNG suite file with an eXIf chunk says orientation 1.
    const Bytes corpus = read_file(LMK_TEST_DATA_DIR "/png/exif2c08.png");
    Image_Header h;
    ASSERT_TRUE(_parse_png_header_and_metadata(corpus.data(), (int64_t)corpus.size(), &h));
    EXPECT_TRUE(h.png.has_exif);
    EXPECT_EQ(h.png.exif_orientation, 1);
}

// ---------------------------------------------------------------------------
// Truncated data

// Inflated stream of an interlaced image and where each pass starts in it.
struct Interlaced {
    Bytes raw;
    // Offsets into raw, one for each of the seven passes, with the filter bytes counted. An empty
    // pass has the same offset as the one after it. Tests use them to cut the data inside a chosen
    // pass.
    std::vector<size_t> pass_start;
    Bytes pixels;  // RGB8
};

// Builds the data the long way round: for each pass it picks the pixels of that pass from the full
// image and filters them, so that the test knows both the finished image and the stream it must
// come from.
Interlaced make_interlaced_rgb(uint32_t w, uint32_t h) {
    Interlaced r;
    r.pixels.resize((size_t)w * h * 3);
    // The values run from 1 to 251 and are never 0. Pixels that were not decoded are black, so a
    // zero can be told from a stored sample.
    for (size_t i = 0; i < r.pixels.size(); i++) r.pixels[i] = (uint8_t)(i * 13 % 251 + 1);
    for (int p = 0; p < 7; p++) {
        r.pass_start.push_back(r.raw.size());
        const uint32_t xo = _ADAM7_X_ORIG[p], yo = _ADAM7_Y_ORIG[p], xs = _ADAM7_X_STEP[p], ys = _ADAM7_Y_STEP[p];
        // Columns and rows of the pass, rounded up, and 0 when the image ends before the pass
        // begins. At a width of 37 the sixth pass starts at column 1 and steps by 2: (37 - 1 + 2 -
        // 1) / 2 = 18 columns, 1 to 35.
        const uint32_t cols = w > xo ? (w - xo + xs - 1) / xs : 0, prow = h > yo ? (h - yo + ys - 1) / ys : 0;
        // A pass without pixels puts nothing in the stream, not even filter bytes. A 4 x 4 image
        // meets this in the second pass, whose columns start at 4.
        if (!cols || !prow) continue;
        Bytes rows;
        for (uint32_t y = 0; y < prow; y++)
            for (uint32_t x = 0; x < cols; x++)
                for (int c = 0; c < 3; c++)
                    rows.push_back(r.pixels[(((y * ys + yo) * w) + x * xs + xo) * 3 + c]);
        // Each pass is filtered as an image of its own with its own row length, so the first row
        // of a pass does not refer to the last row of the pass before.
        const Bytes f = filter_rows(rows, cols * 3, 3, {0, 1, 2, 3, 4});
        r.raw.insert(r.raw.end(), f.begin(), f.end());
    }
    return r;
}

// A zlib stream of the first `n` bytes of `raw` that simply stops (no final block).
Bytes zlib_prefix(const Bytes& raw, size_t n) {
    z_stream z = {};
    deflateInit(&z, 6);
    // Sized for the whole of raw even though just n bytes go in, with some bytes more for the
    // flush marker, so that the single deflate call below cannot run out of space.
    Bytes out(compressBound((uLong)raw.size()) + 64);
    z.next_in = (Bytef*)raw.data();
    z.avail_in = (uInt)n;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    // The sync flush writes out everything taken in so far and ends on a byte boundary, so all n
    // bytes can be inflated again. Unlike Z_FINISH it writes no final block and no Adler-32, which
    // makes the stream look like one that was cut off.
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    // The return value is not checked: zlib reports an error when a stream is ended before it is
    // finished, which is what is wanted here. The memory is released all the same.
    deflateEnd(&z);
    return out;
}

TEST(PngReaderTruncation, InterlacedDataEndingInPassSixKeepsTheEarlierPasses) {
    const uint32_t w = 37, h = 29;
    const Interlaced il = make_interlaced_rgb(w, h);
    // pass_start counts from 0, so entry 5 is where pass 6 begins and entry 6 where it ends.
    // Passes 1 to 5 are then complete, pass 6 is half there and pass 7 is absent.
    const size_t cut = (il.pass_start[5] + il.pass_start[6]) / 2;  // middle of pass 6
    Png_File f;
    f.ihdr(w, h, 8, 2, 1);
    f.idat(zlib_prefix(il.raw, cut));
    f.iend();
    const Decoded d = decode(f.bytes);
    ASSERT_TRUE(d.ok);
    // The loss is said: the caller warns that the image is incomplete.
    EXPECT_TRUE(d.img.loss.truncated);
    EXPECT_NE(image::image_decode_loss_text(d.img.loss).find("ends before the last interlace pass"),
              std::string::npos);
    Png_File whole;
    whole.ihdr(w, h, 8, 2, 1);
    whole.idat(zlib_compress(il.raw));
    whole.iend();
    const Decoded complete = decode(whole.bytes);
    ASSERT_TRUE(complete.ok);
    EXPECT_FALSE(complete.img.loss.truncated);
    EXPECT_EQ(image::image_decode_loss_text(complete.img.loss), "");
    int stored = 0, missing = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* p = &d.pixels[(y * w + x) * 4];
            const uint8_t* want = &il.pixels[(y * w + x) * 3];
            // The last pass holds all odd rows, and pass 6 holds the odd columns of the even rows.
            // What remains belongs to passes 1 to 5 and must match exactly. Pixels of pass 6 are
            // checked for alpha alone, because the cut leaves some of them decoded and some not.
            // Missing pixels are opaque black and not transparent.
            const bool in_pass_7 = y % 2 == 1;
            const bool in_pass_6 = !in_pass_7 && x % 2 == 1;
            if (in_pass_7) {
                EXPECT_EQ(p[0] | p[1] | p[2], 0);
                missing++;
            } else if (!in_pass_6) {
                EXPECT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2]) << x << "," << y;
                stored++;
            }
            EXPECT_EQ(p[3], 255);
        }
    }
    EXPECT_GT(stored, 0);
    EXPECT_GT(missing, 0);

    // The same cut of a non-interlaced image fails.
    Bytes rows = il.pixels;
    // Without interlacing a cut loses whole rows at the bottom instead of detail everywhere, and
    // the reader refuses that image instead of returning part of it.
    const Bytes raw = filter_rows(rows, w * 3, 3, {1});
    Png_File g;
    g.ihdr(w, h, 8, 2, 0);
    g.idat(zlib_prefix(raw, raw.size() / 2));
    g.iend();
    EXPECT_FALSE(decode(g.bytes).ok);

    // Data ending before the first row of the first pass fails.
    Png_File e;
    e.ihdr(w, h, 8, 2, 1);
    // Pass 1 of a 37-pixel row has 5 pixels, so its first row takes 1 + 15 bytes. Three bytes do
    // not complete even that row, and there is no image to show.
    e.idat(zlib_prefix(il.raw, 3));
    e.iend();
    EXPECT_FALSE(decode(e.bytes).ok);
}

TEST(PngReaderTruncation, IdatLengthRunningPastTheEndOfTheFile) {
    const uint32_t w = 24, h = 24;
    const Interlaced il = make_interlaced_rgb(w, h);
    for (int interlace : {1, 0}) {
        const Bytes raw = interlace ? il.raw : filter_rows(il.pixels, w * 3, 3, {4});
        const Bytes z = zlib_compress(raw, 0);  // stored: the cut keeps a long prefix
        Png_File f;
        f.ihdr(w, h, 8, 2, interlace);
        f.idat(z);
        // Cut the file inside the IDAT payload (no CRC, no IEND).
        f.bytes.resize(f.bytes.size() - 4 - z.size() / 3);
        const Decoded d = decode(f.bytes);
        EXPECT_EQ(d.ok, interlace == 1);
        if (d.ok) {  // pass 1 is complete: its first pixel is there
            EXPECT_EQ(d.pixels[0], il.pixels[0]);
            EXPECT_EQ(d.pixels[2], il.pixels[2]);
            EXPECT_TRUE(d.img.loss.truncated);
        }
    }
}

// A header whose CRC is wrong is read as it stands (as other readers do), and
// the decode says so; every route and both families carry the word.
TEST(PngReaderTruncation, WrongIhdrCrcIsReadAndSaid) {
    // Four rows of 12 bytes of one value. The content hardly matters, since the damage is in the
    // header's CRC and the pixels are compared with the decode of the undamaged file.
    const Bytes rows = filter_rows(Bytes(4 * 4 * 3, 77), 12, 3, {0});
    for (const bool interlaced : {false, true}) {
        Png_File f;
        f.ihdr(4, 4, 8, 2, interlaced ? 1 : 0);
        f.idat(zlib_compress(interlaced ? make_interlaced_rgb(4, 4).raw : rows));
        f.iend();
        Bytes bad = f.bytes;
        bad[32] ^= 0x5A;  // last byte of the IHDR CRC
        for (const bool want_hdr : {false, true}) {
            SCOPED_TRACE(testing::Message() << "interlaced " << interlaced << " hdr " << want_hdr);
            const Decoded good = decode(f.bytes, want_hdr);
            ASSERT_TRUE(good.ok);
            EXPECT_FALSE(good.img.loss.header_crc_wrong);
            const Decoded d = decode(bad, want_hdr);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.pixels, good.pixels);
            EXPECT_TRUE(d.img.loss.header_crc_wrong);
            EXPECT_NE(image::image_decode_loss_text(d.img.loss).find("IHDR chunk fails its CRC check"),
                      std::string::npos);
            // Every pixel is there: nothing is called lost.
            EXPECT_EQ(image::image_decode_loss_kind(d.img.loss), nullptr);
        }
        // The flag is already set by the header parse, so a caller that reads nothing but the
        // header can learn of the mismatch without decoding.
        Image_Header h;
        ASSERT_TRUE(_parse_png_header_and_metadata(bad.data(), (int64_t)bad.size(), &h));
        EXPECT_TRUE(h.png.ihdr_crc_wrong);
    }
}

// The compressed image data has its CRC checked too, in whichever of its
// chunks the damage is: the image is decoded as it stands (its zlib stream
// has its own checks) and said to be damaged, through the fast route and the
// general one (interlaced) and in both families. Here only a CRC byte
// changes, so the pixels stay the intact ones; with the Adler-32 wrong as
// well, both are said.
TEST(PngReaderTruncation, ImageDataThatFailsItsCrcIsReadAndSaid) {
    const uint32_t w = 16, h = 12;
    const std::string crc_said = "its image data (IDAT chunk) fails its CRC check: some pixels may be wrong";
    const struct {
        const char* name;
        int split;         // the stream in this many IDAT chunks
        int damaged;       // the chunk whose CRC byte is flipped (-1: none)
        bool adler_wrong;  // the stream's Adler-32 changed too (its CRC made anew)
        std::string said;
    } cases[] = {
        {"intact, three chunks", 3, -1, false, ""},
        {"one chunk", 1, 0, false, crc_said},
        {"first of three", 3, 0, false, crc_said},
        {"last of three", 3, 2, false, crc_said},
        {"Adler-32 and CRC", 1, 0, true,
         "its image data fails its Adler-32 check: some pixels may not be the ones stored; " + crc_said},
    };
    for (const int interlace : {0, 1}) {
        const Bytes z = zlib_compress(interlace ? make_interlaced_rgb(w, h).raw
                                                : filter_rows(Bytes(w * h * 3, 77), w * 3, 3, {0, 1, 4}));
        Png_File intact;
        intact.ihdr(w, h, 8, 2, interlace);
        intact.idat(z);
        intact.iend();
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (interlace ? ", interlaced" : ""));
            Bytes stream = z;
            // A zlib stream ends with its Adler-32, so this changes the check value and leaves the
            // compressed data alone. The chunk CRC is computed afterwards over the changed stream,
            // so it would match if it were not flipped below.
            if (c.adler_wrong) stream.back() ^= 0x01;
            Png_File f;
            f.ihdr(w, h, 8, 2, interlace);
            // Rounding up makes the parts cover the whole stream: 100 bytes in three chunks give a
            // part of 34 and the ranges 0 to 34, 34 to 68 and 68 to 100. The min calls below clip
            // the last range to the end.
            const size_t part = stream.size() / (size_t)c.split + 1;
            for (int k = 0; k < c.split; k++) {
                const size_t from = std::min(stream.size(), k * part), to = std::min(stream.size(), (k + 1) * part);
                f.idat(Bytes(stream.begin() + (long)from, stream.begin() + (long)to));
                if (k == c.damaged) f.bytes.back() ^= 0x40;  // the last byte of its CRC
            }
            f.iend();
            for (const bool want_hdr : {false, true}) {
                SCOPED_TRACE(want_hdr ? "float" : "8-bit");
                const Decoded good = decode(intact.bytes, want_hdr);
                const Decoded d = decode(f.bytes, want_hdr);
                ASSERT_TRUE(good.ok && d.ok);
                EXPECT_EQ(d.pixels, good.pixels);
                EXPECT_EQ(image_decode_loss_text(d.img.loss), c.said);
                // EXPECT_STREQ accepts null pointers and takes two of them as equal, so an intact
                // file is checked for having no kind at all and not an empty one.
                EXPECT_STREQ(image_decode_loss_kind(d.img.loss), c.said.empty() ? nullptr : "damaged");
            }
        }
    }
}

// Every chunk before the image data has its CRC checked. One that fails is
// read as it stands, and the decode says what it may have changed: a palette
// image's colours, transparency, the colour space, the orientation; the
// chunks no pixel depends on are counted. Here only the CRC bytes are
// changed, so the pixels stay those of the intact file.
TEST(PngReaderTruncation, ChunksBeforeTheImageDataHaveTheirCrcChecked) {
    struct Chunk {
        const char* type;
        Bytes data;
        bool crc_wrong;
    };
    // The exif block is a complete big-endian one with a single entry that says orientation 1. The
    // image is therefore not turned, and the loss text has to come from the failed CRC and not
    // from a visible change.
    const Bytes exif = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    const Bytes chrm(32, 1), text = {'T', 'i', 't', 'l', 'e', 0, 'x'}, phys(9, 0);
    const struct {
        const char* name;
        int color_type;
        std::vector<Chunk> chunks;
        // The expected chunks_crc_wrong mask of the header. It is 0 for chunks that no pixel
        // depends on, which are counted in the loss text instead; PLTE belongs to those in an RGB
        // image, where it is only a suggestion.
        uint16_t bits;
        const char* said;  // the loss text
        bool damaged;
    } cases[] = {
        {"palette", 3, {{"PLTE", {1, 2, 3, 200, 100, 50}, true}}, PNG_CRC_WRONG_PLTE,
         "its palette (PLTE chunk) fails its CRC check: some colours may be wrong", true},
        {"suggested palette of an RGB image", 2, {{"PLTE", {1, 2, 3}, true}}, 0,
         "1 chunk that no pixel depends on fails its CRC check", false},
        {"transparency", 2, {{"tRNS", {0, 1, 0, 2, 0, 3}, true}}, PNG_CRC_WRONG_TRNS,
         "its transparency (tRNS chunk) fails its CRC check: what shows through may be wrong", true},
        {"gamma", 2, {{"gAMA", {0, 0, 0xB1, 0x8F}, true}}, PNG_CRC_WRONG_GAMA,
         "its colour space (gAMA chunk) fails its CRC check: its colours may be converted wrongly", true},
        {"chromaticities and sRGB", 2, {{"cHRM", chrm, true}, {"sRGB", {0}, true}, {"gAMA", {0, 0, 0xB1, 0x8F}, false}},
         PNG_CRC_WRONG_CHRM | PNG_CRC_WRONG_SRGB,
         "its colour space (cHRM, sRGB chunks) fails its CRC check: its colours may be converted wrongly", true},
        {"orientation", 2, {{"eXIf", exif, true}}, PNG_CRC_WRONG_EXIF,
         "its orientation (eXIf chunk) fails its CRC check: the image may be turned the wrong way", true},
        {"text and pixel size", 2, {{"tEXt", text, true}, {"pHYs", phys, true}}, 0,
         "2 chunks that no pixel depends on fail their CRC check", false},
        {"all whole", 3, {{"PLTE", {1, 2, 3, 4, 5, 6}, false}, {"tEXt", text, false}}, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 4, h = 3, spp = c.color_type == 3 ? 1 : 3;
        Bytes rows;
        for (int y = 0; y < h; y++) {
            // The rows are built by hand with filter byte 0 in front. Palette images use indices 0
            // and 1 alone, because the palettes in the table have two entries.
            rows.push_back(0);
            for (int x = 0; x < w * spp; x++) rows.push_back(uint8_t(c.color_type == 3 ? (x + y) % 2 : 40 * x + y));
        }
        Png_File good, bad;
        good.ihdr(w, h, 8, c.color_type);
        bad.ihdr(w, h, 8, c.color_type);
        for (const Chunk& k : c.chunks) {
            good.chunk(k.type, k.data);
            bad.chunk(k.type, k.data);
            // The last byte written is the low byte of the chunk's CRC. Flipping it right after
            // the chunk is added leaves the payload equal to that of the good file, so any
            // difference in the pixels would come from how the reader treats the CRC.
            if (k.crc_wrong) bad.bytes.back() ^= 0x01;
        }
        for (Png_File* f : {&good, &bad}) {
            f->idat(zlib_compress(rows));
            f->iend();
        }
        Image_Header header;
        ASSERT_TRUE(_parse_png_header_and_metadata(bad.bytes.data(), (int64_t)bad.bytes.size(), &header));
        EXPECT_EQ(header.png.chunks_crc_wrong, c.bits);
        for (const bool want_hdr : {false, true}) {
            SCOPED_TRACE(want_hdr ? "float" : "8-bit");
            // These decodes go through the public loaders and not the internal decoder, which
            // shows that the loss record also reaches ordinary callers. Both images are released
            // by image_free at the end of the loop.
            Image intact, read;
            ASSERT_TRUE(want_hdr ? load_image_hdr_from_memory_into(good.bytes, &intact, nullptr)
                                 : load_image_from_memory_into(good.bytes, &intact, nullptr));
            ASSERT_TRUE(want_hdr ? load_image_hdr_from_memory_into(bad.bytes, &read, nullptr)
                                 : load_image_from_memory_into(bad.bytes, &read, nullptr));
            EXPECT_EQ(image_decode_loss_text(intact.loss), "");
            EXPECT_EQ(image_decode_loss_text(read.loss), c.said);
            EXPECT_STREQ(image_decode_loss_kind(read.loss), c.damaged ? "damaged" : nullptr);
            ASSERT_EQ(read.width * read.height, intact.width * intact.height);
            // 16 bytes for four floats or 4 for four 8-bit samples per pixel. The buffers are
            // compared byte for byte, so the float results must be identical too.
            const size_t bytes = (size_t)(read.width * read.height * (want_hdr ? 16 : 4));
            EXPECT_EQ(std::memcmp(read.pixels, intact.pixels, bytes), 0);
            image_free(&intact);
            image_free(&read);
        }
    }
}

// The image data's own end is read: an Adler-32 that does not match, data
// that ends before it, and bytes after it are said, on every route and in both
// families, with the pixels decoded as they are.
TEST(PngReaderTruncation, TheImageDataCheckIsSaid) {
    const uint32_t w = 40, h = 9;
    Bytes pixels(w * h * 3);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint8_t)(i * 7 + i / 11);
    const Bytes z = zlib_compress(filter_rows(pixels, w * 3, 3, {1, 4, 2}));
    // Each variant changes one thing at the end of a sound stream: the last byte of the Adler-32,
    // the 4 bytes of the Adler-32 dropped, or 3 bytes added after it. The compressed rows are the
    // same in all of them.
    Bytes bad_check = z;
    bad_check.back() ^= 1;
    Bytes extra = z;
    extra.insert(extra.end(), {9, 9, 9});
    struct Case {
        const char* name;
        Bytes stream;
        const char* words;  // in the loss text; null: nothing is said
        const char* kind;
    };
    // Only the wrong Adler-32 casts doubt on the pixels, so it alone has the kind "damaged". A
    // missing check value or extra bytes at the end are mentioned in the text but count as no
    // loss, hence the null kind.
    const Case cases[] = {
        {"sound", z, nullptr, nullptr},
        {"Adler-32 wrong", bad_check, "its image data fails its Adler-32 check", "damaged"},
        {"ends before its Adler-32", Bytes(z.begin(), z.end() - 4),
         "its image data ends before its Adler-32 check value", nullptr},
        {"bytes after the data", extra, "3 bytes after the end of its compressed image data were not read", nullptr},
    };
    for (const Case& c : cases) {
        Png_File f;
        f.ihdr(w, h, 8, 2);
        // The stream is split after 10 bytes, so the end of the image data has to be found across
        // a chunk boundary and not in a single buffer.
        f.idat(Bytes(c.stream.begin(), c.stream.begin() + 10));
        f.idat(Bytes(c.stream.begin() + 10, c.stream.end()));
        f.iend();
        for (const bool want_hdr : {false, true})
            for (const bool general : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << " hdr " << want_hdr << " general " << general);
                const Decoded d = decode(f.bytes, want_hdr, general);
                ASSERT_TRUE(d.ok);
                const std::string text = image_decode_loss_text(d.img.loss);
                if (c.words)
                    EXPECT_NE(text.find(c.words), std::string::npos) << text;
                else
                    EXPECT_EQ(text, "");
                EXPECT_STREQ(image_decode_loss_kind(d.img.loss), c.kind);
                if (!want_hdr) {
                    // One sample inside the image is enough to show that the rows were unfiltered:
                    // row 5, column 17 is pixel 217, and its green value is at 4 * 217 + 1 in the
                    // RGBA output and 3 * 217 + 1 in the RGB source.
                    const size_t at = (size_t)(5 * w + 17);
                    EXPECT_EQ(d.pixels[4 * at + 1], pixels[3 * at + 1]);
                }
            }
    }
}

// Every byte of the image data of real files changed in turn: a decode that
// succeeds with pixels other than the file's says that it is damaged or
// incomplete, on the fast routes, the general route and interlaced files.
TEST(PngReaderTruncation, ChangedImageDataNeverDecodesSilently) {
    LMK_NEED_CORPUS();
    int changed_and_said = 0;
    for (const char* name : {"basn2c08.png", "basn3p08.png", "basi2c16.png", "basn0g04.png", "oi4n2c16.png"}) {
        const Bytes file = read_file(lmk_test::corpus_path(std::string("png/") + name));
        const Decoded sound = decode(file);
        ASSERT_TRUE(sound.ok) << name;
        // Walks the chunks from behind the signature. A chunk is a 4-byte length, a 4-byte type,
        // the data and a 4-byte CRC, so the data starts at off + 8 and the next chunk at off + 12
        // + len.
        for (size_t off = 8; off + 12 <= file.size();) {
            const uint32_t len = load_be32_for_test(file.data() + off);
            if (std::memcmp(file.data() + off + 4, "IDAT", 4) == 0) {
                for (size_t at = off + 8; at < off + 8 + len; at++) {
                    Bytes damaged = file;
                    // Flips two bits and leaves the stored CRC alone, so the chunk no longer
                    // matches it. A CRC-32 detects any change confined to one byte, which means
                    // that a wrong picture must be reported for each position.
                    damaged[at] ^= 0x21;
                    const Decoded d = decode(damaged);
                    // Two outcomes need no message: a refused file, and a decode whose pixels came
                    // out right in spite of the change. What remains is a wrong picture, and that
                    // must have a loss kind.
                    if (!d.ok || d.pixels == sound.pixels) continue;
                    ASSERT_NE(image_decode_loss_kind(d.img.loss), nullptr) << name << " byte " << at;
                    changed_and_said++;
                }
            }
            off += 12 + len;
        }
    }
    // Makes sure that the assertion in the loop was really reached many times, and that not every
    // change was refused or harmless.
    EXPECT_GT(changed_and_said, 50);
}

TEST(PngReaderTruncation, StructuralFailures) {
    const Bytes rows(16, 3);
    // No IDAT at all, IEND before IDAT, chunk running past the data before IDAT.
    Png_File a;
    a.ihdr(4, 4, 8, 0);
    a.iend();
    EXPECT_FALSE(decode(a.bytes).ok);
    Png_File b;
    b.ihdr(4, 4, 8, 0);
    b.chunk("tEXt", Bytes(10, 'a'));
    // Removes the 4 CRC bytes and 2 of the 10 text bytes, so the stated length runs past the end
    // of the data and the walk stops before any IDAT.
    const Bytes cut(b.bytes.begin(), b.bytes.end() - 6);
    EXPECT_FALSE(decode(cut).ok);
    // Bad palettes, missing palette.
    EXPECT_FALSE(decode(make_png(4, 4, 8, 3, rows, {0}, {{"PLTE", Bytes(769 / 3 * 3 + 3, 1)}})).ok);
    EXPECT_FALSE(decode(make_png(4, 4, 8, 3, rows, {0}, {{"PLTE", Bytes(7, 1)}})).ok);
    EXPECT_FALSE(decode(make_png(4, 4, 8, 3, rows)).ok);
    // The control for the cases above: the same image with a full palette decodes, so it was the
    // palette that made them fail.
    EXPECT_TRUE(decode(make_png(4, 4, 8, 3, rows, {0}, {{"PLTE", Bytes(768, 1)}})).ok);
    // Several IDAT chunks with empty ones among them decode as one stream.
    const Bytes z = zlib_compress(filter_rows(Bytes(48, 9), 12, 3, {1}));
    Png_File c;
    c.ihdr(4, 4, 8, 2);
    // The cut after 3 bytes falls just behind the 2-byte zlib header, with an empty chunk
    // following it. The inflater must take an empty chunk as no input and not as the end of the
    // data.
    c.idat(Bytes(z.begin(), z.begin() + 3));
    c.idat({});
    c.idat(Bytes(z.begin() + 3, z.end()));
    c.iend();
    const Decoded d = decode(c.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels[0], 9);
}

// ---------------------------------------------------------------------------
// Size limits

// A resource that counts what is asked of it.
struct Counting_Resource : std::pmr::memory_resource {
    // Counts allocations only; releases are passed on without being counted. The memory comes from
    // the default resource, so the addresses are ordinary ones and a count of 0 proves that the
    // decoder did not ask this resource for anything.
    int64_t calls = 0;
    void* do_allocate(size_t n, size_t a) override {
        calls++;
        return std::pmr::get_default_resource()->allocate(n, a);
    }
    void do_deallocate(void* p, size_t n, size_t a) override { std::pmr::get_default_resource()->deallocate(p, n, a); }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(PngReaderLimits, HugeDimensionsInATinyFileAllocateNothing) {
    struct Case {
        uint32_t w, h;
        int type, interlace;
    };
    // Beyond the pixel limit, and within it but far more than the data could fill.
    for (const Case c : {Case{0x7FFFFFFF, 0x7FFFFFFF, 6, 0}, Case{65536, 65536, 2, 0}, Case{30000, 30000, 6, 0},
                         Case{30000, 30000, 6, 1}, Case{32768, 32768, 0, 1}}) {
        Png_File f;
        f.ihdr(c.w, c.h, 8, c.type, c.interlace);
        f.idat(zlib_compress(Bytes(4096, 0)));
        f.iend();
        Counting_Resource counting;
        int64_t tls_capacity = -1;
        bool ok = true;
        // The inflate buffer is kept per thread and may have grown in earlier tests. A new thread
        // starts without one, so a capacity of 0 afterwards means that this decode did not grow
        // it. It has to be read inside the thread, before the thread ends.
        std::thread t([&] {
            Image img = {};
            ok = _decode_png_from_memory_into(f.bytes.data(), (int64_t)f.bytes.size(), &img, true, &counting);
            tls_capacity = _tls_inflate_capacity();
        });
        t.join();
        EXPECT_FALSE(ok) << c.w << "x" << c.h;
        EXPECT_EQ(counting.calls, 0);
        EXPECT_EQ(tls_capacity, 0);
    }
}

// ---------------------------------------------------------------------------
// Output record

TEST(PngReaderOutput, CallerBufferContract) {
    const uint32_t w = 20, h = 10;
    Bytes rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)i;
    const Bytes files[] = {
        make_png(w, h, 8, 2, rgb, {4, 1}),                                                   // fast RGB
        make_png(w, h, 8, 3, Bytes(w * h, 2), {0}, {{"PLTE", Bytes(30, 4)}}),               // fast palette
        make_png(w, h, 8, 0, Bytes(w * h, 5)),                                               // general
    };
    for (const Bytes& file : files) {
        const Decoded reference = decode(file);
        ASSERT_TRUE(reference.ok);
        for (bool hdr : {false, true}) {
            // Room for exactly one image of four floats or four bytes per pixel. The 0xCD fill
            // makes any pixel the decoder fails to write differ from the reference.
            std::vector<uint8_t> buffer((size_t)w * h * (hdr ? 16 : 4), 0xCD);
            Image img = {};
            img.pixels = buffer.data();
            img.caller_capacity = (int64_t)buffer.size();
            img.caller_buffer = true;
            Counting_Resource counting;
            ASSERT_TRUE(_decode_png_from_memory_into(file.data(), (int64_t)file.size(), &img, hdr, &counting));
            EXPECT_EQ(img.pixels, buffer.data());
            EXPECT_TRUE(img.caller_buffer);
            // With a buffer of sufficient size supplied, the caller's allocator must not be
            // touched for the output, and not for working memory either.
            EXPECT_EQ(counting.calls, 0);
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.source_channels, img.header.channels);
            if (!hdr) EXPECT_TRUE(buffer == reference.pixels);
        }
        // Flag set without a buffer: allocated as usual, flag cleared.
        Image img = {};
        img.caller_buffer = true;
        Counting_Resource counting;
        ASSERT_TRUE(_decode_png_from_memory_into(file.data(), (int64_t)file.size(), &img, false, &counting));
        EXPECT_FALSE(img.caller_buffer);
        EXPECT_EQ(img.allocator, &counting);
        EXPECT_EQ(counting.calls, 1);
        // The pixels came from the counting resource and belong to the test now, so they are given
        // back through the same resource with the size of the 8-bit image.
        counting.deallocate(img.pixels, w * h * 4, 16);
    }
}

// The caller passes the scratch arena itself as the allocator. If the decoder rewound that arena
// to its starting point on return, as it might for its own working memory, the returned pixels
// would lie in space that the next allocation hands out again.
TEST(PngReaderOutput, TemporaryArenaAsTheCallersAllocatorKeepsThePixels) {
    const uint32_t w = 64, h = 16;
    Bytes rgba(w * h * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (uint8_t)(i * 5);
    const Bytes file = make_png(w, h, 8, 6, rgba, {4});
    common::Temp_Scope scope;
    for (bool general : {false, true}) {
        Image img = {};
        ASSERT_TRUE(_decode_png_from_memory_simd_into(file.data(), (int64_t)file.size(), &img, false,
                                                      common::temp_allocator(), general));
        // Later scratch use must not reuse the pixels.
        void* scratch = common::temp_allocator()->allocate(1 << 16, 16);
        // 64 KiB is 16 times the size of the 4096-byte image, so a block placed over the pixels
        // would overwrite them with 0xEE and the comparison below would fail.
        std::memset(scratch, 0xEE, 1 << 16);
        EXPECT_EQ(0, std::memcmp(img.pixels, rgba.data(), rgba.size()));
    }
}

TEST(PngReaderOutput, DecodesOnManyThreadsAtOnce) {
    LMK_NEED_CORPUS();
    const auto files = corpus_files();
    std::vector<Bytes> inputs;
    std::vector<Decoded> expected;
    for (const auto& p : files) {
        // The corrupt files are left out. The expected results are made here on one thread, and
        // from then on the inputs and results are only read, so the threads can share them without
        // a lock.
        if (base_name(p)[0] == 'x') continue;
        inputs.push_back(read_file(p));
        expected.push_back(decode(inputs.back()));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // Four threads start at files 0 to 3 and step by 2, so threads 0 and 2 share the even
            // files and threads 1 and 3 the odd ones. Apart from the first two, each file is
            // decoded by two threads, which would bring out shared state in the decoder.
            for (size_t i = t; i < inputs.size(); i += 2) {
                const Decoded d = decode(inputs[i]);
                // Mismatches are counted in an atomic and checked once after the join, because the
                // threads may find them at the same time.
                if (d.ok != expected[i].ok || d.pixels != expected[i].pixels) mismatches++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
