// Loading by content: sniffing in both families, the header probe, the
// OpenEXR-to-PNG path fallback, freeing, path entries, and every image of the
// corpus against the direct decoders.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop
#include <stb/stb_image.h>

#include "common/memory.h"
#include "image/exr_internal.h"
#include "image/image_internal.h"
#include "image/exr_writer.h"
#include "image/image_load.h"
#include "image/png_reader_internal.h"
#include "image/png_writer.h"
#include "support/corpus.h"
#include "support/damaged_png.h"
#include "test_image_files.h"

namespace fs = std::filesystem;
using namespace image_test;
using namespace image;

namespace {

// Callback for the stb_image_write functions. They may call it many times for one file, so each
// call adds its piece at the end of the Bytes that context points to.
void append_to(void* context, void* data, int size) {
    Bytes* out = (Bytes*)context;
    out->insert(out->end(), (uint8_t*)data, (uint8_t*)data + size);
}

// Files of the formats stb_image decodes, written by stb_image_write.
Bytes stb_file(const char* kind, int w, int h) {
    // A kind that matches none of the branches leaves this empty, which is why a caller looping
    // over kinds asserts that the file is not empty before using it.
    Bytes out;
    const Bytes px = rgba_pattern(w, h);
    // What the picture looks like does not matter here: the tests compare our result with
    // stb_image's own decode of the same bytes, so the loss at quality 90 is the same on both
    // sides.
    if (!std::strcmp(kind, "jpg")) stbi_write_jpg_to_func(append_to, &out, w, h, 3, px.data(), 90);
    if (!std::strcmp(kind, "bmp")) stbi_write_bmp_to_func(append_to, &out, w, h, 4, px.data());
    if (!std::strcmp(kind, "tga")) stbi_write_tga_to_func(append_to, &out, w, h, 4, px.data());
    if (!std::strcmp(kind, "hdr")) {
        std::vector<float> f(px.begin(), px.end());
        // Bytes 0 to 255 become 0 to about 3.98 (64 becomes 1.0), so the Radiance file holds
        // values above 1.0 that an 8-bit format could not carry.
        for (float& v : f) v /= 64.0f;
        stbi_write_hdr_to_func(append_to, &out, w, h, 4, f.data());
    }
    return out;
}

// The record a failure leaves: all zero.
bool is_zeroed(const Image& img) {
    // Only these fields are looked at. The pixel type, the loss and the caller's capacity are not
    // part of the check, so a test that depends on them has to check them itself.
    return img.pixels == nullptr && img.width == 0 && img.height == 0 && img.channels == 0 && !img.stb_owned &&
           !img.caller_buffer && !img.header.valid;
}

int64_t pixel_bytes(const Image& img) { return image_pixel_bytes(&img).bytes; }

// The && chain stops at the first difference, so memcmp runs only once size and pixel type agree.
// That is what allows the byte count of a to be used for b as well.
bool same_pixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixel_type == b.pixel_type &&
           std::memcmp(a.pixels, b.pixels, (size_t)pixel_bytes(a)) == 0;
}

// A scratch directory that lives as long as the object. The process id and test name in its path
// keep parallel runs apart, but two objects in one test would share a path, and the second would
// wipe the first.
struct Temp_Dir {
    fs::path path;
    Temp_Dir() {
        path = fs::temp_directory_path() / ("lmk_image_load_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached its destructor, so leftovers under the same name are
        // cleared before the directory is made.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Temp_Dir() { fs::remove_all(path); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Sniffing

TEST(ImageLoadSniffing, ShortAndForeignInputsFailWithAZeroedRecord) {
    const Bytes exr = exr_file(4, 2);
    Bytes exr_garbage(exr.begin(), exr.begin() + 4);
    // The 4 magic bytes are followed by 196 bytes of 0x5A, so the input is long enough to be
    // sniffed as OpenEXR and has to fail in the parsing that follows.
    exr_garbage.resize(200, 0x5A);
    Bytes png_prefix = png_file(2, 2);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"1 byte", {0x89}},
        {"7 PNG signature bytes", Bytes(png_prefix.begin(), png_prefix.begin() + 7)},
        {"4 OpenEXR magic bytes", Bytes(exr.begin(), exr.begin() + 4)},
        {"7 OpenEXR bytes", Bytes(exr.begin(), exr.begin() + 7)},
        {"OpenEXR magic then garbage", exr_garbage},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool hdr : {false, true}) {
            Image img;
            // Stale values go in on purpose: a loader that returned false without resetting the
            // record would leave the width of 99 or the ownership flag behind, and is_zeroed would
            // catch it.
            img.width = 99;
            img.stb_owned = true;
            const bool ok = hdr ? load_image_hdr_from_memory_into(c.bytes, &img, nullptr)
                                : load_image_from_memory_into(c.bytes, &img, nullptr);
            EXPECT_FALSE(ok);
            EXPECT_TRUE(is_zeroed(img));
        }
        Image_Header h;
        // The header probe is held to the same rule: a failed probe must overwrite what the
        // caller's header held before.
        h.width = 5;
        EXPECT_FALSE(load_image_header_from_memory(c.bytes, &h));
        EXPECT_EQ(h.width, 0);
        EXPECT_FALSE(h.valid);
    }
}

