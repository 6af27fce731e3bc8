// Crate container pieces on raw bytes: header, table of contents, LZ4 frames,
// integer and float coding, and both path-tree encodings.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "crate_writer_for_tests.h"
#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "usd_test_fixture.h"

using namespace crate_test;

namespace {

Bytes header(uint8_t major, uint8_t minor, uint8_t patch, uint64_t toc) {
    Bytes out = {'P', 'X', 'R', '-', 'U', 'S', 'D', 'C', major, minor, patch, 0, 0, 0, 0, 0};
    put<uint64_t>(out, toc);
    return out;
}

TEST(CrateHeader, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    Bytes bad_magic = header(0, 8, 0, 24);
    bad_magic[0] = 'Q';
    Bytes good = header(0, 8, 0, 24);
    put<uint64_t>(good, 0);
    Bytes minor15 = header(0, 15, 0xFF, 24);
    put<uint64_t>(minor15, 0);
    Bytes minor16 = header(0, 16, 0, 24);
    put<uint64_t>(minor16, 0);
    Bytes major1 = header(1, 0, 0, 24);
    put<uint64_t>(major1, 0);
    Bytes low_toc = header(0, 8, 0, 23);
    put<uint64_t>(low_toc, 0);
    Bytes toc_outside = header(0, 8, 0, 25);  // 8 bytes at 25 overrun a 32-byte file
    put<uint64_t>(toc_outside, 0);
    Bytes huge_toc = header(0, 8, 0, UINT64_MAX - 3);
    put<uint64_t>(huge_toc, 0);
    Bytes short_file = header(0, 8, 0, 24);
    short_file.pop_back();
    const Case cases[] = {
        {"valid", good, true},           {"minor 15, any patch", minor15, true}, {"minor 16", minor16, false},
        {"major 1", major1, false},      {"magic", bad_magic, false},            {"toc below 24", low_toc, false},
        {"toc count outside", toc_outside, false}, {"toc offset wraps", huge_toc, false},
        {"shorter than 24", short_file, false},
    };
    for (const Case& c : cases) {
        usd::Crate_Header h;
        EXPECT_EQ(usd::crate_parse_header(c.bytes.data(), c.bytes.size(), &h), c.ok) << c.name;
    }
}

// A file of `pad` zero bytes followed by a table of contents.
Bytes toc_file(const std::vector<Crate_Writer::Toc_Entry>& entries, size_t pad = 64, uint64_t count_override = 0) {
    Bytes out(pad, 0);
    put<uint64_t>(out, count_override ? count_override : entries.size());
    for (const auto& e : entries) {
        char name[16] = {};
        std::memcpy(name, e.name.data(), std::min<size_t>(16, e.name.size()));
        out.insert(out.end(), name, name + 16);
        put<int64_t>(out, e.start);
        put<int64_t>(out, e.size);
    }
    return out;
}

std::vector<Crate_Writer::Toc_Entry> six_sections() {
    return {{"TOKENS", 0, 8}, {"STRINGS", 8, 8}, {"FIELDS", 16, 8}, {"FIELDSETS", 24, 8}, {"PATHS", 32, 8},
            {"SPECS", 40, 8}};
}

TEST(CrateToc, SectionsAndLimits) {
    usd::Crate_Toc toc;
    Bytes f = toc_file(six_sections());
    ASSERT_TRUE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));
    EXPECT_TRUE(toc.tokens.present && toc.strings.present && toc.fields.present && toc.fieldsets.present &&
                toc.paths.present && toc.specs.present);
    EXPECT_EQ(toc.fieldsets.start, 24);

    // An unknown section of valid extent is ignored; a later duplicate wins.
    auto entries = six_sections();
    entries.push_back({"EXTRA", 0, 64});
    entries.push_back({"PATHS", 48, 16});
    f = toc_file(entries);
    ASSERT_TRUE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));
    EXPECT_EQ(toc.paths.start, 48);
    EXPECT_EQ(toc.paths.size, 16);

    // Names are compared whole: "TOKENSX" and a 16-byte name are not TOKENS.
    entries = six_sections();
    entries[0].name = "TOKENSX";
    f = toc_file(entries);
    ASSERT_TRUE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));
    EXPECT_FALSE(toc.tokens.present);
    entries[0].name = "TOKENS0123456789";
    f = toc_file(entries);
    ASSERT_TRUE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));
    EXPECT_FALSE(toc.tokens.present);

    // 65 entries are refused even with all six present.
    entries = six_sections();
    while (entries.size() < 65) entries.push_back({"PAD", 0, 0});
    f = toc_file(entries);
    EXPECT_FALSE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));

    // One bad extent fails, whatever its name.
    struct Bad {
        int64_t start, size;
    };
    for (Bad b : {Bad{-1, 8}, Bad{0, -1}, Bad{8, 1 << 20}, Bad{INT64_MAX, 1}}) {
        entries = six_sections();
        entries.push_back({"OTHER", b.start, b.size});
        f = toc_file(entries);
        EXPECT_FALSE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc)) << b.start << " " << b.size;
    }
    // Entries running past the end of the file.
    f = toc_file(six_sections(), 64, 7);
    EXPECT_FALSE(usd::_crate_parse_toc(f.data(), f.size(), 64, &toc));
}

