// Format registry: detection by content and extension, the per-format probes,
// format arguments, package paths, and reading dispatch (packages included).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "test_usdz_builder.h"
#include "usd_test_fixture.h"
#include "support/corpus.h"

namespace {

using usd::Sdf_Format_Kind;
using usd_test::as_bytes;

// Folds the (row, found) pair into one string, so that a table of cases can expect "none" like any
// format name. A miss must also come with a null row.
std::string kind_of(const std::string& bytes, std::string_view identifier) {
    auto [row, found] = usd::sdf_detect_format(as_bytes(bytes), identifier);
    if (!found) {
        EXPECT_EQ(row, nullptr);
        return "none";
    }
    return std::string(row->name);
}

// Pins the order of the registry as well as its contents: ".usd" is claimed by two rows, and the
// earlier one gets it.
TEST(Format_Registry, Rows) {
    // Asserted first because the loop and the lines after it index the rows by number.
    ASSERT_EQ(std::size(usd::SDF_FORMAT_REGISTRY), 4u);
    const char* names[] = {"usdz", "usdc", "usda", "mtlx"};
    Sdf_Format_Kind kinds[] = {Sdf_Format_Kind::Usdz, Sdf_Format_Kind::Usdc, Sdf_Format_Kind::Usda, Sdf_Format_Kind::Mtlx};
    for (int i = 0; i < 4; ++i) {
        const usd::Sdf_Format_Info& row = usd::SDF_FORMAT_REGISTRY[i];
        EXPECT_EQ(row.name, names[i]);
        EXPECT_EQ(row.kind, kinds[i]);
        EXPECT_NE(row.probe, nullptr);
        EXPECT_NE(row.read_from_bytes, nullptr);
        // These two hooks are null in all four rows, so a caller has to test them before calling.
        EXPECT_EQ(row.destroy, nullptr);
        EXPECT_EQ(row.eval_time_samples, nullptr);
    }
    EXPECT_NE(usd::SDF_FORMAT_REGISTRY[0].open_from_file, nullptr);
    EXPECT_NE(usd::SDF_FORMAT_REGISTRY[1].unpack_value_rep, nullptr);
    EXPECT_NE(usd::SDF_FORMAT_REGISTRY[3].collect_deps, nullptr);
    // The crate row has two extensions and the text row has ".usd" as its second, so an extension
    // alone does not identify one format.
    EXPECT_EQ(usd::SDF_FORMAT_REGISTRY[1].extensions.count, 2u);
    EXPECT_EQ(usd::SDF_FORMAT_REGISTRY[2].extensions[1], ".usd");
}

TEST(Format_Detection, ContentThenExtension) {
    // The zeros are added as a counted string, since a zero byte inside a literal would end it.
    const std::string crate = "PXR-USDC" + std::string(16, '\0');
    const std::string text = "#usda 1.0\n";
    // Puts the root element more than 5000 bytes in, beyond what the content check looks at. The
    // same bytes are therefore "none" as doc.xml and "mtlx" as doc.mtlx.
    const std::string mtlx_late = "<?xml version=\"1.0\"?>" + std::string(5000, ' ') + "<materialx>";
    struct Case {
        std::string bytes;
        const char* identifier;
        const char* kind;
    };
    // Rows with empty bytes test the name alone. Case is ignored, a package path is judged by its
    // inner member, and format arguments are cut off first: "x.txt:SDF_FORMAT_ARGS:f=.usda" ends
    // in .usda but is still "none". An incomplete signature such as "PK\x03" counts for nothing
    // and leaves the choice to the name.
    const Case cases[] = {
        {text, "scene.usd", "usda"},
        {crate, "scene.usd", "usdc"},
        {"garbage", "scene.usd", "usdc"},  // ".usd" matches the crate row first
        {crate, "x.usda", "usdc"},         // content wins over the name
        {"\xEF\xBB\xBF\n\r\n \t#usda 1.0\n", "noext", "usda"},
        {"\xEF\xBB#usda", "noext", "none"},  // an incomplete byte-order mark is not skipped
        {"#usd", "noext", "none"},
        {"PK\x03\x04", "noext", "usdz"},
        {"PK\x03", "a.usda", "usda"},
        {"<materialx version=\"1.38\">", "noext", "mtlx"},
        {"<?xml version=\"1.0\"?>\n<materialx>", "noext", "mtlx"},
        {"<!-- c --><materialx>", "noext", "mtlx"},
        {mtlx_late, "doc.xml", "none"},
        {mtlx_late, "doc.mtlx", "mtlx"},
        {"", "a.USDZ", "usdz"},
        {"", "a.UsDa", "usda"},
        {"", "", "none"},
        {"", "noext", "none"},
        {"", "pkg.usdz[sub/inner.usdc]", "usdc"},
        {"", "pkg.usdz::inner.usda", "usda"},
        {"", "pkg.usdz[inner.usda:SDF_FORMAT_ARGS:a=1]", "usda"},
        {"", "pkg.usdz[:SDF_FORMAT_ARGS:a=1]", "none"},
        {"", "x.usda:SDF_FORMAT_ARGS:a=1&b=", "usda"},
        {"", "x.txt:SDF_FORMAT_ARGS:f=.usda", "none"},
        {"", "mat.mtlx", "mtlx"},
    };
    // The bytes are cut to 12 in the message because one case holds over 5000 of them.
    for (const Case& c : cases) EXPECT_EQ(kind_of(c.bytes, c.identifier), c.kind) << c.identifier << " / " << c.bytes.substr(0, 12);
}

TEST(Format_Detection, Probes) {
    // A string made from a literal here lives to the end of the full expression, which covers the
    // probe call.
    auto b = [](const std::string& s) { return as_bytes(s); };
    // 4 + 26 = 30 bytes, the fixed size of a zip local file header. The probe wants all of it, so
    // 29 bytes fail, while detection above accepts the four-byte signature alone.
    std::string zip30 = "PK\x03\x04" + std::string(26, '\0');
    std::string zip29 = zip30.substr(0, 29);
    EXPECT_TRUE(usd::_probe_usdz(b(zip30), "x"));
    EXPECT_FALSE(usd::_probe_usdz(b(zip29), "x"));
    EXPECT_TRUE(usd::_probe_usdz(b(""), "A.USDZ"));
    EXPECT_TRUE(usd::_probe_usdc(b("PXR-USDC"), "x"));
    EXPECT_TRUE(usd::_probe_usdc(b(""), "a.usdc"));
    // The crate probe does not take a bare ".usd" name, although detection settles on the crate
    // row for it.
    EXPECT_FALSE(usd::_probe_usdc(b(""), "a.usd"));
    EXPECT_TRUE(usd::_probe_usda(b("\xEF\xBB\xBF  #usda"), "x"));
    EXPECT_TRUE(usd::_probe_usda(b(""), "a.usda"));
    EXPECT_FALSE(usd::_probe_usda(b("#usd"), "x"));
    EXPECT_TRUE(usd::_probe_mtlx(b(""), "a.mtlx"));
    EXPECT_TRUE(usd::_probe_mtlx(b("  <materialx>"), "x"));
    EXPECT_TRUE(usd::_probe_mtlx(b("<?xml?><materialx>"), "x"));
    // An XML declaration is not enough; the materialx element has to be there.
    EXPECT_FALSE(usd::_probe_mtlx(b("<?xml?><other/>"), "x"));
    // Probes take the identifier whole, format arguments included.
    EXPECT_FALSE(usd::_probe_usda(b(""), "a.usda:SDF_FORMAT_ARGS:x=1"));
}

TEST(Format_Arguments, Parsing) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> args;
    };
    // In "a=1&b=&=c&d" the empty value of b is kept, while "=c" has no key and "d" has no equals
    // sign, so both are dropped. The first equals sign splits, repeated keys stay in order, and
    // blanks are not trimmed.
    const Case cases[] = {
        {"a=1&b=&=c&d", {{"a", "1"}, {"b", ""}}},
        {"", {}},
        {"&&", {}},
        {"k=v=w", {{"k", "v=w"}}},
        {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
        {" s = t ", {{" s ", " t "}}},
    };
    // Holds the parsed copies of all cases and frees them together when the test ends.
    std::pmr::monotonic_buffer_resource mem;
    for (const Case& c : cases) {
        usd::Slice<usd::Sdf_Format_Arg> args = usd::sdf_parse_format_args(c.text, &mem);
        ASSERT_EQ(args.count, c.args.size()) << c.text;
        for (size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(args[i].key, c.args[i].first) << c.text;
            EXPECT_EQ(args[i].value, c.args[i].second) << c.text;
            EXPECT_NE(args[i].key.data(), nullptr);
        }
    }
    std::string owned = "key=value";
    usd::Slice<usd::Sdf_Format_Arg> copy = usd::sdf_parse_format_args(owned, &mem);
    // Overwrites the source text with as many x characters, so a view into it would now read
    // "xxxxx".
    owned.assign(owned.size(), 'x');
    EXPECT_EQ(copy[0].value, "value");  // copies, not views into the text
}

