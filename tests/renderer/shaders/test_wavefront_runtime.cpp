// The wavefront kernels as the program runs them: the embedded kernel text
// compiled by the run-time compiler, a material linked into `shade` and
// reached through a callable table, and a specialised build. The compiled
// libraries land in the shared shader cache, so only the first run pays for
// compiling the kernel text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "renderer/shaders/shader_sources.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "compiled_kernels.h"
#include "wavefront_fixture.h"

namespace {

using wf_test::Scene;

// The path is appended to LMK_SOURCE_DIR, a string literal set by the build, not to the working
// directory. A file that can't be opened raises no error here and comes back as an empty string.
std::string read_text(const char* relative) {
    std::ifstream in(std::string(LMK_SOURCE_DIR "/") + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The specialisation defines in the form the renderer writes them.
std::string specialisation_defines(uint32_t debug_mode, bool tree, bool clamp, bool infinite, bool portals,
                                   bool transparency) {
    // The defines fill a little over 300 characters, so they fit. snprintf cuts longer text
    // without an error here, so check the size when adding a define.
    char buf[512];
    // The debug mode becomes an unsigned literal and each flag 0 or 1: mode 1 gives
    // `LUMAREK_SPEC_DEBUG_MODE 1u`, and a true `clamp` gives `LUMAREK_SPEC_USE_RADIANCE_CLAMP 1`.
    std::snprintf(buf, sizeof buf,
                  "#define CUSTOM_EVALUATE_MATERIAL_0 1\n#define LUMAREK_SPECIALIZED 1\n"
                  "#define LUMAREK_SPEC_DEBUG_MODE %uu\n#define LUMAREK_SPEC_USE_LIGHT_TREE %d\n"
                  "#define LUMAREK_SPEC_USE_RADIANCE_CLAMP %d\n#define LUMAREK_SPEC_HAS_INFINITE_LIGHTS %d\n"
                  "#define LUMAREK_SPEC_HAS_PORTALS %d\n#define LUMAREK_SPEC_HAS_TRANSPARENCY %d\n",
                  debug_mode, int(tree), int(clamp), int(infinite), int(portals), int(transparency));
    return buf;
}

// The position is the pipeline index. `compile` relies on `shade` being at 2, both for linking the
// material and for building the callable table.
const char* const KERNEL_NAMES[7] = {"initialize_rays",       "hit_rays",
                                     "shade",                 "prepare_shadow_indirect_args",
                                     "hit_shadow_rays",       "prepare_indirect_args",
                                     "resolve_accumulation"};

using Compiled_Set = wf_test::Compiled_Kernels;

struct Runtime_Fixture : wf_test::Wavefront_Fixture {
    wf_test::Gpu_Scene gpu;
    wf_test::Target target;
    // Owns the sets. Holding pointers keeps the ones handed out by `compile` valid when a later
    // call grows the vector; tests must not delete them.
    std::vector<Compiled_Set*> sets;

    void SetUp() override {
        wf_test::Wavefront_Fixture::SetUp();
        ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
        rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
    }
    void TearDown() override {
        // Includes sets whose `compile` returned early, so the destroy calls can receive objects
        // that were never created. Everything that takes the device goes before the base TearDown.
        for (Compiled_Set* c : sets) {
            rhi::destroy_callable_table(&c->table);
            for (rhi::Compute_Pipeline& p : c->pipelines) rhi::destroy_compute_pipeline(&p);
            rhi::destroy_shader_library(&c->library);
            delete c;
        }
        wf_test::destroy_target(&target);
        wf_test::destroy_scene(&gpu);
        rhi::destroy_shader_compiler(&device);
        wf_test::Wavefront_Fixture::TearDown();
    }

    // Compiles `prefix` + the kernel text + the test material and builds the
    // seven pipelines, `shade` linked with the material, and a table of
    // `materials` entries naming it.
    Compiled_Set* compile(const std::string& prefix, uint32_t materials) {
        Compiled_Set* c = new Compiled_Set();
        // Registered before anything can fail, so the early return below does not leak the set.
        sets.push_back(c);
        // The prefix comes first because its defines must be seen before the kernel text that
        // tests them. The newline keeps the material source off the last kernel line.
        std::string text = prefix + std::string(renderer::kernel_source_text()) + "\n" +
                           read_text("tests/renderer/shaders/test_materials.msl.h");
        EXPECT_EQ(rhi::create_shader_library(&device, text, &c->library), rhi::Shader_Error::None);
        // EXPECT_EQ records the failure but carries on, so this stops the build. A non-null result
        // means only that the library exists; a pipeline or table error still returns the set,
        // with the test marked as failed.
        if (!c->library.library) return nullptr;
        std::vector<std::string> names(materials, "test_material");
        for (int i = 0; i < 7; ++i) {
            std::span<const std::string> linked;
            // The table may repeat a name, but linking needs the function once: for 3 materials,
            // `names` has three equal entries and only the first is linked. `materials` must
            // therefore be at least 1.
            if (i == 2) linked = std::span<const std::string>(names.data(), 1);
            EXPECT_EQ(rhi::create_compute_pipeline(&device, c->library, KERNEL_NAMES[i], linked, &c->pipelines[i]),
                      rhi::Pipeline_Error::None)
                << KERNEL_NAMES[i];
        }
        // Built against the `shade` pipeline, the one the material was linked into.
        EXPECT_EQ(rhi::create_callable_table(&device, c->pipelines[2], names, &c->table),
                  rhi::Callable_Table_Error::None);
        return c;
    }

    // `fu` is taken by value, so each set gets its own table slot while the caller's copy stays
    // unchanged and can be reused for another set.
    std::vector<float> render(const Compiled_Set& c, Frame_Uniforms fu, uint32_t samples) {
        fu.callables_idx = c.table.slot;
        wf_test::render(&queue, &pool, c.set(), &target, fu, 0, samples);
        return wf_test::read_output(target);
    }
};

float4x4 cornell_camera() { return wf_test::camera_block({2.78f, 2.73f, -8.0f}, {2.78f, 2.73f, 0.0f}, {0, 1, 0}, 2.8f); }

Scene small_cornell_box() {
    Scene s;
    const float W = 5.56f, H = 5.488f, D = 5.592f;
    s.materials.push_back(wf_test::diffuse_material(0.73f, 0.73f, 0.73f));
    s.materials.push_back(wf_test::diffuse_material(0.63f, 0.065f, 0.05f));
    s.materials.push_back(wf_test::diffuse_material(0.14f, 0.45f, 0.091f));
    auto quad = [&](wf_test::Vec3 c, wf_test::Vec3 u, wf_test::Vec3 v, uint32_t material) {
        s.meshes.push_back(wf_test::make_quad(c, u, v));
        // The index is that of the mesh just pushed, so the push must come first: the first quad
        // gives {0, 0}, the fifth {4, 2}.
        s.instances.push_back({uint32_t(s.meshes.size() - 1), material});
    };
    // The edges are ordered so that u x v points into the box: here (0, 0, D) x (W, 0, 0) is +y,
    // and for the ceiling it is -y. There is no quad at z = 0, the side the camera looks through.
    quad({0, 0, 0}, {0, 0, D}, {W, 0, 0}, 0);
    quad({0, H, 0}, {W, 0, 0}, {0, 0, D}, 0);
    quad({0, 0, D}, {0, H, 0}, {W, 0, 0}, 0);
    quad({W, 0, 0}, {0, 0, D}, {0, H, 0}, 1);
    quad({0, 0, 0}, {0, H, 0}, {0, 0, D}, 2);
    // The centre height equals the radius, 1.2, so the sphere rests on the floor.
    s.meshes.push_back(wf_test::make_sphere({1.8f, 1.2f, 2.5f}, 1.2f, 24, 48));
    s.instances.push_back({uint32_t(s.meshes.size() - 1), 0});
    // Set at 5.47, just below the ceiling at 5.488, so the two surfaces don't coincide.
    s.lights.push_back(wf_test::rect_light({2.78f, 5.47f, 2.795f}, {1, 0, 0}, {0, 0, 1}, 1.30f, 1.05f,
                                           {1.0f, 0.85f, 0.6f}, 100.0f));
    s.infinite_lights.push_back(wf_test::ambient_light(0.1f, 0.1f, 0.2f));
    return s;
}

using wavefront_runtime = Runtime_Fixture;

TEST_F(wavefront_runtime, compiled_kernel_text_renders_what_the_host_build_renders) {
    Compiled_Set* generic = compile("", 3);
    ASSERT_NE(generic, nullptr);
    ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, small_cornell_box(), wavefront_test_material_function(),
                                      &gpu));
    ASSERT_TRUE(wf_test::create_target(&device, 32, 32, &target));
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cornell_camera(), 4);
    fu.integrator.rr_min_bounces = 2;
    std::vector<float> compiled = render(*generic, fu, 16);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_runtime.png"), 32, 32, compiled, true));
    // Draws into the same target, so the compiled image had to be read back first. It bypasses the
    // fixture's `render`, leaving the callable slot as `frame_uniforms` set it.
    wf_test::render(&queue, &pool, host.set(), &target, fu, 0, 16);
    std::vector<float> hosted = wf_test::read_output(target);
    // The same numbers in the same order: equal up to rounding, which may
    // flip a rare discrete choice.
    double sum_c = 0.0, sum_h = 0.0;
    size_t close = 0, pixels = 32 * 32;
    for (size_t i = 0; i < pixels; ++i) {
        double dc = 0.0;
        for (int ch = 0; ch < 3; ++ch) {
            sum_c += compiled[i * 4 + ch];
            sum_h += hosted[i * 4 + ch];
            dc = std::max(dc, std::abs(double(compiled[i * 4 + ch]) - hosted[i * 4 + ch]));
        }
        // A pixel counts by its worst colour channel; the fourth float is not compared.
        if (dc <= 1e-3) ++close;
    }
    // Rules out two black images, which would agree without showing anything.
    EXPECT_GT(sum_c, 10.0);
    EXPECT_NEAR(sum_c / sum_h, 1.0, 0.01);
    // Integer arithmetic gives 1024 * 95 / 100 = 972, so up to 52 pixels may differ by more than
    // the tolerance.
    EXPECT_GE(close, pixels * 95 / 100);
}

