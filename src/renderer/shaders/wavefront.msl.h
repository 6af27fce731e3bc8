// ============================================================================
// Wavefront kernels.
//
// One path per pixel. A sample runs `initialize_rays` once, then per bounce
// `hit_rays`, `shade` and `hit_shadow_rays` (paired group by group),
// `prepare_shadow_indirect_args` and `prepare_indirect_args`, separated by the
// host's barriers, and ends with `resolve_accumulation`. `initialize_rays`
// sets the counters and the first grid over every pixel; the first bounce's
// `hit_rays` lists the pixels in the queue and makes each camera ray right
// before tracing it. After the camera rays only live paths run: `shade` leaves
// in the next queue, at its own position, the path's index when the path
// continues and WAVEFRONT_NO_PATH when it ends; `prepare_indirect_args` closes
// the gaps (keeping the order) and turns the count of live paths into the next
// bounce's indirect grid. No shading thread contends for a shared counter. The
// host swaps the two queues and their counters after every bounce.
//
// Shadow rays that only opaque surfaces can stop are traced by
// `hit_shadow_rays`, which the host runs over each group of 64 paths right
// after `shade` (paired like `hit_rays` and `shade`): `shade` leaves the path's
// shadow ray, or an empty record, in the shadow queue at the path's position
// in the current queue; `hit_shadow_rays` traces the group's rays together and
// adds the contributions of the free ones. When transparent surfaces can let
// light through, `shade` steps through them along its shadow ray itself and
// `hit_shadow_rays` has nothing to do. The shadow counter stays 0, so
// `prepare_shadow_indirect_args` sizes an empty grid.
//
// Material and vertex indices come from the scene upload, which keeps them in
// range; the material table call itself clamps its index to the table.
// ============================================================================

constant constexpr uint WAVEFRONT_MAX_CUTOUT_STEPS = 16u;
constant constexpr uint WAVEFRONT_NO_MATERIAL = 0xFFFFFFFFu;
constant constexpr uint WAVEFRONT_NO_PATH = 0xFFFFFFFFu;

inline device const Frame_Uniforms& wavefront_uniforms(constant Bounce_Push_Constants& pc) {
    return *(device const Frame_Uniforms*)pc.frame_uniforms_addr;
}

// The sampler of a path at its `bounce`. `initialize_rays` keeps each pixel's
// ray at the pixel's index in the ray buffer (y * width + x), and the path
// keeps that index for life: it is the pixel's index the sampler hashes, with
// no need for the image's size.
inline Sampler wavefront_path_sampler(uint index, uint sample_index, uint bounce, uint rng_state) {
    return Sampler::resume(uint2(index, 0u), 0u, sample_index, bounce, rng_state);
}

inline bool any_positive(float4 v) { return v.x > 0.0f || v.y > 0.0f || v.z > 0.0f || v.w > 0.0f; }

// Hints that `address` will be read (written) soon; results never depend on
// them.
inline void wavefront_prefetch(const device void* address) { __builtin_prefetch(address, 0, 3); }
inline void wavefront_prefetch_for_write(device void* address) { __builtin_prefetch(address, 1, 3); }

// ---------------------------------------------------------------------------
// initialize_rays: one camera ray per pixel.

// The queue lists the pixels by tiles of 8 x 8 (cut at the image's edges), so
// that consecutive entries cover a compact patch of the image: their camera
// rays trace well together and their surfaces lie close in memory. Within a
// band of 8 rows the tiles follow each other from left to right, within a
// tile its rows from the top. The pixel at position `k` of that order:
inline uint2 wavefront_tile_pixel(uint k, uint width, uint height) {
    uint band_y = k / (8u * width) * 8u;
    uint band_h = min(8u, height - band_y);
    uint in_band = k - band_y * width;
    uint tile_x = in_band / (8u * band_h) * 8u;
    uint tile_w = min(8u, width - tile_x);
    uint in_tile = in_band - tile_x * band_h;
    return uint2(tile_x + in_tile % tile_w, band_y + in_tile / tile_w);
}

// The pixel after `p` in that order.
inline uint2 wavefront_next_tile_pixel(uint2 p, uint width, uint height) {
    uint tile_x = p.x & ~7u;
    uint tile_end = min(tile_x + 8u, width);
    if (p.x + 1u < tile_end) return uint2(p.x + 1u, p.y);
    uint band_y = p.y & ~7u;
    if (p.y + 1u < min(band_y + 8u, height)) return uint2(tile_x, p.y + 1u);
    if (tile_end < width) return uint2(tile_end, band_y);
    return uint2(0u, band_y + 8u);
}

// What every camera ray of a sample shares, read once per run of rays: the
// camera frame, the image size, the clip distances and the bounce budget.
struct Camera_Ray_Setup {
    Camera_Frame cam;
    uint width;
    uint height;
    uint sample_index;
    uint max_bounces;
    float near_d;
    float far_d;
};

inline Camera_Ray_Setup wavefront_camera_setup(ResourceDescriptorHeap_t heap, device const Frame_Uniforms& fu,
                                               constant Bounce_Push_Constants& pc) {
    texture2d<float, access::read_write> out_tex = heap[fu.out_texture_idx];
    Camera_Ray_Setup s;
    s.width = out_tex.get_width();
    s.height = out_tex.get_height();
    s.sample_index = pc.sample_index;
    s.cam = camera_frame_from_block(fu.mvp, float3(0.0f, 1.0f, 0.0f));
    s.near_d = fu.mvp[3].y > 0.0f ? fu.mvp[3].y : 0.001f;
    s.far_d = fu.mvp[3].z > s.near_d ? fu.mvp[3].z : 100000.0f;
    s.max_bounces = fu.integrator.max_bounces;
    return s;
}

// Starts the path of `pixel`: its camera ray, wavelengths and sampler seed in
// its record `r`. Returns the ray's direction.
__attribute__((always_inline)) inline float3 wavefront_camera_ray(thread const Camera_Ray_Setup& s, uint2 pixel,
                                                                 device Ray& r) {
    // Sub-pixel position: a one-pixel box filter.
    Sampler sampler = Sampler::create(pixel, s.width, s.sample_index);
    float2 offset = sampler.next_2d() - 0.5f;
    float3 direction = camera_ray_direction(s.cam, float2(pixel) + 0.5f + offset, s.width, s.height);

    // Four wavelengths a quarter apart, decorrelated between neighbouring
    // pixels and rotated by the golden ratio from sample to sample (a
    // sequence no other dimension of the path follows).
    (void)sampler.next_1d();
    float ign = fract(52.9829189f * fract(0.06711056f * float(pixel.x) + 0.00583715f * float(pixel.y)));
    float u = fract(golden_ratio_sequence(s.sample_index) + ign);
    float4 lambda;
    float4 lambda_pdf;
    for (int i = 0; i < 4; ++i) {
        float2 drawn = sample_visible_wavelength_and_pdf(fract(u + 0.25f * float(i)));
        lambda[i] = drawn.x;
        lambda_pdf[i] = drawn.y;
    }

    r.origin = float4(s.cam.position, 0.0f);
    r.direction = float4(direction, 1e20f);
    r.min_distance = s.near_d;
    r.max_distance = s.far_d;
    r.pixel_id = pixel;
    r.throughput = float4(1.0f);
    r.radiance = float4(0.0f);
    r.wavelengths = lambda;
    r.wavelength_pdf = lambda_pdf;
    r.bounce_left = s.max_bounces;
    r.rng_state = sampler.rng_state;
    r._pad.x = 0u;
    if (s.sample_index == 0u) r._pad.y = 0u;
    return direction;
}