TEST(Package_Paths, Splitting) {
    struct Case {
        const char* path;
        const char* outer;
        const char* inner;
        bool is_package;
    };
    // Brackets split at the first "[" and the final "]", so a nested package leaves
    // "b.usdz[c.usda]" to be split again. A "::" followed by "/" does not split: "file::/x" stays
    // whole and "a::/b::c" splits at its second one. An empty inner part is allowed, an empty
    // outer part is not.
    const Case cases[] = {
        {"pkg.usdz[sub/inner.usdc]", "pkg.usdz", "sub/inner.usdc", true},
        {"pkg.usdz::inner.usda", "pkg.usdz", "inner.usda", true},
        {"file::/x", "file::/x", "", false},
        {"a::/b::c", "a::/b", "c", true},
        {"[a]", "[a]", "", false},
        {"a]", "a]", "", false},
        {"a.usdz[]", "a.usdz", "", true},
        {"a.usdz[b.usdz[c.usda]]", "a.usdz", "b.usdz[c.usda]", true},
        {"plain.usda", "plain.usda", "", false},
        {":", ":", "", false},
        {"", "", "", false},
        {"x::", "x", "", true},
    };
    for (const Case& c : cases) {
        auto [outer, inner, ok] = usd::sdf_split_package_path(c.path);
        // When the path is no package, the outer part is the whole path and the inner part is
        // empty.
        EXPECT_EQ(ok, c.is_package) << c.path;
        EXPECT_EQ(outer, c.outer) << c.path;
        EXPECT_EQ(inner, c.inner) << c.path;
    }
}

