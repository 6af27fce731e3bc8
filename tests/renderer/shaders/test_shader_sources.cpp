// The embedded kernel source and material library texts (host code only: the
// texts are compiled by the compiler the run-time shader compiler uses).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "renderer/shaders/shader_sources.h"
#include "support/kernel_text.h"

namespace {

std::string read_source_file(const char* relative) {
    std::ifstream in(std::string(LMK_SOURCE_DIR "/src/") + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

TEST(Kernel_ShaderSources, MaterialLibraryOpensWithItsDefinesAndHoldsTheNodeLibraryOnly) {
    std::string_view lib = renderer::material_library_text();
    EXPECT_TRUE(starts_with(lib,
                            "#define LUMAREK_MATERIAL_LIB_ONLY 1\n#define CUSTOM_EVALUATE_MATERIAL_0 1\n"
                            "// AUTO-GENERATED GPU SHADER TYPES (DO NOT EDIT MANUALLY)\n"));
    for (const char* present : {"uplift_rgb_to_spectrum", "struct Sampler", "node_math", "sample_scene_texture",
                                "apply_normal_map", "ColorRampResult", "using namespace metal::raytracing;"}) {
        EXPECT_NE(lib.find(present), std::string_view::npos) << present;
    }
    for (const char* absent : {"OpenPBR_IdealMetalEnergyComplement_Array", "eval_lobe", "fresnel_dielectric"}) {
        EXPECT_EQ(lib.find(absent), std::string_view::npos) << absent;
    }
    // The record header comes in as it stands, and the spectral core and node
    // library are the kernel's own text, character for character.
    std::string header = read_source_file("renderer/shaders/gpu_types.h");
    std::string core = read_source_file("renderer/shaders/spectral.msl.h");
    std::string nodes = read_source_file("renderer/shaders/node_functions.msl.h");
    ASSERT_FALSE(header.empty());
    EXPECT_NE(lib.find(header), std::string_view::npos);
    std::string section = core + nodes;
    EXPECT_NE(lib.find(section), std::string_view::npos);
    EXPECT_NE(renderer::kernel_source_text().find(section), std::string_view::npos);
}

TEST(Kernel_ShaderSources, KernelSourceIsOneSelfContainedTextInCompileOrder) {
    std::string_view src = renderer::kernel_source_text();
    EXPECT_TRUE(starts_with(src, "// AUTO-GENERATED GPU SHADER TYPES (DO NOT EDIT MANUALLY)\n"));
    // Includes of other shading sources are replaced by their text.
    EXPECT_EQ(src.find("#include \"renderer/"), std::string_view::npos);
    size_t luts = src.find("#define LUMAREK_OPENPBR_LUTS_METAL");
    size_t table = src.find("OpenPBR_LTC_Array[3072]");
    size_t sampler = src.find("struct Sampler");
    size_t nodes = src.find("inline float node_math(");
    size_t lobes = src.find("inline float4 eval_lobe(");
    ASSERT_NE(luts, std::string_view::npos);
    ASSERT_NE(lobes, std::string_view::npos);
    EXPECT_LT(luts, table);
    EXPECT_LT(table, sampler);
    EXPECT_LT(sampler, nodes);
    EXPECT_LT(nodes, lobes);
}

TEST(Kernel_ShaderSources, TextsCompileWithAGeneratedMaterialFunction) {
    // A material function in the form the material compiler writes, using
    // the library's functions with array-literal arguments and uniform reads.
    const std::string material = R"(
// ============================================================================
// JIT Generated Material [[visible]] Function: evaluate_material_3
// ============================================================================

[[visible]] void evaluate_material_3(
    thread const ShadingContext& ctx,
    thread MaterialPayload& payload,
    ResourceDescriptorHeap_t ResourceDescriptorHeap
) {
    if ((ctx.flags & 2u) != 0u) { payload.opacity = 1.0f; return; }
    // --- SSA Intermediate Node Evaluations ---
    float4 node_4_tex = sample_scene_texture(uint(clamp(((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->ints[0] : 7), 0, 1023)), (float3(ctx.uv, 0.0f)).xy, ctx.textures_buffer_addr, ResourceDescriptorHeap);
    float3 node_4_color = node_4_tex.rgb;
    ColorRampResult node_5_ramp = color_ramp_rgb_cardinal(node_math(node_4_tex.a, 0.5f, 2, true), ((float4[]){float4(0.000f, 0.000f, 0.000f, 1.000f), float4(1.000f, 0.500f, 0.250f, 1.000f)}), ((float[]){0.000f, 1.000f}), 2);
    NoiseTextureResult node_6 = noise_texture(true, ((1 == 1) ? mapping_texture(float3(ctx.uv, 0.0f), float3(0.0f), float3(0.0f), float3(1.0f)) : mapping_point(float3(ctx.uv, 0.0f), float3(0.0f), float3(0.0f), float3(1.0f))), 5.000f, 2.000f, 0.500f, 2.000f, 0.000f);
    WaveTextureResult node_7 = wave_texture(float3(ctx.position), 1.000f, 0.000f, 2.000f, 1.000f, 0.500f, 0.000f, 0, 2);
    float3 node_8 = (rgb_curve(float4(node_4_color, 1.0f), ((float2[]){float2(0.000f, 0.000f), float2(1.000f, 1.000f)}), ((float2[]){float2(0.000f, 0.000f), float2(1.000f, 1.000f)}), ((float2[]){float2(0.000f, 0.000f), float2(1.000f, 1.000f)}), ((float2[]){float2(0.000f, 0.000f), float2(1.000f, 1.000f)}), 2, 2, 2, 2, 1.0f)).rgb;
    float3 node_9 = ((true) ? clamp(blend_color_overlay(float4(node_8, 1.0f), float4(node_5_ramp.color.rgb, 1.0f), node_6.factor).rgb, 0.0f, 1.0f) : (blend_color_overlay(float4(node_8, 1.0f), float4(node_5_ramp.color.rgb, 1.0f), node_6.factor).rgb));
    float3 node_10 = ((((((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->ints[0] : 7)) >= 0 && scene_texture_bound(uint(clamp(((ctx.uniforms_addr != 0) ? ((device const Material_Uniforms*)ctx.uniforms_addr)->ints[0] : 7), 0, 1023)), ctx.textures_buffer_addr))) ? apply_normal_map(ctx, node_4_color, 1.000f) : float3(ctx.normal));
    float3 node_11 = apply_texture_bump_map(ctx, 2, (float3(ctx.uv, 0.0f)).xy, 1.000f, 0.100f, node_10, ctx.textures_buffer_addr, ResourceDescriptorHeap);
    float node_12 = sample_mesh_attribute_float(ctx, 0, 0.5f) + sample_mesh_attribute_float4(ctx, 1).a + node_7.factor;

    payload.lobe_count = 0;
    payload.flags = 0;
    payload.opacity = 1.0f;
    payload.emission = uplift_rgb_to_spectrum(node_9, ctx.wavelengths) * (node_12);

    // Lobe 0
    float lobe_0_weight = (1.0f);
    if (lobe_0_weight > 0.001f && payload.lobe_count < 4) {
        uint idx = payload.lobe_count++;
        payload.lobes[idx].type = Lobe_Type::Diffuse_EON;
        payload.lobes[idx].spectral_weight = uplift_rgb_to_spectrum(node_9, ctx.wavelengths) * (lobe_0_weight);
        payload.lobes[idx].normal = normalize(node_11);
        payload.lobes[idx].roughness = float2(0.0f, 0.0f);
        payload.lobes[idx].ior = 1.000f;
        payload.lobes[idx].sample_weight = (lobe_0_weight);
        payload.lobes[idx].extra_data = float4(0.000f, 0.000f, 0.000f, 0.000f);
        payload.lobes[idx].flags = 0;
        payload.lobes[idx].reserved[0] = 0;
        payload.lobes[idx].reserved[1] = 0;
    }

}
)";
    std::string lib(renderer::material_library_text());
    EXPECT_EQ(lmk_test::check_kernel_text(lib + material, "material"), "");
    std::string kernel(renderer::kernel_source_text());
    EXPECT_EQ(lmk_test::check_kernel_text(kernel, "kernel"), "");
}

}  // namespace
