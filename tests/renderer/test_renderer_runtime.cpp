// The renderer's own program: the embedded kernel text compiled at run time,
// material functions reloaded as small libraries and relinked, and a
// specialised `shade` built off the main thread. Kernel compiles take
// seconds, so one test walks through the whole life of a renderer. Each test
// starts from an empty shader cache of its own and fills it as it goes.
#include "loop_fixture.h"
#include "renderer/renderer_internal.h"
#include "rhi/fault_injection.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "support/test_sandbox.h"

namespace {

struct Runtime_Fixture : loop_test::Loop_Fixture {
    // Made before the device's compiler, which takes its folder (SetUp).
    lmk_test::Shader_Cache cache;

    void SetUp() override {
        loop_test::Loop_Fixture::SetUp();
        ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
        rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
        r = renderer::Renderer();
    }
    void TearDown() override {
        renderer::render_target_wait_idle(&target);
        rhi::queue_wait_idle(&queue);
        if (owns_renderer) renderer::renderer_deinit(&r);
        owns_renderer = false;
        rhi::destroy_shader_compiler(&device);
        loop_test::Loop_Fixture::TearDown();
    }

    std::vector<float> render(uint32_t samples, const renderer::Render_Settings& s) {
        renderer::render_target_reset_accumulation(&target);
        accumulate(samples, s);
        return read_back();
    }
    size_t table_size() const { return r.material_table.table ? r.material_table.table->functions.size() : 0; }
};

float worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

using renderer_runtime = Runtime_Fixture;

TEST_F(renderer_runtime, generic_relinked_and_specialised_programs_render_alike) {
    // A renderer for a scene without materials: the kernel's own grey
    // material behind a one-entry table.
    ASSERT_EQ(renderer::renderer_init(&r, &device, {}, {}), renderer::Render_Error::None);
    owns_renderer = true;
    for (const rhi::Compute_Pipeline& p : r.pipelines) EXPECT_NE(p.state, nullptr);
    EXPECT_EQ(table_size(), 1u);
    EXPECT_EQ(r.saved_material_table.table, r.material_table.table);

    make_scene();
    const uint32_t W = 24, H = 16, N = 4;
    ASSERT_EQ(renderer::render_target_create(&r, W, H, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    renderer::Render_Settings s = settings(3);
    s.integrator.clamp_radiance = 8.0f;
    const std::vector<float> generic = render(N, s);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_renderer_generic.png"), W, H, generic, true));

    // Specialising compiles off the main thread (the cache holds the
    // generic kernels only); meanwhile the generic pipelines keep rendering.
    const rhi::Compute_Pipeline_State* generic_shade = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    EXPECT_FALSE(r.specialized_active);
    EXPECT_EQ(worst_difference(render(N, s), generic), 0.0f);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, generic_shade);
    renderer::renderer_finish_specialization(&r, s, &scene);
    ASSERT_TRUE(r.specialized_active);
    EXPECT_EQ(r.active_key, renderer::renderer_build_specialization_key(s, scene));
    EXPECT_NE(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, generic_shade);
    EXPECT_EQ(r.saved_linked_shade.state, generic_shade);
    const std::vector<float> specialised = render(N, s);
    EXPECT_LE(worst_difference(specialised, generic), 1e-3f);
    // Asking again with the same key changes nothing.
    const rhi::Compute_Pipeline_State* special_shade = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, special_shade);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    // Another debug view and back: the first entry is reused from the cache,
    // without a build.
    renderer::Render_Settings normals = s;
    normals.overlays.debug_mode = Debug_View_Mode::World_Normal;
    renderer::renderer_finish_specialization(&r, normals, &scene);
    EXPECT_EQ(r.active_key.debug_mode, 1);
    EXPECT_NE(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, special_shade);
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, special_shade);
    EXPECT_EQ(r.specialization_cache->size(), 2u);

