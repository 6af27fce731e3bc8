// One run of the C++ compiler: the files it reads and writes, the private
// temporary folders it runs in (and the sweep of those a killed process
// left), starting and cancelling it, and what it says.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cpu.h"
#include "common/format.h"
#include "common/run_children.h"
#include "logging/logger.h"
#include "rhi/rhi_internal.h"
#include "rhi/shader_compiler_internal.h"

extern char** environ;

#ifndef LMK_SHADER_CXX
#define LMK_SHADER_CXX "clang++"
#endif

namespace rhi {

// Flags of every compiler run. The prelude relies on precise maths: no
// fast-math; kernels never read errno, so maths calls need not set it. Entry
// points are exported but never interposed, so the generated entries may
// inline the functions they call. Undefined symbols are link errors, so they
// are reported with the other compile errors instead of failing at load time.
static const char* const _COMPILE_FLAGS[] = {
    "-std=c++20",         "-O2",
    "-fPIC",              "-fvisibility=hidden",
    "-fvisibility-inlines-hidden", "-fno-fast-math",
    "-fno-exceptions",    "-fno-semantic-interposition",
    "-fno-math-errno",
};
static const char* const _LINK_FLAGS[] = {"-shared", "-Wl,-z,defs"};
// The precompiled header also holds the template instances the prelude's own
// inline code needs; without them every library would instantiate them again,
// which costs most of a small library's compile time.
const char* const _PCH_FLAG = "-fpch-instantiate-templates";

// Kernels are compiled for the processor they run on. The compiler's own
// reading of that processor is not known without running it, so cache keys
// name the processor by what it reports of itself (vendor, model and feature
// words, common::cpu_identity): a cache directory shared with another machine
// never hands out code built for a different processor.
#if defined(__x86_64__)
static const char* const _TARGET_FLAG = "-march=native";
#else
static const char* const _TARGET_FLAG = nullptr;
#endif

std::string _flags_text() {
    std::string flags;
    for (const char* f : _COMPILE_FLAGS) flags += std::string(f) + " ";
    for (const char* f : _LINK_FLAGS) flags += std::string(f) + " ";
    if (_TARGET_FLAG) flags += std::string(_TARGET_FLAG) + " ";
    return flags;
}

std::string shader_target_instruction_set() {
#if defined(__x86_64__)
    // Kernels are built for the host processor: name its widest vector
    // extensions, which the compiler then uses.
    std::string out = "x86-64";
    const char* sep = " with ";
    auto add = [&](const char* name) {
        out += sep;
        out += name;
        sep = ", ";
    };
    const common::Cpu_Features& cpu = common::cpu_features();
    if (cpu.avx512f) add("AVX-512");
    if (cpu.avx2) add("AVX2");
    else if (cpu.avx) add("AVX");
    if (cpu.fma) add("FMA");
    if (!cpu.avx) add(cpu.sse42 ? "SSE4.2" : "SSE2");
    return out + " (" + _TARGET_FLAG + ")";
#elif defined(__aarch64__)
    return "AArch64 (compiler default)";
#else
    return "the compiler's default target";
#endif
}

// ---------------------------------------------------------------------------
// Files.

bool _read_file(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

bool _write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

bool _write_and_close(int fd, std::string_view data) {
    bool ok = _write_all(fd, data);
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

bool _write_file(const std::string& path, std::string_view data, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    return _write_and_close(fd, data);
}

// Writes beside the target and renames over it, so readers see the old file or
// the whole new one. False with errno set when the file cannot be written.
bool _write_file_atomic(const std::string& path, std::string_view data) {
    if (_fault_injection_should_fail(Fault_Kind::Shader_Cache_Write, path)) {
        errno = ENOSPC;
        return false;
    }
    static std::atomic<u32> counter{0};
    std::string tmp = common::format("%s.tmp.%d.%d", path, int(getpid()), counter.fetch_add(1));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = _write_and_close(fd, data);
    int err = errno;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (ok) err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
}

// mkdir -p with mode 0700 for the directories it makes. True when the path is
// a directory afterwards (whether or not it can be written); errno is set
// otherwise.
bool _make_dirs(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            struct stat st;
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // read-only, but there
            errno = err;  // why it could not be made, not that it is missing
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

static int _remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}
void _remove_tree(const std::string& path) {
    if (!path.empty()) nftw(path.c_str(), _remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---------------------------------------------------------------------------
// Private temporary folders.

static const char* const _TEMP_PREFIX = "lumarek-shader-";

std::string _temp_base() {
    const char* base = getenv("TMPDIR");
    return (base && base[0] == '/') ? base : "/tmp";
}

// Makes a private temporary directory of this process and locks it; false
// with errno set when it cannot be made.
bool _make_temp_dir(Temp_Dir* out) {
    *out = Temp_Dir{};
    std::string pattern = common::format("%s/%s%d-XXXXXX", _temp_base(), _TEMP_PREFIX, int(getpid()));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Listed for the end of a run cut short, which removes it.
    if (!common::run_start_begin()) {
        errno = ECANCELED;
        return false;
    }
    const bool made = mkdtemp(buf.data()) != nullptr;  // mkdtemp makes the directory with mode 0700
    const int listed = made ? common::run_folder_track(buf.data()) : -1;
    common::run_start_end();
    if (!made) return false;
    const std::string path = buf.data();
    // The lock file takes its name only once it is locked: a start that looks
    // at the folder meanwhile finds no lock file (the folder of a live
    // process, left alone) or one that is held, never one it could take.
    const std::string staged = path + "/lock.new";
    int fd = open(staged.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(staged.c_str(), (path + "/lock").c_str()) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        _remove_tree(path);
        common::run_folder_forget(listed);
        errno = err;
        return false;
    }
    out->path = path;
    out->lock_fd = fd;
    out->listed = listed;
    return true;
}

void _remove_temp_dir(Temp_Dir* dir) {
    _remove_tree(dir->path);
    if (dir->lock_fd >= 0) close(dir->lock_fd);
    common::run_folder_forget(dir->listed);
    *dir = Temp_Dir{};
}

// A compiler run's record in its folder: a file named "run-<pid>-<start>", the
// compiler's process id (which is also its process group's) and its start
// (in clock ticks after boot), made as soon as the compiler starts.
static const char* const _RUN_RECORD_PREFIX = "run-";

struct _Process_Stat {
    pid_t group = 0;
    u64 start = 0;
};

// The process group and start of process `pid` (of /proc/<pid>/stat); false
// when it cannot be read.
static bool _process_stat(pid_t pid, _Process_Stat* out) {
    std::string text;
    if (!_read_file(common::format("/proc/%d/stat", int(pid)), &text)) return false;
    // The name in parentheses may hold spaces and parentheses: the fields
    // that follow begin after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* at = text.c_str() + close + 1;
    // Field 3 (state) is the first after the name; the group is field 5, the
    // start field 22.
    for (int field = 3; field <= 22; ++field) {
        while (*at == ' ') ++at;
        if (!*at) return false;
        if (field == 5) out->group = pid_t(strtol(at, nullptr, 10));
        if (field == 22) out->start = strtoull(at, nullptr, 10);
        while (*at && *at != ' ') ++at;
    }
    return out->group > 0;
}

// The name of the record of compiler `pid` in `folder`; "" when its start
// cannot be read.
static std::string _run_record_path(const std::string& folder, pid_t pid) {
    _Process_Stat st;
    if (!_process_stat(pid, &st)) return {};
    return common::format("%s/%s%d-%llu", folder, _RUN_RECORD_PREFIX, int(pid), (unsigned long long)st.start);
}

// The compiler runs recorded in `folder`.
static std::vector<_Process_Stat> _recorded_runs(const std::string& folder) {
    std::vector<_Process_Stat> runs;
    DIR* d = opendir(folder.c_str());
    if (!d) return runs;
    while (struct dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(_RUN_RECORD_PREFIX)) continue;
        unsigned long long start = 0;
        int pid = 0, used = 0;
        if (sscanf(e->d_name + strlen(_RUN_RECORD_PREFIX), "%d-%llu%n", &pid, &start, &used) == 2 && pid > 0 &&
            size_t(used) == name.size() - strlen(_RUN_RECORD_PREFIX))
            runs.push_back(_Process_Stat{pid_t(pid), u64(start)});
    }
    closedir(d);
    return runs;
}

// Whether the environment of process `pid` holds the entry `entry`.
static bool _environment_holds(pid_t pid, std::string_view entry) {
    std::string text;
    if (!_read_file(common::format("/proc/%d/environ", int(pid)), &text)) return false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Ends what the compiler runs recorded in the folder `path` left running: a
// program killed while its compiler linked takes the compiler driver with it
// (see `_spawn`), but not the linker the driver started, which goes on
// writing into the folder. A process is the run's when it is in the process
// group the compiler made (a group's number is not given to another while
// one of its processes lives), started no sooner than the compiler, and
// holds the TMPDIR the run gave it (this folder): nothing else is ended,
// whatever folder it stands in. Waits (a few seconds at most) until those it
// killed are gone, so none writes into the folder afterwards.
static void _end_stragglers(const std::string& path) {
    const std::vector<_Process_Stat> runs = _recorded_runs(path);
    if (runs.empty()) return;
    const std::string mark = "TMPDIR=" + path;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    std::vector<pollfd> killed;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == long(getpid())) continue;
        struct stat st;
        if (stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        // Held by a descriptor first: what is read next is then of the
        // process signalled, or of one that took its pid after it ended (the
        // signal then goes nowhere).
        const int pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
        _Process_Stat now;
        bool ours = false;
        if (_process_stat(pid_t(pid), &now))
            for (const _Process_Stat& run : runs) ours = ours || (now.group == run.group && now.start >= run.start);
        if (!ours || !_environment_holds(pid_t(pid), mark)) {
            if (pidfd >= 0) close(pidfd);
            continue;
        }
        if (pidfd >= 0) {
            if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
                killed.push_back(pollfd{pidfd, POLLIN, 0});
            else
                close(pidfd);
        } else {
            kill(pid_t(pid), SIGKILL);
        }
    }
    closedir(proc);
    // A pid descriptor reads as ready once its process has ended.
    for (pollfd& p : killed) {
        while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
        }
        close(p.fd);
    }
}

// Removes `path` and what is in it, again while something still makes files
// in it (a process that is going).
static void _remove_tree_fully(const std::string& path) {
    struct stat st;
    for (int pass = 0; pass < 100 && lstat(path.c_str(), &st) == 0; ++pass) {
        if (pass > 0) sched_yield();
        _remove_tree(path);
    }
}

// Removes the temporary directories that processes killed while they
// compiled left behind: ours by name and owner, with a lock nobody holds (or,
// for one whose lock file was never made, a process that is gone and a minute
// gone by). What a compiler run recorded there started and left running is
// ended first (`_end_stragglers`).
void _sweep_temp_leftovers() {
    const std::string base = _temp_base();
    DIR* d = opendir(base.c_str());
    if (!d) return;
    const time_t now = time(nullptr);
    while (struct dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(_TEMP_PREFIX)) continue;
        const std::string rest(name.substr(strlen(_TEMP_PREFIX)));
        char* end = nullptr;
        const long pid = strtol(rest.c_str(), &end, 10);
        if (pid <= 0 || end == rest.c_str() || *end != '-' || pid == long(getpid())) continue;
        const std::string path = base + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
        const int fd = open((path + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                logging::debug(logging::Category::RHI, "Removing %s, left by a compile that did not finish", path);
                _end_stragglers(path);
                _remove_tree_fully(path);
            }
            close(fd);
        } else if (errno == ENOENT && kill(pid_t(pid), 0) != 0 && errno == ESRCH && now - st.st_mtime > 60) {
            _end_stragglers(path);
            _remove_tree_fully(path);
        }
    }
    closedir(d);
}

// ---------------------------------------------------------------------------
// Running the compiler.

// What the child of `_spawn` needs, made ready before it starts: it runs in
// this process's memory on a stack of its own until it becomes the compiler,
// and makes nothing but system calls.
struct _Spawn_Plan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    const char* log_path = nullptr;
    u64 mask = 0;          // the compiler's signal mask (the kernel's 64-bit set)
    pid_t parent = 0;
    int error = 0;         // why the compiler could not be started, set by the child
};

// The kernel's own record for rt_sigaction.
struct _Kernel_Sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    u64 mask;
};

