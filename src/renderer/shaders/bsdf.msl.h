// ============================================================================
// BSDF lobes.
//
// A material describes the surface at a hit as at most four lobes. Each lobe
// kind has three operations in its own frame (z along LobeClosure.normal, wo
// towards the viewer with wo.z > 0 outside as the path sees it, wi towards the
// light or the continuation):
//   - the value f per wavelength, without the cosine factor (the caller
//     multiplies by |wi.z|);
//   - the solid-angle density of the kind's own sampling routine;
//   - the sampling itself, which reports whether the direction lies on the
//     side the branch taken requires.
// The microfacet kinds share the GGX toolkit below. Lobes with different
// widths along the two tangent axes are treated as the average of two
// isotropic lobes. Multiple-scattering terms read the OpenPBR tables.
// ============================================================================

// Energy-preserving Oren-Nayar constants.
constant constexpr float OpenPBR_FONConstantA = 0.5f - 2.0f / (3.0f * M_PI_F);
constant constexpr float OpenPBR_FONConstantB = 2.0f / 3.0f - 28.0f / (15.0f * M_PI_F);

// ---------------------------------------------------------------------------
// Toolkit.

// Unpolarised reflectance of a dielectric interface; eta is the index of the
// far side over that of the near side. A negative cosine comes from the far
// side, so the interface is seen inverted.
inline float fresnel_dielectric(float cos_i, float eta) {
    cos_i = clamp(cos_i, -1.0f, 1.0f);
    if (cos_i < 0.0f) {
        eta = 1.0f / eta;
        cos_i = -cos_i;
    }
    float sin_i = sqrt(max(0.0f, 1.0f - cos_i * cos_i));
    float sin_t = sin_i / eta;
    if (sin_t >= 1.0f) return 1.0f;  // total internal reflection
    float cos_t = sqrt(max(0.0f, 1.0f - sin_t * sin_t));
    float r_parallel = (eta * cos_i - cos_t) / (eta * cos_i + cos_t);
    float r_perpendicular = (cos_i - eta * cos_t) / (cos_i + eta * cos_t);
    return 0.5f * (r_parallel * r_parallel + r_perpendicular * r_perpendicular);
}

inline float ggx_d(float3 m, float alpha) {
    if (m.z <= 0.0f) return 0.0f;
    float a2 = alpha * alpha;
    float d = m.z * m.z * (a2 - 1.0f) + 1.0f;
    return a2 / (M_PI_F * d * d);
}

inline float smith_g1(float3 v, float alpha) {
    if (v.z <= 0.0f) return 0.0f;
    float a2 = alpha * alpha;
    return 2.0f * v.z / (v.z + sqrt(a2 + (1.0f - a2) * v.z * v.z));
}

// Masking with the absolute cosine, for directions on either side.
inline float smith_g1_abs(float3 v, float alpha) {
    float c = abs(v.z);
    if (c <= 1e-6f) return 0.0f;
    float a2 = alpha * alpha;
    return 2.0f * c / (c + sqrt(a2 + (1.0f - a2) * c * c));
}

// Separable masking-shadowing.
inline float smith_g2(float3 wo, float3 wi, float alpha) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    return smith_g1(wo, alpha) * smith_g1(wi, alpha);
}

inline float smith_lambda_abs(float3 v, float alpha) {
    float c = abs(v.z);
    float a2 = alpha * alpha;
    return (sqrt(a2 + (1.0f - a2) * c * c) / c - 1.0f) * 0.5f;
}

// Height-correlated masking-shadowing, for pairs on either side.
inline float smith_g2_transmission(float3 wo, float3 wi, float alpha) {
    if (abs(wo.z) <= 1e-6f || abs(wi.z) <= 1e-6f) return 0.0f;
    return 1.0f / (1.0f + smith_lambda_abs(wo, alpha) + smith_lambda_abs(wi, alpha));
}

inline float3 sample_cosine_hemisphere(float2 u) {
    float r = sqrt(u.x);
    float2 e = unit_circle_point(u.y);
    return float3(r * e.x, r * e.y, sqrt(max(0.0f, 1.0f - u.x)));
}

// Visible-normal sampling of the GGX distribution (Heitz 2018).
inline float3 sample_ggx_vndf(float3 wo, float alpha, float2 u) {
    float3 v = normalize(float3(alpha * wo.x, alpha * wo.y, wo.z));
    float l = v.x * v.x + v.y * v.y;
    float3 t1 = l > 1e-7f ? float3(-v.y, v.x, 0.0f) / sqrt(l) : float3(1.0f, 0.0f, 0.0f);
    float3 t2 = cross(v, t1);
    float r = sqrt(u.x);
    float2 e = unit_circle_point(u.y);
    float p1 = r * e.x;
    float p2 = r * e.y;
    float s = 0.5f * (1.0f + v.z);
    p2 = (1.0f - s) * sqrt(max(0.0f, 1.0f - p1 * p1)) + s * p2;
    float3 n = p1 * t1 + p2 * t2 + sqrt(max(0.0f, 1.0f - p1 * p1 - p2 * p2)) * v;
    return normalize(float3(alpha * n.x, alpha * n.y, max(0.0f, n.z)));
}

inline float openpbr_pow5(float x) {
    float x2 = x * x;
    return x2 * x2 * x;
}
inline float4 openpbr_pow5(float4 x) {
    float4 x2 = x * x;
    return x2 * x2 * x;
}
inline float openpbr_pow6(float x) {
    float x3 = x * x * x;
    return x3 * x3;
}

// The F82-tint conductor Fresnel of OpenPBR: Schlick's curve through F0,
// pulled down near grazing so that it meets F0 * tint-like values at 82 deg.
inline float4 openpbr_f82_b(float4 f0, float4 tint) {
    const float c_max = 1.0f / 7.0f;
    return (f0 + (1.0f - f0) * openpbr_pow5(1.0f - c_max)) * (1.0f - tint) /
           max(c_max * openpbr_pow6(1.0f - c_max), 1e-6f);
}

inline float4 openpbr_metal_schlick_with_f82_tint(float4 f0, float4 tint, float cos_theta) {
    float c = clamp(cos_theta, 0.0f, 1.0f);
    float4 b = openpbr_f82_b(f0, tint);
    return clamp(f0 + ((1.0f - f0) - b * c * (1.0f - c)) * openpbr_pow5(1.0f - c), 0.0f, 1.0f);
}

