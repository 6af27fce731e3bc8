// ============================================================================
// Film resolve and tone mapping.
//
// `resolve_accumulation` ends every sample: the path's four-wavelength
// radiance becomes linear sRGB and joins the pixel's running sum (unless the
// dispatch only re-grades), then the average goes through exposure, contrast
// and saturation, the view transform, display encoding and two overlays (the
// ground grid and the selection outline) into the output texture. Values
// above 1 survive in extended-range output.
// ============================================================================

// Film flag bits of Film_Uniforms.show_ground_grid.
constant constexpr uint FILM_FLAG_GROUND_GRID = 1u;
constant constexpr uint FILM_FLAG_EXTENDED_RANGE = 2u;
constant constexpr uint FILM_FLAG_FAST = 4u;
constant constexpr uint FILM_FLAG_Y_UP = 8u;

#include "renderer/shaders/cie_table.msl.h"

// Four-wavelength estimate of a spectrum's colour: XYZ summed over the lanes
// with a positive density, each weighed by its radiance over its density and
// over four times the luminance integral; then linear sRGB. The weights of the
// four lanes are found together.
__attribute__((always_inline)) inline float3 spectral_radiance_to_linear_srgb(float4 radiance, float4 wavelengths,
                                                                             float4 pdf) {
    float4 w = select(float4(0.0f), radiance / pdf * (1.0f / (4.0f * CIE_Y_INTEGRAL)), pdf > 0.0f);
    float3 xyz = float3(0.0f);
    for (int i = 0; i < 4; ++i) xyz += w[i] * cie_xyz_tabulated(wavelengths[i]);
    return xyz_to_linear_srgb(xyz);
}

// ---------------------------------------------------------------------------
// View transforms, per channel.

