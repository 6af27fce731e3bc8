// PNG writer: golden bytes, acceptance by libpng with identical pixels, the
// filter choice seen in the decompressed scanlines, refusals, and saves that
// never destroy an existing file.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/file_problem.h"
#include "image/png_writer.h"
#include "image/image_internal.h"
#include "support/corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Copies the encoder's buffer into a vector and releases it. A failed encode is recorded as a test
// failure here, but the function still returns, so callers go on with whatever it produced.
Bytes encode(int64_t w, int64_t h, const Bytes& rgba) {
    image::Byte_Buffer out;
    EXPECT_TRUE(image::encode_png_to_memory(w, h, {rgba.data(), rgba.size()}, &out));
    Bytes result(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return result;
}

struct Decoded {
    bool ok = false;
    uint32_t width = 0, height = 0;
    Bytes rgba;
    std::vector<std::string> warnings;  // what libpng warned about while reading
};

// Decodes with libpng's low-level reader (CRCs and Adler-32 checked) and no transformations.
Decoded libpng_decode(const Bytes& file) {
    Decoded d;
    // The warnings vector travels as libpng's error pointer, which the warning callback fetches
    // again. The null error handler keeps libpng's default, which jumps back to the setjmp below.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d.warnings, nullptr,
                                             [](png_structp p, png_const_charp message) {
                                                 static_cast<std::vector<std::string>*>(png_get_error_ptr(p))
                                                     ->push_back(message);
                                             });
    png_infop info = png_create_info_struct(png);
    // libpng hands this back as an untyped pointer on each read; pos is the only state that moves
    // between calls.
    struct Reader {
        const Bytes* file;
        size_t pos;
    } reader{&file, 0};
    // Reached a second time when libpng reports an error, including the read past the end raised
    // in the callback. Warnings gathered so far stay in the result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        d.ok = false;
        return d;
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        if (r->pos + n > r->file->size()) png_error(p, "read past the end");
        std::memcpy(out, r->file->data() + r->pos, n);
        r->pos += n;
    });
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    // No transformation is requested, so the buffer size of 4 bytes per pixel below holds only if
    // the file really is 8-bit RGBA.
    EXPECT_EQ(png_get_bit_depth(png, info), 8);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGBA);
    EXPECT_EQ(png_get_interlace_type(png, info), PNG_INTERLACE_NONE);
    d.rgba.resize((size_t)d.width * d.height * 4);
    std::vector<png_bytep> rows(d.height);
    // libpng writes through these pointers directly into rgba, which is why it gets its final size
    // first.
    for (uint32_t y = 0; y < d.height; ++y) rows[y] = d.rgba.data() + (size_t)y * d.width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    d.ok = true;
    return d;
}

// Decodes any PNG to 8-bit RGBA with libpng's simplified reader (for corpus inputs).
bool libpng_to_rgba(const std::string& path, uint32_t* w, uint32_t* h, Bytes* rgba) {
    png_image img;
    // The simplified reader expects the structure zeroed, with the version filled in, before the
    // first call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // The format has to be chosen before the size is computed, since PNG_IMAGE_SIZE depends on it.
    img.format = PNG_FORMAT_RGBA;
    rgba->resize(PNG_IMAGE_SIZE(img));
    // The row stride of 0 means tightly packed rows, matching the layout the encoder takes.
    if (!png_image_finish_read(&img, nullptr, rgba->data(), 0, nullptr)) return false;
    *w = img.width;
    *h = img.height;
    return true;
}

// The chunk's CRC is not kept; tests that care about it read the raw bytes.
struct Chunk {
    std::string type;
    Bytes data;
};

// Starts after the 8-byte signature and steps by 12 + len, the 12 being length, type and CRC at 4
// bytes each. IHDR has 13 bytes of data, so the next chunk begins at 8 + 12 + 13 = 33.
std::vector<Chunk> chunks_of(const Bytes& file) {
    std::vector<Chunk> out;
    size_t pos = 8;
    while (pos + 12 <= file.size()) {
        uint32_t len = (uint32_t)file[pos] << 24 | (uint32_t)file[pos + 1] << 16 | (uint32_t)file[pos + 2] << 8 | file[pos + 3];
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + (long)pos + 8, file.begin() + (long)(pos + 8 + len));
        out.push_back(c);
        pos += 12 + len;
    }
    return out;
}

