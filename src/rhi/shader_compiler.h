#pragma once
// The run-time shading compiler of the CPU device.
//
// Shading source (kernels, material functions, raster shaders) is C++20 in the
// platform's dialect. A library is compiled by the host C++ compiler into a
// shared object with the shading prelude force-included, and loaded with
// dlopen:
//   1. The source is scanned for kernel signatures (after preprocessing, so
//      conditional code and macros count as the compiler sees them) and one
//      entry thunk per kernel is appended: `lmk_entry__<name>`, with the
//      calling convention of rhi/kernel_abi.h, mapping buffer bindings and
//      thread ids onto the kernel's parameters.
//   2. The compiler runs in a private temporary directory (mode 0700,
//      $TMPDIR/lumarek-shader-<pid>-XXXXXX, locked while in use so that a
//      later start removes what a killed one left), started with an argument
//      vector, never through a shell.
//   3. Compiled objects are cached by a SHA-256 of (source, prelude, compiler,
//      flags, processor): in memory while loaded, and on disk in two layers.
//      The user's cache, $XDG_CACHE_HOME/lumarek/shaders (default
//      ~/.cache/lumarek/shaders), is read first and receives what is
//      compiled; the folder "shaders" beside the program, which the build
//      fills, is only read. A disk entry carries a trailer with its length and
//      digest; an entry that does not verify is rebuilt, never loaded. A cache
//      folder that cannot store (full, read-only) or cannot load (mounted
//      noexec) is told once and worked around, its entries still serve.
//   4. The prelude headers are embedded in the program at build time and laid
//      out under the cache directory by content digest, next to a precompiled
//      header of them, so a moved program keeps compiling and the prelude is
//      parsed once per machine rather than once per library. A prefix that
//      many sources share can be precompiled there too (with the prelude). A
//      precompiled header is named after its folder too (a moved folder makes
//      new ones), and a compile that fails under one is tried once without it
//      before the text is called broken.
//
// Separate libraries may be compiled from several threads at once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rhi/prelude/device_views.h"
#include "rhi/prelude/host_services.h"
#include "rhi/rhi.h"