inline float3 tonemap_aces(float3 x) {
    return clamp(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
}

inline float filmic_curve(float x) {
    const float A = 0.15f, B = 0.50f, C = 0.10f, D = 0.20f, E = 0.02f, F = 0.30f;
    return (x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F) - E / F;
}

inline float3 tonemap_filmic(float3 x) {
    float3 v = 2.0f * max(x, 0.0f);
    float w = filmic_curve(11.2f);
    return clamp(float3(filmic_curve(v.x), filmic_curve(v.y), filmic_curve(v.z)) / w, 0.0f, 1.0f);
}

// AgX's inset and outset matrices, column by column.
inline float3 agx_inset(float3 c) {
    return c.x * float3(0.842479062253094f, 0.0423282422610123f, 0.0423756549057051f) +
           c.y * float3(0.0784335999999992f, 0.878468636469772f, 0.0784336f) +
           c.z * float3(0.0792237451477643f, 0.0791661274605434f, 0.879142973793104f);
}

inline float3 agx_outset(float3 c) {
    return c.x * float3(1.19687900512017f, -0.0528968517574562f, -0.0529716355144438f) +
           c.y * float3(-0.0980208811401368f, 1.15190312990417f, -0.0980434501171241f) +
           c.z * float3(-0.0990297440797205f, -0.0989611768448433f, 1.15107367264116f);
}

inline float3 tonemap_agx(float3 c) {
    const float min_ev = -12.47393f;
    const float max_ev = 4.026069f;
    float3 v = agx_inset(max(c, 1e-10f));
    v = clamp(log2(max(v, 1e-10f)), min_ev, max_ev);
    v = (v - min_ev) / (max_ev - min_ev);
    float3 v2 = v * v;
    float3 v4 = v2 * v2;
    v = 15.5f * v4 * v2 - 40.14f * v4 * v + 31.96f * v4 - 6.868f * v2 * v + 0.4298f * v2 + 0.1191f * v - 0.00232f;
    v = clamp(v, 0.0f, 1.0f);
    v = agx_outset(v);
    // The curve's output is display-encoded; back to linear so that every
    // view transform is encoded alike afterwards.
    return clamp(pow(max(v, 0.0f), float3(2.2f)), 0.0f, 1.0f);
}

inline float3 tonemap_agx_fast(float3 c) {
    float3 x = agx_inset(max(c, 0.0f));
    return clamp(x * (2.15f * x + 0.04f) / (x * (2.05f * x + 0.65f) + 0.14f), 0.0f, 1.0f);
}

// The view transform of `mode` (Tonemap_Mode values); a mode outside 0 to 3
// passes the colour through.
inline float3 apply_view_transform(float3 graded, uint mode, bool extended, bool fast) {
    float3 mapped;
    switch (mode) {
        case 0u: return max(graded, 0.0f);
        case 1u: mapped = tonemap_aces(graded); break;
        case 2u: mapped = fast ? tonemap_agx_fast(graded) : tonemap_agx(graded); break;
        case 3u: mapped = tonemap_filmic(graded); break;
        default: return graded;
    }
    if (extended) {
        // Highlights above 0.8 keep rising towards 6 over the SDR curve,
        // continuous in value and slope.
        float3 excess = max(graded - 0.8f, 0.0f);
        float3 e2 = excess * excess;
        mapped += 6.0f * e2 / (e2 + 2.5f);
    }
    return mapped;
}

inline float srgb_encode(float m) { return m <= 0.0031308f ? 12.92f * m : 1.055f * pow(m, 1.0f / 2.4f) - 0.055f; }

// Display encoding with the inverse gamma g: linear at 1, the sRGB curve at
// exactly 1 / 2.2 in full quality, a power curve otherwise.
inline float3 display_encode(float3 mapped, float g, bool fast) {
    float3 m = max(mapped, 0.0f);
    if (abs(g - 1.0f) <= 1e-4f) return m;
    if (fast || abs(g - 1.0f / 2.2f) > 1e-4f) return pow(m, float3(g));
    return float3(srgb_encode(m.x), srgb_encode(m.y), srgb_encode(m.z));
}

// Exposure, grading, view transform, encoding and range of one averaged
// linear colour (everything the resolve does outside the debug views).
inline float3 film_grade_and_encode(float3 avg, device const Film_Uniforms& film) {
    float3 c = max(avg, 0.0f);
    float contrast = film.contrast > 1e-4f ? film.contrast : 1.0f;
    float saturation = film.gamma_inv > 1e-4f ? film.saturation : 1.0f;
    if (abs(contrast - 1.0f) > 1e-4f || abs(saturation - 1.0f) > 1e-4f) {
        c = max(c, 0.0f);
        c = 0.18f * pow(max(c / 0.18f, 1e-6f), float3(contrast));
        float luma = dot(c, float3(0.2126f, 0.7152f, 0.0722f));
        c = max(luma + saturation * (c - luma), 0.0f);
    }
    bool extended = (film.show_ground_grid & FILM_FLAG_EXTENDED_RANGE) != 0u;
    bool fast = (film.show_ground_grid & FILM_FLAG_FAST) != 0u;
    float3 mapped = apply_view_transform(c, uint(film.tonemap_mode), extended, fast);
    float g = film.gamma_inv > 1e-4f ? film.gamma_inv : 1.0f / 2.2f;
    float3 out = display_encode(mapped, g, fast);
    return extended ? max(out, 0.0f) : clamp(out, 0.0f, 1.0f);
}

// ---------------------------------------------------------------------------
// Overlays.

// The ground grid on the scene's ground, z = 0 or (Y-up) y = 0: minor lines
// `spacing` apart and major lines ten times that, anti-aliased by their
// screen footprint, the two axes on it in their gizmo colours (X red, Y green,
// Z blue), hidden behind the first surface, fading with distance (in
// spacings) and grazing angle. The spacing follows the distance the camera
// looks at, so the grid looks alike about a tabletop piece and a vehicle,
// and from near and far. `cam` is the frame
// camera_frame_from_block gives with the built-in up +z. A Y-up world is seen
// in the frame whose +z is its +y: (x, y, z) -> (x, -z, y).
inline float3 film_ground_grid(float3 out, thread const Camera_Frame& cam, uint2 pixel, uint width, uint height,
                               float t_primary, bool y_up, float spacing) {
    float3 o = cam.position;
    float3 d = camera_ray_direction(cam, float2(pixel) + 0.5f, width, height);
    if (y_up) {
        o = float3(o.x, -o.z, o.y);
        d = float3(d.x, -d.z, d.y);
    }
    if (abs(d.z) <= 1e-5f) return out;
    float t = -o.z / d.z;
    if (!(t > 0.001f && t < t_primary)) return out;
    // In spacings from here on.
    float2 p = (o.xy + d.xy * t) / spacing;
    float footprint = max(2.0f * t / (spacing * float(height) * cam.scale * max(abs(d.z), 0.15f)), 1e-4f);
    float2 d1 = abs(fract(p - 0.5f) - 0.5f) / footprint;
    float2 d10 = abs(fract(0.1f * p - 0.5f) - 0.5f) * 10.0f / footprint;
    float line1 = 1.0f - smoothstep(0.0f, 1.35f, min(d1.x, d1.y));
    float line10 = 1.0f - smoothstep(0.0f, 1.65f, min(d10.x, d10.y));
    float axis_x = 1.0f - smoothstep(0.0f, 1.85f, abs(p.y) / footprint);
    float axis_y = 1.0f - smoothstep(0.0f, 1.85f, abs(p.x) / footprint);
    float fade = exp(-0.012f * t / spacing) * clamp(3.5f * abs(d.z), 0.0f, 1.0f);
    float alpha = max(0.22f * line1, 0.45f * line10);
    float3 colour = float3(0.55f, 0.58f, 0.64f);
    if (axis_x > 0.01f) {
        colour = mix(colour, float3(0.92f, 0.24f, 0.24f), axis_x);
        alpha = max(alpha, 0.78f * axis_x);
    }
    if (axis_y > 0.01f) {
        colour = mix(colour, y_up ? float3(0.31f, 0.59f, 0.98f) : float3(0.24f, 0.82f, 0.32f), axis_y);
        alpha = max(alpha, 0.78f * axis_y);
    }
    return mix(out, colour, clamp(alpha * fade, 0.0f, 0.85f));
}

inline bool film_pixel_selected(uint id, uint instance_id, uint submesh_id) {
    return (id & 0xFFFFFu) == instance_id && (submesh_id == 0u || (id >> 20) + 1u == submesh_id);
}

inline float film_primary_depth(device const Hit* hits, uint index) {
    if (hits == nullptr) return 1e20f;
    float d = as_type<float>(hits[index]._pad);
    return d > 0.0f ? d : 1e20f;
}

// The selection outline: a pixel near a boundary between selected and
// unselected primary hits, where the selected side is not hidden behind the
// other, blends towards the outline colour by its distance to the boundary.
inline float3 film_selection_outline(float3 out, device const Ray* rays, device const Hit* hits, uint2 pixel,
                                     uint width, uint height, uint instance_id, uint submesh_id) {
    uint index = width * pixel.y + pixel.x;
    bool centre = film_pixel_selected(rays[index]._pad.y, instance_id, submesh_id);
    float centre_depth = film_primary_depth(hits, index);
    int best = 100;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            if (dx == 0 && dy == 0) continue;
            int nx = clamp(int(pixel.x) + dx, 0, int(width) - 1);
            int ny = clamp(int(pixel.y) + dy, 0, int(height) - 1);
            uint n = width * uint(ny) + uint(nx);
            bool sel = film_pixel_selected(rays[n]._pad.y, instance_id, submesh_id);
            if (sel == centre) continue;
            float nd = film_primary_depth(hits, n);
            float d_sel = centre ? centre_depth : nd;
            float d_unsel = centre ? nd : centre_depth;
            if (d_sel <= d_unsel + max(0.02f, 0.025f * min(d_sel, d_unsel))) best = min(best, dx * dx + dy * dy);
        }
    }
    float strength = 0.0f;
    if (centre) {
        strength = best == 1 ? 0.95f : (best == 2 ? 0.55f : 0.0f);
    } else {
        strength = best == 1 ? 0.95f : (best == 2 ? 0.70f : (best == 4 ? 0.25f : 0.0f));
    }
    float3 colour = submesh_id != 0u ? float3(0.20f, 0.82f, 1.0f) : float3(1.0f, 0.55f, 0.08f);
    return mix(out, colour, strength);
}

