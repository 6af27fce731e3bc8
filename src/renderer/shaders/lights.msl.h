// ============================================================================
// Finite lights: sampling, intersection and the light tree.
//
// Direct lighting has two halves. Next-event estimation samples a direction
// towards a chosen light (the sample_*_light routines below, chosen through the
// light tree); a path continued by BSDF sampling that meets an area light finds
// its emission and the density next-event estimation would have given that
// direction analytically (the intersect_*_light routines). Both halves report
// solid-angle densities of the same point, so the two estimates combine with
// the power heuristic (scene_lights.msl.h).
//
// A Light record is read as: transform columns 0, 1 and 2 are the light's local
// axes in world space (their lengths scale the shape), column 3 its position;
// power is intensity x 2^exposure for a positive intensity and 0 otherwise (the
// light gives no light; the scene readers leave such a light out).
// Rectangles and ellipses emit to the side of normalize(x cross y), cylinders
// outwards, spheres everywhere, spots into their cone about z.
// ============================================================================

#include "renderer/shaders/light_area.msl.h"

// The result of sampling one light.
struct LightSample {
    float3 L;         // unit direction from the shading point towards the light
    float distance;   // to the sampled point; 1e20 for directions at infinity
    float3 Li;        // linear-sRGB radiance arriving along L
    float pdf;        // solid-angle density, selection probability included after sample_scene_light
    bool is_delta;    // point, spot and delta sun: never MIS-weighted
};

// Farthest distance a sample can have: directions at infinity.
constant constexpr float LIGHT_INFINITE_DISTANCE = 1e20f;
// Largest value a uniform draw is clamped to, so that index arithmetic on
// u x N never reaches N.
constant constexpr float LIGHT_U_MAX = 0.9999999f;
// Steps a tree walk may take before it is considered broken.
constant constexpr uint LIGHT_TREE_MAX_STEPS = 64u;

// Slot count of the bindless resource heap: a texture-table entry at or
// beyond it names no texture.
#ifdef LMK_RESOURCE_HEAP_SLOTS
constant constexpr uint LIGHT_RESOURCE_HEAP_SLOTS = LMK_RESOURCE_HEAP_SLOTS;
#else
constant constexpr uint LIGHT_RESOURCE_HEAP_SLOTS = 100000u;
#endif

// The frames around sampled directions come from build_orthonormal_basis,
// defined with the material layer earlier in the kernel text.

// Probability that next-event estimation picks the group of finite lights.
inline float compute_finite_light_group_prob(uint finite_count, uint infinite_count) {
    if (finite_count == 0u) return 0.0f;
    if (infinite_count == 0u) return 1.0f;
    return 0.5f;
}

// ---------------------------------------------------------------------------
// Shared helpers.

inline float3 light_axis(device const Light& light, int column) {
    float4 c = light.transform[column];
    return float3(c.x, c.y, c.z);
}

// 2^exposure; the common exposure 0 needs no exponential (exp2(0) is 1
// exactly, so the result is the same).
inline float light_exposure_scale(float exposure) { return exposure == 0.0f ? 1.0f : exp2(exposure); }

inline float finite_light_power(device const Light& light) {
    return light.intensity > 0.0f ? light.intensity * light_exposure_scale(light.exposure) : 0.0f;
}

// Table index of a coordinate already scaled to [0, n): a NaN or negative
// coordinate reads entry 0, a coordinate at or past the end the last entry.
inline uint light_table_index(float x, uint n) {
    if (!(x > 0.0f) || n == 0u) return 0u;
    if (x >= float(n)) return n - 1u;
    return min(uint(x), n - 1u);
}

// Bindless slot of scene texture `texture_index`, read through the scene's
// texture table. Returns 0 without a texture (negative index or no table),
// 1 for a slot the table marks unbound or one outside the heap, 2 for a bound
// texture (its slot in `slot`).
inline uint light_texture_slot(int texture_index, uint64_t textures_buffer_addr, thread uint& slot) {
    slot = 0xFFFFFFFFu;
    if (texture_index < 0 || textures_buffer_addr == 0) return 0u;
    slot = ((device const uint*)textures_buffer_addr)[texture_index];
    if (slot == 0xFFFFFFFFu || slot >= LIGHT_RESOURCE_HEAP_SLOTS) return 1u;
    return 2u;
}

