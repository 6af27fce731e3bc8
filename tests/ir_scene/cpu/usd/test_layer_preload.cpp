// Layer preload: waves, threads per wave, assets queued once, the wave limit,
// package members, and a root that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>

#include "stage_test_fixture.h"
#include "test_usdz_builder.h"

namespace {

using usd_test::Stage_Fixture;

// Builds small USD layer files, opens a root layer in a fresh stage and runs the wavefront preload
// on it, then compares the collected stats and the registered layers with exact counts. Each test
// writes its files first, calls preload, and only then reads stats and the registry, because the
// files are looked up while the preload runs. Composition stays out of it except in the last test,
// which populates the stage afterwards to see which errors appear then.
struct Preload : Stage_Fixture {
    usd::Pcp_Preload_Stats stats;

    // Sets the stage up over `root_name` and preloads, without composing.
    void preload(const std::string& root_name, uint32_t max_threads = usd::PCP_PRELOAD_MAX_THREADS) {
        ASSERT_TRUE(usd::usd_stage_init(&stage, std::pmr::get_default_resource()));
        auto [root, ok] = usd::layer_registry_get_or_open(&stage.registry, nullptr, (dir / root_name).string());
        ASSERT_TRUE(ok);
        usd::layer_registry_preload_wavefront(&stage.registry, root, max_threads, &stats);
    }
    std::vector<std::string> registered() {
        std::vector<std::string> out;
        // Registration order is no part of these tests, so the names are sorted before they are
        // compared.
        for (usd::Sdf_Layer* l : *stage.registry.layers) out.push_back(file_name(l->identifier));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Preload, LayerNamingNothingRunsOneScanAndNoThread) {
    write("root.usda", "def \"A\" {}\n");
    preload("root.usda");
    EXPECT_EQ(stats.waves, 0u);
    EXPECT_EQ(stats.threads_started, 0u);
    EXPECT_EQ(registered(), std::vector<std::string>{"root.usda"});
}

TEST_F(Preload, TwentyAssetsShareEightThreadsAndRegisterOnce) {
    // Two of them are sublayers too.
    std::string body = "(subLayers = [@a0.usda@, @a1.usda@])\n";
    for (int i = 0; i < 20; ++i) {
        write("a" + std::to_string(i) + ".usda", "def \"X\" {}\n");
        // Each asset is named twice, once by a reference and once by a payload.
        body += "def \"P" + std::to_string(i) + "\" (prepend references = @a" + std::to_string(i) +
                ".usda@\n payload = @./a" + std::to_string(i) + ".usda@) {}\n";
    }
    write("root.usda", body);
    preload("root.usda");
    EXPECT_EQ(stats.waves, 1u);
    // The 20 files are named 42 times: 20 references, 20 payloads spelled with "./", and 2
    // sublayers. Both spellings must resolve to one identifier for the queue to hold 20.
    EXPECT_EQ(stats.queued, 20u);
    EXPECT_EQ(stats.threads_started, 8u);
    EXPECT_EQ(stats.opened_on_caller, 0u);
    // 20 assets plus the root.
    EXPECT_EQ(stage.registry.layers->size(), 21u);
    EXPECT_EQ(stage.registry.by_identifier->size(), 21u);
    EXPECT_EQ(stage.registry.duplicates_destroyed.load(), 0u);
}

TEST_F(Preload, ThreadCapLimitsWorkersPerWave) {
    std::string body;
    for (int i = 0; i < 5; ++i) {
        write("a" + std::to_string(i) + ".usda", "");
        body += "def \"P" + std::to_string(i) + "\" (references = @a" + std::to_string(i) + ".usda@) {}\n";
    }
    write("root.usda", body);
    struct Case {
        uint32_t cap, threads;
    } cases[] = {{1, 1}, {2, 2}, {8, 5}, {100, 5}};
    // One stats object serves all four cases, so each preload has to count from zero; running
    // totals would give 3 threads in the second case.
    for (const Case& c : cases) {
        preload("root.usda", c.cap);
        EXPECT_EQ(stats.threads_started, c.threads) << c.cap;
        EXPECT_EQ(stage.registry.layers->size(), 6u);
        // The next preload initialises the same stage again, so this one has to be torn down
        // first.
        usd::usd_stage_destroy(&stage);
    }
}

TEST_F(Preload, ChainOfTenOpensFilesTwoToNineOnTheCallingThread) {
    for (int i = 1; i <= 10; ++i) {
        std::string next = i < 10 ? "def \"N\" (references = @f" + std::to_string(i + 1) + ".usda@) {}\n" : "";
        write("f" + std::to_string(i) + ".usda", next);
    }
    preload("f1.usda");
    // Each wave finds one new file, f2 to f9, and a wave of one is opened without starting a
    // thread. f10 would need a ninth wave and stays unregistered.
    EXPECT_EQ(stats.waves, 8u);
    EXPECT_EQ(stats.opened_on_caller, 8u);
    EXPECT_EQ(stats.threads_started, 0u);
    std::vector<std::string> expected;
    for (int i = 1; i <= 9; ++i) expected.push_back("f" + std::to_string(i) + ".usda");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered(), expected);
}

TEST_F(Preload, AssetsNamedInsideAPackageAreNotQueued) {
    // The file exists on disk, so its absence from the registry cannot come from a failed open.
    write("outside.usda", "def \"O\" {}\n");
    std::string member = "#usda 1.0\ndef \"M\" (references = @outside.usda@) {}\n";
    std::string zip = usd_test::build_zip({{"root.usda", member}});
    // The temporary stream closes at the end of this statement, so the archive is complete before
    // the preload reads it.
    std::ofstream(dir / "pkg.usdz", std::ios::binary) << zip;
    write("root.usda", "(subLayers = [@pkg.usdz@])\n");
    preload("root.usda");
    std::vector<std::string> names = registered();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "pkg.usdz") != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "outside.usda") == names.end());
}

TEST_F(Preload, UnreadableAssetsAreSkippedSilentlyAndComposeLater) {
    write("root.usda", "(subLayers = [@missing.usda@, @ok.usda@])\ndef \"A\" (references = @gone.usda@) {}\n");
    write("ok.usda", "def \"B\" {}\n");
    preload("root.usda");
    EXPECT_TRUE(stage.errors.empty());
    EXPECT_EQ(registered(), (std::vector<std::string>{"ok.usda", "root.usda"}));
    // Composition asks the registry again and records what it cannot read.
    usd::usd_stage_populate_from_layer(&stage, stage.registry.layers->front());
    EXPECT_EQ(errors(), (std::vector<std::string>{"1:missing.usda", "4:gone.usda"}));
    // /B comes from ok.usda, so the missing sublayer beside it does not stop the readable one from
    // composing.
    EXPECT_NE(prim("/B"), nullptr);
}

}  // namespace
