// GPU texture upload: the batch loader (probing, formats, white fallbacks, CPU
// float copies, scheduling), the single-texture loaders, failure of every
// device step, a file that changes between probe and decode, and the half
// conversion.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "common/file_problem.h"
#include "common/memory.h"
#include "image/crc32_internal.h"
#include "image/image_gpu_internal.h"
#include "image/image_internal.h"
#include "image/exr_internal.h"
#include "image/exr_writer.h"
#include "image/image_gpu.h"
#include "image/image_load.h"
#include "image/png_writer.h"
#include "support/corpus.h"
#include "support/hostile_paths.h"
#include "test_image_files.h"
#include "rhi/fault_injection.h"
#include "rhi/queue.h"
#include "rhi/texture.h"

namespace fs = std::filesystem;
using namespace image_test;
using rhi::Texture_Format;
using namespace image;

namespace {

// A PNG whose header says 512 x 512 but whose image data is garbage.
Bytes corrupt_png_512() {
    Bytes file = png_file(512, 512);
    for (size_t i = 60; i < file.size() - 12; i++) file[i] ^= 0x5A;
    return file;
}

// The texture's pixels, rows packed.
Bytes texture_bytes(const rhi::_Texture& t) {
    const Lmk_Texture_View& v = t.texture->view;
    const size_t row = (size_t)v.width * t.texture->bytes_per_pixel;
    Bytes out(row * v.height);
    for (uint32_t y = 0; y < v.height; y++) std::memcpy(out.data() + y * row, v.data + y * v.row_pitch, row);
    return out;
}

bool all_white(const Bytes& b, Texture_Format f) {
    Bytes white(b.size());
    _fill_opaque_white(white.data(), white.size(), f);
    return b == white;
}

Bytes decode8(const Bytes& file) {
    Image img;
    EXPECT_TRUE(load_image_from_memory_into(file, &img, nullptr));
    Bytes out(img.pixels, img.pixels + img.width * img.height * 4);
    image_free(&img);
    return out;
}

std::vector<float> decode_f32(const Bytes& file) {
    Image img;
    EXPECT_TRUE(load_image_hdr_from_memory_into(file, &img, nullptr));
    std::vector<float> out((const float*)img.pixels, (const float*)img.pixels + img.width * img.height * 4);
    image_free(&img);
    return out;
}

struct Gpu_Fixture : ::testing::Test {
    rhi::Device device;
    rhi::Queue queue;
    fs::path dir;