    // Two materials without nodes: both compiled as small libraries, `shade`
    // relinked, back to the generic pipelines.
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, -1), renderer::Render_Error::None);
    EXPECT_FALSE(r.specialized_active);
    ASSERT_EQ(r.material_cache.size(), 2u);
    EXPECT_EQ(table_size(), 2u);
    for (const renderer::Material_Cache_Entry& e : r.material_cache) {
        EXPECT_NE(e.source_hash, 0u);
        EXPECT_NE(e.library.library, nullptr);
        EXPECT_NE(e.library.binary_function, nullptr);
    }
    EXPECT_EQ(r.material_cache[1].source_hash,
              renderer::fnv1a64(renderer::fallback_material_function("evaluate_material_1")));
    const uint64_t stamp = r.material_version;
    // The grey fallback renders what the kernel's own grey rendered.
    const std::vector<float> relinked = render(N, s);
    EXPECT_LE(worst_difference(relinked, generic), 1e-3f);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_renderer_relinked.png"), W, H, relinked, true));

    // Nothing changed: nothing recompiled, nothing relinked.
    const rhi::Compute_Pipeline_State* linked = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    const rhi::Library_Object* lib0 = r.material_cache[0].library.library;
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, -1), renderer::Render_Error::None);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, linked);
    EXPECT_EQ(r.material_cache[0].library.library, lib0);
    EXPECT_EQ(r.material_version, stamp);

    // A text that does not compile: the reload fails and every material,
    // the pipeline and the table stay as they were, still rendering.
    const std::string texts[2] = {"", "[[visible]] void evaluate_material_1( this is not code"};
    uint32_t recompiled = 99;
    EXPECT_EQ(renderer::_reload_material_functions(&r, texts, &scene, &recompiled),
              renderer::Render_Error::Shader_Compilation_Failed);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, linked);
    EXPECT_EQ(r.material_cache[0].library.library, lib0);
    EXPECT_EQ(r.material_cache[1].source_hash,
              renderer::fnv1a64(renderer::fallback_material_function("evaluate_material_1")));
    EXPECT_EQ(r.material_version, stamp);
    EXPECT_EQ(table_size(), 2u);
    EXPECT_LE(worst_difference(render(N, s), generic), 1e-3f);

    // After the relink the cached specialised entry is stale: it is rebuilt
    // against the new stamp, relinking the already compiled library.
    renderer::renderer_finish_specialization(&r, s, &scene);
    ASSERT_TRUE(r.specialized_active);
    auto it = r.specialization_cache->find(r.active_key);
    ASSERT_NE(it, r.specialization_cache->end());
    EXPECT_EQ(it->second.material_version, stamp);
    EXPECT_EQ(table_size(), 2u);
    EXPECT_LE(worst_difference(render(N, s), generic), 1e-3f);
}

TEST_F(renderer_runtime, scene_load_compiles_the_materials_into_libraries_of_their_own) {
    // Materials without nodes take the grey fallback under their own names.
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu), renderer::Render_Error::None);
    owns_renderer = true;
    EXPECT_EQ(table_size(), 2u);
    ASSERT_EQ(r.material_cache.size(), 2u);
    uint64_t stamp = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < 2; ++i) {
        const std::string text = renderer::fallback_material_function("evaluate_material_" + std::to_string(i));
        EXPECT_EQ(r.material_cache[i].source_hash, renderer::fnv1a64(text));
        stamp = (stamp ^ renderer::fnv1a64(text)) * 0x100000001b3ull;
        // The kernels hold no material: each entry's function comes from a
        // material library.
        EXPECT_NE(r.material_cache[i].library.library, nullptr);
        EXPECT_NE(r.material_cache[i].library.library, r.kernel_library.library);
        EXPECT_NE(r.material_cache[i].library.binary_function, nullptr);
    }
    EXPECT_EQ(r.material_version, stamp);

    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const std::vector<float> loaded = render(2, settings(2));
    // Reloading unchanged graphs recompiles and relinks nothing.
    const rhi::Compute_Pipeline_State* linked = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    const rhi::Library_Object* first = r.material_cache[0].library.library;
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, -1), renderer::Render_Error::None);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, linked);
    EXPECT_EQ(r.material_cache[0].library.library, first);
    // A third material: the cache grows, only the new one is compiled (alone),
    // and the relinked program renders the same grey.
    cpu.materials.resize(3);
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, 2), renderer::Render_Error::None);
    EXPECT_EQ(table_size(), 3u);
    EXPECT_EQ(r.material_cache[0].library.library, first);
    EXPECT_NE(r.material_cache[2].library.library, r.kernel_library.library);
    EXPECT_NE(r.material_cache[2].library.library, first);
    EXPECT_LE(worst_difference(render(2, settings(2)), loaded), 1e-3f);
}

