// Crate layers built by the test writer: the six sections by version, their
// failures, and the decoding of every kind of value rep.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crate_writer_for_tests.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "logging/logger.h"

using namespace crate_test;
using usd::Crate_Value_Type;
using usd::Sdf_Value_Tag;

namespace {

// Shortens the calls of rep, whose arguments are used here in this order: type, payload, then
// flags for inlined, array and compressed.
constexpr uint8_t type(Crate_Value_Type t) { return uint8_t(t); }

// Holds one layer and the file image it was read from. A test fills a Crate_Writer, calls load,
// and then decodes reps through unpack or text. Values obtained before a second load must not be
// used after it, since load destroys the layer they came from.
struct CrateLayer : ::testing::Test {
    usd::Sdf_Layer layer;
    // Aligned arrays are handed out as pointers into this buffer, so it must stay unchanged for as
    // long as the layer and its values are in use.
    Bytes bytes;

    void SetUp() override { ASSERT_TRUE(usd::sdf_layer_init(&layer, nullptr, nullptr)); }
    void TearDown() override { usd::sdf_layer_destroy(&layer); }

    bool load(const Crate_Writer& w) {
        // Starts from a fresh layer each time, so a test can load several files in a loop without
        // anything carried over. The layer is initialised again even if reading then fails, which
        // leaves TearDown exactly one layer to destroy.
        usd::sdf_layer_destroy(&layer);
        EXPECT_TRUE(usd::sdf_layer_init(&layer, nullptr, nullptr));
        // Replacing the buffer comes after the old layer is destroyed, because that layer may
        // still point into the old bytes.
        bytes = w.build();
        return usd::crate_read_layer_from_bytes(&layer, bytes, "test.usdc");
    }
    // Takes raw bits, so tests can pass reps that no field of the file contains, including
    // malformed ones.
    std::pair<usd::Sdf_Value, bool> unpack(uint64_t rep) {
        return usd::crate_unpack_value_rep(&layer, usd::value_rep_from_bits(rep), common::Src_Loc::current());
    }
    // Text of a decode, "<fail>" when it fails.
    std::string text(uint64_t rep) {
        // Besides giving a printable result, this checks on every failure that the returned value
        // is tagged None, so a half-built value cannot slip out along with a false flag.
        auto [v, ok] = unpack(rep);
        if (!ok) {
            EXPECT_EQ(v.tag, Sdf_Value_Tag::None);
            return "<fail>";
        }
        std::string out;
        usd::sdf_value_dump(out, v, layer.token_pool, layer.path_table);
        return out;
    }
    std::string path_text(usd::Path_Id p) { return std::string(usd::sdf_path_to_string(layer.path_table, layer.token_pool, p)); }
    std::string token_text(usd::Token_Id t) { return std::string(usd::token_to_string(layer.token_pool, t)); }
};

// Tokens "", "A", "x", "B", "hello"; paths 0 "/", 1 "/A", 2 "/A.x", 3 "/B".
Crate_Writer basic(uint8_t minor = 8) {
    Crate_Writer w;
    w.minor = minor;
    for (const char* t : {"", "A", "x", "B", "hello"}) w.token(t);
    // A string is an index into the token table: string 0 leads to token 4 and string 1 to token
    // 1. Tests use the gap between both numberings, since index 4 is a valid token but not a valid
    // string.
    w.string("hello");  // string 0
    w.string("A");      // string 1
    w.path_count = 4;
    // The triples are path index, token and jump. Node 1 has jump 2, so its child is node 2 and
    // its sibling is node 1 + 2 = 3. Token -2 in node 2 means a property named by token 2, which
    // gives "/A.x"; jump -2 ends a branch.
    w.path_nodes = {{0, 0, -1}, {1, 1, 2}, {2, -2, -2}, {3, 3, -2}};
    // The same tree in the older record form, where bit 1 says a child follows, bit 2 a sibling,
    // and bit 4 marks a property. Both forms must stay in step, because the tests expect the same
    // four paths whatever the minor version.
    w.legacy_paths = {{0, 0, 1}, {1, 1, 3}, {2, 2, 4}, {3, 3, 0}};
    return w;
}

// ---------------------------------------------------------------------------
// Sections.

TEST_F(CrateLayer, SectionsAcrossVersions) {
    // Runs one logical layer through several minor versions; the expectations do not depend on the
    // version, so a layout difference that leaks into the result shows up.
    for (uint8_t minor : {uint8_t(3), uint8_t(4), uint8_t(6), uint8_t(8), uint8_t(15)}) {
        Crate_Writer w = basic(minor);
        uint32_t specifier = w.token("specifier"), type_name = w.token("typeName");
        w.fields = {{specifier, rep(type(Crate_Value_Type::Specifier), 1, true)},
                    {type_name, rep(type(Crate_Value_Type::Token), 4, true)}};
        // Field sets are runs of field indexes closed by 0xFFFFFFFF, and a spec names the entry
        // where its run starts. Start 0 gives fields 0 and 1, start 3 gives field 1 alone, and
        // starts 2 and 4 sit on a terminator and give no fields.
        w.fieldsets = {0, 1, 0xFFFFFFFF, 1, 0xFFFFFFFF};
        // A spec type from 12 up is stored as Invalid; "/A" twice: the later wins.
        w.specs = {{0, 2, 7}, {1, 0, 6}, {2, 4, 200}, {1, 3, 6}};
        ASSERT_TRUE(load(w)) << int(minor);
        EXPECT_EQ(layer.crate_version[1], minor);
        ASSERT_EQ(layer.crate_paths.count, 4u);
        EXPECT_EQ(path_text(layer.crate_paths[2]), "/A.x");
        EXPECT_EQ(path_text(layer.crate_paths[3]), "/B");
        // Both specs for "/A" stay in the list; the duplicate is settled by the lookup below, not
        // by dropping an entry.
        ASSERT_EQ(layer.specs.count, 4u);
        EXPECT_EQ(layer.specs[0].field_count, 0u);
        EXPECT_EQ(layer.specs[1].field_count, 2u);
        EXPECT_EQ(layer.specs[2].spec_type, usd::Spec_Type::Invalid);
        EXPECT_EQ(layer.specs[2].field_count, 0u);  // the field-set index equals the entry count
        auto [spec, found] = usd::sdf_layer_get_spec(&layer, layer.crate_paths[1]);
        ASSERT_TRUE(found);
        // The start index tells the two "/A" specs apart: the earlier one starts at 0, the later
        // one at 3. Checking the typeName value alone would not do, as both runs contain that
        // field.
        EXPECT_EQ(spec.fieldset_start, 3u);
        auto [value, ok] = usd::sdf_layer_get_field_value(&layer, layer.crate_paths[1], layer.crate_tokens[type_name]);
        ASSERT_TRUE(ok);
        EXPECT_EQ(token_text(value.token), "hello");
    }
}

TEST_F(CrateLayer, TokenText) {
    Crate_Writer w = basic();
    w.tokens = {"", "A", "x", "B", "hello"};
    // Builds a TOKENS section whose count is chosen freely, apart from the text. The text is
    // passed with an explicit length because it begins with a zero byte: 1 + 2 + 2 + 2 + 5 = 12
    // bytes leave out the zero after "hello", and 13 include it.
    auto tokens = [](uint64_t count, const std::string& text) {
        Bytes raw(text.begin(), text.end()), frame = lz4_frame(raw), out;
        put<uint64_t>(out, count);
        put<uint64_t>(out, raw.size());
        put<uint64_t>(out, frame.size());
        put_bytes(out, frame);
        return out;
    };
    // The last token may end at the end of the text.
    w.overrides = {{"TOKENS", tokens(5, std::string("\0A\0x\0B\0hello", 12))}};
    ASSERT_TRUE(load(w));
    EXPECT_EQ(token_text(layer.crate_tokens[4]), "hello");
    // Fewer tokens than counted.
    w.overrides = {{"TOKENS", tokens(6, std::string("\0A\0x\0B\0hello\0", 13))}};
    // The 13 bytes hold five terminated tokens, so the sixth one asked for has no text left to
    // come from.
    EXPECT_FALSE(load(w));
    // A count far beyond the text is refused before anything is allocated.
    w.overrides = {{"TOKENS", tokens(100'000'000, std::string("\0A\0x\0B\0hello\0", 13))}};
    EXPECT_FALSE(load(w));
    w.overrides = {{"TOKENS", tokens(100'000'001, std::string("\0A\0x\0B\0hello\0", 13))}};
    EXPECT_FALSE(load(w));
}

TEST_F(CrateLayer, Failures) {
    struct Case {
        const char* name;
        Crate_Writer w;
    };
    std::vector<Case> cases;
    // Each case starts from the same small layer that loads, and edit damages one thing in it, so
    // a refusal can be traced to that single change.
    auto add = [&](const char* name, auto&& edit) {
        Crate_Writer w = basic();
        w.fields = {{1, rep(type(Crate_Value_Type::Int), 1, true)}};
        w.fieldsets = {0, 0xFFFFFFFF};
        w.specs = {{0, 0, 7}};
        edit(w);
        cases.push_back({name, w});
    };
    // The undamaged base has to load; otherwise the refusals below could all come from a mistake
    // in the base.
    add("reference", [](Crate_Writer&) {});
    add("missing SPECS", [](Crate_Writer& w) { w.omit = {"SPECS"}; });
    add("string index beyond the tokens", [](Crate_Writer& w) { w.strings.push_back(99); });
    add("field name beyond the tokens", [](Crate_Writer& w) { w.fields[0].token = 99; });
    // There are four paths, numbered 0 to 3, so 4 is the first index out of range.
    add("spec path beyond the paths", [](Crate_Writer& w) { w.specs[0].path_index = 4; });
    // The field-set table has two entries, and 3 lies past its end even if an index equal to the
    // count were taken as an empty set.
    add("spec field set beyond the entries", [](Crate_Writer& w) { w.specs[0].fieldset = 3; });
    // The tree still has four nodes while the file now claims three paths.
    add("node count above path count", [](Crate_Writer& w) { w.path_count = 3; });
    add("corrupt field reps", [](Crate_Writer& w) {
        // The section is rebuilt by hand: the field count, the compressed token indexes, the byte
        // size of a frame, and then the frame with 8 bytes of rep per field.
        Bytes out;
        put<uint64_t>(out, 1);
        put_bytes(out, compressed_ints(std::vector<int32_t>{1}));
        Bytes frame = lz4_frame(Bytes(8, 0x11));
        // Byte 0 of a frame is the chunk count, so the compressed block itself begins at byte 1.
        frame[1] = 0xF0;  // literal run longer than the block
        put<uint64_t>(out, frame.size());
        put_bytes(out, frame);
        w.overrides = {{"FIELDS", out}};
    });
    add("field reps shorter than the count", [](Crate_Writer& w) {
        Bytes out;
        put<uint64_t>(out, 1);
        put_bytes(out, compressed_ints(std::vector<int32_t>{1}));
        // This frame is intact but unpacks to 7 bytes, one fewer than the single rep needs, so the
        // length check is what has to refuse it.
        Bytes frame = lz4_frame(Bytes(7, 0x11));
        put<uint64_t>(out, frame.size());
        put_bytes(out, frame);
        w.overrides = {{"FIELDS", out}};
    });
    // The name doubles as the expected result: the case called "reference" must load and the
    // others must not. Renaming it would turn its expectation round.
    for (Case& c : cases) EXPECT_EQ(load(c.w), std::string(c.name) == "reference") << c.name;
}

TEST_F(CrateLayer, NilLayerStops) {
    // The death test runs the statement in a child process and matches what that prints to stderr,
    // so the wording of the message is part of what is checked.
    EXPECT_DEATH(usd::crate_read_layer_from_bytes(nullptr, {}, ""), "Sdf_Layer pointer is nil");
}

// ---------------------------------------------------------------------------
// Scalars.

TEST_F(CrateLayer, InlinedScalars) {
    ASSERT_TRUE(load(basic()));
    // Inlined payloads are widened by type: 0xFFFFFFFF becomes -1 as Int64 but 4294967295 as
    // UInt64. A Double is stored as the bits of a float, so 0x3FC00000 reads as 1.5.
    struct Case {
        Crate_Value_Type t;
        uint64_t payload;
        const char* want;
    };
    // Vectors take one signed byte per component, lowest byte first: 0x02FF01 holds 0x01, 0xFF and
    // 0x02, hence (1, -1, 2). Matrix4d places its four bytes on the diagonal. Index cases sit on
    // the limit: five tokens make token 5 fail, two strings make string 2 fail, and Specifier ends
    // at 2.
    const Case cases[] = {
        {Crate_Value_Type::Int, 0xFFFFFFFF, "-1"},
        {Crate_Value_Type::Int64, 0xFFFFFFFF, "-1"},
        {Crate_Value_Type::UInt64, 0xFFFFFFFF, "4294967295"},
        {Crate_Value_Type::Bool, 0x100000000, "false"},  // only the low 32 bits count
        {Crate_Value_Type::Vec3f, 0x02FF01, "(1, -1, 2)"},
        {Crate_Value_Type::Vec2i, 0x80FF, "(-1, -128)"},
        {Crate_Value_Type::Matrix4d, 0x04030201, "((1, 0, 0, 0), (0, 2, 0, 0), (0, 0, 3, 0), (0, 0, 0, 4))"},
        {Crate_Value_Type::Quatf, 0x01000000, "(0, 0, 0, 1)"},
        {Crate_Value_Type::Double, 0x3FC00000, "1.5"},
        {Crate_Value_Type::Token, 4, "\"hello\""},
        {Crate_Value_Type::String, 1, "\"A\""},
        {Crate_Value_Type::Asset_Path, 4, "@hello@"},
        {Crate_Value_Type::Token, 5, "<fail>"},
        {Crate_Value_Type::String, 2, "<fail>"},
        {Crate_Value_Type::Specifier, 2, "Class"},
        {Crate_Value_Type::Specifier, 3, "<fail>"},
        {Crate_Value_Type::Permission, 2, "<fail>"},
        {Crate_Value_Type::Variability, 1, "Uniform"},
        {Crate_Value_Type::Invalid, 0, "<fail>"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(rep(type(c.t), c.payload, true)), c.want) << usd::enum_name(c.t);
    // Blocks succeed whatever the other bits say; a type above the table fails.
    EXPECT_EQ(unpack(rep(type(Crate_Value_Type::Value_Block), 12345, false, true)).first.tag, Sdf_Value_Tag::Value_Block);
    // Payload 0 without the inlined flag is accepted for a block, as there is no data to look up.
    EXPECT_EQ(unpack(rep(type(Crate_Value_Type::Animation_Block), 0)).first.tag, Sdf_Value_Tag::Animation_Block);
    EXPECT_FALSE(unpack(rep(61, 0, true)).second);
}

TEST_F(CrateLayer, InlinedHalfPairsKeepTheirBits) {
    // Real files store a 4-byte half pair as its two bit patterns even when
    // the upper half is zero: (1.0, 0.0) is 0x00003C00, not the bytes 0x00, 0x3C.
    ASSERT_TRUE(load(basic()));
    // Taken as signed bytes, this payload would come out as (0, 60); as two 16-bit patterns the
    // low half is the first component.
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Vec2h), 0x00003C00, true));
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.vec2h.v[0].bits, 0x3C00);
    EXPECT_EQ(v.vec2h.v[1].bits, 0x0000);
    // A second component that is not zero shows that the upper 16 bits are read at all and that
    // the order is low half first.
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Vec2h), 0xC0003C00, true));
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.vec2h.v[1].bits, 0xC000);
    // Three halves do not fit: signed bytes, like the other vectors.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Vec3h), 0xFE0201, true)), "(1, 2, -2)");
}

