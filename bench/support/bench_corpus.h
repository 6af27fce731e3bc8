#pragma once
// The shared test corpus for benchmarks. A benchmark that reads it asks here
// for its files: where the corpus is missing the benchmark is skipped with
// one line saying so ("needs the test corpus, ..."), which
// tools/run-benchmarks counts as skipped rather than failed, and the
// program measures the rest. The corpus is looked for where the tests look:
// LMK_CORPUS_DIR of the environment, else the build's.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace lmk_bench {

inline const std::string& corpus_root() {
    static const std::string root = [] {
        const char* env = std::getenv("LMK_CORPUS_DIR");
        return std::string(env && *env ? env : LMK_CORPUS_DIR);
    }();
    return root;
}

inline bool corpus_present() {
    struct stat st;
    return ::stat(corpus_root().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path of `rel` inside the corpus (the corpus itself for an empty
// `rel`), whether or not the corpus is there.
inline std::string corpus_file(std::string_view rel) {
    std::string path = corpus_root();
    if (!rel.empty()) {
        path += '/';
        path += rel;
    }
    return path;
}

// Skips `state` when the corpus is missing; true when it is there.
inline bool need_corpus(benchmark::State& state) {
    if (corpus_present()) return true;
    const std::string why = "needs the test corpus, which is not at " + corpus_root() + " (set LMK_CORPUS_DIR)";
    state.SkipWithError(why.c_str());
    return false;
}

}  // namespace lmk_bench
