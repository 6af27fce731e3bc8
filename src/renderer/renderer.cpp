// The GPU program of the renderer: the kernel library and its pipelines, the
// material function table with per-material libraries for live edits, and
// the specialised variants of `shade`.
#include "renderer/renderer.h"
#include "renderer/renderer_internal.h"

#include "renderer/kernel_family.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "common/assert.h"
#include "common/busy.h"
#include "common/cpu.h"
#include "common/env_switch.h"
#include "common/format.h"
#include "common/hash.h"
#include "common/workers.h"
#include "ir_scene/gpu/derived_attributes.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "renderer/material_ir/msl_emit.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/fence.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/residency_set.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "rhi/shader_cpu.h"

namespace renderer {

size_t Kernel_Specialization_Key_Hash::operator()(const Kernel_Specialization_Key& k) const {
    uint8_t bytes[6];
    std::memcpy(bytes, &k, 6);
    return size_t(fnv1a64(std::string_view(reinterpret_cast<const char*>(bytes), 6)));
}

static constexpr const char* GREY_DIFFUSE_BODY =
    "    (void)ResourceDescriptorHeap;\n"
    "    thread LobeClosure& lobe = payload.lobes[0];\n"
    "    lobe.spectral_weight = uplift_rgb_to_spectrum(float3(0.8f, 0.8f, 0.8f), ctx.wavelengths);\n"
    "    lobe.extra_data = float4(0.0f);\n"
    "    lobe.normal = ctx.normal;\n"
    "    lobe.roughness = packed_float2(0.0f, 0.0f);\n"
    "    lobe.ior = 1.0f;\n"
    "    lobe.sample_weight = 1.0f;\n"
    "    lobe.type = Lobe_Type::Diffuse_EON;\n"
    "    lobe.flags = 0;\n"
    "    lobe.reserved[0] = 0;\n"
    "    lobe.reserved[1] = 0;\n"
    "    payload.lobe_count = 1u;\n"
    "    payload.flags = 0u;\n"
    "    payload.emission = float4(0.0f);\n"
    "}\n";

std::string fallback_material_function(std::string_view name) {
    std::string s = "[[visible]] void ";
    s += name;
    s += "(thread const ShadingContext& ctx, thread MaterialPayload& payload, "
         "ResourceDescriptorHeap_t ResourceDescriptorHeap) {\n";
    s += GREY_DIFFUSE_BODY;
    return s;
}

std::string default_material_function() { return "\n" + fallback_material_function("evaluate_material_0"); }

std::string specialization_defines(const Kernel_Specialization_Key& k) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "#define CUSTOM_EVALUATE_MATERIAL_0 1\n#define LUMAREK_SPECIALIZED 1\n"
                  "#define LUMAREK_SPEC_DEBUG_MODE %uu\n#define LUMAREK_SPEC_USE_LIGHT_TREE %d\n"
                  "#define LUMAREK_SPEC_USE_RADIANCE_CLAMP %d\n#define LUMAREK_SPEC_HAS_INFINITE_LIGHTS %d\n"
                  "#define LUMAREK_SPEC_HAS_PORTALS %d\n#define LUMAREK_SPEC_HAS_TRANSPARENCY %d\n",
                  unsigned(k.debug_mode), int(k.use_light_tree), int(k.use_radiance_clamp),
                  int(k.has_infinite_lights), int(k.has_portals), int(k.has_transparency));
    return buf;
}

std::string kernel_family_source(const Kernel_Specialization_Key* key) {
    std::string s = key ? specialization_defines(*key) : std::string("#define CUSTOM_EVALUATE_MATERIAL_0 1\n");
    s += kernel_source_text();
    s += default_material_function();
    return s;
}

static std::string _material_name(size_t i) { return "evaluate_material_" + std::to_string(i); }

void renderer_queue_drain(rhi::Queue* queue) {
    if (!queue || !queue->queue) return;
    // A fresh event signalled behind everything committed so far.
    rhi::Shared_Event* event = rhi::shared_event_create();
    if (!event) return;
    rhi::Fence fence{event};
    rhi::queue_signal_fence(queue, &fence, 1);
    while (!rhi::fence_wait(&fence, 1, rhi::QUEUE_WAIT_TIMEOUT_MS))
        logging::warn(logging::Category::Renderer, "The render queue has not drained after %v ms; still waiting",
                      rhi::QUEUE_WAIT_TIMEOUT_MS);
    rhi::shared_event_release(event);
}

// ---------------------------------------------------------------------------
// Creation and destruction.

Render_Error renderer_init(Renderer* r, rhi::Device* device, std::string_view source,
                           std::span<const std::string> function_names, std::pmr::memory_resource* allocator) {
    if (!device || !rhi::device_supports_raytracing(device)) return Render_Error::Device_Not_Supported;
    *r = Renderer();
    r->device = device;
    std::string generic;
    if (source.empty()) {
        generic = kernel_family_source(nullptr);
        source = generic;
    }
    rhi::Shader_Error compiled = rhi::Shader_Error::None;
    common::run_busy_step("Compiling kernels",
                          [&] { compiled = rhi::create_shader_library(device, source, &r->kernel_library); });
    if (compiled != rhi::Shader_Error::None) {
        logging::error(logging::Category::Renderer, "Kernel library could not be created: %s",
                       rhi::enum_name(rhi::Shader_Error::Compilation_Failed));
        r->device = nullptr;
        return Render_Error::Shader_Compilation_Failed;
    }
    std::vector<std::string> names(function_names.begin(), function_names.end());
    if (names.empty()) names.push_back("evaluate_material_0");

    auto fail = [&](const char* message, const char* error) {
        if (message) logging::error(logging::Category::Renderer, "%s: %s", message, error);
        renderer_deinit(r);
        return Render_Error::Pipeline_Creation_Failed;
    };
    rhi::Pipeline_Error pe;
    pe = rhi::create_compute_pipeline(device, r->kernel_library, "initialize_rays", {},
                                      &r->pipelines[PIPELINE_INITIALIZE_RAYS]);
    if (pe != rhi::Pipeline_Error::None) return fail("Failed create_compute_pipeline initialize_rays", rhi::enum_name(pe));
    pe = rhi::create_compute_pipeline(device, r->kernel_library, "hit_rays", {}, &r->pipelines[PIPELINE_HIT_RAYS]);
    if (pe != rhi::Pipeline_Error::None) return fail("Failed create_compute_pipeline hit_rays", rhi::enum_name(pe));
    rhi::Compute_Pipeline_Desc base;
    base.lib = r->kernel_library;
    base.entry_point = "shade";
    base.force_binary_linking = true;
    pe = rhi::create_compute_pipeline_desc(device, base, &r->pipelines[PIPELINE_BASE_SHADE]);
    if (pe != rhi::Pipeline_Error::None) return fail("Failed create_compute_pipeline_desc base shade", rhi::enum_name(pe));
    pe = rhi::create_compute_pipeline(device, r->kernel_library, "shade", names, &r->pipelines[PIPELINE_LINKED_SHADE]);
    if (pe != rhi::Pipeline_Error::None) return fail("Failed create_compute_pipeline shade", rhi::enum_name(pe));
    rhi::Callable_Table_Error te =
        rhi::create_callable_table(device, r->pipelines[PIPELINE_LINKED_SHADE], names, &r->material_table);
    if (te != rhi::Callable_Table_Error::None) return fail("Failed create_callable_table", rhi::enum_name(te));
    r->saved_base_shade = r->pipelines[PIPELINE_BASE_SHADE];
    r->saved_linked_shade = r->pipelines[PIPELINE_LINKED_SHADE];
    r->saved_material_table = r->material_table;
    const struct {
        uint32_t slot;
        const char* entry;
    } rest[] = {{PIPELINE_HIT_SHADOW_RAYS, "hit_shadow_rays"},
                {PIPELINE_PREPARE_INDIRECT_ARGS, "prepare_indirect_args"},
                {PIPELINE_PREPARE_SHADOW_INDIRECT_ARGS, "prepare_shadow_indirect_args"},
                {PIPELINE_RESOLVE_ACCUMULATION, "resolve_accumulation"}};
    for (const auto& p : rest)
        if (rhi::create_compute_pipeline(device, r->kernel_library, p.entry, {}, &r->pipelines[p.slot]) !=
            rhi::Pipeline_Error::None)
            return fail(nullptr, "");
    r->specialization_cache =
        new Specialization_Cache(allocator ? allocator : std::pmr::get_default_resource());
    r->specialized_active = false;
    r->initialized = true;
    return Render_Error::None;
}

