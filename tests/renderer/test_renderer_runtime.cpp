// The renderer's own program: the embedded kernel text compiled at run time,
// material functions reloaded as small libraries and relinked, and a
// specialised `shade` built off the main thread. Kernel compiles take
// seconds, so one test walks through the whole life of a renderer and the
// compiled libraries land in the shared shader cache.
#include "loop_fixture.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"

namespace {

struct Runtime_Fixture : loop_test::Loop_Fixture {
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

    // Specialising compiles off the main thread; meanwhile the generic
    // pipelines keep rendering. A library the shader cache holds is loaded
    // and activated at once.
    const rhi::Compute_Pipeline_State* generic_shade = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    renderer::renderer_update_specialized_pipelines(&r, s, &scene);
    const bool was_pending = renderer::renderer_specialization_pending(r);
    EXPECT_NE(r.specialized_active, was_pending);
    if (was_pending) {
        std::vector<float> during = render(N, s);
        EXPECT_EQ(worst_difference(during, generic), 0.0f);
        EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, generic_shade);
    }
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

TEST_F(renderer_runtime, scene_load_compiles_every_material_into_the_kernel_library) {
    // Materials without nodes take the grey fallback under their own names.
    gpu_scene::Scene cpu;
    cpu.materials.resize(2);
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu), renderer::Render_Error::None);
    owns_renderer = true;
    EXPECT_EQ(table_size(), 2u);
    ASSERT_EQ(r.material_cache.size(), 2u);
    std::string block;
    for (size_t i = 0; i < 2; ++i) {
        const std::string text = renderer::fallback_material_function("evaluate_material_" + std::to_string(i));
        block += text + "\n";
        EXPECT_EQ(r.material_cache[i].source_hash, renderer::fnv1a64(text));
        // Each entry shares the kernel library and holds its own function.
        EXPECT_EQ(r.material_cache[i].library.library, r.kernel_library.library);
        EXPECT_NE(r.material_cache[i].library.binary_function, nullptr);
    }
    EXPECT_EQ(r.material_version, renderer::fnv1a64(block));

    make_scene();
    ASSERT_EQ(renderer::render_target_create(&r, 16, 12, rhi::Texture_Format::RGBA16_Float, &target),
              renderer::Render_Error::None);
    const std::vector<float> loaded = render(2, settings(2));
    // Reloading unchanged graphs recompiles and relinks nothing.
    const rhi::Compute_Pipeline_State* linked = r.pipelines[renderer::PIPELINE_LINKED_SHADE].state;
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, -1), renderer::Render_Error::None);
    EXPECT_EQ(r.pipelines[renderer::PIPELINE_LINKED_SHADE].state, linked);
    EXPECT_EQ(r.material_cache[0].library.library, r.kernel_library.library);
    // A third material: the cache grows, only the new one is compiled, and
    // the relinked program renders the same grey.
    cpu.materials.resize(3);
    ASSERT_EQ(renderer::renderer_reload_materials(&r, &cpu, &scene, nullptr, 2), renderer::Render_Error::None);
    EXPECT_EQ(table_size(), 3u);
    EXPECT_EQ(r.material_cache[0].library.library, r.kernel_library.library);
    EXPECT_NE(r.material_cache[2].library.library, r.kernel_library.library);
    EXPECT_LE(worst_difference(render(2, settings(2)), loaded), 1e-3f);
}

TEST_F(renderer_runtime, a_program_that_does_not_compile_leaves_the_renderer_zeroed) {
    EXPECT_EQ(renderer::renderer_init(&r, &device, "this is not a kernel", {}),
              renderer::Render_Error::Shader_Compilation_Failed);
    EXPECT_FALSE(r.initialized);
    EXPECT_EQ(r.device, nullptr);
    EXPECT_EQ(r.kernel_library.library, nullptr);
}

}  // namespace
