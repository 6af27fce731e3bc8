// Tests that read the shared test corpus (public PNG, OpenEXR, MaterialX and
// USD files kept outside the repository) start with LMK_NEED_CORPUS(): when
// the corpus is missing they are skipped with one line saying where it was
// looked for and how to point at it, instead of failing. They then name its
// files with corpus_path(), the only way a test learns where the corpus is;
// a test that asks for a corpus file without LMK_NEED_CORPUS() first fails,
// so a clone without the corpus never meets a test that reads it unasked.
#ifndef LUMAREK_TESTS_SUPPORT_CORPUS_H
#define LUMAREK_TESTS_SUPPORT_CORPUS_H

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lmk_test {

// Where the corpus is looked for: $LMK_CORPUS_DIR when the test runs, else
// where the build was told it is.
const std::string& corpus_root();

// Whether corpus_root() is a folder.
bool corpus_present();

// The corpus file or folder `rel` (relative to the corpus root). Only for a
// test that has passed LMK_NEED_CORPUS(); any other caller is a test that
// would fail instead of skipping where the corpus is missing, and is failed.
// Code that runs outside a test body (listing files for test parameters)
// gets the path as it is and must cope with it not existing.
std::string corpus_path(std::string_view rel);

// For a test whose corpus cases are only a part of it: the corpus file `rel`,
// or "" when the corpus is missing (the test leaves those cases out).
std::string optional_corpus_path(std::string_view rel);

namespace detail {
// Records that the running test checked the corpus is there, and its name in
// <build>/corpus-tests/<pid> (which lets CI run exactly these tests again
// with the corpus out of reach).
void corpus_checked();
}  // namespace detail

}  // namespace lmk_test

#define LMK_NEED_CORPUS()                                                                          \
    do {                                                                                           \
        if (!::lmk_test::corpus_present())                                                         \
            GTEST_SKIP() << "test corpus not found at " << ::lmk_test::corpus_root()               \
                         << "; set LMK_CORPUS_DIR (environment or cmake -D) to run this test";     \
        ::lmk_test::detail::corpus_checked();                                                      \
    } while (0)

#endif  // LUMAREK_TESTS_SUPPORT_CORPUS_H
