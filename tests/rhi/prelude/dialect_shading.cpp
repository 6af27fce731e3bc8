// Shading code in the style of the renderer's kernel source and generated
// material functions, compiled against nothing but the prelude. It exercises
// the idioms that source relies on (records with packed fields, constant
// tables, sampler structs with static member functions, generated material
// text with uniform reads, texture lookups through the bindless heap, array
// literal arguments, function-table calls) and hands a few results to the test.
#include "rhi/prelude/prelude.h"
#include "dialect_shading.h"

#ifndef LUMAREK_TEST_GPU_TYPES_H
#define LUMAREK_TEST_GPU_TYPES_H
#ifdef __METAL_VERSION__
#include <metal_stdlib>
using namespace metal;
#else
#include <stdint.h>
#endif

enum class Lobe_Type : uint8_t { Diffuse_EON = 0, Microfacet_Reflection = 1 };

// Byte offsets are 0, 16, 32, 44, 52, 56, 60, 61 and 62. The packed vectors take 12 and 8 bytes
// without padding; an ordinary float3 would take 16 and break the size check below.
struct alignas(16) LobeClosure {
    float4 spectral_weight;
    float4 extra_data;
    packed_float3 normal;
    packed_float2 roughness;
    float ior;
    float sample_weight;
    Lobe_Type type;
    uint8_t flags;
    uint8_t reserved[2];
};
static_assert(sizeof(LobeClosure) == 64, "Size mismatch for LobeClosure");
static_assert(alignof(LobeClosure) == 16, "Alignment mismatch for LobeClosure");

// Four lobes of 64 bytes, the emission and one 16-byte row of scalars make 288. Entries of `lobes`
// at or past `lobe_count` carry no meaning.
struct alignas(16) MaterialPayload {
    LobeClosure lobes[4];
    float4 emission;
    uint lobe_count;
    uint flags;
    float opacity;
    uint _pad;
};
static_assert(sizeof(MaterialPayload) == 288, "Size mismatch for MaterialPayload");

// Each packed vector is filled up to 16 bytes by its pad, which puts `tangent` at 64,
// `wavelengths` at 96 and the four 64-bit addresses at 144.
struct alignas(16) ShadingContext {
    packed_float3 position;
    float _pad0;
    packed_float3 normal;
    float _pad1;
    packed_float3 geom_normal;
    float _pad2;
    packed_float3 wo;
    float _pad3;
    float4 tangent;
    float2 uv;
    float2 barycentrics;
    float4 wavelengths;
    packed_uint3 vertex_indices;
    uint primitive_id;
    uint instance_id;
    uint mesh_index;
    uint submesh_index;
    uint flags;
    uint64_t mesh_gpu_addr;
    uint64_t instance_gpu_addr;
    uint64_t textures_buffer_addr;
    uint64_t uniforms_addr;
};
static_assert(sizeof(ShadingContext) == 176, "Size mismatch for ShadingContext");

// The arrays start at bytes 0, 512 and 2560; material code reads them by fixed index.
struct alignas(16) Material_Uniforms {
    float scalars[128];
    packed_float4 vectors[128];
    int ints[32];
};
static_assert(sizeof(Material_Uniforms) == 2688, "Size mismatch for Material_Uniforms");

typedef void MaterialFunc(thread const ShadingContext& ctx, thread MaterialPayload& payload,
                          ResourceDescriptorHeap_t ResourceDescriptorHeap);
#endif  // LUMAREK_TEST_GPU_TYPES_H

constant float LAMBDA_MIN = 360.0f;
constant float LAMBDA_MAX = 830.0f;
constant float smits_white[4] = {1.0f, 0.9f, 0.8f, 0.7f};

