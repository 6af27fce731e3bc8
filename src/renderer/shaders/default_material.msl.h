// ============================================================================
// The default material.
//
// Material index 0 falls back to this function when no compiled material
// takes its place (the host then defines CUSTOM_EVALUATE_MATERIAL_0 and links
// its own): a smooth diffuse surface that reflects 80 % grey.
// ============================================================================

#ifndef CUSTOM_EVALUATE_MATERIAL_0
[[visible]] void evaluate_material_0(thread const ShadingContext& ctx, thread MaterialPayload& payload,
                                     ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    (void)ResourceDescriptorHeap;
    thread LobeClosure& lobe = payload.lobes[0];
    lobe.spectral_weight = uplift_rgb_to_spectrum(float3(0.8f, 0.8f, 0.8f), ctx.wavelengths);
    lobe.extra_data = float4(0.0f);
    lobe.normal = ctx.normal;
    lobe.roughness = packed_float2(0.0f, 0.0f);
    lobe.ior = 1.0f;
    lobe.sample_weight = 1.0f;
    lobe.type = Lobe_Type::Diffuse_EON;
    lobe.flags = 0;
    lobe.reserved[0] = 0;
    lobe.reserved[1] = 0;
    payload.lobe_count = 1u;
    payload.flags = 0u;
    payload.emission = float4(0.0f);
}
#endif
