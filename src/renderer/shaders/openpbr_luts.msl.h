// ============================================================================
// OpenPBR lookup tables and their interpolation.
//
// Tabulated albedos of ideal GGX conductors and dielectric interfaces (their
// energy complements, hemispherical averages and the reflection ratio) and the
// sheen fit of linearly transformed cosines. The lobes read them for their
// multiple-scattering terms and the layering reads them to pass energy between
// layers. Axes: relative index of refraction eta (outside over inside), the
// microfacet width alpha, the cosine mu to the lobe normal and the fuzz
// roughness r, 32 samples each.
// ============================================================================

#ifndef LUMAREK_OPENPBR_LUTS_METAL
#define LUMAREK_OPENPBR_LUTS_METAL

#include "renderer/shaders/openpbr_luts_data.msl.h"

inline float openpbr_unorm_to_float(ushort v) { return float(v) * (1.0f / 65535.0f); }

// Continuous table coordinates in [0, 31]. Index 0 of eta is 1/2.5, index 31
// is 2.5; the two halves meet between 15 (just below 1) and 16 (1 and above).
inline float openpbr_ior_to_exact_index(float eta) {
    if (eta < 1.0f) {
        float inv = 1.0f / max(eta, 1e-4f);
        return 15.0f - 15.0f * (inv - 1.0f) / 1.5f;
    }
    return 16.0f + 15.0f * (eta - 1.0f) / 1.5f;
}

inline float openpbr_alpha_to_exact_index(float alpha) { return 31.0f * sqrt(max(0.0f, alpha)); }

inline float openpbr_cos_theta_to_exact_index(float mu) { return 31.0f * clamp(mu, 0.0f, 1.0f); }

inline void openpbr_lut_axis(float coord, thread int& i0, thread int& i1, thread float& t) {
    float c = clamp(coord, 0.0f, 31.0f);
    if (!(c == c)) c = 0.0f;  // NaN reads the first sample
    float f = floor(c);
    i0 = int(f);
    i1 = min(i0 + 1, 31);
    t = c - f;
}

inline float openpbr_lut_lookup_1d(constant const ushort* table, float x) {
    int x0, x1;
    float tx;
    openpbr_lut_axis(x, x0, x1, tx);
    return mix(openpbr_unorm_to_float(table[x0]), openpbr_unorm_to_float(table[x1]), tx);
}

inline float openpbr_lut_lookup_2d(constant const ushort* table, float x, float y) {
    int x0, x1, y0, y1;
    float tx, ty;
    openpbr_lut_axis(x, x0, x1, tx);
    openpbr_lut_axis(y, y0, y1, ty);
    float a = mix(openpbr_unorm_to_float(table[32 * x0 + y0]), openpbr_unorm_to_float(table[32 * x0 + y1]), ty);
    float b = mix(openpbr_unorm_to_float(table[32 * x1 + y0]), openpbr_unorm_to_float(table[32 * x1 + y1]), ty);
    return mix(a, b, tx);
}

inline float openpbr_lut_lookup_3d(constant const ushort* table, float x, float y, float z) {
    int x0, x1, y0, y1, z0, z1;
    float tx, ty, tz;
    openpbr_lut_axis(x, x0, x1, tx);
    openpbr_lut_axis(y, y0, y1, ty);
    openpbr_lut_axis(z, z0, z1, tz);
    float c00 = mix(openpbr_unorm_to_float(table[1024 * x0 + 32 * y0 + z0]),
                    openpbr_unorm_to_float(table[1024 * x0 + 32 * y0 + z1]), tz);
    float c01 = mix(openpbr_unorm_to_float(table[1024 * x0 + 32 * y1 + z0]),
                    openpbr_unorm_to_float(table[1024 * x0 + 32 * y1 + z1]), tz);
    float c10 = mix(openpbr_unorm_to_float(table[1024 * x1 + 32 * y0 + z0]),
                    openpbr_unorm_to_float(table[1024 * x1 + 32 * y0 + z1]), tz);
    float c11 = mix(openpbr_unorm_to_float(table[1024 * x1 + 32 * y1 + z0]),
                    openpbr_unorm_to_float(table[1024 * x1 + 32 * y1 + z1]), tz);
    return mix(mix(c00, c01, ty), mix(c10, c11, ty), tx);
}

// Normal-incidence reflectance of an interface of relative index eta.
inline float openpbr_f0_from_ior_lut(float eta) {
    float r = (eta - 1.0f) / max(eta + 1.0f, 1e-6f);
    return r * r;
}

