/*
 * Gives the process its scratch folder and points the environment at it before main(). A static
 * initializer builds the one Sandbox, which sweeps out folders of dead processes, makes its own
 * and sets the variables; the path functions all go through sandbox(). Shader_Cache then swaps
 * XDG_CACHE_HOME for a while on top of that.
 */
#include "support/test_sandbox.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace lmk_test {
namespace fs = std::filesystem;

namespace {

// Folders of processes that died before removing theirs are removed by the
// next process that starts.
void remove_dead_processes_folders(const fs::path& parent) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a positive number: "123x" stops at the x and is skipped. Zero or
        // a negative value would make kill() address process groups.
        if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        // Signal 0 only asks whether the process exists. A failure such as EPERM still means it
        // lives, so only ESRCH lets the folder go.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(e.path(), ignored);
    }
}

struct Sandbox {
    pid_t owner = ::getpid();
    fs::path dir;

    Sandbox() {
        const fs::path parent = fs::path(LMK_BINARY_DIR) / "test-scratch";
        fs::create_directories(parent);
        remove_dead_processes_folders(parent);
        dir = parent / std::to_string(owner);
        // A reused pid may find an old folder here, which the sweep kept because that pid is now
        // alive: it is this process.
        fs::remove_all(dir);
        for (const char* sub : {"home", "cache", "tmp"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "cache", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::setenv("TEST_TMPDIR", (dir / "tmp").c_str(), 1);
    }
    // A child forked by a test that exits through exit() leaves the folder to
    // its parent.
    ~Sandbox() {
        if (::getpid() != owner) return;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Built on first use, so a static initializer elsewhere that asks for a path before made_at_start
// runs still gets a finished sandbox.
Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

// Made before main(), so the environment is set before any test runs.
[[maybe_unused]] const bool made_at_start = (sandbox(), true);

}  // namespace

const fs::path& process_dir() { return sandbox().dir; }

std::string process_file(std::string_view name) { return (process_dir() / name).string(); }

std::string output_file(std::string_view name) {
    const char* dir = ::getenv("LMK_TEST_OUTPUT_DIR");
    if (dir && *dir) return (fs::path(dir) / name).string();
    return process_file(name);
}

fs::path fresh_dir(std::string_view name) {
    // One counter serves all names: "a" then "b" give "a.0" and "b.1". Being atomic, it gives
    // threads different folders.
    static std::atomic<unsigned> counter{0};
    const fs::path dir = process_dir() / (std::string(name) + "." + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

Shader_Cache::Shader_Cache() : root_(fresh_dir("shader_cache")) {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    if (const char* p = ::getenv("XDG_CACHE_HOME")) previous_ = p;
    ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
}

Shader_Cache::~Shader_Cache() {
    // An empty previous_ means the variable was unset or empty; either way it ends unset. Nested
    // caches must end in reverse order to restore the right value.
    if (previous_.empty()) ::unsetenv("XDG_CACHE_HOME");
    else ::setenv("XDG_CACHE_HOME", previous_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

}  // namespace lmk_test