// The filter-type byte of every row, from the decompressed IDAT data.
std::vector<int> filter_types(const Bytes& file, uint32_t w, uint32_t h) {
    // A zlib stream may be split over several IDAT chunks, so their data is joined before it is
    // decompressed.
    Bytes z;
    for (const Chunk& c : chunks_of(file))
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    // A filtered row is its filter byte plus 4 bytes per pixel, so a row of 40 pixels takes 161
    // bytes and the filter bytes lie at multiples of that.
    const size_t row = (size_t)w * 4 + 1;
    Bytes raw(row * h);
    uLongf n = (uLongf)raw.size();
    // The output buffer has exactly the expected size: more data makes uncompress fail, and less
    // shows up in the check of n.
    EXPECT_EQ(uncompress(raw.data(), &n, z.data(), (uLong)z.size()), Z_OK);
    EXPECT_EQ(n, raw.size());
    std::vector<int> types;
    for (uint32_t y = 0; y < h; ++y) types.push_back(raw[y * row]);
    return types;
}

// n counts pixels, so the result has 4 * n bytes. The same seed gives the same image.
Bytes random_pixels(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n * 4);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// A smooth render-like image: gradients, a soft disc and a little noise.
Bytes render_like(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &v[((size_t)y * w + x) * 4];
            float dx = (float)x - w * 0.5f, dy = (float)y - h * 0.5f;
            // The disc has a radius of a third of the height, since the squared distance is
            // compared with h * h / 9. Inside it, 60 is added to red and blue.
            float disc = dx * dx + dy * dy < (float)(h * h) / 9 ? 60.0f : 0.0f;
            // The gradient reaches at most 199 and the noise adds 0 to 2, so neighbouring pixels
            // stay close without being equal; that gives the filters something to do, unlike
            // random_pixels.
            p[0] = (uint8_t)(x * 200 / w + disc + rng() % 3);
            p[1] = (uint8_t)(y * 200 / h + rng() % 3);
            p[2] = (uint8_t)((x + y) * 100 / (w + h) + disc);
            p[3] = 255;
        }
    return v;
}

// ---------------------------------------------------------------------------

const Bytes IEND_CHUNK = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(Png_Writer, OnePixelFileIsGolden) {
    const Bytes pixel = {0x12, 0x34, 0x56, 0x78};
    const Bytes file = encode(1, 1, pixel);
    const Bytes expected = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,  // signature
        // IHDR: 1 x 1, depth 8, colour type 6
        0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
        0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89,
        // IDAT: 16 bytes of zlib stream: 78 5E, one stored block (a Huffman
        // header alone would be larger) holding the row 01 12 34 56 78, Adler-32 02 12 01 16
        0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x5e, 0x01, 0x05, 0x00, 0xfa, 0xff, 0x01, 0x12, 0x34,
        0x56, 0x78, 0x02, 0x12, 0x01, 0x16, 0xf1, 0x7d, 0x98, 0xdf,
        // IEND
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    EXPECT_EQ(file, expected);
    // The one row is Sub with its only pixel unchanged.
    Bytes raw(5);
    uLongf n = 5;
    // The data begins at 41: 8 bytes of signature, 25 for the whole IHDR chunk, then 8 for the
    // length and type of IDAT.
    Bytes z(file.begin() + 41, file.begin() + 41 + 16);
    ASSERT_EQ(uncompress(raw.data(), &n, z.data(), (uLong)z.size()), Z_OK);
    EXPECT_EQ(raw, (Bytes{0x01, 0x12, 0x34, 0x56, 0x78}));
    Decoded d = libpng_decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, pixel);
}

TEST(Png_Writer, IendChunkIsAlwaysTheSameTwelveBytes) {
    image::Byte_Buffer out;
    // The type is passed as an integer whose low byte is the first letter, so 'I' comes first in
    // the file.
    ASSERT_TRUE(image::_png_write_chunk(&out, 'I' | 'E' << 8 | 'N' << 16 | 'D' << 24, nullptr, 0));
    EXPECT_EQ(Bytes(out.data, out.data + out.size), IEND_CHUNK);
    image::byte_buffer_free(&out);
    // The same twelve bytes must also close a complete file, not just appear when the chunk is
    // written alone.
    const Bytes file = encode(3, 2, random_pixels(6, 1));
    EXPECT_EQ(Bytes(file.end() - 12, file.end()), IEND_CHUNK);
}