// Here the payload is a byte offset from the start of the file. Every record is added before load,
// because the writer lays them out when it builds the image.
TEST_F(CrateLayer, ScalarsAtOffsets) {
    Crate_Writer w = basic();
    Bytes b;
    put<double>(b, 2.5);
    uint64_t d = w.add_value(b);
    b.clear();
    for (double x : {1.0, 2.0, 3.0}) put<double>(b, x);
    uint64_t v3 = w.add_value(b);
    b.clear();
    put<uint32_t>(b, 3);
    uint64_t spec3 = w.add_value(b);
    b.clear();
    // A path vector is a 64-bit count followed by 32-bit path indexes; 3 and 1 come back as "/B"
    // and "/A" in stored order.
    put<uint64_t>(b, 2);
    put<uint32_t>(b, 3);
    put<uint32_t>(b, 1);
    uint64_t paths = w.add_value(b);
    b.clear();
    // Keys and selections are string indexes. Read as token indexes, the pair 0 and 1 would give
    // "" and "A" instead of "hello" and "A".
    put<uint64_t>(b, 1);
    put<uint32_t>(b, 0);  // string "hello"
    put<uint32_t>(b, 1);  // string "A"
    uint64_t variants = w.add_value(b);
    b.clear();
    put<uint64_t>(b, 1000);  // run of 1000 path indexes that is not there
    uint64_t short_run = w.add_value(b);
    ASSERT_TRUE(load(w));
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Double), d)), "2.5");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Vec3d), v3)), "(1, 2, 3)");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Specifier), spec3)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Path_Vector), paths)), "[</B>, </A>]");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Path_Vector), short_run)), "<fail>");
    // Payload 0 stands for an empty vector and nothing is read at that offset, which is where the
    // file header lies. The inlined form is empty too, and its payload of 77 has no effect.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Path_Vector), 0)), "[]");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Token_Vector), 77, true)), "[]");
    auto [vs, ok] = unpack(rep(type(Crate_Value_Type::Variant_Selection_Map), variants));
    ASSERT_TRUE(ok);
    ASSERT_EQ(vs.variant_selection_array.count, 1u);
    EXPECT_EQ(token_text(vs.variant_selection_array[0].variant_set), "hello");
    EXPECT_EQ(token_text(vs.variant_selection_array[0].variant_selection), "A");
    // The offset itself is inside the file, but 4 bytes are left there and a double needs 8, so
    // the end of the value has to be checked and not just its start.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Double), bytes.size() - 4)), "<fail>");
}

