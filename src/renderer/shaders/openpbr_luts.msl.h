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

// A table axis at a continuous coordinate: the two samples around it and the
// weight of the second. The coordinate is limited to [0, 31] first, so the
// integer part is its floor.
struct OpenPBR_Lut_Axis {
    int i0;
    int i1;
    float t;
};

inline OpenPBR_Lut_Axis openpbr_lut_axis(float coord) {
    float c = clamp(coord, 0.0f, 31.0f);
    if (!(c == c)) c = 0.0f;  // NaN reads the first sample
    OpenPBR_Lut_Axis a;
    a.i0 = int(c);
    a.i1 = min(a.i0 + 1, 31);
    a.t = c - float(a.i0);
    return a;
}

inline float openpbr_lut_read_2d(constant const ushort* table, OpenPBR_Lut_Axis x, OpenPBR_Lut_Axis y) {
    float a = mix(openpbr_unorm_to_float(table[32 * x.i0 + y.i0]), openpbr_unorm_to_float(table[32 * x.i0 + y.i1]), y.t);
    float b = mix(openpbr_unorm_to_float(table[32 * x.i1 + y.i0]), openpbr_unorm_to_float(table[32 * x.i1 + y.i1]), y.t);
    return mix(a, b, x.t);
}

inline float openpbr_lut_read_3d(constant const ushort* table, OpenPBR_Lut_Axis x, OpenPBR_Lut_Axis y,
                                 OpenPBR_Lut_Axis z) {
    constant const ushort* p00 = table + 1024 * x.i0 + 32 * y.i0;
    constant const ushort* p01 = table + 1024 * x.i0 + 32 * y.i1;
    constant const ushort* p10 = table + 1024 * x.i1 + 32 * y.i0;
    constant const ushort* p11 = table + 1024 * x.i1 + 32 * y.i1;
    float c00 = mix(openpbr_unorm_to_float(p00[z.i0]), openpbr_unorm_to_float(p00[z.i1]), z.t);
    float c01 = mix(openpbr_unorm_to_float(p01[z.i0]), openpbr_unorm_to_float(p01[z.i1]), z.t);
    float c10 = mix(openpbr_unorm_to_float(p10[z.i0]), openpbr_unorm_to_float(p10[z.i1]), z.t);
    float c11 = mix(openpbr_unorm_to_float(p11[z.i0]), openpbr_unorm_to_float(p11[z.i1]), z.t);
    return mix(mix(c00, c01, y.t), mix(c10, c11, y.t), x.t);
}

inline float openpbr_lut_lookup_1d(constant const ushort* table, float x) {
    OpenPBR_Lut_Axis a = openpbr_lut_axis(x);
    return mix(openpbr_unorm_to_float(table[a.i0]), openpbr_unorm_to_float(table[a.i1]), a.t);
}

inline float openpbr_lut_lookup_2d(constant const ushort* table, float x, float y) {
    return openpbr_lut_read_2d(table, openpbr_lut_axis(x), openpbr_lut_axis(y));
}