inline float4 openpbr_metal_average_fresnel_with_f82_tint(float4 f0, float4 tint) {
    float4 b = openpbr_f82_b(f0, tint);
    return clamp(f0 + (1.0f - f0) / 21.0f - b / 126.0f, 0.0f, 1.0f);
}

// Scales the normal-incidence reflectance of an index by a specular weight and
// returns the index with that reflectance (kept on the same side of 1).
inline float openpbr_apply_specular_weight_to_ior(float eta, float weight) {
    float r = (eta - 1.0f) / max(eta + 1.0f, 1e-6f);
    float f0 = min(r * r * clamp(weight, 0.0f, 1.0f), 0.9999f);
    float s = sqrt(f0);
    float eta_prime = (1.0f + s) / max(1.0f - s, 1e-4f);
    return eta < 1.0f ? 1.0f / eta_prime : eta_prime;
}

inline float openpbr_effective_lobe_ior(thread const LobeClosure& lobe) {
    if (lobe.type == Lobe_Type::Thin_Film) {
        float film = lobe.extra_data.y <= 0.01f ? 1.4f : lobe.extra_data.y;
        float base = lobe.extra_data.z <= 0.01f ? 1.5f : lobe.extra_data.z;
        return clamp(max(film, base), 1.0f, 3.0f);
    }
    float eta = clamp(lobe.ior <= 0.01f ? 1.5f : lobe.ior, 1.0f, 3.0f);
    if (lobe.type == Lobe_Type::Microfacet_Reflection && lobe.extra_data.w > 0.5f) {
        eta = clamp(openpbr_apply_specular_weight_to_ior(eta, lobe.extra_data.x), 1.0f, 3.0f);
    } else if (lobe.type == Lobe_Type::Microfacet_Transmission && lobe.extra_data.w > 0.5f) {
        eta = clamp(openpbr_apply_specular_weight_to_ior(eta, lobe.extra_data.z), 1.0f, 3.0f);
    }
    return eta;
}

// Reflectance of a thin slab: two interfaces with all inter-reflections.
inline float openpbr_thin_wall_fresnel(float cos_theta, float eta) {
    float f = fresnel_dielectric(cos_theta, eta);
    return 2.0f * f / max(1.0f + f, 1e-6f);
}

// The colour read as the transmittance of one pass at normal incidence,
// lengthened by the refracted path inside the wall.
inline float4 openpbr_thin_wall_tint(float4 color, float cos_theta, float eta) {
    float sin2_t = (1.0f - cos_theta * cos_theta) / max(eta * eta, 1e-4f);
    float cos_t = sqrt(max(1e-4f, 1.0f - min(1.0f, sin2_t)));
    return pow(clamp(color, 1e-6f, 1.0f), float4(1.0f / cos_t));
}

// Airy interference of one film on a dielectric base. Thicknesses up to 20 are
// micrometres, larger ones nanometres; films thinner than 30 nm fade in.
inline float4 eval_thin_film_fresnel(float cos_i, float thickness, float n_film, float n_base, float4 wavelengths) {
    float r_base = fresnel_dielectric(cos_i, n_base);
    if (thickness <= 0.0f) return float4(r_base);
    float d = thickness <= 20.0f ? thickness * 1000.0f : thickness;
    float presence = smoothstep(0.0f, 30.0f, d);
    float ci = clamp(cos_i, 0.0f, 1.0f);
    float nf = max(n_film, 1.0f);
    float nb = max(n_base, 1.0f);
    float sin2_i = 1.0f - ci * ci;
    float sin2_f = sin2_i / (nf * nf);
    if (sin2_f >= 1.0f) return float4(1.0f);
    float cf = sqrt(max(0.0f, 1.0f - sin2_f));
    float r12_s = (ci - nf * cf) / max(ci + nf * cf, 1e-6f);
    float r12_p = (nf * ci - cf) / max(nf * ci + cf, 1e-6f);
    float sin2_b = (nf * nf) / (nb * nb) * sin2_f;
    float4 r_airy;
    for (int i = 0; i < 4; ++i) {
        float dphi = 2.0f * M_PI_F * 2.0f * nf * d * cf / max(wavelengths[i], 1.0f);
        float rs, rp;
        if (sin2_b >= 1.0f) {
            float k = sqrt(sin2_b - 1.0f);
            float phi_s = -2.0f * atan2(nb * k, nf * cf);
            float phi_p = -2.0f * atan2(nf * k, nb * cf);
            float cs = cos(dphi + phi_s);
            float cp = cos(dphi + phi_p);
            rs = (r12_s * r12_s + 1.0f + 2.0f * r12_s * cs) / max(1.0f + r12_s * r12_s + 2.0f * r12_s * cs, 1e-6f);
            rp = (r12_p * r12_p + 1.0f + 2.0f * r12_p * cp) / max(1.0f + r12_p * r12_p + 2.0f * r12_p * cp, 1e-6f);
        } else {
            float cb = sqrt(max(0.0f, 1.0f - sin2_b));
            float r23_s = (nf * cf - nb * cb) / max(nf * cf + nb * cb, 1e-6f);
            float r23_p = (nb * cf - nf * cb) / max(nb * cf + nf * cb, 1e-6f);
            float c = cos(dphi);
            rs = (r12_s * r12_s + r23_s * r23_s + 2.0f * r12_s * r23_s * c) /
                 max(1.0f + r12_s * r12_s * r23_s * r23_s + 2.0f * r12_s * r23_s * c, 1e-6f);
            rp = (r12_p * r12_p + r23_p * r23_p + 2.0f * r12_p * r23_p * c) /
                 max(1.0f + r12_p * r12_p * r23_p * r23_p + 2.0f * r12_p * r23_p * c, 1e-6f);
        }
        r_airy[i] = clamp(0.5f * (rs + rp), 0.0f, 1.0f);
    }
    return mix(float4(r_base), r_airy, presence);
}