TEST(Png_Writer, ChunkCrcCoversTypeAndData) {
    image::Byte_Buffer out;
    const char text[] = "Software\0Lumarek";
    // sizeof text - 1 drops the terminator the compiler adds but keeps the zero inside the text,
    // so the data is 8 + 1 + 7 = 16 bytes. strlen would stop after 8.
    ASSERT_TRUE(image::_png_write_chunk(&out, 't' | 'E' << 8 | 'X' << 16 | 't' << 24, text, sizeof text - 1));
    ASSERT_EQ(out.size, 12 + sizeof text - 1);
    // The sum starts at byte 4, past the length field, and runs over 4 + 16 = 20 bytes. The last 4
    // bytes of the chunk must hold it with the highest byte first.
    const uint32_t crc = (uint32_t)crc32(0, out.data + 4, (uInt)(4 + sizeof text - 1));
    const uint8_t* tail = out.data + out.size - 4;
    EXPECT_EQ((uint32_t)tail[0] << 24 | (uint32_t)tail[1] << 16 | (uint32_t)tail[2] << 8 | tail[3], crc);
    EXPECT_EQ(std::memcmp(out.data + 4, "tEXt", 4), 0);
    image::byte_buffer_free(&out);
}

TEST(Png_Writer, LibpngReadsBackIdenticalPixels) {
    struct Case {
        uint32_t w, h;
        bool smooth;
    };
    // The sizes include single pixels, rows and columns, where a filter has no left or upper
    // neighbour to use. Smooth images reward filtering; noise barely compresses.
    const Case cases[] = {{1, 1, false},  {1, 9, false},   {9, 1, false},   {2, 3, false},  {4, 4, true},
                          {5, 3, false},  {17, 9, true},   {64, 64, false}, {333, 77, true}, {333, 77, false},
                          {1000, 3, true}, {640, 360, true}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        // The seed moves on with each case, so no two cases share their random data.
        const Bytes pixels = c.smooth ? render_like(c.w, c.h, seed++) : random_pixels((size_t)c.w * c.h, seed++);
        const Bytes file = encode(c.w, c.h, pixels);
        Decoded d = libpng_decode(file);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.w);
        EXPECT_EQ(d.height, c.h);
        EXPECT_EQ(d.rgba, pixels);
        // Exactly IHDR, one IDAT, IEND.
        std::vector<Chunk> chunks = chunks_of(file);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
    }
}

TEST(Png_Writer, CorpusImagesSurviveARoundTripThroughLibpng) {
    LMK_NEED_CORPUS();
    int tried = 0;
    for (const auto& entry : fs::directory_iterator(lmk_test::corpus_path("png"))) {
        const std::string name = entry.path().filename().string();
        // Only .png files are taken, and names beginning with x are left out.
        if (entry.path().extension() != ".png" || name[0] == 'x') continue;
        uint32_t w = 0, h = 0;
        Bytes rgba;
        // An input that libpng itself cannot read is passed over without being counted, because
        // there would be no reference pixels to compare with.
        if (!libpng_to_rgba(entry.path().string(), &w, &h, &rgba)) continue;
        SCOPED_TRACE(name);
        Decoded d = libpng_decode(encode(w, h, rgba));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rgba, rgba);
        ++tried;
    }
    // Guards against a run that passes because nearly everything was skipped.
    EXPECT_GT(tried, 100);
}

