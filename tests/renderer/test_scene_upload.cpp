// Scene upload: layout of the uploaded buffers, the sample package and an
// environment map rendered end to end, and failures at every step leaving
// nothing behind.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>

#include "ir_scene/lmk_to_gpu.h"
#include "renderer/env_cdf.h"
#include "rhi/fault_injection.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "scene_upload_fixture.h"
#include "support/corpus.h"
#include "support/log_capture.h"
#include "image/crc32_internal.h"

namespace {

using upload_test::Upload_Fixture;
using renderer::Render_Error;

// Places the camera at the given point, turned to the origin with +y up. The point must not lie on
// the y axis, where the view direction would be parallel to the up vector and leave the sideways
// axis undefined.
gpu_scene::Camera camera_at(float x, float y, float z) {
    gpu_scene::Camera c;
    c.transform = maths::matrix4_camera_to_world({x, y, z}, {0, 0, 0}, {0, 1, 0});
    c.focal_length = 35.0f;
    c.vertical_aperture = 24.0f;
    return c;
}

// Averages the three colour channels and skips alpha, every fourth value. A single pixel {1, 2, 3,
// 1} gives 6 / 3 = 2. An empty image gives 0 / 0, a NaN, which fails the "greater than" checks
// made on the result.
double mean_rgb(const std::vector<float>& px) {
    double sum = 0;
    for (size_t i = 0; i < px.size(); i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    return sum / double(px.size() / 4 * 3);
}

// Covers alpha as well as colour, and stops at the first NaN or infinity. An empty image counts as
// finite, so callers also check the mean where the picture itself matters.
bool all_finite(const std::vector<float>& px) {
    for (float v : px)
        if (!std::isfinite(v)) return false;
    return true;
}

// ---------------------------------------------------------------------------

using scene_upload = Upload_Fixture;

// Runs the whole path from a package on disk to pixels: load, make a renderer for the scene's
// materials, collect their attributes, upload and render. It is given its own renderer and shader
// compiler, so it also has to release both in order at the end.
TEST_F(scene_upload, the_sample_package_uploads_and_renders_with_its_compiled_materials) {
    ASSERT_NE(rhi::shader_compiler_get(&device), nullptr);
    // Set before the renderer is made for the scene, so that the services are in place by the time
    // the materials are compiled.
    rhi::shader_compiler_set_host_services(&device, rhi::ray_query_host_services());
    ir_scene::Lmk_Load_Result loaded = ir_scene::load_and_convert_lmk_file(
        std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", std::pmr::get_default_resource());
    ASSERT_TRUE(loaded.ok);
    cpu = std::move(loaded.scene);
    r = renderer::Renderer();
    ASSERT_EQ(renderer::renderer_init_for_scene(&r, &device, &cpu), Render_Error::None);
    // Set only once the renderer has come up, and cleared again after the deinit at the end, so
    // that the flag is true just while there is a renderer to release.
    owns_renderer = true;
    // The registry the material functions were written against.
    material_ir::Scene_Attribute_Registry registry = material_ir::scene_attribute_registry_create(nullptr);
    // Walks the materials in scene order. The order of the entries matters, since the upload lays
    // out each mesh's stream table by it.
    for (const gpu_scene::Material& m : cpu.materials) material_ir::collect_requested_attributes(&m.graph, &registry);

    // Starts after the renderer is made, so the text searched below holds the upload's messages
    // and not those of the compilation.
    upload_test::Log_Capture log;
    ASSERT_EQ(upload(&registry), Render_Error::None);
    const std::string text = log.text();
    EXPECT_NE(text.find("GPU Scene Upload & Raytracing Acceleration"), std::string::npos);
    EXPECT_NE(text.find("Built Top-Level Acceleration Structure (TLAS) with"), std::string::npos);
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;

    EXPECT_EQ(scene.mesh_count, cpu.meshes.size());
    EXPECT_EQ(scene.instance_count, cpu.instances.size());
    EXPECT_EQ(scene.blas_list.size(), cpu.meshes.size());
    // The material table belongs to the renderer and not to the scene, yet the kernels read it in
    // the same dispatch, so the scene's residency set has to include it.
    EXPECT_TRUE(rhi::residency_set_contains(scene.residency_set, r.material_table.table));
    EXPECT_TRUE(rhi::queue_has_attached_residency_set(&queue, scene.residency_set));
    const std::vector<Mesh_GPU> meshes = upload_test::records<Mesh_GPU>(scene.meshes_heap, scene.mesh_count);
    // Each mesh gets a full table, with an entry even for attributes it does not have. Materials
    // can then use one attribute position for all meshes.
    for (const Mesh_GPU& m : meshes) EXPECT_EQ(m.attribute_count, registry.entries.size());

    const uint32_t W = 96, H = 64;
    const gpu_scene::Camera cam = cpu.cameras.empty() ? camera_at(0, 2, 8) : cpu.cameras[cpu.active_camera];
    const std::vector<float> px = render(W, H, cam, 16, 4);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_scene_upload_simple.png"), W, H, px, true, 4));
    EXPECT_TRUE(all_finite(px));
    EXPECT_GT(mean_rgb(px), 0.01);
    // Geometry is in view: the image is not one flat colour.
    float lo = 1e30f, hi = -1e30f;
    // Looks at green alone, the second of each four values. The range starts inverted, so the
    // first pixel sets both ends.
    for (size_t i = 0; i < px.size(); i += 4) {
        lo = std::min(lo, px[i + 1]);
        hi = std::max(hi, px[i + 1]);
    }
    EXPECT_GT(hi - lo, 0.05f);
    // The registry was needed for the collection and the upload; the render is done, and the scene
    // holds its own stream tables.
    material_ir::scene_attribute_registry_destroy(&registry);
    // Both waits come before the release, since a frame still running would read freed buffers.
    // The scene goes before the renderer whose material table it refers to, and the shader
    // compiler goes last, after the renderer made with it.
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
    t.path = lmk_test::corpus_path("exr/TestImages/BrightRings.exr");
    cpu.textures.push_back(std::move(t));
    Infinite_Light env = upload_test::ambient(1, 1, 1);
    env.type = InfiniteLightType::Environment_Map;
    env.texture_index = 0;
    env.intensity = 1.0f;
    cpu.infinite_lights.push_back(env);
    ASSERT_EQ(upload(), Render_Error::None);

    ASSERT_TRUE(scene.env_cdf_heap.buffer);
    // The fallback for an image that did not decode is one pixel wide, so a larger width shows
    // that the real file was read.
    ASSERT_GT(scene.textures[0].width, 1u) << "the image decoded (not the white fallback)";
    const Infinite_Light up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0];
    EXPECT_EQ(up.flags & 2u, 2u);
    EXPECT_EQ(up.width, scene.textures[0].width);
    EXPECT_EQ(up.height, scene.textures[0].height);
    EXPECT_EQ(up.cdf_buffer_addr, rhi::gpu_heap_range(scene.env_cdf_heap).address);
    // Compares the light byte for byte. The upload therefore writes the table's address, size,
    // weight and flag back into the CPU scene too, and a later light edit can pass them on.
    EXPECT_EQ(std::memcmp(&up, &cpu.infinite_lights[0], sizeof up), 0) << "the scene keeps the table fields";
    // The marginal CDF runs from 0 to 1, and the density integrates to 1.
    const uint32_t w = up.width, h = up.height;
    // The table starts with h + 1 marginal values, one more than the rows because both 0 and 1 are
    // stored. After them come h rows of w + 1 conditional values. For w = 3 and h = 2 that is 3
    // floats and then 2 * 4, so the rows start at byte 12.
    const std::vector<float> marginal = upload_test::at_address<float>(up.cdf_buffer_addr, h + 1);
    EXPECT_EQ(marginal[0], 0.0f);
    EXPECT_FLOAT_EQ(marginal[h], 1.0f);
    const std::vector<float> cond = upload_test::at_address<float>(up.cdf_buffer_addr + (h + 1) * 4, size_t(h) * (w + 1));
    double integral = 0;
    const double pi = 3.14159265358979;
    // Sums density times solid angle over all cells. The factor 2 pi^2 sin(theta) appears in both
    // and cancels, so each cell adds just its row probability times its column probability within
    // the row.
    for (uint32_t y = 0; y < h; ++y) {
        const double theta = pi * (y + 0.5) / h;
        const double sin_t = std::sin(theta);
        // A step between two neighbouring values of a cumulative table is the probability of that
        // row, and pc below is the same for one column in the row.
        const double pm = double(marginal[y + 1]) - marginal[y];
        for (uint32_t x = 0; x < w; ++x) {
            const double pc = double(cond[size_t(y) * (w + 1) + x + 1]) - cond[size_t(y) * (w + 1) + x];
            // density in solid angle = p(u, v) / (2 pi^2 sin theta); cell solid angle = 2 pi^2 sin theta / (w h)
            if (sin_t > 0) integral += pm * pc;
        }
    }
    // The tolerance covers the rounding of the stored floats, whose small differences are summed
    // over every pixel.
    EXPECT_NEAR(integral, 1.0, 1e-3);

    const std::vector<float> px = render(48, 32, camera_at(0, 0.5f, 4), 8);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_scene_upload_envmap.png"), 48, 32, px, true, 4));
    EXPECT_TRUE(all_finite(px));
    EXPECT_GT(mean_rgb(px), 0.01);
}


// Tells whether a scene record holds nothing: no handle among those listed and no count above
// zero. The tests use it after a destroy and after a refused or failed upload, which must leave
// the same state.
bool zeroed(const renderer::Scene_GPU& g) {
    return !g.queue.queue && !g.tlas.structure && g.blas_list.empty() && !g.geometry_heap.buffer &&
           !g.lights_heap.buffer && !g.light_tree_heap.buffer && !g.infinite_lights_heap.buffer &&
           !g.portals_heap.buffer && !g.env_cdf_heap.buffer && !g.instances_heap.buffer && !g.meshes_heap.buffer &&
           !g.material_uniforms_heap.buffer && g.material_capacity == 0 && !g.texture_heap.heap &&
           g.extra_texture_heaps.empty() && !g.texture_table_heap.buffer && g.textures.empty() &&
           !g.residency_set.handle && g.mesh_count == 0 && g.instance_count == 0 && g.light_count == 0 &&
           g.infinite_light_count == 0 && !g.has_baked_sky;
}

// Heap sizes and counts of small scenes.
TEST_F(scene_upload, small_scenes_get_the_heap_sizes_their_contents_need) {
    const std::vector<uint8_t> png = upload_test::png_bytes(2, 2, 200, 100, 50);
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, which is what lets them convert to this plain
        // function pointer. The PNG bytes are therefore passed in as an argument.
        void (*build)(gpu_scene::Scene*, const std::vector<uint8_t>&);
        // Heap sizes are multiples of 256 bytes. Instance records take 144 bytes with room for 128
        // more than the scene has: none gives 128 * 144 = 18432, and two give 130 * 144 = 18720,
        // rounded up to 18944. A texture table has at least 1024 entries; 1500 need 6000 bytes,
        // rounded up to 6144, which is 1536 entries.
        uint64_t geometry, meshes, instances, table_entries;  // table 0: none
        uint32_t textures, tlas_capacity;
    };
    const Case cases[] = {
        {"empty", [](gpu_scene::Scene*, const std::vector<uint8_t>&) {}, 256, 256, 18432, 0, 0, 128},
        {"one mesh without instances",
         [](gpu_scene::Scene* s, const std::vector<uint8_t>&) { s->meshes.push_back(upload_test::quad_mesh(1)); },
         // positions, indices, two submeshes: one 256-byte range each
         768, 256, 18432, 0, 0, 128},
        {"three textures",
         [](gpu_scene::Scene* s, const std::vector<uint8_t>& p) {
             for (int i = 0; i < 3; ++i) s->textures.push_back(upload_test::embedded_texture(p));
         },
         256, 256, 18432, 1024, 3, 128},
        {"1500 textures",
         [](gpu_scene::Scene* s, const std::vector<uint8_t>& p) {
             for (int i = 0; i < 1500; ++i) s->textures.push_back(upload_test::embedded_texture(p));
         },
         256, 256, 18432, 1536, 1500, 128},
        {"two instances",
         [](gpu_scene::Scene* s, const std::vector<uint8_t>&) {
             s->meshes.push_back(upload_test::quad_mesh(1));
             s->instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
             s->instances.push_back(upload_test::instance(0, upload_test::translation(2, 0, 0)));
         },
         768, 256, 18944, 0, 0, 130},
    };
    // The fixture's scene is reused by all cases, so each one has to end by releasing both the GPU
    // record and the CPU scene.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.build(&cpu, png);
        ASSERT_EQ(upload(), Render_Error::None);
        // Both light heaps have a minimum size even with no lights, so a first edit with a few
        // lights needs no new heap.
        EXPECT_EQ(scene.lights_heap.size, 4096u);
        EXPECT_EQ(scene.infinite_lights_heap.size, 4096u);
        EXPECT_EQ(scene.geometry_heap.size, c.geometry);
        EXPECT_EQ(scene.meshes_heap.size, c.meshes);
        EXPECT_EQ(scene.instances_heap.size, c.instances);
        // No materials, and so only the 64 spare blocks.
        EXPECT_EQ(scene.material_capacity, 64u);
        EXPECT_EQ(scene.material_uniforms_heap.size, 64u * 2688u);
        EXPECT_EQ(scene.light_tree_node_count, 0u);
        EXPECT_FALSE(scene.light_tree_heap.buffer);
        EXPECT_EQ(scene.tlas.max_instances, c.tlas_capacity);
        EXPECT_EQ(scene.blas_list.size(), cpu.meshes.size());
        for (const rhi::BLAS& b : scene.blas_list) EXPECT_TRUE(rhi::acceleration_structure_is_built(b.structure));
        ASSERT_EQ(scene.textures.size(), c.textures);
        // A scene without textures has no table at all, while a single texture would already bring
        // the 1024 entries.
        if (c.table_entries == 0) {
            EXPECT_FALSE(scene.texture_table_heap.buffer);
        } else {
            EXPECT_EQ(scene.texture_table_heap.size, c.table_entries * 4);
            const std::vector<uint32_t> table = upload_test::records<uint32_t>(scene.texture_table_heap, c.table_entries);
            for (size_t i = 0; i < table.size(); ++i) {
                if (i < c.textures)
                    ASSERT_EQ(table[i], scene.textures[i].slot) << i;
                else
                    ASSERT_EQ(table[i], 0xFFFFFFFFu) << i;
            }
        }
        renderer::scene_gpu_destroy(&scene, nullptr);
        EXPECT_TRUE(zeroed(scene));
        gpu_scene::destroy_scene(&cpu, nullptr);
    }
}