struct Read_Fixture : usd_test::Path_Fixture {
    usd::Sdf_Layer layer;
    void SetUp() override {
        Path_Fixture::SetUp();
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
    }
    void TearDown() override {
        // The layer goes first because it points into the pool and table of the base fixture.
        usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }
};

TEST_F(Read_Fixture, FormatArgumentsAreKeptAndCutFromTheIdentifier) {
    // Just the signature, not a whole crate, so the result of the read is left unchecked; format
    // and arguments are set regardless.
    std::string bytes = "PXR-USDC";
    usd::sdf_layer_read_from_bytes(&layer, as_bytes(bytes), "x.usda:SDF_FORMAT_ARGS:a=1&b=&=c&d");
    // The content decides here, against the ".usda" in the name.
    EXPECT_EQ(layer.format, Sdf_Format_Kind::Usdc);
    ASSERT_EQ(layer.format_args.count, 2u);
    EXPECT_EQ(layer.format_args[0].key, "a");
    EXPECT_EQ(layer.format_args[1].key, "b");
}

TEST_F(Read_Fixture, UnknownDataIsTriedAsText) {
    std::string bytes = "what is this";
    EXPECT_FALSE(usd::sdf_layer_read_from_bytes(&layer, as_bytes(bytes), "noext"));
    // The format records the reader that was tried, even though the read failed.
    EXPECT_EQ(layer.format, Sdf_Format_Kind::Usda);
}