__attribute__((no_sanitize("address", "undefined"))) static int _spawn_child(void* arg) {
    _Spawn_Plan* plan = static_cast<_Spawn_Plan*>(arg);
    // Every signal is blocked here (the parent blocked them before the
    // child started); a handler of the parent must not run in this copy of
    // it, so each one goes back to its default before any is unblocked.
    for (int sig = 1; sig < 65; ++sig) {
        _Kernel_Sigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(u64)) != 0) continue;
        if (old.handler == SIG_IGN || old.handler == SIG_DFL) continue;
        _Kernel_Sigaction dfl{};
        dfl.handler = SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(u64));
    }
    // The compiler dies with the thread that starts it, which waits for it:
    // it never outlives the program, whatever ends the program (a kill the
    // program cannot catch included). A program that ended before the
    // death signal was set gave this child to another parent: it ends here.
    // (errno is the waiting parent thread's, which reads it only from the
    // plan.)
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto fail;
    if (syscall(SYS_getppid) != plan->parent) {
        errno = ECHILD;
        goto fail;
    }
    if (syscall(SYS_setpgid, 0, 0) != 0 || syscall(SYS_chdir, plan->cwd) != 0) goto fail;
    {
        const long in = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
        if (in < 0 || (in != 0 && (syscall(SYS_dup3, in, 0, 0) < 0 || syscall(SYS_close, in) != 0))) goto fail;
        const long out = syscall(SYS_openat, AT_FDCWD, plan->log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || (out != 1 && (syscall(SYS_dup3, out, 1, 0) < 0 || syscall(SYS_close, out) != 0))) goto fail;
        if (syscall(SYS_dup3, 1, 2, 0) < 0) goto fail;
    }
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->mask, nullptr, sizeof(u64)) != 0) goto fail;
    syscall(SYS_execve, plan->program, plan->argv, plan->envp);