// Textures that cannot be found or decoded do not fail the upload, are not
// counted as uploaded, leave their table entry unbound and get no environment
// table; each is named once in a warning.
TEST_F(scene_upload, textures_that_do_not_load_stay_unbound_and_are_named) {
    const std::vector<uint8_t> png = upload_test::png_bytes(2, 2, 200, 100, 50);
    cpu.textures.push_back(upload_test::embedded_texture(png));
    gpu_scene::Scene_Texture missing;
    missing.name = "missing";
    missing.from_file = 1;
    missing.path = "/nonexistent/lmk/albedo.png";
    cpu.textures.push_back(std::move(missing));
    // The first bytes look like a PNG signature and the rest is junk, so the texture is taken for
    // a known format and fails later than plain noise would.
    gpu_scene::Scene_Texture garbage = upload_test::embedded_texture({0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8});
    garbage.name = "garbage";
    // Asks for float pixels, as a texture used for an environment table does. The missing table
    // checked below is then due to the failed decode and not to a texture that never wanted one.
    garbage.keep_float_pixels = 1;
    cpu.textures.push_back(std::move(garbage));
    cpu.meshes.push_back(upload_test::quad_mesh(1));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    Infinite_Light env = upload_test::ambient(1, 1, 1);
    env.type = InfiniteLightType::Environment_Map;
    env.texture_index = 2;
    cpu.infinite_lights.push_back(env);
    upload_test::Log_Capture log;
    ASSERT_EQ(upload(), Render_Error::None);
    const std::string text = log.text();
    // Failed textures count in the total but not as uploaded: one good texture out of three.
    EXPECT_NE(text.find("Uploaded 1/3 textures"), std::string::npos) << text;
    const size_t named = text.find("/nonexistent/lmk/albedo.png");
    EXPECT_NE(named, std::string::npos) << text;
    // The second search starts one character after the first hit, so finding nothing proves that
    // the path occurs exactly once.
    EXPECT_EQ(text.find("/nonexistent/lmk/albedo.png", named + 1), std::string::npos) << "named once\n" << text;
    EXPECT_NE(text.find("\"garbage\""), std::string::npos) << text;
    const std::vector<uint32_t> table = upload_test::records<uint32_t>(scene.texture_table_heap, 3);
    EXPECT_EQ(table[0], scene.textures[0].slot);
    EXPECT_EQ(table[1], 0xFFFFFFFFu);
    EXPECT_EQ(table[2], 0xFFFFFFFFu);
    EXPECT_FALSE(scene.env_cdf_heap.buffer) << "no table from a stand-in";
    const Infinite_Light up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0];
    EXPECT_EQ(up.flags & 2u, 0u);
    // Renders with the environment light pointing at a texture that has no slot, to show that the
    // kernels cope with an unbound entry.
    const std::vector<float> px = render(8, 6, camera_at(0, 0.5f, 4), 1);
    EXPECT_TRUE(all_finite(px));
}

