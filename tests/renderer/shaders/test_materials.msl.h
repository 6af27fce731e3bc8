// The material function the wavefront tests shade with, driven by its
// uniform block:
//   scalars[0..2]  base colour (linear sRGB)
//   scalars[3]     opacity (1 opaque, 0 cut out)
//   scalars[4]     emission strength, colour in vectors[0]
//   scalars[5]     sample weight of the mirror lobe (kind 1)
//   ints[0]        kind: 0 diffuse, 1 a delta-flagged mirror lobe over diffuse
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