    void SetUp() override {
        ASSERT_TRUE(rhi::create_device(&device));
        queue = rhi::create_queue(&device);
        ASSERT_NE(queue.queue, nullptr);
        dir = fs::temp_directory_path() /
              ("lmk_image_gpu_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        rhi::fault_injection_disarm();
        rhi::destroy_queue(&queue);
        rhi::destroy_device(&device);
        fs::remove_all(dir);
    }
    void release(std::vector<rhi::_Texture>& textures, rhi::Texture_Heap* heap) {
        for (size_t i = textures.size(); i-- > 0;) rhi::destroy_texture(&textures[i]);
        rhi::destroy_texture_heap(heap);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Batch

TEST_F(Gpu_Fixture, BatchGivesEverySourceATextureAndWhiteForWhatFails) {
    const Bytes png = png_file(7, 5);
    const Bytes corrupt = corrupt_png_512();
    const Bytes cube = exr_file(256, 1536);  // six faces stacked: a cube map
    const Bytes lone_exr = exr_file(9, 4);
    write_file(dir / "on_disk.png", png_file(3, 2, 9));
    const std::string on_disk = (dir / "on_disk.png").string();
    const std::string missing = (dir / "missing.png").string();

    std::pmr::memory_resource* mr = std::pmr::get_default_resource();
    std::span<float> copy_cube_f32, copy_png_f32, copy_not_f32;
    std::vector<Gpu_Texture_Source> sources(9);
    sources[0].bytes = png;                                           // 8-bit sRGB
    sources[1].bytes = png, sources[1].linear = 1;                    // 8-bit linear
    sources[2].path = missing;                                        // unprobed: 1 x 1 white
    sources[3].bytes = corrupt;                                       // probes 512 x 512, fails to decode
    sources[4].bytes = cube;                                          // 1024 x 512 half
    sources[5].bytes = cube, sources[5].want_f32 = 1;                 // 1024 x 512 float, CPU copy
    sources[5].pixels_allocator = mr, sources[5].pixels_out = &copy_cube_f32;
    sources[6].bytes = png, sources[6].want_f32 = 1;                  // 8-bit image as float, CPU copy
    sources[6].pixels_allocator = mr, sources[6].pixels_out = &copy_png_f32;
    sources[7].bytes = lone_exr;                                      // no CPU copy without want_f32
    sources[7].pixels_allocator = mr, sources[7].pixels_out = &copy_not_f32;
    sources[8].path = on_disk;

    std::vector<rhi::_Texture> textures(sources.size());
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.decoded, 7);  // the missing file and the corrupt PNG fail
    ASSERT_NE(heap.heap, nullptr);

    struct Expect {
        uint32_t w, h;
        Texture_Format format;
    } expect[] = {
        {7, 5, Texture_Format::RGBA8_Srgb},       {7, 5, Texture_Format::RGBA8_Unorm},
        {1, 1, Texture_Format::RGBA8_Srgb},       {512, 512, Texture_Format::RGBA8_Srgb},
        {1024, 512, Texture_Format::RGBA16_Float}, {1024, 512, Texture_Format::RGBA32_Float},
        {7, 5, Texture_Format::RGBA32_Float},     {9, 4, Texture_Format::RGBA16_Float},
        {3, 2, Texture_Format::RGBA8_Srgb},
    };
    for (size_t i = 0; i < sources.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(textures[i].texture, nullptr);
        EXPECT_EQ(textures[i].width, expect[i].w);
        EXPECT_EQ(textures[i].height, expect[i].h);
        EXPECT_EQ(textures[i].format, expect[i].format);
    }
    EXPECT_EQ(texture_bytes(textures[0]), decode8(png));
    EXPECT_EQ(texture_bytes(textures[1]), decode8(png));
    EXPECT_TRUE(all_white(texture_bytes(textures[2]), Texture_Format::RGBA8_Srgb));
    EXPECT_TRUE(all_white(texture_bytes(textures[3]), Texture_Format::RGBA8_Srgb));
    EXPECT_EQ(texture_bytes(textures[8]), decode8(png_file(3, 2, 9)));

    const std::vector<float> cube_f = decode_f32(cube);
    std::vector<uint16_t> cube_h(cube_f.size());
    _convert_f32_to_f16_scalar(cube_f.data(), cube_h.data(), cube_f.size());
    const Bytes t4 = texture_bytes(textures[4]);
    EXPECT_EQ(std::memcmp(t4.data(), cube_h.data(), t4.size()), 0);
    const Bytes t5 = texture_bytes(textures[5]);
    ASSERT_EQ(t5.size(), cube_f.size() * 4);
    EXPECT_EQ(std::memcmp(t5.data(), cube_f.data(), t5.size()), 0);

    const std::vector<float> png_f = decode_f32(png);
    const Bytes t6 = texture_bytes(textures[6]);
    ASSERT_EQ(t6.size(), png_f.size() * 4);
    EXPECT_EQ(std::memcmp(t6.data(), png_f.data(), t6.size()), 0);

    // CPU copies: only for float textures.
    ASSERT_EQ(copy_cube_f32.size(), cube_f.size());
    EXPECT_EQ(std::memcmp(copy_cube_f32.data(), cube_f.data(), cube_f.size() * 4), 0);
    ASSERT_EQ(copy_png_f32.size(), png_f.size());
    EXPECT_TRUE(copy_not_f32.empty());
    mr->deallocate(copy_cube_f32.data(), copy_cube_f32.size() * 4, 4);
    mr->deallocate(copy_png_f32.data(), copy_png_f32.size() * 4, 4);

    // Every texture holds its own slot.
    for (size_t i = 0; i < textures.size(); i++)
        EXPECT_EQ(rhi::descriptor_slot_read(&device, rhi::Descriptor_Heap_Kind::Resources, textures[i].slot),
                  textures[i].texture);
    release(textures, &heap);
}

// A small PNG whose header claims `w` x `h` (the checksum mended): what a tiny
// file that asks for a huge image looks like to the probe.
Bytes png_claiming(uint32_t w, uint32_t h) {
    Bytes file = png_file(4, 4);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++) file[at + k] = (uint8_t)(v >> (24 - 8 * k));
    };
    put32(16, w);
    put32(20, h);
    put32(29, _fast_crc32_simd(file.data() + 12, 17, 0));
    return file;
}

// Every source that gets no pixels of its own says why, with its header size;
// an image over the limit is refused from its header, before anything is made
// for it, and a texture the device has no memory for is refused alone.
TEST_F(Gpu_Fixture, EverySourceReportsWhatBecameOfItAndWhy) {
    const Bytes png = png_file(7, 5);
    const Bytes corrupt = corrupt_png_512();
    const Bytes huge = png_claiming(12000, 12000);  // 576 000 000 bytes decoded, above 512 MiB
    ASSERT_LT(huge.size(), 200u);
    write_file(dir / "huge.png", huge);
    write_file(dir / "notes.png", Bytes{'h', 'e', 'l', 'l', 'o'});
    const Bytes float_huge = png_claiming(6000, 6000);  // 144 MB as 8-bit, 576 MB as floats

    struct Row {
        const char* name;
        Gpu_Texture_Source source;
        Gpu_Texture_Status status;
        int64_t width, height;
        uint64_t decoded_bytes;
        uint32_t texture_width;  // the texture made (square)
    };
    auto from_bytes = [](const Bytes& b, uint8_t want_f32 = 0) {
        Gpu_Texture_Source s;
        s.bytes = b;
        s.want_f32 = want_f32;
        return s;
    };
    const std::string huge_path = (dir / "huge.png").string(), notes = (dir / "notes.png").string(),
                      missing = (dir / "missing.png").string();
    Gpu_Texture_Source by_path[3];
    by_path[0].path = huge_path;
    by_path[1].path = notes;
    by_path[2].path = missing;
    const Row rows[] = {
        {"decoded", from_bytes(png), Gpu_Texture_Status::Decoded, 7, 5, 140, 7},
        {"corrupt data", from_bytes(corrupt), Gpu_Texture_Status::Undecodable, 512, 512, 512 * 512 * 4, 512},
        {"over the limit", from_bytes(huge), Gpu_Texture_Status::Too_Large, 12000, 12000, 576000000, 1},
        {"over the limit as floats", from_bytes(float_huge, 1), Gpu_Texture_Status::Too_Large, 6000, 6000,
         576000000, 1},
        {"over the limit on disk", by_path[0], Gpu_Texture_Status::Too_Large, 12000, 12000, 576000000, 1},
        {"no image", by_path[1], Gpu_Texture_Status::Unreadable, 0, 0, 0, 1},
        {"no file", by_path[2], Gpu_Texture_Status::Not_Found, 0, 0, 0, 1},
    };
    std::vector<Gpu_Texture_Source> sources;
    std::vector<Gpu_Texture_Report> reports(std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        sources.push_back(rows[i].source);
        sources.back().report_out = &reports[i];
    }
    std::vector<rhi::_Texture> textures(sources.size());
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.decoded, 1);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(reports[i].status, rows[i].status);
        EXPECT_EQ(reports[i].width, rows[i].width);
        EXPECT_EQ(reports[i].height, rows[i].height);
        EXPECT_EQ(reports[i].decoded_bytes, rows[i].decoded_bytes);
        ASSERT_NE(textures[i].texture, nullptr);
        EXPECT_EQ(textures[i].width, rows[i].texture_width);
    }
    // Nothing was made at the refused sizes: the heap holds the two real
    // textures and five 1 x 1 stand-ins.
    EXPECT_LT(heap.size, 4u << 20);
    release(textures, &heap);

    // The single-texture loaders refuse it the same way.
    rhi::_Texture single;
    rhi::Texture_Heap single_heap;
    EXPECT_EQ(load_gpu_texture_from_memory_blit(&device, &queue, huge, {}, &single, &single_heap), 2u);
    EXPECT_EQ(load_gpu_texture_from_file_blit(&device, &queue, huge_path, {}, &single, &single_heap), 2u);
    EXPECT_EQ(single.texture, nullptr);

    // The device has no memory for the first layout: the largest texture is
    // refused alone and the others load. The batch's textures are tightly
    // packed rows, decoded in place: it makes no staging heap.
    const Bytes small = png_file(3, 2), large = png_file(40, 30);
    std::vector<Gpu_Texture_Source> pair(3);
    std::vector<Gpu_Texture_Report> pair_reports(3);
    pair[0].bytes = small;
    pair[1].bytes = large;
    pair[2].bytes = png;
    for (int i = 0; i < 3; i++) pair[i].report_out = &pair_reports[i];
    {
        std::vector<rhi::_Texture> made(3);
        rhi::fault_injection_arm(rhi::Fault_Kind::Gpu_Heap, 1);
        const Gpu_Batch_Result q = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, pair, made, &heap);
        EXPECT_FALSE(rhi::fault_injection_fired());
        rhi::fault_injection_disarm();
        EXPECT_EQ(q.error, 0u);
        EXPECT_EQ(q.decoded, 3);
        release(made, &heap);
    }
    for (rhi::Fault_Kind kind : {rhi::Fault_Kind::Texture_Heap}) {
        SCOPED_TRACE((int)kind);
        std::vector<rhi::_Texture> made(3);
        rhi::fault_injection_arm(kind, 1);
        const Gpu_Batch_Result q = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, pair, made, &heap);
        EXPECT_TRUE(rhi::fault_injection_fired());
        rhi::fault_injection_disarm();
        ASSERT_EQ(q.error, 0u);
        EXPECT_EQ(q.decoded, 2);
        EXPECT_EQ(pair_reports[0].status, Gpu_Texture_Status::Decoded);
        EXPECT_EQ(pair_reports[1].status, Gpu_Texture_Status::Out_Of_Memory);
        EXPECT_EQ(pair_reports[1].width, 40);
        EXPECT_EQ(pair_reports[1].decoded_bytes, 40u * 30 * 4);
        EXPECT_EQ(pair_reports[2].status, Gpu_Texture_Status::Decoded);
        EXPECT_EQ(made[1].width, 1u);
        EXPECT_EQ(texture_bytes(made[0]), decode8(small));
        EXPECT_EQ(texture_bytes(made[2]), decode8(png));
        release(made, &heap);
    }
}

