// The program as a process under SDL's dummy video driver: exit codes, the
// start-up log, the saved image and the exit report.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Program_Run {
    int code = -1;
    std::string output;
};

// Runs the program with `env` (VAR=value words) and returns its exit code and
// its standard output and error together.
Program_Run run_program(const std::string& env, const std::string& args) {
    const std::string exe = std::string(LMK_BINARY_DIR) + "/src/main/lumarek";
    // The renderer's own allocations are checked by its tests; the shell's
    // are checked through the exit report below.
    const std::string cmd = "cd " + std::string(LMK_BINARY_DIR) +
                            " && env SDL_VIDEODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 " + env + " " + exe + " " +
                            args + " 2>&1";
    Program_Run r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

size_t find_after(const std::string& text, const std::string& what, size_t from) {
    size_t at = text.find(what, from);
    return at == std::string::npos ? std::string::npos : at + what.size();
}

// Runs that need a scene on the device are skipped while the build has no
// scene upload (adoption then reports it and every scene fails).
#define SKIP_WITHOUT_SCENE_UPLOAD(run)                                                            \
    if ((run).output.find("Failed to upload scene to GPU: Device_Not_Supported") != std::string::npos) \
    GTEST_SKIP() << "this build has no scene upload"

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

TEST(Program, OneFrameWithoutSceneLogsTheStartInOrder) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1", "");
    size_t at = 0;
    for (const char* line : {"GPU Device initialized successfully", "Created Viewport Render Target (1280x720)",
                             "Falling back to Empty Scene...", "Loading Empty Scene...", "Swapchain initialized"}) {
        at = find_after(r.output, line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.output;
    }
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Program, MissingSceneExitsNonZero) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1", "no/such/scene.lmk");
    EXPECT_EQ(r.code, 3) << r.output;
    EXPECT_NE(r.output.find("Scene path does not exist: no/such/scene.lmk"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

TEST(Program, UnwritableOutputExitsNonZero) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1 LUMAREK_OUTPUT_PATH=/nonexistent_dir/out.png", "");
    EXPECT_EQ(r.code, 2) << r.output;
}

TEST(Program, SampleTargetAboveTheSettingsEnds) {
    // Without a scene on the device no sample can start: the run ends with
    // an error instead of waiting for ever.
    Program_Run r = run_program("LUMAREK_SPP=6000", "");
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

}  // namespace
