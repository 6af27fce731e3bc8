/*
 * Turns shader source into loaded libraries, looks up symbols in them by name, and builds compute
 * pipelines, render pipelines and callable tables from what it finds. A compute pipeline's state
 * carries a linkage record that keeps the libraries and binary functions it uses alive; a callable
 * table can only be filled from that record, so a function must be linked into the pipeline before
 * a table can call it. Lifetimes rest on reference counts: each object retains what its function
 * pointers lead into and releases it when its own last reference goes. Bad arguments are asserted,
 * while failures such as a missing symbol or refused allocation come back as an error or an empty
 * result.
 */
#include "rhi/shader.h"
#include "rhi/rhi_internal.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "common/assert.h"
#include "common/format.h"
#include "logging/logger.h"
#include "rhi/device_cpu.h"
#include "rhi/fault_injection.h"
#include "rhi/residency_set.h"
#include "rhi/shader_compiler.h"
#include "rhi/shader_cpu.h"

namespace rhi {

// ---------------------------------------------------------------------------
// Libraries and binary functions.

static void _binary_function_release(Binary_Function_Object* f) {
    // Goes on only when the last reference was dropped; null is accepted so callers can pass an
    // unset binary function.
    if (!f || !ref_release(f->refs)) return;
    // The binary function took its own reference to the library when it was made, so its code
    // stayed loaded even if the Shader_Library was destroyed first.
    library_object_release(f->library);
    delete f;
}

static void _binary_function_retain(Binary_Function_Object* f) {
    if (f) ref_retain(f->refs);
}

// Copies the message into the device under the lock, so the caller's view need not outlive the
// call. Each new message replaces the one before.
static void _note_compile_error(Device* device, std::string_view message) {
    std::lock_guard<common::Futex_Mutex> lock(device->cpu->compile_error_mutex);
    device->cpu->last_compile_error.assign(message);
}

// Returns a copy taken under the same lock, since a compile on another thread may overwrite the
// stored string at once. Without a usable device the result is empty.
std::string shader_library_last_error(const Device* device) {
    if (!device || !device->cpu) return {};
    std::lock_guard<common::Futex_Mutex> lock(device->cpu->compile_error_mutex);
    return device->cpu->last_compile_error;
}

// Compiles the source and hands the result to `library`, which is reset first and so stays empty
// on every failure. The text of a failure is kept on the device for shader_library_last_error.
Shader_Error create_shader_library(Device* device, std::string_view source, Shader_Library* library,
                                   const Shader_Compile_Control* control) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(!source.empty(), "Shader source code string must not be empty");
    *library = Shader_Library{};
    // The order of the test matters: a cache-only request never reaches the fault check, so it
    // cannot be made to fail here.
    if (!(control && control->cache_only) && _fault_injection_should_fail(Fault_Kind::Shader_Library, source)) {
        _note_compile_error(device, "the compile was made to fail (injected fault)");
        logging::error(logging::Category::RHI, "Shader Compilation Error: the compile was made to fail (injected fault)");
        return Shader_Error::Compilation_Failed;
    }
    Shader_Compiler* compiler = shader_compiler_get(device);
    if (!compiler) {
        _note_compile_error(device, "the shader compiler cannot be made");
        logging::error(logging::Category::RHI, "Shader Compilation Error: the shader compiler cannot be made");
        return Shader_Error::Compilation_Failed;
    }
    // Read even when debug logging is off; only the formatting of the elapsed time is skipped
    // then.
    auto start = std::chrono::steady_clock::now();
    Shader_Compile_Result r = shader_compiler_compile(compiler, source, control);
    if (logging::enabled(logging::Category::RHI, logging::Level::Debug)) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        logging::debug(logging::Category::RHI, "Shader library of %d bytes %s in %.1f ms", int64_t(source.size()),
                       r.library ? "ready" : "failed", ms);
    }
    // A failure without a message is returned quietly: nothing is logged and the stored error text
    // stays as it was.
    if (!r.library) {
        if (!r.message.empty()) {
            _note_compile_error(device, r.message);
            logging::error(logging::Category::RHI, "Shader Compilation Error: %s", r.message);
        }
        return Shader_Error::Compilation_Failed;
    }
    // No retain here: the reference that came with the result passes to the caller, and
    // destroy_shader_library gives it back.
    library->library = r.library;
    return Shader_Error::None;
}