TEST_F(Gpu_Fixture, EmptyBatchMakesNothing) {
    rhi::Texture_Heap heap;
    heap.size = 77;
    const Gpu_Batch_Result r = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, {}, {}, &heap);
    EXPECT_EQ(r.decoded, 0);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(heap.heap, nullptr);
    EXPECT_EQ(heap.size, 0u);
}

// The textures of the teapot asset: JPEG through stb_image at full size.
TEST_F(Gpu_Fixture, TeapotJpegsLoadAtTheirProbedSizeWithStbImagesPixels) {
    LMK_NEED_CORPUS();
    const fs::path textures_dir = std::filesystem::path(lmk_test::corpus_path("usd")) / "full_assets" / "Teapot" / "textures";
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(textures_dir))
        if (e.path().extension() == ".jpg") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    ASSERT_FALSE(paths.empty());
    std::vector<Gpu_Texture_Source> sources(paths.size());
    for (size_t i = 0; i < paths.size(); i++) sources[i].path = paths[i];
    std::vector<rhi::_Texture> textures(sources.size());
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.decoded, (int64_t)paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        int w, h, n;
        stbi_uc* ref = stbi_load(paths[i].c_str(), &w, &h, &n, 4);
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(textures[i].width, (uint32_t)w);
        EXPECT_EQ(textures[i].height, (uint32_t)h);
        const Bytes t = texture_bytes(textures[i]);
        EXPECT_EQ(std::memcmp(t.data(), ref, t.size()), 0);
        stbi_image_free(ref);
    }
    release(textures, &heap);
}