TEST_F(renderer_runtime, a_library_compiled_for_the_scenes_switches_is_its_first_specialisation) {
    // The scene on the CPU counts what the fixture's uploaded scene holds:
    // one infinite light, no finite light.
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    cpu.infinite_lights.resize(1);
    make_scene();
    renderer::Render_Settings s = settings(3);
    s.integrator.clamp_radiance = 8.0f;
    const renderer::Kernel_Specialization_Key key = renderer::renderer_build_specialization_key(s, scene);
    // Nothing in the cache (not even the generic kernels): the scene's kernels
    // are compiled for its switches.
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    owns_renderer = true;
    EXPECT_TRUE(r.library_specialized);
    EXPECT_EQ(r.library_key, key);
    EXPECT_TRUE(r.specialized_active);
    EXPECT_EQ(r.active_key, key);
    const uint32_t W = 24, H = 16, N = 3;
    ASSERT_EQ(renderer::render_target_create(&r, W, H, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    // The library's own key: nothing to build.
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_FALSE(r.entry_active);
    const std::vector<float> own = render(N, s);
    const rhi::Compute_Pipeline_State* library_shade = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;

    // Without the clamp the library (clamp compiled in) renders what the
    // generic code would, while the exact variant builds; once it is there
    // it renders the same.
    renderer::Render_Settings unclamped = s;
    unclamped.integrator.clamp_radiance = 0.0f;
    const renderer::Kernel_Specialization_Key unclamped_key =
        renderer::renderer_build_specialization_key(unclamped, scene);
    EXPECT_TRUE(renderer::renderer_serves(r, unclamped_key));
    const std::vector<float> served = render(N, unclamped);
    renderer::renderer_update_specialized_pipelines(&r, unclamped, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, library_shade);
    EXPECT_TRUE(renderer::renderer_serves(r, unclamped_key));
    renderer::renderer_finish_specialization(&r, unclamped, &scene);
    ASSERT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, unclamped_key);
    EXPECT_LE(worst_difference(render(N, unclamped), served), 1e-3f);

    // A debug view neither has compiled in: no sample until its build lands.
    renderer::Render_Settings normals = s;
    normals.overlays.debug_mode = Debug_View_Mode::World_Normal;
    const renderer::Kernel_Specialization_Key normals_key = renderer::renderer_build_specialization_key(normals, scene);
    EXPECT_FALSE(renderer::renderer_serves(r, normals_key));
    renderer::renderer_update_specialized_pipelines(&r, normals, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    EXPECT_FALSE(renderer::renderer_serves(r, normals_key));
    renderer::render_target_reset_accumulation(&target);
    sample(normals);
    renderer::render_target_wait_idle(&target);
    EXPECT_EQ(target.sample_count, 0u);
    renderer::renderer_finish_specialization(&r, normals, &scene);
    EXPECT_TRUE(renderer::renderer_serves(r, normals_key));
    EXPECT_EQ(r.active_key, normals_key);
    EXPECT_GT(worst_difference(render(1, normals), own), 0.05f);

    // Back to the scene's own switches: the library's pipelines at once.
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_FALSE(r.entry_active);
    EXPECT_EQ(r.active_key, key);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, library_shade);
    EXPECT_EQ(worst_difference(render(N, s), own), 0.0f);

    // A build still running when the renderer goes is cancelled: nothing is
    // compiled for it (so nothing lands in the shader cache either).
    renderer::Render_Settings lobes = s;
    lobes.overlays.debug_mode = Debug_View_Mode::Lobe_Weight;
    renderer::renderer_update_specialized_pipelines(&r, lobes, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    const rhi::Shader_Compiler_Stats before = rhi::shader_compiler_stats(device.compiler);
    renderer::renderer_deinit(&r);
    owns_renderer = false;
    const rhi::Shader_Compiler_Stats after = rhi::shader_compiler_stats(device.compiler);
    EXPECT_EQ(after.compiles, before.compiles);
    EXPECT_EQ(after.failures, before.failures);
}

// Specialised text that does not compile leaves the generic text in its
// place: for the scene's library, and for another key's build, so that a key
// is never left without kernels.
TEST_F(renderer_runtime, generic_kernels_stand_in_for_specialised_text_that_does_not_compile) {
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    cpu.infinite_lights.resize(1);
    make_scene();
    renderer::Render_Settings s = settings(3);
    // The scene's specialised kernels fail; the materials compiling beside
    // them do not.
    rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, "#define LUMAREK_SPECIALIZED 1\n");
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    owns_renderer = true;
    EXPECT_TRUE(rhi::fault_injection_fired());
    rhi::fault_injection_disarm();
    EXPECT_FALSE(r.library_specialized);
    EXPECT_FALSE(r.specialized_active);

    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const std::vector<float> shaded = render(1, s);
    // The scene key's own build, started off the main thread at load, ends
    // first: the fault below is for the normals build alone.
    renderer::renderer_finish_specialization(&r, s, &scene);
    renderer::Render_Settings normals = s;
    normals.overlays.debug_mode = Debug_View_Mode::World_Normal;
    const renderer::Kernel_Specialization_Key normals_key = renderer::renderer_build_specialization_key(normals, scene);
    rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, renderer::specialization_defines(normals_key));
    testing::internal::CaptureStderr();
    renderer::renderer_finish_specialization(&r, normals, &scene);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rhi::fault_injection_fired());
    rhi::fault_injection_disarm();
    EXPECT_TRUE(r.specialization_failed);
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, normals_key);
    EXPECT_GT(worst_difference(render(1, normals), shaded), 0.05f);
}

