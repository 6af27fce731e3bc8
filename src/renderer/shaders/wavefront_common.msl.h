// ============================================================================
// Wavefront kernels: shared pieces.
//
// The record the indirect dispatches read, the six feature switches every
// kernel reads through macros (run-time values, or compile-time constants in
// a specialised build), the offset that lifts a ray off a surface, the colour-
// keeping radiance clamp and the camera model that both the camera rays and
// the film's ground grid use.
// ============================================================================

// Arguments of an indirect thread dispatch, in the layout the device reads:
// threads per grid, then threads per thread group. The kernels always write a
// grid of (count, 1, 1) in groups of (64, 1, 1).
struct DispatchThreadsIndirectArguments {
    uint threads_per_grid[3];
    uint threads_per_threadgroup[3];
};

inline void write_indirect_arguments(device DispatchThreadsIndirectArguments* args, uint count) {
    args->threads_per_grid[0] = count;
    args->threads_per_grid[1] = 1u;
    args->threads_per_grid[2] = 1u;
    args->threads_per_threadgroup[0] = 64u;
    args->threads_per_threadgroup[1] = 1u;
    args->threads_per_threadgroup[2] = 1u;
}

// ---------------------------------------------------------------------------
// Feature switches. Each takes the frame's uniforms. A specialised build
// (LUMAREK_SPECIALIZED with the LUMAREK_SPEC_* constants) also gates each by
// its constant, and the LMK_WF_COMPILE_* switches below leave the code of a
// constant-false feature out altogether.

#define LMK_WF_LIGHT_TREE_RUNTIME(u) \
    ((u).integrator.use_light_tree != 0u && (u).integrator.light_tree_node_count > 0u && (u).light_tree_buffer_addr != 0ull)
#define LMK_WF_RADIANCE_CLAMP_RUNTIME(u) ((u).integrator.clamp_radiance > 0.0f)
#define LMK_WF_INFINITE_LIGHTS_RUNTIME(u) \
    ((u).integrator.infinite_light_count > 0u && (u).infinite_lights_buffer_addr != 0ull)
#define LMK_WF_PORTALS_RUNTIME(u) ((u).integrator.portal_count > 0u && (u).portals_buffer_addr != 0ull)
#define LMK_WF_TRANSPARENCY_RUNTIME(u) \
    ((u).integrator.shadow_flags != 0u && (u).integrator.transparent_shadow_steps > 0u)

