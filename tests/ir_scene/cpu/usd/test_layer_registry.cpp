// Layer registry: asset paths resolved against the layer that wrote them (in
// a temporary directory of real files), opening once per identifier even
// under a race, packages and their members, and the corpus composition
// folders whose layers name each other.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "support/corpus.h"
#include "test_usdz_builder.h"
#include "usd_test_fixture.h"

namespace fs = std::filesystem;

namespace {

// Checks how asset paths become identifiers and how identifiers become shared layers, using real
// files in a temporary directory. Tests make an anchor layer, which supplies the directory or
// package that a path is relative to, and pass it to resolve for the identifier alone or to
// layer_registry_get_or_open for a parsed layer. The registry keeps a list of layers and an index
// by identifier, and the tests watch both to see that repeated, failed and racing opens leave the
// right entries. Anchors belong to the fixture and are not registered, so they do not show up in
// the layer counts.
const char* const SMALL_LAYER = "#usda 1.0\ndef \"A\" {}\n";

// Owns the registry, the anchors and the directory tree. The registry and the anchors point into
// the pool and table set up by the base fixture, so they are created after the base SetUp and
// destroyed before the base TearDown.
struct Registry_Test : usd_test::Path_Fixture {
    usd::Layer_Registry reg;
    std::pmr::memory_resource* mem = std::pmr::new_delete_resource();
    std::vector<usd::Sdf_Layer*> anchors;
    fs::path root;

