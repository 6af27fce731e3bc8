// ============================================================================
// OpenPBR layering and material evaluation.
//
// A hit's material is a MaterialPayload: up to four lobes in the order the
// material function appended them. The layers stack as fuzz over coat over the
// dielectric specular layer over the diffuse, conductor and transmissive base.
// Each layer passes on the energy it does not reflect; how much it reflects
// towards a direction (its directional albedo E) comes from the OpenPBR
// tables, so a layer of weight w lets T = 1 - w E through.
//
// Three operations serve the path tracer, all in world space (wo towards the
// viewer, wi away from the surface, the geometric normal turned towards wo):
//   - eval_material: the sum over lobes of BSDF x |cos| x attenuation;
//   - pdf_material: the density with which sample_material draws wi;
//   - sample_material: a one-sample mixture over the lobes, chosen by the
//     effective weights; the value and density it returns are those of the
//     whole material, so value / pdf is an unbiased estimate.
// A coat roughens the lobes below it. The coat in every one of these steps is
// the first coat lobe of the payload, so the three operations agree on the
// same lobes and the sampled density is the one pdf_material reports.
// The layer state is recomputed from the payload on every call.
// ============================================================================

// Branch-free orthonormal frame around a unit vector (Duff et al. 2017): the
// lobe frames here and the frames of the light code that follows.
inline void build_orthonormal_basis(float3 n, thread float3& b1, thread float3& b2) {
    float s = n.z >= 0.0f ? 1.0f : -1.0f;
    float a = -1.0f / (s + n.z);
    float b = n.x * n.y * a;
    b1 = float3(1.0f + s * n.x * n.x * a, s * b, -s * n.x);
    b2 = float3(b, s + n.y * n.y * a, -n.y);
}

// ---------------------------------------------------------------------------
// Layer albedos.

// Directional albedo of a dielectric layer's reflection over an opaque base:
// the single-scattering reflectance plus the share of the interface's lost
// energy that comes back on the reflection side.
// The layer's place in the tables is found once per layer.
inline float openpbr_dielectric_reflectance_albedo(thread const OpenPBR_Dielectric_Point& p, float mu) {
    if (p.alpha <= 0.001f) return fresnel_dielectric(mu, p.eta);
    float3 e = openpbr_look_up_dielectric_albedo_terms(p, mu);
    float single = max(0.0f, 1.0f - e.x);
    float multiple = e.y * e.z;
    return clamp(single + multiple, 0.0f, 1.0f);
}

inline float openpbr_dielectric_reflectance_albedo(float eta, float alpha, float mu) {
    return openpbr_dielectric_reflectance_albedo(openpbr_dielectric_point(eta, alpha), mu);
}

// Its cosine-weighted hemispherical average (a rational fit for smooth layers).
inline float openpbr_dielectric_average_reflectance_albedo(thread const OpenPBR_Dielectric_Point& p) {
    if (p.alpha <= 0.001f) return (p.eta - 1.0f) / (4.08567f + 1.00071f * p.eta);
    float3 e = openpbr_look_up_dielectric_average_albedo_terms(p);
    float single = max(0.0f, 1.0f - e.x);
    float multiple = e.y * e.z;
    return clamp(single + multiple, 0.0f, 1.0f);
}

inline float openpbr_dielectric_average_reflectance_albedo(float eta, float alpha) {
    return openpbr_dielectric_average_reflectance_albedo(openpbr_dielectric_point(eta, alpha));
}

// ---------------------------------------------------------------------------
// Coat roughening: light that crosses a rough coat twice spreads the lobes
// below it. The fourth powers of the roughnesses add (a smooth base under a
// full coat of roughness r_c gets (2 r_c^4)^(1/4)); the result is isotropic.

