// The wavefront kernels end to end: furnace and albedo scenes with known
// answers, the kernels' edge cases, and the same image on any thread count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "rhi/device_cpu.h"
#include "wavefront_fixture.h"

namespace {

using metal::float3;
using wf_test::operator+;
using wf_test::operator-;
using wf_test::operator*;
using wf_test::Gpu_Scene;
using wf_test::Scene;
using wf_test::Target;

struct Render_Fixture : wf_test::Wavefront_Fixture {
    Gpu_Scene gpu;
    Target target;

    void TearDown() override {
        wf_test::destroy_target(&target);
        wf_test::destroy_scene(&gpu);
        wf_test::Wavefront_Fixture::TearDown();
    }

    void load(const Scene& s, uint32_t w, uint32_t h) {
        ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, s, wavefront_test_material_function(), &gpu));
        ASSERT_TRUE(wf_test::create_target(&device, w, h, &target));
    }

    std::vector<float> run(const Frame_Uniforms& fu, uint32_t samples, uint32_t first = 0) {
        wf_test::render(&queue, &pool, host.set(), &target, fu, first, samples);
        return wf_test::read_output(target);
    }

    // The reference integrator's average over `samples` paths per pixel
    // (sample indices first .. first + samples - 1), resolved like a sample.
    std::vector<float> run_reference(const Frame_Uniforms& fu, uint32_t samples, uint32_t first = 0) {
        rhi::Compute_Pipeline ref;
        EXPECT_EQ(rhi::create_compute_pipeline_from_entry(&device, lmk_entry__reference_paths, "reference", &ref),
                  rhi::Pipeline_Error::None);
        for (uint32_t s = 0; s < samples; s += 32) {
            rhi::_Cmd_Buffer cmd;
            EXPECT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
            rhi::cmd_begin_compute_pass(&cmd, "Reference Paths");
            uint64_t addr = wf_test::upload_uniforms(&target, fu);
            rhi::cmd_set_compute_pipeline(&cmd, ref);
            for (uint32_t i = s; i < std::min(samples, s + 32); ++i) {
                Bounce_Push_Constants pc = {};
                pc.frame_uniforms_addr = addr;
                pc.sample_index = first + i;
                rhi::cmd_barrier(&cmd);
                rhi::cmd_dispatch_with_constants(&cmd, pc, target.width, target.height, 1);
            }
            rhi::cmd_barrier(&cmd);
            renderer::record_resolve_only(&cmd, host.slots[6], addr, target.width, target.height, 1);
            rhi::cmd_end_compute_pass(&cmd);
            rhi::cmd_buffer_end(&cmd);
            rhi::queue_submit_and_wait(&queue, &cmd);
            rhi::cmd_pool_reset(&pool);
        }
        rhi::destroy_compute_pipeline(&ref);
        return wf_test::read_output(target);
    }

    void clear_accumulation() { std::memset(target.accumulation(), 0, size_t(target.width) * target.height * 16); }

    std::vector<float> pixel_at(const std::vector<float>& img, uint32_t x, uint32_t y) {
        const float* p = &img[(size_t(y) * target.width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// A sphere of radius 1 at the origin seen from z = 4.
float4x4 sphere_camera() { return wf_test::camera_block({0, 0, 4}, {0, 0, 0}, {0, 1, 0}, 2.0f); }

struct Region_Stats {
    double mean[3] = {0, 0, 0};
    double sem[3] = {0, 0, 0};  // standard error of the mean
    uint32_t count = 0;
};

// Mean and standard error over the pixels whose primary hit is (or is not)
// an object.
template <class Pred>
Region_Stats region(const std::vector<float>& img, uint32_t w, uint32_t h, Pred inside) {
    Region_Stats r;
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            if (!inside(x, y)) continue;
            for (int c = 0; c < 3; ++c) {
                double v = img[(size_t(y) * w + x) * 4 + c];
                sum[c] += v;
                sq[c] += v * v;
            }
            ++r.count;
        }
    for (int c = 0; c < 3 && r.count > 1; ++c) {
        r.mean[c] = sum[c] / r.count;
        double var = (sq[c] - sum[c] * sum[c] / r.count) / (r.count - 1);
        r.sem[c] = std::sqrt(std::max(0.0, var) / r.count);
    }
    return r;
}

// Pixels whose 3 x 3 neighbourhood has the same primary-hit record `id`
// (edge pixels mix what their jittered samples see).
auto interior(const Ray* rays, uint32_t w, uint32_t h, uint32_t id) {
    return [=](uint32_t x, uint32_t y) {
        if (x == 0 || y == 0 || x + 1 >= w || y + 1 >= h) return false;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (rays[(y + dy) * w + x + dx]._pad.y != id) return false;
        return true;
    };
}

using wavefront = Render_Fixture;

TEST_F(wavefront, white_furnace_sphere_converges_to_the_environment) {
    Scene s;
    s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(1.0f, 1.0f, 1.0f, true));
    s.infinite_lights.push_back(wf_test::ambient_light(0.6f, 0.6f, 0.6f));
    load(s, 48, 48);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), 4);
    std::vector<float> img = run(fu, 64);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_furnace.png"), 48, 48, img, true));
    const Ray* rays = target.rays();
    Region_Stats sphere = region(img, 48, 48, interior(rays, 48, 48, 1u));
    Region_Stats env = region(img, 48, 48, interior(rays, 48, 48, 0u));
    ASSERT_GT(sphere.count, 200u);
    ASSERT_GT(env.count, 200u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(sphere.mean[c] / env.mean[c], 1.0, 0.01) << c;
    }
}


