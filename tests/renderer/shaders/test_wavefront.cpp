// The wavefront kernels end to end: furnace and albedo scenes with known
// answers, the kernels' edge cases, and the same image on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "wavefront_fixture.h"

namespace {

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
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_wavefront_furnace.png"), 48, 48, img));
    const Ray* rays = target.rays();
    auto on_sphere = [&](uint32_t x, uint32_t y) { return rays[y * 48 + x]._pad.y == 1u; };
    auto background = [&](uint32_t x, uint32_t y) { return rays[y * 48 + x]._pad.y == 0u; };
    Region_Stats sphere = region(img, 48, 48, on_sphere);
    Region_Stats env = region(img, 48, 48, background);
    ASSERT_GT(sphere.count, 200u);
    ASSERT_GT(env.count, 200u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(sphere.mean[c] / env.mean[c], 1.0, 0.01) << c;
    }
}

}  // namespace