// A PNG of a form our reader does not take (grey and alpha samples of 4 bits,
// which the format does not allow) still decodes through stb_image in the
// 8-bit family;
// one our reader takes but refuses for its image data does not (see the table
// of damaged files below), nor does one whose chunk list runs past its end.
TEST(ImageLoadSniffing, OnlyAPngOurReaderDoesNotTakeFallsBackToStbInThe8BitFamily) {
    const uint8_t rows[] = {0, 0x1F, 0x8F, 0, 0xF0, 0x5A};  // 2 x 2 grey and alpha, 4 bits a sample, filter 0
    Bytes data(64);
    // For zlib this is both input and output: the room available going in, the compressed length
    // coming out. The vector is then cut to that length so that the IDAT chunk carries no padding.
    uLongf size = (uLongf)data.size();
    ASSERT_EQ(compress(data.data(), &size, rows, sizeof rows), Z_OK);
    data.resize(size);
    Byte_Buffer buf;
    const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    byte_buffer_append(&buf, sig, 8);
    // Big-endian width 2 and height 2, then bit depth 4 and colour type 4 (grey and alpha). A
    // pixel takes 8 bits, so a row is one filter byte and two data bytes, which gives the 6 bytes
    // above.
    const uint8_t ihdr[13] = {0, 0, 0, 2, 0, 0, 0, 2, 4, 4, 0, 0, 0};
    // Packs the four letters with the first in the lowest byte, so "IHDR" becomes 0x52444849. The
    // chunk writer is handed its type in this order.
    auto type = [](const char* t) { return (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24; };
    _png_write_chunk(&buf, type("IHDR"), ihdr, 13);
    _png_write_chunk(&buf, type("IDAT"), data.data(), data.size());
    _png_write_chunk(&buf, type("IEND"), nullptr, 0);
    // Copied out before the buffer is freed, because everything below reads the file from this
    // vector.
    const Bytes grey_alpha4(buf.data, buf.data + buf.size);
    byte_buffer_free(&buf);

    int w = 0, h = 0, n = 0;
    // The reference decode. The assertion after it makes sure that stb_image really takes this
    // file; without that, the fallback could not be tested with it.
    stbi_uc* stb = stbi_load_from_memory(grey_alpha4.data(), (int)grey_alpha4.size(), &w, &h, &n, 4);
    ASSERT_NE(stb, nullptr);
    Image img;
    ASSERT_TRUE(load_image_from_memory_into(grey_alpha4, &img, nullptr));
    EXPECT_TRUE(img.stb_owned);
    // The pixels came from stb_image, so no header of our own PNG reader goes with them. The
    // damaged-file test at the end relies on this flag before it compares sizes.
    EXPECT_FALSE(img.header.valid);
    EXPECT_EQ(std::memcmp(img.pixels, stb, (size_t)w * h * 4), 0);
    image_free(&img);
    stbi_image_free(stb);
    // The float family never retries a PNG: the record stays as passed.
    std::vector<float> buffer(2 * 2 * 4, -1.0f);
    Image hdr;
    hdr.pixels = (uint8_t*)buffer.data();
    hdr.caller_buffer = true;
    // The capacity is in bytes: 16 floats are 64 bytes, exactly what 2 x 2 RGBA float pixels need.
    // The refusal therefore cannot be blamed on a buffer that is too small.
    hdr.caller_capacity = (int64_t)(buffer.size() * 4);
    EXPECT_FALSE(load_image_hdr_from_memory_into(grey_alpha4, &hdr, nullptr));
    EXPECT_EQ(hdr.pixels, (uint8_t*)buffer.data());
    EXPECT_TRUE(hdr.caller_buffer);

    // A chunk that declares more bytes than the file holds: refused at once
    // (stb_image would reserve the declared 2 GiB before failing).
    Bytes huge = png_file(16, 16);
    // 33 bytes are the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4
    // CRC). The 8 bytes after them are replaced by a new chunk's length and type.
    huge.resize(33 + 8);
    const uint8_t idat[8] = {0x7F, 0xFF, 0xFF, 0xF0, 'I', 'D', 'A', 'T'};
    std::memcpy(huge.data() + 33, idat, 8);
    // The declared length 0x7FFFFFF0 is still within what PNG permits for a chunk, so it is the
    // comparison with the 4096 bytes of the file that has to reject it.
    huge.resize(4096, 0);
    Image refused;
    EXPECT_FALSE(_png_stb_fallback_allowed(huge));
    EXPECT_FALSE(load_image_from_memory_into(huge, &refused, nullptr));
    EXPECT_TRUE(is_zeroed(refused));
}

// A damaged PNG gets one verdict in both families: refused, or decoded by our
// reader with what is wrong said in its loss, never decoded by stb_image
// without a word (which checks neither the Adler-32, nor where the stream
// ends, nor a CRC). The program's roads say these verdicts (program tests).
TEST(ImageLoadSniffing, ADamagedPngGetsTheSameVerdictInBothFamilies) {
    using lmk_test::Png_Fault;
    // The loss column has three meanings: null for a refusal, an empty string for a clean decode
    // with nothing to report, and a text for a decode that must come with exactly that warning.
    const struct {
        Png_Fault fault;
        const char* loss;  // null: refused
    } cases[] = {
        {Png_Fault::None, ""},
        {Png_Fault::Match_Past_The_End, nullptr},
        {Png_Fault::Literals_Past_The_End, nullptr},
        {Png_Fault::Adler_Wrong, "its image data fails its Adler-32 check: some pixels may not be the ones stored"},
        {Png_Fault::Window_Too_Large, nullptr},
        {Png_Fault::Height_Changed, nullptr},
        {Png_Fault::Palette_Byte_Changed, "its palette (PLTE chunk) fails its CRC check: some colours may be wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lmk_test::png_fault_name(c.fault));
        const Bytes file = lmk_test::damaged_png(c.fault);
        Image eight, wide;
        const bool eight_ok = load_image_from_memory_into(file, &eight, nullptr);
        const bool wide_ok = load_image_hdr_from_memory_into(file, &wide, nullptr);
        EXPECT_EQ(eight_ok, c.loss != nullptr);
        EXPECT_EQ(wide_ok, c.loss != nullptr);
        if (!eight_ok) EXPECT_TRUE(is_zeroed(eight));
        if (eight_ok && wide_ok) {
            // Pixels owned by stb_image would mean that the fallback had decoded the file, and the
            // damage would then go unreported.
            EXPECT_FALSE(eight.stb_owned);
            EXPECT_EQ(eight.width, 16);
            EXPECT_EQ(eight.height, 8);
            EXPECT_EQ(image_decode_loss_text(eight.loss), c.loss);
            EXPECT_EQ(image_decode_loss_text(wide.loss), c.loss);
            const char* kind = image_decode_loss_kind(eight.loss);
            // An image without loss has no kind at all, so null is expected for the empty text.
            // EXPECT_STREQ accepts null pointers and treats null as equal only to null.
            EXPECT_STREQ(kind, *c.loss ? "damaged" : nullptr);
        }
        image_free(&eight);
        image_free(&wide);
    }
}

// Takes one file per format through the probe, both families and a caller buffer. The reference is
// stb_image called directly on the same bytes, so the loader may add nothing of its own to the
// pixels.
TEST(ImageLoadSniffing, StbFormatsProbeAndDecodeAsStbImageDoes) {
    struct Case {
        const char* kind;
        Image_Format_Kind format;
        uint8_t bit_depth;
        bool hdr;
    } cases[] = {
        {"jpg", Image_Format_Kind::JPEG, 8, false},
        {"bmp", Image_Format_Kind::BMP, 8, false},
        {"tga", Image_Format_Kind::Unknown, 8, false},
        {"hdr", Image_Format_Kind::Radiance_HDR, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Bytes file = stb_file(c.kind, 12, 7);
        ASSERT_FALSE(file.empty());
        Image_Header h;
        ASSERT_TRUE(load_image_header_from_memory(file, &h));
        // TGA has no signature at its start, so the probe reports the format as Unknown and still
        // has to succeed with the right size.
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.bit_depth, c.bit_depth);
        EXPECT_EQ(h.is_hdr, c.hdr);
        EXPECT_EQ(h.width, 12);
        EXPECT_EQ(h.height, 7);
        // These fields describe PNG and OpenEXR files. For a file probed through stb_image they
        // must stay at their defaults, so that no caller acts on metadata the file never had.
        EXPECT_EQ(h.color_type, 0);
        EXPECT_EQ(h.stored_width, 0);
        EXPECT_FALSE(h.png.has_srgb || h.png.has_exif || h.png.gamma);

        int w, hh, n;
        stbi_uc* ref8 = stbi_load_from_memory(file.data(), (int)file.size(), &w, &hh, &n, 4);
        float* reff = stbi_loadf_from_memory(file.data(), (int)file.size(), &w, &hh, &n, 4);
        Image a, b;
        ASSERT_TRUE(load_image_from_memory_into(file, &a, nullptr));
        ASSERT_TRUE(load_image_hdr_from_memory_into(file, &b, nullptr));
        EXPECT_TRUE(a.stb_owned && b.stb_owned);
        EXPECT_EQ(a.pixel_type, Image_Pixel_Type::U8);
        EXPECT_EQ(b.pixel_type, Image_Pixel_Type::F32);
        // stb_image reports the channels the file holds, not the 4 that were asked for: the JPEG
        // gives 3 here although its decoded pixels are RGBA.
        EXPECT_EQ(a.source_channels, n);
        EXPECT_EQ(std::memcmp(a.pixels, ref8, (size_t)w * hh * 4), 0);
        // Four floats make 16 bytes a pixel, so 12 x 7 pixels compare 1344 bytes here against 336
        // in the 8-bit family.
        EXPECT_EQ(std::memcmp(b.pixels, reff, (size_t)w * hh * 16), 0);

        // Into a caller buffer: copied, stb_image's buffer released.
        Bytes buffer((size_t)w * hh * 4 + 8, 0xEE);
        Image into;
        into.pixels = buffer.data();
        into.caller_buffer = true;
        into.caller_capacity = (int64_t)buffer.size() - 8;
        ASSERT_TRUE(load_image_from_memory_into(file, &into, nullptr));
        EXPECT_TRUE(into.caller_buffer);
        EXPECT_FALSE(into.stb_owned);
        EXPECT_EQ(std::memcmp(buffer.data(), ref8, (size_t)w * hh * 4), 0);
        EXPECT_EQ(buffer[buffer.size() - 8], 0xEE);

        stbi_image_free(ref8);
        stbi_image_free(reff);
        image_free(&a);
        image_free(&b);
    }
}

TEST(ImageLoadSniffing, StbHeaderOfZeroSizeIsNotValid) {
    uint8_t bmp[54] = {'B', 'M'};
    // A 14-byte file header and a 40-byte info header, so pixel data would start at offset 54. The
    // width at offset 18 is left at zero while height, planes and bit count are plausible.
    bmp[10] = 54, bmp[14] = 40, bmp[22] = 4, bmp[26] = 1, bmp[28] = 24;  // width 0, height 4
    Image_Header h;
    EXPECT_FALSE(load_image_header_from_memory(bmp, &h));
    EXPECT_FALSE(h.valid);
}

// A CgBI PNG (raw deflate, BGRA, premultiplied): stb_image would report
// success with the channels swapped; we refuse it.
TEST(ImageLoadSniffing, CgbiPngIsRefusedRatherThanDecodedWithSwappedChannels) {
    const uint8_t pixel_row[] = {0, 10, 20, 30, 255};  // filter 0, one BGRA pixel
    Bytes raw(64);
    z_stream z = {};
    // Negative window bits make zlib write a bare deflate stream, without the two-byte zlib header
    // and the Adler-32 trailer that a standard PNG has.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = (Bytef*)pixel_row;
    z.avail_in = sizeof pixel_row;
    z.next_out = raw.data();
    z.avail_out = (uInt)raw.size();
    // Z_STREAM_END also shows that the whole stream fitted into the 64 bytes. Plain Z_OK would
    // mean that output was still pending.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    raw.resize(z.total_out);
    deflateEnd(&z);

    Byte_Buffer buf;
    const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    byte_buffer_append(&buf, sig, 8);
    const uint8_t cgbi[4] = {0x50, 0x00, 0x20, 0x02};
    const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
    auto type = [](const char* t) { return (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24; };
    // Written before IHDR, where a standard PNG allows no other chunk.
    _png_write_chunk(&buf, type("CgBI"), cgbi, 4);
    _png_write_chunk(&buf, type("IHDR"), ihdr, 13);
    _png_write_chunk(&buf, type("IDAT"), raw.data(), raw.size());
    _png_write_chunk(&buf, type("IEND"), nullptr, 0);
    const Bytes file(buf.data, buf.data + buf.size);
    byte_buffer_free(&buf);

    int w, h, n;
    stbi_uc* stb = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &n, 4);
    ASSERT_NE(stb, nullptr) << "stb_image accepts the file: the refusal below is ours";
    stbi_image_free(stb);

    Image img;
    EXPECT_FALSE(load_image_from_memory_into(file, &img, nullptr));
    EXPECT_TRUE(is_zeroed(img));
    Image_Header hd;
    // The probe refuses too, so a caller that probes first is not promised an image that the
    // loader will then turn down.
    EXPECT_FALSE(load_image_header_from_memory(file, &hd));
}

// A Huffman table of more than 256 codes makes the packaged stb_image write
// past its table: such a JPEG never reaches it.
TEST(ImageLoadSniffing, JpegWithAnOversizedHuffmanTableIsRefused) {
    const Bytes good = stb_file("jpg", 16, 8);
    EXPECT_EQ(_check_jpeg_for_stb(good, false), Jpeg_Check::Safe);
    // The first 30 bytes end before the frame header, so even a header-only check cannot reach a
    // verdict. Incomplete is kept apart from Unsafe, since more bytes could still turn out well.
    EXPECT_EQ(_check_jpeg_for_stb(std::span(good).first(30), true), Jpeg_Check::Incomplete);

    // SOI, then a DHT whose 16 code counts add up to 16 x 20 = 320.
    Bytes bad = {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0x53, 0x00};
    for (int i = 0; i < 16; i++) bad.push_back(20);
    bad.resize(bad.size() + 320, 0x01);
    // Skips the two SOI bytes of the good file, because this one already has its own. The rest is
    // a proper image, so nothing but the table gives a reason to refuse.
    bad.insert(bad.end(), good.begin() + 2, good.end());  // a whole image after it
    for (bool header_only : {false, true}) EXPECT_EQ(_check_jpeg_for_stb(bad, header_only), Jpeg_Check::Unsafe);
    Image img;
    EXPECT_FALSE(load_image_from_memory_into(bad, &img, nullptr));
    EXPECT_FALSE(load_image_hdr_from_memory_into(bad, &img, nullptr));
    Image_Header h;
    EXPECT_FALSE(load_image_header_from_memory(bad, &h));
}

// The packaged stb_image reads past its buffer when it converts a 16-bit PNM.
TEST(ImageLoadSniffing, SixteenBitPnmIsProbedButNotDecoded) {
    // A maximum value above 255 makes PNM samples two bytes wide. 510 is enough for that, and the
    // two headers differ in nothing else.
    const std::string header8 = "P5\n3 2\n255\n", header16 = "P5\n3 2\n510\n";
    Bytes pnm8(header8.begin(), header8.end()), pnm16(header16.begin(), header16.end());
    pnm8.resize(pnm8.size() + 6, 0x40);
    // 3 x 2 samples of two bytes are 12 bytes, so the file is complete and the refusal cannot come
    // from missing data.
    pnm16.resize(pnm16.size() + 12, 0x40);
    Image_Header h;
    ASSERT_TRUE(load_image_header_from_memory(pnm16, &h));
    EXPECT_EQ(h.bit_depth, 16);
    Image img;
    EXPECT_FALSE(load_image_from_memory_into(pnm16, &img, nullptr));
    EXPECT_FALSE(load_image_hdr_from_memory_into(pnm16, &img, nullptr));
    // The 8-bit twin must decode, which shows that the sample width is what gets refused and not
    // PNM as such.
    ASSERT_TRUE(load_image_from_memory_into(pnm8, &img, nullptr));
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.pixels[0], 0x40);
    image_free(&img);
}

// A caller buffer smaller than the decoded image is never written past.
TEST(ImageLoadSniffing, CallerBufferTooSmallFailsWithoutWriting) {
    // One file for each decoder behind the loaders: our PNG reader, the OpenEXR reader and
    // stb_image. Each has its own way of reaching the caller's buffer, so each needs the check.
    const Bytes files[] = {png_file(8, 8), exr_file(8, 8), stb_file("bmp", 8, 8)};
    for (const Bytes& file : files) {
        for (bool hdr : {false, true}) {
            const size_t need = 8 * 8 * (hdr ? 16 : 4);
            Bytes buffer(need, 0x77);
            Image img;
            img.pixels = buffer.data();
            img.caller_buffer = true;
            // One byte short of the 256 (8-bit) or 1024 (float) that are needed. The memory itself
            // has the full size, so a loader that ignored the capacity would show as changed bytes
            // rather than as a crash.
            img.caller_capacity = (int64_t)need - 1;
            const bool ok = hdr ? load_image_hdr_from_memory_into(file, &img, nullptr)
                                : load_image_from_memory_into(file, &img, nullptr);
            EXPECT_FALSE(ok);
            EXPECT_EQ(buffer, Bytes(need, 0x77));
        }
    }
}

// ---------------------------------------------------------------------------
// Paths

TEST(ImageLoadPaths, OpenExrFallsBackToPngNextToItThenInTheParent) {
    Temp_Dir dir;
    const fs::path old_cwd = fs::current_path();
    // The cases use relative paths, some without a directory, so the process works inside the
    // scratch directory for a while. The current directory belongs to the whole process and has to
    // be put back at the end.
    fs::current_path(dir.path);
    struct Case {
        const char* name;
        // Files to create before asking. The extra "r/textures/x" puts something into the
        // asked-for directory without offering a wood.png there, so the search has to go on to the
        // parent.
        std::vector<std::string> files;
        std::string ask;
        bool allow;
        std::string expect;  // empty: no result
    } cases[] = {
        {"existing file as it is", {"a/wood.exr"}, "a/wood.exr", true, "a/wood.exr"},
        {"sibling png", {"textures/wood.png"}, "textures/wood.exr", true, "textures/wood.png"},
        {"png in the parent", {"r/wood.png", "r/textures/x"}, "r/textures/wood.exr", true, "r/wood.png"},
        {"sibling first", {"r/wood.png", "r/textures/wood.png"}, "r/textures/wood.exr", true, "r/textures/wood.png"},
        {"one directory: ./", {"wood.png"}, "b/wood.exr", true, "./wood.png"},
        {"no directory: ./", {}, "wood.exr", true, ""},
        {"no fallback asked", {"textures/wood.png"}, "textures/wood.exr", false, ""},
        {"upper-case suffix", {"textures/wood.png", "textures/wood.PNG"}, "textures/wood.EXR", true, ""},
        {"not an exr", {"textures/wood.png"}, "textures/wood.jpg", true, ""},
        {"short path", {}, "exr", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte is no valid image of either format, and the expected paths come back all the
        // same: the resolver goes by names and existence and leaves the contents to the loader.
        for (const std::string& f : c.files) write_file(f, Bytes{1});
        // Opened before the call and closed after the last use of r.path, which is copied into a
        // std::string for the comparison while the scope is still open.
        common::Temp_Scope scope;
        Resolved_Path r = _resolve_image_file_path(c.ask, c.allow);
        EXPECT_EQ(r.ok, !c.expect.empty());
        EXPECT_EQ(std::string(r.path), c.expect);
        // Without this the cases would affect each other: the wood.png of the "one directory" case
        // would be found by the "no directory" case after it, which expects nothing. Emptied
        // directories may stay.
        for (const std::string& f : c.files) fs::remove(f);
    }
    // Without a directory the name itself comes first, then "./".
    write_file("wood.png", Bytes{1});
    {
        common::Temp_Scope scope;
        EXPECT_EQ(std::string(_resolve_image_file_path("wood.exr", true).path), "wood.png");
    }
    // Must happen before dir goes out of scope, since its destructor deletes the directory the
    // process is standing in.
    fs::current_path(old_cwd);
}

// Checks the raw file read first, then the path loaders built for the same files, including which
// allocator ends up holding the pixels.
TEST(ImageLoadPaths, FileReadsAndPathEntries) {
    Temp_Dir dir;
    const Bytes png = png_file(5, 3);
    write_file(dir.path / "t.png", png);
    write_file(dir.path / "empty.png", Bytes{});
    const std::string path = (dir.path / "t.png").string();

    std::pmr::memory_resource* mr = std::pmr::get_default_resource();
    File_Read_Result r = _read_file_non_zeroed(path, mr);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), png);
    EXPECT_EQ((uintptr_t)r.bytes.data() % 16, 0u);
    // A memory resource must get back the size and alignment it was asked for, so this passes the
    // allocated size that the result carries and not the length of bytes.
    mr->deallocate(r.bytes.data(), (size_t)r.allocated, 16);
    // A missing file, an empty one and a directory. The last matters because POSIX lets a
    // directory be opened for reading, so a successful open alone does not prove that there is a
    // file.
    for (const fs::path& bad : {dir.path / "missing.png", dir.path / "empty.png", dir.path}) {
        EXPECT_FALSE(_read_file_non_zeroed(bad.string(), mr).ok) << bad;
        Image img;
        img.width = 3;
        EXPECT_FALSE(load_image_from_file_into(bad.string(), &img, mr));
        EXPECT_TRUE(is_zeroed(img));
    }
    Image none;
    EXPECT_FALSE(load_image_hdr_from_file_into("", &none, mr));

    // Pixels decoded into the temporary arena stay valid after the call.
    Image from_memory;
    ASSERT_TRUE(load_image_from_memory_into(png, &from_memory, mr));
    // Stays open until the test ends, so the arena pixels outlive every check on them. They go
    // away with the scope, which is why in_arena is not passed to image_free.
    common::Temp_Scope scope;
    Image in_arena;
    ASSERT_TRUE(load_image_from_file_into(path, &in_arena, common::temp_allocator()));
    Bytes filler(1 << 16, 0xAB);  // further arena use must not land on the pixels
    // 64 KiB against an image of 5 x 3 x 4 = 60 bytes. Had the loader rewound the arena past its
    // own result, this block would be handed the same memory and the copy would overwrite the
    // pixels.
    void* more = common::temp_allocator()->allocate(filler.size(), 16);
    std::memcpy(more, filler.data(), filler.size());
    EXPECT_TRUE(same_pixels(in_arena, from_memory));
    image_free(&from_memory);

    Image hdr;
    ASSERT_TRUE(load_image_hdr_from_file_into(path, &hdr, mr));
    EXPECT_EQ(hdr.pixel_type, Image_Pixel_Type::F32);
    image_free(&hdr);
}

