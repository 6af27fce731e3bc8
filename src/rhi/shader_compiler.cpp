// The run-time shading compiler: compiler runs, the library cache and loading.
#include "rhi/shader_compiler.h"

#if defined(__x86_64__)
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/cpu.h"
#include "common/format.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/fault_injection.h"
#include "rhi/rhi_internal.h"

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
static const char* const _PCH_FLAG = "-fpch-instantiate-templates";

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

// The file name the source has in compiler messages.
static const char* const _SOURCE_NAME = "program_source";
static const char* const _THUNK_NAME = "lmk_entry_thunks";

// Disk entries end with this trailer.
static const char _TRAILER_MAGIC[8] = {'L', 'M', 'K', 'S', 'H', 'L', 'B', '1'};
struct Cache_Trailer {
    char magic[8];
    u64 payload_size;
    u8 key[32];
    u8 digest[32];
};
static_assert(sizeof(Cache_Trailer) == 80, "trailer layout");

// ---------------------------------------------------------------------------
// The registry of loaded libraries: shared by the compiler and its libraries
// so that either may go first.

struct Library_Registry {
    std::atomic<u32> refs{1};
    std::mutex mutex;
    std::unordered_map<std::string, Library_Object*> loaded;
    const Lmk_Host_Services* services = nullptr;
};

static void _registry_release(Library_Registry* r) {
    if (r && ref_release(r->refs)) delete r;
}

// A private temporary directory of this process, $TMPDIR/lumarek-shader-<pid>-XXXXXX
// (mode 0700). It holds a file "lock" that the process keeps locked while the
// directory lives, so that a later start can tell the directories a killed
// process left (nobody holds their lock) and remove them.
struct Temp_Dir {
    std::string path;  // "" when none was made
    int lock_fd = -1;
};

struct Shader_Compiler {
    Library_Registry* registry = nullptr;

    std::mutex setup_mutex;  // the fields below, filled once (the prelude's may move to the private directory)
    bool setup_done = false;
    bool dirs_given = false;  // shader_compiler_set_cache_dirs chose the folders
    std::string given_cache, given_layer;
    std::string program;      // the C++ compiler ("" when none was found)
    std::string identity;     // what identifies the compiler in cache keys
    std::string flags;        // the flags as text, for keys
    std::string cache_dir;    // the user's cache; "" when no cache directory can be used
    std::string layer_dir;    // the read-only layer consulted after it; "" when there is none
    std::string prelude_key;  // digest of the embedded prelude
    std::string prelude_root; // the writable prelude: <root>/include, its precompiled headers
    std::string layer_prelude_root;  // the layer's prelude, "" when the layer has none
    std::string pch_path;     // "" when compiles include the prelude text
    std::string pch_include;  // the include directory the precompiled header was made with
    bool pch_checked = false; // the precompiled header is looked at by the first compile
    std::mutex private_mutex;
    Temp_Dir private_dir;     // made when needed (loads, a prelude the cache cannot hold); removed at the end

    // What the cache folder allows; a refusal found on the way is told once.
    std::atomic<bool> cache_stores{false};  // entries (and the prelude) may be written there
    std::atomic<bool> cache_loads{false};   // libraries may be loaded from there (not mounted noexec)
    std::atomic<bool> told_store{false}, told_load{false};

    // Precompiled shared prefixes by their key: the header's path and
    // include directory, "" when it cannot be made (a compile then takes
    // the whole source).
    std::mutex prefix_mutex;
    std::unordered_map<std::string, std::pair<std::string, std::string>> prefix_pchs;

    std::atomic<u64> compiles{0}, failures{0}, memory_hits{0}, disk_hits{0}, disk_rejected{0}, pchs{0};
};

// ---------------------------------------------------------------------------
// Files.

static bool _read_file(const std::string& path, std::string* out) {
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

static bool _write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

static bool _write_file(const std::string& path, std::string_view data, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = _write_all(fd, data);
    ok = close(fd) == 0 && ok;
    return ok;
}

// Writes beside the target and renames over it, so readers see the old file or
// the whole new one. False with errno set when the file cannot be written.
static bool _write_file_atomic(const std::string& path, std::string_view data) {
    if (_fault_injection_should_fail(Fault_Kind::Shader_Cache_Write, path)) {
        errno = ENOSPC;
        return false;
    }
    static std::atomic<u32> counter{0};
    std::string tmp = common::format("%s.tmp.%d.%d", path, int(getpid()), counter.fetch_add(1));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = _write_all(fd, data);
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    if (ok) err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
}

// mkdir -p with mode 0700 for the directories it makes. True when the path is
// a directory afterwards (whether or not it can be written); errno is set
// otherwise.
static bool _make_dirs(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            struct stat st;
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // read-only, but there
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

// A directory whose files can be written (and then loaded, unless it is
// mounted noexec).
static bool _writable_dir(const std::string& path) { return access(path.c_str(), W_OK | X_OK) == 0; }

static int _remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}
static void _remove_tree(const std::string& path) {
    if (!path.empty()) nftw(path.c_str(), _remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static const char* const _TEMP_PREFIX = "lumarek-shader-";

static std::string _temp_base() {
    const char* base = getenv("TMPDIR");
    return (base && base[0] == '/') ? base : "/tmp";
}

// Makes a private temporary directory of this process and locks it; false
// with errno set when it cannot be made.
static bool _make_temp_dir(Temp_Dir* out) {
    *out = Temp_Dir{};
    std::string pattern = common::format("%s/%s%d-XXXXXX", _temp_base(), _TEMP_PREFIX, int(getpid()));
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;  // mkdtemp makes the directory with mode 0700
    const std::string path = buf.data();
    int fd = open((path + "/lock").c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        _remove_tree(path);
        errno = err;
        return false;
    }
    out->path = path;
    out->lock_fd = fd;
    return true;
}

static void _remove_temp_dir(Temp_Dir* dir) {
    _remove_tree(dir->path);
    if (dir->lock_fd >= 0) close(dir->lock_fd);
    *dir = Temp_Dir{};
}

// Removes the temporary directories that processes killed while they
// compiled left behind: ours by name and owner, with a lock nobody holds (or,
// for one whose lock file was never made, a process that is gone and a minute
// gone by).
static void _sweep_temp_leftovers() {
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
                _remove_tree(path);
            }
            close(fd);
        } else if (errno == ENOENT && kill(pid_t(pid), 0) != 0 && errno == ESRCH && now - st.st_mtime > 60) {
            _remove_tree(path);
        }
    }
    closedir(d);
}

