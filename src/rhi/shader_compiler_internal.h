#pragma once
// The parts of the run-time shading compiler, used only by its own sources:
//   shader_compiler.cpp        the interface, one compile from look-up to
//                              load, and the retry rule under precompiled
//                              headers;
//   shader_compiler_cache.cpp  the cache folder and the layer beside the
//                              program: set-up, entries, loading;
//   shader_compiler_pch.cpp    the prelude laid out in the cache and its
//                              precompiled headers (the prelude's, shared
//                              prefixes');
//   shader_compiler_run.cpp    files, private temporary folders and one run
//                              of the C++ compiler (a compile, a scan, a
//                              precompiled header);
//   shader_compiler_scan.cpp   kernel and stage signatures, entry thunks;
//   shader_compiler_hash.cpp   SHA-256.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rhi/shader_compiler.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Flags of every compiler run (shader_compiler_run.cpp).

// The flags as text, for cache keys.
std::string _flags_text();
// Added when a precompiled header is made.
extern const char* const _PCH_FLAG;

// The file name the source has in compiler messages, and the one the
// generated entries have.
inline constexpr const char* _SOURCE_NAME = "program_source";
inline constexpr const char* _THUNK_NAME = "lmk_entry_thunks";

// ---------------------------------------------------------------------------
// Records.

// The registry of loaded libraries: shared by the compiler and its libraries
// so that either may go first.
struct Library_Registry {
    std::atomic<u32> refs{1};
    std::mutex mutex;
    std::unordered_map<std::string, Library_Object*> loaded;
    const Lmk_Host_Services* services = nullptr;
};

// A private temporary directory of this process, $TMPDIR/lumarek-shader-<pid>-XXXXXX
// (mode 0700). It holds a file "lock" that the process keeps locked while the
// directory lives, so that a later start can tell the directories a killed
// process left (nobody holds their lock) and remove them.
struct Temp_Dir {
    std::string path;  // "" when none was made
    int lock_fd = -1;
    int listed = -1;  // its slot in the list of what a run cut short removes (common/run_children.h)
};

// A precompiled header and the include directory it was made from (the
// compiler checks the headers it names when it reads it). An empty path means
// the prelude is included as text from `include_dir`.
struct Pch_Use {
    std::string path;
    std::string include_dir;
};