fail:
    plan->error = errno != 0 ? errno : ECHILD;
    syscall(SYS_exit, 127);
    return 127;
}

// Starts the compiler: `args` in `cwd`, reading nothing, writing `log_path`,
// with `envp`, in a process group of its own that a cancel kills as a whole
// (the compiler driver and what it starts). Like posix_spawn (the calling
// thread is held until the program runs, and nothing of this process is
// copied), and unlike it the compiler is given the parent-death signal: it
// is killed when this thread ends, which waits for it, so when the program
// ends. 0 and the pid, or the reason it could not start.
int _spawn(pid_t* pid, char* const* argv, char* const* envp, const std::string& cwd, const std::string& log_path) {
    _Spawn_Plan plan;
    plan.program = argv[0];
    plan.argv = argv;
    plan.envp = envp;
    plan.cwd = cwd.c_str();
    plan.log_path = log_path.c_str();
    plan.parent = getpid();
    // The compiler starts with SIGINT and SIGTERM unblocked, whatever this
    // thread blocks: a run hears the two on a thread of its own and blocks
    // them everywhere else, and what it starts must still end on them.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGINT);
    sigdelset(&mask, SIGTERM);
    for (int sig = 1; sig < 65; ++sig)
        if (sigismember(&mask, sig) == 1) plan.mask |= u64(1) << (sig - 1);
    constexpr size_t stack_size = 64 * 1024;
    void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = clone(_spawn_child, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, stack_size);
    if (child < 0) return clone_error;
    if (plan.error != 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return plan.error;
    }
    *pid = child;
    return 0;
}