// The cache directory and the directory it lies below ($XDG_CACHE_HOME, or the
// home directory for ~/.cache).
static std::string _cache_dir_from_env(std::string* root) {
    std::string base;
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
        *root = base;
    } else {
        const char* home = getenv("HOME");
        std::string home_dir;
        if (home && home[0] == '/') {
            home_dir = home;
        } else {
            struct passwd pw;
            struct passwd* found = nullptr;
            char buf[4096];
            if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                home_dir = found->pw_dir;
        }
        if (home_dir.empty()) return {};
        base = home_dir + "/.cache";
        *root = home_dir;
    }
    return base + "/lumarek/shaders";
}

// The cache holds native code that the program loads, so every directory from
// below `root` down to the cache must belong to the user and be writable by
// nobody else.
static bool _cache_dir_private(const std::string& root, const std::string& cache) {
    size_t at = root.size();
    while (at < cache.size()) {
        size_t next = cache.find('/', at + 1);
        if (next == std::string::npos) next = cache.size();
        std::string part = cache.substr(0, next);
        at = next;
        if (part.size() <= root.size()) continue;
        struct stat st;
        if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Running the compiler.

struct Run_Result {
    bool started = false;
    int exit_code = -1;
    std::string output;  // standard output and error together
};

// A run that can be cancelled starts in its own process group (the compiler
// driver and whatever it starts), which the cancel kills as a whole. The pid
// is given up only once the run has ended, before it is reaped, so a cancel
// never signals a process that reuses it.
static Run_Result _run(const std::vector<std::string>& args, const std::string& cwd, const std::string& log_path,
                       Shader_Compile_Cancel* cancel = nullptr) {
    Run_Result r;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (cancel) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    int err = 0;
    {
        std::unique_lock<std::mutex> lock;
        if (cancel) lock = std::unique_lock<std::mutex>(cancel->mutex);
        if (cancel && cancel->cancelled) err = ECANCELED;
        else err = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        if (cancel && err == 0) cancel->child = pid;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        r.output = common::format("cannot start %s: %s", args[0], strerror(err));
        return r;
    }
    r.started = true;
    if (cancel) {
        siginfo_t info;
        while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(cancel->mutex);
        cancel->child = 0;
    }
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
static std::string _one_line(const std::string& output, const std::string& tmp_dir) {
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

static std::string _find_program() {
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

// A precompiled header and the include directory it was made from (the
// compiler checks the headers it names when it reads it). An empty path means
// the prelude is included as text from `include_dir`.
struct Pch_Use {
    std::string path;
    std::string include_dir;
};

static std::vector<std::string> _base_args(const Shader_Compiler* c, const std::string& include_dir) {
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

// ---------------------------------------------------------------------------
// What the cache folder allows. A refusal is the folder's, never an entry's:
// it is told once, and the compiler carries on without that use of the
// folder (entries it holds still serve).

static void _cache_cannot_store(Shader_Compiler* c, const std::string& why) {
    c->cache_stores.store(false);
    if (!c->told_store.exchange(true))
        logging::warn(logging::Category::RHI,
                      "Shader cache %s cannot store compiled shaders (%s); what is compiled now is kept for this "
                      "run only",
                      c->cache_dir, why);
}

static void _cache_cannot_load(Shader_Compiler* c, const std::string& why) {
    c->cache_loads.store(false);
    if (!c->told_load.exchange(true))
        logging::warn(logging::Category::RHI,
                      "Shader cache %s cannot hold libraries being loaded (%s); they are loaded from a private "
                      "temporary directory instead",
                      c->cache_dir, why);
}

static bool _in_cache(const Shader_Compiler* c, const std::string& path) {
    return !c->cache_dir.empty() && path.starts_with(c->cache_dir + "/");
}

// The private temporary directory of the compiler, made on first use; "" when
// it cannot be made.
static std::string _private_dir(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->private_mutex);
    if (c->private_dir.path.empty() && !_make_temp_dir(&c->private_dir)) {
        const int err = errno;
        logging::warn(logging::Category::RHI, "Cannot make a temporary directory for shaders in %s: %s", _temp_base(),
                      strerror(err));
        errno = err;
    }
    return c->private_dir.path;
}

// Writes a file of the compiler's own (a precompiled header, its sum, a
// prefix's header) at `path`, or, when that is in a cache folder that cannot
// store it, under the same name in the private directory. The path written,
// "" when neither could be.
static std::string _store_file(Shader_Compiler* c, const std::string& path, std::string_view data) {
    const bool cached = _in_cache(c, path);
    if (!cached || c->cache_stores.load()) {
        if (_write_file_atomic(path, data)) return path;
        if (!cached) return {};
        _cache_cannot_store(c, strerror(errno));
    }
    const std::string dir = _private_dir(c);
    if (dir.empty()) return {};
    const std::string moved = dir + path.substr(path.rfind('/'));
    return _write_file_atomic(moved, data) ? moved : std::string();
}

// ---------------------------------------------------------------------------
// The prelude: headers laid out by digest, and their precompiled header.

static bool _lay_out_prelude(const std::string& root) {
    for (u32 i = 0; i < SHADER_PRELUDE_FILE_COUNT; ++i) {
        std::string path = root + "/" + SHADER_PRELUDE_FILES[i].path;
        std::string_view text = SHADER_PRELUDE_FILES[i].text;
        std::string current;
        if (_read_file(path, &current) && current == text) continue;
        if (!_make_dirs(path.substr(0, path.rfind('/')))) return false;
        if (!_write_file_atomic(path, text)) return false;
    }
    return true;
}

// Whether a prelude laid out by another program (the layer beside this one)
// holds exactly this program's prelude.
static bool _prelude_matches(const std::string& root) {
    for (u32 i = 0; i < SHADER_PRELUDE_FILE_COUNT; ++i) {
        std::string current;
        if (!_read_file(root + "/" + SHADER_PRELUDE_FILES[i].path, &current) || current != SHADER_PRELUDE_FILES[i].text)
            return false;
    }
    return true;
}

// The check sum kept beside a precompiled header: it notices a file cut short
// or damaged, and reads the tens of megabytes of a header in a few
// milliseconds at the first compile of a run (a SHA-256 of them takes a few
// tenths of a second). The cache directory is private to its user, so the sum
// guards against damage, not against another writer.
static const char* const _PCH_SUM_KIND = "pch sum 1";
static std::string _pch_sum(std::string_view bytes) {
    constexpr uint64_t K[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                               0xD6E8FEB86659FD93ull};
    uint64_t lane[4] = {K[0] ^ bytes.size(), K[1], K[2], K[3]};
    auto mix = [](uint64_t x) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return x;
    };
    size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32)
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            memcpy(&w, bytes.data() + i + 8 * k, 8);
            lane[k] = mix(lane[k] ^ w) * K[k] + (lane[k] >> 17);
        }
    for (; i < bytes.size(); ++i) lane[i % 4] = mix(lane[i % 4] ^ uint8_t(bytes[i])) * K[i % 4];
    std::string out = std::string(_PCH_SUM_KIND) + " ";
    for (int k = 0; k < 4; ++k) common::format_append(out, "%016x", mix(lane[k] ^ lane[(k + 1) % 4]));
    return out;
}

// The name of a precompiled header made in `root` from the prelude (and a
// prefix). A precompiled header names the headers it was made from by their
// full paths, so the folder is part of the name: in a moved folder (a renamed
// home, a cache restored elsewhere) the old header is not used and a new one
// is made beside the headers. The name also holds the check sum's kind:
// programs that check another kind keep their own file rather than
// rebuilding this one in turn (two builds of a header differ in their bytes).
static std::string _pch_key(const Shader_Compiler* c, const std::string& root, std::string_view prefix) {
    return sha256_hex(sha256(common::format("%s\n%s\n%s%s\n%s\n%s\n", c->prelude_key, c->identity, c->flags, _PCH_FLAG,
                                            _PCH_SUM_KIND, root) +
                             std::string(prefix)))
        .substr(0, 32);
}

static bool _pch_sound(const std::string& pch) {
    std::string bytes, sum;
    return _read_file(pch, &bytes) && _read_file(pch + ".sum", &sum) && sum == _pch_sum(bytes);
}

// Compiles `header` (with the headers in `include_dir`) into a precompiled
// header stored at `pch` (or in the private directory when a cache folder
// cannot store it). The path stored, "" with the compiler's message in `error`
// when it cannot be made.
static std::string _build_pch(Shader_Compiler* c, const std::string& include_dir, const std::string& header,
                              const std::string& pch, std::string* error) {
    Temp_Dir tmp;
    if (!_make_temp_dir(&tmp)) {
        *error = common::format("cannot make a temporary directory: %s", strerror(errno));
        return {};
    }
    std::vector<std::string> args = _base_args(c, include_dir);
    args.push_back(_PCH_FLAG);
    args.insert(args.end(), {"-x", "c++-header", header, "-o", tmp.path + "/out.pch"});
    Run_Result r = _run(args, tmp.path, tmp.path + "/log");
    std::string bytes, stored;
    if (r.started && r.exit_code == 0 && _read_file(tmp.path + "/out.pch", &bytes)) {
        stored = _store_file(c, pch, bytes);
        if (!stored.empty() && _store_file(c, stored + ".sum", _pch_sum(bytes)) != stored + ".sum") stored.clear();
        if (stored.empty()) *error = "it cannot be written";
        else c->pchs.fetch_add(1);
    } else {
        *error = _one_line(r.output, tmp.path);
    }
    _remove_temp_dir(&tmp);
    return stored;
}

// Builds the prelude's precompiled header in the writable prelude (or finds
// it there, or in the layer beside the program, unless `force`). Called with
// the set-up lock held.
static void _prepare_pch(Shader_Compiler* c, bool force) {
    const std::string pch = c->prelude_root + "/prelude-" + _pch_key(c, c->prelude_root, {}) + ".pch";
    c->pch_path.clear();
    c->pch_include = c->prelude_root + "/include";
    if (!force && _pch_sound(pch)) {
        c->pch_path = pch;
        return;
    }
    if (!force && !c->layer_prelude_root.empty()) {
        const std::string& root = c->layer_prelude_root;
        const std::string layer_pch = root + "/prelude-" + _pch_key(c, root, {}) + ".pch";
        if (_pch_sound(layer_pch) && _prelude_matches(root + "/include")) {
            c->pch_path = layer_pch;
            c->pch_include = root + "/include";
            return;
        }
    }
    std::string error;
    c->pch_path = _build_pch(c, c->pch_include, c->pch_include + "/rhi/prelude/prelude.h", pch, &error);
    if (c->pch_path.empty())
        logging::warn(logging::Category::RHI, "Shader prelude could not be precompiled; compiling it with every library: %s",
                      error);
}

// The precompiled header a compile starts from. It is checked (read and
// hashed, tens of megabytes) only when something is compiled: a start that
// loads every library from the cache never needs it.
static Pch_Use _current_pch(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    if (!c->pch_checked) {
        c->pch_checked = true;
        if (!c->program.empty()) _prepare_pch(c, false);
    }
    if (c->pch_path.empty()) return {{}, c->prelude_root + "/include"};
    return {c->pch_path, c->pch_include};
}

// Rebuilds the precompiled header after the compiler refused it.
static Pch_Use _rebuild_pch(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    c->pch_checked = true;
    _prepare_pch(c, true);
    if (c->pch_path.empty()) return {{}, c->prelude_root + "/include"};
    return {c->pch_path, c->pch_include};
}

// Stops using a precompiled header that the compiler failed under while the
// prelude as text served: later compiles of this run include the text.
static void _drop_pch(Shader_Compiler* c, const Pch_Use& pch, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(c->setup_mutex);
        if (c->pch_path == pch.path) c->pch_path.clear();
    }
    {
        std::lock_guard<std::mutex> lock(c->prefix_mutex);
        for (auto& [key, use] : c->prefix_pchs)
            if (use.first == pch.path) use.first.clear();
    }
    logging::warn(logging::Category::RHI,
                  "The compiler fails under the precompiled header %s but not without it; compiling without it: %s",
                  pch.path, message);
}

// The precompiled header of the prelude followed by a shared prefix, built
// once per machine beside the prelude's (its header text is kept there too:
// the compiler checks the inputs of a precompiled header when it reads it),
// or found in the layer beside the program. `rebuild` makes it anew. An empty
// path when it cannot be made.
static Pch_Use _prefix_pch(Shader_Compiler* c, std::string_view prefix, bool rebuild) {
    std::string root, layer_root;
    {
        std::lock_guard<std::mutex> lock(c->setup_mutex);
        root = c->prelude_root;
        layer_root = c->layer_prelude_root;
    }
    const std::string key = _pch_key(c, root, prefix);
    std::string header = "#include \"rhi/prelude/prelude.h\"\n";
    header.append(prefix);
    header.push_back('\n');
    std::lock_guard<std::mutex> lock(c->prefix_mutex);
    auto known = c->prefix_pchs.find(key);
    if (known != c->prefix_pchs.end() && !rebuild) return {known->second.first, known->second.second};
    std::pair<std::string, std::string>& use = c->prefix_pchs[key];
    use = {{}, root + "/include"};
    // Sound in the writable prelude or in the layer's.
    for (const std::string& at : {root, layer_root}) {
        if (rebuild || at.empty()) continue;
        const std::string base = at + "/prefix-" + _pch_key(c, at, prefix);
        std::string current;
        if (_read_file(base + ".h", &current) && current == header && _pch_sound(base + ".pch") &&
            (at == root || _prelude_matches(at + "/include"))) {
            use = {base + ".pch", at + "/include"};
            return {use.first, use.second};
        }
    }
    const std::string base = root + "/prefix-" + key;
    std::string current;
    std::string header_path = base + ".h";
    if (!(_read_file(header_path, &current) && current == header)) header_path = _store_file(c, header_path, header);
    if (header_path.empty()) return {use.first, use.second};
    std::string error;
    use.first = _build_pch(c, use.second, header_path, base + ".pch", &error);
    if (use.first.empty()) logging::debug(logging::Category::RHI, "A shared shader prefix could not be precompiled: %s", error);
    return {use.first, use.second};
}

// Removes what a process that died mid-write or mid-load left in the cache
// directory: "<entry>.tmp.<pid>.<n>" and ".lmk-load-<pid>-<n>.so" files whose
// process is gone and that are older than ten minutes.
static void _sweep_leftovers(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    time_t now = time(nullptr);
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        size_t at = std::string_view::npos;
        if (name.rfind(".lmk-load-", 0) == 0) at = 10;
        else if (size_t t = name.find(".tmp."); t != std::string_view::npos) at = t + 5;
        if (at == std::string_view::npos) continue;
        long pid = strtol(std::string(name.substr(at)).c_str(), nullptr, 10);
        if (pid <= 0 || pid == long(getpid()) || !(kill(pid_t(pid), 0) != 0 && errno == ESRCH)) continue;
        std::string path = dir + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 600) unlink(path.c_str());
    }
    closedir(d);
}

