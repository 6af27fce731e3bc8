#pragma once
// Running compiled material functions from the tests. The shading records
// and the library live behind this header in a translation unit of their own
// (the shading prelude's keyword macros stay there); the tests see plain
// copies of what a function wrote.

#include <cstdint>

namespace mir_run {

struct Lobe {
    uint32_t type = 0;
    float spectral_weight[4] = {};
    float extra_data[4] = {};
    float normal[3] = {};
    float roughness[2] = {};
    float ior = 0;
    float sample_weight = 0;
    uint32_t flags = 0;
};

// Marks a payload field the function never wrote.
inline constexpr uint32_t UNTOUCHED = 0xDEADu;
inline constexpr float UNTOUCHED_F = -777.0f;

struct Payload {
    uint32_t lobe_count = UNTOUCHED;
    Lobe lobes[4];
    float emission[4] = {};
    float opacity = UNTOUCHED_F;
};

// The hit point a function is called at. The scene's texture table holds one
// 2 x 2 texture as texture 0.
struct Hit {
    const void* uniforms = nullptr;  // the material's Material_Uniforms block, or none
    bool shadow_query = false;       // bit 1 of the context's flags
    bool back_facing = false;        // bit 0
    float uv[2] = {0.3f, 0.6f};
    uint32_t instance_id = 0;
    bool textures = true;  // false: no texture table at all
};

// Calls `fn`, a material function ("evaluate_material_N"), at the hit.
Payload run(void* fn, const Hit& hit);

// What the library computes for the same hit, evaluated on the host with the
// library compiled as C++.
void uplift(const float rgb[3], float out[4]);  // uplift_rgb_to_spectrum at the hit's wavelengths
void texture_sample(const float uv[2], float out[4]);  // sample_scene_texture of texture 0
float object_random(uint32_t instance_id);  // the object-info node's "random"

}  // namespace mir_run