// Advances the state first and then scrambles it. Unsigned wrap-around is part of the hash, and
// the data-dependent shift stays between 4 and 19, so it is defined for every input.
inline uint pcg_hash(uint x) {
    uint state = x * 747796405u + 2891336453u;
    uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// Scrambles the current state and advances it afterwards, the reverse of the order in pcg_hash.
// The largest words round up to 2^32 as floats, so the result can be exactly 1.
inline float rand_float(thread uint& state) {
    uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    word = (word >> 22u) ^ word;
    state = state * 747796405u + 2891336453u;
    return float(word) / 4294967296.0f;
}

struct Sampler {
    uint sample_idx;
    uint pixel_idx;
    uint dimension;
    uint rng_state;

    static Sampler create(uint2 pixel, uint width, uint sample_index) {
        Sampler s;
        s.sample_idx = sample_index;
        // Row-major pixel number: (3, 4) in an image 16 wide gives 67.
        s.pixel_idx = pixel.y * width + pixel.x;
        s.dimension = 0;
        s.rng_state = pcg_hash(s.pixel_idx ^ pcg_hash(sample_index));
        return s;
    }
    // A fixed offset per pixel and dimension: the sample index plays no part, so samples of one
    // pixel differ just by the additive step in the callers. The hash goes into a local because
    // rand_float modifies its argument.
    float shift(uint d) const {
        uint h = pcg_hash(pixel_idx ^ pcg_hash(d));
        return rand_float(h);
    }
    float next_1d() thread {
        // The dimension is advanced before use, so the first draw uses 1. A 2-D draw after it uses
        // 2 and 3 and leaves the counter at 3.
        dimension += 1;
        return fract(float(sample_idx) * 0.618033988749895f + shift(dimension));
    }
    float2 next_2d() thread {
        dimension += 2;
        return fract(float2(float(sample_idx) * 0.7548776662466927f + shift(dimension - 1),
                            float(sample_idx) * 0.5698402909980532f + shift(dimension)));
    }
};

// Inverts the cumulative form of the density below: u = 0 gives about 360, u = 0.5 about 546 and u
// = 1 about 830. The clamp keeps atanh away from its infinities at -1 and 1.
inline float sample_visible_wavelengths(float u) {
    float x = clamp(0.85691062f - 1.82750197f * u, -0.99999f, 0.99999f);
    return 538.0f - 138.888889f * atanh(x);
}

// Density of the sampler above. The factor 0.0072 is the reciprocal of 138.888889 there and 538 is
// the shared centre, so neither function can be changed alone.
inline float visible_wavelengths_pdf(float lambda) {
    if (lambda < LAMBDA_MIN || lambda > LAMBDA_MAX) return 0.0f;
    float c = cosh(0.0072f * (lambda - 538.0f));
    return 0.0039398042f / (c * c);
}

inline float smits_eval(constant float* table, float lambda) {
    // Maps 380 to 0 and 720 to 3, which spreads the four table entries evenly. At 500, t is about
    // 1.06, and the white table gives about 0.894.
    float t = (lambda - 380.0f) * 3.0f / 340.0f;
    // Stopping at 2 keeps `idx + 1` inside the table. At 720 the fraction reaches 1 and yields the
    // last entry; wavelengths outside the range take the nearest end value.
    int idx = clamp(int(t), 0, 2);
    float frac = clamp(t - float(idx), 0.0f, 1.0f);
    return mix(table[idx], table[idx + 1], frac);
}

inline float4 uplift_rgb_to_spectrum(float3 rgb, float4 wavelengths) {
    float4 out;
    // The colour enters as the mean of its channels, so hue is lost: (0.2, 0.4, 0.6) scales the
    // white curve by 0.4.
    for (int i = 0; i < 4; ++i) out[i] = smits_eval(smits_white, wavelengths[i]) * dot(rgb, float3(1.0f / 3.0f));
    return out;
}

inline float rgb_to_luminance(float3 c) { return dot(c, float3(0.2126f, 0.7152f, 0.0722f)); }
inline float rgb_to_luminance(float4 c) { return rgb_to_luminance(c.rgb); }

// Two lookups lead to the texture: the material's index selects a table entry, and that entry is
// the heap slot. A missing table or an entry of all ones gives white. The index is not checked
// here, so the table must cover it.
inline float4 sample_scene_texture(uint index, float2 uv, uint64_t table_addr,
                                   ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    if (table_addr == 0) return float4(1.0f);
    device const uint* table = (device const uint*)table_addr;
    uint slot = table[index];
    if (slot == 0xFFFFFFFFu) return float4(1.0f);
    texture2d<float> tex = ResourceDescriptorHeap[slot];
    constexpr sampler s(coord::normalized, address::repeat, filter::linear);
    // The mip level is explicit because a kernel has no screen-space derivatives to choose one
    // from.
    return tex.sample(s, uv, level(0.0f));
}

struct ColorRampResult {
    float4 color;
    float alpha;
};

// Positions must ascend and `count` must be at least 1. A factor below the first stop keeps the
// first colour; one above the last takes the last colour.
inline ColorRampResult color_ramp_rgb_linear(float factor, thread const float4* colors,
                                             thread const float* positions, int count) {
    ColorRampResult r;
    r.color = colors[0];
    for (int i = 0; i + 1 < count; ++i) {
        if (factor >= positions[i] && factor <= positions[i + 1]) {
            // The lower bound avoids dividing by zero when two stops coincide. With stops at 0 and
            // 1, a factor of 0.25 mixes in a quarter of the second colour.
            float t = (factor - positions[i]) / max(positions[i + 1] - positions[i], 1e-6f);
            r.color = mix(colors[i], colors[i + 1], t);
        }
    }
    if (factor > positions[count - 1]) r.color = colors[count - 1];
    r.alpha = r.color.a;
    return r;
}

// ============================================================================
// JIT Generated Material [[visible]] Function: evaluate_material_7
// ============================================================================

[[visible]] void evaluate_material_7(
    thread const ShadingContext& ctx,
    thread MaterialPayload& payload,
    ResourceDescriptorHeap_t ResourceDescriptorHeap
) {
    // This path writes the opacity alone; the lobe count, lobes and emission stay as the caller
    // left them.
    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }
    // --- SSA Intermediate Node Evaluations ---
    float4 node_3_tex = sample_scene_texture(uint(clamp(((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->ints[0] : 7), 0, 1023)), (float3(ctx.uv, 0.0f)).xy, ctx.textures_buffer_addr, ResourceDescriptorHeap);
    float3 node_3_color = node_3_tex.xyz;
    // The defaults apply just when there is no uniform block. With a block present its values are
    // used even if they are zero.
    float3 node_4_base = ((ctx.uniforms_addr != 0) ? float3(((device const Material_Uniforms*)ctx.uniforms_addr)->vectors[2].xyz) : float3(0.800f, 0.800f, 0.800f));
    float4 node_6_v4 = ((ctx.uniforms_addr != 0) ? float4(((device const Material_Uniforms*)ctx.uniforms_addr)->vectors[3]) : float4(0.0f, 0.0f, 0.0f, 1.0f));
    float3 node_6_v2 = ((ctx.uniforms_addr != 0) ? float3(float2(((device const Material_Uniforms*)ctx.uniforms_addr)->vectors[4].xy), 0.0f) : float3(0.5f, 0.5f, 0.0f));
    ColorRampResult node_5_ramp = color_ramp_rgb_linear(rgb_to_luminance(node_3_color), ((float4[]){float4(0.000f, 0.000f, 0.000f, 1.000f), float4(1.000f, 1.000f, 1.000f, 1.000f)}), ((float[]){0.000f, 1.000f}), 2);

    // The count doubles as the write index for the lobes below, so it must be cleared before the
    // first one.
    payload.lobe_count = 0;
    payload.flags = 0;
    payload.opacity = 1.0f;
    payload.emission = float4(0.0f);

    // Lobe 0
    float lobe_0_weight = (((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->scalars[1] : 1.000f));
    // A lobe with negligible weight takes no slot. If this one is skipped, the reflection lobe
    // lands in entry 0 and the count ends at 1.
    if (lobe_0_weight > 0.001f && payload.lobe_count < 4) {
        uint idx = payload.lobe_count++;
        payload.lobes[idx].type = Lobe_Type::Diffuse_EON;
        // With the test's uniforms and a white texel, base and ramp mix to (0.6, 0.7, 0.8), whose
        // mean is 0.7; at wavelength 380 the result is 0.7 times the lobe weight.
        payload.lobes[idx].spectral_weight = uplift_rgb_to_spectrum(mix(node_4_base, node_5_ramp.color.rgb, 0.5f), ctx.wavelengths) * (lobe_0_weight);
        payload.lobes[idx].normal = ctx.normal;
        payload.lobes[idx].roughness = float2(0.0f, 0.0f);
        payload.lobes[idx].ior = 1.000f;
        payload.lobes[idx].sample_weight = (lobe_0_weight);
        payload.lobes[idx].extra_data = float4(0.000f, 0.000f, 0.000f, 0.000f);
        payload.lobes[idx].flags = 0;
        payload.lobes[idx].reserved[0] = 0;
        payload.lobes[idx].reserved[1] = 0;
    }

    // Lobe 1
    float lobe_1_weight = (0.5f);
    if (lobe_1_weight > 0.001f && payload.lobe_count < 4) {
        uint idx = payload.lobe_count++;
        payload.lobes[idx].type = Lobe_Type::Microfacet_Reflection;
        payload.lobes[idx].spectral_weight = uplift_rgb_to_spectrum(float3(1.0f), ctx.wavelengths) * (lobe_1_weight);
        // Halfway between (0, 0, 1) and (0, 1, 0) the mix is (0, 0.5, 0.5), so normalising is
        // needed and gives y of about 0.707.
        payload.lobes[idx].normal = normalize(mix(float3(ctx.normal), float3(ctx.geom_normal), 0.5f));
        payload.lobes[idx].roughness = float2((float2(0.3f, 0.4f)).x, (float2(0.3f, 0.4f)).x);
        payload.lobes[idx].ior = clamp(1.5f, 1.01f, 3.0f);
        payload.lobes[idx].sample_weight = (lobe_1_weight);
        // Without uniforms this is (0.5, 0.5, 0, 2); with the test's zeroed vectors 3 and 4 it is
        // (0, 0, 0, 1).
        payload.lobes[idx].extra_data = node_6_v4 + float4(node_6_v2, 1.000f);
        payload.lobes[idx].flags = 0;
        payload.lobes[idx].reserved[0] = 0;
        payload.lobes[idx].reserved[1] = 0;
    }
}

// The host side of this test: runs the sampler and the material through a
// one-entry function table, as the shading kernel would.
extern "C" Shading_Results prelude_test_run_shading(const void* texture_view, float uniform_weight) {
    Shading_Results results = {};
    Sampler s = Sampler::create(uint2(3, 4), 16, 5);
    float u = s.next_1d();
    float2 uv = s.next_2d();
    results.sampler_values[0] = u;
    results.sampler_values[1] = uv.x;
    results.sampler_values[2] = uv.y;
    results.sampler_dimension = s.dimension;
    results.wavelength = sample_visible_wavelengths(0.5f);
    results.wavelength_pdf = visible_wavelengths_pdf(results.wavelength);

    BindlessResource heap_slots[8] = {};
    // Heap slots hold host addresses as integers. The heap, function table, texture table and
    // uniforms all live on this stack frame, so they remain valid for both material calls.
    heap_slots[5].raw_id = uint64_t(uintptr_t(texture_view));
    // The cast drops the signature, so the table type used for the call must match the material
    // function exactly.
    Lmk_Void_Function functions[1] = {reinterpret_cast<Lmk_Void_Function>(&evaluate_material_7)};
    Lmk_Function_Table_View table_view = {LMK_OBJECT_KIND_FUNCTION_TABLE, 1, functions};
    heap_slots[6].raw_id = uint64_t(uintptr_t(&table_view));
    ResourceDescriptorHeap_t heap(heap_slots);

    // Entry 7 is the one that leads to the texture in heap slot 5, and `ints[0]` below selects it.
    // Any other index would give white.
    uint texture_table[8] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                             0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 5u};
    Material_Uniforms uniforms = {};
    uniforms.scalars[1] = uniform_weight;
    uniforms.ints[0] = 7;
    uniforms.vectors[2] = float4(0.2f, 0.4f, 0.6f, 0.0f);

    ShadingContext ctx = {};
    ctx.normal = float3(0.0f, 0.0f, 1.0f);
    ctx.geom_normal = float3(0.0f, 1.0f, 0.0f);
    ctx.uv = float2(0.25f, 0.25f);
    ctx.wavelengths = float4(380.0f, 500.0f, 600.0f, 720.0f);
    ctx.textures_buffer_addr = uint64_t(uintptr_t(texture_table));
    ctx.uniforms_addr = uint64_t(uintptr_t(&uniforms));

    visible_function_table<MaterialFunc> table = heap[6];
    // Zeroed so that an entry no lobe was written to reads as 0 in the results.
    MaterialPayload payload = {};
    table[0u](ctx, payload, heap);
    results.lobe_count = payload.lobe_count;
    results.lobe0_weight = payload.lobes[0].spectral_weight.x;
    results.lobe1_normal_y = payload.lobes[1].normal.y;
    results.lobe1_ior = payload.lobes[1].ior;
    results.lobe1_type = uint(payload.lobes[1].type);

    ctx.flags = 2u;  // shadow-opacity query returns early
    // Starting values the early return can be told apart by: the opacity must become 1 while the
    // count of 9 survives.
    payload.opacity = 0.0f;
    payload.lobe_count = 9;
    table[0u](ctx, payload, heap);
    results.shadow_opacity = payload.opacity;
    results.shadow_lobe_count = payload.lobe_count;
    return results;
}
