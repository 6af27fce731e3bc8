// OpenEXR writer: the exact header and smallest file, chunk coding per
// compression, read-back by the OpenEXR library bit for bit, and safe saves.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"
#include "image/exr_writer.h"

#if LMK_HAVE_OPENEXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Encodes without a custom allocator, copies the result into a vector and frees the writer's
// buffer, so the tests can compare whole files by value and own nothing afterwards.
Bytes encode(int64_t w, int64_t h, const std::vector<float>& rgba, int compression) {
    image::Byte_Buffer out = image::encode_exr_rgba_f32_to_memory(w, h, {rgba.data(), rgba.size()}, compression, nullptr);
    EXPECT_NE(out.data, nullptr);
    Bytes result(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return result;
}

// The 331-byte header, spelled out field by field.
Bytes expected_header(int32_t w, int32_t h, uint8_t compression) {
    // The sum is 8 bytes of magic and version, then 93 + 29 + 37 + 40 + 25 + 31 + 35 + 32 for the
    // eight attributes, and one closing zero: 331. The offsets used by the other helpers rest on
    // this total, so adding or renaming an attribute here moves all of them.
    Bytes b;
    auto raw = [&](std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); };
    // The + 1 also copies the terminating zero, which is part of every name and type string in the
    // header.
    auto text = [&](const char* s) { b.insert(b.end(), s, s + std::strlen(s) + 1); };
    // Shifting out the bytes lowest first gives little-endian output whatever the host's byte
    // order.
    auto i32 = [&](int32_t v) { raw({(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}); };
    raw({0x76, 0x2F, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00});
    // 73 is four channel entries of 18 bytes (2 for the name, 4 each for type, flags, x sampling
    // and y sampling) plus the zero that ends the list.
    text("channels"), text("chlist"), i32(73);
    // OpenEXR keeps channels in alphabetical order, hence A, B, G, R; type 2 is 32-bit float, and
    // sampling 1 means a sample at every pixel.
    for (const char* name : {"A", "B", "G", "R"}) text(name), i32(2), raw({0, 0, 0, 0}), i32(1), i32(1);
    raw({0});
    text("compression"), text("compression"), i32(1), raw({compression});
    // Box corners are inclusive, so a width of 3 is stored as a maximum x of 2.
    text("dataWindow"), text("box2i"), i32(16), i32(0), i32(0), i32(w - 1), i32(h - 1);
    text("displayWindow"), text("box2i"), i32(16), i32(0), i32(0), i32(w - 1), i32(h - 1);
    text("lineOrder"), text("lineOrder"), i32(1), raw({0});
    text("pixelAspectRatio"), text("float"), i32(4), raw({0x00, 0x00, 0x80, 0x3F});
    text("screenWindowCenter"), text("v2f"), i32(8), i32(0), i32(0);
    text("screenWindowWidth"), text("float"), i32(4), raw({0x00, 0x00, 0x80, 0x3F});
    // An empty attribute name ends the header; the line offset table starts right after it.
    raw({0});
    return b;
}

// The copy avoids a misaligned read, since fields can start at any byte offset. The value is taken
// in host order, so this matches the file only on a little-endian machine.
uint32_t u32_at(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
uint64_t u64_at(const Bytes& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// Each float is a raw 32-bit pattern from the generator, so NaNs, infinities and denormals can
// turn up. The fixed seed makes every run repeat the same data, and such noise gives zlib almost
// nothing to shrink.
std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (auto& f : v) {
        uint32_t bits = rng();
        std::memcpy(&f, &bits, 4);
    }
    return v;
}

// Render-like values plus the awkward ones: signed zero, denormals, infinities, NaN payloads.
std::vector<float> varied_floats(size_t w, size_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        float x = (float)(i % w) / (float)w, y = (float)(i / w) / (float)h;
        v[4 * i + 0] = x * 4.0f + u(rng) * 0.01f;
        v[4 * i + 1] = y;
        v[4 * i + 2] = x * y * 100.0f;
        v[4 * i + 3] = 1.0f;
    }
    const uint32_t specials[] = {0x80000000u, 0x00000001u, 0x007FFFFFu, 0x7F800000u, 0xFF800000u,
                                 0x7FC00000u, 0x7FA12345u, 0xFFFFFFFFu, 0x7F7FFFFFu, 0x00800000u};
    // A step of 7 floats moves the special values across different channels and pixels. The modulo
    // keeps small images in range: with 1 x 1 the four floats are hit at 0, 3, 2, 1, so each gets
    // a special value.
    for (size_t k = 0; k < sizeof specials / 4 && k < v.size(); ++k) std::memcpy(&v[(k * 7) % v.size()], &specials[k], 4);
    return v;
}

struct Chunk_Info {
    int32_t y;
    int32_t size;
    size_t data_at;
};

// Locates each line's chunk through the offset table instead of assuming that chunks follow one
// another. It relies on one scan line per chunk, which holds for compressions 0, 1 and 2, and on a
// file that contains the whole table.
std::vector<Chunk_Info> chunks_of(const Bytes& file, int32_t h) {
    std::vector<Chunk_Info> out;
    for (int32_t y = 0; y < h; ++y) {
        // Table entries are 8 bytes each and count from the start of the file. An entry points at
        // the chunk's y, followed by its data size, so the data begins 8 bytes further on.
        size_t at = (size_t)u64_at(file, 331 + 8 * (size_t)y);
        out.push_back({(int32_t)u32_at(file, at), (int32_t)u32_at(file, at + 4), at + 8});
    }
    return out;
}

// Raw line of y: planes A, B, G, R.
Bytes raw_line(const std::vector<float>& rgba, size_t w, size_t y) {
    Bytes line(16 * w);
    // Plane c holds channel 3 - c of the interleaved pixel. With w = 64, x = 2 and c = 1, the B
    // sample goes to byte 4 * (64 + 2) = 264 and comes from float 2 of that pixel.
    for (size_t x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) std::memcpy(&line[4 * (c * w + x)], &rgba[4 * (y * w + x) + (3 - c)], 4);
    return line;
}

// Undoes the ZIP predictor and byte split.
Bytes unpredict(Bytes t) {
    // Each stored byte is the difference from its predecessor plus 128, so the loop must run
    // forwards over bytes already restored. For example 10, 130, 127 becomes 10, 12, 11.
    for (size_t k = 1; k < t.size(); ++k) t[k] = (uint8_t)(t[k - 1] + t[k] - 128);
    Bytes out(t.size());
    // The first half holds the bytes of even positions and takes the extra one when the length is
    // odd: 5 bytes split into 3 and 2, so output byte 3 comes from t[4].
    const size_t half = (t.size() + 1) / 2;
    for (size_t k = 0; k < t.size(); ++k) out[k] = k % 2 == 0 ? t[k / 2] : t[half + k / 2];
    return out;
}

// ---------------------------------------------------------------------------

TEST(Exr_Writer, HeaderIsExactly331Bytes) {
    for (uint8_t compression : {0, 1, 2}) {
        const Bytes file = encode(3, 2, random_floats(3 * 2 * 4, 1), compression);
        const Bytes header = expected_header(3, 2, compression);
        ASSERT_EQ(header.size(), 331u);
        ASSERT_GE(file.size(), 331u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 331), header);
        EXPECT_EQ(file[129], compression);
    }
    // Data and display windows follow the size.
    const Bytes wide = encode(1920, 1, std::vector<float>(1920 * 4, 0.5f), 0);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 331), expected_header(1920, 1, 0));
}

