// How a run ends from outside its main loop: SIGTERM and SIGINT whatever the
// loop is doing, memory that runs out where nothing can be refused alone, and
// a start that cannot make what it cannot do without.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <stdexcept>
#include <thread>

#include "common/busy.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "rhi/fault_injection.h"
#include "scripted_run.h"
#include "support/test_sandbox.h"

namespace {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<bool> g_ready{false};

// A first scene that is a step the run never gets past on its own: the
// window keeps drawing (the busy frames), the main loop never runs again.
bool stuck_first_scene(test::App_State*, void*) {
    g_ready = true;
    common::run_busy_step("Loading scene", [] {
        for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    return false;
}

void ready_after_two_frames(test::App_State*, int32_t frame, void*) {
    if (frame >= 2) g_ready = true;
}

// In the child: a headless run (the empty scene, a small viewport, no end of
// its own) that is sent `sig` from another thread once it is stuck in a step
// (or, not stuck, once its main loop runs); the time the signal went is
// written to the file LMK_SIGNAL_STAMP names. Exits with the run's code.
[[noreturn]] void run_until_signalled(int sig, bool stuck) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "100000000", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "32", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "18", 1);
    std::thread([sig] {
        while (!g_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ofstream(getenv("LMK_SIGNAL_STAMP")) << monotonic_ns();
        kill(getpid(), sig);
    }).detach();
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    test::Run_Hooks hooks;
    if (stuck)
        hooks.first_scene = stuck_first_scene;
    else
        hooks.before_frame = ready_after_two_frames;
    std::exit(test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy},
                        &hooks));
}

struct Signal_Case {
    const char* name;
    int sig;
    bool stuck;
    int code;
};

class RunEndSignal : public testing::TestWithParam<Signal_Case> {};

// SIGTERM and SIGINT end the run with 128 + the signal's number within a few
// seconds: from the main loop as closing the window does, and from a step
// that would hold the main thread for half a minute, cut short.
TEST_P(RunEndSignal, EndsTheRunWhateverItIsDoing) {
    const Signal_Case& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it keeps the parent's file.
    setenv("LMK_SIGNAL_STAMP", lmk_test::process_file("signal_stamp").c_str(), 0);
    std::remove(getenv("LMK_SIGNAL_STAMP"));
    EXPECT_EXIT(run_until_signalled(c.sig, c.stuck), testing::ExitedWithCode(c.code),
                c.stuck ? "did not end within 3 s of SIG" : "");
    int64_t sent = 0;
    std::ifstream(getenv("LMK_SIGNAL_STAMP")) >> sent;
    ASSERT_GT(sent, 0);
    const double seconds = double(monotonic_ns() - sent) * 1e-9;
    EXPECT_LT(seconds, test::END_SIGNAL_GRACE_S + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunEndSignal,
                         testing::Values(Signal_Case{"SigtermMainLoop", SIGTERM, false, 143},
                                         Signal_Case{"SigintMainLoop", SIGINT, false, 130},
                                         Signal_Case{"SigtermStuckStep", SIGTERM, true, 143},
                                         Signal_Case{"SigintStuckStep", SIGINT, true, 130}),
                         [](const testing::TestParamInfo<Signal_Case>& info) { return std::string(info.param.name); });

// A scene load whose worker meets an allocation failure nothing answers.
bool out_of_memory_first_scene(test::App_State*, void*) {
    std::thread([] { throw std::bad_alloc(); }).join();
    return false;
}

// A scene load during which a library's thread pool cannot start a thread and
// raises it on a thread of its own, as the ray-tracing library's pool does.
bool thread_start_failure_first_scene(test::App_State*, void*) {
    std::thread([] { throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable"); })
        .join();
    return false;
}

// Runs the program in this process for at most `frames` frames, with no
// window, and ends the process with its exit code.
[[noreturn]] void run_and_exit(const test::Run_Hooks& hooks, int frames) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", std::to_string(frames).c_str(), 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    std::exit(test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy},
                        &hooks));
}

// An allocation failure nothing answered, or a thread nothing could start,
// ends the run with the out-of-memory code and a line saying so, instead of
// an abort.
TEST(RunEnd, MemoryThatRunsOutOutsideATextureEndsTheRunWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool (*first_scene)(test::App_State*, void*);
        const char* line;
    };
    const Case cases[] = {
        {out_of_memory_first_scene,
         "Out of memory: an allocation failed where nothing could be refused alone, and the run ends"},
        {thread_start_failure_first_scene, "Out of memory: a thread could not be started, and the run ends"},
    };
    for (const Case& c : cases) {
        test::Run_Hooks hooks;
        hooks.first_scene = c.first_scene;
        EXPECT_EXIT(run_and_exit(hooks, 1), testing::ExitedWithCode(test::EXIT_OUT_OF_MEMORY), c.line);
    }
}