struct Specialization_Build {
    Kernel_Specialization_Key key;
    uint64_t material_version = 0;
    bool all_linked = false;
    std::string source;
    rhi::Shader_Library library;
    rhi::Shader_Error error = rhi::Shader_Error::None;
    std::atomic<bool> done{false};
    rhi::Shader_Compile_Cancel cancel;
    bool cancelled = false;  // by renderer_cancel_specialization: no failure of the text
    std::thread worker;
};

static void _join_build(Renderer* r) {
    Specialization_Build* b = r->pending_specialization;
    if (!b) return;
    if (b->worker.joinable()) b->worker.join();
}

// A build nobody takes any more: its compile is cancelled (the result would
// be thrown away), which leaves nothing in the shader cache.
static void _drop_build(Renderer* r) {
    Specialization_Build* b = r->pending_specialization;
    if (!b) return;
    rhi::shader_compile_cancel(&b->cancel);
    _join_build(r);
    rhi::destroy_shader_library(&b->library);
    delete b;
    r->pending_specialization = nullptr;
}

static void _destroy_entry(Specialized_Pipeline_Entry* e) {
    rhi::destroy_callable_table(&e->table);
    rhi::destroy_compute_pipeline(&e->linked_shade);
    rhi::destroy_compute_pipeline(&e->base_shade);
    rhi::destroy_shader_library(&e->library);
}

void renderer_deinit(Renderer* r) {
    _drop_build(r);
    if (r->entry_active) {
        r->pipelines[PIPELINE_BASE_SHADE] = r->saved_base_shade;
        r->pipelines[PIPELINE_LINKED_SHADE] = r->saved_linked_shade;
        r->material_table = r->saved_material_table;
        r->entry_active = false;
    }
    if (r->specialization_cache) {
        for (auto& [key, entry] : *r->specialization_cache) _destroy_entry(&entry);
        delete r->specialization_cache;
    }
    rhi::destroy_callable_table(&r->material_table);
    for (rhi::Compute_Pipeline& p : r->pipelines) rhi::destroy_compute_pipeline(&p);
    for (Material_Cache_Entry& e : r->material_cache) rhi::destroy_shader_library(&e.library);
    rhi::destroy_shader_library(&r->kernel_library);
    *r = Renderer();
}

// ---------------------------------------------------------------------------
// Materials.

// Graph and shader dumps: asked for by LUMAREK_DEBUG_MATERIAL ("1" or "true"),
// or by a material log verbosity of Topology or more.
static bool _debug_material_dumps() {
    if (common::env_switch_on("LUMAREK_DEBUG_MATERIAL")) return true;
    return logging::get_category_verbosity(logging::Category::Material) >= logging::Verbosity::Topology;
}

// The meshes drawn with material i, in instance order, once per instance.
static std::vector<gpu_scene::Mesh> _meshes_using(const gpu_scene::Scene& scene, uint32_t material) {
    std::vector<gpu_scene::Mesh> out;
    for (const gpu_scene::Instance& inst : scene.instances) {
        if (inst.mesh_index >= scene.meshes.size()) continue;
        const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
        bool uses = false;
        for (uint32_t b : inst.material_bindings) uses |= b == material;
        for (const gpu_scene::SubMesh& sm : mesh.submeshes) uses |= sm.material_index == material;
        if (uses) out.push_back(mesh);
    }
    return out;
}

static std::string _material_text(const gpu_scene::Scene& scene, uint32_t i,
                                  const material_ir::Scene_Attribute_Registry* registry, bool dump) {
    const std::string name = _material_name(i);
    const gpu_scene::Material& m = scene.materials[i];
    if (m.graph.nodes.empty()) return fallback_material_function(name);
    std::vector<gpu_scene::Mesh> meshes = _meshes_using(scene, i);
    if (dump) {
        std::string picture;
        nodes::node_graph_dump(&m.graph, picture, logging::Verbosity::Exhaustive);
        logging::info(logging::Category::Material, "Internal Node Graph After Subgraph Expansion (Material %v: %q):\n%s",
                      int64_t(i), std::string_view(m.name), picture);
    }
    std::pmr::string text = material_ir::emit_msl_material(&m.graph, int32_t(i), nullptr, registry, meshes);
    if (dump) material_ir::msl_shader_dump(int32_t(i), m.name, name, text);
    return std::string(text);
}

static void _refresh_pointiness(gpu_scene::Scene* scene, const material_ir::Scene_Attribute_Registry& registry) {
    if (!registry.ids_by_name.count("Pointiness")) return;
    for (gpu_scene::Mesh& mesh : scene->meshes) ir_scene::attach_mesh_pointiness(&mesh, nullptr);
}

static Kernel_Specialization_Key _key_for(const Render_Settings& s, uint32_t light_tree_nodes, uint32_t infinite_lights,
                                          uint32_t portals, bool transparency);

// The key `renderer_build_specialization_key` will give once the scene is
// uploaded: the upload counts the same lights, infinite lights, portals and
// transparent materials (the graphs are expanded by now). A light set whose
// tree turns out empty leaves a key the library still serves.
static Kernel_Specialization_Key _expected_key(const Render_Settings& s, const gpu_scene::Scene& scene) {
    bool transparency = false;
    for (const gpu_scene::Material& m : scene.materials)
        transparency |= m.transparent || material_ir::material_has_transparency(&m.graph);
    return _key_for(s, scene.lights.empty() ? 0u : 1u, uint32_t(scene.infinite_lights.size()),
                    uint32_t(scene.portals.size()), transparency);
}

static Render_Error _link_materials(Renderer* r, std::vector<Material_Cache_Entry> next,
                                    std::vector<rhi::Shader_Library>& fresh, Scene_GPU* scene_gpu);
static bool _compile_materials(rhi::Device* device, std::span<const std::string> texts,
                               const std::vector<size_t>& todo, size_t units, std::vector<rhi::Shader_Library>* out,
                               const std::function<void()>& extra);
static size_t _cached_material_split(rhi::Device* device, std::span<const std::string> texts,
                                     const std::vector<size_t>& todo, size_t units,
                                     std::vector<rhi::Shader_Library>* held);