// Directional albedo of the energy-preserving Oren-Nayar lobe.
inline float openpbr_E_FON_approx(float mu, float sigma) {
    float m = 1.0f - clamp(mu, 0.0f, 1.0f);
    const float g1 = 0.0571085289f;
    const float g2 = 0.491881867f;
    const float g3 = -0.332181442f;
    const float g4 = 0.0714429953f;
    float g = m * (g1 + m * (g2 + m * (g3 + m * g4)));
    return (1.0f + sigma * g) / (1.0f + OpenPBR_FONConstantA * sigma);
}

// Microfacet width from a roughness component.
inline float lobe_alpha(float roughness) { return max(0.001f, roughness * roughness); }

inline bool lobe_is_anisotropic(float alpha_x, float alpha_y) { return abs(alpha_x - alpha_y) > 1e-4f; }

// ---------------------------------------------------------------------------
// Diffuse: energy-preserving Oren-Nayar (EON).

inline float4 eval_diffuse(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float4 rho = lobe.spectral_weight;
    float sigma = lobe.roughness.x;
    if (sigma < 0.001f) return rho * M_1_PI_F;
    float mu_i = wi.z;
    float mu_o = wo.z;
    float s = dot(wi, wo) - mu_i * mu_o;
    float s_over_t = s > 0.0f ? s / max(mu_i, mu_o) : s;
    float a_f = 1.0f / (1.0f + OpenPBR_FONConstantA * sigma);
    float4 single_scatter = rho * M_1_PI_F * a_f * (1.0f + sigma * s_over_t);
    float e_o = openpbr_E_FON_approx(mu_o, sigma);
    float e_i = openpbr_E_FON_approx(mu_i, sigma);
    float e_avg = a_f * (1.0f + OpenPBR_FONConstantB * sigma);
    float4 rho_ms = rho * rho * e_avg / max(float4(1e-5f), 1.0f - rho * (1.0f - e_avg));
    const float eps = 1e-7f;
    float4 multi_scatter = rho_ms * M_1_PI_F * max(eps, 1.0f - e_o) * max(eps, 1.0f - e_i) / max(eps, 1.0f - e_avg);
    return single_scatter + multi_scatter;
}

inline float pdf_diffuse(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    (void)lobe;
    if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    return wi.z * M_1_PI_F;
}

inline bool sample_diffuse(thread const LobeClosure& lobe, float3 wo, float2 u, thread float3& wi) {
    (void)lobe;
    (void)wo;
    wi = sample_cosine_hemisphere(u);
    return wi.z > 0.0f;
}

// ---------------------------------------------------------------------------
// Dielectric reflection: GGX with tabulated multiple scattering. Shared by the
// coat and the thin film.

// One isotropic width: single scattering with the given Fresnel, plus the
// multiple-scattering term of an ideal dielectric of index eta for widths
// above 0.001.
inline float4 eval_single_microfacet_lobe(float3 wo, float3 wi, float3 m, float alpha, float eta, float4 fresnel,
                                          float4 weight) {
    float d = ggx_d(m, alpha);
    float g2 = smith_g2(wo, wi, alpha);
    float4 f = weight * fresnel * (d * g2 / (4.0f * wo.z * wi.z));
    if (alpha > 0.001f) {
        float4 e = openpbr_look_up_ideal_dielectric_terms(eta, alpha, wo.z, wi.z);
        float t = min(e.x * e.y / max(1e-5f, e.z) * e.w, 1.0f / max(1e-4f, wi.z));
        f += weight * (t * M_1_PI_F);
    }
    return f;
}

// Probability that the sampling routine takes the cosine (multiple-scattering)
// branch; never above one half for dielectrics.
inline float microfacet_ms_probability(thread const OpenPBR_Dielectric_Point& p, float mu_o) {
    float2 e = openpbr_look_up_ideal_dielectric_complement_and_ratio(p, mu_o);
    return clamp(e.x * e.y, 0.0f, 0.5f);
}

inline float microfacet_ms_probability(float eta, float alpha, float mu_o) {
    return microfacet_ms_probability(openpbr_dielectric_point(eta, alpha), mu_o);
}

inline float pdf_single_microfacet_lobe(float3 wo, float3 wi, float alpha, float eta) {
    float p_ms = microfacet_ms_probability(eta, alpha, wo.z);
    float3 m = normalize(wo + wi);
    float single = 0.0f;
    if (dot(wo, m) > 0.0f && dot(wi, m) > 0.0f) single = ggx_d(m, alpha) * smith_g1(wo, alpha) / (4.0f * wo.z);
    return mix(single, wi.z * M_1_PI_F, p_ms);
}

// Value and density of one isotropic width together, as
// eval_single_microfacet_lobe and pdf_single_microfacet_lobe give them (the
// value is 0 where m faces away from either direction), with the microfacet
// terms and the tables read once for both.
inline float4 eval_pdf_single_microfacet_lobe(float3 wo, float3 wi, float3 m, bool facing,
                                              thread const OpenPBR_Dielectric_Point& p, float4 fresnel, float4 weight,
                                              thread float& pdf) {
    float alpha = p.alpha;
    bool multiple = alpha > 0.001f;
    float4 e = float4(0.0f);
    float2 ms;  // energy complement towards wo, reflection ratio
    if (multiple) {
        e = openpbr_look_up_ideal_dielectric_terms(p, wo.z, wi.z);
        ms = float2(e.x, e.w);
    } else {
        ms = openpbr_look_up_ideal_dielectric_complement_and_ratio(p, wo.z);
    }
    float p_ms = clamp(ms.x * ms.y, 0.0f, 0.5f);
    if (!facing) {
        pdf = mix(0.0f, wi.z * M_1_PI_F, p_ms);
        return float4(0.0f);
    }
    float d = ggx_d(m, alpha);
    float g1_o = smith_g1(wo, alpha);
    pdf = mix(d * g1_o / (4.0f * wo.z), wi.z * M_1_PI_F, p_ms);
    float g2 = g1_o * smith_g1(wi, alpha);
    float4 f = weight * fresnel * (d * g2 / (4.0f * wo.z * wi.z));
    if (multiple) {
        float t = min(e.x * e.y / max(1e-5f, e.z) * e.w, 1.0f / max(1e-4f, wi.z));
        f += weight * (t * M_1_PI_F);
    }
    return f;
}