// Replaces the library's current binary function with one for `name`. There is no error return:
// callers learn of failure by finding `binary_function` null afterwards.
void compile_shader_binary_function(Device* device, Shader_Library* library, std::string_view name) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(library != nullptr && library->library != nullptr, "Shader Library is invalid");
    LMK_ASSERT(!name.empty(), "Function name must not be empty");
    // The old function is dropped before the lookup, so an unknown name leaves the library with
    // none rather than with the earlier one. Pipelines linked with the old one hold their own
    // reference.
    _binary_function_release(library->binary_function);
    library->binary_function = nullptr;
    void* symbol = library_object_symbol(library->library, name);
    if (!symbol) return;
    Binary_Function_Object* f = new (std::nothrow) Binary_Function_Object();
    if (!f) return;
    // The function pointer leads into the library's code, so the library must stay loaded as long
    // as this object lives.
    library_object_retain(library->library);
    f->library = library->library;
    f->name.assign(name);
    f->function = reinterpret_cast<Lmk_Void_Function>(symbol);
    library->binary_function = f;
}

// Adds a reference to the library object only; the count of the binary function is left alone.
void shader_library_retain(const Shader_Library& library) { library_object_retain(library.library); }

// Drops this holder's references and clears the struct, so a second call on the same struct finds
// only null pointers. Pipelines made from the library keep it loaded through their own references.
void destroy_shader_library(Shader_Library* library) {
    if (!library) return;
    _binary_function_release(library->binary_function);
    library_object_release(library->library);
    *library = Shader_Library{};
}

// ---------------------------------------------------------------------------
// Compute pipelines.
//
// A pipeline made here hangs its linkage on the state's release hook: the
// libraries and binary functions it holds, and the functions linked into it
// (the only functions a callable table can take from it).

namespace {

// One function linked into a pipeline. Tables find it by `binary` or by the pair of `library` and
// `name`.
struct Linked_Entry {
    std::string name;
    Library_Object* library = nullptr;          // not retained: see `libraries`
    Binary_Function_Object* binary = nullptr;   // retained when set
    // The address that a callable table copies into its slot.
    Lmk_Void_Function function = nullptr;
};

// What a compute pipeline state keeps alive and can call. The state owns it through
// `release_context`, and _linkage_release frees it.
struct Pipeline_Linkage {
    std::vector<Library_Object*> libraries;  // each retained once
    std::vector<Linked_Entry> linked;
    // Whether this pipeline can serve as the base of a relink.
    bool binary_linking = false;
    // How the functions were linked, as reported by compute_pipeline_linking.
    Pipeline_Linking road = Pipeline_Linking::None;
};

}  // namespace

// Undoes exactly the retains recorded in the two lists, so it also works on a half-filled linkage
// when pipeline creation stops midway.
static void _linkage_release(void* context) {
    Pipeline_Linkage* l = static_cast<Pipeline_Linkage*>(context);
    for (Linked_Entry& e : l->linked) _binary_function_release(e.binary);
    for (Library_Object* lib : l->libraries) library_object_release(lib);
    delete l;
}

// The address of the release hook serves as a type tag: only a state whose hook is
// _linkage_release has a Pipeline_Linkage behind its untyped context. Other states give null,
// which callers treat as having nothing linked.
static Pipeline_Linkage* _linkage_of(const Compute_Pipeline_State* state) {
    if (!state || state->on_release != &_linkage_release) return nullptr;
    return static_cast<Pipeline_Linkage*>(state->release_context);
}

// Takes one reference per list entry. The same library may appear several times, and each
// appearance is released separately.
static void _linkage_add_library(Pipeline_Linkage* l, Library_Object* lib) {
    library_object_retain(lib);
    l->libraries.push_back(lib);
}

// Records a function together with the references it needs: its library always, its binary
// function when set.
static void _linkage_add(Pipeline_Linkage* l, const Linked_Entry& e) {
    _linkage_add_library(l, e.library);
    _binary_function_retain(e.binary);
    l->linked.push_back(e);
}

