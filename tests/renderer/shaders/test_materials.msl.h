// The material function the wavefront tests shade with, driven by its
// uniform block:
//   scalars[0..2]  base colour (linear sRGB)
//   scalars[3]     opacity (1 opaque, 0 cut out)
//   scalars[4]     emission strength, colour in vectors[0]
//   scalars[5]     sample weight of the mirror lobe (kind 1)
//   scalars[6]     roughness (kinds 2 and 3)
//   ints[0]        kind: 0 diffuse, 1 a delta-flagged mirror lobe over diffuse,
//                  2 a rough conductor of the base colour, 3 rough glass of
//                  index 1.5
//   ints[1]        1: the base colour's red value as a flat spectrum (no uplift)
//   ints[2]        1: no diffuse lobe (kind 1 is then a pure mirror)
// Without a uniform block it is white diffuse.

inline float4 test_material_spectrum(device const Material_Uniforms* u, float3 rgb, float4 wavelengths) {
    if (u != nullptr && u->ints[1] == 1) return float4(rgb.x);
    return uplift_rgb_to_spectrum(rgb, wavelengths);
}

[[visible]] void test_material(thread const ShadingContext& ctx, thread MaterialPayload& payload,
                               ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    device const Material_Uniforms* u = (device const Material_Uniforms*)ctx.uniforms_addr;
    float opacity = u != nullptr ? u->scalars[3] : 1.0f;
    payload.opacity = opacity;
    if ((ctx.flags & 2u) != 0u) return;
    float3 base = u != nullptr ? float3(u->scalars[0], u->scalars[1], u->scalars[2]) : float3(1.0f);
    int kind = u != nullptr ? u->ints[0] : 0;
    if (u != nullptr && u->scalars[4] > 0.0f) {
        payload.emission = uplift_rgb_to_spectrum(float3(u->vectors[0].xyz), ctx.wavelengths) * u->scalars[4];
    }
    if (kind == 2 || kind == 3) {
        float r = u->scalars[6];
        payload.lobes[0].type = kind == 2 ? Lobe_Type::Conductor_F82 : Lobe_Type::Microfacet_Transmission;
        payload.lobes[0].spectral_weight = kind == 2 ? uplift_rgb_to_spectrum(base, ctx.wavelengths) : float4(1.0f);
        payload.lobes[0].normal = ctx.normal;
        payload.lobes[0].roughness = float2(r, r);
        payload.lobes[0].ior = kind == 2 ? 0.0f : 1.5f;
        payload.lobes[0].sample_weight = 1.0f;
        // The conductor's F82 tint (white), or the glass's specular weight 1.
        payload.lobes[0].extra_data = kind == 2 ? float4(1.0f) : float4(0.0f, 0.0f, 1.0f, 1.0f);
        payload.lobes[0].flags = 0;
        payload.lobe_count = 1u;
        return;
    }
    uint n = 0u;
    if (kind == 1) {
        payload.lobes[n].type = Lobe_Type::Microfacet_Reflection;
        payload.lobes[n].spectral_weight = float4(1.0f);
        payload.lobes[n].normal = ctx.normal;
        payload.lobes[n].roughness = float2(0.0f);
        payload.lobes[n].ior = 1.5f;
        payload.lobes[n].sample_weight = u->scalars[5];
        payload.lobes[n].flags = 4;
        ++n;
    }
    if (u != nullptr && u->ints[2] == 1) {
        payload.lobe_count = n;
        return;
    }
    payload.lobes[n].type = Lobe_Type::Diffuse_EON;
    payload.lobes[n].spectral_weight = test_material_spectrum(u, base, ctx.wavelengths);
    payload.lobes[n].normal = ctx.normal;
    payload.lobes[n].roughness = float2(0.0f);
    payload.lobes[n].ior = 1.0f;
    payload.lobes[n].sample_weight = 1.0f;
    payload.lobes[n].flags = 0;
    ++n;
    payload.lobe_count = n;
}