TEST_F(wavefront, diffuse_sphere_reflects_its_albedo_of_the_environment) {
    // A convex object sees only the environment: its radiance is the albedo
    // times the environment's, whatever the bounce count.
    const float albedo = 0.35f;
    Scene s;
    s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(albedo, albedo, albedo, true));
    s.infinite_lights.push_back(wf_test::ambient_light(1.0f, 0.5f, 0.25f));
    load(s, 48, 48);
    // One bounce: the light samples alone make the estimate.
    for (uint32_t bounces : {1u, 3u}) {
        SCOPED_TRACE(bounces);
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), bounces);
        std::vector<float> img = run(fu, 32);
        if (bounces == 3)
            EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_albedo.png"), 48, 48, img, true));
        const Ray* rays = target.rays();
        Region_Stats sphere = region(img, 48, 48, interior(rays, 48, 48, 1u));
        Region_Stats env = region(img, 48, 48, interior(rays, 48, 48, 0u));
        for (int c = 0; c < 3; ++c) {
            double ratio = sphere.mean[c] / env.mean[c];
            double err = sphere.sem[c] / env.mean[c] + env.sem[c] * ratio / env.mean[c];
            EXPECT_NEAR(ratio, albedo, 4.0 * err + 1e-3) << c;
        }
    }
}

// The classic box (dimensions in metres), a rectangular light below the
// ceiling and a tall block mixing a delta-flagged mirror lobe with a diffuse
// one.
Scene cornell_box() {
    Scene s;
    const float W = 5.56f, H = 5.488f, D = 5.592f;
    s.materials.push_back(wf_test::diffuse_material(0.73f, 0.73f, 0.73f));   // 0 white
    s.materials.push_back(wf_test::diffuse_material(0.63f, 0.065f, 0.05f));  // 1 red
    s.materials.push_back(wf_test::diffuse_material(0.14f, 0.45f, 0.091f));  // 2 green
    Material_Uniforms mixed = wf_test::diffuse_material(0.73f, 0.73f, 0.73f);
    mixed.ints[0] = 1;
    mixed.scalars[5] = 0.3f;
    s.materials.push_back(mixed);  // 3
    auto quad = [&](wf_test::Vec3 c, wf_test::Vec3 u, wf_test::Vec3 v, uint32_t material) {
        s.meshes.push_back(wf_test::make_quad(c, u, v));
        s.instances.push_back({uint32_t(s.meshes.size() - 1), material});
    };
    quad({0, 0, 0}, {0, 0, D}, {W, 0, 0}, 0);  // floor
    quad({0, H, 0}, {W, 0, 0}, {0, 0, D}, 0);  // ceiling
    quad({0, 0, D}, {0, H, 0}, {W, 0, 0}, 0);  // back
    quad({W, 0, 0}, {0, 0, D}, {0, H, 0}, 1);  // left (red)
    quad({0, 0, 0}, {0, H, 0}, {0, 0, D}, 2);  // right (green)
    s.meshes.push_back(wf_test::make_box({2.65f, 0.0f, 2.96f}, {4.30f, 3.30f, 4.61f}));
    s.instances.push_back({uint32_t(s.meshes.size() - 1), 3});
    s.lights.push_back(wf_test::rect_light({2.78f, 5.47f, 2.795f}, {1, 0, 0}, {0, 0, 1}, 1.30f, 1.05f,
                                           {1.0f, 0.85f, 0.6f}, 100.0f));
    return s;
}

float4x4 cornell_camera() { return wf_test::camera_block({2.78f, 2.73f, -8.0f}, {2.78f, 2.73f, 0.0f}, {0, 1, 0}, 2.8f); }

// Region means of `batches` independent renders and their standard errors.
struct Batched_Regions {
    uint32_t regions_x = 0, regions_y = 0;
    std::vector<double> mean, sem;  // per region and channel
};