TEST_F(Read_Fixture, PackageWithCrateRoot) {
    std::string zip = usd_test::build_zip({{"root.usdc", "PXR-USDC" + std::string(80, '\0')}, {"t.png", "x"}});
    usd::sdf_layer_read_from_bytes(&layer, as_bytes(zip), "pkg.usdz");
    // The layer takes the format of the root member, not of the package around it.
    EXPECT_EQ(layer.format, Sdf_Format_Kind::Usdc);
    EXPECT_TRUE(layer.has_archive);
    EXPECT_EQ(usd::usdz_entry_count(&layer.archive), 2u);
}

TEST_F(Read_Fixture, PackageInsidePackageIsNotItsRootLayer) {
    std::string inner = usd_test::build_zip({{"a.usda", "#usda 1.0\n"}});
    std::string zip = usd_test::build_zip({{"nested.usd", inner}});
    EXPECT_FALSE(usd::sdf_layer_read_from_bytes(&layer, as_bytes(zip), "outer.usdz"));
    // The member holds zip bytes, yet it is read as text and fails; a second package is not
    // opened. The archive kept in the layer is the outer one.
    EXPECT_EQ(layer.format, Sdf_Format_Kind::Usda);
    EXPECT_TRUE(layer.has_archive);
}

TEST_F(Read_Fixture, PackageWithoutRootLayerFails) {
    // The first entry decides. A texture stands there, so the text layer in second place is not
    // searched for.
    std::string zip = usd_test::build_zip({{"tex.png", "x"}, {"a.usda", "#usda 1.0\n"}});
    EXPECT_FALSE(usd::sdf_layer_read_from_bytes(&layer, as_bytes(zip), "p.usdz"));
    EXPECT_EQ(layer.format, Sdf_Format_Kind::Usdz);
    std::string broken = usd_test::build_zip({{"a.usda", "#usda", 0, 0, 1 << 20}}, false);
    // A fresh layer for the second read, so that has_archive can only reflect the broken package.
    usd::sdf_layer_destroy(&layer);
    ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
    EXPECT_FALSE(usd::sdf_layer_read_from_bytes(&layer, as_bytes(broken), "p.usdz"));
    EXPECT_FALSE(layer.has_archive);
}

TEST_F(Read_Fixture, CorpusPackagesOpenThroughTheRegistry) {
    LMK_NEED_CORPUS();
    struct Case {
        const char* path;
        Sdf_Format_Kind root;
    };
    const Case cases[] = {
        {"test_assets/NormalsTextureBiasAndScale/NormalsTextureBiasAndScale.usdz", Sdf_Format_Kind::Usda},
        {"test_assets/USDZ/CesiumMan/CesiumMan.usdz", Sdf_Format_Kind::Usdc},
    };
    for (const Case& c : cases) {
        std::string file = lmk_test::corpus_path("usd/") + c.path;
        // Each package needs a new layer; the one from SetUp or the previous round is released
        // first, and TearDown releases the last.
        usd::sdf_layer_destroy(&layer);
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
        usd::SDF_FORMAT_REGISTRY[0].open_from_file(&layer, file);  // the member reader's result is its own
        EXPECT_TRUE(layer.has_archive) << c.path;
        // Opened by path, the archive itself has to keep the file mapped, since the caller holds
        // no bytes for it.
        EXPECT_TRUE(layer.archive.owns_mapping) << c.path;
        EXPECT_EQ(layer.format, c.root) << c.path;
    }
}

TEST(FormatDeathTest, ReadingNeedsAnInitialisedLayer) {
    // Default-constructed and deliberately not initialised, so its token pool is still null.
    usd::Sdf_Layer layer;
    std::string bytes = "#usda 1.0";
    EXPECT_DEATH(usd::sdf_layer_read_from_bytes(nullptr, as_bytes(bytes), "x"), "Sdf_Layer pointer is nil");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(usd::sdf_layer_read_from_bytes(&layer, as_bytes(bytes), "x"),
                 "Sdf_Layer token_pool is nil \\(call sdf_layer_init first\\)");
}

}  // namespace
