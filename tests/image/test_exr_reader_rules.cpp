// OpenEXR reader rules on small hand-built files: header parsing and refusals,
// channel roles, window placement, special values, cube maps, 8-bit output,
// the caller-buffer contract, and chunks that must fail or be skipped.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include "image/exr_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_i32(Bytes& b, int32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)((uint32_t)v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put_text(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}
void put_f32(Bytes& b, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put_i32(b, (int32_t)u);
}
void put_u16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

struct Channel {
    std::string name;
    int32_t type;  // 0 UINT, 1 HALF, 2 FLOAT
    int32_t xs = 1, ys = 1;
};

int sample_size(const Channel& c) { return c.type == 1 ? 2 : 4; }

// A hand-built OpenEXR file: header attributes, then the offset table and chunks.
struct Exr_File {
    uint8_t flags = 0;
    std::vector<Channel> channels = {{"B", 1}, {"G", 1}, {"R", 1}};
    int32_t dw[4] = {0, 0, 0, 0};
    bool has_disp = false;  // without one the display window is the data window
    int32_t disp[4] = {0, 0, 0, 0};
    int compression = 0;
    int envmap = -1;  // -1: no envmap attribute
    Bytes extra;      // further raw attributes

    Bytes header() const {
        Bytes b = {0x76, 0x2F, 0x31, 0x01, 2, flags, 0, 0};
        Bytes ch;
        for (const Channel& c : channels) {
            put_text(ch, c.name);
            put_i32(ch, c.type);
            ch.insert(ch.end(), {0, 0, 0, 0});
            put_i32(ch, c.xs);
            put_i32(ch, c.ys);
        }
        ch.push_back(0);
        put_text(b, "channels"), put_text(b, "chlist"), put_i32(b, (int32_t)ch.size());
        b.insert(b.end(), ch.begin(), ch.end());
        put_text(b, "compression"), put_text(b, "compression"), put_i32(b, 1), b.push_back((uint8_t)compression);
        put_text(b, "dataWindow"), put_text(b, "box2i"), put_i32(b, 16);
        for (int v : dw) put_i32(b, v);
        if (has_disp) {
            put_text(b, "displayWindow"), put_text(b, "box2i"), put_i32(b, 16);
            for (int v : disp) put_i32(b, v);
        }
        if (envmap >= 0) put_text(b, "envmap"), put_text(b, "envmap"), put_i32(b, 1), b.push_back((uint8_t)envmap);
        b.insert(b.end(), extra.begin(), extra.end());
        b.push_back(0);
        return b;
    }
    int64_t width() const { return (int64_t)dw[2] - dw[0] + 1; }
    int64_t height() const { return (int64_t)dw[3] - dw[1] + 1; }
    int64_t line_bytes() const {
        int64_t n = 0;
        for (const Channel& c : channels) n += sample_size(c);
        return n * width();
    }
};

// A NONE scanline file, one line per chunk; `line(y)` gives the raw line.
template <typename F>
Bytes none_file(const Exr_File& f, F line) {
    Bytes b = f.header();
    size_t table = b.size();
    for (int64_t i = 0; i < f.height(); i++) put_u64(b, 0);
    for (int64_t i = 0; i < f.height(); i++) {
        uint64_t off = b.size();
        std::memcpy(&b[table + 8 * i], &off, 8);
        Bytes l = line((int32_t)(f.dw[1] + i));
        put_i32(b, (int32_t)(f.dw[1] + i));
        put_i32(b, (int32_t)l.size());
        b.insert(b.end(), l.begin(), l.end());
    }
    return b;
}

// Lines whose every sample of channel c (all HALF) is the half value `v[c]`.
Bytes const_half_line(const Exr_File& f, const std::vector<uint16_t>& v) {
    Bytes l;
    for (size_t c = 0; c < f.channels.size(); c++)
        for (int64_t x = 0; x < f.width(); x++) put_u16(l, v[c]);
    return l;
}

struct Decoded {
    bool ok = false;
    image::Image img = {};
    std::vector<float> px;
};

Decoded decode(const Bytes& b) {
    Decoded d;
    d.ok = image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &d.img, true, nullptr);
    if (d.ok) {
        size_t n = (size_t)(d.img.width * d.img.height * 4);
        d.px.assign((const float*)d.img.pixels, (const float*)d.img.pixels + n);
        std::pmr::get_default_resource()->deallocate(d.img.pixels, n * 4, alignof(std::max_align_t));
        d.img.pixels = nullptr;
    }
    return d;
}

constexpr uint16_t H_ONE = 0x3C00, H_HALF = 0x3800, H_TWO = 0x4000, H_QUARTER = 0x3400;

// A resource that counts what it hands out (and can refuse everything).
struct Counting_Resource : std::pmr::memory_resource {
    int64_t allocations = 0;
    int64_t bytes = 0;
    bool refuse = false;
    void* do_allocate(size_t n, size_t a) override {
        if (refuse) throw std::bad_alloc();
        allocations++;
        bytes += (int64_t)n;
        return std::pmr::get_default_resource()->allocate(n, a);
    }
    void do_deallocate(void* p, size_t n, size_t a) override {
        bytes -= (int64_t)n;
        std::pmr::get_default_resource()->deallocate(p, n, a);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// ---------------------------------------------------------------------------
// Header

TEST(ExrReaderHeader, RefusedHeaders) {
    Exr_File good;
    Bytes base = good.header();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"seven bytes", Bytes(base.begin(), base.begin() + 7)});
    Bytes magic = base;
    magic[0] = 0x77;
    cases.push_back({"wrong magic", magic});
    Bytes version = base;
    version[4] = 1;
    cases.push_back({"version 1", version});
    Exr_File multi = good;
    multi.flags = 0x10;
    cases.push_back({"multi-part without the end of its header list", multi.header()});
    cases.push_back({"no end of header", Bytes(base.begin(), base.end() - 1)});
    Bytes negative = good.header();
    // The channel list's size field sits after "channels\0chlist\0".
    negative[8 + 9 + 7 + 3] = 0x80;
    cases.push_back({"negative attribute size", negative});
    Bytes past_end = good.header();
    past_end[8 + 9 + 7 + 1] = 0x7F;
    cases.push_back({"attribute past the end", past_end});
    Exr_File no_channels = good;
    no_channels.channels.clear();
    cases.push_back({"no channels", no_channels.header()});
    Exr_File inverted = good;
    inverted.dw[2] = -1;
    cases.push_back({"inverted data window", inverted.header()});
    Exr_File inverted_y = good;
    inverted_y.dw[1] = 5;
    cases.push_back({"inverted data window rows", inverted_y.header()});
    Bytes no_dw;
    {
        Exr_File f = good;
        Bytes h = f.header();
        // Rename dataWindow so that it is not recognised.
        auto it = std::search(h.begin(), h.end(), std::begin("dataWindow"), std::end("dataWindow") - 1);
        *it = 'x';
        no_dw = h;
    }
    cases.push_back({"no data window", no_dw});
    for (const Case& c : cases) {
        image::Exr_Metadata m;
        EXPECT_FALSE(image::_parse_exr_metadata(c.bytes.data(), (int64_t)c.bytes.size(), &m)) << c.what;
        EXPECT_FALSE(m.valid) << c.what;
        image::Image_Header h;
        h.width = 5;
        EXPECT_FALSE(image::_parse_exr_header_and_metadata(c.bytes.data(), (int64_t)c.bytes.size(), &h)) << c.what;
        EXPECT_EQ(h.width, 0) << c.what;
        EXPECT_FALSE(h.valid) << c.what;
        Decoded d = decode(c.bytes);
        EXPECT_FALSE(d.ok) << c.what;
    }
}

