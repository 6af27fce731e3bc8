// ============================================================================
// Infinite lights: distant suns, constant ambient, environment maps and skies.
//
// Environment maps and skies are latitude-longitude images: v = theta / pi
// with theta the angle from the pole axis, u = 1/2 - phi / (2 pi). With the
// pole on the light's y axis phi = atan2(x, z), so the image centre looks along
// +z and u = 1/4 along +x; with the pole on z (flags bit 0) phi = atan2(y, x)
// and the centre looks along +x.
//
// An image with a distribution (flags bit 1, built on the host) is importance
// sampled through it: at cdf_buffer_addr, the marginal cumulative table over
// rows (H + 1 floats from 0 to 1), then each row's conditional table over its
// columns (W + 1 floats). Portals, rectangles through which the environment
// enters, are sampled as a half-and-half mixture with the distribution.
//
// Radiance scale: colour x intensity x 2^exposure for a positive intensity,
// otherwise 0 (the light is off) - for sampling and evaluation alike.
// ============================================================================

inline float3 infinite_light_radiance_scale(device const Infinite_Light& light) {
    if (!(light.intensity > 0.0f)) return float3(0.0f);
    return float3(light.color) * (light.intensity * light_exposure_scale(light.exposure));
}

inline bool infinite_light_is_on(float3 scale) { return max(scale.x, max(scale.y, scale.z)) > 0.0f; }

inline bool infinite_light_pole_is_z(device const Infinite_Light& light) { return (light.flags & 1u) != 0u; }

inline bool infinite_light_has_distribution(device const Infinite_Light& light) {
    return (light.flags & 2u) != 0u && light.cdf_buffer_addr != 0 && light.width > 0u && light.height > 0u;
}

// Latitude-longitude coordinates of a world direction.
inline float2 direction_to_infinite_light_uv(device const Infinite_Light& light, float3 direction) {
    float4 l = light.world_to_light * float4(direction.x, direction.y, direction.z, 0.0f);
    float3 d = normalize(float3(l.x, l.y, l.z));
    float phi, cos_theta;
    if (infinite_light_pole_is_z(light)) {
        phi = atan2(d.y, d.x);
        cos_theta = d.z;
    } else {
        phi = atan2(d.x, d.z);
        cos_theta = d.y;
    }
    return float2(0.5f - phi / (2.0f * M_PI_F), acos(clamp(cos_theta, -1.0f, 1.0f)) / M_PI_F);
}

// World direction of latitude-longitude coordinates; sin(theta) in sin_theta.
inline float3 infinite_light_uv_to_direction(device const Infinite_Light& light, float2 uv,
                                             thread float& sin_theta) {
    float phi = (0.5f - uv.x) * 2.0f * M_PI_F;
    float theta = clamp(uv.y, 0.0f, 1.0f) * M_PI_F;
    sin_theta = sin(theta);
    float cos_theta = cos(theta);
    float3 d = infinite_light_pole_is_z(light)
                   ? float3(sin_theta * cos(phi), sin_theta * sin(phi), cos_theta)
                   : float3(sin_theta * sin(phi), cos_theta, sin_theta * cos(phi));
    float4 w = light.transform * float4(d.x, d.y, d.z, 0.0f);
    return normalize(float3(w.x, w.y, w.z));
}

// Largest i in [0, count - 1] with cdf[i] <= u (0 when there is none).
inline uint cdf_upper_bound_gpu(device const float* cdf, uint count, float u) {
    if (count == 0u) return 0u;
    uint lo = 0u, hi = count - 1u;
    while (lo < hi) {
        uint mid = (lo + hi + 1u) / 2u;
        if (cdf[mid] <= u) {
            lo = mid;
        } else {
            hi = mid - 1u;
        }
    }
    return lo;
}

// Colour of the light's image at uv (bilinear, u repeating, v clamped, level
// 0), as a factor of the radiance scale. An image slot the texture table marks
// unbound (a file that could not be read) leaves the plain scale, as no
// texture at all does: the light shines its own colour, as an area light
// with a missing image does.
inline float3 infinite_light_texture_color(device const Infinite_Light& light, float2 uv,
                                           uint64_t textures_buffer_addr,
                                           ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    uint slot;
    uint state = light_texture_slot(light.texture_index, textures_buffer_addr, slot);
    if (state != 2u) return float3(1.0f);
    texture2d<float> tex = ResourceDescriptorHeap[slot];
    constexpr sampler s(coord::normalized, s_address::repeat, t_address::clamp_to_edge, filter::linear);
    float4 c = tex.sample(s, uv, level(0.0f));
    return float3(c.x, c.y, c.z);
}