// A mesh is reached by rays only through an instance. The two uploads differ by one sphere that
// has none, and both are rendered with the same camera, size and sample count.
TEST_F(scene_upload, one_mesh_without_instances_renders_like_an_empty_scene) {
    // Three different channel values, so a swapped or dropped channel would change the picture.
    cpu.infinite_lights.push_back(upload_test::ambient(0.25f, 0.5f, 0.75f));
    ASSERT_EQ(upload(), Render_Error::None);
    const std::vector<float> empty = render(16, 12, camera_at(0, 0, 4), 2);
    // The frame just rendered reads the scene's buffers, so it has to be finished before they are
    // released.
    renderer::render_target_wait_idle(&target);
    renderer::scene_gpu_destroy(&scene, nullptr);
    cpu.meshes.push_back(upload_test::sphere_mesh(1.0f));
    ASSERT_EQ(upload(), Render_Error::None);
    // The mesh gets its acceleration structure even though nothing uses it yet, so a later
    // instance edit can refer to it.
    EXPECT_TRUE(rhi::acceleration_structure_is_built(scene.blas_list[0].structure));
    const std::vector<float> px = render(16, 12, camera_at(0, 0, 4), 2);
    // An exact comparison of floats works because the same samples follow the same rays in both
    // renders.
    EXPECT_EQ(px, empty);
}

// Both refusals are made before any device work: the log stays empty and the device snapshot,
// taken before the first call, still matches after the second.
TEST_F(scene_upload, instances_without_meshes_or_no_renderer_are_refused_without_a_log) {
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    const upload_test::Device_Snapshot before = upload_test::Device_Snapshot::of(device, queue);
    upload_test::Log_Capture log;
    EXPECT_EQ(upload(), Render_Error::Invalid_Parameter);
    // Removes the first reason for refusal, so that the second call can fail only because the
    // renderer is not ready.
    cpu.instances.clear();
    r.initialized = false;
    EXPECT_EQ(upload(), Render_Error::Invalid_Parameter);
    // Put back so that the fixture finds its renderer as it left it.
    r.initialized = true;
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(zeroed(scene));
    EXPECT_EQ(upload_test::Device_Snapshot::of(device, queue), before);
}