// `initialize_rays` starts a sample: the counters and the first bounce's
// indirect grid (all pixels). The first bounce's `hit_rays` lists the pixels
// in the queue and makes their camera rays right before tracing them: the
// records are written once, while they are in cache for the trace and the
// shading that follows. The host runs it as one thread group, except for a
// sample without bounces, which traces nothing: then it runs over the image,
// the thread at the start of every run of WAVEFRONT_CAMERA_RUN pixels of a row
// starting the run's records, so that the resolve finds them dark.
constant constexpr uint WAVEFRONT_CAMERA_RUN = 8u;

inline __attribute__((noinline)) void wavefront_camera_run(ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                                          constant Bounce_Push_Constants& pc, uint2 gid) {
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    texture2d<float, access::read_write> out_tex = ResourceDescriptorHeap[fu.out_texture_idx];
    const uint width = out_tex.get_width();
    const uint height = out_tex.get_height();
    if (gid.x >= width || gid.y >= height) return;

    if (fu.integrator.max_bounces == 0u) {
        const Camera_Ray_Setup setup = wavefront_camera_setup(ResourceDescriptorHeap, fu, pc);
        device Ray* const rays = (device Ray*)fu.ray_buffer_addr;
        const uint run_end = min(gid.x + WAVEFRONT_CAMERA_RUN, width);
        for (uint x = gid.x; x < run_end; ++x)
            (void)wavefront_camera_ray(setup, uint2(x, gid.y), rays[width * gid.y + x]);
    }

    if (gid.x == 0u && gid.y == 0u) {
        *(device uint*)pc.current_counter_addr = width * height;
        *(device uint*)pc.next_counter_addr = 0u;
        if (fu.shadow_counter_addr != 0ull) *(device uint*)fu.shadow_counter_addr = 0u;
        write_indirect_arguments((device DispatchThreadsIndirectArguments*)fu.indirect_args_addr, width * height);
    }
}

kernel void initialize_rays(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                            constant Bounce_Push_Constants& pc [[buffer(1)]],
                            uint2 gid [[thread_position_in_grid]]) {
    // The threads that start no run leave at once, before any set-up.
    if (gid.x % WAVEFRONT_CAMERA_RUN == 0u) wavefront_camera_run(ResourceDescriptorHeap, pc, gid);
}

// ---------------------------------------------------------------------------
// Closest hits.

inline intersection_result<triangle_data, instancing> wavefront_trace_closest(ResourceDescriptorHeap_t heap,
                                                                              device const Frame_Uniforms& fu,
                                                                              float3 origin, float3 direction,
                                                                              float min_d, float max_d) {
    instance_acceleration_structure accel = heap[fu.tlas_idx];
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    isect.report_front_facing(false);
    return isect.intersect(ray(origin, direction, min_d, max_d), accel);
}

// The three vertex indices of a hit's triangle, with its mesh; null when the
// scene has no mesh data.
inline device const uint* wavefront_triangle(device const Frame_Uniforms& fu, uint instance_id, uint geometry_id,
                                             uint primitive_id, thread device const Mesh_GPU*& mesh_out) {
    if (fu.instances_buffer_addr == 0ull || fu.meshes_buffer_addr == 0ull) return nullptr;
    device const Instance_GPU& inst = ((device const Instance_GPU*)fu.instances_buffer_addr)[instance_id];
    device const Mesh_GPU& mesh = ((device const Mesh_GPU*)fu.meshes_buffer_addr)[inst.mesh_index];
    if (mesh.indices_addr == 0ull) return nullptr;
    uint offset = 0u;
    if (mesh.submesh_count > 0u && geometry_id < mesh.submesh_count && mesh.submeshes_addr != 0ull)
        offset = ((device const SubMesh_GPU*)mesh.submeshes_addr)[geometry_id].indices_start;
    mesh_out = &mesh;
    return (device const uint*)mesh.indices_addr + offset + 3u * primitive_id;
}

inline uint primary_hit_id(uint instance_id, uint geometry_id) {
    return ((instance_id + 1u) & 0xFFFFFu) | ((geometry_id & 0xFFFu) << 20);
}

// The thread at the start of every run of WAVEFRONT_TRACE_GROUP queue entries
// (one thread group of the indirect grid) traces the run's rays together; the
// others have nothing to do. Camera rays (the first bounce of a sample, in
// pixel order) are traced as a coherent group. The records of the next run,
// which the same worker usually takes next, are asked for on the way, and so
// are the vertex indices of the triangles hit, which `shade` reads next.
constant constexpr uint WAVEFRONT_TRACE_GROUP = 64u;

