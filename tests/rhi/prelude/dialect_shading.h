/*
 * Hands sampler draws, lobe values and the state after an early return to host code through a
 * plain struct that needs no dialect types.
 */
#pragma once
// Results of the shading-style dialect code in dialect_shading.cpp.

#include <stdint.h>

extern "C" {
struct Shading_Results {
    float sampler_values[3];
    uint32_t sampler_dimension;
    float wavelength;
    float wavelength_pdf;
    uint32_t lobe_count;
    float lobe0_weight;
    float lobe1_normal_y;
    float lobe1_ior;
    uint32_t lobe1_type;
    float shadow_opacity;
    uint32_t shadow_lobe_count;
};
Shading_Results prelude_test_run_shading(const void* texture_view, float uniform_weight);
}
