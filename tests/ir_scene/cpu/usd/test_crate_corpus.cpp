// Every crate layer inside the corpus packages opens, every field value and
// every time sample decodes, and the dump matches the checked-in golden text.
// Set LMK_UPDATE_GOLDEN=1 to rewrite the golden files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usdz_archive.h"
#include "support/corpus.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that no byte is translated on the way in. A file that cannot be opened
// gives an empty vector and no error here, so the check has to come from whoever parses the bytes.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Searches subdirectories too and matches the extension exactly, so a name ending in ".USDZ" is
// passed over.
std::vector<fs::path> corpus_packages() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(std::filesystem::path(lmk_test::corpus_path("usd"))))
        if (e.is_regular_file() && e.path().extension() == ".usdz") out.push_back(e.path());
    // Directory iteration has no specified order; sorting gives the tests the same sequence of
    // packages on every machine.
    std::sort(out.begin(), out.end());
    return out;
}

// Layer dump plus the decoded value of every time sample.
std::string dump_with_samples(usd::Sdf_Layer* layer, size_t* undecoded) {
    std::string out;
    usd::sdf_layer_dump_text(layer, out, 8);
    // A field that fails to decode is counted and skipped rather than ending the dump, so one run
    // reports the total number of failures.
    for (const usd::Sdf_Field& field : layer->fields) {
        auto [value, ok] = usd::crate_unpack_value_rep(layer, field.rep, common::Src_Loc::current());
        if (!ok) {
            ++*undecoded;
            continue;
        }
        if (value.tag != usd::Sdf_Value_Tag::Time_Samples) continue;
        const usd::Time_Samples* ts = value.time_samples;
        out += "samples of ";
        out += usd::token_to_string(layer->token_pool, field.name);
        out += " (" + std::to_string(ts->value_reps.count) + ")\n";
        const uint64_t n = ts->value_reps.count;
        for (uint64_t i = 0; i < n; ++i) {
            // Time samples carry value reps, not values, so each one needs a decode of its own and
            // a broken sample adds to the same counter as a broken field.
            auto [sample, sample_ok] = usd::crate_unpack_value_rep(layer, ts->value_reps[i], common::Src_Loc::current());
            if (!sample_ok) ++*undecoded;
            // Every sample is decoded; the first few and the last are shown.
            if (i >= 3 && i + 1 != n) continue;
            // With n = 10 the samples 0, 1, 2 and 9 are written; with n = 3 or fewer none is
            // dropped. This keeps long animations from swelling the golden files.
            out += "    ";
            out += std::to_string(ts->times[i]);
            out += ": ";
            usd::sdf_value_dump(out, sample, layer->token_pool, layer->path_table, 8);
            out += '\n';
        }
    }
    return out;
}

// In update mode the text is written and the function returns before comparing, so such a run
// cannot fail on a difference. The variable only has to exist: a value of "0" turns the mode on as
// well.
void check_golden(const std::string& name, const std::string& text) {
    fs::path golden = fs::path(LMK_TEST_DATA_DIR) / "usd" / "crate_golden" / (name + ".txt");
    if (std::getenv("LMK_UPDATE_GOLDEN")) {
        // An entry name with a slash in it makes the golden path a subdirectory, which has to
        // exist before the stream can create the file.
        fs::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << text;
        return;
    }
    std::ifstream in(golden, std::ios::binary);
    // ASSERT leaves this helper only; the calling test goes on to its next layer, so one run lists
    // several missing files.
    ASSERT_TRUE(in.good()) << "missing golden file " << golden;
    std::stringstream want;
    want << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure to one line; EXPECT_EQ on strings would print
    // both dumps in full.
    EXPECT_TRUE(want.str() == text) << "dump of " << name << " differs from " << golden;
}

// Ties initialisation and destruction of a layer to a scope, so that a failing ASSERT, which
// returns from the test early, still destroys it.
struct Layer {
    usd::Sdf_Layer layer;
    // The ASSERT macros return from the function and cannot be used in a constructor, hence
    // EXPECT.
    Layer() { EXPECT_TRUE(usd::sdf_layer_init(&layer, nullptr, nullptr)); }
    ~Layer() { usd::sdf_layer_destroy(&layer); }
};