// Colour of an area light's emission texture at uv (bilinear, clamped edges,
// level 0); white when the light has no bound texture.
inline float3 area_light_texture_color(device const Light& light, float2 uv, uint64_t textures_buffer_addr,
                                       ResourceDescriptorHeap_t ResourceDescriptorHeap) {
    uint slot;
    if (light_texture_slot(light.texture_index, textures_buffer_addr, slot) != 2u) return float3(1.0f);
    texture2d<float> tex = ResourceDescriptorHeap[slot];
    constexpr sampler s(coord::normalized, address::clamp_to_edge, filter::linear);
    float4 c = tex.sample(s, uv, level(0.0f));
    return float3(c.x, c.y, c.z);
}

// Beam spread of rectangles and ellipses: emission concentrated around the
// normal and cut off where the angle's tangent exceeds tan(spread / 2). A
// spread outside (0, pi - 1e-3) leaves the emission as it is.
inline float area_light_spread_factor(float spread, float cos_l) {
    if (!(spread > 0.0f && spread < M_PI_F - 1e-3f)) return 1.0f;
    float h = 0.5f * spread;
    float tan_h = tan(h);
    float n = h > 0.05f ? 1.0f / (tan_h - h) : 3.0f / (h * h * h);
    float sin_l = sqrt(max(0.0f, 1.0f - cos_l * cos_l));
    float tan_a = sin_l / cos_l;
    return max((tan_h - tan_a) * n, 0.0f);
}

// Radii of an ellipse light along its normalised axes (its area is
// ellipse_light_area_of them).
inline float2 ellipse_light_radii(device const Light& light) {
    return float2(ellipse_light_radius_of(light.size_a, length(light_axis(light, 0))),
                  ellipse_light_radius_of(ellipse_light_height_of(light.size_a, light.size_b),
                                          length(light_axis(light, 1))));
}

inline float rect_light_area(device const Light& light) {
    return rect_light_area_of(light.size_a, light.size_b, length(light_axis(light, 0)), length(light_axis(light, 1)));
}

// Radius and length of a cylinder light, scaled by its axes.
inline float2 cylinder_light_dimensions(device const Light& light) {
    return float2(cylinder_light_radius_of(light.size_a, length(light_axis(light, 1)), length(light_axis(light, 2))),
                  cylinder_light_length_of(light.size_b, length(light_axis(light, 0))));
}

// 1 - cos(theta_max) of the cone a sphere subtends, from sin^2(theta_max) =
// r^2 / d^2, in a form that keeps its precision for small cones.
inline float sphere_light_one_minus_cos(float sin2_max) {
    float cos_max = sqrt(max(0.0f, 1.0f - sin2_max));
    return sin2_max / (1.0f + cos_max);
}

// Unit-square point in [-1, 1]^2 to the unit disk (Shirley and Chiu's
// concentric mapping).
inline float2 concentric_square_to_disk(float2 u) {
    if (u.x == 0.0f && u.y == 0.0f) return float2(0.0f);
    float r, phi;
    if (abs(u.x) > abs(u.y)) {
        r = u.x;
        phi = 0.25f * M_PI_F * (u.y / u.x);
    } else {
        r = u.y;
        phi = 0.5f * M_PI_F - 0.25f * M_PI_F * (u.x / u.y);
    }
    return float2(r * cos(phi), r * sin(phi));
}

// Fills a sample towards a point `q` on an area light with normal `n`;
// false when the shading point sees the back of the light.
__attribute__((always_inline)) inline bool area_light_point_sample(float3 p, float3 q, float3 n, thread float& cos_l,
                                                                   thread float& dist, thread LightSample& s) {
    float3 to = q - p;
    dist = length(to);
    s.L = to / dist;
    s.distance = dist;
    cos_l = -dot(s.L, n);
    return cos_l > 0.0f;
}