inline LobeClosure openpbr_prepare_layered_lobe(LobeClosure lobe, float coat_weight, float coat_roughness) {
    if (coat_weight <= 0.001f || coat_roughness <= 0.001f) return lobe;
    if (lobe.type != Lobe_Type::Microfacet_Reflection && lobe.type != Lobe_Type::Conductor_F82 &&
        lobe.type != Lobe_Type::Microfacet_Transmission && lobe.type != Lobe_Type::Thin_Film) {
        return lobe;
    }
    float rb = lobe.roughness.x;
    float rb4 = rb * rb * rb * rb;
    float rc4 = coat_roughness * coat_roughness * coat_roughness * coat_roughness;
    float r4 = mix(rb4, min(1.0f, rb4 + 2.0f * rc4), coat_weight);
    float r = sqrt(sqrt(max(0.0f, r4)));
    lobe.roughness = packed_float2(r, r);
    return lobe;
}

// ---------------------------------------------------------------------------
// Layer state of a payload: which lobes form the fuzz, coat and specular
// layers, and what each layer reflects towards wo. Found once per call.

// A material function writes at most four lobes; a larger count (a broken
// function) reads the four there are, never past the payload.
inline uint material_lobe_count(thread const MaterialPayload& payload) { return min(payload.lobe_count, 4u); }

// A payload of one diffuse lobe (the default material and every plain diffuse
// one) has no layer above its lobe and a mixture of one: its value and density
// are those of the lobe alone. The layer state, sampling and evaluation take a
// short path for it with the same results as the general one (the same
// operations in the same order), without the layer bookkeeping.
inline bool material_is_single_diffuse(thread const MaterialPayload& payload) {
    return material_lobe_count(payload) == 1u && payload.lobes[0].type == Lobe_Type::Diffuse_EON;
}

inline bool lobe_is_specular_layer(Lobe_Type type) {
    return type == Lobe_Type::Microfacet_Reflection || type == Lobe_Type::Thin_Film;
}

inline float clamped_lobe_weight(thread const LobeClosure& lobe) { return clamp(lobe.sample_weight, 0.0f, 1.0f); }

inline float lobe_cos(thread const LobeClosure& lobe, float3 d) { return abs(dot(float3(lobe.normal), d)); }

struct OpenPBR_Layer_State {
    int fuzz;              // index of the fuzz layer's lobe (the first fuzz), -1 without one
    float fuzz_weight;     // clamped to [0, 1]
    float fuzz_albedo_o;   // towards wo
    int coat;              // index of the coat layer's lobe (the first coat), -1 without one
    float coat_weight;     // clamped to [0, 1]
    float coat_eta;        // in [1, 3]
    float coat_alpha;
    float coat_roughness;
    float coat_albedo_o;
    float coat_average_albedo;
    float coat_darkening_k;  // the darkening's internal reflection term (with a darkening coat)
    OpenPBR_Dielectric_Point coat_point;  // (coat_eta, coat_alpha) in the tables
    uint specular_mask;    // bit i: lobe i belongs to the specular layer
    uint specular_two_widths;  // bit i: specular lobe i has two widths
    OpenPBR_Dielectric_Point specular_point[4][2];  // per width, in the tables
    float specular_weight[4];
    float specular_albedo_o[4];
    float specular_average_albedo[4];
    LobeClosure specular[4];  // the specular lobes, roughened by the coat
};

inline float fuzz_layer_albedo(thread const MaterialPayload& payload, thread const OpenPBR_Layer_State& st, float3 d) {
    thread const LobeClosure& lobe = payload.lobes[st.fuzz];
    return clamp(openpbr_look_up_ltc(lobe.roughness.x, lobe_cos(lobe, d)).z, 0.0f, 1.0f);
}

inline float coat_layer_albedo(thread const MaterialPayload& payload, thread const OpenPBR_Layer_State& st, float3 d) {
    return openpbr_dielectric_reflectance_albedo(st.coat_point, lobe_cos(payload.lobes[st.coat], d));
}

// Albedo of the (roughened) specular lobe i towards a direction; a lobe with
// two widths averages the albedos of both.
inline float specular_layer_albedo(thread const OpenPBR_Layer_State& st, uint i, float3 d) {
    float mu = lobe_cos(st.specular[i], d);
    float e = openpbr_dielectric_reflectance_albedo(st.specular_point[i][0], mu);
    if ((st.specular_two_widths & (1u << i)) != 0u) {
        e = 0.5f * (e + openpbr_dielectric_reflectance_albedo(st.specular_point[i][1], mu));
    }
    return e;
}