#if defined(LUMAREK_SPECIALIZED)
#define LUMAREK_GET_DEBUG_MODE(u) (uint(LUMAREK_SPEC_DEBUG_MODE))
#define LUMAREK_USE_LIGHT_TREE(u) ((LUMAREK_SPEC_USE_LIGHT_TREE != 0) && LMK_WF_LIGHT_TREE_RUNTIME(u))
#define LUMAREK_USE_RADIANCE_CLAMP(u) ((LUMAREK_SPEC_USE_RADIANCE_CLAMP != 0) && LMK_WF_RADIANCE_CLAMP_RUNTIME(u))
#define LUMAREK_HAS_INFINITE_LIGHTS(u) ((LUMAREK_SPEC_HAS_INFINITE_LIGHTS != 0) && LMK_WF_INFINITE_LIGHTS_RUNTIME(u))
#define LUMAREK_HAS_PORTALS(u) ((LUMAREK_SPEC_HAS_PORTALS != 0) && LMK_WF_PORTALS_RUNTIME(u))
#define LUMAREK_HAS_TRANSPARENCY(u) ((LUMAREK_SPEC_HAS_TRANSPARENCY != 0) && LMK_WF_TRANSPARENCY_RUNTIME(u))
// What is compiled at all.
#define LMK_WF_COMPILE_DEBUG_VIEWS (LUMAREK_SPEC_DEBUG_MODE > 0)
#define LMK_WF_COMPILE_SHADED (LUMAREK_SPEC_DEBUG_MODE == 0)
#define LMK_WF_COMPILE_CLAMP (LUMAREK_SPEC_USE_RADIANCE_CLAMP != 0)
#define LMK_WF_COMPILE_INFINITE_LIGHTS (LUMAREK_SPEC_DEBUG_MODE == 0 && LUMAREK_SPEC_HAS_INFINITE_LIGHTS != 0)
#define LMK_WF_COMPILE_TRANSPARENCY (LUMAREK_SPEC_HAS_TRANSPARENCY != 0)
#else
#define LUMAREK_GET_DEBUG_MODE(u) ((u).integrator.debug_mode)
#define LUMAREK_USE_LIGHT_TREE(u) LMK_WF_LIGHT_TREE_RUNTIME(u)
#define LUMAREK_USE_RADIANCE_CLAMP(u) LMK_WF_RADIANCE_CLAMP_RUNTIME(u)
#define LUMAREK_HAS_INFINITE_LIGHTS(u) LMK_WF_INFINITE_LIGHTS_RUNTIME(u)
#define LUMAREK_HAS_PORTALS(u) LMK_WF_PORTALS_RUNTIME(u)
#define LUMAREK_HAS_TRANSPARENCY(u) LMK_WF_TRANSPARENCY_RUNTIME(u)
#define LMK_WF_COMPILE_DEBUG_VIEWS 1
#define LMK_WF_COMPILE_SHADED 1
#define LMK_WF_COMPILE_CLAMP 1
#define LMK_WF_COMPILE_INFINITE_LIGHTS 1
#define LMK_WF_COMPILE_TRANSPARENCY 1
#endif

// ---------------------------------------------------------------------------
// Small shared helpers.

// The distance a ray leaving a surface at p starts from it: grows with the
// distance from the origin so that far geometry does not self-intersect.
inline float wavefront_offset_eps(float3 p) {
    float m = max(max(abs(p.x), abs(p.y)), abs(p.z));
    return 1e-4f * max(1.0f, m);
}

inline float max_lane(float4 v) { return max(max(v.x, v.y), max(v.z, v.w)); }

// The radiance clamp keeps a contribution's colour: a contribution whose
// largest lane exceeds the limit is scaled down as a whole.
inline float4 clamp_contribution(float4 c, float limit) {
    float m = max_lane(c);
    if (m > limit && m > 1e-6f) return c * (limit / m);
    return c;
}

// ---------------------------------------------------------------------------
// Camera model: the camera block of the frame uniforms (column 0 position with
// w 1 when valid, column 1 look-at point, column 2 up with the field-of-view
// scale in w, column 3 exposure, near, far), or a built-in view of the origin.

struct Camera_Frame {
    float3 position;
    float3 right;
    float3 up;
    float3 forward;
    float scale;
};

inline Camera_Frame camera_frame_from_block(float4x4 mvp, float3 builtin_up) {
    float3 position = float3(0.0f, 10.0f, 10.0f);
    float3 look_at = float3(0.0f);
    float3 up = builtin_up;
    float scale = 1.5f;
    if (mvp[0].w == 1.0f) {
        position = mvp[0].xyz;
        look_at = mvp[1].xyz;
        up = mvp[2].xyz;
        if (mvp[2].w > 0.0f) scale = mvp[2].w;
    }
    Camera_Frame f;
    f.position = position;
    f.forward = normalize(look_at - position);
    f.right = normalize(cross(f.forward, up));
    f.up = cross(f.right, f.forward);
    f.scale = scale;
    return f;
}

// Direction through the point `pixel` (in pixels, 0.5 = the first pixel's
// centre) of a width x height image.
inline float3 camera_ray_direction(thread const Camera_Frame& f, float2 pixel, uint width, uint height) {
    float2 uv = pixel / float2(float(width), float(height)) * 2.0f - 1.0f;
    uv.y = -uv.y;
    uv.x *= float(width) / float(height);
    return normalize(uv.x * f.right + uv.y * f.up + f.scale * f.forward);
}
