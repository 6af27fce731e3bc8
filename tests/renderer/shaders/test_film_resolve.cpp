// The film resolve: grading, view transforms, display encoding, the two
// overlays and the accumulation's sample count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "wavefront_fixture.h"

namespace {

using metal::float3;
using wf_test::Target;

struct Film_Fixture : wf_test::Wavefront_Fixture {
    Target target;
    wf_test::Gpu_Scene empty_scene;  // no structure: only addresses

    void SetUp() override {
        wf_test::Wavefront_Fixture::SetUp();
        ASSERT_TRUE(wf_test::create_target(&device, 8, 8, &target));
    }
    void TearDown() override {
        wf_test::destroy_target(&target);
        wf_test::Wavefront_Fixture::TearDown();
    }

    Frame_Uniforms uniforms() {
        Frame_Uniforms fu = wf_test::frame_uniforms(target, empty_scene, float4x4(), 0);
        fu.film.show_ground_grid = 0;
        return fu;
    }

    // Fills every pixel's accumulation with `sum` and re-grades it.
    void resolve_only(const Frame_Uniforms& fu, float4 sum, uint32_t sample_index = 1) {
        float* acc = target.accumulation();
        for (uint32_t i = 0; i < target.width * target.height; ++i) std::memcpy(acc + 4 * i, &sum, 16);
        dispatch(fu, sample_index, true);
    }

    void dispatch(const Frame_Uniforms& fu, uint32_t sample_index, bool only) {
        uint64_t addr = wf_test::upload_uniforms(&target, fu);
        rhi::_Cmd_Buffer cmd;
        ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
        rhi::cmd_begin_compute_pass(&cmd, "Resolve Film & Overlays");
        if (only) {
            renderer::record_resolve_only(&cmd, host.slots[6], addr, target.width, target.height, sample_index);
        } else {
            Bounce_Push_Constants pc = {};
            pc.frame_uniforms_addr = addr;
            pc.sample_index = sample_index;
            rhi::cmd_set_compute_pipeline(&cmd, host.slots[6]);
            rhi::cmd_dispatch_with_constants(&cmd, pc, target.width, target.height, 1);
        }
        rhi::cmd_end_compute_pass(&cmd);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&queue, &cmd);
        rhi::cmd_pool_reset(&pool);
    }