inline __attribute__((noinline)) void wavefront_trace_run(ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                                         constant Bounce_Push_Constants& pc, uint tid) {
    uint count = *(device const uint*)pc.current_counter_addr;
    if (tid >= count) return;
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    uint n = min(WAVEFRONT_TRACE_GROUP, count - tid);
    device uint* queue = (device uint*)pc.current_queue_addr + tid;
    device Ray* rays = (device Ray*)fu.ray_buffer_addr;
    device Hit* hits = (device Hit*)fu.hit_buffer_addr;

    uint ahead_end = min(count - tid, 2u * WAVEFRONT_TRACE_GROUP);
    instance_acceleration_structure accel = ResourceDescriptorHeap[fu.tlas_idx];
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    isect.report_front_facing(false);
    // Each result goes straight into the path's hit record.
    auto store = [&](uint i, thread const intersection_result<triangle_data, instancing>& hit) {
        device Ray& r = rays[queue[i]];
        device Hit& h = hits[queue[i]];
        bool is_triangle = hit.type == intersection_type::triangle;
        h.type = is_triangle ? 1u : 0u;
        h.t = is_triangle ? hit.distance : 1e20f;
        h.primitive_id = hit.primitive_id;
        h.instance_id = hit.instance_id;
        h.geometry_id = hit.geometry_id;
        h.barycentrics = hit.triangle_barycentric_coord;
        if (pc.sample_index == 0u && pc.bounce_index == 0u && r.bounce_left == fu.integrator.max_bounces) {
            r._pad.y = is_triangle ? primary_hit_id(hit.instance_id, hit.geometry_id) : 0u;
            h._pad = as_type<uint>(is_triangle ? hit.distance : 1e20f);
        }
        if (is_triangle) {
            device const Mesh_GPU* mesh = nullptr;
            device const uint* tri = wavefront_triangle(fu, hit.instance_id, hit.geometry_id, hit.primitive_id, mesh);
            if (tri != nullptr) wavefront_prefetch(tri);
        }
    };
    if (pc.bounce_index == 0u) {
        // The first bounce lists its paths (the pixels at its queue positions)
        // and makes their camera rays: the records are only written. Then
        // the next run's records are asked for, for writing.
        ray group[WAVEFRONT_TRACE_GROUP];
        const Camera_Ray_Setup setup = wavefront_camera_setup(ResourceDescriptorHeap, fu, pc);
        uint2 pixel = wavefront_tile_pixel(tid, setup.width, setup.height);
        for (uint i = 0u; i < n; ++i) {
            uint j = setup.width * pixel.y + pixel.x;
            queue[i] = j;
            float3 direction = wavefront_camera_ray(setup, pixel, rays[j]);
            group[i] = ray(setup.cam.position, direction, setup.near_d, setup.far_d);
            pixel = wavefront_next_tile_pixel(pixel, setup.width, setup.height);
        }
        for (uint i = WAVEFRONT_TRACE_GROUP; i < ahead_end; ++i) {
            uint j = setup.width * pixel.y + pixel.x;
            wavefront_prefetch_for_write(&rays[j]);
            wavefront_prefetch_for_write(&rays[j].pixel_id);
            wavefront_prefetch_for_write(&hits[j]);
            pixel = wavefront_next_tile_pixel(pixel, setup.width, setup.height);
        }
        isect.intersect_each(n, accel, true, [&](uint i) { return group[i]; }, store);
    } else {
        // Later bounces read the rays `shade` left.
        for (uint i = WAVEFRONT_TRACE_GROUP; i < ahead_end; ++i) {
            uint j = queue[i];
            wavefront_prefetch(&rays[j]);
            wavefront_prefetch(&rays[j].pixel_id);
            wavefront_prefetch_for_write(&hits[j]);
        }
        isect.intersect_each(
            n, accel, false,
            [&](uint i) {
                device const Ray& r = rays[queue[i]];
                return ray(r.origin.xyz, r.direction.xyz, r.min_distance, r.max_distance);
            },
            store);
    }
}

kernel void hit_rays(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                     constant Bounce_Push_Constants& pc [[buffer(1)]],
                     uint tid [[thread_position_in_grid]]) {
    // The threads that start no run leave at once, before any set-up.
    if (tid % WAVEFRONT_TRACE_GROUP == 0u) wavefront_trace_run(ResourceDescriptorHeap, pc, tid);
}

// ---------------------------------------------------------------------------
// Surface reconstruction.

struct Surface_Point {
    float3 position;
    float3 geom_normal;   // world, not yet turned to the viewer
    float3 shading_normal;
    float2 uv;            // first UV set, or the barycentrics
    float4 tangent;
    uint material;
    uint mesh_index;
    uint3 vertex_indices;
    ulong mesh_addr;
    ulong instance_addr;
};

inline float3 transform_direction(float4x4 m, float3 v) { return (m * float4(v, 0.0f)).xyz; }

inline float3 load_float3(ulong addr, uint i) {
    device const packed_float3* p = (device const packed_float3*)addr;
    return float3(p[i]);
}

inline float3 safe_normalize(float3 v, float3 fallback) {
    float l2 = dot(v, v);
    return l2 > 1e-20f ? v * rsqrt(l2) : fallback;
}

// The hit's material index, its mesh's index offset and, with `geometry`
// requested, its normals, UVs and tangent frame. Everything is worked out in
// locals and the record written once at the end: read back from the record,
// values stored a lane at a time would wait on the stores.
__attribute__((always_inline)) inline Surface_Point wavefront_surface(device const Frame_Uniforms& fu,
                                                                      uint instance_id, uint geometry_id,
                                                                      uint primitive_id, float2 bary,
                                                                      float3 position, bool geometry) {
    Surface_Point s;
    s.position = position;
    s.geom_normal = float3(0.0f, 1.0f, 0.0f);
    s.shading_normal = float3(0.0f, 1.0f, 0.0f);
    s.uv = bary;
    s.tangent = float4(1.0f, 0.0f, 0.0f, 1.0f);
    s.material = 0u;
    s.mesh_index = 0u;
    s.vertex_indices = uint3(0u);
    s.mesh_addr = 0ull;
    s.instance_addr = 0ull;
    if (fu.instances_buffer_addr == 0ull || fu.meshes_buffer_addr == 0ull) return s;

    device const Instance_GPU& inst = ((device const Instance_GPU*)fu.instances_buffer_addr)[instance_id];
    device const Mesh_GPU& mesh = ((device const Mesh_GPU*)fu.meshes_buffer_addr)[inst.mesh_index];
    s.instance_addr = fu.instances_buffer_addr + ulong(instance_id) * ulong(sizeof(Instance_GPU));
    s.mesh_addr = fu.meshes_buffer_addr + ulong(inst.mesh_index) * ulong(sizeof(Mesh_GPU));
    s.mesh_index = inst.mesh_index;
    uint material = inst.material_index;
    uint offset = 0u;
    if (mesh.submesh_count > 0u && geometry_id < mesh.submesh_count && mesh.submeshes_addr != 0ull) {
        device const SubMesh_GPU& sm = ((device const SubMesh_GPU*)mesh.submeshes_addr)[geometry_id];
        offset = sm.indices_start;
        if (inst.material_bindings_addr != 0ull)
            material = ((device const uint*)inst.material_bindings_addr)[geometry_id];
        if (material == WAVEFRONT_NO_MATERIAL) material = sm.material_index;
    }
    s.material = material == WAVEFRONT_NO_MATERIAL ? 0u : material;
    if (mesh.indices_addr == 0ull) return s;
    device const uint* indices = (device const uint*)mesh.indices_addr;
    uint3 vi = uint3(indices[offset + 3u * primitive_id], indices[offset + 3u * primitive_id + 1u],
                     indices[offset + 3u * primitive_id + 2u]);
    s.vertex_indices = vi;

    float w0 = 1.0f - bary.x - bary.y;
    float2 uv0 = float2(0.0f), uv1 = float2(0.0f), uv2 = float2(0.0f);
    if (mesh.uvs_addr != 0ull) {
        device const packed_float2* uvs = (device const packed_float2*)mesh.uvs_addr;
        uv0 = float2(uvs[vi.x]);
        uv1 = float2(uvs[vi.y]);
        uv2 = float2(uvs[vi.z]);
        s.uv = w0 * uv0 + bary.x * uv1 + bary.y * uv2;
    }
    if (!geometry) return s;

    float3 geom_normal = float3(0.0f, 1.0f, 0.0f);
    float3 shading_normal = geom_normal;
    float3 p0 = float3(0.0f), p1 = float3(0.0f), p2 = float3(0.0f);
    if (mesh.positions_addr != 0ull) {
        p0 = load_float3(mesh.positions_addr, vi.x);
        p1 = load_float3(mesh.positions_addr, vi.y);
        p2 = load_float3(mesh.positions_addr, vi.z);
        float3 n = safe_normalize(cross(p1 - p0, p2 - p0), float3(0.0f, 1.0f, 0.0f));
        geom_normal = safe_normalize(transform_direction(inst.normal_matrix, n), float3(0.0f, 1.0f, 0.0f));
        shading_normal = geom_normal;
    }
    if (mesh.normals_addr != 0ull) {
        float3 n = w0 * load_float3(mesh.normals_addr, vi.x) + bary.x * load_float3(mesh.normals_addr, vi.y) +
                   bary.y * load_float3(mesh.normals_addr, vi.z);
        n = safe_normalize(n, geom_normal);
        shading_normal = safe_normalize(transform_direction(inst.normal_matrix, n), geom_normal);
        if (dot(shading_normal, geom_normal) < 0.0f) geom_normal = -geom_normal;
    }
    float4 tangent = float4(1.0f, 0.0f, 0.0f, 1.0f);
    bool have_tangent = false;
    if (mesh.tangents_addr != 0ull) {
        device const float4* t = (device const float4*)mesh.tangents_addr;
        float3 tv = w0 * t[vi.x].xyz + bary.x * t[vi.y].xyz + bary.y * t[vi.z].xyz;
        tangent = float4(safe_normalize(transform_direction(inst.transform, safe_normalize(tv, float3(1, 0, 0))),
                                        float3(1.0f, 0.0f, 0.0f)),
                         t[vi.x].w);
        have_tangent = true;
    } else if (mesh.uvs_addr != 0ull) {
        float2 duv1 = uv1 - uv0;
        float2 duv2 = uv2 - uv0;
        float det = duv1.x * duv2.y - duv1.y * duv2.x;
        if (abs(det) > 1e-6f) {
            // The directions in which u and v grow; the handedness is that of
            // v's direction about the shading normal, which the winding does
            // not change.
            float3 tv = transform_direction(inst.transform, ((p1 - p0) * duv2.y - (p2 - p0) * duv1.y) / det);
            float3 bv = transform_direction(inst.transform, ((p2 - p0) * duv1.x - (p1 - p0) * duv2.x) / det);
            tangent = float4(safe_normalize(tv, float3(1.0f, 0.0f, 0.0f)),
                             dot(cross(shading_normal, tv), bv) < 0.0f ? -1.0f : 1.0f);
            have_tangent = true;
        }
    }
    if (!have_tangent) {
        float3 a = abs(shading_normal.z) < 0.999f ? float3(0.0f, 0.0f, 1.0f) : float3(1.0f, 0.0f, 0.0f);
        tangent = float4(normalize(cross(a, shading_normal)), 1.0f);
    }
    s.geom_normal = geom_normal;
    s.shading_normal = shading_normal;
    s.tangent = tangent;
    return s;
}