TEST(Exr_Writer, SmallestFileIsGolden) {
    const std::vector<float> pixel = {0.25f, 0.5f, 0.75f, 1.0f};  // R G B A
    const Bytes file = encode(1, 1, pixel, 0);
    Bytes expected = expected_header(1, 1, 0);
    const uint8_t tail[] = {
        0x53, 0x01, 0, 0, 0, 0, 0, 0,  // offset of line 0: 339
        0, 0, 0, 0,                    // y
        16, 0, 0, 0,                   // data size
        0x00, 0x00, 0x80, 0x3F,        // A 1.0
        0x00, 0x00, 0x40, 0x3F,        // B 0.75
        0x00, 0x00, 0x00, 0x3F,        // G 0.5
        0x00, 0x00, 0x80, 0x3E,        // R 0.25
    };
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    EXPECT_EQ(file.size(), 363u);
    EXPECT_EQ(file, expected);
}

TEST(Exr_Writer, ZipsStoresCompressibleLinesAsZlibAndTheRestRaw) {
    const size_t w = 64;
    std::vector<float> rgba(w * 2 * 4, 0.5f);                     // line 0: identical pixels
    const std::vector<float> noise = random_floats(w * 4, 3);     // line 1: random floats
    std::copy(noise.begin(), noise.end(), rgba.begin() + w * 4);
    const Bytes file = encode(w, 2, rgba, 2);
    const std::vector<Chunk_Info> chunks = chunks_of(file, 2);
    EXPECT_EQ(chunks[0].y, 0);
    EXPECT_EQ(chunks[1].y, 1);
    // The first chunk's data follows the header, two 8-byte table entries and the chunk's own 8
    // bytes of y and size.
    EXPECT_EQ(chunks[0].data_at, 331u + 16 + 8);
    EXPECT_LT(chunks[0].size, 16 * (int32_t)w);
    // A data size equal to the raw line size is how a reader recognises an uncompressed chunk, so
    // noise must be stored at exactly 16 * w bytes rather than as a larger zlib stream.
    EXPECT_EQ(chunks[1].size, 16 * (int32_t)w);
    // The last chunk must end the file, with no trailing bytes.
    EXPECT_EQ(chunks[1].data_at + (size_t)chunks[1].size, file.size());

    Bytes predicted(16 * w);
    // On entry n is the room in the output buffer; on return it is the number of bytes produced,
    // which must fill the raw line exactly.
    uLongf n = (uLongf)predicted.size();
    ASSERT_EQ(uncompress(predicted.data(), &n, &file[chunks[0].data_at], (uLong)chunks[0].size), Z_OK);
    ASSERT_EQ(n, predicted.size());
    EXPECT_EQ(unpredict(predicted), raw_line(rgba, w, 0));
    EXPECT_EQ(Bytes(file.begin() + (long)chunks[1].data_at, file.end()), raw_line(rgba, w, 1));
}