// The read-only layer: the folder "shaders" beside the program, which the
// build fills with what every start needs (the generic kernels, the interface
// shaders, the precompiled prelude). Used when it belongs to the user or to
// root and nobody else can write it.
static std::string _default_layer_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    const std::string exe(buf, size_t(n));
    return exe.substr(0, exe.rfind('/')) + "/shaders";
}

static bool _layer_usable(const std::string& dir) {
    struct stat st;
    return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == getuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           access(dir.c_str(), R_OK | X_OK) == 0;
}

// Chooses the cache folder and finds what it allows.
static void _setup_cache(Shader_Compiler* c) {
    std::string root;
    std::string cache = c->dirs_given ? c->given_cache : _cache_dir_from_env(&root);
    if (c->dirs_given) root = cache.substr(0, cache.rfind('/'));
    if (cache.empty()) return;
    if (!_make_dirs(cache)) {
        c->told_store.store(true);
        logging::warn(logging::Category::RHI,
                      "Shader cache %s cannot be made (%s); what is compiled now is kept for this run only", cache,
                      strerror(errno));
        return;
    }
    if (!_cache_dir_private(root, cache)) {
        logging::warn(logging::Category::RHI,
                      "Shader cache %s is not private to this user (owner or permissions); shaders compile "
                      "into a private temporary directory instead",
                      cache);
        return;
    }
    if (access(cache.c_str(), R_OK | X_OK) != 0) {
        logging::warn(logging::Category::RHI, "Shader cache %s cannot be read (%s); it is not used", cache,
                      strerror(errno));
        return;
    }
    c->cache_dir = cache;
    struct statvfs fs;
    const bool have_fs = statvfs(cache.c_str(), &fs) == 0;
    if (have_fs && (fs.f_flag & ST_RDONLY)) _cache_cannot_store(c, strerror(EROFS));
    else if (!_writable_dir(cache)) _cache_cannot_store(c, strerror(errno));
    else c->cache_stores.store(true);
    if (have_fs && (fs.f_flag & ST_NOEXEC)) _cache_cannot_load(c, "it is on a file system mounted noexec");
    else c->cache_loads.store(true);
    if (c->cache_stores.load()) _sweep_leftovers(cache);
}