// The payload a material function starts from.
inline void init_material_payload(thread MaterialPayload& payload, float3 shading_normal, bool shadow_query) {
    payload.lobe_count = 0u;
    payload.flags = 0u;
    payload.emission = float4(0.0f);
    payload.opacity = 1.0f;
    payload._pad = 0u;
    if (shadow_query) return;
    for (int i = 0; i < 4; ++i) {
        payload.lobes[i].spectral_weight = float4(0.0f);
        payload.lobes[i].extra_data = float4(0.0f);
        payload.lobes[i].normal = shading_normal;
        payload.lobes[i].roughness = float2(0.0f);
        payload.lobes[i].ior = 1.5f;
        payload.lobes[i].sample_weight = 0.0f;
        payload.lobes[i].type = Lobe_Type::Diffuse_EON;
        payload.lobes[i].flags = 0;
        payload.lobes[i].reserved[0] = 0;
        payload.lobes[i].reserved[1] = 0;
    }
}

// What every surface is without a material table: grey diffuse.
inline void wavefront_grey_diffuse(thread const ShadingContext& ctx, thread MaterialPayload& payload) {
    payload.lobe_count = 1u;
    payload.flags = 0u;
    payload.emission = float4(0.0f);
    payload.lobes[0].type = Lobe_Type::Diffuse_EON;
    payload.lobes[0].spectral_weight = uplift_rgb_to_spectrum(float3(0.8f, 0.8f, 0.8f), ctx.wavelengths);
    payload.lobes[0].normal = ctx.normal;
    payload.lobes[0].roughness = float2(0.0f, 0.0f);
    payload.lobes[0].ior = 1.0f;
    payload.lobes[0].sample_weight = 1.0f;
    payload.lobes[0].extra_data = float4(0.0f);
    payload.lobes[0].flags = 0;
    payload.lobes[0].reserved[0] = 0;
    payload.lobes[0].reserved[1] = 0;
}

inline void wavefront_call_material(ResourceDescriptorHeap_t heap, device const Frame_Uniforms& fu, uint material,
                                    thread const ShadingContext& ctx, thread MaterialPayload& payload) {
    if (fu.callables_idx == WAVEFRONT_NO_MATERIAL) {
        if ((ctx.flags & 2u) == 0u) wavefront_grey_diffuse(ctx, payload);
        return;
    }
    visible_function_table<MaterialFunc> table = heap[fu.callables_idx];
    table[material](ctx, payload, heap);
}

inline ulong material_uniforms_address(device const Frame_Uniforms& fu, uint material) {
    return fu.material_uniforms_addr == 0ull
               ? 0ull
               : fu.material_uniforms_addr + ulong(material) * ulong(sizeof(Material_Uniforms));
}

// The surface at a hit as the material sees it: normals turned to the viewer
// (the shading normal bent off the horizon), `entering` when the geometric
// normal faced the viewer.
__attribute__((always_inline)) inline ShadingContext wavefront_shading_context(
    device const Frame_Uniforms& fu, uint instance_id, uint geometry_id, uint primitive_id, float2 bary, float3 p,
    float3 wo, float4 wavelengths, thread uint& material, thread float3& ng_out, thread float3& ns_out,
    thread bool& entering_out) {
    const Surface_Point s = wavefront_surface(fu, instance_id, geometry_id, primitive_id, bary, p, true);
    float3 ng = s.geom_normal;
    float3 ns = s.shading_normal;
    const bool entering = dot(ng, wo) > 0.0f;
    if (dot(ng, wo) < 0.0f) ng = -ng;
    // The tangent frame stays on the surface when the normal turns to the
    // viewer: the bitangent keeps its direction, so a map tilts the normal
    // alike on both sides, whichever way the triangle is wound.
    float4 tangent = s.tangent;
    if (dot(ns, wo) < 0.0f) {
        ns = -ns;
        tangent.w = -tangent.w;
    }
    float ndotv = dot(ns, wo);
    if (ndotv <= 1e-5f) ns = normalize(ns + (1e-4f - ndotv) * wo);

    ShadingContext ctx = {};
    ctx.position = p;
    ctx.normal = ns;
    ctx.geom_normal = ng;
    ctx.wo = wo;
    ctx.tangent = tangent;
    ctx.uv = float2(s.uv.x, 1.0f - s.uv.y);
    ctx.barycentrics = bary;
    ctx.wavelengths = wavelengths;
    ctx.vertex_indices = s.vertex_indices;
    ctx.primitive_id = primitive_id;
    ctx.instance_id = instance_id;
    ctx.mesh_index = s.mesh_index;
    ctx.submesh_index = geometry_id;
    ctx.flags = entering ? 0u : 1u;
    ctx.mesh_gpu_addr = s.mesh_addr;
    ctx.instance_gpu_addr = s.instance_addr;
    ctx.textures_buffer_addr = fu.textures_buffer_addr;
    ctx.uniforms_addr = material_uniforms_address(fu, s.material);
    material = s.material;
    ng_out = ng;
    ns_out = ns;
    entering_out = entering;
    return ctx;
}