// Makes the state around a finished linkage; consumes the linkage.
static Pipeline_Error _finish(Lmk_Kernel_Entry entry, std::string_view label, Pipeline_Linkage* linkage,
                              const Shader_Library& lib, Compute_Pipeline* pipeline) {
    Compute_Pipeline_State* state = compute_pipeline_state_create(entry, label);
    if (!state) {
        // The linkage is consumed on this path too, so callers must not release it after a
        // failure.
        _linkage_release(linkage);
        return Pipeline_Error::Creation_Failed;
    }
    // Hook and context are set together, because _linkage_of trusts the context as soon as it sees
    // the hook.
    state->on_release = &_linkage_release;
    state->release_context = linkage;
    pipeline->state = state;
    // Plain copies without a retain: the library stays loaded because every linkage passed in here
    // has already retained it.
    pipeline->library = lib.library;
    pipeline->lib = lib;
    return Pipeline_Error::None;
}

// Kernels are looked up under a prefixed symbol, not their plain name, so an ordinary function of
// that name is not taken for a kernel. The result is null when there is no such symbol.
static Lmk_Kernel_Entry _find_entry(Library_Object* library, std::string_view entry_point) {
    std::string symbol(ENTRY_THUNK_PREFIX);
    symbol.append(entry_point);
    return reinterpret_cast<Lmk_Kernel_Entry>(library_object_symbol(library, symbol));
}

// Asks the base pipeline for a new state with the binary functions added.
// Null when the base does not accept binary functions.
static Pipeline_Linkage* _relink(const Compute_Pipeline_State* base, std::span<Binary_Function_Object* const> binaries,
                                 const Shader_Library& lib) {
    Pipeline_Linkage* from = _linkage_of(base);
    // The base must have been linked for binary functions and must have an entry, which the new
    // pipeline reuses. A null result, here or when memory is refused, makes the caller link anew.
    if (!from || !from->binary_linking || !base->entry) return nullptr;
    Pipeline_Linkage* l = new (std::nothrow) Pipeline_Linkage();
    if (!l) return nullptr;
    _linkage_add_library(l, lib.library);
    // The base may be destroyed before the new pipeline, so its libraries are retained again.
    // Example: a base holding A and B, relinked through A with a binary from C, gives the list A,
    // A, B, C, with four references to release.
    for (Library_Object* lib_ref : from->libraries) _linkage_add_library(l, lib_ref);
    // Inherited entries retain only their binary function, as their libraries were carried over
    // just above. They come first, so they win when a later entry has the same library and name.
    for (const Linked_Entry& e : from->linked) {
        _binary_function_retain(e.binary);
        l->linked.push_back(e);
    }
    for (Binary_Function_Object* b : binaries) _linkage_add(l, {b->name, b->library, b, b->function});
    l->binary_linking = true;
    l->road = Pipeline_Linking::Relinked;
    return l;
}