// The compiler runs in `cwd`, a private temporary folder that is also its
// TMPDIR (see `_spawn`): a cancel kills its process group, and so does the
// end of a run cut short (common/run_children.h), which then removes the
// folder. The pid is given up only once the run has ended, before it is
// reaped, so nothing ever signals a process that reuses it.
Run_Result _run(const std::vector<std::string>& args, const std::string& cwd, const std::string& log_path,
                Shader_Compile_Cancel* cancel) {
    Run_Result r;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The compiler's own temporaries (the object the driver links) go into
    // the run's private folder, which goes with the compile, and which the
    // next start sweeps when the program was killed.
    const std::string tmpdir = "TMPDIR=" + cwd;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TMPDIR=", 7) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(tmpdir.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int err = 0;
    int listed = -1;
    std::string record;
    {
        std::unique_lock<std::mutex> lock;
        if (cancel) lock = std::unique_lock<std::mutex>(cancel->mutex);
        if ((cancel && cancel->cancelled) || !common::run_start_begin()) {
            err = ECANCELED;
        } else {
            err = _spawn(&pid, argv.data(), envp.data(), cwd, log_path);
            if (err == 0) listed = common::run_child_track(-pid);
            common::run_start_end();
            // Recorded before the driver can have started anything (it reads
            // its arguments and compiles first): the sweep of a folder left
            // by a killed program ends what the run started by it.
            if (err == 0) record = _run_record_path(cwd, pid);
            if (!record.empty() && !_write_file(record, "")) record.clear();
        }
        if (cancel && err == 0) cancel->child = pid;
    }
    if (err != 0) {
        r.output = common::format("cannot start %s: %s", args[0], strerror(err));
        return r;
    }
    r.started = true;
    siginfo_t info;
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    common::run_child_forget(listed);
    if (cancel) {
        std::lock_guard<std::mutex> lock(cancel->mutex);
        cancel->child = 0;
    }
    if (!record.empty()) unlink(record.c_str());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r.output = "cannot wait for the compiler";
            return r;
        }
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    _read_file(log_path, &r.output);
    return r;
}

