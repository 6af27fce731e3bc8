// APNG composition: dispose and blend operations, frames made of several fdAT
// chunks, animations without the default image, float output, and every
// structure violation falling back to the still default image.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "image/image_load.h"
#include "image/inflate_internal.h"
#include "image/png_reader_internal.h"
#include "test_png_reader_util.h"

using namespace image;
using namespace png_test;

namespace {

struct Frame {
    uint32_t w, h, x, y;
    uint8_t dispose, blend;
    Bytes rgba;  // w x h x 4
};

Bytes solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Bytes p;
    for (uint32_t i = 0; i < w * h; i++) p.insert(p.end(), {r, g, b, a});
    return p;
}

Bytes fctl_payload(uint32_t seq, const Frame& f) {
    Bytes d;
    put_be32(d, seq);
    put_be32(d, f.w);
    put_be32(d, f.h);
    put_be32(d, f.x);
    put_be32(d, f.y);
    put_be16(d, 1);
    put_be16(d, 10);
    d.push_back(f.dispose);
    d.push_back(f.blend);
    return d;
}

Bytes frame_stream(const Frame& f) { return zlib_compress(filter_rows(f.rgba, f.w * 4, 4, {0, 1, 4})); }

// What to do to the chunk list before it is written.
struct Chunk {
    std::string type;
    Bytes data;
};
using Edit = std::function<void(std::vector<Chunk>&)>;

// An RGBA8 APNG of `width` x `height`. With `default_is_frame`, frames[0] is
// the default image (full size) announced by an fcTL before the IDAT;
// otherwise `still` is the default image and every frame is an fdAT frame.
// Each fdAT frame's data is split into `fdat_pieces` chunks.
Bytes make_apng(uint32_t width, uint32_t height, const Bytes& still, bool default_is_frame,
                const std::vector<Frame>& frames, int fdat_pieces = 1, const Edit& edit = {},
                const std::vector<Chunk>& pre = {}) {
    std::vector<Chunk> chunks;
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunks.push_back({"IHDR", ihdr});
    Bytes actl;
    put_be32(actl, (uint32_t)frames.size());
    put_be32(actl, 0);
    chunks.push_back({"acTL", actl});
    for (auto& c : pre) chunks.push_back(c);
    uint32_t seq = 0;
    size_t first = 0;
    if (default_is_frame) {
        chunks.push_back({"fcTL", fctl_payload(seq++, frames[0])});
        chunks.push_back({"IDAT", frame_stream(frames[0])});
        first = 1;
    } else {
        const Frame s{width, height, 0, 0, 0, 0, still};
        chunks.push_back({"IDAT", frame_stream(s)});
    }
    for (size_t i = first; i < frames.size(); i++) {
        chunks.push_back({"fcTL", fctl_payload(seq++, frames[i])});
        const Bytes z = frame_stream(frames[i]);
        const size_t part = z.size() / fdat_pieces + 1;
        for (int k = 0; k < fdat_pieces; k++) {
            Bytes d;
            put_be32(d, seq++);
            const size_t from = std::min(z.size(), k * part), to = std::min(z.size(), (k + 1) * part);
            d.insert(d.end(), z.begin() + from, z.begin() + to);
            chunks.push_back({"fdAT", d});
            if (k == 0 && fdat_pieces > 1) {  // an empty payload between pieces
                Bytes e;
                put_be32(e, seq++);
                chunks.push_back({"fdAT", e});
            }
        }
    }
    chunks.push_back({"IEND", {}});
    if (edit) edit(chunks);
    Png_File f;
    for (auto& c : chunks) f.chunk(c.type.c_str(), c.data);
    return f.bytes;
}

const uint8_t* px(const Decoded& d, int64_t x, int64_t y) { return &d.pixels[(size_t)((y * d.img.width + x) * 4)]; }

bool is(const uint8_t* p, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return p[0] == r && p[1] == g && p[2] == b && p[3] == a;
}

// ---------------------------------------------------------------------------