TEST(ExrReaderHeader, MetadataAndImageHeader) {
    Exr_File f;
    f.channels = {{"A", 1}, {"B", 2}, {"G", 1}, {"R", 1}};
    f.dw[0] = -3, f.dw[1] = 2, f.dw[2] = 9, f.dw[3] = 4;
    f.has_disp = true;
    f.disp[0] = 0, f.disp[1] = 0, f.disp[2] = 19, f.disp[3] = 9;
    f.compression = 3;
    Bytes tiles;
    put_text(tiles, "tiles"), put_text(tiles, "tiledesc"), put_i32(tiles, 9);
    put_i32(tiles, 32), put_i32(tiles, 16), tiles.push_back(0x12);
    f.extra = tiles;
    Bytes b = f.header();
    image::Exr_Metadata m;
    ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m));
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.width, 20);
    EXPECT_EQ(m.height, 10);
    EXPECT_EQ(m.data_window[0], -3);
    EXPECT_EQ(m.data_window[3], 4);
    EXPECT_TRUE(m.has_display_window);
    EXPECT_EQ(m.compression, 3);
    EXPECT_TRUE(m.tiled);
    EXPECT_EQ(m.tile_width, 32);
    EXPECT_EQ(m.tile_height, 16);
    EXPECT_EQ(m.tile_level_mode, 2);
    EXPECT_EQ(m.channel_count, 4);
    EXPECT_EQ(m.bytes_per_pixel, 10);
    EXPECT_TRUE(m.has_float_samples);
    EXPECT_EQ(m.offset_table_offset, (int64_t)b.size());
    EXPECT_EQ(m.channels[1].bytes_per_sample, 4);
    EXPECT_EQ(m.channels[0].role, image::EXR_ROLE_A);
    EXPECT_EQ(m.channels[3].role, image::EXR_ROLE_R);

    image::Image_Header h;
    ASSERT_TRUE(image::_parse_exr_header_and_metadata(b.data(), (int64_t)b.size(), &h));
    EXPECT_EQ(h.width, 20);
    EXPECT_EQ(h.height, 10);
    EXPECT_EQ(h.stored_width, 20);
    EXPECT_EQ(h.channels, 4);
    EXPECT_EQ(h.bit_depth, 32);
    EXPECT_FALSE(h.is_16_bit);
    EXPECT_TRUE(h.is_hdr);
    EXPECT_EQ(h.format, image::Image_Format_Kind::EXR);
    EXPECT_TRUE(h.valid);

    Exr_File halves;
    halves.dw[2] = 7, halves.dw[3] = 47;  // six times as tall as wide: a cube map
    halves.has_disp = false;
    b = halves.header();
    ASSERT_TRUE(image::_parse_exr_header_and_metadata(b.data(), (int64_t)b.size(), &h));
    EXPECT_EQ(h.width, 32);
    EXPECT_EQ(h.height, 16);
    EXPECT_EQ(h.stored_width, 8);
    EXPECT_EQ(h.stored_height, 48);
    EXPECT_EQ(h.env_map, 2);
    EXPECT_EQ(h.bit_depth, 16);
    EXPECT_TRUE(h.is_16_bit);

    halves.envmap = 0;  // declared latitude-longitude: not a cube map
    b = halves.header();
    ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m));
    EXPECT_EQ(m.env_map, 1);
}

TEST(ExrReaderHeader, ChannelRoles) {
    using image::EXR_ROLE_A, image::EXR_ROLE_B, image::EXR_ROLE_G, image::EXR_ROLE_LUMINANCE, image::EXR_ROLE_NONE,
        image::EXR_ROLE_R;
    struct Case {
        std::vector<std::string> names;
        std::vector<int64_t> roles;
        bool luminance_only;
    };
    const Case cases[] = {
        {{"diffuse.R", "R"}, {EXR_ROLE_NONE, EXR_ROLE_R}, false},
        {{"R", "diffuse.R"}, {EXR_ROLE_R, EXR_ROLE_NONE}, false},
        {{"a.R", "b.R"}, {EXR_ROLE_R, EXR_ROLE_NONE}, false},
        {{"Y"}, {EXR_ROLE_LUMINANCE}, true},
        {{"Y", "R", "G", "B"}, {EXR_ROLE_LUMINANCE, EXR_ROLE_R, EXR_ROLE_G, EXR_ROLE_B}, false},
        {{"red", "Green", "blue", "alpha"}, {EXR_ROLE_R, EXR_ROLE_G, EXR_ROLE_B, EXR_ROLE_A}, false},
        {{"Red", "g", "Blue", "Alpha", "a"}, {EXR_ROLE_R, EXR_ROLE_G, EXR_ROLE_B, EXR_ROLE_A, EXR_ROLE_NONE}, false},
        {{"l", "A"}, {EXR_ROLE_LUMINANCE, EXR_ROLE_A}, true},
        {{"layer.Y", "L"}, {EXR_ROLE_NONE, EXR_ROLE_LUMINANCE}, true},
        {{"RY", "BY", "Z", "R.", "x.y.G"}, {EXR_ROLE_NONE, EXR_ROLE_NONE, EXR_ROLE_NONE, EXR_ROLE_NONE, EXR_ROLE_G},
         false},
        {{"depth.Z"}, {EXR_ROLE_NONE}, false},
    };
    for (const Case& c : cases) {
        Exr_File f;
        f.channels.clear();
        for (const std::string& n : c.names) f.channels.push_back({n, 1});
        Bytes b = f.header();
        image::Exr_Metadata m;
        ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m)) << c.names[0];
        ASSERT_EQ(m.channel_count, (int64_t)c.names.size());
        for (size_t i = 0; i < c.names.size(); i++) EXPECT_EQ(m.channels[i].role, c.roles[i]) << c.names[i];
        EXPECT_EQ(m.luminance_only, c.luminance_only) << c.names[0];
    }
}