// A PNG whose header chunks run past the first 4096 bytes, with an EXIF
// orientation that exchanges width and height at the end of them.
TEST_F(Gpu_Fixture, FileProbeReadsOnForALongPngHeader) {
    const Bytes plain = png_file(6, 3);
    Byte_Buffer buf;
    byte_buffer_append(&buf, plain.data(), 33);  // signature and IHDR
    auto type = [](const char* t) {
        return (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24;
    };
    Bytes text(9000, 'a');
    std::memcpy(text.data(), "Comment\0", 8);
    _png_write_chunk(&buf, type("tEXt"), text.data(), text.size());
    const uint8_t exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    _png_write_chunk(&buf, type("eXIf"), exif, sizeof exif);
    byte_buffer_append(&buf, plain.data() + 33, plain.size() - 33);
    const Bytes file(buf.data, buf.data + buf.size);
    byte_buffer_free(&buf);
    write_file(dir / "long.png", file);

    const Probed_Size p = _probe_image_header_and_size_from_file((dir / "long.png").string(), true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, 3);  // rotated
    EXPECT_EQ(p.height, 6);

    Gpu_Texture_Source source;
    const std::string path = (dir / "long.png").string();
    source.path = path;
    std::vector<rhi::_Texture> textures(1);
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r =
        load_gpu_textures_from_sources_mt_blit_into(&device, &queue, std::span(&source, 1), textures, &heap);
    EXPECT_EQ(r.decoded, 1);
    EXPECT_EQ(texture_bytes(textures[0]), decode8(file));
    release(textures, &heap);
}

// The same for an OpenEXR whose header holds a long attribute.
TEST_F(Gpu_Fixture, FileProbeReadsOnForALongOpenExrHeader) {
    const int w = 5, h = 3;
    Bytes file = exr_file(w, h);
    image::Exr_Metadata meta;
    ASSERT_TRUE(image::_parse_exr_metadata(file.data(), (int64_t)file.size(), &meta));
    // A 10000-byte "comments" string right after the version field; the line
    // offsets (absolute, right after the header) move with it.
    Bytes attr;
    for (const char* t : {"comments", "string"}) attr.insert(attr.end(), t, t + std::strlen(t) + 1);
    const int32_t length = 10000;
    attr.insert(attr.end(), (const uint8_t*)&length, (const uint8_t*)&length + 4);
    attr.resize(attr.size() + length, 'x');
    const int64_t table = meta.offset_table_offset;
    for (int line = 0; line < h; line++) {
        uint64_t offset;
        std::memcpy(&offset, file.data() + table + 8 * line, 8);
        offset += attr.size();
        std::memcpy(file.data() + table + 8 * line, &offset, 8);
    }
    file.insert(file.begin() + 8, attr.begin(), attr.end());
    const std::vector<float> expect = decode_f32(file);  // still a valid file
    write_file(dir / "long.exr", file);

    const Probed_Size p = _probe_image_header_and_size_from_file((dir / "long.exr").string(), true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_TRUE(p.hdr);

    Gpu_Texture_Source source;
    const std::string path = (dir / "long.exr").string();
    source.path = path;
    source.want_f32 = 1;
    std::vector<rhi::_Texture> textures(1);
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r =
        load_gpu_textures_from_sources_mt_blit_into(&device, &queue, std::span(&source, 1), textures, &heap);
    EXPECT_EQ(r.decoded, 1);
    const Bytes t = texture_bytes(textures[0]);
    ASSERT_EQ(t.size(), expect.size() * 4);
    EXPECT_EQ(std::memcmp(t.data(), expect.data(), t.size()), 0);
    release(textures, &heap);
}

// ---------------------------------------------------------------------------
// Scheduling

TEST(GpuDecodePlan, WorkersAndLargestFirstOrder) {
    constexpr uint64_t MiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        uint32_t cpus;
        uint32_t workers;
        std::vector<uint32_t> order;
    } cases[] = {
        {"one source runs on the calling thread", {16 * MiB}, 8, 1, {0}},
        {"4, 16, 1 MiB on 8 CPUs", {4 * MiB, 16 * MiB, 1 * MiB}, 8, 3, {1, 0, 2}},
        {"one CPU keeps source order", {4 * MiB, 16 * MiB, 1 * MiB}, 1, 1, {0, 1, 2}},
        {"more sources than CPUs", {1, 5, 5, 0, 9}, 2, 2, {4, 1, 2, 0, 3}},
        {"equal sizes keep source order", {7, 7, 7}, 4, 3, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> order(c.sizes.size());
        EXPECT_EQ(_plan_gpu_decode(c.sizes.data(), (uint32_t)c.sizes.size(), c.cpus, order.data()), c.workers);
        EXPECT_EQ(order, c.order);
    }
    EXPECT_GE(_gpu_decode_cpu_count(), 1u);
}

TEST(GpuDecodeRun, ThreadsStartedAndEverySourceDecodedOnce) {
    const Bytes png = png_file(4, 4);
    std::vector<Gpu_Texture_Source> sources(5);
    for (auto& s : sources) s.bytes = png;
    std::vector<rhi::Texture_Desc> descs(sources.size());
    std::vector<uint8_t> probed(sources.size(), 1);
    std::vector<uint32_t> order(sources.size());
    std::vector<uint64_t> offsets(sources.size()), sizes(sources.size(), 64);
    for (size_t i = 0; i < sources.size(); i++) {
        descs[i].width = 4, descs[i].height = 4, descs[i].format = Texture_Format::RGBA8_Unorm;
        offsets[i] = i * 512;
        order[i] = (uint32_t)i;
    }
    probed[3] = 0;
    Bytes staging(sources.size() * 512, 0);
    for (uint32_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        Gpu_Decode_Batch job;
        job.sources = sources;
        job.descs = descs.data();
        job.probed = probed.data();
        job.order = order.data();
        job.staging_base = staging.data();
        job.staging_offsets = offsets.data();
        job.staging_sizes = sizes.data();
        EXPECT_EQ(_run_gpu_decode_batch(&job, workers), workers - 1);
        EXPECT_EQ(job.succeeded.load(), 4u);
        const Bytes ref = decode8(png);
        for (size_t i = 0; i < sources.size(); i++) {
            Bytes got(staging.begin() + (long)offsets[i], staging.begin() + (long)offsets[i] + 64);
            if (i == 3)
                EXPECT_EQ(got, Bytes(64, 255));
            else
                EXPECT_EQ(got, ref);
        }
    }
}

// ---------------------------------------------------------------------------
// A file that changes between probing and decoding

TEST_F(Gpu_Fixture, FileSwappedAfterProbeGivesWhiteWithoutWritingOutsideItsRange) {
    struct Case {
        const char* name;
        Bytes before, after;
        Texture_Format format;
    } cases[] = {
        {"PNG grows", png_file(4, 4), png_file(64, 64), Texture_Format::RGBA8_Srgb},
        {"PNG grows, float", png_file(4, 4), png_file(64, 64), Texture_Format::RGBA32_Float},
        {"PNG grows, half", png_file(4, 4), png_file(64, 64), Texture_Format::RGBA16_Float},
        {"OpenEXR grows", exr_file(4, 4), exr_file(32, 32), Texture_Format::RGBA32_Float},
        {"OpenEXR replaced by a larger PNG", exr_file(4, 4), png_file(16, 16), Texture_Format::RGBA8_Srgb},
        {"PNG shrinks", png_file(8, 8), png_file(4, 4), Texture_Format::RGBA8_Srgb},
    };
    const fs::path path = dir / "swap.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.before);
        const Probed_Size p = _probe_image_header_and_size_from_file(path.string(), false);
        ASSERT_TRUE(p.ok);
        write_file(path, c.after);
        // Exactly the probed range, on the heap: a write past it is an ASan report.
        const uint64_t length = (uint64_t)(p.width * p.height) * _gpu_texture_bytes_per_pixel(c.format);
        std::vector<uint8_t> range(length, 0);
        EXPECT_FALSE(_decode_file_into_gpu_bytes(path.string(), false, range.data(), length, p.width, p.height,
                                                 c.format));
        EXPECT_TRUE(all_white(range, c.format));
    }
}

// ---------------------------------------------------------------------------
// Single-texture loaders

TEST_F(Gpu_Fixture, SingleTextureLoaders) {
    const Bytes png = png_file(5, 6);
    const Bytes exr = exr_file(3, 2);
    write_file(dir / "one.png", png);
    struct Case {
        const char* name;
        Bytes bytes;
        Gpu_Texture_Options options;
        uint32_t error;
        Texture_Format format;
    } cases[] = {
        {"PNG, default format", png, {}, 0, Texture_Format::RGBA8_Srgb},
        {"PNG, linear", png, {Texture_Format::RGBA8_Unorm, false, false, 0}, 0, Texture_Format::RGBA8_Unorm},
        {"PNG ignores the float choice", png, {Texture_Format::Undefined, true, true, 0}, 0, Texture_Format::RGBA8_Srgb},
        {"OpenEXR as half", exr, {Texture_Format::Undefined, true, false, 0}, 0, Texture_Format::RGBA16_Float},
        {"OpenEXR as float", exr, {Texture_Format::Undefined, true, true, 0}, 0, Texture_Format::RGBA32_Float},
        {"OpenEXR as 8-bit", exr, {}, 0, Texture_Format::RGBA8_Srgb},
        // One byte per pixel cannot hold a decoded image: refused, not overrun.
        {"PNG into R8", png, {Texture_Format::R8_Unorm, false, false, 0}, 2, Texture_Format::Undefined},
        {"garbage", Bytes(100, 7), {}, 2, Texture_Format::Undefined},
        {"corrupt PNG", corrupt_png_512(), {}, 2, Texture_Format::Undefined},
    };
    const size_t registry = device.buffer_registry.size();
    const std::vector<uint32_t> free_list = device.resource_free_list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rhi::_Texture texture;
        rhi::Texture_Heap heap;
        EXPECT_EQ(load_gpu_texture_from_memory_blit(&device, &queue, c.bytes, c.options, &texture, &heap), c.error);
        if (c.error == 0) {
            EXPECT_EQ(texture.format, c.format);
            if (c.format == Texture_Format::RGBA8_Srgb && c.bytes == png) EXPECT_EQ(texture_bytes(texture), decode8(png));
        } else {
            EXPECT_EQ(texture.texture, nullptr);
            EXPECT_EQ(heap.heap, nullptr);
        }
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);
        EXPECT_EQ(device.buffer_registry.size(), registry);
        EXPECT_EQ(device.resource_free_list, free_list);
    }

    rhi::_Texture texture;
    rhi::Texture_Heap heap;
    EXPECT_EQ(load_gpu_texture_from_file_blit(&device, &queue, (dir / "one.png").string(), {}, &texture, &heap), 0u);
    EXPECT_EQ(texture_bytes(texture), decode8(png));
    rhi::destroy_texture(&texture);
    rhi::destroy_texture_heap(&heap);
    EXPECT_EQ(load_gpu_texture_from_file_blit(&device, &queue, (dir / "none.png").string(), {}, &texture, &heap), 2u);
    EXPECT_EQ(texture.texture, nullptr);
}