// ---------------------------------------------------------------------------
// Freeing

TEST(ImageFree, ReleasesOnceByOwnership) {
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::get_default_resource());
    const Bytes png = png_file(6, 6);
    Image own;
    ASSERT_TRUE(load_image_from_memory_into(png, &own, &tracking));
    // Exactly one live block: the pixels. Any working memory that the decoder took from this
    // allocator must have been returned by now.
    EXPECT_EQ(common::tracking_live_count(&tracking), 1u);
    image_free(&own);
    // Harmless because the first call set pixels to null. image_free gets no allocator, so the
    // record itself has to remember where its pixels came from.
    image_free(&own);  // a bad or double free would stop the program
    EXPECT_EQ(own.pixels, nullptr);
    EXPECT_EQ(own.width, 6);  // nothing else changes
    EXPECT_EQ(common::tracking_live_count(&tracking), 0u);
    common::tracking_allocator_destroy(&tracking);

    const Bytes jpg = stb_file("jpg", 6, 6);
    Image stb;
    ASSERT_TRUE(load_image_from_memory_into(jpg, &stb, nullptr));
    ASSERT_TRUE(stb.stb_owned);
    image_free(&stb);
    image_free(&stb);  // AddressSanitizer reports a second release
    EXPECT_EQ(stb.pixels, nullptr);

    Bytes buffer(6 * 6 * 4);
    Image caller;
    caller.pixels = buffer.data();
    caller.caller_buffer = true;
    caller.caller_capacity = (int64_t)buffer.size();
    // The buffer belongs to a vector, so releasing it through stb_image would free it twice.
    // caller_buffer therefore has to be looked at before stb_owned.
    caller.stb_owned = true;  // the caller's flag wins whatever else is set
    image_free(&caller);
    EXPECT_EQ(caller.pixels, nullptr);
    EXPECT_TRUE(caller.caller_buffer);

    Image empty;
    image_free(&empty);
    EXPECT_TRUE(is_zeroed(empty));
}