// Chooses between three ways of linking. If every function is binary, it tries to extend the base
// pipeline, then to link dynamically; in all other cases it resolves the functions by name in
// their libraries.
Pipeline_Error create_compute_pipeline_desc(Device* device, const Compute_Pipeline_Desc& desc,
                                            Compute_Pipeline* pipeline) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(desc.lib.library != nullptr, "Desc.lib is invalid");
    LMK_ASSERT(!desc.entry_point.empty(), "Entry point string must not be empty");
    *pipeline = Compute_Pipeline{};
    const std::vector<Linked_Function>& functions = desc.linked_functions;

    // `all_binary` starts false for an empty list, so a pipeline without functions takes the
    // static road. One binary and one source function give some_binary true and all_binary false:
    // linked by name, yet still open to relinking.
    bool some_binary = false, all_binary = !functions.empty();
    for (const Linked_Function& f : functions) {
        bool binary = f.kind == Linked_Function_Kind::Binary && f.binary_function;
        some_binary = some_binary || binary;
        all_binary = all_binary && binary;
    }
    bool binary_linking = desc.force_binary_linking || some_binary;
    // Not checked yet, because a relink runs the base's entry and can succeed without this kernel
    // in `desc.lib`.
    Lmk_Kernel_Entry entry = _find_entry(desc.lib.library, desc.entry_point);

    if (all_binary) {
        std::vector<Binary_Function_Object*> binaries;
        for (const Linked_Function& f : functions) binaries.push_back(f.binary_function);
        // Re-link the base pipeline.
        if (desc.base_pipeline) {
            // On success the kernel that runs is the base's; `desc.entry_point` serves only as the
            // label of the new state.
            if (Pipeline_Linkage* l = _relink(desc.base_pipeline, binaries, desc.lib))
                return _finish(desc.base_pipeline->entry, desc.entry_point, l, desc.lib, pipeline);
            logging::debug(logging::Category::RHI, "Base pipeline does not accept binary functions; linking %q anew",
                           desc.entry_point);
        }
        // Link the binaries dynamically.
        if (entry) {
            Pipeline_Linkage* l = new (std::nothrow) Pipeline_Linkage();
            if (!l) return Pipeline_Error::Creation_Failed;
            _linkage_add_library(l, desc.lib.library);
            for (Binary_Function_Object* b : binaries) _linkage_add(l, {b->name, b->library, b, b->function});
            l->binary_linking = true;
            l->road = Pipeline_Linking::Dynamic;
            return _finish(entry, desc.entry_point, l, desc.lib, pipeline);
        }
    }
    // Static linking by name.
    if (!entry) {
        // Also reached when all functions are binary but neither a relink nor a kernel was
        // available.
        logging::debug(logging::Category::RHI, "Compute pipeline: no kernel %q in the library", desc.entry_point);
        return Pipeline_Error::Creation_Failed;
    }
    Pipeline_Linkage* l = new (std::nothrow) Pipeline_Linkage();
    if (!l) return Pipeline_Error::Creation_Failed;
    _linkage_add_library(l, desc.lib.library);
    for (const Linked_Function& f : functions) {
        // A function that names no library is looked up in the one that holds the kernel.
        Library_Object* lib = f.library ? f.library : desc.lib.library;
        void* symbol = library_object_symbol(lib, f.name);
        if (!symbol) {
            logging::debug(logging::Category::RHI, "Compute pipeline %q: function %q cannot be linked",
                           desc.entry_point, f.name);
            // One missing function fails the whole pipeline, and the functions already added give
            // back their references here.
            _linkage_release(l);
            return Pipeline_Error::Creation_Failed;
        }
        // The binary is left null even for a function of binary kind, so callable tables can find
        // this entry only by library and name.
        _linkage_add(l, {f.name, lib, nullptr, reinterpret_cast<Lmk_Void_Function>(symbol)});
    }
    l->binary_linking = binary_linking;
    // `road` tells how functions were linked, so it stays None for an empty list even when binary
    // linking is forced.
    l->road = functions.empty() ? Pipeline_Linking::None : Pipeline_Linking::Static;
    return _finish(entry, desc.entry_point, l, desc.lib, pipeline);
}

Pipeline_Error create_compute_pipeline(Device* device, const Shader_Library& library, std::string_view entry_point,
                                       std::span<const std::string> function_names, Compute_Pipeline* pipeline) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(library.library != nullptr, "Shader Library is invalid");
    LMK_ASSERT(!entry_point.empty(), "Entry point string must not be empty");
    Compute_Pipeline_Desc desc;
    desc.lib = library;
    desc.entry_point.assign(entry_point);
    desc.linked_functions.reserve(function_names.size());
    // The functions are marked as source, so the binary function passed along is ignored and each
    // name is resolved statically in `library`.
    for (const std::string& name : function_names)
        desc.linked_functions.push_back(
            {library.library, library.binary_function, name, Linked_Function_Kind::Source});
    return create_compute_pipeline_desc(device, desc, pipeline);
}

// A state without a linkage made here reports None, the same as a pipeline with no linked
// functions.
Pipeline_Linking compute_pipeline_linking(const Compute_Pipeline& pipeline) {
    const Pipeline_Linkage* l = _linkage_of(pipeline.state);
    return l ? l->road : Pipeline_Linking::None;
}

bool compute_pipeline_accepts_binary_functions(const Compute_Pipeline& pipeline) {
    const Pipeline_Linkage* l = _linkage_of(pipeline.state);
    return l && l->binary_linking;
}

// Includes functions inherited from a base: one with two functions, relinked with one more, counts
// three.
u32 compute_pipeline_linked_function_count(const Compute_Pipeline& pipeline) {
    const Pipeline_Linkage* l = _linkage_of(pipeline.state);
    return l ? u32(l->linked.size()) : 0;
}

