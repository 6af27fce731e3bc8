// The specialised builds of the key asked for, walked through their states:
// a key whose own text does not compile gets the generic text in its place,
// one where neither compiles is given up (nothing compiles again for it), a
// build cancelled or made for another key than the one now asked for leaves
// the asked key to build, and a key that may wait is put off. Failures are
// made through the device's fault seam, so they cost no compile. Each test
// starts from an empty shader cache of its own, where its renderer's generic
// kernels compile first.
#include <filesystem>

#include "loop_fixture.h"
#include "renderer/renderer_internal.h"
#include "rhi/fault_injection.h"
#include "rhi/shader_compiler.h"
#include "support/log_capture.h"
#include "support/test_sandbox.h"

namespace {

using renderer::Specialization_State;

// Every kernel family text, generic or specialised, defines it.
constexpr const char* ANY_KERNEL_TEXT = "#define CUSTOM_EVALUATE_MATERIAL_0 1\n";

struct specialization_states : loop_test::Loop_Fixture {
    lmk_test::Shader_Cache cache;  // made before the device's compiler
    renderer::Render_Settings beauty, normals;
    renderer::Kernel_Specialization_Key beauty_key, normals_key;

    void SetUp() override {
        loop_test::Loop_Fixture::SetUp();
        ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
        rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
        r = renderer::Renderer();
        // The generic kernels: every key is served meanwhile.
        ASSERT_EQ(renderer::renderer_init(&r, &device, "", {}), renderer::Render_Error::None);
        owns_renderer = true;
        make_scene();
        beauty = settings(2);
        normals = beauty;
        normals.overlays.debug_mode = Debug_View_Mode::World_Normal;
        beauty_key = renderer::renderer_build_specialization_key(beauty, scene);
        normals_key = renderer::renderer_build_specialization_key(normals, scene);
    }
    void TearDown() override {
        rhi::fault_injection_disarm();
        loop_test::Loop_Fixture::TearDown();
        rhi::destroy_shader_compiler(&device);
    }
    // Makes every compile of texts holding `subject` fail at once.
    static void fail_compiles_of(const std::string& subject) {
        rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, subject, true);
    }
};

TEST_F(specialization_states, a_key_whose_own_text_fails_is_served_by_the_generic_text) {
    fail_compiles_of(renderer::specialization_defines(normals_key));
    lmk_test::Log_Capture log;
    renderer::renderer_finish_specialization(&r, normals, &scene);
    EXPECT_EQ(log.count("did not compile; the generic ones take their place"), 1u) << log.text();
    // The generic text is the library's own: taken from memory, no compile.
    EXPECT_EQ(r.spec_state, Specialization_State::Own_Failed);
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, normals_key);
    EXPECT_TRUE(renderer::renderer_serves(r, normals_key));
}

TEST_F(specialization_states, a_key_where_neither_text_compiles_is_given_up_until_the_materials_change) {
    // The test's own kernels in the slots, over a cache that holds nothing:
    // the generic text is loaded nowhere, so its build compiles (and fails).
    renderer::renderer_deinit(&r);
    owns_renderer = false;
    rhi::destroy_shader_compiler(&device);
    lmk_test::Shader_Cache empty;
    ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
    use_host_kernels();
    renderer::Specialization_Cache entries(std::pmr::get_default_resource());
    r.specialization_cache = &entries;

    fail_compiles_of(ANY_KERNEL_TEXT);
    {
        lmk_test::Log_Capture log;
        renderer::renderer_finish_specialization(&r, normals, &scene);
        EXPECT_EQ(r.spec_state, Specialization_State::Generic_Failed) << log.text();
        EXPECT_EQ(log.count("did not compile; the generic ones take their place"), 1u) << log.text();
        EXPECT_EQ(log.count("Neither the specialised nor the generic kernels (debug view 1) compiled"), 1u)
            << log.text();
    }
    EXPECT_FALSE(r.entry_active);
    // What served meanwhile stays; asking again compiles nothing.
    EXPECT_TRUE(renderer::renderer_serves(r, normals_key));
    for (int frame = 0; frame < 3; ++frame) {
        renderer::renderer_update_specialized_pipelines(&r, normals, &scene);
        EXPECT_FALSE(renderer::renderer_specialization_pending(r));
        EXPECT_EQ(r.spec_state, Specialization_State::Generic_Failed);
    }
    // New material functions: the generic text is tried once more (and
    // fails again), its own text not.
    r.material_version ^= 1;
    {
        lmk_test::Log_Capture log;
        renderer::renderer_finish_specialization(&r, normals, &scene);
        EXPECT_EQ(log.count("Neither the specialised nor the generic kernels (debug view 1) compiled"), 1u)
            << log.text();
        EXPECT_EQ(log.count("did not compile; the generic ones take their place"), 0u) << log.text();
    }
    EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    EXPECT_EQ(r.spec_state, Specialization_State::Generic_Failed);
    EXPECT_TRUE(entries.empty());
    r.specialization_cache = nullptr;
    rhi::destroy_shader_compiler(&device);
}

TEST_F(specialization_states, a_key_asked_for_while_another_builds_builds_once_that_one_ends) {
    // The beauty build compiles (it is slow); the normals key is asked for
    // meanwhile and is served by the generic kernels.
    renderer::renderer_update_specialized_pipelines(&r, beauty, &scene);
    ASSERT_TRUE(renderer::renderer_specialization_pending(r));
    EXPECT_EQ(r.spec_state, Specialization_State::Building);
    renderer::renderer_update_specialized_pipelines(&r, normals, &scene);
    EXPECT_EQ(r.spec_key, beauty_key) << "the running build keeps its key";
    EXPECT_TRUE(renderer::renderer_serves(r, normals_key));
    // Cancelled (no failure of its text), the beauty build leaves nothing;
    // the normals key then builds, and its own text fails into the generic.
    renderer::renderer_cancel_specialization(&r);
    fail_compiles_of(renderer::specialization_defines(normals_key));
    {
        lmk_test::Log_Capture quiet;
        renderer::renderer_finish_specialization(&r, normals, &scene);
    }
    EXPECT_EQ(r.spec_key, normals_key);
    EXPECT_EQ(r.spec_state, Specialization_State::Own_Failed);
    EXPECT_EQ(r.specialization_cache->count(beauty_key), 0u);
    EXPECT_TRUE(r.entry_active);
    EXPECT_EQ(r.active_key, normals_key);
}

TEST_F(specialization_states, a_key_that_may_wait_is_put_off_until_asked_without_waiting) {
    fail_compiles_of(ANY_KERNEL_TEXT);  // nothing may compile while it waits
    for (int frame = 0; frame < 3; ++frame) {
        renderer::renderer_update_specialized_pipelines(&r, beauty, &scene, false);
        EXPECT_EQ(r.spec_state, Specialization_State::Put_Off);
        EXPECT_FALSE(renderer::renderer_specialization_pending(r));
    }
    EXPECT_FALSE(rhi::fault_injection_fired());
    rhi::fault_injection_disarm();
    renderer::renderer_update_specialized_pipelines(&r, beauty, &scene);
    EXPECT_EQ(r.spec_state, Specialization_State::Building);
    EXPECT_TRUE(renderer::renderer_specialization_pending(r));
    renderer::renderer_cancel_specialization(&r);
}

}  // namespace
