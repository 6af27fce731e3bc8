// Test stand-ins for the material layering and light sampling routines the
// wavefront kernels call, with their interfaces: a plain one-sample mixture
// over the lobes (no layer attenuation), rectangle area lights chosen
// uniformly, and constant ambient infinite lights.

struct LightSample {
    // Unit direction from the shaded point towards the light.
    float3 L;
    // Distance to the sampled point, or 1e20 for an infinite light.
    float distance;
    float3 Li;
    // Solid-angle density that already includes the chance of choosing this light.
    float pdf;
    bool is_delta;
};

inline void standin_frame(float3 n, thread float3& b1, thread float3& b2) {
    // Choosing s by the sign of n.z keeps s + n.z away from zero, so unit normals near -z work as
    // well. For n = (0, 0, 1), a is -0.5 and the axes come out as (1, 0, 0) and (0, 1, 0).
    float s = n.z >= 0.0f ? 1.0f : -1.0f;
    float a = -1.0f / (s + n.z);
    float b = n.x * n.y * a;
    b1 = float3(1.0f + s * n.x * n.x * a, s * b, -s * n.x);
    b2 = float3(b, s + n.y * n.y * a, -n.y);
}

inline float3 standin_to_local(float3 n, float3 d) {
    float3 b1, b2;
    standin_frame(n, b1, b2);
    return float3(dot(d, b1), dot(d, b2), dot(d, n));
}

inline float3 standin_to_world(float3 n, float3 d) {
    float3 b1, b2;
    standin_frame(n, b1, b2);
    // Undoes standin_to_local for the same n, as both derive their axes from standin_frame.
    return d.x * b1 + d.y * b2 + d.z * n;
}

inline bool standin_lobe_passes(float3 ng, float3 wo, float3 wi, thread const LobeClosure& lobe) {
    return lobe.type == Lobe_Type::Microfacet_Transmission || (dot(ng, wo) > 0.0f && dot(ng, wi) > 0.0f);
}

inline float4 eval_material(float3 ng, float3 wo, float3 wi, float4 wavelengths, thread const MaterialPayload& pl,
                            bool entering) {
    float4 sum = float4(0.0f);
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) {
        // A skipped lobe adds nothing here, and pdf_material applies the same test so that value
        // and density cover the same lobes.
        if (!standin_lobe_passes(ng, wo, wi, pl.lobes[i])) continue;
        float3 n = float3(pl.lobes[i].normal);
        float3 lo = standin_to_local(n, wo);
        float3 li = standin_to_local(n, wi);
        sum += eval_lobe(pl.lobes[i], lo, li, wavelengths, entering) * abs(li.z);
    }
    return sum;
}

inline float pdf_material(float3 ng, float3 wo, float3 wi, float4 wavelengths, thread const MaterialPayload& pl,
                          bool entering) {
    float total = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) total += max(0.0001f, pl.lobes[i].sample_weight);
    // Each lobe adds at least 0.0001 to the total, so this catches a payload without lobes before
    // the division below.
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
    // Leaves before lobe_count - 1 below could wrap around on an unsigned zero.
    if (pl.lobe_count == 0u) return false;
    float total = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) total += max(0.0001f, pl.lobes[i].sample_weight);
    float u = sampler.next_1d() * total;
    uint chosen = pl.lobe_count - 1u;
    float run = 0.0f;
    for (uint i = 0u; i < pl.lobe_count && i < 4u; ++i) {
        run += max(0.0001f, pl.lobes[i].sample_weight);
        if (run >= u) {
            chosen = i;
            break;
        }
    }
    LobeClosure lobe = pl.lobes[chosen];
    float3 n = float3(lobe.normal);
    float3 lo = standin_to_local(n, wo);
    // A view direction on or below the lobe's own normal plane cannot be sampled, even if it lies
    // above ng.
    if (lo.z <= 0.0f) return false;
    float2 xi = sampler.next_2d();
    float3 li;
    bool ok = false;
    switch (lobe.type) {
        case Lobe_Type::Diffuse_EON: ok = sample_diffuse(lobe, lo, xi, li); break;
        case Lobe_Type::Microfacet_Reflection: ok = sample_microfacet(lobe, lo, xi, li); break;
        default: return false;
    }
    if (!ok || dot(li, li) <= 1e-7f) return false;
    wi = normalize(standin_to_world(n, li));
    // A tilted lobe normal can send wi under the real surface, so the geometric normal is checked
    // again.
    if (dot(wi, ng) <= 0.0f) return false;
    value = eval_material(ng, wo, wi, wavelengths, pl, entering);
    pdf = pdf_material(ng, wo, wi, wavelengths, pl, entering);
    return pdf > 1e-6f;
}