// ---------------------------------------------------------------------------
// The corpus

namespace {
// With damaged set, the extension is ignored and everything below a Damaged directory is taken.
// Otherwise those files are left out and the extension must match exactly, dot included.
std::vector<fs::path> corpus_files(const char* extension, bool damaged) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(lmk_test::corpus_path(""))) {
        if (!e.is_regular_file()) continue;
        const bool in_damaged = e.path().string().find("/Damaged/") != std::string::npos;
        if (damaged ? in_damaged : (!in_damaged && e.path().extension() == extension)) out.push_back(e.path());
    }
    // Directory iteration has no fixed order. Shards may run in separate processes, and only the
    // same sorted list in each of them makes sure that no file is skipped or read twice.
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// The corpus is read in shards (every CORPUS_SHARDS-th file of the sorted
// list), each its own test, so that a test run spreads the work over its cores.
constexpr int CORPUS_SHARDS = 8;
// The parameter is the index a shard starts from: with 8 shards, shard 3 reads files 3, 11, 19 and
// so on.
class ImageLoadCorpusShard : public ::testing::TestWithParam<int> {};

TEST_P(ImageLoadCorpusShard, PngAndOpenExrThroughBothFamiliesEqualTheDirectDecoders) {
    LMK_NEED_CORPUS();
    // Counts each family of a file separately. It guards against a pass in which nothing was
    // compared because every direct decode had failed.
    int compared = 0;
    for (const char* ext : {".png", ".exr"}) {
        const bool is_png = !std::strcmp(ext, ".png");
        const std::vector<fs::path> files = corpus_files(ext, false);
        for (size_t i = (size_t)GetParam(); i < files.size(); i += CORPUS_SHARDS) {
            const fs::path& p = files[i];
            SCOPED_TRACE(p.string());
            const Bytes file = read_file(p);
            for (bool hdr : {false, true}) {
                Image direct, family;
                const bool direct_ok =
                    is_png ? _decode_png_from_memory_into(file.data(), (int64_t)file.size(), &direct, hdr, nullptr)
                           : _decode_exr_from_memory_into(file.data(), (int64_t)file.size(), &direct, hdr, nullptr);
                const bool family_ok = hdr ? load_image_hdr_from_memory_into(file, &family, nullptr)
                                           : load_image_from_memory_into(file, &family, nullptr);
                if (direct_ok) {
                    ASSERT_TRUE(family_ok);
                    EXPECT_TRUE(same_pixels(direct, family));
                    EXPECT_EQ(family.header.width, direct.header.width);
                    compared++;
                } else if (is_png && !hdr) {
                    // Our reader refused it: stb_image's answer, whatever it is.
                    int w, h, n;
                    stbi_uc* stb = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &n, 4);
                    // The loader succeeds exactly when stb_image can decode the file and the
                    // fallback check lets it through. A file that stb_image accepts but the check
                    // forbids must still be refused.
                    EXPECT_EQ(family_ok, stb != nullptr && _png_stb_fallback_allowed(file));
                    // Also right after a failed decode, since stb_image releases through free,
                    // which ignores null.
                    stbi_image_free(stb);
                } else {
                    // No second decoder exists for a refused OpenEXR file, nor for a PNG in the
                    // float family, so the loader has to pass the refusal on.
                    EXPECT_FALSE(family_ok);
                }
                image_free(&direct);
                image_free(&family);
            }
            Image_Header h;
            if (load_image_header_from_memory(file, &h)) EXPECT_GT(h.width, 0);
        }
    }
    // 100 / 8 is 12 in integer division, so each shard needs at least 13 successful comparisons.
    EXPECT_GT(compared, 100 / CORPUS_SHARDS);
}