TEST(CrateCorpus, EveryCrateLayerOpensAndDumps) {
    LMK_NEED_CORPUS();
    auto packages = corpus_packages();
    // Guards against an incomplete corpus, with which the loop below would pass after checking
    // little or nothing.
    ASSERT_GE(packages.size(), 9u);
    size_t crate_layers = 0;
    for (const fs::path& package : packages) {
        std::vector<uint8_t> bytes = read_file(package);
        usd::Usdz_Archive archive{};
        ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, bytes, std::pmr::new_delete_resource())) << package;
        for (size_t i = 0; i < usd::usdz_entry_count(&archive); ++i) {
            usd::Usdz_Entry entry = usd::usdz_entry_at(&archive, i);
            // The size is tested first because memcmp would read past the end of an entry shorter
            // than the 8-byte magic.
            if (entry.data.size() < 8 || std::memcmp(entry.data.data(), "PXR-USDC", 8) != 0) continue;
            ++crate_layers;
            std::string name = package.stem().string() + "__" + std::string(entry.name);
            // Declared inside the loop so that the layer is destroyed before the archive is closed
            // and before the package bytes it was read from go away.
            Layer l;
            ASSERT_TRUE(usd::crate_read_layer_from_bytes(&l.layer, entry.data, entry.name)) << name;
            EXPECT_GT(l.layer.specs.count, 0u);
            size_t undecoded = 0;
            std::string text = dump_with_samples(&l.layer, &undecoded);
            EXPECT_EQ(undecoded, 0u) << name;
            check_golden(name, text);
        }
        usd::usdz_close(&archive);
    }
    // The exact total catches a crate entry that the magic test wrongly skips. Adding a crate
    // layer to the corpus means raising this number and creating its golden file.
    EXPECT_EQ(crate_layers, 9u);
}

// Reads the same root layer twice, once from its own bytes and once from the bytes of the whole
// package, and expects both routes to arrive at the same data.
TEST(CrateCorpus, PackageBytesReadThroughTheRootMember) {
    LMK_NEED_CORPUS();
    auto packages = corpus_packages();
    ASSERT_FALSE(packages.empty());
    for (const fs::path& package : packages) {
        std::vector<uint8_t> bytes = read_file(package);
        usd::Usdz_Archive archive{};
        ASSERT_TRUE(usd::usdz_open_from_bytes(&archive, bytes, std::pmr::new_delete_resource()));
        auto [root, has_root] = usd::usdz_get_root_layer_entry(&archive);
        ASSERT_TRUE(has_root);
        bool is_crate = root.data.size() >= 8 && std::memcmp(root.data.data(), "PXR-USDC", 8) == 0;
        if (is_crate) {
            Layer direct, packaged;
            ASSERT_TRUE(usd::crate_read_layer_from_bytes(&direct.layer, root.data, "x"));
            ASSERT_TRUE(usd::crate_read_layer_from_bytes(&packaged.layer, bytes, "x")) << package;
            EXPECT_TRUE(packaged.layer.has_archive);
            EXPECT_EQ(packaged.layer.specs.count, direct.layer.specs.count);
            // If the root member starts k bytes into the package, the layer's bytes must start k
            // bytes into the archive the layer itself holds. Measuring from that archive, not from
            // the local vector, makes the check independent of where the archive keeps its bytes.
            EXPECT_EQ(packaged.layer.bytes.data(), packaged.layer.archive.bytes.data() + (root.data.data() - bytes.data()));
        }
        usd::usdz_close(&archive);
    }
}

TEST(CrateCorpus, ThreadsDecodingOneLayerAgree) {
    LMK_NEED_CORPUS();
    // Decodes of one layer run in parallel through the layer store (which
    // serialises the allocating ones); each thread must see the same values.
    fs::path package = std::filesystem::path(lmk_test::corpus_path("usd/test_assets/USDZ/CesiumMan/CesiumMan.usdz"));
    std::vector<uint8_t> bytes = read_file(package);
    Layer l;
    ASSERT_TRUE(usd::crate_read_layer_from_bytes(&l.layer, bytes, "CesiumMan.usdz"));
    // A failed decode is written out as a line of its own, so a failure seen by one thread and not
    // by the reference run shows up as a text difference.
    auto dump_all = [&](std::string* out) {
        for (const usd::Sdf_Field& field : l.layer.fields) {
            auto [value, ok] = usd::sdf_layer_unpack_value_rep(&l.layer, field.rep);
            if (ok) usd::sdf_value_dump(*out, value, l.layer.token_pool, l.layer.path_table, 4);
            *out += ok ? "\n" : "<fail>\n";
        }
    };
    // The reference text is made on this thread before the others start, so it comes from a run
    // without competition.
    std::string want;
    dump_all(&want);
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    // Every thread appends to its own string. The vector got its full size beforehand, so the
    // addresses handed out stay valid.
    for (std::string& g : got) threads.emplace_back(dump_all, &g);
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_TRUE(g == want);
}

}  // namespace
