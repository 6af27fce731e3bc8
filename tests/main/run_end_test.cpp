// How a run ends from outside its main loop: SIGTERM and SIGINT whatever the
// loop is doing, memory that runs out where nothing can be refused alone, and
// a start that cannot make what it cannot do without.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/busy.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "rhi/fault_injection.h"
#include "rhi/shader.h"
#include "scripted_run.h"
#include "support/test_sandbox.h"

namespace {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Holds the calling thread in the kernel for `seconds` where no signal
// reaches it: it waits for a child that shares its memory (as after vfork)
// until that child has slept. Only the end of the process cuts the wait
// short, and the child goes with the thread that made it. The child runs on a
// stack of its own and closes its copies of the files, so nothing waits for
// it once the process is gone.
__attribute__((no_sanitize("address", "thread", "undefined"))) int sleeping_child(void* seconds) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    syscall(SYS_close_range, 0u, ~0u, 0u);
    timespec t{*static_cast<long*>(seconds), 0};
    syscall(SYS_nanosleep, &t, nullptr);
    return 0;
}

void hold_in_the_kernel(long seconds) {
    alignas(16) static char stack[256 * 1024];
    const pid_t child = clone(sleeping_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &seconds);
    if (child > 0) waitpid(child, nullptr, 0);
}

// In a death test's child: a headless run of the empty scene with `hooks`,
// `frames` frames at most; exits with the run's code. When the run returns,
// the time goes to the file LMK_RUN_RETURN_STAMP names (when set), so that
// the process's own end (its leak check, a busy machine's wait for it) is not
// counted as the run's.
[[noreturn]] void run_headless(const char* frames, const test::Run_Hooks& hooks) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", frames, 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    const int code = test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy},
                               &hooks);
    if (const char* stamp = getenv("LMK_RUN_RETURN_STAMP")) std::ofstream(stamp) << monotonic_ns();
    std::exit(code);
}

enum class Hold { Main_Loop, Stuck_Step, Kernel_Wait };

std::atomic<bool> g_ready{false};

// Sends `sig` (twice with `second`, 0.2 s apart) once the run is where the
// case wants it; the time of the first goes to the file LMK_SIGNAL_STAMP
// names.
void signal_when_ready(int sig, bool second) {
    while (!g_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(getenv("LMK_SIGNAL_STAMP")) << monotonic_ns();
    kill(getpid(), sig);
    if (!second) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), sig);
}