TEST(Exr_Writer, RleAndNoneChunksHoldTheRawLine) {
    const size_t w = 40, h = 5;
    const std::vector<float> rgba(w * h * 4, 2.0f);  // even perfectly runnable data
    for (int compression : {0, 1}) {
        const Bytes file = encode(w, h, rgba, compression);
        // Each line costs 8 bytes of table, 8 of chunk header and 16 * w of samples, here 331 + 5
        // * 656 = 3611. For compression 1 the header names RLE while every chunk stays raw, which
        // readers accept because the size equals the raw size.
        EXPECT_EQ(file.size(), 331 + h * (8 + 8 + 16 * w));
        const std::vector<Chunk_Info> chunks = chunks_of(file, h);
        for (size_t y = 0; y < h; ++y) {
            EXPECT_EQ(chunks[y].size, 16 * (int32_t)w);
            EXPECT_EQ(Bytes(file.begin() + (long)chunks[y].data_at, file.begin() + (long)chunks[y].data_at + 16 * (long)w),
                      raw_line(rgba, w, y));
        }
    }
}

TEST(Exr_Writer, ResultMayLiveInTheTemporaryAllocator) {
    common::Temp_Scope scope;
    const std::vector<float> rgba = varied_floats(50, 20, 4);
    image::Byte_Buffer a = image::encode_exr_rgba_f32_to_memory(50, 20, {rgba.data(), rgba.size()}, 2, scope.allocator());
    ASSERT_NE(a.data, nullptr);
    // The reference is encoded without a custom allocator, so the choice of allocator must not
    // change a single byte.
    EXPECT_EQ(Bytes(a.data, a.data + a.size), encode(50, 20, rgba, 2));
}