// ---------------------------------------------------------------------------
// The resolve kernel. The thread at the start of every run of
// FILM_RESOLVE_RUN pixels of a row (one row of a thread group) resolves the
// run; the others have nothing to do. What is the same for every pixel (the
// texture, the buffers, the exposure, the grid's camera frame) is read once
// per run.
constant constexpr uint FILM_RESOLVE_RUN = 8u;

struct Film_Resolve_Run {
    device Ray* rays;
    device const Hit* hits;
    device float4* accum;
    uint width;
    uint height;
    float factor;
    bool grid;
    bool grid_y_up;
    float grid_spacing;
    Camera_Frame grid_cam;
};

__attribute__((always_inline)) inline float3 film_resolve_pixel(thread const Film_Resolve_Run& run,
                                                                device const Frame_Uniforms& fu,
                                                                constant Bounce_Push_Constants& pc, uint2 pixel) {
    const uint width = run.width;
    device Ray* rays = run.rays;
    device const Hit* hits = run.hits;
    device float4* accum = run.accum;
    uint index = width * pixel.y + pixel.x;

    // The same row's pixels one group (8 pixels) further on come next but
    // one: their ray records and sums are asked for now, since the rows of a
    // group interleave too many streams for the processor to fetch ahead.
    if (pixel.x + 8u < width) {
        if (rays != nullptr && pc.resolve_flags == 0u) {
            __builtin_prefetch(&rays[index + 8u].radiance, 0, 3);
            __builtin_prefetch(&rays[index + 8u].wavelength_pdf, 0, 3);
        }
        if (accum != nullptr) __builtin_prefetch(&accum[index + 8u], 1, 3);
    }

    // 1. Accumulate (or take the stored sum when only re-grading).
    float4 sum = float4(0.0f);
    if (pc.resolve_flags != 0u) {
        if (accum != nullptr) sum = accum[index];
    } else {
        float3 colour = float3(0.0f);
        if (rays != nullptr) {
            device const Ray& r = rays[index];
            colour = fu.integrator.debug_mode > 0u
                         ? r.radiance.xyz
                         : spectral_radiance_to_linear_srgb(r.radiance, r.wavelengths, r.wavelength_pdf);
        }
        if (pc.sample_index != 0u && accum != nullptr) sum = accum[index];
        sum += float4(colour, 1.0f);
        if (accum != nullptr) accum[index] = sum;
    }

    // 2. Average and exposure.
    float3 raw = (sum / float4(max(1.0f, sum.w))).xyz;
    const float factor = run.factor;

    float3 out;
    if (fu.integrator.debug_mode > 0u) {
        // 3. Debug views are already in display range (the position view
        // excepted, which shows exposed world units).
        out = fu.integrator.debug_mode == 6u ? raw * factor : clamp(raw, 0.0f, 1.0f);
    } else {
        // 4. to 7.
        out = film_grade_and_encode(raw * factor, fu.film);
    }

    // 8. Ground grid.
    if (run.grid) {
        float t_primary = as_type<float>(hits[index]._pad);
        if (!(t_primary > 0.0f)) t_primary = 1e20f;
        out = film_ground_grid(out, run.grid_cam, pixel, width, run.height, t_primary, run.grid_y_up, run.grid_spacing);
    }

    // 9. Selection outline.
    if (fu.film.selected_instance_id > 0u && rays != nullptr) {
        out = film_selection_outline(out, rays, hits, pixel, width, run.height, fu.film.selected_instance_id,
                                     fu.film.selected_submesh_id);
    }
    return out;
}

