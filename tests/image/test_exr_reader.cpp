// OpenEXR reader against the OpenEXR library on the public test images, and
// on files the library writes with every supported compression and layout.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "image/exr_internal.h"
#include "image/exr_writer.h"

#if LMK_HAVE_OPENEXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <half.h>
#include "support/corpus.h"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p) {
    // A file that cannot be opened yields an empty vector rather than an error.
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Decoded {
    bool ok = false;
    image::Image img = {};
    // The decoder's own buffer is released in decode_f32, so after it returns img is good only for
    // its size and metadata, and the pixels are read from here.
    std::vector<float> px;  // copy of the float pixels
};

Decoded decode_f32(const Bytes& b) {
    Decoded d;
    d.ok = image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &d.img, true, nullptr);
    if (d.ok) {
        const float* f = (const float*)d.img.pixels;
        d.px.assign(f, f + d.img.width * d.img.height * 4);
        // The decoder was given a null resource, and its pixels go back to the default one. A pmr
        // deallocation must repeat the size and alignment of the allocation: four floats, or 16
        // bytes, per pixel.
        std::pmr::get_default_resource()->deallocate(d.img.pixels, (size_t)(d.img.width * d.img.height * 16),
                                                     alignof(std::max_align_t));
        d.img.pixels = nullptr;
    }
    return d;
}

// Brings the library's values to the form the reader delivers: NaN and negative infinity become 0,
// and positive infinity becomes the given limit. The caller passes 65504, the largest finite half.
float map_special(float v, float pos_inf) {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return v > 0 ? pos_inf : 0.0f;
    return v;
}

#if LMK_HAVE_OPENEXR
// The OpenEXR library's RGBA reading of a file, placed into the display window
// with (0, 0, 0, 1) where the data window does not reach.
std::vector<float> reference_rgba(const fs::path& p, int64_t* w_out, int64_t* h_out) {
    Imf::RgbaInputFile file(p.c_str());
    Imath::Box2i dw = file.dataWindow(), disp = file.displayWindow();
    int64_t dww = dw.max.x - dw.min.x + 1, dwh = dw.max.y - dw.min.y + 1;
    std::vector<Imf::Rgba> data((size_t)(dww * dwh));
    // The library addresses pixel (x, y) as base + x + y * stride in data-window coordinates, so
    // the base is moved to let (min.x, min.y) land on element 0. The pointer itself may lie
    // outside the vector.
    file.setFrameBuffer(data.data() - dw.min.x - (int64_t)dw.min.y * dww, 1, (size_t)dww);
    file.readPixels(dw.min.y, dw.max.y);
    int64_t w = disp.max.x - disp.min.x + 1, h = disp.max.y - disp.min.y + 1;
    std::vector<float> out((size_t)(w * h * 4));
    for (int64_t i = 0; i < w * h; i++) out[i * 4 + 3] = 1.0f;
    for (int64_t y = 0; y < dwh; y++) {
        // Moves a data-window row into display-window coordinates. With a data window starting at
        // y = -2 and a display window at 0, rows 0 and 1 map to -2 and -1 and are skipped, and row
        // 2 becomes output row 0.
        int64_t ty = y + dw.min.y - disp.min.y;
        if (ty < 0 || ty >= h) continue;
        for (int64_t x = 0; x < dww; x++) {
            int64_t tx = x + dw.min.x - disp.min.x;
            if (tx < 0 || tx >= w) continue;
            const Imf::Rgba& s = data[(size_t)(y * dww + x)];
            float* o = &out[(size_t)((ty * w + tx) * 4)];
            o[0] = map_special(s.r, 65504.0f);
            o[1] = map_special(s.g, 65504.0f);
            o[2] = map_special(s.b, 65504.0f);
            o[3] = map_special(s.a, 65504.0f);
        }
    }
    *w_out = w;
    *h_out = h;
    return out;
}
#endif

// Compression methods above PIZ and chroma-subsampled (luminance/chroma)
// channels are not read; such files must be refused, never half-decoded.
bool reader_supports(const image::Exr_Metadata& m) {
    // The format numbers its methods 0 to 4 as none, RLE, ZIPS, ZIP and PIZ.
    if (m.compression > 4) return false;
    for (int64_t c = 0; c < m.channel_count; c++)
        if (m.channels[c].x_sampling != 1 || m.channels[c].y_sampling != 1) return false;
    return true;
}