// The single-texture loader (every image a user opens, drops or browses to
// when a scene is on the device) and the header check before it say the true
// reason for what they refuse: too large (from the header), a kind not read,
// damaged pixels, memory that cannot be had; and what a decode lost.
TEST_F(Gpu_Fixture, SingleTextureLoaderAndHeaderCheckSayWhy) {
    const Bytes png = png_file(5, 6);
    Bytes pxr24 = exr_file(3, 2);
    const std::string attr("compression\0compression\0", 24);
    const auto at = std::search(pxr24.begin(), pxr24.end(), attr.begin(), attr.end());
    ASSERT_NE(at, pxr24.end());
    at[24 + 4] = 5;  // PXR24
    Bytes bad_crc = png;
    bad_crc[32] ^= 1;
    struct Case {
        const char* name;
        Bytes bytes;
        bool starved;  // the device has no memory for the texture heap
        Gpu_Texture_Status status;
        std::string reason;
    } cases[] = {
        {"decoded", png, false, Gpu_Texture_Status::Decoded, ""},
        {"too large", png_claiming(12000, 12000), false, Gpu_Texture_Status::Too_Large,
         "12000 x 12000 decodes to 549.3 MiB, above the 512 MiB allowed for one texture"},
        {"far too large", png_claiming(24000, 24000), false, Gpu_Texture_Status::Too_Large,
         "24000 x 24000 decodes to 2.1 GiB, above the 512 MiB allowed for one texture"},
        {"kind not read", pxr24, false, Gpu_Texture_Status::Unsupported,
         "OpenEXR with compression PXR24 is not read"},
        {"damaged", corrupt_png_512(), false, Gpu_Texture_Status::Undecodable,
         "its PNG pixel data is damaged"},
        {"no memory", png, true, Gpu_Texture_Status::Out_Of_Memory,
         "out of memory: its 5 x 6 pixels need 0.1 KiB decoded"},
        {"header CRC wrong", bad_crc, false, Gpu_Texture_Status::Decoded,
         "its IHDR chunk fails its CRC check (the header was read as it stands)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu_Texture_Report report;
        Gpu_Texture_Options options;
        options.allow_f16 = true;
        options.report_out = &report;
        rhi::_Texture texture;
        rhi::Texture_Heap heap;
        if (c.starved) rhi::fault_injection_arm(rhi::Fault_Kind::Texture_Heap, 1);
        const uint32_t error = load_gpu_texture_from_memory_blit(&device, &queue, c.bytes, options, &texture, &heap);
        rhi::fault_injection_disarm();
        EXPECT_EQ(error == 0, c.status == Gpu_Texture_Status::Decoded);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(gpu_texture_report_reason(report), c.reason);
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);

        // The header check of a file says the same for what its header shows.
        write_file(dir / "image", c.bytes);
        const Gpu_Texture_Report checked = gpu_texture_check_file((dir / "image").string(), true);
        const bool header_shows = c.status == Gpu_Texture_Status::Too_Large || c.status == Gpu_Texture_Status::Unsupported;
        EXPECT_EQ(checked.status, header_shows ? c.status : Gpu_Texture_Status::Decoded);
        if (header_shows) EXPECT_EQ(gpu_texture_report_reason(checked), c.reason);
    }
    EXPECT_EQ(gpu_texture_check_file((dir / "none.png").string(), true).status, Gpu_Texture_Status::Not_Found);
}

