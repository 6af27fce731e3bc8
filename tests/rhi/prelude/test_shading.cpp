// Runs the shading-style dialect code of dialect_shading.cpp (sampler,
// wavelength sampling, a generated material function called through a
// function table with uniforms and a texture lookup).
#include <gtest/gtest.h>

#include <cmath>

#include "dialect_shading.h"
#include "rhi/prelude/device_views.h"

TEST(prelude_shading, material_function_through_the_table) {
    float texel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    Lmk_Texture_View view{LMK_OBJECT_KIND_TEXTURE, LMK_TEXEL_RGBA32_FLOAT, 1, 1, 16,
                          reinterpret_cast<uint8_t*>(texel), 0, 0};
    Shading_Results r = prelude_test_run_shading(&view, 0.8f);

    EXPECT_EQ(r.sampler_dimension, 3u);
    for (float v : r.sampler_values) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
    EXPECT_NEAR(r.wavelength, 538.0 - 138.888889 * std::atanh(0.85691062 - 1.82750197 * 0.5), 1e-3);
    EXPECT_GT(r.wavelength_pdf, 0.0f);

    EXPECT_EQ(r.lobe_count, 2u);
    // Base (0.2, 0.4, 0.6) mixed half way with the ramp colour at luminance 0.5,
    // averaged over the channels, times the table's first entry and the weight.
    EXPECT_NEAR(r.lobe0_weight, 0.45f * 0.8f, 1e-5);
    EXPECT_NEAR(r.lobe1_normal_y, std::sqrt(0.5f), 1e-6);
    EXPECT_EQ(r.lobe1_ior, 1.5f);
    EXPECT_EQ(r.lobe1_type, 1u);
    EXPECT_EQ(r.shadow_opacity, 1.0f);
    EXPECT_EQ(r.shadow_lobe_count, 9u);

    // A zero uniform weight leaves lobe 0 out; the reflection lobe moves up.
    Shading_Results skipped = prelude_test_run_shading(&view, 0.0f);
    EXPECT_EQ(skipped.lobe_count, 1u);
}