// ---------------------------------------------------------------------------
// Render pipelines.

Blend_Factor device_blend_factor(Blend_Factor factor) { return u32(factor) > 5 ? Blend_Factor::One : factor; }
// Values out of range fall back to a default instead of failing: 3 is kept, 4 becomes Add.
Blend_Op device_blend_op(Blend_Op op) { return u32(op) > 3 ? Blend_Op::Add : op; }
// Takes a raw number, so the range is checked before the cast: 7 is kept, 8 becomes Less.
Compare_Function device_compare_function(u32 compare) {
    return compare > 7 ? Compare_Function::Less : Compare_Function(compare);
}
// Only formats 1 to 17 pass; 0 and 18 both give Undefined.
Texture_Format device_color_format(Texture_Format format) {
    return u32(format) >= 1 && u32(format) <= 17 ? format : Texture_Format::Undefined;
}

void render_pipeline_state_retain(Render_Pipeline_State* state) {
    if (state) ref_retain(state->refs);
}

// The state holds one library reference, taken at creation, which keeps its stage entry points
// callable until the last holder lets go.
void render_pipeline_state_release(Render_Pipeline_State* state) {
    if (!state || !ref_release(state->refs)) return;
    library_object_release(state->library);
    delete state;
}

// Checks every symbol and layout before allocating, so most failures have nothing to undo. The
// vertex function is required; the fragment function may be left out by giving an empty name.
Pipeline_Error create_render_pipeline(Device* device, const Render_Pipeline_Desc& desc, Render_Pipeline* pipeline) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(desc.lib.library != nullptr, "Shader Library is invalid");
    *pipeline = Render_Pipeline{};
    void* vertex = library_object_symbol(desc.lib.library, desc.vertex_function);
    void* fragment = library_object_symbol(desc.lib.library, desc.fragment_function);
    // A missing fragment function is an error only if one was asked for by name.
    if (!vertex || (!desc.fragment_function.empty() && !fragment)) {
        logging::debug(logging::Category::RHI, "Render pipeline: functions %q / %q cannot be found",
                       desc.vertex_function, desc.fragment_function);
        return Pipeline_Error::Creation_Failed;
    }
    // Each stage needs two more symbols beside the function itself: an entry to call and a layout
    // record, both found by prefixing the function's name.
    auto vertex_entry = reinterpret_cast<Lmk_Vertex_Entry>(
        library_object_symbol(desc.lib.library, std::string(VERTEX_ENTRY_PREFIX) + desc.vertex_function));
    auto vertex_layout = static_cast<const Lmk_Stage_Layout*>(
        library_object_symbol(desc.lib.library, std::string(VERTEX_LAYOUT_PREFIX) + desc.vertex_function));
    Lmk_Fragment_Entry fragment_entry = nullptr;
    const Lmk_Stage_Layout* fragment_layout = nullptr;
    if (fragment) {
        fragment_entry = reinterpret_cast<Lmk_Fragment_Entry>(
            library_object_symbol(desc.lib.library, std::string(FRAGMENT_ENTRY_PREFIX) + desc.fragment_function));
        fragment_layout = static_cast<const Lmk_Stage_Layout*>(
            library_object_symbol(desc.lib.library, std::string(FRAGMENT_LAYOUT_PREFIX) + desc.fragment_function));
    }
    // The function exists but lacks its entry or layout, so it was not declared for this stage.
    // This is logged as an error, unlike a name that is simply missing.
    if (!vertex_entry || !vertex_layout || (fragment && (!fragment_entry || !fragment_layout))) {
        logging::error(logging::Category::RHI, "Render pipeline: %q / %q are not declared as vertex and fragment functions",
                       desc.vertex_function, desc.fragment_function);
        return Pipeline_Error::Creation_Failed;
    }
    // Both stages must agree on the size of the record passed between them. A fragment stage with
    // size 0 is exempt: 48 bytes against 0 is accepted, 48 against 32 is refused.
    if (fragment_layout && fragment_layout->size != 0 && fragment_layout->size != vertex_layout->size) {
        logging::error(logging::Category::RHI,
                       "Render pipeline: the stage record of %q (%d bytes) does not match the result of %q (%d bytes)",
                       desc.fragment_function, fragment_layout->size, desc.vertex_function, vertex_layout->size);
        return Pipeline_Error::Creation_Failed;
    }
    Depth_Stencil_State* depth = nullptr;
    if (desc.depth_enabled) {
        depth = new (std::nothrow) Depth_Stencil_State();
        if (!depth) return Pipeline_Error::Creation_Failed;
        depth->compare = device_compare_function(desc.depth_compare);
        depth->write_enabled = desc.depth_write_enabled;
    }
    Render_Pipeline_State* state = new (std::nothrow) Render_Pipeline_State();
    if (!state) {
        delete depth;
        return Pipeline_Error::Creation_Failed;
    }
    // Retained only after the last step that can fail, so no error path above has to release the
    // library.
    library_object_retain(desc.lib.library);
    state->library = desc.lib.library;
    state->vertex_function = vertex;
    state->fragment_function = fragment;
    state->vertex_entry = vertex_entry;
    // Layouts are copied by value into the state, so later reads need not go through the library's
    // symbols.
    state->vertex_layout = *vertex_layout;
    state->fragment_entry = fragment_entry;
    if (fragment_layout) state->fragment_layout = *fragment_layout;
    state->vertex_name = desc.vertex_function;
    state->fragment_name = desc.fragment_function;
    // Any count other than zero is treated alike: one format and one blend state are stored.
    if (desc.color_attachment_count != 0) {
        state->has_color_attachment = true;
        state->color_format = device_color_format(desc.color_format);
        state->blend.enabled = desc.blending_enabled;
        // With blending off the factors and operations in the description are ignored and the
        // state keeps its defaults.
        if (desc.blending_enabled) {
            state->blend.src_rgb = device_blend_factor(desc.src_rgb_factor);
            state->blend.dst_rgb = device_blend_factor(desc.dst_rgb_factor);
            state->blend.rgb_op = device_blend_op(desc.rgb_op);
            state->blend.src_alpha = device_blend_factor(desc.src_alpha_factor);
            state->blend.dst_alpha = device_blend_factor(desc.dst_alpha_factor);
            state->blend.alpha_op = device_blend_op(desc.alpha_op);
        }
    }
    pipeline->state = state;
    pipeline->depth_stencil = depth;
    return Pipeline_Error::None;
}