    std::array<float, 4> pixel(uint32_t x, uint32_t y) {
        std::vector<float> img = wf_test::read_output(target);
        const float* p = &img[(size_t(y) * target.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// IEC 61966-2-1 encoding of a linear value.
double srgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

struct Grade_Case {
    const char* name;
    float4 input;          // accumulated sum (w: sample count)
    uint32_t mode;         // Tonemap_Mode value
    uint32_t flags;        // film flag bits
    float exposure_scale;  // film block
    float gamma_inv;
    float contrast;
    float saturation;
    float camera_exposure;  // mvp[3].x
    float3 expected;
};

using film_resolve = Film_Fixture;

TEST_F(film_resolve, grading_transforms_and_encoding) {
    auto aces = [](float x) { return x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f); };
    const float aces08 = aces(0.8f);
    const float luma = 0.2126f * 0.8f + 0.7152f * 0.2f + 0.0722f * 0.1f;
    const Grade_Case cases[] = {
        // A zero film block: contrast 1, saturation 1, the sRGB curve, the
        // camera block's exposure (x2) and the range clamp.
        {"zero_block", float4(0.1f, 0.4f, 0.9f, 1.0f), 0, 0, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f,
         float3(float(srgb(0.2)), float(srgb(0.8)), 1.0f)},
        // Averaging divides by the count.
        {"average", float4(0.8f, 1.2f, 2.0f, 4.0f), 0, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, float3(0.2f, 0.3f, 0.5f)},
        {"saturation_0_is_grey", float4(0.8f, 0.2f, 0.1f, 1.0f), 0, 0, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f,
         float3(luma, luma, luma)},
        // A contrast curve pivots on mid grey.
        {"contrast_pivot", float4(0.18f, 0.36f, 0.09f, 1.0f), 0, 0, 1.0f, 1.0f, 2.0f, 1.0f, 1.0f,
         float3(0.18f, 0.72f, 0.045f)},
        {"gamma_1_linear", float4(0.3f, 0.7f, 0.05f, 1.0f), 0, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(0.3f, 0.7f, 0.05f)},
        // The IEC 61966-2-1 values: the knee at 0.0031308 (0.04045), mid grey
        // 0.5 (0.735357) and the linear segment.
        {"gamma_2_2_srgb", float4(0.0031308f, 0.5f, 0.002f, 1.0f), 0, 0, 1.0f, 1.0f / 2.2f, 1.0f, 1.0f, 1.0f,
         float3(0.04045f, 0.735357f, 0.02584f)},
        {"gamma_2_2_fast_is_a_power", float4(0.5f, 0.25f, 0.0f, 1.0f), 0, 4, 1.0f, 1.0f / 2.2f, 1.0f, 1.0f, 1.0f,
         float3(float(std::pow(0.5, 1 / 2.2)), float(std::pow(0.25, 1 / 2.2)), 0.0f)},
        {"gamma_1_8_power", float4(0.5f, 0.5f, 0.5f, 1.0f), 0, 0, 1.0f, 1.0f / 1.8f, 1.0f, 1.0f, 1.0f,
         float3(float(std::pow(0.5, 1 / 1.8)))},
        {"aces_sdr", float4(0.8f, 0.8f, 0.8f, 1.0f), 1, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, float3(aces08)},
        // Extended range leaves 0.8 alone and adds 6 x 4 / 6.5 at 2.8.
        {"aces_hdr_at_0_8", float4(0.8f, 0.8f, 0.8f, 1.0f), 1, 2, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, float3(aces08)},
        {"aces_hdr_at_2_8", float4(2.8f, 2.8f, 2.8f, 1.0f), 1, 2, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(aces(2.8f) + 6.0f * 4.0f / 6.5f)},
        {"filmic_white_point", float4(5.6f, 0.0f, 100.0f, 1.0f), 3, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(1.0f, 0.0f, 1.0f)},
        {"agx_black_and_bright", float4(0.0f, 0.0f, 0.0f, 1.0f), 2, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(0.0f)},
        // A mode outside 0 to 3 passes the graded colour through, without
        // highlight extension.
        {"mode_outside_range", float4(2.5f, 0.5f, 0.25f, 1.0f), 7, 2, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(2.5f, 0.5f, 0.25f)},
        {"sdr_clamps_to_1", float4(2.5f, -1.0f, 0.25f, 1.0f), 0, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
         float3(1.0f, 0.0f, 0.25f)},
    };
    for (const Grade_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame_Uniforms fu = uniforms();
        fu.film.tonemap_mode = Tonemap_Mode(c.mode);
        fu.film.show_ground_grid = c.flags;
        fu.film.exposure_scale = c.exposure_scale;
        fu.film.gamma_inv = c.gamma_inv;
        fu.film.contrast = c.contrast;
        fu.film.saturation = c.saturation;
        fu.mvp[3] = float4(c.camera_exposure, 0.001f, 100000.0f, 0.0f);
        resolve_only(fu, c.input);
        std::array<float, 4> px = pixel(3, 5);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[ch], c.expected[ch], 2e-4f * std::max(1.0f, c.expected[ch]));
        EXPECT_EQ(px[3], 1.0f);
    }
    // AgX maps a bright white near white and keeps the order of values.
    Frame_Uniforms fu = uniforms();
    fu.film.tonemap_mode = Tonemap_Mode::AgX;
    resolve_only(fu, float4(0.18f, 1.0f, 16.0f, 1.0f));
    std::array<float, 4> px = pixel(0, 0);
    EXPECT_LT(px[0], px[1]);
    EXPECT_LT(px[1], px[2]);
    EXPECT_GT(px[2], 0.9f);
    fu.film.show_ground_grid = 4;
    resolve_only(fu, float4(0.18f, 1.0f, 16.0f, 1.0f));
    std::array<float, 4> fast = pixel(0, 0);
    EXPECT_LT(fast[0], fast[1]);
    EXPECT_LT(fast[1], fast[2]);
}

TEST_F(film_resolve, accumulation_restarts_grows_and_survives_a_regrade) {
    Frame_Uniforms fu = uniforms();
    fu.integrator.debug_mode = 1;  // the ray's radiance is the colour
    Ray* rays = target.rays();
    for (uint32_t i = 0; i < 64; ++i) rays[i].radiance = float4(0.25f, 0.5f, 1.0f, 0.0f);
    // Stale values in the accumulation are dropped by sample 0.
    resolve_only(fu, float4(9.0f, 9.0f, 9.0f, 9.0f), 3);
    dispatch(fu, 0, false);
    for (uint32_t i = 0; i < 64; ++i) rays[i].radiance = float4(0.75f, 0.5f, 0.0f, 0.0f);
    dispatch(fu, 1, false);
    const float* acc = target.accumulation();
    EXPECT_FLOAT_EQ(acc[0], 1.0f);
    EXPECT_FLOAT_EQ(acc[3], 2.0f);
    std::array<float, 4> px = pixel(7, 7);
    EXPECT_FLOAT_EQ(px[0], 0.5f);
    EXPECT_FLOAT_EQ(px[1], 0.5f);
    EXPECT_FLOAT_EQ(px[2], 0.5f);
    // A re-grade changes the picture, not the sum or its count.
    fu.integrator.debug_mode = 0;
    fu.film.exposure_scale = 0.5f;
    dispatch(fu, 2, true);
    EXPECT_FLOAT_EQ(acc[3], 2.0f);
    EXPECT_FLOAT_EQ(acc[0], 1.0f);
    EXPECT_FLOAT_EQ(pixel(7, 7)[0], 0.25f);

    // Debug views show the average clamped to 0..1 without exposure, except
    // the position view, which keeps world units times the exposure.
    fu.integrator.debug_mode = 3;
    fu.film.exposure_scale = 2.0f;
    resolve_only(fu, float4(3.0f, 0.5f, -1.0f, 1.0f));
    std::array<float, 4> depth = pixel(1, 1);
    EXPECT_EQ(depth[0], 1.0f);
    EXPECT_EQ(depth[1], 0.5f);
    EXPECT_EQ(depth[2], 0.0f);
    fu.integrator.debug_mode = 6;
    resolve_only(fu, float4(3.0f, 0.5f, -1.0f, 1.0f));
    std::array<float, 4> pos = pixel(1, 1);
    EXPECT_EQ(pos[0], 6.0f);
    EXPECT_EQ(pos[2], -2.0f);
}

TEST_F(film_resolve, selection_outline_follows_the_boundary_of_the_selected_primary_hits) {
    // Instance 0 (identifier 1) fills the 4 x 4 block at (2..5, 2..5), in
    // front of the background at depth 5; its submesh 1 covers the block's
    // top row.
    Ray* rays = target.rays();
    Hit* hits = target.hits();
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            bool in = x >= 2 && x <= 5 && y >= 2 && y <= 5;
            rays[y * 8 + x]._pad.y = in ? (1u | (y == 2 ? (1u << 20) : 0u)) : 0u;
            float d = in ? 2.0f : 5.0f;
            std::memcpy(&hits[y * 8 + x]._pad, &d, 4);
        }
    }
    const float3 orange(1.0f, 0.55f, 0.08f);
    const float3 cyan(0.20f, 0.82f, 1.0f);
    struct Case {
        uint32_t instance, submesh;
        uint32_t x, y;
        float strength;
        bool submesh_colour;
    };
    const Case cases[] = {
        {0, 0, 1, 3, 0.0f, false},   // no selection: no outline even where identifier 0 meets the object
        {1, 0, 1, 3, 0.95f, false},  // unselected, next to the object
        {1, 0, 0, 3, 0.25f, false},  // unselected, two pixels away
        {1, 0, 1, 1, 0.70f, false},  // unselected, diagonal
        {1, 0, 2, 3, 0.95f, false},  // selected edge pixel
        {1, 0, 3, 3, 0.0f, false},   // selected, the boundary two pixels away
        {1, 0, 4, 4, 0.0f, false},   // selected interior
        {1, 2, 3, 2, 0.95f, true},   // submesh 1 of instance 0: its row borders the rest of the instance
        {1, 2, 3, 4, 0.25f, true},   // two rows below it
        {1, 2, 3, 5, 0.0f, true},    // three rows below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "instance " << c.instance << " submesh " << c.submesh << " at " << c.x
                                        << "," << c.y);
        Frame_Uniforms fu = uniforms();
        fu.film.selected_instance_id = c.instance;
        fu.film.selected_submesh_id = c.submesh;
        resolve_only(fu, float4(0.0f, 0.0f, 0.0f, 1.0f));
        std::array<float, 4> px = pixel(c.x, c.y);
        float3 colour = c.submesh_colour ? cyan : orange;
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[ch], colour[ch] * c.strength, 1e-5f);
    }
    // A selected object behind the other side of the boundary is not
    // outlined there: push the background in front.
    for (uint32_t i = 0; i < 64; ++i) {
        if (rays[i]._pad.y == 0u) {
            float d = 1.0f;
            std::memcpy(&hits[i]._pad, &d, 4);
        }
    }
    Frame_Uniforms fu = uniforms();
    fu.film.selected_instance_id = 1;
    resolve_only(fu, float4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(pixel(1, 3)[0], 0.0f);
    EXPECT_EQ(pixel(2, 3)[0], 0.0f);
}