// A first scene that is a step the run never gets past on its own: the
// window keeps drawing (the busy frames), the main loop never runs again.
bool stuck_first_scene(test::App_State*, void*) {
    g_ready = true;
    common::run_busy_step("Loading scene", [] {
        for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    return false;
}

struct Signal_Case {
    const char* name;
    int sig;
    Hold hold;
    bool second;  // a second signal follows the first
    int code;
    const char* said;
};

// A first scene whose main thread waits in the kernel for 10 s, with the
// signals sent from a thread the run started (as every thread of a run but
// the main one is).
bool kernel_wait_first_scene(test::App_State*, void* user_data) {
    const Signal_Case& c = *static_cast<const Signal_Case*>(user_data);
    std::thread(signal_when_ready, c.sig, c.second).detach();
    g_ready = true;
    hold_in_the_kernel(10);
    return false;
}

void ready_after_two_frames(test::App_State*, int32_t frame, void*) {
    if (frame >= 2) g_ready = true;
}

// In the child: a headless run (the empty scene, a small viewport, no end of
// its own) held as the case says and signalled; exits with the run's code.
// Outside the kernel wait the signals come from a thread started before the
// run, which does not block them.
[[noreturn]] void run_until_signalled(const Signal_Case& c) {
    setenv("LUMAREK_VIEWPORT_WIDTH", "32", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "18", 1);
    if (c.hold != Hold::Kernel_Wait) std::thread(signal_when_ready, c.sig, c.second).detach();
    test::Run_Hooks hooks;
    hooks.user_data = const_cast<Signal_Case*>(&c);
    if (c.hold == Hold::Stuck_Step) hooks.first_scene = stuck_first_scene;
    if (c.hold == Hold::Kernel_Wait) hooks.first_scene = kernel_wait_first_scene;
    if (c.hold == Hold::Main_Loop) hooks.before_frame = ready_after_two_frames;
    run_headless("100000000", hooks);
}

class RunEndSignal : public testing::TestWithParam<Signal_Case> {};

// SIGTERM and SIGINT end the run with 128 + the signal's number within a few
// seconds: from the main loop as closing the window does, and from a step
// that would hold the main thread for half a minute, or a main thread held in
// the kernel, cut short 3 s after the signal. A second signal ends the run at
// once, whatever the main thread is doing.
//
// The end is timed from the signal to the run's return (stamped in the child)
// where the run returns, and to the parent's sight of the child's end where
// it is cut short; the margin over the promise is for a busy machine
// and stays well below the half minute and ten seconds the held cases would
// take uncut.
TEST_P(RunEndSignal, EndsTheRunWhateverItIsDoing) {
    const Signal_Case& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it keeps the parent's files.
    setenv("LMK_SIGNAL_STAMP", lmk_test::process_file("signal_stamp").c_str(), 0);
    setenv("LMK_RUN_RETURN_STAMP", lmk_test::process_file("run_return_stamp").c_str(), 0);
    std::remove(getenv("LMK_SIGNAL_STAMP"));
    std::remove(getenv("LMK_RUN_RETURN_STAMP"));
    EXPECT_EXIT(run_until_signalled(c), testing::ExitedWithCode(c.code), c.said);
    const int64_t child_end = monotonic_ns();
    int64_t sent = 0, returned = 0;
    std::ifstream(getenv("LMK_SIGNAL_STAMP")) >> sent;
    std::ifstream(getenv("LMK_RUN_RETURN_STAMP")) >> returned;
    ASSERT_GT(sent, 0);
    // Only a run that ends in the main loop returns; one cut short does not
    // (as a run in the main loop may be, where ending it takes longer than
    // the grace on a busy machine).
    if (c.hold != Hold::Main_Loop) EXPECT_EQ(returned, 0);
    const double seconds = double((returned > 0 ? returned : child_end) - sent) * 1e-9;
    EXPECT_LT(seconds, c.second ? 5.0 : test::END_SIGNAL_GRACE_S + 5.0);
}

constexpr const char* CUT_OFF = "did not end within 3 s of SIG";
constexpr const char* SECOND = "A second signal to end the run: ending it now";

INSTANTIATE_TEST_SUITE_P(
    Signals, RunEndSignal,
    testing::Values(Signal_Case{"SigtermMainLoop", SIGTERM, Hold::Main_Loop, false, 143, ""},
                    Signal_Case{"SigintMainLoop", SIGINT, Hold::Main_Loop, false, 130, ""},
                    Signal_Case{"SigtermStuckStep", SIGTERM, Hold::Stuck_Step, false, 143, CUT_OFF},
                    Signal_Case{"SigintStuckStep", SIGINT, Hold::Stuck_Step, false, 130, CUT_OFF},
                    Signal_Case{"SecondSigintStuckStep", SIGINT, Hold::Stuck_Step, true, 130, SECOND},
                    Signal_Case{"SigtermKernelWait", SIGTERM, Hold::Kernel_Wait, false, 143, CUT_OFF},
                    Signal_Case{"SecondSigtermKernelWait", SIGTERM, Hold::Kernel_Wait, true, 143, SECOND}),
    [](const testing::TestParamInfo<Signal_Case>& info) { return std::string(info.param.name); });

// The processes of the test's own TMPDIR that are still running (a compiler
// started in a folder below it carries it in its environment), killed.
std::vector<pid_t> kill_processes_below(const std::string& tmpdir) {
    const std::string mark = "TMPDIR=" + tmpdir + "/";
    std::vector<pid_t> found;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        if (env.find(mark) == std::string::npos) continue;
        found.push_back(pid_t(std::stol(name)));
        kill(found.back(), SIGKILL);
    }
    return found;
}

// A first scene that compiles a source the compiler never gets through (it
// includes a named pipe nobody writes), with the signals sent from a thread
// of the run once the compiler is running.
bool compiling_first_scene(test::App_State* app, void* user_data) {
    const Signal_Case& c = *static_cast<const Signal_Case*>(user_data);
    std::thread(signal_when_ready, c.sig, c.second).detach();
    std::thread([] {
        const std::filesystem::path tmpdir = getenv("TMPDIR");
        while (!g_ready) {
            std::error_code ec;
            for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(tmpdir, ec))
                if (std::filesystem::exists(e.path() / "compile.log", ec)) g_ready = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
    const std::string pipe = std::string(getenv("LMK_COMPILE_SIGNAL_DIR")) + "/never_written.h";
    rhi::Shader_Library library;
    rhi::create_shader_library(&app->device, "#include \"" + pipe + "\"\nint x;\n", &library);
    return false;
}

// A run ended by a signal while it compiles leaves no compiler running and
// no compiler folder behind, whether it was cut short 3 s after the signal
// or ended at once by a second one.
TEST(RunEnd, ASignalDuringACompileEndsTheCompilerAndRemovesItsFolder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it keeps the parent's folder.
    setenv("LMK_COMPILE_SIGNAL_DIR", lmk_test::fresh_dir("compile_signal").c_str(), 0);
    const std::filesystem::path root = getenv("LMK_COMPILE_SIGNAL_DIR");
    mkfifo((root / "never_written.h").c_str(), 0600);
    setenv("LMK_SIGNAL_STAMP", lmk_test::process_file("signal_stamp").c_str(), 0);
    const Signal_Case cases[] = {
        {"OneSignal", SIGTERM, Hold::Stuck_Step, false, 143, CUT_OFF},
        {"TwoSignals", SIGINT, Hold::Stuck_Step, true, 130, SECOND},
    };
    for (const Signal_Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmpdir = (root / c.name).string();
        std::filesystem::create_directories(tmpdir);
        auto run = [&] {
            setenv("TMPDIR", tmpdir.c_str(), 1);
            test::Run_Hooks hooks;
            hooks.first_scene = compiling_first_scene;
            hooks.user_data = const_cast<Signal_Case*>(&c);
            run_headless("100000000", hooks);
        };
        // A compiler the run left would hold the death test's output open,
        // and the test would wait for it for ever: what still runs after four
        // minutes is ended here, and counted. (Not sooner: on a loaded
        // machine the run's own start, which compiles the interface afresh,
        // has taken more than a minute.)
        std::promise<void> ended;
        size_t killed_late = 0;
        std::thread watchdog([&, over = ended.get_future()] {
            if (over.wait_for(std::chrono::seconds(240)) == std::future_status::timeout)
                killed_late = kill_processes_below(tmpdir).size();
        });
        EXPECT_EXIT(run(), testing::ExitedWithCode(c.code), c.said);
        ended.set_value();
        watchdog.join();
        EXPECT_EQ(killed_late + kill_processes_below(tmpdir).size(), 0u) << "compilers still running after the run";
        std::vector<std::string> left;
        for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(tmpdir))
            left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << testing::PrintToString(left);
    }
}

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
        EXPECT_EXIT(run_headless("1", hooks), testing::ExitedWithCode(test::EXIT_OUT_OF_MEMORY), c.line);
    }
}