TEST(PngReaderApng, DisposePreviousRestoresTheCanvasTheFrameBeforeLeft) {
    // Frame 1: red, full size, dispose none. Frame 2: green 4 x 4 at (2, 2),
    // dispose previous. Frame 3: blue 2 x 2 at (0, 0), source.
    const std::vector<Frame> frames = {
        {8, 8, 0, 0, 0, 0, solid(8, 8, 255, 0, 0, 255)},
        {4, 4, 2, 2, 2, 0, solid(4, 4, 0, 255, 0, 255)},
        {2, 2, 0, 0, 0, 0, solid(2, 2, 0, 0, 255, 255)},
    };
    const Bytes file = make_apng(8, 8, {}, true, frames);
    Image_Header h;
    ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
    EXPECT_TRUE(h.png.has_actl);
    EXPECT_TRUE(h.png.has_fctl);
    EXPECT_EQ(h.png.num_frames, 3u);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            const bool blue = x < 2 && y < 2;
            EXPECT_TRUE(blue ? is(px(d, x, y), 0, 0, 255, 255) : is(px(d, x, y), 255, 0, 0, 255)) << x << "," << y;
        }
    // The still decode gives the default image.
    const Decoded still = decode(file, false, true);
    ASSERT_TRUE(still.ok);
    EXPECT_TRUE(is(px(still, 0, 0), 255, 0, 0, 255));
}