TEST_F(wavefront_runtime, specialised_builds_render_what_the_generic_build_renders) {
    Compiled_Set* generic = compile("", 3);
    ASSERT_NE(generic, nullptr);
    ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, small_cornell_box(), wavefront_test_material_function(),
                                      &gpu));
    ASSERT_TRUE(wf_test::create_target(&device, 24, 24, &target));
    struct Case {
        uint32_t debug_mode;
        bool infinite;
        bool clamp;
    };
    // The shaded view with the features this scene uses, and the normal view
    // (light, environment and continuation code compiled out).
    const Case cases[] = {{0, true, true}, {1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug_mode);
        Compiled_Set* special = compile(specialisation_defines(c.debug_mode, false, c.clamp, c.infinite, false, false), 3);
        ASSERT_NE(special, nullptr);
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cornell_camera(), 3);
        // The uniforms must match the values baked into the special build, since the generic build
        // gets its settings from them. A clamp of 0 goes with the define being 0.
        fu.integrator.debug_mode = c.debug_mode;
        fu.integrator.clamp_radiance = c.clamp ? 4.0f : 0.0f;
        std::vector<float> a = render(*generic, fu, 4);
        std::vector<float> b = render(*special, fu, 4);
        ASSERT_EQ(a.size(), b.size());
        float worst = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        // Stricter than the host comparison: every float, the fourth channel included, must agree,
        // with no allowance for outlying pixels.
        EXPECT_LE(worst, 1e-4f);
    }
}

}  // namespace