// Solid-angle density of the environment's own sampling at uv: the tabulated
// distribution, or the uniform sphere (back faces allowed) or hemisphere.
inline float eval_environment_cdf_solid_angle_pdf(device const Infinite_Light& light, float2 uv,
                                                  bool allow_backface) {
    if (!infinite_light_has_distribution(light)) return allow_backface ? 0.25f * M_1_PI_F : 0.5f * M_1_PI_F;
    uint w = light.width, h = light.height;
    float u = uv.x - floor(uv.x);
    float v = clamp(uv.y, 0.0f, LIGHT_U_MAX);
    if (!(u == u) || !(v == v)) u = v = 0.0f;  // a NaN direction reads entry 0
    uint column = light_table_index(u * float(w), w);
    uint row = light_table_index(v * float(h), h);
    device const float* marginal = (device const float*)light.cdf_buffer_addr;
    device const float* conditional = marginal + (h + 1u) + row * (w + 1u);
    float dm = max(marginal[row + 1u] - marginal[row], 0.0f);
    float dc = max(conditional[column + 1u] - conditional[column], 0.0f);
    return dm * dc * float(w) * float(h) / (2.0f * M_PI_F * M_PI_F * max(sin(v * M_PI_F), 1e-6f));
}

// Density of portal sampling from point p along unit direction d: a portal
// chosen in proportion to its area, a uniform point on it, summed over every
// portal the ray passes through.
inline float eval_light_portals_solid_angle_pdf(device const Light_Portal* portals, uint count, float3 p,
                                                float3 d) {
    if (portals == nullptr || count == 0u) return 0.0f;
    float total_area = 0.0f;
    for (uint i = 0u; i < count; ++i) total_area += max(portals[i].width * portals[i].height, 1e-4f);
    float density = 0.0f;
    for (uint i = 0u; i < count; ++i) {
        device const Light_Portal& portal = portals[i];
        float3 n = float3(portal.normal);
        float c = dot(d, n);
        if (!(abs(c) > 1e-6f)) continue;
        float3 center = float3(portal.center);
        float t = dot(center - p, n) / c;
        if (!(t > 1e-4f)) continue;
        float3 local = p + d * t - center;
        if (abs(dot(local, float3(portal.right))) <= 0.5f * portal.width &&
            abs(dot(local, float3(portal.up))) <= 0.5f * portal.height)
            density += t * t / (total_area * abs(c));
    }
    return density;
}

inline bool sample_light_portals_gpu(device const Light_Portal* portals, uint count, float3 p, float u_select,
                                     float2 xi, thread float3& direction, thread float& density) {
    density = 0.0f;
    if (portals == nullptr || count == 0u) return false;
    float total_area = 0.0f;
    for (uint i = 0u; i < count; ++i) total_area += max(portals[i].width * portals[i].height, 1e-4f);
    float target = clamp(u_select, 0.0f, LIGHT_U_MAX) * total_area;
    uint chosen = count - 1u;
    float running = 0.0f;
    for (uint i = 0u; i < count; ++i) {
        running += max(portals[i].width * portals[i].height, 1e-4f);
        if (running >= target) {
            chosen = i;
            break;
        }
    }
    device const Light_Portal& portal = portals[chosen];
    float3 q = float3(portal.center) + float3(portal.right) * ((xi.x - 0.5f) * portal.width) +
               float3(portal.up) * ((xi.y - 0.5f) * portal.height);
    float3 to = q - p;
    float d2 = dot(to, to);
    if (!(d2 > 1e-8f)) return false;
    direction = to / sqrt(d2);
    if (!(abs(dot(direction, float3(portal.normal))) > 1e-6f)) return false;
    density = eval_light_portals_solid_angle_pdf(portals, count, p, direction);
    return density > 1e-6f;
}

// Half angle of a sun's disk, and the disk's solid angle (1 - cos written as
// 2 sin^2(theta / 2), which keeps its precision for the small real sun).
inline float distant_sun_half_angle(device const Infinite_Light& light) {
    return min(0.5f * light.angular_diameter, 0.5f * M_PI_F - 1e-3f);
}

inline float distant_sun_one_minus_cos(float theta_max) {
    float s = sin(0.5f * theta_max);
    return 2.0f * s * s;
}