inline __attribute__((noinline)) void film_resolve_run(ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                                       constant Bounce_Push_Constants& pc, uint2 gid) {
    device const Frame_Uniforms& fu = *(device const Frame_Uniforms*)pc.frame_uniforms_addr;
    texture2d<float, access::read_write> out_tex = ResourceDescriptorHeap[fu.out_texture_idx];
    Film_Resolve_Run run;
    run.width = out_tex.get_width();
    run.height = out_tex.get_height();
    if (gid.x >= run.width || gid.y >= run.height) return;
    run.rays = (device Ray*)fu.ray_buffer_addr;
    run.hits = (device const Hit*)fu.hit_buffer_addr;
    run.accum = (device float4*)fu.accum_buffer_addr;
    run.factor = fu.film.exposure_scale > 0.0f ? fu.film.exposure_scale : (fu.mvp[3].x > 0.0f ? fu.mvp[3].x : 1.0f);
    run.grid = (fu.film.show_ground_grid & FILM_FLAG_GROUND_GRID) != 0u && run.hits != nullptr;
    run.grid_y_up = (fu.film.show_ground_grid & FILM_FLAG_Y_UP) != 0u;
    if (run.grid) run.grid_cam = camera_frame_from_block(fu.mvp, float3(0.0f, 0.0f, 1.0f));
    run.grid_spacing = fu.film.grid_spacing > 0.0f ? fu.film.grid_spacing : 1.0f;

    const uint run_end = min(gid.x + FILM_RESOLVE_RUN, run.width);
    for (uint x = gid.x; x < run_end; ++x) {
        const uint2 pixel = uint2(x, gid.y);
        // 10.
        out_tex.write(float4(film_resolve_pixel(run, fu, pc, pixel), 1.0f), pixel);
    }
}

kernel void resolve_accumulation(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                                 constant Bounce_Push_Constants& pc [[buffer(1)]],
                                 uint2 gid [[thread_position_in_grid]]) {
    // The threads that start no run leave at once, before any set-up.
    if (gid.x % FILM_RESOLVE_RUN == 0u) film_resolve_run(ResourceDescriptorHeap, pc, gid);
}