Render_Error renderer_init_for_scene(Renderer* r, rhi::Device* device, gpu_scene::Scene* scene,
                                     std::pmr::memory_resource* allocator,
                                     material_ir::Scene_Attribute_Registry* registry_out, bool* registry_made,
                                     const Render_Settings* settings) {
    if (registry_made) *registry_made = false;
    if (scene->materials.empty()) return renderer_init(r, device, {}, {}, allocator);
    for (gpu_scene::Material& m : scene->materials)
        if (!m.graph.nodes.empty()) nodes::node_group_expand(&m.graph, scene->subgraphs);
    material_ir::Scene_Attribute_Registry registry =
        material_ir::scene_attribute_registry_create(registry_out ? allocator : nullptr);
    for (const gpu_scene::Material& m : scene->materials)
        if (!m.graph.nodes.empty()) material_ir::collect_requested_attributes(&m.graph, &registry);
    _refresh_pointiness(scene, registry);

    logging::Log_Scope scope = logging::begin_scope(logging::Category::Renderer, "Scene Material Compilation");
    const bool dump = _debug_material_dumps();
    const size_t n = scene->materials.size();
    std::vector<std::string> texts(n);
    for (uint32_t i = 0; i < n; ++i) texts[i] = _material_text(*scene, i, &registry, dump);

    // The kernels hold no material: one library per switch family serves
    // every scene and stays in the shader cache across scenes, and the
    // scene's materials are libraries of their own, linked through the
    // table. The family of the key the scene will ask for when the cache has
    // it; else the generic family when the cache has that (it serves every
    // key; the key's own kernels then build off the main thread while
    // samples run); else the key's family, compiled beside the materials.
    Kernel_Specialization_Key key;
    if (settings) key = _expected_key(*settings, *scene);
    bool specialized = settings != nullptr;
    std::string kernel_source = kernel_family_source(specialized ? &key : nullptr);
    rhi::Shader_Library kernels;  // keeps the kernel library loaded until renderer_init takes it up
    rhi::Shader_Compile_Control cached;
    cached.cache_only = true;
    // A device that cannot run the kernels compiles nothing (renderer_init says why).
    const bool device_ok = device && rhi::device_supports_raytracing(device);
    if (device_ok && rhi::create_shader_library(device, kernel_source, &kernels, &cached) != rhi::Shader_Error::None &&
        specialized) {
        std::string generic = kernel_family_source(nullptr);
        if (rhi::create_shader_library(device, generic, &kernels, &cached) == rhi::Shader_Error::None) {
            specialized = false;
            kernel_source = std::move(generic);
        }
    }
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    std::vector<rhi::Shader_Library> made;
    bool compiled = false;
    // Specialised text that does not compile leaves the generic text to try
    // (with the materials again, whichever of them failed).
    for (int attempt = 0; attempt < 2 && !compiled && device_ok; ++attempt) {
        if (attempt == 1) {
            if (!specialized) break;
            specialized = false;
            rhi::destroy_shader_library(&kernels);
            kernel_source = kernel_family_source(nullptr);
        }
        rhi::Shader_Error kernel_error = rhi::Shader_Error::None;
        std::function<void()> compile_kernels;
        if (!kernels.library)
            compile_kernels = [&] { kernel_error = rhi::create_shader_library(device, kernel_source, &kernels); };
        // The materials share the processors the kernel compile leaves; so
        // also when the kernels come from the cache, which keeps the
        // libraries' texts (and so their cache entries) those of a cold start.
        // A start on another core count or affinity takes the split an
        // earlier start left in the cache, when one did, instead of
        // compiling its own.
        const uint32_t cpus = common::usable_cpu_count();
        std::vector<rhi::Shader_Library> cached;
        const size_t units = _cached_material_split(device, texts, all, cpus > 1 ? cpus - 1 : 1, &cached);
        const bool materials_ok = _compile_materials(device, texts, all, units, &made, compile_kernels);
        for (rhi::Shader_Library& l : cached) rhi::destroy_shader_library(&l);
        compiled = materials_ok && kernel_error == rhi::Shader_Error::None;
        if (!compiled)
            for (rhi::Shader_Library& l : made) rhi::destroy_shader_library(&l);
    }
    Render_Error err = Render_Error::Shader_Compilation_Failed;
    if (compiled || !device_ok) err = renderer_init(r, device, kernel_source, {}, allocator);
    rhi::destroy_shader_library(&kernels);
    if (registry_out) {
        // Move-constructed so the containers keep the registry's allocator.
        std::destroy_at(registry_out);
        std::construct_at(registry_out, std::move(registry));
        if (registry_made) *registry_made = true;
    } else {
        material_ir::scene_attribute_registry_destroy(&registry);
    }
    if (err == Render_Error::None) {
        std::vector<Material_Cache_Entry> entries(n);
        for (size_t i = 0; i < n; ++i) {
            entries[i].source_hash = fnv1a64(texts[i]);
            entries[i].library = made[i];
        }
        err = _link_materials(r, std::move(entries), made, nullptr);
        if (err != Render_Error::None) renderer_deinit(r);
    } else {
        for (rhi::Shader_Library& l : made) rhi::destroy_shader_library(&l);
    }
    if (err != Render_Error::None) {
        // The caller says why in its own words; the error's name is for
        // developers.
        logging::debug(logging::Category::Renderer, "Scene material compilation: %s", enum_name(err));
        logging::end_scope(scope, false, "");
        return err;
    }
    if (specialized) {
        r->library_key = r->active_key = key;
        r->library_specialized = r->specialized_active = true;
    }
    logging::end_scope(scope, true, "");
    return Render_Error::None;
}

static bool _entry_usable(const Renderer& r, const Material_Cache_Entry& e) {
    return e.source_hash != 0 && (e.library.library != nullptr || r.kernel_library.library != nullptr);
}

static void _swap_table_residency(Scene_GPU* scene, const rhi::Callable_Table& out, const rhi::Callable_Table& in) {
    if (!scene || !scene->residency_set.handle) return;
    if (out.table) rhi::residency_set_remove_callable_table(scene->residency_set, out);
    if (in.table) rhi::residency_set_add_callable_table(scene->residency_set, in);
    rhi::residency_set_commit(scene->residency_set);
}

// Every material library begins with the material prefix: it is parsed once
// per machine, not once per library.
static rhi::Shader_Compile_Control _material_compile_control() {
    rhi::Shader_Compile_Control control;
    control.shared_prefix = material_library_text();
    return control;
}

// The text of library `k` of the materials `todo` (indexes into `texts`)
// split into `units` libraries: the material prefix and the functions of
// materials todo[k], todo[k + units], ...
static std::string _material_library_source(std::span<const std::string> texts, const std::vector<size_t>& todo,
                                            size_t units, size_t k) {
    std::string source(material_library_text());
    for (size_t m = k; m < todo.size(); m += units) {
        source += texts[todo[m]];
        source += "\n";
    }
    return source;
}