// Emission of a rectangle or ellipse towards a point seen at cosine cos_l
// from distance dist: the radiance (spread and texture applied) and the
// solid-angle density of a uniform point on its area. False where the spread
// leaves no emission.
__attribute__((always_inline)) inline bool planar_light_emission(device const Light& light, float cos_l, float dist,
                                                                 float2 tex_uv, float area,
                                                                 uint64_t textures_buffer_addr,
                                                                 ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                                                 thread float3& radiance, thread float& density) {
    float spread = area_light_spread_factor(light.spread, cos_l);
    if (!(spread > 0.0f)) return false;
    float3 tint = area_light_texture_color(light, tex_uv, textures_buffer_addr, ResourceDescriptorHeap);
    radiance = float3(light.color) * tint * (finite_light_power(light) * spread / (M_PI_F * area));
    density = dist * dist / (area * cos_l);
    return true;
}

// ---------------------------------------------------------------------------
// Sampling, one routine per kind.

inline bool sample_sphere_point_light(device const Light& light, float3 p, thread Sampler& sampler,
                                      thread LightSample& s) {
    float3 c = light_axis(light, 3);
    float3 color = float3(light.color);
    float power = finite_light_power(light);
    float3 to = c - p;
    float d2 = dot(to, to);
    float d = sqrt(d2);
    float r = light.size_a;
    s.is_delta = false;
    if (r <= 1e-4f) {
        // A point: no random numbers.
        s.L = to / max(d, 1e-4f);
        s.distance = d;
        s.Li = color * power / (4.0f * M_PI_F * max(d2, 0.01f));
        s.pdf = 1.0f;
        s.is_delta = true;
        return true;
    }
    if (!(d > r)) return false;  // inside the sphere
    float one_minus_cos = sphere_light_one_minus_cos(r * r / d2);
    float solid_angle = 2.0f * M_PI_F * one_minus_cos;
    float2 u = sampler.next_2d();
    float cos_t = 1.0f - u.x * one_minus_cos;
    float sin_t = sqrt(max(0.0f, (1.0f - cos_t) * (1.0f + cos_t)));
    float2 e = unit_circle_point(u.y);
    float3 w = to / d;
    float3 b1, b2;
    build_orthonormal_basis(w, b1, b2);
    s.L = normalize(b1 * (sin_t * e.x) + b2 * (sin_t * e.y) + w * cos_t);
    // Nearer root of the ray with the sphere (the closest approach on a graze).
    float b = dot(s.L, to);
    float disc = b * b - (d2 - r * r);
    s.distance = max(0.001f, b - sqrt(max(disc, 0.0f)));
    s.pdf = 1.0f / max(solid_angle, 1e-5f);
    s.Li = color * power / (M_PI_F * sphere_light_area_of(r));
    return true;
}

inline bool sample_rect_area_light(device const Light& light, float3 p, uint64_t textures_buffer_addr,
                                   ResourceDescriptorHeap_t ResourceDescriptorHeap, thread Sampler& sampler,
                                   thread LightSample& s) {
    float3 x = light_axis(light, 0), y = light_axis(light, 1);
    float3 n = normalize(cross(x, y));
    float2 u = sampler.next_2d() * 2.0f - 1.0f;
    float3 q = light_axis(light, 3) + x * (0.5f * light.size_a * u.x) + y * (0.5f * light.size_b * u.y);
    s.is_delta = false;
    float cos_l, d;
    if (!area_light_point_sample(p, q, n, cos_l, d, s)) return false;
    return planar_light_emission(light, cos_l, d, float2(0.5f * u.x + 0.5f, 0.5f - 0.5f * u.y),
                                 rect_light_area(light), textures_buffer_addr, ResourceDescriptorHeap, s.Li, s.pdf);
}