template <class Render>
Batched_Regions batched_regions(uint32_t w, uint32_t h, uint32_t block, uint32_t batches, Render render) {
    Batched_Regions r;
    r.regions_x = w / block;
    r.regions_y = h / block;
    size_t n = size_t(r.regions_x) * r.regions_y * 3;
    std::vector<double> sum(n, 0.0), sq(n, 0.0);
    for (uint32_t b = 0; b < batches; ++b) {
        std::vector<float> img = render(b);
        std::vector<double> m(n, 0.0);
        for (uint32_t y = 0; y < r.regions_y * block; ++y)
            for (uint32_t x = 0; x < r.regions_x * block; ++x)
                for (int c = 0; c < 3; ++c)
                    m[((y / block) * r.regions_x + x / block) * 3 + c] += img[(size_t(y) * w + x) * 4 + c];
        for (size_t i = 0; i < n; ++i) {
            m[i] /= double(block * block);
            sum[i] += m[i];
            sq[i] += m[i] * m[i];
        }
    }
    r.mean.resize(n);
    r.sem.resize(n);
    for (size_t i = 0; i < n; ++i) {
        r.mean[i] = sum[i] / batches;
        double var = std::max(0.0, (sq[i] - sum[i] * sum[i] / batches) / (batches - 1));
        r.sem[i] = std::sqrt(var / batches);
    }
    return r;
}

TEST_F(wavefront, cornell_box_agrees_with_a_material_sampling_reference_per_region) {
    const uint32_t W = 48, H = 48, BLOCK = 8, BATCHES = 6;
    load(cornell_box(), W, H);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cornell_camera(), 4);
    const uint32_t wf_samples = 32, ref_samples = 128;
    Batched_Regions wf = batched_regions(W, H, BLOCK, BATCHES, [&](uint32_t b) {
        clear_accumulation();
        std::vector<float> img = run(fu, wf_samples, 1 + b * wf_samples);
        if (b == 0) EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_cornell.png"), W, H, img, true));
        return img;
    });
    Batched_Regions ref = batched_regions(W, H, BLOCK, BATCHES, [&](uint32_t b) {
        clear_accumulation();
        std::vector<float> img = run_reference(fu, ref_samples, 1 + b * ref_samples);
        if (b == 0)
            EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_cornell_reference.png"), W, H, img, true));
        return img;
    });
    double total_wf = 0.0, total_ref = 0.0;
    for (size_t i = 0; i < wf.mean.size(); ++i) {
        double sigma = std::sqrt(wf.sem[i] * wf.sem[i] + ref.sem[i] * ref.sem[i]);
        EXPECT_LE(std::abs(wf.mean[i] - ref.mean[i]), 4.5 * sigma + 2e-3)
            << "region " << (i / 3) % wf.regions_x << "," << (i / 3) / wf.regions_x << " channel " << i % 3
            << ": wavefront " << wf.mean[i] << " reference " << ref.mean[i];
        total_wf += wf.mean[i];
        total_ref += ref.mean[i];
    }
    EXPECT_GT(total_ref, 1.0);
    EXPECT_NEAR(total_wf / total_ref, 1.0, 0.02);
}