// The split of the materials `todo` into libraries to compile: `units`
// libraries, unless the shader cache holds none of those but every library
// of another split, which an earlier start on another number of processors
// compiled (the number of libraries follows the processors a start may use).
// The libraries of the split chosen that the cache holds are loaded into
// `held`, so that the compile finds them loaded; the caller releases them.
static size_t _cached_material_split(rhi::Device* device, std::span<const std::string> texts,
                                     const std::vector<size_t>& todo, size_t units,
                                     std::vector<rhi::Shader_Library>* held) {
    // Splits into more libraries than materials are the split into one each,
    // and no start splits for more processors than these.
    constexpr size_t MOST_UNITS = 64;
    const size_t n = todo.size();
    units = std::max<size_t>(1, std::min(units, n));
    if (!device || n == 0) return units;
    rhi::Shader_Compile_Control control = _material_compile_control();
    control.cache_only = true;
    // Whether every library of the split into `u` is in the cache (they are
    // held when so); stops at the first one missing.
    auto cached = [&](size_t u) {
        for (size_t k = 0; k < u; ++k) {
            rhi::Shader_Library lib;
            if (rhi::create_shader_library(device, _material_library_source(texts, todo, u, k), &lib, &control) !=
                rhi::Shader_Error::None) {
                for (rhi::Shader_Library& l : *held) rhi::destroy_shader_library(&l);
                held->clear();
                return false;
            }
            held->push_back(lib);
        }
        return true;
    };
    if (cached(units)) return units;
    for (size_t u = 1; u <= std::min(n, MOST_UNITS); ++u)
        if (u != units && cached(u)) return u;
    return units;
}

// The material texts `todo` (indexes into `texts`) compiled in parallel into
// `units` libraries (materials i, i + units, ... share one; each library's
// text is the material prefix and its materials' functions), together with
// `extra` (another compile to run beside them, such as the kernels). out[k]
// is todo[k]'s record: its own reference to its library and its function.
// False, with nothing made, when a library does not compile.
static bool _compile_materials(rhi::Device* device, std::span<const std::string> texts,
                               const std::vector<size_t>& todo, size_t units, std::vector<rhi::Shader_Library>* out,
                               const std::function<void()>& extra) {
    units = std::max<size_t>(1, std::min(units, todo.size()));
    std::vector<rhi::Shader_Library> libraries(units);
    std::vector<rhi::Shader_Error> errors(units, rhi::Shader_Error::None);
    const size_t jobs = units + (extra ? 1 : 0);
    rhi::Shader_Compile_Control control = _material_compile_control();
    // Progress counts materials, the unit the user knows (a scene of 15
    // materials in 7 libraries reads "3/15", not "1/7").
    std::atomic<uint64_t> claimed{0}, materials_done{0};
    auto work = [&] {
        for (uint64_t k; (k = claimed.fetch_add(1)) < jobs;) {
            // The extra compile (the longest) is claimed first.
            if (extra && k == 0) {
                extra();
            } else {
                const size_t u = extra ? k - 1 : k;
                const std::string source = _material_library_source(texts, todo, units, u);
                errors[u] = rhi::create_shader_library(device, source, &libraries[u], &control);
                materials_done.fetch_add((todo.size() - u + units - 1) / units);
            }
        }
    };
    auto run = [&] {
        const size_t helpers = std::min<size_t>(jobs, common::usable_cpu_count()) - 1;
        std::vector<std::thread> pool;
        // The threads that started take the share of those that could not.
        for (size_t t = 0; t < helpers; ++t)
            if (!common::start_worker(&pool, work)) break;
        work();
        for (std::thread& t : pool) t.join();
    };
    if (extra) {
        common::run_busy_step("Compiling kernels", run);
    } else {
        common::run_busy_step("Compiling materials", run, [&](uint64_t* done, uint64_t* total) {
            *done = materials_done.load();
            *total = todo.size();
        });
    }
    bool ok = true;
    for (rhi::Shader_Error e : errors) ok &= e == rhi::Shader_Error::None;
    out->assign(todo.size(), rhi::Shader_Library());
    for (size_t k = 0; ok && k < todo.size(); ++k) {
        rhi::Shader_Library& lib = (*out)[k];
        lib.library = libraries[k % units].library;
        rhi::shader_library_retain(lib);
        rhi::compile_shader_binary_function(device, &lib, _material_name(todo[k]));
    }
    for (rhi::Shader_Library& l : libraries) rhi::destroy_shader_library(&l);
    return ok;
}

static Render_Error _link_materials(Renderer* r, std::vector<Material_Cache_Entry> next,
                                    std::vector<rhi::Shader_Library>& fresh, Scene_GPU* scene_gpu);

// Functions compiled beforehand (renderer_material_compile_begin): per
// material, the hash of the text compiled and its library.
struct Precompiled {
    std::vector<uint64_t> hashes;
    std::vector<rhi::Shader_Library> libraries;
};

static Render_Error _reload_material_functions_from(Renderer* r, std::span<const std::string> texts,
                                                    Scene_GPU* scene_gpu, uint32_t* recompiled, Precompiled* pre);

Render_Error _reload_material_functions(Renderer* r, std::span<const std::string> texts, Scene_GPU* scene_gpu,
                                        uint32_t* recompiled) {
    return _reload_material_functions_from(r, texts, scene_gpu, recompiled, nullptr);
}

static Render_Error _reload_material_functions_from(Renderer* r, std::span<const std::string> texts,
                                                    Scene_GPU* scene_gpu, uint32_t* recompiled, Precompiled* pre) {
    const size_t n = texts.size();
    // Work on a copy of the cache: nothing of the renderer changes until every
    // compile and the relink have succeeded, so a failed reload can be retried.
    std::vector<Material_Cache_Entry> next(n);
    for (size_t i = 0; i < n && i < r->material_cache.size(); ++i) next[i] = r->material_cache[i];
    std::vector<rhi::Shader_Library> fresh;  // libraries this call made
    bool changed = n != r->material_cache.size();
    *recompiled = 0;
    std::vector<size_t> todo;
    for (size_t i = 0; i < n; ++i) {
        if (texts[i].empty()) continue;
        const Material_Cache_Entry& e = next[i];
        if (fnv1a64(texts[i]) == e.source_hash && _entry_usable(*r, e)) continue;
        todo.push_back(i);
    }
    // A function compiled beforehand from the same text is taken as it is.
    if (pre)
        std::erase_if(todo, [&](size_t i) {
            if (i >= pre->libraries.size() || !pre->libraries[i].library || pre->hashes[i] != fnv1a64(texts[i]))
                return false;
            fresh.push_back(pre->libraries[i]);
            pre->libraries[i] = rhi::Shader_Library{};
            next[i].source_hash = pre->hashes[i];
            next[i].library = fresh.back();
            ++*recompiled;
            changed = true;
            return true;
        });
    // Each changed material compiles alone, by its own text.
    std::vector<rhi::Shader_Library> made;
    if (!todo.empty() && !_compile_materials(r->device, texts, todo, todo.size(), &made, {})) {
        for (rhi::Shader_Library& l : fresh) rhi::destroy_shader_library(&l);
        return Render_Error::Shader_Compilation_Failed;
    }
    for (size_t k = 0; k < todo.size(); ++k) {
        fresh.push_back(made[k]);
        Material_Cache_Entry& e = next[todo[k]];
        e.source_hash = fnv1a64(texts[todo[k]]);
        e.library = made[k];
        ++*recompiled;
        changed = true;
    }
    if (!changed && r->saved_linked_shade.state) return Render_Error::None;
    return _link_materials(r, std::move(next), fresh, scene_gpu);
}