// ---------------------------------------------------------------------------
// Shadow rays.

// How many transparent surfaces a shadow ray may step through; 0 when every
// surface stops it.
inline uint wavefront_shadow_steps(device const Frame_Uniforms& fu) {
    uint steps = 0u;
#if LMK_WF_COMPILE_TRANSPARENCY
    if (LUMAREK_HAS_TRANSPARENCY(fu)) steps = min(fu.integrator.transparent_shadow_steps, 16u);
#endif
    if (fu.callables_idx == WAVEFRONT_NO_MATERIAL || fu.instances_buffer_addr == 0ull ||
        fu.meshes_buffer_addr == 0ull)
        steps = 0u;
    return steps;
}

// Whether `hit_shadow_rays` traces the shadow rays (the shadow queue has a
// record for every path of the current queue).
inline bool wavefront_shadow_rays_deferred(device const Frame_Uniforms& fu) {
    return fu.shadow_ray_buffer_addr != 0ull && wavefront_shadow_steps(fu) == 0u;
}

// The record in the shadow queue of the path at position `tid` of the
// current queue, emptied; null when `shade` traces its shadow ray itself.
inline device Shadow_Ray* wavefront_shadow_record(device const Frame_Uniforms& fu, uint tid) {
    if (!wavefront_shadow_rays_deferred(fu)) return nullptr;
    device Shadow_Ray* record = (device Shadow_Ray*)fu.shadow_ray_buffer_addr + tid;
    record->ray_idx = WAVEFRONT_NO_PATH;
    return record;
}

inline void wavefront_defer_shadow(device Shadow_Ray* record, float3 origin, float3 direction, float max_d,
                                   float4 contribution, uint ray_index) {
    record->origin = float4(origin, 1e-4f);
    record->direction = float4(direction, max_d);
    record->contribution = contribution;
    record->ray_idx = ray_index;
}

// True when the segment is free. Transparent surfaces along it scale
// `contribution` by what they let through.
inline bool wavefront_shadow_visible(ResourceDescriptorHeap_t heap, device const Frame_Uniforms& fu, float3 origin,
                                     float3 direction, float max_d, float4 wavelengths, thread float4& contribution) {
    const uint steps = wavefront_shadow_steps(fu);
    instance_acceleration_structure accel = heap[fu.tlas_idx];
    if (steps == 0u) {
        intersector<triangle_data, instancing> isect;
        isect.assume_geometry_type(geometry_type::triangle);
        isect.accept_any_intersection(true);
        isect.force_opacity(forced_opacity::opaque);
        return isect.intersect(ray(origin, direction, 1e-4f, max_d), accel).type == intersection_type::none;
    }
    float min_d = 1e-4f;
    for (uint step = 0u; step < steps; ++step) {
        intersection_result<triangle_data, instancing> hit =
            wavefront_trace_closest(heap, fu, origin, direction, min_d, max_d);
        if (hit.type != intersection_type::triangle) return true;
        float3 p = origin + direction * hit.distance;
        Surface_Point s = wavefront_surface(fu, hit.instance_id, hit.geometry_id, hit.primitive_id,
                                            hit.triangle_barycentric_coord, p, false);
        ShadingContext ctx = {};
        ctx.position = p;
        ctx.normal = -direction;
        ctx.geom_normal = -direction;
        ctx.wo = -direction;
        ctx.tangent = float4(1.0f, 0.0f, 0.0f, 1.0f);
        ctx.uv = float2(s.uv.x, 1.0f - s.uv.y);
        ctx.barycentrics = hit.triangle_barycentric_coord;
        ctx.wavelengths = wavelengths;
        ctx.vertex_indices = s.vertex_indices;
        ctx.primitive_id = hit.primitive_id;
        ctx.instance_id = hit.instance_id;
        ctx.mesh_index = s.mesh_index;
        ctx.submesh_index = hit.geometry_id;
        ctx.flags = 2u;
        ctx.mesh_gpu_addr = s.mesh_addr;
        ctx.instance_gpu_addr = s.instance_addr;
        ctx.textures_buffer_addr = fu.textures_buffer_addr;
        ctx.uniforms_addr = material_uniforms_address(fu, s.material);
        MaterialPayload payload;
        init_material_payload(payload, -direction, true);
        wavefront_call_material(heap, fu, s.material, ctx, payload);
        float opacity = clamp(payload.opacity, 0.0f, 1.0f);
        if (opacity >= 0.999f) return false;
        if (opacity > 0.001f) contribution *= (1.0f - opacity);
        min_d = hit.distance + wavefront_offset_eps(p);
        if (min_d >= max_d) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Debug views: a colour already in display range.

inline float3 wavefront_debug_value(uint mode, device const Frame_Uniforms& fu, thread const MaterialPayload& payload,
                                    float3 shading_normal, float3 geom_normal, float3 position, float2 bary,
                                    float3 ray_origin, float3 ray_direction, float4 wavelengths,
                                    float4 wavelength_pdf) {
    switch (mode) {
        case 1u: {
            float3 n = shading_normal;
            for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
                if (payload.lobes[i].sample_weight > 0.0f) {
                    n = float3(payload.lobes[i].normal);
                    break;
                }
            }
            return normalize(n) * 0.5f + 0.5f;
        }
        case 2u: return normalize(geom_normal) * 0.5f + 0.5f;
        case 3u: {
            bool valid = fu.mvp[0].w == 1.0f;
            float3 p = valid ? fu.mvp[0].xyz : ray_origin;
            float3 look = valid ? fu.mvp[1].xyz : float3(0.0f);
            float focus = max(length(look - p), 1.0f);
            float3 diff = look - p;
            float3 forward = length(diff) > 1e-4f ? normalize(diff) : ray_direction;
            float depth = max(dot(position - p, forward), 0.0f);
            float far_d = fu.mvp[3].z > 0.0f ? fu.mvp[3].z : 100000.0f;
            float range = focus > 50.0f ? 2.5f * focus : 0.05f * far_d;
            return float3(clamp(depth / max(range, 1e-3f), 0.0f, 1.0f));
        }
        case 4u: {
            float4 w = float4(0.0f);
            bool found = false;
            for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
                Lobe_Type t = payload.lobes[i].type;
                if (t == Lobe_Type::Diffuse_EON || t == Lobe_Type::Conductor_F82 ||
                    t == Lobe_Type::Microfacet_Transmission || t == Lobe_Type::Fuzz_LTC) {
                    w += payload.lobes[i].spectral_weight;
                    found = true;
                }
            }
            if (!found) {
                for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) w += payload.lobes[i].spectral_weight;
            }
            return clamp(spectral_radiance_to_linear_srgb(w, wavelengths, wavelength_pdf), 0.0f, 1.0f);
        }
        case 5u: {
            if (payload.lobe_count == 0u) return float3(0.0f);
            uint pick = 0u;
            for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
                Lobe_Type t = payload.lobes[i].type;
                if (t == Lobe_Type::Microfacet_Reflection || t == Lobe_Type::Conductor_F82 ||
                    t == Lobe_Type::Microfacet_Transmission) {
                    pick = i;
                    break;
                }
            }
            float2 r = float2(payload.lobes[pick].roughness);
            return float3(clamp(0.5f * (r.x + r.y), 0.0f, 1.0f));
        }
        case 6u: return position;
        case 7u: return float3(bary.x, bary.y, 1.0f - bary.x - bary.y);
        case 8u: {
            float3 v = float3(0.0f);
            for (uint i = 0u; i < 3u && i < payload.lobe_count; ++i) v[i] = payload.lobes[i].sample_weight;
            return v;
        }
        default: return float3(0.0f);
    }
}