static void _setup(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    if (c->setup_done) return;
    c->setup_done = true;
    c->program = _find_program();
    if (!c->program.empty()) {
        char* real = realpath(c->program.c_str(), nullptr);
        struct stat st {};
        std::string resolved = real ? real : c->program;
        free(real);
        stat(resolved.c_str(), &st);
        c->identity = common::format("%s:%d:%d.%d", resolved, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
                                     int64_t(st.st_mtim.tv_nsec));
    }
    for (const char* f : _COMPILE_FLAGS) c->flags += std::string(f) + " ";
    for (const char* f : _LINK_FLAGS) c->flags += std::string(f) + " ";
    if (_TARGET_FLAG) c->flags += std::string(_TARGET_FLAG) + " ";
    c->flags += common::cpu_identity();
    Sha256_State s;
    sha256_init(&s);
    for (u32 i = 0; i < SHADER_PRELUDE_FILE_COUNT; ++i) {
        std::string_view path = SHADER_PRELUDE_FILES[i].path, text = SHADER_PRELUDE_FILES[i].text;
        std::string head = common::format("%s\n%d\n", path, int64_t(text.size()));
        sha256_update(&s, head.data(), head.size());
        sha256_update(&s, text.data(), text.size());
    }
    c->prelude_key = sha256_hex(sha256_final(&s));

    _setup_cache(c);
    const std::string layer = c->dirs_given ? c->given_layer : _default_layer_dir();
    if (layer != c->cache_dir && _layer_usable(layer)) c->layer_dir = layer;
    _sweep_temp_leftovers();

    const std::string prelude_dir = "/prelude-" + c->prelude_key.substr(0, 32);
    if (!c->layer_dir.empty()) c->layer_prelude_root = c->layer_dir + prelude_dir;
    if (c->cache_stores.load()) {
        c->prelude_root = c->cache_dir + prelude_dir;
        if (!_lay_out_prelude(c->prelude_root + "/include")) {
            _cache_cannot_store(c, strerror(errno));
            c->prelude_root.clear();
        }
    }
    if (c->prelude_root.empty()) {
        const std::string dir = _private_dir(c);
        if (!dir.empty()) c->prelude_root = dir + prelude_dir;
        if (!dir.empty() && !_lay_out_prelude(c->prelude_root + "/include")) c->prelude_root.clear();
    }
    if (c->prelude_root.empty()) {
        logging::error(logging::Category::RHI, "Shader prelude cannot be written out: shading source cannot compile");
        c->program.clear();
    }
}