// ---------------------------------------------------------------------------
// Arrays.

TEST_F(CrateLayer, ArrayHeadersByVersion) {
    struct Case {
        uint8_t minor;
        Bytes header;
        bool ok;
    };
    // The header depends on the minor version: below 5 an extra 32-bit word precedes a 32-bit
    // count, 5 and 6 have the count alone, and from 7 the count has 64 bits. The extra word is
    // 0xDEAD, so a reader that mistook it for the count would not get 3.
    auto hdr = [](uint8_t minor, uint64_t count) {
        Bytes b;
        if (minor < 5) put<uint32_t>(b, 0xDEAD), put<uint32_t>(b, uint32_t(count));
        else if (minor < 7) put<uint32_t>(b, uint32_t(count));
        else put<uint64_t>(b, count);
        return b;
    };
    // 400,000,000 elements of 4 bytes would take 1.6 billion bytes while the record holds 12, so
    // that count is refused by the size of the file.
    const Case cases[] = {{4, hdr(4, 3), true},           {6, hdr(6, 3), true},
                          {7, hdr(7, 3), true},           {8, hdr(8, 500'000'001), false},
                          {6, hdr(6, 500'000'001), false}, {8, hdr(8, 400'000'000), false}};
    for (const Case& c : cases) {
        // The file must carry the same minor version as the header was made for, since that
        // version decides how the header is read.
        Crate_Writer w = basic(c.minor);
        Bytes b = c.header;
        for (int32_t x : {7, -8, 9}) put<int32_t>(b, x);
        uint64_t at = w.add_value(b);
        ASSERT_TRUE(load(w));
        EXPECT_EQ(text(rep(type(Crate_Value_Type::Int), at, false, true)), c.ok ? "[7, -8, 9]" : "<fail>")
            << int(c.minor) << " " << c.header.size();
    }
}