// Two renders whose pixels see exactly the same directions through different
// pixel indices: the same camera and vertical field of view, one image two
// pixels wider, so pixel x of the narrow image is pixel x + 1 of the wide
// one. Their difference is that of two independent estimates of the same
// values: it falls to half from n to 4n samples when every pixel converges
// to its value. Numbers tied from one dimension of a path to the next make
// each glossy or refractive pixel converge to a value of its own instead,
// and the difference stays (grain that no sample count removes).
TEST_F(wavefront, glossy_and_glass_pixels_converge_to_their_own_values) {
    Scene s;
    s.meshes.push_back(wf_test::make_quad({-20, 0, -20}, {0, 0, 40}, {40, 0, 0}));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.5f, 0.5f, 0.5f));
    Material_Uniforms metal = wf_test::diffuse_material(0.9f, 0.75f, 0.5f);
    metal.ints[0] = 2;
    metal.scalars[6] = 0.3f;
    Material_Uniforms glass = wf_test::diffuse_material(1.0f, 1.0f, 1.0f);
    glass.ints[0] = 3;
    glass.scalars[6] = 0.3f;
    s.materials.push_back(metal);
    s.materials.push_back(glass);
    s.meshes.push_back(wf_test::make_sphere({-1.1f, 1.0f, 0.0f}, 1.0f));
    s.instances.push_back({1, 1});
    s.meshes.push_back(wf_test::make_sphere({1.1f, 1.0f, 0.0f}, 1.0f));
    s.instances.push_back({2, 2});
    s.lights.push_back(wf_test::rect_light({-1.0f, 5.0f, 3.0f}, {1, 0, 0}, {0, 0, 1}, 3.0f, 3.0f, {1, 1, 1}, 40.0f));
    s.infinite_lights.push_back(wf_test::ambient_light(0.45f, 0.5f, 0.6f));
    const uint32_t W = 36, H = 24, N = 128;
    load(s, W, H);
    struct Owned_Target {
        Target t;
        ~Owned_Target() { wf_test::destroy_target(&t); }
    } wide_target;
    Target& wide = wide_target.t;
    ASSERT_TRUE(wf_test::create_target(&device, W + 2, H, &wide));
    const float4x4 cam = wf_test::camera_block({0, 1.6f, 4.5f}, {0, 0.8f, 0}, {0, 1, 0}, 3.0f);
    auto uniforms = [&](const Target& t) {
        Frame_Uniforms fu = wf_test::frame_uniforms(t, gpu, cam, 4);
        fu.integrator.rr_min_bounces = 3;
        return fu;
    };
    const Frame_Uniforms narrow_fu = uniforms(target), wide_fu = uniforms(wide);
    const Ray* rays = target.rays();
    // The mean absolute difference of the luminance per region, relative to
    // the region's mean, over all but the 10 % most different pixels (the odd
    // bright path of a caustic must not decide): the metal sphere (primary
    // hit record 2) and the glass (3), pixels away from their edges.
    auto differences = [&](uint32_t samples, uint32_t first) {
        std::vector<float> a = run(narrow_fu, samples, first);
        wf_test::render(&queue, &pool, host.set(), &wide, wide_fu, first, samples);
        std::vector<float> b = wf_test::read_output(wide);
        if (first > 0)
            EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_converging.png"), W, H, a, true));
        auto luminance = [](const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
        std::array<double, 2> out = {0, 0};
        for (uint32_t k = 0; k < 2; ++k) {
            auto inside = interior(rays, W, H, 2u + k);
            std::vector<double> diff;
            double sum = 0.0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    if (!inside(x, y)) continue;
                    double va = luminance(&a[(size_t(y) * W + x) * 4]);
                    double vb = luminance(&b[(size_t(y) * (W + 2) + x + 1) * 4]);
                    diff.push_back(std::abs(va - vb));
                    sum += va;
                }
            EXPECT_GT(diff.size(), 100u) << k;
            if (diff.empty()) continue;
            std::sort(diff.begin(), diff.end());
            const size_t kept = diff.size() * 9 / 10;
            double kept_sum = 0.0;
            for (size_t i = 0; i < kept; ++i) kept_sum += diff[i];
            out[k] = (kept_sum / double(kept)) / (sum / double(diff.size()));
        }
        return out;
    };
    const std::array<double, 2> at_n = differences(N, 0);
    const std::array<double, 2> at_4n = differences(3 * N, N);
    const char* names[2] = {"rough metal", "rough glass"};
    for (int k = 0; k < 2; ++k) {
        std::printf("  %s: relative difference %.4f at %u samples, %.4f at %u (x%.2f)\n", names[k], at_n[k], N,
                    at_4n[k], 4 * N, at_4n[k] / at_n[k]);
        EXPECT_LT(at_4n[k], 0.7 * at_n[k]) << names[k];
    }
}

TEST_F(wavefront, continuing_paths_store_density_0_only_after_purely_singular_materials) {
    // After a bounce off the sphere the path escapes; the density it stored
    // when it left the sphere stays in the ray.
    for (bool pure : {true, false}) {
        SCOPED_TRACE(pure);
        Scene s;
        s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f));
        s.instances.push_back({0, 0});
        Material_Uniforms m = wf_test::diffuse_material(0.5f, 0.5f, 0.5f);
        m.ints[0] = 1;
        m.ints[2] = pure ? 1 : 0;
        m.scalars[5] = 0.5f;
        s.materials.push_back(m);
        s.infinite_lights.push_back(wf_test::ambient_light(1, 1, 1));
        load(s, 16, 16);
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), 2);
        run(fu, 1);
        const Ray& r = target.rays()[8 * 16 + 8];
        ASSERT_EQ(r._pad.y, 1u);
        ASSERT_EQ(r.direction.w, 1.0f);  // the path did leave the sphere
        float stored;
        std::memcpy(&stored, &r._pad.x, 4);
        if (pure) EXPECT_EQ(stored, 0.0f);
        else EXPECT_GT(stored, 0.0f);
        wf_test::destroy_target(&target);
        wf_test::destroy_scene(&gpu);
    }
}

TEST_F(wavefront, zero_bounces_render_black) {
    Scene s;
    s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(1.0f, 1.0f, 1.0f));
    s.infinite_lights.push_back(wf_test::ambient_light(1.0f, 1.0f, 1.0f));
    load(s, 16, 16);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), 0);
    std::vector<float> img = run(fu, 2);
    for (size_t i = 0; i < img.size(); i += 4) {
        ASSERT_EQ(img[i] + img[i + 1] + img[i + 2], 0.0f) << i / 4;
        ASSERT_EQ(img[i + 3], 1.0f);
    }
}