TEST_F(film_resolve, ground_grid_lies_on_z_0_behind_surfaces_and_not_at_the_horizon) {
    wf_test::destroy_target(&target);
    ASSERT_TRUE(wf_test::create_target(&device, 33, 33, &target));
    Hit* hits = target.hits();
    for (uint32_t i = 0; i < 33 * 33; ++i) hits[i]._pad = 0;  // no primary hit: 1e20
    Frame_Uniforms fu = uniforms();
    fu.film.show_ground_grid = 1;
    fu.film.gamma_inv = 1.0f;
    // A camera one unit above the ground looking parallel to it: the middle
    // row looks exactly along the plane.
    fu.mvp = wf_test::camera_block({0, 0, 1}, {10, 0, 1}, {0, 0, 1}, 1.0f);
    resolve_only(fu, float4(0.0f, 0.0f, 0.0f, 1.0f));
    std::vector<float> img = wf_test::read_output(target);
    auto lum = [&](uint32_t x, uint32_t y) {
        const float* p = &img[(size_t(y) * 33 + x) * 4];
        return p[0] + p[1] + p[2];
    };
    float above = 0.0f, horizon = 0.0f, below = 0.0f;
    for (uint32_t x = 0; x < 33; ++x) {
        for (uint32_t y = 0; y < 16; ++y) above += lum(x, y);
        horizon += lum(x, 16);
        for (uint32_t y = 17; y < 33; ++y) below += lum(x, y);
    }
    EXPECT_EQ(above, 0.0f);
    EXPECT_EQ(horizon, 0.0f);
    EXPECT_GT(below, 1.0f);
    // The X axis (red) runs straight ahead under the camera: the centre
    // column below the horizon is reddish.
    const float* centre = &img[(size_t(30) * 33 + 16) * 4];
    EXPECT_GT(centre[0], centre[1]);
    EXPECT_TRUE(wf_test::write_png(wf_test::output_path("lmk_film_ground_grid.png"), 33, 33, img));

    // A surface in front of the ground hides the grid.
    for (uint32_t i = 0; i < 33 * 33; ++i) {
        float d = 0.5f;
        std::memcpy(&hits[i]._pad, &d, 4);
    }
    resolve_only(fu, float4(0.0f, 0.0f, 0.0f, 1.0f));
    img = wf_test::read_output(target);
    below = 0.0f;
    for (uint32_t x = 0; x < 33; ++x)
        for (uint32_t y = 17; y < 33; ++y) below += lum(x, y);
    EXPECT_EQ(below, 0.0f);
}

}  // namespace
