// The run-time shading compiler: its interface, one compile from the look-up
// to the loaded library, and the retry rule under precompiled headers. The
// cache folders, the precompiled headers and the compiler runs are parts of
// their own (shader_compiler_internal.h).
#include "rhi/shader_compiler.h"

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "common/assert.h"
#include "common/format.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/shader_compiler_internal.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Interface.

Shader_Compiler* shader_compiler_get(Device* device) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    std::lock_guard<common::Futex_Mutex> lock(device->cpu->compiler_mutex);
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
    if (!device || !device->cpu) return;
    Shader_Compiler* c = nullptr;
    {
        std::lock_guard<common::Futex_Mutex> lock(device->cpu->compiler_mutex);
        c = device->compiler;
        device->compiler = nullptr;
    }
    if (!c) return;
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

// ---------------------------------------------------------------------------
// The retry rule.
//
// A precompiled header (the prelude's, or a shared prefix's with the
// prelude) must never fail a sound text. A step of a compile (the scan of
// signatures, the compile itself) that the compiler fails under one is run
// again: first under a header made anew when the compiler blamed the header,
// then once with the prelude as text. When the text then passes, the header
// is dropped for the rest of the run; only a failure without any header calls
// the text broken. A cancelled compile is never retried.

// What one step gave.
struct Step_Result {
    bool ok = false;
    bool compiler_failed = false;  // the compiler ran (or could not start) and failed; else the failure is final
    std::string message;           // one line: why it failed
    std::string output;            // what the compiler said, whole
    bool dropped = false;          // passed with the prelude as text after a header failed it: the header was dropped
};

// Runs `step` under `*use` by the rule; `*use` is left at what the step last
// ran under. `rebuild` makes the header anew (an empty path when it cannot).
static Step_Result _step_under_pch(Shader_Compiler* c, Pch_Use* use, const std::function<Pch_Use()>& rebuild,
                                   const std::function<Step_Result(const Pch_Use&)>& step,
                                   Shader_Compile_Cancel* cancel) {
    auto retry = [&](const Step_Result& r) {
        return !r.ok && r.compiler_failed && !use->path.empty() && !_cancelled(cancel);
    };
    Step_Result r = step(*use);
    if (!retry(r)) return r;
    if (_pch_trouble(r.output)) {
        const Pch_Use fresh = rebuild();
        if (!fresh.path.empty()) {
            *use = fresh;
            r = step(*use);
            if (!retry(r)) return r;
        } else {
            // No header could be made: the prelude as text is the try left,
            // and no header is blamed for what it says.
            *use = fresh;
            return step(*use);
        }
    }
    const Pch_Use refused = *use;
    const std::string under_pch = r.message;
    *use = _bare_prelude(c);
    r = step(*use);
    if (r.ok) {
        _drop_pch(c, refused, under_pch);
        r.dropped = true;
    }
    return r;
}

// ---------------------------------------------------------------------------
// One compile.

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
        if (_cancelled(cancel)) return result;
        c->failures.fetch_add(1);
        result.message = common::format("cannot make a temporary directory: %s", strerror(errno));
        return result;
    }
    const std::string& tmp = tmp_dir.path;
    Pch_Use pch = _current_pch(c);
    // The shared prefix, when it serves: the source given to the compiler is
    // the rest, numbered as in the whole source.
    std::string_view prefix = control ? control->shared_prefix : std::string_view();
    Pch_Use prefix_pch;
    if (!prefix.empty() && !pch.path.empty() && source.size() > prefix.size() && source.starts_with(prefix) &&
        !source_mentions_kernel(prefix) && !source_mentions_stage_function(prefix))
        prefix_pch = _prefix_pch(c, prefix, false);

    // The signatures of kernels and stage functions, read from the
    // preprocessed text.
    Step_Result step;
    step.ok = true;
    std::vector<Kernel_Signature> kernels;
    std::vector<Stage_Signature> stages;
    if (source_mentions_kernel(source) || source_mentions_stage_function(source)) {
        step = _step_under_pch(
            c, &pch, [&] { return _rebuild_pch(c); },
            [&](const Pch_Use& use) {
                Step_Result r;
                r.ok = _scan(c, use, tmp, source, &kernels, &stages, &r.message, &r.compiler_failed, &r.output,
                             cancel);
                return r;
            },
            cancel);
        // The header was dropped: the compile goes without any.
        if (step.dropped) prefix_pch = Pch_Use{};
    }
    std::string generated;  // the entries appended to the source
    if (step.ok) {
        if (!kernels.empty()) {
            common::format_append(generated, "#line 1 \"%s\"\n", _THUNK_NAME);
            generated += generate_entry_thunks(kernels);
        }
        if (!stages.empty()) {
            common::format_append(generated, "#line 1 \"%s\"\n", _THUNK_NAME);
            generated += generate_stage_entries(stages);
        }
    }
    // The compile: the rest after a precompiled prefix, or the whole text.
    if (step.ok) {
        const bool after_prefix = !prefix_pch.path.empty();
        Pch_Use use = after_prefix ? prefix_pch : pch;
        auto compile = [&](const Pch_Use& under) {
            Step_Result r;
            std::string text;
            if (after_prefix && !under.path.empty()) {
                const size_t lines = size_t(std::count(prefix.begin(), prefix.end(), '\n'));
                common::format_append(text, "#line %d \"%s\"\n", int64_t(lines + 1), _SOURCE_NAME);
                text.append(source.substr(prefix.size()));
            } else {
                text.assign(source);
            }
            text.push_back('\n');
            if (!_write_file(tmp + "/" + _SOURCE_NAME, text + generated)) {
                r.message = common::format("cannot write the shader source to a temporary directory: %s",
                                           strerror(errno));
                return r;
            }
            Run_Result run = _compile_in(c, under, tmp, cancel);
            r.ok = run.started && run.exit_code == 0;
            r.compiler_failed = !r.ok;
            if (!r.ok) r.message = _one_line(run.output, tmp);
            r.output = std::move(run.output);
            return r;
        };
        auto rebuild = [&] { return after_prefix ? _prefix_pch(c, prefix, true) : _rebuild_pch(c); };
        step = _step_under_pch(c, &use, rebuild, compile, cancel);
        if (!step.ok && step.compiler_failed)
            logging::debug(logging::Category::RHI, "Shader compiler output:\n%s", step.output);
    }
    bool ok = step.ok;
    if (!ok) result.message = step.message;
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
        _store_entry(c, key, raw_key, payload);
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
