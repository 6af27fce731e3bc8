#pragma once
// A small palette PNG written byte by byte, and copies of it with one fault
// each of the kinds that damaged files carry: the compressed image data runs
// on past the image (by a match, by a run of literals), its Adler-32 or its
// zlib header is wrong, or a byte of the header or of the palette changed
// without its CRC. Everything is written here (a fixed-Huffman deflate
// stream, CRC-32, Adler-32), so that the file holds exactly the fault named
// and nothing else, whoever reads it.

#include <cstdint>
#include <string>
#include <vector>

namespace lmk_test {

using Png_Bytes = std::vector<uint8_t>;

namespace damaged_png_detail {

inline uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

inline uint32_t adler32(const std::vector<uint8_t>& d) {
    uint32_t a = 1, b = 0;
    for (uint8_t v : d) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

inline void put32(Png_Bytes* out, uint32_t v) {
    for (int k = 3; k >= 0; k--) out->push_back(uint8_t(v >> (8 * k)));
}

inline void chunk(Png_Bytes* out, const char* type, const Png_Bytes& data) {
    put32(out, uint32_t(data.size()));
    const size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    put32(out, crc32(out->data() + start, out->size() - start));
}

// One fixed-Huffman deflate block, bits from the least significant end.
struct Fixed_Block {
    Png_Bytes bytes;
    uint32_t bit = 0;
    void bits(uint32_t value, int count) {  // stored least significant bit first
        for (int i = 0; i < count; i++, bit++) {
            if (bit % 8 == 0) bytes.push_back(0);
            bytes.back() |= uint8_t(((value >> i) & 1u) << (bit % 8));
        }
    }
    void code(uint32_t value, int count) {  // Huffman codes go most significant bit first
        for (int i = count - 1; i >= 0; i--) bits((value >> i) & 1u, 1);
    }
    void literal(uint8_t v) { v < 144 ? code(0x30u + v, 8) : code(0x190u + (v - 144u), 9); }
    void end_of_block() { code(0, 7); }
    // A match of 3 to 10 bytes, 1 to 4 back (codes without extra bits).
    void match(uint32_t length, uint32_t distance) {
        code(length - 2, 7);  // symbols 257..264
        code(distance - 1, 5);
    }
};

}  // namespace damaged_png_detail

// The faults, each in its own copy of the one image.
enum class Png_Fault {
    None,
    Match_Past_The_End,     // the last match runs past the image's last byte
    Literals_Past_The_End,  // 40 literals follow the image's last byte
    Adler_Wrong,            // the Adler-32 after the final block does not match
    Window_Too_Large,       // the zlib header's window size is 2^16 (CINFO 8), which the format does not allow
    Height_Changed,         // the IHDR says one row fewer, its CRC left as it was
    Palette_Byte_Changed,   // one palette byte changed, its CRC left as it was
};

inline const char* png_fault_name(Png_Fault f) {
    switch (f) {
    case Png_Fault::None: return "intact";
    case Png_Fault::Match_Past_The_End: return "match_past_the_end";
    case Png_Fault::Literals_Past_The_End: return "literals_past_the_end";
    case Png_Fault::Adler_Wrong: return "adler_wrong";
    case Png_Fault::Window_Too_Large: return "window_too_large";
    case Png_Fault::Height_Changed: return "height_changed";
    case Png_Fault::Palette_Byte_Changed: return "palette_byte_changed";
    }
    return "?";
}

inline constexpr Png_Fault PNG_FAULTS[] = {Png_Fault::Match_Past_The_End, Png_Fault::Literals_Past_The_End,
                                           Png_Fault::Adler_Wrong,        Png_Fault::Window_Too_Large,
                                           Png_Fault::Height_Changed,     Png_Fault::Palette_Byte_Changed};

// A 16 x 8 palette image of four colours (8 bits per index, no filter), with
// `fault`.
inline Png_Bytes damaged_png(Png_Fault fault) {
    using namespace damaged_png_detail;
    const uint32_t w = 16, h = 8;
    Png_Bytes raw;  // the scanlines, filter byte first
    for (uint32_t y = 0; y < h; y++) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; x++) raw.push_back(uint8_t((x / 4 + y / 2) % 4));
    }
    Png_Bytes stream = raw;  // what the deflate block gives
    Fixed_Block block;
    block.bits(1, 1);  // final block
    block.bits(1, 2);  // fixed Huffman codes
    if (fault == Png_Fault::Match_Past_The_End) {
        // The last 3 bytes come from a match 4 back that goes on 7 bytes
        // further.
        for (size_t i = 0; i + 3 < raw.size(); i++) block.literal(raw[i]);
        block.match(10, 4);
        stream.resize(raw.size() - 3);
        for (int i = 0; i < 10; i++) stream.push_back(stream[stream.size() - 4]);
    } else {
        for (uint8_t v : raw) block.literal(v);
        if (fault == Png_Fault::Literals_Past_The_End)
            for (int i = 0; i < 40; i++) {
                block.literal(uint8_t(i * 7 + 1));
                stream.push_back(uint8_t(i * 7 + 1));
            }
    }
    block.end_of_block();

    Png_Bytes zlib = fault == Png_Fault::Window_Too_Large ? Png_Bytes{0x88, 0x1C} : Png_Bytes{0x78, 0x01};
    zlib.insert(zlib.end(), block.bytes.begin(), block.bytes.end());
    put32(&zlib, adler32(stream) ^ (fault == Png_Fault::Adler_Wrong ? 0x00010000u : 0u));

    Png_Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Png_Bytes ihdr;
    put32(&ihdr, w);
    put32(&ihdr, h);
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
    chunk(&png, "IHDR", ihdr);
    if (fault == Png_Fault::Height_Changed) png[23] = uint8_t(h - 1);
    const size_t plte_at = png.size() + 8;
    chunk(&png, "PLTE", {230, 40, 30, 40, 200, 60, 30, 70, 220, 240, 220, 40});
    if (fault == Png_Fault::Palette_Byte_Changed) png[plte_at + 4] ^= 0x80;
    chunk(&png, "IDAT", zlib);
    chunk(&png, "IEND", {});
    return png;
}

}  // namespace lmk_test