// Several threads that run out of memory together (the workers of one step)
// end the run once: the line is written by the first, and the others wait
// for the end instead of writing it again.
TEST(RunEnd, ThreadsThatRunOutTogetherEndTheRunWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::Run_Hooks hooks;
    hooks.first_scene = [](test::App_State*, void*) {
        constexpr int THREADS = 6;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&ready] {
                ready.fetch_add(1);
                while (ready.load() < THREADS) {
                }
                throw std::bad_alloc();
            });
        for (std::thread& t : threads) t.join();
        return false;
    };
    const std::string line = "Out of memory: an allocation failed where nothing could be refused alone, and the run ends";
    EXPECT_EXIT(run_headless("1", hooks), testing::ExitedWithCode(test::EXIT_OUT_OF_MEMORY),
                testing::Truly([&line](const std::string& output) {
                    const size_t first = output.find(line);
                    return first != std::string::npos && output.find("Out of memory", first + 1) == std::string::npos;
                }));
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
        EXPECT_EXIT(run_headless("3", hooks), testing::ExitedWithCode(test::EXIT_OUT_OF_MEMORY),
                    std::string("Out of memory: an allocation failed where nothing could be refused alone, and the "
                                "run ends \\(while ") +
                        c.step + "; [0-9]+ MiB of address space in use");
    }
}

// A start that cannot make an object it cannot run without ends with the
// out-of-memory code, saying which and that memory ran out, with what it made
// released: the renderer's command pool, or the interface's buffers.
TEST(RunEnd, AStartWithoutWhatItCannotRunWithoutEndsWithTheReason) {
    const struct Case {
        rhi::Fault_Kind kind;
        const char* line;  // the object's own line
        const char* said;  // the out-of-memory line's start
    } cases[] = {
        {rhi::Fault_Kind::Cmd_Pool, "Failed to create compute command pool",
         "Out of memory: the renderer's command pool could not be made, and the run ends (while starting the device"},
        {rhi::Fault_Kind::Gpu_Heap, "[ui/create_render_context] Failed to create ui_heap Gpu_Heap.",
         "Out of memory: the interface could not be made on the device, and the run ends (while making the interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("LUMAREK_FRAME_LIMIT", "1", 1);
        char program[] = "lumarek";
        char* argv[] = {program, nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rhi::fault_injection_arm(c.kind, 1);
        const int code =
            test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy});
        const bool fired = rhi::fault_injection_fired();
        rhi::fault_injection_disarm();
        const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        unsetenv("LUMAREK_FRAME_LIMIT");
        EXPECT_TRUE(fired);
        EXPECT_EQ(code, test::EXIT_OUT_OF_MEMORY) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        const size_t said = out.find(c.said);
        EXPECT_NE(said, std::string::npos) << out;
        EXPECT_EQ(out.find("Out of memory", said + 1), std::string::npos) << out;
        EXPECT_NE(out.find("=== [Tracking Allocator] 0 memory leaks detected, clean exit ==="), std::string::npos)
            << out;
    }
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
