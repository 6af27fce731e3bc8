// Every test process keeps to a folder of its own in the build tree:
// <build>/test-scratch/<pid>, made when the process starts and removed when it
// ends. HOME, XDG_CACHE_HOME, TMPDIR and TEST_TMPDIR point below it for the
// whole run, so nothing a test does, nor a program it starts (children inherit
// the environment), reads or writes the user's home or caches, and two runs of
// the suite in one build folder never share a file. Under CTest every test is
// a process of its own, so each starts from an empty shader cache.
//
// A test whose expectations depend on what the shader cache holds says which
// cache it starts from with a Shader_Cache: empty, or what the test itself
// puts there.
#ifndef LUMAREK_TESTS_SUPPORT_TEST_SANDBOX_H
#define LUMAREK_TESTS_SUPPORT_TEST_SANDBOX_H

#include <filesystem>
#include <string>
#include <string_view>

namespace lmk_test {

// This process's folder (made at start).
const std::filesystem::path& process_dir();

// A file of this process: process_dir() / name.
std::string process_file(std::string_view name);

// Where a test writes what a person may want to look at afterwards (rendered
// images, window grabs): $LMK_TEST_OUTPUT_DIR when set (kept), else this
// process's folder (removed at exit).
std::string output_file(std::string_view name);

// A new empty folder below process_dir(), "<name>.<n>" (n counts up in the
// process); for files a test writes and folders it runs in.
std::filesystem::path fresh_dir(std::string_view name);

// XDG_CACHE_HOME pointed at a fresh empty folder (owner-only, as the shader
// cache asks) while this lives; the previous value comes back and the folder
// goes at the end. A device's compiler takes its cache folder when it is
// made: make the Shader_Cache first.
class Shader_Cache {
public:
    Shader_Cache();
    ~Shader_Cache();
    Shader_Cache(const Shader_Cache&) = delete;
    Shader_Cache& operator=(const Shader_Cache&) = delete;

    // The folder XDG_CACHE_HOME names.
    const std::filesystem::path& root() const { return root_; }
    // Where the shader compiler keeps its files below it.
    std::filesystem::path shaders() const { return root_ / "lumarek" / "shaders"; }

private:
    std::filesystem::path root_;
    std::string previous_;
};

}  // namespace lmk_test

#endif  // LUMAREK_TESTS_SUPPORT_TEST_SANDBOX_H