inline bool sample_ellipse_area_light(device const Light& light, float3 p, uint64_t textures_buffer_addr,
                                      ResourceDescriptorHeap_t ResourceDescriptorHeap, thread Sampler& sampler,
                                      thread LightSample& s) {
    float3 x = light_axis(light, 0), y = light_axis(light, 1);
    float3 n = normalize(cross(x, y));
    float2 radii = ellipse_light_radii(light);
    float2 disk = concentric_square_to_disk(sampler.next_2d() * 2.0f - 1.0f);
    float3 q = light_axis(light, 3) + normalize(x) * (disk.x * radii.x) + normalize(y) * (disk.y * radii.y);
    s.is_delta = false;
    float cos_l, d;
    if (!area_light_point_sample(p, q, n, cos_l, d, s)) return false;
    return planar_light_emission(light, cos_l, d, float2(0.5f * disk.x + 0.5f, 0.5f - 0.5f * disk.y),
                                 ellipse_light_area_of(radii.x, radii.y), textures_buffer_addr, ResourceDescriptorHeap, s.Li, s.pdf);
}

inline bool sample_cylinder_area_light(device const Light& light, float3 p, thread Sampler& sampler,
                                       thread LightSample& s) {
    float2 dims = cylinder_light_dimensions(light);
    float3 axis = normalize(light_axis(light, 0));
    float3 b1, b2;
    build_orthonormal_basis(axis, b1, b2);
    float2 u = sampler.next_2d();
    float2 e = unit_circle_point(u.y);
    float3 n = b1 * e.x + b2 * e.y;
    float3 q = light_axis(light, 3) + axis * ((u.x - 0.5f) * dims.y) + n * dims.x;
    s.is_delta = false;
    float cos_l, d;
    if (!area_light_point_sample(p, q, n, cos_l, d, s)) return false;
    float area = cylinder_light_area_of(dims.x, dims.y);
    s.Li = float3(light.color) * (finite_light_power(light) / (M_PI_F * area));
    s.pdf = d * d / (area * cos_l);
    return true;
}

inline bool sample_spot_light(device const Light& light, float3 p, thread Sampler& sampler, thread LightSample& s) {
    (void)sampler;  // a spot needs no random numbers
    float3 to = light_axis(light, 3) - p;
    float d2 = dot(to, to);
    float d = sqrt(d2);
    s.L = to / max(d, 1e-4f);
    s.distance = d;
    s.is_delta = true;
    s.pdf = 1.0f;
    float cos_g = -dot(s.L, normalize(light_axis(light, 2)));
    float beam = light.size_b <= 1e-3f ? 0.5f * M_PI_F : light.size_b;
    float theta_outer = min(0.5f * beam, 0.5f * M_PI_F);
    float cos_outer = cos(theta_outer);
    if (!(cos_g > cos_outer)) return false;
    float blend = light.spread > 0.0f ? min(light.spread, 1.0f) : 0.15f;
    float delta = max((1.0f - cos_outer) * blend, 1e-4f);
    float t = clamp((cos_g - cos_outer) / delta, 0.0f, 1.0f);
    float falloff = t * t * (3.0f - 2.0f * t);
    s.Li = float3(light.color) * (finite_light_power(light) * falloff / (4.0f * M_PI_F * max(d2, 0.01f)));
    return true;
}

// ---------------------------------------------------------------------------
// Intersection, one routine per area kind. Each returns the hit distance, the
// emitted radiance and the solid-angle density with which the kind's sampling
// routine produces that point (without any selection probability).

// The plane of a rectangle or ellipse: hit distance and in-plane coordinates
// along the normalised axes; false behind the light or too close.
inline bool planar_light_hit(device const Light& light, float3 o, float3 dir, thread float& t, thread float2& uv,
                             thread float& cos_l) {
    float3 x = light_axis(light, 0), y = light_axis(light, 1);
    // Most rays leave the emitting side: the sign of the unnormalised normal
    // turns them away before any root or division (the normalised test below
    // asks for less than -1e-6, which a non-negative value never reaches).
    float3 m = cross(x, y);
    if (!(dot(dir, m) < 0.0f)) return false;
    float lx = length(x), ly = length(y);
    if (lx < 1e-4f || ly < 1e-4f) return false;
    float3 n = normalize(m);
    float denom = dot(dir, n);
    if (!(denom < -1e-6f)) return false;  // only the emitting side is hit
    float3 c = light_axis(light, 3);
    t = dot(c - o, n) / denom;
    if (!(t > 0.001f)) return false;
    float3 local = o + dir * t - c;
    uv = float2(dot(local, x / lx), dot(local, y / ly));
    cos_l = -denom;
    return true;
}