Bytes sample_bytes(size_t n) {
    Bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = uint8_t((i * 7) % 13);
    return raw;
}

TEST(CrateLz4, FramesChunksAndDamage) {
    std::pmr::memory_resource* a = std::pmr::new_delete_resource();
    Bytes raw = sample_bytes(1000);
    for (bool chunked : {false, true}) {
        Bytes f = lz4_frame(raw, chunked);
        auto [out, ok] = usd::_crate_decompress_lz4(f.data(), int64_t(f.size()), 1000, a);
        ASSERT_TRUE(ok);
        EXPECT_EQ(Bytes(out.begin(), out.end()), raw);
        a->deallocate(out.data(), 1000);
    }
    // Two chunks decode one after the other.
    Bytes first = sample_bytes(300), second(200, 9);
    Bytes f1 = lz4_frame(first, true), f2 = lz4_frame(second, true);
    Bytes two = {2};
    two.insert(two.end(), f1.begin() + 1, f1.end());
    two.insert(two.end(), f2.begin() + 1, f2.end());
    {
        common::Temp_Scope scope;
        auto [out, ok] = usd::_crate_decompress_lz4(two.data(), int64_t(two.size()), 500, scope.allocator());
        ASSERT_TRUE(ok);
        Bytes want = first;
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(Bytes(out.begin(), out.end()), want);
        // Expected size 0 reads nothing; a lone count byte of 0 is empty.
        EXPECT_TRUE(usd::_crate_decompress_lz4(two.data(), int64_t(two.size()), 0, scope.allocator()).second);
        uint8_t zero = 0;
        auto empty = usd::_crate_decompress_lz4(&zero, 1, 100, scope.allocator());
        EXPECT_TRUE(empty.second);
        EXPECT_EQ(empty.first.size(), 0u);
        // A claimed size far beyond what the bytes can produce is not allocated.
        auto big = usd::_crate_decompress_lz4(f1.data(), int64_t(f1.size()), int64_t(1) << 40, scope.allocator());
        ASSERT_TRUE(big.second);
        EXPECT_EQ(big.first.size(), 300u);
    }
    common::Temp_Scope scope;
    struct Damage {
        const char* name;
        Bytes bytes;
        int64_t length;
        int64_t expected;
    };
    Bytes zero_chunk = {1, 0, 0, 0, 0, 0};
    Bytes past_end = f1;
    past_end[1] = 0xFF;  // chunk size beyond the range
    Bytes corrupt = lz4_frame(raw);
    corrupt[1] = 0xFF;  // literal length runs past the block
    corrupt[2] = 0xFF;
    Bytes one_chunk_short = two;  // claims two chunks, holds one
    one_chunk_short.resize(f1.size());
    const Damage cases[] = {
        {"chunk size 0", zero_chunk, int64_t(zero_chunk.size()), 10},
        {"chunk outside", past_end, int64_t(past_end.size()), 300},
        {"corrupt block", corrupt, int64_t(corrupt.size()), 1000},
        {"missing chunk", one_chunk_short, int64_t(one_chunk_short.size()), 500},
        {"length 0", raw, 0, 10},
        {"negative size", raw, 10, -1},
    };
    for (const Damage& d : cases)
        EXPECT_FALSE(usd::_crate_decompress_lz4(d.bytes.data(), d.length, d.expected, scope.allocator()).second)
            << d.name;
}