// Links `shade` and the table with the material functions of `next` (material
// i's library, the kernel library's function where an entry has none) and
// makes them the renderer's; `fresh` are the libraries the caller made for
// `next`, destroyed on failure. The entries `next` replaces are released once
// the queue no longer runs their code.
static Render_Error _link_materials(Renderer* r, std::vector<Material_Cache_Entry> next,
                                    std::vector<rhi::Shader_Library>& fresh, Scene_GPU* scene_gpu) {
    const size_t n = next.size();
    rhi::Queue* queue = scene_gpu ? &scene_gpu->queue : nullptr;
    auto drop_fresh = [&] {
        for (rhi::Shader_Library& l : fresh) rhi::destroy_shader_library(&l);
    };
    std::vector<rhi::Linked_Function> functions(n);
    bool all_binary = true;
    uint64_t stamp = common::FNV1A64_OFFSET;
    for (size_t i = 0; i < n; ++i) {
        stamp = common::fnv1a64_step(stamp, next[i].source_hash);
        const rhi::Shader_Library& lib = next[i].library.library ? next[i].library : r->kernel_library;
        functions[i].library = lib.library;
        functions[i].binary_function = next[i].library.library ? lib.binary_function : nullptr;
        functions[i].name = _material_name(i);
        functions[i].kind = rhi::Linked_Function_Kind::Binary;
        all_binary &= functions[i].binary_function != nullptr;
    }
    rhi::Compute_Pipeline_Desc desc;
    desc.lib = r->kernel_library;
    desc.entry_point = "shade";
    desc.linked_functions = functions;
    if (all_binary) desc.base_pipeline = r->saved_base_shade.state;
    rhi::Compute_Pipeline shade;
    rhi::Callable_Table table;
    if (rhi::create_compute_pipeline_desc(r->device, desc, &shade) != rhi::Pipeline_Error::None) {
        drop_fresh();
        return Render_Error::Pipeline_Creation_Failed;
    }
    if (rhi::create_callable_table_desc(r->device, shade, functions, &table) != rhi::Callable_Table_Error::None) {
        rhi::destroy_compute_pipeline(&shade);
        drop_fresh();
        return Render_Error::Pipeline_Creation_Failed;
    }
    _deactivate_specialized_pipeline(r, scene_gpu);
    renderer_queue_drain(queue);
    _swap_table_residency(scene_gpu, r->material_table, table);
    rhi::destroy_callable_table(&r->material_table);
    rhi::destroy_compute_pipeline(&r->pipelines[PIPELINE_LINKED_SHADE]);
    r->pipelines[PIPELINE_LINKED_SHADE] = shade;
    r->material_table = table;
    r->saved_linked_shade = shade;
    r->saved_material_table = table;
    r->material_version = stamp;
    // The replaced libraries go only now, once nothing the queue may run
    // points into them.
    for (size_t i = 0; i < r->material_cache.size(); ++i) {
        const bool kept = i < n && next[i].library.library == r->material_cache[i].library.library &&
                          next[i].library.binary_function == r->material_cache[i].library.binary_function;
        if (!kept) rhi::destroy_shader_library(&r->material_cache[i].library);
    }
    r->material_cache = std::move(next);
    return Render_Error::None;
}

static Render_Error _reload_materials(Renderer* r, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                      material_ir::Scene_Attribute_Registry* registry, int32_t material_index,
                                      uint32_t* recompiled_out, Precompiled* pre);

Render_Error renderer_reload_materials(Renderer* r, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                       material_ir::Scene_Attribute_Registry* registry, int32_t material_index,
                                       uint32_t* recompiled_out) {
    return _reload_materials(r, scene, scene_gpu, registry, material_index, recompiled_out, nullptr);
}

static Render_Error _reload_materials(Renderer* r, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                      material_ir::Scene_Attribute_Registry* registry, int32_t material_index,
                                      uint32_t* recompiled_out, Precompiled* pre) {
    if (recompiled_out) *recompiled_out = 0;
    if (!r->initialized || !r->device) return Render_Error::Invalid_Parameter;
    logging::Log_Scope scope = logging::begin_scope(logging::Category::Renderer, "Live Material Reload");
    const size_t material_count = scene->materials.size();
    const size_t n = std::max<size_t>(material_count, 1);
    const size_t registry_size_before = registry ? registry->entries.size() : 0;
    const bool dump = _debug_material_dumps();

    // The texts to consider; empty for a material the call leaves alone.
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; ++i) {
        const bool usable = i < r->material_cache.size() && _entry_usable(*r, r->material_cache[i]);
        if (material_index >= 0 && size_t(material_index) != i && usable) continue;
        if (i < material_count) {
            if (registry && !scene->materials[i].graph.nodes.empty())
                material_ir::collect_requested_attributes(&scene->materials[i].graph, registry);
            texts[i] = _material_text(*scene, uint32_t(i), registry, dump);
        } else {
            texts[i] = fallback_material_function(_material_name(i));
        }
    }
    size_t considered = 0;
    for (size_t i = 0; i < material_count; ++i) considered += !texts[i].empty();
    uint32_t recompiled = 0;
    Render_Error err = _reload_material_functions_from(r, texts, scene_gpu, &recompiled, pre);
    if (err != Render_Error::None) {
        logging::end_scope(scope, false, common::format("%v/%v materials recompiled", 0, material_count));
        return err;
    }
    if (registry && registry->entries.size() > registry_size_before) _refresh_pointiness(scene, *registry);
    bool transparent = false;
    for (const gpu_scene::Material& m : scene->materials)
        transparent |= m.transparent || material_ir::material_has_transparency(&m.graph);
    if (scene_gpu) scene_gpu->has_transparency = transparent;
    if (scene_gpu && scene_gpu->material_uniforms_heap.buffer)
        scene_gpu_update_material_uniforms(r, scene_gpu, *scene, material_index);
    // A material asked for whose text did not change keeps its program: the
    // summary says so rather than counting it as neither.
    const size_t kept = considered > recompiled ? considered - recompiled : 0;
    std::string summary = common::format("%v/%v materials recompiled", recompiled, material_count);
    if (kept > 0) summary += common::format(", %v unchanged (program kept)", kept);
    logging::end_scope(scope, true, summary);
    if (recompiled_out) *recompiled_out = recompiled;
    return Render_Error::None;
}

struct Material_Compile {
    std::vector<std::string> texts;  // per material; empty where nothing is compiled
    std::vector<size_t> todo;
    std::vector<rhi::Shader_Library> made;  // made[k] is todo[k]'s
    bool ok = false;
    std::atomic<bool> done{false};
    std::thread worker;
};