TEST_F(wavefront, sixteen_cutouts_make_a_miss) {
    // `cutouts` fully cut-out quads in front of a black opaque wall, under a
    // bright environment: the wall shows through up to 15 cut-outs; the 16th
    // turns the ray into a miss that sees the environment.
    for (uint32_t cutouts : {15u, 16u}) {
        SCOPED_TRACE(cutouts);
        Scene s;
        Material_Uniforms cut = wf_test::diffuse_material(1.0f, 1.0f, 1.0f);
        cut.scalars[3] = 0.0f;
        s.materials.push_back(cut);
        s.materials.push_back(wf_test::diffuse_material(0.0f, 0.0f, 0.0f));
        for (uint32_t i = 0; i < cutouts; ++i) {
            s.meshes.push_back(wf_test::make_quad({-4, -4, 2.0f - 0.1f * float(i)}, {8, 0, 0}, {0, 8, 0}));
            s.instances.push_back({i, 0});
        }
        s.meshes.push_back(wf_test::make_quad({-4, -4, -2.0f}, {8, 0, 0}, {0, 8, 0}));
        s.instances.push_back({cutouts, 1});
        s.infinite_lights.push_back(wf_test::ambient_light(1.0f, 1.0f, 1.0f));
        load(s, 8, 8);
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, wf_test::camera_block({0, 0, 6}, {0, 0, 0}, {0, 1, 0}, 4.0f), 2);
        std::vector<float> img = run(fu, 1);
        float centre = pixel_at(img, 4, 4)[1];
        if (cutouts == 15u) {
            EXPECT_EQ(centre, 0.0f);
            EXPECT_EQ(target.rays()[4 * 8 + 4]._pad.y, cutouts + 1);  // the wall's instance + 1
        } else {
            EXPECT_GT(centre, 0.5f);
            EXPECT_EQ(target.rays()[4 * 8 + 4]._pad.y, 0u);
            float t;
            std::memcpy(&t, &target.hits()[4 * 8 + 4]._pad, 4);
            EXPECT_EQ(t, 1e20f);
        }
        wf_test::destroy_target(&target);
        wf_test::destroy_scene(&gpu);
    }
}

TEST_F(wavefront, area_light_is_unseen_by_the_camera_and_weighted_after_a_bounce) {
    // A small light 2 units above a white floor, seen by the camera too. The
    // floor's radiance is albedo x irradiance / pi whether it comes from the
    // light sample alone (one bounce) or from light samples and material
    // samples that hit the light (two bounces).
    Scene s;
    s.meshes.push_back(wf_test::make_quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.5f, 0.5f, 0.5f, true));
    const float side = 0.2f, height = 2.0f, power = 40.0f;
    s.lights.push_back(wf_test::rect_light({0, 0, height}, {1, 0, 0}, {0, -1, 0}, side, side, {1, 1, 1}, power));
    load(s, 32, 32);
    // Looking down through the light (unseen), which sits above the floor
    // point in the image centre.
    const wf_test::Vec3 eye = {0.0f, -0.3f, 4.0f};
    float4x4 cam = wf_test::camera_block(eye, {0, 0, 0}, {0, 1, 0}, 1.2f);
    const double radiance_l = power / (3.14159265 * side * side);
    // Irradiance of the small light at the floor point seen through the
    // centre of pixel (x, y): L A h^2 / d^4.
    auto expected_at = [&](uint32_t x, uint32_t y) {
        wf_test::Vec3 f = wf_test::normalized(wf_test::Vec3{0, 0, 0} - eye);
        wf_test::Vec3 r = wf_test::normalized(wf_test::cross3(f, {0, 1, 0}));
        wf_test::Vec3 u = wf_test::cross3(r, f);
        float sx = ((x + 0.5f) / 32.0f * 2 - 1), sy = -((y + 0.5f) / 32.0f * 2 - 1);
        wf_test::Vec3 d = r * sx + u * sy + f * 1.2f;
        wf_test::Vec3 q = eye + d * (-eye[2] / d[2]);
        double d2 = q[0] * q[0] + q[1] * q[1] + double(height) * height;
        double e = radiance_l * side * side * height * height / (d2 * d2);
        return 0.5 * e / 3.14159265;
    };
    double means[2];
    for (uint32_t bounces : {1u, 2u}) {
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cam, bounces);
        std::vector<float> img = run(fu, 64);
        if (bounces == 2)
            EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_area_light.png"), 32, 32, img, true));
        double sum = 0.0, expected = 0.0;
        for (uint32_t y = 14; y <= 18; ++y)
            for (uint32_t x = 14; x <= 18; ++x) {
                sum += pixel_at(img, x, y)[1];
                expected += expected_at(x, y);
            }
        means[bounces - 1] = sum / 25.0;
        EXPECT_NEAR(sum / expected, 1.0, 0.04) << bounces;
    }
    EXPECT_NEAR(means[0], means[1], 0.05 * means[0]);
}

