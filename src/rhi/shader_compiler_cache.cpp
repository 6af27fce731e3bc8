// The cache folder and the layer beside the program: choosing them and
// finding what they allow, the entries they hold, and loading libraries.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/cpu.h"
#include "common/env_switch.h"
#include "common/format.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/rhi_internal.h"
#include "rhi/shader_compiler_internal.h"

namespace rhi {

// ---------------------------------------------------------------------------
// The folders.

// Disk entries end with this trailer.
static const char _TRAILER_MAGIC[8] = {'L', 'M', 'K', 'S', 'H', 'L', 'B', '1'};
struct Cache_Trailer {
    char magic[8];
    u64 payload_size;
    u8 key[32];
    u8 digest[32];
};
static_assert(sizeof(Cache_Trailer) == 80, "trailer layout");

void _registry_release(Library_Registry* r) {
    if (r && ref_release(r->refs)) delete r;
}

// A directory whose files can be written (and then loaded, unless it is
// mounted noexec).
static bool _writable_dir(const std::string& path) { return access(path.c_str(), W_OK | X_OK) == 0; }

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
// What the cache folder allows. A refusal is the folder's, never an entry's:
// it is told once, and the compiler carries on without that use of the
// folder (entries it holds still serve).

void _cache_cannot_store(Shader_Compiler* c, const std::string& why) {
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

bool _in_cache(const Shader_Compiler* c, const std::string& path) {
    return !c->cache_dir.empty() && path.starts_with(c->cache_dir + "/");
}

// The private temporary directory of the compiler, made on first use; "" when
// it cannot be made.
std::string _private_dir(Shader_Compiler* c) {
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
std::string _store_file(Shader_Compiler* c, const std::string& path, std::string_view data) {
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

void _setup(Shader_Compiler* c) {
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
    c->flags = _flags_text() + common::cpu_identity();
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
        } else {
            _forget_headers_of_other_places(c->prelude_root);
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

std::string _cache_key(const Shader_Compiler* c, std::string_view source, Sha256* raw) {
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

Library_Object* _wrap_handle(Shader_Compiler* c, void* handle, const std::string& key) {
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
    const bool ok = _write_and_close(fd, payload);
    const int err = errno;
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
    if (!common::env_switch_on("LUMAREK_KEEP_LOADED_SHADERS")) unlink(path.c_str());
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
void* _load_library(Shader_Compiler* c, std::string_view payload, std::string* error, bool* bytes_refused) {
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

// Looks the library up in the cache folder and then in the layer beside the
// program. An entry that does not verify is damaged: removed from the cache
// folder (the layer is only read). A sound entry that cannot be loaded where
// it could be put is left alone.
Library_Object* _load_cached(Shader_Compiler* c, const std::string& key, const Sha256& raw_key, std::string* message) {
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

// Stores a compiled library in the cache folder, with its trailer, when the
// folder can store.
void _store_entry(Shader_Compiler* c, const std::string& key, const Sha256& raw_key, std::string_view payload) {
    if (c->cache_dir.empty() || !c->cache_stores.load()) return;
    const std::string cache_path = c->cache_dir + "/" + key + ".so";
    std::string entry(payload);
    Cache_Trailer t;
    memcpy(t.magic, _TRAILER_MAGIC, 8);
    t.payload_size = payload.size();
    memcpy(t.key, raw_key.bytes, 32);
    memcpy(t.digest, sha256(payload).bytes, 32);
    entry.append(reinterpret_cast<const char*>(&t), sizeof(t));
    if (_write_file_atomic(cache_path, entry)) return;
    // A folder in the entry's place is damage of that entry, not a refusal of
    // the cache folder: it goes, and the entry takes its place.
    struct stat st;
    if (errno == EISDIR && lstat(cache_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        logging::warn(logging::Category::RHI, "Shader cache entry %q is a folder; replacing it", cache_path);
        _remove_tree(cache_path);
        if (_write_file_atomic(cache_path, entry)) return;
    }
    _cache_cannot_store(c, strerror(errno));
}

}  // namespace rhi