inline float specular_layer_average_albedo(thread const OpenPBR_Layer_State& st, uint i) {
    float e = openpbr_dielectric_average_reflectance_albedo(st.specular_point[i][0]);
    if ((st.specular_two_widths & (1u << i)) != 0u) {
        e = 0.5f * (e + openpbr_dielectric_average_reflectance_albedo(st.specular_point[i][1]));
    }
    return e;
}

inline OpenPBR_Layer_State openpbr_layer_state(float3 wo, thread const MaterialPayload& payload) {
    OpenPBR_Layer_State st;
    st.fuzz = -1;
    st.fuzz_weight = 0.0f;
    st.fuzz_albedo_o = 0.0f;
    st.coat = -1;
    st.coat_weight = 0.0f;
    st.coat_eta = 1.5f;
    st.coat_alpha = 0.001f;
    st.coat_roughness = 0.0f;
    st.coat_albedo_o = 0.0f;
    st.coat_average_albedo = 0.0f;
    st.coat_darkening_k = 0.0f;
    st.specular_mask = 0u;
    st.specular_two_widths = 0u;
    if (material_is_single_diffuse(payload)) return st;  // no layer above the lobe
    uint count = material_lobe_count(payload);
    for (uint i = 0; i < count; ++i) {
        thread const LobeClosure& lobe = payload.lobes[i];
        float w = clamped_lobe_weight(lobe);
        if (w <= 0.001f) continue;
        if (lobe.type == Lobe_Type::Fuzz_LTC && st.fuzz < 0) {
            st.fuzz = int(i);
            st.fuzz_weight = w;
        } else if (lobe.type == Lobe_Type::Coat && st.coat < 0) {
            st.coat = int(i);
            st.coat_weight = w;
            st.coat_eta = lobe.ior <= 0.01f ? 1.5f : clamp(lobe.ior, 1.0f, 3.0f);
            st.coat_roughness = lobe.roughness.x;
            st.coat_alpha = max(0.001f, lobe.roughness.x * lobe.roughness.x);
        }
    }
    if (st.fuzz >= 0) st.fuzz_albedo_o = fuzz_layer_albedo(payload, st, wo);
    if (st.coat >= 0) {
        st.coat_point = openpbr_dielectric_point(st.coat_eta, st.coat_alpha);
        st.coat_albedo_o = coat_layer_albedo(payload, st, wo);
        st.coat_average_albedo = openpbr_dielectric_average_reflectance_albedo(st.coat_point);
        if (clamp(payload.lobes[st.coat].extra_data.x, 0.0f, 1.0f) > 0.001f) {
            float e_half = openpbr_dielectric_average_reflectance_albedo(st.coat_eta, 0.5f);
            st.coat_darkening_k = 1.0f - (1.0f - e_half) / (st.coat_eta * st.coat_eta);
        }
    }
    // The specular lobes are roughened by the coat found above, whatever their
    // position in the payload.
    for (uint i = 0; i < count; ++i) {
        thread const LobeClosure& lobe = payload.lobes[i];
        float w = clamped_lobe_weight(lobe);
        if (!lobe_is_specular_layer(lobe.type) || w <= 0.001f) continue;
        st.specular_mask |= 1u << i;
        st.specular_weight[i] = w;
        st.specular[i] = openpbr_prepare_layered_lobe(lobe, st.coat_weight, st.coat_roughness);
        float eta = openpbr_effective_lobe_ior(st.specular[i]);
        float alpha_x = lobe_alpha(st.specular[i].roughness.x);
        float alpha_y = lobe_alpha(st.specular[i].roughness.y);
        st.specular_point[i][0] = openpbr_dielectric_point(eta, alpha_x);
        if (lobe_is_anisotropic(alpha_x, alpha_y)) {
            st.specular_two_widths |= 1u << i;
            st.specular_point[i][1] = openpbr_dielectric_point(eta, alpha_y);
        }
        st.specular_albedo_o[i] = specular_layer_albedo(st, i, wo);
        st.specular_average_albedo[i] = specular_layer_average_albedo(st, i);
    }
    return st;
}