// ---------------------------------------------------------------------------
// Loading.

static std::string _cache_key(const Shader_Compiler* c, std::string_view source, Sha256* raw) {
    Sha256_State s;
    sha256_init(&s);
    // The number changes with the entry code generated around the source
    // (shader_compiler_scan), which the key does not read otherwise.
    std::string head = common::format("lumarek shader library 3\n%s\n%s\n%s\n%d\n", c->identity, c->flags,
                                      c->prelude_key, int64_t(source.size()));
    sha256_update(&s, head.data(), head.size());
    sha256_update(&s, source.data(), source.size());
    *raw = sha256_final(&s);
    return sha256_hex(*raw);
}

static Library_Object* _wrap_handle(Shader_Compiler* c, void* handle, const std::string& key) {
    Library_Object* lib = new (std::nothrow) Library_Object();
    if (!lib) {
        dlclose(handle);
        return nullptr;
    }
    lib->handle = handle;
    lib->key = key;
    lib->services_slot = static_cast<const Lmk_Host_Services**>(dlsym(handle, "lmk_host_services"));
    Library_Registry* r = c->registry;
    ref_retain(r->refs);
    lib->registry = r;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (lib->services_slot) *lib->services_slot = r->services;
    auto it = r->loaded.find(key);
    if (it != r->loaded.end()) {
        // Another thread loaded the same library meanwhile: use that one.
        Library_Object* existing = it->second;
        ref_retain(existing->refs);
        dlclose(lib->handle);
        ref_release(r->refs);
        delete lib;
        return existing;
    }
    r->loaded.emplace(key, lib);
    return lib;
}

enum class Load_Failure { None, Write, Load };

// Loads library bytes through a file name used once in this process: the
// loader recognises an already loaded library by its file name, so a name that
// came back (a reused descriptor or temporary directory) would hand out another
// library's code.
static void* _load_bytes(const std::string& dir, std::string_view payload, std::string* error, Load_Failure* failure) {
    static std::atomic<u64> counter{0};
    std::string path = common::format("%s/.lmk-load-%d-%d.so", dir, int(getpid()), int64_t(counter.fetch_add(1)));
    *failure = Load_Failure::Write;
    if (_fault_injection_should_fail(Fault_Kind::Shader_Cache_Write, path)) {
        *error = common::format("cannot write %s: %s", path, strerror(ENOSPC));
        return nullptr;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
        *error = common::format("cannot write %s: %s", path, strerror(errno));
        return nullptr;
    }
    bool ok = _write_all(fd, payload);
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    void* handle = nullptr;
    if (ok) {
        *failure = Load_Failure::Load;
        if (_fault_injection_should_fail(Fault_Kind::Shader_Cache_Load, path)) {
            *error = common::format("the compiled library does not load: %s: failed to map segment from shared object",
                                    path);
        } else {
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* e = dlerror();
                *error = common::format("the compiled library does not load: %s", e ? e : "unknown error");
            }
        }
        if (handle) *failure = Load_Failure::None;
    } else {
        *error = common::format("cannot write %s: %s", path, strerror(err));
    }
    // LUMAREK_KEEP_LOADED_SHADERS keeps the loaded file so that profilers
    // can read its symbols.
    if (!getenv("LUMAREK_KEEP_LOADED_SHADERS")) unlink(path.c_str());
    return handle;
}

// Whether a load failed because of where the file was (a folder mounted
// noexec, or one the process may not map from) rather than its bytes.
static bool _mapping_refused(const std::string& error) {
    return error.find("failed to map segment") != std::string::npos ||
           error.find("Operation not permitted") != std::string::npos ||
           error.find("Permission denied") != std::string::npos;
}