TEST(ExrReaderCorpus, MatchesOpenExrRgbaReader) {
    LMK_NEED_CORPUS();
#if !LMK_HAVE_OPENEXR
    GTEST_SKIP() << "OpenEXR library not available";
#else
    int decoded = 0, refused = 0;
    for (const char* dir : {"TestImages", "ScanLines", "Tiles", "Chromaticities", "DisplayWindow"}) {
        fs::path d = std::filesystem::path(lmk_test::corpus_path("exr")) / dir;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().extension() == ".exr") files.push_back(e.path());
        // Directory iteration has no defined order; sorting makes the sequence of files the same
        // on each run.
        std::sort(files.begin(), files.end());
        for (const fs::path& p : files) {
            SCOPED_TRACE(p.string());
            Bytes b = read_file(p);
            image::Exr_Metadata m;
            // The metadata has to parse even for files the decoder refuses, because it decides
            // which of the two outcomes is expected.
            ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m));
            Decoded d = decode_f32(b);
            if (!reader_supports(m)) {
                EXPECT_FALSE(d.ok);
                refused++;
                continue;
            }
            ASSERT_TRUE(d.ok);
            int64_t w = 0, h = 0;
            std::vector<float> ref = reference_rgba(p, &w, &h);
            ASSERT_EQ(d.img.width, w);
            ASSERT_EQ(d.img.height, h);
            // Values are compared bit for bit, so even 0 and -0 count as different. The increment
            // sits in the condition, so all mismatches are counted while only the first five are
            // printed.
            int64_t mismatches = 0;
            for (size_t i = 0; i < ref.size(); i++)
                if (std::memcmp(&ref[i], &d.px[i], 4) != 0 && mismatches++ < 5)
                    ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << d.px[i] << " vs " << ref[i];
            EXPECT_EQ(mismatches, 0);
            decoded++;
        }
    }
    printf("decoded %d, refused %d\n", decoded, refused);
    // Keeps the test from passing when the folders are nearly empty or when almost every file ends
    // up refused.
    EXPECT_GE(decoded, 20);
#endif
}

// Tiled files decode with the tiles they hold and count the ones they lost,
// for the warning that names the file: a real file cut in half, and the two
// tiled files of the damaged set that decode.
TEST(ExrReaderCorpus, TiledFilesCountTheTilesTheyLost) {
    LMK_NEED_CORPUS();
    const fs::path exr = std::filesystem::path(lmk_test::corpus_path("exr"));
    const struct Case {
        fs::path path;
        bool cut_in_half;
        // The expected number of lost tiles and the total. A file can lose all of its tiles, 81 of
        // 81, and still decode.
        int64_t lost, tiles;
    } cases[] = {
        {exr / "Tiles" / "GoldenGate.exr", false, 0, 70},
        {exr / "Tiles" / "GoldenGate.exr", true, 35, 70},
        {exr / "Damaged" / "asan_heap-oob_7f5a5030cdca_702_045a76649e773c9c18b706c9853f18d9_exr", false, 81, 81},
        {exr / "Damaged" / "poc-66e4d1f68a3112b9aaa93831afbf8e283fd39be5e4591708bad917e6886c0ebb.mini", false, 18, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.cut_in_half ? " cut in half" : ""));
        Bytes b = read_file(c.path);
        ASSERT_FALSE(b.empty());
        // The header and the tile offset table are at the front of the file, so the cut leaves
        // them readable and takes away only tile data.
        if (c.cut_in_half) b.resize(b.size() / 2);
        // Both output forms must report the same loss. They differ in pixel size, 16 bytes as
        // floats and 4 as bytes, which the deallocation below has to match.
        for (const bool hdr : {true, false}) {
            image::Image img = {};
            ASSERT_TRUE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, hdr, nullptr));
            EXPECT_EQ(img.loss.lost_tiles, c.lost);
            EXPECT_EQ(img.loss.tiles, c.tiles);
            const std::string said = image::image_decode_loss_text(img.loss);
            // The warning text is empty exactly when no tile was lost, so callers can use it as
            // the test for whether to warn.
            EXPECT_EQ(said.empty(), c.lost == 0) << said;
            std::pmr::get_default_resource()->deallocate(img.pixels, (size_t)(img.width * img.height * (hdr ? 16 : 4)),
                                                         alignof(std::max_align_t));
        }
    }
}