inline bool distant_sun_is_delta(device const Infinite_Light& light) { return !(light.angular_diameter > 1e-4f); }

inline float3 distant_sun_direction(device const Infinite_Light& light) {
    float4 c = light.transform[2];
    return normalize(float3(c.x, c.y, c.z));
}

// A sun that is off (radiance scale 0) is not sampled: it would light the
// scene by next-event estimation while evaluating to black when hit.
inline bool sample_distant_sun_light(device const Infinite_Light& light, thread Sampler& sampler,
                                     thread LightSample& s) {
    float3 scale = infinite_light_radiance_scale(light);
    float3 sun = distant_sun_direction(light);
    s.distance = LIGHT_INFINITE_DISTANCE;
    s.is_delta = false;
    if (!infinite_light_is_on(scale)) return false;
    if (distant_sun_is_delta(light)) {
        s.L = sun;
        s.Li = scale;
        s.pdf = 1.0f;
        s.is_delta = true;
        return true;
    }
    float one_minus_cos = distant_sun_one_minus_cos(distant_sun_half_angle(light));
    float solid_angle = max(2.0f * M_PI_F * one_minus_cos, 1e-5f);
    float2 u = sampler.next_2d();
    float cos_t = 1.0f - u.x * one_minus_cos;
    float sin_t = sqrt(max(0.0f, (1.0f - cos_t) * (1.0f + cos_t)));
    float2 e = unit_circle_point(u.y);
    float3 b1, b2;
    build_orthonormal_basis(sun, b1, b2);
    s.L = normalize(b1 * (sin_t * e.x) + b2 * (sin_t * e.y) + sun * cos_t);
    s.pdf = 1.0f / solid_angle;
    s.Li = scale / solid_angle;
    return true;
}

// Radiance arriving along world direction d from an infinite light and the
// density with which sample_environment_infinite_light (or, for a sun with a
// disk, sample_distant_sun_light) produces d from origin o.
__attribute__((always_inline)) inline bool evaluate_infinite_light_direction(device const Infinite_Light& light, float3 d,
                                              uint64_t textures_buffer_addr,
                                              ResourceDescriptorHeap_t ResourceDescriptorHeap, thread float3& Le,
                                              thread float& density, device const Light_Portal* portals,
                                              uint portal_count, float3 o, bool allow_backface) {
    Le = float3(0.0f);
    density = 0.0f;
    float3 scale = infinite_light_radiance_scale(light);
    if (!infinite_light_is_on(scale)) return false;
    float env_density;
    switch (light.type) {
        case InfiniteLightType::Distant_Sun: {
            if (distant_sun_is_delta(light)) return false;  // cannot be hit
            float one_minus_cos = distant_sun_one_minus_cos(distant_sun_half_angle(light));
            // Inside the disk when 1 - d.sun <= 1 - cos(theta_max).
            if (!(1.0f - dot(d, distant_sun_direction(light)) <= one_minus_cos)) return false;
            float solid_angle = max(2.0f * M_PI_F * one_minus_cos, 1e-5f);
            Le = scale / solid_angle;
            density = 1.0f / solid_angle;
            return true;
        }
        case InfiniteLightType::Solid_Ambient:
            Le = scale;
            env_density = allow_backface ? 0.25f * M_1_PI_F : 0.5f * M_1_PI_F;
            break;
        case InfiniteLightType::Environment_Map:
        case InfiniteLightType::Procedural_Sky:
        case InfiniteLightType::Shader_Node_Sky: {
            float2 uv = direction_to_infinite_light_uv(light, d);
            Le = scale * infinite_light_texture_color(light, uv, textures_buffer_addr, ResourceDescriptorHeap);
            env_density = eval_environment_cdf_solid_angle_pdf(light, uv, allow_backface);
            break;
        }
        default: return false;
    }
    if (portals != nullptr && portal_count > 0u)
        density = 0.5f * eval_light_portals_solid_angle_pdf(portals, portal_count, o, d) + 0.5f * env_density;
    else
        density = env_density;
    return true;
}