TEST_F(wavefront, camera_rays_never_see_a_finite_light) {
    Scene s;
    s.meshes.push_back(wf_test::make_quad({-10, -10, -5}, {20, 0, 0}, {0, 20, 0}));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.0f, 0.0f, 0.0f));
    s.lights.push_back(wf_test::rect_light({0, 0, 1}, {1, 0, 0}, {0, -1, 0}, 4, 4, {1, 1, 1}, 100.0f));
    load(s, 8, 8);
    // The light faces the camera and covers the view; behind it a black wall.
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, wf_test::camera_block({0, 0, -4}, {0, 0, 0}, {0, 1, 0}, 1.0f), 3);
    std::vector<float> img = run(fu, 4);
    for (size_t i = 0; i < img.size(); i += 4) ASSERT_EQ(img[i] + img[i + 1] + img[i + 2], 0.0f);
}

TEST_F(wavefront, russian_roulette_runs_only_below_the_bounce_limit) {
    Scene s = cornell_box();
    load(s, 16, 16);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cornell_camera(), 3);
    auto render_with = [&](uint32_t rr_min) {
        fu.integrator.rr_min_bounces = rr_min;
        return run(fu, 4);
    };
    std::vector<float> at_limit = render_with(3);
    std::vector<float> beyond = render_with(50);
    std::vector<float> active = render_with(0);
    EXPECT_EQ(at_limit, beyond);
    EXPECT_NE(at_limit, active);
}

TEST_F(wavefront, without_a_material_table_surfaces_are_grey_and_shadows_opaque) {
    // A floor lit by a light whose light samples pass a half-transparent
    // blocker that the camera does not see.
    auto scene = [](bool blocker, bool table) {
        Scene s;
        s.material_table = table;
        s.materials.push_back(wf_test::diffuse_material(0.8f, 0.8f, 0.8f));
        Material_Uniforms half = wf_test::diffuse_material(0.8f, 0.8f, 0.8f);
        half.scalars[3] = 0.5f;
        s.materials.push_back(half);
        s.meshes.push_back(wf_test::make_quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}));
        s.instances.push_back({0, 0});
        if (blocker) {
            s.meshes.push_back(wf_test::make_quad({-1, -1, 1.5f}, {2, 0, 0}, {0, 2, 0}));
            s.instances.push_back({1, 1});
        }
        s.lights.push_back(wf_test::rect_light({0, 0, 3}, {1, 0, 0}, {0, -1, 0}, 0.1f, 0.1f, {1, 1, 1}, 10.0f));
        return s;
    };
    float4x4 cam = wf_test::camera_block({0, -3, 0.5f}, {0, 0, 0}, {0, 0, 1}, 6.0f);
    auto render = [&](bool blocker, bool table, uint32_t shadow_flags) {
        load(scene(blocker, table), 16, 16);
        Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cam, 1);
        fu.integrator.shadow_flags = shadow_flags;
        fu.integrator.transparent_shadow_steps = 4;
        std::vector<float> img = run(fu, 4);
        wf_test::destroy_target(&target);
        wf_test::destroy_scene(&gpu);
        return img;
    };
    std::vector<float> open = render(false, true, 1);
    std::vector<float> half = render(true, true, 1);
    std::vector<float> opaque = render(true, true, 0);
    std::vector<float> no_table = render(true, false, 1);
    std::vector<float> no_table_open = render(false, false, 1);
    const size_t centre = (8 * 16 + 8) * 4 + 1;
    ASSERT_GT(open[centre], 0.01f);
    // The transparent step lets half through, exactly: it draws no numbers.
    EXPECT_NEAR(half[centre] / open[centre], 0.5f, 1e-4f);
    EXPECT_EQ(opaque[centre], 0.0f);
    EXPECT_EQ(no_table[centre], 0.0f);
    // The built-in grey reflects 80 %: the same as the table's 0.8 material.
    EXPECT_NEAR(no_table_open[centre] / open[centre], 1.0f, 0.02f);
}

