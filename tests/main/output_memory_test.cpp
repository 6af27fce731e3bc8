// An output image that memory cannot write, whichever allocation of the
// write it is that fails: the run ends with the output's own code (2) and
// its line, never as a run that ran out where nothing could be refused alone
// (6). The program runs in this process, headless, as on the command line;
// this binary's operator new and the arenas answer to the allocation seam,
// so that each allocation the main thread makes while it writes the image
// (converting it, encoding it, writing the file, the run's own words about
// it) is made to fail in turn.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/memory.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "support/test_sandbox.h"

// Every operator new of this program: the seam's n-th allocation of an armed
// thread fails. The matching deletes give the memory back to malloc.
static void* _allocate(std::size_t n, std::size_t align = 0) {
    if (common::allocation_fault_should_fail()) return nullptr;
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
    void* p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}
static void* _allocate_or_throw(std::size_t n, std::size_t align = 0) {
    if (void* p = _allocate(n, align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n) { return _allocate_or_throw(n); }
void* operator new[](std::size_t n) { return _allocate_or_throw(n); }
void* operator new(std::size_t n, std::align_val_t a) { return _allocate_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return _allocate_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return _allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return _allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return _allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return _allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct Write_Run {
    int code = -1;
    bool fired = false;
    std::string output;
};

// The program on the headless road with the output image `out`; the
// `n`-th allocation of the main thread from the start of the write on fails.
Write_Run run_failing_at(const std::string& out, uint64_t n) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "2", 1);
    setenv("LUMAREK_SPP", "4", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "32", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "18", 1);
    setenv("LUMAREK_OUTPUT_PATH", out.c_str(), 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    test::Run_Hooks hooks;
    hooks.before_output = [](test::App_State*, void* user) { common::allocation_fault_arm(*static_cast<uint64_t*>(user)); };
    hooks.user_data = &n;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Write_Run r;
    r.code = test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    r.fired = common::allocation_fault_fired();
    common::allocation_fault_disarm();
    r.output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (const char* name : {"LUMAREK_FRAME_LIMIT", "LUMAREK_SPP", "LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT",
                             "LUMAREK_OUTPUT_PATH"})
        unsetenv(name);
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each allocation the write makes fails in turn, from the first on, until a
// run's write makes no more than were counted: every one of those runs ends
// with 2, says that the image could not be written for want of memory, and
// leaves no file (nor a part of one); the run where nothing failed writes the
// image. (A failure the write answers by other means, or one after the file
// is in its place, in the words that say it was saved, leaves the image
// written and the run's code 0.)
TEST(OutputMemory, EachAllocationOfTheWriteRefusedEndsWithTheOutputsCode) {
    for (const char* name : {"refused.png", "refused.exr"}) {
        SCOPED_TRACE(name);
        const std::string out = lmk_test::process_file(name);
        const std::string kind = std::string(name).ends_with(".png") ? "PNG" : "EXR";
        std::filesystem::remove(out);
        std::vector<std::string> refused;  // the table: what each run said
        bool written = false, counted_all = false;
        for (uint64_t n = 1; n < 1000 && !counted_all; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " of the write fails");
            const Write_Run r = run_failing_at(out, n);
            EXPECT_EQ(r.output.find("Out of memory:"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("=== [Tracking Allocator] 0 memory leaks detected, clean exit ==="),
                      std::string::npos)
                << r.output;
            counted_all = !r.fired;
            if (r.code == test::EXIT_OK) {
                // Nothing failed, or what failed was tolerated (retried, or
                // the words after the file was in its place).
                written = true;
                const std::string bytes = read_file(out);
                EXPECT_GT(bytes.size(), 8u);
                EXPECT_EQ(bytes.substr(1, 3), kind == "PNG" ? "PNG" : std::string("\x2f\x31\x01", 3)) << r.output;
                std::filesystem::remove(out);
                refused.push_back(std::to_string(n) + ": written");
                continue;
            }
            ASSERT_TRUE(r.fired) << r.output;
            ASSERT_EQ(r.code, test::EXIT_OUTPUT_FAILED) << r.output;
            const std::string said = "Failed to write " + kind + " to: " + out + ": out of memory: ";
            const size_t at = r.output.find(said);
            ASSERT_NE(at, std::string::npos) << r.output;
            refused.push_back(std::to_string(n) + ": " +
                              r.output.substr(at + said.size(), r.output.find('\n', at) - at - said.size()));
            EXPECT_FALSE(std::filesystem::exists(out));
            for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(out).parent_path()))
                EXPECT_EQ(entry.path().filename().string().find(".lmk-save-"), std::string::npos) << entry.path();
        }
        EXPECT_TRUE(counted_all && written) << "no run wrote the image";
        EXPECT_FALSE(refused.empty());
        std::string table;
        for (const std::string& row : refused) table += row + "\n";
        std::printf("%s: the write's allocations refused in turn:\n%s", name, table.c_str());
    }
}

}  // namespace