// ---------------------------------------------------------------------------
// Effective weights: how often sample_material picks each lobe, from the
// energy each layer reflects towards wo and lets through to the layers below.

inline void layer_lobe_weights(thread const OpenPBR_Layer_State& st, thread const MaterialPayload& payload,
                               thread float weights[4]) {
    bool has_fuzz = st.fuzz >= 0;
    bool has_coat = st.coat >= 0;
    bool has_specular = st.specular_mask != 0u;
    float e_f = st.fuzz_albedo_o;
    float t_f = 1.0f - st.fuzz_weight * e_f;
    float e_c = st.coat_albedo_o;
    float t_c = 1.0f - st.coat_weight * e_c;
    float e_s = 0.0f;
    float t_s = 1.0f;
    for (uint i = 0; i < 4u; ++i) {
        if ((st.specular_mask & (1u << i)) == 0u) continue;
        e_s = max(e_s, st.specular_albedo_o[i]);
        t_s *= 1.0f - st.specular_weight[i] * st.specular_albedo_o[i];
    }
    uint count = material_lobe_count(payload);
    for (uint i = 0; i < 4u; ++i) weights[i] = 0.0f;
    for (uint i = 0; i < count; ++i) {
        Lobe_Type type = payload.lobes[i].type;
        float w = payload.lobes[i].sample_weight;
        float a = 1.0f;
        if (type == Lobe_Type::Fuzz_LTC) {
            w *= max(0.001f, e_f);
        } else {
            if (has_fuzz) a *= t_f;
            if (type == Lobe_Type::Coat) {
                w *= max(0.001f, e_c);
            } else {
                if (has_coat) a *= t_c;
                if (lobe_is_specular_layer(type)) {
                    w *= max(0.001f, e_s);
                } else if ((type == Lobe_Type::Diffuse_EON || type == Lobe_Type::Conductor_F82) && has_specular) {
                    a *= t_s;  // transmission is not reduced here
                }
            }
        }
        weights[i] = max(0.0001f, w * a);
    }
}

inline void compute_effective_lobe_weights(float3 wo, thread const MaterialPayload& payload, thread float weights[4]) {
    OpenPBR_Layer_State st = openpbr_layer_state(wo, payload);
    layer_lobe_weights(st, payload, weights);
}

// ---------------------------------------------------------------------------
// Attenuations: the factor on each lobe's value for the pair (wo, wi), from
// the layers above it on the way in and on the way out. Reports the coat's
// weight and roughness (0 and 0 without a coat) for roughening.