Material_Compile* renderer_material_compile_begin(Renderer* r, const gpu_scene::Scene& scene,
                                                  material_ir::Scene_Attribute_Registry* registry,
                                                  std::span<const int32_t> which) {
    if (!r->initialized || !r->device) return nullptr;
    auto c = std::make_unique<Material_Compile>();
    c->texts.resize(scene.materials.size());
    for (int32_t m : which) {
        if (m < 0 || size_t(m) >= scene.materials.size()) continue;
        const size_t i = size_t(m);
        if (registry && !scene.materials[i].graph.nodes.empty())
            material_ir::collect_requested_attributes(&scene.materials[i].graph, registry);
        std::string text = _material_text(scene, uint32_t(i), registry, false);
        const bool current = i < r->material_cache.size() && _entry_usable(*r, r->material_cache[i]) &&
                             fnv1a64(text) == r->material_cache[i].source_hash;
        if (current || !c->texts[i].empty()) continue;
        c->texts[i] = std::move(text);
        c->todo.push_back(i);
    }
    if (c->todo.empty()) return nullptr;
    Material_Compile* compile = c.get();
    rhi::Device* device = r->device;
    try {
        compile->worker = std::thread([compile, device] {
            common::lower_this_thread_priority();
            try {
                compile->ok = _compile_materials(device, compile->texts, compile->todo, compile->todo.size(),
                                                 &compile->made, {});
            } catch (const std::bad_alloc&) {
                compile->ok = false;
            }
            compile->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return c.release();
}

bool renderer_material_compile_done(const Material_Compile* c) {
    return c && c->done.load(std::memory_order_acquire);
}

void renderer_material_compile_abandon(Material_Compile* c) {
    if (!c) return;
    if (c->worker.joinable()) c->worker.join();
    for (rhi::Shader_Library& l : c->made) rhi::destroy_shader_library(&l);
    delete c;
}

Render_Error renderer_material_compile_finish(Renderer* r, gpu_scene::Scene* scene, Scene_GPU* scene_gpu,
                                              material_ir::Scene_Attribute_Registry* registry, Material_Compile* c,
                                              int32_t material_index, uint32_t* recompiled) {
    if (c->worker.joinable()) c->worker.join();
    Precompiled pre;
    if (c->ok) {
        pre.hashes.assign(c->texts.size(), 0);
        pre.libraries.assign(c->texts.size(), rhi::Shader_Library{});
        for (size_t k = 0; k < c->todo.size(); ++k) {
            pre.hashes[c->todo[k]] = fnv1a64(c->texts[c->todo[k]]);
            pre.libraries[c->todo[k]] = c->made[k];
            c->made[k] = rhi::Shader_Library{};
        }
    }
    const Render_Error e = _reload_materials(r, scene, scene_gpu, registry, material_index, recompiled, &pre);
    for (rhi::Shader_Library& l : pre.libraries) rhi::destroy_shader_library(&l);
    renderer_material_compile_abandon(c);
    return e;
}

bool renderer_material_current(const Renderer& r, const gpu_scene::Scene& scene,
                               const material_ir::Scene_Attribute_Registry* registry, int32_t m) {
    if (m < 0 || size_t(m) >= scene.materials.size() || size_t(m) >= r.material_cache.size()) return false;
    const Material_Cache_Entry& e = r.material_cache[size_t(m)];
    return _entry_usable(r, e) && fnv1a64(_material_text(scene, uint32_t(m), registry, false)) == e.source_hash;
}

// ---------------------------------------------------------------------------
// Specialisation.

static Kernel_Specialization_Key _key_for(const Render_Settings& s, uint32_t light_tree_nodes, uint32_t infinite_lights,
                                          uint32_t portals, bool transparency) {
    Kernel_Specialization_Key k;
    k.debug_mode = uint8_t(uint32_t(s.overlays.debug_mode) & 0xff);
    k.use_light_tree = s.integrator.use_light_tree && light_tree_nodes > 0;
    k.use_radiance_clamp = s.integrator.clamp_radiance > 0.0f;
    k.has_infinite_lights = infinite_lights > 0;
    k.has_portals = portals > 0;
    k.has_transparency = transparency && s.integrator.transparent_shadow_steps != 0;
    // The uniforms substitute defaults for a settings block that is not set
    // up; the key follows them so that no code they switch on is left out.
    const bool set_up = s.film.gamma > 1e-4f;
    if (!set_up && s.integrator.rr_min_bounces == 0) {
        k.use_light_tree = light_tree_nodes > 0;
        if (s.integrator.transparent_shadow_steps == 0) k.has_transparency = transparency;
    }
    return k;
}

Kernel_Specialization_Key renderer_build_specialization_key(const Render_Settings& s, const Scene_GPU& scene) {
    return _key_for(s, scene.light_tree_node_count, scene.infinite_light_count, scene.portal_count,
                    scene.has_transparency);
}

// Code specialised for `have` renders what the generic code renders for every
// key with the same debug view and no switch on that `have` has off: each
// switch only ever leaves out code whose run-time condition is false. Only
// `shade` reads the switches, so an entry swaps `shade` (and its table) alone
// and the library's other kernels serve every key.
static bool _covers(const Kernel_Specialization_Key& have, const Kernel_Specialization_Key& want) {
    return have.debug_mode == want.debug_mode && (have.use_light_tree || !want.use_light_tree) &&
           (have.use_radiance_clamp || !want.use_radiance_clamp) &&
           (have.has_infinite_lights || !want.has_infinite_lights) && (have.has_portals || !want.has_portals) &&
           (have.has_transparency || !want.has_transparency);
}

bool renderer_serves(const Renderer& r, const Kernel_Specialization_Key& key) {
    return !r.specialized_active || _covers(r.active_key, key);
}

void _activate_specialized_pipeline_entry(Renderer* r, Specialized_Pipeline_Entry* e, Scene_GPU* scene) {
    if (scene && scene->residency_set.handle) {
        renderer_queue_drain(&scene->queue);
        _swap_table_residency(scene, r->material_table, e->table);
    }
    r->pipelines[PIPELINE_BASE_SHADE] = e->base_shade;
    r->pipelines[PIPELINE_LINKED_SHADE] = e->linked_shade;
    r->material_table = e->table;
    r->active_key = e->key;
    r->specialized_active = true;
    r->entry_active = true;
}

void _deactivate_specialized_pipeline(Renderer* r, Scene_GPU* scene) {
    if (!r->entry_active) return;
    if (scene) {
        renderer_queue_drain(&scene->queue);
        _swap_table_residency(scene, r->material_table, r->saved_material_table);
    }
    r->entry_active = false;
    r->specialized_active = r->library_specialized;
    r->active_key = r->library_key;
    r->pipelines[PIPELINE_BASE_SHADE] = r->saved_base_shade;
    r->pipelines[PIPELINE_LINKED_SHADE] = r->saved_linked_shade;
    r->material_table = r->saved_material_table;
}

static bool _all_linked(const Renderer& r) {
    if (r.material_cache.empty()) return false;
    for (const Material_Cache_Entry& e : r.material_cache)
        if (!e.library.library) return false;
    return true;
}

// Creates the linked `shade` and the table of an entry whose library and
// base `shade` exist; false (entry untouched beyond them) on failure.
static bool _link_entry(Renderer* r, Specialized_Pipeline_Entry* e, bool all_linked) {
    std::vector<rhi::Linked_Function> functions;
    if (all_linked) {
        for (size_t i = 0; i < r->material_cache.size(); ++i) {
            rhi::Linked_Function f;
            f.library = r->material_cache[i].library.library;
            f.binary_function = r->material_cache[i].library.binary_function;
            f.name = _material_name(i);
            f.kind = rhi::Linked_Function_Kind::Binary;
            functions.push_back(f);
        }
    } else {
        rhi::Linked_Function f;
        f.name = "evaluate_material_0";
        f.kind = rhi::Linked_Function_Kind::Source;
        functions.push_back(f);
    }
    rhi::Compute_Pipeline_Desc desc;
    desc.lib = e->library;
    desc.entry_point = "shade";
    desc.linked_functions = functions;
    desc.base_pipeline = e->base_shade.state;
    if (rhi::create_compute_pipeline_desc(r->device, desc, &e->linked_shade) != rhi::Pipeline_Error::None)
        return false;
    if (rhi::create_callable_table_desc(r->device, e->linked_shade, functions, &e->table) !=
        rhi::Callable_Table_Error::None) {
        rhi::destroy_compute_pipeline(&e->linked_shade);
        return false;
    }
    return true;
}

static bool _make_base_shade(Renderer* r, Specialized_Pipeline_Entry* e) {
    rhi::Compute_Pipeline_Desc base;
    base.lib = e->library;
    base.entry_point = "shade";
    base.force_binary_linking = true;
    return rhi::create_compute_pipeline_desc(r->device, base, &e->base_shade) == rhi::Pipeline_Error::None;
}

// Takes a finished build that compiled into the cache; activates it when it
// is for `key`. One made for other materials is dropped (the key builds
// again when asked).
static void _adopt_build(Renderer* r, const Kernel_Specialization_Key& key, Scene_GPU* scene) {
    Specialization_Build* b = r->pending_specialization;
    _join_build(r);
    const bool usable = b->error == rhi::Shader_Error::None && b->material_version == r->material_version &&
                        b->all_linked == _all_linked(*r) && !r->specialization_cache->count(b->key);
    if (usable) {
        Specialized_Pipeline_Entry e;
        e.key = b->key;
        e.material_version = b->material_version;
        e.library = b->library;
        b->library = rhi::Shader_Library();
        if (_make_base_shade(r, &e) && _link_entry(r, &e, b->all_linked)) {
            auto [it, inserted] = r->specialization_cache->emplace(e.key, e);
            if (e.key == key) _activate_specialized_pipeline_entry(r, &it->second, scene);
        } else {
            _destroy_entry(&e);
        }
    }
    _drop_build(r);
}

// Starts the key's build, of its own text or of the generic text; with
// `compile` false only a library the shader cache holds is taken, and a miss
// leaves no build (false).
static bool _start_build(Renderer* r, const Kernel_Specialization_Key& key, bool all_linked, bool generic,
                         bool compile) {
    Specialization_Build* b = new Specialization_Build();
    b->key = key;
    b->material_version = r->material_version;
    b->all_linked = all_linked;
    b->source = kernel_family_source(generic ? nullptr : &key);
    rhi::Device* device = r->device;
    r->pending_specialization = b;
    // A library the shader cache already holds only has to be loaded, which
    // takes a moment: loaded here, it serves the very next sample. A missing
    // or damaged entry compiles on the worker.
    rhi::Shader_Compile_Control cached;
    cached.cache_only = true;
    if (rhi::create_shader_library(device, b->source, &b->library, &cached) == rhi::Shader_Error::None) {
        b->done.store(true, std::memory_order_release);
        return true;
    }
    if (!compile) {
        delete b;
        r->pending_specialization = nullptr;
        return false;
    }
    try {
        b->worker = std::thread([b, device] {
            common::lower_this_thread_priority();
            rhi::Shader_Compile_Control control;
            control.cancel = &b->cancel;
            b->error = rhi::create_shader_library(device, b->source, &b->library, &control);
            b->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to compile on (no memory for its stack): a failed build.
        b->error = rhi::Shader_Error::Out_Of_Memory;
        b->done.store(true, std::memory_order_release);
    } catch (const std::bad_alloc&) {
        // No memory for the thread's state: the same.
        b->error = rhi::Shader_Error::Out_Of_Memory;
        b->done.store(true, std::memory_order_release);
    }
    return true;
}

bool renderer_specialization_pending(const Renderer& r) { return r.pending_specialization != nullptr; }

void renderer_cancel_specialization(Renderer* r) {
    Specialization_Build* b = r->pending_specialization;
    if (!b || b->done.load(std::memory_order_acquire)) return;
    b->cancelled = true;
    rhi::shader_compile_cancel(&b->cancel);
}

// While the key's own pipelines are not there: the active ones stay if they
// serve the key, else the library's own or a cached entry's that serve it.
// When none does, `renderer_serves` is false until the build lands.
static void _serve_meanwhile(Renderer* r, const Kernel_Specialization_Key& key, Scene_GPU* scene) {
    if (r->entry_active && _covers(r->active_key, key)) return;
    if (!r->library_specialized || _covers(r->library_key, key)) {
        _deactivate_specialized_pipeline(r, scene);
        return;
    }
    for (auto& [k, e] : *r->specialization_cache) {
        if (_covers(k, key) && e.material_version == r->material_version && e.linked_shade.state && e.table.table) {
            _activate_specialized_pipeline_entry(r, &e, scene);
            return;
        }
    }
    _deactivate_specialized_pipeline(r, scene);
}

// ---------------------------------------------------------------------------
// The specialised builds of the key asked for, as one table: in each state,
// what each event leads to and what is done on the way. Every change of
// `spec_state` goes through `_spec_step`.

enum class Spec_Event : uint8_t {
    Ask_Later,          // asked while the key is served: its compile may wait
    Ask_Build,          // asked for pipelines no cache holds: they are to be built
    Cache_Missed,       // the shader cache held no library for a look-up
    Built,              // the build ended with a library
    Build_Failed,       // the build ended without one
    Build_Cancelled,    // the build was cancelled (no failure of its text)
    Materials_Changed,  // the material functions changed since the state was entered
};
inline constexpr size_t SPEC_EVENT_COUNT = 7;

enum class Spec_Action : uint8_t {
    None,
    Serve_Meanwhile,  // a build is under way: whatever serves the key renders
    Look_In_Cache,    // take the key's library if the shader cache holds it
    Build_Own,        // start the key's own text off the main thread
    Build_Generic,    // start the generic text in its place
    Adopt,            // take the finished build into the cache (and activate it)
    Drop,             // throw the finished build away
    Warn_Own_Failed,  // say the generic kernels stand in; throw the build away
    Warn_Gave_Up,     // say nothing more is tried; throw the build away
};

struct Spec_Transition {
    Specialization_State next;
    Spec_Action action;
};

namespace spec_table {
using S = Specialization_State;
using A = Spec_Action;
constexpr Spec_Transition stay(S s) { return {s, A::None}; }

// Rows: states; columns: Ask_Later, Ask_Build, Cache_Missed, Built,
// Build_Failed, Build_Cancelled, Materials_Changed. A build's events only
// come in the two building states; elsewhere they change nothing.
constexpr Spec_Transition TABLE[6][SPEC_EVENT_COUNT] = {
    // Idle
    {{S::Building, A::Look_In_Cache}, {S::Building, A::Build_Own}, stay(S::Idle), stay(S::Idle), stay(S::Idle),
     stay(S::Idle), stay(S::Idle)},
    // Put_Off
    {stay(S::Put_Off), {S::Building, A::Build_Own}, stay(S::Put_Off), stay(S::Put_Off), stay(S::Put_Off),
     stay(S::Put_Off), stay(S::Idle)},
    // Building
    {{S::Building, A::Serve_Meanwhile}, {S::Building, A::Serve_Meanwhile}, stay(S::Put_Off),
     {S::Idle, A::Adopt}, {S::Own_Failed, A::Warn_Own_Failed}, {S::Idle, A::Drop}, stay(S::Building)},
    // Own_Failed: the generic text is built only when the key may not wait.
    {stay(S::Own_Failed), {S::Building_Generic, A::Build_Generic}, stay(S::Own_Failed), stay(S::Own_Failed),
     stay(S::Own_Failed), stay(S::Own_Failed), stay(S::Own_Failed)},
    // Building_Generic: the key's own text still does not compile once it is in.
    {{S::Building_Generic, A::Serve_Meanwhile}, {S::Building_Generic, A::Serve_Meanwhile},
     stay(S::Building_Generic), {S::Own_Failed, A::Adopt}, {S::Generic_Failed, A::Warn_Gave_Up},
     {S::Own_Failed, A::Drop}, stay(S::Building_Generic)},
    // Generic_Failed
    {stay(S::Generic_Failed), stay(S::Generic_Failed), stay(S::Generic_Failed), stay(S::Generic_Failed),
     stay(S::Generic_Failed), stay(S::Generic_Failed), stay(S::Own_Failed)},
};
}  // namespace spec_table

// What `_spec_step` needs besides the renderer: the key asked for now and
// the scene its pipelines serve.
struct Spec_Context {
    Kernel_Specialization_Key asked;
    Scene_GPU* scene = nullptr;
    bool all_linked = false;
};

static void _spec_step(Renderer* r, Spec_Event event, const Spec_Context& c);

// The event a finished build gives.
static Spec_Event _build_outcome(const Specialization_Build& b) {
    if (b.cancelled) return Spec_Event::Build_Cancelled;
    return b.error == rhi::Shader_Error::None ? Spec_Event::Built : Spec_Event::Build_Failed;
}

// Starts a build of `spec_key`; one that ends at once (the shader cache held
// its library, or the compile failed at once) is taken in there and then.
static void _spec_start(Renderer* r, bool generic, bool compile, const Spec_Context& c) {
    if (!_start_build(r, r->spec_key, c.all_linked, generic, compile)) {
        _spec_step(r, Spec_Event::Cache_Missed, c);
        return;
    }
    Specialization_Build* b = r->pending_specialization;
    if (b->done.load(std::memory_order_acquire)) {
        _join_build(r);
        _spec_step(r, _build_outcome(*b), c);
    }
}

static void _spec_step(Renderer* r, Spec_Event event, const Spec_Context& c) {
    const Spec_Transition t = spec_table::TABLE[size_t(r->spec_state)][size_t(event)];
    const Kernel_Specialization_Key key = r->spec_key;
    r->spec_state = t.next;
    r->spec_version = r->material_version;
    switch (t.action) {
        case Spec_Action::None: break;
        case Spec_Action::Serve_Meanwhile: _serve_meanwhile(r, c.asked, c.scene); break;
        case Spec_Action::Look_In_Cache: _spec_start(r, false, false, c); break;
        case Spec_Action::Build_Own: _spec_start(r, false, true, c); break;
        case Spec_Action::Build_Generic: _spec_start(r, true, true, c); break;
        case Spec_Action::Adopt: _adopt_build(r, c.asked, c.scene); break;
        case Spec_Action::Drop: _drop_build(r); break;
        case Spec_Action::Warn_Own_Failed:
            logging::warn(logging::Category::Renderer,
                          "The specialised kernels (debug view %v) did not compile; the generic ones take their place",
                          int64_t(key.debug_mode));
            _drop_build(r);
            break;
        case Spec_Action::Warn_Gave_Up:
            logging::warn(logging::Category::Renderer,
                          "Neither the specialised nor the generic kernels (debug view %v) compiled; the kernels "
                          "in use stay until the materials change",
                          int64_t(key.debug_mode));
            _drop_build(r);
            break;
    }
}

void renderer_update_specialized_pipelines(Renderer* r, const Render_Settings& settings, Scene_GPU* scene,
                                           bool compile_now) {
    if (!r->initialized || !r->device) return;
    const Kernel_Specialization_Key key = renderer_build_specialization_key(settings, *scene);
    Spec_Context c;
    c.asked = key;
    c.scene = scene;
    c.all_linked = _all_linked(*r);
    if (r->spec_version != r->material_version) _spec_step(r, Spec_Event::Materials_Changed, c);
    if (Specialization_Build* b = r->pending_specialization) {
        // Still compiling: whatever serves the key renders meanwhile.
        if (!b->done.load(std::memory_order_acquire)) {
            _spec_step(r, compile_now ? Spec_Event::Ask_Build : Spec_Event::Ask_Later, c);
            return;
        }
        _join_build(r);
        _spec_step(r, _build_outcome(*b), c);
        LMK_ASSERT(!r->pending_specialization, "A finished specialised build was left pending");
    }
    // The library's own switches.
    if (r->library_specialized && r->library_key == key) {
        _deactivate_specialized_pipeline(r, scene);
        return;
    }
    auto it = r->specialization_cache->find(key);
    if (r->entry_active && r->active_key == key && it != r->specialization_cache->end() &&
        it->second.material_version == r->material_version)
        return;
    Specialized_Pipeline_Entry reuse;
    if (it != r->specialization_cache->end()) {
        Specialized_Pipeline_Entry& e = it->second;
        if (e.material_version == r->material_version && e.linked_shade.state && e.table.table) {
            _activate_specialized_pipeline_entry(r, &e, scene);
            return;
        }
        if (r->entry_active && r->active_key == key)
            _deactivate_specialized_pipeline(r, scene);
        else
            renderer_queue_drain(scene ? &scene->queue : nullptr);
        rhi::destroy_callable_table(&e.table);
        rhi::destroy_compute_pipeline(&e.linked_shade);
        if (c.all_linked && e.library.library && e.base_shade.state) {
            reuse.library = e.library;
            reuse.base_shade = e.base_shade;
        } else {
            rhi::destroy_compute_pipeline(&e.base_shade);
            rhi::destroy_shader_library(&e.library);
        }
        r->specialization_cache->erase(it);
    }
    if (reuse.library.library) {
        // Only the material functions changed: relink on the compiled library.
        reuse.key = key;
        reuse.material_version = r->material_version;
        if (_link_entry(r, &reuse, c.all_linked)) {
            auto [slot, inserted] = r->specialization_cache->emplace(key, reuse);
            _activate_specialized_pipeline_entry(r, &slot->second, scene);
        } else {
            _destroy_entry(&reuse);
        }
        return;
    }
    // Another key than the last one asked for starts afresh.
    if (!(r->spec_key == key)) {
        r->spec_key = key;
        r->spec_state = Specialization_State::Idle;
    }
    // A compile that may wait does, while pipelines that serve the key are
    // there: the cache is looked at once for the key at this version.
    if (!compile_now) {
        _serve_meanwhile(r, key, scene);
        if (renderer_serves(*r, key)) {
            _spec_step(r, Spec_Event::Ask_Later, c);
            return;
        }
    }
    // Compile off the main thread; meanwhile whatever serves the key renders.
    _spec_step(r, Spec_Event::Ask_Build, c);
    if (!(r->specialized_active && r->active_key == key)) _serve_meanwhile(r, key, scene);
    // The viewport shows its last image meanwhile: say why it does not move.
    if (r->pending_specialization && !renderer_serves(*r, key))
        logging::info(logging::Category::Renderer,
                      "Compiling the shading kernels for debug view %v; samples resume when they are ready",
                      int64_t(key.debug_mode));
}

void renderer_finish_specialization(Renderer* r, const Render_Settings& settings, Scene_GPU* scene) {
    const Kernel_Specialization_Key key = renderer_build_specialization_key(settings, *scene);
    if (r->pending_specialization) _join_build(r);
    renderer_update_specialized_pipelines(r, settings, scene);
    // A build for another key, then the key's own, then (when that did not
    // compile) the generic text in its place. A build that ends before the
    // update that started it looks again is taken in there and then; when it
    // failed, no build is left running and the next update starts the
    // generic text.
    for (int round = 0; round < 3; ++round) {
        const bool own_failed = r->spec_key == key && r->spec_state == Specialization_State::Own_Failed &&
                                !(r->entry_active && r->active_key == key);
        if (r->pending_specialization)
            _join_build(r);
        else if (!own_failed)
            break;
        renderer_update_specialized_pipelines(r, settings, scene);
    }
}

}  // namespace renderer