TEST(Png_Writer, NoiseIsStoredAndLibpngReadsItWithoutWarning) {
    // Filtered noise does not compress: the image data must not grow past the
    // filtered rows by more than the stored blocks' few bytes per 64 KiB
    // (libpng warns "IDAT: chunk data is too large" otherwise).
    const uint32_t w = 1920, h = 1080;
    const Bytes rgba = random_pixels((size_t)w * h, 77);
    const Bytes file = encode(w, h, rgba);
    size_t idat = 0;
    for (const Chunk& c : chunks_of(file))
        if (c.type == "IDAT") idat += c.data.size();
    // This is (1920 * 4 + 1) * 1080 = 8295480 bytes, the size the image data has before
    // compression.
    const size_t filtered = ((size_t)w * 4 + 1) * h;
    // The allowance is 8295 bytes. A stored block holds up to 65535 bytes behind a 5-byte header,
    // so about 127 blocks add some 635 bytes and fit easily.
    EXPECT_LE(idat, filtered + filtered / 1000);
    Decoded d = libpng_decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, rgba);
    // The streamed message is evaluated only when the check fails, and then the list is not empty,
    // so front() is valid.
    EXPECT_TRUE(d.warnings.empty()) << d.warnings.front();
}

TEST(Png_Writer, FilterChoicePerRow) {
    // Row 0 is Sub; one pixel wide: Up below it.
    EXPECT_EQ(filter_types(encode(1, 4, random_pixels(4, 3)), 1, 4), (std::vector<int>{1, 2, 2, 2}));
    // Identical rows of one colour: both costs 0, the tie goes to Up.
    EXPECT_EQ(filter_types(encode(8, 3, Bytes(8 * 3 * 4, 0x40)), 8, 3), (std::vector<int>{1, 2, 2}));
    // Rows of one colour each, different colours: Sub costs nothing, Up does.
    Bytes bands(40 * 3 * 4);
    // A row is 160 bytes, so the integer division gives the row number and the rows hold 0, 50 and
    // 100. Going up a row changes every byte by 50, while going left changes nothing after the
    // first pixel.
    for (size_t i = 0; i < bands.size(); ++i) bands[i] = (uint8_t)(i / (40 * 4) * 50);
    EXPECT_EQ(filter_types(encode(40, 3, bands), 40, 3), (std::vector<int>{1, 1, 1}));
    // Vertical stripes repeated down the image: Up costs nothing, Sub does.
    Bytes stripes(40 * 3 * 4);
    // i / 4 is the pixel number, and a row has 40 pixels, an even count, so the stripes line up
    // from row to row. To the left the step is 190, which wraps to a cost of 66; upwards it is 0.
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (uint8_t)((i / 4) % 2 ? 200 : 10);
    EXPECT_EQ(filter_types(encode(40, 3, stripes), 40, 3), (std::vector<int>{1, 2, 2}));
}

TEST(Png_Writer, FilteredByte0x80CountsAs128) {
    // Two pixels wide, so bytes 4..7 decide. Row 1's second pixel: Sub gives
    // 0x80 - 0 = 0x80 (cost 128), Up gives 0x80 - 0x01 = 0x7F (cost 127): Up wins.
    // Counting 0x80 as anything below 127 would pick Sub.
    Bytes px(2 * 2 * 4, 0);
    px[4] = 0x01;       // row 0, pixel 1, red
    // A row is 8 bytes, so 8 + 4 is the second pixel of the second row. The first pixel has no
    // left neighbour, so Sub and Up would not differ there in a way this test could use.
    px[8 + 4] = 0x80;   // row 1, pixel 1, red
    EXPECT_EQ(filter_types(encode(2, 2, px), 2, 2), (std::vector<int>{1, 2}));
    // With Up costing 129 (0x80 - 0xFF = 0x81 -> 127, plus 2 from alpha) Sub wins.
    px[4] = 0xFF;
    px[7] = 0x02;       // row 0, pixel 1, alpha: Up of alpha costs 2
    // The 0x80 set above is still in row 1. Sub costs 128 and Up now costs 127 + 2 = 129, so the
    // two cases together fix the cost of 0x80 from both sides.
    EXPECT_EQ(filter_types(encode(2, 2, px), 2, 2), (std::vector<int>{1, 1}));
}