// The opaque-dielectric tables end at 2.5 (and 1/2.5); beyond 3 (and below
// 1/3) their values fade to 0 as the interface approaches a perfect mirror.
inline float openpbr_extrapolate_table_value_beyond_ior_max_if_needed(float value, float eta) {
    if (eta > 3.0f || eta < 1.0f / 3.0f) {
        const float f0_max = 0.25f;  // ((3 - 1) / (3 + 1))^2
        float f0 = openpbr_f0_from_ior_lut(eta);
        value *= 1.0f - clamp((f0 - f0_max) / (1.0f - f0_max), 0.0f, 1.0f);
    }
    return value;
}

inline float openpbr_look_up_ideal_metal_energy_complement(float alpha, float mu) {
    return openpbr_lut_lookup_2d(OpenPBR_IdealMetalEnergyComplement_Array, openpbr_alpha_to_exact_index(alpha),
                                 openpbr_cos_theta_to_exact_index(mu));
}

inline float openpbr_look_up_ideal_metal_average_energy_complement(float alpha) {
    return openpbr_lut_lookup_1d(OpenPBR_IdealMetalAverageEnergyComplement_Array,
                                 openpbr_alpha_to_exact_index(alpha));
}

inline float openpbr_look_up_ideal_dielectric_energy_complement(float eta, float alpha, float mu) {
    return openpbr_lut_lookup_3d(OpenPBR_IdealDielectricEnergyComplement_Array, openpbr_ior_to_exact_index(eta),
                                 openpbr_alpha_to_exact_index(alpha), openpbr_cos_theta_to_exact_index(mu));
}

inline float openpbr_look_up_ideal_dielectric_average_energy_complement(float eta, float alpha) {
    return openpbr_lut_lookup_2d(OpenPBR_IdealDielectricAverageEnergyComplement_Array,
                                 openpbr_ior_to_exact_index(eta), openpbr_alpha_to_exact_index(alpha));
}

inline float openpbr_look_up_ideal_dielectric_reflection_ratio(float eta, float alpha) {
    return openpbr_lut_lookup_2d(OpenPBR_IdealDielectricReflectionRatio_Array, openpbr_ior_to_exact_index(eta),
                                 openpbr_alpha_to_exact_index(alpha));
}

inline float openpbr_look_up_opaque_dielectric_energy_complement(float eta, float alpha, float mu) {
    float v = openpbr_lut_lookup_3d(OpenPBR_OpaqueDielectricEnergyComplement_Array, openpbr_ior_to_exact_index(eta),
                                    openpbr_alpha_to_exact_index(alpha), openpbr_cos_theta_to_exact_index(mu));
    return openpbr_extrapolate_table_value_beyond_ior_max_if_needed(v, eta);
}

inline float openpbr_look_up_opaque_dielectric_average_energy_complement(float eta, float alpha) {
    float v = openpbr_lut_lookup_2d(OpenPBR_OpaqueDielectricAverageEnergyComplement_Array,
                                    openpbr_ior_to_exact_index(eta), openpbr_alpha_to_exact_index(alpha));
    return openpbr_extrapolate_table_value_beyond_ior_max_if_needed(v, eta);
}

// Sheen fit (a, b, R) by fuzz roughness r (not alpha) and cosine; the inputs
// stop at 0.9999 so the interpolation never reaches past the last sample.
inline float3 openpbr_look_up_ltc(float r, float mu) {
    float row = 31.0f * clamp(r, 0.0f, 0.9999f);
    float col = 31.0f * clamp(mu, 0.0f, 0.9999f);
    int x0, x1, y0, y1;
    float tx, ty;
    openpbr_lut_axis(row, x0, x1, tx);
    openpbr_lut_axis(col, y0, y1, ty);
    int e00 = 3 * (32 * x0 + y0), e01 = 3 * (32 * x0 + y1);
    int e10 = 3 * (32 * x1 + y0), e11 = 3 * (32 * x1 + y1);
    float3 v00 = float3(OpenPBR_LTC_Array[e00], OpenPBR_LTC_Array[e00 + 1], OpenPBR_LTC_Array[e00 + 2]);
    float3 v01 = float3(OpenPBR_LTC_Array[e01], OpenPBR_LTC_Array[e01 + 1], OpenPBR_LTC_Array[e01 + 2]);
    float3 v10 = float3(OpenPBR_LTC_Array[e10], OpenPBR_LTC_Array[e10 + 1], OpenPBR_LTC_Array[e10 + 2]);
    float3 v11 = float3(OpenPBR_LTC_Array[e11], OpenPBR_LTC_Array[e11 + 1], OpenPBR_LTC_Array[e11 + 2]);
    return mix(mix(v00, v01, ty), mix(v10, v11, ty), tx);
}

#endif  // LUMAREK_OPENPBR_LUTS_METAL