// A two-part NONE scanline file whose parts hold the constant half values
// `values[part]` in every channel. `part_of_chunk` gives the part number
// written at the start of each of the first part's chunks; `first_type` is the
// first part's "type".
Bytes two_part_file(const uint16_t values[2], int32_t part_of_chunk = 0, const char* first_type = "scanlineimage") {
    Exr_File f;
    f.flags = 0x10;
    f.dw[2] = 3, f.dw[3] = 2;  // 4 x 3
    auto part_header = [&](const char* name, const char* type) {
        Exr_File p = f;
        auto attribute = [&](const char* n, const char* t, const Bytes& v) {
            put_text(p.extra, n), put_text(p.extra, t), put_i32(p.extra, (int32_t)v.size());
            p.extra.insert(p.extra.end(), v.begin(), v.end());
        };
        attribute("name", "string", Bytes(name, name + std::strlen(name)));
        attribute("type", "string", Bytes(type, type + std::strlen(type)));
        Bytes count;
        put_i32(count, (int32_t)f.height());
        attribute("chunkCount", "int", count);
        return p.header();
    };
    Bytes b = part_header("beauty", first_type);
    const Bytes second = part_header("other", "scanlineimage");
    b.insert(b.end(), second.begin() + 8, second.end());  // without the magic and version
    b.push_back(0);                                       // end of the header list
    const size_t tables = b.size();
    for (int64_t i = 0; i < 2 * f.height(); i++) put_u64(b, 0);
    // The second part's chunks come first in the file.
    for (int part : {1, 0})
        for (int64_t y = 0; y < f.height(); y++) {
            const uint64_t off = b.size();
            std::memcpy(&b[tables + 8 * (size_t)(part * f.height() + y)], &off, 8);
            const Bytes l = const_half_line(f, {values[part], values[part], values[part]});
            put_i32(b, part == 0 ? part_of_chunk : 1);
            put_i32(b, (int32_t)y);
            put_i32(b, (int32_t)l.size());
            b.insert(b.end(), l.begin(), l.end());
        }
    return b;
}

// A multi-part file is read as its first part: chunks carry a part number
// before the single-part layout, and the other parts are left alone.
// Well-formed files of kinds the decoder does not read keep a valid header that
// names the kind (for the message that refuses them); every decode fails.
TEST(ExrReaderHeader, KindsNotReadAreNamedNotCalledDamaged) {
    const uint16_t values[2] = {H_ONE, H_TWO};
    auto line = [](int32_t) { return Bytes(4 * 2 * 3, 0); };
    Exr_File f;
    f.dw[2] = 3, f.dw[3] = 1;  // 4 x 2
    struct Case {
        const char* kind;
        Bytes bytes;
    };
    std::vector<Case> cases;
    const char* const compressions[] = {"compression PXR24", "compression B44", "compression B44A",
                                        "compression DWAA", "compression DWAB", "an unknown compression"};
    for (int c = 5; c <= 10; c++) {
        Exr_File k = f;
        k.compression = c;
        cases.push_back({compressions[c - 5], none_file(k, line)});
    }
    Exr_File chroma = f;
    chroma.channels = {{"BY", 1, 2, 2}, {"RY", 1, 2, 2}, {"Y", 1}};
    cases.push_back({"subsampled chroma channels", none_file(chroma, line)});
    Exr_File deep = f;
    deep.flags = 0x08;
    cases.push_back({"deep data", deep.header()});
    cases.push_back({"deep data", two_part_file(values, 0, "deepscanline")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        image::Exr_Metadata m;
        ASSERT_TRUE(image::_parse_exr_metadata(c.bytes.data(), (int64_t)c.bytes.size(), &m));
        ASSERT_NE(m.unsupported, nullptr);
        EXPECT_STREQ(m.unsupported, c.kind);
        image::Image_Header h;
        ASSERT_TRUE(image::_parse_exr_header_and_metadata(c.bytes.data(), (int64_t)c.bytes.size(), &h));
        EXPECT_TRUE(h.valid);
        EXPECT_STREQ(h.unsupported, c.kind);
        EXPECT_FALSE(decode(c.bytes).ok);
    }
    // A kind that is read names nothing.
    image::Exr_Metadata m;
    const Bytes plain = none_file(f, line);
    ASSERT_TRUE(image::_parse_exr_metadata(plain.data(), (int64_t)plain.size(), &m));
    EXPECT_EQ(m.unsupported, nullptr);
    EXPECT_TRUE(decode(plain).ok);
}

TEST(ExrReaderLayouts, MultiPartFileReadsItsFirstPart) {
    const uint16_t values[2] = {H_HALF, H_TWO};
    const Decoded d = decode(two_part_file(values));
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.img.width, 4);
    ASSERT_EQ(d.img.height, 3);
    for (size_t i = 0; i < d.px.size(); i++) ASSERT_EQ(d.px[i], i % 4 == 3 ? 1.0f : 0.5f) << i;
    image::Image_Header h;
    const Bytes b = two_part_file(values);
    ASSERT_TRUE(image::_parse_exr_header_and_metadata(b.data(), (int64_t)b.size(), &h));
    EXPECT_EQ(h.width, 4);

    // A chunk of the first part's table that names another part, and a deep
    // first part, are refused.
    EXPECT_FALSE(decode(two_part_file(values, 1)).ok);
    EXPECT_FALSE(decode(two_part_file(values, 0, "deepscanline")).ok);
}