TEST_F(wavefront, primary_hit_records_are_written_on_sample_0_and_kept) {
    // One mesh of two submeshes (upper and lower half of a quad).
    Scene s;
    wf_test::Mesh m = wf_test::make_quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0});
    m.indices = {0, 1, 2, 0, 2, 3};
    m.submeshes = {{0, 3, 0, 0}, {3, 3, 0, 0}};
    s.meshes.push_back(m);
    s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 0.01f, 4, 8));
    s.instances.push_back({1, 0});  // instance 0: a speck off to the side
    s.instances.back().transform[0][3] = 50.0f;
    s.instances.push_back({0, 0});  // instance 1: the quad
    s.materials.push_back(wf_test::diffuse_material(0.5f, 0.5f, 0.5f));
    s.infinite_lights.push_back(wf_test::ambient_light(1, 1, 1));
    load(s, 16, 16);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, wf_test::camera_block({0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 1.0f), 2);
    run(fu, 1);
    std::vector<uint32_t> ids(256);
    std::vector<uint32_t> depth(256);
    for (uint32_t i = 0; i < 256; ++i) {
        ids[i] = target.rays()[i]._pad.y;
        depth[i] = target.hits()[i]._pad;
    }
    // Triangle 0 (0, 1, 2) covers the lower right half, triangle 1 the upper
    // left; corners of the view miss (the quad spans 4 of the 6 units seen).
    EXPECT_EQ(ids[12 * 16 + 12], 2u);                 // instance 1, submesh 0
    EXPECT_EQ(ids[3 * 16 + 3], 2u | (1u << 20));      // instance 1, submesh 1
    EXPECT_EQ(ids[0], 0u);
    float t;
    std::memcpy(&t, &depth[8 * 16 + 8], 4);
    // Anywhere in the pixel beside the view's centre: 3 units straight ahead
    // up to 3 x sqrt(1 + 2 / 8^2) at its far corner.
    EXPECT_GE(t, 3.0f - 1e-4f);
    EXPECT_LE(t, 3.048f);
    std::memcpy(&t, &depth[0], 4);
    EXPECT_EQ(t, 1e20f);
    run(fu, 3, 1);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(target.rays()[i]._pad.y, ids[i]) << i;
        ASSERT_EQ(target.hits()[i]._pad, depth[i]) << i;
    }
}

TEST_F(wavefront, every_pixel_is_traced_at_sizes_that_cut_the_queue_tiles) {
    // A plane 3 units ahead filling the view: every pixel whose camera ray was
    // traced records its hit (a pixel left out of the queue keeps 0).
    Scene s;
    s.meshes.push_back(wf_test::make_quad({-2000, -2000, 0}, {4000, 0, 0}, {0, 4000, 0}));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.5f, 0.5f, 0.5f));
    s.infinite_lights.push_back(wf_test::ambient_light(1, 1, 1));
    ASSERT_TRUE(wf_test::upload_scene(&device, &queue, &pool, s, wavefront_test_material_function(), &gpu));
    const uint32_t sizes[][2] = {{21, 13}, {8, 8}, {70, 3}, {5, 17}};
    for (const auto& size : sizes) {
        ASSERT_TRUE(wf_test::create_target(&device, size[0], size[1], &target));
        Frame_Uniforms fu =
            wf_test::frame_uniforms(target, gpu, wf_test::camera_block({0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 1.0f), 1);
        run(fu, 1);
        for (uint32_t i = 0; i < size[0] * size[1]; ++i) {
            float t;
            std::memcpy(&t, &target.hits()[i]._pad, 4);
            ASSERT_TRUE(t > 2.99f && t < 1e19f) << size[0] << "x" << size[1] << " pixel " << i << ": " << t;
        }
        wf_test::destroy_target(&target);
    }
}

TEST_F(wavefront, debug_views_at_known_pixels_of_a_sphere) {
    Scene s;
    s.meshes.push_back(wf_test::make_sphere({0, 0, 0}, 1.0f, 64, 128));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.25f, 0.5f, 0.75f));
    s.infinite_lights.push_back(wf_test::ambient_light(1, 1, 1));
    load(s, 33, 33);
    struct Case {
        uint32_t mode;
        float3 centre;  // at the pixel facing the camera (normal +z, point (0, 0, 1))
        float tolerance;
    };
    const Case cases[] = {
        // The pixel's jitter moves the point by up to 0.045 units.
        {1, float3(0.5f, 0.5f, 1.0f), 0.03f},   // shading normal
        {2, float3(0.5f, 0.5f, 1.0f), 0.03f},   // geometric normal
        {3, float3(3.0f / (0.05f * 100.0f)), 0.01f},  // depth 3 over 5 % of the far distance 100
        {5, float3(0.0f), 0.0f},                 // roughness
        {6, float3(0.0f, 0.0f, 1.0f), 0.05f},   // position
        {8, float3(1.0f, 0.0f, 0.0f), 0.0f},    // lobe weights
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Frame_Uniforms fu = wf_test::frame_uniforms(
            target, gpu, wf_test::camera_block({0, 0, 4}, {0, 0, 0}, {0, 1, 0}, 2.0f, 1.0f, 0.001f, 100.0f), 4);
        fu.integrator.debug_mode = c.mode;
        std::vector<float> img = run(fu, 1);
        std::vector<float> centre = pixel_at(img, 16, 16);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(centre[ch], c.centre[ch], c.tolerance) << ch;
        std::vector<float> miss = pixel_at(img, 0, 0);
        EXPECT_EQ(miss[0] + miss[1] + miss[2], 0.0f);
        if (c.mode == 1)
            EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_debug_normal.png"), 33, 33, img));
    }
    // The base colour goes through the four-wavelength estimate: averaged
    // over samples it keeps the material's hue.
    Frame_Uniforms base = wf_test::frame_uniforms(target, gpu, sphere_camera(), 1);
    base.integrator.debug_mode = 4;
    std::vector<float> colour = pixel_at(run(base, 64), 16, 16);
    EXPECT_LT(colour[0], colour[1]);
    EXPECT_LT(colour[1], colour[2]);
    EXPECT_NEAR(colour[1], 0.5f, 0.1f);

    // Barycentrics add up to one on the sphere.
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), 1);
    fu.integrator.debug_mode = 7;
    std::vector<float> img = run(fu, 1);
    std::vector<float> b = pixel_at(img, 16, 16);
    EXPECT_NEAR(b[0] + b[1] + b[2], 1.0f, 1e-4f);
}

