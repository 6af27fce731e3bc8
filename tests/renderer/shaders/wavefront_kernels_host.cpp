// The kernel text's wavefront and film sections compiled as host C++. This
// file sees only the prelude and the shading sources, as a compiled library
// does.
#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"
#include "renderer/shaders/bsdf.msl.h"
#include "renderer/shaders/openpbr_layering.msl.h"
#include "renderer/shaders/lights.msl.h"
#include "renderer/shaders/infinite_lights.msl.h"
#include "renderer/shaders/scene_lights.msl.h"
#include "renderer/shaders/default_material.msl.h"
#include "renderer/shaders/wavefront_common.msl.h"
#include "renderer/shaders/film.msl.h"
#include "renderer/shaders/wavefront.msl.h"
#include "test_materials.msl.h"
#include "wavefront_kernels_host.h"

// --- A recursive reference integrator ---------------------------------------
//
// For comparisons with the wavefront loop: one thread follows a whole path,
// sampling only the material (no next-event estimation, no multiple
// importance weights, no Russian roulette), with its own pseudo-random
// numbers. Lights and the environment count when the path itself finds them
// (never on the camera ray). Surfaces 1 to max_bounces are shaded; the step
// after the last surface only looks for lights, as light samples from the
// last surface do in the wavefront loop. Adds the linear colour of one path
// per pixel to the accumulation (restarted at sample 0).

kernel void reference_paths(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                            constant Bounce_Push_Constants& pc [[buffer(1)]],
                            uint2 gid [[thread_position_in_grid]]) {
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    texture2d<float, access::read_write> out_tex = ResourceDescriptorHeap[fu.out_texture_idx];
    uint width = out_tex.get_width();
    uint height = out_tex.get_height();
    if (gid.x >= width || gid.y >= height) return;
    uint index = width * gid.y + gid.x;
    uint state = pcg_hash(index * 9781u + pcg_hash(pc.sample_index * 6271u + 0x5bd1e995u));
    Camera_Frame cam = camera_frame_from_block(fu.mvp, float3(0.0f, 1.0f, 0.0f));
    float2 jitter = float2(rand_float(state), rand_float(state)) - 0.5f;
    float3 origin = cam.position;
    float3 direction = camera_ray_direction(cam, float2(gid) + 0.5f + jitter, width, height);
    float u = rand_float(state);
    float4 lambda, lambda_pdf;
    for (int i = 0; i < 4; ++i) {
        lambda[i] = sample_visible_wavelengths(fract(u + 0.25f * float(i)));
        lambda_pdf[i] = visible_wavelengths_pdf(lambda[i]);
    }
    float4 throughput = float4(1.0f);
    float4 radiance = float4(0.0f);
    uint light_count = fu.lights_buffer_addr != 0ull ? fu.integrator.light_count : 0u;
    uint infinite_count = fu.infinite_lights_buffer_addr != 0ull ? fu.integrator.infinite_light_count : 0u;
    device const Light* lights = (device const Light*)fu.lights_buffer_addr;
    device const Infinite_Light* infinite = (device const Infinite_Light*)fu.infinite_lights_buffer_addr;
    bool transmits = false;
    float min_d = fu.mvp[3].y > 0.0f ? fu.mvp[3].y : 0.001f;
    for (uint bounce = 0u; bounce <= fu.integrator.max_bounces; ++bounce) {
        intersection_result<triangle_data, instancing> hit =
            wavefront_trace_closest(ResourceDescriptorHeap, fu, origin, direction, min_d, 1e20f);
        bool surface = hit.type == intersection_type::triangle;
        if (bounce > 0u && light_count > 0u) {
            float t = 0.0f, density = 0.0f;
            float3 le = float3(0.0f);
            if (intersect_scene_lights(lights, light_count, infinite_count, nullptr, 0u, nullptr,
                                       fu.textures_buffer_addr, ResourceDescriptorHeap, origin, direction,
                                       surface ? hit.distance : 1e20f, t, le, density)) {
                radiance += throughput * uplift_rgb_to_spectrum(le, lambda);
                break;
            }
        }
        if (!surface) {
            float3 sum = float3(0.0f);
            for (uint i = 0u; i < infinite_count; ++i) {
                float3 le = float3(0.0f);
                float density = 0.0f;
                if (evaluate_infinite_light_direction(infinite[i], direction, fu.textures_buffer_addr,
                                                      ResourceDescriptorHeap, le, density, nullptr, 0u, origin,
                                                      transmits))
                    sum += le;
            }
            radiance += throughput * uplift_rgb_to_spectrum(sum, lambda);
            break;
        }
        if (bounce == fu.integrator.max_bounces) break;
        float3 p = origin + direction * hit.distance;
        float3 wo = -direction;
        uint material;
        float3 ng, ns;
        bool entering;
        ShadingContext ctx = wavefront_shading_context(fu, hit.instance_id, hit.geometry_id, hit.primitive_id,
                                                       hit.triangle_barycentric_coord, p, wo, lambda, material, ng,
                                                       ns, entering);
        MaterialPayload payload;
        init_material_payload(payload, ns, false);
        wavefront_call_material(ResourceDescriptorHeap, fu, material, ctx, payload);
        if (entering && any_positive(payload.emission)) radiance += throughput * payload.emission;
        transmits = false;
        for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i)
            if (payload.lobes[i].type == Lobe_Type::Microfacet_Transmission) transmits = true;
        // The material draws from a sampler at a random position of its
        // sequence, so that bounces are independent of each other and of the
        // wavefront loop's numbers.
        Sampler sampler = Sampler::resume(uint2(gid), width, pcg_hash(state) >> 16, bounce, 0u);
        float3 wi;
        float pdf = 0.0f;
        float4 f;
        const bool outside = entering || !payload_has_interior(payload);
        if (!sample_material(ng, wo, lambda, sampler, payload, wi, pdf, f, outside) || pdf <= 1e-6f) break;
        (void)rand_float(state);
        throughput *= f / pdf;
        float eps = wavefront_offset_eps(p);
        origin = p + ng * (dot(wi, ng) < 0.0f ? -eps : eps);
        direction = wi;
        min_d = 1e-4f;
    }
    float3 colour = spectral_radiance_to_linear_srgb(radiance, lambda, lambda_pdf);
    device float4* accum = (device float4*)fu.accum_buffer_addr;
    float4 sum = pc.sample_index == 0u ? float4(0.0f) : accum[index];
    accum[index] = sum + float4(colour, 1.0f);
}