TEST_F(CrateLayer, DamagedValuesAreNamedOnceAndAtMostSixteenPerLayer) {
    // /A.x holds twenty Int arrays, each declaring 10^8 elements in a file of
    // a few hundred bytes. Each is named once with its attribute, field and
    // the check that failed; past sixteen one line says the rest go unnamed.
    Crate_Writer w = basic();
    // Keeps the token index of each field name so that the fields can be looked up again after
    // loading.
    std::vector<uint32_t> names;
    for (int k = 0; k < 20; ++k) {
        Bytes b;
        put<uint64_t>(b, 100'000'000);
        put<int32_t>(b, k);
        // The record holds a count and a single element, so it is damaged only in what it claims.
        const uint64_t at = w.add_value(b);
        names.push_back(w.token("f" + std::to_string(k)));
        w.fields.push_back({names.back(), rep(type(Crate_Value_Type::Int), at, false, true)});
        w.fieldsets.push_back(uint32_t(k));
    }
    w.fieldsets.push_back(0xFFFFFFFF);
    // Path 2 is "/A.x" and field set 0 covers all twenty fields up to the terminator just added.
    w.specs = {{2, 0, 1}};
    // Loading succeeds because array contents are not examined until a field's value is asked for.
    ASSERT_TRUE(load(w));
    logging::Log_Config config;
    // Options are bits of a mask. Showing the level alone makes a line start with "[WARN ]" and
    // keeps anything that varies between runs out of the text compared below.
    config.options = 1u << uint8_t(logging::Log_Option::Show_Level);
    logging::set_config_for_tests(config);
    // Capturing starts after the load, so the log holds what the lookups print.
    testing::internal::CaptureStdout();
    // The second pass asks for the same twenty values again. If repeats were reported, the count
    // below would go past 16.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t name : names)
            EXPECT_FALSE(usd::sdf_layer_get_field_value(&layer, layer.crate_paths[2], layer.crate_tokens[name]).second);
    const std::string log = testing::internal::GetCapturedStdout();
    // The configuration is shared by the whole process, so the default is put back for the tests
    // that follow.
    logging::set_config_for_tests(logging::Log_Config{});
    size_t named = 0;
    for (size_t at = log.find("is damaged and left out"); at != std::string::npos;
         at = log.find("is damaged and left out", at + 1))
        ++named;
    EXPECT_EQ(named, 16u) << log;
    // The expected text stops before the byte offset, which depends on how the writer lays out the
    // file.
    EXPECT_NE(log.find("[WARN ] Layer \"test.usdc\": prim /A, attribute \"x\" (f0) is damaged and left out: the Int "
                       "array declares 100000000 elements of 4 bytes from byte "),
              std::string::npos)
        << log;
    // Names start at f0, so f15 is the sixteenth and last to be named and f16 the first to be left
    // out.
    EXPECT_EQ(log.find("(f16)"), std::string::npos) << log;
    EXPECT_NE(log.find("Layer \"test.usdc\": further damaged values are left out without being named"),
              std::string::npos)
        << log;
}

