// Compiles a kernel text the way the run-time compiler does (the prelude
// force-included), syntax only, in a fresh folder of this test process. For
// tests of targets that define LMK_TEST_CXX (the compiler to use).
#ifndef LUMAREK_TESTS_SUPPORT_KERNEL_TEXT_H
#define LUMAREK_TESTS_SUPPORT_KERNEL_TEXT_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/test_sandbox.h"

namespace lmk_test {

// The compiler's messages with its exit status, or "" when `text` compiles
// without a warning.
inline std::string check_kernel_text(const std::string& text, std::string_view name) {
    const std::filesystem::path dir = fresh_dir("kernel_text");
    const std::string path = (dir / (std::string(name) + ".cpp")).string();
    const std::string log = (dir / (std::string(name) + ".log")).string();
    std::ofstream(path, std::ios::binary) << text;
    const std::string cmd = std::string("\"") + LMK_TEST_CXX +
                            "\" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I\"" LMK_SOURCE_DIR
                            "/src\" -include rhi/prelude/prelude.h \"" +
                            path + "\" > \"" + log + "\" 2>&1";
    const int rc = std::system(cmd.c_str());
    std::stringstream msg;
    msg << std::ifstream(log).rdbuf();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return rc == 0 ? std::string() : "exit " + std::to_string(rc) + ": " + msg.str();
}

}  // namespace lmk_test

#endif  // LUMAREK_TESTS_SUPPORT_KERNEL_TEXT_H