inline void layer_lobe_attenuations(thread const OpenPBR_Layer_State& st, float3 wo, float3 wi,
                                    thread const MaterialPayload& payload, thread float4 attenuations[4]) {
    bool has_fuzz = st.fuzz >= 0;
    bool has_coat = st.coat >= 0;
    bool has_specular = st.specular_mask != 0u;

    float fuzz_through = 1.0f;
    if (has_fuzz) {
        fuzz_through = (1.0f - st.fuzz_weight * st.fuzz_albedo_o) *
                       (1.0f - st.fuzz_weight * fuzz_layer_albedo(payload, st, wi));
    }

    float coat_through = 1.0f;
    float4 absorption = float4(1.0f);
    float darkening = 0.0f;
    if (has_coat) {
        thread const LobeClosure& coat = payload.lobes[st.coat];
        float w_c = st.coat_weight;
        float t_o = 1.0f - w_c * st.coat_albedo_o;
        float t_i = 1.0f - w_c * coat_layer_albedo(payload, st, wi);
        float t_avg = 1.0f - w_c * st.coat_average_albedo;
        coat_through = t_o * t_i / max(1e-4f, t_avg);
        // The coat's colour absorbs along the refracted path, in and out.
        float4 tint = clamp(coat.spectral_weight / max(w_c, 1e-5f), 0.0f, 1.0f);
        float path = 0.0f;
        for (int k = 0; k < 2; ++k) {
            float mu = lobe_cos(coat, k == 0 ? wo : wi);
            float sin2_t = (1.0f - mu * mu) / max(st.coat_eta * st.coat_eta, 1e-4f);
            float cos_t = sqrt(max(1e-4f, 1.0f - min(1.0f, sin2_t)));
            path += 0.5f / cos_t;
        }
        float4 through_tint;  // tint^path; a lane of 1 (the usual uncoloured coat) stays 1 without the power
        for (int k = 0; k < 4; ++k) through_tint[k] = tint[k] == 1.0f ? 1.0f : pow(max(tint[k], 1e-6f), path);
        absorption = mix(float4(1.0f), through_tint, w_c);
        darkening = clamp(coat.extra_data.x, 0.0f, 1.0f);
    }

    float specular_o = 1.0f, specular_i = 1.0f, specular_avg = 1.0f;
    for (uint i = 0; i < 4u; ++i) {
        if ((st.specular_mask & (1u << i)) == 0u) continue;
        float w_s = st.specular_weight[i];
        specular_o *= 1.0f - w_s * st.specular_albedo_o[i];
        specular_i *= 1.0f - w_s * specular_layer_albedo(st, i, wi);
        specular_avg *= 1.0f - w_s * st.specular_average_albedo[i];
    }

    uint count = material_lobe_count(payload);
    for (uint i = 0; i < 4u; ++i) attenuations[i] = float4(1.0f);
    for (uint i = 0; i < count; ++i) {
        thread const LobeClosure& lobe = payload.lobes[i];
        if (lobe.type == Lobe_Type::Fuzz_LTC) continue;
        float4 a = float4(fuzz_through);
        if (lobe.type == Lobe_Type::Coat) {
            attenuations[i] = a;
            continue;
        }
        if (has_coat) {
            a *= coat_through * absorption;
            if (lobe.type == Lobe_Type::Diffuse_EON && darkening > 0.001f) {
                // Light reflected back into the coat by its underside darkens
                // and saturates a diffuse base.
                float k = st.coat_darkening_k;
                float4 base = clamp(lobe.spectral_weight, 0.0f, 0.99f);
                float4 delta = (1.0f - k) / max(1.0f - base * k, float4(1e-4f));
                a *= mix(float4(1.0f), delta, st.coat_weight * darkening);
            }
        }
        if (has_specular) {
            if (lobe.type == Lobe_Type::Diffuse_EON || lobe.type == Lobe_Type::Microfacet_Transmission) {
                a *= specular_o * specular_i / max(1e-4f, specular_avg);
            } else if (lobe.type == Lobe_Type::Conductor_F82) {
                a *= specular_o * specular_i;
            }
        }
        attenuations[i] = a;
    }
}

inline void compute_effective_lobe_attenuations(float3 wo, float3 wi, thread const MaterialPayload& payload,
                                                thread float4 attenuations[4], thread float& coat_weight,
                                                thread float& coat_roughness) {
    OpenPBR_Layer_State st = openpbr_layer_state(wo, payload);
    layer_lobe_attenuations(st, wo, wi, payload, attenuations);
    coat_weight = st.coat_weight;
    coat_roughness = st.coat >= 0 ? st.coat_roughness : 0.0f;
}

// ---------------------------------------------------------------------------
// Material evaluation.

// The frame of a lobe: z along its normal.
struct Lobe_Frame {
    float3 b1;
    float3 b2;
    float3 n;
};

inline Lobe_Frame lobe_frame(thread const LobeClosure& lobe) {
    Lobe_Frame f;
    f.n = float3(lobe.normal);
    build_orthonormal_basis(f.n, f.b1, f.b2);
    return f;
}

inline float3 to_frame(thread const Lobe_Frame& f, float3 d) { return float3(dot(d, f.b1), dot(d, f.b2), dot(d, f.n)); }