inline float openpbr_lut_lookup_3d(constant const ushort* table, float x, float y, float z) {
    return openpbr_lut_read_3d(table, openpbr_lut_axis(x), openpbr_lut_axis(y), openpbr_lut_axis(z));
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

// Several tables at one position, the axes worked out once.

// The (eta, alpha) position of a dielectric interface in the tables: a lobe
// asked about many directions finds it once.
struct OpenPBR_Dielectric_Point {
    OpenPBR_Lut_Axis x;  // eta
    OpenPBR_Lut_Axis y;  // alpha
    float eta;
    float alpha;
    float reflection_ratio;  // the ideal reflection ratio there, which every lookup below reads
};

inline OpenPBR_Dielectric_Point openpbr_dielectric_point(float eta, float alpha) {
    OpenPBR_Dielectric_Point p;
    p.x = openpbr_lut_axis(openpbr_ior_to_exact_index(eta));
    p.y = openpbr_lut_axis(openpbr_alpha_to_exact_index(alpha));
    p.eta = eta;
    p.alpha = alpha;
    p.reflection_ratio = openpbr_lut_read_2d(OpenPBR_IdealDielectricReflectionRatio_Array, p.x, p.y);
    return p;
}

// A dielectric layer's albedo terms towards mu: the opaque and the ideal
// energy complement and the ideal reflection ratio.
inline float3 openpbr_look_up_dielectric_albedo_terms(thread const OpenPBR_Dielectric_Point& p, float mu) {
    OpenPBR_Lut_Axis z = openpbr_lut_axis(openpbr_cos_theta_to_exact_index(mu));
    float opaque = openpbr_lut_read_3d(OpenPBR_OpaqueDielectricEnergyComplement_Array, p.x, p.y, z);
    return float3(openpbr_extrapolate_table_value_beyond_ior_max_if_needed(opaque, p.eta),
                  openpbr_lut_read_3d(OpenPBR_IdealDielectricEnergyComplement_Array, p.x, p.y, z),
                  p.reflection_ratio);
}

inline float3 openpbr_look_up_dielectric_albedo_terms(float eta, float alpha, float mu) {
    OpenPBR_Dielectric_Point p = openpbr_dielectric_point(eta, alpha);
    return openpbr_look_up_dielectric_albedo_terms(p, mu);
}

// Their hemispherical averages: the opaque and the ideal average energy
// complement and the ideal reflection ratio.
inline float3 openpbr_look_up_dielectric_average_albedo_terms(thread const OpenPBR_Dielectric_Point& p) {
    float opaque = openpbr_lut_read_2d(OpenPBR_OpaqueDielectricAverageEnergyComplement_Array, p.x, p.y);
    return float3(openpbr_extrapolate_table_value_beyond_ior_max_if_needed(opaque, p.eta),
                  openpbr_lut_read_2d(OpenPBR_IdealDielectricAverageEnergyComplement_Array, p.x, p.y),
                  p.reflection_ratio);
}

inline float3 openpbr_look_up_dielectric_average_albedo_terms(float eta, float alpha) {
    OpenPBR_Dielectric_Point p = openpbr_dielectric_point(eta, alpha);
    return openpbr_look_up_dielectric_average_albedo_terms(p);
}

// An ideal dielectric's multiple-scattering terms for the directions mu_o and
// mu_i: the energy complements at both (x, y), the average complement (z) and
// the reflection ratio (w).
inline float4 openpbr_look_up_ideal_dielectric_terms(thread const OpenPBR_Dielectric_Point& p, float mu_o, float mu_i) {
    return float4(openpbr_lut_read_3d(OpenPBR_IdealDielectricEnergyComplement_Array, p.x, p.y,
                                      openpbr_lut_axis(openpbr_cos_theta_to_exact_index(mu_o))),
                  openpbr_lut_read_3d(OpenPBR_IdealDielectricEnergyComplement_Array, p.x, p.y,
                                      openpbr_lut_axis(openpbr_cos_theta_to_exact_index(mu_i))),
                  openpbr_lut_read_2d(OpenPBR_IdealDielectricAverageEnergyComplement_Array, p.x, p.y),
                  p.reflection_ratio);
}

inline float4 openpbr_look_up_ideal_dielectric_terms(float eta, float alpha, float mu_o, float mu_i) {
    OpenPBR_Dielectric_Point p = openpbr_dielectric_point(eta, alpha);
    return openpbr_look_up_ideal_dielectric_terms(p, mu_o, mu_i);
}

// An ideal dielectric's energy complement towards mu (x) and its reflection
// ratio (y).
inline float2 openpbr_look_up_ideal_dielectric_complement_and_ratio(thread const OpenPBR_Dielectric_Point& p,
                                                                    float mu) {
    return float2(openpbr_lut_read_3d(OpenPBR_IdealDielectricEnergyComplement_Array, p.x, p.y,
                                      openpbr_lut_axis(openpbr_cos_theta_to_exact_index(mu))),
                  p.reflection_ratio);
}

inline float2 openpbr_look_up_ideal_dielectric_complement_and_ratio(float eta, float alpha, float mu) {
    OpenPBR_Dielectric_Point p = openpbr_dielectric_point(eta, alpha);
    return openpbr_look_up_ideal_dielectric_complement_and_ratio(p, mu);
}

// Sheen fit (a, b, R) by fuzz roughness r (not alpha) and cosine; the inputs
// stop at 0.9999 so the interpolation never reaches past the last sample.
inline float3 openpbr_look_up_ltc(float r, float mu) {
    float row = 31.0f * clamp(r, 0.0f, 0.9999f);
    float col = 31.0f * clamp(mu, 0.0f, 0.9999f);
    OpenPBR_Lut_Axis x = openpbr_lut_axis(row), y = openpbr_lut_axis(col);
    int e00 = 3 * (32 * x.i0 + y.i0), e01 = 3 * (32 * x.i0 + y.i1);
    int e10 = 3 * (32 * x.i1 + y.i0), e11 = 3 * (32 * x.i1 + y.i1);
    float3 v00 = float3(OpenPBR_LTC_Array[e00], OpenPBR_LTC_Array[e00 + 1], OpenPBR_LTC_Array[e00 + 2]);
    float3 v01 = float3(OpenPBR_LTC_Array[e01], OpenPBR_LTC_Array[e01 + 1], OpenPBR_LTC_Array[e01 + 2]);
    float3 v10 = float3(OpenPBR_LTC_Array[e10], OpenPBR_LTC_Array[e10 + 1], OpenPBR_LTC_Array[e10 + 2]);
    float3 v11 = float3(OpenPBR_LTC_Array[e11], OpenPBR_LTC_Array[e11 + 1], OpenPBR_LTC_Array[e11 + 2]);
    return mix(mix(v00, v01, y.t), mix(v10, v11, y.t), x.t);
}

#endif  // LUMAREK_OPENPBR_LUTS_METAL