// The compiler's messages as one line: its error lines (with the private
// directory's name removed), joined; every non-empty line when none says
// "error".
std::string _one_line(const std::string& output, const std::string& tmp_dir) {
    std::vector<std::string> errors, all;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (!tmp_dir.empty())
            for (size_t p; (p = line.find(tmp_dir + "/")) != std::string::npos;) line.erase(p, tmp_dir.size() + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        for (char& c : line)
            if (c == '\t') c = ' ';
        if (line.find("error:") != std::string::npos || line.find("undefined reference") != std::string::npos)
            errors.push_back(line);
        all.push_back(line);
    }
    const std::vector<std::string>& use = errors.empty() ? all : errors;
    std::string out;
    for (const std::string& l : use) {
        if (!out.empty()) out += "; ";
        out += l;
    }
    if (out.empty()) out = "the compiler failed without a message";
    if (out.size() > 4000) out.resize(4000);
    return out;
}

std::string _find_program() {
    const char* baked = LMK_SHADER_CXX;
    if (baked[0] == '/' && access(baked, X_OK) == 0) return baked;
    const char* path = getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string name = strrchr(baked, '/') ? strrchr(baked, '/') + 1 : baked;
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::vector<std::string> _base_args(const Shader_Compiler* c, const std::string& include_dir) {
    std::vector<std::string> args{c->program};
    for (const char* f : _COMPILE_FLAGS) args.push_back(f);
    if (_TARGET_FLAG) args.push_back(_TARGET_FLAG);
    args.push_back("-I" + include_dir);
    return args;
}

static void _add_prelude_args(const Pch_Use& pch, std::vector<std::string>* args) {
    if (!pch.path.empty()) {
        args->push_back("-include-pch");
        args->push_back(pch.path);
    } else {
        args->push_back("-include");
        args->push_back("rhi/prelude/prelude.h");
    }
}

Run_Result _compile_in(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp, Shader_Compile_Cancel* cancel) {
    std::vector<std::string> args = _base_args(c, pch.include_dir);
    _add_prelude_args(pch, &args);
    for (const char* f : _LINK_FLAGS) args.push_back(f);
    args.insert(args.end(), {"-x", "c++", _SOURCE_NAME, "-o", "library.so"});
    return _run(args, tmp, tmp + "/compile.log", cancel);
}

bool _scan(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp, std::string_view source,
           std::vector<Kernel_Signature>* kernels, std::vector<Stage_Signature>* stages, std::string* message,
           bool* compiler_failed, std::string* output, Shader_Compile_Cancel* cancel) {
    *compiler_failed = false;
    output->clear();
    kernels->clear();
    stages->clear();
    std::string scan_input = common::format(
        "#undef kernel\n#define kernel %s\n#undef vertex\n#define vertex %s\n#undef fragment\n#define fragment %s\n"
        "#line 1 \"%s\"\n",
        std::string(KERNEL_SCAN_MARKER), std::string(VERTEX_SCAN_MARKER), std::string(FRAGMENT_SCAN_MARKER),
        _SOURCE_NAME);
    scan_input.append(source);
    if (!_write_file(tmp + "/scan_source", scan_input)) {
        *message = common::format("cannot write the shader source to a temporary directory: %s", strerror(errno));
        return false;
    }
    std::vector<std::string> args = _base_args(c, pch.include_dir);
    _add_prelude_args(pch, &args);
    args.insert(args.end(), {"-E", "-P", "-x", "c++", "scan_source", "-o", "scan.i"});
    Run_Result r = _run(args, tmp, tmp + "/scan.log", cancel);
    std::string text;
    if (!r.started || r.exit_code != 0 || !_read_file(tmp + "/scan.i", &text)) {
        *message = _one_line(r.output, tmp);
        *output = std::move(r.output);
        *compiler_failed = true;
        return false;
    }
    if (!scan_kernel_signatures(text, kernels, message) || !scan_stage_signatures(text, stages, message)) {
        *message = common::format("%s: %s", _SOURCE_NAME, *message);
        return false;
    }
    return true;
}

bool _pch_trouble(const std::string& output) {
    return output.find("precompiled header") != std::string::npos || output.find(".pch") != std::string::npos;
}

void shader_compile_cancel(Shader_Compile_Cancel* cancel) {
    std::lock_guard<std::mutex> lock(cancel->mutex);
    cancel->cancelled = true;
    if (cancel->child > 0) kill(-cancel->child, SIGKILL);
}

bool _cancelled(Shader_Compile_Cancel* cancel) {
    if (common::run_children_ending()) return true;  // the run is ending: its compiles with it
    if (!cancel) return false;
    std::lock_guard<std::mutex> lock(cancel->mutex);
    return cancel->cancelled;
}

}  // namespace rhi