TEST_F(CrateLayer, ArraysOfEveryStorage) {
    Crate_Writer w = basic();
    Bytes b;
    // Compressed ints: 3 values with a zero size word read as raw i32 at the cursor.
    put<uint64_t>(b, 3);
    // This zero word serves as the size and also as data: with the next four bytes it makes the 12
    // bytes of three integers, 0, 0 and 5.
    put<uint64_t>(b, 0);
    put<int32_t>(b, 5);
    uint64_t raw_ints = w.add_value(b);
    b.clear();
    std::vector<int64_t> big;
    // Forty values are too many for the raw form kept for short arrays, so they must pass through
    // the delta coding. The last is 39 * 1000000007 = 39000000273, which does not fit in 32 bits.
    for (int i = 0; i < 40; ++i) big.push_back(int64_t(i) * 1000000007LL);
    put<uint64_t>(b, big.size());
    put_bytes(b, compressed_ints(big));
    uint64_t ints64 = w.add_value(b);
    b.clear();
    put<uint64_t>(b, 2);
    put<float>(b, 1.5f);
    put<float>(b, -2.0f);
    uint64_t aligned = w.add_value(b, 8);  // elements at a multiple of 8
    b.clear();
    b.push_back(0);  // one pad byte: the header and elements land one past a multiple of 8
    put<uint64_t>(b, 2);
    put<float>(b, 1.5f);
    put<float>(b, -2.0f);
    // The added 1 steps over the pad byte to the real header. The elements then start 9 bytes past
    // a multiple of 8, where a float pointer would be misaligned.
    uint64_t misaligned = w.add_value(b, 8) + 1;
    b.clear();
    put<uint64_t>(b, 3);
    // The table form stores distinct values once and then an index per element. With 1.0 and -2.0
    // in the table, the indexes 1, 0, 1 give -2, 1, -2.
    b.push_back('t');
    put<uint32_t>(b, 2);
    put<uint16_t>(b, 0x3C00);
    put<uint16_t>(b, 0xC000);
    put_bytes(b, compressed_ints(std::vector<int32_t>{1, 0, 1}));
    uint64_t halves = w.add_value(b);
    b.clear();
    put<uint64_t>(b, 4);
    // The 7 checks that a non-zero byte other than 1 counts as true.
    Bytes flags = {1, 0, 7, 0};
    Bytes frame = lz4_frame(flags);
    put<uint64_t>(b, frame.size());
    put_bytes(b, frame);
    uint64_t bools = w.add_value(b);
    b.clear();
    // This record is decoded below under several types, which shows that the type in the rep, and
    // not the data, decides what the indexes refer to.
    put<uint64_t>(b, 2);
    put<uint32_t>(b, 4);  // token "hello"
    put<uint32_t>(b, 1);  // token "A"
    uint64_t tokens = w.add_value(b);
    b.clear();
    put<uint64_t>(b, 1);
    // Elements 0, 5, 10 and 15 of a row-major 4 by 4 matrix are its diagonal, so this writes the
    // identity.
    for (int i = 0; i < 16; ++i) put<double>(b, i % 5 == 0 ? 1.0 : 0.0);
    uint64_t matrices = w.add_value(b, 16);
    ASSERT_TRUE(load(w));

    EXPECT_EQ(text(rep(type(Crate_Value_Type::Int), raw_ints, false, true, true)), "[0, 0, 5]");
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Int64), ints64, false, true, true));
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.i64_array.count, 40u);
    EXPECT_EQ(v.i64_array[39], 39 * 1000000007LL);

    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Float), aligned, false, true));
    ASSERT_TRUE(ok);
    // The element pointer lies inside the file image, right after the 8-byte count, so this value
    // is valid only as long as the buffer is.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.f32_array.data), bytes.data() + aligned + 8);  // no copy
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Float), misaligned, false, true));
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.f32_array.count, 2u);
    EXPECT_NE(reinterpret_cast<const uint8_t*>(v.f32_array.data), bytes.data() + misaligned + 8);  // copied
    EXPECT_EQ(v.f32_array[1], -2.0f);

    EXPECT_EQ(text(rep(type(Crate_Value_Type::Half), halves, false, true, true)), "[-2, 1, -2]");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Bool), bools, false, true, true)), "[true, false, true, false]");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Token), tokens, false, true)), "[\"hello\", \"A\"]");
    // Asset-path arrays hold token indexes, as scalar asset paths do.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Asset_Path), tokens, false, true)), "[\"hello\", \"A\"]");
    // String 1 exists but string 4 does not, and one bad index makes the whole array fail.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::String), tokens, false, true)), "<fail>");
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Matrix4d), matrices, false, true));
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.matrix4d_array[0].m[3][3], 1.0);
    EXPECT_EQ(v.matrix4d_array[0].m[0][1], 0.0);

    // Empty forms: payload 0 or inlined gives the empty array of the variant;
    // a type without one gives no value, successfully.
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Vec3f), 0, false, true));
    // An empty array still has to carry the array tag of its element type, so a caller can tell it
    // from having no value.
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.tag, Sdf_Value_Tag::Vec3f_Array);
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Dictionary), 5, true, true));
    EXPECT_TRUE(ok);
    EXPECT_EQ(v.tag, Sdf_Value_Tag::None);
    // Dictionaries have no array form, so a rep that points at actual data fails where the empty
    // one above was accepted.
    EXPECT_FALSE(unpack(rep(type(Crate_Value_Type::Dictionary), tokens, false, true)).second);
}

// ---------------------------------------------------------------------------
// Records.