// A path that does not lead to a readable image is refused at once, on every
// road that opens one, with what is in the way in the words every reader of
// this program uses: a named pipe is never waited on (a reader that waited
// would be released by the watchdog below, and the test fails), and what
// reads but is no image says what its first bytes are.
TEST_F(Gpu_Fixture, PathsThatAreNoReadableImageAreRefusedAtOnceWithTheirReason) {
    const std::string d = dir.string();
    write_file(dir / "empty.png", {});
    write_file(dir / "notes.png", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'y', 'o', 'u'});
    write_file(dir / "scan.tif", Bytes{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0, 0, 0});
    Bytes png_sig = png_file(4, 4);
    png_sig.resize(8);
    png_sig.insert(png_sig.end(), 30, 'x');
    write_file(dir / "signature_only.png", png_sig);
    write_file(dir / "magic_only.exr", Bytes{0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0, 'x', 'y', 'z', 0, 0, 0});
    const std::string pipe = d + "/pipe.png";
    const std::string formats = "(PNG, OpenEXR, JPEG, Radiance HDR, BMP, TGA)";
    struct Case {
        std::string path, reason;
        bool file_does_not_read;  // the file itself does not read, whatever is in it
    };
    // The file-system reasons are the ones every road gives.
    std::vector<Case> cases;
    for (const lmk_test::Hostile_Path& h : lmk_test::make_hostile_paths(dir, ".png")) {
        EXPECT_EQ(common::file_problem(h.path), h.reason) << h.path;
        cases.push_back({h.path, h.reason, true});
    }
    ASSERT_EQ(cases[0].path, pipe);
    EXPECT_EQ(common::file_problem(d + "/missing.exr"), "it does not exist");
    const Case more[] = {
        {d + "/missing.exr", "it does not exist", true},
        {d + "/empty.png", "the file is empty", true},
        {d + "/notes.png", "its content is not an image format this program decodes " + formats, false},
        {d + "/scan.tif", "TIFF images are not decoded by this program (PNG, OpenEXR, JPEG, Radiance HDR, BMP and TGA are)", false},
        {d + "/signature_only.png", "its PNG header is damaged", false},
        {d + "/magic_only.exr", "its OpenEXR header is damaged", false},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));

    std::atomic<bool> finished{false}, had_to_release{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                had_to_release = true;  // a reader waits on the pipe: give it a writer that goes at once
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<Gpu_Texture_Source> sources(cases.size());
    std::vector<Gpu_Texture_Report> batch(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        sources[i].path = cases[i].path;
        sources[i].report_out = &batch[i];
    }
    std::vector<rhi::_Texture> textures(sources.size());
    rhi::Texture_Heap heap;
    const Gpu_Batch_Result r = load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.decoded, 0);
    release(textures, &heap);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(gpu_texture_report_reason(batch[i]), cases[i].reason) << "batch";
        EXPECT_EQ(gpu_texture_report_reason(gpu_texture_check_file(cases[i].path, true)), cases[i].reason)
            << "header check";
        Gpu_Texture_Report single;
        Gpu_Texture_Options options;
        options.report_out = &single;
        rhi::_Texture texture;
        rhi::Texture_Heap single_heap;
        EXPECT_EQ(load_gpu_texture_from_file_blit(&device, &queue, cases[i].path, options, &texture, &single_heap), 2u);
        EXPECT_EQ(gpu_texture_report_reason(single), cases[i].reason) << "single loader";
        Image img;
        EXPECT_FALSE(load_image_from_file_into(cases[i].path, &img, nullptr));
        EXPECT_FALSE(load_image_hdr_from_file_into(cases[i].path, &img, nullptr));
        if (cases[i].file_does_not_read) {
            common::Temp_Scope scope;
            const File_Read_Result file = read_file_non_zeroed(cases[i].path, scope.allocator());
            EXPECT_FALSE(file.ok);
            EXPECT_EQ(common::file_check_words(file.check), cases[i].reason) << "file read";
        }
    }
    finished = true;
    watchdog.join();
    EXPECT_FALSE(had_to_release) << "a road waited on the named pipe";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// One cause, one reason, on the texture road and the header check alike: the