namespace rhi {

// A file embedded at build time: its path relative to src/ and its text.
struct Embedded_Text {
    const char* path;
    const char* text;
};
extern const Embedded_Text SHADER_PRELUDE_FILES[];
extern const u32 SHADER_PRELUDE_FILE_COUNT;

// ---------------------------------------------------------------------------
// Digests.

struct Sha256 {
    u8 bytes[32] = {};
    bool operator==(const Sha256&) const = default;
};
struct Sha256_State {
    uint32_t h[8];
    u64 length = 0;
    u8 block[64];
    u32 used = 0;
};
void sha256_init(Sha256_State* s);
void sha256_update(Sha256_State* s, const void* data, size_t size);
Sha256 sha256_final(Sha256_State* s);
Sha256 sha256(std::string_view data);
std::string sha256_hex(const Sha256& digest);

// ---------------------------------------------------------------------------
// Kernel signatures and entry thunks (shader_compiler_scan.cpp).

// Where a kernel parameter's value comes from.
enum class Kernel_Param_Source : u32 {
    Buffer = 0,
    Thread_Position_In_Grid,
    Threadgroup_Position_In_Grid,
    Thread_Position_In_Threadgroup,
    Thread_Index_In_Threadgroup,
    Threads_Per_Grid,
    Threads_Per_Threadgroup,
    Threadgroups_Per_Grid,
    // Vertex and fragment functions.
    Vertex_Id,
    Instance_Id,  // always 0: draws have one instance
    Stage_In,
};

struct Kernel_Param {
    Kernel_Param_Source source = Kernel_Param_Source::Buffer;
    std::string buffer_index;  // the binding index expression of [[buffer(n)]]
};

struct Kernel_Signature {
    std::string name;
    std::vector<Kernel_Param> params;
};

// The identifier that stands for `kernel` while signatures are scanned.
inline constexpr std::string_view KERNEL_SCAN_MARKER = "lmk_kernel_marker_";

// Whether the identifier `kernel` appears in the source outside comments and
// literals (sources without one need no scan).
bool source_mentions_kernel(std::string_view source);
// Reads every kernel signature that follows KERNEL_SCAN_MARKER in preprocessed
// text. A kernel declared more than once is listed once. False with a message
// for a signature the thunks cannot serve.
bool scan_kernel_signatures(std::string_view preprocessed, std::vector<Kernel_Signature>* kernels,
                            std::string* error);
// The entry thunks of the kernels, to be appended to the source.
std::string generate_entry_thunks(const std::vector<Kernel_Signature>& kernels);
// The prefix of every entry thunk's symbol.
inline constexpr std::string_view ENTRY_THUNK_PREFIX = "lmk_entry__";

// Vertex and fragment functions. A vertex function returns a record with a
// float4 [[position]] member (or a bare float4 position); a fragment function
// takes at most one [[stage_in]] record and returns its colour (float4, half4
// or float).
enum class Stage_Kind : u32 { Vertex = 0, Fragment = 1 };

struct Stage_Member {
    std::string name;
    bool flat = false;      // [[flat]]
    bool position = false;  // [[position]]
};

struct Stage_Signature {
    Stage_Kind kind = Stage_Kind::Vertex;
    std::string name;
    std::vector<Kernel_Param> params;
    // The stage record: a vertex function's result type, a fragment
    // function's [[stage_in]] type (empty without one); "float4" for a vertex
    // function returning its position only.
    std::string record;
    std::vector<Stage_Member> members;  // of the record, in declaration order
};

inline constexpr std::string_view VERTEX_SCAN_MARKER = "lmk_vertex_marker_";
inline constexpr std::string_view FRAGMENT_SCAN_MARKER = "lmk_fragment_marker_";
inline constexpr std::string_view VERTEX_ENTRY_PREFIX = "lmk_vertex__";
inline constexpr std::string_view VERTEX_LAYOUT_PREFIX = "lmk_vertex_layout__";
inline constexpr std::string_view FRAGMENT_ENTRY_PREFIX = "lmk_fragment__";
inline constexpr std::string_view FRAGMENT_LAYOUT_PREFIX = "lmk_fragment_layout__";

// Whether `vertex` or `fragment` appears in the source outside comments and
// literals.
bool source_mentions_stage_function(std::string_view source);
// Reads every vertex and fragment signature that follows the scan markers in
// preprocessed text, with the members of their stage records. False with a
// message for a signature the entries cannot serve.
bool scan_stage_signatures(std::string_view preprocessed, std::vector<Stage_Signature>* stages, std::string* error);
// The generated entries and layouts of the stage functions.
std::string generate_stage_entries(const std::vector<Stage_Signature>& stages);

// ---------------------------------------------------------------------------
// Loaded libraries and binary functions.

// A loaded shared object compiled from one source. Reference counted: the
// shader library record, pipelines built from it, binary functions and
// callable tables that point into it each hold a reference.
struct Library_Registry;  // the loaded-library map, shared by a compiler and its libraries
struct Library_Object {
    std::atomic<u32> refs{1};
    Library_Registry* registry = nullptr;  // holds a reference; outlives the compiler if needed
    void* handle = nullptr;               // dlopen handle
    std::string key;                      // cache key (hex digest)
    const Lmk_Host_Services** services_slot = nullptr;
};

// One function of a library, resolved by name.
struct Binary_Function_Object {
    std::atomic<u32> refs{1};
    Library_Object* library = nullptr;  // retained
    std::string name;
    Lmk_Void_Function function = nullptr;
};

void library_object_retain(Library_Object* library);
void library_object_release(Library_Object* library);
// The address of an exported symbol, or null.
void* library_object_symbol(const Library_Object* library, std::string_view name);

// ---------------------------------------------------------------------------
// The compiler.

struct Shader_Compiler_Stats {
    u64 compiles = 0;         // compiler runs that produced a library
    u64 failures = 0;         // compiler runs that failed
    u64 memory_hits = 0;      // served from a library already loaded
    u64 disk_hits = 0;        // served from the disk cache
    u64 disk_rejected = 0;    // disk entries that did not verify or whose bytes do not load (rebuilt)
    u64 precompiled_headers = 0;  // precompiled headers built (the prelude's, shared prefixes')
    u64 loaded = 0;           // libraries loaded now
};

struct Shader_Compile_Result {
    Library_Object* library = nullptr;  // one reference for the caller; null on failure
    std::string message;                // the compiler's errors, one line (empty when cancelled or not cached)
};

// Stops a compile from another thread: the compiler run it waits on (and any
// it would start) is killed, and the compile fails without a cache entry.
struct Shader_Compile_Cancel {
    std::mutex mutex;
    bool cancelled = false;
    pid_t child = 0;  // the compiler run in progress (its own process group)
};
void shader_compile_cancel(Shader_Compile_Cancel* cancel);

// How a compile may go.
struct Shader_Compile_Control {
    // Never run the compiler: only a library already loaded or a sound disk
    // cache entry serves (a damaged entry is removed as usual).
    bool cache_only = false;
    Shader_Compile_Cancel* cancel = nullptr;
    // A text that many sources begin with (the material functions' common
    // part). When the source begins with it and it declares no kernel or
    // stage function, it is precompiled once per machine together with the
    // prelude (beside the prelude's precompiled header) and a compile parses
    // only the rest. The library and its cache key are those of the whole
    // source; a precompiled prefix the compiler refuses is compiled anew, and
    // one that cannot be made leaves the compile to the whole source.
    std::string_view shared_prefix;
};

// The device's compiler, made on first use. Null only when it cannot be
// allocated. May be called on any thread: compiles on several threads may be
// the first, and share the one compiler made.
Shader_Compiler* shader_compiler_get(Device* device);
// Releases the compiler. Libraries still referenced stay loaded and are
// unloaded by their last release. Nothing when the device has none.
void destroy_shader_compiler(Device* device);

Shader_Compile_Result shader_compiler_compile(Shader_Compiler* compiler, std::string_view source,
                                             const Shader_Compile_Control* control = nullptr);

Shader_Compiler_Stats shader_compiler_stats(const Shader_Compiler* compiler);
// The instruction set compiled kernels use, in words: the architecture and
// the vector extensions of the processor they are built for ("x86-64 with
// AVX-512, AVX2, FMA (-march=native)").
std::string shader_target_instruction_set();
// Chooses the compiler's folders instead of the user's cache and the layer
// beside the program; either may be empty (none). Only before the compiler's
// first use (false after it). The build's warm-up steps fill the layer this
// way; tests give their own folders.
bool shader_compiler_set_cache_dirs(Shader_Compiler* compiler, std::string_view cache_dir,
                                    std::string_view layer_dir);
// The disk cache directory in use (empty when no cache directory can be used;
// it may be one that cannot store, whose entries still serve).
std::string shader_compiler_cache_dir(const Shader_Compiler* compiler);
// The read-only layer consulted after the cache (empty when there is none).
std::string shader_compiler_layer_dir(const Shader_Compiler* compiler);
// The C++ compiler the shader compiler runs (empty when none was found).
std::string shader_compiler_program(const Shader_Compiler* compiler);
// The path of the disk cache entry for a source (whether or not it exists).
std::string shader_compiler_cache_path(Shader_Compiler* compiler, std::string_view source);

// Installs the host services table (ray queries) in every library loaded now
// and later. Null uninstalls it (queries miss).
void shader_compiler_set_host_services(Device* device, const Lmk_Host_Services* services);

}  // namespace rhi