template <typename Int>
std::vector<Int> decode(const Bytes& b, size_t count, bool* ok, size_t* cursor_out = nullptr) {
    std::vector<Int> out(count);
    size_t cursor = 0;
    if constexpr (sizeof(Int) == 4) *ok = usd::_crate_read_compressed_ints_32(b.data(), b.size(), &cursor, count, out.data());
    else *ok = usd::_crate_read_compressed_ints_64(b.data(), b.size(), &cursor, count, out.data());
    if (cursor_out) *cursor_out = cursor;
    return out;
}

// Builds a delta stream by hand: common value, codes, packed deltas.
Bytes stream32(int32_t common, const std::vector<unsigned>& codes, const Bytes& packed) {
    Bytes s;
    put<int32_t>(s, common);
    Bytes code_bytes((codes.size() + 3) / 4, 0);
    for (size_t i = 0; i < codes.size(); ++i) code_bytes[i / 4] |= uint8_t(codes[i] << (2 * (i % 4)));
    put_bytes(s, code_bytes);
    put_bytes(s, packed);
    Bytes frame = lz4_frame(s), out;
    put<uint64_t>(out, frame.size());
    put_bytes(out, frame);
    return out;
}

TEST(CrateInts, DeltaCoding) {
    bool ok;
    size_t cursor;
    // Common value 1, all codes 0: 1, 2, 3, ...
    Bytes b = stream32(1, std::vector<unsigned>(20, 0), {});
    auto v = decode<int32_t>(b, 20, &ok, &cursor);
    ASSERT_TRUE(ok);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], i + 1);
    EXPECT_EQ(cursor, b.size());
    // Codes 1 with i8 deltas of -1: a descending run.
    b = stream32(0, {1, 1, 1, 1, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    v = decode<int32_t>(b, 5, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v, (std::vector<int32_t>{-1, -2, -3, -4, -5}));
    // Each width once, and a wrapping 32-bit sum.
    Bytes packed = {0x80};
    put<int16_t>(packed, -30000);
    put<int32_t>(packed, INT32_MAX);
    put<int32_t>(packed, INT32_MAX);
    b = stream32(7, {0, 1, 2, 3, 3}, packed);
    v = decode<int32_t>(b, 5, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v, (std::vector<int32_t>{7, 7 - 128, 7 - 128 - 30000, int32_t(uint32_t(7 - 128 - 30000) + uint32_t(INT32_MAX)),
                                       int32_t(uint32_t(7 - 128 - 30000) + 2u * uint32_t(INT32_MAX))}));
    // Packed deltas running out: more than 15 values cannot fall back.
    b = stream32(0, std::vector<unsigned>(16, 3), {1, 0, 0, 0});
    decode<int32_t>(b, 16, &ok);
    EXPECT_FALSE(ok);

    // Round trips through the writer, 32 and 64 bits.
    std::vector<int32_t> v32 = {0, 5, -5, 100000, INT32_MIN, INT32_MAX, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 42};
    EXPECT_EQ(decode<int32_t>(compressed_ints(v32), v32.size(), &ok), v32);
    EXPECT_TRUE(ok);
    std::vector<int64_t> v64 = {0, 1, -40000, int64_t(1) << 40, INT64_MIN, INT64_MAX, 12, 12, 12, 12, 12, 12,
                                12, 12, 12, 12, 12, -7};
    EXPECT_EQ(decode<int64_t>(compressed_ints(v64), v64.size(), &ok), v64);
    EXPECT_TRUE(ok);
}

TEST(CrateInts, RawFallbackForShortArrays) {
    bool ok;
    size_t cursor;
    // A zero size word: three raw i32 from the cursor itself.
    Bytes b(8, 0);
    put<int32_t>(b, 5);
    auto v = decode<int32_t>(b, 3, &ok, &cursor);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v, (std::vector<int32_t>{0, 0, 5}));
    EXPECT_EQ(cursor, 12u);
    // A size word pointing outside the file: raw values again.
    b.clear();
    for (int32_t x : {1, 2, 3}) put<int32_t>(b, x);
    v = decode<int32_t>(b, 3, &ok, &cursor);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3}));
    // A block that is there but damaged is an error, not three raw values.
    b = stream32(1, {0, 0, 0}, {});
    b[9] = 0xF0;  // literal run longer than the block
    decode<int32_t>(b, 3, &ok);
    EXPECT_FALSE(ok);
    b = stream32(1, {3, 3, 3}, {1, 0, 0, 0});  // deltas run out
    decode<int32_t>(b, 3, &ok);
    EXPECT_FALSE(ok);
    // Sixteen values never fall back.
    b.assign(8 + 64, 0);
    decode<int32_t>(b, 16, &ok);
    EXPECT_FALSE(ok);
    // 64-bit raw fallback, and raw values that do not fit.
    b.clear();
    put<int64_t>(b, -9);
    put<int64_t>(b, 10);
    auto w = decode<int64_t>(b, 2, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(w, (std::vector<int64_t>{-9, 10}));
    decode<int64_t>(b, 3, &ok);
    EXPECT_FALSE(ok);
}