TEST_F(CrateLayer, ListOps) {
    // A list op is a byte of flags, then for each list present a 64-bit count and its items. The
    // lists come in a fixed order without labels, so the flags alone tell which is which.
    auto op = [](uint8_t bits, const std::vector<std::vector<uint32_t>>& lists) {
        Bytes b = {bits};
        for (const auto& l : lists) {
            put<uint64_t>(b, l.size());
            for (uint32_t x : l) put<uint32_t>(b, x);
        }
        return b;
    };
    Crate_Writer w = basic();
    // With added items and nothing prepended or appended, the decoder fills the appended list from
    // them as well, which is why the dump shows them twice.
    uint64_t added = w.add_value(op(0x04, {{1, 4}}));
    // 0x24 is 0x04 for added plus 0x20 for prepended. Since a prepended list is present, the added
    // items are not copied and the appended list stays empty.
    uint64_t added_prepended = w.add_value(op(0x24, {{1}, {4}}));
    uint64_t explicit_only = w.add_value(op(0x02, {{3}}));
    // Six one-item lists follow. The items 0, 1, 2, 3 tell the first four apart, and 0, 1 then
    // tell deleted from ordered.
    uint64_t all = w.add_value(op(0x7F, {{0}, {1}, {2}, {3}, {0}, {1}}));
    Bytes huge = {0x04};
    put<uint64_t>(huge, 100'000'000);  // items that are not there
    uint64_t truncated = w.add_value(huge);
    huge = {0x04};
    put<uint64_t>(huge, 100'000'001);
    uint64_t over_limit = w.add_value(huge);
    ASSERT_TRUE(load(w));
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Token_List_Op), added)), "listop(append [\"A\", \"hello\"], add [\"A\", \"hello\"])");
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Token_List_Op), added_prepended));
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.token_list_op->appended_items.count, 0u);
    EXPECT_EQ(v.token_list_op->added_items.count, 1u);
    EXPECT_EQ(v.token_list_op->prepended_items.count, 1u);
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Path_List_Op), explicit_only));
    ASSERT_TRUE(ok);
    // The record set 0x02 for the items and not 0x01, yet the result is marked explicit: having
    // explicit items is enough.
    EXPECT_TRUE(v.path_list_op->is_explicit);
    EXPECT_EQ(path_text(v.path_list_op->explicit_items[0]), "/B");
    // Each list in its place: explicit, added, prepended, appended, deleted, ordered.
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::UInt_List_Op), all));
    ASSERT_TRUE(ok);
    const auto* u = v.uint_list_op;
    EXPECT_EQ(u->explicit_items[0], 0u);
    EXPECT_EQ(u->added_items[0], 1u);
    EXPECT_EQ(u->prepended_items[0], 2u);
    EXPECT_EQ(u->appended_items[0], 3u);
    EXPECT_EQ(u->deleted_items[0], 0u);
    EXPECT_EQ(u->ordered_items[0], 1u);
    EXPECT_EQ(text(rep(type(Crate_Value_Type::String_List_Op), added)), "<fail>");  // string 4 does not exist
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Int_List_Op), truncated)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Int_List_Op), over_limit)), "<fail>");
    // Unlike a vector, a list op has no empty form at payload 0.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Token_List_Op), 0)), "<fail>");
}

// Layer offsets belong to the payload record from minor version 8 on, so an item takes 8 bytes in
// version 7 and 24 in version 8.
TEST_F(CrateLayer, PayloadItemsByVersion) {
    for (uint8_t minor : {uint8_t(7), uint8_t(8)}) {
        Crate_Writer w = basic(minor);
        Bytes b;
        put<uint32_t>(b, 0);  // "hello"
        put<uint32_t>(b, 1);  // /A
        if (minor >= 8) put<double>(b, 10.0), put<double>(b, 2.0);
        uint64_t at = w.add_value(b);
        b = {0x04};  // list op with two added payload items
        put<uint64_t>(b, 2);
        // Two items are needed to test the item size: the second is found at the right place only
        // if the step between items fits the version.
        for (int i = 0; i < 2; ++i) {
            put<uint32_t>(b, 1);
            put<uint32_t>(b, 3);
            if (minor >= 8) put<double>(b, 0.0), put<double>(b, 1.0);
        }
        uint64_t op = w.add_value(b);
        ASSERT_TRUE(load(w));
        auto [v, ok] = unpack(rep(type(Crate_Value_Type::Payload), at));
        ASSERT_TRUE(ok);
        EXPECT_EQ(token_text(v.payload.asset_path), "hello");
        EXPECT_EQ(path_text(v.payload.prim_path), "/A");
        // Version 7 stores no offset or scale, so the decoder supplies 0 and 1, which leave times
        // unchanged.
        EXPECT_EQ(v.payload.layer_offset.offset, minor >= 8 ? 10.0 : 0.0);
        EXPECT_EQ(v.payload.layer_offset.scale, minor >= 8 ? 2.0 : 1.0);
        std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Payload_List_Op), op));
        ASSERT_TRUE(ok) << int(minor);
        ASSERT_EQ(v.payload_list_op->appended_items.count, 2u);
        EXPECT_EQ(path_text(v.payload_list_op->appended_items[1].prim_path), "/B");
    }
    // Payload 0: the zeroed record.
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Payload), 0));
    ASSERT_TRUE(ok);
    // A record that is absent altogether is zeroed, so its scale is 0 and not the 1 given to a
    // version 7 record.
    EXPECT_EQ(v.payload.layer_offset.scale, 0.0);
}

// Dictionary record: count, then per entry key string, relative offset, rep.
Bytes dictionary(const std::vector<std::pair<uint32_t, uint64_t>>& entries) {
    Bytes b;
    put<uint64_t>(b, entries.size());
    for (const auto& [key, r] : entries) {
        put<uint32_t>(b, key);
        // The offset counts from the start of its own 8-byte word, so 8 points at the rep directly
        // behind it.
        put<int64_t>(b, 8);
        put<uint64_t>(b, r);
    }
    return b;
}