// A frame control whose CRC fails is read as it stands (the frames are put
// together as it says), and the decode says the animation may be wrong:
// before the image data and after it alike. Frame data whose CRC fails, the
// default image's IDAT or a later frame's fdAT, is decoded as it stands and
// said to be damaged.
TEST(PngReaderApng, AFrameChunkThatFailsItsCrcIsSaid) {
    const std::vector<Frame> frames = {
        {6, 6, 0, 0, 0, 0, solid(6, 6, 255, 0, 0, 255)},
        {2, 2, 1, 1, 0, 0, solid(2, 2, 0, 255, 0, 255)},
    };
    const Bytes file = make_apng(6, 6, {}, true, frames);
    const Decoded intact = decode(file);
    ASSERT_TRUE(intact.ok);
    EXPECT_EQ(image_decode_loss_text(intact.img.loss), "");
    const std::string animation =
        "its animation (acTL or fcTL chunk) fails its CRC check: the frames may be put together wrongly";
    const struct {
        const char* type;
        int which;  // the first of its type, or the second
        std::string said;
    } cases[] = {
        {"fcTL", 0, animation},  // before the IDAT
        {"fcTL", 1, animation},  // after it
        {"IDAT", 0, "its image data (IDAT chunk) fails its CRC check: some pixels may be wrong"},
        {"fdAT", 0, "its image data (fdAT chunk) fails its CRC check: some pixels may be wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.which);
        Bytes bad = file;
        size_t at = 0;
        const std::string type = c.type;
        for (int k = 0; k <= c.which; k++)
            at = (size_t)(std::search(bad.begin() + (long)at + 1, bad.end(), type.begin(), type.end()) - bad.begin());
        ASSERT_LT(at, bad.size());
        const size_t len = (size_t)bad[at - 4] << 24 | (size_t)bad[at - 3] << 16 | (size_t)bad[at - 2] << 8 | bad[at - 1];
        bad[at + 4 + len + 3] ^= 0x01;  // the last byte of its CRC
        Image d;
        ASSERT_TRUE(load_image_from_memory_into(bad, &d, nullptr));
        ASSERT_EQ(d.width * d.height * 4, (int64_t)intact.pixels.size());
        EXPECT_EQ(Bytes(d.pixels, d.pixels + intact.pixels.size()), intact.pixels);
        EXPECT_EQ(image_decode_loss_text(d.loss), c.said);
        EXPECT_STREQ(image_decode_loss_kind(d.loss), "damaged");
        image_free(&d);
    }
}

TEST(PngReaderApng, DisposeBackgroundAndTheLastFrame) {
    // Frame 1 (dispose previous on the first frame acts as background): the
    // canvas is cleared before frame 2, which only covers its rectangle.
    const std::vector<Frame> two = {
        {6, 6, 0, 0, 2, 0, solid(6, 6, 255, 0, 0, 255)},
        {2, 2, 1, 1, 1, 0, solid(2, 2, 0, 255, 0, 255)},
    };
    const Decoded d = decode(make_apng(6, 6, {}, true, two));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(is(px(d, 0, 0), 0, 0, 0, 0));
    EXPECT_TRUE(is(px(d, 1, 1), 0, 255, 0, 255));  // the last frame is never disposed
    EXPECT_TRUE(is(px(d, 3, 3), 0, 0, 0, 0));
    // A lone frame keeps its pixels whatever its dispose op says.
    for (uint8_t op : {1, 2}) {
        const Decoded one = decode(make_apng(6, 6, {}, true, {{6, 6, 0, 0, op, 0, solid(6, 6, 9, 8, 7, 255)}}));
        ASSERT_TRUE(one.ok);
        EXPECT_TRUE(is(px(one, 5, 5), 9, 8, 7, 255));
    }
}

TEST(PngReaderApng, WithoutAnFctlBeforeTheImageDataOnlyFdatFramesCount) {
    const Bytes still = solid(6, 4, 200, 200, 200, 255);
    const std::vector<Frame> frames = {
        {3, 2, 1, 1, 0, 0, solid(3, 2, 10, 20, 30, 255)},
        {1, 1, 5, 3, 0, 1, solid(1, 1, 40, 50, 60, 255)},
    };
    const Bytes file = make_apng(6, 4, still, false, frames);
    Image_Header h;
    ASSERT_TRUE(_parse_png_header_and_metadata(file.data(), (int64_t)file.size(), &h));
    EXPECT_FALSE(h.png.has_fctl);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(is(px(d, 0, 0), 0, 0, 0, 0));  // transparent black, not the default image
    EXPECT_TRUE(is(px(d, 1, 1), 10, 20, 30, 255));
    EXPECT_TRUE(is(px(d, 3, 2), 10, 20, 30, 255));
    EXPECT_TRUE(is(px(d, 5, 3), 40, 50, 60, 255));
    EXPECT_TRUE(is(px(d, 4, 3), 0, 0, 0, 0));
}

TEST(PngReaderApng, BlendOverFollowsTheIntegerFormulas) {
    struct Case {
        uint8_t cd[4], cs[4], want[4];
    };
    auto over = [](int cd, int cs, int as, int ad) {
        if (ad == 255) return (uint8_t)(((255 - as) * cd + as * cs + 127) / 255);
        const int wd = (255 - as) * ad, ws = 255 * as, t = wd + ws;
        return (uint8_t)((ws * cs + wd * cd + t / 2) / t);
    };
    const Case cases[] = {
        {{100, 50, 200, 255},
         {10, 220, 30, 128},
         {over(100, 10, 128, 255), over(50, 220, 128, 255), over(200, 30, 128, 255), 255}},
        {{100, 50, 200, 255}, {10, 220, 30, 0}, {100, 50, 200, 255}},       // transparent source keeps the canvas
        {{100, 50, 200, 90}, {10, 220, 30, 255}, {10, 220, 30, 255}},       // opaque source replaces
        {{100, 50, 200, 0}, {10, 220, 30, 77}, {10, 220, 30, 77}},          // empty canvas takes the source
        {{100, 50, 200, 90}, {10, 220, 30, 77}, {over(100, 10, 77, 90), over(50, 220, 77, 90), over(200, 30, 77, 90),
                                                 (uint8_t)(((255 - 77) * 90 + 255 * 77 + 127) / 255)}},
    };
    for (const Case& c : cases) {
        const std::vector<Frame> frames = {
            {2, 1, 0, 0, 0, 0, {c.cd[0], c.cd[1], c.cd[2], c.cd[3], 1, 2, 3, 4}},
            {1, 1, 0, 0, 0, 1, {c.cs[0], c.cs[1], c.cs[2], c.cs[3]}},
        };
        const Decoded d = decode(make_apng(2, 1, {}, true, frames));
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(is(px(d, 0, 0), c.want[0], c.want[1], c.want[2], c.want[3]))
            << (int)d.pixels[0] << " " << (int)d.pixels[1] << " " << (int)d.pixels[2] << " " << (int)d.pixels[3];
        EXPECT_TRUE(is(px(d, 1, 0), 1, 2, 3, 4));
    }
    // Alpha 128 over an opaque pixel: c = (127 cd + 128 cs + 127) / 255.
    EXPECT_EQ(over(100, 10, 128, 255), (127 * 100 + 128 * 10 + 127) / 255);
}

TEST(PngReaderApng, FloatOutputComposites) {
    const std::vector<Frame> frames = {
        {2, 2, 0, 0, 0, 0, solid(2, 2, 255, 255, 255, 255)},
        {1, 1, 1, 1, 0, 1, solid(1, 1, 0, 0, 0, 51)},  // 20 % black over white
    };
    const Decoded d = decode(make_apng(2, 2, {}, true, frames), true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.img.pixel_type, Image_Pixel_Type::F32);
    const auto f = as_floats(d.pixels);
    EXPECT_FLOAT_EQ(f[0], 1.0f);
    EXPECT_FLOAT_EQ(f[3], 1.0f);
    EXPECT_NEAR(f[12], 0.8f, 1e-6);  // pixel (1, 1): 0.2 x 0 + 0.8 x 1
    EXPECT_NEAR(f[15], 1.0f, 1e-6);
}

TEST(PngReaderApng, FdatChunksOfOneFrameDecodeAsOneStream) {
    Bytes pattern;
    for (int i = 0; i < 16 * 16; i++)
        pattern.insert(pattern.end(), {(uint8_t)i, (uint8_t)(i * 3), (uint8_t)(i * 7), 255});
    const std::vector<Frame> frames = {
        {16, 16, 0, 0, 0, 0, solid(16, 16, 0, 0, 0, 255)},
        {16, 16, 0, 0, 0, 0, pattern},
    };
    for (int pieces : {1, 3, 7}) {
        const Decoded d = decode(make_apng(16, 16, {}, true, frames, pieces));
        ASSERT_TRUE(d.ok) << pieces;
        EXPECT_TRUE(d.pixels == pattern) << pieces;
    }
}

TEST(PngReaderApng, StructureViolationsDecodeTheDefaultImage) {
    const Bytes still = solid(4, 4, 7, 7, 7, 255);
    const std::vector<Frame> frames = {
        {2, 2, 0, 0, 0, 0, solid(2, 2, 90, 0, 0, 255)},
        {2, 2, 2, 2, 0, 0, solid(2, 2, 0, 90, 0, 255)},
    };
    auto find = [](std::vector<Chunk>& c, const char* type, int nth = 0) -> Chunk& {
        for (auto& ch : c)
            if (ch.type == type && nth-- == 0) return ch;
        return c.back();
    };
    auto seq_of = [](Chunk& c, uint32_t v) { c.data[0] = c.data[1] = c.data[2] = 0, c.data[3] = (uint8_t)v; };
    struct Case {
        const char* what;
        Edit edit;
    };
    const Case cases[] = {
        {"sound", [](std::vector<Chunk>&) {}},
        {"fcTL sequence skips a value", [&](std::vector<Chunk>& c) { seq_of(find(c, "fcTL", 1), 3); }},
        {"fdAT sequence repeats", [&](std::vector<Chunk>& c) { seq_of(find(c, "fdAT", 1), 1); }},
        {"more frames announced", [&](std::vector<Chunk>& c) { find(c, "acTL").data[3] = 3; }},
        {"fewer frames announced", [&](std::vector<Chunk>& c) { find(c, "acTL").data[3] = 1; }},
        {"frame outside the canvas", [&](std::vector<Chunk>& c) { find(c, "fcTL", 1).data[15] = 3; }},
        {"dispose op 3", [&](std::vector<Chunk>& c) { find(c, "fcTL", 0).data[24] = 3; }},
        {"blend op 2", [&](std::vector<Chunk>& c) { find(c, "fcTL", 1).data[25] = 2; }},
        {"fcTL without data", [&](std::vector<Chunk>& c) {
             c.insert(c.end() - 1, Chunk{"fcTL", fctl_payload(4, {1, 1, 0, 0, 0, 0, {}})});
             find(c, "acTL").data[3] = 3;
         }},
        {"fdAT before the image data", [&](std::vector<Chunk>& c) {
             Bytes d = {0, 0, 0, 0, 1, 2};
             c.insert(c.begin() + 2, Chunk{"fdAT", d});
         }},
        {"PLTE after the image data",
         [&](std::vector<Chunk>& c) { c.insert(c.end() - 1, Chunk{"PLTE", Bytes(6, 1)}); }},
        {"second acTL", [&](std::vector<Chunk>& c) { c.insert(c.end() - 1, Chunk{"acTL", find(c, "acTL").data}); }},
        {"IDAT after the first run", [&](std::vector<Chunk>& c) { c.insert(c.end() - 1, Chunk{"IDAT", {}}); }},
        {"short fdAT", [&](std::vector<Chunk>& c) { find(c, "fdAT").data.resize(3); }},
        {"frame data that does not inflate", [&](std::vector<Chunk>& c) { find(c, "fdAT").data[5] ^= 0xFF; }},
        {"frame data cut short", [&](std::vector<Chunk>& c) { find(c, "fdAT").data.resize(9); }},
    };
    for (const Case& c : cases) {
        const Bytes file = make_apng(4, 4, still, false, frames, 1, c.edit);
        const Decoded d = decode(file);
        ASSERT_TRUE(d.ok) << c.what;
        const bool sound = std::string(c.what) == "sound";
        if (sound) {
            EXPECT_TRUE(is(px(d, 0, 0), 90, 0, 0, 255));
            EXPECT_TRUE(is(px(d, 3, 3), 0, 90, 0, 255));
            EXPECT_TRUE(is(px(d, 3, 0), 0, 0, 0, 0));
        } else {
            EXPECT_TRUE(d.pixels == still) << c.what;
        }
    }
    // A default-image frame that is not the full image is a violation too.
    std::vector<Frame> small_first = frames;
    const Bytes file = make_apng(4, 4, {}, true, {{4, 4, 0, 0, 0, 0, still}, frames[1]}, 1,
                                 [&](std::vector<Chunk>& c) { find(c, "fcTL", 0).data[7] = 3; });
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.pixels == still);
}