inline float3 from_frame(thread const Lobe_Frame& f, float3 d) { return d.x * f.b1 + d.y * f.b2 + d.z * f.n; }

// Lobes other than transmission exist only where both directions are above
// the geometric surface.
inline bool lobe_passes_geometric_test(thread const LobeClosure& lobe, float3 ng, float3 wo, float3 wi) {
    return lobe.type == Lobe_Type::Microfacet_Transmission || (dot(ng, wo) > 0.0f && dot(ng, wi) > 0.0f);
}

// The places in the tables the layer state already holds for lobe i, as
// eval_pdf_lobe and sample_microfacet take them: those of a reflection lobe
// of the specular layer, or of the layer coat when it has one width; null
// for any other lobe.
inline thread const OpenPBR_Dielectric_Point* layer_lobe_points(thread const OpenPBR_Layer_State& st,
                                                                thread const MaterialPayload& payload, uint i) {
    thread const LobeClosure& lobe = payload.lobes[i];
    if ((st.specular_mask & (1u << i)) != 0u && lobe.type == Lobe_Type::Microfacet_Reflection) {
        return st.specular_point[i];
    }
    if (int(i) == st.coat && !lobe_is_anisotropic(lobe_alpha(lobe.roughness.x), lobe_alpha(lobe.roughness.y))) {
        return &st.coat_point;
    }
    return nullptr;
}

// Sum of the effective weights; false when it is too small to choose from.
inline bool material_weight_total(thread const float weights[4], uint count, thread float& total) {
    total = 0.0f;
    for (uint i = 0; i < count; ++i) total += weights[i];
    return total > 1e-6f;
}

// Value (BSDF x |cos| x attenuation) and mixture density of every lobe that
// passes the geometric test, each roughened by the coat and in its own frame.
// The density is skipped when weights is null.
inline float4 sum_material_lobes(thread const OpenPBR_Layer_State& st, float3 ng, float3 wo, float3 wi,
                                 float4 wavelengths, thread const MaterialPayload& payload, bool entering,
                                 thread const float4* attenuations, thread const float* weights, float total,
                                 thread float& pdf) {
    float4 value = float4(0.0f);
    pdf = 0.0f;
    uint count = material_lobe_count(payload);
    // Lobes mostly share one normal: its frame and the two directions in it
    // carry over to the next lobe with the same normal (bit for bit).
    bool framed = false;
    float3 n = float3(0.0f);
    float3 o = float3(0.0f);
    float3 d = float3(0.0f);
    for (uint i = 0; i < count; ++i) {
        if (!lobe_passes_geometric_test(payload.lobes[i], ng, wo, wi)) continue;
        LobeClosure lobe = openpbr_prepare_layered_lobe(payload.lobes[i], st.coat_weight, st.coat_roughness);
        float3 lobe_n = float3(lobe.normal);
        if (!framed || as_type<uint>(lobe_n.x) != as_type<uint>(n.x) || as_type<uint>(lobe_n.y) != as_type<uint>(n.y) ||
            as_type<uint>(lobe_n.z) != as_type<uint>(n.z)) {
            Lobe_Frame f = lobe_frame(lobe);
            o = to_frame(f, wo);
            d = to_frame(f, wi);
            n = lobe_n;
            framed = true;
        }
        if (attenuations && weights) {
            float lobe_pdf;
            float4 f = eval_pdf_lobe(lobe, o, d, wavelengths, entering, lobe_pdf, layer_lobe_points(st, payload, i));
            value += f * abs(d.z) * attenuations[i];
            pdf += weights[i] / total * lobe_pdf;
            continue;
        }
        if (attenuations) value += eval_lobe(lobe, o, d, wavelengths, entering) * abs(d.z) * attenuations[i];
        if (weights) pdf += weights[i] / total * pdf_lobe(lobe, o, d, wavelengths, entering);
    }
    return value;
}