// Reflection value with the given weight per wavelength (the coat passes its
// uncoloured weight).
inline float4 eval_microfacet_weighted(thread const LobeClosure& lobe, float3 wo, float3 wi, bool entering,
                                       float4 weight) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float3 m = normalize(wo + wi);
    if (dot(wo, m) <= 0.0f || dot(wi, m) <= 0.0f) return float4(0.0f);
    float eta = openpbr_effective_lobe_ior(lobe);
    float4 fresnel = float4(fresnel_dielectric(dot(wo, m), entering ? eta : 1.0f / eta));
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) {
        return eval_single_microfacet_lobe(wo, wi, m, alpha_x, eta, fresnel, weight);
    }
    return 0.5f * (eval_single_microfacet_lobe(wo, wi, m, alpha_x, eta, fresnel, weight) +
                   eval_single_microfacet_lobe(wo, wi, m, alpha_y, eta, fresnel, weight));
}

inline float4 eval_microfacet(thread const LobeClosure& lobe, float3 wo, float3 wi, bool entering) {
    return eval_microfacet_weighted(lobe, wo, wi, entering, lobe.spectral_weight);
}

// eval_microfacet_weighted and pdf_microfacet together. `points`, when given,
// holds the lobe's place in the tables per width (its effective index and
// widths) as the caller already found it; else it is found here.
inline float4 eval_pdf_microfacet_weighted(thread const LobeClosure& lobe, float3 wo, float3 wi, bool entering,
                                           float4 weight, thread float& pdf,
                                           thread const OpenPBR_Dielectric_Point* points = nullptr) {
    pdf = 0.0f;
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float3 m = normalize(wo + wi);
    bool facing = dot(wo, m) > 0.0f && dot(wi, m) > 0.0f;
    float eta = points ? points[0].eta : openpbr_effective_lobe_ior(lobe);
    float4 fresnel = facing ? float4(fresnel_dielectric(dot(wo, m), entering ? eta : 1.0f / eta)) : float4(0.0f);
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    OpenPBR_Dielectric_Point px = points ? points[0] : openpbr_dielectric_point(eta, alpha_x);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) {
        return eval_pdf_single_microfacet_lobe(wo, wi, m, facing, px, fresnel, weight, pdf);
    }
    OpenPBR_Dielectric_Point py = points ? points[1] : openpbr_dielectric_point(eta, alpha_y);
    float pdf_x, pdf_y;
    float4 f_x = eval_pdf_single_microfacet_lobe(wo, wi, m, facing, px, fresnel, weight, pdf_x);
    float4 f_y = eval_pdf_single_microfacet_lobe(wo, wi, m, facing, py, fresnel, weight, pdf_y);
    pdf = 0.5f * (pdf_x + pdf_y);
    return facing ? 0.5f * (f_x + f_y) : float4(0.0f);
}

// Density for reflection, coat and thin film (their sampling routine is
// sample_microfacet).
inline float pdf_microfacet(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    float eta = openpbr_effective_lobe_ior(lobe);
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) return pdf_single_microfacet_lobe(wo, wi, alpha_x, eta);
    return 0.5f * (pdf_single_microfacet_lobe(wo, wi, alpha_x, eta) + pdf_single_microfacet_lobe(wo, wi, alpha_y, eta));
}

// Picks the width, 0 (along x) or 1 (along y); two-width lobes split u.y at
// one half and rescale it.
inline int microfacet_choose_width(thread const LobeClosure& lobe, thread float2& u) {
    if (!lobe_is_anisotropic(lobe_alpha(lobe.roughness.x), lobe_alpha(lobe.roughness.y))) return 0;
    if (u.y < 0.5f) {
        u.y = 2.0f * u.y;
        return 0;
    }
    u.y = 2.0f * (u.y - 0.5f);
    return 1;
}

inline float microfacet_choose_alpha(thread const LobeClosure& lobe, thread float2& u) {
    return lobe_alpha(microfacet_choose_width(lobe, u) == 0 ? lobe.roughness.x : lobe.roughness.y);
}

// `points` as for eval_pdf_microfacet_weighted.
inline bool sample_microfacet(thread const LobeClosure& lobe, float3 wo, float2 u, thread float3& wi,
                              thread const OpenPBR_Dielectric_Point* points = nullptr) {
    if (wo.z <= 0.0f) return false;
    int width = microfacet_choose_width(lobe, u);
    float alpha = lobe_alpha(width == 0 ? lobe.roughness.x : lobe.roughness.y);
    float p_ms = points ? microfacet_ms_probability(points[width], wo.z)
                        : microfacet_ms_probability(openpbr_effective_lobe_ior(lobe), alpha, wo.z);
    if (u.x < p_ms) {
        wi = sample_cosine_hemisphere(float2(u.x / max(1e-5f, p_ms), u.y));
    } else {
        float3 m = sample_ggx_vndf(wo, alpha, float2((u.x - p_ms) / max(1e-5f, 1.0f - p_ms), u.y));
        wi = 2.0f * dot(wo, m) * m - wo;
    }
    return wi.z > 0.0f;
}

// ---------------------------------------------------------------------------
// Conductor with the F82-tint Fresnel; the multiple-scattering term is that of
// an ideal white metal scaled by the squared average Fresnel.

inline float4 eval_single_conductor_lobe(float3 wo, float3 wi, float3 m, float alpha, float4 fresnel,
                                         float4 fresnel_avg) {
    float d = ggx_d(m, alpha);
    float g2 = smith_g2(wo, wi, alpha);
    float4 f = fresnel * (d * g2 / (4.0f * wo.z * wi.z));
    float m_o = openpbr_look_up_ideal_metal_energy_complement(alpha, wo.z);
    float m_i = openpbr_look_up_ideal_metal_energy_complement(alpha, wi.z);
    float m_avg = openpbr_look_up_ideal_metal_average_energy_complement(alpha);
    float t = min(m_o * m_i / max(1e-5f, m_avg), 1.0f / max(1e-4f, wi.z));
    return f + fresnel_avg * fresnel_avg * (t * M_1_PI_F);
}

inline float pdf_single_conductor_lobe(float3 wo, float3 wi, float alpha) {
    float p_ms = openpbr_look_up_ideal_metal_energy_complement(alpha, wo.z);
    float3 m = normalize(wo + wi);
    float single = 0.0f;
    if (dot(wo, m) > 0.0f && dot(wi, m) > 0.0f) single = ggx_d(m, alpha) * smith_g1(wo, alpha) / (4.0f * wo.z);
    return mix(single, wi.z * M_1_PI_F, p_ms);
}

