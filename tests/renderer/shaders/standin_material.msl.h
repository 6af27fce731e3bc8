// Test stand-in for the material layering routines the wavefront kernels
// call, with their interfaces: a plain one-sample mixture over the lobes
// (no layer attenuation).

inline void standin_frame(float3 n, thread float3& b1, thread float3& b2) {
    // s takes the sign of n.z, so s + n.z is at least 1 in magnitude and the division holds even
    // at n = (0, 0, -1), where b1 = (1, 0, 0) and b2 = (0, -1, 0). n must have unit length.
    float s = n.z >= 0.0f ? 1.0f : -1.0f;
    float a = -1.0f / (s + n.z);
    float b = n.x * n.y * a;
    b1 = float3(1.0f + s * n.x * n.x * a, s * b, -s * n.x);
    b2 = float3(b, s + n.y * n.y * a, -n.y);
}

inline float3 standin_to_local(float3 n, float3 d) {
    float3 b1, b2;
    // Rebuilding the frame from the same n makes this the inverse of standin_to_world; the z it
    // returns is the cosine to n.
    standin_frame(n, b1, b2);
    return float3(dot(d, b1), dot(d, b2), dot(d, n));
}

inline float3 standin_to_world(float3 n, float3 d) {
    float3 b1, b2;
    standin_frame(n, b1, b2);
    return d.x * b1 + d.y * b2 + d.z * n;
}

inline bool standin_lobe_passes(float3 ng, float3 wo, float3 wi, thread const LobeClosure& lobe) {
    // Lobes other than transmission need both directions above the geometric normal, whatever
    // their own tilted normal says.
    return lobe.type == Lobe_Type::Microfacet_Transmission || (dot(ng, wo) > 0.0f && dot(ng, wi) > 0.0f);
}

inline float4 eval_material(float3 ng, float3 wo, float3 wi, float4 wavelengths, thread const MaterialPayload& pl,
                            bool entering) {
    float4 sum = float4(0.0f);
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) {
        if (!standin_lobe_passes(ng, wo, wi, pl.lobes[i])) continue;
        float3 n = float3(pl.lobes[i].normal);
        float3 lo = standin_to_local(n, wo);
        float3 li = standin_to_local(n, wi);
        // The cosine about the lobe's own normal is already in the result, so a caller must not
        // apply it again.
        sum += eval_lobe(pl.lobes[i], lo, li, wavelengths, entering) * abs(li.z);
    }
    return sum;
}

inline float pdf_material(float3 ng, float3 wo, float3 wi, float4 wavelengths, thread const MaterialPayload& pl,
                          bool entering) {
    float total = 0.0f;
    // The 0.0001 floor has to match the one in sample_material, or the density would not describe
    // the lobes it picks. Weights 3 and 1 give 0.75 and 0.25 of the mixture.
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) total += max(0.0001f, pl.lobes[i].sample_weight);
    if (total <= 1e-6f) return 0.0f;
    float pdf = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) {
        if (!standin_lobe_passes(ng, wo, wi, pl.lobes[i])) continue;
        float3 n = float3(pl.lobes[i].normal);
        pdf += max(0.0001f, pl.lobes[i].sample_weight) / total *
               pdf_lobe(pl.lobes[i], standin_to_local(n, wo), standin_to_local(n, wi), wavelengths, entering);
    }
    return pdf;
}

inline bool sample_material(float3 ng, float3 wo, float4 wavelengths, thread Sampler& sampler,
                            thread const MaterialPayload& pl, thread float3& wi, thread float& pdf,
                            thread float4& value, bool entering, thread bool& is_dispersive) {
    is_dispersive = false;
    if (pl.lobe_count == 0u) return false;
    float total = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) total += max(0.0001f, pl.lobes[i].sample_weight);
    float u = sampler.next_1d() * total;
    uint chosen = pl.lobe_count - 1u;
    float run = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) {
        // Walks the running sum until it reaches u: with weights 3 and 1, u = 3.5 passes 3 and
        // stops at lobe 1.
        run += max(0.0001f, pl.lobes[i].sample_weight);
        if (run >= u) {
            chosen = i;
            break;
        }
    }
    LobeClosure lobe = pl.lobes[chosen];
    float3 n = float3(lobe.normal);
    float3 lo = standin_to_local(n, wo);
    if (lo.z <= 0.0f) return false;
    float2 xi = sampler.next_2d();
    float3 li;
    bool ok = false;
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: ok = sample_diffuse(lobe, lo, xi, li); break;
        case Lobe_Type::Microfacet_Reflection: ok = sample_microfacet(lobe, lo, xi, li); break;
        // Transmission lobes are not sampled here, so picking one ends in failure.
        default: return false;
    }
    if (!ok || dot(li, li) <= 1e-7f) return false;
    wi = normalize(standin_to_world(n, li));
    if (dot(wi, ng) <= 0.0f) return false;
    // Value and density cover the whole mixture and not just the chosen lobe, since another lobe
    // could have produced the same direction.
    value = eval_material(ng, wo, wi, wavelengths, pl, entering);
    pdf = pdf_material(ng, wo, wi, wavelengths, pl, entering);
    return pdf > 1e-6f;
}