// Samples any infinite light but a sun: through the portals (half of the
// samples when there are any), the image's distribution, or uniformly over
// the sphere (back faces allowed) or the hemisphere of the shading normal.
inline bool sample_environment_infinite_light(device const Infinite_Light& light, float3 p, float3 n,
                                              uint64_t textures_buffer_addr,
                                              ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                              device const Light_Portal* portals, uint portal_count,
                                              thread Sampler& sampler, thread LightSample& s, bool allow_backface) {
    s.distance = LIGHT_INFINITE_DISTANCE;
    s.is_delta = false;
    s.pdf = 0.0f;
    s.Li = float3(0.0f);
    float3 scale = infinite_light_radiance_scale(light);
    if (!infinite_light_is_on(scale)) return false;
    bool has_portals = portals != nullptr && portal_count > 0u;
    bool portal_branch = false;
    float u_select = 0.0f;
    if (has_portals) {
        float b = sampler.next_1d();
        portal_branch = b < 0.5f;
        u_select = 2.0f * b;
    }
    float2 xi = sampler.next_2d();

    if (portal_branch) {
        float3 direction;
        float portal_density;
        if (!sample_light_portals_gpu(portals, portal_count, p, u_select, xi, direction, portal_density)) return false;
        float3 Le;
        float density;
        if (!evaluate_infinite_light_direction(light, direction, textures_buffer_addr, ResourceDescriptorHeap, Le,
                                               density, portals, portal_count, p, allow_backface))
            return false;
        if (!(density > 1e-6f)) return false;
        s.L = direction;
        s.Li = Le;
        s.pdf = density;
        return infinite_light_is_on(Le);
    }

    if (infinite_light_has_distribution(light)) {
        uint w = light.width, h = light.height;
        float xu = clamp(xi.x, 0.0f, LIGHT_U_MAX), xv = clamp(xi.y, 0.0f, LIGHT_U_MAX);
        device const float* marginal = (device const float*)light.cdf_buffer_addr;
        uint row = cdf_upper_bound_gpu(marginal, h, xv);
        float m0 = marginal[row], m1 = marginal[row + 1u];
        float v = (float(row) + clamp((xv - m0) / max(m1 - m0, 1e-8f), 0.0f, 1.0f)) / float(h);
        device const float* conditional = marginal + (h + 1u) + row * (w + 1u);
        uint column = cdf_upper_bound_gpu(conditional, w, xu);
        float c0 = conditional[column], c1 = conditional[column + 1u];
        float u = (float(column) + clamp((xu - c0) / max(c1 - c0, 1e-8f), 0.0f, 1.0f)) / float(w);
        float sin_theta;
        float3 direction = infinite_light_uv_to_direction(light, float2(u, v), sin_theta);
        if (!(sin_theta > 1e-6f)) return false;
        float density = (m1 - m0) * (c1 - c0) * float(w) * float(h) / (2.0f * M_PI_F * M_PI_F * sin_theta);
        if (has_portals)
            density = 0.5f * density + 0.5f * eval_light_portals_solid_angle_pdf(portals, portal_count, p, direction);
        if (!(density > 1e-6f)) return false;
        float3 Li =
            scale * infinite_light_texture_color(light, float2(u, v), textures_buffer_addr, ResourceDescriptorHeap);
        s.L = direction;
        s.pdf = density;
        s.Li = Li;
        return infinite_light_is_on(Li);
    }

    // No distribution: uniform directions.
    float3 direction;
    float density;
    if (allow_backface) {
        direction = uniformSampleSphere(xi);
        density = 0.25f * M_1_PI_F;
    } else {
        float z = xi.x;
        float r = sqrt(max(0.0f, 1.0f - z * z));
        // In the orthonormal frame of the (unit) normal the direction is of
        // unit length up to rounding: no normalisation.
        float2 e = unit_circle_point(xi.y);
        float3 b1, b2;
        build_orthonormal_basis(n, b1, b2);
        direction = b1 * (r * e.x) + b2 * (r * e.y) + n * z;
        density = 0.5f * M_1_PI_F;
    }
    // A constant ambient sends its scale from every direction.
    float3 Le = scale;
    float unused_density;
    if (light.type != InfiniteLightType::Solid_Ambient &&
        !evaluate_infinite_light_direction(light, direction, textures_buffer_addr, ResourceDescriptorHeap, Le,
                                           unused_density, portals, portal_count, p, allow_backface))
        return false;
    if (has_portals)
        density = 0.5f * density + 0.5f * eval_light_portals_solid_angle_pdf(portals, portal_count, p, direction);
    // The radiance is tested where it is held: read back through `s` it
    // would be three stores loaded as a pair (a forwarding stall).
    s.L = direction;
    s.Li = Le;
    s.pdf = density;
    return infinite_light_is_on(Le);
}