struct Run_Result {
    bool started = false;
    int exit_code = -1;
    std::string output;  // standard output and error together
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
// Files (shader_compiler_run.cpp). Paths are not followed through a final
// symbolic link.

bool _read_file(const std::string& path, std::string* out);
// The writes are false with errno set when the data cannot be written.
bool _write_all(int fd, std::string_view data);
// Writes the data and closes the descriptor.
bool _write_and_close(int fd, std::string_view data);
bool _write_file(const std::string& path, std::string_view data, mode_t mode = 0600);
// Writes beside the target and renames over it, so readers see the old file or
// the whole new one. False with errno set when the file cannot be written.
bool _write_file_atomic(const std::string& path, std::string_view data);
// mkdir -p with mode 0700 for the directories it makes. True when the path is
// a directory afterwards (whether or not it can be written); errno is set
// otherwise.
bool _make_dirs(const std::string& path);
void _remove_tree(const std::string& path);

// ---------------------------------------------------------------------------
// Private temporary folders (shader_compiler_run.cpp).

// $TMPDIR, or /tmp.
std::string _temp_base();
// Makes a private temporary directory of this process and locks it; false
// with errno set when it cannot be made.
bool _make_temp_dir(Temp_Dir* out);
void _remove_temp_dir(Temp_Dir* dir);
// Removes the temporary directories that processes killed while they
// compiled left behind.
void _sweep_temp_leftovers();

// ---------------------------------------------------------------------------
// Compiler runs (shader_compiler_run.cpp).

// Runs the compiler with `args` in the folder `cwd`, which is also its
// TMPDIR; its output goes to `log_path` and is returned.
Run_Result _run(const std::vector<std::string>& args, const std::string& cwd, const std::string& log_path,
                Shader_Compile_Cancel* cancel = nullptr);
// The compiler's messages as one line.
std::string _one_line(const std::string& output, const std::string& tmp_dir);
// The C++ compiler to run, "" when none is found.
std::string _find_program();
// The compiler and the flags of every run, with the prelude's include folder.
std::vector<std::string> _base_args(const Shader_Compiler* c, const std::string& include_dir);
// Whether a compile has been cancelled.
bool _cancelled(Shader_Compile_Cancel* cancel);
// Whether the compiler's output blames a precompiled header.
bool _pch_trouble(const std::string& output);
// One compiler run over tmp/program_source; the output library is
// tmp/library.so.
Run_Result _compile_in(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp, Shader_Compile_Cancel* cancel);
// Preprocesses the source with `kernel` standing for the scan marker and reads
// the kernel and stage signatures. False with the message on failure;
// `compiler_failed` is set when the compiler failed (rather than the scan of
// its output), `output` then holds what it said.
bool _scan(Shader_Compiler* c, const Pch_Use& pch, const std::string& tmp, std::string_view source,
           std::vector<Kernel_Signature>* kernels, std::vector<Stage_Signature>* stages, std::string* message,
           bool* compiler_failed, std::string* output, Shader_Compile_Cancel* cancel);

// ---------------------------------------------------------------------------
// The cache folder and its layers (shader_compiler_cache.cpp).

// Finds the compiler and the folders, and lays out the prelude; once.
void _setup(Shader_Compiler* c);
std::string _cache_key(const Shader_Compiler* c, std::string_view source, Sha256* raw);
// A library from the cache folder or the layer; null when neither serves it
// (`message` is set only when a sound entry could not be wrapped).
Library_Object* _load_cached(Shader_Compiler* c, const std::string& key, const Sha256& raw_key, std::string* message);
// Stores a compiled library in the cache folder when it can store.
void _store_entry(Shader_Compiler* c, const std::string& key, const Sha256& raw_key, std::string_view payload);
// Loads library bytes; `bytes_refused` is set when the bytes themselves do
// not load (not the folders).
void* _load_library(Shader_Compiler* c, std::string_view payload, std::string* error, bool* bytes_refused);
// Registers a loaded handle; null when out of memory (the handle is closed).
Library_Object* _wrap_handle(Shader_Compiler* c, void* handle, const std::string& key);
void _registry_release(Library_Registry* r);
void _cache_cannot_store(Shader_Compiler* c, const std::string& why);
bool _in_cache(const Shader_Compiler* c, const std::string& path);
// The private temporary directory of the compiler, made on first use; "" when
// it cannot be made.
std::string _private_dir(Shader_Compiler* c);
// Writes a file of the compiler's own at `path`, or in the private directory
// when `path` is in a cache folder that cannot store it. The path written, ""
// when neither could be.
std::string _store_file(Shader_Compiler* c, const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------
// The prelude and its precompiled headers (shader_compiler_pch.cpp).

// Lays out the embedded prelude headers below `root`; false with errno set.
bool _lay_out_prelude(const std::string& root);
// Removes the precompiled headers a prelude folder holds from the place it
// was laid out in before it moved, and notes its place.
void _forget_headers_of_other_places(const std::string& root);
// The prelude included as text.
Pch_Use _bare_prelude(Shader_Compiler* c);
// The precompiled header a compile starts from.
Pch_Use _current_pch(Shader_Compiler* c);
// Rebuilds the precompiled header after the compiler refused it.
Pch_Use _rebuild_pch(Shader_Compiler* c);
// Stops using a precompiled header that the compiler failed under while the
// prelude as text served.
void _drop_pch(Shader_Compiler* c, const Pch_Use& pch, const std::string& message);
// The precompiled header of the prelude followed by a shared prefix; an empty
// path when it cannot be made.
Pch_Use _prefix_pch(Shader_Compiler* c, std::string_view prefix, bool rebuild);

}  // namespace rhi