TEST_F(CrateLayer, DictionariesAndSelfReference) {
    Crate_Writer w = basic();
    // The inner record is written first because the outer one stores its offset. Token 99 in the
    // second entry does not exist and makes that entry fail.
    uint64_t inner = w.add_value(dictionary({{1, rep(type(Crate_Value_Type::Int), 7, true)}}));
    uint64_t outer = w.add_value(dictionary({{0, rep(type(Crate_Value_Type::Dictionary), inner)},
                                             {1, rep(type(Crate_Value_Type::Token), 99, true)}}));
    // A dictionary holding itself.
    uint64_t self = w.next_value_offset();
    w.add_value(dictionary({{0, rep(type(Crate_Value_Type::Dictionary), self)}}));
    // Two entries sharing the next level, 40 levels deep: 2^40 decodes if
    // nothing stopped them.
    std::vector<uint64_t> levels;
    // The bottom level is an ordinary dictionary that decodes, so a failure of the chain above it
    // comes from the nesting alone.
    uint64_t below = w.add_value(dictionary({{1, rep(type(Crate_Value_Type::Int), 1, true)}}));
    for (int i = 0; i < 40; ++i)
        below = w.add_value(dictionary({{0, rep(type(Crate_Value_Type::Dictionary), below)},
                                        {1, rep(type(Crate_Value_Type::Dictionary), below)}}));
    // A `Value` whose word points back at itself.
    uint64_t value_self = w.next_value_offset();
    Bytes b;
    // The type bits of 0 are 0, so the word is taken as a relative offset, and an offset of 0
    // leads back to the word.
    put<int64_t>(b, 0);
    w.add_value(b);
    ASSERT_TRUE(load(w));

    // A failing entry keeps its rep without a value; the dictionary succeeds.
    auto [d, ok] = unpack(rep(type(Crate_Value_Type::Dictionary), outer));
    ASSERT_TRUE(ok);
    ASSERT_EQ(d.dictionary.entries.count, 2u);
    EXPECT_EQ(token_text(d.dictionary.entries[0].key), "hello");
    ASSERT_NE(d.dictionary.entries[0].value, nullptr);
    EXPECT_EQ(d.dictionary.entries[0].value->dictionary.entries[0].value->i32, 7);
    EXPECT_EQ(d.dictionary.entries[1].value, nullptr);
    // The original bits remain available, so a caller can still see what the failing entry
    // referred to.
    EXPECT_EQ(usd::value_rep_bits(d.dictionary.entries[1].value_rep), rep(type(Crate_Value_Type::Token), 99, true));
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Dictionary), 0, true)), "{}");
    auto start = std::chrono::steady_clock::now();
    // A cycle fails the outermost decode, in contrast to the bad token above, which cost its
    // dictionary one entry.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Dictionary), self)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Dictionary), below)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Value), value_self)), "<fail>");
    // This bound is looked at once the three decodes have returned; it catches slow ones, while an
    // endless one would hang the test instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CrateLayer, IndirectValues) {
    Crate_Writer w = basic();
    Bytes b;
    // The word is itself a rep (inlined float 2.0).
    put<uint64_t>(b, rep(type(Crate_Value_Type::Float), 0x40000000, true));
    uint64_t direct = w.add_value(b);
    b.clear();
    // The word 8 has type 0, so it is a relative offset to the rep after it.
    put<int64_t>(b, 8);
    put<uint64_t>(b, rep(type(Crate_Value_Type::Int), 42, true));
    uint64_t relative = w.add_value(b);
    b.clear();
    // The word looks like a rep (a token) but fails as one; as an offset it
    // points far outside the file.
    put<uint64_t>(b, rep(type(Crate_Value_Type::Token), 16, true));
    uint64_t fallback_at = w.add_value(b);
    ASSERT_TRUE(load(w));
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Value), direct)), "2");
    // The word at A holds 8 and the rep lies at A + 8, so the decode follows one step and ends at
    // the inlined 42.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Value), relative)), "42");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Unregistered_Value), relative)), "42");
    // Inlined, an unregistered value is text and no offset is followed.
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Unregistered_Value), 1, true)), "\"A\"");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Value), fallback_at)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Value), 0)), "<fail>");
}

TEST_F(CrateLayer, TimeSamples) {
    // The number of reps written always equals times, while the count stored in the file is given
    // separately, so the two can be made to disagree.
    auto samples = [](Crate_Writer& w, uint64_t count_written, size_t times) {
        Bytes arr;
        put<uint64_t>(arr, times);
        for (size_t i = 0; i < times; ++i) put<double>(arr, double(i) * 24.0);
        // The times array goes in first, as its offset is needed for the rep in the record that
        // follows.
        uint64_t times_at = w.add_value(arr);
        uint64_t at = w.next_value_offset();
        Bytes b;
        // Counting from the record start A: this word is at A, the times rep at A + 8, the second
        // offset at A + 16, the count at A + 24 and the value reps from A + 32.
        put<int64_t>(b, 8);  // r1: the times rep follows
        put<uint64_t>(b, rep(type(Crate_Value_Type::Double), times_at, false, true));
        put<int64_t>(b, 8);  // r2 from A + r1 + 8: the count follows
        put<uint64_t>(b, count_written);
        for (size_t i = 0; i < times; ++i) put<uint64_t>(b, rep(type(Crate_Value_Type::Int), i + 1, true));
        w.add_value(b);
        return at;
    };
    Crate_Writer w = basic();
    uint64_t good = samples(w, 3, 3);
    // Claims two values for three times. The bytes are all there, so the comparison of both counts
    // has to refuse it.
    uint64_t mismatch = samples(w, 2, 3);
    ASSERT_TRUE(load(w));
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Time_Samples), good));
    ASSERT_TRUE(ok);
    ASSERT_EQ(v.time_samples->times.count, 3u);
    EXPECT_EQ(v.time_samples->times[2], 48.0);
    EXPECT_EQ(text(usd::value_rep_bits(v.time_samples->value_reps[2])), "3");
    // Decoding the samples leaves their values as reps; each is unpacked separately when it is
    // needed.
    EXPECT_EQ(v.time_samples->values.count, 0u);
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Time_Samples), mismatch)), "<fail>");
    EXPECT_EQ(text(rep(type(Crate_Value_Type::Time_Samples), 0)), "<fail>");
}