// Splits the choice evenly when both kinds of light exist. The sampler and intersect_scene_lights
// both use it, which keeps their densities in agreement.
inline float compute_finite_light_group_prob(uint finite_count, uint infinite_count) {
    if (finite_count == 0u) return 0.0f;
    return infinite_count == 0u ? 1.0f : 0.5f;
}

inline float standin_light_power(device const Light& l) {
    // Intensity 2 at exposure 3 gives 16. An intensity of zero or less gives 1 here, whereas
    // standin_ambient_scale turns it to black.
    return l.intensity > 0.0f ? l.intensity * exp2(l.exposure) : 1.0f;
}

inline float3 standin_rect_normal(device const Light& l) {
    // The rectangle emits towards column 0 x column 1, and normalizing removes any scale in the
    // transform.
    return normalize(cross(l.transform[0].xyz, l.transform[1].xyz));
}

inline float standin_rect_area(device const Light& l) {
    // Column lengths scale the sides: a 2 by 3 light whose first column has length 2 covers 12.
    // The product assumes perpendicular axes, and the floors keep later divisions by the area
    // finite.
    return max(l.size_a * l.size_b * max(length(l.transform[0].xyz), 1e-4f) * max(length(l.transform[1].xyz), 1e-4f),
               1e-4f);
}

inline float3 standin_ambient_scale(device const Infinite_Light& l) {
    return l.intensity > 0.0f ? float3(l.color) * l.intensity * exp2(l.exposure) : float3(0.0f);
}

inline bool sample_scene_light(device const Light* lights, uint light_count, device const Infinite_Light* infinite,
                               uint infinite_count, device const Light_Tree_Node* nodes, uint node_count,
                               device const Light_Portal* portals, uint portal_count, ulong textures,
                               ResourceDescriptorHeap_t heap, float3 p, float3 n, bool allow_backface,
                               thread Sampler& sampler, thread LightSample& ls) {
    (void)nodes, (void)node_count, (void)portals, (void)portal_count, (void)textures, (void)heap;
    ls.is_delta = false;
    if (light_count == 0u && infinite_count == 0u) return false;
    float u = sampler.next_1d();
    float pf = compute_finite_light_group_prob(light_count, infinite_count);
    float sel = 0.0f;
    if (u < pf && light_count > 0u) {
        // Reuses the group draw to pick the light by stretching [0, pf) to [0, 1): with pf = 0.5,
        // u = 0.3 and four lights, uf is 0.6 and light 2 is taken. The clamp and the min keep the
        // index in range after rounding.
        float uf = clamp(u / max(pf, 1e-6f), 0.0f, 0.9999999f);
        uint i = min(uint(uf * float(light_count)), light_count - 1u);
        device const Light& l = lights[i];
        // Maps the draw to [-1, 1) on both axes, so the half sizes below spread points evenly over
        // the rectangle.
        float2 xy = sampler.next_2d() * 2.0f - 1.0f;
        float3 q = l.transform[3].xyz + l.transform[0].xyz * (0.5f * l.size_a * xy.x) +
                   l.transform[1].xyz * (0.5f * l.size_b * xy.y);
        float3 d = q - p;
        float dist = length(d);
        ls.L = d / dist;
        ls.distance = dist;
        float cos_l = -dot(ls.L, standin_rect_normal(l));
        // The light shines from one side only; intersect_scene_lights skips the same back side.
        if (cos_l <= 0.0f) return false;
        float area = standin_rect_area(l);
        // A diffuse emitter of radiance L sends out pi * area * L, so dividing by pi * area makes
        // the total match the light's power.
        ls.Li = float3(l.color) * standin_light_power(l) / (M_PI_F * area);
        // Turns the density 1 / area into one over solid angle: distance 2, area 1 and cosine 0.5
        // give 8.
        ls.pdf = dist * dist / (area * cos_l);
        sel = pf / float(light_count);
    } else if (infinite_count > 0u) {
        // Stretches the rest of the range, [pf, 1), to [0, 1): u = 0.75 with pf = 0.5 becomes 0.5.
        float ui = clamp((u - pf) / max(1.0f - pf, 1e-6f), 0.0f, 0.9999999f);
        uint i = min(uint(ui * float(infinite_count)), infinite_count - 1u);
        device const Infinite_Light& l = infinite[i];
        float3 scale = standin_ambient_scale(l);
        if (!(scale.x > 0.0f || scale.y > 0.0f || scale.z > 0.0f)) return false;
        float2 xi = sampler.next_2d();
        if (allow_backface) {
            ls.L = uniformSampleSphere(xi);
            ls.pdf = 1.0f / (4.0f * M_PI_F);
        } else {
            // A height drawn evenly in z gives an even spread over the hemisphere around n, hence
            // the constant density 1 / (2 pi).
            float z = xi.x;
            float r = sqrt(max(0.0f, 1.0f - z * z));
            float phi = 2.0f * M_PI_F * xi.y;
            ls.L = standin_to_world(n, float3(r * cos(phi), r * sin(phi), z));
            ls.pdf = 1.0f / (2.0f * M_PI_F);
        }
        ls.distance = 1e20f;
        ls.Li = scale;
        sel = (1.0f - pf) / float(infinite_count);
    } else {
        return false;
    }
    if (!allow_backface && dot(n, ls.L) <= 0.0f) return false;
    // Folds in the group and index choice, so the density stands for the whole light set.
    ls.pdf *= sel;
    return true;
}