TEST(ExrReaderHeader, SeventyChannelsKeepLinesAligned) {
    Exr_File f;
    f.channels = {{"R", 1}, {"G", 2}, {"B", 1}, {"A", 1}};
    for (int i = 0; i < 66; i++) f.channels.push_back({"extra" + std::to_string(i), i % 2 ? 1 : 0});
    f.dw[2] = 2, f.dw[3] = 1;  // 3 x 2
    f.has_disp = false;
    Bytes b = none_file(f, [&](int32_t y) {
        Bytes l;
        for (size_t c = 0; c < f.channels.size(); c++)
            for (int x = 0; x < 3; x++) {
                if (c == 0) put_u16(l, y ? H_TWO : H_ONE);
                else if (c == 1) put_f32(l, (float)(10 * y + x));
                else if (c == 2) put_u16(l, H_HALF);
                else if (c == 3) put_u16(l, H_QUARTER);
                else if (f.channels[c].type == 1) put_u16(l, 0x7C00);
                else put_i32(l, -1);
            }
        return l;
    });
    image::Exr_Metadata m;
    ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m));
    EXPECT_EQ(m.channel_count, 64);
    EXPECT_EQ(m.bytes_per_pixel, 2 + 4 + 2 + 2 + 33 * 4 + 33 * 2);
    Decoded d = decode(b);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.px.size(), 3u * 2 * 4);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            const float* p = &d.px[(size_t)(y * 3 + x) * 4];
            EXPECT_EQ(p[0], y ? 2.0f : 1.0f);
            EXPECT_EQ(p[1], (float)(10 * y + x));
            EXPECT_EQ(p[2], 0.5f);
            EXPECT_EQ(p[3], 0.25f);
        }
}

// ---------------------------------------------------------------------------
// Pixels

TEST(ExrReaderPixels, WindowPlacement) {
    // A 4 x 3 data window of distinct values placed against display windows.
    struct Case {
        const char* what;
        int32_t dw[4];
        bool has_disp;
        int32_t disp[4];
        int64_t width, height;
        int64_t dx, dy;  // where data pixel (dw x, dw y) lands in the output
    };
    const Case cases[] = {
        {"same", {0, 0, 3, 2}, true, {0, 0, 3, 2}, 4, 3, 0, 0},
        {"inside a larger display window", {2, 1, 5, 3}, true, {0, 0, 9, 5}, 10, 6, 2, 1},
        {"wider than the display window", {-2, -1, 1, 1}, true, {0, 0, 1, 0}, 2, 1, -2, -1},
        {"display window with xMax < xMin", {5, 7, 8, 9}, true, {3, 0, 2, 9}, 4, 3, 0, 0},
        {"no display window", {5, 7, 8, 9}, false, {0, 0, 0, 0}, 4, 3, 0, 0},
        {"negative display origin", {-10, -10, -7, -8}, true, {-12, -11, -5, -6}, 8, 6, 2, 1},
        {"disjoint windows", {100, 100, 103, 102}, true, {0, 0, 2, 2}, 3, 3, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exr_File f;
        std::memcpy(f.dw, c.dw, sizeof f.dw);
        f.has_disp = c.has_disp;
        std::memcpy(f.disp, c.disp, sizeof f.disp);
        f.channels = {{"R", 2}, {"G", 2}};
        Bytes b = none_file(f, [&](int32_t y) {
            Bytes l;
            for (int x = 0; x < 4; x++) put_f32(l, (float)(c.dw[0] + x));
            for (int x = 0; x < 4; x++) put_f32(l, (float)y);
            return l;
        });
        Decoded d = decode(b);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.img.width, c.width);
        ASSERT_EQ(d.img.height, c.height);
        for (int64_t y = 0; y < c.height; y++)
            for (int64_t x = 0; x < c.width; x++) {
                const float* p = &d.px[(size_t)(y * c.width + x) * 4];
                int64_t sx = x - c.dx, sy = y - c.dy;  // data pixel index
                bool covered = sx >= 0 && sx < 4 && sy >= 0 && sy < 3;
                EXPECT_EQ(p[0], covered ? (float)(c.dw[0] + sx) : 0.0f) << x << "," << y;
                EXPECT_EQ(p[1], covered ? (float)(c.dw[1] + sy) : 0.0f) << x << "," << y;
                EXPECT_EQ(p[2], 0.0f);
                EXPECT_EQ(p[3], 1.0f);
            }
    }
}

TEST(ExrReaderPixels, SpecialValuesAndSampleTypes) {
    Exr_File f;
    f.channels = {{"B", 0}, {"G", 2}, {"R", 1}};
    f.dw[2] = 6;
    const uint16_t halves[7] = {0x7C00, 0xFC00, 0x7E00, 0x7BFF, 0x0001, 0x8400, 0xFE01};
    const float floats[7] = {INFINITY, -INFINITY, NAN, 3.0e38f, -2.0f, 1e-40f, -NAN};
    const uint32_t uints[7] = {0, 0xFFFFFFFFu, 0x80000000u, 1, 12345, 7, 0};
    Bytes b = none_file(f, [&](int32_t) {
        Bytes l;
        for (uint32_t u : uints) put_i32(l, (int32_t)u);
        for (float v : floats) put_f32(l, v);
        for (uint16_t h : halves) put_u16(l, h);
        return l;
    });
    Decoded d = decode(b);
    ASSERT_TRUE(d.ok);
    const float want_r[7] = {65504.0f, 0.0f, 0.0f, 65504.0f, std::ldexp(1.0f, -24), -std::ldexp(1.0f, -14), 0.0f};
    const float want_g[7] = {1e30f, 0.0f, 0.0f, 3.0e38f, -2.0f, 1e-40f, 0.0f};
    for (int x = 0; x < 7; x++) {
        EXPECT_EQ(d.px[x * 4 + 0], want_r[x]) << x;
        EXPECT_EQ(d.px[x * 4 + 1], want_g[x]) << x;
        EXPECT_EQ(d.px[x * 4 + 2], (float)((double)uints[x] / 4294967295.0)) << x;
        EXPECT_EQ(d.px[x * 4 + 3], 1.0f);
    }
    for (uint32_t bits = 0; bits < 65536; bits++) {
        if ((bits & 0x7C00) == 0x7C00) continue;
        float want = (float)std::ldexp((double)((bits & 0x7C00) ? (bits & 1023) | 1024 : bits & 1023),
                                       (bits & 0x7C00) ? (int)((bits >> 10) & 31) - 25 : -24);
        if (bits & 0x8000) want = -want;
        ASSERT_EQ(image::_exr_half_to_float((uint16_t)bits), want) << bits;
    }
}