// Loads library bytes: from the cache folder while it can hold them, else
// from the private temporary directory. A folder that cannot take the file or
// cannot load it, where the private directory can, is told once and not used
// for loads again. `bytes_refused` is set when the bytes themselves do not
// load (not the folders).
static void* _load_library(Shader_Compiler* c, std::string_view payload, std::string* error, bool* bytes_refused) {
    *bytes_refused = false;
    Load_Failure failure = Load_Failure::None;
    std::string cache_error;
    if (!c->cache_dir.empty() && c->cache_stores.load() && c->cache_loads.load()) {
        void* handle = _load_bytes(c->cache_dir, payload, &cache_error, &failure);
        if (handle) return handle;
        if (failure == Load_Failure::Write) _cache_cannot_store(c, cache_error);
    }
    const std::string dir = _private_dir(c);
    if (dir.empty()) {
        *error = cache_error.empty() ? common::format("cannot make a temporary directory: %s", strerror(errno))
                                     : cache_error;
        return nullptr;
    }
    Load_Failure again = Load_Failure::None;
    void* handle = _load_bytes(dir, payload, error, &again);
    if (handle && failure == Load_Failure::Load) _cache_cannot_load(c, cache_error);
    if (!handle && again == Load_Failure::Load && !_mapping_refused(*error)) *bytes_refused = true;
    return handle;
}

// Reads a disk entry and checks its trailer, length, key and digest. The
// payload is returned only when everything checks out; `rejected` is set when
// an entry exists but does not verify.
static bool _read_verified(const std::string& path, const Sha256& key, std::string* payload, bool* rejected) {
    *rejected = false;
    std::string bytes;
    if (!_read_file(path, &bytes)) return false;
    Cache_Trailer t;
    bool ok = bytes.size() > sizeof(t);
    if (ok) {
        memcpy(&t, bytes.data() + bytes.size() - sizeof(t), sizeof(t));
        ok = memcmp(t.magic, _TRAILER_MAGIC, 8) == 0 && t.payload_size == bytes.size() - sizeof(t) &&
             memcmp(t.key, key.bytes, 32) == 0 &&
             memcmp(t.digest, sha256(std::string_view(bytes.data(), t.payload_size)).bytes, 32) == 0;
    }
    if (!ok) {
        *rejected = true;
        return false;
    }
    bytes.resize(t.payload_size);
    *payload = std::move(bytes);
    return true;
}

// ---------------------------------------------------------------------------
// Interface.

Shader_Compiler* shader_compiler_get(Device* device) {
    if (device->compiler) return device->compiler;
    Shader_Compiler* c = new (std::nothrow) Shader_Compiler();
    if (!c) return nullptr;
    c->registry = new (std::nothrow) Library_Registry();
    if (!c->registry) {
        delete c;
        return nullptr;
    }
    device->compiler = c;
    return c;
}

void destroy_shader_compiler(Device* device) {
    if (!device || !device->compiler) return;
    Shader_Compiler* c = device->compiler;
    device->compiler = nullptr;
    _remove_temp_dir(&c->private_dir);
    _registry_release(c->registry);
    delete c;
}

void library_object_retain(Library_Object* library) {
    if (library) ref_retain(library->refs);
}

void library_object_release(Library_Object* library) {
    if (!library) return;
    Library_Registry* r = library->registry;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (!ref_release(library->refs)) return;
        auto it = r->loaded.find(library->key);
        if (it != r->loaded.end() && it->second == library) r->loaded.erase(it);
    }
    dlclose(library->handle);
    delete library;
    _registry_release(r);
}

void* library_object_symbol(const Library_Object* library, std::string_view name) {
    if (!library || !library->handle || name.empty()) return nullptr;
    std::string n(name);
    return dlsym(library->handle, n.c_str());
}

Shader_Compiler_Stats shader_compiler_stats(const Shader_Compiler* c) {
    Shader_Compiler_Stats s;
    s.compiles = c->compiles.load();
    s.failures = c->failures.load();
    s.memory_hits = c->memory_hits.load();
    s.disk_hits = c->disk_hits.load();
    s.disk_rejected = c->disk_rejected.load();
    s.precompiled_headers = c->pchs.load();
    std::lock_guard<std::mutex> lock(c->registry->mutex);
    s.loaded = c->registry->loaded.size();
    return s;
}

std::string shader_compiler_cache_dir(const Shader_Compiler* c) {
    _setup(const_cast<Shader_Compiler*>(c));
    return c->cache_dir;
}

std::string shader_compiler_layer_dir(const Shader_Compiler* c) {
    _setup(const_cast<Shader_Compiler*>(c));
    return c->layer_dir;
}

bool shader_compiler_set_cache_dirs(Shader_Compiler* c, std::string_view cache_dir, std::string_view layer_dir) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    if (c->setup_done) return false;
    c->dirs_given = true;
    c->given_cache.assign(cache_dir);
    c->given_layer.assign(layer_dir);
    while (c->given_cache.size() > 1 && c->given_cache.back() == '/') c->given_cache.pop_back();
    while (c->given_layer.size() > 1 && c->given_layer.back() == '/') c->given_layer.pop_back();
    return true;
}

std::string shader_compiler_program(const Shader_Compiler* c) {
    _setup(const_cast<Shader_Compiler*>(c));
    return c->program;
}

std::string shader_compiler_cache_path(Shader_Compiler* c, std::string_view source) {
    _setup(c);
    if (c->cache_dir.empty()) return {};
    Sha256 raw;
    return c->cache_dir + "/" + _cache_key(c, source, &raw) + ".so";
}

void shader_compiler_set_host_services(Device* device, const Lmk_Host_Services* services) {
    Shader_Compiler* c = shader_compiler_get(device);
    if (!c) return;
    Library_Registry* r = c->registry;
    std::lock_guard<std::mutex> lock(r->mutex);
    r->services = services;
    for (auto& [key, lib] : r->loaded)
        if (lib->services_slot) *lib->services_slot = services;
}