TEST(CrateHalf, Conversion) {
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {0.0f, 0x0000},       {-0.0f, 0x8000},         {1.0f, 0x3C00},
        {-2.0f, 0xC000},      {65504.0f, 0x7BFF},      {65520.0f, 0x7C00},
        {1e9f, 0x7C00},       {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -25), 0x0000},
        {std::ldexp(3.0f, -25), 0x0002}, {std::ldexp(1.0f, -14), 0x0400}, {1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {1.0f + std::ldexp(3.0f, -11), 0x3C02},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usd::crate_f32_to_f16(c.in), c.out) << c.in;
        if ((c.out & 0x7C00) != 0x7C00) EXPECT_EQ(usd::crate_f32_to_f16(usd::crate_f16_to_f32(c.out)), c.out);
    }
    EXPECT_TRUE(std::isnan(usd::crate_f16_to_f32(usd::crate_f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(CrateFloats, Codings) {
    common::Temp_Scope scope;
    auto* a = scope.allocator();
    // 'i': integers converted to the element type.
    Bytes b = {'i'};
    put_bytes(b, compressed_ints(std::vector<int32_t>{1, -2, 3}));
    size_t cursor = 0;
    auto [p, ok] = usd::crate_read_compressed_float_elements(b.data(), b.size(), &cursor, 3, usd::Crate_Float_Kind::F16, a);
    ASSERT_TRUE(ok);
    const uint16_t* h = static_cast<const uint16_t*>(p);
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[1], 0xC000);
    EXPECT_EQ(h[2], 0x4200);
    EXPECT_EQ(cursor, b.size());
    // 't': a table of f64 and indexes into it.
    b = {'t'};
    put<uint32_t>(b, 2);
    put<double>(b, 0.5);
    put<double>(b, -7.25);
    put_bytes(b, compressed_ints(std::vector<int32_t>{1, 0, 1, 1}));
    cursor = 0;
    std::tie(p, ok) = usd::crate_read_compressed_float_elements(b.data(), b.size(), &cursor, 4, usd::Crate_Float_Kind::F64, a);
    ASSERT_TRUE(ok);
    const double* d = static_cast<const double*>(p);
    EXPECT_EQ(d[0], -7.25);
    EXPECT_EQ(d[1], 0.5);
    EXPECT_EQ(d[3], -7.25);
    // An index at or beyond the table fails; so do empty and oversized tables.
    b = {'t'};
    put<uint32_t>(b, 1);
    put<float>(b, 1.0f);
    put_bytes(b, compressed_ints(std::vector<int32_t>{0, 1}));
    cursor = 0;
    EXPECT_FALSE(usd::crate_read_compressed_float_elements(b.data(), b.size(), &cursor, 2, usd::Crate_Float_Kind::F32, a).second);
    for (uint32_t size : {0u, 100'000'001u}) {
        b = {'t'};
        put<uint32_t>(b, size);
        put_bytes(b, Bytes(64, 0));
        cursor = 0;
        EXPECT_FALSE(usd::crate_read_compressed_float_elements(b.data(), b.size(), &cursor, 2, usd::Crate_Float_Kind::F32, a).second);
    }
    // Raw short arrays: in place when aligned, copied otherwise; never beyond 15.
    alignas(8) uint8_t raw[40] = {};
    float one = 1.0f;
    std::memcpy(raw + 4, &one, 4);
    std::memcpy(raw + 5, &one, 4);
    cursor = 4;
    std::tie(p, ok) = usd::crate_read_compressed_float_elements(raw, 12, &cursor, 1, usd::Crate_Float_Kind::F32, a);
    ASSERT_TRUE(ok);
    EXPECT_EQ(p, raw + 4);
    EXPECT_EQ(cursor, 4u);
    cursor = 5;
    std::tie(p, ok) = usd::crate_read_compressed_float_elements(raw, 12, &cursor, 1, usd::Crate_Float_Kind::F32, a);
    ASSERT_TRUE(ok);
    EXPECT_NE(p, raw + 5);
    EXPECT_EQ(*static_cast<const float*>(p), 1.0f);
    cursor = 0;
    EXPECT_FALSE(usd::crate_read_compressed_float_elements(raw, 40, &cursor, 16, usd::Crate_Float_Kind::F16, a).second);
    cursor = 0;
    EXPECT_FALSE(usd::crate_read_compressed_float_elements(raw, 40, &cursor, 6, usd::Crate_Float_Kind::F64, a).second);
}

struct CratePaths : usd_test::Path_Fixture {
    std::vector<usd::Token_Id> crate_tokens;
    std::vector<usd::Path_Id> crate_paths;

    usd::Crate_Path_Context context(const std::vector<std::string>& texts, size_t path_count) {
        crate_tokens.clear();
        for (const auto& t : texts) crate_tokens.push_back(tok(t));
        crate_paths.assign(path_count, 0);
        return {&table, &pool, crate_tokens.data(), crate_tokens.size(), crate_paths.data(), crate_paths.size()};
    }
    bool build(const usd::Crate_Path_Context& ctx, const std::vector<Path_Node>& nodes) {
        std::vector<int32_t> a, b, c;
        for (const auto& n : nodes) a.push_back(n.path_index), b.push_back(n.token), c.push_back(n.jump);
        return usd::crate_build_compressed_paths(ctx, a.data(), b.data(), c.data(), nodes.size());
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (usd::Path_Id p : crate_paths) out.push_back(p ? text(p) : "");
        return out;
    }
};

TEST_F(CratePaths, CompressedTrees) {
    const std::vector<std::string> toks = {"", "A", "B", "C", "x", "D"};
    // / -> A -> B, then C (sibling by jump 0) -> property x, ending the walk.
    auto ctx = context(toks, 5);
    ASSERT_TRUE(build(ctx, {{0, 0, -1}, {1, 1, -1}, {2, 2, 0}, {3, 3, -1}, {4, -4, -2}}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"/", "/A", "/A/B", "/A/C", "/A/C.x"}));
    // A positive jump: child next, sibling at i + jump; a jump below -1 ends a
    // walk even when nodes remain, which only the pushed sibling reaches.
    ctx = context(toks, 4);
    ASSERT_TRUE(build(ctx, {{0, 0, -1}, {1, 1, 2}, {2, 2, -2}, {3, 5, -2}}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"/", "/A", "/A/B", "/D"}));
    // A root token "." gives the relative root.
    ctx = context({".", "A"}, 2);
    ASSERT_TRUE(build(ctx, {{0, 0, -1}, {1, 1, -2}}));
    EXPECT_EQ(crate_paths[0], usd::PATH_RELATIVE_ROOT);

    struct Bad {
        const char* name;
        std::vector<Path_Node> nodes;
    };
    const Bad bad[] = {
        {"path index out of range", {{0, 0, -1}, {9, 1, -2}}},
        {"negative path index", {{-1, 0, -2}}},
        {"token out of range", {{0, 0, -1}, {1, 77, -2}}},
        {"smallest i32 token", {{0, 0, -1}, {1, INT32_MIN, -2}}},
        {"sibling past the end", {{0, 0, -1}, {1, 1, 5}, {2, 2, -2}}},
        {"sibling that is also the child", {{0, 0, -1}, {1, 1, 1}, {2, 2, -2}}},
    };
    for (const Bad& c : bad) {
        ctx = context(toks, 5);
        EXPECT_FALSE(build(ctx, c.nodes)) << c.name;
    }
}