inline float light_abs_sum(float3 v) { return abs(v.x) + abs(v.y) + abs(v.z); }

// A quick first look at a rectangle, without roots or divisions: false only
// for rays the exact test (planar_light_hit and the bounds) surely rejects -
// rays towards its back, and rays whose crossing of its plane lies outside it
// by more than the rounding either form can make. With the unnormalised
// normal m, the crossing is o + dir t with t = num / dm (num = (c - o).m,
// dm = dir.m < 0); its offset from the centre times dm, l = dir num - (c - o) dm,
// is compared with the half sizes times the axis lengths times |dm|. The
// margin bounds the rounding through the distance, the coordinates'
// magnitudes and the grazing factor |m| / |dm|, all scaled by dm^2.
__attribute__((always_inline)) inline bool rect_area_light_may_hit(device const Light& light, float3 o, float3 dir) {
    float3 x = light_axis(light, 0), y = light_axis(light, 1), c = light_axis(light, 3);
    float3 m = cross(x, y);
    float dm = dot(dir, m);
    if (!(dm < 0.0f)) return false;
    float3 co = c - o;
    float num = dot(co, m);
    float3 l = dir * num - co * dm;
    float adm = -dm, dm2 = dm * dm;
    float sum_dir = light_abs_sum(dir);
    float reach = abs(num) * sum_dir;  // |t| sum|dir_i| |dm|
    float slack = 1e-5f * (light_abs_sum(l) * adm + (light_abs_sum(o) + light_abs_sum(c)) * dm2 + reach * adm +
                           (light_abs_sum(co) * adm + reach) * sum_dir * light_abs_sum(m));
    // Half sizes times the axis lengths: max(s / 2 |a|, 1e-4) |a| is at most
    // max(s / 2 |a|^2, 1e-4 sum|a_i|).
    float sum_x = light_abs_sum(x), sum_y = light_abs_sum(y);
    float bound_x = 1.0001f * max(0.5f * light.size_a * dot(x, x), 1e-4f * sum_x) * dm2 + slack * sum_x;
    float bound_y = 1.0001f * max(0.5f * light.size_b * dot(y, y), 1e-4f * sum_y) * dm2 + slack * sum_y;
    // NaN or overflow anywhere keeps the ray for the exact test.
    return !(abs(dot(l, x)) * adm > bound_x) && !(abs(dot(l, y)) * adm > bound_y);
}

// The exact test of a rectangle; intersect_rect_area_light screens rays with
// rect_area_light_may_hit first.
inline bool intersect_rect_area_light_exact(device const Light& light, float3 o, float3 dir,
                                            uint64_t textures_buffer_addr,
                                            ResourceDescriptorHeap_t ResourceDescriptorHeap, thread float& t,
                                            thread float3& Le, thread float& density) {
    float2 uv;
    float cos_l;
    if (!planar_light_hit(light, o, dir, t, uv, cos_l)) return false;
    float half_w = max(0.5f * light.size_a * length(light_axis(light, 0)), 1e-4f);
    float half_h = max(0.5f * light.size_b * length(light_axis(light, 1)), 1e-4f);
    if (abs(uv.x) > half_w || abs(uv.y) > half_h) return false;
    return planar_light_emission(light, cos_l, t, float2(0.5f * uv.x / half_w + 0.5f, 0.5f - 0.5f * uv.y / half_h),
                                 rect_light_area(light), textures_buffer_addr, ResourceDescriptorHeap, Le, density);
}

inline bool intersect_rect_area_light(device const Light& light, float3 o, float3 dir, uint64_t textures_buffer_addr,
                                      ResourceDescriptorHeap_t ResourceDescriptorHeap, thread float& t,
                                      thread float3& Le, thread float& density) {
    if (!rect_area_light_may_hit(light, o, dir)) return false;
    return intersect_rect_area_light_exact(light, o, dir, textures_buffer_addr, ResourceDescriptorHeap, t, Le,
                                           density);
}