// One compiler run over the source in `tmp`; the output library is tmp/library.so.
static Run_Result _compile_in(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp,
                              Shader_Compile_Cancel* cancel) {
    std::vector<std::string> args = _base_args(c, pch.include_dir);
    _add_prelude_args(pch, &args);
    for (const char* f : _LINK_FLAGS) args.push_back(f);
    args.insert(args.end(), {"-x", "c++", _SOURCE_NAME, "-o", "library.so"});
    return _run(args, tmp, tmp + "/compile.log", cancel);
}

// Preprocesses the source with `kernel` standing for the scan marker and reads
// the kernel signatures. False with the message on failure; `ran` is cleared
// when the compiler failed (rather than the scan of its output).
static bool _scan(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp, std::string_view source,
                  std::vector<Kernel_Signature>* kernels, std::vector<Stage_Signature>* stages,
                  std::string* message, bool* compiler_failed, Shader_Compile_Cancel* cancel) {
    *compiler_failed = false;
    kernels->clear();
    stages->clear();
    std::string scan_input = common::format(
        "#undef kernel\n#define kernel %s\n#undef vertex\n#define vertex %s\n#undef fragment\n#define fragment %s\n"
        "#line 1 \"%s\"\n",
        std::string(KERNEL_SCAN_MARKER), std::string(VERTEX_SCAN_MARKER), std::string(FRAGMENT_SCAN_MARKER),
        _SOURCE_NAME);
    scan_input.append(source);
    if (!_write_file(tmp + "/scan_source", scan_input)) {
        *message = "cannot write the shader source to a temporary directory";
        return false;
    }
    std::vector<std::string> args = _base_args(c, pch.include_dir);
    _add_prelude_args(pch, &args);
    args.insert(args.end(), {"-E", "-P", "-x", "c++", "scan_source", "-o", "scan.i"});
    Run_Result r = _run(args, tmp, tmp + "/scan.log", cancel);
    std::string text;
    if (!r.started || r.exit_code != 0 || !_read_file(tmp + "/scan.i", &text)) {
        *message = _one_line(r.output, tmp);
        *compiler_failed = true;
        return false;
    }
    if (!scan_kernel_signatures(text, kernels, message) || !scan_stage_signatures(text, stages, message)) {
        *message = common::format("%s: %s", _SOURCE_NAME, *message);
        return false;
    }
    return true;
}

static bool _pch_trouble(const std::string& output) {
    return output.find("precompiled header") != std::string::npos || output.find(".pch") != std::string::npos;
}

void shader_compile_cancel(Shader_Compile_Cancel* cancel) {
    std::lock_guard<std::mutex> lock(cancel->mutex);
    cancel->cancelled = true;
    if (cancel->child > 0) kill(-cancel->child, SIGKILL);
}

static bool _cancelled(Shader_Compile_Cancel* cancel) {
    if (!cancel) return false;
    std::lock_guard<std::mutex> lock(cancel->mutex);
    return cancel->cancelled;
}

// Looks the library up in the cache folder and then in the layer beside the
// program. An entry that does not verify is damaged: removed from the cache
// folder (the layer is only read). A sound entry that cannot be loaded where
// it could be put is left alone.
static Library_Object* _load_cached(Shader_Compiler* c, const std::string& key, const Sha256& raw_key,
                                    std::string* message) {
    for (const std::string& dir : {c->cache_dir, c->layer_dir}) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + key + ".so";
        bool rejected = false;
        std::string payload;
        if (!_read_verified(path, raw_key, &payload, &rejected)) {
            if (!rejected) continue;
            c->disk_rejected.fetch_add(1);
            if (dir == c->cache_dir) {
                logging::warn(logging::Category::RHI, "Shader cache entry %q is damaged; rebuilding it", path);
                unlink(path.c_str());
            } else {
                logging::debug(logging::Category::RHI, "Shader library %q beside the program is damaged", path);
            }
            continue;
        }
        std::string error;
        bool bytes_refused = false;
        void* handle = _load_library(c, payload, &error, &bytes_refused);
        if (handle) {
            c->disk_hits.fetch_add(1);
            Library_Object* library = _wrap_handle(c, handle, key);
            if (!library) *message = "out of memory";
            return library;
        }
        if (!bytes_refused) {
            logging::debug(logging::Category::RHI, "Cached shader library %q cannot be loaded: %s", path, error);
            return nullptr;  // nowhere to load it: a compile cannot be loaded either, and tells why
        }
        c->disk_rejected.fetch_add(1);
        if (dir == c->cache_dir) {
            logging::warn(logging::Category::RHI, "Shader cache entry %q does not load (%s); rebuilding it", path, error);
            unlink(path.c_str());
        }
    }
    return nullptr;
}