// Range leaves out its end and gives 0 to 7. It has to use the same constant as the step in the
// loop, or some files would belong to no shard.
INSTANTIATE_TEST_SUITE_P(Corpus, ImageLoadCorpusShard, ::testing::Range(0, CORPUS_SHARDS));

// Damaged files (the OpenEXR reader's past crashers and the PNG suite's
// must-reject files) give, in every build, either a refusal that leaves the
// record zeroed or a whole image: four channels, the size the header probe
// reports, and every pixel byte there.
TEST(ImageLoadCorpus, DamagedFilesAreRefusedOrGiveAWholeImage) {
    LMK_NEED_CORPUS();
    std::vector<fs::path> files = corpus_files("", true);
    // rfind with position 0 can match only at the start, so this is a test for names beginning
    // with x.
    for (const auto& e : fs::directory_iterator(std::filesystem::path(lmk_test::corpus_path("png"))))
        if (e.path().filename().string().rfind("x", 0) == 0) files.push_back(e.path());
    ASSERT_GT(files.size(), 20u);
    int refused = 0;
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const Bytes file = read_file(p);
        Image_Header h;
        // Kept instead of asserted: with a damaged file the probe may succeed where the decode
        // fails, and only the sizes are required to agree.
        const bool probed = load_image_header_from_memory(file, &h);
        for (bool hdr : {false, true}) {
            Image img;
            const bool loaded = hdr ? load_image_hdr_from_memory_into(file, &img, nullptr)
                                    : load_image_from_memory_into(file, &img, nullptr);
            if (!loaded) {
                EXPECT_TRUE(is_zeroed(img));
                refused++;
                continue;
            }
            EXPECT_EQ(img.channels, 4);
            ASSERT_GT(img.width, 0);
            ASSERT_GT(img.height, 0);
            ASSERT_NE(img.pixels, nullptr);
            // An image that stb_image decoded has no valid header of its own, so its size is
            // compared only when our reader produced it.
            if (probed && img.header.valid) {
                EXPECT_EQ(img.width, h.width);
                EXPECT_EQ(img.height, h.height);
            }
            const int64_t bytes = pixel_bytes(img);
            EXPECT_EQ(bytes, img.width * img.height * 4 * image_pixel_type_bytes(img.pixel_type));
            uint64_t sum = 0;  // every byte readable
            for (int64_t i = 0; i < bytes; i++) sum += ((const uint8_t*)img.pixels)[i];
            (void)sum;
            image_free(&img);
        }
    }
    // Each file is tried twice, so 30 files make 60 attempts and at least 31 of them must be
    // refused.
    EXPECT_GT(refused, int(files.size()));  // most of them, in both families
}
