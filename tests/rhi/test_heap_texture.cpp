// Buffer heaps, texture heaps and placed textures.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <memory_resource>

#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"
#include "rhi/heap.h"
#include "rhi/texture.h"

using namespace rhi;

namespace {

// Gives each test its own device, made in SetUp and destroyed in TearDown. Tests release their
// heaps and textures in the body, so these go before the device they were made on.
struct rhi_heap : ::testing::Test {
    Device device;
    void SetUp() override {
        // In this style a death test starts the test binary again and reruns the test body up to
        // the EXPECT_DEATH, instead of forking a process that may have threads. Code ahead of a
        // death check therefore runs again in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(_create_device(&device));
    }
    void TearDown() override { _destroy_device(&device); }
};
using rhi_texture = rhi_heap;

TEST_F(rhi_heap, HeapsAreZeroedHostMemoryAtTheirGpuAddress) {
    Gpu_Heap heap;
    // The create functions for heaps return true on failure, so ASSERT_FALSE means that the heap
    // was made.
    ASSERT_FALSE(create_gpu_heap(&device, 1000, Heap_Kind::Upload, &heap));
    EXPECT_EQ(heap.size, 1000u);
    EXPECT_EQ(heap.kind, Heap_Kind::Upload);
    EXPECT_EQ(heap.device, &device);
    Heap_Mapping m = gpu_heap_cpu_range(heap);
    ASSERT_NE(m.bytes, nullptr);
    EXPECT_EQ(m.length, 1000u);
    EXPECT_EQ(m.range.address, (uint64_t)(uintptr_t)m.bytes);  // GPU address = host address
    EXPECT_EQ(m.range.size, 1000u);
    EXPECT_EQ(m.range.address % 4096, 0u);
    // The reported length stays 1000, but BUFFER_SLACK_BYTES more can be read behind it and are
    // zero as well. ASSERT stops at the first wrong byte, so a failure does not print a thousand
    // lines.
    for (int i = 0; i < 1000 + (int)BUFFER_SLACK_BYTES; ++i) ASSERT_EQ(m.bytes[i], 0) << i;  // slack readable
    gpu_heap_set_label(&heap, "RenderTarget_Frame_Uniforms_Heap");
    EXPECT_EQ(heap.buffer->label, "RenderTarget_Frame_Uniforms_Heap");
    // Destroying clears the record's buffer pointer, and that is what lets the second call below
    // find nothing to do.
    destroy_gpu_heap(&heap);
    EXPECT_EQ(heap.buffer, nullptr);
    destroy_gpu_heap(&heap);  // an empty heap: nothing
}

TEST_F(rhi_heap, SuballocationBounds) {
    Gpu_Heap heap;
    ASSERT_FALSE(create_gpu_heap(&device, 4096, Heap_Kind::Gpu_Only, &heap));
    // 3840 + 256 = 4096, so the end of the range may equal the heap size.
    Gpu_Range r = gpu_heap_suballocate(heap, 4096 - 256, 256);  // ends exactly at the end
    EXPECT_EQ(r.address, gpu_heap_range(heap).address + 3840);
    EXPECT_EQ(r.size, 256u);
    // One byte more gives 3840 + 257 = 4097, the smallest overrun at this offset.
    EXPECT_DEATH(gpu_heap_suballocate(heap, 4096 - 256, 257), "Suballocation exceeds heap size");
    // In 64 bits ~0 + 2 wraps to 1, which a plain offset + size <= 4096 comparison would accept.
    EXPECT_DEATH(gpu_heap_suballocate(heap, ~0ull, 2), "Suballocation exceeds heap size");  // no wrap-around
    EXPECT_DEATH(gpu_heap_suballocate(Gpu_Heap{}, 0, 1), "Gpu_Heap is invalid");
    destroy_gpu_heap(&heap);
}

TEST_F(rhi_heap, ReadBackCopiesTheWholeHeap) {
    Gpu_Heap readback, gpu_only;
    ASSERT_FALSE(create_gpu_heap(&device, 300, Heap_Kind::Readback, &readback));
    ASSERT_FALSE(create_gpu_heap(&device, 300, Heap_Kind::Gpu_Only, &gpu_only));
    uint8_t* bytes = gpu_heap_cpu_range(readback).bytes;
    // Multiplying by 7 makes neighbouring bytes differ (index 37 gives 259, stored as 3), so a
    // shifted or partly filled copy shows up in the memcmp.
    for (int i = 0; i < 300; ++i) bytes[i] = uint8_t(i * 7);
    Heap_Bytes copy = read_gpu_heap_bytes(readback, std::pmr::new_delete_resource());
    ASSERT_TRUE(copy.ok);
    ASSERT_EQ(copy.bytes.size(), 300u);
    EXPECT_EQ(std::memcmp(copy.bytes.data(), bytes, 300), 0);
    // The CPU does not see a Gpu_Only heap.
    EXPECT_EQ(gpu_heap_cpu_range(gpu_only).bytes, nullptr);
    // A null CPU pointer does not mean that creation failed: the heap still has a GPU address for
    // kernels to use.
    EXPECT_NE(gpu_heap_cpu_range(gpu_only).range.address, 0u);
    EXPECT_DEATH(read_gpu_heap_bytes(gpu_only, std::pmr::new_delete_resource()), "Cannot read from Gpu_Only heap");
    destroy_gpu_heap(&gpu_only);
    destroy_gpu_heap(&readback);
}

TEST_F(rhi_heap, RefusedMemoryLeavesAnEmptyRecord) {
    Gpu_Heap heap;
    // 2^60 bytes is more than the host can provide. Refused memory is reported through the return
    // value, while a size of zero, further down, is a caller's mistake and ends the process.
    EXPECT_TRUE(create_gpu_heap(&device, 1ull << 60, Heap_Kind::Upload, &heap));
    EXPECT_EQ(heap.buffer, nullptr);
    // A failed creation must not leave an entry in the registry, since no record would exist to
    // remove it later.
    EXPECT_TRUE(device.buffer_registry.empty());
    Texture_Heap th;
    EXPECT_TRUE(create_texture_heap(&device, 1ull << 60, false, &th));
    EXPECT_EQ(th.heap, nullptr);
    EXPECT_DEATH(create_gpu_heap(&device, 0, Heap_Kind::Upload, &heap), "Heap byte count must be > 0");
    EXPECT_DEATH(create_texture_heap(&device, 0, false, &th), "Heap size must be > 0");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
TEST_F(rhi_heap, OverrunsPastTheSlackFaultAtOnce) {
    Gpu_Heap heap;
    ASSERT_FALSE(create_gpu_heap(&device, 100, Heap_Kind::Upload, &heap));
    // Volatile keeps the compiler from dropping the reads whose results are not used, above all
    // the one that has to fault.
    volatile uint8_t* p = gpu_heap_cpu_range(heap).bytes;
    // The last slack byte is still readable and the next one is poisoned, so the limit follows the
    // requested 100 bytes and not the end of a memory page.
    EXPECT_EQ(p[100 + BUFFER_SLACK_BYTES - 1], 0);
    EXPECT_DEATH((void)p[100 + BUFFER_SLACK_BYTES], "use-after-poison");
    destroy_gpu_heap(&heap);
}
#endif
#endif

// Textures.

TEST(rhi_texture_format, TableAndUsage) {
    // One expected row of the format table. copy_bytes is not the size of a compressed block: both
    // BC formats expect 4 here, while the size checks in the tests below count 8 bytes for a BC1
    // block and 16 for a BC7 block.
    struct Row {
        Texture_Format format;
        uint32_t platform;
        uint32_t copy_bytes;
    };
    const Row rows[] = {
        {Texture_Format::R8_Unorm, 10, 1},        {Texture_Format::RGBA8_Unorm, 70, 4},
        {Texture_Format::RGBA8_Srgb, 71, 4},      {Texture_Format::BGRA8_Unorm, 80, 4},
        {Texture_Format::BGRA8_Srgb, 81, 4},      {Texture_Format::R16_Float, 25, 2},
        {Texture_Format::R32_Float, 55, 4},       {Texture_Format::RGBA16_Float, 115, 8},
        {Texture_Format::RGBA32_Float, 125, 16},  {Texture_Format::Depth32_Float, 252, 4},
        {Texture_Format::Depth24_Stencil8, 260, 4}, {Texture_Format::BC1_RGBA_Unorm, 130, 4},
        {Texture_Format::BC7_RGBA_Unorm, 152, 4},
    };
    for (const Row& r : rows) {
        Texture_Format_Info info;
        // ASSERT ends the test on a failed lookup, so info is not compared when it may not have
        // been filled.
        ASSERT_TRUE(texture_format_info(r.format, &info));
        EXPECT_EQ(info.platform_format, r.platform) << enum_name(r.format);
        EXPECT_EQ(info.copy_bytes, r.copy_bytes) << enum_name(r.format);
    }
    Texture_Format_Info info;
    // A value outside the table is refused with false and does not end the process.
    EXPECT_FALSE(texture_format_info((Texture_Format)18, &info));
    // Usage: bit 8 asks for render-target use and drops shader write.
    const uint32_t usage[][2] = {{1, 1}, {3, 3}, {7, 7}, {8, 4}, {9, 5}, {11, 7}, {19, 3}, {15, 7}};
    // By these rows 8 becomes 4, so 9 = 8 + 1 gives 5. Having 4 and 8 together still gives one 4,
    // so 15 gives 7 just as 11 does. The 16 in 19 has no counterpart and leaves 3.
    for (auto& u : usage) EXPECT_EQ(texture_usage_mapping(u[0]), u[1]) << u[0];
}

// The fixture is the heap tests' own under a second name, so the device is set up in the same way.
// The reported size is the byte count of the pixels or blocks, rounded up to the alignment of 256.
TEST_F(rhi_texture, AllocationInfo) {
    Texture_Desc d;
    d.width = 3;
    d.height = 2;
    d.format = Texture_Format::RGBA32_Float;
    Texture_Allocation_Info a = get_texture_allocation_info(&device, d);
    EXPECT_EQ(a.error, 0u);
    // 3 x 2 pixels of 16 bytes are 96 bytes, rounded up to 256.
    EXPECT_EQ(a.size, 256u);
    EXPECT_EQ(a.alignment, 256u);
    d.width = 1000;
    d.height = 10;
    a = get_texture_allocation_info(&device, d);
    // 1000 x 10 x 16 = 160000 is already 625 x 256, so nothing is added.
    EXPECT_EQ(a.size, 160000u);
    d.format = Texture_Format::BC7_RGBA_Unorm;
    d.width = 9;  // 3 x 3 blocks of 16 bytes
    d.height = 9;
    // 9 pixels need 3 blocks each way, as a started block counts in full: 3 x 3 x 16 = 144,
    // rounded up to 256.
    EXPECT_EQ(get_texture_allocation_info(&device, d).size, 256u);
    d.format = (Texture_Format)40;
    a = get_texture_allocation_info(&device, d);
    // An unknown format comes back as error 2 with size and alignment zero. Undefined and zero
    // extents, below, end the process instead.
    EXPECT_EQ(a.error, 2u);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.alignment, 0u);
    d.format = Texture_Format::Undefined;
    EXPECT_DEATH(get_texture_allocation_info(&device, d), "Texture format cannot be Undefined");
    d.format = Texture_Format::R8_Unorm;
    d.width = 0;
    EXPECT_DEATH(get_texture_allocation_info(&device, d), "Desc.width > 0 is required");
    d.width = 1;
    d.height = 0;
    EXPECT_DEATH(get_texture_allocation_info(&device, d), "Desc.height > 0 is required");
}

// A heap shared between two owners keeps its pixels until its last record
// goes: a texture placed again at another texture's offset through the second
// record reads the first one's pixels after the first texture and record are
// gone (under AddressSanitizer, a heap freed early faults).
TEST_F(rhi_texture, ASharedHeapKeepsItsPixelsUntilItsLastRecordGoes) {
    Texture_Desc d;
    d.width = d.height = 16;
    d.format = Texture_Format::RGBA8_Unorm;
    d.usage = TEXTURE_USAGE_SHADER_READ;
    // 16 x 16 x 4 = 1024 bytes, a multiple of 256, so this size can also serve as the offset of a
    // second placement.
    const uint64_t size = get_texture_allocation_info(&device, d).size;
    Texture_Heap first, other;
    ASSERT_FALSE(create_texture_heap(&device, 2 * size, false, &first));
    ASSERT_FALSE(create_texture_heap(&device, size, false, &other));
    _Texture a, elsewhere;
    // Placed at a non-zero offset, so that the lookup through the second record has to return a
    // real offset and not a default zero.
    ASSERT_EQ(create_placed_texture(&device, &first, size, &d, &a), 0u);
    ASSERT_EQ(create_placed_texture(&device, &other, 0, &d, &elsewhere), 0u);
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    texture_write_data(&a, pixels.data(), 16 * 4, 16, 16);

    Texture_Heap second;
    share_texture_heap(first, &second);
    uint64_t offset = 0;
    ASSERT_TRUE(texture_heap_offset_of(second, a, &offset));
    EXPECT_EQ(offset, size);
    // This texture lies at offset 0 of a different heap. The lookup must tell heaps apart and not
    // merely return an offset.
    EXPECT_FALSE(texture_heap_offset_of(second, elsewhere, &offset));
    destroy_texture(&a);
    // From here the second record is the only owner left, and the pixels have to survive on its
    // account.
    destroy_texture_heap(&first);

    _Texture b;
    // Placing a texture does not clear the memory under it, which is why the old pixels can be
    // compared through the new view.
    ASSERT_EQ(create_placed_texture(&device, &second, offset, &d, &b), 0u);
    const Lmk_Texture_View& v = b.texture->view;
    size_t differ = 0;
    // Rows are compared one by one because the view's row pitch need not equal the 64 bytes of a
    // packed row. The sum counts the rows that differ.
    for (uint32_t y = 0; y < 16; ++y) differ += std::memcmp(v.data + y * v.row_pitch, &pixels[y * 64], 64) != 0;
    EXPECT_EQ(differ, 0u);
    destroy_texture(&b);
    destroy_texture_heap(&second);
    destroy_texture(&elsewhere);
    destroy_texture_heap(&other);
}

TEST_F(rhi_texture, PlacementRefusalsTakeNoSlot) {
    Texture_Heap shared, priv;
    ASSERT_FALSE(create_texture_heap(&device, 4096, false, &shared));
    ASSERT_FALSE(create_texture_heap(&device, 4096, true, &priv));
    Texture_Desc d;
    d.width = 16;
    d.height = 16;
    d.format = Texture_Format::RGBA8_Unorm;  // 1024 bytes
    d.usage = 11;
    // One placement that must be refused, with the expected code: 1 when the heap and the
    // placement do not match, 2 for an unknown format. Offset 3328 is 13 x 256 and so aligned, but
    // 3328 + 1024 = 4352 passes the end at 4096.
    struct Case {
        Texture_Heap* heap;
        uint64_t offset;
        Heap_Kind memory;
        Texture_Format format;
        uint32_t error;
    };
    const Case cases[] = {
        {&priv, 0, Heap_Kind::Upload, Texture_Format::RGBA8_Unorm, 1},      // storage differs
        {&shared, 0, Heap_Kind::Gpu_Only, Texture_Format::RGBA8_Unorm, 1},  // storage differs
        {&shared, 100, Heap_Kind::Upload, Texture_Format::RGBA8_Unorm, 1},  // not aligned
        {&shared, 3328, Heap_Kind::Upload, Texture_Format::RGBA8_Unorm, 1}, // does not fit
        {&shared, 0, Heap_Kind::Upload, (Texture_Format)25, 2},             // beyond the table
    };
    for (const Case& c : cases) {
        d.memory = c.memory;
        d.format = c.format;
        _Texture t;
        EXPECT_EQ(create_placed_texture(&device, c.heap, c.offset, &d, &t), c.error) << c.offset;
        EXPECT_EQ(t.texture, nullptr);
    }
    // Sizes whose byte count does not fit in 64 bits (or whose block count
    // would wrap in 32) fit in no heap: the reported size saturates.
    struct Huge {
        Texture_Format format;
        uint32_t width, height;
    };
    // The first row needs 2^30 x 2^30 x 16 = 2^64 bytes, one more than 64 bits can hold. In the
    // second, rounding up to blocks adds 3 to the width, and in 32 bits 0xFFFFFFFE + 3 wraps to 1,
    // which would leave zero blocks and a texture that seems to fit.
    const Huge huge[] = {
        {Texture_Format::RGBA32_Float, 1u << 30, 1u << 30},  // 2^64 bytes: saturated
        {Texture_Format::BC7_RGBA_Unorm, 0xFFFFFFFEu, 1},    // 2^30 blocks per row
        {Texture_Format::BC1_RGBA_Unorm, 1, 0xFFFFFFFFu},
    };
    d.memory = Heap_Kind::Upload;
    for (const Huge& h : huge) {
        d.format = h.format;
        d.width = h.width;
        d.height = h.height;
        _Texture t;
        EXPECT_EQ(create_placed_texture(&device, &shared, 0, &d, &t), 1u) << enum_name(h.format);
        EXPECT_EQ(t.texture, nullptr);
        EXPECT_GT(get_texture_allocation_info(&device, d).size, 4096u) << enum_name(h.format);
    }
    // The descriptor still holds the last row of the table: (2^32 - 1 + 3) / 4 = 2^30 block rows,
    // times 8 bytes, is 2^33.
    EXPECT_EQ(get_texture_allocation_info(&device, d).size, 1ull << 33);  // 2^30 rows of one 8-byte block
    d.width = 16;
    d.height = 16;
    // Eight placements have been refused by now. A refusal that kept its slot would leave the free
    // list shorter than this.
    EXPECT_EQ(device.resource_free_list.size(), 100000u);
    // The fitting placements.
    d.format = Texture_Format::RGBA8_Unorm;
    d.memory = Heap_Kind::Gpu_Only;
    _Texture a, b;
    // 3072 + 1024 = 4096: the texture ends exactly at the end of the heap.
    ASSERT_EQ(create_placed_texture(&device, &priv, 3072, &d, &a), 0u);
    EXPECT_EQ(a.texture->shared_storage, false);
    // The requested usage 11 is stored in its mapped form, 7.
    EXPECT_EQ(a.texture->usage, 7u);
    // The view points straight into the heap's memory, so the texture has no pixel storage of its
    // own.
    EXPECT_EQ(a.texture->view.data, priv.heap->contents + 3072);
    d.memory = Heap_Kind::Readback;  // any kind but Gpu_Only is shared
    ASSERT_EQ(create_placed_texture(&device, &shared, 0, &d, &b), 0u);
    EXPECT_EQ(b.width, 16u);
    EXPECT_EQ(b.format, Texture_Format::RGBA8_Unorm);
    EXPECT_EQ(b.texture->view.kind, LMK_OBJECT_KIND_TEXTURE);
    EXPECT_EQ(b.texture->view.format, (uint32_t)Texture_Format::RGBA8_Unorm);
    EXPECT_EQ(b.texture->view.srgb, 0u);
    EXPECT_EQ(b.texture->view.row_pitch, 64u);
    _Texture srgb;
    d.format = Texture_Format::BGRA8_Srgb;
    // Offset 1024 is the first byte behind the texture placed at 0, so the two lie side by side in
    // one heap.
    ASSERT_EQ(create_placed_texture(&device, &shared, 1024, &d, &srgb), 0u);
    EXPECT_EQ(srgb.texture->view.srgb, 1u);  // decoded before filtering by shading code
    destroy_texture(&srgb);
    EXPECT_DEATH(create_placed_texture(&device, &shared, 0, nullptr, &b), "Texture descriptor is nil");
    Texture_Heap none;
    EXPECT_DEATH(create_placed_texture(&device, &none, 0, &d, &b), "Texture_Heap is invalid");
    destroy_texture(&a);
    destroy_texture(&b);
    destroy_texture_heap(&priv);
    destroy_texture_heap(&shared);
}

TEST_F(rhi_texture, WriteDataCoversAndClipsRegions) {
    Texture_Heap heap;
    ASSERT_FALSE(create_texture_heap(&device, 4096, false, &heap));
    Texture_Desc d;
    d.width = 4;
    d.height = 3;
    d.format = Texture_Format::R8_Unorm;
    _Texture t;
    ASSERT_EQ(create_placed_texture(&device, &heap, 0, &d, &t), 0u);
    uint8_t src[8 * 8];
    // The values run from 1 to 64. Zero does not occur in the source, so a zero in the texture
    // means a byte that was not written.
    for (int i = 0; i < 64; ++i) src[i] = uint8_t(i + 1);
    // The second row is read from src[8], which holds 9, and lands at byte 4 of the texture. The
    // other pixels keep their zeros.
    texture_write_data(&t, src, 8, 2, 2);  // a 2 x 2 corner from rows 8 bytes apart
    const uint8_t expect_corner[12] = {1, 2, 0, 0, 9, 10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(t.texture->view.data, expect_corner, 12), 0);
    // Zero for the row bytes, width and height selects the full extent with rows 4 bytes apart, so
    // the 12 pixels take the values 1 to 12 in order.
    texture_write_data(&t, src, 0, 0, 0);  // whole texture, tightly packed
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t.texture->view.data[i], i + 1);
    // Clipping shortens the rows but keeps the source step of 8 bytes: row 2 starts at src[16],
    // value 17.
    texture_write_data(&t, src, 8, 100, 100);  // clipped to 4 x 3
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(t.texture->view.data[y * 4 + x], y * 8 + x + 1);
    // The heap goes on behind the 12 bytes of the texture, so an overrun would not fault and has
    // to be looked for.
    EXPECT_EQ(t.texture->view.data[12], 0);  // nothing past the texture
    EXPECT_DEATH(texture_write_data(&t, nullptr, 0, 0, 0), "Pixels pointer is nil");
    _Texture empty;
    // An empty texture is dealt with before the pixel pointer is checked, so the null pointer does
    // not end the process here.
    texture_write_data(&empty, nullptr, 0, 0, 0);  // nothing for an empty texture
    destroy_texture(&t);
    destroy_texture_heap(&heap);
}

}  // namespace
