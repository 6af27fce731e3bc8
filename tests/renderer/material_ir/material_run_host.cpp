// The shading side of material_run.h: the library compiled as host C++, a
// shading context at a fixed hit point and one small scene texture.

#include <cstring>
#include <vector>

#include "material_run.h"

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"

namespace mir_run {

namespace {

// Shared by run() and uplift(), so a spectrum computed here can be compared with one a material
// function wrote.
const float4 WAVELENGTHS = float4(450.0f, 520.0f, 590.0f, 660.0f);

// Texture 0 of the scene: 2 x 2 RGBA32F texels behind a one-entry table and a
// resource heap slot, as the renderer sets them up.
struct Scene_Textures {
    float4 texels[4] = {float4(1.0f, 0.0f, 0.0f, 1.0f), float4(0.0f, 1.0f, 0.0f, 0.5f),
                        float4(0.0f, 0.0f, 1.0f, 1.0f), float4(1.0f, 1.0f, 1.0f, 0.25f)};
    Lmk_Texture_View view{};
    std::vector<BindlessResource> heap;
    // Texture index 0 leads to heap slot 3. Since the two numbers differ and slots 0 to 2 hold
    // zero, code that used the index as a slot directly would not find the texture.
    uint32_t table[1] = {3u};

    // The view and the heap store addresses of this object's own members, so it must stay where it
    // was built; _textures() keeps one static instance for that reason.
    Scene_Textures() {
        view.kind = LMK_OBJECT_KIND_TEXTURE;
        view.format = LMK_TEXEL_RGBA32_FLOAT;
        view.width = 2;
        view.height = 2;
        view.row_pitch = 2 * sizeof(float4);
        view.data = reinterpret_cast<uint8_t*>(texels);
        heap.resize(4, BindlessResource{0});
        heap[3].raw_id = uint64_t(reinterpret_cast<uintptr_t>(&view));
    }
    uint64_t table_addr() const { return uint64_t(reinterpret_cast<uintptr_t>(table)); }
    ResourceDescriptorHeap_t resource_heap() const { return ResourceDescriptorHeap_t(heap.data()); }
};

const Scene_Textures& _textures() {
    static const Scene_Textures t;
    return t;
}

// `n` may be at most 4, the number of components.
void _copy(const float4& v, float* out, int n) {
    const float a[4] = {v.x, v.y, v.z, v.w};
    for (int i = 0; i < n; ++i) out[i] = a[i];
}

}  // namespace

Payload run(void* fn, const Hit& hit) {
    ShadingContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.position = packed_float3(1.0f, 2.0f, 3.0f);
    ctx.normal = packed_float3(0.0f, 0.0f, 1.0f);
    ctx.geom_normal = packed_float3(0.0f, 0.0f, 1.0f);
    // A unit vector (0.36 + 0.64 = 1) whose cosine to the normal is 0.8.
    ctx.wo = packed_float3(0.0f, 0.6f, 0.8f);
    ctx.tangent = float4(1.0f, 0.0f, 0.0f, 1.0f);
    ctx.uv = float2(hit.uv[0], hit.uv[1]);
    ctx.barycentrics = float2(0.2f, 0.3f);
    ctx.wavelengths = WAVELENGTHS;
    ctx.instance_id = hit.instance_id;
    ctx.flags = (hit.back_facing ? 1u : 0u) | (hit.shadow_query ? 2u : 0u);
    ctx.textures_buffer_addr = hit.textures ? _textures().table_addr() : 0;
    ctx.uniforms_addr = uint64_t(reinterpret_cast<uintptr_t>(hit.uniforms));

    MaterialPayload p;
    std::memset(&p, 0, sizeof(p));
    // These three fields get markers after the zeroing, so a test can tell an unwritten field from
    // a written zero. A function that returns early on a shadow query after setting its opacity
    // leaves lobe_count at UNTOUCHED.
    p.lobe_count = UNTOUCHED;
    p.opacity = UNTOUCHED_F;
    p.emission = float4(UNTOUCHED_F);
    reinterpret_cast<MaterialFunc*>(fn)(ctx, p, _textures().resource_heap());

    Payload out;
    out.lobe_count = p.lobe_count;
    out.opacity = p.opacity;
    _copy(p.emission, out.emission, 4);
    // Copies all four slots and does not use lobe_count as the bound, since that may still be the
    // marker. Slots the function did not fill read as zero.
    for (int i = 0; i < 4; ++i) {
        const LobeClosure& l = p.lobes[i];
        Lobe& o = out.lobes[i];
        o.type = uint32_t(l.type);
        _copy(l.spectral_weight, o.spectral_weight, 4);
        _copy(l.extra_data, o.extra_data, 4);
        const float3 n = float3(l.normal);
        o.normal[0] = n.x;
        o.normal[1] = n.y;
        o.normal[2] = n.z;
        const float2 r = float2(l.roughness);
        o.roughness[0] = r.x;
        o.roughness[1] = r.y;
        o.ior = l.ior;
        o.sample_weight = l.sample_weight;
        o.flags = l.flags;
    }
    return out;
}

void uplift(const float rgb[3], float out[4]) {
    _copy(uplift_rgb_to_spectrum(float3(rgb[0], rgb[1], rgb[2]), WAVELENGTHS), out, 4);
}

void texture_sample(const float uv[2], float out[4]) {
    const Scene_Textures& t = _textures();
    _copy(sample_scene_texture(0u, float2(uv[0], uv[1]), t.table_addr(), t.resource_heap()), out, 4);
}

// The + 1 keeps instance 0 away from sin(0), which would give 0. It is unsigned, so the largest id
// wraps round to that value.
float object_random(uint32_t instance_id) { return fract(sin(float(instance_id + 1) * 12.9898f) * 43758.5453f); }

}  // namespace mir_run