// Value (BSDF x |cos|) and density of the single diffuse lobe in its frame
// (inlined, so that the frame stays in registers).
__attribute__((always_inline)) inline float4 single_diffuse_value_and_pdf(thread const LobeClosure& lobe, thread const Lobe_Frame& frame, float3 ng,
                                           float3 wo, float3 wi, thread float& pdf) {
    pdf = 0.0f;
    if (!lobe_passes_geometric_test(lobe, ng, wo, wi)) return float4(0.0f);
    float weight = max(0.0001f, lobe.sample_weight);  // its effective weight, also the total
    float3 o = to_frame(frame, wo);
    float3 d = to_frame(frame, wi);
    pdf += weight / weight * pdf_diffuse(lobe, o, d);
    return float4(0.0f) + eval_diffuse(lobe, o, d) * abs(d.z);
}

// Value and density of the material for (wo, wi) in one pass over its lobes,
// from the layer state of wo the caller already holds (as eval_material and
// pdf_material would give them).
inline float4 eval_material_and_pdf(thread const OpenPBR_Layer_State& st, float3 geometric_normal, float3 wo,
                                    float3 wi, float4 wavelengths, thread const MaterialPayload& payload,
                                    bool entering, thread float& pdf) {
    if (material_is_single_diffuse(payload)) {
        return single_diffuse_value_and_pdf(payload.lobes[0], lobe_frame(payload.lobes[0]), geometric_normal, wo, wi,
                                            pdf);
    }
    float weights[4];
    layer_lobe_weights(st, payload, weights);
    float total;
    bool weighted = material_weight_total(weights, material_lobe_count(payload), total);
    float4 attenuations[4];
    layer_lobe_attenuations(st, wo, wi, payload, attenuations);
    return sum_material_lobes(st, geometric_normal, wo, wi, wavelengths, payload, entering, attenuations,
                              weighted ? weights : nullptr, weighted ? total : 1.0f, pdf);
}

inline float4 eval_material(float3 geometric_normal, float3 wo, float3 wi, float4 wavelengths,
                            thread const MaterialPayload& payload, bool entering) {
    OpenPBR_Layer_State st = openpbr_layer_state(wo, payload);
    float4 attenuations[4];
    layer_lobe_attenuations(st, wo, wi, payload, attenuations);
    float unused;
    return sum_material_lobes(st, geometric_normal, wo, wi, wavelengths, payload, entering, attenuations, nullptr,
                              1.0f, unused);
}

inline float pdf_material(float3 geometric_normal, float3 wo, float3 wi, float4 wavelengths,
                          thread const MaterialPayload& payload, bool entering) {
    OpenPBR_Layer_State st = openpbr_layer_state(wo, payload);
    float weights[4];
    layer_lobe_weights(st, payload, weights);
    float total;
    if (!material_weight_total(weights, material_lobe_count(payload), total)) return 0.0f;
    float pdf;
    sum_material_lobes(st, geometric_normal, wo, wi, wavelengths, payload, entering, nullptr, weights, total, pdf);
    return pdf;
}