TEST(Png_Writer, ThreadsEncodeIndependently) {
    // Each thread uses its own temporary memory; results match a lone encode.
    std::vector<Bytes> images, expected;
    for (uint32_t t = 0; t < 4; ++t) {
        images.push_back(t % 2 ? render_like(97, 41, t) : random_pixels(97 * 41, t));
        // The expected files are made on the main thread before any other starts, so the threads
        // only read images and expected.
        expected.push_back(encode(97, 41, images.back()));
    }
    // Each thread touches only the counter at its own index, so no lock is needed. Mismatches are
    // counted there and checked after the join.
    std::vector<int> mismatches(images.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < images.size(); ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Repeating the encode on one thread checks that whatever a previous round left in
            // that thread's temporary memory does not affect the next.
            for (int round = 0; round < 5; ++round) {
                image::Byte_Buffer out;
                bool ok = image::encode_png_to_memory(97, 41, {images[t].data(), images[t].size()}, &out);
                // The buffer is compared only when the encode succeeded; a failure counts as a
                // mismatch too.
                if (!ok || Bytes(out.data, out.data + out.size) != expected[t]) mismatches[t]++;
                image::byte_buffer_free(&out);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(images.size(), 0));
}

TEST(Png_Writer, RefusesBadArguments) {
    // 64 bytes, exactly what a 4 x 4 image needs, so the short buffer case below, with 63, misses
    // by a single byte.
    const Bytes px(4 * 4 * 4, 7);
    const std::span<const uint8_t> all(px.data(), px.size());
    struct Case {
        const char* what;
        std::string_view path;
        int64_t w, h;
        std::span<const uint8_t> rgba;
    };
    const std::string dir = testing::TempDir();
    const std::string path = dir + "/refused.png";
    const Case cases[] = {
        {"empty path", "", 4, 4, all},
        {"zero width", path, 0, 4, all},
        {"zero height", path, 4, 0, all},
        {"negative width", path, -4, 4, all},
        {"empty buffer", path, 4, 4, {}},
        {"short buffer", path, 4, 4, all.first(4 * 4 * 4 - 1)},
        {"width beyond 2^31 - 1", path, (int64_t)1 << 31, 1, all},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(image::write_png_rgba(c.path, c.w, c.h, c.rgba)) << c.what;
        // The path is not an argument of the in-memory encoder, so the empty path case ends here;
        // its size and pixels are valid and would encode.
        if (c.path.empty()) continue;
        image::Byte_Buffer out;
        EXPECT_FALSE(image::encode_png_to_memory(c.w, c.h, c.rgba, &out)) << c.what;
        // A refused call must leave the buffer empty, so a caller that ignores the result has no
        // partial file to use.
        EXPECT_EQ(out.size, 0u);
        image::byte_buffer_free(&out);
    }
    // The refusals must come before anything is created at the destination.
    EXPECT_FALSE(fs::exists(path));
    // A longer buffer is fine: only the first w * h * 4 bytes are used.
    Bytes longer = random_pixels(2 * 2 + 3, 1);
    Decoded d = libpng_decode(encode(2, 2, longer));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, Bytes(longer.begin(), longer.begin() + 16));
}

// ---------------------------------------------------------------------------
// Saving.

struct Temp_Dir {
    std::string path;
    Temp_Dir() {
        std::string tmpl = testing::TempDir() + "/lmk_png_XXXXXX";
        // mkdtemp replaces the X characters inside tmpl, so tmpl holds the real name once the call
        // has succeeded.
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~Temp_Dir() {
        // With an error code, remove_all reports failure through it instead of throwing a
        // filesystem error, which must not leave a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
    // Hidden files are listed too, which lets a leftover temporary show up.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The stream is flushed and closed when the function returns, so the content is in place before
// the caller goes on.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

TEST(Png_Writer, SaveWritesAFileLibpngReads) {
    Temp_Dir dir;
    ASSERT_FALSE(dir.path.empty());
    const Bytes pixels = render_like(120, 80, 9);
    const std::string path = dir.path + "/render.png";
    ASSERT_TRUE(image::write_png_rgba(path, 120, 80, {pixels.data(), pixels.size()}));
    Decoded d = libpng_decode(read_file(path));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, pixels);
    // The finished file must be the only entry: a temporary used on the way may not remain.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"render.png"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Neither group nor others may write the new file, and its owner can read it. The remaining
    // bits are not checked.
    EXPECT_EQ(st.st_mode & 0022, 0u);
    EXPECT_NE(st.st_mode & 0400, 0u);
}

TEST(Png_Writer, SaveReplacesAnExistingFileKeepingItsPermissionsAndFollowsLinks) {
    Temp_Dir dir;
    const std::string path = dir.path + "/out.png";
    write_text(path, "previous contents");
    // Readable and writable by the owner alone, which the replaced file must still be after the
    // save; the check below compares all nine permission bits.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const Bytes pixels = random_pixels(6 * 5, 4);
    ASSERT_TRUE(image::write_png_rgba(path, 6, 5, {pixels.data(), pixels.size()}));
    Decoded d = libpng_decode(read_file(path));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, pixels);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving through a symbolic link replaces the file it names; the link stays.
    const std::string link = dir.path + "/link.png";
    // The link points to out.png, which already holds a 6 x 5 image, so finding 2 x 2 pixels there
    // afterwards proves the save went through the link.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const Bytes other = random_pixels(2 * 2, 5);
    ASSERT_TRUE(image::write_png_rgba(link, 2, 2, {other.data(), other.size()}));
    EXPECT_TRUE(fs::is_symlink(link));
    d = libpng_decode(read_file(path));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rgba, other);
    // Both names are still there and nothing else, so the link was not turned into a file and no
    // temporary stayed.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.png", "out.png"}));
}