// ---------------------------------------------------------------------------
// shade: materials, emission, light hits, next-event estimation and the path's
// continuation.

inline float power_heuristic(float a, float b) { return (a * a) / (a * a + b * b); }

// The density a continuing path stores for the MIS weight of the light it may
// hit next: 0 when the material is purely singular (every lobe that can be
// sampled is a delta lobe), so that such a light hit takes full weight.
inline float continuation_pdf_to_store(thread const MaterialPayload& payload, float pdf) {
    for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
        if (payload.lobes[i].sample_weight > 0.0f && (payload.lobes[i].flags & 4u) == 0u) return pdf;
    }
    return 0.0f;
}

// Whether the surface bounds a solid that light refracts into (a transmission
// lobe that is not thin-walled). Only such a surface has an inside, where the
// path meets the interface from the denser side; every other surface is met
// from the side the path arrives on, whichever way its geometric normal
// points (a triangle's winding, without written normals, sets only that).
inline bool payload_has_interior(thread const MaterialPayload& payload) {
    for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
        if (payload.lobes[i].type == Lobe_Type::Microfacet_Transmission && (payload.lobes[i].flags & 2u) == 0u)
            return true;
    }
    return false;
}

// Asks for the vertices of the triangle that the path a few queue entries on
// in the same thread group will shade, so that they are in cache when its turn
// comes (the threads of a group run one after another on the CPU device). Its
// ray and hit records and its triangle's indices are in cache already: the
// group's rays were just traced, and `hit_rays` asked for the indices. Only
// hits of the thread's own group are read, as `hit_rays` may have traced no
// other group yet.
inline void wavefront_prefetch_paths(device const Frame_Uniforms& fu, constant Bounce_Push_Constants& pc, uint tid,
                                     uint count) {
    device const uint* queue = (device const uint*)pc.current_queue_addr;
    device const Hit* hits = (device const Hit*)fu.hit_buffer_addr;
    const uint group_end = min(count, (tid / WAVEFRONT_TRACE_GROUP + 1u) * WAVEFRONT_TRACE_GROUP);
    const uint ahead = 6u;
    if (tid + ahead >= group_end) return;
    device const Hit& h = hits[queue[tid + ahead]];
    if (h.type != 1u) return;
    device const Mesh_GPU* mesh = nullptr;
    device const uint* tri = wavefront_triangle(fu, h.instance_id, h.geometry_id, h.primitive_id, mesh);
    if (tri == nullptr) return;
    uint3 vi = uint3(tri[0], tri[1], tri[2]);
    for (uint k = 0u; k < 3u; ++k) {
        if (mesh->positions_addr != 0ull) wavefront_prefetch((device const packed_float3*)mesh->positions_addr + vi[k]);
        if (mesh->normals_addr != 0ull) wavefront_prefetch((device const packed_float3*)mesh->normals_addr + vi[k]);
        if (mesh->uvs_addr != 0ull) wavefront_prefetch((device const packed_float2*)mesh->uvs_addr + vi[k]);
    }
}