// A scene's kernels are one library per switch family, shared through the
// shader cache: a second scene with other materials compiles its materials
// and no kernels.
TEST_F(renderer_runtime, a_second_scene_compiles_only_its_materials) {
    gpu_scene::Scene first, second;
    first.materials.resize(2);
    second.materials.resize(3);
    first.infinite_lights.resize(1);
    second.infinite_lights.resize(1);
    make_scene();
    const renderer::Render_Settings s = settings(2);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &first, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    EXPECT_TRUE(r.library_specialized);
    renderer::renderer_deinit(&r);
    const rhi::Shader_Compiler_Stats before = rhi::shader_compiler_stats(device.compiler);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &second, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    owns_renderer = true;
    const rhi::Shader_Compiler_Stats after = rhi::shader_compiler_stats(device.compiler);
    EXPECT_TRUE(r.library_specialized);
    // The kernels came from the disk cache; every compile was a material
    // library (at most one per material).
    EXPECT_GE(after.disk_hits, before.disk_hits + 1);
    EXPECT_GE(after.compiles, before.compiles + 1);
    EXPECT_LE(after.compiles, before.compiles + 3);
    EXPECT_EQ(table_size(), 3u);
    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    EXPECT_FALSE(render(1, s).empty());
}

// With only the generic family in the cache (what the build leaves there), a
// scene starts on it, renders what its own specialised kernels render, and
// those build off the main thread and take over.
TEST_F(renderer_runtime, the_generic_family_in_the_cache_serves_a_first_start) {
    ASSERT_EQ(renderer::renderer_init(&r, &device, "", {}), renderer::Render_Error::None);
    renderer::renderer_deinit(&r);
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    cpu.infinite_lights.resize(1);
    make_scene();
    const renderer::Render_Settings s = settings(3);
    const rhi::Shader_Compiler_Stats before = rhi::shader_compiler_stats(device.compiler);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    owns_renderer = true;
    const rhi::Shader_Compiler_Stats after = rhi::shader_compiler_stats(device.compiler);
    EXPECT_FALSE(r.library_specialized);
    EXPECT_LE(after.compiles, before.compiles + 2);  // the materials only
    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const renderer::Kernel_Specialization_Key key = renderer::renderer_build_specialization_key(s, scene);
    EXPECT_TRUE(renderer::renderer_serves(r, key));
    const std::vector<float> generic = render(3, s);
    renderer::renderer_finish_specialization(&r, s, &scene);
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, key);
    EXPECT_LE(worst_difference(render(3, s), generic), 1e-3f);
}

