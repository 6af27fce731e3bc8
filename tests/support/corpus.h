// Tests that read the shared test corpus (public PNG, OpenEXR, MaterialX and
// USD files kept outside the repository) start with LMK_NEED_CORPUS(): when
// the corpus is missing they are skipped with one line saying where it was
// looked for and how to point at it, instead of failing.
#ifndef LUMAREK_TESTS_SUPPORT_CORPUS_H
#define LUMAREK_TESTS_SUPPORT_CORPUS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace lmk_test {

inline bool corpus_present() {
    static const bool present = [] {
        struct stat st;
        return ::stat(LMK_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
    }();
    return present;
}

// The corpus file or folder `rel` (relative to the corpus root), for a test
// that has already passed LMK_NEED_CORPUS().
inline std::string corpus_path(std::string_view rel) {
    std::string path(LMK_CORPUS_DIR);
    if (!rel.empty()) {
        path += '/';
        path += rel;
    }
    return path;
}

}  // namespace lmk_test

#define LMK_NEED_CORPUS()                                                                    \
    do {                                                                                     \
        if (!::lmk_test::corpus_present())                                                   \
            GTEST_SKIP() << "test corpus not found at " LMK_CORPUS_DIR                       \
                            "; set LMK_CORPUS_DIR (environment or cmake -D) to run this test"; \
    } while (0)

#endif  // LUMAREK_TESTS_SUPPORT_CORPUS_H