inline bool intersect_ellipse_area_light(device const Light& light, float3 o, float3 dir,
                                         uint64_t textures_buffer_addr, ResourceDescriptorHeap_t ResourceDescriptorHeap,
                                         thread float& t, thread float3& Le, thread float& density) {
    float2 uv;
    float cos_l;
    if (!planar_light_hit(light, o, dir, t, uv, cos_l)) return false;
    float2 radii = ellipse_light_radii(light);
    float2 e = uv / radii;
    if (dot(e, e) > 1.0f) return false;
    return planar_light_emission(light, cos_l, t, float2(0.5f * e.x + 0.5f, 0.5f - 0.5f * e.y),
                                 ellipse_light_area_of(radii.x, radii.y), textures_buffer_addr, ResourceDescriptorHeap, Le, density);
}

inline bool intersect_sphere_light(device const Light& light, float3 o, float3 dir, thread float& t, thread float3& Le,
                                   thread float& density) {
    float r = light.size_a;
    if (r <= 1e-4f) return false;  // points are never hit
    float3 to = light_axis(light, 3) - o;
    float d2 = dot(to, to);
    if (!(d2 > r * r)) return false;  // origin inside
    float b = dot(to, dir);
    if (!(b > 0.0f)) return false;  // centre behind the origin
    float disc = b * b - (d2 - r * r);
    if (!(disc >= 0.0f)) return false;
    t = b - sqrt(disc);
    if (!(t > 1e-4f)) return false;
    float sin2 = clamp(r * r / max(d2, 1e-4f), 0.0f, 1.0f);
    float solid_angle = 2.0f * M_PI_F * sphere_light_one_minus_cos(sin2);
    Le = float3(light.color) * (finite_light_power(light) / (M_PI_F * sphere_light_area_of(r)));
    density = 1.0f / max(solid_angle, 1e-5f);
    return true;
}

inline bool intersect_cylinder_light(device const Light& light, float3 o, float3 dir, thread float& t,
                                     thread float3& Le, thread float& density) {
    float2 dims = cylinder_light_dimensions(light);
    float3 axis = normalize(light_axis(light, 0));
    float3 oc = o - light_axis(light, 3);
    float3 d_perp = dir - axis * dot(dir, axis);
    float3 o_perp = oc - axis * dot(oc, axis);
    float a = dot(d_perp, d_perp);
    if (!(a > 1e-7f)) return false;  // parallel to the axis
    float b = dot(d_perp, o_perp);
    float c = dot(o_perp, o_perp) - dims.x * dims.x;
    float disc = b * b - a * c;
    if (!(disc >= 0.0f)) return false;
    float sq = sqrt(disc);
    float roots[2] = {(-b - sq) / a, (-b + sq) / a};
    bool found = false;
    for (int i = 0; i < 2 && !found; ++i) {
        float ti = roots[i];
        if (ti > 0.001f && abs(dot(oc + dir * ti, axis)) <= 0.5f * dims.y) {
            t = ti;
            found = true;
        }
    }
    if (!found) return false;
    float3 n = normalize(o_perp + d_perp * t);
    float cos_l = -dot(dir, n);
    if (!(cos_l > 1e-6f)) return false;
    float area = cylinder_light_area_of(dims.x, dims.y);
    Le = float3(light.color) * (finite_light_power(light) / (M_PI_F * area));
    density = t * t / (area * cos_l);
    return true;
}

// ---------------------------------------------------------------------------
// Light tree (built on the host over the finite lights; node 0 is the root, an
// interior node's left child follows it, child_or_light_idx is the right child
// or, in a leaf, the light).