kernel void shade(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                  constant Bounce_Push_Constants& pc [[buffer(1)]],
                  uint tid [[thread_position_in_grid]]) {
    uint count = *(device const uint*)pc.current_counter_addr;
    if (tid >= count) return;
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    wavefront_prefetch_paths(fu, pc, tid, count);
    uint index = ((device const uint*)pc.current_queue_addr)[tid];
    // The path's slot in the next queue: filled in when the path continues.
    device uint& next_slot = ((device uint*)pc.next_queue_addr)[tid];
    next_slot = WAVEFRONT_NO_PATH;
    device Shadow_Ray* const shadow_record = wavefront_shadow_record(fu, tid);
    device Ray& r = ((device Ray*)fu.ray_buffer_addr)[index];
    device Hit& h = ((device Hit*)fu.hit_buffer_addr)[index];
    uint bounce = fu.integrator.max_bounces - r.bounce_left;
    uint debug_mode = LUMAREK_GET_DEBUG_MODE(fu);
    bool clamp_on = false;
#if LMK_WF_COMPILE_CLAMP
    clamp_on = LUMAREK_USE_RADIANCE_CLAMP(fu) && bounce > 0u;
#endif
    float clamp_limit = fu.integrator.clamp_radiance;
    bool primary = pc.sample_index == 0u && bounce == 0u;

    Sampler sampler = wavefront_path_sampler(index, pc.sample_index, bounce, r.rng_state);
    float3 origin = r.origin.xyz;
    float3 direction = r.direction.xyz;
    float3 wo = -direction;
    float4 throughput = r.throughput;
    float4 wavelengths = r.wavelengths;

    // 1. The surface, stepping through cut-outs without spending a bounce.
    bool surface = false;
    uint material = 0u;
    MaterialPayload payload;
    float3 ng = float3(0.0f, 1.0f, 0.0f);
    float3 ns = ng;
    bool entering = true;
    if (h.type == 1u) {
        for (uint step = 0u; step < WAVEFRONT_MAX_CUTOUT_STEPS; ++step) {
            float3 p = origin + direction * h.t;
            ShadingContext ctx = wavefront_shading_context(fu, h.instance_id, h.geometry_id, h.primitive_id,
                                                           h.barycentrics, p, wo, wavelengths, material, ng, ns,
                                                           entering);
            init_material_payload(payload, ns, false);
            wavefront_call_material(ResourceDescriptorHeap, fu, material, ctx, payload);

            bool accepted = payload.opacity >= 0.999f;
            if (!accepted) {
                float u = sampler.next_1d();
                accepted = payload.opacity > 0.001f && u <= payload.opacity;
            }
            if (accepted) {
                surface = true;
                break;
            }
            if (step + 1u == WAVEFRONT_MAX_CUTOUT_STEPS) break;
            // Look past the cut-out along the same ray from the same origin.
            intersection_result<triangle_data, instancing> next = wavefront_trace_closest(
                ResourceDescriptorHeap, fu, origin, direction, h.t + wavefront_offset_eps(p), r.max_distance);
            if (next.type != intersection_type::triangle) break;
            h.t = next.distance;
            h.primitive_id = next.primitive_id;
            h.instance_id = next.instance_id;
            h.geometry_id = next.geometry_id;
            h.barycentrics = next.triangle_barycentric_coord;
            if (primary) {
                r._pad.y = primary_hit_id(next.instance_id, next.geometry_id);
                h._pad = as_type<uint>(next.distance);
            }
        }
        if (!surface) {
            h.type = 0u;
            h.t = 1e20f;
            if (primary) {
                r._pad.y = 0u;
                h._pad = as_type<uint>(1e20f);
            }
        }
    }

    float prev_pdf = as_type<float>(r._pad.x);
    uint light_count = fu.lights_buffer_addr != 0ull ? fu.integrator.light_count : 0u;
    uint infinite_count = 0u;
#if LMK_WF_COMPILE_INFINITE_LIGHTS
    if (LUMAREK_HAS_INFINITE_LIGHTS(fu)) infinite_count = fu.integrator.infinite_light_count;
#endif
    device const Light* lights = (device const Light*)fu.lights_buffer_addr;
    device const Light_Tree_Node* tree_nodes = nullptr;
    uint tree_count = 0u;
    if (LUMAREK_USE_LIGHT_TREE(fu)) {
        tree_nodes = (device const Light_Tree_Node*)fu.light_tree_buffer_addr;
        tree_count = fu.integrator.light_tree_node_count;
    }
    device const Light_Portal* portals = nullptr;
    uint portal_count = 0u;
    if (LUMAREK_HAS_PORTALS(fu)) {
        portals = (device const Light_Portal*)fu.portals_buffer_addr;
        portal_count = fu.integrator.portal_count;
    }
    device const Infinite_Light* infinite_lights = (device const Infinite_Light*)fu.infinite_lights_buffer_addr;

#if LMK_WF_COMPILE_SHADED
    // 2. Lights met on the way to the surface (never by camera rays).
    if (debug_mode == 0u && bounce > 0u && light_count > 0u) {
        float t_light = 0.0f;
        float3 le = float3(0.0f);
        float light_pdf = 0.0f;
        if (intersect_scene_lights(lights, light_count, infinite_count, tree_nodes, tree_count,
                                   tree_nodes != nullptr ? (device const uint*)fu.light_tree_leaf_addr : nullptr,
                                   fu.textures_buffer_addr, ResourceDescriptorHeap, origin, direction,
                                   surface ? h.t : 1e20f, t_light, le, light_pdf)) {
            float w = (prev_pdf > 1e-6f && light_pdf > 1e-6f) ? power_heuristic(prev_pdf, light_pdf) : 1.0f;
            float4 c = throughput * uplift_rgb_to_spectrum(le, wavelengths) * w;
            if (clamp_on) c = clamp_contribution(c, clamp_limit);
            r.radiance += c;
            r.bounce_left = 0u;
            return;
        }
    }
#endif

    if (!surface) {
        // 4. Miss.
        if (debug_mode > 0u) {
            r.radiance = float4(0.0f);
            r.bounce_left = 0u;
            return;
        }
#if LMK_WF_COMPILE_INFINITE_LIGHTS
        if (infinite_count > 0u) {
            float p_sel = (1.0f - compute_finite_light_group_prob(light_count, infinite_count)) /
                          float(max(infinite_count, 1u));
            bool whole_sphere = r.origin.w > 0.5f;
            float3 sum = float3(0.0f);
            for (uint i = 0u; i < infinite_count; ++i) {
                if (bounce == 0u && (infinite_lights[i].flags & INFINITE_LIGHT_FLAG_UNSEEN_BY_CAMERA) != 0u) continue;
                float3 le = float3(0.0f);
                float density = 0.0f;
                if (!evaluate_infinite_light_direction(infinite_lights[i], direction, fu.textures_buffer_addr,
                                                       ResourceDescriptorHeap, le, density, portals, portal_count,
                                                       origin, whole_sphere))
                    continue;
                float l = density * p_sel;
                float w = (bounce > 0u && prev_pdf > 1e-6f && l > 1e-6f) ? power_heuristic(prev_pdf, l) : 1.0f;
                sum += le * w;
            }
            float4 c = throughput * uplift_rgb_to_spectrum(sum, wavelengths);
            if (clamp_on) c = clamp_contribution(c, clamp_limit);
            r.radiance += c;
        }
#endif
        r.bounce_left = 0u;
        return;
    }

    // 3. Surface hit.
    float3 p = origin + direction * h.t;
    float3 effective_n = payload.lobe_count > 0u ? float3(payload.lobes[0].normal) : ns;
    if (entering && any_positive(payload.emission)) r.radiance += throughput * payload.emission;

#if LMK_WF_COMPILE_DEBUG_VIEWS
    if (debug_mode > 0u) {
        float3 v = wavefront_debug_value(debug_mode, fu, payload, ns, ng, p, h.barycentrics, origin, direction,
                                         wavelengths, r.wavelength_pdf);
        r.radiance = float4(v, 0.0f);
        r.bounce_left = 0u;
        return;
    }
#endif

#if LMK_WF_COMPILE_SHADED
    bool transmits = false;
    for (uint i = 0u; i < payload.lobe_count && i < 4u; ++i) {
        if (payload.lobes[i].type == Lobe_Type::Microfacet_Transmission) transmits = true;
    }
    float eps = wavefront_offset_eps(p);
    // The layers' albedos towards wo, shared by the light sample's evaluation
    // and the continuation's sampling.
    OpenPBR_Layer_State layers = openpbr_layer_state(wo, payload);
    // The side of the interface the path is on: the outside, unless the
    // surface has an inside and the path arrives from behind the geometry.
    const bool outside = entering || !payload_has_interior(payload);

    // 5. and 6. Next-event estimation with its own shadow ray.
    if ((light_count > 0u || infinite_count > 0u) && fu.shadow_ray_buffer_addr != 0ull) {
        LightSample ls;
        if (sample_scene_light(lights, light_count, infinite_lights, infinite_count, tree_nodes, tree_count, portals,
                               portal_count, fu.textures_buffer_addr, ResourceDescriptorHeap, p, effective_n,
                               transmits, sampler, ls) &&
            (transmits || dot(ng, ls.L) > 0.0f)) {
            float b;
            float4 f = eval_material_and_pdf(layers, ng, wo, ls.L, wavelengths, payload, outside, b);
            if (any_positive(f)) {
                float l = ls.pdf;
                // On the last bounce no continuation can find the light, so
                // the light sample carries the whole estimate.
                bool bsdf_can_follow = r.bounce_left > 1u;
                float w = (!ls.is_delta && bsdf_can_follow && l > 1e-6f && b > 1e-6f) ? power_heuristic(l, b)
                                                                                     : 1.0f;
                float4 c = throughput * (f * uplift_rgb_to_spectrum(ls.Li, wavelengths) * w) / max(l, 1e-5f);
                if (clamp_on) c = clamp_contribution(c, clamp_limit);
                if (any_positive(c)) {
                    float side = dot(ls.L, ng) < 0.0f ? -1.0f : 1.0f;
                    float3 so = p + ng * (eps * side);
                    float max_d = ls.distance > 1e10f ? 1e20f : max(1e-4f, ls.distance - 2.0f * eps);
                    if (shadow_record != nullptr)
                        wavefront_defer_shadow(shadow_record, so, ls.L, max_d, c, index);
                    else if (wavefront_shadow_visible(ResourceDescriptorHeap, fu, so, ls.L, max_d, wavelengths, c))
                        r.radiance += c;
                }
            }
        }
    }

    // 7. Continuation.
    uint bounce_left = r.bounce_left - 1u;
    bool continues = false;
    float3 wi = float3(0.0f);
    float pdf = 0.0f;
    if (bounce_left > 0u) {
        float4 f = float4(0.0f);
        bool dispersive = false;
        if (sample_material(layers, ng, wo, wavelengths, sampler, payload, wi, pdf, f, outside, dispersive) &&
            pdf > 1e-6f) {
            if (dispersive && (throughput.y > 0.0f || throughput.z > 0.0f || throughput.w > 0.0f)) {
                throughput = float4(throughput.x * 4.0f, 0.0f, 0.0f, 0.0f);
            }
            throughput *= f / pdf;
            continues = true;
        }
    }

    // 8. Russian roulette.
    if (continues && fu.integrator.rr_min_bounces < fu.integrator.max_bounces &&
        bounce >= fu.integrator.rr_min_bounces) {
        float m = max_lane(throughput);
        if (isnan(m) || isinf(m) || m <= 0.0f) {
            continues = false;
        } else {
            float q = clamp(m, 0.05f, 0.95f);
            if (sampler.next_1d() > q) continues = false;
            else throughput /= q;
        }
    }

    // 9. Queue the continuing path.
    if (!continues) {
        r.bounce_left = 0u;
        return;
    }
    float side = dot(wi, ng) < 0.0f ? -1.0f : 1.0f;
    r.rng_state = sampler.rng_state;
    r.origin = float4(p + ng * (eps * side), transmits ? 1.0f : 0.0f);
    r.direction = float4(wi, 1.0f);
    r.min_distance = 1e-4f;
    r.throughput = throughput;
    r.bounce_left = bounce_left;
    r._pad.x = as_type<uint>(continuation_pdf_to_store(payload, pdf));
    next_slot = index;
#else
    r.bounce_left = 0u;
#endif
}

