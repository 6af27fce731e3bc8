// Decoded-image records: sizes, ownership and names.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>

#include "common/format.h"
#include "image/image.h"

using namespace image;

// Checks the helpers that answer questions about an Image from its fields alone: who owns the
// pixels, which allocator goes with them and how many bytes they take. Each test fills in a record
// by hand and decodes nothing, so a failure points at the helper or the record's defaults. The
// last test pins enumerator values and their printed names.
TEST(ImageRecords, ZeroedImageIsTheEmptyImage) {
    Image img{};
    EXPECT_EQ(image_pixel_owner(&img), Image_Pixel_Owner::None);
    Image_Size_Result size = image_pixel_bytes(&img);
    // An empty image is a success with zero bytes. A refused size also reports zero bytes, so only
    // ok tells the two apart.
    EXPECT_TRUE(size.ok);
    EXPECT_EQ(size.bytes, 0);
    EXPECT_FALSE(img.header.valid);
    EXPECT_EQ(img.header.format, Image_Format_Kind::Unknown);
    EXPECT_EQ(image_pixel_owner(nullptr), Image_Pixel_Owner::None);
}

TEST(ImageRecords, OwnershipIsDecidedCallerThenStbThenAllocator) {
    uint8_t buffer[16];
    std::pmr::monotonic_buffer_resource arena;
    struct Case {
        bool caller, stb;
        uint8_t* pixels;
        Image_Pixel_Owner want;
    };
    // Without pixels the two flags differ: the caller's flag still yields Caller, while stb_owned
    // alone yields None.
    const Case cases[] = {
        {true, true, buffer, Image_Pixel_Owner::Caller},   // the caller's flag wins over everything
        {true, false, nullptr, Image_Pixel_Owner::Caller}, // even without pixels: never ours to free
        {false, true, buffer, Image_Pixel_Owner::Stb},
        {false, false, buffer, Image_Pixel_Owner::Allocator},
        {false, true, nullptr, Image_Pixel_Owner::None},
    };
    for (const Case& c : cases) {
        Image img{};
        img.caller_buffer = c.caller;
        img.stb_owned = c.stb;
        img.pixels = c.pixels;
        // Set in every case, so the Caller, Stb and None rows also show that having an allocator
        // does not by itself make it the owner.
        img.allocator = &arena;
        EXPECT_EQ(image_pixel_owner(&img), c.want) << c.caller << c.stb << (c.pixels != nullptr);
    }
    Image img{};
    // With no allocator set, the answer is the default pmr resource rather than null.
    EXPECT_EQ(image_owning_allocator(&img), std::pmr::get_default_resource());
    img.allocator = &arena;
    EXPECT_EQ(image_owning_allocator(&img), &arena);
}

TEST(ImageRecords, PixelSizesByType) {
    struct Case {
        int type;
        int64_t bytes_per_channel;
    };
    // Values past F32 are not pixel types and count as one byte.
    const Case cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {4, 1}, {7, 1}, {255, 1}};
    for (const Case& c : cases) {
        const Image_Pixel_Type t = (Image_Pixel_Type)c.type;
        EXPECT_EQ(image_pixel_type_bytes(t), c.bytes_per_channel) << c.type;
        Image img{};
        img.width = 5;
        img.height = 3;
        img.channels = 4;
        img.pixel_type = t;
        Image_Size_Result size = image_pixel_bytes(&img);
        EXPECT_TRUE(size.ok);
        // 5 * 3 * 4 is 60 channel values, so type 3 needs 240 bytes and type 255 needs 60.
        EXPECT_EQ(size.bytes, 5 * 3 * 4 * c.bytes_per_channel) << c.type;
    }
}

TEST(ImageRecords, PixelSizeRefusesNegativeAndOverflowingDimensions) {
    struct Case {
        int64_t w, h, ch;
        Image_Pixel_Type t;
    };
    // The last two rows overflow at different steps. 2^31 * 2^31 is 2^62 and fits, but times 4
    // channels it is 2^64, which would wrap to 0 in 64 bits and pass for an empty image. INT64_MAX
    // * 1 * 1 fits until the 2 bytes per channel are applied.
    const Case cases[] = {
        {-1, 4, 4, Image_Pixel_Type::U8},
        {4, -1, 4, Image_Pixel_Type::U8},
        {4, 4, -4, Image_Pixel_Type::U8},
        {(int64_t)1 << 31, (int64_t)1 << 31, 4, Image_Pixel_Type::F32},  // 2^66 bytes
        {INT64_MAX, 1, 1, Image_Pixel_Type::U16},
    };
    for (const Case& c : cases) {
        Image img{};
        img.width = c.w;
        img.height = c.h;
        img.channels = c.ch;
        img.pixel_type = c.t;
        Image_Size_Result size = image_pixel_bytes(&img);
        EXPECT_FALSE(size.ok) << c.w << "x" << c.h << "x" << c.ch;
        EXPECT_EQ(size.bytes, 0);
    }
    // 2^62 bytes still fits.
    Image img{};
    // 2^29 * 2^29 * 4 channels * 4 bytes is 2^62, below the int64_t limit of 2^63 - 1.
    img.width = (int64_t)1 << 29;
    img.height = (int64_t)1 << 29;
    img.channels = 4;
    img.pixel_type = Image_Pixel_Type::F32;
    EXPECT_TRUE(image_pixel_bytes(&img).ok);
}

TEST(ImageRecords, EnumerationValuesAndNames) {
    // The numeric values are shared with files and other components.
    EXPECT_EQ((int)Image_Pixel_Type::F32, 3);
    EXPECT_EQ((int)Image_Format_Kind::Radiance_HDR, 4);
    EXPECT_EQ((int)Image_Format_Kind::BMP, 7);
    // Formatting gives the bare enumerator name without its type, so renaming an enumerator
    // changes this text.
    EXPECT_EQ(common::format("%v %v", Image_Pixel_Type::F16, Image_Format_Kind::EXR), "F16 EXR");
    EXPECT_EQ(common::format("%v", Image_Format_Kind::Radiance_HDR), "Radiance_HDR");
}