// The key's own kernels may wait (for the first sample of a scene): asked
// so, nothing compiles while the generic ones serve the key, asked again the
// build starts. A build cancelled (its scene about to go) is no failure of its
// text: the key builds again and takes over. Once its library is in the
// cache, a request that may wait takes it at once.
TEST_F(renderer_runtime, the_keys_own_kernels_wait_when_asked_and_a_cancelled_build_is_no_failure) {
    ASSERT_EQ(renderer::renderer_init(&r, &device, "", {}), renderer::Render_Error::None);
    renderer::renderer_deinit(&r);
    gpu_scene::Scene cpu;
    cpu.materials.resize(1);
    cpu.infinite_lights.resize(1);
    make_scene();
    const renderer::Render_Settings s = settings(2);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu, nullptr, nullptr, nullptr, &s),
              renderer::Render_Error::None);
    owns_renderer = true;
    ASSERT_FALSE(r.library_specialized);
    const renderer::Kernel_Specialization_Key key = renderer::renderer_build_specialization_key(s, scene);

    const rhi::Shader_Compiler_Stats before = rhi::shader_compiler_stats(device.compiler);
    for (int frame = 0; frame < 3; ++frame) {
        renderer::renderer_update_specialized_pipelines(&r, s, &scene, false);
        EXPECT_FALSE(renderer::renderer_specialization_pending(r));
        EXPECT_TRUE(renderer::renderer_serves(r, key));
    }
    EXPECT_EQ(rhi::shader_compiler_stats(device.compiler).compiles, before.compiles);

    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    renderer::renderer_cancel_specialization(&r);
    renderer::renderer_finish_specialization(&r, s, &scene);
    EXPECT_FALSE(r.specialization_failed) << "a cancelled build was taken for a text that does not compile";
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, key);

    // A new renderer on the generic kernels over the same cache, where the
    // key's library now is.
    renderer::renderer_deinit(&r);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu, nullptr, nullptr, nullptr, nullptr),
              renderer::Render_Error::None);
    ASSERT_FALSE(r.library_specialized);
    const rhi::Shader_Compiler_Stats warm = rhi::shader_compiler_stats(device.compiler);
    renderer::renderer_update_specialized_pipelines(&r, s, &scene, false);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, key);
    EXPECT_EQ(rhi::shader_compiler_stats(device.compiler).compiles, warm.compiles);
}

TEST_F(renderer_runtime, a_program_that_does_not_compile_leaves_the_renderer_zeroed) {
    EXPECT_EQ(renderer::renderer_init(&r, &device, "this is not a kernel", {}),
              renderer::Render_Error::Shader_Compilation_Failed);
    EXPECT_FALSE(r.initialized);
    EXPECT_EQ(r.device, nullptr);
    EXPECT_EQ(r.kernel_library.library, nullptr);
}

}  // namespace