// damaged OpenEXR files that never show a header are said to have a damaged
// header (or, without the OpenEXR magic, to be no image format at all), the
// others say what became of them, and no reason is the catch-all.
TEST_F(Gpu_Fixture, DamagedOpenExrFilesAreRefusedWithTheReasonOfTheirCause) {
    LMK_NEED_CORPUS();
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(lmk_test::corpus_path("exr/Damaged")))
        if (e.is_regular_file()) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    ASSERT_GT(paths.size(), 150u);
    std::vector<Gpu_Texture_Source> sources(paths.size());
    std::vector<Gpu_Texture_Report> reports(paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        sources[i].path = paths[i];
        sources[i].report_out = &reports[i];
    }
    std::vector<rhi::_Texture> textures(sources.size());
    rhi::Texture_Heap heap;
    ASSERT_EQ(load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap).error, 0u);
    release(textures, &heap);
    int header_damaged = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        const std::string reason = gpu_texture_report_reason(reports[i]);
        EXPECT_NE(reason, "not an image of a kind and size this program reads");
        if (reports[i].status == Gpu_Texture_Status::Unreadable && reports[i].width == 0) {
            // The file's first bytes say what it meant to be.
            Bytes magic(4);
            std::ifstream(paths[i], std::ios::binary).read(reinterpret_cast<char*>(magic.data()), 4);
            const bool exr = magic == Bytes{0x76, 0x2F, 0x31, 0x01};
            EXPECT_EQ(reason, exr ? "its OpenEXR header is damaged"
                                  : "its content is not an image format this program decodes (PNG, OpenEXR, JPEG, "
                                    "Radiance HDR, BMP, TGA)");
            header_damaged += exr;
        }
        // The header check (the road of an image given by name) says the same.
        const Gpu_Texture_Report checked = gpu_texture_check_file(paths[i], true);
        if (checked.status != Gpu_Texture_Status::Decoded && reports[i].status != Gpu_Texture_Status::Decoded &&
            reports[i].status != Gpu_Texture_Status::Undecodable)
            EXPECT_EQ(gpu_texture_report_reason(checked), reason);
    }
    EXPECT_GT(header_damaged, 100);
}

// ---------------------------------------------------------------------------
// Device failures