// Chooses a lobe by its effective weight, samples it, and returns the value
// and density of the whole material for the sampled direction.
inline bool sample_material(thread const OpenPBR_Layer_State& st, float3 geometric_normal, float3 wo,
                            float4 wavelengths, thread Sampler& sampler, thread const MaterialPayload& payload,
                            thread float3& wi, thread float& pdf, thread float4& value, bool entering,
                            thread bool& is_dispersive) {
    is_dispersive = false;
    if (material_is_single_diffuse(payload)) {
        thread const LobeClosure& lobe = payload.lobes[0];
        (void)sampler.next_1d();  // the choice among one lobe, drawn all the same
        Lobe_Frame frame = lobe_frame(lobe);
        float3 wo_l = to_frame(frame, wo);
        if (wo_l.z <= 0.0f) return false;
        float3 wi_l;
        if (!sample_diffuse(lobe, wo_l, sampler.next_2d(), wi_l) || !(dot(wi_l, wi_l) > 1e-7f)) return false;
        // The direction stays in registers for the value: read back through
        // `wi` it would be three stores loaded as a pair (a forwarding stall).
        // A cosine-hemisphere direction turned by the lobe's orthonormal
        // frame is already of unit length up to rounding: no normalisation.
        float3 w = from_frame(frame, wi_l);
        wi = w;
        if (!(dot(geometric_normal, w) > 0.0f)) return false;
        value = single_diffuse_value_and_pdf(lobe, frame, geometric_normal, wo, w, pdf);
        return pdf > 1e-6f;
    }
    uint count = material_lobe_count(payload);
    if (count == 0u) return false;
    float weights[4];
    layer_lobe_weights(st, payload, weights);
    float total;
    if (!material_weight_total(weights, count, total)) return false;

    float u = sampler.next_1d() * total;
    uint chosen = count - 1u;
    float running = 0.0f;
    for (uint i = 0; i < count; ++i) {
        running += weights[i];
        if (running >= u) {
            chosen = i;
            break;
        }
    }
    LobeClosure lobe = openpbr_prepare_layered_lobe(payload.lobes[chosen], st.coat_weight, st.coat_roughness);
    bool transmission = lobe.type == Lobe_Type::Microfacet_Transmission;
    is_dispersive = transmission && (lobe.flags & 1u) != 0u && lobe.extra_data.x > 1e-5f;

    Lobe_Frame frame = lobe_frame(lobe);
    float3 wo_l = to_frame(frame, wo);
    if (wo_l.z <= 0.0f) return false;
    float2 u2 = sampler.next_2d();
    float3 wi_l = float3(0.0f);
    bool ok;
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: ok = sample_diffuse(lobe, wo_l, u2, wi_l); break;
        case Lobe_Type::Microfacet_Reflection:
        case Lobe_Type::Coat:
            ok = sample_microfacet(lobe, wo_l, u2, wi_l, layer_lobe_points(st, payload, chosen));
            break;
        case Lobe_Type::Thin_Film: ok = sample_microfacet(lobe, wo_l, u2, wi_l); break;
        case Lobe_Type::Conductor_F82: ok = sample_conductor_f82(lobe, wo_l, u2, wi_l); break;
        case Lobe_Type::Microfacet_Transmission:
            ok = sample_microfacet_transmission(lobe, wo_l, wavelengths, sampler, wi_l, entering);
            break;
        case Lobe_Type::Fuzz_LTC: ok = sample_fuzz_ltc(lobe, wo_l, u2, wi_l); break;
        default: ok = false; break;
    }
    if (!ok || !(dot(wi_l, wi_l) > 1e-7f)) return false;

    bool refracted = transmission && wi_l.z < 0.0f;
    is_dispersive = is_dispersive && refracted && (lobe.flags & 2u) == 0u;
    wi = normalize(from_frame(frame, wi_l));
    float side = dot(geometric_normal, wi);
    if (refracted ? !(side < 0.0f) : !(side > 0.0f)) return false;

    float4 attenuations[4];
    layer_lobe_attenuations(st, wo, wi, payload, attenuations);
    value = sum_material_lobes(st, geometric_normal, wo, wi, wavelengths, payload, entering, attenuations, weights,
                               total, pdf);
    return pdf > 1e-6f;
}

inline bool sample_material(float3 geometric_normal, float3 wo, float4 wavelengths, thread Sampler& sampler,
                            thread const MaterialPayload& payload, thread float3& wi, thread float& pdf,
                            thread float4& value, bool entering, thread bool& is_dispersive) {
    if (material_lobe_count(payload) == 0u) {
        is_dispersive = false;
        return false;
    }
    OpenPBR_Layer_State st = openpbr_layer_state(wo, payload);
    return sample_material(st, geometric_normal, wo, wavelengths, sampler, payload, wi, pdf, value, entering,
                           is_dispersive);
}

inline bool sample_material(float3 geometric_normal, float3 wo, float4 wavelengths, thread Sampler& sampler,
                            thread const MaterialPayload& payload, thread float3& wi, thread float& pdf,
                            thread float4& value, bool entering) {
    bool is_dispersive;
    return sample_material(geometric_normal, wo, wavelengths, sampler, payload, wi, pdf, value, entering,
                           is_dispersive);
}