TEST(ExrReaderPixels, LuminanceOnlyGivesGrey) {
    Exr_File f;
    f.channels = {{"Y", 1}};
    f.dw[2] = 1;
    Decoded d = decode(none_file(f, [&](int32_t) { return const_half_line(f, {H_HALF}); }));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px, (std::vector<float>{0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f}));

    f.channels = {{"B", 1}, {"G", 1}, {"R", 1}, {"Y", 1}};  // Y beside R, G, B is ignored
    d = decode(none_file(f, [&](int32_t) { return const_half_line(f, {H_QUARTER, H_HALF, H_ONE, H_TWO}); }));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px, (std::vector<float>{1.0f, 0.5f, 0.25f, 1.0f, 1.0f, 0.5f, 0.25f, 1.0f}));
}

TEST(ExrReaderPixels, EightBitOutput) {
    Exr_File f;
    f.channels = {{"A", 2}, {"B", 2}, {"G", 2}, {"R", 2}};
    f.dw[2] = 4;
    const float r[5] = {0.5f, 0.0f, 1.0f, 2.0f, NAN};
    const float g[5] = {0.002f, -1.0f, 0.0031308f, 0.2f, 1e30f};
    const float a[5] = {0.5f, 0.0f, 1.0f, 1.5f, -0.5f};
    Bytes b = none_file(f, [&](int32_t) {
        Bytes l;
        for (float v : a) put_f32(l, v);
        for (int i = 0; i < 5; i++) put_f32(l, 0.0f);
        for (float v : g) put_f32(l, v);
        for (float v : r) put_f32(l, v);
        return l;
    });
    image::Image img = {};
    Counting_Resource mr;
    ASSERT_TRUE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, false, &mr));
    EXPECT_EQ(img.pixel_type, image::Image_Pixel_Type::U8);
    EXPECT_EQ(img.channels, 4);
    EXPECT_EQ(img.allocator, &mr);
    EXPECT_EQ(mr.allocations, 1);
    EXPECT_EQ(mr.bytes, 5 * 4);
    const uint8_t want[5][4] = {{188, 12, 0, 128}, {0, 0, 0, 0}, {255, 10, 0, 255}, {255, 124, 0, 255}, {0, 255, 0, 0}};
    // 0.002 is on the linear segment: 12.92 * 0.002 * 255 + 0.5 = 7.09 -> 7
    const uint8_t want_g0 = (uint8_t)(12.92f * 0.002f * 255.0f + 0.5f);
    for (int x = 0; x < 5; x++)
        for (int c = 0; c < 4; c++) {
            uint8_t w = (x == 0 && c == 1) ? want_g0 : want[x][c];
            if (x == 3 && c == 1) w = (uint8_t)((1.055f * std::pow(0.2f, 1.0f / 2.4f) - 0.055f) * 255.0f + 0.5f);
            if (x == 2 && c == 1) w = (uint8_t)(12.92f * 0.0031308f * 255.0f + 0.5f);
            EXPECT_EQ(img.pixels[x * 4 + c], w) << x << " " << c;
        }
    mr.deallocate(img.pixels, 20, alignof(std::max_align_t));
}

TEST(ExrReaderPixels, CallerBufferContract) {
    Exr_File f;
    f.dw[2] = 2, f.dw[3] = 1;
    Bytes b = none_file(f, [&](int32_t) { return const_half_line(f, {H_QUARTER, H_HALF, H_ONE}); });

    Counting_Resource mr;
    std::vector<float> buffer(6 * 4, -7.0f);
    image::Image img = {};
    img.pixels = (uint8_t*)buffer.data();
    img.caller_capacity = (int64_t)(buffer.size() * sizeof(float));
    img.caller_buffer = true;
    ASSERT_TRUE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, true, &mr));
    EXPECT_EQ(mr.allocations, 0);
    EXPECT_TRUE(img.caller_buffer);
    EXPECT_EQ(img.pixels, (uint8_t*)buffer.data());
    for (int i = 0; i < 6; i++) EXPECT_EQ(buffer[i * 4 + 2], 0.25f);

    std::vector<uint8_t> bytes8(6 * 4 + 4, 0xEE);
    img = {};
    img.pixels = bytes8.data();
    img.caller_capacity = (int64_t)bytes8.size();
    img.caller_buffer = true;
    ASSERT_TRUE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, false, &mr));
    EXPECT_EQ(mr.allocations, 0);
    EXPECT_EQ(bytes8[0], 255);
    EXPECT_EQ(bytes8[24], 0xEE);  // exactly width x height x 4 bytes written

    img = {};
    img.caller_buffer = true;  // no buffer: the decoder allocates and clears the flag
    ASSERT_TRUE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, true, &mr));
    EXPECT_FALSE(img.caller_buffer);
    EXPECT_EQ(mr.allocations, 1);
    mr.deallocate(img.pixels, 6 * 16, alignof(std::max_align_t));

    // A failed decode leaves the record zeroed and frees what it took.
    Bytes broken = b;
    broken.resize(broken.size() - 3);
    img = {};
    ASSERT_FALSE(image::_decode_exr_from_memory_into(broken.data(), (int64_t)broken.size(), &img, true, &mr));
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(mr.bytes, 0);
    img = {};
    img.pixels = (uint8_t*)buffer.data();
    img.caller_buffer = true;
    ASSERT_FALSE(image::_decode_exr_from_memory_into(broken.data(), (int64_t)broken.size(), &img, true, &mr));
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_FALSE(img.caller_buffer);

    mr.refuse = true;
    img = {};
    EXPECT_FALSE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, true, &mr));
}

// ---------------------------------------------------------------------------
// Cube maps