TEST(ExrReaderCorpus, DamagedFilesAreRefusedOrDecodedSafely) {
    LMK_NEED_CORPUS();
    fs::path d = std::filesystem::path(lmk_test::corpus_path("exr")) / "Damaged";
    // ru_maxrss is the highest resident size the process has reached so far, not its current one.
    // The difference is therefore the growth beyond any earlier peak.
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    int n = 0, ok = 0;
    for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().extension() == ".rst") continue;
        SCOPED_TRACE(e.path().string());
        Bytes b = read_file(e.path());
        // Either result is accepted for a damaged file. What counts is that both output forms
        // return, and that a refusal leaves no pixel buffer behind.
        Decoded f = decode_f32(b);
        ok += f.ok;
        image::Image img8 = {};
        if (image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img8, false, nullptr)) {
            std::pmr::get_default_resource()->deallocate(img8.pixels, (size_t)(img8.width * img8.height * 4),
                                                         alignof(std::max_align_t));
        } else {
            EXPECT_EQ(img8.pixels, nullptr);
        }
        n++;
    }
    printf("damaged files: %d, decoded: %d\n", n, ok);
    EXPECT_GT(n, 0);
    // No file may make the reader take more than a small multiple of its size.
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    // On Linux the value is in KiB, so the limit is 512 MiB for the whole set of files.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024) << "peak resident size grew by KiB";
}


// ---------------------------------------------------------------------------
// Files written by the OpenEXR library: every compression, scanline and tiled,
// HALF, FLOAT and UINT samples, a data window offset inside a larger display
// window and tiles that do not divide it.

#if LMK_HAVE_OPENEXR

struct Source_Image {
    // Both windows are stored as min x, min y, max x, max y with inclusive maxima, hence the + 1
    // in w() and h().
    int dw[4];    // data window
    int disp[4];  // display window
    std::vector<half> r, a;
    std::vector<float> g;
    std::vector<uint32_t> b;
    int w() const { return dw[2] - dw[0] + 1; }
    int h() const { return dw[3] - dw[1] + 1; }
};

// Values that exercise both wavelet variants: `wide` uses the full half range.
Source_Image make_source(bool wide, uint32_t seed) {
    // The data window is 38 by 33 inside a 48 by 36 display window. Its first two rows lie above
    // the display window and get cut off, while the columns and rows it does not reach must come
    // out as the default pixel.
    Source_Image s{{3, -2, 40, 30}, {0, 0, 47, 35}, {}, {}, {}, {}};
    std::mt19937 rng(seed);
    size_t n = (size_t)s.w() * s.h();
    for (size_t i = 0; i < n; i++) {
        int x = (int)(i % s.w()), y = (int)(i / s.w());
        if (wide) {
            uint16_t bits;
            // A half with all five exponent bits set is an infinity or NaN. Those are drawn again
            // because expected_rgba copies values without mapping special ones.
            do bits = (uint16_t)rng(); while ((bits & 0x7C00) == 0x7C00);  // finite halves only
            half hv;
            hv.setBits(bits);
            s.r.push_back(hv);
        } else {
            s.r.push_back(half((float)((x + y) % 17) * 0.25f));
        }
        s.a.push_back(half((float)(x % 5) * 0.2f));
        // The wide values span magnitudes from about 2^-20 to 50000 * 2^19, while the smooth ones
        // rise by 0.5 per row.
        s.g.push_back(wide ? std::ldexp((float)(rng() % 100000) - 50000.0f, (int)(rng() % 40) - 20) : (float)y * 0.5f);
        s.b.push_back(wide ? (uint32_t)rng() : (uint32_t)(x * 1000));
    }
    return s;
}

fs::path temp_file(const char* name) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("lmk_exr_reader_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir / name;
}