// The line that ends such a run says what the run was making when it
// happened, beside the address space it held: the first scene's load, or a
// frame of the main loop.
TEST(RunEnd, TheOutOfMemoryLineNamesWhatTheRunWasMaking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct Case {
        bool (*first_scene)(test::App_State*, void*);
        void (*before_frame)(test::App_State*, int32_t, void*);
        const char* step;
    } cases[] = {
        {out_of_memory_first_scene, nullptr, "loading the scene"},
        {nullptr,
         [](test::App_State*, int32_t frame, void*) {
             if (frame == 1) std::thread([] { throw std::bad_alloc(); }).join();
         },
         "rendering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        test::Run_Hooks hooks;
        hooks.first_scene = c.first_scene;
        hooks.before_frame = c.before_frame;
        EXPECT_EXIT(run_and_exit(hooks, 3), testing::ExitedWithCode(test::EXIT_OUT_OF_MEMORY),
                    std::string("Out of memory: an allocation failed where nothing could be refused alone, and the "
                                "run ends \\(while ") +
                        c.step + "; [0-9]+ MiB of address space in use");
    }
}

// A start that cannot make an object it cannot run without ends with the
// out-of-memory code, saying which, with what it made released.
TEST(RunEnd, AStartWithoutItsCommandPoolEndsWithTheReason) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "1", 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rhi::fault_injection_arm(rhi::Fault_Kind::Cmd_Pool, 1);
    const int code =
        test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy});
    const bool fired = rhi::fault_injection_fired();
    rhi::fault_injection_disarm();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    unsetenv("LUMAREK_FRAME_LIMIT");
    EXPECT_TRUE(fired);
    EXPECT_EQ(code, test::EXIT_OUT_OF_MEMORY) << out;
    EXPECT_NE(out.find("Failed to create compute command pool"), std::string::npos) << out;
    EXPECT_NE(out.find("=== [Tracking Allocator] 0 memory leaks detected, clean exit ==="), std::string::npos) << out;
}

// A start without a device runs its interface frames alone, and reads a
// scene package named on the command line. A single-file path that is a
// named pipe is refused at once with its reason, as on every scene road,
// instead of waiting for a writer that never comes (a watchdog ends a child
// that waits, with code 99); a package folder still loads through the
// package road.
TEST(RunEnd, AStartWithoutADeviceRefusesAPipeAsItsScene) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path dir = lmk_test::fresh_dir("device_less");
    const std::string pipe = (dir / "pipe.lmk").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "package.lmk");
    ASSERT_EQ(::mkfifo((dir / "package.lmk" / "scene.lmk").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* said;  // a pattern of the line that names it
    } cases[] = {
        {pipe, "Scene path .*/pipe\\.lmk cannot be opened: it is not a regular file \\(a device, pipe or socket\\)"},
        {(dir / "package.lmk").string(),
         "Failed to open manifest: .*/package\\.lmk/scene\\.lmk \\(it is not a regular file \\(a device, pipe or "
         "socket\\)\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto run = [&] {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("LUMAREK_FRAME_LIMIT", "1", 1);
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(20));
                std::fputs("the run waited 20 s on its scene path\n", stderr);
                std::_Exit(99);
            }).detach();
            rhi::fault_injection_arm(rhi::Fault_Kind::Device, 1);
            char program[] = "lumarek";
            std::string scene = c.path;
            char* argv[] = {program, scene.data(), nullptr};
            std::exit(test::run(2, argv,
                                test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}));
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(test::EXIT_OK), c.said);
    }
}

// An output image the memory cannot make (the device refuses what the
// read-back needs from the last frame on) is not written, and the line that
// says so says why: out of memory, and which step of the image it was. (A run
// towards a sample target draws no interface without a window: only the
// samples and the read-back ask for command buffers.)
TEST(RunEnd, AnOutputImageTheMemoryCannotMakeIsSaidAsOutOfMemory) {
    for (const char* name : {"out_of_memory.png", "out_of_memory.exr"}) {
        SCOPED_TRACE(name);
        const std::string out = lmk_test::process_file(name);
        std::filesystem::remove(out);
        const scripted_run::Run_Result r = scripted_run::run_scripted(
            {{"LUMAREK_FRAME_LIMIT", "3"},
             {"LUMAREK_SPP", "50"},
             {"LUMAREK_VIEWPORT_WIDTH", "32"},
             {"LUMAREK_VIEWPORT_HEIGHT", "18"},
             {"LUMAREK_OUTPUT_PATH", out}},
            "", [](test::App_State*, int frame) {
                if (frame == 2) rhi::fault_injection_arm(rhi::Fault_Kind::Cmd_Buffer, 1, {}, true);
            });
        const bool fired = rhi::fault_injection_fired();
        rhi::fault_injection_disarm();
        EXPECT_TRUE(fired);
        EXPECT_EQ(r.code, test::EXIT_OUTPUT_FAILED) << r.output;
        const std::string kind = std::string(name).ends_with(".png") ? "PNG" : "EXR";
        EXPECT_NE(r.output.find("Failed to write " + kind + " to: " + out +
                                ": out of memory: the image could not be read back from the device"),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_NE(r.output.find("=== [Tracking Allocator] 0 memory leaks detected, clean exit ==="), std::string::npos)
            << r.output;
    }
}

}  // namespace