// The F82-tinted Fresnel of a conductor lobe at the half vector m, and its
// hemispherical average.
inline void conductor_f82_fresnel(thread const LobeClosure& lobe, float3 wo, float3 m, thread float4& fresnel,
                                  thread float4& fresnel_avg) {
    fresnel = openpbr_metal_schlick_with_f82_tint(lobe.spectral_weight, lobe.extra_data, dot(wo, m));
    fresnel_avg = openpbr_metal_average_fresnel_with_f82_tint(lobe.spectral_weight, lobe.extra_data);
}

inline float4 eval_conductor_f82(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float3 m = normalize(wo + wi);
    if (dot(wo, m) <= 0.0f || dot(wi, m) <= 0.0f) return float4(0.0f);
    float4 fresnel, fresnel_avg;
    conductor_f82_fresnel(lobe, wo, m, fresnel, fresnel_avg);
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) {
        return eval_single_conductor_lobe(wo, wi, m, alpha_x, fresnel, fresnel_avg);
    }
    return 0.5f * (eval_single_conductor_lobe(wo, wi, m, alpha_x, fresnel, fresnel_avg) +
                   eval_single_conductor_lobe(wo, wi, m, alpha_y, fresnel, fresnel_avg));
}

inline float pdf_conductor_f82(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) return pdf_single_conductor_lobe(wo, wi, alpha_x);
    return 0.5f * (pdf_single_conductor_lobe(wo, wi, alpha_x) + pdf_single_conductor_lobe(wo, wi, alpha_y));
}

// eval_single_conductor_lobe and pdf_single_conductor_lobe together, for a
// half vector that faces both directions.
inline float4 eval_pdf_single_conductor_lobe(float3 wo, float3 wi, float3 m, float alpha, float4 fresnel,
                                             float4 fresnel_avg, thread float& pdf) {
    float d = ggx_d(m, alpha);
    float g1_o = smith_g1(wo, alpha);
    float m_o = openpbr_look_up_ideal_metal_energy_complement(alpha, wo.z);
    pdf = mix(d * g1_o / (4.0f * wo.z), wi.z * M_1_PI_F, m_o);
    float4 f = fresnel * (d * (g1_o * smith_g1(wi, alpha)) / (4.0f * wo.z * wi.z));
    float m_i = openpbr_look_up_ideal_metal_energy_complement(alpha, wi.z);
    float m_avg = openpbr_look_up_ideal_metal_average_energy_complement(alpha);
    float t = min(m_o * m_i / max(1e-5f, m_avg), 1.0f / max(1e-4f, wi.z));
    return f + fresnel_avg * fresnel_avg * (t * M_1_PI_F);
}

// eval_conductor_f82 and pdf_conductor_f82 together.
inline float4 eval_pdf_conductor_f82(thread const LobeClosure& lobe, float3 wo, float3 wi, thread float& pdf) {
    pdf = 0.0f;
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float3 m = normalize(wo + wi);
    if (dot(wo, m) <= 0.0f || dot(wi, m) <= 0.0f) {
        pdf = pdf_conductor_f82(lobe, wo, wi);
        return float4(0.0f);
    }
    float4 fresnel, fresnel_avg;
    conductor_f82_fresnel(lobe, wo, m, fresnel, fresnel_avg);
    float alpha_x = lobe_alpha(lobe.roughness.x);
    float alpha_y = lobe_alpha(lobe.roughness.y);
    if (!lobe_is_anisotropic(alpha_x, alpha_y)) {
        return eval_pdf_single_conductor_lobe(wo, wi, m, alpha_x, fresnel, fresnel_avg, pdf);
    }
    float pdf_x, pdf_y;
    float4 f_x = eval_pdf_single_conductor_lobe(wo, wi, m, alpha_x, fresnel, fresnel_avg, pdf_x);
    float4 f_y = eval_pdf_single_conductor_lobe(wo, wi, m, alpha_y, fresnel, fresnel_avg, pdf_y);
    pdf = 0.5f * (pdf_x + pdf_y);
    return 0.5f * (f_x + f_y);
}

inline bool sample_conductor_f82(thread const LobeClosure& lobe, float3 wo, float2 u, thread float3& wi) {
    if (wo.z <= 0.0f) return false;
    float alpha = microfacet_choose_alpha(lobe, u);
    float p_ms = openpbr_look_up_ideal_metal_energy_complement(alpha, wo.z);
    if (u.x < p_ms) {
        wi = sample_cosine_hemisphere(float2(u.x / max(1e-5f, p_ms), u.y));
    } else {
        float3 m = sample_ggx_vndf(wo, alpha, float2((u.x - p_ms) / max(1e-5f, 1.0f - p_ms), u.y));
        wi = 2.0f * dot(wo, m) * m - wo;
    }
    return wi.z > 0.0f;
}

// ---------------------------------------------------------------------------
// Transmission: a rough dielectric interface, solid or thin-walled, with
// optional dispersion of the hero wavelength.

struct Transmission_Setup {
    float eta_base;   // relative index, after the specular weight
    bool dispersive;  // the index follows Cauchy's law per wavelength
    float abbe;       // effective Abbe number (the scale widens the spread)
    bool thin;        // thin-walled: both interfaces at once
    float alpha;      // isotropic width
    bool use_tables;  // tabulated multiple scattering (widths above 0.005)
};

inline Transmission_Setup transmission_setup(thread const LobeClosure& lobe) {
    Transmission_Setup s;
    s.eta_base = lobe.ior <= 0.01f ? 1.5f : lobe.ior;
    if (lobe.extra_data.w > 0.5f) s.eta_base = openpbr_apply_specular_weight_to_ior(s.eta_base, lobe.extra_data.z);
    s.dispersive = (lobe.flags & 1u) != 0u && lobe.extra_data.x > 1e-5f;
    float abbe = lobe.extra_data.y <= 0.0f ? 20.0f : lobe.extra_data.y;
    s.abbe = s.dispersive ? abbe / lobe.extra_data.x : 0.0f;
    s.thin = (lobe.flags & 2u) != 0u;
    s.alpha = lobe_alpha(lobe.roughness.x);
    s.use_tables = s.alpha > 0.005f;
    return s;
}