Shader_Compile_Result shader_compiler_compile(Shader_Compiler* c, std::string_view source,
                                             const Shader_Compile_Control* control) {
    Shader_Compile_Result result;
    Shader_Compile_Cancel* cancel = control ? control->cancel : nullptr;
    _setup(c);
    Sha256 raw_key;
    std::string key = _cache_key(c, source, &raw_key);

    // 1. Already loaded.
    {
        Library_Registry* r = c->registry;
        std::lock_guard<std::mutex> lock(r->mutex);
        auto it = r->loaded.find(key);
        if (it != r->loaded.end()) {
            ref_retain(it->second->refs);
            c->memory_hits.fetch_add(1);
            result.library = it->second;
            return result;
        }
    }
    // 2. On disk.
    result.library = _load_cached(c, key, raw_key, &result.message);
    if (result.library || !result.message.empty()) return result;
    // 3. Compile.
    if ((control && control->cache_only) || _cancelled(cancel)) return result;
    if (c->program.empty()) {
        c->failures.fetch_add(1);
        result.message = "no C++ compiler (clang++) was found to compile shading source";
        return result;
    }
    Temp_Dir tmp_dir;
    if (!_make_temp_dir(&tmp_dir)) {
        c->failures.fetch_add(1);
        result.message = common::format("cannot make a temporary directory: %s", strerror(errno));
        return result;
    }
    const std::string& tmp = tmp_dir.path;
    bool ok = true;
    Pch_Use pch = _current_pch(c);
    const Pch_Use no_pch{{}, c->prelude_root + "/include"};
    // The shared prefix, when it serves: the source given to the compiler is
    // the rest, numbered as in the whole source.
    std::string_view prefix = control ? control->shared_prefix : std::string_view();
    Pch_Use prefix_pch;
    if (!prefix.empty() && !pch.path.empty() && source.size() > prefix.size() && source.starts_with(prefix) &&
        !source_mentions_kernel(prefix) && !source_mentions_stage_function(prefix))
        prefix_pch = _prefix_pch(c, prefix, false);
    auto text_to_compile = [&](bool after_prefix) {
        std::string text;
        if (!after_prefix) {
            text.assign(source);
        } else {
            const size_t lines = size_t(std::count(prefix.begin(), prefix.end(), '\n'));
            common::format_append(text, "#line %d \"%s\"\n", int64_t(lines + 1), _SOURCE_NAME);
            text.append(source.substr(prefix.size()));
        }
        text.push_back('\n');
        return text;
    };
    std::string generated;  // the entries appended to the source
    std::vector<Kernel_Signature> kernels;
    std::vector<Stage_Signature> stages;
    if (source_mentions_kernel(source) || source_mentions_stage_function(source)) {
        bool compiler_failed = false;
        ok = _scan(c, pch, tmp, source, &kernels, &stages, &result.message, &compiler_failed, cancel);
        if (!ok && compiler_failed && !pch.path.empty() && _pch_trouble(result.message) && !_cancelled(cancel)) {
            pch = _rebuild_pch(c);
            ok = _scan(c, pch, tmp, source, &kernels, &stages, &result.message, &compiler_failed, cancel);
        }
        // Whatever the compiler said under a precompiled header, the text is
        // called broken only once it fails without one.
        if (!ok && compiler_failed && !pch.path.empty() && !_cancelled(cancel)) {
            const std::string under_pch = result.message;
            ok = _scan(c, no_pch, tmp, source, &kernels, &stages, &result.message, &compiler_failed, cancel);
            if (ok) {
                _drop_pch(c, pch, under_pch);
                pch = no_pch;
                prefix_pch = Pch_Use{};
            }
        }
    }
    if (ok) {
        if (!kernels.empty()) {
            common::format_append(generated, "#line 1 \"%s\"\n", _THUNK_NAME);
            generated += generate_entry_thunks(kernels);
        }
        if (!stages.empty()) {
            common::format_append(generated, "#line 1 \"%s\"\n", _THUNK_NAME);
            generated += generate_stage_entries(stages);
        }
    }
    // One compiler run: the rest after a precompiled prefix, or the whole text.
    Run_Result run;
    auto compile_with = [&](const Pch_Use& use, bool after_prefix) {
        if (!_write_file(tmp + "/" + _SOURCE_NAME, text_to_compile(after_prefix) + generated)) {
            result.message = "cannot write the shader source to a temporary directory";
            return false;
        }
        run = _compile_in(c, use, tmp, cancel);
        return true;
    };
    auto failed = [&] { return !run.started || run.exit_code != 0; };
    if (ok && !prefix_pch.path.empty()) {
        ok = compile_with(prefix_pch, true);
        // A precompiled prefix the compiler refuses is made anew once.
        if (ok && failed() && _pch_trouble(run.output) && !_cancelled(cancel)) {
            const Pch_Use fresh = _prefix_pch(c, prefix, true);
            if (!fresh.path.empty()) {
                prefix_pch = fresh;
                ok = compile_with(prefix_pch, true);
            }
        }
    } else if (ok) {
        ok = compile_with(pch, false);
        if (ok && failed() && !pch.path.empty() && _pch_trouble(run.output) && !_cancelled(cancel)) {
            pch = _rebuild_pch(c);
            ok = compile_with(pch, false);
        }
    }
    // Any failure under a precompiled header (the prefix's or the prelude's)
    // is tried once more without one before the text is called broken: a
    // header the compiler cannot use must not fail a sound text.
    const Pch_Use& used = !prefix_pch.path.empty() ? prefix_pch : pch;
    if (ok && failed() && !used.path.empty() && !_cancelled(cancel)) {
        const std::string under_pch = _one_line(run.output, tmp);
        const Pch_Use refused = used;
        ok = compile_with(no_pch, false);
        if (ok && !failed()) _drop_pch(c, refused, under_pch);
    }
    if (ok && failed()) {
        ok = false;
        result.message = _one_line(run.output, tmp);
        logging::debug(logging::Category::RHI, "Shader compiler output:\n%s", run.output);
    }
    // A cancelled run's output is not looked at, and nothing reaches the cache.
    if (_cancelled(cancel)) {
        _remove_temp_dir(&tmp_dir);
        result.message.clear();
        return result;
    }
    std::string payload;
    if (ok && !_read_file(tmp + "/library.so", &payload)) {
        ok = false;
        result.message = "the compiled library cannot be read";
    }
    // The temporary directory goes before the library is loaded: it is
    // loaded from the cache folder (or the private directory) instead.
    _remove_temp_dir(&tmp_dir);
    void* handle = nullptr;
    if (ok) {
        if (!c->cache_dir.empty() && c->cache_stores.load()) {
            const std::string cache_path = c->cache_dir + "/" + key + ".so";
            std::string entry = payload;
            Cache_Trailer t;
            memcpy(t.magic, _TRAILER_MAGIC, 8);
            t.payload_size = payload.size();
            memcpy(t.key, raw_key.bytes, 32);
            memcpy(t.digest, sha256(payload).bytes, 32);
            entry.append(reinterpret_cast<const char*>(&t), sizeof(t));
            if (!_write_file_atomic(cache_path, entry)) _cache_cannot_store(c, strerror(errno));
        }
        bool bytes_refused = false;
        handle = _load_library(c, payload, &result.message, &bytes_refused);
        ok = handle != nullptr;
    }
    if (!ok) {
        c->failures.fetch_add(1);
        return result;
    }
    c->compiles.fetch_add(1);
    result.library = _wrap_handle(c, handle, key);
    if (!result.library) result.message = "out of memory";
    return result;
}

}  // namespace rhi