// Each creation of each kind of device object the loaders make fails in turn:
// whatever was made is released, and a batch reports what it could not load.
// The batch decodes in place and so makes only its texture heap and its
// textures (a failure of any other kind never reaches it); the single-texture
// loader also makes a staging heap and copies with a command buffer.
TEST_F(Gpu_Fixture, EveryDeviceFailureReleasesEverythingMade) {
    const Bytes png = png_file(8, 8);
    const Bytes exr = exr_file(4, 4);
    std::vector<Gpu_Texture_Source> sources(3);
    sources[0].bytes = png;
    sources[1].bytes = exr;
    sources[2].path = "missing.png";
    const size_t registry = device.buffer_registry.size();
    const std::vector<uint32_t> free_list = device.resource_free_list;
    const uint32_t queue_sets = rhi::queue_attached_residency_set_count(&queue);

    struct Kind {
        rhi::Fault_Kind kind;
        bool batch_makes;  // the batch loader creates objects of this kind
    };
    const Kind kinds[] = {{rhi::Fault_Kind::Texture_Heap, true},   {rhi::Fault_Kind::Placed_Texture, true},
                          {rhi::Fault_Kind::Gpu_Heap, false},      {rhi::Fault_Kind::Cmd_Pool, false},
                          {rhi::Fault_Kind::Residency_Set, false}, {rhi::Fault_Kind::Cmd_Buffer, false}};
    for (const Kind& k : kinds) {
        const rhi::Fault_Kind kind = k.kind;
        // A heap the device refuses costs the batch its largest texture, not
        // the batch: the layout is made again without it.
        const bool refusable = kind == rhi::Fault_Kind::Texture_Heap;
        int failures = 0;
        for (uint32_t n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << "kind " << (int)kind << ", creation " << n);
            std::vector<rhi::_Texture> textures(sources.size());
            rhi::Texture_Heap heap;
            rhi::fault_injection_arm(kind, n);
            const Gpu_Batch_Result r =
                load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
            const bool fired = rhi::fault_injection_fired();
            rhi::fault_injection_disarm();
            if (!k.batch_makes) EXPECT_FALSE(fired);
            if (fired && refusable) {
                EXPECT_EQ(r.error, 0u);
                EXPECT_EQ(r.decoded, 1);  // the PNG, the largest, is refused; the EXR loads
                failures++;
                release(textures, &heap);
            } else if (fired) {
                failures++;
                EXPECT_EQ(r.decoded, 0);
                EXPECT_EQ(heap.heap, nullptr);
                EXPECT_EQ(heap.size, 0u);
                for (const rhi::_Texture& t : textures) EXPECT_EQ(t.texture, nullptr);
            } else {
                EXPECT_EQ(r.error, 0u);
                EXPECT_EQ(r.decoded, 2);
                release(textures, &heap);
            }
            EXPECT_EQ(device.buffer_registry.size(), registry);
            EXPECT_EQ(device.resource_free_list, free_list);
            EXPECT_EQ(rhi::queue_attached_residency_set_count(&queue), queue_sets);
            if (!fired) break;
        }
        if (k.batch_makes) EXPECT_GE(failures, 1) << "kind " << (int)kind;

        // The single-texture loader under the same failure, creation by
        // creation.
        int single_failures = 0;
        for (uint32_t n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << "single loader, kind " << (int)kind << ", creation " << n);
            rhi::_Texture texture;
            rhi::Texture_Heap single;
            rhi::fault_injection_arm(kind, n);
            const uint32_t e = load_gpu_texture_from_memory_blit(&device, &queue, png, {}, &texture, &single);
            const bool single_fired = rhi::fault_injection_fired();
            rhi::fault_injection_disarm();
            if (single_fired && e != 0) {
                single_failures++;
                EXPECT_EQ(e, 1u);
                EXPECT_EQ(texture.texture, nullptr);
                EXPECT_EQ(single.heap, nullptr);
            } else {
                // Not fired, or a failure the loader does not depend on (the
                // command pool's own residency set): the texture loads.
                EXPECT_EQ(e, 0u);
                EXPECT_EQ(texture_bytes(texture), decode8(png));
            }
            rhi::destroy_texture(&texture);
            rhi::destroy_texture_heap(&single);
            EXPECT_EQ(device.buffer_registry.size(), registry);
            EXPECT_EQ(device.resource_free_list, free_list);
            EXPECT_EQ(rhi::queue_attached_residency_set_count(&queue), queue_sets);
            if (!single_fired) break;
        }
        EXPECT_GE(single_failures, 1) << "kind " << (int)kind;
    }
}

// ---------------------------------------------------------------------------
// Half conversion

TEST(HalfConversion, RoundsToNearestEvenAndKeepsSpecials) {
    auto f = [](uint32_t bits) {
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    struct Case {
        float value;
        uint16_t half;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},              // largest half
        {65519.99f, 0x7BFF},             // just below the rounding boundary
        {65520.0f, 0x7C00},              // ties to even: infinity
        {1e10f, 0x7C00},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
        {NAN, 0x7E00},
        {f(0x7F800001), 0x7E00},         // signalling NaN comes back quiet
        {f(0xFFC02000), 0xFE01},         // payload top bits kept
        {1.0f + 1.0f / 2048, 0x3C00},    // halfway: ties to even (down)
        {1.0f + 3.0f / 2048, 0x3C02},    // halfway: ties to even (up)
        {1.0f + 1.0f / 2048 + 1e-7f, 0x3C01},
        {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},  // halfway to the smallest subnormal: even zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},  // 1.5 subnormal steps: ties to even
        {std::ldexp(1.0f, -26), 0x0000},
        {std::ldexp(1023.5f, -24), 0x0400},  // rounds up into the normals
    };
    std::vector<float> in;
    std::vector<uint16_t> want;
    for (const Case& c : cases) {
        EXPECT_EQ(_float_to_half(c.value), c.half) << c.value;
        in.push_back(c.value);
        want.push_back(c.half);
    }
    // The array form (vector instructions where present) agrees, in every lane.
    for (size_t shift = 0; shift < 8; shift++) {
        std::vector<float> rotated(in.size());
        std::vector<uint16_t> expect(in.size()), got(in.size());
        for (size_t i = 0; i < in.size(); i++) {
            rotated[i] = in[(i + shift) % in.size()];
            expect[i] = want[(i + shift) % in.size()];
        }
        _convert_f32_to_f16(rotated.data(), got.data(), got.size());
        EXPECT_EQ(got, expect);
    }
}
