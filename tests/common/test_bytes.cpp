// Byte-order loads at every alignment and rounding up to a multiple.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace {

// Eight bytes 01 02 ... 08 placed at each offset of a buffer, so that every
// load is tried unaligned as well as aligned.
TEST(Bytes, loads_read_the_named_byte_order_at_any_offset) {
    const uint8_t pattern[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (size_t offset = 0; offset < 8; ++offset) {
        alignas(16) uint8_t buffer[24] = {};
        std::memcpy(buffer + offset, pattern, 8);
        const uint8_t* p = buffer + offset;
        EXPECT_EQ(common::load_le16(p), 0x0201u) << offset;
        EXPECT_EQ(common::load_le32(p), 0x04030201u) << offset;
        EXPECT_EQ(common::load_le64(p), 0x0807060504030201ull) << offset;
        EXPECT_EQ(common::load_be16(p), 0x0102u) << offset;
        EXPECT_EQ(common::load_be32(p), 0x01020304u) << offset;
    }
}

TEST(Bytes, le_f32_keeps_every_bit) {
    struct Case {
        uint8_t bytes[4];
        uint32_t bits;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x80, 0x3F}, 0x3F800000u},  // 1.0
        {{0x00, 0x00, 0x00, 0x80}, 0x80000000u},  // -0.0
        {{0x01, 0x00, 0xC0, 0x7F}, 0x7FC00001u},  // a NaN with a payload
        {{0x01, 0x00, 0x00, 0x00}, 0x00000001u},  // the smallest subnormal
    };
    for (const Case& c : cases) {
        float f = common::load_le_f32(c.bytes);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        EXPECT_EQ(bits, c.bits);
    }
}

TEST(Bytes, align_up_rounds_to_any_multiple) {
    struct Case {
        uint64_t value, multiple, want;
    };
    const Case cases[] = {
        {0, 1, 0},      {0, 256, 0},      {1, 256, 256},    {256, 256, 256},  {257, 256, 512},
        {10, 12, 12},   {24, 12, 24},     {25, 12, 36},     {4095, 4096, 4096}, {4097, 4096, 8192},
        {7, 3, 9},      {1ull << 40, 4096, 1ull << 40},
    };
    for (const Case& c : cases) EXPECT_EQ(common::align_up(c.value, c.multiple), c.want) << c.value << " " << c.multiple;
    static_assert(common::align_up(5, 4) == 8);
}

}  // namespace