inline bool transmission_index_matched(thread const Transmission_Setup& s) { return abs(s.eta_base - 1.0f) < 1e-3f; }

// Index at the hero wavelength.
inline float transmission_hero_eta(thread const Transmission_Setup& s, float4 wavelengths) {
    return s.dispersive ? cauchy_dispersion(s.eta_base, s.abbe, wavelengths.x) : s.eta_base;
}

// The tables' terms, or those of a smooth interface without them: the energy
// complement towards mu (x) and the reflection ratio (y).
inline float2 transmission_complement_and_ratio(thread const Transmission_Setup& s, float eta, float mu) {
    return s.use_tables ? openpbr_look_up_ideal_dielectric_complement_and_ratio(eta, s.alpha, mu) : float2(0.0f, 0.5f);
}
// Both energy complements (x: mu_o, y: mu_i), the average complement (z) and
// the reflection ratio (w) together.
inline float4 transmission_table_terms(thread const Transmission_Setup& s, float eta, float mu_o, float mu_i) {
    return s.use_tables ? openpbr_look_up_ideal_dielectric_terms(eta, s.alpha, mu_o, mu_i)
                        : float4(0.0f, 0.0f, 1.0f, 0.5f);
}

// Reflectance at a microfacet for the reflection part (no dispersion); the
// mirrored transmission of thin or index-matched lobes passes entering = true
// (the index as given).
inline float transmission_fresnel(thread const Transmission_Setup& s, float cos_m, float eta, bool entering) {
    if (s.thin) return openpbr_thin_wall_fresnel(cos_m, eta);
    return fresnel_dielectric(cos_m, entering ? eta : 1.0f / eta);
}

// The refraction half vector of a lane with relative index eta_p; false when a
// test fails (wrong side, degenerate, not a refraction configuration).
inline bool transmission_half_vector(float3 wo, float3 wi, float eta_p, thread float3& m, thread float& h_len2) {
    float3 h = -(wo + eta_p * wi);
    h_len2 = dot(h, h);
    if (h_len2 <= 1e-12f) return false;
    m = h / sqrt(h_len2);
    if (abs(eta_p - 1.0f) > 1e-4f) {
        if (eta_p > 1.0f && !(m.z > -1e-5f)) return false;
        if (eta_p < 1.0f && !(m.z < 1e-5f)) return false;
    }
    if (!(dot(wo, m) * dot(wi, m) < 0.0f)) return false;
    if (m.z < 0.0f) m = -m;
    return dot(wo, m) > 0.0f && dot(wi, m) < 0.0f;
}

inline float4 eval_microfacet_transmission(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths,
                                           bool entering) {
    Transmission_Setup s = transmission_setup(lobe);
    float sample_weight = lobe.sample_weight;
    float table_eta = s.thin ? s.eta_base : (entering ? s.eta_base : 1.0f / s.eta_base);
    float4 terms = transmission_table_terms(s, table_eta, abs(wo.z), abs(wi.z));
    float e_o = terms.x;
    float e_i = terms.y;
    float e_avg = terms.z;
    float rho_r = terms.w;

    if (wo.z * wi.z >= 0.0f) {
        // Reflection: uncoloured, weighted by the lobe weight.
        if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
        float3 m = normalize(wo + wi);
        if (dot(wo, m) <= 0.0f || dot(wi, m) <= 0.0f) return float4(0.0f);
        float f = transmission_fresnel(s, dot(wo, m), s.eta_base, entering);
        float g = smith_g2_transmission(wo, wi, s.alpha);
        float value = sample_weight * f * ggx_d(m, s.alpha) * g / (4.0f * wo.z * wi.z);
        if (s.use_tables) {
            value += sample_weight * min(e_o * e_i / max(1e-5f, e_avg) * rho_r, 1.0f / max(1e-4f, wi.z)) * M_1_PI_F;
        }
        return float4(value);
    }
    if (wo.z <= 0.0f || wi.z >= 0.0f) return float4(0.0f);
    float4 k = clamp(lobe.spectral_weight / max(sample_weight, 1e-5f), 0.0f, 1.0f);
    float ms = s.use_tables ? min(e_o * e_i / max(1e-5f, e_avg) * (1.0f - rho_r), 1.0f / max(1e-4f, abs(wi.z))) * M_1_PI_F
                            : 0.0f;

    if (s.thin || transmission_index_matched(s)) {
        // Both interfaces at once: the transmitted direction is the reflection
        // mirrored through the surface.
        float3 r = float3(wi.x, wi.y, -wi.z);
        float3 m = normalize(wo + r);
        if (dot(wo, m) <= 0.0f || dot(r, m) <= 0.0f) return float4(0.0f);
        float f = transmission_fresnel(s, dot(wo, m), s.eta_base, true);
        float4 tint = s.thin ? openpbr_thin_wall_tint(k, wo.z, s.eta_base) * sample_weight : sqrt(k) * sample_weight;
        float single = (1.0f - f) * ggx_d(m, s.alpha) * smith_g2_transmission(wo, r, s.alpha) /
                       (4.0f * wo.z * abs(wi.z));
        return tint * (single + ms);
    }

    // Solid refraction: half the colour per crossing, so a closed object
    // entered and left applies it once.
    float4 tint = sqrt(k) * sample_weight;
    float g = smith_g2_transmission(wo, wi, s.alpha);
    int lanes = s.dispersive ? 1 : 4;
    float4 value = float4(0.0f);
    float lane_value = 0.0f;
    for (int i = 0; i < lanes; ++i) {
        if (i == 0 || s.dispersive) {
            float eta = s.dispersive ? cauchy_dispersion(s.eta_base, s.abbe, wavelengths[i]) : s.eta_base;
            float eta_p = entering ? eta : 1.0f / eta;
            float3 m;
            float h_len2;
            lane_value = 0.0f;
            if (transmission_half_vector(wo, wi, eta_p, m, h_len2)) {
                float wo_m = dot(wo, m);
                float wi_m = dot(wi, m);
                float t = 1.0f - fresnel_dielectric(wo_m, eta_p);
                lane_value = t * ggx_d(m, s.alpha) * g * abs(wi_m) * abs(wo_m) /
                             (abs(wo.z * wi.z) * max(h_len2 / (eta_p * eta_p), 1e-8f));
            }
        }
        value[i] = tint[i] * (lane_value + ms);
    }
    return value;
}