// Mesh records: absent streams, the stream table in registry order with the
// "Col" and "UVMap" fallbacks, and the instance's first binding.
TEST_F(scene_upload, mesh_and_instance_records_follow_the_scene_and_the_registry) {
    gpu_scene::Mesh a = upload_test::quad_mesh(1);  // no normals, tangents or UVs
    gpu_scene::ColorAttribute paint;
    paint.name = "paint";
    paint.colors.assign(4, {1, 0, 0, 1});
    gpu_scene::ColorAttribute empty_colour;
    empty_colour.name = "empty";
    // The empty attribute goes in first on purpose. A fallback that simply took element 0 would
    // find no data, and the same holds for the UV maps below.
    a.color_attributes.push_back(std::move(empty_colour));
    a.color_attributes.push_back(std::move(paint));
    gpu_scene::UV_Map empty_uv, st;
    empty_uv.name = "nothing";
    st.name = "st";
    st.uvs.assign(4, {0.25f, 0.75f});
    a.uv_maps.push_back(std::move(empty_uv));
    a.uv_maps.push_back(std::move(st));
    gpu_scene::Mesh b = upload_test::sphere_mesh(1.0f, 4, 8);  // normals and one UV map
    // Takes the sphere's UV map away, so that it has nothing to offer for "UVMap" while it still
    // has normals.
    b.uv_maps.clear();
    cpu.meshes.push_back(std::move(a));
    cpu.meshes.push_back(std::move(b));
    // Six materials make binding 5 on the second instance a valid one.
    for (int i = 0; i < 6; ++i) cpu.materials.push_back(upload_test::material("m"));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    // Moved by (1, 2, 3) and scaled by 2. Of the two bindings the first, 5, is the one expected in
    // material_index.
    cpu.instances.push_back(upload_test::instance(1, upload_test::translation(1, 2, 3, 2.0f), {5, 2}));
    material_ir::Scene_Attribute_Registry reg = material_ir::scene_attribute_registry_create(nullptr);
    // Neither name matches an attribute of the quad, whose data is called "paint" and "st". The
    // streams found below can thus come only from the fallback for these two names.
    material_ir::scene_attribute_registry_register(&reg, "Col", gpu_scene::Attribute_Format::Float32_4);
    material_ir::scene_attribute_registry_register(&reg, "UVMap", gpu_scene::Attribute_Format::Float32_2);
    ASSERT_EQ(upload(&reg), Render_Error::None);

    const std::vector<Mesh_GPU> meshes = upload_test::records<Mesh_GPU>(scene.meshes_heap, 2);
    EXPECT_EQ(meshes[0].normals_addr, 0u);
    EXPECT_EQ(meshes[0].tangents_addr, 0u);
    // The plain UV address is filled from "st" as well, since the first map is empty.
    EXPECT_NE(meshes[0].uvs_addr, 0u);
    EXPECT_NE(meshes[1].normals_addr, 0u);
    EXPECT_EQ(meshes[1].uvs_addr, 0u);
    EXPECT_EQ(meshes[0].submesh_count, 2u);
    EXPECT_EQ(meshes[0].triangle_count, 2u);
    // Both meshes list the same ids in the same order, although the sphere lacks the data. A
    // stream is found by its position, so a missing one may not be left out.
    for (const Mesh_GPU& m : meshes) {
        EXPECT_EQ(m.attribute_count, 2u);
        EXPECT_EQ(m.positions_addr % 256, 0u);
        const std::vector<Attribute_Stream_GPU> table = upload_test::at_address<Attribute_Stream_GPU>(m.attribute_streams_addr, 2);
        EXPECT_EQ(table[0].attribute_id, reg.entries[0].name_hash);
        EXPECT_EQ(table[1].attribute_id, reg.entries[1].name_hash);
    }
    const std::vector<Attribute_Stream_GPU> ta = upload_test::at_address<Attribute_Stream_GPU>(meshes[0].attribute_streams_addr, 2);
    ASSERT_NE(ta[0].data_addr, 0u);
    // Four floats for a colour, and two, so 8 bytes, for the UV pair further down.
    EXPECT_EQ(ta[0].stride, 16u);
    EXPECT_EQ(upload_test::at_address<float>(ta[0].data_addr, 4)[0], 1.0f) << "the first non-empty colour";
    ASSERT_NE(ta[1].data_addr, 0u);
    EXPECT_EQ(ta[1].stride, 8u);
    EXPECT_EQ(upload_test::at_address<float>(ta[1].data_addr, 2)[1], 0.75f) << "the first non-empty UV map";
    const std::vector<Attribute_Stream_GPU> tb = upload_test::at_address<Attribute_Stream_GPU>(meshes[1].attribute_streams_addr, 2);
    // The entry for the missing UV map keeps its id, and the zero address and stride mark it as
    // having no data.
    EXPECT_EQ(tb[1].data_addr, 0u);
    EXPECT_EQ(tb[1].stride, 0u);

    const std::vector<Instance_GPU> inst = upload_test::records<Instance_GPU>(scene.instances_heap, 2);
    EXPECT_EQ(inst[0].material_index, 0xFFFFFFFFu);
    EXPECT_EQ(inst[1].material_index, 5u);
    EXPECT_EQ(inst[1].mesh_index, 1u);
    // The normal matrix of a uniform scale by 2 is the identity over 2.
    EXPECT_FLOAT_EQ(inst[1].normal_matrix[0][0], 0.5f);
    // The translation must not get into the normal matrix, because normals are directions.
    EXPECT_FLOAT_EQ(inst[1].normal_matrix[3][0], 0.0f);
    // The y of the translation as given. Had the scale of 2 been applied to it as well, it would
    // read 4.
    EXPECT_FLOAT_EQ(inst[1].transform[3][1], 2.0f);
    material_ir::scene_attribute_registry_destroy(&reg);
}

// Uploads a sky that has no texture and a sun that takes its colour from it. The sky's texture has
// to be added to the CPU scene during the upload, so that textures are counted and loaded with it
// already in the list.
TEST_F(scene_upload, an_unbaked_sky_is_baked_once_and_counted_in_the_summary) {
    cpu.infinite_lights.push_back(upload_test::unbaked_sky());
    Infinite_Light sun = upload_test::ambient(1, 1, 1);
    sun.type = InfiniteLightType::Distant_Sun;
    // Flag 0x40 ties this sun to the sky, so its colour is taken from the bake.
    sun.flags = 0x40;
    cpu.infinite_lights.push_back(sun);
    upload_test::Log_Capture log;
    ASSERT_EQ(upload(), Render_Error::None);
    const std::string text = log.text();
    ASSERT_EQ(cpu.textures.size(), 1u);
    // The texture is added to the scene that was passed in, not to a private copy, so later edits
    // find it at the same index.
    EXPECT_EQ(cpu.textures[0].name, "ProceduralSky_0");
    EXPECT_EQ(cpu.infinite_lights[0].texture_index, 0);
    EXPECT_TRUE(scene.has_baked_sky);
    EXPECT_EQ(scene.baked_sky_texture, 0u);
    EXPECT_EQ(scene.textures.size(), 1u);
    EXPECT_TRUE(scene.env_cdf_heap.buffer) << "the baked sky gets its table";
    // The one texture is the baked sky, as the scene came with none, and the two infinite lights
    // are the sky and the sun.
    EXPECT_NE(text.find("1 texture, 0 finite lights, 2 infinite lights"), std::string::npos) << text;
    EXPECT_GT(cpu.infinite_lights[1].color.x, 0.0f) << "the flagged sun takes the sky's sun colour";
    const std::vector<Infinite_Light> up = upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 2);
    EXPECT_EQ(up[0].texture_index, 0);
    EXPECT_EQ(up[0].flags & 2u, 2u);
}

