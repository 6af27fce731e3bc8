/*
 * Resolves the corpus folder and ties lookups to the test that is running. A passed check stores
 * that test's TestInfo pointer in g_checked, and corpus_path() compares it with the current one,
 * so one test's check does not count for the next. optional_corpus_path() does check and lookup in
 * one call.
 */
#include "support/corpus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace lmk_test {
namespace {

// The test that last passed LMK_NEED_CORPUS(); tests of one process run one
// after another, but a test may name corpus files from threads of its own.
std::atomic<const ::testing::TestInfo*> g_checked{nullptr};

const ::testing::TestInfo* running_test() { return ::testing::UnitTest::GetInstance()->current_test_info(); }

}  // namespace

const std::string& corpus_root() {
    static const std::string root = [] {
        const char* env = std::getenv("LMK_CORPUS_DIR");
        // An empty variable counts as unset. The static keeps the first answer, so changing the
        // environment later has no effect.
        return std::string(env && *env ? env : LMK_CORPUS_DIR);
    }();
    return root;
}

bool corpus_present() {
    struct stat st;
    return ::stat(corpus_root().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string corpus_path(std::string_view rel) {
    const ::testing::TestInfo* test = running_test();
    // The failure is non-fatal: the path is still built and returned.
    if (test && g_checked.load() != test)
        ADD_FAILURE() << "this test reads the test corpus (" << rel
                      << ") without LMK_NEED_CORPUS() first: where the corpus is missing it would fail "
                         "instead of being skipped";
    std::string path = corpus_root();
    if (!rel.empty()) {
        path += '/';
        path += rel;
    }
    return path;
}

std::string optional_corpus_path(std::string_view rel) {
    if (!corpus_present()) return "";
    detail::corpus_checked();
    return corpus_path(rel);
}

namespace detail {

void corpus_checked() {
    const ::testing::TestInfo* test = running_test();
    // The exchange stores and compares in one step, so of several threads in one test only the
    // first writes the name.
    if (!test || g_checked.exchange(test) == test) return;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    const std::filesystem::path dir = std::filesystem::path(LMK_BINARY_DIR) / "corpus-tests";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Appending keeps the names of tests that ran earlier in this process.
    std::ofstream out(dir / std::to_string(::getpid()), std::ios::app);
    out << test->test_suite_name() << '.' << test->name() << '\n';
}

}  // namespace detail
}  // namespace lmk_test