TEST(PngReaderApng, ValidatedStructure) {
    const std::vector<Frame> frames = {
        {5, 3, 0, 0, 1, 0, solid(5, 3, 1, 2, 3, 255)},
        {2, 1, 3, 2, 2, 1, solid(2, 1, 4, 5, 6, 255)},
    };
    const Bytes file = make_apng(5, 3, {}, true, frames, 3);
    common::Temp_Scope scope;
    Apng_Structure st;
    ASSERT_TRUE(_parse_and_validate_apng_structure(file.data(), (int64_t)file.size(), scope.allocator(), &st));
    ASSERT_EQ(st.frame_count, 2);
    EXPECT_TRUE(st.frames[0].is_idat);
    EXPECT_EQ(st.frames[0].dispose_op, 1);
    EXPECT_FALSE(st.frames[1].is_idat);
    EXPECT_EQ(st.frames[1].x_offset, 3u);
    EXPECT_EQ(st.frames[1].y_offset, 2u);
    EXPECT_EQ(st.frames[1].blend_op, 1);
    EXPECT_EQ(st.frames[1].delay_den, 10);
    EXPECT_EQ(st.frames[1].piece_count, 4);  // three pieces and an empty one
    EXPECT_GT(st.idat_length, 0);
}

TEST(PngReaderApng, OrientationCallerBufferAndPalette) {
    // A palette APNG with EXIF orientation 6, decoded into a caller buffer.
    Png_File f;
    f.ihdr(4, 2, 8, 3);
    Bytes actl;
    put_be32(actl, 2);
    put_be32(actl, 0);
    f.chunk("acTL", actl);
    Bytes exif = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    f.chunk("eXIf", exif);
    f.chunk("PLTE", {0, 0, 0, 10, 10, 10, 20, 20, 20, 30, 30, 30});
    f.chunk("tRNS", {255, 255, 255, 0});
    f.chunk("fcTL", fctl_payload(0, {4, 2, 0, 0, 0, 0, {}}));
    f.idat(zlib_compress(filter_rows({0, 1, 2, 1, 2, 1, 0, 2}, 4, 1, {0})));
    f.chunk("fcTL", fctl_payload(1, {1, 1, 3, 1, 0, 1, {}}));
    Bytes fd;
    put_be32(fd, 2);
    const Bytes z = zlib_compress({0, 3});  // index 3: fully transparent, blends to nothing
    fd.insert(fd.end(), z.begin(), z.end());
    f.chunk("fdAT", fd);
    f.iend();

    std::vector<uint8_t> buffer(4 * 2 * 4, 0xAB);
    Image img = {};
    img.pixels = buffer.data();
    img.caller_capacity = (int64_t)buffer.size();
    img.caller_buffer = true;
    ASSERT_TRUE(_decode_png_from_memory_into(f.bytes.data(), (int64_t)f.bytes.size(), &img, false, nullptr));
    EXPECT_TRUE(img.caller_buffer);
    EXPECT_EQ(img.pixels, buffer.data());
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.height, 4);
    EXPECT_EQ(img.source_channels, 4);
    // Stored: row 0 = 0 10 20 10, row 1 = 20 10 0 20. Rotated clockwise: row i = (stored[1][i], stored[0][i]).
    const uint8_t want[8] = {20, 0, 10, 10, 0, 20, 20, 10};
    for (int i = 0; i < 8; i++) EXPECT_EQ(buffer[4 * i], want[i]) << i;
}