// Six 8 x 8 faces; every face holds its index in B, the face column in R and
// the face row in G.
Bytes cube_file(int n, int envmap, int stored_height) {
    Exr_File f;
    f.channels = {{"B", 2}, {"G", 2}, {"R", 2}};
    f.dw[2] = n - 1, f.dw[3] = stored_height - 1;
    f.has_disp = true;
    f.disp[2] = n - 1, f.disp[3] = stored_height - 1;
    f.envmap = envmap;
    return none_file(f, [&](int32_t y) {
        Bytes l;
        for (int x = 0; x < n; x++) put_f32(l, (float)(y / n));
        for (int x = 0; x < n; x++) put_f32(l, (float)(y % n));
        for (int x = 0; x < n; x++) put_f32(l, (float)x);
        return l;
    });
}

TEST(ExrReaderCubeMap, FacesAndOrientation) {
    const int n = 8;
    Decoded d = decode(cube_file(n, -1, 6 * n));
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.img.width, 4 * n);
    ASSERT_EQ(d.img.height, 2 * n);
    EXPECT_EQ(d.img.header.env_map, 2);
    const int64_t W = 4 * n, H = 2 * n;
    auto at = [&](int64_t c, int64_t r) { return &d.px[(size_t)(r * W + c) * 4]; };
    // Around the equator: +x at a quarter of the width, +z in the middle, -x at
    // three quarters, -z at the seam; the poles are +y (top) and -y (bottom).
    EXPECT_EQ(at(W / 4, H / 2)[2], 0.0f);
    EXPECT_EQ(at(3 * W / 4, H / 2)[2], 1.0f);
    EXPECT_EQ(at(W / 2, H / 2)[2], 4.0f);
    EXPECT_EQ(at(0, H / 2)[2], 5.0f);
    EXPECT_EQ(at(W - 1, H / 2)[2], 5.0f);
    for (int64_t c = 0; c < W; c++) {
        EXPECT_EQ(at(c, 0)[2], 2.0f) << c;
        EXPECT_EQ(at(c, H - 1)[2], 3.0f) << c;
    }
    // Inside the +z face, going right in the output goes right in the face,
    // going down goes down (no mirroring).
    EXPECT_LT(at(W / 2 - 2, H / 2)[0], at(W / 2 + 1, H / 2)[0]);
    EXPECT_LT(at(W / 2, H / 2 - 2)[1], at(W / 2, H / 2 + 1)[1]);
    // The +x face: the column grows with the output column, the row with the output row.
    EXPECT_LT(at(W / 4 - 2, H / 2)[0], at(W / 4 + 1, H / 2)[0]);
    EXPECT_LT(at(W / 4, H / 2 - 2)[1], at(W / 4, H / 2 + 1)[1]);
    // Bilinear weights: the centre of the +z face lies midway between columns 3 and 4.
    EXPECT_NEAR(at(W / 2, H / 2)[0], 3.5f, 0.6f);
    for (float v : d.px) EXPECT_TRUE(v >= 0.0f && v <= 7.0f);
}

TEST(ExrReaderCubeMap, DeclaredCubeMapOfOtherHeightStaysInsideItsBuffers) {
    // An envmap attribute says cube map but the image holds only 2.5 faces (or
    // more than six): the faces missing stay at the fill value.
    for (int stored : {20, 60}) {
        Decoded d = decode(cube_file(8, 1, stored));
        ASSERT_TRUE(d.ok) << stored;
        EXPECT_EQ(d.img.width, 32);
        EXPECT_EQ(d.img.height, 16);
    }
    Decoded tall = decode(cube_file(8, 0, 48));  // latitude-longitude declared: read as stored
    ASSERT_TRUE(tall.ok);
    EXPECT_EQ(tall.img.width, 8);
    EXPECT_EQ(tall.img.height, 48);
}

TEST(ExrReaderCubeMap, LargeCubeMapSize) {
    // 256 x 1536 without an envmap attribute comes back as 1024 x 512.
    Exr_File f;
    f.channels = {{"R", 1}};
    f.dw[2] = 255, f.dw[3] = 1535;
    f.has_disp = true;
    f.disp[2] = 255, f.disp[3] = 1535;
    Bytes b = none_file(f, [&](int32_t) { return const_half_line(f, {H_HALF}); });
    Decoded d = decode(b);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.img.width, 1024);
    EXPECT_EQ(d.img.height, 512);
    EXPECT_EQ(d.px[0], 0.5f);
}

// ---------------------------------------------------------------------------
// Chunks

Bytes zlib_stream(const Bytes& raw) {
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), raw.size(), 6);
    out.resize(n);
    return out;
}

// Applies the predictor and even/odd split of RLE and ZIP chunks.
Bytes preprocess(const Bytes& raw) {
    Bytes t(raw.size());
    size_t half = (raw.size() + 1) / 2;
    for (size_t i = 0; i < raw.size(); i++) (i % 2 ? t[half + i / 2] : t[i / 2]) = raw[i];
    Bytes p(t.size());
    for (size_t i = 0; i < t.size(); i++) p[i] = i ? (uint8_t)(t[i] - t[i - 1] + 128) : t[i];
    return p;
}