    void SetUp() override {
        Path_Fixture::SetUp();
        ASSERT_TRUE(usd::layer_registry_init(&reg, &pool, &table, mem));
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process reuse the name, hence the removal before the directories are made.
        root = fs::path(::testing::TempDir()) / ("layer_registry_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "p");
    }
    void TearDown() override {
        for (usd::Sdf_Layer* a : anchors) {
            // sdf_layer_destroy releases what sdf_layer_init set up inside the layer; the struct
            // itself came from new in anchor and is deleted separately.
            usd::sdf_layer_destroy(a);
            delete a;
        }
        usd::layer_registry_destroy(&reg);
        fs::remove_all(root);
        Path_Fixture::TearDown();
    }
    void write(const fs::path& p, const std::string& text = SMALL_LAYER) {
        // A bare name such as "scene.usda" has an empty parent path, so there is no directory to
        // create.
        if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A layer that only carries an identifier, to anchor resolution.
    usd::Sdf_Layer* anchor(const std::string& identifier) {
        auto* a = new usd::Sdf_Layer();
        EXPECT_TRUE(usd::sdf_layer_init(a, &pool, &table));
        // The identifier is a view and the argument is often a temporary, so the bytes are copied
        // into the layer's own allocator to live as long as the layer.
        char* copy = static_cast<char*>(a->allocator->allocate(identifier.size(), 1));
        std::memcpy(copy, identifier.data(), identifier.size());
        a->identifier = std::string_view(copy, identifier.size());
        anchors.push_back(a);
        return a;
    }
    // Returns the identifier as a std::string together with the success flag. The registry
    // allocates its answer from mem, so the helper copies it and gives it back with the same size
    // and alignment 1. The string can be filled even when the flag is false: it is then the
    // candidate that was not found.
    std::pair<std::string, bool> resolve(usd::Sdf_Layer* a, std::string_view asset) {
        auto [id, ok] = usd::layer_registry_resolve_asset_path(&reg, a, asset, mem);
        std::string out(id);
        if (!id.empty()) mem->deallocate(const_cast<char*>(id.data()), id.size(), 1);
        return {out, ok};
    }
    std::string p(const std::string& rel) { return (root / rel).string(); }
};

// Written in <root>/p/a.usda: each asset path with its target present, then
// missing (same candidate, false).
TEST_F(Registry_Test, AnchoredResolutionTable) {
    usd::Sdf_Layer* a = anchor(p("p/a.usda"));
    struct Case {
        std::string asset;
        std::string file;  // the answer, relative to the root, also the file made
    };
    // The anchor's directory is <root>/p, so "../c.usda" lands in <root>. In the last row "g" is
    // never created, which shows that "g/.." is folded in the text and not looked up on disk.
    const Case cases[] = {
        {"sub/b.usda", "p/sub/b.usda"},
        {"../c.usda", "c.usda"},
        {"./d.usda", "p/d.usda"},
        {p("abs/e.usda"), "abs/e.usda"},
        {"sub\\f.usda", "p/sub/f.usda"},
        {"sub//./g/../h.usda", "p/sub/h.usda"},
    };
    for (const Case& c : cases) {
        write(root / c.file);
        EXPECT_EQ(resolve(a, c.asset), std::pair(p(c.file), true)) << c.asset;
        // Removing the file and asking again proves that the flag follows the disk at the time of
        // the call, while the candidate path stays the same.
        fs::remove(root / c.file);
        EXPECT_EQ(resolve(a, c.asset), std::pair(p(c.file), false)) << c.asset << " (missing)";
    }
    EXPECT_EQ(resolve(nullptr, "./scene.usda"), std::pair(std::string("scene.usda"), false));
    EXPECT_EQ(resolve(a, ""), std::pair(std::string(), false));
    // The explicit length of 8 takes in the null byte and the "x"; built from a plain C string the
    // view would end after "d.usda" and name an ordinary path.
    EXPECT_EQ(resolve(a, std::string_view("d.usda\0x", 8)), std::pair(std::string(), false));
}

TEST_F(Registry_Test, ExtensionSwapOrderAndFormatArguments) {
    usd::Sdf_Layer* a = anchor(p("p/a.usda"));
    write(root / "p/x.usdc", "not read here");
    // x.usd itself does not exist, so the answer takes the extension of the file that does.
    EXPECT_EQ(resolve(a, "x.usd"), std::pair(p("p/x.usdc"), true));
    write(root / "p/x.usda");
    EXPECT_EQ(resolve(a, "x.usd"), std::pair(p("p/x.usda"), true)) << ".usda is tried before .usdc";
    write(root / "p/y.usd");
    EXPECT_EQ(resolve(a, "y.usdc"), std::pair(p("p/y.usd"), true));
    // With no file under another extension either, the candidate keeps the extension as it was
    // written.
    EXPECT_EQ(resolve(a, "z.usd"), std::pair(p("p/z.usd"), false));

    write(root / "p/b.usda");
    // The arguments are set aside for the file lookup and put back on the identifier, so the same
    // file with different arguments gets a different identifier.
    EXPECT_EQ(resolve(a, "b.usda:SDF_FORMAT_ARGS:x=1"), std::pair(p("p/b.usda") + ":SDF_FORMAT_ARGS:x=1", true));
    auto [layer, ok] = usd::layer_registry_get_or_open(&reg, a, "b.usda:SDF_FORMAT_ARGS:x=1");
    ASSERT_TRUE(ok);
    ASSERT_EQ(layer->format_args.count, 1u);
    EXPECT_EQ(layer->format_args[0].key, "x");
    EXPECT_EQ(layer->format_args[0].value, "1");
    EXPECT_NE(layer->spec_index->size(), 0u);
}

TEST_F(Registry_Test, PackagesAndTheirMembers) {
    usd::Sdf_Layer* member = anchor("pkg.usdz::sub/root.usda");
    // No pkg.usdz has been made for these three lines, yet they succeed: a path written inside a
    // package is joined to the member's directory without a check that the target exists. A
    // leading slash means the top of the package, and "../" climbs from sub/ to it.
    EXPECT_EQ(resolve(member, "tex/a.usda"), std::pair(std::string("pkg.usdz::sub/tex/a.usda"), true));
    EXPECT_EQ(resolve(member, "/tex/a.usda"), std::pair(std::string("pkg.usdz::tex/a.usda"), true));
    EXPECT_EQ(resolve(member, "../up.usda"), std::pair(std::string("pkg.usdz::up.usda"), true));

    write(root / "p/pkg.usdz",
          usd_test::build_zip({{"root.usda", SMALL_LAYER}, {"inner.usda", "#usda 1.0\ndef \"Inner\" {}\n"}}));
    usd::Sdf_Layer* a = anchor(p("p/a.usda"));
    EXPECT_EQ(resolve(a, "pkg.usdz[inner.usda]"), std::pair(p("p/pkg.usdz") + "::inner.usda", true));
    // Unlike a plain missing file, a member of a missing package yields no candidate at all.
    EXPECT_EQ(resolve(a, "missing.usdz[inner.usda]"), std::pair(std::string(), false));
    auto [layer, ok] = usd::layer_registry_get_or_open(&reg, a, "pkg.usdz[inner.usda]");
    ASSERT_TRUE(ok);
    // Opening one member registers two layers, the package and the member. The assertion is fatal
    // because the lines below index both.
    ASSERT_EQ(reg.layers->size(), 2u);
    EXPECT_EQ((*reg.layers)[0]->identifier, p("p/pkg.usdz")) << "the package registers first";
    EXPECT_EQ((*reg.layers)[1], layer);
    EXPECT_EQ(layer->identifier, p("p/pkg.usdz") + "::inner.usda");
    EXPECT_TRUE(usd::sdf_layer_get_spec(layer, path("/Inner")).second);

    // A member named from the package's own root layer is found inside it.
    usd::Sdf_Layer* package = (*reg.layers)[0];
    EXPECT_EQ(resolve(package, "inner.usda"), std::pair(p("p/pkg.usdz") + "::inner.usda", true));
    // The member is named from a different anchor and without brackets, but resolves to the same
    // identifier and so gives the same pointer.
    EXPECT_EQ(usd::layer_registry_get_or_open(&reg, package, "inner.usda").first, layer);
    EXPECT_EQ(usd::layer_registry_get_or_open(&reg, a, "missing.usdz[inner.usda]").second, false);
    EXPECT_EQ(reg.layers->size(), 2u);
}

// A root opened as the relative "scene.usda": a layer in sub/ naming
// "scene.usda" means sub/scene.usda when that exists, not the root.
TEST_F(Registry_Test, UnanchoredNameNeverShadowsAnAnchoredFile) {
    // The destructor also runs when a fatal assertion leaves the test early, so the process is out
    // of the temporary directory before TearDown deletes it and later tests start where they
    // expect.
    struct Restore_Cwd {
        fs::path cwd = fs::current_path();
        ~Restore_Cwd() { fs::current_path(cwd); }
    } restore;
    // From here on relative names refer to the temporary directory, including those passed to
    // write.
    fs::current_path(root);
    write("scene.usda", "#usda 1.0\ndef \"Root\" {}\n");
    write("sub/scene.usda", "#usda 1.0\ndef \"Sub\" {}\n");
    write("sub/ref.usda");
    auto [scene, ok] = usd::layer_registry_get_or_open(&reg, nullptr, "scene.usda");
    ASSERT_TRUE(ok);
    auto [ref, ref_ok] = usd::layer_registry_get_or_open(&reg, nullptr, "sub/ref.usda");
    ASSERT_TRUE(ref_ok);
    // "scene.usda" is already registered as an identifier, yet the file beside ref.usda must win.
    EXPECT_EQ(resolve(ref, "scene.usda"), std::pair(std::string("sub/scene.usda"), true));
    auto [named, named_ok] = usd::layer_registry_get_or_open(&reg, ref, "scene.usda");
    EXPECT_TRUE(named_ok);
    EXPECT_NE(named, scene);
    EXPECT_TRUE(usd::sdf_layer_get_spec(named, path("/Sub")).second);
    // Without an anchored file the registered root answers.
    write("other/ref.usda");
    auto [other, other_ok] = usd::layer_registry_get_or_open(&reg, nullptr, "other/ref.usda");
    ASSERT_TRUE(other_ok);
    EXPECT_EQ(resolve(other, "scene.usda"), std::pair(std::string("scene.usda"), true));
    EXPECT_EQ(usd::layer_registry_get_or_open(&reg, other, "scene.usda").first, scene);
}

// Special files named by a layer are "not found", never read or waited on.
TEST_F(Registry_Test, FifosAndDevicesAreNotFound) {
    usd::Sdf_Layer* a = anchor(p("p/a.usda"));
    // Opening a fifo for reading normally blocks until a writer appears, and here none ever does,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(p("p/fifo.usda").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(p("p/dir.usda").c_str(), 0700), 0);
    // /dev/zero never reaches an end of file. "fifo.usd" does not exist itself, but swapping the
    // extension leads to the fifo, so swapped candidates need the same check.
    for (std::string asset : {std::string("fifo.usda"), std::string("/dev/zero"), std::string("dir.usda"),
                              std::string("fifo.usd")}) {
        EXPECT_FALSE(resolve(a, asset).second) << asset;
        EXPECT_FALSE(usd::layer_registry_get_or_open(&reg, a, asset).second) << asset;
    }
    EXPECT_TRUE(reg.layers->empty());
}

TEST_F(Registry_Test, FailedReadsRegisterNothing) {
    write(root / "p/bad.usda", "#usda 1.0\ndef \"A\" {\n  float x = \n");
    EXPECT_FALSE(usd::layer_registry_get_or_open(&reg, nullptr, p("p/bad.usda")).second);
    EXPECT_FALSE(usd::layer_registry_get_or_open(&reg, nullptr, p("p/none.usda")).second);
    EXPECT_TRUE(reg.layers->empty());
    // List and index are checked separately, since a failed open may leave neither a layer nor an
    // identifier behind.
    EXPECT_TRUE(reg.by_identifier->empty());
}

// A registered layer is finished: its stored values are read without the
// layer's lock, so nothing may be added to it any more.
TEST_F(Registry_Test, RegisteredLayersAreFinished) {
    write(root / "p/a.usda", "#usda 1.0\ndef \"A\" {\n  double x = 3\n}\n");
    auto [layer, ok] = usd::layer_registry_get_or_open(&reg, nullptr, p("p/a.usda"));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(layer->finished.load());
    auto [x, found] = usd::sdf_layer_get_field_value(layer, path("/A.x"), usd::token_id(usd::Well_Known_Token::Default));
    ASSERT_TRUE(found);
    EXPECT_EQ(x.f64, 3.0);
    // The death test runs the statement in a child process, so the layer here is untouched, and
    // the message is matched against what the child prints to stderr.
    EXPECT_DEATH(usd::sdf_layer_store_unpacked_value(layer, usd::sdf_value_f64(1.0), usd::Crate_Value_Type::Double),
                 "Sdf_Layer is finished; its values cannot change");
}

// Eight threads open one new file at once: one pointer for all, one
// registration, every other parsed copy destroyed and counted.
TEST_F(Registry_Test, ParallelOpensShareOneLayer) {
    std::string big = "#usda 1.0\n";
    for (int i = 0; i < 2000; ++i) big += "def \"P" + std::to_string(i) + "\" { float x = " + std::to_string(i) + " }\n";
    write(root / "p/big.usda", big);
    for (int round = 0; round < 4; ++round) {
        std::string name = "big" + std::to_string(round) + ".usda";
        // Each round needs a name that is not registered yet; with an old one the threads would
        // simply get the existing layer and nothing would race.
        fs::copy_file(root / "p/big.usda", root / "p" / name);
        // The counter runs on over the rounds, so each round looks at the difference.
        uint32_t before = reg.duplicates_destroyed;
        constexpr int THREADS = 8;
        std::vector<usd::Sdf_Layer*> got(THREADS);
        std::barrier start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                // The barrier releases the threads together once all eight have arrived, which
                // makes overlapping opens likely.
                start.arrive_and_wait();
                // Each thread writes its own slot of a vector that is already at full size, so no
                // lock is needed. t is captured by value because the loop changes it.
                got[t] = usd::layer_registry_get_or_open(&reg, nullptr, p("p/" + name)).first;
            });
        for (auto& t : threads) t.join();
        // Eight null pointers would also be equal to each other, so failure is ruled out first.
        ASSERT_NE(got[0], nullptr);
        for (usd::Sdf_Layer* l : got) EXPECT_EQ(l, got[0]);
        EXPECT_EQ(reg.layers->size(), size_t(round + 1));
        // This is a bound and not an exact count: a thread that arrives late may find the
        // registered layer and parse nothing. At most 7 of the 8 copies can be surplus.
        EXPECT_LE(reg.duplicates_destroyed - before, uint32_t(THREADS - 1));
        EXPECT_TRUE(usd::sdf_layer_get_spec(got[0], path("/P1999")).second);
    }
}

// The corpus composition folders: every asset path written in their layers
// resolves and opens, except the one that names a missing file.
TEST_F(Registry_Test, CorpusCompositionFolders) {
    LMK_NEED_CORPUS();
    fs::path base = std::filesystem::path(lmk_test::corpus_path("usd/test_assets/foundation/stage_composition"));
    std::regex asset("@([^@]+)@");
    int opened = 0;
    for (const char* folder : {"references", "payload", "subLayer"}) {
        for (const auto& e : fs::directory_iterator(base / folder)) {
            if (e.path().extension() != ".usda") continue;
            auto [layer, ok] = usd::layer_registry_get_or_open(&reg, nullptr, e.path().string());
            ASSERT_TRUE(ok) << e.path();
            // The names are taken from the raw text and not from the parsed layer, so the check
            // does not depend on the parser having found them.
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            // The regex iterators point into this string, so it has to be a named variable that
            // outlives the loop.
            std::string text = ss.str();
            for (std::sregex_iterator m(text.begin(), text.end(), asset), end; m != end; ++m) {
                std::string name = (*m)[1];
                auto [target, target_ok] = usd::layer_registry_get_or_open(&reg, layer, name);
                EXPECT_EQ(target_ok, name != "file_does_not_exist.usda") << e.path() << " names " << name;
                if (target_ok) {
                    // Compares the files on disk and not their spelling, as the identifier may be
                    // written differently from the joined path.
                    EXPECT_TRUE(fs::equivalent(std::string(target->identifier),
                                               e.path().parent_path() / name));
                    ++opened;
                }
            }
        }
    }
    // Without a lower bound the test would pass even if the pattern matched no asset at all.
    EXPECT_GE(opened, 9);
}

}  // namespace