// How much light a node's lights may send to point p: energy over squared
// distance, bounded by the node's emission cone (Estevez and Kulla 2018,
// without the receiver's orientation).
inline float eval_light_tree_node_importance_gpu(device const Light_Tree_Node& node, float3 p) {
    if (!(node.energy > 0.0f) || node.light_count == 0u) return 0.0f;
    float3 lo = float3(node.bbox_min), hi = float3(node.bbox_max);
    float3 c = 0.5f * (lo + hi);
    float3 e = max(0.5f * (hi - lo), float3(0.0f));
    float r = length(e);
    float3 outside = max(max(lo - p, p - hi), float3(0.0f));
    float d2 = max(dot(outside, outside), max(0.25f * r * r, 1e-6f));
    float bound = 1.0f;
    float3 pc = p - c;
    float dist = length(pc);
    if (dist > r + 1e-4f && node.theta_o < M_PI_F - 1e-3f) {
        float cos_theta = clamp(dot(float3(node.axis), pc) / dist, -1.0f, 1.0f);
        float theta = acos(cos_theta);
        float theta_u = asin(clamp(r / dist, 0.0f, 1.0f));
        float theta_p = max(0.0f, theta - node.theta_o - theta_u);
        bound = theta_p >= node.theta_e ? 1e-4f : max(cos(theta_p), 1e-4f);
    }
    return max(node.energy * bound / d2, 1e-12f);
}

// Probability of descending into the left child at point p.
inline float light_tree_left_probability(device const Light_Tree_Node& left, device const Light_Tree_Node& right,
                                         float3 p) {
    float w_l = eval_light_tree_node_importance_gpu(left, p);
    float w_r = eval_light_tree_node_importance_gpu(right, p);
    float p_l;
    if (w_l + w_r > 0.0f) {
        p_l = w_l / (w_l + w_r);
    } else {
        float n_l = float(left.light_count), n_r = float(right.light_count);
        p_l = n_l / max(n_l + n_r, 1.0f);
    }
    return clamp(p_l, 1e-6f, 1.0f - 1e-6f);
}

inline bool sample_light_tree_gpu(device const Light_Tree_Node* nodes, uint count, float3 p, float u,
                                  thread uint& light_index, thread float& probability) {
    probability = 1.0f;
    if (nodes == nullptr || count == 0u) return false;
    u = clamp(u, 0.0f, LIGHT_U_MAX);
    if (!(u == u)) u = 0.0f;
    uint index = 0u;
    for (uint step = 0u; step < LIGHT_TREE_MAX_STEPS; ++step) {
        device const Light_Tree_Node& node = nodes[index];
        if (node.light_count == 0u) return false;
        if (node.light_count == 1u) {
            light_index = node.child_or_light_idx;
            return true;
        }
        uint left = index + 1u, right = node.child_or_light_idx;
        if (left >= count || right >= count) return false;
        float p_l = light_tree_left_probability(nodes[left], nodes[right], p);
        if (u < p_l) {
            probability *= p_l;
            u = u / p_l;
            index = left;
        } else {
            probability *= 1.0f - p_l;
            u = (u - p_l) / (1.0f - p_l);
            index = right;
        }
        u = clamp(u, 0.0f, LIGHT_U_MAX);
    }
    return false;
}

// The probability with which sample_light_tree_gpu picks light i at point p,
// found by walking from the light's leaf up to the root.
inline float eval_light_tree_select_prob_gpu(device const Light_Tree_Node* nodes, uint count,
                                             device const uint* leaf_map, uint light_count, uint light_index,
                                             float3 p) {
    if (nodes == nullptr || leaf_map == nullptr || count == 0u || light_index >= light_count)
        return light_count == 0u ? 0.0f : 1.0f / float(light_count);
    uint node = leaf_map[light_index];
    if (node >= count) return 1.0f / float(max(light_count, 1u));
    float probability = 1.0f;
    for (uint step = 0u; step < LIGHT_TREE_MAX_STEPS && node != 0u; ++step) {
        uint parent = nodes[node].parent_idx;
        if (parent >= count) break;
        uint left = parent + 1u, right = nodes[parent].child_or_light_idx;
        if (left >= count || right >= count) break;
        float p_l = light_tree_left_probability(nodes[left], nodes[right], p);
        probability *= node == left ? p_l : 1.0f - p_l;
        node = parent;
    }
    return probability;
}