inline bool intersect_scene_lights(device const Light* lights, uint light_count, uint infinite_count,
                                   device const Light_Tree_Node* nodes, uint node_count, device const uint* leaf_map,
                                   ulong textures, ResourceDescriptorHeap_t heap, float3 o, float3 d, float max_t,
                                   thread float& t_out, thread float3& le, thread float& pdf) {
    (void)nodes, (void)node_count, (void)leaf_map, (void)textures, (void)heap;
    bool found = false;
    // Starting from max_t hides lights behind whatever the caller already hit, and each accepted
    // light then tightens the limit.
    float nearest = max_t;
    for (uint i = 0u; i < light_count; ++i) {
        device const Light& l = lights[i];
        float3 n = standin_rect_normal(l);
        float dn = dot(d, n);
        // Skips rays that meet the back or run nearly parallel, which also keeps the division by
        // dn away from zero.
        if (dn >= -1e-6f) continue;
        float t = dot(l.transform[3].xyz - o, n) / dn;
        if (!(t > 0.001f && t < nearest)) continue;
        float3 rel = o + d * t - l.transform[3].xyz;
        float3 ax = normalize(l.transform[0].xyz), ay = normalize(l.transform[1].xyz);
        // Projects the hit's offset from the centre onto the unit axes and compares it with the
        // half extents in world units.
        if (abs(dot(rel, ax)) > 0.5f * l.size_a * length(l.transform[0].xyz) ||
            abs(dot(rel, ay)) > 0.5f * l.size_b * length(l.transform[1].xyz))
            continue;
        float area = standin_rect_area(l);
        nearest = t;
        t_out = t;
        le = float3(l.color) * standin_light_power(l) / (M_PI_F * area);
        // Same density that sample_scene_light gives for this point, with t as the distance, so d
        // must have unit length. The outputs are left untouched when nothing is hit.
        pdf = t * t / (area * -dn) * compute_finite_light_group_prob(light_count, infinite_count) /
              float(light_count);
        found = true;
    }
    return found;
}

inline bool evaluate_infinite_light_direction(device const Infinite_Light& light, float3 d, ulong textures,
                                              ResourceDescriptorHeap_t heap, thread float3& le, thread float& pdf,
                                              device const Light_Portal* portals, uint portal_count, float3 origin,
                                              bool allow_backface) {
    (void)d, (void)textures, (void)heap, (void)portals, (void)portal_count, (void)origin;
    le = standin_ambient_scale(light);
    // Matches the sphere or hemisphere density used in sampling but leaves out the chance of
    // picking this light, which sample_scene_light includes.
    pdf = allow_backface ? 1.0f / (4.0f * M_PI_F) : 1.0f / (2.0f * M_PI_F);
    // Both outputs are written even when the type is not Solid_Ambient and the result is false.
    return light.type == InfiniteLightType::Solid_Ambient;
}