// Textures that cannot be loaded are refused one by one, each named once with
// the reason, and the scene keeps everything else: a file that is not there,
// an image too large to decode (refused from its header), and, when the device
// has no memory for the textures, the largest of them.
TEST_F(scene_upload, a_texture_that_cannot_load_is_refused_alone_named_once_with_its_reason) {
    cpu.meshes.push_back(upload_test::quad_mesh(2));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    cpu.materials.push_back(upload_test::material("m"));
    std::vector<uint8_t> huge = upload_test::png_bytes(4, 4, 1, 2, 3);  // its header will claim 12000 x 12000
    // Writes a value into the PNG high byte first, as the format stores its numbers: 12000 is
    // 0x2EE0, so the bytes are 00 00 2E E0.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++) huge[at + k] = uint8_t(v >> (24 - 8 * k));
    };
    put32(16, 12000);
    put32(20, 12000);
    // Has to be the last of the three writes, because the CRC covers the width and height just
    // changed. It runs over 17 bytes from the chunk type on.
    put32(29, image::_fast_crc32_simd(huge.data() + 12, 17, 0));
    // Takes its texture by value and returns it renamed, so a texture can be made and named in a
    // single expression.
    auto named = [](gpu_scene::Scene_Texture t, const char* name) {
        t.name = name;
        return t;
    };
    // The order sets the indices that the log lines name: 0 small, 1 huge, 2 gone, 3 gone_data, 4
    // large.
    cpu.textures.push_back(named(upload_test::embedded_texture(upload_test::png_bytes(8, 4, 200, 100, 50)), "small"));
    cpu.textures.push_back(named(upload_test::embedded_texture(huge), "huge"));
    gpu_scene::Scene_Texture gone;
    gone.name = "gone";
    gone.from_file = 1;
    gone.path = "/nonexistent/lumarek/gone.png";
    gone.is_color = 1;
    cpu.textures.push_back(gone);
    // The same file read as data (a second slot that uses it): one file,
    // counted once and named once with both slots.
    gone.is_color = 0;
    gone.name = "gone_data";
    cpu.textures.push_back(std::move(gone));
    cpu.textures.push_back(named(upload_test::embedded_texture(upload_test::png_bytes(64, 64, 9, 9, 9)), "large"));

    // Uploads the same CPU scene twice, with the second pass failing the first texture heap. The
    // refusals of "huge" and "gone" must read the same in both passes, and only "large" may
    // change.
    for (bool short_of_memory : {false, true}) {
        SCOPED_TRACE(short_of_memory ? "short of memory" : "memory enough");
        lmk_test::Log_Capture log(logging::Level::Debug);
        // Fails one heap creation. The upload then gives up the texture that needs most, "large"
        // with 64 * 64 * 4 = 16384 bytes, and tries again with the rest, which is why "small"
        // still loads.
        if (short_of_memory) rhi::fault_injection_arm(rhi::Fault_Kind::Texture_Heap, 1);
        ASSERT_EQ(upload(), Render_Error::None) << log.text();
        // Disarmed in both passes, so that a fault which did not fire cannot hit a later creation.
        rhi::fault_injection_disarm();
        const std::string& text = log.text();
        // 12000 * 12000 * 4 is 576,000,000 bytes, the 549.3 MiB of the message. It is above the
        // bound of 512 MiB, so the texture is refused whether or not memory is short.
        EXPECT_EQ(log.count("\"huge\""), 1u) << text;
        EXPECT_EQ(log.count("/nonexistent/lumarek/gone.png"), 1u) << text;
        EXPECT_NE(text.find("[WARN ] [RHI     ] Texture [1] \"huge\" could not be loaded from its embedded bytes: "
                            "12000 x 12000 decodes to 549.3 MiB, above the 512 MiB allowed for one texture; it "
                            "samples as unbound\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("[WARN ] [RHI     ] Textures [2] \"gone\" and [3] \"gone_data\" could not be loaded from "
                            "/nonexistent/lumarek/gone.png: it does not exist; they sample as unbound\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Loaded texture [0] \"small\" (8 x 4)"), std::string::npos) << text;
        EXPECT_EQ(text.find("Loaded texture [1]"), std::string::npos) << text;
        EXPECT_EQ(text.find("Loaded texture [2]"), std::string::npos) << text;
        EXPECT_EQ(text.find("Loaded texture [3]"), std::string::npos) << text;
        if (short_of_memory) {
            EXPECT_NE(text.find("[WARN ] [RHI     ] Texture [4] \"large\" could not be loaded from its embedded "
                                "bytes: out of memory: its 64 x 64 pixels need 16.0 KiB decoded; it samples as "
                                "unbound\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(log.count("\"large\""), 1u) << text;
        } else {
            EXPECT_NE(text.find("Loaded texture [4] \"large\" (64 x 64)"), std::string::npos) << text;
        }
        // The upload's line and the scope's summary count alike: files, not
        // slots, and refused ones not as uploaded; four files, the one with
        // two slots once, each count with its noun in the right number.
        EXPECT_NE(text.find("Uploaded " + std::string(short_of_memory ? "1" : "2") + "/4 textures"), std::string::npos)
            << text;
        EXPECT_NE(text.find(short_of_memory ? " 1 texture (3 more refused, named above)"
                                            : " 2 textures (2 more refused, named above)"),
                  std::string::npos)
            << text;
        // What the window is given: the files refused, and the first with why.
        EXPECT_EQ(scene.textures_refused, short_of_memory ? 3u : 2u);
        EXPECT_EQ(scene.first_refused_texture,
                  "huge (12000 x 12000 decodes to 549.3 MiB, above the 512 MiB allowed for one texture)");
        EXPECT_TRUE(scene.textures[0].texture);
        EXPECT_FALSE(scene.textures[1].texture);
        EXPECT_FALSE(scene.textures[2].texture);
        EXPECT_FALSE(scene.textures[3].texture);
        // Slot 4 is the one texture whose outcome depends on the pass.
        EXPECT_EQ(bool(scene.textures[4].texture), !short_of_memory);
        // Releases the first pass's GPU record before the second upload fills it. The CPU scene
        // stays as it is and is uploaded again.
        renderer::scene_gpu_destroy(&scene, nullptr);
    }
}