// The state is counted and may live on with another holder, but the depth state belongs to this
// struct alone and is deleted at once.
void destroy_render_pipeline(Render_Pipeline* pipeline) {
    if (!pipeline) return;
    render_pipeline_state_release(pipeline->state);
    delete pipeline->depth_stencil;
    *pipeline = Render_Pipeline{};
}

void blend_colors(const Blend_State& blend, const float src[4], const float dst[4], float out[4]) {
    blend_colors_inline(blend, src, dst, out);
}

// ---------------------------------------------------------------------------
// Callable tables.

// The pipeline's handle for a binary function it was linked with.
static Lmk_Void_Function _handle_for_binary(const Pipeline_Linkage* l, const Binary_Function_Object* binary) {
    if (!l) return nullptr;
    // Compares object identity, not names: a binary function compiled again under the same name is
    // a different object and does not match.
    for (const Linked_Entry& e : l->linked)
        if (e.binary == binary) return e.function;
    return nullptr;
}

// The pipeline's handle for a library function linked into it (statically, or
// as a binary function of that library).
static Lmk_Void_Function _handle_for_function(const Pipeline_Linkage* l, const Library_Object* library,
                                              std::string_view name) {
    if (!l) return nullptr;
    // The first match wins. Both library and name must agree, so functions of the same name in two
    // libraries stay apart.
    for (const Linked_Entry& e : l->linked)
        if (e.library == library && e.name == name) return e.function;
    return nullptr;
}