TEST_F(wavefront, deferred_shadow_rays_add_to_unoccluded_owners) {
    // hit_shadow_rays runs over the paths of the current queue: each path's
    // record holds its shadow ray or is empty, and each free ray adds its
    // contribution to its owner. While shade steps through transparent
    // surfaces itself, the pass leaves whatever the records hold alone.
    Scene s;
    s.meshes.push_back(wf_test::make_quad({-1, -1, 0}, {2, 0, 0}, {0, 2, 0}));
    s.instances.push_back({0, 0});
    s.materials.push_back(wf_test::diffuse_material(0.5f, 0.5f, 0.5f));
    load(s, 4, 4);
    Ray* rays = target.rays();
    Shadow_Ray* shadow = (Shadow_Ray*)(uintptr_t)target.shadow_ray.address;
    auto pass = [&](const Frame_Uniforms& fu) {
        for (uint32_t i = 0; i < 16; ++i) rays[i].radiance = float4(0.0f);
        // Ray 0 passes beside the quad, ray 1 through it, record 2 is empty,
        // ray 3 stops short of the quad.
        shadow[0] = {float4(2, 0, 1, 1e-4f), float4(0, 0, -1, 10), float4(1, 2, 3, 4), 5, 0, {0, 0}};
        shadow[1] = {float4(0, 0, 1, 1e-4f), float4(0, 0, -1, 10), float4(1, 1, 1, 1), 6, 0, {0, 0}};
        shadow[2] = {float4(2, 0, 1, 1e-4f), float4(0, 0, -1, 10), float4(8.0f), 0xFFFFFFFFu, 0, {0, 0}};
        shadow[3] = {float4(0, 0, 1, 1e-4f), float4(0, 0, -1, 0.5f), float4(0.5f), 7, 0, {0, 0}};
        *(uint32_t*)(uintptr_t)target.counter_a.address = 4;
        const uint32_t words[6] = {4, 1, 1, 64, 1, 1};
        std::memcpy((void*)(uintptr_t)target.indirect.address, words, sizeof words);
        uint64_t addr = wf_test::upload_uniforms(&target, fu);
        Bounce_Push_Constants pc = {};
        pc.frame_uniforms_addr = addr;
        pc.current_counter_addr = target.counter_a.address;
        pc.next_counter_addr = target.counter_b.address;
        rhi::_Cmd_Buffer cmd;
        ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
        rhi::cmd_begin_compute_pass(&cmd, "Shadow Rays");
        rhi::cmd_set_compute_pipeline(&cmd, host.slots[4]);
        rhi::cmd_push_constants(&cmd, pc);
        rhi::cmd_dispatch_indirect_range(&cmd, target.indirect, 0);
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&queue, &cmd);
        rhi::cmd_pool_reset(&pool);
    };
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, sphere_camera(), 1);
    pass(fu);
    EXPECT_EQ(rays[5].radiance[3], 4.0f);
    EXPECT_EQ(rays[6].radiance[0], 0.0f);
    EXPECT_EQ(rays[7].radiance[0], 0.5f);
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 8u}) EXPECT_EQ(rays[i].radiance[0], 0.0f) << i;

    fu.integrator.shadow_flags = 1;
    fu.integrator.transparent_shadow_steps = 4;
    pass(fu);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(rays[i].radiance[0], 0.0f) << i;
}

TEST_F(wavefront, image_is_the_same_on_1_2_and_8_threads) {
    load(cornell_box(), 24, 24);
    Frame_Uniforms fu = wf_test::frame_uniforms(target, gpu, cornell_camera(), 4);
    fu.integrator.rr_min_bounces = 1;
    std::vector<float> images[3];
    const uint32_t threads[3] = {1, 2, 8};
    for (int i = 0; i < 3; ++i) {
        rhi::thread_pool_destroy(device.cpu->pool);
        device.cpu->pool = rhi::thread_pool_create(threads[i] - 1);
        images[i] = run(fu, 4);
    }
    EXPECT_EQ(images[0], images[1]);
    EXPECT_EQ(images[0], images[2]);
}

}  // namespace