// A ZIPS file of one-line chunks whose data `chunk(y, raw)` builds.
template <typename F>
Bytes zips_file(Exr_File f, F chunk) {
    f.compression = 2;
    Bytes b = f.header();
    size_t table = b.size();
    for (int64_t i = 0; i < f.height(); i++) put_u64(b, 0);
    for (int64_t i = 0; i < f.height(); i++) {
        uint64_t off = b.size();
        std::memcpy(&b[table + 8 * i], &off, 8);
        Bytes raw = const_half_line(f, {H_QUARTER, H_HALF, (uint16_t)(H_ONE + i)});
        Bytes data = chunk((int32_t)(f.dw[1] + i), raw);
        put_i32(b, (int32_t)(f.dw[1] + i));
        put_i32(b, (int32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

TEST(ExrReaderChunks, ZipChecksAndRawChunks) {
    Exr_File f;
    f.dw[2] = 63, f.dw[3] = 2;
    auto good = [](int32_t, const Bytes& raw) { return zlib_stream(preprocess(raw)); };
    Decoded d = decode(zips_file(f, good));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px[0], 1.0f);
    EXPECT_EQ(d.px[2], 0.25f);

    // A chunk whose size equals its raw size is raw data, even for ZIP.
    d = decode(zips_file(f, [&](int32_t y, const Bytes& raw) { return y == 1 ? raw : good(y, raw); }));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px[(size_t)64 * 4], std::ldexp(1.0f + 1.0f / 1024, 0));

    struct Case {
        const char* what;
        Bytes (*mangle)(Bytes);
    };
    const Case cases[] = {
        {"bad Adler-32", [](Bytes z) { z.back() ^= 1; return z; }},
        {"truncated stream", [](Bytes z) { z.resize(z.size() - 5); return z; }},
        {"byte after the stream", [](Bytes z) { z.push_back(0); return z; }},
        {"bad zlib header", [](Bytes z) { z[0] = 0x79; return z; }},
        {"too few bytes", [](Bytes z) { z.resize(3); return z; }},
    };
    for (const Case& c : cases) {
        Decoded bad = decode(zips_file(f, [&](int32_t y, const Bytes& raw) {
            Bytes z = good(y, raw);
            return y == 2 ? c.mangle(z) : z;
        }));
        EXPECT_FALSE(bad.ok) << c.what;
    }
    // A stream that inflates to more or fewer bytes than its lines is refused.
    for (int delta : {-2, 2}) {
        Decoded bad = decode(zips_file(f, [&](int32_t, const Bytes& raw) {
            Bytes r = raw;
            r.resize(raw.size() + delta, 0);
            return zlib_stream(preprocess(r));
        }));
        EXPECT_FALSE(bad.ok) << delta;
    }
}

TEST(ExrReaderChunks, RleRuns) {
    // Runs and literals that cover 12 bytes exactly, then the predictor and split.
    const Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes p = preprocess(raw);
    Bytes rle;
    rle.push_back((uint8_t)-6);
    rle.insert(rle.end(), p.begin(), p.begin() + 6);
    rle.push_back((uint8_t)-6);
    rle.insert(rle.end(), p.begin() + 6, p.end());
    Bytes scratch(12), out(12);
    ASSERT_TRUE(image::_exr_decompress_rle_chunk(rle.data(), (int64_t)rle.size(), scratch.data(), 12, out.data(), 12));
    EXPECT_EQ(out, raw);

    const Bytes zeros(9, 0);  // odd length: the last byte comes from the first half
    Bytes pz = preprocess(zeros);
    Bytes run = {(uint8_t)-1, pz[0], 7, pz[1]};
    Bytes out9(9), scratch9(9);
    ASSERT_TRUE(image::_exr_decompress_rle_chunk(run.data(), 4, scratch9.data(), 9, out9.data(), 9));
    EXPECT_EQ(out9, zeros);

    const struct {
        const char* what;
        Bytes data;
    } bad[] = {
        {"run past the output", {(uint8_t)-1, 0, 9, 0}},
        {"literal past the input", {(uint8_t)-12, 1, 2}},
        {"run without its byte", {(uint8_t)-1, 0, 7}},
        {"too short", {(uint8_t)-1, 0, 6, 0}},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(image::_exr_decompress_rle_chunk(c.data.data(), (int64_t)c.data.size(), scratch9.data(), 9,
                                                      out9.data(), 9))
            << c.what;
}

TEST(ExrReaderChunks, OffsetTableAndChunkHeaders) {
    Exr_File f;
    f.dw[2] = 3, f.dw[3] = 2;
    auto line = [&](int32_t y) { return const_half_line(f, {H_QUARTER, H_HALF, (uint16_t)(H_ONE + y)}); };
    const Bytes good = none_file(f, line);
    const size_t table = f.header().size();
    auto set_u64 = [](Bytes& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
    auto set_i32 = [](Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); };
    uint64_t chunk1;
    std::memcpy(&chunk1, &good[table + 8], 8);

    // A chunk whose y lies outside the data window is ignored.
    Bytes outside = good;
    set_i32(outside, chunk1, 77);
    Decoded d = decode(outside);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px[4 * 4 + 0], 0.0f);  // line 1 keeps the fill
    EXPECT_EQ(d.px[8 * 4 + 0], std::ldexp(1.0f + 2.0f / 1024, 0));

    // The y in the chunk decides where its line goes.
    uint64_t chunk2;
    std::memcpy(&chunk2, &good[table + 16], 8);
    Bytes swapped = good;
    set_i32(swapped, chunk1, 2);
    set_i32(swapped, chunk2, 1);
    d = decode(swapped);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px[4 * 4 + 0], std::ldexp(1.0f + 2.0f / 1024, 0));
    EXPECT_EQ(d.px[8 * 4 + 0], std::ldexp(1.0f + 1.0f / 1024, 0));

    std::vector<std::pair<const char*, Bytes>> bad;
    Bytes b = good;
    set_u64(b, table + 8, 0);
    bad.push_back({"offset 0", b});
    b = good;
    set_u64(b, table + 8, good.size() - 4);
    bad.push_back({"offset near the end", b});
    b = good;
    set_u64(b, table + 8, ~0ull);
    bad.push_back({"huge offset", b});
    b = good;
    set_i32(b, chunk1 + 4, -1);
    bad.push_back({"negative size", b});
    b = good;
    set_i32(b, chunk1 + 4, 1 << 30);
    bad.push_back({"size past the end", b});
    b = good;
    set_i32(b, chunk1 + 4, 8);
    bad.push_back({"NONE chunk shorter than its line", b});
    b = Bytes(good.begin(), good.begin() + (long)table + 20);
    bad.push_back({"offset table past the end", b});
    Exr_File c5 = f;
    c5.compression = 5;
    bad.push_back({"compression 5", none_file(c5, line)});
    Exr_File sub = f;
    sub.channels[0].xs = 2;
    bad.push_back({"subsampled channel", none_file(sub, line)});
    for (const auto& [what, bytes] : bad) EXPECT_FALSE(decode(bytes).ok) << what;
}

TEST(ExrReaderChunks, HostileSizesAreRefusedBeforeAllocating) {
    struct Case {
        const char* what;
        int32_t dw[4];
        int32_t disp[4];
        int compression;
    };
    const int32_t big = std::numeric_limits<int32_t>::max(), small = std::numeric_limits<int32_t>::min();
    const Case cases[] = {
        {"widest data window", {small, 0, big, 0}, {0, 0, 0, 0}, 3},
        {"tallest data window", {0, small, 0, big}, {0, 0, 0, 0}, 4},
        {"largest display window", {0, 0, 0, 0}, {small, small, big, big}, 0},
        {"display window over the pixel limit", {0, 0, 0, 0}, {0, 0, 16384, 16383}, 0},
        {"cube map over the pixel limit", {0, 0, 0, 0}, {0, 0, 8191, 6 * 8192 - 1}, 0},
        {"more pixels than the data can hold", {0, 0, 100000, 1}, {0, 0, 1, 1}, 3},
        {"more pixels than NONE data can hold", {0, 0, 1000, 0}, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        Exr_File f;
        std::memcpy(f.dw, c.dw, sizeof f.dw);
        std::memcpy(f.disp, c.disp, sizeof f.disp);
        f.has_disp = true;
        f.compression = c.compression;
        Bytes b = f.header();
        for (int i = 0; i < 64; i++) put_u64(b, b.size() + 8);
        b.resize(b.size() + 256, 0);
        Counting_Resource mr;
        image::Image img = {};
        EXPECT_FALSE(image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, true, &mr)) << c.what;
        EXPECT_EQ(mr.allocations, 0) << c.what;
    }
}

TEST(ExrReaderChunks, BadTilesAreSkipped) {
    // 4 x 4 pixels in 2 x 2 tiles, NONE.
    Exr_File f;
    f.flags = 0x02;
    f.channels = {{"R", 2}};
    f.dw[2] = 3, f.dw[3] = 3;
    f.has_disp = true;
    f.disp[2] = 3, f.disp[3] = 3;
    Bytes tiles;
    put_text(tiles, "tiles"), put_text(tiles, "tiledesc"), put_i32(tiles, 9);
    put_i32(tiles, 2), put_i32(tiles, 2), tiles.push_back(0);
    f.extra = tiles;
    auto build = [&](int broken) {
        Bytes b = f.header();
        size_t table = b.size();
        for (int i = 0; i < 4; i++) put_u64(b, 0);
        for (int t = 0; t < 4; t++) {
            uint64_t off = b.size();
            std::memcpy(&b[table + 8 * t], &off, 8);
            int32_t tx = t % 2, ty = t / 2, level = 0, size = 16;
            if (t == 1 && broken == 0) level = 1;
            if (t == 1 && broken == 1) tx = 5;
            if (t == 1 && broken == 2) size = 12;
            if (t == 1 && broken == 3) tx = -1;
            put_i32(b, tx), put_i32(b, ty), put_i32(b, level), put_i32(b, level), put_i32(b, size);
            for (int i = 0; i < 4; i++) put_f32(b, (float)(t + 1));
        }
        if (broken == 4) std::memset(&b[table + 8], 0, 8);
        return b;
    };
    Decoded d = decode(build(-1));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.px[0], 1.0f);
    EXPECT_EQ(d.px[2 * 4], 2.0f);
    EXPECT_EQ(d.px[(2 * 4 + 2) * 4], 4.0f);
    EXPECT_EQ(d.img.loss.lost_tiles, 0);
    EXPECT_EQ(d.img.loss.tiles, 4);
    for (int broken = 0; broken < 5; broken++) {
        d = decode(build(broken));
        ASSERT_TRUE(d.ok) << broken;
        EXPECT_EQ(d.px[0], 1.0f) << broken;
        EXPECT_EQ(d.px[2 * 4], 0.0f) << broken;  // tile (1, 0) keeps the fill
        EXPECT_EQ(d.px[(2 * 4 + 2) * 4], 4.0f) << broken;
        // The loss is counted for the caller's warning.
        EXPECT_EQ(d.img.loss.lost_tiles, 1) << broken;
        EXPECT_EQ(image::image_decode_loss_text(d.img.loss), "1 of 4 tiles are missing or damaged and decode black")
            << broken;
    }
    // A tile stored twice in place of another still leaves that one lost.
    Bytes twice = build(-1);
    const size_t table = f.header().size();
    std::memcpy(&twice[table + 8], &twice[table], 8);
    d = decode(twice);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.img.loss.lost_tiles, 1);
}

