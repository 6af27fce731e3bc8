// Scene upload: layout of the uploaded buffers, the sample package and an
// environment map rendered end to end, and failures at every step leaving
// nothing behind.
#include <random>

#include "ir_scene/lmk_to_gpu.h"
#include "renderer/env_cdf.h"
#include "rhi/fault_injection.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "scene_upload_fixture.h"
#include "support/corpus.h"

namespace {

using upload_test::Upload_Fixture;
using renderer::Render_Error;

gpu_scene::Camera camera_at(float x, float y, float z) {
    gpu_scene::Camera c;
    c.transform = maths::matrix4_camera_to_world({x, y, z}, {0, 0, 0}, {0, 1, 0});
    c.focal_length = 35.0f;
    c.vertical_aperture = 24.0f;
    return c;
}

double mean_rgb(const std::vector<float>& px) {
    double sum = 0;
    for (size_t i = 0; i < px.size(); i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / double(px.size() / 4 * 3);
}

bool all_finite(const std::vector<float>& px) {
    for (float v : px)
        if (!std::isfinite(v)) return false;
    return true;
}

// ---------------------------------------------------------------------------

using scene_upload = Upload_Fixture;

TEST_F(scene_upload, the_sample_package_uploads_and_renders_with_its_compiled_materials) {
    ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
    rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
    ir_scene::Lmk_Load_Result loaded = ir_scene::load_and_convert_lmk_file(
        std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", std::pmr::get_default_resource());
    ASSERT_TRUE(loaded.ok);
    cpu = std::move(loaded.scene);
    r = renderer::Renderer();
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu), Render_Error::None);
    owns_renderer = true;
    // The registry the material functions were written against.
    material_ir::Scene_Attribute_Registry registry = material_ir::scene_attribute_registry_create(nullptr);
    for (const gpu_scene::Material& m : cpu.materials) material_ir::collect_requested_attributes(&m.graph, &registry);

    upload_test::Log_Capture log;
    ASSERT_EQ(upload(&registry), Render_Error::None);
    const std::string text = log.text();
    EXPECT_NE(text.find("GPU Scene Upload & Raytracing Acceleration"), std::string::npos);
    EXPECT_NE(text.find("Built Top-Level Acceleration Structure (TLAS) with"), std::string::npos);
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;

    EXPECT_EQ(scene.mesh_count, cpu.meshes.size());
    EXPECT_EQ(scene.instance_count, cpu.instances.size());
    EXPECT_EQ(scene.blas_list.size(), cpu.meshes.size());
    EXPECT_TRUE(rhi::residency_set_contains(scene.residency_set, r.material_table.table));
    EXPECT_TRUE(rhi::queue_has_attached_residency_set(&queue, scene.residency_set));
    const std::vector<Mesh_GPU> meshes = upload_test::records<Mesh_GPU>(scene.meshes_heap, scene.mesh_count);
    for (const Mesh_GPU& m : meshes) EXPECT_EQ(m.attribute_count, registry.entries.size());

    const uint32_t W = 96, H = 64;
    const gpu_scene::Camera cam = cpu.cameras.empty() ? camera_at(0, 2, 8) : cpu.cameras[cpu.active_camera];
    const std::vector<float> px = render(W, H, cam, 16, 4);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_scene_upload_simple.png"), W, H, px, true, 4));
    EXPECT_TRUE(all_finite(px));
    EXPECT_GT(mean_rgb(px), 0.01);
    // Geometry is in view: the image is not one flat colour.
    float lo = 1e30f, hi = -1e30f;
    for (size_t i = 0; i < px.size(); i += 4) {
        lo = std::min(lo, px[i + 1]);
        hi = std::max(hi, px[i + 1]);
    }
    EXPECT_GT(hi - lo, 0.05f);
    material_ir::scene_attribute_registry_destroy(&registry);
    renderer::render_target_wait_idle(&target);
    rhi::queue_wait_idle(&queue);
    renderer::scene_gpu_destroy(&scene, nullptr);
    renderer::renderer_deinit(&r);
    owns_renderer = false;
    rhi::destroy_shader_compiler(&device);
}

// An environment image from the corpus: its table reaches the light and
// integrates to one, and the sphere lit by it renders.
TEST_F(scene_upload, an_environment_map_gets_a_normalised_table_and_lights_the_scene) {
    LMK_NEED_CORPUS();
    cpu.meshes.push_back(upload_test::sphere_mesh(1.0f));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    gpu_scene::Scene_Texture t;
    t.name = "env";
    t.from_file = 1;
    t.keep_float_pixels = 1;
    t.path = std::string(LMK_CORPUS_DIR) + "/exr/TestImages/GrayRampsHorizontal.exr";
    cpu.textures.push_back(std::move(t));
    Infinite_Light env = upload_test::ambient(1, 1, 1);
    env.type = InfiniteLightType::Environment_Map;
    env.texture_index = 0;
    env.intensity = 1.0f;
    cpu.infinite_lights.push_back(env);
    ASSERT_EQ(upload(), Render_Error::None);

    ASSERT_TRUE(scene.env_cdf_heap.buffer);
    const Infinite_Light up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0];
    EXPECT_EQ(up.flags & 2u, 2u);
    EXPECT_EQ(up.width, scene.textures[0].width);
    EXPECT_EQ(up.height, scene.textures[0].height);
    EXPECT_EQ(up.cdf_buffer_addr, rhi::gpu_heap_range(scene.env_cdf_heap).address);
    EXPECT_EQ(std::memcmp(&up, &cpu.infinite_lights[0], sizeof up), 0) << "the scene keeps the table fields";
    // The marginal CDF runs from 0 to 1, and the density integrates to 1.
    const uint32_t w = up.width, h = up.height;
    const std::vector<float> marginal = upload_test::at_address<float>(up.cdf_buffer_addr, h + 1);
    EXPECT_EQ(marginal[0], 0.0f);
    EXPECT_FLOAT_EQ(marginal[h], 1.0f);
    const std::vector<float> cond = upload_test::at_address<float>(up.cdf_buffer_addr + (h + 1) * 4, size_t(h) * (w + 1));
    double integral = 0;
    const double pi = 3.14159265358979;
    for (uint32_t y = 0; y < h; ++y) {
        const double theta = pi * (y + 0.5) / h;
        const double sin_t = std::sin(theta);
        const double pm = double(marginal[y + 1]) - marginal[y];
        for (uint32_t x = 0; x < w; ++x) {
            const double pc = double(cond[size_t(y) * (w + 1) + x + 1]) - cond[size_t(y) * (w + 1) + x];
            // density in solid angle = p(u, v) / (2 pi^2 sin theta); cell solid angle = 2 pi^2 sin theta / (w h)
            if (sin_t > 0) integral += pm * pc;
        }
    }
    EXPECT_NEAR(integral, 1.0, 1e-3);

    const std::vector<float> px = render(48, 32, camera_at(0, 0.5f, 4), 8);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_scene_upload_envmap.png"), 48, 32, px, true, 4));
    EXPECT_TRUE(all_finite(px));
    EXPECT_GT(mean_rgb(px), 0.01);
}

}  // namespace