// --- Generated entry thunks --------------------------------------------------

#define WAVEFRONT_TEST_THUNK(name, id_type)                                                                  \
    extern "C" [[gnu::visibility("default")]] void lmk_entry__##name(const Lmk_Dispatch_Args* args,           \
                                                                      Lmk_Uint3 begin, Lmk_Uint3 end) {       \
        lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& ids) {              \
            name(lmk_prelude::buffer_argument<ResourceDescriptorHeap_t>(args, 0),                             \
                 lmk_prelude::buffer_argument<constant Bounce_Push_Constants&>(args, 1),                      \
                 lmk_prelude::thread_argument<id_type>(ids.thread_position_in_grid));                         \
        });                                                                                                    \
    }

WAVEFRONT_TEST_THUNK(initialize_rays, uint2)
WAVEFRONT_TEST_THUNK(hit_rays, uint)
WAVEFRONT_TEST_THUNK(shade, uint)
WAVEFRONT_TEST_THUNK(prepare_shadow_indirect_args, uint2)
WAVEFRONT_TEST_THUNK(hit_shadow_rays, uint)
WAVEFRONT_TEST_THUNK(prepare_indirect_args, uint2)
WAVEFRONT_TEST_THUNK(resolve_accumulation, uint2)
WAVEFRONT_TEST_THUNK(reference_paths, uint2)

extern "C" void wavefront_test_install_services(const Lmk_Host_Services* services) { lmk_host_services = services; }

extern "C" Lmk_Void_Function wavefront_test_material_function(void) {
    return reinterpret_cast<Lmk_Void_Function>(&test_material);
}