// A resource that counts what is asked of it.
struct Counting_Resource : std::pmr::memory_resource {
    int64_t calls = 0;
    void* do_allocate(size_t n, size_t a) override {
        calls++;
        return std::pmr::get_default_resource()->allocate(n, a);
    }
    void do_deallocate(void* p, size_t n, size_t a) override { std::pmr::get_default_resource()->deallocate(p, n, a); }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

TEST(PngReaderApng, HugeCanvasInATinyFileAllocatesNothing) {
    // A 2 x 2 animation whose header claims 4096 x 4096: one 1 x 1 fdAT frame
    // is valid on such a canvas, but the image data could never fill it, so
    // neither the canvases nor the output may be taken (nor the inflate buffer).
    const Bytes file = make_apng(2, 2, solid(2, 2, 1, 2, 3, 255), false, {{1, 1, 0, 0, 0, 0, solid(1, 1, 9, 9, 9, 255)}},
                                 1, [](std::vector<Chunk>& chunks) {
                                     Bytes& ihdr = chunks[0].data;
                                     ihdr.clear();
                                     put_be32(ihdr, 4096);
                                     put_be32(ihdr, 4096);
                                     ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
                                 });
    for (const bool want_hdr : {false, true}) {
        Counting_Resource counting;
        int64_t tls_capacity = -1;
        bool ok = true;
        std::thread t([&] {
            Image img = {};
            ok = _decode_png_from_memory_into(file.data(), (int64_t)file.size(), &img, want_hdr, &counting);
            tls_capacity = _tls_inflate_capacity();
        });
        t.join();
        EXPECT_FALSE(ok) << want_hdr;
        EXPECT_EQ(counting.calls, 0) << want_hdr;
        EXPECT_EQ(tls_capacity, 0) << want_hdr;
    }
}

}  // namespace