// ---------------------------------------------------------------------------
// The deferred occlusion pass and the indirect arguments.

kernel void prepare_shadow_indirect_args(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                                         constant Bounce_Push_Constants& pc [[buffer(1)]],
                                         uint2 gid [[thread_position_in_grid]]) {
    (void)ResourceDescriptorHeap;
    if (gid.x != 0u || gid.y != 0u) return;
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    uint count = fu.shadow_counter_addr != 0ull ? *(device const uint*)fu.shadow_counter_addr : 0u;
    write_indirect_arguments((device DispatchThreadsIndirectArguments*)fu.shadow_indirect_args_addr, count);
}

// The thread at the start of every run of WAVEFRONT_TRACE_GROUP paths of the
// current queue traces the run's shadow rays together (empty records are
// skipped) and adds the contribution of each free one to its path. Each run
// reads only the records `shade` wrote for the same run.
inline __attribute__((noinline)) void wavefront_shadow_run(ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                                          constant Bounce_Push_Constants& pc, uint tid) {
    uint count = *(device const uint*)pc.current_counter_addr;
    if (tid >= count) return;
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    if (!wavefront_shadow_rays_deferred(fu)) return;
    uint n = min(WAVEFRONT_TRACE_GROUP, count - tid);
    device const Shadow_Ray* records = (device const Shadow_Ray*)fu.shadow_ray_buffer_addr + tid;
    device Ray* rays = (device Ray*)fu.ray_buffer_addr;
    uint taken[WAVEFRONT_TRACE_GROUP];
    uint m = 0u;
    for (uint i = 0u; i < n; ++i)
        if (records[i].ray_idx != WAVEFRONT_NO_PATH) taken[m++] = i;
    if (m == 0u) return;
    instance_acceleration_structure accel = ResourceDescriptorHeap[fu.tlas_idx];
    intersector<triangle_data, instancing> isect;
    isect.assume_geometry_type(geometry_type::triangle);
    isect.accept_any_intersection(true);
    isect.force_opacity(forced_opacity::opaque);
    isect.intersect_each(
        m, accel, false,
        [&](uint k) {
            device const Shadow_Ray& sr = records[taken[k]];
            return ray(sr.origin.xyz, sr.direction.xyz, sr.origin.w, sr.direction.w);
        },
        [&](uint k, thread const intersection_result<triangle_data, instancing>& found) {
            if (found.type != intersection_type::none) return;
            device const Shadow_Ray& sr = records[taken[k]];
            rays[sr.ray_idx].radiance += sr.contribution;
        });
}

kernel void hit_shadow_rays(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                            constant Bounce_Push_Constants& pc [[buffer(1)]],
                            uint tid [[thread_position_in_grid]]) {
    // The threads that start no run leave at once, before any set-up.
    if (tid % WAVEFRONT_TRACE_GROUP == 0u) wavefront_shadow_run(ResourceDescriptorHeap, pc, tid);
}

kernel void prepare_indirect_args(ResourceDescriptorHeap_t ResourceDescriptorHeap [[buffer(0)]],
                                  constant Bounce_Push_Constants& pc [[buffer(1)]],
                                  uint2 gid [[thread_position_in_grid]]) {
    (void)ResourceDescriptorHeap;
    if (gid.x != 0u || gid.y != 0u) return;
    device const Frame_Uniforms& fu = wavefront_uniforms(pc);
    // Close the gaps `shade` left in the next queue, keeping the paths' order.
    uint shaded = *(device const uint*)pc.current_counter_addr;
    device uint* next = (device uint*)pc.next_queue_addr;
    uint count = 0u;
    for (uint i = 0u; i < shaded; ++i) {
        uint index = next[i];
        next[count] = index;
        count += index != WAVEFRONT_NO_PATH ? 1u : 0u;
    }
    *(device uint*)pc.next_counter_addr = count;
    write_indirect_arguments((device DispatchThreadsIndirectArguments*)fu.indirect_args_addr, count);
    // The host's swap makes the current counter the next bounce's append
    // counter; the shadow counter never stays stale when no ray continues.
    *(device uint*)pc.current_counter_addr = 0u;
    if (fu.shadow_counter_addr != 0ull) *(device uint*)fu.shadow_counter_addr = 0u;
}
