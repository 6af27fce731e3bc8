// Where compiled shader libraries are kept and loaded from: a cache folder
// that moved, that is full, read-only or mounted noexec, the read-only layer
// beside the program, and the temporary folders of compiles that were killed.
// Every test works in a fresh folder of its own process (its cache folders
// are given to the compiler, TMPDIR points at a folder of the test's own).
#include <dirent.h>
#include <sys/syscall.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rhi/fault_injection.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "rhi_test_util.h"
#include "support/log_capture.h"
#include "support/test_sandbox.h"

extern char** environ;

// Another start at the moment a compile takes the lock of its temporary
// folder: armed by a_start_while_a_compile_locks_its_folder_leaves_it, this
// process's next lock on a compile folder first runs `g_start_at_lock` (a
// start in a process of its own) and waits for it. Every other lock is the
// system's.
static std::atomic<bool> g_lock_armed{false};
static void (*g_start_at_lock)() = nullptr;

extern "C" int flock(int fd, int operation) {
    if ((operation & LOCK_EX) && g_lock_armed.exchange(false)) {
        char link[64], target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)).find("/lumarek-shader-") != std::string::npos)
            g_start_at_lock();
        else
            g_lock_armed.store(true);
    }
    return int(syscall(SYS_flock, fd, operation));
}