TEST(ExrReaderChunks, HuffmanRunsAndLimits) {
    // Two one-bit codes: symbol 7 is "0", the run-length symbol 9 is "1"
    // followed by an 8-bit count.
    std::vector<uint64_t> enc(image::EXR_HUF_ENC_SIZE, 0);
    enc[7] = (0u << 6) | 1;
    enc[9] = (1u << 6) | 1;
    std::vector<image::Exr_Huf_Dec> dec(image::EXR_HUF_DEC_SIZE);
    std::pmr::monotonic_buffer_resource lists;
    ASSERT_TRUE(image::_huf_build_dec_table(enc.data(), 7, 9, dec.data(), &lists));
    const uint8_t stream[] = {0x40, 0xC0};  // 0, 1, 00000011: 7 and three more 7s
    uint16_t out[8] = {};
    ASSERT_TRUE(image::_huf_decode(enc.data(), dec.data(), stream, 10, 9, 4, out));
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[3], 7);
    EXPECT_FALSE(image::_huf_decode(enc.data(), dec.data(), stream, 10, 9, 3, out));  // run past the output
    EXPECT_FALSE(image::_huf_decode(enc.data(), dec.data(), stream, 10, 9, 5, out));  // too few values
    EXPECT_FALSE(image::_huf_decode(enc.data(), dec.data(), stream, 9, 9, 4, out));   // count cut off
    const uint8_t run_first[] = {0x81, 0x80};  // 1, 00000011: a run with nothing before it
    EXPECT_FALSE(image::_huf_decode(enc.data(), dec.data(), run_first, 9, 9, 3, out));

    // Colliding codes are refused.
    enc[8] = (0u << 6) | 2;  // "00" under "0"
    EXPECT_FALSE(image::_huf_build_dec_table(enc.data(), 7, 9, dec.data(), &lists));
    enc[8] = (4u << 6) | 2;  // a code longer than its length
    EXPECT_FALSE(image::_huf_build_dec_table(enc.data(), 7, 9, dec.data(), &lists));
}

}  // namespace