TEST_F(CrateLayer, Splines) {
    // A spline record is the byte size of its body, the body, and a 64-bit count of custom data
    // entries.
    auto blob = [](const Bytes& body) {
        Bytes b;
        put<uint64_t>(b, body.size());
        put_bytes(b, body);
        put<uint64_t>(b, 0);  // no custom data
        return b;
    };
    Crate_Writer w = basic();
    // One byte states version 1 and then the body ends, so the rest of its header is missing.
    uint64_t one = w.add_value(blob({0x01}));
    // Version 3, data type 4 (time code), Bezier; held extrapolation both
    // sides; one knot.
    Bytes body = {0x43, 0x09, 0x00};
    put<uint32_t>(body, 1);
    // Bit 0 of this byte marks a dual-valued knot and the interpolation sits in the two bits above
    // it: 0x06 shifted right by one is 3.
    body.push_back(0x06);  // knot bits: next interp 3 (curve)
    put<double>(body, 1.0);   // time
    put<double>(body, 5.0);   // value
    put<double>(body, 0.5);   // pre tan width
    put<double>(body, 0.25);  // post tan width
    put<double>(body, 0.0);   // pre slope
    put<double>(body, 2.0);   // post slope
    // The low four bits belong to the side before the knot and the high four to the side after it.
    body.push_back(0x21);     // algorithms: pre 1, post 2
    uint64_t v3 = w.add_value(blob(body));
    // Drops the algorithm byte. The size written by blob shrinks with the body, so the record is
    // consistent and the failure has to come from reading the knot.
    Bytes cut = body;
    cut.pop_back();
    uint64_t short_knot = w.add_value(blob(cut));
    // Version 1, float data, Hermite: scalars are 4 bytes, no widths.
    Bytes v1 = {0xA1, 0x00};
    put<uint32_t>(v1, 1);
    v1.push_back(0x01);  // dual valued
    // The time stays a double even when the data type is float; the four values after it are
    // floats: value, pre-value, pre slope and post slope. The pre-value is there because the knot
    // is dual valued.
    put<double>(v1, 2.0);
    put<float>(v1, 3.0f);
    put<float>(v1, 4.0f);
    put<float>(v1, 0.0f);
    put<float>(v1, 1.0f);
    uint64_t hermite = w.add_value(blob(v1));
    ASSERT_TRUE(load(w));

    EXPECT_FALSE(unpack(rep(type(Crate_Value_Type::Spline), one)).second);
    auto [v, ok] = unpack(rep(type(Crate_Value_Type::Spline), v3));
    ASSERT_TRUE(ok);
    const usd::Spline* s = v.spline;
    EXPECT_EQ(s->version, 3);
    EXPECT_TRUE(s->time_valued);
    EXPECT_EQ(s->data_type, usd::Spline_Data_Type::Time_Code);
    EXPECT_EQ(s->pre_extrap_mode, usd::Spline_Extrap_Mode::Held);
    // The blob always states both modes, so evaluation must honour them.
    EXPECT_TRUE(s->has_pre_extrap);
    EXPECT_TRUE(s->has_post_extrap);
    ASSERT_EQ(s->knots.count, 1u);
    EXPECT_EQ(s->knots[0].value, 5.0);
    EXPECT_EQ(s->knots[0].post_tan_width, 0.25);
    EXPECT_EQ(s->knots[0].post_tan_slope, 2.0);
    EXPECT_EQ(s->knots[0].next_interp, usd::Spline_Interp_Mode::Curve);
    EXPECT_EQ(s->knots[0].post_tan_algorithm, usd::Spline_Tangent_Algorithm::Auto_Ease);
    EXPECT_FALSE(unpack(rep(type(Crate_Value_Type::Spline), short_knot)).second);
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Spline), hermite));
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.spline->curve_type, usd::Spline_Curve_Type::Hermite);
    EXPECT_EQ(v.spline->data_type, usd::Spline_Data_Type::Float);
    EXPECT_EQ(v.spline->knots[0].pre_value, 4.0);
    EXPECT_EQ(v.spline->knots[0].post_tan_slope, 1.0);
    EXPECT_TRUE(v.spline->knots[0].dual_valued);
    // Inlined or payload 0: the empty spline.
    std::tie(v, ok) = unpack(rep(type(Crate_Value_Type::Spline), 0));
    // No record is read for payload 0, and the result is a spline without knots, not a failure.
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.spline->knots.count, 0u);
}

TEST_F(CrateLayer, ArrayEdits) {
    Crate_Writer w = basic();
    Bytes b;
    put<int64_t>(b, 16);  // values rep at A + 16
    put<int64_t>(b, 16);  // indexes rep at A + 8 + 16
    put<uint64_t>(b, rep(type(Crate_Value_Type::Int), 1, true));
    put<uint64_t>(b, rep(type(Crate_Value_Type::Int), 2, true));
    uint64_t at = w.add_value(b);
    ASSERT_TRUE(load(w));
    // Bit 60 turns an array rep into an edit; it is set here on top of the bits that rep produces.
    uint64_t edit = rep(type(Crate_Value_Type::Int), at, false, true) | (uint64_t(1) << 60);
    auto [v, ok] = unpack(edit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.tag, Sdf_Value_Tag::Array_Edit);
    // The two reps are returned as stored, without being decoded.
    EXPECT_EQ(usd::value_rep_bits(v.array_edit.values_rep), rep(type(Crate_Value_Type::Int), 1, true));
    EXPECT_EQ(usd::value_rep_bits(v.array_edit.indexes_rep), rep(type(Crate_Value_Type::Int), 2, true));
}

TEST_F(CrateLayer, UnpackedValuesComeFromTheStore) {
    ASSERT_TRUE(load(basic()));
    // A value made in memory gets a rep of its own, so the same unpack call serves it as well as
    // values from the file.
    usd::Value_Rep stored = usd::sdf_layer_store_unpacked_value(&layer, usd::sdf_value_i32(9), Crate_Value_Type::Int);
    EXPECT_EQ(text(usd::value_rep_bits(stored)), "9");
    // Adding 1 to the bits raises the payload to the next one, under which nothing has been
    // stored, so the decode must fail.
    EXPECT_EQ(text(usd::value_rep_bits(stored) + 1), "<fail>");
}

}  // namespace