namespace {

const char* const SOURCE = "[[visible]] float storage_twice(float x) { return x * 2.0f; }\n";
const char* const OTHER = "[[visible]] float storage_thrice(float x) { return x * 3.0f; }\n";
const char* const THIRD = "[[visible]] float storage_square(float x) { return x * x; }\n";
// A kernel: its signature is read from the preprocessed text first.
const char* const KERNEL = "kernel void storage_fill(device float* out [[buffer(0)]],\n"
                           "                         uint tid [[thread_position_in_grid]]) { out[tid] = 1.0f; }\n"
                           "[[visible]] float storage_five(float x) { return x + 3.0f; }\n";
// A prefix the material libraries would share.
const char* const PREFIX = "inline float storage_offset(float x) { return x + 10.0f; }\n";

std::string read_all(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

bool write_all(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts one test of this binary in a process of its own, its output
// dropped; its pid, or -1.
pid_t spawn_test(const std::string& name) {
    const std::string filter = "--gtest_filter=rhi_shader_storage." + name;
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? child : -1;
}

// The folder of one test, in this process's folder.
std::string test_dir() {
    return lmk_test::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()).string();
}

struct rhi_shader_storage : rhi_test::Device_Fixture {
    std::string root;  // this test's folder
    std::string tmp;   // TMPDIR while the test runs
    std::string old_tmpdir;
    bool had_tmpdir = false;

    void SetUp() override {
        rhi_test::Device_Fixture::SetUp();
        root = test_dir();
        tmp = root + "/tmp";
        ASSERT_TRUE(run({"mkdir", "-p", tmp}));
        if (const char* t = getenv("TMPDIR")) {
            had_tmpdir = true;
            old_tmpdir = t;
        }
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        rhi::fault_injection_disarm();
        rhi::destroy_shader_compiler(&device);
        if (had_tmpdir) setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else unsetenv("TMPDIR");
        remove_tree(root);
        rhi_test::Device_Fixture::TearDown();
    }

    // A new compiler on these folders.
    rhi::Shader_Compiler* use(const std::string& cache, const std::string& layer = {}) {
        rhi::destroy_shader_compiler(&device);
        rhi::Shader_Compiler* c = rhi::shader_compiler_get(&device);
        EXPECT_TRUE(rhi::shader_compiler_set_cache_dirs(c, cache, layer));
        return c;
    }
    rhi::Shader_Compiler_Stats stats() { return rhi::shader_compiler_stats(rhi::shader_compiler_get(&device)); }
    std::string entry(const char* source) {
        return rhi::shader_compiler_cache_path(rhi::shader_compiler_get(&device), source);
    }

    // Makes the library of `source` (with a shared prefix when given) and
    // calls its one function at 2; NaN when it cannot be made. `loaded_from`
    // receives the file the loader mapped it from.
    float call(const std::string& source, const char* prefix = nullptr, std::string* loaded_from = nullptr) {
        rhi::Shader_Compile_Control control;
        if (prefix) control.shared_prefix = prefix;
        rhi::Shader_Library lib;
        if (rhi::create_shader_library(&device, source, &lib, &control) != rhi::Shader_Error::None) return NAN;
        const size_t at = source.rfind("float storage_");
        const std::string name = source.substr(at + 6, source.find('(', at) - at - 6);
        rhi::compile_shader_binary_function(&device, &lib, name);
        float out = NAN;
        if (lib.binary_function) {
            auto f = reinterpret_cast<float (*)(float)>(lib.binary_function->function);
            out = f(2.0f);
            Dl_info info;
            if (loaded_from && dladdr(reinterpret_cast<void*>(f), &info) && info.dli_fname) *loaded_from = info.dli_fname;
        }
        rhi::destroy_shader_library(&lib);
        return out;
    }
};

// ---------------------------------------------------------------------------

// A cache folder moved after use (a renamed home, a cache restored elsewhere)
// keeps compiling: its precompiled headers named the old folder's headers,
// and are made anew beside the moved ones; its libraries still serve. A
// precompiled header the compiler fails under, for whatever reason, is tried
// once without before the text is called broken: here a sound header of
// another folder under this folder's name.
TEST_F(rhi_shader_storage, a_moved_cache_keeps_compiling) {
    const std::string home = root + "/home", moved_home = root + "/renamed";
    use(home + "/cache");
    ASSERT_EQ(call(SOURCE), 4.0f);
    ASSERT_EQ(call(std::string(PREFIX) + "[[visible]] float storage_add(float x) { return storage_offset(x); }\n",
                   PREFIX),
              12.0f);
    EXPECT_EQ(stats().precompiled_headers, 2u);
    rhi::destroy_shader_compiler(&device);
    ASSERT_EQ(rename(home.c_str(), moved_home.c_str()), 0);

    lmk_test::Log_Capture log(logging::Level::Warn);
    use(moved_home + "/cache");
    EXPECT_EQ(call(SOURCE), 4.0f);  // from the moved cache
    EXPECT_EQ(stats().disk_hits, 1u);
    EXPECT_EQ(call(KERNEL), 5.0f);
    EXPECT_EQ(call(std::string(PREFIX) + "[[visible]] float storage_more(float x) { return storage_offset(x) + 1.0f; }\n",
                   PREFIX),
              13.0f);
    EXPECT_EQ(stats().failures, 0u);
    EXPECT_EQ(stats().compiles, 2u);
    EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
    rhi::destroy_shader_compiler(&device);

    // The moved cache's prelude header replaced by the one of another
    // folder (whose headers are then removed): its sum is sound.
    const std::string other = root + "/other/cache";
    use(other);
    ASSERT_EQ(call(THIRD), 4.0f);
    rhi::destroy_shader_compiler(&device);
    // The newest: a moved folder also keeps the header made before the move.
    auto prelude_pch = [](const std::string& cache) {
        std::string newest;
        struct timespec newest_time {};
        for (const std::string& d : list(cache))
            if (d.starts_with("prelude-"))
                for (const std::string& f : list(cache + "/" + d)) {
                    struct stat st;
                    const std::string path = cache + "/" + d + "/" + f;
                    if (!f.starts_with("prelude-") || !f.ends_with(".pch") || stat(path.c_str(), &st) != 0) continue;
                    if (newest.empty() || st.st_mtim.tv_sec > newest_time.tv_sec ||
                        (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec > newest_time.tv_nsec)) {
                        newest = path;
                        newest_time = st.st_mtim;
                    }
                }
        return newest;
    };
    const std::string foreign = prelude_pch(other), own = prelude_pch(moved_home + "/cache");
    ASSERT_FALSE(foreign.empty());
    ASSERT_FALSE(own.empty());
    ASSERT_TRUE(write_all(own, read_all(foreign)));
    ASSERT_TRUE(write_all(own + ".sum", read_all(foreign + ".sum")));
    remove_tree(root + "/other");
    use(moved_home + "/cache");
    EXPECT_EQ(call(std::string(KERNEL) + "[[visible]] float storage_half(float x) { return x * 0.5f; }\n"), 1.0f);
    EXPECT_EQ(stats().failures, 0u);
}

// A cache folder that cannot store (full, read-only) or cannot load
// (mounted noexec): its sound entries still serve, none is called damaged or
// removed, the folder's trouble is told once at WARN with its reason, and new
// texts still compile and load. Real mounts where this process may mount,
// else the rows are skipped with a line saying so; a folder made read-only
// by its mode where the process is not root (root writes it anyway).
TEST_F(rhi_shader_storage, a_cache_folder_that_cannot_store_or_load_still_serves) {
    const std::string warm = root + "/warm";
    use(warm);
    ASSERT_EQ(call(SOURCE), 4.0f);
    const std::string entry_name = entry(SOURCE).substr(warm.size() + 1);
    rhi::destroy_shader_compiler(&device);

    enum class Make { Mount_Noexec, Mount_Read_Only, Mount_Full, Mode_Read_Only };
    struct Case {
        const char* what;
        Make make;
        const char* reason;  // in the warning
    };
    const Case cases[] = {
        {"mounted noexec", Make::Mount_Noexec, "noexec"},
        {"mounted read-only", Make::Mount_Read_Only, "Read-only file system"},
        {"full", Make::Mount_Full, "No space left on device"},
        {"read-only by its mode", Make::Mode_Read_Only, "Permission denied"},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = root + "/place-" + std::to_string(&c - cases);
        const std::string cache = place + "/shaders";
        ASSERT_TRUE(run({"mkdir", "-p", place}));
        const bool mounted = c.make != Make::Mode_Read_Only;
        if (mounted) {
            const unsigned long flags = c.make == Make::Mount_Noexec ? MS_NOEXEC : 0;
            // Room for the precompiled prelude where the folder can store.
            const char* options = c.make == Make::Mount_Noexec ? "mode=0700,size=256m" : "mode=0700,size=2m";
            if (mount("tmpfs", place.c_str(), "tmpfs", flags, options) != 0) {
                std::printf("skipped: %s: mounting a tmpfs is not permitted here (%s)\n", c.what, strerror(errno));
                continue;
            }
        } else if (geteuid() == 0) {
            std::printf("skipped: %s: root writes a folder whatever its mode\n", c.what);
            continue;
        }
        ++ran;
        ASSERT_TRUE(run({"mkdir", "-m", "0700", cache}));
        ASSERT_TRUE(run({"cp", warm + "/" + entry_name, cache + "/"}));
        if (c.make == Make::Mount_Read_Only)
            ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
        if (c.make == Make::Mount_Full) {
            FILE* f = fopen((place + "/filler").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::string block(4096, 'x');
            while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
            }
            fclose(f);
        }
        if (c.make == Make::Mode_Read_Only) ASSERT_EQ(chmod(cache.c_str(), 0500), 0);
        {
            lmk_test::Log_Capture log(logging::Level::Warn);
            use(cache);
            EXPECT_EQ(call(SOURCE), 4.0f);
            EXPECT_EQ(stats().disk_hits, 1u);
            EXPECT_EQ(stats().compiles, 0u);
            EXPECT_EQ(stats().disk_rejected, 0u);
            EXPECT_TRUE(exists(cache + "/" + entry_name));
            EXPECT_EQ(call(OTHER), 6.0f);  // compiled and loaded elsewhere
            EXPECT_EQ(stats().failures, 0u);
            EXPECT_EQ(log.count("[WARN"), 1u) << log.text();
            EXPECT_NE(log.text().find(cache), std::string::npos) << log.text();
            EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("damaged"), std::string::npos) << log.text();
        }
        rhi::destroy_shader_compiler(&device);
        if (mounted) EXPECT_EQ(umount2(place.c_str(), MNT_DETACH), 0) << strerror(errno);
        else chmod(cache.c_str(), 0700);
    }
    if (ran == 0) GTEST_SKIP() << "no row could make its folder here";
}

// The same decisions with the folder's refusals injected, where nothing may
// be mounted: the first file written into the cache folder fails as on a full
// disk, or the first library loaded from it fails as on a noexec mount. The
// entries serve, stay, and the trouble is told once; what is compiled later
// is not stored (full) or is stored and loaded from the private temporary
// folder (noexec).
TEST_F(rhi_shader_storage, refusals_of_the_cache_folder_are_the_folders_not_the_entries) {
    struct Case {
        const char* what;
        rhi::Fault_Kind fault;
        const char* reason;
        bool stores;  // what is compiled afterwards reaches the cache folder
    };
    const Case cases[] = {
        {"a write fails (full)", rhi::Fault_Kind::Shader_Cache_Write, "No space left on device", false},
        {"a load fails (noexec)", rhi::Fault_Kind::Shader_Cache_Load, "failed to map segment", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cache = root + "/cache-" + std::to_string(&c - cases);
        use(cache);
        ASSERT_EQ(call(SOURCE), 4.0f);
        ASSERT_EQ(call(OTHER), 6.0f);
        lmk_test::Log_Capture log(logging::Level::Warn);
        use(cache);
        rhi::fault_injection_arm(c.fault, 1, cache);
        std::string from;
        EXPECT_EQ(call(SOURCE, nullptr, &from), 4.0f);
        EXPECT_TRUE(rhi::fault_injection_fired());
        EXPECT_TRUE(from.starts_with(tmp + "/lumarek-shader-")) << from;
        EXPECT_EQ(call(OTHER), 6.0f);
        EXPECT_EQ(stats().disk_hits, 2u);
        EXPECT_EQ(stats().disk_rejected, 0u);
        EXPECT_TRUE(exists(entry(SOURCE)));
        EXPECT_TRUE(exists(entry(OTHER)));
        EXPECT_EQ(call(THIRD), 4.0f);
        EXPECT_EQ(stats().compiles, 1u);
        EXPECT_EQ(exists(entry(THIRD)), c.stores);
        EXPECT_EQ(log.count("[WARN"), 1u) << log.text();
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        rhi::fault_injection_disarm();
    }
}

// A library just compiled is loaded from the cache folder that holds its
// entry, not from the compile's temporary folder, and nothing of the compile
// is left in TMPDIR.
TEST_F(rhi_shader_storage, a_compiled_library_is_loaded_from_the_cache_folder) {
    const std::string cache = root + "/cache";
    use(cache);
    std::string from;
    ASSERT_EQ(call(SOURCE, nullptr, &from), 4.0f);
    EXPECT_EQ(stats().compiles, 1u);
    EXPECT_TRUE(from.starts_with(cache + "/.lmk-load-")) << from;
    EXPECT_EQ(list(tmp), std::vector<std::string>{});
}

// The layer beside the program is read after the user's cache and never
// written: a fresh cache finds the layer's libraries and its precompiled
// prelude and prefix (nothing is precompiled again), keeps what it compiles,
// and an entry in both is served by the cache.
TEST_F(rhi_shader_storage, the_layer_is_read_after_the_cache_and_never_written) {
    const std::string layer = root + "/layer", cache = root + "/cache";
    use(layer);
    ASSERT_EQ(call(SOURCE), 4.0f);
    ASSERT_EQ(call(std::string(PREFIX) + "[[visible]] float storage_add(float x) { return storage_offset(x); }\n",
                   PREFIX),
              12.0f);
    const std::string layer_entry = entry(SOURCE);
    rhi::destroy_shader_compiler(&device);
    const std::vector<std::string> layer_files = list(layer);

    use(cache, layer);
    EXPECT_EQ(rhi::shader_compiler_layer_dir(rhi::shader_compiler_get(&device)), layer);
    EXPECT_EQ(call(SOURCE), 4.0f);
    EXPECT_EQ(stats().disk_hits, 1u);
    EXPECT_EQ(call(std::string(PREFIX) + "[[visible]] float storage_more(float x) { return storage_offset(x) + 1.0f; }\n",
                   PREFIX),
              13.0f);
    EXPECT_EQ(call(OTHER), 6.0f);
    EXPECT_EQ(stats().compiles, 2u);
    EXPECT_EQ(stats().precompiled_headers, 0u);
    EXPECT_TRUE(exists(entry(OTHER)));
    EXPECT_EQ(list(layer), layer_files);

    // In both: the cache's copy serves (the layer's, damaged here, is not read).
    ASSERT_TRUE(run({"cp", layer_entry, cache + "/"}));
    const std::string bytes = read_all(layer_entry);
    ASSERT_TRUE(write_all(layer_entry, bytes.substr(0, bytes.size() / 2)));
    use(cache, layer);
    EXPECT_EQ(call(SOURCE), 4.0f);
    EXPECT_EQ(stats().disk_hits, 1u);
    EXPECT_EQ(stats().disk_rejected, 0u);
}

// A source the compiler takes long over (thousands of functions), so that a
// compile of it is surely under way when it is interrupted.
std::string slow_source() {
    std::string slow;
    for (int i = 0; i < 20000; ++i)
        slow += "[[visible]] int storage_slow_" + std::to_string(i) + "(int x) { int s = 0; for (int j = 0; j < x; ++j) s += j * " +
                std::to_string(i) + "; return s; }\n";
    return slow;
}

// The processes whose parent is `parent` and whose working folder starts with
// `folder_start`.
std::vector<pid_t> children_working_in(pid_t parent, const std::string& folder_start) {
    std::vector<pid_t> found;
    for (const std::string& name : list("/proc")) {
        const pid_t pid = pid_t(atoi(name.c_str()));
        if (pid <= 0) continue;
        const std::string stat = read_all("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent ||
            state == 'Z')
            continue;
        char cwd[4096];
        const ssize_t n = readlink(("/proc/" + name + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
        if (n > 0 && std::string(cwd, size_t(n)).starts_with(folder_start)) found.push_back(pid);
    }
    return found;
}

// This process adopts the processes its descendants leave behind, so that it
// can wait for them and see how they ended.
struct Adopting {
    Adopting() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~Adopting() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// Run by the next test in a process of its own, which it kills while the
// compiler links (skipped when run alone).
TEST_F(rhi_shader_storage, compile_to_be_killed) {
    const char* cache = getenv("LMK_TEST_KILLED_COMPILE_CACHE");
    const char* tmpdir = getenv("LMK_TEST_KILLED_COMPILE_TMPDIR");
    if (!cache || !tmpdir) GTEST_SKIP() << "run by a_killed_compile_leaves_nothing_behind";
    setenv("TMPDIR", tmpdir, 1);
    use(cache);
    rhi::Shader_Library lib;
    rhi::create_shader_library(&device, SOURCE, &lib);
    rhi::destroy_shader_library(&lib);
}

// Starts `sh` standing in `folder`, in a process group of its own, with
// TMPDIR naming `tmpdir`: a user's shell left there, which sleeps. Its pid
// (the group's), or -1.
pid_t stand_in(const std::string& folder, const std::string& tmpdir) {
    const std::string tmp_entry = "TMPDIR=" + tmpdir;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(tmp_entry.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("sleep 600; :"), nullptr};
    posix_spawn_file_actions_t in_folder;
    posix_spawn_file_actions_init(&in_folder);
    posix_spawn_file_actions_addchdir_np(&in_folder, folder.c_str());
    posix_spawnattr_t own_group;
    posix_spawnattr_init(&own_group);
    posix_spawnattr_setflags(&own_group, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&own_group, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &in_folder, &own_group, argv.data(), envp.data());
    posix_spawnattr_destroy(&own_group);
    posix_spawn_file_actions_destroy(&in_folder);
    return spawned == 0 ? pid : -1;
}

// Whether `pid`, a child of this process, is still running.
bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// A program killed (by a signal it cannot catch) while its compiler runs takes
// the compiler with it, and the temporary folder it leaves is removed by the
// next start. The start also ends what that compiler started and left running
// (its linker, here one given by COMPILER_PATH that starts a helper and waits,
// both still at work in the folder) and nothing else: a shell standing in the
// killed compile's folder (its TMPDIR naming it, too) and one standing in
// another leftover whose record names the shell's process group (as if the
// group's number had been given again since) go on. Folders in use (their
// lock held), folders of other names and recent folders without a lock are
// left alone.
TEST_F(rhi_shader_storage, a_killed_compile_leaves_nothing_behind) {
    const Adopting adopting;
    const std::string cache = root + "/cache", tools = root + "/tools", linking = root + "/linking";
    ASSERT_TRUE(run({"mkdir", "-p", tools}));
    ASSERT_TRUE(write_all(tools + "/ld", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >'" + linking + ".new'\nmv '" + linking +
                                             ".new' '" + linking + "'\nwait\n"));
    ASSERT_EQ(chmod((tools + "/ld").c_str(), 0755), 0);
    setenv("LMK_TEST_KILLED_COMPILE_CACHE", cache.c_str(), 1);
    setenv("LMK_TEST_KILLED_COMPILE_TMPDIR", tmp.c_str(), 1);
    setenv("COMPILER_PATH", tools.c_str(), 1);
    const pid_t child = spawn_test("compile_to_be_killed");
    unsetenv("LMK_TEST_KILLED_COMPILE_CACHE");
    unsetenv("LMK_TEST_KILLED_COMPILE_TMPDIR");
    unsetenv("COMPILER_PATH");
    ASSERT_GT(child, 0);
    const std::string mine = "lumarek-shader-" + std::to_string(child) + "-";
    // The compiler linking: the program's child, working in its folder.
    int linker = 0, helper = 0;
    for (int i = 0; i < 6000 && sscanf(read_all(linking).c_str(), "%d %d", &linker, &helper) != 2; ++i) usleep(50000);
    const std::vector<pid_t> compilers = children_working_in(child, tmp + "/" + mine);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    remove_tree(std::string(LMK_BINARY_DIR) + "/test-scratch/" + std::to_string(child));
    ASSERT_GT(helper, 0) << "the child never linked";
    ASSERT_EQ(compilers.size(), 1u);
    // The compiler was this process's to adopt once its program was gone; it
    // died with the program instead of finishing its compile. What it started
    // is still at work.
    int how = 0;
    ASSERT_EQ(waitpid(compilers[0], &how, 0), compilers[0]);
    EXPECT_TRUE(WIFSIGNALED(how) && WTERMSIG(how) == SIGKILL) << "the compiler outlived its program: status " << how;
    EXPECT_EQ(kill(linker, 0), 0);
    EXPECT_EQ(kill(helper, 0), 0);
    std::vector<std::string> killed_folder;
    for (const std::string& name : list(tmp))
        if (name.starts_with(mine)) killed_folder.push_back(tmp + "/" + name);
    ASSERT_EQ(killed_folder.size(), 1u);

    // Made by hand: a folder in use by a live compile (this process holds its
    // lock), folders of a process that is gone without a lock file (an hour
    // old, and just made), a folder of another name, and a folder whose
    // owner is gone with a shell standing in it.
    const std::string dead = "2147483000";
    const std::string in_use = "lumarek-shader-" + dead + "-inuse1", old = "lumarek-shader-" + dead + "-oldone",
                      fresh = "lumarek-shader-" + dead + "-fresh1", other = "lumarek-shader-Xy12ab",
                      stood_in = "lumarek-shader-" + dead + "-stood1";
    for (const std::string& name : {in_use, old, fresh, other, stood_in})
        ASSERT_EQ(mkdir((tmp + "/" + name).c_str(), 0700), 0);
    const int lock = open((tmp + "/" + in_use + "/lock").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp + "/" + old).c_str(), times, 0), 0);
    ASSERT_TRUE(write_all(tmp + "/" + stood_in + "/lock", ""));
    const pid_t shells[] = {stand_in(killed_folder[0], killed_folder[0]), stand_in(tmp + "/" + stood_in, tmp)};
    for (const pid_t shell : shells) ASSERT_GT(shell, 0);
    ASSERT_TRUE(write_all(tmp + "/" + stood_in + "/run-" + std::to_string(shells[1]) + "-0", ""));
    EXPECT_EQ(rhi::shader_compiler_cache_dir(use(cache)), cache);  // the start
    EXPECT_FALSE(exists(killed_folder[0])) << "the killed compile's folder is still there";
    EXPECT_TRUE(exists(tmp + "/" + in_use));
    EXPECT_FALSE(exists(tmp + "/" + old));
    EXPECT_TRUE(exists(tmp + "/" + fresh));
    EXPECT_TRUE(exists(tmp + "/" + other));
    EXPECT_FALSE(exists(tmp + "/" + stood_in)) << "the folder stood in is still there";
    for (const pid_t straggler : {linker, helper}) {
        how = 0;
        const pid_t ended = waitpid(straggler, &how, WNOHANG);
        EXPECT_EQ(ended, straggler) << "what the compiler started still runs";
        if (ended == straggler) {
            EXPECT_TRUE(WIFSIGNALED(how) && WTERMSIG(how) == SIGKILL) << "status " << how;
        } else {
            kill(straggler, SIGKILL);
            waitpid(straggler, nullptr, 0);
        }
    }
    for (const pid_t shell : shells) {
        EXPECT_TRUE(running(shell)) << "a shell standing in a leftover folder was ended by the start";
        kill(-shell, SIGKILL);
        waitpid(shell, nullptr, 0);
    }
    close(lock);
    // Anything else the killed program left ended with the start; this
    // process reaps it.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// Names below `dir` (at any depth) that begin with `start`.
std::vector<std::string> find_below(const std::string& dir, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& name : list(dir)) {
        const std::string path = dir + "/" + name;
        if (name.starts_with(start)) found.push_back(path);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string& deeper : find_below(path, start)) found.push_back(deeper);
    }
    return found;
}

// A compile cancelled while the compiler runs leaves none of the compiler's
// own files in TMPDIR: the object it links is made in the compile's private
// folder, which goes with the compile (and, when the program itself is
// killed, with the next start's sweep).
TEST_F(rhi_shader_storage, a_cancelled_compile_leaves_none_of_the_compilers_files) {
    use(root + "/cache");
    ASSERT_EQ(call(SOURCE), 4.0f);  // the precompiled prelude, made before the compile to cancel
    // Long enough to be cancelled with the compiler under way.
    const std::string slow = slow_source();
    rhi::Shader_Compile_Cancel cancel;
    rhi::Shader_Compile_Control control;
    control.cancel = &cancel;
    bool seen = false;
    std::thread canceller([&] {
        // The compiler names its object after the source, "program_source".
        for (int i = 0; i < 4800 && !seen; ++i) {
            seen = !find_below(tmp, "program_source-").empty();
            if (!seen) usleep(25000);
        }
        rhi::shader_compile_cancel(&cancel);
    });
    rhi::Shader_Library lib;
    EXPECT_EQ(rhi::create_shader_library(&device, slow, &lib, &control), rhi::Shader_Error::Compilation_Failed);
    canceller.join();
    ASSERT_TRUE(seen) << "the compiler never made its object";
    EXPECT_EQ(find_below(tmp, "program_source"), std::vector<std::string>{});
    EXPECT_EQ(list(tmp), std::vector<std::string>{});
}

// A folder where an entry goes (left by hand or by a tool) is damage of that
// entry: it is replaced by the library, which the next start loads, and the
// cache folder keeps storing.
TEST_F(rhi_shader_storage, a_folder_in_an_entrys_place_is_replaced_by_the_entry) {
    const std::string cache = root + "/cache";
    use(cache);
    const std::string at = entry(SOURCE);
    ASSERT_TRUE(run({"mkdir", "-p", at + "/inside"}));
    ASSERT_TRUE(write_all(at + "/inside/file", "not a library"));
    {
        lmk_test::Log_Capture log(logging::Level::Warn);
        EXPECT_EQ(call(SOURCE), 4.0f);
        EXPECT_EQ(call(OTHER), 6.0f);
        EXPECT_EQ(log.text().find("cannot store"), std::string::npos) << log.text();
    }
    struct stat st;
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(exists(entry(OTHER)));
    use(cache);
    EXPECT_EQ(call(SOURCE), 4.0f);
    EXPECT_EQ(stats().disk_hits, 1u);
    EXPECT_EQ(stats().compiles, 0u);
}

// A cache folder that cannot be made is named with the reason it cannot: an
// empty read-only mount is read-only (a real mount where this process may
// mount, else a folder read-only by its mode where the process is not root).
// Compiles go on in a private temporary folder.
TEST_F(rhi_shader_storage, a_cache_folder_that_cannot_be_made_is_named_with_its_reason) {
    const std::string place = root + "/place";
    ASSERT_TRUE(run({"mkdir", "-p", place}));
    const char* reason = nullptr;
    bool mounted = false;
    if (mount("tmpfs", place.c_str(), "tmpfs", MS_RDONLY, "mode=0700,size=1m") == 0) {
        mounted = true;
        reason = "Read-only file system";
    } else if (geteuid() != 0) {
        ASSERT_EQ(chmod(place.c_str(), 0500), 0);
        reason = "Permission denied";
    } else {
        GTEST_SKIP() << "mounting is not permitted here, and root writes a folder whatever its mode";
    }
    const std::string cache = place + "/lumarek/shaders";
    {
        lmk_test::Log_Capture log(logging::Level::Warn);
        use(cache);
        EXPECT_EQ(call(SOURCE), 4.0f);
        EXPECT_NE(log.text().find(cache + " cannot be made (" + reason + ")"), std::string::npos) << log.text();
    }
    rhi::destroy_shader_compiler(&device);
    if (mounted) EXPECT_EQ(umount2(place.c_str(), MNT_DETACH), 0) << strerror(errno);
    else chmod(place.c_str(), 0700);
}

// The precompiled prelude headers in a cache folder, by their paths.
std::vector<std::string> prelude_headers(const std::string& cache) {
    std::vector<std::string> found;
    for (const std::string& d : list(cache))
        if (d.starts_with("prelude-"))
            for (const std::string& f : list(cache + "/" + d))
                if (f.starts_with("prelude-") && f.ends_with(".pch")) found.push_back(cache + "/" + d + "/" + f);
    return found;
}

// A precompiled header serves only the folder it was made in. A cache folder
// that moved, or a copy of one, keeps only the headers made in its new place
// (the others were 34 MB each, never to be read again); a folder reached
// under two names keeps the headers of both, so that neither name makes them
// again in turn.
TEST_F(rhi_shader_storage, a_moved_cache_keeps_only_the_headers_made_in_its_place) {
    const std::string first = root + "/first/cache", moved = root + "/moved/cache", copy = root + "/copy/cache";
    use(first);
    ASSERT_EQ(call(SOURCE), 4.0f);
    ASSERT_EQ(prelude_headers(first).size(), 1u);
    rhi::destroy_shader_compiler(&device);

    ASSERT_TRUE(run({"mkdir", "-p", root + "/moved"}));
    ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);
    use(moved);
    EXPECT_EQ(call(OTHER), 6.0f);
    EXPECT_EQ(stats().precompiled_headers, 1u);
    EXPECT_EQ(prelude_headers(moved).size(), 1u) << "the header made before the move is still there";
    rhi::destroy_shader_compiler(&device);

    ASSERT_TRUE(run({"cp", "-a", root + "/moved", root + "/copy"}));
    use(copy);
    EXPECT_EQ(call(THIRD), 4.0f);
    EXPECT_EQ(stats().precompiled_headers, 1u);
    EXPECT_EQ(prelude_headers(copy).size(), 1u);
    EXPECT_EQ(prelude_headers(moved).size(), 1u);  // the original is not touched
    rhi::destroy_shader_compiler(&device);

    // The copy under a second name: both names' headers stay.
    ASSERT_EQ(symlink((root + "/copy").c_str(), (root + "/alias").c_str()), 0);
    use(root + "/alias/cache");
    EXPECT_EQ(call(KERNEL), 5.0f);
    EXPECT_EQ(stats().precompiled_headers, 1u);
    EXPECT_EQ(prelude_headers(copy).size(), 2u);
    use(copy);
    EXPECT_EQ(call(std::string(KERNEL) + "[[visible]] float storage_half(float x) { return x * 0.5f; }\n"), 1.0f);
    EXPECT_EQ(stats().precompiled_headers, 0u);
}

// Run by the next test in a process of its own: a start in the TMPDIR it is
// given.
TEST_F(rhi_shader_storage, start_in_another_process) {
    const char* cache = getenv("LMK_TEST_START_CACHE");
    const char* tmpdir = getenv("LMK_TEST_START_TMPDIR");
    if (!cache || !tmpdir) GTEST_SKIP() << "run by a_start_while_a_compile_locks_its_folder_leaves_it";
    setenv("TMPDIR", tmpdir, 1);
    EXPECT_EQ(rhi::shader_compiler_cache_dir(use(cache)), cache);
}

// A program that starts while a compile makes its temporary folder (after
// the lock file is there, before it is locked) leaves the folder alone, and
// the compile succeeds.
TEST_F(rhi_shader_storage, a_start_while_a_compile_locks_its_folder_leaves_it) {
    static std::string s_cache, s_tmp;
    static int s_started = -1;
    s_cache = root + "/other-cache";
    s_tmp = tmp;
    s_started = -1;
    g_start_at_lock = [] {
        setenv("LMK_TEST_START_CACHE", s_cache.c_str(), 1);
        setenv("LMK_TEST_START_TMPDIR", s_tmp.c_str(), 1);
        const pid_t child = spawn_test("start_in_another_process");
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child) s_started = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        unsetenv("LMK_TEST_START_CACHE");
        unsetenv("LMK_TEST_START_TMPDIR");
    };
    use(root + "/cache");
    g_lock_armed.store(true);
    EXPECT_EQ(call(SOURCE), 4.0f);
    g_lock_armed.store(false);
    EXPECT_EQ(s_started, 0) << "the other start did not run at the lock";
    EXPECT_EQ(stats().failures, 0u);
}

}  // namespace