// Refuses every request, so freeing has nothing to do; equality is identity, as the resource has
// no state to share.
struct Failing_Resource : std::pmr::memory_resource {
    void* do_allocate(size_t, size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// The bad_alloc must be turned into an empty result inside the encoder; if it escaped, the test
// would fail on the exception.
TEST(Exr_Writer, AllocationFailureGivesNoBytes) {
    Failing_Resource res;
    const std::vector<float> rgba(16 * 4, 1.0f);
    image::Byte_Buffer b = image::encode_exr_rgba_f32_to_memory(4, 4, {rgba.data(), rgba.size()}, 2, &res);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

// Each call breaks one precondition and keeps the rest valid, so the message shows which check
// fired. EXPECT_DEATH runs the call in a child process and matches its error output as a regular
// expression, hence the escaped asterisks. A 4 x 4 image needs 64 floats, so 63 is one too few.
TEST(Exr_Writer, BrokenPreconditionsStopTheProgram) {
    const std::vector<float> rgba(4 * 4 * 4, 1.0f);
    const std::span<const float> all(rgba.data(), rgba.size());
    EXPECT_DEATH(image::encode_exr_rgba_f32_to_memory(0, 4, all, 0, nullptr), "width must be > 0");
    EXPECT_DEATH(image::encode_exr_rgba_f32_to_memory(4, 0, all, 0, nullptr), "height must be > 0");
    EXPECT_DEATH(image::encode_exr_rgba_f32_to_memory(4, 4, all.first(63), 0, nullptr),
                 "rgba_f32 slice too small for width \\* height \\* 4");
    EXPECT_DEATH(image::encode_exr_rgba_f32_to_memory(4, 4, all, 3, nullptr), "compression must be 0");
    EXPECT_DEATH(image::write_exr_rgba_f32("", 4, 4, all), "filepath is empty");
}

#if LMK_HAVE_OPENEXR

// Lets the library read an encoded file straight from memory. Only a reference is held, so the
// byte vector must outlive the stream.
struct Memory_Stream : Imf::IStream {
    const Bytes& bytes;
    uint64_t pos = 0;
    explicit Memory_Stream(const Bytes& b) : Imf::IStream("memory"), bytes(b) {}
    bool read(char c[], int n) override {
        if (pos + (uint64_t)n > bytes.size()) throw std::runtime_error("read past the end");
        std::memcpy(c, bytes.data() + pos, (size_t)n);
        pos += (uint64_t)n;
        // The result tells the library whether bytes remain: a read that ends exactly at the last
        // byte succeeds but returns false, while one that goes beyond it throws.
        return pos < bytes.size();
    }
    uint64_t tellg() override { return pos; }
    void seekg(uint64_t p) override { pos = p; }
};

// Reads R, G, B, A as 32-bit floats into interleaved RGBA.
std::vector<float> openexr_read(Imf::InputFile& file, int* w, int* h, Imf::Compression* compression) {
    const Imath::Box2i dw = file.header().dataWindow();
    *w = dw.max.x - dw.min.x + 1;
    *h = dw.max.y - dw.min.y + 1;
    *compression = file.header().compression();
    // The -7 filler makes samples the library did not write show up in the comparison.
    std::vector<float> rgba((size_t)*w * *h * 4, -7.0f);
    Imf::FrameBuffer fb;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        EXPECT_NE(file.header().channels().findChannel(names[c]), nullptr);
        EXPECT_EQ(file.header().channels().findChannel(names[c])->type, Imf::FLOAT);
        // Strides are in bytes: 16 to the next pixel and 16 * w to the next line, with the base
        // shifted by c floats. The base stands for pixel (0, 0), so this works for windows that
        // start at the origin.
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, (char*)(rgba.data() + c), 16, 16 * (size_t)*w));
    }
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);
    return rgba;
}