// A texture whose decode kept what it could read is used, and the loss is
// said with its name and source: tiles missing from a cut tiled OpenEXR, the
// passes a cut interlaced PNG never stored, PNG image data that fails its
// Adler-32; a PNG header that fails its CRC is said without a loss.
// A well-formed OpenEXR of a kind not read is refused with the kind named.
TEST_F(scene_upload, textures_decoded_incomplete_or_of_a_kind_not_read_are_named) {
    LMK_NEED_CORPUS();
    cpu.meshes.push_back(upload_test::quad_mesh(2));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    cpu.materials.push_back(upload_test::material("m"));
    // Returns an empty vector for a file that cannot be opened. The check for empty inputs below
    // catches that before the bytes are cut or patched.
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::string corpus = lmk_test::corpus_path("");
    const std::vector<uint8_t> golden = read(corpus + "/exr/Tiles/GoldenGate.exr");
    const std::vector<uint8_t> interlaced = read(corpus + "/png/basi2c08.png");
    const std::vector<uint8_t> carrots = read(corpus + "/exr/ScanLines/Carrots.exr");
    ASSERT_FALSE(golden.empty() || interlaced.empty() || carrots.empty());
    const std::string cut_golden = wf_test::output_path("lmk_scene_upload_GoldenGate_half.exr");
    // Keeps the first half of the file: the header is whole and some tiles are there, while others
    // are cut off. The temporary stream closes the file at the end of the statement, before the
    // upload opens it.
    std::ofstream(cut_golden, std::ios::binary)
        .write(reinterpret_cast<const char*>(golden.data()), std::streamsize(golden.size() / 2));
    std::vector<uint8_t> bad_crc = upload_test::png_bytes(4, 4, 1, 2, 3);
    // Byte 32 is the last byte of the IHDR chunk's CRC, stored at 29 to 32. The width, height and
    // other header values stay correct, so the image still decodes in full.
    bad_crc[32] ^= 1;
    std::vector<uint8_t> pxr24 = carrots;
    // An OpenEXR attribute starts with its name and its type, each ended by a zero byte, and here
    // both are the word "compression". The length of 24 is given explicitly because the string
    // would otherwise end at the first zero.
    const std::string attr("compression\0compression\0", 24);
    const auto at = std::search(pxr24.begin(), pxr24.end(), attr.begin(), attr.end());
    ASSERT_NE(at, pxr24.end());
    // After the 24 bytes of name and type come 4 bytes of value size and then the one-byte value.
    // Writing 5 there declares PXR24, so the file stays well formed but names a compression that
    // is not read.
    at[24 + 4] = 5;
    auto named = [](gpu_scene::Scene_Texture t, const char* name) {
        t.name = name;
        return t;
    };
    // Keeps three quarters of the file. An interlaced PNG stores its passes one after another, so
    // the cut takes away the end of the data, and with it pixels spread over the whole image.
    cpu.textures.push_back(named(upload_test::embedded_texture(std::vector<uint8_t>(
                                     interlaced.begin(), interlaced.begin() + long(interlaced.size() * 3 / 4))),
                                 "interlaced"));
    cpu.textures.push_back(named(upload_test::embedded_texture(bad_crc), "crc"));
    gpu_scene::Scene_Texture tiles;
    tiles.name = "golden";
    tiles.from_file = 1;
    tiles.path = cut_golden;
    cpu.textures.push_back(std::move(tiles));
    cpu.textures.push_back(named(upload_test::embedded_texture(pxr24), "pxr24"));
    // An undamaged copy at index 4, used as a control: it must load without a warning.
    cpu.textures.push_back(named(upload_test::embedded_texture(upload_test::png_bytes(4, 4, 1, 2, 3)), "whole"));
    // Image data whose Adler-32 fails, in a file: the file is named.
    std::vector<uint8_t> bad_adler = upload_test::png_bytes(4, 4, 1, 2, 3);
    bad_adler[bad_adler.size() - 12 - 4 - 1] ^= 1;  // the last byte before the IDAT CRC and IEND
    {
        // Only the Adler-32 is wrong: the chunk's CRC is made anew over the changed data.
        const size_t crc_at = bad_adler.size() - 12 - 4;
        // Searches from the end for the chunk type, because the CRC covers the type and the data
        // but not the length field before them.
        const size_t type_at =
            std::string_view(reinterpret_cast<const char*>(bad_adler.data()), bad_adler.size()).rfind("IDAT");
        ASSERT_NE(type_at, std::string_view::npos);
        // Without a new CRC the changed byte would already fail the chunk check, and the warning
        // would not be about the Adler-32.
        const uint32_t crc = image::_fast_crc32_simd(bad_adler.data() + type_at, crc_at - type_at, 0);
        for (int i = 0; i < 4; ++i) bad_adler[crc_at + i] = uint8_t(crc >> (24 - 8 * i));
    }
    const std::string bad_adler_path = wf_test::output_path("lmk_scene_upload_bad_adler.png");
    std::ofstream(bad_adler_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bad_adler.data()), std::streamsize(bad_adler.size()));
    gpu_scene::Scene_Texture adler;
    adler.name = "adler";
    adler.from_file = 1;
    adler.path = bad_adler_path;
    cpu.textures.push_back(std::move(adler));

    upload_test::Log_Capture log;
    ASSERT_EQ(upload(), Render_Error::None) << log.text();
    const std::string& text = log.text();
    // The entry for "golden" is only the start of its line, since how many tiles survive the cut
    // depends on the file. The rest of that line is checked separately below.
    const std::string lines[] = {
        "[WARN ] [RHI     ] Texture [0] \"interlaced\" loaded from its embedded bytes incomplete: its image data ends "
        "before the last interlace pass; the pixels never stored are black\n",
        // Every pixel of this one is there: what is wrong is said, no loss.
        "[WARN ] [RHI     ] Texture [1] \"crc\" loaded from its embedded bytes with every pixel, but its IHDR chunk "
        "fails its CRC check (the header was read as it stands)\n",
        "[WARN ] [RHI     ] Texture [2] \"golden\" loaded from " + cut_golden + " incomplete: ",
        "[WARN ] [RHI     ] Texture [3] \"pxr24\" could not be loaded from its embedded bytes: OpenEXR with compression "
        "PXR24 is not read; it samples as unbound\n",
        "[WARN ] [RHI     ] Texture [5] \"adler\" loaded from " + bad_adler_path + " damaged: its image data fails its "
        "Adler-32 check: some pixels may not be the ones stored\n",
    };
    for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    const size_t golden_at = text.find(lines[2]);
    if (golden_at != std::string::npos) {
        // Cuts out what stands between the known start of the line and its line break. Only the
        // ending is compared, so the number of lost tiles is left open while the total of 70 is
        // fixed.
        const std::string rest = text.substr(golden_at + lines[2].size(), text.find('\n', golden_at) - golden_at - lines[2].size());
        EXPECT_TRUE(rest.ends_with(" of 70 tiles are missing or damaged and decode black")) << rest;
    }
    EXPECT_EQ(text.find("\"whole\" loaded"), std::string::npos) << text;
    // What the window is given: how many were used incomplete, and the first
    // with what it lost.
    EXPECT_EQ(scene.textures_incomplete, 3u);
    EXPECT_EQ(scene.first_incomplete_texture,
              "interlaced (its image data ends before the last interlace pass; the pixels never stored are black)");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(scene.textures[size_t(i)].texture) << i;
    EXPECT_FALSE(scene.textures[3].texture);
    EXPECT_TRUE(scene.textures[5].texture);
    // Removes the two damaged files written above, now that the upload has read them.
    std::remove(cut_golden.c_str());
    std::remove(bad_adler_path.c_str());
}