inline float pdf_microfacet_transmission(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths,
                                         bool entering) {
    if (wo.z <= 0.0f) return 0.0f;
    Transmission_Setup s = transmission_setup(lobe);
    float eta_hero = transmission_hero_eta(s, wavelengths);
    float eta_p = entering ? eta_hero : 1.0f / eta_hero;
    float table_eta = s.thin ? s.eta_base : eta_p;
    float2 ms = transmission_complement_and_ratio(s, table_eta, wo.z);
    float p_ms = clamp(ms.x, 0.0f, 0.5f);
    float rho_r = ms.y;

    if (wo.z * wi.z >= 0.0f) {
        if (wi.z <= 0.0f) return 0.0f;
        float3 m = normalize(wo + wi);
        float single = 0.0f;
        if (dot(wo, m) > 0.0f && dot(wi, m) > 0.0f) {
            float f = s.thin ? openpbr_thin_wall_fresnel(dot(wo, m), eta_hero) : fresnel_dielectric(dot(wo, m), eta_p);
            single = f * ggx_d(m, s.alpha) * smith_g1(wo, s.alpha) / (4.0f * wo.z);
        }
        return mix(single, rho_r * wi.z * M_1_PI_F, p_ms);
    }
    if (wi.z >= 0.0f) return 0.0f;
    float diffuse_like = (1.0f - rho_r) * abs(wi.z) * M_1_PI_F;
    if (s.thin || transmission_index_matched(s)) {
        float3 r = float3(wi.x, wi.y, -wi.z);
        float3 m = normalize(wo + r);
        float single = 0.0f;
        if (dot(wo, m) > 0.0f && dot(r, m) > 0.0f) {
            float f = transmission_fresnel(s, dot(wo, m), s.eta_base, true);
            single = (1.0f - f) * ggx_d(m, s.alpha) * smith_g1(wo, s.alpha) / (4.0f * wo.z);
        }
        return mix(single, diffuse_like, p_ms);
    }
    float3 m;
    float h_len2;
    if (!transmission_half_vector(wo, wi, eta_p, m, h_len2)) return p_ms * diffuse_like;
    float wo_m = dot(wo, m);
    float wi_m = dot(wi, m);
    float f = fresnel_dielectric(wo_m, eta_p);
    float single = (1.0f - f) * ggx_d(m, s.alpha) * smith_g1(wo, s.alpha) * abs(wo_m) * abs(wi_m) /
                   max(h_len2 / (eta_p * eta_p), 1e-8f) / abs(wo.z);
    return mix(single, diffuse_like, p_ms);
}

// Draws its own numbers from the sampler: a pair for the direction, then one
// for the branch.
inline bool sample_microfacet_transmission(thread const LobeClosure& lobe, float3 wo, float4 wavelengths,
                                           thread Sampler& smp, thread float3& wi, bool entering) {
    if (wo.z <= 0.0f) return false;
    float2 u = smp.next_2d();
    float b = smp.next_1d();
    Transmission_Setup s = transmission_setup(lobe);
    float eta_hero = transmission_hero_eta(s, wavelengths);
    float eta_p = entering ? eta_hero : 1.0f / eta_hero;
    float table_eta = s.thin ? s.eta_base : eta_p;
    float2 ms = transmission_complement_and_ratio(s, table_eta, wo.z);
    float p_ms = clamp(ms.x, 0.0f, 0.5f);
    float rho_r = ms.y;

    if (b < p_ms) {
        wi = sample_cosine_hemisphere(u);
        if (b / max(p_ms, 1e-5f) < rho_r) return wi.z > 0.0f;
        wi.z = -wi.z;
        return wi.z < 0.0f;
    }
    float f_choice = (b - p_ms) / max(1.0f - p_ms, 1e-5f);
    float3 m = sample_ggx_vndf(wo, s.alpha, u);
    float wo_m = dot(wo, m);
    if (wo_m <= 0.0f) return false;
    float f = s.thin ? openpbr_thin_wall_fresnel(wo_m, eta_hero) : fresnel_dielectric(wo_m, eta_p);
    float3 reflected = 2.0f * wo_m * m - wo;
    if (f_choice < f) {
        wi = reflected;
        return wi.z > 0.0f;
    }
    if (s.thin || transmission_index_matched(s)) {
        wi = float3(reflected.x, reflected.y, -reflected.z);
        return wi.z < 0.0f;
    }
    float sin2_t = (1.0f - wo_m * wo_m) / (eta_p * eta_p);
    if (sin2_t >= 1.0f) {
        wi = reflected;
        return wi.z > 0.0f;
    }
    float cos_t = sqrt(1.0f - sin2_t);
    wi = normalize(-wo / eta_p + (wo_m / eta_p - cos_t) * m);
    return wi.z < 0.0f;
}

// ---------------------------------------------------------------------------
// Coat: the dielectric reflection weighted by the coat weight alone, without
// colour; its colour, index and darkening act on the layers below.

inline float4 eval_coat(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    return eval_microfacet_weighted(lobe, wo, wi, true, float4(lobe.sample_weight));
}

// ---------------------------------------------------------------------------
// Fuzz: sheen from linearly transformed cosines (Zeltner, Burley and Chiang
// 2022), with the fitted (a, b, R) looked up by roughness and wo.z.

// Rotates v about z by (c, s).
inline float3 openpbr_disney_sheen_rotate_vector(float3 v, float c, float s) {
    return float3(v.x * c - v.y * s, v.x * s + v.y * c, v.z);
}

// Density of the transformed cosine in the frame where wo has no azimuth.
inline float openpbr_disney_sheen_eval_ltc(float3 w, float a, float b) {
    float3 wp = float3(a * w.x + b * w.z, a * w.y, w.z);
    float len2 = dot(wp, wp);
    if (len2 <= 1e-7f || a <= 0.0f || w.z <= 0.0f) return 0.0f;
    float q = a / len2;
    return M_1_PI_F * w.z * q * q;
}