TEST(Png_Writer, FailedSaveLeavesThePreviousFileIntact) {
    Temp_Dir dir;
    const std::string path = dir.path + "/keep.png";
    write_text(path, "the render from yesterday");
    // 64 * 64 * 4 = 16384 random bytes hardly compress, so the file is sure to pass the 4096-byte
    // limit set below.
    const Bytes pixels = random_pixels(64 * 64, 6);  // about 16 KiB of PNG

    // The file system refuses writes beyond 4 KiB part way through the save.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with EFBIG instead, and that is the error the writer has to report.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int err = 0;
    const bool ok = image::write_png_rgba(path, 64, 64, {pixels.data(), pixels.size()}, &err);
    // The limit and the handler are restored before any result is checked, so a failing check
    // cannot leave them in force for later tests or cut off the test's own output.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(common::file_write_errno_words(err), "the file is larger than this process may write");
    // The old text must be there byte for byte: the save may neither truncate nor partly overwrite
    // the destination before the new file is complete.
    EXPECT_EQ(read_file(path), Bytes({'t', 'h', 'e', ' ', 'r', 'e', 'n', 'd', 'e', 'r', ' ', 'f', 'r', 'o', 'm', ' ',
                                      'y', 'e', 's', 't', 'e', 'r', 'd', 'a', 'y'}));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.png"});  // no temporary left behind

    // Unwritable destinations are failures too, touch nothing, and say why.
    EXPECT_FALSE(image::write_png_rgba(dir.path + "/missing/dir/x.png", 64, 64, {pixels.data(), pixels.size()}, &err));
    EXPECT_EQ(common::file_write_errno_words(err), "its folder does not exist");
    // A directory with the destination's name must be refused and must still be a directory
    // afterwards.
    fs::create_directory(dir.path + "/taken.png");
    EXPECT_FALSE(image::write_png_rgba(dir.path + "/taken.png", 64, 64, {pixels.data(), pixels.size()}, &err));
    EXPECT_EQ(common::file_write_errno_words(err), "it is a folder");
    EXPECT_TRUE(fs::is_directory(dir.path + "/taken.png"));
    // Opening a pipe for writing normally blocks until someone reads from it, and nobody does
    // here, so the writer has to recognise it and return an error.
    ASSERT_EQ(mkfifo((dir.path + "/pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(image::write_png_rgba(dir.path + "/pipe.png", 64, 64, {pixels.data(), pixels.size()}, &err));
    EXPECT_EQ(common::file_write_errno_words(err), "it is not a regular file (a device, pipe or socket)");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"keep.png", "pipe.png", "taken.png"}));
    // Bad arguments are no file-system failure.
    EXPECT_FALSE(image::write_png_rgba(dir.path + "/x.png", 0, 64, {pixels.data(), pixels.size()}, &err));
    // err still held the pipe's error from the call before, so 0 shows that the writer resets it
    // even when it refuses the arguments.
    EXPECT_EQ(err, 0);
}

}  // namespace