// Compares memory instead of floats, because NaN differs from itself and 0.0 equals -0.0 under ==.
// The size check comes first since memcmp reads a's length from both.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(Exr_Writer, OpenExrReadsEveryCompressionBackBitExactly) {
    struct Case {
        int w, h;
        bool noise;
    };
    // The sizes cover a single pixel and odd widths, and the noise flag adds lines that zlib can
    // hardly shrink, so the library meets both compressed and raw chunks.
    const Case cases[] = {{1, 1, false}, {7, 3, true}, {64, 64, false}, {300, 5, true}, {257, 33, false}};
    const Imf::Compression expected[] = {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const std::vector<float> rgba =
            c.noise ? random_floats((size_t)c.w * c.h * 4, seed++) : varied_floats(c.w, c.h, seed++);
        for (int compression : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " compression " << compression);
            const Bytes file = encode(c.w, c.h, rgba, compression);
            // Declaration order matters: the input file uses the stream and the stream refers to
            // the bytes, so they must be destroyed in reverse.
            Memory_Stream stream(file);
            Imf::InputFile in(stream);
            int w = 0, h = 0;
            Imf::Compression comp;
            const std::vector<float> back = openexr_read(in, &w, &h, &comp);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(comp, expected[compression]);
            EXPECT_EQ(in.header().displayWindow(), in.header().dataWindow());
            EXPECT_EQ(in.header().lineOrder(), Imf::INCREASING_Y);
            EXPECT_TRUE(same_bits(back, rgba));
        }
    }
}

#endif  // LMK_HAVE_OPENEXR

// ---------------------------------------------------------------------------
// Saving.

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Creates a unique directory and deletes it with its contents at the end of the scope. An empty
// path marks failed creation.
struct Temp_Dir {
    std::string path;
    Temp_Dir() {
        std::string tmpl = testing::TempDir() + "/lmk_exr_XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real
        // path only after the call succeeds.
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~Temp_Dir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(Exr_Writer, SaveWritesZipsFile) {
    Temp_Dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/render.exr";
    const std::vector<float> rgba = varied_floats(96, 40, 8);
    ASSERT_TRUE(image::write_exr_rgba_f32(path, 96, 40, {rgba.data(), rgba.size()}));
    const Bytes file = read_file(path);
    // The save function takes no compression argument here, and equality with compression 2 pins
    // its output to ZIPS.
    EXPECT_EQ(file, encode(96, 40, rgba, 2));
#if LMK_HAVE_OPENEXR
    Imf::InputFile in(path.c_str());
    int w = 0, h = 0;
    Imf::Compression comp;
    EXPECT_TRUE(same_bits(openexr_read(in, &w, &h, &comp), rgba));
    EXPECT_EQ(comp, Imf::ZIPS_COMPRESSION);
#endif
}

TEST(Exr_Writer, FailedSaveLeavesThePreviousFileIntact) {
    Temp_Dir dir;
    const std::string path = dir.path + "/keep.exr";
    {
        // The inner scope closes the stream, so the old contents are on disk before the save
        // begins.
        std::ofstream f(path, std::ios::binary);
        f << "last good render";
    }
    const std::vector<float> rgba = random_floats(64 * 64 * 4, 9);  // about 64 KiB, incompressible

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the file size limit raises SIGXFSZ, which would end the process by default.
    // Ignored, the write fails with an error instead, which is the case the writer has to handle.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards. 8192 bytes is
    // far below the 65536 bytes of samples, so the save runs out of room partway.
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = image::write_exr_rgba_f32(path, 64, 64, {rgba.data(), rgba.size()});
    // Restored before any check runs, so a failure cannot leave later tests with the small limit;
    // the signal stays ignored until the limit is back.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    const Bytes kept = read_file(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "last good render");
    size_t entries = 0;
    // keep.exr counts 1 and anything else 100, so the single comparison catches both a missing
    // file (0) and a leftover partial file (101).
    for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path().filename() == "keep.exr" ? 1 : 100;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