// A failure injected at every device creation the upload makes leaves a
// zero-filled record, the scope closed as failed and the device as it was.
TEST_F(scene_upload, a_failure_at_any_step_releases_everything) {
    const std::vector<uint8_t> png = upload_test::png_bytes(4, 4, 10, 20, 30);
    // The scene is made to need every kind of buffer: two meshes, instances, a material, two
    // lights for a tree, a portal, a texture and an environment map with its table. A part left
    // out would leave its creation untested.
    cpu.meshes.push_back(upload_test::sphere_mesh(1.0f, 4, 8));
    cpu.meshes.push_back(upload_test::quad_mesh(2));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    cpu.instances.push_back(upload_test::instance(1, upload_test::translation(0, -1, 0)));
    cpu.materials.push_back(upload_test::material("m"));
    cpu.lights.push_back(wf_test::rect_light({0, 3, 0}, {1, 0, 0}, {0, 0, 1}, 1, 1, {1, 1, 1}, 5));
    cpu.lights.push_back(wf_test::rect_light({2, 3, 0}, {1, 0, 0}, {0, 0, 1}, 1, 1, {1, 1, 1}, 5));
    Light_Portal portal;
    // Only the record's presence matters, since it makes the upload create a portal heap. Clearing
    // it keeps unset memory out of the upload.
    std::memset(&portal, 0, sizeof portal);
    cpu.portals.push_back(portal);
    cpu.textures.push_back(upload_test::embedded_texture(png));
    gpu_scene::Scene_Texture env = upload_test::embedded_texture(png, false);
    env.keep_float_pixels = 1;
    cpu.textures.push_back(std::move(env));
    Infinite_Light envl = upload_test::ambient(1, 1, 1);
    envl.type = InfiniteLightType::Environment_Map;
    envl.texture_index = 1;
    cpu.infinite_lights.push_back(envl);
    material_ir::Scene_Attribute_Registry reg = material_ir::scene_attribute_registry_create(nullptr);
    material_ir::scene_attribute_registry_register(&reg, "UVMap", gpu_scene::Attribute_Format::Float32_2);

    // Taken before the first upload, so each failed or released one is compared with a device that
    // holds nothing of the scene.
    const upload_test::Device_Snapshot before = upload_test::Device_Snapshot::of(device, queue);
    const rhi::Fault_Kind kinds[] = {rhi::Fault_Kind::Gpu_Heap,     rhi::Fault_Kind::Residency_Set,
                                     rhi::Fault_Kind::Cmd_Pool,     rhi::Fault_Kind::Cmd_Buffer,
                                     rhi::Fault_Kind::Texture_Heap, rhi::Fault_Kind::Placed_Texture};
    uint32_t failures = 0;
    for (rhi::Fault_Kind kind : kinds) {
        // Fails the first creation of a kind, then the second, and so on, until the fault no
        // longer fires. If an upload made three of a kind, n = 1, 2 and 3 would fire and n = 4
        // would end the loop, so no count needs updating when the upload gains a buffer.
        for (uint32_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "fault kind " << uint32_t(kind) << ", creation " << n);
            upload_test::Log_Capture log;
            rhi::fault_injection_arm(kind, n);
            const Render_Error e = upload(&reg);
            // Read before disarming, as it decides whether this pass was a failure to examine or
            // the end of the loop.
            const bool fired = rhi::fault_injection_fired();
            rhi::fault_injection_disarm();
            const std::string text = log.text();
            // Fewer than n creations of this kind were made, so nothing was disturbed and the
            // upload has to succeed.
            if (!fired) {
                ASSERT_EQ(e, Render_Error::None);
                break;
            }
            if (e == Render_Error::None) {
                // A texture that fails alone (its placement, a resource of its
                // blit, or the memory of the texture batch, which refuses the
                // largest texture) does not fail the upload.
                if (kind == rhi::Fault_Kind::Gpu_Heap || kind == rhi::Fault_Kind::Texture_Heap)
                    EXPECT_NE(text.find("could not be loaded from its embedded bytes: out of memory"),
                              std::string::npos)
                        << text;
            } else {
                ++failures;
                EXPECT_TRUE(zeroed(scene));
                EXPECT_NE(text.find("[GPU Scene Upload & Raytracing Acceleration] FAILED"), std::string::npos) << text;
            }
            // Needed for the passes that succeeded without one texture. After a failed upload the
            // record is already zeroed and the call has nothing to release.
            renderer::scene_gpu_destroy(&scene, nullptr);
            // Stops the test at the first leak, because every later comparison would fail for the
            // same reason.
            ASSERT_EQ(upload_test::Device_Snapshot::of(device, queue), before);
            // The scene keeps what it came with.
            ASSERT_EQ(cpu.textures.size(), 2u);
        }
    }
    // Guards the loop itself: if the faults stopped firing, or errors were swallowed as successes,
    // the checks above would pass without testing anything.
    EXPECT_GE(failures, 14u) << "every heap, the set, both pools and the texture batch";
    renderer::scene_gpu_destroy(&scene, nullptr);
    material_ir::scene_attribute_registry_destroy(&reg);
}