// Fills one slot per requested function, in order, and publishes the table in the resource heap. A
// function that is not linked into the pipeline does not fail the call; its slot stays empty.
Callable_Table_Error create_callable_table_desc(Device* device, const Compute_Pipeline& pipeline,
                                                std::span<const Linked_Function> functions, Callable_Table* table) {
    LMK_ASSERT(device != nullptr, "Device is nil");
    LMK_ASSERT(device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(pipeline.state != nullptr, "Pipeline is invalid");
    LMK_ASSERT(!functions.empty(), "Functions list must not be empty");
    *table = Callable_Table{};
    Callable_Table_Object* object = new (std::nothrow) Callable_Table_Object();
    if (!object) return Callable_Table_Error::Creation_Failed;
    object->functions.assign(functions.size(), nullptr);
    const Pipeline_Linkage* linkage = _linkage_of(pipeline.state);
    for (size_t i = 0; i < functions.size(); ++i) {
        const Linked_Function& f = functions[i];
        Lmk_Void_Function handle = nullptr;
        if (f.kind == Linked_Function_Kind::Binary && f.binary_function)
            handle = _handle_for_binary(linkage, f.binary_function);
        // A binary function that was not found by identity gets a second try by name, like a
        // source function.
        if (!handle) {
            Library_Object* lib = f.library ? f.library : pipeline.library;
            // Being present in the library is not enough: the handle must come from the pipeline's
            // linkage. A function that was compiled but never linked gives null.
            if (lib && library_object_symbol(lib, f.name)) handle = _handle_for_function(linkage, lib, f.name);
        }
        object->functions[i] = handle;  // empty slots call the stub
    }
    object->view.kind = LMK_OBJECT_KIND_FUNCTION_TABLE;
    object->view.count = u32(object->functions.size());
    // The view points into the vector's storage, so `functions` must not be resized from here on.
    object->view.functions = object->functions.data();
    u32 slot = 0;
    // The slot is taken before the pipeline is retained, so this failure only has to delete the
    // object.
    if (!descriptor_slot_take(device, Descriptor_Heap_Kind::Resources, &slot)) {
        delete object;
        return Callable_Table_Error::Creation_Failed;
    }
    // The table calls code that the pipeline's linkage keeps loaded, so it holds the state for its
    // whole life.
    compute_pipeline_state_retain(pipeline.state);
    object->pipeline = pipeline.state;
    // The heap is given the address of the view inside the heap-allocated object, which stays put
    // when the Callable_Table struct is copied.
    descriptor_slot_write(device, Descriptor_Heap_Kind::Resources, slot, &object->view);
    table->device = device;
    table->table = object;
    table->slot = slot;
    return Callable_Table_Error::None;
}

Callable_Table_Error create_callable_table(Device* device, const Compute_Pipeline& pipeline,
                                           std::span<const std::string> function_names, Callable_Table* table) {
    LMK_ASSERT(device != nullptr && device->cpu != nullptr, "Device is invalid");
    LMK_ASSERT(pipeline.state != nullptr, "Compute Pipeline is invalid");
    LMK_ASSERT(!function_names.empty(), "Function names list must not be empty");
    LMK_ASSERT(pipeline.library != nullptr, "Pipeline library reference is invalid");
    std::vector<Linked_Function> functions;
    functions.reserve(function_names.size());
    // Uses the library the pipeline was created with. Names are marked as source, so they are
    // matched by library and name only.
    for (const std::string& name : function_names)
        functions.push_back({pipeline.lib.library, pipeline.lib.binary_function, name, Linked_Function_Kind::Source});
    return create_callable_table_desc(device, pipeline, functions, table);
}

void destroy_callable_table(Callable_Table* table) {
    if (!table || !table->table) return;
    // The slot goes back first, while the view it refers to still exists. Releasing the pipeline
    // may in turn free its linkage and unload libraries, and the object is deleted last because it
    // holds that pointer.
    descriptor_slot_give_back(table->device, Descriptor_Heap_Kind::Resources, table->slot);
    compute_pipeline_state_release(table->table->pipeline);
    delete table->table;
    *table = Callable_Table{};
}

void residency_set_add_callable_table(Residency_Set set, const Callable_Table& table) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    LMK_ASSERT(table.table != nullptr, "Callable_Table is invalid");
    // The table is known to the set by the address of its view; removal passes the same address,
    // so it must come before the table is destroyed.
    residency_set_add_allocation(set, &table.table->view);
}

void residency_set_remove_callable_table(Residency_Set set, const Callable_Table& table) {
    LMK_ASSERT(set.handle != nullptr, "Residency_Set is invalid");
    LMK_ASSERT(table.table != nullptr, "Callable_Table is invalid");
    residency_set_remove_allocation(set, &table.table->view);
}

}  // namespace rhi