Bytes write_with_library(const Source_Image& s, Imf::Compression compression, bool tiled, Imf::LineOrder order,
                         int tile_w = 16, int tile_h = 8) {
    Imf::Header header(Imath::Box2i({s.disp[0], s.disp[1]}, {s.disp[2], s.disp[3]}),
                       Imath::Box2i({s.dw[0], s.dw[1]}, {s.dw[2], s.dw[3]}));
    header.compression() = compression;
    header.lineOrder() = order;
    header.channels().insert("R", Imf::Channel(Imf::HALF));
    header.channels().insert("G", Imf::Channel(Imf::FLOAT));
    header.channels().insert("B", Imf::Channel(Imf::UINT));
    header.channels().insert("A", Imf::Channel(Imf::HALF));
    Imf::FrameBuffer fb;
    // The same shift as in reference_rgba, counted in samples: -3 + 2 * 38 = 73, so pixel (3, -2)
    // lands on 73 + 3 - 76 = 0. The slice helper multiplies it by the sample size, which differs
    // between channels.
    int64_t base = -(int64_t)s.dw[0] - (int64_t)s.dw[1] * s.w();
    auto slice = [&](Imf::PixelType t, const void* data, size_t size) {
        return Imf::Slice(t, (char*)((const char*)data + base * (int64_t)size), size, size * s.w());
    };
    fb.insert("R", slice(Imf::HALF, s.r.data(), 2));
    fb.insert("G", slice(Imf::FLOAT, s.g.data(), 4));
    fb.insert("B", slice(Imf::UINT, s.b.data(), 4));
    fb.insert("A", slice(Imf::HALF, s.a.data(), 2));
    fs::path p = temp_file("layout.exr");
    if (tiled) {
        // Default tiles of 16 by 8 do not divide the 38 by 33 data window: the last column of
        // tiles is 6 pixels wide and the last row is 1 pixel high.
        header.setTileDescription(Imf::TileDescription(tile_w, tile_h, Imf::ONE_LEVEL));
        Imf::TiledOutputFile file(p.c_str(), header);
        file.setFrameBuffer(fb);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(p.c_str(), header);
        file.setFrameBuffer(fb);
        file.writePixels(s.h());
    }
    // The output file objects live inside the branches above, so by now their destructors have
    // written the offset table and closed the file. Reading any earlier could give an incomplete
    // file.
    Bytes b = read_file(p);
    // Removes the whole per-process directory; temp_file creates it again for the next call.
    fs::remove_all(p.parent_path());
    return b;
}

// The image the reader must deliver for a source: display-window sized.
std::vector<float> expected_rgba(const Source_Image& s) {
    int w = s.disp[2] - s.disp[0] + 1, h = s.disp[3] - s.disp[1] + 1;
    std::vector<float> out((size_t)w * h * 4, 0.0f);
    // Pixels outside the data window are opaque black, so only alpha needs a value other than the
    // initial 0.
    for (int i = 0; i < w * h; i++) out[(size_t)i * 4 + 3] = 1.0f;
    for (int y = 0; y < s.h(); y++) {
        int ty = y + s.dw[1] - s.disp[1];
        if (ty < 0 || ty >= h) continue;
        for (int x = 0; x < s.w(); x++) {
            int tx = x + s.dw[0] - s.disp[0];
            if (tx < 0 || tx >= w) continue;
            size_t i = (size_t)y * s.w() + x;
            float* o = &out[((size_t)ty * w + tx) * 4];
            o[0] = (float)s.r[i];
            o[1] = s.g[i];
            // UINT samples are scaled so that 4294967295 becomes 1.0. The division is done in
            // double because a float cannot hold every 32-bit integer, and rounding twice could
            // change the last bit.
            o[2] = (float)((double)s.b[i] / 4294967295.0);
            // The source already holds the half, so the rounding of a value such as 0.2 is part of
            // the expected result.
            o[3] = (float)s.a[i];
        }
    }
    return out;
}

void expect_same_pixels(const std::vector<float>& want, const std::vector<float>& got) {
    // A failed assertion returns only from this helper, but it does so before the loop could index
    // past the shorter vector.
    ASSERT_EQ(want.size(), got.size());
    int64_t bad = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (std::memcmp(&want[i], &got[i], 4) != 0 && bad++ < 5)
            ADD_FAILURE() << "value " << i << " (pixel " << i / 4 << "): " << got[i] << " instead of " << want[i];
    EXPECT_EQ(bad, 0);
}