inline float3 openpbr_disney_sheen_sample_ltc(float2 u, float a, float b) {
    float3 o = sample_cosine_hemisphere(u);
    float inv_a = 1.0f / max(a, 1e-4f);
    return normalize(float3(o.x * inv_a - o.z * b * inv_a, o.y * inv_a, o.z));
}

// (c, s) that turns wo into the xz half-plane.
inline float2 fuzz_azimuth(float3 wo) {
    float l = length(float2(wo.x, wo.y));
    return l > 1e-5f ? float2(wo.x / l, wo.y / l) : float2(1.0f, 0.0f);
}

inline float fuzz_density(thread const LobeClosure& lobe, float3 wo, float3 wi, thread float& albedo) {
    float3 ltc = openpbr_look_up_ltc(lobe.roughness.x, wo.z);
    albedo = ltc.z;
    float2 cs = fuzz_azimuth(wo);
    float3 w = openpbr_disney_sheen_rotate_vector(wi, cs.x, -cs.y);
    return openpbr_disney_sheen_eval_ltc(w, ltc.x, ltc.y);
}

inline float4 eval_fuzz_ltc(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float albedo;
    float d = fuzz_density(lobe, wo, wi, albedo);
    return lobe.spectral_weight * (albedo * d / max(wi.z, 1e-5f));
}

inline float pdf_fuzz_ltc(thread const LobeClosure& lobe, float3 wo, float3 wi) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
    float albedo;
    return fuzz_density(lobe, wo, wi, albedo);
}

// eval_fuzz_ltc and pdf_fuzz_ltc together: one density for both.
inline float4 eval_pdf_fuzz_ltc(thread const LobeClosure& lobe, float3 wo, float3 wi, thread float& pdf) {
    pdf = 0.0f;
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float albedo;
    float d = fuzz_density(lobe, wo, wi, albedo);
    pdf = d;
    return lobe.spectral_weight * (albedo * d / max(wi.z, 1e-5f));
}

inline bool sample_fuzz_ltc(thread const LobeClosure& lobe, float3 wo, float2 u, thread float3& wi) {
    if (wo.z <= 0.0f) return false;
    float3 ltc = openpbr_look_up_ltc(lobe.roughness.x, wo.z);
    float3 w = openpbr_disney_sheen_sample_ltc(u, ltc.x, ltc.y);
    float2 cs = fuzz_azimuth(wo);
    wi = openpbr_disney_sheen_rotate_vector(w, cs.x, cs.y);
    return wi.z > 0.0f;
}

// ---------------------------------------------------------------------------
// Thin film: the dielectric reflection with the Airy reflectance of a film on
// its base; sampled and weighed like the reflection lobe.

inline float4 eval_thin_film(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths) {
    if (wo.z <= 0.0f || wi.z <= 0.0f) return float4(0.0f);
    float3 m = normalize(wo + wi);
    if (dot(wo, m) <= 0.0f || dot(wi, m) <= 0.0f) return float4(0.0f);
    float film = lobe.extra_data.y <= 0.01f ? 1.4f : lobe.extra_data.y;
    float base = lobe.extra_data.z <= 0.01f ? 1.5f : lobe.extra_data.z;
    float4 fresnel = eval_thin_film_fresnel(dot(wo, m), lobe.extra_data.x, film, base, wavelengths);
    float alpha = lobe_alpha(lobe.roughness.x);
    return eval_single_microfacet_lobe(wo, wi, m, alpha, clamp(base, 1.0f, 3.0f), fresnel, lobe.spectral_weight);
}

// ---------------------------------------------------------------------------
// Dispatch by lobe type (sampling is dispatched by the material layer).

inline float4 eval_lobe(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths, bool entering) {
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: return eval_diffuse(lobe, wo, wi);
        case Lobe_Type::Microfacet_Reflection: return eval_microfacet(lobe, wo, wi, entering);
        case Lobe_Type::Microfacet_Transmission:
            return eval_microfacet_transmission(lobe, wo, wi, wavelengths, entering);
        case Lobe_Type::Conductor_F82: return eval_conductor_f82(lobe, wo, wi);
        case Lobe_Type::Coat: return eval_coat(lobe, wo, wi);
        case Lobe_Type::Fuzz_LTC: return eval_fuzz_ltc(lobe, wo, wi);
        case Lobe_Type::Thin_Film: return eval_thin_film(lobe, wo, wi, wavelengths);
        default: return float4(0.0f);
    }
}

inline float pdf_lobe(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths, bool entering) {
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: return pdf_diffuse(lobe, wo, wi);
        case Lobe_Type::Microfacet_Reflection:
        case Lobe_Type::Coat:
        case Lobe_Type::Thin_Film: return pdf_microfacet(lobe, wo, wi);
        case Lobe_Type::Microfacet_Transmission:
            return pdf_microfacet_transmission(lobe, wo, wi, wavelengths, entering);
        case Lobe_Type::Conductor_F82: return pdf_conductor_f82(lobe, wo, wi);
        case Lobe_Type::Fuzz_LTC: return pdf_fuzz_ltc(lobe, wo, wi);
        default: return 0.0f;
    }
}

// eval_lobe and pdf_lobe together; the reflection, coat, conductor and fuzz
// lobes share their work between the two.
// `points` as for eval_pdf_microfacet_weighted (reflection and coat lobes).
inline float4 eval_pdf_lobe(thread const LobeClosure& lobe, float3 wo, float3 wi, float4 wavelengths, bool entering,
                            thread float& pdf, thread const OpenPBR_Dielectric_Point* points = nullptr) {
    switch (lobe.type) {
        case Lobe_Type::Microfacet_Reflection:
            return eval_pdf_microfacet_weighted(lobe, wo, wi, entering, lobe.spectral_weight, pdf, points);
        case Lobe_Type::Coat:
            return eval_pdf_microfacet_weighted(lobe, wo, wi, true, float4(lobe.sample_weight), pdf, points);
        case Lobe_Type::Conductor_F82: return eval_pdf_conductor_f82(lobe, wo, wi, pdf);
        case Lobe_Type::Fuzz_LTC: return eval_pdf_fuzz_ltc(lobe, wo, wi, pdf);
        default:
            pdf = pdf_lobe(lobe, wo, wi, wavelengths, entering);
            return eval_lobe(lobe, wo, wi, wavelengths, entering);
    }
}