// Random corruption of every index a kernel follows: after the upload each one
// is inside its list, and a sample renders.
TEST_F(scene_upload, corrupted_indices_are_repaired_before_any_kernel_reads_them) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The generator's sequence is fixed by the standard for a given seed, so a seed named in a
        // failure gives the same scene again.
        std::mt19937 rng(seed);
        // Gives a value from 0 to n - 1, so n must not be zero. The callers here pass constants,
        // sizes of filled lists or counts of at least one.
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        // From just past a small list up to the largest values. The last two overflow 32 bits when
        // added to almost anything, and 0xFFFFFFFF is also the mark for an unbound material.
        const uint32_t wild[] = {3, 7, 100, 1000000, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
        auto wild_value = [&] { return wild[pick(7)]; };
        // One to three meshes, and zero to two materials; the case without materials needs a rule
        // of its own in the checks below.
        const uint32_t n_mesh = 1 + pick(3), n_mat = pick(3);
        for (uint32_t i = 0; i < n_mesh; ++i) {
            gpu_scene::Mesh m = pick(2) ? upload_test::sphere_mesh(0.5f, 4, 6) : upload_test::quad_mesh(1);
            for (uint32_t k = 0; k < 4; ++k) m.indices[pick(uint32_t(m.indices.size()))] = wild_value();
            for (gpu_scene::SubMesh& sm : m.submeshes) {
                if (pick(2)) sm.indices_start = wild_value();
                if (pick(2)) sm.indices_count = wild_value();
                if (pick(2)) sm.material_index = wild_value();
            }
            // Drops one or two indices, so the count is no longer a multiple of three and the last
            // triangle is incomplete.
            if (pick(3) == 0) m.indices.resize(m.indices.size() - 1 - pick(2));
            // Leaves a normal stream too short for the vertices. The quad has no normals, and
            // halving nothing changes nothing.
            if (pick(4) == 0) m.normals.resize(m.normals.size() / 2);
            cpu.meshes.push_back(std::move(m));
        }
        for (uint32_t i = 0; i < n_mat; ++i) cpu.materials.push_back(upload_test::material("m"));
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t mesh = pick(3) == 0 ? wild_value() : pick(n_mesh);
            std::vector<uint32_t> bindings;
            // Half of the instances get a binding. The range goes up to n_mat itself, one past the
            // last material, to catch a comparison that is off by one.
            if (pick(2)) bindings.push_back(pick(2) ? wild_value() : pick(n_mat + 1));
            cpu.instances.push_back(upload_test::instance(mesh, upload_test::translation(float(i) - 1.5f, 0, 0), bindings));
        }
        Light l = wf_test::rect_light({0, 3, 0}, {1, 0, 0}, {0, 0, 1}, 1, 1, {1, 1, 1}, 5);
        // Clearing the top bit keeps the index from being negative, as -1 would already mean no
        // texture. The smallest possible value is 3 and the scene has no textures, so each of
        // these indices has to be replaced.
        l.texture_index = int32_t(wild_value() & 0x7FFFFFFF);
        cpu.lights.push_back(l);
        Infinite_Light amb = upload_test::ambient(0.2f, 0.2f, 0.2f);
        amb.texture_index = int32_t(wild_value() & 0x7FFFFFFF);
        cpu.infinite_lights.push_back(amb);

        ASSERT_EQ(upload(), Render_Error::None);
        const rhi::Heap_Mapping geo = rhi::gpu_heap_cpu_range(scene.geometry_heap);
        // True when the whole range lies in the geometry heap. Checking the end as well as the
        // start catches a count that was repaired too loosely.
        auto inside = [&](uint64_t addr, uint64_t bytes) {
            return addr >= geo.range.address && addr + bytes <= geo.range.address + geo.length;
        };
        const std::vector<Mesh_GPU> meshes = upload_test::records<Mesh_GPU>(scene.meshes_heap, n_mesh);
        for (const Mesh_GPU& m : meshes) {
            ASSERT_TRUE(inside(m.positions_addr, uint64_t(m.vertex_count) * 12));
            // A stream is either absent, with a zero address, or long enough for all vertices at
            // 12 bytes each, so a shortened one may not be used as it is.
            if (m.normals_addr) ASSERT_TRUE(inside(m.normals_addr, uint64_t(m.vertex_count) * 12));
            ASSERT_TRUE(inside(m.submeshes_addr, uint64_t(m.submesh_count) * 16));
            const std::vector<uint32_t> idx = upload_test::at_address<uint32_t>(m.indices_addr, size_t(m.triangle_count) * 3);
            if (!idx.empty()) ASSERT_TRUE(inside(m.indices_addr, idx.size() * 4));
            // The number of triangles is rounded down to whole ones by the upload, and each corner
            // that is left must name an existing vertex.
            for (uint32_t v : idx) ASSERT_LT(v, m.vertex_count);
            for (const SubMesh_GPU& sm : upload_test::at_address<SubMesh_GPU>(m.submeshes_addr, m.submesh_count)) {
                // Added in 64 bits, because the start and the count could together pass 2^32 and
                // wrap to a small number that looks valid.
                ASSERT_LE(uint64_t(sm.indices_start) + sm.indices_count, uint64_t(m.triangle_count) * 3);
                ASSERT_EQ(sm.indices_count % 3, 0u);
                // With no materials the bound becomes 1, so the index must be 0.
                ASSERT_LT(sm.material_index, std::max<uint32_t>(n_mat, 1));
            }
        }
        for (const Instance_GPU& in : upload_test::records<Instance_GPU>(scene.instances_heap, 4)) {
            ASSERT_LT(in.mesh_index, n_mesh);
            // Unbound is a valid answer for an instance. With no materials it is the only one, as
            // no index is below zero.
            if (in.material_index != 0xFFFFFFFFu) ASSERT_LT(in.material_index, n_mat);
        }
        EXPECT_EQ(upload_test::records<Light>(scene.lights_heap, 1)[0].texture_index, -1);
        EXPECT_EQ(upload_test::records<Infinite_Light>(scene.infinite_lights_heap, 1)[0].texture_index, -1);
        const std::vector<float> px = render(12, 8, camera_at(0, 1, 5), 1);
        EXPECT_TRUE(all_finite(px));
        // The frame may still be using the scene on the GPU, so it has to finish before the
        // buffers go.
        renderer::render_target_wait_idle(&target);
        renderer::scene_gpu_destroy(&scene, nullptr);
        // Empties the CPU scene, so that the next seed builds its own and does not add to this
        // one.
        gpu_scene::destroy_scene(&cpu, nullptr);
    }
}

// Destruction waits for the work in flight on the scene's queue.
TEST_F(scene_upload, destroy_waits_for_the_queue_before_releasing) {
    cpu.meshes.push_back(upload_test::quad_mesh(1));
    cpu.instances.push_back(upload_test::instance(0, upload_test::translation(0, 0, 0)));
    ASSERT_EQ(upload(), Render_Error::None);
    loop_test::Latch latch;
    // Puts work on the queue that cannot finish until the latch opens, so the destroy below has
    // something to wait for.
    hold_queue(&latch);
    std::atomic<bool> released{false};
    // The latch must be opened from another thread, since this one will be blocked inside the
    // destroy. The flag is set before the latch opens: if the destroy really waited, it can only
    // return after the flag is true.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        released = true;
        latch.open = true;
    });
    renderer::scene_gpu_destroy(&scene, nullptr);
    EXPECT_TRUE(released.load()) << "returned while the queue still held work";
    EXPECT_TRUE(zeroed(scene));
    // Joined before the latch and the flag go out of scope, as the thread uses both by reference.
    // Destroying a thread that is still joinable would end the program.
    opener.join();
    renderer::scene_gpu_destroy(&scene, nullptr);  // a zero-filled record: nothing
}

}  // namespace
