// Rules every test keeps, so that the suite passes on any machine: files go
// to the test process's own folder, never a fixed place under /tmp, and the
// shared corpus is read only by tests that skip where it is missing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/test_sandbox.h"

namespace {
namespace fs = std::filesystem;

struct Rule {
    const char* why;
    std::regex pattern;
};

// Each line of every test source that breaks a rule, as "file:line: why".
std::vector<std::string> broken_rules(const std::vector<Rule>& rules) {
    std::vector<std::string> found;
    const fs::path tests = fs::path(LMK_SOURCE_DIR) / "tests";
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(tests)) {
        const fs::path& p = e.path();
        if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (p.parent_path().filename() == "support" &&
            (p.stem() == "corpus" || p.stem() == "test_tree_test"))
            continue;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            const size_t code = line.find_first_not_of(" \t");
            if (code != std::string::npos && line.compare(code, 2, "//") == 0) continue;
            if (line.find("/tmp") == std::string::npos && line.find("corpus") == std::string::npos &&
                line.find("CORPUS") == std::string::npos)
                continue;  // what every rule looks for; the rest is not worth a regular expression
            for (const Rule& r : rules)
                if (std::regex_search(line, r.pattern))
                    found.push_back(fs::relative(p, tests).string() + ":" + std::to_string(n) + ": " + r.why);
        }
    }
    return found;
}

TEST(TestTree, TestsKeepTheirFilesInTheirOwnFolderAndReachTheCorpusOnlyThroughItsHelper) {
    const std::vector<Rule> rules = {
        {"a temporary name under a fixed /tmp (use lmk_test::fresh_dir or process_file)",
         std::regex(R"("/tmp/[^"]*XXXXXX")")},
        {"a per-process name under a fixed /tmp (use lmk_test::process_file)",
         std::regex(R"("/tmp/[^"]*"\s*\+\s*std::to_string\(\s*(::)?getpid)")},
        {"a folder made under a fixed /tmp (use lmk_test::fresh_dir)",
         std::regex(R"((mkdir|mkdtemp|mkstemp|create_directory|create_directories)\s*\(\s*(std::string\(|fs::path\()?"/tmp)")},
        {"the corpus named without LMK_NEED_CORPUS and lmk_test::corpus_path",
         std::regex(R"(LMK_CORPUS_DIR|shared/corpus)")},
    };
    const std::vector<std::string> found = broken_rules(rules);
    std::string all;
    for (const std::string& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << all;
}

// A corpus file asked for by a test that did not check the corpus is there
// fails that test, even where the corpus is present: such a test would fail,
// not skip, in a clone without it.
TEST(TestCorpus, AFileAskedForWithoutTheCheckFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(lmk_test::corpus_path("png/basn2c08.png"), "without LMK_NEED_CORPUS() first");
}

TEST(TestCorpus, AFileAskedForAfterTheCheckIsBelowTheCorpus) {
    LMK_NEED_CORPUS();
    EXPECT_TRUE(fs::is_regular_file(lmk_test::corpus_path("png/basn2c08.png")));
    EXPECT_EQ(lmk_test::optional_corpus_path("png"), lmk_test::corpus_root() + "/png");
}

// `make test-without-corpus` knows the tests that read the corpus from their
// marks, in any build folder: one where the suite never ran, with or without
// the corpus, too. Among them is this file's test that passes
// LMK_NEED_CORPUS(); not the one that only names it in a pattern.
TEST(TestCorpus, TheTestsThatReadItAreKnownWithoutAnEarlierRun) {
    const fs::path never_ran = lmk_test::fresh_dir("never_ran");
    const std::string command =
        "bash '" + std::string(LMK_SOURCE_DIR) + "/tools/test-without-corpus' --list '" + never_ran.string() + "'";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    EXPECT_EQ(pclose(out), 0) << text;
    std::vector<std::string> names;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        names.push_back(text.substr(at, end - at));
    }
    const auto listed = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(listed(R"(^TestCorpus\.AFileAskedForAfterTheCheckIsBelowTheCorpus$)")) << text;
    EXPECT_FALSE(listed(R"(^TestTree\.TestsKeepTheirFilesInTheirOwnFolderAndReachTheCorpusOnlyThroughItsHelper$)"))
        << text;
}

}  // namespace