TEST_F(CratePaths, ExponentialJumpsFailFast) {
    // Every node claims a child (the next node) and a sibling (also the next
    // node). Walking this without remembering visits doubles the work per node.
    const size_t n = 200;
    std::vector<std::string> toks = {""};
    std::vector<Path_Node> nodes = {{0, 0, -1}};
    for (size_t i = 1; i < n; ++i) {
        toks.push_back("n" + std::to_string(i));
        nodes.push_back({int32_t(i), int32_t(i), 1});
    }
    nodes.back().jump = -2;
    auto ctx = context(toks, n);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(build(ctx, nodes));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CratePaths, LegacyRecords) {
    auto records = [](const std::vector<Legacy_Path_Record>& rs) {
        Bytes b;
        for (const auto& r : rs) put<uint32_t>(b, r.path_index), put<uint32_t>(b, r.token), b.push_back(r.bits);
        return b;
    };
    // / { A { B  .p }  C }: children come before siblings.
    auto ctx = context({"", "A", "B", "p", "C"}, 5);
    Bytes b = records({{0, 0, 1}, {1, 1, 3}, {2, 2, 2}, {3, 3, 4}, {4, 4, 0}});
    size_t cursor = 0;
    ASSERT_TRUE(usd::crate_read_legacy_paths(ctx, b.data(), b.size(), &cursor));
    EXPECT_EQ(cursor, b.size());
    EXPECT_EQ(texts(), (std::vector<std::string>{"/", "/A", "/A/B", "/A.p", "/C"}));

    // Failures: a truncated record, an index beyond its table.
    Bytes truncated = records({{0, 0, 1}, {1, 1, 0}});
    truncated.pop_back();
    for (const Bytes& bad : {truncated, records({{0, 0, 1}, {9, 1, 0}}), records({{0, 0, 1}, {1, 9, 0}})}) {
        ctx = context({"", "A"}, 2);
        cursor = 0;
        EXPECT_FALSE(usd::crate_read_legacy_paths(ctx, bad.data(), bad.size(), &cursor));
    }

    // A very deep chain is read without recursion.
    const uint32_t depth = 20000;
    std::vector<Legacy_Path_Record> chain;
    for (uint32_t i = 0; i < depth; ++i) chain.push_back({i, 1, uint8_t(i + 1 < depth ? 1 : 0)});
    ctx = context({"", "a"}, depth);
    b = records(chain);
    cursor = 0;
    ASSERT_TRUE(usd::crate_read_legacy_paths(ctx, b.data(), b.size(), &cursor));
    EXPECT_EQ(node(crate_paths[depth - 1]).depth, depth - 1);
}

}  // namespace