TEST(ExrReaderLayouts, EveryCompressionScanlineAndTiled) {
    struct Case {
        Imf::Compression compression;
        bool tiled;
        bool wide;
    };
    // PIZ runs in all four combinations of layout and value range, because its wavelet has one
    // variant for small ranges and one for full 16-bit data.
    const Case cases[] = {
        {Imf::NO_COMPRESSION, false, true},  {Imf::RLE_COMPRESSION, false, false},
        {Imf::RLE_COMPRESSION, false, true}, {Imf::ZIPS_COMPRESSION, false, false},
        {Imf::ZIP_COMPRESSION, false, true}, {Imf::ZIP_COMPRESSION, false, false},
        {Imf::PIZ_COMPRESSION, false, false}, {Imf::PIZ_COMPRESSION, false, true},
        {Imf::NO_COMPRESSION, true, true},   {Imf::RLE_COMPRESSION, true, false},
        {Imf::ZIPS_COMPRESSION, true, true}, {Imf::ZIP_COMPRESSION, true, false},
        {Imf::PIZ_COMPRESSION, true, false}, {Imf::PIZ_COMPRESSION, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << (int)c.compression << (c.tiled ? " tiled" : " scanline")
                                        << (c.wide ? " wide values" : " smooth values"));
        Source_Image s = make_source(c.wide, 7 + (int)c.compression);
        Bytes b = write_with_library(s, c.compression, c.tiled, Imf::INCREASING_Y);
        Decoded d = decode_f32(b);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.img.width, 48);
        EXPECT_EQ(d.img.height, 36);
        EXPECT_EQ(d.img.source_channels, 4);
        // The source mixes 16-bit and 32-bit channels, and the reported depth is that of the wider
        // ones.
        EXPECT_EQ(d.img.header.bit_depth, 32);
        expect_same_pixels(expected_rgba(s), d.px);
    }
}

TEST(ExrReaderLayouts, LineOrderDoesNotMatter) {
    Source_Image s = make_source(false, 3);
    // With decreasing order the chunks are stored bottom first. ZIP packs 16 lines per chunk and
    // PIZ 32, so the 33 rows make 3 and 2 chunks, the last holding a single line.
    for (Imf::Compression c : {Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
        Decoded d = decode_f32(write_with_library(s, c, false, Imf::DECREASING_Y));
        ASSERT_TRUE(d.ok);
        expect_same_pixels(expected_rgba(s), d.px);
    }
    // Random order is allowed only for tiled files. Tiles of 5 by 3 give 8 columns, the last 3
    // pixels wide, and 11 full rows.
    Decoded t = decode_f32(write_with_library(s, Imf::ZIP_COMPRESSION, true, Imf::RANDOM_Y, 5, 3));
    ASSERT_TRUE(t.ok);
    expect_same_pixels(expected_rgba(s), t.px);
}

TEST(ExrReaderLayouts, ProjectWriterRoundTrip) {
    const int w = 37, h = 11;
    std::vector<float> rgba((size_t)w * h * 4);
    std::mt19937 rng(5);
    // i / 4 is the pixel index, so every third pixel is 0.25 in all four channels, and the noise
    // between them spans about twenty powers of two.
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = (i / 4) % 3 == 0 ? 0.25f : std::ldexp((float)(rng() % 1000), (int)(rng() % 20) - 10);
    for (int compression : {0, 1, 2}) {
        image::Byte_Buffer bytes = image::encode_exr_rgba_f32_to_memory(w, h, {rgba.data(), rgba.size()},
                                                                        compression, nullptr);
        Bytes b(bytes.data, bytes.data + bytes.size);
        image::byte_buffer_free(&bytes);
        Decoded d = decode_f32(b);
        ASSERT_TRUE(d.ok) << compression;
        expect_same_pixels(rgba, d.px);
    }
}

TEST(ExrReaderLayouts, ConcurrentDecodes) {
    Source_Image s = make_source(true, 11);
    Bytes piz = write_with_library(s, Imf::PIZ_COMPRESSION, false, Imf::INCREASING_Y);
    Bytes zip = write_with_library(s, Imf::ZIP_COMPRESSION, true, Imf::INCREASING_Y);
    std::vector<float> want = expected_rgba(s);
    // The threads only count failures, and the main thread asserts after the joins. The encoded
    // files and the expected pixels are shared but only read, so this counter is the one thing
    // that has to be atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; i++) {
                // The parity makes neighbouring threads start on different files and each thread
                // switch at every step, so PIZ and ZIP decodes can run side by side.
                Decoded d = decode_f32((t + i) % 2 ? piz : zip);
                if (!d.ok || d.px != want) failures++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

#endif

}  // namespace
